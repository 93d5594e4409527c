// The apt-get side of the installer engine: starts apt-get (or dpkg-deb for
// a package's name) through the launch layer, reads its output and status
// lines from pipes and hands them to the message handler, and interrupts it
// when a stop is asked for before dpkg runs.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/core.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "workflow/linux/msinstaller-internal.h"

static const char kModule[] = "workflow/linux/msinstaller-apt";

namespace {

const char kAptGet[] = "/usr/bin/apt-get";
const char kEnv[] = "/usr/bin/env";
const char kDpkgDeb[] = "/usr/bin/dpkg-deb";
// apt's status lines start with one of these; through the elevation command
// they share the error stream with apt's own messages.
const char *const kStatusPrefixes[] = {"pmstatus:", "pmerror:", "pmconffile:", "pmwarning:",
                                       "dlstatus:", "media-change:"};
// The progress scale the adapter reports apt's percentages on.
const int32_t kProgressTotal = 10000;
// How often the reader looks at the stop request while apt is quiet.
const int kQuietPollMs = 200;
// A longer output line is handed on in slices of this size.
const size_t kLineLimit = 4096;

// One stream of the child, read line by line.
struct Stream {
  int fd = -1;
  std::string pending;
  bool status_only = false; // the status descriptor: every line is a status line
};

bool IsStatusLine(const std::string &line) {
  for (const char *prefix : kStatusPrefixes)
    if (line.compare(0, strlen(prefix), prefix) == 0) return true;
  return false;
}

// The state of one apt-get run, as the adapter keeps it.
struct AptRun {
  MSInstaller *engine = nullptr;
  PlatformHandle process = nullptr;
  FILE *log = nullptr;
  bool dpkg_started = false;   // a pmstatus line was seen: no more interrupting
  bool cancelled = false;      // apt-get was interrupted before dpkg started
  bool told_continuing = false;
  bool progress_reset = false;
  int32_t reported_ticks = 0;
  std::string last_action;
};

// The handler answered "cancel", or the thread was asked to stop while apt
// was quiet. Before dpkg runs, apt-get stops cleanly on an interrupt; after,
// an interrupted dpkg would leave packages half-configured, so it finishes.
void OnCancel(AptRun *run) {
  if (run->cancelled || run->told_continuing) return;
  if (!run->dpkg_started) {
    MSInstaller_Log(run->engine, "Interrupting apt-get before dpkg starts");
    if (Platform_InterruptProcess(run->process)) {
      run->cancelled = true;
    } else {
      run->told_continuing = true;
      MSInstaller_Log(run->engine, "apt-get could not be interrupted [LE: %u]", Platform_GetLastError());
    }
    return;
  }
  run->told_continuing = true;
  MSInstaller_Log(run->engine, "dpkg is running: the installation finishes");
}

void Deliver(AptRun *run, uint32_t type, const char *text) {
  if (MSInstaller_OnMessage(run->engine, type, text) == MSINSTALLER_ANSWER_CANCEL) OnCancel(run);
}

std::string ClockNow() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[16];
  strftime(text, sizeof(text), "%H:%M:%S", &local);
  return text;
}

// "pmstatus:pkg:percent:text" and "pmerror:pkg:percent:text".
bool SplitStatus(const std::string &line, std::string *package, double *percent,
                 std::string *text) {
  size_t first = line.find(':');
  size_t second = line.find(':', first + 1);
  size_t third = second == std::string::npos ? second : line.find(':', second + 1);
  if (third == std::string::npos) return false;
  *package = line.substr(first + 1, second - first - 1);
  // apt writes the percentage with a full stop whatever this process's locale.
  const char *number = line.data() + second + 1;
  std::from_chars_result read = std::from_chars(number, line.data() + third, *percent);
  if (read.ec != std::errc() || !std::isfinite(*percent)) *percent = 0;
  *text = line.substr(third + 1);
  return true;
}

void OnPackageStatus(AptRun *run, const std::string &line) {
  std::string package, text;
  double percent = 0;
  if (!SplitStatus(line, &package, &percent, &text)) {
    Deliver(run, MSINSTALLER_INFO, line.c_str());
    return;
  }
  run->dpkg_started = true;
  if (!run->progress_reset) {
    run->progress_reset = true;
    Deliver(run, MSINSTALLER_PROGRESS, "1: 0 2: 10000 3: 0 4: 0");
  }
  std::string action = package + ". " + text;
  if (action != run->last_action) {
    run->last_action = action;
    Deliver(run, MSINSTALLER_ACTION_START, ("Action " + ClockNow() + ": " + action).c_str());
  }
  long rounded = std::lround(percent * kProgressTotal / 100.0);
  int32_t ticks = static_cast<int32_t>(std::clamp<long>(rounded, 0, kProgressTotal));
  if (ticks > run->reported_ticks) {
    std::string report = "1: 2 2: " + std::to_string(ticks - run->reported_ticks);
    run->reported_ticks = ticks;
    Deliver(run, MSINSTALLER_PROGRESS, report.c_str());
  }
}

void OnStatusLine(AptRun *run, const std::string &line) {
  if (line.compare(0, 9, "pmstatus:") == 0) {
    OnPackageStatus(run, line);
    return;
  }
  bool error = line.compare(0, 8, "pmerror:") == 0;
  Deliver(run, error ? MSINSTALLER_ERROR : MSINSTALLER_INFO, line.c_str());
}

void OnLine(AptRun *run, const Stream &stream, const std::string &line) {
  if (line.empty()) return;
  if (stream.status_only || IsStatusLine(line)) {
    OnStatusLine(run, line);
    return;
  }
  if (run->log != nullptr) {
    fputs(line.c_str(), run->log);
    fputc('\n', run->log);
    fflush(run->log);
  }
  Deliver(run, MSINSTALLER_INFO, line.c_str());
}

// Hands on every whole line of the stream (and the rest at its end).
void TakeLines(AptRun *run, Stream *stream, bool at_end) {
  size_t start = 0;
  for (;;) {
    size_t newline = stream->pending.find('\n', start);
    if (newline == std::string::npos) break;
    OnLine(run, *stream, stream->pending.substr(start, newline - start));
    start = newline + 1;
  }
  stream->pending.erase(0, start);
  while (stream->pending.size() >= kLineLimit) {
    OnLine(run, *stream, stream->pending.substr(0, kLineLimit));
    stream->pending.erase(0, kLineLimit);
  }
  if (at_end && !stream->pending.empty()) {
    OnLine(run, *stream, stream->pending);
    stream->pending.clear();
  }
}

// Reads what is there; false at the stream's end.
bool ReadStream(AptRun *run, Stream *stream) {
  char buffer[4096];
  ssize_t count = read(stream->fd, buffer, sizeof(buffer));
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (count <= 0) {
    TakeLines(run, stream, true);
    close(stream->fd);
    stream->fd = -1;
    return false;
  }
  stream->pending.append(buffer, static_cast<size_t>(count));
  TakeLines(run, stream, false);
  return true;
}

// Reads the streams until they end, or until the child has ended and they
// are quiet (a daemon that a maintainer script started may hold them open).
void ReadUntilEnd(AptRun *run, Stream *streams, int count) {
  for (;;) {
    struct pollfd polls[3];
    int open = 0;
    for (int i = 0; i < count; i++) {
      if (streams[i].fd < 0) continue;
      polls[open].fd = streams[i].fd;
      polls[open].events = POLLIN;
      polls[open].revents = 0;
      open++;
    }
    if (open == 0) return;
    bool exited = !Platform_IsProcessRunning(run->process);
    int ready = poll(polls, static_cast<nfds_t>(open), exited ? 0 : kQuietPollMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (exited) {
        // What a lingering holder of the streams left unfinished still counts.
        for (int i = 0; i < count; i++)
          if (streams[i].fd >= 0) TakeLines(run, &streams[i], true);
        return;
      }
      if (Thread_WaitForStop(0)) OnCancel(run);
      continue;
    }
    for (int i = 0; i < count; i++) {
      if (streams[i].fd < 0) continue;
      for (int j = 0; j < open; j++)
        if (polls[j].fd == streams[i].fd && polls[j].revents != 0) ReadStream(run, &streams[i]);
    }
  }
}

void CloseStreams(Stream *streams, int count) {
  for (int i = 0; i < count; i++) {
    if (streams[i].fd >= 0) close(streams[i].fd);
    streams[i].fd = -1;
  }
}

// A pipe whose read end stays here (non-blocking) and whose write end goes to
// the child.
bool OpenPipe(Stream *stream, int *child_end) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  fcntl(ends[0], F_SETFL, O_NONBLOCK);
  stream->fd = ends[0];
  *child_end = ends[1];
  return true;
}

std::string QuotedLine(const std::vector<std::string> &argv) {
  std::string line;
  for (const std::string &argument : argv) Task_AppendQuotedArgument(line, argument.c_str());
  return line;
}

// Runs dpkg-deb for a field of the package; its first line, "" when it failed.
std::string PackageField(const char *path, const char *field) {
  Stream out;
  int child_end = -1;
  if (!OpenPipe(&out, &child_end)) return "";
  PlatformLaunchOptions options;
  options.stdio[1] = child_end;
  std::string arguments = QuotedLine({"-f", path, field});
  PlatformHandle process = nullptr;
  bool started = Platform_ExecuteNormal(kDpkgDeb, arguments.c_str(), "", PLATFORM_EXECUTE_HIDDEN,
                                        &options, &process);
  close(child_end);
  std::string text;
  if (started) {
    fcntl(out.fd, F_SETFL, 0);
    char buffer[512];
    ssize_t count;
    while ((count = read(out.fd, buffer, sizeof(buffer))) != 0) {
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) break;
      if (text.size() < kLineLimit) text.append(buffer, static_cast<size_t>(count));
    }
    Platform_WaitThread(process);
    uint32_t code = 1;
    if (!Platform_GetProcessExitCode(process, &code) || code != 0) text.clear();
    Platform_CloseProcess(&process);
  }
  close(out.fd);
  size_t newline = text.find('\n');
  if (newline != std::string::npos) text.erase(newline);
  return text;
}

// Debian's rule for package names.
bool IsPackageName(const std::string &name) {
  if (name.size() < 2 || !(islower(static_cast<unsigned char>(name[0])) || isdigit(static_cast<unsigned char>(name[0]))))
    return false;
  for (char c : name) {
    bool ok = islower(static_cast<unsigned char>(c)) || isdigit(static_cast<unsigned char>(c)) ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The package path as apt-get takes a file: absolute, with "/" separators.
std::string AbsolutePackagePath(const char *path) {
  std::string result = path;
  for (char &c : result)
    if (c == '\\') c = '/';
  if (!result.empty() && result[0] == '/') return result;
  char directory[MSINSTALLER_PATH_SIZE];
  if (!Platform_GetCurrentDirectory(directory, sizeof(directory))) return result;
  std::string base = directory;
  if (base.empty() || base.back() != '/') base += '/';
  return base + result;
}

// What the run does, from the properties: the environment entries and
// whether the package is removed.
struct Plan {
  std::vector<std::string> environment;
  bool remove = false;
};

bool MakePlan(MSInstaller *engine, Plan *plan) {
  MSInstallerProperties properties;
  std::string error;
  if (!MSInstaller_ParseProperties(engine->properties, &properties, &error)) {
    MSInstaller_Log(engine, "Properties refused: %s", error.c_str());
    return false;
  }
  if (engine->silent) plan->environment.push_back("DEBIAN_FRONTEND=noninteractive");
  for (const auto &[name, value] : properties) {
    if (name == "REMOVE") {
      plan->remove = true;
    } else if (name == "REBOOT" || name == "ALLUSERS") {
      MSInstaller_Log(engine, "Property %s=%s has no meaning here: ignored", name.c_str(), value.c_str());
    } else {
      plan->environment.push_back(name + "=" + value);
    }
  }
  return true;
}

// Starts apt-get and hands its lines to the handler; its result.
int32_t RunAptGet(MSInstaller *engine, const std::vector<std::string> &command) {
  AptRun run;
  run.engine = engine;
  Stream streams[3];
  streams[2].status_only = true;
  int child_ends[3] = {-1, -1, -1};
  // Started directly, apt-get writes its status lines to a descriptor of
  // their own; the elevation command closes every descriptor above 2, so
  // through it they share the error stream.
  bool direct = Platform_IsElevated();
  int count = direct ? 3 : 2;
  for (int i = 0; i < count; i++) {
    if (!OpenPipe(&streams[i], &child_ends[i])) {
      MSInstaller_Log(engine, "Could not open a pipe for apt-get [errno %d]", errno);
      for (int end : child_ends)
        if (end >= 0) close(end);
      CloseStreams(streams, 3);
      return MSINSTALLER_RESULT_FAILED;
    }
  }
  std::vector<std::string> argv = command;
  for (std::string &argument : argv)
    if (argument == "APT::Status-Fd=N") argument = direct ? "APT::Status-Fd=3" : "APT::Status-Fd=2";
  std::string arguments = QuotedLine(argv);
  PlatformLaunchOptions options;
  options.stdio[1] = child_ends[0];
  options.stdio[2] = child_ends[1];
  options.extra = child_ends[2];
  options.elevated_streams = true;
  if (engine->logging) {
    run.log = fopen(engine->log_file, "ae");
    if (run.log == nullptr) MSInstaller_Log(engine, "Could not open the log file %s [errno %d]", engine->log_file, errno);
  }
  bool started = Platform_ExecuteElevated(kEnv, arguments.c_str(), "", PLATFORM_EXECUTE_HIDDEN,
                                          &options, &run.process);
  for (int end : child_ends)
    if (end >= 0) close(end);
  if (!started) {
    MSInstaller_Log(engine, "apt-get could not be started [LE: %u]", Platform_GetLastError());
    CloseStreams(streams, 3);
    if (run.log != nullptr) fclose(run.log);
    return MSINSTALLER_RESULT_FAILED;
  }
  Deliver(&run, MSINSTALLER_INITIALIZE, (std::string(kEnv) + " " + arguments).c_str());
  ReadUntilEnd(&run, streams, count);
  CloseStreams(streams, 3);
  Platform_WaitThread(run.process);
  uint32_t code = MSINSTALLER_RESULT_FAILED;
  if (!Platform_GetProcessExitCode(run.process, &code)) code = MSINSTALLER_RESULT_FAILED;
  Platform_CloseProcess(&run.process);
  if (Platform_IsElevationRefused(&options, code)) MSInstaller_Log(engine, "The elevation was refused (%u)", code);
  // apt's last status line stops short of 100: a finished run fills the bar.
  if (code == 0 && run.progress_reset && run.reported_ticks < kProgressTotal) {
    std::string report = "1: 2 2: " + std::to_string(kProgressTotal - run.reported_ticks);
    run.reported_ticks = kProgressTotal;
    Deliver(&run, MSINSTALLER_PROGRESS, report.c_str());
  }
  // An interrupt that crossed dpkg's start did not stop apt-get: its code stands.
  bool cancelled = run.cancelled && !run.dpkg_started;
  int32_t result = cancelled ? MSINSTALLER_RESULT_CANCELLED : static_cast<int32_t>(code);
  Deliver(&run, MSINSTALLER_TERMINATE, ("apt-get ended (" + std::to_string(code) + ")").c_str());
  if (run.log != nullptr) fclose(run.log);
  return result;
}

} // namespace

int32_t MSInstaller_Install(MSInstaller *engine) {
  Plan plan;
  if (!MakePlan(engine, &plan)) return MSINSTALLER_RESULT_BAD_PROPERTIES;
  std::string path = AbsolutePackagePath(engine->package_path);
  std::vector<std::string> command = plan.environment;
  command.insert(command.end(), {kAptGet, plan.remove ? "remove" : "install", "-y", "-o",
                                 "DPkg::Lock::Timeout=120", "-o", "APT::Status-Fd=N"});
  if (plan.remove) {
    std::string name = PackageField(path.c_str(), "Package");
    if (!IsPackageName(name)) {
      MSInstaller_Log(engine, "No package name in %s", path.c_str());
      return MSINSTALLER_RESULT_BAD_PACKAGE;
    }
    command.push_back(name);
  } else {
    command.push_back(path);
  }
  return RunAptGet(engine, command);
}
