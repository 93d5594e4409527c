// The directory walker: enumerates one directory through three back-end
// slots (the platform's find functions), and walks trees with a callback,
// directories of a level (with their subtrees) before its files. Each level
// of a walk uses its own list in the walking call's stack frame.
#include <climits>
#include <cstring>

#include "core/core-class.h"
#include "core/core.h"
#include "core/date.h"
#include "core/file.h"
#include "core/linux/platform.h"
#include "core/str.h"

// Lists one directory at a time through replaceable find functions and builds a recursive tree
// walk on top. A walk involves two kinds of list: the caller's list holds the callback, limits,
// flags and failure counters, while a temporary list per level holds the open enumeration and its
// current entry. Each level is read twice, first to descend into subdirectories and then to report
// files. The platform's last error carries the reason a listing ended, so helpers here save and
// restore it around calls that could disturb it. Levels that cannot be listed are counted and do
// not stop the walk.
static const char kModule[] = "core/file";

namespace {

// Counts the terminating NUL, so the longest usable path is 1023 bytes. DirectoryList_First hands
// this size to Path_Expand for list->directory, so that field must never be smaller.
constexpr int32_t kPathSize = 1024;
// The end of an enumeration.
constexpr uint32_t kErrorNoMoreFiles = 18;

void SetSlot(CallbackSlot *slot, void *function) {
  slot->User = 0;
  slot->Function = function;
}

// The slots store plain void pointers, so nothing checks the signature. A replacement back end
// must match the function type exactly, and all three slots must belong together because they
// share one handle.
DirectoryListFindFirst FindFirstOf(DirectoryList *list) {
  return reinterpret_cast<DirectoryListFindFirst>(list->find_first.Function);
}
DirectoryListFindNext FindNextOf(DirectoryList *list) {
  return reinterpret_cast<DirectoryListFindNext>(list->find_next.Function);
}
DirectoryListFindClose FindCloseOf(DirectoryList *list) {
  return reinterpret_cast<DirectoryListFindClose>(list->find_close.Function);
}

void DirectoryList_LogSink(void *context, const char *format, ...) {
  (void)context;
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

// The log identity is filled on first use (in-place lists start zeroed).
ClassInfo *InfoOf(DirectoryList *list) {
  // class_name doubles as the "already filled" mark. Code that changes the log level has to come
  // through here first, otherwise the first fill would put it back to -1.
  if (list->info.class_name == nullptr) {
    list->info.object = list;
    list->info.class_name = "DirectoryList";
    list->info.sub_name = nullptr;
    list->info.log_level = -1;
    list->info.output_context = list;
    list->info.output = DirectoryList_LogSink;
  }
  return &list->info;
}

double SecondsOf(const CoreDate &date) { return Core_DateToTime(&date); }

// Sizes, times and the read-only flag of a deferred listing are read when
// first asked for, while the enumeration is still on the entry. Reading them
// leaves the last error as the listing set it.
PlatformEntry *DetailsOf(DirectoryList *list) {
  // Without an open handle there is nothing left to ask, so after DirectoryList_Close the entry
  // keeps whatever was read before.
  if (list->entry.Pending != 0 && list->handle != nullptr) {
    uint32_t code = Platform_GetLastError();
    Platform_FindFillDetails(list->handle, &list->entry);
    Platform_SetLastError(code);
  }
  return &list->entry;
}

// Records a level of the walk that could not be listed (or not to its end).
void NoteWalkFailure(DirectoryList *walker, const char *directory) {
  // Read before the trace call, which could change it. The failure goes to the walker, not to the
  // level's own list, because the level vanishes when its call returns.
  uint32_t code = Platform_GetLastError();
  // Only the first error is kept; later failures raise the count alone, which stops at INT32_MAX
  // instead of overflowing.
  if (walker->walk_failures == 0) walker->walk_error = code;
  if (walker->walk_failures < INT32_MAX) walker->walk_failures++;
  DirectoryList_Trace(walker, 1, "Unable to list - %s [LE: %d]", directory, code);
}

// Ends a level's pass: false from the back end is the end of the listing
// unless it carried another error.
void EndPass(DirectoryList *walker, DirectoryList *level, const char *directory) {
  // Has to follow the failed DirectoryList_Next directly, since any platform call in between could
  // replace the error that tells a normal end from a broken listing.
  if (Platform_GetLastError() != kErrorNoMoreFiles) NoteWalkFailure(walker, directory);
  DirectoryList_Close(level);
}

// directory + name (+ "/" for a directory) into out; false when it does not
// fit: a cut path is never walked or reported.
bool EntryPath(const char *directory, const char *name, bool is_directory, char *out) {
  // The directory must already end with a separator, as none is put between the parts. "/a/" and
  // "b" give 3 + 1 + 1 = 5 bytes for a directory, "/a/b/", which can then serve as the directory
  // of the next level.
  size_t ld = strlen(directory);
  size_t ln = strlen(name);
  size_t total = ld + ln + (is_directory ? 1 : 0);
  if (total + 1 > static_cast<size_t>(kPathSize)) {
    Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  memcpy(out, directory, ld);
  memcpy(out + ld, name, ln);
  if (is_directory) out[ld + ln] = kPathSeparator;
  out[total] = '\0';
  return true;
}

// The first pass: every subdirectory of the level, reported and descended
// into in the walker's order. False when a descent ended false. *listed
// tells whether the level could be listed at all.
bool WalkSubdirectories(DirectoryList *walker, DirectoryList *level, int32_t depth,
                        const char *directory, const char *pattern, void *user,
                        DirectoryListCallback callback, bool *result, bool *listed) {
  *listed = DirectoryList_First(level, false, directory);
  // An unlistable level returns true so that its siblings are still walked; *listed and the
  // walker's counters carry the failure.
  if (!*listed) {
    NoteWalkFailure(walker, directory);
    return true;
  }
  // This buffer, the level's list and its open enumeration all stay alive during the descent, so
  // stack and handle use grow with the depth of the tree.
  char path[kPathSize];
  do {
    // Entering "." or ".." would walk the same directories again, and following a link could lead
    // back to a parent and circle. The continue jumps to the loop condition, so the listing still
    // advances.
    if (!DirectoryList_IsDirectory(level) || DirectoryList_IsDotEntry(level) ||
        DirectoryList_IsSymlink(level))
      continue;
    // A name that does not fit makes the result false, yet the remaining entries of this level are
    // still handled.
    if (!EntryPath(directory, DirectoryList_GetName(level), true, path)) {
      *result = false;
      continue;
    }
    bool descent = true;
    // With children first, the subtree is finished before the directory itself is reported, which
    // suits callbacks that delete. Any other recursion value behaves as parent first.
    if (walker->recursion == DIRECTORY_LIST_CHILDREN_FIRST)
      descent = DirectoryList_WalkDirectory(walker, depth + 1, path, pattern);
    bool report = (walker->flags & DIRECTORY_LIST_REPORT_DIRECTORIES) != 0;
    if (report) DirectoryList_Trace(walker, 1, "Directory - %s", path);
    // A false answer keeps the walk out of the directory (when it has not
    // been walked yet); it does not stop the level.
    bool enter = !report || callback == nullptr || callback(level, user, depth, path);
    // If directories are not reported, enter is true and they are walked silently.
    if (enter && walker->recursion != DIRECTORY_LIST_CHILDREN_FIRST)
      descent = DirectoryList_WalkDirectory(walker, depth + 1, path, pattern);
    // Checked after the report, so with children first a directory is still reported when its
    // subtree ended false. Returning here skips the level's remaining subdirectories and, in
    // DirectoryList_WalkDirectory, its files.
    if (!descent) {
      DirectoryList_Close(level);
      return false;
    }
  } while (DirectoryList_Next(level));
  EndPass(walker, level, directory);
  return true;
}

// The second pass: the files (links included) of the level.
void WalkFiles(DirectoryList *walker, DirectoryList *level, int32_t depth, const char *directory,
               const char *pattern, void *user, DirectoryListCallback callback, bool *result) {
  // Starts a fresh listing on the same list, so entries may have changed since the first pass.
  if (!DirectoryList_First(level, false, directory)) {
    NoteWalkFailure(walker, directory);
    return;
  }
  char path[kPathSize];
  do {
    if (DirectoryList_IsDirectory(level) || DirectoryList_IsDotEntry(level)) continue;
    const char *name = DirectoryList_GetName(level);
    if (!EntryPath(directory, name, false, path)) {
      *result = false;
      continue;
    }
    DirectoryList_Trace(walker, 1, "File - %s", path);
    // The pattern filters files only, by bare name; subdirectories are entered whatever they are
    // called. The trace above therefore also shows files that do not match.
    if (pattern != nullptr && !String_MatchWildcardListEx(name, pattern, true)) continue;
    // A false answer does not stop this level. If it comes from a file in /r/a/b/, the other files
    // of b are still reported, but the remaining subdirectories and the files of a and r are
    // skipped.
    if (callback != nullptr && !callback(level, user, depth, path)) *result = false;
  } while (DirectoryList_Next(level));
  EndPass(walker, level, directory);
}

} // namespace

// ---- Life cycle -------------------------------------------------------------------

void DirectoryList_InitDefaults(DirectoryList *list) {
  // The class id must be set before this call: DirectoryList_InitInPlace writes it by hand for
  // that reason.
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  list->max_depth = -1;
  list->flags = DIRECTORY_LIST_REPORT_DEFAULT;
  list->recursion = DIRECTORY_LIST_PARENT_FIRST;
  SetSlot(&list->find_first, reinterpret_cast<void *>(Platform_FindFirstDeferred));
  SetSlot(&list->find_next, reinterpret_cast<void *>(Platform_FindNextDeferred));
  SetSlot(&list->find_close, reinterpret_cast<void *>(Platform_FindClose));
}

DirectoryList *DirectoryList_Create() {
  DirectoryList *list =
      KVT_CLASS_CREATE(DirectoryList, DIRECTORY_LIST_CLASS_ID, DirectoryList_Destroy);
  Class_GenerateInstanceId(list->header.InstanceId);
  DirectoryList_InitDefaults(list);
  return list;
}

bool DirectoryList_Delete(DirectoryList **list) {
  KVT_CHECK_POINTER(list);
  return KVT_RELEASE_CLASS(list, DIRECTORY_LIST_CLASS_ID);
}

// Takes the address of the caller's pointer so that it can clear it. It frees the memory, so it is
// only for lists from DirectoryList_Create; in-place lists end with DirectoryList_UninitInPlace.
void DirectoryList_Destroy(void *list_address) {
  KVT_CHECK_POINTER(list_address);
  auto **address = static_cast<DirectoryList **>(list_address);
  DirectoryList *list = *address;
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  DirectoryList_Uninit(list);
  KVT_FREE(list);
  *address = nullptr;
}

int32_t DirectoryList_GetObjectSize() { return static_cast<int32_t>(sizeof(DirectoryList)); }

DirectoryList *DirectoryList_InitInPlace(void *memory) {
  KVT_CHECK_POINTER(memory);
  auto *list = static_cast<DirectoryList *>(memory);
  // Wipes the memory without closing anything: a list with an open enumeration must be
  // uninitialised first, or its handle is lost.
  memset(static_cast<void *>(list), 0, sizeof(*list));
  list->header.ClassId = DIRECTORY_LIST_CLASS_ID;
  DirectoryList_InitDefaults(list);
  return list;
}

void DirectoryList_UninitInPlace(DirectoryList *list) { DirectoryList_Uninit(list); }

void DirectoryList_Uninit(DirectoryList *list) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  DirectoryList_Close(list);
}

// ---- Settings ---------------------------------------------------------------------

bool DirectoryList_SetDirectory(DirectoryList *list, const char *path) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  KVT_CHECK_POINTER(path);
  size_t length = strlen(path);
  // A path that does not fit leaves the old text unchanged. The next DirectoryList_First or
  // DirectoryList_Close replaces the stored text in either case.
  if (length + 1 > sizeof(list->directory)) return false;
  memcpy(list->directory, path, length + 1);
  return true;
}

// The root is depth 0, so 0 walks the root alone and 1 adds its direct subdirectories. Only -1
// means no limit; any other negative value walks nothing.
void DirectoryList_SetMaxDepth(DirectoryList *list, int32_t depth) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  list->max_depth = depth;
}

void DirectoryList_SetFlags(DirectoryList *list, uint32_t flags) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  list->flags = flags;
}

void DirectoryList_SetRecursion(DirectoryList *list, uint32_t mode) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  list->recursion = mode;
}

void DirectoryList_SetVerbose(DirectoryList *list, bool on) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  InfoOf(list)->log_level = on ? INT32_MAX : -1;
}

void DirectoryList_SetCallback(DirectoryList *list, void *user, DirectoryListCallback function) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  Callback_Set(&list->callback, false, user, reinterpret_cast<void *>(function));
}

// ---- Enumeration ------------------------------------------------------------------

bool DirectoryList_First(DirectoryList *list, bool is_pattern, const char *path) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  KVT_CHECK_POINTER(path);
  // Ends the previous enumeration and empties list->directory, so path must not be the pointer
  // that DirectoryList_GetDirectory returned for this list.
  DirectoryList_Close(list);
  char pattern[kPathSize];
  if (!Path_Expand(path, list->directory, kPathSize)) {
    list->directory[0] = '\0';
    Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  memcpy(pattern, list->directory, strlen(list->directory) + 1);
  if (!is_pattern) {
    // The name part gives way to "*": a directory ends with a separator.
    Path_RemoveName(pattern);
    // The result is the length that was needed, so a value of kPathSize or more means the "*" was
    // cut off.
    if (String_Append(pattern, "*", kPathSize) >= kPathSize) {
      Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
  } else {
    Path_RemoveName(list->directory);
  }
  list->entry.Pending = 0; // only the deferred back end sets it
  if (!FindFirstOf(list)(pattern, &list->entry, &list->handle)) {
    // A null handle is how the other functions recognise that nothing is open, whatever the back
    // end left there.
    list->handle = nullptr;
    return false;
  }
  return true;
}

bool DirectoryList_Next(DirectoryList *list) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  if (list->handle == nullptr) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return false;
  }
  // Cleared for each entry, since a back end that does not defer would otherwise leave the
  // previous entry's mark standing.
  list->entry.Pending = 0;
  return FindNextOf(list)(list->handle, &list->entry);
}

// Can be called repeatedly: without a handle it only empties the directory text.
void DirectoryList_Close(DirectoryList *list) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  list->directory[0] = '\0';
  if (list->handle != nullptr) {
    uint32_t code = Platform_GetLastError();
    FindCloseOf(list)(&list->handle);
    list->handle = nullptr;
    // Closing does not change what the listing's end reported.
    Platform_SetLastError(code);
  }
}

// ---- The current entry ------------------------------------------------------------

const char *DirectoryList_GetName(DirectoryList *list) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  return list->entry.Name;
}

uint64_t DirectoryList_GetSize(DirectoryList *list) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  return DetailsOf(list)->Size;
}

uint64_t DirectoryList_GetSizeOnDisk(DirectoryList *list) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  return DetailsOf(list)->SizeOnDisk;
}

double DirectoryList_GetCreationTime(DirectoryList *list) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  return SecondsOf(DetailsOf(list)->CreationTime);
}

double DirectoryList_GetModifiedTime(DirectoryList *list) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  return SecondsOf(DetailsOf(list)->WriteTime);
}

const char *DirectoryList_GetDirectory(DirectoryList *list) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  return list->directory;
}

bool DirectoryList_IsDirectory(DirectoryList *list) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  return (list->entry.Flags & PLATFORM_ENTRY_DIRECTORY) != 0;
}

bool DirectoryList_IsSymlink(DirectoryList *list) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  return (list->entry.Flags & PLATFORM_ENTRY_LINK) != 0;
}

bool DirectoryList_IsHidden(DirectoryList *list) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  return (list->entry.Flags & PLATFORM_ENTRY_HIDDEN) != 0;
}

// Unlike the directory, link and hidden flags, this one may be filled late, so it has to go
// through DetailsOf.
bool DirectoryList_IsReadOnly(DirectoryList *list) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  return (DetailsOf(list)->Flags & PLATFORM_ENTRY_READONLY) != 0;
}

// Points into the list, so the next DirectoryList_First or DirectoryList_Next overwrites the
// record.
const PlatformEntry *DirectoryList_GetEntry(DirectoryList *list) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  return DetailsOf(list);
}

bool DirectoryList_IsDotEntry(DirectoryList *list) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  const char *name = list->entry.Name;
  // Matches exactly "." and ".."; ".git" and "..a" are ordinary entries. Each test runs only if
  // the one before found a dot, so nothing past the NUL is read.
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// ---- Walking ------------------------------------------------------------------------

bool DirectoryList_Walk(DirectoryList *list, const char *root, const char *pattern) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  KVT_CHECK_POINTER(root);
  // Only this entry point resets the counters; DirectoryList_WalkDirectory calls itself through
  // WalkSubdirectories and must let them add up.
  list->walk_failures = 0;
  list->walk_error = 0;
  char expanded[kPathSize];
  if (!Path_Expand(root, expanded, kPathSize) || !Path_Normalize(expanded, kPathSize, true)) {
    Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    NoteWalkFailure(list, root);
    // True although nothing was walked: unlistable places are reported through
    // DirectoryList_GetWalkFailures, not through the result.
    return true;
  }
  DirectoryList_Trace(list, 1, "Root - %s", expanded);
  return DirectoryList_WalkDirectory(list, 0, expanded, pattern);
}

bool DirectoryList_WalkDirectory(DirectoryList *list, int32_t depth, const char *directory,
                                 const char *pattern) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  KVT_CHECK_POINTER(directory);
  // Checked on entry, so directories just below the limit are still reported by their parent's
  // level but not opened.
  if (list->max_depth != -1 && depth > list->max_depth) return true;
  void *user = nullptr;
  void *function = nullptr;
  Callback_Get(&list->callback, &user, &function);
  auto callback = reinterpret_cast<DirectoryListCallback>(function);
  DirectoryList level;
  // The level starts with default settings of its own; depth limit, flags, order and callback are
  // always taken from the walker.
  DirectoryList_InitInPlace(&level);
  bool result = true;
  bool listed = false;
  if (!WalkSubdirectories(list, &level, depth, directory, pattern, user, callback, &result,
                          &listed)) {
    DirectoryList_UninitInPlace(&level);
    return false;
  }
  // A level that could not be listed has no files to report either.
  if (listed && (list->flags & DIRECTORY_LIST_REPORT_FILES) != 0)
    WalkFiles(list, &level, depth, directory, pattern, user, callback, &result);
  DirectoryList_UninitInPlace(&level);
  return result;
}

// A complete walk needs both a true result and a count of 0 here. The error belongs to the first
// failure and is 0 when there was none.
int32_t DirectoryList_GetWalkFailures(DirectoryList *list, uint32_t *error) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  if (error != nullptr) *error = list->walk_error;
  return list->walk_failures;
}

// ---- Tracing ------------------------------------------------------------------------

bool DirectoryList_PrintLevel(DirectoryList *list, int32_t level) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  return Class_InfoIsLogEnabled(InfoOf(list), level);
}

void DirectoryList_Print(DirectoryList *list, const char *format, va_list args) {
  KVT_CHECK_CLASS(list, DIRECTORY_LIST_CLASS_ID);
  Class_InfoPrintV(InfoOf(list), 0, format, args);
}

void DirectoryList_TraceV(DirectoryList *list, int32_t level, const char *format, va_list args) {
  KVT_CHECK_POINTER(format);
  // Tested before any formatting, so a quiet list pays little for its trace calls.
  if (!DirectoryList_PrintLevel(list, level)) return;
  DirectoryList_Print(list, format, args);
}

void DirectoryList_Trace(DirectoryList *list, int32_t level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  DirectoryList_TraceV(list, level, format, args);
  va_end(args);
}
