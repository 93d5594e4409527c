// AES in ECB, CBC and GCM modes, computed by the crypto library. Content
// storage calls it directly (CBC) and the executable reader deciphers its
// embedded stores with it (GCM); the record Aes_Interface serves
// CryptSymmetric.
#pragma once

#include <cstdint>

#include "core/cryptsymmetric.h"

constexpr uint32_t AES_CLASS_ID = 0x505c4ff2;
constexpr int32_t AES_BLOCKSIZE = 16;
constexpr int32_t AES_GCM_TAG_SIZE = 16;

struct Aes;

extern const CryptSymmetricInterface Aes_Interface;

Aes *Aes_Create();
// Wipes the key, frees the library context and the object, clears *aes.
void Aes_Delete(Aes **aes);

// 0 ECB, 1 CBC, 2 GCM; set before the key.
bool Aes_SetMode(Aes *aes, int32_t mode);
bool Aes_SetEncryptKey(Aes *aes, const uint8_t *key, int32_t key_length, const uint8_t *iv,
                       int32_t iv_length);
bool Aes_SetDecryptKey(Aes *aes, const uint8_t *key, int32_t key_length, const uint8_t *iv,
                       int32_t iv_length);
// In place; length a multiple of AES_BLOCKSIZE; additional data only in GCM.
bool Aes_Encrypt(Aes *aes, const uint8_t *aad, int32_t aad_length, uint8_t *buffer, int32_t length);
bool Aes_Decrypt(Aes *aes, const uint8_t *aad, int32_t aad_length, uint8_t *buffer, int32_t length);
// GCM only: the last buffer (any length) and the authentication tag.
bool Aes_EncryptFinal(Aes *aes, uint8_t *buffer, int32_t length, uint8_t *tag, int32_t tag_length);
bool Aes_DecryptFinal(Aes *aes, uint8_t *buffer, int32_t length, uint8_t *tag, int32_t tag_length);
