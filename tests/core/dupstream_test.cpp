// The duplex stream: two bounded, self-locking queues, filled and drained
// from different threads the way a connection's socket callbacks and the
// server's main thread use them.
#include "core/dupstream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

class DupStreamTest : public testing::Test {
protected:
  void SetUp() override { dup_ = DupStream_Create(); }
  void TearDown() override {
    if (dup_ != nullptr) DupStream_Release(&dup_);
  }
  DupStream *dup_ = nullptr;
};

TEST_F(DupStreamTest, QueuesAreSeparateFirstInFirstOut) {
  int32_t written = 0, got = 0, length = -1;
  ASSERT_TRUE(DupStream_InputAppend(dup_, "request", 7, &written));
  ASSERT_TRUE(DupStream_OutputAppend(dup_, "response", 8, &written));
  ASSERT_TRUE(DupStream_InputAppend(dup_, " body", 5, &written));
  DupStream_InputGetLength(dup_, &length);
  EXPECT_EQ(length, 12);
  DupStream_OutputGetLength(dup_, &length);
  EXPECT_EQ(length, 8);
  char buffer[32] = {};
  ASSERT_TRUE(DupStream_InputRead(dup_, buffer, 9, &got));
  EXPECT_EQ(std::string(buffer, 9), "request b");
  ASSERT_TRUE(DupStream_OutputRead(dup_, buffer, 32, &got));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "response");
  EXPECT_FALSE(DupStream_OutputRead(dup_, buffer, 32, &got));
  EXPECT_EQ(got, 0);
  EXPECT_FALSE(DupStream_InputDiscard(dup_, 3));
  DupStream_InputGetLength(dup_, &length);
  EXPECT_EQ(length, 0);
}

TEST_F(DupStreamTest, QueuesHoldAtMostOneMebibyte) {
  int32_t space = -1;
  DupStream_InputGetFreeSpace(dup_, &space);
  EXPECT_EQ(space, DUPSTREAM_QUEUE_MAX);
  std::string block(DUPSTREAM_QUEUE_MAX, 'i');
  int32_t written = 0;
  ASSERT_TRUE(DupStream_InputAppend(dup_, block.data(), DUPSTREAM_QUEUE_MAX, &written));
  EXPECT_EQ(written, DUPSTREAM_QUEUE_MAX);
  DupStream_InputGetFreeSpace(dup_, &space);
  EXPECT_EQ(space, 0);
  EXPECT_FALSE(DupStream_InputAppend(dup_, "x", 1, &written));
  EXPECT_EQ(written, 0);
  // The output queue fills by small appends up to the same bound.
  std::string piece(1000, 'o');
  int32_t total = 0;
  while (DupStream_OutputAppend(dup_, piece.data(), 1000, &written)) total += written;
  EXPECT_EQ(total, DUPSTREAM_QUEUE_MAX);
  DupStream_OutputGetFreeSpace(dup_, &space);
  EXPECT_EQ(space, 0);
}

TEST_F(DupStreamTest, LendsTheInputDataInPlace) {
  int32_t written = 0, length = -1;
  uint8_t *pointer = nullptr;
  EXPECT_FALSE(DupStream_InputGetBuffer(dup_, &pointer, &length));
  EXPECT_EQ(length, 0);
  DupStream_InputAppend(dup_, "GET / HTTP/1.1\r\n", 16, &written);
  ASSERT_TRUE(DupStream_InputGetBuffer(dup_, &pointer, &length));
  EXPECT_EQ(length, 16);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(pointer), 16), "GET / HTTP/1.1\r\n");
  EXPECT_TRUE(DupStream_InputReleaseBuffer(dup_, &pointer));
  EXPECT_EQ(pointer, nullptr);
  EXPECT_FALSE(DupStream_InputReleaseBuffer(dup_, &pointer));
}

TEST_F(DupStreamTest, ProducersAndAConsumerOnOtherThreadsLoseNothing) {
  // Producers append numbered 8-byte records inside a transaction only
  // while they fit; the consumer drains whole records. Every record arrives
  // exactly once and whole.
  constexpr int kProducers = 3, kRecords = 20000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([this, p] {
      for (int i = 0; i < kRecords;) {
        uint32_t record[2] = {static_cast<uint32_t>(p), static_cast<uint32_t>(i)};
        DupStream_OutputBeginTransaction(dup_);
        int32_t space = 0, written = 0;
        DupStream_OutputGetFreeSpace(dup_, &space);
        if (space >= 8 && DupStream_OutputAppend(dup_, record, 8, &written)) i++;
        DupStream_OutputEndTransaction(dup_);
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  bool ordered = true;
  int received = 0;
  while (received < kProducers * kRecords) {
    int32_t length = 0, got = 0;
    DupStream_OutputGetLength(dup_, &length);
    if (length < 8) {
      std::this_thread::yield();
      continue;
    }
    uint32_t record[2];
    ASSERT_TRUE(DupStream_OutputRead(dup_, record, 8, &got));
    ASSERT_EQ(got, 8);
    ASSERT_LT(record[0], static_cast<uint32_t>(kProducers));
    ordered = ordered && static_cast<int>(record[1]) == next[record[0]];
    next[record[0]] = static_cast<int>(record[1]) + 1;
    received++;
  }
  for (auto &producer : producers) producer.join();
  EXPECT_TRUE(ordered);
  int32_t length = -1;
  DupStream_OutputGetLength(dup_, &length);
  EXPECT_EQ(length, 0);
}

TEST_F(DupStreamTest, InputTransactionsNestAcrossThreadsOnlyInTurn) {
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  auto worker = [&] {
    for (int i = 0; i < 2000; i++) {
      DupStream_InputBeginTransaction(dup_);
      if (inside.exchange(true)) overlapped = true;
      int32_t written = 0;
      DupStream_InputAppend(dup_, "x", 1, &written);
      inside = false;
      DupStream_InputEndTransaction(dup_);
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_FALSE(overlapped.load());
  int32_t length = 0;
  DupStream_InputGetLength(dup_, &length);
  EXPECT_EQ(length, 4000);
}

TEST_F(DupStreamTest, ReleaseClearsThePointer) {
  EXPECT_TRUE(DupStream_SetLocking(dup_, false));
  EXPECT_TRUE(DupStream_Release(&dup_));
  EXPECT_EQ(dup_, nullptr);
}

} // namespace
