// Pad regions of a content stream: the ordered list read from a metafile
// (Padding), its index by offset (PadIndex, group heads of 100 regions and a
// short walk) and the pad bytes that fall inside one byte range (PadRange).
#pragma once

#include <cstdint>
#include <vector>

#include "core/core-class.h"

constexpr uint32_t PADDING_CLASS_ID = 0xfa449482;
constexpr uint32_t PADINDEX_RECORD_ID = 0x80c43dd1;
constexpr uint32_t PADRANGE_CLASS_ID = 0xebd73fb4;
constexpr int32_t PADINDEX_GROUP_SIZE = 100;

struct PadRegion {
  int64_t offset;
  int32_t size;
};

struct PaddingData {
  std::vector<PadRegion> regions;
  PadRegion parsing{};           // the region being read
  int32_t parsing_index = -1;    // its element index; -1 none
  bool bad = false;              // a member could not be read as its type
};

struct Padding {
  ClassObject header;
  PaddingData data;
};

Padding *Padding_Create();
bool Padding_Release(Padding **pads);
int32_t Padding_GetCount(Padding *pads);
bool Padding_GetFirst(Padding *pads, PadRegion **region);
bool Padding_GetNext(Padding *pads, PadRegion *region, PadRegion **next);
int64_t Padding_GetEntryOffset(Padding *pads, PadRegion *region);
int32_t Padding_GetEntrySize(Padding *pads, PadRegion *region);
bool Padding_Clear(Padding *pads);
// The reader's member handler: element index and member ("offset", "size";
// NULL only begins the element). Appends the element read before.
void Padding_ParseMember(Padding *pads, int32_t index, const char *member, const char *text);
// Appends the element still being read.
void Padding_FinishParse(Padding *pads);

struct PadIndexNode {
  PadRegion *region;
  int64_t group_length;  // heads only: span from the head's offset to the end of its group
  int64_t offset;
  int32_t size;
};

struct PadIndex {
  uint32_t record_id;
  std::vector<PadIndexNode> nodes;
  std::vector<int32_t> heads;  // node index of each group's head
};

PadIndex *PadIndex_Create();
void PadIndex_Release(PadIndex **index);
void PadIndex_Clear(PadIndex *index);
// False when a region starts before the one before it.
bool PadIndex_Build(PadIndex *index, Padding *pads);
// The region that holds offset or the first one after it.
bool PadIndex_Find(PadIndex *index, int64_t offset, PadRegion **region);
// The same as a node position (-1 none), for walks in list order.
int32_t PadIndex_FindNode(PadIndex *index, int64_t offset);

struct PadSegment {
  int64_t offset;
  int64_t length;
};

struct PadRangeData {
  std::vector<PadSegment> segments;
};

struct PadRange {
  ClassObject header;
  PadRangeData data;
};

PadRange *PadRange_Create();
bool PadRange_Release(PadRange **range);
// Appends the parts of the regions that lie inside the bytes first..last.
bool PadRange_Collect(PadRange *range, Padding *pads, PadIndex *index, int64_t first, int64_t last);
int64_t PadRange_GetTotal(PadRange *range);
bool PadRange_GetFirst(PadRange *range, PadSegment **segment);
bool PadRange_GetNext(PadRange *range, PadSegment *segment, PadSegment **next);
int64_t PadRange_GetSegmentOffset(PadRange *range, PadSegment *segment);
int64_t PadRange_GetSegmentLength(PadRange *range, PadSegment *segment);
bool PadRange_Clear(PadRange *range);
