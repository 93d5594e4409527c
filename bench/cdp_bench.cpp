// A skin page on Chromium over the DevTools protocol, beside the same page on
// WebKit: (1) 1000 no-op invokes ({"method":"count"} on a "Test.Echo"
// instance) made by the page through the NativeInterop bridge, timed in the
// page with performance.now(); (2) a 20 MiB skin file fetched by the page
// into an ArrayBuffer, timed the same way, beside the same file fetched from
// a local nginx by the same page (the peer: Chromium's own ceiling for a
// file over loopback HTTP), and (3) read as a stream without joining its
// chunks (the ArrayBuffer's gathering is Chromium's own cost). The WebKit figure is the sibling
// webkit_interop_bench program's page round, run first as a child (it starts
// its own X server; Chromium needs none).
//
// The bridge's calls are prompts that the resource loader answers. The big
// file continues to the skin web server's copy (the default), or with
// KVT_BENCH_CDP_SERVER=0 travels in one fulfil message through the protocol.
// The main thread runs the host's own loop pieces: the wake channel that
// flushes the event queue (the server's socket events) and the tick that
// steps the server.
//
// As there, each iteration is one whole round, never one call: a page clock
// that steps coarsely reads a single call as 0, and a manual time of 0 would
// make the library grow the iteration count without end. A round shorter
// than 20 clock steps is refused.
//
// Bounded: every wait has a deadline, a watchdog ends the run after
// KVT_BENCH_LIMIT seconds (480 by default), and on every way out the
// processes this program started (Chromium and its helpers, the WebKit run
// with its X server and bus) are killed. KVT_BENCH_CHROMIUM_SWITCHES adds
// switches to the Chromium child. Three repetitions, interleaved; the
// end prints the medians and the targets (under 1.5 ms per invoke, at least
// 100 MB/s for the fetch).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bounded_run.h"
#include "bench/side_by_side.h"
#include "browser/cef/browserhost.h"
#include "browser/cef/cefapp.h"
#include "browser/cef/resourceloader.h"
#include "browser/linux/browserhost-cdp.h"
#include "browser/linux/cdp.h"
#include "browser/linux/chromium-launch.h"
#include "core/asyncsocket.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/thread.h"
#include "host/linux/hostwindow.h"
#include "skin/scriptinvoker.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinwebserver.h"
#include "tests/support/chromium_view.h"
#include "tests/support/script_window.h"
#include "tests/support/temp_home.h"

namespace {

constexpr int kCalls = 1000;
constexpr int64_t kFileBytes = 20ll * 1024 * 1024;
constexpr double kWaitSeconds = 60;
constexpr int32_t kSetupMs = 30000;

// ---- The page ------------------------------------------------------------------

// Makes its instance at load; round() makes the calls and fetchRound() reads
// the big file, each answering the milliseconds it took (or why it failed);
// fetchRound() adds the milliseconds until the response's head arrived.
const char kPage[] = R"(<!doctype html><html><head><meta charset="utf-8"><script>
window.instanceId = new URLSearchParams(location.search).get('window');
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
    return after === before + calls + 1 ? String(ms) : 'wrong count ' + before + ' ' + after;
  } catch (e) { return 'error ' + e; }
}
async function fetchRound(bytes, url) {
  try {
    var start = performance.now();
    var response = await fetch(url || 'big.bin', {cache: 'no-store'});
    var head = performance.now() - start;
    var body = await response.arrayBuffer();
    var ms = performance.now() - start;
    return body.byteLength === bytes ? ms + ' ' + head : 'wrong length ' + body.byteLength;
  } catch (e) { return 'error ' + e; }
}
// The same file read as a stream, chunk by chunk, never joined: what the
// delivery gives when the page does not gather the body into one buffer.
async function fetchStreamRound(bytes) {
  try {
    var start = performance.now();
    var response = await fetch('big.bin', {cache: 'no-store'});
    var head = performance.now() - start;
    var reader = response.body.getReader(), length = 0;
    for (;;) {
      var chunk = await reader.read();
      if (chunk.done) break;
      length += chunk.value.byteLength;
    }
    var ms = performance.now() - start;
    return length === bytes ? ms + ' ' + head : 'wrong length ' + length;
  } catch (e) { return 'error ' + e; }
}
// The clock's step: a round must last many steps to be measured at all.
function step() {
  var smallest = Infinity;
  for (var n = 0; n < 5; n++) {
    var a = performance.now(), b = a;
    while (b === a) b = performance.now();
    smallest = Math.min(smallest, b - a);
  }
  return smallest;
}
</script></head><body>skin</body></html>)";

bool WindowCallback() { return true; }

struct Evaluation {
  bool done = false, ok = false;
  std::string value, exception;
};

void OnEvaluated(void *context, bool ok, const char *, const char *value, const char *exception) {
  auto *e = static_cast<Evaluation *>(context);
  e->done = true;
  e->ok = ok;
  e->value = value != nullptr ? value : "";
  e->exception = exception != nullptr ? exception : "";
}

void OnLoadFinished(void *context, BrowserHost *) { *static_cast<bool *>(context) = true; }

// The skin folder and Chromium's profile, for the watchdog to remove: set
// before the benchmarks run, read only at the limit.
std::string g_leftovers[2];

void RemoveLeftovers() {
  for (const std::string &folder : g_leftovers)
    if (!folder.empty()) SideBySide_RemoveTree(folder);
}

// Switches to try on the child (KVT_BENCH_CHROMIUM_SWITCHES, blank-separated),
// to see what a process model or feature costs without rebuilding.
std::vector<std::string> ExtraSwitches() {
  std::vector<std::string> switches;
  const char *text = getenv("KVT_BENCH_CHROMIUM_SWITCHES");
  std::istringstream words(text != nullptr ? text : "");
  for (std::string word; words >> word;) switches.push_back(word);
  if (!switches.empty()) std::printf("extra Chromium switches: %s\n", text);
  return switches;
}

// Whether to run the skin web server path (KVT_BENCH_CDP_SERVER, on unless "0").
bool UseServer() {
  const char *text = getenv("KVT_BENCH_CDP_SERVER");
  return text == nullptr || strcmp(text, "0") != 0;
}

SkinWebServer *g_server = nullptr;

// The host's tick, as far as the bench needs it.
bool Tick() {
  if (g_server != nullptr) SkinWebServer_Process(g_server);
  return true;
}

// ---- The site --------------------------------------------------------------------

// The runtime, the skin with the page and the big file, and Chromium showing
// the page with the loader and the bridge as the engine sets them up.
struct Site {
  std::string folder;
  ScriptWindow *window = nullptr;
  ChromiumProcess process;
  CdpClient *client = nullptr;
  BrowserHost *host = nullptr;
  CefApp *app = nullptr;
  SkinWebServer *server = nullptr;
  bool loaded = false, ready = false;
  double clock_step_ms = 0;
  int nginx_port = 0;

  Site() {
    signal(SIGPIPE, SIG_IGN);
    // The memory mode the program runs with.
    Memory_InitMode(MEMORY_MODE_GUARDED);
    if (!ScriptRuntime_Start()) return;
    IOWorker_Init();
    AsyncSocket_Init();
    ScriptInvoker_SetHostCallback(reinterpret_cast<void *>(&WindowCallback));
    window = new ScriptWindow();
    char pattern[] = "/tmp/kvt-cdp-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder = pattern;
    g_leftovers[0] = folder;
    std::ofstream(folder + "/index.html") << kPage;
    if (!SideBySide_WriteFile(folder + "/big.bin", kFileBytes, 38)) return;
    StartNginx();
    if (!SkinFile_SetSkinPath(folder.c_str())) return;
    // The private content origin first: made once the server listens, the
    // content URL would be the server's.
    SkinApp_GetContentUrl();
    Thread_SetMainWakeCallback(Host_WakeMainThread);
    Host_SetTickFunction(Tick);
    if (!Host_AttachWindow()) return;
    if (UseServer() && !StartServer()) return;
    ready = Start();
  }
  ~Site() {
    BrowserHost_Release(&host);
    if (app != nullptr) CefApp_Release(&app);
    ResourceLoader_ClearFrames();
    ResourceLoader_SetSkinServer(nullptr);
    g_server = nullptr;
    if (server != nullptr) SkinWebServer_Destroy(&server);
    Host_DestroyWindow();
    Host_SetTickFunction(nullptr);
    Thread_SetMainWakeCallback(nullptr);
    Cdp_Release(&client);
    if (process.pid > 0) kill(process.pid, SIGKILL);
    Chromium_Stop(&process, 0);
    delete window;
    SkinFile_Unload();
    SkinApp_Shutdown();
    ScriptInvoker_SetHostCallback(nullptr);
    AsyncSocket_Uninit();
    IOWorker_Uninit();
    ScriptRuntime_Stop();
    if (nginx_port != 0) SideBySide_StopNginx(folder + "/nginx");
    if (!folder.empty()) SideBySide_RemoveTree(folder);
  }

  // The peer: nginx serving the same file to the same page (another origin,
  // so it allows every origin), which Chromium reads through the same
  // interception as any other request. Without it the figure is left out.
  void StartNginx() {
    std::string root = folder + "/nginx";
    chmod(folder.c_str(), 0755); // nginx's workers run as another user
    if (mkdir(root.c_str(), 0755) != 0 || mkdir((root + "/www").c_str(), 0755) != 0 ||
        link((folder + "/big.bin").c_str(), (root + "/www/big.bin").c_str()) != 0)
      return;
    chmod((folder + "/big.bin").c_str(), 0644);
    int port = 20000 + static_cast<int>((getpid() * 3) % 20000);
    if (SideBySide_StartNginx(root, port, "access_log off",
                              "  add_header Access-Control-Allow-Origin * always;\n"))
      nginx_port = port;
    else
      std::printf("nginx did not start: no nginx figure\n");
  }

  // The skin web server as the engine runs it: Chromium's network process
  // is a grandchild of ours.
  bool StartServer() {
    server = SkinWebServer_Create();
    SkinWebServer_SetEngineCode(server, SKINWEBSERVER_ENGINE_EDGE);
    g_server = server;
    if (!SkinWebServer_Start(server) ||
        !BoundedRun_LoopUntil([&] { return SkinWebServer_IsListening(server); }, kWaitSeconds)) {
      std::fprintf(stderr, "the skin web server did not start\n");
      return false;
    }
    ResourceLoader_SetSkinServer(SkinWebServer_GetBaseUrl(server));
    std::printf("skin web server path: %s\n", SkinWebServer_GetBaseUrl(server));
    return true;
  }

  bool Start() {
    std::string error;
    if (!ChromiumView_Start(ExtraSwitches(), &process, &error)) {
      std::fprintf(stderr, "cannot start Chromium: %s\n", error.c_str());
      return false;
    }
    if (process.profile_temporary) g_leftovers[1] = process.profile;
    client = Cdp_Create(process.fd);
    process.fd = -1; // the client owns it
    if (client == nullptr) return false;
    host = BrowserHostCdp_Create(client, "about:blank", kSetupMs);
    ChromiumViewHandlers handlers;
    handlers.OnLoadFinished = OnLoadFinished;
    if (host == nullptr || !ChromiumView_Attach(host, handlers, &loaded, &app)) {
      std::fprintf(stderr, "cannot set up the Chromium page\n");
      return false;
    }
    std::string url = std::string(SkinApp_GetContentUrl()) + "index.html?window=" + window->id();
    if (!BrowserHost_Load(host, url.c_str()) ||
        !BoundedRun_LoopUntil([&] { return loaded; }, kWaitSeconds)) {
      std::fprintf(stderr, "the page did not load\n");
      return false;
    }
    Evaluation step;
    if (!Evaluate("step()", &step)) {
      std::fprintf(stderr, "the page's clock could not be read: %s\n", step.exception.c_str());
      Evaluation shown;
      Evaluate("location.href + ' ' + document.documentElement.outerHTML.slice(0, 300)", &shown);
      std::fprintf(stderr, "the page shows: %s\n", shown.value.c_str());
      return false;
    }
    clock_step_ms = atof(step.value.c_str());
    std::printf("Chromium's page clock (performance.now()) steps by %.4f ms\n", clock_step_ms);
    return clock_step_ms > 0;
  }

  // Runs expression in the page (awaiting a promise); false on an exception
  // or at the deadline.
  bool Evaluate(const std::string &expression, Evaluation *e) {
    if (!BrowserHost_Evaluate(host, expression.c_str(), OnEvaluated, e)) return false;
    return BoundedRun_LoopUntil([e] { return e->done; }, kWaitSeconds) && e->ok;
  }

  // The milliseconds a page round reported; -1 with why set when it failed.
  // A second figure after a blank goes to *second.
  double Round(const std::string &expression, std::string *why, double *second = nullptr) {
    Evaluation e;
    if (!Evaluate(expression, &e)) {
      *why = e.done ? "the script threw: " + e.exception : "the page did not answer in time";
      return -1;
    }
    // A string value arrives as JSON text: "12.5".
    std::string text = e.value.size() >= 2 && e.value[0] == '"' ? e.value.substr(1, e.value.size() - 2)
                                                                 : e.value;
    char *end = nullptr;
    double ms = strtod(text.c_str(), &end);
    if (second != nullptr && end != text.c_str() && *end == ' ') {
      char *after = nullptr;
      *second = strtod(end + 1, &after);
      end = after;
    }
    if (end == text.c_str() || *end != '\0') {
      *why = "the page failed: " + text;
      return -1;
    }
    // A round within a few clock steps reads as 0 or 1 step: no measure.
    if (ms < 20 * clock_step_ms) {
      *why = "the round is too short for the page's clock";
      return -1;
    }
    return ms;
  }
};

Site *g_site = nullptr;

void BM_BridgeInvoke_Chromium(benchmark::State &state) {
  if (!g_site->ready) return state.SkipWithError("the Chromium page did not load");
  for (auto _ : state) {
    std::string why;
    double ms = g_site->Round("round(" + std::to_string(kCalls) + ")", &why);
    if (ms < 0) return state.SkipWithError(why.c_str());
    state.SetIterationTime(ms / 1000);
    state.counters["us_per_call"] = ms * 1000 / kCalls;
  }
}

// One page round per iteration of a fetch function of the page, given the
// expected length and its other arguments.
void FetchRounds(benchmark::State &state, const std::string &function, const std::string &more) {
  if (!g_site->ready) return state.SkipWithError("the Chromium page did not load");
  for (auto _ : state) {
    std::string why;
    double head_ms = 0;
    std::string call = function + "(" + std::to_string(kFileBytes) + more + ")";
    double ms = g_site->Round(call, &why, &head_ms);
    if (ms < 0) return state.SkipWithError(why.c_str());
    state.SetIterationTime(ms / 1000);
    // Through the protocol the whole body travels in the one fulfil message:
    // the head arrives only once Chromium has taken all of it; from a server
    // it is the pause and one loopback round.
    state.counters["head_ms"] = head_ms;
    state.counters["MB_per_s"] = static_cast<double>(kFileBytes) / 1e6 / (ms / 1000);
  }
}

void BM_SkinFetch_Chromium(benchmark::State &state) { FetchRounds(state, "fetchRound", ""); }

void BM_NginxFetch_Chromium(benchmark::State &state) {
  if (g_site->nginx_port == 0) return state.SkipWithError("nginx did not start");
  FetchRounds(state, "fetchRound",
              ", 'http://127.0.0.1:" + std::to_string(g_site->nginx_port) + "/big.bin'");
}

void BM_SkinFetchStream_Chromium(benchmark::State &state) {
  FetchRounds(state, "fetchStreamRound", "");
}

BENCHMARK(BM_BridgeInvoke_Chromium)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkinFetch_Chromium)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkinFetchStream_Chromium)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NginxFetch_Chromium)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- The WebKit figure -------------------------------------------------------------

struct WebKitFigure {
  bool ran = false;
  double round_ms = 0; // the median of its page rounds of kCalls invokes
  std::string output;  // its own summary
};

// Runs the sibling WebKit benchmark's page round (three repetitions, its own
// bounds) and reads its median from its JSON output.
WebKitFigure RunWebKit() {
  WebKitFigure figure;
  char self[PATH_MAX] = {};
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return figure;
  std::string dir(self, static_cast<size_t>(length));
  dir.erase(dir.rfind('/'));
  std::string program = dir + "/webkit_interop_bench";
  if (access(program.c_str(), X_OK) != 0) {
    figure.output = "  (no " + program + ": build it beside this program)\n";
    return figure;
  }
  char pattern[] = "/tmp/kvt-cdp-bench-webkit-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return figure;
  std::string folder = pattern, json = folder + "/out.json", text = folder + "/out.txt";
  std::printf("running %s for the WebKit figure...\n", program.c_str());
  std::fflush(stdout);
  bool ok = SideBySide_RunTool({program, "--benchmark_filter=BM_ShimInvoke_Page",
                                "--benchmark_out=" + json, "--benchmark_out_format=json"},
                               text.c_str());
  figure.output = ReadTextFile(text);
  std::string data = ReadTextFile(json);
  SideBySide_RemoveTree(folder);
  // Its one benchmark's aggregates: {... "aggregate_name": "median", ...
  // "real_time": 1234.5, "time_unit": "ms", ...}
  size_t at = data.find("\"aggregate_name\": \"median\"");
  if (!ok || at == std::string::npos) return figure;
  at = data.find("\"real_time\":", at);
  if (at == std::string::npos) return figure;
  figure.round_ms = atof(data.c_str() + at + 12);
  figure.ran = figure.round_ms > 0;
  return figure;
}

WebKitFigure g_webkit;

// Prints the medians beside the WebKit figure, and the targets.
class Reporter : public SideBySideReporter {
public:
  void PrintSummary() override {
    std::printf("\nmedians of 3:\n");
    auto invoke = medians_.find("BM_BridgeInvoke_Chromium");
    double chromium_us = invoke != medians_.end() ? invoke->second * 1000 / kCalls : 0;
    if (chromium_us > 0)
      std::printf("  %-34s %10.1f us per call\n", "no-op invoke, Chromium", chromium_us);
    if (g_webkit.ran) {
      double webkit_us = g_webkit.round_ms * 1000 / kCalls;
      std::printf("  %-34s %10.1f us per call", "no-op invoke, WebKit", webkit_us);
      if (chromium_us > 0) std::printf("   (Chromium %.2fx)", chromium_us / webkit_us);
      std::printf("\n");
    } else {
      std::printf("  no-op invoke, WebKit: no figure\n%s", g_webkit.output.c_str());
    }
    auto fetch = medians_.find("BM_SkinFetch_Chromium");
    double mb_s = fetch != medians_.end() && fetch->second > 0
                      ? static_cast<double>(kFileBytes) / 1e6 / (fetch->second / 1000)
                      : 0;
    if (mb_s > 0)
      std::printf("  %-34s %10.1f MB/s (%.1f ms)\n", "20 MiB skin file fetch, Chromium", mb_s,
                  fetch->second);
    auto peer = medians_.find("BM_NginxFetch_Chromium");
    if (peer != medians_.end() && peer->second > 0) {
      double peer_mb_s = static_cast<double>(kFileBytes) / 1e6 / (peer->second / 1000);
      std::printf("  %-34s %10.1f MB/s (%.1f ms)", "the same file from nginx", peer_mb_s,
                  peer->second);
      if (mb_s > 0) std::printf("   (ours %.2fx)", mb_s / peer_mb_s);
      std::printf("\n");
    }
    auto stream = medians_.find("BM_SkinFetchStream_Chromium");
    if (stream != medians_.end() && stream->second > 0)
      std::printf("  %-34s %10.1f MB/s (%.1f ms)\n", "the same read as a stream",
                  static_cast<double>(kFileBytes) / 1e6 / (stream->second / 1000), stream->second);
    if (chromium_us > 0)
      std::printf("  invoke target under 1500 us per call: %s\n",
                  chromium_us < 1500 ? "met" : "MISSED");
    if (mb_s > 0)
      std::printf("  fetch target at least 100 MB/s: %s\n", mb_s >= 100 ? "met" : "MISSED");
  }
};

} // namespace

int main(int argc, char **argv) {
  BoundedRun_StartWatchdog("cdp_bench", 480, RemoveLeftovers);
  // WebKit first and alone: the two engines never load the machine at once.
  g_webkit = RunWebKit();
  Reporter reporter;
  int status = SideBySide_Main(argc, argv, 3, &g_site, &reporter);
  std::fflush(stdout);
  BoundedRun_KillDescendants();
  return status;
}
