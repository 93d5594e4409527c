// The queue of a workflow's events: which scheduled event may start next,
// how many run, the limit on queued events running at once, start and end
// stamps, and the owner's idle/busy callbacks. It knows nothing of tasks.
#pragma once

#include <cstdint>

#include "core/callback.h"
#include "core/core-class.h"
#include "core/dictionary.h"

enum : uint32_t {
  TASK_SCHEDULER_CLASS_ID = 0x1f64adf1,
  TASK_SCHEDULER_ENTRY_ID = 0xdeaa7041,
};

enum TaskSchedulerStartMode : int32_t {
  TASK_SCHEDULER_START_NOW = -1,  // starts at the next request regardless of the limit
  TASK_SCHEDULER_START_QUEUED = 0 // starts under the limit
};

struct TaskScheduler;
struct TaskSchedulerEntry;

typedef void (*TaskSchedulerFunc)(TaskScheduler *scheduler, void *user);
typedef void (*TaskSchedulerStartFunc)(TaskScheduler *scheduler, TaskSchedulerEntry *entry,
                                       void *user);
typedef void (*TaskSchedulerCompleteFunc)(TaskScheduler *scheduler, TaskSchedulerEntry *entry,
                                          void *user, Dictionary *result);

struct TaskSchedulerEntry {
  uint32_t record_id;
  char *name;
  void *parent;
  Dictionary *args;
  void *user;
  int32_t start_mode;
  double start_time;
  double end_time;
  CallbackSlot start_callback;
  CallbackSlot complete_callback;
  bool is_ready;
  bool is_running;
  TaskSchedulerEntry *next;
  TaskSchedulerEntry *previous;
};

struct TaskScheduler {
  ClassObject header;
  int32_t running;
  int32_t ready;
  int32_t running_limited;
  int32_t max_running;
  TaskSchedulerEntry *first;
  TaskSchedulerEntry *last;
  int32_t count;
  CallbackSlot active_callback;
  CallbackSlot idle_callback;
};

TaskScheduler *TaskScheduler_Create();
bool TaskScheduler_Init(TaskScheduler *scheduler);
bool TaskScheduler_Uninit(TaskScheduler *scheduler);
bool TaskScheduler_Release(TaskScheduler **scheduler);
void TaskScheduler_Delete(void *scheduler_address);
bool TaskScheduler_SetMaxRunning(TaskScheduler *scheduler, int32_t limit);
bool TaskScheduler_SetActiveCallback(TaskScheduler *scheduler, void *user, TaskSchedulerFunc fn);
bool TaskScheduler_SetIdleCallback(TaskScheduler *scheduler, void *user, TaskSchedulerFunc fn);
bool TaskScheduler_AddEntry(TaskScheduler *scheduler, const char *name, int32_t start_mode,
                            void *parent, Dictionary *args, TaskSchedulerEntry **entry);
bool TaskScheduler_SetUser(TaskScheduler *scheduler, TaskSchedulerEntry *entry, void *user);
bool TaskScheduler_SetStartCallback(TaskScheduler *scheduler, TaskSchedulerEntry *entry,
                                    void *user, TaskSchedulerStartFunc fn);
bool TaskScheduler_SetCompleteCallback(TaskScheduler *scheduler, TaskSchedulerEntry *entry,
                                       void *user, TaskSchedulerCompleteFunc fn);
bool TaskScheduler_Schedule(TaskScheduler *scheduler, TaskSchedulerEntry *entry);
bool TaskScheduler_TakeNext(TaskScheduler *scheduler, TaskSchedulerEntry **entry);
bool TaskScheduler_Complete(TaskScheduler *scheduler, TaskSchedulerEntry *entry,
                            Dictionary *result);
bool TaskScheduler_RemoveEntry(TaskScheduler *scheduler, TaskSchedulerEntry **entry);
// Drops every entry. Entries still scheduled or running complete as
// cancelled first (their completion callbacks run, so no owner waits for
// them for ever); the counts return to zero and a busy scheduler reports idle.
bool TaskScheduler_Clear(TaskScheduler *scheduler);
bool TaskScheduler_HasEntry(TaskScheduler *scheduler, const char *name);
int32_t TaskScheduler_GetEntryCount(TaskScheduler *scheduler);
int32_t TaskScheduler_GetRunningCount(TaskScheduler *scheduler);
int32_t TaskScheduler_GetReadyCount(TaskScheduler *scheduler);
int32_t TaskScheduler_GetRunningLimitedCount(TaskScheduler *scheduler);
const char *TaskScheduler_GetName(TaskScheduler *scheduler, TaskSchedulerEntry *entry);
void *TaskScheduler_GetParent(TaskScheduler *scheduler, TaskSchedulerEntry *entry);
Dictionary *TaskScheduler_GetArgs(TaskScheduler *scheduler, TaskSchedulerEntry *entry);
void *TaskScheduler_GetUser(TaskScheduler *scheduler, TaskSchedulerEntry *entry);
double TaskScheduler_GetStartTime(TaskScheduler *scheduler, TaskSchedulerEntry *entry);
double TaskScheduler_GetEndTime(TaskScheduler *scheduler, TaskSchedulerEntry *entry);
