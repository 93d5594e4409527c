// Dispatch through a store record's slots, and the JWS checks that take their
// key from a store.
#include "core/certstorei.h"

#include "core/asn.h"
#include "core/core.h"
#include "core/cryptasymmetric.h"
#include "core/interop.h"
#include "core/jwsalgorithm.h"

static const char kModule[] = "core/certstorei";

namespace {

void CheckRecord(const CertStore *store, int line) {
  if (store == nullptr) Debug_Abort(kModule, line, "Pointer is NULL");
  if (store->header.ClassId != CERTSTORE_CLASS_ID)
    Debug_Abort(kModule, line, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)",
                static_cast<const void *>(store), CERTSTORE_CLASS_ID, store->header.ClassId);
}

void SetSlot(CertStore *store, CallbackSlot *slot, void *user, void *function, int line) {
  CheckRecord(store, line);
  Callback_Set(slot, false, user, function);
}

// The slot's pair; a required slot that is empty is a programming error.
template <typename F> F GetSlot(CallbackSlot *slot, void **user, bool required, int line) {
  void *function = nullptr;
  if (!Callback_Get(slot, user, &function) && required)
    Debug_Abort(kModule, line, "Pointer is NULL");
  return reinterpret_cast<F>(function);
}

} // namespace

// ---- Records ----------------------------------------------------------------------------

CertStore *CertStore_Create() {
  auto *store = static_cast<CertStore *>(KVT_ALLOC(sizeof(CertStore), MEMORY_ZERO));
  CertStore_Init(store);
  return store;
}

CertStore *CertStore_CreateFor(void *user, CertStoreAddRefFunc add_ref,
                               CertStoreReleaseFunc release,
                               CertStoreVerifyCertificateFunc verify,
                               CertStoreFindKeyFunc find_key) {
  CertStore *store = CertStore_Create();
  CertStore_SetAddRef(store, user, add_ref);
  CertStore_SetRelease(store, user, release);
  CertStore_SetVerifyCertificate(store, user, verify);
  CertStore_SetFindKey(store, user, find_key);
  return store;
}

void CertStore_Init(CertStore *store) {
  KVT_CHECK_POINTER(store);
  *store = CertStore{};
  store->header.ClassId = CERTSTORE_CLASS_ID;
}

void CertStore_Free(CertStore **store) {
  KVT_CHECK_POINTER(store);
  if (*store == nullptr) return;
  CheckRecord(*store, __LINE__);
  (*store)->header.ClassId = 0; // a stale handle aborts instead of calling freed slots
  KVT_FREE(*store);
  *store = nullptr;
}

void CertStore_SetAddRef(CertStore *store, void *user, CertStoreAddRefFunc function) {
  SetSlot(store, &store->interface.AddRef, user, reinterpret_cast<void *>(function), __LINE__);
}

void CertStore_SetRelease(CertStore *store, void *user, CertStoreReleaseFunc function) {
  SetSlot(store, &store->interface.Release, user, reinterpret_cast<void *>(function), __LINE__);
}

void CertStore_SetGetKey(CertStore *store, void *user, CertStoreGetKeyFunc function) {
  SetSlot(store, &store->interface.GetKey, user, reinterpret_cast<void *>(function), __LINE__);
}

void CertStore_SetVerifyCertificate(CertStore *store, void *user,
                                    CertStoreVerifyCertificateFunc function) {
  SetSlot(store, &store->interface.VerifyCertificate, user, reinterpret_cast<void *>(function),
          __LINE__);
}

void CertStore_SetFindKey(CertStore *store, void *user, CertStoreFindKeyFunc function) {
  SetSlot(store, &store->interface.FindKey, user, reinterpret_cast<void *>(function), __LINE__);
}

// ---- Dispatch ---------------------------------------------------------------------------

CertStore *CertStore_AddRef(CertStore *store) {
  CheckRecord(store, __LINE__);
  void *user = nullptr;
  auto function = GetSlot<CertStoreAddRefFunc>(&store->interface.AddRef, &user, true, __LINE__);
  return function(store, user);
}

void CertStore_Release(CertStore **store) {
  KVT_CHECK_POINTER(store);
  CheckRecord(*store, __LINE__);
  void *user = nullptr;
  auto function =
      GetSlot<CertStoreReleaseFunc>(&(*store)->interface.Release, &user, true, __LINE__);
  function(store, user);
  *store = nullptr;
}

bool CertStore_GetKey(CertStore *store, const uint8_t **data, int32_t *length) {
  CheckRecord(store, __LINE__);
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(length);
  *data = nullptr;
  *length = 0;
  void *user = nullptr;
  auto function = GetSlot<CertStoreGetKeyFunc>(&store->interface.GetKey, &user, false, __LINE__);
  return function != nullptr && function(store, user, data, length);
}

namespace {
// Depth of mandatory checks on this thread.
thread_local int32_t t_mandatory_depth = 0;

bool SwitchedOff() { return t_mandatory_depth == 0 && !Interop_IsAuthenticateEnabled(); }
} // namespace

void CertStore_BeginMandatoryCheck() { t_mandatory_depth++; }

void CertStore_EndMandatoryCheck() {
  if (t_mandatory_depth > 0) t_mandatory_depth--;
}

bool CertStore_VerifyCertificate(CertStore *store, X509 *cert, bool *rejected) {
  CheckRecord(store, __LINE__);
  KVT_CHECK_POINTER(rejected);
  *rejected = false;
  if (SwitchedOff()) return true;
  void *user = nullptr;
  auto function = GetSlot<CertStoreVerifyCertificateFunc>(&store->interface.VerifyCertificate,
                                                          &user, true, __LINE__);
  return function(store, user, cert, rejected);
}

bool CertStore_FindKey(CertStore *store, Dictionary *header, CryptAsymmetric **key,
                       bool *rejected) {
  CheckRecord(store, __LINE__);
  KVT_CHECK_POINTER(key);
  KVT_CHECK_POINTER(rejected);
  *key = nullptr;
  *rejected = false;
  if (SwitchedOff()) return true;
  void *user = nullptr;
  auto function =
      GetSlot<CertStoreFindKeyFunc>(&store->interface.FindKey, &user, true, __LINE__);
  return function(store, user, header, key, rejected);
}

// ---- JWS checks with a store's key ----------------------------------------------------------

bool Jws_VerifyWithStoreKey(Dictionary *header, CertStore *store, int32_t algorithm,
                            const uint8_t *input, int32_t input_length, const uint8_t *signature,
                            int32_t signature_length) {
  const uint8_t *data = nullptr;
  int32_t length = 0;
  // A list has no raw key: its members answer for the document instead.
  if (!CertStore_GetKey(store, &data, &length) || length <= 0)
    return Jws_VerifyWithKeyReference(header, store, algorithm, input, input_length, signature,
                                      signature_length);
  Asn *tree = Asn_Create();
  CryptAsymmetric *key = CryptAsymmetric_Create();
  bool ok = Asn_Parse(tree, data, length) &&
            CryptAsymmetric_ImportSubjectPublicKeyInfo(key, Asn_GetChild(tree, 0)) &&
            Jws_VerifySignature(key, algorithm, input, input_length, signature, signature_length);
  CryptAsymmetric_Release(&key);
  Asn_Release(&tree);
  return ok;
}

bool Jws_VerifyWithKeyReference(Dictionary *header, CertStore *store, int32_t algorithm,
                                const uint8_t *input, int32_t input_length,
                                const uint8_t *signature, int32_t signature_length) {
  CryptAsymmetric *key = nullptr;
  bool rejected = false;
  if (!CertStore_FindKey(store, header, &key, &rejected) || rejected) {
    if (key != nullptr) CryptAsymmetric_Release(&key);
    return false;
  }
  // Only a switched-off check answers without a key; a store that does so
  // otherwise has found nothing.
  if (key == nullptr) return !Interop_IsAuthenticateEnabled();
  bool ok = Jws_VerifySignature(key, algorithm, input, input_length, signature, signature_length);
  CryptAsymmetric_Release(&key);
  return ok;
}
