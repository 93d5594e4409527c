// CRC-32 (the reflected ISO-HDLC polynomial of gzip and zip), computed with
// zlib, and its hash record.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/hash.h"

constexpr uint32_t CRC_CLASS_ID = 0x6f0ac388;

struct Crc {
  ClassObject header;
  uint32_t value; // the running CRC; 0 is the CRC of no data
};

extern const HashInterface Crc_Interface;

// zlib's crc32 of data continued from crc (0 starts a new CRC).
uint32_t Crc_Compute(uint32_t crc, const void *data, int64_t length);

// The record's functions; the handle is a Crc.
void *Crc_Create();
void Crc_Release(void **crc);
bool Crc_Reset(void *crc);
bool Crc_Update(void *crc, const void *data, int32_t length);
// Writes the value most significant byte first; needs 4 bytes of room.
bool Crc_Final(void *crc, uint8_t *out, int32_t out_size);
