/*
 * Checks the folder queries of the Linux platform layer: which path each directory type yields,
 * what overrides it, and how failures are reported. Every test runs in a fixture with a throwaway
 * home, sets variables or files, then queries. Several tests change the environment between two
 * calls in one process, so a result kept from an earlier call would fail them. The later tests
 * also look at the file system, since the private, runtime and pipe folders must exist with the
 * right mode.
 */
#include "core/linux/platform.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/module_path.h"
#include "tests/support/temp_home.h"

namespace {

// HOME and XDG_* point into a fresh folder (TempHome); TMPDIR is saved too.
class FoldersTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The threadsafe style runs the test binary again for each death check instead of just
    // forking, so threads in the parent cannot disturb it. The child passes through SetUp as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *tmpdir = getenv("TMPDIR");
    // The flag keeps an unset TMPDIR apart from an empty one. The value is copied because the
    // pointer from getenv may not survive later setenv calls.
    had_tmpdir_ = tmpdir != nullptr;
    if (had_tmpdir_) tmpdir_ = tmpdir;
    home_ = std::make_unique<TempHome>();
  }
  void TearDown() override {
    home_.reset();
    // A TMPDIR that was unset has to be removed again; setting it to an empty string would leave a
    // different environment for the next test.
    if (had_tmpdir_)
      setenv("TMPDIR", tmpdir_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  std::string Home() const { return home_->path() + "/"; }

  // Turns a result into one comparable string. The buffer starts as "stale", so a failed call that
  // clears its output gives "(false:)", while one that leaves it untouched gives "(false:stale)".
  static std::string Folder(int32_t type) {
    char out[1024] = "stale";
    if (!Platform_GetDirectory(type, out, sizeof(out))) return "(false:" + std::string(out) + ")";
    return out;
  }

  // Held by pointer so that SetUp can save TMPDIR before the home is built and TearDown can
  // destroy it at a chosen moment.
  std::unique_ptr<TempHome> home_;
  bool had_tmpdir_ = false;
  std::string tmpdir_;
};

TEST_F(FoldersTest, XdgDefaultsBelowHome) {
  // These must be gone for the defaults to show; HOME stays set and is the base of every path
  // below.
  for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) unsetenv(name);
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_USER_HOME), Home());
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_USER_APP_DATA), Home() + ".local/share/");
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_USER_APP_DATA_LOW), Home() + ".local/share/");
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_USER_APP_DATA_ROAMING), Home() + ".config/");
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_USER_START_MENU), Home() + ".local/share/applications/");
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_USER_DOCUMENTS), Home() + "Documents/");
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_USER_DESKTOP), Home() + "Desktop/");
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_USER_DOWNLOADS), Home() + "Downloads/");
  char out[1024];
  ASSERT_TRUE(Platform_GetStateDirectory(out, sizeof(out)));
  EXPECT_EQ(std::string(out), Home() + ".local/state/");
  // With null as the first argument the result is a fixed folder name below the user data folder,
  // so it moves along with XDG_DATA_HOME, as the next test shows.
  ASSERT_TRUE(Platform_GetDefaultDataDirectory(nullptr, out, sizeof(out)));
  EXPECT_EQ(std::string(out), Home() + ".local/share/Kavrel Works/");
}

TEST_F(FoldersTest, XdgVariablesWinWhenAbsolute) {
  std::string data = home_->Join("data");
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  // This value ends in a separator and the other two do not; all three must come back with exactly
  // one.
  setenv("XDG_CONFIG_HOME", (home_->Join("cfg") + "/").c_str(), 1);
  setenv("XDG_STATE_HOME", home_->Join("state").c_str(), 1);
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_USER_APP_DATA), data + "/");
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_USER_APP_DATA_ROAMING), home_->Join("cfg") + "/");
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_USER_START_MENU), data + "/applications/");
  char out[1024];
  ASSERT_TRUE(Platform_GetStateDirectory(out, sizeof(out)));
  EXPECT_EQ(std::string(out), home_->Join("state") + "/");
  ASSERT_TRUE(Platform_GetDefaultDataDirectory(nullptr, out, sizeof(out)));
  EXPECT_EQ(std::string(out), data + "/Kavrel Works/");

  // Relative or empty values are invalid by the standard and ignored.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_USER_APP_DATA), Home() + ".local/share/");
  setenv("XDG_DATA_HOME", "", 1);
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_USER_APP_DATA), Home() + ".local/share/");
}

TEST_F(FoldersTest, HomeFallsBackToThePasswordEntry) {
  struct passwd *entry = getpwuid(geteuid());
  ASSERT_NE(entry, nullptr);
  // Copied at once, since getpwuid returns static storage that a later lookup, perhaps inside the
  // tested call, may overwrite.
  std::string expected = entry->pw_dir;
  if (expected.back() != '/') expected += '/';
  unsetenv("HOME");
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_USER_HOME), expected);
  // A relative HOME counts as no HOME, so the password entry is used again.
  setenv("HOME", "not/absolute", 1);
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_USER_HOME), expected);
}

// One row of the table below. An empty expected value means the home folder itself, and "Desktop/"
// means that the line was ignored and the default applies.
struct UserDirCase {
  const char *line;     // the XDG_DESKTOP_DIR line(s) of user-dirs.dirs
  const char *expected; // below the home folder when relative, else absolute
};

TEST_F(FoldersTest, UserDirsFile) {
  // The accepted rows show that quotes are optional, leading blanks are skipped, backslash escapes
  // are resolved and the last of two entries wins. From the commented-out row on, each line must
  // be ignored: $HOMEWARD is not $HOME, a missing closing quote spoils the value, and the key has
  // to match in full.
  const UserDirCase cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "Schreibtisch/"},
      {"XDG_DESKTOP_DIR=\"/srv/shared desk\"\n", "/srv/shared desk/"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", ""}, // disabled: the home folder
      {"XDG_DESKTOP_DIR=\"$HOME\"\n", ""},
      {"XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"\n", "My \"Desk\"/"},
      {"XDG_DESKTOP_DIR=$HOME/Plain\n", "Plain/"},
      {"   XDG_DESKTOP_DIR=\"$HOME/Indented\"\n", "Indented/"},
      {"XDG_DESKTOP_DIR=\"$HOME/First\"\nXDG_DESKTOP_DIR=\"$HOME/Second\"\n", "Second/"},
      {"# XDG_DESKTOP_DIR=\"$HOME/Comment\"\n", "Desktop/"},
      {"XDG_DESKTOP_DIR=\"Relative\"\n", "Desktop/"},
      {"XDG_DESKTOP_DIR=\"$HOMEWARD/x\"\n", "Desktop/"},
      {"XDG_DESKTOP_DIR=\"$HOME/Unterminated\n", "Desktop/"},
      {"XDG_DESKTOP_DIRX=\"$HOME/Other\"\n", "Desktop/"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "Desktop/"},
  };
  std::string config = home_->Join(".config");
  ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
  for (const UserDirCase &c : cases) {
    SCOPED_TRACE(c.line);
    // The file is rewritten for each row, so the query has to read it anew each time.
    ASSERT_TRUE(WriteTextFile(config + "/user-dirs.dirs", c.line));
    // "/srv/shared desk/" is taken as it stands, "Plain/" becomes the home folder plus "Plain/".
    std::string expected = c.expected[0] == '/' ? c.expected : Home() + c.expected;
    EXPECT_EQ(Folder(PLATFORM_DIRECTORY_USER_DESKTOP), expected);
  }
  ASSERT_TRUE(WriteTextFile(config + "/user-dirs.dirs",
                            "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                            "XDG_DOWNLOAD_DIR=\"$HOME/Downloads/Neu\"\n"));
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_USER_DOCUMENTS), Home() + "Dokumente/");
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_USER_DOWNLOADS), Home() + "Downloads/Neu/");
  // An entry affects only its own folder: with no desktop line left in the file, the desktop is
  // back at its default.
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_USER_DESKTOP), Home() + "Desktop/");
}

TEST_F(FoldersTest, FixedSystemFolders) {
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_COMMON_START_MENU), "/usr/local/share/applications/");
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_PROGRAM_FILES), "/opt/");
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_PROGRAM_FILES32), "/opt/");
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_PROGRAM_FILES64), "/opt/");
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_COMMON_APP_DATA), "/var/lib/");
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_ADMIN_TEMP), "/var/tmp/");
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_SYSTEM_DIRECTORY), "/usr/bin/");
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_SYSTEM_DRIVE), "/");
  // Linux has no desktop shared by all users.
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_COMMON_DESKTOP), "(false:)");
}

TEST_F(FoldersTest, TempFolder) {
  std::string tmp = home_->Join("tmp");
  setenv("TMPDIR", tmp.c_str(), 1);
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_TEMP), tmp + "/");
  setenv("TMPDIR", (tmp + "/").c_str(), 1);
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_TEMP), tmp + "/");
  setenv("TMPDIR", "relative", 1);
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_TEMP), "/tmp/");
  unsetenv("TMPDIR");
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_TEMP), "/tmp/");
  // The machine's temporary folder does not follow TMPDIR.
  setenv("TMPDIR", tmp.c_str(), 1);
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_ADMIN_TEMP), "/var/tmp/");
}

TEST_F(FoldersTest, ModuleAndWorkingFolders) {
  char exe[4096];
  // readlink does not terminate its result, so one byte is held back for the terminator written
  // below.
  ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(length, 0);
  exe[length] = '\0';
  std::string path = exe;
  // The + 1 keeps the separator: "/a/b/test" gives "/a/b/".
  std::string directory = path.substr(0, path.rfind('/') + 1);
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_MODULE_PATH), path);
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_MODULE_APP_PATH), path);
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_MODULE_DIRECTORY), directory);
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_MODULE_APP_DIRECTORY), directory);
  std::string system = SystemModulePath(path);
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_MODULE_DLL_PATH), system);
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_MODULE_DLL_DIRECTORY), system.substr(0, system.rfind('/') + 1));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  std::string working = cwd;
  // getcwd leaves off the final separator except for the root folder, which must not become "//".
  if (working.back() != '/') working += '/';
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_WORKING_DIRECTORY), working);
}

TEST_F(FoldersTest, EveryFolderEndsInASeparator) {
  // The bounds are written out, so a directory type added above 26 is not covered until the limit
  // is raised.
  for (int32_t type = 1; type <= 26; type++) {
    if (type == PLATFORM_DIRECTORY_COMMON_DESKTOP) continue;
    SCOPED_TRACE(type);
    std::string folder = Folder(type);
    // Must be an ASSERT, because folder[0] and back() below need a string that is not empty.
    ASSERT_FALSE(folder.empty());
    // rfind with position 0 is a prefix test; it catches the failure text that Folder() returns.
    ASSERT_NE(folder.rfind("(false", 0), 0u) << folder;
    EXPECT_EQ(folder[0], '/');
    bool is_file = type == PLATFORM_DIRECTORY_MODULE_PATH ||
                   type == PLATFORM_DIRECTORY_MODULE_APP_PATH ||
                   type == PLATFORM_DIRECTORY_MODULE_DLL_PATH;
    EXPECT_EQ(folder.back() == '/', !is_file);
  }
}

TEST_F(FoldersTest, FolderThatDoesNotFitIsNotCut) {
  std::string home = Home();
  std::vector<char> out(home.size() + 1);
  // The size passed is one byte short: a path of 7 characters needs 8 with its terminator. The
  // output must then be empty, as a cut path could name another folder.
  EXPECT_FALSE(Platform_GetDirectory(PLATFORM_DIRECTORY_USER_HOME, out.data(),
                                     static_cast<int32_t>(home.size())));
  EXPECT_STREQ(out.data(), "");
  EXPECT_EQ(Platform_GetLastError(), 122u);
  EXPECT_TRUE(Platform_GetDirectory(PLATFORM_DIRECTORY_USER_HOME, out.data(),
                                    static_cast<int32_t>(out.size())));
  EXPECT_EQ(std::string(out.data()), home);
  char small[4];
  EXPECT_FALSE(Platform_GetDirectory(PLATFORM_DIRECTORY_MODULE_PATH, small, sizeof(small)));
  EXPECT_STREQ(small, "");
}

TEST_F(FoldersTest, UnsupportedSpecialFolderAborts) {
  char out[1024];
  // 13, 15 and 25 lie within the range used with Platform_GetDirectory above, yet this function
  // aborts on them.
  for (int32_t type : {0, 13, 15, 25, 27, -1}) {
    SCOPED_TRACE(type);
    // The message is matched as a regular expression, hence the escaped brackets; for -1 it looks
    // for "[Type: -1]".
    EXPECT_DEATH(Platform_GetSpecialFolder(type, out, sizeof(out)),
                 "Unsupported directory \\[Type: " + std::to_string(type) + "\\]");
  }
}

// ---- Private folders and the runtime folder ----------------------------------------

mode_t ModeOf(const std::string &path) {
  struct stat info;
  // lstat reports a link as a link instead of following it. The 0 returned on failure can never
  // pass for a mode of 0700.
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode;
}

TEST_F(FoldersTest, EnsurePrivateDirectory) {
  std::string created = home_->Join("private");
  EXPECT_TRUE(Platform_EnsurePrivateDirectory(created.c_str()));
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so nothing beyond
  // 0700 may be set.
  EXPECT_EQ(ModeOf(created) & 07777, 0700u);
  EXPECT_TRUE(Platform_EnsurePrivateDirectory((created + "/").c_str())); // exists: fine

  // A folder of ours that is open to others is closed.
  std::string open_folder = home_->Join("open");
  ASSERT_EQ(mkdir(open_folder.c_str(), 0700), 0);
  // A separate chmod is needed because mkdir applies the umask: with 022, asking for 0777 would
  // give only 0755.
  ASSERT_EQ(chmod(open_folder.c_str(), 0777), 0);
  EXPECT_TRUE(Platform_EnsurePrivateDirectory(open_folder.c_str()));
  EXPECT_EQ(ModeOf(open_folder) & 07777, 0700u);

  // A link, even with a trailing separator, and a plain file are refused.
  std::string link = home_->Join("link");
  ASSERT_EQ(symlink(created.c_str(), link.c_str()), 0);
  // The target is the folder accepted above, so the link itself must be the reason for the
  // refusal.
  EXPECT_FALSE(Platform_EnsurePrivateDirectory(link.c_str()));
  EXPECT_EQ(Platform_GetLastError(), 5u);
  // A trailing separator makes the system follow the last link, so a plain lstat on this path
  // would see the target folder.
  EXPECT_FALSE(Platform_EnsurePrivateDirectory((link + "/").c_str()));
  std::string file = home_->Join("file");
  ASSERT_TRUE(WriteTextFile(file, "x"));
  EXPECT_FALSE(Platform_EnsurePrivateDirectory(file.c_str()));
  EXPECT_EQ(Platform_GetLastError(), 5u);

  // A missing parent, a relative path.
  EXPECT_FALSE(Platform_EnsurePrivateDirectory(home_->Join("missing/child").c_str()));
  // Only the last path component is created. The codes tell the cases apart: 5 for a refused
  // object, 2 for a missing parent, 87 for a relative path.
  EXPECT_EQ(Platform_GetLastError(), 2u);
  EXPECT_FALSE(Platform_EnsurePrivateDirectory("relative"));
  EXPECT_EQ(Platform_GetLastError(), 87u);
}

TEST_F(FoldersTest, EnsurePrivateDirectoryRefusesAnotherUsersFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  std::string foreign = home_->Join("foreign");
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  // The mode is already 0700, so the owner is all that is wrong with this folder.
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(Platform_EnsurePrivateDirectory(foreign.c_str()));
  EXPECT_EQ(Platform_GetLastError(), 5u);
  EXPECT_EQ(ModeOf(foreign) & 07777, 0700u);
}

// The user id keeps users apart: id 1000 gives "/tmp/kvt-runtime-1000/". It lies outside the
// temporary home, so an earlier run may have left it behind and it must be accepted as existing.
std::string FallbackRuntime() { return "/tmp/kvt-runtime-" + std::to_string(geteuid()) + "/"; }

TEST_F(FoldersTest, RuntimeFolder) {
  char out[1024];
  // TempHome made XDG_RUNTIME_DIR a private folder of its own.
  ASSERT_TRUE(Platform_GetRuntimeDirectory(out, sizeof(out)));
  EXPECT_EQ(std::string(out), home_->Join("run") + "/");

  // Without it: our own folder in /tmp, private to us.
  unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(Platform_GetRuntimeDirectory(out, sizeof(out)));
  EXPECT_EQ(std::string(out), FallbackRuntime());
  struct stat info;
  ASSERT_EQ(lstat(out, &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, geteuid());

  // A runtime folder that is a link is not used.
  std::string link = home_->Join("runlink");
  // The link leads to the folder accepted at the start, so only being a link rules it out. An
  // unusable XDG_RUNTIME_DIR does not fail the call; it selects the fallback.
  ASSERT_EQ(symlink(home_->Join("run").c_str(), link.c_str()), 0);
  setenv("XDG_RUNTIME_DIR", link.c_str(), 1);
  ASSERT_TRUE(Platform_GetRuntimeDirectory(out, sizeof(out)));
  EXPECT_EQ(std::string(out), FallbackRuntime());

  // A relative one neither.
  setenv("XDG_RUNTIME_DIR", "run", 1);
  ASSERT_TRUE(Platform_GetRuntimeDirectory(out, sizeof(out)));
  EXPECT_EQ(std::string(out), FallbackRuntime());
}

TEST_F(FoldersTest, RuntimeFolderOfAnotherUserIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  std::string foreign = home_->Join("foreign-run");
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  setenv("XDG_RUNTIME_DIR", foreign.c_str(), 1);
  char out[1024];
  ASSERT_TRUE(Platform_GetRuntimeDirectory(out, sizeof(out)));
  // Past the skip the user is root, so this is "/tmp/kvt-runtime-0/".
  EXPECT_EQ(std::string(out), FallbackRuntime());
}

TEST_F(FoldersTest, PipeFolderIsPrivateBelowTheRuntimeFolder) {
  std::string expected = home_->Join("run") + "/kvt-pipe/";
  EXPECT_EQ(Folder(PLATFORM_DIRECTORY_PIPE_PATH), expected);
  // The test never creates this folder, so the query has to; for a missing one ModeOf() would
  // return 0.
  EXPECT_EQ(ModeOf(expected) & 07777, 0700u);
  char out[1024];
  ASSERT_TRUE(Platform_GetPipePrefix(out, sizeof(out)));
  // The prefix is the folder with its separator, so a pipe name can be appended directly.
  EXPECT_EQ(std::string(out), expected);
}

} // namespace
