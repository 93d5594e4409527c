// Runs the host program (or a copy of it) as a real process: its arguments,
// environment changes, optionally dropped to the unprivileged test user, its
// standard error collected, and killed by its pid when it outlives a bound.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct HostProcessRun {
  std::string program;
  std::vector<std::string> arguments;   // without the program itself
  std::vector<std::string> set;         // "NAME=value" entries
  std::vector<std::string> unset;       // names removed from the environment
  bool unprivileged = false;            // as the test user when the tests run as root
  double bound_seconds = 300;
  // Called about every 10 ms while the process runs (a test that answers it).
  std::function<void()> while_running;
  // Called once with the child's pid, right after it started.
  std::function<void(int pid)> started;
  // Called with the whole standard error so far whenever more of it came.
  std::function<void(const std::string &err)> error_output;
  // Keep its standard output (else it goes to /dev/null).
  bool capture_output = false;
  // A process group of its own, led by the child: kill(-pid, ...) then
  // reaches the group as a terminal's interrupt key does.
  bool own_group = false;
};

struct HostProcessResult {
  bool exited = false;
  int code = -1;      // exit code when exited
  int signal = 0;     // ending signal otherwise
  bool killed = false; // outlived its bound
  std::string err;    // standard error
  std::string out;    // standard output, with capture_output
};

HostProcessResult HostProcess_Run(const HostProcessRun &run);

// The environment every windowed run of the engine needs under a private X
// server: the X11 back end, no accessibility bus, software rendering, and
// the toolkit's caches left out of the sanitizer's leak check.
std::vector<std::string> HostProcess_DisplayEnvironment();
