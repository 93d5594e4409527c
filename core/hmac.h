// HMAC (RFC 2104) over the hash records, as an object and as one-shot calls,
// the "HMAC" macro namespace, and PBKDF2 with HMAC-SHA-1 (RFC 8018).
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/hash.h"

constexpr uint32_t HMAC_CLASS_ID = 0xdd12155e;

struct HMAC;

HMAC *Hmac_Create();
HMAC *Hmac_AddRef(HMAC *hmac);
// The last reference discards an open computation, wiping its key.
int32_t Hmac_Release(HMAC **hmac);
// MD5, SHA1, SHA256, SHA384 or SHA512; any other record (CRC, NULL) is false
// and keeps the earlier selection. Drops an open computation.
bool Hmac_SetHash(HMAC *hmac, const HashInterface *interface);
// Starts a computation keyed with key; false while no hash is selected.
bool Hmac_SetKey(HMAC *hmac, const void *key, int32_t key_length);
bool Hmac_Update(HMAC *hmac, const void *data, int32_t length);
// Writes the MAC and closes the computation; false (still open) when out_size
// is below the result length.
bool Hmac_Final(HMAC *hmac, uint8_t *out, int32_t out_size);
bool Hmac_FinalHex(HMAC *hmac, char *out, int32_t out_size);
// The result length of the selected hash; 0 while none is selected.
int32_t Hmac_GetResultLength(HMAC *hmac);

bool Hmac_Compute(const HashInterface *interface, const void *message, int32_t message_length,
                  const void *key, int32_t key_length, uint8_t *out, int32_t out_size);
bool Hmac_ComputeHex(const HashInterface *interface, const void *message, int32_t message_length,
                     const void *key, int32_t key_length, char *out, int32_t out_size);

// PBKDF2-HMAC-SHA1 into out_length bytes (1 to 65535); out is zeroed first.
bool Hmac_Pbkdf2(const void *password, int32_t password_length, const void *salt,
                 int32_t salt_length, int32_t iterations, uint8_t *out, int32_t out_length);

// "HMACSHA256" with "key,text", or "HMAC" with "algorithm,key,text".
bool Hmac_MacroFunction(const char *name, const char *arguments, char *out, int32_t out_size);
