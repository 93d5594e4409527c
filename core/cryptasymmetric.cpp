// CryptAsymmetric: one key state bound to its record; every operation is
// forwarded through the record that created the state.
#include "core/cryptasymmetric.h"

#include "core/core-class.h"
#include "core/core.h"

static const char kModule[] = "core/cryptasymmetric";

static void CryptAsymmetric_Destroy(void *object_address);

static void CryptAsymmetric_DeleteHandle(CryptAsymmetric *self) {
  if (self->handle != nullptr && self->interface != nullptr) self->interface->Delete(&self->handle);
  self->handle = nullptr;
}

// The bound record, checked for the object and the record being present.
static const CryptAsymmetricInterface *CryptAsymmetric_Bound(CryptAsymmetric *key) {
  KVT_CHECK_CLASS(key, CRYPTASYMMETRIC_CLASS_ID);
  KVT_CHECK_POINTER(key->interface);
  return key->interface;
}

CryptAsymmetric *CryptAsymmetric_Create() {
  return KVT_CLASS_CREATE(CryptAsymmetric, CRYPTASYMMETRIC_CLASS_ID, CryptAsymmetric_Destroy);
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
  CryptAsymmetric_DeleteHandle(key);
  key->interface = interface;
  key->handle = interface->Create();
  return true;
}

bool CryptAsymmetric_SetCurve(CryptAsymmetric *key, const char *oid) {
  const CryptAsymmetricInterface *record = CryptAsymmetric_Bound(key);
  KVT_CHECK_POINTER(record->SetCurve);
  return record->SetCurve(key->handle, oid);
}

bool CryptAsymmetric_ImportPublicKey(CryptAsymmetric *key, const uint8_t *bytes, int32_t length) {
  return CryptAsymmetric_Bound(key)->ImportPublicKey(key->handle, bytes, length);
}

bool CryptAsymmetric_SetPublicKeyComponents(CryptAsymmetric *key, BigInt *first, BigInt *second) {
  const CryptAsymmetricInterface *record = CryptAsymmetric_Bound(key);
  KVT_CHECK_POINTER(record->SetPublicKeyComponents);
  return record->SetPublicKeyComponents(key->handle, first, second);
}

bool CryptAsymmetric_Verify(CryptAsymmetric *key, const uint8_t *digest, int32_t digest_length,
                            const uint8_t *signature, int32_t signature_length, int32_t mode) {
  return CryptAsymmetric_Bound(key)->Verify(key->handle, digest, digest_length, signature,
                                             signature_length, mode);
}
