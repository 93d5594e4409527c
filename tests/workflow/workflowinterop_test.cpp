// The workflow script classes through the real interop registry, the way a
// page reaches them: instances created by class name and id, methods called
// with JSON, answers read as JSON. The objects behind them are real
// workflows loaded from documents and real tasks, pumped as the main loop
// pumps them; each table checks what the engine did.
#include "workflow/workflowinterop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/analytics.h"
#include "core/apigen.h"
#include "core/auth.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/meter.h"
#include "core/notification.h"
#include "tests/support/interop_page.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_tool.h"
#include "tests/support/workflow_harness.h"
#include "workflow/scripttaskhandler.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmgr.h"

namespace {

// The method names give the hashes the classes switch on; pages call them
// by these names.
static_assert(ApiGen_MethodHash("isCompleted") == 0x0360eda9u);
// These checks run at compile time, so a change to the hash function or to a spelling on either
// side stops the build here instead of leaving a page's call to fall through as an unknown method.
static_assert(ApiGen_MethodHash("print") == 0x15d67c66u);
static_assert(ApiGen_MethodHash("log") == 0x8f3f68c5u);
static_assert(ApiGen_MethodHash("setProgress") == 0x2893978au);
static_assert(ApiGen_MethodHash("setStatusString") == 0x35555300u);
static_assert(ApiGen_MethodHash("setStatusNumber") == 0x3d7bfefdu);
static_assert(ApiGen_MethodHash("setStatus") == 0x626570d0u);
static_assert(ApiGen_MethodHash("complete") == 0x4267d023u);
static_assert(ApiGen_MethodHash("getBooleanArgument") == 0x4b4f1f83u);
static_assert(ApiGen_MethodHash("getNumberArgument") == 0xbec2b80du);
static_assert(ApiGen_MethodHash("getStringArgument") == 0xf10624bfu);
static_assert(ApiGen_MethodHash("hasArgument") == 0xe7ded0fau);
static_assert(ApiGen_MethodHash("getTimeElapsed") == 0x7e0341ecu);
static_assert(ApiGen_MethodHash("runSubAction") == 0xb11b84fau);
static_assert(ApiGen_MethodHash("hasTask") == 0x8be7301bu);
static_assert(ApiGen_MethodHash("isTaskQueued") == 0x0310ba79u);
static_assert(ApiGen_MethodHash("addMacroJson") == 0xce18ac84u);
static_assert(ApiGen_MethodHash("expandString") == 0xa0dcb2fdu);
static_assert(ApiGen_MethodHash("cancelTasks") == 0xa752c218u);
static_assert(ApiGen_MethodHash("runTask") == 0x487ee025u);
static_assert(ApiGen_MethodHash("runTaskWithMacros") == 0xc7a65ae1u);
static_assert(ApiGen_MethodHash("queueTask") == 0xe5daf0c6u);
static_assert(ApiGen_MethodHash("queueTaskWithMacros") == 0xbfc8f53au);
static_assert(ApiGen_MethodHash("getConfig") == 0x3cc329cdu);
static_assert(ApiGen_MethodHash("jwsVerifyKeyStore") == 0x6b7cbcc4u);
static_assert(ApiGen_MethodHash("jwsVerifyKey") == 0xf3416bfeu);
static_assert(ApiGen_MethodHash("implode") == 0xc0c8d5d1u);
static_assert(ApiGen_MethodHash("isCommandFieldSet") == 0xec7f6988u);
static_assert(ApiGen_MethodHash("getCommandField") == 0x79801715u);
static_assert(ApiGen_MethodHash("getCommandFieldCount") == 0x3e1ec58du);
static_assert(ApiGen_MethodHash("getCurrentTime") == 0x6a116064u);
static_assert(ApiGen_MethodHash("getRunningTime") == 0x84696948u);
static_assert(ApiGen_MethodHash("debugPrint") == 0x0628cb40u);
static_assert(ApiGen_MethodHash("crash") == 0xd7e8f0dfu);
static_assert(ApiGen_MethodHash("register") == 0x5ff94014u);
static_assert(ApiGen_MethodHash("unregister") == 0x5d90e3e1u);
static_assert(ApiGen_MethodHash("query") == 0x24bdb5ebu);

// Four definitions shared by the tests. "work" has the type PageWork, which SetUp does not add, so
// a test has to register it through the script handler first. "hold" stays running until it is
// cancelled or completed, and its onPage argument names the definition "report". The text in
// braces is filled in from macros: with who set to sub, "report" announces "hi sub".
const char kDocument[] = R"({
  "work": {"type": "PageWork", "flag": true, "count": 2.5, "text": "v={m}"},
  "after": {"type": "Probe", "report": "after ran"},
  "hold": {"type": "Probe", "mode": "wait", "onPage": "report"},
  "report": {"type": "Probe", "report": "hi {who}"}
})";

// The page's side: the answers of a listener (queued notifications and
// callback answers) as JSON batches.
void CollectBatch(void *user, InteropListener *, const char *json_text) {
  // The user pointer is the vector handed to Interop_AddListener. Pushing makes a std::string
  // copy, so a batch can be searched long after the callback has returned.
  static_cast<std::vector<std::string> *>(user)->push_back(json_text);
}

// Gives each test a fresh registry, application, loaded workflow and page listener. The state
// underneath is process-wide, so whatever a test changes there has to be undone in TearDown or it
// would leak into the next test.
class WorkflowInteropTest : public ::testing::Test {
protected:
  // The modules come up before the classes that use them: registry and application first, then the
  // workflow classes, and last the document and the listener. A failed ASSERT leaves SetUp at
  // once, and the test body is then not run.
  void SetUp() override {
    Meter_Init();
    ASSERT_TRUE(Interop_Init());
    Auth_Initialize();
    // This command line is test data as well: the application test reads back the field mode with
    // the value fast, the whole line and the single words.
    ASSERT_TRUE(WorkflowApp_Init("host --mode=fast extra"));
    // "hold", "report" and "after" are of the Probe type, so the application's list must know it
    // before tasks can be made from those definitions.
    TaskTypeList_Add(WorkflowApp_GetTaskTypeList(), false, &kProbeTaskType);
    Analytics_SetEnabled(false); // queued, never sent
    ASSERT_NE(WorkflowInterop_Register("/opt/kvt/self"), nullptr);
    workflow_ = Workflow_Create();
    // The size passed leaves out the terminating zero that sizeof counts for a string literal.
    ASSERT_TRUE(Workflow_LoadJson(workflow_, kDocument, sizeof(kDocument) - 1, false));
    // The listener keeps the address of batches_, so it has to be removed before the fixture
    // object goes away; TearDown does that.
    listener_ = Interop_AddListener(&batches_, CollectBatch);
  }
  // Undoes SetUp in an order that matters. The query routine and the listener go first, then the
  // page's instances, since an instance can hold a reference to a workflow or task. Only after
  // that are the fixture's workflow and finally the modules themselves released.
  void TearDown() override {
    // The query routine is set for the whole process, so one installed by a test would still
    // answer in the next test.
    WorkflowInterop_SetWmiQuery(nullptr);
    Interop_RemoveListener(&listener_);
    Interop_RemoveInstances(nullptr);
    // The registry is pumped once after its instances are removed, so that it is done with them
    // before the workflow and the modules they point to are torn down.
    Interop_Process();
    // A test may already have given up the fixture's reference, as the one on stale ids does;
    // Workflow_Release takes the address of the pointer and leaves it null.
    if (workflow_ != nullptr) {
      Workflow_RemoveAllTasks(workflow_);
      Workflow_Release(&workflow_);
    }
    // One more pass of the loop while the modules are still up, for whatever removing the tasks
    // and the workflow has queued.
    harness_.Pass();
    Interop_Uninit();
    WorkflowApp_Uninit();
    Auth_Uninitialize();
    Analytics_Uninit();
    Meter_Uninit();
    // Authentication and the exit code are process-wide settings. The application test sets the
    // exit code to 3, which would otherwise become the starting value for later tests.
    Auth_SetEnabled(true);
    Core_SetExitCode(0);
  }

  // Returns the id the instance was really given, which may differ from the one asked for: the
  // application classes answer with the application's own id. A refused creation gives an empty
  // string.
  std::string Create(const char *class_name, const std::string &id = "") {
    return InteropPage::Create(class_name, id);
  }
  // The answer's JSON; "(failed)" when the call failed, with what the answer
  // held appended when it held anything.
  std::string Invoke(const std::string &id, const std::string &json) {
    // A failed call leaving nothing or an empty object gives exactly "(failed)", while one leaving
    // {"a":1} gives "(failed) {"a":1}". A table row that expects plain "(failed)" therefore also
    // proves that no partial answer came back.
    std::string text;
    if (page_.Call(id, json, &text)) return text;
    return text.empty() || text == "{}" ? "(failed)" : "(failed) " + text;
  }

  // One table row: the call as the page would send it, and the whole answer compared as text, so
  // spacing, member order and number format count too.
  struct Case {
    std::string call;
    std::string answer;
  };
  // The rows run in order against one live instance, so a later row may read what an earlier one
  // set, and reordering a table can break it. EXPECT lets the remaining rows run after a mismatch,
  // and the call is printed to tell which row failed.
  void RunTable(const std::string &id, const std::vector<Case> &cases) {
    for (const Case &c : cases) EXPECT_EQ(Invoke(id, c.call), c.answer) << c.call;
  }

  // The running task of a definition, once its start was announced.
  Task *Running(const char *name) {
    // Stays null when no task of that name turns up while pumping, so callers check the result
    // before using it.
    Task *task = nullptr;
    // Finding the task is not enough, because it can be found before it has started. The wait also
    // asks for a Start note sent under that task's own id, so a start of another task does not
    // count.
    harness_.PumpUntil([&] {
      return Workflow_FindTaskByName(workflow_, name, &task) &&
             !harness_.Notes("Task", "Start", task->header.InstanceId).empty();
    });
    return task;
  }
  // Looks through all Status notes recorded so far for a piece of text, so it does not matter
  // which note carried it or how many came. Tests leave the sender open when a task was started by
  // the engine and its id was never learned.
  bool StatusHas(const char *type, const std::string &sender, const std::string &text) {
    for (const NoteRecord &note : harness_.Notes(type, "Status", sender))
      if (note.info.find(text) != std::string::npos) return true;
    return false;
  }
  // Pumps the registry's listeners too, until a batch holds text.
  bool HeardByPage(const std::string &text) {
    // The registry is pumped inside the condition, so each turn of the loop also delivers what is
    // waiting for the listener. All batches received so far are searched, which means a text heard
    // earlier in the test counts as well; use a text unique to the step, such as a callback id.
    return harness_.PumpUntil([&] {
      Interop_Process();
      for (const std::string &batch : batches_)
        if (batch.find(text) != std::string::npos) return true;
      return false;
    });
  }

  // Pumps the main loop, records the notifications that Notes returns and supplies the home
  // directory in which the log files are captured.
  WorkflowHarness harness_;
  InteropPage page_;
  // The fixture's own reference. A test that releases it early must leave the pointer null,
  // because TearDown uses it otherwise.
  Workflow *workflow_ = nullptr;
  InteropListener *listener_ = nullptr;
  // Grows over the whole test and is not cleared between steps.
  std::vector<std::string> batches_;
};

// ---- The resolver ------------------------------------------------------------------------

TEST_F(WorkflowInteropTest, ResolverServesEachClassByExactName) {
  // The task is only created, not started: the resolver needs nothing but an existing object with
  // an instance id.
  Task *task = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "hold", nullptr, nullptr, &task));
  const std::string workflow_id = workflow_->header.InstanceId;
  const std::string task_id = task->header.InstanceId;
  const std::string app_id = WorkflowApp_GetInstanceId();
  // SetUp does not start the manager, so this test brings it up for its row in the table and shuts
  // it down again after the loop.
  WorkflowManager_Init();
  // The manager is viewed as its ClassObject header to read the id under which the resolver has to
  // serve it.
  const std::string manager_id = static_cast<ClassObject *>(WorkflowManager_Get())->InstanceId;
  LogCapture log(harness_.home.Join("resolver.log"));
  // What the page asks for and what it must get. The two ids differ for the singletons, match for
  // objects looked up by id, and the expected one is empty where the resolver must refuse.
  struct Row {
    const char *class_name;
    std::string asked;
    std::string expected; // "" for refused
  };
  const std::vector<Row> rows = {
      {"KVT.Workflow", workflow_id, workflow_id},
      {"KVT.Task", task_id, task_id},
      // The singletons take the application's id whatever the page asked.
      {"KVT.WorkflowApp", "page-id", app_id},
      {"KVT.App", "", app_id},
      {"KVT.WorkflowManager", "page-id", manager_id},
      {"KVT.ScriptTaskHandler", "handlers", "handlers"},
      {"KVT.Wmi", "wmi", "wmi"},
      // An id of another class, an unknown id, no id at all.
      {"KVT.Task", workflow_id, ""},
      {"KVT.Workflow", task_id, ""},
      {"KVT.Task", "0123456789abcdef0123456789abcdef", ""},
      {"KVT.Workflow", "", ""},
      // Names are exact.
      {"kvt.task", task_id, ""},
      {"KVT.Tasks", task_id, ""},
      {"KVT.Nothing", "", ""},
  };
  for (const Row &row : rows) {
    // A fresh instance each time: an existing id would be answered by the registry alone.
    Interop_RemoveInstances(nullptr);
    // Pumping after the removal lets the registry finish with the previous row's instance before
    // the next one is created.
    Interop_Process();
    EXPECT_EQ(Create(row.class_name, row.asked), row.expected) << row.class_name << " " << row.asked;
  }
  // Exactly one line each, although both ids occur in several rows: only the row that asks for the
  // id under the wrong class logs this message, and neither the successful rows nor the misspelt
  // class names add to the count.
  EXPECT_EQ(log.Count("Instance " + workflow_id + " is not a type of KVT.Task"), 1);
  EXPECT_EQ(log.Count("Instance " + task_id + " is not a type of KVT.Workflow"), 1);
  EXPECT_EQ(log.Count("Instance 0123456789abcdef0123456789abcdef is not a type of KVT.Task"), 1);
  WorkflowManager_Uninit();

  // Called directly: every output is set or cleared and no class has a pump.
  InteropInvokeFunc invoke = Task_Invoke;
  // Before the refused call invoke, object and id hold something, so finding invoke and object
  // null afterwards proves that the resolver cleared them and did not merely leave them alone.
  InteropReleaseFunc release = nullptr;
  InteropProcessFunc process = nullptr;
  void *object = task;
  char id[INTEROP_INSTANCE_ID_SIZE] = "no such";
  EXPECT_FALSE(WorkflowInterop_ResolveClass("KVT.Task", id, sizeof(id), nullptr, nullptr, &invoke,
                                            &release, &process, &object));
  EXPECT_EQ(invoke, nullptr);
  EXPECT_EQ(object, nullptr);
  std::snprintf(id, sizeof(id), "%s", task_id.c_str());
  // Read just before the call, since other holders may have references too. The resolver must add
  // exactly one for the page's instance, and the release routine it returns must give back that
  // one and null the pointer.
  int32_t refs = task->header.RefCount;
  ASSERT_TRUE(WorkflowInterop_ResolveClass("KVT.Task", id, sizeof(id), nullptr, nullptr, &invoke,
                                           &release, &process, &object));
  EXPECT_EQ(invoke, Task_Invoke);
  EXPECT_EQ(process, nullptr);
  EXPECT_EQ(object, task);
  EXPECT_EQ(task->header.RefCount, refs + 1);
  release(&object);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(task->header.RefCount, refs);
  // The application's id must fit the page's buffer whole.
  char small[8] = "";
  // Only seven characters and the terminator fit here, which is too short for the application's
  // id. Refusing is the right answer because a shortened id would no longer match the object.
  EXPECT_FALSE(WorkflowInterop_ResolveClass("KVT.App", small, sizeof(small), nullptr, nullptr,
                                            &invoke, &release, &process, &object));
  // The task was never started, so it is taken out of the workflow directly instead of being
  // pumped to its end.
  Workflow_RemoveTask(workflow_, task);
}

// Two references are in play: the fixture's and the one the page's instance took when it was
// created. The test drops them one after the other and checks after each whether the workflow can
// still be found by its id.
TEST_F(WorkflowInteropTest, InstanceKeepsItsWorkflowAliveAndAStaleIdFails) {
  const std::string id = workflow_->header.InstanceId;
  ASSERT_EQ(Create("KVT.Workflow", id), id);
  // The page's instance holds the workflow after the engine let go of it.
  Workflow_Release(&workflow_);
  // The lookup by id finds only living objects, so a result here means that the page's reference
  // alone keeps the workflow in being.
  EXPECT_NE(Class_ConvertFromInstanceId(id.c_str()), nullptr);
  RunTable(id, {{R"({"method":"hasTaskDefinition","name":"hold"})", R"({"returnValue":true})"}});
  // Released by the page, the workflow goes; its id is stale from then on.
  ASSERT_TRUE(Interop_ReleaseInstance(id.c_str()));
  // The lookup that follows expects the workflow gone, so the registry is pumped first to carry
  // the release through.
  Interop_Process();
  EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), nullptr);
  EXPECT_EQ(Create("KVT.Workflow", id), "");
  // With the instance gone the registry has nothing to hand the calls to, so they fail as calls
  // instead of answering false.
  RunTable(id, {{R"({"method":"hasTaskDefinition","name":"hold"})", "(failed)"},
                {R"({"method":"isBusy"})", "(failed)"}});
}

// ---- KVT.Task --------------------------------------------------------------------------------

TEST_F(WorkflowInteropTest, TaskMethodsDriveARealScriptTask) {
  // Capture starts before the page does anything, so the counts further down cover both the print
  // and the log call.
  LogCapture log(harness_.home.Join("task.log"));
  const std::string handlers = Create("KVT.ScriptTaskHandler");
  // Registering makes PageWork a script task type. It has to come before "work" is queued, because
  // nothing else in the fixture provides that type.
  RunTable(handlers, {{R"({"method":"register","name":"PageWork"})", R"({"returnValue":true})"}});
  const std::string workflow = Create("KVT.Workflow", workflow_->header.InstanceId);
  // The macro is set on the workflow and not on the task; the task's text argument "v={m}" later
  // comes back as "v=7" because of it.
  RunTable(workflow, {{R"({"method":"addMacro","key":"m","value":"7"})", R"({"returnValue":true})"},
                      {R"({"method":"queueTask","name":"work"})", R"({"returnValue":true})"}});
  Task *task = Running("work");
  ASSERT_NE(task, nullptr);
  const std::string id = Create("KVT.Task", task->header.InstanceId);
  ASSERT_EQ(id, task->header.InstanceId);
  // Asking for an argument that does not exist is not an error: the typed getters answer false, 0
  // or an empty string, and only hasArgument tells a missing value from a real one. Likewise
  // getWarning with index 5 answers an empty string while the count is 1. The adding rows must
  // stay ahead of the rows that count and read.
  RunTable(id, {
      {R"({"method":"getName"})", R"({"returnValue":"work"})"},
      {R"({"method":"getType"})", R"({"returnValue":"PageWork"})"},
      {R"({"method":"isCompleted"})", R"({"returnValue":false})"},
      {R"({"method":"isCancelled"})", R"({"returnValue":false})"},
      {R"({"method":"hasArgument","name":"flag"})", R"({"returnValue":true})"},
      {R"({"method":"hasArgument","name":"none"})", R"({"returnValue":false})"},
      {R"({"method":"getBooleanArgument","name":"flag"})", R"({"returnValue":true})"},
      {R"({"method":"getBooleanArgument","name":"none"})", R"({"returnValue":false})"},
      {R"({"method":"getNumberArgument","name":"count"})", R"({"returnValue":2.5})"},
      {R"({"method":"getNumberArgument","name":"none"})", R"({"returnValue":0})"},
      // Macros are expanded through the task's workflow.
      {R"({"method":"getStringArgument","name":"text"})", R"({"returnValue":"v=7"})"},
      {R"({"method":"getStringArgument","name":"none"})", R"({"returnValue":""})"},
      {R"({"method":"setStatusString","name":"page","value":"working"})", R"({"returnValue":true})"},
      {R"({"method":"setStatusNumber","name":"step","value":3})", R"({"returnValue":true})"},
      {R"({"method":"setStatus","status":"halfway"})", R"({"returnValue":true})"},
      {R"({"method":"setProgress","progress":0.5})", R"({"returnValue":true})"},
      {R"({"method":"addWarning","message":"Page_Warning_Slow"})", R"({"returnValue":true})"},
      {R"({"method":"hasWarning","warningId":"Page_Warning_Slow"})", R"({"returnValue":true})"},
      {R"({"method":"hasWarning","warningId":"Other"})", R"({"returnValue":false})"},
      {R"({"method":"getWarningCount"})", R"({"returnValue":1})"},
      {R"({"method":"getWarning","index":0})", R"({"returnValue":"Page_Warning_Slow"})"},
      {R"({"method":"getWarning","index":5})", R"({"returnValue":""})"},
      {R"({"method":"addError","message":"Page_Error_Half"})", R"({"returnValue":true})"},
      {R"({"method":"hasError","errorId":"Page_Error_Half"})", R"({"returnValue":true})"},
      {R"({"method":"getErrorCount"})", R"({"returnValue":1})"},
      {R"({"method":"getError","index":0})", R"({"returnValue":"Page_Error_Half"})"},
      {R"({"method":"print","message":"printed by the page"})", R"({"returnValue":true})"},
      {R"({"method":"log","message":"logged by the page"})", R"({"returnValue":true})"},
  });
  // Asks the task itself, so that the page's answers are not the only evidence that the error and
  // the warning were stored.
  EXPECT_EQ(Task_GetErrorCount(task), 1);
  EXPECT_EQ(Task_GetWarningCount(task), 1);
  EXPECT_EQ(log.Count("printed by the page"), 1);
  EXPECT_EQ(log.Count("logged by the page"), 1);
  // The status notes are recorded when the loop runs, so one pass comes before they are looked up.
  harness_.Pass();
  // A string value appears in quotes in the status text and a number does not: page:"working"
  // against step:3.
  EXPECT_TRUE(StatusHas("Task", id, "page:\"working\""));
  EXPECT_TRUE(StatusHas("Task", id, "step:3"));
  EXPECT_TRUE(StatusHas("Task", id, "halfway"));

  // The elapsed time is a number the page can show.
  std::string elapsed = Invoke(id, R"({"method":"getTimeElapsed"})");
  // Starts below zero so that a value which was never filled in could not pass the check that
  // follows.
  double seconds = -1;
  // The elapsed time differs from run to run, so the number is parsed out of the answer instead of
  // comparing the text.
  ASSERT_EQ(std::sscanf(elapsed.c_str(), R"({"returnValue":%lf})", &seconds), 1) << elapsed;
  EXPECT_GE(seconds, 0);

  // "complete" with its result as the text of a JSON object: the task ends
  // with the parsed result.
  RunTable(id, {{R"({"method":"complete","json":"{\"answer\":42,\"successful\":true}"})", R"({"returnValue":true})"}});
  // The task is complete as soon as the call returns, without pumping the loop first.
  EXPECT_TRUE(Task_IsComplete(task));
  int64_t answer = 0;
  ASSERT_NE(Task_GetResult(task), nullptr);
  // Reading the value as an integer shows that the text was parsed into a dictionary and not
  // stored as one string.
  EXPECT_TRUE(Dictionary_GetInt64(Task_GetResult(task), "answer", &answer));
  EXPECT_EQ(answer, 42);
  RunTable(id, {{R"({"method":"isCompleted"})", R"({"returnValue":true})"}});
  // Lets the workflow deal with the finished task before the fixture starts tearing things down.
  harness_.PumpIdle(workflow_);
}

TEST_F(WorkflowInteropTest, TaskLifeCycleAndSubActionAnswerThePage) {
  Task *task = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "hold", nullptr, nullptr, &task));
  const std::string id = Create("KVT.Task", task->header.InstanceId);
  RunTable(id, {{R"({"method":"start"})", R"({"returnValue":true})"}});
  // The start call only answers that it was accepted; the task is really running once its Start
  // note arrives, and the sub-action below is to run under a started task.
  harness_.PumpUntil([&] { return !harness_.Notes("Task", "Start", id).empty(); });
  // The action named by the argument runs as a subtask; its end answers the
  // page's callback id.
  Workflow_AddMacro(workflow_, "who", "sub");
  // The name is that of an argument, not of a task definition: onPage leads to "report" in the
  // document, which then runs and announces "hi sub" with the macro set just above.
  RunTable(id, {{R"({"method":"runSubAction","name":"onPage","callbackId":"cb-sub-1"})", R"({"returnValue":true})"}});
  ASSERT_TRUE(HeardByPage("cb-sub-1"));
  // HeardByPage only showed that the callback id arrived. Here one and the same batch must hold
  // the callback id, the type Task and the id of the parent task, so that pieces spread over
  // different batches do not pass.
  bool answered = false;
  for (const std::string &batch : batches_)
    answered = answered || (batch.find(R"("callbackId":"cb-sub-1")") != std::string::npos &&
                            batch.find(R"("type":"Task")") != std::string::npos &&
                            batch.find(id) != std::string::npos);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(StatusHas("Task", "", "hi sub"));
  // A callback id longer than the registry keeps is refused, nothing runs.
  RunTable(id, {{R"({"method":"runSubAction","name":"onPage","callbackId":")" + std::string(36, 'c') + R"("})", R"({"returnValue":false})"}});

  // Cancelling is accepted at once, but the task ends only while the loop is pumped. Afterwards it
  // counts as both cancelled and completed, so isCompleted alone does not tell a page that the
  // work was done.
  RunTable(id, {{R"({"method":"cancel"})", R"({"returnValue":true})"}});
  harness_.PumpUntil([&] { return Task_IsComplete(task); });
  RunTable(id, {{R"({"method":"isCancelled"})", R"({"returnValue":true})"},
                {R"({"method":"isCompleted"})", R"({"returnValue":true})"}});

  // "complete" with an object as its result.
  Task *second = nullptr;
  // This second task is never started. Completing it from the page still stores the result, which
  // is read right away without pumping.
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "hold", nullptr, nullptr, &second));
  const std::string second_id = Create("KVT.Task", second->header.InstanceId);
  RunTable(second_id, {{R"({"method":"complete","json":{"answer":"yes"}})", R"({"returnValue":true})"}});
  const char *value = nullptr;
  ASSERT_TRUE(Dictionary_GetString(Task_GetResult(second), "answer", &value));
  EXPECT_STREQ(value, "yes");
  harness_.PumpIdle(workflow_);
}

// ---- KVT.Workflow ----------------------------------------------------------------------------

TEST_F(WorkflowInteropTest, WorkflowMethodsActOnARealWorkflow) {
  const std::string id = Create("KVT.Workflow", workflow_->header.InstanceId);
  // Rows build on each other. The macros m=7 and n=8 make "{n}{m}" expand to "87", and this is
  // checked after the malformed addMacroJson to show that a refused text leaves the earlier macros
  // in place. The macro who=json set here is also what the plain runTask further down picks up.
  RunTable(id, {
      {R"({"method":"hasTaskDefinition","name":"hold"})", R"({"returnValue":true})"},
      {R"({"method":"hasTaskDefinition","name":"nothing"})", R"({"returnValue":false})"},
      {R"({"method":"isGlobal"})", R"({"returnValue":false})"},
      {R"({"method":"isBusy"})", R"({"returnValue":false})"},
      {R"({"method":"addMacro","key":"m","value":"7"})", R"({"returnValue":true})"},
      {R"({"method":"expandString","expand":"x{m}y"})", R"({"returnValue":"x7y"})"},
      {R"({"method":"addMacroJson","json":"{\"n\":\"8\",\"who\":\"json\"}"})", R"({"returnValue":true})"},
      {R"({"method":"addMacroJson","json":"not json"})", R"({"returnValue":false})"},
      {R"({"method":"expandString","expand":"{n}{m}"})", R"({"returnValue":"87"})"},
      {R"({"method":"setStatusString","key":"phase","value":"two"})", R"({"returnValue":true})"},
      {R"({"method":"setStatusNumber","key":"ratio","value":0.25})", R"({"returnValue":true})"},
      {R"({"method":"setStatus","status":"busy now"})", R"({"returnValue":true})"},
  });
  harness_.Pass();
  // As with tasks, the string value is quoted in the status text and the number is written plainly
  // as 0.25.
  EXPECT_TRUE(StatusHas("Workflow", id, "phase:\"two\""));
  EXPECT_TRUE(StatusHas("Workflow", id, "ratio:0.25"));
  EXPECT_TRUE(StatusHas("Workflow", id, "busy now"));

  // Events: queued, run now, with macros.
  RunTable(id, {{R"({"method":"runTaskWithMacros","name":"report","macros":{"who":"page"}})", R"({"returnValue":true})"},
                {R"({"method":"queueTaskWithMacros","name":"report","macros":"{\"who\":\"text\"}"})", R"({"returnValue":true})"},
                {R"({"method":"runTask","name":"report"})", R"({"returnValue":true})"}});
  // Each of the three runs shows a different source of macros: an object in the call gives "page",
  // JSON text in the call gives "text", and the run without macros falls back to the workflow's
  // own "json". The last one also proves that macros passed with a run do not overwrite those of
  // the workflow. The order in which the reports arrive is left open.
  ASSERT_TRUE(harness_.PumpUntil([&] {
    return StatusHas("Task", "", "hi page") && StatusHas("Task", "", "hi text") &&
           StatusHas("Task", "", "hi json");
  }));

  // The three "report" tasks have to be finished first, because the following rows expect that no
  // task of that name is queued.
  ASSERT_TRUE(harness_.PumpIdle(workflow_));
  RunTable(id, {{R"({"method":"queueTask","name":"hold"})", R"({"returnValue":true})"},
                {R"({"method":"isTaskQueued","name":"hold"})", R"({"returnValue":true})"},
                {R"({"method":"isTaskQueued","name":"report"})", R"({"returnValue":false})"}});
  // "hold" waits by itself, so it stays running through all the checks below without any timing to
  // rely on.
  Task *hold = Running("hold");
  ASSERT_NE(hold, nullptr);
  Task_AddRef(hold); // checked after the workflow let go of it
  const std::string hold_id = hold->header.InstanceId;
  // Both containsTask and hasTask find a task by its instance id, not by its definition name.
  RunTable(id, {{R"({"method":"isTaskRunning","name":"hold"})", R"({"returnValue":true})"},
                {R"({"method":"isBusy"})", R"({"returnValue":true})"},
                {R"({"method":"containsTask","instanceId":")" + hold_id + R"("})", R"({"returnValue":true})"},
                {R"({"method":"hasTask","instanceId":")" + hold_id + R"("})", R"({"returnValue":true})"},
                {R"({"method":"hasTask","instanceId":"someone-else"})", R"({"returnValue":false})"}});
  // A workflow run by one of its tasks is inside it.
  Dictionary *run = Dictionary_Create();
  Dictionary_SetString(run, "task", hold_id.c_str());
  Dictionary_SetString(run, "workflow", "InnerWorkflow");
  // No inner workflow really exists. The note alone, which ties a task id to a workflow id, is
  // what containsWorkflow must draw on: the named task belongs to this workflow, so the one it
  // runs counts as contained.
  NotificationCenter_Fire("WorkflowRun", "Run", hold_id.c_str(), run);
  Dictionary_Release(&run);
  RunTable(id, {{R"({"method":"containsWorkflow","instanceId":"InnerWorkflow"})", R"({"returnValue":true})"},
                {R"({"method":"containsWorkflow","instanceId":"Unrelated"})", R"({"returnValue":false})"}});

  RunTable(id, {{R"({"method":"cancelTasks"})", R"({"returnValue":true})"}});
  // The cancelled task leaves the workflow while the loop is pumped, so the wait comes before its
  // state is read through the reference taken above.
  ASSERT_TRUE(harness_.PumpIdle(workflow_));
  EXPECT_TRUE(Task_IsCancelled(hold));
  Task_Release(&hold);
  // Completing the workflow is announced by a note, which is looked up after another pass of the
  // loop.
  RunTable(id, {{R"({"method":"complete"})", R"({"returnValue":true})"}});
  harness_.Pass();
  EXPECT_FALSE(harness_.Notes("Workflow", "Complete", id).empty());
}

// ---- KVT.WorkflowApp / KVT.App ---------------------------------------------------------------

TEST_F(WorkflowInteropTest, ApplicationMethodsReadAndSetTheApplication) {
  // No id is asked for here, yet the instance carries the application's id, as the resolver test
  // shows for this class.
  const std::string app = Create("KVT.App");
  ASSERT_EQ(app, WorkflowApp_GetInstanceId());
  JSON *json = Json_Create();
  Dictionary *config = Dictionary_Create();
  // The parser writes what it reads into this dictionary, so the parser can be released while the
  // configuration goes on being used.
  Json_SetDictionary(json, config);
  ASSERT_TRUE(Json_ReadString(json, R"({"page": {"color": "blue"}})"));
  Json_Release(&json);
  // The object that was read sits inside the dictionary given to the parser. Unwrapping it puts
  // "page" at the top level, which is what makes the key page.color lead to "blue".
  WorkflowApp_ApplyConfig(Dictionary_Unwrap(config));
  Dictionary_Release(&config);
  // A start without any details comes first. It must be tolerated and must not keep the next start
  // of the same task from recording that it belongs to WorkflowA.
  NotificationCenter_Fire("Task", "Start", "task-a", nullptr);
  Dictionary *start = Dictionary_Create();
  Dictionary_SetString(start, "name", "run");
  Dictionary_SetString(start, "workflow", "WorkflowA");
  NotificationCenter_Fire("Task", "Start", "task-a", start);
  Dictionary_Release(&start);

  // Setters stand directly before their getters, so each pair proves a round trip. An unknown key
  // gives the caller's default, and an unknown task or command field gives an empty string. In the
  // entity rows U+00E9 is 233 in decimal, hence &#233;, and on the way back the JSON writer
  // escapes the same character with upper-case digits.
  RunTable(app, {
      {R"({"method":"getConfig","key":"page.color","defaultValue":"red"})", R"({"returnValue":"blue"})"},
      {R"({"method":"getConfig","key":"page.size","defaultValue":"big"})", R"({"returnValue":"big"})"},
      {R"({"method":"addMacro","key":"vendor","value":"Acme"})", R"({"returnValue":true})"},
      {R"({"method":"expandString","expand":"by {vendor}"})", R"({"returnValue":"by Acme"})"},
      {R"({"method":"getTaskWorkflow","task":"task-a","traverse":false})", R"({"returnValue":"WorkflowA"})"},
      {R"({"method":"getTaskWorkflow","task":"unknown","traverse":true})", R"({"returnValue":""})"},
      {R"({"method":"isTaskInWorkflow","task":"task-a","workflow":"WorkflowA","traverse":false})", R"({"returnValue":true})"},
      {R"({"method":"isTaskInWorkflow","task":"task-a","workflow":"Other","traverse":true})", R"({"returnValue":false})"},
      {R"({"method":"setRestart","restart":true})", R"({"returnValue":true})"},
      {R"({"method":"getRestart"})", R"({"returnValue":true})"},
      {R"({"method":"setRestartElevated","restartElevated":true})", R"({"returnValue":true})"},
      {R"({"method":"getRestartElevated"})", R"({"returnValue":true})"},
      {R"({"method":"setRestartPath","restartPath":"/opt/kvt/again"})", R"({"returnValue":true})"},
      {R"({"method":"getRestartPath"})", R"({"returnValue":"/opt/kvt/again"})"},
      {R"({"method":"setRestartArguments","restartArguments":"--resume"})", R"({"returnValue":true})"},
      {R"({"method":"getRestartArguments"})", R"({"returnValue":"--resume"})"},
      {R"({"method":"setPreventSystemShutdown","preventSystemShutdown":true})", R"({"returnValue":true})"},
      {R"({"method":"getPreventSystemShutdown"})", R"({"returnValue":true})"},
      {R"({"method":"setExitCode","exitCode":3})", R"({"returnValue":true})"},
      {R"({"method":"getExitCode"})", R"({"returnValue":3})"},
      {R"({"method":"isCommandFieldSet","commandField":"mode"})", R"({"returnValue":true})"},
      {R"({"method":"isCommandFieldSet","commandField":"other"})", R"({"returnValue":false})"},
      {R"({"method":"getCommandFieldValue","commandField":"mode"})", R"({"returnValue":"fast"})"},
      {R"({"method":"getCommandFieldValue","commandField":"other"})", R"({"returnValue":""})"},
      {R"({"method":"getCommandLine"})", R"({"returnValue":"host --mode=fast extra"})"},
      {R"({"method":"isElevated"})", std::string(R"({"returnValue":)") + (geteuid() == 0 ? "true" : "false") + "}"},
      {R"({"method":"isAuthenticationEnabled"})", R"({"returnValue":true})"},
      {R"({"method":"entitize","utf8String":"caf\u00e9"})", R"({"returnValue":"caf&#233;"})"},
      {R"({"method":"unentitize","entitizedString":"caf&#233;"})", R"({"returnValue":"caf\u00E9"})"},
      {R"({"method":"implode"})", R"({"returnValue":true})"},
      // A plug-in by relative path is refused.
      {R"({"method":"loadInterop","name":"sample","path":"lib/sample.so"})", R"({"returnValue":false})"},
  });
  // Unloading a library nobody loaded is answered through a notification.
  RunTable(app, {{R"({"method":"unloadInterop","name":"sample","path":"/opt/kvt/none.so"})", R"({"returnValue":true})"}});
  // Only notes sent under the application's id are taken, and exactly one is expected. The call
  // itself answered true, so the failure shows only in the note's successful member.
  auto unloads = harness_.Notes("Interop", "Unload", app);
  ASSERT_EQ(unloads.size(), 1u);
  EXPECT_NE(unloads[0].info.find("successful:false"), std::string::npos) << unloads[0].info;
  // From here the application is asked directly, to show that the page's setters changed the real
  // state and not a copy kept by the instance.
  EXPECT_EQ(WorkflowApp_GetExitCode(), 3);
  EXPECT_TRUE(WorkflowApp_GetPreventSystemShutdown());
  char macro[64] = "";
  ASSERT_TRUE(WorkflowApp_ExpandMacros("{vendor}", macro, sizeof(macro)));
  EXPECT_STREQ(macro, "Acme");

  // The command line's words as the application counts them.
  char word[64] = "";
  // The expected values come from the application's own accessors, so the test does not fix how
  // the words are counted. The word is put into the expected JSON without escaping, which works
  // because the command line from SetUp has no quotes or backslashes.
  ASSERT_TRUE(WorkflowApp_GetArgument(0, word, sizeof(word)));
  RunTable(app, {{R"({"method":"getCommandFieldCount"})", "{\"returnValue\":" + std::to_string(WorkflowApp_GetArgumentCount()) + "}"},
                 {R"({"method":"getCommandField","index":0})", "{\"returnValue\":\"" + std::string(word) + "\"}"}});

  // Clocks: numbers in order.
  double start_time = -1, now = -1, run_time = -1;
  // All three variables start at -1, so a failed call or an answer that is not a number leaves
  // them there. The string returned by Invoke is a temporary, but it lives until the end of the
  // full statement, long enough for sscanf to read it.
  std::sscanf(Invoke(app, R"({"method":"getStartTime"})").c_str(), R"({"returnValue":%lf})", &start_time);
  std::sscanf(Invoke(app, R"({"method":"getCurrentTime"})").c_str(), R"({"returnValue":%lf})", &now);
  std::sscanf(Invoke(app, R"({"method":"getRunningTime"})").c_str(), R"({"returnValue":%lf})", &run_time);
  EXPECT_GE(start_time, 0);
  // Only the order is checked, since the values themselves depend on when the test runs.
  EXPECT_GE(now, start_time);
  EXPECT_GE(run_time, 0);

  // Logs and crash reports.
  LogCapture log(harness_.home.Join("app.log"));
  // getLogPath answers the file opened by the capture just above, which makes the path
  // predictable. Both debugPrint and log must write exactly one line into that file.
  RunTable(app, {{R"({"method":"debugPrint","message":"line from the page"})", R"({"returnValue":true})"},
                 {R"({"method":"log","message":"debug from the page"})", R"({"returnValue":true})"},
                 {R"({"method":"getLogPath"})", "{\"returnValue\":\"" + harness_.home.Join("app.log") + "\"}"},
                 {R"({"method":"getDebugFlags"})", "{\"returnValue\":" + std::to_string(WorkflowApp_GetDebugFlags()) + "}"}});
  EXPECT_EQ(log.Count("line from the page"), 1);
  EXPECT_EQ(log.Count("debug from the page"), 1);
  // Sending is switched off in SetUp, so a queued event stays in the queue and the report can be
  // proved by the count going up by one.
  int32_t queued = Analytics_GetQueueCount();
  Invoke(app, R"({"method":"onCrashDump","format":"page","info":{"reason":"test"}})");
  EXPECT_EQ(Analytics_GetQueueCount(), queued + 1);
  Dictionary *events = Dictionary_Create();
  // Takes the queued events over into a dictionary owned by the test, so they can be written out
  // as JSON and searched.
  Analytics_MoveQueued(events);
  JSON *writer = Json_Create();
  Json_SetDictionary(writer, events);
  char text[4096] = "";
  int32_t written = 0;
  // The last byte of the buffer is held back from the writer. The buffer starts out zeroed, so the
  // text stays terminated for the string built from it below.
  Json_WriteBuffer(writer, text, sizeof(text) - 1, &written);
  Json_Release(&writer);
  Dictionary_Release(&events);
  EXPECT_NE(std::string(text).find("CrashDump"), std::string::npos) << text;

  // Both names reach the same single instance.
  EXPECT_EQ(Create("KVT.WorkflowApp", "another"), app);
}

// Documents signed outside the program by python3-jwcrypto with an RSA key
// ("key": its SubjectPublicKeyInfo) and another key ("other").
const char kJwsScript[] = R"(
import base64, json, warnings
warnings.simplefilter("ignore")
from jwcrypto import jwk, jws
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives import serialization
def spki(key): return base64.b64encode(key.public_key().public_bytes(
    serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)).decode()
key = rsa.generate_private_key(65537, 2048)
other = rsa.generate_private_key(65537, 2048)
signer = jws.JWS(json.dumps({"iss": "vendor"}).encode())
signer.add_signature(jwk.JWK.from_pyca(key), alg="RS256", protected=json.dumps({"alg": "RS256"}))
print(json.dumps({"key": spki(key), "other": spki(other), "token": signer.serialize(compact=True)}))
)";

// The script prints one JSON object with two public keys and a compact token signed with the
// private half of "key". Checks against "key" must therefore succeed and checks against "other"
// must fail, although both are valid RSA keys of the same size.
TEST_F(WorkflowInteropTest, SignaturesAreCheckedWithKeysAndStores) {
  std::string out;
  // Needs a Python with the jwcrypto and cryptography packages; without them the script fails and
  // the test stops here.
  ASSERT_TRUE(Python_Run(kJwsScript, {}, "", &out));
  JSON *json = Json_Create();
  Dictionary *root = Dictionary_Create();
  Json_SetDictionary(json, root);
  ASSERT_TRUE(Json_ReadString(json, out.c_str()));
  Json_Release(&json);
  // The three strings are read out of this dictionary, so root is kept until the last check is
  // done and released at the end.
  Dictionary *fixture = Dictionary_Unwrap(root);
  const char *key = nullptr, *other = nullptr, *token = nullptr;
  ASSERT_TRUE(Dictionary_GetString(fixture, "key", &key));
  ASSERT_TRUE(Dictionary_GetString(fixture, "other", &other));
  ASSERT_TRUE(Dictionary_GetString(fixture, "token", &token));
  // A store is filled with the same base64 text that jwsVerifyKey takes directly, so the rows can
  // compare both ways of supplying a key.
  ASSERT_TRUE(WorkflowApp_AddKeyStore("docs", key));
  ASSERT_TRUE(WorkflowApp_AddKeyStore("others", other));
  const std::string app = Create("KVT.WorkflowApp");
  const std::string t = token;
  // A wrong key, an unreadable key and an unreadable document all answer false; the call itself
  // does not fail. verifyAppJws and jwsVerifyKeyStore both look up a store by name. The values are
  // pasted into the JSON as they are, because base64 text and compact tokens contain nothing that
  // needs escaping.
  RunTable(app, {
      {R"({"method":"jwsVerifyKey","signature":")" + t + R"(","key":")" + key + R"("})", R"({"returnValue":true})"},
      {R"({"method":"jwsVerifyKey","signature":")" + t + R"(","key":")" + other + R"("})", R"({"returnValue":false})"},
      {R"({"method":"jwsVerifyKey","signature":")" + t + R"(","key":"not base64!"})", R"({"returnValue":false})"},
      {R"({"method":"verifyAppJws","signature":")" + t + R"(","store":"docs"})", R"({"returnValue":true})"},
      {R"({"method":"jwsVerifyKeyStore","signature":")" + t + R"(","store":"docs"})", R"({"returnValue":true})"},
      {R"({"method":"jwsVerifyKeyStore","signature":")" + t + R"(","store":"others"})", R"({"returnValue":false})"},
      {R"({"method":"verifyAppJws","signature":"not a document","store":"docs"})", R"({"returnValue":false})"},
  });
  Dictionary_Release(&root);
}

// ---- KVT.ScriptTaskHandler and KVT.Wmi ------------------------------------------------------------

TEST_F(WorkflowInteropTest, ScriptTaskTypesJoinAndLeaveTheApplicationList) {
  const std::string id = Create("KVT.ScriptTaskHandler");
  TaskTypeList *types = WorkflowApp_GetTaskTypeList();
  // SetUp has already put types into this list, so the test compares against the count at this
  // point and not against a fixed number.
  int32_t count = TaskTypeList_GetCount(types);
  RunTable(id, {{R"({"method":"register","name":"PageWork"})", R"({"returnValue":true})"}});
  EXPECT_TRUE(TaskTypeList_IsScriptType(types, "PageWork"));
  EXPECT_EQ(TaskTypeList_GetCount(types), count + 1);
  // Names are matched without regard to case when a type is removed: "pagework" takes out
  // "PageWork". The second call then finds nothing and answers false, which is not a failed call.
  RunTable(id, {{R"({"method":"unregister","name":"pagework"})", R"({"returnValue":true})"},
                {R"({"method":"unregister","name":"PageWork"})", R"({"returnValue":false})"}});
  // Back at the starting count, so the second unregister did not remove some other type.
  EXPECT_EQ(TaskTypeList_GetCount(types), count);
}

// The query routine is a plain function without a user pointer, so what it saw can only be passed
// to the test through globals.
int g_wmi_calls = 0;
std::string g_wmi_seen;

// Stands in for a working query: it notes its arguments and adds two entries.
bool FindTwoDisks(const char *name_space, const char *query, Dictionary *items) {
  g_wmi_calls++;
  g_wmi_seen = std::string(name_space) + "|" + query;
  for (const char *name : {"sda", "sdb"}) {
    Dictionary *item = nullptr;
    // The entry is added without a name, which makes the items come out as a JSON array. It is
    // created inside items and filled afterwards through the pointer handed back.
    Dictionary_AddDictionary(items, nullptr, &item, nullptr);
    Dictionary_SetString(item, "Name", name);
  }
  return true;
}

// Adds one entry and then reports failure, to show what becomes of results gathered before the
// error.
bool FailAfterOne(const char *, const char *, Dictionary *items) {
  Dictionary *item = nullptr;
  Dictionary_AddDictionary(items, nullptr, &item, nullptr);
  Dictionary_SetString(item, "Name", "partial");
  return false;
}

// One instance is used throughout while the routine behind it is exchanged, so the routine in
// force at the time of the call must be the one that runs. Success adds nothing to the answer;
// only a failure brings the extra member successful:false.
TEST_F(WorkflowInteropTest, WmiQueryAnswersAListAndMarksFailures) {
  // The counter is global and would keep its value if the test were repeated in the same process.
  g_wmi_calls = 0;
  const std::string id = Create("KVT.Wmi");
  // No query routine yet: an empty List, marked unsuccessful.
  RunTable(id, {{R"({"method":"query","server":"","query":"SELECT * FROM Win32_DiskDrive"})",
                 R"({"returnValue":[],"successful":false})"}});
  WorkflowInterop_SetWmiQuery(FindTwoDisks);
  // The doubled backslash belongs to the JSON text, since the raw literal passes it on unchanged.
  // After parsing, the routine sees a single one, as the comparison below expects.
  RunTable(id, {{R"({"method":"query","server":"root\\cimv2","query":"SELECT Name FROM Win32_DiskDrive"})",
                 R"({"returnValue":[{"Name":"sda"},{"Name":"sdb"}]})"}});
  EXPECT_EQ(g_wmi_calls, 1);
  EXPECT_EQ(g_wmi_seen, "root\\cimv2|SELECT Name FROM Win32_DiskDrive");
  // A failed query keeps what it found and says it failed.
  WorkflowInterop_SetWmiQuery(FailAfterOne);
  RunTable(id, {{R"({"method":"query","server":"","query":"SELECT bad"})",
                 R"({"returnValue":[{"Name":"partial"}],"successful":false})"}});
}

// ---- Bad calls -----------------------------------------------------------------------------------

TEST_F(WorkflowInteropTest, BadCallsAreRefusedWithTheGettersMessages) {
  Task *task = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "hold", nullptr, nullptr, &task));
  const std::string task_id = Create("KVT.Task", task->header.InstanceId);
  const std::string workflow_id = Create("KVT.Workflow", workflow_->header.InstanceId);
  const std::string app = Create("KVT.App");
  const std::string handlers = Create("KVT.ScriptTaskHandler");
  const std::string wmi = Create("KVT.Wmi");
  // Taken before the refused calls so that the end of the test can show that none of them
  // registered a type.
  const int32_t types = TaskTypeList_GetCount(WorkflowApp_GetTaskTypeList());
  LogCapture log(harness_.home.Join("bad.log"));
  // One refused call and the log line it must produce, which names the class, the method and the
  // parameter.
  struct Row {
    std::string id;
    std::string call;
    std::string message; // "" when the call fails without a parameter message
  };
  // Types are not converted: "0" is no index and "half" no progress. Macros for a run may be an
  // object or text, but addMacroJson takes text only. Text that has the right type but does not
  // parse, as in "{not json", fails without a parameter message. The class part of a message can
  // differ from the name the page used: an instance of KVT.App reports as WorkflowApp.
  const std::vector<Row> rows = {
      {task_id, R"({"method":"setStatusString","name":"a"})", "Parameter missing (Task.setStatusString::value)"},
      {task_id, R"({"method":"setProgress","progress":"half"})", "Incorrect parameter type (Task.setProgress::progress)"},
      {task_id, R"({"method":"getError","index":"0"})", "Incorrect parameter type (Task.getError::index)"},
      {task_id, R"({"method":"complete"})", "Parameter missing (Task.complete::json)"},
      {task_id, R"({"method":"complete","json":7})", "Incorrect parameter type (Task.complete::json)"},
      {task_id, R"({"method":"complete","json":"{not json"})", ""},
      {task_id, R"({"method":"runSubAction","name":"x"})", "Parameter missing (Task.runSubAction::callbackId)"},
      {workflow_id, R"({"method":"runTaskWithMacros","name":"report","macros":5})", "Incorrect parameter type (Workflow.runTaskWithMacros::macros)"},
      {workflow_id, R"({"method":"containsTask"})", "Parameter missing (Workflow.containsTask::instanceId)"},
      {workflow_id, R"({"method":"addMacroJson","json":{"a":"b"}})", "Incorrect parameter type (Workflow.addMacroJson::json)"},
      {app, R"({"method":"isTaskInWorkflow","task":"t","workflow":"w","traverse":"yes"})", "Incorrect parameter type (WorkflowApp.isTaskInWorkflow::traverse)"},
      {app, R"({"method":"setExitCode"})", "Parameter missing (WorkflowApp.setExitCode::exitCode)"},
      {app, R"({"method":"onCrashDump","format":"page","info":[1]})", "Incorrect parameter type (WorkflowApp.onCrashDump::info)"},
      {handlers, R"({"method":"register","name":1})", "Incorrect parameter type (ScriptTaskHandler.register::name)"},
      {wmi, R"({"method":"query","server":""})", "Parameter missing (WMI.query::query)"},
      {wmi, R"({"method":"query","query":"SELECT","server":false})", "Incorrect parameter type (WMI.query::server)"},
      // Unknown methods and calls without a method name.
      {task_id, R"({"method":"noSuchMethod"})", ""},
      {workflow_id, R"({"name":"hold"})", ""},
      {app, R"({"method":"addMacroJson","json":"{}"})", ""},
      {wmi, R"({"method":"register","name":"x"})", ""},
  };
  for (const Row &row : rows) {
    // The exact text "(failed)" is required, so a refused call may not leave a partial answer
    // behind either.
    EXPECT_EQ(Invoke(row.id, row.call), "(failed)") << row.call;
    if (!row.message.empty()) {
      // Every message in the table is different, so a count of one ties the line to this row and
      // shows that it is not logged twice.
      EXPECT_EQ(log.Count(row.message), 1) << row.message;
    }
  }
  // Nothing the refused calls named was done.
  EXPECT_FALSE(Task_IsComplete(task));
  // The refused calls touched this task several times, among them a getError with a bad index;
  // reading or failing must not itself add an error to it.
  EXPECT_EQ(Task_GetErrorCount(task), 0);
  EXPECT_EQ(TaskTypeList_GetCount(WorkflowApp_GetTaskTypeList()), types);
  Workflow_RemoveTask(workflow_, task);
}

// The call is not meant to return, so it runs in a child process and the parent only checks that
// the child died.
TEST_F(WorkflowInteropTest, CrashMethodEndsTheProcess) {
  // In this style googletest starts the test program again for the child instead of going on from
  // a bare fork, which matters when the modules may have threads running. The child therefore goes
  // through SetUp itself before it reaches the statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string app = Create("KVT.App");
  EXPECT_DEATH(Invoke(app, R"({"method":"crash"})"), "");
}

} // namespace
