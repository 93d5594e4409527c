// The workflow's tasks and events: creating tasks from definitions, the list
// of tasks, events from request to completion, cancellation and retry.
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/date.h"
#include "core/linux/clock.h"
#include "core/notification.h"
#include "core/str.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "workflow/workflow";

#define CHECK_WORKFLOW(w) KVT_CHECK_CLASS((w), WORKFLOW_CLASS_ID)

// One requested event: the scheduler entry's user, and, once its task runs,
// the user of that task's "Complete" observer.
struct WorkflowEvent {
  // Set to WORKFLOW_EVENT_RECORD_ID on creation and zeroed in FreeEvent;
  // Workflow_OnEventTaskComplete ignores a record that does not carry it.
  uint32_t record_id;
  Workflow *workflow;
  CallbackSlot complete_callback;
  // Created by the scheduler. Workflow_OnTick compares this pointer to find the event that belongs
  // to the entry it has taken.
  TaskSchedulerEntry *entry;
  bool holds_reference;       // the event keeps the workflow alive while it runs
  uint32_t watch_id;          // set while the event's task is watched
  // A copy of the id, because the observer has to be removed under the id it was added with, even
  // if the task is gone by then.
  char task_id[CLASS_INSTANCE_ID_SIZE];
  // Links of the workflow->events list. New events go to the front and there is no tail pointer.
  WorkflowEvent *next;
  WorkflowEvent *previous;
};

namespace {

// Least time in seconds between two events started by one workflow; the value is shared by all
// workflows.
double g_tick_interval = 0.25;

// Serves both as the log callback of tasks and as the print callback of dictionaries, so both
// kinds of output end up in the workflow's log.
void Workflow_TaskLogOutput(void *workflow, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Workflow_LogV(static_cast<Workflow *>(workflow), format, args);
  va_end(args);
}

// The node's own links keep their old values, so the caller has to free the node, as ReleaseNode
// does.
void UnlinkNode(Workflow *workflow, WorkflowTaskNode *node) {
  if (node->previous != nullptr)
    node->previous->next = node->next;
  else
    workflow->first = node->next;
  if (node->next != nullptr)
    node->next->previous = node->previous;
  else
    workflow->last = node->previous;
  workflow->count--;
}

bool IsLoadName(const char *name) {
  return String_EqualsIgnoreCase(name, "load") || String_EqualsIgnoreCase(name, "unload");
}

void UnlinkOpen(Workflow *workflow, WorkflowTaskNode *node) {
  // A node can leave the open list by several routes: the trim in AppendOpen, the notice that its
  // task finished, MarkBusyParents, or its release. The flag makes a second call harmless to the
  // list ends.
  if (!node->open) return;
  if (node->open_previous != nullptr)
    node->open_previous->open_next = node->open_next;
  else
    workflow->open_first = node->open_next;
  if (node->open_next != nullptr)
    node->open_next->open_previous = node->open_previous;
  else
    workflow->open_last = node->open_previous;
  node->open_next = nullptr;
  node->open_previous = nullptr;
  node->open = false;
}

// Finished tasks at the end of the open list leave it first, so that an
// event running its subtasks one after another keeps the list short.
void AppendOpen(Workflow *workflow, WorkflowTaskNode *node) {
  // Only the tail is trimmed. A finished task with an unfinished one behind it stays until
  // Workflow_OnTaskFinished, MarkBusyParents or its release takes it out.
  while (workflow->open_last != nullptr && Task_IsComplete(workflow->open_last->task))
    UnlinkOpen(workflow, workflow->open_last);
  node->open_next = nullptr;
  node->open_previous = workflow->open_last;
  if (workflow->open_last != nullptr)
    workflow->open_last->open_next = node;
  else
    workflow->open_first = node;
  workflow->open_last = node;
  node->open = true;
}

// Takes the node's task out of the list and drops the list's reference.
void ReleaseNode(Workflow *workflow, WorkflowTaskNode *node) {
  // Logged first, while the task is still held. Parent pointers of remaining children are not
  // touched here: Workflow_RemoveTask takes the descendants out beforehand, and
  // Workflow_OnTaskTypeRemoved clears the pointers itself.
  Workflow_LogLevel(workflow, 0, "Removing task - %s", node->task->header.InstanceId);
  UnlinkOpen(workflow, node);
  if (node->load_named) workflow->load_nodes--;
  UnlinkNode(workflow, node);
  Task *task = node->task;
  // Others may hold the task longer than the list does. Clearing the back pointer before the node
  // is freed makes Workflow_FindTaskNode return null for such a task instead of a freed node.
  if (task->node == node) task->node = nullptr;
  KVT_FREE(node);
  // Comes last, as dropping the reference may destroy the task and run its cleanup; by now the
  // lists and counters are consistent again.
  Task_Release(&task);
}

// An event's end releases its tasks one after another, and each release
// reads a dozen blocks far apart: the next few tasks' blocks start loading
// while this one is released. The nodes ahead are found anew each time, as
// a release may change the list.
void PrefetchAhead(WorkflowTaskNode *stop, WorkflowTaskNode *at) {
  constexpr int kSteps = 3;
  WorkflowTaskNode *ahead = at;
  for (int distance = 1; distance <= kSteps; distance++) {
    if (ahead == stop || (ahead = ahead->previous) == nullptr) return;
    // The nearest of the three nodes gets stage 2, the next stage 1, the farthest stage 0. In a
    // run of marked nodes a task thus passes stages 0, 1 and 2 before its own release. An unmarked
    // node uses up a step without being loaded.
    if (ahead->marked) Task_PrefetchRelease(ahead->task, kSteps - distance);
  }
}

// Marks the nodes that have an unfinished child. Every unfinished task is on
// the open list (a task never runs again once complete), so the walk skips
// the finished ones and drops them from the list; a finished node may keep a
// stale mark, but marks are read only for unfinished tasks.
void MarkBusyParents(Workflow *workflow) {
  for (WorkflowTaskNode *node = workflow->open_first; node != nullptr;) {
    // Read before the node is handled, because UnlinkOpen clears the links of the node it removes.
    WorkflowTaskNode *next = node->open_next;
    if (Task_IsComplete(node->task))
      UnlinkOpen(workflow, node);
    else
      node->busy_parent = false;
    node = next;
  }
  // Marks are set in a second pass, when the stale ones of the open tasks have been cleared, so
  // the result does not depend on the order of parents and children in the list.
  for (WorkflowTaskNode *node = workflow->open_first; node != nullptr; node = node->open_next)
    if (node->parent != nullptr) node->parent->busy_parent = true;
}

void StopWatching(WorkflowEvent *event) {
  // The id doubles as a flag, so this can be called for an event that was never watched or whose
  // watch has already ended.
  if (event->watch_id == 0) return;
  NotificationCenter_RemoveInstanceObserver("Task", "Complete", event->task_id, event,
                                            Workflow_OnEventTaskComplete);
  event->watch_id = 0;
}

// Neither stops the watch nor drops the event's reference to the workflow. The watch has to end
// before this call, since its observer holds the event as user, and the workflow has to outlive
// the call, since the list head lives there.
void FreeEvent(WorkflowEvent *event) {
  Workflow *workflow = event->workflow;
  if (event->previous != nullptr)
    event->previous->next = event->next;
  else
    workflow->events = event->next;
  if (event->next != nullptr) event->next->previous = event->previous;
  event->record_id = 0;
  KVT_FREE(event);
}

} // namespace

bool Workflow_SetTickInterval(double seconds) {
  // Zero lets every tick take an event: next_tick then equals the time just read, and a monotonic
  // clock never falls below it.
  g_tick_interval = seconds < 0 ? 0 : seconds;
  return true;
}

// ---- Tasks ---------------------------------------------------------------------------------

bool Workflow_CreateTask(Workflow *workflow, const char *name, Dictionary *extra_args,
                         Task *parent, Task **task) {
  return Workflow_CreateTaskEx(workflow, name, extra_args, nullptr, parent, task);
}

bool Workflow_CreateTaskEx(Workflow *workflow, const char *name, Dictionary *extra_args,
                           Dictionary *extra_macros, Task *parent, Task **task) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(task);
  *task = nullptr;
  // The definition is looked up under the expanded name, so a name containing macros can select
  // different tasks at run time.
  char expanded[TASK_NAME_SIZE];
  Workflow_Expand(workflow, name, expanded, sizeof(expanded));
  Task *created = Task_Create();
  Task_SetWorkflow(created, workflow);
  Task_SetParent(created, parent);
  Task_SetLogCallback(created, workflow, Workflow_TaskLogOutput);
  if (!Task_LoadDefinition(created, workflow->definitions, expanded)) {
    Task_Release(&created);
    Workflow_Log(workflow, "Cannot find task %s", expanded);
    return false;
  }
  // Merged before "type" is read, so the caller's arguments can replace the definition's type as
  // well as its other values.
  if (extra_args != nullptr)
    Dictionary_Merge(Task_GetArgs(created), extra_args, DICTIONARY_MERGE_OVERWRITE);
  const char *type = nullptr;
  if (!Dictionary_GetText(Task_GetArgs(created), "type", &type, nullptr)) {
    Workflow_Log(workflow, "Task has no type property (%s)", expanded);
    Task_Release(&created);
    return false;
  }
  const TaskInterface *record = nullptr;
  // The workflow's own types come first and hide global ones of the same name. A type found there
  // is not looked up globally, even if it has no create function.
  if (!TaskTypeList_Find(workflow->task_types, type, &record) && workflow->uses_global_types) {
    TaskTypeList *global = WorkflowApp_GetTaskTypeList();
    if (global != nullptr) TaskTypeList_Find(global, type, &record);
  }
  // A known type whose handler this build lacks is as unusable as an unknown one.
  if (record == nullptr || record->create == nullptr) {
    // Logged before the release, because the type string was read from the arguments of the task.
    Workflow_Log(workflow, "Cannot find task handler for task type (%s)", type);
    Task_Release(&created);
    return false;
  }
  // Workflow_OnTick passes an event's arguments in here, so they reach the task as macros and not
  // as task arguments.
  if (extra_macros != nullptr)
    Dictionary_Merge(Task_GetMacros(created), Dictionary_Unwrap(extra_macros),
                     DICTIONARY_MERGE_OVERWRITE);
  // Set after arguments and macros are merged, so that code using the task from here on finds
  // their final values.
  Task_SetInterface(created, record);
  Workflow_Log(workflow, "Created - %s - %s", expanded, created->header.InstanceId);
  if (Workflow_IsVerbose(workflow)) Task_LogArgs(created);
  // Zeroed memory gives a new node clear marks and an empty place in the open list, which
  // AppendOpen then fills.
  WorkflowTaskNode *node =
      static_cast<WorkflowTaskNode *>(KVT_ALLOC(sizeof(WorkflowTaskNode), MEMORY_ZERO));
  node->workflow = workflow;
  node->task = created;
  // A parent that is not in this workflow's list has no node here, so the task counts as a
  // top-level one in the list, although Task_SetParent has recorded the parent on the task itself.
  node->parent = parent != nullptr ? Workflow_FindTaskNode(workflow, parent) : nullptr;
  // Appending at the end keeps ancestors ahead of their descendants. The forward pass in
  // Workflow_RemoveTask and the child searches that start at node->next depend on this order.
  node->previous = workflow->last;
  if (workflow->last != nullptr)
    workflow->last->next = node;
  else
    workflow->first = node;
  workflow->last = node;
  workflow->count++;
  // The count of tasks with these names lets Workflow_CancelDuringLoad return at once, without a
  // search, when there are none.
  node->load_named = IsLoadName(created->name);
  if (node->load_named) workflow->load_nodes++;
  AppendOpen(workflow, node);
  // The reference from Task_Create now belongs to the list and is dropped by ReleaseNode. The
  // caller gets the pointer without a reference of its own.
  created->node = node;
  *task = created;
  return true;
}

// Uses the task's back pointer instead of walking the list. The workflow is compared too, so a
// task that sits in another workflow's list gives null.
WorkflowTaskNode *Workflow_FindTaskNode(Workflow *workflow, Task *task) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_CLASS(task, TASK_CLASS_ID);
  WorkflowTaskNode *node = static_cast<WorkflowTaskNode *>(task->node);
  if (node != nullptr && node->workflow == workflow && node->task == task) return node;
  return nullptr;
}

WorkflowTaskNode *Workflow_FindTaskNodeById(Workflow *workflow, const char *instance_id) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(instance_id);
  for (WorkflowTaskNode *node = workflow->first; node != nullptr; node = node->next)
    if (String_EqualsIgnoreCase(node->task->header.InstanceId, instance_id)) return node;
  return nullptr;
}

// Names can repeat. The walk runs in creation order and returns the oldest match that is still
// listed, whether it has finished or not.
WorkflowTaskNode *Workflow_FindTaskNodeByName(Workflow *workflow, const char *name) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(name);
  for (WorkflowTaskNode *node = workflow->first; node != nullptr; node = node->next)
    if (String_EqualsIgnoreCase(Task_GetName(node->task), name)) return node;
  return nullptr;
}

bool Workflow_FindTaskById(Workflow *workflow, const char *instance_id, Task **task) {
  KVT_CHECK_POINTER(task);
  WorkflowTaskNode *node = Workflow_FindTaskNodeById(workflow, instance_id);
  *task = node != nullptr ? node->task : nullptr;
  return node != nullptr;
}

bool Workflow_FindTaskByName(Workflow *workflow, const char *name, Task **task) {
  KVT_CHECK_POINTER(task);
  WorkflowTaskNode *node = Workflow_FindTaskNodeByName(workflow, name);
  *task = node != nullptr ? node->task : nullptr;
  return node != nullptr;
}

bool Workflow_IsTaskRunning(Workflow *workflow, const char *name) {
  Task *task = nullptr;
  return Workflow_FindTaskByName(workflow, name, &task) && !Task_IsComplete(task);
}

Task *Workflow_GetParentTask(Workflow *workflow, Task *task) {
  WorkflowTaskNode *node = Workflow_FindTaskNode(workflow, task);
  if (node == nullptr || node->parent == nullptr) return nullptr;
  return node->parent->task;
}

// Climbs to the topmost ancestor. With A the parent of B and B the parent of C, both B and C give
// A, while A itself gives null because it has no parent.
Task *Workflow_GetEventTask(Workflow *workflow, Task *task) {
  WorkflowTaskNode *node = Workflow_FindTaskNode(workflow, task);
  if (node == nullptr || node->parent == nullptr) return nullptr;
  while (node->parent != nullptr) node = node->parent;
  return node->task;
}

// Counts direct children, finished ones included. The search can start behind the node because
// children are appended after their parent.
int32_t Workflow_CountChildTasks(Workflow *workflow, Task *task) {
  WorkflowTaskNode *node = Workflow_FindTaskNode(workflow, task);
  if (node == nullptr) return 0;
  int32_t count = 0;
  for (WorkflowTaskNode *at = node->next; at != nullptr; at = at->next)
    if (at->parent == node) count++;
  return count;
}

int32_t Workflow_GetTaskCount(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  return workflow->count;
}

bool Workflow_RemoveTask(Workflow *workflow, Task *task) {
  CHECK_WORKFLOW(workflow);
  WorkflowTaskNode *node = Workflow_FindTaskNode(workflow, task);
  if (node == nullptr) return false;
  // Descendants always follow their ancestors: one forward pass marks them.
  node->marked = true;
  // Example: the list is A, B (child of A), C, D (child of B). Removing A marks A, B and D,
  // because B's mark is already set when D is reached; C stays unmarked.
  for (WorkflowTaskNode *at = node->next; at != nullptr; at = at->next)
    at->marked = at->parent != nullptr && at->parent->marked;
  // The release goes from the end to the start, so children leave before the parent their node
  // points to; in the example D, then B, then A.
  WorkflowTaskNode *at = workflow->last;
  while (at != nullptr) {
    // This and the comparison below are taken before the release, which frees the node.
    WorkflowTaskNode *previous = at->previous;
    bool done = at == node;
    if (at->marked) {
      PrefetchAhead(node, at);
      ReleaseNode(workflow, at);
    }
    if (done) break;
    at = previous;
  }
  return true;
}

// The head is read anew on each turn, so the loop does not depend on a node pointer that an
// earlier release may have made invalid.
bool Workflow_RemoveAllTasks(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  while (workflow->first != nullptr) ReleaseNode(workflow, workflow->first);
  return true;
}

// Keeps load_nodes in step with the names. A change from "load" to "unload" leaves the count
// alone; without this adjustment Workflow_CancelDuringLoad could miss a renamed task.
void Workflow_OnTaskRenamed(Workflow *workflow, Task *task) {
  WorkflowTaskNode *node = Workflow_FindTaskNode(workflow, task);
  if (node == nullptr) return;
  bool named = IsLoadName(task->name);
  if (named == node->load_named) return;
  node->load_named = named;
  workflow->load_nodes += named ? 1 : -1;
}

// A task running its subtasks one after another finishes each only after the
// next one was appended: left to the trim at the end, every one would stay.
void Workflow_OnTaskFinished(Workflow *workflow, Task *task) {
  // The task leaves the open list only. It stays in the main list, where it can still be found by
  // id or name, until it is removed.
  auto *node = static_cast<WorkflowTaskNode *>(task->node);
  if (node != nullptr && node->workflow == workflow) UnlinkOpen(workflow, node);
}

void Workflow_OnTaskTypeRemoved(void *user, const TaskInterface *record) {
  Workflow *workflow = static_cast<Workflow *>(user);
  CHECK_WORKFLOW(workflow);
  WorkflowTaskNode *node = workflow->first;
  while (node != nullptr) {
    WorkflowTaskNode *next = node->next;
    const TaskInterface *type = Task_GetInterface(node->task);
    if (type != nullptr && TaskInterface_Equals(type, record)) {
      // Its children lose their parent node; they stay in the list.
      for (WorkflowTaskNode *at = next; at != nullptr; at = at->next)
        if (at->parent == node) at->parent = nullptr;
      // Frees the node, so the children's parent pointers have to be cleared before this. From
      // then on those children count as top-level tasks.
      ReleaseNode(workflow, node);
    }
    node = next;
  }
}

bool Workflow_ContainsTaskDirect(Workflow *workflow, const char *task_id) {
  return Workflow_FindTaskNodeById(workflow, task_id) != nullptr;
}

bool Workflow_ContainsTask(Workflow *workflow, const char *task_id) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(task_id);
  // A task of a sub-workflow run by one of ours belongs to us as well.
  return Workflow_ContainsTaskDirect(workflow, task_id) ||
         WorkflowApp_IsTaskInWorkflow(task_id, workflow->header.InstanceId, true);
}

bool Workflow_ContainsWorkflow(Workflow *workflow, const char *workflow_id) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(workflow_id);
  return WorkflowApp_IsWorkflowInside(workflow_id, workflow->header.InstanceId);
}

// ---- Events ----------------------------------------------------------------------------------

bool Workflow_RunEvent(Workflow *workflow, const char *name, Task *parent, void *user,
                       WorkflowEventFunc fn) {
  return Workflow_ScheduleEvent(workflow, name, TASK_SCHEDULER_START_NOW, nullptr, parent, user, fn);
}

bool Workflow_RunEventWithArgs(Workflow *workflow, const char *name, Dictionary *args, Task *parent,
                               void *user, WorkflowEventFunc fn) {
  return Workflow_ScheduleEvent(workflow, name, TASK_SCHEDULER_START_NOW, args, parent, user, fn);
}

// Differs from Workflow_RunEvent only in the start mode that is handed to the scheduler.
bool Workflow_QueueEvent(Workflow *workflow, const char *name, Task *parent, void *user,
                         WorkflowEventFunc fn) {
  return Workflow_ScheduleEvent(workflow, name, TASK_SCHEDULER_START_QUEUED, nullptr, parent, user,
                                fn);
}

bool Workflow_QueueEventWithArgs(Workflow *workflow, const char *name, Dictionary *args,
                                 Task *parent, void *user, WorkflowEventFunc fn) {
  return Workflow_ScheduleEvent(workflow, name, TASK_SCHEDULER_START_QUEUED, args, parent, user, fn);
}

bool Workflow_ScheduleEvent(Workflow *workflow, const char *name, int32_t start_mode,
                            Dictionary *args, Task *parent, void *user, WorkflowEventFunc fn) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(name);
  // Zeroed memory means no watch and no held reference, so an event that completes without ever
  // starting releases nothing it did not take.
  WorkflowEvent *event = static_cast<WorkflowEvent *>(KVT_ALLOC(sizeof(WorkflowEvent), MEMORY_ZERO));
  event->record_id = WORKFLOW_EVENT_RECORD_ID;
  event->workflow = workflow;
  // The function is stored as a plain pointer and cast back in Workflow_OnEventComplete.
  Callback_Set(&event->complete_callback, false, user, reinterpret_cast<void *>(fn));
  event->next = workflow->events;
  if (workflow->events != nullptr) workflow->events->previous = event;
  workflow->events = event;
  TaskSchedulerEntry *entry = nullptr;
  TaskScheduler_AddEntry(workflow->scheduler, name, start_mode, parent, args, &entry);
  event->entry = entry;
  TaskScheduler_SetUser(workflow->scheduler, entry, workflow);
  TaskScheduler_SetStartCallback(workflow->scheduler, entry, event, Workflow_OnEventStart);
  TaskScheduler_SetCompleteCallback(workflow->scheduler, entry, event, Workflow_OnEventComplete);
  // Entry pointer, user and both callbacks have to be set before this call, since the scheduler
  // may use them from here on. The event is freed when the entry completes, or by
  // Workflow_ResetContent.
  TaskScheduler_Schedule(workflow->scheduler, entry);
  return true;
}

bool Workflow_IsEventScheduled(Workflow *workflow, const char *name) {
  CHECK_WORKFLOW(workflow);
  return TaskScheduler_HasEntry(workflow->scheduler, name);
}

bool Workflow_IsBusy(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  return TaskScheduler_GetEntryCount(workflow->scheduler) > 0 ||
         TaskScheduler_GetRunningCount(workflow->scheduler) > 0;
}

void Workflow_OnSchedulerActive(TaskScheduler *, void *user) {
  Workflow *workflow = static_cast<Workflow *>(user);
  CHECK_WORKFLOW(workflow);
  Workflow_PostActivate(workflow, "");
  // Zero switches off the wait, so the first tick after a quiet period can take an event at once.
  // The ticking flag below keeps a repeated call from adding a second observer.
  workflow->next_tick = 0;
  if (!workflow->ticking) {
    NotificationCenter_AddProcessObserver(workflow->header.InstanceId, workflow, Workflow_OnTick);
    workflow->ticking = true;
  }
}

void Workflow_OnSchedulerIdle(TaskScheduler *, void *user) {
  Workflow *workflow = static_cast<Workflow *>(user);
  CHECK_WORKFLOW(workflow);
  Workflow_PostDeactivate(workflow, "");
  // The tick observer exists only while the scheduler is active, so an idle workflow costs nothing
  // on the process tick.
  if (workflow->ticking) {
    NotificationCenter_RemoveProcessObserver(workflow->header.InstanceId, workflow, Workflow_OnTick);
    workflow->ticking = false;
  }
}

bool Workflow_OnTick(void *user, const char *, const char *, const char *, Dictionary *) {
  Workflow *workflow = static_cast<Workflow *>(user);
  CHECK_WORKFLOW(workflow);
  double now = Time_GetMonotonicSeconds();
  // At most one event is taken per interval. With 0.25 seconds, a tick at 10.00 takes one, a tick
  // at 10.10 returns here, and one at 10.25 takes the next. The next time is counted from the
  // current tick, so a late tick is not followed by a burst.
  if (workflow->next_tick != 0 && now < workflow->next_tick) return true;
  workflow->next_tick = now + g_tick_interval;
  // An event that completes below may drop the last other reference; this one keeps the workflow
  // valid until the end of the function.
  Workflow_AddRef(workflow);
  // Checked before an entry is taken, so running tasks are told to stop as soon as an "unload"
  // event is known to the scheduler and not when its turn comes.
  if (TaskScheduler_HasEntry(workflow->scheduler, "unload")) Workflow_Cancel(workflow);
  TaskSchedulerEntry *entry = nullptr;
  if (TaskScheduler_TakeNext(workflow->scheduler, &entry)) {
    WorkflowEvent *event = nullptr;
    // An entry without an event record still gets its task created and started; it is just not
    // watched.
    for (WorkflowEvent *at = workflow->events; at != nullptr; at = at->next)
      if (at->entry == entry) event = at;
    Task *task = nullptr;
    Task *parent = static_cast<Task *>(TaskScheduler_GetParent(workflow->scheduler, entry));
    if (!Workflow_CreateTaskEx(workflow, TaskScheduler_GetName(workflow->scheduler, entry), nullptr,
                               TaskScheduler_GetArgs(workflow->scheduler, entry), parent, &task)) {
      // No task means no "Complete" notification to wait for, so the entry is completed here with
      // "successful" set to false. The event's callback hears of the failure that way.
      Dictionary *result = Dictionary_Create();
      Dictionary_SetBoolean(result, "successful", false);
      TaskScheduler_Complete(workflow->scheduler, entry, result);
      Dictionary_Release(&result);
    } else {
      if (event != nullptr) {
        // The watch is set up before Task_Start, because a task may complete inside its start
        // handler, as the redirect tasks do, and its completion would be missed otherwise.
        String_Copy(event->task_id, task->header.InstanceId, sizeof(event->task_id));
        event->watch_id = WORKFLOW_TASK_WATCH_ID;
        NotificationCenter_AddInstanceObserver("Task", "Complete", event->task_id, event,
                                               Workflow_OnEventTaskComplete);
      }
      Task_Start(task);
    }
  }
  Workflow_Release(&workflow);
  return true;
}

void Workflow_OnEventStart(TaskScheduler *scheduler, TaskSchedulerEntry *entry, void *user) {
  WorkflowEvent *event = static_cast<WorkflowEvent *>(user);
  KVT_CHECK_POINTER(event);
  Workflow *workflow = event->workflow;
  // The reference is recorded in the event, so that Workflow_OnEventComplete drops it only for an
  // event that has really started.
  Workflow_AddRef(workflow);
  event->holds_reference = true;
  const char *name = TaskScheduler_GetName(scheduler, entry);
  Workflow_Log(workflow, "Event %s started", name);
  Dictionary *payload = Dictionary_Create();
  Dictionary_SetString(payload, "name", name);
  Dictionary_SetString(payload, "workflow", workflow->header.InstanceId);
  NotificationCenter_FireAfterDelay("WorkflowEvent", "Start", workflow->header.InstanceId, 0,
                                    payload);
  Dictionary_Release(&payload);
}

bool Workflow_OnEventTaskComplete(void *user, const char *, const char *, const char *sender,
                                  Dictionary *info) {
  WorkflowEvent *event = static_cast<WorkflowEvent *>(user);
  if (event == nullptr || event->record_id != WORKFLOW_EVENT_RECORD_ID || event->watch_id == 0)
    return true;
  Workflow *workflow = event->workflow;
  Task *task = static_cast<Task *>(Class_ConvertFromInstanceId(sender));
  // The watch ends first, so another completion notice for the same task cannot complete the entry
  // a second time.
  StopWatching(event);
  Dictionary *result = Dictionary_Create();
  // The values are copied, so the "shutdown" flag goes into this result and not into the
  // dictionary that belongs to the notification.
  if (info != nullptr) Dictionary_Merge(result, info, DICTIONARY_MERGE_OVERWRITE);
  if (WorkflowApp_IsShuttingDown()) Dictionary_SetBoolean(result, "shutdown", true);
  // The completion may drop the event's reference, the last one.
  Workflow_AddRef(workflow);
  // Leads to Workflow_OnEventComplete, which frees the event. The event must not be used after
  // this line; the workflow pointer was saved above for that reason.
  TaskScheduler_Complete(workflow->scheduler, event->entry, result);
  // Removes the whole subtree, so the event's subtasks leave the list together with its main task.
  // It follows the completion, so the event's callback can still look at them.
  if (Task_IsInstance(task)) Workflow_RemoveTask(workflow, task);
  Dictionary_Release(&result);
  Workflow_Release(&workflow);
  return true;
}

void Workflow_OnEventComplete(TaskScheduler *scheduler, TaskSchedulerEntry *entry, void *user,
                              Dictionary *result) {
  WorkflowEvent *event = static_cast<WorkflowEvent *>(user);
  KVT_CHECK_POINTER(event);
  Workflow *workflow = event->workflow;
  // Needed for an entry that the scheduler ends while its task is still being watched, for example
  // when it is cleared.
  StopWatching(event);
  Dictionary *payload = Dictionary_Create();
  if (result != nullptr) Dictionary_Merge(payload, result, DICTIONARY_MERGE_OVERWRITE);
  const char *name = TaskScheduler_GetName(scheduler, entry);
  // Written after the merge, so keys of the same name in the task's result cannot replace the
  // event's own values.
  Dictionary_SetString(payload, "name", name);
  Dictionary_SetString(payload, "workflow", workflow->header.InstanceId);
  Dictionary_SetBoolean(payload, "exists", Workflow_HasTask(workflow, name));
  Dictionary_SetBoolean(payload, "global", workflow->global);
  // A result without this key counts as unsuccessful.
  bool successful = false;
  Dictionary_GetBoolean(payload, "successful", &successful);
  double start = TaskScheduler_GetStartTime(scheduler, entry);
  // A start time of 0 means the event never started. The elapsed time is then 0 and not the full
  // end time, and an empty duration text is shown as "0s".
  double elapsed = start != 0 ? TaskScheduler_GetEndTime(scheduler, entry) - start : 0;
  char duration[120];
  if (!Core_FormatDuration(elapsed, 508, duration, sizeof(duration)) || duration[0] == '\0')
    String_Copy(duration, "0s", sizeof(duration));
  Workflow_Log(workflow, "Event %s completed in %s (%s)", name, duration,
               successful ? "true" : "false");
  NotificationCenter_FireAfterDelay("WorkflowEvent", "Complete", workflow->header.InstanceId, 0,
                                    payload);
  void *callback_user = nullptr;
  void *function = nullptr;
  // Called while the event record and the reference it holds still exist, so the callback can use
  // the workflow.
  if (Callback_Get(&event->complete_callback, &callback_user, &function))
    reinterpret_cast<WorkflowEventFunc>(function)(workflow, callback_user, payload);
  Dictionary_Release(&payload);
  // Read before the record is freed. The reference is dropped after FreeEvent, which still changes
  // the workflow's event list.
  bool release = event->holds_reference;
  FreeEvent(event);
  if (release) Workflow_Release(&workflow);
}

// ---- Cancellation and completion ----------------------------------------------------------------

bool Workflow_CancelDuringLoad(Workflow *workflow) {
  // True means that a load or unload task is unfinished, and tells Workflow_Cancel to leave
  // everything else alone. "load" is tried before "unload".
  CHECK_WORKFLOW(workflow);
  if (workflow->load_nodes == 0) return false;
  WorkflowTaskNode *node = nullptr;
  for (const char *name : {"load", "unload"}) {
    WorkflowTaskNode *found = Workflow_FindTaskNodeByName(workflow, name);
    if (found != nullptr && !Task_IsComplete(found->task)) {
      node = found;
      break;
    }
  }
  if (node == nullptr) return false;
  Workflow_Log(workflow, "Cannot cancel load/unload tasks. Waiting for its finish.");
  // Only the first direct child is followed, to the script leaves below it. The load or unload
  // task itself is not cancelled, and without a child nothing is.
  for (WorkflowTaskNode *at = node->next; at != nullptr; at = at->next)
    if (at->parent == node) {
      Workflow_LogLevel(workflow, 0, "Canceling leaf script tasks");
      MarkBusyParents(workflow);
      Workflow_CancelLeafScriptTasks(workflow, at->task);
      break;
    }
  return true;
}

bool Workflow_CancelLeafScriptTasks(Workflow *workflow, Task *task) {
  CHECK_WORKFLOW(workflow);
  WorkflowTaskNode *node = Workflow_FindTaskNode(workflow, task);
  // A task outside this workflow or already finished needs no cancel and counts as handled.
  if (node == nullptr || Task_IsComplete(task)) return true;
  bool has_unfinished_child = false;
  for (WorkflowTaskNode *at = node->next; at != nullptr; at = at->next)
    if (at->parent == node && !Task_IsComplete(at->task)) has_unfinished_child = true;
  if (!has_unfinished_child) {
    TaskTypeList *global = WorkflowApp_GetTaskTypeList();
    const TaskInterface *type = Task_GetInterface(task);
    // Without a global type list or a known type the task counts as a script and is cancelled. A
    // leaf of another type is left to finish by itself.
    bool script = global == nullptr || type == nullptr ||
                  TaskTypeList_IsScriptType(global, type->name);
    if (script) Task_Cancel(task);
    return true;
  }
  for (WorkflowTaskNode *at = node->next; at != nullptr;) {
    // Read before the recursion, because a cancel further down may take the current node out of
    // the list.
    WorkflowTaskNode *next = at->next;
    if (at->parent == node) Workflow_CancelLeafScriptTasks(workflow, at->task);
    at = next;
  }
  return true;
}

bool Workflow_Cancel(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  // The only case that returns false: a load or unload is still running. The cancelled flag stays
  // unset, so a later call can do the full cancel.
  if (Workflow_CancelDuringLoad(workflow)) return false;
  // The flag is set once a task has accepted the cancel, and later calls then stop here. If no
  // task accepted it, the flag stays false and the next call tries again.
  if (workflow->cancelled || workflow->count == 0) return true;
  Workflow_LogLevel(workflow, 0, "Canceling leaf tasks");
  // A leaf is a task without an unfinished child: a task whose children have
  // all finished still waits for something of its own and must hear of it.
  MarkBusyParents(workflow);
  // The open tasks, last first, held while cancelling: a cancel runs
  // callbacks that may add tasks or take others out of the list.
  std::vector<Task *> open;
  // The reference keeps a task valid even if an earlier cancel removes it from the list. Last
  // first means that children come before their parents.
  for (WorkflowTaskNode *node = workflow->open_last; node != nullptr; node = node->open_previous)
    open.push_back(Task_AddRef(node->task));
  bool cancelled_any = false;
  for (Task *task : open) {
    // Looked up again for each task: ReleaseNode has cleared the back pointer if the task was
    // removed in the meantime, and such a task is skipped.
    auto *node = static_cast<WorkflowTaskNode *>(task->node);
    // The marks date from before the first cancel. If E waits for its child C, C is cancelled and
    // E is not, even once C has finished during this loop; E learns of the end through C.
    if (node != nullptr && !node->busy_parent && !Task_IsComplete(task) && Task_Cancel(task))
      cancelled_any = true;
    Task_Release(&task);
  }
  if (cancelled_any) workflow->cancelled = true;
  return true;
}

bool Workflow_OnCancel(void *user, const char *, const char *, const char *, Dictionary *) {
  Workflow *workflow = static_cast<Workflow *>(user);
  CHECK_WORKFLOW(workflow);
  Workflow_Cancel(workflow);
  return true;
}

bool Workflow_OnRetry(void *user, const char *, const char *, const char *, Dictionary *) {
  Workflow *workflow = static_cast<Workflow *>(user);
  CHECK_WORKFLOW(workflow);
  // The result is not used: the retry below is sent even if a running load or unload kept the
  // cancel from going ahead.
  Workflow_Cancel(workflow);
  if (workflow->run_task != nullptr)
    NotificationCenter_FireAfterDelay("Task", "Retry", workflow->run_task->header.InstanceId, 0,
                                      nullptr);
  return true;
}

bool Workflow_Complete(Workflow *workflow, Dictionary *result) {
  CHECK_WORKFLOW(workflow);
  Workflow_Log(workflow, "Complete");
  Dictionary *payload = Dictionary_Create();
  Dictionary_SetPrintCallback(payload, workflow, Workflow_TaskLogOutput);
  if (result != nullptr) {
    // The print callback sends the dump on the next line to the workflow's log.
    Dictionary_SetPrintCallback(result, workflow, Workflow_TaskLogOutput);
    Dictionary_Dump(result);
    Dictionary_Merge(payload, result, DICTIONARY_MERGE_OVERWRITE);
  }
  // Set after the merge, so the value is false whatever the result contained.
  Dictionary_SetBoolean(payload, "canRemote", false);
  Workflow_PostComplete(workflow, payload);
  Dictionary_Release(&payload);
  return true;
}

// Empties the workflow without touching its reference count (also run while
// it is being destroyed).
bool Workflow_ResetContent(Workflow *workflow) {
  Dictionary_Clear(workflow->definitions);
  Dictionary_Clear(workflow->macros);
  // Scheduled and running events complete as cancelled, so that callers
  // waiting for them hear of it and the scheduler starts empty.
  TaskScheduler_Clear(workflow->scheduler);
  // Takes the events that are still listed after the scheduler was cleared. The watch has to end
  // before the free, because the observer holds the event's address; a task removed below can then
  // no longer report to it.
  while (workflow->events != nullptr) {
    StopWatching(workflow->events);
    FreeEvent(workflow->events);
  }
  Workflow_RemoveAllTasks(workflow);
  // The types are cleared after the tasks, since tasks refer to the type records they were created
  // from.
  TaskTypeList_Clear(workflow->task_types);
  return true;
}

bool Workflow_Reset(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  Workflow_AddRef(workflow); // the events' references may be the last ones
  Workflow_ResetContent(workflow);
  Workflow_Release(&workflow);
  return true;
}

bool Workflow_PostActivate(Workflow *workflow, const char *sender) {
  CHECK_WORKFLOW(workflow);
  Dictionary *payload = Dictionary_Create();
  // A null sender is written as an empty string, so the "sender" key is present in every case.
  Dictionary_SetString(payload, "sender", sender != nullptr ? sender : "");
  bool ok = NotificationCenter_Fire("Workflow", "Activate", workflow->header.InstanceId, payload);
  Dictionary_Release(&payload);
  return ok;
}

bool Workflow_PostDeactivate(Workflow *workflow, const char *sender) {
  CHECK_WORKFLOW(workflow);
  Dictionary *payload = Dictionary_Create();
  Dictionary_SetString(payload, "sender", sender != nullptr ? sender : "");
  bool ok = NotificationCenter_Fire("Workflow", "Deactivate", workflow->header.InstanceId, payload);
  Dictionary_Release(&payload);
  return ok;
}

// Goes through the delayed call with a delay of 0, unlike Workflow_PostActivate and
// Workflow_PostDeactivate, which use NotificationCenter_Fire. The payload stays the caller's, and
// Workflow_Complete releases its own after this call.
bool Workflow_PostComplete(Workflow *workflow, Dictionary *payload) {
  CHECK_WORKFLOW(workflow);
  return NotificationCenter_FireAfterDelay("Workflow", "Complete", workflow->header.InstanceId, 0,
                                           payload);
}
