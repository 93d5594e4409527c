// Symmetric ciphers behind one record type. A CryptSymmetric object binds a
// cipher record (RC4, AES) to a cipher state it owns and forwards every
// operation through the record, so callers such as the enciphering stream
// never depend on a particular cipher.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr uint32_t CRYPTSYMMETRIC_CLASS_ID = 0x9afb13ce;

// Modes of SetMode. Stream ciphers accept only CRYPT_MODE_ECB.
enum CryptSymmetricMode : int32_t {
  CRYPT_MODE_ECB = 0,
  CRYPT_MODE_CBC = 1,
  CRYPT_MODE_GCM = 2,
};

// One immutable record per cipher, compared by address. Buffers are
// processed in place; the final slots finish an authenticated operation,
// writing (encrypt) or testing (decrypt) the tag.
struct CryptSymmetricInterface {
  const char *Name;
  int32_t BlockSize; // 0 for a stream cipher
  void *(*Create)();
  void (*Delete)(void **handle);
  bool (*SetMode)(void *handle, int32_t mode);
  bool (*SetEncryptKey)(void *handle, const uint8_t *key, int32_t key_length, const uint8_t *iv,
                        int32_t iv_length);
  bool (*SetDecryptKey)(void *handle, const uint8_t *key, int32_t key_length, const uint8_t *iv,
                        int32_t iv_length);
  bool (*Encrypt)(void *handle, const uint8_t *aad, int32_t aad_length, uint8_t *buffer,
                  int32_t length);
  bool (*EncryptFinal)(void *handle, uint8_t *buffer, int32_t length, uint8_t *tag,
                       int32_t tag_length);
  bool (*Decrypt)(void *handle, const uint8_t *aad, int32_t aad_length, uint8_t *buffer,
                  int32_t length);
  bool (*DecryptFinal)(void *handle, uint8_t *buffer, int32_t length, uint8_t *tag,
                       int32_t tag_length);
};

struct CryptSymmetric {
  ClassObject header;
  void *handle;                              // owned; created by interface->Create
  const CryptSymmetricInterface *interface;  // global record, NULL while unbound
};

CryptSymmetric *CryptSymmetric_Create();
// Drops one reference; the last one deletes the cipher state through the
// record that created it and frees the object. Clears *cipher.
int32_t CryptSymmetric_Release(CryptSymmetric **cipher);
CryptSymmetric *CryptSymmetric_AddRef(CryptSymmetric *cipher);

// Binds the record and creates a fresh state through it; an earlier state is
// deleted first, even when the record is the same one.
bool CryptSymmetric_SetInterface(CryptSymmetric *cipher, const CryptSymmetricInterface *interface);
bool CryptSymmetric_GetInterface(CryptSymmetric *cipher, const CryptSymmetricInterface **interface);

bool CryptSymmetric_SetMode(CryptSymmetric *cipher, int32_t mode);
bool CryptSymmetric_SetEncryptKey(CryptSymmetric *cipher, const uint8_t *key, int32_t key_length,
                                  const uint8_t *iv, int32_t iv_length);
bool CryptSymmetric_SetDecryptKey(CryptSymmetric *cipher, const uint8_t *key, int32_t key_length,
                                  const uint8_t *iv, int32_t iv_length);
bool CryptSymmetric_Encrypt(CryptSymmetric *cipher, const uint8_t *aad, int32_t aad_length,
                            uint8_t *buffer, int32_t length);
bool CryptSymmetric_Decrypt(CryptSymmetric *cipher, const uint8_t *aad, int32_t aad_length,
                            uint8_t *buffer, int32_t length);
bool CryptSymmetric_EncryptFinal(CryptSymmetric *cipher, uint8_t *buffer, int32_t length,
                                 uint8_t *tag, int32_t tag_length);
bool CryptSymmetric_DecryptFinal(CryptSymmetric *cipher, uint8_t *buffer, int32_t length,
                                 uint8_t *tag, int32_t tag_length);
