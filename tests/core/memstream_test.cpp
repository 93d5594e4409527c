// Memory streams: growth and its bounds, short writes, seeking, the queue
// operations, lent pointers, transactions across threads, and the refusal
// of sizes the 32-bit fields cannot hold.
#include "core/memstream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

namespace {

class MemStreamTest : public testing::Test {
protected:
  void SetUp() override { mem_ = MemStream_Create(); }
  void TearDown() override {
    if (mem_ != nullptr) MemStream_Release(&mem_);
  }
  Stream *stream() { return MemStream_GetStream(mem_); }
  void Append(const std::string &bytes) {
    int32_t written = 0;
    ASSERT_TRUE(MemStream_Append(mem_, bytes.data(), static_cast<int32_t>(bytes.size()),
                                 &written));
    ASSERT_EQ(written, static_cast<int32_t>(bytes.size()));
  }
  std::string Contents() {
    std::string out(static_cast<size_t>(MemStream_GetLength(mem_)), '\0');
    int32_t got = 0;
    if (!out.empty())
      MemStream_PeekAt(mem_, 0, out.data(), static_cast<int32_t>(out.size()), &got);
    return out;
  }
  int64_t Position() {
    int64_t position = -1;
    EXPECT_TRUE(Stream_Tell(stream(), &position));
    return position;
  }
  MemStream *mem_ = nullptr;
};

// ---- Life cycle -------------------------------------------------------------

TEST_F(MemStreamTest, StartsEmptyAndClosedAndOpensOnAllocation) {
  EXPECT_FALSE(Stream_IsOpen(stream()));
  EXPECT_EQ(MemStream_GetCapacity(mem_), 0);
  EXPECT_EQ(MemStream_GetBufferSize(mem_), 0);
  EXPECT_EQ(MemStream_GetLength(mem_), 0);
  ASSERT_TRUE(MemStream_Allocate(mem_, 100, false, false, __FILE__, __LINE__));
  EXPECT_TRUE(Stream_IsOpen(stream()));
  EXPECT_EQ(MemStream_GetCapacity(mem_), 100);
  EXPECT_TRUE(Stream_Close(stream()));
  EXPECT_FALSE(Stream_IsOpen(stream()));
  EXPECT_EQ(MemStream_GetCapacity(mem_), 0);
  ASSERT_TRUE(MemStream_Allocate(mem_, 10, false, false, __FILE__, __LINE__));
  EXPECT_TRUE(Stream_IsOpen(stream()));
}

TEST_F(MemStreamTest, ReleaseClearsThePointerAndReportsDestruction) {
  MemStream *other = MemStream_Create();
  EXPECT_TRUE(MemStream_Release(&other));
  EXPECT_EQ(other, nullptr);
}

// ---- Growth -----------------------------------------------------------------

TEST_F(MemStreamTest, GrowsByAtLeastAStepAndKeepsHalfAgainAsHeadroom) {
  MemStream_SetAutoGrow(mem_, true);
  int32_t written = 0;
  ASSERT_TRUE(Stream_Write(stream(), "0123456789", 10, &written));
  EXPECT_EQ(written, 10);
  EXPECT_EQ(MemStream_GetCapacity(mem_), 4096);
  EXPECT_EQ(MemStream_GetBufferSize(mem_), 4096);
  EXPECT_EQ(MemStream_GetLength(mem_), 10);

  std::string more(4090, 'm');
  ASSERT_TRUE(Stream_Write(stream(), more.data(), 4090, &written));
  EXPECT_EQ(written, 4090);
  EXPECT_EQ(MemStream_GetBufferSize(mem_), 8192);
  EXPECT_EQ(MemStream_GetCapacity(mem_), 12288);
  EXPECT_EQ(Contents(), "0123456789" + more);

  // Growing on to a writable size of 12288 keeps the same block.
  uint8_t *before = nullptr;
  ASSERT_TRUE(MemStream_GetBuffer(mem_, &before));
  uint8_t *kept = before;
  MemStream_ReleaseBuffer(mem_, &before);
  std::string rest(4096, 'r');
  ASSERT_TRUE(Stream_Write(stream(), rest.data(), 4096, &written));
  EXPECT_EQ(MemStream_GetBufferSize(mem_), 12288);
  EXPECT_EQ(MemStream_GetCapacity(mem_), 12288);
  uint8_t *after = nullptr;
  ASSERT_TRUE(MemStream_GetBuffer(mem_, &after));
  EXPECT_EQ(after, kept);
  MemStream_ReleaseBuffer(mem_, &after);
}

TEST_F(MemStreamTest, ManySmallAppendsKeepEveryByte) {
  MemStream_SetAutoGrow(mem_, true);
  std::string expected;
  for (int i = 0; i < 20000; i++) {
    std::string piece = std::to_string(i) + ",";
    Append(piece);
    expected += piece;
  }
  EXPECT_EQ(Contents(), expected);
}

TEST_F(MemStreamTest, WithoutGrowthWritesAreShort) {
  int32_t written = -1;
  EXPECT_FALSE(Stream_Write(stream(), "0123456789", 10, &written));
  EXPECT_EQ(written, 0);
  ASSERT_TRUE(MemStream_Allocate(mem_, 4, false, false, __FILE__, __LINE__));
  EXPECT_TRUE(Stream_Write(stream(), "0123456789", 10, &written));
  EXPECT_EQ(written, 4);
  EXPECT_EQ(Contents(), "0123");
  EXPECT_FALSE(Stream_Write(stream(), "x", 1, &written));
  EXPECT_EQ(written, 0);
}

TEST_F(MemStreamTest, ZeroLengthWritesAndAppendsFail) {
  MemStream_SetAutoGrow(mem_, true);
  int32_t written = -1;
  EXPECT_FALSE(Stream_Write(stream(), "x", 0, &written));
  EXPECT_EQ(written, 0);
  EXPECT_FALSE(MemStream_Append(mem_, "x", 0, &written));
  EXPECT_EQ(MemStream_GetCapacity(mem_), 0);
}

TEST_F(MemStreamTest, MaximumBoundsGrowthAndFreeSpace) {
  MemStream_SetAutoGrow(mem_, true);
  MemStream_SetMaxSize(mem_, 10000);
  std::string data(6000, 'a');
  int32_t written = 0;
  ASSERT_TRUE(MemStream_Append(mem_, data.data(), 6000, &written));
  EXPECT_EQ(MemStream_GetFreeSpace(mem_), 4000);
  ASSERT_TRUE(MemStream_Append(mem_, data.data(), 6000, &written));
  EXPECT_EQ(written, 4000);
  EXPECT_LE(MemStream_GetCapacity(mem_), 10000);
  EXPECT_EQ(MemStream_GetLength(mem_), 10000);
  EXPECT_EQ(MemStream_GetFreeSpace(mem_), 0);
  EXPECT_FALSE(MemStream_Append(mem_, "x", 1, &written));
  EXPECT_EQ(written, 0);
}

TEST_F(MemStreamTest, FreeSpaceIsZeroWithoutAMaximum) {
  MemStream_SetAutoGrow(mem_, true);
  Append(std::string(1000, 'z'));
  EXPECT_EQ(MemStream_GetFreeSpace(mem_), 0);
  MemStream_SetMaxSize(mem_, 0x100000);
  EXPECT_EQ(MemStream_GetFreeSpace(mem_), 0x100000 - 1000);
}

// ---- Allocation -------------------------------------------------------------

TEST_F(MemStreamTest, AllocateKeepsOrDropsTheData) {
  MemStream_SetAutoGrow(mem_, true);
  Append("abcdef");
  Stream_Seek(stream(), 4, STREAM_SEEK_SET);
  // Within the capacity: the block stays; keep_data keeps data and position.
  ASSERT_TRUE(MemStream_Allocate(mem_, 100, true, false, __FILE__, __LINE__));
  EXPECT_EQ(Contents(), "abcdef");
  EXPECT_EQ(Position(), 4);
  EXPECT_EQ(MemStream_GetBufferSize(mem_), 100);
  // Forced to a smaller block, keeping what the new block holds (the data
  // may then run past the writable size).
  ASSERT_TRUE(MemStream_Allocate(mem_, 3, true, true, __FILE__, __LINE__));
  EXPECT_EQ(MemStream_GetCapacity(mem_), 4); // 3 + 3 / 2
  EXPECT_EQ(MemStream_GetBufferSize(mem_), 3);
  EXPECT_EQ(Contents(), "abcd");
  EXPECT_EQ(Position(), 4);
  // Position past the kept data is pulled back to its end.
  Stream_Seek(stream(), 0, STREAM_SEEK_END);
  ASSERT_TRUE(MemStream_Allocate(mem_, 1, true, true, __FILE__, __LINE__));
  EXPECT_EQ(Contents(), "a");
  EXPECT_EQ(Position(), 1);
  // Without keep_data the data and position go.
  ASSERT_TRUE(MemStream_Allocate(mem_, 50, false, false, __FILE__, __LINE__));
  EXPECT_EQ(MemStream_GetLength(mem_), 0);
  EXPECT_EQ(Position(), 0);
  // Size 0 frees and closes.
  ASSERT_TRUE(MemStream_Allocate(mem_, 0, true, false, __FILE__, __LINE__));
  EXPECT_FALSE(Stream_IsOpen(stream()));
  EXPECT_EQ(MemStream_GetCapacity(mem_), 0);
}

TEST_F(MemStreamTest, SizesBeyondThe32BitFieldsAreRefused) {
  MemStream_SetAutoGrow(mem_, true);
  Append("keep");
  const int64_t refused[] = {int64_t{INT32_MAX} + 1, int64_t{1} << 32, (int64_t{1} << 32) + 10,
                             INT64_MAX, -1};
  for (int64_t size : refused) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(MemStream_Allocate(mem_, size, true, false, __FILE__, __LINE__));
    EXPECT_EQ(Contents(), "keep");
    EXPECT_EQ(MemStream_GetCapacity(mem_), 4096);
  }
}

TEST_F(MemStreamTest, HeadroomOfALargeBlockStopsAtTheLargestSize) {
  // size + size / 2 overflows 32 bits here; the headroom is cut instead of
  // wrapping to a small (or negative) block. The block is never touched
  // beyond a few bytes, so it costs address space only.
  MemStream_SetAutoGrow(mem_, true);
  Append("start");
  const int64_t size = 1500000000;
  ASSERT_TRUE(MemStream_Allocate(mem_, size, true, false, __FILE__, __LINE__));
  EXPECT_EQ(MemStream_GetCapacity(mem_), INT32_MAX);
  EXPECT_EQ(MemStream_GetBufferSize(mem_), size);
  EXPECT_EQ(Contents(), "start");
  MemStream_Allocate(mem_, 0, false, false, __FILE__, __LINE__);
}

// ---- Reading, peeking and seeking ------------------------------------------

TEST_F(MemStreamTest, ReadAdvancesAndPeekDoesNot) {
  MemStream_SetAutoGrow(mem_, true);
  Append("hello");
  char buffer[8] = {};
  int32_t got = 0;
  ASSERT_TRUE(Stream_Peek(stream(), buffer, 3, &got));
  EXPECT_EQ(std::string(buffer, 3), "hel");
  EXPECT_EQ(Position(), 0);
  ASSERT_TRUE(Stream_Read(stream(), buffer, 8, &got));
  EXPECT_EQ(got, 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(Position(), 5);
  EXPECT_FALSE(Stream_Read(stream(), buffer, 8, &got));
  EXPECT_EQ(got, 0);
  int64_t size = 0;
  ASSERT_TRUE(Stream_GetSize(stream(), &size));
  EXPECT_EQ(size, 5);
}

TEST_F(MemStreamTest, WriteOverwritesInsideAndExtendsAtTheEnd) {
  MemStream_SetAutoGrow(mem_, true);
  Append("abcdef");
  Stream_Seek(stream(), 4, STREAM_SEEK_SET);
  int32_t written = 0;
  ASSERT_TRUE(Stream_Write(stream(), "XYZ", 3, &written));
  EXPECT_EQ(Contents(), "abcdXYZ");
  EXPECT_EQ(Position(), 7);
  // Append writes at the end and leaves the position.
  Stream_Seek(stream(), 1, STREAM_SEEK_SET);
  Append("!");
  EXPECT_EQ(Contents(), "abcdXYZ!");
  EXPECT_EQ(Position(), 1);
}

TEST_F(MemStreamTest, SeekTargetsMustLieWithinTheData) {
  MemStream_SetAutoGrow(mem_, true);
  Append(std::string(100, 'd'));
  struct SeekCase {
    int64_t start, offset;
    int32_t origin;
    bool result;
    int64_t position;
  } cases[] = {
      {0, 0, STREAM_SEEK_END, true, 100},  {0, -50, STREAM_SEEK_END, true, 100},
      {0, 101, STREAM_SEEK_SET, false, 0}, {0, 100, STREAM_SEEK_SET, true, 100},
      {0, -1, STREAM_SEEK_CUR, false, 0},  {10, -10, STREAM_SEEK_CUR, true, 0},
      {10, 90, STREAM_SEEK_CUR, true, 100}, {10, 91, STREAM_SEEK_CUR, false, 10},
      {10, -1, STREAM_SEEK_SET, false, 10}, {10, 0, 3, false, 10},
  };
  for (const SeekCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " " << c.offset << " " << c.origin);
    ASSERT_TRUE(Stream_Seek(stream(), c.start, STREAM_SEEK_SET));
    EXPECT_EQ(Stream_Seek(stream(), c.offset, c.origin), c.result);
    EXPECT_EQ(Position(), c.position);
  }
}

// ---- Queue operations -------------------------------------------------------

TEST_F(MemStreamTest, DiscardFrontMovesTheRestDownAndClampsThePosition) {
  MemStream_SetAutoGrow(mem_, true);
  Append("abcdef");
  Stream_Seek(stream(), 0, STREAM_SEEK_END);
  EXPECT_TRUE(MemStream_DiscardFront(mem_, 3));
  EXPECT_EQ(Contents(), "def");
  EXPECT_EQ(Position(), 3);
  EXPECT_FALSE(MemStream_DiscardFront(mem_, 10));
  EXPECT_EQ(MemStream_GetLength(mem_), 0);
  EXPECT_EQ(Position(), 0);
}

TEST_F(MemStreamTest, DiscardBackShortensTheData) {
  MemStream_SetAutoGrow(mem_, true);
  Append("abcdef");
  Stream_Seek(stream(), 0, STREAM_SEEK_END);
  EXPECT_TRUE(MemStream_DiscardBack(mem_, 2));
  EXPECT_EQ(Contents(), "abcd");
  EXPECT_EQ(Position(), 4);
  EXPECT_TRUE(MemStream_DiscardBack(mem_, 10));
  EXPECT_EQ(MemStream_GetLength(mem_), 0);
}

TEST_F(MemStreamTest, ReadFrontTakesFromTheFront) {
  MemStream_SetAutoGrow(mem_, true);
  Append("abcdef");
  char buffer[4] = {};
  int32_t got = 0;
  ASSERT_TRUE(MemStream_ReadFront(mem_, buffer, 4, &got));
  EXPECT_EQ(got, 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(Contents(), "ef");
  // A NULL buffer only counts and discards.
  ASSERT_TRUE(MemStream_ReadFront(mem_, nullptr, 10, &got));
  EXPECT_EQ(got, 2);
  EXPECT_EQ(MemStream_GetLength(mem_), 0);
  EXPECT_FALSE(MemStream_ReadFront(mem_, buffer, 4, &got));
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(MemStream_ReadFront(mem_, nullptr, 4, &got));
}

TEST_F(MemStreamTest, PeekAtCopiesFromAnOffsetOnly) {
  MemStream_SetAutoGrow(mem_, true);
  Append("abcdef");
  char buffer[10] = {};
  int32_t got = 0;
  ASSERT_TRUE(MemStream_PeekAt(mem_, 4, buffer, 10, &got));
  EXPECT_EQ(got, 2);
  EXPECT_EQ(std::string(buffer, 2), "ef");
  EXPECT_FALSE(MemStream_PeekAt(mem_, 6, buffer, 10, &got));
  EXPECT_FALSE(MemStream_PeekAt(mem_, 60, buffer, 10, &got));
  EXPECT_EQ(got, 0);
  EXPECT_EQ(Position(), 0);
}

TEST_F(MemStreamTest, ClearKeepsTheBlock) {
  MemStream_SetAutoGrow(mem_, true);
  Append("abc");
  MemStream_Clear(mem_);
  EXPECT_EQ(MemStream_GetLength(mem_), 0);
  EXPECT_EQ(Position(), 0);
  EXPECT_EQ(MemStream_GetCapacity(mem_), 4096);
  EXPECT_TRUE(Stream_IsOpen(stream()));
}

// ---- Lent pointers ----------------------------------------------------------

TEST_F(MemStreamTest, LendsPointersInsideTheWritableSize) {
  ASSERT_TRUE(MemStream_Allocate(mem_, 16, false, false, __FILE__, __LINE__));
  uint8_t *pointer = reinterpret_cast<uint8_t *>(1);
  EXPECT_FALSE(MemStream_GetBufferAt(mem_, 16, &pointer));
  EXPECT_EQ(pointer, nullptr);
  EXPECT_FALSE(MemStream_GetBufferAt(mem_, -1, &pointer));
  ASSERT_TRUE(MemStream_GetBufferAt(mem_, 15, &pointer));
  uint8_t *start = nullptr;
  ASSERT_TRUE(MemStream_GetBuffer(mem_, &start));
  EXPECT_EQ(pointer, start + 15);
  EXPECT_TRUE(MemStream_ReleaseBuffer(mem_, &pointer));
  EXPECT_EQ(pointer, nullptr);
  EXPECT_FALSE(MemStream_ReleaseBuffer(mem_, &pointer));
  EXPECT_TRUE(MemStream_ReleaseBuffer(mem_, &start));
  // All pointers are back: the block may go.
  EXPECT_TRUE(Stream_Close(stream()));
}

TEST_F(MemStreamTest, NeverAllocatedLendsNothing) {
  uint8_t *pointer = nullptr;
  EXPECT_FALSE(MemStream_GetBuffer(mem_, &pointer));
  EXPECT_EQ(pointer, nullptr);
}

using MemStreamDeathTest = MemStreamTest;

TEST_F(MemStreamDeathTest, FreeingWhilePointersAreLentAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(MemStream_Allocate(mem_, 16, false, false, __FILE__, __LINE__));
  uint8_t *pointer = nullptr;
  ASSERT_TRUE(MemStream_GetBuffer(mem_, &pointer));
  EXPECT_DEATH(Stream_Close(stream()),
               "Assertion failed \\(self->ref_count == 0\\) Reference to buffer not released "
               "before being reset \\[1\\]");
  EXPECT_DEATH(MemStream_Allocate(mem_, 1000, true, false, __FILE__, __LINE__),
               "Reference to buffer not released");
  MemStream_ReleaseBuffer(mem_, &pointer);
}

TEST_F(MemStreamDeathTest, ReturningAForeignPointerAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(MemStream_Allocate(mem_, 16, false, false, __FILE__, __LINE__));
  uint8_t other[4];
  uint8_t *pointer = other;
  EXPECT_DEATH(MemStream_ReleaseBuffer(mem_, &pointer), "Invalid pointer \\(0x");
}

// ---- Transactions -----------------------------------------------------------

TEST_F(MemStreamTest, RollbackCutsBackToTheStart) {
  MemStream_SetAutoGrow(mem_, true);
  MemStream_SetLocking(mem_, true);
  Append("kept");
  ASSERT_TRUE(MemStream_BeginTransaction(mem_));
  Append("dropped");
  ASSERT_TRUE(MemStream_EndTransaction(mem_, true));
  EXPECT_EQ(Contents(), "kept");
  ASSERT_TRUE(MemStream_BeginTransaction(mem_));
  Append("+more");
  ASSERT_TRUE(MemStream_EndTransaction(mem_, false));
  EXPECT_EQ(Contents(), "kept+more");
}

TEST_F(MemStreamDeathTest, UnbalancedTransactionsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(MemStream_EndTransaction(mem_, false),
               "Assertion failed \\(self->transaction_start != -1\\) Buffer not in transaction");
  MemStream_BeginTransaction(mem_);
  EXPECT_DEATH(MemStream_BeginTransaction(mem_),
               "Assertion failed \\(self->transaction_start == -1\\) Buffer already in "
               "transaction");
  MemStream_EndTransaction(mem_, false);
}

TEST_F(MemStreamTest, TransactionsMakeCheckThenAppendAtomicAcrossThreads) {
  // Writers append whole 100-byte records only while the free space allows;
  // a reader drains from the front. Without the transaction a record could
  // be cut by the maximum or interleave with another.
  constexpr int32_t kRecord = 100;
  MemStream_SetAutoGrow(mem_, true);
  MemStream_SetMaxSize(mem_, 64 * 1024);
  MemStream_SetLocking(mem_, true);
  std::vector<std::thread> writers;
  std::atomic<int> appended{0};
  for (int t = 0; t < 4; t++) {
    writers.emplace_back([&, t] {
      std::string record(kRecord, static_cast<char>('a' + t));
      for (int i = 0; i < 2000; i++) {
        MemStream_BeginTransaction(mem_);
        if (MemStream_GetFreeSpace(mem_) >= kRecord) {
          int32_t written = 0;
          MemStream_Append(mem_, record.data(), kRecord, &written);
          if (written == kRecord) appended++;
        }
        MemStream_EndTransaction(mem_, false);
      }
    });
  }
  std::atomic<bool> done{false};
  int drained = 0;
  bool records_whole = true;
  std::thread reader([&] {
    std::vector<char> buffer(kRecord);
    while (!done.load() || MemStream_GetLength(mem_) > 0) {
      int32_t got = 0;
      MemStream_BeginTransaction(mem_);
      if (MemStream_GetLength(mem_) >= kRecord &&
          MemStream_ReadFront(mem_, buffer.data(), kRecord, &got)) {
        for (char c : buffer) records_whole = records_whole && c == buffer[0];
        drained++;
      }
      MemStream_EndTransaction(mem_, false);
    }
  });
  for (auto &w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_TRUE(records_whole);
  EXPECT_EQ(drained, appended.load());
  EXPECT_EQ(MemStream_GetLength(mem_), 0);
}

TEST_F(MemStreamTest, LockingCanBeSwitchedOff) {
  MemStream_SetAutoGrow(mem_, true);
  MemStream_SetLocking(mem_, true);
  Append("a");
  MemStream_SetLocking(mem_, false);
  Append("b");
  EXPECT_EQ(Contents(), "ab");
}

} // namespace
