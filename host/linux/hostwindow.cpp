#include "host/linux/hostwindow.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/thread.h"

static const char kModule[] = "host/linux/hostwindow";

namespace {

// The eventfd stands in for the hidden window's message queue: a write posts
// the wake message, a read takes it.
struct HostWindow {
  int fd = -1;
  std::atomic<int32_t> wake_posted{0}; // 1 while a wake message is pending
  bool in_update = false;
  bool in_flush = false;
};

HostWindow g_host_window;

} // namespace

bool Host_InitWindow() {
  KVT_ASSERT(g_host_window.fd == -1, "Host window already created");
  g_host_window.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_host_window.fd < 0) {
    KVT_LOG(LOG_ERROR, 0, "Unable to create host window channel [errno %d]", errno);
    return false;
  }
  g_host_window.wake_posted = 0;
  return true;
}

bool Host_UninitWindow() {
  if (g_host_window.fd >= 0) close(g_host_window.fd);
  g_host_window.fd = -1;
  return true;
}

int Host_GetWindowHandle() { return g_host_window.fd; }

bool Host_WakeMainThread(uint32_t, bool events_due) {
  if (!events_due || g_host_window.fd < 0) return true;
  int32_t expected = 0;
  if (g_host_window.wake_posted.compare_exchange_strong(expected, 1)) {
    uint64_t one = 1;
    ssize_t written = write(g_host_window.fd, &one, sizeof(one));
    if (written != static_cast<ssize_t>(sizeof(one))) g_host_window.wake_posted = 0;
  }
  return true;
}

bool Host_HandleMessages() {
  if (g_host_window.fd < 0) return false;
  uint64_t count = 0;
  if (read(g_host_window.fd, &count, sizeof(count)) != static_cast<ssize_t>(sizeof(count)))
    return false;
  g_host_window.wake_posted = 0;
  // A running tick flushes the queue itself; a flush never nests.
  if (g_host_window.in_flush || g_host_window.in_update) return true;
  g_host_window.in_flush = true;
  EventQueue_Flush(nullptr);
  g_host_window.in_flush = false;
  return true;
}

bool Host_WaitMessage(int32_t timeout_ms) {
  if (g_host_window.fd < 0) return false;
  struct pollfd wait = {g_host_window.fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&wait, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  return Host_HandleMessages();
}

void Host_SetInUpdate(bool in_update) { g_host_window.in_update = in_update; }
