// The file primitives on real files in a fresh temporary folder: descriptors
// and share modes, stat records and attributes, times, copy, move, rename,
// delete, folders, enumeration, free space, links, and the system's error
// numbers of the failures.
#include "core/linux/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/file_tree.h"
#include "tests/support/temp_home.h"

namespace {

// 0x180 is octal 0600, read and write for the owner alone. The first test creates a file with it
// and expects those same bits back from the stat record.
constexpr int32_t kOwnerReadWrite = 0x180;

// Gives each test a private folder under /tmp: SetUp creates it and stores its name in root_, the
// helpers build paths below it, and TearDown removes the whole tree. The helpers make and examine
// entries with plain system calls or the test support functions rather than the layer under test,
// so a mistake in the layer cannot hide itself in the preparation.
class PlatformFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = "/tmp/kvt-files-XXXXXX";
    // mkdtemp writes the chosen name over the six X characters in place, which is why it gets the
    // string's own writable buffer. root_ takes the name only after that has succeeded.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { RemoveTree(root_); }

  // Joins without looking at the argument, so Path("") is the folder itself with a trailing slash.
  // The open failure table uses that to name a folder.
  std::string Path(const std::string &relative) const { return root_ + "/" + relative; }
  std::string Write(const std::string &relative, const std::string &text) {
    std::string path = Path(relative);
    // EXPECT rather than ASSERT, here and in the next two helpers: an ASSERT returns without a
    // value and so cannot stand in a function that returns the path.
    EXPECT_TRUE(WriteTextFile(path, text)) << path;
    return path;
  }
  std::string MakeDir(const std::string &relative) {
    std::string path = Path(relative);
    // The mode passes through the process umask. The stat table expects 0755 from such a folder,
    // so it relies on a umask that clears none of those bits, as the common 022 does.
    EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    return path;
  }
  // Takes the target first, as symlink() does. The target text is stored as given and need not
  // exist: a relative one is resolved from the folder that holds the link, which is how the loops
  // and dangling links below are made.
  std::string MakeLink(const std::string &target, const std::string &relative) {
    std::string path = Path(relative);
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
  }
  static bool Exists(const std::string &path) {
    struct stat st;
    // lstat does not follow the last link, so a dangling link counts as existing. Tests can
    // therefore tell whether a link itself is gone, apart from its target.
    return lstat(path.c_str(), &st) == 0;
  }

  std::string root_;
};

// ---- Descriptors ------------------------------------------------------------------

TEST_F(PlatformFileTest, CreateWriteSeekReadAndSize) {
  std::string path = Path("data.bin");
  int fd = Platform_OpenFd(path.c_str(), O_RDWR | O_CREAT, PLATFORM_SHARE_DENY_NONE,
                           kOwnerReadWrite);
  ASSERT_GE(fd, 0);
  // The flags passed to the open hold no O_CLOEXEC, so the bit found here has to come from the
  // layer. Without it a descriptor would stay open in any program the process later starts.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "every descriptor is close-on-exec";
  ASSERT_EQ(write(fd, "hello world", 11), 11);
  ASSERT_EQ(lseek(fd, 6, SEEK_SET), 6);
  char buffer[16] = {};
  // The text is 11 bytes long and the position is 6, so only 5 bytes come back for a request of
  // 16. The buffer began zeroed, which ends the string for the comparison that follows.
  ASSERT_EQ(read(fd, buffer, sizeof(buffer)), 5);
  EXPECT_STREQ(buffer, "world");

  // The file ends at the current position, or at a given size.
  ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
  // The position is 5, so this cuts "hello world" to "hello". The next call takes an explicit
  // length instead and cuts it again to 2.
  EXPECT_TRUE(Platform_TruncateFd(fd));
  PlatformStat st;
  ASSERT_TRUE(Platform_Stat(path.c_str(), &st));
  EXPECT_EQ(st.Size, 5);
  EXPECT_TRUE(Platform_SetEndOfFile(fd, 2));
  ASSERT_TRUE(Platform_Stat(path.c_str(), &st));
  EXPECT_EQ(st.Size, 2);
  // A negative length is refused with an error number, and the record read just before still
  // describes the file. The permission check after the close uses that record.
  EXPECT_FALSE(Platform_SetEndOfFile(fd, -1));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_INVALID_PARAMETER);
  close(fd);

  // The created file has the permission asked for.
  EXPECT_EQ(st.Mode & 0777, 0600);
}

// Follows one file position through a file of ten digits: seek to 3, peek without moving, read 2
// to reach 5, then go 2 back from the end to 8. Each digit equals its own offset, so a wrong
// position shows directly in the bytes read.
TEST_F(PlatformFileTest, ReadPeekSeekFlushAndCloseThroughTheLayer) {
  std::string path = Write("data.bin", "0123456789");
  int fd = Platform_OpenFd(path.c_str(), PLATFORM_OPEN_READ_WRITE, PLATFORM_SHARE_DENY_NONE, 0);
  ASSERT_GE(fd, 0);
  char buffer[8] = {};
  EXPECT_EQ(Platform_SeekFd(fd, 3, PLATFORM_SEEK_SET), 3);
  // A peek reads at the position and leaves it there; a read moves it.
  EXPECT_EQ(Platform_ReadFd(fd, buffer, 4, true), 4);
  EXPECT_EQ(std::string(buffer, 4), "3456");
  EXPECT_EQ(Platform_ReadFd(fd, buffer, 2, false), 2);
  EXPECT_EQ(std::string(buffer, 2), "34");
  // A seek by 0 from the current position only asks where it is: 3 from the first seek plus the 2
  // bytes read. Had the peek moved the position, the answer would be 9.
  EXPECT_EQ(Platform_SeekFd(fd, 0, PLATFORM_SEEK_CUR), 5);
  EXPECT_EQ(Platform_SeekFd(fd, -2, PLATFORM_SEEK_END), 8);
  // Eight bytes are asked for at offset 8 of 10. The 2 that remain are a success, and only the
  // next read, with nothing left, gives 0.
  EXPECT_EQ(Platform_ReadFd(fd, buffer, sizeof(buffer), false), 2);
  EXPECT_EQ(Platform_ReadFd(fd, buffer, sizeof(buffer), false), 0) << "the end of the file";
  EXPECT_EQ(Platform_ReadFd(fd, buffer, sizeof(buffer), true), 0);
  // Failures carry the system's numbers.
  EXPECT_EQ(Platform_SeekFd(fd, 0, 3), -1);
  // Linux itself knows a seek origin numbered 3 (SEEK_DATA), so passing the number straight to
  // lseek would not give this refusal. The layer takes just its own origins.
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Platform_SeekFd(fd, -1, PLATFORM_SEEK_SET), -1);
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(Platform_FlushFile(fd));
  EXPECT_TRUE(Platform_CloseFd(fd));
  // This relies on nothing opening a file between the two closes. The kernel hands out the lowest
  // free number, so a new open could make the old number valid again and the second close would
  // hit that file.
  EXPECT_FALSE(Platform_CloseFd(fd)) << "closed already";
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_INVALID_HANDLE);
  EXPECT_EQ(Platform_ReadFd(fd, buffer, 1, false), -1);
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_INVALID_HANDLE);
  EXPECT_FALSE(Platform_FlushFile(-1));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_INVALID_HANDLE);
  // -1 counts as no descriptor at all and closes with success, whereas a number that was once open
  // and is now stale fails with the invalid handle error.
  EXPECT_TRUE(Platform_CloseFd(-1)) << "nothing to close";
}

// The kernel answers ENOENT both when the last name of a path is missing and when a folder on the
// way is. The layer has to tell them apart even behind a link: "dangling" lacks only its file and
// gives file not found, while "into-missing-folder" lacks the folder nodir and gives path not
// found. A loop of links has an error of its own.
TEST_F(PlatformFileTest, OpenThroughALinkThatLeadsNowhereNamesWhatIsMissing) {
  MakeDir("dir");
  MakeLink("loop-b", "loop-a");
  MakeLink("loop-a", "loop-b");
  MakeLink("missing.txt", "dangling");
  MakeLink("dir/missing.txt", "dangling-in-dir");
  MakeLink("nodir/file.txt", "into-missing-folder");
  MakeLink(Path("nodir/deeper/file.txt"), "absolute-into-missing-folder");
  struct {
    const char *name;
    int flags;
    uint32_t error;
  } const cases[] = {
      {"loop-a", PLATFORM_OPEN_READ, PLATFORM_ERROR_CANT_RESOLVE_FILENAME},
      {"loop-a", PLATFORM_OPEN_WRITE | PLATFORM_OPEN_CREATE, PLATFORM_ERROR_CANT_RESOLVE_FILENAME},
      {"dangling", PLATFORM_OPEN_READ, PLATFORM_ERROR_FILE_NOT_FOUND},
      {"dangling-in-dir", PLATFORM_OPEN_READ_WRITE, PLATFORM_ERROR_FILE_NOT_FOUND},
      {"into-missing-folder", PLATFORM_OPEN_READ, PLATFORM_ERROR_PATH_NOT_FOUND},
      {"into-missing-folder", PLATFORM_OPEN_WRITE | PLATFORM_OPEN_CREATE,
       PLATFORM_ERROR_PATH_NOT_FOUND},
      {"absolute-into-missing-folder", PLATFORM_OPEN_READ, PLATFORM_ERROR_PATH_NOT_FOUND},
  };
  for (const auto &c : cases) {
    // Clears the number left by the previous row. Two neighbouring rows expect the same error, so
    // a call that set nothing could otherwise pass on the old value.
    Platform_SetLastError(0);
    EXPECT_EQ(Platform_OpenFd(Path(c.name).c_str(), c.flags, PLATFORM_SHARE_DENY_NONE,
                              kOwnerReadWrite),
              -1)
        << c.name;
    EXPECT_EQ(Platform_GetLastError(), c.error) << c.name;
  }
  // One of the rows asked for creation through a link into nodir. Creating a file must not create
  // the folders that lead to it.
  EXPECT_FALSE(Exists(Path("nodir")));
  // A dangling link whose folder exists is followed to create its target.
  int fd = Platform_OpenFd(Path("dangling").c_str(), PLATFORM_OPEN_WRITE | PLATFORM_OPEN_CREATE,
                           PLATFORM_SHARE_DENY_NONE, kOwnerReadWrite);
  EXPECT_GE(fd, 0);
  Platform_CloseFd(fd);
  EXPECT_TRUE(Exists(Path("missing.txt")));
}

// Each row is one open that must fail, with its own error number. Path("") names the test folder,
// which cannot be opened for writing and counts as access denied. A name below a regular file
// counts as a missing path, and 0x99 is no share mode, so it is an invalid parameter although the
// file itself could be opened.
TEST_F(PlatformFileTest, OpenFailuresCarryTheSystemNumbers) {
  std::string file = Write("file.txt", "x");
  std::string link = MakeLink(file, "link.txt");
  struct {
    std::string path;
    int flags;
    int32_t share;
    uint32_t error;
  } const cases[] = {
      {Path("missing.txt"), O_RDONLY, PLATFORM_SHARE_DENY_NONE, PLATFORM_ERROR_FILE_NOT_FOUND},
      {Path("nodir/missing.txt"), O_RDONLY, PLATFORM_SHARE_DENY_NONE,
       PLATFORM_ERROR_PATH_NOT_FOUND},
      {Path("nodir/new.txt"), O_WRONLY | O_CREAT, PLATFORM_SHARE_DENY_NONE,
       PLATFORM_ERROR_PATH_NOT_FOUND},
      {file + "/below", O_RDONLY, PLATFORM_SHARE_DENY_NONE, PLATFORM_ERROR_PATH_NOT_FOUND},
      {file, O_WRONLY | O_CREAT | O_EXCL, PLATFORM_SHARE_DENY_NONE, PLATFORM_ERROR_FILE_EXISTS},
      {link, O_RDONLY | O_NOFOLLOW, PLATFORM_SHARE_DENY_NONE,
       PLATFORM_ERROR_CANT_RESOLVE_FILENAME},
      {Path(""), O_WRONLY, PLATFORM_SHARE_DENY_NONE, PLATFORM_ERROR_ACCESS_DENIED},
      {file, O_RDONLY, 0x99, PLATFORM_ERROR_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    Platform_SetLastError(0);
    EXPECT_EQ(Platform_OpenFd(c.path.c_str(), c.flags, c.share, kOwnerReadWrite), -1) << c.path;
    EXPECT_EQ(Platform_GetLastError(), c.error) << c.path;
  }
  // Without O_NOFOLLOW the link is followed.
  int fd = Platform_OpenFd(link.c_str(), O_RDONLY, PLATFORM_SHARE_DENY_NONE, 0);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST_F(PlatformFileTest, AccessDeniedEvenForRoot) {
  // The kernel refuses to delete a process file whoever asks.
  EXPECT_FALSE(Platform_DeleteFile(-1, "/proc/self/status"));
  // Here -1 means that the path names the file. The layer's calls that take both a descriptor and
  // a path use the descriptor when there is one, and the path may then be null.
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_ACCESS_DENIED);
}

// mkdtemp makes the test folder with mode 0700. The child may run as another user, so the folder
// is first changed to 0711: that lets others pass through to "closed" without letting them list
// it. Without this step the calls would be denied at the outer folder and prove nothing about the
// inner one.
TEST_F(PlatformFileTest, AccessDeniedByPermissions) {
  // Permission bits do not bind root: the calls run in a child that gave up
  // root's rights, on a folder it owns without write permission.
  ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
  std::string dir = MakeDir("closed");
  std::string file = Write("closed/file.txt", "x");
  // Only root can give a folder away. Any other user already owns it and keeps its rights in the
  // child, so the step is not needed there.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.c_str(), UnprivilegedUid(), UnprivilegedGid()), 0);
  }
  // Comes after the file was written, because 0500 takes away the right to add or remove names.
  // Both the creation and the deletion below need that right on the folder, whatever the file's
  // own mode is.
  ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
  std::string created = Path("closed/new.txt");
  // The result comes back as a plain number, so each step returns its own: 1 or 2 points at the
  // creation, 3 or 4 at the deletion, an odd one at the call and an even one at its error.
  int code = RunUnprivileged([&]() {
    if (Platform_OpenFd(created.c_str(), O_WRONLY | O_CREAT, PLATFORM_SHARE_DENY_NONE,
                        kOwnerReadWrite) != -1)
      return 1;
    if (Platform_GetLastError() != PLATFORM_ERROR_ACCESS_DENIED) return 2;
    if (Platform_DeleteFile(-1, file.c_str())) return 3;
    if (Platform_GetLastError() != PLATFORM_ERROR_ACCESS_DENIED) return 4;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Exists(file));
  EXPECT_FALSE(Exists(created));
  // Gives the owner write permission back. TearDown could not delete the file inside the folder
  // without it, unless it runs as root.
  chmod(dir.c_str(), 0700);
}

// ---- Share modes --------------------------------------------------------------------

struct ShareCase {
  // The flags say what an opener wants to do with the file, and the share value says what it
  // forbids the others.
  int first_flags;
  int32_t first_share;
  int second_flags;
  int32_t second_share;
  // What is expected while the first opener still holds the file. Once that one has closed, the
  // second must succeed in every row.
  bool second_opens;
};

// The rule behind the rows: two openers fit together when neither forbids an access that the other
// one has. For example, a writer that denies nothing followed by a reader that denies writing
// fails, since the second forbids what the first already does. Two write-only openers that both
// deny reading fit, because neither of them reads.
const ShareCase kShareCases[] = {
    // Readers that keep writers out share with each other...
    {O_RDONLY, PLATFORM_SHARE_DENY_WRITE, O_RDONLY, PLATFORM_SHARE_DENY_WRITE, true},
    // ...but not with a writer, whatever the writer allows.
    {O_RDONLY, PLATFORM_SHARE_DENY_WRITE, O_RDWR, PLATFORM_SHARE_DENY_WRITE, false},
    {O_RDONLY, PLATFORM_SHARE_DENY_WRITE, O_WRONLY, PLATFORM_SHARE_DENY_NONE, false},
    {O_WRONLY, PLATFORM_SHARE_DENY_NONE, O_RDONLY, PLATFORM_SHARE_DENY_WRITE, false},
    // Openers that deny nothing share, write-only ones included.
    {O_RDONLY, PLATFORM_SHARE_DENY_NONE, O_RDONLY, PLATFORM_SHARE_DENY_NONE, true},
    {O_WRONLY, PLATFORM_SHARE_DENY_NONE, O_WRONLY, PLATFORM_SHARE_DENY_NONE, true},
    {O_RDWR, PLATFORM_SHARE_DENY_NONE, O_WRONLY | O_APPEND, PLATFORM_SHARE_DENY_NONE, true},
    // An exclusive opener keeps everyone out.
    {O_RDWR, PLATFORM_SHARE_DENY_READ_WRITE, O_RDONLY, PLATFORM_SHARE_DENY_NONE, false},
    {O_WRONLY, PLATFORM_SHARE_DENY_READ_WRITE, O_WRONLY, PLATFORM_SHARE_DENY_NONE, false},
    {O_RDONLY, PLATFORM_SHARE_DENY_NONE, O_WRONLY, PLATFORM_SHARE_DENY_READ_WRITE, false},
    // Denying reads keeps readers out but lets writers in.
    {O_RDONLY, PLATFORM_SHARE_DENY_READ, O_RDONLY, PLATFORM_SHARE_DENY_NONE, false},
    {O_RDONLY, PLATFORM_SHARE_DENY_READ, O_WRONLY, PLATFORM_SHARE_DENY_NONE, true},
    {O_WRONLY, PLATFORM_SHARE_DENY_READ, O_WRONLY, PLATFORM_SHARE_DENY_READ, true},
};

TEST_F(PlatformFileTest, ShareModesBetweenOpeners) {
  std::string path = Write("shared.txt", "content");
  for (const ShareCase &c : kShareCases) {
    SCOPED_TRACE(testing::Message() << "first " << c.first_flags << "/" << c.first_share
                                    << " second " << c.second_flags << "/" << c.second_share);
    // Both openers are in one process. Classic POSIX record locks belong to the process and would
    // never conflict here, so share modes cannot rest on those: they have to hold between single
    // descriptors.
    int first = Platform_OpenFd(path.c_str(), c.first_flags, c.first_share, 0);
    ASSERT_GE(first, 0);
    int second = Platform_OpenFd(path.c_str(), c.second_flags, c.second_share, 0);
    EXPECT_EQ(second >= 0, c.second_opens);
    if (second >= 0) {
      close(second);
    } else {
      EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_SHARING_VIOLATION);
    }
    // A plain close(), with no call into the layer. The hold must therefore end with the
    // descriptor itself, or the open that follows would still be refused.
    close(first);
    // Once the first opener is gone the second always gets in.
    second = Platform_OpenFd(path.c_str(), c.second_flags, c.second_share, 0);
    EXPECT_GE(second, 0);
    if (second >= 0) close(second);
  }
}

TEST_F(PlatformFileTest, RefusedOpenDoesNotTruncate) {
  std::string path = Write("kept.txt", "precious");
  int holder = Platform_OpenFd(path.c_str(), O_RDONLY, PLATFORM_SHARE_DENY_WRITE, 0);
  ASSERT_GE(holder, 0);
  // With O_TRUNC handed straight to the kernel, the file would be empty before any share check
  // could refuse the opener. Truncation has to wait until the opener has been let in.
  EXPECT_EQ(Platform_OpenFd(path.c_str(), O_WRONLY | O_TRUNC, PLATFORM_SHARE_DENY_NONE, 0), -1);
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ReadTextFile(path), "precious");
  close(holder);
  // The same call once the holder is gone. It does empty the file, so the delayed truncation is
  // not simply lost.
  int fd = Platform_OpenFd(path.c_str(), O_WRONLY | O_TRUNC, PLATFORM_SHARE_DENY_NONE, 0);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(ReadTextFile(path), "");
}

// The child opens the file exclusively and reports with one byte, the parent tries its own open,
// then sends a byte that lets the child leave. The two blocking reads fix this order, so the test
// needs no sleeps.
TEST_F(PlatformFileTest, ShareModeHoldsAcrossProcesses) {
  std::string path = Write("locked.txt", "x");
  // One pipe each way; the unused ends are closed so that a child that dies
  // early gives the parent an end of file instead of a hang.
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(to_parent[0]);
    close(to_child[1]);
    int fd = Platform_OpenFd(path.c_str(), O_RDWR, PLATFORM_SHARE_DENY_READ_WRITE, 0);
    // The child reports a failed open as well, so the parent sees 'n' at once instead of waiting
    // for a byte that would never come.
    char ready = fd >= 0 ? 'y' : 'n';
    if (write(to_parent[1], &ready, 1) != 1) _exit(2);
    char done;
    if (read(to_child[0], &done, 1) != 1) _exit(3);
    // _exit ends the child on the spot. It runs neither the rest of the test program nor TearDown,
    // which would remove the folder while the parent is still using it.
    _exit(0);
  }
  close(to_parent[1]);
  close(to_child[0]);
  // Starts as 0: if the child dies before writing, the read returns 0 bytes, this value stays, and
  // the comparison with 'y' fails too.
  char ready = 0;
  EXPECT_EQ(read(to_parent[0], &ready, 1), 1);
  EXPECT_EQ(ready, 'y');
  EXPECT_EQ(Platform_OpenFd(path.c_str(), O_RDONLY, PLATFORM_SHARE_DENY_NONE, 0), -1);
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_SHARING_VIOLATION);
  EXPECT_EQ(write(to_child[1], "d", 1), 1);
  close(to_child[1]);
  close(to_parent[0]);
  int status = 0;
  // The wait has to come before the open below. Until the child has ended, its descriptor may
  // still keep the file locked.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's exit released its hold.
  int fd = Platform_OpenFd(path.c_str(), O_RDONLY, PLATFORM_SHARE_DENY_NONE, 0);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST(PlatformFileDeathTest, SetEndOfFileNeedsADescriptor) {
  // A negative descriptor is a programming mistake and ends the process with this message. A
  // negative length on a valid descriptor only returns false with an error number, as the first
  // test shows.
  EXPECT_DEATH(Platform_SetEndOfFile(-1, 0), "Pointer is NULL");
}

// ---- Stat records and attributes ------------------------------------------------------

TEST_F(PlatformFileTest, StatRecords) {
  std::string file = Write("file.txt", "12345");
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  std::string dir = MakeDir("dir");
  std::string dir_link = MakeLink(dir, "dir-link");
  std::string file_link = MakeLink(file, "file-link");
  std::string dangling = MakeLink(Path("nowhere"), "dangling");

  // One table for the three stat functions, which share a signature and so can be passed as
  // pointers. They differ only on links: for "dir-link" the first shows link and folder bits
  // together, the second the link alone, and the third the folder with its own 0755.
  struct {
    std::string path;
    bool (*stat_function)(const char *, PlatformStat *);
    bool ok;
    uint16_t mode; // the type bits and the permission bits
    // Folders and links are expected to show 0, although the kernel reports a size of its own for
    // them, such as the length of the target text for a link.
    int64_t size;
  } const cases[] = {
      {file, Platform_Stat, true, 0640, 5},
      {file, Platform_Lstat, true, 0640, 5},
      {file, Platform_StatFollow, true, 0640, 5},
      {dir, Platform_Stat, true, PLATFORM_MODE_DIRECTORY | 0755, 0},
      // A link to a folder shows both bits; lstat only the link; following
      // it gives the folder.
      {dir_link, Platform_Stat, true, PLATFORM_MODE_LINK | PLATFORM_MODE_DIRECTORY | 0777, 0},
      {dir_link, Platform_Lstat, true, PLATFORM_MODE_LINK | 0777, 0},
      {dir_link, Platform_StatFollow, true, PLATFORM_MODE_DIRECTORY | 0755, 0},
      {file_link, Platform_Stat, true, PLATFORM_MODE_LINK | 0777, 0},
      {file_link, Platform_StatFollow, true, 0640, 5},
      {dangling, Platform_Lstat, true, PLATFORM_MODE_LINK | 0777, 0},
      {dangling, Platform_StatFollow, false, 0, 0},
      {Path("missing"), Platform_Stat, false, 0, 0},
  };
  for (const auto &c : cases) {
    PlatformStat st;
    // Fills the record with a pattern that is no expected value. The rows that fail also compare
    // mode, size and time with 0, so a function that returned early without clearing the record
    // would be caught.
    memset(&st, 0xAB, sizeof(st));
    EXPECT_EQ(c.stat_function(c.path.c_str(), &st), c.ok) << c.path;
    EXPECT_EQ(st.Mode, c.mode) << c.path << " mode " << std::oct << st.Mode;
    EXPECT_EQ(st.Size, c.size) << c.path;
    if (c.ok) {
      // Holds for the folders as well, although many file systems count 2 links or more for a
      // folder. The layer gives fixed values for the link count and the inode and does not pass on
      // the kernel's.
      EXPECT_EQ(st.LinkCount, 1);
      EXPECT_EQ(st.Inode, 0);
      EXPECT_EQ(st.RawDevice, st.Drive);
      EXPECT_GT(st.ModifyTime, 0);
    } else {
      EXPECT_EQ(st.ModifyTime, 0) << "a failed stat leaves a zeroed record";
    }
  }
  // A regular file never shows a type bit, so tests for 0xA000 stay exact.
  PlatformStat st;
  ASSERT_TRUE(Platform_Stat(file.c_str(), &st));
  // 0xF000 covers the type part of the mode. The kernel marks a regular file there with 0x8000,
  // and the layer leaves that out, so a plain file's mode is its permission bits alone.
  EXPECT_EQ(st.Mode & 0xF000, 0);

  EXPECT_TRUE(Platform_LstatExists(dangling.c_str()));
  EXPECT_FALSE(Platform_LstatExists(Path("missing").c_str()));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_FILE_NOT_FOUND);
}

// Checks how entry flags follow from mode, type and name. A leading dot means hidden, and for
// "/.config/" that has to be found before the trailing slash, while the final "." of "dir/." is no
// hidden name. A link to a folder is only a link, without the directory flag.
TEST_F(PlatformFileTest, AttributesAndEntryFlags) {
  std::string file = Write("file.txt", "x");
  std::string read_only = Write("ro.txt", "x");
  // Root may write to such a file in spite of its mode, so the flag must come from the permission
  // bits and not from asking whether writing would be allowed.
  ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
  std::string hidden = Write(".hidden", "x");
  std::string dir = MakeDir("dir");
  std::string hidden_dir = MakeDir(".config");
  std::string dir_link = MakeLink(dir, "dir-link");

  struct {
    std::string path;
    uint32_t flags;
  } const cases[] = {
      {file, 0},
      {read_only, PLATFORM_ENTRY_READONLY},
      {hidden, PLATFORM_ENTRY_HIDDEN},
      {dir, PLATFORM_ENTRY_DIRECTORY},
      {dir + "/", PLATFORM_ENTRY_DIRECTORY},
      {hidden_dir + "/", PLATFORM_ENTRY_DIRECTORY | PLATFORM_ENTRY_HIDDEN},
      {dir + "/.", PLATFORM_ENTRY_DIRECTORY},
      {dir_link, PLATFORM_ENTRY_LINK},
  };
  for (const auto &c : cases) {
    // Starts with bits that no row expects, so that even the row for a plain file, whose answer is
    // 0, shows that the function stored a value.
    uint32_t flags = 0xFFFF;
    EXPECT_TRUE(Platform_GetAttributes(-1, c.path.c_str(), &flags)) << c.path;
    EXPECT_EQ(flags, c.flags) << c.path;
    EXPECT_TRUE(Platform_Exists(c.path.c_str())) << c.path;
  }
  uint32_t flags = 0;
  EXPECT_FALSE(Platform_GetAttributes(-1, file.c_str(), nullptr));
  EXPECT_FALSE(Platform_GetAttributes(-1, Path("missing").c_str(), &flags));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(Platform_Exists(Path("missing/deeper").c_str()));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_PATH_NOT_FOUND);

  // Through a descriptor.
  int fd = open(read_only.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Platform_GetAttributes(fd, nullptr, &flags));
  EXPECT_EQ(flags, PLATFORM_ENTRY_READONLY);
  close(fd);

  // The system's attribute values map one to one; a reparse point is never
  // also a directory.
  struct {
    uint32_t attributes;
    uint32_t flags;
  } const mapping[] = {
      {0x400 | 0x10, 0x20}, {0x10, 0x10}, {0x4, 0x04}, {0x1, 0x01},
      {0x2, 0x02},          {0x4000, 0x40}, {0x80, 0}, {0x4017, 0x57},
  };
  // Trace of the combined row: 0x4017 is 0x4000, 0x10, 0x4, 0x2 and 0x1, which become 0x40, 0x10,
  // 0x4, 0x2 and 0x1, together 0x57. In the first row 0x10 is dropped because 0x400 is set too,
  // leaving just 0x20. 0x80 has no flag and gives 0.
  for (const auto &m : mapping) {
    EXPECT_TRUE(Platform_AttributesToFlags(m.attributes, &flags));
    EXPECT_EQ(flags, m.flags) << std::hex << m.attributes;
  }
}

TEST_F(PlatformFileTest, PermissionBitsAreSetWhole) {
  std::string folder = MakeDir("folder");
  std::string link = MakeLink(folder, "link");
  // The full set of bits is replaced by each call, the special ones included: 02751 sets the
  // set-group-ID bit, and the 01700 that follows leaves the sticky bit and nothing of the earlier
  // value.
  EXPECT_TRUE(Platform_SetPermissionBits(folder.c_str(), 02751));
  EXPECT_EQ(PermissionsOf(folder), 02751u);
  // Through a link, the target's bits change.
  EXPECT_TRUE(Platform_SetPermissionBits(link.c_str(), 01700));
  EXPECT_EQ(PermissionsOf(folder), 01700u);
  // Bits beyond the permission bits are not the mode's to set.
  EXPECT_TRUE(Platform_SetPermissionBits(folder.c_str(), 0170755));
  // 0170755 carries type bits above the 07777 that chmod can set. They are dropped and 0755 is
  // applied, rather than the call being refused.
  EXPECT_EQ(PermissionsOf(folder), 0755u);
  EXPECT_FALSE(Platform_SetPermissionBits(Path("missing").c_str(), 0644));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(Platform_SetPermissionBits(nullptr, 0644));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_INVALID_PARAMETER);
}

TEST_F(PlatformFileTest, ReadOnlyThroughModeAndAttributes) {
  std::string file = Write("file.txt", "x");
  ASSERT_EQ(chmod(file.c_str(), 0664), 0);
  PlatformStat st;

  // 0x124 is octal 0444. The file had 0664, so the write bits of both owner and group have to go.
  EXPECT_TRUE(Platform_SetFileMode(file.c_str(), 0x124)); // no owner-write bit
  ASSERT_TRUE(Platform_Stat(file.c_str(), &st));
  EXPECT_EQ(st.Mode & 0777, 0444);
  // 0x1A4 is octal 0644, which differs from the value before by the owner-write bit 0x80. The
  // group's write bit, which the file had at the start, does not come back.
  EXPECT_TRUE(Platform_SetFileMode(file.c_str(), 0x1A4)); // with it
  ASSERT_TRUE(Platform_Stat(file.c_str(), &st));
  EXPECT_EQ(st.Mode & 0777, 0644);

  uint32_t flags = 0;
  EXPECT_TRUE(Platform_SetAttributes(-1, file.c_str(), PLATFORM_ENTRY_READONLY));
  ASSERT_TRUE(Platform_GetAttributes(-1, file.c_str(), &flags));
  EXPECT_EQ(flags, PLATFORM_ENTRY_READONLY);
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Flags of 0 make the file writable again, through a descriptor opened just for reading.
  // Changing a mode depends on who owns the file and not on how the descriptor was opened.
  EXPECT_TRUE(Platform_SetAttributes(fd, nullptr, 0));
  close(fd);
  ASSERT_TRUE(Platform_GetAttributes(-1, file.c_str(), &flags));
  EXPECT_EQ(flags, 0u);

  // A link has no permissions: changing it leaves its target alone.
  std::string link = MakeLink(file, "link");
  EXPECT_TRUE(Platform_SetFileMode(link.c_str(), 0));
  EXPECT_TRUE(Platform_SetAttributes(-1, link.c_str(), PLATFORM_ENTRY_READONLY));
  ASSERT_TRUE(Platform_Stat(file.c_str(), &st));
  // Neither value given to the link allows the owner to write. Had one of the two calls followed
  // it, the target would have lost this bit.
  EXPECT_EQ(st.Mode & 0200, 0200);

  EXPECT_FALSE(Platform_SetFileMode(Path("missing").c_str(), 0));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_FILE_NOT_FOUND);
}

// ---- Times ----------------------------------------------------------------------------

TEST(PlatformFileTime, ConversionTable) {
  struct {
    // Counts steps of 100 nanoseconds from the start of 1601 in UTC. The second row is 11644473600
    // seconds, or 134774 days, up to 1970. That is 19253 weeks and 3 days, which takes the Monday
    // of the first row to a Thursday.
    uint64_t file_time;
    // Year is the calendar year here and is compared with the record's value plus 1900. Months
    // count from 0, so 11 is December, and weekdays count from 0 for Sunday.
    int32_t year, month, day, hour, minute, second, week_day;
  } const cases[] = {
      {0, 1601, 0, 1, 0, 0, 0, 1},                          // a Monday
      {116444736000000000ULL, 1970, 0, 1, 0, 0, 0, 4},      // a Thursday
      {126227808000000000ULL, 2001, 0, 1, 0, 0, 0, 1},
      {125963025600000000ULL, 2000, 1, 29, 12, 56, 0, 2},   // leap day, a Tuesday
      {133485407990000000ULL, 2023, 11, 31, 23, 59, 59, 0}, // a Sunday
  };
  for (const auto &c : cases) {
    CoreDate date;
    ASSERT_TRUE(Platform_FileTimeToTm(c.file_time, &date)) << c.file_time;
    EXPECT_EQ(date.Year + 1900, c.year) << c.file_time;
    EXPECT_EQ(date.Month, c.month) << c.file_time;
    EXPECT_EQ(date.Day, c.day) << c.file_time;
    EXPECT_EQ(date.Hour, c.hour) << c.file_time;
    EXPECT_EQ(date.Minute, c.minute) << c.file_time;
    EXPECT_EQ(date.Second, c.second) << c.file_time;
    EXPECT_EQ(date.WeekDay, c.week_day) << c.file_time;
    // The day of the year is not worked out: it stays 0 for 29 February and 31 December too. The
    // daylight field of -1 means not known, as in the C library's tm.
    EXPECT_EQ(date.YearDay, 0);
    EXPECT_EQ(date.IsDaylight, -1);
    uint64_t back = 0;
    ASSERT_TRUE(Platform_TmToFileTime(&date, &back));
    // These rows are whole seconds, so the way there and back has to give the exact number again.
    EXPECT_EQ(back, c.file_time);
  }
  // The fraction of a second is dropped on the way back (milliseconds 0).
  CoreDate date;
  ASSERT_TRUE(Platform_FileTimeToTm(116444736012345678ULL, &date));
  // The value lies 12345678 steps after the start of 1970, which is 1.2345678 seconds, so the
  // record holds second 1.
  EXPECT_EQ(date.Second, 1);
  EXPECT_FALSE(Platform_FileTimeToTm(0x8000000000000000ULL, &date));
}

TEST(PlatformFileTime, InvalidDatesAreRefused) {
  // Takes the calendar year and subtracts 1900, while the month goes in as the record keeps it,
  // counting from 0. make(2001, 1, 29, ...) is therefore 29 February.
  auto make = [](int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                 int32_t second) {
    CoreDate date = {};
    date.Year = year - 1900;
    date.Month = month;
    date.Day = day;
    date.Hour = hour;
    date.Minute = minute;
    date.Second = second;
    return date;
  };
  // Each row breaks one limit: a year before 1601 or past the last one allowed, month 12 or -1,
  // day 0, hour 24, minute 60, second 60. 29 February is refused in 2001 and also in 1900, which
  // is divisible by 100 but not by 400.
  const CoreDate bad[] = {
      make(1600, 11, 31, 0, 0, 0), make(30828, 0, 1, 0, 0, 0), make(2001, 12, 1, 0, 0, 0),
      make(2001, -1, 1, 0, 0, 0),  make(2001, 1, 29, 0, 0, 0), make(1900, 1, 29, 0, 0, 0),
      make(2001, 0, 0, 0, 0, 0),   make(2001, 0, 1, 24, 0, 0), make(2001, 0, 1, 0, 60, 0),
      make(2001, 0, 1, 0, 0, 60),
  };
  for (const CoreDate &date : bad) {
    uint64_t file_time = 0;
    EXPECT_FALSE(Platform_TmToFileTime(&date, &file_time))
        << date.Year + 1900 << "-" << date.Month << "-" << date.Day;
  }
  // 2000 is divisible by 400 and so is a leap year, which separates the full calendar rule from
  // one that refuses every century.
  CoreDate leap = make(2000, 1, 29, 0, 0, 0);
  uint64_t file_time = 0;
  EXPECT_TRUE(Platform_TmToFileTime(&leap, &file_time));
}

TEST_F(PlatformFileTest, GetAndSetFileTimes) {
  std::string file = Write("file.txt", "x");
  CoreDate write_time;
  // Turns 1000000000 seconds since 1970 into a file time: 11644473600 seconds lie between 1601 and
  // 1970, and each second has 10000000 steps. The result is 9 September 2001, 01:46:40 UTC, which
  // the checks below spell out with month 8.
  ASSERT_TRUE(Platform_FileTimeToTm((1000000000ULL + 11644473600ULL) * 10000000ULL, &write_time));
  // The three dates are creation, access and write, in that order, and a null one is left alone.
  // The path is used because the descriptor is -1.
  EXPECT_TRUE(Platform_SetFileTimes(file.c_str(), -1, false, nullptr, nullptr, &write_time));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);

  // Only the time asked for.
  CoreDate out = {};
  EXPECT_TRUE(Platform_GetFileTimes(file.c_str(), -1, false, nullptr, nullptr, &out));
  EXPECT_EQ(out.Year + 1900, 2001);
  EXPECT_EQ(out.Month, 8);
  EXPECT_EQ(out.Day, 9);
  EXPECT_EQ(out.Hour, 1);
  EXPECT_EQ(out.Minute, 46);
  EXPECT_EQ(out.Second, 40);

  // All three, through a descriptor, and of a folder.
  CoreDate creation = {};
  CoreDate access = {};
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Platform_GetFileTimes(nullptr, fd, false, &creation, &access, &out));
  EXPECT_EQ(out.Year + 1900, 2001);
  // Only a lower bound. The creation time cannot be set from here, so the test cannot know its
  // exact value.
  EXPECT_GE(creation.Year + 1900, 2001);
  CoreDate access_time = write_time;
  // WeekDay still says Sunday, which was right for 2001, but 9 September 2005 was a Friday. The
  // conversion has to go by year, month and day and must not refuse the mismatch.
  access_time.Year = 105; // 2005
  EXPECT_TRUE(Platform_SetFileTimes(nullptr, fd, false, nullptr, &access_time, nullptr));
  close(fd);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000) << "a time not given stays";
  EXPECT_EQ(gmtime(&st.st_atime)->tm_year, 105);
  EXPECT_TRUE(Platform_GetFileTimes(root_.c_str(), -1, false, nullptr, nullptr, &out));

  // A creation time is checked but cannot be stored.
  CoreDate invalid = write_time;
  invalid.Month = 12;
  EXPECT_FALSE(Platform_SetFileTimes(file.c_str(), -1, false, &invalid, nullptr, nullptr));
  // A valid creation time is accepted although nothing is stored. A caller that passes all three
  // dates gets no failure for the one that Linux cannot set.
  EXPECT_TRUE(Platform_SetFileTimes(file.c_str(), -1, false, &write_time, nullptr, nullptr));

  EXPECT_FALSE(Platform_GetFileTimes(Path("missing").c_str(), -1, false, nullptr, nullptr, &out));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(Platform_SetFileTimes(Path("missing").c_str(), -1, false, nullptr, nullptr,
                                     &write_time));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_FILE_NOT_FOUND);
}

// ---- Rename and move ----------------------------------------------------------------------

TEST_F(PlatformFileTest, RenameByPathAndByDescriptor) {
  std::string a = Write("a.txt", "A");
  std::string b = Path("b.txt");
  EXPECT_TRUE(Platform_RenameFile(-1, a.c_str(), b.c_str(), 0));
  EXPECT_FALSE(Exists(a));
  EXPECT_EQ(ReadTextFile(b), "A");

  // Without the replace flag an existing target stays.
  std::string c = Write("c.txt", "C");
  // A plain rename() replaces an existing target without a word, so the layer has to prevent that
  // itself when the flag is absent. Both files must come out unchanged.
  EXPECT_FALSE(Platform_RenameFile(-1, c.c_str(), b.c_str(), 0));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ReadTextFile(b), "A");
  EXPECT_EQ(ReadTextFile(c), "C");
  EXPECT_TRUE(Platform_RenameFile(-1, c.c_str(), b.c_str(), PLATFORM_MOVE_REPLACE));
  EXPECT_EQ(ReadTextFile(b), "C");

  // The descriptor's own file, and it stays usable.
  int fd = open(b.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string d = Path("d.txt");
  // With a null path the layer has to find the file's present name from the descriptor.
  EXPECT_TRUE(Platform_RenameFile(fd, nullptr, d.c_str(), PLATFORM_MOVE_WRITE_THROUGH));
  EXPECT_FALSE(Exists(b));
  // The descriptor is still at position 0, so this byte replaces the "C". Reading "D" under the
  // new name shows that the descriptor and the name lead to the same file.
  EXPECT_EQ(write(fd, "D", 1), 1);
  close(fd);
  EXPECT_EQ(ReadTextFile(d), "D");

  // With neither a descriptor nor a source path there is nothing to rename.
  EXPECT_FALSE(Platform_RenameFile(-1, nullptr, d.c_str(), 0));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_INVALID_PARAMETER);
}

// Every failure has to leave the source in place with its content, which is checked after each
// row. The usual Linux file systems take names of up to 255 bytes, so 300 is too long for one
// name, and PATH_MAX letters are too long for a whole path.
TEST_F(PlatformFileTest, RenameFailures) {
  std::string source = Write("source.txt", "S");
  struct {
    std::string source;
    std::string target;
    uint32_t error;
  } const cases[] = {
      {Path("missing.txt"), Path("x.txt"), PLATFORM_ERROR_FILE_NOT_FOUND},
      {Path("nodir/missing.txt"), Path("x.txt"), PLATFORM_ERROR_PATH_NOT_FOUND},
      {source, Path("nodir/x.txt"), PLATFORM_ERROR_PATH_NOT_FOUND},
      // A name longer than the file system takes, and a path longer than the
      // system takes: refused, never cut.
      {source, Path(std::string(300, 'n')), PLATFORM_ERROR_FILENAME_EXCED_RANGE},
      {source, Path(std::string(PATH_MAX, 'p')), PLATFORM_ERROR_FILENAME_EXCED_RANGE},
  };
  for (const auto &c : cases) {
    EXPECT_FALSE(Platform_RenameFile(-1, c.source.c_str(), c.target.c_str(), 0))
        << c.target.substr(0, 80);
    EXPECT_EQ(Platform_GetLastError(), c.error) << c.target.substr(0, 80);
    EXPECT_EQ(ReadTextFile(source), "S");
  }
  // Nothing with a cut name appeared.
  PlatformEntry entry;
  void *handle = nullptr;
  std::set<std::string> names;
  // The first call already delivers an entry, hence the do-while. Comparing the whole set, "." and
  // ".." included, would show a leftover under any name at all.
  ASSERT_TRUE(Platform_FindFirst(Path("*").c_str(), &entry, &handle));
  do {
    names.insert(entry.Name);
  } while (Platform_FindNext(handle, &entry));
  Platform_FindClose(&handle);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "source.txt"}));
}

// A folder on another file system, when the machine has one.
std::string OtherFileSystemFolder(const std::string &here) {
  const char *candidates[] = {"/dev/shm", "/run", "/var/tmp"};
  struct stat local;
  if (stat(here.c_str(), &local) != 0) return std::string();
  for (const char *candidate : candidates) {
    struct stat st;
    // Different device numbers mean different file systems, where rename() cannot work. The folder
    // must also be writable, or the move would fail for another reason.
    if (stat(candidate, &st) == 0 && st.st_dev != local.st_dev && access(candidate, W_OK) == 0) {
      std::string pattern = std::string(candidate) + "/kvt-move-XXXXXX";
      // The new folder lies outside the test's own tree, so the caller has to remove it. An empty
      // result means that no candidate was suitable, and the test is then skipped.
      if (mkdtemp(pattern.data()) != nullptr) return pattern;
    }
  }
  return std::string();
}

// Notes each report in the vector handed over as user data. Returning true lets the copy go on.
bool CountProgress(void *user, int64_t done, int64_t total) {
  auto *calls = static_cast<std::vector<std::pair<int64_t, int64_t>> *>(user);
  calls->push_back({done, total});
  return true;
}

TEST_F(PlatformFileTest, MoveAcrossFileSystems) {
  std::string other = OtherFileSystemFolder(root_);
  if (other.empty()) GTEST_SKIP() << "no second file system to move to";
  std::string source = Write("big.bin", std::string(3 << 20, 'z'));
  std::string target = other + "/big.bin";

  // Without permission to copy, the move can only be a rename, and that cannot leave the file
  // system.
  EXPECT_FALSE(Platform_MoveFile(source.c_str(), target.c_str(), 0, nullptr, nullptr));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_NOT_SAME_DEVICE);

  std::vector<std::pair<int64_t, int64_t>> calls;
  // The move becomes a copy followed by deleting the source. The last report must show all 3145728
  // bytes (3 << 20) done, so a caller's progress display ends at the full size.
  EXPECT_TRUE(Platform_MoveFile(source.c_str(), target.c_str(),
                                PLATFORM_MOVE_COPY_ALLOWED | PLATFORM_MOVE_WRITE_THROUGH, &calls,
                                CountProgress));
  EXPECT_FALSE(Exists(source));
  EXPECT_EQ(ReadTextFile(target).size(), 3u << 20);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(int64_t{3 << 20}, int64_t{3 << 20}));

  // Without the replace flag an existing target stays, across too.
  std::string again = Write("again.bin", "new");
  EXPECT_FALSE(Platform_MoveFile(again.c_str(), target.c_str(), PLATFORM_MOVE_COPY_ALLOWED,
                                 nullptr, nullptr));
  // A move reports an existing target as "already exists", while Platform_CopyFile reports "file
  // exists" in the same situation. The two numbers differ, so callers must not mix them up.
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(Exists(again));

  // A folder cannot move across.
  std::string dir = MakeDir("dir");
  EXPECT_FALSE(Platform_MoveFile(dir.c_str(), (other + "/dir").c_str(),
                                 PLATFORM_MOVE_COPY_ALLOWED, nullptr, nullptr));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_NOT_SAME_DEVICE);
  // TearDown only clears the test's own folder, so this one is removed by hand.
  RemoveTree(other);
}

// ---- Copy ------------------------------------------------------------------------------------

bool CancelAtOnce(void *, int64_t, int64_t) { return false; }

TEST_F(PlatformFileTest, CopyKeepsContentModeAndTime) {
  std::string source = Write("source.sh", std::string(100000, 'c'));
  ASSERT_EQ(chmod(source.c_str(), 0750), 0);
  // The first entry is the access time, left as it is by UTIME_OMIT, and the second is the
  // modification time. They are set after the content was written, since writing would move the
  // modification time to now.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  std::string target = Path("target.sh");

  std::vector<std::pair<int64_t, int64_t>> calls;
  // The third argument refuses an existing target. Here there is none, so the copy goes through.
  // Further down the same value fails, and false overwrites.
  EXPECT_TRUE(Platform_CopyFile(source.c_str(), target.c_str(), true, &calls, CountProgress));
  EXPECT_EQ(ReadTextFile(target), ReadTextFile(source));
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(st.st_mtime, 1000000000);
  ASSERT_FALSE(calls.empty());
  // Progress starts with a report of 0 bytes done, before any content, so the caller can cancel at
  // that point. It ends with done equal to the total.
  EXPECT_EQ(calls.front(), std::make_pair(int64_t{0}, int64_t{100000}));
  EXPECT_EQ(calls.back(), std::make_pair(int64_t{100000}, int64_t{100000}));

  // Fail-if-exists, then overwrite.
  Write("source.sh", "short");
  EXPECT_FALSE(Platform_CopyFile(source.c_str(), target.c_str(), true, nullptr, nullptr));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadTextFile(target).size(), 100000u);
  EXPECT_TRUE(Platform_CopyFile(source.c_str(), target.c_str(), false, nullptr, nullptr));
  // The new content has 5 bytes and the old target had 100000. Without truncation the old tail
  // would still follow "short".
  EXPECT_EQ(ReadTextFile(target), "short");
}

TEST_F(PlatformFileTest, CopyFailuresLeaveFilesIntact) {
  std::string source = Write("source.txt", "original");
  std::string other = Write("other.txt", "other");
  std::string link = MakeLink(other, "link.txt");
  std::string dir = MakeDir("dir");

  // A cancelled copy fails with the system's aborted error and leaves no target.
  std::string target = Path("cancelled.txt");
  // The callback returns false at the first report. The unfinished target has to be removed again,
  // so that it cannot be taken for a complete copy.
  EXPECT_FALSE(Platform_CopyFile(source.c_str(), target.c_str(), false, nullptr, CancelAtOnce));
  EXPECT_EQ(Platform_GetLastError(), 1235u);
  EXPECT_FALSE(Exists(target));

  struct {
    std::string source;
    std::string target;
    uint32_t error;
  } const cases[] = {
      // Onto itself: the source must not be emptied.
      {source, source, PLATFORM_ERROR_SHARING_VIOLATION},
      // Never written through a link.
      {source, link, PLATFORM_ERROR_CANT_RESOLVE_FILENAME},
      {dir, Path("dir-copy"), PLATFORM_ERROR_ACCESS_DENIED},
      {Path("missing"), Path("x"), PLATFORM_ERROR_FILE_NOT_FOUND},
      {source, Path("nodir/x"), PLATFORM_ERROR_PATH_NOT_FOUND},
  };
  for (const auto &c : cases) {
    // Overwriting is allowed in every row, so none of these refusals can come from the target
    // merely existing.
    EXPECT_FALSE(Platform_CopyFile(c.source.c_str(), c.target.c_str(), false, nullptr, nullptr))
        << c.target;
    EXPECT_EQ(Platform_GetLastError(), c.error) << c.target;
  }
  EXPECT_EQ(ReadTextFile(source), "original");
  // This is the file behind the link: writing through the link would have replaced its text.
  EXPECT_EQ(ReadTextFile(other), "other");
  EXPECT_FALSE(Exists(Path("dir-copy")));
}

// ---- Delete and folders --------------------------------------------------------------------

TEST_F(PlatformFileTest, DeleteFiles) {
  std::string file = Write("file.txt", "x");
  EXPECT_TRUE(Platform_DeleteFile(-1, file.c_str()));
  EXPECT_FALSE(Exists(file));
  EXPECT_FALSE(Platform_DeleteFile(-1, file.c_str()));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_FILE_NOT_FOUND);

  // A link to a folder goes, the folder and its content stay.
  std::string dir = MakeDir("dir");
  Write("dir/inner.txt", "i");
  std::string link = MakeLink(dir, "dir-link");
  EXPECT_TRUE(Platform_DeleteFile(-1, link.c_str()));
  EXPECT_FALSE(Exists(link));
  EXPECT_EQ(ReadTextFile(Path("dir/inner.txt")), "i");

  // A folder is not a file.
  EXPECT_FALSE(Platform_DeleteFile(-1, dir.c_str()));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_ACCESS_DENIED);

  // Through a descriptor: the open file stays readable.
  std::string open_file = Write("open.txt", "still here");
  int fd = open(open_file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // With a null path the name has to be found from the descriptor. Deleting removes just the name:
  // the content lives until the last descriptor closes, so all 10 bytes of "still here" can still
  // be read.
  EXPECT_TRUE(Platform_DeleteFile(fd, nullptr));
  EXPECT_FALSE(Exists(open_file));
  char buffer[16] = {};
  EXPECT_EQ(read(fd, buffer, sizeof(buffer)), 10);
  close(fd);

  // A file in use goes at once rather than at the next restart.
  std::string busy = Write("busy.txt", "x");
  EXPECT_TRUE(Platform_EraseFileByMove(busy.c_str()));
  EXPECT_FALSE(Exists(busy));
}

TEST_F(PlatformFileTest, SameFileMeansOneDeviceAndInode) {
  std::string a = Write("a", "one");
  std::string b = Write("b", "one");
  std::string hard = Path("hard");
  // A hard link is a second name for the same inode, so it counts as the same file, unlike a
  // separate file with equal bytes.
  ASSERT_EQ(link(a.c_str(), hard.c_str()), 0);
  std::string soft = MakeLink(a, "soft");
  EXPECT_TRUE(Platform_IsSameFile(a.c_str(), a.c_str()));
  EXPECT_TRUE(Platform_IsSameFile(a.c_str(), hard.c_str()));
  // Equal bytes are no second name; a link is a file of its own (not followed).
  EXPECT_FALSE(Platform_IsSameFile(a.c_str(), b.c_str()));
  EXPECT_FALSE(Platform_IsSameFile(a.c_str(), soft.c_str()));
  EXPECT_FALSE(Platform_IsSameFile(a.c_str(), Path("missing").c_str()));
  EXPECT_FALSE(Platform_IsSameFile(nullptr, a.c_str()));
}

TEST_F(PlatformFileTest, CreateAndRemoveDirectories) {
  std::string dir = Path("new");
  EXPECT_TRUE(Platform_CreateDirectory(dir.c_str()));
  EXPECT_FALSE(Platform_CreateDirectory(dir.c_str()));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_ALREADY_EXISTS);
  // Only the last folder of a path is created. Missing parents are an error here, whereas creating
  // a symbolic link does make them, as a later test shows.
  EXPECT_FALSE(Platform_CreateDirectory(Path("a/b/c").c_str()));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_PATH_NOT_FOUND);
  std::string file = Write("file.txt", "x");
  EXPECT_FALSE(Platform_CreateDirectory((file + "/sub").c_str()));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_PATH_NOT_FOUND);

  Write("new/inner.txt", "x");
  EXPECT_FALSE(Platform_RemoveDirectory(dir.c_str()));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(Platform_RemoveDirectory(file.c_str()));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_DIRECTORY);
  EXPECT_FALSE(Platform_RemoveDirectory(Path("missing").c_str()));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_FILE_NOT_FOUND);

  // A link to a folder is removed as a folder; its target stays.
  std::string link = MakeLink(dir, "new-link");
  // The kernel's rmdir() refuses a symbolic link, so the layer has to notice the link and remove
  // it in another way, without touching the folder behind it.
  EXPECT_TRUE(Platform_RemoveDirectory(link.c_str()));
  EXPECT_FALSE(Exists(link));
  EXPECT_TRUE(Exists(Path("new/inner.txt")));

  ASSERT_EQ(unlink(Path("new/inner.txt").c_str()), 0);
  EXPECT_TRUE(Platform_RemoveDirectory(dir.c_str()));
  EXPECT_FALSE(Exists(dir));
  // An empty folder can also go by the erase-at-restart call.
  std::string empty = MakeDir("empty");
  EXPECT_TRUE(Platform_EraseFileByMove(empty.c_str()));
  EXPECT_FALSE(Exists(empty));
}

// ---- Enumeration -----------------------------------------------------------------------------

std::set<std::string> FindAll(const std::string &pattern, bool *found) {
  std::set<std::string> names;
  PlatformEntry entry;
  void *handle = nullptr;
  *found = Platform_FindFirst(pattern.c_str(), &entry, &handle);
  if (!*found) {
    // A search that finds nothing hands out no handle, so there is nothing to close on this path.
    EXPECT_EQ(handle, nullptr);
    return names;
  }
  do {
    names.insert(entry.Name);
  } while (Platform_FindNext(handle, &entry));
  // Running out of entries is also reported through the last error, which is how a caller tells
  // the normal end from a read failure. It has to be read before the close below, which is another
  // call into the layer.
  EXPECT_EQ(Platform_GetLastError(), 18u) << "the end of an enumeration";
  // Takes the address of the handle so that it can set the handle to null, which guards against
  // using it again.
  EXPECT_TRUE(Platform_FindClose(&handle));
  EXPECT_EQ(handle, nullptr);
  return names;
}

TEST_F(PlatformFileTest, FindPatterns) {
  MakeDir("list");
  Write("list/a.txt", "");
  Write("list/B.TXT", "");
  Write("list/c.log", "");
  Write("list/noext", "");
  Write("list/.hidden", "");
  MakeDir("list/sub");
  using Names = std::set<std::string>;
  // The rows show the matching rules: case is ignored, "*.*" also takes names without a dot,
  // hidden names are included, and "\" separates folders as "/" does. A pattern without wildcards
  // finds a single entry and gives the name as it is on the disk, so "C.LOG" returns "c.log".
  struct {
    std::string pattern;
    bool found;
    Names names;
  } const cases[] = {
      {"list/*", true, {".", "..", "a.txt", "B.TXT", "c.log", "noext", ".hidden", "sub"}},
      {"list/*.*", true, {".", "..", "a.txt", "B.TXT", "c.log", "noext", ".hidden", "sub"}},
      {"list\\*.txt", true, {"a.txt", "B.TXT"}},
      {"list/?.log", true, {"c.log"}},
      {"list/C.LOG", true, {"c.log"}},
      {"list/*ext", true, {"noext"}},
      {"list/*.none", false, {}},
      {"missing/*", false, {}},
      {"list/a.txt/*", false, {}},
  };
  for (const auto &c : cases) {
    bool found = false;
    EXPECT_EQ(FindAll(Path(c.pattern), &found), c.names) << c.pattern;
    EXPECT_EQ(found, c.found) << c.pattern;
  }
  bool found = false;
  // When nothing is found, FindAll returns without another call into the layer, so the error
  // number of the failed search can still be read here. A missing match and a missing folder give
  // different numbers.
  FindAll(Path("list/*.none"), &found);
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_FILE_NOT_FOUND);
  FindAll(Path("missing/*"), &found);
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_PATH_NOT_FOUND);
}

TEST_F(PlatformFileTest, FindEntryRecords) {
  MakeDir("list");
  Write("list/one.bin", "1");
  Write("list/empty.bin", "");
  Write("list/.dot", "xy");
  MakeDir("list/sub");
  MakeLink(Path("list/sub"), "list/sub-link");
  std::string read_only = Write("list/ro.txt", "r");
  ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("list/one.bin").c_str(), times, 0), 0);

  PlatformEntry entry;
  // Fills the record with a pattern so that a field the enumeration leaves unset fails the checks
  // for 0 and for the empty short name.
  memset(&entry, 0xAB, sizeof(entry));
  void *handle = nullptr;
  ASSERT_TRUE(Platform_FindFirst(Path("list/*").c_str(), &entry, &handle));
  // The real value depends on the file system, so the first entry's is taken as the measure and
  // every later entry has to agree with it.
  uint32_t cluster = entry.ClusterSize;
  EXPECT_GE(cluster, 512u);
  int seen = 0;
  do {
    std::string name = entry.Name;
    EXPECT_EQ(entry.ClusterSize, cluster) << name;
    EXPECT_EQ(entry.ProcessId, 0u);
    EXPECT_STREQ(entry.ShortName, "");
    if (name == "one.bin") {
      EXPECT_EQ(entry.Flags, 0u);
      EXPECT_EQ(entry.Size, 1u);
      // The size on disk is the size rounded up to whole clusters. With clusters of 4096 bytes, a
      // file of 1 byte takes 4096, and the empty file below takes 0.
      EXPECT_EQ(entry.SizeOnDisk, cluster);
      EXPECT_EQ(entry.WriteTime.Year + 1900, 2001);
      EXPECT_EQ(entry.WriteTime.Month, 8);
      EXPECT_EQ(entry.WriteTime.Day, 9);
      seen++;
    } else if (name == "empty.bin") {
      EXPECT_EQ(entry.Size, 0u);
      EXPECT_EQ(entry.SizeOnDisk, 0u);
      seen++;
    } else if (name == ".dot") {
      EXPECT_EQ(entry.Flags, PLATFORM_ENTRY_HIDDEN);
      seen++;
    } else if (name == "sub") {
      EXPECT_EQ(entry.Flags, PLATFORM_ENTRY_DIRECTORY);
      EXPECT_EQ(entry.Size, 0u);
      seen++;
    } else if (name == "sub-link") {
      EXPECT_EQ(entry.Flags, PLATFORM_ENTRY_LINK);
      seen++;
    } else if (name == "ro.txt") {
      EXPECT_EQ(entry.Flags, PLATFORM_ENTRY_READONLY);
      seen++;
    } else if (name == "." || name == "..") {
      EXPECT_EQ(entry.Flags, PLATFORM_ENTRY_DIRECTORY) << name << " is not hidden";
    }
  } while (Platform_FindNext(handle, &entry));
  // Six names are counted. "." and ".." are checked but not counted. Without this total, a listing
  // that left out an entry would pass, as each check only runs when its name turns up.
  EXPECT_EQ(seen, 6);
  EXPECT_TRUE(Platform_FindClose(&handle));
  // The first close set the handle to null, and closing a null handle succeeds. Only a null
  // address for the handle is a failure.
  EXPECT_TRUE(Platform_FindClose(&handle)) << "a closed handle closes again";
  EXPECT_FALSE(Platform_FindClose(nullptr));
  EXPECT_FALSE(Platform_FindNext(nullptr, &entry));
  EXPECT_FALSE(Platform_FindFirst(Path("list/*").c_str(), nullptr, &handle));
}

// The deferred listing gives the same records as the full one once its
// details are read, and only the name and type before that.
TEST_F(PlatformFileTest, DeferredListingMatchesTheFullOne) {
  MakeDir("list");
  Write("list/one.bin", "1");
  Write("list/.dot", "xy");
  Write("list/big.dat", std::string(5000, 'b'));
  MakeDir("list/sub");
  MakeDir("list/.hidden-dir");
  MakeLink(Path("list/sub"), "list/sub-link");
  MakeLink("nowhere", "list/dangling");
  std::string read_only = Write("list/ro.txt", "r");
  ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("list/one.bin").c_str(), times, 0), 0);

  std::map<std::string, PlatformEntry> full;
  PlatformEntry entry;
  void *handle = nullptr;
  ASSERT_TRUE(Platform_FindFirst(Path("list/*").c_str(), &entry, &handle));
  do {
    EXPECT_EQ(entry.Pending, 0u);
    full[entry.Name] = entry;
  } while (Platform_FindNext(handle, &entry));
  Platform_FindClose(&handle);
  // Eight entries were created in the folder, and "." and ".." make ten.
  ASSERT_EQ(full.size(), 10u);

  // These flags follow from the name and the entry type that a folder listing gives by itself.
  // Read-only is absent because it needs the mode: "ro.txt" shows no flags until its details are
  // read.
  const uint32_t kTypeFlags = PLATFORM_ENTRY_DIRECTORY | PLATFORM_ENTRY_LINK | PLATFORM_ENTRY_HIDDEN;
  size_t seen = 0;
  memset(&entry, 0xAB, sizeof(entry));
  ASSERT_TRUE(Platform_FindFirstDeferred(Path("list/*").c_str(), &entry, &handle));
  do {
    std::string name = entry.Name;
    // Checked before the lookup, since indexing a map with an unknown name would add an empty
    // record to it and also spoil the final count.
    ASSERT_EQ(full.count(name), 1u) << name;
    const PlatformEntry &expect = full[name];
    // This test's file system gives entry types, so nothing is read yet.
    EXPECT_EQ(entry.Pending, 1u) << name;
    EXPECT_EQ(entry.Flags, expect.Flags & kTypeFlags) << name;
    EXPECT_EQ(entry.Size, 0u) << name;
    EXPECT_STREQ(entry.ShortName, "") << name;
    EXPECT_TRUE(Platform_FindFillDetails(handle, &entry)) << name;
    EXPECT_EQ(entry.Pending, 0u) << name;
    // Compares everything ahead of Name in one go, padding bytes included, so both listings have
    // to leave that whole stretch alike. The name was already matched by the map lookup, and the
    // cluster size is compared on its own.
    EXPECT_EQ(memcmp(&entry, &expect, offsetof(PlatformEntry, Name)), 0) << name;
    EXPECT_EQ(entry.ClusterSize, expect.ClusterSize) << name;
    // A second fill reads nothing and changes nothing.
    EXPECT_TRUE(Platform_FindFillDetails(handle, &entry)) << name;
    EXPECT_EQ(memcmp(&entry, &expect, offsetof(PlatformEntry, Name)), 0) << name;
    seen++;
  } while (Platform_FindNextDeferred(handle, &entry));
  EXPECT_EQ(Platform_GetLastError(), 18u);
  EXPECT_EQ(seen, full.size());
  Platform_FindClose(&handle);

  // An entry removed between listing and reading: its details cannot be read.
  ASSERT_TRUE(Platform_FindFirstDeferred(Path("list/big.*").c_str(), &entry, &handle));
  ASSERT_STREQ(entry.Name, "big.dat");
  // Removes the file after it was listed and before its details are read, as another process might
  // do at any time.
  ASSERT_EQ(unlink(Path("list/big.dat").c_str()), 0);
  EXPECT_FALSE(Platform_FindFillDetails(handle, &entry));
  EXPECT_EQ(Platform_GetLastError(), 2u);
  // The entry counts as dealt with although the read failed, with its size left at 0. A caller
  // thus cannot rely on Pending to notice the failure and has to look at the returned value.
  EXPECT_EQ(entry.Pending, 0u);
  EXPECT_EQ(entry.Size, 0u);
  EXPECT_FALSE(Platform_FindNextDeferred(handle, &entry));
  Platform_FindClose(&handle);
  EXPECT_FALSE(Platform_FindFillDetails(nullptr, &entry));
  EXPECT_FALSE(Platform_FindNextDeferred(nullptr, &entry));
}

// ---- Free space -------------------------------------------------------------------------------

TEST_F(PlatformFileTest, DiskFreeSpace) {
  uint64_t free_bytes = 0;
  uint32_t sectors = 0;
  uint32_t bytes = 0;
  EXPECT_TRUE(Platform_GetDiskFreeSpace((root_ + "/").c_str(), &free_bytes, &sectors, &bytes));
  EXPECT_GT(free_bytes, 0u);
  EXPECT_EQ(sectors, 1u);
  EXPECT_GE(bytes, 512u);

  // A path under folders that do not exist yet: the nearest parent answers.
  uint64_t deep_free = 0;
  // None of these folders exist. The call climbs until it finds one that does, here the test
  // folder, so the space for a planned file can be asked before its folders are made.
  EXPECT_TRUE(Platform_GetDiskFreeSpace(Path("not/there/yet/file.bin").c_str(), &deep_free,
                                        &sectors, &bytes));
  EXPECT_GT(deep_free, 0u);
  // The free byte count may be left out. The other two results may not: the death test below shows
  // that a null pointer there ends the process.
  EXPECT_TRUE(Platform_GetDiskFreeSpace(Path("file.bin").c_str(), nullptr, &sectors, &bytes));
  EXPECT_TRUE(Platform_GetDiskFreeBytes(root_.c_str(), &free_bytes));
  EXPECT_GT(free_bytes, 0u);

  // Below a regular file nothing can be created.
  std::string file = Write("file.txt", "x");
  // The call still succeeds, because it looks for the nearest thing that exists and does not judge
  // whether the path could be created. A caller must not take this answer as proof that it can.
  EXPECT_TRUE(Platform_GetDiskFreeSpace((file + "/x/y").c_str(), &free_bytes, &sectors, &bytes));
  EXPECT_FALSE(Platform_GetDiskFreeBytes(nullptr, &free_bytes));
}

TEST(PlatformFileDeathTest, DiskFreeSpaceNeedsItsCounts) {
  uint32_t count = 0;
  // The other count is valid in each of the two calls, so the process ends because of the one null
  // pointer being tested.
  EXPECT_DEATH(Platform_GetDiskFreeSpace("/", nullptr, nullptr, &count), "Pointer is NULL");
  EXPECT_DEATH(Platform_GetDiskFreeSpace("/", nullptr, &count, nullptr), "Pointer is NULL");
}

// ---- Links and existence ----------------------------------------------------------------------

TEST_F(PlatformFileTest, SymlinksAndExists) {
  std::string target = Write("target.txt", "t");
  std::string link = Path("made/on/demand/link");
  // The link comes first and the target second, the reverse of symlink() and of MakeLink above.
  // The folders made/on/demand do not exist yet and are created on the way.
  EXPECT_TRUE(Platform_CreateSymlink(link.c_str(), target.c_str(), false));
  EXPECT_EQ(ReadTextFile(link), "t");
  char buffer[1024];
  EXPECT_TRUE(Platform_GetSymlinkTarget(link.c_str(), buffer, sizeof(buffer)));
  EXPECT_EQ(std::string(buffer), target);

  // A relative target written with "\" separators.
  MakeDir("dir");
  Write("dir/inner.txt", "inner");
  std::string relative = Path("rel-link");
  // "\" is an ordinary character in a Linux file name, so a target stored unchanged would lead
  // nowhere. It is turned into "/" before the link is written, as the text read back shows.
  EXPECT_TRUE(Platform_CreateSymlink(relative.c_str(), "dir\\inner.txt", false));
  EXPECT_TRUE(Platform_GetSymlinkTarget(relative.c_str(), buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "dir/inner.txt");
  EXPECT_EQ(ReadTextFile(relative), "inner");
  std::string dir_link = Path("dir-link");
  EXPECT_TRUE(Platform_CreateSymlink(dir_link.c_str(), Path("dir").c_str(), true));
  EXPECT_EQ(ReadTextFile(dir_link + "/inner.txt"), "inner");

  // A target that does not fit is refused whole.
  char small[8] = "junk";
  // "dir/inner.txt" needs 13 characters and the final zero, 14 bytes in all. The system's
  // readlink() would cut it to 8 without an error, so the layer has to notice that and clear the
  // buffer. The 14 bytes further down fit exactly.
  EXPECT_FALSE(Platform_GetSymlinkTarget(relative.c_str(), small, sizeof(small)));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(small, "");
  char exact[14];
  EXPECT_TRUE(Platform_GetSymlinkTarget(relative.c_str(), exact, sizeof(exact)));
  EXPECT_STREQ(exact, "dir/inner.txt");

  // No link, no target.
  EXPECT_FALSE(Platform_GetSymlinkTarget(target.c_str(), buffer, sizeof(buffer)));
  EXPECT_EQ(Platform_GetLastError(), 4390u);
  EXPECT_FALSE(Platform_GetSymlinkTarget(Path("missing").c_str(), buffer, sizeof(buffer)));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_FILE_NOT_FOUND);

  // An existing link is not replaced; a file in the way of the folder fails.
  EXPECT_FALSE(Platform_CreateSymlink(link.c_str(), "elsewhere", false));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_ALREADY_EXISTS);
  // The missing parent folders would have to be made below target.txt, which is a regular file.
  EXPECT_FALSE(Platform_CreateSymlink((target + "/sub/link").c_str(), "x", false));

  // A dangling link exists; what it points to does not.
  std::string dangling = Path("dangling");
  EXPECT_TRUE(Platform_CreateSymlink(dangling.c_str(), Path("nowhere").c_str(), false));
  EXPECT_TRUE(Platform_Exists(dangling.c_str()));
  EXPECT_FALSE(Platform_Exists(Path("nowhere").c_str()));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(Platform_Exists(nullptr));
}

// Null texts end the process here, while Platform_Exists and Platform_SetPermissionBits answer a
// null path with a plain failure. EXPECT_DEATH runs its statement in a child process, so the test
// itself goes on.
TEST(PlatformFileDeathTest, LinkTextsAreRequired) {
  char buffer[16];
  EXPECT_DEATH(Platform_CreateSymlink(nullptr, "x", false), "Pointer is NULL");
  EXPECT_DEATH(Platform_CreateSymlink("/tmp/x", nullptr, false), "Pointer is NULL");
  EXPECT_DEATH(Platform_GetSymlinkTarget(nullptr, buffer, sizeof(buffer)), "Pointer is NULL");
}

TEST(PlatformFilePath, Separators) {
  EXPECT_TRUE(Platform_IsPathSeparator('/'));
  EXPECT_TRUE(Platform_IsPathSeparator('\\'));
  EXPECT_FALSE(Platform_IsPathSeparator(':'));
  // The final zero of a string is no separator, so a loop that skips separators stops at the end
  // of the text.
  EXPECT_FALSE(Platform_IsPathSeparator('\0'));
}

} // namespace

// ---- Progress adapters and wide paths -------------------------------------------

namespace {

struct ProgressLog {
  std::vector<std::pair<int64_t, int64_t>> calls;
  // What RecordProgress returns. A test sets it to false to play a caller that cancels.
  bool answer = true;
};

bool RecordProgress(void *user, int64_t done, int64_t total) {
  ProgressLog *log = static_cast<ProgressLog *>(user);
  log->calls.push_back({done, total});
  return log->answer;
}

} // namespace

TEST(PlatformProgressRoutines, ForwardToTheCallersFunction) {
  ProgressLog log;
  PlatformProgress report = {&log, RecordProgress};
  // The adapters take the total first and the done count second, and the caller's function gets
  // them the other way round: 100 and 40 go in, and {40, 100} is recorded. A mix-up would show in
  // the first pair, while the second has equal numbers.
  EXPECT_TRUE(Platform_CopyProgressRoutine(100, 40, &report));
  EXPECT_TRUE(Platform_MoveProgressRoutine(100, 100, &report));
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[0], std::make_pair(int64_t{40}, int64_t{100}));
  EXPECT_EQ(log.calls[1], std::make_pair(int64_t{100}, int64_t{100}));
  log.answer = false;
  EXPECT_FALSE(Platform_CopyProgressRoutine(100, 50, &report)); // false cancels
  PlatformProgress silent = {nullptr, nullptr};
  EXPECT_TRUE(Platform_CopyProgressRoutine(100, 50, &silent)); // no function: continue
  EXPECT_TRUE(Platform_MoveProgressRoutine(100, 50, nullptr));
}

// Checks both sides of the length rule. A short path is only converted from UTF-8, so the two
// bytes C3 A9 become the single unit 00E9 and the slashes stay. A long one also gets a prefix of 4
// characters and has its slashes turned round: 303 characters become 307.
TEST(PathToWide, LongPathsGetThePrefixAndBackslashes) {
  EXPECT_EQ(Path_ToWide("/opt/app/x.dll"), u"/opt/app/x.dll");
  EXPECT_EQ(Path_ToWide("/caf\xC3\xA9"), u"/caf\u00E9");
  std::string long_path = "/" + std::string(300, 'a') + "/b";
  std::u16string wide = Path_ToWide(long_path.c_str());
  // Five characters are compared: the four of the prefix and then the path's leading "/", which
  // has become a backslash.
  EXPECT_EQ(wide.substr(0, 5), u"\\\\?\\\\");
  EXPECT_EQ(wide.find(u'/'), std::u16string::npos);
  EXPECT_EQ(wide.size(), long_path.size() + 4);
  std::string prefixed = "\\\\?\\" + std::string(300, 'c');
  EXPECT_EQ(Path_ToWide(prefixed.c_str()).size(), prefixed.size()); // no second prefix
}

// A queued flush waited for: true once the callback said the file is on the
// disk; the last error is the callback's code, or the queue's refusal.
static bool FlushInRoundAndWait(int fd) {
  // Lives on this function's stack, and the callback writes to it. That is sound only because the
  // function does not return after a successful queueing until the callback has set done.
  struct Wait {
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false, ok = false;
    uint32_t code = 0;
  } wait;
  auto on_flushed = [](void *user, bool ok, uint32_t code) {
    auto *w = static_cast<Wait *>(user);
    std::lock_guard<std::mutex> hold(w->lock);
    w->ok = ok;
    w->code = code;
    w->done = true;
    // Sent while the lock is still held. The waiting thread cannot wake, return and destroy the
    // condition variable before this call on it has been made.
    w->done_cv.notify_one();
  };
  // A refused request gets no callback, so waiting would never end. The error number set by the
  // queue is left for the caller to read.
  if (!Platform_QueueFileDataFlush(fd, on_flushed, &wait)) return false;
  std::unique_lock<std::mutex> hold(wait.lock);
  // The condition is tested before sleeping, so a callback that finished before this line is not
  // missed.
  wait.done_cv.wait(hold, [&] { return wait.done; });
  // The callback may have run on another thread, so its code is carried over and becomes the last
  // error that the caller reads after this function.
  Platform_SetLastError(wait.code);
  return wait.ok;
}

TEST_F(PlatformFileTest, FlushesInRoundsEachGetTheirOwnResult) {
  // Many threads flush at once, so that rounds form: every file is flushed
  // and told so, and a descriptor that cannot be flushed fails alone. Once
  // with a flush per file, once with the files of a round sharing a sync of
  // their file system.
  constexpr int kThreads = 24;
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  for (int64_t limit : {int64_t{0}, int64_t{1} << 50}) {
    SCOPED_TRACE(limit);
    // The call returns the limit that was in force, and it is put back after the rounds so that
    // later tests are not affected.
    int64_t before = Platform_SetFlushRoundSyncLimit(limit);
    for (int round = 0; round < 5; round++) {
      std::vector<int> fds(kThreads, -1);
      for (int n = 0; n < kThreads; n++) {
        std::string path = Write("flush" + std::to_string(n), std::string(4096 + n, 'f'));
        fds[n] = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fds[n], 0);
      }
      // A pipe has nothing to flush to: the system refuses it.
      fds[kThreads / 2] = pipe_ends[1];
      // Numbers rather than bools: a vector of bool packs several entries into one byte, and the
      // threads writing neighbouring entries would then disturb each other. As it is, each thread
      // writes just its own element, and no lock is needed.
      std::vector<int> ok(kThreads, -1);
      std::vector<uint32_t> codes(kThreads, 0);
      std::vector<std::thread> threads;
      for (int n = 0; n < kThreads; n++)
        threads.emplace_back([&, n] {
          ok[n] = FlushInRoundAndWait(fds[n]) ? 1 : 0;
          // Read on the same thread directly after the flush, so that the code belongs to this
          // file's result.
          codes[n] = Platform_GetLastError();
        });
      // All threads have to end before the results are read and the descriptors closed.
      for (std::thread &thread : threads) thread.join();
      for (int n = 0; n < kThreads; n++) {
        // This slot holds the pipe. It must fail with a code of its own while the other 23 files
        // of the round succeed, and it is not closed here because the next round uses it again.
        if (n == kThreads / 2) {
          EXPECT_EQ(ok[n], 0);
          EXPECT_NE(codes[n], 0u);
        } else {
          EXPECT_EQ(ok[n], 1) << n;
          close(fds[n]);
        }
      }
    }
    Platform_SetFlushRoundSyncLimit(before);
  }
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  // An invalid descriptor is refused when it is queued, so the helper returns without waiting.
  EXPECT_FALSE(FlushInRoundAndWait(-1));
  EXPECT_EQ(Platform_GetLastError(), static_cast<uint32_t>(PLATFORM_ERROR_INVALID_HANDLE));
}

TEST_F(PlatformFileTest, QueuedFlushesOutliveTheCallersDescriptorsAndAreWaitedFor) {
  // Files queued in one burst from one thread, on the disk and on tmpfs,
  // with a pipe among them; the caller closes each descriptor at once. Every
  // file is called back once with its own result, and the wait returns only
  // after the last call.
  struct Result {
    // Counts callbacks, so that a file reported twice is noticed as well as one never reported.
    // The fields are atomic because the callbacks may run on other threads than the one that
    // queues.
    std::atomic<int> calls{0};
    std::atomic<int> ok{-1};
  };
  // The process number keeps runs at the same time apart. /dev/shm is a tmpfs, a file system of
  // its own, so one burst covers files on different file systems.
  std::string shm_dir = "/dev/shm/kvt-flush-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(shm_dir.c_str(), 0700), 0);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  for (int64_t limit : {int64_t{0}, int64_t{1} << 50}) {
    SCOPED_TRACE(limit);
    int64_t before = Platform_SetFlushRoundSyncLimit(limit);
    constexpr int kFiles = 60;
    // One result per file and a last one for the pipe. The vector must not grow while flushes are
    // queued, since each request holds the address of its own element.
    std::vector<Result> results(kFiles + 1);
    auto on_flushed = [](void *user, bool ok, uint32_t code) {
      auto *result = static_cast<Result *>(user);
      result->ok = ok && code == 0 ? 1 : 0;
      result->calls++;
    };
    for (int n = 0; n < kFiles; n++) {
      // Every third file goes to /dev/shm, 20 of the 60, so the two places alternate within the
      // queue.
      std::string path = n % 3 == 0 ? shm_dir + "/q" + std::to_string(n)
                                    : Write("queued" + std::to_string(n), std::string(8192, 'q'));
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, "bytes", 5), 5);
      ASSERT_TRUE(Platform_QueueFileDataFlush(fd, on_flushed, &results[n]));
      // The flush may not have begun yet. The queue therefore has to keep its own hold on the
      // file, because this descriptor is gone and its number may be given to the very next file
      // opened.
      close(fd);
    }
    ASSERT_TRUE(Platform_QueueFileDataFlush(pipe_ends[1], on_flushed, &results[kFiles]));
    // Must come before the counts are read and before the results go out of scope at the end of
    // this pass, since a late callback would write into freed memory.
    Platform_WaitQueuedFlushes();
    for (int n = 0; n < kFiles; n++) {
      EXPECT_EQ(results[n].calls.load(), 1) << n;
      EXPECT_EQ(results[n].ok.load(), 1) << n;
    }
    EXPECT_EQ(results[kFiles].calls.load(), 1);
    // The pipe gets its callback like the files, but with a failure. A request that was accepted
    // reports its error through the callback and not through the queueing call.
    EXPECT_EQ(results[kFiles].ok.load(), 0);
    Platform_SetFlushRoundSyncLimit(before);
  }
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  // Here the request itself is refused. No callback follows, so the null user pointer is never
  // used.
  EXPECT_FALSE(Platform_QueueFileDataFlush(-1, [](void *, bool, uint32_t) {}, nullptr));
  EXPECT_EQ(Platform_GetLastError(), static_cast<uint32_t>(PLATFORM_ERROR_INVALID_HANDLE));
  // Lies outside the fixture's folder, so TearDown would not remove it.
  RemoveTree(shm_dir);
}
