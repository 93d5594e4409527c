// Process queries against real processes, with ps as the oracle of the
// process list.
#include "core/linux/platform.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/file_tree.h"
#include "tests/support/filter_process.h"
#include "tests/support/temp_home.h"

namespace {

// pid -> (ppid, command) as ps lists every process.
std::map<uint32_t, std::pair<uint32_t, std::string>> PsList() {
  std::map<uint32_t, std::pair<uint32_t, std::string>> list;
  FilterResult result = RunFilter({"ps", "-e", "-o", "pid=,ppid=,comm="}, "");
  EXPECT_TRUE(result.started && result.exit_code == 0);
  std::istringstream in(result.output);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    uint32_t pid = 0, ppid = 0;
    fields >> pid >> ppid;
    std::string command;
    std::getline(fields, command);
    size_t start = command.find_first_not_of(' ');
    command = start == std::string::npos ? "" : command.substr(start);
    static const std::string kDefunct = " <defunct>";
    if (command.size() > kDefunct.size() &&
        command.compare(command.size() - kDefunct.size(), kDefunct.size(), kDefunct) == 0)
      command.resize(command.size() - kDefunct.size());
    list[pid] = {ppid, command};
  }
  return list;
}

TEST(ProcessQueryTest, TheListMatchesPs) {
  auto before = PsList();
  std::map<uint32_t, PlatformEntry> ours;
  PlatformEntry entry;
  PlatformProcessList list = nullptr;
  for (bool more = Platform_ProcessListFirst(&entry, &list); more;
       more = Platform_ProcessListNext(list, &entry))
    ours[entry.ProcessId] = entry;
  EXPECT_TRUE(Platform_ProcessListClose(&list));
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(Platform_ProcessListClose(&list)); // a closed list closes again
  auto after = PsList();

  ASSERT_FALSE(ours.empty());
  ASSERT_TRUE(ours.count(Platform_GetProcessId()));
  int compared = 0;
  bool named = false;
  // A process that ps saw both before and after our walk ran all through it.
  for (const auto &[pid, facts] : before) {
    auto later = after.find(pid);
    if (later == after.end() || later->second != facts) continue;
    auto found = ours.find(pid);
    ASSERT_NE(found, ours.end()) << "process " << pid << " (" << facts.second << ") not listed";
    EXPECT_EQ(found->second.ParentProcessId, facts.first) << pid;
    // The short name is the command name cut to the record's 14 bytes. Only
    // this process's name is sure to hold through the walk: a script that
    // execs others can show another name to our walk and its own again to
    // both ps runs ("bash", "pyenv-version", "bash"), and kernel workers
    // rename themselves as they take work. The sleeper tests below check a
    // child's name.
    if (pid == Platform_GetProcessId()) {
      EXPECT_EQ(std::string(found->second.ShortName), facts.second.substr(0, 13));
      named = true;
    }
    EXPECT_EQ(found->second.Flags, 0u);
    compared++;
  }
  EXPECT_GT(compared, 0);
  EXPECT_TRUE(named) << "this process was not in both ps lists";
}

// A copy of sleep under a name of its own, so that searches find only it.
class SleeperTest : public ::testing::Test {
protected:
  void SetUp() override {
    folder_ = home_.Join("bin");
    mkdir(folder_.c_str(), 0700);
    image_ = folder_ + "/kvt-sleeper-long-name";
    FilterResult copy = RunFilter({"cp", "/bin/sleep", image_}, "");
    ASSERT_TRUE(copy.started && copy.exit_code == 0);
    pid_ = fork();
    if (pid_ == 0) {
      execl(image_.c_str(), image_.c_str(), "600", static_cast<char *>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
    // Wait until the child runs the copy rather than the test program.
    char path[1024] = "";
    for (int i = 0; i < 60000 && std::string(path) != image_; i++) {
      Platform_GetProcessImagePath(static_cast<uint32_t>(pid_), path, sizeof(path));
      if (std::string(path) != image_) usleep(1000);
    }
    ASSERT_EQ(std::string(path), image_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  TempHome home_;
  std::string folder_;
  std::string image_;
  pid_t pid_ = -1;
};

TEST_F(SleeperTest, ImagePathParentAndEntry) {
  char path[1024];
  ASSERT_TRUE(Platform_GetProcessImagePath(static_cast<uint32_t>(pid_), path, sizeof(path)));
  EXPECT_EQ(path, image_);
  char cut[16];
  EXPECT_FALSE(Platform_GetProcessImagePath(static_cast<uint32_t>(pid_), cut, sizeof(cut)));
  EXPECT_STREQ(cut, "");
  EXPECT_EQ(Platform_GetProcessParentInfo(static_cast<uint32_t>(pid_)), Platform_GetProcessId());

  PlatformEntry entry;
  memset(&entry, 0x5A, sizeof(entry));
  ASSERT_TRUE(Platform_FillProcessEntry(&entry, static_cast<uint32_t>(pid_)));
  EXPECT_EQ(entry.ProcessId, static_cast<uint32_t>(pid_));
  EXPECT_EQ(entry.ParentProcessId, Platform_GetProcessId());
  EXPECT_EQ(entry.Name, image_);
  EXPECT_STREQ(entry.ShortName, "kvt-sleeper-l"); // the kernel keeps 15 bytes, the record 13
  EXPECT_EQ(entry.Flags, 0u);
  EXPECT_EQ(entry.Size, 0u);
}

TEST_F(SleeperTest, FindByNameMatchesTheFileNameOrTheWholePath) {
  struct Case {
    std::string pattern;
    bool found;
  } cases[] = {
      {"kvt-sleeper-long-name", true},
      {"KVT-SLEEPER-*", true}, // case is ignored
      {"*/bin/kvt-sleeper-long-name", true},
      {folder_ + "/*", true},
      {"kvt-sleeper", false},
      {"bin/kvt-sleeper-long-name", false}, // neither the whole path nor the name
      {"*kvt-sleeper-gone*", false},
  };
  for (const Case &c : cases) {
    int32_t found = 12345;
    EXPECT_EQ(Platform_FindProcessByName(c.pattern.c_str(), &found), c.found) << c.pattern;
    EXPECT_EQ(found, c.found ? pid_ : -1) << c.pattern;
  }
}

TEST_F(SleeperTest, AReplacedImageIsStillNamedByItsPath) {
  ASSERT_EQ(unlink(image_.c_str()), 0);
  char path[1024];
  ASSERT_TRUE(Platform_GetProcessImagePath(static_cast<uint32_t>(pid_), path, sizeof(path)));
  EXPECT_EQ(path, image_);
}

TEST(ProcessQueryTest, ParentsOfEndedAndMissingProcesses) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(Platform_GetProcessParentInfo(static_cast<uint32_t>(child)), 0u);
  EXPECT_EQ(Platform_GetProcessParentInfo(0), 0u);
  EXPECT_EQ(Platform_GetProcessParentInfo(Platform_GetProcessId()),
            static_cast<uint32_t>(getppid()));
  char path[1024] = "stale";
  EXPECT_FALSE(Platform_GetProcessImagePath(static_cast<uint32_t>(child), path, sizeof(path)));
  EXPECT_STREQ(path, "");
  PlatformEntry entry;
  EXPECT_TRUE(Platform_FillProcessEntry(&entry, static_cast<uint32_t>(child)));
  EXPECT_STREQ(entry.Name, "");
}

// The owner of a process decides whether another instance may be ended.
TEST(ProcessQueryTest, ProcessesOfTheCurrentUser) {
  const uint32_t self = Platform_GetProcessId();
  EXPECT_TRUE(Platform_IsProcessOfCurrentUser(self));
  EXPECT_FALSE(Platform_IsProcessOfCurrentUser(0));
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(Platform_IsProcessOfCurrentUser(static_cast<uint32_t>(child)));
  if (geteuid() != 0) return;
  // Without root's rights, root's test process belongs to someone else.
  int code = RunUnprivileged([self] {
    if (!Platform_IsProcessOfCurrentUser(Platform_GetProcessId())) return 10;
    return Platform_IsProcessOfCurrentUser(self) ? 11 : 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(ProcessQueryTest, DevicePaths) {
  struct Case {
    const char *path;
    bool ok;
    const char *expected;
  } cases[] = {
      {"/usr/bin/sleep", true, "/usr/bin/sleep"},
      {"\\Device\\HarddiskVolume3\\Windows\\x.exe", false, ""},
      {"", false, ""},
  };
  for (const Case &c : cases) {
    char out[64] = "stale";
    EXPECT_EQ(Platform_DevicePathToDrivePath(c.path, out, sizeof(out)), c.ok) << c.path;
    EXPECT_STREQ(out, c.expected) << c.path;
  }
}

} // namespace
