// The COPY address cache of VCDIFF deltas (RFC 3284 sections 5.1 to 5.4)
// with the default sizes: a near cache of 4 recent addresses and a same
// cache of 3 x 256 addresses hashed by value. It reads the addresses
// section of the window being decoded and turns each coded address back
// into a position in the window's address space (source segment, then the
// target window).
#pragma once

#include <cstdint>

constexpr uint32_t VCDIFFADDRCACHE_CLASS_ID = 0xef0a770c;

enum : int32_t {
  VCDIFFADDRCACHE_NEAR_SIZE = 4,
  VCDIFFADDRCACHE_SAME_SIZE = 3,
  // Modes 0 (self) and 1 (here), then the near and the same modes.
  VCDIFFADDRCACHE_MODE_COUNT = 2 + VCDIFFADDRCACHE_NEAR_SIZE + VCDIFFADDRCACHE_SAME_SIZE,
};

enum : uint16_t {
  VCDIFF_MODE_SELF = 0,
  VCDIFF_MODE_HERE = 1,
  VCDIFF_MODE_NEAR = 2, // first near mode
  VCDIFF_MODE_SAME = 2 + VCDIFFADDRCACHE_NEAR_SIZE, // first same mode
};

struct VCDiffAddrCache;

VCDiffAddrCache *VCDiffAddrCache_Create();
// Drops one reference and clears *cache; true when the cache was destroyed.
bool VCDiffAddrCache_Release(VCDiffAddrCache **cache);

// Sets the addresses section (not owned; NULL when length is 0), rewinds
// it and empties both caches, as at the start of every window.
void VCDiffAddrCache_SetSection(VCDiffAddrCache *cache, const uint8_t *data, int32_t length);
// Rewinds the section and empties both caches, for decoding a window again.
void VCDiffAddrCache_Reset(VCDiffAddrCache *cache);

// Decodes the next address of mode at the current location here and
// updates both caches with it. False for a mode beyond the caches, an
// address that runs past the section, or a result that is not in
// [0, here): a COPY may only name bytes that precede it.
bool VCDiffAddrCache_DecodeAddress(VCDiffAddrCache *cache, int64_t here, uint16_t mode,
                                   int64_t *address);
// Bytes of the section consumed so far.
int32_t VCDiffAddrCache_GetPosition(const VCDiffAddrCache *cache);
