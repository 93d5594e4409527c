// Program entry: store the command line, bring the runtime up in its fixed
// order, take it down in reverse, and leave with the core's exit code. Later
// start-up steps hang off this road.
#include "core/auth.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/thread.h"
#include "host/hostworker.h"
#include "host/linux/hostwindow.h"

#if !defined(KVT_MEMORY_PLAIN)
#include <mimalloc-new-delete.h> // the global new and delete use the same allocator
#endif

static const char kLogName[] = "host.developer.log";
static const char kVersion[] = "7.2.76";

// The worker is headless: it wakes through the thread layer, not a window.
static void Host_Startup(bool headless) {
  Platform_Init();
  Auth_Initialize();
  Thread_Init();
  NotificationCenter_Init();
  EventQueue_InitGlobal();
  if (headless) return;
  Host_InitWindow();
  Thread_SetMainWakeCallback(Host_WakeMainThread);
}

static void Host_Shutdown(bool headless) {
  if (!headless) {
    Thread_SetMainWakeCallback(nullptr);
    Host_UninitWindow();
  }
  NotificationCenter_Uninit();
  Thread_Uninit();
  EventQueue_UninitGlobal();
  Auth_Uninitialize();
  Platform_Uninit();
}

int main(int argc, char **argv) {
  CommandLine_InitArgv(argc, argv);
  bool worker = Host_IsWorker();
  if (worker) Host_UseRaisingUserFolders();
  uint32_t flags = Debug_ParseFlags(nullptr);
  Core_Init(kLogName, kVersion, flags);
  Host_Startup(worker);
  if (worker) {
    Host_RunWorker();
  } else {
    // Nothing runs on the main loop yet: handle what is pending and stop.
    Host_WaitMessage(0);
    NotificationCenter_Process();
  }
  Host_Shutdown(worker);
  int32_t exit_code = Core_Uninit();
  CommandLine_Uninit();
  return exit_code;
}
