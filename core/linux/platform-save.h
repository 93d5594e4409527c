// Whole-file saves that never cut the old content: the new bytes go to a
// fresh file beside the target (beside the file a link points to, when the
// path is a link), are committed to the disk and only then renamed over the
// target. A save that fails at any step (a full disk, a file-size limit, a
// refused owner) leaves the old file byte-identical and no temporary file
// behind; the system's error number is the last error.
#pragma once

#include <cstdint>

// The owner and permission bits of a save. mode < 0 keeps the replaced
// file's bits (a new file gets 0666 less the umask); uid < 0 keeps the
// replaced file's owner and group where this process may set them (a new
// file belongs to this process). An explicit owner that cannot be set
// fails the save.
struct PlatformSaveOwner {
  int32_t mode;
  int64_t uid;
  int64_t gid;
};

// path is expanded and normalised already. A file that may not be written
// (read-only, or not writable by this process) is refused (error 5).
bool Platform_SaveFile(const char *path, const void *data, int64_t size,
                       const PlatformSaveOwner *owner);
// The file a path names after following links (at most 25 hops; a dangling
// link names its missing target). False when the hops run out.
bool Platform_SaveTarget(const char *path, char *out, int32_t size);
