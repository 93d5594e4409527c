// The file layer. This header starts with the path tools: one canonical form
// for paths (UTF-8 in caller-sized buffers), "~" expansion, separator-blind
// comparison, the name, extension and directory parts, "file:" URLs and the
// functions behind the Path macros. Then come the file object (File), the
// directory walker (DirectoryList) and the file operations with retries.
//
// On this platform the native separator is "/", and a "\" in a path text is
// read as a separator as well (the normal form writes "/"). A rooted path
// starts with a separator. ":" is an ordinary character of a name, and drive
// letters, share prefixes ("\\server") and device prefixes ("\\.\") have no
// meaning: several leading separators are one root.
//
// A result that does not fit its buffer is a failure, never a cut path: the
// functions that copy into an out buffer then return false with out empty.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/callback.h"
#include "core/core-class.h"
#include "core/linux/platform.h"

struct Stream;

// ---- Paths ------------------------------------------------------------------

// The native separator, as a character and as the "PathSlash" text.
constexpr char kPathSeparator = '/';
constexpr const char *kPathSlash = "/";

// Flags of Path_NormalizeEx.
enum PathFlag : uint32_t {
  PATH_SEPARATOR_MASK = 0xFF,   // the separator to write; 0 means the native "/"
  PATH_REMOVE_TRAILING = 0x100, // remove a trailing separator
  PATH_ENSURE_TRAILING = 0x200, // ensure a trailing separator
  PATH_KEEP_SEPARATORS = 0x800, // keep each separator as found (added ones are native)
};

// Normalises in place: separators rewritten, "." and ".." segments resolved,
// runs of separators collapsed, the trailing separator as the flags ask.
// False when size <= 1, when the text is not terminated within size, or when
// the result (a trailing separator, a "." standing for an emptied relative
// path) does not fit; the path is then left unchanged.
bool Path_NormalizeEx(char *path, int32_t size, uint32_t flags);
// Native separators; a trailing separator ensured (trailing) or removed.
bool Path_Normalize(char *path, int32_t size, bool trailing);
// A leading "~" (and one separator after it) becomes the user's home folder;
// then the path is normalised, keeping a trailing separator only when the
// given path ended with one. False, with out empty, when the home folder is
// unknown or the result does not fit.
bool Path_Expand(const char *path, char *out, int32_t size);

// True when the first length characters agree, a separator matching a
// separator of either kind; a common end of both texts within length is a
// match. A negative length compares the whole texts. With expand, a leading
// "~" (and one separator after it) stands for the home folder; false when
// the home folder is unknown.
bool Path_Compare(const char *a, const char *b, int32_t length, bool expand, bool ignore_case);
// Path_Compare over the prefix's length (after "~" expansion).
bool Path_StartsWith(const char *path, const char *prefix, bool ignore_case);
// True for a rooted path (one that starts with a separator).
bool Path_IsAbsolute(const char *path);

// Parts of a path. The name part follows the last separator; the directory
// part is everything before it, separator included; the extension is the
// text after the last "." of the name (a name whose only dot is its first
// character, such as ".profile", is all extension). Null paths and out
// buffers abort; out buffers are emptied first.
bool Path_FindName(const char *path, const char **position);
inline bool Path_FindName(char *path, char **position) {
  return Path_FindName(path, const_cast<const char **>(position));
}
bool Path_GetName(const char *path, char *out, int32_t size);
bool Path_FindExtension(const char *path, bool include_dot, const char **position);
inline bool Path_FindExtension(char *path, bool include_dot, char **position) {
  return Path_FindExtension(path, include_dot, const_cast<const char **>(position));
}
// True with the extension (empty when there is none); false only when cut.
bool Path_GetExtension(const char *path, bool include_dot, char *out, int32_t size);
bool Path_GetNameWithoutExtension(const char *path, char *out, int32_t size);
// True with the directory part (empty when the path has no separator);
// false only when cut.
bool Path_GetDirectory(const char *path, char *out, int32_t size);
// In place: cut the name part / keep only the name part / cut the last
// extension with its dot. False when there was nothing to act on.
bool Path_RemoveName(char *path);
bool Path_RemoveDirectory(char *path);
bool Path_RemoveExtension(char *path);

// "file:" URLs. Path_ToFileUrl makes a relative path absolute against the
// current folder, normalises it and writes "file://" with the path
// percent-encoded (RFC 3986: every byte other than the unreserved ones,
// the sub-delimiters, ":", "@" and "/"). Path_FromFileUrl accepts "file:"
// followed by "." (a relative path), or by "//" with an empty host,
// "localhost" or "127.0.0.1"; any other host names a remote file and gives
// false. A query or fragment is dropped, percent-escapes are decoded (an
// escaped NUL gives false) and "\" becomes "/".
bool Path_ToFileUrl(const char *path, char *out, int32_t size);
bool Path_FromFileUrl(const char *url, char *out, int32_t size);

// The Path namespace of the macro expander: "PathSlash", "PathParse",
// "PathFix", "PathJoin", "PathToUrl", "PathFromUrl" (names compared ignoring
// case). True when the macro was handled; a handled macro whose result does
// not fit leaves out empty. arguments is NULL when the macro has none.
bool Path_MacroFunction(const char *name, const char *arguments, char *out, int32_t size);

// ---- Retries ----------------------------------------------------------------
//
// Operations that may meet a briefly locked file take a number of attempts
// and pause FILE_RETRY_DELAY_MS between them. The pause and the question
// whether an error is worth another attempt go through two hooks, so that a
// test can count the attempts without waiting. NULL restores the default.

enum : uint32_t { FILE_RETRY_DELAY_MS = 1000 };

typedef void (*FileRetrySleepHook)(uint32_t milliseconds);
typedef bool (*FileRetryCheckHook)(uint32_t error);

void File_SetRetrySleepHook(FileRetrySleepHook hook);
void File_SetRetryCheckHook(FileRetryCheckHook hook);
// The default check: every error but a cancel (1223, or 1235 from a copy
// stopped by its progress function) is worth another attempt.
bool File_IsRetryableError(uint32_t error);
// The pause between attempts and the check, through the hooks.
void File_RetrySleep();
// A pause of another length between attempts, through the same hook.
void File_RetrySleepFor(uint32_t milliseconds);
bool File_ShouldRetry(uint32_t error);
// True when an open of the (expanded) path failed with error because the
// path leads nowhere: a loop of links (1921), or a link whose target or a
// folder on its way is missing (2, 3). That does not pass while the caller
// waits, so such an open is never attempted again.
bool File_IsUnresolvableLink(const char *path, uint32_t error);

// ---- File object ------------------------------------------------------------
//
// The synchronous file: a counted object that opens a path with mode bits,
// retries opening an existing file that someone else holds, and implements
// the stream interface (core/stream.h) on a descriptor. One thread uses a
// File at a time. Created empty; opened, used, closed, and opened again.

struct File;

constexpr uint32_t FILE_CLASS_ID = 0xd2d88d63;
constexpr int32_t FILE_DEFAULT_OPEN_ATTEMPTS = 20;

enum FileModeFlag : uint32_t {
  FILE_MODE_READ = 0x01,
  FILE_MODE_WRITE = 0x02,
  FILE_MODE_TEXT = 0x04,          // no text mode here: bytes pass unchanged
  FILE_MODE_TRUNCATE = 0x08,      // an existing file is cut to length 0
  FILE_MODE_APPEND = 0x10,        // position at the end; with read, never create
  FILE_MODE_SHARED_READ = 0x20,   // implies read; others may read
  FILE_MODE_SHARED_WRITE = 0x40,  // implies write; others may write
  FILE_MODE_QUIET_MISSING = 0x80, // a "Missing" failure is not logged
  FILE_MODE_NO_FOLLOW = 0x100,    // refuse a final symbolic link (content files)
};

File *File_Create();
// Releases one reference and clears the pointer; true when destroyed.
bool File_Delete(File **file);
// The delete function: closes (logging when still open) and frees.
void File_Destroy(void *file_address);
// Open attempts of an existing file (default 20); 0 or less fails every open.
void File_SetRetries(File *file, int32_t attempts);
bool File_Open(File *file, const char *path, uint32_t mode);
// Clears the last error and closes.
void File_CloseAndReset(File *file);

// Stream operations. Read and peek are true when a byte came (false at the
// end with count 0 and no error); write is true only when all bytes went.
bool File_Read(File *file, void *buffer, int32_t length, int32_t *count);
bool File_Peek(File *file, void *buffer, int32_t length, int32_t *count);
bool File_Write(File *file, const void *buffer, int32_t length, int32_t *count);
// origin: 0 begin, 1 current, 2 end.
bool File_Seek(File *file, int64_t offset, int32_t origin);
bool File_Tell(File *file, int64_t *position);
// The current length, found by seeking; the position is kept.
bool File_GetLength(File *file, int64_t *size);
// Commits the data to the disk.
bool File_Flush(File *file);
bool File_IsOpen(File *file);
bool File_Close(File *file);

bool File_Truncate(File *file);
bool File_TruncateAt(File *file, int64_t offset);
// The size recorded when the file was opened.
bool File_GetSize(File *file, int64_t *size);
// Last-write time, seconds since 1970; false when unreadable or 0.
bool File_GetModifiedTimeOpen(File *file, double *seconds);
int32_t File_GetLastError(File *file);
// The expanded path of the last open; NULL before the first.
const char *File_GetPath(File *file);
Stream *File_GetStream(File *file);
// One DEBUG line through the File's log identity.
void File_Report(File *file, const char *format, ...);

// ---- Directory listing ------------------------------------------------------
//
// Enumerates one directory, or walks a tree with a callback. A list lives on
// the heap (DirectoryList_Create) or in the caller's memory for one call
// (DirectoryList_InitInPlace). A walk lists each level twice: directories
// first (with their subtrees), then files; links are reported with the files
// and never descended into.

constexpr uint32_t DIRECTORY_LIST_CLASS_ID = 0x146f58ae;

enum DirectoryListReport : uint32_t {
  DIRECTORY_LIST_REPORT_FILES = 0x1,
  DIRECTORY_LIST_REPORT_DIRECTORIES = 0x2,
  DIRECTORY_LIST_REPORT_DEFAULT = 15,
};

enum DirectoryListRecursion : uint32_t {
  DIRECTORY_LIST_PARENT_FIRST = 1,   // report a directory, then descend
  DIRECTORY_LIST_CHILDREN_FIRST = 2, // descend, then report the directory
};

struct DirectoryList;

// Walk callback: the list of the level, positioned on the entry; depth 0 for
// the root's entries; the entry's full path (directories end with "/").
typedef bool (*DirectoryListCallback)(DirectoryList *list, void *user, int32_t depth,
                                      const char *path);
// Enumeration back ends (the platform's deferred find functions by default:
// a walk then stats only the entries whose sizes, times or read-only flag a
// caller reads, through the getters below).
typedef bool (*DirectoryListFindFirst)(const char *pattern, PlatformEntry *entry, void **handle);
typedef bool (*DirectoryListFindNext)(void *handle, PlatformEntry *entry);
typedef bool (*DirectoryListFindClose)(void **handle);

struct DirectoryList {
  ClassObject header;
  ClassInfo info;
  void *handle;             // the open enumeration, or NULL
  PlatformEntry entry;      // the current entry
  char directory[1024];     // the directory being listed
  uint32_t flags;           // DirectoryListReport bits
  uint32_t recursion;       // DirectoryListRecursion
  int32_t max_depth;        // -1: unlimited
  CallbackSlot callback;    // DirectoryListCallback
  CallbackSlot find_first;  // DirectoryListFindFirst
  CallbackSlot find_next;   // DirectoryListFindNext
  CallbackSlot find_close;  // DirectoryListFindClose
  int32_t walk_failures;    // levels of the last walk that could not be listed
  uint32_t walk_error;      // the first error among them
};

DirectoryList *DirectoryList_Create();
bool DirectoryList_Delete(DirectoryList **list);
void DirectoryList_Destroy(void *list_address);
// Bytes to reserve for an in-place list (or declare a DirectoryList).
int32_t DirectoryList_GetObjectSize();
DirectoryList *DirectoryList_InitInPlace(void *memory);
void DirectoryList_UninitInPlace(DirectoryList *list);
void DirectoryList_InitDefaults(DirectoryList *list);
void DirectoryList_Uninit(DirectoryList *list);

// Copies the path (false when it does not fit; nothing is changed then).
bool DirectoryList_SetDirectory(DirectoryList *list, const char *path);
void DirectoryList_SetMaxDepth(DirectoryList *list, int32_t depth);
void DirectoryList_SetFlags(DirectoryList *list, uint32_t flags);
void DirectoryList_SetRecursion(DirectoryList *list, uint32_t mode);
void DirectoryList_SetVerbose(DirectoryList *list, bool on);
void DirectoryList_SetCallback(DirectoryList *list, void *user, DirectoryListCallback function);

// Opens an enumeration and fills the first entry. Not a pattern: the name
// part of the path is replaced by "*", so a directory is given with a
// trailing separator. A pattern: its matches in its directory.
bool DirectoryList_First(DirectoryList *list, bool is_pattern, const char *path);
bool DirectoryList_Next(DirectoryList *list);
void DirectoryList_Close(DirectoryList *list);

const char *DirectoryList_GetName(DirectoryList *list);
uint64_t DirectoryList_GetSize(DirectoryList *list);
uint64_t DirectoryList_GetSizeOnDisk(DirectoryList *list);
double DirectoryList_GetCreationTime(DirectoryList *list);
double DirectoryList_GetModifiedTime(DirectoryList *list);
const char *DirectoryList_GetDirectory(DirectoryList *list);
bool DirectoryList_IsDirectory(DirectoryList *list);
bool DirectoryList_IsSymlink(DirectoryList *list);
bool DirectoryList_IsHidden(DirectoryList *list);
bool DirectoryList_IsReadOnly(DirectoryList *list);
bool DirectoryList_IsDotEntry(DirectoryList *list);
// The current entry with every field read (the getters above read what they
// need; this is for callers that want the whole record).
const PlatformEntry *DirectoryList_GetEntry(DirectoryList *list);

// Walks the tree under root (the root itself is not reported); pattern is a
// ';'-list of wildcards for the reported files, or NULL.
bool DirectoryList_Walk(DirectoryList *list, const char *root, const char *pattern);
bool DirectoryList_WalkDirectory(DirectoryList *list, int32_t depth, const char *directory,
                                 const char *pattern);
// The levels of the last walk that could not be listed (their subtrees were
// skipped); the first error of them in *error when given.
int32_t DirectoryList_GetWalkFailures(DirectoryList *list, uint32_t *error);

// Trace lines, written when the list's log level allows the level.
bool DirectoryList_PrintLevel(DirectoryList *list, int32_t level);
void DirectoryList_Trace(DirectoryList *list, int32_t level, const char *format, ...);
void DirectoryList_TraceV(DirectoryList *list, int32_t level, const char *format, va_list args);
// Writes one line through the list's log identity, whatever its level.
void DirectoryList_Print(DirectoryList *list, const char *format, va_list args);

// ---- File operations --------------------------------------------------------
//
// Every operation expands and normalises its paths first ("~", "\") and logs
// failures at DEBUG with the paths as given; a NULL path aborts. An error out
// (may be NULL) receives the system's error number of the failure, or 0.

bool File_Exists(const char *path);
// follow: the final target of a link; else the path itself.
bool File_Stat(const char *path, bool follow, PlatformStat *stat);
bool File_GetPathSize(const char *path, int64_t *size);
bool File_IsDirectory(const char *path);
bool File_IsDirectoryNoFollow(const char *path);
bool File_IsSymlink(const char *path);
bool File_GetAttributes(const char *path, uint32_t *flags, uint32_t *error);
bool File_SetAttributes(const char *path, uint32_t flags, uint32_t *error);
bool File_GetMode(const char *path, uint16_t *mode, uint32_t *error);
bool File_SetMode(const char *path, uint16_t mode, uint32_t *error);
// Grants the named group ("Everyone", "Users", ...) access to the path.
bool File_SetSecurity(const char *path, const char *group);
bool File_GetCreationTime(const char *path, double *seconds, uint32_t *error);
bool File_GetModifiedTime(const char *path, double *seconds, uint32_t *error);
bool File_SetModifiedTime(const char *path, double seconds, uint32_t *error);
// Makes the path deletable: owner-write set, read-only flag cleared.
bool File_MakeWritable(const char *path);
// Follows links (at most 25) to the final path; false with out empty.
bool File_ResolveSymlink(const char *path, char *out, int32_t size);
bool File_GetSymlinkTarget(const char *path, char *out, int32_t size);
bool File_CreateSymlink(const char *link, const char *target, bool directory);
// True when the directory holds nothing but "." and ".." (and, with
// ignore_metadata, ".DS_Store", "desktop.ini", "thumbs.db"). A missing
// directory is empty; one that exists but cannot be listed is not.
bool File_IsDirectoryEmpty(const char *path, bool ignore_metadata);
// Sum of the sizes on disk below path; links are not followed. cancel is
// read atomically after every file; false when it was set.
bool File_GetDirectorySize(const char *path, volatile int32_t *cancel, int64_t *total);

// Creates the directory with all missing parents (its parent when the path
// names a file). 183 (already exists as a file) fails without a log line.
bool File_CreateDirectory(const char *path, bool path_is_file, uint32_t *error);
bool File_CreateDirectoryRecursive(const char *path, uint32_t *error);
// Copies a file; the target's directory is created. attempts >= 1.
bool File_CopyFile(const char *source, const char *target, bool fail_if_exists, int32_t attempts,
                   uint32_t *error, void *user, PlatformProgressFunc progress);
// Moves a file, across file systems too. With replace the source goes to a
// temporary name beside the target first and then over it, so the target
// is never lost to a move that fails; without, an existing target fails.
bool File_MoveFile(const char *source, const char *target, bool replace, int32_t attempts,
                   uint32_t *error, void *user, PlatformProgressFunc progress);
bool File_MoveFileReplace(const char *source, const char *target, int32_t attempts,
                          uint32_t *error);
bool File_MoveDirectory(const char *source, const char *target);
// A missing path counts as erased; a directory is refused.
bool File_EraseFile(const char *path, int32_t attempts, uint32_t *error);
// Erases a directory tree, retrying the whole walk. A link (to a directory
// too) is removed itself; its target is never entered.
bool File_ErasePath(const char *path, int32_t attempts, uint32_t *error);
bool File_ErasePathOnce(const char *path, uint32_t *error);
bool File_EraseEntryCallback(DirectoryList *list, void *user, int32_t depth, const char *path);
// Removes an empty directory (rmdir only, never its content).
bool File_RemoveEmptyDirectory(const char *path, uint32_t *error);
// True when both files hold the same bytes. A progress function that
// answers false stops the comparison: false with error 1223.
bool File_CompareFiles(const char *first, const char *second, uint32_t *error, void *user,
                       PlatformProgressFunc progress);
// Copies a tree: files with their content, directories, links as links,
// with modes and last-write times. False when any entry failed or any
// directory could not be listed (the rest is still copied).
bool File_CopyDirectory(const char *source, const char *target, bool overwrite, bool recurse);
bool File_CopyEntryCallback(DirectoryList *list, void *user, int32_t depth, const char *path);

// Replaces the whole content of a file (the file a link points to, when the
// path is a link) so that a failure never leaves it cut: the bytes go to a
// temporary file beside it, which takes the old file's mode (and owner,
// where this process may set it) and is renamed over it only once every
// byte is on the disk. A failed save leaves the old file as it was.
bool File_SaveWhole(const char *path, const void *data, int64_t size, uint32_t *error);
// A growing memory stream for a document's text, and the save of its bytes
// whole to a path (File_SaveWhole); the caller releases the stream.
struct MemStream;
MemStream *File_CreateSaveStream();
bool File_SaveStreamCommit(MemStream *stream, const char *path, uint32_t *error);
