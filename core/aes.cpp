// AES through the crypto library's EVP interface. The key and IV are kept
// until the first buffer so that either key call prepares both directions;
// the library context is started in the direction of the first use.
#include "core/aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/core.h"

static const char kModule[] = "core/aes";

namespace {

enum AesDirection : int32_t { kNotStarted = 0, kEncrypting = 1, kDecrypting = 2 };

constexpr int32_t kMaxKey = 32;
constexpr int32_t kMaxIv = 16;
constexpr int32_t kGcmNonceUsed = 12;

} // namespace

struct Aes {
  uint32_t ClassId;
  int32_t Mode;
  int32_t KeyLength;   // 0 while no key is installed
  int32_t IvLength;
  int32_t Direction;   // AesDirection of the running operation
  bool Finished;       // a GCM final call ended the operation
  uint8_t Key[kMaxKey];
  uint8_t Iv[kMaxIv];
  EVP_CIPHER_CTX *Context;
};

// ---- Record slots -------------------------------------------------------------

static void *Aes_SlotCreate() { return Aes_Create(); }
static void Aes_SlotDelete(void **handle) {
  KVT_CHECK_POINTER(handle);
  Aes *aes = static_cast<Aes *>(*handle);
  Aes_Delete(&aes);
  *handle = nullptr;
}
static bool Aes_SlotSetMode(void *h, int32_t mode) { return Aes_SetMode(static_cast<Aes *>(h), mode); }
static bool Aes_SlotSetEncryptKey(void *h, const uint8_t *key, int32_t key_length, const uint8_t *iv,
                                  int32_t iv_length) {
  return Aes_SetEncryptKey(static_cast<Aes *>(h), key, key_length, iv, iv_length);
}
static bool Aes_SlotSetDecryptKey(void *h, const uint8_t *key, int32_t key_length, const uint8_t *iv,
                                  int32_t iv_length) {
  return Aes_SetDecryptKey(static_cast<Aes *>(h), key, key_length, iv, iv_length);
}
static bool Aes_SlotEncrypt(void *h, const uint8_t *aad, int32_t aad_length, uint8_t *buffer,
                            int32_t length) {
  return Aes_Encrypt(static_cast<Aes *>(h), aad, aad_length, buffer, length);
}
static bool Aes_SlotDecrypt(void *h, const uint8_t *aad, int32_t aad_length, uint8_t *buffer,
                            int32_t length) {
  return Aes_Decrypt(static_cast<Aes *>(h), aad, aad_length, buffer, length);
}
static bool Aes_SlotEncryptFinal(void *h, uint8_t *buffer, int32_t length, uint8_t *tag,
                                 int32_t tag_length) {
  return Aes_EncryptFinal(static_cast<Aes *>(h), buffer, length, tag, tag_length);
}
static bool Aes_SlotDecryptFinal(void *h, uint8_t *buffer, int32_t length, uint8_t *tag,
                                 int32_t tag_length) {
  return Aes_DecryptFinal(static_cast<Aes *>(h), buffer, length, tag, tag_length);
}

const CryptSymmetricInterface Aes_Interface = {
    "AES",
    AES_BLOCKSIZE,
    Aes_SlotCreate,
    Aes_SlotDelete,
    Aes_SlotSetMode,
    Aes_SlotSetEncryptKey,
    Aes_SlotSetDecryptKey,
    Aes_SlotEncrypt,
    Aes_SlotEncryptFinal,
    Aes_SlotDecrypt,
    Aes_SlotDecryptFinal,
};

// ---- Object -----------------------------------------------------------------

static Aes *Aes_Check(Aes *aes) {
  KVT_CHECK_POINTER(aes);
  if (aes->ClassId != AES_CLASS_ID)
    KVT_ABORT("Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)", (void *)aes,
              AES_CLASS_ID, aes->ClassId);
  return aes;
}

// Forgets the key and any running operation.
static void Aes_ClearKey(Aes *self) {
  OPENSSL_cleanse(self->Key, sizeof(self->Key));
  OPENSSL_cleanse(self->Iv, sizeof(self->Iv));
  self->KeyLength = 0;
  self->IvLength = 0;
  self->Direction = kNotStarted;
  self->Finished = false;
  // Resetting the context wipes the expanded key schedule it holds.
  EVP_CIPHER_CTX_reset(self->Context);
}

Aes *Aes_Create() {
  Aes *self = static_cast<Aes *>(KVT_ALLOC(sizeof(Aes), MEMORY_ZERO));
  self->ClassId = AES_CLASS_ID;
  self->Mode = CRYPT_MODE_ECB;
  self->Context = EVP_CIPHER_CTX_new();
  if (self->Context == nullptr) KVT_ABORT("Unable to allocate cipher context");
  return self;
}

void Aes_Delete(Aes **aes) {
  KVT_CHECK_POINTER(aes);
  Aes *self = Aes_Check(*aes);
  Aes_ClearKey(self);
  EVP_CIPHER_CTX_free(self->Context);
  OPENSSL_cleanse(self, sizeof(Aes));
  KVT_FREE(self);
  *aes = nullptr;
}

bool Aes_SetMode(Aes *aes, int32_t mode) {
  Aes *self = Aes_Check(aes);
  if (mode != CRYPT_MODE_ECB && mode != CRYPT_MODE_CBC && mode != CRYPT_MODE_GCM) return false;
  // The key is installed for one mode: a mode change needs a new key.
  Aes_ClearKey(self);
  self->Mode = mode;
  return true;
}

static bool Aes_SetKey(Aes *self, const uint8_t *key, int32_t key_length, const uint8_t *iv,
                       int32_t iv_length) {
  Aes_ClearKey(self);
  if (key == nullptr || (key_length != 16 && key_length != 24 && key_length != 32)) return false;
  if (iv_length < 0 || (iv_length > 0 && iv == nullptr)) return false;
  switch (self->Mode) {
  case CRYPT_MODE_ECB:
    if (iv_length != 0) return false;
    break;
  case CRYPT_MODE_CBC:
    if (iv_length != AES_BLOCKSIZE) return false;
    break;
  default: // GCM: a nonce is required; longer ones are cut to the standard 96 bits
    if (iv_length < 1 || iv_length > kMaxIv) return false;
    if (iv_length > kGcmNonceUsed) iv_length = kGcmNonceUsed;
    break;
  }
  for (int32_t n = 0; n < key_length; n++) self->Key[n] = key[n];
  for (int32_t n = 0; n < iv_length; n++) self->Iv[n] = iv[n];
  self->KeyLength = key_length;
  self->IvLength = iv_length;
  return true;
}

bool Aes_SetEncryptKey(Aes *aes, const uint8_t *key, int32_t key_length, const uint8_t *iv,
                       int32_t iv_length) {
  return Aes_SetKey(Aes_Check(aes), key, key_length, iv, iv_length);
}

bool Aes_SetDecryptKey(Aes *aes, const uint8_t *key, int32_t key_length, const uint8_t *iv,
                       int32_t iv_length) {
  return Aes_SetKey(Aes_Check(aes), key, key_length, iv, iv_length);
}

static const EVP_CIPHER *Aes_Cipher(int32_t mode, int32_t key_length) {
  switch (mode) {
  case CRYPT_MODE_ECB:
    return key_length == 16 ? EVP_aes_128_ecb() : key_length == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  case CRYPT_MODE_CBC:
    return key_length == 16 ? EVP_aes_128_cbc() : key_length == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
  default:
    return key_length == 16 ? EVP_aes_128_gcm() : key_length == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
  }
}

// Starts the library operation on the first buffer, in that buffer's
// direction; later buffers must keep the direction until a new key.
static bool Aes_Begin(Aes *self, int32_t direction) {
  if (self->KeyLength == 0 || self->Finished) return false;
  if (self->Direction != kNotStarted) return self->Direction == direction;
  int enc = direction == kEncrypting ? 1 : 0;
  EVP_CIPHER_CTX *ctx = self->Context;
  if (EVP_CipherInit_ex(ctx, Aes_Cipher(self->Mode, self->KeyLength), nullptr, nullptr, nullptr,
                        enc) != 1)
    return false;
  if (self->Mode == CRYPT_MODE_GCM &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, self->IvLength, nullptr) != 1)
    return false;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, self->Key,
                        self->IvLength > 0 ? self->Iv : nullptr, enc) != 1)
    return false;
  // Callers hand whole blocks and keep their own framing.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  self->Direction = direction;
  return true;
}

// Feeds additional data, then the buffer in place; true when every byte was
// processed.
static bool Aes_Run(Aes *self, int32_t direction, const uint8_t *aad, int32_t aad_length,
                    uint8_t *buffer, int32_t length) {
  if (length < 0 || aad_length < 0) return false;
  if (length > 0) KVT_CHECK_POINTER(buffer);
  if (aad_length > 0) {
    KVT_CHECK_POINTER(aad);
    if (self->Mode != CRYPT_MODE_GCM) return false;
  }
  if (!Aes_Begin(self, direction)) return false;
  int out_length = 0;
  if (aad_length > 0 &&
      EVP_CipherUpdate(self->Context, nullptr, &out_length, aad, aad_length) != 1)
    return false;
  if (length == 0) return true;
  out_length = 0;
  if (EVP_CipherUpdate(self->Context, buffer, &out_length, buffer, length) != 1) return false;
  return out_length == length;
}

static bool Aes_CheckBlocks(int32_t length) {
  if (length % AES_BLOCKSIZE != 0) {
    KVT_LOG(LOG_ERROR, 0, "Length must be a multiple of AES_BLOCKSIZE");
    return false;
  }
  return true;
}

bool Aes_Encrypt(Aes *aes, const uint8_t *aad, int32_t aad_length, uint8_t *buffer, int32_t length) {
  Aes *self = Aes_Check(aes);
  if (!Aes_CheckBlocks(length)) return false;
  return Aes_Run(self, kEncrypting, aad, aad_length, buffer, length);
}

bool Aes_Decrypt(Aes *aes, const uint8_t *aad, int32_t aad_length, uint8_t *buffer, int32_t length) {
  Aes *self = Aes_Check(aes);
  if (!Aes_CheckBlocks(length)) return false;
  return Aes_Run(self, kDecrypting, aad, aad_length, buffer, length);
}

bool Aes_EncryptFinal(Aes *aes, uint8_t *buffer, int32_t length, uint8_t *tag, int32_t tag_length) {
  Aes *self = Aes_Check(aes);
  if (self->Mode != CRYPT_MODE_GCM) return false;
  if (tag == nullptr || tag_length < 1 || tag_length > AES_GCM_TAG_SIZE) return false;
  if (!Aes_Run(self, kEncrypting, nullptr, 0, buffer, length)) return false;
  int out_length = 0;
  uint8_t rest[AES_BLOCKSIZE];
  self->Finished = true;
  if (EVP_EncryptFinal_ex(self->Context, rest, &out_length) != 1 || out_length != 0) return false;
  return EVP_CIPHER_CTX_ctrl(self->Context, EVP_CTRL_GCM_GET_TAG, tag_length, tag) == 1;
}

bool Aes_DecryptFinal(Aes *aes, uint8_t *buffer, int32_t length, uint8_t *tag, int32_t tag_length) {
  Aes *self = Aes_Check(aes);
  if (self->Mode != CRYPT_MODE_GCM) return false;
  if (tag == nullptr || tag_length < 1 || tag_length > AES_GCM_TAG_SIZE) return false;
  if (!Aes_Run(self, kDecrypting, nullptr, 0, buffer, length)) return false;
  self->Finished = true;
  if (EVP_CIPHER_CTX_ctrl(self->Context, EVP_CTRL_GCM_SET_TAG, tag_length, tag) != 1) return false;
  int out_length = 0;
  uint8_t rest[AES_BLOCKSIZE];
  // The library compares the tag in constant time and fails on a mismatch.
  return EVP_DecryptFinal_ex(self->Context, rest, &out_length) == 1 && out_length == 0;
}
