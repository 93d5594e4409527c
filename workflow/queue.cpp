/*
 * Runs a list of named actions one at a time as subtasks of one task, with a progress report
 * before the first and after each that succeeds. "Start" leads to QueueTask_OnQueueStart, which
 * fires "NextTask"; QueueTask_OnNextTask launches one action, and OnActionEnd either completes the
 * task or posts "NextTask" again. Between these steps the place in the list is held in next_index,
 * while complete_actions counts successes for the reports. Notifications carry the queue's
 * instance id, so two queues do not drive each other. An empty list simply completes the task.
 */
#include "workflow/queue.h"

#include <cstring>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"

static const char kModule[] = "workflow/queue";

#define CHECK_QUEUE(queue) KVT_CHECK_CLASS((queue), QUEUETASK_CLASS_ID)

namespace {

// The report published once at the start and after every successful action.
void ReportProgress(QueueTask *queue, Dictionary *result) {
  // The counters go in first and the action's result is merged over them, so a result with its own
  // "progress" replaces the computed one. With 1 of 4 actions done the computed value is 0.25; an
  // empty list gives 0.0 instead of a division by zero.
  Dictionary *report = Dictionary_Create();
  int32_t total = queue->action_count;
  Dictionary_SetInt64(report, "completeActions", queue->complete_actions);
  Dictionary_SetInt64(report, "totalActions", total);
  Dictionary_SetFloat64(report, "progress",
                        total > 0 ? static_cast<double>(queue->complete_actions) / total : 0.0);
  if (result != nullptr) Dictionary_Merge(report, result, DICTIONARY_MERGE_OVERWRITE);
  void *user = nullptr;
  void *function = nullptr;
  if (Callback_Get(&queue->progress_callback, &user, &function))
    reinterpret_cast<QueueProgressFunc>(function)(user, queue, report, queue->complete_actions,
                                                  total);
  Task_ReportStatus(queue->task, report);
  Dictionary_Release(&report);
}

bool OnActionEnd(Task *task, void *user, Dictionary *result) {
  QueueTask *queue = TaskLib_As<QueueTask>(user, QUEUETASK_CLASS_ID);
  // The error count decides only when there is no result. With one, success restarts at false, so
  // a result that lacks "successful" counts as a failure even if the task has no errors.
  bool success = Task_GetErrorCount(task) == 0;
  if (result != nullptr) {
    success = false;
    Dictionary_GetBoolean(result, "successful", &success);
  }
  // next_index was advanced when this action was launched: with three actions it is already 3
  // while the third runs. A failed action is neither counted nor reported.
  if (!success || queue->next_index >= queue->action_count) {
    if (success) {
      queue->complete_actions++;
      ReportProgress(queue, result);
    }
    return Task_Complete(task, result);
  }
  queue->complete_actions++;
  ReportProgress(queue, result);
  // A later pass starts the next action: no nesting however long the list.
  return NotificationCenter_FireAfterDelay("Queue", "NextTask", queue->header.InstanceId, 0,
                                           result);
}

// QueueTask_Delete removes these with the same arguments; a change here must be made there as
// well.
void AddObservers(QueueTask *queue) {
  const char *id = queue->header.InstanceId;
  NotificationCenter_AddInstanceObserver("Queue", "Start", id, queue, QueueTask_OnQueueStart);
  NotificationCenter_AddInstanceObserver("Queue", "NextTask", id, queue, QueueTask_OnNextTask);
}

} // namespace

void *QueueTask_Create(Task *task) {
  QueueTask *queue = TASKLIB_CREATE(QueueTask, QUEUETASK_CLASS_ID, QueueTask_Delete, task,
                                    QueueTask_OnTaskStart);
  // Tells QueueTask_Delete to hand back the same start function that was registered here;
  // QueueTask_CreateForTask registers none.
  queue->owns_start = true;
  AddObservers(queue);
  return queue;
}

QueueTask *QueueTask_CreateForTask(Task *task) {
  QueueTask *queue =
      TASKLIB_CREATE(QueueTask, QUEUETASK_CLASS_ID, QueueTask_Delete, task, nullptr);
  AddObservers(queue);
  return queue;
}

bool QueueTask_Release(QueueTask **queue) { return KVT_RELEASE_CLASS(queue, QUEUETASK_CLASS_ID); }

void QueueTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  QueueTask *queue = *static_cast<QueueTask **>(handler_address);
  CHECK_QUEUE(queue);
  const char *id = queue->header.InstanceId;
  // The observers go first, so that no notification can reach a queue whose list is already freed.
  NotificationCenter_RemoveInstanceObserver("Queue", "Start", id, queue, QueueTask_OnQueueStart);
  NotificationCenter_RemoveInstanceObserver("Queue", "NextTask", id, queue, QueueTask_OnNextTask);
  QueueTask_ClearActions(queue);
  KVT_FREE(queue->actions);
  TaskLib_DeleteHandler(handler_address, QUEUETASK_CLASS_ID,
                        queue->owns_start ? QueueTask_OnTaskStart : nullptr);
}

bool QueueTask_AddAction(QueueTask *queue, const char *name, Dictionary *args) {
  CHECK_QUEUE(queue);
  KVT_CHECK_POINTER(name);
  // Capacity runs 8, 16, 32 and so on. The entries move by plain memory copy, so ownership of each
  // args passes to the new block and the old one is freed without releasing them. Pointers into
  // the list do not survive this call.
  if (queue->action_count == queue->action_capacity) {
    int32_t capacity = queue->action_capacity > 0 ? queue->action_capacity * 2 : 8;
    QueueAction *grown =
        static_cast<QueueAction *>(KVT_ALLOC(sizeof(QueueAction) * capacity, MEMORY_ZERO));
    if (queue->action_count > 0)
      std::memcpy(grown, queue->actions, sizeof(QueueAction) * queue->action_count);
    KVT_FREE(queue->actions);
    queue->actions = grown;
    queue->action_capacity = capacity;
  }
  QueueAction *action = &queue->actions[queue->action_count++];
  String_Copy(action->name, name, sizeof(action->name));
  action->args = nullptr;
  if (args != nullptr) {
    action->args = Dictionary_Create();
    Dictionary_SetPrintCallback(action->args, queue->task, Task_PrintHook);
    Dictionary_Merge(action->args, args, DICTIONARY_MERGE_OVERWRITE);
    Task_Log(queue->task, "New action %s", action->name);
    Dictionary_Dump(action->args);
  }
  return true;
}

// The array and its capacity stay for reuse. With the count at zero, the later call from
// QueueTask_Delete finds nothing left to release.
bool QueueTask_ClearActions(QueueTask *queue) {
  CHECK_QUEUE(queue);
  for (int32_t i = 0; i < queue->action_count; i++)
    if (queue->actions[i].args != nullptr) Dictionary_Release(&queue->actions[i].args);
  queue->action_count = 0;
  return true;
}

namespace {

// Macros are expanded when the list is loaded, not when the action starts, so a value that changes
// during the run is not picked up.
bool AddNamedAction(void *user, const char *text) {
  QueueTask *queue = static_cast<QueueTask *>(user);
  char name[QUEUETASK_NAME_SIZE];
  String_Copy(name, text, sizeof(name));
  Task_ExpandMacros(queue->task, name, sizeof(name));
  return QueueTask_AddAction(queue, name, nullptr);
}

} // namespace

bool QueueTask_LoadActions(QueueTask *queue) {
  CHECK_QUEUE(queue);
  Dictionary_ForEachString(Task_GetArgs(queue->task), "actions", queue, AddNamedAction);
  return true;
}

bool QueueTask_SetProgressCallback(QueueTask *queue, void *user, QueueProgressFunc fn) {
  CHECK_QUEUE(queue);
  // The function is stored as an untyped pointer and cast back in ReportProgress, so both places
  // must agree on QueueProgressFunc.
  return Callback_Set(&queue->progress_callback, false, user, reinterpret_cast<void *>(fn));
}

bool QueueTask_Start(QueueTask *queue) {
  CHECK_QUEUE(queue);
  return NotificationCenter_FireAfterDelay("Queue", "Start", queue->header.InstanceId, 0, nullptr);
}

int32_t QueueTask_GetActionCount(QueueTask *queue) {
  CHECK_QUEUE(queue);
  return queue->action_count;
}

bool QueueTask_OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
  QueueTask *queue = TaskLib_As<QueueTask>(user, QUEUETASK_CLASS_ID);
  // A missing argument fails the task, while one that yields no names leaves the list empty and
  // the task completes normally.
  if (!Task_HasArg(queue->task, "actions")) return TaskLib_FailMissing(queue->task, "actions");
  QueueTask_LoadActions(queue);
  return QueueTask_Start(queue);
}

bool QueueTask_OnQueueStart(void *user, const char *, const char *, const char *, Dictionary *) {
  QueueTask *queue = TaskLib_As<QueueTask>(user, QUEUETASK_CLASS_ID);
  // Errors already on the task end it before an action runs.
  if (Task_GetErrorCount(queue->task) > 0) return Task_Complete(queue->task, nullptr);
  ReportProgress(queue, nullptr);
  return NotificationCenter_Fire("Queue", "NextTask", queue->header.InstanceId, nullptr);
}

bool QueueTask_OnNextTask(void *user, const char *, const char *, const char *, Dictionary *info) {
  QueueTask *queue = TaskLib_As<QueueTask>(user, QUEUETASK_CLASS_ID);
  Task *task = queue->task;
  // info is the result of the previous action, passed along by OnActionEnd, or NULL on the first
  // pass.
  if (queue->action_count == 0 || queue->next_index >= queue->action_count)
    return Task_Complete(task, info);
  if (Task_HasError(task, "Task_Error_Cancelled")) {
    Task_Log(task, "Cancelled next task");
    return Task_Complete(task, info);
  }
  // Copied out: the subtask may add actions and move the list.
  QueueAction action = queue->actions[queue->next_index++];
  Task_Log(task, "Next task %s", action.name);
  // Counted from 1: with two actions complete, this reports 3.
  Task_ReportStatusNumber(task, "currentAction", queue->complete_actions + 1);
  return Task_RunSubTask(task, action.name, action.args, queue, OnActionEnd);
}
