// The "Queue" task type: runs a list of task definitions one after another,
// each as a subtask of the queue's task, stops at the first that fails and
// reports how many are done. The same handler sequences the actions of other
// types (Progress, Aggregate), which fill its list and start it themselves.
//
// Every step to the next action is posted through the event queue, so each
// action starts on a later pass of the main loop: a long list never nests.
// Everything runs on the main thread.
#pragma once

#include <cstdint>

#include "core/callback.h"
#include "workflow/tasklib.h"

enum : uint32_t {
  QUEUETASK_CLASS_ID = 0xe5e1b632,
};

enum : int32_t {
  QUEUETASK_NAME_SIZE = 128, // an action's definition name: at most 127 characters
};

struct QueueAction {
  char name[QUEUETASK_NAME_SIZE]; // a trailing "?" marks an optional definition
  Dictionary *args;               // extra arguments of the subtask, or NULL; owned
};

struct QueueTask {
  ClassObject header;
  Task *task;
  CallbackSlot progress_callback; // fn(user, queue, report, complete, total)
  int32_t complete_actions;
  int32_t next_index;
  QueueAction *actions; // grown by doubling
  int32_t action_count;
  int32_t action_capacity;
  bool owns_start; // observes its task's start (a "Queue" task) or is started by its owner
};

// Called with every progress report before it is published; may add entries.
typedef void (*QueueProgressFunc)(void *user, QueueTask *queue, Dictionary *report,
                                  int32_t complete, int32_t total);

void *QueueTask_Create(Task *task);
// A queue that another type's handler owns and starts: no start observer.
QueueTask *QueueTask_CreateForTask(Task *task);
bool QueueTask_Release(QueueTask **queue);
void QueueTask_Delete(void *handler_address);

// Appends an action; args (may be NULL) is copied.
bool QueueTask_AddAction(QueueTask *queue, const char *name, Dictionary *args);
// Drops every action; the counters stay.
bool QueueTask_ClearActions(QueueTask *queue);
// One action per String of the task's "actions" argument, expanded, in order.
bool QueueTask_LoadActions(QueueTask *queue);
bool QueueTask_SetProgressCallback(QueueTask *queue, void *user, QueueProgressFunc fn);
// Posts ("Queue","Start") for the queue; the actions run from a later pass.
bool QueueTask_Start(QueueTask *queue);
int32_t QueueTask_GetActionCount(QueueTask *queue);

bool QueueTask_OnTaskStart(void *user, const char *type, const char *notification,
                           const char *sender, Dictionary *info);
bool QueueTask_OnQueueStart(void *user, const char *type, const char *notification,
                            const char *sender, Dictionary *info);
bool QueueTask_OnNextTask(void *user, const char *type, const char *notification,
                          const char *sender, Dictionary *info);
