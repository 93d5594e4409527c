// Asynchronous files: a file opened for overlapped I/O whose reads and
// writes run on the I/O completion worker pool (core/ioworker.h) at explicit
// offsets and report through a completion callback on a worker thread. The
// file fills the asynchronous slots of the stream interface, so stream users
// can hold it as a Stream. Every byte read or written is counted on the
// file's own MeterRW, which callers link under their meters.
//
// The caller's buffer is never copied: it must stay valid until the request's
// callback has run. Every request in flight holds a reference on the file,
// so the owner may release its own right after starting I/O.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct AsyncFile;
struct MeterRW;
struct Stream;

constexpr uint32_t ASYNCFILE_CLASS_ID = 0x36bbe9ba;
constexpr int32_t ASYNCFILE_DEFAULT_OPEN_ATTEMPTS = 20;

// Open flags.
enum AsyncFileFlag : int32_t {
  ASYNCFILE_READ = 0x001,
  ASYNCFILE_WRITE = 0x002,
  ASYNCFILE_TRUNCATE = 0x008,      // an existing file is cut to size 0
  ASYNCFILE_APPEND = 0x010,        // with read and write: must exist; position at the end
  ASYNCFILE_SHARE_READ = 0x020,    // others may read
  ASYNCFILE_SHARE_WRITE = 0x040,   // others may write
  ASYNCFILE_QUIET_MISSING = 0x080, // no log line for a missing file or path
  // Durable at the points that count, not at every write (a synchronous disk
  // write per request would bound downloads by the disk's latency): a rename
  // flushes the data first, and downloads flush before they report a file
  // complete (AsyncFile_Flush).
  ASYNCFILE_WRITE_THROUGH = 0x100,
};

// Completion of a request, on a worker thread: (file, user, offset, buffer,
// bytes transferred, error). Error 0 is success; a read at or beyond the end
// of the file reports 0 bytes with error 0; a failure reports 0 bytes.
typedef void (*AsyncFileCallback)(AsyncFile *file, void *user, int64_t offset, void *buffer,
                                  uint32_t transferred, int32_t error);

AsyncFile *AsyncFile_Create();
AsyncFile *AsyncFile_AddRef(AsyncFile *file);
// Drops one reference and clears the caller's pointer; true when destroyed.
bool AsyncFile_Release(AsyncFile **file);

// Opens (see the flags); false with the stream error set. The path is
// expanded and normalised; a missing parent folder of a new file is made.
// An existing file that cannot be opened is tried again after 100 ms, up
// to the open attempts.
bool AsyncFile_Open(AsyncFile *file, const char *path, int32_t flags);
// Takes over a descriptor the caller opened itself (a file reached through a
// checked folder walk); path is what the file reports as its own. False (the
// descriptor closed) when it cannot join the worker pool.
bool AsyncFile_OpenHandle(AsyncFile *file, int32_t fd, const char *path, int32_t flags);
// Queue a read or write of length bytes at offset; the callback runs later
// on a worker thread, never inside the call.
bool AsyncFile_ReadAsync(AsyncFile *file, int64_t offset, void *buffer, uint32_t length,
                         void *user, AsyncFileCallback callback);
bool AsyncFile_WriteAsync(AsyncFile *file, int64_t offset, const void *buffer, uint32_t length,
                          void *user, AsyncFileCallback callback);
// The same write run on the calling thread, a worker that may wait for the
// disk: the write and its callback are done when the call returns (counted
// as a pending write meanwhile). False when it could not start.
bool AsyncFile_WriteHere(AsyncFile *file, int64_t offset, const void *buffer, uint32_t length,
                         void *user, AsyncFileCallback callback);

// origin 0 from the start, 1 from the position, 2 from the end (any other
// value: from the start). The position serves only Tell: requests carry
// their own offsets.
bool AsyncFile_Seek(AsyncFile *file, int64_t offset, int32_t origin);
bool AsyncFile_Tell(AsyncFile *file, int64_t *position);
bool AsyncFile_IsOpen(AsyncFile *file);
// Closes the descriptor; a request still in flight completes with error 995.
bool AsyncFile_Close(AsyncFile *file);
bool AsyncFile_GetSize(AsyncFile *file, int64_t *size);
bool AsyncFile_SetSize(AsyncFile *file, int64_t size);
// Last-write time as seconds since 1970 (0 on failure; a time of exactly 0
// fails with 13).
bool AsyncFile_GetModifiedTime(AsyncFile *file, double *seconds);
bool AsyncFile_SetModifiedTime(AsyncFile *file, double seconds);
// Entry flags (core/linux/platform-file.h) of the open file.
bool AsyncFile_GetAttributes(AsyncFile *file, uint32_t *flags);
bool AsyncFile_SetAttributes(AsyncFile *file, uint32_t flags);
// Renames the open file, replacing an existing target, and keeps the path.
// A write-through file's data is flushed to the disk first, so the new name
// never shows a file whose bytes a crash could still lose.
bool AsyncFile_Rename(AsyncFile *file, const char *path);
// Puts the data of every write completed so far on the disk (fdatasync);
// false with the stream error set. May run on any thread, also while
// requests are pending (their bytes are not covered).
bool AsyncFile_Flush(AsyncFile *file);
// Called on the flushing thread with the queued flush's result (code: the
// system's error when ok is false).
typedef void (*AsyncFileFlushCallback)(void *user, bool ok, uint32_t code);
// The same, queued with the flushes other files ask for meanwhile and made
// in rounds (Platform_QueueFileDataFlush); returns at once, and the callback
// follows unless it returns false (with the stream error set). For the many
// files of downloads that end one after the other.
bool AsyncFile_QueueFlush(AsyncFile *file, AsyncFileFlushCallback callback, void *user);
// Starts writing a range of completed writes to the disk without waiting,
// so that the flush at the end finds little left; a hint, never an error.
void AsyncFile_StartWriteback(AsyncFile *file, int64_t offset, int64_t length);
void AsyncFile_SetOpenAttempts(AsyncFile *file, int32_t count);

int32_t AsyncFile_GetLastError(AsyncFile *file);
// The file's meter (no reference taken).
MeterRW *AsyncFile_GetMeterRW(AsyncFile *file);
int32_t AsyncFile_GetFlags(AsyncFile *file);
// The expanded path of the last open or rename; "" before.
const char *AsyncFile_GetPath(AsyncFile *file);
int32_t AsyncFile_GetPendingWriteCount(AsyncFile *file);
bool AsyncFile_HasPendingReads(AsyncFile *file);
bool AsyncFile_HasPendingWrites(AsyncFile *file);
// The embedded stream handle.
Stream *AsyncFile_GetStream(AsyncFile *file);
