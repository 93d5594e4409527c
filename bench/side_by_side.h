// What the benchmarks that run our code and a peer side by side share: their
// start-up (repetitions interleaved at random, so that a change in the
// machine's load falls on both sides alike; only the aggregates reported; the
// command line may still override each), the peer tools run as processes,
// and the main-loop pump that drives our requests.
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webget.h"

extern char **environ;

// False when the command line holds arguments the library does not know.
inline bool SideBySide_Initialize(int argc, char **argv, int repetitions) {
  std::vector<char *> args(argv, argv + argc);
  std::string count_flag = "--benchmark_repetitions=" + std::to_string(repetitions);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {count_flag.data(), interleave.data(), aggregates.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return false;
  // Short sleeps of the event loops stay short.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  return true;
}

// Starts argv, its standard output to the output file and its errors to
// /dev/null; its pid, -1 when it could not start.
inline pid_t SideBySide_Spawn(const std::vector<std::string> &args, const char *output) {
  std::vector<char *> argv;
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Runs argv to its end, its standard output to the output file and its
// errors to /dev/null; usage (when given) receives the tool's own resource
// use. True on exit status 0.
inline bool SideBySide_RunTool(const std::vector<std::string> &args,
                               const char *output = "/dev/null", struct rusage *usage = nullptr) {
  pid_t pid = SideBySide_Spawn(args, output);
  if (pid < 0) return false;
  int status = 0;
  struct rusage ignored {};
  while (wait4(pid, &status, 0, usage != nullptr ? usage : &ignored) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A private nginx serving root/www on 127.0.0.1:port, its pid file, logs and
// temporary files under root; access_log is the "access_log ..." directive
// line (without the semicolon); extra, more directives of the http block.
// True once its pid file is written.
inline bool SideBySide_StartNginx(const std::string &root, int port,
                                  const std::string &access_log,
                                  const std::string &extra = "") {
  for (const char *folder : {"/logs", "/tmp"}) mkdir((root + folder).c_str(), 0755);
  {
    std::ofstream conf(root + "/nginx.conf");
    conf << "worker_processes 2;\npid " << root << "/nginx.pid;\nerror_log " << root
         << "/logs/error.log;\ndaemon on;\nevents { worker_connections 1024; }\n"
         << "http {\n  " << access_log << ";\n  sendfile on;\n  tcp_nopush on;\n"
         << "  keepalive_requests 100000;\n  default_type application/octet-stream;\n";
    for (const char *kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << "  " << kind << "_temp_path " << root << "/tmp;\n";
    conf << extra;
    conf << "  server { listen 127.0.0.1:" << port << "; root " << root << "/www; }\n}\n";
  }
  if (!SideBySide_RunTool({"nginx", "-p", root, "-c", root + "/nginx.conf", "-e",
                           root + "/logs/error.log"}))
    return false;
  // nginx answers once its pid file is written.
  struct stat info {};
  for (int n = 0; n < 100 && stat((root + "/nginx.pid").c_str(), &info) != 0; n++) usleep(20000);
  return stat((root + "/nginx.pid").c_str(), &info) == 0;
}

// Stops the nginx SideBySide_StartNginx started under root and waits (a
// few seconds at most) until its pid file is gone.
inline void SideBySide_StopNginx(const std::string &root) {
  std::ifstream pid_file(root + "/nginx.pid");
  pid_t pid = 0;
  if (pid_file >> pid && pid > 0) kill(pid, SIGQUIT);
  struct stat info {};
  for (int n = 0; n < 100 && stat((root + "/nginx.pid").c_str(), &info) == 0; n++) usleep(20000);
}

// Writes size bytes of noise from the generator's start state; no two
// 1 MiB blocks alike, so no layer on the way can shortcut them.
inline bool SideBySide_WriteFile(const std::string &path, int64_t size, uint32_t state) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (char &ch : block) {
    state = state * 1664525u + 1013904223u;
    ch = static_cast<char>(state >> 24);
  }
  for (int64_t done = 0; done < size;) {
    int64_t piece = std::min<int64_t>(size - done, static_cast<int64_t>(block.size()));
    // Two bytes of the block's number: one would repeat every 256 MiB.
    block[0] = static_cast<char>(done >> 20);
    block[1] = static_cast<char>(done >> 28);
    out.write(block.data(), piece);
    done += piece;
  }
  return static_cast<bool>(out);
}

// Removes the folder and everything below it.
inline void SideBySide_RemoveTree(const std::string &path) {
  if (DIR *dir = opendir(path.c_str())) {
    while (dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string child = path + "/" + name;
      if (entry->d_type == DT_DIR) SideBySide_RemoveTree(child);
      else unlink(child.c_str());
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

// The file's size, -1 when there is none.
inline int64_t SideBySide_FileSize(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// The content set the storage benchmarks publish: every size class from an
// empty file to 512 MiB, 1 GiB in all (names relative, "/" separated).
inline const std::vector<std::pair<std::string, int64_t>> &SideBySide_SetFiles() {
  constexpr int64_t kMiB = int64_t{1} << 20;
  static const std::vector<std::pair<std::string, int64_t>> files = {
      {"big/a512.bin", 512 * kMiB},   {"big/b256.bin", 256 * kMiB},  {"mid/c128.bin", 128 * kMiB},
      {"mid/d64.bin", 64 * kMiB},     {"mid/e32.bin", 32 * kMiB},    {"small/f16.bin", 16 * kMiB},
      {"small/g8.bin", 8 * kMiB},     {"small/h4p.bin", 4 * kMiB + 1}, {"small/i4m.bin", 4 * kMiB - 4097},
      {"tiny/empty", 0},              {"tiny/one", 1},               {"tiny/page", 4096},
      {"tiny/sixty-four-k", 65536},
  };
  return files;
}

inline int64_t SideBySide_SetBytes() {
  int64_t total = 0;
  for (const auto &file : SideBySide_SetFiles()) total += file.second;
  return total;
}

// Whether every file of the set is under folder with its size; names the
// first that is not.
inline bool SideBySide_SameSizes(const std::string &folder) {
  for (const auto &file : SideBySide_SetFiles())
    if (SideBySide_FileSize(folder + "/" + file.first) != file.second) {
      std::printf("%s: not %lld bytes\n", file.first.c_str(), static_cast<long long>(file.second));
      return false;
    }
  return true;
}

inline double SideBySide_CpuSeconds(const struct rusage &usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// This process's peak resident memory: the kernel's high-water mark, which
// writing 5 to clear_refs sets back to the current size (so each run's peak
// is its own, not the set-up's).
inline void SideBySide_ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
inline long SideBySide_StatusKiB(const char *key) {
  std::ifstream status("/proc/self/status");
  size_t length = std::strlen(key);
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, length, key) == 0 && line.size() > length && line[length] == ':')
      return std::atol(line.c_str() + length + 1);
  return -1;
}
inline long SideBySide_PeakKiB() { return SideBySide_StatusKiB("VmHWM"); }
// Of the resident memory, what the process's files (its program and the
// libraries it maps) hold: the same in every run, and none of the run's doing.
inline long SideBySide_FileKiB() { return SideBySide_StatusKiB("RssFile"); }

// A tool run under GNU time, which reports the tool's own peak (a process
// spawned from ours would start with our mark); root holds its report.
struct SideBySideToolRun {
  bool ok = false;
  double seconds = 0;
  double cpu = 0;
  long peak_kib = -1;
};
inline SideBySideToolRun SideBySide_RunTimed(const std::string &root, const std::vector<std::string> &command) {
  std::string peak_file = root + "/tool-peak";
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", peak_file};
  args.insert(args.end(), command.begin(), command.end());
  struct rusage usage {};
  SideBySideToolRun run;
  auto start = std::chrono::steady_clock::now();
  run.ok = SideBySide_RunTool(args, "/dev/null", &usage);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu = SideBySide_CpuSeconds(usage);
  if (!(std::ifstream(peak_file) >> run.peak_kib)) run.peak_kib = -1;
  return run;
}

// The machine's load averages as /proc/loadavg gives them, for the summary:
// other work on the machine moves every figure.
inline std::string SideBySide_LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The folder a benchmark keeps its site in: KVT_BENCH_ROOT when set (made if
// missing, kept at the end, its built content reused by the next run, so
// that two builds can be measured in turn on the same content), else a new
// temporary folder under TMPDIR or /tmp; empty when none could be made.
// *kept tells which.
inline std::string SideBySide_SiteRoot(const char *prefix, bool *kept) {
  const char *given = getenv("KVT_BENCH_ROOT");
  *kept = given != nullptr && given[0] != '\0';
  if (*kept) {
    mkdir(given, 0755);
    chmod(given, 0755); // nginx's workers run as another user
    return given;
  }
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) return "";
  chmod(name.data(), 0755);
  return name.data();
}

// This process's CPU time, every thread.
inline double SideBySide_SelfCpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return SideBySide_CpuSeconds(usage);
}

// Our side's runtime, as the program starts it for downloads: threads, the
// global queue, notifications, the web getter and the I/O workers; with
// guarded, the memory accounting the program runs with too.
inline void SideBySide_StartRuntime(bool guarded = true) {
  if (guarded) Memory_InitMode(MEMORY_MODE_GUARDED);
  Thread_Init();
  EventQueue_InitGlobal();
  NotificationCenter_Init();
  WebGet_Init();
  IOWorker_Init();
}

// Stops what SideBySide_StartRuntime started, in reverse.
inline void SideBySide_StopRuntime() {
  IOWorker_Uninit();
  WebGet_Uninit();
  NotificationCenter_Uninit();
  EventQueue_Flush(nullptr);
  EventQueue_UninitGlobal();
  Thread_Uninit();
}

// Turns the main thread's queue and notifications until count requests
// have completed, sleeping while nothing is posted as the host's main loop
// does (a spin with short sleeps cost each wake-up up to the timer slack).
template <typename Counter>
inline void SideBySide_PumpUntil(const Counter &completed, int count) {
  while (completed < count) {
    EventQueue_WaitForWork(nullptr, 50);
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
  }
}

// Shows every run as the console does and keeps each benchmark's median real
// time by name ("BM_Small_Ours/6"; no "/" without arguments), for the summary
// a benchmark prints at the end.
class SideBySideReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") Keep(run);
  }
  virtual void PrintSummary() = 0;

protected:
  virtual void Keep(const Run &run) { medians_[Name(run)] = run.GetAdjustedRealTime(); }
  static std::string Name(const Run &run) {
    const std::string &args = run.run_name.args;
    return run.run_name.function_name + (args.empty() ? "" : "/" + args);
  }
  // The medians of ours and of the peer; false unless both ran.
  bool Pair(const std::string &ours, const std::string &peer, double *ours_time,
            double *peer_time) const {
    auto a = medians_.find(ours), b = medians_.find(peer);
    if (a == medians_.end() || b == medians_.end() || a->second <= 0) return false;
    *ours_time = a->second;
    *peer_time = b->second;
    return true;
  }

  std::map<std::string, double> medians_;
};

// The whole main of such a benchmark: the site (servers and files both sides
// use) lives while the benchmarks run and is reachable through *global.
template <typename Site>
int SideBySide_Main(int argc, char **argv, int repetitions, Site **global,
                    SideBySideReporter *reporter) {
  // Listing needs no site: building one publishes gigabytes of sets.
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    listing = listing || arg == "--benchmark_list_tests" || arg == "--benchmark_list_tests=true";
  }
  if (!SideBySide_Initialize(argc, argv, repetitions)) return 1;
  std::unique_ptr<Site> site = listing ? nullptr : std::make_unique<Site>();
  *global = site.get();
  benchmark::RunSpecifiedBenchmarks(reporter);
  reporter->PrintSummary();
  benchmark::Shutdown();
  *global = nullptr;
  return 0;
}
