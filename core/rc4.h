// The RC4 stream cipher (ARC4), our own code: the notification end points
// encipher their messages with it, and the common crypto library keeps it
// only in a legacy module that is not loaded by default.
#pragma once

#include <cstdint>

#include "core/cryptsymmetric.h"

constexpr uint32_t RC4_CLASS_ID = 0x4d6f4aaa;
constexpr int32_t RC4_MAX_KEY = 256; // keys are shorter than this

struct Rc4 {
  uint32_t ClassId;
  uint8_t i;
  uint8_t j;
  uint8_t S[256];
  int32_t KeyLength;
  uint8_t Key[RC4_MAX_KEY];
};

extern const CryptSymmetricInterface Rc4_Interface;

void *Rc4_Create();
// Wipes the key material, frees the state and clears *state.
void Rc4_Delete(void **state);
void Rc4_Reset(Rc4 *rc4);
bool Rc4_KeySchedule(Rc4 *rc4, const uint8_t *key, int32_t key_length);

// The record's slots.
bool Rc4_SetMode(void *state, int32_t mode);
bool Rc4_SetKey(void *state, const uint8_t *key, int32_t key_length, const uint8_t *iv,
                int32_t iv_length);
bool Rc4_Crypt(void *state, const uint8_t *aad, int32_t aad_length, uint8_t *buffer,
               int32_t length);
bool Rc4_Decrypt(void *state, const uint8_t *aad, int32_t aad_length, uint8_t *buffer,
                 int32_t length);
bool Rc4_CryptFinal(void *state, uint8_t *buffer, int32_t length, uint8_t *tag, int32_t tag_length);
