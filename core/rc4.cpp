// RC4 key schedule and key stream. The state persists between calls so a
// stream may be processed in pieces of any size.
#include "core/rc4.h"

#include <openssl/crypto.h>

#include "core/core.h"

static const char kModule[] = "core/rc4";

const CryptSymmetricInterface Rc4_Interface = {
    "RC4",      0,         Rc4_Create,     Rc4_Delete,  Rc4_SetMode,   Rc4_SetKey,
    Rc4_SetKey, Rc4_Crypt, Rc4_CryptFinal, Rc4_Decrypt, Rc4_CryptFinal,
};

static Rc4 *Rc4_Check(void *state) {
  KVT_CHECK_POINTER(state);
  Rc4 *self = static_cast<Rc4 *>(state);
  if (self->ClassId != RC4_CLASS_ID)
    KVT_ABORT("Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)", state,
              RC4_CLASS_ID, self->ClassId);
  return self;
}

void *Rc4_Create() {
  Rc4 *self = static_cast<Rc4 *>(KVT_ALLOC(sizeof(Rc4), MEMORY_ZERO));
  self->ClassId = RC4_CLASS_ID;
  Rc4_Reset(self);
  return self;
}

void Rc4_Delete(void **state) {
  KVT_CHECK_POINTER(state);
  Rc4 *self = Rc4_Check(*state);
  // The permutation reveals the key stream as much as the key itself does.
  OPENSSL_cleanse(self, sizeof(Rc4));
  KVT_FREE(self);
  *state = nullptr;
}

void Rc4_Reset(Rc4 *rc4) {
  Rc4_Check(rc4);
  for (int n = 0; n < 256; n++) rc4->S[n] = static_cast<uint8_t>(n);
  rc4->i = 0;
  rc4->j = 0;
  rc4->KeyLength = 0;
  OPENSSL_cleanse(rc4->Key, sizeof(rc4->Key));
}

bool Rc4_KeySchedule(Rc4 *rc4, const uint8_t *key, int32_t key_length) {
  Rc4_Reset(rc4);
  if (key_length >= RC4_MAX_KEY)
    KVT_ABORT("Key length too long (%d > %d)", key_length, RC4_MAX_KEY);
  if (key_length <= 0) return false;
  KVT_CHECK_POINTER(key);
  rc4->KeyLength = key_length;
  for (int32_t n = 0; n < key_length; n++) rc4->Key[n] = key[n];
  uint8_t j = 0;
  for (int n = 0; n < 256; n++) {
    j = static_cast<uint8_t>(j + rc4->Key[n % key_length] + rc4->S[n]);
    uint8_t t = rc4->S[n];
    rc4->S[n] = rc4->S[j];
    rc4->S[j] = t;
  }
  return true;
}

bool Rc4_SetMode(void *state, int32_t mode) {
  Rc4_Check(state);
  return mode == CRYPT_MODE_ECB;
}

bool Rc4_SetKey(void *state, const uint8_t *key, int32_t key_length, const uint8_t * /*iv*/,
                int32_t /*iv_length*/) {
  return Rc4_KeySchedule(Rc4_Check(state), key, key_length);
}

// XORs the buffer with the next length bytes of key stream.
static bool Rc4_Xor(Rc4 *self, uint8_t *buffer, int32_t length) {
  if (length < 0) return false;
  if (length == 0) return true;
  KVT_CHECK_POINTER(buffer);
  uint8_t i = self->i;
  uint8_t j = self->j;
  uint8_t *S = self->S;
  for (int32_t n = 0; n < length; n++) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + S[i]);
    uint8_t t = S[i];
    S[i] = S[j];
    S[j] = t;
    buffer[n] ^= S[static_cast<uint8_t>(S[i] + S[j])];
  }
  self->i = i;
  self->j = j;
  return true;
}

bool Rc4_Crypt(void *state, const uint8_t * /*aad*/, int32_t /*aad_length*/, uint8_t *buffer,
               int32_t length) {
  return Rc4_Xor(Rc4_Check(state), buffer, length);
}

bool Rc4_Decrypt(void *state, const uint8_t * /*aad*/, int32_t /*aad_length*/, uint8_t *buffer,
                 int32_t length) {
  return Rc4_Xor(Rc4_Check(state), buffer, length);
}

// A stream cipher has no tag: the final call is one more piece of stream.
bool Rc4_CryptFinal(void *state, uint8_t *buffer, int32_t length, uint8_t * /*tag*/,
                    int32_t /*tag_length*/) {
  return Rc4_Xor(Rc4_Check(state), buffer, length);
}
