// The completion port of the platform layer: one epoll instance that worker
// threads wait on. Posted packets go into a locked queue and are announced
// through an eventfd counter (one count per packet) that sits in the epoll
// set; sockets are armed one-shot with the packet that their readiness
// completes. Regular files cannot be polled: their reads and writes are done
// with pread/pwrite on a worker thread, which completes them at once.
#pragma once

#include <cstdint>

struct PlatformIocp;

// The head of every packet that travels through a port, in the place of the
// system's OVERLAPPED: the error (the system's number, 0 for success) and the
// byte count of the operation, the file offset it acts on, and the completion
// key the port hands back with the packet.
struct PlatformOverlapped {
  uint32_t Error;
  uint32_t Transferred;
  uint64_t Offset;
  void *Key;
};

// Events a socket may be armed for.
enum : uint32_t {
  PLATFORM_IOCP_READABLE = 0x1,
  PLATFORM_IOCP_WRITABLE = 0x2,
};

// A new port; NULL (last error set) when the system refuses one. The
// concurrency value has no Linux counterpart and is only kept.
PlatformIocp *PlatformIocp_Create(int32_t concurrency);
// Closes the port and drops the packets still queued (never run).
void PlatformIocp_Destroy(PlatformIocp **port);

// Binds a descriptor to the port: a socket joins the epoll set (unarmed); a
// regular file needs nothing. False with the last error when the descriptor
// is not open.
bool PlatformIocp_Associate(PlatformIocp *port, int32_t fd);
// Arms an associated socket once: when one of the events comes, the packet
// is handed to one waiter with the key and the events seen as Transferred.
// One packet per socket is armed at a time; arming again replaces it.
bool PlatformIocp_Arm(PlatformIocp *port, int32_t fd, uint32_t events, void *key,
                      PlatformOverlapped *packet);
// Queues the packet with its key and byte count (the packet's Error is kept).
bool PlatformIocp_Post(PlatformIocp *port, void *key, uint32_t transferred,
                       PlatformOverlapped *packet);
// Waits up to timeout_ms (negative: no limit) for one packet. True with key,
// count and packet when a packet came without error; false on a time-out
// (all outs NULL or 0, last error 1460) or when the packet carries an error
// (outs filled, the packet's error as the last error).
bool PlatformIocp_Wait(PlatformIocp *port, void **key, uint32_t *transferred,
                       PlatformOverlapped **packet, int32_t timeout_ms);

// A positioned read or write of length bytes at the packet's Offset, done at
// once on the calling thread (a worker), in the place of an overlapped
// operation. When no byte could move it fails with the error and leaves the
// packet alone (a read at the end of the file fails with 38). Otherwise it
// fills the packet as a completion would: Transferred holds the bytes moved
// and Error is 0, or, for a write that stopped short, the error that stopped
// it. A read may move fewer bytes than asked at the end of the file; a write
// is repeated until every byte is written. A read through a descriptor
// opened only for writing, or a write through one opened only for reading,
// fails with 5 as the system reports it.
bool PlatformIocp_ReadFile(int32_t fd, void *buffer, uint32_t length, PlatformOverlapped *packet);
bool PlatformIocp_WriteFile(int32_t fd, const void *buffer, uint32_t length,
                            PlatformOverlapped *packet);
