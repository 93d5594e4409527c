// DirectorySize: a directory walk on a worker, reported on the main thread.
#include "skin/directorysize.h"

#include "core/core-class.h"
#include "core/core.h"
#include "core/coreinterop-internal.h"
#include <cstring>

#include "core/eventqueue.h"
#include "core/file.h"
#include "core/notification.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "core/thread.h"
#include "skin/scriptobject.h"

// Adds up the size of a directory on a worker thread and reports the result as a "Complete"
// notification that carries the instance id. DirectorySize_Start copies the path and creates the
// worker; DirectorySize_Walk stores its result in the object and queues DirectorySize_OnWalked,
// which joins the worker and fires the notification. Scripts reach these methods by name through
// DirectorySize_Invoke. The result fields are written by the worker without a lock, so they are to
// be read after the join.
static const char kModule[] = "skin/directorysize";

struct DirectorySize {
  ClassObject header;
  ClassInfo info;
  char path[DIRECTORYSIZE_PATH_SIZE];
  // The path the running walk measures: the page may set another one meanwhile.
  char walk_path[DIRECTORYSIZE_PATH_SIZE];
  // Non-zero while a walk is under way. The worker does not touch it: Start sets it, and OnWalked
  // or Stop clears it.
  int32_t in_progress;
  // Shared with the running walk, which gets its address; volatile because another thread changes
  // it meanwhile.
  volatile int32_t cancel;
  int64_t size;
  Thread *worker;
  bool successful;
};

static void DirectorySize_Destroy(void *object_address) {
  DirectorySize **address = static_cast<DirectorySize **>(object_address);
  DirectorySize *self = *address;
  KVT_CHECK_CLASS(self, DIRECTORYSIZE_CLASS_ID);
  if (self->worker != nullptr) Thread_Join(-1, &self->worker);
  // The worker may have queued its completion already; it must never run on
  // the freed object. The worker is gone, so nothing can queue another.
  EventQueue_Cancel(nullptr, self);
  Class_UntrackInstance(self);
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

DirectorySize *DirectorySize_Create() {
  DirectorySize *self = KVT_CLASS_CREATE(DirectorySize, DIRECTORYSIZE_CLASS_ID, DirectorySize_Destroy);
  ScriptObject_InitLog(&self->info, self, "DirectorySize");
  Class_GenerateInstanceId(self->header.InstanceId);
  Class_TrackInstance(self);
  return self;
}

bool DirectorySize_Release(DirectorySize **object) {
  return KVT_RELEASE_CLASS(object, DIRECTORYSIZE_CLASS_ID);
}

bool DirectorySize_SetPath(DirectorySize *object, const char *path) {
  KVT_CHECK_CLASS(object, DIRECTORYSIZE_CLASS_ID);
  KVT_CHECK_POINTER(path);
  // A result as large as the buffer means the path did not fit. The path is then emptied rather
  // than left cut, since a cut path could name another directory; a Start after that reports
  // failure.
  if (String_Copy(object->path, path, DIRECTORYSIZE_PATH_SIZE) < DIRECTORYSIZE_PATH_SIZE) return true;
  object->path[0] = '\0';
  return false;
}

const char *DirectorySize_GetPath(DirectorySize *object) {
  KVT_CHECK_CLASS(object, DIRECTORYSIZE_CLASS_ID);
  return object->path;
}

static void DirectorySize_FireComplete(DirectorySize *self, int64_t size, bool successful) {
  // A walk that found 4096 bytes sends {"size":4096,"successful":true}. The cast is there because
  // %lld needs a long long, which int64_t need not be.
  NotificationCenter_FireAfterDelayWithJSON("DirectorySize", "Complete", self->header.InstanceId, 0,
                                            "{\"size\":%lld,\"successful\":%s}",
                                            static_cast<long long>(size),
                                            successful ? "true" : "false");
}

// On the main thread: the worker has ended (or ends now).
static void DirectorySize_OnWalked(void *context, void *) {
  DirectorySize *self = static_cast<DirectorySize *>(context);
  KVT_CHECK_CLASS(self, DIRECTORYSIZE_CLASS_ID);
  // The worker queues this call before it returns, so it may still be running here. Joining first
  // makes sure it is done with the object before the result is read and another Start is let in.
  Thread_Join(-1, &self->worker);
  self->in_progress = 0;
  DirectorySize_FireComplete(self, self->size, self->successful);
}

static uint32_t DirectorySize_Walk(void *user) {
  DirectorySize *self = static_cast<DirectorySize *>(user);
  char path[DIRECTORYSIZE_PATH_SIZE];
  int64_t size = 0;
  // The steps stop at the first failure, so a path that can't be expanded or normalized reports
  // size 0 and no walk takes place. The work is done on a local copy, which leaves walk_path as
  // Start set it.
  bool successful = Path_Expand(self->walk_path, path, sizeof(path)) &&
                    Path_Normalize(path, sizeof(path), true) &&
                    File_GetDirectorySize(path, &self->cancel, &size);
  // Both results must be stored before the post, because the main thread may handle the event at
  // once.
  self->size = size;
  self->successful = successful;
  EventQueue_Post(nullptr, self, nullptr, 0, DirectorySize_OnWalked, kModule, __LINE__);
  return 0;
}

// Returns true even when no walk could be started; the caller learns of the failure from a
// "Complete" with successful false. A call during a running walk is logged and changes nothing.
bool DirectorySize_Start(DirectorySize *object) {
  KVT_CHECK_CLASS(object, DIRECTORYSIZE_CLASS_ID);
  DirectorySize *self = object;
  if (self->in_progress != 0) {
    ScriptObject_Print(&self->info, "Trying to start an already in progress instance (%s).",
                       self->path);
    return true;
  }
  if (self->path[0] == '\0') {
    ScriptObject_Print(&self->info, "Path is empty.");
    DirectorySize_FireComplete(self, 0, false);
    return true;
  }
  if (!File_Exists(self->path)) {
    ScriptObject_Print(&self->info, "Directory  does not exist (%s).", self->path);
    DirectorySize_FireComplete(self, 0, false);
    return true;
  }
  KVT_ASSERT(self->worker == nullptr, "No alive thread must be at this moment");
  // Copied before the thread exists, so the worker does not read path while DirectorySize_SetPath
  // writes it.
  memcpy(self->walk_path, self->path, sizeof(self->walk_path));
  self->in_progress = 1;
  if (!Thread_Create(&self->worker, self, DirectorySize_Walk)) {
    // No worker means no OnWalked to clear the mark, so it is cleared here; otherwise later starts
    // would be refused as already in progress.
    self->in_progress = 0;
    ScriptObject_Print(&self->info, "Unable to start worker thread (E:%d).",
                       static_cast<int>(Platform_GetLastError()));
    DirectorySize_FireComplete(self, 0, false);
  }
  NotificationCenter_FireAfterDelay("DirectorySize", "Start", self->header.InstanceId, 0, nullptr);
  return true;
}

bool DirectorySize_Stop(DirectorySize *object) {
  KVT_CHECK_CLASS(object, DIRECTORYSIZE_CLASS_ID);
  if (object->worker != nullptr && Platform_CAS(&object->cancel, 1, 0) == 0) {
    // Blocks the caller until the worker has returned. With no worker there is nothing to wait
    // for, and the answer is still true.
    Thread_Join(-1, &object->worker);
    object->in_progress = 0;
  }
  return true;
}

// Picks the method by the hash of its name. False means an unknown method or a setPath without its
// "path" argument; the outcome of a handled call goes into answer.
bool DirectorySize_Invoke(void *user_context, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  DirectorySize *object = static_cast<DirectorySize *>(user_context);
  KVT_CHECK_CLASS(object, DIRECTORYSIZE_CLASS_ID);
  ScriptCall c{call, answer, "DirectorySize"};
  const char *text = nullptr;
  switch (ApiGen_GetMethod(call, c.class_name, &c.method)) {
  case ApiGen_MethodHash("setPath"):
    if (!c.Str("path", &text)) return false;
    DirectorySize_SetPath(object, text);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("getPath"):
    return c.ReturnString(object->path);
  case ApiGen_MethodHash("start"):
    return c.ReturnBool(DirectorySize_Start(object));
  case ApiGen_MethodHash("stop"):
    return c.ReturnBool(DirectorySize_Stop(object));
  default:
    return false;
  }
}

void DirectorySize_ReleaseScript(void **user_context) {
  KVT_CHECK_POINTER(user_context);
  // Release needs a DirectorySize **, which a void ** can't stand for, so it works on a typed
  // local and the caller's pointer is cleared separately.
  DirectorySize *object = static_cast<DirectorySize *>(*user_context);
  DirectorySize_Release(&object);
  *user_context = nullptr;
}
