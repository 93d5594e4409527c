// VCDIFF deltas (RFC 3284) applied one window at a time. The caller owns
// the framing: it hands over the bytes of one window (no file header: the
// caller's own piece header replaces it), reads back the source piece that
// the window names, and gives the source and the target buffers. Default
// code table and cache sizes only; secondary compression, custom code
// tables and checksums are not supported. Delta data comes from servers:
// every size, offset and address is checked, and a malformed window fails
// with false, never with a read or write outside the buffers.
//
// Window header (every number an RFC integer):
//   indicator byte;
//   when bit 0x01 or 0x02 is set: source segment size, source segment
//   position; length of the delta encoding; size of the target window;
//   delta indicator (must be 0); lengths of the data, instructions and
//   addresses sections; when bit 0x08 is set: source index and count;
//   then the three sections in that order.
//
// Calling order for one window: VCDiff_SetDelta, VCDiff_ReadWindow, (read
// back the source index, count and segment position to pick the source),
// VCDiff_SetSource, VCDiff_DecodeWindow.
#pragma once

#include <cstdint>

constexpr uint32_t VCDIFF_CLASS_ID = 0x5daaaf9f;

// Window indicator bits.
enum : uint8_t {
  VCDIFF_WINDOW_SOURCE = 0x01,      // the segment is taken from the source
  VCDIFF_WINDOW_TARGET = 0x02,      // the segment is taken from earlier target data
  VCDIFF_WINDOW_SOURCE_INDEX = 0x08, // the header carries source index and count
};

struct VCDiff;

// A decoder with the default code table and address cache.
VCDiff *VCDiff_Create();
// Drops one reference and clears *decoder; true when it was destroyed.
bool VCDiff_Release(VCDiff **decoder);

// The source index and count of the caller's piece header. A window whose
// indicator has bit 0x08 replaces them with its own.
void VCDiff_SetSourceIndex(VCDiff *decoder, int32_t index);
void VCDiff_SetCount(VCDiff *decoder, int32_t count);
int32_t VCDiff_GetSourceIndex(const VCDiff *decoder);
int32_t VCDiff_GetCount(const VCDiff *decoder);

// The bytes of one window, kept alive by the caller until it is decoded.
void VCDiff_SetDelta(VCDiff *decoder, const void *data, int32_t length);
// Parses the window header and locates the sections. False when the header
// is malformed, a delta indicator is set, or a section runs past the
// window's bytes.
bool VCDiff_ReadWindow(VCDiff *decoder);

// Header values of the window last read (0 when the window has none).
uint8_t VCDiff_GetWindowIndicator(const VCDiff *decoder);
int64_t VCDiff_GetSourceSegmentSize(const VCDiff *decoder);
// Where the segment lies in the source file. Not applied when decoding:
// source addresses index the buffer given to VCDiff_SetSource from its
// start, so a caller holding the whole file passes it from this offset.
int64_t VCDiff_GetSourceSegmentPosition(const VCDiff *decoder);
// The bytes the window decodes to.
int64_t VCDiff_GetTargetWindowSize(const VCDiff *decoder);

// The source segment that COPY addresses below the segment size refer to
// (not owned).
void VCDiff_SetSource(VCDiff *decoder, const void *data, int32_t length);

// A run of the source segment held apart from the rest: source bytes lent
// where they already live (a cache's entries) need not be copied into one
// buffer first.
struct VCDiffSourcePart {
  const uint8_t *bytes;
  int64_t start; // where the run lies in the segment
  int32_t length;
};
// The same as VCDiff_SetSource over count runs, in order and each starting
// where the one before ends, from 0; length is their sum. A COPY across runs
// is copied run by run. The array is not copied and lives until decoded.
void VCDiff_SetSourceParts(VCDiff *decoder, const VCDiffSourcePart *parts, int32_t count, int64_t length);

// Executes the window's instructions into target[*position, capacity) and
// advances *position by the target window size. False, with *position
// unchanged, on any format or bounds violation, when no window has been
// read, or when the instructions do not produce exactly the target window
// size. A window may be decoded again.
bool VCDiff_DecodeWindow(VCDiff *decoder, void *target, int32_t capacity, int32_t *position);
