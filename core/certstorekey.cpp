// The key store over the record's GetKey slot.
#include "core/certstorekey.h"

#include <cstring>

#include "core/asn.h"
#include "core/base64.h"
#include "core/certstorei.h"
#include "core/core.h"
#include "core/cryptasymmetric.h"
#include "core/jws.h"

static const char kModule[] = "core/certstorekey";

namespace {

void ClearKey(CertStoreKey *self) {
  if (self->key != nullptr) {
    // A key store may hold an HMAC secret.
    std::memset(self->key, 0, self->key_length);
    KVT_FREE(self->key);
  }
  self->key = nullptr;
  self->key_length = 0;
}

void Delete(void *object_address) {
  auto **self = static_cast<CertStoreKey **>(object_address);
  ClearKey(*self);
  CertStore_Free(&(*self)->store);
  KVT_FREE(*self);
  *self = nullptr;
}

CertStore *AddRefSlot(CertStore *store, void *user) {
  Class_AddRef(user);
  return store;
}

void ReleaseSlot(CertStore **store, void *user) {
  auto *self = static_cast<CertStoreKey *>(user);
  KVT_RELEASE_CLASS(&self, CERTSTOREKEY_CLASS_ID);
  *store = nullptr;
}

bool GetKeySlot(CertStore *, void *user, const uint8_t **data, int32_t *length) {
  auto *self = static_cast<CertStoreKey *>(user);
  if (self->key == nullptr || self->key_length == 0) return false;
  *data = self->key;
  *length = static_cast<int32_t>(self->key_length);
  return true;
}

bool VerifyCertificateSlot(CertStore *, void *, X509 *, bool *rejected) {
  *rejected = false;
  return false;
}

// A document that names no key is checked with the store's raw key; inside a
// list, which has no raw key of its own, the key store answers here instead,
// with a key object the caller owns (a raw buffer could go with a member
// that a reconfiguration drops). Documents that name a key are not its to
// answer.
bool FindKeySlot(CertStore *, void *user, Dictionary *header, CryptAsymmetric **key,
                 bool *rejected) {
  *rejected = false;
  auto *self = static_cast<CertStoreKey *>(user);
  if (header == nullptr || Jws_HasKeyReference(header) || self->key == nullptr) return false;
  Asn *tree = Asn_Create();
  CryptAsymmetric *found = CryptAsymmetric_Create();
  bool imported = Asn_Parse(tree, self->key, static_cast<int32_t>(self->key_length)) &&
                  Asn_GetChild(tree, 0) != nullptr &&
                  CryptAsymmetric_ImportSubjectPublicKeyInfo(found, Asn_GetChild(tree, 0));
  Asn_Release(&tree);
  if (!imported) {
    CryptAsymmetric_Release(&found);
    return false;
  }
  *key = found;
  return true;
}

} // namespace

CertStoreKey *CertStoreKey_Create() {
  auto *self = KVT_CLASS_CREATE(CertStoreKey, CERTSTOREKEY_CLASS_ID, &Delete);
  self->store = CertStore_CreateFor(self, &AddRefSlot, &ReleaseSlot, &VerifyCertificateSlot,
                                    &FindKeySlot);
  CertStore_SetGetKey(self->store, self, &GetKeySlot);
  return self;
}

bool CertStoreKey_SetKeyBase64(CertStoreKey *kind, const char *text) {
  KVT_CHECK_CLASS(kind, CERTSTOREKEY_CLASS_ID);
  KVT_CHECK_POINTER(text);
  ClearKey(kind);
  size_t text_length = std::strlen(text);
  if (text_length == 0 || text_length > INT32_MAX) return false;
  // Room for every group the text could decode to; the decoder reports the length.
  int32_t size = static_cast<int32_t>(text_length / 4 * 3 + 3);
  auto *buffer = static_cast<uint8_t *>(KVT_ALLOC(size, MEMORY_ZERO));
  int32_t decoded = 0;
  if (!Base64_Decode(text, static_cast<int32_t>(text_length), buffer, size, &decoded) ||
      decoded <= 0) {
    std::memset(buffer, 0, static_cast<size_t>(size));
    KVT_FREE(buffer);
    return false;
  }
  kind->key = buffer;
  kind->key_length = static_cast<uint32_t>(decoded);
  return true;
}

CertStore *CertStoreKey_GetCertStore(CertStoreKey *kind) {
  KVT_CHECK_CLASS(kind, CERTSTOREKEY_CLASS_ID);
  Class_AddRef(kind);
  return kind->store;
}

void CertStoreKey_Release(CertStoreKey **kind) { KVT_RELEASE_CLASS(kind, CERTSTOREKEY_CLASS_ID); }
