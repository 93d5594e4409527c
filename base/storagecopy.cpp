// The storage copy engine (see the header).
#include "base/storagecopy.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/offsetcache.h"
#include "base/piecelist.h"
#include "base/piecequeue.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/bitfield.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "base/storageclock.h"
#include "core/str.h"
#include "core/thread.h"

// Brings the pieces of a target metafile into a local or pending storage and then completes its
// files. StorageCopy_Process drives it: the piece queue hands out requests, each request walks
// through numbered states in RunState and RunHandler, and storage completions come back through
// OnStorageDone to move it on. Failures go to the owner's error callback, whose answer retries,
// requeues or ignores them. Files are completed in list order once their pieces are done, and the
// copy is complete when both pieces and files are. Settings come first, then
// StorageCopy_Configure, StorageCopy_Start and repeated Process calls; StorageCopy_Stop has to
// come before StorageCopy_Reset, which aborts on an active copy.
static const char kModule[] = "base/storagecopy";

namespace {

#define CHECK_COPY(copy) KVT_CHECK_CLASS((copy), STORAGECOPY_CLASS_ID)

// Mask bits that CountMasked looks at in one Process call, so that a large mask does not hold up a
// single pass.
constexpr int32_t kMaskStep = 1000;
// Samples dropped at each end of the sorted range by StorageCopy_GetPieceAverageTime.
constexpr int32_t kTrim = 25;
constexpr int32_t kMinSamples = 20;
// Has to stay above twice kTrim, since the trimmed mean divides by the count less 50. At 70
// samples, 20 remain, as many as kMinSamples asks for.
constexpr int32_t kTrimFrom = 70;

// A line is cut at 511 characters by vsnprintf. The finished text is passed on as an argument of
// "%s", so a percent sign in it is not taken as a format again.
void Log(StorageCopy *copy, const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (copy->log_function != nullptr) copy->log_function(copy->log_user, "%s", line);
  else KVT_LOG(LOG_DEBUG, 0, "StorageCopy %s", line);
}

// The queue's lines go to the copy's log.
void QueueLog(void *user, const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  Log(static_cast<StorageCopy *>(user), "%s", line);
}

// The records are owned by the list through plain pointers, so clearing the list alone would leak
// them.
void FreeRecords(StorageCopy *copy) {
  for (FileComplete *record : copy->data.pending_files) delete record;
  copy->data.pending_files.clear();
}

// Runs when the last reference goes. Each storage operation in flight holds a reference of its
// own, so none is outstanding here.
void Delete(void *address) {
  StorageCopy **pointer = static_cast<StorageCopy **>(address);
  StorageCopy *copy = *pointer;
  // StorageCopy_Reset aborts on an active copy, so the flag has to drop first.
  copy->alive = false;
  // Needs the piece queue and the event queue, which are therefore released after it.
  StorageCopy_Reset(copy);
  // Released while release_callback is still set, because QueueRelease reads it to hand requests
  // back to the owner.
  PieceQueue_Release(&copy->copy_queue);
  Storage_Assign(&copy->local_storage, nullptr);
  Storage_Assign(&copy->pending_storage, nullptr);
  if (copy->mask != nullptr) BitField_Release(&copy->mask);
  if (copy->source_cache != nullptr) OffsetCache_Release(&copy->source_cache);
  if (copy->event_queue != nullptr) EventQueue_Release(&copy->event_queue);
  Callback_Clear(&copy->error_callback);
  Callback_Clear(&copy->remote_callback);
  Callback_Clear(&copy->acquire_callback);
  Callback_Clear(&copy->release_callback);
  // The counterpart of the placement new in StorageCopy_Create; the members need their destructor
  // run by hand before the memory goes.
  copy->data.~StorageCopyData();
  KVT_FREE(copy);
  *pointer = nullptr;
}

// ---- The queue's callbacks ----------------------------------------------------------------

bool QueueAcquire(PieceQueue *, void *user, StorageRequest **request) {
  StorageCopy *copy = static_cast<StorageCopy *>(user);
  void *owner = nullptr;
  void *function = nullptr;
  // Without an acquire callback there is no source of requests, and false tells the queue that
  // none was had.
  if (!Callback_Get(&copy->acquire_callback, &owner, &function)) return false;
  return reinterpret_cast<StorageCopyAcquireFunction>(function)(copy, owner, request);
}

void QueueRelease(PieceQueue *, void *user, StorageRequest **request) {
  StorageCopy *copy = static_cast<StorageCopy *>(user);
  void *owner = nullptr;
  void *function = nullptr;
  if (Callback_Get(&copy->release_callback, &owner, &function))
    reinterpret_cast<StorageCopyReleaseFunction>(function)(copy, owner, request);
}

// Entry point of a piece: the request the queue has picked enters state 0 and goes on from there
// within the same call until a storage operation is started or the piece is finished.
void QueueStart(PieceQueue *, void *user, StorageRequest *request) {
  StorageCopy_RunState(static_cast<StorageCopy *>(user), request, 0, true, 0, 0);
}

// Sets a flag and nothing more; the next StorageCopy_Process sees it and leaves the queue alone
// from then on.
void QueueComplete(PieceQueue *, void *user) { static_cast<StorageCopy *>(user)->pieces_done = true; }

// ---- Pieces --------------------------------------------------------------------------------

int32_t PieceLengthOf(StorageCopy *copy, int32_t index) {
  int32_t length = 0;
  if (copy->target_metafile != nullptr) MetaFile_GetPieceLength(copy->target_metafile, index, &length);
  return length;
}

// Used for piece writes and file completions alike, so both land in the same storage.
Storage *TargetStorage(StorageCopy *copy) {
  return (copy->flags & STORAGECOPY_FLAG_TO_PENDING) != 0 ? copy->pending_storage : copy->local_storage;
}

// Marks the piece as needing no write. The mark makes NextState end the piece at once, and its
// length counts as complete through bytes_skipped instead of bytes_written.
void Skip(StorageCopy *copy, StorageRequest *request, const char *why) {
  int32_t index = StorageRequest_GetPieceIndex(request);
  Log(copy, "Piece Skipped (%s) (%d)", why, index);
  copy->pieces_skipped++;
  copy->bytes_skipped += PieceLengthOf(copy, index);
  StorageRequest_SetSkipped(request, true);
}

// A ring: once full, the oldest sample is overwritten. sample_count keeps growing past the ring's
// size, so a reader has to cap it at STORAGECOPY_SAMPLES.
void AddSample(StorageCopy *copy, double seconds) {
  copy->samples[copy->sample_next] = seconds;
  copy->sample_next = (copy->sample_next + 1) % STORAGECOPY_SAMPLES;
  copy->sample_count++;
}

// The common end of skipped, written and ignored pieces.
void PieceFinished(StorageCopy *copy, StorageRequest *request) {
  double now = StorageClock_Now();
  copy->piece_complete_last_time = now;
  // Skipped pieces cost little more than a read and would pull the average down, so they give no
  // sample. The first written piece already does, as RunHandler raises pieces_written before it
  // comes here.
  if (!StorageRequest_IsSkipped(request) && copy->pieces_written > 0)
    AddSample(copy, now - StorageRequest_GetStartTime(request));
  // Done before PieceQueue_PieceDone gives the request back, so that it does not carry the retries
  // of this piece into the next one.
  StorageRequest_SetRetryCount(request, 0);
  Log(copy, "Piece Complete (%d)", StorageRequest_GetPieceIndex(request));
  PieceQueue_PieceDone(copy->copy_queue, request);
  // The owner may be waiting; a finished piece can free a request or make a file ready, which
  // takes another Process call to act on.
  Thread_Wake(copy->owner_thread);
}

bool Selected(StorageCopy *copy, int32_t state) {
  // Indexed by state: 1 reads the pending storage, 2 reads the local one, 3 fetches from the
  // remote, 4 writes. State 0 has no flag and is never selected; it is entered through QueueStart.
  static const int32_t kFlagOf[] = {0, STORAGECOPY_FLAG_PENDING, STORAGECOPY_FLAG_LOCAL, STORAGECOPY_FLAG_FETCH,
                                    STORAGECOPY_FLAG_WRITE};
  return (copy->flags & kFlagOf[state]) != 0;
}

// The first selected state after the request's one, or the piece is finished.
void NextState(StorageCopy *copy, StorageRequest *request) {
  // With the default flags (local, fetch, write) state 0 leads to 2. A good read there skips the
  // piece and ends it; an ignored failure leads on to 3, and a good fetch to 4. A skipped request
  // goes straight to PieceFinished.
  if (!StorageRequest_IsSkipped(request)) {
    for (int32_t state = StorageRequest_GetState(request) + 1; state <= 4; ++state) {
      if (Selected(copy, state)) {
        StorageCopy_RunState(copy, request, state, true, 0, 0);
        return;
      }
    }
  }
  PieceFinished(copy, request);
}

// The request's own state tells which step has ended, so nothing may change that state while the
// operation runs.
void OnStorageDone(Storage *, void *user, void *subject, int32_t code, int32_t code_ex) {
  StorageCopy *copy = static_cast<StorageCopy *>(user);
  StorageRequest *request = static_cast<StorageRequest *>(subject);
  StorageCopy_RunState(copy, request, StorageRequest_GetState(request), false, code, code_ex);
  // Last, because dropping this reference may delete the copy.
  Class_Release(&copy); // the reference the operation held
}

void Read(StorageCopy *copy, Storage *storage, StorageRequest *request, OffsetCache *cache = nullptr) {
  // Checked before the reference is taken; the storage is null when, for instance, the remote
  // callback is not set.
  KVT_CHECK_POINTER(storage);
  // Keeps the copy alive until OnStorageDone, which drops it. StorageCopy_Stop does not cancel the
  // operation, so the owner may let go of the copy before it ends.
  Class_AddRef(copy);
  Storage_Read(storage, request, cache, copy, OnStorageDone);
}

// The source cache for the local read of a piece, when the installed piece
// of the same index lies in exactly its places under the same hash: what the
// read finds there is that installed piece's place, whatever it holds.
OffsetCache *SourceCacheFor(StorageCopy *copy, StorageRequest *request) {
  // The cache serves delta copies only, and there has to be an old list to compare the places
  // with.
  if (copy->source_cache == nullptr || copy->old_metafile == nullptr || (copy->flags & STORAGECOPY_FLAG_DELTAS) == 0)
    return nullptr;
  PieceList *old_pieces = MetaFile_GetPieceList(copy->old_metafile);
  PieceList *pieces = MetaFile_GetPieceList(copy->target_metafile);
  // Piece size, hash padding and algorithm must agree as well: with another piece size, the same
  // index would stand for a different range of the content.
  int32_t index = StorageRequest_GetPieceIndex(request);
  if (old_pieces == nullptr || pieces == nullptr || index < 0 || index >= PieceList_GetPieceTotal(old_pieces) ||
      PieceList_GetPieceSize(old_pieces) != PieceList_GetPieceSize(pieces) ||
      PieceList_GetHashPadding(old_pieces) != PieceList_GetHashPadding(pieces) ||
      !String_EqualsIgnoreCase(PieceList_GetAlgorithm(old_pieces), PieceList_GetAlgorithm(pieces)))
    return nullptr;
  // A piece listed as it was is most likely there already: its bytes would
  // only crowd out those a delta is about to read.
  uint8_t digest[PIECELIST_MAX_DIGEST];
  if (!PieceList_GetDigest(pieces, index, digest, sizeof(digest)) ||
      PieceList_IsDigestEqual(old_pieces, index, digest, PieceList_GetDigestLength(pieces)))
    return nullptr;
  // A scratch request laid out from the old metafile, made only to compare its places with those
  // of the real one. It is released whichever way the comparison goes.
  StorageRequest *old_request = StorageRequest_Create();
  StorageRequest_SetMetaFile(old_request, copy->old_metafile);
  bool same = StorageRequest_AddPiece(old_request, index) && StorageRequest_SamePlaces(request, old_request);
  StorageRequest_Release(&old_request);
  return same ? copy->source_cache : nullptr;
}

// Unchanged against the old metafile: a piece of the old list with the same
// digest lies in exactly the same places of the same files.
bool Unchanged(StorageCopy *copy, StorageRequest *request) {
  // Without an old metafile nothing can be shown to be unchanged, and the piece takes the normal
  // path.
  if (copy->old_metafile == nullptr) return false;
  PieceList *old_pieces = MetaFile_GetPieceList(copy->old_metafile);
  PieceList *pieces = MetaFile_GetPieceList(copy->target_metafile);
  if (old_pieces == nullptr || pieces == nullptr || PieceList_GetPieceTotal(old_pieces) == 0 ||
      !String_EqualsIgnoreCase(PieceList_GetAlgorithm(old_pieces), PieceList_GetAlgorithm(pieces)))
    return false;
  uint8_t digest[PIECELIST_MAX_DIGEST];
  int32_t length = PieceList_GetDigestLength(pieces);
  int32_t index = StorageRequest_GetPieceIndex(request);
  if (!PieceList_GetDigest(pieces, index, digest, sizeof(digest))) return false;
  // The piece is looked up by digest, so its index may differ between the lists. Piece 7 may match
  // old piece 5, and it still counts as unchanged if both have the same layout.
  int32_t old_index = -1;
  if (!PieceList_FindDigest(old_pieces, digest, length, &old_index)) return false;
  // The digest alone is not enough: equal bytes at another place of the files would still have to
  // be written here. Laying out the old piece and comparing settles it.
  StorageRequest *old_request = StorageRequest_Create();
  StorageRequest_SetMetaFile(old_request, copy->old_metafile);
  bool same = StorageRequest_AddPiece(old_request, old_index) && StorageRequest_SameLayout(request, old_request);
  StorageRequest_Release(&old_request);
  return same;
}

// Runs the state's action (enter) or takes its successful end (not enter).
void RunHandler(StorageCopy *copy, StorageRequest *request, int32_t state, bool enter) {
  // Read before state 0 adds the piece to the request, which needs the index the queue has put
  // there.
  int32_t index = StorageRequest_GetPieceIndex(request);
  switch (state) {
  case 0:
    // The places have to be laid out first, as Unchanged compares them with the old piece's.
    StorageRequest_AddPiece(request, index);
    // An unchanged piece gets no buffer, since it is neither read nor written; NextState then
    // finishes it.
    if ((copy->flags & STORAGECOPY_FLAG_MASK) != 0 && Unchanged(copy, request)) Skip(copy, request, "Mask");
    else StorageRequest_AllocateBuffer(request);
    NextState(copy, request);
    return;
  case 1:
    if (enter) return Read(copy, copy->pending_storage, request);
    // The piece is already in the storage this copy writes to, so there is nothing left to do for
    // it.
    if ((copy->flags & STORAGECOPY_FLAG_TO_PENDING) != 0) {
      Skip(copy, request, "Pending");
      return NextState(copy, request);
    }
    Log(copy, "Piece Pending (%d)", index);
    // The bytes are in the buffer now, so the local read and the fetch are passed over and the
    // piece goes straight to the write.
    if (Selected(copy, 4)) return StorageCopy_RunState(copy, request, 4, true, 0, 0);
    return PieceFinished(copy, request);
  case 2:
    if (enter) return Read(copy, copy->local_storage, request, SourceCacheFor(copy, request));
    // A good local read means that the piece is in place, so the fetch and the write are dropped.
    Skip(copy, request, "Exists");
    return NextState(copy, request);
  case 3:
    if (enter) {
      // The owner is asked on each entry, so a retry can be given a different remote than the
      // failed attempt.
      Storage *remote = nullptr;
      void *user = nullptr;
      void *function = nullptr;
      if (Callback_Get(&copy->remote_callback, &user, &function))
        reinterpret_cast<StorageCopyRemoteFunction>(function)(copy, user, &remote);
      return Read(copy, remote, request);
    }
    // The fetched bytes go on to the write if that is selected; otherwise the piece is finished
    // without being written.
    return NextState(copy, request);
  case 4:
    if (enter) {
      // Dropped in OnStorageDone, as with a read.
      Class_AddRef(copy);
      Storage_Write(TargetStorage(copy), request, copy, OnStorageDone);
      return;
    }
    // Raised before NextState, because PieceFinished looks at it to decide on a sample.
    copy->pieces_written++;
    copy->bytes_written += PieceLengthOf(copy, index);
    return NextState(copy, request);
  default:
    KVT_ABORT("Unhandled state (StorageCopy: %d)", state);
  }
}

// The data of a delayed retry event. It holds no references: StorageCopy_Reset cancels the event
// before the copy goes.
struct Retry {
  StorageCopy *copy;
  StorageRequest *request;
  int32_t response;
  // An absolute time in seconds of the storage clock, not of the event queue.
  double resume;
};

void RunResponse(StorageCopy *copy, StorageRequest *request, int32_t response) {
  switch (response) {
  case STORAGECOPY_RESPONSE_REQUEUE:
    // Gives the piece back to the queue, which already has the resume time from
    // StorageCopy_HandleError.
    PieceQueue_Requeue(copy->copy_queue, request);
    return;
  case STORAGECOPY_RESPONSE_RETRY:
    // Enters the same state again, repeating the operation that failed.
    StorageCopy_RunState(copy, request, StorageRequest_GetState(request), true, 0, 0);
    return;
  case STORAGECOPY_RESPONSE_IGNORE:
    // Goes on as if the step had ended without giving the piece: after a failed local read the
    // fetch is tried, while after a failed write the piece is finished but not counted as written.
    NextState(copy, request);
    return;
  default:
    KVT_ABORT("Unhandled StorageCopy error response (%d)", response);
  }
}

void OnRetryDue(void *context, void *data) {
  StorageCopy *copy = static_cast<StorageCopy *>(context);
  const Retry *retry = static_cast<const Retry *>(data);
  // A flush that finds its queue grown runs every pending event, due or
  // not: a retry called before its time waits for it again.
  double now = StorageClock_Now();
  // With a resume time of 12.0 and a clock at 11.4, the event is posted again for the 0.6 seconds
  // left.
  if (retry->resume > now) {
    EventQueue_PostAfterDelay(copy->event_queue, copy, retry->resume - now, retry, sizeof(*retry), OnRetryDue);
    return;
  }
  RunResponse(copy, retry->request, retry->response);
}

// For a file the request is null and the piece -1. The resume time is cleared first, so an owner
// that leaves it alone asks for no delay.
int32_t AskOwner(StorageCopy *copy, StorageRequest *request, int32_t kind, int32_t piece, int32_t errors,
                 int32_t operation, int32_t code, int32_t code_ex, double *resume) {
  *resume = 0;
  void *user = nullptr;
  void *function = nullptr;
  // With nobody to decide, the step is repeated at once.
  if (!Callback_Get(&copy->error_callback, &user, &function)) return STORAGECOPY_RESPONSE_RETRY;
  return reinterpret_cast<StorageCopyErrorFunction>(function)(copy, user, request, kind, piece, errors, operation,
                                                              code, code_ex, resume);
}

void StorageCopy_HandleError(StorageCopy *copy, StorageRequest *request, int32_t kind, int32_t operation, int32_t code,
                 int32_t code_ex) {
  int32_t index = StorageRequest_GetPieceIndex(request);
  int32_t errors = 0;
  // Taken before this failure is added, so the owner sees 0 on the first failure of a piece and 1
  // on the second.
  PieceQueue_GetErrorCount(copy->copy_queue, index, &errors);
  double resume = 0;
  int32_t response = AskOwner(copy, request, kind, index, errors, operation, code, code_ex, &resume);
  // An ignored failure leaves no trace in the counts, so it does not bring the piece nearer to a
  // limit the owner may keep.
  if (response != STORAGECOPY_RESPONSE_IGNORE) {
    PieceQueue_AddError(copy->copy_queue, index);
    PieceQueue_SetResumeTime(copy->copy_queue, index, resume);
    StorageRequest_AddRetry(request);
  }
  double now = StorageClock_Now();
  // Only a retry waits here, as it keeps its request. A requeue goes through at once, because its
  // delay is kept in the queue, and a resume time already past needs no event.
  if (response == STORAGECOPY_RESPONSE_RETRY && resume > now) {
    Retry retry{copy, request, response, resume};
    // Tells StorageCopy_Reset that there may be an event to cancel.
    copy->data.retry_posted = true;
    // By delay: the storage clock may run ahead of the queue's.
    EventQueue_PostAfterDelay(copy->event_queue, copy, resume - now, &retry, sizeof(retry), OnRetryDue);
    return;
  }
  RunResponse(copy, request, response);
}

// ---- Files -----------------------------------------------------------------------------------

void OnFileDone(Storage *, void *user, void *, int32_t code, int32_t code_ex) {
  FileComplete *record = static_cast<FileComplete *>(user);
  // Copied out of the record, which may be deleted below, while the reference still has to be
  // dropped through it.
  StorageCopy *copy = record->copy;
  copy->files_in_flight--;
  // After a stop the owner is not asked and the record stays in the list, where FreeRecords finds
  // it.
  if (!copy->stopped) {
    int32_t response = STORAGECOPY_RESPONSE_RETRY;
    double resume = 0;
    if (code != 0) {
      int32_t kind = (copy->flags & STORAGECOPY_FLAG_TO_PENDING) != 0 ? STORAGECOPY_KIND_PENDING
                                                                      : STORAGECOPY_KIND_LOCAL;
      // The retry count is passed before it is raised, so the first failure reports 0.
      response = AskOwner(copy, nullptr, kind, -1, record->retry_count, STORAGECOPY_OPERATION_WRITE, code, code_ex,
                          &resume);
    }
    // For a file, requeue and retry mean the same: the record stays and ProcessFiles starts it
    // again once due. After a failure with a resume time of 105, passes at 103 and 104 leave it
    // alone.
    if (code != 0 && response != STORAGECOPY_RESPONSE_IGNORE) {
      record->code = code;
      record->code_ex = code_ex;
      record->due_time = resume;
      record->retry_count++;
      record->in_flight = false;
    } else {
      // An ignored failure counts as a completed file too; otherwise files_done could not be
      // reached.
      copy->files_complete++;
      copy->file_complete_last_time = StorageClock_Now();
      copy->data.pending_files.remove(record);
      delete record;
      Thread_Wake(copy->owner_thread);
    }
  }
  Class_Release(&copy);
}

// Schedules files whose pieces are all done, strictly in list order, and
// starts the due completions up to the limit in flight.
void ProcessFiles(StorageCopy *copy) {
  FileList *files = MetaFile_GetFileList(copy->target_metafile);
  PieceList *pieces = MetaFile_GetPieceList(copy->target_metafile);
  while (copy->file_cursor != nullptr) {
    FileEntry *entry = copy->file_cursor;
    int32_t first = 0;
    int32_t last = 0;
    // Distance from the first to the last byte, padding included: size 10 with pad 6 gives 15. An
    // empty file without padding would give -1 and is held at 0; the flag passed below tells it
    // apart from a file of one byte.
    int64_t span = std::max<int64_t>(0, entry->size + entry->pad - 1);
    PieceList_GetPieceRange(pieces, entry->offset, span, entry->size == 0, &first, &last);
    // The first file with an open piece ends the loop, even if later files are ready, which keeps
    // the list order. With no pieces at all there is nothing to wait for.
    if (PieceList_GetPieceTotal(pieces) > 0 && !PieceQueue_IsRangeDone(copy->copy_queue, first, last - first + 1))
      break;
    // Due from now on, so the loop below can start it in this same pass.
    FileComplete *record = new FileComplete{FILECOMPLETE_RECORD_TAG, copy, entry, false, 0, 0, 0,
                                            StorageClock_Now()};
    copy->data.pending_files.push_back(record);
    FileEntry *next = nullptr;
    copy->file_cursor = FileList_GetNext(files, entry, &next) ? next : nullptr;
  }
  double now = StorageClock_Now();
  for (FileComplete *record : copy->data.pending_files) {
    // A limit of 0 or less means no limit.
    if (copy->file_completes > 0 && copy->files_in_flight >= copy->file_completes) break;
    // A file waiting for its retry time is passed over and does not hold up those behind it.
    if (record->in_flight || record->due_time > now) continue;
    // Set before the call, so a later pass does not start the same file twice.
    record->in_flight = true;
    copy->files_in_flight++;
    Class_AddRef(copy);
    Storage_CompleteFile(TargetStorage(copy), files, record->entry, record, OnFileDone);
  }
  // Both are needed: the cursor runs out once the last file is scheduled, while completions may
  // still be running or waiting for a retry.
  if (copy->file_cursor == nullptr && copy->data.pending_files.empty()) copy->files_done = true;
}

void CountMasked(StorageCopy *copy) {
  if (copy->mask == nullptr) {
    copy->bytes_masked = 0;
    copy->mask_cursor = -1;
    return;
  }
  // The next window of the mask. With 2500 bits, three calls cover 0 to 999, 1000 to 1999 and 2000
  // to 2499; the last one sets the cursor to -1, which stands for a finished count.
  int32_t total = BitField_GetBitCount(copy->mask);
  int32_t end = std::min(total, copy->mask_cursor + kMaskStep);
  for (int32_t index = copy->mask_cursor; index < end; ++index)
    if (BitField_IsSet(copy->mask, index)) copy->bytes_masked += PieceLengthOf(copy, index);
  copy->mask_cursor = end >= total ? -1 : end;
}

// Shared by StorageCopy_Configure and StorageCopy_Start. The time samples, the file cursor and the
// pending records are left as they are.
void ClearCounters(StorageCopy *copy) {
  double now = StorageClock_Now();
  // Both times start at now, so that time without progress is measured from here and not from an
  // earlier run.
  copy->piece_complete_last_time = now;
  copy->file_complete_last_time = now;
  copy->stopped = false;
  copy->alive = false;
  copy->pieces_done = false;
  copy->files_done = false;
  copy->files_complete = 0;
  copy->pieces_skipped = 0;
  copy->pieces_written = 0;
  // Starts the mask count over, together with the zeroed bytes_masked; without that the bytes
  // would be added twice.
  copy->mask_cursor = 0;
  copy->bytes_skipped = 0;
  copy->bytes_written = 0;
  copy->bytes_masked = 0;
  copy->files_in_flight = 0;
}

} // namespace

// ---- Life cycle ------------------------------------------------------------------------------

StorageCopy *StorageCopy_Create() {
  StorageCopy *copy = KVT_CLASS_CREATE(StorageCopy, STORAGECOPY_CLASS_ID, Delete);
  // The members here need a constructor, so they are built in place; Delete runs the matching
  // destructor.
  new (&copy->data) StorageCopyData();
  copy->info.object = copy;
  copy->info.class_name = "StorageCopy";
  copy->info.log_level = -1;
  copy->file_completes = 10;
  copy->file_weight = 0.8;
  copy->piece_weight = 0.2;
  // The creating thread is the one woken when a piece or file ends, so it is the one expected to
  // call StorageCopy_Process.
  copy->owner_thread = Thread_GetCurrentId();
  copy->flags = STORAGECOPY_FLAG_LOCAL | STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE;
  copy->piece_complete_last_time = StorageClock_Now();
  // No mask count is under way until the copy is configured or started.
  copy->mask_cursor = -1;
  copy->copy_queue = PieceQueue_Create();
  // The queue calls back with the bare copy as user, taking no reference here; the copy owns the
  // queue and releases it in Delete.
  PieceQueue_SetLogCallback(copy->copy_queue, copy, QueueLog);
  PieceQueue_SetAcquireCallback(copy->copy_queue, copy, QueueAcquire);
  PieceQueue_SetReleaseCallback(copy->copy_queue, copy, QueueRelease);
  PieceQueue_SetStartCallback(copy->copy_queue, copy, QueueStart);
  PieceQueue_SetCompleteCallback(copy->copy_queue, copy, QueueComplete);
  return copy;
}

bool StorageCopy_Release(StorageCopy **copy) { return KVT_RELEASE_CLASS(copy, STORAGECOPY_CLASS_ID); }

bool StorageCopy_SetLogCallback(StorageCopy *copy, void *user, StorageCopyLogFunction function) {
  CHECK_COPY(copy);
  copy->log_user = user;
  copy->log_function = function;
  return true;
}

bool StorageCopy_SetEventQueue(StorageCopy *copy, EventQueue *queue) {
  CHECK_COPY(copy);
  EventQueue_Assign(&copy->event_queue, queue);
  return true;
}

bool StorageCopy_SetLocalStorage(StorageCopy *copy, Storage *storage) {
  CHECK_COPY(copy);
  Storage_Assign(&copy->local_storage, storage);
  return true;
}

bool StorageCopy_SetPendingStorage(StorageCopy *copy, Storage *storage) {
  CHECK_COPY(copy);
  Storage_Assign(&copy->pending_storage, storage);
  return true;
}

bool StorageCopy_SetTargetMetaFile(StorageCopy *copy, MetaFile *metafile) {
  CHECK_COPY(copy);
  MetaFile_Assign(&copy->target_metafile, metafile);
  return true;
}

bool StorageCopy_SetOldMetaFile(StorageCopy *copy, MetaFile *metafile) {
  CHECK_COPY(copy);
  MetaFile_Assign(&copy->old_metafile, metafile);
  return true;
}

bool StorageCopy_SetSourceCache(StorageCopy *copy, OffsetCache *cache) {
  CHECK_COPY(copy);
  // The new cache is referenced before the old one is released, so setting the same one again
  // cannot delete it in between.
  if (cache != nullptr) Class_AddRef(cache);
  if (copy->source_cache != nullptr) OffsetCache_Release(&copy->source_cache);
  copy->source_cache = cache;
  return true;
}

bool StorageCopy_SetMask(StorageCopy *copy, BitField *mask) {
  CHECK_COPY(copy);
  // Same order as for the source cache. The queue gets the mask in StorageCopy_Configure, so it
  // has to be set before that.
  if (mask != nullptr) Class_AddRef(mask);
  if (copy->mask != nullptr) BitField_Release(&copy->mask);
  copy->mask = mask;
  return true;
}

bool StorageCopy_SetFlags(StorageCopy *copy, int32_t flags) {
  CHECK_COPY(copy);
  // The states read the flags as they go, so a change affects pieces under way. The delta flag is
  // also handed to the queue, and that happens in StorageCopy_Configure.
  copy->flags = flags;
  return true;
}

int32_t StorageCopy_GetFlags(StorageCopy *copy) {
  CHECK_COPY(copy);
  return copy->flags;
}

bool StorageCopy_SetRequests(StorageCopy *copy, int32_t requests) {
  CHECK_COPY(copy);
  // Divides the estimate in StorageCopy_GetRemainingTime.
  copy->requests = requests;
  return true;
}

bool StorageCopy_SetFileCompletes(StorageCopy *copy, int32_t count) {
  CHECK_COPY(copy);
  copy->file_completes = count;
  return true;
}

bool StorageCopy_SetPieceWeight(StorageCopy *copy, double weight) {
  CHECK_COPY(copy);
  // Only the ratio to the file weight matters, as the progress is divided by their sum: 1 and 4
  // act like 0.2 and 0.8.
  copy->piece_weight = weight;
  return true;
}

bool StorageCopy_SetFileWeight(StorageCopy *copy, double weight) {
  CHECK_COPY(copy);
  copy->file_weight = weight;
  return true;
}

bool StorageCopy_SetErrorCallback(StorageCopy *copy, void *user, StorageCopyErrorFunction function) {
  CHECK_COPY(copy);
  // The function is stored as a plain pointer and cast back in AskOwner, so both casts have to
  // name the same type.
  return Callback_Set(&copy->error_callback, false, user, reinterpret_cast<void *>(function));
}

bool StorageCopy_SetRemoteCallback(StorageCopy *copy, void *user, StorageCopyRemoteFunction function) {
  CHECK_COPY(copy);
  return Callback_Set(&copy->remote_callback, false, user, reinterpret_cast<void *>(function));
}

bool StorageCopy_SetAcquireCallback(StorageCopy *copy, void *user, StorageCopyAcquireFunction function) {
  CHECK_COPY(copy);
  return Callback_Set(&copy->acquire_callback, false, user, reinterpret_cast<void *>(function));
}

bool StorageCopy_SetReleaseCallback(StorageCopy *copy, void *user, StorageCopyReleaseFunction function) {
  CHECK_COPY(copy);
  return Callback_Set(&copy->release_callback, false, user, reinterpret_cast<void *>(function));
}

bool StorageCopy_Configure(StorageCopy *copy) {
  CHECK_COPY(copy);
  if (copy->alive) KVT_ABORT("Assertion failed (%s) Unable to configure active storage copy", "!StorageCopy->Alive");
  ClearCounters(copy);
  copy->mask_cursor = 0;
  // The queue needs the metafile before PieceQueue_Reset below sets it up for the mask and the
  // delta flag.
  PieceQueue_SetMetaFile(copy->copy_queue, copy->target_metafile);
  FileEntry *first = nullptr;
  // Without a metafile or a first file the cursor is null, which ProcessFiles takes as nothing
  // left to schedule.
  copy->file_cursor = copy->target_metafile != nullptr &&
                              FileList_GetFirst(MetaFile_GetFileList(copy->target_metafile), &first)
                          ? first
                          : nullptr;
  PieceQueue_Reset(copy->copy_queue, copy->mask, (copy->flags & STORAGECOPY_FLAG_DELTAS) != 0);
  return true;
}

bool StorageCopy_Start(StorageCopy *copy) {
  CHECK_COPY(copy);
  if (copy->alive) KVT_ABORT("Assertion failed (%s) Unable to start active storage copy", "!StorageCopy->Alive");
  // Clears the counters and done flags again, but does not touch the file cursor set by
  // StorageCopy_Configure, which therefore has to run first.
  ClearCounters(copy);
  copy->alive = true;
  return true;
}

bool StorageCopy_Stop(StorageCopy *copy) {
  CHECK_COPY(copy);
  // Operations in flight are not cancelled. Their completions still arrive, find this flag, and do
  // no more than drop their references and the in-flight count.
  copy->stopped = true;
  // With both flags set StorageCopy_IsComplete returns true, so after a stop that does not mean
  // the content is whole.
  copy->pieces_done = true;
  copy->files_done = true;
  copy->alive = false;
  return true;
}

bool StorageCopy_Reset(StorageCopy *copy) {
  CHECK_COPY(copy);
  // The mask, the storages, the flags, the callbacks and the source cache survive a reset; the
  // metafiles, the records and the samples do not.
  if (copy->alive) KVT_ABORT("Assertion failed (%s) Unable to reset active storage copy", "!StorageCopy->Alive");
  PieceQueue_Clear(copy->copy_queue);
  // Without a queue of its own the retries went to the global one.
  if (copy->data.retry_posted) EventQueue_Cancel(copy->event_queue, copy);
  copy->data.retry_posted = false;
  PieceQueue_SetMetaFile(copy->copy_queue, nullptr);
  MetaFile_Assign(&copy->target_metafile, nullptr);
  MetaFile_Assign(&copy->old_metafile, nullptr);
  copy->file_cursor = nullptr;
  copy->pieces_done = false;
  copy->files_done = false;
  copy->sample_count = 0;
  copy->sample_next = 0;
  FreeRecords(copy);
  return true;
}

bool StorageCopy_Process(StorageCopy *copy) {
  CHECK_COPY(copy);
  // Covers a copy not yet started, one that is stopped and one that is complete; neither is an
  // error.
  if (!StorageCopy_IsActive(copy)) return true;
  // Pieces come before files, so a file whose last piece is found done in this pass can be
  // scheduled in it too.
  if (!copy->pieces_done) PieceQueue_Process(copy->copy_queue);
  if (!copy->files_done && copy->target_metafile != nullptr) ProcessFiles(copy);
  if (copy->mask_cursor != -1) CountMasked(copy);
  return true;
}

bool StorageCopy_IsActive(StorageCopy *copy) {
  CHECK_COPY(copy);
  return copy->alive && !StorageCopy_IsComplete(copy);
}

bool StorageCopy_IsComplete(StorageCopy *copy) {
  CHECK_COPY(copy);
  return copy->pieces_done && copy->files_done;
}

void StorageCopy_RunState(StorageCopy *copy, StorageRequest *request, int32_t state, bool enter, int32_t code,
                          int32_t code_ex) {
  CHECK_COPY(copy);
  // A request whose state ends after a stop is left to the owner.
  if (copy->stopped) return;
  if (enter) {
    // Set before the handler runs, because NextState, OnStorageDone and a retry all read the state
    // back from the request.
    StorageRequest_SetState(request, state);
    // Drops the storage of the step before, which does not belong to the state now entered.
    StorageRequest_SetStorage(request, nullptr);
  }
  Log(copy, "Run State - %p %d %d %d %d", static_cast<void *>(request), state, enter ? 1 : 0, code, code_ex);
  if (state < 0 || state > 4) KVT_ABORT("Unhandled state (StorageCopy: %d)", state);
  // Entering a state ignores the code; a successful end goes to the same handler with enter false.
  if (enter || code == 0) {
    RunHandler(copy, request, state, enter);
    return;
  }
  int32_t kind = 0;
  int32_t operation = STORAGECOPY_OPERATION_READ;
  switch (state) {
  case 1:
    kind = STORAGECOPY_KIND_PENDING;
    break;
  case 2:
    kind = STORAGECOPY_KIND_LOCAL;
    break;
  case 3:
    // A failure of the delta source pieces arrives negated.
    kind = code < 0 ? STORAGECOPY_KIND_DELTA : STORAGECOPY_KIND_REMOTE;
    // The owner gets a positive code either way: -5 becomes a delta failure with code 5, while 5
    // stays a remote failure.
    if (code < 0) code = -code;
    break;
  case 4:
    kind = (copy->flags & STORAGECOPY_FLAG_TO_PENDING) != 0 ? STORAGECOPY_KIND_PENDING : STORAGECOPY_KIND_LOCAL;
    operation = STORAGECOPY_OPERATION_WRITE;
    break;
  default:
    KVT_ABORT("Unhandled storage copy state (%d)", state);
  }
  StorageCopy_HandleError(copy, request, kind, operation, code, code_ex);
}

// ---- Figures ---------------------------------------------------------------------------------

bool StorageCopy_AddSample(StorageCopy *copy, double seconds) {
  CHECK_COPY(copy);
  AddSample(copy, seconds);
  return true;
}

bool StorageCopy_GetPieceAverageTime(StorageCopy *copy, double *seconds) {
  CHECK_COPY(copy);
  *seconds = 0;
  // Below 20 samples the average would jump about too much to base an estimate on, so false is
  // returned with 0 seconds.
  if (copy->sample_count < kMinSamples) return false;
  int32_t m = std::min(copy->sample_count, STORAGECOPY_SAMPLES);
  double values[STORAGECOPY_SAMPLES];
  // Works on a copy, since nth_element reorders its range and the ring has to keep its order for
  // AddSample.
  std::copy(copy->samples, copy->samples + m, values);
  double sum = 0;
  if (m < kTrimFrom) {
    for (int32_t i = 0; i < m; ++i) sum += values[i];
    *seconds = sum / m;
    return true;
  }
  // The 25 smallest first and the 25 largest last; the mean of those between.
  std::nth_element(values, values + kTrim, values + m);
  // Starts behind the 25 smallest, already in place, and moves the 25 largest to the end. With 100
  // samples the mean is taken over the 50 from index 25 to 74.
  std::nth_element(values + kTrim, values + m - kTrim, values + m);
  for (int32_t i = kTrim; i < m - kTrim; ++i) sum += values[i];
  *seconds = sum / (m - 2 * kTrim);
  return true;
}

int32_t StorageCopy_GetPiecesTotal(StorageCopy *copy) {
  CHECK_COPY(copy);
  return PieceQueue_GetPieceCount(copy->copy_queue);
}

int32_t StorageCopy_GetPiecesMasked(StorageCopy *copy) {
  CHECK_COPY(copy);
  return copy->mask != nullptr ? BitField_GetSetCount(copy->mask) : 0;
}

int32_t StorageCopy_GetPiecesComplete(StorageCopy *copy) {
  CHECK_COPY(copy);
  return PieceQueue_CountDone(copy->copy_queue, copy->mask);
}

int32_t StorageCopy_GetPiecesSkipped(StorageCopy *copy) {
  CHECK_COPY(copy);
  // Counts pieces found unchanged, pending or in place by the copy itself, not those of the
  // owner's mask.
  return copy->pieces_skipped;
}

int32_t StorageCopy_GetPiecesWritten(StorageCopy *copy) {
  CHECK_COPY(copy);
  return copy->pieces_written;
}

int32_t StorageCopy_GetPieceLength(StorageCopy *copy) {
  CHECK_COPY(copy);
  if (copy->target_metafile == nullptr) return 0;
  return PieceList_GetPieceSize(MetaFile_GetPieceList(copy->target_metafile));
}

double StorageCopy_GetPieceCompleteLastTime(StorageCopy *copy) {
  CHECK_COPY(copy);
  // Moves on skipped pieces as well as written ones.
  return copy->piece_complete_last_time;
}

double StorageCopy_GetFileCompleteLastTime(StorageCopy *copy) {
  CHECK_COPY(copy);
  return copy->file_complete_last_time;
}

double StorageCopy_GetRemainingTime(StorageCopy *copy) {
  CHECK_COPY(copy);
  double average = 0;
  // -1 stands for unknown, as long as there are too few samples.
  if (!StorageCopy_GetPieceAverageTime(copy, &average)) return -1;
  int32_t left = StorageCopy_GetPiecesTotal(copy) - StorageCopy_GetPiecesMasked(copy) -
                 StorageCopy_GetPiecesComplete(copy);
  // Requests are taken to work side by side: 100 pieces left at 0.5 seconds each with 4 requests
  // give 12.5 seconds. The lower bound of 1 avoids a division by zero.
  return left * average / std::max(1, copy->requests);
}

bool StorageCopy_GetBytesTotal(StorageCopy *copy, int64_t *bytes) {
  CHECK_COPY(copy);
  *bytes = 0;
  if (copy->target_metafile == nullptr || MetaFile_GetFileIndex(copy->target_metafile) == nullptr) return false;
  int64_t masked = 0;
  // Reads 0 until the mask count is finished, so the total can drop once: 1000 bytes with 300
  // masked show as 1000 first and as 700 afterwards.
  StorageCopy_GetBytesMasked(copy, &masked);
  *bytes = FileIndex_GetTotalLength(MetaFile_GetFileIndex(copy->target_metafile)) - masked;
  return true;
}

bool StorageCopy_GetBytesMasked(StorageCopy *copy, int64_t *bytes) {
  CHECK_COPY(copy);
  *bytes = copy->mask_cursor == -1 ? copy->bytes_masked : 0;
  return true;
}

bool StorageCopy_GetBytesSkipped(StorageCopy *copy, int64_t *bytes) {
  CHECK_COPY(copy);
  *bytes = copy->bytes_skipped;
  return true;
}

bool StorageCopy_GetBytesWritten(StorageCopy *copy, int64_t *bytes) {
  CHECK_COPY(copy);
  *bytes = copy->bytes_written;
  return true;
}

bool StorageCopy_GetBytesComplete(StorageCopy *copy, int64_t *bytes) {
  CHECK_COPY(copy);
  *bytes = copy->bytes_skipped + copy->bytes_written;
  return true;
}

bool StorageCopy_GetBytesRemaining(StorageCopy *copy, int64_t *bytes) {
  CHECK_COPY(copy);
  int64_t total = 0;
  // With no known total, 0 bytes remain and the call still succeeds.
  if (!StorageCopy_GetBytesTotal(copy, &total)) {
    *bytes = 0;
    return true;
  }
  *bytes = std::max<int64_t>(0, total - (copy->bytes_skipped + copy->bytes_written));
  return true;
}

double StorageCopy_GetProgress(StorageCopy *copy) {
  CHECK_COPY(copy);
  int32_t files_total = copy->target_metafile != nullptr ? FileList_GetCount(MetaFile_GetFileList(copy->target_metafile)) : 0;
  double files = files_total < 1 ? 0 : static_cast<double>(copy->files_complete) / files_total;
  int32_t pieces_total = StorageCopy_GetPiecesTotal(copy);
  int32_t wanted = pieces_total - StorageCopy_GetPiecesMasked(copy);
  double pieces = 0;
  // With every piece masked there is nothing left to bring: the pieces are complete.
  if (pieces_total >= 1) pieces = wanted < 1 ? 1 : static_cast<double>(StorageCopy_GetPiecesComplete(copy)) / wanted;
  // Returned directly, so that rounding in the weighted sum cannot leave a finished copy just
  // below 1.
  if (files >= 1 && pieces >= 1) return 1;
  double weights = copy->file_weight + copy->piece_weight;
  // With the default weights, all pieces and half of the files done give 0.2 * 1 + 0.8 * 0.5 =
  // 0.6.
  double progress = weights > 0 ? (copy->piece_weight * pieces + copy->file_weight * files) / weights : 0;
  return std::clamp(progress, 0.0, 1.0);
}

bool StorageCopy_GetStatus(StorageCopy *copy, Dictionary *dict) {
  CHECK_COPY(copy);
  FileList *files = copy->target_metafile != nullptr ? MetaFile_GetFileList(copy->target_metafile) : nullptr;
  double average = 0;
  // The result is not checked: with too few samples the average stays 0, while remainingTime shows
  // -1.
  StorageCopy_GetPieceAverageTime(copy, &average);
  int64_t value = 0;
  Dictionary_AddInt64(dict, "flags", copy->flags, nullptr);
  Dictionary_AddInt64(dict, "filesTotal", files != nullptr ? FileList_GetCount(files) : 0, nullptr);
  Dictionary_AddInt64(dict, "filesComplete", copy->files_complete, nullptr);
  Dictionary_AddInt64(dict, "filesPending", static_cast<int64_t>(copy->data.pending_files.size()), nullptr);
  Dictionary_AddInt64(dict, "filesPendingInFlight", copy->files_in_flight, nullptr);
  Dictionary_AddFloat64(dict, "progress", StorageCopy_GetProgress(copy), nullptr);
  Dictionary_AddInt64(dict, "piecesTotal", StorageCopy_GetPiecesTotal(copy), nullptr);
  Dictionary_AddInt64(dict, "piecesSkipped", copy->pieces_skipped, nullptr);
  Dictionary_AddInt64(dict, "piecesWritten", copy->pieces_written, nullptr);
  Dictionary_AddInt64(dict, "piecesMasked", StorageCopy_GetPiecesMasked(copy), nullptr);
  Dictionary_AddInt64(dict, "piecesComplete", StorageCopy_GetPiecesComplete(copy), nullptr);
  Dictionary_AddInt64(dict, "pieceLength", StorageCopy_GetPieceLength(copy), nullptr);
  Dictionary_AddFloat64(dict, "pieceCompleteLastTime", copy->piece_complete_last_time, nullptr);
  Dictionary_AddFloat64(dict, "pieceAverageTime", average, nullptr);
  Dictionary_AddFloat64(dict, "remainingTime", StorageCopy_GetRemainingTime(copy), nullptr);
  Dictionary_AddFloat64(dict, "fileCompleteLastTime", copy->file_complete_last_time, nullptr);
  // Left out of the dictionary when the total is unknown, so a reader has to allow for the missing
  // key.
  if (StorageCopy_GetBytesTotal(copy, &value)) Dictionary_AddInt64(dict, "bytesTotal", value, nullptr);
  StorageCopy_GetBytesMasked(copy, &value);
  Dictionary_AddInt64(dict, "bytesMasked", value, nullptr);
  Dictionary_AddInt64(dict, "bytesSkipped", copy->bytes_skipped, nullptr);
  Dictionary_AddInt64(dict, "bytesWritten", copy->bytes_written, nullptr);
  StorageCopy_GetBytesComplete(copy, &value);
  Dictionary_AddInt64(dict, "bytesComplete", value, nullptr);
  StorageCopy_GetBytesRemaining(copy, &value);
  Dictionary_AddInt64(dict, "bytesRemaining", value, nullptr);
  return true;
}
