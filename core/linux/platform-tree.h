// Writing into a folder tree that outside input names (archive extraction):
// every call works relative to an open folder descriptor and never follows a
// link, so a link planted in the tree (or one of its folders swapped for a
// link) cannot send a write elsewhere. Relative paths here are already
// checked: "/"-separated names without "." or ".." segments. Failures return
// false (or -1) and leave the system's error number as the last error.
#pragma once

#include <cstdint>
#include <string>

// Opens an existing folder; -1 on failure.
int32_t Platform_TreeOpenRoot(const char *path);
// Opens the folder at relative below the folder dir, creating missing
// folders on the way (mode 0777 less the umask). Each step is opened
// without following links: a link on the way fails (error 1921). An empty
// relative path opens dir itself again.
int32_t Platform_TreeOpenDirectory(int32_t dir, const char *relative, bool create);
// Creates a new file beside name in dir under a fresh temporary name (given
// back in temp, at least 64 bytes more than name) and returns it open for
// writing, or -1.
int32_t Platform_TreeCreateTemp(int32_t dir, const char *name, int32_t permission, char *temp,
                                int32_t temp_size);
// Moves the temporary entry over name (an existing link is replaced itself,
// never written through); the temporary entry is removed when that fails.
bool Platform_TreeCommit(int32_t dir, const char *temp, const char *name);
// Removes a temporary entry left by a failure.
void Platform_TreeDiscard(int32_t dir, const char *temp);
// Makes the link name in dir with the target text, replacing an existing
// file or link of that name (never a folder).
bool Platform_TreeCreateSymlink(int32_t dir, const char *name, const char *target);
// Sets the last-access and last-write times of an open descriptor (seconds
// since 1970).
bool Platform_TreeSetTimes(int32_t fd, int64_t accessed, int64_t modified);
bool Platform_TreeWrite(int32_t fd, const void *data, int64_t size);
bool Platform_TreeClose(int32_t fd);

// ---- Content files kept inside a folder descriptor -----------------------------

// What a name in dir is, without following a link.
enum PlatformTreeKind : int32_t {
  PLATFORM_TREE_NONE = 0,
  PLATFORM_TREE_FILE = 1,
  PLATFORM_TREE_DIRECTORY = 2,
  PLATFORM_TREE_LINK = 3,
  PLATFORM_TREE_OTHER = 4,
};
// PLATFORM_TREE_NONE also when the name cannot be read (last error set).
int32_t Platform_TreeKind(int32_t dir, const char *name);
// Opens the regular file name in dir, never through a link (a link there
// fails with 1921, a folder with 5). A writer opens read and write and
// creates a missing file; an existing file without write bits gets the
// owner-write bit first. -1 on failure.
int32_t Platform_TreeOpenFile(int32_t dir, const char *name, bool write);
// Renames within or across folder descriptors, replacing a file at to.
bool Platform_TreeRename(int32_t from_dir, const char *from, int32_t to_dir, const char *to);
bool Platform_TreeUnlink(int32_t dir, const char *name);
// Removes an empty folder (error 145 when it is not empty).
bool Platform_TreeRemoveDirectory(int32_t dir, const char *name);
// The target text of the link name in dir.
bool Platform_TreeReadLink(int32_t dir, const char *name, std::string *target);
// Size, last-write time (seconds since 1970) and whether no write bit is set.
bool Platform_TreeGetInfo(int32_t fd, int64_t *size, double *modified, bool *read_only);
bool Platform_TreeSetSize(int32_t fd, int64_t size);
// Read-only clears every write bit; writable adds the owner-write bit.
bool Platform_TreeSetReadOnly(int32_t fd, bool read_only);
// The last-write (and access) time with its fraction of a second.
bool Platform_TreeSetModified(int32_t fd, double modified);
