// Asynchronous sockets: an IPv4 socket whose accepts, receives and sends
// complete on the I/O completion worker pool (core/ioworker.h). The owner
// never receives or sends itself: it installs callbacks, and the socket pulls
// outgoing bytes from it and pushes incoming bytes to it in pumps that run
// while the owner has data or room, within the limits of the socket's
// MeterRW. Every step and callback runs on a worker thread; each callback
// slot serialises its own calls.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct AsyncSocket;
struct MeterRW;

constexpr uint32_t ASYNCSOCKET_CLASS_ID = 0x810f9a4f;
constexpr int32_t ASYNCSOCKET_BUFFER_SIZE = 32768;

// Protocol kinds of AsyncSocket_Open.
enum : int32_t {
  ASYNCSOCKET_TCP = 1,
  ASYNCSOCKET_UDP = 2,
  ASYNCSOCKET_DGRAM_3 = 3,
  ASYNCSOCKET_ICMP = 4,
  ASYNCSOCKET_DGRAM_5 = 5,
  ASYNCSOCKET_DGRAM_6 = 6,
  ASYNCSOCKET_RAW = 10,
};

// Event callbacks; each gets the socket and the user first. A slot that is
// not set counts as returning 0.
// true keeps the accepted socket (the callback takes its own reference).
typedef bool (*AsyncSocketAcceptFunc)(AsyncSocket *listener, void *user, AsyncSocket *accepted);
// Bytes the owner can take now / has waiting to send.
typedef int32_t (*AsyncSocketSpaceFunc)(AsyncSocket *socket, void *user);
typedef void (*AsyncSocketDataReadFunc)(AsyncSocket *socket, void *user, const uint8_t *buffer,
                                        int32_t length);
// Places at most capacity bytes into buffer; the count placed.
typedef int32_t (*AsyncSocketFillWriteFunc)(AsyncSocket *socket, void *user, uint8_t *buffer,
                                            int32_t capacity);
typedef void (*AsyncSocketCloseFunc)(AsyncSocket *socket, void *user);
typedef void (*AsyncSocketConnectFunc)(AsyncSocket *socket, void *user, bool success);

// Host start-up (after IOWorker_Init) and shut-down. Uninit waits, without a
// limit, until no operation is outstanding; every socket must be closed.
bool AsyncSocket_Init();
bool AsyncSocket_Uninit();
// Operations posted or waiting on the port.
int32_t AsyncSocket_GetPendingCount();

AsyncSocket *AsyncSocket_Create();
// A connected socket over a stream descriptor made elsewhere (a local
// socket of the pipe layer); it takes fd and reports address and port as the
// peer's. NULL (fd left to the caller) on failure.
AsyncSocket *AsyncSocket_CreateConnected(int32_t fd, const uint8_t address[4], int32_t port);
AsyncSocket *AsyncSocket_AddRef(AsyncSocket *socket);
// Drops one reference and clears the caller's pointer; true when destroyed.
bool AsyncSocket_Release(AsyncSocket **socket);

// Creates the socket of the kind (table above); false with the last error.
bool AsyncSocket_Open(AsyncSocket *socket, int32_t kind);
// address: 4 bytes in network order; port in host order (0: any).
bool AsyncSocket_Bind(AsyncSocket *socket, const uint8_t address[4], int32_t port);
// Listens and binds the socket to the worker pool.
bool AsyncSocket_Listen(AsyncSocket *socket, int32_t backlog);
// how: 0 receive, 1 send, 2 both.
bool AsyncSocket_Shutdown(AsyncSocket *socket, int32_t how);
bool AsyncSocket_SetLinger(AsyncSocket *socket, bool on, int32_t seconds);
// Nagle's algorithm on or off (TCP_NODELAY is its inverse).
bool AsyncSocket_SetNagle(AsyncSocket *socket, bool on);
// Lets a listener bind a port that connections of an earlier one still
// wait out their close on; set before binding.
bool AsyncSocket_SetReuseAddress(AsyncSocket *socket, bool on);
bool AsyncSocket_SetOption(AsyncSocket *socket, int32_t level, int32_t option, const void *value,
                           int32_t length);
// After a failed call with the system's error: any error but 0, 995, 997,
// 10004, 10035 and 10058 closes an open socket (with its close callback)
// and is kept as the last error when none is kept yet.
void AsyncSocket_CheckError(AsyncSocket *socket, uint32_t code);
// Always true; when open, closes and calls the close callback once.
bool AsyncSocket_Close(AsyncSocket *socket);

// Starts the accept loop of a listener; false when not open.
bool AsyncSocket_StartAccept(AsyncSocket *socket);
// Start the receive or send pump of an open, connected socket when it is
// not running; always true.
bool AsyncSocket_StartRead(AsyncSocket *socket);
bool AsyncSocket_StartWrite(AsyncSocket *socket);

bool AsyncSocket_IsOpen(AsyncSocket *socket);
bool AsyncSocket_IsConnected(AsyncSocket *socket);
bool AsyncSocket_IsWriting(AsyncSocket *socket);
bool AsyncSocket_IsReading(AsyncSocket *socket);
bool AsyncSocket_IsAccepting(AsyncSocket *socket);
int32_t AsyncSocket_GetLastError(AsyncSocket *socket);
bool AsyncSocket_ClearError(AsyncSocket *socket);
// The bound address of a listener, the peer of an accepted socket.
bool AsyncSocket_GetRemoteAddress(AsyncSocket *socket, uint8_t address[4], int32_t *port);
bool AsyncSocket_GetLocalAddress(AsyncSocket *socket, uint8_t address[4], int32_t *port);
// The socket's meter (no reference taken).
MeterRW *AsyncSocket_GetMeterRW(AsyncSocket *socket);

bool AsyncSocket_SetAcceptCallback(AsyncSocket *socket, void *user, AsyncSocketAcceptFunc function);
bool AsyncSocket_SetReadSpaceCallback(AsyncSocket *socket, void *user,
                                      AsyncSocketSpaceFunc function);
bool AsyncSocket_SetDataReadCallback(AsyncSocket *socket, void *user,
                                     AsyncSocketDataReadFunc function);
bool AsyncSocket_SetWriteSpaceCallback(AsyncSocket *socket, void *user,
                                       AsyncSocketSpaceFunc function);
bool AsyncSocket_SetFillWriteCallback(AsyncSocket *socket, void *user,
                                      AsyncSocketFillWriteFunc function);
bool AsyncSocket_SetCloseCallback(AsyncSocket *socket, void *user, AsyncSocketCloseFunc function);
