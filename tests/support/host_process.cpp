/*
 * Starts a child program, gathers what it writes until it ends, and lists the environment for
 * windowed runs. Arguments, environment, pipes and user ids are prepared before fork, so the child
 * only makes system calls on its way to exec. The parent then loops: empty the pipes, call the
 * caller's hooks, check for the exit, and kill the child when the bound has passed. The exit
 * fields are filled after the child is reaped.
 */
#include "tests/support/host_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/file_tree.h"
#include "tests/support/temp_home.h"

extern char **environ;

namespace {

// Monotonic, so setting the system clock can't move a deadline.
double Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string NameOf(const std::string &entry) { return entry.substr(0, entry.find('=')); }

// The child's environment, made before fork: the child only calls exec.
std::vector<std::string> BuildEnvironment(const HostProcessRun &run) {
  std::vector<std::string> entries;
  for (char **p = environ; *p != nullptr; p++) {
    std::string name = NameOf(*p);
    bool dropped = false;
    for (const std::string &unset : run.unset) dropped = dropped || unset == name;
    // An inherited entry gives way to one of the same name in set: with set "A=2", an inherited
    // "A=1" is left out and "A=2" appended. A name in both unset and set ends up set.
    for (const std::string &set : run.set) dropped = dropped || NameOf(set) == name;
    if (!dropped) entries.push_back(*p);
  }
  entries.insert(entries.end(), run.set.begin(), run.set.end());
  return entries;
}

} // namespace

HostProcessResult HostProcess_Run(const HostProcessRun &run) {
  HostProcessResult result;
  std::vector<std::string> args = {run.program};
  args.insert(args.end(), run.arguments.begin(), run.arguments.end());
  std::vector<std::string> env = BuildEnvironment(run);
  // These pointers reach into args and env, which must stay unchanged until exec.
  std::vector<char *> argv, envp;
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (std::string &entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int err[2];
  // Close-on-exec removes the pipe's own descriptors at exec; the dup2 copies on 1 and 2 don't
  // inherit the flag and survive.
  if (pipe2(err, O_CLOEXEC) != 0) return result;
  int out[2] = {-1, -1};
  if (run.capture_output && pipe2(out, O_CLOEXEC) != 0) {
    close(err[0]);
    close(err[1]);
    return result;
  }
  uid_t uid = UnprivilegedUid();
  gid_t gid = UnprivilegedGid();
  pid_t pid = fork();
  if (pid == 0) {
    if (run.own_group) setpgid(0, 0);
    dup2(err[1], 2);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
    }
    // Comes after /dev/null was put on 1, so that the pipe replaces it.
    if (out[1] >= 0) dup2(out[1], 1);
    // The user id goes last: without root the two group calls would be refused. Exit code 120
    // marks a failed drop, 127 a failed exec.
    if (run.unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
      _exit(120);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While the parent holds a write end, reading can't reach end of file.
  close(err[1]);
  if (out[1] >= 0) close(out[1]);
  if (pid < 0) {
    close(err[0]);
    if (out[0] >= 0) close(out[0]);
    return result;
  }
  // Set from both sides: the group exists before anyone signals it.
  if (run.own_group) setpgid(pid, pid);
  if (run.started) run.started(pid);
  // Non-blocking, so the read loops below stop at an empty pipe instead of hanging.
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  if (out[0] >= 0) fcntl(out[0], F_SETFL, O_NONBLOCK);
  auto drain_out = [&] {
    char chunk[4096];
    ssize_t n;
    while (out[0] >= 0 && (n = read(out[0], chunk, sizeof(chunk))) > 0) result.out.append(chunk, n);
  };
  double deadline = Now() + run.bound_seconds;
  int status = 0;
  bool open = true;
  for (;;) {
    struct pollfd wait = {err[0], POLLIN, 0};
    if (open && poll(&wait, 1, 10) > 0) {
      char buffer[4096];
      ssize_t got;
      size_t before = result.err.size();
      while ((got = read(err[0], buffer, sizeof(buffer))) > 0) result.err.append(buffer, got);
      // At end of file poll would return at once; the usleep branch keeps the 10 ms pace instead.
      if (got == 0) open = false;
      if (result.err.size() > before && run.error_output) run.error_output(result.err);
    } else if (!open) {
      usleep(10000);
    }
    drain_out();
    if (run.while_running) run.while_running();
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // Killing doesn't leave the loop: waitpid must still reap the child and fetch its status.
    if (Now() > deadline && !result.killed) {
      result.killed = true;
      kill(pid, SIGKILL);
    }
  }
  // Picks up what was written between the last read and the exit. error_output isn't called for
  // these bytes.
  char buffer[4096];
  ssize_t got;
  while ((got = read(err[0], buffer, sizeof(buffer))) > 0) result.err.append(buffer, got);
  close(err[0]);
  drain_out();
  if (out[0] >= 0) close(out[0]);
  result.exited = WIFEXITED(status);
  // A child ended by SIGKILL gives exited false, code -1 and signal 9.
  result.code = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

// The test programs' own list (tests/support/xvfb_display), handed to the
// child through a file.
extern "C" const char *__lsan_default_suppressions();

namespace {

// Written on first use, removed when the test program ends.
struct SuppressionFile {
  // The pid keeps test programs running side by side from sharing a file.
  SuppressionFile() : path("/tmp/kvt-toolkit-" + std::to_string(getpid()) + ".supp") {
    WriteTextFile(path, __lsan_default_suppressions());
    // Readable by others, since the child may run as the unprivileged user.
    chmod(path.c_str(), 0644);
  }
  ~SuppressionFile() { unlink(path.c_str()); }
  std::string path;
};

} // namespace

std::vector<std::string> HostProcess_DisplayEnvironment() {
  static const SuppressionFile file;
  return {"GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1",
          "LIBGL_ALWAYS_SOFTWARE=1", "LSAN_OPTIONS=print_suppressions=0:suppressions=" + file.path};
}
