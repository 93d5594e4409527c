// The main thread's runtime for tests of pooled web requests: threads, the
// "Global" event queue, the notification center and the web getter; a pump
// that runs the event queue the way the main loop does (the pool's poll
// thread posts its pumps there); completion counts per request; and a gate
// on which a test server's handler can hold answers while transfers run.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/webrequest.h"
#include "tests/support/temp_home.h"

class WebPoolHarness {
public:
  WebPoolHarness();
  ~WebPoolHarness();
  WebPoolHarness(const WebPoolHarness &) = delete;
  WebPoolHarness &operator=(const WebPoolHarness &) = delete;

  // A request for url whose completions are counted.
  std::unique_ptr<WebRequest> Make(const std::string &url, const char *name = "test");
  // Flushes the main thread's queue and the notification center until done()
  // holds; false when it did not within a generous limit.
  bool PumpUntil(const std::function<bool()> &done);
  // Pumps until every given request completed at least once.
  bool RunToCompletion(std::initializer_list<WebRequest *> requests);
  int Completions(WebRequest *request) const;
  // A body in memory as text.
  static std::string Body(WebRequest *request);
  static int32_t Error(WebRequest *request, int32_t *extended = nullptr);

  TempHome home;
  std::map<WebRequest *, int> completions;
  // Called (when set) from every completion after it was counted.
  std::function<void(WebRequest *)> on_complete;

private:
  static bool OnComplete(WebRequest *request, void *user);
};

// Holds server threads until opened; counts how many wait at once.
class Gate {
public:
  Gate() = default;
  // Opens the gate and waits for the threads still inside Wait: a server
  // thread may outlive the test body that owns its gate. A thread that has
  // not reached Wait yet is not waited for: with a server that outlives the
  // gate, a test waits for Waiting() to count its held threads, not for
  // their requests' arrival.
  ~Gate();
  Gate(const Gate &) = delete;
  Gate &operator=(const Gate &) = delete;
  // Blocks until Open (or the limit of a minute).
  void Wait();
  void Open();
  int Waiting() const;
  int Peak() const;

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
  int peak_ = 0;
};
