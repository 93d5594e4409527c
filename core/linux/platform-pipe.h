// Pipes of the platform layer. A named pipe is a Unix-domain stream socket
// in the user's private pipe folder (Platform_GetPipePrefix); an anonymous
// pipe is a pipe2 pair, one end of which a started child receives as a
// standard stream. Both kinds share one small class with virtual operations,
// reached through the PlatformPipe_* wrappers.
//
// Named pipes admit only peers of the same user or root: the server checks
// every client it accepts and the client checks the server it reaches
// (SO_PEERCRED), so that a socket planted by someone else is never talked to.
#pragma once

#include <cstddef>
#include <cstdint>

// The open flags.
enum : uint32_t {
  // Connect as a client to a named pipe that another process serves.
  PLATFORM_PIPE_OPEN_EXISTING = 0x1,
  // Blocking reads; without it every operation returns at once.
  PLATFORM_PIPE_WAIT = 0x2,
  // This process reads and the child writes (an anonymous pipe keeps its read end).
  PLATFORM_PIPE_PARENT_READS = 0x4,
};

// The system's pipe errors, as the pipe operations report them through the
// last error.
enum : uint32_t {
  PLATFORM_ERROR_PIPE_BUSY = 231,
  PLATFORM_ERROR_NO_DATA = 232,
  PLATFORM_ERROR_PIPE_NOT_CONNECTED = 233,
  PLATFORM_ERROR_PIPE_CONNECTED = 535,
  PLATFORM_ERROR_PIPE_LISTENING = 536,
};

enum : int32_t {
  // The longest full name (a socket path) that a named pipe takes, NUL
  // included; a longer one fails rather than being cut to another name.
  PLATFORM_PIPE_NAME_SIZE = 108,
  // How often and how long a client waits for a server whose queue is full.
  PLATFORM_PIPE_BUSY_ATTEMPTS = 20,
  PLATFORM_PIPE_BUSY_WAIT_MS = 250,
};

// One pipe. Operations never block unless PLATFORM_PIPE_WAIT is set; every
// failure is a false result with a count of 0 and the last error set.
class PlatformPipe {
public:
  virtual ~PlatformPipe();
  // A server hands out its connected client as a new pipe and goes on
  // listening under the same name. False when no client is waiting.
  virtual bool Accept(PlatformPipe **connected) = 0;
  virtual bool GetPeerProcessId(uint32_t *process_id) = 0;
  // With a buffer: copies up to size waiting bytes without consuming them.
  // Without one: the number of bytes waiting.
  virtual bool GetAvailable(void *buffer, int32_t size, int32_t *count) = 0;
  virtual bool Read(void *buffer, int32_t size, int32_t *count) = 0;
  virtual bool Write(const void *data, int32_t size, int32_t *count) = 0;
  virtual bool Flush() = 0;
  // The descriptor a child receives (anonymous) or the socket (named); -1
  // when there is none.
  virtual int GetHandle() = 0;
  // Closes this process's copy of the child's end once the child holds it, so
  // that the parent sees the child's end of the stream. False for a named pipe.
  virtual bool CloseChildEnd() = 0;

  // Objects live in the memory layer.
  static void *operator new(size_t size);
  static void operator delete(void *pointer);
};

// Creates a named pipe (a full name is given) or an anonymous one (an empty
// name). False, with the pipe NULL, on failure.
bool PlatformPipe_Open(PlatformPipe **pipe, const char *full_name, int32_t buffer_size,
                       uint32_t flags);
// The socket of a client connection (flag 0x1) or of a new listening server;
// -1 with the last error on failure. The full name must be a file name inside
// the pipe folder; a server replaces only a stale socket of its name.
int PlatformPipe_CreateNamedHandle(const char *full_name, int32_t buffer_size, uint32_t flags);
// For clients that connect themselves (a transfer library): a new socket of
// the family, type and protocol, close-on-exec; -1 with the last error.
int PlatformPipe_CreateSocket(int family, int type, int protocol);
// Whether the process at the other end of a connected pipe socket is one a
// named pipe talks to (the same user, root, or an elevated process's user).
bool PlatformPipe_IsPeerTrusted(int fd);
// Deletes the pipe and clears the pointer; true. A NULL pipe is allowed.
bool PlatformPipe_Delete(PlatformPipe **pipe);

bool PlatformPipe_Accept(PlatformPipe *pipe, PlatformPipe **connected);
bool PlatformPipe_GetPeerProcessId(PlatformPipe *pipe, uint32_t *process_id);
bool PlatformPipe_GetAvailable(PlatformPipe *pipe, void *buffer, int32_t size, int32_t *count);
bool PlatformPipe_Read(PlatformPipe *pipe, void *buffer, int32_t size, int32_t *count);
bool PlatformPipe_Write(PlatformPipe *pipe, const void *data, int32_t size, int32_t *count);
bool PlatformPipe_Flush(PlatformPipe *pipe);
int PlatformPipe_GetHandle(PlatformPipe *pipe);
bool PlatformPipe_CloseChildEnd(PlatformPipe *pipe);
