// CRC-32 through zlib: the state is the running 32-bit value.
#include "core/crc.h"

#include <zlib.h>

#include <climits>

#include "core/core-class.h"
#include "core/core.h"

static const char kModule[] = "core/crc";

const HashInterface Crc_Interface = {
    "CRC", 4, Crc_Create, Crc_Release, nullptr, Crc_Reset, Crc_Update, Crc_Final,
};

static void Crc_Destroy(void *object_address) {
  Crc **address = static_cast<Crc **>(object_address);
  Crc *self = *address;
  KVT_CHECK_CLASS(self, CRC_CLASS_ID);
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

uint32_t Crc_Compute(uint32_t crc, const void *data, int64_t length) {
  KVT_CHECK_POINTER(data);
  if (length <= 0) return crc;
  return static_cast<uint32_t>(
      crc32_z(crc, static_cast<const Bytef *>(data), static_cast<z_size_t>(length)));
}

void *Crc_Create() {
  Crc *self = KVT_CLASS_CREATE(Crc, CRC_CLASS_ID, Crc_Destroy);
  self->value = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  return self;
}

void Crc_Release(void **crc) {
  KVT_CHECK_POINTER(crc);
  KVT_CHECK_CLASS(*crc, CRC_CLASS_ID);
  Class_Release(crc);
}

bool Crc_Reset(void *crc) {
  KVT_CHECK_CLASS(crc, CRC_CLASS_ID);
  static_cast<Crc *>(crc)->value = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  return true;
}

bool Crc_Update(void *crc, const void *data, int32_t length) {
  KVT_CHECK_CLASS(crc, CRC_CLASS_ID);
  if (length < 0) return false;
  if (length == 0) return true;
  Crc *self = static_cast<Crc *>(crc);
  self->value = Crc_Compute(self->value, data, length);
  return true;
}

bool Crc_Final(void *crc, uint8_t *out, int32_t out_size) {
  KVT_CHECK_CLASS(crc, CRC_CLASS_ID);
  KVT_CHECK_POINTER(out);
  if (out_size < 4) return false;
  uint32_t value = static_cast<Crc *>(crc)->value;
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
  return true;
}
