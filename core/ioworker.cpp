// The I/O completion worker pool over the platform's completion port.
#include "core/ioworker.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/core.h"
#include "core/linux/clock.h"
#include "core/linux/platform.h"
#include "core/thread.h"

static const char kModule[] = "core/ioworker";

namespace {

constexpr int32_t kIdleMs = 15000;
// The growth window, in single precision as the check has always used it.
constexpr float kGrowthSeconds = 0.1f;
constexpr int32_t kPortConcurrency = 64;

struct IOWorkerState {
  PlatformIocp *iocp_handle;
  volatile int32_t thread_count;
  volatile int32_t busy_count;
  // Set by IOWorker_SetIdleTimes; 0 stands for the defaults.
  volatile int32_t idle_ms;
  volatile int32_t wait_ms;
  double last_growth_time;
  Thread *threads[IOWORKER_MAX_THREADS];
  bool initialized;
  bool debugger_checked;
  bool debugger_present;
};

IOWorkerState g_io_worker;

// A waiting thread of the group for blocking calls, woken on its own: a
// post wakes exactly the thread it chose and never waits for the others.
struct BlockingWaiter {
  std::binary_semaphore wake{0};
};

// The group for blocking calls: a locked queue served by threads that start
// when a packet finds none waiting.
struct BlockingGroup {
  std::mutex lock;
  std::condition_variable ended; // a thread ended
  std::deque<std::pair<void *, IOWorkerPacket *>> queue;
  std::vector<BlockingWaiter *> idle; // waiting, the last one woken first
  int32_t threads = 0;                // started and not ended
  bool stopping = false;
};

// Made once and never freed: a thread that ends after its idle time may
// still be leaving the lock while the process exits.
BlockingGroup &Blocking() {
  static BlockingGroup *group = new BlockingGroup();
  return *group;
}

// The shutdown sentinel: its address in a packet tells a worker to end. It
// is never called.
void IOWorker_Shutdown(void *key, IOWorkerPacket *packet) {
  (void)key;
  (void)packet;
}

int32_t AtomicRead(volatile int32_t *value) { return Platform_CAS(value, 0, 0); }

void AtomicStore(volatile int32_t *value, int32_t wanted) {
  int32_t seen = AtomicRead(value);
  for (int32_t found; (found = Platform_CAS(value, wanted, seen)) != seen;) seen = found;
}

double IdleSeconds() {
  int32_t ms = AtomicRead(&g_io_worker.idle_ms);
  return (ms > 0 ? ms : kIdleMs) / 1000.0;
}

int32_t WaitMs() {
  int32_t ms = AtomicRead(&g_io_worker.wait_ms);
  return ms > 0 ? ms : IOWORKER_WAIT_MS;
}

// Takes packets until the group stops and its queue is empty, or until it
// waited the idle time for one.
void BlockingThreadMain() {
  BlockingGroup &group = Blocking();
  BlockingWaiter self;
  std::unique_lock<std::mutex> hold(group.lock);
  for (;;) {
    if (!group.queue.empty()) {
      std::pair<void *, IOWorkerPacket *> next = group.queue.front();
      group.queue.pop_front();
      hold.unlock();
      next.second->function(next.first, next.second);
      hold.lock();
      continue;
    }
    if (group.stopping) break;
    group.idle.push_back(&self);
    hold.unlock();
    auto idle = std::chrono::milliseconds(static_cast<int64_t>(IdleSeconds() * 1000));
    bool woken = self.wake.try_acquire_for(idle);
    hold.lock();
    if (woken) continue;
    auto place = std::find(group.idle.begin(), group.idle.end(), &self);
    if (place != group.idle.end()) {
      // Nobody chose this thread in its idle time: it ends.
      group.idle.erase(place);
      break;
    }
    // Chosen just as the time ran out: the wake is on its way.
    hold.unlock();
    self.wake.acquire();
    hold.lock();
  }
  group.threads--;
  group.ended.notify_all();
}

// Under the group's lock, when no thread waits: one more thread, when the
// limit allows. False when none runs at all.
bool StartBlockingThreadIfNeeded(BlockingGroup &group) {
  if (group.threads >= IOWORKER_MAX_BLOCKING_THREADS) return group.threads > 0;
  try {
    std::thread(BlockingThreadMain).detach();
    group.threads++;
  } catch (const std::system_error &) {
    // The system has no thread to spare now: the running ones take it later.
  }
  return group.threads > 0;
}

// Runs the packets queued before, then ends every thread of the group.
void StopBlockingGroup() {
  BlockingGroup &group = Blocking();
  std::unique_lock<std::mutex> hold(group.lock);
  group.stopping = true;
  for (BlockingWaiter *waiter : group.idle) waiter->wake.release();
  group.idle.clear();
  group.ended.wait(hold, [&] { return group.threads == 0; });
  group.stopping = false;
}

} // namespace

bool IOWorker_Init() {
  KVT_ASSERT(!g_io_worker.initialized, "IOWorker already initialized");
  g_io_worker.initialized = true;
  g_io_worker.iocp_handle = PlatformIocp_Create(kPortConcurrency);
  KVT_ASSERT(g_io_worker.iocp_handle != nullptr, "Unable to create IOWorker");
  IOWorker_StartThreads(IOWORKER_MIN_THREADS);
  g_io_worker.last_growth_time = Time_GetMonotonicSeconds();
  return true;
}

bool IOWorker_Uninit() {
  if (!g_io_worker.initialized) return true;
  // Blocking packets may post to the port; they run first.
  StopBlockingGroup();
  // Flushes those packets queued call back into the files they flush.
  Platform_WaitQueuedFlushes();
  // One sentinel per possible thread; each thread takes one and ends. They
  // all point to this record, which outlives every thread through the joins.
  IOWorkerPacket sentinel{};
  sentinel.function = IOWorker_Shutdown;
  for (int32_t n = 0; n < IOWORKER_MAX_THREADS; n++)
    PlatformIocp_Post(g_io_worker.iocp_handle, &g_io_worker, 0, &sentinel.overlapped);
  for (int32_t slot = 0; slot < IOWORKER_MAX_THREADS; slot++) {
    if (g_io_worker.threads[slot] != nullptr) Thread_Join(-1, &g_io_worker.threads[slot]);
  }
  // The port goes with the pool, so that a new start does not inherit the
  // unused sentinels or leak the descriptors.
  PlatformIocp_Destroy(&g_io_worker.iocp_handle);
  memset(&g_io_worker, 0, sizeof(g_io_worker));
  return true;
}

bool IOWorker_Associate(int32_t handle, void *key) {
  KVT_CHECK_POINTER(g_io_worker.iocp_handle);
  KVT_CHECK_POINTER(key);
  return PlatformIocp_Associate(g_io_worker.iocp_handle, handle);
}

bool IOWorker_Post(void *key, IOWorkerPacket *packet) {
  KVT_CHECK_POINTER(g_io_worker.iocp_handle);
  KVT_CHECK_POINTER(packet);
  return PlatformIocp_Post(g_io_worker.iocp_handle, key, 0, &packet->overlapped);
}

bool IOWorker_PostBlocking(void *key, IOWorkerPacket *packet) {
  KVT_CHECK_POINTER(g_io_worker.iocp_handle);
  KVT_CHECK_POINTER(packet);
  BlockingGroup &group = Blocking();
  BlockingWaiter *chosen = nullptr;
  {
    std::lock_guard<std::mutex> hold(group.lock);
    if (group.stopping) return false;
    group.queue.emplace_back(key, packet);
    if (!group.idle.empty()) {
      chosen = group.idle.back();
      group.idle.pop_back();
    } else if (!StartBlockingThreadIfNeeded(group)) {
      group.queue.pop_back();
      Platform_SetLastError(PLATFORM_ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
  }
  // Outside the lock, which the woken thread takes first.
  if (chosen != nullptr) chosen->wake.release();
  return true;
}

bool IOWorker_GrowIfBusy() {
  int32_t threads = AtomicRead(&g_io_worker.thread_count);
  int32_t busy = AtomicRead(&g_io_worker.busy_count);
  double now = Time_GetMonotonicSeconds();
  if (busy >= threads) {
    if (now - g_io_worker.last_growth_time >= kGrowthSeconds) {
      IOWorker_StartThreads(IOWORKER_GROWTH_STEP);
      g_io_worker.last_growth_time = now;
    }
  } else {
    g_io_worker.last_growth_time = now;
  }
  return true;
}

bool IOWorker_StartThreads(int32_t count) {
  if (!g_io_worker.debugger_checked) {
    g_io_worker.debugger_present = Platform_IsDebuggerPresent();
    g_io_worker.debugger_checked = true;
  }
  for (int32_t slot = 0; slot < IOWORKER_MAX_THREADS && count > 0; slot++) {
    Thread **thread = &g_io_worker.threads[slot];
    // An ended thread is released by the join, which empties its slot.
    if (*thread != nullptr && !Thread_Join(0, thread)) continue;
    Platform_Increment(&g_io_worker.thread_count);
    if (!Thread_CreateWithPriority(thread, false, nullptr, IOWorker_ThreadMain)) {
      Platform_Decrement(&g_io_worker.thread_count);
    } else if (g_io_worker.debugger_present) {
      char name[32];
      snprintf(name, sizeof(name), "IOWorker/%d", slot);
      Thread_SetName(*thread, name);
    }
    count--;
  }
  return true;
}

bool IOWorker_WaitForPacket(void **key, uint32_t *bytes, IOWorkerPacket **packet,
                            int32_t timeout_ms) {
  KVT_CHECK_POINTER(key);
  KVT_CHECK_POINTER(bytes);
  KVT_CHECK_POINTER(packet);
  PlatformOverlapped *overlapped = nullptr;
  bool ok = PlatformIocp_Wait(g_io_worker.iocp_handle, key, bytes, &overlapped, timeout_ms);
  // The overlapped head is the packet's first member.
  *packet = reinterpret_cast<IOWorkerPacket *>(overlapped);
  return ok;
}

uint32_t IOWorker_ThreadMain(void *user) {
  (void)user;
  double idle_deadline = Time_GetMonotonicSeconds() + IdleSeconds();
  for (;;) {
    Thread_ProcessEvents();
    void *key = nullptr;
    uint32_t bytes = 0;
    IOWorkerPacket *packet = nullptr;
    // A failed operation's packet is handled like any other: its handler
    // reads the error itself.
    IOWorker_WaitForPacket(&key, &bytes, &packet, WaitMs());
    if (key != nullptr && packet != nullptr) {
      idle_deadline = Time_GetMonotonicSeconds() + IdleSeconds();
      if (packet->function == IOWorker_Shutdown) break;
      Platform_Increment(&g_io_worker.busy_count);
      packet->function(key, packet);
      Platform_Decrement(&g_io_worker.busy_count);
    } else if (Time_GetMonotonicSeconds() >= idle_deadline &&
               AtomicRead(&g_io_worker.thread_count) > IOWORKER_MIN_THREADS) {
      break;
    }
  }
  Platform_Decrement(&g_io_worker.thread_count);
  return 0;
}

void IOWorker_SetIdleTimes(int32_t idle_ms, int32_t wait_ms) {
  AtomicStore(&g_io_worker.idle_ms, idle_ms > 0 ? idle_ms : 0);
  AtomicStore(&g_io_worker.wait_ms, wait_ms > 0 ? wait_ms : 0);
}

PlatformIocp *IOWorker_GetPort() { return g_io_worker.iocp_handle; }
int32_t IOWorker_GetThreadCount() { return AtomicRead(&g_io_worker.thread_count); }
int32_t IOWorker_GetBlockingThreadCount() {
  BlockingGroup &group = Blocking();
  std::lock_guard<std::mutex> hold(group.lock);
  return group.threads;
}
int32_t IOWorker_GetBusyCount() { return AtomicRead(&g_io_worker.busy_count); }
double IOWorker_GetLastGrowthTime() { return g_io_worker.last_growth_time; }
