/*
 * Runs a task's actions between the begin and the end of a system restore point. OnStart checks
 * the arguments and fills the RestorePointTask, OnRun makes the begin call on the worker thread,
 * and OnComplete then loads and starts the queue of actions. The task's own "Complete"
 * notification leads to OnTaskComplete, which makes the end call. Both calls go through
 * RestorePoint_Set, which keeps the sequence number the begin returned so that the end names the
 * same restore point.
 */
#include "workflow/linux/restorepointt.h"

#include <cstring>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/linux/platform.h"
#include "core/linux/registry.h"
#include "core/linux/restorepoint.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/strw.h"

static const char kModule[] = "workflow/linux/restorepointt";

namespace {

RestorePointTask *As(void *user) {
  return TaskLib_As<RestorePointTask>(user, RESTOREPOINTTASK_CLASS_ID);
}

// True when the Volume Shadow Copy service is set to disabled (its "Start"
// is 4); a missing key or value means it is not.
bool ShadowServiceDisabled() {
  RegistryKey *key = Registry_OpenKeyRead(REGISTRY_VIEW_DEFAULT, REGISTRY_CLASS_MACHINE,
                                          "SYSTEM\\CurrentControlSet\\Services\\VSS");
  if (key == nullptr) return false;
  uint32_t start = 0;
  bool disabled = Registry_GetDword(key, "Start", &start) && start == 4;
  Registry_CloseKey(&key);
  return disabled;
}

// The sequence number of a begun restore point, reported on the main thread.
void OnBegun(void *context, void *data) {
  // The posted bytes are copied out with memcpy, so the buffer needs no particular alignment. The
  // status takes a double, which holds whole numbers exactly up to 2^53.
  RestorePointTask *point = As(context);
  KVT_CHECK_POINTER(data);
  int64_t sequence = 0;
  memcpy(&sequence, data, sizeof(sequence));
  Task_ReportStatusNumber(point->task, "id", static_cast<double>(sequence));
}

// Fills the fields the worker's begin call reads later: name, nested, type and sequence_number. A
// false return means the begin is refused, for a missing argument or for lack of elevation.
bool OnStart(WorkerTask *worker, void *user) {
  RestorePointTask *point = As(user);
  Task *task = point->task;
  if (!WorkerTask_RequireArg(worker, "name") || !WorkerTask_RequireArg(worker, "actions"))
    return false;
  if (!Platform_IsElevated()) {
    WorkerTask_SetError(worker, "Platform_Error_AccessDenied");
    return false;
  }
  // The description is only shown: a long one is cut, not refused.
  if (!Task_GetArgString(task, "name", point->name, sizeof(point->name)))
    Task_ExpandMacros(task, point->name, sizeof(point->name));
  point->nested = false;
  Task_GetArgBool(task, "nested", &point->nested);
  char operation[RESTOREPOINTTASK_OPERATION_SIZE] = "";
  // A text that cannot be read is emptied, so it falls to the install type below; only
  // "uninstall", in upper or lower case, selects the other.
  if (Task_HasArg(task, "operation") && !Task_GetArgString(task, "operation", operation, sizeof(operation)))
    operation[0] = '\0';
  point->type = String_EqualsIgnoreCase(operation, "uninstall") ? PLATFORM_RESTORE_UNINSTALL
                                                                 : PLATFORM_RESTORE_INSTALL;
  point->sequence_number = 0;
  return true;
}

void OnRun(WorkerTask *, void *user) { RestorePoint_Set(As(user), false, false); }

// The begin call is not interrupted; the task completes when it returned.
bool OnCancel(WorkerTask *, void *user) {
  Task_AddError(As(user)->task, "Task_Error_Cancelled");
  return true;
}

// After the begin: the actions run, unless an error was added, in which
// case the queue completes the task without running any.
void OnComplete(WorkerTask *worker, void *user) {
  RestorePointTask *point = As(user);
  Task *task = point->task;
  // A cancelled task is completed here without loading the queue, so its actions do not run.
  if (Task_IsCancelled(task)) {
    Task_Complete(task, nullptr);
    return;
  }
  // The worker's error has to reach the task before the queue starts, since it is an error on the
  // task that keeps the actions from running after a failed begin.
  if (WorkerTask_HasError(worker)) Task_AddError(task, WorkerTask_GetError(worker));
  QueueTask_LoadActions(point->queue);
  QueueTask_Start(point->queue);
}

// Every completion ends the restore point, cancelled when unsuccessful,
// also when none was begun (the end call's failures are only logged).
bool OnTaskComplete(void *user, const char *, const char *, const char *, Dictionary *info) {
  RestorePointTask *point = As(user);
  bool successful = false;
  // Without an info dictionary the flag stays false, so the restore point is ended as cancelled.
  if (info != nullptr) Dictionary_GetBoolean(info, "successful", &successful);
  RestorePoint_Set(point, !successful, true);
  Task_Complete(point->task, nullptr);
  return true;
}

} // namespace

// Called on the worker thread for the begin and on the main thread for the end. A disabled shadow
// copy service or a disabled System Restore is logged and returns without an error, so the actions
// still run; only a failed begin sets the worker's error.
void RestorePoint_Set(RestorePointTask *point, bool cancel, bool end) {
  KVT_CHECK_POINTER(point);
  Task *task = point->task;
  if (ShadowServiceDisabled()) {
    Task_Log(task, "Volume Shadow Service is disabled");
    return;
  }
  PlatformRestorePointInfo info;
  memset(&info, 0, sizeof(info));
  info.event_type = end ? (point->nested ? PLATFORM_RESTORE_END_NESTED : PLATFORM_RESTORE_END)
                        : (point->nested ? PLATFORM_RESTORE_BEGIN_NESTED : PLATFORM_RESTORE_BEGIN);
  // Cancelling has no event of its own: it is an end event whose type is replaced by the cancelled
  // one.
  info.restore_point_type = cancel ? PLATFORM_RESTORE_CANCELLED : point->type;
  info.sequence_number = point->sequence_number;
  StringW_FromUtf8(info.description, PLATFORM_RESTORE_DESCRIPTION_SIZE, point->name, -1);
  const char *nested = point->nested ? "nested " : "";
  if (end)
    Task_Log(task, "%s %srestore point - %s (%lli)", cancel ? "Cancelling" : "Ending", nested,
             point->name, static_cast<long long>(point->sequence_number));
  else
    Task_Log(task, "Setting %srestore point - %s (%d)", nested, point->name,
             static_cast<int>(point->type));
  PlatformRestorePointStatus status;
  if (Platform_SetRestorePoint(&info, &status)) {
    // Kept for the later end call, which passes it back in info.sequence_number.
    point->sequence_number = status.sequence_number;
    int64_t sequence = status.sequence_number;
    if (end)
      Task_ReportStatusNumber(task, "id", static_cast<double>(sequence));
    else // the worker thread: the report is made on the main thread
      EventQueue_Post(nullptr, point, &sequence, sizeof(sequence), OnBegun, kModule, __LINE__);
    return;
  }
  if (status.status == PLATFORM_RESTORE_SERVICE_DISABLED) {
    Task_Log(task, "System restore is turned off");
    return;
  }
  Task_Log(task, "Failed to set restore point (%lu)", static_cast<unsigned long>(status.status));
  if (!end) WorkerTask_SetError(point->worker, "RestorePoint_Error_Set");
}

void *RestorePointTask_Create(Task *task) {
  RestorePointTask *point = static_cast<RestorePointTask *>(TaskLib_CreateHandler(
      sizeof(RestorePointTask), RESTOREPOINTTASK_CLASS_ID, RestorePointTask_Delete, task, nullptr,
      kModule, __LINE__));
  point->queue = QueueTask_CreateForTask(task);
  point->worker = WorkerTask_Create();
  WorkerTask_SetTask(point->worker, task);
  WorkerTask_SetStartCallback(point->worker, point, OnStart);
  WorkerTask_SetRunCallback(point->worker, point, OnRun);
  WorkerTask_SetCancelCallback(point->worker, point, OnCancel);
  WorkerTask_SetCompleteCallback(point->worker, point, OnComplete);
  NotificationCenter_AddInstanceObserver("Task", "Complete", task->header.InstanceId, point,
                                         OnTaskComplete);
  return point;
}

void RestorePointTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  RestorePointTask *point = As(*static_cast<void **>(handler_address));
  // The observer goes first, while point->task and the handler are still there to identify it.
  NotificationCenter_RemoveInstanceObserver("Task", "Complete", point->task->header.InstanceId,
                                            point, OnTaskComplete);
  // Cancelled on both sides of the join: the worker may still post OnBegun until it has finished,
  // and an event left behind would reach a deleted handler.
  EventQueue_Cancel(nullptr, point);
  WorkerTask_Join(point->worker);
  EventQueue_Cancel(nullptr, point);
  WorkerTask_Release(&point->worker);
  QueueTask_Release(&point->queue);
  TaskLib_DeleteHandler(handler_address, RESTOREPOINTTASK_CLASS_ID, nullptr);
}
