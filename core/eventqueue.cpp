// Event queues. Plain posts push onto the queue's inbox without a lock; the
// owner moves them, under the lock, to the pending list, where posts that merge
// into a pending event go directly. The owner thread runs events in passes with
// the lock released, so that events may post and cancel.
#include "core/eventqueue.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "core/core.h"
#include "core/linux/clock.h"
#include "core/str.h"
#include "core/thread.h"

static const char kModule[] = "core/eventqueue";

#define countof(array) static_cast<int32_t>(sizeof(array) / sizeof((array)[0]))

namespace {

constexpr double kDefaultBudget = 0.1;

// The due time of a post that runs at the next flush: long past, so that it
// is due whatever the clock reads. Posts take it without reading the clock,
// which cost a sixth of a cross-thread post here.
constexpr double kDueAtOnce = 0.0;

} // namespace

struct Event {
  EventFunction function; // cleared when the event has run or was cancelled
  void *context;
  double due_time;
  const char *source_file;
  int32_t source_line;
  alignas(16) uint8_t user_data[EVENT_QUEUE_MAX_DATA];
  Event *next;
};

// The run list of one pass in progress. Each pass keeps its own, so that a
// flush started from inside an event never frees or moves the events of the
// pass below it.
struct EventPass {
  Event *head;
  Event *tail;
  int32_t count;
  EventPass *outer;
};

struct EventQueue {
  uint32_t class_tag;
  std::atomic<int32_t> ref_count;
  char name[32];
  std::atomic<uint32_t> thread_id;
  int32_t warning_count;
  std::atomic<double> budget;
  // Plain posts not yet moved to the pending list, newest first. Posters
  // push without the lock, so that a stream of posts from other threads does
  // not queue the posters and the owner on the lock; only the lock's holder
  // takes them (EventQueue_TakeInbox), so they keep their post order.
  std::atomic<Event *> inbox;
  std::mutex lock; // guards everything below
  Event *pending_head;
  Event *pending_tail;
  int32_t pending_count;
  EventPass *passes; // innermost pass in progress, or NULL
  int32_t run_count;
  // Threads sleeping in EventQueue_Cancel or EventQueue_WaitForDue: told when a
  // pass ends or the pending list changes. Changed under the lock; read
  // without it by posts to the inbox.
  std::condition_variable changed;
  std::atomic<int32_t> waiters;
};

namespace {

struct EventQueueState {
  std::atomic<EventQueue *> global{nullptr};
};

EventQueueState g_event_queue;

// A NULL queue stands for the "Global" one.
EventQueue *EventQueue_Resolve(EventQueue *queue, int line) {
  if (queue == nullptr) queue = g_event_queue.global.load(std::memory_order_acquire);
  if (queue == nullptr) Debug_Abort(kModule, line, "Pointer is NULL");
  if (queue->class_tag != EVENT_QUEUE_TAG)
    Debug_Abort(kModule, line, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)",
                queue, EVENT_QUEUE_TAG, queue->class_tag);
  return queue;
}

double EventQueue_Window(EventQueue *self) {
  double budget = self->budget.load(std::memory_order_relaxed);
  return budget > 0 ? budget : kDefaultBudget;
}

void EventQueue_FreeChain(Event *event) {
  while (event != nullptr) {
    Event *next = event->next;
    KVT_FREE(event);
    event = next;
  }
}

void EventQueue_Fill(Event *event, EventFunction function, void *context, double due_time,
                     const char *file, int line, const uint8_t *data, int32_t data_size) {
  event->function = function;
  event->context = context;
  event->due_time = due_time;
  event->source_file = file;
  event->source_line = line;
  if (data_size > 0) std::memcpy(event->user_data, data, static_cast<size_t>(data_size));
  if (data_size < EVENT_QUEUE_MAX_DATA)
    std::memset(event->user_data + data_size, 0,
                static_cast<size_t>(EVENT_QUEUE_MAX_DATA - data_size));
  event->next = nullptr;
}

// Lock held.
void EventQueue_NotifyWaiters(EventQueue *self) {
  if (self->waiters.load() > 0) self->changed.notify_all();
}

// Lock held. Moves the inbox's posts, oldest first, behind the pending ones.
void EventQueue_TakeInbox(EventQueue *self) {
  // Sequentially consistent, as the waiters count is: a waiter that counted
  // itself and found the inbox empty is seen by the next poster, who then
  // wakes it (see EventQueue_PushInbox).
  Event *newest = self->inbox.exchange(nullptr);
  if (newest == nullptr) return;
  Event *oldest = nullptr;
  Event *last = newest;
  int32_t count = 0;
  while (newest != nullptr) {
    Event *next = newest->next;
    newest->next = oldest;
    oldest = newest;
    newest = next;
    count++;
  }
  if (self->pending_tail != nullptr) self->pending_tail->next = oldest;
  else self->pending_head = oldest;
  self->pending_tail = last;
  self->pending_count += count;
}

// One pass, entered and left with the lock held, the inbox taken. False
// when nothing was pending, so nothing ran.
bool EventQueue_RunPass(EventQueue *self, std::unique_lock<std::mutex> &lock, double deadline) {
  if (self->pending_head == nullptr) return false;
  EventPass pass = {self->pending_head, self->pending_tail, self->pending_count, self->passes};
  self->pending_head = self->pending_tail = nullptr;
  self->pending_count = 0;
  self->passes = &pass;
  self->run_count += pass.count;
  lock.unlock();

  // Events leave the pass as they are visited: pass.head moves on first, so
  // that a cancel from inside an event walks only what has not run yet, and
  // each run event is freed while it is still in the cache. Only the owner
  // touches a pass's events, so this needs no lock.
  // Strictly in post order: an event not yet due holds back all behind it.
  while (pass.head != nullptr && pass.head->due_time <= deadline) {
    Event *event = pass.head;
    pass.head = event->next;
    EventFunction function = event->function;
    event->function = nullptr;
    if (function != nullptr) function(event->context, event->user_data);
    KVT_FREE(event);
  }
  // What did not run stays, unless it was cancelled meanwhile.
  Event *keep_head = nullptr;
  Event *keep_tail = nullptr;
  int32_t kept = 0;
  for (Event *event = pass.head; event != nullptr;) {
    Event *next = event->next;
    if (event->function != nullptr) {
      event->next = nullptr;
      if (keep_tail != nullptr) keep_tail->next = event;
      else keep_head = event;
      keep_tail = event;
      kept++;
    } else {
      KVT_FREE(event);
    }
    event = next;
  }

  lock.lock();
  // What did not run goes back ahead of the events posted during the pass.
  EventQueue_TakeInbox(self);
  if (keep_head != nullptr) {
    keep_tail->next = self->pending_head;
    if (self->pending_head == nullptr) self->pending_tail = keep_tail;
    self->pending_head = keep_head;
    self->pending_count += kept;
  }
  self->run_count -= pass.count;
  self->passes = pass.outer;
  EventQueue_NotifyWaiters(self);
  return true;
}

// Clears the function of every event of that context in the list; true when
// one was cleared.
bool EventQueue_ClearContext(Event *event, void *context) {
  bool cleared = false;
  for (; event != nullptr; event = event->next) {
    if (event->context == context && event->function != nullptr) {
      event->function = nullptr;
      cleared = true;
    }
  }
  return cleared;
}

bool EventQueue_HasCancelled(EventQueue *self) {
  for (Event *event = self->pending_head; event != nullptr; event = event->next)
    if (event->function == nullptr) return true;
  return false;
}

} // namespace

// ---- Life cycle ---------------------------------------------------------------

EventQueue *EventQueue_Create() {
  void *block = KVT_ALLOC(sizeof(EventQueue), MEMORY_ZERO);
  EventQueue *self = new (block) EventQueue();
  self->class_tag = EVENT_QUEUE_TAG;
  self->ref_count.store(1);
  self->name[0] = '\0';
  self->thread_id.store(Thread_GetCurrentId());
  self->warning_count = 0;
  self->budget.store(kDefaultBudget);
  self->pending_head = self->pending_tail = nullptr;
  self->pending_count = 0;
  self->passes = nullptr;
  self->run_count = 0;
  self->waiters.store(0);
  self->inbox.store(nullptr);
  return self;
}

EventQueue *EventQueue_AddRef(EventQueue *queue) {
  KVT_CHECK_POINTER(queue);
  EventQueue *self = EventQueue_Resolve(queue, __LINE__);
  self->ref_count.fetch_add(1);
  return self;
}

void EventQueue_Assign(EventQueue **slot, EventQueue *queue) {
  KVT_CHECK_POINTER(slot);
  if (queue != nullptr) queue = EventQueue_AddRef(queue);
  EventQueue_Release(slot);
  *slot = queue;
}

void EventQueue_Release(EventQueue **queue) {
  KVT_CHECK_POINTER(queue);
  EventQueue *self = *queue;
  if (self == nullptr) return;
  *queue = nullptr;
  self = EventQueue_Resolve(self, __LINE__);
  if (self->ref_count.fetch_sub(1) != 1) return;
  EventQueue_FreeChain(self->pending_head);
  EventQueue_FreeChain(self->inbox.load());
  self->class_tag = 0;
  self->~EventQueue();
  KVT_FREE(self);
}

bool EventQueue_InitGlobal() {
  if (g_event_queue.global.load() != nullptr) return true;
  EventQueue *queue = EventQueue_Create();
  EventQueue_SetName(queue, "Global");
  g_event_queue.global.store(queue, std::memory_order_release);
  return true;
}

bool EventQueue_UninitGlobal() {
  EventQueue *queue = g_event_queue.global.exchange(nullptr);
  if (queue != nullptr) EventQueue_Release(&queue);
  return true;
}

// ---- Accessors ----------------------------------------------------------------

void EventQueue_SetName(EventQueue *queue, const char *name) {
  EventQueue *self = EventQueue_Resolve(queue, __LINE__);
  KVT_CHECK_POINTER(name);
  std::lock_guard guard(self->lock);
  String_Copy(self->name, name, countof(self->name));
}

bool EventQueue_GetName(EventQueue *queue, char *out, int32_t size) {
  EventQueue *self = EventQueue_Resolve(queue, __LINE__);
  KVT_CHECK_POINTER(out);
  if (size < 1) return false;
  std::lock_guard guard(self->lock);
  return String_Copy(out, self->name, size) < size;
}

void EventQueue_SetThreadId(EventQueue *queue, uint32_t thread_id) {
  EventQueue_Resolve(queue, __LINE__)->thread_id.store(thread_id);
}

uint32_t EventQueue_GetThreadId(EventQueue *queue) {
  return EventQueue_Resolve(queue, __LINE__)->thread_id.load();
}

void EventQueue_SetBudget(EventQueue *queue, double seconds) {
  EventQueue_Resolve(queue, __LINE__)->budget.store(seconds);
}

// ---- Posting --------------------------------------------------------------------

namespace {

// Pushes a plain post onto the inbox. A thread that sleeps on the queue
// counts itself before it looks at the inbox, under the lock: a poster that
// sees the count takes the lock for the notice, so the sleeper is asleep by
// then and the notice is not lost.
void EventQueue_PushInbox(EventQueue *self, Event *event) {
  Event *head = self->inbox.load(std::memory_order_relaxed);
  do {
    event->next = head;
  } while (!self->inbox.compare_exchange_weak(head, event));
  if (self->waiters.load() > 0) {
    std::lock_guard guard(self->lock);
    self->changed.notify_all();
  }
}

// The post, given the current monotonic time (or kDueAtOnce for both).
bool EventQueue_PostAtTime(EventQueue *queue, void *context, double due_time, double now,
                           const void *data, int32_t data_size, EventFunction function,
                           EventMatchFunction match, const char *file, int line) {
  EventQueue *self = EventQueue_Resolve(queue, __LINE__);
  int32_t user_data_size = data_size;
  KVT_ASSERT(user_data_size <= countof(Event::user_data), "Event exceed max size");
  KVT_ASSERT(user_data_size >= 0, "Event size is negative");
  if (user_data_size > 0) KVT_CHECK_POINTER(data);

  // Made before any lock, so that posters and the owner do not wait on the
  // allocator; its zero-filled data is also what a match compares.
  auto *event = static_cast<Event *>(KVT_ALLOC(sizeof(Event), 0));
  EventQueue_Fill(event, function, context, due_time, file, line,
                  static_cast<const uint8_t *>(data), user_data_size);
  if (match == nullptr) {
    EventQueue_PushInbox(self, event);
  } else {
    bool merged = false;
    {
      std::lock_guard guard(self->lock);
      EventQueue_TakeInbox(self);
      for (Event *pending = self->pending_head; pending != nullptr; pending = pending->next) {
        // A cancelled event will never run: merging into it would lose the post.
        if (pending->function == nullptr) continue;
        if (!match(context, event->user_data, pending->context, pending->user_data)) continue;
        if (due_time < pending->due_time) pending->due_time = due_time;
        merged = true;
        break;
      }
      if (!merged) {
        if (self->pending_tail != nullptr) self->pending_tail->next = event;
        else self->pending_head = event;
        self->pending_tail = event;
        self->pending_count++;
      }
      EventQueue_NotifyWaiters(self);
    }
    if (merged) {
      KVT_FREE(event);
      return false;
    }
  }
  // The wake runs outside the lock: it may call into the host, and the event
  // is already visible to the owner.
  if (due_time <= now) Thread_WakeForEvents(self->thread_id.load(std::memory_order_relaxed));
  return true;
}

} // namespace

bool EventQueue_PostEvent(EventQueue *queue, void *context, double due_time, const void *data,
                          int32_t data_size, EventFunction function, EventMatchFunction match,
                          const char *file, int line) {
  return EventQueue_PostAtTime(queue, context, due_time, Time_GetMonotonicSeconds(), data,
                               data_size, function, match, file, line);
}

bool EventQueue_Post(EventQueue *queue, void *context, const void *data, int32_t data_size,
                     EventFunction function, const char *file, int line) {
  return EventQueue_PostAtTime(queue, context, kDueAtOnce, kDueAtOnce, data, data_size, function,
                               nullptr, file, line);
}

bool EventQueue_PostAfterDelay(EventQueue *queue, void *context, double delay_seconds,
                               const void *data, int32_t data_size, EventFunction function) {
  double now = Time_GetMonotonicSeconds();
  return EventQueue_PostAtTime(queue, context, now + delay_seconds, now, data, data_size,
                               function, nullptr, kModule, __LINE__);
}

bool EventQueue_PostAt(EventQueue *queue, void *context, double due_time, const void *data,
                       int32_t data_size, EventFunction function) {
  return EventQueue_PostEvent(queue, context, due_time, data, data_size, function, nullptr,
                              kModule, __LINE__);
}

bool EventQueue_PostUnique(EventQueue *queue, void *context, const void *data, int32_t data_size,
                           EventFunction function, EventMatchFunction match) {
  return EventQueue_PostAtTime(queue, context, kDueAtOnce, kDueAtOnce, data, data_size, function,
                               match, kModule, __LINE__);
}

bool EventQueue_PostCallOnce(EventQueue *queue, void *context, EventFunction function) {
  KVT_CHECK_POINTER(function);
  // The function pointer itself is the data, so that requests for the same
  // call on the same context merge.
  return EventQueue_PostUnique(queue, context, &function, sizeof(function),
                               EventQueue_CallFunctionEvent, EventQueue_MatchContextAndData);
}

bool EventQueue_PostCallOnceToThread(uint32_t thread_id, void *context, EventFunction function) {
  if (thread_id != 0 && thread_id == Thread_GetMainId())
    return EventQueue_PostCallOnce(nullptr, context, function);
  EventQueue *queue = Thread_GetEventQueue(thread_id);
  if (queue == nullptr) return false;
  bool queued = EventQueue_PostCallOnce(queue, context, function);
  EventQueue_Release(&queue);
  return queued;
}

bool EventQueue_MatchContextAndData(void *new_context, const void *new_data, void *old_context,
                                    const void *old_data) {
  return new_context == old_context && std::memcmp(new_data, old_data, sizeof(void *)) == 0;
}

void EventQueue_CallFunctionEvent(void *context, void *data) {
  EventFunction function;
  std::memcpy(&function, data, sizeof(function));
  if (function != nullptr) function(context, data);
}

// ---- Running --------------------------------------------------------------------

bool EventQueue_Flush(EventQueue *queue) {
  EventQueue *self = EventQueue_Resolve(queue, __LINE__);
  KVT_ASSERT(Thread_GetCurrentId() == self->thread_id,
             "Unable to flush event queue on invalid thread");
  double now = Time_GetMonotonicSeconds();
  double deadline = now + EventQueue_Window(self);

  std::unique_lock lock(self->lock);
  EventQueue_TakeInbox(self);
  int32_t before = self->pending_count;
  if (!EventQueue_RunPass(self, lock, deadline)) return true;
  bool warn = false;
  if (self->pending_count > before) {
    // The events feed themselves faster than a flush removes them: run all of
    // them now rather than let the queue grow from tick to tick.
    warn = self->warning_count == 0;
    self->warning_count++;
    EventQueue_RunPass(self, lock, INFINITY);
  }
  bool empty = self->pending_count == 0;
  char name[countof(self->name)];
  if (warn) String_Copy(name, self->name, countof(name));
  lock.unlock();
  if (warn)
    KVT_LOG(LOG_WARNING, 0,
            "Detected the increase of event queue [%s] while flushing events. This may result in "
            "the unresponsive application",
            name);
  return empty;
}

bool EventQueue_Cancel(EventQueue *queue, void *context) {
  EventQueue *self = EventQueue_Resolve(queue, __LINE__);
  std::unique_lock lock(self->lock);
  if (Thread_GetCurrentId() == self->thread_id) {
    // The owner, possibly from inside a running event: clear what the passes
    // in progress have not run yet, and the pending events.
    for (EventPass *pass = self->passes; pass != nullptr; pass = pass->outer)
      EventQueue_ClearContext(pass->head, context);
  } else {
    // Another thread: an event of this context may be running right now. Wait
    // until no pass is in progress, so that on return none is.
    self->waiters++;
    self->changed.wait(lock, [self] { return self->passes == nullptr; });
    self->waiters--;
  }
  EventQueue_TakeInbox(self);
  if (EventQueue_ClearContext(self->pending_head, context)) EventQueue_NotifyWaiters(self);
  return true;
}

bool EventQueue_CancelOnThread(uint32_t thread_id, void *context) {
  if (thread_id != 0 && thread_id == Thread_GetMainId()) return EventQueue_Cancel(nullptr, context);
  EventQueue *queue = Thread_GetEventQueue(thread_id);
  if (queue == nullptr) return false;
  EventQueue_Cancel(queue, context);
  EventQueue_Release(&queue);
  return true;
}

namespace {

bool EventQueue_Wait(EventQueue *queue, int32_t timeout_ms, bool wait_when_empty) {
  using Clock = std::chrono::steady_clock;
  EventQueue *self = EventQueue_Resolve(queue, __LINE__);
  Clock::time_point limit = Clock::time_point::max();
  if (timeout_ms >= 0) limit = Clock::now() + std::chrono::milliseconds(timeout_ms);

  std::unique_lock lock(self->lock);
  self->waiters++;
  bool ready = false;
  for (;;) {
    EventQueue_TakeInbox(self);
    if (self->pending_head == nullptr) {
      // A post notifies the waiters, so an idle pump sleeps instead of spinning.
      if (!wait_when_empty || Clock::now() >= limit) break;
      if (limit == Clock::time_point::max()) self->changed.wait(lock);
      else self->changed.wait_until(lock, limit);
      continue;
    }
    // A cancelled event is removed by the next pass wherever it stands.
    if (EventQueue_HasCancelled(self)) {
      ready = true;
      break;
    }
    // The first event holds back the rest: nothing runs before it is due.
    double wait = self->pending_head->due_time - EventQueue_Window(self) -
                  Time_GetMonotonicSeconds();
    if (wait <= 0) {
      ready = true;
      break;
    }
    Clock::time_point now = Clock::now();
    if (now >= limit) break;
    // One millisecond more: the monotonic seconds count whole milliseconds.
    auto until = now + std::chrono::microseconds(static_cast<int64_t>(wait * 1e6) + 1000);
    if (until > limit) until = limit;
    self->changed.wait_until(lock, until);
  }
  self->waiters--;
  return ready;
}

} // namespace

bool EventQueue_WaitForDue(EventQueue *queue, int32_t timeout_ms) {
  return EventQueue_Wait(queue, timeout_ms, false);
}

bool EventQueue_WaitForWork(EventQueue *queue, int32_t timeout_ms) {
  return EventQueue_Wait(queue, timeout_ms, true);
}
