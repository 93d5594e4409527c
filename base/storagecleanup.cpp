// The storage cleanup (see the header).
#include "base/storagecleanup.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/piecelist.h"
#include "base/storage.h"
#include "base/storagefile.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/linux/clock.h"
#include "core/linux/platform-file.h"
#include "core/thread.h"

// Walks the old metafile and erases from the storage each entry the new content lacks. Start picks
// file or piece mode and indexes what the new content keeps; each Process call then runs one slice
// that either counts an entry as done or makes an item and starts its erase. The storage reports
// back to EraseDone, which finishes the item, starts the erase again at once, or posts a later
// retry. The item list and counters carry no lock, so the storage's event queue, the cleanup's own
// queue and the Process calls must all run on one thread. The metafiles, storage and queue have to
// be set before Start.
static const char kModule[] = "base/storagecleanup";

namespace {

#define CHECK_CLEANUP(cleanup) KVT_CHECK_CLASS((cleanup), STORAGECLEANUP_CLASS_ID)

constexpr double kTimeSlice = 0.1;
constexpr int32_t kMinSamples = 20;
constexpr int32_t kTrimFrom = 70;
constexpr int32_t kTrim = 25;
constexpr int32_t kPathSize = 4096;

// Text beyond 511 characters is cut. The finished line goes on through "%s", so a percent sign in
// a file name is not taken as a format.
void Log(StorageCleanup *cleanup, const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (cleanup->log_function != nullptr) cleanup->log_function(cleanup->log_user, "%s", line);
  else KVT_LOG(LOG_DEBUG, 0, "StorageCleanup %s", line);
}

int32_t InFlight(StorageCleanup *cleanup) { return static_cast<int32_t>(cleanup->data.items.size()); }

// Declared ahead because the two call each other: StartErase hands EraseDone to the storage, and
// EraseDone comes back to StartErase through Act.
void EraseDone(Storage *storage, void *user, void *subject, int32_t code, int32_t code_ex);

// Runs for the first attempt and for each retry. The start time is set anew, so the sample taken
// at the end covers the last attempt only, not earlier failures or the wait between them.
void StartErase(CleanupItem *item) {
  StorageCleanup *cleanup = item->cleanup;
  item->start_time = Time_GetMonotonicSeconds();
  if (cleanup->piece_mode)
    Storage_ErasePiece(cleanup->storage, item->old_metafile, item->number, item, EraseDone);
  else
    Storage_EraseFile(cleanup->storage, MetaFile_GetFileList(item->old_metafile), item->entry, item, EraseDone);
}

// The number is next_id as it stands, so a step must call this before it advances the counter.
void NewItem(StorageCleanup *cleanup, FileEntry *entry) {
  CleanupItem *item = new CleanupItem{CLEANUPITEM_RECORD_TAG, cleanup, 0, cleanup->next_id, nullptr, entry, false};
  Class_AddRef(cleanup);
  // The item holds the old metafile itself, so its number and entry still belong to the right
  // lists if the owner sets another old metafile while the erase or a retry is pending.
  MetaFile_Assign(&item->old_metafile, cleanup->old_metafile);
  // Listed before the erase starts, so that the item already counts as in flight and FreeItem can
  // find it whenever the completion arrives.
  cleanup->data.items.push_back(item);
  StartErase(item);
}

// Drops the item's reference on the cleanup last, since that may be the final one and delete the
// cleanup. Callers must not touch the cleanup afterwards unless they hold a reference of their
// own.
void FreeItem(CleanupItem *item) {
  StorageCleanup *cleanup = item->cleanup;
  cleanup->data.items.remove(item);
  MetaFile_Assign(&item->old_metafile, nullptr);
  item->tag = 0;
  delete item;
  StorageCleanup_Release(&cleanup);
}

// A ring of the last 100 times, while sample_count keeps growing past it. After 130 samples the
// next slot is 30, which holds the oldest value.
void AddSample(StorageCleanup *cleanup, double seconds) {
  cleanup->samples[cleanup->sample_next] = seconds;
  cleanup->sample_next = (cleanup->sample_next + 1) % STORAGECLEANUP_SAMPLES;
  cleanup->sample_count++;
}

// An erase that finished, or a failure the owner let go: both count as
// erased, as the owner's progress figures expect.
void FinishItem(CleanupItem *item) {
  StorageCleanup *cleanup = item->cleanup;
  AddSample(cleanup, Time_GetMonotonicSeconds() - item->start_time);
  cleanup->files_erased++;
  cleanup->items_complete++;
  // Read before FreeItem, which may release the last reference on the cleanup. The wake comes
  // after the item has left the list, so the owner's next Process sees the free place or, at the
  // end of the walk, can complete.
  uint32_t owner = cleanup->owner_thread;
  FreeItem(item);
  Thread_Wake(owner);
}

// Requeue and retry do the same here; whether to wait was settled in EraseDone. A response outside
// the three known ones aborts.
void Act(CleanupItem *item, int32_t response) {
  switch (response) {
  case STORAGECLEANUP_RESPONSE_REQUEUE:
  case STORAGECLEANUP_RESPONSE_RETRY:
    StartErase(item);
    return;
  case STORAGECLEANUP_RESPONSE_IGNORE:
    FinishItem(item);
    return;
  default:
    KVT_ABORT("Unhandled StorageCleanup error response (%d)", response);
  }
}

// Posted by value as the event's data and copied back out in DelayedActionEvent. The response is
// never ignore, because EraseDone acts on that one at once.
struct DelayedAction {
  CleanupItem *item;
  int32_t response;
};

void DelayedActionEvent(void *, void *data) {
  DelayedAction action;
  std::memcpy(&action, data, sizeof(action));
  // Cleared before acting: Stop frees the items marked as waiting, and once the erase runs again
  // the item belongs to its completion.
  action.item->waiting = false;
  if (action.item->cleanup->stopped) {
    FreeItem(action.item);
    return;
  }
  Act(action.item, action.response);
}

void EraseDone(Storage *, void *user, void *, int32_t code, int32_t code_ex) {
  CleanupItem *item = static_cast<CleanupItem *>(user);
  if (item->tag != CLEANUPITEM_RECORD_TAG) KVT_ABORT("Assertion failed (%s) Bad cleanup item", "Item->Tag");
  StorageCleanup *cleanup = item->cleanup;
  // Success is handled before the stop check, so an erase that succeeds after a stop still counts
  // as erased. A failure after a stop only frees the item and does not ask the owner.
  if (code == 0) {
    FinishItem(item);
    return;
  }
  if (cleanup->stopped) {
    FreeItem(item);
    return;
  }
  // An item of an earlier run may outlive a restart that sized the counts anew.
  int32_t spare = 0;
  // A number outside the present counts, including a negative one that turns into a huge size_t,
  // falls back to the local spare counter.
  size_t slot = static_cast<size_t>(item->number);
  int32_t &errors = slot < cleanup->data.error_counts.size() ? cleanup->data.error_counts[slot] : spare;
  double resume = 0;
  // These defaults hold when no callback is set: a resume time of 0 already lies in the past, so
  // the erase starts again at once.
  int32_t response = STORAGECLEANUP_RESPONSE_RETRY;
  void *owner = nullptr;
  void *function = nullptr;
  if (Callback_Get(&cleanup->error_callback, &owner, &function))
    response = reinterpret_cast<StorageCleanupErrorFunction>(function)(cleanup, owner, errors, item->number, code,
                                                                       code_ex, &resume);
  // Raised after the callback, which therefore sees 0 at an item's first failure and 1 at its
  // second. An ignored failure is not counted.
  if (response != STORAGECLEANUP_RESPONSE_IGNORE) errors++;
  // The resume time is on the monotonic clock. With the clock at 500 and a resume time of 530 the
  // item waits 30 seconds; it stays in the list meanwhile and takes up one of the places in
  // flight.
  if (response == STORAGECLEANUP_RESPONSE_IGNORE || resume <= Time_GetMonotonicSeconds()) {
    Act(item, response);
    return;
  }
  // A NULL queue is the main thread's, as everywhere.
  DelayedAction action{item, response};
  item->waiting = true;
  EventQueue_PostAt(cleanup->event_queue, cleanup, resume, &action, sizeof(action), DelayedActionEvent);
}

// Whether the new content keeps the old file: its exact name, or a name
// equal up to case that reaches the same file in the storage.
bool Keeps(StorageCleanup *cleanup, FileEntry *old_entry) {
  if (cleanup->data.new_names.count(old_entry->name) > 0) return true;
  FileEntry *new_entry = nullptr;
  FileIndex *index = MetaFile_GetFileIndex(cleanup->new_metafile);
  if (index == nullptr || !FileIndex_FindByName(index, old_entry->name.c_str(), &new_entry, nullptr) ||
      new_entry == nullptr)
    return false;
  const StorageSource *table = nullptr;
  // Only the whole-file source can give paths to compare. With any other source a name that
  // differs in case is treated as a different file.
  if (!Storage_GetSourceTable(cleanup->storage, &table) || table != &StorageFile_Interface) return false;
  void *source = Storage_GetSourceObject(cleanup->storage);
  char old_path[kPathSize];
  char new_path[kPathSize];
  if (!StorageFile_GetFilePath(source, MetaFile_GetFileList(cleanup->old_metafile), old_entry, old_path,
                               sizeof(old_path)) ||
      !StorageFile_GetFilePath(source, MetaFile_GetFileList(cleanup->new_metafile), new_entry, new_path,
                               sizeof(new_path)))
    return false;
  // If both names reach one file, erasing the old name would remove the new content's file as
  // well.
  if (Platform_IsSameFile(old_path, new_path)) return true;
  Log(cleanup, "Name differs in case only (%s) (%s)", old_entry->name.c_str(), new_entry->name.c_str());
  return false;
}

// Reached on a Process call after the last entry was handed out. While erases or retries are
// pending it does nothing, and a later call tries again, so complete is set only with an empty
// list.
void FinishWalk(StorageCleanup *cleanup) {
  if (InFlight(cleanup) > 0) return;
  cleanup->alive = false;
  cleanup->complete = true;
}

void FileStep(StorageCleanup *cleanup) {
  double deadline = Time_GetMonotonicSeconds() + cleanup->time_slice;
  if (cleanup->file_cursor == nullptr) {
    FinishWalk(cleanup);
    return;
  }
  FileList *list = MetaFile_GetFileList(cleanup->old_metafile);
  // Kept entries start no erase and pass through quickly, so one call may cover many of them. The
  // deadline is tested after an entry, so a slice gets through at least one when a place is free;
  // a time slice of 0 or less means no deadline.
  while (InFlight(cleanup) <= cleanup->limit) {
    FileEntry *entry = cleanup->file_cursor;
    if (Keeps(cleanup, entry)) cleanup->items_complete++;
    else NewItem(cleanup, entry);
    FileEntry *next = nullptr;
    if (!FileList_GetNext(list, entry, &next)) next = nullptr;
    cleanup->file_cursor = next;
    // Counts kept files too, so a file's number is its position in the old list, which is also its
    // index in error_counts.
    cleanup->next_id++;
    if (next == nullptr) return;
    if (cleanup->time_slice > 0 && Time_GetMonotonicSeconds() > deadline) return;
  }
}

// The raw digest bytes serve as a set key; the string carries its length, so zero bytes inside a
// digest do no harm.
std::string DigestOf(PieceList *list, int32_t index) {
  int32_t length = PieceList_GetDigestLength(list);
  std::string digest(static_cast<size_t>(std::max(length, 0)), '\0');
  if (length > 0) PieceList_GetDigest(list, index, reinterpret_cast<uint8_t *>(digest.data()), length);
  return digest;
}

void PieceStep(StorageCleanup *cleanup) {
  double deadline = Time_GetMonotonicSeconds() + cleanup->time_slice;
  if (cleanup->next_id >= cleanup->items_total) {
    FinishWalk(cleanup);
    return;
  }
  PieceList *old_pieces = MetaFile_GetPieceList(cleanup->old_metafile);
  while (InFlight(cleanup) <= cleanup->limit) {
    // Position plays no part: old piece 7 is kept if its digest belongs to new piece 2.
    if (cleanup->data.new_digests.count(DigestOf(old_pieces, cleanup->next_id)) > 0) cleanup->items_complete++;
    else NewItem(cleanup, nullptr);
    cleanup->next_id++;
    if (cleanup->next_id >= cleanup->items_total) return;
    if (cleanup->time_slice > 0 && Time_GetMonotonicSeconds() > deadline) return;
  }
}

// Compares the type name, so a new source that stores single pieces has to be added here, or its
// storage would be cleaned file by file.
bool IsPieceSource(Storage *storage) {
  const StorageSource *table = nullptr;
  if (storage == nullptr || !Storage_GetSourceTable(storage, &table) || table == nullptr) return false;
  const char *type = Storage_TypeName(table);
  return type != nullptr && (std::strcmp(type, "filePiece") == 0 || std::strcmp(type, "httpPiece") == 0);
}

// What the new content keeps, looked up once per start: exact names, and
// digests (a search of the piece list per old piece would grow with the
// square of the piece count).
void IndexNewContent(StorageCleanup *cleanup) {
  // Both sets are emptied, so nothing kept by an earlier run carries over. They are a snapshot: a
  // new metafile set after Start does not change them.
  cleanup->data.new_names.clear();
  cleanup->data.new_digests.clear();
  if (cleanup->new_metafile == nullptr) return;
  if (cleanup->piece_mode) {
    PieceList *pieces = MetaFile_GetPieceList(cleanup->new_metafile);
    int32_t total = pieces != nullptr ? PieceList_GetPieceTotal(pieces) : 0;
    for (int32_t k = 0; k < total; ++k) cleanup->data.new_digests.insert(DigestOf(pieces, k));
    return;
  }
  FileList *files = MetaFile_GetFileList(cleanup->new_metafile);
  FileEntry *entry = nullptr;
  for (bool more = files != nullptr && FileList_GetFirst(files, &entry); more && entry != nullptr;
       more = FileList_GetNext(files, entry, &entry))
    cleanup->data.new_names.insert(entry->name);
}

// Runs when the last reference goes. Each item holds one, so no item is left by then.
void Delete(void *address) {
  StorageCleanup **pointer = static_cast<StorageCleanup **>(address);
  StorageCleanup *cleanup = *pointer;
  MetaFile_Assign(&cleanup->old_metafile, nullptr);
  MetaFile_Assign(&cleanup->new_metafile, nullptr);
  MetaFile_Assign(&cleanup->empty_metafile, nullptr);
  if (cleanup->storage != nullptr) Storage_Release(&cleanup->storage);
  if (cleanup->event_queue != nullptr) EventQueue_Release(&cleanup->event_queue);
  Callback_Clear(&cleanup->error_callback);
  // The data was built by placement new in Create, so its destructor must be called by hand before
  // the memory is freed.
  cleanup->data.~StorageCleanupData();
  KVT_FREE(cleanup);
  *pointer = nullptr;
}

} // namespace

StorageCleanup *StorageCleanup_Create() {
  StorageCleanup *cleanup = KVT_CLASS_CREATE(StorageCleanup, STORAGECLEANUP_CLASS_ID, Delete);
  new (&cleanup->data) StorageCleanupData();
  cleanup->limit = STORAGECLEANUP_LIMIT;
  cleanup->time_slice = kTimeSlice;
  cleanup->empty_metafile = MetaFile_Create();
  // The creating thread is the one FinishItem wakes, so create the cleanup on the thread that will
  // call Process.
  cleanup->owner_thread = Thread_GetCurrentId();
  return cleanup;
}

bool StorageCleanup_Release(StorageCleanup **cleanup) { return KVT_RELEASE_CLASS(cleanup, STORAGECLEANUP_CLASS_ID); }

bool StorageCleanup_SetLogCallback(StorageCleanup *cleanup, void *user, StorageCleanupLogFunction function) {
  CHECK_CLEANUP(cleanup);
  cleanup->log_user = user;
  cleanup->log_function = function;
  return true;
}

bool StorageCleanup_SetEventQueue(StorageCleanup *cleanup, EventQueue *queue) {
  CHECK_CLEANUP(cleanup);
  EventQueue_Assign(&cleanup->event_queue, queue);
  return true;
}

bool StorageCleanup_SetStorage(StorageCleanup *cleanup, Storage *storage) {
  CHECK_CLEANUP(cleanup);
  Storage_Assign(&cleanup->storage, storage);
  return true;
}

bool StorageCleanup_SetOldMetaFile(StorageCleanup *cleanup, MetaFile *metafile) {
  CHECK_CLEANUP(cleanup);
  MetaFile_Assign(&cleanup->old_metafile, metafile);
  return true;
}

bool StorageCleanup_SetNewMetaFile(StorageCleanup *cleanup, MetaFile *metafile) {
  CHECK_CLEANUP(cleanup);
  MetaFile_Assign(&cleanup->new_metafile, metafile);
  return true;
}

bool StorageCleanup_SetEraseAll(StorageCleanup *cleanup) {
  CHECK_CLEANUP(cleanup);
  MetaFile_Assign(&cleanup->new_metafile, cleanup->empty_metafile);
  return true;
}

bool StorageCleanup_SetErrorCallback(StorageCleanup *cleanup, void *user, StorageCleanupErrorFunction function) {
  CHECK_CLEANUP(cleanup);
  return Callback_Set(&cleanup->error_callback, false, user, reinterpret_cast<void *>(function));
}

bool StorageCleanup_Start(StorageCleanup *cleanup) {
  CHECK_CLEANUP(cleanup);
  if (cleanup->alive) KVT_ABORT("Assertion failed (%s) Cleanup already running", "!StorageCleanup->Alive");
  KVT_CHECK_POINTER(cleanup->old_metafile);
  KVT_CHECK_POINTER(cleanup->storage);
  cleanup->data.error_counts.clear();
  // Must come before the total and IndexNewContent, which both depend on the mode.
  cleanup->piece_mode = IsPieceSource(cleanup->storage);
  cleanup->file_cursor = nullptr;
  if (cleanup->piece_mode) {
    cleanup->items_total = PieceList_GetPieceTotal(MetaFile_GetPieceList(cleanup->old_metafile));
  } else {
    FileList *files = MetaFile_GetFileList(cleanup->old_metafile);
    FileEntry *first = nullptr;
    if (FileList_GetFirst(files, &first)) cleanup->file_cursor = first;
    cleanup->items_total = FileList_GetCount(files);
  }
  if (cleanup->items_total > 0) cleanup->data.error_counts.assign(static_cast<size_t>(cleanup->items_total), 0);
  IndexNewContent(cleanup);
  cleanup->next_id = 0;
  cleanup->alive = true;
  cleanup->complete = false;
  cleanup->stopped = false;
  return true;
}

bool StorageCleanup_Stop(StorageCleanup *cleanup) {
  CHECK_CLEANUP(cleanup);
  cleanup->stopped = true;
  cleanup->alive = false;
  // Retries waiting in the queue are dropped now; erases in flight still
  // come back and free their items then.
  EventQueue_Cancel(cleanup->event_queue, cleanup);
  // Gathered first because FreeItem removes items from the very list this loop walks.
  std::vector<CleanupItem *> waiting;
  for (CleanupItem *item : cleanup->data.items)
    if (item->waiting) waiting.push_back(item);
  // Each FreeItem gives back a reference; this one keeps the cleanup alive until the loop is over.
  Class_AddRef(cleanup);
  for (CleanupItem *item : waiting) FreeItem(item);
  StorageCleanup_Release(&cleanup);
  return true;
}

// Harmless to call when idle, complete or stopped: it then does nothing and returns true.
bool StorageCleanup_Process(StorageCleanup *cleanup) {
  CHECK_CLEANUP(cleanup);
  if (!StorageCleanup_IsActive(cleanup) || cleanup->stopped) return true;
  if (cleanup->piece_mode) PieceStep(cleanup);
  else FileStep(cleanup);
  return true;
}

// After a stop this stays true until the last erase in flight has come back, although Process no
// longer does any work.
bool StorageCleanup_IsActive(StorageCleanup *cleanup) {
  CHECK_CLEANUP(cleanup);
  if (cleanup->complete) return false;
  if (InFlight(cleanup) > 0) return true;
  return cleanup->alive;
}

bool StorageCleanup_IsComplete(StorageCleanup *cleanup) {
  CHECK_CLEANUP(cleanup);
  return cleanup->complete;
}

int32_t StorageCleanup_GetInFlight(StorageCleanup *cleanup) {
  CHECK_CLEANUP(cleanup);
  return InFlight(cleanup);
}

bool StorageCleanup_GetItemAverageTime(StorageCleanup *cleanup, double *seconds) {
  CHECK_CLEANUP(cleanup);
  KVT_CHECK_POINTER(seconds);
  *seconds = 0;
  if (cleanup->sample_count < kMinSamples) return false;
  int32_t m = std::min(cleanup->sample_count, static_cast<int32_t>(STORAGECLEANUP_SAMPLES));
  double values[STORAGECLEANUP_SAMPLES];
  // A copy, since nth_element reorders its input and the ring must keep its order. The ring fills
  // from slot 0, so the first m entries are the valid ones.
  std::copy(cleanup->samples, cleanup->samples + m, values);
  double sum = 0;
  if (m < kTrimFrom) {
    for (int32_t i = 0; i < m; ++i) sum += values[i];
    *seconds = sum / m;
    return true;
  }
  // The 25 smallest first and the 25 largest last; the mean of those between.
  std::nth_element(values, values + kTrim, values + m);
  // Starts behind the 25 smallest so they stay in place. With 70 samples the middle 20 are
  // averaged, with 100 the middle 50.
  std::nth_element(values + kTrim, values + m - kTrim, values + m);
  for (int32_t i = kTrim; i < m - kTrim; ++i) sum += values[i];
  *seconds = sum / (m - 2 * kTrim);
  return true;
}

bool StorageCleanup_GetRemainingTime(StorageCleanup *cleanup, double *seconds) {
  CHECK_CLEANUP(cleanup);
  KVT_CHECK_POINTER(seconds);
  double average = 0;
  if (!StorageCleanup_GetItemAverageTime(cleanup, &average)) {
    *seconds = -1;
    return false;
  }
  // Assumes the limit's number of erases run side by side: 200 items left at 0.5 seconds each with
  // a limit of 10 give 10 seconds.
  int32_t limit = cleanup->limit < 2 ? 1 : cleanup->limit;
  *seconds = (cleanup->items_total - cleanup->items_complete) * average / limit;
  return true;
}

bool StorageCleanup_GetStatus(StorageCleanup *cleanup, Dictionary *dict) {
  CHECK_CLEANUP(cleanup);
  KVT_CHECK_POINTER(dict);
  double progress = cleanup->items_total < 1 ? 0.0 : static_cast<double>(cleanup->items_complete) / cleanup->items_total;
  progress = std::clamp(progress, 0.0, 1.0);
  // Below 20 samples both calls return false, and the status shows an average of 0 and a remaining
  // time of -1.
  double average = 0;
  StorageCleanup_GetItemAverageTime(cleanup, &average);
  double remaining = -1;
  StorageCleanup_GetRemainingTime(cleanup, &remaining);
  Dictionary_AddFloat64(dict, "progress", progress, nullptr);
  Dictionary_AddInt64(dict, "itemsTotal", cleanup->items_total, nullptr);
  Dictionary_AddInt64(dict, "itemsComplete", cleanup->items_complete, nullptr);
  // Counts finished erases in piece mode too; itemsComplete also includes the entries that were
  // kept.
  Dictionary_AddInt64(dict, "filesErased", cleanup->files_erased, nullptr);
  Dictionary_AddFloat64(dict, "itemAverageTime", average, nullptr);
  Dictionary_AddFloat64(dict, "remainingTime", remaining, nullptr);
  return true;
}
