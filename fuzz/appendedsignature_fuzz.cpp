// Files with an appended signature from outside: the trailer read, and the
// signature checked with a store that trusts every certificate, so lengths,
// descriptor bytes and the CMS inside all meet the checks.
#include "core/appendedsignature.h"
#include "core/certstorei.h"
#include "fuzz/fuzz.h"
#include "fuzz/fuzz_stream.h"

namespace {

CertStore *Keep(CertStore *store, void *) { return store; }
void Drop(CertStore **store, void *) { *store = nullptr; }
bool TrustAll(CertStore *, void *, X509 *, bool *rejected) {
  *rejected = false;
  return true;
}
bool NoKey(CertStore *, void *, Dictionary *, CryptAsymmetric **key, bool *rejected) {
  *key = nullptr;
  *rejected = false;
  return false;
}

} // namespace

KVT_FUZZ_TARGET(appendedsignature) {
  if (size > (1u << 20)) return 0;
  static CertStore *store = [] {
    CertStore *made = CertStore_Create();
    CertStore_SetAddRef(made, nullptr, Keep);
    CertStore_SetRelease(made, nullptr, Drop);
    CertStore_SetVerifyCertificate(made, nullptr, TrustAll);
    CertStore_SetFindKey(made, nullptr, NoKey);
    return made;
  }();
  FuzzStream input(data, size);
  AppendedSignatureInfo info{};
  AppendedSignature_Read(input.Rewound(), &info);
  AppendedSignature_GetState(store, input.Rewound());
  return 0;
}
