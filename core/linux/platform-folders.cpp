// The well-known folders on Linux, after the XDG base-directory and user-dirs
// rules: user data, configuration, state and runtime folders from XDG_*_HOME and
// XDG_RUNTIME_DIR, the desktop, documents and downloads from user-dirs.dirs, and
// fixed system places for the machine-wide folders. Every folder ends in "/".
#include "core/linux/platform.h"
#include "core/linux/platform-internal.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/core.h"

static const char kModule[] = "core/linux/platform";

// The vendor folder below the user's application data.
static const char kVendorFolder[] = "Kavrel Works/";
// The socket folder below the runtime folder; short, as socket paths are limited
// to 107 bytes.
static const char kPipeFolder[] = "kvt-pipe/";

// ---- Helpers -------------------------------------------------------------------

static std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// Copies a folder whole with its trailing "/"; a folder that does not fit is a
// failure and leaves an empty text.
static bool CopyFolder(char *out, int32_t size, const std::string &folder) {
  KVT_CHECK_POINTER(out);
  return Platform_CopyWhole(out, size, WithSlash(folder));
}

static bool Fail(char *out, int32_t size, uint32_t error) {
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  Platform_SetLastError(error);
  return false;
}

// An XDG variable counts only when it holds an absolute path; the standard
// says relative values are invalid and must be ignored.
static std::string AbsoluteEnvironment(const char *name) {
  char value[4096];
  if (!Platform_GetEnvironmentVariable(name, value, sizeof(value))) return std::string();
  if (value[0] != '/') return std::string();
  return value;
}

static bool HomeFolder(std::string *home) {
  std::string value = AbsoluteEnvironment("HOME");
  if (value.empty()) {
    struct passwd entry;
    struct passwd *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
      Platform_SetLastError(PLATFORM_ERROR_PATH_NOT_FOUND);
      return false;
    }
    value = found->pw_dir;
  }
  *home = WithSlash(value);
  return true;
}

// $NAME when set to an absolute path, else the home folder plus the default.
static bool XdgFolder(const char *name, const char *home_default, std::string *folder) {
  std::string value = AbsoluteEnvironment(name);
  if (!value.empty()) {
    *folder = WithSlash(value);
    return true;
  }
  std::string home;
  if (!HomeFolder(&home)) return false;
  *folder = home + home_default;
  return true;
}

// One value of user-dirs.dirs: "$HOME/..." or an absolute path, in double
// quotes with shell escapes. Empty when the value is of any other form.
static std::string UserDirValue(const char *value, const std::string &home) {
  std::string text;
  if (*value == '"') {
    for (value++; *value != '\0' && *value != '"'; value++) {
      if (*value == '\\' && value[1] != '\0') value++;
      text += *value;
    }
    if (*value != '"') return std::string(); // unterminated
  } else {
    while (*value != '\0' && *value != ' ' && *value != '\t' && *value != '\r' && *value != '\n')
      text += *value++;
  }
  if (text.compare(0, 5, "$HOME") == 0 && (text.size() == 5 || text[5] == '/')) {
    std::string rest = text.substr(5);
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    return home + rest;
  }
  if (!text.empty() && text[0] == '/') return text;
  return std::string();
}

// The user folder named by key in user-dirs.dirs (the last assignment wins, as
// the shell reads it), else the home folder plus the default name.
static bool UserDirFolder(const char *key, const char *default_name, std::string *folder) {
  std::string home;
  if (!HomeFolder(&home)) return false;
  *folder = home + default_name;
  std::string config;
  if (!XdgFolder("XDG_CONFIG_HOME", ".config/", &config)) return true;
  std::string path = config + "user-dirs.dirs";
  FILE *file = fopen(path.c_str(), "re");
  if (file == nullptr) return true;
  size_t key_length = strlen(key);
  char line[4096];
  while (fgets(line, sizeof(line), file) != nullptr) {
    const char *p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (strncmp(p, key, key_length) != 0 || p[key_length] != '=') continue;
    std::string value = UserDirValue(p + key_length + 1, home);
    if (!value.empty()) *folder = value;
  }
  fclose(file);
  *folder = WithSlash(*folder);
  return true;
}

// ---- Private folders --------------------------------------------------------------

bool Platform_EnsurePrivateDirectory(const char *path) {
  KVT_CHECK_POINTER(path);
  std::string folder = path;
  // A trailing "/" would make the kernel follow a link in the last place.
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty() || folder[0] != '/') {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return false;
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    Platform_SetLastErrorFromErrno(errno);
    return false;
  }
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link (ELOOP) or something other than a folder (ENOTDIR) is refused.
    Platform_SetLastError(errno == ELOOP || errno == ENOTDIR ? PLATFORM_ERROR_ACCESS_DENIED
                                                             : Platform_ErrorFromErrno(errno));
    return false;
  }
  struct stat info;
  bool ok = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
  if (ok && (info.st_mode & 077) != 0) ok = fchmod(fd, 0700) == 0;
  close(fd);
  if (!ok) {
    KVT_LOG(LOG_WARNING, 0, "Folder is not private to this user (%s)", folder.c_str());
    Platform_SetLastError(PLATFORM_ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

// ---- Runtime, state, temporary --------------------------------------------------------

bool Platform_GetRuntimeDirectory(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  std::string runtime = AbsoluteEnvironment("XDG_RUNTIME_DIR");
  if (!runtime.empty()) {
    if (Platform_EnsurePrivateDirectory(runtime.c_str())) return CopyFolder(out, size, runtime);
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
      KVT_LOG(LOG_WARNING, 0, "XDG_RUNTIME_DIR is not usable, using a folder in /tmp (%s)",
              runtime.c_str());
  }
  // The fallback: a folder of our own in /tmp. /tmp is sticky, so once the
  // folder is ours nobody else can replace it; one owned by someone else is
  // refused.
  char fallback[64];
  snprintf(fallback, sizeof(fallback), "/tmp/kvt-runtime-%u", static_cast<unsigned>(geteuid()));
  if (!Platform_EnsurePrivateDirectory(fallback)) return Fail(out, size, Platform_GetLastError());
  return CopyFolder(out, size, fallback);
}

bool Platform_GetStateDirectory(char *out, int32_t size) {
  std::string folder;
  if (!XdgFolder("XDG_STATE_HOME", ".local/state/", &folder))
    return Fail(out, size, Platform_GetLastError());
  return CopyFolder(out, size, folder);
}

bool Platform_GetTempPath(char *out, int32_t size) {
  std::string folder = AbsoluteEnvironment("TMPDIR");
  if (folder.empty()) folder = "/tmp/";
  return CopyFolder(out, size, folder);
}

// ---- System folders --------------------------------------------------------------------

// The system's programs live in /usr/bin, its "system directory".
bool Platform_GetSystemDirectory(char *out, int32_t size) { return CopyFolder(out, size, "/usr/bin/"); }

// The root of the system directory's file system.
bool Platform_GetSystemDrive(char *out, int32_t size) { return CopyFolder(out, size, "/"); }

// Named pipes become Unix-domain sockets in a private folder of the runtime
// folder; it is made here so that servers and clients find it alike.
bool Platform_GetPipePrefix(char *out, int32_t size) {
  char runtime[1024];
  if (!Platform_GetRuntimeDirectory(runtime, sizeof(runtime)))
    return Fail(out, size, Platform_GetLastError());
  std::string folder = std::string(runtime) + kPipeFolder;
  if (!Platform_EnsurePrivateDirectory(folder.c_str())) return Fail(out, size, Platform_GetLastError());
  return CopyFolder(out, size, folder);
}

bool Platform_GetDownloadsFolder(char *out, int32_t size) {
  std::string folder;
  if (!UserDirFolder("XDG_DOWNLOAD_DIR", "Downloads", &folder))
    return Fail(out, size, Platform_GetLastError());
  return CopyFolder(out, size, folder);
}

// No integrity levels on Linux: the low folder is the user's data folder.
bool Platform_GetLocalAppDataLowFolder(char *out, int32_t size) {
  std::string folder;
  if (!XdgFolder("XDG_DATA_HOME", ".local/share/", &folder))
    return Fail(out, size, Platform_GetLastError());
  return CopyFolder(out, size, folder);
}

// ---- Special folders and the directory resolver ---------------------------------------------

bool Platform_GetSpecialFolder(int32_t type, char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  std::string folder;
  bool found = true;
  switch (type) {
  case PLATFORM_DIRECTORY_USER_START_MENU:
    found = XdgFolder("XDG_DATA_HOME", ".local/share/", &folder);
    folder += "applications/";
    break;
  case PLATFORM_DIRECTORY_COMMON_START_MENU:
    folder = "/usr/local/share/applications/";
    break;
  case PLATFORM_DIRECTORY_PROGRAM_FILES:
  case PLATFORM_DIRECTORY_PROGRAM_FILES32:
  case PLATFORM_DIRECTORY_PROGRAM_FILES64:
    folder = "/opt/";
    break;
  case PLATFORM_DIRECTORY_USER_HOME:
    found = HomeFolder(&folder);
    break;
  case PLATFORM_DIRECTORY_USER_DOCUMENTS:
    found = UserDirFolder("XDG_DOCUMENTS_DIR", "Documents", &folder);
    break;
  case PLATFORM_DIRECTORY_USER_DESKTOP:
    found = UserDirFolder("XDG_DESKTOP_DIR", "Desktop", &folder);
    break;
  case PLATFORM_DIRECTORY_COMMON_DESKTOP: {
    // Linux has no desktop shared by all users.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) KVT_LOG(LOG_DEBUG, 0, "No common desktop folder on this system");
    return Fail(out, size, PLATFORM_ERROR_PATH_NOT_FOUND);
  }
  case PLATFORM_DIRECTORY_USER_APP_DATA:
  case PLATFORM_DIRECTORY_USER_APP_DATA_LOW:
    found = XdgFolder("XDG_DATA_HOME", ".local/share/", &folder);
    break;
  case PLATFORM_DIRECTORY_USER_APP_DATA_ROAMING:
    found = XdgFolder("XDG_CONFIG_HOME", ".config/", &folder);
    break;
  case PLATFORM_DIRECTORY_COMMON_APP_DATA:
    folder = "/var/lib/";
    break;
  case PLATFORM_DIRECTORY_ADMIN_TEMP:
    // The machine's own temporary folder, whatever the user's TMPDIR says.
    folder = "/var/tmp/";
    break;
  default:
    KVT_ABORT("Unsupported directory [Type: %d]", type);
  }
  if (!found) return Fail(out, size, Platform_GetLastError());
  return CopyFolder(out, size, folder);
}

bool Platform_GetDirectory(int32_t type, char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  switch (type) {
  case PLATFORM_DIRECTORY_TEMP:
    return Platform_GetTempPath(out, size);
  case PLATFORM_DIRECTORY_SYSTEM_DIRECTORY:
    return Platform_GetSystemDirectory(out, size);
  case PLATFORM_DIRECTORY_SYSTEM_DRIVE:
    return Platform_GetSystemDrive(out, size);
  case PLATFORM_DIRECTORY_MODULE_PATH:
  case PLATFORM_DIRECTORY_MODULE_APP_PATH:
    return Platform_GetModuleFileName(nullptr, out, size);
  case PLATFORM_DIRECTORY_MODULE_DIRECTORY:
  case PLATFORM_DIRECTORY_MODULE_APP_DIRECTORY:
    return Platform_GetModuleDirectory(nullptr, out, size);
  case PLATFORM_DIRECTORY_MODULE_DLL_PATH:
    return Platform_GetModuleFileName(Platform_GetThisModule(), out, size);
  case PLATFORM_DIRECTORY_MODULE_DLL_DIRECTORY:
    return Platform_GetModuleDirectory(Platform_GetThisModule(), out, size);
  case PLATFORM_DIRECTORY_PIPE_PATH:
    return Platform_GetPipePrefix(out, size);
  case PLATFORM_DIRECTORY_WORKING_DIRECTORY:
    return Platform_GetCurrentDirectory(out, size);
  case PLATFORM_DIRECTORY_USER_DOWNLOADS:
    return Platform_GetDownloadsFolder(out, size);
  default:
    return Platform_GetSpecialFolder(type, out, size);
  }
}

// The program keeps its data and logs in the vendor folder of the user's data
// folder. The module's version strings would name vendor and product; on Linux
// the vendor folder is fixed, so the module does not change the answer.
bool Platform_GetDefaultDataDirectory(PlatformModule module, char *out, int32_t size) {
  (void)module;
  std::string folder;
  if (!XdgFolder("XDG_DATA_HOME", ".local/share/", &folder))
    return Fail(out, size, Platform_GetLastError());
  return CopyFolder(out, size, folder + kVendorFolder);
}
