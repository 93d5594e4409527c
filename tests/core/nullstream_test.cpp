// The counting stream: lengths of writes, positions, and measuring a
// writer's output before it is produced for real.
#include "core/nullstream.h"

#include <gtest/gtest.h>

#include <string>

#include "core/memstream.h"

namespace {

class NullStreamTest : public testing::Test {
protected:
  void SetUp() override { null_ = NullStream_Create(); }
  void TearDown() override { NullStream_Release(&null_); }
  Stream *stream() { return NullStream_GetStream(null_); }
  void Write(int32_t count) {
    std::string data(static_cast<size_t>(count), 'w');
    int32_t written = -1;
    ASSERT_TRUE(Stream_Write(stream(), data.data(), count, &written));
    ASSERT_EQ(written, count);
  }
  int64_t Position() {
    int64_t position = -1;
    EXPECT_TRUE(Stream_Tell(stream(), &position));
    return position;
  }
  NullStream *null_ = nullptr;
};

TEST_F(NullStreamTest, CountsWrittenBytes) {
  Write(3);
  Write(4);
  Write(5);
  EXPECT_EQ(NullStream_GetLength(null_), 12);
  int64_t size = 0;
  ASSERT_TRUE(Stream_GetSize(stream(), &size));
  EXPECT_EQ(size, 12);
  EXPECT_EQ(Position(), 12);
}

TEST_F(NullStreamTest, WritesInsideExtendOnlyWhenRunningPastTheEnd) {
  Write(10);
  Stream_Seek(stream(), 4, STREAM_SEEK_SET);
  Write(3);
  EXPECT_EQ(NullStream_GetLength(null_), 10);
  EXPECT_EQ(Position(), 7);
  Write(5);
  EXPECT_EQ(NullStream_GetLength(null_), 12);
  Stream_Seek(stream(), -2, STREAM_SEEK_CUR);
  EXPECT_EQ(Position(), 10);
  Stream_Seek(stream(), 100, STREAM_SEEK_END);
  EXPECT_EQ(Position(), 12);
}

TEST_F(NullStreamTest, ReadsReportTheCountAskedFor) {
  char buffer[16] = {'k'};
  int32_t got = 0;
  EXPECT_TRUE(Stream_Read(stream(), buffer, 16, &got));
  EXPECT_EQ(got, 16);
  EXPECT_EQ(buffer[0], 'k');
  EXPECT_FALSE(Stream_SupportsPeek(stream()));
}

TEST_F(NullStreamTest, FlushAndIsOpenAlwaysAnswerTrueAndCloseResets) {
  EXPECT_TRUE(Stream_Flush(stream()));
  EXPECT_TRUE(Stream_IsOpen(stream()));
  Write(7);
  EXPECT_TRUE(Stream_Close(stream()));
  EXPECT_EQ(NullStream_GetLength(null_), 0);
  EXPECT_EQ(Position(), 0);
  EXPECT_TRUE(Stream_IsOpen(stream()));
}

TEST_F(NullStreamTest, MeasuresFormattedOutputExactly) {
  const char *format = "{\"name\":\"%js\",\"n\":%lld,\"list\":[%d,%d]}";
  ASSERT_TRUE(Stream_Printf(stream(), format, "a \"quoted\"\tvalue", 1LL << 50, 1, -2));
  MemStream *mem = MemStream_Create();
  MemStream_SetAutoGrow(mem, true);
  ASSERT_TRUE(
      Stream_Printf(MemStream_GetStream(mem), format, "a \"quoted\"\tvalue", 1LL << 50, 1, -2));
  EXPECT_EQ(NullStream_GetLength(null_), MemStream_GetLength(mem));
  MemStream_Release(&mem);
}

using NullStreamDeathTest = NullStreamTest;

TEST_F(NullStreamDeathTest, UnknownSeekOriginAborts) {
  EXPECT_DEATH(Stream_Seek(stream(), 0, 3), "Invalid seek origin \\(3\\)");
}

} // namespace
