// The workflow application as the program runs it, for tests that drive whole
// runs: the main thread's runtime, the notification center, interop,
// authentication, the I/O workers and the web getter, then the application
// with the workflow tick unpaced and the fetch retry waits cut to nothing, and
// the tests' "Probe" task type (with a "Macro" stand-in for the task
// library's). A pass is one turn of the main loop.
#pragma once

#include <functional>

class AppRuntime {
public:
  // command_line: the application's command line (worker roles, options).
  explicit AppRuntime(const char *command_line = "host");
  ~AppRuntime();
  AppRuntime(const AppRuntime &) = delete;
  AppRuntime &operator=(const AppRuntime &) = delete;

  // One turn: the application's step, due events, the notification center.
  void Pass();
  // Turns, waiting for work between them, until done() holds; false when it
  // did not within a generous bound.
  bool PumpUntil(const std::function<bool()> &done);

  // Run in every turn right after the application's step (the host puts the
  // workflow manager's step there).
  std::function<void()> after_app_step;
};
