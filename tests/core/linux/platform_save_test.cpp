// Whole-file saves against the real file system: what the replaced file
// keeps (mode, owner), where links lead the save, and what a refused save
// leaves.
#include "core/linux/platform-save.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/file.h"
#include "tests/support/temp_home.h"

namespace {

int EntryCount(const std::string &folder) {
  int count = 0;
  DIR *dir = opendir(folder.c_str());
  while (dir != nullptr && readdir(dir) != nullptr) count++;
  if (dir != nullptr) closedir(dir);
  return count - 2;
}

bool Save(const std::string &path, const std::string &text) {
  return File_SaveWhole(path.c_str(), text.data(), static_cast<int64_t>(text.size()), nullptr);
}

TEST(PlatformSave, LinksLeadToTheFileTheyNameAndStayLinks) {
  TempHome home;
  std::string target = home.Join("data/target.txt");
  ASSERT_EQ(0, mkdir(home.Join("data").c_str(), 0755));
  ASSERT_TRUE(WriteTextFile(target, "old"));
  ASSERT_EQ(0, symlink("data/target.txt", home.Join("first").c_str()));
  ASSERT_EQ(0, symlink(home.Join("first").c_str(), home.Join("second").c_str()));
  ASSERT_TRUE(Save(home.Join("second"), "new"));
  EXPECT_EQ(ReadTextFile(target), "new");
  struct stat info {};
  for (const char *link : {"first", "second"}) {
    ASSERT_EQ(0, lstat(home.Join(link).c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << link;
  }
  // A dangling link names the file a save makes.
  ASSERT_EQ(0, symlink("data/made.txt", home.Join("dangling").c_str()));
  ASSERT_TRUE(Save(home.Join("dangling"), "made"));
  EXPECT_EQ(ReadTextFile(home.Join("data/made.txt")), "made");
  ASSERT_EQ(0, lstat(home.Join("dangling").c_str(), &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  // A loop of links is refused.
  ASSERT_EQ(0, symlink("loop-b", home.Join("loop-a").c_str()));
  ASSERT_EQ(0, symlink("loop-a", home.Join("loop-b").c_str()));
  EXPECT_FALSE(Save(home.Join("loop-a"), "x"));
  EXPECT_EQ(EntryCount(home.Join("data")), 2);
}

TEST(PlatformSave, TheReplacedFileKeepsItsModeAndOwner) {
  TempHome home;
  std::string file = home.Join("kept.txt");
  ASSERT_TRUE(WriteTextFile(file, "old"));
  ASSERT_EQ(0, chmod(file.c_str(), 0604));
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, chown(file.c_str(), 65534, 65534));
  }
  ASSERT_TRUE(Save(file, "new"));
  struct stat info {};
  ASSERT_EQ(0, stat(file.c_str(), &info));
  EXPECT_EQ(info.st_mode & 07777, 0604u);
  if (root) {
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
  }
  EXPECT_EQ(ReadTextFile(file), "new");
  // An explicit owner and mode win over the old file's.
  if (root) {
    PlatformSaveOwner owner{0750, 0, 0};
    ASSERT_TRUE(Platform_SaveFile(file.c_str(), "x", 1, &owner));
    ASSERT_EQ(0, stat(file.c_str(), &info));
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    EXPECT_EQ(info.st_uid, 0u);
  }
}

TEST(PlatformSave, RefusedSavesChangeNothing) {
  TempHome home;
  ASSERT_EQ(0, mkdir(home.Join("folder").c_str(), 0755));
  ASSERT_TRUE(WriteTextFile(home.Join("folder/inside"), "x"));
  uint32_t error = 0;
  EXPECT_FALSE(File_SaveWhole(home.Join("folder").c_str(), "y", 1, &error));
  EXPECT_NE(error, 0u);
  EXPECT_EQ(ReadTextFile(home.Join("folder/inside")), "x");
  EXPECT_FALSE(Save(home.Join("missing/file"), "y"));
  // A read-only file is not replaced, by root either.
  std::string locked = home.Join("folder/locked");
  ASSERT_TRUE(WriteTextFile(locked, "keep"));
  ASSERT_EQ(0, chmod(locked.c_str(), 0444));
  EXPECT_FALSE(File_SaveWhole(locked.c_str(), "y", 1, &error));
  EXPECT_EQ(error, 5u);
  EXPECT_EQ(ReadTextFile(locked), "keep");
  EXPECT_EQ(EntryCount(home.Join("folder")), 2);
}

} // namespace
