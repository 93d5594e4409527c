// SHA-1 and SHA-2 (FIPS 180-4) and their four hash records, computed by the
// crypto library. The records share one set of functions; Init picks the
// variant from the digest size.
#pragma once

#include <cstdint>

#include "core/hash.h"

constexpr uint32_t SHA_CLASS_ID = 0xb92ebd33;

struct Sha;

extern const HashInterface Sha1_Interface;
extern const HashInterface Sha256_Interface;
extern const HashInterface Sha384_Interface;
extern const HashInterface Sha512_Interface;

void *Sha_Create();
void Sha_Delete(void **sha);
// 20 SHA-1, 32 SHA-256, 48 SHA-384, 64 SHA-512; any other size aborts.
bool Sha_Init(void *sha, int32_t digest_size);
bool Sha_Reset(void *sha);
bool Sha_Update(void *sha, const void *data, int32_t length);
bool Sha_Final(void *sha, uint8_t *out, int32_t out_size);
