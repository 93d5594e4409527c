// Script tasks: type names registered as page scripts do, tasks of those types
// run from real workflow documents and are driven through the task the way
// the page script's calls drive them, with the main loop's pump.
#include "workflow/scripttaskhandler.h"

#include <gtest/gtest.h>

#include <string>

#include "core/core-class.h"
#include "tests/support/log_capture.h"
#include "tests/support/workflow_harness.h"
#include "workflow/workflowapp.h"

namespace {

const char kDocument[] = R"({
  "work": {"type": "PageWork", "title": "Page work", "success": "after"},
  "after": {"type": "Probe", "report": "after ran"},
  "other": {"type": "pagework"},
  "load": {"type": "Probe", "mode": "spawn", "count": 1, "child": "work"}
})";

struct ScriptTaskFixture : ::testing::Test {
  WorkflowHarness harness;
  Workflow *workflow = nullptr;

  void SetUp() override {
    workflow = Workflow_Create();
    ASSERT_TRUE(Workflow_LoadJson(workflow, kDocument, sizeof(kDocument) - 1, false));
  }
  void TearDown() override {
    if (workflow != nullptr) Workflow_Release(&workflow);
    harness.Pass();
  }
  static TaskTypeList *Types() { return WorkflowApp_GetTaskTypeList(); }
  // The running task of the definition, once its start was announced.
  Task *Running(const char *name) {
    Task *task = nullptr;
    harness.PumpUntil([&] {
      return Workflow_FindTaskByName(workflow, name, &task) &&
             !harness.Notes("Task", "Start", task->header.InstanceId).empty();
    });
    return task;
  }
};

TEST_F(ScriptTaskFixture, RegisteredTypeRunsUntilThePageCompletesIt) {
  ASSERT_TRUE(ScriptTask_RegisterHandler("PageWork"));
  EXPECT_TRUE(TaskTypeList_IsScriptType(Types(), "PageWork"));
  bool done = false;
  Workflow_QueueEvent(
      workflow, "work", nullptr, &done, [](Workflow *, void *user, Dictionary *) {
        *static_cast<bool *>(user) = true;
      });
  Task *task = Running("work");
  ASSERT_NE(task, nullptr);
  // The announcement carries what a page script recognises the task by.
  std::string start = harness.Notes("Task", "Start", task->header.InstanceId)[0].info;
  EXPECT_NE(start.find("type:\"PageWork\""), std::string::npos) << start;
  // The handler is a registered object that does nothing by itself.
  ScriptTask *handler = static_cast<ScriptTask *>(Task_GetHandler(task));
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->header.ClassId, SCRIPT_TASK_CLASS_ID);
  EXPECT_EQ(handler->task, task);
  EXPECT_EQ(Class_ConvertFromInstanceId(handler->header.InstanceId), handler);
  EXPECT_FALSE(Task_GetCancelDelayed(task));
  for (int i = 0; i < 20; i++) harness.Pass();
  EXPECT_FALSE(Task_IsComplete(task));
  EXPECT_FALSE(done);
  // What the page script's calls do through the task.
  Task_ReportStatusString(task, "page", "working");
  Task_ReportProgress(task, 0.5);
  Task_Complete(task, nullptr);
  ASSERT_TRUE(harness.PumpUntil([&] { return done; }));
  harness.PumpIdle(workflow);
  bool after_ran = false;
  for (const NoteRecord &note : harness.Notes("Task", "Status"))
    after_ran = after_ran || note.info.find("after ran") != std::string::npos;
  EXPECT_TRUE(after_ran); // the outcome branch ran as for a native task
}

TEST_F(ScriptTaskFixture, CancelCompletesAtOnceWithCancelled) {
  ASSERT_TRUE(ScriptTask_RegisterHandler("PageWork"));
  Task *task = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow, "work", nullptr, nullptr, &task));
  ASSERT_TRUE(Task_Start(task));
  for (int i = 0; i < 5; i++) harness.Pass();
  EXPECT_FALSE(Task_IsComplete(task));
  EXPECT_TRUE(Task_Cancel(task));
  EXPECT_TRUE(Task_IsComplete(task));
  EXPECT_TRUE(Task_IsCancelled(task));
  ASSERT_EQ(Task_GetErrorCount(task), 1);
  EXPECT_STREQ(Task_GetError(task, 0), "Task_Error_Cancelled");
}

TEST_F(ScriptTaskFixture, WorkflowCancelDuringLoadCancelsThePageLeaf) {
  ASSERT_TRUE(ScriptTask_RegisterHandler("PageWork"));
  std::string result;
  Workflow_QueueEvent(workflow, "load", nullptr, &result,
                      [](Workflow *, void *user, Dictionary *r) {
                        *static_cast<std::string *>(user) = r != nullptr ? "ended" : "-";
                      });
  Task *task = Running("work");
  ASSERT_NE(task, nullptr);
  EXPECT_FALSE(Workflow_Cancel(workflow)); // a running load is not cancelled...
  EXPECT_TRUE(Task_IsCancelled(task));    // ...but its page leaf is, at once
  EXPECT_TRUE(Task_IsComplete(task));
  ASSERT_TRUE(harness.PumpIdle(workflow));
  EXPECT_EQ(result, "ended");
}

TEST_F(ScriptTaskFixture, UnregisteringLeavesLiveTasksWhole) {
  LogCapture log(harness.home.Join("kvt.log"));
  ASSERT_TRUE(ScriptTask_RegisterHandler("PageWork"));
  Task *running = nullptr;
  Task *waiting = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow, "work", nullptr, nullptr, &running));
  ASSERT_TRUE(Workflow_CreateTask(workflow, "other", nullptr, nullptr, &waiting)); // any case
  ASSERT_TRUE(Task_Start(running));
  harness.Pass();
  int32_t count = TaskTypeList_GetCount(Types());
  ASSERT_TRUE(ScriptTask_UnregisterHandler("PAGEWORK"));
  EXPECT_EQ(TaskTypeList_GetCount(Types()), count - 1);
  // The tasks keep their type and handlers; ASan sees no freed record used.
  EXPECT_STREQ(Task_GetType(running), "PageWork");
  EXPECT_EQ(static_cast<ScriptTask *>(Task_GetHandler(waiting))->task, waiting);
  Task_ReportStatusText(running, "still here");
  Task_Complete(running, nullptr);
  harness.PumpIdle(workflow);
  EXPECT_TRUE(Task_IsComplete(running));
  EXPECT_TRUE(Task_Start(waiting));
  EXPECT_TRUE(Task_Cancel(waiting));
  EXPECT_TRUE(Workflow_RemoveTask(workflow, waiting));
  // New tasks of the name find no type any more.
  Task *again = nullptr;
  EXPECT_FALSE(Workflow_CreateTask(workflow, "work", nullptr, nullptr, &again));
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(log.Count("Cannot find task handler for task type (PageWork)"), 1);
  Workflow_RemoveAllTasks(workflow);
}

TEST_F(ScriptTaskFixture, RegistrationRules) {
  int32_t count = TaskTypeList_GetCount(Types());
  // Never registered: false, nothing changes.
  EXPECT_FALSE(ScriptTask_UnregisterHandler("NeverRegistered"));
  EXPECT_EQ(TaskTypeList_GetCount(Types()), count);
  // A repeated name is one entry.
  EXPECT_TRUE(ScriptTask_RegisterHandler("PageWork"));
  EXPECT_TRUE(ScriptTask_RegisterHandler("PageWork"));
  EXPECT_EQ(TaskTypeList_GetCount(Types()), count + 1);
  EXPECT_TRUE(ScriptTask_UnregisterHandler("PageWork"));
  EXPECT_FALSE(ScriptTask_UnregisterHandler("PageWork"));
  EXPECT_EQ(TaskTypeList_GetCount(Types()), count);
}

TEST_F(ScriptTaskFixture, BadNamesAreRefused) {
  LogCapture log(harness.home.Join("kvt.log"));
  int32_t count = TaskTypeList_GetCount(Types());
  std::string fits(TASK_TYPE_NAME_SIZE - 1, 'n');
  std::string too_long = fits + "X";
  // A cut name would be a different type: refused with a log line.
  EXPECT_FALSE(ScriptTask_RegisterHandler(too_long.c_str()));
  EXPECT_EQ(TaskTypeList_GetCount(Types()), count);
  EXPECT_EQ(log.Count("Script task type name too long"), 1);
  EXPECT_FALSE(ScriptTask_UnregisterHandler(too_long.c_str()));
  // The longest name that fits works end to end.
  ASSERT_TRUE(ScriptTask_RegisterHandler(fits.c_str()));
  std::string doc = "{\"long\": {\"type\": \"" + fits + "\"}}";
  ASSERT_TRUE(Workflow_LoadJson(workflow, doc.c_str(), static_cast<int32_t>(doc.size()), true));
  Task *task = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow, "long", nullptr, nullptr, &task));
  EXPECT_EQ(std::string(Task_GetType(task)), fits);
  EXPECT_TRUE(ScriptTask_UnregisterHandler(fits.c_str()));
  Workflow_RemoveAllTasks(workflow);
  // Without the application's list there is nowhere to register.
  TaskTypeList *types = Types();
  Class_AddRef(types);
  WorkflowApp_SetTaskTypeList(nullptr);
  EXPECT_FALSE(ScriptTask_RegisterHandler("PageWork"));
  EXPECT_FALSE(ScriptTask_UnregisterHandler("PageWork"));
  WorkflowApp_SetTaskTypeList(types);
  TaskTypeList_Release(&types);
}

} // namespace
