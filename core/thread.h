// Worker threads: each started thread gets its own event queue, a wake signal
// to sleep on, a stop signal to be asked to end and a done signal for joiners.
// The main thread has the same three signals without a record, and a wake
// callback through which the host learns that events are due on the main thread.
#pragma once

#include <cstdint>

struct Thread;
struct EventQueue;

enum : uint32_t {
  THREAD_TAG = 0x25b3fa47,
};

// The body of a thread: takes the user data, returns the thread's exit code.
typedef uint32_t (*ThreadFunction)(void *user);
// The host's main-thread wake callback: (thread id, events due) -> true.
typedef bool (*ThreadMainWakeCallback)(uint32_t thread_id, bool events_due);

// Module start-up and shut-down, on the main thread.
bool Thread_Init();
bool Thread_Uninit();

// Start a thread running function(user); true with the caller's reference in
// *thread, false (and *thread NULL) when the system could not start it.
bool Thread_Create(Thread **thread, void *user, ThreadFunction function);
bool Thread_CreateWithPriority(Thread **thread, bool background, void *user,
                               ThreadFunction function);
// Waits up to timeout_ms (negative: no limit) for the thread to finish; on
// success drops the caller's reference and clears *thread. A NULL thread is
// joined at once.
bool Thread_Join(int32_t timeout_ms, Thread **thread);
// Drops one reference and clears *thread.
void Thread_Release(Thread **thread);
// A started thread by id, with an added reference.
bool Thread_FindById(uint32_t thread_id, Thread **thread);
// That thread's event queue with an added reference; NULL when no started
// thread has the id (the main thread's queue is the "Global" queue).
EventQueue *Thread_GetEventQueue(uint32_t thread_id);

uint32_t Thread_GetId(const Thread *thread);
// The kernel's id of the calling thread.
uint32_t Thread_GetCurrentId();
// The id recorded by Thread_Init (0 before).
uint32_t Thread_GetMainId();
void Thread_SetName(Thread *thread, const char *name);

// Installs (NULL removes) the main-thread wake callback.
void Thread_SetMainWakeCallback(ThreadMainWakeCallback callback);

// Wakes the thread with that id; an id without a record (the main thread, or
// an unknown id) wakes the main thread and calls the main-thread wake callback.
bool Thread_WakeEx(uint32_t thread_id, bool events_due);
void Thread_Wake(uint32_t thread_id);
void Thread_WakeForEvents(uint32_t thread_id);
// Sets the thread's stop signal and wakes it; false for an unknown id.
bool Thread_RequestStop(uint32_t thread_id);

// For worker loops: flush the calling thread's queue once.
bool Thread_ProcessEvents();
// Wait on the calling thread's wake or stop signal (the main thread's on
// threads without a record); true when it came.
bool Thread_WaitForWake(int32_t timeout_ms);
bool Thread_WaitForStop(int32_t timeout_ms);
