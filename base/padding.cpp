/*
 * Collects pad regions from a reader, indexes them by offset and cuts out the parts that fall
 * inside a byte range. Regions arrive member by member through Padding_ParseMember, and
 * Padding_FinishParse has to follow or the last one is left out. PadIndex_Build then makes nodes
 * that point into the region vector, so it must run again whenever the Padding changes.
 * PadRange_Collect finds its starting node through the index and appends clipped segments, which
 * stay in the PadRange until it is cleared.
 */
#include "base/padding.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/filelist.h"
#include "core/core.h"
#include "core/str.h"

static const char kModule[] = "base/padding";

namespace {

// Padding_Create builds data by placement new inside a block it already has, so the destructor is
// called by hand before the block is freed; otherwise the vector's own storage would leak.
void DeletePadding(void *address) {
  Padding **pads = static_cast<Padding **>(address);
  (*pads)->data.~PaddingData();
  KVT_FREE(*pads);
  *pads = nullptr;
}

void DeleteRange(void *address) {
  PadRange **range = static_cast<PadRange **>(address);
  (*range)->data.~PadRangeData();
  KVT_FREE(*range);
  *range = nullptr;
}

// With parsing_index at -1 nothing is pushed, so the call is harmless before the first element and
// when repeated at the end. Resetting parsing keeps a member missing from the next element at 0
// instead of the previous element's value.
void AppendParsing(PaddingData &data) {
  if (data.parsing_index >= 0) data.regions.push_back(data.parsing);
  data.parsing = PadRegion{};
  data.parsing_index = -1;
}

} // namespace

Padding *Padding_Create() {
  Padding *pads = KVT_CLASS_CREATE(Padding, PADDING_CLASS_ID, DeletePadding);
  new (&pads->data) PaddingData();
  return pads;
}

bool Padding_Release(Padding **pads) { return KVT_RELEASE_CLASS(pads, PADDING_CLASS_ID); }

int32_t Padding_GetCount(Padding *pads) {
  KVT_CHECK_CLASS(pads, PADDING_CLASS_ID);
  return static_cast<int32_t>(pads->data.regions.size());
}

bool Padding_GetFirst(Padding *pads, PadRegion **region) {
  KVT_CHECK_CLASS(pads, PADDING_CLASS_ID);
  KVT_CHECK_POINTER(region);
  *region = pads->data.regions.empty() ? nullptr : pads->data.regions.data();
  return *region != nullptr;
}

// Steps by pointer within the vector, so region must come from this Padding and no region may have
// been added since. NULL does not restart the walk; it gives false, as the last region does.
bool Padding_GetNext(Padding *pads, PadRegion *region, PadRegion **next) {
  KVT_CHECK_CLASS(pads, PADDING_CLASS_ID);
  KVT_CHECK_POINTER(next);
  std::vector<PadRegion> &regions = pads->data.regions;
  *next = nullptr;
  if (region == nullptr || regions.empty()) return false;
  if (region < regions.data() || region + 1 >= regions.data() + regions.size()) return false;
  *next = region + 1;
  return true;
}

int64_t Padding_GetEntryOffset(Padding *pads, PadRegion *region) {
  KVT_CHECK_CLASS(pads, PADDING_CLASS_ID);
  KVT_CHECK_POINTER(region);
  return region->offset;
}

int32_t Padding_GetEntrySize(Padding *pads, PadRegion *region) {
  KVT_CHECK_CLASS(pads, PADDING_CLASS_ID);
  KVT_CHECK_POINTER(region);
  return region->size;
}

bool Padding_Clear(Padding *pads) {
  KVT_CHECK_CLASS(pads, PADDING_CLASS_ID);
  // Replaces the whole state, including a half-read element and the bad flag, so a new parse
  // starts at parsing_index -1.
  pads->data = PaddingData();
  return true;
}

void Padding_ParseMember(Padding *pads, int32_t index, const char *member, const char *text) {
  KVT_CHECK_CLASS(pads, PADDING_CLASS_ID);
  PaddingData &data = pads->data;
  // A changed index is the only sign that an element has ended: members of element 0 gather in
  // parsing, and the first call for element 1 pushes it.
  if (index != data.parsing_index) {
    AppendParsing(data);
    data.parsing_index = index;
  }
  if (member == nullptr) return;
  int64_t value = 0;
  if (String_EqualsIgnoreCase(member, "offset")) {
    // bad is only ever set here, so one unreadable member marks the whole parse until
    // Padding_Clear.
    if (!FileList_ReadInteger(text, 0, INT64_MAX, &value)) data.bad = true;
    data.parsing.offset = value;
  } else if (String_EqualsIgnoreCase(member, "size")) {
    if (!FileList_ReadInteger(text, 0, INT32_MAX, &value)) data.bad = true;
    data.parsing.size = static_cast<int32_t>(value);
  }
}

void Padding_FinishParse(Padding *pads) {
  KVT_CHECK_CLASS(pads, PADDING_CLASS_ID);
  AppendParsing(pads->data);
}

// ---- Pad index ---------------------------------------------------------------------------

PadIndex *PadIndex_Create() {
  PadIndex *index = new PadIndex();
  index->record_id = PADINDEX_RECORD_ID;
  return index;
}

void PadIndex_Release(PadIndex **index) {
  KVT_CHECK_POINTER(index);
  delete *index;
  *index = nullptr;
}

void PadIndex_Clear(PadIndex *index) {
  KVT_CHECK_POINTER(index);
  index->nodes.clear();
  index->heads.clear();
}

bool PadIndex_Build(PadIndex *index, Padding *pads) {
  KVT_CHECK_POINTER(index);
  KVT_CHECK_CLASS(pads, PADDING_CLASS_ID);
  PadIndex_Clear(index);
  std::vector<PadRegion> &regions = pads->data.regions;
  index->nodes.reserve(regions.size());
  for (size_t i = 0; i < regions.size(); ++i) {
    PadRegion &region = regions[i];
    // Equal offsets and overlapping regions pass; only a step backwards fails. The index is
    // emptied then, so a later find reports nothing rather than using half a list.
    if (i > 0 && region.offset < regions[i - 1].offset) {
      PadIndex_Clear(index);
      return false;
    }
    index->nodes.push_back({&region, 0, region.offset, region.size});
    // Node 0 opens a group, so heads is never empty when back() is read below.
    if (i % PADINDEX_GROUP_SIZE == 0) index->heads.push_back(static_cast<int32_t>(i));
    PadIndexNode &head = index->nodes[index->heads.back()];
    // Takes the maximum because an earlier, longer region can end after a later one. A head at 100
    // with size 50 followed by a region at 400 with size 20 gives max(50, 420 - 100) = 320.
    head.group_length = std::max(head.group_length, region.offset + region.size - head.offset);
  }
  return true;
}

int32_t PadIndex_FindNode(PadIndex *index, int64_t offset) {
  KVT_CHECK_POINTER(index);
  for (int32_t head : index->heads) {
    const PadIndexNode &group = index->nodes[head];
    // Skips a whole group when its furthest end is at or before offset. The equality test keeps a
    // group whose head is an empty region exactly at offset.
    if (group.offset != offset && group.offset + group.group_length <= offset) continue;
    for (size_t i = static_cast<size_t>(head); i < index->nodes.size(); ++i) {
      const PadIndexNode &node = index->nodes[i];
      // Ends are exclusive. With regions 100..149 and 200..229, offset 120 gives the first, 150
      // gives the second, and 230 gives -1.
      if (node.offset == offset || node.offset + node.size > offset) return static_cast<int32_t>(i);
    }
    return -1;
  }
  return -1;
}

bool PadIndex_Find(PadIndex *index, int64_t offset, PadRegion **region) {
  KVT_CHECK_POINTER(region);
  // The region returned is the Padding's own element, not a copy, and is valid only while that
  // vector is unchanged.
  int32_t node = PadIndex_FindNode(index, offset);
  *region = node >= 0 ? index->nodes[static_cast<size_t>(node)].region : nullptr;
  return node >= 0;
}

// ---- Pad range ---------------------------------------------------------------------------

PadRange *PadRange_Create() {
  PadRange *range = KVT_CLASS_CREATE(PadRange, PADRANGE_CLASS_ID, DeleteRange);
  new (&range->data) PadRangeData();
  return range;
}

bool PadRange_Release(PadRange **range) { return KVT_RELEASE_CLASS(range, PADRANGE_CLASS_ID); }

bool PadRange_Collect(PadRange *range, Padding *pads, PadIndex *index, int64_t first, int64_t last) {
  KVT_CHECK_CLASS(range, PADRANGE_CLASS_ID);
  KVT_CHECK_CLASS(pads, PADDING_CLASS_ID);
  int32_t node = PadIndex_FindNode(index, first);
  // No region at or after first is not an error: nothing is appended and the result is still true.
  if (node < 0) return true;
  for (size_t i = static_cast<size_t>(node); i < index->nodes.size(); ++i) {
    const PadIndexNode &region = index->nodes[i];
    // Nodes are in offset order, so no later one can reach back into the range.
    if (region.offset > last) break;
    int64_t start = std::max(region.offset, first);
    // Both ends are inclusive here. Region 100 with size 50 against 120..139 gives start 120, end
    // min(149, 139) = 139 and length 20. An empty region ends before it starts and adds no
    // segment.
    int64_t end = std::min(region.offset + region.size - 1, last);
    if (end >= start) range->data.segments.push_back({start, end - start + 1});
  }
  return true;
}

int64_t PadRange_GetTotal(PadRange *range) {
  KVT_CHECK_CLASS(range, PADRANGE_CLASS_ID);
  int64_t total = 0;
  // Bytes covered by two overlapping regions, or collected by two calls over the same range, are
  // counted twice.
  for (const PadSegment &segment : range->data.segments) total += segment.length;
  return total;
}

bool PadRange_GetFirst(PadRange *range, PadSegment **segment) {
  KVT_CHECK_CLASS(range, PADRANGE_CLASS_ID);
  KVT_CHECK_POINTER(segment);
  *segment = range->data.segments.empty() ? nullptr : range->data.segments.data();
  return *segment != nullptr;
}

// Segment pointers follow the same rule as region pointers: another PadRange_Collect may move the
// vector, so finish the walk first.
bool PadRange_GetNext(PadRange *range, PadSegment *segment, PadSegment **next) {
  KVT_CHECK_CLASS(range, PADRANGE_CLASS_ID);
  KVT_CHECK_POINTER(next);
  std::vector<PadSegment> &segments = range->data.segments;
  *next = nullptr;
  if (segment == nullptr || segments.empty()) return false;
  if (segment < segments.data() || segment + 1 >= segments.data() + segments.size()) return false;
  *next = segment + 1;
  return true;
}

int64_t PadRange_GetSegmentOffset(PadRange *range, PadSegment *segment) {
  KVT_CHECK_CLASS(range, PADRANGE_CLASS_ID);
  KVT_CHECK_POINTER(segment);
  return segment->offset;
}

int64_t PadRange_GetSegmentLength(PadRange *range, PadSegment *segment) {
  KVT_CHECK_CLASS(range, PADRANGE_CLASS_ID);
  KVT_CHECK_POINTER(segment);
  return segment->length;
}

bool PadRange_Clear(PadRange *range) {
  KVT_CHECK_CLASS(range, PADRANGE_CLASS_ID);
  range->data.segments.clear();
  return true;
}
