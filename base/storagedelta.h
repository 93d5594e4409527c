// The delta reader: a piece that arrives as a VCDIFF delta is decoded
// against pieces of the installed content. The reader hands those source
// pieces to the request's source request through an offset cache, since
// neighbouring target pieces are usually coded against the same source
// pieces (and the local check of a changed piece has just read its installed
// bytes): the decoder reads them where the cache keeps them. A repository
// owns one; its remote storages reach it through their delta-source
// function. Everything here runs on the owner thread, but for the end of a
// source's hold, which comes where the piece decodes and wakes the owner's
// queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "core/core-class.h"

struct Dictionary;
struct OffsetCache;
struct Storage;
struct StorageDelta;
struct StorageOperation;
struct StorageRequest;

constexpr uint32_t STORAGEDELTA_CLASS_ID = 0x27f28343;

// Source pieces one delta may name; beyond this a hostile piece header
// would make each request allocate gigabytes.
constexpr int64_t STORAGEDELTA_MAX_SOURCE_BYTES = 256LL * 1024 * 1024;

typedef void (*StorageDeltaLogFunction)(void *user, const char *format, ...);
// (delta, request, operation, code, code ex) on the owner thread.
typedef void (*StorageDeltaCompletion)(StorageDelta *delta, StorageRequest *request, StorageOperation *operation,
                                       int32_t code, int32_t code_ex);

struct DeltaRead;

// Source reads run one at a time, in the order they were asked for: reads
// started together all missed the cache for the pieces they share (each
// read and checked them again), and each held its source pieces' buffer
// meanwhile. One after the other, a read finds what the one before stored.
constexpr int32_t STORAGEDELTA_READS_AT_ONCE = 1;
// Source buffers kept from their read to their piece's decoding. A read is
// cheap beside the buffer it fills (mostly cache hits), and pieces whose
// reads ran ahead of their decoding each held one to three pieces' bytes
// more; with one, a single source buffer serves every read in turn.
constexpr int32_t STORAGEDELTA_SOURCES_HELD = 1;

struct StorageDeltaData {
  std::deque<DeltaRead *> waiting; // source reads not started yet, oldest first
  int32_t reading = 0;             // source reads in flight
  // Changed on any thread: a source buffer goes where its piece decodes.
  std::atomic<int32_t> held{0};          // source buffers not yet given back
  std::atomic<int32_t> waiting_count{0}; // waiting's size, for those threads
};

struct StorageDelta {
  ClassObject header;
  void *log_user;
  StorageDeltaLogFunction log_function;
  OffsetCache *cache;      // owned; logs through the delta
  Storage *source_storage; // one reference or NULL
  int64_t read_bytes;      // source bytes of completed reads
  StorageDeltaData data;
};

StorageDelta *StorageDelta_Create();
bool StorageDelta_Release(StorageDelta **delta);
bool StorageDelta_SetLogCallback(StorageDelta *delta, void *user, StorageDeltaLogFunction function);
bool StorageDelta_SetSourceStorage(StorageDelta *delta, Storage *storage);
// The cache size: "deltaCacheSize" of dict, else "storage.deltaCacheSize"
// of the application configuration; false (logged) with neither. Empties
// the cache.
bool StorageDelta_Configure(StorageDelta *delta, Dictionary *app_config, Dictionary *dict);
// Fills the request's source request (whose metafile the owner has set to
// the installed one) with the pieces its delta names, once the reads asked
// for before have ended: lent in place from the cache where it holds them
// (hashed there first where no read has checked them yet; pinned until the
// piece decodes), the pieces it lacks read into it first in a buffer of
// their own that goes with the lend; or, where the cache cannot serve,
// read from the source storage into a buffer allocated only then. The completion comes once: at once for a delta that names
// nothing (0, 0) or is malformed or names pieces outside the installed list
// or too many bytes of them (988, 0); otherwise with the read's codes.
bool StorageDelta_Read(StorageDelta *delta, StorageRequest *request, StorageOperation *operation,
                       StorageDeltaCompletion completion);
bool StorageDelta_ClearCache(StorageDelta *delta);
// Empties the cache and gives its memory back; it stays disabled until
// StorageDelta_Configure sizes it again.
bool StorageDelta_ReleaseCache(StorageDelta *delta);
bool StorageDelta_Reset(StorageDelta *delta);
int64_t StorageDelta_GetReadBytes(StorageDelta *delta);
OffsetCache *StorageDelta_GetCache(StorageDelta *delta);
// "readBytes" and the cache's status as "cache".
bool StorageDelta_GetStatus(StorageDelta *delta, Dictionary *dict);
