// How a run of the program ends: its exit code, the one line a failed
// start or a cancelled run leaves on standard error, the console control
// events (SIGINT, SIGTERM, SIGHUP) and the cancel of the workflows still
// running when the user ends a run.
//
// Exit codes: a workflow's own code whenever one set it (0 included);
// otherwise 1 after a failed start, 130 after a cancelled run (the shell's
// code for an interrupted program, whichever signal or window ended it),
// else 0.
//
// Main thread, except HostExit_OnConsoleEvent, which the platform's watcher
// thread calls.
#pragma once

#include <cstdint>

enum : int32_t {
  HOST_EXIT_SUCCESS = 0,
  HOST_EXIT_STARTUP_FAILED = 1,
  HOST_EXIT_CANCELLED = 130,
};

// Start-up failed: says why as one line on standard error ("<program>:
// <reason>"), unless a message box shown without a display has said it
// there already. Logging stays with the caller.
void HostExit_FailStartup(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The user ended the run before its workflows finished: says so on standard
// error ("<program>: <said>", once) and makes the exit code 130 unless a
// workflow sets one.
void HostExit_Cancel(const char *said);

// The exit code the run ends with (see above); read before shut-down.
int32_t HostExit_GetCode();

// A console event: SIGINT, SIGTERM and SIGHUP cancel the run and ask every
// window to close (the close-all request, acted on from the main loop's
// first tick on); a second SIGINT within 2 s ends the program at once.
// Handled: always true.
bool HostExit_OnConsoleEvent(uint32_t event);
// A console event asked the run to end.
bool HostExit_IsCancelRequested();

// Called once the user interface has quit (or a headless role was asked to
// end): unloads the workflows that still run, which cancels their tasks, so
// that shut-down finds nothing holding on. True while that is under way and
// the loop has to go on; false when nothing runs any more or after 20 s.
bool HostExit_DrainWorkflows();
