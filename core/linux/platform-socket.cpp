// IPv4 sockets over the BSD socket calls: see platform-socket.h.
#include "core/linux/platform-socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "core/linux/platform.h"

namespace {

// Returns false every time, so callers can write "call == 0 || Fail(errno)" and the error is
// recorded only when the call failed.
bool Fail(int error) {
  Platform_SetLastErrorFromErrno(error);
  return false;
}

// The four address bytes are already in network order and are copied as they stand; only the port
// is swapped. Port 8080 (0x1F90) is stored as bytes 1F 90.
sockaddr_in AddressOf(const uint8_t address[4], int32_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  memcpy(&in.sin_addr.s_addr, address, 4);
  return in;
}

void ReadAddress(const sockaddr_in &in, uint8_t address[4], int32_t *port) {
  memcpy(address, &in.sin_addr.s_addr, 4);
  *port = ntohs(in.sin_port);
}

} // namespace

// A type other than datagram or raw gives a stream socket. The socket is non-blocking, so calls on
// it that would wait fail at once instead. On failure the result is negative and the error is
// recorded.
int32_t PlatformSocket_Create(int32_t type, int32_t protocol) {
  int kind = SOCK_STREAM;
  if (type == PLATFORM_SOCKET_DGRAM) kind = SOCK_DGRAM;
  if (type == PLATFORM_SOCKET_RAW) kind = SOCK_RAW;
  int fd = socket(AF_INET, kind | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) Fail(errno);
  return fd;
}

bool PlatformSocket_Close(int32_t fd) {
  if (fd < 0) return Fail(EBADF);
  // The descriptor is gone even when close reports an error.
  return close(fd) == 0 || errno == EINTR || Fail(errno);
}

// Both descriptors refer to one socket and share its non-blocking flag, but close-on-exec belongs
// to each descriptor, so the copy has to ask for it. Each needs its own close.
int32_t PlatformSocket_Duplicate(int32_t fd) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) Fail(errno);
  return copy;
}

bool PlatformSocket_Bind(int32_t fd, const uint8_t address[4], int32_t port) {
  // Checked before AddressOf narrows the port to 16 bits: 65536 would become 0, which asks the
  // kernel to pick a port.
  if (port < 0 || port > 65535) return Fail(EINVAL);
  sockaddr_in in = AddressOf(address, port);
  return bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) == 0 || Fail(errno);
}

bool PlatformSocket_Listen(int32_t fd, int32_t backlog) {
  return listen(fd, backlog) == 0 || Fail(errno);
}

bool PlatformSocket_Shutdown(int32_t fd, int32_t how) {
  int mode = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
  return shutdown(fd, mode) == 0 || Fail(errno);
}

bool PlatformSocket_SetOption(int32_t fd, int32_t level, int32_t option, const void *value,
                              int32_t length) {
  // A negative length would turn into a huge unsigned one in the cast below.
  if (length < 0) return Fail(EINVAL);
  return setsockopt(fd, level, option, value, static_cast<socklen_t>(length)) == 0 ||
         Fail(errno);
}

bool PlatformSocket_SetLinger(int32_t fd, bool on, int32_t seconds) {
  linger value{};
  value.l_onoff = on ? 1 : 0;
  // With lingering on and 0 seconds, closing a TCP socket drops unsent data and resets the
  // connection.
  value.l_linger = seconds;
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof(value)) == 0 || Fail(errno);
}

bool PlatformSocket_SetReuseAddress(int32_t fd, bool on) {
  int value = on ? 1 : 0;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) == 0 || Fail(errno);
}

bool PlatformSocket_SetNoDelay(int32_t fd, bool on) {
  int value = on ? 1 : 0;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) == 0) return true;
  // Saved because getsockname below may overwrite errno, and the caller must see the reason
  // setsockopt failed.
  int error = errno;
  // A local stream socket (a named pipe's connection) sends at once anyway:
  // there is no delay to switch, and failing here would close it.
  sockaddr_storage local{};
  socklen_t size = sizeof(local);
  if (error == EOPNOTSUPP && getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size) == 0 &&
      local.ss_family == AF_UNIX)
    return true;
  return Fail(error);
}

bool PlatformSocket_GetLocalAddress(int32_t fd, uint8_t address[4], int32_t *port) {
  sockaddr_in in{};
  socklen_t size = sizeof(in);
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&in), &size) != 0) return Fail(errno);
  // The bytes of another address family would be misread as an IPv4 address and port. The outputs
  // stay untouched on failure.
  if (in.sin_family != AF_INET) return Fail(EAFNOSUPPORT);
  ReadAddress(in, address, port);
  return true;
}

bool PlatformSocket_Accept(int32_t fd, int32_t *client, uint8_t address[4], int32_t *port) {
  *client = -1;
  sockaddr_in in{};
  socklen_t size = sizeof(in);
  int accepted;
  do {
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so both flags
    // are requested here.
    accepted = accept4(fd, reinterpret_cast<sockaddr *>(&in), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  if (accepted < 0) return Fail(errno);
  *client = accepted;
  ReadAddress(in, address, port);
  return true;
}

// On a stream, success with 0 transferred for a nonzero length means the peer has finished
// sending. Having no data yet is a failure instead, with the would-block error that MakePair tests
// for.
bool PlatformSocket_Receive(int32_t fd, void *buffer, uint32_t length, uint32_t *transferred) {
  *transferred = 0;
  ssize_t count;
  do {
    count = recv(fd, buffer, length, 0);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return Fail(errno);
  *transferred = static_cast<uint32_t>(count);
  return true;
}

// Success may cover only part of the buffer: if 400 of 1000 bytes are taken, transferred is 400
// and the caller has to send the rest.
bool PlatformSocket_Send(int32_t fd, const void *buffer, uint32_t length, uint32_t *transferred) {
  *transferred = 0;
  ssize_t count;
  // A peer that went away must fail the send, not end the process.
  do {
    count = send(fd, buffer, length, MSG_NOSIGNAL);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return Fail(errno);
  *transferred = static_cast<uint32_t>(count);
  return true;
}

// Shuts down both directions but keeps the descriptor open, so its number cannot be reused while
// another thread still uses it. The owner must still close it.
void PlatformSocket_Abort(int32_t fd) {
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

namespace {

// Waits until fd is readable, at most wait_ms.
bool WaitReadable(int fd, int32_t wait_ms) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    int count = poll(&entry, 1, wait_ms);
    // Errors and hang-ups also count as ready; the accept or receive that follows reports them.
    if (count > 0) return true;
    if (count == 0) return Fail(ETIMEDOUT);
    if (errno != EINTR) return Fail(errno);
  }
}

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return (flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) || Fail(errno);
}

bool SameEndpoint(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The steps of the pair on descriptors the caller closes on failure.
bool MakePair(int listener, int first, int *second, const uint8_t *check, int32_t check_length,
              int32_t wait_ms) {
  // The port stays 0, so bind picks a free one; getsockname then writes it back into address for
  // connect to use.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0 ||
      listen(listener, 1) != 0)
    return Fail(errno);
  int result;
  do {
    // The first socket is still blocking, and the kernel completes the connection through the
    // listen backlog, so one thread can connect before it accepts.
    result = connect(first, reinterpret_cast<sockaddr *>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  if (result != 0) return Fail(errno);
  sockaddr_in own{};
  size = sizeof(own);
  if (getsockname(first, reinterpret_cast<sockaddr *>(&own), &size) != 0) return Fail(errno);
  // If the pending connection vanishes between the poll and the accept, a non-blocking listener
  // makes accept4 fail rather than hang.
  if (!SetNonBlocking(listener) || !WaitReadable(listener, wait_ms)) return false;
  sockaddr_in peer{};
  size = sizeof(peer);
  *second = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &size, SOCK_CLOEXEC);
  if (*second < 0) return Fail(errno);
  // Any local process may connect to the listener first: only our own
  // socket's connection is taken.
  if (!SameEndpoint(own, peer)) return Fail(ECONNREFUSED);
  if (!SetNonBlocking(*second)) return false;
  uint32_t sent = 0;
  // A failed send leaves sent at 0 with its error already recorded; only a short send needs EIO.
  if (!PlatformSocket_Send(first, check, static_cast<uint32_t>(check_length), &sent) ||
      sent != static_cast<uint32_t>(check_length))
    return sent == 0 ? false : Fail(EIO);
  uint8_t received[64];
  int32_t got = 0;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  // A stream may split the check bytes, so 16 can arrive as 10 and then 6; got marks where the
  // next piece goes.
  while (got < check_length) {
    if (!WaitReadable(*second, wait_ms)) return false;
    uint32_t count = 0;
    if (!PlatformSocket_Receive(*second, received + got,
                                static_cast<uint32_t>(check_length - got), &count)) {
      // A socket reported readable can still have nothing to read. That case polls again, until 60
      // seconds have passed since the start.
      if (Platform_GetLastError() != PLATFORM_ERROR_WSAEWOULDBLOCK) return false;
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec >= 60) return Fail(ETIMEDOUT);
      continue;
    }
    if (count == 0) return Fail(ECONNRESET);
    got += static_cast<int32_t>(count);
  }
  if (memcmp(received, check, static_cast<size_t>(check_length)) != 0) return Fail(EIO);
  // Switched last, because the connect and send above rely on this socket blocking.
  return SetNonBlocking(first);
}

} // namespace

bool PlatformSocket_CreatePair(int32_t *first, int32_t *second, const uint8_t *check,
                               int32_t check_length, int32_t wait_ms) {
  *first = -1;
  *second = -1;
  // The upper bound matches the 64-byte receive buffer in MakePair.
  if (check == nullptr || check_length <= 0 || check_length > 64) return Fail(EINVAL);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  int one = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  int two = -1;
  bool ok = listener >= 0 && one >= 0 && MakePair(listener, one, &two, check, check_length, wait_ms);
  if (!ok && (listener < 0 || one < 0)) Fail(errno);
  // Kept so that the closes below cannot replace the error the caller should see.
  uint32_t error = Platform_GetLastError();
  // The listener is needed only to form the pair, so it goes on success too. The caller owns both
  // descriptors on success and none on failure, when both outputs stay -1.
  if (listener >= 0) close(listener);
  if (!ok) {
    if (one >= 0) close(one);
    if (two >= 0) close(two);
    Platform_SetLastError(error);
    return false;
  }
  *first = one;
  *second = two;
  return true;
}
