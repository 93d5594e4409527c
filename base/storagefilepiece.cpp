// The "filePiece" storage source (see the header).
#include "base/storagefilepiece.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/metafile.h"
#include "base/piecelist.h"
#include "base/storagepath.h"
#include "base/storagerequest.h"
#include "core/asyncfile.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "base/storageclock.h"
#include "core/linux/platform-tree.h"
#include "core/linux/platform.h"
#include "core/meter.h"
#include "core/str.h"
#include "core/webget.h"

// Stores each piece as one file below a root folder, its name expanded from a template. Configure
// sets the template and root that the other operations read. Reads and writes share ReadOrWrite,
// which opens the folder and file, hands a Transfer to the asynchronous file layer and leaves
// OnReadDone or OnWriteDone to clean up and complete the operation. Writes go to a temporary name
// that is committed only after the full length has arrived. Erasing runs synchronously and then
// collapses emptied folders under the source's lock, the only step that lock covers.
static const char kModule[] = "base/storagefilepiece";

namespace {

constexpr int32_t kTextSize = 1024;
constexpr int32_t kFormatSize = 320;
constexpr int32_t kDigestTextSize = 134;
// Room beyond the piece size for a piece header and the encrypted form.
constexpr int32_t kReadSlack = 8192;

struct Source {
  uint32_t class_id = STORAGEFILEPIECE_CLASS_ID;
  // Starts at one, the reference that Create hands to its caller.
  std::atomic<int32_t> references{1};
  Storage *storage = nullptr;
  StorageLogFunction log = nullptr;
  std::mutex lock;               // collapsing empty folders
  std::string piece_format;
  std::string root;              // with a trailing separator
};

// One transfer: its own file, closed when the transfer ends.
struct Transfer {
  // Borrowed: a transfer takes no reference on the source.
  Source *self = nullptr;
  StorageOperation *operation = nullptr;
  AsyncFile *file = nullptr;
  int32_t dir = -1;
  uint8_t *buffer = nullptr;
  // For a write, the exact byte count that must arrive; for a read, only an upper bound.
  uint32_t length = 0;
  std::string temp;              // writes: the temporary name to commit
  std::string leaf;
};

Source *SourceOf(void *source) {
  KVT_CHECK_POINTER(source);
  Source *self = static_cast<Source *>(source);
  KVT_ASSERT(self->class_id == STORAGEFILEPIECE_CLASS_ID, "Wrong class (%s)", "StorageFilePiece");
  return self;
}

void Log(Source *self, const char *format, ...) {
  va_list args;
  va_start(args, format);
  StoragePath_LogV(self->log, self->storage, kModule, "StorageFilePiece", format, args);
  va_end(args);
}

// Completes with the generic OS code and puts the translated platform error in the extended code.
void CompleteOS(StorageOperation *operation, uint32_t error) {
  Storage_CompleteOperation(operation, WEBGET_ERROR_OS, static_cast<int32_t>(StoragePath_OsError(error)));
}

// The piece's name below the root; false when the expanded template leaves
// the root (its id comes from a document).
bool PieceName(Source *self, Storage *storage, MetaFile *metafile, int32_t index, StoragePathName *name) {
  char text[kTextSize];
  if (!Storage_ExpandName(storage, self->piece_format.c_str(), metafile, index, nullptr, text, kTextSize))
    return false;
  return StoragePath_Split(text, name);
}

// The order matters: the file is closed before its temporary name is discarded, and the discard
// still needs the folder descriptor. An empty temp means there is nothing to discard, as for a
// read, a write whose temporary was not created, or one that has passed its commit step. The
// transfer is gone afterwards, so callers copy out what they still need first.
void EndTransfer(Transfer *transfer) {
  if (transfer->file != nullptr) {
    AsyncFile_Close(transfer->file);
    AsyncFile_Release(&transfer->file);
  }
  if (!transfer->temp.empty()) Platform_TreeDiscard(transfer->dir, transfer->temp.c_str());
  Platform_TreeClose(transfer->dir);
  delete transfer;
}

// Wraps an already opened descriptor in an AsyncFile. A failure is copied into the platform's last
// error, so the caller can fetch it the same way as a failed open.
bool Attach(Transfer *transfer, int32_t fd, const std::string &path, int32_t flags) {
  transfer->file = AsyncFile_Create();
  AsyncFile_SetOpenAttempts(transfer->file, 1);
  // Makes the transfer's traffic count in the storage's own meter too.
  MeterRW_SetParent(AsyncFile_GetMeterRW(transfer->file), Storage_GetMeter(transfer->operation->storage));
  if (AsyncFile_OpenHandle(transfer->file, fd, path.c_str(), flags)) return true;
  // Read before the release below, since the error is kept in the file object.
  Platform_SetLastError(static_cast<uint32_t>(AsyncFile_GetLastError(transfer->file)));
  AsyncFile_Release(&transfer->file);
  return false;
}

// A read shorter than requested is normal, because the request is sized for the largest form a
// piece may take. The number of bytes that really arrived is what gets added to the request's data
// length.
void OnReadDone(AsyncFile *, void *user, int64_t, void *, uint32_t transferred, int32_t error) {
  Transfer *transfer = static_cast<Transfer *>(user);
  StorageOperation *operation = transfer->operation;
  auto *request = static_cast<StorageRequest *>(operation->data);
  if (error == 0) StorageRequest_AddDataLength(request, static_cast<int32_t>(transferred));
  StorageRequest_ReleaseBuffer(request, &transfer->buffer);
  // Deletes the transfer, which is why operation was copied to a local and the buffer released
  // beforehand.
  EndTransfer(transfer);
  if (error != 0) CompleteOS(operation, static_cast<uint32_t>(error));
  else Storage_CompleteOperation(operation, 0, 0);
}

// Decides between three outcomes: an OS error, a short write, or a full write that is then
// committed. In the first two temp is still set, so EndTransfer discards the partial file and the
// old piece stays in place.
void OnWriteDone(AsyncFile *, void *user, int64_t, void *, uint32_t transferred, int32_t error) {
  Transfer *transfer = static_cast<Transfer *>(user);
  StorageOperation *operation = transfer->operation;
  StorageRequest_ReleaseBuffer(static_cast<StorageRequest *>(operation->data), &transfer->buffer);
  int32_t code = 0;
  uint32_t code_ex = 0;
  if (error != 0) {
    code = WEBGET_ERROR_OS;
    code_ex = static_cast<uint32_t>(error);
  } else if (transferred < transfer->length) {
    code = WEBGET_ERROR_UNDERFLOW;
  } else {
    // The piece replaces the old one whole, under its final name.
    AsyncFile_Close(transfer->file);
    if (!Platform_TreeCommit(transfer->dir, transfer->temp.c_str(), transfer->leaf.c_str())) {
      code = WEBGET_ERROR_OS;
      // Fetched at once, as the cleanup in EndTransfer makes further platform calls that may
      // change the last error.
      code_ex = Platform_GetLastError();
    }
    transfer->temp.clear();
  }
  EndTransfer(transfer);
  if (code == WEBGET_ERROR_OS) CompleteOS(operation, code_ex);
  else Storage_CompleteOperation(operation, code, 0);
}

// The bytes of this piece's segments from segment on, as stored.
int32_t PieceLength(StorageRequest *request, StorageSegment *segment) {
  bool padded = StorageRequest_HasFlag(request, STORAGE_FLAG_PAD);
  int64_t length = 0;
  for (StorageSegment *at = segment; at != nullptr;) {
    // With padding on, segments of 100+12 and 50+14 bytes give 176; with it off they give 150.
    length += at->length + (padded ? at->padding : 0);
    // Without this stop the walk would go on into the next piece's segments and write them into
    // this file.
    if (StorageRequest_IsLastOfPiece(request, at)) break;
    StorageSegment *next = nullptr;
    if (!StorageRequest_NextSegment(request, at, &next)) break;
    at = next;
  }
  return static_cast<int32_t>(length);
}

void ReadOrWrite(void *source, StorageOperation *operation, bool write) {
  Source *self = SourceOf(source);
  auto *request = static_cast<StorageRequest *>(operation->data);
  auto *segment = static_cast<StorageSegment *>(operation->argument);
  // The piece file holds the whole piece: only its first segment works.
  if (!StorageRequest_IsFirstOfPiece(request, segment)) {
    // Completes at once without waiting for the first segment's transfer, so success here says
    // nothing about the piece itself.
    Storage_CompleteOperation(operation, 0, 0);
    return;
  }
  MetaFile *metafile = StorageRequest_GetMetaFile(request);
  StoragePathName name;
  if (!PieceName(self, operation->storage, metafile, segment->piece_index, &name)) {
    CompleteOS(operation, PLATFORM_ERROR_BAD_PATHNAME);
    return;
  }
  Transfer *transfer = new Transfer;
  transfer->self = self;
  transfer->operation = operation;
  transfer->leaf = name.leaf;
  transfer->dir = StoragePath_OpenFolder(self->root, name.folder, write);
  if (transfer->dir < 0) {
    // Saved before EndTransfer, whose own calls may replace the last error.
    uint32_t error = Platform_GetLastError();
    EndTransfer(transfer);
    CompleteOS(operation, error);
    return;
  }
  int32_t fd = -1;
  if (write) {
    char temp[kTextSize];
    // Created through the same folder descriptor as the final name, so the commit is a rename
    // within one folder.
    fd = Platform_TreeCreateTemp(transfer->dir, name.leaf.c_str(), 0666, temp, sizeof(temp));
    // Recorded only once the file exists, so cleanup never discards a name this transfer did not
    // create.
    if (fd >= 0) transfer->temp = temp;
  } else {
    fd = Platform_TreeOpenFile(transfer->dir, name.leaf.c_str(), false);
  }
  std::string path = StoragePath_Join(self->root, name, write ? transfer->temp : name.leaf);
  int32_t flags = write ? ASYNCFILE_WRITE : ASYNCFILE_READ | ASYNCFILE_SHARE_READ | ASYNCFILE_QUIET_MISSING;
  // Attach is skipped when the open failed; either way the reason is in the platform's last error.
  if (fd < 0 || !Attach(transfer, fd, path, flags)) {
    uint32_t error = Platform_GetLastError();
    EndTransfer(transfer);
    CompleteOS(operation, error);
    return;
  }
  StorageRequest_GetBuffer(request, segment->padded_position, &transfer->buffer);
  bool started = false;
  if (write) {
    transfer->length = static_cast<uint32_t>(PieceLength(request, segment));
    started = AsyncFile_WriteAsync(transfer->file, 0, transfer->buffer, transfer->length, transfer, OnWriteDone);
  } else {
    // The read is capped by the buffer space behind the segment's start. With a buffer of
    // 1,100,000, a position of 1,000,000 and a piece size of 1,048,576, room is 100,000 and want
    // 1,056,768, so 100,000 bytes are requested. The clamp at zero keeps a negative room from
    // becoming a huge unsigned length.
    int64_t room = StorageRequest_GetBufferSize(request) - static_cast<int64_t>(segment->padded_position);
    int64_t want = static_cast<int64_t>(PieceList_GetPieceSize(MetaFile_GetPieceList(metafile))) + kReadSlack;
    transfer->length = static_cast<uint32_t>(std::max<int64_t>(0, std::min(room, want)));
    started = AsyncFile_ReadAsync(transfer->file, 0, transfer->buffer, transfer->length, transfer, OnReadDone);
  }
  // No callback comes for a transfer that did not start, so the handler is called by hand with
  // zero bytes; cleanup and completion stay in one place.
  if (!started) {
    int32_t error = AsyncFile_GetLastError(transfer->file);
    error = static_cast<int32_t>(StoragePath_OsError(static_cast<uint32_t>(error)));
    (write ? OnWriteDone : OnReadDone)(transfer->file, transfer, 0, nullptr, 0, error);
  }
}

void *Create() { return new Source; }
void AddRef(void *source) { SourceOf(source)->references++; }

void Release(void **source) {
  KVT_CHECK_POINTER(source);
  Source *self = SourceOf(*source);
  *source = nullptr;
  // The decrement is atomic, so exactly one caller sees zero and deletes.
  if (--self->references == 0) delete self;
}

void SetLogCallback(void *source, Storage *storage, StorageLogFunction function) {
  Source *self = SourceOf(source);
  self->storage = storage;
  self->log = function;
}

// The template comes from dict, or from app_config when dict has none; the path is accepted from
// dict alone. The template is stored before the path is checked, so a false return can still leave
// it changed.
bool Configure(void *source, Storage *storage, Dictionary *app_config, Dictionary *dict, int32_t *hints) {
  Source *self = SourceOf(source);
  const char *format = nullptr;
  if (dict == nullptr || !Dictionary_GetString(dict, "pieceFormat", &format) || format == nullptr) {
    format = nullptr;
    if (app_config != nullptr) Dictionary_GetStringPath(app_config, "storage.pieceFormat", &format);
  }
  // A template of kFormatSize characters or more is refused with the same message as a missing
  // one.
  if (format == nullptr || std::strlen(format) >= kFormatSize) {
    Log(self, "Configuration dictionary missing %s", "pieceFormat");
    return false;
  }
  self->piece_format = format;
  const char *path = nullptr;
  if (dict == nullptr || !Dictionary_GetString(dict, "path", &path) || path == nullptr ||
      std::strlen(path) >= kTextSize) {
    Log(self, "Configuration dictionary missing %s", "path");
    return false;
  }
  char text[kTextSize];
  String_Copy(text, path, kTextSize);
  if (!Path_Normalize(text, kTextSize, true)) {
    Log(self, "Configuration dictionary missing %s", "path");
    return false;
  }
  self->root = text;
  // A root that does not exist yet counts as empty. The bit is added to the hints, leaving others
  // as they were.
  if (hints != nullptr && (!File_IsDirectory(self->root.c_str()) || File_IsDirectoryEmpty(self->root.c_str(), false)))
    *hints |= STORAGE_HINT_EMPTY;
  return Storage_SetConnection(storage, self->root.c_str());
}

void Stop(void *, Storage *) {}
void Process(void *, Storage *) {}

void GetStatus(void *source, Storage *, Dictionary *dict) {
  Source *self = SourceOf(source);
  Dictionary_AddString(dict, "outputPath", self->root.c_str(), nullptr);
  Dictionary_AddString(dict, "pieceFormat", self->piece_format.c_str(), nullptr);
}

// Answers 404 for every negative case alike: an unusable name, a path too long for the buffer, a
// folder that cannot be opened, or no file there.
void Exists(void *source, StorageOperation *operation) {
  auto *request = static_cast<StorageRequest *>(operation->data);
  auto *segment = static_cast<StorageSegment *>(operation->argument);
  char path[kTextSize];
  bool found = StorageFilePiece_GetPiecePath(source, operation->storage, StorageRequest_GetMetaFile(request),
                                             segment->piece_index, true, path, sizeof(path));
  Storage_CompleteOperation(operation, found ? 0 : 404, 0);
}

void Read(void *source, StorageOperation *operation) { ReadOrWrite(source, operation, false); }
void Write(void *source, StorageOperation *operation) { ReadOrWrite(source, operation, true); }

void LogCollapse(void *user, const char *path) {
  Log(static_cast<Source *>(user), "Collapse Directory (%s)", path);
}

// Unlike reads and writes, data is the metafile itself and argument carries the piece index as a
// number, not a pointer to a segment.
void ErasePiece(void *source, StorageOperation *operation) {
  Source *self = SourceOf(source);
  auto *metafile = static_cast<MetaFile *>(operation->data);
  int32_t index = static_cast<int32_t>(reinterpret_cast<intptr_t>(operation->argument));
  char digest[kDigestTextSize];
  // A piece without a digest completes as success and nothing is touched.
  if (!PieceList_GetDigestHex(MetaFile_GetPieceList(metafile), index, digest, sizeof(digest))) {
    Storage_CompleteOperation(operation, 0, 0);
    return;
  }
  Log(self, "Erase (%s)", digest);
  StoragePathName name;
  if (!PieceName(self, operation->storage, metafile, index, &name)) {
    CompleteOS(operation, PLATFORM_ERROR_BAD_PATHNAME);
    return;
  }
  int32_t dir = StoragePath_OpenFolder(self->root, name.folder, false);
  // A missing folder means the piece is already gone, which counts as erased; other failures are
  // reported.
  if (dir < 0 && !Platform_IsErrorMissing(Platform_GetLastError())) {
    CompleteOS(operation, Platform_GetLastError());
    return;
  }
  if (dir >= 0) {
    // A name that is not a file is left alone and treated as success.
    bool ok = !StoragePath_IsFile(dir, name.leaf) || Platform_TreeUnlink(dir, name.leaf.c_str());
    uint32_t error = ok ? 0 : Platform_GetLastError();
    Platform_TreeClose(dir);
    // The file may vanish between the check and the unlink; that is still the wanted result.
    if (!ok && !Platform_IsErrorMissing(error)) {
      CompleteOS(operation, error);
      return;
    }
    // Two erasures may empty the same folder at once, so the collapse runs one at a time. It also
    // runs when the file was already absent, clearing folders left empty earlier.
    std::lock_guard<std::mutex> guard(self->lock);
    StoragePath_Collapse(self->root, name.folder, self, LogCollapse);
  }
  Storage_SetLastActivity(operation->storage, StorageClock_Now());
  Storage_CompleteOperation(operation, 0, 0);
}

void NotOffered(void *, StorageOperation *operation) { Storage_CompleteOperation(operation, 501, 0); }
void NothingToDo(void *, StorageOperation *operation) { Storage_CompleteOperation(operation, 0, 0); }

} // namespace

// The entries are positional. The null one sits where the HTTP source has its pause function, so
// this source supplies none.
const StorageSource StorageFilePiece_Interface = {
    "StorageFilePiece", Create,  AddRef, Release, SetLogCallback, Configure,  Stop,       nullptr,
    GetStatus,          Process, Exists, Read,    Write,          ErasePiece, NotOffered, NothingToDo,
};

// On an unusable name the buffer becomes an empty string. When only the file is missing, the
// result is false but the buffer still holds the full path.
bool StorageFilePiece_GetPiecePath(void *source, Storage *storage, MetaFile *metafile, int32_t index,
                                   bool must_exist, char *buffer, int32_t size) {
  Source *self = SourceOf(source);
  StoragePathName name;
  if (!PieceName(self, storage, metafile, index, &name)) {
    String_Copy(buffer, "", size);
    return false;
  }
  std::string path = StoragePath_Join(self->root, name, name.leaf);
  // A copied length that differs from the path's means it did not fit, and a cut path must not
  // pass as valid.
  if (String_Copy(buffer, path.c_str(), size) != static_cast<int32_t>(path.size())) return false;
  if (!must_exist) return true;
  int32_t dir = StoragePath_OpenFolder(self->root, name.folder, false);
  if (dir < 0) return false;
  bool found = StoragePath_IsFile(dir, name.leaf);
  Platform_TreeClose(dir);
  return found;
}
