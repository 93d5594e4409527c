// VCDIFF windows: the default code table and the RFC integers, the address
// cache modes, hand-built windows for every instruction, address mode and
// header form, deltas made by a real encoder (xdelta3, run as a process)
// decoded window by window, and mutated deltas that must fail cleanly.
#include "core/vcdiffdecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/vcdiffaddrcache.h"
#include "core/vcdiffcodetable.h"
#include "tests/support/filter_process.h"
#include "tests/support/temp_home.h"

namespace {

// ---- Building windows -------------------------------------------------------

// An RFC integer, written independently of the decoder's reader.
void PutInt(std::string &out, uint64_t value) {
  char groups[10];
  int count = 0;
  do {
    groups[count++] = static_cast<char>(value & 0x7f);
    value >>= 7;
  } while (value != 0);
  while (count > 1) out.push_back(static_cast<char>(groups[--count] | 0x80));
  out.push_back(groups[0]);
}

std::string Int(uint64_t value) {
  std::string out;
  PutInt(out, value);
  return out;
}

// The three sections of a window, written instruction by instruction with
// the opcodes of the RFC's default table.
struct Program {
  std::string data, inst, addr;

  // Sizes 1 to 17 have opcodes of their own (2 to 18); others follow opcode 1.
  Program &Add(const std::string &bytes) {
    if (bytes.size() >= 1 && bytes.size() <= 17) {
      inst.push_back(static_cast<char>(1 + bytes.size()));
    } else {
      inst.push_back(1);
      PutInt(inst, bytes.size());
    }
    data += bytes;
    return *this;
  }
  // RUN exists only with a separate size; its byte is data.
  Program &Run(uint64_t size, char byte) {
    inst.push_back(0);
    PutInt(inst, size);
    data.push_back(byte);
    return *this;
  }
  // Modes 0 to 5 code an integer, modes 6 to 8 one byte. Sizes 4 to 18 have
  // opcodes of their own.
  Program &Copy(uint64_t size, int mode, uint64_t coded) {
    int base = 19 + 16 * mode;
    if (size >= 4 && size <= 18) {
      inst.push_back(static_cast<char>(base + static_cast<int>(size) - 3));
    } else {
      inst.push_back(static_cast<char>(base));
      PutInt(inst, size);
    }
    if (mode >= 6)
      addr.push_back(static_cast<char>(coded));
    else
      PutInt(addr, coded);
    return *this;
  }
};

struct Window {
  uint8_t indicator = VCDIFF_WINDOW_SOURCE;
  uint64_t segment_size = 0;
  uint64_t segment_position = 0;
  uint64_t target_size = 0;
  uint64_t delta_indicator = 0;
  uint32_t source_index = 0;
  uint32_t count = 0;
  Program program;

  std::string Bytes() const {
    std::string body;
    PutInt(body, target_size);
    PutInt(body, delta_indicator);
    PutInt(body, program.data.size());
    PutInt(body, program.inst.size());
    PutInt(body, program.addr.size());
    if ((indicator & VCDIFF_WINDOW_SOURCE_INDEX) != 0) {
      PutInt(body, source_index);
      PutInt(body, count);
    }
    body += program.data + program.inst + program.addr;
    std::string out(1, static_cast<char>(indicator));
    if ((indicator & (VCDIFF_WINDOW_SOURCE | VCDIFF_WINDOW_TARGET)) != 0) {
      PutInt(out, segment_size);
      PutInt(out, segment_position);
    }
    PutInt(out, body.size());
    return out + body;
  }
};

// A window against source with the given program and declared output size.
Window SourceWindow(const std::string &source, const Program &program, uint64_t target_size) {
  Window window;
  window.segment_size = source.size();
  window.target_size = target_size;
  window.program = program;
  return window;
}

std::string RandomBytes(std::mt19937 &random, size_t size) {
  std::string out(size, '\0');
  for (char &c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

// Appends size bytes of the address space (source, then the target so far)
// from address, one at a time: the RFC's definition of a COPY.
void ReferenceCopy(std::string &target, const std::string &source, uint64_t address,
                   uint64_t size) {
  for (uint64_t i = 0; i < size; i++) {
    uint64_t at = address + i;
    target.push_back(at < source.size() ? source[at] : target[at - source.size()]);
  }
}

// A window that uses every instruction and every address mode, each cache
// slot and each same-cache block, with source index and count; its source
// and the bytes it decodes to come back through the pointers.
Window AllModesWindow(std::string *source_out, std::string *expected) {
  const std::string source = "0123456789";
  Program p;
  std::string t;
  auto add = [&](const std::string &bytes) {
    p.Add(bytes);
    t += bytes;
  };
  auto run = [&](uint64_t size, char byte) {
    p.Run(size, byte);
    t.append(size, byte);
  };
  auto copy = [&](int mode, uint64_t coded, uint64_t address, uint64_t size) {
    p.Copy(size, mode, coded);
    ReferenceCopy(t, source, address, size);
  };
  auto here = [&] { return source.size() + t.size(); };
  add("abcdefgh");
  run(280, 'z');
  add("PQRS");
  run(300, 'y');
  add("WXYZ");
  copy(VCDIFF_MODE_SELF, 2, 2, 4);             // near[0] = 2
  copy(VCDIFF_MODE_HERE, here() - 12, 12, 6);  // near[1] = 12
  copy(VCDIFF_MODE_NEAR + 0, 4, 6, 4);         // near[2] = 6, the source's end
  copy(VCDIFF_MODE_NEAR + 1, 3, 15, 30);       // near[3] = 15
  copy(VCDIFF_MODE_NEAR + 2, 20, 26, 5);       // near[0] = 26
  copy(VCDIFF_MODE_NEAR + 3, 2, 17, 4);        // near[1] = 17
  copy(VCDIFF_MODE_SAME + 0, 12, 12, 4);       // same[12]
  copy(VCDIFF_MODE_SELF, 300, 300, 4);         // same[256 + 44]
  copy(VCDIFF_MODE_SAME + 1, 44, 300, 8);
  copy(VCDIFF_MODE_SELF, 602, 602, 4);         // same[512 + 90]
  copy(VCDIFF_MODE_SAME + 2, 90, 602, 4);
  copy(VCDIFF_MODE_HERE, 1, here() - 1, 25);   // overlapping, distance 1
  copy(VCDIFF_MODE_HERE, 7, here() - 7, 100);  // overlapping, distance 7
  add("tail");
  Window window;
  window.indicator = VCDIFF_WINDOW_SOURCE | VCDIFF_WINDOW_SOURCE_INDEX;
  window.segment_size = source.size();
  window.source_index = 2;
  window.count = 300;
  window.target_size = t.size();
  window.program = p;
  *source_out = source;
  *expected = t;
  return window;
}

// ---- Decoding ---------------------------------------------------------------

class Decoder {
public:
  Decoder() : decoder_(VCDiff_Create()) {}
  ~Decoder() { VCDiff_Release(&decoder_); }
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;
  VCDiff *get() { return decoder_; }

private:
  VCDiff *decoder_;
};

// Buffers of exactly their size on the heap, so that the sanitizer sees
// any access one byte outside them.
std::vector<uint8_t> Exact(const std::string &bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

struct Outcome {
  bool read = false;
  bool decoded = false;
  int32_t position = 0;
  std::string output; // the bytes produced on success
};

// One window into a target of the given capacity from the given position;
// the capacity is filled with '#' so that stray reads of it would show.
Outcome DecodeOne(VCDiff *decoder, const std::string &window, const std::string &source,
                  int32_t capacity, int32_t start = 0) {
  Outcome outcome;
  std::vector<uint8_t> delta = Exact(window);
  std::vector<uint8_t> source_copy = Exact(source);
  std::vector<uint8_t> target(static_cast<size_t>(capacity), '#');
  VCDiff_SetDelta(decoder, delta.data(), static_cast<int32_t>(delta.size()));
  outcome.read = VCDiff_ReadWindow(decoder);
  if (!outcome.read) return outcome;
  VCDiff_SetSource(decoder, source_copy.data(), static_cast<int32_t>(source_copy.size()));
  outcome.position = start;
  outcome.decoded = VCDiff_DecodeWindow(decoder, target.data(), capacity, &outcome.position);
  if (outcome.decoded)
    outcome.output.assign(target.begin() + start, target.begin() + outcome.position);
  return outcome;
}

Outcome DecodeOne(const std::string &window, const std::string &source, int32_t capacity,
                  int32_t start = 0) {
  Decoder decoder;
  return DecodeOne(decoder.get(), window, source, capacity, start);
}

// ---- Code table -------------------------------------------------------------

struct EntryCase {
  int opcode;
  VCDiffInstruction first, second;
};

TEST(VCDiffCodeTableTest, DefaultTableMatchesTheRfcDepiction) {
  const VCDiffInstruction noop = {VCDIFF_NOOP, 0, 0};
  const EntryCase cases[] = {
      {0, {VCDIFF_RUN, 0, 0}, noop},       {1, {VCDIFF_ADD, 0, 0}, noop},
      {2, {VCDIFF_ADD, 1, 0}, noop},       {18, {VCDIFF_ADD, 17, 0}, noop},
      {19, {VCDIFF_COPY, 0, 0}, noop},     {20, {VCDIFF_COPY, 4, 0}, noop},
      {34, {VCDIFF_COPY, 18, 0}, noop},    {35, {VCDIFF_COPY, 0, 1}, noop},
      {51, {VCDIFF_COPY, 0, 2}, noop},     {115, {VCDIFF_COPY, 0, 6}, noop},
      {147, {VCDIFF_COPY, 0, 8}, noop},    {162, {VCDIFF_COPY, 18, 8}, noop},
      {163, {VCDIFF_ADD, 1, 0}, {VCDIFF_COPY, 4, 0}},
      {165, {VCDIFF_ADD, 1, 0}, {VCDIFF_COPY, 6, 0}},
      {166, {VCDIFF_ADD, 2, 0}, {VCDIFF_COPY, 4, 0}},
      {174, {VCDIFF_ADD, 4, 0}, {VCDIFF_COPY, 6, 0}},
      {175, {VCDIFF_ADD, 1, 0}, {VCDIFF_COPY, 4, 1}},
      {234, {VCDIFF_ADD, 4, 0}, {VCDIFF_COPY, 6, 5}},
      {235, {VCDIFF_ADD, 1, 0}, {VCDIFF_COPY, 4, 6}},
      {238, {VCDIFF_ADD, 4, 0}, {VCDIFF_COPY, 4, 6}},
      {239, {VCDIFF_ADD, 1, 0}, {VCDIFF_COPY, 4, 7}},
      {246, {VCDIFF_ADD, 4, 0}, {VCDIFF_COPY, 4, 8}},
      {247, {VCDIFF_COPY, 4, 0}, {VCDIFF_ADD, 1, 0}},
      {255, {VCDIFF_COPY, 4, 8}, {VCDIFF_ADD, 1, 0}},
  };
  VCDiffCodeTable *table = VCDiffCodeTable_Create();
  const VCDiffCodeEntry *entries = VCDiffCodeTable_GetEntries(table);
  for (const EntryCase &c : cases) {
    SCOPED_TRACE(c.opcode);
    const VCDiffCodeEntry &entry = entries[c.opcode];
    EXPECT_EQ(entry.first.type, c.first.type);
    EXPECT_EQ(entry.first.size, c.first.size);
    EXPECT_EQ(entry.first.mode, c.first.mode);
    EXPECT_EQ(entry.second.type, c.second.type);
    EXPECT_EQ(entry.second.size, c.second.size);
    EXPECT_EQ(entry.second.mode, c.second.mode);
  }
  // The single instructions come first, and only COPY ever has a mode.
  for (int opcode = 0; opcode < VCDIFFCODETABLE_ENTRY_COUNT; opcode++) {
    SCOPED_TRACE(opcode);
    if (opcode < 163) {
      EXPECT_EQ(entries[opcode].second.type, VCDIFF_NOOP);
    }
    for (const VCDiffInstruction &half : {entries[opcode].first, entries[opcode].second}) {
      if (half.type != VCDIFF_COPY) {
        EXPECT_EQ(half.mode, 0);
      }
      EXPECT_LT(half.mode, VCDIFFADDRCACHE_MODE_COUNT);
    }
  }
  EXPECT_TRUE(VCDiffCodeTable_Release(&table));
  EXPECT_EQ(table, nullptr);
}

// ---- RFC integers -----------------------------------------------------------

struct IntegerCase {
  const char *name;
  std::vector<uint8_t> bytes;
  bool wide; // read as a 64-bit integer
  bool ok;
  int64_t value;
  int32_t consumed;
};

TEST(VCDiffCodeTableTest, ReadsRfcIntegersWithinTheirLimits) {
  const IntegerCase cases[] = {
      {"zero", {0x00}, false, true, 0, 1},
      {"one byte", {0x7f, 0x55}, false, true, 127, 1},
      {"two bytes", {0x81, 0x00}, false, true, 128, 2},
      {"rfc example", {0xba, 0xef, 0x9a, 0x15}, false, true, 123456789, 4},
      {"leading zero groups", {0x80, 0x80, 0x01}, false, true, 1, 3},
      {"int32 max", {0x87, 0xff, 0xff, 0xff, 0x7f}, false, true, INT32_MAX, 5},
      {"above int32", {0x88, 0x80, 0x80, 0x80, 0x00}, false, false, 0, 0},
      {"six bytes for 32 bits", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, false, false, 0, 0},
      {"runs past the end", {0x81}, false, false, 0, 0},
      {"empty", {}, false, false, 0, 0},
      {"int64 max",
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
       true,
       true,
       INT64_MAX,
       9},
      {"ten bytes",
       {0x80, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       true,
       true,
       INT64_C(1) << 56,
       10},
      {"above int64",
       {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       true,
       false,
       0,
       0},
      {"eleven bytes",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       true,
       false,
       0,
       0},
  };
  for (const IntegerCase &c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t *data = c.bytes.empty() ? nullptr : c.bytes.data();
    int32_t length = static_cast<int32_t>(c.bytes.size());
    int32_t position = 0;
    bool ok;
    int64_t value = -1;
    if (c.wide) {
      ok = VCDiffCodeTable_ReadInt64(data, length, &position, &value);
    } else {
      int32_t narrow = -1;
      ok = VCDiffCodeTable_ReadInt32(data, length, &position, &narrow);
      value = narrow;
    }
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(position, c.consumed); // unchanged on failure
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(VCDiffCodeTableTest, ReadsFromTheGivenPositionOnly) {
  const uint8_t bytes[] = {0x81, 0x00, 0x05, 0x83};
  int32_t position = 2;
  int32_t value = 0;
  ASSERT_TRUE(VCDiffCodeTable_ReadInt32(bytes, 4, &position, &value));
  EXPECT_EQ(value, 5);
  EXPECT_EQ(position, 3);
  EXPECT_FALSE(VCDiffCodeTable_ReadInt32(bytes, 4, &position, &value)); // 0x83 then nothing
  EXPECT_EQ(position, 3);
  position = 4;
  EXPECT_FALSE(VCDiffCodeTable_ReadInt32(bytes, 4, &position, &value));
  position = 1;
  EXPECT_FALSE(VCDiffCodeTable_ReadInt32(bytes, 1, &position, &value)); // length bounds it
}

// ---- Address cache ----------------------------------------------------------

class VCDiffAddrCacheTest : public testing::Test {
protected:
  void SetUp() override { cache_ = VCDiffAddrCache_Create(); }
  void TearDown() override { VCDiffAddrCache_Release(&cache_); }
  void SetSection(const std::string &bytes) {
    section_ = Exact(bytes);
    VCDiffAddrCache_SetSection(cache_, section_.empty() ? nullptr : section_.data(),
                               static_cast<int32_t>(section_.size()));
  }
  // The next address, or -1 when decoding fails.
  int64_t Decode(int64_t here, uint16_t mode) {
    int64_t address = -1;
    return VCDiffAddrCache_DecodeAddress(cache_, here, mode, &address) ? address : -1;
  }
  VCDiffAddrCache *cache_ = nullptr;
  std::vector<uint8_t> section_;
};

TEST_F(VCDiffAddrCacheTest, DecodesEveryModeAndKeepsBothCaches) {
  // self 10, 300 and 600 fill near slots 0-2 and same entries 10, 300, 600;
  // here (1000 - 3); near slot 0 + 7; same entries of each same mode.
  SetSection(Int(10) + Int(300) + Int(600) + Int(3) + Int(7) + Int(1) + Int(2) +
             std::string("\x0a\x2c\x58", 3));
  EXPECT_EQ(Decode(1000, VCDIFF_MODE_SELF), 10);
  EXPECT_EQ(Decode(1000, VCDIFF_MODE_SELF), 300);
  EXPECT_EQ(Decode(1000, VCDIFF_MODE_SELF), 600);
  EXPECT_EQ(Decode(1000, VCDIFF_MODE_HERE), 997); // near slot 3
  EXPECT_EQ(Decode(1000, VCDIFF_MODE_NEAR + 0), 17); // 10 + 7, into slot 0
  EXPECT_EQ(Decode(1000, VCDIFF_MODE_NEAR + 1), 301);
  EXPECT_EQ(Decode(1000, VCDIFF_MODE_NEAR + 3), 999);
  EXPECT_EQ(Decode(1000, VCDIFF_MODE_SAME + 0), 10);  // entry 10
  EXPECT_EQ(Decode(1000, VCDIFF_MODE_SAME + 1), 300); // entry 256 + 44
  EXPECT_EQ(Decode(1000, VCDIFF_MODE_SAME + 2), 600); // entry 512 + 88
  EXPECT_EQ(VCDiffAddrCache_GetPosition(cache_), static_cast<int32_t>(section_.size()));
  EXPECT_EQ(Decode(1000, VCDIFF_MODE_SELF), -1); // the section is used up
}

TEST_F(VCDiffAddrCacheTest, SameCacheEntryIsTheAddressModulo768) {
  SetSection(Int(769) + Int(1537) + std::string("\x01", 1));
  EXPECT_EQ(Decode(5000, VCDIFF_MODE_SELF), 769);
  EXPECT_EQ(Decode(5000, VCDIFF_MODE_SELF), 1537); // replaces entry 1
  EXPECT_EQ(Decode(5000, VCDIFF_MODE_SAME), 1537);
}

TEST_F(VCDiffAddrCacheTest, NearSlotsRotateThroughFour) {
  SetSection(Int(1) + Int(2) + Int(3) + Int(4) + Int(5) + Int(0) + Int(0));
  for (int i = 1; i <= 5; i++) EXPECT_EQ(Decode(100, VCDIFF_MODE_SELF), i);
  EXPECT_EQ(Decode(100, VCDIFF_MODE_NEAR + 0), 5); // the fifth took slot 0
  EXPECT_EQ(Decode(100, VCDIFF_MODE_NEAR + 2), 3);
}

TEST_F(VCDiffAddrCacheTest, SettingASectionEmptiesBothCaches) {
  SetSection(Int(50));
  ASSERT_EQ(Decode(100, VCDIFF_MODE_SELF), 50);
  SetSection(Int(0) + std::string("\x32", 1));
  EXPECT_EQ(Decode(100, VCDIFF_MODE_NEAR), 0);
  EXPECT_EQ(Decode(100, VCDIFF_MODE_SAME), 0); // entry 50 was emptied
  VCDiffAddrCache_Reset(cache_);
  EXPECT_EQ(VCDiffAddrCache_GetPosition(cache_), 0);
  EXPECT_EQ(Decode(100, VCDIFF_MODE_NEAR), 0);
}

struct BadAddressCase {
  const char *name;
  std::string section;
  int64_t here;
  uint16_t mode;
};

TEST_F(VCDiffAddrCacheTest, RefusesAddressesOutsideWhatPrecedesHere) {
  const BadAddressCase cases[] = {
      {"self at here", Int(100), 100, VCDIFF_MODE_SELF},
      {"self beyond here", Int(1000), 100, VCDIFF_MODE_SELF},
      {"here below zero", Int(101), 100, VCDIFF_MODE_HERE},
      {"here offset zero names here", Int(0), 100, VCDIFF_MODE_HERE},
      {"near offset reaching here", Int(100), 100, VCDIFF_MODE_NEAR},
      {"near offset that would overflow", Int(INT64_MAX), 100, VCDIFF_MODE_NEAR + 3},
      {"nothing precedes here", Int(0), 0, VCDIFF_MODE_SELF},
      {"mode beyond the caches", Int(1), 100, VCDIFFADDRCACHE_MODE_COUNT},
      {"integer past the section", "\x81", 100, VCDIFF_MODE_SELF},
      {"same byte past the section", "", 100, VCDIFF_MODE_SAME},
      {"too long integer", std::string(11, '\x80') + "\x01", 100, VCDIFF_MODE_SELF},
  };
  for (const BadAddressCase &c : cases) {
    SCOPED_TRACE(c.name);
    SetSection(c.section);
    EXPECT_EQ(Decode(c.here, c.mode), -1);
    EXPECT_EQ(VCDiffAddrCache_GetPosition(cache_), 0);
  }
}

// ---- Hand-built windows -----------------------------------------------------

TEST(VCDiffDecoderTest, AddRunAndSourceCopy) {
  const std::string source = "0123456789abcdefghij";
  Program program;
  program.Copy(10, VCDIFF_MODE_SELF, 10).Add("XYZ").Run(5, '-').Copy(3, VCDIFF_MODE_SELF, 0);
  Window window = SourceWindow(source, program, 21);
  Outcome outcome = DecodeOne(window.Bytes(), source, 21);
  ASSERT_TRUE(outcome.read);
  ASSERT_TRUE(outcome.decoded);
  EXPECT_EQ(outcome.output, "abcdefghijXYZ-----012");
  EXPECT_EQ(outcome.position, 21);
}

TEST(VCDiffDecoderTest, ExplicitSizesAndLongInstructions) {
  // Sizes outside the table's ranges follow the opcode: an ADD of 100, a
  // COPY of 3 and of 1000, a RUN of 70000.
  std::mt19937 random(7);
  const std::string source = RandomBytes(random, 2000);
  const std::string added = RandomBytes(random, 100);
  Program program;
  program.Add(added).Copy(3, VCDIFF_MODE_SELF, 5).Copy(1000, VCDIFF_MODE_SELF, 1000).Run(70000, 'r');
  const std::string expected =
      added + source.substr(5, 3) + source.substr(1000, 1000) + std::string(70000, 'r');
  Outcome outcome =
      DecodeOne(SourceWindow(source, program, expected.size()).Bytes(), source,
                static_cast<int32_t>(expected.size()));
  ASSERT_TRUE(outcome.decoded);
  EXPECT_EQ(outcome.output, expected);
}

TEST(VCDiffDecoderTest, CombinedOpcodesRunBothHalvesInOrder) {
  const std::string source = "ABCDEFGHIJKLMNOP";
  Window window = SourceWindow(source, {}, 0);
  // 163: ADD 1 + COPY 4 self; 247: COPY 4 self + ADD 1.
  window.program.inst = std::string("\xa3\xf7", 2);
  window.program.data = "xy";
  window.program.addr = Int(2) + Int(8);
  window.target_size = 10;
  Outcome outcome = DecodeOne(window.Bytes(), source, 10);
  ASSERT_TRUE(outcome.decoded);
  EXPECT_EQ(outcome.output, "xCDEFIJKLy");
}

struct OverlapCase {
  const char *name;
  std::string seed;  // added first
  uint64_t distance; // how far back the copy starts
  uint64_t size;
};

TEST(VCDiffDecoderTest, OverlappingTargetCopyRepeatsTheBytesItProduces) {
  const OverlapCase cases[] = {
      {"distance one", "a", 1, 50},
      {"distance three", "abc", 3, 100},
      {"distance seven odd size", "1234567", 7, 1001},
      {"distance equal to size", "abcd", 4, 4},
      {"no overlap", "abcdefgh", 8, 5},
      {"from inside the seed", "abcdefgh", 5, 40},
  };
  const std::string source = "SOURCE";
  for (const OverlapCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The byte-by-byte copy of the RFC, as the reference.
    std::string expected = c.seed;
    for (uint64_t i = 0; i < c.size; i++) expected.push_back(expected[expected.size() - c.distance]);
    for (int mode : {VCDIFF_MODE_SELF, VCDIFF_MODE_HERE}) {
      SCOPED_TRACE(mode);
      Program program;
      uint64_t here = source.size() + c.seed.size();
      uint64_t address = here - c.distance;
      program.Add(c.seed).Copy(c.size, mode, mode == VCDIFF_MODE_SELF ? address : c.distance);
      Outcome outcome = DecodeOne(SourceWindow(source, program, expected.size()).Bytes(), source,
                                  static_cast<int32_t>(expected.size()));
      ASSERT_TRUE(outcome.decoded);
      EXPECT_EQ(outcome.output, expected);
    }
  }
}

TEST(VCDiffDecoderTest, EveryAddressModeInOneWindow) {
  std::string source, expected;
  Window window = AllModesWindow(&source, &expected);
  Decoder decoder;
  Outcome outcome = DecodeOne(decoder.get(), window.Bytes(), source,
                              static_cast<int32_t>(expected.size()));
  ASSERT_TRUE(outcome.decoded);
  EXPECT_EQ(outcome.output, expected);
  EXPECT_EQ(VCDiff_GetSourceIndex(decoder.get()), 2);
  EXPECT_EQ(VCDiff_GetCount(decoder.get()), 300);
}

// A source held as runs apart from one another (a cache's entries) decodes
// as the same bytes in one buffer do, wherever the runs are cut: every COPY
// from the source of the all-modes window, whole in one run or across
// several, for each of the 512 ways to cut its ten bytes. Each run is a
// heap block of its own size, so that the sanitizer sees a read past one.
TEST(VCDiffDecoderTest, SourceInRunsDecodesAsOneBuffer) {
  std::string source, expected;
  Window window = AllModesWindow(&source, &expected);
  std::vector<uint8_t> delta = Exact(window.Bytes());
  const int32_t size = static_cast<int32_t>(expected.size());
  Decoder decoder;
  for (uint32_t cuts = 0; cuts < (1u << (source.size() - 1)); ++cuts) {
    SCOPED_TRACE(cuts);
    std::vector<std::vector<uint8_t>> runs;
    std::vector<VCDiffSourcePart> parts;
    size_t begin = 0;
    for (size_t at = 1; at <= source.size(); ++at) {
      if (at < source.size() && (cuts & (1u << (at - 1))) == 0) continue;
      runs.push_back(Exact(source.substr(begin, at - begin)));
      begin = at;
    }
    int64_t start = 0;
    for (const std::vector<uint8_t> &run : runs) {
      parts.push_back({run.data(), start, static_cast<int32_t>(run.size())});
      start += static_cast<int64_t>(run.size());
    }
    std::vector<uint8_t> target(static_cast<size_t>(size), '#');
    VCDiff_SetDelta(decoder.get(), delta.data(), static_cast<int32_t>(delta.size()));
    ASSERT_TRUE(VCDiff_ReadWindow(decoder.get()));
    VCDiff_SetSourceParts(decoder.get(), parts.data(), static_cast<int32_t>(parts.size()), start);
    int32_t position = 0;
    ASSERT_TRUE(VCDiff_DecodeWindow(decoder.get(), target.data(), size, &position));
    EXPECT_EQ(std::string(target.begin(), target.end()), expected);
  }
  // Runs shorter than the segment: a COPY past their end fails, as a short
  // buffer's does, and one buffer set again replaces the runs.
  std::vector<uint8_t> head = Exact(source.substr(0, 5));
  VCDiffSourcePart part = {head.data(), 0, 5};
  VCDiff_SetSourceParts(decoder.get(), &part, 1, 5);
  std::vector<uint8_t> target(static_cast<size_t>(size), '#');
  int32_t position = 0;
  EXPECT_FALSE(VCDiff_DecodeWindow(decoder.get(), target.data(), size, &position));
  EXPECT_EQ(position, 0);
  std::vector<uint8_t> whole = Exact(source);
  VCDiff_SetSource(decoder.get(), whole.data(), static_cast<int32_t>(whole.size()));
  ASSERT_TRUE(VCDiff_DecodeWindow(decoder.get(), target.data(), size, &position));
  EXPECT_EQ(std::string(target.begin(), target.end()), expected);
}

TEST(VCDiffDecoderTest, WindowWithoutSourceSegment) {
  // Indicator 0: no segment fields, addresses start at the target window.
  Window window;
  window.indicator = 0;
  window.program.Add("abc").Copy(9, VCDIFF_MODE_SELF, 0).Run(2, '.');
  window.target_size = 14;
  Decoder decoder;
  Outcome outcome = DecodeOne(decoder.get(), window.Bytes(), "", 14);
  ASSERT_TRUE(outcome.decoded);
  EXPECT_EQ(outcome.output, "abcabcabcabc..");
  EXPECT_EQ(VCDiff_GetWindowIndicator(decoder.get()), 0);
  EXPECT_EQ(VCDiff_GetSourceSegmentSize(decoder.get()), 0);
  EXPECT_EQ(VCDiff_GetTargetWindowSize(decoder.get()), 14);
}

TEST(VCDiffDecoderTest, HeaderValuesAreReadInRfcOrder) {
  Window window;
  window.segment_size = 300;
  window.segment_position = 123456789012LL;
  window.program.Copy(5, VCDIFF_MODE_SELF, 295);
  window.target_size = 5;
  Decoder decoder;
  std::vector<uint8_t> bytes = Exact(window.Bytes());
  VCDiff_SetDelta(decoder.get(), bytes.data(), static_cast<int32_t>(bytes.size()));
  ASSERT_TRUE(VCDiff_ReadWindow(decoder.get()));
  EXPECT_EQ(VCDiff_GetWindowIndicator(decoder.get()), VCDIFF_WINDOW_SOURCE);
  EXPECT_EQ(VCDiff_GetSourceSegmentSize(decoder.get()), 300);
  EXPECT_EQ(VCDiff_GetSourceSegmentPosition(decoder.get()), 123456789012LL);
  EXPECT_EQ(VCDiff_GetTargetWindowSize(decoder.get()), 5);
  // The position is the caller's: source addresses index its buffer.
  std::string source = std::string(295, '.') + "HELLO";
  VCDiff_SetSource(decoder.get(), source.data(), static_cast<int32_t>(source.size()));
  char target[5];
  int32_t position = 0;
  ASSERT_TRUE(VCDiff_DecodeWindow(decoder.get(), target, 5, &position));
  EXPECT_EQ(std::string(target, 5), "HELLO");
}

TEST(VCDiffDecoderTest, SourceIndexAndCountFromTheHeaderOrTheCaller) {
  Decoder decoder;
  VCDiff_SetSourceIndex(decoder.get(), 3);
  VCDiff_SetCount(decoder.get(), 4);
  EXPECT_EQ(VCDiff_GetSourceIndex(decoder.get()), 3);
  EXPECT_EQ(VCDiff_GetCount(decoder.get()), 4);

  // Without bit 0x08 the caller's values stay.
  Window plain;
  plain.segment_size = 4;
  plain.program.Copy(4, VCDIFF_MODE_SELF, 0);
  plain.target_size = 4;
  ASSERT_TRUE(DecodeOne(decoder.get(), plain.Bytes(), "abcd", 4).decoded);
  EXPECT_EQ(VCDiff_GetSourceIndex(decoder.get()), 3);
  EXPECT_EQ(VCDiff_GetCount(decoder.get()), 4);

  // With it, the window's own, read before the sections.
  Window indexed = plain;
  indexed.indicator = VCDIFF_WINDOW_SOURCE | VCDIFF_WINDOW_SOURCE_INDEX;
  indexed.source_index = 1000;
  indexed.count = 70000;
  Outcome outcome = DecodeOne(decoder.get(), indexed.Bytes(), "wxyz", 4);
  ASSERT_TRUE(outcome.decoded);
  EXPECT_EQ(outcome.output, "wxyz");
  EXPECT_EQ(VCDiff_GetSourceIndex(decoder.get()), 1000);
  EXPECT_EQ(VCDiff_GetCount(decoder.get()), 70000);

  // Also on a window without a source segment.
  Window alone;
  alone.indicator = VCDIFF_WINDOW_SOURCE_INDEX;
  alone.source_index = 7;
  alone.count = 8;
  alone.program.Add("q");
  alone.target_size = 1;
  ASSERT_TRUE(DecodeOne(decoder.get(), alone.Bytes(), "", 1).decoded);
  EXPECT_EQ(VCDiff_GetSourceIndex(decoder.get()), 7);
  EXPECT_EQ(VCDiff_GetCount(decoder.get()), 8);

  // A malformed header leaves them alone.
  Window bad = indexed;
  bad.source_index = 55;
  std::string bytes = bad.Bytes();
  bytes.pop_back();
  EXPECT_FALSE(DecodeOne(decoder.get(), bytes, "wxyz", 4).read);
  EXPECT_EQ(VCDiff_GetSourceIndex(decoder.get()), 7);
}

TEST(VCDiffDecoderTest, TargetWindowStartsAtTheGivenPosition) {
  // Target addresses count from the window's start, not the buffer's.
  Window window;
  window.indicator = 0;
  window.program.Add("xy").Copy(4, VCDIFF_MODE_SELF, 0);
  window.target_size = 6;
  Outcome outcome = DecodeOne(window.Bytes(), "", 20, 11);
  ASSERT_TRUE(outcome.decoded);
  EXPECT_EQ(outcome.position, 17);
  EXPECT_EQ(outcome.output, "xyxyxy");
}

TEST(VCDiffDecoderTest, CapacityMustHoldTheWholeWindow) {
  const std::string source = "abcdefgh";
  Program program;
  program.Copy(8, VCDIFF_MODE_SELF, 0).Add("12");
  std::string window = SourceWindow(source, program, 10).Bytes();
  EXPECT_TRUE(DecodeOne(window, source, 10).decoded);
  EXPECT_TRUE(DecodeOne(window, source, 15, 5).decoded);
  // One byte short, from the start or from an offset.
  EXPECT_FALSE(DecodeOne(window, source, 9).decoded);
  EXPECT_FALSE(DecodeOne(window, source, 14, 5).decoded);
  EXPECT_FALSE(DecodeOne(window, source, 10, 11).decoded); // position past capacity
  EXPECT_FALSE(DecodeOne(window, source, 10, -1).decoded);
}

TEST(VCDiffDecoderTest, DecodedLengthMustMatchTheDeclaredTargetSize) {
  const std::string source = "abcdefgh";
  Program program;
  program.Copy(8, VCDIFF_MODE_SELF, 0).Add("12");
  for (uint64_t declared : {0u, 9u, 11u, 100u}) {
    SCOPED_TRACE(declared);
    Decoder decoder;
    std::vector<uint8_t> bytes = Exact(SourceWindow(source, program, declared).Bytes());
    VCDiff_SetDelta(decoder.get(), bytes.data(), static_cast<int32_t>(bytes.size()));
    ASSERT_TRUE(VCDiff_ReadWindow(decoder.get()));
    VCDiff_SetSource(decoder.get(), source.data(), static_cast<int32_t>(source.size()));
    std::vector<uint8_t> target(200);
    int32_t position = 3;
    EXPECT_FALSE(VCDiff_DecodeWindow(decoder.get(), target.data(), 200, &position));
    EXPECT_EQ(position, 3); // unchanged on failure
  }
}

TEST(VCDiffDecoderTest, EmptyWindowDecodesToNothing) {
  // The window an encoder writes for an empty target.
  Window window;
  window.indicator = 0;
  Outcome outcome = DecodeOne(window.Bytes(), "", 0);
  ASSERT_TRUE(outcome.decoded);
  EXPECT_EQ(outcome.position, 0);
  Decoder decoder;
  std::vector<uint8_t> bytes = Exact(window.Bytes());
  VCDiff_SetDelta(decoder.get(), bytes.data(), static_cast<int32_t>(bytes.size()));
  ASSERT_TRUE(VCDiff_ReadWindow(decoder.get()));
  int32_t position = 0;
  EXPECT_TRUE(VCDiff_DecodeWindow(decoder.get(), nullptr, 0, &position));
}

TEST(VCDiffDecoderTest, DecodingNeedsAWindowAndMayBeRepeated) {
  Decoder decoder;
  char target[16];
  int32_t position = 0;
  EXPECT_FALSE(VCDiff_DecodeWindow(decoder.get(), target, 16, &position));

  // Near-cache copies: a second run that kept the first run's cache would
  // name other addresses.
  Window window;
  window.indicator = 0;
  window.program.Add("abc").Copy(4, VCDIFF_MODE_NEAR, 1).Copy(4, VCDIFF_MODE_NEAR, 1);
  std::string expected = "abc";
  ReferenceCopy(expected, "", 1, 4); // near[0] 0 + 1
  ReferenceCopy(expected, "", 2, 4); // near[0] 1 + 1
  window.target_size = expected.size();
  std::vector<uint8_t> bytes = Exact(window.Bytes());
  VCDiff_SetDelta(decoder.get(), bytes.data(), static_cast<int32_t>(bytes.size()));
  EXPECT_FALSE(VCDiff_DecodeWindow(decoder.get(), target, 16, &position)); // not read yet
  ASSERT_TRUE(VCDiff_ReadWindow(decoder.get()));
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    position = 0;
    memset(target, '#', sizeof(target));
    ASSERT_TRUE(VCDiff_DecodeWindow(decoder.get(), target, 16, &position));
    EXPECT_EQ(std::string(target, position), expected);
  }

  // A header that fails to parse leaves nothing to decode.
  std::vector<uint8_t> broken = {0x01, 0x85};
  VCDiff_SetDelta(decoder.get(), broken.data(), static_cast<int32_t>(broken.size()));
  EXPECT_FALSE(VCDiff_ReadWindow(decoder.get()));
  position = 0;
  EXPECT_FALSE(VCDiff_DecodeWindow(decoder.get(), target, 16, &position));
}

TEST(VCDiffDecoderTest, EmptySectionsNeverReachIntoAnEarlierWindow) {
  // The first window has data; the second declares none but asks for an
  // ADD and a COPY. Its sections must be empty, not the freed bytes of the
  // first window.
  Decoder decoder;
  Window first;
  first.indicator = 0;
  first.program.Add("abcd").Copy(4, VCDIFF_MODE_SELF, 0);
  first.target_size = 8;
  ASSERT_TRUE(DecodeOne(decoder.get(), first.Bytes(), "", 8).decoded); // its bytes freed after

  Window second;
  second.indicator = 0;
  second.program.inst = std::string("\x05", 1); // ADD 4, no data
  second.target_size = 4;
  Outcome outcome = DecodeOne(decoder.get(), second.Bytes(), "", 4);
  ASSERT_TRUE(outcome.read);
  EXPECT_FALSE(outcome.decoded);

  Window third;
  third.indicator = 0;
  third.program.data = "zz";
  third.program.inst = std::string("\x03\x14", 2); // ADD 2, COPY 4 self: no address
  third.target_size = 6;
  outcome = DecodeOne(decoder.get(), third.Bytes(), "", 6);
  ASSERT_TRUE(outcome.read);
  EXPECT_FALSE(outcome.decoded);
}

Window Hand(uint8_t indicator, uint64_t segment, uint64_t target, const std::string &data,
            const std::string &inst, const std::string &addr) {
  Window window;
  window.indicator = indicator;
  window.segment_size = segment;
  window.target_size = target;
  window.program.data = data;
  window.program.inst = inst;
  window.program.addr = addr;
  return window;
}

struct BadWindowCase {
  const char *name;
  std::string bytes;
  std::string source;
  int32_t capacity;
  bool read; // whether the header itself is sound
};

TEST(VCDiffDecoderTest, MalformedWindowsFailCleanly) {
  const uint8_t S = VCDIFF_WINDOW_SOURCE;
  Window secondary = Hand(S, 4, 4, "", "\x14", Int(0));
  secondary.delta_indicator = 1;
  Window all_secondary = secondary;
  all_secondary.delta_indicator = 7;
  // Indicator, a segment size of 70 bits, then a sound rest.
  std::string wide_segment = std::string("\x01") + std::string(9, '\xff') + "\x7f" +
                             Hand(S, 0, 1, "a", "\x02", "").Bytes().substr(2);
  const BadWindowCase cases[] = {
      {"secondary compression of the data", secondary.Bytes(), "abcd", 4, false},
      {"secondary compression of all sections", all_secondary.Bytes(), "abcd", 4, false},
      {"segment size beyond int64", wide_segment, "", 1, false},
      {"size byte missing", Hand(0, 0, 4, "abcd", "\x01", "").Bytes(), "", 4, true},
      {"run size missing", Hand(0, 0, 4, "a", std::string(1, '\0'), "").Bytes(), "", 4, true},
      {"add past the data section", Hand(0, 0, 5, "abcd", "\x06", "").Bytes(), "", 5, true},
      {"run without its byte", Hand(0, 0, 5, "", std::string("\x00\x05", 2), "").Bytes(), "", 5,
       true},
      {"copy without an address", Hand(S, 4, 4, "", "\x14", "").Bytes(), "abcd", 4, true},
      {"source copy past the source buffer", Hand(S, 8, 4, "", "\x14", Int(2)).Bytes(), "abcd",
       4, true},
      {"source copy past the segment", Hand(S, 4, 4, "", "\x14", Int(2)).Bytes(), "abcdefgh", 4,
       true},
      {"target copy beyond what was produced", Hand(S, 4, 8, "ab", "\x03\x14", Int(7)).Bytes(),
       "abcd", 8, true},
      {"target copy from here", Hand(0, 0, 8, "ab", "\x03\x14", Int(2)).Bytes(), "", 8, true},
      {"here address below zero", Hand(0, 0, 8, "ab", "\x03\x24", Int(3)).Bytes(), "", 8, true},
      {"output beyond the declared size", Hand(0, 0, 4, "ab", "\x03\x14", Int(0)).Bytes(), "",
       100, true},
      {"size beyond int32",
       Hand(0, 0, 4, "ab", std::string("\x01\x88\x80\x80\x80\x00", 6), "").Bytes(), "", 4, true},
      {"target size beyond capacity", Hand(0, 0, INT64_MAX, "a", "\x02", "").Bytes(), "", 100,
       true},
      {"segment and target size overflow together",
       Hand(S, INT64_MAX, 1, "a", "\x02", "").Bytes(), "", 1, true},
  };
  for (const BadWindowCase &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = DecodeOne(c.bytes, c.source, c.capacity);
    EXPECT_EQ(outcome.read, c.read);
    EXPECT_FALSE(outcome.decoded);
  }
}

TEST(VCDiffDecoderTest, SectionLengthsMustFitTheWindow) {
  Window window = Hand(0, 0, 6, "abc", "\x04\x13\x03", Int(0)); // ADD 3, COPY 3 from 0
  std::string bytes = window.Bytes();
  Outcome whole = DecodeOne(bytes, "", 6);
  ASSERT_TRUE(whole.decoded);
  EXPECT_EQ(whole.output, "abcabc");
  // No byte shorter will do.
  for (size_t length = 0; length < bytes.size(); length++) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(DecodeOne(bytes.substr(0, length), "", 6).read);
  }
  // A data section length above INT32_MAX is refused.
  std::string wide = std::string(1, '\0') + Int(20) + Int(6) + Int(0) + Int(0x80000000ull) +
                     Int(3) + Int(1) + "abc" + std::string("\x04\x13\x03\x00", 4);
  EXPECT_FALSE(DecodeOne(wide, "", 6).read);
}

TEST(VCDiffDecoderTest, EveryOpcodeAloneDecodesOrFails) {
  // Each of the 256 opcodes alone in a window with four data bytes and no
  // addresses: only ADD 4 (opcode 5) produces the declared four bytes;
  // the rest run short of sizes, data or addresses, or produce too little.
  for (int opcode = 0; opcode < 256; opcode++) {
    SCOPED_TRACE(opcode);
    Window window = Hand(0, 0, 4, "abcd", std::string(1, static_cast<char>(opcode)), "");
    Outcome outcome = DecodeOne(window.Bytes(), "", 4);
    ASSERT_TRUE(outcome.read);
    EXPECT_EQ(outcome.decoded, opcode == 5);
  }
}

// ---- Death tests: programming errors abort -------------------------------------

TEST(VCDiffDeathTest, NullAndForeignObjectsAbort) {
  EXPECT_DEATH(VCDiff_ReadWindow(nullptr), "Pointer is NULL");
  EXPECT_DEATH(VCDiff_GetCount(nullptr), "Pointer is NULL");
  VCDiffCodeTable *table = VCDiffCodeTable_Create();
  EXPECT_DEATH(VCDiff_ReadWindow(reinterpret_cast<VCDiff *>(table)), "Class mismatch");
  VCDiffCodeTable_Release(&table);
  Decoder decoder;
  EXPECT_DEATH(VCDiff_SetDelta(decoder.get(), nullptr, 4), "Pointer is NULL");
  EXPECT_DEATH(VCDiff_SetDelta(decoder.get(), "x", -1), "length >= 0");
  EXPECT_DEATH(VCDiff_SetSource(decoder.get(), "x", -1), "length >= 0");
  int32_t position = 0;
  EXPECT_DEATH(VCDiff_DecodeWindow(decoder.get(), nullptr, 4, &position), "Pointer is NULL");
  char target[4];
  EXPECT_DEATH(VCDiff_DecodeWindow(decoder.get(), target, 4, nullptr), "Pointer is NULL");
}

// ---- A real encoder ---------------------------------------------------------

const char kXdelta3[] = "/usr/bin/xdelta3";

// The windows of an RFC delta file: the file header stripped, each window
// cut out by its own lengths. Fails the test on a header it cannot skip.
std::vector<std::string> SplitWindows(const std::string &file) {
  std::vector<std::string> windows;
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(file.data());
  int32_t length = static_cast<int32_t>(file.size());
  EXPECT_GE(length, 5);
  if (length < 5) return windows;
  EXPECT_EQ(file.substr(0, 4), std::string("\xd6\xc3\xc4\x00", 4));
  uint8_t header = bytes[4];
  int32_t at = 5;
  EXPECT_EQ(header & 0x03, 0) << "secondary compressor or code table in the file header";
  if ((header & 0x04) != 0) { // application header: length, bytes
    int64_t skip = 0;
    EXPECT_TRUE(VCDiffCodeTable_ReadInt64(bytes, length, &at, &skip));
    at += static_cast<int32_t>(skip);
  }
  while (at < length) {
    int32_t start = at;
    uint8_t indicator = bytes[at++];
    int64_t value = 0;
    EXPECT_EQ(indicator & 0x04, 0) << "window checksum";
    if ((indicator & 0x03) != 0) {
      EXPECT_TRUE(VCDiffCodeTable_ReadInt64(bytes, length, &at, &value));
      EXPECT_TRUE(VCDiffCodeTable_ReadInt64(bytes, length, &at, &value));
    }
    int64_t encoding = 0;
    if (!VCDiffCodeTable_ReadInt64(bytes, length, &at, &encoding) || encoding > length - at) {
      ADD_FAILURE() << "window at " << start << " runs past the file";
      break;
    }
    at += static_cast<int32_t>(encoding);
    windows.push_back(file.substr(start, at - start));
  }
  return windows;
}

// Decodes the windows one at a time as the caller does: each window's
// segment is taken from the source at its position (or from the target
// produced so far for a target segment).
bool DecodeWindows(const std::vector<std::string> &windows, const std::string &source,
                   size_t target_size, std::string *target) {
  Decoder decoder;
  std::vector<uint8_t> source_copy = Exact(source);
  std::vector<uint8_t> out(target_size);
  int32_t position = 0;
  for (const std::string &window : windows) {
    std::vector<uint8_t> delta = Exact(window);
    VCDiff_SetDelta(decoder.get(), delta.data(), static_cast<int32_t>(delta.size()));
    if (!VCDiff_ReadWindow(decoder.get())) return false;
    int64_t segment = VCDiff_GetSourceSegmentSize(decoder.get());
    int64_t offset = VCDiff_GetSourceSegmentPosition(decoder.get());
    const uint8_t *base = source_copy.data();
    int64_t available = static_cast<int64_t>(source_copy.size());
    if ((VCDiff_GetWindowIndicator(decoder.get()) & VCDIFF_WINDOW_TARGET) != 0) {
      base = out.data();
      available = position;
    }
    if (offset > available) return false;
    int64_t held = std::min(segment, available - offset);
    VCDiff_SetSource(decoder.get(), held > 0 ? base + offset : nullptr,
                     static_cast<int32_t>(held));
    int32_t before = position;
    if (!VCDiff_DecodeWindow(decoder.get(), out.empty() ? nullptr : out.data(),
                             static_cast<int32_t>(out.size()), &position))
      return false;
    EXPECT_EQ(position - before, VCDiff_GetTargetWindowSize(decoder.get()));
  }
  target->assign(out.begin(), out.begin() + position);
  return true;
}

struct EncoderCase {
  std::string name;
  std::string source;
  std::string target;
  std::vector<std::string> options; // extra encoder options
};

std::vector<EncoderCase> EncoderCases() {
  std::mt19937 random(20240917);
  std::vector<EncoderCase> cases;
  cases.push_back({"few bytes", "The quick brown fox jumps over the lazy dog",
                   "The quick red fox jumps over the lazy dogs!", {}});
  cases.push_back({"identical", "same bytes on both sides, nothing else",
                   "same bytes on both sides, nothing else", {}});
  cases.push_back({"empty target", "something", "", {}});
  cases.push_back({"empty source", "", "abcabcabcabc" + std::string(3000, 'x') + "tail", {}});
  cases.push_back({"unrelated random", RandomBytes(random, 3000), RandomBytes(random, 5000), {}});

  // Scattered replacements, insertions and deletions in random data.
  std::string base = RandomBytes(random, 200000);
  std::string edited = base;
  for (int i = 0; i < 300; i++) {
    size_t at = random() % (edited.size() - 64);
    switch (random() % 3) {
    case 0:
      edited.replace(at, 1 + random() % 16, RandomBytes(random, 1 + random() % 16));
      break;
    case 1:
      edited.insert(at, RandomBytes(random, 1 + random() % 40));
      break;
    default:
      edited.erase(at, 1 + random() % 40);
      break;
    }
  }
  cases.push_back({"scattered edits", base, edited, {}});

  // Runs of one byte and periodic patterns: RUN and overlapping COPY.
  std::string repeats;
  for (int i = 0; i < 40; i++) {
    repeats += std::string(50 + random() % 5000, static_cast<char>(random() & 0xff));
    std::string period = RandomBytes(random, 2 + random() % 9);
    for (int n = 30 + random() % 400; n > 0; n--) repeats += period;
    repeats += RandomBytes(random, random() % 100);
  }
  cases.push_back({"runs and periods", RandomBytes(random, 1000), repeats, {}});

  // Several MB: moved blocks and edits, in the encoder's default windows,
  // and the same in small windows whose segments lie all over the source.
  std::string big = RandomBytes(random, 10 << 20);
  std::string moved = big.substr(6 << 20) + big.substr(0, 6 << 20);
  for (int i = 0; i < 2000; i++) moved[random() % moved.size()] = static_cast<char>(random());
  moved.insert(3 << 20, std::string(100000, '\0'));
  cases.push_back({"several MB with moved blocks", big, moved, {}});
  std::string small = big.substr(0, 1 << 20);
  std::string shuffled = small.substr(700000) + small.substr(300000, 400000) + small.substr(0, 300000);
  for (int i = 0; i < 500; i++) shuffled[random() % shuffled.size()] ^= 0x5a;
  cases.push_back({"small windows", small, shuffled, {"-W", "65536"}});
  return cases;
}

std::string Encode(const TempHome &dir, const EncoderCase &c, int index) {
  std::string source = dir.Join("source" + std::to_string(index));
  std::string target = dir.Join("target" + std::to_string(index));
  std::string delta = dir.Join("delta" + std::to_string(index));
  EXPECT_TRUE(WriteTextFile(source, c.source));
  EXPECT_TRUE(WriteTextFile(target, c.target));
  std::vector<std::string> argv = {kXdelta3, "-e", "-S", "none", "-A", "-n"};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.insert(argv.end(), {"-s", source, target, delta});
  FilterResult result = RunFilter(argv, "");
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0);
  return ReadTextFile(delta);
}

class VCDiffEncoderTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    cases_ = new std::vector<EncoderCase>(EncoderCases());
    deltas_ = new std::vector<std::string>();
    TempHome dir;
    for (size_t i = 0; i < cases_->size(); i++)
      deltas_->push_back(Encode(dir, (*cases_)[i], static_cast<int>(i)));
  }
  static void TearDownTestSuite() {
    delete cases_;
    delete deltas_;
  }
  static std::vector<EncoderCase> *cases_;
  static std::vector<std::string> *deltas_;
};

std::vector<EncoderCase> *VCDiffEncoderTest::cases_ = nullptr;
std::vector<std::string> *VCDiffEncoderTest::deltas_ = nullptr;

TEST_F(VCDiffEncoderTest, DecodesEveryDeltaToTheExactTarget) {
  size_t multi_window = 0;
  size_t without_segment = 0;
  for (size_t i = 0; i < cases_->size(); i++) {
    const EncoderCase &c = (*cases_)[i];
    SCOPED_TRACE(c.name);
    std::vector<std::string> windows = SplitWindows((*deltas_)[i]);
    ASSERT_FALSE(windows.empty());
    if (windows.size() > 1) multi_window++;
    for (const std::string &window : windows)
      if ((window[0] & 0x03) == 0) without_segment++;
    std::string decoded;
    ASSERT_TRUE(DecodeWindows(windows, c.source, c.target.size(), &decoded));
    EXPECT_TRUE(decoded == c.target) << "decoded " << decoded.size() << " of "
                                     << c.target.size() << " bytes differently";
  }
  // The corpus reaches the header forms it is meant to.
  EXPECT_GE(multi_window, 2u);
  EXPECT_GE(without_segment, 1u);
}

TEST_F(VCDiffEncoderTest, ShortTargetBufferFailsTheLastWindow) {
  for (size_t i = 0; i < cases_->size(); i++) {
    const EncoderCase &c = (*cases_)[i];
    if (c.target.empty()) continue;
    SCOPED_TRACE(c.name);
    std::string decoded;
    EXPECT_FALSE(DecodeWindows(SplitWindows((*deltas_)[i]), c.source, c.target.size() - 1,
                               &decoded));
  }
}

TEST_F(VCDiffEncoderTest, WrongSourceNeverReadsOutsideIt) {
  // A source that is too short for the windows' segments.
  for (size_t i = 0; i < cases_->size(); i++) {
    const EncoderCase &c = (*cases_)[i];
    if (c.source.size() < 2) continue;
    SCOPED_TRACE(c.name);
    std::string decoded;
    std::string shorter = c.source.substr(0, c.source.size() / 2);
    if (DecodeWindows(SplitWindows((*deltas_)[i]), shorter, c.target.size(), &decoded)) {
      EXPECT_EQ(decoded.size(), c.target.size());
    }
  }
}

// ---- Hostile input ------------------------------------------------------------

// Decodes a mutated window into a target of exactly the expected size; the
// only requirement is that it returns, and that a success produced exactly
// the declared bytes.
// source is an exactly sized heap copy, made once per seed: the decoder only
// reads it, and the sanitizer still sees any read past its end.
void DecodeInto(VCDiff *decoder, const std::string &window, std::vector<uint8_t> &source,
                std::vector<uint8_t> &target) {
  int32_t capacity = static_cast<int32_t>(target.size());
  std::vector<uint8_t> delta = Exact(window);
  VCDiff_SetDelta(decoder, delta.empty() ? nullptr : delta.data(),
                  static_cast<int32_t>(delta.size()));
  if (!VCDiff_ReadWindow(decoder)) return;
  VCDiff_SetSource(decoder, source.empty() ? nullptr : source.data(),
                   static_cast<int32_t>(source.size()));
  int32_t position = 0;
  if (VCDiff_DecodeWindow(decoder, target.empty() ? nullptr : target.data(), capacity,
                          &position)) {
    EXPECT_EQ(position, VCDiff_GetTargetWindowSize(decoder));
  } else {
    EXPECT_EQ(position, 0);
  }
}

void DecodeMutated(VCDiff *decoder, const std::string &window, std::vector<uint8_t> &source,
                   int32_t capacity) {
  std::vector<uint8_t> target(static_cast<size_t>(capacity));
  DecodeInto(decoder, window, source, target);
}

struct FuzzSeed {
  std::string name;
  std::string window;
  std::string source;
  int32_t capacity;
};

std::vector<FuzzSeed> FuzzSeeds() {
  std::string source, expected;
  Window window = AllModesWindow(&source, &expected);
  return {{"every mode", window.Bytes(), source, static_cast<int32_t>(expected.size())}};
}

TEST(VCDiffFuzzTest, HandBuiltSeedDecodes) {
  for (const FuzzSeed &seed : FuzzSeeds()) {
    SCOPED_TRACE(seed.name);
    Outcome outcome = DecodeOne(seed.window, seed.source, seed.capacity);
    ASSERT_TRUE(outcome.decoded);
    EXPECT_EQ(outcome.position, seed.capacity);
  }
}

TEST_F(VCDiffEncoderTest, MutatedWindowsNeverReadOrWriteOutside) {
  std::vector<FuzzSeed> seeds = FuzzSeeds();
  // Real windows of modest size from the encoder corpus.
  for (size_t i = 0; i < cases_->size(); i++) {
    const EncoderCase &c = (*cases_)[i];
    std::vector<std::string> windows = SplitWindows((*deltas_)[i]);
    if (windows.size() != 1 || windows[0].size() > 4096) continue;
    seeds.push_back({c.name, windows[0], c.source, static_cast<int32_t>(c.target.size())});
  }
  ASSERT_GE(seeds.size(), 5u);
  const uint8_t replacements[] = {0x00, 0x01, 0x7f, 0x80, 0xff};
  Decoder decoder;
  std::mt19937 random(99);
  for (const FuzzSeed &seed : seeds) {
    SCOPED_TRACE(seed.name);
    std::vector<uint8_t> source = Exact(seed.source);
    // One exactly sized target for the single-position mutations: allocating
    // (and zeroing) a target per decode is what made this test slow.
    std::vector<uint8_t> target(static_cast<size_t>(seed.capacity));
    // Every position: each bit flipped, a few telling values, and the
    // window cut there.
    for (size_t at = 0; at < seed.window.size(); at++) {
      std::string mutated = seed.window;
      for (int bit = 0; bit < 8; bit++) {
        mutated[at] = static_cast<char>(seed.window[at] ^ (1 << bit));
        DecodeInto(decoder.get(), mutated, source, target);
      }
      for (uint8_t value : replacements) {
        mutated[at] = static_cast<char>(value);
        DecodeInto(decoder.get(), mutated, source, target);
      }
      DecodeInto(decoder.get(), seed.window.substr(0, at), source, target);
    }
    // Several bytes at once, and larger and smaller targets.
    for (int round = 0; round < 2000; round++) {
      std::string mutated = seed.window;
      for (int n = 1 + random() % 4; n > 0; n--)
        mutated[random() % mutated.size()] = static_cast<char>(random());
      int32_t capacity = seed.capacity + static_cast<int32_t>(random() % 64) - 32;
      DecodeMutated(decoder.get(), mutated, source, std::max(capacity, 0));
    }
  }
}

} // namespace
