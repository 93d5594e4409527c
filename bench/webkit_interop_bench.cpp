// A page's calls into native objects on the real engine: 1000 no-op invokes
// ({"method":"count"} on a "Test.Echo" instance) made by a skin page through
// the NativeInterop shim (synchronous requests to the content scheme, timed
// in the page with performance.now()), beside the same 1000 calls made
// in-process through Interop_Invoke, the floor, and through the skin web
// server's "instances/" POST over loopback (one keep-alive connection). The
// engine runs on a private X server (run the program under xvfb-run, as the
// other display benchmarks are run; it starts its own either way).
//
// Each benchmark iteration is one round of 1000 calls, never one call: the
// engine's performance.now() steps by whole milliseconds (the run prints the
// step), so a single call that takes less reads as 0. A manual time of 0
// makes the library multiply the iteration count by ten on every pass
// towards its minimum time, up to 10^9 real round trips, and the run never
// ends. A round shorter than 20 steps is refused.
//
// Bounded: every wait has a deadline, and a watchdog ends the run after
// KVT_BENCH_LIMIT seconds (240 by default) whatever it is doing; on every
// way out the processes this program started (the engine's, the X server,
// the bus) are killed. Repeated three times, interleaved; the end prints the
// medians per call and the target (under 1 ms per shim call).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bounded_run.h"
#include "bench/side_by_side.h"
#include "browser/edge/edgewebbrowserax.h"
#include "core/asyncsocket.h"
#include "core/core-class.h"
#include "core/interop.h"
#include "core/linux/clock.h"
#include "core/linux/nativeui.h"
#include "core/memstream.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinwebserver.h"
#include "tests/support/script_window.h"
#include "tests/support/xvfb_display.h"

namespace {

constexpr int kCalls = 1000;
constexpr double kWaitSeconds = 60;
const char kCall[] = "{\"method\":\"count\"}";

// ---- The page ------------------------------------------------------------------

// Makes its instance at load; each round() makes the calls and reports the
// milliseconds they took.
const char kPage[] = R"(<!doctype html><html><body><script>
function report(text) {
  var r = new XMLHttpRequest();
  r.open('POST', '/report', false);
  r.send(text);
}
var id = NativeInterop.createInstance('Test.Echo');
function count() {
  return JSON.parse(NativeInterop.invoke(id, '{"method":"count"}')).returnValue;
}
function round(calls) {
  try {
    var before = count();
    var start = performance.now();
    for (var i = 0; i < calls; i++) NativeInterop.invoke(id, '{"method":"count"}');
    var ms = performance.now() - start;
    var after = count();
    report(after === before + calls + 1 ? String(ms) : 'wrong count ' + before + ' ' + after);
  } catch (e) { report('error ' + e); }
}
// The clock's step: the engine coarsens performance.now(), so a round must
// last many steps to be measured at all.
function step() {
  var smallest = Infinity;
  for (var n = 0; n < 5; n++) {
    var a = performance.now(), b = a;
    while (b === a) b = performance.now();
    smallest = Math.min(smallest, b - a);
  }
  return smallest;
}
report('ready ' + step());
</script></body></html>)";

// Takes the page's reports; everything else goes to the host.
class Reports final : public WebViewEvents {
public:
  WebViewEvents *host = nullptr;
  std::string text;
  bool arrived = false;

  void OnLoadStarted(WebView *view, const char *url) override { host->OnLoadStarted(view, url); }
  void OnSchemeRequest(WebView *view, WebViewSchemeRequest *request) override {
    std::string uri = request->GetUri();
    if (uri.size() < 7 || uri.compare(uri.size() - 7, 7, "/report") != 0)
      return host->OnSchemeRequest(view, request);
    const char *body = nullptr;
    int64_t length = 0;
    if (request->GetBody(&body, &length)) text.assign(body, static_cast<size_t>(length));
    arrived = true;
    request->Respond(204, "No Content", nullptr, nullptr, 0);
  }
};

Reports g_reports;

WebView *MakeView(const WebViewOptions &options, WebViewEvents *events) {
  g_reports.host = events;
  return WebView_CreateWebKit(options, &g_reports);
}

// Runs the main loop until done() or the deadline; false at the deadline.
template <typename Done> bool RunLoopUntil(Done done) {
  return BoundedRun_LoopUntil(done, kWaitSeconds);
}

// ---- Loopback client ----------------------------------------------------------------

// count POSTs of the call to path on one keep-alive connection; the seconds
// they took, -1 on any failure. Runs on its own thread while the main thread
// steps the server.
double PostCalls(int port, const std::string &path, int count) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{static_cast<time_t>(kWaitSeconds), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(sizeof(kCall) - 1) + "\r\n\r\n" + kCall;
  auto start = std::chrono::steady_clock::now();
  std::string buffer;
  bool ok = true;
  for (int n = 0; n < count && ok; ++n) {
    ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(request.size());
    // One answer: its head, then Content-Length bytes of body.
    size_t head_end = std::string::npos, total = 0;
    while (ok && (head_end == std::string::npos || buffer.size() < total)) {
      char chunk[4096];
      ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
      if (got <= 0) {
        ok = false;
        break;
      }
      buffer.append(chunk, static_cast<size_t>(got));
      if (head_end == std::string::npos && (head_end = buffer.find("\r\n\r\n")) != std::string::npos) {
        size_t at = buffer.find("Content-Length:");
        if (at == std::string::npos || at > head_end) at = buffer.find("content-length:");
        ok = buffer.compare(0, 12, "HTTP/1.1 200") == 0 && at != std::string::npos && at < head_end;
        total = ok ? head_end + 4 + strtoul(buffer.c_str() + at + 15, nullptr, 10) : 0;
      }
    }
    if (ok) buffer.erase(0, total);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fd);
  return ok ? seconds : -1;
}

// ---- The site --------------------------------------------------------------------

// The runtime, the skin with the page, the host of one window showing it,
// and the skin web server with an instance of its own.
struct Site {
  std::string folder;
  ScriptWindow window;
  GtkWidget *parent = nullptr;
  EdgeWebBrowserAx *host = nullptr;
  SkinWebServer *server = nullptr;
  char instance_id[SKINWEBSERVER_ID_SIZE] = {};
  MemStream *result = nullptr;
  bool engine_ready = false, server_ready = false;
  double clock_step_ms = 0;

  Site() {
    signal(SIGPIPE, SIG_IGN);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // The memory mode the program runs with.
    Memory_InitMode(MEMORY_MODE_GUARDED);
    if (!ScriptRuntime_Start()) return;
    IOWorker_Init();
    AsyncSocket_Init();
    result = MemStream_Create();
    MemStream_SetAutoGrow(result, true);
    char pattern[] = "/tmp/kvt-webkit-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder = pattern;
    std::ofstream(folder + "/index.html") << kPage;
    if (!SkinFile_SetSkinPath(folder.c_str())) return;
    StartServer();
    StartEngine();
  }
  ~Site() {
    if (host != nullptr) EdgeWebBrowserAx_Close(&host);
    if (parent != nullptr) gtk_widget_destroy(parent);
    if (server != nullptr) SkinWebServer_Destroy(&server);
    SkinFile_Unload();
    SkinApp_Shutdown();
    MemStream_Release(&result);
    AsyncSocket_Uninit();
    IOWorker_Uninit();
    ScriptRuntime_Stop();
    if (!folder.empty()) SideBySide_RemoveTree(folder);
  }

  void StartServer() {
    if (!Interop_CreateObject("Test.Echo", instance_id, sizeof(instance_id), window.object(),
                              window.object(), nullptr))
      return;
    server = SkinWebServer_Create();
    SkinWebServer_SetEngineCode(server, SKINWEBSERVER_ENGINE_EDGE);
    SkinWebServer_Start(server);
    for (int n = 0; n < 5000 && !SkinWebServer_IsListening(server); n++) Step();
    server_ready = SkinWebServer_IsListening(server);
  }

  void StartEngine() {
    if (XvfbDisplay_Shared(false) == nullptr || !NativeUI_HasDisplay()) return;
    if (!SkinApp_SetContentScheme("kvtskin")) return;
    EdgeWebBrowserAx_SetReleaseInstancesSlot(
        [](const char *id) { Interop_RemoveInstances(Class_ConvertFromInstanceId(id)); });
    parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(parent), 400, 300);
    EdgeWebBrowserAxSetup setup;
    setup.window_id = window.id();
    setup.app_name = "WebKitInteropBench";
    setup.make_view = MakeView;
    setup.parent_window = parent;
    if (!EdgeWebBrowserAx_Create(setup, &host)) return;
    if (!RunLoopUntil([&] { return host->view != nullptr; })) return;
    gtk_widget_show_all(parent);
    g_reports.arrived = false;
    std::string url = std::string(SkinApp_GetContentUrl()) + "index.html";
    if (!EdgeWebBrowserAx_Navigate(host, url.c_str())) return;
    engine_ready = RunLoopUntil([] { return g_reports.arrived; }) &&
                   g_reports.text.compare(0, 6, "ready ") == 0;
    if (!engine_ready) {
      std::fprintf(stderr, "the page did not load: %s\n", g_reports.text.c_str());
      return;
    }
    clock_step_ms = atof(g_reports.text.c_str() + 6);
    std::printf("the page's clock (performance.now()) steps by %.3f ms\n", clock_step_ms);
  }

  // One pass of the host's loop for the server: due events, a server step,
  // a short wait.
  void Step() {
    EventQueue_Flush(nullptr);
    SkinWebServer_Process(server);
    Thread_WaitForWake(1);
  }
};

Site *g_site = nullptr;

void Report(benchmark::State &state, double seconds) {
  state.SetIterationTime(seconds);
  state.counters["us_per_call"] = seconds * 1e6 / kCalls;
}

void BM_ShimInvoke_Page(benchmark::State &state) {
  if (!g_site->engine_ready) return state.SkipWithError("the engine's page did not load");
  for (auto _ : state) {
    g_reports.arrived = false;
    if (!EdgeWebBrowserAx_ExecuteScript(g_site->host,
                                        ("round(" + std::to_string(kCalls) + ")").c_str()))
      return state.SkipWithError("the script did not run");
    if (!RunLoopUntil([] { return g_reports.arrived; }))
      return state.SkipWithError("the page did not finish in time");
    char *end = nullptr;
    double ms = strtod(g_reports.text.c_str(), &end);
    if (end == g_reports.text.c_str() || *end != '\0')
      return state.SkipWithError(("the page failed: " + g_reports.text).c_str());
    // A round within a few clock steps reads as 0 or 1 step: no measure.
    if (ms < 20 * g_site->clock_step_ms)
      return state.SkipWithError("the round is too short for the page's clock");
    Report(state, ms / 1000);
  }
}

void BM_InteropInvoke_InProcess(benchmark::State &state) {
  if (!g_site->server_ready) return state.SkipWithError("the instance was not made");
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kCalls; ++n) {
      MemStream_Clear(g_site->result);
      if (!Interop_Invoke(g_site->instance_id, kCall, g_site->result))
        return state.SkipWithError("the call failed");
    }
    Report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void BM_InstancePost_Loopback(benchmark::State &state) {
  if (!g_site->server_ready) return state.SkipWithError("our server did not start");
  std::string base = SkinWebServer_GetBaseUrl(g_site->server);
  int port = atoi(base.c_str() + base.rfind(':') + 1);
  std::string path = std::string("/instances/") + g_site->instance_id;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    double seconds = -1;
    std::thread client([&] {
      seconds = PostCalls(port, path, kCalls);
      done = true;
      Thread_Wake(Thread_GetMainId());
    });
    while (!done) g_site->Step();
    client.join();
    if (seconds < 0) return state.SkipWithError("the POSTs failed");
    Report(state, seconds);
  }
}

BENCHMARK(BM_ShimInvoke_Page)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InteropInvoke_InProcess)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstancePost_Loopback)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Prints the medians per call, the ratios to the in-process floor and the
// shim's target.
class Reporter : public SideBySideReporter {
public:
  void PrintSummary() override {
    std::printf("\nmedians of 3, microseconds per call (%d no-op invokes each):\n", kCalls);
    const char *names[] = {"BM_ShimInvoke_Page", "BM_InstancePost_Loopback",
                           "BM_InteropInvoke_InProcess"};
    double floor = 0;
    auto in_process = medians_.find(names[2]);
    if (in_process != medians_.end()) floor = in_process->second * 1000 / kCalls;
    for (const char *name : names) {
      auto found = medians_.find(name);
      if (found == medians_.end()) continue;
      double us = found->second * 1000 / kCalls; // the medians are in ms
      std::printf("  %-28s %10.2f", name, us);
      if (floor > 0) std::printf("   %8.1fx in-process", us / floor);
      std::printf("\n");
    }
    auto shim = medians_.find(names[0]);
    if (shim != medians_.end())
      std::printf("  shim target under 1000 us per call: %s\n",
                  shim->second * 1000 / kCalls < 1000 ? "met" : "MISSED");
  }
};

} // namespace

int main(int argc, char **argv) {
  BoundedRun_StartWatchdog("webkit_interop_bench");
  Reporter reporter;
  int status = SideBySide_Main(argc, argv, 3, &g_site, &reporter);
  std::fflush(stdout);
  BoundedRun_KillDescendants();
  return status;
}
