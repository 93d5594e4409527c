// A WebServer on a thread of its own, run the way the host runs it: the
// thread flushes its event queue and calls WebServer_Process in a loop. Also
// the real clients the server tests talk to it with: raw sockets, curl and
// /usr/bin/python3, all on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/webserver.h"

struct Thread;

// Brings up the thread, event queue, worker pool and socket modules for a
// test and takes them down again.
class WebServerModules {
public:
  WebServerModules();
  ~WebServerModules();
};

class WebServerHarness {
public:
  // The server is constructed here; set it up with Run or before Start.
  WebServerHarness();
  // Stops and destructs the server on its thread, then ends the thread.
  ~WebServerHarness();
  WebServerHarness(const WebServerHarness &) = delete;
  WebServerHarness &operator=(const WebServerHarness &) = delete;

  WebServer *server() { return &server_; }
  // Starts the thread, which starts the server; waits until it listens and
  // returns the port (0 when it did not listen).
  int Start();
  // Runs task on the server's thread and waits for it.
  void Run(const std::function<void()> &task);
  // Waits until condition (checked on the server's thread) holds; false
  // after a patience far beyond any real wait.
  bool WaitFor(const std::function<bool()> &condition);
  int port() const { return port_; }
  // The server's thread pauses between its steps for at most this long.
  void SetStepWait(int milliseconds) { step_wait_ms_ = milliseconds; }

private:
  static uint32_t Main(void *user);

  WebServer server_{};
  Thread *thread_ = nullptr;
  std::atomic<uint32_t> thread_id_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> step_wait_ms_{5};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::function<void()> *> tasks_;
  int port_ = 0;
};

// ---- Raw clients -------------------------------------------------------------------------

// A connected TCP socket to 127.0.0.1:port, or -1.
int TestConnect(int port);
bool TestSendAll(int fd, const std::string &bytes);
// Reads until the peer closes (or resets) the connection; false when it did
// not within the patience.
bool TestReadToClose(int fd, std::string *out);
// Reads one response (head and Content-Length body) from fd; false on a
// close or time-out first. Bytes past it stay in *rest for the next call.
bool TestReadResponse(int fd, std::string *response, std::string *rest);
// Whether the peer has closed fd (reads and drops what is there).
bool TestPeerClosed(int fd, int wait_ms);
// The local port of a connected socket.
int TestLocalPort(int fd);

// ---- Processes -----------------------------------------------------------------------------

// Runs argv with stdin_text on its standard input; its standard output goes
// to *out. The exit code, or -1.
int TestRunTool(const std::vector<std::string> &argv, const std::string &stdin_text,
                std::string *out);
// Starts argv with its standard output on a pipe (*out_fd); the pid or -1.
pid_t TestSpawnTool(const std::vector<std::string> &argv, int *out_fd);
// Waits for pid and reads out_fd to its end; the exit code or -1.
int TestFinishTool(pid_t pid, int out_fd, std::string *out);
