// Other processes and the program's windows. Processes come from /proc: the
// image path from the exe link, parent and command name from stat. Windows are
// registrations of our own processes in the per-user runtime folder, one small
// file per window, so that any of the program's processes can find another's
// window or ask it to close its windows.
#include "core/linux/platform.h"
#include "core/linux/platform-internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
  unsigned long long start_time = 0;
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
  // Fields from 3 on: state, ppid, pgrp, session, tty, tpgid, flags, minflt,
  // cminflt, majflt, cmajflt, utime, stime, cutime, cstime, priority, nice,
  // threads, itrealvalue, starttime.
  std::vector<std::string> fields;
  size_t position = close_paren + 1;
  while (position < text.size() && fields.size() < 20) {
    while (position < text.size() && text[position] == ' ') position++;
    size_t end = text.find(' ', position);
    if (end == std::string::npos) end = text.size();
    if (end > position) fields.push_back(text.substr(position, end - position));
    position = end;
  }
  if (fields.size() < 20) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return false;
  }
  stat->parent = static_cast<uint32_t>(strtoul(fields[1].c_str(), nullptr, 10));
  stat->start_time = strtoull(fields[19].c_str(), nullptr, 10);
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

// ---- Window registrations ----------------------------------------------------------------
//
// A registration is the file "<pid>-<serial>" in the "kvt-windows" folder of
// the runtime folder (private to the user), written whole by rename:
//   start=<the process's start time in clock ticks>
//   visible=0|1
//   class=<text>
//   title=<text>
// with "\\" and "\n" escaped in the texts. The start time tells a registration
// of a live process from one left by an ended process whose id was reused.

static const char kWindowFolder[] = "kvt-windows/";
static const size_t kWindowFileLimit = 8192;
static std::atomic<uint32_t> g_window_serial{0};

struct WindowRecord {
  PlatformWindow window = 0;
  uint32_t process_id = 0;
  unsigned long long start_time = 0;
  bool visible = false;
  std::string class_name;
  std::string title;
};

static bool WindowFolder(std::string *folder) {
  char runtime[1024];
  if (!Platform_GetRuntimeDirectory(runtime, sizeof(runtime))) return false;
  *folder = std::string(runtime) + kWindowFolder;
  return Platform_EnsurePrivateDirectory(folder->c_str());
}

static std::string WindowFileName(PlatformWindow window) {
  return std::to_string(static_cast<uint32_t>(window >> 32)) + "-" +
         std::to_string(static_cast<uint32_t>(window & 0xFFFFFFFFu));
}

static std::string Escape(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p == '\\') out += "\\\\";
    else if (*p == '\n') out += "\\n";
    else out += *p;
  }
  return out;
}

static std::string Unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      i++;
      out += text[i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

static bool WriteWindowFile(const WindowRecord &record) {
  std::string folder;
  if (!WindowFolder(&folder)) return false;
  std::string text = "start=" + std::to_string(record.start_time) + "\nvisible=" +
                     (record.visible ? "1" : "0") + "\nclass=" + Escape(record.class_name.c_str()) +
                     "\ntitle=" + Escape(record.title.c_str()) + "\n";
  std::string path = folder + WindowFileName(record.window);
  std::string temporary = path + ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Platform_SetLastErrorFromErrno(errno);
    return false;
  }
  bool ok = Platform_WriteHandle(fd, text.data(), static_cast<int32_t>(text.size()), nullptr);
  close(fd);
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    Platform_SetLastErrorFromErrno(errno);
    ok = false;
  }
  if (!ok) unlink(temporary.c_str());
  return ok;
}

// Reads a registration; false for a malformed one.
static bool ReadWindowFile(const std::string &folder, const char *name, WindowRecord *record) {
  uint32_t process_id = 0, serial = 0;
  char extra;
  if (sscanf(name, "%u-%u%c", &process_id, &serial, &extra) != 2 || process_id == 0) return false;
  int fd = open((folder + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[4096];
  ssize_t got;
  while (text.size() <= kWindowFileLimit && (got = read(fd, buffer, sizeof(buffer))) > 0)
    text.append(buffer, static_cast<size_t>(got));
  close(fd);
  if (text.size() > kWindowFileLimit) return false;
  record->window = (static_cast<uint64_t>(process_id) << 32) | serial;
  record->process_id = process_id;
  bool has_start = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (key == "start") {
      record->start_time = strtoull(value.c_str(), nullptr, 10);
      has_start = true;
    } else if (key == "visible") {
      record->visible = value == "1";
    } else if (key == "class") {
      record->class_name = Unescape(value);
    } else if (key == "title") {
      record->title = Unescape(value);
    }
  }
  return has_start;
}

// True while the registering process runs (the same process: the id and its
// start time agree).
static bool RegistrationIsLive(const WindowRecord &record) {
  ProcStat stat;
  return ReadProcStat(record.process_id, &stat) && stat.start_time == record.start_time;
}

// Every live registration, oldest serial first per process; files of ended
// processes and malformed files are removed on the way.
static std::vector<WindowRecord> LiveWindows() {
  std::vector<WindowRecord> records;
  std::string folder;
  if (!WindowFolder(&folder)) return records;
  DIR *listing = opendir(folder.c_str());
  if (listing == nullptr) return records;
  while (struct dirent *item = readdir(listing)) {
    if (item->d_name[0] == '.') continue;
    size_t length = strlen(item->d_name);
    if (length > 4 && strcmp(item->d_name + length - 4, ".tmp") == 0) continue; // being written
    WindowRecord record;
    if (!ReadWindowFile(folder, item->d_name, &record)) {
      // A half-written file of a live writer has a ".tmp" name; anything else
      // unreadable here is debris.
      unlink((folder + item->d_name).c_str());
      continue;
    }
    if (!RegistrationIsLive(record)) {
      unlink((folder + item->d_name).c_str());
      continue;
    }
    records.push_back(std::move(record));
  }
  closedir(listing);
  std::sort(records.begin(), records.end(),
            [](const WindowRecord &a, const WindowRecord &b) { return a.window < b.window; });
  return records;
}

bool Platform_RegisterWindow(const char *class_name, const char *title, bool visible,
                             PlatformWindow *window) {
  KVT_CHECK_POINTER(class_name);
  KVT_CHECK_POINTER(window);
  *window = 0;
  WindowRecord record;
  record.process_id = Platform_GetProcessId();
  ProcStat stat;
  if (!ReadProcStat(record.process_id, &stat)) return false;
  record.start_time = stat.start_time;
  record.visible = visible;
  record.class_name = class_name;
  record.title = title != nullptr ? title : "";
  uint32_t serial = g_window_serial.fetch_add(1) + 1;
  record.window = (static_cast<uint64_t>(record.process_id) << 32) | serial;
  if (!WriteWindowFile(record)) {
    KVT_LOG(LOG_DEBUG, 0, "Unable to register window (%s) [LE: %d]", class_name,
            static_cast<int>(Platform_GetLastError()));
    return false;
  }
  *window = record.window;
  return true;
}

bool Platform_UpdateWindow(PlatformWindow window, const char *title, bool visible) {
  std::string folder;
  WindowRecord record;
  if (static_cast<uint32_t>(window >> 32) != Platform_GetProcessId() || !WindowFolder(&folder) ||
      !ReadWindowFile(folder, WindowFileName(window).c_str(), &record)) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return false;
  }
  record.title = title != nullptr ? title : "";
  record.visible = visible;
  return WriteWindowFile(record);
}

bool Platform_UnregisterWindow(PlatformWindow window) {
  std::string folder;
  if (static_cast<uint32_t>(window >> 32) != Platform_GetProcessId() || !WindowFolder(&folder)) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return false;
  }
  if (unlink((folder + WindowFileName(window)).c_str()) != 0) {
    Platform_SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool Platform_CloseProcessWindows(uint32_t process_id) {
  bool found = false;
  for (const WindowRecord &record : LiveWindows()) found = found || record.process_id == process_id;
  if (!found) return false;
  // The process's console control handler turns this into a shutdown event,
  // on which it closes its windows.
  if (kill(static_cast<pid_t>(process_id), SIGTERM) != 0) {
    Platform_SetLastErrorFromErrno(errno);
    KVT_LOG(LOG_DEBUG, 0, "Unable to ask process %u to close its windows [LE: %d]", process_id,
            static_cast<int>(Platform_GetLastError()));
  }
  return true;
}

bool Platform_FindWindow(const char *title_pattern, const char *class_pattern, bool visible_only,
                         PlatformWindow *window) {
  if (window != nullptr) *window = 0;
  bool use_class = class_pattern != nullptr && class_pattern[0] != '\0';
  bool use_title = title_pattern != nullptr;
  for (const WindowRecord &record : LiveWindows()) {
    if (visible_only && !record.visible) continue;
    bool match = use_class && String_MatchWildcard(record.class_name.c_str(), class_pattern);
    if (!match && use_title) match = String_MatchWildcard(record.title.c_str(), title_pattern);
    if (match) {
      if (window != nullptr) *window = record.window;
      return true;
    }
  }
  return false;
}
