// Bit fields: a fixed-size array of bits with a running count of the set
// bits. Bit i lives in byte i / 8 under the mask 0x80 >> (i % 8), which is
// also the byte layout of the Base64 form in which fields are exchanged.
// The spare bits of the last byte are always 0.
//
// Out-of-range bits and size mismatches are programming errors and abort;
// decoding errors are reported by false. No locking: callers serialise.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/core-class.h"

enum : uint32_t {
  BITFIELD_CLASS_ID = 0x2efcb6e2,
};

struct BitField {
  ClassObject header;
  uint8_t *data;      // byte_count bytes, NULL for a field of 0 bits
  int32_t byte_count; // bit_count / 8 rounded up
  int32_t bit_count;
  int32_t set_count; // always the number of set bits
  ClassInfo info;    // log identity, filled on first use
};

BitField *BitField_Create();
// True when this call destroyed the field; clears the caller's pointer.
bool BitField_Release(BitField **field);
// The delete function (address of the caller's pointer).
void BitField_Destroy(void *field_address);

// False for a negative count. The same count keeps the bits; any other
// count reallocates and clears every bit.
bool BitField_SetSize(BitField *field, int32_t bits);
int32_t BitField_GetBitCount(BitField *field);
int32_t BitField_GetSetCount(BitField *field);

void BitField_Set(BitField *field, int32_t bit);
void BitField_Clear(BitField *field, int32_t bit);
bool BitField_IsSet(BitField *field, int32_t bit);
bool BitField_IsClear(BitField *field, int32_t bit);

// Ranges are cut so that they end at the last bit; an empty range is set.
void BitField_SetRange(BitField *field, int32_t first, int32_t count);
void BitField_ClearRange(BitField *field, int32_t first, int32_t count);
bool BitField_IsRangeSet(BitField *field, int32_t first, int32_t count);

void BitField_ClearAll(BitField *field);
bool BitField_IsEmpty(BitField *field);
bool BitField_IsFull(BitField *field);
void BitField_Invert(BitField *field);
// Bitwise OR / AND NOT of an equally sized field.
void BitField_Combine(BitField *field, BitField *other);
void BitField_Except(BitField *field, BitField *other);
// Takes the source's size, bits and set count.
bool BitField_Copy(BitField *field, BitField *source);
// Loads raw bytes in the field's layout; false unless size is the byte count.
bool BitField_SetBytes(BitField *field, const void *data, int32_t size);
// Loads standard Base64 text; the bit count must be set beforehand and the
// decoded length must equal the byte count.
bool BitField_Decode(BitField *field, const char *text);
bool BitField_DecodeN(BitField *field, const char *text, int32_t length);

// The class's logging wrappers ("BitField" tag; lines at DEBUG).
bool BitField_IsLogEnabled(BitField *field, int level);
void BitField_PrintV(BitField *field, int indent, const char *format, va_list args);
