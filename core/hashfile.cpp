// HashFile: a File read in bounded steps into a Hash. The read buffer lives
// in the object so that steps allocate nothing.
#include "core/hashfile.h"

#include <cstdarg>
#include <cstring>

#include "core/callback.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/file.h"
#include "core/notification.h"
#include "core/str.h"

static const char kModule[] = "core/hashfile";

namespace {

// "Reached the end of the file": the file ended before its recorded size.
constexpr int32_t kErrorHandleEof = 38;
// Room for the hex text of the largest digest in a "Complete" notification.
constexpr int32_t kDigestTextSize = 134;

} // namespace

struct HashFile {
  ClassObject header;
  ClassInfo info;
  bool tracked;
  char path[HASHFILE_PATH_SIZE];
  int64_t size;
  int64_t remaining;
  int64_t processed;
  File *file;
  Hash *hash;
  int32_t error;
  // The finished digest, kept from its first reading until the next restart:
  // the hash itself can be finished only once, but the completion report and
  // the caller may both read it.
  bool digest_kept;
  char digest[2 * HASH_MAXSIZE + 1];
  CallbackSlot complete;
  uint8_t buffer[HASHFILE_STEP_SIZE];
};

static void HashFile_LogSink(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

// The object's log lines, at DEBUG level with the "HashFile" prefix.
static void HashFile_Print(HashFile *self, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&self->info, 0, format, args);
  va_end(args);
}

static void HashFile_Destroy(void *object_address) {
  HashFile **address = static_cast<HashFile **>(object_address);
  HashFile *self = *address;
  KVT_CHECK_CLASS(self, HASHFILE_CLASS_ID);
  if (self->tracked) Class_UntrackInstance(self);
  if (File_IsOpen(self->file)) File_Close(self->file);
  Hash_Release(&self->hash);
  File_Delete(&self->file);
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

static HashFile *HashFile_New(bool tracked) {
  HashFile *self = KVT_CLASS_CREATE(HashFile, HASHFILE_CLASS_ID, HashFile_Destroy);
  self->file = File_Create();
  self->hash = Hash_Create();
  self->info.object = self;
  self->info.class_name = "HashFile";
  self->info.log_level = -1;
  self->info.output = HashFile_LogSink;
  if (tracked) {
    Class_GenerateInstanceId(self->header.InstanceId);
    self->tracked = true;
    Class_TrackInstance(self);
  }
  return self;
}

HashFile *HashFile_Create() { return HashFile_New(false); }

HashFile *HashFile_CreateTracked() { return HashFile_New(true); }

HashFile *HashFile_AddRef(HashFile *hashfile) {
  KVT_CHECK_CLASS(hashfile, HASHFILE_CLASS_ID);
  return static_cast<HashFile *>(Class_AddRef(hashfile));
}

int32_t HashFile_Release(HashFile **hashfile) {
  KVT_CHECK_POINTER(hashfile);
  KVT_CHECK_CLASS(*hashfile, HASHFILE_CLASS_ID);
  return Class_Release(hashfile);
}

bool HashFile_SetHash(HashFile *hashfile, const HashInterface *interface) {
  KVT_CHECK_CLASS(hashfile, HASHFILE_CLASS_ID);
  hashfile->digest_kept = false;
  return Hash_SetInterface(hashfile->hash, interface);
}

bool HashFile_SetAlgorithm(HashFile *hashfile, const char *name) {
  KVT_CHECK_CLASS(hashfile, HASHFILE_CLASS_ID);
  KVT_CHECK_POINTER(name);
  const HashInterface *interface = Hash_GetInterfaceByName(name);
  if (interface == nullptr) return false;
  hashfile->digest_kept = false;
  return Hash_SetInterface(hashfile->hash, interface);
}

bool HashFile_SetPath(HashFile *hashfile, const char *path) {
  KVT_CHECK_CLASS(hashfile, HASHFILE_CLASS_ID);
  KVT_CHECK_POINTER(path);
  if (String_Copy(hashfile->path, path, HASHFILE_PATH_SIZE) >= HASHFILE_PATH_SIZE) {
    hashfile->path[0] = '\0';
    return false;
  }
  return true;
}

void HashFile_SetCompleteCallback(HashFile *hashfile, void *user, HashFileCompleteFunc function) {
  KVT_CHECK_CLASS(hashfile, HASHFILE_CLASS_ID);
  Callback_Set(&hashfile->complete, false, user, reinterpret_cast<void *>(function));
}

// Reports the end: tracked objects notify, others call back. A reference is
// held across the report because a callback may release the object.
static void HashFile_Complete(HashFile *self, bool successful) {
  Class_AddRef(self);
  if (self->tracked) {
    char digest[kDigestTextSize] = "";
    if (successful) HashFile_GetDigestHex(self, digest, sizeof(digest));
    NotificationCenter_FireAfterDelayWithJSON("HashFile", "Complete", self->header.InstanceId, 0,
                                              "{\"digest\":\"%js\",\"successful\":%s}", digest,
                                              successful ? "true" : "false");
  } else {
    void *user = nullptr;
    void *function = nullptr;
    if (Callback_Get(&self->complete, &user, &function))
      reinterpret_cast<HashFileCompleteFunc>(function)(self, user, successful);
  }
  HashFile_Release(&self);
}

bool HashFile_Start(HashFile *hashfile) {
  KVT_CHECK_CLASS(hashfile, HASHFILE_CLASS_ID);
  hashfile->error = 0;
  if (File_IsOpen(hashfile->file)) {
    HashFile_Print(hashfile, "Already running.");
    return true;
  }
  if (hashfile->path[0] == '\0') {
    HashFile_Print(hashfile, "Path is empty.");
    HashFile_Complete(hashfile, false);
    return true;
  }
  KVT_ASSERT(Hash_GetDigestSize(hashfile->hash) != 0, "No hash algorithm set");
  if (!File_Open(hashfile->file, hashfile->path, FILE_MODE_READ | FILE_MODE_SHARED_READ)) {
    hashfile->error = File_GetLastError(hashfile->file);
    HashFile_Print(hashfile, "Unable to open file (%s).", hashfile->path);
    HashFile_Complete(hashfile, false);
    return false;
  }
  int64_t size = 0;
  File_GetSize(hashfile->file, &size);
  hashfile->size = size;
  hashfile->remaining = size;
  hashfile->processed = 0;
  hashfile->digest_kept = false;
  if (hashfile->tracked)
    NotificationCenter_FireAfterDelay("HashFile", "Start", hashfile->header.InstanceId, 0, nullptr);
  return true;
}

// Ends a hashing that cannot go on: a failed read, a file that ended early,
// or a digest that refused the bytes.
static bool HashFile_Fail(HashFile *self, int32_t error) {
  self->error = error;
  File_Close(self->file);
  HashFile_Complete(self, false);
  return true;
}

bool HashFile_Process(HashFile *hashfile) {
  KVT_CHECK_CLASS(hashfile, HASHFILE_CLASS_ID);
  if (!File_IsOpen(hashfile->file)) return false;
  int32_t want = hashfile->remaining < HASHFILE_STEP_SIZE
                     ? static_cast<int32_t>(hashfile->remaining)
                     : HASHFILE_STEP_SIZE;
  int32_t got = 0;
  if (want > 0 && !File_Read(hashfile->file, hashfile->buffer, want, &got))
    hashfile->error = File_GetLastError(hashfile->file);
  if (got > 0) {
    if (!Hash_Update(hashfile->hash, hashfile->buffer, got, nullptr))
      return HashFile_Fail(hashfile, hashfile->error);
    hashfile->remaining -= got;
    hashfile->processed += got;
  } else if (want > 0) {
    // No progress is possible: a read error, or the file shrank since it was
    // opened. Waiting would never end, so the hashing ends unsuccessfully.
    return HashFile_Fail(hashfile, hashfile->error != 0 ? hashfile->error : kErrorHandleEof);
  }
  if (hashfile->remaining > 0) return true;
  File_Close(hashfile->file);
  HashFile_Complete(hashfile, true);
  return true;
}

bool HashFile_Cancel(HashFile *hashfile) {
  KVT_CHECK_CLASS(hashfile, HASHFILE_CLASS_ID);
  if (File_IsOpen(hashfile->file)) File_Close(hashfile->file);
  Hash_Reset(hashfile->hash);
  hashfile->digest_kept = false;
  hashfile->path[0] = '\0';
  return true;
}

bool HashFile_IsRunning(HashFile *hashfile) {
  KVT_CHECK_CLASS(hashfile, HASHFILE_CLASS_ID);
  return File_IsOpen(hashfile->file);
}

const char *HashFile_GetPath(HashFile *hashfile) {
  KVT_CHECK_CLASS(hashfile, HASHFILE_CLASS_ID);
  return hashfile->path;
}

int64_t HashFile_GetSize(HashFile *hashfile) {
  KVT_CHECK_CLASS(hashfile, HASHFILE_CLASS_ID);
  return hashfile->size;
}

int64_t HashFile_GetRemaining(HashFile *hashfile) {
  KVT_CHECK_CLASS(hashfile, HASHFILE_CLASS_ID);
  return hashfile->remaining;
}

int64_t HashFile_GetProcessed(HashFile *hashfile) {
  KVT_CHECK_CLASS(hashfile, HASHFILE_CLASS_ID);
  return hashfile->processed;
}

int32_t HashFile_GetError(HashFile *hashfile) {
  KVT_CHECK_CLASS(hashfile, HASHFILE_CLASS_ID);
  return hashfile->error;
}

bool HashFile_GetDigestHex(HashFile *hashfile, char *out, int32_t out_size) {
  KVT_CHECK_CLASS(hashfile, HASHFILE_CLASS_ID);
  KVT_CHECK_POINTER(out);
  if (File_IsOpen(hashfile->file)) return Hash_FinalHex(hashfile->hash, out, out_size);
  if (!hashfile->digest_kept) {
    if (!Hash_FinalHex(hashfile->hash, hashfile->digest, sizeof(hashfile->digest))) {
      if (out_size > 0) out[0] = '\0';
      return false;
    }
    hashfile->digest_kept = true;
  }
  if (out_size <= 0) return false;
  return String_Copy(out, hashfile->digest, out_size) < out_size;
}
