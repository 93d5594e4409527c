// The platform store's slots: trust is the platform chain check's answer.
#include "core/certstoreplatform.h"

#include "core/certstorei.h"
#include "core/core.h"
#include "core/cryptasymmetric.h"
#include "core/jws.h"
#include "core/linux/platform.h"
#include "core/x509.h"
#include "core/x509chain.h"

static const char kModule[] = "core/certstoreplatform";

namespace {

void Delete(void *object_address) {
  auto **self = static_cast<CertStorePlatform **>(object_address);
  CertStore_Free(&(*self)->store);
  KVT_FREE(*self);
  *self = nullptr;
}

CertStore *AddRefSlot(CertStore *store, void *user) {
  Class_AddRef(user);
  return store;
}

void ReleaseSlot(CertStore **store, void *user) {
  auto *self = static_cast<CertStorePlatform *>(user);
  KVT_RELEASE_CLASS(&self, CERTSTOREPLATFORM_CLASS_ID);
  *store = nullptr;
}

// The platform may fetch root updates; revocation comes from what it already
// holds. Expired certificates are trusted; a refusal is final only when the
// platform knows the certificate itself as revoked.
bool VerifyCertificateSlot(CertStore *, void *, X509 *cert, bool *rejected) {
  const uint8_t *der = nullptr;
  int32_t length = 0;
  if (!X509_GetDer(cert, &der, &length)) return false;
  bool revoked = false;
  if (Platform_VerifyCertificateChain(der, length, true, &revoked)) return true;
  if (revoked) *rejected = true;
  return false;
}

// The "x5c" leaf's key, when the chain verifies through this store and the
// leaf may sign code: any TLS certificate under the system bundle would
// otherwise sign documents and plug-ins.
bool FindKeySlot(CertStore *store, void *, Dictionary *header, CryptAsymmetric **key,
                 bool *) {
  X509Chain *chain = X509Chain_Create();
  X509 *leaf = nullptr;
  bool found = false;
  if (Jws_GetX5cChain(header, chain) && X509Chain_GetFirst(chain, &leaf) &&
      X509Chain_VerifyCertificate(chain, leaf, store)) {
    if (!X509Chain_CanSignCode(leaf)) {
      KVT_LOG(LOG_DEBUG, 0, "Certificate may not sign code");
    } else if (CryptAsymmetric *public_key = X509_GetPublicKey(leaf)) {
      *key = CryptAsymmetric_AddRef(public_key);
      found = true;
    }
  }
  X509Chain_Release(&chain);
  return found;
}

} // namespace

CertStorePlatform *CertStorePlatform_Create() {
  auto *self = KVT_CLASS_CREATE(CertStorePlatform, CERTSTOREPLATFORM_CLASS_ID, &Delete);
  self->store = CertStore_CreateFor(self, &AddRefSlot, &ReleaseSlot, &VerifyCertificateSlot,
                                    &FindKeySlot);
  return self;
}

CertStore *CertStorePlatform_GetCertStore(CertStorePlatform *kind) {
  KVT_CHECK_CLASS(kind, CERTSTOREPLATFORM_CLASS_ID);
  Class_AddRef(kind);
  return kind->store;
}

void CertStorePlatform_Release(CertStorePlatform **kind) {
  KVT_RELEASE_CLASS(kind, CERTSTOREPLATFORM_CLASS_ID);
}
