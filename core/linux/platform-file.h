// The file-system primitives of the platform layer: thin, stateless calls
// over POSIX that take UTF-8 paths and return a boolean (or -1). A failure
// leaves the system's error number (core/linux/platform.h) for the caller;
// nothing here logs except where noted. Paths arrive already expanded and
// normalised by the file layer above; "/" is the separator.
//
// How the system's file model maps onto Linux:
// - "Read-only" is a clear owner-write bit (0200); making a file read-only
//   clears every write bit, making it writable sets the owner-write bit.
// - "Hidden" is a name that starts with "." ("." and ".." excepted); it
//   cannot be set or cleared by attribute. "System" and "encrypted" never
//   occur.
// - A link is a symbolic link. Like a directory link of the system, a link
//   to a directory shows the directory bit in Platform_Stat, but not in
//   Platform_Lstat or in the entry flags. Links have no permissions of their
//   own: mode and attribute changes on a link do nothing and succeed.
// - The creation time is the birth time where the file system records it,
//   else the status-change time; it cannot be set.
// - A descriptor stands for the system's handle; a negative one means none.
// - Share modes are emulated among the program's own processes with
//   open-file-description locks (see Platform_OpenFd).
// - Every descriptor is opened close-on-exec.
#pragma once

#include <cstdint>
#include <string>

#include "core/date.h"

// True for "/" and "\" (a "\" in a path text is read as a separator).
bool Platform_IsPathSeparator(char ch);

// ---- Records ----------------------------------------------------------------

// The stat record, in the C runtime's field order.
struct PlatformStat {
  uint32_t Drive;     // the device number of the file system (no drives here)
  uint16_t Inode;     // always 0
  uint16_t Mode;      // PlatformMode bits
  int16_t LinkCount;  // always 1
  int16_t UserId;     // always 0
  int16_t GroupId;    // always 0
  uint32_t RawDevice; // equal to Drive
  int64_t Size;       // bytes; 0 for directories and links
  int64_t AccessTime; // seconds since 1970: last access,
  int64_t ModifyTime; // last write,
  int64_t StatusTime; // creation
};

// Mode bits: the permission bits are the file's own (0400 owner read, 0200
// owner write, 0100 owner execute, and so on); a regular file has no type bit.
enum PlatformMode : uint16_t {
  PLATFORM_MODE_OWNER_WRITE = 0x0080,
  PLATFORM_MODE_READ_ALL = 0x0124,
  PLATFORM_MODE_WRITE_ALL = 0x0092,
  PLATFORM_MODE_EXECUTE_ALL = 0x0049,
  PLATFORM_MODE_DIRECTORY = 0x4000,
  PLATFORM_MODE_LINK = 0xA000,
};

// The system's attribute values, as made from a file's stat and read by
// Platform_AttributesToFlags.
enum PlatformAttribute : uint32_t {
  PLATFORM_ATTRIBUTE_READONLY = 0x1,
  PLATFORM_ATTRIBUTE_HIDDEN = 0x2,
  PLATFORM_ATTRIBUTE_SYSTEM = 0x4,
  PLATFORM_ATTRIBUTE_DIRECTORY = 0x10,
  PLATFORM_ATTRIBUTE_REPARSE_POINT = 0x400,
  PLATFORM_ATTRIBUTE_ENCRYPTED = 0x4000,
};

// Entry flags.
enum PlatformEntryFlag : uint32_t {
  PLATFORM_ENTRY_READONLY = 0x01,
  PLATFORM_ENTRY_HIDDEN = 0x02,
  PLATFORM_ENTRY_SYSTEM = 0x04,
  PLATFORM_ENTRY_DIRECTORY = 0x10,
  PLATFORM_ENTRY_LINK = 0x20, // then never PLATFORM_ENTRY_DIRECTORY
  PLATFORM_ENTRY_ENCRYPTED = 0x40,
};

// The enumeration record of the find functions (shared with the process list,
// which fills the two leading words).
struct PlatformEntry {
  uint32_t ProcessId;       // 0 for directory entries
  uint32_t ParentProcessId; // 0 for directory entries
  uint32_t Flags;           // PlatformEntryFlag
  CoreDate CreationTime;    // UTC
  CoreDate AccessTime;
  CoreDate WriteTime;
  uint64_t Size;       // bytes; 0 for directories and links
  uint64_t SizeOnDisk; // the size rounded up to whole clusters
  char Name[1024];
  char ShortName[14]; // always empty: there are no short names here
  uint32_t ClusterSize; // bytes; 1 when it cannot be read
  // Set by the deferred find functions: the times, sizes, cluster size and
  // read-only flag are not read yet (Platform_FindFillDetails reads them).
  uint32_t Pending;
};

// Move flags of Platform_MoveFile and Platform_RenameFile.
enum PlatformMoveFlag : uint32_t {
  PLATFORM_MOVE_COPY_ALLOWED = 0x1, // across file systems: copy, then delete
  PLATFORM_MOVE_REPLACE = 0x2,      // replace an existing target
  PLATFORM_MOVE_WRITE_THROUGH = 0x4, // on disk before returning
};

// Open flags of Platform_OpenFd: the C runtime's own values, so that a log
// line that prints them reads the same on either side of this layer.
enum PlatformOpenFlag : int32_t {
  PLATFORM_OPEN_READ = 0x0,
  PLATFORM_OPEN_WRITE = 0x1,
  PLATFORM_OPEN_READ_WRITE = 0x2,
  PLATFORM_OPEN_ACCESS_MASK = 0x3, // one of the three above
  PLATFORM_OPEN_CREATE = 0x40,
  PLATFORM_OPEN_EXCLUSIVE = 0x80,  // with create: an existing file fails (80)
  PLATFORM_OPEN_TRUNCATE = 0x200,
  PLATFORM_OPEN_APPEND = 0x400,
  PLATFORM_OPEN_NO_FOLLOW = 0x20000, // a final link is refused (1921)
};

// Origins of Platform_SeekFd (the stream's STREAM_SEEK_* values).
enum PlatformSeekOrigin : int32_t {
  PLATFORM_SEEK_SET = 0,
  PLATFORM_SEEK_CUR = 1,
  PLATFORM_SEEK_END = 2,
};

// Share modes of Platform_OpenFd (the C runtime's values).
enum PlatformShareMode : int32_t {
  PLATFORM_SHARE_DENY_READ_WRITE = 0x10,
  PLATFORM_SHARE_DENY_WRITE = 0x20,
  PLATFORM_SHARE_DENY_READ = 0x30,
  PLATFORM_SHARE_DENY_NONE = 0x40,
};

// Progress of copies and moves: (user, bytes done, total) -> false to cancel.
typedef bool (*PlatformProgressFunc)(void *user, int64_t done, int64_t total);

// What the copy engine reports to: the caller's progress function and user.
struct PlatformProgress {
  void *user;
  PlatformProgressFunc progress;
};
// The copy engine's progress callbacks (total size, bytes transferred, the
// PlatformProgress): they forward to the caller's function; false cancels.
// No function means continue.
bool Platform_CopyProgressRoutine(int64_t total, int64_t transferred, void *data);
bool Platform_MoveProgressRoutine(int64_t total, int64_t transferred, void *data);

// A path as UTF-16 for interfaces that take wide text: from 260 bytes on it
// gets the "\\?\" long-path prefix and "\" separators, as such interfaces
// expect.
std::u16string Path_ToWide(const char *path);

// ---- Stat and attributes ----------------------------------------------------

// The path itself (a link is not followed; a link to a directory also shows
// the directory bit). False with a zeroed record when it cannot be read.
bool Platform_Stat(const char *path, PlatformStat *stat);
// As Platform_Stat; a link never shows the directory bit.
bool Platform_Lstat(const char *path, PlatformStat *stat);
// As Platform_Stat; a link is followed to its final target (false with a
// zeroed record when that does not exist).
bool Platform_StatFollow(const char *path, PlatformStat *stat);
// True when the path itself exists (a dangling link exists).
bool Platform_LstatExists(const char *path);

// Entry flags of the system's attribute values; always true.
bool Platform_AttributesToFlags(uint32_t attributes, uint32_t *flags);
// Entry flags of the path itself, or of the open descriptor when fd >= 0 (the
// path, when also given, then decides "hidden"). False without a flags out.
bool Platform_GetAttributes(int32_t fd, const char *path, uint32_t *flags);
// Applies the read-only flag (0x01) to the descriptor or the path; the other
// flags have no Linux form and are ignored.
bool Platform_SetAttributes(int32_t fd, const char *path, uint32_t flags);
// Only the owner-write bit 0x80 counts: without it every write bit is
// cleared, with it the owner-write bit is set.
bool Platform_SetFileMode(const char *path, int32_t mode);
// Sets every permission bit of mode (07777: permissions, set-id and sticky
// bits) on the path, a link followed, as a copy that keeps a folder's bits
// needs them.
bool Platform_SetPermissionBits(const char *path, uint16_t mode);

// ---- Times ------------------------------------------------------------------
//
// A file time counts 100-nanosecond intervals since 1601-01-01 00:00 UTC.
// Broken-down times are UTC: the day of the year is not filled and the
// daylight flag is -1.

bool Platform_FileTimeToTm(uint64_t file_time, CoreDate *date);
// False for fields out of range or a year outside 1601 to 30827.
bool Platform_TmToFileTime(const CoreDate *date, uint64_t *file_time);
// Times of the open descriptor (fd >= 0) or of the path (links followed);
// each out may be NULL. is_os_handle has no meaning here. A path that cannot
// be read logs "Unable to open file to get file time [%s (%d)]" at ERROR.
bool Platform_GetFileTimes(const char *path, int32_t fd, bool is_os_handle, CoreDate *creation,
                           CoreDate *access, CoreDate *write);
// Sets the given times (NULL leaves one unchanged). The creation time cannot
// be set here and is ignored once it has converted.
bool Platform_SetFileTimes(const char *path, int32_t fd, bool is_os_handle,
                           const CoreDate *creation, const CoreDate *access,
                           const CoreDate *write);

// ---- Copy, move, delete, directories ---------------------------------------

// Copies a regular file (links in the source followed), with its permission
// bits and last-write time. The target is never written through a link (a
// target that is a link fails) and never truncated when it is the source
// itself (error 32). A progress function that returns false cancels the copy
// (error 1235) and removes the partial target.
bool Platform_CopyFile(const char *source, const char *target, bool fail_if_exists, void *user,
                       PlatformProgressFunc progress);
// Renames; across file systems, with PLATFORM_MOVE_COPY_ALLOWED, a file is
// copied and the source deleted (a directory cannot move across: error 17).
// Without PLATFORM_MOVE_REPLACE an existing target fails with 183.
bool Platform_MoveFile(const char *source, const char *target, uint32_t flags, void *user,
                       PlatformProgressFunc progress);
// Renames by path; with a descriptor and no source, the descriptor's own
// path is renamed. With a descriptor only PLATFORM_MOVE_REPLACE counts, unless
// PLATFORM_MOVE_COPY_ALLOWED makes it a move by path. A name beyond the
// system's limits fails with 206 before anything is renamed (never a cut name).
bool Platform_RenameFile(int32_t fd, const char *source, const char *target, uint32_t flags);
// Deletes the path (a link, never its target). With a descriptor and no
// path, the descriptor's own path is deleted; the open file stays usable.
bool Platform_DeleteFile(int32_t fd, const char *path);
// The system deletes such a file at the next restart because it cannot
// delete a file in use; here a file in use can be deleted at once, so it is.
bool Platform_EraseFileByMove(const char *path);
// One level; permissions 0777 less the umask.
bool Platform_CreateDirectory(const char *path);
// An empty directory, or a link to a directory (the link is removed).
bool Platform_RemoveDirectory(const char *path);

// ---- Descriptors ------------------------------------------------------------

// Opens with PlatformOpenFlag flags (the descriptor is always closed on
// exec; pass PLATFORM_OPEN_NO_FOLLOW to refuse a final link) and a
// PlatformShareMode. Through a link whose target is missing the error is
// about that target: 2 for a missing file, 3 for a missing folder on its way;
// a loop of links fails with 1921. The share mode is enforced
// among openers that use this function, through open-file-description locks
// on bytes far beyond any real content: an open whose access another opener
// denies, or which denies an access another opener has, fails with 32. On a
// file system without such locks the share mode is not enforced. permission
// is the mode of a created file (0x180 = owner read and write). -1 on failure.
int32_t Platform_OpenFd(const char *path, int32_t open_flags, int32_t share_flags,
                        int32_t permission);
// A read-only descriptor (close-on-exec) that keeps naming the file it
// opened, for checking a file and then starting that same file. -1 on failure.
int32_t Platform_OpenReadOnlyFd(const char *path);
// Closes a descriptor of this layer; a negative one is ignored (true). The
// descriptor is released whatever the system answers (closing it again could
// close another file's); false, with the last error and errno set, when the
// system reports a failure other than an interruption.
bool Platform_CloseFd(int32_t fd);
// Up to length bytes from the descriptor's position, which moves past them
// (peek: read at the position, which stays). An interrupted read is
// repeated. The count read, 0 at the end of the file, or -1 with the last
// error and errno set.
int64_t Platform_ReadFd(int32_t fd, void *buffer, int64_t length, bool peek);
// Moves the descriptor's position by offset from the origin; the new
// position, or -1 with the last error and errno set (an unknown origin fails
// with 87).
int64_t Platform_SeekFd(int32_t fd, int64_t offset, int32_t origin);
// The file ends at the descriptor's current position.
bool Platform_TruncateFd(int32_t fd);
// The file ends at size; a negative descriptor aborts ("Pointer is NULL").
bool Platform_SetEndOfFile(int32_t fd, int64_t size);
// The file's data and all its metadata (times, permissions) on the disk:
// fsync. False with the last error (6 for a negative descriptor).
bool Platform_FlushFile(int32_t fd);
// The file's data (and the size that reaches it) on the disk: fdatasync.
bool Platform_FlushFileData(int32_t fd);
// Called on the flushing thread once a queued file's round was flushed;
// code is the last error when ok is false.
typedef void (*PlatformFlushCallback)(void *user, bool ok, uint32_t code);
// Queues the file for the next round of flushes and returns at once (false
// with the last error when nothing was queued: a negative or unusable
// descriptor, or no thread to flush with; the callback never runs then, and
// the caller flushes the file itself). The queue keeps a descriptor of its
// own, so the caller may close its one meanwhile. One thread flushes the
// rounds: while one runs, the files queued meanwhile gather for the next. A file's writeback starts
// when it is queued; the files of a round on one file system are then put
// on the disk by one sync of it (one write of the blocks they share and one
// cache flush instead of one per file), unless more than the round's sync
// limit waits to be written system-wide, which the sync would wait for too;
// then each file gets its own flush. Each file gets its own result.
bool Platform_QueueFileDataFlush(int32_t fd, PlatformFlushCallback callback, void *user);
// Returns once every queued flush has called back (at shutdown: the
// callbacks reach into the objects of the files they flush).
void Platform_WaitQueuedFlushes();
// The round's sync limit in bytes (0: a flush per file always); answers the
// one before. Tests use it to take either way.
enum : int64_t { PLATFORM_FLUSH_ROUND_SYNC_LIMIT = int64_t{64} << 20 };
int64_t Platform_SetFlushRoundSyncLimit(int64_t bytes);
// Starts writing the dirty pages of a range to the disk without waiting, so
// that a later flush has less to do; a hint, nothing is reported.
void Platform_StartFileWriteback(int32_t fd, int64_t offset, int64_t length);

// ---- Enumeration ------------------------------------------------------------
//
// The pattern is a directory, a separator and a name pattern: "*" matches any
// run of characters, "?" one, "*.*" everything; names compare ignoring ASCII
// case. "." and ".." are listed. The handle is opaque.

bool Platform_FindFirst(const char *pattern, PlatformEntry *entry, void **handle);
// False at the end (error 18).
bool Platform_FindNext(void *handle, PlatformEntry *entry);
// Closes a non-NULL handle and clears it; false only for a NULL pointer.
bool Platform_FindClose(void **handle);

// The same enumeration reading only what the directory itself holds: name,
// directory, link and hidden flags come from the listing, and the entry is
// marked Pending. The rest costs a stat per entry, so it is read on demand
// by Platform_FindFillDetails (at once where the file system gives no entry
// type). Closed with Platform_FindClose.
bool Platform_FindFirstDeferred(const char *pattern, PlatformEntry *entry, void **handle);
bool Platform_FindNextDeferred(void *handle, PlatformEntry *entry);
// Fills a Pending entry of the handle's current listing and clears Pending;
// false (fields left zero) when the entry cannot be read any more.
bool Platform_FindFillDetails(void *handle, PlatformEntry *entry);

// ---- Volumes ----------------------------------------------------------------

// Free bytes available to the caller on the volume of the path; a path that
// does not exist yet is answered for its nearest existing parent. Sectors per
// cluster is 1 and bytes per sector the file system's block size. free_bytes
// may be NULL; the last two are required.
bool Platform_GetDiskFreeSpace(const char *path, uint64_t *free_bytes,
                               uint32_t *sectors_per_cluster, uint32_t *bytes_per_sector);
bool Platform_GetDiskFreeBytes(const char *path, uint64_t *free_bytes);
// The absolute, normalised path with every link of its existing part
// resolved (the part that does not exist yet is appended as it stands).
bool Platform_ResolvePath(const char *path, char *out, int32_t size);
// Gives target (a link itself, when it is one) the exact last-write time of
// source (not followed either).
bool Platform_CopyEntryTime(const char *source, const char *target);

// ---- Links and existence ----------------------------------------------------

// Creates the link's folder with all missing parents, then the link. "\" in
// the target is read as a separator; the directory flag has no meaning here.
// Failures log at ERROR.
bool Platform_CreateSymlink(const char *link, const char *target, bool directory);
// The target text of a link; false (with buffer empty) when the path is no
// link or the target does not fit (error 122). Failures log at ERROR.
bool Platform_GetSymlinkTarget(const char *link, char *buffer, int32_t size);
// True when the path itself exists (Platform_GetAttributes succeeds).
bool Platform_Exists(const char *path);
// True when both paths name one file (device and inode), links not
// followed; false when either cannot be read.
bool Platform_IsSameFile(const char *first, const char *second);
