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

// A program started with its standard output on a pipe that the test reads
// line by line as the program writes (standard error goes to a file), so a
// test can act, or kill it, right after a given line.
class LineChild {
public:
  LineChild() = default;
  ~LineChild(); // kills a child still running
  LineChild(const LineChild &) = delete;
  LineChild &operator=(const LineChild &) = delete;

  bool Start(const std::vector<std::string> &argv, const std::string &stderr_path);
  // The next line without its newline; false at the end of the output (or
  // after timeout_ms without a whole line).
  bool ReadLine(std::string *line, int timeout_ms = 120000);
  // Reads to the end and waits for the exit.
  ChildResult Wait();
  void Kill(int signal_number);
  const std::vector<std::string> &lines() const { return lines_; }

private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};
