// The directory walker on real trees: enumeration of one directory and its
// entry readers, the order of a walk in both recursion modes, depth limits,
// file patterns, links (reported, never entered), callback answers, levels
// that cannot be listed, trace lines and misuse.
#include "core/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/linux/platform.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

struct Visit {
  std::string path; // relative to the root; folders end with "/"
  int32_t depth;
};

// Shared between a test and Record: the test fills root and refuse, and Record appends to visits.
// It is passed as the raw user pointer, so it has to outlive the walk.
struct Recorder {
  std::string root; // with trailing "/"
  std::vector<Visit> visits;
  std::set<std::string> refuse; // relative paths answered false
};

// Walk callback that logs each entry and answers whether it is accepted. The path is stored before
// the answer is worked out, so refused entries appear in visits too. What false leads to depends
// on the entry: a refused directory is not entered, while a refused file makes the walk's result
// false.
bool Record(DirectoryList *list, void *user, int32_t depth, const char *path) {
  auto *recorder = static_cast<Recorder *>(user);
  std::string relative = path;
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void. A
  // wrong prefix is reported and the callback goes on.
  EXPECT_EQ(relative.compare(0, recorder->root.size(), recorder->root), 0) << path;
  relative.erase(0, recorder->root.size());
  recorder->visits.push_back({relative, depth});
  // The list handed over is positioned on the entry.
  std::string name = DirectoryList_GetName(list);
  // Takes off the folder slash so that the last part can be compared with the entry name: "a/b/"
  // becomes "a/b", then "b". back() needs a non-empty string, which holds because the root itself
  // is not reported.
  std::string bare = relative.back() == '/' ? relative.substr(0, relative.size() - 1) : relative;
  EXPECT_EQ(bare.substr(bare.rfind('/') == std::string::npos ? 0 : bare.rfind('/') + 1), name);
  return recorder->refuse.count(relative) == 0;
}

// GoogleTest builds a new fixture for every test, so each one starts with its own tree and an
// empty refuse set.
class DirectoryListTest : public ::testing::Test {
protected:
  // root/
  //   a/ x.txt  b/ y.txt  b/deep/ z.log
  //   c/
  //   f1.txt  f2.LOG  .hidden
  void BuildTree() {
    // Four folders and six files, ten entries in all. Later tests rely on these counts (10 visits,
    // 4 directory traces, 6 file traces) and on the 1 byte of f1.txt and 2 bytes of f2.LOG, so a
    // new entry here changes their numbers.
    tree_.Write("root/a/x.txt", "x");
    tree_.Write("root/a/b/y.txt", "yy");
    tree_.Write("root/a/b/deep/z.log", "zzz");
    tree_.MakeDir("root/c");
    tree_.Write("root/f1.txt", "1");
    tree_.Write("root/f2.LOG", "22");
    tree_.Write("root/.hidden", "h");
  }

  // Runs one complete walk with a list of its own and returns a copy of the visits. The defaults
  // report everything at unlimited depth. Old visits are cleared but refuse is kept, so a test
  // sets refuse before it calls this.
  std::vector<Visit> Walk(uint32_t recursion = DIRECTORY_LIST_PARENT_FIRST, int32_t depth = -1,
                          const char *pattern = nullptr, uint32_t flags = 15,
                          bool *result = nullptr) {
    // The prefix that Record cuts off needs the trailing slash, while the walk below is given the
    // root without one and still reports paths that begin with "root/".
    recorder_.root = tree_.Path("root/");
    recorder_.visits.clear();
    DirectoryList list;
    DirectoryList_InitInPlace(&list);
    DirectoryList_SetRecursion(&list, recursion);
    DirectoryList_SetMaxDepth(&list, depth);
    DirectoryList_SetFlags(&list, flags);
    DirectoryList_SetCallback(&list, &recorder_, Record);
    bool walked = DirectoryList_Walk(&list, tree_.Path("root").c_str(), pattern);
    if (result != nullptr) *result = walked;
    DirectoryList_UninitInPlace(&list);
    return recorder_.visits;
  }

  // A missing path fails the test at once and yields visits.size(), an index past every real one,
  // so the comparison around the call can still be evaluated.
  static size_t IndexOf(const std::vector<Visit> &visits, const std::string &path) {
    for (size_t i = 0; i < visits.size(); i++)
      if (visits[i].path == path) return i;
    ADD_FAILURE() << path << " not visited";
    return visits.size();
  }

  // Drops order and repeats, for tests that only ask what was reported. Directory listings come in
  // no fixed order, so comparing sets keeps these tests stable.
  static std::set<std::string> Paths(const std::vector<Visit> &visits) {
    std::set<std::string> paths;
    for (const Visit &visit : visits) paths.insert(visit.path);
    return paths;
  }

  TempTree tree_;
  Recorder recorder_;
};

// ---- Enumeration of one directory -------------------------------------------------

TEST_F(DirectoryListTest, FirstAndNextListADirectoryWithTheirEntries) {
  BuildTree();
  std::string dir = tree_.Path("root/");
  DirectoryList *list = DirectoryList_Create();
  // First already stands on an entry when it succeeds, which is why the loop reads before it calls
  // Next. A while loop on Next would lose the first entry.
  ASSERT_TRUE(DirectoryList_First(list, false, dir.c_str()));
  EXPECT_EQ(std::string(DirectoryList_GetDirectory(list)), dir);
  std::map<std::string, uint32_t> seen;
  do {
    std::string name = DirectoryList_GetName(list);
    // Packs three answers into one number: 1 for directory, 2 for hidden, 4 for dot entry. "." and
    // ".." must give 1 + 4 = 5, so they do not count as hidden although they start with a dot,
    // while ".hidden" gives 2.
    uint32_t bits = (DirectoryList_IsDirectory(list) ? 1 : 0) |
                    (DirectoryList_IsHidden(list) ? 2 : 0) |
                    (DirectoryList_IsDotEntry(list) ? 4 : 0);
    seen[name] = bits;
    if (name == "f2.LOG") {
      EXPECT_EQ(DirectoryList_GetSize(list), 2u);
      // Only a lower bound, because the size on disk is rounded up to whole blocks of the volume.
      EXPECT_GE(DirectoryList_GetSizeOnDisk(list), 2u);
      // Times are seconds since 1970. A file written a moment ago lies well above 1.0e9, while a
      // field left at zero would fail.
      EXPECT_GT(DirectoryList_GetModifiedTime(list), 1.0e9);
      EXPECT_GT(DirectoryList_GetCreationTime(list), 1.0e9);
    }
  } while (DirectoryList_Next(list));
  // Read directly after Next returned false, before another call can replace the last error.
  EXPECT_EQ(Platform_GetLastError(), 18u);
  std::map<std::string, uint32_t> expected = {{".", 5},      {"..", 5},     {"a", 1},      {"c", 1},
                                              {"f1.txt", 0}, {"f2.LOG", 0}, {".hidden", 2}};
  EXPECT_EQ(seen, expected);
  // Close ends the listing but not the object: the directory text becomes empty and Next answers
  // false. The list still has to be deleted, which also sets the caller's pointer to null.
  DirectoryList_Close(list);
  EXPECT_STREQ(DirectoryList_GetDirectory(list), "");
  EXPECT_FALSE(DirectoryList_Next(list));
  EXPECT_TRUE(DirectoryList_Delete(&list));
  EXPECT_EQ(list, nullptr);
}

TEST_F(DirectoryListTest, WhatFirstLists) {
  BuildTree();
  // Without a pattern, what follows the last separator does not narrow the listing: "root/a" lists
  // everything in root. Backslashes count as separators too. Patterns ignore case, so "*.log"
  // finds f2.LOG, and in "f?.*" the question mark stands for one character, the 1 or the 2.
  struct {
    std::string path;
    bool is_pattern;
    std::set<std::string> names; // without "." and ".."
  } const cases[] = {
      // A directory is named with a trailing separator ...
      {tree_.Path("root/a/"), false, {"x.txt", "b"}},
      // ... without one, its parent is listed.
      {tree_.Path("root/a"), false, {"a", "c", "f1.txt", "f2.LOG", ".hidden"}},
      {tree_.Path("root\\a\\b\\"), false, {"y.txt", "deep"}},
      {tree_.Path("root/*.txt"), true, {"f1.txt"}},
      {tree_.Path("root/*.log"), true, {"f2.LOG"}},
      {tree_.Path("root/f?.*"), true, {"f1.txt", "f2.LOG"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    DirectoryList list;
    DirectoryList_InitInPlace(&list);
    ASSERT_TRUE(DirectoryList_First(&list, c.is_pattern, c.path.c_str()));
    std::set<std::string> names;
    do {
      if (!DirectoryList_IsDotEntry(&list)) names.insert(DirectoryList_GetName(&list));
    } while (DirectoryList_Next(&list));
    EXPECT_EQ(names, c.names);
    // For a pattern, the directory is the part before it, with its separator kept, so that
    // directory and entry name join into a full path.
    if (c.is_pattern) {
      EXPECT_EQ(std::string(DirectoryList_GetDirectory(&list)), tree_.Path("root/"));
    }
    DirectoryList_UninitInPlace(&list);
  }
}

TEST_F(DirectoryListTest, EmptyDirectoryHoldsOnlyTheDotEntries) {
  // The slash is essential here: without it the parent would be listed and "empty" would appear as
  // an entry.
  std::string dir = tree_.MakeDir("empty") + "/";
  DirectoryList list;
  DirectoryList_InitInPlace(&list);
  std::set<std::string> names;
  ASSERT_TRUE(DirectoryList_First(&list, false, dir.c_str()));
  do {
    EXPECT_TRUE(DirectoryList_IsDotEntry(&list));
    names.insert(DirectoryList_GetName(&list));
  } while (DirectoryList_Next(&list));
  EXPECT_EQ(names, (std::set<std::string>{".", ".."}));
  DirectoryList_UninitInPlace(&list);
}

TEST_F(DirectoryListTest, EntryFlagsOfLinksAndReadOnlyFiles) {
  tree_.MakeDir("root/dir");
  std::string file = tree_.Write("root/locked.txt", "x");
  // Mode 0444 takes away the owner's write bit, which is what the read-only flag is read from. It
  // therefore holds even when the test runs as root, who could still write.
  chmod(file.c_str(), 0444);
  // A relative target is resolved from the folder that holds the link, so "dir" means root/dir.
  // "nowhere" does not exist, which shows that the flags describe the link and do not need its
  // target.
  tree_.MakeLink("dir", "root/dirlink");
  tree_.MakeLink("nowhere", "root/dangling");
  DirectoryList list;
  DirectoryList_InitInPlace(&list);
  ASSERT_TRUE(DirectoryList_First(&list, false, tree_.Path("root/").c_str()));
  std::map<std::string, std::string> flags;
  do {
    std::string text;
    if (DirectoryList_IsDirectory(&list)) text += "D";
    if (DirectoryList_IsSymlink(&list)) text += "L";
    if (DirectoryList_IsReadOnly(&list)) text += "R";
    flags[DirectoryList_GetName(&list)] = text;
  } while (DirectoryList_Next(&list));
  DirectoryList_UninitInPlace(&list);
  // Indexing a name that was never listed yields an empty string, so a missing entry fails these
  // checks as well.
  EXPECT_EQ(flags["dir"], "D");
  // A link to a directory is a link and not a directory. Walks depend on this to keep from
  // descending into it.
  EXPECT_EQ(flags["dirlink"], "L");
  EXPECT_EQ(flags["dangling"], "L");
  EXPECT_EQ(flags["locked.txt"], "R");
}

TEST_F(DirectoryListTest, FirstFailsForWhatCannotBeListed) {
  std::string file = tree_.Write("plain.txt", "x");
  DirectoryList list;
  DirectoryList_InitInPlace(&list);
  // Each error is checked right after its own call, since the next First may overwrite it. A
  // failed First leaves no handle behind, so the same list can be used again at once.
  EXPECT_FALSE(DirectoryList_First(&list, false, tree_.Path("missing/").c_str()));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(list.handle, nullptr);
  EXPECT_FALSE(DirectoryList_First(&list, false, (file + "/").c_str()));
  // The directory exists but nothing in it matches, which gives a different error from a directory
  // that is missing.
  EXPECT_FALSE(DirectoryList_First(&list, true, tree_.Path("*.none").c_str()));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_FILE_NOT_FOUND);
  // 1100 characters are past the path limit whatever length the temporary directory adds in front.
  std::string too_long = tree_.Path(std::string(1100, 'n') + "/");
  EXPECT_FALSE(DirectoryList_First(&list, false, too_long.c_str()));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_FILENAME_EXCED_RANGE);
  DirectoryList_UninitInPlace(&list);
}

// ---- Walks --------------------------------------------------------------------------

TEST_F(DirectoryListTest, ParentFirstWalkOrder) {
  BuildTree();
  std::vector<Visit> visits = Walk();
  EXPECT_EQ(Paths(visits),
            (std::set<std::string>{"a/", "a/x.txt", "a/b/", "a/b/y.txt", "a/b/deep/",
                                   "a/b/deep/z.log", "c/", "f1.txt", "f2.LOG", ".hidden"}));
  // A directory before its content; within a level every subdirectory, with
  // its whole subtree, before the level's files.
  EXPECT_LT(IndexOf(visits, "a/"), IndexOf(visits, "a/b/"));
  EXPECT_LT(IndexOf(visits, "a/b/"), IndexOf(visits, "a/b/deep/z.log"));
  EXPECT_LT(IndexOf(visits, "a/b/deep/z.log"), IndexOf(visits, "a/b/y.txt"));
  EXPECT_LT(IndexOf(visits, "a/b/y.txt"), IndexOf(visits, "a/x.txt"));
  // The three files are only compared with the subtrees and not with each other, because their
  // order within the level is whatever the system returns.
  for (const char *file : {"f1.txt", "f2.LOG", ".hidden"}) {
    EXPECT_LT(IndexOf(visits, "a/x.txt"), IndexOf(visits, file));
    EXPECT_LT(IndexOf(visits, "c/"), IndexOf(visits, file));
  }
  std::map<std::string, int32_t> depths;
  // Depth counts from 0 for entries directly in the root, and a folder has the depth of the level
  // it is listed in. For a/b/deep/z.log that is a 0, b 1, deep 2 and the file 3.
  for (const Visit &visit : visits) depths[visit.path] = visit.depth;
  EXPECT_EQ(depths["a/"], 0);
  EXPECT_EQ(depths["f1.txt"], 0);
  EXPECT_EQ(depths["a/b/"], 1);
  EXPECT_EQ(depths["a/b/deep/z.log"], 3);
}

TEST_F(DirectoryListTest, ChildrenFirstWalkReportsADirectoryAfterItsContent) {
  BuildTree();
  std::vector<Visit> visits = Walk(DIRECTORY_LIST_CHILDREN_FIRST);
  // The count also catches an entry reported twice, which a set would hide.
  EXPECT_EQ(visits.size(), 10u);
  EXPECT_LT(IndexOf(visits, "a/b/deep/z.log"), IndexOf(visits, "a/b/deep/"));
  EXPECT_LT(IndexOf(visits, "a/b/deep/"), IndexOf(visits, "a/b/"));
  EXPECT_LT(IndexOf(visits, "a/b/y.txt"), IndexOf(visits, "a/b/"));
  EXPECT_LT(IndexOf(visits, "a/x.txt"), IndexOf(visits, "a/"));
  // Only the folder's own report moves to the end. Subdirectories still come before the files of
  // their level, so a/b/ precedes a/x.txt here too.
  EXPECT_LT(IndexOf(visits, "a/b/"), IndexOf(visits, "a/x.txt"));
}

TEST_F(DirectoryListTest, DepthFlagsAndPatternsChooseWhatIsReported) {
  BuildTree();
  // A depth of -1 means no limit. At depth 1 the folder a/b/ is still reported, being an entry of
  // level 1, but it is not entered, so a/b/y.txt is missing. Patterns in a list are separated by
  // semicolons and ignore case, so "F1.*" takes f1.txt.
  struct {
    const char *name;
    int32_t depth;
    const char *pattern;
    uint32_t flags;
    std::set<std::string> paths;
  } const cases[] = {
      {"depth 0", 0, nullptr, 15, {"a/", "c/", "f1.txt", "f2.LOG", ".hidden"}},
      {"depth 1", 1, nullptr, 15, {"a/", "c/", "f1.txt", "f2.LOG", ".hidden", "a/b/", "a/x.txt"}},
      {"files only",
       -1,
       nullptr,
       DIRECTORY_LIST_REPORT_FILES,
       {"a/x.txt", "a/b/y.txt", "a/b/deep/z.log", "f1.txt", "f2.LOG", ".hidden"}},
      {"directories only",
       -1,
       nullptr,
       DIRECTORY_LIST_REPORT_DIRECTORIES,
       {"a/", "a/b/", "a/b/deep/", "c/"}},
      // A pattern limits the files, never the directories or the descent.
      {"pattern",
       -1,
       "*.txt",
       15,
       {"a/", "a/b/", "a/b/deep/", "c/", "a/x.txt", "a/b/y.txt", "f1.txt"}},
      {"pattern list ignoring case",
       -1,
       "*.log;F1.*",
       15,
       {"a/", "a/b/", "a/b/deep/", "c/", "a/b/deep/z.log", "f2.LOG", "f1.txt"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Paths(Walk(DIRECTORY_LIST_PARENT_FIRST, c.depth, c.pattern, c.flags)), c.paths);
  }
}

// What callbacks read of each entry is what lstat says of it: types from the
// listing, sizes, times and the read-only flag read on demand.
struct FieldRecorder {
  std::map<std::string, std::string> fields; // full path -> fields
};

// Builds one text from either source, so the walk and lstat can be compared as strings. With
// 4096-byte blocks a one-byte file reads "---- 1 4096 1234567890 1". Times are cut to whole
// seconds, and creation time is reduced to 1 or 0 because lstat does not supply one.
std::string FieldsOf(bool directory, bool link, bool hidden, bool read_only, uint64_t size,
                     uint64_t on_disk, double modified, double created) {
  return std::string(directory ? "D" : "-") + (link ? "L" : "-") + (hidden ? "H" : "-") +
         (read_only ? "R" : "-") + " " + std::to_string(size) + " " +
         std::to_string(on_disk) + " " + std::to_string(static_cast<int64_t>(modified)) + " " +
         std::to_string(created > 1.0e9 ? 1 : 0);
}

bool RecordFields(DirectoryList *list, void *user, int32_t, const char *path) {
  auto *recorder = static_cast<FieldRecorder *>(user);
  // Types first, as the walk reads them; the details after.
  bool directory = DirectoryList_IsDirectory(list);
  bool link = DirectoryList_IsSymlink(list);
  bool hidden = DirectoryList_IsHidden(list);
  // Read in a statement of its own: C++ leaves the order of function arguments open, so types and
  // size would otherwise have no fixed order among the getters below.
  uint64_t size = DirectoryList_GetSize(list);
  recorder->fields[path] =
      FieldsOf(directory, link, hidden, DirectoryList_IsReadOnly(list), size,
               DirectoryList_GetSizeOnDisk(list), DirectoryList_GetModifiedTime(list),
               DirectoryList_GetCreationTime(list));
  // The whole record agrees with the getters.
  const PlatformEntry *entry = DirectoryList_GetEntry(list);
  // GetEntry hands out a completed record: nothing may still be pending, and its size must equal
  // what the getter gave earlier.
  EXPECT_EQ(entry->Size, size) << path;
  EXPECT_EQ(entry->Pending, 0u) << path;
  return true;
}

TEST_F(DirectoryListTest, WalkCallbacksReadWhatLstatSays) {
  BuildTree();
  tree_.Write("root/a/big.bin", std::string(10000, 'b'));
  std::string locked = tree_.Write("root/c/locked.txt", "lock");
  chmod(locked.c_str(), 0444);
  tree_.MakeDir("root/.hidden-dir");
  // Done after locked.txt was written, since an ordinary user cannot create files in a folder
  // without write permission.
  chmod(tree_.Path("root/c").c_str(), 0555);
  tree_.MakeLink("a", "root/dirlink");
  tree_.MakeLink("f1.txt", "root/filelink");
  tree_.MakeLink("nowhere", "root/a/dangling");
  // UTIME_OMIT leaves the access time alone, so only the modification time is set to a known
  // value.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
  utimensat(AT_FDCWD, tree_.Path("root/f1.txt").c_str(), times, 0);
  // AT_SYMLINK_NOFOLLOW stamps the link itself, which is what lstat reads. Without it the call
  // would go through to f1.txt.
  utimensat(AT_FDCWD, tree_.Path("root/filelink").c_str(), times, AT_SYMLINK_NOFOLLOW);

  FieldRecorder recorder;
  DirectoryList list;
  DirectoryList_InitInPlace(&list);
  DirectoryList_SetCallback(&list, &recorder, RecordFields);
  EXPECT_TRUE(DirectoryList_Walk(&list, tree_.Path("root").c_str(), nullptr));
  DirectoryList_UninitInPlace(&list);

  // The expected fields from lstat of every path the walk reported.
  struct statvfs volume;
  ASSERT_EQ(statvfs(tree_.Path("root").c_str(), &volume), 0);
  const uint64_t cluster = volume.f_frsize;
  std::map<std::string, std::string> expected;
  for (const auto &[path, fields] : recorder.fields) {
    // The slash has to go before the name is taken, or the part after the last slash would be
    // empty for folders.
    std::string bare = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
    struct stat st;
    ASSERT_EQ(lstat(bare.c_str(), &st), 0) << bare;
    std::string name = bare.substr(bare.rfind('/') + 1);
    bool link = S_ISLNK(st.st_mode);
    bool directory = S_ISDIR(st.st_mode);
    // Folders and links count as size 0, although lstat reports a length for them.
    uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    // Rounds up to whole blocks: with 4096-byte blocks, 10000 becomes (10000 + 4095) / 4096 = 3
    // blocks, or 12288, and 0 stays 0.
    uint64_t on_disk = (size + cluster - 1) / cluster * cluster;
    // A link is not read-only whatever its mode says. The 2.0e9 is just a value above 1.0e9, so
    // the expected creation mark is 1.
    expected[path] = FieldsOf(directory, link, name[0] == '.', !link && (st.st_mode & S_IWUSR) == 0,
                              size, on_disk, static_cast<double>(st.st_mtime), 2.0e9);
  }
  // Gives back write permission before any assertion can leave the test, because removing
  // locked.txt from the folder needs it.
  chmod(tree_.Path("root/c").c_str(), 0755);
  EXPECT_EQ(recorder.fields, expected);
  std::string root = tree_.Path("root/");
  // The expected map was built from the paths the walk reported, so a skipped entry would go
  // unnoticed there. The count closes that gap: ten entries from BuildTree plus the six added
  // here.
  ASSERT_EQ(recorder.fields.size(), 16u);
  // Fixed texts for chosen entries, so that a mistake shared by both sides of the comparison above
  // still shows.
  EXPECT_EQ(recorder.fields[root + "c/"].substr(0, 4), "D--R");
  EXPECT_EQ(recorder.fields[root + "c/locked.txt"].substr(0, 6), "---R 4");
  EXPECT_EQ(recorder.fields[root + "dirlink"].substr(0, 6), "-L-- 0");
  EXPECT_EQ(recorder.fields[root + "f1.txt"],
            "---- 1 " + std::to_string(cluster) + " 1234567890 1");
  EXPECT_EQ(recorder.fields[root + "a/big.bin"].substr(0, 10), "---- 10000");
  EXPECT_EQ(recorder.fields[root + ".hidden-dir/"].substr(0, 4), "D-H-");
}

TEST_F(DirectoryListTest, LinksAreReportedWithTheFilesAndNeverEntered) {
  tree_.Write("outside/secret.txt", "s");
  tree_.Write("root/real/inner.txt", "i");
  // An absolute link leading out of the root, a relative one to a sibling folder and one without a
  // target. If any were entered, paths such as "out/secret.txt" would appear.
  tree_.MakeLink(tree_.Path("outside"), "root/out");
  tree_.MakeLink("real", "root/again");
  tree_.MakeLink("gone", "root/dangling");
  std::vector<Visit> visits = Walk();
  EXPECT_EQ(Paths(visits),
            (std::set<std::string>{"real/", "real/inner.txt", "out", "again", "dangling"}));
  // A link to a folder is handled with the files, so it comes after the subtrees of the real
  // folders.
  EXPECT_LT(IndexOf(visits, "real/inner.txt"), IndexOf(visits, "out"));
}

TEST_F(DirectoryListTest, ALinkAsTheRootIsListedItself) {
  tree_.Write("real/inner.txt", "i");
  tree_.MakeLink("real", "root");
  // Links are left alone only when they are found during a walk. The root is opened through its
  // link, and the paths keep the name the caller gave.
  EXPECT_EQ(Paths(Walk()), (std::set<std::string>{"inner.txt"}));
}

TEST_F(DirectoryListTest, CallbackAnswers) {
  BuildTree();
  // No descent into a refused directory; the walk goes on.
  recorder_.refuse = {"a/b/"};
  bool result = false;
  std::set<std::string> paths = Paths(Walk(DIRECTORY_LIST_PARENT_FIRST, -1, nullptr, 15, &result));
  // Refusing a directory only prunes it, so the walk still counts as successful.
  EXPECT_TRUE(result);
  EXPECT_EQ(paths.count("a/b/y.txt"), 0u);
  EXPECT_EQ(paths.count("a/x.txt"), 1u);
  EXPECT_EQ(paths.count("f1.txt"), 1u);

  // A refused file makes the walk false while the level goes on ...
  recorder_.refuse = {"f1.txt"};
  paths = Paths(Walk(DIRECTORY_LIST_PARENT_FIRST, -1, nullptr, 15, &result));
  EXPECT_FALSE(result);
  // Holds whichever of the two files is listed first, because a refusal does not end its own
  // level.
  EXPECT_EQ(paths.count("f2.LOG"), 1u);

  // ... and a subdirectory whose walk ended false stops its parent's level.
  recorder_.refuse = {"a/b/y.txt"};
  paths = Paths(Walk(DIRECTORY_LIST_PARENT_FIRST, -1, nullptr, 15, &result));
  EXPECT_FALSE(result);
  // deep/ is walked before the files of a/b, so z.log was seen before y.txt was refused. The false
  // result then climbs: a stops before x.txt, and the root stops before f1.txt. Whether c/ was
  // visited depends on listing order, so it is not checked.
  EXPECT_EQ(paths.count("a/b/deep/z.log"), 1u);
  EXPECT_EQ(paths.count("a/x.txt"), 0u);
  EXPECT_EQ(paths.count("f1.txt"), 0u);
}

TEST_F(DirectoryListTest, LevelsThatCannotBeListedAreSkippedAndCounted) {
  BuildTree();
  tree_.Write("root/closed/hidden.txt", "x");
  chmod(tree_.Path("root/closed").c_str(), 0);
  std::string root = tree_.Path("root");
  // Root may read a folder of mode 0, so the walk has to run without privileges to be denied. Each
  // check returns its own number, and the value in a failure message tells which one broke.
  int code = RunUnprivileged([&]() {
    Recorder recorder{root + "/", {}, {}};
    DirectoryList list;
    DirectoryList_InitInPlace(&list);
    DirectoryList_SetCallback(&list, &recorder, Record);
    bool result = DirectoryList_Walk(&list, root.c_str(), nullptr);
    uint32_t error = 0;
    int32_t failures = DirectoryList_GetWalkFailures(&list, &error);
    DirectoryList_UninitInPlace(&list);
    // A level that cannot be listed does not make the walk false. Callers learn of it only through
    // the failure count and its error.
    if (!result) return 1;
    if (failures != 1) return 2;
    if (error != PLATFORM_ERROR_ACCESS_DENIED) return 3;
    std::set<std::string> paths;
    for (const Visit &visit : recorder.visits) paths.insert(visit.path);
    // The closed folder is still reported, since its parent could be listed. Only its content is
    // missing.
    if (paths.count("closed/") != 1 || paths.count("closed/hidden.txt") != 0) return 4;
    if (paths.count("a/b/deep/z.log") != 1 || paths.count("f1.txt") != 1) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);

  DirectoryList list;
  DirectoryList_InitInPlace(&list);
  // Even a missing root gives true with one failure, so the result alone does not prove that
  // anything was walked. No callback is set, which a walk accepts.
  EXPECT_TRUE(DirectoryList_Walk(&list, tree_.Path("missing").c_str(), nullptr));
  uint32_t error = 0;
  EXPECT_EQ(DirectoryList_GetWalkFailures(&list, &error), 1);
  EXPECT_EQ(error, PLATFORM_ERROR_PATH_NOT_FOUND);
  // Every walk counts afresh.
  EXPECT_TRUE(DirectoryList_Walk(&list, tree_.Path("root").c_str(), nullptr));
  // The error pointer is optional and may be null.
  EXPECT_EQ(DirectoryList_GetWalkFailures(&list, nullptr), 0);
  DirectoryList_UninitInPlace(&list);
}

TEST_F(DirectoryListTest, EntriesWhosePathDoesNotFitAreNeverCut) {
  // Nested folders until a path passes 1024 bytes.
  std::string relative = "root";
  // 200 characters stay within the 255 bytes common file systems allow for a name, so only the
  // length of the whole path is tested. Each round adds 201 bytes.
  std::string name(200, 'd');
  while (tree_.Path(relative).size() < 1100) relative += "/" + name;
  tree_.Write(relative + "/file.txt", "x");
  bool result = true;
  std::vector<Visit> visits = Walk(DIRECTORY_LIST_PARENT_FIRST, -1, nullptr, 15, &result);
  // Unlike a level that cannot be listed, a path that is too long makes the walk false.
  EXPECT_FALSE(result);
  // Root and relative path together give back the length of the full path, which must stay below
  // 1024 bytes.
  for (const Visit &visit : visits) EXPECT_LT(recorder_.root.size() + visit.path.size(), 1024u);
}

TEST_F(DirectoryListTest, RootIsExpanded) {
  TempHome home;
  tree_.Write("unused", "");
  WriteTextFile(home.Join("top.txt"), "t");
  mkdir(home.Join("sub").c_str(), 0755);
  WriteTextFile(home.Join("sub/inner.txt"), "i");
  // The expected prefix is the plain home path, so Record also checks that no "~", backslash or
  // ".." is left in the reported paths.
  Recorder recorder{home.path() + "/", {}, {}};
  DirectoryList list;
  DirectoryList_InitInPlace(&list);
  DirectoryList_SetCallback(&list, &recorder, Record);
  DirectoryList_SetMaxDepth(&list, 1);
  // "~" becomes the home folder, the backslashes become separators and "sub\.." cancels out, so
  // the walk starts in home itself. Depth 1 is just enough to reach sub/inner.txt.
  EXPECT_TRUE(DirectoryList_Walk(&list, "~\\sub\\..", "*.txt"));
  DirectoryList_UninitInPlace(&list);
  std::set<std::string> paths;
  for (const Visit &visit : recorder.visits) paths.insert(visit.path);
  EXPECT_EQ(paths.count("top.txt"), 1u);
  EXPECT_EQ(paths.count("sub/inner.txt"), 1u);
}

TEST_F(DirectoryListTest, TracesFollowTheVerboseSetting) {
  BuildTree();
  // The log lies beside root and not in it, so it does not add to the file counts below.
  LogCapture log(tree_.Path("out.log"));
  DirectoryList list;
  DirectoryList_InitInPlace(&list);
  EXPECT_TRUE(DirectoryList_Walk(&list, tree_.Path("root").c_str(), nullptr));
  EXPECT_EQ(log.Count("DirectoryList."), 0);
  DirectoryList_SetVerbose(&list, true);
  EXPECT_TRUE(DirectoryList_Walk(&list, tree_.Path("root").c_str(), nullptr));
  EXPECT_EQ(log.Count("Root - " + tree_.Path("root/")), 1);
  int ending = 0;
  // The length is tested first because size() - 4 would wrap around for a shorter line and compare
  // would throw.
  for (const std::string &line : log.Matching("Directory - "))
    ending += line.size() >= 4 && line.compare(line.size() - 4, 4, "a/b/") == 0 ? 1 : 0;
  EXPECT_EQ(ending, 1);
  // The four folders of the tree. The root has its own trace line and is not counted among them.
  EXPECT_EQ(log.Count("Directory - "), 4);
  EXPECT_EQ(log.Count("File - " + tree_.Path("root/a/b/deep/z.log")), 1);
  EXPECT_EQ(log.Count("File - "), 6);
  DirectoryList_SetVerbose(&list, false);
  // The captured log keeps growing, so silence is shown by a count that stays the same and not by
  // zero.
  int before = log.Count("DirectoryList.");
  EXPECT_TRUE(DirectoryList_Walk(&list, tree_.Path("root").c_str(), nullptr));
  EXPECT_EQ(log.Count("DirectoryList."), before);
  DirectoryList_UninitInPlace(&list);
}

TEST(DirectoryListLifeTest, InPlaceAndHeapLists) {
  EXPECT_EQ(DirectoryList_GetObjectSize(), static_cast<int32_t>(sizeof(DirectoryList)));
  alignas(16) unsigned char memory[sizeof(DirectoryList)];
  // Filling the memory with non-zero bytes shows that InitInPlace sets the fields itself and does
  // not rely on cleared memory.
  memset(memory, 0xAB, sizeof(memory));
  DirectoryList *list = DirectoryList_InitInPlace(memory);
  EXPECT_EQ(list->header.ClassId, DIRECTORY_LIST_CLASS_ID);
  // A list in the caller's memory holds no reference and ends with UninitInPlace. One from Create
  // starts at 1 and ends with Delete. The two endings must not be mixed, as only the heap list
  // owns its memory.
  EXPECT_EQ(list->header.RefCount, 0);
  EXPECT_EQ(list->max_depth, -1);
  EXPECT_EQ(list->flags, 15u);
  EXPECT_EQ(list->recursion, 1u);
  EXPECT_EQ(list->handle, nullptr);
  DirectoryList_UninitInPlace(list);

  DirectoryList *heap = DirectoryList_Create();
  EXPECT_EQ(heap->header.RefCount, 1);
  EXPECT_TRUE(DirectoryList_SetDirectory(heap, "/some/where/"));
  EXPECT_STREQ(DirectoryList_GetDirectory(heap), "/some/where/");
  // 1024 characters are too many, as the walks above accept only paths below 1024 bytes. A refused
  // path changes nothing, and the old directory stays set.
  EXPECT_FALSE(DirectoryList_SetDirectory(heap, std::string(1024, 'x').c_str()));
  EXPECT_STREQ(DirectoryList_GetDirectory(heap), "/some/where/");
  EXPECT_TRUE(DirectoryList_Delete(&heap));
  EXPECT_EQ(heap, nullptr);
}

// Each statement runs in a child process that is expected to die with the given message, so the
// lists it creates need no release.
TEST(DirectoryListDeathTest, Misuse) {
  EXPECT_DEATH(DirectoryList_First(nullptr, false, "/"), "Pointer is NULL");
  EXPECT_DEATH(
      {
        DirectoryList *list = DirectoryList_Create();
        DirectoryList_First(list, false, nullptr);
      },
      "Pointer is NULL");
  EXPECT_DEATH(
      {
        DirectoryList *list = DirectoryList_Create();
        DirectoryList_Walk(list, nullptr, nullptr);
      },
      "Pointer is NULL");
  // The pointer is valid but belongs to another class, so this must stop at the class check, with
  // a message different from the one for null.
  EXPECT_DEATH(
      {
        File *file = File_Create();
        DirectoryList_GetName(reinterpret_cast<DirectoryList *>(file));
      },
      "Class mismatch pointer");
}

} // namespace
