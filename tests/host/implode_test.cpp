// Self-removal, for real: a child process implodes a path and exits, and the
// script it left behind removes the files once the child is gone.
#include "host/implode.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "tests/support/child.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"

namespace {

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ImplodeTest : public ::testing::Test {
protected:
  void SetUp() override {
    temp_ = tree_.MakeDir("tmp", 0700) + "/";
    home_ = tree_.MakeDir("home/user");
    // A quick stand-in for the system's sleep, so a pass that finds the
    // process alive waits a moment instead of five seconds.
    system_ = tree_.MakeDir("bin");
    tree_.Write("bin/sleep", "#!/bin/sh\nexec /usr/bin/sleep 0.5\n");
    chmod((system_ + "/sleep").c_str(), 0755);
  }

  // Implodes path in a child that lives on for linger_ms after starting the
  // script; the child's exit code (0: the script started).
  int ImplodeInChild(const std::string &path, bool verbose = false, int linger_ms = 0) {
    ChildResult result = RunInChild([&]() {
      setenv("TMPDIR", temp_.c_str(), 1);
      setenv("HOME", home_.c_str(), 1);
      // Left open on purpose: the child ends with _exit.
      if (verbose) new LogCapture(tree_.root() + "/implode.log", "prog --debug --verbose=Implode");
      Implode_SetSystemDirectory(system_.c_str());
      bool started = Host_Implode(path.c_str());
      if (linger_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
        // Still alive: nothing may be gone yet.
        if (!PathExists(path)) return 3;
      }
      return started ? 0 : 1;
    });
    return result.exited ? result.code : 100 + result.signal;
  }

  // The script folders left in the private temporary directory.
  std::vector<std::string> ScriptFolders() {
    std::vector<std::string> folders;
    for (const std::string &entry : ListTree(temp_))
      if (entry.rfind("kvt-implode-", 0) == 0 && entry.back() == '/' &&
          entry.find('/') == entry.size() - 1)
        folders.push_back(temp_ + entry);
    return folders;
  }

  // Waits (bounded) for the scripts to finish: a script removes its folder
  // last, or in verbose mode leaves it and its lines ran through.
  void WaitForScripts() {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ScriptFolders().empty() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ScriptFolders().empty()) << "the script did not finish";
  }

  TempTree tree_;
  std::string temp_, home_, system_;
};

TEST_F(ImplodeTest, FolderLosesItsFilesButNotItsSubfolders) {
  std::string app = tree_.MakeDir("opt/app");
  tree_.Write("opt/app/a.txt", "a");
  tree_.Write("opt/app/b.exe", "b");
  tree_.Write("opt/app/sub/c", "c");
  tree_.MakeLink(tree_.MakeDir("outside"), "opt/app/link");
  tree_.Write("outside/keep", "k");
  chmod((app + "/b.exe").c_str(), 0444);
  ASSERT_EQ(ImplodeInChild(app), 0);
  WaitForScripts();
  EXPECT_EQ(ListTree(tree_.Path("opt")), (std::vector<std::string>{"app/", "app/sub/", "app/sub/c"}));
  // The link went, never what it points to.
  EXPECT_TRUE(PathExists(tree_.Path("outside/keep")));
}

TEST_F(ImplodeTest, SingleFileTakesItsEmptiedFolderAndGrandparent) {
  std::string file = tree_.Write("opt/vendor/app/kvthost", "exe");
  ASSERT_EQ(ImplodeInChild(file), 0);
  WaitForScripts();
  EXPECT_FALSE(PathExists(tree_.Path("opt/vendor/app")));
  EXPECT_FALSE(PathExists(tree_.Path("opt/vendor")));
  EXPECT_TRUE(PathExists(tree_.Path("opt")));
}

TEST_F(ImplodeTest, WaitsForTheProcessToEnd) {
  std::string file = tree_.Write("opt/app/kvthost", "exe");
  // The child checks that its file is still there after the script started.
  ASSERT_EQ(ImplodeInChild(file, false, 200), 0);
  WaitForScripts();
  EXPECT_FALSE(PathExists(file));
}

TEST_F(ImplodeTest, NamesAreNeverPartOfTheScript) {
  std::string app = tree_.MakeDir("opt/app");
  const char *names[] = {"a b", "q\"uote", "d$(touch pwned)", "b`touch pwned`", "s'ingle",
                         "-rf", "*"};
  for (const char *name : names) tree_.Write(std::string("opt/app/") + name, "x");
  tree_.Write("opt/app/sub/keep", "k");
  ASSERT_EQ(ImplodeInChild(app), 0);
  WaitForScripts();
  EXPECT_EQ(ListTree(app), (std::vector<std::string>{"sub/", "sub/keep"}));
  EXPECT_FALSE(PathExists(temp_ + "pwned"));
  EXPECT_FALSE(PathExists(tree_.Path("pwned")));
}

TEST_F(ImplodeTest, EmptyFolderWritesNoDeletesAndKeepsTheFolder) {
  std::string app = tree_.MakeDir("opt/app");
  EXPECT_EQ(Implode_BuildScript(0, false).find("ImplodeFileName"), std::string::npos);
  ASSERT_EQ(ImplodeInChild(app), 0);
  WaitForScripts();
  EXPECT_TRUE(PathExists(app)); // no file, so no folder variables
}

TEST_F(ImplodeTest, VerboseLeavesAPrivateScriptAndLogsEachStep) {
  std::string file = tree_.Write("opt/app/kvthost", "exe");
  ASSERT_EQ(ImplodeInChild(file, true), 0);
  std::vector<std::string> folders = ScriptFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(PermissionsOf(folders[0]), 0700u);
  std::vector<std::string> scripts = ListTree(folders[0]);
  ASSERT_EQ(scripts.size(), 1u);
  std::string script = folders[0] + "/" + scripts[0];
  EXPECT_EQ(PermissionsOf(script), 0700u);
  EXPECT_EQ(scripts[0].size(), 32u + 3u); // 32 hex digits and ".sh"
  EXPECT_EQ(ReadFile(script).find("ImplodeSelfFileName"), std::string::npos);
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (PathExists(file) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(PathExists(file));
  std::string log = ReadFile(tree_.root() + "/implode.log");
  for (const char *line : {"Implode - File 0 - ", "Implode - Parent Directory - ",
                           "Implode - Grandparent Directory - ", "Implode - Sleep Command - ",
                           "Implode - Filename - "})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(ImplodeTest, SleepCommandIsTheSystemSleepOrTheShellNoOp) {
  char command[4200];
  Implode_SetSystemDirectory(system_.c_str());
  EXPECT_TRUE(Implode_GetSleepCommand(command, sizeof(command)));
  EXPECT_EQ(std::string(command), "\"" + system_ + "/sleep\" 5");
  Implode_SetSystemDirectory(tree_.MakeDir("empty").c_str());
  EXPECT_FALSE(Implode_GetSleepCommand(command, sizeof(command)));
  EXPECT_STREQ(command, ": COMMAND NOT FOUND");
  Implode_SetSystemDirectory(nullptr);
  EXPECT_TRUE(Implode_GetSleepCommand(command, sizeof(command)));
  EXPECT_STREQ(command, "\"/usr/bin/sleep\" 5");
}

TEST_F(ImplodeTest, WithoutSleepTheScriptStillRunsToItsEnd) {
  // Its passes then follow each other at once, so whether the file goes
  // depends on how fast the child ends; the script must end and go anyway.
  std::string file = tree_.Write("opt/app/kvthost", "exe");
  unlink((system_ + "/sleep").c_str());
  ASSERT_EQ(ImplodeInChild(file), 0);
  WaitForScripts();
}

TEST_F(ImplodeTest, RootHomeAndTheirAncestorsAreRefused) {
  tree_.Write("home/user/notes", "n");
  for (const std::string &path : {std::string("/"), std::string(""), home_, home_ + "/",
                                   tree_.Path("home"), tree_.root(), std::string("/tmp/..")}) {
    EXPECT_EQ(ImplodeInChild(path), 1) << path;
  }
  EXPECT_TRUE(ScriptFolders().empty());
  EXPECT_TRUE(PathExists(home_ + "/notes"));
}

TEST_F(ImplodeTest, FileInHomeNeverTakesHomeWithIt) {
  std::string file = tree_.Write("home/user/tool", "t");
  ASSERT_EQ(ImplodeInChild(file), 0);
  WaitForScripts();
  EXPECT_FALSE(PathExists(file));
  EXPECT_TRUE(PathExists(home_)); // emptied, yet kept
}

} // namespace
