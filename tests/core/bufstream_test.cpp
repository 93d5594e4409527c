// The buffered stream over real files and pipes. The inner stream is a
// descriptor stream that counts its system calls, which shows that reading
// and writing byte by byte through the buffer costs one call per buffer.
#include "core/bufstream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/log.h"
#include "core/memstream.h"
#include "core/streamview.h"
#include "tests/support/fd_stream.h"
#include "tests/support/temp_home.h"

namespace {

std::string Pattern(size_t size, uint32_t seed = 7) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char &c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

class BufferedStreamTest : public testing::Test {
protected:
  void SetUp() override { buffered_ = BufferedStream_Create(); }
  void TearDown() override { BufferedStream_Release(&buffered_); }

  // A file holding bytes, opened with flags, wrapped by the buffered stream.
  FdStream *OpenFile(const std::string &bytes, int flags = O_RDONLY) {
    path_ = home_.Join("data.bin");
    EXPECT_TRUE(WriteBytesFile(path_, bytes));
    return Wrap(OpenForTest(path_, flags));
  }
  FdStream *Wrap(int fd) {
    EXPECT_GE(fd, 0);
    fd_streams_.push_back(std::make_unique<FdStream>(fd));
    FdStream *inner = fd_streams_.back().get();
    BufferedStream_SetInnerStream(buffered_, inner->get());
    inner->ResetCounts();
    return inner;
  }
  Stream *stream() { return BufferedStream_GetStream(buffered_); }
  int64_t Position() {
    int64_t position = -1;
    EXPECT_TRUE(Stream_Tell(stream(), &position));
    return position;
  }

  TempHome home_;
  std::string path_;
  std::vector<std::unique_ptr<FdStream>> fd_streams_;
  BufferedStream *buffered_ = nullptr;
};

// ---- Reading ----------------------------------------------------------------

TEST_F(BufferedStreamTest, ByteByByteReadsCostOneSystemCallPerBuffer) {
  std::string data = Pattern(10000);
  FdStream *file = OpenFile(data);
  BufferedStream_SetReadBufferSize(buffered_, 4096);
  std::string read;
  for (int i = 0; i < 10000; i++) {
    uint8_t byte = 0;
    int32_t got = 0;
    ASSERT_TRUE(Stream_ReadByte(stream(), &byte, &got)) << i;
    ASSERT_EQ(got, 1);
    read.push_back(static_cast<char>(byte));
  }
  EXPECT_EQ(read, data);
  EXPECT_EQ(file->reads, 3);
  EXPECT_EQ(file->calls(), 3);
  uint8_t byte = 0;
  int32_t got = -1;
  EXPECT_FALSE(Stream_ReadByte(stream(), &byte, &got));
  EXPECT_EQ(got, 0);
  EXPECT_EQ(file->reads, 4); // the one refill that found the end
}

TEST_F(BufferedStreamTest, ReadingAWholeFileByteByByteCostsOneCallPerBuffer) {
  // One read per 4096 bytes, plus the one that finds the end.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097},
                      size_t{1} << 20, (size_t{1} << 20) + 123}) {
    SCOPED_TRACE(size);
    std::string data = Pattern(size, static_cast<uint32_t>(size));
    FdStream *file = OpenFile(data);
    BufferedStream_SetReadBufferSize(buffered_, 4096);
    std::string read;
    read.reserve(size);
    uint8_t byte = 0;
    int32_t got = 0;
    while (Stream_ReadByte(stream(), &byte, &got)) read.push_back(static_cast<char>(byte));
    EXPECT_EQ(read, data);
    EXPECT_EQ(file->reads, static_cast<int>((size + 4095) / 4096) + 1);
    EXPECT_EQ(file->calls(), file->reads);
  }
}

TEST_F(BufferedStreamTest, ALargeReadIsServedFromTwoRefills) {
  std::string data = Pattern(10000);
  FdStream *file = OpenFile(data);
  BufferedStream_SetReadBufferSize(buffered_, 4096);
  std::vector<char> buffer(5000);
  int32_t got = 0;
  ASSERT_TRUE(Stream_Read(stream(), buffer.data(), 5000, &got));
  EXPECT_EQ(got, 5000);
  EXPECT_EQ(std::string(buffer.data(), 5000), data.substr(0, 5000));
  EXPECT_EQ(file->reads, 2);
  EXPECT_EQ(Position(), 5000);
}

TEST_F(BufferedStreamTest, AReadRunningIntoTheEndReportsWhatItDelivered) {
  OpenFile("abcdef");
  BufferedStream_SetReadBufferSize(buffered_, 4);
  char buffer[10] = {};
  int32_t got = 0;
  EXPECT_FALSE(Stream_Read(stream(), buffer, 10, &got));
  EXPECT_EQ(got, 6);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
}

TEST_F(BufferedStreamTest, AShortRefillIsToppedUpWithinTheBuffer) {
  // A pipe delivers what was written so far: the first refill gets 100
  // bytes, the next asks only for the 3996 bytes the buffer still holds.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  FdStream *in = Wrap(fds[0]);
  BufferedStream_SetReadBufferSize(buffered_, 4096);
  std::string first = Pattern(100, 1), second = Pattern(6000, 2);
  ASSERT_EQ(write(fds[1], first.data(), first.size()), 100);
  std::vector<char> buffer(100);
  int32_t got = 0;
  ASSERT_TRUE(Stream_Read(stream(), buffer.data(), 100, &got));
  EXPECT_EQ(std::string(buffer.data(), 100), first);
  ASSERT_EQ(write(fds[1], second.data(), second.size()), 6000);
  close(fds[1]);
  std::string rest;
  char c = 0;
  while (Stream_Read(stream(), &c, 1, &got)) rest.push_back(c);
  EXPECT_EQ(rest, second);
  ASSERT_GE(in->read_requests.size(), 2u);
  EXPECT_EQ(in->read_requests[0], 4096);
  EXPECT_EQ(in->read_requests[1], 3996);
}

TEST_F(BufferedStreamTest, ReadingWithoutABufferOrReadSlotFails) {
  OpenFile("abc");
  char c = 0;
  int32_t got = -1;
  EXPECT_FALSE(Stream_Read(stream(), &c, 1, &got));
  EXPECT_EQ(got, 0);
  BufferedStream_SetReadBufferSize(buffered_, 16);
  fd_streams_.back()->ops.Read = nullptr;
  EXPECT_FALSE(Stream_Read(stream(), &c, 1, &got));
  EXPECT_EQ(got, 0);
}

TEST_F(BufferedStreamTest, MixedReadSizesMatchTheFile) {
  std::string data = Pattern(200000, 3);
  OpenFile(data);
  BufferedStream_SetReadBufferSize(buffered_, 4096);
  std::mt19937 random(11);
  std::string read;
  std::vector<char> buffer(20000);
  for (;;) {
    int32_t want = static_cast<int32_t>(random() % 9000) + 1;
    int32_t got = 0;
    bool ok = Stream_Read(stream(), buffer.data(), want, &got);
    read.append(buffer.data(), static_cast<size_t>(got));
    if (!ok) break;
    ASSERT_EQ(got, want);
  }
  EXPECT_EQ(read, data);
}

// ---- Peeking ----------------------------------------------------------------

TEST_F(BufferedStreamTest, PeekingAFreshStreamAsksTheFileAndBuffersNothing) {
  FdStream *file = OpenFile("0123456789");
  BufferedStream_SetReadBufferSize(buffered_, 4096);
  char buffer[4] = {};
  int32_t got = 0;
  ASSERT_TRUE(Stream_Peek(stream(), buffer, 4, &got));
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(file->peeks, 1);
  EXPECT_EQ(file->reads, 0);
  EXPECT_EQ(Position(), 0);
  ASSERT_TRUE(Stream_Read(stream(), buffer, 2, &got));
  EXPECT_EQ(std::string(buffer, 2), "01");
}

TEST_F(BufferedStreamTest, PeekingBufferedBytesCostsNothing) {
  FdStream *file = OpenFile("0123456789");
  BufferedStream_SetReadBufferSize(buffered_, 4096);
  char buffer[4] = {};
  int32_t got = 0;
  ASSERT_TRUE(Stream_Read(stream(), buffer, 1, &got));
  file->ResetCounts();
  ASSERT_TRUE(Stream_Peek(stream(), buffer, 4, &got));
  EXPECT_EQ(std::string(buffer, 4), "1234");
  EXPECT_EQ(file->calls(), 0);
}

TEST_F(BufferedStreamTest, PeekJoinsBufferedBytesWithTheInnerStream) {
  // The buffer holds the last 2 bytes of a 4-byte refill; the other 4 come
  // from a peek of the file, which stands right after them.
  OpenFile("abcdefgh");
  BufferedStream_SetReadBufferSize(buffered_, 4);
  char buffer[6] = {};
  int32_t got = 0;
  ASSERT_TRUE(Stream_Read(stream(), buffer, 2, &got));
  ASSERT_TRUE(Stream_Peek(stream(), buffer, 6, &got));
  EXPECT_EQ(got, 6);
  EXPECT_EQ(std::string(buffer, 6), "cdefgh");
  // Near the end the peek delivers what there is.
  ASSERT_TRUE(Stream_Read(stream(), buffer, 4, &got));
  ASSERT_TRUE(Stream_Peek(stream(), buffer, 6, &got));
  EXPECT_EQ(got, 2);
  EXPECT_EQ(std::string(buffer, 2), "gh");
}

TEST_F(BufferedStreamTest, ByteOrderMarkThroughTheBuffer) {
  std::string data = "\xEF\xBB\xBF{\"a\":1}";
  FdStream *file = OpenFile(data);
  BufferedStream_SetReadBufferSize(buffered_, 4096);
  int32_t encoding = 0, consumed = 0;
  ASSERT_TRUE(Stream_ReadByteOrderMark(stream(), &encoding, &consumed));
  EXPECT_EQ(encoding, STREAM_ENCODING_UTF8);
  EXPECT_EQ(consumed, 3);
  char c = 0;
  int32_t got = 0;
  ASSERT_TRUE(Stream_Read(stream(), &c, 1, &got));
  EXPECT_EQ(c, '{');
  EXPECT_EQ(file->reads, 1);
}

// ---- Writing ----------------------------------------------------------------

TEST_F(BufferedStreamTest, WritesGoOutInWholeBuffers) {
  std::string data = Pattern(10000);
  FdStream *file = OpenFile("", O_WRONLY | O_TRUNC);
  BufferedStream_SetWriteBufferSize(buffered_, 4096);
  int32_t written = 0;
  ASSERT_TRUE(Stream_Write(stream(), data.data(), 10000, &written));
  EXPECT_EQ(written, 10000);
  EXPECT_EQ(file->write_requests, (std::vector<int32_t>{4096, 4096}));
  EXPECT_EQ(ReadBytesFile(path_).size(), 8192u);
  EXPECT_EQ(Position(), 10000);
  ASSERT_TRUE(Stream_Flush(stream()));
  EXPECT_EQ(file->write_requests.back(), 1808);
  EXPECT_EQ(ReadBytesFile(path_), data);
  EXPECT_FALSE(Stream_Flush(stream())); // nothing gathered
}

TEST_F(BufferedStreamTest, ByteByByteWritesCostOneSystemCallPerBuffer) {
  std::string data = Pattern(10000, 5);
  FdStream *file = OpenFile("", O_WRONLY | O_TRUNC);
  BufferedStream_SetWriteBufferSize(buffered_, 4096);
  for (char c : data) {
    int32_t written = 0;
    ASSERT_TRUE(Stream_WriteByte(stream(), static_cast<uint8_t>(c), &written));
  }
  ASSERT_TRUE(Stream_Flush(stream()));
  EXPECT_EQ(file->writes, 3);
  EXPECT_EQ(file->calls(), 3);
  EXPECT_EQ(ReadBytesFile(path_), data);
}

TEST_F(BufferedStreamTest, FormattedOutputThroughTheBuffer) {
  OpenFile("", O_WRONLY | O_TRUNC);
  BufferedStream_SetWriteBufferSize(buffered_, 64);
  std::string expected;
  for (int i = 0; i < 500; i++) {
    ASSERT_TRUE(Stream_Printf(stream(), "line %d: %js\n", i, "q\"t"));
    expected += "line " + std::to_string(i) + ": q\\\"t\n";
  }
  ASSERT_TRUE(Stream_Flush(stream()));
  EXPECT_EQ(ReadBytesFile(path_), expected);
}

TEST_F(BufferedStreamTest, WritingWithoutABufferOrWriteSlotFails) {
  OpenFile("", O_WRONLY);
  int32_t written = -1;
  EXPECT_FALSE(Stream_Write(stream(), "x", 1, &written));
  EXPECT_EQ(written, 0);
  BufferedStream_SetWriteBufferSize(buffered_, 16);
  fd_streams_.back()->ops.Write = nullptr;
  EXPECT_FALSE(Stream_Write(stream(), "x", 1, &written));
  EXPECT_FALSE(Stream_Flush(stream()));
}

TEST_F(BufferedStreamTest, AFailedFlushKeepsTheBytesItCouldNotWrite) {
  // The first inner stream takes 5000 bytes; the rest stays gathered and
  // goes to a second inner stream once the first is replaced.
  std::vector<char> small(5000), large(20000);
  StreamView *first = StreamView_Create(), *second = StreamView_Create();
  StreamView_SetBuffer(first, small.data(), 0, static_cast<int64_t>(small.size()));
  StreamView_SetBuffer(second, large.data(), 0, static_cast<int64_t>(large.size()));
  BufferedStream_SetInnerStream(buffered_, StreamView_GetStream(first));
  BufferedStream_SetWriteBufferSize(buffered_, 4096);
  std::string data = Pattern(10000, 9);
  int32_t written = 0;
  EXPECT_FALSE(Stream_Write(stream(), data.data(), 10000, &written));
  EXPECT_EQ(std::string(small.data(), small.size()), data.substr(0, 5000));
  BufferedStream_SetInnerStream(buffered_, StreamView_GetStream(second));
  ASSERT_TRUE(Stream_Flush(stream()));
  int64_t size = 0;
  Stream_GetSize(StreamView_GetStream(second), &size);
  EXPECT_EQ(std::string(large.data(), static_cast<size_t>(size)),
            data.substr(5000, static_cast<size_t>(written) - 5000));
  StreamView_Release(&first);
  StreamView_Release(&second);
}

// ---- Switching, seeking and telling -----------------------------------------

TEST_F(BufferedStreamTest, AWriteAfterReadsLandsAtTheLogicalPosition) {
  OpenFile("0123456789abcdef", O_RDWR);
  BufferedStream_SetReadBufferSize(buffered_, 4096);
  BufferedStream_SetWriteBufferSize(buffered_, 4096);
  char buffer[4];
  int32_t got = 0;
  ASSERT_TRUE(Stream_Read(stream(), buffer, 4, &got));
  EXPECT_EQ(Position(), 4);
  int32_t written = 0;
  ASSERT_TRUE(Stream_Write(stream(), "XYZ", 3, &written));
  EXPECT_EQ(Position(), 7);
  ASSERT_TRUE(Stream_Flush(stream()));
  EXPECT_EQ(ReadBytesFile(path_), "0123XYZ789abcdef");
}

TEST_F(BufferedStreamTest, SeeksInsideTheReadBufferCostNothing) {
  FdStream *file = OpenFile("0123456789");
  BufferedStream_SetReadBufferSize(buffered_, 4096);
  char c = 0;
  int32_t got = 0;
  ASSERT_TRUE(Stream_Read(stream(), &c, 1, &got));
  file->ResetCounts();
  ASSERT_TRUE(Stream_Seek(stream(), 7, STREAM_SEEK_SET));
  ASSERT_TRUE(Stream_Read(stream(), &c, 1, &got));
  EXPECT_EQ(c, '7');
  ASSERT_TRUE(Stream_Seek(stream(), -6, STREAM_SEEK_CUR));
  ASSERT_TRUE(Stream_Read(stream(), &c, 1, &got));
  EXPECT_EQ(c, '2');
  EXPECT_EQ(file->calls(), 0);
}

TEST_F(BufferedStreamTest, SeeksOutsideTheBuffersMoveTheFile) {
  std::string data = Pattern(20000, 4);
  OpenFile(data);
  BufferedStream_SetReadBufferSize(buffered_, 4096);
  char c = 0;
  int32_t got = 0;
  ASSERT_TRUE(Stream_Read(stream(), &c, 1, &got));
  ASSERT_TRUE(Stream_Seek(stream(), 15000, STREAM_SEEK_SET));
  ASSERT_TRUE(Stream_Read(stream(), &c, 1, &got));
  EXPECT_EQ(c, data[15000]);
  EXPECT_EQ(Position(), 15001);
  ASSERT_TRUE(Stream_Seek(stream(), -10, STREAM_SEEK_END));
  ASSERT_TRUE(Stream_Read(stream(), &c, 1, &got));
  EXPECT_EQ(c, data[19990]);
  ASSERT_TRUE(Stream_Seek(stream(), -11000, STREAM_SEEK_CUR));
  ASSERT_TRUE(Stream_Read(stream(), &c, 1, &got));
  EXPECT_EQ(c, data[8991]);
}

TEST_F(BufferedStreamTest, SeeksInsideGatheredBytesOverwriteThem) {
  OpenFile("", O_RDWR | O_TRUNC);
  BufferedStream_SetWriteBufferSize(buffered_, 4096);
  int32_t written = 0;
  ASSERT_TRUE(Stream_Write(stream(), "hello world", 11, &written));
  ASSERT_TRUE(Stream_Seek(stream(), 6, STREAM_SEEK_SET));
  EXPECT_EQ(Position(), 6);
  ASSERT_TRUE(Stream_Write(stream(), "W", 1, &written));
  ASSERT_TRUE(Stream_Seek(stream(), 0, STREAM_SEEK_END));
  ASSERT_TRUE(Stream_Write(stream(), "!", 1, &written));
  ASSERT_TRUE(Stream_Flush(stream()));
  EXPECT_EQ(ReadBytesFile(path_), "hello World!");
}

TEST_F(BufferedStreamTest, SeekToTheEndOfALongerFileFlushesAndMoves) {
  OpenFile("0123456789", O_RDWR);
  BufferedStream_SetWriteBufferSize(buffered_, 4096);
  int32_t written = 0;
  ASSERT_TRUE(Stream_Write(stream(), "ab", 2, &written));
  ASSERT_TRUE(Stream_Seek(stream(), 0, STREAM_SEEK_END));
  EXPECT_EQ(Position(), 10);
  ASSERT_TRUE(Stream_Write(stream(), "Z", 1, &written));
  ASSERT_TRUE(Stream_Flush(stream()));
  EXPECT_EQ(ReadBytesFile(path_), "ab23456789Z");
}

TEST_F(BufferedStreamTest, StartsFromTheInnerStreamsPosition) {
  int fd = -1;
  {
    path_ = home_.Join("data.bin");
    ASSERT_TRUE(WriteBytesFile(path_, "0123456789"));
    fd = OpenForTest(path_, O_RDWR);
    ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
  }
  Wrap(fd);
  BufferedStream_SetReadBufferSize(buffered_, 4096);
  BufferedStream_SetWriteBufferSize(buffered_, 4096);
  EXPECT_EQ(Position(), 5);
  char c = 0;
  int32_t got = 0;
  ASSERT_TRUE(Stream_Read(stream(), &c, 1, &got));
  EXPECT_EQ(c, '5');
  int32_t written = 0;
  ASSERT_TRUE(Stream_Write(stream(), "X", 1, &written));
  ASSERT_TRUE(Stream_Flush(stream()));
  EXPECT_EQ(ReadBytesFile(path_), "012345X789");
}

// ---- Sizes, state and closing -----------------------------------------------

TEST_F(BufferedStreamTest, SizeCountsGatheredBytes) {
  OpenFile("abc", O_RDWR | O_APPEND);
  BufferedStream_SetWriteBufferSize(buffered_, 4096);
  int64_t size = 0;
  ASSERT_TRUE(Stream_GetSize(stream(), &size));
  EXPECT_EQ(size, 3);
  ASSERT_TRUE(Stream_Seek(stream(), 0, STREAM_SEEK_END));
  int32_t written = 0;
  ASSERT_TRUE(Stream_Write(stream(), "defg", 4, &written));
  ASSERT_TRUE(Stream_GetSize(stream(), &size));
  EXPECT_EQ(size, 7);
}

TEST_F(BufferedStreamTest, CloseFlushesAndClosesTheInnerStream) {
  FdStream *file = OpenFile("", O_WRONLY | O_TRUNC);
  BufferedStream_SetWriteBufferSize(buffered_, 4096);
  EXPECT_TRUE(Stream_IsOpen(stream()));
  int32_t written = 0;
  ASSERT_TRUE(Stream_Write(stream(), "tail", 4, &written));
  EXPECT_TRUE(Stream_Close(stream()));
  EXPECT_EQ(file->fd, -1);
  EXPECT_FALSE(Stream_IsOpen(stream()));
  EXPECT_EQ(ReadBytesFile(path_), "tail");
}

TEST_F(BufferedStreamTest, ReleaseNeitherFlushesNorClosesTheInnerStream) {
  FdStream *file = OpenFile("", O_WRONLY | O_TRUNC);
  BufferedStream_SetWriteBufferSize(buffered_, 4096);
  int32_t written = 0;
  ASSERT_TRUE(Stream_Write(stream(), "lost", 4, &written));
  EXPECT_TRUE(BufferedStream_Release(&buffered_));
  EXPECT_EQ(buffered_, nullptr);
  EXPECT_GE(file->fd, 0);
  EXPECT_EQ(file->writes, 0);
  buffered_ = BufferedStream_Create();
}

TEST_F(BufferedStreamTest, WithoutAnInnerStreamEverythingAnswersFalse) {
  BufferedStream_SetReadBufferSize(buffered_, 16);
  BufferedStream_SetWriteBufferSize(buffered_, 16);
  char c = 0;
  int32_t count = 0;
  int64_t value = 0;
  EXPECT_FALSE(Stream_Read(stream(), &c, 1, &count));
  EXPECT_FALSE(Stream_Peek(stream(), &c, 1, &count));
  EXPECT_FALSE(Stream_Write(stream(), &c, 1, &count));
  EXPECT_FALSE(Stream_Flush(stream()));
  EXPECT_FALSE(Stream_Tell(stream(), &value));
  EXPECT_FALSE(Stream_GetSize(stream(), &value));
  EXPECT_FALSE(Stream_IsOpen(stream()));
  EXPECT_FALSE(Stream_Close(stream()));
  EXPECT_FALSE(Stream_Seek(stream(), 10, STREAM_SEEK_SET));
}

TEST_F(BufferedStreamTest, CopiesFromAndIntoMemory) {
  std::string data = Pattern(50000, 8);
  MemStream *source = MemStream_Create();
  MemStream_SetAutoGrow(source, true);
  int32_t written = 0;
  MemStream_Append(source, data.data(), static_cast<int32_t>(data.size()), &written);
  OpenFile("", O_WRONLY | O_TRUNC);
  BufferedStream_SetWriteBufferSize(buffered_, 4096);
  ASSERT_TRUE(Stream_Copy(stream(), MemStream_GetStream(source)));
  ASSERT_TRUE(Stream_Flush(stream()));
  EXPECT_EQ(ReadBytesFile(path_), data);
  MemStream_Release(&source);
}

// ---- Trace lines ------------------------------------------------------------

TEST_F(BufferedStreamTest, TraceLinesWhenTheClassIsVerbose) {
  std::string log_path = home_.Join("logs/trace.log");
  Debug_SetFlags(DEBUG_FLAG_FILE);
  Log_Open(Log_Get(), "prog --debug --verbose=11BufferedStream", log_path.c_str(), LOG_DEBUG);

  OpenFile("0123456789", O_RDWR);
  BufferedStream_SetReadBufferSize(buffered_, 4);
  BufferedStream_SetWriteBufferSize(buffered_, 4);
  char buffer[6];
  int32_t got = 0;
  ASSERT_TRUE(Stream_Read(stream(), buffer, 6, &got));
  int32_t written = 0;
  ASSERT_TRUE(Stream_Write(stream(), "ab", 2, &written));
  EXPECT_TRUE(Stream_Close(stream()));

  Debug_SetFlags(0);
  Log_Open(Log_Get(), "", nullptr, LOG_DEBUG);
  std::string log = ReadBytesFile(log_path);
  for (const char *line : {"Read [Size 6 Pos 0]", "Filled [Read 4/4 Buf 0:4 Pos 4]",
                           "Emptied [Copied 2 Remaining 0 Buf 2:4 Pos 8]",
                           "Switch from read to write [6]", "Write flush [0:2 Len 2]", "Close",
                           "Read efficiency 50.00%", "Write efficiency 50.00%"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_NE(log.find("BufferedStream."), std::string::npos);
}

} // namespace
