// The "Analytics" task type: adds values to the analytics fields of its
// workflow, or with "global" to the extra fields merged into every
// analytics event of the program.
//
// Everything runs on the main thread.
#pragma once

#include <cstdint>

#include "workflow/tasklib.h"

enum : uint32_t {
  ANALYTICSTASK_CLASS_ID = 0xbad658e7,
};

struct AnalyticsTask {
  ClassObject header;
  Task *task;
};

void *AnalyticsTask_Create(Task *task);
void AnalyticsTask_Delete(void *handler_address);
bool AnalyticsTask_OnTaskStart(void *user, const char *type, const char *notification,
                               const char *sender, Dictionary *info);
