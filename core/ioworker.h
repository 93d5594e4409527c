// The I/O completion worker pool: the process-wide threads that serve one
// completion port. Every asynchronous file and socket operation completes
// on it, and modules post their own work items to run off the main thread.
// The pool starts with 4 threads, grows by 4 (up to 64) while every thread
// stays busy, and lets a thread go after 15 s without work while more than
// 4 run. A second group of threads takes the calls that wait long for the
// disk (IOWorker_PostBlocking).
#pragma once

#include <cstdint>

#include "core/linux/platform-iocp.h"

struct IOWorkerPacket;

// The handler of a packet: (completion key, packet).
typedef void (*IOWorkerFunction)(void *key, IOWorkerPacket *packet);

// The record that travels through the port: the platform's overlapped head,
// then the handler. Owners put it first in their own records and define
// everything after it. An owner that starts an operation whose completion
// the system queues sets the handler beforehand to its completion step.
struct IOWorkerPacket {
  PlatformOverlapped overlapped;
  IOWorkerFunction function;
};

enum : int32_t {
  IOWORKER_MIN_THREADS = 4,
  IOWORKER_MAX_THREADS = 64,
  IOWORKER_GROWTH_STEP = 4,
  IOWORKER_WAIT_MS = 5000,
  IOWORKER_MAX_BLOCKING_THREADS = 32,
};

// Start-up and shut-down (host start-up and shut-down, main thread). Uninit
// asks every thread to end after the packets queued before, joins them all
// and clears the module; the producers of packets must have stopped before.
bool IOWorker_Init();
bool IOWorker_Uninit();

// Binds an open file or socket descriptor to the port; key is non-NULL.
bool IOWorker_Associate(int32_t handle, void *key);
// Queues the packet with the key and a byte count of 0. A NULL key makes a
// packet that is taken from the port and dropped.
bool IOWorker_Post(void *key, IOWorkerPacket *packet);
// Runs the packet's handler (key, packet) on a thread of the pool's second
// group, kept for calls that wait long without using the processor (a flush
// to the disk): they never hold up the port's threads, and many of them can
// wait at once, which lets the file system serve them together. The group
// starts a thread whenever a packet finds none free, up to
// IOWORKER_MAX_BLOCKING_THREADS, and lets one go after the idle time.
// Uninit runs every packet queued before it. False when the pool is down.
bool IOWorker_PostBlocking(void *key, IOWorkerPacket *packet);
// The periodic growth check (main thread, every host tick).
bool IOWorker_GrowIfBusy();
// Starts up to count further threads in free slots (main thread).
bool IOWorker_StartThreads(int32_t count);
// One wait on the port; true when a packet came without error. The outs are
// what the port returned, also on failure.
bool IOWorker_WaitForPacket(void **key, uint32_t *bytes, IOWorkerPacket **packet,
                            int32_t timeout_ms);
// The body of every worker thread.
uint32_t IOWorker_ThreadMain(void *user);

// How long a worker may stay without work before it ends (15 s) and how
// long it waits on the port at a time (IOWORKER_WAIT_MS); 0 restores the
// default. A running pool takes new values at each thread's next wait;
// Uninit restores both. Tests shorten them instead of waiting out the real
// times.
void IOWorker_SetIdleTimes(int32_t idle_ms, int32_t wait_ms);

// The port (NULL while the pool is down), for the socket layer's arming.
PlatformIocp *IOWorker_GetPort();
// Threads started and not ended; threads inside a handler; the monotonic
// time of the last growth or of the last check that found an idle thread.
int32_t IOWorker_GetThreadCount();
int32_t IOWorker_GetBusyCount();
double IOWorker_GetLastGrowthTime();
// Threads of the blocking group started and not ended.
int32_t IOWorker_GetBlockingThreadCount();
