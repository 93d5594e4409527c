// Program entry: store the command line (with the one the executable
// carries), answer "--help" and "--version", else pick the role, run it, and
// leave with the exit code read before shut-down, so that codes set while
// tearing down (the leak code) do not replace the run's own (see
// host/hostexit for the codes).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/auth.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/executable.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/thread.h"
#include "host/host.h"
#include "host/hostusage.h"
#include "host/hostworker.h"
#include "host/linux/hostwindow.h"
#include "workflow/workflowapp.h"

#if !defined(KVT_MEMORY_PLAIN)
#include <mimalloc-new-delete.h> // the global new and delete use the same allocator
#endif

static const char kModule[] = "host/main";

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's tracking of thread-local blocks made at run time misreads
// those of the libraries loaded after start (the web engine's) and crashes
// its leak check at exit; those blocks are the libraries' own.
extern "C" const char *__asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

namespace {

const char kLogName[] = "host.developer.log";
const int kInvalidParameter = 87; // the system's number for a bad argument

// The worker is headless: it wakes through the thread layer, not a window.
int RunWorker() {
  Host_UseRaisingUserFolders();
  Core_Init(kLogName, kHostVersion, Debug_ParseFlags(nullptr));
  Platform_Init();
  Auth_Initialize();
  Thread_Init();
  NotificationCenter_Init();
  EventQueue_InitGlobal();
  Host_RunWorker();
  int32_t exit_code = Core_GetExitCode();
  NotificationCenter_Uninit();
  Thread_Uninit();
  EventQueue_UninitGlobal();
  Auth_Uninitialize();
  Platform_Uninit();
  Core_Uninit();
  return exit_code;
}

#if defined(KVT_TEST_HOOKS)
// Test builds only: the tests' elevation command, and a block left allocated
// at exit to show that a leak does not change the exit code.
void ApplyTestHooks() {
  const char *elevator = getenv("KVT_TEST_ELEVATION_COMMAND");
  if (elevator != nullptr) Platform_SetElevationCommand(elevator);
}

void LeakForTests() {
  const char *leak = getenv("KVT_TEST_LEAK");
  if (leak != nullptr && leak[0] == '1') {
    void *block = KVT_ALLOC(64, 0);
    (void)block;
  }
}
#else
void ApplyTestHooks() {}
void LeakForTests() {}
#endif

// "--help" or "--version" on standard output; nothing else starts. A text
// that could not be written is a failure.
int PrintUsage(bool help) {
  std::string text = help ? HostUsage_Text(Platform_GetProgramName()) : HostUsage_VersionText();
  bool written = fputs(text.c_str(), stdout) >= 0;
  written = fflush(stdout) == 0 && written;
  return written ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  CommandLine_InitArgv(argc, argv);
  // A line cut short would run another role than the one asked for (a
  // left-out "--wfselfupdate" makes a user-interface process): refuse it.
  if (CommandLine_GetArgumentCount(CommandLine_Get()) < argc) {
    fprintf(stderr, "The command line is too long (at most %d bytes)\n", static_cast<int>(COMMAND_LINE_SIZE));
    CommandLine_Uninit();
    return kInvalidParameter;
  }
  Executable_Init();
  char embedded[HOST_FORWARD_TEXT_SIZE] = "";
  if (Executable_GetCommandLine(nullptr, embedded, sizeof(embedded)) && embedded[0] != '\0')
    CommandLine_Append(embedded);
  ApplyTestHooks();
  int32_t exit_code;
  const char *line = CommandLine_Get();
  if (CommandLine_HasOption(line, "help") || CommandLine_HasOption(line, "version")) {
    exit_code = PrintUsage(CommandLine_HasOption(line, "help"));
  } else if (Host_IsWorker()) {
    exit_code = RunWorker();
  } else {
    if (Host_Init(nullptr, 0)) Host_Run();
    exit_code = Host_GetExitCode();
    LeakForTests();
    Host_Shutdown();
  }
  Executable_Uninit();
  CommandLine_Uninit();
  return exit_code;
}
