// The single instance with real processes: a second start hands its
// arguments to the first, and "killOtherInstances" ends only copies of this
// very executable.
#include "skin/skinapp.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/executable.h"
#include "core/json.h"
#include "core/linux/nativeui.h"
#include "core/notification.h"
#include "tests/support/app_runtime.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"
#include "workflow/workflowapp.h"

namespace {

const char kRoleVariable[] = "KVT_SKINAPP_INSTANCE_ROLE";
const char kNameVariable[] = "KVT_SKINAPP_INSTANCE_NAME";
const char kArgsVariable[] = "KVT_SKINAPP_INSTANCE_ARGS";

void Configure(const char *name, const char *extra_json) {
  std::string text = std::string("{\"name\": \"") + name + "\"" + extra_json + "}";
  JSON *json = Json_Create();
  Dictionary *document = Dictionary_Create();
  Json_SetDictionary(json, document);
  EXPECT_TRUE(Json_ReadString(json, text.c_str()));
  Dictionary_Merge(WorkflowApp_GetConfig(), Dictionary_Unwrap(document), DICTIONARY_MERGE_OVERWRITE);
  Json_Release(&json);
  Dictionary_Release(&document);
  SkinApp_SetConfig(WorkflowApp_GetConfig());
}

bool g_sent = false;
bool SendArguments() {
  const char *args = getenv(kArgsVariable);
  g_sent = SkinApp_SendToOtherInstance(args, static_cast<int32_t>(strlen(args)));
  return g_sent;
}

// A second start: finds the name taken and hands its arguments over.
int SecondStart() {
  AppRuntime runtime("host");
  Configure(getenv(kNameVariable), ", \"singleInstanceTimeout\": 0");
  if (write(1, "\nASKING\n", 8) != 8) return 12;
  if (SkinApp_CheckSingleInstance(SendArguments)) return 10;
  return g_sent ? 0 : 11;
}

// A first start that holds the name until it is killed; says "HOLDING" once
// it does.
int Holder() {
  AppRuntime runtime("host");
  Configure(getenv(kNameVariable), "");
  if (!SkinApp_CheckSingleInstance(nullptr) || !SkinApp_Start("1.0")) return 20;
  if (write(1, "\nHOLDING\n", 9) != 9) return 21;
  for (;;) { // sleeps between turns: a spinning holder would slow a loaded machine
    runtime.Pass();
    WorkflowApp_Wait(100);
  }
}

class RoleEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    const char *role = getenv(kRoleVariable);
    if (role == nullptr) return;
    _exit(strcmp(role, "holder") == 0 ? Holder() : SecondStart());
  }
};

::testing::Environment *const g_role_environment =
    ::testing::AddGlobalTestEnvironment(new RoleEnvironment);

// A started program; its standard output can be read; killed at the end.
class Started {
public:
  Started(const std::string &program, const std::vector<std::string> &arguments,
          const std::vector<std::string> &variables) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> environment = variables;
    for (char **entry = environ; *entry != nullptr; entry++) environment.push_back(*entry);
    std::vector<char *> envp;
    for (std::string &entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    output_ = out[0];
  }
  ~Started() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (output_ >= 0) close(output_);
  }
  pid_t pid() const { return pid_; }
  // Reads the output up to a line that is text; false at its end.
  bool WaitForLine(const std::string &text) {
    std::string line;
    char byte = 0;
    while (read(output_, &byte, 1) == 1) {
      if (byte != '\n') {
        line += byte;
        continue;
      }
      if (line == text) return true;
      line.clear();
    }
    return false;
  }
  // True once it has ended; its status in status().
  bool Exited() {
    if (pid_ <= 0) return true;
    pid_t got = waitpid(pid_, &status_, WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR)) return false;
    Ended(got);
    return true;
  }
  void Wait() {
    pid_t got;
    while (pid_ > 0 && (got = waitpid(pid_, &status_, 0)) < 0 && errno == EINTR) {
    }
    if (pid_ > 0) Ended(got);
  }
  // Waits up to timeout_ms for its end without reaping it.
  bool AwaitEnd(int timeout_ms) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return false;
    struct pollfd ended = {pidfd, POLLIN, 0};
    int ready;
    while ((ready = poll(&ended, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    close(pidfd);
    return ready == 1;
  }
  int status() const { return status_; }

private:
  // Our child's status is ours alone: one that someone else reaped is a fault.
  void Ended(pid_t got) {
    if (got != pid_) {
      ADD_FAILURE() << "child " << pid_ << " was reaped by someone else";
      status_ = -1;
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int output_ = -1;
  int status_ = 0;
};

std::string OwnPath() {
  char self[1024];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  return self;
}

std::string UniqueName(const char *base) {
  return std::string(base) + "-" + std::to_string(getpid());
}

class SkinAppInstanceTest : public ::testing::Test {
protected:
  void TearDown() override {
    SkinApp_Shutdown();
    Executable_Uninit();
  }
  TempHome home_; // the lock and socket live in its runtime folder
  AppRuntime runtime_{"host"};
};

struct Received {
  int count = 0;
  std::string sender;
  std::string json;
};

bool RecordCommandLine(void *user, const char *, const char *, const char *sender,
                       Dictionary *info) {
  Received *received = static_cast<Received *>(user);
  received->count++;
  received->sender = sender;
  JSON *json = Json_Create();
  Json_SetDictionary(json, info);
  Json_SetCompact(json, true);
  char text[1024] = "";
  int32_t written = 0;
  if (Json_WriteBuffer(json, text, sizeof(text), &written)) received->json.assign(text, written);
  Json_Release(&json);
  return true;
}

TEST_F(SkinAppInstanceTest, SecondStartHandsItsArgumentsOver) {
  const std::string name = UniqueName("Viewer");
  Configure(name.c_str(), "");
  ASSERT_TRUE(SkinApp_CheckSingleInstance(nullptr));
  ASSERT_TRUE(SkinApp_Start("1.0"));
  Received received;
  NotificationCenter_AddObserver("SkinApp", "NewCommandLine", &received, RecordCommandLine);

  const std::string args = R"({"args":["--open=a b.txt","-x"]})";
  Started second(OwnPath(), {},
                 {std::string(kRoleVariable) + "=second", std::string(kNameVariable) + "=" + name,
                  std::string(kArgsVariable) + "=" + args});
  ASSERT_GT(second.pid(), 0);
  ASSERT_TRUE(runtime_.PumpUntil([&] { return second.Exited() && received.count > 0; }));
  ASSERT_TRUE(WIFEXITED(second.status()));
  EXPECT_EQ(WEXITSTATUS(second.status()), 0);
  EXPECT_EQ(received.count, 1);
  EXPECT_EQ(received.sender, SkinApp_GetInstanceId());
  EXPECT_EQ(received.json, args);
  NotificationCenter_RemoveObserver("SkinApp", "NewCommandLine", &received, RecordCommandLine);

  // After the shut-down the name is free for the next start.
  SkinApp_Shutdown();
  Configure(name.c_str(), ", \"singleInstanceTimeout\": 0");
  EXPECT_TRUE(SkinApp_CheckSingleInstance(nullptr));
}

// A second start that comes while the first is still starting waits for it
// to run, rather than being told that nothing runs.
TEST_F(SkinAppInstanceTest, SecondStartWaitsForTheFirstToRun) {
  const std::string name = UniqueName("Early");
  Configure(name.c_str(), "");
  ASSERT_TRUE(SkinApp_CheckSingleInstance(nullptr));
  Received received;
  NotificationCenter_AddObserver("SkinApp", "NewCommandLine", &received, RecordCommandLine);
  const std::string args = R"({"args":["--early"]})";
  Started second(OwnPath(), {},
                 {std::string(kRoleVariable) + "=second", std::string(kNameVariable) + "=" + name,
                  std::string(kArgsVariable) + "=" + args});
  ASSERT_GT(second.pid(), 0);
  ASSERT_TRUE(second.WaitForLine("ASKING"));
  // Nothing gets through while this one is not running: a second of
  // serving the queue shows it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    runtime_.Pass();
    WorkflowApp_Wait(10);
  }
  EXPECT_FALSE(second.Exited());
  EXPECT_EQ(received.count, 0);
  ASSERT_TRUE(SkinApp_Start("1.0"));
  ASSERT_TRUE(runtime_.PumpUntil([&] { return second.Exited() && received.count > 0; }));
  ASSERT_TRUE(WIFEXITED(second.status()));
  EXPECT_EQ(WEXITSTATUS(second.status()), 0);
  EXPECT_EQ(received.json, args);
  NotificationCenter_RemoveObserver("SkinApp", "NewCommandLine", &received, RecordCommandLine);
}

// What is no JSON object reaches nobody; the sender is still answered.
TEST_F(SkinAppInstanceTest, HandedOverTextThatIsNoJsonIsLoggedNotFired) {
  const std::string name = UniqueName("Garbled");
  Configure(name.c_str(), "");
  ASSERT_TRUE(SkinApp_CheckSingleInstance(nullptr));
  ASSERT_TRUE(SkinApp_Start("1.0"));
  Received received;
  NotificationCenter_AddObserver("SkinApp", "NewCommandLine", &received, RecordCommandLine);
  TempTree logs;
  LogCapture capture(logs.Path("log.txt"));
  Started second(OwnPath(), {},
                 {std::string(kRoleVariable) + "=second", std::string(kNameVariable) + "=" + name,
                  std::string(kArgsVariable) + "={\"args\": [%s%n"});
  ASSERT_GT(second.pid(), 0);
  ASSERT_TRUE(runtime_.PumpUntil([&] { return second.Exited(); }));
  for (int i = 0; i < 5; i++) runtime_.Pass();
  ASSERT_TRUE(WIFEXITED(second.status()));
  EXPECT_EQ(WEXITSTATUS(second.status()), 0);
  EXPECT_EQ(received.count, 0);
  EXPECT_EQ(capture.Count("Unable to read command line of another instance"), 1);
  NotificationCenter_RemoveObserver("SkinApp", "NewCommandLine", &received, RecordCommandLine);
}

TEST_F(SkinAppInstanceTest, ChecksThatAreOffNeedNoTracker) {
  Configure(UniqueName("Multi").c_str(), ", \"allowMultipleInstances\": true");
  EXPECT_TRUE(SkinApp_CheckSingleInstance(nullptr));
  EXPECT_FALSE(SkinApp_SendToOtherInstance("{}", 2));
  SkinApp_Shutdown();
  Configure(UniqueName("Worker").c_str(), "");
  SkinApp_SetSingleInstanceCheck(false);
  EXPECT_TRUE(SkinApp_CheckSingleInstance(nullptr));
  EXPECT_FALSE(SkinApp_SendToOtherInstance("{}", 2));
}

// The holder is a copy of this program at our own path; programs whose
// paths merely contain it, or differ in case, live on. The killer only
// signals: the holder's status stays for its parent.
TEST_F(SkinAppInstanceTest, KillOtherInstancesEndsOnlyCopiesOfThisExecutable) {
  TempTree tree;
  const std::string own = tree.Path("host");
  ASSERT_TRUE(Tool_Run({"cp", OwnPath(), own}));
  ASSERT_TRUE(Tool_Run({"cp", "/bin/sleep", own + "-other"}));
  ASSERT_TRUE(Tool_Run({"cp", "/bin/sleep", tree.Path("HOST")}));
  const std::string name = UniqueName("Killer");

  Started holder(own, {}, {std::string(kRoleVariable) + "=holder",
                           std::string(kNameVariable) + "=" + name});
  ASSERT_GT(holder.pid(), 0);
  ASSERT_TRUE(holder.WaitForLine("HOLDING"));
  Started other(own + "-other", {"600"}, {});
  Started upper(tree.Path("HOST"), {"600"}, {});
  ASSERT_GT(other.pid(), 0);
  ASSERT_GT(upper.pid(), 0);

  ASSERT_TRUE(Executable_SetPath(own.c_str()));
  // No time to wait for the lock: the killer itself waits for the holder's
  // end, after which the lock is free at once.
  Configure(name.c_str(), ", \"killOtherInstances\": true, \"singleInstanceTimeout\": 0");
  EXPECT_TRUE(SkinApp_CheckSingleInstance(nullptr));
  // The holder is our child, not the killer's: once it is gone, a further
  // pass over the processes must still leave its status to us.
  ASSERT_TRUE(holder.AwaitEnd(60000));
  EXPECT_TRUE(SkinApp_KillOtherInstances());
  holder.Wait();
  ASSERT_TRUE(WIFSIGNALED(holder.status()));
  EXPECT_EQ(WTERMSIG(holder.status()), SIGKILL);
  EXPECT_FALSE(other.Exited());
  EXPECT_FALSE(upper.Exited());
}

// Without "killOtherInstances" a second start gives up and says so.
TEST_F(SkinAppInstanceTest, TakenNameWithoutKillingIsRefused) {
  TempTree tree;
  const std::string name = UniqueName("Taken");
  Started holder(OwnPath(), {}, {std::string(kRoleVariable) + "=holder",
                                 std::string(kNameVariable) + "=" + name});
  ASSERT_GT(holder.pid(), 0);
  ASSERT_TRUE(holder.WaitForLine("HOLDING"));
  Configure(name.c_str(), ", \"singleInstanceTimeout\": 0");
  int called = 0;
  static int *s_called = &called;
  EXPECT_FALSE(SkinApp_CheckSingleInstance([] {
    (*s_called)++;
    return false;
  }));
  EXPECT_EQ(called, 1);
  EXPECT_FALSE(holder.Exited());
}

} // namespace
