// Group grants become permission bits; access checks ask the kernel with the
// effective ids, walking up to the nearest existing folder when asked.
#include "core/linux/platform.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/file.h"
#include "tests/support/file_tree.h"

TEST(PlatformSecurity, GroupWordsMakeDescriptors) {
  const struct {
    const char *group;
    bool made;
    uint32_t file_bits;
  } cases[] = {
      {"Everyone", true, 0666},      {"everyone", true, 0666},   {"Every", true, 0666},
      {"Users", true, 0660},         {"USERS group", true, 0660}, {"Administrators", true, 0600},
      {"Authenticated Users", true, 0666}, {"Guests", false, 0},  {"", false, 0},
      {"default", false, 0},
  };
  for (const auto &c : cases) {
    PlatformSecurityDescriptor *record = reinterpret_cast<PlatformSecurityDescriptor *>(1);
    EXPECT_EQ(Platform_CreateSecurityDescriptor(c.group, &record), c.made) << c.group;
    if (!c.made) {
      EXPECT_EQ(record, nullptr) << c.group;
      continue;
    }
    const PlatformPermissionGrant *grant = nullptr;
    ASSERT_TRUE(Platform_GetSecurityDescriptor(record, &grant));
    EXPECT_EQ(grant->file_bits, c.file_bits) << c.group;
    EXPECT_TRUE(Platform_FreeSecurityDescriptor(&record));
    EXPECT_EQ(record, nullptr);
  }
}

TEST(PlatformSecurity, WrongRecordAborts) {
  PlatformSecurityDescriptor fake = {0x12345678, {0, 0}};
  const PlatformPermissionGrant *grant = nullptr;
  EXPECT_DEATH(Platform_GetSecurityDescriptor(&fake, &grant), "Class mismatch pointer");
  EXPECT_DEATH(Platform_CreateSecurityDescriptor(nullptr, nullptr), "Pointer is NULL");
}

TEST(PlatformSecurity, GrantAddsBitsToFilesAndFolders) {
  TempTree tree;
  std::string file = tree.Write("f.txt", "x");
  std::string folder = tree.MakeDir("d", 0700);
  chmod(file.c_str(), 0600);
  EXPECT_TRUE(Platform_SetFileSecurityForGroup(file.c_str(), "Everyone"));
  EXPECT_EQ(PermissionsOf(file), 0666u);
  EXPECT_TRUE(File_SetSecurity(folder.c_str(), "Users"));
  EXPECT_EQ(PermissionsOf(folder), 0770u);
  // An unknown group touches nothing.
  EXPECT_FALSE(Platform_SetFileSecurityForGroup(folder.c_str(), "Guests"));
  EXPECT_EQ(PermissionsOf(folder), 0770u);
  EXPECT_FALSE(Platform_SetFileSecurityForGroup(tree.Path("missing").c_str(), "Everyone"));
  EXPECT_EQ(Platform_GetLastError(), 2u);
}

TEST(PlatformSecurity, GrantNeverFollowsALink) {
  TempTree tree;
  std::string target = tree.Write("target.txt", "x");
  chmod(target.c_str(), 0600);
  std::string link = tree.MakeLink(target, "link");
  EXPECT_FALSE(Platform_SetFileSecurityForGroup(link.c_str(), "Everyone"));
  EXPECT_EQ(PermissionsOf(target), 0600u);
}

TEST(PlatformSecurity, AccessIsJudgedByTheNearestExistingFolder) {
  TempTree tree;
  std::string open_folder = tree.MakeDir("open", 0777);
  std::string closed_folder = tree.MakeDir("closed", 0555);
  std::string closed_file = tree.Write("open/readonly.txt", "x");
  chmod(closed_file.c_str(), 0444);
  std::string missing_in_open = open_folder + "/new/deeper/file.txt";
  std::string missing_in_closed = closed_folder + "/new/file.txt";
  // Root may write anywhere: the answers that matter come from an ordinary user.
  int code = RunUnprivileged([&] {
    int failures = 0;
    failures += !Platform_HasFileAccess(missing_in_open.c_str(), PLATFORM_ACCESS_WRITE, true);
    failures += Platform_HasFileAccess(missing_in_open.c_str(), PLATFORM_ACCESS_WRITE, false);
    failures += Platform_HasFileAccess(missing_in_closed.c_str(), PLATFORM_ACCESS_WRITE, true);
    failures += !Platform_HasFileAccess(missing_in_closed.c_str(), PLATFORM_ACCESS_READ, true);
    failures += Platform_HasFileAccess(closed_file.c_str(), PLATFORM_ACCESS_WRITE, false);
    failures += !Platform_HasFileAccess(closed_file.c_str(), PLATFORM_ACCESS_READ, false);
    failures += Platform_HasFileAccess(closed_file.c_str(), 0, false);
    return failures;
  });
  EXPECT_EQ(code, 0);
}

TEST(PlatformSecurity, RootsFilesOpenOnlyToGroupsNamedAsSuch) {
  if (geteuid() != 0) GTEST_SKIP() << "needs files owned by root";
  const struct {
    const char *group;
    bool granted;
    mode_t mode;
  } cases[] = {
      {"Everyone", true, 0666},           {"EVERY", true, 0666},
      {"authenticated users", true, 0666}, {"Users", true, 0660},
      {"Everything", false, 0600},        {"Users of the lab", false, 0600},
      {"Authenticated guests", false, 0600},     {"Administrators group", true, 0600},
  };
  for (const auto &c : cases) {
    TempTree tree;
    std::string file = tree.Write("f.txt", "x");
    chmod(file.c_str(), 0600);
    EXPECT_EQ(Platform_SetFileSecurityForGroup(file.c_str(), c.group), c.granted) << c.group;
    EXPECT_EQ(PermissionsOf(file), c.mode) << c.group;
    if (!c.granted) {
      EXPECT_EQ(Platform_GetLastError(), 5u) << c.group;
    }
  }
  // A file of another user takes the longer names as before.
  TempTree tree;
  std::string theirs = tree.Write("theirs.txt", "x");
  chmod(theirs.c_str(), 0600);
  ASSERT_EQ(chown(theirs.c_str(), UnprivilegedUid(), UnprivilegedGid()), 0);
  EXPECT_TRUE(Platform_SetFileSecurityForGroup(theirs.c_str(), "Everything"));
  EXPECT_EQ(PermissionsOf(theirs), 0666u);
}
