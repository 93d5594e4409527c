// The default instruction code table of RFC 3284 (section 5.6), built from
// the RFC's compact depiction, and the RFC integer reader. Integers are
// checked as they are read: hostile deltas may carry sequences that never
// end or values that overflow their fields.
#include "core/vcdiffcodetable.h"

#include <climits>

#include "core/core-class.h"
#include "core/core.h"

static const char kModule[] = "core/vcdiffcodetable";

struct VCDiffCodeTable {
  ClassObject header;
  VCDiffCodeEntry entries[VCDIFFCODETABLE_ENTRY_COUNT];
};

namespace {

void VCDiffCodeTable_Destroy(void *object_address) {
  VCDiffCodeTable **address = static_cast<VCDiffCodeTable **>(object_address);
  VCDiffCodeTable *self = *address;
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

VCDiffInstruction VCDiffCodeTable_Half(uint8_t type, int size, int mode) {
  return VCDiffInstruction{type, static_cast<int16_t>(size), static_cast<uint16_t>(mode)};
}

// Fills the table line by line in the RFC's order; the first range of a
// line is the outer loop.
void VCDiffCodeTable_BuildDefault(VCDiffCodeEntry *entries) {
  const VCDiffInstruction noop = VCDiffCodeTable_Half(VCDIFF_NOOP, 0, 0);
  int index = 0;
  entries[index++] = {VCDiffCodeTable_Half(VCDIFF_RUN, 0, 0), noop};
  for (int size = 0; size <= 17; size++)
    entries[index++] = {VCDiffCodeTable_Half(VCDIFF_ADD, size, 0), noop};
  for (int mode = 0; mode <= 8; mode++) {
    entries[index++] = {VCDiffCodeTable_Half(VCDIFF_COPY, 0, mode), noop};
    for (int size = 4; size <= 18; size++)
      entries[index++] = {VCDiffCodeTable_Half(VCDIFF_COPY, size, mode), noop};
  }
  for (int mode = 0; mode <= 5; mode++)
    for (int add = 1; add <= 4; add++)
      for (int copy = 4; copy <= 6; copy++)
        entries[index++] = {VCDiffCodeTable_Half(VCDIFF_ADD, add, 0),
                            VCDiffCodeTable_Half(VCDIFF_COPY, copy, mode)};
  for (int mode = 6; mode <= 8; mode++)
    for (int add = 1; add <= 4; add++)
      entries[index++] = {VCDiffCodeTable_Half(VCDIFF_ADD, add, 0),
                          VCDiffCodeTable_Half(VCDIFF_COPY, 4, mode)};
  for (int mode = 0; mode <= 8; mode++)
    entries[index++] = {VCDiffCodeTable_Half(VCDIFF_COPY, 4, mode),
                        VCDiffCodeTable_Half(VCDIFF_ADD, 1, 0)};
  KVT_ASSERT(index == VCDIFFCODETABLE_ENTRY_COUNT, "Default code table has %d entries", index);
}

} // namespace

VCDiffCodeTable *VCDiffCodeTable_Create() {
  VCDiffCodeTable *self =
      KVT_CLASS_CREATE(VCDiffCodeTable, VCDIFFCODETABLE_CLASS_ID, VCDiffCodeTable_Destroy);
  VCDiffCodeTable_BuildDefault(self->entries);
  return self;
}

bool VCDiffCodeTable_Release(VCDiffCodeTable **table) {
  return KVT_RELEASE_CLASS(table, VCDIFFCODETABLE_CLASS_ID);
}

const VCDiffCodeEntry *VCDiffCodeTable_GetEntries(const VCDiffCodeTable *table) {
  KVT_CHECK_CLASS(table, VCDIFFCODETABLE_CLASS_ID);
  return table->entries;
}

bool VCDiffCodeTable_ReadInteger(const uint8_t *data, int32_t length, int32_t *position,
                                 int32_t max_bytes, int64_t limit, int64_t *value) {
  KVT_CHECK_POINTER(position);
  KVT_CHECK_POINTER(value);
  int32_t at = *position;
  if (at < 0 || length <= at) return false;
  KVT_CHECK_POINTER(data);
  int64_t result = 0;
  for (int32_t count = 1; count <= max_bytes && at < length; count++) {
    uint8_t byte = data[at++];
    // Checked before the shift so that no bit of a too large value is lost.
    if (result > (limit >> 7)) return false;
    result = (result << 7) | (byte & 0x7f);
    if (result > limit) return false;
    if ((byte & 0x80) == 0) {
      *value = result;
      *position = at;
      return true;
    }
  }
  return false;
}

bool VCDiffCodeTable_ReadInt32(const uint8_t *data, int32_t length, int32_t *position,
                               int32_t *value) {
  KVT_CHECK_POINTER(value);
  int64_t wide = 0;
  if (!VCDiffCodeTable_ReadInteger(data, length, position, 5, INT32_MAX, &wide)) return false;
  *value = static_cast<int32_t>(wide);
  return true;
}

bool VCDiffCodeTable_ReadInt64(const uint8_t *data, int32_t length, int32_t *position,
                               int64_t *value) {
  return VCDiffCodeTable_ReadInteger(data, length, position, 10, INT64_MAX, value);
}
