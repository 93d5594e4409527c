// The restore point task from real workflows: on Linux the platform answers
// as a machine with System Restore turned off and the actions run; a
// recording slot in the platform's place shows the calls the task makes at
// the begin and the end.
#include "workflow/linux/restorepointt.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/linux/registry.h"
#include "core/linux/restorepoint.h"
#include "core/strw.h"
#include "tests/support/file_tree.h"
#include "tests/support/tasklib_fixture.h"

namespace {

// A copy of what one platform call passed in. The description is held as a string of its own, so
// it can be read after the call has returned.
struct Call {
  uint32_t event_type;
  uint32_t type;
  int64_t sequence;
  std::u16string description;
};

// The calls the platform was asked for, and the answer it gives.
struct Recorder {
  // Guards the other fields: a held begin waits outside the test's thread, while the test goes on
  // pumping the flow and reading the calls.
  std::mutex mutex;
  std::vector<Call> calls;
  uint32_t fail_status = 0; // 0: success
  bool hold = false;         // the begin waits until released
  std::condition_variable released;
} g_recorder;

// Stands in for the platform call. The call is recorded before the wait and before the failure
// check, so a begin that is held or refused still shows up in Calls().
bool RecordCall(const PlatformRestorePointInfo *info, PlatformRestorePointStatus *status) {
  std::unique_lock<std::mutex> guard(g_recorder.mutex);
  g_recorder.calls.push_back({info->event_type, info->restore_point_type, info->sequence_number,
                              std::u16string(info->description)});
  // The wait gives up the mutex while it blocks, which lets the test read the calls and clear the
  // hold. With no hold set it returns at once.
  g_recorder.released.wait(guard, [] { return !g_recorder.hold; });
  if (g_recorder.fail_status != 0) {
    status->status = g_recorder.fail_status;
    return false;
  }
  // Numbers follow the count of calls since Record(): the begin is given 4201 and the end 4202, so
  // a test can tell whose number the task passes on.
  status->sequence_number = 4200 + static_cast<int64_t>(g_recorder.calls.size());
  return true;
}

// "bad" adds an error and has no report, so a run of [one, bad, two] that stops there leaves just
// "one" among the probes.
const char kActions[] =
    "one: {type: Probe, report: one}\n"
    "two: {type: Probe, report: two}\n"
    "bad: {type: Probe, addError: Test_Error_Action}\n";

struct RestorePointTasks : TaskLibFixture {
  TempTree machine;

  void SetUp() override {
    // Points the machine registry at a temporary tree, so the service setting one test writes
    // stays out of the real store.
    Registry_SetMachineDirectory(machine.root().c_str());
    Load(kActions);
  }
  void TearDown() override {
    // The slot is global to the process; left in place, it would answer for the platform in later
    // tests too.
    Platform_SetRestorePointSlot(nullptr);
    Registry_SetMachineDirectory(nullptr);
    Registry_Uninit();
    TaskLibFixture::TearDown();
  }
  // Starts a new recording: clearing the calls also restarts the sequence numbers at 4201. The
  // hold is left as it is.
  void Record(uint32_t fail_status = 0) {
    std::lock_guard<std::mutex> guard(g_recorder.mutex);
    g_recorder.calls.clear();
    g_recorder.fail_status = fail_status;
    Platform_SetRestorePointSlot(RecordCall);
  }
  // Returns a copy taken under the lock, so the caller can walk it while a platform call may still
  // be adding to the list.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> guard(g_recorder.mutex);
    return g_recorder.calls;
  }
  // Runs a restore point task of these arguments; the result.
  std::string RunPoint(const std::string &args, const char *type = "RestorePoint") {
    // Static, so each run loads its task under a fresh name (point0, point1 and so on), also when
    // a loop loads several into one flow.
    static int serial = 0;
    std::string name = "point" + std::to_string(serial++);
    EXPECT_TRUE(flow->Load(name + ": {type: " + type + ", " + args + "}\n"));
    return Run(name.c_str());
  }
};

TEST_F(RestorePointTasks, WithSystemRestoreOffTheActionsRunAndBothCallsAreLogged) {
  if (geteuid() != 0) GTEST_SKIP() << "the task needs an elevated process";
  std::string result = RunPoint("name: Install App, actions: [one, two]");
  EXPECT_NE(result.find("successful:true"), std::string::npos) << result;
  EXPECT_EQ(Probes(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(Logged("Setting restore point - Install App (0)"), 1);
  EXPECT_EQ(Logged("Ending restore point - Install App (0)"), 1);
  // Once for the begin and once for the end; neither makes the task fail.
  EXPECT_EQ(Logged("System restore is turned off"), 2);
}

TEST_F(RestorePointTasks, ADisabledShadowServiceSkipsThePlatformAndRunsTheActions) {
  if (geteuid() != 0) GTEST_SKIP() << "the task needs an elevated process";
  // Recording is on so that the empty call list below proves the platform was not asked.
  Record();
  const char *key = "SYSTEM\\CurrentControlSet\\Services\\VSS";
  ASSERT_TRUE(Registry_SetDwordByName("default", "default", "machine", key, "Start", 4));
  std::string result = RunPoint("name: App, actions: one");
  EXPECT_NE(result.find("successful:true"), std::string::npos) << result;
  EXPECT_EQ(Probes(), std::vector<std::string>{"one"});
  // The begin and the end each look at the service setting and log it.
  EXPECT_EQ(Logged("Volume Shadow Service is disabled"), 2);
  EXPECT_TRUE(Calls().empty());
  // Any other start setting leaves the platform to answer.
  ASSERT_TRUE(Registry_SetDwordByName("default", "default", "machine", key, "Start", 3));
  RunPoint("name: App, actions: one");
  EXPECT_EQ(Calls().size(), 2u);
}

// What the task asks of the platform at the begin and the end.
TEST_F(RestorePointTasks, BeginAndEndCallsCarryEventTypeAndSequenceNumber) {
  if (geteuid() != 0) GTEST_SKIP() << "the task needs an elevated process";
  const struct {
    const char *args;
    bool successful;
    std::vector<std::string> probes;
    // As the table shows, nesting adds 2 to the event type and the end is the begin plus 1. The
    // end repeats the begin's type (0 or 1, by operation in either letter case) unless an action
    // failed, which makes it 13.
    uint32_t begin_event, begin_type, end_event, end_type;
  } cases[] = {
      {"name: Setup, actions: [one, two]", true, {"one", "two"}, 100, 0, 101, 0},
      {"name: Setup, actions: [one], nested: true", true, {"one"}, 102, 0, 103, 0},
      {"name: Setup, actions: [one], operation: UNINSTALL", true, {"one"}, 100, 1, 101, 1},
      {"name: Setup, actions: [one], operation: Uninstall, nested: true", true, {"one"}, 102, 1, 103, 1},
      {"name: Setup, actions: [one], operation: install", true, {"one"}, 100, 0, 101, 0},
      // A failed action cancels the restore point.
      {"name: Setup, actions: [one, bad, two]", false, {"one"}, 100, 0, 101, 13},
      {"name: Setup, actions: [bad], nested: true", false, {}, 102, 0, 103, 13},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    Record();
    // The harness keeps the notes of all rounds; starting from this count limits the checks to the
    // current one.
    size_t notes = harness.notes_.size();
    std::string result = RunPoint(c.args);
    EXPECT_EQ(result.find("successful:true") != std::string::npos, c.successful) << result;
    EXPECT_EQ(ProbeReports(harness, notes), c.probes);
    std::vector<Call> calls = Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].event_type, c.begin_event);
    EXPECT_EQ(calls[0].type, c.begin_type);
    EXPECT_EQ(calls[0].sequence, 0);
    EXPECT_EQ(calls[0].description, u"Setup");
    EXPECT_EQ(calls[1].event_type, c.end_event);
    EXPECT_EQ(calls[1].type, c.end_type);
    EXPECT_EQ(calls[1].sequence, 4201); // the number the begin was given
    std::string status;
    for (size_t i = notes; i < harness.notes_.size(); i++)
      if (harness.notes_[i].type == "Task" && harness.notes_[i].notification == "Status")
        status += harness.notes_[i].info;
    EXPECT_NE(status.find("id:4201"), std::string::npos) << status;
  }
  // The bracketed number differs by line: here it is the type, 1 from the nested uninstall case,
  // while the cancelling line shows the sequence number.
  EXPECT_GE(Logged("Setting nested restore point - Setup (1)"), 1);
  EXPECT_GE(Logged("Cancelling restore point - Setup (4201)"), 1);
}

TEST_F(RestorePointTasks, AFailedBeginSkipsTheActions) {
  if (geteuid() != 0) GTEST_SKIP() << "the task needs an elevated process";
  // The status stays set, so the end call is refused with 5 as well.
  Record(5);
  std::string result = RunPoint("name: Setup, actions: [one]", "restorePointSet");
  EXPECT_NE(result.find("RestorePoint_Error_Set"), std::string::npos) << result;
  EXPECT_TRUE(Probes().empty());
  EXPECT_EQ(Logged("Failed to set restore point (5)"), 2); // the end's failure only logged
  std::vector<Call> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The end is called even though the begin failed, and it cancels.
  EXPECT_EQ(calls[1].type, 13u);
}

TEST_F(RestorePointTasks, MissingArgumentsRunNoActionAndBeginNothing) {
  Record();
  for (const char *args : {"actions: [one]", "name: Setup"}) {
    SCOPED_TRACE(args);
    std::string result = RunPoint(args);
    EXPECT_NE(result.find("Task_Error_MissingArg"), std::string::npos) << result;
  }
  EXPECT_TRUE(Probes().empty());
  // Both rounds share one recording. An empty list passes too; a begin, with event type 100, would
  // not.
  for (const Call &call : Calls()) EXPECT_EQ(call.event_type, 101u); // only the end calls
}

// A cancel while the begin call blocks: the call is not interrupted, no
// action runs and the restore point is cancelled at the end.
TEST_F(RestorePointTasks, ACancelDuringTheBeginRunsNoActionAndCancelsThePoint) {
  if (geteuid() != 0) GTEST_SKIP() << "the task needs an elevated process";
  Record();
  {
    std::lock_guard<std::mutex> guard(g_recorder.mutex);
    // Set before the task starts, so that its begin is sure to block.
    g_recorder.hold = true;
  }
  Load("held: {type: RestorePoint, name: Held, actions: [one]}\n");
  Task *task = flow->StartTask("held");
  ASSERT_NE(task, nullptr);
  // Waits until the begin has been recorded; a cancel sent sooner could reach the task before it
  // asked the platform at all.
  EXPECT_TRUE(flow->PumpUntil([&] { return Calls().size() == 1; }));
  Task_Cancel(task);
  {
    std::lock_guard<std::mutex> guard(g_recorder.mutex);
    // Changed under the mutex so the waiting call cannot miss it. The end call later finds no hold
    // and passes straight through.
    g_recorder.hold = false;
  }
  g_recorder.released.notify_all();
  ASSERT_TRUE(flow->FinishTask(task));
  EXPECT_NE(TaskLib_Errors(task).find("Task_Error_Cancelled"), std::string::npos);
  EXPECT_TRUE(Probes().empty());
  std::vector<Call> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].event_type, 101u);
  EXPECT_EQ(calls[1].type, 13u);
}

// A process that is not elevated refuses before anything runs.
TEST(RestorePointUnprivileged, NotElevatedGivesAccessDeniedAndRunsNoAction) {
  // The function builds its own harness and flow, and its return code tells which step failed: 10
  // for loading, 11 to 13 for the checks in order.
  int code = RunUnprivileged([] {
    WorkflowHarness harness;
    TaskLibWorkflow flow(harness);
    if (!flow.Load(std::string(kActions) + "point: {type: RestorePoint, name: App, actions: [one]}\n"))
      return 10;
    std::string result = flow.Run("point");
    if (result.find("Platform_Error_AccessDenied") == std::string::npos) {
      fprintf(stderr, "result: %s\n", result.c_str());
      return 11;
    }
    if (!ProbeReports(harness).empty()) return 12;
    if (flow.Logged("Setting restore point") != 0) return 13;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

} // namespace
