// The asynchronous library check.
#include "core/authasync.h"

#include <cstdarg>

#include "core/auth.h"
#include "core/certstorei.h"
#include "core/core.h"
#include "core/str.h"
#include "core/thread.h"

// Runs one library signature check on a worker thread and reports the outcome to the owner by
// polling. Start copies the path and store into a Job and launches the worker, which leaves its
// verdict in the atomic result. The owner then calls Process repeatedly; once the thread can be
// joined, Process invokes the complete callback on the owner's own thread. The worker holds a
// reference to the object, so the object outlives an owner that releases it early. With checks
// switched off no thread is made, yet the result still arrives through Process.
static const char kModule[] = "core/authasync";

namespace {

void LogSink(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

// Runs on whichever thread drops the last reference: the owner's as a rule, or the worker's when
// the owner's wait in Release timed out.
void Delete(void *object_address) {
  auto **address = static_cast<AuthenticateAsync **>(object_address);
  AuthenticateAsync *self = *address;
  // Only reached once the worker let go of its reference: the thread record
  // is no longer needed.
  if (self->thread != nullptr) Thread_Release(&self->thread);
  if (self->store != nullptr) CertStore_Release(&self->store);
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

// What the worker needs, taken while the owner waits in Start: the store
// reference and the path stay the worker's even if the owner changes them.
struct Job {
  AuthenticateAsync *object; // the worker's own reference
  CertStore *store;          // the worker's own reference, or null
  char path[AUTHENTICATEASYNC_PATH_SIZE];
};

uint32_t Worker(void *user) {
  Job *job = static_cast<Job *>(user);
  Thread *me = nullptr;
  if (Thread_FindById(Thread_GetCurrentId(), &me)) {
    Thread_SetName(me, "AuthenticateAsync");
    Thread_Release(&me);
  }
  bool result = true;
  // The switch is read again because it may have been turned off after Start; the result then
  // stays true.
  if (Authenticate_Enabled()) {
    result = Auth_ValidateLibrary(job->store, job->path);
  } else {
    AuthenticateAsync_Log(job->object, "Skipping authentication (%s)", job->path);
  }
  // Stored before the worker's reference is released, since the object may be destroyed by that
  // release.
  job->object->result.store(result);
  if (job->store != nullptr) CertStore_Release(&job->store);
  // Copied out because the job is freed before the reference is dropped.
  AuthenticateAsync *object = job->object;
  KVT_FREE(job);
  KVT_RELEASE_CLASS(&object, AUTHENTICATEASYNC_CLASS_ID);
  return 0;
}

void Complete(AuthenticateAsync *self, bool result) {
  void *user = nullptr;
  void *function = nullptr;
  if (Callback_Get(&self->complete, &user, &function))
    reinterpret_cast<AuthenticateAsyncCompleteFunc>(function)(self, user, result);
}

} // namespace

AuthenticateAsync *AuthenticateAsync_Create() {
  auto *self = KVT_CLASS_CREATE(AuthenticateAsync, AUTHENTICATEASYNC_CLASS_ID, &Delete);
  Class_GenerateInstanceId(self->header.InstanceId);
  // The object's memory comes from the class allocator, which runs no C++ constructor for the
  // member, so the atomic is constructed in place.
  new (&self->result) std::atomic<bool>(false);
  self->info.object = self;
  self->info.class_name = "AuthenticateAsync";
  self->info.log_level = -1;
  self->info.output = &LogSink;
  return self;
}

void AuthenticateAsync_Release(AuthenticateAsync **object) {
  KVT_CHECK_POINTER(object);
  AuthenticateAsync *self = *object;
  KVT_CHECK_CLASS(self, AUTHENTICATEASYNC_CLASS_ID);
  // The owner's last reference: beside it only a running worker holds one.
  bool last = self->thread != nullptr ? self->header.RefCount <= 2 : self->header.RefCount <= 1;
  // With a worker running, a count of 2 is the owner plus the worker, so this is the owner leaving
  // and it waits. At 3 another holder remains and the release goes straight through.
  if (last && self->thread != nullptr) {
    if (!Thread_Join(AUTHENTICATEASYNC_RELEASE_TIMEOUT_MS, &self->thread))
      AuthenticateAsync_Log(self, "Timeout waiting on authenticate thread shutdown");
  }
  // After a timeout this drops only the owner's reference; the worker's keeps the object alive
  // until the check ends.
  KVT_RELEASE_CLASS(object, AUTHENTICATEASYNC_CLASS_ID);
}

bool AuthenticateAsync_SetPath(AuthenticateAsync *object, const char *path) {
  KVT_CHECK_CLASS(object, AUTHENTICATEASYNC_CLASS_ID);
  // A null path is stored as an empty text. A check already running is unaffected, as it uses the
  // copy in its Job.
  String_Copy(object->path, path != nullptr ? path : "", sizeof(object->path));
  return true;
}

const char *AuthenticateAsync_GetPath(AuthenticateAsync *object) {
  KVT_CHECK_CLASS(object, AUTHENTICATEASYNC_CLASS_ID);
  return object->path;
}

bool AuthenticateAsync_SetCertStore(AuthenticateAsync *object, CertStore *store) {
  KVT_CHECK_CLASS(object, AUTHENTICATEASYNC_CLASS_ID);
  if (object->store != nullptr) CertStore_Release(&object->store);
  if (store != nullptr) object->store = CertStore_AddRef(store);
  return true;
}

bool AuthenticateAsync_SetCompleteCallback(AuthenticateAsync *object, void *user,
                                           AuthenticateAsyncCompleteFunc function) {
  KVT_CHECK_CLASS(object, AUTHENTICATEASYNC_CLASS_ID);
  return Callback_Set(&object->complete, false, user, reinterpret_cast<void *>(function));
}

bool AuthenticateAsync_Start(AuthenticateAsync *object) {
  KVT_CHECK_CLASS(object, AUTHENTICATEASYNC_CLASS_ID);
  AuthenticateAsync *self = object;
  if (self->thread != nullptr) {
    AuthenticateAsync_Log(self, "Already running");
    return false;
  }
  // Only records the result and the running state, with thread left null. The next Process call
  // takes the null thread as finished and reports true, so the callback is not called from inside
  // Start.
  if (!Authenticate_Enabled()) {
    AuthenticateAsync_Log(self, "Skipping authentication (%s)", self->path);
    self->result.store(true);
    self->state = AUTHENTICATEASYNC_RUNNING;
    return true;
  }
  self->result.store(false);
  Job *job = static_cast<Job *>(KVT_ALLOC(sizeof(Job), MEMORY_ZERO));
  // Taken before the thread is created, because the worker may finish and release it before
  // Thread_Create returns here.
  job->object = static_cast<AuthenticateAsync *>(Class_AddRef(self));
  job->store = self->store != nullptr ? CertStore_AddRef(self->store) : nullptr;
  String_Copy(job->path, self->path, sizeof(job->path));
  if (!Thread_Create(&self->thread, job, &Worker)) {
    if (job->store != nullptr) CertStore_Release(&job->store);
    KVT_FREE(job);
    Class_Release(&self);
    // The release works through self and may clear it, so self is reloaded from object, which the
    // owner's reference still keeps valid.
    self = object;
    AuthenticateAsync_Log(self, "Unable to create authentication process thread");
    // Here the callback runs inside Start, before false is returned; an owner must not count the
    // failure twice.
    Complete(self, false);
    return false;
  }
  self->state = AUTHENTICATEASYNC_RUNNING;
  return true;
}

bool AuthenticateAsync_Process(AuthenticateAsync *object) {
  KVT_CHECK_CLASS(object, AUTHENTICATEASYNC_CLASS_ID);
  AuthenticateAsync *self = object;
  switch (self->state) {
  case AUTHENTICATEASYNC_IDLE:
    break;
  case AUTHENTICATEASYNC_RUNNING:
    // The zero timeout makes this a poll: while the worker is busy nothing changes and the owner
    // has to call again.
    if (self->thread == nullptr || Thread_Join(0, &self->thread)) {
      // Set before the callback, so that a Start made from within it does not have its running
      // state overwritten.
      self->state = AUTHENTICATEASYNC_IDLE;
      Complete(self, self->result.load());
    }
    break;
  default:
    AuthenticateAsync_Log(self, "Unknown state (%d)", static_cast<int>(self->state));
    break;
  }
  // True says nothing about completion; only the callback reports that.
  return true;
}

void AuthenticateAsync_Log(AuthenticateAsync *object, const char *format, ...) {
  KVT_CHECK_CLASS(object, AUTHENTICATEASYNC_CLASS_ID);
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&object->info, 0, format, args);
  va_end(args);
}
