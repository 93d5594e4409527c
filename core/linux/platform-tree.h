// Writing into a folder tree that outside input names (archive extraction):
// every call works relative to an open folder descriptor and never follows a
// link, so a link planted in the tree (or one of its folders swapped for a
// link) cannot send a write elsewhere. Relative paths here are already
// checked: "/"-separated names without "." or ".." segments. Failures return
// false (or -1) and leave the system's error number as the last error.
#pragma once

#include <cstdint>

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
