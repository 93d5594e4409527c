#include "host/hostexit.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/core.h"
#include "core/linux/clock.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform.h"
#include "skin/skinapp.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmgr.h"

static const char kModule[] = "host/hostexit";

namespace {

constexpr double kRepeatSeconds = 2.0; // a second SIGINT this soon ends at once
constexpr int32_t kDrainSeconds = 20;

struct HostExitState {
  std::atomic<bool> said{false};             // the one line on standard error is out
  std::atomic<bool> startup_failed{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> cancel_requested{false}; // by a console event
  std::atomic<double> last_interrupt{0};
  bool draining = false;
  double drain_deadline = 0;
};

HostExitState g_host_exit;

// "<program>: <text>\n" in one write, once per process; a failed write is
// dropped (standard error may be closed).
void SayOnce(const std::string &text) {
  if (g_host_exit.said.exchange(true)) return;
  std::string line = std::string(Platform_GetProgramName()) + ": " + text + "\n";
  Platform_WriteStandardError(line.data(), static_cast<int32_t>(line.size()));
}

const char *SignalName(uint32_t event) {
  switch (event) {
  case PLATFORM_CTRL_C:
    return "SIGINT";
  case PLATFORM_CTRL_CLOSE:
    return "SIGHUP";
  case PLATFORM_CTRL_SHUTDOWN:
    return "SIGTERM";
  default:
    return "a console event";
  }
}

// Ends the process now: the children's process groups first (the engine's
// own children end with their connection to us).
[[noreturn]] void EndNow() {
  Platform_KillChildGroups();
  Platform_ExitNow(HOST_EXIT_CANCELLED);
}

bool WorkflowsBusy() {
  return WorkflowApp_HasActiveTasks() || WorkflowManager_IsActive() ||
         WorkflowApp_HasActiveWorkflowRuns();
}

} // namespace

void HostExit_FailStartup(const char *format, ...) {
  g_host_exit.startup_failed = true;
  // A box without a display already wrote its text there.
  if (NativeUI_GetHeadlessBoxCount() > 0) return;
  char reason[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(reason, sizeof(reason), format, args);
  va_end(args);
  SayOnce(reason);
}

void HostExit_Cancel(const char *said) {
  if (g_host_exit.cancelled.exchange(true)) return;
  SayOnce(said);
}

int32_t HostExit_GetCode() {
  if (Core_IsExitCodeSet()) return Core_GetExitCode();
  if (g_host_exit.startup_failed) return HOST_EXIT_STARTUP_FAILED;
  if (g_host_exit.cancelled) return HOST_EXIT_CANCELLED;
  return HOST_EXIT_SUCCESS;
}

bool HostExit_OnConsoleEvent(uint32_t event) {
  HostExitState &s = g_host_exit;
  double now = Time_GetMonotonicSeconds();
  bool repeated = false;
  if (event == PLATFORM_CTRL_C) {
    double last = s.last_interrupt.exchange(now);
    repeated = last > 0 && now - last < kRepeatSeconds;
  }
  HostExit_Cancel((std::string("cancelled by ") + SignalName(event)).c_str());
  s.cancel_requested = true;
  if (repeated) EndNow();
  // Kept until the skin application's next tick, also when start-up is still
  // under way.
  SkinApp_SetCloseAllWindows(true);
  return true;
}

bool HostExit_IsCancelRequested() { return g_host_exit.cancel_requested; }

bool HostExit_DrainWorkflows() {
  HostExitState &s = g_host_exit;
  double now = Time_GetMonotonicSeconds();
  if (!s.draining) {
    if (!WorkflowsBusy()) return false;
    s.draining = true;
    s.drain_deadline = now + kDrainSeconds;
    // A workflow that asked for the end, or set the code, finished the run.
    if (!Core_IsExitCodeSet() && !WorkflowApp_IsShuttingDown())
      HostExit_Cancel("cancelled: the window closed before the workflows finished");
    KVT_LOG(LOG_INFO, 0, "Cancelling the workflows that still run");
    WorkflowManager_UnloadAll(nullptr);
    return true;
  }
  if (!WorkflowManager_IsUnloading() && !WorkflowsBusy()) return false;
  if (now < s.drain_deadline) return true;
  if (s.drain_deadline > 0)
    KVT_LOG(LOG_ERROR, 0, "Workflows still running after %d s; shutting down regardless",
            kDrainSeconds);
  s.drain_deadline = 0;
  return false;
}
