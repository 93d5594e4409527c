// Other processes, from /proc: the image path from the exe link, parent and
// command name from stat. Their windows are read from the X server
// (platform-x11.cpp).
#include "core/linux/platform.h"
#include "core/linux/platform-internal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/str.h"

static const char kModule[] = "core/linux/platform-query";

// ---- /proc -------------------------------------------------------------------------


// The facts of /proc/<pid>/stat this layer uses. The command name sits in
// parentheses and may itself hold blanks and parentheses, so the fields after
// it are found from the last ')'.
struct ProcStat {
  std::string command;
  uint32_t parent = 0;
};

static bool ReadProcStat(uint32_t process_id, ProcStat *stat) {
  std::string text;
  std::string stat_path = "/proc/" + std::to_string(process_id) + "/stat";
  if (!Platform_ReadSmallFile(stat_path.c_str(), &text, 4096)) return false;
  size_t open_paren = text.find('(');
  size_t close_paren = text.rfind(')');
  if (open_paren == std::string::npos || close_paren == std::string::npos ||
      close_paren < open_paren) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return false;
  }
  stat->command = text.substr(open_paren + 1, close_paren - open_paren - 1);
  // Fields from 3 on: state, ppid, ...
  std::vector<std::string> fields;
  size_t position = close_paren + 1;
  while (position < text.size() && fields.size() < 2) {
    while (position < text.size() && text[position] == ' ') position++;
    size_t end = text.find(' ', position);
    if (end == std::string::npos) end = text.size();
    if (end > position) fields.push_back(text.substr(position, end - position));
    position = end;
  }
  if (fields.size() < 2) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return false;
  }
  stat->parent = static_cast<uint32_t>(strtoul(fields[1].c_str(), nullptr, 10));
  return true;
}

static bool IsProcessId(const char *name, uint32_t *process_id) {
  if (*name == '\0') return false;
  unsigned long value = 0;
  for (const char *p = name; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    if (value > UINT32_MAX) return false;
  }
  *process_id = static_cast<uint32_t>(value);
  return value != 0;
}

// ---- Image paths --------------------------------------------------------------------

bool Platform_GetProcessImagePath(uint32_t process_id, char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  if (process_id == 0) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string link = "/proc/" + std::to_string(process_id) + "/exe";
  char target[PATH_MAX + 32];
  ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
  if (length <= 0) {
    // Kernel threads have no image; other users' processes are closed to us.
    Platform_SetLastError(length == 0 ? PLATFORM_ERROR_FILE_NOT_FOUND
                                      : Platform_ErrorFromErrno(errno));
    return false;
  }
  target[length] = '\0';
  std::string path = target;
  // An image that was replaced or removed while it runs is still its image.
  static const char kDeleted[] = " (deleted)";
  size_t suffix = sizeof(kDeleted) - 1;
  struct stat info;
  if (path.size() > suffix && path.compare(path.size() - suffix, suffix, kDeleted) == 0 &&
      lstat(path.c_str(), &info) != 0)
    path.resize(path.size() - suffix);
  return Platform_CopyWhole(out, size, path);
}

bool Platform_IsProcessOfCurrentUser(uint32_t process_id) {
  if (process_id == 0) return false;
  std::string entry = "/proc/" + std::to_string(process_id);
  struct stat info;
  return stat(entry.c_str(), &info) == 0 && info.st_uid == geteuid();
}

bool Platform_DevicePathToDrivePath(const char *device_path, char *out, int32_t size) {
  KVT_CHECK_POINTER(device_path);
  KVT_CHECK_POINTER(out);
  if (device_path[0] != '/') {
    if (size > 0) out[0] = '\0';
    Platform_SetLastError(PLATFORM_ERROR_PATH_NOT_FOUND);
    return false;
  }
  return Platform_CopyWhole(out, size, device_path);
}

uint32_t Platform_GetProcessParentInfo(uint32_t process_id) {
  ProcStat stat;
  if (process_id == 0 || !ReadProcStat(process_id, &stat)) return 0;
  return stat.parent;
}

// ---- The process list ----------------------------------------------------------------

bool Platform_FillProcessEntry(PlatformEntry *entry, uint32_t process_id) {
  KVT_CHECK_POINTER(entry);
  memset(entry, 0, sizeof(*entry));
  entry->ProcessId = process_id;
  ProcStat stat;
  if (ReadProcStat(process_id, &stat)) {
    entry->ParentProcessId = stat.parent;
    String_Copy(entry->ShortName, stat.command.c_str(), sizeof(entry->ShortName));
  }
  Platform_GetProcessImagePath(process_id, entry->Name, sizeof(entry->Name));
  return true;
}

// Reads the next process id of the /proc listing; false at its end.
static bool NextProcessId(DIR *folder, uint32_t *process_id) {
  while (struct dirent *item = readdir(folder)) {
    if (IsProcessId(item->d_name, process_id)) return true;
  }
  Platform_SetLastError(18); // no more files
  return false;
}

bool Platform_ProcessListFirst(PlatformEntry *entry, PlatformProcessList *list) {
  KVT_CHECK_POINTER(entry);
  KVT_CHECK_POINTER(list);
  *list = nullptr;
  DIR *folder = opendir("/proc");
  if (folder == nullptr) {
    Platform_SetLastErrorFromErrno(errno);
    return false;
  }
  *list = folder;
  if (!Platform_ProcessListNext(*list, entry)) {
    Platform_ProcessListClose(list);
    return false;
  }
  return true;
}

bool Platform_ProcessListNext(PlatformProcessList list, PlatformEntry *entry) {
  KVT_CHECK_POINTER(list);
  KVT_CHECK_POINTER(entry);
  uint32_t process_id;
  if (!NextProcessId(static_cast<DIR *>(list), &process_id)) return false;
  return Platform_FillProcessEntry(entry, process_id);
}

bool Platform_ProcessListClose(PlatformProcessList *list) {
  KVT_CHECK_POINTER(list);
  if (*list != nullptr) closedir(static_cast<DIR *>(*list));
  *list = nullptr;
  return true;
}

bool Platform_FindProcessByName(const char *pattern, int32_t *process_id) {
  KVT_CHECK_POINTER(pattern);
  KVT_CHECK_POINTER(process_id);
  *process_id = -1;
  PlatformEntry entry;
  PlatformProcessList list = nullptr;
  bool found = false;
  for (bool more = Platform_ProcessListFirst(&entry, &list); more && !found;
       more = Platform_ProcessListNext(list, &entry)) {
    if (entry.Name[0] == '\0') continue;
    const char *name = strrchr(entry.Name, '/');
    name = name != nullptr ? name + 1 : entry.Name;
    if (String_MatchWildcardIgnoreCase(entry.Name, pattern) ||
        String_MatchWildcardIgnoreCase(name, pattern)) {
      *process_id = static_cast<int32_t>(entry.ProcessId);
      found = true;
    }
  }
  Platform_ProcessListClose(&list);
  return found;
}
