// Downloads to files through the connection pool against a local server:
// bodies written to the target, continued partial files (also after a cut-off
// answer), names from
// Content-Disposition and the URL (kept inside the target folder), error
// pages kept in memory, empty bodies, the server's time on the file, open
// and write failures reported as the request's error, the pause of
// receiving while too many writes are queued, and files that are complete
// on the disk when reported (a process killed right after keeps them).
#include "core/webrequest-file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ioworker.h"
#include "core/meter.h"
#include "core/webget.h"
#include "core/webpool.h"
#include "core/webrequest.h"
#include "core/webrequestasyncfile.h"
#include "tests/support/child.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/file_tree.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_home.h"
#include "tests/support/webpool_harness.h"

namespace {

std::string Content(size_t size, int seed) {
  std::string data(size, '\0');
  for (size_t n = 0; n < size; n++) data[n] = static_cast<char>((n * 7 + seed + n / 251) & 0xff);
  return data;
}

// Compares two long binary texts, reporting sizes and the first difference
// instead of the texts themselves.
::testing::AssertionResult SameBytes(const std::string &actual, const std::string &expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = std::mismatch(actual.begin(), actual.begin() + std::min(actual.size(), expected.size()),
                            expected.begin())
                  .first -
              actual.begin();
  return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected, first difference at " << at;
}

constexpr const char *kLastModified = "Wed, 21 Oct 2015 07:28:00 GMT";
constexpr int64_t kLastModifiedSeconds = 1445412480;

// A child started with these variables downloads the URL to the target and
// kills itself with SIGKILL inside the completion callback.
constexpr char kKillUrlVariable[] = "KVT_DOWNLOAD_KILL_URL";
constexpr char kKillTargetVariable[] = "KVT_DOWNLOAD_KILL_TARGET";

int DownloadAndDieAtCompletion(const char *url, const char *target) {
  WebPoolHarness harness;
  if (!IOWorker_Init()) return 20;
  auto request = harness.Make(url);
  if (!WebRequest_SetOutputFile(request.get(), target)) return 21;
  harness.on_complete = [](WebRequest *) { kill(getpid(), SIGKILL); };
  if (!request->Submit()) return 22;
  harness.PumpUntil([] { return false; });
  return 23; // never reported
}

// Runs before any test: a child started in that role does its part and
// leaves without running the suite.
class KillPeerEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    const char *url = getenv(kKillUrlVariable);
    const char *target = getenv(kKillTargetVariable);
    if (url == nullptr || target == nullptr) return;
    _exit(DownloadAndDieAtCompletion(url, target));
  }
};

::testing::Environment *const g_kill_peer_environment =
    ::testing::AddGlobalTestEnvironment(new KillPeerEnvironment);

// Starts this program as that child and waits for it: its exit code, or 100
// plus the signal that ended it; -1 when it could not be started.
int RunKilledDownload(const std::string &url, const std::string &target) {
  pid_t pid = SpawnSelf({std::string(kKillUrlVariable) + "=" + url,
                         std::string(kKillTargetVariable) + "=" + target});
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

class WebRequestFileTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(IOWorker_Init()); }
  void TearDown() override {
    WebPool_SetMaxDiskBacklog(WebPool_Get(), WEBPOOL_DEFAULT_MAX_DISK_BACKLOG);
    IOWorker_Uninit();
  }

  // A request for path on the server that saves to target.
  std::unique_ptr<WebRequest> Download(const std::string &path, const std::string &target) {
    auto request = harness_.Make(server_.Url(path));
    EXPECT_TRUE(WebRequest_SetOutputFile(request.get(), target.c_str()));
    return request;
  }
  void Run(WebRequest *request) {
    harness_.completions.erase(request);
    ASSERT_TRUE(request->Submit());
    ASSERT_TRUE(harness_.RunToCompletion({request}));
  }

  WebPoolHarness harness_;
  HttpTestServer server_;
  TempTree tree_;
};

TEST_F(WebRequestFileTest, TheBodyOfASuccessGoesToTheFileWithTheServersTime) {
  const std::string body = Content(3 * 1024 * 1024 + 17, 1);
  HttpTestResponse answer;
  answer.body = body;
  answer.headers = {{"Last-Modified", kLastModified}};
  server_.SetResponse("/big.bin", answer);
  std::string target = tree_.Path("downloads/big.bin");
  auto request = Download("/big.bin", target);
  MeterRW *meter = WebRequestAsyncFile_GetMeterRW(request->output_file);
  Run(request.get());
  EXPECT_TRUE(WebRequest_IsSuccess(request.get()));
  EXPECT_EQ(WebPoolHarness::Error(request.get()), 0);
  EXPECT_EQ(ReadTextFile(target), body);
  EXPECT_EQ(ModifiedSecondsOf(target), kLastModifiedSeconds);
  EXPECT_EQ(WebPoolHarness::Body(request.get()), "");
  EXPECT_EQ(WebRequest_GetFileOffset(request.get()), static_cast<int64_t>(body.size()));
  EXPECT_FALSE(WebRequest_HasPendingFileWrites(request.get()));
  int64_t read = 0, written = 0;
  MeterRW_GetTotal(meter, &read, &written);
  EXPECT_EQ(written, static_cast<int64_t>(body.size()));

  // With the file's time kept, the file shows when it was written.
  auto again = Download("/big.bin", target);
  ASSERT_TRUE(WebRequest_SetKeepFileTime(again.get(), true));
  Run(again.get());
  EXPECT_EQ(ReadTextFile(target), body);
  EXPECT_GT(ModifiedSecondsOf(target), kLastModifiedSeconds + 86400);
}

TEST_F(WebRequestFileTest, AnExistingFileIsContinuedOnlyWhenTheAnswerContinuesIt) {
  const std::string old_part = Content(1000, 2);
  const std::string rest = Content(700, 3);
  struct Case {
    const char *name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    bool resume;
    bool continued;
  } cases[] = {
      {"206", 206, {{"Content-Range", "bytes 1000-1699/1700"}}, true, true},
      {"200 with byte ranges", 200, {{"Accept-Ranges", "bytes"}}, true, true},
      {"200 without byte ranges", 200, {}, true, false},
      {"200 with ranges none", 200, {{"Accept-Ranges", "none"}}, true, false},
      {"206 without resume", 206, {{"Content-Range", "bytes 1000-1699/1700"}}, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = tree_.Write(std::string("resume/") + c.name, old_part);
    HttpTestResponse answer;
    answer.status = c.status;
    answer.headers = c.headers;
    answer.body = rest;
    server_.SetResponse("/part", answer);
    auto request = harness_.Make(server_.Url("/part"));
    WebRequest_SetResume(request.get(), c.resume);
    ASSERT_TRUE(WebRequest_SetOutputFile(request.get(), target.c_str()));
    EXPECT_EQ(WebRequest_GetResume(request.get()), c.resume);
    Run(request.get());
    EXPECT_EQ(WebPoolHarness::Error(request.get()), 0);
    EXPECT_EQ(ReadTextFile(target), c.continued ? old_part + rest : rest);
    EXPECT_EQ(WebRequest_GetFileOffset(request.get()),
              static_cast<int64_t>(c.continued ? 1700 : 700));
  }
}

// The first answer to a download is cut off mid-file; the next attempt asks
// for the rest, the way a resuming download does, and the server answers it
// in one of several ways.
TEST_F(WebRequestFileTest, ADownloadCutOffMidFileIsContinuedOrStartedAgainNeverMixed) {
  const std::string body = Content(2 * 1024 * 1024 + 5, 10);
  enum Resumed { kPartial, kWhole, kWholeWithRanges };
  struct Case {
    const char *name;
    HttpTestFailure cut;
    Resumed resumed;
  } cases[] = {
      {"closed, then continued", HttpTestFailure::kCutClose, kPartial},
      {"reset, then continued", HttpTestFailure::kCutReset, kPartial},
      {"closed, then answered whole", HttpTestFailure::kCutClose, kWhole},
      {"closed, then answered whole with byte ranges", HttpTestFailure::kCutClose,
       kWholeWithRanges},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cut_done{false}; // only the first answer is cut
    server_.SetHandler([&](const HttpTestRequest &request) {
      HttpTestResponse answer;
      std::string range = request.Header("Range");
      if (!cut_done) {
        cut_done = true;
        answer.body = body;
        answer.failure = c.cut;
        answer.cut_at = 900000;
      } else if (range.empty()) {
        answer.body = body;
      } else if (c.resumed == kPartial) {
        size_t start = std::stoul(range.substr(range.find('=') + 1));
        answer.status = 206;
        answer.headers = {{"Content-Range", "bytes " + std::to_string(start) + "-" +
                                                std::to_string(body.size() - 1) + "/" +
                                                std::to_string(body.size())}};
        answer.body = body.substr(start);
      } else {
        answer.body = body;
        if (c.resumed == kWholeWithRanges) answer.headers = {{"Accept-Ranges", "bytes"}};
      }
      return answer;
    });
    std::string target = tree_.Path(std::string("cut/") + c.name);
    auto request = Download("/file.bin", target);
    Run(request.get());
    int32_t extended = 0;
    EXPECT_EQ(WebPoolHarness::Error(request.get(), &extended), WEBGET_ERROR_NETWORK);
    EXPECT_FALSE(WebRequest_IsSuccess(request.get()));
    // What arrived is on disk, and it is the start of the file.
    std::string part = ReadTextFile(target);
    ASSERT_GT(part.size(), 0u);
    ASSERT_LE(part.size(), 900000u);
    ASSERT_TRUE(SameBytes(part, body.substr(0, part.size())));

    // The next attempt asks for the rest and may continue the file.
    ASSERT_TRUE(WebRequest_SetRange(request.get(), static_cast<int64_t>(part.size()), 0));
    WebRequest_SetResume(request.get(), true);
    Run(request.get());
    if (c.resumed == kPartial) {
      int32_t code = WebPoolHarness::Error(request.get(), &extended);
      EXPECT_EQ(code, 0) << "extended " << extended;
      EXPECT_TRUE(WebRequest_IsSuccess(request.get()));
      EXPECT_TRUE(SameBytes(ReadTextFile(target), body));
      EXPECT_EQ(WebRequest_GetFileOffset(request.get()), static_cast<int64_t>(body.size()));
      continue;
    }
    // A whole answer to a request for the rest is never appended: the request
    // fails and leaves the part as it was ...
    EXPECT_EQ(WebPoolHarness::Error(request.get()), WEBGET_ERROR_RANGE_NOT_SUPPORTED);
    EXPECT_TRUE(SameBytes(ReadTextFile(target), part));
    // ... and the download starts over from the first byte.
    ASSERT_TRUE(WebRequest_SetRange(request.get(), 0, 0));
    WebRequest_SetResume(request.get(), false);
    Run(request.get());
    EXPECT_TRUE(WebRequest_IsSuccess(request.get()));
    EXPECT_TRUE(SameBytes(ReadTextFile(target), body));
  }
}

TEST_F(WebRequestFileTest, AFolderTargetTakesTheServersNameOrTheUrlsButNeverLeavesTheFolder) {
  struct Case {
    const char *name;
    const char *url_path;
    const char *disposition; // nullptr: no header
    const char *saved_as;    // inside the folder; nullptr: the transfer stops
  } cases[] = {
      {"disposition", "/get/item", "attachment; filename=\"report.pdf\"", "report.pdf"},
      {"bare disposition", "/get/item", "attachment; filename=plain.txt", "plain.txt"},
      {"url segment", "/files/archive.zip?x=1", nullptr, "archive.zip"},
      {"climbing disposition", "/get/item", "attachment; filename=\"../../escape.sh\"",
       "escape.sh"},
      {"absolute disposition", "/get/item", "attachment; filename=\"/etc/cron.d/job\"", "job"},
      {"dots only", "/files/name.bin", "attachment; filename=\"..\"", "name.bin"},
      {"url ending in a slash", "/files/", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = tree_.MakeDir(std::string("into/") + c.name) + "/";
    HttpTestResponse answer;
    answer.body = std::string("content of ") + c.name;
    if (c.disposition != nullptr) answer.headers = {{"Content-Disposition", c.disposition}};
    server_.SetHandler([answer](const HttpTestRequest &) { return answer; });
    auto request = harness_.Make(server_.Url(c.url_path));
    ASSERT_TRUE(WebRequest_SetOutputFile(request.get(), folder.c_str()));
    Run(request.get());
    std::vector<std::string> listed = ListTree(folder);
    if (c.saved_as != nullptr) {
      EXPECT_EQ(WebPoolHarness::Error(request.get()), 0);
      EXPECT_EQ(listed, std::vector<std::string>{c.saved_as});
      EXPECT_EQ(ReadTextFile(folder + c.saved_as), answer.body);
    } else {
      EXPECT_NE(WebPoolHarness::Error(request.get()), 0);
      EXPECT_TRUE(listed.empty());
    }
  }
  EXPECT_FALSE(PathExists(tree_.Path("escape.sh")));
  EXPECT_FALSE(PathExists(tree_.Path("into/escape.sh")));
}

TEST_F(WebRequestFileTest, ErrorPagesStayInMemoryAndEmptyBodiesMakeEmptyFiles) {
  HttpTestResponse missing;
  missing.status = 404;
  missing.body = "no such thing";
  server_.SetResponse("/missing", missing);
  std::string kept = tree_.Write("kept.bin", "earlier content");
  auto request = Download("/missing", kept);
  Run(request.get());
  EXPECT_EQ(WebRequest_GetStatus(request.get()), 404);
  EXPECT_EQ(WebPoolHarness::Body(request.get()), "no such thing");
  EXPECT_EQ(ReadTextFile(kept), "earlier content");

  HttpTestResponse empty;
  server_.SetResponse("/empty", empty);
  std::string made = tree_.Path("sub/empty.bin");
  auto second = Download("/empty", made);
  Run(second.get());
  EXPECT_EQ(WebPoolHarness::Error(second.get()), 0);
  EXPECT_TRUE(PathExists(made));
  EXPECT_EQ(ReadTextFile(made), "");
}

TEST_F(WebRequestFileTest, ATargetThatCannotBeOpenedStopsTheTransferWithTheSystemError) {
  HttpTestResponse answer;
  answer.body = Content(200000, 4);
  server_.SetResponse("/data", answer);
  tree_.Write("plainfile", "x");
  auto request = Download("/data", tree_.Path("plainfile/inside.bin"));
  Run(request.get());
  int32_t extended = 0;
  EXPECT_EQ(WebPoolHarness::Error(request.get(), &extended), WEBREQUESTASYNCFILE_ERROR);
  EXPECT_EQ(extended, 3); // the path was not found
  EXPECT_FALSE(WebRequest_IsSuccess(request.get()));
}

TEST_F(WebRequestFileTest, AFailedQueuedWriteBecomesTheRequestsError) {
  HttpTestResponse answer;
  answer.body = Content(400000, 5);
  server_.SetResponse("/data", answer);
  std::string target = tree_.Path("limited.bin");
  auto request = Download("/data", target);
  // The file-size limit fails the writes beyond it, as a full disk would.
  FileSizeLimit limit(100000);
  Run(request.get());
  limit.Lift();
  int32_t extended = 0;
  EXPECT_EQ(WebPoolHarness::Error(request.get(), &extended), WEBREQUESTASYNCFILE_ERROR);
  EXPECT_EQ(extended, 223); // file too large
  EXPECT_FALSE(WebRequest_IsSuccess(request.get()));
}

// Holds every thread of the pool, the port's and every one its group for
// blocking calls may start, so that writes stay queued.
class PoolBlocker {
public:
  PoolBlocker() {
    int count = 0;
    for (auto &packet : packets_) {
      packet.head.function = Hold;
      packet.owner = this;
      if (count++ < IOWORKER_MIN_THREADS)
        IOWorker_Post(this, &packet.head);
      else
        IOWorker_PostBlocking(this, &packet.head);
    }
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return inside_ == kHeld; });
  }
  // Waits until every held worker has left, so none touches this object after.
  ~PoolBlocker() {
    Release();
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return inside_ == 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }

private:
  struct Packet {
    IOWorkerPacket head;
    PoolBlocker *owner;
  };
  static void Hold(void *, IOWorkerPacket *packet) {
    PoolBlocker *self = reinterpret_cast<Packet *>(packet)->owner;
    std::unique_lock<std::mutex> hold(self->lock_);
    self->inside_++;
    self->changed_.notify_all();
    self->changed_.wait(hold, [&] { return self->open_; });
    self->inside_--;
    self->changed_.notify_all();
  }
  static constexpr int kHeld = IOWORKER_MIN_THREADS + IOWORKER_MAX_BLOCKING_THREADS;
  Packet packets_[kHeld] = {};
  std::mutex lock_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

bool WaitForNoPendingWrites(WebRequest *request) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (WebRequest_HasPendingFileWrites(request)) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(WebRequestFileTest, ReceivingPausesWhileTooManyWritesAreQueued) {
  // Body bytes fed as if received, into a file whose writes cannot run yet.
  auto request = harness_.Make("http://127.0.0.1:1/queue.bin");
  ASSERT_TRUE(WebRequest_AssignUrl(request.get(), "http://127.0.0.1:1/queue.bin"));
  std::string target = tree_.Path("queue.bin");
  ASSERT_TRUE(WebRequest_SetOutputFile(request.get(), target.c_str()));
  WebRequest_SetStatusCode(request.get(), 200);
  const std::string block = Content(1000, 6);
  {
    PoolBlocker blocker;
    for (int n = 0; n < 129; n++)
      ASSERT_TRUE(WebRequest_FeedBody(request.get(), block.data(), 1000));
    EXPECT_EQ(WebRequestAsyncFile_GetPendingWriteCount(request->output_file), 129);
    WebRequest_CheckFileQueue(request.get(), 1);
    EXPECT_TRUE(request->paused);
    EXPECT_FALSE(WebRequest_TryResume(request.get()));
    EXPECT_TRUE(request->paused);
  }
  ASSERT_TRUE(WaitForNoPendingWrites(request.get()));
  // A lone transfer whose queue drained while paused may queue half as much again.
  WebRequest_CheckFileQueue(request.get(), 1);
  EXPECT_FALSE(request->paused);
  EXPECT_EQ(request->max_pending_writes, 192);
  // With several transfers the limit stays.
  request->paused = true;
  WebRequest_CheckFileQueue(request.get(), 3);
  EXPECT_EQ(request->max_pending_writes, 192);
  // A pump that finds fewer writes than the limit resumes without raising it.
  request->paused = true;
  EXPECT_TRUE(WebRequest_TryResume(request.get()));
  EXPECT_FALSE(request->paused);
  EXPECT_EQ(request->max_pending_writes, 192);
  EXPECT_EQ(WebRequest_GetFileOffset(request.get()), 129000);
  WebRequest_SetOutputFile(request.get(), nullptr);
  std::string expected;
  for (int n = 0; n < 129; n++) expected += block;
  EXPECT_EQ(ReadTextFile(target), expected);
}

TEST_F(WebRequestFileTest, LargeReceivedBlocksCountAsTheSmallBlocksTheyHold) {
  // Downloads receive in blocks of up to 256 KiB: the queue's limit still
  // bounds the bytes held, counting each block in 16 KiB steps.
  auto request = harness_.Make("http://127.0.0.1:1/large-blocks.bin");
  ASSERT_TRUE(WebRequest_AssignUrl(request.get(), "http://127.0.0.1:1/large-blocks.bin"));
  std::string target = tree_.Path("large-blocks.bin");
  ASSERT_TRUE(WebRequest_SetOutputFile(request.get(), target.c_str()));
  WebRequest_SetStatusCode(request.get(), 200);
  const std::string big = Content(WEBREQUEST_FILE_RECEIVE_SIZE, 21);
  const std::string odd = Content(16 * 1024 + 1, 22);
  const std::string tiny = Content(10, 23);
  {
    PoolBlocker blocker;
    struct Step {
      const std::string *block;
      int32_t pending; // queued writes counted after feeding it
    } const steps[] = {{&tiny, 1}, {&odd, 3}, {&big, 19}};
    for (const Step &step : steps) {
      ASSERT_TRUE(WebRequest_FeedBody(request.get(), step.block->data(),
                                      static_cast<int64_t>(step.block->size())));
      EXPECT_EQ(WebRequestAsyncFile_GetPendingWriteCount(request->output_file), step.pending);
    }
    WebRequest_CheckFileQueue(request.get(), 1);
    EXPECT_FALSE(request->paused);
    // Seven more blocks of 256 KiB: 131 queued, above the limit of 128.
    for (int n = 0; n < 7; n++)
      ASSERT_TRUE(WebRequest_FeedBody(request.get(), big.data(), static_cast<int64_t>(big.size())));
    EXPECT_EQ(WebRequestAsyncFile_GetPendingWriteCount(request->output_file), 131);
    WebRequest_CheckFileQueue(request.get(), 1);
    EXPECT_TRUE(request->paused);
  }
  ASSERT_TRUE(WaitForNoPendingWrites(request.get()));
  EXPECT_TRUE(WebRequest_TryResume(request.get()));
  EXPECT_FALSE(request->paused);
  WebRequest_SetOutputFile(request.get(), nullptr);
  std::string expected = tiny + odd;
  for (int n = 0; n < 8; n++) expected += big;
  EXPECT_TRUE(SameBytes(ReadTextFile(target), expected));
}

TEST_F(WebRequestFileTest, APooledDownloadPausesForItsDiskAndResumesWithoutLosingBytes) {
  const std::string body = Content(4 * 1024 * 1024 + 3, 9);
  HttpTestResponse answer;
  answer.body = body;
  server_.SetResponse("/slow-disk.bin", answer);
  std::string target = tree_.Path("slow-disk.bin");
  auto request = Download("/slow-disk.bin", target);
  request->max_pending_writes = 2;
  harness_.completions.erase(request.get());
  {
    // No write can finish while the workers are held: the transfer must stop
    // receiving instead of queueing the whole body.
    PoolBlocker blocker;
    ASSERT_TRUE(request->Submit());
    ASSERT_TRUE(harness_.PumpUntil([&] { return request->paused; }));
    EXPECT_EQ(harness_.Completions(request.get()), 0);
  }
  ASSERT_TRUE(harness_.RunToCompletion({request.get()}));
  EXPECT_EQ(WebPoolHarness::Error(request.get()), 0);
  EXPECT_TRUE(WebRequest_IsSuccess(request.get()));
  WebRequest_SetOutputFile(request.get(), nullptr);
  EXPECT_EQ(ReadTextFile(target), body);
}

bool IsWaitingInPool(const WebPool *pool, const WebRequest *request) {
  for (const WebPoolWaiting &entry : pool->wait_list)
    if (entry.request == request) return true;
  return false;
}

TEST_F(WebRequestFileTest, DownloadsToFilesWaitWhileTheDiskIsBehindByMoreThanThePoolAllows) {
  // A download whose bytes cannot be written holds more than the pool's
  // limit: a later download to a file waits in the pool until the disk took
  // them, while a request into memory runs at once.
  constexpr int64_t kLimit = 512 * 1024;
  const std::string first_body = Content(1024 * 1024, 31);
  const std::string second_body = Content(5000, 32);
  for (const auto &[path, body] : {std::pair<const char *, const std::string *>{"/first.bin", &first_body},
                                   {"/second.bin", &second_body}}) {
    HttpTestResponse answer;
    answer.body = *body;
    server_.SetResponse(path, answer);
  }
  HttpTestResponse text;
  text.body = "in memory";
  server_.SetResponse("/memory.txt", text);
  WebPool *pool = WebPool_Get();
  ASSERT_TRUE(WebPool_SetMaxDiskBacklog(pool, kLimit));
  EXPECT_FALSE(WebPool_SetMaxDiskBacklog(pool, -1));
  auto first = Download("/first.bin", tree_.Path("first.bin"));
  auto second = Download("/second.bin", tree_.Path("second.bin"));
  auto memory = harness_.Make(server_.Url("/memory.txt"));
  {
    PoolBlocker blocker;
    ASSERT_TRUE(first->Submit());
    ASSERT_TRUE(harness_.PumpUntil([&] { return WebRequestAsyncFile_GetBacklogBytes() >= kLimit; }));
    ASSERT_TRUE(second->Submit());
    ASSERT_TRUE(memory->Submit());
    // Both were looked at by the pump that started the one into memory.
    ASSERT_TRUE(harness_.RunToCompletion({memory.get()}));
    EXPECT_EQ(WebPoolHarness::Body(memory.get()), "in memory");
    EXPECT_TRUE(IsWaitingInPool(pool, second.get()));
    EXPECT_EQ(pool->running.count(second.get()), 0u);
    EXPECT_EQ(harness_.Completions(second.get()), 0);
  }
  // The disk takes the bytes: the waiting download starts on its own.
  ASSERT_TRUE(harness_.RunToCompletion({first.get(), second.get()}));
  EXPECT_EQ(WebPoolHarness::Error(first.get()), 0);
  EXPECT_EQ(WebPoolHarness::Error(second.get()), 0);
  EXPECT_EQ(WebRequestAsyncFile_GetBacklogBytes(), 0);
  WebRequest_SetOutputFile(first.get(), nullptr);
  WebRequest_SetOutputFile(second.get(), nullptr);
  EXPECT_TRUE(SameBytes(ReadTextFile(tree_.Path("first.bin")), first_body));
  EXPECT_EQ(ReadTextFile(tree_.Path("second.bin")), second_body);
}

TEST_F(WebRequestFileTest, ManyFilesAtOnceEachHoldOnlyTheirOwnBytes) {
  // Gathering buffers go from one file to the next: a file shorter than the
  // one before must not show the rest of the older bytes, nor one file
  // another's, whatever the order the writes end in.
  const size_t sizes[] = {100 * 1024 + 7, 3, 128 * 1024, 0, 70000, 128 * 1024 + 1, 1};
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<WebRequest>> requests;
  for (int n = 0; n < 42; n++) {
    bodies.push_back(Content(sizes[n % std::size(sizes)], n));
    HttpTestResponse answer;
    answer.body = bodies.back();
    std::string name = "/many" + std::to_string(n);
    server_.SetResponse(name, answer);
    requests.push_back(Download(name, tree_.Path("many" + name)));
  }
  for (auto &request : requests) ASSERT_TRUE(request->Submit());
  ASSERT_TRUE(harness_.PumpUntil([&] {
    for (auto &request : requests)
      if (harness_.Completions(request.get()) == 0) return false;
    return true;
  }));
  for (size_t n = 0; n < requests.size(); n++) {
    SCOPED_TRACE(n);
    EXPECT_EQ(WebPoolHarness::Error(requests[n].get()), 0);
    WebRequest_SetOutputFile(requests[n].get(), nullptr);
    EXPECT_TRUE(SameBytes(ReadTextFile(tree_.Path("many/many" + std::to_string(n))), bodies[n]));
  }
}

bool AllSyncing(const std::vector<std::unique_ptr<WebRequest>> &requests) {
  const WebPool *pool = WebPool_Get();
  for (const auto &request : requests)
    if (std::find(pool->syncing.begin(), pool->syncing.end(), request.get()) == pool->syncing.end())
      return false;
  return true;
}

TEST_F(WebRequestFileTest, ASmallFileWaitingForTheDiskHoldsABufferOfItsSizeNotTheFirstBuffersSize) {
  // Many small files wait for the disk at once: each holds a buffer of the
  // power of two (from 4 KiB) that its announced length needs, up to the
  // first buffer's 128 KiB; a body of unknown length gets the first buffer.
  struct Case {
    const char *name;
    size_t size;
    bool chunked;   // no length announced
    int64_t held;   // the buffers' bytes while the disk is behind
  } const cases[] = {
      {"one-byte", 1, false, 4 * 1024},
      {"4k", 4 * 1024, false, 4 * 1024},
      {"4k-and-one", 4 * 1024 + 1, false, 8 * 1024},
      {"5000", 5000, false, 8 * 1024},
      {"64k", 64 * 1024, false, 64 * 1024},
      {"70000", 70000, false, 128 * 1024},
      {"128k", 128 * 1024, false, 128 * 1024},
      {"5000-chunked", 5000, true, 128 * 1024},
  };
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<WebRequest>> requests;
  int64_t held = 0;
  for (const Case &one : cases) {
    bodies.push_back(Content(one.size, static_cast<int>(bodies.size())));
    HttpTestResponse answer;
    answer.body = bodies.back();
    answer.chunked = one.chunked;
    server_.SetResponse(std::string("/sized-") + one.name, answer);
    requests.push_back(Download(std::string("/sized-") + one.name, tree_.Path(std::string("sized/") + one.name)));
    held += one.held;
  }
  {
    // No write can run: every file's bytes stay in its buffers once its
    // transfer ended.
    PoolBlocker blocker;
    for (auto &request : requests) ASSERT_TRUE(request->Submit());
    ASSERT_TRUE(harness_.PumpUntil([&] { return AllSyncing(requests); }));
    EXPECT_EQ(WebRequestAsyncFile_GetBacklogBytes(), held);
  }
  ASSERT_TRUE(harness_.PumpUntil([&] {
    for (auto &request : requests)
      if (harness_.Completions(request.get()) == 0) return false;
    return true;
  }));
  EXPECT_EQ(WebRequestAsyncFile_GetBacklogBytes(), 0);
  for (size_t n = 0; n < requests.size(); n++) {
    SCOPED_TRACE(cases[n].name);
    EXPECT_EQ(WebPoolHarness::Error(requests[n].get()), 0);
    WebRequest_SetOutputFile(requests[n].get(), nullptr);
    EXPECT_TRUE(SameBytes(ReadTextFile(tree_.Path(std::string("sized/") + cases[n].name)), bodies[n]));
  }
}

TEST_F(WebRequestFileTest, ADownloadWaitingForItsDiskHoldsNoTransferHandleAndStillAnswers) {
  // The library's state for the transfer (its receive block among it) goes
  // when the transfer ends, not when the file is on the disk; what the
  // transfer knew still answers meanwhile and after.
  const std::string body = Content(70000, 41);
  HttpTestResponse answer;
  answer.body = body;
  answer.headers.push_back({"Content-Type", "application/x-test"});
  server_.SetResponse("/waits.bin", answer);
  std::string target = tree_.Path("waits.bin");
  std::vector<std::unique_ptr<WebRequest>> requests;
  requests.push_back(Download("/waits.bin", target));
  WebRequest *request = requests.back().get();
  {
    PoolBlocker blocker;
    ASSERT_TRUE(request->Submit());
    ASSERT_TRUE(harness_.PumpUntil([&] { return AllSyncing(requests); }));
    EXPECT_EQ(request->handle, nullptr);
    EXPECT_EQ(harness_.Completions(request), 0);
    EXPECT_EQ(WebRequest_GetResponseCode(request), 200);
    EXPECT_STREQ(WebRequest_GetContentType(request), "application/x-test");
    EXPECT_STREQ(WebRequest_GetPrimaryIp(request), "127.0.0.1");
    EXPECT_EQ(WebRequest_GetUrl(request), server_.Url("/waits.bin"));
  }
  ASSERT_TRUE(harness_.RunToCompletion({request}));
  EXPECT_EQ(WebPoolHarness::Error(request), 0);
  EXPECT_TRUE(WebRequest_IsSuccess(request));
  EXPECT_EQ(WebRequest_GetResponseCode(request), 200);
  EXPECT_STREQ(WebRequest_GetContentType(request), "application/x-test");
  WebRequest_SetOutputFile(request, nullptr);
  EXPECT_TRUE(SameBytes(ReadTextFile(target), body));
}

TEST_F(WebRequestFileTest, ABodyLongerThanItsAnnouncedLengthIsWrittenWhole) {
  // The announced length only sizes the first buffer: bytes past it (a
  // decoded body is longer than the encoded one announced) go to further
  // buffers, and a later file of another size reuses none of its bytes.
  struct Case {
    int64_t announced;
    size_t size;
  } const cases[] = {{1000, 300 * 1024 + 5}, {64 * 1024, 64 * 1024 + 1}, {0, 4097}, {-1, 10},
                     {1000, 999}};
  for (const Case &one : cases) {
    SCOPED_TRACE(one.size);
    WebRequestAsyncFile *file = WebRequestAsyncFile_Create();
    std::string target = tree_.Path("announced-" + std::to_string(one.size) + ".bin");
    ASSERT_TRUE(WebRequestAsyncFile_SetPath(file, target.c_str()));
    WebRequestAsyncFile_SetExpectedSize(file, one.announced);
    const std::string body = Content(one.size, static_cast<int>(one.size % 251));
    // In received-size blocks, as the library hands them over.
    for (size_t at = 0; at < body.size(); at += 16 * 1024) {
      int64_t written = 0;
      size_t length = std::min<size_t>(16 * 1024, body.size() - at);
      ASSERT_TRUE(WebRequestAsyncFile_Write(file, body.data() + at, static_cast<int64_t>(length), &written));
      EXPECT_EQ(written, static_cast<int64_t>(length));
    }
    EXPECT_TRUE(WebRequestAsyncFile_Close(file));
    EXPECT_EQ(WebRequestAsyncFile_GetBytesWritten(file), static_cast<int64_t>(body.size()));
    EXPECT_TRUE(SameBytes(ReadTextFile(target), body));
    WebRequestAsyncFile_Release(&file);
  }
}

TEST_F(WebRequestFileTest, AFileReportedCompleteSurvivesTheProcessKilledRightAfter) {
  // Each size takes another way to the disk: an empty body opens the file
  // only when it is made complete; a small one goes in one write together
  // with the flush; one that fills the first buffer exactly is written
  // before the transfer ends and flushed on its own; a large one still has
  // many writes queued when the transfer ends.
  const size_t sizes[] = {0, 64 * 1024, 128 * 1024, 24 * 1024 * 1024 + 11};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string body = Content(size, 12);
    HttpTestResponse answer;
    answer.body = body;
    answer.headers = {{"Last-Modified", kLastModified}};
    std::string name = "/kept" + std::to_string(size) + ".bin";
    server_.SetResponse(name, answer);
    std::string target = tree_.Path("kept" + name);
    EXPECT_EQ(RunKilledDownload(server_.Url(name), target), 100 + SIGKILL);
    EXPECT_TRUE(SameBytes(ReadTextFile(target), body));
    EXPECT_EQ(ModifiedSecondsOf(target), kLastModifiedSeconds);
  }
}

TEST_F(WebRequestFileTest, ADownloadCancelledWhileItsFileIsCompletedIsNeverReported) {
  const std::string body = Content(300000, 13);
  HttpTestResponse answer;
  answer.body = body;
  server_.SetResponse("/late.bin", answer);
  std::string target = tree_.Path("late.bin");
  auto request = Download("/late.bin", target);
  WebPool *pool = WebPool_Get();
  {
    // The transfer ends while none of its writes can run: it waits, unreported.
    PoolBlocker blocker;
    ASSERT_TRUE(request->Submit());
    auto waiting = [&] {
      return std::count(pool->syncing.begin(), pool->syncing.end(), request.get()) != 0;
    };
    ASSERT_TRUE(harness_.PumpUntil(waiting));
    EXPECT_EQ(harness_.Completions(request.get()), 0);
    EXPECT_FALSE(WebRequestAsyncFile_IsComplete(request->output_file));
    blocker.Release();
    request->Cancel();
    EXPECT_FALSE(waiting());
  }
  // Nothing reports the cancelled run later.
  ASSERT_TRUE(harness_.PumpUntil([&] { return pool->pump_done; }));
  EXPECT_EQ(harness_.Completions(request.get()), 0);

  // The request runs again as usual.
  Run(request.get());
  EXPECT_EQ(harness_.Completions(request.get()), 1);
  EXPECT_EQ(WebPoolHarness::Error(request.get()), 0);
  EXPECT_TRUE(SameBytes(ReadTextFile(target), body));
}

TEST_F(WebRequestFileTest, TheFileObjectRefusesCutPathsAndKeepsItsStartOffset) {
  WebRequestAsyncFile *file = WebRequestAsyncFile_Create();
  int64_t offset = 0;
  EXPECT_FALSE(WebRequestAsyncFile_GetStartOffset(file, &offset));
  std::string long_path(1500, 'p');
  EXPECT_FALSE(WebRequestAsyncFile_SetPath(file, long_path.c_str()));
  EXPECT_STREQ(WebRequestAsyncFile_GetPath(file), "");
  std::string target = tree_.Path("direct.bin");
  ASSERT_TRUE(WebRequestAsyncFile_SetPath(file, target.c_str()));
  int64_t written = 0;
  ASSERT_TRUE(WebRequestAsyncFile_Write(file, "abc", 3, &written));
  EXPECT_EQ(written, 3);
  EXPECT_TRUE(WebRequestAsyncFile_GetStartOffset(file, &offset));
  EXPECT_EQ(offset, 0);
  EXPECT_TRUE(WebRequestAsyncFile_Close(file));
  EXPECT_EQ(WebRequestAsyncFile_GetBytesWritten(file), 3);
  EXPECT_EQ(ReadTextFile(target), "abc");
  // The offset stays known after the close until a new path is set.
  EXPECT_TRUE(WebRequestAsyncFile_GetStartOffset(file, &offset));
  ASSERT_TRUE(WebRequestAsyncFile_SetPath(file, target.c_str()));
  EXPECT_FALSE(WebRequestAsyncFile_GetStartOffset(file, &offset));
  WebRequestAsyncFile_Release(&file);
  EXPECT_EQ(file, nullptr);
}

} // namespace
