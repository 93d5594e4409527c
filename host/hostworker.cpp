#include "host/hostworker.h"

#include "core/analytics.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/ioworker.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/webget.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmgr.h"

namespace {

// Long enough to idle, short enough that a step is never far behind.
constexpr int32_t kWorkerWaitMs = 100;

} // namespace

bool Host_IsWorker() {
  const char *line = CommandLine_Get();
  return line != nullptr && CommandLine_HasOption(line, "wfworker");
}

void Host_UseRaisingUserFolders() {
  char home[1024];
  if (!Platform_IsElevated() || !Platform_GetRaisingUserHome(home, sizeof(home))) return;
  Platform_SetEnvironmentVariable("HOME", home);
}

void Host_RunWorkerLoop() {
  while (!WorkflowApp_IsShutdownComplete()) {
    WorkflowApp_Process();
    WorkflowManager_Process();
    if (!WorkflowApp_IsShutdownComplete()) WorkflowApp_Wait(kWorkerWaitMs);
  }
}

void Host_RunWorker() {
  Meter_Init();
  Interop_Init();
  IOWorker_Init();
  WebGet_Init();
  WorkflowApp_Init(CommandLine_Get());
  WorkflowManager_Init();
  Host_RunWorkerLoop();
  WorkflowManager_Uninit();
  WorkflowApp_Uninit();
  // The process ends here: the analytics instance goes with it.
  Analytics_Uninit();
  WebGet_Uninit();
  IOWorker_Uninit();
  Interop_Uninit();
  Meter_Uninit();
  // Taking the application down posts its last notifications: deliver them,
  // so that nothing they hold outlives the run.
  EventQueue_Flush(nullptr);
  NotificationCenter_Process();
}
