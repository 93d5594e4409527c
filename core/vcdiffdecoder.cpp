// The VCDIFF window decoder. It works in place on the caller's buffers:
// the code table and the address cache are allocated once at creation and
// no window allocates.
//
// Bounds. Every length and integer is checked as it is read; a window's
// output is bounded by the target window size its header declares, which
// must fit the caller's capacity before a byte is written, and a window
// that produces fewer bytes fails too. A COPY reads either inside the
// source segment and the source buffer, or inside the part of the target
// window already produced: never from capacity not yet written.
#include "core/vcdiffdecoder.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/core-class.h"
#include "core/core.h"
#include "core/vcdiffaddrcache.h"
#include "core/vcdiffcodetable.h"

static const char kModule[] = "core/vcdiffdecoder";

struct VCDiff {
  ClassObject header;
  const uint8_t *delta;
  int32_t delta_length;
  int32_t delta_position;
  const uint8_t *source;
  int64_t source_length;
  const VCDiffSourcePart *parts; // NULL: the source is one run
  int32_t part_count;
  VCDiffCodeTable *code_table;
  uint8_t window_indicator;
  int64_t source_segment_size;
  int64_t source_segment_position;
  int64_t delta_encoding_length;
  int64_t target_window_size;
  VCDiffAddrCache *address_cache;
  const uint8_t *instructions;
  int32_t instructions_length;
  int32_t instructions_position;
  const uint8_t *data;
  int32_t data_length;
  int32_t data_position;
  int32_t source_index;
  int32_t count;
  bool window_ready; // a header was read since the delta was set
};

namespace {

// The window header fields, committed to the decoder only when the whole
// header is sound.
struct VCDiffWindowHeader {
  uint8_t indicator;
  int64_t segment_size;
  int64_t segment_position;
  int64_t encoding_length;
  int64_t target_size;
  int64_t data_length;
  int32_t instructions_length;
  int32_t addresses_length;
  int32_t source_index;
  int32_t count;
};

void VCDiff_Destroy(void *object_address) {
  VCDiff **address = static_cast<VCDiff **>(object_address);
  VCDiff *self = *address;
  VCDiffCodeTable_Release(&self->code_table);
  VCDiffAddrCache_Release(&self->address_cache);
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

bool VCDiff_ReadHeaderInt64(VCDiff *self, int64_t *value) {
  return VCDiffCodeTable_ReadInt64(self->delta, self->delta_length, &self->delta_position, value);
}

bool VCDiff_ReadHeaderInt32(VCDiff *self, int32_t *value) {
  return VCDiffCodeTable_ReadInt32(self->delta, self->delta_length, &self->delta_position, value);
}

bool VCDiff_ParseHeader(VCDiff *self, VCDiffWindowHeader *header) {
  if (self->delta_position >= self->delta_length) return false;
  header->indicator = self->delta[self->delta_position++];
  // The segment fields exist only for a window that has a segment.
  if ((header->indicator & (VCDIFF_WINDOW_SOURCE | VCDIFF_WINDOW_TARGET)) != 0) {
    if (!VCDiff_ReadHeaderInt64(self, &header->segment_size)) return false;
    if (!VCDiff_ReadHeaderInt64(self, &header->segment_position)) return false;
  }
  if (!VCDiff_ReadHeaderInt64(self, &header->encoding_length)) return false;
  if (!VCDiff_ReadHeaderInt64(self, &header->target_size)) return false;
  int32_t delta_indicator = 0;
  if (!VCDiff_ReadHeaderInt32(self, &delta_indicator) || delta_indicator != 0) return false;
  if (!VCDiff_ReadHeaderInt64(self, &header->data_length) || header->data_length > INT32_MAX)
    return false;
  if (!VCDiff_ReadHeaderInt32(self, &header->instructions_length)) return false;
  if (!VCDiff_ReadHeaderInt32(self, &header->addresses_length)) return false;
  if ((header->indicator & VCDIFF_WINDOW_SOURCE_INDEX) != 0) {
    if (!VCDiff_ReadHeaderInt32(self, &header->source_index)) return false;
    if (!VCDiff_ReadHeaderInt32(self, &header->count)) return false;
  }
  int64_t remaining = static_cast<int64_t>(self->delta_length) - self->delta_position;
  return header->data_length + header->instructions_length + header->addresses_length <= remaining;
}

// Points at the next section of the window. An empty section is empty:
// it never keeps the pointer of an earlier window, whose bytes the caller
// may have freed.
const uint8_t *VCDiff_TakeSection(VCDiff *self, int32_t length) {
  const uint8_t *section = length > 0 ? self->delta + self->delta_position : nullptr;
  self->delta_position += length;
  return section;
}

void VCDiff_ClearWindow(VCDiff *self) {
  self->window_ready = false;
  self->window_indicator = 0;
  self->source_segment_size = 0;
  self->source_segment_position = 0;
  self->delta_encoding_length = 0;
  self->target_window_size = 0;
  self->data = nullptr;
  self->data_length = 0;
  self->data_position = 0;
  self->instructions = nullptr;
  self->instructions_length = 0;
  self->instructions_position = 0;
  VCDiffAddrCache_SetSection(self->address_cache, nullptr, 0);
}

// Copies size bytes that start distance bytes back, as a byte-by-byte copy
// would: an overlapping copy repeats the period it starts with.
void VCDiff_CopyBack(uint8_t *out, int64_t distance, int64_t size) {
  const uint8_t *from = out - distance;
  if (distance >= size) {
    memcpy(out, from, static_cast<size_t>(size));
  } else if (distance == 1) {
    memset(out, *from, static_cast<size_t>(size));
  } else {
    // [from, out) is periodic from here on; each pass doubles what can be
    // copied at once.
    while (size > 0) {
      int64_t chunk = out - from < size ? out - from : size;
      memcpy(out, from, static_cast<size_t>(chunk));
      out += chunk;
      size -= chunk;
    }
  }
}

// The state of one DecodeWindow run.
struct VCDiffRun {
  uint8_t *target;
  int64_t start;
  int64_t at;
  int64_t end;
};

bool VCDiff_ReadSize(VCDiff *self, const VCDiffInstruction *half, int64_t *size) {
  if (half->size != 0) {
    *size = half->size;
    return true;
  }
  int32_t value = 0;
  if (!VCDiffCodeTable_ReadInt32(self->instructions, self->instructions_length,
                                 &self->instructions_position, &value))
    return false;
  *size = value;
  return true;
}

bool VCDiff_Add(VCDiff *self, VCDiffRun *run, int64_t size) {
  if (size > self->data_length - self->data_position || size > run->end - run->at) return false;
  if (size > 0)
    memcpy(run->target + run->at, self->data + self->data_position, static_cast<size_t>(size));
  self->data_position += static_cast<int32_t>(size);
  run->at += size;
  return true;
}

// The byte to repeat comes from the data section, where the RFC puts the
// data of both ADD and RUN.
bool VCDiff_Run(VCDiff *self, VCDiffRun *run, int64_t size) {
  if (self->data_position >= self->data_length || size > run->end - run->at) return false;
  uint8_t byte = self->data[self->data_position++];
  if (size > 0) memset(run->target + run->at, byte, static_cast<size_t>(size));
  run->at += size;
  return true;
}

// Source bytes [address, address + size), already checked to lie in the source.
void VCDiff_CopySource(const VCDiff *self, uint8_t *out, int64_t address, int64_t size) {
  if (self->parts == nullptr) {
    memcpy(out, self->source + address, static_cast<size_t>(size));
    return;
  }
  // The last run starting at or before the address.
  const VCDiffSourcePart *end = self->parts + self->part_count;
  const VCDiffSourcePart *part = std::upper_bound(self->parts, end, address, [](int64_t at, const VCDiffSourcePart &run) {
    return at < run.start;
  }) - 1;
  while (size > 0) {
    int64_t offset = address - part->start;
    int64_t take = std::min<int64_t>(size, part->length - offset);
    memcpy(out, part->bytes + offset, static_cast<size_t>(take));
    out += take;
    address += take;
    size -= take;
    ++part;
  }
}

bool VCDiff_Copy(VCDiff *self, VCDiffRun *run, int64_t size, uint16_t mode) {
  int64_t produced = run->at - run->start;
  int64_t here = self->source_segment_size + produced;
  int64_t address = 0;
  if (!VCDiffAddrCache_DecodeAddress(self->address_cache, here, mode, &address)) return false;
  if (size > run->end - run->at) return false;
  uint8_t *out = run->target + run->at;
  if (address < self->source_segment_size) {
    // A COPY lies wholly in the segment or wholly in the target window.
    if (size > self->source_segment_size - address || size > self->source_length - address)
      return false;
    if (size > 0) VCDiff_CopySource(self, out, address, size);
  } else if (size > 0) {
    // address < here: the first byte read is one already produced, and
    // each later one is produced before it is read.
    VCDiff_CopyBack(out, here - address, size);
  }
  run->at += size;
  return true;
}

bool VCDiff_Execute(VCDiff *self, VCDiffRun *run, const VCDiffInstruction *half) {
  if (half->type == VCDIFF_NOOP) return true;
  int64_t size = 0;
  if (!VCDiff_ReadSize(self, half, &size)) return false;
  switch (half->type) {
  case VCDIFF_ADD:
    return VCDiff_Add(self, run, size);
  case VCDIFF_RUN:
    return VCDiff_Run(self, run, size);
  case VCDIFF_COPY:
    return VCDiff_Copy(self, run, size, half->mode);
  default:
    return false;
  }
}

} // namespace

VCDiff *VCDiff_Create() {
  VCDiff *self = KVT_CLASS_CREATE(VCDiff, VCDIFF_CLASS_ID, VCDiff_Destroy);
  self->code_table = VCDiffCodeTable_Create();
  self->address_cache = VCDiffAddrCache_Create();
  return self;
}

bool VCDiff_Release(VCDiff **decoder) { return KVT_RELEASE_CLASS(decoder, VCDIFF_CLASS_ID); }

void VCDiff_SetSourceIndex(VCDiff *decoder, int32_t index) {
  KVT_CHECK_CLASS(decoder, VCDIFF_CLASS_ID);
  decoder->source_index = index;
}

void VCDiff_SetCount(VCDiff *decoder, int32_t count) {
  KVT_CHECK_CLASS(decoder, VCDIFF_CLASS_ID);
  decoder->count = count;
}

int32_t VCDiff_GetSourceIndex(const VCDiff *decoder) {
  KVT_CHECK_CLASS(decoder, VCDIFF_CLASS_ID);
  return decoder->source_index;
}

int32_t VCDiff_GetCount(const VCDiff *decoder) {
  KVT_CHECK_CLASS(decoder, VCDIFF_CLASS_ID);
  return decoder->count;
}

void VCDiff_SetDelta(VCDiff *decoder, const void *data, int32_t length) {
  KVT_CHECK_CLASS(decoder, VCDIFF_CLASS_ID);
  KVT_ASSERT(length >= 0, "Negative delta length %d", length);
  if (length > 0) KVT_CHECK_POINTER(data);
  decoder->delta = static_cast<const uint8_t *>(data);
  decoder->delta_length = length;
  decoder->delta_position = 0;
  VCDiff_ClearWindow(decoder);
}

bool VCDiff_ReadWindow(VCDiff *decoder) {
  KVT_CHECK_CLASS(decoder, VCDIFF_CLASS_ID);
  VCDiff_ClearWindow(decoder);
  decoder->delta_position = 0;
  VCDiffWindowHeader header = {};
  if (!VCDiff_ParseHeader(decoder, &header)) return false;
  decoder->window_indicator = header.indicator;
  decoder->source_segment_size = header.segment_size;
  decoder->source_segment_position = header.segment_position;
  decoder->delta_encoding_length = header.encoding_length;
  decoder->target_window_size = header.target_size;
  if ((header.indicator & VCDIFF_WINDOW_SOURCE_INDEX) != 0) {
    decoder->source_index = header.source_index;
    decoder->count = header.count;
  }
  decoder->data_length = static_cast<int32_t>(header.data_length);
  decoder->data = VCDiff_TakeSection(decoder, decoder->data_length);
  decoder->instructions_length = header.instructions_length;
  decoder->instructions = VCDiff_TakeSection(decoder, decoder->instructions_length);
  const uint8_t *addresses = VCDiff_TakeSection(decoder, header.addresses_length);
  VCDiffAddrCache_SetSection(decoder->address_cache, addresses, header.addresses_length);
  decoder->window_ready = true;
  return true;
}

uint8_t VCDiff_GetWindowIndicator(const VCDiff *decoder) {
  KVT_CHECK_CLASS(decoder, VCDIFF_CLASS_ID);
  return decoder->window_indicator;
}

int64_t VCDiff_GetSourceSegmentSize(const VCDiff *decoder) {
  KVT_CHECK_CLASS(decoder, VCDIFF_CLASS_ID);
  return decoder->source_segment_size;
}

int64_t VCDiff_GetSourceSegmentPosition(const VCDiff *decoder) {
  KVT_CHECK_CLASS(decoder, VCDIFF_CLASS_ID);
  return decoder->source_segment_position;
}

int64_t VCDiff_GetTargetWindowSize(const VCDiff *decoder) {
  KVT_CHECK_CLASS(decoder, VCDIFF_CLASS_ID);
  return decoder->target_window_size;
}

void VCDiff_SetSource(VCDiff *decoder, const void *data, int32_t length) {
  KVT_CHECK_CLASS(decoder, VCDIFF_CLASS_ID);
  KVT_ASSERT(length >= 0, "Negative source length %d", length);
  if (length > 0) KVT_CHECK_POINTER(data);
  decoder->source = static_cast<const uint8_t *>(data);
  decoder->source_length = length;
  decoder->parts = nullptr;
  decoder->part_count = 0;
}

void VCDiff_SetSourceParts(VCDiff *decoder, const VCDiffSourcePart *parts, int32_t count, int64_t length) {
  KVT_CHECK_CLASS(decoder, VCDIFF_CLASS_ID);
  KVT_ASSERT(count >= 0 && length >= 0, "Negative source parts %d or length %lld", count, static_cast<long long>(length));
  if (count > 0) KVT_CHECK_POINTER(parts);
  // The runs must tile [0, length): a copy walks from one to the next.
  int64_t at = 0;
  for (int32_t k = 0; k < count; ++k) {
    KVT_ASSERT(parts[k].start == at && parts[k].length > 0 && (parts[k].bytes != nullptr),
               "Source part %d does not follow the one before", k);
    at += parts[k].length;
  }
  KVT_ASSERT(at == length, "Source parts cover %lld of %lld bytes", static_cast<long long>(at), static_cast<long long>(length));
  decoder->source = nullptr;
  decoder->source_length = length;
  decoder->parts = count > 0 ? parts : nullptr;
  decoder->part_count = count;
}

bool VCDiff_DecodeWindow(VCDiff *decoder, void *target, int32_t capacity, int32_t *position) {
  KVT_CHECK_CLASS(decoder, VCDIFF_CLASS_ID);
  KVT_CHECK_POINTER(position);
  KVT_ASSERT(capacity >= 0, "Negative capacity %d", capacity);
  if (capacity > 0) KVT_CHECK_POINTER(target);
  if (!decoder->window_ready) return false;
  int64_t start = *position;
  if (start < 0 || start > capacity) return false;
  if (decoder->target_window_size > capacity - start) return false;
  // Addresses run up to segment size + window size; both must fit.
  if (decoder->source_segment_size > INT64_MAX - decoder->target_window_size) return false;
  VCDiffRun run = {static_cast<uint8_t *>(target), start, start,
                   start + decoder->target_window_size};
  decoder->instructions_position = 0;
  decoder->data_position = 0;
  VCDiffAddrCache_Reset(decoder->address_cache);
  const VCDiffCodeEntry *entries = VCDiffCodeTable_GetEntries(decoder->code_table);
  while (decoder->instructions_position < decoder->instructions_length) {
    const VCDiffCodeEntry *entry =
        &entries[decoder->instructions[decoder->instructions_position++]];
    if (!VCDiff_Execute(decoder, &run, &entry->first)) return false;
    if (!VCDiff_Execute(decoder, &run, &entry->second)) return false;
  }
  if (run.at != run.end) return false;
  *position = static_cast<int32_t>(run.at);
  return true;
}
