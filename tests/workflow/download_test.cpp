// The "Download" task type in the workflow application as the program runs
// it: real transfers from nginx on 127.0.0.1 (ranges, timestamps, a
// location that ignores ranges, one that is slow enough to pause) and from
// the project's HTTP test server for the answers nginx does not give
// (failures, a HEAD answered 401, no Content-Length). Results are compared
// with `cmp`; what went over the wire is read from nginx's access log or the
// test server's request list.
#include "workflow/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/file.h"
#include "core/notification.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/exe_tools.h"
#include "tests/support/http_server.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/repo_builder.h"
#include "tests/support/tasklib_fixture.h"
#include "tests/support/temp_home.h"
#include "workflow/task.h"
#include "workflow/workflow.h"

namespace {


// cmp -s prints nothing and answers by its exit status, which is also a failure when either file
// is missing.
bool SameFiles(const std::string &a, const std::string &b) { return Tool_Run({"cmp", "-s", a, b}); }

HttpTestResponse Answer(int status, const std::string &body) {
  HttpTestResponse answer;
  answer.status = status;
  answer.body = body;
  return answer;
}

// Counts overlapping matches too, because each search starts one character after the last hit:
// "aa" is found twice in "aaa".
int Count(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Common ground of both server fixtures. Tests pass argument lines to Start or Run, then read the
// task's status, its errors and the workflow's log. Members are built in the order declared, and
// the workflow needs the runtime and the home folder, so those two must stay above it.
struct DownloadFixture : ::testing::Test {
  TempHome home;
  AppRuntime runtime;
  std::unique_ptr<TaskLibWorkflow> flow = std::make_unique<TaskLibWorkflow>(runtime, home.path());
  // Borrowed from flow, so it is not valid after TearDown resets flow.
  Workflow *workflow = flow->workflow;
  // Gives each task a name of its own (dl1, dl2 and so on), so one test can load several
  // definitions into the same workflow.
  int serial = 0;

  // With a factor of 0 retries come without delay, while the log still names the unscaled seconds;
  // the retry test relies on both.
  void SetUp() override { DownloadTask_SetRetryWaitFactor(0); }
  // The factor outlives the fixture, so it is put back for later tests, and only after the
  // workflow with its tasks is gone.
  void TearDown() override {
    flow.reset();
    DownloadTask_SetRetryWaitFactor(1);
  }

  // A task of the one definition "dl" with these argument lines, started.
  Task *Start(const std::string &arguments) {
    std::string name = "dl" + std::to_string(++serial);
    // The arguments become lines of the task's definition, so each needs the two-space indent and
    // a newline at its end. EXPECT is used because ASSERT cannot return from a function that has a
    // result.
    EXPECT_TRUE(flow->Load(name + ":\n  type: Download\n" + arguments));
    Task *task = flow->StartTask(name.c_str());
    EXPECT_NE(task, nullptr);
    return task;
  }
  // Null means only that the start failed; a task that did not finish in time is still returned,
  // with the failure already recorded.
  Task *Run(const std::string &arguments) {
    Task *task = Start(arguments);
    if (task != nullptr) {
      EXPECT_TRUE(flow->FinishTask(task));
    }
    return task;
  }
  // Reads a number stored either as a float or as an integer. A key that is neither gives -12345,
  // which matches no expected value here and keeps the "greater than" waits waiting, unlike 0 or
  // -1, which could pass for real answers.
  static double StatusNumber(Task *task, const char *key) {
    double value = -12345;
    if (!Dictionary_GetFloat64Path(Task_GetStatus(task), key, &value)) {
      int64_t whole = 0;
      if (Dictionary_GetInt64Path(Task_GetStatus(task), key, &whole)) value = static_cast<double>(whole);
    }
    return value;
  }
  static void Notify(Task *task, const char *notification) {
    // The instance id addresses the notification to this one task.
    NotificationCenter_Fire("Task", notification, task->header.InstanceId, nullptr);
  }
};

// nginx with an access log, a location that ignores ranges and a slow one.
struct NginxDownloadFixture : DownloadFixture {
  std::unique_ptr<NginxPeer> nginx;
  std::string log_path;
  std::string content;
  std::string out;

  void SetUp() override {
    DownloadFixture::SetUp();
    // The skip returns from SetUp with nginx still null; the test body is then not run, but
    // TearDown is, and it needs only what the base class made.
    if (!NginxPeer::Available()) GTEST_SKIP() << "nginx is missing";
    std::string folder = home.Join("nginx");
    std::filesystem::create_directories(folder + "/www/norange");
    std::filesystem::create_directories(folder + "/www/slow");
    log_path = folder + "/access.log";
    nginx = std::make_unique<NginxPeer>(folder);
    // 307217 bytes; the extra 17 keep the length from being a whole number of kilobytes.
    content = Repo_Bytes(300 * 1024 + 17, 34);
    for (const char *path : {"/www/file.bin", "/www/norange/file.bin"})
      ASSERT_TRUE(WriteTextFile(folder + path, content));
    // With max_ranges 0 nginx ignores a Range header and sends the whole file with status 200. The
    // limit_rate of 256k is 256 KiB a second for each connection, so a file of 1536 KiB takes
    // about six seconds.
    ASSERT_TRUE(nginx->Start("access_log " + log_path +
                             ";\n    location /norange/ { max_ranges 0; }\n"
                             "    location /slow/ { limit_rate 256k; }"));
    out = home.Join("out");
    std::filesystem::create_directories(out);
  }
  // The path on disk, not the URL; the name has no leading slash.
  std::string Served(const std::string &name) { return nginx->content() + "/" + name; }
  std::string AccessLog() { return ReadTextFile(log_path); }
};

// Each case prepares a local file, runs one download over it and judges three things: what was
// logged, what nginx was asked for, and whose bytes the file holds in the end.
TEST_F(NginxDownloadFixture, EdgeCasesOfAnExistingFile) {
  // Only kSame and kPrefix hold the server's own bytes. The other prepared files hold different
  // bytes, so the final content tells whether a download took place.
  enum Prior { kNone, kSame, kPrefix, kLonger, kSameSizeOld, kSameSizeFuture };
  struct Case {
    const char *name;
    const char *path; // served path
    Prior prior;
    const char *options;
    const char *logged;   // a line that must be logged ("" none)
    const char *unlogged; // a line that must not be logged ("" none)
    // HEAD requests are not counted, so an inspection by HEAD leaves this at 0 or 1, while one by
    // GET adds to it.
    int gets;             // GET requests nginx saw
    const char *status;   // status of the last GET ("" none)
    bool server_copy;     // the result equals the server's file (else it kept the local bytes)
  };
  const size_t prefix = 100000;
  // This string and the next are named locals because the table keeps pointers into them:
  // "Resuming download from 100000" and "Content length detected 307217B".
  const std::string resumed = "Resuming download from " + std::to_string(prefix);
  const std::string detected = "Content length detected " + std::to_string(content.size()) + "B";
  const Case cases[] = {
      {"complete", "/file.bin", kSame, "", "File already exists at", "Saving to", 0, "", true},
      {"resumed", "/file.bin", kPrefix, "  allowResume: true\n", resumed.c_str(), "", 1,
       "\" 206 ", true},
      {"fetched again", "/file.bin", kPrefix, "", detected.c_str(), "Resuming", 1,
       "\" 200 ", true},
      {"too large", "/file.bin", kLonger, "  allowResume: true\n", "Output file too large (",
       "Resuming", 1, "\" 200 ", true},
      {"range ignored", "/norange/file.bin", kPrefix, "  allowResume: true\n",
       "Partial resume not supported due to no range request support", "", 2, "\" 200 ", true},
      {"newer", "/file.bin", kSameSizeOld, "  overwriteIfNewer: true\n",
       "Remote is newer than local (", "File already exists", 1, "\" 200 ", true},
      {"not newer", "/file.bin", kSameSizeFuture, "  overwriteIfNewer: true\n",
       "File already exists at", "Remote is", 0, "", false},
      {"older", "/file.bin", kSameSizeFuture, "  overwriteIfOlder: true\n",
       "Remote is older than local (", "File already exists", 1, "\" 200 ", true},
      {"sizes decide", "/file.bin", kSameSizeOld, "", "File already exists at", "Remote is", 0,
       "", false},
      {"inspected by GET", "/file.bin", kPrefix, "  allowResume: true\n  allowHeadRequest: false\n",
       resumed.c_str(), "", 2, "\" 206 ", true},
      {"no file", "/file.bin", kNone, "", "Saving to", "Checking content length", 1, "\" 200 ",
       true},
  };
  // As long as the served content but from another seed, so size alone cannot tell the two apart.
  const std::string other = Repo_Bytes(content.size(), 99);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the table names its file (0.bin, 1.bin and so on), so no case finds the
    // output of an earlier one.
    std::string target = out + "/" + std::to_string(&c - cases) + ".bin";
    switch (c.prior) {
    case kNone: break;
    case kSame: WriteTextFile(target, content); break;
    case kPrefix: WriteTextFile(target, content.substr(0, prefix)); break;
    // Four bytes longer than the served file.
    case kLonger: WriteTextFile(target, other + "tail"); break;
    case kSameSizeOld:
      WriteTextFile(target, other);
      // The served file was written moments ago, so a date in 2001 makes the local copy older than
      // it and one in 2101 makes it newer.
      ASSERT_TRUE(Tool_Run({"touch", "-d", "2001-02-03 04:05:06", target}));
      break;
    case kSameSizeFuture:
      WriteTextFile(target, other);
      ASSERT_TRUE(Tool_Run({"touch", "-d", "2101-02-03 04:05:06", target}));
      break;
    }
    std::string before_log = AccessLog();
    // The log builds up over all cases, so only the difference counts. An empty text stands for no
    // check and is not searched for.
    int logged_before = c.logged[0] != '\0' ? flow->Logged(c.logged) : 0;
    int unlogged_before = c.unlogged[0] != '\0' ? flow->Logged(c.unlogged) : 0;
    // Without retries a failed attempt ends in an error instead of being hidden by a later success
    // or adding GETs to the count.
    Task *task = Run("  url: \"" + nginx->Url(c.path) + "\"\n  outputPath: \"" + target + "\"\n" +
                     "  maxRetries: 0\n" + c.options);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(TaskLib_Errors(task), "");
    if (c.logged[0] != '\0') {
      EXPECT_EQ(flow->Logged(c.logged), logged_before + 1);
    }
    if (c.unlogged[0] != '\0') {
      EXPECT_EQ(flow->Logged(c.unlogged), unlogged_before);
    }
    // The access log only grows, so cutting off its earlier length leaves the lines of this case.
    std::string traffic = AccessLog().substr(before_log.size());
    EXPECT_EQ(Count(traffic, "\"GET "), c.gets) << traffic;
    if (c.status[0] != '\0') {
      // Searching from the last GET keeps the status of an earlier one from counting. In
      // "inspected by GET" the first request only inspects and the second must carry the 206.
      size_t last = traffic.rfind("\"GET ");
      ASSERT_NE(last, std::string::npos);
      EXPECT_NE(traffic.find(c.status, last), std::string::npos) << traffic;
    }
    if (c.server_copy) {
      // Adding 1 drops the leading slash: "/norange/file.bin" becomes "norange/file.bin".
      EXPECT_TRUE(SameFiles(target, Served(c.path + 1)));
    } else {
      // Both cases that keep the local file prepared it from these bytes.
      EXPECT_EQ(ReadTextFile(target), other);
    }
    EXPECT_EQ(TaskLib_StatusText(task, "outputPath"), target);
  }
}

TEST_F(NginxDownloadFixture, AFolderTakesTheUrlsNameAndNamesThatLeaveItAreRefused) {
  Task *task = Run("  url: \"" + nginx->Url("/file.bin") + "\"\n  outputPath: \"" + out + "\"\n");
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(TaskLib_Errors(task), "");
  EXPECT_TRUE(SameFiles(out + "/file.bin", Served("file.bin")));
  EXPECT_EQ(TaskLib_StatusText(task, "outputFilename"), "file.bin");
  // The status ends in a separator although the argument had none.
  EXPECT_EQ(TaskLib_StatusText(task, "outputDirectory"), out + "/");
  // A folder not made yet, named with a trailing separator, is made.
  task = Run("  url: \"" + nginx->Url("/file.bin") + "\"\n  outputPath: \"" + out + "/fresh/\"\n");
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(TaskLib_Errors(task), "");
  EXPECT_TRUE(SameFiles(out + "/fresh/file.bin", Served("file.bin")));

  // The file carries the server's time unless told otherwise.
  double served_time = 0, file_time = 0;
  ASSERT_TRUE(File_GetModifiedTime(Served("file.bin").c_str(), &served_time, nullptr));
  ASSERT_TRUE(File_GetModifiedTime((out + "/file.bin").c_str(), &file_time, nullptr));
  EXPECT_EQ(file_time, served_time);
  // Moving the served file back to 2001 puts it far from the current time, so a copied timestamp
  // and a local one cannot be confused below. This has to follow the equality check above, which
  // uses the original time.
  ASSERT_TRUE(Tool_Run({"touch", "-d", "2001-02-03", Served("file.bin")}));
  ASSERT_TRUE(File_GetModifiedTime(Served("file.bin").c_str(), &served_time, nullptr));
  task = Run("  url: \"" + nginx->Url("/file.bin") + "\"\n  outputPath: \"" + out +
             "/kept.bin\"\n  skipTimestamp: true\n");
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(flow->Logged("Server timestamps sync disabled"), 1);
  ASSERT_TRUE(File_GetModifiedTime((out + "/kept.bin").c_str(), &file_time, nullptr));
  EXPECT_GT(file_time, served_time + 3600);

  // Names that are empty, or decode to a separator, NUL or a dot segment.
  std::filesystem::create_directories(out + "/inner");
  for (const char *path : {"/", "/a/..%2F..%2Fx", "/..", "/a/%2E%2E", "/a/.", "/a%5Cb", "/x%00y",
                           "/a/..%2F"}) {
    SCOPED_TRACE(path);
    // Each path in the loop logs the same message, so the count is compared with the one just
    // before.
    int before = flow->Logged("Filename not specified in output path or url");
    task = Run("  url: \"" + nginx->Url(path) + "\"\n  outputPath: \"" + out + "/inner\"\n");
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(TaskLib_Errors(task), "Task_Error_InvalidArg");
    EXPECT_EQ(flow->Logged("Filename not specified in output path or url"), before + 1);
  }
  EXPECT_TRUE(std::filesystem::is_empty(out + "/inner"));
  // From out/inner, the decoded name "../../x" would lead to x in the home folder, and a single
  // step up to x in out.
  EXPECT_FALSE(std::filesystem::exists(home.Join("x")));
  EXPECT_FALSE(std::filesystem::exists(out + "/x"));

  char name[64];
  // The query has to be cut off before the last slash is looked for, or this URL would give "y".
  // The %20 is decoded to a space.
  EXPECT_TRUE(DownloadTask_GetUrlFileName("http://h/a/b%20c.zip?x=/y", name, sizeof(name)));
  EXPECT_STREQ(name, "b c.zip");
}

TEST_F(NginxDownloadFixture, PauseKeepsTheActiveTimeAndResumeContinuesThePartialFile) {
  // At the slow location's rate this takes about six seconds, which leaves time to pause in the
  // middle.
  std::string big = Repo_Bytes(1536 * 1024, 7);
  ASSERT_TRUE(WriteTextFile(Served("slow/big.bin"), big));
  std::string target = out + "/big.bin";
  Task *task = Start("  url: \"" + nginx->Url("/slow/big.bin") + "\"\n  outputPath: \"" + target +
                     "\"\n  allowResume: true\n");
  ASSERT_NE(task, nullptr);
  // Some bytes are on the disk, far from all.
  ASSERT_TRUE(runtime.PumpUntil([&] { return StatusNumber(task, "completeBytes") > 100000; }));
  // Makes sure the pause meets a running download, not a finished one.
  ASSERT_FALSE(Task_IsComplete(task));
  Notify(task, "Pause");
  // The pause is awaited through the status; a key that is absent counts as not paused yet.
  ASSERT_TRUE(runtime.PumpUntil([&] {
    bool paused = false;
    return Dictionary_GetBooleanPath(Task_GetStatus(task), "paused", &paused) && paused;
  }));
  // Both times are read once the task reports the pause, so from here on the active time must
  // stand still while the pause time grows.
  double active = StatusNumber(task, "activeTime");
  double paused_for = StatusNumber(task, "pauseTime");
  // Waits on the task's own pause clock, which also proves that it runs.
  ASSERT_TRUE(runtime.PumpUntil([&] { return StatusNumber(task, "pauseTime") > paused_for + 0.5; }));
  EXPECT_EQ(StatusNumber(task, "activeTime"), active);
  int64_t kept = 0;
  ASSERT_TRUE(File_GetPathSize(target.c_str(), &kept));
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, static_cast<int64_t>(big.size()));

  Notify(task, "Resume");
  ASSERT_TRUE(flow->FinishTask(task));
  EXPECT_EQ(TaskLib_Errors(task), "");
  // The offset is left out of the text because it depends on when the pause took hold.
  EXPECT_EQ(flow->Logged("Resuming download from "), 1);
  EXPECT_TRUE(SameFiles(target, Served("slow/big.bin")));
  EXPECT_GE(StatusNumber(task, "activeTime"), active);
}

TEST_F(NginxDownloadFixture, ACancelledDownloadStopsWriting) {
  ASSERT_TRUE(WriteTextFile(Served("slow/big.bin"), Repo_Bytes(1536 * 1024, 8)));
  std::string target = out + "/cancelled.bin";
  Task *task = Start("  url: \"" + nginx->Url("/slow/big.bin") + "\"\n  outputPath: \"" + target +
                     "\"\n");
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(runtime.PumpUntil([&] { return StatusNumber(task, "completeBytes") > 100000; }));
  EXPECT_TRUE(Task_Cancel(task));
  ASSERT_TRUE(flow->FinishTask(task));
  EXPECT_EQ(TaskLib_Errors(task), "Task_Error_Cancelled");
  // The size is taken after the task has finished, as the mark that nothing may be written past.
  int64_t size = 0;
  ASSERT_TRUE(File_GetPathSize(target.c_str(), &size));
  // Long enough for several more blocks at the served rate.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // The application keeps being pumped during the wait, so a late block would have its chance to
  // be written. At 256 KiB a second, 1.5 seconds would bring about 384 KiB.
  runtime.PumpUntil([&] { return std::chrono::steady_clock::now() >= until; });
  int64_t later = 0;
  ASSERT_TRUE(File_GetPathSize(target.c_str(), &later));
  EXPECT_EQ(later, size);
  // Shorter than the served file, so the size stood still because of the cancel and not because
  // everything had arrived.
  EXPECT_LT(later, 1536 * 1024);
}

// The project's test server: answers nginx does not give.
struct FaultDownloadFixture : DownloadFixture {
  HttpTestServer server;
  std::string content = Repo_Bytes(64 * 1024 + 3, 5);
  std::string out;
  void SetUp() override {
    DownloadFixture::SetUp();
    out = home.Join("out");
    std::filesystem::create_directories(out);
  }
  // The output is f.bin in the out folder whatever the URL path. The extra text is whole argument
  // lines, indented and ended like the two before it, or empty.
  std::string Arguments(const std::string &path, const std::string &extra) {
    return "  url: \"" + server.Url(path) + "\"\n  outputPath: \"" + out + "/f.bin\"\n" + extra;
  }
};

TEST_F(FaultDownloadFixture, FailuresRetryAfterGrowingWaitsAndALateSuccessEndsClean) {
  int failures = 3;
  server.SetHandler([&](const HttpTestRequest &request) {
    // The counter reads 3, 2 and 1 for the first three requests, which get 503; the fourth reads 0
    // and gets the file, as does any after it.
    if (failures-- > 0) return Answer(503, "busy");
    return HttpTestFileAnswer(request, content);
  });
  Task *task = Run(Arguments("/f.bin", ""));
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(TaskLib_Errors(task), "");
  // No maxRetries is given, so the 3 is the task's default. The wait doubles from 15 to 30 to 60
  // seconds.
  EXPECT_EQ(flow->Logged("Waiting for retry 15.00s (1/3)"), 1);
  EXPECT_EQ(flow->Logged("Waiting for retry 30.00s (2/3)"), 1);
  EXPECT_EQ(flow->Logged("Waiting for retry 60.00s (3/3)"), 1);
  EXPECT_EQ(ReadTextFile(out + "/f.bin"), content);
  EXPECT_EQ(StatusNumber(task, "retryCount"), 3);
  // The code of the last attempt, not of the failures before it.
  EXPECT_EQ(StatusNumber(task, "responseCode"), 200);
}

TEST_F(FaultDownloadFixture, NoRetriesEndsWithTheStatusAfterOneAttempt) {
  server.SetResponse("/gone.bin", Answer(404, "no"));
  Task *task = Run(Arguments("/gone.bin", "  maxRetries: 0\n"));
  ASSERT_NE(task, nullptr);
  EXPECT_NE(TaskLib_Errors(task).find("404"), std::string::npos) << TaskLib_Errors(task);
  // With no local file to compare there is no inspection first, so the single request is the
  // download itself.
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(flow->Logged("Waiting for retry"), 0);
  // The body of the 404 answer must not end up as the output file.
  EXPECT_FALSE(std::filesystem::exists(out + "/f.bin"));
}

TEST_F(FaultDownloadFixture, ASkippableDownloadRetriesUntilSkippedAndEndsWithoutErrors) {
  server.SetResponse("/busy.bin", Answer(503, "busy"));
  // One retry would normally allow two attempts, so the fourth request awaited below can only come
  // if that limit was lifted.
  Task *task = Start(Arguments("/busy.bin", "  maxRetries: 1\n  allowSkip: true\n"));
  ASSERT_NE(task, nullptr);
  // Far past "maxRetries": a skippable download does not give up.
  ASSERT_TRUE(runtime.PumpUntil([&] { return server.RequestCount() >= 4; }));
  EXPECT_EQ(flow->Logged("Re-configuring for ability to skip self"), 1);
  EXPECT_FALSE(Task_IsComplete(task));
  Notify(task, "Skip");
  ASSERT_TRUE(flow->FinishTask(task));
  EXPECT_EQ(TaskLib_Errors(task), "");
  bool skipped = false;
  EXPECT_TRUE(Dictionary_GetBooleanPath(Task_GetStatus(task), "skipped", &skipped));
  EXPECT_TRUE(skipped);
  // Replaces the 1 given in the arguments; -1 stands for no limit.
  EXPECT_EQ(StatusNumber(task, "retryMax"), -1);
}

TEST_F(FaultDownloadFixture, AHeadAnswered401IsInspectedAgainByGet) {
  const size_t prefix = 1000;
  server.SetHandler([&](const HttpTestRequest &request) {
    // Only HEAD is turned away, so the task can learn the size only by asking again with GET.
    if (request.method == "HEAD") return Answer(401, "");
    return HttpTestFileAnswer(request, content);
  });
  // The partial file holds real bytes of the content, so the resumed rest completes it exactly; it
  // is also what makes the task inspect the server first.
  ASSERT_TRUE(WriteTextFile(out + "/f.bin", content.substr(0, prefix)));
  Task *task = Run(Arguments("/f.bin", "  maxRetries: 1\n  allowResume: true\n"));
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(TaskLib_Errors(task), "");
  std::vector<HttpTestRequest> requests = server.Requests();
  // HEAD, then a GET that inspects, then the GET that resumes. This must be an ASSERT, as the
  // lines below index into the list.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_FALSE(requests[1].HasHeader("Range"));
  // An open-ended range, "bytes=1000-": everything after the 1000 bytes already on disk.
  EXPECT_EQ(requests[2].Header("Range"), "bytes=" + std::to_string(prefix) + "-");
  EXPECT_EQ(ReadTextFile(out + "/f.bin"), content);
}

TEST_F(FaultDownloadFixture, NoContentLengthGivesIndeterminateProgress) {
  std::vector<std::string> statuses;
  // The lambda captures nothing so that it can serve as a plain callback; the list to fill arrives
  // through the user pointer.
  auto record = [](void *user, const char *, const char *, const char *, Dictionary *info) {
    double progress = 0;
    if (info != nullptr && Dictionary_GetFloat64Path(info, "progress", &progress))
      static_cast<std::vector<std::string> *>(user)->push_back(std::to_string(progress));
    return true;
  };
  NotificationCenter_AddObserver("Download", "Status", &statuses, record);
  HttpTestResponse answer;
  answer.body = content;
  // Without a length, the closing of the connection marks the end of the body.
  answer.no_content_length = true;
  answer.close = true;
  server.SetResponse("/f.bin", answer);
  Task *task = Run(Arguments("/f.bin", ""));
  // Removed before the first ASSERT, which could return and leave an observer pointing at a list
  // that no longer exists.
  NotificationCenter_RemoveObserver("Download", "Status", &statuses, record);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(TaskLib_Errors(task), "");
  EXPECT_EQ(ReadTextFile(out + "/f.bin"), content);
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(statuses.empty());
  for (const std::string &progress : statuses) EXPECT_EQ(progress, std::to_string(-1.0));
  EXPECT_EQ(StatusNumber(task, "totalBytes"), -1);
}

TEST_F(FaultDownloadFixture, StatusIsPublishedOnlyWhenItChanged) {
  struct Seen {
    std::vector<std::string> texts;
  } seen;
  auto record = [](void *user, const char *, const char *, const char *, Dictionary *info) {
    // Keeps the whole status as text, so a change in any of the values described makes two
    // publications differ.
    if (info != nullptr) static_cast<Seen *>(user)->texts.push_back(TestDict_Describe(info));
    return true;
  };
  NotificationCenter_AddObserver("Download", "Status", &seen, record);
  server.SetResponse("/busy.bin", Answer(503, "busy"));
  // Retries without waits: many attempts a second, each a change. Waits for
  // several publications and for clearly more attempts than publications,
  // however fast this machine turns.
  auto started = std::chrono::steady_clock::now();
  Task *task = Start(Arguments("/busy.bin", "  allowSkip: true\n"));
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(runtime.PumpUntil(
      [&] { return seen.texts.size() >= 3 && server.RequestCount() > seen.texts.size() * 3; }));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Counted before the skip, so that whatever skipping and finishing publish does not weigh on the
  // rate.
  size_t before_skip = seen.texts.size();
  Notify(task, "Skip");
  ASSERT_TRUE(flow->FinishTask(task));
  NotificationCenter_RemoveObserver("Download", "Status", &seen, record);
  // One a second, the first at once.
  EXPECT_LE(static_cast<double>(before_skip), seconds + 1.5);
  // Starts at the second text, since each is compared with its predecessor; those published after
  // the skip are included.
  for (size_t i = 1; i < seen.texts.size(); i++) EXPECT_NE(seen.texts[i], seen.texts[i - 1]);
}

TEST_F(FaultDownloadFixture, MissingArgumentsEndAtOnce) {
  Task *task = Run("  url: \"" + server.Url("/f.bin") + "\"\n");
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(TaskLib_Errors(task), "Task_Error_MissingArg");
  EXPECT_EQ(flow->Logged("\"outputPath\" argument not defined"), 1);
  task = Run("  outputPath: \"" + out + "\"\n");
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(TaskLib_Errors(task), "Task_Error_MissingArg");
  // A URL that does not fit is refused, never cut.
  task = Run("  url: \"" + server.Url("/" + std::string(9000, 'a')) + "\"\n  outputPath: \"" + out +
             "\"\n");
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(TaskLib_Errors(task), "Task_Error_InvalidArg");
  // Only the start of the message is matched, as the port and the shortened URL follow it.
  EXPECT_EQ(flow->Logged("Url is too long - truncated http://127.0.0.1:"), 1);
  // Covers all three runs: each was refused before anything was sent.
  EXPECT_EQ(server.RequestCount(), 0u);
}

} // namespace
