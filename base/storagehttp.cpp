#include "base/storagehttp.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/filelist.h"
#include "base/storagerequest.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "base/storageclock.h"
#include "core/meter.h"
#include "core/thread.h"
#include "core/url.h"
#include "core/webget.h"
#include "core/webrequest.h"

static const char kModule[] = "base/storagehttp";
// Bodies from this size on are received in large blocks.
constexpr int64_t kBulkBody = int64_t{1} << 20;

// One transfer: a web request reused for one segment (or piece) after the
// other. The owner thread attaches operations and reads results; the main
// thread runs the request and its callbacks. The lock keeps the two apart
// where both look: the attempt number, the job and the stop mark.
struct StorageHTTPTransfer {
  // One reference for the source's list, one for the request's life (given
  // up on the main thread once the request is deleted), one per result event.
  std::atomic<int32_t> references{2};
  StorageHTTPSource *source = nullptr;
  Storage *storage = nullptr;
  std::mutex lock;
  bool dead = false;                 // stopped: no callback touches anything any more
  uint32_t generation = 0;           // the attempt the owner wants
  uint32_t running = 0;              // main thread: the attempt submitted
  int64_t received = 0;              // main thread: body bytes stored in this attempt
  StorageHTTPJob job;
  std::atomic<int32_t> busy{0};      // 1 while an operation is attached
  StorageOperation *operation = nullptr;
  WebRequest *request = nullptr;     // deleted on the main thread
};

namespace {

std::atomic<int32_t> g_stall_seconds{STORAGEHTTP_STALL_SECONDS};

#define CHECK_SOURCE(source) KVT_CHECK_CLASS((source), STORAGEHTTP_CLASS_ID)

StorageHTTPSource *SourceOf(void *source) {
  CHECK_SOURCE(source);
  return static_cast<StorageHTTPSource *>(source);
}

void Unref(StorageHTTPTransfer *transfer) {
  if (transfer->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete transfer;
}

// Transfers are set up and finished where the storage delivers its
// completions: the thread of its event queue (looked up each time, as the
// owner may hand the storage a queue after configuring it).
void CheckOwner(StorageHTTPSource *source) {
  uint32_t current = Thread_GetCurrentId();
  uint32_t owner = source->data.storage != nullptr
                       ? EventQueue_GetThreadId(Storage_GetEventQueue(source->data.storage))
                       : source->data.owner_thread;
  if (current != owner)
    KVT_ABORT("Thread assertion failed (%d vs. %d)", static_cast<int>(current), static_cast<int>(owner));
}

EventQueue *QueueOf(StorageHTTPSource *source) { return Storage_GetEventQueue(source->data.storage); }

// ---- Events -------------------------------------------------------------------------------

struct ReadEvent {
  StorageOperation *operation;
};

struct AttemptEvent {
  uint32_t generation;
};

struct ResultEvent {
  uint32_t generation;
  int32_t code;
  int32_t code_ex;
  int32_t length; // bytes the attempt stored, counted only if the result is taken
};

void Complete(StorageOperation *operation, int32_t code, int32_t code_ex) {
  Storage_CompleteOperation(operation, code, code_ex);
}

// Takes the attached operation when the transfer is still busy; the
// compare-and-swap makes a result and a stop complete it once between them.
StorageOperation *Detach(StorageHTTPTransfer *transfer) {
  std::lock_guard<std::mutex> guard(transfer->lock);
  int32_t expected = 1;
  if (!transfer->busy.compare_exchange_strong(expected, 0)) return nullptr;
  StorageOperation *operation = transfer->operation;
  transfer->operation = nullptr;
  return operation;
}

// Owner thread: the result of an attempt.
void OnResult(void *context, void *data) {
  auto *transfer = static_cast<StorageHTTPTransfer *>(context);
  const ResultEvent *result = static_cast<const ResultEvent *>(data);
  bool current = false;
  {
    std::lock_guard<std::mutex> guard(transfer->lock);
    current = !transfer->dead && result->generation == transfer->generation;
  }
  if (current) {
    StorageHTTPSource *source = transfer->source;
    {
      std::lock_guard<std::mutex> guard(source->data.lock);
      source->data.last_error = result->code;
      source->data.last_error_ex = result->code_ex;
    }
    // Counted here and not where the transfer ended: a pause and resume
    // between the two starts the segment again, and its bytes must count once.
    if (result->code == 0) {
      std::lock_guard<std::mutex> guard(transfer->lock);
      StorageRequest_AddDataLength(transfer->job.request, result->length);
    }
    if (StorageOperation *operation = Detach(transfer)) Complete(operation, result->code, result->code_ex);
  }
  Unref(transfer);
}

// Main thread: hands the result of the attempt to the owner thread.
void PostResult(StorageHTTPTransfer *transfer, uint32_t generation, int32_t code, int32_t code_ex,
                int32_t length = 0) {
  ResultEvent result{generation, code, code_ex, length};
  transfer->references.fetch_add(1, std::memory_order_acq_rel);
  EventQueue_Post(Storage_GetEventQueue(transfer->storage), transfer, &result, sizeof(result), OnResult,
                  kModule, __LINE__);
}

// Main thread, from the web pool: body bytes of a 2xx answer go straight
// into the request buffer.
bool OnBody(WebRequest *request, void *user, const void *bytes, uint32_t length, int32_t *consumed) {
  auto *transfer = static_cast<StorageHTTPTransfer *>(user);
  {
    std::lock_guard<std::mutex> guard(transfer->lock);
    if (transfer->dead || transfer->running != transfer->generation) return false;
    const StorageHTTPJob &job = transfer->job;
    if (transfer->received + length > job.limit) {
      // More than asked: the server does not hold what we think it holds.
      WebRequest_SetError(request, WEBGET_ERROR_SIZE_LIMIT, 0);
      return false;
    }
    uint8_t *pointer = nullptr;
    if (length > 0 &&
        StorageRequest_GetBuffer(job.request, job.position + static_cast<int32_t>(transfer->received), &pointer))
      std::memcpy(pointer, bytes, length);
    StorageRequest_ReleaseBuffer(job.request, &pointer);
    transfer->received += length;
  }
  *consumed = static_cast<int32_t>(length);
  Storage_SetLastActivity(transfer->storage, StorageClock_Now());
  return true;
}

// Main thread, from the web pool: the request finished.
bool OnDone(WebRequest *request, void *user) {
  auto *transfer = static_cast<StorageHTTPTransfer *>(user);
  int32_t code = 0, code_ex = 0, length = 0;
  uint32_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(transfer->lock);
    if (transfer->dead || request != transfer->request) return false;
    generation = transfer->running;
    int32_t status = WebRequest_GetStatus(request);
    WebRequest_GetError(request, &code, &code_ex);
    if (status != 0 && (status < 200 || status > 299)) {
      code = status;
      code_ex = 0;
    }
    length = transfer->job.extra_length + static_cast<int32_t>(transfer->received);
    // A short body leaves a hole inside the counted bytes: it must not hold
    // what the buffer's last piece left there.
    const StorageHTTPJob &job = transfer->job;
    if (code == 0 && job.in_place && transfer->received < job.limit) {
      uint8_t *pointer = nullptr;
      if (StorageRequest_GetBuffer(job.request, job.position + static_cast<int32_t>(transfer->received), &pointer))
        std::memset(pointer, 0, static_cast<size_t>(job.limit - transfer->received));
      StorageRequest_ReleaseBuffer(job.request, &pointer);
    }
  }
  PostResult(transfer, generation, code, code_ex, length);
  return code == 0;
}

// Main thread: starts the attempt, unless a newer one was asked for meanwhile.
void OnSubmit(void *context, void *data) {
  auto *transfer = static_cast<StorageHTTPTransfer *>(context);
  uint32_t generation = static_cast<const AttemptEvent *>(data)->generation;
  WebRequest *request = nullptr;
  {
    std::lock_guard<std::mutex> guard(transfer->lock);
    if (transfer->dead || generation != transfer->generation) return;
    transfer->running = generation;
    transfer->received = 0;
    request = transfer->request;
    const StorageHTTPJob &job = transfer->job;
    WebRequest_SetUrl(request, job.url.c_str());
    if (job.ranged) WebRequest_SetByteRange(request, job.first, job.last);
    else WebRequest_SetRange(request, 0, 0);
    request->size_limit = job.limit;
    request->allow_encoding = job.allow_encoding;
    // Whole pieces come in large blocks; small segments and deltas keep the
    // library's own, so an idle transfer holds little.
    request->bulk_body = job.limit >= kBulkBody;
  }
  WebRequest_SetLowSpeedTime(request, g_stall_seconds.load());
  if (!request->Submit()) {
    int32_t code = 0, code_ex = 0;
    WebRequest_GetError(request, &code, &code_ex);
    if (code == 0) code = WEBGET_ERROR_NETWORK;
    PostResult(transfer, generation, code, code_ex);
  }
}

// Main thread: a pause takes the request out of the pool.
void OnPauseCancel(void *context, void *) {
  auto *transfer = static_cast<StorageHTTPTransfer *>(context);
  transfer->request->Cancel();
  std::lock_guard<std::mutex> guard(transfer->lock);
  transfer->received = 0;
}

// Main thread: after a stop the request leaves the pool and is deleted.
void OnDispose(void *context, void *) {
  auto *transfer = static_cast<StorageHTTPTransfer *>(context);
  WebRequest *request = transfer->request;
  WebRequest_SetDataCallback(request, nullptr, nullptr);
  WebRequest_SetCompletionCallback(request, nullptr, nullptr);
  request->Cancel();
  delete request;
  Unref(transfer);
}

// ---- Transfers (owner thread) -------------------------------------------------------------

// An idle transfer of the pool, or a new one; either comes back busy.
// NULL once stopped: a stop from another thread has already walked the list.
// The list lock is held.
StorageHTTPTransfer *TakeTransfer(StorageHTTPSource *source, StorageOperation *operation) {
  if (source->data.stopped) return nullptr;
  for (StorageHTTPTransfer *transfer : source->data.transfers) {
    std::lock_guard<std::mutex> guard(transfer->lock);
    int32_t expected = 0;
    if (transfer->dead || !transfer->busy.compare_exchange_strong(expected, 1)) continue;
    transfer->operation = operation;
    return transfer;
  }
  auto *transfer = new StorageHTTPTransfer;
  transfer->source = source;
  transfer->storage = source->data.storage;
  transfer->busy = 1;
  transfer->operation = operation;
  std::unique_ptr<WebRequest> request;
  (*WebRequest_GetFactory())(&request, source->data.kind->request_name, nullptr);
  transfer->request = request.release();
  WebRequest_SetDataCallback(transfer->request, transfer, OnBody);
  WebRequest_SetCompletionCallback(transfer->request, transfer, OnDone);
  MeterRW_SetParent(transfer->request->network_meter, Storage_GetMeter(source->data.storage));
  source->data.transfers.push_back(transfer);
  return transfer;
}

// A new attempt from the start of the job; the main thread submits it.
void StartAttempt(StorageHTTPTransfer *transfer) {
  AttemptEvent attempt{};
  {
    std::lock_guard<std::mutex> guard(transfer->lock);
    attempt.generation = ++transfer->generation;
  }
  EventQueue_Post(nullptr, transfer, &attempt, sizeof(attempt), OnSubmit, kModule, __LINE__);
}

void OnRead(void *context, void *data) {
  auto *source = static_cast<StorageHTTPSource *>(context);
  StorageOperation *operation = static_cast<const ReadEvent *>(data)->operation;
  CheckOwner(source);
  if (source->data.stopped) {
    Complete(operation, WEBGET_ERROR_STORAGE, STORAGE_ERROR_STOPPED);
  } else {
    auto *request = static_cast<StorageRequest *>(operation->data);
    auto *segment = static_cast<StorageSegment *>(operation->argument);
    StorageHTTPJob job;
    job.request = request;
    if (!source->data.kind->MakeJob(source, request, segment, &job)) {
      StorageHTTP_Log(source, "Unable to make URL for %s", job.name.c_str());
      Complete(operation, WEBGET_ERROR_NETWORK, 3); // the library's "malformed URL"
    } else {
      // The attempt is posted under the list lock, as a pause posts its
      // cancel: a stop from another thread walks the list under that lock and
      // cancels what is queued for the transfer, so the submission is either
      // queued before it (and cancelled) or never made. Posted after the
      // lock, it could land behind the stop's disposal and run on a transfer
      // the source had already freed.
      std::unique_lock<std::mutex> list_guard(source->data.lock);
      StorageHTTPTransfer *transfer = TakeTransfer(source, operation);
      if (transfer == nullptr) {
        list_guard.unlock();
        Complete(operation, WEBGET_ERROR_STORAGE, STORAGE_ERROR_STOPPED);
        void *self = source;
        StorageHTTP_Release(&self);
        return;
      }
      {
        std::lock_guard<std::mutex> guard(transfer->lock);
        transfer->job = std::move(job);
      }
      // While paused the operation waits; resuming starts it.
      if (source->data.running) StartAttempt(transfer);
    }
  }
  void *self = source;
  StorageHTTP_Release(&self);
}

void StopTransfers(StorageHTTPSource *source) {
  std::vector<StorageOperation *> open;
  std::unique_lock<std::mutex> list_guard(source->data.lock);
  for (StorageHTTPTransfer *transfer : source->data.transfers) {
    // A submission or pause still queued for the main thread never runs.
    EventQueue_Cancel(nullptr, transfer);
    {
      std::lock_guard<std::mutex> guard(transfer->lock);
      if (transfer->dead) continue;
      transfer->dead = true;
    }
    EventQueue_Post(nullptr, transfer, nullptr, 0, OnDispose, kModule, __LINE__);
    if (StorageOperation *operation = Detach(transfer)) open.push_back(operation);
  }
  list_guard.unlock();
  for (StorageOperation *operation : open) Complete(operation, WEBGET_ERROR_STORAGE, STORAGE_ERROR_STOPPED);
}

void Delete(void *address) {
  auto **pointer = static_cast<StorageHTTPSource **>(address);
  StorageHTTPSource *source = *pointer;
  if (!source->data.stopped.exchange(true)) StopTransfers(source);
  for (StorageHTTPTransfer *transfer : source->data.transfers) Unref(transfer);
  source->data.~StorageHTTPData();
  KVT_FREE(source);
  *pointer = nullptr;
}

// ---- The whole-file source ----------------------------------------------------------------

bool FileHasWork(StorageRequest *, StorageSegment *segment) { return segment->length > 0; }

// Every byte of the name but letters, digits, "-_.~" and the separators is
// percent-encoded: a blank, "#", "?" or "%" in a name must reach the server
// as part of that name. A backslash is read as a separator, as in every outside path.
bool EncodeName(std::string name, std::string *out) {
  for (char &c : name)
    if (c == '\\') c = '/';
  std::vector<char> encoded(name.size() * 3 + 1);
  if (!Url_PercentEncode(name.c_str(), -1, encoded.data(), static_cast<int32_t>(encoded.size()), true, "-_.~/"))
    return false;
  out->assign(encoded.data());
  return true;
}

bool FileMakeJob(StorageHTTPSource *source, StorageRequest *, StorageSegment *segment, StorageHTTPJob *job) {
  const FileEntry *entry = segment->file_entry;
  job->name = entry->name;
  std::string encoded;
  if (job->name.size() >= STORAGEHTTP_NAME_SIZE || !EncodeName(job->name, &encoded) ||
      !StorageHTTP_JoinUrl(source, encoded, &job->url))
    return false;
  // A whole file goes without a Range header; any other part names its bytes
  // exactly, the first byte alone included.
  job->ranged = segment->file_offset > 0 || segment->length < entry->size;
  job->first = segment->file_offset;
  job->last = segment->file_offset + segment->length - 1;
  job->position = segment->padded_position;
  job->limit = segment->length;
  job->extra_length = segment->padding;
  job->in_place = true;
  return true;
}

const StorageHTTPKind kFileKind = {"StorageHTTP", "storageHttp", FileHasWork, FileMakeJob};

void *FileCreate() { return StorageHTTP_CreateKind(&kFileKind); }

bool FileConfigure(void *object, Storage *storage, Dictionary *, Dictionary *dict, int32_t *) {
  StorageHTTPSource *source = SourceOf(object);
  const char *url = nullptr;
  if (dict == nullptr || !Dictionary_GetString(dict, "url", &url) || url == nullptr) {
    StorageHTTP_Log(source, "Configuration dictionary missing %s", "url");
    return false;
  }
  return StorageHTTP_Attach(source, storage, url);
}

} // namespace

const StorageSource StorageHTTP_Table = {
    "StorageHTTP",          FileCreate,          StorageHTTP_AddRef,        StorageHTTP_Release,
    StorageHTTP_SetLogCallback, FileConfigure,   StorageHTTP_Stop,          StorageHTTP_SetPaused,
    StorageHTTP_GetStatus,  StorageHTTP_Process, StorageHTTP_NotOffered,    StorageHTTP_Read,
    StorageHTTP_NotOffered, StorageHTTP_NotOffered, StorageHTTP_NotOffered, StorageHTTP_NotOffered,
};

void StorageHTTP_SetStallSeconds(int32_t seconds) {
  g_stall_seconds = seconds > 0 ? seconds : STORAGEHTTP_STALL_SECONDS;
}

// ---- Shared entries -----------------------------------------------------------------------

void *StorageHTTP_CreateKind(const StorageHTTPKind *kind) {
  StorageHTTPSource *source = KVT_CLASS_CREATE(StorageHTTPSource, STORAGEHTTP_CLASS_ID, Delete);
  new (&source->data) StorageHTTPData();
  source->data.kind = kind;
  source->data.owner_thread = Thread_GetCurrentId();
  return source;
}

void StorageHTTP_AddRef(void *source) { Class_AddRef(SourceOf(source)); }

void StorageHTTP_Release(void **source) {
  KVT_CHECK_POINTER(source);
  if (*source == nullptr) return;
  KVT_RELEASE_CLASS(source, STORAGEHTTP_CLASS_ID);
  *source = nullptr;
}

void StorageHTTP_SetLogCallback(void *object, Storage *storage, StorageLogFunction function) {
  StorageHTTPSource *source = SourceOf(object);
  std::lock_guard<std::mutex> guard(source->data.lock);
  source->data.storage = storage;
  source->data.log_function = function;
}

void StorageHTTP_Log(StorageHTTPSource *source, const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  StorageLogFunction function = nullptr;
  Storage *storage = nullptr;
  {
    std::lock_guard<std::mutex> guard(source->data.lock);
    function = source->data.log_function;
    storage = source->data.storage;
  }
  if (function != nullptr) function(storage, "%s", line);
  else KVT_LOG(LOG_DEBUG, 0, "%s %s", source->data.kind->class_name, line);
}

bool StorageHTTP_Attach(StorageHTTPSource *source, Storage *storage, const char *url) {
  {
    std::lock_guard<std::mutex> guard(source->data.lock);
    source->data.storage = storage;
    source->data.url = url;
  }
  Storage_SetConnection(storage, url);
  source->data.running = true;
  return true;
}

bool StorageHTTP_JoinUrl(StorageHTTPSource *source, const std::string &name, std::string *url) {
  std::vector<char> joined(STORAGEHTTP_URL_SIZE);
  if (!Url_Join(source->data.url.c_str(), name.c_str(), joined.data(), STORAGEHTTP_URL_SIZE)) return false;
  Url_RemoveFragment(joined.data());
  url->assign(joined.data());
  return true;
}

void StorageHTTP_Stop(void *object, Storage *) {
  StorageHTTPSource *source = SourceOf(object);
  source->data.running = false;
  if (source->data.stopped.exchange(true)) return;
  StopTransfers(source);
}

void StorageHTTP_SetPaused(void *object, Storage *, bool run) {
  StorageHTTPSource *source = SourceOf(object);
  CheckOwner(source);
  if (run == source->data.running || source->data.stopped) return;
  source->data.running = run;
  std::lock_guard<std::mutex> list_guard(source->data.lock);
  for (StorageHTTPTransfer *transfer : source->data.transfers) {
    if (transfer->busy.load() != 1) continue;
    if (run) {
      StartAttempt(transfer);
      continue;
    }
    // The attempt in flight is abandoned: its result, if one is on the way,
    // no longer matches, and the request leaves the pool.
    {
      std::lock_guard<std::mutex> guard(transfer->lock);
      ++transfer->generation;
    }
    EventQueue_Cancel(nullptr, transfer);
    EventQueue_Post(nullptr, transfer, nullptr, 0, OnPauseCancel, kModule, __LINE__);
  }
}

void StorageHTTP_GetStatus(void *object, Storage *, Dictionary *dict) {
  StorageHTTPSource *source = SourceOf(object);
  std::lock_guard<std::mutex> guard(source->data.lock);
  Dictionary_AddInt64(dict, "lastError", source->data.last_error, nullptr);
  Dictionary_AddInt64(dict, "lastErrorEx", source->data.last_error_ex, nullptr);
  Dictionary_AddString(dict, "url", source->data.url.c_str(), nullptr);
}

void StorageHTTP_Process(void *object, Storage *) { SourceOf(object); }

void StorageHTTP_Read(void *object, StorageOperation *operation) {
  StorageHTTPSource *source = SourceOf(object);
  auto *request = static_cast<StorageRequest *>(operation->data);
  auto *segment = static_cast<StorageSegment *>(operation->argument);
  if (!source->data.kind->HasWork(request, segment)) {
    Complete(operation, 0, 0);
    return;
  }
  // The rest runs on the owner thread; the event keeps the source alive.
  StorageHTTP_AddRef(source);
  ReadEvent read{operation};
  EventQueue_Post(QueueOf(source), source, &read, sizeof(read), OnRead, kModule, __LINE__);
}

void StorageHTTP_NotOffered(void *object, StorageOperation *operation) {
  SourceOf(object);
  Complete(operation, 501, 0);
}
