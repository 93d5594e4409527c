// Worker tasks: the thread runner behind task types whose work blocks (file
// copies, process waits, archive extraction). The body runs on a thread of its
// own named "WorkerTask"; everything else of the task stays on the main
// thread. The worker turns the task's ("Task", "Start") and ("Task", "Cancel")
// into calls of four callbacks the owning task-type object supplies, and hands
// the body's end back to the main thread through the "Global" event queue.
//
// Every task-type object uses it in the same order:
//   1. on creation: WorkerTask_Create, WorkerTask_SetTask, the four callbacks
//      with the task-type object as user;
//   2. start (main thread): check arguments (WorkerTask_RequireArg), copy
//      them into the object's own buffers; false keeps the body from running;
//   3. run (worker thread): the blocking work; failures through
//      WorkerTask_SetErrorCode / WorkerTask_SetError; no main-thread state;
//   4. cancel (main thread): add "Task_Error_Cancelled", tell the body to stop,
//      return true so that the task completes when the body has returned;
//   5. complete (main thread): unless cancelled, turn WorkerTask_GetError into
//      the task's error; Task_Complete;
//   6. on deletion: cancel own events, WorkerTask_Join, WorkerTask_Release.
#pragma once

#include <cstdint>

#include "core/callback.h"
#include "core/core-class.h"

struct Task;
struct Thread;

enum : uint32_t {
  WORKER_TASK_CLASS_ID = 0x675c5107,
};

enum : int32_t {
  WORKER_TASK_ERROR_SIZE = 320,
};

struct WorkerTask {
  ClassObject header;
  Task *task; // not counted; NULL when detached
  char error[WORKER_TASK_ERROR_SIZE];
  CallbackSlot start;
  CallbackSlot run;
  CallbackSlot cancel;
  CallbackSlot complete;
  Thread *thread;
  bool require_join;
};

// Start and cancel: main thread, result used. Run: worker thread. Complete:
// main thread.
typedef bool (*WorkerTaskStartFunc)(WorkerTask *worker, void *user);
typedef void (*WorkerTaskRunFunc)(WorkerTask *worker, void *user);
typedef bool (*WorkerTaskCancelFunc)(WorkerTask *worker, void *user);
typedef void (*WorkerTaskCompleteFunc)(WorkerTask *worker, void *user);

WorkerTask *WorkerTask_Create();
// True when this call destroyed the worker; clears the caller's pointer.
// Destruction detaches from the task and drops the worker's queued completion.
bool WorkerTask_Release(WorkerTask **worker);
// Observes the task's start and cancel (NULL: detach) and makes the task hear
// its cancels through ("Task", "Cancel").
bool WorkerTask_SetTask(WorkerTask *worker, Task *task);

// The slots hold the user without a reference (the task-type object owns the
// worker and outlives it).
bool WorkerTask_SetStartCallback(WorkerTask *worker, void *user, WorkerTaskStartFunc fn);
bool WorkerTask_SetRunCallback(WorkerTask *worker, void *user, WorkerTaskRunFunc fn);
bool WorkerTask_SetCancelCallback(WorkerTask *worker, void *user, WorkerTaskCancelFunc fn);
bool WorkerTask_SetCompleteCallback(WorkerTask *worker, void *user, WorkerTaskCompleteFunc fn);

// Asks a started body to stop (its thread's stop signal) and waits for it
// without a limit. Returns at once when no thread is waiting to be joined.
bool WorkerTask_Join(WorkerTask *worker);

bool WorkerTask_HasError(WorkerTask *worker);
const char *WorkerTask_GetError(WorkerTask *worker);
bool WorkerTask_SetError(WorkerTask *worker, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// "<prefix>_<name>" with name = name_function(code); "<prefix>_<code>" when a
// non-zero code names as "Unknown" or "None".
bool WorkerTask_SetErrorCode(WorkerTask *worker, const char *prefix, int32_t code,
                             const char *(*name_function)(int32_t));
// True when the task has the argument; otherwise logs it to the task and sets
// "Task_Error_MissingArg".
bool WorkerTask_RequireArg(WorkerTask *worker, const char *name);

// The test override that makes the next thread creations fail with a chosen
// system error: TestOverride_AddError(WORKER_TASK_OVERRIDE_NAME,
// WORKER_TASK_OVERRIDE_THREAD, code).
#define WORKER_TASK_OVERRIDE_NAME "WorkerTask"
#define WORKER_TASK_OVERRIDE_THREAD 'T'
