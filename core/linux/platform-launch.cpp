// Launching other programs on Linux: posix_spawn with argv arrays, pkexec for
// elevation, setpriv to drop from root to the desktop user, xdg-open for
// documents. The child inherits exactly the descriptors it is given.
#include "core/linux/platform-launch.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/linux/platform-internal.h"
#include "core/linux/platform-pipe.h"

extern char **environ;

static const char kModule[] = "core/linux/platform-launch";

namespace {

const char kDefaultElevationCommand[] = "/usr/bin/pkexec";
const char kDefaultShellOpenCommand[] = "/usr/bin/xdg-open";
const char kSetpriv[] = "/usr/bin/setpriv";
const char kSeatFile[] = "/run/systemd/seats/seat0";
// How long the document opener is given to hand the document over.
const int kShellOpenWaitMs = 10000;
// The system's "no application is associated" error.
const uint32_t kErrorNoAssociation = 1155;

struct LaunchState {
  std::mutex lock;
  std::string elevation_command = kDefaultElevationCommand;
  std::string shell_open_command = kDefaultShellOpenCommand;
};

LaunchState g_launch;

// Lines about services this system lacks are worth one mention per process.
void LogOnce(std::atomic<bool> &said, const char *format, const char *detail) {
  if (said.exchange(true)) return;
  KVT_LOG(LOG_DEBUG, 0, format, detail);
}

std::string Setting(const std::string &value) {
  std::lock_guard<std::mutex> guard(g_launch.lock);
  return value;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A path enclosed in a matching pair of double or single quotes names the
// path inside them.
std::string Unenclosed(const char *path) {
  size_t length = strlen(path);
  if (length >= 2 && (path[0] == '"' || path[0] == '\'') && path[length - 1] == path[0])
    return std::string(path + 1, length - 2);
  return path;
}

// A descriptor above the standard ones, close-on-exec, so that the child's
// file actions can put it anywhere without overwriting another source.
int HighCopy(int fd) { return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 10); }

// The child's environment with some names replaced (name=value entries).
std::vector<std::string> EnvironmentWith(const std::vector<std::string> &replace) {
  std::vector<std::string> result;
  for (char **entry = environ; entry != nullptr && *entry != nullptr; entry++) {
    const char *equals = strchr(*entry, '=');
    size_t name_length = equals != nullptr ? static_cast<size_t>(equals - *entry) : strlen(*entry);
    bool replaced = false;
    for (const std::string &r : replace) {
      if (r.compare(0, name_length + 1, std::string(*entry, name_length) + "=") == 0) replaced = true;
    }
    if (!replaced) result.emplace_back(*entry);
  }
  for (const std::string &r : replace) result.push_back(r);
  return result;
}

// One spawn: argv[0] is what the child sees as its name; path the file run
// (looked up in PATH when it holds no "/").
struct SpawnRequest {
  std::string path;
  std::vector<std::string> argv;
  std::string directory;
  const int *stdio = nullptr;               // three descriptors or NULL
  bool inherit_only_listed = true;          // close every other descriptor in the child
  int program = -1;                         // handed down as descriptor 3 when set
  int extra = -1;                           // handed down after the program's descriptor
  bool run_program = true;                  // run descriptor 3 in place of path
  const std::vector<std::string> *environment = nullptr; // NULL: ours
};

// Starts the child; on success a process handle for it. The error (system
// numbers) is the last error on failure.
bool Spawn(const SpawnRequest &request, PlatformHandle *process) {
  *process = nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);

  // Signal dispositions and mask of the child start from the defaults: a
  // program must not inherit our ignored SIGPIPE or blocked signals.
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<int> copies;
  bool ok = true;
  int error = 0;
  if (request.stdio != nullptr) {
    for (int slot = 0; slot < 3; slot++) {
      if (request.stdio[slot] < 0) {
        posix_spawn_file_actions_addopen(&actions, slot, "/dev/null", slot == 0 ? O_RDONLY : O_WRONLY,
                                         0);
        continue;
      }
      int copy = HighCopy(request.stdio[slot]);
      if (copy < 0) {
        ok = false;
        error = errno;
        break;
      }
      copies.push_back(copy);
      posix_spawn_file_actions_adddup2(&actions, copy, slot);
    }
  }
  std::string path = request.path;
  if (ok && request.program >= 0) {
    int copy = HighCopy(request.program);
    if (copy < 0) {
      ok = false;
      error = errno;
    } else {
      copies.push_back(copy);
      // Descriptor 3 stays open across the exec, so that an interpreter
      // started for a script can still open it by its name.
      posix_spawn_file_actions_adddup2(&actions, copy, 3);
      if (request.run_program) path = "/proc/self/fd/3";
    }
  }
  int first_closed = request.program >= 0 ? 4 : 3;
  if (ok && request.extra >= 0) {
    int copy = HighCopy(request.extra);
    if (copy < 0) {
      ok = false;
      error = errno;
    } else {
      copies.push_back(copy);
      posix_spawn_file_actions_adddup2(&actions, copy, first_closed);
      first_closed++;
    }
  }
  if (ok && request.inherit_only_listed)
    posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);
  if (ok && !request.directory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, request.directory.c_str());

  std::vector<char *> argv;
  for (const std::string &a : request.argv) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char *> envp;
  if (request.environment != nullptr) {
    for (const std::string &e : *request.environment) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
  }
  char **environment = request.environment != nullptr ? envp.data() : environ;

  pid_t pid = -1;
  if (ok) {
    bool search = path.find('/') == std::string::npos;
    error = search ? posix_spawnp(&pid, path.c_str(), &actions, &attributes, argv.data(), environment)
                   : posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environment);
    ok = error == 0;
  }
  for (int copy : copies) close(copy);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (!ok) {
    Platform_SetLastErrorFromErrno(error);
    return false;
  }
  if (!Platform_OpenSpawnedChild(static_cast<uint32_t>(pid), process)) {
    // Without a handle nobody could watch or reap the child: end it.
    uint32_t last = Platform_GetLastError();
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    Platform_SetLastError(last);
    return false;
  }
  return true;
}

// The program and its arguments as an argv array.
std::vector<std::string> CommandOf(const char *application, const char *arguments,
                                   std::string *path) {
  std::vector<std::string> argv;
  std::string program = Unenclosed(application);
  if (!program.empty()) {
    argv.push_back(program);
    std::vector<std::string> rest = Platform_SplitArguments(arguments, false);
    argv.insert(argv.end(), rest.begin(), rest.end());
  } else {
    argv = Platform_SplitArguments(arguments, true);
  }
  *path = argv.empty() ? std::string() : argv[0];
  return argv;
}

bool LaunchFailed(const char *launcher, const char *application) {
  uint32_t error = Platform_GetLastError();
  KVT_LOG(LOG_ERROR, 0, "%s failed to execute (%s) [LE: %d]", launcher, application,
          static_cast<int>(error));
  Platform_SetLastError(error);
  return false;
}

bool ReadUidVariable(const char *name, uint32_t *uid) {
  const char *text = getenv(name);
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long value = strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0 || value > 0x7fffffffUL) return false;
  *uid = static_cast<uint32_t>(value);
  return true;
}

// The group and the passwd facts of a user; false when the user has no entry.
bool LookUpUser(uint32_t uid, uint32_t *gid, std::string *name, std::string *home) {
  struct passwd entry;
  struct passwd *found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr)
    return false;
  *gid = found->pw_gid;
  if (name != nullptr) *name = found->pw_name;
  if (home != nullptr) *home = found->pw_dir;
  return true;
}

// The user a root process was raised from.
bool DesktopUserOfRoot(PlatformToken *token) {
  uint32_t uid = 0;
  if (!ReadUidVariable("PKEXEC_UID", &uid) && !ReadUidVariable("SUDO_UID", &uid)) return false;
  uint32_t gid = 0;
  if (!LookUpUser(uid, &gid, nullptr, nullptr)) {
    // sudo also says the group; a user without a passwd entry keeps that.
    uint32_t sudo_gid = 0;
    gid = ReadUidVariable("SUDO_GID", &sudo_gid) ? sudo_gid : uid;
  }
  token->uid = uid;
  token->gid = gid;
  return true;
}

// The argv prefix that makes the child drop from root to the token's user,
// and the environment that goes with that user.
std::vector<std::string> DropPrefix(const PlatformToken &token, std::vector<std::string> *environment) {
  std::string name;
  std::string home;
  uint32_t gid = 0;
  bool known = LookUpUser(token.uid, &gid, &name, &home);
  std::vector<std::string> prefix = {kSetpriv, "--reuid=" + std::to_string(token.uid),
                                     "--regid=" + std::to_string(token.gid),
                                     known ? "--init-groups" : "--clear-groups", "--"};
  std::vector<std::string> replace;
  if (known) replace = {"HOME=" + home, "USER=" + name, "LOGNAME=" + name};
  *environment = EnvironmentWith(replace);
  return prefix;
}

std::atomic<bool> g_said_no_desktop_user{false};
std::atomic<bool> g_said_no_layers{false};
std::atomic<bool> g_said_no_manifest{false};
std::atomic<bool> g_said_no_shell_objects{false};

} // namespace

bool Platform_GetElevatingUser(uint32_t *uid) {
  KVT_CHECK_POINTER(uid);
  PlatformToken token{};
  if (geteuid() != 0 || !DesktopUserOfRoot(&token) || token.uid == 0) return false;
  *uid = token.uid;
  return true;
}

// ---- Pieces ------------------------------------------------------------------------

int32_t Platform_ShowCommandFromFlags(uint32_t flags) {
  if (flags & PLATFORM_EXECUTE_HIDDEN) return PLATFORM_SW_HIDE;
  if (flags & PLATFORM_EXECUTE_MAXIMIZED) return PLATFORM_SW_SHOWMAXIMIZED;
  if (flags & PLATFORM_EXECUTE_MINIMIZED) return PLATFORM_SW_SHOWMINIMIZED;
  return PLATFORM_SW_SHOW;
}

std::vector<std::string> Platform_SplitArguments(const char *text, bool first_is_program) {
  KVT_CHECK_POINTER(text);
  std::vector<std::string> result;
  const char *p = text;
  if (first_is_program) {
    while (IsBlank(*p)) p++;
    if (*p != '\0') {
      // The program name: quotes group, backslashes are path separators.
      std::string token;
      bool quoted = false;
      for (; *p != '\0' && (quoted || !IsBlank(*p)); p++) {
        if (*p == '"')
          quoted = !quoted;
        else
          token += *p;
      }
      result.push_back(token);
    }
  }
  for (;;) {
    while (IsBlank(*p)) p++;
    if (*p == '\0') break;
    std::string token;
    bool quoted = false;
    while (*p != '\0' && (quoted || !IsBlank(*p))) {
      if (*p == '\\') {
        size_t backslashes = 0;
        while (*p == '\\') {
          backslashes++;
          p++;
        }
        if (*p == '"') {
          token.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            token += '"';
            p++;
          }
          // An even count leaves the quote to group, below.
        } else {
          token.append(backslashes, '\\');
        }
        continue;
      }
      if (*p == '"') {
        if (quoted && p[1] == '"') {
          token += '"';
          p += 2;
          continue;
        }
        quoted = !quoted;
        p++;
        continue;
      }
      token += *p++;
    }
    result.push_back(token);
  }
  return result;
}

struct PlatformAttributeList {
  int32_t count;
  int handles[3];
};

bool Platform_CreateHandleListAttribute(PlatformAttributeList **list, const int *handles,
                                        int32_t count) {
  KVT_CHECK_POINTER(list);
  *list = nullptr;
  if (count <= 0) return true;
  KVT_CHECK_POINTER(handles);
  if (count > 3) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return false;
  }
  for (int32_t i = 0; i < count; i++) {
    if (fcntl(handles[i], F_GETFD) < 0) {
      Platform_SetLastErrorFromErrno(errno);
      return false;
    }
  }
  PlatformAttributeList *made =
      static_cast<PlatformAttributeList *>(KVT_ALLOC(sizeof(PlatformAttributeList), MEMORY_ZERO));
  made->count = count;
  for (int32_t i = 0; i < count; i++) made->handles[i] = handles[i];
  *list = made;
  return true;
}

bool Platform_FreeHandleListAttribute(PlatformAttributeList **list) {
  KVT_CHECK_POINTER(list);
  if (*list != nullptr) KVT_FREE(*list);
  *list = nullptr;
  return true;
}

// ---- Settings -------------------------------------------------------------------------

static bool SetCommand(std::string *slot, const char *path, const char *fallback) {
  std::lock_guard<std::mutex> guard(g_launch.lock);
  *slot = (path == nullptr || path[0] == '\0') ? fallback : path;
  return true;
}

static bool GetCommand(const std::string &slot, char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  return Platform_CopyWhole(out, size, Setting(slot));
}

bool Platform_SetElevationCommand(const char *path) {
  return SetCommand(&g_launch.elevation_command, path, kDefaultElevationCommand);
}

bool Platform_GetElevationCommand(char *out, int32_t size) {
  return GetCommand(g_launch.elevation_command, out, size);
}

bool Platform_SetShellOpenCommand(const char *path) {
  return SetCommand(&g_launch.shell_open_command, path, kDefaultShellOpenCommand);
}

bool Platform_GetShellOpenCommand(char *out, int32_t size) {
  return GetCommand(g_launch.shell_open_command, out, size);
}

// ---- Identities and privileges -------------------------------------------------------

bool Platform_IsLocalSystem(bool *flag) {
  KVT_CHECK_POINTER(flag);
  PlatformToken raised_from;
  *flag = getuid() == 0 && geteuid() == 0 && !DesktopUserOfRoot(&raised_from);
  return true;
}

bool Platform_GetShellUserToken(PlatformToken *token) {
  KVT_CHECK_POINTER(token);
  FILE *file = fopen(kSeatFile, "re");
  if (file == nullptr) return false;
  char line[256];
  bool found = false;
  while (!found && fgets(line, sizeof(line), file) != nullptr) {
    if (strncmp(line, "ACTIVE_UID=", 11) != 0) continue;
    char *end = nullptr;
    errno = 0;
    unsigned long uid = strtoul(line + 11, &end, 10);
    if (errno != 0 || end == line + 11 || uid > 0x7fffffffUL) break;
    uint32_t gid = 0;
    if (!LookUpUser(static_cast<uint32_t>(uid), &gid, nullptr, nullptr)) break;
    token->uid = static_cast<uint32_t>(uid);
    token->gid = gid;
    found = true;
  }
  fclose(file);
  return found;
}

bool Platform_GetRestrictedToken(PlatformToken *token) {
  KVT_CHECK_POINTER(token);
  bool local_system = false;
  Platform_IsLocalSystem(&local_system);
  if (local_system && Platform_GetShellUserToken(token)) return true;
  if (geteuid() != 0) {
    token->uid = static_cast<uint32_t>(getuid());
    token->gid = static_cast<uint32_t>(getgid());
    return true;
  }
  if (DesktopUserOfRoot(token)) return true;
  Platform_SetLastError(PLATFORM_ERROR_NOT_SUPPORTED);
  KVT_LOG(LOG_ERROR, 0, "Get restricted token failed (%d)", static_cast<int>(PLATFORM_ERROR_NOT_SUPPORTED));
  return false;
}

bool Platform_GetRaisingUserHome(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string home;
  if (!Platform_GetElevatingUser(&uid) || !LookUpUser(uid, &gid, nullptr, &home) ||
      home.empty() || home[0] != '/') {
    Platform_SetLastError(PLATFORM_ERROR_PATH_NOT_FOUND);
    return false;
  }
  return Platform_CopyWhole(out, size, home);
}

bool Platform_HasRunAsAdminLayer(const char *application) {
  KVT_CHECK_POINTER(application);
  LogOnce(g_said_no_layers, "No compatibility layers on this system (%s)", application);
  return false;
}

bool Platform_ManifestRequiresAdministrator(const char *path) {
  KVT_CHECK_POINTER(path);
  LogOnce(g_said_no_manifest, "No application manifests on this system (%s)", path);
  return false;
}

bool Platform_EnablePrivilege(int32_t privilege) {
  int capability;
  if (privilege == 1)
    capability = CAP_SYS_PTRACE;
  else if (privilege == 2)
    capability = CAP_SYS_BOOT;
  else
    return false;
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) {
    KVT_LOG(LOG_DEBUG, 0, "Failed to get process token for debug privileges (%d)",
            static_cast<int>(Platform_SetLastErrorFromErrno(errno)));
    return false;
  }
  uint32_t bit = 1u << (capability % 32);
  __user_cap_data_struct &word = data[capability / 32];
  if ((word.permitted & bit) == 0) {
    Platform_SetLastError(PLATFORM_ERROR_ACCESS_DENIED);
    KVT_LOG(LOG_DEBUG, 0, "Failed to lookup privilege (%d)", static_cast<int>(PLATFORM_ERROR_ACCESS_DENIED));
    return false;
  }
  word.effective |= bit;
  if (syscall(SYS_capset, &header, data) != 0) {
    KVT_LOG(LOG_DEBUG, 0, "Failed to adjust token privileges for debug (%d)",
            static_cast<int>(Platform_SetLastErrorFromErrno(errno)));
    return false;
  }
  return true;
}

bool Platform_GetShellWindowDispatch(const void *interface_id, void **interface) {
  KVT_CHECK_POINTER(interface_id);
  KVT_CHECK_POINTER(interface);
  *interface = nullptr;
  LogOnce(g_said_no_shell_objects, "No desktop shell automation objects on this system%s", "");
  return false;
}

bool Platform_GetShellViewDispatch(const void *interface_id, void **interface) {
  return Platform_GetShellWindowDispatch(interface_id, interface);
}

// ---- Launchers ------------------------------------------------------------------------

// The child holds its copies of the pipes' child ends now; ours go, so that
// the pipes break when the child (and whatever it handed them to) is done. A
// pipe given for two streams is closed once; a named pipe has no child end.
static void ReleaseChildEnds(PlatformLaunchOptions *options) {
  for (int slot = 0; slot < 3; slot++) {
    PlatformPipe *pipe = options->pipes[slot];
    if (pipe == nullptr) continue;
    bool seen = false;
    for (int earlier = 0; earlier < slot; earlier++) seen = seen || options->pipes[earlier] == pipe;
    if (!seen) PlatformPipe_CloseChildEnd(pipe);
  }
}

static void CheckLaunchArguments(const char *application, const char *arguments,
                                 const char *directory, PlatformHandle *process) {
  KVT_CHECK_POINTER(application);
  KVT_CHECK_POINTER(arguments);
  KVT_CHECK_POINTER(directory);
  KVT_CHECK_POINTER(process);
  *process = nullptr;
}

// The child's three streams: a pipe's child end, else the descriptor given.
static bool ChildStreams(const PlatformLaunchOptions *options, int stdio[3]) {
  if (options == nullptr) return true;
  for (int slot = 0; slot < 3; slot++) {
    stdio[slot] = options->stdio[slot];
    if (options->pipes[slot] == nullptr) continue;
    stdio[slot] = PlatformPipe_GetHandle(options->pipes[slot]);
    if (stdio[slot] < 0) {
      // Its end went to an earlier child: this one would get no stream.
      Platform_SetLastError(PLATFORM_ERROR_INVALID_HANDLE);
      return false;
    }
  }
  return true;
}

// A launch with our rights, or with a drop to a user when prefix is given;
// extra is a further descriptor the child receives (-1 for none).
static bool LaunchDirect(const char *application, const char *arguments, const char *directory,
                         PlatformLaunchOptions *options, const std::vector<std::string> *prefix,
                         const std::vector<std::string> *environment, int extra,
                         PlatformHandle *process) {
  SpawnRequest request;
  std::string program;
  std::vector<std::string> argv = CommandOf(application, arguments, &program);
  if (program.empty()) {
    Platform_SetLastError(PLATFORM_ERROR_FILE_NOT_FOUND);
    return false;
  }
  request.directory = directory;
  request.environment = environment;
  if (options != nullptr) {
    options->through_elevation_command = false;
    request.program = options->program;
  }

  int stdio[3] = {-1, -1, -1};
  if (!ChildStreams(options, stdio)) return false;
  request.extra = extra;
  // The descriptors the child inherits, in the order stdin, stdout, stderr.
  int listed[3];
  int32_t count = 0;
  for (int slot = 0; slot < 3; slot++) {
    if (stdio[slot] >= 0) listed[count++] = stdio[slot];
  }
  bool any = count > 0;
  PlatformAttributeList *list = nullptr;
  if (!Platform_CreateHandleListAttribute(&list, listed, count)) {
    KVT_LOG(LOG_ERROR, 0,
            "Could not initialize attributes for process and thread creation. All handles will "
            "be inherited by a child process.");
    request.inherit_only_listed = false;
  }
  Platform_FreeHandleListAttribute(&list);
  if (any) request.stdio = stdio;

  if (prefix != nullptr) {
    // The dropping helper runs the program by path; a checked descriptor is
    // named through the child's own descriptor table, which the helper keeps.
    request.path = (*prefix)[0];
    request.argv = *prefix;
    request.argv.push_back(request.program >= 0 ? "/proc/self/fd/3" : program);
    request.argv.insert(request.argv.end(), argv.begin() + 1, argv.end());
    request.run_program = false;
  } else {
    request.path = program;
    request.argv = argv;
  }
  if (!Spawn(request, process)) return false;
  if (options != nullptr) ReleaseChildEnds(options);
  return true;
}

bool Platform_ExecuteNormal(const char *application, const char *arguments, const char *directory,
                            uint32_t flags, PlatformLaunchOptions *options,
                            PlatformHandle *process) {
  CheckLaunchArguments(application, arguments, directory, process);
  (void)Platform_ShowCommandFromFlags(flags); // windows are the program's own business here
  if (!LaunchDirect(application, arguments, directory, options, nullptr, nullptr, -1, process))
    return LaunchFailed("Platform_ExecuteNormal", application);
  return true;
}

bool Platform_ExecuteDowngrade(const char *application, const char *arguments,
                               const char *directory, uint32_t flags, PlatformLaunchOptions *options,
                               PlatformHandle *process) {
  CheckLaunchArguments(application, arguments, directory, process);
  (void)flags;
  PlatformToken token;
  bool have_token = Platform_GetRestrictedToken(&token);
  if (!have_token || geteuid() != 0 || token.uid == 0) {
    if (!have_token) {
      // A root session nobody raised has no other user to become.
      LogOnce(g_said_no_desktop_user, "No desktop user to start programs as; starting %s with the current rights",
              application);
    }
    if (!LaunchDirect(application, arguments, directory, options, nullptr, nullptr, -1, process))
      return LaunchFailed("Platform_ExecuteDowngrade", application);
    return true;
  }
  std::vector<std::string> environment;
  std::vector<std::string> prefix = DropPrefix(token, &environment);
  if (!LaunchDirect(application, arguments, directory, options, &prefix, &environment, -1, process))
    return LaunchFailed("Platform_ExecuteDowngrade", application);
  return true;
}

bool Platform_ExecuteElevated(const char *application, const char *arguments,
                              const char *directory, uint32_t flags, PlatformLaunchOptions *options,
                              PlatformHandle *process) {
  CheckLaunchArguments(application, arguments, directory, process);
  (void)flags;
  // Streams only for callers that ask: the system's elevated starts have none.
  bool with_streams = options != nullptr && options->elevated_streams;
  PlatformLaunchOptions bare;
  if (options != nullptr) bare.program = options->program;
  PlatformLaunchOptions *given = with_streams ? options : &bare;
  if (geteuid() == 0) {
    if (!LaunchDirect(application, arguments, directory, given, nullptr, nullptr, given->extra,
                      process))
      return LaunchFailed("Platform_ExecuteElevated", application);
    if (options != nullptr) options->through_elevation_command = false;
    return true;
  }
  int stdio[3] = {-1, -1, -1};
  if (!ChildStreams(given, stdio)) return LaunchFailed("Platform_ExecuteElevated", application);
  std::string program;
  std::vector<std::string> argv = CommandOf(application, arguments, &program);
  if (program.empty()) {
    Platform_SetLastError(PLATFORM_ERROR_FILE_NOT_FOUND);
    return LaunchFailed("Platform_ExecuteElevated", application);
  }
  SpawnRequest request;
  request.path = Setting(g_launch.elevation_command);
  request.argv.push_back(request.path);
  if (bare.program >= 0) {
    // The elevated program starts in another process tree, which reaches the
    // checked file through this process's descriptor table.
    program = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(bare.program);
  }
  request.argv.push_back(program);
  request.argv.insert(request.argv.end(), argv.begin() + 1, argv.end());
  request.directory = directory;
  if (stdio[0] >= 0 || stdio[1] >= 0 || stdio[2] >= 0) request.stdio = stdio;
  if (!Spawn(request, process)) return LaunchFailed("Platform_ExecuteElevated", application);
  if (with_streams) ReleaseChildEnds(options);
  if (options != nullptr) options->through_elevation_command = true;
  return true;
}

bool Platform_IsElevationRefused(const PlatformLaunchOptions *options, uint32_t exit_code) {
  if (options == nullptr || !options->through_elevation_command) return false;
  return exit_code == PLATFORM_ELEVATION_DISMISSED || exit_code == PLATFORM_ELEVATION_NOT_AUTHORIZED;
}

bool Platform_Execute(const char *application, const char *arguments, const char *directory,
                      uint32_t flags, PlatformLaunchOptions *options, PlatformHandle *process) {
  CheckLaunchArguments(application, arguments, directory, process);
  if ((flags & PLATFORM_EXECUTE_ELEVATED) == 0) {
    bool raise = false;
    if (Platform_HasRunAsAdminLayer(application)) {
      KVT_LOG(LOG_DEBUG, 0, "App compatibility flags found - %s", application);
      raise = true;
    } else if (Platform_ManifestRequiresAdministrator(application)) {
      KVT_LOG(LOG_DEBUG, 0, "App manifest requires administrator privileges - %s", application);
      raise = true;
    }
    if (raise) flags = (flags | PLATFORM_EXECUTE_ELEVATED) & ~static_cast<uint32_t>(PLATFORM_EXECUTE_AS_INVOKER);
  }
  if ((flags & PLATFORM_EXECUTE_AS_INVOKER) == 0) {
    bool elevated = Platform_IsElevated();
    if ((flags & PLATFORM_EXECUTE_ELEVATED) != 0 && !elevated)
      return Platform_ExecuteElevated(application, arguments, directory, flags, options, process);
    if ((flags & PLATFORM_EXECUTE_ELEVATED) == 0 && elevated)
      return Platform_ExecuteDowngrade(application, arguments, directory, flags, options, process);
  }
  return Platform_ExecuteNormal(application, arguments, directory, flags, options, process);
}

// ---- Documents ----------------------------------------------------------------------------

// Runs the shell-open command, as the token's user when given, and waits a
// while for it to hand the document over: its failure is our failure; one
// that is still busy has accepted the document.
static bool RunShellOpen(const char *path, const PlatformToken *token) {
  SpawnRequest request;
  std::string command = Setting(g_launch.shell_open_command);
  std::vector<std::string> environment;
  if (token != nullptr) {
    request.argv = DropPrefix(*token, &environment);
    request.environment = &environment;
  }
  request.argv.push_back(command);
  request.argv.push_back(path);
  request.path = request.argv[0];
  PlatformHandle handle = nullptr;
  if (!Spawn(request, &handle)) return false;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(Platform_GetProcessIdOfHandle(handle)), 0));
  if (pidfd >= 0) {
    struct pollfd poller = {pidfd, POLLIN, 0};
    int result;
    do {
      result = poll(&poller, 1, kShellOpenWaitMs);
    } while (result < 0 && errno == EINTR);
    close(pidfd);
  }
  bool accepted = true;
  uint32_t code = 0;
  if (Platform_GetProcessExitCode(handle, &code) && code != 0) {
    accepted = false;
    Platform_SetLastError(kErrorNoAssociation);
  }
  uint32_t error = Platform_GetLastError();
  Platform_CloseProcess(&handle);
  Platform_SetLastError(error);
  return accepted;
}

bool Platform_ShellExecuteAsDesktopUser(const char *path) {
  KVT_CHECK_POINTER(path);
  PlatformToken token;
  bool drop = geteuid() == 0 && DesktopUserOfRoot(&token);
  if (!RunShellOpen(path, drop ? &token : nullptr)) {
    KVT_LOG(LOG_DEBUG, 0, "Unable to open as the desktop user (%s) [LE: %d]", path,
            static_cast<int>(Platform_GetLastError()));
    return false;
  }
  return true;
}

bool Platform_ShellOpen(const char *path, const char *arguments) {
  KVT_CHECK_POINTER(path);
  if (Platform_IsElevated()) return Platform_ShellExecuteAsDesktopUser(path);
  bool ok;
  struct stat info;
  if (arguments != nullptr && arguments[0] != '\0' && stat(path, &info) == 0 &&
      S_ISREG(info.st_mode) && access(path, X_OK) == 0) {
    // A program with arguments: the opener cannot pass them, so it starts here.
    PlatformHandle handle = nullptr;
    ok = LaunchDirect(path, arguments, "", nullptr, nullptr, nullptr, -1, &handle);
    Platform_CloseProcess(&handle);
  } else {
    ok = RunShellOpen(path, nullptr);
  }
  if (!ok) return LaunchFailed("Platform_ShellOpen", path);
  return true;
}
