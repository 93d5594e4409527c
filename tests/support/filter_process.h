// Runs a real program as a filter: its argv (no shell), the given bytes on
// its standard input, its standard output and exit status back.
#pragma once

#include <string>
#include <vector>

struct FilterResult {
  bool started;       // false when the program could not be spawned
  int exit_code;      // -1 unless it exited normally
  std::string output; // everything written to standard output
};

// argv[0] is looked up in PATH. With quiet, the program's standard error goes
// to /dev/null (tools that chat there would bury the test's own output).
FilterResult RunFilter(const std::vector<std::string> &argv, const std::string &input,
                       bool quiet = false);
