// Saves of the four document writers run from real workflows: a save that
// fails (here a file-size limit, as a full disk) leaves the old file
// byte-identical and no temporary file beside it; a save that succeeds
// keeps the file's mode and writes through a link to its target.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "tests/support/file_size_limit.h"
#include "tests/support/temp_home.h"
#include "tests/workflow/doctask_fixture.h"

namespace {

// One row for each document writer, walked by both tests. The name serves twice, as the file and
// as the suffix of a folder of its own.
struct Format {
  const char *type;
  const char *name;
  const char *old;  // the file before
  // Goes unchanged between the path and the value in the task's argument text, so it must not name
  // a path or value itself.
  const char *args; // setting k (to {value})
  const char *error;
};

// Each old text contains "old", lacks "new" and stays far below 1024 bytes; the checks below rely
// on all three.
const Format kFormats[] = {
    {"IniWrite", "a.ini", "[S]\r\nk=old\r\n", "section: S, key: k", "Ini_Error_Save"},
    {"JSONWrite", "a.json", "{\"k\": \"old\"}\n", "key: k", "Json_Error_Save"},
    {"XMLWrite", "a.xml", "<r><k>old</k></r>\n", "key: r.k", "Xml_Error_Save"},
    {"PlistWrite", "a.plist",
     "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><string>old</string></dict>"
     "</plist>\n",
     "key: k", "Plist_Error_Save"},
};

// A folder that cannot be opened gives an empty list. The order is that of readdir, so a
// whole-list comparison is only dependable for a single entry.
std::vector<std::string> Entries(const std::string &folder) {
  std::vector<std::string> names;
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent *entry = readdir(dir))
    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
      names.push_back(entry->d_name);
  closedir(dir);
  return names;
}

using DocumentSaves = DocTaskFixture;

TEST_F(DocumentSaves, AFailedSaveLeavesTheOldFileWhole) {
  // The value alone is longer than the 1024-byte limit, so the new document cannot fit in any
  // format.
  std::string value(2000, 'x');
  for (const Format &f : kFormats) {
    SCOPED_TRACE(f.type);
    std::string folder = Path(std::string("full-") + f.name);
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    std::string file = folder + "/" + f.name;
    ASSERT_TRUE(WriteTextFile(file, f.old));
    std::string name = LoadTask(f.type, "path: " + Quoted(file) + ", " + f.args + ", value: " + value);
    DocRun run;
    {
      // The limit covers only the run: the old file and the task are written before it, and the
      // results are read after its scope ends.
      FileSizeLimit limit(1024);
      run = RunLoaded(name);
    }
    ExpectResult(run, f.error);
    EXPECT_EQ(ReadTextFile(file), f.old);
    EXPECT_EQ(Entries(folder), std::vector<std::string>{f.name});
  }
}

TEST_F(DocumentSaves, ASaveKeepsTheModeAndWritesThroughALink) {
  for (const Format &f : kFormats) {
    SCOPED_TRACE(f.type);
    std::string folder = Path(std::string("kept-") + f.name);
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    std::string target = folder + "/" + f.name;
    std::string link = folder + "/link-" + f.name;
    ASSERT_TRUE(WriteTextFile(target, f.old));
    // A file created afresh under the common umask 022 would get 0644, so a lost mode shows up.
    ASSERT_EQ(0, chmod(target.c_str(), 0640));
    // The link holds a bare name, which resolves within its own folder.
    ASSERT_EQ(0, symlink(f.name, link.c_str()));
    DocRun run = RunTask(f.type, "path: " + Quoted(link) + ", " + f.args + ", value: new");
    ExpectResult(run, "");
    struct stat info {};
    // lstat looks at the link itself, where stat would follow it and hide that it had been
    // replaced by a plain file.
    ASSERT_EQ(0, lstat(link.c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(0, stat(target.c_str(), &info));
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    std::string text = ReadTextFile(target);
    EXPECT_NE(text.find("new"), std::string::npos) << text;
    EXPECT_EQ(text.find("old"), std::string::npos) << text;
    // The target and the link; a third entry would be a leftover.
    EXPECT_EQ(Entries(folder).size(), 2u);
  }
}

} // namespace
