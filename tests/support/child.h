// Runs a piece of a test in a real child process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

// The outcome of a child: its exit code, or the signal that ended it.
struct ChildResult {
  bool exited;
  int code;   // exit code when exited
  int signal; // terminating signal otherwise
};

// Forks, runs body in the child and leaves with its result through _exit, so
// that no exit handler of the test process runs twice.
ChildResult RunInChild(const std::function<int()> &body);

// Starts this test program again (a peer role chosen by the test's own
// environment hook) with its environment plus the given NAME=value entries,
// its standard output sent nowhere. The child's pid, or -1.
pid_t SpawnSelf(const std::vector<std::string> &extra_variables);
