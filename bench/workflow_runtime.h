// The workflow engine with the workflow application attached, as the host
// runs it, for the workflow benchmarks: the benchmark's task types are
// registered, analytics is off and the engine's ticks are not paced, so the
// time measured is the engine's own.
#pragma once

#include <initializer_list>

#include "core/analytics.h"
#include "core/eventqueue.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "workflow/task.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

class WorkflowRuntime {
public:
  explicit WorkflowRuntime(std::initializer_list<const TaskInterface *> types) {
    Thread_Init();
    EventQueue_InitGlobal();
    Meter_Init();
    NotificationCenter_Init();
    WorkflowApp_Init("host");
    for (const TaskInterface *type : types) TaskTypeList_Add(WorkflowApp_GetTaskTypeList(), false, type);
    Analytics_SetEnabled(false);
    Workflow_SetTickInterval(0);
  }
  ~WorkflowRuntime() {
    WorkflowApp_Uninit();
    NotificationCenter_Uninit();
    Meter_Uninit();
    EventQueue_Flush(nullptr);
    EventQueue_UninitGlobal();
    Thread_Uninit();
  }
  WorkflowRuntime(const WorkflowRuntime &) = delete;
  WorkflowRuntime &operator=(const WorkflowRuntime &) = delete;
};

// One pass of the main loop without its pacing: the global queue, then the
// notifications it raised.
inline void WorkflowRuntime_Pass() {
  EventQueue_Flush(nullptr);
  NotificationCenter_Process();
}
