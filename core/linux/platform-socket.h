// IPv4 sockets of the platform layer, for the asynchronous socket module:
// every descriptor is non-blocking and close-on-exec, so that accepts,
// receives and sends are tried on a worker thread when the completion port
// reports readiness. Failures set the system's last error (10035 when the
// call would block).
#pragma once

#include <cstdint>

// A socket of the kind's type and protocol (AF_INET); -1 on failure.
int32_t PlatformSocket_Create(int32_t type, int32_t protocol);
// type values for PlatformSocket_Create.
enum : int32_t {
  PLATFORM_SOCKET_STREAM = 1,
  PLATFORM_SOCKET_DGRAM = 2,
  PLATFORM_SOCKET_RAW = 3,
};
bool PlatformSocket_Close(int32_t fd);
// A second descriptor of the same socket: the port arms each descriptor
// once, so a socket that waits to read and to write at the same time waits
// through two.
int32_t PlatformSocket_Duplicate(int32_t fd);
// address: 4 bytes in network order; port in host order.
bool PlatformSocket_Bind(int32_t fd, const uint8_t address[4], int32_t port);
bool PlatformSocket_Listen(int32_t fd, int32_t backlog);
// how: 0 receive, 1 send, 2 both.
bool PlatformSocket_Shutdown(int32_t fd, int32_t how);
// Level and option numbers are the system's socket option numbers.
bool PlatformSocket_SetOption(int32_t fd, int32_t level, int32_t option, const void *value,
                              int32_t length);
bool PlatformSocket_SetLinger(int32_t fd, bool on, int32_t seconds);
bool PlatformSocket_SetNoDelay(int32_t fd, bool on);
// SO_REUSEADDR: a listener may bind a port whose old connections are still
// closing (never one another socket listens on: that would be SO_REUSEPORT).
bool PlatformSocket_SetReuseAddress(int32_t fd, bool on);
bool PlatformSocket_GetLocalAddress(int32_t fd, uint8_t address[4], int32_t *port);
// A waiting connection; *client -1 and false (10035) when none waits.
bool PlatformSocket_Accept(int32_t fd, int32_t *client, uint8_t address[4], int32_t *port);
// One non-blocking receive or send; *transferred 0 at the peer's close.
bool PlatformSocket_Receive(int32_t fd, void *buffer, uint32_t length, uint32_t *transferred);
bool PlatformSocket_Send(int32_t fd, const void *buffer, uint32_t length, uint32_t *transferred);
// Wakes every readiness wait of the socket (both directions shut down), so
// armed packets come back before the descriptor is closed.
void PlatformSocket_Abort(int32_t fd);

// A connected pair of TCP sockets over 127.0.0.1, both non-blocking: a
// listener on a port of the system's choice takes one connection from the
// first socket, which must come from that socket's own address, and check
// bytes sent on the first must arrive on the second. Waits for readiness
// up to wait_ms each, up to 60 s in all. False (nothing left open) on any
// failure.
bool PlatformSocket_CreatePair(int32_t *first, int32_t *second, const uint8_t *check,
                               int32_t check_length, int32_t wait_ms);
