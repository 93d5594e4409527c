// Paths of the disk storage sources: names from documents (file names,
// expanded piece names) checked to stay below the storage's root, and the
// folder walk that reaches them without following a link on the way. Both
// disk sources use it, so a name means the same file in either.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "base/storage.h"

// A name split into its folder (relative to the root, "/" separated, empty
// for the root itself) and its last component.
struct StoragePathName {
  std::string full;
  std::string folder;
  std::string leaf;
};

// "\" is a separator and a trailing one is dropped; empty, absolute, "." and
// ".." segments are refused (false). Names are taken as written: no macros,
// no "~".
bool StoragePath_Split(const std::string &raw, StoragePathName *name);
// The folder below root (with or without its trailing separator), reached
// one descriptor at a time with no link followed; with create, missing
// folders (and the root) are made. -1 with the last error set; a link on the
// way fails with 1921.
int32_t StoragePath_OpenFolder(const std::string &root, const std::string &folder, bool create);
// True when leaf in the open folder dir is a regular file (a link is not).
bool StoragePath_IsFile(int32_t dir, const std::string &leaf);
// root + folder + leaf as text.
std::string StoragePath_Join(const std::string &root, const StoragePathName &name, const std::string &leaf);
// Removes the folders an erase left empty, from folder up to and including
// the root, calling removed(user, path) for each; stops at the first folder
// that is not empty.
void StoragePath_Collapse(const std::string &root, const std::string &folder, void *user,
                          void (*removed)(void *user, const char *path));

// One log line of a disk source: to the storage's callback when one is set,
// else to the debug log of module (the caller's) under the source's name.
void StoragePath_LogV(StorageLogFunction log, Storage *storage, const char *module, const char *source_name,
                      const char *format, va_list args);
// The OS error an operation reports: error itself, or a generic one when the
// call that failed left none.
uint32_t StoragePath_OsError(uint32_t error);
