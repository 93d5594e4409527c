// Hashed files on real files: step bounds, completion by callback and by
// notification, failures (empty path, missing file, a file that shrinks),
// cancelling and restarting.
#include "core/hashfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/core-class.h"
#include "core/core.h"
#include "core/crc.h"
#include "core/eventqueue.h"
#include "core/md5.h"
#include "core/notification.h"
#include "core/sha.h"
#include "core/thread.h"
#include "tests/support/child.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/temp_home.h"

namespace {

std::string Content(size_t size) {
  std::string data(size, '\0');
  for (size_t n = 0; n < size; n++) data[n] = static_cast<char>((n * 7 + n / 255) & 0xff);
  return data;
}

std::string DigestOf(const HashInterface *record, const std::string &data) {
  char out[2 * HASH_MAXSIZE + 1];
  EXPECT_TRUE(Hash_ComputeHex(record, data.data(), static_cast<int32_t>(data.size()), out,
                              sizeof(out)));
  return out;
}

struct Completion {
  int calls = 0;
  bool successful = false;
  HashFile *seen = nullptr;
  std::string digest;
};

void OnComplete(HashFile *hashfile, void *user, bool successful) {
  Completion *c = static_cast<Completion *>(user);
  c->calls++;
  c->successful = successful;
  c->seen = hashfile;
  // Callers read the digest only after a successful hashing.
  char digest[2 * HASH_MAXSIZE + 1];
  if (successful) {
    c->digest = HashFile_GetDigestHex(hashfile, digest, sizeof(digest)) ? digest : "(none)";
  }
}

// Steps until the object stops asking; returns the number of steps taken.
int StepToEnd(HashFile *hashfile) {
  int steps = 0;
  while (HashFile_Process(hashfile)) {
    steps++;
    if (steps > 1000) break;
  }
  return steps;
}

class HashFileTest : public ::testing::Test {
protected:
  std::string Write(const std::string &name, const std::string &data) {
    std::string path = home_.Join(name);
    EXPECT_TRUE(WriteTextFile(path, data));
    return path;
  }
  TempHome home_;
};

TEST_F(HashFileTest, StepsAreBoundedBy64KiB) {
  const struct {
    size_t size;
    int steps;
  } cases[] = {{0, 1}, {1, 1}, {65535, 1}, {65536, 1}, {65537, 2}, {200000, 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    std::string data = Content(c.size);
    std::string path = Write("file.bin", data);
    HashFile *hashfile = HashFile_Create();
    Completion done;
    HashFile_SetCompleteCallback(hashfile, &done, OnComplete);
    ASSERT_TRUE(HashFile_SetAlgorithm(hashfile, "sha256"));
    ASSERT_TRUE(HashFile_SetPath(hashfile, path.c_str()));
    ASSERT_TRUE(HashFile_Start(hashfile));
    EXPECT_TRUE(HashFile_IsRunning(hashfile));
    EXPECT_EQ(HashFile_GetSize(hashfile), static_cast<int64_t>(c.size));
    EXPECT_EQ(HashFile_GetRemaining(hashfile), static_cast<int64_t>(c.size));
    EXPECT_EQ(HashFile_GetError(hashfile), 0);
    EXPECT_EQ(done.calls, 0);
    EXPECT_EQ(StepToEnd(hashfile), c.steps);
    EXPECT_FALSE(HashFile_IsRunning(hashfile));
    EXPECT_EQ(HashFile_GetRemaining(hashfile), 0);
    EXPECT_EQ(HashFile_GetProcessed(hashfile), static_cast<int64_t>(c.size));
    EXPECT_EQ(done.calls, 1);
    EXPECT_TRUE(done.successful);
    EXPECT_EQ(done.seen, hashfile);
    EXPECT_EQ(done.digest, DigestOf(&Sha256_Interface, data));
    // The finished digest stays readable until the next restart.
    char again[2 * HASH_MAXSIZE + 1];
    ASSERT_TRUE(HashFile_GetDigestHex(hashfile, again, sizeof(again)));
    EXPECT_EQ(again, done.digest);
    EXPECT_FALSE(HashFile_Process(hashfile));
    HashFile_Release(&hashfile);
    EXPECT_EQ(hashfile, nullptr);
  }
}

TEST_F(HashFileTest, EveryAlgorithmAgreesWithTheOpensslTool) {
  std::string data = Content(150001);
  std::string path = Write("tool.bin", data);
  const struct {
    const char *name;
    const HashInterface *record;
    const char *option;
  } cases[] = {{"CRC", &Crc_Interface, nullptr},
               {"MD5", &Md5_Interface, "-md5"},
               {"SHA1", &Sha1_Interface, "-sha1"},
               {"SHA256", &Sha256_Interface, "-sha256"},
               {"SHA384", &Sha384_Interface, "-sha384"},
               {"SHA512", &Sha512_Interface, "-sha512"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HashFile *hashfile = HashFile_Create();
    ASSERT_TRUE(HashFile_SetAlgorithm(hashfile, c.name));
    ASSERT_TRUE(HashFile_SetPath(hashfile, path.c_str()));
    ASSERT_TRUE(HashFile_Start(hashfile));
    StepToEnd(hashfile);
    char digest[2 * HASH_MAXSIZE + 1];
    ASSERT_TRUE(HashFile_GetDigestHex(hashfile, digest, sizeof(digest)));
    EXPECT_EQ(std::string(digest), DigestOf(c.record, data));
    std::string output;
    if (c.option != nullptr && Openssl_Run({"dgst", c.option, "-r", path}, "", &output)) {
      EXPECT_EQ(std::string(digest), output.substr(0, output.find(' ')));
    }
    HashFile_Release(&hashfile);
  }
}

TEST_F(HashFileTest, EmptyPathCompletesUnsuccessfully) {
  HashFile *hashfile = HashFile_Create();
  Completion done;
  HashFile_SetCompleteCallback(hashfile, &done, OnComplete);
  ASSERT_TRUE(HashFile_SetHash(hashfile, &Sha1_Interface));
  EXPECT_TRUE(HashFile_Start(hashfile));
  EXPECT_EQ(done.calls, 1);
  EXPECT_FALSE(done.successful);
  EXPECT_FALSE(HashFile_IsRunning(hashfile));
  EXPECT_FALSE(HashFile_Process(hashfile));
  HashFile_Release(&hashfile);
}

TEST_F(HashFileTest, MissingFileFailsWithItsError) {
  HashFile *hashfile = HashFile_Create();
  Completion done;
  HashFile_SetCompleteCallback(hashfile, &done, OnComplete);
  ASSERT_TRUE(HashFile_SetHash(hashfile, &Sha1_Interface));
  std::string path = home_.Join("no-such-file");
  ASSERT_TRUE(HashFile_SetPath(hashfile, path.c_str()));
  EXPECT_FALSE(HashFile_Start(hashfile));
  EXPECT_EQ(HashFile_GetError(hashfile), 2); // file not found
  EXPECT_EQ(done.calls, 1);
  EXPECT_FALSE(done.successful);
  EXPECT_FALSE(HashFile_IsRunning(hashfile));
  // A later successful start clears the error.
  std::string real = Write("real.txt", "abc");
  ASSERT_TRUE(HashFile_SetPath(hashfile, real.c_str()));
  ASSERT_TRUE(HashFile_Start(hashfile));
  EXPECT_EQ(HashFile_GetError(hashfile), 0);
  StepToEnd(hashfile);
  EXPECT_EQ(done.calls, 2);
  EXPECT_TRUE(done.successful);
  EXPECT_EQ(done.digest, "a9993e364706816aba3e25717850c26c9cd0d89d");
  HashFile_Release(&hashfile);
}

TEST_F(HashFileTest, StartWhileRunningChangesNothing) {
  std::string path = Write("twice.bin", Content(100000));
  HashFile *hashfile = HashFile_Create();
  ASSERT_TRUE(HashFile_SetHash(hashfile, &Md5_Interface));
  ASSERT_TRUE(HashFile_SetPath(hashfile, path.c_str()));
  ASSERT_TRUE(HashFile_Start(hashfile));
  ASSERT_TRUE(HashFile_Process(hashfile));
  EXPECT_EQ(HashFile_GetRemaining(hashfile), 100000 - 65536);
  EXPECT_TRUE(HashFile_Start(hashfile));
  EXPECT_EQ(HashFile_GetRemaining(hashfile), 100000 - 65536);
  EXPECT_EQ(HashFile_GetProcessed(hashfile), 65536);
  StepToEnd(hashfile);
  char digest[33];
  ASSERT_TRUE(HashFile_GetDigestHex(hashfile, digest, sizeof(digest)));
  EXPECT_EQ(std::string(digest), DigestOf(&Md5_Interface, Content(100000)));
  HashFile_Release(&hashfile);
}

TEST_F(HashFileTest, CancelStopsWithoutReportAndAllowsAFreshStart) {
  std::string data = Content(150000);
  std::string path = Write("cancel.bin", data);
  HashFile *hashfile = HashFile_Create();
  Completion done;
  HashFile_SetCompleteCallback(hashfile, &done, OnComplete);
  ASSERT_TRUE(HashFile_SetHash(hashfile, &Sha512_Interface));
  ASSERT_TRUE(HashFile_SetPath(hashfile, path.c_str()));
  ASSERT_TRUE(HashFile_Start(hashfile));
  ASSERT_TRUE(HashFile_Process(hashfile));
  EXPECT_TRUE(HashFile_Cancel(hashfile));
  EXPECT_FALSE(HashFile_IsRunning(hashfile));
  EXPECT_STREQ(HashFile_GetPath(hashfile), "");
  EXPECT_FALSE(HashFile_Process(hashfile));
  EXPECT_EQ(done.calls, 0);
  // The launcher's pattern: cancel, set the path, start again.
  ASSERT_TRUE(HashFile_Cancel(hashfile));
  ASSERT_TRUE(HashFile_SetPath(hashfile, path.c_str()));
  ASSERT_TRUE(HashFile_Start(hashfile));
  StepToEnd(hashfile);
  EXPECT_EQ(done.calls, 1);
  EXPECT_TRUE(done.successful);
  EXPECT_EQ(done.digest, DigestOf(&Sha512_Interface, data));
  HashFile_Release(&hashfile);
}

// A file that ends before its recorded size can make no progress: the
// hashing ends unsuccessfully instead of stepping forever.
TEST_F(HashFileTest, FileThatShrinksEndsUnsuccessfully) {
  std::string path = Write("shrink.bin", Content(200000));
  HashFile *hashfile = HashFile_Create();
  Completion done;
  HashFile_SetCompleteCallback(hashfile, &done, OnComplete);
  ASSERT_TRUE(HashFile_SetHash(hashfile, &Sha256_Interface));
  ASSERT_TRUE(HashFile_SetPath(hashfile, path.c_str()));
  ASSERT_TRUE(HashFile_Start(hashfile));
  ASSERT_TRUE(HashFile_Process(hashfile));
  ASSERT_EQ(truncate(path.c_str(), 70000), 0);
  int steps = StepToEnd(hashfile);
  EXPECT_LE(steps, 2);
  EXPECT_EQ(done.calls, 1);
  EXPECT_FALSE(done.successful);
  EXPECT_NE(HashFile_GetError(hashfile), 0);
  EXPECT_FALSE(HashFile_IsRunning(hashfile));
  HashFile_Release(&hashfile);
}

TEST_F(HashFileTest, PathsAndAlgorithms) {
  HashFile *hashfile = HashFile_Create();
  std::string longest(1023, 'p');
  EXPECT_TRUE(HashFile_SetPath(hashfile, longest.c_str()));
  EXPECT_EQ(std::string(HashFile_GetPath(hashfile)), longest);
  // A cut path would name another file: refused, and nothing is kept.
  std::string too_long(1024, 'p');
  EXPECT_FALSE(HashFile_SetPath(hashfile, too_long.c_str()));
  EXPECT_STREQ(HashFile_GetPath(hashfile), "");
  EXPECT_FALSE(HashFile_SetAlgorithm(hashfile, "SHA224"));
  EXPECT_FALSE(HashFile_SetAlgorithm(hashfile, "Hash"));
  EXPECT_TRUE(HashFile_SetAlgorithm(hashfile, "Sha384"));
  HashFile_Release(&hashfile);
}

// The completion may drop the last reference; the object must not be used
// after the callback returns.
void ReleaseOnComplete(HashFile *hashfile, void *user, bool) {
  HashFile *copy = hashfile;
  HashFile_Release(&copy);
  *static_cast<bool *>(user) = true;
}

TEST_F(HashFileTest, CallbackMayReleaseTheObject) {
  std::string path = Write("release.bin", Content(10));
  HashFile *hashfile = HashFile_Create();
  bool released = false;
  HashFile_SetCompleteCallback(hashfile, &released, ReleaseOnComplete);
  ASSERT_TRUE(HashFile_SetHash(hashfile, &Crc_Interface));
  ASSERT_TRUE(HashFile_SetPath(hashfile, path.c_str()));
  ASSERT_TRUE(HashFile_Start(hashfile));
  EXPECT_TRUE(HashFile_Process(hashfile));
  EXPECT_TRUE(released);
}

TEST_F(HashFileTest, LogLinesOfTheFailures) {
  std::string log = home_.Join("hashfile.log");
  std::string missing = home_.Join("missing.bin");
  std::string present = Write("present.bin", Content(70000));
  ChildResult result = RunInChild([&]() -> int {
    Core_Init(log.c_str(), "1.0", DEBUG_FLAG_FILE);
    int failures = 0;
    HashFile *hashfile = HashFile_Create();
    HashFile_SetHash(hashfile, &Sha1_Interface);
    if (!HashFile_Start(hashfile)) failures |= 1;
    HashFile_SetPath(hashfile, missing.c_str());
    if (HashFile_Start(hashfile)) failures |= 2;
    HashFile_SetPath(hashfile, present.c_str());
    if (!HashFile_Start(hashfile) || !HashFile_Start(hashfile)) failures |= 4;
    HashFile_Cancel(hashfile);
    HashFile_Release(&hashfile);
    int code = Core_Uninit();
    return failures != 0 ? failures : code;
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
  std::string text = ReadTextFile(log);
  for (std::string line : {std::string("Path is empty."), "Unable to open file (" + missing + ").",
                           std::string("Already running.")}) {
    size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << text;
    size_t start = text.rfind('\n', at);
    std::string head = text.substr(start == std::string::npos ? 0 : start + 1, at);
    EXPECT_NE(head.find("HashFile."), std::string::npos) << head;
  }
}

TEST(HashFileDeathTest, StartWithoutAnAlgorithmAborts) {
  TempHome home;
  std::string path = home.Join("x.bin");
  ASSERT_TRUE(WriteTextFile(path, "x"));
  HashFile *hashfile = HashFile_Create();
  ASSERT_TRUE(HashFile_SetPath(hashfile, path.c_str()));
  EXPECT_DEATH(HashFile_Start(hashfile), "No hash algorithm set");
  EXPECT_DEATH(HashFile_Process(nullptr), "Pointer is NULL");
  HashFile_Release(&hashfile);
}

// ---- Tracked objects ---------------------------------------------------------------

struct Heard {
  std::vector<std::string> events;
};

bool OnHashFile(void *user, const char *type, const char *notification, const char *sender,
                Dictionary *info) {
  std::string line = std::string(type) + "." + notification + " " + sender;
  if (info != nullptr) line += " " + TestDict_Describe(info);
  static_cast<Heard *>(user)->events.push_back(line);
  return true;
}

class TrackedHashFileTest : public HashFileTest {
protected:
  void SetUp() override {
    Thread_Init();
    EventQueue_InitGlobal();
    ASSERT_TRUE(NotificationCenter_Init());
    ASSERT_TRUE(NotificationCenter_AddObserver("HashFile", "Start", &heard_, OnHashFile));
    ASSERT_TRUE(NotificationCenter_AddObserver("HashFile", "Complete", &heard_, OnHashFile));
  }
  void TearDown() override {
    NotificationCenter_Uninit();
    EventQueue_Flush(nullptr);
    EventQueue_UninitGlobal();
    Thread_Uninit();
  }
  Heard heard_;
};

TEST_F(TrackedHashFileTest, NotifiesStartAndCompleteInsteadOfCallingBack) {
  std::string data = Content(70000);
  std::string path = Write("tracked.bin", data);
  HashFile *hashfile = HashFile_CreateTracked();
  std::string id = reinterpret_cast<const char *>(hashfile);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), hashfile);
  Completion done;
  HashFile_SetCompleteCallback(hashfile, &done, OnComplete);
  ASSERT_TRUE(HashFile_SetAlgorithm(hashfile, "SHA256"));
  ASSERT_TRUE(HashFile_SetPath(hashfile, path.c_str()));
  ASSERT_TRUE(HashFile_Start(hashfile));
  StepToEnd(hashfile);
  // Delayed fires reach observers on the next pass of the owner thread. A
  // pass that outruns its time budget, as on a loaded machine, leaves the
  // rest to the next one; each pass delivers at least one.
  EXPECT_TRUE(heard_.events.empty());
  for (int pass = 0; pass < 10 && NotificationCenter_Process(); pass++) {
  }
  std::string digest = DigestOf(&Sha256_Interface, data);
  ASSERT_EQ(heard_.events.size(), 2u);
  EXPECT_EQ(heard_.events[0], "HashFile.Start " + id);
  EXPECT_EQ(heard_.events[1],
            "HashFile.Complete " + id + " {digest:\"" + digest + "\",successful:true}");
  EXPECT_EQ(done.calls, 0);
  // The reported digest can still be read by the script.
  char again[2 * HASH_MAXSIZE + 1];
  ASSERT_TRUE(HashFile_GetDigestHex(hashfile, again, sizeof(again)));
  EXPECT_EQ(std::string(again), digest);
  HashFile_Release(&hashfile);
  EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), nullptr);
}

TEST_F(TrackedHashFileTest, FailureReportsAnEmptyDigest) {
  HashFile *hashfile = HashFile_CreateTracked();
  std::string id = reinterpret_cast<const char *>(hashfile);
  ASSERT_TRUE(HashFile_SetAlgorithm(hashfile, "MD5"));
  std::string missing = home_.Join("gone.bin");
  ASSERT_TRUE(HashFile_SetPath(hashfile, missing.c_str()));
  EXPECT_FALSE(HashFile_Start(hashfile));
  NotificationCenter_Process();
  ASSERT_EQ(heard_.events.size(), 1u);
  EXPECT_EQ(heard_.events[0], "HashFile.Complete " + id + " {digest:\"\",successful:false}");
  HashFile_Release(&hashfile);
}

} // namespace
