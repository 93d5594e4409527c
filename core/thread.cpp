// Worker threads over the platform layer's threads, with signals for wake,
// stop and done, and one event queue per thread.
#include "core/thread.h"

#include <atomic>
#include <new>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/linux/clock.h"
#include "core/linux/critsection.h"
#include "core/linux/platform.h"
#include "core/linux/signal.h"
#include "core/str.h"

static const char kModule[] = "core/thread";

struct Thread {
  uint32_t class_tag;
  Signal *wake; // auto-reset
  Signal *stop; // manual reset
  Signal *done; // manual reset
  std::atomic<int32_t> ref_count;
  std::atomic<uint32_t> thread_id;
  std::atomic<double> last_activity; // monotonic seconds
  PlatformHandle handle;
  EventQueue *queue;
  void *user;
  ThreadFunction function;
  bool background;
  Thread *next;
  Thread *prev;
};

namespace {

struct ThreadState {
  std::atomic<bool> initialized{false};
  std::atomic<uint32_t> main_id{0};
  Signal *main_wake = nullptr; // auto-reset
  Signal *main_stop = nullptr;
  Signal *main_done = nullptr;
  CriticalSection *lock = nullptr; // guards the list and its count
  Thread *first = nullptr;
  Thread *last = nullptr;
  int32_t count = 0;
  std::atomic<ThreadMainWakeCallback> wake_callback{nullptr};
};

ThreadState g_thread;

// The record of the calling thread when it was started here.
thread_local Thread *t_thread = nullptr;

void Thread_CheckTag(const Thread *self, int line) {
  if (self == nullptr) Debug_Abort(kModule, line, "Pointer is NULL");
  if (self->class_tag != THREAD_TAG)
    Debug_Abort(kModule, line, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)",
                self, THREAD_TAG, self->class_tag);
}

void Thread_Lock() { CriticalSection_Enter(g_thread.lock, kModule, __LINE__); }
void Thread_Unlock() { CriticalSection_Leave(g_thread.lock, kModule, __LINE__); }

// Lock held.
void Thread_Link(Thread *self) {
  self->prev = g_thread.last;
  self->next = nullptr;
  if (g_thread.last != nullptr)
    g_thread.last->next = self;
  else
    g_thread.first = self;
  g_thread.last = self;
  g_thread.count++;
}

// Lock held.
void Thread_Unlink(Thread *self) {
  if (self->prev != nullptr)
    self->prev->next = self->next;
  else
    g_thread.first = self->next;
  if (self->next != nullptr)
    self->next->prev = self->prev;
  else
    g_thread.last = self->prev;
  self->next = self->prev = nullptr;
  g_thread.count--;
}

void Thread_Destroy(Thread *self) {
  EventQueue_Release(&self->queue);
  if (self->wake != nullptr) Signal_Delete(&self->wake);
  if (self->stop != nullptr) Signal_Delete(&self->stop);
  if (self->done != nullptr) Signal_Delete(&self->done);
  Platform_CloseHandle(&self->handle);
  self->class_tag = 0;
  self->~Thread();
  KVT_FREE(self);
}

bool Thread_WaitOn(Signal *signal, int32_t timeout_ms) {
  bool signalled = false;
  Signal_Wait(signal, &signalled, timeout_ms, kModule, __LINE__);
  return signalled;
}

// Runs what is left in the queue of a thread whose function has returned.
// Events that are not due yet are waited for, not spun on.
void Thread_DrainQueue(EventQueue *queue) {
  while (!EventQueue_Flush(queue)) EventQueue_WaitForDue(queue, -1);
}

uint32_t Thread_Body(void *argument) {
  Thread *self = static_cast<Thread *>(argument);
  t_thread = self;
  // The creator holds the lock until the record is linked.
  Thread_Lock();
  Thread_Unlock();

  uint32_t id = Thread_GetCurrentId();
  self->thread_id.store(id);
  char name[32];
  String_Format(name, sizeof(name), "Thread-%d", id);
  EventQueue_SetName(self->queue, name);
  EventQueue_SetThreadId(self->queue, id);

  int32_t previous = PLATFORM_THREAD_PRIORITY_NORMAL;
  if (self->background) previous = Platform_SetThreadBackground(true);

  uint32_t result = self->function(self->user);

  Thread_Lock();
  Thread_Unlink(self);
  Thread_Unlock();

  Thread_DrainQueue(self->queue);

  if (self->background) Platform_SetThreadPriority(previous);
  Signal_Set(self->done, true, kModule, __LINE__);
  Thread_Release(&self);
  t_thread = nullptr;
  return result;
}

} // namespace

// ---- Module start-up ------------------------------------------------------------

bool Thread_Init() {
  KVT_ASSERT(!g_thread.initialized, "Thread already initialized");
  g_thread.main_id.store(Thread_GetCurrentId());
  g_thread.main_wake = Signal_Create();
  if (g_thread.main_wake != nullptr) {
    Signal_SetAutoReset(g_thread.main_wake, true);
    Signal_Set(g_thread.main_wake, false, kModule, __LINE__);
  }
  g_thread.main_stop = Signal_Create();
  g_thread.main_done = Signal_Create();
  if (g_thread.main_wake == nullptr || g_thread.main_stop == nullptr ||
      g_thread.main_done == nullptr)
    KVT_ABORT("Unable to create the main thread's signals");
  g_thread.lock = CriticalSection_Create(kModule, __LINE__);
  g_thread.first = g_thread.last = nullptr;
  g_thread.count = 0;
  g_thread.initialized.store(true);
  return true;
}

bool Thread_Uninit() {
  KVT_ASSERT(g_thread.initialized, "Thread not initialized");
  g_thread.initialized.store(false);
  Signal_Delete(&g_thread.main_wake);
  Signal_Delete(&g_thread.main_stop);
  Signal_Delete(&g_thread.main_done);
  CriticalSection_Delete(&g_thread.lock);
  g_thread.main_id.store(0);
  g_thread.first = g_thread.last = nullptr;
  g_thread.count = 0;
  g_thread.wake_callback.store(nullptr);
  return true;
}

// ---- Starting and joining ---------------------------------------------------------

bool Thread_Create(Thread **thread, void *user, ThreadFunction function) {
  return Thread_CreateWithPriority(thread, false, user, function);
}

bool Thread_CreateWithPriority(Thread **thread, bool background, void *user,
                               ThreadFunction function) {
  KVT_CHECK_POINTER(thread);
  KVT_CHECK_POINTER(function);
  KVT_ASSERT(g_thread.initialized, "Thread not initialized");
  *thread = nullptr;

  Thread_Lock();
  void *block = KVT_ALLOC(sizeof(Thread), MEMORY_ZERO);
  Thread *self = new (block) Thread();
  self->class_tag = THREAD_TAG;
  self->function = function;
  self->background = background;
  self->user = user;
  self->last_activity.store(Time_GetMonotonicSeconds());
  // One reference for the creator, one for the running thread.
  self->ref_count.store(2);
  self->wake = Signal_Create();
  if (self->wake != nullptr) {
    Signal_SetAutoReset(self->wake, true);
    Signal_Set(self->wake, false, kModule, __LINE__);
  }
  self->stop = Signal_Create();
  self->done = Signal_Create();
  self->queue = EventQueue_Create();

  bool started = false;
  if (self->wake != nullptr && self->stop != nullptr && self->done != nullptr) {
    *thread = self;
    uint32_t id = 0;
    started = Platform_CreateThread(Thread_Body, self, &id, &self->handle);
    if (started) {
      self->thread_id.store(id);
      // Owned by the new thread from the start, so that posts made before its
      // body runs already wake it.
      EventQueue_SetThreadId(self->queue, id);
    }
  }
  if (started) {
    Thread_Link(self);
  } else {
    *thread = nullptr;
    Thread_Destroy(self);
  }
  Thread_Unlock();
  return started;
}

bool Thread_Join(int32_t timeout_ms, Thread **thread) {
  KVT_CHECK_POINTER(thread);
  Thread *self = *thread;
  if (self == nullptr) return true;
  Thread_CheckTag(self, __LINE__);
  if (!Thread_WaitOn(self->done, timeout_ms)) return false;
  // The done signal comes just before the body returns: wait for the end.
  Platform_WaitThread(self->handle);
  Thread_Release(thread);
  return true;
}

void Thread_Release(Thread **thread) {
  KVT_CHECK_POINTER(thread);
  Thread *self = *thread;
  Thread_CheckTag(self, __LINE__);
  *thread = nullptr;
  if (self->ref_count.fetch_sub(1) == 1) Thread_Destroy(self);
}

bool Thread_FindById(uint32_t thread_id, Thread **thread) {
  KVT_CHECK_POINTER(thread);
  *thread = nullptr;
  // The caller's own record comes from thread-local storage. A caller without
  // one has no record in the list either, so no system call is needed to
  // learn whether the id is the caller's.
  if (t_thread != nullptr && t_thread->thread_id.load() == thread_id) {
    t_thread->ref_count.fetch_add(1);
    *thread = t_thread;
    return true;
  }
  // The main thread never has a record: posts to the "Global" queue skip the
  // search and its lock.
  if (!g_thread.initialized || thread_id == g_thread.main_id.load()) return false;
  Thread_Lock();
  for (Thread *record = g_thread.first; record != nullptr; record = record->next) {
    if (record->thread_id.load() != thread_id) continue;
    record->ref_count.fetch_add(1);
    *thread = record;
    break;
  }
  Thread_Unlock();
  return *thread != nullptr;
}

EventQueue *Thread_GetEventQueue(uint32_t thread_id) {
  Thread *record = nullptr;
  if (!Thread_FindById(thread_id, &record)) return nullptr;
  EventQueue *queue = EventQueue_AddRef(record->queue);
  Thread_Release(&record);
  return queue;
}

// ---- Ids and names ----------------------------------------------------------------

uint32_t Thread_GetId(const Thread *thread) {
  return thread != nullptr ? thread->thread_id.load() : 0;
}

uint32_t Thread_GetCurrentId() { return Platform_GetCurrentThreadId(); }

uint32_t Thread_GetMainId() { return g_thread.main_id.load(); }

void Thread_SetName(Thread *thread, const char *name) {
  KVT_CHECK_POINTER(thread);
  KVT_CHECK_POINTER(name);
  Platform_SetThreadDescription(thread->handle, thread->thread_id.load(), name);
}

// ---- Waking and stopping ---------------------------------------------------------

void Thread_SetMainWakeCallback(ThreadMainWakeCallback callback) {
  g_thread.wake_callback.store(callback);
}

namespace {

// A wake for events that finds the wake signal still set adds nothing: the
// owner has not taken the last one yet and flushes after taking it, and the
// events themselves are published by their queue's lock. A stream of posts
// then costs one signal per flush instead of one lock and condition per post.
void SetWake(Signal *wake, bool events_due) {
  if (events_due && Signal_IsSet(wake)) return;
  Signal_Set(wake, true, kModule, __LINE__);
}

} // namespace

bool Thread_WakeEx(uint32_t thread_id, bool events_due) {
  Thread *record = nullptr;
  if (Thread_FindById(thread_id, &record)) {
    SetWake(record->wake, events_due);
    Thread_Release(&record);
    return true;
  }
  if (g_thread.initialized && g_thread.main_wake != nullptr)
    SetWake(g_thread.main_wake, events_due);
  ThreadMainWakeCallback callback = g_thread.wake_callback.load();
  if (callback != nullptr) callback(thread_id, events_due);
  return true;
}

void Thread_Wake(uint32_t thread_id) { Thread_WakeEx(thread_id, false); }

void Thread_WakeForEvents(uint32_t thread_id) { Thread_WakeEx(thread_id, true); }

bool Thread_RequestStop(uint32_t thread_id) {
  Thread *record = nullptr;
  if (!Thread_FindById(thread_id, &record)) return false;
  Signal_Set(record->stop, true, kModule, __LINE__);
  Signal_Set(record->wake, true, kModule, __LINE__);
  Thread_Release(&record);
  return true;
}

// ---- Worker loops ----------------------------------------------------------------

bool Thread_ProcessEvents() {
  Thread *self = t_thread;
  if (self == nullptr) return true;
  self->last_activity.store(Time_GetMonotonicSeconds());
  EventQueue_Flush(self->queue);
  return true;
}

bool Thread_WaitForWake(int32_t timeout_ms) {
  if (!g_thread.initialized) {
    // Nothing can wake this thread: a wait without limit would never end.
    if (timeout_ms > 0) Platform_Sleep(static_cast<uint32_t>(timeout_ms));
    return false;
  }
  return Thread_WaitOn(t_thread != nullptr ? t_thread->wake : g_thread.main_wake, timeout_ms);
}

bool Thread_WaitForStop(int32_t timeout_ms) {
  if (!g_thread.initialized) {
    if (timeout_ms > 0) Platform_Sleep(static_cast<uint32_t>(timeout_ms));
    return false;
  }
  return Thread_WaitOn(t_thread != nullptr ? t_thread->stop : g_thread.main_stop, timeout_ms);
}
