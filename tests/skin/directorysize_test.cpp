// Directory sizes measured on a real tree against find's own sizes, the
// failures a page can cause, a stop that sticks, and a release while the
// completion is still queued.
#include "skin/directorysize.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <string>

#include "core/apigen.h"
#include "tests/support/file_tree.h"
#include "tests/support/skin_objects.h"

namespace {

// Each pair ties a method name to a fixed hash at compile time, so a change to the hash function
// stops the build before a page's call could miss its method.
static_assert(ApiGen_MethodHash("setPath") == 0x9EA53603u);
static_assert(ApiGen_MethodHash("getPath") == 0x0D348EDEu);
static_assert(ApiGen_MethodHash("start") == 0x9F79558Fu);
static_assert(ApiGen_MethodHash("stop") == 0xB95616B6u);

// The sizes find reports for the regular files below root (links are not
// followed), each counted in whole allocation units as the walk counts them.
int64_t FindTotal(const std::string &root) {
  struct statvfs vfs;
  // With a unit of 4096 a file of 12345 bytes counts as 16384 and an empty one as 0. If statvfs
  // fails, the unit of 1 leaves the sizes unrounded.
  int64_t unit = statvfs(root.c_str(), &vfs) == 0 ? static_cast<int64_t>(vfs.f_frsize) : 1;
  std::string command = "find '" + root + "' -type f -printf '%s\\n'";
  FILE *pipe = popen(command.c_str(), "r");
  // TotalMatchesFind requires a total above 0, so neither this -1 nor the 0 of a find that printed
  // nothing can pass for a measurement.
  if (pipe == nullptr) return -1;
  int64_t total = 0;
  long long size = 0;
  while (fscanf(pipe, "%lld", &size) == 1) total += (size + unit - 1) / unit * unit;
  pclose(pipe);
  return total;
}

class DirectorySizeTest : public ::testing::Test {
protected:
  // Both calls must answer true even for a path that cannot be measured, because that failure is
  // reported by the Complete note. The path goes into the JSON unescaped, so it must hold no
  // quotes or backslashes.
  std::string Start(const std::string &path) {
    std::string id = objects_.Create("KVT.DirectorySize");
    EXPECT_EQ(objects_.Invoke(id, R"({"method":"setPath","path":")" + path + R"("})"),
              R"({"returnValue":true})");
    EXPECT_EQ(objects_.Invoke(id, R"({"method":"start"})"), R"({"returnValue":true})");
    return id;
  }
  // An older Complete satisfies this at once. A test that waits for a second one has to clear the
  // heard notes first.
  bool Completed(const std::string &id) {
    return objects_.PumpUntil([&] {
      for (const HeardNote &note : objects_.Heard("DirectorySize", id))
        if (note.name == "Complete") return true;
      return false;
    });
  }
  // Joins the notes in the order heard, as in "Start Complete{size:0,successful:false}", so one
  // comparison checks order, number and contents.
  std::string Outcome(const std::string &id) {
    std::string out;
    for (const HeardNote &note : objects_.Heard("DirectorySize", id))
      out += (out.empty() ? "" : " ") + note.name + note.info;
    return out;
  }
  SkinObjects objects_;
};

TEST_F(DirectorySizeTest, TotalMatchesFind) {
  TempTree tree;
  // In units of 4096 the four files count 4096, 8192, 16384 and 0, which makes 28672. They cover
  // rounding up, an exact multiple and an empty file.
  tree.Write("one.txt", "1");
  tree.Write("sub/block.bin", std::string(8192, 'b'));
  tree.Write("sub/deeper/odd.bin", std::string(12345, 'o'));
  tree.Write("sub/empty.txt", "");
  tree.MakeDir("sub/nothing");
  // This tree lies outside the measured root and is reached through a folder link and a file link.
  // Following either would add its 100000 bytes to the total.
  TempTree elsewhere;
  elsewhere.Write("big.bin", std::string(100000, 'x'));
  tree.MakeLink(elsewhere.root(), "sub/out");
  tree.MakeLink(elsewhere.Path("big.bin"), "big-link");
  int64_t expected = FindTotal(tree.root());
  ASSERT_GT(expected, 0);
  std::string id = Start(tree.root());
  ASSERT_TRUE(Completed(id));
  EXPECT_EQ(Outcome(id),
            "Start Complete{size:" + std::to_string(expected) + ",successful:true}");
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"getPath"})"),
            R"({"returnValue":")" + tree.root() + R"("})");
}

TEST_F(DirectorySizeTest, UnusablePathsCompleteWithoutStarting) {
  struct Case {
    std::string path;
  } cases[] = {{""}, {objects_.disk.Path("missing")}};
  for (const Case &c : cases) {
    std::string id = Start(c.path);
    ASSERT_TRUE(Completed(id)) << c.path;
    EXPECT_EQ(Outcome(id), "Complete{size:0,successful:false}") << c.path;
  }
}

TEST_F(DirectorySizeTest, SecondStartWhileRunningChangesNothing) {
  TempTree tree;
  tree.Write("a.bin", std::string(5000, 'a'));
  std::string id = Start(tree.root());
  // The walk counts as running until its completion ran on this thread.
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"start"})"), R"({"returnValue":true})");
  ASSERT_TRUE(Completed(id));
  // Gives a wrongly queued second completion time to show up before the notes are compared.
  for (int i = 0; i < 20; i++) objects_.Pass();
  EXPECT_EQ(Outcome(id), "Start Complete{size:" + std::to_string(FindTotal(tree.root())) +
                             ",successful:true}");
}

TEST_F(DirectorySizeTest, StopSticks) {
  TempTree tree;
  tree.Write("a.bin", std::string(5000, 'a'));
  std::string id = Start(tree.root());
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"stop"})"), R"({"returnValue":true})");
  ASSERT_TRUE(Completed(id)); // the completion the worker posted still comes
  // Without this the next Completed would return on the completion of the stopped run.
  objects_.heard.clear();
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"start"})"), R"({"returnValue":true})");
  ASSERT_TRUE(Completed(id));
  // A start after the stop still announces itself, but it measures nothing and ends as
  // unsuccessful.
  EXPECT_EQ(Outcome(id), "Start Complete{size:0,successful:false}");
}

TEST_F(DirectorySizeTest, ReleaseWithTheCompletionQueued) {
  TempTree tree;
  tree.Write("a.bin", std::string(5000, 'a'));
  std::string id = Start(tree.root());
  // The walk ends and queues its completion; the release comes first.
  EXPECT_TRUE(objects_.Release(id));
  // No note is expected, so there is nothing to wait for and a fixed number of passes has to do.
  for (int i = 0; i < 50; i++) objects_.Pass();
  EXPECT_EQ(Outcome(id), "Start");
}

TEST_F(DirectorySizeTest, MalformedCalls) {
  std::string id = objects_.Create("KVT.DirectorySize");
  // A missing argument, one of the wrong type and an unknown method fail the call itself, which
  // differs from a returned false.
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"setPath"})"), "(failed)");
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"setPath","path":5})"), "(failed)");
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"size"})"), "(failed)");
}

} // namespace
