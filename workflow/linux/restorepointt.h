// The "RestorePoint" task type (also named "restorePointSet"): begins a
// system restore point, runs its "actions" one after another, and ends the
// restore point when the task completes, or cancels it when the task was
// unsuccessful. The begin call blocks, so it runs on a worker thread; the
// actions run through a queue of the task's own; the end call runs on the
// main thread when the task's ("Task","Complete") is heard.
//
// On Linux the platform answers as a machine with System Restore turned off
// (core/linux/restorepoint.h): the task logs it and runs its actions.
#pragma once

#include <cstdint>

#include "workflow/queue.h"
#include "workflow/tasklib.h"
#include "workflow/workert.h"

enum : uint32_t {
  RESTOREPOINTTASK_CLASS_ID = 0xc21ce234,
};

enum : int32_t {
  RESTOREPOINTTASK_NAME_SIZE = 320,
  RESTOREPOINTTASK_OPERATION_SIZE = 120,
};

struct RestorePointTask {
  ClassObject header;
  Task *task;
  WorkerTask *worker;
  QueueTask *queue;
  char name[RESTOREPOINTTASK_NAME_SIZE]; // the restore point's description
  uint32_t type;                         // install (0) or uninstall (1)
  int64_t sequence_number;               // given at the begin; 0 before
  bool nested;
};

void *RestorePointTask_Create(Task *task);
void RestorePointTask_Delete(void *handler_address);
// One call of the platform: the begin (end false) or the end, cancelled
// when cancel. Logs what it does; a failed begin sets the worker's error.
void RestorePoint_Set(RestorePointTask *point, bool cancel, bool end);
