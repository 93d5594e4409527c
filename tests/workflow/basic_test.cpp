// The basic task types run from real YAML workflow files, the event queue and
// the notification center pumped as the main loop does; outcomes are seen
// through the Probe subtasks they run, the notifications they fire and the
// task log.
#include "workflow/basic.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/linux/mutex.h"
#include "core/process.h"
#include "tests/support/child.h"
#include "tests/support/temp_home.h"
#include "tests/support/tasklib_fixture.h"
#include "workflow/workflow.h"

namespace {

// Role switch for this test program: RunPeer sets it on the copy it starts, and
// PeerEnvironment::SetUp makes a process that finds it do the peer's job and exit before the
// tests. A normal test run must not inherit it, or it would exit too.
constexpr char kPeerVariable[] = "KVT_BASIC_TEST_PEER";
// Carries the first process's XDG_RUNTIME_DIR to the peer, since both must look for the lock in
// the same folder to contend for it.
constexpr char kRuntimeVariable[] = "KVT_BASIC_TEST_RUNTIME";

// A workflow with the built-in types, its documents on disk and the task log captured.
using BasicFixture = TaskLibFixture;

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// ---- Sleep -----------------------------------------------------------------------------------

TEST_F(BasicFixture, SleepReadsItsSecondsAndRefusesWhatCannotBeWaited) {
  struct Case {
    const char *seconds; // YAML text of the argument, NULL: absent
    const char *error;   // "" when the task succeeds
    const char *line;
  };
  // The refused value is 2147483648 ms, one more than a signed 32-bit integer holds; the next test
  // shows 2147483.647 accepted. Rounded to two decimals, both are logged as 2147483.65.
  const Case cases[] = {
      {"0.9", "", "Waiting 0.90 seconds - "},
      {"2.9", "", "Waiting 2.90 seconds - "},
      {"soon", "", "Waiting 0.00 seconds - "}, // present but no number: no wait
      {"-4", "", "Waiting 0.00 seconds - "},
      {"2147483.648", "Task_Error_InvalidArg", "Sleep timeout 2147483.65 seconds is too long"},
      {nullptr, "Task_Error_MissingArg", "\"seconds\" argument not defined"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.seconds != nullptr ? c.seconds : "(absent)");
    // c is a reference into the array, so the pointer difference is the row's index: nap0 to nap5.
    // Iterating by value would break this.
    std::string name = "nap" + std::to_string(&c - cases);
    std::string yaml = name + ":\n  type: Sleep\n";
    if (c.seconds != nullptr) yaml += std::string("  seconds: ") + c.seconds + "\n";
    Load(yaml);
    // The log is kept across rows, and the rows for "soon" and -4 expect the same line, so the
    // check is for one more match than before, not for a total.
    int before = Logged(c.line);
    std::string result = Run(name.c_str());
    EXPECT_EQ(Logged(c.line), before + 1);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(Contains(result, "successful:true")) << result;
      EXPECT_GE(Logged("Wait completed - "), 1);
    } else {
      EXPECT_TRUE(Contains(result, c.error)) << result;
    }
  }
}

// The longest wait is accepted; cancelled, it ends at once and its timer
// finds nobody listening.
TEST_F(BasicFixture, SleepAtTheLimitWaitsAndACancelEndsItAtOnce) {
  Load("nap:\n  type: Sleep\n  seconds: 2147483.647\n  complete: after\n"
       "after:\n  type: Probe\n  report: after\n");
  bool done = false;
  flow->Start("nap", &done);
  // The cancel below has to hit a wait in progress, so the queue is pumped until the task has
  // logged its start.
  ASSERT_TRUE(harness.PumpUntil([&] { return Logged("Waiting 2147483.65 seconds - ") == 1; }));
  Task *task = nullptr;
  ASSERT_TRUE(Workflow_FindTaskByName(workflow, "nap", &task));
  EXPECT_FALSE(Task_IsComplete(task));
  Task_Cancel(task);
  ASSERT_TRUE(harness.PumpUntil([&] { return done; }));
  // Drains what the cancel left queued. The checks that follow are mostly about things that must
  // not happen, and could pass too early without this.
  harness.PumpIdle(workflow);
  EXPECT_EQ(Logged("Wait cancelled - "), 1);
  EXPECT_EQ(Logged("Wait completed"), 0);
  EXPECT_TRUE(harness.Notes("Sleep", "Complete").empty());
  std::vector<NoteRecord> ends = harness.Notes("Task", "Complete");
  ASSERT_FALSE(ends.empty());
  EXPECT_TRUE(Contains(ends.back().info, "cancelled:true")) << ends.back().info;
}

// ---- Log, Notification, Error chain ----------------------------------------------------------

TEST_F(BasicFixture, LogWritesOneLinePerStringAndNeedsAMessage) {
  Workflow_AddMacro(workflow, "appName", "Demo");
  Load(R"(three:
  type: Log
  message: ["first {appName}", "second", "third"]
number:
  type: Log
  message: 12
none:
  type: Log
)");
  std::string result = Run("three");
  EXPECT_TRUE(Contains(result, "successful:true")) << result;
  EXPECT_EQ(Logged("- first Demo"), 1);
  EXPECT_EQ(Logged("- second"), 1);
  EXPECT_EQ(Logged("- third"), 1);
  // Task/Status also carries records without a message, so they are filtered out. The list is
  // taken before "number" and "none" run and keeps the firing order, which is why index 2 must
  // hold the third string.
  std::vector<std::string> messages;
  for (const NoteRecord &note : harness.Notes("Task", "Status"))
    if (Contains(note.info, "message:")) messages.push_back(note.info);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(Contains(messages[2], "message:\"third\""));
  // A message of another kind writes nothing, and is no error.
  EXPECT_TRUE(Contains(Run("number"), "successful:true"));
  result = Run("none");
  EXPECT_TRUE(Contains(result, "Task_Error_MissingArg")) << result;
  EXPECT_EQ(Logged("\"message\" argument not defined"), 1);
}

// The event splits at its first dot: Setup.Ready.Now becomes Setup and Ready.Now. Without a dot
// the one word serves as both parts, hence Launcher.Launcher. Absent content is posted as an empty
// object.
TEST_F(BasicFixture, NotificationSplitsItsEventAndPostsExpandedContent) {
  Workflow_AddMacro(workflow, "appName", "Demo");
  Load(R"(plain:
  type: Notification
  event: Launcher
dotted:
  type: Notification
  event: "Setup.Ready.Now"
  delay: 5
  content: '{"app": "{appName}", "n": 2}'
missing:
  type: Notification
)");
  EXPECT_TRUE(Contains(Run("plain"), "successful:true"));
  std::vector<NoteRecord> launcher = harness.Notes("Launcher", "Launcher");
  ASSERT_EQ(launcher.size(), 1u);
  EXPECT_EQ(launcher[0].info, "{}");
  EXPECT_EQ(Logged("Firing event Launcher.Launcher after 0.00ms"), 1);

  EXPECT_TRUE(Contains(Run("dotted"), "successful:true"));
  // The task may end before its 5 ms delay has passed, so the notification is waited for and not
  // expected right after Run.
  ASSERT_TRUE(harness.PumpUntil([&] { return !harness.Notes("Setup", "Ready.Now").empty(); }));
  EXPECT_EQ(harness.Notes("Setup", "Ready.Now")[0].info, "{app:\"Demo\",n:2}");
  EXPECT_EQ(Logged("Firing event Setup.Ready.Now after 5.00ms"), 1);

  EXPECT_TRUE(Contains(Run("missing"), "Task_Error_MissingArg"));
  EXPECT_EQ(Logged("\"event\" argument not defined"), 1);
}

// top spawns middle, which spawns fail. The chain logged for fail starts at its parent and leaves
// fail itself out, giving "middle -> top".
TEST_F(BasicFixture, ErrorLogsItsAncestorsNearestFirst) {
  Load(R"(top:
  type: Probe
  mode: spawn
  count: 1
  child: middle
middle:
  type: Probe
  mode: spawn
  count: 1
  child: fail
fail:
  type: Error
  message: "Setup_Error_Broken"
)");
  Run("top");
  EXPECT_EQ(Logged("Error Chain - middle -> top"), 1);
  std::vector<NoteRecord> errors = harness.Notes("Task", "Error");
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(Contains(errors[0].info, "Setup_Error_Broken"));
}

// ---- End, Shutdown, break ----------------------------------------------------------------------

TEST_F(BasicFixture, EndSetsTheExitCodeAndAddsItsError) {
  // 42.9 is cut to 42, not rounded to 43. The 1e300 of the second task must leave that 42 in
  // place, so the two runs depend on their order.
  Load(R"(end:
  type: End
  exitCode: 42.9
  error: "Setup_Error_{reason}"
endHuge:
  type: End
  exitCode: 1e300
)");
  // Added after Load and before Run, so {reason} has to be expanded when the task runs, not when
  // the document is read.
  Workflow_AddMacro(workflow, "reason", "Disk");
  // The exit code belongs to the process, not to the workflow; it is saved here and put back at
  // the end so that 42 does not leak out of this test.
  int32_t saved = Core_GetExitCode();
  std::string result = Run("end");
  EXPECT_TRUE(Contains(result, "errors:[\"Setup_Error_Disk\"]")) << result;
  EXPECT_EQ(Core_GetExitCode(), 42);
  // Not a number by the argument rules: the code is left alone.
  EXPECT_TRUE(Contains(Run("endHuge"), "successful:true"));
  EXPECT_EQ(Core_GetExitCode(), 42);
  Core_SetExitCode(saved);
}

TEST_F(BasicFixture, ShutdownPostsItsExpandedArguments) {
  Workflow_AddMacro(workflow, "target", "/opt/demo");
  Load(R"(quit:
  type: Shutdown
  restartPath: "{target}/run"
update:
  type: Shutdown
  selfUpdate: true
  canRemote: true
)");
  EXPECT_TRUE(Contains(Run("quit"), "successful:true"));
  std::vector<NoteRecord> posts = harness.Notes("WorkflowApp", "Shutdown");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(Contains(posts[0].info, "restartPath:\"/opt/demo/run\"")) << posts[0].info;
  // canRemote belongs to the self-update form: the plain shutdown posts none, and the update below
  // posts canRemote:false although its YAML says true.
  EXPECT_FALSE(Contains(posts[0].info, "canRemote"));
  EXPECT_EQ(Logged("Initiating shutdown"), 1);
  Run("update");
  posts = harness.Notes("WorkflowApp", "Shutdown");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_TRUE(Contains(posts[1].info, "canRemote:false")) << posts[1].info;
  EXPECT_EQ(Logged("Initiating self-update shutdown"), 1);
}

// Without a tracer a "break" is a log line; the process goes on (were the
// trap raised, this test program would end here).
TEST_F(BasicFixture, BreakWithoutATracerDoesNotStopTheProcess) {
  // With no message and an exit code of 0, even an Error task ends as successful. The expected log
  // line depends on no debugger being attached to the test program.
  Load("stop:\n  type: Error\n  break: true\n  exitCode: 0\n");
  std::string result = Run("stop");
  EXPECT_TRUE(Contains(result, "successful:true")) << result;
  EXPECT_EQ(Logged("Break requested but no debugger is attached"), 1);
}

// ---- Status ------------------------------------------------------------------------------------

TEST_F(BasicFixture, StatusPublishesOnItselfItsWorkflowOrANamedTask) {
  // The target decides who publishes: absent means the task itself, "workflow" the workflow that
  // runs it. "this.args.phase" points at a string argument, not at a task, so it is refused.
  Load(R"(own:
  type: Status
  phase: "copying"
  count: 3
toWorkflow:
  type: Status
  target: workflow
  phase: "done"
nowhere:
  type: Status
  target: "this.args.phase"
  phase: "x"
)");
  EXPECT_TRUE(Contains(Run("own"), "successful:true"));
  bool own = false;
  for (const NoteRecord &note : harness.Notes("Task", "Status"))
    own = own || Contains(note.info, "phase:\"copying\",count:3");
  EXPECT_TRUE(own);
  EXPECT_TRUE(Contains(Run("toWorkflow"), "successful:true"));
  // Filtering on the workflow's InstanceId shows that the workflow published this status and not
  // the task that asked for it.
  std::vector<NoteRecord> workflow_status =
      harness.Notes("Workflow", "Status", workflow->header.InstanceId);
  ASSERT_FALSE(workflow_status.empty());
  EXPECT_TRUE(Contains(workflow_status.back().info, "phase:\"done\""));
  std::string result = Run("nowhere");
  EXPECT_TRUE(Contains(result, "Task_Error_InvalidArg")) << result;
  EXPECT_EQ(Logged("Cannot locate target"), 1);
}

// ---- Environment -------------------------------------------------------------------------------

// Runs a real `env` child through the program's own process launch and
// returns what it printed.
std::string ChildEnvironment(const std::string &folder) {
  std::string out = folder + "/env.txt";
  Process *process = Process_Create();
  Process_SetApplicationName(process, "/bin/sh");
  // The double quotes keep the script one argument to -c, and the single quotes inside protect the
  // path from the shell. exec replaces the shell with env, so the process waited for is the one
  // that writes the file.
  Process_SetArguments(process, ("-c \"exec env > '" + out + "'\"").c_str());
  bool launched = Process_Launch(process);
  // Polls about every millisecond until the process is idle, when env.txt is complete. The bound
  // of 100000 rounds, at least 100 seconds, keeps a hung child from blocking the tests; a failed
  // launch skips the loop.
  for (int i = 0; launched && i < 100000 && Process_GetState(process) != PROCESS_STATE_IDLE; i++) {
    Process_Poll(process);
    usleep(1000);
  }
  Process_Delete(&process);
  return ReadTextFile(out);
}

TEST_F(BasicFixture, EnvironmentChangesReachAChildProcess) {
  // Values inherited from the caller's environment could otherwise satisfy the checks below.
  unsetenv("KVT_BASIC_A");
  unsetenv("KVT_BASIC_B");
  Workflow_AddMacro(workflow, "appName", "Demo");
  // Arguments outrank the type's name: "pairs" sets KVT_BASIC_B although its type is
  // EnvironmentUnset, and "read" changes nothing although its type is EnvironmentSet. The Unset
  // name counts for a key without a value, which "unset" removes. The 3 is no string, so its pair
  // is skipped.
  Load(R"(set:
  type: EnvironmentSet
  key: KVT_BASIC_A
  value: "{appName} one"
pairs:
  type: EnvironmentUnset
  keyValuePairs:
    KVT_BASIC_B: "two"
    KVT_BASIC_SKIPPED: 3
read:
  type: EnvironmentSet
  key: KVT_BASIC_A
unset:
  type: EnvironmentUnset
  key: KVT_BASIC_A
badKeys:
  type: Environment
  keyValuePairs:
    "": "empty"
    "A=B": "equals"
neither:
  type: Environment
)");
  EXPECT_TRUE(Contains(Run("set"), "successful:true"));
  EXPECT_TRUE(Contains(Run("pairs"), "successful:true"));
  EXPECT_EQ(Logged("Set environment variable KVT_BASIC_A = Demo one"), 1);
  std::string env = ChildEnvironment(harness.home.path());
  // The leading newline keeps a longer name with the same ending from matching. The variable may
  // also be the first line printed, with no newline before it, which the rfind at position 0
  // covers.
  EXPECT_TRUE(Contains(env, "\nKVT_BASIC_A=Demo one\n") || env.rfind("KVT_BASIC_A=Demo one\n", 0) == 0)
      << env;
  EXPECT_TRUE(Contains(env, "KVT_BASIC_B=two\n"));
  EXPECT_FALSE(Contains(env, "KVT_BASIC_SKIPPED"));

  // A key without a value reads, even for the "Set" name, and changes nothing.
  EXPECT_TRUE(Contains(Run("read"), "successful:true"));
  bool read = false;
  for (const NoteRecord &note : harness.Notes("Task", "Status"))
    read = read || Contains(note.info, "KVT_BASIC_A:\"Demo one\"");
  EXPECT_TRUE(read);
  EXPECT_STREQ(getenv("KVT_BASIC_A"), "Demo one");

  EXPECT_TRUE(Contains(Run("unset"), "successful:true"));
  EXPECT_EQ(getenv("KVT_BASIC_A"), nullptr);
  EXPECT_FALSE(Contains(ChildEnvironment(harness.home.path()), "KVT_BASIC_A="));

  // Names the environment cannot hold change nothing.
  std::vector<std::string> before;
  // The strings are copied, since the pointers in environ may change when the environment does.
  // Comparing whole lists also catches an entry added under an unexpected name.
  for (char **entry = environ; *entry != nullptr; entry++) before.push_back(*entry);
  Run("badKeys");
  std::vector<std::string> after;
  for (char **entry = environ; *entry != nullptr; entry++) after.push_back(*entry);
  EXPECT_EQ(before, after);

  std::string result = Run("neither");
  EXPECT_TRUE(Contains(result, "Task_Error_MissingArg")) << result;
  EXPECT_EQ(Logged("key/keyValuePairs argument not defined"), 1);
  unsetenv("KVT_BASIC_B");
}

// ---- Singleton ---------------------------------------------------------------------------------

const char kSingletonYaml[] = R"(first:
  type: Singleton
  name: "kvt-basic-{lockSuffix}"
  missing: hold
  exists: sawExists
hold:
  type: Probe
  report: missing
  mode: wait
sawExists:
  type: Probe
  report: exists
again:
  type: Singleton
  name: "kvt-basic-{lockSuffix}"
  missing: sawMissing
  exists: sawExists
sawMissing:
  type: Probe
  report: missing
noName:
  type: Singleton
)";

// The peer: the same workflow in a second process; its exit code tells the
// outcome it chose (10 missing, 11 exists).
int SingletonPeer() {
  // Copied before the harness is built, because a later setenv may invalidate what getenv
  // returned.
  std::string runtime = getenv(kRuntimeVariable) != nullptr ? getenv(kRuntimeVariable) : "";
  WorkflowHarness harness;
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1); // the first process's lock folder
  TaskLibWorkflow flow(harness);
  Workflow_AddMacro(flow.workflow, "lockSuffix", getenv("KVT_BASIC_TEST_SUFFIX"));
  if (!flow.Load(kSingletonYaml)) return 2;
  // "again" is run and not "first": the missing action of "first" waits in hold until cancelled,
  // and nothing in the peer would cancel it.
  flow.Run("again");
  std::vector<std::string> reports = ProbeReports(harness);
  if (reports.empty()) return 12;
  return reports.back() == "missing" ? 10 : 11;
}

// Googletest calls SetUp of a global environment before the first test, so a peer does its work
// there and leaves through _exit, without running tests or exit handlers. An unknown role exits
// with 30, apart from the codes SingletonPeer returns.
class PeerEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    const char *role = getenv(kPeerVariable);
    if (role == nullptr) return;
    _exit(strcmp(role, "singleton") == 0 ? SingletonPeer() : 30);
  }
};

::testing::Environment *const g_peer_environment =
    ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

// Returns the peer's exit code, -1 when it could not be started, or -2 when waiting failed or the
// peer did not exit normally, so a crash is not mistaken for an outcome.
int RunPeer(const std::string &suffix) {
  pid_t pid = SpawnSelf({std::string(kPeerVariable) + "=singleton",
                         std::string(kRuntimeVariable) + "=" + getenv("XDG_RUNTIME_DIR"),
                         "KVT_BASIC_TEST_SUFFIX=" + suffix});
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status);
}

// flock(1) without waiting on the lock file: 0 when it got the lock.
int FlockNow(const std::string &lock_file) {
  // -n gives up at once when the lock is held, and -E 9 picks the exit code for that case, so a
  // conflict differs from flock's other failures. A lock obtained lasts only while "true" runs.
  std::string command = "flock -n -E 9 '" + lock_file + "' true";
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(BasicFixture, SingletonHoldsItsLockAcrossProcessesWhileMissingRuns) {
  // The process id keeps simultaneous runs of this program from contending for the same name.
  std::string suffix = std::to_string(getpid());
  Workflow_AddMacro(workflow, "lockSuffix", suffix.c_str());
  Load(kSingletonYaml);
  char lock_file[1024];
  ASSERT_TRUE(Mutex_GetCompanionPath(("Local\\kvt-basic-" + suffix).c_str(), ".lock", lock_file,
                                     sizeof(lock_file)));
  bool done = false;
  flow->Start("first", &done);
  // hold reports and then waits, so its one record means that "first" is inside its missing action
  // and still has the lock.
  ASSERT_TRUE(harness.PumpUntil([&] { return Probes().size() == 1; }));
  EXPECT_EQ(Probes()[0], "missing");
  EXPECT_EQ(Logged("Lock does not exist (kvt-basic-" + suffix + ")"), 1);

  // While "missing" runs: another process finds the name taken, and so does flock.
  EXPECT_EQ(RunPeer(suffix), 11);
  EXPECT_EQ(FlockNow(lock_file), 9);
  // So does a second Singleton in this process (another workflow: this one
  // is busy with its event).
  Workflow *second = TaskLib_NewWorkflow();
  Workflow_AddMacro(second, "lockSuffix", suffix.c_str());
  ASSERT_TRUE(Workflow_LoadFile(second, harness.WriteFile("second.yaml", kSingletonYaml).c_str()));
  EXPECT_TRUE(Contains(RunEventToEnd(harness, second, "again"), "successful:true"));
  Workflow_Release(&second);
  // The second workflow reports through the same harness, so its record is the newest. done still
  // being false shows that "first" had not ended meanwhile.
  EXPECT_EQ(Probes().back(), "exists");
  EXPECT_FALSE(done);

  // The action ends: the lock goes with it.
  Task *hold = nullptr;
  // Cancelling hold lets "first" finish. After that flock gets the file (0) and a new peer takes
  // the missing branch (10).
  ASSERT_TRUE(Workflow_FindTaskByName(workflow, "hold", &hold));
  Task_Cancel(hold);
  ASSERT_TRUE(harness.PumpUntil([&] { return done; }));
  harness.PumpIdle(workflow);
  EXPECT_EQ(FlockNow(lock_file), 0);
  EXPECT_EQ(RunPeer(suffix), 10);
  std::string result = Run("noName");
  EXPECT_TRUE(Contains(result, "Task_Error_MissingArg")) << result;
  EXPECT_EQ(Logged("\"name\" argument not defined"), 1);
}

// ---- Implode -----------------------------------------------------------------------------------

TEST_F(BasicFixture, ImplodeRefusesAPathThatDoesNotFit) {
  // The path has 1105 characters, 5 for "/tmp/" and 1100 for the rest. "Imploding" is logged even
  // though the path is refused, so that line alone does not mean anything was removed.
  std::string long_path = "/tmp/" + std::string(1100, 'x');
  Load("tooLong:\n  type: Implode\n  path: \"" + long_path + "\"\n");
  std::string result = Run("tooLong");
  EXPECT_TRUE(Contains(result, "Task_Error_InvalidArg")) << result;
  EXPECT_EQ(Logged("Imploding"), 1);
}

} // namespace
