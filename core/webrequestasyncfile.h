// The file a web request's body goes to: a small counted object that opens
// its target on the first body bytes (continuing an existing partial file
// when allowed and the answer continues earlier content), queues each block
// of body bytes (gathered with its neighbours into writes of up to 1 MiB)
// for the file's chain of writes, which runs on the I/O worker pool's group
// for blocking calls and opens the target first, counts what was written,
// reports write failures to its error callback and, when closed, waits for
// its queued writes and stamps the file with the server's Last-Modified
// time.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/callback.h"
#include "core/core-class.h"

struct AsyncFile;
struct MeterRW;

constexpr uint32_t WEBREQUESTASYNCFILE_CLASS_ID = 0x8F175D3D;

enum : int32_t {
  WEBREQUESTASYNCFILE_PATH_SIZE = 1024,
  // The error code reported for every failure of the file.
  WEBREQUESTASYNCFILE_ERROR = 964,
};

// The error callback: (user, code, extended code), on the thread where the
// failure happened (write failures on a worker thread).
typedef void (*WebRequestAsyncFileErrorCallback)(void *user, int32_t code, int32_t extended);

struct WebRequestAsyncFile {
  ClassObject header;
  ClassLogHeader log; // class "WebRequestAsyncFile"
  AsyncFile *file;    // made on the first write
  char path[WEBREQUESTASYNCFILE_PATH_SIZE];
  MeterRW *meter;     // the file's meter is linked under it while open
  double modified_time; // the server's Last-Modified (UNIX seconds), 0 unknown
  int64_t write_offset;
  int64_t start_offset; // where this download started; -1 while unknown
  int64_t bytes_written; // atomic: bytes whose writes completed
  int64_t expected_size; // the body's announced length; -1 unknown
  uint8_t partial;        // the answer continues earlier content
  uint8_t resume_allowed; // an existing partial file may be continued
  uint8_t keep_file_time; // do not stamp modified_time at close
  CallbackSlot error_callback;
  // Blocks queued and not yet written (atomic); it drops once the write
  // holding a block's end is done.
  int32_t queued;
  // While a paused transfer waits for its queue: the count below which
  // `wake` is called once (atomic); 0 while nobody waits.
  int32_t drain_limit;
  // Making the file complete (atomic): 0 not asked, 1 asked (runs once the
  // queue is empty), 2 running on a worker, 3 done.
  int32_t complete_state;
  // Called on a worker thread when the queue drained below drain_limit and
  // when the completion is done.
  void (*wake)();
  // Body blocks are gathered into larger writes (driving thread only): the
  // buffer being filled, its size, the bytes and the blocks it holds, and
  // the size of the next buffer (doubling from the first to the largest).
  uint8_t *gather;
  int64_t gather_size;
  int64_t gather_used;
  int32_t gather_blocks;
  int64_t next_gather_size;
  // The file's writes run one at a time in their order, since writes into
  // one file wait for each other in the system anyway: `chain_busy` while
  // one runs, the others wait in the list; `chain_lock` guards both.
  int32_t chain_lock;
  uint8_t chain_busy;
  // The target counts as open from the first write until the close
  // (driving thread); the first run of the chain opens it with these flags
  // (`open_started` once that run was started); the open failed (atomic,
  // set by that run).
  uint8_t opened;
  uint8_t open_started;
  int32_t open_flags;
  int32_t open_failed;
  struct WebRequestAsyncFileWrite *chain_head;
  struct WebRequestAsyncFileWrite *chain_tail;
};

WebRequestAsyncFile *WebRequestAsyncFile_Create();
WebRequestAsyncFile *WebRequestAsyncFile_AddRef(WebRequestAsyncFile *object);
// Drops one reference and clears the caller's pointer; true when destroyed.
bool WebRequestAsyncFile_Release(WebRequestAsyncFile **object);

// Copies the path; false (the path unchanged) when it does not fit: a cut
// path is never written to. While no file is open the start offset becomes
// unknown again.
bool WebRequestAsyncFile_SetPath(WebRequestAsyncFile *object, const char *path);
const char *WebRequestAsyncFile_GetPath(WebRequestAsyncFile *object);
MeterRW *WebRequestAsyncFile_GetMeterRW(WebRequestAsyncFile *object);
bool WebRequestAsyncFile_GetResume(WebRequestAsyncFile *object);
int64_t WebRequestAsyncFile_GetBytesWritten(WebRequestAsyncFile *object);
// False while the start offset is unknown.
bool WebRequestAsyncFile_GetStartOffset(WebRequestAsyncFile *object, int64_t *offset);
void WebRequestAsyncFile_SetResume(WebRequestAsyncFile *object, bool resume);
void WebRequestAsyncFile_SetPartial(WebRequestAsyncFile *object, bool partial);
void WebRequestAsyncFile_SetKeepFileTime(WebRequestAsyncFile *object, bool keep);
// The body's announced length in bytes (0 or less: unknown), for the next
// open: a body smaller than the first gathering buffer (128 KiB) is gathered
// in a buffer of its size class instead, so that small files waiting for the
// disk hold little more than their bytes.
void WebRequestAsyncFile_SetExpectedSize(WebRequestAsyncFile *object, int64_t bytes);
// Logs everything, or back to the configured level.
void WebRequestAsyncFile_SetVerbose(WebRequestAsyncFile *object, bool verbose);
void WebRequestAsyncFile_SetErrorCallback(WebRequestAsyncFile *object, void *user,
                                          WebRequestAsyncFileErrorCallback function);
// True while the target is open (from the first write until the close).
bool WebRequestAsyncFile_IsOpen(WebRequestAsyncFile *object);
// The file's queued writes (0 without a file).
int32_t WebRequestAsyncFile_GetPendingWriteCount(WebRequestAsyncFile *object);
bool WebRequestAsyncFile_HasPendingWrites(WebRequestAsyncFile *object);
// The bytes of every file's buffers handed to their writes and not yet
// written: what the process holds because the disk is behind.
int64_t WebRequestAsyncFile_GetBacklogBytes();
// Calls wake (once, on a worker) when that backlog drops below limit; a
// later watch replaces an earlier one.
void WebRequestAsyncFile_WatchBacklog(int64_t limit, void (*wake)());

// Takes the file name of Content-Disposition (while no path or a folder path
// is set) and the Last-Modified time from a response header block. A name
// from the server is used only as a plain file name: its folder parts are
// dropped and ".", ".." or an empty name are ignored.
void WebRequestAsyncFile_ApplyResponseHeaders(WebRequestAsyncFile *object,
                                              std::string_view headers);
// Queues length bytes (copied) at the write offset, opening the file first
// when needed; *written = length when queued. False (error callback called)
// once the target could not be opened: the first run of the chain opens it,
// so a failure shows from the write after. The bytes are gathered with the blocks
// before and after them into one write of up to 1 MiB, which starts when
// its buffer is full, when the transfer pauses for its queue
// (WatchDrain), when the file is made complete or when it is closed; each
// block counts as one queued write per 16 KiB it holds (at least one) until
// the write holding its end is done.
bool WebRequestAsyncFile_Write(WebRequestAsyncFile *object, const void *data, int64_t length,
                               int64_t *written);
// Waits for the queued writes, stamps the time, clears the error callback,
// unlinks the meter and closes the file. The object stays usable.
bool WebRequestAsyncFile_Close(WebRequestAsyncFile *object);

// Makes the open file complete without blocking the caller: once its queued
// writes are done a worker (the chain's own thread when it is the last to
// finish) stamps the time and flushes the data to the disk
// (a failure goes to the error callback), then calls wake. False when no
// file is open (nothing to wait for).
bool WebRequestAsyncFile_BeginComplete(WebRequestAsyncFile *object, void (*wake)());
// True once the completion asked for has finished.
bool WebRequestAsyncFile_IsComplete(WebRequestAsyncFile *object);
// Calls wake (once, on a worker) when the queue drops below limit; the
// gathered bytes start their write, so that the queue can drain.
void WebRequestAsyncFile_WatchDrain(WebRequestAsyncFile *object, int32_t limit, void (*wake)());

// True when name (a text from outside) can be used as one file name inside a
// folder: not empty, not "." or "..", and without separators.
bool WebRequestAsyncFile_IsPlainName(std::string_view name);
