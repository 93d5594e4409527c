// The File object on real files: modes and the files they create, sharing
// between openers (in this process and in another one), the open retries
// counted through the retry hook, the stream operations and their errors,
// and the misuse that ends the process.
#include "core/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "core/linux/platform.h"
#include "core/stream.h"
#include "tests/support/child.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

// Stops at the first false from File_Read, which is both the end of the file and a failure, so a
// read error shows only as missing text. It starts at the current position, and appending by count
// keeps zero bytes.
std::string ReadAll(File *file) {
  std::string text;
  char buffer[64];
  int32_t count = 0;
  while (File_Read(file, buffer, sizeof(buffer), &count)) text.append(buffer, count);
  return text;
}

// Comparing the count as well makes a short write a failure even if File_Write were to return
// true. The size goes through int32_t, so the text must stay below 2 GiB.
bool WriteText(File *file, const std::string &text) {
  int32_t count = 0;
  return File_Write(file, text.data(), static_cast<int32_t>(text.size()), &count) &&
         count == static_cast<int32_t>(text.size());
}

// Gives a test one File object that starts closed and is closed and deleted afterwards, even when
// an ASSERT ends the test early. Tests that need a second opener create and delete that one
// themselves.
class FileObjectTest : public ::testing::Test {
protected:
  void SetUp() override { file_ = File_Create(); }
  void TearDown() override {
    if (file_ != nullptr) {
      // Closing comes first because deleting an open file writes a "not properly closed" report. A
      // file that is already closed, or was never opened, can be closed again without harm.
      File_Close(file_);
      File_Delete(&file_);
    }
  }

  TempTree tree_;
  // The count of pauses runs on through the whole test and is not reset by a new open, so tests
  // with several opens compare against the running total.
  RetryCounter retries_;
  // File_Delete sets this to null, which is how a test that deletes the file itself keeps TearDown
  // from doing it twice.
  File *file_ = nullptr;
};

// ---- Modes ------------------------------------------------------------------------

struct ModeCase {
  const char *name;
  // A sum of bits: 0x01 read, 0x02 write, 0x04 text, 0x08 truncate, 0x10 append, 0x20 shared read,
  // 0x40 shared write. So 0x16 is 0x02 + 0x04 + 0x10, write text append.
  uint32_t mode;
  bool exists;             // the file is there before the open
  bool opens;              // the open succeeds
  // This and the next field are looked at only in rows where the open succeeds.
  const char *after_write; // content after writing "XY" (NULL: writing fails)
  bool reads;              // reading works
};

// An existing file holds "hello".
const ModeCase kModeCases[] = {
    {"read", 0x01, true, true, nullptr, true},
    {"read missing", 0x01, false, false, nullptr, false},
    {"shared read", 0x20, true, true, nullptr, true},
    {"read, others read", 0x21, true, true, nullptr, true},
    {"write only", 0x02, true, true, "XYllo", false},
    {"write only creates", 0x02, false, true, "XY", false},
    {"read write creates", 0x03, false, true, "XY", true},
    {"read write, others read", 0x22, true, true, "XYllo", true},
    {"read write, others read and write", 0x62, true, true, "XYllo", true},
    {"write truncate", 0x0A, true, true, "XY", false},
    {"write text append", 0x16, true, true, "helloXY", false},
    {"write text append creates", 0x16, false, true, "XY", false},
    {"read write append", 0x13, true, true, "helloXY", true},
    {"read write append never creates", 0x13, false, false, nullptr, false},
    {"shared write without the write bit never creates", 0x40, false, false, nullptr, false},
};

// Without append or truncate, writing starts at 0 and overwrites, so "hello" becomes "XYllo";
// append gives "helloXY" and truncate leaves "XY". Plain write creates a missing file, also with
// text and append (0x16), but read and write with append (0x13) does not. The rows share one File,
// so a row that opens has to close it before the next.
TEST_F(FileObjectTest, ModesDecideCreationAccessAndPosition) {
  for (const ModeCase &c : kModeCases) {
    SCOPED_TRACE(c.name);
    // The row's index in the table gives it a file of its own, so nothing written by an earlier
    // row can make a missing file exist.
    std::string path = tree_.Path(std::string("mode-") + std::to_string(&c - kModeCases));
    // Write takes a path relative to the root, so the root and the slash after it are cut off.
    if (c.exists) tree_.Write(path.substr(tree_.root().size() + 1), "hello");
    ASSERT_EQ(File_Open(file_, path.c_str(), c.mode), c.opens);
    if (!c.opens) {
      EXPECT_FALSE(File_IsOpen(file_));
      // The rows that fail to open all start without a file, so this shows that the failed open
      // did not create one.
      EXPECT_FALSE(PathExists(path));
      continue;
    }
    EXPECT_TRUE(File_IsOpen(file_));
    int32_t count = 0;
    bool wrote = File_Write(file_, "XY", 2, &count);
    EXPECT_EQ(wrote, c.after_write != nullptr);
    if (!wrote) {
      EXPECT_NE(File_GetLastError(file_), 0);
    }
    char byte = 0;
    // After the write the position is behind "XY". In a newly created file that is the end, and a
    // read there would return false even in a mode that can read.
    ASSERT_TRUE(File_Seek(file_, 0, 0));
    EXPECT_EQ(File_Read(file_, &byte, 1, &count), c.reads);
    EXPECT_TRUE(File_Close(file_));
    // Where writing is refused, the old content has to come through whole.
    EXPECT_EQ(ReadTextFile(path), c.after_write != nullptr ? c.after_write : "hello");
  }
  // The failing rows fail because the file is missing, and that is not retried.
  EXPECT_EQ(retries_.pauses(), 0);
}

TEST_F(FileObjectTest, CreatedFileIsAnOrdinaryFileUnderTheUmask) {
  mode_t old = umask(022);
  std::string path = tree_.Path("created");
  ASSERT_TRUE(File_Open(file_, path.c_str(), FILE_MODE_WRITE));
  // The mask belongs to the whole process and matters only when the file is created, so it is put
  // back right after the open.
  umask(old);
  // 0644 is what is left of 0666 once the mask 022 is taken away.
  EXPECT_EQ(PermissionsOf(path), 0644u);
}

TEST_F(FileObjectTest, TextModeKeepsEveryByte) {
  std::string path = tree_.Path("text");
  ASSERT_TRUE(File_Open(file_, path.c_str(), FILE_MODE_WRITE | FILE_MODE_TEXT));
  // These are the bytes a translating text mode would touch: a carriage return before a line feed,
  // a lone line feed, and 0x1A, which some systems take as the end of a text file.
  ASSERT_TRUE(WriteText(file_, "a\r\nb\n\x1a"));
  File_Close(file_);
  EXPECT_EQ(ReadTextFile(path), "a\r\nb\n\x1a");
}

// None of the three folders exists, so the open has to make the whole chain before it can create
// the file.
TEST_F(FileObjectTest, MissingParentsAreCreatedForANewFile) {
  std::string path = tree_.Path("one/two/three/new.txt");
  ASSERT_TRUE(File_Open(file_, path.c_str(), FILE_MODE_WRITE));
  ASSERT_TRUE(WriteText(file_, "data"));
  File_Close(file_);
  EXPECT_EQ(ReadTextFile(path), "data");
}

TEST_F(FileObjectTest, PathsAreExpandedAndBackslashesAreSeparators) {
  TempHome home;
  ASSERT_TRUE(File_Open(file_, "~\\docs\\note.txt", FILE_MODE_WRITE));
  EXPECT_EQ(std::string(File_GetPath(file_)), home.path() + "/docs/note.txt");
  File_Close(file_);
  EXPECT_TRUE(PathExists(home.path() + "/docs/note.txt"));
  // The folder x does not exist, so the file system itself could not walk through "x\\..". The
  // open works because "." and ".." are resolved in the text of the path first:
  // docs/./x/../note.txt becomes docs/note.txt.
  ASSERT_TRUE(
      File_Open(file_, (home.path() + "\\docs\\.\\x\\..\\note.txt").c_str(), FILE_MODE_READ));
  EXPECT_EQ(std::string(File_GetPath(file_)), home.path() + "/docs/note.txt");
}

TEST_F(FileObjectTest, APathThatDoesNotFitIsNeverCut) {
  std::string path = tree_.root() + "/" + std::string(1100, 'a');
  EXPECT_FALSE(File_Open(file_, path.c_str(), FILE_MODE_WRITE));
  EXPECT_EQ(File_GetLastError(file_), static_cast<int32_t>(PLATFORM_ERROR_FILENAME_EXCED_RANGE));
  // An empty tree shows that no file was made under a shortened name either.
  EXPECT_TRUE(ListTree(tree_.root()).empty());
}

// ---- Failures and retries ---------------------------------------------------------

TEST_F(FileObjectTest, MissingFileFailsAtOnceWithAReport) {
  LogCapture log(tree_.Path("log/out.log"));
  std::string path = tree_.Path("missing.txt");
  EXPECT_FALSE(File_Open(file_, path.c_str(), 0x21));
  EXPECT_EQ(File_GetLastError(file_), static_cast<int32_t>(PLATFORM_ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(Platform_IsErrorMissing(File_GetLastError(file_)));
  EXPECT_EQ(retries_.pauses(), 0);
  // The error is printed twice, in decimal and as eight hex digits.
  EXPECT_EQ(log.Count("Unable to open file [" + path + "][00000000](2 : 00000002)"), 1);
  EXPECT_EQ(log.Count("Retrying open file"), 0);
}

TEST_F(FileObjectTest, QuietModeLogsNothingForAMissingFile) {
  LogCapture log(tree_.Path("log/out.log"));
  std::string path = tree_.Path("missing/dir/file.txt");
  EXPECT_FALSE(File_Open(file_, path.c_str(), 0x21 | FILE_MODE_QUIET_MISSING));
  // Here a folder on the way is missing, which is a different error from a missing last part (file
  // not found).
  EXPECT_EQ(File_GetLastError(file_), static_cast<int32_t>(PLATFORM_ERROR_PATH_NOT_FOUND));
  // The path itself contains "missing", so a report that named it would be found here.
  EXPECT_EQ(log.Matching("missing").size(), 0u);
}

// The number of attempts is not set here, so this pins the default: 20 attempts with 19 pauses
// between them.
TEST_F(FileObjectTest, AFileHeldExclusivelyIsRetriedTwentyTimes) {
  std::string path = tree_.Write("busy.txt", "content");
  File *holder = File_Create();
  // 0x03 has neither share bit, so while the holder is open other File openers are refused, even
  // for reading.
  ASSERT_TRUE(File_Open(holder, path.c_str(), 0x03));
  {
    LogCapture log(tree_.Path("log/out.log"));
    EXPECT_FALSE(File_Open(file_, path.c_str(), 0x21));
    EXPECT_EQ(File_GetLastError(file_), static_cast<int32_t>(PLATFORM_ERROR_SHARING_VIOLATION));
    // There is no pause after the last attempt, hence 19 and not 20, and the delay does not grow
    // from one to the next.
    EXPECT_EQ(retries_.delays(), std::vector<uint32_t>(19, 1000));
    std::vector<std::string> lines = log.Matching("Retrying open file");
    ASSERT_EQ(lines.size(), 19u);
    // The number in parentheses counts from 0, so the 19 lines run from (0) to (18). Err 32 is the
    // sharing violation.
    EXPECT_NE(lines.front().find("Retrying open file (" + path + ") (0) [Err: 32]"),
              std::string::npos);
    EXPECT_NE(lines.back().find("(18) [Err: 32]"), std::string::npos);
    // Failed attempts log only a retry line; the final report comes once, when the open gives up.
    EXPECT_EQ(log.Count("Unable to open file [" + path + "]"), 1);
  }
  File_Close(holder);
  File_Delete(&holder);
  EXPECT_EQ(ReadTextFile(path), "content");
}

// Two pipes keep the processes in step: through held the child says that it has the file, and
// through release the parent tells it to let go. Without the first, the parent might try the open
// before the child holds anything.
TEST_F(FileObjectTest, AFileHeldByAnotherProcessOpensOnceReleased) {
  std::string path = tree_.Write("shared.txt", "content");
  int held[2];
  int release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    File *holder = File_Create();
    // An 'x' tells the parent that the child could not get the file, so the test stops there and
    // does not go on to wait for a conflict that cannot happen.
    char byte = File_Open(holder, path.c_str(), 0x03) ? 'h' : 'x';
    if (write(held[1], &byte, 1) != 1) _exit(2);
    // Blocks with the file still open until the parent writes its byte.
    if (read(release[0], &byte, 1) != 1) _exit(3);
    File_Close(holder);
    // _exit skips the destructors and exit handlers, so the child does not clean up the temporary
    // tree or run the rest of the test program.
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(held[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'h');
  // The other process lets go during the third pause.
  retries_.OnPause([&](int number) {
    if (number != 3) return;
    char go = 'g';
    ASSERT_EQ(write(release[1], &go, 1), 1);
    int status = 0;
    // Waiting for the child to exit makes sure the file is free before the next attempt; the byte
    // alone would leave a race.
    waitpid(child, &status, 0);
  });
  EXPECT_TRUE(File_Open(file_, path.c_str(), 0x21));
  // Attempts 1 to 3 fail, the file is released during pause 3, and attempt 4 opens it.
  EXPECT_EQ(retries_.pauses(), 3);
  EXPECT_EQ(ReadAll(file_), "content");
  for (int fd : {held[0], held[1], release[0], release[1]}) close(fd);
}

TEST_F(FileObjectTest, OpenAttemptsFollowTheSettingAndTheRetryCheck) {
  std::string path = tree_.Write("busy.txt", "content");
  File *holder = File_Create();
  ASSERT_TRUE(File_Open(holder, path.c_str(), 0x02));
  // The setting counts attempts, not repeats: 3 gives two pauses.
  File_SetRetries(file_, 3);
  EXPECT_FALSE(File_Open(file_, path.c_str(), 0x20));
  EXPECT_EQ(retries_.pauses(), 2);
  // A single attempt has nothing to wait for, so the running total stays at 2. The same holds for
  // 0 below.
  File_SetRetries(file_, 1);
  EXPECT_FALSE(File_Open(file_, path.c_str(), 0x20));
  EXPECT_EQ(retries_.pauses(), 2);
  File_SetRetries(file_, 0);
  EXPECT_FALSE(File_Open(file_, path.c_str(), 0x20));
  EXPECT_EQ(retries_.pauses(), 2);
  // An error the check does not pass ends the attempts at once.
  File_SetRetryCheckHook([](uint32_t error) { return error != PLATFORM_ERROR_SHARING_VIOLATION; });
  // Twenty attempts would allow 19 pauses, but the check now turns down the very error this open
  // meets, so the total does not move.
  File_SetRetries(file_, 20);
  EXPECT_FALSE(File_Open(file_, path.c_str(), 0x20));
  EXPECT_EQ(retries_.pauses(), 2);
  File_Close(holder);
  File_Delete(&holder);
}

// Links that lead nowhere: each case makes its links (target, link) in the
// tree and opens the path.
struct BrokenLinkCase {
  const char *name;
  // A link's target need not exist when the link is made, which is what lets the loops and
  // dangling links be built in order.
  std::vector<std::pair<const char *, const char *>> links;
  const char *path;
  uint32_t mode;
  // A loop cannot be resolved, a target missing only its last part is a file not found, and a
  // target whose folder is missing is a path not found.
  uint32_t error;
};

const BrokenLinkCase kBrokenLinkCases[] = {
    {"loop of two", {{"b", "a"}, {"a", "b"}}, "a", FILE_MODE_READ,
     PLATFORM_ERROR_CANT_RESOLVE_FILENAME},
    {"link to itself", {{"self", "self"}}, "self", FILE_MODE_READ | FILE_MODE_SHARED_READ,
     PLATFORM_ERROR_CANT_RESOLVE_FILENAME},
    {"loop, opened to write", {{"b", "a"}, {"a", "b"}}, "a", FILE_MODE_WRITE,
     PLATFORM_ERROR_CANT_RESOLVE_FILENAME},
    {"loop on the way", {{"b", "a"}, {"a", "b"}}, "a/file.txt", FILE_MODE_READ,
     PLATFORM_ERROR_CANT_RESOLVE_FILENAME},
    {"dangling", {{"missing.txt", "link"}}, "link", FILE_MODE_READ,
     PLATFORM_ERROR_FILE_NOT_FOUND},
    {"chain ending dangling", {{"missing.txt", "l2"}, {"l2", "l1"}}, "l1", FILE_MODE_READ,
     PLATFORM_ERROR_FILE_NOT_FOUND},
    {"read write, never creating", {{"missing.txt", "link"}}, "link",
     FILE_MODE_READ | FILE_MODE_WRITE | FILE_MODE_APPEND, PLATFORM_ERROR_FILE_NOT_FOUND},
    {"target in a missing folder", {{"nodir/file.txt", "link"}}, "link", FILE_MODE_READ,
     PLATFORM_ERROR_PATH_NOT_FOUND},
    {"target in a missing folder, opened to write", {{"nodir/file.txt", "link"}}, "link",
     FILE_MODE_WRITE, PLATFORM_ERROR_PATH_NOT_FOUND},
    {"through a link to a missing folder", {{"nodir", "dirlink"}}, "dirlink/file.txt",
     FILE_MODE_READ, PLATFORM_ERROR_PATH_NOT_FOUND},
};

TEST_F(FileObjectTest, ALinkThatLeadsNowhereFailsAtOnce) {
  for (const BrokenLinkCase &c : kBrokenLinkCases) {
    SCOPED_TRACE(c.name);
    // The rows reuse names such as "a" and "link", so each one gets a fresh tree.
    TempTree tree;
    for (const auto &[target, link] : c.links) tree.MakeLink(target, link);
    std::string path = tree.Path(c.path);
    int before = retries_.pauses();
    // The log goes into the fixture's tree, so the row's own tree holds only its links and
    // whatever the open might wrongly create.
    LogCapture log(tree_.Path(std::string("log/") + c.name + ".log"));
    EXPECT_FALSE(File_Open(file_, path.c_str(), c.mode));
    EXPECT_EQ(File_GetLastError(file_), static_cast<int32_t>(c.error));
    EXPECT_EQ(retries_.pauses(), before);
    EXPECT_EQ(log.Count("Retrying open file"), 0);
    char code[32];
    // Builds the end of the report from the expected error: 2 gives "](2 : 00000002)".
    snprintf(code, sizeof(code), "](%u : %.8X)", c.error, c.error);
    EXPECT_EQ(log.Count("Unable to open file [" + path + "]"), 1);
    EXPECT_EQ(log.Count(code), 1);
    // Nothing is made on the link's behalf.
    EXPECT_FALSE(PathExists(tree.Path("nodir")));
    EXPECT_FALSE(PathExists(tree.Path("missing.txt")));
  }
}

// The link resolves here, so the failure is the target's sharing violation, which can pass with
// time: 4 attempts, 3 pauses.
TEST_F(FileObjectTest, ALinkWhoseTargetIsHeldIsStillRetried) {
  std::string path = tree_.Write("busy.txt", "content");
  std::string link = tree_.MakeLink("busy.txt", "link");
  File *holder = File_Create();
  ASSERT_TRUE(File_Open(holder, path.c_str(), 0x03));
  File_SetRetries(file_, 4);
  EXPECT_FALSE(File_Open(file_, link.c_str(), FILE_MODE_READ));
  EXPECT_EQ(File_GetLastError(file_), static_cast<int32_t>(PLATFORM_ERROR_SHARING_VIOLATION));
  EXPECT_EQ(retries_.pauses(), 3);
  File_Close(holder);
  File_Delete(&holder);
}

// Modes of two openers of the same file, in order, and whether the second gets in while the first
// is still open.
struct ShareCase {
  uint32_t first;
  uint32_t second;
  bool opens;
};

// The test works both ways: what either opener does must be shared by the other. 0x21 then 0x02
// fails because the first shares only reading. 0x62 then 0x21 fails although the first shares
// everything, because the second does not share the writing that the first can do. 0x62 twice
// works, as both read, write and share both.
const ShareCase kShareCases[] = {
    {0x21, 0x21, true},  {0x21, 0x20, true},  {0x21, 0x02, false}, {0x21, 0x22, false},
    {0x62, 0x62, true},  {0x62, 0x21, false}, {0x22, 0x21, false}, {0x22, 0x01, false},
    {0x03, 0x21, false}, {0x20, 0x62, false}, {0x60, 0x62, true},
};

TEST_F(FileObjectTest, SharingBetweenOpeners) {
  std::string path = tree_.Write("shared.txt", "content");
  for (const ShareCase &c : kShareCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.first << " then " << c.second);
    File *first = File_Create();
    ASSERT_TRUE(File_Open(first, path.c_str(), c.first));
    // One attempt is enough, since the holder stays open throughout and waiting could not change
    // the result.
    File_SetRetries(file_, 1);
    EXPECT_EQ(File_Open(file_, path.c_str(), c.second), c.opens);
    if (!c.opens) {
      EXPECT_EQ(File_GetLastError(file_), static_cast<int32_t>(PLATFORM_ERROR_SHARING_VIOLATION));
    }
    // Runs for the refused rows too, where nothing is open and closing does no harm. Both openers
    // must be gone before the next row, or they would take part in its sharing.
    File_Close(file_);
    File_Close(first);
    File_Delete(&first);
  }
  EXPECT_EQ(ReadTextFile(path), "content");
}

TEST_F(FileObjectTest, ADirectoryIsNotOpenedAsAFile) {
  std::string path = tree_.MakeDir("folder");
  File_SetRetries(file_, 2);
  EXPECT_FALSE(File_Open(file_, path.c_str(), FILE_MODE_READ));
  EXPECT_EQ(File_GetLastError(file_), static_cast<int32_t>(PLATFORM_ERROR_ACCESS_DENIED));
  // Unlike a missing file, access denied is retried: two attempts, one pause.
  EXPECT_EQ(retries_.pauses(), 1);
}

TEST_F(FileObjectTest, LinksAreFollowedUnlessTheModeRefusesThem) {
  std::string target = tree_.Write("target.txt", "0123456789");
  std::string link = tree_.MakeLink("target.txt", "link.txt");
  ASSERT_TRUE(File_Open(file_, link.c_str(), FILE_MODE_READ));
  int64_t size = 0;
  EXPECT_TRUE(File_GetSize(file_, &size));
  EXPECT_EQ(size, 10);
  EXPECT_EQ(ReadAll(file_), "0123456789");
  File_Close(file_);

  // Refusing to follow gives the same error as a loop of links, and it is final, so there is no
  // pause.
  EXPECT_FALSE(File_Open(file_, link.c_str(), FILE_MODE_READ | FILE_MODE_NO_FOLLOW));
  EXPECT_EQ(retries_.pauses(), 0);
  EXPECT_EQ(File_GetLastError(file_), static_cast<int32_t>(PLATFORM_ERROR_CANT_RESOLVE_FILENAME));
  // A write through a refused link never reaches its target.
  EXPECT_FALSE(
      File_Open(file_, link.c_str(), FILE_MODE_WRITE | FILE_MODE_TRUNCATE | FILE_MODE_NO_FOLLOW));
  EXPECT_EQ(ReadTextFile(target), "0123456789");
}

// ---- Reading, writing, positions --------------------------------------------------

TEST_F(FileObjectTest, ReadAtTheEndIsFalseWithoutAnError) {
  std::string path = tree_.Write("abc.txt", "abc");
  ASSERT_TRUE(File_Open(file_, path.c_str(), FILE_MODE_READ));
  char buffer[8];
  // Starts at a value no read would give, so the checks show that the count was really set.
  int32_t count = -1;
  EXPECT_TRUE(File_Read(file_, buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 3);
  EXPECT_FALSE(File_Read(file_, buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 0);
  // Count 0 with error 0 is how a caller tells the end of the file from a failed read; both return
  // false.
  EXPECT_EQ(File_GetLastError(file_), 0);
}

TEST_F(FileObjectTest, PeekLeavesThePositionWhereItWas) {
  std::string path = tree_.Write("peek.txt", "0123456789");
  ASSERT_TRUE(File_Open(file_, path.c_str(), FILE_MODE_READ));
  ASSERT_TRUE(File_Seek(file_, 2, 0));
  char buffer[8];
  int32_t count = 0;
  // Eight bytes from position 2 are exactly the rest of the file, so the peek runs right up to the
  // end and still has to come back to 2.
  EXPECT_TRUE(File_Peek(file_, buffer, 8, &count));
  EXPECT_EQ(std::string(buffer, count), "23456789");
  int64_t position = 0;
  EXPECT_TRUE(File_Tell(file_, &position));
  EXPECT_EQ(position, 2);
  EXPECT_TRUE(File_Read(file_, buffer, 3, &count));
  EXPECT_EQ(std::string(buffer, count), "234");
}

TEST_F(FileObjectTest, SizeAtOpenAndCurrentLength) {
  std::string path = tree_.Write("grow.txt", "12345");
  ASSERT_TRUE(File_Open(file_, path.c_str(), 0x03));
  ASSERT_TRUE(File_Seek(file_, 0, 2));
  ASSERT_TRUE(WriteText(file_, "67890"));
  // Position 3 is neither the start nor the end, so the Tell below would notice if asking for the
  // length had moved it.
  ASSERT_TRUE(File_Seek(file_, 3, 0));
  int64_t size = 0;
  EXPECT_TRUE(File_GetSize(file_, &size));
  // File_GetSize still gives the 5 bytes found at the open; File_GetLength sees the 5 added since
  // and gives 10.
  EXPECT_EQ(size, 5);
  EXPECT_TRUE(File_GetLength(file_, &size));
  EXPECT_EQ(size, 10);
  int64_t position = 0;
  EXPECT_TRUE(File_Tell(file_, &position));
  EXPECT_EQ(position, 3);
}

TEST_F(FileObjectTest, SeekOrigins) {
  std::string path = tree_.Write("seek.txt", "0123456789");
  ASSERT_TRUE(File_Open(file_, path.c_str(), FILE_MODE_READ));
  // The order matters, because origin 1 counts from where the previous row stopped: 4, then 4 + 2
  // = 6, then 6 - 3 = 3. Origin 2 counts from the end: 10 - 2 = 8. Position 20 shows that seeking
  // past the end is allowed.
  struct {
    int64_t offset;
    int32_t origin;
    int64_t expected;
  } const cases[] = {{4, 0, 4}, {2, 1, 6}, {-3, 1, 3}, {-2, 2, 8}, {0, 2, 10}, {20, 0, 20}};
  for (const auto &c : cases) {
    ASSERT_TRUE(File_Seek(file_, c.offset, c.origin));
    int64_t position = 0;
    ASSERT_TRUE(File_Tell(file_, &position));
    EXPECT_EQ(position, c.expected);
  }
  EXPECT_FALSE(File_Seek(file_, -1, 0));
  EXPECT_EQ(File_GetLastError(file_), static_cast<int32_t>(PLATFORM_ERROR_INVALID_PARAMETER));
  // Origins are 0, 1 and 2; another value is refused.
  EXPECT_FALSE(File_Seek(file_, 0, 7));
  // Each operation starts clean.
  EXPECT_TRUE(File_Seek(file_, 0, 0));
  EXPECT_EQ(File_GetLastError(file_), 0);
}

TEST_F(FileObjectTest, TruncateAtThePositionOrAnOffset) {
  std::string path = tree_.Write("cut.txt", "0123456789");
  ASSERT_TRUE(File_Open(file_, path.c_str(), 0x03));
  ASSERT_TRUE(File_Seek(file_, 7, 0));
  // Cuts at the current position, so 7 bytes remain. File_TruncateAt takes its own offset, and a
  // negative one fails and leaves the content alone.
  EXPECT_TRUE(File_Truncate(file_));
  EXPECT_EQ(ReadTextFile(path), "0123456");
  EXPECT_TRUE(File_TruncateAt(file_, 2));
  EXPECT_EQ(ReadTextFile(path), "01");
  EXPECT_FALSE(File_TruncateAt(file_, -5));
  EXPECT_EQ(ReadTextFile(path), "01");
}

TEST_F(FileObjectTest, AShortWriteReportsTheBytesWritten) {
  std::string path = tree_.Path("limited.bin");
  // A file-size limit of 4 bytes lets the first 4 of 10 bytes through.
  ChildResult result = RunInChild([&]() {
    // By default this signal ends a process that writes past the limit. Ignored, it lets the write
    // fail with an error that File_Write can report.
    signal(SIGXFSZ, SIG_IGN);
    // Both the soft and the hard limit. They hold for the whole process and a lowered hard limit
    // cannot normally be raised again, which is why this runs in a child.
    struct rlimit limit = {4, 4};
    // Each failing step returns a code of its own, so the exit code names the step that went
    // wrong.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    File *file = File_Create();
    if (!File_Open(file, path.c_str(), FILE_MODE_WRITE)) return 11;
    int32_t count = -1;
    // The system takes the first 4 bytes without an error and refuses only the rest. The result is
    // false, but the count still says how much reached the file.
    if (File_Write(file, "0123456789", 10, &count)) return 12;
    if (count != 4) return 13;
    if (File_GetLastError(file) != static_cast<int32_t>(PLATFORM_ERROR_FILE_TOO_LARGE)) return 14;
    File_Close(file);
    File_Delete(&file);
    return 0;
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(ReadTextFile(path), "0123");
}

TEST_F(FileObjectTest, OperationsWithoutAnOpenFile) {
  LogCapture log(tree_.Path("log/out.log"));
  char buffer[4];
  int32_t count = -1;
  EXPECT_FALSE(File_Read(file_, buffer, 4, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(File_GetLastError(file_), static_cast<int32_t>(PLATFORM_ERROR_INVALID_HANDLE));
  EXPECT_FALSE(File_Peek(file_, buffer, 4, &count));
  EXPECT_FALSE(File_Write(file_, "ab", 2, &count));
  EXPECT_EQ(File_GetLastError(file_), static_cast<int32_t>(PLATFORM_ERROR_INVALID_HANDLE));
  EXPECT_FALSE(File_Seek(file_, 0, 0));
  int64_t position = 5;
  EXPECT_FALSE(File_Tell(file_, &position));
  EXPECT_EQ(position, 0);
  EXPECT_FALSE(File_Flush(file_));
  // Closing with nothing open counts as success and logs no report.
  EXPECT_TRUE(File_Close(file_));
  EXPECT_FALSE(File_IsOpen(file_));
  EXPECT_EQ(File_GetPath(file_), nullptr);
  // Two, because File_Peek reports itself as a read. The brackets are empty as no path has been
  // set.
  EXPECT_EQ(log.Count("No file handle is open - cannot read [] (4)"), 2);
  EXPECT_EQ(log.Count("No file handle is open - cannot write [] (2)"), 1);
  EXPECT_EQ(log.Count("No file handle is open - cannot seek"), 1);
  EXPECT_EQ(log.Count("No file handle is open - cannot tell"), 1);
  EXPECT_EQ(log.Count("No file handle is open - cannot flush"), 1);
  // Reports carry the class name and the instance.
  std::string identity = "File." + std::string(reinterpret_cast<const char *>(file_), 8) + " - ";
  // Two reads, a write, a seek, a tell and a flush make 6; the close and the two queries add none.
  EXPECT_EQ(log.Count(identity + "No file handle is open"), 6);
}

TEST_F(FileObjectTest, ReopenAfterCloseAndFlush) {
  std::string first = tree_.Write("first.txt", "one");
  std::string second = tree_.Path("second.txt");
  ASSERT_TRUE(File_Open(file_, first.c_str(), FILE_MODE_READ));
  EXPECT_EQ(ReadAll(file_), "one");
  ASSERT_TRUE(File_Close(file_));
  // Opening the same object again is allowed only after the close above; without it the process
  // would end.
  ASSERT_TRUE(File_Open(file_, second.c_str(), 0x22));
  ASSERT_TRUE(WriteText(file_, "two"));
  EXPECT_TRUE(File_Flush(file_));
  EXPECT_EQ(std::string(File_GetPath(file_)), second);
  EXPECT_EQ(ReadTextFile(second), "two");
}

TEST_F(FileObjectTest, ModifiedTimeOfTheOpenFile) {
  std::string path = tree_.Write("dated.txt", "x");
  ASSERT_TRUE(SetModifiedSeconds(path, 1500000000));
  double seconds = 0;
  // Without an open file there is no time to give, even though the file exists on disk.
  EXPECT_FALSE(File_GetModifiedTimeOpen(file_, &seconds));
  ASSERT_TRUE(File_Open(file_, path.c_str(), FILE_MODE_READ));
  EXPECT_TRUE(File_GetModifiedTimeOpen(file_, &seconds));
  // Whole seconds of this size fit a double exactly, so comparing for equality works.
  EXPECT_EQ(seconds, 1500000000.0);
}

TEST_F(FileObjectTest, TheStreamInterfaceReachesTheFile) {
  std::string path = tree_.Path("stream.txt");
  ASSERT_TRUE(File_Open(file_, path.c_str(), 0x03));
  Stream *stream = File_GetStream(file_);
  int32_t count = 0;
  // Three bytes of UTF-8 byte order mark and four of text.
  EXPECT_TRUE(Stream_Write(stream, "\xEF\xBB\xBFtext", 7, &count));
  EXPECT_TRUE(Stream_Flush(stream));
  int64_t size = 0;
  EXPECT_TRUE(Stream_GetSize(stream, &size));
  EXPECT_EQ(size, 7);
  EXPECT_TRUE(Stream_Seek(stream, 0, STREAM_SEEK_SET));
  int32_t encoding = 0;
  int32_t consumed = 0;
  // Reading the mark moves the position past its 3 bytes, so what follows starts at "text".
  EXPECT_TRUE(Stream_ReadByteOrderMark(stream, &encoding, &consumed));
  EXPECT_EQ(encoding, STREAM_ENCODING_UTF8);
  char buffer[8];
  EXPECT_TRUE(Stream_Peek(stream, buffer, 4, &count));
  // The peek before it did not move, so this gets the same 4 bytes although 8 are asked for, and
  // ends at 3 + 4 = 7.
  EXPECT_TRUE(Stream_Read(stream, buffer, sizeof(buffer), &count));
  EXPECT_EQ(std::string(buffer, count), "text");
  int64_t position = 0;
  EXPECT_TRUE(Stream_Tell(stream, &position));
  EXPECT_EQ(position, 7);
  EXPECT_TRUE(Stream_IsOpen(stream));
  // The stream and the File share one open file, so closing through the stream closes the File as
  // well.
  EXPECT_TRUE(Stream_Close(stream));
  EXPECT_FALSE(File_IsOpen(file_));
  // A failure's error is the stream's error.
  EXPECT_FALSE(Stream_Read(stream, buffer, 1, &count));
  EXPECT_EQ(Stream_GetLastError(stream), static_cast<int32_t>(PLATFORM_ERROR_INVALID_HANDLE));
}

TEST_F(FileObjectTest, DeletingAnOpenFileClosesItAndSaysSo) {
  LogCapture log(tree_.Path("log/out.log"));
  std::string path = tree_.Path("left-open.txt");
  ASSERT_TRUE(File_Open(file_, path.c_str(), FILE_MODE_WRITE));
  ASSERT_TRUE(WriteText(file_, "kept"));
  EXPECT_TRUE(File_Delete(&file_));
  EXPECT_EQ(file_, nullptr);
  // The report is the only sign of the missing close: the delete still succeeds and the written
  // data is kept.
  EXPECT_EQ(log.Count("File not properly closed on delete [" + path + "]"), 1);
  EXPECT_EQ(ReadTextFile(path), "kept");
}

TEST_F(FileObjectTest, AReferenceKeepsTheFileAlive) {
  // There are now two references, so two deletes are needed. The first returns false because the
  // object lives on, yet it clears the pointer it was given; the second drops the last reference
  // and returns true.
  Class_AddRef(file_);
  File *copy = file_;
  EXPECT_FALSE(File_Delete(&copy));
  EXPECT_EQ(copy, nullptr);
  EXPECT_TRUE(File_Delete(&file_));
}

// ---- Misuse -----------------------------------------------------------------------

TEST(FileObjectDeathTest, MisuseEndsTheProcess) {
  // This test does not use the fixture, so it makes its own tree. EXPECT_DEATH runs its statement
  // in a child process, and the File objects made there vanish with it.
  TempTree tree;
  std::string path = tree.Write("a.txt", "a");
  EXPECT_DEATH(
      {
        File *file = File_Create();
        File_Open(file, path.c_str(), FILE_MODE_READ);
        File_Open(file, "/other/b.txt", FILE_MODE_READ);
      },
      "Assertion failed \\(self->handle == 0\\) Previous file \\[.*a.txt\\] must be closed "
      "before opening \\[/other/b.txt\\]");
  EXPECT_DEATH(
      {
        File *file = File_Create();
        File_Open(file, path.c_str(), 0);
      },
      "Unknown mode \\[0\\]");
  // 132 is 4 + 128, text and quiet. Neither bit asks for reading or writing, so together they are
  // no more a mode than 0 is.
  EXPECT_DEATH(
      {
        File *file = File_Create();
        File_Open(file, path.c_str(), FILE_MODE_TEXT | FILE_MODE_QUIET_MISSING);
      },
      "Unknown mode \\[132\\]");
  EXPECT_DEATH(File_Open(nullptr, path.c_str(), FILE_MODE_READ), "Pointer is NULL");
  EXPECT_DEATH(
      {
        File *file = File_Create();
        File_Open(file, nullptr, FILE_MODE_READ);
      },
      "Pointer is NULL");
  // No file is open either, which alone would only return false. That the process ends shows that
  // the null buffer is checked first.
  EXPECT_DEATH(
      {
        File *file = File_Create();
        File_Read(file, nullptr, 1, nullptr);
      },
      "Pointer is NULL");
  // Both are objects of this library, but of different classes. The cast gets past the compiler,
  // so the check at run time has to catch it, even in a plain query.
  EXPECT_DEATH(
      {
        DirectoryList *list = DirectoryList_Create();
        File_IsOpen(reinterpret_cast<File *>(list));
      },
      "Class mismatch pointer");
}

} // namespace
