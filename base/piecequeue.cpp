// The piece queue (see the header).
#include "base/piecequeue.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/metafile.h"
#include "base/piecelist.h"
#include "base/storagerequest.h"
#include "core/bitfield.h"
#include "core/core.h"
#include "base/storageclock.h"

// Picks the next piece for a copy to work on and tracks it until it is done. PieceQueue_Process
// first reports completion, then borrows a request through the acquire callback, fills it for the
// lowest open piece and passes it to the start callback. The request comes back through
// PieceQueue_PieceDone or PieceQueue_Requeue, which update the bit fields and return it to its
// owner. The done and requested fields, the error counts and the resume times share one piece
// index. PieceQueue_SetMetaFile and then PieceQueue_Reset must run before pieces can be handed
// out, since the reset sizes them.
static const char kModule[] = "base/piecequeue";

namespace {

#define CHECK_QUEUE(queue) KVT_CHECK_CLASS((queue), PIECEQUEUE_CLASS_ID)

// Seconds that PieceQueue_Process waits after a search that found no piece ready.
constexpr double kPollDelay = 1.0;

// Lines are cut at 255 characters. The finished line goes to the callback as an argument of "%s",
// so a percent sign in it is not read as a format again.
void Log(PieceQueue *queue, const char *format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (queue->log_function != nullptr) queue->log_function(queue->log_user, "%s", line);
  else KVT_LOG(LOG_DEBUG, 0, "PieceQueue %s", line);
}

// The sizes go to zero together with the pointers: CheckIndex then refuses every index, and
// PieceQueue_NextPiece sees the null resume times and hands out nothing.
void FreeArrays(PieceQueue *queue) {
  std::free(queue->error_counts);
  std::free(queue->resume_times);
  queue->error_counts = nullptr;
  queue->resume_times = nullptr;
  queue->error_count_size = 0;
  queue->resume_time_size = 0;
}

// Takes the address of the queue pointer and clears that pointer at the end. Requests still handed
// out are not returned here, because the queue only borrows them.
void Delete(void *address) {
  PieceQueue **pointer = static_cast<PieceQueue **>(address);
  PieceQueue *queue = *pointer;
  FreeArrays(queue);
  BitField_Release(&queue->scratch);
  BitField_Release(&queue->done);
  BitField_Release(&queue->requested);
  if (queue->metafile != nullptr) MetaFile_Release(&queue->metafile);
  Callback_Clear(&queue->acquire);
  Callback_Clear(&queue->release);
  Callback_Clear(&queue->start);
  Callback_Clear(&queue->completed);
  KVT_FREE(queue);
  *pointer = nullptr;
}

PieceList *PiecesOf(PieceQueue *queue) {
  return queue->metafile != nullptr ? MetaFile_GetPieceList(queue->metafile) : nullptr;
}

// 64 bits of a field from bit 64 * word on, the lowest piece in the top bit
// (the field keeps bit i under 0x80 >> (i % 8) of byte i / 8); bits past
// the end read as set, so they are never chosen.
uint64_t WordOf(BitField *field, int32_t word) {
  int64_t first_byte = static_cast<int64_t>(word) * 8;
  uint64_t value = 0;
  // Bytes of the field from this word on; below 8 in a last, partly filled word, which must not be
  // read with the 8-byte copy.
  int32_t bytes = field->byte_count - static_cast<int32_t>(first_byte);
  if (bytes >= 8) {
    uint64_t raw = 0;
    std::memcpy(&raw, field->data + first_byte, 8);
    // The copy loads byte 0 into the low end on a little-endian machine; the swap moves it to the
    // top, so that the highest bit stands for the lowest piece.
    value = __builtin_bswap64(raw);
  } else {
    for (int32_t i = 0; i < 8; ++i)
      value = (value << 8) | (i < bytes ? field->data[first_byte + i] : 0xffu);
  }
  int64_t end_bit = static_cast<int64_t>(word) * 64 + 64;
  if (end_bit > field->bit_count) {
    int32_t spare = static_cast<int32_t>(end_bit - field->bit_count);
    // With 70 pieces, word 1 ends at bit 128, so spare is 58 and the low 58 bits are set, leaving
    // the top 6 for pieces 64 to 69. A shift by 64 is undefined, hence the separate case.
    value |= spare >= 64 ? ~0ull : ((1ull << spare) - 1);
  }
  return value;
}

// The release function gets the address of this local parameter, so its clearing of the pointer
// does not reach the caller's copy. Without a release callback nothing is returned.
void ReleaseRequest(PieceQueue *queue, StorageRequest *request) {
  void *user = nullptr;
  void *function = nullptr;
  if (Callback_Get(&queue->release, &user, &function))
    reinterpret_cast<PieceQueueReleaseFunction>(function)(queue, user, &request);
}

// A bad index aborts instead of returning false, so callers need no failure path for it.
void CheckIndex(PieceQueue *queue, int32_t index, int32_t size, const char *condition) {
  (void)queue;
  if (index < 0 || index >= size) KVT_ABORT("Assertion failed (%s) Index out of range", condition);
}

} // namespace

PieceQueue *PieceQueue_Create() {
  PieceQueue *queue = KVT_CLASS_CREATE(PieceQueue, PIECEQUEUE_CLASS_ID, Delete);
  queue->info.object = queue;
  queue->info.class_name = "PieceQueue";
  queue->info.log_level = -1;
  queue->scratch = BitField_Create();
  queue->done = BitField_Create();
  queue->requested = BitField_Create();
  return queue;
}

bool PieceQueue_Release(PieceQueue **queue) { return KVT_RELEASE_CLASS(queue, PIECEQUEUE_CLASS_ID); }

bool PieceQueue_SetLogCallback(PieceQueue *queue, void *user, PieceQueueLogFunction function) {
  CHECK_QUEUE(queue);
  queue->log_user = user;
  queue->log_function = function;
  return true;
}

// Changes the reference only. The bit fields and arrays keep the size of the previous metafile
// until PieceQueue_Reset is called.
bool PieceQueue_SetMetaFile(PieceQueue *queue, MetaFile *metafile) {
  CHECK_QUEUE(queue);
  MetaFile_Assign(&queue->metafile, metafile);
  return true;
}

bool PieceQueue_SetAcquireCallback(PieceQueue *queue, void *user, PieceQueueAcquireFunction function) {
  CHECK_QUEUE(queue);
  return Callback_Set(&queue->acquire, false, user, reinterpret_cast<void *>(function));
}

bool PieceQueue_SetReleaseCallback(PieceQueue *queue, void *user, PieceQueueReleaseFunction function) {
  CHECK_QUEUE(queue);
  return Callback_Set(&queue->release, false, user, reinterpret_cast<void *>(function));
}

bool PieceQueue_SetStartCallback(PieceQueue *queue, void *user, PieceQueueStartFunction function) {
  CHECK_QUEUE(queue);
  return Callback_Set(&queue->start, false, user, reinterpret_cast<void *>(function));
}

bool PieceQueue_SetCompleteCallback(PieceQueue *queue, void *user, PieceQueueCompleteFunction function) {
  CHECK_QUEUE(queue);
  return Callback_Set(&queue->completed, false, user, reinterpret_cast<void *>(function));
}

bool PieceQueue_Reset(PieceQueue *queue, BitField *mask, bool deltas_allowed) {
  CHECK_QUEUE(queue);
  FreeArrays(queue);
  queue->complete = false;
  queue->deltas_allowed = deltas_allowed;
  queue->next_poll = 0;
  queue->first_open_word = 0;
  PieceList *pieces = PiecesOf(queue);
  // Without a metafile the bit fields keep their old contents, but the arrays are already freed,
  // so no piece is handed out.
  if (pieces == nullptr) return true;
  int32_t count = PieceList_GetPieceTotal(pieces);
  for (BitField *field : {queue->requested, queue->done, queue->scratch}) {
    BitField_SetSize(field, count);
    BitField_ClearAll(field);
  }
  // Masked pieces go straight into the done field, so they count towards completion without a
  // request.
  if (mask != nullptr) BitField_Combine(queue->done, mask);
  queue->error_count_size = count;
  queue->resume_time_size = count;
  if (count > 0) {
    // Zeroed memory is the wanted start state: no errors, and a resume time of 0, which has
    // already come. With no pieces both arrays stay null.
    queue->error_counts = static_cast<int32_t *>(std::calloc(static_cast<size_t>(count), sizeof(int32_t)));
    queue->resume_times = static_cast<double *>(std::calloc(static_cast<size_t>(count), sizeof(double)));
    KVT_ASSERT(queue->error_counts != nullptr && queue->resume_times != nullptr, "Out of memory (%d)", count);
  }
  return true;
}

// Leaves the bit fields alone, so completion and done counts can still be asked for; the calls
// that take an error count or resume time by index abort until the next reset.
bool PieceQueue_Clear(PieceQueue *queue) {
  CHECK_QUEUE(queue);
  FreeArrays(queue);
  return true;
}

bool PieceQueue_NextPiece(PieceQueue *queue, int32_t *index) {
  CHECK_QUEUE(queue);
  KVT_CHECK_POINTER(index);
  *index = -1;
  int32_t count = BitField_GetBitCount(queue->done);
  if (count <= 0 || queue->resume_times == nullptr) return false;
  double now = StorageClock_Now();
  // Rounds up to whole words: 64 pieces take 1 word, 70 take 2.
  int32_t words = (count + 63) / 64;
  // Words below the hint are all done or handed out; it only moves up past
  // such words, and a requeue moves it back.
  while (queue->first_open_word < words &&
         (WordOf(queue->done, queue->first_open_word) | WordOf(queue->requested, queue->first_open_word)) == ~0ull)
    queue->first_open_word++;
  for (int32_t word = queue->first_open_word; word < words; ++word) {
    // A set bit here is a piece neither done nor handed out. Bits past the last piece read as set
    // in both words, so they never show up as open.
    uint64_t open = ~(WordOf(queue->done, word) | WordOf(queue->requested, word));
    while (open != 0) {
      // Leading zeros give the position from the top: in word 1, a first open bit one below the
      // top gives 1, and so piece 65.
      int32_t bit = __builtin_clzll(open);
      int32_t piece = word * 64 + bit;
      // Cleared before the time test, so that passing over a waiting piece moves on to the next
      // bit instead of finding the same one again.
      open &= ~(1ull << (63 - bit));
      // A piece waiting for its resume time is passed over for later ones.
      if (queue->resume_times[piece] > now) continue;
      Log(queue, "Piece Request (%d)", piece);
      BitField_Set(queue->requested, piece);
      *index = piece;
      return true;
    }
  }
  return false;
}

bool PieceQueue_StartRequest(PieceQueue *queue, StorageRequest *request) {
  CHECK_QUEUE(queue);
  int32_t index = -1;
  if (!PieceQueue_NextPiece(queue, &index)) {
    // Set only when the search fails. A failed acquire in PieceQueue_Process leaves it alone, so
    // the next call asks for a request again at once.
    queue->next_poll = StorageClock_Now() + kPollDelay;
    ReleaseRequest(queue, request);
    return false;
  }
  StorageRequest_Reset(request);
  StorageRequest_SetMetaFile(request, queue->metafile);
  StorageRequest_SetPieceIndex(request, index);
  // One recorded error is enough to have the piece fetched without a delta from then on.
  StorageRequest_SetDeltaAllowed(request, queue->deltas_allowed && queue->error_counts[index] == 0);
  void *user = nullptr;
  void *function = nullptr;
  if (Callback_Get(&queue->start, &user, &function))
    reinterpret_cast<PieceQueueStartFunction>(function)(queue, user, request);
  return true;
}

bool PieceQueue_CheckComplete(PieceQueue *queue) {
  CHECK_QUEUE(queue);
  if (!PieceQueue_IsComplete(queue)) return false;
  if (!queue->complete) {
    // Set before the callback runs, so a callback that calls back into the queue does not get a
    // second report.
    queue->complete = true;
    Log(queue, "Complete");
    void *user = nullptr;
    void *function = nullptr;
    if (Callback_Get(&queue->completed, &user, &function))
      reinterpret_cast<PieceQueueCompleteFunction>(function)(queue, user);
  }
  return true;
}

bool PieceQueue_Process(PieceQueue *queue) {
  CHECK_QUEUE(queue);
  if (PieceQueue_CheckComplete(queue)) return true;
  if (StorageClock_Now() < queue->next_poll) return true;
  void *user = nullptr;
  void *function = nullptr;
  StorageRequest *request = nullptr;
  if (!Callback_Get(&queue->acquire, &user, &function) ||
      !reinterpret_cast<PieceQueueAcquireFunction>(function)(queue, user, &request) || request == nullptr)
    return true;
  PieceQueue_StartRequest(queue, request);
  return true;
}

// The requested bit stays set and completion is not reported here; the next PieceQueue_Process
// does that.
bool PieceQueue_PieceDone(PieceQueue *queue, StorageRequest *request) {
  CHECK_QUEUE(queue);
  int32_t index = StorageRequest_GetPieceIndex(request);
  CheckIndex(queue, index, BitField_GetBitCount(queue->done), "Index >= 0 && Index < PieceCount");
  BitField_Set(queue->done, index);
  Log(queue, "Piece Complete (%d)", index);
  ReleaseRequest(queue, request);
  return true;
}

bool PieceQueue_Requeue(PieceQueue *queue, StorageRequest *request) {
  CHECK_QUEUE(queue);
  int32_t index = StorageRequest_GetPieceIndex(request);
  CheckIndex(queue, index, BitField_GetBitCount(queue->requested), "Index >= 0 && Index < PieceCount");
  BitField_Clear(queue->requested, index);
  // Keeps the rule that words before the hint have no open piece: with the hint at word 3,
  // requeued piece 70 moves it back to word 1. Without this the piece would never be found again.
  if (index / 64 < queue->first_open_word) queue->first_open_word = index / 64;
  Log(queue, "Piece Queue (%d)", index);
  ReleaseRequest(queue, request);
  return true;
}

// Once completion has been reported the answer stays true until the next reset, whatever the bit
// field holds.
bool PieceQueue_IsComplete(PieceQueue *queue) {
  CHECK_QUEUE(queue);
  if (queue->complete) return true;
  if (queue->metafile == nullptr) return false;
  return BitField_IsFull(queue->done);
}

bool PieceQueue_IsRangeDone(PieceQueue *queue, int32_t first, int32_t count) {
  CHECK_QUEUE(queue);
  if (queue->metafile == nullptr) return false;
  int32_t bits = BitField_GetBitCount(queue->done);
  // With 10 pieces, a range starting at 10 counts as done when its count is 0 and not when it is
  // 1; a negative start is never done.
  if (first < 0 || first >= bits) return first >= 0 && count <= 0;
  return BitField_IsRangeSet(queue->done, first, count);
}

int32_t PieceQueue_CountDone(PieceQueue *queue, BitField *mask) {
  CHECK_QUEUE(queue);
  if (queue->metafile == nullptr) return 0;
  if (mask == nullptr) return BitField_GetSetCount(queue->done);
  // The mask is taken out of a copy, so the done field itself is not changed by counting.
  BitField_Copy(queue->scratch, queue->done);
  BitField_Except(queue->scratch, mask);
  return BitField_GetSetCount(queue->scratch);
}

int32_t PieceQueue_GetPieceCount(PieceQueue *queue) {
  CHECK_QUEUE(queue);
  return BitField_GetBitCount(queue->done);
}

bool PieceQueue_GetErrorCount(PieceQueue *queue, int32_t index, int32_t *count) {
  CHECK_QUEUE(queue);
  CheckIndex(queue, index, queue->error_count_size, "Index >= 0 && Index < PieceQueue->ErrorCountSize");
  *count = queue->error_counts[index];
  return true;
}

// Besides being reported, the count switches deltas off for the piece in PieceQueue_StartRequest.
bool PieceQueue_AddError(PieceQueue *queue, int32_t index) {
  CHECK_QUEUE(queue);
  CheckIndex(queue, index, queue->error_count_size, "Index >= 0 && Index < PieceQueue->ErrorCountSize");
  queue->error_counts[index]++;
  return true;
}

bool PieceQueue_GetResumeTime(PieceQueue *queue, int32_t index, double *time) {
  CHECK_QUEUE(queue);
  CheckIndex(queue, index, queue->resume_time_size, "Index >= 0 && Index < PieceQueue->ResumeTimeSize");
  *time = queue->resume_times[index];
  return true;
}

// The hint needs no change here: a waiting piece is still open in the bit fields, so the scan
// never moves past its word.
bool PieceQueue_SetResumeTime(PieceQueue *queue, int32_t index, double time) {
  CHECK_QUEUE(queue);
  CheckIndex(queue, index, queue->resume_time_size, "Index >= 0 && Index < PieceQueue->ResumeTimeSize");
  queue->resume_times[index] = time;
  return true;
}
