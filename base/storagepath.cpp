// Paths of the disk storage sources (see the header).
#include "base/storagepath.h"

#include <cstdio>

#include "core/core.h"
#include "core/file.h"
#include "core/linux/platform-file.h"
#include "core/linux/platform-tree.h"
#include "core/linux/platform.h"

bool StoragePath_Split(const std::string &raw, StoragePathName *name) {
  std::string text = raw;
  for (char &ch : text)
    if (ch == '\\') ch = '/';
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty() || text[0] == '/' || text.find('\0') != std::string::npos) return false;
  size_t start = 0;
  // Running while start <= size lets the last component be checked too; the loop ends once start
  // is size + 1. "a/b" passes as "a" and "b", while "a//b" gives an empty segment in the middle
  // and is refused.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string segment = text.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  size_t slash = text.rfind('/');
  name->full = text;
  name->folder = slash == std::string::npos ? "" : text.substr(0, slash);
  name->leaf = slash == std::string::npos ? text : text.substr(slash + 1);
  return true;
}

int32_t StoragePath_OpenFolder(const std::string &root, const std::string &folder, bool create) {
  int32_t top = Platform_TreeOpenRoot(root.c_str());
  // Only a missing root is made. Any other failure to open it is returned with its own error.
  if (top < 0 && create && Platform_IsErrorMissing(Platform_GetLastError())) {
    uint32_t error = 0;
    if (!File_CreateDirectoryRecursive(root.c_str(), &error)) {
      Platform_SetLastError(error);
      return -1;
    }
    top = Platform_TreeOpenRoot(root.c_str());
  }
  if (top < 0) return -1;
  int32_t dir = Platform_TreeOpenDirectory(top, folder.c_str(), create);
  // Closing top may change the last error, so the outcome of the walk is read before the close and
  // put back after it.
  uint32_t error = Platform_GetLastError();
  Platform_TreeClose(top);
  Platform_SetLastError(error);
  return dir;
}

bool StoragePath_IsFile(int32_t dir, const std::string &leaf) {
  return Platform_TreeKind(dir, leaf.c_str()) == PLATFORM_TREE_FILE;
}

std::string StoragePath_Join(const std::string &root, const StoragePathName &name, const std::string &leaf) {
  std::string path = root;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + (name.folder.empty() ? "" : name.folder + "/") + leaf;
}

void StoragePath_Collapse(const std::string &root, const std::string &folder_of_file, void *user,
                          void (*removed)(void *user, const char *path)) {
  std::string base = root;
  if (!base.empty() && base.back() != '/') base += '/';
  std::string folder = folder_of_file;
  while (!folder.empty()) {
    size_t slash = folder.rfind('/');
    std::string parent = slash == std::string::npos ? "" : folder.substr(0, slash);
    std::string last = slash == std::string::npos ? folder : folder.substr(slash + 1);
    // The parent is opened anew from the root for each level and closed before the next, so one
    // descriptor is held at a time. For "a/b" the walk removes b in a, then a in the root.
    int32_t dir = StoragePath_OpenFolder(root, parent, false);
    if (dir < 0) return;
    bool gone = Platform_TreeKind(dir, last.c_str()) == PLATFORM_TREE_DIRECTORY &&
                Platform_TreeRemoveDirectory(dir, last.c_str());
    Platform_TreeClose(dir);
    if (!gone) return;
    removed(user, (base + folder).c_str());
    folder = parent;
  }
  // Reached only when no folder is left to remove, which includes a file that lay directly in the
  // root. Trailing separators are dropped, but a root of "/" keeps its one character.
  std::string top = base;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  if (Platform_RemoveDirectory(top.c_str())) removed(user, top.c_str());
}

void StoragePath_LogV(StorageLogFunction log, Storage *storage, const char *module, const char *source_name,
                      const char *format, va_list args) {
  char line[1024 + 256];
  // A line longer than 1279 characters is cut here. The result is then logged through "%s", so
  // that a percent sign in a path is not taken for a format.
  std::vsnprintf(line, sizeof(line), format, args);
  if (log != nullptr && storage != nullptr) log(storage, "%s", line);
  else Debug_Log(LOG_DEBUG, module, __LINE__, 0, "%s %s", source_name, line);
}

uint32_t StoragePath_OsError(uint32_t error) {
  return error != 0 ? error : static_cast<uint32_t>(PLATFORM_ERROR_INVALID_FUNCTION);
}
