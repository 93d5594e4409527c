// Worker tasks: a task type of the tests' own runs its body on a real thread
// through WorkerTask, in the calling order every task type uses, while the
// test pumps the "Global" event queue and the notification center as the main
// loop does.
#include "workflow/workert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/linux/platform.h"
#include "core/testoverride.h"
#include "core/thread.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/workflow_harness.h"

namespace {

// What the bodies and callbacks of the "Blocking" type saw. Kept outside the
// type objects, which go with their tasks.
struct Journal {
  std::atomic<bool> gate_open{false};
  std::atomic<int> bodies_started{0};
  std::atomic<int> bodies_ended{0};
  std::atomic<uint32_t> body_thread{0};
  std::string body_comm; // written by the body before its hand-off
  int completions = 0;
  int cancels = 0;
  int objects = 0;
  std::vector<std::string> task_log;
};
Journal *g_journal = nullptr;

// "Blocking": requires "path"; the body waits for the journal's gate (or its
// thread's stop signal) when "hold" is true, then records "errorCode" through
// WorkerTask_SetErrorCode. "noCancel": no cancel callback.
struct BlockingType {
  Task *task;
  WorkerTask *worker;
  bool hold;
  double error_code;
  std::atomic<bool> stop;
};

const char *PlatformName(int32_t code) { return Platform_ErrorName(static_cast<uint32_t>(code)); }

bool BlockingStart(WorkerTask *worker, void *user) {
  BlockingType *self = static_cast<BlockingType *>(user);
  if (!WorkerTask_RequireArg(worker, "path")) return false;
  self->hold = false;
  Task_GetArgBool(self->task, "hold", &self->hold);
  self->error_code = 0;
  Task_GetArgNumber(self->task, "errorCode", &self->error_code);
  return true;
}

std::string ReadText(const std::string &path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

void BlockingRun(WorkerTask *worker, void *user) {
  BlockingType *self = static_cast<BlockingType *>(user);
  g_journal->body_thread = Thread_GetCurrentId();
  g_journal->body_comm = ReadText("/proc/thread-self/comm");
  g_journal->bodies_started++;
  while (self->hold && !g_journal->gate_open && !Thread_WaitForStop(0))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (self->error_code != 0)
    WorkerTask_SetErrorCode(worker, "Platform_Error", static_cast<int32_t>(self->error_code),
                            PlatformName);
  g_journal->bodies_ended++;
}

bool BlockingCancel(WorkerTask *, void *user) {
  BlockingType *self = static_cast<BlockingType *>(user);
  g_journal->cancels++;
  Task_AddError(self->task, "Task_Error_Cancelled");
  self->stop = true;
  return true;
}

void BlockingComplete(WorkerTask *worker, void *user) {
  BlockingType *self = static_cast<BlockingType *>(user);
  g_journal->completions++;
  if (!Task_IsCancelled(self->task) && WorkerTask_HasError(worker))
    Task_AddError(self->task, WorkerTask_GetError(worker));
  Task_Complete(self->task, nullptr);
}

void BlockingLog(void *, const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  g_journal->task_log.push_back(line);
}

void *BlockingCreate(Task *task) {
  BlockingType *self = new BlockingType{task, WorkerTask_Create(), false, 0, {false}};
  g_journal->objects++;
  Task_SetLogCallback(task, nullptr, BlockingLog);
  WorkerTask_SetTask(self->worker, task);
  WorkerTask_SetStartCallback(self->worker, self, BlockingStart);
  WorkerTask_SetRunCallback(self->worker, self, BlockingRun);
  bool no_cancel = false;
  if (!Task_GetArgBool(task, "noCancel", &no_cancel) || !no_cancel)
    WorkerTask_SetCancelCallback(self->worker, self, BlockingCancel);
  WorkerTask_SetCompleteCallback(self->worker, self, BlockingComplete);
  return self;
}

void BlockingRelease(void *handler_address) {
  BlockingType **address = static_cast<BlockingType **>(handler_address);
  BlockingType *self = *address;
  WorkerTask_Join(self->worker);
  WorkerTask_Release(&self->worker);
  delete self;
  g_journal->objects--;
  *address = nullptr;
}

void BlockingAddRef(void *) {}

const TaskInterface kBlockingType = {"Blocking", BlockingCreate, BlockingAddRef, BlockingRelease};

// The ids of the process's threads whose name is "WorkerTask".
std::vector<uint32_t> WorkerThreads() {
  std::vector<uint32_t> ids;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
    if (ReadText(entry.path().string() + "/comm") == "WorkerTask")
      ids.push_back(static_cast<uint32_t>(std::stoul(entry.path().filename().string())));
  }
  return ids;
}

struct WorkerTaskFixture : ::testing::Test {
  WorkflowHarness harness;
  Journal journal;
  Workflow *workflow = nullptr;

  void SetUp() override {
    g_journal = &journal;
    workflow = Workflow_Create();
    ASSERT_TRUE(Workflow_AddTaskType(workflow, &kBlockingType));
    const char doc[] = R"({"copy": {"type": "Blocking", "path": "/tmp/x"},
                           "held": {"type": "Blocking", "path": "/tmp/x", "hold": true},
                           "failing": {"type": "Blocking", "path": "/tmp/x", "errorCode": 5},
                           "heldFailing": {"type": "Blocking", "path": "/tmp/x", "hold": true,
                                           "errorCode": 5},
                           "bare": {"type": "Blocking", "path": "/tmp/x", "hold": true,
                                    "noCancel": true, "errorCode": 5},
                           "noPath": {"type": "Blocking"}})";
    ASSERT_TRUE(Workflow_LoadJson(workflow, doc, sizeof(doc) - 1, false));
  }
  void TearDown() override {
    journal.gate_open = true;
    if (workflow != nullptr) Workflow_Release(&workflow);
    harness.Pass();
    TestOverride_Clear();
    EXPECT_EQ(journal.objects, 0);
    EXPECT_TRUE(WorkerThreads().empty());
    g_journal = nullptr;
  }

  // A task of the definition, started; its start notification not yet heard.
  Task *Start(const char *name) {
    Task *task = nullptr;
    EXPECT_TRUE(Workflow_CreateTask(workflow, name, nullptr, nullptr, &task));
    if (task != nullptr) {
      EXPECT_TRUE(Task_Start(task));
    }
    return task;
  }
  bool PumpUntilComplete(Task *task) {
    return harness.PumpUntil([&] { return Task_IsComplete(task); });
  }
  static std::string Errors(Task *task) {
    std::string text;
    for (int32_t i = 0; i < Task_GetErrorCount(task); i++)
      text += std::string(i > 0 ? "," : "") + Task_GetError(task, i);
    return text;
  }
  int EndNotes(Task *task) {
    return static_cast<int>(harness.Notes("Task", "End", task->header.InstanceId).size());
  }
};

TEST_F(WorkerTaskFixture, BodyRunsOnThreadNamedWorkerTaskAndHandsItsEndToTheMainThread) {
  Task *task = Start("held");
  harness.PumpUntil([&] { return journal.bodies_started == 1; });
  // Seen from outside while the body holds: one thread of that name, the body's.
  EXPECT_EQ(WorkerThreads(), std::vector<uint32_t>({journal.body_thread.load()}));
  EXPECT_NE(journal.body_thread.load(), Thread_GetMainId());
  EXPECT_FALSE(Task_IsComplete(task));
  journal.gate_open = true;
  ASSERT_TRUE(PumpUntilComplete(task));
  EXPECT_EQ(journal.body_comm, "WorkerTask");
  EXPECT_EQ(journal.completions, 1);
  EXPECT_EQ(Errors(task), "");
  // The completion came through the event queue, after the body had ended.
  EXPECT_EQ(journal.bodies_ended, 1);
}

TEST_F(WorkerTaskFixture, EventRunsTheTaskToItsOutcome) {
  std::string copy = RunEventToEnd(harness, workflow, "copy");
  EXPECT_NE(copy.find("successful:true"), std::string::npos) << copy;
  std::string failing = RunEventToEnd(harness, workflow, "failing");
  EXPECT_NE(failing.find("successful:false"), std::string::npos) << failing;
  EXPECT_NE(failing.find("Platform_Error_AccessDenied"), std::string::npos) << failing;
  EXPECT_EQ(journal.bodies_ended, 2);
}

TEST_F(WorkerTaskFixture, MissingArgumentCompletesDuringStartWithoutThread) {
  Task *task = Start("noPath");
  harness.Pass(); // delivers ("Task", "Start")
  EXPECT_TRUE(Task_IsComplete(task));
  EXPECT_EQ(Errors(task), "Task_Error_MissingArg");
  EXPECT_EQ(journal.bodies_started, 0);
  EXPECT_EQ(journal.completions, 1);
  BlockingType *handler = static_cast<BlockingType *>(Task_GetHandler(task));
  EXPECT_EQ(handler->worker->thread, nullptr);
  EXPECT_FALSE(handler->worker->require_join);
  EXPECT_TRUE(WorkerThreads().empty());
  bool logged = false;
  for (const std::string &line : journal.task_log)
    logged = logged || line.find("path argument not defined") != std::string::npos;
  EXPECT_TRUE(logged);
  // Deleting it joins nothing and does not abort.
  EXPECT_TRUE(Workflow_RemoveTask(workflow, task));
  EXPECT_EQ(journal.objects, 0);
}

TEST_F(WorkerTaskFixture, CancelWithCallbackWaitsForTheBodyAndKeepsOnlyTheCancel) {
  Task *task = Start("heldFailing");
  harness.PumpUntil([&] { return journal.bodies_started == 1; });
  EXPECT_TRUE(Task_Cancel(task));
  for (int i = 0; i < 20; i++) harness.Pass();
  EXPECT_EQ(journal.cancels, 1);
  EXPECT_FALSE(Task_IsComplete(task)); // the body still holds
  journal.gate_open = true;
  ASSERT_TRUE(PumpUntilComplete(task));
  EXPECT_EQ(journal.completions, 1);
  // The body's error came after the cancel: only the cancel stands.
  EXPECT_EQ(Errors(task), "Task_Error_Cancelled");
  EXPECT_TRUE(Task_IsCancelled(task));
}

TEST_F(WorkerTaskFixture, CancelWithoutCallbackCompletesAtOnceAndTheLateCompletionDoesNothing) {
  Task *task = Start("bare");
  harness.PumpUntil([&] { return journal.bodies_started == 1; });
  EXPECT_TRUE(Task_Cancel(task));
  EXPECT_TRUE(Task_IsComplete(task));
  EXPECT_EQ(Errors(task), "Task_Error_Cancelled");
  EXPECT_EQ(journal.completions, 0);
  // The body finishes unobserved; its completion still runs, and changes nothing.
  journal.gate_open = true;
  ASSERT_TRUE(harness.PumpUntil([&] { return journal.completions == 1; }));
  for (int i = 0; i < 5; i++) harness.Pass();
  EXPECT_EQ(Errors(task), "Task_Error_Cancelled");
  EXPECT_EQ(EndNotes(task), 1);
}

TEST_F(WorkerTaskFixture, ReleaseWithCompletionQueuedDropsIt) {
  Task *task = Start("copy");
  // Only the notification pass: the start is heard, the queue is not flushed.
  NotificationCenter_Process();
  BlockingType *handler = static_cast<BlockingType *>(Task_GetHandler(task));
  ASSERT_TRUE(handler->worker->require_join);
  // After the join the body has posted its completion on the "Global" queue.
  WorkerTask_Join(handler->worker);
  EXPECT_EQ(journal.bodies_ended, 1);
  EXPECT_TRUE(Workflow_RemoveTask(workflow, task)); // releases the worker
  for (int i = 0; i < 5; i++) harness.Pass();
  EXPECT_EQ(journal.completions, 0);
  EXPECT_EQ(journal.objects, 0);
}

TEST_F(WorkerTaskFixture, DeletingARunningTaskStopsAndJoinsItsBody) {
  Task *task = Start("held");
  harness.PumpUntil([&] { return journal.bodies_started == 1; });
  // The gate stays shut: only the thread's stop signal ends the body.
  EXPECT_TRUE(Workflow_RemoveTask(workflow, task));
  EXPECT_EQ(journal.bodies_ended, 1);
  EXPECT_TRUE(WorkerThreads().empty());
  for (int i = 0; i < 5; i++) harness.Pass();
  EXPECT_EQ(journal.completions, 0);
}

TEST_F(WorkerTaskFixture, ThreadThatCannotBeCreatedCompletesTheTaskWithItsError) {
  struct {
    int32_t code;
    const char *error;
  } cases[] = {
      {5, "Platform_Error_AccessDenied"},
      {8, "Platform_Error_8"}, // what a refused thread start reports; no class
  };
  for (const auto &c : cases) {
    TestOverride_AddError(WORKER_TASK_OVERRIDE_NAME, WORKER_TASK_OVERRIDE_THREAD, c.code);
    Task *task = Start("copy");
    harness.Pass();
    EXPECT_TRUE(Task_IsComplete(task)) << c.code;
    EXPECT_EQ(Errors(task), c.error);
    EXPECT_EQ(journal.bodies_started, 0);
    bool logged = false;
    for (const std::string &line : journal.task_log)
      logged = logged || line.find("Unable to create worker thread") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(Workflow_RemoveTask(workflow, task));
  }
  EXPECT_EQ(journal.completions, 2);
}

// ---- The worker on its own ------------------------------------------------------------------

const char *NamesNone(int32_t) { return "None"; }
const char *NamesLowerUnknown(int32_t) { return "unknown"; }

TEST(WorkerTaskErrors, SetErrorCodeNamesTheCodeOrFallsBackToDecimal) {
  WorkflowHarness harness; // the "Global" queue its release cleans
  struct {
    int32_t code;
    const char *(*names)(int32_t);
    const char *expected;
  } cases[] = {
      {5, PlatformName, "Platform_Error_AccessDenied"},
      {2, PlatformName, "Platform_Error_Missing"},
      {8, PlatformName, "Platform_Error_8"},          // "Unknown"
      {0, PlatformName, "Platform_Error_None"},       // code 0 keeps its name
      {7, NamesNone, "Platform_Error_7"},             // "None" for a real code
      {-3, PlatformName, "Platform_Error_-3"},
      {9, NamesLowerUnknown, "Platform_Error_unknown"}, // only the exact names fall back
  };
  WorkerTask *worker = WorkerTask_Create();
  EXPECT_FALSE(WorkerTask_HasError(worker));
  for (const auto &c : cases) {
    EXPECT_TRUE(WorkerTask_SetErrorCode(worker, "Platform_Error", c.code, c.names));
    EXPECT_STREQ(WorkerTask_GetError(worker), c.expected) << c.code;
    EXPECT_TRUE(WorkerTask_HasError(worker));
  }
  // Ids past 319 characters are cut, never overrun.
  std::string prefix(400, 'p');
  WorkerTask_SetErrorCode(worker, prefix.c_str(), 5, PlatformName);
  EXPECT_EQ(std::string(WorkerTask_GetError(worker)), prefix.substr(0, 319));
  WorkerTask_SetError(worker, "%s", "");
  EXPECT_FALSE(WorkerTask_HasError(worker));
  EXPECT_TRUE(WorkerTask_Join(worker)); // no thread: returns at once
  EXPECT_TRUE(WorkerTask_Release(&worker));
  EXPECT_EQ(worker, nullptr);
}

TEST(WorkerTaskDeathTest, MisuseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(WorkerTask_HasError(nullptr), "Pointer is NULL");
  int not_a_worker[32] = {};
  EXPECT_DEATH(WorkerTask_HasError(reinterpret_cast<WorkerTask *>(not_a_worker)),
               "Class mismatch pointer");
  EXPECT_DEATH(
      {
        WorkerTask *worker = WorkerTask_Create();
        worker->require_join = true; // a started, unjoined body
        WorkerTask_Release(&worker);
      },
      "Assertion failed \\(!self->require_join\\) Worker task requires join before delete");
}

} // namespace
