// The storage cleanup: removes from one storage what new content no longer
// has. For a storage of whole files every old file whose name the new
// metafile lacks is erased; for a storage of pieces every old piece whose
// digest the new piece list lacks. With the empty metafile as the new one
// everything the old metafile lists goes (a repository's erase). It runs on
// the owner thread in short time slices with a bounded number of erases in
// flight, and asks the owner what to do about each failure.
//
// Names compare exactly: the metafile's own look-up ignores case, as the
// content's home platform does, but here "Readme" and "README" are two
// files, so an old file whose name matches a new one only up to case is
// erased, unless the two names reach the same file (a file system that
// ignores case, or a hard link).
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/callback.h"
#include "core/core-class.h"

struct Dictionary;
struct EventQueue;
struct FileEntry;
struct MetaFile;
struct Storage;
struct StorageCleanup;

constexpr uint32_t STORAGECLEANUP_CLASS_ID = 0xa18c1b0d;
constexpr uint32_t CLEANUPITEM_RECORD_TAG = 0x1798cd4;

enum : int32_t {
  STORAGECLEANUP_LIMIT = 10,           // erases in flight may reach one more
  STORAGECLEANUP_SAMPLES = 100,
  STORAGECLEANUP_RESPONSE_REQUEUE = 3, // retry, at the resume time when ahead
  STORAGECLEANUP_RESPONSE_RETRY = 4,
  STORAGECLEANUP_RESPONSE_IGNORE = 5,  // count the item as done
};

typedef void (*StorageCleanupLogFunction)(void *user, const char *format, ...);
// (cleanup, user, error count, item number, code, code ex, &resume time) -> response.
typedef int32_t (*StorageCleanupErrorFunction)(StorageCleanup *cleanup, void *user, int32_t errors, int32_t item,
                                               int32_t code, int32_t code_ex, double *resume_time);

struct CleanupItem {
  uint32_t tag;
  StorageCleanup *cleanup; // one reference while the item lives
  double start_time;       // of the current attempt
  int32_t number;          // piece index or file number
  MetaFile *old_metafile;
  FileEntry *entry;        // file mode
  bool waiting;            // a retry waits in the event queue
};

struct StorageCleanupData {
  std::list<CleanupItem *> items;           // erases in flight or waiting for a retry
  std::vector<int32_t> error_counts;        // per item number
  std::unordered_set<std::string> new_names;   // file mode: names kept, exactly
  std::unordered_set<std::string> new_digests; // piece mode
};

struct StorageCleanup {
  ClassObject header;
  void *log_user;
  StorageCleanupLogFunction log_function;
  EventQueue *event_queue;
  Storage *storage;
  MetaFile *old_metafile;
  MetaFile *new_metafile;
  MetaFile *empty_metafile;
  FileEntry *file_cursor;  // next file of the old file list (file mode)
  int32_t limit;
  int32_t items_total;
  int32_t items_complete;
  int32_t next_id;
  int32_t files_erased;
  uint32_t owner_thread;
  bool alive;
  bool complete;
  bool piece_mode;
  bool stopped;
  double time_slice;
  int32_t sample_next;
  int32_t sample_count;
  double samples[STORAGECLEANUP_SAMPLES];
  CallbackSlot error_callback;
  StorageCleanupData data;
};

StorageCleanup *StorageCleanup_Create();
bool StorageCleanup_Release(StorageCleanup **cleanup);
bool StorageCleanup_SetLogCallback(StorageCleanup *cleanup, void *user, StorageCleanupLogFunction function);
bool StorageCleanup_SetEventQueue(StorageCleanup *cleanup, EventQueue *queue);
bool StorageCleanup_SetStorage(StorageCleanup *cleanup, Storage *storage);
bool StorageCleanup_SetOldMetaFile(StorageCleanup *cleanup, MetaFile *metafile);
bool StorageCleanup_SetNewMetaFile(StorageCleanup *cleanup, MetaFile *metafile);
// The new metafile becomes the cleanup's empty one: everything old goes.
bool StorageCleanup_SetEraseAll(StorageCleanup *cleanup);
bool StorageCleanup_SetErrorCallback(StorageCleanup *cleanup, void *user, StorageCleanupErrorFunction function);
// A second start while running aborts.
bool StorageCleanup_Start(StorageCleanup *cleanup);
bool StorageCleanup_Stop(StorageCleanup *cleanup);
// One time slice of work on the owner thread.
bool StorageCleanup_Process(StorageCleanup *cleanup);
bool StorageCleanup_IsActive(StorageCleanup *cleanup);
bool StorageCleanup_IsComplete(StorageCleanup *cleanup);
int32_t StorageCleanup_GetInFlight(StorageCleanup *cleanup);
// "progress", "itemsTotal", "itemsComplete", "filesErased", "itemAverageTime", "remainingTime".
bool StorageCleanup_GetStatus(StorageCleanup *cleanup, Dictionary *dict);
// Seconds per erase from the recent samples; false (0) below 20 samples.
bool StorageCleanup_GetItemAverageTime(StorageCleanup *cleanup, double *seconds);
// -1 without an average.
bool StorageCleanup_GetRemainingTime(StorageCleanup *cleanup, double *seconds);
