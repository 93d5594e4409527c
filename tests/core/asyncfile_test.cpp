// Asynchronous files on real files in a temporary folder: many concurrent
// reads and writes at explicit offsets checked byte for byte, the end of the
// file, errors reported through the callback with the system's numbers, the
// open rules (creation, truncation, retries on a locked file), operations
// allowed only from the last callback, references held by requests, the
// stream slots, times, attributes, renaming and the meter.
#include "core/asyncfile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/linux/platform.h"
#include "core/meter.h"
#include "core/stream.h"
#include "core/testoverride.h"
#include "core/thread.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/file_tree.h"
#include "tests/support/temp_home.h"

namespace {

// Upper bound for each timed wait in these tests. The waits end as soon as their condition holds,
// so the full time passes only when a callback never arrives.
constexpr auto kPatience = std::chrono::seconds(120);

// The generator is seeded, so the same size and seed give the same bytes in every run and a
// mismatch can be reproduced. Random bytes also make a piece that landed at the wrong offset show
// up, which a repeating pattern could hide.
std::string Content(size_t size, uint32_t seed = 1) {
  std::string data(size, '\0');
  std::mt19937 random(seed);
  for (auto &ch : data) ch = static_cast<char>(random() & 0xff);
  return data;
}

// What one callback saw.
struct Completion {
  AsyncFile *file;
  int64_t offset;
  // The pointer the callback received. Tests compare it by identity with the pointer they passed
  // in, and use it to find which request a completion belongs to.
  void *buffer;
  uint32_t transferred;
  int32_t error;
  uint32_t thread_id;
};

// Collects the callbacks of a test and lets the test wait for them.
class Collector {
public:
  // Runs on whichever thread runs the callback. Notifying with the lock still held means a waiter
  // cannot leave WaitFor, and perhaps destroy the collector, before notify_all is done.
  void Add(const Completion &completion) {
    std::lock_guard<std::mutex> hold(lock_);
    done_.push_back(completion);
    changed_.notify_all();
  }
  // Waits for a running total of at least count callbacks and does not reset it, so reusing a
  // collector means asking for the sum. Returns at once if enough have arrived, and false if
  // kPatience runs out.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kPatience, [&] { return done_.size() >= count; });
  }
  // Returns a copy taken under the lock, so the caller can loop over it without holding up
  // callbacks. The order is that in which the callbacks arrived, which need not be the order of
  // issue.
  std::vector<Completion> Results() {
    std::lock_guard<std::mutex> hold(lock_);
    return done_;
  }

private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Completion> done_;
};

// The user pointer must be a Collector that outlives the request. The thread id is taken here,
// inside the callback, so it names the thread that delivered the completion and not the one that
// issued the request.
void Collect(AsyncFile *file, void *user, int64_t offset, void *buffer, uint32_t transferred,
             int32_t error) {
  static_cast<Collector *>(user)->Add(
      {file, offset, buffer, transferred, error, Thread_GetCurrentId()});
}

class AsyncFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The pool runs threads, and a death test that merely forks would copy the process with only
    // the forking thread alive. The threadsafe style starts the test program afresh, so the child
    // repeats SetUp and the test body up to the statement under test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Thread_Init();
    EventQueue_InitGlobal();
    // If the pool does not start, this leaves SetUp with file_ still null. The test body is then
    // skipped, but TearDown runs all the same.
    ASSERT_TRUE(IOWorker_Init());
    file_ = AsyncFile_Create();
  }
  void TearDown() override {
    // A test may already have released the file, which nulls the pointer. Otherwise the owner's
    // reference is dropped here, before the pool and the event queue go away.
    if (file_ != nullptr) AsyncFile_Release(&file_);
    // One test shuts the pool down in its own body, so this call must also return true when the
    // pool is already stopped.
    EXPECT_TRUE(IOWorker_Uninit());
    EventQueue_UninitGlobal();
    Thread_Uninit();
  }
  // Opens path with flags and checks success.
  void Open(const std::string &path, int32_t flags) {
    // A failure leaves only this helper, not the calling test, which goes on with a file that is
    // not open.
    ASSERT_TRUE(AsyncFile_Open(file_, path.c_str(), flags)) << AsyncFile_GetLastError(file_);
  }
  // Issues one write and returns its completion. Both the collector and the caller's data must
  // stay alive until the request is over, which is why the helper waits twice.
  Completion WriteAndWait(int64_t offset, const std::string &data) {
    Collector collector;
    EXPECT_TRUE(AsyncFile_WriteAsync(file_, offset, data.data(),
                                     static_cast<uint32_t>(data.size()), &collector, Collect));
    EXPECT_TRUE(collector.WaitFor(1));
    // WaitFor can return while the callback is still on its way out of Add. Without this second
    // wait the local collector could be destroyed under it, and a following seek or resize could
    // still find the request pending.
    WaitIdle();
    return collector.Results().at(0);
  }
  // A request counts as pending until its callback has returned.
  void WaitIdle() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Both kinds are polled because a file may have reads and writes under way at once. The
    // deadline turns a request that never finishes into a test failure instead of a hang.
    while (AsyncFile_HasPendingReads(file_) || AsyncFile_HasPendingWrites(file_)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::yield();
    }
  }
  // Reads as many bytes as the string already holds, so the caller sizes it first. A short read
  // does not shrink the string; only the transferred count tells how much of it is valid.
  Completion ReadAndWait(int64_t offset, std::string *buffer) {
    Collector collector;
    EXPECT_TRUE(AsyncFile_ReadAsync(file_, offset, buffer->data(),
                                    static_cast<uint32_t>(buffer->size()), &collector, Collect));
    EXPECT_TRUE(collector.WaitFor(1));
    WaitIdle();
    return collector.Results().at(0);
  }
  // Destroyed with the fixture, so the folder object outlives the file and the pool, which
  // TearDown ends first.
  TempTree tree_;
  AsyncFile *file_ = nullptr;
};

TEST_F(AsyncFileTest, ConcurrentWritesAndReadsAtExplicitOffsetsAgreeByteForByte) {
  // Pieces of uneven sizes, issued in shuffled order, none waiting for another.
  const std::string data = Content(3 * 1024 * 1024 + 777);
  std::vector<std::pair<int64_t, uint32_t>> pieces;
  for (size_t at = 0; at < data.size();) {
    // Lengths run from 1 to 9000: offset 0 gives 1, offset 1 gives 32, offset 33 gives 1024,
    // offset 1057 gives 5768. The minimum cuts the last piece at the end of the data. The pieces
    // touch without overlapping, so the order in which they are written cannot change the final
    // content.
    uint32_t length = static_cast<uint32_t>(std::min<size_t>(1 + (at * 31) % 9000, data.size() - at));
    pieces.push_back({static_cast<int64_t>(at), length});
    at += length;
  }
  std::shuffle(pieces.begin(), pieces.end(), std::mt19937(7));
  Open(tree_.Path("sub/data.bin"), ASYNCFILE_READ | ASYNCFILE_WRITE);
  MeterRW *parent = MeterRW_Create();
  // Linking a parent makes the transfers count in both meters, which the totals at the end
  // compare. The parent has to stay alive until it is unlinked there.
  MeterRW_SetParent(AsyncFile_GetMeterRW(file_), parent);

  Collector writes;
  for (auto &[offset, length] : pieces)
    ASSERT_TRUE(AsyncFile_WriteAsync(file_, offset, data.data() + offset, length, &writes, Collect));
  ASSERT_TRUE(writes.WaitFor(pieces.size()));
  WaitIdle();
  for (const Completion &c : writes.Results()) {
    EXPECT_EQ(c.error, 0);
    EXPECT_EQ(c.file, file_);
    // Callbacks of asynchronous requests must run on another thread, never on the one that issued
    // them.
    EXPECT_NE(c.thread_id, Thread_GetCurrentId());
    // The callback must get the caller's own pointer back, not that of an internal copy.
    EXPECT_EQ(static_cast<const char *>(c.buffer), data.data() + c.offset);
    // No two pieces share an offset, so the offset alone identifies the piece, whatever the order
    // of completion.
    auto piece = std::find_if(pieces.begin(), pieces.end(),
                              [&](auto &p) { return p.first == c.offset; });
    ASSERT_NE(piece, pieces.end());
    EXPECT_EQ(c.transferred, piece->second);
  }
  EXPECT_FALSE(AsyncFile_HasPendingWrites(file_));
  EXPECT_EQ(ReadTextFile(tree_.Path("sub/data.bin")), data);

  // Reads of many sizes, some crossing or starting past the end.
  std::mt19937 random(11);
  constexpr int kReads = 600;
  // All the strings exist before the first read starts. Growing the vector later could move them
  // and leave pending reads writing to stale addresses.
  std::vector<std::string> buffers(kReads);
  std::vector<int64_t> offsets(kReads);
  Collector reads;
  int64_t expected_read = 0;
  for (int n = 0; n < kReads; n++) {
    // Offsets reach up to 4999 bytes past the last byte's end, so some reads start beyond the file
    // and others run across its end.
    offsets[n] = static_cast<int64_t>(random() % (data.size() + 5000));
    buffers[n].assign(1 + random() % 20000, '\xee');
    int64_t left = static_cast<int64_t>(data.size()) - offsets[n];
    // Only bytes that exist count. With 300 bytes left and a buffer of 1000 the read yields 300,
    // with 50000 left it yields 1000, and when it starts 200 past the end, left is -200 and the
    // clamp gives 0.
    expected_read += std::clamp<int64_t>(left, 0, static_cast<int64_t>(buffers[n].size()));
    ASSERT_TRUE(AsyncFile_ReadAsync(file_, offsets[n], buffers[n].data(),
                                    static_cast<uint32_t>(buffers[n].size()), &reads, Collect));
  }
  ASSERT_TRUE(reads.WaitFor(kReads));
  WaitIdle();
  for (const Completion &c : reads.Results()) {
    // Finds the request by its buffer, since completions come in any order and two reads may share
    // an offset. If nothing matches, n equals kReads and the next check stops before the arrays
    // are indexed.
    int n = static_cast<int>(std::find_if(buffers.begin(), buffers.end(),
                                          [&](auto &b) { return b.data() == c.buffer; }) -
                             buffers.begin());
    ASSERT_LT(n, kReads);
    EXPECT_EQ(c.offset, offsets[n]);
    EXPECT_EQ(c.error, 0);
    int64_t left = static_cast<int64_t>(data.size()) - offsets[n];
    uint32_t want = static_cast<uint32_t>(
        std::clamp<int64_t>(left, 0, static_cast<int64_t>(buffers[n].size())));
    ASSERT_EQ(c.transferred, want);
    // For a read that starts past the end, data.substr would throw because its position lies
    // beyond the string, so empty reads skip the comparison.
    if (want > 0) {
      EXPECT_EQ(buffers[n].substr(0, want), data.substr(static_cast<size_t>(offsets[n]), want));
    }
  }
  EXPECT_FALSE(AsyncFile_HasPendingReads(file_));

  int64_t read_total = 0, write_total = 0;
  ASSERT_TRUE(MeterRW_GetTotal(AsyncFile_GetMeterRW(file_), &read_total, &write_total));
  EXPECT_EQ(write_total, static_cast<int64_t>(data.size()));
  // The meter adds up the bytes really moved, not the sizes asked for, so the missing parts of
  // reads across the end must not appear in it.
  EXPECT_EQ(read_total, expected_read);
  ASSERT_TRUE(MeterRW_GetTotal(parent, &read_total, &write_total));
  EXPECT_EQ(write_total, static_cast<int64_t>(data.size()));
  EXPECT_EQ(read_total, expected_read);
  // The link is cut before the parent is released, because the file and its own meter live on
  // until TearDown.
  MeterRW_SetParent(AsyncFile_GetMeterRW(file_), nullptr);
  MeterRW_Release(&parent);
}

// Short and empty reads at the end count as successes. Four bytes into a ten-byte file a request
// for 100 yields 6, and at offset 10 or beyond it yields 0, each with error 0.
TEST_F(AsyncFileTest, ReadsAtOrPastTheEndReportZeroBytesWithoutError) {
  std::string path = tree_.Write("ten.bin", "0123456789");
  Open(path, ASYNCFILE_READ);
  struct Case {
    int64_t offset;
    size_t length;
    uint32_t transferred;
  } cases[] = {{0, 10, 10}, {4, 100, 6}, {9, 1, 1}, {10, 5, 0}, {11, 5, 0}, {1 << 30, 5, 0}};
  for (const Case &c : cases) {
    std::string buffer(c.length, '\0');
    Completion done = ReadAndWait(c.offset, &buffer);
    EXPECT_EQ(done.error, 0) << c.offset;
    EXPECT_EQ(done.transferred, c.transferred) << c.offset;
    // The start is capped at 10 because substr accepts a position equal to the length, giving an
    // empty string, but throws for a larger one.
    EXPECT_EQ(buffer.substr(0, c.transferred), std::string("0123456789").substr(
                                                   std::min<size_t>(c.offset, 10), c.transferred));
  }
  EXPECT_EQ(AsyncFile_GetLastError(file_), 0);
}

TEST_F(AsyncFileTest, FailedTransfersReachTheCallbackWithTheSystemError) {
  std::string path = tree_.Write("ro.bin", "abcdef");
  Open(path, ASYNCFILE_READ);
  // A write through a file opened for reading only is refused by the system.
  Completion denied = WriteAndWait(0, "xyz");
  EXPECT_EQ(denied.error, static_cast<int32_t>(PLATFORM_ERROR_ACCESS_DENIED));
  EXPECT_EQ(denied.transferred, 0u);
  EXPECT_EQ(AsyncFile_GetLastError(file_), static_cast<int32_t>(PLATFORM_ERROR_ACCESS_DENIED));
  EXPECT_EQ(ReadTextFile(path), "abcdef");
  // The next success clears the stream error.
  std::string buffer(3, '\0');
  EXPECT_EQ(ReadAndWait(0, &buffer).error, 0);
  EXPECT_EQ(AsyncFile_GetLastError(file_), 0);
  int64_t reads = 0, writes = 0;
  MeterRW_GetTotal(AsyncFile_GetMeterRW(file_), &reads, &writes);
  // Only the successful three-byte read is metered; the refused write adds nothing.
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(writes, 0);
}

TEST_F(AsyncFileTest, TheTestOverrideListCanFailOneKindOfOperationOnOnePath) {
  std::string path = tree_.Write("forced.bin", "0123456789");
  // With '1' the forced error hits writes to this path, while the read below still succeeds. The
  // second rule names another path and must leave this file alone.
  TestOverride_AddError(path.c_str(), '1', static_cast<int32_t>(PLATFORM_ERROR_DISK_FULL));
  TestOverride_AddError(tree_.Path("other.bin").c_str(), '0', 5);
  Open(path, ASYNCFILE_READ | ASYNCFILE_WRITE);
  Completion write = WriteAndWait(0, "abc");
  std::string buffer(4, '\0');
  Completion read = ReadAndWait(0, &buffer);
  // The file stays open while the list is cleared, and the next write succeeds. The list is thus
  // consulted for each operation and not just once at opening.
  TestOverride_Clear();
  Completion after = WriteAndWait(0, "xyz");
  EXPECT_EQ(write.error, static_cast<int32_t>(PLATFORM_ERROR_DISK_FULL));
  EXPECT_EQ(write.transferred, 0u);
  EXPECT_EQ(read.error, 0);
  EXPECT_EQ(read.transferred, 4u);
  EXPECT_EQ(after.error, 0);
  int64_t reads = 0, writes = 0;
  MeterRW_GetTotal(AsyncFile_GetMeterRW(file_), &reads, &writes);
  // Three bytes, from the last write alone: the forced failure of "abc" is not counted.
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(reads, 4);
}

TEST_F(AsyncFileTest, AShortWriteReportsTheErrorThatStoppedItAndNoBytes) {
  Open(tree_.Path("limited.bin"), ASYNCFILE_WRITE);
  // The file-size limit stops a write part-way, as a full disk would.
  FileSizeLimit limit(100000);
  const std::string data = Content(300000);
  // The request covers 300000 bytes and the limit stands at 100000, so part of the data can reach
  // the disk before the system refuses more. The callback still reports zero bytes with the error,
  // and the meter stays at zero too.
  Completion shortened = WriteAndWait(0, data);
  // Beyond the limit nothing moves at all: the write fails at once.
  Completion refused = WriteAndWait(200000, "tail");
  limit.Lift();

  EXPECT_EQ(shortened.error, static_cast<int32_t>(PLATFORM_ERROR_FILE_TOO_LARGE));
  EXPECT_EQ(shortened.transferred, 0u);
  EXPECT_EQ(refused.error, static_cast<int32_t>(PLATFORM_ERROR_FILE_TOO_LARGE));
  EXPECT_EQ(refused.transferred, 0u);
  int64_t reads = 0, writes = 0;
  MeterRW_GetTotal(AsyncFile_GetMeterRW(file_), &reads, &writes);
  EXPECT_EQ(writes, 0);
}

// WriteHere does the transfer on the caller's thread but reports through the same kind of
// callback. The thread id proves this, and the results are read without any wait.
TEST_F(AsyncFileTest, AWriteHereIsDoneWithItsCallbackOnTheCallingThreadWhenItReturns) {
  std::string path = tree_.Path("here.bin");
  Open(path, ASYNCFILE_WRITE);
  const std::string data = Content(300000, 7);
  Collector collector;
  ASSERT_TRUE(AsyncFile_WriteHere(file_, 0, data.data(), static_cast<uint32_t>(data.size()),
                                  &collector, Collect));
  // Nothing to wait for: the callback ran before the call returned.
  ASSERT_EQ(collector.Results().size(), 1u);
  Completion done = collector.Results()[0];
  EXPECT_EQ(done.thread_id, Thread_GetCurrentId());
  EXPECT_EQ(done.error, 0);
  EXPECT_EQ(done.transferred, data.size());
  EXPECT_FALSE(AsyncFile_HasPendingWrites(file_));
  // A failure reaches the callback the same way, with no bytes counted.
  FileSizeLimit limit(100000);
  // The call returns true although the write fails, because its result speaks only for the request
  // and the outcome goes to the callback. Offset 400000 lies beyond the limit, so no byte is
  // written and the file keeps its 300000 bytes.
  ASSERT_TRUE(AsyncFile_WriteHere(file_, 400000, "tail", 4, &collector, Collect));
  limit.Lift();
  ASSERT_EQ(collector.Results().size(), 2u);
  EXPECT_EQ(collector.Results()[1].error, static_cast<int32_t>(PLATFORM_ERROR_FILE_TOO_LARGE));
  EXPECT_EQ(collector.Results()[1].transferred, 0u);
  int64_t reads = 0, writes = 0;
  MeterRW_GetTotal(AsyncFile_GetMeterRW(file_), &reads, &writes);
  EXPECT_EQ(writes, static_cast<int64_t>(data.size()));
  EXPECT_EQ(ReadTextFile(path), data);
}

TEST_F(AsyncFileTest, OpenFollowsTheFlagsForNewAndExistingFiles) {
  // The rows fix how the flags combine. Writing alone creates or empties the file, while reading
  // and writing together creates it or keeps its content. Adding append to both requires an
  // existing file and starts at its end, 11 for "old content". No access flag at all is refused
  // and leaves the file as it was.
  struct Case {
    const char *name;
    bool exists;
    int32_t flags;
    bool opens;
    uint32_t error;
    const char *content_after; // nullptr: the file does not exist after
    int64_t position;          // the file pointer after opening
  } cases[] = {
      {"read missing", false, ASYNCFILE_READ, false, PLATFORM_ERROR_FILE_NOT_FOUND, nullptr, 0},
      {"read existing", true, ASYNCFILE_READ, true, 0, "old content", 0},
      {"write creates", false, ASYNCFILE_WRITE, true, 0, "", 0},
      {"write empties", true, ASYNCFILE_WRITE, true, 0, "", 0},
      {"write append creates", false, ASYNCFILE_WRITE | ASYNCFILE_APPEND, true, 0, "", 0},
      {"read-write creates", false, ASYNCFILE_READ | ASYNCFILE_WRITE, true, 0, "", 0},
      {"read-write keeps", true, ASYNCFILE_READ | ASYNCFILE_WRITE, true, 0, "old content", 0},
      {"read-write append needs file", false, ASYNCFILE_READ | ASYNCFILE_WRITE | ASYNCFILE_APPEND,
       false, PLATFORM_ERROR_FILE_NOT_FOUND, nullptr, 0},
      {"read-write append at end", true, ASYNCFILE_READ | ASYNCFILE_WRITE | ASYNCFILE_APPEND, true,
       0, "old content", 11},
      {"read-write truncate", true, ASYNCFILE_READ | ASYNCFILE_WRITE | ASYNCFILE_TRUNCATE, true, 0,
       "", 0},
      {"write-through", false, ASYNCFILE_WRITE | ASYNCFILE_WRITE_THROUGH, true, 0, "", 0},
      {"no access", true, 0, false, PLATFORM_ERROR_INVALID_PARAMETER, "old content", 0},
  };
  tree_.MakeDir("open");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the file name, so each row works on its own path and cannot see
    // what an earlier row left.
    std::string path = tree_.Path(std::string("open/") + c.name);
    if (c.exists) tree_.Write(std::string("open/") + c.name, "old content");
    RetryCounter retries;
    AsyncFile *file = AsyncFile_Create();
    EXPECT_EQ(AsyncFile_Open(file, path.c_str(), c.flags), c.opens);
    EXPECT_EQ(AsyncFile_IsOpen(file), c.opens);
    EXPECT_EQ(static_cast<uint32_t>(AsyncFile_GetLastError(file)), c.error);
    // None of the failures in the table is worth another attempt: a missing file or bad flags must
    // be reported without a pause.
    EXPECT_EQ(retries.pauses(), 0);
    // The flags and the path are remembered even when the open fails.
    EXPECT_EQ(AsyncFile_GetFlags(file), c.flags);
    EXPECT_STREQ(AsyncFile_GetPath(file), path.c_str());
    if (c.opens) {
      // Starts at -1, so a Tell that succeeds without setting the value cannot pass for position
      // 0.
      int64_t position = -1;
      EXPECT_TRUE(AsyncFile_Tell(file, &position));
      EXPECT_EQ(position, c.position);
    }
    AsyncFile_Release(&file);
    // A null pointer means the open must not have created anything, whereas an empty string means
    // the file exists with no bytes.
    if (c.content_after == nullptr)
      EXPECT_FALSE(PathExists(path));
    else
      EXPECT_EQ(ReadTextFile(path), c.content_after);
  }
}

TEST_F(AsyncFileTest, ANewFileGetsItsMissingFoldersAndAMissingFolderFailsReads) {
  std::string deep = tree_.Path("a/b/c/new.bin");
  Open(deep, ASYNCFILE_WRITE);
  EXPECT_TRUE(PathExists(tree_.Path("a/b/c")));
  EXPECT_EQ(WriteAndWait(0, "hello").error, 0);
  AsyncFile_Close(file_);
  EXPECT_EQ(ReadTextFile(deep), "hello");

  RetryCounter retries;
  // Only an open that may create the file makes missing folders. A read reports the missing path
  // and leaves the tree as it was.
  EXPECT_FALSE(AsyncFile_Open(file_, tree_.Path("none/x.bin").c_str(), ASYNCFILE_READ));
  EXPECT_EQ(AsyncFile_GetLastError(file_), static_cast<int32_t>(PLATFORM_ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(PathExists(tree_.Path("none")));
  // A folder in the way of a file's folder cannot be made: one failure, no retries.
  tree_.Write("blocker", "file");
  EXPECT_FALSE(AsyncFile_Open(file_, tree_.Path("blocker/x.bin").c_str(), ASYNCFILE_WRITE));
  EXPECT_EQ(AsyncFile_GetLastError(file_), static_cast<int32_t>(PLATFORM_ERROR_PATH_NOT_FOUND));
  // A directory is not a file.
  EXPECT_FALSE(AsyncFile_Open(file_, tree_.Path("a/b").c_str(), ASYNCFILE_READ));
  EXPECT_EQ(AsyncFile_GetLastError(file_), static_cast<int32_t>(PLATFORM_ERROR_ACCESS_DENIED));
  // The counter spans the three failed opens above. All 20 pauses belong to the directory, whose
  // access error is retried; a missing or blocked folder fails at once.
  EXPECT_EQ(retries.pauses(), 20);
  for (uint32_t delay : retries.delays()) EXPECT_EQ(delay, 100u);
  // Nor for writing, whether or not it asks to be created, and it stays.
  for (int32_t flags : {int32_t{ASYNCFILE_WRITE}, int32_t{ASYNCFILE_READ | ASYNCFILE_WRITE}}) {
    RetryCounter again;
    // A single attempt keeps the directory's access error from being retried with a pause each
    // time.
    AsyncFile_SetOpenAttempts(file_, 1);
    EXPECT_FALSE(AsyncFile_Open(file_, tree_.Path("a/b").c_str(), flags));
    EXPECT_EQ(AsyncFile_GetLastError(file_), static_cast<int32_t>(PLATFORM_ERROR_ACCESS_DENIED));
    EXPECT_TRUE(PathExists(tree_.Path("a/b/c/new.bin")));
  }
  // The setting stays with the file object from one open to the next, so it is put back before the
  // last case.
  AsyncFile_SetOpenAttempts(file_, ASYNCFILE_DEFAULT_OPEN_ATTEMPTS);
  // A path that does not fit is never opened cut.
  std::string long_path = tree_.Path(std::string(1100, 'n'));
  EXPECT_FALSE(AsyncFile_Open(file_, long_path.c_str(), ASYNCFILE_WRITE));
  EXPECT_EQ(AsyncFile_GetLastError(file_),
            static_cast<int32_t>(PLATFORM_ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(AsyncFileTest, ALockedFileIsTriedAgainEveryTenthOfASecond) {
  std::string path = tree_.Write("locked.bin", "data");
  // This descriptor denies sharing to others, and the conflict arises although holder and opener
  // are in the same process.
  int holder = Platform_OpenFd(path.c_str(), O_RDWR, PLATFORM_SHARE_DENY_READ_WRITE, 0600);
  ASSERT_GE(holder, 0);
  {
    RetryCounter retries;
    EXPECT_FALSE(AsyncFile_Open(file_, path.c_str(), ASYNCFILE_READ));
    EXPECT_EQ(AsyncFile_GetLastError(file_),
              static_cast<int32_t>(PLATFORM_ERROR_SHARING_VIOLATION));
    // Checks number and length together: 20 pauses of 100 milliseconds each, about two seconds of
    // trying before the sharing error is final.
    EXPECT_EQ(retries.delays(), std::vector<uint32_t>(20, 100));
  }
  {
    RetryCounter retries;
    // A setting of 1 gives no pause at all, yet a setting of 3 gives three in the read-only test.
    // The number of pauses is therefore not simply the setting minus one.
    AsyncFile_SetOpenAttempts(file_, 1);
    EXPECT_FALSE(AsyncFile_Open(file_, path.c_str(), ASYNCFILE_READ));
    EXPECT_EQ(retries.pauses(), 0);
  }
  {
    // The holder lets go during the third pause: the fourth attempt opens.
    RetryCounter retries;
    AsyncFile_SetOpenAttempts(file_, 20);
    retries.OnPause([&](int pause) {
      // Closes on exactly the third pause. Closing on every later pause as well could hit an
      // unrelated descriptor that had taken over the number.
      if (pause == 3) close(holder);
    });
    EXPECT_TRUE(AsyncFile_Open(file_, path.c_str(), ASYNCFILE_READ | ASYNCFILE_SHARE_READ));
    EXPECT_EQ(retries.pauses(), 3);
  }
}

TEST_F(AsyncFileTest, ALinkThatLeadsNowhereFailsAtOnce) {
  // The first argument is what the link points to and the second is the link's own name. These two
  // point at each other, so resolving either one never ends.
  tree_.MakeLink("loop-b", "loop-a");
  tree_.MakeLink("loop-a", "loop-b");
  tree_.MakeLink("missing.bin", "dangling");
  tree_.MakeLink("nodir/file.bin", "into-missing-folder");
  struct Case {
    const char *path;
    int32_t flags;
    uint32_t error;
  };
  const Case cases[] = {
      {"loop-a", ASYNCFILE_READ, PLATFORM_ERROR_CANT_RESOLVE_FILENAME},
      {"loop-a", ASYNCFILE_WRITE, PLATFORM_ERROR_CANT_RESOLVE_FILENAME},
      {"dangling", ASYNCFILE_READ, PLATFORM_ERROR_FILE_NOT_FOUND},
      {"dangling", ASYNCFILE_READ | ASYNCFILE_WRITE | ASYNCFILE_APPEND,
       PLATFORM_ERROR_FILE_NOT_FOUND},
      {"into-missing-folder", ASYNCFILE_READ, PLATFORM_ERROR_PATH_NOT_FOUND},
      {"into-missing-folder", ASYNCFILE_WRITE, PLATFORM_ERROR_PATH_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " flags " << c.flags);
    RetryCounter retries;
    EXPECT_FALSE(AsyncFile_Open(file_, tree_.Path(c.path).c_str(), c.flags));
    EXPECT_EQ(AsyncFile_GetLastError(file_), static_cast<int32_t>(c.error));
    EXPECT_EQ(retries.pauses(), 0);
  }
  // Opening for writing normally makes the missing folders, but only those of the path as given,
  // not those a link points into.
  EXPECT_FALSE(PathExists(tree_.Path("nodir")));
  EXPECT_FALSE(PathExists(tree_.Path("missing.bin")));
}

TEST_F(AsyncFileTest, AReadOnlyFileCannotBeOpenedForWriting) {
  std::string path = tree_.Write("readonly.bin", "keep");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  // Opens the folder to the ordinary user, so that the refusal comes from the file's own mode and
  // not from the way to it.
  ASSERT_EQ(chmod(tree_.root().c_str(), 0777), 0);
  // Root may write anywhere: the check runs as an ordinary user, in a child
  // that needs no worker pool because the open fails before binding.
  int code = RunUnprivileged([&] {
    RetryCounter retries;
    AsyncFile *file = AsyncFile_Create();
    AsyncFile_SetOpenAttempts(file, 3);
    bool opened = AsyncFile_Open(file, path.c_str(), ASYNCFILE_WRITE);
    int32_t error = AsyncFile_GetLastError(file);
    int pauses = retries.pauses();
    AsyncFile_Release(&file);
    // The child can report only through its exit code: 1 means the open succeeded, 2 a wrong
    // error, 3 a wrong number of pauses and 0 that all was as expected.
    if (opened) return 1;
    if (error != static_cast<int32_t>(PLATFORM_ERROR_ACCESS_DENIED)) return 2;
    return pauses == 3 ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadTextFile(path), "keep");
}

// Filled on the callback's thread and read by the test's thread. The test may look at the results
// only after the collector has reported the completion.
struct SeekProbe {
  Collector *collector;
  bool seek_result = false;
  int64_t position = -1;
};

void SeekFromCallback(AsyncFile *file, void *user, int64_t offset, void *buffer,
                      uint32_t transferred, int32_t error) {
  SeekProbe *probe = static_cast<SeekProbe *>(user);
  // The request whose callback this is still counts as pending. The seek is therefore allowed only
  // when it is the last one of its kind.
  probe->seek_result = AsyncFile_Seek(file, 0, STREAM_SEEK_END);
  AsyncFile_Tell(file, &probe->position);
  // Must come last: adding to the collector wakes the test, and the collector's lock makes the
  // results stored above visible to it.
  Collect(file, probe->collector, offset, buffer, transferred, error);
}

// Holds a callback until the test opens the gate.
struct Holder {
  std::mutex lock;
  std::condition_variable changed;
  bool inside = false;
  bool open = false;
};

// Blocks the thread that delivers the callback, with no time limit, which keeps the request
// pending for as long as the test needs. The holder must stay alive until this function has
// returned.
void HoldInCallback(AsyncFile *, void *user, int64_t, void *, uint32_t, int32_t) {
  Holder *holder = static_cast<Holder *>(user);
  std::unique_lock<std::mutex> hold(holder->lock);
  holder->inside = true;
  holder->changed.notify_all();
  holder->changed.wait(hold, [&] { return holder->open; });
}

// Returning means the callback has been entered and cannot leave yet, so the request is certain to
// be pending. Waiting just for the issue of the request would not prove that.
void WaitInside(Holder *holder) {
  std::unique_lock<std::mutex> hold(holder->lock);
  holder->changed.wait(hold, [&] { return holder->inside; });
}

void OpenHolder(Holder *holder) {
  std::lock_guard<std::mutex> hold(holder->lock);
  // The flag changes under the lock, so a callback between its check and its wait cannot miss the
  // wake-up.
  holder->open = true;
  holder->changed.notify_all();
}

TEST_F(AsyncFileTest, TheLastPendingRequestsCallbackMaySeekWhileTheOtherKindIsPending) {
  Open(tree_.Path("seek.bin"), ASYNCFILE_READ | ASYNCFILE_WRITE);
  ASSERT_EQ(WriteAndWait(0, "0123456789").error, 0);
  // A read stays pending inside its callback while the write's callback seeks.
  Holder holder;
  std::string buffer(4, '\0');
  ASSERT_TRUE(AsyncFile_ReadAsync(file_, 0, buffer.data(), 4, &holder, HoldInCallback));
  WaitInside(&holder);
  EXPECT_TRUE(AsyncFile_HasPendingReads(file_));
  Collector collector;
  SeekProbe probe{&collector, false, -1};
  const char more[] = "abc";
  ASSERT_TRUE(AsyncFile_WriteAsync(file_, 10, more, 3, &probe, SeekFromCallback));
  ASSERT_TRUE(collector.WaitFor(1));
  EXPECT_TRUE(probe.seek_result);
  // Ten bytes were there and three more were written at offset 10, so the end is at 13.
  EXPECT_EQ(probe.position, 13);
  OpenHolder(&holder);
  // The held callback still reads the holder as it wakes; it must be gone
  // before the holder is.
  WaitIdle();
}

// Another write is still pending when the second one's callback seeks.
void SeekWhileAnotherWriteIsPending(AsyncFile *file) {
  // This holder is never opened. The first write stays pending until the process ends, which
  // happens in the second write's callback.
  Holder holder;
  const char first[] = "first";
  AsyncFile_WriteAsync(file, 0, first, 5, &holder, HoldInCallback);
  WaitInside(&holder);
  Collector collector;
  SeekProbe probe{&collector, false, -1};
  AsyncFile_WriteAsync(file, 5, first, 5, &probe, SeekFromCallback);
  // Keeps this thread here while the other one reaches the forbidden seek. Returning early would
  // destroy the holder and the probe while callbacks still use them.
  collector.WaitFor(1);
}

// From the owner's thread while a read is pending: reading the size is
// allowed, changing it is not.
void ResizeWhileAReadIsPending(AsyncFile *file) {
  Holder holder;
  std::string buffer(4, '\0');
  AsyncFile_ReadAsync(file, 0, buffer.data(), 4, &holder, HoldInCallback);
  WaitInside(&holder);
  int64_t size = -1;
  // Ends the process without the expected message, so a refused size query cannot be mistaken for
  // the refusal of the resize.
  if (!AsyncFile_GetSize(file, &size)) abort();
  // A marker for the death test's pattern. Seeing it before the error proves that the size query
  // passed and that SetSize is what ended the process.
  fprintf(stderr, "size read\n");
  AsyncFile_SetSize(file, 0);
}

TEST_F(AsyncFileTest, OperationsThatMustNotOverlapRequestsEndTheProcess) {
  Open(tree_.Path("busy.bin"), ASYNCFILE_READ | ASYNCFILE_WRITE);
  // Each statement runs in a child process, so the parent's file_ has no pending request
  // afterwards and TearDown can proceed as usual.
  EXPECT_DEATH(SeekWhileAnotherWriteIsPending(file_),
               "Not allowed while asynchronous read/write operations are active");
  EXPECT_DEATH(ResizeWhileAReadIsPending(file_),
               "size read\n.*Not allowed while asynchronous read/write operations are active");
}

TEST_F(AsyncFileTest, ProgrammingErrorsEndTheProcess) {
  std::string path = tree_.Path("p.bin");
  char byte = 0;
  // No file has been opened yet, so the request is stopped at the handle check.
  EXPECT_DEATH(AsyncFile_ReadAsync(file_, 0, &byte, 1, nullptr, nullptr),
               "Assertion failed \\(self->handle != INVALID_HANDLE_VALUE\\) Attempted to use an "
               "invalid handle");
  Open(path, ASYNCFILE_WRITE);
  EXPECT_DEATH(AsyncFile_WriteAsync(file_, 0, nullptr, 1, nullptr, nullptr), "Pointer is NULL");
  // Opening does not close the previous file by itself. The message names both paths, the open one
  // and the requested one.
  EXPECT_DEATH(AsyncFile_Open(file_, "/tmp/other", ASYNCFILE_READ),
               "Assertion failed \\(self->handle == INVALID_HANDLE_VALUE\\) Previous file \\[.*p.bin\\] "
               "must be closed before opening \\[/tmp/other\\]");
  int not_a_file[16] = {};
  EXPECT_DEATH(AsyncFile_IsOpen(reinterpret_cast<AsyncFile *>(not_a_file)), "");
}

struct ReleaseProbe {
  Collector *collector;
  bool open_in_callback = false;
  std::string path_in_callback;
};

void ProbeAfterRelease(AsyncFile *file, void *user, int64_t offset, void *buffer,
                       uint32_t transferred, int32_t error) {
  ReleaseProbe *probe = static_cast<ReleaseProbe *>(user);
  // Uses the file pointer handed to the callback, since the owner's pointer may be null by then.
  probe->open_in_callback = AsyncFile_IsOpen(file);
  probe->path_in_callback = AsyncFile_GetPath(file);
  Collect(file, probe->collector, offset, buffer, transferred, error);
}

TEST_F(AsyncFileTest, RequestsKeepTheFileAliveAfterTheOwnerLetsGo) {
  std::string path = tree_.Path("owned.bin");
  Open(path, ASYNCFILE_WRITE);
  const std::string data = Content(1 << 20);
  Collector collector;
  // Created at full size because the requests keep pointers to the elements; adding them one by
  // one could move earlier ones.
  std::vector<ReleaseProbe> probes(16, ReleaseProbe{&collector, false, ""});
  // Sixteen pieces of 65536 bytes make up exactly the 1048576 bytes of data.
  for (int n = 0; n < 16; n++)
    ASSERT_TRUE(AsyncFile_WriteAsync(file_, n * 65536, data.data() + n * 65536, 65536, &probes[n],
                                     ProbeAfterRelease));
  // Drops the owner's reference while writes may still be under way. Each request holds its own,
  // so the file must still be open and know its path in every callback.
  AsyncFile_Release(&file_);
  EXPECT_EQ(file_, nullptr);
  ASSERT_TRUE(collector.WaitFor(16));
  for (const ReleaseProbe &probe : probes) {
    EXPECT_TRUE(probe.open_in_callback);
    EXPECT_EQ(probe.path_in_callback, path);
  }
  for (const Completion &c : collector.Results()) EXPECT_EQ(c.error, 0);
  EXPECT_EQ(ReadTextFile(path), data);
}

TEST_F(AsyncFileTest, ShutdownOfThePoolRunsEveryRequestIssuedBefore) {
  std::string path = tree_.Path("shutdown.bin");
  Open(path, ASYNCFILE_WRITE);
  const std::string data = Content(4 << 20, 5);
  Collector collector;
  for (size_t at = 0; at < data.size(); at += 4096)
    ASSERT_TRUE(AsyncFile_WriteAsync(file_, static_cast<int64_t>(at), data.data() + at, 4096,
                                     &collector, Collect));
  AsyncFile_Release(&file_);
  // No WaitFor comes before the check: the shutdown itself must return only after all 1024
  // requests, 4194304 bytes in blocks of 4096, have run their callbacks.
  EXPECT_TRUE(IOWorker_Uninit());
  EXPECT_EQ(collector.Results().size(), data.size() / 4096);
  for (const Completion &c : collector.Results()) EXPECT_EQ(c.error, 0);
  EXPECT_EQ(ReadTextFile(path), data);
}

// Adapts the stream's callback type, with an untyped object and a signed count, to Collect. The
// object is the stream's self pointer, here the AsyncFile, so the cast holds only for streams
// taken from one.
void StreamCollect(void *object, void *user, int64_t offset, void *buffer, int32_t transferred,
                   int32_t error) {
  Collect(static_cast<AsyncFile *>(object), user, offset, buffer,
          static_cast<uint32_t>(transferred), error);
}

TEST_F(AsyncFileTest, TheStreamHandleReachesTheAsynchronousSlots) {
  std::string path = tree_.Path("stream.bin");
  Open(path, ASYNCFILE_READ | ASYNCFILE_WRITE);
  Stream *stream = AsyncFile_GetStream(file_);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->self, file_);
  char text[] = "via the stream";
  Collector writes;
  // Writing 14 bytes at offset 3 of an empty file leaves a gap of three bytes that reads back as
  // zeros, for a total of 17.
  ASSERT_TRUE(stream->ops->WriteAsync(stream->self, 3, text, 14, &writes, StreamCollect));
  ASSERT_TRUE(writes.WaitFor(1));
  EXPECT_EQ(writes.Results()[0].transferred, 14u);
  std::string back(17, '\0');
  Collector reads;
  ASSERT_TRUE(stream->ops->ReadAsync(stream->self, 0, back.data(), 17, &reads, StreamCollect));
  ASSERT_TRUE(reads.WaitFor(1));
  // The seek further down is refused while requests are pending, so both callbacks must have
  // returned first.
  WaitIdle();
  // The explicit length is needed because the literal begins with zero bytes; without it the
  // string would end before its first character.
  EXPECT_EQ(back, std::string("\0\0\0via the stream", 17));
  // Only the asynchronous slots and the position are filled.
  int32_t got = 0;
  EXPECT_FALSE(Stream_Read(stream, back.data(), 4, &got));
  EXPECT_FALSE(Stream_Write(stream, "x", 1, &got));
  EXPECT_TRUE(Stream_Seek(stream, -4, STREAM_SEEK_END));
  int64_t position = 0;
  EXPECT_TRUE(Stream_Tell(stream, &position));
  // Four bytes back from the end at 17.
  EXPECT_EQ(position, 13);
  EXPECT_TRUE(Stream_IsOpen(stream));
  EXPECT_TRUE(Stream_Close(stream));
  EXPECT_FALSE(AsyncFile_IsOpen(file_));
  // Closing through the stream has already closed the file, and closing it again still returns
  // true.
  EXPECT_TRUE(AsyncFile_Close(file_));
}

TEST_F(AsyncFileTest, SizeTimesAttributesAndRenameActOnTheOpenFile) {
  std::string path = tree_.Path("meta.bin");
  Open(path, ASYNCFILE_READ | ASYNCFILE_WRITE);
  ASSERT_EQ(WriteAndWait(0, Content(5000)).error, 0);
  int64_t size = 0;
  EXPECT_TRUE(AsyncFile_GetSize(file_, &size));
  EXPECT_EQ(size, 5000);
  EXPECT_TRUE(AsyncFile_SetSize(file_, 1234));
  EXPECT_TRUE(AsyncFile_GetSize(file_, &size));
  EXPECT_EQ(size, 1234);

  EXPECT_TRUE(AsyncFile_SetModifiedTime(file_, 1600000000.0));
  double seconds = 0;
  EXPECT_TRUE(AsyncFile_GetModifiedTime(file_, &seconds));
  // Exact comparison is fine here, as a double holds whole seconds of this size without rounding.
  EXPECT_EQ(seconds, 1600000000.0);
  EXPECT_EQ(ModifiedSecondsOf(path), 1600000000);
  // A time before 1970 is refused with error 13, the same error a stamp of zero gives when read
  // below.
  EXPECT_FALSE(AsyncFile_SetModifiedTime(file_, -5.0));
  EXPECT_EQ(AsyncFile_GetLastError(file_), 13);
  // A file stamped at exactly 1970 has no usable time.
  ASSERT_TRUE(SetModifiedSeconds(path, 0));
  EXPECT_FALSE(AsyncFile_GetModifiedTime(file_, &seconds));
  // The failed query overwrites the earlier value with 0, so the old time cannot be taken for a
  // result.
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(AsyncFile_GetLastError(file_), 13);

  uint32_t flags = 0;
  EXPECT_TRUE(AsyncFile_GetAttributes(file_, &flags));
  EXPECT_EQ(flags & PLATFORM_ENTRY_READONLY, 0u);
  EXPECT_TRUE(AsyncFile_SetAttributes(file_, PLATFORM_ENTRY_READONLY));
  EXPECT_TRUE(AsyncFile_GetAttributes(file_, &flags));
  EXPECT_NE(flags & PLATFORM_ENTRY_READONLY, 0u);
  // The attribute maps to the permission bits: setting it takes write permission from owner, group
  // and others alike.
  EXPECT_EQ(PermissionsOf(path) & 0222, 0u);
  EXPECT_TRUE(AsyncFile_SetAttributes(file_, 0));

  // Renaming replaces an existing target; later writes land in the new name.
  std::string target = tree_.Write("moved/target.bin", "to be replaced");
  EXPECT_TRUE(AsyncFile_Rename(file_, target.c_str()));
  EXPECT_STREQ(AsyncFile_GetPath(file_), target.c_str());
  EXPECT_FALSE(PathExists(path));
  // The file is still the one opened at the start, only under its new name. The write changes its
  // first two bytes, so the target ends up 1234 bytes long with none of its former text.
  ASSERT_EQ(WriteAndWait(0, "XY").error, 0);
  AsyncFile_Close(file_);
  std::string moved = ReadTextFile(target);
  EXPECT_EQ(moved.size(), 1234u);
  EXPECT_EQ(moved.substr(0, 2), "XY");
  // Operations on a closed file fail with the system's error.
  EXPECT_FALSE(AsyncFile_GetSize(file_, &size));
  EXPECT_EQ(AsyncFile_GetLastError(file_), static_cast<int32_t>(PLATFORM_ERROR_INVALID_HANDLE));
}

} // namespace
