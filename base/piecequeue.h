// The piece queue: which piece of a metafile a copy works on next. It keeps
// which pieces are done and which are handed out, how often each failed and
// from when it may be tried again, and hands prepared storage requests to
// the copy engine one at a time. It owns no requests: it borrows them from
// its owner through the acquire function and gives them back through the
// release function. Everything runs on the owner thread (no locking).
#pragma once

#include <cstdint>

#include "core/callback.h"
#include "core/core-class.h"

struct BitField;
struct MetaFile;
struct PieceQueue;
struct StorageRequest;

constexpr uint32_t PIECEQUEUE_CLASS_ID = 0x957e9aaf;

typedef void (*PieceQueueLogFunction)(void *user, const char *format, ...);
// Lends a free request; false when none is free.
typedef bool (*PieceQueueAcquireFunction)(PieceQueue *queue, void *user, StorageRequest **request);
// Takes a request back (and clears the caller's pointer).
typedef void (*PieceQueueReleaseFunction)(PieceQueue *queue, void *user, StorageRequest **request);
// Starts work on a prepared request.
typedef void (*PieceQueueStartFunction)(PieceQueue *queue, void *user, StorageRequest *request);
// Told once that every piece is done.
typedef void (*PieceQueueCompleteFunction)(PieceQueue *queue, void *user);

struct PieceQueue {
  ClassObject header;
  ClassInfo info;                // class "PieceQueue"
  void *log_user;
  PieceQueueLogFunction log_function;
  MetaFile *metafile;            // a reference
  BitField *scratch;             // counting with a mask
  BitField *done;                // done, skipped or masked
  BitField *requested;           // handed out; stays set once done
  bool deltas_allowed;
  bool complete;                 // reported
  int32_t *error_counts;
  int32_t error_count_size;
  double *resume_times;          // monotonic seconds; 0 = at once
  int32_t resume_time_size;
  double next_poll;
  // Every 64-bit word of done|requested before this one is all ones: the
  // scan for the next piece starts here instead of at piece 0.
  int32_t first_open_word;
  CallbackSlot acquire;
  CallbackSlot release;
  CallbackSlot start;
  CallbackSlot completed;
};

PieceQueue *PieceQueue_Create();
bool PieceQueue_Release(PieceQueue **queue);
bool PieceQueue_SetLogCallback(PieceQueue *queue, void *user, PieceQueueLogFunction function);
bool PieceQueue_SetMetaFile(PieceQueue *queue, MetaFile *metafile);
bool PieceQueue_SetAcquireCallback(PieceQueue *queue, void *user, PieceQueueAcquireFunction function);
bool PieceQueue_SetReleaseCallback(PieceQueue *queue, void *user, PieceQueueReleaseFunction function);
bool PieceQueue_SetStartCallback(PieceQueue *queue, void *user, PieceQueueStartFunction function);
bool PieceQueue_SetCompleteCallback(PieceQueue *queue, void *user, PieceQueueCompleteFunction function);

// Clears every piece, count and time for the metafile's pieces; with a mask
// (one bit per piece) the masked pieces count as done and are never handed out.
bool PieceQueue_Reset(PieceQueue *queue, BitField *mask, bool deltas_allowed);
// Frees the error counts and resume times.
bool PieceQueue_Clear(PieceQueue *queue);
// Reports completion once, else starts at most one request; after a call
// that found no ready piece the next one waits a second.
bool PieceQueue_Process(PieceQueue *queue);
// The lowest piece neither done nor handed out whose resume time has come;
// it is marked handed out. False with -1 when there is none.
bool PieceQueue_NextPiece(PieceQueue *queue, int32_t *index);
bool PieceQueue_StartRequest(PieceQueue *queue, StorageRequest *request);
bool PieceQueue_CheckComplete(PieceQueue *queue);
// The request's piece is done / goes back to the queue; the request goes
// back to its owner either way.
bool PieceQueue_PieceDone(PieceQueue *queue, StorageRequest *request);
bool PieceQueue_Requeue(PieceQueue *queue, StorageRequest *request);

bool PieceQueue_IsComplete(PieceQueue *queue);
bool PieceQueue_IsRangeDone(PieceQueue *queue, int32_t first, int32_t count);
int32_t PieceQueue_CountDone(PieceQueue *queue, BitField *mask);
int32_t PieceQueue_GetPieceCount(PieceQueue *queue);
bool PieceQueue_GetErrorCount(PieceQueue *queue, int32_t index, int32_t *count);
bool PieceQueue_AddError(PieceQueue *queue, int32_t index);
bool PieceQueue_GetResumeTime(PieceQueue *queue, int32_t index, double *time);
bool PieceQueue_SetResumeTime(PieceQueue *queue, int32_t index, double time);
