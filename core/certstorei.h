// The certificate store record: five callback slots that every store kind
// fills (AddRef, Release, GetKey, VerifyCertificate, FindKey), so that chain
// checks and JWS checks ask any store without knowing its kind. The record
// belongs to its kind: holding the record means holding a reference on the
// kind, counted through the AddRef and Release slots.
//
// Also the two JWS checks that take their key from a store.
#pragma once

#include <cstdint>

#include "core/callback.h"
#include "core/core-class.h"

struct CertStore;
struct CryptAsymmetric;
struct Dictionary;
struct X509;

constexpr uint32_t CERTSTORE_CLASS_ID = 0x3c9e052b;

// Each slot's user word is the store kind; it is set without a reference.
typedef CertStore *(*CertStoreAddRefFunc)(CertStore *store, void *user);
typedef void (*CertStoreReleaseFunc)(CertStore **store, void *user);
// The key bytes stay the store's: valid while the caller holds its reference.
typedef bool (*CertStoreGetKeyFunc)(CertStore *store, void *user, const uint8_t **data,
                                    int32_t *length);
// rejected set with false means the answer is final: nobody else is asked.
typedef bool (*CertStoreVerifyCertificateFunc)(CertStore *store, void *user, X509 *cert,
                                               bool *rejected);
// A key returned carries a reference for the caller.
typedef bool (*CertStoreFindKeyFunc)(CertStore *store, void *user, Dictionary *header,
                                     CryptAsymmetric **key, bool *rejected);

struct CertStoreInterface {
  CallbackSlot AddRef;
  CallbackSlot Release;
  CallbackSlot GetKey;
  CallbackSlot VerifyCertificate;
  CallbackSlot FindKey;
};

// The header's reference count and delete function are unused: the kind owns
// the record.
struct CertStore {
  ClassObject header;
  CertStoreInterface interface;
};

// ---- Records (for the kinds) --------------------------------------------------------

CertStore *CertStore_Create();
// Zeroes a record the kind allocated itself and sets its class id.
void CertStore_Init(CertStore *store);
void CertStore_Free(CertStore **store);
void CertStore_SetAddRef(CertStore *store, void *user, CertStoreAddRefFunc function);
void CertStore_SetRelease(CertStore *store, void *user, CertStoreReleaseFunc function);
void CertStore_SetGetKey(CertStore *store, void *user, CertStoreGetKeyFunc function);
void CertStore_SetVerifyCertificate(CertStore *store, void *user,
                                    CertStoreVerifyCertificateFunc function);
void CertStore_SetFindKey(CertStore *store, void *user, CertStoreFindKeyFunc function);
// A record whose reference, verify and find-key slots call the kind that owns
// it (user); GetKey stays empty unless the kind sets it.
CertStore *CertStore_CreateFor(void *user, CertStoreAddRefFunc add_ref,
                               CertStoreReleaseFunc release,
                               CertStoreVerifyCertificateFunc verify,
                               CertStoreFindKeyFunc find_key);

// ---- Dispatch ---------------------------------------------------------------------------

CertStore *CertStore_AddRef(CertStore *store);
// Drops the caller's reference and nulls *store.
void CertStore_Release(CertStore **store);
// False when the store holds no raw key (only key stores do).
bool CertStore_GetKey(CertStore *store, const uint8_t **data, int32_t *length);
// With authentication switched off every certificate is trusted unasked,
// except inside a mandatory check on the calling thread.
bool CertStore_VerifyCertificate(CertStore *store, X509 *cert, bool *rejected);
// With authentication switched off: true with a null key, unasked.
bool CertStore_FindKey(CertStore *store, Dictionary *header, CryptAsymmetric **key,
                       bool *rejected);

// Checks that the authentication switch must never turn off (the HTTP
// layer's server check) run between these calls on their thread; they nest.
void CertStore_BeginMandatoryCheck();
void CertStore_EndMandatoryCheck();

// ---- JWS checks with a store's key ----------------------------------------------------------

// The store's raw key read as a DER SubjectPublicKeyInfo (RS and ES documents
// without a key reference).
bool Jws_VerifyWithStoreKey(Dictionary *header, CertStore *store, int32_t algorithm,
                            const uint8_t *input, int32_t input_length, const uint8_t *signature,
                            int32_t signature_length);
// The key the store finds for the header ("x5c", "kid", "x5t", "x5t#S256").
bool Jws_VerifyWithKeyReference(Dictionary *header, CertStore *store, int32_t algorithm,
                                const uint8_t *input, int32_t input_length,
                                const uint8_t *signature, int32_t signature_length);
