/*
 * Runs workflows on the test's own thread. Constructing a harness brings up the runtime, installs
 * a task-type list and adds an observer that journals notifications; destroying it takes these
 * down again. Probe tasks join in through the notification center: a handler is created for a
 * task, observes that task's Start and Cancel, and ends it with Task_Complete. The waits are loops
 * of passes, each flushing the event queue and then processing notifications. RunEventToEnd ties
 * this together by queueing an event and pumping until the callback has filled a record.
 */
#include "tests/support/workflow_harness.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webpool.h"
#include "tests/support/dictionary_text.h"
#include "workflow/workflowapp.h"

namespace {

// Goes up in ProbeCreate and down in ProbeRelease, so a value above zero after a test's tasks are
// gone means a handler was not released.
int g_probe_handlers = 0;

// The observers get this as their user pointer. ProbeRelease still reads the instance id through
// task, so the task must outlive its handler. Only the "spawn" mode uses remaining and child.
struct ProbeHandler {
  Task *task;
  int remaining;
  char child[128];
};

bool ProbeSpawnNext(Task *task, void *user, Dictionary *result);

void ProbeComplete(Task *task) {
  bool successful = true;
  if (Task_GetArgBool(task, "resultSuccessful", &successful)) {
    Dictionary *result = Dictionary_Create();
    Dictionary_SetBoolean(result, "successful", successful);
    Task_Complete(task, result);
    Dictionary_Release(&result);
    return;
  }
  Task_Complete(task, nullptr);
}

bool ProbeOnStart(void *user, const char *, const char *, const char *, Dictionary *) {
  ProbeHandler *handler = static_cast<ProbeHandler *>(user);
  Task *task = handler->task;
  char text[1024];
  // Errors and status go out before the mode is looked at, so a task that then waits has already
  // reported them.
  if (Task_GetArgString(task, "addError", text, sizeof(text))) Task_AddError(task, text);
  double code = 0;
  if (Task_GetArgNumber(task, "errorCode", &code))
    Task_AddErrorFromMap(task, static_cast<int32_t>(code), "Test_Error_Default");
  if (Task_HasArg(task, "report")) {
    // The argument exists but gave no text; the marker lets a test tell this from a task without a
    // report.
    if (!Task_GetArgString(task, "report", text, sizeof(text))) snprintf(text, sizeof(text), "!failed");
    Task_ReportStatusString(task, "probe", text);
  }
  double progress = 0;
  if (Task_GetArgNumber(task, "progress", &progress))
    Task_ReportStatusNumber(task, "aggregateProgress", progress);
  // A mode that matches none of the comparisons below falls through to ProbeComplete, so a
  // misspelt one completes at once.
  char mode[64] = "complete";
  Task_GetArgString(task, "mode", mode, sizeof(mode));
  if (strcmp(mode, "wait") == 0) return true;
  if (strcmp(mode, "outcome") == 0) {
    char name[128] = "";
    Task_GetArgString(task, "outcomeName", name, sizeof(name));
    Task_RunAction(task, name, nullptr, Task_CompleteCallback);
    return true;
  }
  if (strcmp(mode, "spawn") == 0) {
    double count = 0;
    Task_GetArgNumber(task, "count", &count);
    // The cast drops the fraction: 2.9 runs two children. Zero or less runs none and completes the
    // task straight away.
    handler->remaining = static_cast<int>(count);
    if (!Task_GetArgString(task, "child", handler->child, sizeof(handler->child)))
      snprintf(handler->child, sizeof(handler->child), "child");
    ProbeSpawnNext(task, handler, nullptr);
    return true;
  }
  ProbeComplete(task);
  return true;
}

// Both the first step and the callback of each subtask, so a child starts only after the one
// before it has ended. With a count of 2, the first call starts a child and leaves 1, the second
// starts another and leaves 0, and the third completes the task.
bool ProbeSpawnNext(Task *task, void *user, Dictionary *result) {
  ProbeHandler *handler = static_cast<ProbeHandler *>(user);
  bool cancelled = false;
  // A cancelled child ends the chain: its result becomes the parent's and the children still to
  // come are not started.
  if (result != nullptr && Dictionary_GetBoolean(result, "cancelled", &cancelled) && cancelled) {
    Task_Complete(task, result);
    return true;
  }
  if (handler->remaining-- <= 0) {
    Task_Complete(task, nullptr);
    return true;
  }
  Task_RunSubTask(task, handler->child, nullptr, handler, ProbeSpawnNext);
  return true;
}

// The way out for a task in "wait" mode, which ProbeOnStart leaves without completing.
bool ProbeOnCancel(void *user, const char *, const char *, const char *, Dictionary *) {
  ProbeHandler *handler = static_cast<ProbeHandler *>(user);
  Task_AddError(handler->task, "Task_Error_Cancelled");
  Task_Complete(handler->task, nullptr);
  return true;
}

void *ProbeCreate(Task *task) {
  ProbeHandler *handler = new ProbeHandler{task, 0, {}};
  g_probe_handlers++;
  bool delay = false;
  if (Task_GetArgBool(task, "delayCancel", &delay) && delay) Task_SetCancelDelayed(task, true);
  // Registering by instance id keeps one probe from reacting to the start or cancel of another.
  NotificationCenter_AddInstanceObserver("Task", "Start", task->header.InstanceId, handler,
                                         ProbeOnStart);
  NotificationCenter_AddInstanceObserver("Task", "Cancel", task->header.InstanceId, handler,
                                         ProbeOnCancel);
  return handler;
}

// Handlers are not counted: a single ProbeRelease deletes one, however many references were added.
void ProbeAddRef(void *) {}

// Takes the address of the handler pointer and clears that pointer. The observers go before the
// delete, because they carry the handler as user pointer and a later notification would reach
// freed memory.
void ProbeRelease(void *handler_address) {
  ProbeHandler **address = static_cast<ProbeHandler **>(handler_address);
  ProbeHandler *handler = *address;
  NotificationCenter_RemoveInstanceObserver("Task", "Start", handler->task->header.InstanceId,
                                            handler, ProbeOnStart);
  NotificationCenter_RemoveInstanceObserver("Task", "Cancel", handler->task->header.InstanceId,
                                            handler, ProbeOnCancel);
  delete handler;
  g_probe_handlers--;
  *address = nullptr;
}

// Turns the payload into text at once, so the journal needs no hold on the dictionary.
bool JournalObserver(void *user, const char *type, const char *notification, const char *sender,
                     Dictionary *info) {
  WorkflowHarness *harness = static_cast<WorkflowHarness *>(user);
  harness->notes_.push_back(
      {type, notification, sender != nullptr ? sender : "", info != nullptr ? TestDict_Describe(info) : "-"});
  return true;
}

} // namespace

const TaskInterface kProbeTaskType = {"Probe", ProbeCreate, ProbeAddRef, ProbeRelease};
// A distinct add-ref function keeps the two records apart.
static void ScriptProbeAddRef(void *) {}
const TaskInterface kScriptProbeTaskType = {"ScriptProbe", ProbeCreate, ScriptProbeAddRef,
                                            ProbeRelease};

int ProbeHandlerCount() { return g_probe_handlers; }

WorkflowHarness::WorkflowHarness() {
  Thread_Init();
  EventQueue_InitGlobal();
  NotificationCenter_Init();
  TaskTypeList *types = TaskTypeList_Create();
  TaskTypeList_Add(types, false, &kProbeTaskType);
  // A script type with a native handler, so that tests can drive it.
  TaskTypeList_Add(types, true, &kScriptProbeTaskType);
  WorkflowApp_SetTaskTypeList(types);
  TaskTypeList_Release(&types);
  WorkflowApp_SetShuttingDown(false);
  Workflow_SetTickInterval(0);
  // The observer keeps this object's address, so the destructor removes it with the same
  // arguments.
  NotificationCenter_AddObserver(nullptr, nullptr, this, JournalObserver);
}

WorkflowHarness::~WorkflowHarness() {
  // The journal is detached first, so notifications sent during the teardown do not reach it.
  NotificationCenter_RemoveObserver(nullptr, nullptr, this, JournalObserver);
  WorkflowApp_SetTaskTypeList(nullptr);
  WorkflowApp_SetShuttingDown(false);
  Workflow_SetTickInterval(0.25);
  // As the program does at shutdown: the pool's poll thread posts to the
  // main queue until the pool is cleared, and a post while the queue goes
  // would be lost with its event.
  if (WebPool_Get() != nullptr) WebPool_Clear(WebPool_Get());
  NotificationCenter_Uninit();
  EventQueue_Flush(nullptr);
  EventQueue_UninitGlobal();
  Thread_Uninit();
}

// With events first, a notification that an event queues can still go out in the same pass.
void WorkflowHarness::Pass() {
  EventQueue_Flush(nullptr);
  NotificationCenter_Process();
}

// The bound only ends a hung wait: a real package install or a big unpack on
// a loaded machine takes minutes, and giving up then fails a sound run.
bool WorkflowHarness::PumpUntil(const std::function<bool()> &done) {
  // A steady clock, so setting the system time neither shortens nor stretches the wait.
  auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    Pass();
    // Asking again skips the sleep when the pass has just met the condition. done() may thus run
    // twice a round and must bear repeated calls.
    if (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool WorkflowHarness::PumpIdle(Workflow *workflow) {
  bool ok = PumpUntil([&] { return !Workflow_IsBusy(workflow); });
  for (int i = 0; i < 5; i++) Pass(); // delayed notifications of the last step
  return ok;
}

// Returns copies in journal order, which stay valid after ClearNotes. An empty sender means any,
// so entries without a sender cannot be asked for on their own.
std::vector<NoteRecord> WorkflowHarness::Notes(const char *type, const char *notification,
                                               const std::string &sender) const {
  std::vector<NoteRecord> found;
  for (const NoteRecord &note : notes_) {
    if (type != nullptr && note.type != type) continue;
    if (notification != nullptr && note.notification != notification) continue;
    if (!sender.empty() && note.sender != sender) continue;
    found.push_back(note);
  }
  return found;
}

std::string WorkflowHarness::WriteFile(const std::string &name, const std::string &text) {
  std::string path = home.Join(name);
  WriteTextFile(path, text);
  return path;
}

namespace {
struct EventEnd {
  bool done = false;
  std::string result;
};
void OnEventEnd(Workflow *, void *user, Dictionary *result) {
  EventEnd *end = static_cast<EventEnd *>(user);
  end->done = true;
  end->result = result != nullptr ? TestDict_Describe(result) : "-";
}
} // namespace

std::string RunEventToEnd(WorkflowHarness &harness, Workflow *workflow, const char *name) {
  return RunEventToEndWith([&](const std::function<bool()> &done) { return harness.PumpUntil(done); },
                           [&] { harness.Pass(); }, workflow, name);
}

std::string RunEventToEndWith(const std::function<bool(const std::function<bool()> &)> &pump_until,
                              const std::function<void()> &pass, Workflow *workflow,
                              const char *name) {
  auto end = std::make_unique<EventEnd>();
  Workflow_QueueEvent(workflow, name, nullptr, end.get(), OnEventEnd);
  if (!pump_until([&] { return end->done; })) {
    // The event still runs and reports its end later, into this record: it
    // stays until the process ends.
    static std::vector<std::unique_ptr<EventEnd>> abandoned;
    // Moving the pointer leaves the record at its address, the one OnEventEnd was given.
    abandoned.push_back(std::move(end));
    return "(timed out)";
  }
  // The outcome of this wait is ignored: the event has ended, so its result is returned even if
  // the workflow stays busy.
  pump_until([&] { return !Workflow_IsBusy(workflow); });
  for (int i = 0; i < 5; i++) pass(); // delayed notifications of the last step
  return end->result;
}
