// The "file" storage source (see the header).
#include "base/storagefile.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/piecelist.h"
#include "base/storagepath.h"
#include "base/storagerequest.h"
#include "core/asyncfile.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/json.h"
#include "base/storageclock.h"
#include "core/linux/platform-file.h"
#include "core/linux/platform-tree.h"
#include "core/linux/platform.h"
#include "core/meter.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/webget.h"

// Keeps the files of a metafile under one root folder and carries out a storage's read, write,
// exists, erase and complete operations on them. Operations on the same name share one FileRef
// from the open-file table, and each holds a Handle that has to be released once. New content
// normally collects under the partial extension; completion then gives it its length, final name,
// time and read-only bit. Configure has to run before any transfer, since it sets the root and the
// extension. Where both are needed, table_lock is taken before a FileRef's lock, and
// completed_lock comes last.
static const char kModule[] = "base/storagefile";

namespace {

// Counts the terminator, so the longest path setting taken is 1023 characters.
constexpr int32_t kTextSize = 1024;
// Also counts the terminator: an extension of 31 characters is accepted, one of 32 is refused.
constexpr int32_t kExtensionSize = 32;
constexpr uint32_t kHandleTag = 0x48a10d2b;
// The modes are bits. Moving aside is combined with writing, so 2 | 4 = 6 is a write that first
// puts an existing final file out of the way.
constexpr int32_t kModeRead = 1;
constexpr int32_t kModeWrite = 2;
constexpr int32_t kModeMoveAside = 4;
// Bits of a file entry's attr, valid when the entry has FILEENTRY_ATTR. An attr of 9 (8 + 1) is a
// link, and the link case is handled first, so its read-only bit is not looked at.
constexpr int32_t kAttrReadOnly = 1;
constexpr int32_t kAttrLink = 8;

struct Source;
struct Handle;
using Name = StoragePathName;

// A write that waits for the one running on its file.
struct QueuedWrite {
  Handle *handle = nullptr;
  int64_t offset = 0;
  uint32_t length = 0;
};

// One open file, shared by every operation that uses it at the moment.
struct FileRef {
  // Needed on release, when a handle is all the caller has and the table to update belongs to the
  // source.
  Source *owner = nullptr;
  // One for each handle given out. It changes under table_lock, so a thread that holds that lock
  // and sees 0 knows that nobody can pick the file up meanwhile.
  std::atomic<int32_t> access_count{0};
  std::mutex lock;              // opening and closing
  AsyncFile *file = nullptr;
  int32_t fd = -1;              // the file's descriptor, owned by file
  // Stays open as long as the file, so that the renames between partial and final name happen in
  // the very folder the file was opened in.
  int32_t dir = -1;             // its folder, reached by the checked walk
  // Read-only descriptors replaced when a writer joined their readers; kept
  // open until the file closes, as reads started on them may still run.
  std::vector<AsyncFile *> retired;
  // Set by the first open for writing and not cleared while the FileRef lives. It keeps the file
  // open between writes and tells completion that there is content to finish.
  bool writer = false;
  bool close_on_release = false; // once set, stays set
  // Writes into the file run one at a time (under lock): threads writing
  // into one file at once queue on the file system's per-file lock, which
  // cost more than the copies themselves.
  bool writing = false;
  // Filled while writing is set, and emptied by the thread that set it.
  std::vector<QueuedWrite> writes;
  std::string name;             // as in the metafile, "/" separated
  std::string leaf;             // the file's current name in dir (final or partial)
};

// One operation's hold on a FileRef. It is also the user pointer of the transfer callback, so
// operation, buffer and write have to be set before the transfer starts.
struct Handle {
  uint32_t tag = kHandleTag;
  FileRef *ref = nullptr;
  StorageOperation *operation = nullptr;
  uint8_t *buffer = nullptr;
  bool write = false;
};

} // namespace

namespace {

// The state behind the opaque source pointer of the interface. It is reference counted, and the
// last Release waits for the handles still out before it deletes it.
struct Source {
  uint32_t class_id = STORAGEFILE_CLASS_ID;
  // Starts at 1 for the creator, so AddRef is for further owners.
  std::atomic<int32_t> references{1};
  Storage *storage = nullptr;
  StorageLogFunction log = nullptr;
  std::mutex table_lock;        // open files, loading the ignore set, collapsing folders
  std::condition_variable closed; // a file's last handle went (under table_lock)
  // Keyed by the full name. It also holds writers with no handle at the moment, which wait for
  // their next write or their completion.
  std::unordered_map<std::string, FileRef *> open_files;
  // Null until the first erase needs it; an empty set means it was loaded and names nothing.
  std::unique_ptr<std::unordered_set<std::string>> ignore_set;
  std::mutex completed_lock;
  // Full names already brought to their final form, so that completing one again costs a lookup.
  // Opening a file for writing takes its name out.
  std::unordered_set<std::string> completed;
  int32_t extra_file_flags = 0;
  std::string partial_extension;
  std::string root;             // with a trailing separator
  std::string ignore_file;
  std::string lock_directory;   // with a trailing separator; empty for none
  // When set, a final file in the way of a write or an erase is moved to lock_directory, if there
  // is one, instead of being changed or unlinked in place.
  bool self_update = false;
  bool skip_timestamp = false;
  bool skip_attributes = false;
};

// Turns the interface's untyped pointer back into a Source; the class id catches a pointer that
// belongs to another kind of source.
Source *SourceOf(void *source) {
  KVT_CHECK_POINTER(source);
  Source *self = static_cast<Source *>(source);
  KVT_ASSERT(self->class_id == STORAGEFILE_CLASS_ID, "Wrong class (%s)", "StorageFile");
  return self;
}

void Log(Source *self, const char *format, ...) {
  va_list args;
  va_start(args, format);
  StoragePath_LogV(self->log, self->storage, kModule, "StorageFile", format, args);
  va_end(args);
}

// Reports a system error and returns false, so that a caller can end with "return Fail(...)". The
// error is passed in because callers read it before their cleanup, whose own system calls may
// replace the last error.
bool Fail(int32_t *code, int32_t *code_ex, uint32_t error) {
  *code = WEBGET_ERROR_OS;
  *code_ex = static_cast<int32_t>(StoragePath_OsError(error));
  return false;
}

bool NameOf(FileEntry *entry, Name *name) { return StoragePath_Split(entry->name, name); }

// Gives a descriptor the caller has to close with Platform_TreeClose, or a negative value with the
// reason in the last error. With create set, missing folders are made on the way.
int32_t OpenFolder(Source *self, const std::string &folder, bool create) {
  return StoragePath_OpenFolder(self->root, folder, create);
}

bool IsFile(int32_t dir, const std::string &leaf) { return StoragePath_IsFile(dir, leaf); }

// ---- The open-file table -----------------------------------------------------------------

void CloseRef(FileRef *ref) {
  // Null when the open failed, in which case the FileRef is dropped without having held a file.
  if (ref->file != nullptr) {
    AsyncFile_Close(ref->file);
    AsyncFile_Release(&ref->file);
  }
  // Closing is left until the last handle is gone, so no read can still be running on these.
  for (AsyncFile *&file : ref->retired) {
    AsyncFile_Close(file);
    AsyncFile_Release(&file);
  }
  ref->retired.clear();
  ref->fd = -1;
  Platform_TreeClose(ref->dir);
  ref->dir = -1;
}

// Gives a handle back and clears the caller's pointer; a null handle is accepted. With a count of
// 2, a release with close set leaves 1 and remembers the wish, and a later release without it
// brings the count to 0 and still closes. Must not be called with table_lock or the file's lock
// held, since it takes both.
void StorageFile_ReleaseFile(Handle **handle_address, bool close) {
  Handle *handle = *handle_address;
  *handle_address = nullptr;
  if (handle == nullptr) return;
  FileRef *ref = handle->ref;
  Source *self = ref->owner;
  bool destroy = false;
  {
    std::lock_guard<std::mutex> table(self->table_lock);
    std::lock_guard<std::mutex> guard(ref->lock);
    if (!ref->close_on_release) ref->close_on_release = close;
    int32_t count = --ref->access_count;
    // A writer stays open for the next write of the same file until a
    // release asks for the close (its completion).
    bool keep = ref->writer && !ref->close_on_release && ref->file != nullptr;
    // A writer whose open failed has no file and is not kept, or later opens would find a dead
    // entry.
    if (count == 0 && !keep) {
      if (ref->file != nullptr) Log(self, "Close (%s)", ref->name.c_str());
      // The entry leaves the table under table_lock before anything is closed, so a new open of
      // the name starts a fresh FileRef while this one is closed outside the locks.
      self->open_files.erase(ref->name);
      destroy = true;
    }
    // Wakes a write that waits to move the final file aside, and CloseAll. Both look at the table
    // again, as the wake may be for another file.
    if (count == 0) self->closed.notify_all();
  }
  if (destroy) {
    CloseRef(ref);
    delete ref;
  }
  delete handle;
}

// The full path, for log lines and for the calls that take a path instead of a folder descriptor
// and a leaf.
std::string PathOf(Source *self, const Name &name, const std::string &leaf) {
  return StoragePath_Join(self->root, name, leaf);
}

bool StorageFile_MoveToLockDirectory(Source *self, int32_t dir, const Name &name, uint32_t *error);

// Gives a file open for reading a read-write descriptor for a writer that
// joins its readers; the reads in flight finish on the old one. Both locks
// held; false (the error set) leaves the file as it was.
bool ReopenForWrite(Source *self, Storage *storage, const Name &name, FileRef *ref) {
  // Opens the current leaf, which may be the final or the partial name, so that the new descriptor
  // is on the file the readers have.
  int32_t fd = Platform_TreeOpenFile(ref->dir, ref->leaf.c_str(), true);
  if (fd < 0) return false;
  AsyncFile *file = AsyncFile_Create();
  AsyncFile_SetOpenAttempts(file, 1);
  if (storage != nullptr) MeterRW_SetParent(AsyncFile_GetMeterRW(file), Storage_GetMeter(storage));
  int32_t flags = self->extra_file_flags | ASYNCFILE_READ | ASYNCFILE_WRITE;
  Log(self, "open (%s) (%d)", name.full.c_str(), flags);
  if (!AsyncFile_OpenHandle(file, fd, PathOf(self, name, ref->leaf).c_str(), flags)) {
    Platform_SetLastError(static_cast<uint32_t>(AsyncFile_GetLastError(file)));
    AsyncFile_Release(&file);
    return false;
  }
  // The swap comes after every step that can fail. The old file is set aside and not closed,
  // because reads started on it still refer to it.
  ref->retired.push_back(ref->file);
  ref->file = file;
  ref->fd = fd;
  return true;
}

// Opens the entry's file for the mode (1 read, 2 write, 6 write after moving
// the final file aside) and hands out a handle; every handle is released once.
bool StorageFile_OpenFile(Source *self, Storage *storage, FileEntry *entry, int32_t mode, Handle **out,
              int32_t *code, int32_t *code_ex) {
  *out = nullptr;
  Name name;
  if (!NameOf(entry, &name)) return Fail(code, code_ex, PLATFORM_ERROR_BAD_PATHNAME);
  bool write = (mode & kModeWrite) != 0;
  FileRef *ref = nullptr;
  std::unique_lock<std::mutex> table(self->table_lock);
  // Goes round again after a wait, since the FileRef looked at before may have been deleted by
  // then and the name has to be looked up anew.
  for (;;) {
    auto found = self->open_files.find(name.full);
    bool inserted = found == self->open_files.end();
    if (inserted) {
      ref = new FileRef;
      ref->owner = self;
      ref->name = name.full;
      self->open_files.emplace(name.full, ref);
    } else {
      ref = found->second;
    }
    // A writer joining readers shares one read-write descriptor with them, so
    // that the reads of the old content and the writes of the new one overlap.
    // Moving the final file aside waits until no reader holds it.
    if (write && !inserted && !ref->writer) {
      if ((mode & kModeMoveAside) != 0) {
        self->closed.wait(table);
        continue;
      }
      std::lock_guard<std::mutex> guard(ref->lock);
      // Getting ref->lock waits for a first opener still at work. If its open failed, file is null
      // and this writer does the opening itself further down.
      if (ref->file != nullptr && !ReopenForWrite(self, storage, name, ref)) {
        // Read before the return lets go of the locks. Nothing has been counted yet, so there is
        // no handle to release.
        uint32_t error = Platform_GetLastError();
        return Fail(code, code_ex, error);
      }
    }
    // Set under table_lock, so the next writer sees it and neither waits nor reopens.
    if (write) ref->writer = true;
    ref->access_count++;
    // Locked before table_lock is let go. Another thread may find the entry at once, but it then
    // waits here until the file is open, so one thread does the opening.
    ref->lock.lock();
    break;
  }
  table.unlock();
  Handle *handle = new Handle;
  handle->ref = ref;
  // Takes over the lock acquired in the loop, so that it is released on every way out.
  std::unique_lock<std::mutex> guard(ref->lock, std::adopt_lock);
  if (ref->file == nullptr) {
    int32_t flags = self->extra_file_flags | (write ? ASYNCFILE_READ | ASYNCFILE_WRITE
                                                    : ASYNCFILE_READ | ASYNCFILE_SHARE_READ);
    // Folders are created for a write; a read of a missing file fails and leaves no empty folders
    // behind.
    int32_t dir = OpenFolder(self, name.folder, write);
    if (dir < 0) {
      uint32_t error = Platform_GetLastError();
      // StorageFile_ReleaseFile takes this lock itself, so it has to be free first. The failure
      // paths below do the same.
      guard.unlock();
      StorageFile_ReleaseFile(&handle, false);
      return Fail(code, code_ex, error);
    }
    bool final_exists = Platform_TreeKind(dir, name.leaf.c_str()) != PLATFORM_TREE_NONE;
    // Moves the old final file away so that the write starts a new one instead of changing a file
    // that may be in use. Without a lock directory this step is skipped and the existing file is
    // opened.
    if (final_exists && (mode & kModeMoveAside) != 0 && !self->lock_directory.empty()) {
      uint32_t error = 0;
      if (!StorageFile_MoveToLockDirectory(self, dir, name, &error)) {
        Platform_TreeClose(dir);
        guard.unlock();
        StorageFile_ReleaseFile(&handle, false);
        return Fail(code, code_ex, error);
      }
      final_exists = false;
    }
    // The final name wins when it exists, otherwise the partial one is used. With an extension of
    // ".part", "a/b.bin" is opened as "b.bin" if that is there and as "b.bin.part" if not.
    std::string leaf = final_exists ? name.leaf : name.leaf + self->partial_extension;
    if (!final_exists) flags |= ASYNCFILE_QUIET_MISSING;
    Log(self, "open (%s) (%d)", name.full.c_str(), flags);
    int32_t fd = Platform_TreeOpenFile(dir, leaf.c_str(), write);
    AsyncFile *file = fd >= 0 ? AsyncFile_Create() : nullptr;
    if (file != nullptr) {
      AsyncFile_SetOpenAttempts(file, 1);
      if (storage != nullptr) MeterRW_SetParent(AsyncFile_GetMeterRW(file), Storage_GetMeter(storage));
      if (!AsyncFile_OpenHandle(file, fd, PathOf(self, name, leaf).c_str(), flags)) {
        Platform_SetLastError(static_cast<uint32_t>(AsyncFile_GetLastError(file)));
        AsyncFile_Release(&file);
      }
    }
    if (file == nullptr) {
      uint32_t error = Platform_GetLastError();
      Platform_TreeClose(dir);
      guard.unlock();
      StorageFile_ReleaseFile(&handle, false);
      return Fail(code, code_ex, error);
    }
    ref->file = file;
    ref->fd = fd;
    ref->dir = dir;
    ref->leaf = leaf;
  }
  // Runs for every write open, also on a file that is already open. A file about to change loses
  // its final name first, so that Exists does not report half-written content as present; with an
  // empty extension it keeps its name.
  if (write) {
    const std::string &extension = self->partial_extension;
    if (!extension.empty() && !String_EndsWithIgnoreCase(ref->leaf.c_str(), extension.c_str())) {
      std::string partial = name.leaf + extension;
      // The open descriptor follows the file through the rename. If the rename fails, leaf goes on
      // naming the file as it is, and FinishWriter compares against that.
      if (Platform_TreeRename(ref->dir, ref->leaf.c_str(), ref->dir, partial.c_str()))
        ref->leaf = partial;
    }
    // The content is about to change, so an earlier completion no longer counts.
    std::lock_guard<std::mutex> completed(self->completed_lock);
    self->completed.erase(name.full);
  }
  guard.unlock();
  *out = handle;
  return true;
}

// ---- Moving aside, the ignore file, collapsing folders ---------------------------------------

bool StorageFile_MoveToLockDirectory(Source *self, int32_t dir, const Name &name, uint32_t *error) {
  char id[40];
  String_GenerateId(id, sizeof(id), false);
  if (!File_IsDirectory(self->lock_directory.c_str()) &&
      !File_CreateDirectoryRecursive(self->lock_directory.c_str(), error))
    return false;
  int32_t target = Platform_TreeOpenRoot(self->lock_directory.c_str());
  if (target < 0) {
    *error = Platform_GetLastError();
    return false;
  }
  bool moved = Platform_TreeRename(dir, name.leaf.c_str(), target, id);
  *error = moved ? 0 : Platform_GetLastError();
  Platform_TreeClose(target);
  // Across file systems the move is a copy and a delete.
  if (!moved && *error == PLATFORM_ERROR_NOT_SAME_DEVICE) {
    // Platform_MoveFile works on full paths, so the two folder descriptors are of no use in this
    // case.
    std::string from = PathOf(self, name, name.leaf);
    std::string to = self->lock_directory + id;
    moved = Platform_MoveFile(from.c_str(), to.c_str(),
                              PLATFORM_MOVE_COPY_ALLOWED | PLATFORM_MOVE_REPLACE, nullptr, nullptr);
    *error = moved ? 0 : Platform_GetLastError();
  }
  return moved;
}

// Under the table lock; the set is read once and kept.
void LoadIgnoreSet(Source *self) {
  // A set that exists is final, even an empty one from a missing or unreadable ignore file, so the
  // file is not parsed again at each erase.
  if (self->ignore_set != nullptr) return;
  auto set = std::make_unique<std::unordered_set<std::string>>();
  if (!self->ignore_file.empty() && File_Exists(self->ignore_file.c_str())) {
    JSON *json = Json_Create();
    Dictionary *dict = Dictionary_Create();
    Json_SetDictionary(json, dict);
    if (!Json_ReadFile(json, self->ignore_file.c_str())) {
      Log(self, "Unable to parse ignore file (%s) (%d)", self->ignore_file.c_str(),
          static_cast<int32_t>(Platform_GetLastError()));
    } else {
      Dictionary *top = Dictionary_UnwrapContainer(dict); // a top-level list or object
      DictionaryItem *item = nullptr;
      bool more = top != nullptr && Dictionary_GetFirstItem(top, &item);
      while (more && item != nullptr) {
        const char *text = nullptr;
        // Items that are not strings are passed over, and the rest of the list still counts.
        if (Dictionary_ItemIsKind(top, item, DICTIONARY_KIND_STRING) &&
            Dictionary_ItemGetString(top, item, &text) && text != nullptr)
          set->insert(text);
        more = Dictionary_ItemGetNext(top, item, &item);
      }
    }
    Json_Release(&json);
    Dictionary_Release(&dict);
  }
  self->ignore_set = std::move(set);
}

void LogCollapse(void *user, const char *path) {
  Log(static_cast<Source *>(user), "Collapse directory (%s)", path);
}

// Removes the folders an erase left empty, up to and including the root.
void CollapseFolders(Source *self, const std::string &folder_of_file) {
  // Held through the whole walk up, so two erases do not collapse the same folders at once.
  std::lock_guard<std::mutex> table(self->table_lock);
  StoragePath_Collapse(self->root, folder_of_file, self, LogCollapse);
}

// ---- Completing files and links ---------------------------------------------------------------

bool StorageFile_CompleteLink(Source *self, FileEntry *entry, const Name &name, int32_t *code, int32_t *code_ex) {
  // The target is brought to one form before it is compared or written: "lib\current\" becomes
  // "lib/current", while a lone "/" stays as it is.
  std::string target = entry->link;
  for (char &ch : target)
    if (ch == '\\') ch = '/';
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  int32_t dir = OpenFolder(self, name.folder, true);
  if (dir < 0) return Fail(code, code_ex, Platform_GetLastError());
  bool ok = true;
  int32_t kind = Platform_TreeKind(dir, name.leaf.c_str());
  if (kind == PLATFORM_TREE_LINK) {
    std::string have;
    // Right only when it is the wanted target itself, not one that merely
    // starts with it.
    if (Platform_TreeReadLink(dir, name.leaf.c_str(), &have)) {
      while (have.size() > 1 && have.back() == '/') have.pop_back();
      if (have == target) {
        Platform_TreeClose(dir);
        return true;
      }
    }
    // A link with another target is removed and made again below. A directory or a plain file
    // under this name has to go as well, because a symlink cannot be created over an existing
    // name.
    ok = Platform_TreeUnlink(dir, name.leaf.c_str());
  } else if (kind == PLATFORM_TREE_DIRECTORY) {
    uint32_t error = 0;
    ok = File_ErasePath(PathOf(self, name, name.leaf).c_str(), 1, &error);
    if (!ok) Platform_SetLastError(error);
  } else if (kind != PLATFORM_TREE_NONE) {
    ok = Platform_TreeUnlink(dir, name.leaf.c_str());
  }
  if (ok) ok = Platform_TreeCreateSymlink(dir, name.leaf.c_str(), target.c_str());
  // Kept before the folder is closed, as closing may change the last error.
  uint32_t error = Platform_GetLastError();
  Platform_TreeClose(dir);
  if (!ok) return Fail(code, code_ex, error);
  return true;
}

// Times pass through the file system and a double, so exact equality would report false
// differences. 1000.00005 and 1000 count as the same, 1000.0002 and 1000 do not.
bool SameTime(double a, double b) { return std::fabs(a - b) < 1e-4; }

// Brings an open writer to its final form: size, name, time, read-only bit.
bool FinishWriter(Source *self, FileRef *ref, const Name &name, int64_t size, double time, bool apply,
                  bool read_only, int32_t *code, int32_t *code_ex) {
  std::string path = PathOf(self, name, ref->leaf);
  // The length comes first: the file must not carry its final name while it is too long or too
  // short, and changing the length also moves the modified time, which is set further down.
  if (!Platform_TreeSetSize(ref->fd, size)) {
    uint32_t error = Platform_GetLastError();
    Log(self, "Failed to truncate (%s) (%d)", path.c_str(), static_cast<int32_t>(error));
    return Fail(code, code_ex, error);
  }
  if (ref->leaf != name.leaf) {
    if (!Platform_TreeRename(ref->dir, ref->leaf.c_str(), ref->dir, name.leaf.c_str())) {
      uint32_t error = Platform_GetLastError();
      Log(self, "Failed to rename file (%s) (%d)", path.c_str(), static_cast<int32_t>(error));
      return Fail(code, code_ex, error);
    }
    ref->leaf = name.leaf;
  }
  // A time of 0 means that the entry has none or that times are skipped, and leaves the file's own
  // time alone.
  if (time > 0 && !Platform_TreeSetModified(ref->fd, time)) {
    uint32_t error = Platform_GetLastError();
    Log(self, "Failed to set modified time (%s) (%d)", path.c_str(), static_cast<int32_t>(error));
    return Fail(code, code_ex, error);
  }
  if (apply && !Platform_TreeSetReadOnly(ref->fd, read_only)) {
    uint32_t error = Platform_GetLastError();
    Log(self, "Failed to set attributes (%s) (%d)", path.c_str(), static_cast<int32_t>(error));
    return Fail(code, code_ex, error);
  }
  return true;
}

// Brings an entry to its final form and returns true at once when that is already done. A file
// that is on disk is first opened for reading and compared, and it is opened for writing when
// something differs, so a correct file is left untouched.
bool CompleteNow(Source *self, Storage *storage, FileEntry *entry, int32_t *code, int32_t *code_ex) {
  *code = 0;
  *code_ex = 0;
  Name name;
  if (!NameOf(entry, &name)) return Fail(code, code_ex, PLATFORM_ERROR_BAD_PATHNAME);
  {
    std::lock_guard<std::mutex> completed(self->completed_lock);
    if (self->completed.count(name.full) != 0) return true;
  }
  bool has_attr = (entry->flags & FILEENTRY_ATTR) != 0;
  if (has_attr && (entry->attr & kAttrLink) != 0) {
    if (!StorageFile_CompleteLink(self, entry, name, code, code_ex)) return false;
    std::lock_guard<std::mutex> completed(self->completed_lock);
    self->completed.insert(name.full);
    return true;
  }
  // Only the read-only bit has a form here; hidden and the third bit are
  // neither compared nor applied, so files are not stamped at every completion.
  bool apply = !self->skip_attributes && has_attr;
  bool read_only = (entry->attr & kAttrReadOnly) != 0;
  // An entry without a size is treated as empty.
  int64_t size = (entry->flags & FILEENTRY_SIZE) != 0 ? entry->size : 0;
  double time = (entry->flags & FILEENTRY_MTIME) != 0 && !self->skip_timestamp ? entry->mtime : 0;

  bool exists = false;
  int32_t dir = OpenFolder(self, name.folder, false);
  if (dir >= 0) {
    // A partial file counts here, since it is the usual state of a file waiting to be completed.
    exists = IsFile(dir, name.leaf) || IsFile(dir, name.leaf + self->partial_extension);
    Platform_TreeClose(dir);
  } else if (!Platform_IsErrorMissing(Platform_GetLastError())) {
    return Fail(code, code_ex, Platform_GetLastError());
  }
  bool work = true;
  bool was_writer = false;
  if (!exists) {
    // Content that was never written cannot be completed, so this is no error, but the name is not
    // added to completed either. An empty file gets no write at all, so it goes on and is created
    // by the write open below.
    if (size > 0) {
      Log(self, "Skipping File complete (%s)", name.full.c_str());
      return true;
    }
  } else {
    Handle *handle = nullptr;
    if (!StorageFile_OpenFile(self, storage, entry, kModeRead, &handle, code, code_ex)) return false;
    FileRef *ref = handle->ref;
    was_writer = ref->writer;
    // A partial name or an open writer settles that there is work, with no need to look at size,
    // time and attributes.
    work = ref->leaf != name.leaf || ref->writer;
    bool failed = false;
    if (!work) {
      int64_t have_size = 0;
      double have_time = 0;
      bool have_read_only = false;
      if (!Platform_TreeGetInfo(ref->fd, &have_size, &have_time, &have_read_only)) {
        uint32_t error = Platform_GetLastError();
        Log(self, "Failed to get file size (%s) (%d)", name.full.c_str(), static_cast<int32_t>(error));
        failed = !Fail(code, code_ex, error);
      } else {
        work = have_size != size || (apply && have_read_only != read_only) ||
               (time > 0 && !SameTime(have_time, time));
      }
    }
    // With work to do, an open writer is kept for the second open below; otherwise the file is
    // closed.
    StorageFile_ReleaseFile(&handle, !(work && !failed));
    if (failed) return false;
  }
  if (work) {
    // Moving aside is for files being replaced. A final file that no writer has open and that
    // merely needs, say, a new time is opened in place: moved aside, it would leave a new, empty
    // file to be completed.
    int32_t mode = self->self_update && (was_writer || !exists) ? kModeWrite | kModeMoveAside : kModeWrite;
    Handle *handle = nullptr;
    if (!StorageFile_OpenFile(self, storage, entry, mode, &handle, code, code_ex)) return false;
    bool ok = FinishWriter(self, handle->ref, name, size, time, apply, read_only, code, code_ex);
    // Asks for the close, which ends the writer's stay in the table once the last handle is gone.
    StorageFile_ReleaseFile(&handle, true);
    if (!ok) return false;
  }
  {
    std::lock_guard<std::mutex> completed(self->completed_lock);
    self->completed.insert(name.full);
  }
  Log(self, "File complete (%s)", name.full.c_str());
  return true;
}

// ---- Transfers -------------------------------------------------------------------------------

void StorageFile_OnTransferDone(AsyncFile *, void *user, int64_t, void *, uint32_t transferred, int32_t error) {
  Handle *handle = static_cast<Handle *>(user);
  StorageOperation *operation = handle->operation;
  Source *self = handle->ref->owner;
  auto *request = static_cast<StorageRequest *>(operation->data);
  auto *segment = static_cast<StorageSegment *>(operation->argument);
  FileEntry *entry = segment->file_entry;
  StorageRequest_ReleaseBuffer(request, &handle->buffer);
  if (!handle->write && error == 0)
    StorageRequest_AddDataLength(request, static_cast<int32_t>(transferred) + segment->padding);
  // Fewer bytes than asked for without an error, such as 40000 of 65536, means that the file ends
  // too early, and is reported as an underflow.
  if (error == 0 && transferred < static_cast<uint32_t>(segment->length)) {
    StorageFile_ReleaseFile(&handle, false);
    Storage_CompleteOperation(operation, WEBGET_ERROR_UNDERFLOW, 0);
    return;
  }
  // These starting values differ, so without a piece list the file does not count as lying inside
  // one piece.
  int32_t first = 0;
  int32_t last = -1;
  // Distance from the file's first byte to its last, padding included: size 100 and pad 28 give
  // 127. An empty file would give -1 and is held at 0.
  int64_t span = std::max<int64_t>(0, entry->size + entry->pad - 1);
  PieceList *pieces = MetaFile_GetPieceList(StorageRequest_GetMetaFile(request));
  if (pieces != nullptr) PieceList_GetPieceRange(pieces, entry->offset, span, entry->size == 0, &first, &last);
  // Equal piece numbers mean that the whole file came with this request; the segment must also be
  // the last of the file, as earlier ones may be followed by more.
  bool finished = error == 0 && first == last && StorageRequest_IsLastOfFile(request, segment);
  if (!finished) {
    StorageFile_ReleaseFile(&handle, false);
  } else if (handle->write && handle->ref->writer) {
    // A file inside one piece is completed with its write, with no
    // completion operation of its own.
    Name name;
    NameOf(entry, &name);
    if (!Platform_TreeSetSize(handle->ref->fd, entry->size)) {
      error = static_cast<int32_t>(Platform_GetLastError());
      Log(self, "Failed to truncate (%s) (%d)", PathOf(self, name, handle->ref->leaf).c_str(), error);
    }
    // Released without a close, so that CompleteNow finds the writer still open, and before that
    // call, so that this handle does not hold up the close it asks for.
    StorageFile_ReleaseFile(&handle, false);
    int32_t code = 0;
    int32_t code_ex = 0;
    if (error == 0 && !CompleteNow(self, operation->storage, entry, &code, &code_ex)) {
      Storage_CompleteOperation(operation, code, code_ex);
      return;
    }
  } else {
    // A read that got the last of the file has no further use for it and asks for the close.
    StorageFile_ReleaseFile(&handle, true);
  }
  if (error != 0) Storage_CompleteOperation(operation, WEBGET_ERROR_OS, error);
  else Storage_CompleteOperation(operation, 0, 0);
}

// Carries the outcome of one write from its callback back to RunWrites.
struct WriteResult {
  uint32_t transferred = 0;
  int32_t error = 0;
};

void KeepWriteResult(AsyncFile *, void *user, int64_t, void *, uint32_t transferred, int32_t error) {
  auto *result = static_cast<WriteResult *>(user);
  result->transferred = transferred;
  result->error = error;
}

// Writes the item and then every write queued for the same file meanwhile,
// the lowest offset first, on this thread; the file's other writers have
// left their writes in the queue and gone on with other work. Each write's
// completion runs once the next one is taken (or the file marked idle), as
// the last completion may close the file.
void RunWrites(FileRef *ref, QueuedWrite item) {
  for (;;) {
    // Stays the same while writes run, because the descriptor is replaced only when the first
    // writer joins.
    AsyncFile *file = ref->file;
    // Lives in this pass of the loop, so the callback has to have filled it by the time
    // AsyncFile_WriteHere returns.
    WriteResult result;
    if (!AsyncFile_WriteHere(file, item.offset, item.handle->buffer, item.length, &result, KeepWriteResult)) {
      result.transferred = 0;
      result.error = static_cast<int32_t>(StoragePath_OsError(static_cast<uint32_t>(AsyncFile_GetLastError(file))));
    }
    QueuedWrite done = item;
    bool more = false;
    {
      std::lock_guard<std::mutex> guard(ref->lock);
      // Of queued offsets 196608, 65536 and 131072, the one at 65536 is taken next; among equal
      // offsets the one queued first wins.
      auto next = std::min_element(ref->writes.begin(), ref->writes.end(),
                                   [](const QueuedWrite &a, const QueuedWrite &b) { return a.offset < b.offset; });
      if (next == ref->writes.end()) {
        // Cleared under the same lock under which Transfer looks at it. A new write is therefore
        // either in the queue and found here, or sees the flag cleared and runs itself.
        ref->writing = false;
      } else {
        item = *next;
        ref->writes.erase(next);
        more = true;
      }
    }
    StorageFile_OnTransferDone(file, done.handle, done.offset, nullptr, result.transferred, result.error);
    if (!more) return;
  }
}

// Common start of reads and writes. A read goes on asynchronously, while a write runs on the
// calling thread or is left to the thread already writing into the file. On each way the operation
// is completed once.
void Transfer(void *source, StorageOperation *operation, bool write) {
  Source *self = SourceOf(source);
  auto *request = static_cast<StorageRequest *>(operation->data);
  auto *segment = static_cast<StorageSegment *>(operation->argument);
  // Nothing to move, so no file is opened or created.
  if (segment->length == 0) {
    Storage_CompleteOperation(operation, 0, 0);
    return;
  }
  int32_t mode = write ? (self->self_update ? kModeWrite | kModeMoveAside : kModeWrite) : kModeRead;
  Handle *handle = nullptr;
  int32_t code = 0;
  int32_t code_ex = 0;
  if (!StorageFile_OpenFile(self, operation->storage, segment->file_entry, mode, &handle, &code, &code_ex)) {
    Storage_CompleteOperation(operation, code, code_ex);
    return;
  }
  // Set before the transfer starts, since the callback may run on another thread before this
  // function returns.
  handle->operation = operation;
  handle->write = write;
  StorageRequest_GetBuffer(request, segment->padded_position, &handle->buffer);
  AsyncFile *file = handle->ref->file;
  uint32_t length = static_cast<uint32_t>(segment->length);
  if (write) {
    QueuedWrite item{handle, segment->file_offset, length};
    FileRef *ref = handle->ref;
    {
      std::lock_guard<std::mutex> guard(ref->lock);
      if (ref->writing) {
        // The handle keeps the file open while the write waits; the thread in RunWrites completes
        // the operation.
        ref->writes.push_back(item);
        return;
      }
      ref->writing = true;
    }
    RunWrites(ref, item);
    return;
  }
  bool started = AsyncFile_ReadAsync(file, segment->file_offset, handle->buffer, length, handle,
                                     StorageFile_OnTransferDone);
  if (!started) {
    int32_t error = AsyncFile_GetLastError(file);
    // A read that did not start gets no callback, so it is ended here by the same function, which
    // frees the buffer and the handle and reports the error.
    StorageFile_OnTransferDone(file, handle, segment->file_offset, nullptr, 0,
                               static_cast<int32_t>(StoragePath_OsError(static_cast<uint32_t>(error))));
  }
}

// ---- The table entries ---------------------------------------------------------------------------

void *Create() { return new Source; }

void AddRef(void *source) { SourceOf(source)->references++; }

// Waits until no handle is out, then closes what remains: writers kept open for a next write.
// These are not completed and stay on disk under their current names.
void CloseAll(Source *self) {
  std::unique_lock<std::mutex> table(self->table_lock);
  for (;;) {
    bool busy = false;
    for (auto &open : self->open_files)
      if (open.second->access_count.load() != 0) busy = true;
    if (!busy) break;
    self->closed.wait(table);
  }
  for (auto &open : self->open_files) {
    CloseRef(open.second);
    delete open.second;
  }
  self->open_files.clear();
}

// Clears the caller's pointer whether or not this was the last reference. The last one blocks in
// CloseAll until running operations are done, so it must not come from a thread that still holds a
// handle.
void Release(void **source) {
  KVT_CHECK_POINTER(source);
  Source *self = SourceOf(*source);
  *source = nullptr;
  if (--self->references != 0) return;
  CloseAll(self);
  delete self;
}

void SetLogCallback(void *source, Storage *storage, StorageLogFunction function) {
  Source *self = SourceOf(source);
  self->storage = storage;
  self->log = function;
}

// A key of the storage's own dictionary, else the application's "storage." one.
const char *Setting(Dictionary *dict, Dictionary *app_config, const char *key, bool app_only = false) {
  const char *text = nullptr;
  if (!app_only && dict != nullptr && Dictionary_GetString(dict, key, &text) && text != nullptr) return text;
  // For the key "partialExtension" this looks up the path "storage.partialExtension". The text
  // returned belongs to the dictionary, so Configure copies what it keeps.
  std::string app_key = std::string("storage.") + key;
  if (app_config != nullptr && Dictionary_GetStringPath(app_config, app_key.c_str(), &text) &&
      text != nullptr)
    return text;
  return nullptr;
}

// The boolean counterpart of Setting, with the same order of lookup. False means that neither
// dictionary has the key, not that the switch is off.
bool Switch(Dictionary *dict, Dictionary *app_config, const char *key, bool *value) {
  if (dict != nullptr && Dictionary_GetBoolean(dict, key, value)) return true;
  std::string app_key = std::string("storage.") + key;
  return app_config != nullptr && Dictionary_GetBooleanPath(app_config, app_key.c_str(), value);
}

bool Missing(Source *self, const char *key) {
  Log(self, "Configuration dictionary missing %s", key);
  return false;
}

// Reads the settings in turn and stops at the first one that is missing or too long; the fields
// set until then keep their new values.
bool Configure(void *source, Storage *storage, Dictionary *app_config, Dictionary *dict, int32_t *hints) {
  Source *self = SourceOf(source);
  const char *extension = Setting(dict, app_config, "partialExtension");
  if (extension == nullptr || std::strlen(extension) >= kExtensionSize) return Missing(self, "partialExtension");
  self->partial_extension = extension;
  // Taken from the application's settings alone, so a storage cannot choose its own lock
  // directory. The key must be there but may be empty, which turns moving aside off.
  const char *lock = Setting(nullptr, app_config, "lockDirectory", true);
  if (lock == nullptr) return Missing(self, "lockDirectory");
  char text[kTextSize];
  if (String_Copy(text, lock, kTextSize) >= kTextSize - 1 && std::strlen(lock) >= kTextSize)
    return Missing(self, "lockDirectory");
  String_Expand(text, kTextSize, nullptr, nullptr);
  self->lock_directory = text;
  // An empty text must stay empty, as that is what the other methods test for; a real path is
  // normalized to end in a separator, because ids are appended to it directly.
  if (!self->lock_directory.empty()) {
    Path_Normalize(text, kTextSize, true);
    self->lock_directory = text;
  }
  if (!Switch(dict, app_config, "skipTimestamp", &self->skip_timestamp)) return Missing(self, "skipTimestamp");
  if (!Switch(dict, app_config, "skipAttributes", &self->skip_attributes)) return Missing(self, "skipAttributes");
  if (!Switch(dict, app_config, "selfUpdate", &self->self_update)) return Missing(self, "selfUpdate");
  // Passing no application dictionary makes "path" a setting of the storage itself, with no common
  // fallback.
  const char *path = dict != nullptr ? Setting(dict, nullptr, "path") : nullptr;
  if (path == nullptr || std::strlen(path) >= kTextSize) return Missing(self, "path");
  String_Copy(text, path, kTextSize);
  if (!Path_Normalize(text, kTextSize, true)) return Missing(self, "path");
  self->root = text;
  // Tells the caller that nothing is stored yet, which holds for a missing root as well as for an
  // empty one.
  if (hints != nullptr && (!File_IsDirectory(self->root.c_str()) || File_IsDirectoryEmpty(self->root.c_str(), false)))
    *hints |= STORAGE_HINT_EMPTY;
  // Optional: without it, or when it is too long, ignore_file stays empty and no name is protected
  // from erasing.
  const char *ignore = dict != nullptr ? Setting(dict, nullptr, "ignore") : nullptr;
  self->ignore_file.clear();
  if (ignore != nullptr && std::strlen(ignore) < kTextSize) {
    String_Copy(text, ignore, kTextSize);
    String_Expand(text, kTextSize, nullptr, nullptr);
    self->ignore_file = text;
  }
  return Storage_SetConnection(storage, self->root.c_str());
}

void Stop(void *, Storage *) {}
void Process(void *, Storage *) {}

void GetStatus(void *source, Storage *, Dictionary *dict) {
  Source *self = SourceOf(source);
  Dictionary_AddInt64(dict, "extraFileFlags", self->extra_file_flags, nullptr);
  Dictionary_AddString(dict, "lockDirectory", self->lock_directory.c_str(), nullptr);
  Dictionary_AddString(dict, "outputPath", self->root.c_str(), nullptr);
  Dictionary_AddString(dict, "partialExtension", self->partial_extension.c_str(), nullptr);
  Dictionary_AddInt64(dict, "openFiles", StorageFile_GetOpenFileCount(source), nullptr);
}

void Exists(void *source, StorageOperation *operation) {
  Source *self = SourceOf(source);
  auto *segment = static_cast<StorageSegment *>(operation->argument);
  Name name;
  bool found = false;
  // A name that cannot be split or a folder that cannot be opened counts as absent and ends in
  // 404, not in an error of its own.
  if (NameOf(segment->file_entry, &name)) {
    int32_t dir = OpenFolder(self, name.folder, false);
    if (dir >= 0) {
      // A link entry is present as a link; a partial file counts as absent.
      FileEntry *entry = segment->file_entry;
      bool is_link = (entry->flags & FILEENTRY_ATTR) != 0 && (entry->attr & kAttrLink) != 0;
      found = is_link ? Platform_TreeKind(dir, name.leaf.c_str()) == PLATFORM_TREE_LINK : IsFile(dir, name.leaf);
      Platform_TreeClose(dir);
    }
  }
  Storage_CompleteOperation(operation, found ? 0 : 404, 0);
}

void Read(void *source, StorageOperation *operation) { Transfer(source, operation, false); }
void Write(void *source, StorageOperation *operation) { Transfer(source, operation, true); }

// Files are erased whole, so erasing a single piece is answered with 501.
void ErasePiece(void *, StorageOperation *operation) { Storage_CompleteOperation(operation, 501, 0); }

// Erases one name; the folder it was in is collapsed when a final file was there.
bool EraseName(Source *self, FileEntry *entry, const Name &name, bool *found, int32_t *code, int32_t *code_ex) {
  *found = false;
  int32_t dir = OpenFolder(self, name.folder, false);
  if (dir < 0) {
    uint32_t error = Platform_GetLastError();
    // With the folder missing there is nothing to erase, which counts as success; found stays
    // false, so no folders are collapsed.
    return Platform_IsErrorMissing(error) ? true : Fail(code, code_ex, error);
  }
  bool is_link = (entry->flags & FILEENTRY_ATTR) != 0 && (entry->attr & kAttrLink) != 0;
  int32_t kind = Platform_TreeKind(dir, name.leaf.c_str());
  bool ok = true;
  uint32_t error = 0;
  // A partial file is left alone; a link is removed itself, never followed.
  if (kind == PLATFORM_TREE_LINK || (is_link && kind != PLATFORM_TREE_NONE && kind != PLATFORM_TREE_DIRECTORY)) {
    *found = true;
    ok = Platform_TreeUnlink(dir, name.leaf.c_str());
    error = ok ? 0 : Platform_GetLastError();
    // Someone else having removed it first gives the wanted result too.
    if (!ok && Platform_IsErrorMissing(error)) ok = true;
  } else if (kind == PLATFORM_TREE_FILE) {
    *found = true;
    if (self->self_update && !self->lock_directory.empty()) {
      ok = StorageFile_MoveToLockDirectory(self, dir, name, &error);
    } else {
      ok = Platform_TreeUnlink(dir, name.leaf.c_str());
      error = ok ? 0 : Platform_GetLastError();
      // With self_update set and no lock directory, a file that cannot be removed does not fail
      // the erase.
      if (!ok && (Platform_IsErrorMissing(error) || self->self_update)) ok = true;
    }
  }
  Platform_TreeClose(dir);
  if (!ok) return Fail(code, code_ex, error);
  return true;
}

void StorageFile_EraseFile(void *source, StorageOperation *operation) {
  Source *self = SourceOf(source);
  auto *entry = static_cast<FileEntry *>(operation->argument);
  {
    std::lock_guard<std::mutex> table(self->table_lock);
    LoadIgnoreSet(self);
    // Compares the entry's name as it stands in the metafile with the strings of the ignore file,
    // exactly and by case. A match completes as a success without touching the disk.
    if (self->ignore_set->count(entry->name) != 0) {
      Storage_CompleteOperation(operation, 0, 0);
      return;
    }
  }
  Log(self, "Erase (%s)", entry->name.c_str());
  Name name;
  int32_t code = 0;
  int32_t code_ex = 0;
  bool found = false;
  if (!NameOf(entry, &name)) {
    Fail(&code, &code_ex, PLATFORM_ERROR_BAD_PATHNAME);
    Storage_CompleteOperation(operation, code, code_ex);
    return;
  }
  if (!EraseName(self, entry, name, &found, &code, &code_ex)) {
    Storage_CompleteOperation(operation, code, code_ex);
    return;
  }
  // Comes after EraseName has closed its folder descriptor, and is left out when nothing was there
  // to erase.
  if (found) CollapseFolders(self, name.folder);
  Storage_SetLastActivity(operation->storage, StorageClock_Now());
  Storage_CompleteOperation(operation, 0, 0);
}

void CompleteFile(void *source, StorageOperation *operation) {
  int32_t code = 0;
  int32_t code_ex = 0;
  auto *entry = static_cast<FileEntry *>(operation->argument);
  // The result can be dropped, because CompleteNow sets both codes to 0 at its start and fills
  // them on failure.
  CompleteNow(SourceOf(source), operation->storage, entry, &code, &code_ex);
  Storage_CompleteOperation(operation, code, code_ex);
}

} // namespace

// The entries go by position, so they have to follow the order of StorageSource's members; the
// empty slot is one this source does not provide.
const StorageSource StorageFile_Interface = {
    "StorageFile", Create,   AddRef, Release, SetLogCallback, Configure,  Stop,      nullptr,
    GetStatus,     Process,  Exists, Read,    Write,          ErasePiece, StorageFile_EraseFile, CompleteFile,
};

// Writes the path where the content is or would be: the final one if that file exists, otherwise
// the partial one, with false as the result. False alone therefore does not mean an empty buffer;
// a name that cannot be split gives that.
bool StorageFile_GetFilePath(void *source, FileList *, FileEntry *entry, char *buffer, int32_t size) {
  Source *self = SourceOf(source);
  KVT_CHECK_POINTER(entry);
  Name name;
  if (!NameOf(entry, &name)) {
    String_Copy(buffer, "", size);
    return false;
  }
  bool exists = false;
  int32_t dir = OpenFolder(self, name.folder, false);
  if (dir >= 0) {
    exists = IsFile(dir, name.leaf);
    Platform_TreeClose(dir);
  }
  std::string path = PathOf(self, name, exists ? name.leaf : name.leaf + self->partial_extension);
  String_Copy(buffer, path.c_str(), size);
  return exists;
}

// Completes an entry on the calling thread, with no operation involved; the codes are filled in as
// for CompleteFile.
bool StorageFile_CompleteFileNow(void *source, Storage *storage, FileList *, FileEntry *entry, int32_t *code,
                                 int32_t *code_ex) {
  KVT_CHECK_POINTER(entry);
  return CompleteNow(SourceOf(source), storage, entry, code, code_ex);
}

// Counts names in the table, including writers with no handle at the moment. It takes table_lock,
// which is not recursive, so it must not be called with that lock held.
int32_t StorageFile_GetOpenFileCount(void *source) {
  Source *self = SourceOf(source);
  std::lock_guard<std::mutex> table(self->table_lock);
  return static_cast<int32_t>(self->open_files.size());
}
