// The file operations on real trees: queries and attribute changes, links,
// directory creation, copy, move and erase with their attempts (counted
// through the retry hook), tree erase and tree copy, comparison and
// directory size, with the system's error numbers of the failures. Cases
// that need a failing permission run in a child without root's rights.
#include "core/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/linux/platform.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_home.h"

namespace {

// Googletest builds a new fixture object for each test, so every case starts with its own tree and
// its own pause count, and nothing one test leaves behind can change another.
class FileOpsTest : public ::testing::Test {
protected:
  TempTree tree_;
  // Pauses add up over a whole test. In CopyFileRetriesWithNumberedLines the first copy pauses
  // twice and the second once, so the last expectation is 3, not 1.
  RetryCounter retries_;
};

// A second file system for moves across devices, when the machine has one.
std::string OtherDeviceFolder(const std::string &near) {
  struct stat here;
  struct stat there;
  // A move within one device is a plain rename, so a folder with the same st_dev would not
  // exercise the copying path. An empty result tells the caller to skip.
  if (stat(near.c_str(), &here) != 0 || stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev)
    return std::string();
  // mkdtemp overwrites the six X in place, so the template must be a writable string, and after
  // the call that same string is the name of the new folder. The folder lies outside the test's
  // tree, so the caller has to remove it.
  std::string pattern = "/dev/shm/kvt-file-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return std::string();
  return pattern;
}

// Expected directory sizes are built from this unit instead of a fixed 4096, so they hold on file
// systems with other block sizes. The fallback of 1 keeps the products from becoming zero.
uint64_t ClusterOf(const std::string &path) {
  struct statvfs vfs;
  return statvfs(path.c_str(), &vfs) == 0 ? vfs.f_frsize : 1;
}

// ---- Queries -----------------------------------------------------------------------

TEST_F(FileOpsTest, QueriesOfOnePath) {
  tree_.Write("file.txt", "12345");
  tree_.MakeDir("dir");
  tree_.MakeLink("file.txt", "to-file");
  tree_.MakeLink("dir", "to-dir");
  tree_.MakeLink("gone", "dangling");
  // The columns separate what is asked of the link from what is asked of its target. A dangling
  // link exists, because the link itself is there. Only a regular file reports its bytes; folders
  // and links succeed with 0, and a missing path fails and also sets 0.
  struct {
    const char *name;
    bool exists, directory, directory_no_follow, link;
    int64_t size;
    bool size_ok;
  } const cases[] = {
      {"file.txt", true, false, false, false, 5, true},
      {"dir", true, true, true, false, 0, true},
      {"to-file", true, false, false, true, 0, true},
      {"to-dir", true, true, false, true, 0, true},
      {"dangling", true, false, false, true, 0, true},
      {"missing", false, false, false, false, 0, false},
  };
  for (const auto &c : cases) {
    for (std::string path : {tree_.Path(c.name), tree_.Path(c.name) + "/"}) {
      // Of all the names only "dir" is also tried with a slash. To the system's own calls a slash
      // after a link means the folder behind it, so that case has its own check after the loop.
      if (path.back() == '/' && !c.directory_no_follow) continue;
      SCOPED_TRACE(path);
      EXPECT_EQ(File_Exists(path.c_str()), c.exists);
      EXPECT_EQ(File_IsDirectory(path.c_str()), c.directory);
      EXPECT_EQ(File_IsDirectoryNoFollow(path.c_str()), c.directory_no_follow);
      EXPECT_EQ(File_IsSymlink(path.c_str()), c.link);
      // Starting from -1 shows that the call itself writes the 0 expected for folders, links and
      // missing paths.
      int64_t size = -1;
      EXPECT_EQ(File_GetPathSize(path.c_str(), &size), c.size_ok);
      EXPECT_EQ(size, c.size);
    }
  }
  // A trailing separator on a link names the link, not what it points to.
  EXPECT_TRUE(File_IsSymlink((tree_.Path("to-dir") + "/").c_str()));
  // On Linux a backslash is an ordinary character in a name, so this path is found only if the
  // separators are converted before the system is asked. The ".." then leads from dir back to the
  // root.
  std::string backslashed = tree_.root() + "\\dir\\..\\file.txt";
  EXPECT_TRUE(File_Exists(backslashed.c_str()));
  PlatformStat stat;
  // The second argument chooses whether links are followed. Following gives the 5 bytes of
  // "12345"; not following gives the link's own mode.
  EXPECT_TRUE(File_Stat(tree_.Path("to-file").c_str(), true, &stat));
  EXPECT_EQ(stat.Size, 5);
  EXPECT_TRUE(File_Stat(tree_.Path("to-file").c_str(), false, &stat));
  EXPECT_EQ(stat.Mode & PLATFORM_MODE_LINK, PLATFORM_MODE_LINK);
  // Following a dangling link fails, although File_Exists is true for the same path in the table
  // above.
  EXPECT_FALSE(File_Stat(tree_.Path("dangling").c_str(), true, &stat));
}

TEST_F(FileOpsTest, PathsFromTheHomeFolder) {
  TempHome home;
  WriteTextFile(home.Join("in-home.txt"), "h");
  // No shell takes part here, so the file functions must expand "~" themselves, and they must do
  // so before either kind of separator.
  EXPECT_TRUE(File_Exists("~/in-home.txt"));
  EXPECT_TRUE(File_Exists("~\\in-home.txt"));
  EXPECT_TRUE(File_CreateDirectory("~\\made\\here", false, nullptr));
  EXPECT_TRUE(File_IsDirectory(home.Join("made/here").c_str()));
}

TEST_F(FileOpsTest, AttributesAndModes) {
  std::string file = tree_.Write("file.txt", "x");
  std::string hidden = tree_.Write(".hidden", "x");
  std::string dir = tree_.MakeDir("dir");
  std::string link = tree_.MakeLink("dir", "link");
  // 0640 has the owner-write bit, which is why the first row below expects no read-only flag.
  chmod(file.c_str(), 0640);
  uint32_t flags = 0;
  // The 99 is a value no call here should return. A successful call has to overwrite it with 0,
  // and one that leaves the variable alone fails the check. Other tests use it the same way.
  uint32_t error = 99;
  // Each path yields exactly one flag or none. The link points to a folder but reports only the
  // link flag, so attributes describe the link and not its target. The hidden flag comes from the
  // leading dot of the name.
  struct {
    std::string path;
    uint32_t flags;
  } const attribute_cases[] = {{file, 0},
                               {hidden, PLATFORM_ENTRY_HIDDEN},
                               {dir, PLATFORM_ENTRY_DIRECTORY},
                               {link, PLATFORM_ENTRY_LINK}};
  for (const auto &c : attribute_cases) {
    EXPECT_TRUE(File_GetAttributes(c.path.c_str(), &flags, &error)) << c.path;
    EXPECT_EQ(flags, c.flags) << c.path;
    EXPECT_EQ(error, 0u);
  }
  uint16_t mode = 0;
  EXPECT_TRUE(File_GetMode(file.c_str(), &mode, &error));
  // A regular file adds no type bit to its mode, so the permissions can be compared directly;
  // folders and links carry an extra bit, as the next checks show.
  EXPECT_EQ(mode, 0640);
  EXPECT_TRUE(File_GetMode(dir.c_str(), &mode, nullptr));
  EXPECT_EQ(mode, PLATFORM_MODE_DIRECTORY | 0755);
  EXPECT_TRUE(File_GetMode(link.c_str(), &mode, nullptr));
  EXPECT_EQ(mode & PLATFORM_MODE_LINK, PLATFORM_MODE_LINK);

  // Read-only is a clear owner-write bit; every write bit goes with it.
  chmod(file.c_str(), 0664);
  // From 0664 both the owner's and the group's write bits are cleared, which leaves 0444. Clearing
  // the owner's bit alone would leave 0464.
  EXPECT_TRUE(File_SetAttributes(file.c_str(), PLATFORM_ENTRY_READONLY, &error));
  EXPECT_EQ(PermissionsOf(file), 0444u);
  EXPECT_TRUE(File_GetAttributes(file.c_str(), &flags, nullptr));
  EXPECT_EQ(flags, PLATFORM_ENTRY_READONLY);
  // The modes are given in hex and checked in octal: 0x1A4 is 420, which is 0644, and 0x124 is
  // 292, which is 0444. The first call also shows that a read-only file can be given its write bit
  // back.
  EXPECT_TRUE(File_SetMode(file.c_str(), 0x1A4, &error));
  EXPECT_EQ(PermissionsOf(file), 0644u);
  EXPECT_TRUE(File_SetMode(file.c_str(), 0x124, &error));
  EXPECT_EQ(PermissionsOf(file), 0444u);
}

TEST_F(FileOpsTest, FailuresOfTheQueriesCarryTheSystemError) {
  LogCapture log(tree_.Path("out.log"));
  std::string missing = tree_.Path("missing");
  std::string deeper = tree_.Path("no/such/file");
  uint32_t flags = 7;
  uint32_t error = 0;
  EXPECT_FALSE(File_GetAttributes(missing.c_str(), &flags, &error));
  EXPECT_EQ(error, PLATFORM_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(log.Count("GetAttributes("), 0); // the caller has the error
  // Without an error pointer the failure goes to the log instead. The number is 3 because a parent
  // folder is missing, while a missing last name gives 2. Linux's stat reports ENOENT for both, so
  // the difference has to be worked out above the system call.
  EXPECT_FALSE(File_GetAttributes(deeper.c_str(), &flags, nullptr));
  EXPECT_EQ(log.Count("GetAttributes(" + deeper + ") failed [LE: 3]"), 1);

  // Unlike File_GetAttributes, these functions write their log line even when the caller receives
  // the error. The text column is the name expected in that line.
  struct {
    const char *text;
    std::function<bool(uint32_t *)> call;
  } const cases[] = {
      {"SetAttributes", [&](uint32_t *e) { return File_SetAttributes(missing.c_str(), 0, e); }},
      {"GetMode",
       [&](uint32_t *e) {
         uint16_t m;
         return File_GetMode(missing.c_str(), &m, e);
       }},
      {"SetMode", [&](uint32_t *e) { return File_SetMode(missing.c_str(), 0x80, e); }},
      {"GetCreationTime",
       [&](uint32_t *e) {
         double s;
         return File_GetCreationTime(missing.c_str(), &s, e);
       }},
      {"GetModifiedTime",
       [&](uint32_t *e) {
         double s;
         return File_GetModifiedTime(missing.c_str(), &s, e);
       }},
      {"SetModifiedTime",
       [&](uint32_t *e) { return File_SetModifiedTime(missing.c_str(), 1e9, e); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Resetting to 0 makes every row set the error itself; otherwise the value left by the
    // previous row would pass.
    error = 0;
    EXPECT_FALSE(c.call(&error));
    EXPECT_EQ(error, PLATFORM_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(log.Count(std::string(c.text) + "(" + missing + ") failed [LE: 2]"), 1);
  }
}

TEST_F(FileOpsTest, Times) {
  std::string file = tree_.Write("dated.txt", "x");
  uint32_t error = 99;
  EXPECT_TRUE(File_SetModifiedTime(file.c_str(), 1234567890.0, &error));
  EXPECT_EQ(error, 0u);
  double seconds = 0;
  EXPECT_TRUE(File_GetModifiedTime(file.c_str(), &seconds, &error));
  // An exact comparison is fine here: a double holds every whole number up to 2^53, so whole
  // seconds survive the conversion both ways.
  EXPECT_EQ(seconds, 1234567890.0);
  EXPECT_EQ(ModifiedSecondsOf(file), 1234567890);
  EXPECT_TRUE(File_GetCreationTime(file.c_str(), &seconds, nullptr));
  // Linux has no call that sets a creation time, so only a plausible lower bound can be checked:
  // 1.0e9 seconds falls in September 2001.
  EXPECT_GT(seconds, 1.0e9);
  // A time before 1970 does not convert.
  EXPECT_FALSE(File_SetModifiedTime(file.c_str(), -5.0, &error));
  EXPECT_EQ(error, PLATFORM_ERROR_INVALID_PARAMETER);
  // The refused call must leave the file with the time set at the start of the test.
  EXPECT_EQ(ModifiedSecondsOf(file), 1234567890);
}

TEST_F(FileOpsTest, MakeWritable) {
  std::string file = tree_.Write("ro.txt", "x");
  std::string dir = tree_.MakeDir("ro-dir", 0555);
  chmod(file.c_str(), 0444);
  EXPECT_TRUE(File_MakeWritable(file.c_str()));
  // Only the owner's write bit is added: 0444 becomes 0644, not 0666. The folder below goes from
  // 0555 to 0755 in the same way.
  EXPECT_EQ(PermissionsOf(file), 0644u);
  EXPECT_TRUE(File_MakeWritable(dir.c_str()));
  EXPECT_EQ(PermissionsOf(dir), 0755u);
  std::string link = tree_.MakeLink("ro.txt", "link");
  chmod(file.c_str(), 0444);
  // A link is writable by itself; its target is left alone.
  EXPECT_TRUE(File_MakeWritable(link.c_str()));
  EXPECT_EQ(PermissionsOf(file), 0444u);
  EXPECT_FALSE(File_MakeWritable(tree_.Path("missing").c_str()));
}

// ---- Links -------------------------------------------------------------------------

TEST_F(FileOpsTest, ResolveSymlinkFollowsChains) {
  std::string file = tree_.Write("a/b/file.txt", "x");
  // A relative target counts from the folder of the link that holds it, not from the current
  // directory. "c/up" leads to c/../a/rel, which is a/rel, and that one leads to a/b/file.txt, so
  // both steps need their own starting folder.
  tree_.MakeLink("b/file.txt", "a/rel");
  tree_.MakeLink("../a/rel", "c/up");
  tree_.MakeLink(file, "abs");
  tree_.MakeLink("nowhere", "dangling");
  // A path that is no link comes back unchanged and counts as success, even when nothing exists
  // there. A dangling link resolves to the name it points at. Callers therefore cannot take
  // success as proof that the result exists.
  struct {
    std::string path;
    std::string expected;
  } const cases[] = {
      {file, file},
      {tree_.Path("a/rel"), file},
      {tree_.Path("c/up"), file},
      {tree_.Path("abs"), file},
      {tree_.Path("dangling"), tree_.Path("nowhere")},
      {tree_.Path("missing"), tree_.Path("missing")},
  };
  for (const auto &c : cases) {
    char out[1024] = "junk";
    EXPECT_TRUE(File_ResolveSymlink(c.path.c_str(), out, sizeof(out))) << c.path;
    EXPECT_EQ(std::string(out), c.expected);
  }
  // Eight bytes cannot hold the absolute path. The buffer starts as "junk" so that the empty
  // string afterwards proves the failing call cleared it, and no cut-off path can be mistaken for
  // a result.
  char small[8] = "junk";
  EXPECT_FALSE(File_ResolveSymlink(tree_.Path("a/rel").c_str(), small, sizeof(small)));
  EXPECT_STREQ(small, "");
}

TEST_F(FileOpsTest, ResolveSymlinkGivesUpAfterTwentyFiveLinks) {
  std::string file = tree_.Write("end.txt", "x");
  std::string previous = "end.txt";
  // link1 points to end.txt and each later link to the one before it, so linkN takes N steps to
  // resolve: link25 just fits and link26 needs one step too many. The kernel itself follows up to
  // 40 links, so the limit seen here is the function's own.
  for (int i = 1; i <= 26; i++) {
    std::string name = "link" + std::to_string(i);
    tree_.MakeLink(previous, name);
    previous = name;
  }
  char out[1024];
  EXPECT_TRUE(File_ResolveSymlink(tree_.Path("link25").c_str(), out, sizeof(out)));
  EXPECT_EQ(std::string(out), file);
  // The buffer still holds the correct answer of the previous call, so it is overwritten first;
  // otherwise a missing clear would be harder to tell apart.
  strcpy(out, "junk");
  EXPECT_FALSE(File_ResolveSymlink(tree_.Path("link26").c_str(), out, sizeof(out)));
  EXPECT_STREQ(out, "");
  // A loop ends the same way.
  tree_.MakeLink("loop-b", "loop-a");
  tree_.MakeLink("loop-a", "loop-b");
  EXPECT_FALSE(File_ResolveSymlink(tree_.Path("loop-a").c_str(), out, sizeof(out)));
}

TEST_F(FileOpsTest, CreateAndReadLinks) {
  std::string link = tree_.root() + "\\made\\link";
  // The folder "made" does not exist yet, so the call has to create it. The target need not exist
  // either; it is stored as text with its separators converted, which is why "../target" is read
  // back below.
  EXPECT_TRUE(File_CreateSymlink(link.c_str(), "..\\target", false));
  EXPECT_TRUE(IsLink(tree_.Path("made/link")));
  char out[64];
  EXPECT_TRUE(File_GetSymlinkTarget(tree_.Path("made/link").c_str(), out, sizeof(out)));
  EXPECT_STREQ(out, "../target");
  // "../target" needs ten bytes with its terminator. The system's readlink cuts long targets short
  // without an error, so the function must notice this itself and return an empty string rather
  // than "../".
  char small[4];
  EXPECT_FALSE(File_GetSymlinkTarget(tree_.Path("made/link").c_str(), small, sizeof(small)));
  EXPECT_STREQ(small, "");
}

// ---- Directories -------------------------------------------------------------------

TEST_F(FileOpsTest, CreateDirectory) {
  LogCapture log(tree_.Path("out.log"));
  uint32_t error = 99;
  EXPECT_TRUE(File_CreateDirectory(tree_.Path("a/b/c").c_str(), false, &error));
  EXPECT_EQ(error, 0u);
  EXPECT_TRUE(File_IsDirectory(tree_.Path("a/b/c").c_str()));
  // A folder that already exists is a success, also when written with a trailing separator, so
  // callers need no check beforehand.
  EXPECT_TRUE(File_CreateDirectory(tree_.Path("a/b/c/").c_str(), false, &error));
  // With true as the second argument the last name is taken as a file and dropped, so only x and y
  // are created. The argument lets a caller pass the path of a file it is about to write.
  EXPECT_TRUE(File_CreateDirectory(tree_.Path("x\\y\\file.txt").c_str(), true, &error));
  EXPECT_TRUE(File_IsDirectory(tree_.Path("x/y").c_str()));
  EXPECT_FALSE(PathExists(tree_.Path("x/y/file.txt")));
  // Once the file name is dropped no folder is left to create, and that counts as success.
  EXPECT_TRUE(File_CreateDirectory("name-only.txt", true, &error));
  EXPECT_TRUE(File_CreateDirectoryRecursive(tree_.Path("r/s").c_str(), &error));
  EXPECT_TRUE(File_IsDirectory(tree_.Path("r/s").c_str()));
  // Through a link to a folder.
  tree_.MakeLink("a", "to-a");
  // The parent is a link, so the check for an existing folder has to follow links here; otherwise
  // the link would look like something in the way.
  EXPECT_TRUE(File_CreateDirectory(tree_.Path("to-a/new").c_str(), false, &error));
  EXPECT_TRUE(File_IsDirectory(tree_.Path("a/new").c_str()));

  // A file in the way: 183 without a log line.
  std::string file = tree_.Write("plain", "x");
  EXPECT_FALSE(File_CreateDirectory(file.c_str(), false, &error));
  EXPECT_EQ(error, PLATFORM_ERROR_ALREADY_EXISTS);
  EXPECT_EQ(log.Count("Unable to create directory"), 0);
  // A file as a parent fails the same way.
  EXPECT_FALSE(File_CreateDirectory((file + "/below").c_str(), false, &error));
  // For a file used as a parent mkdir reports ENOTDIR, not EEXIST, yet the caller gets the same
  // 183 for both cases.
  EXPECT_EQ(error, PLATFORM_ERROR_ALREADY_EXISTS);
  EXPECT_EQ(log.Count("Unable to create directory"), 0);
  // Any other failure is logged.
  std::string long_name = tree_.Path(std::string(300, 'n'));
  // The name is 300 characters long, above the 255 bytes that common Linux file systems allow for
  // one name.
  EXPECT_FALSE(File_CreateDirectory(long_name.c_str(), false, &error));
  EXPECT_EQ(error, PLATFORM_ERROR_FILENAME_EXCED_RANGE);
  // The line carries the error twice, in decimal and as eight hex digits: 206 is 0xCE.
  EXPECT_EQ(log.Count("Unable to create directory (" + long_name + ") [LE: 206:000000CE]"), 1);
}

TEST_F(FileOpsTest, IsDirectoryEmpty) {
  tree_.MakeDir("empty");
  tree_.Write("meta/desktop.ini", "");
  // The odd capitals here and in ".ds_store" require the names of these metadata files to be
  // compared without regard to case.
  tree_.Write("meta/Thumbs.DB", "");
  tree_.Write("meta/.ds_store", "");
  tree_.Write("full/data.txt", "x");
  tree_.Write("both/desktop.ini", "");
  tree_.Write("both/data.txt", "");
  tree_.MakeDir("sub/inner");
  tree_.Write("plain.txt", "x");
  tree_.MakeLink("empty", "link-to-empty");
  // The two flags are the answers without and with metadata files ignored, and they differ only
  // for "meta". One real file beside the metadata, or one subfolder, is enough to make a folder
  // not empty. A missing path counts as empty, a plain file does not, and a link to a folder is
  // followed.
  struct {
    const char *path;
    bool plain;
    bool ignoring;
  } const cases[] = {
      {"empty", true, true},   {"empty/", true, true},      {"meta", false, true},
      {"full", false, false},  {"both", false, false},      {"sub", false, false},
      {"missing", true, true}, {"plain.txt", false, false}, {"link-to-empty", true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(File_IsDirectoryEmpty(tree_.Path(c.path).c_str(), false), c.plain);
    EXPECT_EQ(File_IsDirectoryEmpty(tree_.Path(c.path).c_str(), true), c.ignoring);
  }
}

TEST_F(FileOpsTest, ADirectoryThatCannotBeListedIsNeverCalledEmpty) {
  tree_.Write("closed/precious.txt", "keep");
  // 0700 shuts out everyone but the owner, so the child below can neither list the folder nor look
  // inside it.
  chmod(tree_.Path("closed").c_str(), 0700);
  std::string closed = tree_.Path("closed");
  // Expectations that fail in a child process are not recorded in the parent, so the body returns
  // a number instead. 0 means all went well, and any other number names the check that failed. The
  // other tests with RunUnprivileged work the same way.
  EXPECT_EQ(RunUnprivileged([&]() {
              if (File_IsDirectoryEmpty(closed.c_str(), false)) return 1;
              if (File_IsDirectoryEmpty(closed.c_str(), true)) return 2;
              // The removal that an "empty" answer would lead to removes
              // an empty directory only.
              uint32_t error = 0;
              if (File_RemoveEmptyDirectory(closed.c_str(), &error)) return 3;
              return 0;
            }),
            0);
  EXPECT_EQ(ReadTextFile(tree_.Path("closed/precious.txt")), "keep");
  uint32_t error = 0;
  // Here the folder can be read, and the removal still fails because it holds a file. It must not
  // delete contents on its own, as File_ErasePath does.
  EXPECT_FALSE(File_RemoveEmptyDirectory(closed.c_str(), &error));
  EXPECT_EQ(error, PLATFORM_ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(ReadTextFile(tree_.Path("closed/precious.txt")), "keep");
}

TEST_F(FileOpsTest, DirectorySizeCountsClustersAndNeverFollowsLinks) {
  uint64_t cluster = ClusterOf(tree_.root());
  tree_.Write("size/one.txt", "1");
  // Each file is rounded up to whole clusters. One byte takes 1, cluster + 1 bytes take 2 and the
  // empty file takes 0, which makes 3. With clusters of 4096 bytes that is 12288.
  tree_.Write("size/sub/more.bin", std::string(cluster + 1, 'm'));
  tree_.Write("size/sub/empty.txt", "");
  tree_.Write("elsewhere/big.bin", std::string(10 * cluster, 'b'));
  // Following this link or the next one would add ten clusters or more to the total. The expected
  // sum of exactly 3 also shows that the links themselves count for nothing.
  tree_.MakeLink(tree_.Path("elsewhere"), "size/sub/out");
  tree_.MakeLink(tree_.Path("elsewhere/big.bin"), "size/big-link");
  int64_t total = -1;
  EXPECT_TRUE(File_GetDirectorySize(tree_.Path("size/").c_str(), nullptr, &total));
  EXPECT_EQ(total, static_cast<int64_t>(3 * cluster));
  volatile int32_t cancel = 0;
  EXPECT_TRUE(File_GetDirectorySize(tree_.Path("size").c_str(), &cancel, &total));
  EXPECT_EQ(total, static_cast<int64_t>(3 * cluster));
  // A flag that is set before the walk begins makes the call fail with a total of 0, so a partial
  // sum is never handed out.
  cancel = 1;
  EXPECT_FALSE(File_GetDirectorySize(tree_.Path("size/").c_str(), &cancel, &total));
  EXPECT_EQ(total, 0);
  EXPECT_FALSE(File_GetDirectorySize(tree_.Path("missing/").c_str(), nullptr, &total));
  EXPECT_EQ(total, 0);
}

// ---- Copy ----------------------------------------------------------------------------

TEST_F(FileOpsTest, CopyFileKeepsContentModeAndTime) {
  std::string source = tree_.Write("src/data.bin", std::string(300000, 'd'));
  chmod(source.c_str(), 0751);
  SetModifiedSeconds(source, 1400000000);
  // Neither "new" nor "folders" exists yet, so the copy has to create the target's parents.
  std::string target = tree_.Path("new/folders/copy.bin");
  uint32_t error = 99;
  EXPECT_TRUE(File_CopyFile(source.c_str(), target.c_str(), false, 1, &error, nullptr, nullptr));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(ReadTextFile(target), std::string(300000, 'd'));
  EXPECT_EQ(PermissionsOf(target), 0751u);
  EXPECT_EQ(ModifiedSecondsOf(target), 1400000000);
  // An existing target stays when it must not be replaced.
  WriteTextFile(source, "newer");
  // Here true as the third argument means that an existing target must be refused. In
  // File_MoveFile the same position means the opposite: true allows the target to be replaced.
  // Take care when turning one call into the other.
  EXPECT_FALSE(File_CopyFile(source.c_str(), target.c_str(), true, 1, &error, nullptr, nullptr));
  EXPECT_EQ(error, PLATFORM_ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadTextFile(target).size(), 300000u);
  EXPECT_TRUE(File_CopyFile(source.c_str(), target.c_str(), false, 1, &error, nullptr, nullptr));
  EXPECT_EQ(ReadTextFile(target), "newer");
  EXPECT_EQ(retries_.pauses(), 0);
}

TEST_F(FileOpsTest, CopyFileRetriesWithNumberedLines) {
  LogCapture log(tree_.Path("out.log"));
  std::string source = tree_.Path("late.txt");
  std::string target = tree_.Path("copy.txt");
  uint32_t error = 0;
  EXPECT_FALSE(File_CopyFile(source.c_str(), target.c_str(), false, 3, &error, nullptr, nullptr));
  EXPECT_EQ(error, PLATFORM_ERROR_FILE_NOT_FOUND);
  // Three attempts have two pauses between them, a second each. There is no pause after the last
  // attempt, since nothing follows it.
  EXPECT_EQ(retries_.delays(), (std::vector<uint32_t>{1000, 1000}));
  std::string prefix = "CopyFile(" + source + ", " + target + ")";
  // Copy numbers its attempts from 0, so the retry lines read 0/3 and 1/3, and the last failure
  // gets the "failed" line instead. Erase counts from 1, as its own test shows.
  EXPECT_EQ(log.Count("Retrying " + prefix + " [LE: 2 Try: 0/3]"), 1);
  EXPECT_EQ(log.Count("Retrying " + prefix + " [LE: 2 Try: 1/3]"), 1);
  EXPECT_EQ(log.Count(prefix + " failed [LE: 2]"), 1);

  // The source turns up during the first pause: the second attempt copies.
  retries_.OnPause([&](int) { WriteTextFile(source, "arrived"); });
  EXPECT_TRUE(File_CopyFile(source.c_str(), target.c_str(), false, 3, &error, nullptr, nullptr));
  EXPECT_EQ(error, 0u);
  // Two pauses come from the first call and one from this one: the copy stops retrying as soon as
  // an attempt succeeds.
  EXPECT_EQ(retries_.pauses(), 3);
  EXPECT_EQ(ReadTextFile(target), "arrived");
}

TEST_F(FileOpsTest, ACancelledCopyEndsAtOnce) {
  // Three MiB make the copy report progress more than once, which the stop function below depends
  // on.
  std::string source = tree_.Write("big.bin", std::string(3 << 20, 'b'));
  std::string target = tree_.Path("copy.bin");
  int calls = 0;
  auto stop = [](void *user, int64_t done, int64_t total) {
    (void)done;
    (void)total;
    // The first call returns true because 1 < 2, the second returns false because 2 is not, so the
    // copy is stopped while it is under way and not before it starts.
    return ++*static_cast<int *>(user) < 2;
  };
  uint32_t error = 0;
  EXPECT_FALSE(File_CopyFile(source.c_str(), target.c_str(), false, 5, &error, &calls, stop));
  EXPECT_EQ(error, 1235u);
  EXPECT_EQ(calls, 2);
  // Five attempts were allowed but none was repeated: a stop asked for by the caller is final and
  // not a failure to retry.
  EXPECT_EQ(retries_.pauses(), 0);
  // The part already written must be gone, or it could be taken for a complete copy.
  EXPECT_FALSE(PathExists(target));
}

TEST(FileOpsDeathTest, CopyNeedsAnAttempt) {
  // EXPECT_DEATH runs the call in a child process and matches its error output against a regular
  // expression, which is why the brackets of the message are escaped. Zero attempts end the
  // program here, while File_MoveFile simply returns false for them.
  EXPECT_DEATH(File_CopyFile("/a", "/b", false, 0, nullptr, nullptr, nullptr),
               "Assertion failed \\(attempts > 0\\) Number of attempts must be at least 1");
  EXPECT_DEATH(File_EraseFile(nullptr, 1, nullptr), "Pointer is NULL");
  EXPECT_DEATH(File_MoveFile("/a", nullptr, false, 1, nullptr, nullptr, nullptr),
               "Pointer is NULL");
}

// ---- Move ----------------------------------------------------------------------------

TEST_F(FileOpsTest, MoveFile) {
  LogCapture log(tree_.Path("out.log"));
  std::string source = tree_.Write("from.txt", "moving");
  std::string target = tree_.Path("to/here.txt");
  uint32_t error = 99;
  EXPECT_TRUE(File_MoveFile(source.c_str(), target.c_str(), false, 1, &error, nullptr, nullptr));
  EXPECT_EQ(error, 0u);
  EXPECT_FALSE(PathExists(source));
  EXPECT_EQ(ReadTextFile(target), "moving");

  // The source was moved away by the call above. This case gets its own log line, which tells a
  // missing source apart from other failures.
  EXPECT_FALSE(File_MoveFile(source.c_str(), target.c_str(), false, 1, &error, nullptr, nullptr));
  EXPECT_EQ(error, PLATFORM_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(log.Count("MoveFile(" + source + ", " + target + ") source does not exist"), 1);

  // Without replace an existing target is never replaced, after every attempt.
  WriteTextFile(source, "second");
  EXPECT_FALSE(File_MoveFile(source.c_str(), target.c_str(), false, 3, &error, nullptr, nullptr));
  // Move reports an existing target as ALREADY_EXISTS, while File_CopyFile reports FILE_EXISTS for
  // the same situation. Callers that test for one code must not expect it from both.
  EXPECT_EQ(error, PLATFORM_ERROR_ALREADY_EXISTS);
  EXPECT_EQ(retries_.pauses(), 2);
  EXPECT_EQ(log.Count("Retrying MoveFile(" + source + ", " + target + ") [LE: 183 Try: 1/3]"), 1);
  EXPECT_EQ(ReadTextFile(target), "moving");
  EXPECT_EQ(ReadTextFile(source), "second");

  // With zero attempts nothing is tried: the result is false, but the error is 0. A caller must
  // therefore look at the result and not only at the error.
  EXPECT_FALSE(File_MoveFile(source.c_str(), target.c_str(), false, 0, &error, nullptr, nullptr));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(ReadTextFile(source), "second");
}

TEST_F(FileOpsTest, MoveFileWithReplace) {
  std::string source = tree_.Write("dir/new.txt", "new");
  std::string target = tree_.Write("dir/old.txt", "old");
  // The read-only target does not block the move, because replacing a name needs write permission
  // on its folder and not on the file.
  chmod(target.c_str(), 0444);
  uint32_t error = 99;
  EXPECT_TRUE(File_MoveFileReplace(source.c_str(), target.c_str(), 2, &error));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(ReadTextFile(target), "new");
  // The full listing shows that the source is gone and that no helper file was left beside the
  // target.
  EXPECT_EQ(ListTree(tree_.Path("dir")), (std::vector<std::string>{"old.txt"}));
  // A link as the target is replaced itself; what it points to stays.
  std::string outside = tree_.Write("outside.txt", "outside");
  std::string link = tree_.MakeLink(outside, "dir/link.txt");
  tree_.Write("dir/next.txt", "next");
  EXPECT_TRUE(File_MoveFileReplace(tree_.Path("dir/next.txt").c_str(), link.c_str(), 1, &error));
  EXPECT_FALSE(IsLink(link));
  EXPECT_EQ(ReadTextFile(link), "next");
  EXPECT_EQ(ReadTextFile(outside), "outside");
  // A directory is never replaced.
  std::string folder = tree_.Write("dir/folder/inside.txt", "inside");
  tree_.Write("dir/last.txt", "last");
  EXPECT_FALSE(File_MoveFileReplace(tree_.Path("dir/last.txt").c_str(),
                                    tree_.Path("dir/folder").c_str(), 1, &error));
  // The refused move must leave both sides whole: the folder with its contents and the source
  // under its old name.
  EXPECT_EQ(ReadTextFile(folder), "inside");
  EXPECT_EQ(ReadTextFile(tree_.Path("dir/last.txt")), "last");
}

TEST_F(FileOpsTest, AFailedReplacingMoveKeepsTheTarget) {
  // The source sits in a folder the mover cannot change, so it cannot be
  // moved away; the target must survive that.
  std::string source = tree_.Write("fixed/source.txt", "source");
  // The file itself is open to everyone, so the refusal can only come from its folder: taking a
  // name out of a folder needs write permission on that folder.
  chmod(source.c_str(), 0666);
  std::string target_dir = tree_.MakeDir("open", 0777);
  std::string target = target_dir + "/target.txt";
  int code = RunUnprivileged([&]() {
    if (!WriteTextFile(target, "precious")) return 1;
    // The child is a process of its own, so the pauses made there never reach the fixture's
    // retries_ and have to be counted here.
    RetryCounter retries;
    uint32_t error = 0;
    if (File_MoveFile(source.c_str(), target.c_str(), true, 3, &error, nullptr, nullptr)) return 2;
    if (error != PLATFORM_ERROR_ACCESS_DENIED) return 3;
    if (retries.pauses() != 2) return 4;
    if (ReadTextFile(target) != "precious") return 5;
    // Any method that sets the old target aside or writes under another name has to tidy up after
    // each failed attempt; a leftover would show in this listing.
    if (ListTree(target_dir) != std::vector<std::string>{"target.txt"}) return 6;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadTextFile(source), "source");
}

TEST_F(FileOpsTest, MovesAcrossFileSystems) {
  std::string other = OtherDeviceFolder(tree_.root());
  if (other.empty()) GTEST_SKIP() << "no second file system";
  std::string source = tree_.Write("big.bin", std::string(3 << 20, 'b'));
  std::string target = other + "/target.bin";
  WriteTextFile(target, "old target");
  // A move stopped by its progress function ends at once and leaves both
  // files as they were.
  int calls = 0;
  auto stop = [](void *user, int64_t, int64_t) { return ++*static_cast<int *>(user) < 2; };
  uint32_t error = 0;
  // Replacing is allowed and four attempts are given, yet the stop ends the move at once. The old
  // target must survive although the data was already being copied, so it may not be overwritten
  // before the copy is complete.
  EXPECT_FALSE(File_MoveFile(source.c_str(), target.c_str(), true, 4, &error, &calls, stop));
  EXPECT_EQ(error, 1235u);
  EXPECT_EQ(retries_.pauses(), 0);
  EXPECT_EQ(ReadTextFile(target), "old target");
  EXPECT_EQ(ReadTextFile(source).size(), 3u << 20);
  EXPECT_EQ(ListTree(other), (std::vector<std::string>{"target.bin"}));

  int64_t last_done = 0;
  // The function returns false for a wrong total, which stops the move. The expectation that the
  // move succeeds therefore also checks the total of every report.
  auto watch = [](void *user, int64_t done, int64_t total) {
    *static_cast<int64_t *>(user) = done;
    return total == (3 << 20);
  };
  EXPECT_TRUE(File_MoveFile(source.c_str(), target.c_str(), true, 1, &error, &last_done, watch));
  // The last report must say that all bytes are done, not just the bytes up to the block before
  // the end.
  EXPECT_EQ(last_done, 3 << 20);
  EXPECT_FALSE(PathExists(source));
  EXPECT_EQ(ReadTextFile(target).size(), 3u << 20);
  EXPECT_EQ(ListTree(other), (std::vector<std::string>{"target.bin"}));

  // A directory cannot move across.
  std::string dir = tree_.Write("tree/inner.txt", "i");
  EXPECT_FALSE(File_MoveDirectory(tree_.Path("tree").c_str(), (other + "/tree").c_str()));
  // File_MoveDirectory has no error parameter, so the reason has to be read from the last error
  // before another call can change it.
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_NOT_SAME_DEVICE);
  // Despite its name, dir holds the path of the file inside the tree, so this shows that the
  // contents stayed and not just the folder.
  EXPECT_TRUE(PathExists(dir));
  // This folder is on the other file system, outside tree_, so the test removes it by hand.
  RemoveTree(other);
}

TEST_F(FileOpsTest, MoveDirectory) {
  tree_.Write("tree/a/inner.txt", "i");
  // The target ends in a backslash, which has to be converted and dropped; otherwise it would
  // become part of the folder's name.
  EXPECT_TRUE(File_MoveDirectory(tree_.Path("tree").c_str(), tree_.Path("moved\\").c_str()));
  EXPECT_EQ(ReadTextFile(tree_.Path("moved/a/inner.txt")), "i");
  EXPECT_FALSE(PathExists(tree_.Path("tree")));
  EXPECT_FALSE(File_MoveDirectory(tree_.Path("tree").c_str(), tree_.Path("again").c_str()));
}

// ---- Erase -----------------------------------------------------------------------------

TEST_F(FileOpsTest, EraseFile) {
  LogCapture log(tree_.Path("out.log"));
  uint32_t error = 99;
  std::string missing = tree_.Path("missing.txt");
  // A file that is already gone is what the caller wanted, so this is a success without a retry or
  // a log line.
  EXPECT_TRUE(File_EraseFile(missing.c_str(), 3, &error));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(log.Matching(missing).size(), 0u);

  std::string dir = tree_.MakeDir("dir");
  error = 99;
  EXPECT_FALSE(File_EraseFile(dir.c_str(), 3, &error));
  // The refusal is the function's own decision and not a system error, so the result is false
  // while the error is 0. Only the log line tells the reason.
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(log.Count("Unable to erase path that is not a file (" + dir + ")"), 1);
  EXPECT_TRUE(PathExists(dir));

  std::string locked = tree_.Write("locked.txt", "x");
  chmod(locked.c_str(), 0444);
  EXPECT_TRUE(File_EraseFile(locked.c_str(), 1, &error));
  EXPECT_FALSE(PathExists(locked));

  std::string inside = tree_.Write("target/inside.txt", "x");
  std::string link = tree_.MakeLink("target", "link");
  // A link to a folder counts as a file here: the link goes, and the folder behind it keeps its
  // contents.
  EXPECT_TRUE(File_EraseFile(link.c_str(), 1, &error));
  EXPECT_FALSE(PathExists(link));
  EXPECT_TRUE(PathExists(inside));
  EXPECT_EQ(retries_.pauses(), 0);
}

TEST_F(FileOpsTest, EraseFileRetriesWithOneBasedNumbers) {
  // A file in a folder the eraser cannot open up.
  std::string file = tree_.Write("fixed/file.txt", "x");
  // The file's own mode allows everything, so the failure comes from its folder, which the child
  // may not change.
  chmod(file.c_str(), 0666);
  std::string log_path = tree_.Path("out.log");
  int code = RunUnprivileged([&]() {
    LogCapture log(log_path);
    RetryCounter retries;
    uint32_t error = 0;
    if (File_EraseFile(file.c_str(), 3, &error)) return 1;
    if (error != PLATFORM_ERROR_ACCESS_DENIED) return 2;
    if (retries.pauses() != 2) return 3;
    // Erase numbers its attempts from 1: the retry lines read 1/3 and 2/3, and the third failure
    // gets the "failed" line.
    if (log.Count("Retrying EraseFile(" + file + ") [LE: 5 Try: 1/3]") != 1) return 4;
    if (log.Count("Retrying EraseFile(" + file + ") [LE: 5 Try: 2/3]") != 1) return 5;
    if (log.Count("EraseFile(" + file + ") failed [LE: 5]") != 1) return 6;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(PathExists(file));
}

TEST_F(FileOpsTest, ErasePathRemovesATreeWithReadOnlyParts) {
  std::string root = tree_.MakeDir("erase", 0777);
  int code = RunUnprivileged([&]() {
    // Built by the eraser itself, with read-only files and folders.
    mkdir((root + "/tree").c_str(), 0755);
    mkdir((root + "/tree/sub").c_str(), 0755);
    WriteTextFile(root + "/tree/sub/ro.txt", "x");
    WriteTextFile(root + "/tree/top.txt", "x");
    // The files are written before the modes are tightened, because a 0555 folder takes no new
    // entries. To erase the tree the call must first give each folder its write bit back. Root
    // ignores these bits, so only an unprivileged child can test this.
    chmod((root + "/tree/sub/ro.txt").c_str(), 0444);
    chmod((root + "/tree/sub").c_str(), 0555);
    chmod((root + "/tree").c_str(), 0555);
    uint32_t error = 99;
    if (!File_ErasePath((root + "/tree").c_str(), 1, &error)) return 1;
    if (error != 0) return 2;
    if (PathExists(root + "/tree")) return 3;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(FileOpsTest, ErasePathNeverEntersALink) {
  std::string keep = tree_.Write("keep/precious.txt", "keep");
  tree_.Write("tree/file.txt", "x");
  tree_.MakeLink(tree_.Path("keep"), "tree/link-inside");
  std::string top_link = tree_.MakeLink(tree_.Path("keep"), "top-link");
  uint32_t error = 99;
  // A link given as the tree is removed itself.
  EXPECT_TRUE(File_ErasePath(top_link.c_str(), 1, &error));
  EXPECT_FALSE(PathExists(top_link));
  EXPECT_EQ(ReadTextFile(keep), "keep");
  // The link is already gone, so this path is missing and the call succeeds. The point is that a
  // trailing slash must not lead into "keep".
  EXPECT_TRUE(File_ErasePath((top_link + "/").c_str(), 1, &error));
  // A link inside the tree goes with the tree.
  EXPECT_TRUE(File_ErasePath(tree_.Path("tree").c_str(), 1, &error));
  EXPECT_FALSE(PathExists(tree_.Path("tree")));
  EXPECT_EQ(ReadTextFile(keep), "keep");
}

TEST_F(FileOpsTest, ErasePathEdgeCases) {
  uint32_t error = 99;
  EXPECT_TRUE(File_ErasePath(tree_.Path("missing").c_str(), 2, &error));
  EXPECT_EQ(error, 0u);
  std::string file = tree_.Write("plain.txt", "x");
  EXPECT_FALSE(File_ErasePath(file.c_str(), 1, &error));
  // A plain file is refused with an error code, while File_EraseFile refuses a folder with the
  // error left at 0.
  EXPECT_EQ(error, PLATFORM_ERROR_DIRECTORY);
  EXPECT_TRUE(PathExists(file));
  tree_.MakeDir("empty");
  EXPECT_TRUE(File_ErasePath(tree_.Path("empty\\").c_str(), 1, &error));
  EXPECT_FALSE(PathExists(tree_.Path("empty")));
  EXPECT_EQ(retries_.pauses(), 0);
}

TEST_F(FileOpsTest, ErasePathRetriesTheWholeWalk) {
  // A folder of someone else's inside the tree cannot be emptied.
  std::string root = tree_.MakeDir("tree", 0777);
  std::string foreign = tree_.Write("tree/foreign/file.txt", "x");
  std::string log_path = tree_.Path("out.log");
  int code = RunUnprivileged([&]() {
    // The child can erase this file but not the one in "foreign", so the walk meets both kinds in
    // one tree.
    WriteTextFile(root + "/mine.txt", "m");
    LogCapture log(log_path);
    RetryCounter retries;
    uint32_t error = 0;
    if (File_ErasePath(root.c_str(), 3, &error)) return 1;
    if (error != PLATFORM_ERROR_ACCESS_DENIED) return 2;
    // Two pauses for three attempts: the retry surrounds the walk as a whole, and the log lines
    // name the root and not the entry that failed.
    if (retries.pauses() != 2) return 3;
    if (log.Count("Retrying ErasePath(" + root + ") [LE: 5 Try: 2/3]") != 1) return 4;
    if (log.Count("ErasePath(" + root + ") failed [LE: 5]") != 1) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(PathExists(foreign));
}

// ---- Compare ---------------------------------------------------------------------------

TEST_F(FileOpsTest, CompareFiles) {
  std::string big(300000, 'q');
  std::string last = big;
  // The files are compared in blocks of 131072 bytes, as the progress test below shows. The last
  // of 300000 bytes lies in the third block, which holds only 37856, so a comparison that skipped
  // a short block would miss this difference.
  last.back() = 'r';
  std::string first = big;
  first.front() = 'r';
  struct {
    const char *name;
    std::string a;
    std::string b;
    bool equal;
  } const cases[] = {
      {"both empty", "", "", true},
      {"small equal", "abc", "abc", true},
      {"three blocks equal", big, big, true},
      {"last byte differs", big, last, false},
      {"first byte differs", big, first, false},
      {"sizes differ", "abc", "abcd", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string a = tree_.Write(std::string("a-") + c.name, c.a);
    std::string b = tree_.Write(std::string("b-") + c.name, c.b);
    uint32_t error = 99;
    EXPECT_EQ(File_CompareFiles(a.c_str(), b.c_str(), &error, nullptr, nullptr), c.equal);
    // Different contents are not an error. False with error 0 means that the files differ; false
    // with another error means that the comparison could not be finished.
    EXPECT_EQ(error, 0u);
  }
}

TEST_F(FileOpsTest, CompareFilesProgressAndFailures) {
  LogCapture log(tree_.Path("out.log"));
  std::string a = tree_.Write("a.bin", std::string(300000, 'q'));
  std::string b = tree_.Write("b.bin", std::string(300000, 'q'));
  std::vector<int64_t> seen;
  auto record = [](void *user, int64_t done, int64_t total) {
    static_cast<std::vector<int64_t> *>(user)->push_back(done);
    // A wrong total would stop the comparison and make it fail, so the total is checked on every
    // report.
    return total == 300000;
  };
  uint32_t error = 99;
  EXPECT_TRUE(File_CompareFiles(a.c_str(), b.c_str(), &error, &seen, record));
  // There is one report after each block, and the last one gives the real size instead of a third
  // multiple, which would be 393216.
  EXPECT_EQ(seen, (std::vector<int64_t>{131072, 262144, 300000}));

  // Stopped by its progress function: never "equal", with the cancel error.
  seen.clear();
  auto stop = [](void *user, int64_t done, int64_t) {
    static_cast<std::vector<int64_t> *>(user)->push_back(done);
    return false;
  };
  EXPECT_FALSE(File_CompareFiles(a.c_str(), b.c_str(), &error, &seen, stop));
  EXPECT_EQ(error, PLATFORM_ERROR_CANCELLED);
  // The stop takes effect after the first block, so no second report follows.
  EXPECT_EQ(seen, (std::vector<int64_t>{131072}));

  std::string missing = tree_.Path("missing.bin");
  // Each side has its own message, so the log tells which of the two files could not be opened.
  EXPECT_FALSE(File_CompareFiles(missing.c_str(), b.c_str(), &error, nullptr, nullptr));
  EXPECT_EQ(error, PLATFORM_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(
      log.Count("CompareFiles(" + missing + ", " + b + ") unable to open source file [LE: 2]"), 1);
  EXPECT_FALSE(File_CompareFiles(a.c_str(), missing.c_str(), &error, nullptr, nullptr));
  EXPECT_EQ(
      log.Count("CompareFiles(" + a + ", " + missing + ") unable to open target file [LE: 2]"), 1);
  EXPECT_EQ(retries_.pauses(), 0);
}

// ---- Tree copy -------------------------------------------------------------------------

TEST_F(FileOpsTest, CopyDirectoryKeepsModesTimesAndLinks) {
  tree_.Write("src/plain.txt", "plain");
  tree_.Write("src/run.sh", "#!/bin/sh");
  tree_.Write("src/locked.txt", "locked");
  tree_.Write("src/group/shared.txt", "shared");
  tree_.Write("src/closed/inner/deep.txt", "deep");
  tree_.Write("outside/target.txt", "outside");
  tree_.MakeLink("plain.txt", "src/rel-link");
  tree_.MakeLink(tree_.Path("outside"), "src/dir-link");
  tree_.MakeLink("nowhere", "src/dangling");
  // The mix covers folders without a write bit, which the copy still has to fill, and files with
  // unusual bits such as 0464, which a copy with default permissions would lose.
  struct {
    const char *path;
    mode_t mode;
  } const modes[] = {{"src/plain.txt", 0640},    {"src/run.sh", 0755},
                     {"src/locked.txt", 0444},   {"src/group/shared.txt", 0464},
                     {"src/group", 0750},        {"src/closed/inner/deep.txt", 0400},
                     {"src/closed/inner", 0555}, {"src/closed", 0500}};
  for (const auto &m : modes) chmod(tree_.Path(m.path).c_str(), m.mode);
  // Every entry gets its own second, so a time that ends up on the wrong entry shows. Folder times
  // are part of this: creating files in a folder changes its time, so the copy has to set it after
  // filling the folder.
  int64_t stamp = 1300000000;
  for (const std::string &entry : ListTree(tree_.Path("src")))
    SetModifiedSeconds(tree_.Path("src/" + entry), stamp++);
  std::vector<std::string> entries = ListTree(tree_.Path("src"));

  std::string root = tree_.Path("copy");
  std::string source = tree_.Path("src");
  // The result is the number of the first check that failed, which lets the same function judge
  // both the first copy and the repeated one.
  auto check = [&]() -> int {
    if (!File_CopyDirectory(source.c_str(), root.c_str(), false, true)) return 1;
    if (ListTree(root) != entries) return 2;
    for (const std::string &entry : entries) {
      std::string from = source + "/" + entry;
      std::string to = root + "/" + entry;
      // Links are left out because Linux gives them no useful permissions of their own; their
      // target text is compared instead.
      if (PermissionsOf(from) != PermissionsOf(to) && !IsLink(from)) return 3;
      if (ModifiedSecondsOf(from) != ModifiedSecondsOf(to)) return 4;
      if (IsLink(from) != IsLink(to)) return 5;
      if (IsLink(from) && LinkTarget(from) != LinkTarget(to)) return 6;
      // A listing marks folders with a trailing slash, so only regular files get to the comparison
      // of contents.
      if (!IsLink(from) && entry.back() != '/' && ReadTextFile(from) != ReadTextFile(to)) return 7;
    }
    return 0;
  };
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(ReadTextFile(tree_.Path("outside/target.txt")), "outside");
  // A second copy over the first changes nothing.
  EXPECT_EQ(check(), 0);
}

TEST_F(FileOpsTest, CopyDirectoryFillsReadOnlyFoldersWithoutRootsRights) {
  std::string base = tree_.MakeDir("work", 0777);
  int code = RunUnprivileged([&]() {
    std::string src = base + "/src";
    mkdir(src.c_str(), 0755);
    mkdir((src + "/ro").c_str(), 0755);
    WriteTextFile(src + "/ro/file.txt", "inside");
    // The copied folder has to be writable while its file is created and may become 0555 only
    // afterwards. With root's rights the wrong order would go unnoticed.
    chmod((src + "/ro").c_str(), 0555);
    if (!File_CopyDirectory(src.c_str(), (base + "/copy").c_str(), false, true)) return 1;
    if (ReadTextFile(base + "/copy/ro/file.txt") != "inside") return 2;
    if (PermissionsOf(base + "/copy/ro") != 0555) return 3;
    // Files can be deleted only from a writable folder, so both folders are opened again to let
    // the work folder be cleared later.
    chmod((src + "/ro").c_str(), 0755);
    chmod((base + "/copy/ro").c_str(), 0755);
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(FileOpsTest, CopyDirectoryChoices) {
  tree_.Write("src/top.txt", "top");
  tree_.Write("src/sub/inner.txt", "inner");
  tree_.MakeDir("empty");
  // An empty source creates nothing at the target.
  EXPECT_TRUE(
      File_CopyDirectory(tree_.Path("empty").c_str(), tree_.Path("none").c_str(), true, true));
  EXPECT_FALSE(PathExists(tree_.Path("none")));
  // Without recurse only the top level's files.
  EXPECT_TRUE(
      File_CopyDirectory(tree_.Path("src").c_str(), tree_.Path("flat").c_str(), true, false));
  // The subfolder is not even created empty.
  EXPECT_EQ(ListTree(tree_.Path("flat")), (std::vector<std::string>{"top.txt"}));
  // Existing entries stay without overwrite and are replaced with it.
  tree_.Write("keep/top.txt", "kept");
  std::string outside = tree_.Write("outside.txt", "outside");
  tree_.MakeLink(outside, "keep/sub/inner.txt");
  EXPECT_TRUE(
      File_CopyDirectory(tree_.Path("src").c_str(), tree_.Path("keep").c_str(), false, true));
  // Keeping an existing entry is not a failure, so the call above returns true although top.txt
  // was not copied.
  EXPECT_EQ(ReadTextFile(tree_.Path("keep/top.txt")), "kept");
  EXPECT_TRUE(IsLink(tree_.Path("keep/sub/inner.txt")));
  EXPECT_TRUE(
      File_CopyDirectory(tree_.Path("src").c_str(), tree_.Path("keep").c_str(), true, true));
  EXPECT_EQ(ReadTextFile(tree_.Path("keep/top.txt")), "top");
  // A link at the target is replaced, never written through.
  EXPECT_FALSE(IsLink(tree_.Path("keep/sub/inner.txt")));
  EXPECT_EQ(ReadTextFile(tree_.Path("keep/sub/inner.txt")), "inner");
  // Opening the link for writing would have changed this file; the copy has to put a new file in
  // the link's place.
  EXPECT_EQ(ReadTextFile(outside), "outside");
}

TEST_F(FileOpsTest, CopyDirectoryReportsEveryFailureAndGoesOn) {
  tree_.Write("src/a/one.txt", "1");
  tree_.Write("src/b/two.txt", "2");
  tree_.Write("src/three.txt", "3");
  // A file where the copy needs the folder "a".
  tree_.Write("dst/a", "in the way");
  // One blocked folder makes the whole result false, but only its own contents are lost: the
  // checks below find everything else copied.
  EXPECT_FALSE(
      File_CopyDirectory(tree_.Path("src").c_str(), tree_.Path("dst").c_str(), false, true));
  EXPECT_EQ(ReadTextFile(tree_.Path("dst/b/two.txt")), "2");
  EXPECT_EQ(ReadTextFile(tree_.Path("dst/three.txt")), "3");
  EXPECT_EQ(ReadTextFile(tree_.Path("dst/a")), "in the way");
  // A missing source copies nothing and says so.
  EXPECT_FALSE(
      File_CopyDirectory(tree_.Path("missing").c_str(), tree_.Path("x").c_str(), true, true));
}

TEST_F(FileOpsTest, CopyDirectoryWithAFolderThatCannotBeListed) {
  std::string base = tree_.MakeDir("work", 0777);
  tree_.Write("work/src/open/one.txt", "1");
  tree_.Write("work/src/closed/secret.txt", "s");
  tree_.Write("work/src/top.txt", "t");
  chmod(tree_.Path("work/src/closed").c_str(), 0700);
  int code = RunUnprivileged([&]() {
    // The closed folder must turn the result into false. If it were treated as empty, an
    // incomplete copy would be reported as complete.
    if (File_CopyDirectory((base + "/src").c_str(), (base + "/copy").c_str(), false, true))
      return 1;
    if (ReadTextFile(base + "/copy/open/one.txt") != "1") return 2;
    if (ReadTextFile(base + "/copy/top.txt") != "t") return 3;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// ---- A disk that fills -----------------------------------------------------------

// Copies and moves onto a disk that fills before the data is all there: a
// small tmpfs (error 112, disk full) and, where one cannot be mounted, a cap
// on the size of the files this process writes (error 223, the system's
// word for that cap). Either way the call fails with that error, the source
// stays whole, and nothing is left at the target that could pass for a
// complete copy: a target file is either absent, as it was, or complete.
class FileOpsDiskFullTest : public FileOpsTest {
protected:
  void SetUp() override {
    // 600 KiB cannot fit within the 256 KiB that OnFullDisk offers, while the two small files can.
    big_ = std::string(600 << 10, '\0');
    // Each byte depends on its position. The letters start with 'a' and 'h' and repeat after 26
    // bytes, and every block of 4096 bytes shifts them by one more. Byte 4096 is therefore 'v' and
    // not the 'u' it would be without the shift, so swapped or missing blocks change the text.
    for (size_t i = 0; i < big_.size(); i++) big_[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    source_ = tree_.Write("src/big.bin", big_);
    tree_.Write("src/small.txt", "small");
    tree_.Write("src/sub/other.txt", "other");
  }
  // Runs body against a target folder that fills after about 256 KiB; gives
  // the error a full disk reports there.
  void OnFullDisk(const std::function<void(const std::string &folder, uint32_t full_error)> &body) {
    {
      // The inner block ends the small disk's lifetime before the fallback begins, so the two
      // never overlap.
      SmallDisk disk(tree_.Path("disk"), 256);
      if (disk.mounted()) {
        SCOPED_TRACE("tmpfs");
        body(disk.folder(), PLATFORM_ERROR_DISK_FULL);
        return;
      }
    }
    SCOPED_TRACE("file size cap");
    std::string folder = tree_.MakeDir("capped");
    // The cap has to last until body returns. It applies to each file separately and not to their
    // sum, so the small files still get through.
    FileSizeLimit cap(256 << 10);
    body(folder, PLATFORM_ERROR_FILE_TOO_LARGE);
  }
  void ExpectSourceWhole() {
    // Comparing inside EXPECT_TRUE keeps a failure message short; EXPECT_EQ would print both texts
    // of 600 KiB.
    EXPECT_TRUE(ReadTextFile(source_) == big_) << "the source changed";
    EXPECT_EQ(ReadTextFile(tree_.Path("src/small.txt")), "small");
    EXPECT_EQ(ReadTextFile(tree_.Path("src/sub/other.txt")), "other");
  }
  std::string big_;
  std::string source_;
};

TEST_F(FileOpsDiskFullTest, CopyFile) {
  OnFullDisk([&](const std::string &folder, uint32_t full_error) {
    uint32_t error = 0;
    std::string target = folder + "/copy.bin";
    EXPECT_FALSE(File_CopyFile(source_.c_str(), target.c_str(), false, 1, &error, nullptr, nullptr));
    EXPECT_EQ(error, full_error);
    EXPECT_FALSE(PathExists(target));
    ExpectSourceWhole();
  });
}

TEST_F(FileOpsDiskFullTest, CopyFileOverAnExistingTarget) {
  OnFullDisk([&](const std::string &folder, uint32_t full_error) {
    std::string target = folder + "/copy.bin";
    // A failed ASSERT leaves only this lambda, not the whole test.
    ASSERT_TRUE(WriteTextFile(target, "the old target"));
    uint32_t error = 0;
    EXPECT_FALSE(File_CopyFile(source_.c_str(), target.c_str(), false, 1, &error, nullptr, nullptr));
    EXPECT_EQ(error, full_error);
    // As it was, or gone: never the first part of the source.
    if (PathExists(target)) {
      std::string left = ReadTextFile(target);
      EXPECT_TRUE(left == "the old target") << "a target of " << left.size() << " bytes is left";
    }
    // The count shows that no helper file stays behind next to the target, whether the old target
    // survived or not.
    EXPECT_EQ(ListTree(folder).size(), PathExists(target) ? 1u : 0u);
    ExpectSourceWhole();
  });
}

TEST_F(FileOpsDiskFullTest, CopyDirectory) {
  OnFullDisk([&](const std::string &folder, uint32_t full_error) {
    std::string target = folder + "/copy";
    // The copy has no error parameter. Clearing the last error first means that the code read
    // below cannot come from an earlier call.
    Platform_SetLastError(0);
    EXPECT_FALSE(File_CopyDirectory(tree_.Path("src").c_str(), target.c_str(), true, true));
    EXPECT_EQ(Platform_GetLastError(), full_error);
    // The files that fitted are complete; the one that did not is absent.
    EXPECT_FALSE(PathExists(target + "/big.bin"));
    // The order in which a folder is listed is not fixed, so these files may come after the big
    // one. They fit then only if the failed copy has already given its space back.
    EXPECT_EQ(ReadTextFile(target + "/small.txt"), "small");
    EXPECT_EQ(ReadTextFile(target + "/sub/other.txt"), "other");
    ExpectSourceWhole();
  });
}

// Moves onto another file system copy the data: with and without replacing
// an existing target, the source stays where it was.
TEST_F(FileOpsDiskFullTest, MoveFileAcrossFileSystems) {
  SmallDisk disk(tree_.Path("disk"), 256);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted: a move within one disk is a rename";
  // The round without replace comes first and must leave the disk empty, so the second round
  // starts with only the old target it writes itself.
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "no replace");
    std::string target = disk.folder() + "/moved.bin";
    if (replace) {
      ASSERT_TRUE(WriteTextFile(target, "the old target"));
    }
    uint32_t error = 0;
    EXPECT_FALSE(File_MoveFile(source_.c_str(), target.c_str(), replace, 1, &error, nullptr, nullptr));
    EXPECT_EQ(error, PLATFORM_ERROR_DISK_FULL);
    if (replace) {
      EXPECT_EQ(ReadTextFile(target), "the old target");
    }
    // The whole folder is compared, so a part of the copy left under any name would show, not only
    // one at the target.
    EXPECT_EQ(ListTree(disk.folder()), replace ? std::vector<std::string>{"moved.bin"}
                                               : std::vector<std::string>{});
    ExpectSourceWhole();
  }
  // A folder does not move across at all; it stays whole.
  EXPECT_FALSE(File_MoveDirectory(tree_.Path("src").c_str(), (disk.folder() + "/tree").c_str()));
  ExpectSourceWhole();
}

} // namespace
