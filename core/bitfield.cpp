// Bit fields. Bulk operations work byte-wise and recount afterwards; single
// bits keep the set count as they change.
#include "core/bitfield.h"

#include <bit>
#include <cstring>

#include "core/base64.h"
#include "core/core.h"

static const char kModule[] = "core/bitfield";

namespace {

inline uint8_t MaskOf(int32_t bit) { return static_cast<uint8_t>(0x80u >> (bit & 7)); }

BitField *Checked(BitField *field, int line) {
  Class_CheckObject(kModule, line, field, BITFIELD_CLASS_ID);
  return field;
}

#define CHECK_FIELD(field) Checked((field), __LINE__)

void CheckBit(BitField *self, int32_t bit, int line) {
  if (bit < 0 || bit >= self->bit_count)
    Debug_Abort(kModule, line, "Bit outside boundary %d >= %d", bit, self->bit_count);
}

// The spare bits of the last byte: the bits past bit_count in it.
void ClearSpareBits(BitField *self) {
  int32_t spare = self->byte_count * 8 - self->bit_count;
  if (spare > 0) self->data[self->byte_count - 1] &= static_cast<uint8_t>(0xffu << spare);
}

void Recount(BitField *self) {
  ClearSpareBits(self);
  int32_t count = 0;
  for (int32_t i = 0; i < self->byte_count; i++) count += std::popcount(self->data[i]);
  self->set_count = count;
}

// The range first .. first + n - 1, n cut so that it ends at the last bit
// (nothing for a range that starts past it). A negative first bit aborts as a
// single bit would: it lies before the data.
int32_t CutRange(BitField *self, int32_t first, int32_t count, int line) {
  if (count <= 0) return 0;
  if (first < 0) CheckBit(self, first, line);
  int32_t left = self->bit_count - first;
  if (left <= 0) return 0;
  return count < left ? count : left;
}

// Sets (value true) or clears the bits of a range, keeping the set count.
void ChangeRange(BitField *self, int32_t first, int32_t count, bool value) {
  int32_t bit = first;
  int32_t end = first + count;
  int32_t changed = 0;
  // Leading bits up to a byte boundary, whole bytes, trailing bits.
  for (; bit < end && (bit & 7) != 0; bit++) {
    uint8_t &byte = self->data[bit >> 3];
    uint8_t mask = MaskOf(bit);
    if (((byte & mask) != 0) != value) {
      byte ^= mask;
      changed++;
    }
  }
  for (; bit + 8 <= end; bit += 8) {
    uint8_t &byte = self->data[bit >> 3];
    uint8_t target = value ? 0xff : 0x00;
    changed += std::popcount(static_cast<uint8_t>(byte ^ target));
    byte = target;
  }
  for (; bit < end; bit++) {
    uint8_t &byte = self->data[bit >> 3];
    uint8_t mask = MaskOf(bit);
    if (((byte & mask) != 0) != value) {
      byte ^= mask;
      changed++;
    }
  }
  self->set_count += value ? changed : -changed;
}

void BitField_DefaultPrint(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

void FillInfo(BitField *self) {
  if (self->info.class_name == nullptr) {
    self->info.object = self;
    self->info.class_name = "BitField";
    self->info.log_level = -1;
  }
  if (self->info.output == nullptr) {
    self->info.output_context = self;
    self->info.output = BitField_DefaultPrint;
  }
}

void BitField_Log(BitField *self, int level, const char *format, ...) {
  if (!BitField_IsLogEnabled(self, level)) return;
  va_list args;
  va_start(args, format);
  BitField_PrintV(self, 0, format, args);
  va_end(args);
}

void FreeData(BitField *self) {
  if (self->data != nullptr) KVT_FREE(self->data);
  self->data = nullptr;
  self->byte_count = 0;
  self->bit_count = 0;
  self->set_count = 0;
}

} // namespace

// ---- Life cycle ---------------------------------------------------------------

BitField *BitField_Create() {
  BitField *self = KVT_CLASS_CREATE(BitField, BITFIELD_CLASS_ID, BitField_Destroy);
  self->info.log_level = -1;
  return self;
}

bool BitField_Release(BitField **field) { return KVT_RELEASE_CLASS(field, BITFIELD_CLASS_ID); }

void BitField_Destroy(void *field_address) {
  KVT_CHECK_POINTER(field_address);
  BitField **address = static_cast<BitField **>(field_address);
  BitField *self = CHECK_FIELD(*address);
  FreeData(self);
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

// ---- Size and counts ------------------------------------------------------------

bool BitField_SetSize(BitField *field, int32_t bits) {
  BitField *self = CHECK_FIELD(field);
  if (bits < 0) return false;
  if (bits == self->bit_count) return true;
  FreeData(self);
  int32_t bytes = bits / 8 + ((bits % 8) != 0 ? 1 : 0);
  if (bytes > 0) self->data = static_cast<uint8_t *>(KVT_ALLOC(bytes, MEMORY_ZERO));
  self->byte_count = bytes;
  self->bit_count = bits;
  return true;
}

int32_t BitField_GetBitCount(BitField *field) { return CHECK_FIELD(field)->bit_count; }

int32_t BitField_GetSetCount(BitField *field) { return CHECK_FIELD(field)->set_count; }

// ---- Single bits --------------------------------------------------------------------

void BitField_Set(BitField *field, int32_t bit) {
  BitField *self = CHECK_FIELD(field);
  CheckBit(self, bit, __LINE__);
  uint8_t &byte = self->data[bit >> 3];
  if ((byte & MaskOf(bit)) != 0) return;
  byte |= MaskOf(bit);
  self->set_count++;
}

void BitField_Clear(BitField *field, int32_t bit) {
  BitField *self = CHECK_FIELD(field);
  CheckBit(self, bit, __LINE__);
  uint8_t &byte = self->data[bit >> 3];
  if ((byte & MaskOf(bit)) == 0) return;
  byte &= static_cast<uint8_t>(~MaskOf(bit));
  self->set_count--;
}

bool BitField_IsSet(BitField *field, int32_t bit) {
  BitField *self = CHECK_FIELD(field);
  CheckBit(self, bit, __LINE__);
  return (self->data[bit >> 3] & MaskOf(bit)) != 0;
}

bool BitField_IsClear(BitField *field, int32_t bit) {
  BitField *self = CHECK_FIELD(field);
  CheckBit(self, bit, __LINE__);
  return (self->data[bit >> 3] & MaskOf(bit)) == 0;
}

// ---- Ranges ---------------------------------------------------------------------------

void BitField_SetRange(BitField *field, int32_t first, int32_t count) {
  BitField *self = CHECK_FIELD(field);
  int32_t n = CutRange(self, first, count, __LINE__);
  if (n > 0) ChangeRange(self, first, n, true);
}

void BitField_ClearRange(BitField *field, int32_t first, int32_t count) {
  BitField *self = CHECK_FIELD(field);
  int32_t n = CutRange(self, first, count, __LINE__);
  if (n > 0) ChangeRange(self, first, n, false);
}

bool BitField_IsRangeSet(BitField *field, int32_t first, int32_t count) {
  BitField *self = CHECK_FIELD(field);
  int32_t n = CutRange(self, first, count, __LINE__);
  int32_t bit = first;
  int32_t end = first + n;
  for (; bit < end && (bit & 7) != 0; bit++)
    if ((self->data[bit >> 3] & MaskOf(bit)) == 0) return false;
  for (; bit + 8 <= end; bit += 8)
    if (self->data[bit >> 3] != 0xff) return false;
  for (; bit < end; bit++)
    if ((self->data[bit >> 3] & MaskOf(bit)) == 0) return false;
  return true;
}

// ---- Whole fields -----------------------------------------------------------------------

void BitField_ClearAll(BitField *field) {
  BitField *self = CHECK_FIELD(field);
  if (self->byte_count > 0) std::memset(self->data, 0, static_cast<size_t>(self->byte_count));
  self->set_count = 0;
}

bool BitField_IsEmpty(BitField *field) { return CHECK_FIELD(field)->set_count == 0; }

bool BitField_IsFull(BitField *field) {
  BitField *self = CHECK_FIELD(field);
  return self->set_count == self->bit_count;
}

void BitField_Invert(BitField *field) {
  BitField *self = CHECK_FIELD(field);
  for (int32_t i = 0; i < self->byte_count; i++)
    self->data[i] = static_cast<uint8_t>(~self->data[i]);
  if (self->byte_count > 0) ClearSpareBits(self);
  self->set_count = self->bit_count - self->set_count;
}

void BitField_Combine(BitField *field, BitField *other) {
  BitField *self = CHECK_FIELD(field);
  BitField *source = CHECK_FIELD(other);
  if (self->bit_count != source->bit_count)
    KVT_ABORT("Bit mismatch on combine (%d != %d)", self->bit_count, source->bit_count);
  for (int32_t i = 0; i < self->byte_count; i++) self->data[i] |= source->data[i];
  if (self->byte_count > 0) Recount(self);
}

void BitField_Except(BitField *field, BitField *other) {
  BitField *self = CHECK_FIELD(field);
  BitField *source = CHECK_FIELD(other);
  if (self->bit_count != source->bit_count)
    KVT_ABORT("Bit mismatch on except (%d != %d)", self->bit_count, source->bit_count);
  for (int32_t i = 0; i < self->byte_count; i++)
    self->data[i] &= static_cast<uint8_t>(~source->data[i]);
  if (self->byte_count > 0) Recount(self);
}

bool BitField_Copy(BitField *field, BitField *source) {
  BitField *self = CHECK_FIELD(field);
  BitField *from = CHECK_FIELD(source);
  if (self == from) return true;
  if (!BitField_SetSize(self, from->bit_count)) return false;
  if (self->byte_count > 0)
    std::memcpy(self->data, from->data, static_cast<size_t>(self->byte_count));
  self->set_count = from->set_count;
  return true;
}

bool BitField_SetBytes(BitField *field, const void *data, int32_t size) {
  BitField *self = CHECK_FIELD(field);
  KVT_CHECK_POINTER(data);
  if (size != self->byte_count) return false;
  if (size == 0) return true;
  std::memmove(self->data, data, static_cast<size_t>(size));
  Recount(self);
  return true;
}

// ---- Base64 form ----------------------------------------------------------------------------

bool BitField_Decode(BitField *field, const char *text) {
  KVT_CHECK_POINTER(text);
  size_t length = std::strlen(text);
  if (length > INT32_MAX) return false;
  return BitField_DecodeN(field, text, static_cast<int32_t>(length));
}

bool BitField_DecodeN(BitField *field, const char *text, int32_t length) {
  BitField *self = CHECK_FIELD(field);
  KVT_CHECK_POINTER(text);
  if (length < 0) return false;
  int32_t size = Base64_GetDecodedSize(text, length);
  // The memory layer refuses zero-byte blocks: an empty text decodes into a
  // byte on the stack.
  uint8_t empty = 0;
  uint8_t *buffer = size > 0 ? static_cast<uint8_t *>(KVT_ALLOC(size, 0)) : &empty;
  int32_t decoded = 0;
  bool ok = Base64_Decode(text, length, buffer, size, &decoded);
  if (!ok) {
    BitField_Log(self, 0, "Error: Unable to decode bitfield (%d / %d)", size, decoded);
  } else if (!BitField_SetBytes(self, buffer, decoded)) {
    BitField_Log(self, 0, "Error: Unable to read bitfield");
    ok = false;
  }
  if (size > 0) KVT_FREE(buffer);
  return ok;
}

// ---- Logging ------------------------------------------------------------------------------------

bool BitField_IsLogEnabled(BitField *field, int level) {
  BitField *self = CHECK_FIELD(field);
  FillInfo(self);
  return Class_InfoIsLogEnabled(&self->info, level);
}

void BitField_PrintV(BitField *field, int indent, const char *format, va_list args) {
  BitField *self = CHECK_FIELD(field);
  KVT_CHECK_POINTER(format);
  FillInfo(self);
  Class_InfoPrintV(&self->info, indent, format, args);
}
