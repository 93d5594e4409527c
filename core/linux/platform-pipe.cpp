// Named pipes as Unix-domain stream sockets in the user's 0700 pipe folder,
// anonymous pipes as pipe2 pairs. The system's pipe semantics are kept where
// callers rely on them: a server that no client reached yet reads and writes
// 0 bytes, a pipe whose other side has gone fails with the broken-pipe error,
// and nothing blocks unless the wait flag asks for it.
#include "core/linux/platform-pipe.h"
#include "core/linux/platform-net.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/core-class.h"
#include "core/core.h"
#include "core/linux/platform-internal.h"
#include "core/linux/platform.h"
#include "core/str.h"

static const char kModule[] = "core/linux/platform-pipe";

static_assert(sizeof(sockaddr_un::sun_path) == PLATFORM_PIPE_NAME_SIZE);

// Only the same user and root may sit at the other end of a local socket: its
// folder is private, but a socket is checked by who holds it, not by where it
// lies.
//
// An elevated process (root raised by its desktop user) also trusts that user:
// it serves the user's own process, whose sockets that user holds.
bool Platform_SocketPeerIsTrusted(int fd, const char *what) {
  struct ucred credentials {};
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    Platform_SetLastErrorFromErrno(errno);
    return false;
  }
  if (Platform_IsTrustedPeerUser(static_cast<uint32_t>(credentials.uid))) return true;
  KVT_LOG(LOG_WARNING, 0, "%s peer of another user refused [uid: %u, pid: %d]", what,
          static_cast<unsigned>(credentials.uid), static_cast<int>(credentials.pid));
  Platform_SetLastError(PLATFORM_ERROR_ACCESS_DENIED);
  return false;
}

namespace {

constexpr int kListenBacklog = 16;

// ---- Small helpers ---------------------------------------------------------------

bool Fail(uint32_t error, int32_t *count = nullptr) {
  if (count != nullptr) *count = 0;
  Platform_SetLastError(error);
  return false;
}

bool FailErrno(int error, int32_t *count = nullptr) {
  return Fail(Platform_ErrorFromErrno(error), count);
}

// The peer went away: the system reports every kind of it as a broken pipe.
bool IsPeerGone(int error) { return error == EPIPE || error == ECONNRESET || error == ENOTCONN; }

bool SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

void CloseFd(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// The bytes waiting in a pipe or socket.
bool BytesWaiting(int fd, int32_t *count) {
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) != 0) return FailErrno(errno, count);
  *count = waiting;
  return true;
}

// A buffer size of the caller's becomes the socket's buffers; the kernel
// treats it as a hint, as the system does.
void ApplySocketBuffers(int fd, int32_t buffer_size) {
  if (buffer_size <= 0) return;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof(buffer_size));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
}

bool PeerIsTrusted(int fd) { return Platform_SocketPeerIsTrusted(fd, "Pipe"); }

// A full name must be one file name directly inside the pipe folder, so that
// a name from a page can neither leave the folder nor be cut into another.
bool BuildSocketAddress(const char *full_name, sockaddr_un *address) {
  char prefix[1024];
  if (!Platform_GetPipePrefix(prefix, sizeof(prefix))) return false;
  size_t prefix_length = strlen(prefix);
  if (strncmp(full_name, prefix, prefix_length) != 0) return Fail(PLATFORM_ERROR_INVALID_NAME);
  const char *leaf = full_name + prefix_length;
  if (leaf[0] == '\0' || strcmp(leaf, ".") == 0 || strcmp(leaf, "..") == 0 ||
      strpbrk(leaf, "/\\") != nullptr)
    return Fail(PLATFORM_ERROR_INVALID_NAME);
  memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (String_Copy(address->sun_path, full_name, sizeof(address->sun_path)) >=
      static_cast<int32_t>(sizeof(address->sun_path)))
    return Fail(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
  return true;
}

// A socket file that no server listens on any more (its process ended
// without removing it) may be replaced; a live one may not.
bool IsStaleSocket(const sockaddr_un &address) {
  struct stat info {};
  if (lstat(address.sun_path, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  int result = connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
  int error = errno;
  close(probe);
  return result != 0 && error == ECONNREFUSED;
}

bool ReplaceStaleSocket(const sockaddr_un &address, void *) { return IsStaleSocket(address); }

int ConnectClient(const sockaddr_un &address, int32_t buffer_size, uint32_t flags) {
  for (int attempt = 1;; attempt++) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      Platform_SetLastErrorFromErrno(errno);
      return -1;
    }
    ApplySocketBuffers(fd, buffer_size);
    int result;
    do {
      result = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
      if (!PeerIsTrusted(fd) || ((flags & PLATFORM_PIPE_WAIT) != 0 && !SetNonBlocking(fd, false))) {
        uint32_t error = Platform_GetLastError();
        close(fd);
        Platform_SetLastError(error != 0 ? error : PLATFORM_ERROR_ACCESS_DENIED);
        return -1;
      }
      return fd;
    }
    int error = errno;
    close(fd);
    // A full queue is the busy pipe of the system: wait a little, a bounded
    // number of times.
    if (error != EAGAIN || attempt >= PLATFORM_PIPE_BUSY_ATTEMPTS) {
      Platform_SetLastError(error == EAGAIN ? PLATFORM_ERROR_PIPE_BUSY : Platform_ErrorFromErrno(error));
      return -1;
    }
    Platform_Sleep(PLATFORM_PIPE_BUSY_WAIT_MS);
  }
}

int ListenServer(const sockaddr_un &address, int32_t buffer_size) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    Platform_SetLastErrorFromErrno(errno);
    return -1;
  }
  ApplySocketBuffers(fd, buffer_size);
  // One server per name: a live one of the same name makes the name busy.
  fd = Platform_ListenOnSocketPath(fd, address, PLATFORM_ERROR_PIPE_BUSY, ReplaceStaleSocket,
                                   nullptr);
  // An elevated server's socket lies in its desktop user's folder and belongs
  // to that user, so that the user's process may connect to it.
  uint32_t desktop_uid = 0;
  if (fd >= 0 && Platform_GetElevatingUser(&desktop_uid) &&
      lchown(address.sun_path, desktop_uid, static_cast<gid_t>(-1)) != 0) {
    Platform_SetLastErrorFromErrno(errno);
    unlink(address.sun_path);
    close(fd);
    return -1;
  }
  return fd;
}

// ---- Named pipes -------------------------------------------------------------------

class NamedPipe final : public PlatformPipe {
public:
  // A client (flag 0x1) or accepted connection holds fd; a server holds its
  // listening socket and, once a client arrived, the connection.
  NamedPipe(const char *name, int32_t buffer_size, uint32_t flags, int listen_fd, int fd)
      : buffer_size_(buffer_size), flags_(flags), listen_fd_(listen_fd), fd_(fd) {
    String_Duplicate(name, &name_);
    struct stat info {};
    if (listen_fd_ >= 0 && lstat(name_, &info) == 0) {
      owns_path_ = true;
      device_ = info.st_dev;
      inode_ = info.st_ino;
    }
  }

  ~NamedPipe() override {
    CloseFd(&fd_);
    CloseFd(&listen_fd_);
    // Remove the socket file only while it is still the one this server made.
    struct stat info {};
    if (owns_path_ && lstat(name_, &info) == 0 && info.st_dev == device_ && info.st_ino == inode_)
      unlink(name_);
    String_Free(&name_);
  }

  bool Accept(PlatformPipe **connected) override {
    KVT_CHECK_POINTER(connected);
    *connected = nullptr;
    if (listen_fd_ < 0) return Fail(PLATFORM_ERROR_INVALID_FUNCTION);
    State state = Connect();
    while (state == kListening && (flags_ & PLATFORM_PIPE_WAIT) != 0) {
      pollfd wait = {listen_fd_, POLLIN, 0};
      if (poll(&wait, 1, -1) < 0 && errno != EINTR) return FailErrno(errno);
      state = Connect();
    }
    if (state == kFailed) return false;
    if (state == kListening) return Fail(PLATFORM_ERROR_PIPE_LISTENING);
    // The connection moves to its own pipe; this one listens on.
    *connected = new NamedPipe(name_, buffer_size_, flags_, -1, fd_);
    fd_ = -1;
    return true;
  }

  bool GetPeerProcessId(uint32_t *process_id) override {
    KVT_CHECK_POINTER(process_id);
    *process_id = 0;
    if (fd_ < 0) return Fail(PLATFORM_ERROR_PIPE_NOT_CONNECTED);
    struct ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return FailErrno(errno);
    *process_id = static_cast<uint32_t>(credentials.pid);
    return true;
  }

  bool GetAvailable(void *buffer, int32_t size, int32_t *count) override {
    KVT_CHECK_POINTER(count);
    *count = 0;
    State state = Connect();
    if (state != kConnected) return state == kListening;
    // A peek of at least one byte tells waiting data from a closed peer.
    uint8_t probe = 0;
    bool copy = buffer != nullptr && size > 0;
    ssize_t got = recv(fd_, copy ? buffer : &probe, copy ? static_cast<size_t>(size) : 1,
                       MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) {
      if (copy) *count = static_cast<int32_t>(got);
      return copy || buffer != nullptr || BytesWaiting(fd_, count);
    }
    if (got == 0) return Fail(PLATFORM_ERROR_BROKEN_PIPE, count);
    if (errno == EAGAIN || errno == EINTR) return true;
    return FailPeer(errno, count);
  }

  bool Read(void *buffer, int32_t size, int32_t *count) override {
    KVT_CHECK_POINTER(count);
    *count = 0;
    State state = Connect();
    if (state != kConnected) return state == kListening;
    if (size <= 0) return true;
    int options = (flags_ & PLATFORM_PIPE_WAIT) != 0 ? 0 : MSG_DONTWAIT;
    for (;;) {
      ssize_t got = recv(fd_, buffer, static_cast<size_t>(size), options);
      if (got > 0) {
        *count = static_cast<int32_t>(got);
        return true;
      }
      if (got == 0) return Fail(PLATFORM_ERROR_BROKEN_PIPE, count);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      return FailPeer(errno, count);
    }
  }

  bool Write(const void *data, int32_t size, int32_t *count) override {
    KVT_CHECK_POINTER(count);
    *count = 0;
    State state = Connect();
    if (state != kConnected) return state == kListening;
    bool wait = (flags_ & PLATFORM_PIPE_WAIT) != 0;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    int32_t done = 0;
    while (done < size) {
      ssize_t sent = send(fd_, bytes + done, static_cast<size_t>(size - done),
                          MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
      if (sent > 0) {
        done += static_cast<int32_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      // A full socket takes what fits, as a non-blocking pipe does.
      if (sent < 0 && errno == EAGAIN) break;
      return FailPeer(sent < 0 ? errno : EPIPE, count);
    }
    *count = done;
    return true;
  }

  // Sockets keep no user-space buffer: written bytes are already with the peer.
  bool Flush() override { return fd_ >= 0 || listen_fd_ >= 0 ? true : Fail(PLATFORM_ERROR_INVALID_HANDLE); }

  int GetHandle() override { return fd_ >= 0 ? fd_ : listen_fd_; }

  bool CloseChildEnd() override { return Fail(PLATFORM_ERROR_INVALID_FUNCTION); }

private:
  enum State { kConnected, kListening, kFailed };

  static bool FailPeer(int error, int32_t *count) {
    return IsPeerGone(error) ? Fail(PLATFORM_ERROR_BROKEN_PIPE, count) : FailErrno(error, count);
  }

  // A server takes the first trusted client waiting in its queue; clients of
  // other users are closed as they come.
  State Connect() {
    if (fd_ >= 0) return kConnected;
    if (listen_fd_ < 0) {
      Fail(PLATFORM_ERROR_INVALID_HANDLE);
      return kFailed;
    }
    for (;;) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN) return kListening;
        FailErrno(errno);
        return kFailed;
      }
      if (!PeerIsTrusted(fd) || ((flags_ & PLATFORM_PIPE_WAIT) != 0 && !SetNonBlocking(fd, false))) {
        close(fd);
        continue;
      }
      ApplySocketBuffers(fd, buffer_size_);
      fd_ = fd;
      return kConnected;
    }
  }

  char *name_ = nullptr;
  int32_t buffer_size_;
  uint32_t flags_;
  int listen_fd_;
  int fd_;
  bool owns_path_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// ---- Anonymous pipes --------------------------------------------------------------

class AnonymousPipe final : public PlatformPipe {
public:
  AnonymousPipe(uint32_t flags, int read_fd, int write_fd)
      : flags_(flags), read_fd_(read_fd), write_fd_(write_fd) {}

  ~AnonymousPipe() override {
    CloseFd(&read_fd_);
    CloseFd(&write_fd_);
    CloseFd(&peek_read_fd_);
    CloseFd(&peek_write_fd_);
  }

  bool Accept(PlatformPipe **connected) override {
    KVT_CHECK_POINTER(connected);
    *connected = nullptr;
    return Fail(PLATFORM_ERROR_INVALID_FUNCTION);
  }

  bool GetPeerProcessId(uint32_t *process_id) override {
    KVT_CHECK_POINTER(process_id);
    *process_id = 0;
    return Fail(PLATFORM_ERROR_INVALID_FUNCTION);
  }

  bool GetAvailable(void *buffer, int32_t size, int32_t *count) override {
    KVT_CHECK_POINTER(count);
    *count = 0;
    int32_t waiting = 0;
    if (!Waiting(&waiting)) return false;
    if (buffer == nullptr) {
      *count = waiting;
      return true;
    }
    if (waiting == 0 || size <= 0) return true;
    return Peek(buffer, waiting < size ? waiting : size, count);
  }

  bool Read(void *buffer, int32_t size, int32_t *count) override {
    KVT_CHECK_POINTER(count);
    *count = 0;
    if (read_fd_ < 0) return Fail(PLATFORM_ERROR_INVALID_HANDLE);
    if (size <= 0) return true;
    int32_t wanted = size;
    if ((flags_ & PLATFORM_PIPE_WAIT) == 0) {
      // Never ask for more than is waiting, so that the read cannot block.
      int32_t waiting = 0;
      if (!Waiting(&waiting)) return false;
      if (waiting == 0) return true;
      if (waiting < wanted) wanted = waiting;
    }
    for (;;) {
      ssize_t got = read(read_fd_, buffer, static_cast<size_t>(wanted));
      if (got > 0) {
        *count = static_cast<int32_t>(got);
        return true;
      }
      if (got == 0) return Fail(PLATFORM_ERROR_BROKEN_PIPE);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      return FailErrno(errno);
    }
  }

  bool Write(const void *data, int32_t size, int32_t *count) override {
    KVT_CHECK_POINTER(count);
    *count = 0;
    if (write_fd_ < 0) return Fail(PLATFORM_ERROR_INVALID_HANDLE);
    // A write to a pipe without a reader raises SIGPIPE: keep it from this
    // thread and swallow it, so that the write only fails.
    sigset_t block;
    sigset_t old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    bool was_pending = SigpipePending();
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    int32_t done = 0;
    int error = 0;
    while (done < size) {
      ssize_t written = write(write_fd_, bytes + done, static_cast<size_t>(size - done));
      if (written > 0) {
        done += static_cast<int32_t>(written);
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && errno == EAGAIN) break;
      error = written < 0 ? errno : EIO;
      break;
    }
    if (error == EPIPE && !was_pending) {
      timespec zero = {0, 0};
      while (sigtimedwait(&block, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (error != 0) return error == EPIPE ? Fail(PLATFORM_ERROR_BROKEN_PIPE) : FailErrno(error);
    *count = done;
    return true;
  }

  bool Flush() override { return write_fd_ >= 0 ? true : Fail(PLATFORM_ERROR_INVALID_HANDLE); }

  int GetHandle() override {
    return (flags_ & PLATFORM_PIPE_PARENT_READS) != 0 ? write_fd_ : read_fd_;
  }

  bool CloseChildEnd() override {
    int *child = (flags_ & PLATFORM_PIPE_PARENT_READS) != 0 ? &write_fd_ : &read_fd_;
    if (*child < 0) return Fail(PLATFORM_ERROR_INVALID_HANDLE);
    CloseFd(child);
    return true;
  }

private:
  static bool SigpipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }

  // The bytes waiting on the read end; a pipe whose writers are all gone and
  // that holds nothing more is broken.
  bool Waiting(int32_t *waiting) {
    *waiting = 0;
    if (read_fd_ < 0) return Fail(PLATFORM_ERROR_INVALID_HANDLE);
    if (!BytesWaiting(read_fd_, waiting)) return false;
    if (*waiting > 0) return true;
    pollfd state = {read_fd_, POLLIN, 0};
    if (poll(&state, 1, 0) < 0) return errno == EINTR || FailErrno(errno);
    // Data may have arrived between the two looks: only an empty hung-up pipe is broken.
    if ((state.revents & POLLHUP) != 0 && (state.revents & POLLIN) == 0)
      return Fail(PLATFORM_ERROR_BROKEN_PIPE);
    if ((state.revents & POLLIN) != 0) return BytesWaiting(read_fd_, waiting);
    return true;
  }

  // Pipes have no peek: tee duplicates the waiting bytes into a private pipe
  // without consuming them, and they are read from there.
  bool Peek(void *buffer, int32_t size, int32_t *count) {
    if (peek_read_fd_ < 0) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return FailErrno(errno);
      peek_read_fd_ = fds[0];
      peek_write_fd_ = fds[1];
    }
    ssize_t copied = tee(read_fd_, peek_write_fd_, static_cast<size_t>(size), SPLICE_F_NONBLOCK);
    if (copied < 0) return errno == EAGAIN ? true : FailErrno(errno);
    int32_t done = 0;
    while (done < copied) {
      ssize_t got = read(peek_read_fd_, static_cast<uint8_t *>(buffer) + done,
                         static_cast<size_t>(copied - done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return FailErrno(got < 0 ? errno : EIO);
      done += static_cast<int32_t>(got);
    }
    *count = done;
    return true;
  }

  uint32_t flags_;
  int read_fd_;
  int write_fd_;
  int peek_read_fd_ = -1;
  int peek_write_fd_ = -1;
};

bool OpenAnonymous(PlatformPipe **pipe, int32_t buffer_size, uint32_t flags) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return FailErrno(errno);
  // The launcher hands the child its end explicitly; the parent's end never
  // reaches a child (O_CLOEXEC) and does not block unless asked to.
  int parent = (flags & PLATFORM_PIPE_PARENT_READS) != 0 ? fds[0] : fds[1];
  if ((flags & PLATFORM_PIPE_WAIT) == 0 && !SetNonBlocking(parent, true)) {
    int error = errno;
    close(fds[0]);
    close(fds[1]);
    return FailErrno(error);
  }
  if (buffer_size > 0) fcntl(fds[1], F_SETPIPE_SZ, buffer_size);
  *pipe = new AnonymousPipe(flags, fds[0], fds[1]);
  return true;
}

} // namespace

// ---- The class's storage ---------------------------------------------------------------

PlatformPipe::~PlatformPipe() = default;

void *PlatformPipe::operator new(size_t size) { return Class_OperatorNew(size); }

void PlatformPipe::operator delete(void *pointer) { Class_OperatorDelete(pointer); }

// ---- Wrappers ------------------------------------------------------------------------

bool PlatformPipe_Open(PlatformPipe **pipe, const char *full_name, int32_t buffer_size,
                       uint32_t flags) {
  KVT_CHECK_POINTER(pipe);
  KVT_CHECK_POINTER(full_name);
  *pipe = nullptr;
  if (full_name[0] == '\0') return OpenAnonymous(pipe, buffer_size, flags);
  int fd = PlatformPipe_CreateNamedHandle(full_name, buffer_size, flags);
  if (fd < 0) return false;
  if ((flags & PLATFORM_PIPE_OPEN_EXISTING) != 0)
    *pipe = new NamedPipe(full_name, buffer_size, flags, -1, fd);
  else
    *pipe = new NamedPipe(full_name, buffer_size, flags, fd, -1);
  return true;
}

int PlatformPipe_CreateNamedHandle(const char *full_name, int32_t buffer_size, uint32_t flags) {
  KVT_CHECK_POINTER(full_name);
  sockaddr_un address;
  if (!BuildSocketAddress(full_name, &address)) return -1;
  if ((flags & PLATFORM_PIPE_OPEN_EXISTING) != 0) return ConnectClient(address, buffer_size, flags);
  return ListenServer(address, buffer_size);
}

bool PlatformPipe_Delete(PlatformPipe **pipe) {
  KVT_CHECK_POINTER(pipe);
  delete *pipe;
  *pipe = nullptr;
  return true;
}

int PlatformPipe_CreateSocket(int family, int type, int protocol) {
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) Platform_SetLastErrorFromErrno(errno);
  return fd;
}

bool PlatformPipe_IsPeerTrusted(int fd) { return PeerIsTrusted(fd); }

bool PlatformPipe_Accept(PlatformPipe *pipe, PlatformPipe **connected) {
  KVT_CHECK_POINTER(pipe);
  return pipe->Accept(connected);
}

bool PlatformPipe_GetPeerProcessId(PlatformPipe *pipe, uint32_t *process_id) {
  KVT_CHECK_POINTER(pipe);
  return pipe->GetPeerProcessId(process_id);
}

bool PlatformPipe_GetAvailable(PlatformPipe *pipe, void *buffer, int32_t size, int32_t *count) {
  KVT_CHECK_POINTER(pipe);
  return pipe->GetAvailable(buffer, size, count);
}

bool PlatformPipe_Read(PlatformPipe *pipe, void *buffer, int32_t size, int32_t *count) {
  KVT_CHECK_POINTER(pipe);
  return pipe->Read(buffer, size, count);
}

bool PlatformPipe_Write(PlatformPipe *pipe, const void *data, int32_t size, int32_t *count) {
  KVT_CHECK_POINTER(pipe);
  return pipe->Write(data, size, count);
}

bool PlatformPipe_Flush(PlatformPipe *pipe) {
  KVT_CHECK_POINTER(pipe);
  return pipe->Flush();
}

int PlatformPipe_GetHandle(PlatformPipe *pipe) {
  KVT_CHECK_POINTER(pipe);
  return pipe->GetHandle();
}

bool PlatformPipe_CloseChildEnd(PlatformPipe *pipe) {
  KVT_CHECK_POINTER(pipe);
  return pipe->CloseChildEnd();
}

int Platform_ListenOnSocketPath(int fd, const sockaddr_un &address, uint32_t in_use_error,
                                bool (*replace)(const sockaddr_un &address, void *context),
                                void *context) {
  const sockaddr *name = reinterpret_cast<const sockaddr *>(&address);
  int result = bind(fd, name, sizeof(address));
  if (result != 0 && errno == EADDRINUSE && replace != nullptr && replace(address, context)) {
    unlink(address.sun_path);
    result = bind(fd, name, sizeof(address));
  }
  if (result != 0) {
    int error = errno;
    close(fd);
    Platform_SetLastError(error == EADDRINUSE ? in_use_error : Platform_ErrorFromErrno(error));
    return -1;
  }
  // The folder already keeps others out; the socket itself is closed to them too.
  if (chmod(address.sun_path, 0600) != 0 || listen(fd, kListenBacklog) != 0) {
    int error = errno;
    unlink(address.sun_path);
    close(fd);
    Platform_SetLastErrorFromErrno(error);
    return -1;
  }
  return fd;
}
