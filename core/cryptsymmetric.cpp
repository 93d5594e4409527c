// CryptSymmetric: one cipher state bound to its record; every operation is
// forwarded through the record that created the state.
#include "core/cryptsymmetric.h"

#include "core/core-class.h"
#include "core/core.h"

static const char kModule[] = "core/cryptsymmetric";

static void CryptSymmetric_Destroy(void *object_address);

// Deletes the current state through the record that created it.
static void CryptSymmetric_DeleteHandle(CryptSymmetric *self) {
  if (self->handle != nullptr && self->interface != nullptr) self->interface->Delete(&self->handle);
  self->handle = nullptr;
}

CryptSymmetric *CryptSymmetric_Create() {
  return KVT_CLASS_CREATE(CryptSymmetric, CRYPTSYMMETRIC_CLASS_ID, CryptSymmetric_Destroy);
}

CryptSymmetric *CryptSymmetric_AddRef(CryptSymmetric *cipher) {
  KVT_CHECK_CLASS(cipher, CRYPTSYMMETRIC_CLASS_ID);
  return static_cast<CryptSymmetric *>(Class_AddRef(cipher));
}

int32_t CryptSymmetric_Release(CryptSymmetric **cipher) {
  KVT_CHECK_POINTER(cipher);
  KVT_CHECK_CLASS(*cipher, CRYPTSYMMETRIC_CLASS_ID);
  return Class_Release(cipher);
}

static void CryptSymmetric_Destroy(void *object_address) {
  CryptSymmetric **address = static_cast<CryptSymmetric **>(object_address);
  CryptSymmetric *self = *address;
  KVT_CHECK_CLASS(self, CRYPTSYMMETRIC_CLASS_ID);
  CryptSymmetric_DeleteHandle(self);
  self->interface = nullptr;
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

bool CryptSymmetric_SetInterface(CryptSymmetric *cipher, const CryptSymmetricInterface *interface) {
  KVT_CHECK_CLASS(cipher, CRYPTSYMMETRIC_CLASS_ID);
  KVT_CHECK_POINTER(interface);
  KVT_CHECK_POINTER(interface->Name);
  KVT_CHECK_POINTER(interface->Create);
  KVT_CHECK_POINTER(interface->Delete);
  KVT_CHECK_POINTER(interface->SetMode);
  KVT_CHECK_POINTER(interface->SetEncryptKey);
  KVT_CHECK_POINTER(interface->SetDecryptKey);
  KVT_CHECK_POINTER(interface->Encrypt);
  KVT_CHECK_POINTER(interface->Decrypt);
  // Even the same record gets a fresh state: a rebinding must not carry an
  // old key stream or chaining value into the new use.
  CryptSymmetric_DeleteHandle(cipher);
  cipher->interface = interface;
  cipher->handle = interface->Create();
  return true;
}

bool CryptSymmetric_GetInterface(CryptSymmetric *cipher, const CryptSymmetricInterface **interface) {
  KVT_CHECK_CLASS(cipher, CRYPTSYMMETRIC_CLASS_ID);
  KVT_CHECK_POINTER(interface);
  *interface = cipher->interface;
  return true;
}

bool CryptSymmetric_SetMode(CryptSymmetric *cipher, int32_t mode) {
  KVT_CHECK_CLASS(cipher, CRYPTSYMMETRIC_CLASS_ID);
  if (cipher->interface == nullptr) return false;
  return cipher->interface->SetMode(cipher->handle, mode);
}

bool CryptSymmetric_SetEncryptKey(CryptSymmetric *cipher, const uint8_t *key, int32_t key_length,
                                  const uint8_t *iv, int32_t iv_length) {
  KVT_CHECK_CLASS(cipher, CRYPTSYMMETRIC_CLASS_ID);
  if (cipher->interface == nullptr) return false;
  return cipher->interface->SetEncryptKey(cipher->handle, key, key_length, iv, iv_length);
}

bool CryptSymmetric_SetDecryptKey(CryptSymmetric *cipher, const uint8_t *key, int32_t key_length,
                                  const uint8_t *iv, int32_t iv_length) {
  KVT_CHECK_CLASS(cipher, CRYPTSYMMETRIC_CLASS_ID);
  if (cipher->interface == nullptr) return false;
  return cipher->interface->SetDecryptKey(cipher->handle, key, key_length, iv, iv_length);
}

bool CryptSymmetric_Encrypt(CryptSymmetric *cipher, const uint8_t *aad, int32_t aad_length,
                            uint8_t *buffer, int32_t length) {
  KVT_CHECK_CLASS(cipher, CRYPTSYMMETRIC_CLASS_ID);
  if (cipher->interface == nullptr) return false;
  return cipher->interface->Encrypt(cipher->handle, aad, aad_length, buffer, length);
}

bool CryptSymmetric_Decrypt(CryptSymmetric *cipher, const uint8_t *aad, int32_t aad_length,
                            uint8_t *buffer, int32_t length) {
  KVT_CHECK_CLASS(cipher, CRYPTSYMMETRIC_CLASS_ID);
  if (cipher->interface == nullptr) return false;
  return cipher->interface->Decrypt(cipher->handle, aad, aad_length, buffer, length);
}

// The final slots are optional in a record: a cipher without authentication
// may leave them empty.
bool CryptSymmetric_EncryptFinal(CryptSymmetric *cipher, uint8_t *buffer, int32_t length,
                                 uint8_t *tag, int32_t tag_length) {
  KVT_CHECK_CLASS(cipher, CRYPTSYMMETRIC_CLASS_ID);
  if (cipher->interface == nullptr || cipher->interface->EncryptFinal == nullptr) return false;
  return cipher->interface->EncryptFinal(cipher->handle, buffer, length, tag, tag_length);
}

bool CryptSymmetric_DecryptFinal(CryptSymmetric *cipher, uint8_t *buffer, int32_t length,
                                 uint8_t *tag, int32_t tag_length) {
  KVT_CHECK_CLASS(cipher, CRYPTSYMMETRIC_CLASS_ID);
  if (cipher->interface == nullptr || cipher->interface->DecryptFinal == nullptr) return false;
  return cipher->interface->DecryptFinal(cipher->handle, buffer, length, tag, tag_length);
}
