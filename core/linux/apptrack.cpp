// Single-instance tracking over a named mutex and a Unix-domain socket. The
// socket's thread only accepts, checks and reads; the message itself is run on
// the owner thread through its event queue, so handlers see the same thread
// as everything else the owner does, and the sender waits for their answer.
#include "core/linux/apptrack.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/core-class.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/linux/mutex.h"
#include "core/linux/platform-internal.h"
#include "core/linux/platform.h"
#include "core/thread.h"

static const char kModule[] = "core/linux/apptrack";

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kLocalPrefix[] = "Local\\";
constexpr int32_t kMaxPauseMs = 500;
constexpr size_t kHeaderSize = 8;

static_assert(sizeof(APPTRACK_MAGIC) - 1 == 4);
static_assert(sizeof(APPTRACK_MAGIC_FIND) - 1 == 4);

// Where a received message stands between the socket's thread and the owner.
enum class MessageState { Idle, Pending, Running, Done };

} // namespace

struct AppTrackWindow {
  uint64_t serial = 0;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  int listen_fd = -1;
  int stop_fd = -1;
  uint32_t owner_thread = 0;
  // The owner thread's queue; NULL for the main thread's "Global" queue.
  EventQueue *queue = nullptr;
  // The window's user data; touched only on the owner thread.
  AppTrack *tracker = nullptr;
  std::thread receiver;
  // Guarded by the module lock.
  bool stopping = false;
  bool receiving = true;
  MessageState state = MessageState::Idle;
  std::vector<uint8_t> message;
  uint32_t message_kind = APPTRACK_MESSAGE_COPYDATA;
  int64_t answer = 0;
  std::condition_variable changed;
};

namespace {

// The module's state: the live windows of this process by serial, so that an
// event that outlived its window (destroyed by its own handler) finds out.
struct AppTrackState {
  std::mutex lock;
  std::map<uint64_t, AppTrackWindow *> windows;
  uint64_t next_serial = 1;
};

AppTrackState g_apptrack;

bool Fail(uint32_t error) {
  Platform_SetLastError(error);
  return false;
}

bool IsLive(AppTrackWindow *window, uint64_t serial) {
  auto found = g_apptrack.windows.find(serial);
  return found != g_apptrack.windows.end() && found->second == window;
}

int32_t MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int32_t>(std::max<int64_t>(left.count(), 0));
}

// Waits for fd to become ready for events, or for the stop descriptor (when
// there is one). False on the deadline, a stop or an error.
bool WaitReady(int fd, short events, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int count = poll(fds, stop_fd >= 0 ? 2 : 1, MillisecondsLeft(deadline));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return Fail(count == 0 ? PLATFORM_ERROR_TIMEOUT : Platform_ErrorFromErrno(errno));
    if (stop_fd >= 0 && fds[1].revents != 0) return Fail(PLATFORM_ERROR_OPERATION_ABORTED);
    return true;
  }
}

bool ReadExact(int fd, void *buffer, size_t size, int stop_fd, Clock::time_point deadline) {
  auto *bytes = static_cast<uint8_t *>(buffer);
  while (size > 0) {
    ssize_t count = recv(fd, bytes, size, 0);
    if (count > 0) {
      bytes += count;
      size -= static_cast<size_t>(count);
      continue;
    }
    if (count == 0) return Fail(PLATFORM_ERROR_BROKEN_PIPE);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Platform_ErrorFromErrno(errno));
    if (!WaitReady(fd, POLLIN, stop_fd, deadline)) return false;
  }
  return true;
}

bool WriteExact(int fd, const void *data, size_t size, Clock::time_point deadline) {
  auto *bytes = static_cast<const uint8_t *>(data);
  while (size > 0) {
    ssize_t count = send(fd, bytes, size, MSG_NOSIGNAL);
    if (count > 0) {
      bytes += count;
      size -= static_cast<size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return Fail(errno == EPIPE || errno == ECONNRESET ? PLATFORM_ERROR_BROKEN_PIPE
                                                       : Platform_ErrorFromErrno(errno));
    if (!WaitReady(fd, POLLOUT, -1, deadline)) return false;
  }
  return true;
}

// The socket path of a name: beside the lock file of "Local\" + name.
bool GetSocketPath(const std::string &name, sockaddr_un *address) {
  memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::string mutex_name = kLocalPrefix + name;
  return Mutex_GetCompanionPath(mutex_name.c_str(), APPTRACK_SOCKET_SUFFIX, address->sun_path,
                                static_cast<int32_t>(sizeof(address->sun_path)));
}

// ---- The owner's side of a message -----------------------------------------------

// Runs on the owner thread: hands the pending message to the window procedure.
void DeliverEvent(void *context, void *data) {
  auto *window = static_cast<AppTrackWindow *>(context);
  uint64_t serial = 0;
  memcpy(&serial, data, sizeof(serial));
  std::vector<uint8_t> message;
  uint32_t kind = APPTRACK_MESSAGE_COPYDATA;
  {
    std::lock_guard<std::mutex> guard(g_apptrack.lock);
    if (!IsLive(window, serial) || window->state != MessageState::Pending) return;
    kind = window->message_kind;
    window->state = MessageState::Running;
    // The bytes stay here for the whole call, even if the handler destroys
    // the window.
    message = std::move(window->message);
  }
  int64_t answer = AppTrack_WindowProc(window, kind, message.data(), message.size());
  std::lock_guard<std::mutex> guard(g_apptrack.lock);
  if (!IsLive(window, serial)) return;
  window->answer = answer;
  window->state = MessageState::Done;
  window->changed.notify_all();
}

// ---- The socket's thread -------------------------------------------------------------

// What RunOnOwner answers for a message the owner never took.
constexpr int64_t kNotTaken = -1;

// Has the owner run a received message and returns its answer; kNotTaken
// when the window is going away or the owner did not take the message in
// time. An owner that is not receiving yet is waited for first.
int64_t RunOnOwner(AppTrackWindow *window, uint32_t kind, std::vector<uint8_t> message,
                   Clock::time_point deadline) {
  {
    std::unique_lock<std::mutex> guard(g_apptrack.lock);
    while (!window->receiving && !window->stopping && Clock::now() < deadline)
      window->changed.wait_until(guard, deadline);
    if (window->stopping || !window->receiving) return kNotTaken;
    window->message = std::move(message);
    window->message_kind = kind;
    window->state = MessageState::Pending;
  }
  uint64_t serial = window->serial;
  if (!EventQueue_Post(window->queue, window, &serial, sizeof(serial), DeliverEvent, kModule, __LINE__)) {
    std::lock_guard<std::mutex> guard(g_apptrack.lock);
    window->state = MessageState::Idle;
    window->message.clear();
    return kNotTaken;
  }
  std::unique_lock<std::mutex> guard(g_apptrack.lock);
  for (;;) {
    if (window->state == MessageState::Done) {
      window->state = MessageState::Idle;
      return window->answer;
    }
    // A handler that is running is waited for (it may be the one destroying
    // the window: then the stop ends the wait, and the window procedure's
    // answer to a message it took is 1); one not yet started is given up at
    // the deadline, and its event then finds nothing to do.
    bool running = window->state == MessageState::Running;
    if (window->stopping || (!running && Clock::now() >= deadline)) {
      // A handler that destroys its own window has still taken the message.
      if (running) return 1;
      window->state = MessageState::Idle;
      window->message.clear();
      return kNotTaken;
    }
    if (running)
      window->changed.wait(guard);
    else
      window->changed.wait_until(guard, deadline);
  }
}

// One connection: check the peer, read the message, answer once it was run.
void ServeConnection(AppTrackWindow *window, int fd) {
  if (!Platform_SocketPeerIsTrusted(fd, "Single-instance")) return;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(APPTRACK_SEND_TIMEOUT_MS);
  uint8_t header[kHeaderSize];
  if (!ReadExact(fd, header, sizeof(header), window->stop_fd, deadline)) return;
  uint32_t size = 0;
  memcpy(&size, header + 4, sizeof(size));
  const bool find = memcmp(header, APPTRACK_MAGIC_FIND, 4) == 0;
  if ((!find && memcmp(header, APPTRACK_MAGIC, 4) != 0) || size > APPTRACK_MAX_MESSAGE) {
    KVT_LOG(LOG_DEBUG, 0, "Single-instance message refused [size: %u]", static_cast<unsigned>(size));
    return;
  }
  std::vector<uint8_t> message(size);
  if (size > 0 && !ReadExact(fd, message.data(), size, window->stop_fd, deadline)) return;
  uint32_t kind = find ? APPTRACK_MESSAGE_FIND : APPTRACK_MESSAGE_COPYDATA;
  int64_t result = RunOnOwner(window, kind, std::move(message), deadline);
  // Nobody handled it: the sender sees the connection close unanswered.
  if (result == kNotTaken) return;
  uint8_t answer = result != 0 ? 1 : 0;
  WriteExact(fd, &answer, 1, Clock::now() + std::chrono::milliseconds(APPTRACK_SEND_TIMEOUT_MS));
}

void ReceiverMain(AppTrackWindow *window) {
  for (;;) {
    pollfd fds[2] = {{window->listen_fd, POLLIN, 0}, {window->stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = accept4(window->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors: let the backlog wait a moment instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        poll(&fds[1], 1, 100);
      continue;
    }
    ServeConnection(window, fd);
    close(fd);
  }
}

// ---- Windows -----------------------------------------------------------------------

void CloseWindowFiles(AppTrackWindow *window) {
  if (window->listen_fd >= 0) close(window->listen_fd);
  if (window->stop_fd >= 0) close(window->stop_fd);
  window->listen_fd = window->stop_fd = -1;
  // Remove the socket only while it is still the one this window made.
  struct stat info {};
  if (!window->path.empty() && lstat(window->path.c_str(), &info) == 0 &&
      info.st_dev == window->device && info.st_ino == window->inode)
    unlink(window->path.c_str());
  if (window->queue != nullptr) EventQueue_Release(&window->queue);
}

void FreeWindow(AppTrackWindow *window) {
  window->~AppTrackWindow();
  KVT_FREE(window);
}

void DestroyWindow(AppTrackWindow *window) {
  {
    std::lock_guard<std::mutex> guard(g_apptrack.lock);
    window->stopping = true;
    g_apptrack.windows.erase(window->serial);
    window->changed.notify_all();
  }
  uint64_t one = 1;
  if (write(window->stop_fd, &one, sizeof(one)) < 0) {
    // An eventfd counter this far from overflow always takes the write.
  }
  if (window->receiver.joinable()) window->receiver.join();
  // Nothing of this window may run after it is gone.
  EventQueue_Cancel(window->queue, window);
  AppTrack_WindowProc(window, APPTRACK_MESSAGE_DESTROY, nullptr, 0);
  CloseWindowFiles(window);
  FreeWindow(window);
}

// The calling thread's event queue: NULL (the "Global" queue) on the main
// thread, else a started thread's queue with a reference. False when the
// thread has none.
bool OwnerQueue(uint32_t thread_id, EventQueue **queue) {
  *queue = nullptr;
  if (thread_id != 0 && thread_id == Thread_GetMainId()) return true;
  *queue = Thread_GetEventQueue(thread_id);
  return *queue != nullptr;
}

bool ReplaceLeftoverSocket(const sockaddr_un &address, void *) {
  struct stat info {};
  return lstat(address.sun_path, &info) == 0 && S_ISSOCK(info.st_mode);
}

// Binds the listening socket. A socket file already at the path is a
// leftover of an earlier holder; it is replaced only while we hold the name.
int Listen(const sockaddr_un &address, bool replace) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    Platform_SetLastErrorFromErrno(errno);
    return -1;
  }
  return Platform_ListenOnSocketPath(fd, address, PLATFORM_ERROR_ALREADY_EXISTS,
                                     replace ? ReplaceLeftoverSocket : nullptr, nullptr);
}

// A window of this process for the path that the calling thread owns: a
// message to it is run at once, as a message sent to one's own window is.
AppTrackWindow *FindOwnWindow(const char *path) {
  uint32_t thread_id = Thread_GetCurrentId();
  std::lock_guard<std::mutex> guard(g_apptrack.lock);
  for (auto &entry : g_apptrack.windows) {
    AppTrackWindow *window = entry.second;
    if (window->owner_thread == thread_id && !window->stopping && window->path == path) return window;
  }
  return nullptr;
}

int ConnectToHolder(const sockaddr_un &address, Clock::time_point deadline) {
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      Platform_SetLastErrorFromErrno(errno);
      return -1;
    }
    int result;
    do {
      result = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    if (result == 0) return fd;
    int error = errno;
    close(fd);
    // A full backlog: the holder is busy with earlier senders.
    if (error != EAGAIN || Clock::now() >= deadline) {
      // No socket, or one nobody listens on: there is no window of the name.
      Platform_SetLastError(error == ENOENT || error == ECONNREFUSED ? PLATFORM_ERROR_FILE_NOT_FOUND
                                                                     : Platform_ErrorFromErrno(error));
      return -1;
    }
    Platform_Sleep(10);
  }
}

} // namespace

// ---- Objects -----------------------------------------------------------------------

void *AppTrackBase::operator new(size_t size) { return Class_OperatorNew(size); }

void AppTrackBase::operator delete(void *pointer) { Class_OperatorDelete(pointer); }

AppTrack::~AppTrack() { AppTrack_Release(this); }

bool AppTrack::Lock(int32_t timeout_ms) { return AppTrack_Lock(this, timeout_ms); }

bool AppTrack::Update() { return true; }

bool AppTrack::Send(const void *data, size_t size) { return AppTrack_Send(this, data, size); }

AppTrack *AppTrack_Create(const char *name) {
  KVT_CHECK_POINTER(name);
  return new AppTrack(name);
}

// ---- The name ----------------------------------------------------------------------

bool AppTrack_TryLock(AppTrack *tracker) {
  KVT_CHECK_POINTER(tracker);
  if (tracker->held) return true;
  if (tracker->mutex == nullptr) {
    std::string mutex_name = kLocalPrefix + tracker->name;
    tracker->mutex = Mutex_Create(mutex_name.c_str(), true, kModule, __LINE__);
    if (tracker->mutex == nullptr) return false;
  }
  if (Mutex_Wait(tracker->mutex, 0)) {
    tracker->held = true;
    return true;
  }
  uint32_t error = Platform_GetLastError();
  Mutex_Delete(&tracker->mutex);
  Platform_SetLastError(error);
  return false;
}

bool AppTrack_Lock(AppTrack *tracker, int32_t timeout_ms) {
  KVT_CHECK_POINTER(tracker);
  int32_t remaining = timeout_ms;
  for (;;) {
    if (AppTrack_TryLock(tracker)) {
      AppTrack_CreateWindow(tracker);
      return true;
    }
    int32_t pause = std::min(timeout_ms / 2, kMaxPauseMs);
    if (remaining <= 0) return false;
    // A time-out of 1 ms would otherwise pause 0 ms and never run out.
    pause = std::max(pause, 1);
    Platform_Sleep(static_cast<uint32_t>(pause));
    remaining -= pause;
    if (remaining <= 0) return false;
  }
}

bool AppTrack_Unlock(AppTrack *tracker) {
  KVT_CHECK_POINTER(tracker);
  if (tracker->mutex != nullptr && tracker->held) Mutex_Release(tracker->mutex, true, kModule, __LINE__);
  tracker->held = false;
  return true;
}

bool AppTrack_Release(AppTrack *tracker) {
  KVT_CHECK_POINTER(tracker);
  if (tracker->mutex != nullptr) {
    AppTrack_Unlock(tracker);
    Mutex_Delete(&tracker->mutex);
  }
  // A window made without the name is also closed: it must not outlive us.
  if (tracker->window != nullptr) {
    AppTrackWindow *window = tracker->window;
    tracker->window = nullptr;
    DestroyWindow(window);
  }
  return true;
}

// ---- The window --------------------------------------------------------------------

bool AppTrack_CreateWindow(AppTrack *tracker) {
  KVT_CHECK_POINTER(tracker);
  if (tracker->window != nullptr) return true;
  sockaddr_un address;
  if (tracker->name.empty()) return Fail(PLATFORM_ERROR_INVALID_NAME);
  if (!GetSocketPath(tracker->name, &address)) return false;
  uint32_t thread_id = Thread_GetCurrentId();
  EventQueue *queue = nullptr;
  if (!OwnerQueue(thread_id, &queue)) return Fail(PLATFORM_ERROR_INVALID_FUNCTION);

  void *memory = KVT_ALLOC(sizeof(AppTrackWindow), MEMORY_ZERO);
  AppTrackWindow *window = new (memory) AppTrackWindow();
  window->queue = queue;
  window->owner_thread = thread_id;
  window->receiving = tracker->receiving;
  window->listen_fd = Listen(address, tracker->held);
  window->stop_fd = window->listen_fd >= 0 ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  struct stat info {};
  if (window->listen_fd < 0 || window->stop_fd < 0 || lstat(address.sun_path, &info) != 0) {
    uint32_t error = Platform_GetLastError();
    if (window->listen_fd >= 0) {
      unlink(address.sun_path);
      if (error == 0) error = Platform_ErrorFromErrno(errno);
    }
    CloseWindowFiles(window);
    FreeWindow(window);
    return Fail(error != 0 ? error : PLATFORM_ERROR_INVALID_FUNCTION);
  }
  window->path = address.sun_path;
  window->device = info.st_dev;
  window->inode = info.st_ino;
  window->tracker = tracker;
  {
    std::lock_guard<std::mutex> guard(g_apptrack.lock);
    window->serial = g_apptrack.next_serial++;
    g_apptrack.windows[window->serial] = window;
  }
  try {
    window->receiver = std::thread(ReceiverMain, window);
  } catch (const std::system_error &) {
    {
      std::lock_guard<std::mutex> guard(g_apptrack.lock);
      g_apptrack.windows.erase(window->serial);
    }
    CloseWindowFiles(window);
    FreeWindow(window);
    return Fail(PLATFORM_ERROR_NOT_ENOUGH_MEMORY);
  }
  tracker->window = window;
  return true;
}

void AppTrack_SetReceiving(AppTrack *tracker, bool on) {
  KVT_CHECK_POINTER(tracker);
  tracker->receiving = on;
  if (tracker->window == nullptr) return;
  std::lock_guard<std::mutex> guard(g_apptrack.lock);
  tracker->window->receiving = on;
  tracker->window->changed.notify_all();
}

int64_t AppTrack_WindowProc(AppTrackWindow *window, uint32_t message, const void *data, size_t size) {
  KVT_CHECK_POINTER(window);
  switch (message) {
  case APPTRACK_MESSAGE_COPYDATA: {
    AppTrack *tracker = window->tracker;
    if (tracker != nullptr && tracker->handler != nullptr) tracker->handler->OnData({data, size});
    return 1;
  }
  case APPTRACK_MESSAGE_FIND: {
    AppTrack *tracker = window->tracker;
    return tracker != nullptr && tracker->handler != nullptr &&
                   tracker->handler->OnFind({data, size})
               ? 1
               : 0;
  }
  case APPTRACK_MESSAGE_DESTROY:
    window->tracker = nullptr;
    return 0;
  default:
    return 0;
  }
}

// ---- Sending -----------------------------------------------------------------------

namespace {

bool SendKind(AppTrack *tracker, uint32_t kind, const void *data, size_t size) {
  KVT_CHECK_POINTER(tracker);
  if (tracker->name.empty()) return Fail(PLATFORM_ERROR_INVALID_NAME);
  if (size > APPTRACK_MAX_MESSAGE || (data == nullptr && size > 0))
    return Fail(PLATFORM_ERROR_INVALID_PARAMETER);
  sockaddr_un address;
  if (!GetSocketPath(tracker->name, &address)) return false;
  if (AppTrackWindow *own = FindOwnWindow(address.sun_path)) {
    Platform_SetLastError(0);
    return AppTrack_WindowProc(own, kind, data, size) != 0;
  }

  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(APPTRACK_SEND_TIMEOUT_MS);
  int fd = ConnectToHolder(address, deadline);
  if (fd < 0) return false;
  uint8_t header[kHeaderSize];
  memcpy(header, kind == APPTRACK_MESSAGE_FIND ? APPTRACK_MAGIC_FIND : APPTRACK_MAGIC, 4);
  uint32_t size32 = static_cast<uint32_t>(size);
  memcpy(header + 4, &size32, sizeof(size32));
  uint8_t answer = 0;
  bool sent = Platform_SocketPeerIsTrusted(fd, "Single-instance") &&
              WriteExact(fd, header, sizeof(header), deadline) &&
              (size == 0 || WriteExact(fd, data, size, deadline)) &&
              ReadExact(fd, &answer, 1, -1, deadline);
  uint32_t error = Platform_GetLastError();
  close(fd);
  if (!sent) return Fail(error);
  Platform_SetLastError(0);
  return answer != 0;
}

} // namespace

bool AppTrack_Send(AppTrack *tracker, const void *data, size_t size) {
  return SendKind(tracker, APPTRACK_MESSAGE_COPYDATA, data, size);
}

bool AppTrack_SendFind(AppTrack *tracker, const void *data, size_t size) {
  return SendKind(tracker, APPTRACK_MESSAGE_FIND, data, size);
}
