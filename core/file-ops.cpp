// The file operations of the file layer: queries and attribute changes of one
// path, directory creation with all parents, copy, move and erase with a
// caller-given number of attempts, tree erase and tree copy, file comparison
// and directory size. Everything is written over the platform's file
// primitives; every path is expanded ("~", "\") and normalised first.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/date.h"
#include "core/file.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "core/stream.h"

// Platform file calls are wrapped here so that they share one way of handling paths, errors and
// retries. A public call usually expands its path into a stack buffer and passes it to a worker
// whose name ends in At; the worker uses the expanded path for the platform call and the caller's
// own spelling for the log. Failures travel as a false return, the platform's last error and an
// optional error pointer, so a code is fetched before any later call can replace it. Tree erase
// and tree copy run a DirectoryList walk whose callback gets a context that keeps the first error.
// The copy finishes its folders only after the walk has ended.
static const char kModule[] = "core/file";

namespace {

// Paths are handled in buffers of this size; a longer one is refused.
constexpr int32_t kPathSize = 1024;
// Block size of the comparison.
constexpr int32_t kCompareBlock = 0x20000;
// Links followed by File_ResolveSymlink before it gives up.
constexpr int32_t kMaxLinkHops = 25;
// The system's code of a request stopped by its progress function.
constexpr uint32_t kErrorRequestAborted = 1235;

// The module's one state: the retry hooks.
struct FileState {
  // Null means that Platform_Sleep does the waiting.
  std::atomic<FileRetrySleepHook> sleep{nullptr};
  // Null means that File_IsRetryableError decides.
  std::atomic<FileRetryCheckHook> check{nullptr};
};
FileState g_file;

// Lets callers pass a null error pointer; the workers store their codes through here instead of
// testing the pointer each time.
void SetError(uint32_t *error, uint32_t code) {
  if (error != nullptr) *error = code;
}

// A caller's path in its expanded, normalised form; false (error 206) when
// it does not fit or the home folder is unknown: a cut path is never used.
bool ExpandPath(const char *path, char *out, bool trailing) {
  // out must hold kPathSize bytes. It ends up as a usable path or, on failure, as an empty string.
  KVT_CHECK_POINTER(path);
  // An empty expansion skips the normalising and still counts as success, so a caller for which an
  // empty path has a meaning must test for it, as File_CreateDirectory does.
  if (!Path_Expand(path, out, kPathSize) ||
      (out[0] != '\0' && !Path_Normalize(out, kPathSize, trailing))) {
    out[0] = '\0';
    Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

// a + b into out; false (error 206) when it does not fit.
bool JoinPath(const char *a, const char *b, char *out) {
  size_t la = strlen(a);
  size_t lb = strlen(b);
  // The 1 is for the terminator: 1000 and 23 characters need exactly 1024 bytes and fit, 1000 and
  // 24 are refused. Nothing is written to out on refusal.
  if (la + lb + 1 > static_cast<size_t>(kPathSize)) {
    Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  memcpy(out, a, la);
  // Copies the terminator of b as well. out must not overlap a or b, since memcpy does not allow
  // that.
  memcpy(out + la, b, lb + 1);
  return true;
}

// The folder part of an expanded path, without its trailing separator ("/"
// stays); empty when the path has none.
void ParentDirectory(const char *path, char *out) {
  // out needs kPathSize bytes and must be a different buffer from path. "/a/b" becomes "/a/" and
  // then "/a"; a bare "b" becomes empty, which callers take as no folder to create.
  memcpy(out, path, strlen(path) + 1);
  Path_RemoveName(out);
  if (out[0] != '\0') Path_Normalize(out, kPathSize, false);
}

// Compares with the whole mask because a type code can share bits with another one. In POSIX
// modes, for example, the link type 0120000 contains the regular file type 0100000, so a test for
// non-zero would take plain files for links.
bool IsLinkMode(uint16_t mode) { return (mode & PLATFORM_MODE_LINK) == PLATFORM_MODE_LINK; }
// Links are ruled out first. With a mode from lstat, a link to a folder is therefore handled as a
// single entry and not as a folder to descend into.
bool IsDirectoryMode(uint16_t mode) {
  return !IsLinkMode(mode) && (mode & PLATFORM_MODE_DIRECTORY) != 0;
}

// True when the path itself is missing (not merely unreadable).
bool IsMissing(const char *path) {
  // The error code is read only after the lookup has failed, and directly after it, so it belongs
  // to that lookup. A link whose target is gone still exists by this test, because the link itself
  // is looked at.
  return !Platform_LstatExists(path) && Platform_IsErrorMissing(Platform_GetLastError());
}

// ---- Permission bits and link times ---------------------------------------------
//
// The tree copy keeps every permission bit of a directory
// (Platform_SetPermissionBits) and the own time of a link
// (Platform_CopyEntryTime): the mode call knows only the owner-write bit and
// the time call follows links.

// ---- Workers on expanded paths ----------------------------------------------------

bool GetAttributesAt(const char *path, const char *given, uint32_t *flags, uint32_t *error) {
  if (Platform_GetAttributes(-1, path, flags)) {
    SetError(error, 0);
    return true;
  }
  uint32_t code = Platform_GetLastError();
  // Logged only when the caller passed no error pointer; otherwise the code is left for the caller
  // to deal with.
  if (error == nullptr) KVT_LOG(LOG_DEBUG, 0, "GetAttributes(%s) failed [LE: %d]", given, code);
  SetError(error, code);
  return false;
}

// The code is fetched before logging, so nothing the log call does can change what is reported.
bool SetAttributesAt(const char *path, const char *given, uint32_t flags, uint32_t *error) {
  if (Platform_SetAttributes(-1, path, flags)) {
    SetError(error, 0);
    return true;
  }
  uint32_t code = Platform_GetLastError();
  KVT_LOG(LOG_DEBUG, 0, "SetAttributes(%s) failed [LE: %d]", given, code);
  SetError(error, code);
  return false;
}

// Reads the mode of the entry itself, so a link yields its own mode and not that of its target. On
// failure the mode is zero.
bool GetModeAt(const char *path, const char *given, uint16_t *mode, uint32_t *error) {
  PlatformStat stat;
  if (Platform_Lstat(path, &stat)) {
    *mode = stat.Mode;
    SetError(error, 0);
    return true;
  }
  uint32_t code = Platform_GetLastError();
  *mode = 0;
  KVT_LOG(LOG_DEBUG, 0, "GetMode(%s) failed [LE: %d]", given, code);
  SetError(error, code);
  return false;
}

bool SetModeAt(const char *path, const char *given, uint16_t mode, uint32_t *error) {
  // The lookup comes first, so a missing path is reported with the lookup's error. If the path
  // exists, the last error belongs to the mode call.
  if (Platform_LstatExists(path) && Platform_SetFileMode(path, mode)) {
    SetError(error, 0);
    return true;
  }
  uint32_t code = Platform_GetLastError();
  KVT_LOG(LOG_DEBUG, 0, "SetMode(%s) failed [LE: %d]", given, code);
  SetError(error, code);
  return false;
}

// Runs up to three steps and stops at the first that fails; the code reported is the one that step
// left as the last error.
bool SetModifiedTimeAt(const char *path, const char *given, double seconds, uint32_t *error) {
  CoreDate date;
  bool ok = Platform_LstatExists(path);
  if (ok && !Core_TimeToDate(seconds, &date)) {
    // The date conversion is not a platform call and leaves no last error, so one is set here.
    // Without it an older, unrelated code would be reported.
    Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    ok = false;
  }
  if (ok && Platform_SetFileTimes(path, -1, false, nullptr, nullptr, &date)) {
    SetError(error, 0);
    return true;
  }
  uint32_t code = Platform_GetLastError();
  KVT_LOG(LOG_DEBUG, 0, "SetModifiedTime(%s) failed [LE: %d]", given, code);
  SetError(error, code);
  return false;
}

// which: 0 creation, 1 last write.
bool GetTimeAt(const char *path, const char *given, int which, double *seconds, uint32_t *error) {
  // A time of exactly 0 counts as no time. The result is then false with error 0, because no
  // platform call has failed, so callers must go by the return value.
  CoreDate date;
  memset(&date, 0, sizeof(date));
  *seconds = 0;
  // Only the slot that which selects gets a pointer: the first for creation, the last for the last
  // write. The other times are not asked for.
  bool ok = Platform_LstatExists(path) &&
            Platform_GetFileTimes(path, -1, false, which == 0 ? &date : nullptr, nullptr,
                                  which == 0 ? nullptr : &date);
  uint32_t code = ok ? 0 : Platform_GetLastError();
  if (ok) *seconds = Core_DateToTime(&date);
  if (ok && *seconds != 0) {
    SetError(error, 0);
    return true;
  }
  *seconds = 0;
  KVT_LOG(LOG_DEBUG, 0,
          which == 0 ? "GetCreationTime(%s) failed [LE: %d]"
                     : "GetModifiedTime(%s) failed [LE: %d]",
          given, code);
  SetError(error, code);
  return false;
}

// Works in two stages, first the owner-write bit of the mode and then the read-only attribute.
// Each change is read back and the result judged by what is really set, not by the success of the
// call that set it. An entry that is already writable costs just the reads.
bool MakeWritableAt(const char *path) {
  uint16_t mode = 0;
  if (!Platform_LstatExists(path) || !GetModeAt(path, path, &mode, nullptr)) return false;
  if ((mode & PLATFORM_MODE_OWNER_WRITE) == 0) {
    if (!SetModeAt(path, path, static_cast<uint16_t>(mode | PLATFORM_MODE_OWNER_WRITE), nullptr) ||
        !GetModeAt(path, path, &mode, nullptr) || (mode & PLATFORM_MODE_OWNER_WRITE) == 0)
      return false;
  }
  uint32_t flags = 0;
  if (!GetAttributesAt(path, path, &flags, nullptr)) return false;
  // For a directory the write bit is enough, and its read-only attribute is neither cleared nor
  // counted as a failure.
  if (IsDirectoryMode(mode) || (flags & PLATFORM_ENTRY_READONLY) == 0) return true;
  if (!SetAttributesAt(path, path, flags & ~PLATFORM_ENTRY_READONLY, nullptr) ||
      !GetAttributesAt(path, path, &flags, nullptr))
    return false;
  return (flags & PLATFORM_ENTRY_READONLY) == 0;
}

// Declared early because the copy worker needs it before its definition. The path must be in
// writable memory, as it is cut in place while the parents are made.
bool CreateDirectoryAt(char *path, uint32_t *error);

// Makes the target's folder once, outside the attempts, and then repeats only the copy itself. A
// failure to make the folder ends the call without a retry.
bool CopyFileAt(const char *source, const char *target, const char *given_source,
                const char *given_target, bool fail_if_exists, int32_t attempts, uint32_t *error,
                void *user, PlatformProgressFunc progress) {
  uint32_t code = 0;
  char directory[kPathSize];
  ParentDirectory(target, directory);
  if (directory[0] != '\0' && !CreateDirectoryAt(directory, &code)) {
    // CreateDirectoryAt puts its code back as the last error before it fails, which is why the
    // code can be read from there.
    code = Platform_GetLastError();
    KVT_LOG(LOG_DEBUG, 0, "CopyFile(%s, %s) unable to create destination directory [LE: %d]",
            given_source, given_target, code);
    SetError(error, code);
    return false;
  }
  // With attempts 3 the copy runs for attempt 0, 1 and 2, with a sleep after the first two
  // failures; after the third, 2 + 1 >= 3 ends the loop. Even an attempts value of 0 gives one
  // try.
  for (int32_t attempt = 0;; attempt++) {
    if (Platform_CopyFile(source, target, fail_if_exists, user, progress)) {
      SetError(error, 0);
      return true;
    }
    code = Platform_GetLastError();
    // The count is tested first, so the retry check is not asked about a failure after which no
    // attempt is left.
    if (attempt + 1 >= attempts || !File_ShouldRetry(code)) break;
    File_RetrySleep();
    KVT_LOG(LOG_DEBUG, 0, "Retrying CopyFile(%s, %s) [LE: %d Try: %d/%d]", given_source,
            given_target, code, attempt, attempts);
  }
  KVT_LOG(LOG_DEBUG, 0, "CopyFile(%s, %s) failed [LE: %d]", given_source, given_target, code);
  SetError(error, code);
  return false;
}

// The goal is that nothing is left at the path, so a missing file is a success. A lookup that
// fails for another reason goes on to the delete, whose own error is then reported.
bool EraseFileAt(const char *path, const char *given, int32_t attempts, uint32_t *error) {
  PlatformStat stat;
  if (!Platform_Lstat(path, &stat)) {
    uint32_t code = Platform_GetLastError();
    // Only a path that is really missing counts as erased; one that cannot
    // be looked at is a failure like any other.
    if (Platform_IsErrorMissing(code)) {
      SetError(error, 0);
      return true;
    }
  } else if (IsDirectoryMode(stat.Mode)) {
    KVT_LOG(LOG_DEBUG, 0, "Unable to erase path that is not a file (%s)", given);
    // A directory is refused with false and error 0, since no platform call failed. A caller that
    // tests only the code would take this for success.
    SetError(error, 0);
    return false;
  }
  // The result is ignored on purpose: the delete below decides, and it may succeed even where the
  // mode could not be changed.
  MakeWritableAt(path);
  for (int32_t failed = 1;; failed++) {
    if (Platform_DeleteFile(-1, path)) break;
    uint32_t code = Platform_GetLastError();
    // Gone in the meantime: erased all the same.
    if (Platform_IsErrorMissing(code)) break;
    // failed starts at 1, so attempts 1 means a single delete with no sleep and no question to the
    // retry check.
    if (failed >= attempts || !File_ShouldRetry(code)) {
      KVT_LOG(LOG_DEBUG, 0, "EraseFile(%s) failed [LE: %d]", given, code);
      SetError(error, code);
      return false;
    }
    File_RetrySleep();
    KVT_LOG(LOG_DEBUG, 0, "Retrying EraseFile(%s) [LE: %d Try: %d/%d]", given, code, failed,
            attempts);
    // Done again because the entry may have been replaced or made read-only during the sleep.
    MakeWritableAt(path);
  }
  SetError(error, 0);
  return true;
}

// Makes one attempt and does not descend, so a folder with content fails with the platform's code.
// Unlike EraseFileAt it has no special case for a missing path.
bool RemoveEmptyDirectoryAt(const char *path, const char *given, uint32_t *error) {
  MakeWritableAt(path);
  if (Platform_RemoveDirectory(path)) {
    SetError(error, 0);
    return true;
  }
  uint32_t code = Platform_GetLastError();
  KVT_LOG(LOG_DEBUG, 0, "ErasePath(%s) failed [LE: %d]", given, code);
  SetError(error, code);
  return false;
}

// Creates the directory and its missing parents; path is modified while the
// parents are made and restored before returning.
bool CreateDirectoryAt(char *path, uint32_t *error) {
  // Recurses upwards until a folder exists, then creates downwards. For "/a/b/c" with only "/a"
  // present, the path is cut to "/a/b" and then "/a", which is found; "/a/b" is created, the
  // separator is put back, and "/a/b/c" follows.
  PlatformStat stat;
  // Follows links, so a link to a folder is as good as a folder. Something else of that name goes
  // on to the create call below, which supplies the error.
  if (Platform_StatFollow(path, &stat)) {
    if ((stat.Mode & PLATFORM_MODE_DIRECTORY) != 0) {
      SetError(error, 0);
      return true;
    }
  } else if (!Platform_LstatExists(path)) {
    char *separator = nullptr;
    // A separator at the very start is the root, which is not created, so the recursion ends
    // there. A path without any separator has no parent to make.
    if (String_FindLastChar(path, kPathSeparator, &separator) && separator != path) {
      *separator = '\0';
      bool made = CreateDirectoryAt(path, error);
      *separator = kPathSeparator;
      // The separator is already back in place, so the caller's path is whole again on failure
      // too. The inner call has set both the error pointer and the last error.
      if (!made) return false;
    }
  }
  if (Platform_CreateDirectory(path)) {
    SetError(error, 0);
    return true;
  }
  // Kept in a local because the stat below is another platform call and may replace the last
  // error.
  uint32_t code = Platform_GetLastError();
  if (code == PLATFORM_ERROR_ALREADY_EXISTS && Platform_StatFollow(path, &stat) &&
      (stat.Mode & PLATFORM_MODE_DIRECTORY) != 0) {
    // Made by someone else in the meantime.
    SetError(error, 0);
    return true;
  }
  if (code != PLATFORM_ERROR_ALREADY_EXISTS)
    KVT_LOG(LOG_DEBUG, 0, "Unable to create directory (%s) [LE: %d:%.8X]", path, code, code);
  // Callers such as CopyFileAt read the last error after a failure, so it must be the create
  // call's code again after the stat and the log.
  Platform_SetLastError(code);
  SetError(error, code);
  return false;
}

// ---- Tree erase ---------------------------------------------------------------------

struct EraseContext {
  // The first error of the walk; later ones do not replace it. Zero means that no entry has
  // failed.
  uint32_t error;
  // The last directory made writable: entries can only be removed from a
  // writable directory here, so each level is opened up once.
  std::string writable;
};

// Only one name is remembered. If the walk returns to a folder after visiting a subfolder, the
// check runs again, but then finds the folder writable. The name is stored before the attempt, so
// a folder that cannot be opened up is not tried again for each of its entries.
void EraseOpenDirectory(EraseContext *context, const char *directory) {
  if (context == nullptr || context->writable == directory) return;
  context->writable = directory;
  MakeWritableAt(directory);
}

// ---- Tree copy ----------------------------------------------------------------------

// A copied directory whose mode and time are applied after its content: a
// read-only directory could not receive it, and every entry made in it would
// change its time again.
struct DirectoryFix {
  // The folder in the target tree, held as a copy because the callback builds it in a local
  // buffer.
  std::string path;
  std::string source; // its time is copied to the nanosecond
  uint16_t mode;
  int64_t modified;
  // The source's attribute flags as the listing reported them; they are applied before the mode.
  uint32_t flags;
};

// Lives on the stack of File_CopyDirectory for one walk. The two roots point into that function's
// path buffers, so the context must not outlive them.
struct CopyContext {
  const char *source_root;
  const char *target_root;
  // The number of characters cut from an entry's path to get the part that is appended to the
  // target root.
  size_t source_root_length;
  uint32_t error;
  bool overwrite;
  bool recurse;
  bool failed; // a directory entry failed: the copy is incomplete
  // Filled in the order of the walk and applied from the back.
  std::vector<DirectoryFix> directories;
  std::string parent; // the target folder last made sure of
};

// Must be called directly after the step that failed, since it takes the code from the last error.
// It returns false so that callers can hand the failure straight to the walk. Only a directory
// sets failed; for another entry that false is all the walk gets.
bool CopyFail(CopyContext *context, bool directory) {
  if (context->error == 0) context->error = Platform_GetLastError();
  if (directory) context->failed = true;
  return false;
}

// Clears a target that cannot be written in place: a link is replaced, never
// written through, and a file does not become a link by writing to it.
bool PrepareTarget(const char *target, bool source_link, bool *exists) {
  // There are three outcomes: a missing target needs nothing, a link or file is deleted when
  // either side is a link, and anything else stays and is made writable. A real folder is never
  // deleted here, not even when the source is a link.
  PlatformStat stat;
  *exists = Platform_Lstat(target, &stat);
  if (!*exists) return true;
  bool target_link = IsLinkMode(stat.Mode);
  if (!IsDirectoryMode(stat.Mode) && (target_link || source_link)) {
    // Deletes the link itself. Without this, copying a file over a link would change the file the
    // link points to, possibly outside the target tree.
    if (!Platform_DeleteFile(-1, target)) return false;
    *exists = false;
    return true;
  }
  return MakeWritableAt(target);
}

// Each call stands to the left of "&& ok", so each step runs even if an earlier one failed. One
// failure thus costs as little of the folder's state as possible and still makes the result false.
bool ApplyDirectoryFix(const DirectoryFix &fix) {
  uint32_t error = 0;
  bool ok = MakeWritableAt(fix.path.c_str());
  ok = Platform_CopyEntryTime(fix.source.c_str(), fix.path.c_str()) && ok;
  ok = SetAttributesAt(fix.path.c_str(), fix.path.c_str(), fix.flags, &error) && ok;
  // Last: the permission bits say more here than the read-only flag.
  ok = Platform_SetPermissionBits(fix.path.c_str(), fix.mode) && ok;
  return ok;
}

// One file of a tree copy, as a copy with one attempt. The copy gives the
// file its source's permission bits and exact last-write time; an existing
// target is kept unless the copy overwrites.
bool CopyTreeFile(CopyContext *context, const char *source, const char *target) {
  char parent[kPathSize];
  ParentDirectory(target, parent);
  // Files of one folder usually follow each other, so comparing with the last folder saves the
  // stat of an existing parent for each of them. The name is remembered only once the folder is
  // known to be there.
  if (context->parent != parent) {
    if (parent[0] != '\0' && !CreateDirectoryAt(parent, nullptr)) {
      KVT_LOG(LOG_DEBUG, 0, "CopyFile(%s, %s) unable to create destination directory [LE: %d]",
              source, target, Platform_GetLastError());
      return CopyFail(context, false);
    }
    context->parent = parent;
  }
  if (Platform_CopyFile(source, target, !context->overwrite, nullptr, nullptr)) return true;
  uint32_t code = Platform_GetLastError();
  // Whether the target exists is learned from the copy itself and not from a lookup before it, so
  // a file that appears in between is still kept. Keeping it counts as success.
  if (!context->overwrite && code == PLATFORM_ERROR_FILE_EXISTS) return true;
  KVT_LOG(LOG_DEBUG, 0, "CopyFile(%s, %s) failed [LE: %d]", source, target, code);
  return CopyFail(context, false);
}

// Recreates the link with the same target text, which is neither resolved nor adjusted. A relative
// link therefore points to the matching place in the new tree, and a link whose target is missing
// can be copied too.
bool CopyLink(const char *source, const char *target, const PlatformStat &stat) {
  char link_target[kPathSize];
  if (!Platform_GetSymlinkTarget(source, link_target, kPathSize)) return false;
  if (!Platform_CreateSymlink(target, link_target, false)) return false;
  (void)stat;
  // Takes the time of the link itself and comes last, because creating the link gave it a new one.
  return Platform_CopyEntryTime(source, target);
}

} // namespace

// ---- Retries --------------------------------------------------------------------

void File_SetRetrySleepHook(FileRetrySleepHook hook) { g_file.sleep.store(hook); }

// Null brings back the built-in rule. The store is atomic, so a retry loop running on another
// thread sees the new hook at its next check.
void File_SetRetryCheckHook(FileRetryCheckHook hook) { g_file.check.store(hook); }

// Only a stop that was asked for is final: repeating it would undo the user's decision. Any other
// code may be retried, including a refused permission, so the number of attempts is what limits
// the loops.
bool File_IsRetryableError(uint32_t error) {
  return error != PLATFORM_ERROR_CANCELLED && error != kErrorRequestAborted;
}

void File_RetrySleep() { File_RetrySleepFor(FILE_RETRY_DELAY_MS); }

void File_RetrySleepFor(uint32_t milliseconds) {
  // Loaded once into a local, so the pointer that was tested is the one that is called even if
  // another thread clears the hook in between.
  FileRetrySleepHook hook = g_file.sleep.load();
  if (hook != nullptr)
    hook(milliseconds);
  else
    Platform_Sleep(milliseconds);
}

// An installed hook decides alone. File_IsRetryableError is not consulted as well, so the hook has
// to refuse a cancelled operation itself if it should stay stopped.
bool File_ShouldRetry(uint32_t error) {
  FileRetryCheckHook hook = g_file.check.load();
  return hook != nullptr ? hook(error) : File_IsRetryableError(error);
}

// Separates a link that leads nowhere from a file that has just gone. If "/a/l" points to a
// missing "/b", following it gives a missing error while the link is still found, so the answer is
// true. The path goes to the platform as given, without expansion.
bool File_IsUnresolvableLink(const char *path, uint32_t error) {
  if (error == PLATFORM_ERROR_CANT_RESOLVE_FILENAME) return true;
  if (!Platform_IsErrorMissing(error)) return false;
  // A plain file that is missing now has vanished since it was seen: the
  // next attempt finds out what to do about that.
  PlatformStat stat;
  return Platform_Lstat(path, &stat) && IsLinkMode(stat.Mode);
}

// ---- Queries and attributes -----------------------------------------------------

bool File_Exists(const char *path) {
  char expanded[kPathSize];
  return ExpandPath(path, expanded, false) && Platform_Exists(expanded);
}

// If the path cannot be expanded, stat is cleared. If the platform call fails, its content is
// whatever that call left, so use it only after a true return.
bool File_Stat(const char *path, bool follow, PlatformStat *stat) {
  KVT_CHECK_POINTER(stat);
  char expanded[kPathSize];
  if (!ExpandPath(path, expanded, false)) {
    memset(stat, 0, sizeof(*stat));
    return false;
  }
  return follow ? Platform_StatFollow(expanded, stat) : Platform_Lstat(expanded, stat);
}

// Takes the size of the entry itself: for a link that of the link, for a folder not the sum of its
// content, which File_GetDirectorySize adds up.
bool File_GetPathSize(const char *path, int64_t *size) {
  KVT_CHECK_POINTER(size);
  PlatformStat stat;
  *size = 0;
  if (!File_Stat(path, false, &stat)) return false;
  *size = stat.Size;
  return true;
}

// Follows links, so a link to a folder counts as a folder.
bool File_IsDirectory(const char *path) {
  PlatformStat stat;
  return File_Stat(path, true, &stat) && (stat.Mode & PLATFORM_MODE_DIRECTORY) != 0;
}

// A link to a folder does not count here. File_MoveFile relies on this to refuse real folders
// while still allowing a link as the target.
bool File_IsDirectoryNoFollow(const char *path) {
  PlatformStat stat;
  return File_Stat(path, false, &stat) && IsDirectoryMode(stat.Mode);
}

// False also covers a path that is missing or cannot be read, so it does not prove that a plain
// file is there.
bool File_IsSymlink(const char *path) {
  char expanded[kPathSize];
  uint32_t flags = 0;
  return ExpandPath(path, expanded, false) && Platform_GetAttributes(-1, expanded, &flags) &&
         (flags & PLATFORM_ENTRY_LINK) != 0;
}

bool File_GetAttributes(const char *path, uint32_t *flags, uint32_t *error) {
  KVT_CHECK_POINTER(flags);
  char expanded[kPathSize];
  *flags = 0;
  if (!ExpandPath(path, expanded, false)) {
    uint32_t code = Platform_GetLastError();
    if (error == nullptr) KVT_LOG(LOG_DEBUG, 0, "GetAttributes(%s) failed [LE: %d]", path, code);
    SetError(error, code);
    return false;
  }
  return GetAttributesAt(expanded, path, flags, error);
}

bool File_SetAttributes(const char *path, uint32_t flags, uint32_t *error) {
  char expanded[kPathSize];
  if (!ExpandPath(path, expanded, false)) {
    SetError(error, Platform_GetLastError());
    KVT_LOG(LOG_DEBUG, 0, "SetAttributes(%s) failed [LE: %d]", path, Platform_GetLastError());
    return false;
  }
  return SetAttributesAt(expanded, path, flags, error);
}

bool File_GetMode(const char *path, uint16_t *mode, uint32_t *error) {
  KVT_CHECK_POINTER(mode);
  char expanded[kPathSize];
  *mode = 0;
  if (!ExpandPath(path, expanded, false)) {
    SetError(error, Platform_GetLastError());
    KVT_LOG(LOG_DEBUG, 0, "GetMode(%s) failed [LE: %d]", path, Platform_GetLastError());
    return false;
  }
  return GetModeAt(expanded, path, mode, error);
}

bool File_SetMode(const char *path, uint16_t mode, uint32_t *error) {
  char expanded[kPathSize];
  if (!ExpandPath(path, expanded, false)) {
    SetError(error, Platform_GetLastError());
    KVT_LOG(LOG_DEBUG, 0, "SetMode(%s) failed [LE: %d]", path, Platform_GetLastError());
    return false;
  }
  return SetModeAt(expanded, path, mode, error);
}

bool File_SetSecurity(const char *path, const char *group) {
  KVT_CHECK_POINTER(group);
  char expanded[kPathSize];
  if (!ExpandPath(path, expanded, false) || !Platform_SetFileSecurityForGroup(expanded, group)) {
    KVT_LOG(LOG_DEBUG, 0, "SetSecurity(%s, %s) failed [LE: %d]", path, group,
            Platform_GetLastError());
    return false;
  }
  return true;
}

bool File_GetCreationTime(const char *path, double *seconds, uint32_t *error) {
  KVT_CHECK_POINTER(seconds);
  char expanded[kPathSize];
  // Goes on with an empty path, so that GetTimeAt does the clearing, logging and error reporting
  // in one place. The code reported is then the one from its lookup.
  if (!ExpandPath(path, expanded, false)) expanded[0] = '\0';
  return GetTimeAt(expanded, path, 0, seconds, error);
}

bool File_GetModifiedTime(const char *path, double *seconds, uint32_t *error) {
  KVT_CHECK_POINTER(seconds);
  char expanded[kPathSize];
  if (!ExpandPath(path, expanded, false)) expanded[0] = '\0';
  return GetTimeAt(expanded, path, 1, seconds, error);
}

bool File_SetModifiedTime(const char *path, double seconds, uint32_t *error) {
  char expanded[kPathSize];
  if (!ExpandPath(path, expanded, false)) expanded[0] = '\0';
  return SetModifiedTimeAt(expanded, path, seconds, error);
}

bool File_MakeWritable(const char *path) {
  char expanded[kPathSize];
  return ExpandPath(path, expanded, false) && MakeWritableAt(expanded);
}

// Follows the links at the end of the path one after another until something that is not a link is
// reached. Links among the folders before the last name are not replaced.
bool File_ResolveSymlink(const char *path, char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  char current[kPathSize];
  char target[kPathSize];
  if (size > 0) out[0] = '\0';
  if (!ExpandPath(path, current, false)) return false;
  for (int32_t hops = 0;; hops++) {
    PlatformStat stat;
    // A missing path ends the loop as well, so a link to a missing file resolves to that file's
    // name and the call succeeds.
    if (!Platform_Lstat(current, &stat) || !IsLinkMode(stat.Mode)) break;
    // Reached only when the current path is again a link. With the limit of 25, a chain of 25
    // links still resolves and the 26th link fails, which also ends links that point at each
    // other.
    if (hops == kMaxLinkHops) {
      Platform_SetLastError(PLATFORM_ERROR_CANT_RESOLVE_FILENAME);
      return false;
    }
    if (!Platform_GetSymlinkTarget(current, target, kPathSize)) return false;
    if (Platform_IsPathSeparator(target[0])) {
      memcpy(current, target, strlen(target) + 1);
    } else {
      // A relative target is read from the link's own folder.
      Path_RemoveName(current);
      // For a link "/a/l" with the target "../b/f", current becomes "/a/", then "/a/../b/f", and
      // normalising makes it "/b/f".
      if (String_Append(current, target, kPathSize) >= kPathSize) {
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return false;
      }
    }
    if (!Path_NormalizeEx(current, kPathSize, PATH_KEEP_SEPARATORS | PATH_REMOVE_TRAILING)) {
      Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
  }
  // A returned length equal to size already means that the terminator did not fit: "/b/f" has 4
  // characters and needs a size of 5. A cut path is emptied so that it cannot be used by mistake.
  if (String_Copy(out, current, size) >= size) {
    if (size > 0) out[0] = '\0';
    Platform_SetLastError(PLATFORM_ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  return true;
}

// Reads a single link and returns its text as stored, unlike File_ResolveSymlink, which follows
// the whole chain.
bool File_GetSymlinkTarget(const char *path, char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  char expanded[kPathSize];
  if (!ExpandPath(path, expanded, false)) {
    if (size > 0) out[0] = '\0';
    return false;
  }
  return Platform_GetSymlinkTarget(expanded, out, size);
}

// Only the link's own path is expanded. The target is passed on as written, so a relative one
// stays relative to the link's folder.
bool File_CreateSymlink(const char *link, const char *target, bool directory) {
  KVT_CHECK_POINTER(target);
  char expanded[kPathSize];
  if (!ExpandPath(link, expanded, false)) return false;
  return Platform_CreateSymlink(expanded, target, directory);
}

bool File_IsDirectoryEmpty(const char *path, bool ignore_metadata) {
  // Names that do not count as content when ignore_metadata is set; they are compared without
  // regard to case.
  static const char *const kMetadataNames[] = {".DS_Store", "desktop.ini", "thumbs.db"};
  char expanded[kPathSize];
  if (!ExpandPath(path, expanded, true)) return false;
  DirectoryList list;
  DirectoryList_InitInPlace(&list);
  bool empty = true;
  if (!DirectoryList_First(&list, false, expanded)) {
    // Nothing there is nothing to keep; a directory that exists but cannot
    // be read may hold anything, so it is never called empty.
    uint32_t code = Platform_GetLastError();
    // The trailing separator was needed for the listing but is wrong for the lookup: POSIX lstat
    // follows a link whose path ends in one. Without it the entry itself is tested, so a link to
    // nowhere is not taken for a missing folder.
    Path_Normalize(expanded, kPathSize, false);
    empty = Platform_IsErrorMissing(code) && IsMissing(expanded);
  } else {
    do {
      // In a do-while loop, continue jumps to the condition, so the list still moves on to the
      // next entry.
      if (DirectoryList_IsDotEntry(&list)) continue;
      bool metadata = false;
      for (const char *name : kMetadataNames)
        metadata = metadata || String_EqualsIgnoreCase(DirectoryList_GetName(&list), name);
      if (!ignore_metadata || !metadata) {
        empty = false;
        break;
      }
    } while (DirectoryList_Next(&list));
  }
  DirectoryList_UninitInPlace(&list);
  return empty;
}

namespace {

// Adds up the tree by calling itself for each subfolder. directory must end in a separator,
// because names are appended to it directly.
bool DirectorySize(const char *directory, volatile int32_t *cancel, int64_t *total) {
  *total = 0;
  // Comparing with 0 and storing 0 changes nothing; it is an atomic read of a flag that another
  // thread may set.
  if (cancel != nullptr && Platform_CAS(cancel, 0, 0) != 0) return false;
  DirectoryList list;
  DirectoryList_InitInPlace(&list);
  if (!DirectoryList_First(&list, false, directory)) {
    DirectoryList_UninitInPlace(&list);
    return false;
  }
  int64_t sum = 0;
  bool ok = true;
  char child[kPathSize];
  do {
    if (DirectoryList_IsDotEntry(&list)) continue;
    if (DirectoryList_IsDirectory(&list)) {
      int64_t part = 0;
      // "/a/" and "b" give "/a/b/" for the next level. Each level adds at least two characters, so
      // kPathSize also limits how deep the recursion can go. A path that does not fit is left out
      // of the sum.
      if (JoinPath(directory, DirectoryList_GetName(&list), child) &&
          String_Append(child, kPathSlash, kPathSize) < kPathSize)
        DirectorySize(child, cancel, &part);
      // The subfolder's result is not tested: whatever it could add up is counted, and an
      // unreadable one adds 0. The total may therefore be too low although the call returns true.
      sum += part;
    } else {
      // Takes the space the listing reports as used on disk, so the total may differ from the sum
      // of the sizes File_GetPathSize returns.
      sum += static_cast<int64_t>(DirectoryList_GetSizeOnDisk(&list));
    }
    // Tested after each entry, which is also how a cancel inside a subfolder gets out: the inner
    // call returns, and each level above stops here in turn.
    if (cancel != nullptr && Platform_CAS(cancel, 0, 0) != 0) {
      ok = false;
      break;
    }
  } while (DirectoryList_Next(&list));
  DirectoryList_UninitInPlace(&list);
  *total = sum;
  return ok;
}

} // namespace

// cancel may be null. After a cancel the result is false, but total still holds the sum reached so
// far, unless the flag was already set at the start.
bool File_GetDirectorySize(const char *path, volatile int32_t *cancel, int64_t *total) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(total);
  *total = 0;
  char expanded[kPathSize];
  if (!ExpandPath(path, expanded, true)) return false;
  return DirectorySize(expanded, cancel, total);
}

// ---- Directories ------------------------------------------------------------------

bool File_CreateDirectory(const char *path, bool path_is_file, uint32_t *error) {
  SetError(error, 0);
  char expanded[kPathSize];
  if (!ExpandPath(path, expanded, false)) {
    SetError(error, Platform_GetLastError());
    return false;
  }
  if (path_is_file) {
    char directory[kPathSize];
    // Goes through a second buffer because ParentDirectory copies with memcpy, whose areas must
    // not overlap.
    ParentDirectory(expanded, directory);
    memcpy(expanded, directory, strlen(directory) + 1);
  }
  // With path_is_file, a bare "f.txt" has no folder part. There is nothing to create, and that is
  // a success.
  if (expanded[0] == '\0') return true;
  return CreateDirectoryAt(expanded, error);
}

// Uses the same worker as File_CreateDirectory, so both create missing parents; this one always
// takes the whole path as a folder.
bool File_CreateDirectoryRecursive(const char *path, uint32_t *error) {
  char expanded[kPathSize];
  if (!ExpandPath(path, expanded, false)) {
    SetError(error, Platform_GetLastError());
    return false;
  }
  if (expanded[0] == '\0') return true;
  return CreateDirectoryAt(expanded, error);
}

// ---- Copy, move, erase ------------------------------------------------------------

bool File_CopyFile(const char *source, const char *target, bool fail_if_exists, int32_t attempts,
                   uint32_t *error, void *user, PlatformProgressFunc progress) {
  KVT_CHECK_POINTER(source);
  KVT_CHECK_POINTER(target);
  // attempts counts all tries including the first, so 1 means no retry.
  KVT_ASSERT(attempts > 0, "Number of attempts must be at least 1");
  char from[kPathSize];
  char to[kPathSize];
  if (!ExpandPath(source, from, false) || !ExpandPath(target, to, false)) {
    uint32_t code = Platform_GetLastError();
    KVT_LOG(LOG_DEBUG, 0, "CopyFile(%s, %s) failed [LE: %d]", source, target, code);
    SetError(error, code);
    return false;
  }
  return CopyFileAt(from, to, source, target, fail_if_exists, attempts, error, user, progress);
}

namespace {

// A fresh name beside the target for a replacing move.
bool MakeMoveTemporary(const char *target, char *out) {
  // The name is placed in the target's own folder so that the last step of the move is a rename
  // within one folder. "/b/f" gives "/b/.kvt-move-" followed by the generated id.
  char id[40];
  String_GenerateId(id, sizeof(id), false);
  memcpy(out, target, strlen(target) + 1);
  Path_RemoveName(out);
  if (String_Append(out, ".kvt-move-", kPathSize) >= kPathSize ||
      String_Append(out, id, kPathSize) >= kPathSize) {
    Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

// The attempts of a move. With replace the source first goes to a name beside
// the target and only then over it, so a failed move leaves the target as it
// was; what reached the temporary name goes back to the source.
bool MoveAttempts(const char *from, const char *to, const char *source, const char *target,
                  bool replace, int32_t attempts, uint32_t *error, void *user,
                  PlatformProgressFunc progress) {
  constexpr uint32_t kMoveFlags = PLATFORM_MOVE_COPY_ALLOWED | PLATFORM_MOVE_WRITE_THROUGH;
  char temporary[kPathSize];
  if (replace && !MakeMoveTemporary(to, temporary)) {
    uint32_t code = Platform_GetLastError();
    KVT_LOG(LOG_DEBUG, 0, "MoveFile(%s, %s) failed [LE: %d]", source, target, code);
    SetError(error, code);
    return false;
  }
  // Once set, the source is no longer under its own name, so a retry must skip the first move and
  // repeat only the second.
  bool staged = false;
  uint32_t code = 0;
  for (int32_t attempt = 0;; attempt++) {
    bool ok = false;
    if (!replace) {
      ok = Platform_MoveFile(from, to, kMoveFlags, user, progress);
    } else {
      // The long step, which may copy between file systems, so it is the one that gets the
      // progress function. The target is not touched yet.
      if (!staged) staged = Platform_MoveFile(from, temporary, kMoveFlags, user, progress);
      // Both names are in one folder, so copying is not allowed for this step. The target changes
      // only here, when the complete new file takes its place.
      ok = staged &&
           Platform_MoveFile(temporary, to, PLATFORM_MOVE_REPLACE | PLATFORM_MOVE_WRITE_THROUGH,
                             nullptr, nullptr);
    }
    if (ok) {
      SetError(error, code);
      return true;
    }
    code = Platform_GetLastError();
    SetError(error, code);
    if (attempt + 1 >= attempts || !File_ShouldRetry(code)) break;
    File_RetrySleep();
    KVT_LOG(LOG_DEBUG, 0, "Retrying MoveFile(%s, %s) [LE: %d Try: %d/%d]", source, target, code,
            attempt, attempts);
  }
  KVT_LOG(LOG_DEBUG, 0, "MoveFile(%s, %s) failed [LE: %d]", source, target, code);
  // The replace flag is missing here, so the way back does not ask to overwrite something that has
  // since taken the source's name. If it fails, the log line is the only place that tells where
  // the content is.
  if (staged && !Platform_MoveFile(temporary, from, kMoveFlags, nullptr, nullptr))
    KVT_LOG(LOG_DEBUG, 0, "MoveFile(%s, %s) left the source at (%s) [LE: %d]", source, target,
            temporary, Platform_GetLastError());
  // The move back and the log may have changed the last error; the caller should see why the move
  // itself failed.
  Platform_SetLastError(code);
  return false;
}

} // namespace

bool File_MoveFile(const char *source, const char *target, bool replace, int32_t attempts,
                   uint32_t *error, void *user, PlatformProgressFunc progress) {
  KVT_CHECK_POINTER(source);
  KVT_CHECK_POINTER(target);
  char from[kPathSize];
  char to[kPathSize];
  if (!ExpandPath(source, from, false) || !ExpandPath(target, to, false)) {
    uint32_t code = Platform_GetLastError();
    KVT_LOG(LOG_DEBUG, 0, "MoveFile(%s, %s) failed [LE: %d]", source, target, code);
    SetError(error, code);
    return false;
  }
  // Tested before the target's folder is made, so a wrong source name does not leave new empty
  // folders behind.
  if (!Platform_LstatExists(from)) {
    SetError(error, Platform_GetLastError());
    KVT_LOG(LOG_DEBUG, 0, "MoveFile(%s, %s) source does not exist", source, target);
    return false;
  }
  char directory[kPathSize];
  ParentDirectory(to, directory);
  uint32_t code = 0;
  if (directory[0] != '\0' && !CreateDirectoryAt(directory, &code)) {
    code = Platform_GetLastError();
    KVT_LOG(LOG_DEBUG, 0, "MoveFile(%s, %s) unable to create destination directory [LE: %d]",
            source, target, code);
    SetError(error, code);
    return false;
  }
  // A link to a folder passes this test, since links are not followed, and may be replaced like a
  // file.
  if (replace && File_IsDirectoryNoFollow(to)) {
    // Only a file is ever replaced.
    KVT_LOG(LOG_DEBUG, 0, "Unable to erase path that is not a file (%s)", target);
    SetError(error, 0);
    return false;
  }
  // Too few attempts fail here with error 0, whereas File_CopyFile asserts. The target's folder
  // has already been created by then.
  if (attempts < 1) {
    KVT_LOG(LOG_DEBUG, 0, "MoveFile(%s, %s) failed [LE: %d]", source, target, 0);
    SetError(error, 0);
    return false;
  }
  return MoveAttempts(from, to, source, target, replace, attempts, error, user, progress);
}

bool File_MoveFileReplace(const char *source, const char *target, int32_t attempts,
                          uint32_t *error) {
  return File_MoveFile(source, target, true, attempts, error, nullptr, nullptr);
}

// Makes a single attempt. It neither creates the target's parent nor asks to replace an existing
// target.
bool File_MoveDirectory(const char *source, const char *target) {
  KVT_CHECK_POINTER(source);
  KVT_CHECK_POINTER(target);
  char from[kPathSize];
  char to[kPathSize];
  if (ExpandPath(source, from, true) && ExpandPath(target, to, true) &&
      Platform_MoveFile(from, to, PLATFORM_MOVE_COPY_ALLOWED, nullptr, nullptr))
    return true;
  KVT_LOG(LOG_DEBUG, 0, "MoveDirectory(%s, %s) failed [LE: %d]", source, target,
          Platform_GetLastError());
  return false;
}

bool File_EraseFile(const char *path, int32_t attempts, uint32_t *error) {
  char expanded[kPathSize];
  if (!ExpandPath(path, expanded, false)) {
    uint32_t code = Platform_GetLastError();
    KVT_LOG(LOG_DEBUG, 0, "EraseFile(%s) failed [LE: %d]", path, code);
    SetError(error, code);
    return false;
  }
  return EraseFileAt(expanded, path, attempts, error);
}

bool File_RemoveEmptyDirectory(const char *path, uint32_t *error) {
  char expanded[kPathSize];
  if (!ExpandPath(path, expanded, false)) {
    uint32_t code = Platform_GetLastError();
    KVT_LOG(LOG_DEBUG, 0, "ErasePath(%s) failed [LE: %d]", path, code);
    SetError(error, code);
    return false;
  }
  return RemoveEmptyDirectoryAt(expanded, path, error);
}

// Runs for each entry below the top folder, with children before their folder. A null user is
// allowed; errors are then only logged and the folders are not opened up.
bool File_EraseEntryCallback(DirectoryList *list, void *user, int32_t depth, const char *path) {
  (void)depth;
  KVT_CHECK_POINTER(path);
  auto *context = static_cast<EraseContext *>(user);
  // Removing an entry needs write permission on the folder that holds it, not on the entry, so
  // this comes before either kind of removal.
  EraseOpenDirectory(context, DirectoryList_GetDirectory(list));
  uint32_t code = 0;
  if (DirectoryList_IsDirectory(list)) {
    // A directory left behind only skips itself; the top removal reports it.
    if (!RemoveEmptyDirectoryAt(path, path, &code) && context != nullptr && context->error == 0)
      context->error = code;
    return true;
  }
  // One attempt is enough, because File_ErasePath repeats the whole walk. A file that has vanished
  // since it was listed counts as erased.
  if (EraseFileAt(path, path, 1, &code)) return true;
  if (context != nullptr && context->error == 0) context->error = code;
  return false;
}

// Makes one pass over the tree. A missing path is a success, which lets a repeated pass succeed
// when something else has removed the rest.
bool File_ErasePathOnce(const char *path, uint32_t *error) {
  SetError(error, 0);
  char expanded[kPathSize];
  if (!ExpandPath(path, expanded, false)) {
    SetError(error, Platform_GetLastError());
    return false;
  }
  uint32_t flags = 0;
  if (!Platform_GetAttributes(-1, expanded, &flags)) {
    uint32_t code = Platform_GetLastError();
    if (Platform_IsErrorMissing(code)) return true;
    SetError(error, code);
    return false;
  }
  if ((flags & PLATFORM_ENTRY_LINK) != 0) {
    // A link is removed itself; whatever it points to is not part of the tree.
    if (Platform_DeleteFile(-1, expanded)) return true;
    uint32_t code = Platform_GetLastError();
    KVT_LOG(LOG_DEBUG, 0, "ErasePath(%s) failed [LE: %d]", path, code);
    SetError(error, code);
    return false;
  }
  EraseContext context{0, std::string()};
  DirectoryList list;
  DirectoryList_InitInPlace(&list);
  DirectoryList_SetFlags(&list, DIRECTORY_LIST_REPORT_FILES | DIRECTORY_LIST_REPORT_DIRECTORIES);
  // A folder can only be removed once it is empty, so its content must be reported before the
  // folder itself.
  DirectoryList_SetRecursion(&list, DIRECTORY_LIST_CHILDREN_FIRST);
  DirectoryList_SetCallback(&list, &context, File_EraseEntryCallback);
  bool walked = DirectoryList_Walk(&list, expanded, nullptr);
  DirectoryList_UninitInPlace(&list);
  uint32_t code = 0;
  // The walk does not report the top folder, so it is removed here. This is tried even after a
  // failed walk and then fails if something is still inside.
  bool removed = RemoveEmptyDirectoryAt(expanded, path, &code);
  if (!walked || !removed) {
    // An entry's error comes first because it names the cause; the top folder's error is often
    // just the consequence that it was not empty.
    SetError(error, context.error != 0 ? context.error : code);
    return false;
  }
  return true;
}

bool File_ErasePath(const char *path, int32_t attempts, uint32_t *error) {
  KVT_CHECK_POINTER(path);
  uint32_t code = 0;
  // Each round starts again at the top but finds only what earlier rounds left, so progress is
  // kept between attempts. The code is cleared each time so that an old one is not carried over.
  for (int32_t failed = 1;; failed++) {
    code = 0;
    if (File_ErasePathOnce(path, &code)) break;
    if (failed >= attempts || !File_ShouldRetry(code)) {
      KVT_LOG(LOG_DEBUG, 0, "ErasePath(%s) failed [LE: %d]", path, code);
      SetError(error, code);
      return false;
    }
    File_RetrySleep();
    KVT_LOG(LOG_DEBUG, 0, "Retrying ErasePath(%s) [LE: %d Try: %d/%d]", path, code, failed,
            attempts);
  }
  SetError(error, 0);
  return true;
}

// ---- Comparison --------------------------------------------------------------------

namespace {

// Reads one block; false on a read error (end of file is a 0-byte block).
bool ReadBlock(File *file, uint8_t *buffer, int32_t *count) {
  // File_Read also returns false at the end of the file. The file's own last error tells the two
  // apart: 0 means the end, and count stays 0.
  if (File_Read(file, buffer, kCompareBlock, count)) return true;
  return File_GetLastError(file) == 0;
}

// Compares sizes first and then reads both files block by block. Different files give false
// without touching error, which the caller has set to 0, so a non-zero code means that the
// comparison could not be finished.
bool CompareOpenFiles(File *a, File *b, const char *first, const char *second, uint32_t *error,
                      void *user, PlatformProgressFunc progress) {
  int64_t size_a = 0;
  int64_t size_b = 0;
  File_GetSize(a, &size_a);
  File_GetSize(b, &size_b);
  if (size_a != size_b) return false;
  auto *block_a = static_cast<uint8_t *>(KVT_ALLOC(kCompareBlock, 0));
  auto *block_b = static_cast<uint8_t *>(KVT_ALLOC(kCompareBlock, 0));
  int64_t compared = 0;
  bool equal = true;
  while (true) {
    int32_t count_a = 0;
    int32_t count_b = 0;
    if (!ReadBlock(a, block_a, &count_a)) {
      SetError(error, static_cast<uint32_t>(File_GetLastError(a)));
      KVT_LOG(LOG_DEBUG, 0, "CompareFiles(%s, %s) unable to read source file [LE: %d]", first,
              second, File_GetLastError(a));
      equal = false;
      break;
    }
    if (!ReadBlock(b, block_b, &count_b)) {
      SetError(error, static_cast<uint32_t>(File_GetLastError(b)));
      KVT_LOG(LOG_DEBUG, 0, "CompareFiles(%s, %s) unable to read target file [LE: %d]", first,
              second, File_GetLastError(b));
      equal = false;
      break;
    }
    // If both files end together, all their content has matched. If only one ends, it changed
    // after the sizes were read, and the files are not equal.
    if (count_a == 0 || count_b == 0) {
      equal = count_a == 0 && count_b == 0;
      break;
    }
    // A read may return less than was asked for. With 131072 bytes from a and 100000 from b,
    // 100000 are compared and a is moved back by 31072, so both continue at the same position.
    int32_t common = count_a < count_b ? count_a : count_b;
    // The longer block's excess is read again with the next block.
    if (count_a > common) File_Seek(a, common - count_a, STREAM_SEEK_CUR);
    if (count_b > common) File_Seek(b, common - count_b, STREAM_SEEK_CUR);
    compared += common;
    equal = memcmp(block_a, block_b, static_cast<size_t>(common)) == 0;
    // Called for the differing block too, before the loop ends. If it stops the comparison there,
    // the caller gets the cancelled code and not a plain difference.
    if (progress != nullptr && !progress(user, compared, size_a)) {
      // A stopped comparison has not shown the files equal.
      SetError(error, PLATFORM_ERROR_CANCELLED);
      equal = false;
      break;
    }
    if (!equal) break;
  }
  KVT_FREE(block_a);
  KVT_FREE(block_b);
  return equal;
}

} // namespace

bool File_CompareFiles(const char *first, const char *second, uint32_t *error, void *user,
                       PlatformProgressFunc progress) {
  KVT_CHECK_POINTER(first);
  KVT_CHECK_POINTER(second);
  // Both objects are created before either is opened, so the clean-up at the end is the same
  // whichever open fails.
  File *a = File_Create();
  File *b = File_Create();
  bool result = false;
  if (!File_Open(a, first, FILE_MODE_SHARED_READ)) {
    SetError(error, static_cast<uint32_t>(File_GetLastError(a)));
    KVT_LOG(LOG_DEBUG, 0, "CompareFiles(%s, %s) unable to open source file [LE: %d]", first, second,
            File_GetLastError(a));
  } else if (!File_Open(b, second, FILE_MODE_SHARED_READ)) {
    SetError(error, static_cast<uint32_t>(File_GetLastError(b)));
    KVT_LOG(LOG_DEBUG, 0, "CompareFiles(%s, %s) unable to open target file [LE: %d]", first, second,
            File_GetLastError(b));
  } else {
    // Cleared only once both files are open; from here on, false with 0 means that the files
    // differ.
    SetError(error, 0);
    result = CompareOpenFiles(a, b, first, second, error, user, progress);
  }
  File_Close(a);
  File_Close(b);
  File_Delete(&a);
  File_Delete(&b);
  return result;
}

// ---- Tree copy ----------------------------------------------------------------------

bool File_CopyEntryCallback(DirectoryList *list, void *user, int32_t depth, const char *path) {
  // Works out the target name, clears the way for it, and then takes one of three branches for a
  // link, a folder or a file. The order matters: links come first, so they are recreated and not
  // treated as what they point to.
  KVT_CHECK_POINTER(user);
  KVT_CHECK_POINTER(path);
  auto *context = static_cast<CopyContext *>(user);
  if (!context->recurse && depth > 0) return true;
  bool directory = DirectoryList_IsDirectory(list);
  // The target without a trailing separator: a folder's name is the entry.
  char target[kPathSize];
  // With the roots "/s/" and "/t/", the entry "/s/x/y" loses its first 3 characters and "x/y" is
  // appended, giving "/t/x/y".
  if (strncmp(path, context->source_root, context->source_root_length) != 0 ||
      !JoinPath(context->target_root, path + context->source_root_length, target) ||
      !Path_Normalize(target, kPathSize, false))
    return CopyFail(context, directory);
  // The listing has just read the entry's flags; a folder's mode and time
  // and a link's time need its stat, a file's travel with the copy.
  bool link = DirectoryList_IsSymlink(list);
  uint32_t flags = DirectoryList_GetEntry(list)->Flags;
  PlatformStat stat;
  memset(&stat, 0, sizeof(stat));
  // Plain files skip this extra stat, since the platform copy carries their mode and time along.
  if ((directory || link) && !Platform_Lstat(path, &stat)) return CopyFail(context, directory);
  bool exists = false;
  if (context->overwrite) {
    if (!PrepareTarget(target, link, &exists)) return CopyFail(context, directory);
  } else if ((directory || link) && Platform_LstatExists(target)) {
    // Kept as it is; a folder's content still goes into an existing folder,
    // but not into something else of that name.
    if (!directory || File_IsDirectory(target)) return true;
    // No platform call has failed at this point, so the code has to be set for CopyFail to pick
    // up.
    Platform_SetLastError(PLATFORM_ERROR_ALREADY_EXISTS);
    return CopyFail(context, true);
  }
  if (link) {
    if (!CopyLink(path, target, stat)) return CopyFail(context, false);
    return true;
  }
  if (directory) {
    // Without recurse, a subfolder is not even created empty, while files and links beside it are
    // copied.
    if (!context->recurse) return true;
    if (!CreateDirectoryAt(target, nullptr)) return CopyFail(context, true);
    // Only noted here, because files are still to be written into the folder. In overwrite mode
    // this also covers a folder that was there before, which thus takes on the source's mode and
    // time.
    context->directories.push_back(DirectoryFix{target, path, stat.Mode, stat.ModifyTime, flags});
    return true;
  }
  return CopyTreeFile(context, path, target);
}

bool File_CopyDirectory(const char *source, const char *target, bool overwrite, bool recurse) {
  KVT_CHECK_POINTER(source);
  KVT_CHECK_POINTER(target);
  char from[kPathSize];
  char to[kPathSize];
  if (!ExpandPath(source, from, true) || !ExpandPath(target, to, true)) {
    KVT_LOG(LOG_DEBUG, 0, "CopyDirectory(%s, %s) failed [LE: %d]", source, target,
            Platform_GetLastError());
    return false;
  }
  // The length is that of the expanded source including its trailing separator, so what is cut
  // from an entry's path leaves a relative name.
  CopyContext context{from, to, strlen(from), 0, overwrite, recurse, false, {}, {}};
  DirectoryList list;
  DirectoryList_InitInPlace(&list);
  // Without recurse only the top level is copied: nothing deeper is listed.
  if (!recurse) DirectoryList_SetMaxDepth(&list, 0);
  DirectoryList_SetCallback(&list, &context, File_CopyEntryCallback);
  bool walked = DirectoryList_Walk(&list, from, nullptr);
  uint32_t list_error = 0;
  // Folders the walk could not list did not reach the callback as entries, so the context knows
  // nothing about them. The count must be fetched before the list is torn down.
  int32_t unlisted = DirectoryList_GetWalkFailures(&list, &list_error);
  DirectoryList_UninitInPlace(&list);
  // Children before parents, so that no later step changes a fixed time.
  bool fixed = true;
  // With "/t/d" and "/t/d/e", e is finished first: once d has its final mode, it may no longer
  // allow access to what is inside. This also runs after a failed walk, so folders already copied
  // still get their mode and time.
  for (auto fix = context.directories.rbegin(); fix != context.directories.rend(); ++fix) {
    if (!ApplyDirectoryFix(*fix)) {
      if (context.error == 0) context.error = Platform_GetLastError();
      fixed = false;
    }
  }
  // The caller reads the first failure's error, not what the walk's end left.
  if (unlisted > 0) {
    KVT_LOG(LOG_DEBUG, 0, "CopyDirectory(%s, %s) unable to list %d directories [LE: %d]", source,
            target, unlisted, list_error);
    // An entry's error takes precedence over a listing error, the same order as in the context,
    // where the first code stays.
    Platform_SetLastError(context.error != 0 ? context.error : list_error);
    return false;
  }
  // Three separate sources of failure: the walk itself, a folder entry that only set the flag, and
  // a folder whose mode or time could not be applied.
  if (!walked || context.failed || !fixed) {
    KVT_LOG(LOG_DEBUG, 0, "CopyDirectory(%s, %s) failed [LE: %d]", source, target, context.error);
    if (context.error != 0) Platform_SetLastError(context.error);
    return false;
  }
  return true;
}
