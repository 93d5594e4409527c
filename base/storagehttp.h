// Read-only storage sources over HTTP. "http" fetches the bytes of each
// segment from a server holding the content as plain files, with a byte
// range unless the segment is the whole file; "httpPiece" (storagehttppiece)
// fetches one stored object per piece. Both share the machinery here: a pool
// of reusable web requests (one per transfer in flight), transfers set up and
// finished on the owner thread (the thread of the storage's event queue),
// requests submitted, cancelled and deleted on the main thread where the web
// pool runs them and delivers their body bytes, and pause and stop handling.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "base/storage.h"
#include "core/core-class.h"

struct StorageHTTPTransfer;
struct StorageSegment;

constexpr uint32_t STORAGEHTTP_CLASS_ID = 0xe2d0bae3;

enum : int32_t {
  STORAGEHTTP_URL_SIZE = 8192,
  STORAGEHTTP_NAME_SIZE = 1024,
  STORAGEHTTP_FORMAT_SIZE = 320,
  STORAGEHTTP_STALL_SECONDS = 30,
};

// What one attempt of a transfer fetches and where its bytes go; made on the
// owner thread, read on the main thread under the transfer's lock.
struct StorageHTTPJob {
  std::string url;
  std::string name;
  bool ranged = false;
  int64_t first = 0, last = 0;     // bytes asked for, both included, when ranged
  bool allow_encoding = true;
  StorageRequest *request = nullptr;
  int32_t position = 0;            // where in the request buffer the body starts
  int64_t limit = 0;               // most body bytes accepted
  int32_t extra_length = 0;        // added to the data length besides the body (padding)
  bool in_place = false;           // one segment at its place: a short body leaves a hole
};

struct StorageHTTPSource;

// What tells the two sources apart.
struct StorageHTTPKind {
  const char *class_name;          // "StorageHTTP", "StorageHTTPPiece"
  const char *request_name;        // name of the web requests
  // Whether the read step has work for this segment (else it completes with 0).
  bool (*HasWork)(StorageRequest *request, StorageSegment *segment);
  // Fills the job for the segment (owner thread); false when no URL can be made.
  bool (*MakeJob)(StorageHTTPSource *source, StorageRequest *request, StorageSegment *segment,
                  StorageHTTPJob *job);
};

struct StorageHTTPData {
  const StorageHTTPKind *kind = nullptr;
  std::mutex lock;                 // the fields below that other threads read
  Storage *storage = nullptr;      // set by Configure; the storage outlives its source
  StorageLogFunction log_function = nullptr;
  std::list<StorageHTTPTransfer *> transfers; // under lock: a stop may come from another thread
  std::string url;
  std::string piece_format;        // httpPiece
  std::string delta_format;        // httpPiece
  std::string source_id;           // httpPiece: the source id of delta names
  uint32_t owner_thread = 0;       // the creating thread, until a storage is bound
  int32_t last_error = 0;
  int32_t last_error_ex = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> stopped{false};
};

struct StorageHTTPSource {
  ClassObject header;
  StorageHTTPData data;
};

extern const StorageSource StorageHTTP_Table;

// How long a transfer may receive nothing before it fails with (994, 28);
// tests shorten it. 0 or less restores the default of 30 seconds.
void StorageHTTP_SetStallSeconds(int32_t seconds);

// ---- Shared with the HTTP-piece source --------------------------------------------------

void *StorageHTTP_CreateKind(const StorageHTTPKind *kind);
void StorageHTTP_AddRef(void *source);
void StorageHTTP_Release(void **source);
void StorageHTTP_SetLogCallback(void *source, Storage *storage, StorageLogFunction function);
// Binds the storage (meter, connection, owner thread) once the keys were read.
bool StorageHTTP_Attach(StorageHTTPSource *source, Storage *storage, const char *url);
void StorageHTTP_Stop(void *source, Storage *storage);
void StorageHTTP_SetPaused(void *source, Storage *storage, bool run);
void StorageHTTP_GetStatus(void *source, Storage *storage, Dictionary *dict);
void StorageHTTP_Process(void *source, Storage *storage);
void StorageHTTP_Read(void *source, StorageOperation *operation);
void StorageHTTP_NotOffered(void *source, StorageOperation *operation);
void StorageHTTP_Log(StorageHTTPSource *source, const char *format, ...);
// Url joined with name, fragment removed; false when it does not fit.
bool StorageHTTP_JoinUrl(StorageHTTPSource *source, const std::string &name, std::string *url);
