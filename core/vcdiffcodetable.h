// The instruction code table of VCDIFF deltas (RFC 3284 section 5.6) and
// the RFC's variable-length integers, in which the instructions section
// codes its sizes, the window header its lengths and the addresses section
// its addresses. Only the default table exists: deltas with their own
// tables are not accepted.
#pragma once

#include <cstdint>

constexpr uint32_t VCDIFFCODETABLE_CLASS_ID = 0x7e464f2b;

// Instruction types of a table half.
enum VCDiffInstructionType : uint8_t {
  VCDIFF_NOOP = 0,
  VCDIFF_ADD = 1,
  VCDIFF_RUN = 2,
  VCDIFF_COPY = 3,
};

// One half of a table entry. A size of 0 means that the size follows in
// the instructions section.
struct VCDiffInstruction {
  uint8_t type;
  int16_t size;
  uint16_t mode;
};

// The two instructions an opcode stands for, executed first then second.
struct VCDiffCodeEntry {
  VCDiffInstruction first;
  VCDiffInstruction second;
};

enum : int32_t { VCDIFFCODETABLE_ENTRY_COUNT = 256 };

struct VCDiffCodeTable;

// The default code table, built once here.
VCDiffCodeTable *VCDiffCodeTable_Create();
// Drops one reference and clears *table; true when the table was destroyed.
bool VCDiffCodeTable_Release(VCDiffCodeTable **table);
// The 256 entries, indexed by opcode.
const VCDiffCodeEntry *VCDiffCodeTable_GetEntries(const VCDiffCodeTable *table);

// Reads one RFC integer (seven bits a byte, most significant group first,
// high bit on all but the last byte) at *position in data[0, length). False,
// with *position unchanged, when the integer runs past length, takes more
// than max_bytes bytes or exceeds limit.
bool VCDiffCodeTable_ReadInteger(const uint8_t *data, int32_t length, int32_t *position,
                                 int32_t max_bytes, int64_t limit, int64_t *value);
// At most 5 bytes, at most INT32_MAX.
bool VCDiffCodeTable_ReadInt32(const uint8_t *data, int32_t length, int32_t *position,
                               int32_t *value);
// At most 10 bytes, at most INT64_MAX.
bool VCDiffCodeTable_ReadInt64(const uint8_t *data, int32_t length, int32_t *position,
                               int64_t *value);
