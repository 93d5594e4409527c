/*
 * Runs a blocking callback on a thread of its own and brings its end back to the main thread,
 * where the task is completed. The start observer joins an earlier thread, clears the error and
 * creates the new one; the thread body calls the run callback and posts WorkerTask_OnBodyDone. A
 * refused start or a failed thread creation goes straight to the same completion step, so the
 * completion callback sees these endings too. The error buffer carries a failure from start or
 * body to completion. The require_join flag says that a thread is outstanding, and it has to be
 * cleared by WorkerTask_Join before the worker is destroyed.
 */
#include "workflow/workert.h"

#include <cstdarg>
#include <cstring>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/testoverride.h"
#include "core/thread.h"
#include "workflow/task.h"

static const char kModule[] = "workflow/workert";

#define CHECK_WORKER(worker) KVT_CHECK_CLASS((worker), WORKER_TASK_CLASS_ID)

namespace {

bool WorkerTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *);
bool WorkerTask_OnCancel(void *user, const char *, const char *, const char *, Dictionary *);

// Observers are registered under the instance id of the current task, so removal has to happen
// while self->task still points to the task they were added for.
void WorkerTask_Observe(WorkerTask *self, bool on) {
  const char *instance = self->task->header.InstanceId;
  if (on) {
    NotificationCenter_AddInstanceObserver("Task", "Start", instance, self, WorkerTask_OnStart);
    NotificationCenter_AddInstanceObserver("Task", "Cancel", instance, self, WorkerTask_OnCancel);
  } else {
    NotificationCenter_RemoveInstanceObserver("Task", "Cancel", instance, self,
                                              WorkerTask_OnCancel);
    NotificationCenter_RemoveInstanceObserver("Task", "Start", instance, self,
                                              WorkerTask_OnStart);
  }
}

// The completion step: the owner's callback, or, for a worker without one,
// what every owner's callback does, so that its task never hangs.
void WorkerTask_CallComplete(WorkerTask *self) {
  void *user = nullptr;
  void *function = nullptr;
  if (Callback_Get(&self->complete, &user, &function)) {
    reinterpret_cast<WorkerTaskCompleteFunc>(function)(self, user);
    return;
  }
  if (self->task == nullptr) return;
  // A cancelled task does not get the body's error added: a body that was told to stop often fails
  // because of that.
  if (!Task_IsCancelled(self->task) && self->error[0] != 0) Task_AddError(self->task, self->error);
  Task_Complete(self->task, nullptr);
}

// The body's end, run by the main thread's flush of the "Global" queue.
void WorkerTask_OnBodyDone(void *context, void *) {
  WorkerTask *self = static_cast<WorkerTask *>(context);
  CHECK_WORKER(self);
  WorkerTask_CallComplete(self);
}

uint32_t WorkerTask_ThreadBody(void *user) {
  WorkerTask *self = static_cast<WorkerTask *>(user);
  // Named through the thread's own record: the creator may not have stored
  // its pointer yet.
  Thread *me = nullptr;
  if (Thread_FindById(Thread_GetCurrentId(), &me)) {
    Thread_SetName(me, "WorkerTask");
    Thread_Release(&me);
  }
  // Without a run callback the thread does nothing, yet the completion is still posted, so the
  // task ends.
  void *run_user = nullptr;
  void *function = nullptr;
  if (Callback_Get(&self->run, &run_user, &function))
    reinterpret_cast<WorkerTaskRunFunc>(function)(self, run_user);
  // The hand-off orders the body's writes before the completion's reads.
  EventQueue_Post(nullptr, self, nullptr, 0, WorkerTask_OnBodyDone, kModule, __LINE__);
  return 0;
}

// A thread that cannot be created leaves nothing to join and no completion to
// wait for: the worker ends the task itself with the system's error class
// (the decimal code for an error without one, as every platform error id).
const char *WorkerTask_PlatformErrorName(int32_t code) {
  return Platform_ErrorName(static_cast<uint32_t>(code));
}

void WorkerTask_FailStart(WorkerTask *self, uint32_t code) {
  if (self->task != nullptr)
    Task_Log(self->task, "Unable to create worker thread [LE: %d]", static_cast<int>(code));
  // The error has to be in place before the completion step, which reads it. No thread exists here
  // and require_join is false, so the worker can be deleted afterwards without a join.
  WorkerTask_SetErrorCode(self, "Platform_Error", static_cast<int32_t>(code),
                          WorkerTask_PlatformErrorName);
  WorkerTask_CallComplete(self);
}

bool WorkerTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
  WorkerTask *self = static_cast<WorkerTask *>(user);
  CHECK_WORKER(self);
  // A task started again: the previous body must be over before a new one.
  if (self->require_join) WorkerTask_Join(self);
  // Cleared after the join, since the old body may write an error until it ends, and before the
  // start callback, which may set one through WorkerTask_RequireArg.
  self->error[0] = 0;
  void *start_user = nullptr;
  void *function = nullptr;
  // A missing start callback counts as consent. One that returns false completes the task at once,
  // with whatever error it has set, and no thread is created.
  if (Callback_Get(&self->start, &start_user, &function) &&
      !reinterpret_cast<WorkerTaskStartFunc>(function)(self, start_user)) {
    WorkerTask_CallComplete(self);
    return true;
  }
  int32_t forced = 0;
  // A forced code takes the same path as a real creation failure, after the start callback has
  // run.
  if (TestOverride_FindError(WORKER_TASK_OVERRIDE_NAME, WORKER_TASK_OVERRIDE_THREAD, &forced)) {
    WorkerTask_FailStart(self, static_cast<uint32_t>(forced));
    return true;
  }
  if (!Thread_Create(&self->thread, self, WorkerTask_ThreadBody)) {
    WorkerTask_FailStart(self, Platform_GetLastError());
    return true;
  }
  // The body may already be over at this point, but its thread still has to be joined. Its
  // completion waits for the main thread, which is busy here, so it cannot run before this flag is
  // set.
  self->require_join = true;
  return true;
}

bool WorkerTask_OnCancel(void *user, const char *, const char *, const char *, Dictionary *) {
  WorkerTask *self = static_cast<WorkerTask *>(user);
  CHECK_WORKER(self);
  void *cancel_user = nullptr;
  void *function = nullptr;
  // A missing cancel callback is treated like one that returns false: the task is completed here
  // instead of at the body's end.
  if (Callback_Get(&self->cancel, &cancel_user, &function) &&
      reinterpret_cast<WorkerTaskCancelFunc>(function)(self, cancel_user))
    return true;
  // Nobody waits for the body: a running one finishes unobserved, and the
  // completion that follows finds the task already complete.
  if (self->task == nullptr) return true;
  Task_AddError(self->task, "Task_Error_Cancelled");
  Task_Complete(self->task, nullptr);
  return true;
}

void WorkerTask_Delete(void *worker_address) {
  KVT_CHECK_POINTER(worker_address);
  WorkerTask **address = static_cast<WorkerTask **>(worker_address);
  WorkerTask *self = *address;
  CHECK_WORKER(self);
  // A thread that is still running would go on using the worker after the memory is freed.
  KVT_ASSERT(!self->require_join, "Worker task requires join before delete");
  // Detaching comes before the free, as the observers and the queued completion both hold this
  // address as their user.
  WorkerTask_SetTask(self, nullptr);
  EventQueue_Cancel(nullptr, self);
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

// The function goes in as a plain pointer and is cast back to its type at the call. The compiler
// cannot notice a callback put into the wrong slot, so the typed setters below are the place where
// the types are checked.
bool WorkerTask_SetSlot(WorkerTask *self, CallbackSlot *slot, void *user, void *function) {
  CHECK_WORKER(self);
  return Callback_Set(slot, false, user, function);
}

} // namespace

WorkerTask *WorkerTask_Create() {
  return KVT_CLASS_CREATE(WorkerTask, WORKER_TASK_CLASS_ID, WorkerTask_Delete);
}

bool WorkerTask_Release(WorkerTask **worker) {
  return KVT_RELEASE_CLASS(worker, WORKER_TASK_CLASS_ID);
}

bool WorkerTask_SetTask(WorkerTask *worker, Task *task) {
  CHECK_WORKER(worker);
  // The old observers go before the pointer changes. Setting the same task again therefore removes
  // and re-adds them instead of registering them twice.
  if (worker->task != nullptr) WorkerTask_Observe(worker, false);
  worker->task = task;
  if (task == nullptr) return true;
  Task_SetCancelDelayed(task, true);
  WorkerTask_Observe(worker, true);
  return true;
}

bool WorkerTask_SetStartCallback(WorkerTask *worker, void *user, WorkerTaskStartFunc fn) {
  return WorkerTask_SetSlot(worker, &worker->start, user, reinterpret_cast<void *>(fn));
}

bool WorkerTask_SetRunCallback(WorkerTask *worker, void *user, WorkerTaskRunFunc fn) {
  return WorkerTask_SetSlot(worker, &worker->run, user, reinterpret_cast<void *>(fn));
}

bool WorkerTask_SetCancelCallback(WorkerTask *worker, void *user, WorkerTaskCancelFunc fn) {
  return WorkerTask_SetSlot(worker, &worker->cancel, user, reinterpret_cast<void *>(fn));
}

bool WorkerTask_SetCompleteCallback(WorkerTask *worker, void *user, WorkerTaskCompleteFunc fn) {
  return WorkerTask_SetSlot(worker, &worker->complete, user, reinterpret_cast<void *>(fn));
}

// Blocks the calling thread until the body returns. The body posts its completion before its
// thread ends, so that event can still be queued after the join; deleting the worker drops it.
bool WorkerTask_Join(WorkerTask *worker) {
  CHECK_WORKER(worker);
  if (!worker->require_join) return true;
  // The stop request has to precede the wait, or a body that runs until it is told to stop would
  // never end.
  Thread_RequestStop(Thread_GetId(worker->thread));
  Thread_Join(-1, &worker->thread);
  worker->require_join = false;
  return true;
}

bool WorkerTask_HasError(WorkerTask *worker) {
  CHECK_WORKER(worker);
  return worker->error[0] != 0;
}

const char *WorkerTask_GetError(WorkerTask *worker) {
  CHECK_WORKER(worker);
  return worker->error;
}

// Replaces an earlier error. No lock guards the buffer: while the body runs it belongs to the
// worker thread, and the main thread reads it once the completion event has arrived.
bool WorkerTask_SetError(WorkerTask *worker, const char *format, ...) {
  CHECK_WORKER(worker);
  KVT_CHECK_POINTER(format);
  va_list args;
  va_start(args, format);
  String_FormatV(worker->error, sizeof(worker->error), format, args);
  va_end(args);
  return true;
}

bool WorkerTask_SetErrorCode(WorkerTask *worker, const char *prefix, int32_t code,
                             const char *(*name_function)(int32_t)) {
  CHECK_WORKER(worker);
  KVT_CHECK_POINTER(prefix);
  KVT_CHECK_POINTER(name_function);
  const char *name = name_function(code);
  if (name == nullptr) name = "Unknown";
  // With the prefix "Copy_Error", code 5 named "Busy" gives "Copy_Error_Busy", and code 5 without
  // a name gives "Copy_Error_5". Code 0 without a name keeps the word: "Copy_Error_Unknown".
  if (code != 0 && (strcmp(name, "Unknown") == 0 || strcmp(name, "None") == 0))
    return WorkerTask_SetError(worker, "%s_%d", prefix, static_cast<int>(code));
  return WorkerTask_SetError(worker, "%s_%s", prefix, name);
}

// Needs an attached task. A start callback can return this result directly: false keeps the thread
// from being created, and the error set here reaches the completion step.
bool WorkerTask_RequireArg(WorkerTask *worker, const char *name) {
  CHECK_WORKER(worker);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(worker->task);
  if (Task_HasArg(worker->task, name)) return true;
  Task_Log(worker->task, "%s argument not defined", name);
  WorkerTask_SetError(worker, "Task_Error_MissingArg");
  return false;
}
