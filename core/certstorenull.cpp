// The null store's slots: every answer is a plain no.
#include "core/certstorenull.h"

#include "core/certstorei.h"
#include "core/core.h"

// Provides a store record that answers both questions, trust and key lookup, with false.
// CertStoreNull_Create makes the record together with its owner, and the slots pass its reference
// counting on to that owner.
static const char kModule[] = "core/certstorenull";

namespace {

void Delete(void *object_address) {
  auto **self = static_cast<CertStoreNull **>(object_address);
  CertStore_Free(&(*self)->store);
  KVT_FREE(*self);
  *self = nullptr;
}

CertStore *AddRefSlot(CertStore *store, void *user) {
  Class_AddRef(user);
  return store;
}

void ReleaseSlot(CertStore **store, void *user) {
  auto *self = static_cast<CertStoreNull *>(user);
  KVT_RELEASE_CLASS(&self, CERTSTORENULL_CLASS_ID);
  *store = nullptr;
}

// *rejected stays false, so a list that holds this store goes on to its next member.
bool VerifyCertificateSlot(CertStore *, void *, X509 *, bool *rejected) {
  *rejected = false;
  return false;
}

bool FindKeySlot(CertStore *, void *, Dictionary *, CryptAsymmetric **, bool *rejected) {
  *rejected = false;
  return false;
}

} // namespace

CertStoreNull *CertStoreNull_Create() {
  auto *self = KVT_CLASS_CREATE(CertStoreNull, CERTSTORENULL_CLASS_ID, &Delete);
  self->store = CertStore_CreateFor(self, &AddRefSlot, &ReleaseSlot, &VerifyCertificateSlot,
                                    &FindKeySlot);
  return self;
}

CertStore *CertStoreNull_GetCertStore(CertStoreNull *kind) {
  KVT_CHECK_CLASS(kind, CERTSTORENULL_CLASS_ID);
  // The reference goes on the owner, because Delete frees the record together with it.
  Class_AddRef(kind);
  return kind->store;
}

void CertStoreNull_Release(CertStoreNull **kind) {
  KVT_RELEASE_CLASS(kind, CERTSTORENULL_CLASS_ID);
}
