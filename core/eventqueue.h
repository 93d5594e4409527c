// Event queues: the mailbox of one thread. Any thread posts events (a
// function, a context and up to 64 bytes of data, due now, later or at a
// given time); only the owning thread runs them, when it flushes the queue.
// A NULL queue argument means the main thread's "Global" queue.
#pragma once

#include <cstdint>

struct EventQueue;

enum : uint32_t {
  EVENT_QUEUE_TAG = 0xc97be418,
};

// The most data bytes an event carries.
#define EVENT_QUEUE_MAX_DATA 64

// Runs an event: (context, pointer to the event's copy of the data).
typedef void (*EventFunction)(void *context, void *data);
// Decides whether a new post merges into a pending event:
// (new context, new data, pending event's context, its data).
typedef bool (*EventMatchFunction)(void *new_context, const void *new_data, void *old_context,
                                   const void *old_data);

EventQueue *EventQueue_Create();
EventQueue *EventQueue_AddRef(EventQueue *queue);
void EventQueue_Release(EventQueue **queue);
// Holds a reference on queue (may be NULL) in *slot, dropping the one held there.
void EventQueue_Assign(EventQueue **slot, EventQueue *queue);

// The "Global" queue, owned by the calling (main) thread.
bool EventQueue_InitGlobal();
bool EventQueue_UninitGlobal();

void EventQueue_SetName(EventQueue *queue, const char *name);
// Copies the name into out (size bytes with the NUL); false when it was cut.
bool EventQueue_GetName(EventQueue *queue, char *out, int32_t size);
void EventQueue_SetThreadId(EventQueue *queue, uint32_t thread_id);
uint32_t EventQueue_GetThreadId(EventQueue *queue);
// The window past now within which a flush counts events as due; 0 or less
// means 0.1 s.
void EventQueue_SetBudget(EventQueue *queue, double seconds);

// The general post; due_time is monotonic seconds. True when a new event was
// queued, false when the post merged into a pending event that match accepted.
bool EventQueue_PostEvent(EventQueue *queue, void *context, double due_time, const void *data,
                          int32_t data_size, EventFunction function, EventMatchFunction match,
                          const char *file, int line);
bool EventQueue_Post(EventQueue *queue, void *context, const void *data, int32_t data_size,
                     EventFunction function, const char *file, int line);
bool EventQueue_PostAfterDelay(EventQueue *queue, void *context, double delay_seconds,
                               const void *data, int32_t data_size, EventFunction function);
bool EventQueue_PostAt(EventQueue *queue, void *context, double due_time, const void *data,
                       int32_t data_size, EventFunction function);
bool EventQueue_PostUnique(EventQueue *queue, void *context, const void *data, int32_t data_size,
                           EventFunction function, EventMatchFunction match);
// One call of function(context, data) soon; merged while such a call is pending.
bool EventQueue_PostCallOnce(EventQueue *queue, void *context, EventFunction function);
// The same on a started thread's queue, or the "Global" queue for the main
// thread's id; false for an id of neither.
bool EventQueue_PostCallOnceToThread(uint32_t thread_id, void *context, EventFunction function);

bool EventQueue_MatchContextAndData(void *new_context, const void *new_data, void *old_context,
                                    const void *old_data);
void EventQueue_CallFunctionEvent(void *context, void *data);

// Runs the due events on the owner thread; true when nothing is pending after.
bool EventQueue_Flush(EventQueue *queue);
// Cancels every queued event with that context. On return none of them runs
// on another thread or will run later, so the context may be freed.
bool EventQueue_Cancel(EventQueue *queue, void *context);
bool EventQueue_CancelOnThread(uint32_t thread_id, void *context);

// Sleeps until the next flush can make progress: the first pending event falls
// within the window, an event was cancelled, or a new one was posted. Waits at
// most timeout_ms (negative: no limit). True when a flush would run or remove
// something; false when nothing is pending or the time ran out.
bool EventQueue_WaitForDue(EventQueue *queue, int32_t timeout_ms);
// As EventQueue_WaitForDue, but an empty queue is waited on too: until an
// event is posted or the time runs out. For pumps that have nothing else to
// watch, so that an idle one sleeps.
bool EventQueue_WaitForWork(EventQueue *queue, int32_t timeout_ms);
