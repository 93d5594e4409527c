// Public-key algorithms behind one record type. A CryptAsymmetric object binds
// an algorithm record ("RSA", "ECDSA") to a key state it owns and forwards
// every operation through the record, so certificates, PKCS#7 and JWS verify
// signatures without knowing the algorithm. Keys usually come from a
// certificate's SubjectPublicKeyInfo.
#pragma once

#include <cstdint>

#include "core/bigint.h"
#include "core/core-class.h"

struct Asn;

constexpr uint32_t CRYPTASYMMETRIC_CLASS_ID = 0xe6f040d7;

// Algorithm OIDs of a SubjectPublicKeyInfo.
constexpr char CRYPTASYMMETRIC_OID_RSA[] = "1.2.840.113549.1.1.1"; // rsaEncryption
constexpr char CRYPTASYMMETRIC_OID_EC[] = "1.2.840.10045.2.1";     // id-ecPublicKey

// Verify modes. Mode 1: the RSA block carries the bare digest. Mode 2: it
// carries a DigestInfo (RSA), or the signature is DER (ECDSA, which ignores
// the mode). Every caller in the program passes 2.
enum CryptAsymmetricVerifyMode : int32_t {
  CRYPT_VERIFY_BARE_DIGEST = 1,
  CRYPT_VERIFY_DIGEST_INFO = 2,
};

// One immutable record per algorithm, compared by address. Slots marked
// optional may be null in a record; the program's two records fill them all.
struct CryptAsymmetricInterface {
  const char *Name;
  void *(*Create)();
  void (*Delete)(void **handle);
  bool (*SetCurve)(void *handle, const char *oid); // optional
  bool (*HasPrivateKey)(void *handle);
  bool (*ImportPrivateKey)(void *handle, const uint8_t *der, int32_t length);
  bool (*ImportPublicKey)(void *handle, const uint8_t *key, int32_t length);
  // RSA (e, n), ECDSA (x, y). Optional.
  bool (*SetPublicKeyComponents)(void *handle, BigInt *first, BigInt *second);
  bool (*Encrypt)(void *handle, const uint8_t *data, int32_t length, uint8_t *out,
                  int32_t out_size, int32_t *out_length);
  bool (*Sign)(void *handle, const uint8_t *digest, int32_t length, uint8_t *out,
               int32_t out_size, int32_t *out_length); // optional
  bool (*Verify)(void *handle, const uint8_t *digest, int32_t digest_length,
                 const uint8_t *signature, int32_t signature_length, int32_t mode);
  bool (*Reset)(void *handle); // optional
  // Whether SetCurve (with curve, null for an algorithm without curves) and
  // ImportPublicKey of these bytes would succeed, without a key state.
  // Optional: without it a check imports.
  bool (*CheckPublicKey)(const char *curve, const uint8_t *key, int32_t length);
};

struct CryptAsymmetric {
  ClassObject header;
  ClassInfo info;                            // "CryptAsymmetric"; output to the owner's log
  void *handle;                              // owned; created by interface->Create
  const CryptAsymmetricInterface *interface; // global record, null while unbound
};

CryptAsymmetric *CryptAsymmetric_Create();
CryptAsymmetric *CryptAsymmetric_AddRef(CryptAsymmetric *key);
// Drops one reference; the last one deletes the key state through its record
// and frees the object. Clears *key.
int32_t CryptAsymmetric_Release(CryptAsymmetric **key);

// Binds the record and creates a fresh, empty key state through it; an
// earlier state is deleted through the record that made it.
bool CryptAsymmetric_SetInterface(CryptAsymmetric *key, const CryptAsymmetricInterface *interface);
// The record of an algorithm OID; false (logged as an error) for any other.
bool CryptAsymmetric_GetInterfaceByOid(const char *oid, const CryptAsymmetricInterface **interface);

// Forwarders to the bound record's slots.
bool CryptAsymmetric_SetCurve(CryptAsymmetric *key, const char *oid);
bool CryptAsymmetric_HasPrivateKey(CryptAsymmetric *key);
bool CryptAsymmetric_ImportPrivateKey(CryptAsymmetric *key, const uint8_t *der, int32_t length);
bool CryptAsymmetric_ImportPublicKey(CryptAsymmetric *key, const uint8_t *bytes, int32_t length);
bool CryptAsymmetric_SetPublicKeyComponents(CryptAsymmetric *key, BigInt *first, BigInt *second);
bool CryptAsymmetric_Encrypt(CryptAsymmetric *key, const uint8_t *data, int32_t length,
                             uint8_t *out, int32_t out_size, int32_t *out_length);
bool CryptAsymmetric_Sign(CryptAsymmetric *key, const uint8_t *digest, int32_t length,
                          uint8_t *out, int32_t out_size, int32_t *out_length);
bool CryptAsymmetric_Verify(CryptAsymmetric *key, const uint8_t *digest, int32_t digest_length,
                            const uint8_t *signature, int32_t signature_length, int32_t mode);
bool CryptAsymmetric_Reset(CryptAsymmetric *key);

// Selects the record from a SubjectPublicKeyInfo node { AlgorithmIdentifier
// { algorithm, parameters }, subjectPublicKey }, binds it (replacing any
// earlier key), sets the named curve for ECDSA and imports the key.
bool CryptAsymmetric_ImportSubjectPublicKeyInfo(CryptAsymmetric *key, Asn *node);
// True exactly when CryptAsymmetric_ImportSubjectPublicKeyInfo would be, with
// the same log lines, but where the record can check a key without holding
// it the key stays unbound (no interface); otherwise it is imported.
bool CryptAsymmetric_CheckSubjectPublicKeyInfo(CryptAsymmetric *key, Asn *node);

// The object's log lines go to owner's function (null: the program log).
void CryptAsymmetric_SetLogger(CryptAsymmetric *key, void *owner, ClassOutputFunc output);
// One line through the object's class log, when the class is enabled for level.
void CryptAsymmetric_Log(CryptAsymmetric *key, int level, const char *format, ...);
