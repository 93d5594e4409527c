// Downloads to disk through the web pool against the curl command-line tool,
// both from one local nginx on 127.0.0.1 that this benchmark starts with its
// own configuration in a temporary folder and stops at the end:
// - one 1 GiB file to a file on disk, against `curl -o`, by a bare request
//   and by a workflow's "Download" task (inspection, status and all);
// - 2000 files of 64 KiB to files, against `curl -Z` with the same number of
//   connections (the pool's default of 6, and 16); beside them the floor a
//   download that makes each file durable before reporting it cannot go
//   below on this disk: the same files made by as many threads with no
//   network at all (create, write, fdatasync, close), which curl never pays.
// Ours counts until every file was reported complete by its request. Each
// side's CPU and peak resident memory are counters (curl's from GNU time). The
// repetitions of ours and of curl are interleaved, so that a machine loaded
// by other work weighs on both alike; the end prints the medians and ratios.
// The served files live in /dev/shm when it has room, so that the disk holds
// at most one downloaded 1 GiB file at a time; every download is deleted
// after its iteration.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/side_by_side.h"
#include "core/analytics.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webget.h"
#include "core/webpool.h"
#include "core/webrequest.h"
#include "skin/httprequest.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

extern char **environ;

namespace {

constexpr int64_t kLargeSize = int64_t{1} << 30;
constexpr int kSmallCount = 2000;
constexpr int64_t kSmallSize = 64 * 1024;

using Clock = std::chrono::steady_clock;

// The noise generator's start state for file number n.
uint32_t Seed(uint32_t n) { return n * 2654435761u + 1; }

std::string MakeTemp(const char *base) {
  std::string pattern = std::string(base) + "/kvt-download-bench-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  return mkdtemp(name.data()) != nullptr ? std::string(name.data()) : std::string();
}

// The served files, nginx, our core, and the folder on disk downloads go to.
struct Site {
  std::string served; // nginx's prefix: configuration, logs, files
  std::string target; // downloads, on the disk
  int port = 0;
  bool ready = false;

  Site() {
    struct statvfs shm {};
    bool shm_room = statvfs("/dev/shm", &shm) == 0 &&
                    static_cast<int64_t>(shm.f_bavail) * static_cast<int64_t>(shm.f_frsize) >
                        kLargeSize * 2;
    served = MakeTemp(shm_room ? "/dev/shm" : "/tmp");
    const char *tmp = getenv("TMPDIR");
    target = MakeTemp(tmp != nullptr && tmp[0] != '\0' ? tmp : "/var/tmp");
    if (served.empty() || target.empty()) return;
    chmod(served.c_str(), 0755); // nginx's workers run as another user
    mkdir((served + "/www").c_str(), 0755);
    mkdir((served + "/www/s").c_str(), 0755);
    if (!SideBySide_WriteFile(served + "/www/large.bin", kLargeSize, Seed(1))) return;
    for (int n = 0; n < kSmallCount; n++)
      if (!SideBySide_WriteFile(served + "/www/s/f" + std::to_string(n), kSmallSize, Seed(n + 2))) return;
    port = 20000 + static_cast<int>(getpid() % 20000);
    ready = SideBySide_StartNginx(served, port, "access_log off");
    if (!ready) return;

    SideBySide_StartRuntime();
    // The workflow application, for the task: unpaced ticks, no analytics.
    Meter_Init();
    WorkflowApp_Init("host");
    Workflow_SetTickInterval(0);
    Analytics_SetEnabled(false);
  }

  ~Site() {
    if (ready) {
      WorkflowApp_Uninit();
      Meter_Uninit();
      WebPool_Clear(WebPool_Get());
      SideBySide_StopRuntime();
      SideBySide_StopNginx(served);
    }
    if (!served.empty()) SideBySide_RemoveTree(served);
    if (!target.empty()) SideBySide_RemoveTree(target);
  }

  std::string Url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + path;
  }
};

// Made by main and torn down before the pool's own end at exit.
Site *g_site = nullptr;

Site &GetSite() { return *g_site; }

// Our downloads: requests through the pool, driven by the main thread's
// event queue until each one reported completion.
struct Downloads {
  std::vector<std::unique_ptr<WebRequest>> requests;
  int completed = 0;
  int failed = 0;

  static bool OnComplete(WebRequest *request, void *user) {
    auto *self = static_cast<Downloads *>(user);
    int32_t code = 0, extended = 0;
    WebRequest_GetErrorCodes(request, &code, &extended);
    if (code != 0 || WebRequest_GetStatus(request) != 200) self->failed++;
    self->completed++;
    return true;
  }

  void Add(const std::string &url, const std::string &path) {
    std::unique_ptr<WebRequest> request;
    (*WebRequest_GetFactory())(&request, "DownloadBench", nullptr);
    WebRequest_SetUrl(request.get(), url.c_str());
    WebRequest_SetOutputFile(request.get(), path.c_str());
    WebRequest_SetCompletionCallback(request.get(), this, OnComplete);
    requests.push_back(std::move(request));
  }

  bool Run() {
    for (auto &request : requests)
      if (!WebRequest_Submit(request.get())) return false;
    int count = static_cast<int>(requests.size());
    SideBySide_PumpUntil(completed, count);
    return failed == 0;
  }
};

void ClearTarget(const std::string &folder) {
  SideBySide_RemoveTree(folder);
  mkdir(folder.c_str(), 0755);
}

// A run's CPU and peak resident memory as the benchmark's counters, so that
// the aggregates show their medians: CPU per file for many small files, per
// GB for one large one.
void Counters(benchmark::State &state, double cpu, int files, int64_t bytes, long peak_kib) {
  if (files > 1)
    state.counters["cpu_ms_per_file"] = cpu * 1e3 / files;
  else
    state.counters["cpu_s_per_GB"] = cpu / (static_cast<double>(bytes) / 1e9);
  state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024;
}

// Ours in this process: its CPU (every thread) and its own peak from here.
struct SelfRun {
  double cpu = SideBySide_SelfCpuSeconds();
  SelfRun() { SideBySide_ResetPeak(); }
  void Count(benchmark::State &state, int files, int64_t bytes) {
    Counters(state, SideBySide_SelfCpuSeconds() - cpu, files, bytes, SideBySide_PeakKiB());
    // Of the peak, the program's own files and libraries: the same in every run.
    state.counters["files_MiB"] = static_cast<double>(SideBySide_FileKiB()) / 1024;
    state.counters["anon_MiB"] = static_cast<double>(SideBySide_StatusKiB("RssAnon")) / 1024;
  }
};

// ---- 1 GiB ---------------------------------------------------------------------

void BM_Large_Ours(benchmark::State &state) {
  Site &site = GetSite();
  if (!site.ready) return state.SkipWithError("nginx did not start");
  std::string folder = site.target + "/ours";
  for (auto _ : state) {
    ClearTarget(folder);
    Downloads downloads;
    downloads.Add(site.Url("large.bin"), folder + "/large.bin");
    SelfRun self;
    auto start = Clock::now();
    bool ok = downloads.Run();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    self.Count(state, 1, kLargeSize);
    downloads.requests.clear();
    if (!ok || SideBySide_FileSize(folder + "/large.bin") != kLargeSize) state.SkipWithError("download");
    ClearTarget(folder);
  }
  state.SetBytesProcessed(state.iterations() * kLargeSize);
}

void BM_Large_Curl(benchmark::State &state) {
  Site &site = GetSite();
  if (!site.ready) return state.SkipWithError("nginx did not start");
  std::string folder = site.target + "/curl";
  for (auto _ : state) {
    ClearTarget(folder);
    SideBySideToolRun run =
        SideBySide_RunTimed(site.served, {"curl", "-sS", "-o", folder + "/large.bin", site.Url("large.bin")});
    bool ok = run.ok;
    state.SetIterationTime(run.seconds);
    Counters(state, run.cpu, 1, kLargeSize, run.peak_kib);
    if (!ok || SideBySide_FileSize(folder + "/large.bin") != kLargeSize) state.SkipWithError("curl");
    ClearTarget(folder);
  }
  state.SetBytesProcessed(state.iterations() * kLargeSize);
}

// The "Download" task of a workflow, run to its end as the host's loop would.
void BM_Large_Task(benchmark::State &state) {
  Site &site = GetSite();
  if (!site.ready) return state.SkipWithError("nginx did not start");
  std::string folder = site.target + "/task";
  std::string json = "{\"dl\": {\"type\": \"Download\", \"url\": \"" + site.Url("large.bin") +
                     "\", \"outputPath\": \"" + folder + "/large.bin\", \"maxRetries\": 0}}";
  for (auto _ : state) {
    ClearTarget(folder);
    Workflow *workflow = Workflow_Create();
    Workflow_AddBuiltinTaskTypes(workflow);
    Task *task = nullptr;
    if (!Workflow_LoadJson(workflow, json.c_str(), static_cast<int32_t>(json.size()), false) ||
        !Workflow_CreateTask(workflow, "dl", nullptr, nullptr, &task)) {
      Workflow_Release(&workflow);
      return state.SkipWithError("workflow");
    }
    auto start = Clock::now();
    Task_Start(task);
    // The bare requests' pump, with the application's step added.
    while (!Task_IsComplete(task)) {
      WorkflowApp_Process();
      if (!EventQueue_WaitForDue(nullptr, 50)) usleep(5);
      EventQueue_Flush(nullptr);
      NotificationCenter_Process();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    bool ok = Task_GetErrorCount(task) == 0;
    Workflow_RemoveTask(workflow, task);
    for (int n = 0; n < 5; n++) {
      EventQueue_Flush(nullptr);
      NotificationCenter_Process();
    }
    Workflow_Release(&workflow);
    if (!ok || SideBySide_FileSize(folder + "/large.bin") != kLargeSize) state.SkipWithError("task");
    ClearTarget(folder);
  }
  state.SetBytesProcessed(state.iterations() * kLargeSize);
}

// The skin's script object on its own transfer, waited for as a page's
// synchronous wait does (its step between waits on its sockets).
void BM_Large_HttpRequest(benchmark::State &state) {
  Site &site = GetSite();
  if (!site.ready) return state.SkipWithError("nginx did not start");
  std::string folder = site.target + "/httprequest";
  for (auto _ : state) {
    ClearTarget(folder);
    HttpRequest *request = HttpRequest_Create();
    bool ok = HttpRequest_SetUrl(request, site.Url("large.bin").c_str()) &&
              HttpRequest_OpenPartialFile(request, (folder + "/large.bin").c_str());
    auto start = Clock::now();
    ok = ok && HttpRequest_StartDownload(request) && HttpRequest_Wait(request);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    HttpRequest_Release(&request);
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
    if (!ok || SideBySide_FileSize(folder + "/large.bin") != kLargeSize) state.SkipWithError("httprequest");
    ClearTarget(folder);
  }
  state.SetBytesProcessed(state.iterations() * kLargeSize);
}

// ---- 2000 x 64 KiB -------------------------------------------------------------

void BM_Small_Ours(benchmark::State &state) {
  Site &site = GetSite();
  if (!site.ready) return state.SkipWithError("nginx did not start");
  int32_t connections = static_cast<int32_t>(state.range(0));
  std::string folder = site.target + "/ours";
  WebPool_SetMaxHostConnections(WebPool_Get(), connections);
  for (auto _ : state) {
    ClearTarget(folder);
    Downloads downloads;
    for (int n = 0; n < kSmallCount; n++)
      downloads.Add(site.Url("s/f" + std::to_string(n)), folder + "/f" + std::to_string(n));
    SelfRun self;
    auto start = Clock::now();
    bool ok = downloads.Run();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    self.Count(state, kSmallCount, 0);
    downloads.requests.clear();
    if (!ok || SideBySide_FileSize(folder + "/f" + std::to_string(kSmallCount - 1)) != kSmallSize)
      state.SkipWithError("download");
    ClearTarget(folder);
  }
  WebPool_SetMaxHostConnections(WebPool_Get(), 6);
  state.SetBytesProcessed(state.iterations() * kSmallCount * kSmallSize);
}

void BM_Small_Curl(benchmark::State &state) {
  Site &site = GetSite();
  if (!site.ready) return state.SkipWithError("nginx did not start");
  std::string connections = std::to_string(state.range(0));
  std::string folder = site.target + "/curl";
  std::string urls = site.Url("s/f[0-" + std::to_string(kSmallCount - 1) + "]");
  for (auto _ : state) {
    ClearTarget(folder);
    SideBySideToolRun run = SideBySide_RunTimed(
        site.served, {"curl", "-sS", "-Z", "--parallel-max", connections, "--parallel-immediate", "-o",
                      folder + "/f#1", urls});
    bool ok = run.ok;
    state.SetIterationTime(run.seconds);
    Counters(state, run.cpu, kSmallCount, 0, run.peak_kib);
    if (!ok || SideBySide_FileSize(folder + "/f" + std::to_string(kSmallCount - 1)) != kSmallSize)
      state.SkipWithError("curl");
    ClearTarget(folder);
  }
  state.SetBytesProcessed(state.iterations() * kSmallCount * kSmallSize);
}

// The disk's part alone: the files of the small downloads made durable one by
// one on as many threads as connections.
void BM_Small_Flush(benchmark::State &state) {
  Site &site = GetSite();
  if (!site.ready) return state.SkipWithError("nginx did not start");
  int threads = static_cast<int>(state.range(0));
  std::string folder = site.target + "/flush";
  std::vector<char> bytes(kSmallSize, 'x');
  for (auto _ : state) {
    ClearTarget(folder);
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
      workers.emplace_back([&] {
        for (int n = next++; n < kSmallCount; n = next++) {
          std::string path = folder + "/f" + std::to_string(n);
          int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
              fdatasync(fd) != 0)
            failed++;
          if (fd >= 0) close(fd);
        }
      });
    for (auto &worker : workers) worker.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (failed != 0) state.SkipWithError("flush");
    ClearTarget(folder);
  }
  state.SetBytesProcessed(state.iterations() * kSmallCount * kSmallSize);
}

BENCHMARK(BM_Large_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Large_Curl)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Large_Task)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Large_HttpRequest)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Small_Ours)->Arg(1)->Arg(6)->Arg(16)->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_Small_Curl)->Arg(1)->Arg(6)->Arg(16)->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_Small_Flush)->Arg(6)->Arg(16)->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMillisecond);

// Prints ours against curl.
class RatioReporter : public SideBySideReporter {
protected:
  void Keep(const Run &run) override {
    SideBySideReporter::Keep(run);
    for (const auto &counter : run.counters) counters_[Name(run)][counter.first] = counter.second.value;
  }
  // "cpu ... peak ..." of both sides, from the medians of their counters.
  void PrintUse(const std::string &ours, const std::string &curl) {
    auto a = counters_.find(ours), b = counters_.find(curl);
    if (a == counters_.end() || b == counters_.end()) return;
    for (const char *cpu : {"cpu_ms_per_file", "cpu_s_per_GB"})
      if (a->second.count(cpu) != 0 && b->second.count(cpu) != 0)
        std::printf("              %s ours %.3f curl %.3f, peak MiB ours %.1f curl %.1f\n", cpu,
                    a->second[cpu], b->second[cpu], a->second["peak_MiB"], b->second["peak_MiB"]);
  }
  std::map<std::string, std::map<std::string, double>> counters_;

public:
  void PrintSummary() override {
    std::printf("\nmedians (ms) and speed of ours against curl (curl time / our time):\n");
    double task = 0, curl_large = 0;
    if (Pair("BM_Large_Task", "BM_Large_Curl", &task, &curl_large))
      std::printf("  Task        ours %9.1f  curl %9.1f  ratio %.2fx\n", task, curl_large,
                  curl_large / task);
    for (const char *kind : {"Large", "Small"}) {
      for (const char *args : {"", "1", "6", "16"}) {
        std::string suffix = args[0] == '\0' ? "" : std::string("/") + args;
        double ours = 0, curl = 0;
        if (!Pair(std::string("BM_") + kind + "_Ours" + suffix,
                  std::string("BM_") + kind + "_Curl" + suffix, &ours, &curl))
          continue;
        std::printf("  %-5s %-3s ours %9.1f  curl %9.1f  ratio %.2fx\n", kind, args, ours, curl,
                    curl / ours);
        PrintUse(std::string("BM_") + kind + "_Ours" + suffix, std::string("BM_") + kind + "_Curl" + suffix);
      }
    }
    for (const char *args : {"6", "16"}) {
      double floor = 0, curl = 0;
      if (!Pair(std::string("BM_Small_Flush/") + args, std::string("BM_Small_Curl/") + args, &floor,
                &curl))
        continue;
      std::printf("  Small %-3s durable floor (no network) %9.1f  curl %9.1f  ratio %.2fx\n", args,
                  floor, curl, curl / floor);
    }
    double ours = 0, curl = 0;
    if (Pair("BM_Large_HttpRequest", "BM_Large_Curl", &ours, &curl))
      std::printf("  Large HttpRequest  ours %9.1f  curl %9.1f  ratio %.2fx\n", ours, curl, curl / ours);
  }
};

} // namespace

int main(int argc, char **argv) {
  RatioReporter reporter;
  return SideBySide_Main(argc, argv, 5, &g_site, &reporter);
}
