// Proxied transfers and speed limits, side by side with the curl tool, both
// through one squid on 127.0.0.1 in front of one nginx on 127.0.0.2 (each
// started here with its own configuration in a temporary folder):
// - 1 GiB from nginx through squid to a file, against `curl -o` through the
//   same squid (median of 3, interleaved);
// - a limit of 10,000,000 B/s on a parent meter over 100 MB through squid,
//   timed from the first body byte to the last, and four transfers of 25 MB
//   under that one limit; `curl --limit-rate` for reference.
// The end prints the medians, the ratio against curl and the rates.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/side_by_side.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/linux/platform-proxy.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webget.h"
#include "core/webpool.h"
#include "core/webrequest.h"

extern char **environ;

namespace {

// Also the exact byte count that both 1 GiB downloads are checked against on disk, so a short file
// is reported as an error.
constexpr int64_t kLargeSize = int64_t{1} << 30;
constexpr int64_t kLimitedSize = 100'000'000;
// At this rate the 100,000,000 limited bytes should take about 10 seconds, long enough for a
// steady rate to show.
constexpr int32_t kLimit = 10'000'000;
// Must divide kLimitedSize exactly, because LimitedRun checks the total: 4 gives files of
// 25,000,000 bytes that add up again, while 3 would give 33,333,333 each, 99,999,999 in all, and
// every run would be reported as failed.
constexpr int kParallel = 4;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// mkdtemp writes the chosen name over the X's, so it gets a writable copy ending in a zero byte.
// An empty string means the folder could not be made.
std::string MakeTemp(const char *base) {
  std::string pattern = std::string(base) + "/kvt-webrequest-bench-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  return mkdtemp(name.data()) != nullptr ? std::string(name.data()) : std::string();
}

bool WaitForPort(int port) {
  for (int n = 0; n < 400; n++) {
    // A new socket for each try: after a failed connect the state of the old one is unspecified.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) == 0;
    close(fd);
    if (connected) return true;
    usleep(25000);
  }
  return false;
}

// nginx on 127.0.0.2, squid on 127.0.0.1, and our runtime.
struct Site {
  std::string served; // configurations, logs, files (in /dev/shm)
  std::string target; // downloads, on the disk
  int origin_port = 0;
  int squid_port = 0;
  pid_t squid = -1;
  // Set as the last step of the constructor. The benchmarks skip themselves without it, and the
  // destructor stops the runtime only when it is set.
  bool ready = false;

  // Starts things in the order they depend on each other: folders, files to serve, configurations,
  // nginx, squid, then our runtime. A failing step returns with ready still false; the object is
  // complete all the same, so the destructor runs and removes whatever was made.
  Site() {
    served = MakeTemp("/dev/shm");
    const char *tmp = getenv("TMPDIR");
    target = MakeTemp(tmp != nullptr && tmp[0] != '\0' ? tmp : "/var/tmp");
    if (served.empty() || target.empty()) return;
    // mkdtemp makes the folder 0700, which would keep out server processes running as another
    // user, such as squid's "proxy" when started as root.
    chmod(served.c_str(), 0755);
    for (const char *dir : {"/www", "/logs", "/tmp"}) mkdir((served + dir).c_str(), 0777);
    // mkdir's mode is cut by the umask (0777 under 022 becomes 0755), so the folder that squid
    // writes its log and pid file to is opened up explicitly.
    chmod((served + "/logs").c_str(), 0777);
    if (!SideBySide_WriteFile(served + "/www/large.bin", kLargeSize, 12345) ||
        !SideBySide_WriteFile(served + "/www/limited.bin", kLimitedSize, 12345) ||
        !SideBySide_WriteFile(served + "/www/quarter.bin", kLimitedSize / kParallel, 12345))
      return;
    // Derived from the process id to keep runs apart: process 45123 gives 20000 + 5123 = 25123 for
    // nginx and 25124 for squid. The origin port stays within 20000 to 39999.
    origin_port = 20000 + static_cast<int>(getpid() % 20000);
    squid_port = origin_port + 1;
    std::ofstream conf(served + "/nginx.conf");
    conf << "worker_processes 2;\npid " << served << "/nginx.pid;\nerror_log " << served
         << "/logs/error.log;\ndaemon on;\nevents { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
         << "  default_type application/octet-stream;\n";
    // nginx prepares these folders at startup even for modules that serve nothing here, so all of
    // them are pointed into our own tree instead of its built-in locations.
    for (const char *kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << "  " << kind << "_temp_path " << served << "/tmp;\n";
    conf << "  server { listen 127.0.0.2:" << origin_port << "; root " << served << "/www; }\n}\n";
    // Closing flushes the text to disk before nginx reads it.
    conf.close();
    std::ofstream squid_conf(served + "/squid.conf");
    // With caching denied, each transfer goes all the way to nginx, so a later run gains nothing
    // from an earlier one. The zero shutdown lifetime lets squid exit on SIGTERM without waiting
    // for open connections.
    squid_conf << "visible_hostname kvt-bench\nhttp_port 127.0.0.1:" << squid_port << "\n"
               << "http_access allow all\ncache deny all\ncache_effective_user proxy\n"
               << "pinger_enable off\npid_filename " << served << "/logs/squid.pid\n"
               << "cache_log " << served << "/logs/cache.log\naccess_log none\n"
               << "coredump_dir " << served << "/logs\nnetdb_filename none\n"
               << "shutdown_lifetime 0 seconds\nread_ahead_gap 1 MB\n";
    squid_conf.close();
    // With "daemon on" the command returns once nginx has detached, so it can be run as a tool
    // that ends. The price is that nginx is not our child and has to be found through its pid
    // file.
    if (!SideBySide_RunTool({"nginx", "-p", served, "-c", served + "/nginx.conf", "-e",
                  served + "/logs/error.log"}))
      return;
    // -N keeps squid in the foreground, so this pid is squid itself and the destructor can signal
    // it and wait for it.
    squid = SideBySide_Spawn({"squid", "-N", "-f", served + "/squid.conf"}, "/dev/null");
    if (squid < 0 || !WaitForPort(squid_port)) return;
    // Waits up to 2 seconds for the pid file, which the destructor needs to find nginx.
    for (int n = 0; n < 100 && access((served + "/nginx.pid").c_str(), F_OK) != 0; n++)
      usleep(20000);
    SideBySide_StartRuntime();
    // Our requests name no proxy of their own; this override sends them through squid, as -x does
    // for curl.
    PlatformProxy_SetOverride(Proxy().c_str());
    ready = true;
  }

  // The pool is emptied while the runtime still runs, then the servers are stopped, and the
  // folders go last: nginx's pid file is read from one of them, and the servers use it until they
  // exit.
  ~Site() {
    if (ready) {
      WebPool_Clear(WebPool_Get());
      SideBySide_StopRuntime();
    }
    // The test matters: -1 means squid was not started, and kill with -1 would signal every
    // process we may signal.
    if (squid > 0) {
      kill(squid, SIGTERM);
      int status = 0;
      waitpid(squid, &status, 0);
    }
    std::ifstream pid_file(served + "/nginx.pid");
    pid_t pid = 0;
    // SIGQUIT asks nginx for a graceful stop. waitpid can't follow a process that is not our
    // child, so the loop below takes the removal of the pid file as the sign of its exit, for at
    // most 2 seconds.
    if (pid_file >> pid && pid > 0) kill(pid, SIGQUIT);
    for (int n = 0; n < 100 && access((served + "/nginx.pid").c_str(), F_OK) == 0; n++)
      usleep(20000);
    if (!served.empty()) SideBySide_RemoveTree(served);
    if (!target.empty()) SideBySide_RemoveTree(target);
  }

  std::string Url(const std::string &path) const {
    return "http://127.0.0.2:" + std::to_string(origin_port) + "/" + path;
  }
  std::string Proxy() const { return "http://127.0.0.1:" + std::to_string(squid_port); }
};

Site *g_site = nullptr;

// Pooled requests driven by the main thread's event queue; body bytes are
// timed from the first to the last.
struct Transfers {
  // Owned here, while the callbacks hold a plain pointer to this Transfers, so it must stay in
  // place until its requests are done.
  std::vector<std::unique_ptr<WebRequest>> requests;
  int completed = 0;
  int failed = 0;
  int64_t bytes = 0;
  bool any_byte = false;
  Clock::time_point first_byte, last_byte;

  // Failed requests count as completed too; otherwise Run would wait for a total that is never
  // reached. The status is checked beside the error code because an error page from squid is a
  // complete HTTP answer.
  static bool OnComplete(WebRequest *request, void *user) {
    auto *self = static_cast<Transfers *>(user);
    int32_t code = 0, extended = 0;
    WebRequest_GetErrorCodes(request, &code, &extended);
    if (code != 0 || WebRequest_GetStatus(request) != 200) self->failed++;
    self->completed++;
    return true;
  }
  static bool OnData(WebRequest *, void *user, const void *, uint32_t length, int32_t *consumed) {
    auto *self = static_cast<Transfers *>(user);
    Clock::time_point now = Clock::now();
    if (!self->any_byte) self->first_byte = now;
    self->any_byte = true;
    self->last_byte = now;
    self->bytes += length;
    *consumed = static_cast<int32_t>(length);
    return true;
  }

  // The returned pointer is borrowed and valid until requests is cleared. Adding more requests
  // moves only the owning pointers, not the requests.
  WebRequest *Add(const std::string &url) {
    std::unique_ptr<WebRequest> request;
    (*WebRequest_GetFactory())(&request, "WebRequestBench", nullptr);
    WebRequest_SetUrl(request.get(), url.c_str());
    WebRequest_SetCompletionCallback(request.get(), this, OnComplete);
    requests.push_back(std::move(request));
    return requests.back().get();
  }

  // Submits everything before pumping, so that the transfers run side by side, then lets the event
  // queue deliver the callbacks until all have completed.
  bool Run() {
    for (auto &request : requests)
      if (!WebRequest_Submit(request.get())) return false;
    int count = static_cast<int>(requests.size());
    SideBySide_PumpUntil(completed, count);
    return failed == 0;
  }
};

// Starts each round from an empty folder, so a file left by an earlier round can't pass the size
// check.
void ClearTarget(const std::string &folder) {
  SideBySide_RemoveTree(folder);
  mkdir(folder.c_str(), 0755);
}

// ---- 1 GiB through squid ------------------------------------------------------------

void BM_Proxied_Ours(benchmark::State &state) {
  Site &site = *g_site;
  if (!site.ready) return state.SkipWithError("peers did not start");
  std::string folder = site.target + "/ours";
  for (auto _ : state) {
    ClearTarget(folder);
    Transfers transfers;
    WebRequest *request = transfers.Add(site.Url("large.bin"));
    WebRequest_SetOutputFile(request, (folder + "/large.bin").c_str());
    auto start = Clock::now();
    // Only submission to completion is timed; emptying the folder and releasing the request fall
    // outside.
    bool ok = transfers.Run();
    state.SetIterationTime(Seconds(start, Clock::now()));
    transfers.requests.clear();
    if (!ok || SideBySide_FileSize(folder + "/large.bin") != kLargeSize) state.SkipWithError("download");
    ClearTarget(folder);
  }
  state.SetBytesProcessed(state.iterations() * kLargeSize);
}

void BM_Proxied_Curl(benchmark::State &state) {
  Site &site = *g_site;
  if (!site.ready) return state.SkipWithError("peers did not start");
  std::string folder = site.target + "/curl";
  for (auto _ : state) {
    ClearTarget(folder);
    // The time includes starting the curl process.
    auto start = Clock::now();
    bool ok = SideBySide_RunTool({"curl", "-sS", "-x", site.Proxy(), "-o", folder + "/large.bin",
                       site.Url("large.bin")});
    state.SetIterationTime(Seconds(start, Clock::now()));
    if (!ok || SideBySide_FileSize(folder + "/large.bin") != kLargeSize) state.SkipWithError("curl");
    ClearTarget(folder);
  }
  state.SetBytesProcessed(state.iterations() * kLargeSize);
}

// ---- Speed limits ------------------------------------------------------------------

// n transfers of size bytes each under one parent meter limited to kLimit;
// the rate is their bytes over the time from the first body byte to the last.
void LimitedRun(benchmark::State &state, int n, const char *file) {
  Site &site = *g_site;
  if (!site.ready) return state.SkipWithError("peers did not start");
  double rate = 0;
  for (auto _ : state) {
    MeterRW *parent = MeterRW_Create();
    MeterRW_SetLimit(parent, kLimit, -1);
    Transfers transfers;
    for (int i = 0; i < n; i++) {
      // The query makes the URLs differ; nginx ignores it for a static file and serves the same
      // bytes.
      WebRequest *request = transfers.Add(site.Url(file) + "?n=" + std::to_string(i));
      WebRequest_SetDataCallback(request, &transfers, Transfers::OnData);
      // The request's own meter hangs under the shared parent, so the limit applies to the sum of
      // the n transfers.
      MeterRW_SetParent(request->network_meter, parent);
    }
    bool ok = transfers.Run();
    // Leaves out connecting and waiting for the first answer, which the limit does not govern.
    double seconds = Seconds(transfers.first_byte, transfers.last_byte);
    state.SetIterationTime(seconds);
    // For example, 100,000,000 bytes in 10.1 seconds give about 9,900,990 B/s, an error_pct of
    // -0.99.
    rate = seconds > 0 ? static_cast<double>(transfers.bytes) / seconds : 0;
    // The requests go before the parent meter that their own meters refer to.
    transfers.requests.clear();
    MeterRW_Release(&parent);
    if (!ok || transfers.bytes != kLimitedSize) state.SkipWithError("transfer");
  }
  state.counters["rate_Bps"] = rate;
  state.counters["error_pct"] = (rate / kLimit - 1.0) * 100.0;
}

void BM_Limited_One(benchmark::State &state) { LimitedRun(state, 1, "limited.bin"); }
// Moves the same 100 MB in total as the single transfer. Were the limit applied to each transfer
// separately, the rate would come out near 40,000,000 B/s, an error of +300%.
void BM_Limited_Four(benchmark::State &state) { LimitedRun(state, kParallel, "quarter.bin"); }

// The rate is curl's own average, written by -w to a report file and read back, while the body is
// dropped. That average covers curl's whole transfer, not just first to last body byte, so it is a
// reference and not an exact counterpart.
void BM_Limited_Curl(benchmark::State &state) {
  Site &site = *g_site;
  if (!site.ready) return state.SkipWithError("peers did not start");
  double rate = 0;
  std::string report = site.target + "/curl-speed.txt";
  for (auto _ : state) {
    auto start = Clock::now();
    bool ok = SideBySide_RunTool({"curl", "-sS", "-x", site.Proxy(), "--limit-rate", std::to_string(kLimit),
                       "-o", "/dev/null", "-w", "%{speed_download}", site.Url("limited.bin")},
                      report.c_str());
    state.SetIterationTime(Seconds(start, Clock::now()));
    std::ifstream in(report);
    in >> rate;
    if (!ok) state.SkipWithError("curl");
  }
  state.counters["rate_Bps"] = rate;
  state.counters["error_pct"] = (rate / kLimit - 1.0) * 100.0;
}

// Manual time, because each benchmark sets its own timed span. One iteration is one full round of
// transfers, which keeps the library from adding more to fill its minimum time.
BENCHMARK(BM_Proxied_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Proxied_Curl)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Limited_One)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Limited_Four)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Limited_Curl)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

class RatioReporter : public SideBySideReporter {
public:
  void PrintSummary() override {
    std::printf("\nmedians of 3:\n");
    double ours = 0, curl = 0;
    // The ratio is curl's time over ours, so above 1 means ours is faster: 1500 ms against 1000 ms
    // prints 1.50x.
    if (Pair("BM_Proxied_Ours", "BM_Proxied_Curl", &ours, &curl))
      std::printf("  1 GiB through squid: ours %.1f ms, curl %.1f ms, ratio %.2fx\n", ours, curl,
                  curl / ours);
    for (auto &entry : rates_)
      std::printf("  %-16s %12.0f B/s (%+.2f%% of %d)\n", entry.first.c_str(), entry.second,
                  (entry.second / kLimit - 1.0) * 100.0, kLimit);
  }

protected:
  // Adds to the base class's bookkeeping the rate of runs that carry the counter, so the 1 GiB
  // benchmarks stay out of rates_. A later run of the same name replaces the earlier value.
  void Keep(const Run &run) override {
    SideBySideReporter::Keep(run);
    auto rate = run.counters.find("rate_Bps");
    if (rate != run.counters.end()) rates_[Name(run)] = rate->second.value;
  }

private:
  // Sorted by name, which is also the order in which the summary prints the rates.
  std::map<std::string, double> rates_;
};

} // namespace

int main(int argc, char **argv) {
  RatioReporter reporter;
  return SideBySide_Main(argc, argv, 3, &g_site, &reporter);
}
