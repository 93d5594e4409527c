#include "workflow/taskscheduler.h"

#include <cstring>

#include "core/core.h"
#include "core/linux/clock.h"
#include "core/str.h"

static const char kModule[] = "workflow/taskscheduler";

#define CHECK_SCHEDULER(s) KVT_CHECK_CLASS((s), TASK_SCHEDULER_CLASS_ID)
#define CHECK_ENTRY(e)                                                                   \
  do {                                                                                   \
    KVT_CHECK_POINTER(e);                                                                \
    if ((e)->record_id != TASK_SCHEDULER_ENTRY_ID)                                       \
      KVT_ABORT("Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)", (void *)(e), \
                TASK_SCHEDULER_ENTRY_ID, (e)->record_id);                                \
  } while (0)

namespace {

void CallIdle(TaskScheduler *scheduler) {
  void *user = nullptr;
  void *function = nullptr;
  if (Callback_Get(&scheduler->idle_callback, &user, &function))
    reinterpret_cast<TaskSchedulerFunc>(function)(scheduler, user);
}

void CallComplete(TaskScheduler *scheduler, TaskSchedulerEntry *entry, Dictionary *result) {
  void *user = nullptr;
  void *function = nullptr;
  if (Callback_Get(&entry->complete_callback, &user, &function))
    reinterpret_cast<TaskSchedulerCompleteFunc>(function)(scheduler, entry, user, result);
}

} // namespace

TaskScheduler *TaskScheduler_Create() {
  TaskScheduler *scheduler =
      KVT_CLASS_CREATE(TaskScheduler, TASK_SCHEDULER_CLASS_ID, TaskScheduler_Delete);
  TaskScheduler_Init(scheduler);
  return scheduler;
}

bool TaskScheduler_Init(TaskScheduler *scheduler) {
  CHECK_SCHEDULER(scheduler);
  scheduler->max_running = -1;
  return true;
}

bool TaskScheduler_Uninit(TaskScheduler *scheduler) {
  CHECK_SCHEDULER(scheduler);
  // Nobody hears of entries of a scheduler that goes away.
  Callback_Set(&scheduler->idle_callback, false, nullptr, nullptr);
  Callback_Set(&scheduler->active_callback, false, nullptr, nullptr);
  while (scheduler->first != nullptr) {
    TaskSchedulerEntry *entry = scheduler->first;
    TaskScheduler_RemoveEntry(scheduler, &entry);
  }
  return true;
}

bool TaskScheduler_Release(TaskScheduler **scheduler) {
  return KVT_RELEASE_CLASS(scheduler, TASK_SCHEDULER_CLASS_ID);
}

void TaskScheduler_Delete(void *scheduler_address) {
  KVT_CHECK_POINTER(scheduler_address);
  TaskScheduler **address = static_cast<TaskScheduler **>(scheduler_address);
  TaskScheduler *scheduler = *address;
  CHECK_SCHEDULER(scheduler);
  TaskScheduler_Uninit(scheduler);
  KVT_FREE(scheduler);
  *address = nullptr;
}

bool TaskScheduler_SetMaxRunning(TaskScheduler *scheduler, int32_t limit) {
  CHECK_SCHEDULER(scheduler);
  scheduler->max_running = limit;
  return true;
}

bool TaskScheduler_SetActiveCallback(TaskScheduler *scheduler, void *user, TaskSchedulerFunc fn) {
  CHECK_SCHEDULER(scheduler);
  return Callback_Set(&scheduler->active_callback, false, user, reinterpret_cast<void *>(fn));
}

bool TaskScheduler_SetIdleCallback(TaskScheduler *scheduler, void *user, TaskSchedulerFunc fn) {
  CHECK_SCHEDULER(scheduler);
  return Callback_Set(&scheduler->idle_callback, false, user, reinterpret_cast<void *>(fn));
}

bool TaskScheduler_AddEntry(TaskScheduler *scheduler, const char *name, int32_t start_mode,
                            void *parent, Dictionary *args, TaskSchedulerEntry **entry) {
  CHECK_SCHEDULER(scheduler);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(entry);
  TaskSchedulerEntry *added =
      static_cast<TaskSchedulerEntry *>(KVT_ALLOC(sizeof(TaskSchedulerEntry), MEMORY_ZERO));
  added->record_id = TASK_SCHEDULER_ENTRY_ID;
  String_Duplicate(name, &added->name);
  added->parent = parent;
  if (args != nullptr) {
    added->args = Dictionary_Create();
    Dictionary_Merge(added->args, args, DICTIONARY_MERGE_OVERWRITE);
  }
  added->start_mode = start_mode;
  added->previous = scheduler->last;
  if (scheduler->last != nullptr)
    scheduler->last->next = added;
  else
    scheduler->first = added;
  scheduler->last = added;
  scheduler->count++;
  *entry = added;
  return true;
}

bool TaskScheduler_SetUser(TaskScheduler *scheduler, TaskSchedulerEntry *entry, void *user) {
  CHECK_SCHEDULER(scheduler);
  CHECK_ENTRY(entry);
  entry->user = user;
  return true;
}

bool TaskScheduler_SetStartCallback(TaskScheduler *scheduler, TaskSchedulerEntry *entry,
                                    void *user, TaskSchedulerStartFunc fn) {
  CHECK_SCHEDULER(scheduler);
  CHECK_ENTRY(entry);
  return Callback_Set(&entry->start_callback, false, user, reinterpret_cast<void *>(fn));
}

bool TaskScheduler_SetCompleteCallback(TaskScheduler *scheduler, TaskSchedulerEntry *entry,
                                       void *user, TaskSchedulerCompleteFunc fn) {
  CHECK_SCHEDULER(scheduler);
  CHECK_ENTRY(entry);
  return Callback_Set(&entry->complete_callback, false, user, reinterpret_cast<void *>(fn));
}

bool TaskScheduler_Schedule(TaskScheduler *scheduler, TaskSchedulerEntry *entry) {
  CHECK_SCHEDULER(scheduler);
  CHECK_ENTRY(entry);
  if (entry->is_ready) return true; // scheduled once
  entry->is_ready = true;
  if (scheduler->running == 0 && scheduler->ready == 0) {
    void *user = nullptr;
    void *function = nullptr;
    if (Callback_Get(&scheduler->active_callback, &user, &function))
      reinterpret_cast<TaskSchedulerFunc>(function)(scheduler, user);
  }
  scheduler->ready++;
  return true;
}

bool TaskScheduler_TakeNext(TaskScheduler *scheduler, TaskSchedulerEntry **entry) {
  CHECK_SCHEDULER(scheduler);
  KVT_CHECK_POINTER(entry);
  *entry = nullptr;
  for (TaskSchedulerEntry *at = scheduler->first; at != nullptr; at = at->next) {
    if (!at->is_ready || at->is_running) continue;
    if (at->start_mode != TASK_SCHEDULER_START_NOW) {
      if (scheduler->max_running != -1 && scheduler->running_limited >= scheduler->max_running)
        continue;
      scheduler->running_limited++;
    }
    scheduler->ready--;
    at->is_running = true;
    at->start_time = Time_GetMonotonicSeconds();
    void *user = nullptr;
    void *function = nullptr;
    if (Callback_Get(&at->start_callback, &user, &function))
      reinterpret_cast<TaskSchedulerStartFunc>(function)(scheduler, at, user);
    scheduler->running++;
    *entry = at;
    return true;
  }
  return false;
}

bool TaskScheduler_Complete(TaskScheduler *scheduler, TaskSchedulerEntry *entry,
                            Dictionary *result) {
  CHECK_SCHEDULER(scheduler);
  CHECK_ENTRY(entry);
  entry->end_time = Time_GetMonotonicSeconds();
  if (entry->is_ready) {
    if (entry->is_running) {
      if (entry->start_mode != TASK_SCHEDULER_START_NOW) scheduler->running_limited--;
      scheduler->running--;
      entry->is_running = false;
    } else {
      scheduler->ready--;
    }
    entry->is_ready = false;
  }
  CallComplete(scheduler, entry, result);
  if (scheduler->running == 0 && scheduler->ready == 0) CallIdle(scheduler);
  TaskScheduler_RemoveEntry(scheduler, &entry);
  return true;
}

bool TaskScheduler_RemoveEntry(TaskScheduler *scheduler, TaskSchedulerEntry **entry) {
  CHECK_SCHEDULER(scheduler);
  KVT_CHECK_POINTER(entry);
  TaskSchedulerEntry *gone = *entry;
  CHECK_ENTRY(gone);
  if (gone->is_running)
    Debug_Log(1, kModule, __LINE__, 0, "Scheduled task was not run %s", gone->name);
  if (gone->previous != nullptr)
    gone->previous->next = gone->next;
  else
    scheduler->first = gone->next;
  if (gone->next != nullptr)
    gone->next->previous = gone->previous;
  else
    scheduler->last = gone->previous;
  scheduler->count--;
  String_Free(&gone->name);
  if (gone->args != nullptr) Dictionary_Release(&gone->args);
  gone->record_id = 0;
  KVT_FREE(gone);
  *entry = nullptr;
  return true;
}

bool TaskScheduler_Clear(TaskScheduler *scheduler) {
  CHECK_SCHEDULER(scheduler);
  bool was_busy = scheduler->running > 0 || scheduler->ready > 0;
  Dictionary *cancelled = Dictionary_Create();
  Dictionary_SetBoolean(cancelled, "successful", false);
  Dictionary_SetBoolean(cancelled, "cancelled", true);
  // Detach the entries first: a completion callback may schedule anew, and
  // what it schedules belongs to the emptied scheduler.
  TaskSchedulerEntry *entries = scheduler->first;
  scheduler->first = nullptr;
  scheduler->last = nullptr;
  scheduler->count = 0;
  scheduler->running = 0;
  scheduler->ready = 0;
  scheduler->running_limited = 0;
  while (entries != nullptr) {
    TaskSchedulerEntry *entry = entries;
    entries = entry->next;
    if (entry->is_running)
      Debug_Log(1, kModule, __LINE__, 0, "Scheduled task was not run %s", entry->name);
    bool pending = entry->is_ready || entry->is_running;
    entry->is_running = false;
    entry->is_ready = false;
    entry->end_time = Time_GetMonotonicSeconds();
    if (pending) CallComplete(scheduler, entry, cancelled);
    String_Free(&entry->name);
    if (entry->args != nullptr) Dictionary_Release(&entry->args);
    entry->record_id = 0;
    KVT_FREE(entry);
  }
  Dictionary_Release(&cancelled);
  if (was_busy && scheduler->running == 0 && scheduler->ready == 0) CallIdle(scheduler);
  return true;
}

bool TaskScheduler_HasEntry(TaskScheduler *scheduler, const char *name) {
  CHECK_SCHEDULER(scheduler);
  KVT_CHECK_POINTER(name);
  for (TaskSchedulerEntry *at = scheduler->first; at != nullptr; at = at->next)
    if (strcmp(at->name, name) == 0) return true;
  return false;
}

int32_t TaskScheduler_GetEntryCount(TaskScheduler *scheduler) {
  CHECK_SCHEDULER(scheduler);
  return scheduler->count;
}

int32_t TaskScheduler_GetRunningCount(TaskScheduler *scheduler) {
  CHECK_SCHEDULER(scheduler);
  return scheduler->running;
}

int32_t TaskScheduler_GetReadyCount(TaskScheduler *scheduler) {
  CHECK_SCHEDULER(scheduler);
  return scheduler->ready;
}

int32_t TaskScheduler_GetRunningLimitedCount(TaskScheduler *scheduler) {
  CHECK_SCHEDULER(scheduler);
  return scheduler->running_limited;
}

const char *TaskScheduler_GetName(TaskScheduler *scheduler, TaskSchedulerEntry *entry) {
  CHECK_SCHEDULER(scheduler);
  CHECK_ENTRY(entry);
  return entry->name;
}

void *TaskScheduler_GetParent(TaskScheduler *scheduler, TaskSchedulerEntry *entry) {
  CHECK_SCHEDULER(scheduler);
  CHECK_ENTRY(entry);
  return entry->parent;
}

Dictionary *TaskScheduler_GetArgs(TaskScheduler *scheduler, TaskSchedulerEntry *entry) {
  CHECK_SCHEDULER(scheduler);
  CHECK_ENTRY(entry);
  return entry->args;
}

void *TaskScheduler_GetUser(TaskScheduler *scheduler, TaskSchedulerEntry *entry) {
  CHECK_SCHEDULER(scheduler);
  CHECK_ENTRY(entry);
  return entry->user;
}

double TaskScheduler_GetStartTime(TaskScheduler *scheduler, TaskSchedulerEntry *entry) {
  CHECK_SCHEDULER(scheduler);
  CHECK_ENTRY(entry);
  return entry->start_time;
}

double TaskScheduler_GetEndTime(TaskScheduler *scheduler, TaskSchedulerEntry *entry) {
  CHECK_SCHEDULER(scheduler);
  CHECK_ENTRY(entry);
  return entry->end_time;
}
