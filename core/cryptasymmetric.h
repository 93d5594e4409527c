// Public-key algorithms behind one record type. A CryptAsymmetric object
// binds a key record ("RSA", "ECDSA") to a key state it owns and forwards
// every operation through the record; certificates, signed documents and
// the key stores verify signatures through it.
#pragma once

#include <cstdint>

#include "core/bigint.h"
#include "core/core-class.h"

constexpr uint32_t CRYPTASYMMETRIC_CLASS_ID = 0xe6f040d7;

// Verify modes: the RSA block carries the bare digest (1) or a DER
// DigestInfo (2); ECDSA signatures are always DER and ignore the mode.
enum CryptAsymmetricVerifyMode : int32_t {
  CRYPT_VERIFY_BARE_DIGEST = 1,
  CRYPT_VERIFY_DIGEST_INFO = 2,
};

// One immutable record per algorithm, compared by address. SetCurve,
// SetPublicKeyComponents, Sign and Reset may be left empty.
struct CryptAsymmetricInterface {
  const char *Name;
  void *(*Create)();
  void (*Delete)(void **handle);
  bool (*SetCurve)(void *handle, const char *oid);
  bool (*HasPrivateKey)(void *handle);
  bool (*ImportPrivateKey)(void *handle, const uint8_t *der, int32_t length);
  bool (*ImportPublicKey)(void *handle, const uint8_t *key, int32_t length);
  bool (*SetPublicKeyComponents)(void *handle, BigInt *first, BigInt *second);
  bool (*Encrypt)(void *handle, const uint8_t *data, int32_t length, uint8_t *out,
                  int32_t out_size, int32_t *out_length);
  bool (*Sign)(void *handle, const uint8_t *digest, int32_t length, uint8_t *out,
               int32_t out_size, int32_t *out_length);
  bool (*Verify)(void *handle, const uint8_t *digest, int32_t digest_length,
                 const uint8_t *signature, int32_t signature_length, int32_t mode);
  bool (*Reset)(void *handle);
};

struct CryptAsymmetric {
  ClassObject header;
  void *handle;                              // owned; created by interface->Create
  const CryptAsymmetricInterface *interface; // global record, NULL while unbound
};

CryptAsymmetric *CryptAsymmetric_Create();
CryptAsymmetric *CryptAsymmetric_AddRef(CryptAsymmetric *key);
// Drops one reference; the last one deletes the key state through its
// record and frees the object. Clears *key.
int32_t CryptAsymmetric_Release(CryptAsymmetric **key);

// Binds a record and creates an empty key state through it; an earlier state
// is deleted through the record that created it.
bool CryptAsymmetric_SetInterface(CryptAsymmetric *key, const CryptAsymmetricInterface *interface);

// Forwarders to the bound record; an unbound object or an empty slot is a
// programming error.
bool CryptAsymmetric_SetCurve(CryptAsymmetric *key, const char *oid);
bool CryptAsymmetric_ImportPublicKey(CryptAsymmetric *key, const uint8_t *bytes, int32_t length);
bool CryptAsymmetric_SetPublicKeyComponents(CryptAsymmetric *key, BigInt *first, BigInt *second);
bool CryptAsymmetric_Verify(CryptAsymmetric *key, const uint8_t *digest, int32_t digest_length,
                            const uint8_t *signature, int32_t signature_length, int32_t mode);
