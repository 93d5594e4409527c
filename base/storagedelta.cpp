// The delta reader (see the header).
#include "base/storagedelta.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "base/metafile.h"
#include "base/offsetcache.h"
#include "base/piecelist.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/webget.h"

static const char kModule[] = "base/storagedelta";

namespace {

#define CHECK_DELTA(delta) KVT_CHECK_CLASS((delta), STORAGEDELTA_CLASS_ID)

void Log(StorageDelta *delta, const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (delta->log_function != nullptr) delta->log_function(delta->log_user, "%s", line);
  else KVT_LOG(LOG_DEBUG, 0, "StorageDelta %s", line);
}

// The cache's lines go to the delta's log.
void CacheLog(void *user, const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  Log(static_cast<StorageDelta *>(user), "%s", line);
}

} // namespace

// One source read, waiting or in flight; holds a reference on the delta.
struct DeltaRead {
  StorageDelta *delta;
  StorageRequest *request;
  StorageOperation *operation;
  StorageDeltaCompletion completion;
};

namespace {

void Finish(DeltaRead *read, int32_t code, int32_t code_ex) {
  StorageDelta *delta = read->delta;
  read->completion(delta, read->request, read->operation, code, code_ex);
  StorageDelta_Release(&read->delta);
  delete read;
}

void ReadDone(Storage *, void *user, void *, int32_t code, int32_t code_ex);
void StartWaiting(StorageDelta *delta);

// A source buffer from its read until it goes; holds a reference on the
// delta and on the queue where the delta runs.
struct DeltaHold {
  StorageDelta *delta;
  EventQueue *queue;
};

void ResumeEvent(void *context, void *) {
  StorageDelta *delta = static_cast<StorageDelta *>(context);
  StartWaiting(delta);
  StorageDelta_Release(&delta);
}

// On the thread that freed the buffer. The owner is woken only when a read
// waits (the count is lowered first, so a read queued meanwhile sees the
// room itself): the owner's own frees at the end of a phase post nothing.
void EndHold(void *user) {
  DeltaHold *hold = static_cast<DeltaHold *>(user);
  StorageDelta *delta = hold->delta;
  delta->data.held.fetch_sub(1);
  if (delta->data.waiting_count.load() > 0)
    EventQueue_Post(hold->queue, Class_AddRef(delta), nullptr, 0, ResumeEvent, kModule, __LINE__);
  EventQueue_Release(&hold->queue);
  StorageDelta_Release(&hold->delta);
  delete hold;
}

// A source request still watched keeps its hold: its buffer is the same one.
void Hold(StorageDelta *delta, StorageRequest *source) {
  DeltaHold *hold = new DeltaHold{delta, nullptr};
  if (!StorageRequest_WatchBuffer(source, EndHold, hold)) {
    delete hold;
    return;
  }
  Class_AddRef(delta);
  EventQueue_Assign(&hold->queue, Storage_GetEventQueue(delta->source_storage));
  delta->data.held.fetch_add(1);
}

// Starts waiting reads while fewer than the bounds are in flight and held.
void StartWaiting(StorageDelta *delta) {
  while (delta->data.reading < STORAGEDELTA_READS_AT_ONCE && delta->data.held.load() < STORAGEDELTA_SOURCES_HELD &&
         !delta->data.waiting.empty()) {
    DeltaRead *read = delta->data.waiting.front();
    delta->data.waiting.pop_front();
    delta->data.waiting_count.fetch_sub(1);
    StorageRequest *source = StorageRequest_GetChild(read->request);
    if (!StorageRequest_AllocateSourceBuffer(source)) {
      Finish(read, WEBGET_ERROR_VCDIFF, 0);
      continue;
    }
    Hold(delta, source);
    delta->data.reading++;
    Storage_Read(delta->source_storage, source, delta->cache, read, ReadDone);
  }
}

void ReadDone(Storage *, void *user, void *, int32_t code, int32_t code_ex) {
  DeltaRead *read = static_cast<DeltaRead *>(user);
  StorageDelta *delta = read->delta;
  StorageRequest *source = StorageRequest_GetChild(read->request);
  if (code == 0) delta->read_bytes += StorageRequest_GetDataLength(source);
  // A failed read's bytes decode nothing: its hold ends here, not whenever
  // the request is used again.
  else StorageRequest_FreeBuffer(source);
  delta->data.reading--;
  // A next read that may start goes first (after a failure, or with room for
  // more source buffers): its disk work overlaps this piece's completion.
  Class_AddRef(delta);
  StartWaiting(delta);
  Finish(read, code, code_ex);
  StorageDelta_Release(&delta);
}

// The source range must name installed pieces and a bounded number of
// bytes; counted in 64 bits, as the header's index is a full 32-bit field.
bool SourceRangeFits(MetaFile *installed, int32_t first, int32_t count) {
  PieceList *pieces = MetaFile_GetPieceList(installed);
  int64_t total = PieceList_GetPieceTotal(pieces);
  int64_t begin = first;
  int64_t end = begin + count; // one past the last
  if (begin < 0 || count < 0 || end > total) return false;
  return static_cast<int64_t>(count) * PieceList_GetPieceSize(pieces) <= STORAGEDELTA_MAX_SOURCE_BYTES;
}

void Delete(void *address) {
  StorageDelta **pointer = static_cast<StorageDelta **>(address);
  StorageDelta *delta = *pointer;
  // Others may hold the cache longer (a copy fills it): it no longer logs here.
  OffsetCache_SetLogCallback(delta->cache, nullptr, nullptr);
  OffsetCache_Release(&delta->cache);
  Storage_Assign(&delta->source_storage, nullptr);
  delta->data.~StorageDeltaData();
  KVT_FREE(delta);
  *pointer = nullptr;
}

} // namespace

StorageDelta *StorageDelta_Create() {
  StorageDelta *delta = KVT_CLASS_CREATE(StorageDelta, STORAGEDELTA_CLASS_ID, Delete);
  new (&delta->data) StorageDeltaData();
  delta->cache = OffsetCache_Create();
  OffsetCache_SetLogCallback(delta->cache, delta, CacheLog);
  return delta;
}

bool StorageDelta_Release(StorageDelta **delta) { return KVT_RELEASE_CLASS(delta, STORAGEDELTA_CLASS_ID); }

bool StorageDelta_SetLogCallback(StorageDelta *delta, void *user, StorageDeltaLogFunction function) {
  CHECK_DELTA(delta);
  delta->log_user = user;
  delta->log_function = function;
  return true;
}

bool StorageDelta_SetSourceStorage(StorageDelta *delta, Storage *storage) {
  CHECK_DELTA(delta);
  Storage_Assign(&delta->source_storage, storage);
  return true;
}

bool StorageDelta_Configure(StorageDelta *delta, Dictionary *app_config, Dictionary *dict) {
  CHECK_DELTA(delta);
  int64_t size = 0;
  bool found = dict != nullptr && Dictionary_GetInt64(dict, "deltaCacheSize", &size);
  if (!found) found = app_config != nullptr && Dictionary_GetInt64Path(app_config, "storage.deltaCacheSize", &size);
  if (!found) {
    Log(delta, "Configuration dictionary missing %s", "deltaCacheSize");
    return false;
  }
  // The pool is addressed in 32 bits; a larger figure keeps the largest pool it can.
  if (size > INT32_MAX) size = INT32_MAX;
  OffsetCache_SetSize(delta->cache, static_cast<int32_t>(size < 0 ? 0 : size));
  return true;
}

bool StorageDelta_Read(StorageDelta *delta, StorageRequest *request, StorageOperation *operation,
                       StorageDeltaCompletion completion) {
  CHECK_DELTA(delta);
  KVT_CHECK_POINTER(request);
  KVT_CHECK_POINTER(completion);
  StorageRequest *source = StorageRequest_GetChild(request);
  KVT_CHECK_POINTER(source);
  // Source bytes a failed piece left behind end their hold before this read
  // waits for room.
  StorageRequest_FreeBuffer(source);
  StorageRequest_Reset(source);
  MetaFile *installed = StorageRequest_GetMetaFile(source);
  int32_t first = 0;
  int32_t count = 0;
  if (!StorageRequest_PrepareDelta(request, &first, &count)) {
    completion(delta, request, operation, WEBGET_ERROR_VCDIFF, 0);
    return true;
  }
  if (count == 0) {
    completion(delta, request, operation, 0, 0);
    return true;
  }
  if (installed == nullptr || delta->source_storage == nullptr || !SourceRangeFits(installed, first, count)) {
    Log(delta, "Delta source out of range (%d) (%d)", first, count);
    completion(delta, request, operation, WEBGET_ERROR_VCDIFF, 0);
    return true;
  }
  StorageRequest_AddDeltaSource(request, first, count);
  if (StorageRequest_GetTotal(source) == 0) {
    completion(delta, request, operation, 0, 0);
    return true;
  }
  Class_AddRef(delta);
  delta->data.waiting.push_back(new DeltaRead{delta, request, operation, completion});
  delta->data.waiting_count.fetch_add(1);
  StartWaiting(delta);
  return true;
}

bool StorageDelta_ClearCache(StorageDelta *delta) {
  CHECK_DELTA(delta);
  return OffsetCache_Clear(delta->cache);
}

bool StorageDelta_ReleaseCache(StorageDelta *delta) {
  CHECK_DELTA(delta);
  return OffsetCache_SetSize(delta->cache, 0);
}

bool StorageDelta_Reset(StorageDelta *delta) {
  CHECK_DELTA(delta);
  delta->read_bytes = 0;
  return OffsetCache_ResetStatistics(delta->cache);
}

int64_t StorageDelta_GetReadBytes(StorageDelta *delta) {
  CHECK_DELTA(delta);
  return delta->read_bytes;
}

OffsetCache *StorageDelta_GetCache(StorageDelta *delta) {
  CHECK_DELTA(delta);
  return delta->cache;
}

bool StorageDelta_GetStatus(StorageDelta *delta, Dictionary *dict) {
  CHECK_DELTA(delta);
  KVT_CHECK_POINTER(dict);
  Dictionary_AddInt64(dict, "readBytes", delta->read_bytes, nullptr);
  Dictionary *cache = nullptr;
  Dictionary_AddDictionary(dict, "cache", &cache, nullptr);
  if (cache != nullptr) OffsetCache_GetStatus(delta->cache, cache);
  return true;
}
