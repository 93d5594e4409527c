// Signals as a mutex, a condition variable on the monotonic clock and a flag.
#include "core/linux/signal.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <new>

#include "core/core.h"
#include "core/linux/platform.h"

static const char kModule[] = "core/linux/signal";

struct Signal {
  pthread_mutex_t Mutex;
  pthread_cond_t Condition;
  // Changed under the mutex; atomic so that Signal_IsSet may peek without it.
  std::atomic<bool> Signalled;
  bool AutoReset;
};

namespace {

// Aborts at the caller's location when it gave one.
[[noreturn]] void AbortAt(const char *file, int line, const char *message) {
  if (file == nullptr) Debug_Abort(kModule, __LINE__, "%s", message);
  Debug_Abort(file, line, "%s", message);
}

uint32_t SystemError(int error) {
  return Platform_SetLastErrorFromErrno(error);
}

// An absolute time on the monotonic clock, timeout_ms from now.
struct timespec DeadlineAfter(int32_t timeout_ms) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

} // namespace

Signal *Signal_Create() {
  auto *signal = new (KVT_ALLOC(sizeof(Signal), MEMORY_ZERO)) Signal();
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  // Time-outs follow the monotonic clock, not the adjustable wall clock.
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  int result = pthread_mutex_init(&signal->Mutex, nullptr);
  if (result == 0) {
    result = pthread_cond_init(&signal->Condition, &attributes);
    if (result != 0) pthread_mutex_destroy(&signal->Mutex);
  }
  pthread_condattr_destroy(&attributes);
  if (result != 0) {
    uint32_t code = SystemError(result);
    KVT_LOG(LOG_ERROR, 0, "Unable to create signal event (%lu:%.8lX)", code, code);
    KVT_FREE(signal);
    return nullptr;
  }
  signal->Signalled = false;
  signal->AutoReset = false;
  return signal;
}

void Signal_Delete(Signal **signal) {
  KVT_CHECK_POINTER(signal);
  KVT_CHECK_POINTER(*signal);
  Signal *record = *signal;
  pthread_cond_destroy(&record->Condition);
  pthread_mutex_destroy(&record->Mutex);
  KVT_FREE(record);
  *signal = nullptr;
}

bool Signal_SetAutoReset(Signal *signal, bool auto_reset) {
  KVT_CHECK_POINTER(signal);
  int result = pthread_mutex_lock(&signal->Mutex);
  if (result != 0) {
    uint32_t code = SystemError(result);
    KVT_ABORT("Unable to change signal type (%lu:%.8lX)", code, code);
  }
  if (signal->AutoReset != auto_reset) {
    // A new mode starts unsignalled, as a fresh event would.
    signal->AutoReset = auto_reset;
    signal->Signalled = false;
  }
  pthread_mutex_unlock(&signal->Mutex);
  return true;
}

bool Signal_Set(Signal *signal, bool state, const char *file, int line) {
  if (signal == nullptr) AbortAt(file, line, "Pointer is NULL");
  int result = pthread_mutex_lock(&signal->Mutex);
  if (result == 0) {
    signal->Signalled = state;
    if (state) {
      // An auto-reset signal releases one waiter; a manual one all of them.
      result = signal->AutoReset ? pthread_cond_signal(&signal->Condition)
                                 : pthread_cond_broadcast(&signal->Condition);
    }
    pthread_mutex_unlock(&signal->Mutex);
  }
  if (result != 0) {
    uint32_t code = SystemError(result);
    if (state)
      KVT_LOG(LOG_ERROR, 0, "Unable to set signal event (%lu:%.8lX)", code, code);
    else
      KVT_LOG(LOG_ERROR, 0, "Unable to reset signal event (%lu:%.8lX)", code, code);
    // Waiters depend on the set: the caller must learn that it did not happen.
    return false;
  }
  return true;
}

bool Signal_IsSet(Signal *signal) {
  KVT_CHECK_POINTER(signal);
  return signal->Signalled.load(std::memory_order_acquire);
}

bool Signal_Wait(Signal *signal, bool *signalled, int32_t timeout_ms, const char *file, int line) {
  KVT_CHECK_POINTER(signalled);
  if (signal == nullptr) AbortAt(file, line, "Pointer is NULL");
  *signalled = false;
  int result = pthread_mutex_lock(&signal->Mutex);
  if (result == 0) {
    if (timeout_ms < 0) {
      while (!signal->Signalled && result == 0)
        result = pthread_cond_wait(&signal->Condition, &signal->Mutex);
    } else {
      struct timespec deadline = DeadlineAfter(timeout_ms);
      while (!signal->Signalled && result == 0)
        result = pthread_cond_timedwait(&signal->Condition, &signal->Mutex, &deadline);
    }
    if (signal->Signalled) {
      *signalled = true;
      if (signal->AutoReset) signal->Signalled = false;
      result = 0;
    }
    pthread_mutex_unlock(&signal->Mutex);
  }
  if (*signalled) return true;
  if (timeout_ms < 0) {
    uint32_t code = SystemError(result);
    if (file == nullptr) {
      file = kModule;
      line = __LINE__;
    }
    Debug_Abort(file, line, "Unable to get signal (%lu 0x%.8lX)", code, code);
  }
  // A time-out is an ordinary outcome; only a failed wait is an error.
  if (result == ETIMEDOUT) return true;
  SystemError(result);
  return false;
}
