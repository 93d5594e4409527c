// The skin web server under wrk's load (two threads, eight keep-alive
// connections, 10 s), stepped on this process's main thread as the host
// steps it while wrk runs as a child (the server admits it as the engine's
// process):
// - a 16 KiB deflated zip entry of the skin store, sent as gzip, against
//   nginx with gzip_static sending the same gzip bytes from a ".gz" file;
// - a 4 MiB stored entry over one connection (wrk -t1 -c1), against nginx
//   sending the same bytes from a file: the send path's throughput;
// - "instances/" POSTs (one method call each) against the same call made
//   in-process through Interop_Invoke, the floor the HTTP round trip adds to;
// - new connections per second: a small entry with "Connection: close", so
//   that every request is a new connection that our server admits (the
//   kernel asked for the peer's socket, its owner found in our tree), against
//   nginx serving the same bytes.
// Our runs also count this process's CPU time (every thread) per request,
// which the machine's load changes far less than the rates.
// Repeated three times, interleaved; the end prints the medians and ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "bench/side_by_side.h"
#include "bench/wrk_load.h"
#include "core/asyncsocket.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/ioworker.h"
#include "core/memstream.h"
#include "core/notification.h"
#include "core/thread.h"
#include "skin/skinfile.h"
#include "skin/skinwebserver.h"
#include "tests/support/script_window.h"
#include "tests/support/skin_store.h"

namespace {

constexpr int kEntrySize = 16 * 1024;
constexpr int kLargeSize = 4 * 1024 * 1024;
const char kSmall[] = "<html>a page of a few bytes</html>\n";
const char kCall[] = "{\"method\":\"echo\",\"text\":\"bench\"}";

// Text that deflates about as a page or script does.
std::string EntryText() {
  std::string text;
  for (int line = 0; text.size() < kEntrySize; line++)
    text += "  <div class=\"row-" + std::to_string(line % 37) + "\">item " +
            std::to_string(line * 7919 % 10007) + " of the list</div>\n";
  text.resize(kEntrySize);
  return text;
}

// Bytes that do not deflate, stored as they are.
std::string LargeBytes() {
  std::string bytes(kLargeSize, '\0');
  uint32_t state = 2463534242u;
  for (char &byte : bytes) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    byte = static_cast<char>(state);
  }
  return bytes;
}

// The entry as the server sends it to a client that accepts gzip.
std::string GzipOfEntry() {
  SkinFile *file = SkinFile_Create();
  SkinFile_SetAcceptGzip(file, true);
  std::string bytes;
  if (SkinFile_Open(file, "entry.txt") && SkinFile_IsGzipEncoded(file)) {
    char buffer[8192];
    int32_t got = 0;
    while (SkinFile_Read(file, buffer, sizeof(buffer), &got) && got > 0)
      bytes.append(buffer, static_cast<size_t>(got));
  }
  SkinFile_Release(&file);
  return bytes;
}

// The runtime, the skin, our server with one script instance, and nginx.
struct Site {
  std::string folder;
  std::string script;
  SkinWebServer *server = nullptr;
  std::unique_ptr<ScriptWindow> window;
  char instance_id[SKINWEBSERVER_ID_SIZE] = {};
  std::unique_ptr<WrkNginx> nginx;
  MemStream *result = nullptr;
  bool ready = false;

  Site() {
    signal(SIGPIPE, SIG_IGN);
    Memory_InitMode(MEMORY_MODE_GUARDED);
    Thread_Init();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    Interop_Init();
    IOWorker_Init();
    AsyncSocket_Init();
    ScriptClass_Register();
    result = MemStream_Create();
    MemStream_SetAutoGrow(result, true);

    char pattern[] = "/tmp/kvt-skinws-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder = pattern;
    std::string archive =
        SkinZip_Build({{"entry.txt", EntryText()}, {"large.bin", LargeBytes(), false},
                       {"small.html", kSmall, false}});
    std::ofstream(folder + "/skin.store", std::ios::binary) << SkinStore_Build(archive);
    if (!SkinFile_SetSkinPath((folder + "/skin.store").c_str())) return;
    script = folder + "/post.lua";
    std::ofstream(script) << "wrk.method = \"POST\"\nwrk.body = '" << kCall
                          << "'\nwrk.headers[\"Content-Type\"] = \"application/json\"\n";

    window = std::make_unique<ScriptWindow>();
    if (!Interop_CreateObject("Test.Echo", instance_id, sizeof(instance_id), window->object(),
                              window->object(), nullptr))
      return;
    std::string gzip = GzipOfEntry();
    if (gzip.empty()) return;
    nginx = std::make_unique<WrkNginx>(
        std::map<std::string, std::string>{
            {"entry.txt", EntryText()}, {"entry.txt.gz", gzip}, {"large.bin", LargeBytes()},
            {"small.html", kSmall}},
        "  gzip_static on;\n");

    server = SkinWebServer_Create();
    SkinWebServer_SetEngineCode(server, SKINWEBSERVER_ENGINE_EDGE);
    SkinWebServer_Start(server);
    for (int n = 0; n < 5000 && !SkinWebServer_IsListening(server); n++) Step();
    ready = SkinWebServer_IsListening(server);
  }
  ~Site() {
    if (server != nullptr) SkinWebServer_Destroy(&server);
    nginx.reset();
    Interop_RemoveInstances(nullptr);
    window.reset();
    MemStream_Release(&result);
    SkinFile_Unload();
    AsyncSocket_Uninit();
    IOWorker_Uninit();
    Interop_Uninit();
    NotificationCenter_Uninit();
    EventQueue_Flush(nullptr);
    EventQueue_UninitGlobal();
    Thread_Uninit();
    if (!folder.empty()) {
      for (const char *file : {"/skin.store", "/post.lua"}) unlink((folder + file).c_str());
      rmdir(folder.c_str());
    }
  }
  // One pass of the host's loop: due events, a server step, a short wait.
  void Step() {
    EventQueue_Flush(nullptr);
    SkinWebServer_Process(server);
    Thread_WaitForWake(1);
  }
  std::string Url(const std::string &path) const {
    return std::string(SkinWebServer_GetBaseUrl(server)) + path;
  }
};

Site *g_site = nullptr;

void Report(benchmark::State &state, const WrkLoad &load) {
  state.SetIterationTime(10);
  state.counters["req_per_s"] = load.requests_per_second;
  state.counters["p50_us"] = load.p50_us;
  state.counters["p99_us"] = load.p99_us;
}

void RunLoad(benchmark::State &state, const std::vector<std::string> &args, bool ours) {
  if (!g_site->ready) return state.SkipWithError("our server did not start");
  for (auto _ : state) {
    double cpu = SideBySide_SelfCpuSeconds();
    WrkLoad load = ours ? WrkLoad_Run(args, [] { g_site->Step(); }) : WrkLoad_Run(args);
    cpu = SideBySide_SelfCpuSeconds() - cpu;
    if (!load.ok) return state.SkipWithError("wrk failed");
    Report(state, load);
    // Our process's time (every thread) per request: what the machine's
    // load does not change.
    if (ours) state.counters["cpu_us_per_req"] = cpu * 1e6 / (load.requests_per_second * 10);
  }
}

void BM_GzipEntry_Ours(benchmark::State &state) {
  RunLoad(state, {"-t2", "-c8", "-d10s", "-H", "Accept-Encoding: gzip", g_site->Url("entry.txt")},
          true);
}

void BM_GzipEntry_Nginx(benchmark::State &state) {
  if (!g_site->nginx || !g_site->nginx->ready) return state.SkipWithError("nginx did not start");
  std::string url = "http://127.0.0.1:" + std::to_string(g_site->nginx->port) + "/entry.txt";
  RunLoad(state, {"-t2", "-c8", "-d10s", "-H", "Accept-Encoding: gzip", url}, false);
}

void BM_LargeEntry_Ours(benchmark::State &state) {
  RunLoad(state, {"-t1", "-c1", "-d10s", g_site->Url("large.bin")}, true);
}

void BM_LargeEntry_Nginx(benchmark::State &state) {
  if (!g_site->nginx || !g_site->nginx->ready) return state.SkipWithError("nginx did not start");
  std::string url = "http://127.0.0.1:" + std::to_string(g_site->nginx->port) + "/large.bin";
  RunLoad(state, {"-t1", "-c1", "-d10s", url}, false);
}

void BM_InstancePost_Ours(benchmark::State &state) {
  RunLoad(state,
          {"-t2", "-c8", "-d10s", "-s", g_site->script,
           g_site->Url(std::string("instances/") + g_site->instance_id)},
          true);
}

// wrk with state.range(0) connections, each closed after its one request.
std::vector<std::string> NewConnectionArgs(benchmark::State &state, const std::string &url) {
  return {"-t2", "-c" + std::to_string(state.range(0)), "-d10s", "-H", "Connection: close", url};
}

void BM_NewConnections_Ours(benchmark::State &state) {
  RunLoad(state, NewConnectionArgs(state, g_site->Url("small.html")), true);
}

void BM_NewConnections_Nginx(benchmark::State &state) {
  if (!g_site->nginx || !g_site->nginx->ready) return state.SkipWithError("nginx did not start");
  RunLoad(state,
          NewConnectionArgs(state, "http://127.0.0.1:" + std::to_string(g_site->nginx->port) +
                                       "/small.html"),
          false);
}

void BM_InteropInvoke_InProcess(benchmark::State &state) {
  if (!g_site->ready) return state.SkipWithError("the instance was not made");
  for (auto _ : state) {
    if (!Interop_Invoke(g_site->instance_id, kCall, g_site->result))
      return state.SkipWithError("the call failed");
  }
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_GzipEntry_Ours)->UseManualTime()->Iterations(1);
BENCHMARK(BM_GzipEntry_Nginx)->UseManualTime()->Iterations(1);
BENCHMARK(BM_LargeEntry_Ours)->UseManualTime()->Iterations(1);
BENCHMARK(BM_LargeEntry_Nginx)->UseManualTime()->Iterations(1);
BENCHMARK(BM_InstancePost_Ours)->UseManualTime()->Iterations(1);
BENCHMARK(BM_NewConnections_Ours)->Arg(8)->Arg(64)->UseManualTime()->Iterations(1);
BENCHMARK(BM_NewConnections_Nginx)->Arg(8)->Arg(64)->UseManualTime()->Iterations(1);
BENCHMARK(BM_InteropInvoke_InProcess)->MinTime(1.0);

// Keeps the median of each benchmark's requests per second and prints them
// with the ratios at the end.
class Reporter : public SideBySideReporter {
protected:
  void Keep(const Run &run) override {
    auto found = run.counters.find("req_per_s");
    if (found != run.counters.end()) rates_[Name(run)] = static_cast<double>(found->second);
  }

public:
  void PrintSummary() override {
    std::printf("\nmedians of requests per second (wrk, keep-alive; -t2 -c8 but where noted):\n");
    for (const auto &[name, rate] : rates_) std::printf("  %-28s %12.0f\n", name.c_str(), rate);
    Ratio("BM_GzipEntry_Ours", "BM_GzipEntry_Nginx", "16 KiB gzip entry, ours / nginx gzip_static");
    Ratio("BM_LargeEntry_Ours", "BM_LargeEntry_Nginx", "4 MiB stored entry, ours / nginx (one connection)");
    if (rates_.count("BM_LargeEntry_Ours") != 0)
      std::printf("  4 MiB stored entry, ours: %.0f MB/s\n",
                  rates_["BM_LargeEntry_Ours"] * kLargeSize / 1e6);
    Ratio("BM_InstancePost_Ours", "BM_InteropInvoke_InProcess",
          "\"instances/\" POST / in-process Interop_Invoke");
    for (const char *connections : {"8", "64"})
      Ratio(("BM_NewConnections_Ours/" + std::string(connections)).c_str(),
            ("BM_NewConnections_Nginx/" + std::string(connections)).c_str(),
            ("new connections (Connection: close, " + std::string(connections) +
             " at once), ours / nginx").c_str());
  }

private:
  void Ratio(const char *ours, const char *peer, const char *label) {
    auto a = rates_.find(ours), b = rates_.find(peer);
    if (a == rates_.end() || b == rates_.end() || b->second <= 0) return;
    std::printf("  %s: %.3fx\n", label, a->second / b->second);
  }
  std::map<std::string, double> rates_;
};

} // namespace

int main(int argc, char **argv) {
  Reporter reporter;
  return SideBySide_Main(argc, argv, 3, &g_site, &reporter);
}
