// Stream views over caller memory: reading a block, writing into a bounded
// buffer, seeking, and forgetting the block on close.
#include "core/streamview.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class StreamViewTest : public testing::Test {
protected:
  void SetUp() override { view_ = StreamView_Create(); }
  void TearDown() override { StreamView_Release(&view_); }
  Stream *stream() { return StreamView_GetStream(view_); }
  int64_t Position() {
    int64_t position = -1;
    EXPECT_TRUE(Stream_Tell(stream(), &position));
    return position;
  }
  StreamView *view_ = nullptr;
};

TEST_F(StreamViewTest, ReadsTheBlockAndThenFails) {
  char block[] = {'a', 'b', 'c', 'd', 'e'};
  StreamView_SetBuffer(view_, block, 5, 5);
  char buffer[8] = {};
  int32_t got = 0;
  ASSERT_TRUE(Stream_Peek(stream(), buffer, 2, &got));
  EXPECT_EQ(std::string(buffer, 2), "ab");
  ASSERT_TRUE(Stream_Read(stream(), buffer, 8, &got));
  EXPECT_EQ(got, 5);
  EXPECT_EQ(std::string(buffer, 5), "abcde");
  EXPECT_FALSE(Stream_Read(stream(), buffer, 8, &got));
  EXPECT_EQ(got, 0);
  int64_t size = 0;
  ASSERT_TRUE(Stream_GetSize(stream(), &size));
  EXPECT_EQ(size, 5);
}

TEST_F(StreamViewTest, WritesUpToTheCapacity) {
  char block[4] = {};
  StreamView_SetBuffer(view_, block, 0, sizeof(block));
  int32_t written = 0;
  ASSERT_TRUE(Stream_Write(stream(), "123456", 6, &written));
  EXPECT_EQ(written, 4);
  EXPECT_EQ(Position(), 4);
  EXPECT_EQ(std::string(block, 4), "1234");
  EXPECT_FALSE(Stream_Write(stream(), "7", 1, &written));
  EXPECT_EQ(written, 0);
  // What was written can be read back.
  ASSERT_TRUE(Stream_Seek(stream(), 1, STREAM_SEEK_SET));
  char buffer[4] = {};
  int32_t got = 0;
  ASSERT_TRUE(Stream_Read(stream(), buffer, 4, &got));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "234");
}

TEST_F(StreamViewTest, OverwritingInsideKeepsTheLength) {
  char block[8] = {'a', 'b', 'c', 'd', 'e', 'f', 0, 0};
  StreamView_SetBuffer(view_, block, 6, 8);
  Stream_Seek(stream(), 2, STREAM_SEEK_SET);
  int32_t written = 0;
  ASSERT_TRUE(Stream_Write(stream(), "XY", 2, &written));
  int64_t size = 0;
  Stream_GetSize(stream(), &size);
  EXPECT_EQ(size, 6);
  EXPECT_EQ(std::string(block, 6), "abXYef");
  Stream_Seek(stream(), 0, STREAM_SEEK_END);
  ASSERT_TRUE(Stream_Write(stream(), "ghij", 4, &written));
  EXPECT_EQ(written, 2);
  Stream_GetSize(stream(), &size);
  EXPECT_EQ(size, 8);
}

TEST_F(StreamViewTest, SeekTargetsMustLieWithinTheReadableBytes) {
  char block[10] = {};
  StreamView_SetBuffer(view_, block, 10, 10);
  EXPECT_TRUE(Stream_Seek(stream(), 10, STREAM_SEEK_SET));
  EXPECT_FALSE(Stream_Seek(stream(), 11, STREAM_SEEK_SET));
  EXPECT_EQ(Position(), 10);
  EXPECT_TRUE(Stream_Seek(stream(), -10, STREAM_SEEK_CUR));
  EXPECT_FALSE(Stream_Seek(stream(), -1, STREAM_SEEK_CUR));
  EXPECT_TRUE(Stream_Seek(stream(), 99, STREAM_SEEK_END));
  EXPECT_EQ(Position(), 10);
  EXPECT_FALSE(Stream_Seek(stream(), 0, 7));
}

TEST_F(StreamViewTest, OpenOnlyWithAWritableCapacity) {
  EXPECT_FALSE(Stream_IsOpen(stream()));
  char block[4] = {'a', 'b', 'c', 'd'};
  StreamView_SetBuffer(view_, block, 4, 0);
  EXPECT_FALSE(Stream_IsOpen(stream()));
  char buffer[4];
  int32_t got = 0;
  EXPECT_TRUE(Stream_Read(stream(), buffer, 4, &got));
  StreamView_SetBuffer(view_, block, 4, 4);
  EXPECT_TRUE(Stream_IsOpen(stream()));
}

TEST_F(StreamViewTest, CloseAndNullBlockForgetTheMemory) {
  char block[4] = {'a', 'b', 'c', 'd'};
  StreamView_SetBuffer(view_, block, 4, 4);
  EXPECT_TRUE(Stream_Close(stream()));
  EXPECT_FALSE(Stream_IsOpen(stream()));
  char buffer[4];
  int32_t got = 0;
  EXPECT_FALSE(Stream_Read(stream(), buffer, 4, &got));
  EXPECT_EQ(std::string(block, 4), "abcd");
  StreamView_SetBuffer(view_, block, 4, 4);
  Stream_Seek(stream(), 2, STREAM_SEEK_SET);
  StreamView_SetBuffer(view_, nullptr, 4, 4);
  EXPECT_EQ(Position(), 0);
  EXPECT_FALSE(Stream_Write(stream(), "x", 1, &got));
}

TEST_F(StreamViewTest, SetBufferStartsAtTheBeginning) {
  char first[3] = {'1', '2', '3'};
  char second[3] = {'x', 'y', 'z'};
  StreamView_SetBuffer(view_, first, 3, 3);
  Stream_Seek(stream(), 0, STREAM_SEEK_END);
  StreamView_SetBuffer(view_, second, 3, 3);
  char c = 0;
  int32_t got = 0;
  ASSERT_TRUE(Stream_Read(stream(), &c, 1, &got));
  EXPECT_EQ(c, 'x');
}

} // namespace
