// The storage copy engine: brings the pieces of a target metafile into a
// storage. Piece by piece it decides whether the piece is already there,
// can be taken from the pending area or must be fetched from a remote
// storage, writes it, and once every piece of a file is written has the
// file completed, strictly in file-list order. It borrows its requests from
// the owner (whose pool bounds the pieces in flight), takes the next piece
// from its piece queue, and leaves every failure to the owner's error
// function. Everything runs on the owner thread; storage operations report
// back through the storages' event queue.
#pragma once

#include <cstdint>
#include <list>

#include "core/callback.h"
#include "core/core-class.h"

struct BitField;
struct Dictionary;
struct EventQueue;
struct FileEntry;
struct MetaFile;
struct OffsetCache;
struct PieceQueue;
struct Storage;
struct StorageCopy;
struct StorageRequest;

constexpr uint32_t STORAGECOPY_CLASS_ID = 0x47a5619b;
constexpr uint32_t FILECOMPLETE_RECORD_TAG = 0xb903a706;

// Copy flags.
enum : int32_t {
  STORAGECOPY_FLAG_LOCAL = 0x1,     // look for the piece in the local storage
  STORAGECOPY_FLAG_PENDING = 0x2,   // look for it in the pending storage
  STORAGECOPY_FLAG_FETCH = 0x4,     // fetch it from a remote storage
  STORAGECOPY_FLAG_WRITE = 0x8,     // write it
  STORAGECOPY_FLAG_TO_PENDING = 0x10, // write into (and complete files in) the pending storage
  STORAGECOPY_FLAG_MASK = 0x20,     // skip pieces unchanged against the old metafile
  STORAGECOPY_FLAG_DELTAS = 0x40,   // deltas allowed
};

// Storage kinds and operations told to the error function, and its answers.
enum : int32_t {
  STORAGECOPY_KIND_REMOTE = 0,
  STORAGECOPY_KIND_LOCAL = 1,
  STORAGECOPY_KIND_PENDING = 2,
  STORAGECOPY_KIND_DELTA = 3,
  STORAGECOPY_OPERATION_READ = 1,
  STORAGECOPY_OPERATION_WRITE = 3,
  STORAGECOPY_RESPONSE_REQUEUE = 3,
  STORAGECOPY_RESPONSE_RETRY = 4,
  STORAGECOPY_RESPONSE_IGNORE = 5,
};

constexpr int32_t STORAGECOPY_SAMPLES = 100;

typedef void (*StorageCopyLogFunction)(void *user, const char *format, ...);
// (copy, user, request or none, kind, piece or -1, error count, operation,
// code, code ex, &resume time) -> response.
typedef int32_t (*StorageCopyErrorFunction)(StorageCopy *copy, void *user, StorageRequest *request,
                                            int32_t kind, int32_t piece, int32_t errors, int32_t operation,
                                            int32_t code, int32_t code_ex, double *resume_time);
typedef void (*StorageCopyRemoteFunction)(StorageCopy *copy, void *user, Storage **storage);
typedef bool (*StorageCopyAcquireFunction)(StorageCopy *copy, void *user, StorageRequest **request);
typedef void (*StorageCopyReleaseFunction)(StorageCopy *copy, void *user, StorageRequest **request);

// One file whose pieces are all done and whose completion is not yet confirmed.
struct FileComplete {
  uint32_t tag;
  StorageCopy *copy;
  FileEntry *entry;
  bool in_flight;
  int32_t retry_count;
  int32_t code;
  int32_t code_ex;
  double due_time;
};

struct StorageCopyData {
  std::list<FileComplete *> pending_files;
  bool retry_posted = false;     // a delayed retry may wait in the event queue
};

struct StorageCopy {
  ClassObject header;
  ClassInfo info;                // class "StorageCopy"
  void *log_user;
  StorageCopyLogFunction log_function;
  EventQueue *event_queue;
  Storage *local_storage;
  Storage *pending_storage;
  MetaFile *target_metafile;
  MetaFile *old_metafile;
  // The delta's source cache, or none: a local read of a piece that lies
  // where the installed one does keeps its bytes there (see
  // StorageCopy_SetSourceCache).
  OffsetCache *source_cache;
  PieceQueue *copy_queue;
  BitField *mask;
  FileEntry *file_cursor;
  uint32_t owner_thread;
  int32_t flags;
  bool stopped;
  bool alive;
  bool pieces_done;
  bool files_done;
  int32_t requests;
  int32_t file_completes;
  int32_t files_in_flight;
  int32_t files_complete;
  int32_t pieces_skipped;
  int32_t pieces_written;
  int32_t mask_cursor;
  int64_t bytes_masked;
  int64_t bytes_skipped;
  int64_t bytes_written;
  double piece_complete_last_time;
  double file_complete_last_time;
  int32_t sample_next;
  int32_t sample_count;
  double samples[STORAGECOPY_SAMPLES];
  double file_weight;
  double piece_weight;
  CallbackSlot error_callback;
  CallbackSlot remote_callback;
  CallbackSlot acquire_callback;
  CallbackSlot release_callback;
  StorageCopyData data;
};

StorageCopy *StorageCopy_Create();
bool StorageCopy_Release(StorageCopy **copy);
bool StorageCopy_SetLogCallback(StorageCopy *copy, void *user, StorageCopyLogFunction function);
bool StorageCopy_SetEventQueue(StorageCopy *copy, EventQueue *queue);
bool StorageCopy_SetLocalStorage(StorageCopy *copy, Storage *storage);
bool StorageCopy_SetPendingStorage(StorageCopy *copy, Storage *storage);
bool StorageCopy_SetTargetMetaFile(StorageCopy *copy, MetaFile *metafile);
bool StorageCopy_SetOldMetaFile(StorageCopy *copy, MetaFile *metafile);
bool StorageCopy_SetMask(StorageCopy *copy, BitField *mask);
// The cache the delta reads its source pieces through. When a piece's local
// read finds other bytes than the target's, and the installed piece of the
// same index lies in exactly the same places, those bytes are the installed
// piece the delta is about to read and hash again: kept in the cache with
// what their digest turned out to be, the delta takes them from there. NULL
// stops it.
bool StorageCopy_SetSourceCache(StorageCopy *copy, OffsetCache *cache);
bool StorageCopy_SetFlags(StorageCopy *copy, int32_t flags);
int32_t StorageCopy_GetFlags(StorageCopy *copy);
bool StorageCopy_SetRequests(StorageCopy *copy, int32_t requests);
bool StorageCopy_SetFileCompletes(StorageCopy *copy, int32_t count);
bool StorageCopy_SetPieceWeight(StorageCopy *copy, double weight);
bool StorageCopy_SetFileWeight(StorageCopy *copy, double weight);
bool StorageCopy_SetErrorCallback(StorageCopy *copy, void *user, StorageCopyErrorFunction function);
bool StorageCopy_SetRemoteCallback(StorageCopy *copy, void *user, StorageCopyRemoteFunction function);
bool StorageCopy_SetAcquireCallback(StorageCopy *copy, void *user, StorageCopyAcquireFunction function);
bool StorageCopy_SetReleaseCallback(StorageCopy *copy, void *user, StorageCopyReleaseFunction function);

bool StorageCopy_Configure(StorageCopy *copy);
bool StorageCopy_Start(StorageCopy *copy);
bool StorageCopy_Stop(StorageCopy *copy);
bool StorageCopy_Reset(StorageCopy *copy);
// One step of work on the owner thread.
bool StorageCopy_Process(StorageCopy *copy);
bool StorageCopy_IsActive(StorageCopy *copy);
bool StorageCopy_IsComplete(StorageCopy *copy);
bool StorageCopy_GetStatus(StorageCopy *copy, Dictionary *dict);
// Runs (enter) or ends (not enter, with the action's codes) a state of a request.
void StorageCopy_RunState(StorageCopy *copy, StorageRequest *request, int32_t state, bool enter, int32_t code,
                          int32_t code_ex);

bool StorageCopy_GetBytesTotal(StorageCopy *copy, int64_t *bytes);
bool StorageCopy_GetBytesMasked(StorageCopy *copy, int64_t *bytes);
bool StorageCopy_GetBytesSkipped(StorageCopy *copy, int64_t *bytes);
bool StorageCopy_GetBytesWritten(StorageCopy *copy, int64_t *bytes);
bool StorageCopy_GetBytesComplete(StorageCopy *copy, int64_t *bytes);
bool StorageCopy_GetBytesRemaining(StorageCopy *copy, int64_t *bytes);
int32_t StorageCopy_GetPiecesTotal(StorageCopy *copy);
int32_t StorageCopy_GetPiecesComplete(StorageCopy *copy);
int32_t StorageCopy_GetPiecesMasked(StorageCopy *copy);
int32_t StorageCopy_GetPiecesSkipped(StorageCopy *copy);
int32_t StorageCopy_GetPiecesWritten(StorageCopy *copy);
int32_t StorageCopy_GetPieceLength(StorageCopy *copy);
double StorageCopy_GetPieceCompleteLastTime(StorageCopy *copy);
double StorageCopy_GetFileCompleteLastTime(StorageCopy *copy);
// Seconds per piece from the recent samples; false (0) below 20 samples.
bool StorageCopy_GetPieceAverageTime(StorageCopy *copy, double *seconds);
// -1 without an average.
double StorageCopy_GetRemainingTime(StorageCopy *copy);
// The progress value of the status, 0..1.
double StorageCopy_GetProgress(StorageCopy *copy);
// For tests: records one piece time as a finished piece does.
bool StorageCopy_AddSample(StorageCopy *copy, double seconds);
