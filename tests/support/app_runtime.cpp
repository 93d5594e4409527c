#include "tests/support/app_runtime.h"

#include <chrono>

#include "core/auth.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/ioworker.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webget.h"
#include "tests/support/workflow_harness.h"
#include "workflow/taskwebrequest.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

// A "Macro" type that completes at once, standing in for the task library's.
TaskInterface MacroStandIn() {
  TaskInterface record = kProbeTaskType;
  record.name = "Macro";
  return record;
}

} // namespace

AppRuntime::AppRuntime(const char *command_line) {
  Thread_Init();
  EventQueue_InitGlobal();
  Meter_Init();
  NotificationCenter_Init();
  Interop_Init();
  Auth_Initialize();
  IOWorker_Init();
  WebGet_Init();
  WorkflowApp_Init(command_line);
  Workflow_SetTickInterval(0);
  TaskWebRequest_SetRetryWaitFactor(0);
  TaskTypeList *types = WorkflowApp_GetTaskTypeList();
  TaskTypeList_RemoveByName(types, "Macro");
  static const TaskInterface kMacro = MacroStandIn();
  TaskTypeList_Add(types, false, &kMacro);
  TaskTypeList_Add(types, false, &kProbeTaskType);
}

AppRuntime::~AppRuntime() {
  TaskWebRequest_SetRetryWaitFactor(1);
  Workflow_SetTickInterval(0.25);
  WorkflowApp_Uninit();
  WebGet_Uninit();
  IOWorker_Uninit();
  Auth_Uninitialize();
  Interop_Uninit();
  NotificationCenter_Uninit();
  Meter_Uninit();
  EventQueue_Flush(nullptr);
  EventQueue_UninitGlobal();
  Thread_Uninit();
  Auth_SetEnabled(true);
  Core_SetExitCode(0);
}

void AppRuntime::Pass() {
  WorkflowApp_Process();
  if (after_app_step) after_app_step();
  EventQueue_Flush(nullptr);
  NotificationCenter_Process();
}

// The bound is on the clock: a wait cut short by work would make a count of
// turns run out in a fraction of it. It only guards against a hang, so it is
// far beyond what one long step takes in a sanitized build on a loaded
// machine (a 10 MB document read item by item passed a minute).
bool AppRuntime::PumpUntil(const std::function<bool()> &done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    Pass();
    if (!done()) WorkflowApp_Wait(2);
  }
  return true;
}
