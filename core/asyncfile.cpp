// Asynchronous files over the I/O completion worker pool. A request is posted
// to the pool, whose worker issues the positioned read or write (the
// platform's port completes it) and then runs the completion step, which
// counts the bytes and calls back.
#include "core/asyncfile.h"

#include <cstring>

#include "core/core.h"
#include "core/date.h"
#include "core/file.h"
#include "core/ioworker.h"
#include "core/linux/critsection.h"
#include "core/linux/platform-tree.h"
#include "core/linux/platform.h"
#include "core/meter.h"
#include "core/str.h"
#include "core/stream.h"
#include "core/testoverride.h"

static const char kModule[] = "core/asyncfile";

namespace {

// The value of a closed handle. Descriptor 0 is a valid number, so "closed" needs a value outside
// the range of descriptors.
constexpr int32_t INVALID_HANDLE_VALUE = -1;
// Size of the path buffers here. A path that does not fit when expanded is refused by open and
// rename, never cut to another name.
constexpr int32_t kPathSize = 1024;
constexpr uint32_t kOpenRetryDelayMs = 100;
// Octal: read and write for everybody, from which the process umask takes its part when an open
// creates a file (umask 022 leaves 0644).
constexpr int32_t kCreatePermission = 0666;
// Reported when a modified time cannot be converted to or from a date.
constexpr uint32_t kErrorInvalidData = 13;

} // namespace

// One counted object per file. It embeds the Stream through which generic code reaches the same
// functions. Every request in flight holds a reference, so the object, its lock and its meter
// outlive the last completion even when the owner has released the file.
struct AsyncFile {
  ClassObject header;
  Stream stream;
  // The descriptor, -1 while closed. Issuing steps use it under the shared
  // side of io_lock; closing takes the exclusive side, so a request never
  // reaches a descriptor number that has been closed and handed out again.
  volatile int32_t handle;
  MeterRW *meter;
  // Requests started and not yet finished, by kind. A request still counts while its own callback
  // runs and is taken off right after it.
  volatile int32_t pending_reads;
  volatile int32_t pending_writes;
  // Owned copy of the name; null until the first open. It survives a close and a failed open, so
  // messages can still name the file.
  char *path;
  // Tries that AsyncFile_Open makes on a file that exists but will not open.
  int32_t open_attempts;
  // ASYNCFILE_ flags of the latest open, stored before it is known whether that open succeeds.
  int32_t open_flags;
  ReadWriteLock *io_lock;
};

namespace {

enum : uint8_t { OPERATION_READ = 0, OPERATION_WRITE = 1 };

// One read or write on its way through the pool. The packet must stay the first member: the steps
// get the packet's address and cast it back to the request. StartRequest allocates the request
// zeroed and CompleteRequest frees it; the buffer stays the caller's and must live until the
// callback.
struct AsyncFileRequest {
  IOWorkerPacket packet;
  uint64_t offset;
  uint32_t length;
  // Bytes to report; stays 0 unless CompleteTransfer accepts the result.
  uint32_t transferred;
  void *buffer;
  void *user;
  AsyncFileCallback callback;
  StreamAsyncCallback stream_callback; // set instead when issued through the stream
  uint8_t operation;
};

// The file whose completion callback runs on this thread as the only pending
// request of its kind: operations that must not overlap requests are allowed
// from there.
thread_local AsyncFile *t_last_callback = nullptr;

// Exchanging 0 for 0 changes nothing, but returns the current value as an atomic operation. The
// arguments of Platform_CAS are the address, the new value and the expected one.
int32_t AtomicRead(volatile int32_t *value) { return Platform_CAS(value, 0, 0); }
int32_t HandleOf(AsyncFile *file) { return AtomicRead(&file->handle); }
const char *PathOf(const AsyncFile *file) { return file->path != nullptr ? file->path : ""; }

void ClearError(AsyncFile *file) { Stream_SetLastError(&file->stream, 0); }

// Records the thread's last error as the stream error; always false.
bool RecordLastError(AsyncFile *file) {
  // Some failures leave no code. Storing 0 would read as success, so a general error takes its
  // place.
  uint32_t code = Platform_GetLastError();
  if (code == 0) code = PLATFORM_ERROR_INVALID_FUNCTION;
  Stream_SetLastError(&file->stream, static_cast<int32_t>(code));
  return false;
}

// For failures found here rather than by the system: the thread's error and the stream's error
// both get the code.
bool RecordCode(AsyncFile *file, uint32_t code) {
  Platform_SetLastError(code);
  return RecordLastError(file);
}

// Catches a caller that uses a file it never opened or has closed. A close that comes just after
// this test is handled in IssueTransfer, which looks at the handle again under the lock.
void CheckOpen(AsyncFile *self) {
  KVT_ASSERT(self->handle != INVALID_HANDLE_VALUE, "Attempted to use an invalid handle");
}

// Aborts when requests of the refused kinds are pending, unless the caller
// is the callback of the last pending request.
void CheckNoPending(AsyncFile *file, bool reads_too) {
  if (t_last_callback == file) return;
  bool busy = AtomicRead(&file->pending_writes) > 0 ||
              (reads_too && AtomicRead(&file->pending_reads) > 0);
  if (busy)
    KVT_ABORT("Assertion failed (%s) Not allowed while asynchronous read/write operations are "
              "active.",
              reads_too ? "!self->pending_reads && !self->pending_writes" : "!self->pending_writes");
}

// Runs when the last reference goes, so no request can still be using the file.
void DeleteAsyncFile(void *file_address) {
  KVT_CHECK_POINTER(file_address);
  AsyncFile **address = static_cast<AsyncFile **>(file_address);
  AsyncFile *file = *address;
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  // Closing takes io_lock, so it has to come before the lock is deleted.
  AsyncFile_Close(file);
  if (file->path != nullptr) String_Free(&file->path);
  MeterRW_Release(&file->meter);
  ReadWriteLock_Delete(&file->io_lock);
  KVT_FREE(file);
  *address = nullptr;
}

// ---- Opening ----------------------------------------------------------------------

struct OpenRequest {
  int32_t flags; // PlatformOpenFlag
  int32_t share; // PlatformShareMode
  bool valid;    // some access was asked for
};

// Turns ASYNCFILE_ flags into the platform's access and sharing modes. Read with write keeps the
// old content and creates a missing file unless append is set; write alone asks for creation and
// truncation. Without a share flag, others are denied both; SHARE_READ alone becomes "deny write",
// since the platform's modes name what is refused. Example: READ | SHARE_READ gives
// PLATFORM_OPEN_READ with PLATFORM_SHARE_DENY_WRITE.
OpenRequest RequestOf(int32_t flags) {
  bool reads = (flags & ASYNCFILE_READ) != 0;
  bool writes = (flags & ASYNCFILE_WRITE) != 0;
  OpenRequest request{0, PLATFORM_SHARE_DENY_READ_WRITE, reads || writes};
  if (reads && writes)
    request.flags =
        PLATFORM_OPEN_READ_WRITE | ((flags & ASYNCFILE_APPEND) != 0 ? 0 : PLATFORM_OPEN_CREATE);
  else if (reads)
    request.flags = PLATFORM_OPEN_READ;
  else if (writes)
    request.flags = PLATFORM_OPEN_WRITE | PLATFORM_OPEN_CREATE | PLATFORM_OPEN_TRUNCATE;
  bool share_read = (flags & ASYNCFILE_SHARE_READ) != 0;
  bool share_write = (flags & ASYNCFILE_SHARE_WRITE) != 0;
  if (share_read && share_write)
    request.share = PLATFORM_SHARE_DENY_NONE;
  else if (share_read)
    request.share = PLATFORM_SHARE_DENY_WRITE;
  else if (share_write)
    request.share = PLATFORM_SHARE_DENY_READ;
  return request;
}

// Opens the descriptor; a directory is refused as the system refuses it (5).
int32_t OpenDescriptor(const char *path, const OpenRequest &request) {
  int32_t fd = Platform_OpenFd(path, request.flags, request.share, kCreatePermission);
  if (fd < 0) return -1;
  // The system refuses to open a directory for writing (5) by itself.
  if ((request.flags & PLATFORM_OPEN_ACCESS_MASK) != PLATFORM_OPEN_READ) return fd;
  // The descriptor itself is asked, not the path, so the answer is about the very entry that was
  // opened. If the question fails, the descriptor is still handed out.
  uint32_t entry = 0;
  if (Platform_GetAttributes(fd, nullptr, &entry) && (entry & PLATFORM_ENTRY_DIRECTORY) != 0) {
    // Closing may change the thread's error, so the refusal is set after it.
    Platform_CloseFd(fd);
    Platform_SetLastError(PLATFORM_ERROR_ACCESS_DENIED);
    return -1;
  }
  return fd;
}

// Positions or cuts a file that existed; false (error set) when that failed,
// since writing into it would leave old bytes behind.
bool PrepareExisting(int32_t fd, int32_t flags) {
  if ((flags & ASYNCFILE_APPEND) != 0 && Platform_SeekFd(fd, 0, PLATFORM_SEEK_END) < 0)
    return false;
  return (flags & ASYNCFILE_TRUNCATE) == 0 || Platform_SetEndOfFile(fd, 0);
}

// The path must be shorter than kPathSize, since it is copied without a check. AsyncFile_Open
// passes its stored path, which has already fitted a buffer of that size. A bare name leaves an
// empty parent and nothing is created. The result is not reported: the caller's next open shows
// whether it helped.
void CreateParentOf(const char *path) {
  char parent[kPathSize];
  memcpy(parent, path, strlen(path) + 1);
  Path_RemoveName(parent);
  Path_Normalize(parent, kPathSize, false);
  if (parent[0] != '\0' && !File_IsDirectory(parent)) File_CreateDirectory(parent, false, nullptr);
}

// Takes over fd: on success the file owns it, on failure it is closed here, so callers must not
// close it again.
bool Bind(AsyncFile *file, int32_t fd) {
  // The port has to know the descriptor before the handle is published, because a request may be
  // issued as soon as the handle is visible.
  if (!IOWorker_Associate(fd, file)) {
    // The error is kept across the close, which may overwrite it; the caller reports why the
    // association failed.
    uint32_t code = Platform_GetLastError();
    Platform_CloseFd(fd);
    Platform_SetLastError(code);
    return false;
  }
  Platform_CAS(&file->handle, fd, INVALID_HANDLE_VALUE);
  return true;
}

// One attempt on a file that exists; -1 with the error set on failure.
int32_t OpenExisting(const char *path, const OpenRequest &request, int32_t flags) {
  int32_t fd = OpenDescriptor(path, request);
  if (fd < 0) return -1;
  if (!PrepareExisting(fd, flags)) {
    uint32_t code = Platform_GetLastError();
    Platform_CloseFd(fd);
    Platform_SetLastError(code);
    return -1;
  }
  return fd;
}

// Common end of a failed open; expects the reason in the thread's last error. The code is put back
// there as well as into the stream error, so a caller may read either. With
// ASYNCFILE_QUIET_MISSING a missing file is an expected answer and is not logged.
bool OpenFailed(AsyncFile *file, const OpenRequest &request) {
  uint32_t code = Platform_GetLastError();
  if (code == 0) code = PLATFORM_ERROR_INVALID_FUNCTION;
  Platform_SetLastError(code);
  RecordLastError(file);
  if ((file->open_flags & ASYNCFILE_QUIET_MISSING) != 0 && Platform_IsErrorMissing(code))
    return false;
  KVT_LOG(LOG_DEBUG, 0, "Unable to open file [%s][%.8X](%d : %.8X)", PathOf(file),
          static_cast<uint32_t>(request.flags), code, code);
  return false;
}

// ---- Requests ---------------------------------------------------------------------

volatile int32_t *PendingOf(AsyncFile *file, uint8_t operation) {
  return operation == OPERATION_READ ? &file->pending_reads : &file->pending_writes;
}

// Last step of a request, whatever its outcome: error, meter, callback, pending count, then the
// memory. The request must not be touched after this returns. The caller still holds a reference
// to the file, which keeps it alive through the callback and the count.
void CompleteRequest(AsyncFile *file, AsyncFileRequest *request, uint32_t error) {
  // A test may make the operation on this path fail (key '0' read, '1' write).
  int32_t forced = static_cast<int32_t>(error);
  // The table is asked with the operation as a character, so a write (1) looks for key '1'.
  // Without a match the real error stays.
  if (TestOverride_FindError(file->path, static_cast<char>('0' + request->operation), &forced))
    error = static_cast<uint32_t>(forced);
  Stream_SetLastError(&file->stream, static_cast<int32_t>(error));
  // A failed request reports 0 bytes, even if part of the data was moved.
  uint32_t transferred = error == 0 ? request->transferred : 0;
  if (request->operation == OPERATION_READ)
    MeterRW_ReportRead(file->meter, transferred);
  else
    MeterRW_ReportWrite(file->meter, transferred);
  volatile int32_t *pending = PendingOf(file, request->operation);
  if (request->callback != nullptr || request->stream_callback != nullptr) {
    // Callbacks can nest: one that calls AsyncFile_WriteHere runs a second completion on this
    // thread. If a write's callback does so, the inner one sees two pending writes and gets
    // nullptr. Restoring the outer value then gives the outer callback its permission back.
    AsyncFile *outer = t_last_callback;
    t_last_callback = AtomicRead(pending) == 1 ? file : nullptr;
    int64_t offset = static_cast<int64_t>(request->offset);
    if (request->callback != nullptr)
      request->callback(file, request->user, offset, request->buffer, transferred,
                        static_cast<int32_t>(error));
    else
      request->stream_callback(file, request->user, offset, request->buffer,
                               static_cast<int32_t>(transferred), static_cast<int32_t>(error));
    t_last_callback = outer;
  }
  // Counted down only after the callback. Otherwise another thread could see no pending request
  // and move or resize the file while the callback is still running.
  Platform_Decrement(pending);
  KVT_FREE(request);
}

// Completion step: the bytes and the error are in the packet.
void CompleteTransfer(void *key, IOWorkerPacket *packet) {
  AsyncFile *file = static_cast<AsyncFile *>(key);
  AsyncFileRequest *request = reinterpret_cast<AsyncFileRequest *>(packet);
  uint32_t bytes = packet->overlapped.Transferred;
  uint32_t error = packet->overlapped.Error;
  bool open = HandleOf(file) != INVALID_HANDLE_VALUE;
  // A read may be short, as at the end of a file; a write must move all its bytes. A write of 4096
  // bytes that moved 1000 without an error ends as PLATFORM_ERROR_DISK_FULL with 0 bytes reported,
  // while a read of 1000 succeeds with 1000.
  bool ok = request->operation == OPERATION_READ ? bytes > 0 : bytes == request->length;
  if (ok && open && error == 0) {
    request->transferred = bytes;
  } else if (!open && error == 0) {
    error = PLATFORM_ERROR_OPERATION_ABORTED; // closed while in flight
  } else if (error == PLATFORM_ERROR_HANDLE_EOF) {
    error = 0;
  } else if (error == 0 && request->operation == OPERATION_WRITE) {
    error = PLATFORM_ERROR_DISK_FULL; // a short write is never a success
  }
  CompleteRequest(file, request, error);
  Class_Release(&file);
}

// Issuing step, on a worker: the positioned read or write under the shared
// lock that keeps the descriptor open.
void IssueTransfer(void *key, IOWorkerPacket *packet) {
  AsyncFile *file = static_cast<AsyncFile *>(key);
  // Class_Release is given the address of the pointer, so each of the two references is released
  // through a variable of its own.
  AsyncFile *posted = file;
  AsyncFileRequest *request = reinterpret_cast<AsyncFileRequest *>(packet);
  Class_AddRef(file); // for the system operation
  packet->function = CompleteTransfer;
  // The offset travels with the request, so requests in flight together do not depend on the
  // file's current position.
  packet->overlapped.Offset = request->offset;
  packet->overlapped.Error = 0;
  packet->overlapped.Transferred = 0;
  bool reading = request->operation == OPERATION_READ;
  ReadWriteLock_LockShared(file->io_lock, __FILE__, __LINE__);
  // Read again under the lock, because the file may have been closed since the request was posted.
  // The request then ends with PLATFORM_ERROR_OPERATION_ABORTED and its callback still runs.
  int32_t fd = HandleOf(file);
  bool started = false;
  if (fd == INVALID_HANDLE_VALUE)
    Platform_SetLastError(PLATFORM_ERROR_OPERATION_ABORTED);
  else if (reading)
    started = PlatformIocp_ReadFile(fd, request->buffer, request->length, &packet->overlapped);
  else
    started = PlatformIocp_WriteFile(fd, request->buffer, request->length, &packet->overlapped);
  // Released before any completion runs. A callback may close the file, and closing needs the
  // exclusive side of this lock.
  ReadWriteLock_UnlockShared(file->io_lock, __FILE__, __LINE__);
  if (started) {
    // The transfer is done: complete it here rather than through a second
    // trip over the port, so that a shut-down of the pool, which runs every
    // packet queued before it, also runs every completion.
    CompleteTransfer(file, packet);
  } else {
    uint32_t error = Platform_GetLastError();
    // Reading at the end of the file is no failure: the callback gets error 0 with 0 bytes, which
    // is how a reader learns that it is done.
    if (reading && error == PLATFORM_ERROR_HANDLE_EOF) {
      CompleteRequest(file, request, 0);
    } else {
      KVT_LOG(LOG_DEBUG, 0,
              reading ? "Failed on async file read [%s] %d (%d)"
                      : "Failed on async file write [%s] %d (%d)",
              PathOf(file), request->length, error);
      CompleteRequest(file, request, error);
    }
    Class_Release(&file); // the system operation's
  }
  Class_Release(&posted); // the post's
}

// Common start of all requests. True means that the request was started, not that it succeeded;
// the result comes through whichever callback is set. With here true the transfer and its callback
// run on the calling thread before this returns. False means that the callback will never run.
bool StartRequest(AsyncFile *self, uint8_t operation, int64_t offset, void *buffer,
                  uint32_t length, void *user, AsyncFileCallback callback,
                  StreamAsyncCallback stream_callback, bool here = false) {
  KVT_CHECK_CLASS(self, ASYNCFILE_CLASS_ID);
  KVT_CHECK_POINTER(buffer);
  CheckOpen(self);
  AsyncFileRequest *request =
      static_cast<AsyncFileRequest *>(KVT_ALLOC(sizeof(AsyncFileRequest), MEMORY_ZERO));
  request->packet.function = IssueTransfer;
  request->offset = static_cast<uint64_t>(offset);
  request->length = length;
  request->buffer = buffer;
  request->user = user;
  request->callback = callback;
  request->stream_callback = stream_callback;
  request->operation = operation;
  volatile int32_t *pending = PendingOf(self, operation);
  // Counted and referenced before the post: a worker may finish the request, and free it, before
  // IOWorker_Post returns. For the same reason the request is not touched after a successful post.
  Platform_Increment(pending);
  Class_AddRef(self);
  if (here) {
    // As a worker would take it from the port.
    IssueTransfer(self, &request->packet);
    return true;
  }
  if (!IOWorker_Post(self, &request->packet)) {
    // The port refused the packet: nothing will run, so undo the start.
    Platform_Decrement(pending);
    KVT_FREE(request);
    Class_Release(&self);
    return false;
  }
  return true;
}

// ---- The stream table -------------------------------------------------------------

bool StreamWriteAsync(void *self, int64_t offset, void *buffer, int32_t length, void *user,
                      StreamAsyncCallback callback) {
  // Lengths are unsigned further on, where -1 would become 4294967295 bytes.
  if (length < 0) return false;
  return StartRequest(static_cast<AsyncFile *>(self), OPERATION_WRITE, offset, buffer,
                      static_cast<uint32_t>(length), user, nullptr, callback);
}
bool StreamReadAsync(void *self, int64_t offset, void *buffer, int32_t length, void *user,
                     StreamAsyncCallback callback) {
  if (length < 0) return false;
  return StartRequest(static_cast<AsyncFile *>(self), OPERATION_READ, offset, buffer,
                      static_cast<uint32_t>(length), user, nullptr, callback);
}
bool StreamSeek(void *self, int64_t offset, int32_t origin) {
  return AsyncFile_Seek(static_cast<AsyncFile *>(self), offset, origin);
}
bool StreamTell(void *self, int64_t *position) {
  return AsyncFile_Tell(static_cast<AsyncFile *>(self), position);
}
bool StreamIsOpen(void *self) { return AsyncFile_IsOpen(static_cast<AsyncFile *>(self)); }
bool StreamClose(void *self) { return AsyncFile_Close(static_cast<AsyncFile *>(self)); }

// Filled by position, so the order must follow StreamInterface. A null entry is an operation this
// kind of stream does not provide; reads and writes go through the asynchronous entries only.
const StreamInterface kAsyncFileStreamInterface = {
    nullptr, nullptr,    StreamWriteAsync, nullptr,      StreamReadAsync, StreamSeek,
    nullptr, StreamTell, nullptr,          StreamIsOpen, StreamClose,
};

} // namespace

// ---- Life cycle -------------------------------------------------------------------

AsyncFile *AsyncFile_Create() {
  // The new object has one reference and no open file.
  AsyncFile *file = KVT_CLASS_CREATE(AsyncFile, ASYNCFILE_CLASS_ID, DeleteAsyncFile);
  Class_GenerateInstanceId(file->header.InstanceId);
  // The stream functions get this pointer back as their self argument. The stream is part of the
  // object and needs no release of its own.
  file->stream.self = file;
  file->stream.ops = &kAsyncFileStreamInterface;
  file->handle = INVALID_HANDLE_VALUE;
  file->meter = MeterRW_Create();
  file->open_attempts = ASYNCFILE_DEFAULT_OPEN_ATTEMPTS;
  file->io_lock = ReadWriteLock_Create();
  return file;
}

AsyncFile *AsyncFile_AddRef(AsyncFile *file) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  return static_cast<AsyncFile *>(Class_AddRef(file));
}

bool AsyncFile_Release(AsyncFile **file) {
  KVT_CHECK_POINTER(file);
  return KVT_RELEASE_CLASS(file, ASYNCFILE_CLASS_ID);
}

// ---- Opening ----------------------------------------------------------------------

bool AsyncFile_Open(AsyncFile *self, const char *path, int32_t flags) {
  KVT_CHECK_CLASS(self, ASYNCFILE_CLASS_ID);
  KVT_CHECK_POINTER(path);
  KVT_ASSERT(self->handle == INVALID_HANDLE_VALUE,
             "Previous file [%s] must be closed before opening [%s]", PathOf(self), path);
  ClearError(self);
  OpenRequest request = RequestOf(flags);
  self->open_flags = flags;
  char expanded[kPathSize];
  bool fits = Path_Expand(path, expanded, kPathSize) && Path_Normalize(expanded, kPathSize, false);
  if (self->path != nullptr) String_Free(&self->path);
  // Stored before the checks below, so a refused open can still be logged with its path; one that
  // did not fit is kept as it was given.
  String_Duplicate(fits ? expanded : path, &self->path);
  // A path that does not fit is never opened cut; an open without access
  // can never succeed and is not retried.
  if (!fits) {
    Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    return OpenFailed(self, request);
  }
  if (!request.valid) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return OpenFailed(self, request);
  }
  // Stands as the result if the loop does not run at all, as with an attempt count of 0.
  Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER); // no attempt allowed
  for (int32_t attempt = 0; attempt < self->open_attempts; attempt++) {
    // Looked up anew on each attempt: a file deleted during the pause moves on to the branches for
    // a missing file.
    if (File_Exists(self->path)) {
      int32_t fd = OpenExisting(self->path, request, flags);
      if (fd >= 0) {
        if (Bind(self, fd)) return true;
        // A descriptor that cannot be tied to the port is not retried; Bind has closed it.
        break;
      }
      uint32_t code = Platform_GetLastError();
      // Waiting cannot repair a link that does not resolve, so the remaining attempts are given
      // up. The code is set again because the check may have changed it.
      if (File_IsUnresolvableLink(self->path, code)) {
        Platform_SetLastError(code);
        break;
      }
      if (self->open_attempts > 1) {
        File_RetrySleepFor(kOpenRetryDelayMs);
        // The pause may change the thread's error; the reason for the failed open has to be the
        // one reported.
        Platform_SetLastError(code);
      }
      continue;
    }
    if ((flags & ASYNCFILE_WRITE) == 0) {
      // Only to learn whether the file or its folder is missing.
      int32_t fd = OpenDescriptor(self->path, request);
      // The file may have appeared since the check, and then it is simply used.
      if (fd >= 0) {
        if (Bind(self, fd)) return true;
      }
      break;
    }
    int32_t fd = OpenDescriptor(self->path, request);
    // The folder is made only when it is missing: most targets' folders
    // exist, and looking first costs every open two more system calls.
    if (fd < 0 && attempt == 0 && Platform_IsErrorMissing(Platform_GetLastError())) {
      CreateParentOf(self->path);
      fd = OpenDescriptor(self->path, request);
    }
    if (fd >= 0 && Bind(self, fd)) return true;
    break;
  }
  return OpenFailed(self, request);
}

// Adopts a descriptor that is already open. The path is only a label here and is stored as given,
// without expansion. The descriptor belongs to the file from this call on: Bind closes it if the
// association fails.
bool AsyncFile_OpenHandle(AsyncFile *self, int32_t fd, const char *path, int32_t flags) {
  KVT_CHECK_CLASS(self, ASYNCFILE_CLASS_ID);
  KVT_CHECK_POINTER(path);
  KVT_ASSERT(self->handle == INVALID_HANDLE_VALUE,
             "Previous file [%s] must be closed before opening [%s]", PathOf(self), path);
  ClearError(self);
  self->open_flags = flags;
  if (self->path != nullptr) String_Free(&self->path);
  String_Duplicate(path, &self->path);
  if (Bind(self, fd)) return true;
  return RecordLastError(self);
}

// ---- Reading and writing ----------------------------------------------------------

bool AsyncFile_ReadAsync(AsyncFile *file, int64_t offset, void *buffer, uint32_t length,
                         void *user, AsyncFileCallback callback) {
  return StartRequest(file, OPERATION_READ, offset, buffer, length, user, callback, nullptr);
}

bool AsyncFile_WriteAsync(AsyncFile *file, int64_t offset, const void *buffer, uint32_t length,
                          void *user, AsyncFileCallback callback) {
  return StartRequest(file, OPERATION_WRITE, offset, const_cast<void *>(buffer), length, user,
                      callback, nullptr);
}

// Does the write on the calling thread, without a trip through the pool. The callback has already
// run when this returns, so locks the caller holds are still held inside it. A failed write shows
// only in the callback's error, not in the return value.
bool AsyncFile_WriteHere(AsyncFile *file, int64_t offset, const void *buffer, uint32_t length,
                         void *user, AsyncFileCallback callback) {
  return StartRequest(file, OPERATION_WRITE, offset, const_cast<void *>(buffer), length, user,
                      callback, nullptr, true);
}

// ---- Position, size, times, attributes --------------------------------------------

bool AsyncFile_Seek(AsyncFile *file, int64_t offset, int32_t origin) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  CheckNoPending(file, true);
  ClearError(file);
  int32_t whence = origin == STREAM_SEEK_CUR   ? PLATFORM_SEEK_CUR
                   : origin == STREAM_SEEK_END ? PLATFORM_SEEK_END
                                               : PLATFORM_SEEK_SET;
  if (Platform_SeekFd(HandleOf(file), offset, whence) < 0) return RecordLastError(file);
  return true;
}

bool AsyncFile_Tell(AsyncFile *file, int64_t *position) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  KVT_CHECK_POINTER(position);
  ClearError(file);
  *position = 0;
  // Moving by 0 from the current position changes nothing and returns where it is.
  int64_t at = Platform_SeekFd(HandleOf(file), 0, PLATFORM_SEEK_CUR);
  if (at < 0) return RecordLastError(file);
  *position = at;
  return true;
}

bool AsyncFile_IsOpen(AsyncFile *file) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  return HandleOf(file) != INVALID_HANDLE_VALUE;
}

// Waits for issuing steps that are inside the lock, then closes. Requests still queued are not
// removed: they find the handle gone and complete as aborted. Closing a closed file does nothing
// and is also true, so the destructor can call this in any state.
bool AsyncFile_Close(AsyncFile *file) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  ReadWriteLock_LockExclusive(file->io_lock, __FILE__, __LINE__);
  int32_t fd = HandleOf(file);
  if (fd != INVALID_HANDLE_VALUE) {
    // The handle is marked closed before the number is given back to the system, which may reuse
    // it at once.
    Platform_CAS(&file->handle, INVALID_HANDLE_VALUE, fd);
    Platform_CloseFd(fd);
  }
  ReadWriteLock_UnlockExclusive(file->io_lock, __FILE__, __LINE__);
  return true;
}

bool AsyncFile_GetSize(AsyncFile *file, int64_t *size) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  KVT_CHECK_POINTER(size);
  // Pending writes could still make the file longer; reads cannot change the size.
  CheckNoPending(file, false);
  *size = 0;
  if (!Platform_TreeGetInfo(HandleOf(file), size, nullptr, nullptr)) return RecordLastError(file);
  return true;
}

bool AsyncFile_SetSize(AsyncFile *file, int64_t size) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  // Reads are refused too, since a cut could take away the bytes they are about to fetch.
  CheckNoPending(file, true);
  ClearError(file);
  if (!Platform_TreeSetSize(HandleOf(file), size)) return RecordLastError(file);
  return true;
}

bool AsyncFile_GetModifiedTime(AsyncFile *file, double *seconds) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  KVT_CHECK_POINTER(seconds);
  CheckNoPending(file, false);
  ClearError(file);
  *seconds = 0;
  CoreDate write{};
  if (!Platform_GetFileTimes(nullptr, HandleOf(file), true, nullptr, nullptr, &write))
    return RecordLastError(file);
  double time = Core_DateToTime(&write);
  // A time of 0 is taken as a failed conversion, so a file dated exactly at zero is reported as
  // invalid data.
  if (time == 0) return RecordCode(file, kErrorInvalidData);
  *seconds = time;
  return true;
}

bool AsyncFile_SetModifiedTime(AsyncFile *file, double seconds) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  // A write still pending would set the modified time again and undo this one.
  CheckNoPending(file, false);
  ClearError(file);
  CoreDate write{};
  if (!Core_TimeToDate(seconds, &write)) return RecordCode(file, kErrorInvalidData);
  if (!Platform_SetFileTimes(nullptr, HandleOf(file), true, nullptr, nullptr, &write))
    return RecordLastError(file);
  return true;
}

bool AsyncFile_GetAttributes(AsyncFile *file, uint32_t *flags) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  KVT_CHECK_POINTER(flags);
  ClearError(file);
  *flags = 0;
  if (!Platform_GetAttributes(HandleOf(file), file->path, flags)) return RecordLastError(file);
  return true;
}

bool AsyncFile_SetAttributes(AsyncFile *file, uint32_t flags) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  CheckNoPending(file, true);
  ClearError(file);
  if (!Platform_SetAttributes(HandleOf(file), file->path, flags)) return RecordLastError(file);
  return true;
}

// Moves the open file to a new name, replacing a file that has it. The descriptor stays open, and
// the stored path changes only after the move succeeded, so after a failure it still names the old
// place.
bool AsyncFile_Rename(AsyncFile *file, const char *path) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  KVT_CHECK_POINTER(path);
  CheckNoPending(file, true);
  ClearError(file);
  char expanded[kPathSize];
  if (!Path_Expand(path, expanded, kPathSize) || !Path_Normalize(expanded, kPathSize, false))
    return RecordCode(file, PLATFORM_ERROR_FILENAME_EXCED_RANGE);
  // With write-through the data is flushed before the move, so that the new name does not come to
  // stand for content that has not reached the disk. If the flush fails, the file keeps its old
  // name.
  if ((file->open_flags & ASYNCFILE_WRITE_THROUGH) != 0 && !AsyncFile_Flush(file)) return false;
  if (!Platform_RenameFile(HandleOf(file), nullptr, expanded,
                           PLATFORM_MOVE_REPLACE | PLATFORM_MOVE_WRITE_THROUGH))
    return RecordLastError(file);
  if (file->path != nullptr) String_Free(&file->path);
  String_Duplicate(expanded, &file->path);
  return true;
}

namespace {

// Runs one of the platform's flush functions on the descriptor. A close waits until the flush has
// returned.
bool FlushWith(AsyncFile *file, bool (*flush)(int32_t fd)) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  ClearError(file);
  // Under the shared lock: a close meanwhile must not hand the number to
  // another file before the flush ran.
  ReadWriteLock_LockShared(file->io_lock, __FILE__, __LINE__);
  bool ok = flush(HandleOf(file));
  // Read before unlocking, which may change the thread's error.
  uint32_t code = Platform_GetLastError();
  ReadWriteLock_UnlockShared(file->io_lock, __FILE__, __LINE__);
  if (ok) return true;
  return RecordCode(file, code);
}

} // namespace

bool AsyncFile_Flush(AsyncFile *file) { return FlushWith(file, Platform_FlushFileData); }

// True means that the flush was queued; its outcome goes to the callback.
bool AsyncFile_QueueFlush(AsyncFile *file, AsyncFileFlushCallback callback, void *user) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  KVT_CHECK_POINTER(callback);
  ClearError(file);
  // The queue takes a descriptor of its own, under the shared lock for the
  // same reason as a flush.
  ReadWriteLock_LockShared(file->io_lock, __FILE__, __LINE__);
  bool ok = Platform_QueueFileDataFlush(HandleOf(file), callback, user);
  uint32_t code = Platform_GetLastError();
  ReadWriteLock_UnlockShared(file->io_lock, __FILE__, __LINE__);
  if (ok) return true;
  return RecordCode(file, code);
}

// A hint only: no result is returned and the stream error is left as it was.
void AsyncFile_StartWriteback(AsyncFile *file, int64_t offset, int64_t length) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  ReadWriteLock_LockShared(file->io_lock, __FILE__, __LINE__);
  Platform_StartFileWriteback(HandleOf(file), offset, length);
  ReadWriteLock_UnlockShared(file->io_lock, __FILE__, __LINE__);
}

// With 1 a failed open is reported at once, without a pause; with 0 or less no attempt is made and
// AsyncFile_Open fails with an invalid parameter.
void AsyncFile_SetOpenAttempts(AsyncFile *file, int32_t count) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  file->open_attempts = count;
}

// ---- Getters ----------------------------------------------------------------------

int32_t AsyncFile_GetLastError(AsyncFile *file) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  return Stream_GetLastError(&file->stream);
}

// Borrowed: no reference is added, so the meter is good only while the file lives.
MeterRW *AsyncFile_GetMeterRW(AsyncFile *file) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  return file->meter;
}

int32_t AsyncFile_GetFlags(AsyncFile *file) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  return file->open_flags;
}

// Never null. The text belongs to the file and is freed by the next open or a successful rename,
// so a caller that needs it longer must copy it.
const char *AsyncFile_GetPath(AsyncFile *file) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  return PathOf(file);
}

// Called from a write's callback, this still includes that write. The value may be out of date as
// soon as it is returned if other threads start requests.
int32_t AsyncFile_GetPendingWriteCount(AsyncFile *file) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  return AtomicRead(&file->pending_writes);
}

bool AsyncFile_HasPendingReads(AsyncFile *file) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  return AtomicRead(&file->pending_reads) > 0;
}

bool AsyncFile_HasPendingWrites(AsyncFile *file) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  return AtomicRead(&file->pending_writes) > 0;
}

// Points into the file and adds no reference; the caller must hold the file for as long as it uses
// the stream.
Stream *AsyncFile_GetStream(AsyncFile *file) {
  KVT_CHECK_CLASS(file, ASYNCFILE_CLASS_ID);
  return &file->stream;
}
