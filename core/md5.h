// MD5 (RFC 1321) and its hash record, computed by the crypto library.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/hash.h"

constexpr uint32_t MD5_CLASS_ID = 0x92a4c5a7;
constexpr int32_t MD5_DIGEST_SIZE = 16;

struct Md5;

extern const HashInterface Md5_Interface;

// The record's functions; the handle is an Md5 object. A context is open
// from Create or Reset until Final.
void *Md5_Create();
void Md5_Release(void **md5);
bool Md5_Reset(void *md5);
bool Md5_Update(void *md5, const void *data, int32_t length);
bool Md5_Final(void *md5, uint8_t *out, int32_t out_size);
