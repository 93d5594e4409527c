// The file of a web request's body; see webrequestasyncfile.h.
#include "core/webrequestasyncfile.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <string>

#include "core/asyncfile.h"
#include "core/core.h"
#include "core/date.h"
#include "core/file.h"
#include "core/ioworker.h"
#include "core/linux/platform.h"
#include "core/meter.h"
#include "core/webget.h"

static const char kModule[] = "core/webrequestasyncfile";

namespace {

constexpr int kLevelEverything = 4;
// Bodies fed in one piece larger than this are queued as several writes.
constexpr int64_t kMaxWrite = int64_t{16} << 20;
// The gathering buffers: the first of a file is small, so that a small file
// costs one small write; each next one doubles up to the largest. A file
// whose announced length is below the first size gets the smallest power of
// two that holds it (from the smallest size up), so that the many buffers
// of small files waiting for the disk hold their bytes and little more.
constexpr int64_t kSmallestGather = int64_t{4} << 10;
constexpr int64_t kFirstGather = int64_t{128} << 10;
constexpr int64_t kMaxGather = int64_t{1} << 20;
// A received block counts as the blocks of the library's default receive
// size (16 KiB) it holds, so that the limit on queued writes bounds the same
// bytes whatever the size the library receives in.
constexpr int64_t kBlockUnit = int64_t{16} << 10;
// Completed writes are handed to the disk in windows of this size while the
// download runs, one window behind the newest, so that the flush at the end
// waits only for the last windows.
constexpr int64_t kWritebackWindow = int64_t{8} << 20;

enum : int32_t { COMPLETE_NONE = 0, COMPLETE_ASKED, COMPLETE_RUNNING, COMPLETE_DONE };

// First gathering buffers kept for the next files instead of going back to
// the allocator: a download of many small files would otherwise fault fresh
// pages in for every file (the buffer is freed on a writing thread, and the
// allocator hands the receiving thread new pages meanwhile). Kept by size,
// the newest last; a full cache lets its oldest go.
constexpr size_t kKeptGathers = 32;

struct KeptGather {
  uint8_t *bytes;
  int64_t size;
};

struct GatherCache {
  std::mutex lock;
  KeptGather kept[kKeptGathers];
  size_t count = 0;
};

// Made once and never freed: writes may end on worker threads at exit.
GatherCache &Gathers() {
  static GatherCache *cache = new GatherCache();
  return *cache;
}

uint8_t *TakeGather(int64_t size) {
  if (size <= kFirstGather) {
    GatherCache &cache = Gathers();
    std::lock_guard<std::mutex> hold(cache.lock);
    for (size_t i = cache.count; i-- > 0;) {
      if (cache.kept[i].size != size) continue;
      uint8_t *bytes = cache.kept[i].bytes;
      std::copy(cache.kept + i + 1, cache.kept + cache.count, cache.kept + i);
      cache.count--;
      return bytes;
    }
  }
  return static_cast<uint8_t *>(KVT_ALLOC(size, 0));
}

void GiveGather(uint8_t *bytes, int64_t size) {
  if (size <= kFirstGather) {
    uint8_t *oldest = nullptr;
    {
      GatherCache &cache = Gathers();
      std::lock_guard<std::mutex> hold(cache.lock);
      if (cache.count == kKeptGathers) {
        oldest = cache.kept[0].bytes;
        std::copy(cache.kept + 1, cache.kept + cache.count, cache.kept);
        cache.count--;
      }
      cache.kept[cache.count++] = {bytes, size};
    }
    if (oldest != nullptr) KVT_FREE(oldest);
    return;
  }
  KVT_FREE(bytes);
}

// The first gathering buffer's size for a body of `expected` bytes (0 or
// less: not announced).
int64_t FirstGatherSize(int64_t expected) {
  if (expected <= 0 || expected >= kFirstGather) return kFirstGather;
  return std::max(kSmallestGather, static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(expected))));
}

// The gathered bytes of every file handed to their chains and not yet
// written, and the level below which `wake` is called once (0 while nobody
// waits); all atomic.
struct Backlog {
  int64_t bytes;
  int64_t limit;
  void (*wake)();
};
Backlog g_backlog;

// Clears the watch at limit; true for the one caller that did.
bool TakeBacklogWatch(int64_t limit) {
  return __atomic_compare_exchange_n(&g_backlog.limit, &limit, int64_t{0}, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

void CallBacklogWake() {
  void (*wake)() = __atomic_load_n(&g_backlog.wake, __ATOMIC_ACQUIRE);
  if (wake != nullptr) wake();
}

void DropBacklog(int64_t bytes) {
  int64_t left = __atomic_sub_fetch(&g_backlog.bytes, bytes, __ATOMIC_SEQ_CST);
  int64_t limit = __atomic_load_n(&g_backlog.limit, __ATOMIC_SEQ_CST);
  if (limit > 0 && left < limit && TakeBacklogWatch(limit)) CallBacklogWake();
}

} // namespace

// One queued write: a reference on the object, a private copy of the bytes,
// where they go, the caller's blocks whose ends it holds, and the next
// write of the file's chain.
struct WebRequestAsyncFileWrite {
  WebRequestAsyncFile *owner;
  uint8_t *bytes;
  int64_t offset;
  uint32_t length;
  int32_t blocks;
  int64_t capacity; // of bytes
  WebRequestAsyncFileWrite *next;
};

namespace {

// The completion's work item: references on the object and on its file,
// which a close may drop from the object meanwhile.
struct CompleteJob {
  IOWorkerPacket packet;
  WebRequestAsyncFile *owner;
  AsyncFile *file;
};

// Set while this thread runs a file's chain: a completion that becomes due
// runs right here instead of waking another thread.
thread_local bool t_on_chain = false;

int32_t LoadAtomic(const int32_t *value) { return __atomic_load_n(value, __ATOMIC_SEQ_CST); }

bool SwapAtomic(int32_t *value, int32_t expected, int32_t desired) {
  return __atomic_compare_exchange_n(value, &expected, desired, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

void CallWake(WebRequestAsyncFile *object) {
  void (*wake)() = __atomic_load_n(&object->wake, __ATOMIC_ACQUIRE);
  if (wake != nullptr) wake();
}

WebRequestAsyncFile *Check(WebRequestAsyncFile *object) {
  KVT_CHECK_CLASS(object, WEBREQUESTASYNCFILE_CLASS_ID);
  return object;
}

void ReportError(WebRequestAsyncFile *object, int32_t extended) {
  void *user = nullptr;
  void *function = nullptr;
  if (Callback_Get(&object->error_callback, &user, &function))
    reinterpret_cast<WebRequestAsyncFileErrorCallback>(function)(user, WEBREQUESTASYNCFILE_ERROR,
                                                                 extended);
}

void DeleteObject(void *object_address) {
  KVT_CHECK_POINTER(object_address);
  auto **address = static_cast<WebRequestAsyncFile **>(object_address);
  WebRequestAsyncFile *object = Check(*address);
  WebRequestAsyncFile_Close(object);
  if (object->file != nullptr) AsyncFile_Release(&object->file);
  MeterRW_Release(&object->meter);
  KVT_FREE(object);
  *address = nullptr;
}

// Ends the completion: the owner hears of it, and the job's references go.
void FinishComplete(CompleteJob *job) {
  WebRequestAsyncFile *object = job->owner;
  __atomic_store_n(&object->complete_state, COMPLETE_DONE, __ATOMIC_SEQ_CST);
  CallWake(object);
  AsyncFile_Release(&job->file);
  WebRequestAsyncFile_Release(&job->owner);
  KVT_FREE(job);
}

// The flushing thread: the file's data is on the disk, or the flush failed.
void OnFlushed(void *user, bool ok, uint32_t code) {
  CompleteJob *job = static_cast<CompleteJob *>(user);
  if (!ok) ReportError(job->owner, static_cast<int32_t>(code));
  FinishComplete(job);
}

// Worker: once the last write's completion has returned, stamps the time and
// queues the flush, which tells the owner.
void RunComplete(void * /*key*/, IOWorkerPacket *packet) {
  CompleteJob *job = reinterpret_cast<CompleteJob *>(packet);
  WebRequestAsyncFile *object = job->owner;
  AsyncFile *file = job->file;
  // Only the tails of completions that already counted themselves remain.
  while (AsyncFile_HasPendingWrites(file)) Platform_Yield();
  if (AsyncFile_IsOpen(file)) {
    if (!object->keep_file_time && object->modified_time > 0 &&
        !AsyncFile_SetModifiedTime(file, object->modified_time))
      ReportError(object, AsyncFile_GetLastError(file));
    // The files that end while others are flushed are flushed together; no
    // thread waits for the disk meanwhile.
    if (AsyncFile_QueueFlush(file, OnFlushed, job)) return;
    // Not queued: flushed on this thread instead.
    if (!AsyncFile_Flush(file)) ReportError(object, AsyncFile_GetLastError(file));
  }
  FinishComplete(job);
}

// Starts the completion when it was asked for and has not started.
void TryStartComplete(WebRequestAsyncFile *object) {
  if (!SwapAtomic(&object->complete_state, COMPLETE_ASKED, COMPLETE_RUNNING)) return;
  CompleteJob *job = static_cast<CompleteJob *>(KVT_ALLOC(sizeof(CompleteJob), MEMORY_ZERO));
  job->packet.function = RunComplete;
  job->owner = WebRequestAsyncFile_AddRef(object);
  job->file = AsyncFile_AddRef(object->file);
  // Stamping the time and queuing the flush may wait for the disk: on the
  // group for blocking calls.
  if (!t_on_chain && IOWorker_PostBlocking(object, &job->packet)) return;
  // Already on such a thread, or no thread takes it: done here.
  RunComplete(object, &job->packet);
}

void StartWritebackBehind(AsyncFile *file, int64_t offset, uint32_t transferred) {
  int64_t end = offset + transferred;
  int64_t boundary = end / kWritebackWindow * kWritebackWindow;
  if (boundary <= offset || boundary < 2 * kWritebackWindow) return;
  if ((AsyncFile_GetFlags(file) & ASYNCFILE_WRITE_THROUGH) == 0) return;
  AsyncFile_StartWriteback(file, boundary - 2 * kWritebackWindow, kWritebackWindow);
}

// The chain's lock is held for a few pointer moves only.
void LockChain(WebRequestAsyncFile *object) {
  while (__atomic_exchange_n(&object->chain_lock, 1, __ATOMIC_ACQUIRE) != 0) Platform_Yield();
}

void UnlockChain(WebRequestAsyncFile *object) {
  __atomic_store_n(&object->chain_lock, 0, __ATOMIC_RELEASE);
}

bool ChainBusy(WebRequestAsyncFile *object) {
  return __atomic_load_n(&object->chain_busy, __ATOMIC_SEQ_CST) != 0;
}

// The write to run after the one that ended; NULL (the chain idle) when
// none waits.
WebRequestAsyncFileWrite *TakeNextWrite(WebRequestAsyncFile *object) {
  LockChain(object);
  WebRequestAsyncFileWrite *next = object->chain_head;
  if (next != nullptr) {
    object->chain_head = next->next;
    if (object->chain_head == nullptr) object->chain_tail = nullptr;
  } else {
    object->chain_busy = 0;
  }
  UnlockChain(object);
  return next;
}

// A write ended (done, failed or dropped): its blocks leave the queue,
// which may wake a paused transfer or start the completion.
void FinishWrite(WebRequestAsyncFile *object, WebRequestAsyncFileWrite *record) {
  int32_t blocks = record->blocks;
  DropBacklog(record->capacity);
  GiveGather(record->bytes, record->capacity);
  KVT_FREE(record);
  int32_t left = blocks > 0 ? __atomic_sub_fetch(&object->queued, blocks, __ATOMIC_SEQ_CST)
                            : LoadAtomic(&object->queued);
  int32_t limit = LoadAtomic(&object->drain_limit);
  if (limit > 0 && left < limit && SwapAtomic(&object->drain_limit, limit, 0)) CallWake(object);
  if (left == 0 && !ChainBusy(object)) TryStartComplete(object);
  WebRequestAsyncFile_Release(&object);
}

void OnWritten(AsyncFile *file, void *user, int64_t offset, void *buffer, uint32_t transferred,
               int32_t error) {
  (void)buffer;
  WebRequestAsyncFileWrite *record = static_cast<WebRequestAsyncFileWrite *>(user);
  WebRequestAsyncFile *object = record->owner;
  if (error == 0) {
    __atomic_fetch_add(&object->bytes_written, static_cast<int64_t>(transferred), __ATOMIC_ACQ_REL);
    StartWritebackBehind(file, offset, transferred);
  } else {
    ReportError(object, error);
  }
}

// The run of a file's chain on a thread of the group for blocking calls:
// the references, the first write, and whether the target is to be opened
// first (with the path and flags as they were when that was asked for).
struct ChainJob {
  IOWorkerPacket packet;
  WebRequestAsyncFile *owner;
  AsyncFile *file;
  WebRequestAsyncFileWrite *first;
  bool open;
  int32_t flags;
  char path[WEBREQUESTASYNCFILE_PATH_SIZE];
};

// Opens the target when asked, then writes the chain here, one write after
// the other, until it is empty; the completion, once it may start, runs
// here too. Behind a failed open the bytes have nowhere to go: they are
// dropped, the open's error having been reported once.
void RunChain(void * /*key*/, IOWorkerPacket *packet) {
  ChainJob *job = reinterpret_cast<ChainJob *>(packet);
  WebRequestAsyncFile *object = job->owner;
  if (job->open && !AsyncFile_Open(job->file, job->path, job->flags)) {
    Class_Print(&object->log, "Unable to open file [%s]", job->path);
    __atomic_store_n(&object->open_failed, 1, __ATOMIC_SEQ_CST);
    ReportError(object, AsyncFile_GetLastError(job->file));
  }
  bool outer = t_on_chain;
  t_on_chain = true;
  WebRequestAsyncFileWrite *record = job->first != nullptr ? job->first : TakeNextWrite(object);
  while (record != nullptr) {
    if (LoadAtomic(&object->open_failed) == 0 &&
        !AsyncFile_WriteHere(job->file, record->offset, record->bytes, record->length, record,
                             OnWritten))
      ReportError(object, AsyncFile_GetLastError(job->file));
    WebRequestAsyncFileWrite *next = TakeNextWrite(object);
    FinishWrite(object, record);
    record = next;
  }
  // An empty body: nothing was queued, and the open may be the last thing
  // the completion waits for.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (LoadAtomic(&object->queued) == 0 && !ChainBusy(object)) TryStartComplete(object);
  t_on_chain = outer;
  AsyncFile_Release(&job->file);
  WebRequestAsyncFile_Release(&job->owner);
  KVT_FREE(job);
}

// Starts a run of the idle chain (made busy by the caller) with its first
// write, or with none to open an empty target. Opening creates an entry in
// the folder, which waits for the file system's journal while other files
// are flushed, and writes wait for the disk when it falls behind: neither
// holds up the thread that receives.
void StartChain(WebRequestAsyncFile *object, WebRequestAsyncFileWrite *first) {
  ChainJob *job = static_cast<ChainJob *>(KVT_ALLOC(sizeof(ChainJob), MEMORY_ZERO));
  job->packet.function = RunChain;
  job->owner = WebRequestAsyncFile_AddRef(object);
  job->file = AsyncFile_AddRef(object->file);
  job->first = first;
  if (!object->open_started) {
    object->open_started = 1;
    job->open = true;
    job->flags = object->open_flags;
    memcpy(job->path, object->path, sizeof(job->path));
  }
  if (!IOWorker_PostBlocking(object, &job->packet)) RunChain(object, &job->packet);
}

// Hands the gathered bytes to the file's chain.
void SubmitGathered(WebRequestAsyncFile *object) {
  if (object->gather == nullptr) return;
  WebRequestAsyncFileWrite *record = static_cast<WebRequestAsyncFileWrite *>(
      KVT_ALLOC(sizeof(WebRequestAsyncFileWrite), MEMORY_ZERO));
  record->owner = WebRequestAsyncFile_AddRef(object);
  record->bytes = object->gather;
  record->length = static_cast<uint32_t>(object->gather_used);
  record->offset = object->write_offset - object->gather_used;
  record->blocks = object->gather_blocks;
  record->capacity = object->gather_size;
  __atomic_add_fetch(&g_backlog.bytes, record->capacity, __ATOMIC_SEQ_CST);
  object->next_gather_size = std::min(object->gather_size * 2, kMaxGather);
  object->gather = nullptr;
  object->gather_size = object->gather_used = 0;
  object->gather_blocks = 0;
  LockChain(object);
  bool idle = object->chain_busy == 0;
  if (idle) {
    object->chain_busy = 1;
  } else if (object->chain_tail != nullptr) {
    object->chain_tail->next = record;
    object->chain_tail = record;
  } else {
    object->chain_head = object->chain_tail = record;
  }
  UnlockChain(object);
  if (idle) StartChain(object, record);
}

// A target without any bytes for it yet is opened all the same (an empty
// body makes an empty file).
void EnsureOpenStarted(WebRequestAsyncFile *object) {
  if (!object->opened || object->open_started) return;
  LockChain(object);
  bool idle = object->chain_busy == 0;
  object->chain_busy = 1;
  UnlockChain(object);
  // Only a run started before the open could be busy, and none is.
  KVT_ASSERT(idle, "Chain of [%s] runs before its open", object->path);
  StartChain(object, nullptr);
}

// Copies bytes into the gathering buffer, starting a new one (of at least
// `want` bytes up to the largest write) when there is none. Answers how
// many bytes were taken.
int64_t Gather(WebRequestAsyncFile *object, const uint8_t *bytes, int64_t length, int64_t want) {
  if (object->gather == nullptr) {
    int64_t size = std::max(object->next_gather_size, std::min(want, kMaxWrite));
    object->gather = TakeGather(size);
    object->gather_size = size;
  }
  int64_t taken = std::min(length, object->gather_size - object->gather_used);
  memcpy(object->gather + object->gather_used, bytes, static_cast<size_t>(taken));
  object->gather_used += taken;
  object->write_offset += taken;
  return taken;
}

// The size of an existing file at path; 0 when there is none.
int64_t ExistingSize(const char *path) {
  int64_t size = 0;
  if (!File_GetPathSize(path, &size)) return 0;
  return size;
}

// Decides where the download starts; the target itself is opened by the
// first run of the chain, when the first bytes are handed to it.
void OpenFile(WebRequestAsyncFile *object) {
  MeterRW_ResetCounters(object->meter);
  MeterRW_SetParent(AsyncFile_GetMeterRW(object->file), object->meter);
  bool resuming = object->resume_allowed && object->partial;
  // Only a continued download looks at what is there: a look-up in a folder
  // where other files are being created can wait for the disk, and this is
  // the receiving thread.
  int64_t size = 0;
  if (resuming) size = File_Exists(object->path) ? ExistingSize(object->path) : -1;
  object->start_offset = resuming && size > 0 ? size : 0;
  if (object->start_offset > 0) {
    Class_Log(&object->log, 0, "Existing file being resumed [%s][%lli]", object->path,
              static_cast<long long>(size));
    object->open_flags =
        ASYNCFILE_READ | ASYNCFILE_WRITE | ASYNCFILE_APPEND | ASYNCFILE_WRITE_THROUGH;
  } else {
    Class_Log(&object->log, 0, "New file being created [%s][%lli]", object->path,
              static_cast<long long>(size));
    object->open_flags = ASYNCFILE_WRITE | ASYNCFILE_WRITE_THROUGH;
  }
  object->write_offset = object->start_offset;
  object->next_gather_size = FirstGatherSize(object->expected_size);
  __atomic_store_n(&object->bytes_written, 0, __ATOMIC_RELEASE);
  long long start_kib = static_cast<long long>(object->start_offset / 1024);
  Class_Log(&object->log, 0, "Start file [%s] [S:%llik] [E:%llik] [P:%llik]", object->path,
            start_kib, start_kib, start_kib);
  object->opened = 1;
  object->open_started = 0;
  __atomic_store_n(&object->open_failed, 0, __ATOMIC_SEQ_CST);
}

bool EndsWithSeparator(const char *text) {
  size_t length = strlen(text);
  return length > 0 && Platform_IsPathSeparator(text[length - 1]);
}

} // namespace

bool WebRequestAsyncFile_IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name)
    if (Platform_IsPathSeparator(ch) || ch == '\0') return false;
  return true;
}

WebRequestAsyncFile *WebRequestAsyncFile_Create() {
  WebRequestAsyncFile *object =
      KVT_CLASS_CREATE(WebRequestAsyncFile, WEBREQUESTASYNCFILE_CLASS_ID, DeleteObject);
  Class_GenerateInstanceId(object->header.InstanceId);
  Class_InitLogHeader(&object->log, "WebRequestAsyncFile", nullptr);
  object->meter = MeterRW_Create();
  object->start_offset = -1;
  object->expected_size = -1;
  return object;
}

WebRequestAsyncFile *WebRequestAsyncFile_AddRef(WebRequestAsyncFile *object) {
  return static_cast<WebRequestAsyncFile *>(Class_AddRef(Check(object)));
}

bool WebRequestAsyncFile_Release(WebRequestAsyncFile **object) {
  KVT_CHECK_POINTER(object);
  return KVT_RELEASE_CLASS(object, WEBREQUESTASYNCFILE_CLASS_ID);
}

bool WebRequestAsyncFile_SetPath(WebRequestAsyncFile *object, const char *path) {
  Check(object);
  KVT_CHECK_POINTER(path);
  size_t length = strlen(path);
  if (length >= sizeof(object->path)) {
    Class_Print(&object->log, "Path too long [%.64s...]", path);
    return false;
  }
  memcpy(object->path, path, length + 1);
  if (!object->opened) object->start_offset = -1;
  return true;
}

const char *WebRequestAsyncFile_GetPath(WebRequestAsyncFile *object) { return Check(object)->path; }

MeterRW *WebRequestAsyncFile_GetMeterRW(WebRequestAsyncFile *object) {
  return Check(object)->meter;
}

bool WebRequestAsyncFile_GetResume(WebRequestAsyncFile *object) {
  return Check(object)->resume_allowed != 0;
}

int64_t WebRequestAsyncFile_GetBytesWritten(WebRequestAsyncFile *object) {
  return __atomic_load_n(&Check(object)->bytes_written, __ATOMIC_ACQUIRE);
}

bool WebRequestAsyncFile_GetStartOffset(WebRequestAsyncFile *object, int64_t *offset) {
  Check(object);
  KVT_CHECK_POINTER(offset);
  *offset = object->start_offset;
  return object->start_offset != -1;
}

void WebRequestAsyncFile_SetResume(WebRequestAsyncFile *object, bool resume) {
  Check(object)->resume_allowed = resume ? 1 : 0;
}

void WebRequestAsyncFile_SetPartial(WebRequestAsyncFile *object, bool partial) {
  Check(object)->partial = partial ? 1 : 0;
}

void WebRequestAsyncFile_SetKeepFileTime(WebRequestAsyncFile *object, bool keep) {
  Check(object)->keep_file_time = keep ? 1 : 0;
}

void WebRequestAsyncFile_SetExpectedSize(WebRequestAsyncFile *object, int64_t bytes) {
  Check(object)->expected_size = bytes > 0 ? bytes : -1;
}

void WebRequestAsyncFile_SetVerbose(WebRequestAsyncFile *object, bool verbose) {
  __atomic_store_n(&Check(object)->log.log_level, verbose ? kLevelEverything : -1,
                   __ATOMIC_RELEASE);
}

void WebRequestAsyncFile_SetErrorCallback(WebRequestAsyncFile *object, void *user,
                                          WebRequestAsyncFileErrorCallback function) {
  Check(object);
  if (function == nullptr)
    Callback_Clear(&object->error_callback);
  else
    Callback_Set(&object->error_callback, false, user, reinterpret_cast<void *>(function));
}

bool WebRequestAsyncFile_IsOpen(WebRequestAsyncFile *object) {
  return Check(object)->opened != 0;
}

int32_t WebRequestAsyncFile_GetPendingWriteCount(WebRequestAsyncFile *object) {
  return LoadAtomic(&Check(object)->queued);
}

bool WebRequestAsyncFile_BeginComplete(WebRequestAsyncFile *object, void (*wake)()) {
  if (!WebRequestAsyncFile_IsOpen(object)) return false;
  SubmitGathered(object);
  EnsureOpenStarted(object);
  __atomic_store_n(&object->wake, wake, __ATOMIC_RELEASE);
  __atomic_store_n(&object->complete_state, COMPLETE_ASKED, __ATOMIC_SEQ_CST);
  // Either the last write's completion (or the open) sees the request, or
  // this sees the queue empty; the swap lets only one of them start it.
  if (LoadAtomic(&object->queued) == 0 && !ChainBusy(object)) TryStartComplete(object);
  return true;
}

bool WebRequestAsyncFile_IsComplete(WebRequestAsyncFile *object) {
  return LoadAtomic(&Check(object)->complete_state) == COMPLETE_DONE;
}

void WebRequestAsyncFile_WatchDrain(WebRequestAsyncFile *object, int32_t limit, void (*wake)()) {
  Check(object);
  SubmitGathered(object);
  __atomic_store_n(&object->wake, wake, __ATOMIC_RELEASE);
  __atomic_store_n(&object->drain_limit, limit, __ATOMIC_SEQ_CST);
  // The queue may have drained before the watch was set.
  if (LoadAtomic(&object->queued) < limit && SwapAtomic(&object->drain_limit, limit, 0) &&
      wake != nullptr)
    wake();
}

int64_t WebRequestAsyncFile_GetBacklogBytes() {
  return __atomic_load_n(&g_backlog.bytes, __ATOMIC_SEQ_CST);
}

void WebRequestAsyncFile_WatchBacklog(int64_t limit, void (*wake)()) {
  __atomic_store_n(&g_backlog.wake, wake, __ATOMIC_RELEASE);
  __atomic_store_n(&g_backlog.limit, limit, __ATOMIC_SEQ_CST);
  // The backlog may have drained before the watch was set.
  if (WebRequestAsyncFile_GetBacklogBytes() < limit && TakeBacklogWatch(limit)) CallBacklogWake();
}

bool WebRequestAsyncFile_HasPendingWrites(WebRequestAsyncFile *object) {
  return WebRequestAsyncFile_GetPendingWriteCount(object) > 0;
}

void WebRequestAsyncFile_ApplyResponseHeaders(WebRequestAsyncFile *object,
                                              std::string_view headers) {
  Check(object);
  if (headers.empty()) return;
  std::string_view cursor = headers;
  std::string_view value;
  if (WebGet_FindHeader(&cursor, "Content-Disposition", &value) && !value.empty() &&
      (object->path[0] == '\0' || EndsWithSeparator(object->path))) {
    char name[WEBREQUESTASYNCFILE_PATH_SIZE];
    if (WebGet_HeaderValueExtractParameter(value, "filename", name, sizeof(name))) {
      // Only the name part of what the server says: it never leaves the folder.
      const char *base = name;
      Path_FindName(name, &base);
      if (WebRequestAsyncFile_IsPlainName(base)) {
        size_t used = strlen(object->path);
        size_t length = strlen(base);
        if (used + length < sizeof(object->path))
          memcpy(object->path + used, base, length + 1);
      } else {
        Class_Print(&object->log, "Ignored file name [%s]", name);
      }
    }
  }
  cursor = headers;
  if (WebGet_FindHeader(&cursor, "Last-Modified", &value) && !value.empty()) {
    std::string text(value.substr(0, value.find_first_of("\r\n")));
    object->modified_time = Core_ParseDate(text.c_str());
  }
}

bool WebRequestAsyncFile_Write(WebRequestAsyncFile *object, const void *data, int64_t length,
                               int64_t *written) {
  Check(object);
  KVT_CHECK_POINTER(written);
  *written = 0;
  if (object->file == nullptr) object->file = AsyncFile_Create();
  if (!object->opened) OpenFile(object);
  // The target could not be opened: the transfer stops (the error went to
  // the error callback).
  if (LoadAtomic(&object->open_failed) != 0) return false;
  if (length > 0) KVT_CHECK_POINTER(data);
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  for (int64_t done = 0; done < length;) {
    // Pieces of the largest write count as blocks of their own.
    int64_t piece_end = std::min(length, done + kMaxWrite);
    int32_t units = static_cast<int32_t>(std::max<int64_t>(1, (piece_end - done + kBlockUnit - 1) / kBlockUnit));
    __atomic_add_fetch(&object->queued, units, __ATOMIC_SEQ_CST);
    while (done < piece_end) {
      done += Gather(object, bytes + done, piece_end - done, piece_end - done);
      if (done == piece_end) object->gather_blocks += units;
      if (object->gather_used == object->gather_size) SubmitGathered(object);
    }
  }
  *written = length;
  return true;
}

bool WebRequestAsyncFile_Close(WebRequestAsyncFile *object) {
  Check(object);
  if (object->file == nullptr) {
    Callback_Clear(&object->error_callback);
    return true;
  }
  // The writes complete on worker threads; nothing else is to be done here
  // until they have, nor while a completion works on the file. The chain
  // stays busy until its last write counted itself.
  SubmitGathered(object);
  EnsureOpenStarted(object);
  while (LoadAtomic(&object->queued) > 0 || ChainBusy(object) ||
         AsyncFile_HasPendingWrites(object->file))
    Platform_Yield();
  SwapAtomic(&object->complete_state, COMPLETE_ASKED, COMPLETE_NONE);
  while (LoadAtomic(&object->complete_state) == COMPLETE_RUNNING) Platform_Yield();
  bool stamped = LoadAtomic(&object->complete_state) == COMPLETE_DONE;
  __atomic_store_n(&object->complete_state, COMPLETE_NONE, __ATOMIC_SEQ_CST);
  __atomic_store_n(&object->drain_limit, 0, __ATOMIC_SEQ_CST);
  if (!stamped && AsyncFile_IsOpen(object->file) && !object->keep_file_time &&
      object->modified_time > 0 && !AsyncFile_SetModifiedTime(object->file, object->modified_time))
    ReportError(object, AsyncFile_GetLastError(object->file));
  Callback_Clear(&object->error_callback);
  MeterRW_SetParent(AsyncFile_GetMeterRW(object->file), nullptr);
  AsyncFile_Close(object->file);
  AsyncFile_Release(&object->file);
  object->opened = object->open_started = 0;
  __atomic_store_n(&object->open_failed, 0, __ATOMIC_SEQ_CST);
  return true;
}
