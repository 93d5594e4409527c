// The File object: a counted synchronous file on a descriptor. It opens a
// path with the system's mode bits (sharing emulated by the platform among
// the program's own openers), retries the opening of an existing file that
// someone else holds, and serves the stream interface.
#include <cerrno>
#include <cstring>

#include "core/core-class.h"
#include "core/core.h"
#include "core/date.h"
#include "core/file.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "core/stream.h"

static const char kModule[] = "core/file";

struct File {
  ClassObject header;
  ClassInfo info;
  Stream stream;
  PlatformStat stat;  // taken when the file was opened
  int32_t attempts;   // open attempts of an existing file
  char *path;         // the expanded path of the last open
  uint32_t mode;      // the mode bits of the last open
  int32_t fd;         // -1: no file is open (0 is a valid descriptor here)
  bool create_parent; // missing parents are made before a file is created
};

namespace {

constexpr int32_t kPathSize = 1024;
// A created file is an ordinary writable file: the umask decides the rest.
constexpr int32_t kCreatePermission = 0666;
static_assert(+STREAM_SEEK_SET == +PLATFORM_SEEK_SET && +STREAM_SEEK_CUR == +PLATFORM_SEEK_CUR &&
              +STREAM_SEEK_END == +PLATFORM_SEEK_END);

const char *PathOf(const File *file) { return file->path != nullptr ? file->path : ""; }

// Records the error as the stream's last error (the first one wins) and
// returns it.
uint32_t RecordError(File *file, uint32_t code) {
  Stream_SetLastError(&file->stream, static_cast<int32_t>(code));
  return code;
}

// The same for the error of the platform call that just failed.
uint32_t RecordLastError(File *file) { return RecordError(file, Platform_GetLastError()); }

void ClearError(File *file) { Stream_SetLastError(&file->stream, 0); }

void File_LogSink(void *context, const char *format, ...) {
  (void)context;
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

void File_Print(File *file, const char *format, va_list args) {
  if (file->info.class_name == nullptr) {
    file->info.object = file;
    file->info.class_name = "File";
    file->info.sub_name = nullptr;
    file->info.log_level = -1;
    file->info.output_context = file;
    file->info.output = File_LogSink;
  }
  Class_InfoPrintV(&file->info, 0, format, args);
}

bool NoDescriptor(File *file, const char *operation, int32_t length) {
  File_Report(file, "No file handle is open - cannot %s [%s] (%d)", operation, PathOf(file),
              length);
  RecordError(file, PLATFORM_ERROR_INVALID_HANDLE);
  return false;
}

// ---- Opening ------------------------------------------------------------------------

struct OpenRequest {
  int32_t flags; // PlatformOpenFlag
  int32_t share; // PlatformShareMode
  bool writes;
};

OpenRequest RequestOf(uint32_t mode) {
  bool reads = (mode & (FILE_MODE_READ | FILE_MODE_SHARED_READ)) != 0;
  bool writes = (mode & (FILE_MODE_WRITE | FILE_MODE_SHARED_WRITE)) != 0;
  if (!reads && !writes) KVT_ABORT("Unknown mode [%d]", mode);
  OpenRequest request{0, PLATFORM_SHARE_DENY_READ_WRITE, writes};
  if (reads && writes)
    request.flags =
        PLATFORM_OPEN_READ_WRITE | ((mode & FILE_MODE_APPEND) != 0 ? 0 : PLATFORM_OPEN_CREATE);
  else if (reads)
    request.flags = PLATFORM_OPEN_READ;
  else
    request.flags = PLATFORM_OPEN_WRITE | PLATFORM_OPEN_CREATE;
  if ((mode & FILE_MODE_NO_FOLLOW) != 0) request.flags |= PLATFORM_OPEN_NO_FOLLOW;
  bool shares_read = (mode & FILE_MODE_SHARED_READ) != 0;
  bool shares_write = (mode & FILE_MODE_SHARED_WRITE) != 0;
  if (shares_read && shares_write)
    request.share = PLATFORM_SHARE_DENY_NONE;
  else if (shares_read)
    request.share = PLATFORM_SHARE_DENY_WRITE;
  else if (shares_write)
    request.share = PLATFORM_SHARE_DENY_READ;
  return request;
}

// Opens the path; a directory is refused as the system refuses it (5).
int32_t OpenDescriptor(const char *path, const OpenRequest &request, bool directory) {
  if (directory) {
    Platform_SetLastError(PLATFORM_ERROR_ACCESS_DENIED);
    return -1;
  }
  return Platform_OpenFd(path, request.flags, request.share, kCreatePermission);
}

// The record of the file actually opened: through a link, its target's.
void RefreshStat(File *file) {
  if ((file->stat.Mode & PLATFORM_MODE_LINK) == PLATFORM_MODE_LINK)
    Platform_StatFollow(file->path, &file->stat);
}

bool IsDirectoryRecord(const PlatformStat &stat) {
  return (stat.Mode & PLATFORM_MODE_LINK) != PLATFORM_MODE_LINK &&
         (stat.Mode & PLATFORM_MODE_DIRECTORY) != 0;
}

// Append and truncate apply to a file that existed. False (error set) when
// the file could not be cut: writing into it would leave old bytes behind.
bool PrepareExisting(File *file, uint32_t mode, bool writes) {
  if ((mode & FILE_MODE_APPEND) != 0 && Platform_SeekFd(file->fd, 0, PLATFORM_SEEK_END) < 0)
    return false;
  if ((mode & FILE_MODE_TRUNCATE) != 0 && writes) {
    if (Platform_SeekFd(file->fd, 0, PLATFORM_SEEK_SET) < 0) return false;
    if (!Platform_TruncateFd(file->fd)) return false;
  }
  return true;
}

void CloseQuietly(File *file) {
  uint32_t code = Platform_GetLastError();
  Platform_CloseFd(file->fd);
  file->fd = -1;
  Platform_SetLastError(code);
}

bool OpenFailed(File *file, uint32_t mode, int32_t flags) {
  uint32_t code = Platform_GetLastError();
  if (code == 0) code = PLATFORM_ERROR_INVALID_FUNCTION;
  RecordError(file, code);
  file->fd = -1;
  if ((mode & FILE_MODE_QUIET_MISSING) != 0 && Platform_IsErrorMissing(code)) return false;
  File_Report(file, "Unable to open file [%s][%.8X](%d : %.8X)", PathOf(file), flags, code, code);
  return false;
}

// Makes the missing folders of a new file (the result is not needed: the
// open that follows reports what went wrong).
void CreateParent(const char *path) {
  char parent[kPathSize];
  memcpy(parent, path, strlen(path) + 1);
  Path_RemoveName(parent);
  if (parent[0] == '\0') return;
  Path_Normalize(parent, kPathSize, false);
  if (!Platform_LstatExists(parent)) File_CreateDirectory(parent, false, nullptr);
}

// Stores the expanded, normalised path of this open.
bool StorePath(File *file, const char *path) {
  char expanded[kPathSize];
  bool ok = Path_Expand(path, expanded, kPathSize) && Path_Normalize(expanded, kPathSize, false);
  if (file->path != nullptr) String_Free(&file->path);
  String_Duplicate(ok ? expanded : path, &file->path);
  if (!ok) Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
  return ok;
}

// ---- The stream table -----------------------------------------------------------------

bool StreamPeek(void *self, void *buffer, int32_t length, int32_t *got) {
  return File_Peek(static_cast<File *>(self), buffer, length, got);
}
bool StreamWrite(void *self, const void *data, int32_t length, int32_t *written) {
  return File_Write(static_cast<File *>(self), data, length, written);
}
bool StreamRead(void *self, void *buffer, int32_t length, int32_t *got) {
  return File_Read(static_cast<File *>(self), buffer, length, got);
}
bool StreamSeek(void *self, int64_t offset, int32_t origin) {
  return File_Seek(static_cast<File *>(self), offset, origin);
}
bool StreamFlush(void *self) { return File_Flush(static_cast<File *>(self)); }
bool StreamTell(void *self, int64_t *position) {
  return File_Tell(static_cast<File *>(self), position);
}
bool StreamGetSize(void *self, int64_t *size) {
  return File_GetLength(static_cast<File *>(self), size);
}
bool StreamIsOpen(void *self) { return File_IsOpen(static_cast<File *>(self)); }
bool StreamClose(void *self) { return File_Close(static_cast<File *>(self)); }

const StreamInterface kFileStreamInterface = {
    StreamPeek,  StreamWrite, nullptr,       StreamRead,   nullptr,     StreamSeek,
    StreamFlush, StreamTell,  StreamGetSize, StreamIsOpen, StreamClose,
};

void File_Init(File *file) {
  file->stream.self = file;
  file->stream.ops = &kFileStreamInterface;
  file->stream.last_error = 0;
  file->stream.inner = nullptr;
  file->attempts = FILE_DEFAULT_OPEN_ATTEMPTS;
  file->fd = -1;
  file->create_parent = true;
}

void File_Uninit(File *file) {
  if (file->fd >= 0) {
    KVT_LOG(LOG_DEBUG, 0, "File not properly closed on delete [%s]", PathOf(file));
    File_Close(file);
  }
  File_CloseAndReset(file);
  if (file->path != nullptr) String_Free(&file->path);
}

} // namespace

// ---- Life cycle -------------------------------------------------------------------------

File *File_Create() {
  File *file = KVT_CLASS_CREATE(File, FILE_CLASS_ID, File_Destroy);
  Class_GenerateInstanceId(file->header.InstanceId);
  File_Init(file);
  return file;
}

bool File_Delete(File **file) {
  KVT_CHECK_POINTER(file);
  return KVT_RELEASE_CLASS(file, FILE_CLASS_ID);
}

void File_Destroy(void *file_address) {
  KVT_CHECK_POINTER(file_address);
  auto **address = static_cast<File **>(file_address);
  File *file = *address;
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  File_Uninit(file);
  KVT_FREE(file);
  *address = nullptr;
}

void File_SetRetries(File *file, int32_t attempts) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  file->attempts = attempts;
}

bool File_Open(File *file, const char *path, uint32_t mode) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  KVT_CHECK_POINTER(path);
  ClearError(file);
  if (file->fd >= 0)
    KVT_ABORT("Assertion failed (%s) Previous file [%s] must be closed before opening [%s]",
              "self->handle == 0", PathOf(file), path);
  OpenRequest request = RequestOf(mode);
  file->mode = mode;
  memset(&file->stat, 0, sizeof(file->stat));
  if (!StorePath(file, path)) return OpenFailed(file, mode, request.flags);
  for (int32_t attempt = 0; attempt < file->attempts; attempt++) {
    if (!Platform_Lstat(file->path, &file->stat)) {
      // A new file: made once, never retried.
      if ((mode & FILE_MODE_WRITE) == 0) break;
      if (attempt == 0 && file->create_parent) CreateParent(file->path);
      file->fd = OpenDescriptor(file->path, request, false);
      if (file->fd < 0) break;
      Platform_Lstat(file->path, &file->stat);
      RefreshStat(file);
      return true;
    }
    if ((mode & FILE_MODE_NO_FOLLOW) != 0 &&
        (file->stat.Mode & PLATFORM_MODE_LINK) == PLATFORM_MODE_LINK) {
      // A refused link stays refused: no point in waiting for it.
      Platform_SetLastError(PLATFORM_ERROR_CANT_RESOLVE_FILENAME);
      break;
    }
    RefreshStat(file);
    file->fd = OpenDescriptor(file->path, request, IsDirectoryRecord(file->stat));
    if (file->fd >= 0) {
      if (PrepareExisting(file, mode, request.writes)) return true;
      CloseQuietly(file);
      break;
    }
    if (attempt + 1 >= file->attempts) break;
    uint32_t code = Platform_GetLastError();
    // The attempts wait for a file that someone holds; a link that leads
    // nowhere will not lead anywhere by waiting.
    if (File_IsUnresolvableLink(file->path, code) || !File_ShouldRetry(code)) {
      Platform_SetLastError(code);
      break;
    }
    File_RetrySleep();
    if ((mode & FILE_MODE_QUIET_MISSING) == 0 || !Platform_IsErrorMissing(code))
      KVT_LOG(LOG_DEBUG, 0, "Retrying open file (%s) (%d) [Err: %d]", file->path, attempt, code);
  }
  if (file->attempts <= 0) Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
  return OpenFailed(file, mode, request.flags);
}

void File_CloseAndReset(File *file) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  Stream_SetLastError(&file->stream, 0);
  File_Close(file);
}

// ---- Stream operations ----------------------------------------------------------------

bool File_Read(File *file, void *buffer, int32_t length, int32_t *count) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(count);
  ClearError(file);
  *count = 0;
  if (file->fd < 0) return NoDescriptor(file, "read", length);
  if (length <= 0) return false;
  int64_t got = Platform_ReadFd(file->fd, buffer, length, false);
  if (got < 0) {
    uint32_t code = RecordLastError(file);
    File_Report(file, "Failed to read [%s] %d [Err: %d]", PathOf(file), length, code);
    return false;
  }
  *count = static_cast<int32_t>(got);
  return got > 0;
}

bool File_Peek(File *file, void *buffer, int32_t length, int32_t *count) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(count);
  ClearError(file);
  *count = 0;
  if (file->fd < 0) return NoDescriptor(file, "read", length);
  if (length <= 0) return false;
  int64_t got = Platform_ReadFd(file->fd, buffer, length, true);
  if (got < 0) {
    uint32_t code = RecordLastError(file);
    File_Report(file, "Failed to peek [%s] %d [Err: %d]", PathOf(file), length, code);
    return false;
  }
  *count = static_cast<int32_t>(got);
  return got > 0;
}

bool File_Write(File *file, const void *buffer, int32_t length, int32_t *count) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(count);
  ClearError(file);
  *count = 0;
  if (file->fd < 0) return NoDescriptor(file, "write", length);
  if (length <= 0) return length == 0;
  // A short write is continued: only an error or a full device stops it.
  if (!Platform_WriteHandle(file->fd, buffer, length, count)) {
    uint32_t code = RecordLastError(file);
    File_Report(file, "Failed to write [%s] %d (%d)", PathOf(file), length, code);
    return false;
  }
  return true;
}

bool File_Seek(File *file, int64_t offset, int32_t origin) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  ClearError(file);
  if (file->fd < 0) {
    File_Report(file, "No file handle is open - cannot %s", "seek");
    RecordError(file, PLATFORM_ERROR_INVALID_HANDLE);
    return false;
  }
  // The stream's origins are the platform's; any other fails there.
  if (Platform_SeekFd(file->fd, offset, origin) < 0) {
    int error = errno; // the C runtime's number, for the report
    RecordLastError(file);
    File_Report(file, "Failed to seek [%s] (%d:%lli) [Err: %d]", PathOf(file), origin,
                static_cast<long long>(offset), error);
    return false;
  }
  return true;
}

bool File_Tell(File *file, int64_t *position) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  KVT_CHECK_POINTER(position);
  *position = 0;
  if (file->fd < 0) {
    File_Report(file, "No file handle is open - cannot tell");
    return false;
  }
  int64_t at = Platform_SeekFd(file->fd, 0, PLATFORM_SEEK_CUR);
  if (at < 0) return false;
  *position = at;
  return true;
}

bool File_GetLength(File *file, int64_t *size) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  KVT_CHECK_POINTER(size);
  *size = 0;
  int64_t position = 0;
  if (!File_Tell(file, &position) || !File_Seek(file, 0, STREAM_SEEK_END)) return false;
  bool ok = File_Tell(file, size);
  return File_Seek(file, position, STREAM_SEEK_SET) && ok;
}

bool File_Flush(File *file) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  ClearError(file);
  if (file->fd < 0) {
    File_Report(file, "No file handle is open - cannot %s", "flush");
    RecordError(file, PLATFORM_ERROR_INVALID_HANDLE);
    return false;
  }
  if (!Platform_FlushFile(file->fd)) {
    uint32_t code = RecordLastError(file);
    File_Report(file, "Failed to flush [%s] [Err: %d]", PathOf(file), code);
    return false;
  }
  return true;
}

bool File_IsOpen(File *file) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  return file->fd >= 0;
}

bool File_Close(File *file) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  ClearError(file);
  if (file->fd < 0) return true;
  // The descriptor is released by close whatever it answers: it is never
  // closed twice, which could close someone else's descriptor.
  bool closed = Platform_CloseFd(file->fd);
  int error = errno; // the C runtime's number, for the report
  file->fd = -1;
  if (!closed) {
    RecordLastError(file);
    File_Report(file, "Unable to close [%s] [Err: %d]", PathOf(file), error);
    return false;
  }
  return true;
}

// ---- Other operations -----------------------------------------------------------------

bool File_Truncate(File *file) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  ClearError(file);
  int64_t position = 0;
  if (!File_Tell(file, &position)) return false;
  if (!Platform_TruncateFd(file->fd)) {
    uint32_t code = RecordLastError(file);
    File_Report(file, "Unable to truncate file [%s] [%lli] [LE: %d]", PathOf(file),
                static_cast<long long>(position), code);
    return false;
  }
  return true;
}

bool File_TruncateAt(File *file, int64_t offset) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  if (!File_Seek(file, offset, STREAM_SEEK_SET)) {
    File_Report(file, "Unable to seek to position for truncation [%s] [%lli]", PathOf(file),
                static_cast<long long>(offset));
    return false;
  }
  return File_Truncate(file);
}

bool File_GetSize(File *file, int64_t *size) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  KVT_CHECK_POINTER(size);
  *size = file->stat.Size;
  return file->path != nullptr;
}

bool File_GetModifiedTimeOpen(File *file, double *seconds) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  KVT_CHECK_POINTER(seconds);
  *seconds = 0;
  CoreDate date;
  if (file->path == nullptr && file->fd < 0) {
    RecordError(file, PLATFORM_ERROR_INVALID_HANDLE);
    return false;
  }
  if (!Platform_GetFileTimes(file->path, file->fd, false, nullptr, nullptr, &date)) {
    RecordLastError(file);
    return false;
  }
  ClearError(file);
  *seconds = Core_DateToTime(&date);
  return *seconds != 0;
}

int32_t File_GetLastError(File *file) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  return Stream_GetLastError(&file->stream);
}

const char *File_GetPath(File *file) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  return file->path;
}

Stream *File_GetStream(File *file) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  return &file->stream;
}

void File_Report(File *file, const char *format, ...) {
  KVT_CHECK_CLASS(file, FILE_CLASS_ID);
  KVT_CHECK_POINTER(format);
  va_list args;
  va_start(args, format);
  File_Print(file, format, args);
  va_end(args);
}
