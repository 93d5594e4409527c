// The "Progress" task type: runs its "actions" through a queue and, while
// they run, turns the progress of every task in the chain of definitions
// reachable from them into one overall figure. Each tracked definition gets
// a share (weight) of the whole; the start, status, end and completion
// notifications of its tasks are watched and every status report of a
// tracked task is republished with "overallProgress" and the table of shares
// ("#progressBounds"). A definition with "progressWaitTime" gets a simulated
// ramp instead of its own reports.
//
// Everything runs on the main thread.
#pragma once

#include <cstdint>

#include "workflow/queue.h"

enum : uint32_t {
  PROGRESSTASK_CLASS_ID = 0x18dab567,
};

enum : int32_t {
  PROGRESSTASK_NAME_SIZE = 128,
  PROGRESSTASK_MAX_DEPTH = 1000, // the deepest chain walk
};

struct ProgressTask {
  ClassObject header;
  Task *task;
  QueueTask *queue;       // runs the task's "actions"; one reference
  Dictionary *bounds;     // progress id -> entry, in chain order
  Dictionary *incomplete; // task name -> progress id of tracked tasks not ended
  // Running task instance id -> progress id: every notification of the
  // program passes our observers, and most are not about a tracked task.
  struct ProgressTrackedMap *tracked;
  double max_percentage;
  double wait_interval;   // seconds between two ramp steps
  double last_tick;       // monotonic seconds of the last ramp step
  bool paused;
};

void *ProgressTask_Create(Task *task);
void ProgressTask_Delete(void *handler_address);
bool ProgressTask_OnTaskStart(void *user, const char *type, const char *notification,
                              const char *sender, Dictionary *info);

// Records a tracked task's fraction and publishes the overall figure: into
// info when given (a status report on its way), else as a status report of
// its own. A fraction above 1 counts as 1; a negative one is indeterminate.
bool ProgressTask_Report(ProgressTask *progress, const char *id, double fraction,
                         Dictionary *info);
// The share of an entry: the weights before it, that plus its own, and the
// sum of all weights (1 when there are none).
bool ProgressTask_GetRange(ProgressTask *progress, const char *id, double *lower, double *upper,
                           double *total);
// The clock of the simulated ramps (monotonic seconds); NULL restores the
// system's. Lets a test step a ramp without waiting for it.
void ProgressTask_SetClock(double (*now)());
