// CryptAsymmetric: one public-key state bound to its algorithm record; every
// operation is forwarded through the record that created the state.
#include "core/cryptasymmetric.h"

#include <cstdarg>
#include <cstring>

#include "core/asn.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/ecdsa.h"
#include "core/rsa.h"

static const char kModule[] = "core/cryptasymmetric";

// CRYPTASYMMETRIC_OID_RSA and CRYPTASYMMETRIC_OID_EC as encoded.
static const uint8_t kOidRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
static const uint8_t kOidEc[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};


static void CryptAsymmetric_Destroy(void *object_address);

// Without an owner the lines go to the program log at DEBUG level.
static void CryptAsymmetric_LogSink(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

// Deletes the current state through the record that created it.
static void CryptAsymmetric_DeleteHandle(CryptAsymmetric *self) {
  if (self->handle != nullptr && self->interface != nullptr) self->interface->Delete(&self->handle);
  self->handle = nullptr;
}

// The bound record; calling a forwarder on an unbound object is a
// programming error, and so is calling a slot the record leaves empty.
static const CryptAsymmetricInterface *CryptAsymmetric_Bound(CryptAsymmetric *key) {
  KVT_CHECK_CLASS(key, CRYPTASYMMETRIC_CLASS_ID);
  KVT_CHECK_POINTER(key->interface);
  return key->interface;
}

CryptAsymmetric *CryptAsymmetric_Create() {
  CryptAsymmetric *self =
      KVT_CLASS_CREATE(CryptAsymmetric, CRYPTASYMMETRIC_CLASS_ID, CryptAsymmetric_Destroy);
  self->info.object = self;
  self->info.class_name = "CryptAsymmetric";
  self->info.log_level = -1;
  self->info.output = CryptAsymmetric_LogSink;
  return self;
}

CryptAsymmetric *CryptAsymmetric_AddRef(CryptAsymmetric *key) {
  KVT_CHECK_CLASS(key, CRYPTASYMMETRIC_CLASS_ID);
  return static_cast<CryptAsymmetric *>(Class_AddRef(key));
}

int32_t CryptAsymmetric_Release(CryptAsymmetric **key) {
  KVT_CHECK_POINTER(key);
  KVT_CHECK_CLASS(*key, CRYPTASYMMETRIC_CLASS_ID);
  return Class_Release(key);
}

static void CryptAsymmetric_Destroy(void *object_address) {
  CryptAsymmetric **address = static_cast<CryptAsymmetric **>(object_address);
  CryptAsymmetric *self = *address;
  KVT_CHECK_CLASS(self, CRYPTASYMMETRIC_CLASS_ID);
  CryptAsymmetric_DeleteHandle(self);
  self->interface = nullptr;
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

bool CryptAsymmetric_SetInterface(CryptAsymmetric *key, const CryptAsymmetricInterface *interface) {
  KVT_CHECK_CLASS(key, CRYPTASYMMETRIC_CLASS_ID);
  KVT_CHECK_POINTER(interface);
  KVT_CHECK_POINTER(interface->Name);
  KVT_CHECK_POINTER(interface->Create);
  KVT_CHECK_POINTER(interface->Delete);
  KVT_CHECK_POINTER(interface->HasPrivateKey);
  KVT_CHECK_POINTER(interface->ImportPrivateKey);
  KVT_CHECK_POINTER(interface->ImportPublicKey);
  KVT_CHECK_POINTER(interface->Encrypt);
  KVT_CHECK_POINTER(interface->Verify);
  // Even the same record gets a fresh state: a new binding starts without a key.
  CryptAsymmetric_DeleteHandle(key);
  key->interface = interface;
  key->handle = interface->Create();
  return true;
}

bool CryptAsymmetric_GetInterfaceByOid(const char *oid, const CryptAsymmetricInterface **interface) {
  KVT_CHECK_POINTER(oid);
  KVT_CHECK_POINTER(interface);
  *interface = nullptr;
  if (strcmp(oid, CRYPTASYMMETRIC_OID_RSA) == 0) *interface = &Rsa_Interface;
  else if (strcmp(oid, CRYPTASYMMETRIC_OID_EC) == 0) *interface = &Ecdsa_Interface;
  if (*interface != nullptr) return true;
  KVT_LOG(LOG_ERROR, 0, "Unsupported asymmetric cryptographic algorithm %s", oid);
  return false;
}

bool CryptAsymmetric_SetCurve(CryptAsymmetric *key, const char *oid) {
  const CryptAsymmetricInterface *record = CryptAsymmetric_Bound(key);
  KVT_CHECK_POINTER(record->SetCurve);
  return record->SetCurve(key->handle, oid);
}

bool CryptAsymmetric_HasPrivateKey(CryptAsymmetric *key) {
  const CryptAsymmetricInterface *record = CryptAsymmetric_Bound(key);
  KVT_CHECK_POINTER(record->HasPrivateKey);
  return record->HasPrivateKey(key->handle);
}

bool CryptAsymmetric_ImportPrivateKey(CryptAsymmetric *key, const uint8_t *der, int32_t length) {
  const CryptAsymmetricInterface *record = CryptAsymmetric_Bound(key);
  KVT_CHECK_POINTER(record->ImportPrivateKey);
  return record->ImportPrivateKey(key->handle, der, length);
}

bool CryptAsymmetric_ImportPublicKey(CryptAsymmetric *key, const uint8_t *bytes, int32_t length) {
  const CryptAsymmetricInterface *record = CryptAsymmetric_Bound(key);
  KVT_CHECK_POINTER(record->ImportPublicKey);
  return record->ImportPublicKey(key->handle, bytes, length);
}

bool CryptAsymmetric_SetPublicKeyComponents(CryptAsymmetric *key, BigInt *first, BigInt *second) {
  const CryptAsymmetricInterface *record = CryptAsymmetric_Bound(key);
  KVT_CHECK_POINTER(record->SetPublicKeyComponents);
  return record->SetPublicKeyComponents(key->handle, first, second);
}

bool CryptAsymmetric_Encrypt(CryptAsymmetric *key, const uint8_t *data, int32_t length,
                             uint8_t *out, int32_t out_size, int32_t *out_length) {
  const CryptAsymmetricInterface *record = CryptAsymmetric_Bound(key);
  KVT_CHECK_POINTER(record->Encrypt);
  return record->Encrypt(key->handle, data, length, out, out_size, out_length);
}

bool CryptAsymmetric_Sign(CryptAsymmetric *key, const uint8_t *digest, int32_t length,
                          uint8_t *out, int32_t out_size, int32_t *out_length) {
  const CryptAsymmetricInterface *record = CryptAsymmetric_Bound(key);
  KVT_CHECK_POINTER(record->Sign);
  return record->Sign(key->handle, digest, length, out, out_size, out_length);
}

bool CryptAsymmetric_Verify(CryptAsymmetric *key, const uint8_t *digest, int32_t digest_length,
                            const uint8_t *signature, int32_t signature_length, int32_t mode) {
  const CryptAsymmetricInterface *record = CryptAsymmetric_Bound(key);
  KVT_CHECK_POINTER(record->Verify);
  return record->Verify(key->handle, digest, digest_length, signature,
                                     signature_length, mode);
}

bool CryptAsymmetric_Reset(CryptAsymmetric *key) {
  const CryptAsymmetricInterface *record = CryptAsymmetric_Bound(key);
  KVT_CHECK_POINTER(record->Reset);
  return record->Reset(key->handle);
}

// The parts of a SubjectPublicKeyInfo { AlgorithmIdentifier { algorithm,
// parameters }, subjectPublicKey } that an import uses.
struct SpkiParts {
  const CryptAsymmetricInterface *interface;
  Asn *curve; // the named curve's OID (ECDSA), else null
  const uint8_t *key;
  int32_t key_length;
};

// Reads node's parts with the checks (and log lines) that come before the
// record's own; false with a refused algorithm or key encoding.
static bool CryptAsymmetric_ReadSpki(CryptAsymmetric *key, Asn *node, SpkiParts *parts) {
  *parts = SpkiParts{};
  Asn *algorithm = Asn_GetChild(node, 0);
  Asn *type = Asn_GetChild(algorithm, 0);
  // The two known algorithms are matched without writing the OID's text.
  if (Asn_OidEquals(type, kOidRsa, sizeof(kOidRsa))) {
    parts->interface = &Rsa_Interface;
  } else if (Asn_OidEquals(type, kOidEc, sizeof(kOidEc))) {
    parts->interface = &Ecdsa_Interface;
    // Only a named curve: explicit parameters (a SEQUENCE) are refused.
    parts->curve = Asn_GetChild(algorithm, 1);
  } else {
    char oid[ASN_OID_TEXT_SIZE];
    if (!Asn_GetOid(type, oid, sizeof(oid))) return false;
    const CryptAsymmetricInterface *unknown = nullptr;
    CryptAsymmetric_GetInterfaceByOid(oid, &unknown); // logs the unknown OID
    CryptAsymmetric_Log(key, LOG_ERROR, "Unsupported public key algorithm %s", oid);
    return false;
  }
  Asn *bits = Asn_GetChild(node, 1);
  if (Asn_GetTagNumber(bits) != ASN_TAG_BIT_STRING || Asn_GetLength(bits) < 1) return false;
  const uint8_t *data = Asn_GetData(bits);
  if (data[0] != 0) {
    CryptAsymmetric_Log(key, LOG_ERROR, "Unsupported BIT STRING unused bits count (%d)", data[0]);
    return false;
  }
  parts->key = data + 1;
  parts->key_length = Asn_GetLength(bits) - 1;
  return true;
}

bool CryptAsymmetric_ImportSubjectPublicKeyInfo(CryptAsymmetric *key, Asn *node) {
  KVT_CHECK_CLASS(key, CRYPTASYMMETRIC_CLASS_ID);
  SpkiParts parts;
  const bool read = CryptAsymmetric_ReadSpki(key, node, &parts);
  if (parts.interface == nullptr) return false;
  // A known algorithm binds its record even when the key is refused.
  CryptAsymmetric_SetInterface(key, parts.interface);
  if (!read) return false;
  if (parts.interface == &Ecdsa_Interface) {
    char curve[ASN_OID_TEXT_SIZE];
    if (!Asn_GetOid(parts.curve, curve, sizeof(curve))) return false;
    if (!CryptAsymmetric_SetCurve(key, curve)) return false;
  }
  return CryptAsymmetric_ImportPublicKey(key, parts.key, parts.key_length);
}

bool CryptAsymmetric_CheckSubjectPublicKeyInfo(CryptAsymmetric *key, Asn *node) {
  KVT_CHECK_CLASS(key, CRYPTASYMMETRIC_CLASS_ID);
  SpkiParts parts;
  if (!CryptAsymmetric_ReadSpki(key, node, &parts)) return false;
  if (parts.interface->CheckPublicKey == nullptr)
    return CryptAsymmetric_ImportSubjectPublicKeyInfo(key, node);
  char curve[ASN_OID_TEXT_SIZE];
  if (parts.interface == &Ecdsa_Interface && !Asn_GetOid(parts.curve, curve, sizeof(curve)))
    return false;
  return parts.interface->CheckPublicKey(parts.interface == &Ecdsa_Interface ? curve : nullptr,
                                         parts.key, parts.key_length);
}

void CryptAsymmetric_SetLogger(CryptAsymmetric *key, void *owner, ClassOutputFunc output) {
  KVT_CHECK_CLASS(key, CRYPTASYMMETRIC_CLASS_ID);
  key->info.output_context = owner;
  key->info.output = output != nullptr ? output : CryptAsymmetric_LogSink;
}

void CryptAsymmetric_Log(CryptAsymmetric *key, int level, const char *format, ...) {
  KVT_CHECK_CLASS(key, CRYPTASYMMETRIC_CLASS_ID);
  KVT_CHECK_POINTER(format);
  if (!Class_InfoIsLogEnabled(&key->info, level)) return;
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&key->info, 0, format, args);
  va_end(args);
}
