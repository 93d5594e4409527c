// The workflow manager with real workflows loaded from documents, events run
// by the engine and the main loop's passes pumped by hand: the task queue and
// its limits and dependencies, availability, progress, the status, adding,
// flow control, unloading, released workflows, and the script class.
//
// The run module announces ("WorkflowRun", "RunStart") for the runs it
// starts; here the tests announce it themselves with the same info.
#include "workflow/workflowmgr.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/apigen.h"
#include "core/interop.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/str.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/workflow_harness.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

// Every task waits until the test completes it.
const char kWaitingDoc[] = R"({
  "state": {"type": "Probe", "mode": "wait"},
  "install": {"type": "Probe", "mode": "wait"},
  "uninstall": {"type": "Probe", "mode": "wait"},
  "update": {"type": "Probe", "mode": "wait"},
  "repair": {"type": "Probe", "mode": "wait"},
  "unload": {"type": "Probe"}
})";

// None of these probes waits, so a test using this document only has to run passes, without
// completing tasks through Finish. It defines every event that the availability rules can offer,
// so nothing is filtered out of an expected list.
const char kFullDoc[] = R"({
  "state": {"type": "Probe"}, "start": {"type": "Probe"}, "install": {"type": "Probe"},
  "uninstall": {"type": "Probe"}, "update": {"type": "Probe"}, "repair": {"type": "Probe"},
  "launch": {"type": "Probe"}, "unload": {"type": "Probe"}
})";

// Without "repair", "launch", "start" and "unload", this document shows that an offer needs a
// matching event. A successful install yields uninstall, repair and launch for the full document,
// but just uninstall here.
const char kPartialDoc[] = R"({"state": {"type": "Probe"}, "install": {"type": "Probe"},
  "uninstall": {"type": "Probe"}, "update": {"type": "Probe"}})";

std::string Replace(std::string text, const std::string &from, const std::string &to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again. The pattern must not be empty: it would match at every position and the loop
  // would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Stores an owned copy, because the captured arguments are used after the notification has
// returned. A null info still adds an empty dictionary, so the size of the vector counts
// notifications, which Track relies on. TearDown releases the copies.
bool CaptureRunStart(void *user, const char *, const char *, const char *, Dictionary *info) {
  auto *captured = static_cast<std::vector<Dictionary *> *>(user);
  Dictionary *copy = Dictionary_Create();
  if (info != nullptr) Dictionary_Merge(copy, info, DICTIONARY_MERGE_OVERWRITE);
  captured->push_back(copy);
  return true;
}

// Keeps the answer as text, so no dictionary has to be owned and a test can compare or search it
// later, even after the workflows are gone.
bool RecordAnswer(void *user, Dictionary *dict) {
  static_cast<std::vector<std::string> *>(user)->push_back(TestDict_Describe(dict));
  return true;
}

class ManagerTest : public ::testing::Test {
protected:
  // The inhibit command is replaced before the manager starts, so no test runs the real one. The
  // script writes "start", blocks in cat until its input ends, then writes "stop". A log of
  // exactly those two lines therefore means one period of keeping the system awake that was also
  // ended. Both intervals are 0 so that ticks and status posts need not wait for real time.
  void SetUp() override {
    Interop_Init();
    inhibit_log_ = harness_.home.Join("inhibit.log");
    std::string script = harness_.WriteFile(
        "inhibit.sh", "echo start >> '" + inhibit_log_ + "'\ncat > /dev/null\necho stop >> '" +
                          inhibit_log_ + "'\n");
    const char *argv[] = {"/bin/sh", script.c_str(), nullptr};
    Platform_SetServiceCommand(PLATFORM_COMMAND_INHIBIT, argv);
    WorkflowManager_SetTickInterval(0);
    WorkflowManager_SetStatusInterval(0);
    ASSERT_TRUE(WorkflowManager_Init());
    NotificationCenter_AddObserver("WorkflowRun", "Start", &run_starts_, CaptureRunStart);
  }
  // The order matters. The observer goes before the vector it writes to is emptied, and the
  // manager stops before the test gives up its workflow references. The passes then let remaining
  // work drain before the probe handlers are counted; a count above 0 means that a test left a
  // task behind. The settings put back here would otherwise carry over into the next test in the
  // process.
  void TearDown() override {
    NotificationCenter_RemoveObserver("WorkflowRun", "Start", &run_starts_, CaptureRunStart);
    for (Dictionary *dict : run_starts_) Dictionary_Release(&dict);
    WorkflowManager_Uninit();
    for (auto &entry : workflows_) Workflow_Release(&entry.second);
    for (int i = 0; i < 10; i++) harness_.Pass();
    Interop_Uninit();
    Platform_SetPreventSleep(false);
    Platform_SetServiceCommand(PLATFORM_COMMAND_INHIBIT, nullptr);
    WorkflowApp_SetAllowUnsecureWorkflows(false);
    WorkflowManager_SetTickInterval(1.0);
    WorkflowManager_SetStatusInterval(1.0);
    EXPECT_EQ(ProbeHandlerCount(), 0);
  }

  // A workflow of the test, known by a letter.
  Workflow *Make(const std::string &letter, const char *doc = kWaitingDoc) {
    // The map holds the test's reference until TearDown releases it. A letter must be new or
    // erased first, since the entry is overwritten without releasing the earlier workflow.
    Workflow *workflow = Workflow_Create();
    EXPECT_TRUE(Workflow_LoadJson(workflow, doc, static_cast<int32_t>(strlen(doc)), false));
    workflows_[letter] = workflow;
    return workflow;
  }
  // Uses at() so that an unknown letter throws, where operator[] would quietly insert a null
  // workflow that Letters and TearDown would then dereference or release.
  Workflow *W(const std::string &letter) { return workflows_.at(letter); }
  std::string Id(const std::string &letter) { return W(letter)->header.InstanceId; }

  // Adds a workflow by URL with its run arguments and announces its run as
  // the run module does; the add callback's answer is kept.
  void Track(const std::string &letter, const char *extra = "{}") {
    // The caller's url wins over the default one. The number of captured starts is taken before
    // the add, so the wait ends on the start that this call caused and not on an older one. Its
    // arguments are handed back through Announce, which is how the manager can connect its add
    // request with the workflow made by the test. The url itself is not what supplies the
    // workflow.
    Dictionary *dict = TestDict_Parse(extra);
    if (!Dictionary_HasKey(dict, "url")) Dictionary_SetString(dict, "url", "http://127.0.0.1/wf.json");
    size_t before = run_starts_.size();
    ASSERT_TRUE(WorkflowManager_AddWorkflowWithCallback(dict, &answers_, RecordAnswer));
    Dictionary_Release(&dict);
    ASSERT_TRUE(harness_.PumpUntil([&] { return run_starts_.size() > before; }));
    Announce(letter, run_starts_.back());
  }
  // Plays the run's part: it pairs the workflow's instance id with the arguments the manager
  // passed out. The add callback is answered during the Fire, so tests may look at answers_
  // directly after Track without running further passes.
  void Announce(const std::string &letter, Dictionary *arguments) {
    Dictionary *info = Dictionary_Create();
    Dictionary_SetString(info, "task", "0123456789abcdef0123456789abcdef");
    Dictionary_SetString(info, "workflow", Id(letter).c_str());
    Dictionary *copy = nullptr;
    // The nested dictionary is placed in info first and then filled through the returned pointer.
    // It belongs to info, so only info is released.
    Dictionary_SetDictionary(info, "arguments", nullptr, &copy);
    Dictionary_Merge(copy, arguments, DICTIONARY_MERGE_OVERWRITE);
    NotificationCenter_Fire("WorkflowRun", "RunStart", nullptr, info);
    Dictionary_Release(&info);
  }

  void Passes(int count = 12) {
    for (int i = 0; i < count; i++) harness_.Pass();
  }
  // Exactly one step of the manager, followed by passes that let the engine carry out what the
  // step started. Cases that count ticks, such as one held state task starting per tick, depend on
  // Process being called once here.
  void Tick() {
    WorkflowManager_Process();
    Passes();
  }
  // Completes the waiting task of that name.
  void Finish(const std::string &letter, const char *name, bool successful,
              const char *error = "Test_Error_Failed") {
    // The task must exist at this moment, so the event has to be running already. An error is
    // added before completion because the outcome is judged when the task completes. The assertion
    // leaves only this helper; the calling test goes on.
    Task *task = nullptr;
    ASSERT_TRUE(Workflow_FindTaskByName(W(letter), name, &task)) << letter << " " << name;
    if (!successful) Task_AddError(task, error);
    Task_Complete(task, nullptr);
    Passes();
  }

  // The ids in a text replaced by the workflows' letters.
  std::string Letters(std::string text) {
    // Only workflows still in the map are translated. A workflow that was erased but still sits in
    // some table shows up as a raw id and breaks the comparison, which is what the tests on
    // released workflows want.
    for (auto &entry : workflows_) text = Replace(text, entry.second->header.InstanceId, entry.first);
    return text;
  }
  // One dictionary is reused for all calls, so it is cleared first to keep entries of an earlier
  // status from surviving. The returned pointer is borrowed and its children are valid only until
  // the next call, including calls made through Queues or Available.
  Dictionary *Status() {
    Dictionary_Clear(status_);
    WorkflowManager_GetStatus(status_);
    return status_;
  }
  // active, queued and dependency queue of the status.
  std::string Queues() {
    // An active entry holds one task name per workflow, while the two queues hold lists. With a's
    // install running and b's held, the text is {a:"install"} {b:["install"]} {}.
    Dictionary *status = Status();
    return Letters(TestDict_Describe(TestDict_Child(status, "active")) + " " +
                   TestDict_Describe(TestDict_Child(status, "queued")) + " " +
                   TestDict_Describe(TestDict_Child(status, "queuedDependencies")));
  }
  std::string Available() { return Letters(TestDict_Describe(TestDict_Child(Status(), "available"))); }
  // Counts everything recorded since the fixture was built or since the last ClearNotes, so an
  // expected value covers the whole test and not just the latest step.
  int Count(const char *type, const char *notification) {
    return static_cast<int>(harness_.Notes(type, notification).size());
  }

  // Declared first, so it is built before the other members and destroyed after them; SetUp
  // already needs its home directory.
  WorkflowHarness harness_;
  std::string inhibit_log_;
  // Holds one reference per workflow. A test that releases a workflow itself must also erase the
  // entry, or the id lookups and TearDown would touch it again.
  std::map<std::string, Workflow *> workflows_;
  std::vector<Dictionary *> run_starts_;
  std::vector<std::string> answers_;
  TestRoot status_;
};

// ---- The queue -----------------------------------------------------------------------------------

// One step: "q a install" (queue; expect "=1" or "=0" after it), "hold a
// install", "offer a install", "tick", "ok a install", "fail a install",
// "set max 0", "set state 0", "set hard 1", or "? <active> <queued> <deps>".
struct QueueCase {
  const char *name;
  const char *workflows; // letters, each tracked; "a>b": a depends on b
  // Run in order against one manager, so a step sees the state left by those before it. Besides
  // the steps listed above there is "avail <text>", which compares the offered tasks.
  std::vector<const char *> steps;
};

// Runs of spaces give no empty words. Quotes have no meaning here, which is why the "?" and
// "avail" steps compare the rest of the step's text and not its words.
std::vector<std::string> Words(const std::string &text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// A small interpreter for the step texts. The tasks wait, so an entry stays active until an "ok"
// or "fail" step names it, and the queues can be compared between any two steps.
TEST_F(ManagerTest, QueueCases) {
  // In the limit 1 case a's install takes the only slot and b's is held. A tick changes nothing
  // while a runs; after "ok a install" the next tick moves b over. In the state case four of six
  // tasks run. Finishing a and b frees two slots, yet the next tick starts only e, and f needs
  // another one. With a limit of 0 a direct queue request still starts at once, whereas held tasks
  // stay held.
  const QueueCase cases[] = {
      {"limit 0 holds in the queue but starts direct tasks", "a b",
       {"set max 0", "q a install =1", "hold b install", "tick", "tick",
        "? {a:\"install\"} {b:[\"install\"]} {}"}},
      {"limit -1 starts everything at once", "a b c",
       {"q a install =1", "q b update =1", "q c repair =1",
        "? {a:\"install\",b:\"update\",c:\"repair\"} {} {}"}},
      {"limit 1 holds the second and the tick starts it after the first", "a b",
       {"set max 1", "q a install =1", "q b install =1", "? {a:\"install\"} {b:[\"install\"]} {}",
        "tick", "? {a:\"install\"} {b:[\"install\"]} {}", "ok a install", "tick",
        "? {b:\"install\"} {} {}"}},
      {"four of six state tasks run, the rest one per tick", "a b c d e f",
       {"q a state =1", "q b state =1", "q c state =1", "q d state =1", "q e state =1",
        "q f state =1",
        "? {a:\"state\",b:\"state\",c:\"state\",d:\"state\"} {e:[\"state\"],f:[\"state\"]} {}",
        "ok a state", "ok b state", "tick",
        "? {c:\"state\",d:\"state\",e:\"state\"} {f:[\"state\"]} {}", "tick",
        "? {c:\"state\",d:\"state\",e:\"state\",f:\"state\"} {} {}"}},
      {"dependency a>b on install: the dependency queue first", "a>b b",
       {"offer a install", "offer b install", "q a install =1",
        "? {} {a:[\"install\"],b:[\"install\"]} {b:[\"install\"]}", "tick",
        "? {b:\"install\"} {a:[\"install\"]} {}", "tick",
        "? {b:\"install\"} {a:[\"install\"]} {}", "ok b install", "tick",
        "? {a:\"install\"} {} {}"}},
      {"!uninstall starts the dependent, then holds the dependency", "a>b b",
       {"offer b uninstall", "q a uninstall =1",
        "? {a:\"uninstall\"} {b:[\"uninstall\"]} {b:[\"uninstall\"]}", "tick",
        "? {a:\"uninstall\",b:\"uninstall\"} {} {}"}},
      {"hardDependency: a failed dependency fails its dependents", "a>b b",
       {"set hard 1", "offer a install", "offer b install", "q a install =1", "tick",
        "? {b:\"install\"} {a:[\"install\"]} {}", "fail b install", "? {} {} {}",
        "avail {a:[\"install\"],b:[\"install\"]}", "tick", "? {} {} {}"}},
      {"a task held twice, and install passes a held state", "a",
       {"set state 0", "hold a state", "hold a install", "hold a install", "hold a state",
        "? {} {a:[\"state\",\"install\",\"install\"]} {}", "tick",
        "? {a:\"install\"} {a:[\"state\",\"install\"]} {}"}},
      {"re-queueing the active task gives false", "a",
       {"q a install =1", "q a install =0", "q a missing =0", "? {a:\"install\"} {} {}"}},
  };
  // With "a>b", queueing a's install holds both and puts b in the dependency queue as well. The
  // first tick starts b, a waits through further ticks, and only after b has finished does a tick
  // start a. Uninstall runs the other way: a starts immediately, b is held, and the next tick
  // starts b even though a is still running.
  for (const QueueCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Restarting the manager also brings its limits back. The first case sets the limit to 0, and
    // the second expects three tasks to run at once without setting anything. The manager stops
    // before the references are released, as in TearDown.
    WorkflowManager_Uninit();
    for (auto &entry : workflows_) Workflow_Release(&entry.second);
    workflows_.clear();
    Passes();
    ASSERT_TRUE(WorkflowManager_Init());
    for (const std::string &spec : Words(c.workflows)) Make(spec.substr(0, 1));
    for (const std::string &spec : Words(c.workflows)) {
      // The spec "a>b" becomes {id: "a", dependencies: ["b"]} and a plain "b" becomes {id: "b"}.
      // This works by character position, so a letter is one character and a spec can name one
      // dependency.
      std::string extra = "{id: \"" + spec.substr(0, 1) + "\"";
      if (spec.size() > 2) extra += ", dependencies: [\"" + spec.substr(2) + "\"]";
      Track(spec.substr(0, 1), (extra + "}").c_str());
    }
    Passes();
    for (const char *step : c.steps) {
      SCOPED_TRACE(step);
      std::vector<std::string> w = Words(step);
      std::string op = w[0];
      if (op == "?") {
        EXPECT_EQ(Queues(), std::string(step + 2));
      } else if (op == "avail") {
        EXPECT_EQ(Available(), std::string(step + 6));
      } else if (op == "q") {
        bool queued = WorkflowManager_QueueTask(W(w[1]), w[2].c_str());
        // The result tells whether the request was taken, not whether the task started: b's
        // install gives true under a limit of 1 although it is only held. The fourth word is read
        // unconditionally, so a "q" step must end in "=1" or "=0".
        EXPECT_EQ(queued, w[3] == "=1");
        Passes();
      } else if (op == "hold") {
        // Takes the instance id, not the workflow, and runs no passes, so a held task can start
        // only at a later tick. Holding state, install, install, state leaves state once but
        // install twice. With state tasks limited to 0, the tick starts one install past the held
        // state and keeps the other.
        WorkflowManager_HoldTask(Id(w[1]).c_str(), w[2].c_str(), nullptr, false);
      } else if (op == "offer") {
        // The dependency cases need this first: the workflow that a depends on is made to offer
        // the task before a's own task is queued.
        WorkflowManager_SetTaskAvailable(W(w[1]), w[2].c_str(), true);
      } else if (op == "tick") {
        Tick();
      } else if (op == "ok" || op == "fail") {
        Finish(w[1], w[2].c_str(), op == "ok");
      } else if (op == "set") {
        int value = std::stoi(w[2]);
        if (w[1] == "max") WorkflowManager_SetMaximumActiveTasks(value);
        if (w[1] == "state") WorkflowManager_SetMaximumActiveStateTasks(value);
        if (w[1] == "hard") WorkflowManager_SetHardDependency(value != 0);
      } else {
        ADD_FAILURE() << "unknown step";
      }
    }
    // The failure of b's install empties the queues before any tick, and both workflows offer
    // install again. The error on a shows that its held task was failed and not merely forgotten.
    // The check is chosen by the start of the case's name, so renaming that case would silently
    // skip it.
    if (std::string(c.name).rfind("hardDependency", 0) == 0) {
      Dictionary *errors = nullptr;
      ASSERT_TRUE(Dictionary_GetList(Workflow_GetStatus(W("a")), "errors", &errors));
      EXPECT_TRUE(Dictionary_HasValue(errors, "Task_Error_DependencyFailure"));
    }
    // Whatever still runs is finished, so that the handlers go.
    for (auto &entry : workflows_) Workflow_Cancel(entry.second);
    Passes(30);
  }
}

// Two installs in two workflows make one period of activity: a single Activate at the first and a
// single Deactivate after the last, even though the last one fails.
TEST_F(ManagerTest, ActivityKeepsTheSystemAwakeAndTheLastTaskLetsItSleep) {
  Make("a");
  Make("b");
  EXPECT_FALSE(WorkflowManager_IsActive());
  ASSERT_TRUE(WorkflowManager_QueueTask(W("a"), "state"));
  Passes();
  EXPECT_FALSE(WorkflowManager_IsActive()); // "state" never activates
  EXPECT_EQ(WorkflowManager_CountActiveStateTasks(), 1);
  ASSERT_TRUE(WorkflowManager_QueueTask(W("a"), "install"));
  ASSERT_TRUE(WorkflowManager_QueueTask(W("b"), "install"));
  Passes();
  EXPECT_TRUE(WorkflowManager_IsActive());
  EXPECT_EQ(WorkflowManager_CountActiveTasks(), 2);
  EXPECT_EQ(Count("WorkflowManager", "Activate"), 1);
  // Ending the state task and then b's install must not deactivate anything, since a's install
  // still runs.
  Finish("a", "state", true);
  Finish("b", "install", true);
  EXPECT_EQ(Count("WorkflowManager", "Deactivate"), 0);
  Finish("a", "install", false);
  EXPECT_FALSE(WorkflowManager_IsActive());
  EXPECT_EQ(Count("WorkflowManager", "Deactivate"), 1);
  // The log is written by a separate process, so it is polled and not read once. Comparing the
  // whole text also excludes a second start.
  EXPECT_TRUE(harness_.PumpUntil([&] { return ReadTextFile(inhibit_log_) == "start\nstop\n"; }))
      << ReadTextFile(inhibit_log_);
}

// ---- Released workflows leave the queues -----------------------------------------------------------

TEST_F(ManagerTest, AWorkflowThatIsGoneLeavesEveryTableAndTheSystemMaySleep) {
  Make("a");
  Make("b");
  WorkflowManager_SetMaximumActiveTasks(1);
  // Neither workflow was tracked, so this also shows that tasks can be queued for a workflow the
  // manager did not add. With one slot, a's install runs while a's update and b's repair are held.
  ASSERT_TRUE(WorkflowManager_QueueTask(W("a"), "install"));
  ASSERT_TRUE(WorkflowManager_QueueTask(W("a"), "update")); // held behind the limit
  ASSERT_TRUE(WorkflowManager_QueueTask(W("b"), "repair"));
  Passes();
  EXPECT_EQ(Queues(), "{a:\"install\"} {a:[\"update\"],b:[\"repair\"]} {}");
  EXPECT_TRUE(WorkflowManager_IsActive());
  // a's running install is dropped with the workflow: it never completes.
  Workflow_Cancel(W("a"));
  Passes(30);
  // The entry is erased along with the release because Letters and TearDown go through the map.
  // From here on, any trace of a in the queues would appear as an untranslated id.
  Workflow_Release(&workflows_["a"]);
  workflows_.erase("a");
  Tick();
  // b's repair starts in a's place; a is nowhere.
  EXPECT_EQ(Queues(), "{b:\"repair\"} {} {}");
  Finish("b", "repair", true);
  EXPECT_FALSE(WorkflowManager_IsActive());
  // A total of one means that losing a did not end the activity while b's repair was waiting; a
  // gap would have given a second Deactivate when b finished.
  EXPECT_EQ(Count("WorkflowManager", "Deactivate"), 1);
  EXPECT_TRUE(harness_.PumpUntil([&] { return ReadTextFile(inhibit_log_) == "start\nstop\n"; }));
}

TEST_F(ManagerTest, UnloadingTakesTheWorkflowOutOfTheTablesAndDropsItsTaskRecords) {
  Make("a");
  Make("b");
  // Only a is tracked, which is why the workflow count can reach 0 below while b still has tasks.
  Track("a");
  WorkflowManager_SetMaximumActiveTasks(1);
  ASSERT_TRUE(WorkflowManager_QueueTask(W("b"), "install"));
  ASSERT_TRUE(WorkflowManager_QueueTask(W("a"), "install")); // held
  Passes();
  Finish("b", "install", false); // a failed-table item for b
  Tick();                        // a's install starts
  ASSERT_EQ(Queues(), "{a:\"install\"} {} {}");
  // a's install task has a record while it runs.
  int before = Count("WorkflowManager", "TaskStart");
  EXPECT_GE(before, 2);
  // With one slot taken by a's install, both requests are held. After the unload b's must survive
  // and start, and a's must vanish, which gives {b:"install"} {} {}.
  ASSERT_TRUE(WorkflowManager_QueueTask(W("b"), "install")); // held behind a
  ASSERT_TRUE(WorkflowManager_QueueTask(W("a"), "update"));  // held
  // A task of a's that never completes keeps its record until a unloads.
  const char lost_task[] = "feedfacefeedfacefeedfacefeedface";
  Dictionary *start = TestDict_Parse("{name: \"lost\"}");
  Dictionary_SetString(start, "workflow", Id("a").c_str());
  NotificationCenter_Fire("Task", "Start", lost_task, start);
  NotificationCenter_Fire("Task", "Start", "0000000000000000000000000000beef", start);
  // The same info is now sent for b. This record is the control: it has to outlive a's unload,
  // which shows that records are dropped by workflow and not all together.
  Dictionary_SetString(start, "workflow", Id("b").c_str());
  NotificationCenter_Fire("Task", "Start", "0000000000000000000000000000b0b0", start);
  Dictionary_Release(&start);
  EXPECT_TRUE(Dictionary_HasKey(WorkflowManager_GetTaskRecords(), lost_task));
  // The unload probe does not wait, so it can complete without Finish. The running install does
  // wait, and this test never completes it; the cancel takes its place.
  ASSERT_TRUE(Workflow_QueueEvent(W("a"), "unload", nullptr, nullptr, nullptr));
  Workflow_Cancel(W("a"));
  Passes(30);
  ASSERT_TRUE(harness_.PumpUntil([&] { return WorkflowManager_GetWorkflowCount() == 0; }));
  Tick();
  EXPECT_EQ(Queues(), "{b:\"install\"} {} {}");
  EXPECT_FALSE(Dictionary_HasKey(WorkflowManager_GetTaskRecords(), lost_task));
  EXPECT_FALSE(Dictionary_HasKey(WorkflowManager_GetTaskRecords(), "0000000000000000000000000000beef"));
  EXPECT_TRUE(Dictionary_HasKey(WorkflowManager_GetTaskRecords(), "0000000000000000000000000000b0b0"));
  Finish("b", "install", true);
  EXPECT_FALSE(WorkflowManager_IsActive());
}

// ---- Availability --------------------------------------------------------------------------------

struct AvailabilityCase {
  // This one event is announced as started and then reported as finished for a fresh workflow,
  // without the engine running it.
  const char *event;
  bool successful;
  const char *info;       // the completed event's info, "" for none
  bool offered_update;    // "update" was offered when the event started
  const char *doc;
  // Here "[]" and "null" are different results: an unload leaves an empty list, while a state
  // without a known error, or an event outside the table, leaves no list at all.
  const char *available;  // the workflow's item afterwards
};

TEST_F(ManagerTest, AvailabilityFollowsEveryRowOfTheTable) {
  const char *kNone = "";
  // The info matters for a failed "state": NotInstalled offers install, and UpdateRequired offers
  // uninstall, update and repair. When RepairRequired comes with it, update is left out. A missing
  // argument offers "state" again. For repair the earlier offer matters instead: if update was
  // offered when repair started, it is offered again afterwards, whether repair succeeds or fails.
  const AvailabilityCase cases[] = {
      {"state", true, "{}", false, kFullDoc, "[\"uninstall\",\"repair\",\"launch\"]"},
      {"state", false, "{errors: [\"Application_NotInstalled\"]}", false, kFullDoc, "[\"install\"]"},
      {"state", false, "{errors: [\"Application_UpdateRequired\", \"Application_RepairRequired\"]}",
       false, kFullDoc, "[\"uninstall\",\"repair\"]"},
      {"state", false, "{errors: [\"Application_UpdateRequired\"]}", false, kFullDoc,
       "[\"uninstall\",\"update\",\"repair\"]"},
      {"state", false, "{errors: [\"Task_Error_MissingArg\"]}", false, kFullDoc, "[\"state\"]"},
      {"state", false, "{}", false, kFullDoc, "null"},
      {"state", false, kNone, false, kFullDoc, "null"},
      {"install", true, "{}", false, kFullDoc, "[\"uninstall\",\"repair\",\"launch\"]"},
      {"install", true, "{}", false, kPartialDoc, "[\"uninstall\"]"},
      {"install", false, "{}", false, kFullDoc, "[\"install\"]"},
      {"uninstall", true, "{}", false, kFullDoc, "[\"install\"]"},
      {"uninstall", false, "{}", false, kFullDoc, "[\"uninstall\",\"repair\"]"},
      {"update", true, "{}", false, kFullDoc, "[\"uninstall\",\"repair\",\"launch\"]"},
      {"update", false, "{}", false, kFullDoc, "[\"uninstall\",\"update\"]"},
      {"repair", true, "{}", true, kFullDoc, "[\"uninstall\",\"update\",\"repair\",\"launch\"]"},
      {"repair", true, "{}", false, kFullDoc, "[\"uninstall\",\"repair\",\"launch\"]"},
      {"repair", false, "{}", true, kFullDoc, "[\"uninstall\",\"update\",\"repair\"]"},
      {"start", true, "{}", false, kFullDoc, "[\"repair\",\"launch\"]"},
      {"start", false, "{}", false, kFullDoc, "[\"repair\"]"},
      {"launch", true, "{}", false, kFullDoc, "[\"uninstall\",\"repair\",\"launch\"]"},
      {"launch", false, "{}", false, kPartialDoc, "[\"uninstall\"]"},
      {"unload", true, "{}", false, kFullDoc, "[]"},
      {"unload", false, "{}", false, kFullDoc, "[]"},
      {"custom", true, "{}", false, kFullDoc, "null"},
  };
  int n = 0;
  for (const AvailabilityCase &c : cases) {
    SCOPED_TRACE(std::string(c.event) + (c.successful ? " ok " : " failed ") + c.info);
    // A new workflow for each row keeps the offers of one row from influencing the next. The
    // earlier ones stay in the status, so the result is searched for and not compared as a whole.
    std::string letter = "w" + std::to_string(n++);
    Workflow *workflow = Make(letter, c.doc);
    WorkflowManager_SetTaskAvailable(workflow, "update", c.offered_update);
    // The event starts: the offer is remembered and withdrawn.
    Dictionary *start = TestDict_Parse("{}");
    Dictionary_SetString(start, "name", c.event);
    Dictionary_SetString(start, "workflow", Id(letter).c_str());
    NotificationCenter_Fire("WorkflowEvent", "Start", Id(letter).c_str(), start);
    Dictionary_Release(&start);
    // An empty text becomes a null info, which a failed "state" has to treat like an info without
    // errors.
    Dictionary *info = c.info[0] != '\0' ? TestDict_Parse(c.info) : nullptr;
    ASSERT_TRUE(WorkflowManager_UpdateAvailability(workflow, info, c.event, c.successful));
    if (info != nullptr) Dictionary_Release(&info);
    std::string all = Letters(TestDict_Describe(TestDict_Child(Status(), "available")));
    // The colon after the letter and the closing bracket of the list make the search exact: "w1:"
    // does not match "w11:", and a longer list does not match a shorter one.
    EXPECT_NE(all.find(letter + ":" + c.available), std::string::npos) << all;
  }
}

TEST_F(ManagerTest, AStateRunByTheEngineTurnsItsErrorsIntoOffersAndHidesThem) {
  const char doc[] = R"({"state": {"type": "Probe", "addError": "Application_NotInstalled"},
                         "install": {"type": "Probe"}, "uninstall": {"type": "Probe"}})";
  Make("a", doc);
  Track("a");
  ASSERT_TRUE(WorkflowManager_QueueTask(W("a"), "state"));
  Passes(30);
  Tick();
  EXPECT_EQ(Available(), "{a:[\"install\"]}");
  // The task's notifications came through as records without the state id.
  std::vector<NoteRecord> errors = harness_.Notes("WorkflowManager", "TaskError");
  // The expected error has been turned into an offer of install, so no TaskError goes out for it
  // and the completed record has to show an empty error list.
  EXPECT_TRUE(errors.empty());
  std::vector<NoteRecord> completes = harness_.Notes("WorkflowManager", "TaskComplete");
  ASSERT_FALSE(completes.empty());
  EXPECT_NE(completes.back().info.find("status:{errors:[]}"), std::string::npos)
      << completes.back().info;
  // The check above finds the empty list in the status; this one makes sure the error does not
  // remain in another error list of the same record.
  EXPECT_EQ(completes.back().info.find("errors:[\"Application_NotInstalled"), std::string::npos)
      << completes.back().info;
  EXPECT_NE(completes.back().info.find("workflow:\"" + Id("a") + "\""), std::string::npos);
  // Offered tasks are queued by name.
  // True for a workflow that offers anything; only offered names queue.
  EXPECT_FALSE(WorkflowManager_QueueAvailableTask("install", "00000000000000000000000000000000"));
  // The result is true although uninstall is not offered, so it says nothing about whether a task
  // was queued. The empty queues on the next line are the real check.
  EXPECT_TRUE(WorkflowManager_QueueAvailableTask("uninstall", Id("a").c_str()));
  EXPECT_EQ(Queues(), "{} {} {}");
  // The upper case name finds the offered "install", so names are matched without regard to case.
  // After the install only uninstall is offered, because this document has neither repair nor
  // launch.
  EXPECT_TRUE(WorkflowManager_QueueAvailableTask("INSTALL", Id("a").c_str()));
  Passes(30);
  Tick();
  EXPECT_EQ(Available(), "{a:[\"uninstall\"]}");
}

// ---- Progress and status -------------------------------------------------------------------------

TEST_F(ManagerTest, OverallProgressAveragesTheRunningTasksAndNegativeMeansUnknown) {
  LogCapture log(harness_.home.Join("progress.log"));
  Make("a");
  Make("b");
  Tick();
  // The value -2 stands for no running task, as opposed to -1 for running tasks whose progress is
  // unknown.
  EXPECT_EQ(WorkflowManager_GetOverallProgress(), -2);
  ASSERT_TRUE(WorkflowManager_QueueTask(W("a"), "install"));
  ASSERT_TRUE(WorkflowManager_QueueTask(W("b"), "update"));
  Passes();
  Task *a = nullptr;
  Task *b = nullptr;
  ASSERT_TRUE(Workflow_FindTaskByName(W("a"), "install", &a));
  ASSERT_TRUE(Workflow_FindTaskByName(W("b"), "update", &b));
  // The two tasks report under different keys and both count: (0.5 + 0.25) / 2 is 0.375, which
  // becomes 37 because the fraction of a percent is cut off.
  Task_ReportStatusNumber(a, "aggregateProgress", 0.5);
  Task_ReportStatusNumber(b, "overallProgress", 0.25);
  Tick();
  EXPECT_EQ(WorkflowManager_GetOverallProgress(), 37);
  // The aggregate value takes precedence over b's earlier overall value of 0.25. One negative task
  // makes the whole unknown, so a's 0.5 is not averaged with it.
  Task_ReportStatusNumber(b, "aggregateProgress", -1);
  Tick();
  EXPECT_EQ(WorkflowManager_GetOverallProgress(), -1);
  EXPECT_EQ(log.Count("WorkflowManager - Overall Progress - Unknown - -1.00 (2)"), 1);
  Finish("a", "install", true);
  Finish("b", "update", true);
  Tick();
  Tick();
  EXPECT_EQ(WorkflowManager_GetOverallProgress(), -2);
  // Three ticks in this test run without a task, but there are only two lines: a tick that finds
  // the value unchanged does not log it again.
  EXPECT_EQ(log.Count("WorkflowManager - Overall Progress - Unknown - -2.00 (0)"), 2);
  std::vector<NoteRecord> status = harness_.Notes("WorkflowManager", "Status");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back().info.rfind("{progress:-2", 0), 0u) << status.back().info;
}

TEST_F(ManagerTest, StatusChangesCoalesceIntoOneNotificationWithTheLastState) {
  Make("a", kFullDoc);
  // Flushes the status caused by the setup, so that the cleared notes start from a settled state
  // and the counts below begin at zero.
  Tick();
  harness_.ClearNotes();
  // Several changes and ticks before the notification center's pass.
  for (const char *name : {"install", "repair", "launch"}) {
    WorkflowManager_SetTaskAvailable(W("a"), name, true);
    // Process is called directly because Tick would also run passes and deliver a notification
    // after each change, leaving nothing to coalesce.
    WorkflowManager_Process();
  }
  Passes();
  std::vector<NoteRecord> status = harness_.Notes("WorkflowManager", "Status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_NE(Letters(status[0].info).find("available:{a:[\"install\",\"repair\",\"launch\"]}"),
            std::string::npos)
      << Letters(status[0].info);
  // Within the status interval changes wait for the next post.
  WorkflowManager_SetStatusInterval(3600);
  Tick();
  WorkflowManager_SetTaskAvailable(W("a"), "install", false);
  Tick();
  WorkflowManager_SetTaskAvailable(W("a"), "repair", false);
  Tick();
  // Two offers were withdrawn and three ticks have run, but the long interval keeps the count at
  // the earlier one.
  EXPECT_EQ(harness_.Notes("WorkflowManager", "Status").size(), 1u);
  // With the interval gone the next tick posts once, with the state as it is now. The step in
  // between, with repair still offered, never appears in a notification.
  WorkflowManager_SetStatusInterval(0);
  Tick();
  status = harness_.Notes("WorkflowManager", "Status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_NE(Letters(status[1].info).find("available:{a:[\"launch\"]}"), std::string::npos)
      << Letters(status[1].info);
}

// ---- Adding, flow control and unloading ------------------------------------------------------------

struct BadAddCase {
  const char *literal;
  bool allow_unsecure;
  bool added;
  // Null for rows that are accepted. Rows share messages, so the test compares the number of log
  // lines before and after each request.
  const char *message;
};

TEST_F(ManagerTest, BadAddRequestsAreRefusedWithTheirMessages) {
  LogCapture log(harness_.home.Join("add.log"));
  // A url counts only if it is a string, so a number or a list is refused as missing. Content is
  // refused unless unsecure workflows are allowed, and adding a url beside it does not help. The
  // last row shows that unwrapping an unnamed container does not turn a list item into a url.
  const BadAddCase cases[] = {
      {"{}", false, false, "WorkflowManager - Cannot add workflow without url"},
      {"{url: 5}", false, false, "WorkflowManager - Cannot add workflow without url"},
      {"{url: [\"http://127.0.0.1/\"]}", false, false,
       "WorkflowManager - Cannot add workflow without url"},
      {"{content: \"{}\"}", false, false, "WorkflowManager - Cannot add insecure workflows"},
      {"{content: \"{}\", url: \"http://127.0.0.1/a\"}", false, false,
       "WorkflowManager - Cannot add insecure workflows"},
      {"{content: \"{}\"}", true, true, nullptr},
      // A root holding one unnamed container stands for it.
      {"{{url: \"http://127.0.0.1/a\"}}", false, true, nullptr},
      {"{[\"http://127.0.0.1/a\"]}", false, false, "WorkflowManager - Cannot add workflow without url"},
  };
  for (const BadAddCase &c : cases) {
    SCOPED_TRACE(c.literal);
    WorkflowApp_SetAllowUnsecureWorkflows(c.allow_unsecure);
    size_t before = run_starts_.size();
    int logged = c.message != nullptr ? log.Count(c.message) : 0;
    Dictionary *dict = TestDict_Parse(c.literal);
    EXPECT_EQ(WorkflowManager_AddWorkflowWithCallback(dict, &answers_, RecordAnswer), c.added);
    Dictionary_Release(&dict);
    Passes();
    // A refused request must not start a run either, so the result and the side effect are checked
    // together.
    EXPECT_EQ(run_starts_.size(), before + (c.added ? 1 : 0));
    if (c.message != nullptr) {
      EXPECT_EQ(log.Count(c.message), logged + 1);
    }
  }
  // A callback id that could never be found again.
  std::string long_id(36, 'c');
  TestRoot dict("{url: \"http://127.0.0.1/a\"}");
  size_t before = run_starts_.size();
  // The limit lies between these two calls: 36 characters are refused, and dropping one with
  // substr gives 35, which is accepted. The refused call leaves the dictionary usable for the
  // second.
  EXPECT_FALSE(WorkflowManager_AddWorkflowWithCallbackId(dict, long_id.c_str()));
  EXPECT_TRUE(WorkflowManager_AddWorkflowWithCallbackId(dict, long_id.substr(1).c_str()));
  Passes();
  EXPECT_EQ(run_starts_.size(), before + 1);
}

TEST_F(ManagerTest, WrongKindsOfIdAndDependenciesAreReplacedOrIgnored) {
  Make("a");
  Make("b");
  Make("c");
  std::string long_id(36, 'x');
  // Of a's dependencies only "b" is a string and becomes a link. The numeric id is replaced, and
  // the numeric callback id does not stop the answer from arriving.
  Track("a", "{id: 5, dependencies: [1, {x: \"y\"}, \"b\"], callbackId: 7}");
  // The id is too long at 36 characters and is replaced. Its dependencies are a named container
  // and not a list or a string, so they give no link, even though the value inside is a string.
  Track("b", ("{id: \"" + long_id + "\", dependencies: {b: \"c\"}}").c_str());
  // A single string is accepted in place of a list and makes one link.
  Track("c", "{id: \"c\", dependencies: \"b\"}");
  ASSERT_EQ(answers_.size(), 3u);
  // Fresh ids for the first two; links only from Strings.
  Dictionary *status = Status();
  std::string names = Letters(TestDict_Describe(TestDict_Child(status, "workflowId")));
  EXPECT_NE(names.find("a:\""), std::string::npos);
  EXPECT_EQ(names.find(long_id), std::string::npos) << names;
  std::string a_name;
  const char *text = nullptr;
  // The status maps instance ids to the ids used for dependencies. The fresh id cannot be known in
  // advance, so it is read back to build the expected text.
  ASSERT_TRUE(Dictionary_GetString(TestDict_Child(status, "workflowId"), Id("a").c_str(), &text));
  EXPECT_EQ(strlen(text), 32u);
  a_name = text;
  // Links are kept by name: "b" stands in both although the workflow made as b got a different id.
  // There is no entry for b itself.
  EXPECT_EQ(TestDict_Describe(TestDict_Child(status, "dependencies")),
            "{" + a_name + ":\"b\",c:\"b\"}");
  // Every answer names its run.
  EXPECT_NE(Letters(answers_[0]).find("type:\"Workflow\",sender:\"a\",info:{workflow:\"a\","),
            std::string::npos)
      << Letters(answers_[0]);
}

TEST_F(ManagerTest, FlowControlDrivesAGlobalWorkflowAndUnloadAllAnswersOnce) {
  const char doc[] = R"({"load": {"type": "Probe"},
    "state": {"type": "Probe", "addError": "Application_NotInstalled"},
    "install": {"type": "Probe"}, "uninstall": {"type": "Probe"}, "launch": {"type": "Probe"},
    "unload": {"type": "Probe"}})";
  Workflow *workflow = Make("a", doc);
  Workflow_SetGlobal(workflow, true);
  Track("a", "{id: \"app\"}");
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(workflow->header.RefCount, 2); // the manager holds one
  // Switching it on again keeps one observer: "state" is held once.
  WorkflowManager_SetFlowControl(true);
  // Flow control reacts to the finished load by holding "state" and not by starting it, so it is
  // still in the queue until the tick.
  ASSERT_TRUE(Workflow_QueueEvent(workflow, "load", nullptr, nullptr, nullptr));
  Passes(30);
  EXPECT_EQ(Queues(), "{} {a:[\"state\"]} {}");
  Tick();
  Passes(30);
  Tick();
  EXPECT_EQ(Available(), "{a:[\"install\"]}");
  ASSERT_TRUE(WorkflowManager_QueueAvailableTask("install", Id("a").c_str()));
  Passes(30);
  Tick();
  EXPECT_EQ(Available(), "{a:[\"uninstall\",\"launch\"]}");
  // The state run does not count as activity, so the install alone accounts for one Activate and
  // one Deactivate.
  EXPECT_EQ(Count("WorkflowManager", "Activate"), 1);
  EXPECT_EQ(Count("WorkflowManager", "Deactivate"), 1);
  EXPECT_TRUE(harness_.PumpUntil([&] { return ReadTextFile(inhibit_log_) == "start\nstop\n"; }));
  // Unload everything: the first request is answered, the second never.
  std::vector<std::string> unloads;
  std::vector<std::string> second;
  // The second request returns true as well, but its callback is dropped because an unload is
  // already under way.
  ASSERT_TRUE(WorkflowManager_UnloadAllWithCallback(&unloads, RecordAnswer));
  EXPECT_TRUE(WorkflowManager_IsUnloading());
  ASSERT_TRUE(WorkflowManager_UnloadAllWithCallback(&second, RecordAnswer));
  EXPECT_FALSE(WorkflowManager_QueueTask(workflow, "install")); // nothing queues while unloading
  ASSERT_TRUE(harness_.PumpUntil([&] { return !unloads.empty(); }));
  Passes();
  EXPECT_EQ(unloads[0].find("{callbackId:"), 0u);
  EXPECT_NE(unloads[0].find("type:\"WorkflowManager\""), std::string::npos);
  EXPECT_NE(unloads[0].find("info:{}"), std::string::npos);
  EXPECT_TRUE(second.empty());
  EXPECT_FALSE(WorkflowManager_IsUnloading());
  EXPECT_EQ(WorkflowManager_GetWorkflowCount(), 0);
  // The manager gave its reference back, and the test's own keeps the workflow alive so that it
  // can still be looked at here.
  EXPECT_EQ(workflow->header.RefCount, 1);
  int unload_events = 0;
  for (const NoteRecord &note : harness_.Notes("WorkflowEvent", "Complete"))
    if (note.info.find("name:\"unload\"") != std::string::npos) unload_events++;
  EXPECT_EQ(unload_events, 1);
  // With nothing tracked the answer comes at once.
  std::vector<std::string> empty;
  // No pass runs before the check, so the answer has to arrive within the call itself.
  ASSERT_TRUE(WorkflowManager_UnloadAllWithCallback(&empty, RecordAnswer));
  EXPECT_EQ(empty.size(), 1u);
}

TEST_F(ManagerTest, AWorkflowOfItsOwnRunsStartAfterLoadThenUnloads) {
  // This workflow is not global, so a finished load leads to "start" and then to "unload" without
  // any request from the test. Switching flow control on twice must not make any of these events
  // run twice.
  const char doc[] = R"({"load": {"type": "Probe"}, "start": {"type": "Probe"},
                         "unload": {"type": "Probe"}})";
  Make("a", doc);
  Track("a");
  WorkflowManager_SetFlowControl(true);
  WorkflowManager_SetFlowControl(true);
  ASSERT_TRUE(Workflow_QueueEvent(W("a"), "load", nullptr, nullptr, nullptr));
  ASSERT_TRUE(harness_.PumpUntil([&] { return WorkflowManager_GetWorkflowCount() == 0; }));
  Passes();
  std::vector<std::string> events;
  for (const NoteRecord &note : harness_.Notes("WorkflowEvent", "Start"))
    events.push_back(note.info.substr(0, note.info.find(',')));
  EXPECT_EQ(events, std::vector<std::string>(
                        {"{name:\"load\"", "{name:\"start\"", "{name:\"unload\""}));
  EXPECT_EQ(Count("Workflow", "Complete"), 1);
}

// ---- The script class ------------------------------------------------------------------------------

struct ScriptCase {
  const char *call;     // the call without its hash; "@a" stands for a's id
  // Tells whether the call itself was valid, which is separate from its result. Queueing the
  // unknown task "nothing" is a valid call that returns false, whereas leaving out the name fails
  // the call and leaves the answer empty.
  bool ok;
  const char *answer;   // the answer's description
};

TEST_F(ManagerTest, ScriptCallsDispatchByMethodName) {
  Make("a", kFullDoc);
  // Makes an id that once was real but no longer belongs to a workflow, so the lookup fails for
  // that reason and not because of the id's form.
  Workflow *gone = Workflow_Create();
  std::string stale = gone->header.InstanceId;
  Workflow_Release(&gone);
  // The rows share one manager and their order counts. The number 3.0 is read back as 3 and the
  // string "3" is refused. A state interval of 10 is accepted but reads back as 30. "X" and "Y"
  // add nothing after "x" and "y", since ids are compared without case. Text that is not JSON
  // fails the call, while valid JSON without a url is a proper call returning false.
  const ScriptCase cases[] = {
      {"{method: \"setMaximumActiveTasks\", maximumActiveTasks: 3.0}", true, "{returnValue:true}"},
      {"{method: \"getMaximumActiveTasks\"}", true, "{returnValue:3}"},
      {"{method: \"setMaximumActiveTasks\", maximumActiveTasks: \"3\"}", false, "{}"},
      {"{method: \"setStateInterval\", stateInterval: 10.0}", true, "{returnValue:true}"},
      {"{method: \"getStateInterval\"}", true, "{returnValue:30}"},
      {"{method: \"setHardDependency\", hardDependency: true}", true, "{returnValue:true}"},
      {"{method: \"getHardDependency\"}", true, "{returnValue:true}"},
      {"{method: \"getFlowControl\"}", true, "{returnValue:true}"},
      {"{method: \"getAutoPreventSystemSleep\"}", true, "{returnValue:true}"},
      {"{method: \"setTaskAvailable\", workflow: \"@a\", name: \"repair\", available: true}", true,
       "{returnValue:true}"},
      {"{method: \"setTaskAvailable\", workflow: \"@stale\", name: \"repair\", available: true}",
       false, "{}"},
      {"{method: \"queueTask\", workflow: \"@stale\", name: \"install\"}", false, "{}"},
      {"{method: \"queueTask\", workflow: \"@a\"}", false, "{}"},
      {"{method: \"queueTask\", workflow: \"@a\", name: \"nothing\"}", true, "{returnValue:false}"},
      {"{method: \"queueAvailableTask\", name: \"repair\", workflow: \"@a\"}", true,
       "{returnValue:true}"},
      {"{method: \"addDependency\", id: \"x\", dependencyId: \"y\"}", true, "{returnValue:true}"},
      {"{method: \"addDependency\", id: \"X\", dependencyId: \"Y\"}", true, "{returnValue:false}"},
      {"{method: \"addWorkflow\", json: \"not json\", callbackId: \"cb1\"}", false, "{}"},
      {"{method: \"addWorkflow\", json: \"{\\\"nourl\\\": 1}\", callbackId: \"cb1\"}", true,
       "{returnValue:false}"},
      {"{method: \"addWorkflow\", json: {url: \"http://127.0.0.1/\"}, callbackId: \"cb2\"}", true,
       "{returnValue:true}"},
      {"{method: \"noSuchMethod\"}", false, "{}"},
  };
  for (const ScriptCase &c : cases) {
    SCOPED_TRACE(c.call);
    std::string literal = Replace(Replace(c.call, "@stale", stale), "@a", Id("a"));
    Dictionary *call = TestDict_Parse(literal.c_str());
    const char *method = nullptr;
    Dictionary_GetString(call, "method", &method);
    // Calls are dispatched by this hash, so it is computed from the method name for every row. The
    // unknown method therefore carries a well-formed hash that matches nothing.
    Dictionary_SetInt64(call, "#methodHash", ApiGen_Crc32(method, strlen(method)));
    TestRoot answer;
    EXPECT_EQ(WorkflowManager_Invoke(nullptr, call, answer), c.ok);
    EXPECT_EQ(TestDict_Describe(answer), c.answer);
    Dictionary_Release(&call);
    // Lets the repair queued by one of the rows run, which the check after the loop depends on.
    Passes();
  }
  // The refused string must not have changed the limit set by the first row.
  EXPECT_EQ(WorkflowManager_GetMaximumActiveTasks(), 3);
  // The offered repair was queued and ran.
  bool repaired = false;
  for (const NoteRecord &note : harness_.Notes("WorkflowEvent", "Complete"))
    repaired = repaired || note.info.find("name:\"repair\"") != std::string::npos;
  EXPECT_TRUE(repaired);
}

} // namespace
