// The stream front end: dispatch and missing slots, the first-error-wins
// word, byte-order marks, typed reads, formatted writes and copies, over
// real memory streams and views.
#include "core/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/memstream.h"
#include "core/streamview.h"

namespace {

// A memory stream holding the given bytes, positioned at 0.
class MemFixture {
public:
  explicit MemFixture(const std::string &bytes = "") : mem_(MemStream_Create()) {
    MemStream_SetAutoGrow(mem_, true);
    if (!bytes.empty()) {
      int32_t written = 0;
      MemStream_Append(mem_, bytes.data(), static_cast<int32_t>(bytes.size()), &written);
    }
  }
  ~MemFixture() { MemStream_Release(&mem_); }
  Stream *get() { return MemStream_GetStream(mem_); }
  MemStream *mem() { return mem_; }
  std::string Contents() {
    std::string out(static_cast<size_t>(MemStream_GetLength(mem_)), '\0');
    int32_t got = 0;
    if (!out.empty()) MemStream_PeekAt(mem_, 0, out.data(), static_cast<int32_t>(out.size()), &got);
    return out;
  }

private:
  MemStream *mem_;
};

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A stream kind that supports nothing.
const StreamInterface kNoSlots = {};

// Records the lengths asked of Read while passing to a memory stream.
struct RecordingSource {
  Stream stream;
  StreamInterface ops;
  Stream *inner;
  std::vector<int32_t> requests;
  explicit RecordingSource(Stream *wrapped) : ops(), inner(wrapped) {
    ops.Read = [](void *self, void *buffer, int32_t length, int32_t *got) {
      auto *s = static_cast<RecordingSource *>(self);
      s->requests.push_back(length);
      return Stream_Read(s->inner, buffer, length, got);
    };
    stream = Stream{this, &ops, 0, nullptr};
  }
};

// ---- Dispatch and missing slots --------------------------------------------

TEST(StreamFrontEnd, MissingSlotsAnswerFalseWithZeroedOutputs) {
  Stream stream{nullptr, &kNoSlots, 0, nullptr};
  char buffer[4] = {1, 2, 3, 4};
  int32_t count = 99;
  EXPECT_FALSE(Stream_Read(&stream, buffer, 4, &count));
  EXPECT_EQ(count, 0);
  count = 99;
  EXPECT_FALSE(Stream_Peek(&stream, buffer, 4, &count));
  EXPECT_EQ(count, 0);
  count = 99;
  EXPECT_FALSE(Stream_Write(&stream, buffer, 4, &count));
  EXPECT_EQ(count, 0);
  int64_t value = 99;
  EXPECT_FALSE(Stream_Tell(&stream, &value));
  EXPECT_EQ(value, 0);
  value = 99;
  EXPECT_FALSE(Stream_GetSize(&stream, &value));
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(Stream_Seek(&stream, 0, STREAM_SEEK_SET));
  EXPECT_FALSE(Stream_Flush(&stream));
  EXPECT_FALSE(Stream_IsOpen(&stream));
  EXPECT_FALSE(Stream_Close(&stream));
  EXPECT_FALSE(Stream_SupportsPeek(&stream));
  EXPECT_FALSE(Stream_SupportsWrite(&stream));
  EXPECT_FALSE(Stream_SupportsRead(&stream));
  EXPECT_FALSE(Stream_SupportsSeek(&stream));
  EXPECT_FALSE(Stream_SupportsFlush(&stream));
  EXPECT_FALSE(Stream_SupportsTell(&stream));
  EXPECT_FALSE(Stream_SupportsGetSize(&stream));
  EXPECT_FALSE(Stream_SupportsIsOpen(&stream));
  EXPECT_FALSE(Stream_SupportsClose(&stream));
  // Typed reads and copies see the missing slot as the end.
  uint32_t word = 0;
  EXPECT_FALSE(Stream_ReadUInt32(&stream, &word, &count));
  MemFixture target;
  EXPECT_TRUE(Stream_Copy(target.get(), &stream));
  EXPECT_FALSE(Stream_CopyLength(target.get(), &stream, 1));
}

TEST(StreamFrontEnd, SupportsReportsTheSlotsOfAMemoryStream) {
  MemFixture mem;
  Stream *s = mem.get();
  EXPECT_TRUE(Stream_SupportsPeek(s));
  EXPECT_TRUE(Stream_SupportsWrite(s));
  EXPECT_TRUE(Stream_SupportsRead(s));
  EXPECT_TRUE(Stream_SupportsSeek(s));
  EXPECT_FALSE(Stream_SupportsFlush(s));
  EXPECT_TRUE(Stream_SupportsTell(s));
  EXPECT_TRUE(Stream_SupportsGetSize(s));
  EXPECT_TRUE(Stream_SupportsIsOpen(s));
  EXPECT_TRUE(Stream_SupportsClose(s));
}

TEST(StreamFrontEnd, SetInnerStreamStoresTheWrappedStream) {
  MemFixture outer, inner;
  EXPECT_TRUE(Stream_SetInnerStream(outer.get(), inner.get()));
  EXPECT_EQ(outer.get()->inner, inner.get());
}

TEST(StreamFrontEndDeathTest, NullBuffersAndOutputsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MemFixture mem("abc");
  Stream *s = mem.get();
  char buffer[4];
  int32_t count = 0;
  EXPECT_DEATH(Stream_Read(s, nullptr, 1, &count), "Pointer is NULL");
  EXPECT_DEATH(Stream_Read(s, buffer, 1, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Stream_Peek(s, nullptr, 1, &count), "Pointer is NULL");
  EXPECT_DEATH(Stream_Write(s, nullptr, 1, &count), "Pointer is NULL");
  EXPECT_DEATH(Stream_Write(s, buffer, 1, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Stream_Tell(s, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Stream_GetSize(s, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Stream_ReadUInt16(s, reinterpret_cast<uint16_t *>(buffer), nullptr),
               "Pointer is NULL");
}

// ---- The error word ---------------------------------------------------------

TEST(StreamLastError, FirstErrorWinsAndZeroClears) {
  MemFixture mem;
  Stream *s = mem.get();
  EXPECT_EQ(Stream_GetLastError(s), 0);
  EXPECT_FALSE(Stream_HasError(s));
  EXPECT_TRUE(Stream_SetLastError(s, 5));
  EXPECT_FALSE(Stream_SetLastError(s, 7));
  EXPECT_EQ(Stream_GetLastError(s), 5);
  EXPECT_TRUE(Stream_HasError(s));
  EXPECT_TRUE(Stream_SetLastError(s, 0));
  EXPECT_EQ(Stream_GetLastError(s), 0);
  EXPECT_TRUE(Stream_SetLastError(s, 7));
  EXPECT_EQ(Stream_GetLastError(s), 7);
}

TEST(StreamLastError, SurvivesClose) {
  MemFixture mem("abc");
  Stream_SetLastError(mem.get(), 32);
  Stream_Close(mem.get());
  EXPECT_EQ(Stream_GetLastError(mem.get()), 32);
}

TEST(StreamLastError, OnlyAPositiveWordIsAnError) {
  MemFixture mem;
  EXPECT_TRUE(Stream_SetLastError(mem.get(), -3));
  EXPECT_EQ(Stream_GetLastError(mem.get()), -3);
  EXPECT_FALSE(Stream_HasError(mem.get()));
}

TEST(StreamLastError, ExactlyOneOfManyRacingThreadsWins) {
  for (int round = 0; round < 50; round++) {
    MemFixture mem;
    Stream *s = mem.get();
    std::atomic<int> winners{0};
    std::atomic<int> winning_code{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 1; t <= 8; t++) {
      threads.emplace_back([&, t] {
        while (!go.load()) {
        }
        if (Stream_SetLastError(s, 100 + t)) {
          winners++;
          winning_code = 100 + t;
        }
      });
    }
    go = true;
    for (auto &thread : threads) thread.join();
    ASSERT_EQ(winners.load(), 1);
    EXPECT_EQ(Stream_GetLastError(s), winning_code.load());
  }
}

// ---- Byte-order marks -------------------------------------------------------

struct MarkCase {
  std::string bytes;
  bool result;
  int32_t encoding;
  int32_t consumed;
};

TEST(StreamByteOrderMark, DetectsMarksAndHints) {
  const MarkCase cases[] = {
      {Bytes({0xEF, 0xBB, 0xBF, 0x41}), true, STREAM_ENCODING_UTF8, 3},
      {Bytes({0xEF, 0xBB, 0xBF}), true, STREAM_ENCODING_UTF8, 3},
      {Bytes({0xFF, 0xFE, 0x41, 0x00}), true, STREAM_ENCODING_UTF16LE, 2},
      {Bytes({0xFE, 0xFF, 0x00, 0x41}), true, STREAM_ENCODING_UTF16BE, 2},
      // A UTF-32 little-endian mark reads as the UTF-16 one.
      {Bytes({0xFF, 0xFE, 0x00, 0x00}), true, STREAM_ENCODING_UTF16LE, 2},
      // A UTF-32 big-endian mark is not recognised; its zero first byte hints.
      {Bytes({0x00, 0x00, 0xFE, 0xFF}), false, STREAM_ENCODING_ZERO_FIRST, 0},
      {Bytes({0x41, 0x00, 0x42, 0x00}), false, STREAM_ENCODING_ZERO_SECOND, 0},
      {Bytes({0x00, 0x41, 0x00, 0x42}), false, STREAM_ENCODING_ZERO_FIRST, 0},
      {Bytes({0x00, 0x00}), false, STREAM_ENCODING_ZERO_FIRST, 0},
      {Bytes({0xEF, 0xBB}), false, STREAM_ENCODING_NONE, 0},
      {"AB", false, STREAM_ENCODING_NONE, 0},
      {"A", false, STREAM_ENCODING_NONE, 0},
      {"", false, STREAM_ENCODING_NONE, 0},
  };
  for (const MarkCase &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    MemFixture mem(c.bytes);
    int32_t encoding = -1, consumed = -1;
    EXPECT_EQ(Stream_ReadByteOrderMark(mem.get(), &encoding, &consumed), c.result);
    EXPECT_EQ(encoding, c.encoding);
    EXPECT_EQ(consumed, c.consumed);
    int64_t position = -1;
    Stream_Tell(mem.get(), &position);
    EXPECT_EQ(position, c.consumed);
  }
}

TEST(StreamByteOrderMark, NextReadFollowsTheMark) {
  MemFixture mem(Bytes({0xEF, 0xBB, 0xBF, 0x41}));
  int32_t encoding = 0, consumed = 0;
  ASSERT_TRUE(Stream_ReadByteOrderMark(mem.get(), &encoding, &consumed));
  uint8_t byte = 0;
  int32_t got = 0;
  ASSERT_TRUE(Stream_ReadByte(mem.get(), &byte, &got));
  EXPECT_EQ(byte, 0x41);
}

TEST(StreamByteOrderMark, WritesTheMarkOfEachId) {
  struct WriteCase {
    int32_t encoding;
    bool result;
    std::string bytes;
  } cases[] = {
      {STREAM_ENCODING_UTF8, true, Bytes({0xEF, 0xBB, 0xBF})},
      {STREAM_ENCODING_UTF16LE, true, Bytes({0xFF, 0xFE})},
      {STREAM_ENCODING_UTF16BE, true, Bytes({0xFE, 0xFF})},
      {STREAM_ENCODING_ZERO_SECOND, true, ""},
      {STREAM_ENCODING_ZERO_FIRST, true, ""},
      {STREAM_ENCODING_NONE, false, ""},
      {3, false, ""},
      {0x12345, false, ""},
  };
  for (const WriteCase &c : cases) {
    SCOPED_TRACE(c.encoding);
    MemFixture mem;
    int32_t written = -1;
    EXPECT_EQ(Stream_WriteByteOrderMark(mem.get(), c.encoding, &written), c.result);
    EXPECT_EQ(mem.Contents(), c.bytes);
    EXPECT_EQ(written, static_cast<int32_t>(c.bytes.size()));
  }
}

TEST(StreamByteOrderMark, WrittenMarksAreReadBack) {
  for (int32_t encoding : {STREAM_ENCODING_UTF8, STREAM_ENCODING_UTF16LE,
                           STREAM_ENCODING_UTF16BE}) {
    MemFixture mem;
    int32_t written = 0;
    ASSERT_TRUE(Stream_WriteByteOrderMark(mem.get(), encoding, &written));
    Stream_WriteString(mem.get(), "xy", &written);
    Stream_Seek(mem.get(), 0, STREAM_SEEK_SET);
    int32_t found = 0, consumed = 0;
    EXPECT_TRUE(Stream_ReadByteOrderMark(mem.get(), &found, &consumed));
    EXPECT_EQ(found, encoding);
  }
}

// ---- Typed reads and writes -------------------------------------------------

TEST(StreamTypedReads, ReadLittleEndianValues) {
  MemFixture mem(Bytes({0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0xAB}));
  Stream *s = mem.get();
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  int32_t i32 = 0;
  int32_t got = 0;
  ASSERT_TRUE(Stream_ReadUInt16(s, &u16, &got));
  EXPECT_EQ(u16, 0x1234);
  EXPECT_EQ(got, 2);
  ASSERT_TRUE(Stream_ReadUInt32(s, &u32, &got));
  EXPECT_EQ(u32, 0x12345678u);
  EXPECT_EQ(got, 4);
  ASSERT_TRUE(Stream_ReadInt32(s, &i32, &got));
  EXPECT_EQ(i32, -2);
  uint8_t byte = 0;
  ASSERT_TRUE(Stream_ReadByte(s, &byte, &got));
  EXPECT_EQ(byte, 0xAB);
  EXPECT_FALSE(Stream_ReadByte(s, &byte, &got));
  EXPECT_EQ(got, 0);
}

TEST(StreamTypedReads, ShortDataFailsEachWidth) {
  {
    MemFixture mem("abc");
    uint32_t value = 0;
    int32_t got = 0;
    EXPECT_FALSE(Stream_ReadUInt32(mem.get(), &value, &got));
    EXPECT_EQ(got, 3);
  }
  {
    MemFixture mem("abc");
    int32_t value = 0, got = 0;
    EXPECT_FALSE(Stream_ReadInt32(mem.get(), &value, &got));
  }
  {
    MemFixture mem("a");
    uint16_t value = 0;
    int32_t got = 0;
    EXPECT_FALSE(Stream_ReadUInt16(mem.get(), &value, &got));
    EXPECT_EQ(got, 1);
  }
}

TEST(StreamTypedWrites, BytesStringsAndFormattedText) {
  MemFixture mem;
  Stream *s = mem.get();
  int32_t written = 0;
  ASSERT_TRUE(Stream_WriteByte(s, 'x', &written));
  EXPECT_EQ(written, 1);
  ASSERT_TRUE(Stream_WriteString(s, "hello", &written));
  EXPECT_EQ(written, 5);
  // An empty text writes nothing and, like any empty write, reports false.
  EXPECT_FALSE(Stream_WriteString(s, "", &written));
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(Stream_Printf(s, " [%d %lld %js %s]", -7, 1LL << 40, "a\"b\n", "end"));
  EXPECT_EQ(mem.Contents(), "xhello [-7 1099511627776 a\\\"b\\n end]");
}

TEST(StreamTypedWrites, PrintfReportsAFullTarget) {
  char block[8];
  StreamView *view = StreamView_Create();
  StreamView_SetBuffer(view, block, 0, sizeof(block));
  EXPECT_FALSE(Stream_Printf(StreamView_GetStream(view), "%s", "far too long for it"));
  StreamView_Release(&view);
}

TEST(StreamTypedWrites, PrintfOfALongTextArrivesWhole) {
  std::string text(100000, 'q');
  text[50000] = '!';
  MemFixture mem;
  EXPECT_TRUE(Stream_Printf(mem.get(), "<%s>", text.c_str()));
  EXPECT_EQ(mem.Contents(), "<" + text + ">");
}

// ---- Copies -----------------------------------------------------------------

std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i++) out[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return out;
}

TEST(StreamCopy, CopiesTheRestOfTheSource) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{4097}, size_t{100000}}) {
    SCOPED_TRACE(size);
    std::string data = Pattern(size);
    MemFixture source(data), target;
    EXPECT_TRUE(Stream_Copy(target.get(), source.get()));
    EXPECT_EQ(target.Contents(), data);
  }
}

TEST(StreamCopy, StartsAtTheSourcePosition) {
  MemFixture source("0123456789"), target;
  Stream_Seek(source.get(), 4, STREAM_SEEK_SET);
  EXPECT_TRUE(Stream_Copy(target.get(), source.get()));
  EXPECT_EQ(target.Contents(), "456789");
}

TEST(StreamCopy, FailsWhenTheTargetFillsUp) {
  std::string data = Pattern(10000);
  MemFixture source(data);
  std::vector<char> block(5000);
  StreamView *view = StreamView_Create();
  StreamView_SetBuffer(view, block.data(), 0, static_cast<int64_t>(block.size()));
  EXPECT_FALSE(Stream_Copy(StreamView_GetStream(view), source.get()));
  EXPECT_EQ(std::string(block.data(), block.size()), data.substr(0, 5000));
  StreamView_Release(&view);
}

TEST(StreamCopyLength, ReadsInChunksOfAtMost16384) {
  std::string data = Pattern(30000);
  MemFixture mem(data), target;
  RecordingSource source(mem.get());
  EXPECT_TRUE(Stream_CopyLength(target.get(), &source.stream, 20000));
  EXPECT_EQ(source.requests, (std::vector<int32_t>{16384, 3616}));
  EXPECT_EQ(target.Contents(), data.substr(0, 20000));
}

TEST(StreamCopyLength, ShortSourceAndEdgeLengths) {
  {
    MemFixture source("abc"), target;
    EXPECT_FALSE(Stream_CopyLength(target.get(), source.get(), 4));
    EXPECT_EQ(target.Contents(), "abc");
  }
  {
    MemFixture source("abc"), target;
    EXPECT_TRUE(Stream_CopyLength(target.get(), source.get(), 0));
    EXPECT_EQ(target.Contents(), "");
  }
  {
    MemFixture source("abc"), target;
    EXPECT_TRUE(Stream_CopyLength(target.get(), source.get(), 3));
    EXPECT_EQ(target.Contents(), "abc");
  }
}

TEST(StreamCopyLength, FailsWhenTheTargetTakesLess) {
  MemFixture source(Pattern(100));
  char block[10];
  StreamView *view = StreamView_Create();
  StreamView_SetBuffer(view, block, 0, sizeof(block));
  EXPECT_FALSE(Stream_CopyLength(StreamView_GetStream(view), source.get(), 50));
  StreamView_Release(&view);
}

} // namespace
