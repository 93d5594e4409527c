// The staged self-update applied at start: the update folder beside the
// executable moves over the executable's folder, leftovers are erased, and
// a staging folder that could hold someone else's files is refused whole.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core/core.h"
#include "host/linux/hostwindow.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

// Builds a small program folder in a temporary home, with a staged update next to the executable,
// and runs the host's update code on the real file system. One test goes through
// Host_ApplyStagedUpdate, which takes no argument and works from the executable path set in SetUp.
// The others hand a folder straight to Host_MoveUpdateDirectory and use ExpectUntouched to check
// that a refusal moved nothing. data.txt exists on both sides with different text, so its content
// tells whether the move happened.
class StagedUpdateTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Core_Init(home_.Join("host.log").c_str(), "1.0", 0));
    dir_ = home_.Join("app");
    // With the home at /h this gives /h/app/setup.bin, and the staging folder becomes
    // /h/app/setup.bin.update.
    exe_ = dir_ + "/setup.bin";
    update_ = exe_ + ".update";
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    ASSERT_TRUE(WriteTextFile(exe_, "program"));
    ASSERT_TRUE(WriteTextFile(dir_ + "/data.txt", "old data"));
    ASSERT_EQ(mkdir(update_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((update_ + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(WriteTextFile(update_ + "/data.txt", "new data"));
    ASSERT_TRUE(WriteTextFile(update_ + "/sub/more.txt", "more"));
    Host_SetExecutablePath(exe_.c_str());
  }
  void TearDown() override {
    // The path outlives the fixture object, so it is cleared before the next test builds its own
    // folder.
    Host_SetExecutablePath(nullptr);
    Core_Uninit();
  }

  bool Exists(const std::string &path) {
    struct stat info;
    // lstat does not follow links, so a dangling symbolic link still counts as existing.
    return lstat(path.c_str(), &info) == 0;
  }

  // Nothing of the update reached the executable's folder.
  void ExpectUntouched() {
    EXPECT_EQ(ReadTextFile(dir_ + "/data.txt"), "old data");
    EXPECT_FALSE(Exists(dir_ + "/sub/more.txt"));
    EXPECT_EQ(ReadTextFile(update_ + "/data.txt"), "new data");
  }

  TempHome home_;
  std::string dir_, exe_, update_;
};

} // namespace

TEST_F(StagedUpdateTest, UpdateFolderMovesOverTheExecutablesFolderAndLeftoversGo) {
  // Leftover names derive from the executable's: setup.bin gives the folder setup.bin_locked and
  // the file setup_update.exe.
  std::string locked = exe_ + "_locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  ASSERT_TRUE(WriteTextFile(locked + "/old.bin", "x"));
  ASSERT_TRUE(WriteTextFile(dir_ + "/setup_update.exe", "x"));
  EXPECT_TRUE(Host_ApplyStagedUpdate());
  EXPECT_EQ(ReadTextFile(dir_ + "/data.txt"), "new data");
  EXPECT_EQ(ReadTextFile(dir_ + "/sub/more.txt"), "more");
  EXPECT_FALSE(Exists(update_));
  EXPECT_FALSE(Exists(locked));
  EXPECT_FALSE(Exists(dir_ + "/setup_update.exe"));
  // The staging folder holds no setup.bin, so the move must leave the existing one as it was.
  EXPECT_EQ(ReadTextFile(exe_), "program");
}

TEST_F(StagedUpdateTest, StagingThatOthersCouldHaveFilledIsRefusedWhole) {
  struct Case {
    const char *name;
    std::function<void()> spoil;
    std::function<void()> undo;
  } cases[] = {
      {"a link to a file elsewhere",
       [this] { ASSERT_EQ(symlink("/etc/hostname", (update_ + "/sub/link.txt").c_str()), 0); },
       [this] { unlink((update_ + "/sub/link.txt").c_str()); }},
      {"a folder others may write",
       [this] { chmod((update_ + "/sub").c_str(), 0777); },
       [this] { chmod((update_ + "/sub").c_str(), 0755); }},
      {"a group-writable staging folder",
       [this] { chmod(update_.c_str(), 0775); },
       [this] { chmod(update_.c_str(), 0755); }},
      {"a folder of another owner",
       [this] { ASSERT_EQ(lchown(update_.c_str(), geteuid() == 0 ? 65534 : 0, -1), 0); },
       [this] { ASSERT_EQ(lchown(update_.c_str(), geteuid(), -1), 0); }},
      {"a fifo",
       [this] { ASSERT_EQ(mkfifo((update_ + "/pipe").c_str(), 0600), 0); },
       [this] { unlink((update_ + "/pipe").c_str()); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a folder to another user needs root, so other accounts skip this case.
    if (geteuid() != 0 && std::string(c.name) == "a folder of another owner") continue;
    c.spoil();
    EXPECT_FALSE(Host_MoveUpdateDirectory(update_.c_str()));
    ExpectUntouched();
    // The cases share one staging folder, so each defect is removed before the next is tried.
    c.undo();
  }
  // The restored folder is accepted, which shows that the defects alone caused the refusals.
  EXPECT_TRUE(Host_MoveUpdateDirectory(update_.c_str()));
}

TEST_F(StagedUpdateTest, SourceMustBeAFolderBelowTheExecutablesFolder) {
  struct Case {
    std::string source;
    const char *logged;
  } cases[] = {
      {dir_, "must not be the executable directory"},
      {dir_ + "/", "must not be the executable directory"},
      {home_.Join("elsewhere"), "must be a child of the executable directory"},
      {dir_ + "/missing", "must exist"},
      {exe_, "must exist"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.source);
    // A capture for each case keeps the counts apart, as some cases expect the same message. The
    // elsewhere folder is never created, yet its message is about location, so that check comes
    // before existence.
    LogCapture log(home_.Join("capture.log"));
    EXPECT_FALSE(Host_MoveUpdateDirectory(c.source.c_str()));
    EXPECT_EQ(log.Count(c.logged), 1);
    ExpectUntouched();
  }
}
