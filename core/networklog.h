// The HAR network log: with the switch "har", every finished HTTP transfer is
// recorded in an HTTP Archive 1.2 document next to the program's log file
// (its extension replaced by ".har"). Entries are built on the thread that
// finishes a transfer, queued, and written in batches by the I/O workers at
// most every 3 s; each batch reopens the file and leaves it a complete JSON
// document. Texts are fully JSON-escaped (ill-formed UTF-8 as U+FFFD) and
// pass the redaction first: no credential, cookie or password is written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ioworker.h"
#include "core/webrequest.h"

struct NetworkLogEntry;

struct NetworkLog {
  std::string creator_name;
  std::string creator_version;
  std::string header; // the formatted start of the document
  std::vector<std::unique_ptr<NetworkLogEntry>> pending;
  std::vector<std::unique_ptr<NetworkLogEntry>> writing;
  std::atomic<bool> write_running{false};
  IOWorkerPacket packet{};
  double flush_interval = 3.0;
  bool flush_scheduled = false;
  bool entries_written = false;
  bool enabled = false;
  int32_t indent = -1; // spaces per depth; -1 writes each entry on one line
  std::mutex lock;     // pending queue and flags, for adders off the main thread
  std::condition_variable written;
  // The flush timer: a thread of the log's own that waits for flush_due
  // (monotonic seconds; 0 = none). A delayed event on the main thread's
  // queue would hold back every event posted after it until it is due.
  std::thread timer;
  std::condition_variable timer_wake;
  double flush_due = 0;
  bool timer_stop = false;
};

// Holds a request until the scope ends, then adds it.
struct NetworkLogEntryScope {
  void *handle = nullptr;
  WebRequest *request = nullptr;
};

// The singleton, built on first use (reads the switch "har" and its indent
// value, and the log's append mode).
NetworkLog *NetworkLog_Get();
void *NetworkLog_GetHandle();
// Reads the switches and the append mode again and empties the queues (first
// use; tests that change the command line).
void NetworkLog_Construct(NetworkLog *log);

bool NetworkLog_SetCreatorName(void *handle, const char *name);
bool NetworkLog_SetCreatorVersion(void *handle, const char *version);
void NetworkLog_FormatHeader(NetworkLog *log);

// Records a finished request (main thread, before its completion callback).
bool NetworkLog_AddRequest(void *handle, WebRequest *request);
bool NetworkLog_BeginEntry(void *handle, NetworkLogEntryScope *scope, WebRequest *request);
void NetworkLogEntryScope_End(NetworkLogEntryScope *scope);
void NetworkLogEntryScope_Release(NetworkLogEntryScope *scope);

// Releases what a cache record holds (its item and ETag).
void NetworkLog_FreeCacheInfo(WebRequestCacheState *record);

// The flush timer's work now, and with wait until the batch is written
// (shut-down; tests). True when nothing is left pending.
bool NetworkLog_Flush(bool wait);

// "HTTP/1.0" for 1, "HTTP/1.1" for 2, "http/2" for 3, "http/3" for 30, else "".
const char *NetworkLog_HttpVersionName(int32_t version);
