// The workflow manager: the one process-wide driver above the individual
// workflows. It queues the queue tasks of all workflows ("state", "start",
// "install", "uninstall", "update", "repair") and starts them within global
// limits and along the dependencies declared between workflows, keeps the
// system awake while they run, derives what each workflow offers next and one
// overall progress, re-announces task notifications, admits workflows by URL
// or inline content and drives them through load, state or start and unload.
//
// The source is split by topic: workflowmgr.cpp (state, start-up, settings,
// the tick), workflowmgr-queue.cpp (queueing, holding, starting, completion),
// workflowmgr-progress.cpp (task records, availability, progress, status),
// workflowmgr-workflows.cpp (adding, tracking runs, flow control, unloading)
// and workflowmgr-interop.cpp (the page scripts' class).
//
// Main thread only. In a workflow worker process only the flow control runs.
#pragma once

#include <cstdint>

#include "core/dictionary.h"

struct InteropCallback;
struct Workflow;

constexpr uint32_t WORKFLOWMANAGER_CLASS_ID = 0xa36e5270;

enum : int32_t {
  WORKFLOWMANAGER_TASK_NAME_SIZE = 120,
  WORKFLOWMANAGER_ID_SIZE = 36,
};

// Told of every workflow added: (url or NULL, user). The result is not used.
typedef bool (*WorkflowManagerAddFunc)(const char *url, void *user);
// The function of an interop callback made for the caller.
typedef bool (*WorkflowManagerCallbackFunc)(void *user, Dictionary *dict);

// ---- Life cycle and the tick ----------------------------------------------------------

bool WorkflowManager_Init();
bool WorkflowManager_InitState();
bool WorkflowManager_Uninit();
bool WorkflowManager_UninitState();
bool WorkflowManager_Process();
// The object that sends every "WorkflowManager" notification.
void *WorkflowManager_Get();

// For tests and benchmarks that pump by hand: the tick does its work at most
// once per tick interval (1 s unless changed; 0 removes the pacing), and
// the status is posted at most once per status interval (1 s unless
// changed), so that a burst of changes gives one ("WorkflowManager", "Status").
bool WorkflowManager_SetTickInterval(double seconds);
bool WorkflowManager_SetStatusInterval(double seconds);

// ---- The task queue ---------------------------------------------------------------------

bool WorkflowManager_QueueTask(Workflow *workflow, const char *names);
bool WorkflowManager_QueueTaskWithArgs(Workflow *workflow, const char *names, Dictionary *args);
bool WorkflowManager_QueueTaskById(const char *workflow_id, const char *names);
bool WorkflowManager_QueueTaskEx(Workflow *workflow, const char *names, Dictionary *args,
                                 bool run_if_possible, bool with_dependencies);
bool WorkflowManager_RunTask(Workflow *workflow, const char *name);
bool WorkflowManager_RunTaskWithArgs(Workflow *workflow, const char *name, Dictionary *args);
// queue: the manager's queue (false) or its dependency queue (true).
bool WorkflowManager_HoldTask(const char *workflow_id, const char *name, Dictionary *args,
                              bool dependency_queue);
bool WorkflowManager_StartTask(const char *workflow_id, const char *name, Dictionary *args);
bool WorkflowManager_ActivateNext(bool dependency_queue, bool skip_pending, bool state_only);
bool WorkflowManager_AddDependency(const char *id, const char *dependency_id);
bool WorkflowManager_IsActive();
bool WorkflowManager_IsUnloading();
int32_t WorkflowManager_CountActiveTasks();
int32_t WorkflowManager_CountActiveStateTasks();
int32_t WorkflowManager_GetQueuedCount();

// ---- Settings ----------------------------------------------------------------------------

int32_t WorkflowManager_GetMaximumActiveTasks();
bool WorkflowManager_SetMaximumActiveTasks(int32_t count);
int32_t WorkflowManager_GetMaximumActiveStateTasks();
bool WorkflowManager_SetMaximumActiveStateTasks(int32_t count);
int32_t WorkflowManager_GetStateInterval();
bool WorkflowManager_SetStateInterval(int32_t seconds);
bool WorkflowManager_GetHardDependency();
bool WorkflowManager_SetHardDependency(bool on);
bool WorkflowManager_GetFlowControl();
bool WorkflowManager_SetFlowControl(bool on);
bool WorkflowManager_GetAutoPreventSystemSleep();
bool WorkflowManager_SetAutoPreventSystemSleep(bool on);
bool WorkflowManager_SetQueueTaskNames(const char *names);
bool WorkflowManager_SetProgressTaskNames(const char *names);
bool WorkflowManager_SetDependencyTaskNames(const char *names);

// ---- Progress and application state ----------------------------------------------------

bool WorkflowManager_UpdateAvailability(Workflow *workflow, Dictionary *info, const char *name,
                                        bool successful);
bool WorkflowManager_SetTaskAvailable(Workflow *workflow, const char *name, bool available);
bool WorkflowManager_ClearAvailable(const char *workflow_id);
bool WorkflowManager_QueueAvailableTask(const char *name, const char *workflow_id);
bool WorkflowManager_QueueAvailableTaskAll(const char *name);
bool WorkflowManager_UpdateTaskRecord(const char *notification, const char *task_id,
                                      Dictionary *info);
bool WorkflowManager_FireTaskEvent(const char *notification, const char *task_id,
                                   Dictionary *record);
bool WorkflowManager_PostStatus();
// The task records by task id (the manager's own Dictionary, not a copy);
// NULL in a worker process.
Dictionary *WorkflowManager_GetTaskRecords();
// Fills status (emptied first) with what PostStatus posts.
bool WorkflowManager_GetStatus(Dictionary *status);
// The overall progress: a percentage, negative when it cannot be told, -2
// without progress tasks.
int32_t WorkflowManager_GetOverallProgress();

// ---- Adding, flow control and unloading ----------------------------------------------------

// With a callback, the call takes over the caller's reference when it
// answers true (the add answers and drops it once the run started); on false
// the caller keeps it.
bool WorkflowManager_AddWorkflow(Dictionary *dict, InteropCallback *callback);
bool WorkflowManager_AddWorkflowUrl(const char *url, void *user, WorkflowManagerCallbackFunc fn);
bool WorkflowManager_AddWorkflowWithCallback(Dictionary *dict, void *user,
                                             WorkflowManagerCallbackFunc fn);
bool WorkflowManager_AddWorkflowWithCallbackId(Dictionary *dict, const char *callback_id);
bool WorkflowManager_SetAddCallback(void *user, WorkflowManagerAddFunc fn);
// Takes over the caller's reference on the callback (NULL: nobody to answer).
bool WorkflowManager_UnloadAll(InteropCallback *callback);
bool WorkflowManager_UnloadAllWithCallback(void *user, WorkflowManagerCallbackFunc fn);
bool WorkflowManager_UnloadAllWithCallbackId(const char *callback_id);
// The number of tracked top-level runs.
int32_t WorkflowManager_GetWorkflowCount();

// ---- Script class -----------------------------------------------------------------------------

// The dispatcher of "KVT.WorkflowManager" (no object).
bool WorkflowManager_Invoke(void *object, Dictionary *call, Dictionary *answer);
