// The COPY address cache with the RFC's default sizes. Every decoded
// address is checked against the current location before it is used or
// cached: the caches then only ever hold addresses below every later
// location, and the sums formed from them cannot overflow.
#include "core/vcdiffaddrcache.h"

#include <cstring>

#include "core/core-class.h"
#include "core/core.h"
#include "core/vcdiffcodetable.h"

static const char kModule[] = "core/vcdiffaddrcache";

namespace {

constexpr int32_t kSameEntries = VCDIFFADDRCACHE_SAME_SIZE * 256;

} // namespace

struct VCDiffAddrCache {
  ClassObject header;
  int64_t near[VCDIFFADDRCACHE_NEAR_SIZE];
  int32_t next_slot;
  int64_t same[kSameEntries];
  const uint8_t *section;
  int32_t length;
  int32_t position;
};

namespace {

void VCDiffAddrCache_Destroy(void *object_address) {
  VCDiffAddrCache **address = static_cast<VCDiffAddrCache **>(object_address);
  VCDiffAddrCache *self = *address;
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

void VCDiffAddrCache_Update(VCDiffAddrCache *self, int64_t address) {
  self->near[self->next_slot] = address;
  self->next_slot = (self->next_slot + 1) % VCDIFFADDRCACHE_NEAR_SIZE;
  self->same[address % kSameEntries] = address;
}

} // namespace

VCDiffAddrCache *VCDiffAddrCache_Create() {
  return KVT_CLASS_CREATE(VCDiffAddrCache, VCDIFFADDRCACHE_CLASS_ID, VCDiffAddrCache_Destroy);
}

bool VCDiffAddrCache_Release(VCDiffAddrCache **cache) {
  return KVT_RELEASE_CLASS(cache, VCDIFFADDRCACHE_CLASS_ID);
}

void VCDiffAddrCache_SetSection(VCDiffAddrCache *cache, const uint8_t *data, int32_t length) {
  KVT_CHECK_CLASS(cache, VCDIFFADDRCACHE_CLASS_ID);
  KVT_ASSERT(length >= 0, "Negative section length %d", length);
  if (length > 0) KVT_CHECK_POINTER(data);
  cache->section = length > 0 ? data : nullptr;
  cache->length = length;
  VCDiffAddrCache_Reset(cache);
}

void VCDiffAddrCache_Reset(VCDiffAddrCache *cache) {
  KVT_CHECK_CLASS(cache, VCDIFFADDRCACHE_CLASS_ID);
  memset(cache->near, 0, sizeof(cache->near));
  memset(cache->same, 0, sizeof(cache->same));
  cache->next_slot = 0;
  cache->position = 0;
}

bool VCDiffAddrCache_DecodeAddress(VCDiffAddrCache *cache, int64_t here, uint16_t mode,
                                   int64_t *address) {
  KVT_CHECK_CLASS(cache, VCDIFFADDRCACHE_CLASS_ID);
  KVT_CHECK_POINTER(address);
  if (here <= 0 || mode >= VCDIFFADDRCACHE_MODE_COUNT) return false;
  int32_t position = cache->position;
  int64_t result;
  if (mode >= VCDIFF_MODE_SAME) {
    if (position >= cache->length) return false;
    uint8_t byte = cache->section[position++];
    result = cache->same[(mode - VCDIFF_MODE_SAME) * 256 + byte];
  } else {
    int64_t value = 0;
    if (!VCDiffCodeTable_ReadInt64(cache->section, cache->length, &position, &value))
      return false;
    if (mode == VCDIFF_MODE_SELF) {
      result = value;
    } else if (mode == VCDIFF_MODE_HERE) {
      result = here - value; // both non-negative: cannot overflow
    } else {
      int64_t base = cache->near[mode - VCDIFF_MODE_NEAR];
      // base lies in [0, here): an offset this large would only pass here.
      if (value >= here - base) return false;
      result = base + value;
    }
  }
  if (result < 0 || result >= here) return false;
  cache->position = position;
  VCDiffAddrCache_Update(cache, result);
  *address = result;
  return true;
}

int32_t VCDiffAddrCache_GetPosition(const VCDiffAddrCache *cache) {
  KVT_CHECK_CLASS(cache, VCDIFFADDRCACHE_CLASS_ID);
  return cache->position;
}
