// Another program's window on the tests' X display: the small GTK program
// x_window_child, started with its standard output on a pipe that says when
// its window is there ("ready <xid>"), when it was asked to close
// ("close-request") and when its own close handler ends it ("closing").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct WindowProgramOptions {
  std::string class_name = "KVTChildWindow"; // WM_CLASS class
  std::string instance = "kvt-child";        // WM_CLASS program name
  std::string title = "Child";
  bool hidden = false;       // realised, never shown
  bool ignore_close = false; // refuses close requests
  bool churn = false;        // also makes and destroys windows without end
};

// How the program ended.
struct WindowProgramEnd {
  bool ended = false;            // false: still running at the bound
  bool reaped_elsewhere = false; // another part of the test process reaped it
  bool exited = false;           // exited (code) rather than killed (signal)
  int code = -1;
  int signal = 0;
};

class WindowProgram {
public:
  WindowProgram() = default;
  ~WindowProgram(); // kills a program still running
  WindowProgram(const WindowProgram &) = delete;
  WindowProgram &operator=(const WindowProgram &) = delete;

  // Starts it on $DISPLAY and waits (up to a minute) until its window is
  // there (mapped, and listed by the window manager where one runs); false
  // when it never came.
  bool Start(const WindowProgramOptions &options = {});
  pid_t pid() const { return pid_; }
  uint64_t xid() const { return xid_; }
  // Waits (up to a minute) until the program has written the line.
  bool WaitForLine(const std::string &line);
  // True when it has written the line so far (reads what is there).
  bool Said(const std::string &line);
  // Waits (up to a minute) for its end.
  WindowProgramEnd WaitForEnd();
  void Kill(int signal_number);

private:
  // Reads what arrives within timeout_ms; false at the end of the output.
  bool ReadSome(int timeout_ms);

  pid_t pid_ = -1;
  int fd_ = -1;
  uint64_t xid_ = 0;
  std::string pending_;
  std::vector<std::string> lines_;
};
