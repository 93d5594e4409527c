// Signatures from outside (PE certificate entries, Mach-O blobs, XAR and
// appended signatures): SignedData read, its signer verified against content
// and a digest with a store that trusts every certificate (so the signature,
// attribute and digest steps run), and the certificate set's issuer walk with
// a store that trusts none.
#include <cstring>
#include <vector>

#include "core/certstorei.h"
#include "core/hash.h"
#include "core/pkcs7.h"
#include "core/x509chain.h"
#include "fuzz/fuzz.h"

namespace {

void Quiet(void *, const char *, ...) {}

CertStore *Keep(CertStore *store, void *) { return store; }
void Drop(CertStore **store, void *) { *store = nullptr; }
bool NoKey(CertStore *, void *, Dictionary *, CryptAsymmetric **key, bool *rejected) {
  *key = nullptr;
  *rejected = false;
  return false;
}

bool Answer(CertStore *, void *user, X509 *, bool *rejected) {
  *rejected = false;
  return user != nullptr;
}

// A store answering every certificate alike: user non-null trusts all.
CertStore *MakeStore(bool trust) {
  CertStore *store = CertStore_Create();
  void *user = trust ? store : nullptr;
  CertStore_SetAddRef(store, user, Keep);
  CertStore_SetRelease(store, user, Drop);
  CertStore_SetVerifyCertificate(store, user, Answer);
  CertStore_SetFindKey(store, user, NoKey);
  return store;
}

} // namespace

KVT_FUZZ_TARGET(pkcs7) {
  if (size > 256 * 1024) return 0;
  static CertStore *trusting = MakeStore(true);
  static CertStore *refusing = MakeStore(false);
  std::vector<uint8_t> copy(data, data + size);
  PKCS7 *pkcs = Pkcs7_Create();
  pkcs->info.output = Quiet;
  if (Pkcs7_Parse(pkcs, copy.data(), static_cast<int32_t>(size))) {
    static const char kContent[] = "content";
    Pkcs7_VerifyContent(pkcs, trusting, kContent, sizeof(kContent) - 1);
    uint8_t digest[HASH_MAXSIZE] = {};
    if (Pkcs7_GetDigestHash(pkcs) != nullptr)
      Hash_Compute(Pkcs7_GetDigestHash(pkcs), kContent, sizeof(kContent) - 1, digest,
                   sizeof(digest));
    Pkcs7_VerifyDigest(pkcs, trusting, digest, sizeof(digest));
    Pkcs7_VerifyDigest(pkcs, refusing, digest, sizeof(digest));
    Pkcs7_HasNoSignedAttributes(pkcs);
    for (X509ChainEntry *entry = pkcs->chain->first; entry != nullptr; entry = entry->next) {
      X509Chain_Verify(pkcs->chain, entry->cert, refusing);
      X509Chain_CanIssue(entry->cert);
      X509Chain_CanSignCode(entry->cert);
    }
  }
  Pkcs7_Release(&pkcs);
  return 0;
}
