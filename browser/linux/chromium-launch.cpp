/*
 * Starts a Chromium process with its debugging channel on a socket pair, and later ends it and
 * cleans up after it. Starting settles the profile folder first, then the channel, then the spawn,
 * and each failure undoes what the earlier steps made, except a kept cache folder. The result is a
 * process record holding the pid, our socket end and the profile, which stopping and the port
 * reader work from. A caller that hands the socket to another owner must set the record's fd to
 * -1, or stopping would close it a second time.
 */
#include "browser/linux/chromium-launch.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/linux/platform.h"

extern char **environ;

namespace {

const char kPortFile[] = "DevToolsActivePort";

int RemoveEntry(const char *path, const struct stat *, int kind, struct FTW *) {
  // Best effort: what cannot go stays, the walk goes on.
  if (kind == FTW_DP || kind == FTW_D)
    rmdir(path);
  else
    unlink(path);
  // A nonzero value would end the walk early.
  return 0;
}

void RemoveTree(const std::string &folder) {
  if (folder.empty()) return;
  // FTW_DEPTH reports a folder after its contents, so rmdir finds it empty. FTW_PHYS does not
  // follow symbolic links: the link itself is unlinked and its target outside the tree stays.
  nftw(folder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool IsDirectory(const char *path) {
  struct stat st {};
  return path != nullptr && *path != '\0' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool Executable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

// Waits up to wait_ms for pid to end, without reaping it: until the reap
// its pid, and so its group's id, cannot be taken by another process.
bool WaitEnded(pid_t pid, int32_t wait_ms) {
  // The state is tested before the time, so a wait_ms of 0 still checks once without sleeping.
  // With 25 the checks come at 0, 10, 20 and 30, and the last one gives up.
  for (int32_t waited = 0;; waited += 10) {
    siginfo_t info{};
    int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0 && errno == ECHILD) return true;
    // With WNOHANG waitid also returns 0 when nothing has ended yet; si_pid then stays 0, which is
    // why info is cleared on each round.
    if (r == 0 && info.si_pid == pid) return true;
    if (waited >= wait_ms) return false;
    struct timespec step = {0, 10 * 1000 * 1000};
    nanosleep(&step, nullptr);
  }
}

} // namespace

std::string Chromium_ResolveExecutable(const char *setting) {
  std::string name = setting != nullptr ? setting : "";
  if (name.empty()) name = "chromium-headless-shell";
  // A setting with a slash is taken as a path and returned without checking that it exists; a
  // wrong one shows up as a spawn error.
  if (name.find('/') != std::string::npos) return name;
  std::string direct = "/usr/lib/chromium/" + name;
  if ((name == "chromium-headless-shell" || name == "chromium") && Executable(direct))
    return direct;
  return name; // looked up in PATH by the spawn
}

bool Chromium_MakeProfile(std::string *folder, std::string *error) {
  const char *base = getenv("XDG_RUNTIME_DIR");
  if (!IsDirectory(base)) base = getenv("TMPDIR");
  if (!IsDirectory(base)) base = "/tmp";
  std::string pattern = std::string(base) + "/kvt-cef-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable copy that ends in NUL.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) { // mkdtemp makes it 0700
    *error = std::string("cannot make a profile folder under ") + base + ": " + strerror(errno);
    return false;
  }
  *folder = buffer.data();
  return true;
}

bool Chromium_Start(const std::string &executable, const std::vector<std::string> &switches,
                    const std::string &cache_path, int stderr_fd, ChromiumProcess *process,
                    std::string *error) {
  *process = ChromiumProcess{};
  std::string profile = cache_path;
  bool temporary = profile.empty();
  if (temporary && !Chromium_MakeProfile(&profile, error)) return false;
  // mkdir makes one level only: the parent of the cache folder must exist already.
  if (!temporary && !IsDirectory(profile.c_str()) && mkdir(profile.c_str(), 0700) != 0) {
    *error = "cannot make the cache folder " + profile + ": " + strerror(errno);
    return false;
  }
  // A kept profile may hold the port file of an earlier run.
  unlink((profile + "/" + kPortFile).c_str());
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    *error = std::string("socketpair: ") + strerror(errno);
    if (temporary) RemoveTree(profile);
    return false;
  }
  std::vector<std::string> args;
  args.push_back(executable);
  for (const std::string &s : switches) args.push_back(s);
  args.push_back("--remote-debugging-pipe");
  args.push_back("--user-data-dir=" + profile);
  std::vector<char *> argv;
  // These pointers lead into the strings of args, so args must neither change nor go away before
  // the spawn.
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (stderr_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // dup2 clears close-on-exec on the copies; everything else of ours closes.
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 4);
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  // Ignored signals and the blocked mask survive an exec, so both are reset for the child. SIGKILL
  // and SIGSTOP are left out because their handling cannot be changed.
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // A group of its own: the terminal's interrupt reaches only us, and we end
  // the browser and what it started in order.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // Only the child may hold this end: with a copy open here, our side would never see end of
  // stream when Chromium goes.
  close(pair[1]);
  // posix_spawnp returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    *error = "cannot start " + executable + ": " + strerror(rc);
    close(pair[0]);
    if (temporary) RemoveTree(profile);
    return false;
  }
  // The child leads its own group, so its pid is also the group's id.
  Platform_AddChildGroup(pid);
  process->pid = pid;
  process->fd = pair[0];
  process->profile = profile;
  process->profile_temporary = temporary;
  return true;
}

bool Chromium_ReadDevToolsPort(const ChromiumProcess *process, int32_t *port) {
  if (process->profile.empty()) return false;
  char text[64] = "";
  FILE *file = fopen((process->profile + "/" + kPortFile).c_str(), "re");
  if (file == nullptr) return false;
  size_t got = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[got] = '\0';
  // Chromium writes the port, a newline and the browser's socket path; a
  // file read while it is written may lack the newline.
  char *end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  // "9222\n/devtools" stops at the newline and gives 9222, while a half-written "92" ends at NUL
  // and is refused, so a caller can try again later.
  if (end == text || *end != '\n' || errno != 0 || value <= 0 || value > 65535) return false;
  *port = static_cast<int32_t>(value);
  return true;
}

void Chromium_Stop(ChromiumProcess *process, int32_t wait_ms) {
  if (process->fd >= 0) {
    close(process->fd);
    process->fd = -1;
  }
  if (process->pid > 0) {
    kill(process->pid, SIGTERM);
    if (!WaitEnded(process->pid, wait_ms)) kill(process->pid, SIGKILL);
    // After SIGKILL this gives the browser up to five seconds to end; if it had ended before, it
    // returns at once.
    WaitEnded(process->pid, 5000);
    // Helpers the browser left behind share its group.
    kill(-process->pid, SIGKILL);
    Platform_RemoveChildGroup(process->pid);
    // The reap comes after the group kill because it frees the pid, and a later kill could then
    // hit a stranger's group. A signal may interrupt the wait, so EINTR repeats it.
    while (waitpid(process->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    process->pid = -1;
  }
  if (process->profile_temporary) RemoveTree(process->profile);
  // With fd and pid at -1 and this flag cleared, a second stop does nothing.
  process->profile_temporary = false;
}

bool Chromium_RunsAsRoot() { return geteuid() == 0; }
