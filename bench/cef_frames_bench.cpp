// Offscreen frames of the CEF engine: a page on Chromium (headless, over the
// DevTools pipe) painted by screencast into a BGRA buffer, at 800x600 and
// 1920x1080, with PNG frames (what the engine asks for, decoded by the client
// handler's decoder) against JPEG frames (quality 80, decoded by gdk-pixbuf).
// Two figures per case:
//   - frames per second: the page flips its colour at every animation frame
//     for 2 s; each frame is acknowledged when it arrives and decoded into
//     the buffer; the count of decoded frames over the time;
//   - DOM-change-to-buffer latency: from sending the script that changes the
//     page's colour to the first decoded buffer whose centre pixel shows it
//     (the script's trip to the page included), the median of 10 changes.
// Each benchmark iteration is one round of both; three repetitions,
// interleaved; the end prints the medians and the target (at least 30
// frames per second at 800x600).
//
// Bounded: every wait has a deadline, a watchdog ends the run after
// KVT_BENCH_LIMIT seconds (300 by default), and on every way out Chromium
// and its helpers are killed. The machine's load average is printed with
// the figures: other builds may share the machine.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bounded_run.h"
#include "bench/side_by_side.h"
#include "browser/cef/browserhost.h"
#include "browser/cef/clienthandler.h"
#include "browser/linux/browserhost-cdp.h"
#include "browser/linux/cdp.h"
#include "browser/linux/chromium-launch.h"
#include "core/base64.h"
#include "core/dictionary.h"
#include "tests/support/chromium_view.h"

namespace {

constexpr double kWaitSeconds = 30;
constexpr int32_t kSetupMs = 30000;
constexpr double kCountSeconds = 2.0;
constexpr int kLatencySamples = 10;

// The page (about:blank, filled by script): go(true) flips the background
// at every animation frame; set(r, g, b) paints it once.
const char kSetup[] =
    "document.body.style.margin = '0'; document.body.style.background = 'rgb(255,0,0)';"
    "document.body.style.height = '100vh';"
    "document.body.innerHTML = '<div id=n style=\"font:40px sans-serif\">0</div>';"
    "var on = false, n = 0;"
    "window.f = function () { if (!on) return; n++;"
    "  document.body.style.background = n % 2 ? 'rgb(0,0,255)' : 'rgb(0,255,0)';"
    "  document.getElementById('n').textContent = n; requestAnimationFrame(f); };"
    "window.go = function (x) { on = x; if (x) requestAnimationFrame(f); return 1; };"
    "window.set = function (r, g, b) {"
    "  document.body.style.background = 'rgb(' + r + ',' + g + ',' + b + ')'; return 1; };"
    "1";

// JPEG frames to BGRA rows, as the engine's decoder makes them of PNG.
bool DecodeJpeg(const std::vector<uint8_t> &bytes, std::vector<uint8_t> *bgra, int32_t *width,
                int32_t *height) {
  GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
  if (loader == nullptr) return false;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf *pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr) {
    int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar *pixels = gdk_pixbuf_read_pixels(pixbuf);
    bgra->resize(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; y++) {
      const guchar *in = pixels + static_cast<size_t>(y) * stride;
      uint8_t *out = bgra->data() + static_cast<size_t>(y) * w * 4;
      for (int x = 0; x < w; x++, in += channels, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = 255;
      }
    }
    *width = w;
    *height = h;
  }
  g_object_unref(loader);
  return pixbuf != nullptr;
}

struct Evaluation {
  bool done = false, ok = false;
};

void OnEvaluated(void *context, bool ok, const char *, const char *, const char *) {
  auto *e = static_cast<Evaluation *>(context);
  e->done = true;
  e->ok = ok;
}

std::string g_profile; // for the watchdog to remove

void RemoveLeftovers() {
  if (!g_profile.empty()) SideBySide_RemoveTree(g_profile);
}

// ---- The site -------------------------------------------------------------------

struct Site {
  ChromiumProcess process;
  CdpClient *client = nullptr;
  BrowserHost *host = nullptr;
  bool ready = false;
  // The screencast's state.
  bool jpeg = false;
  int64_t decoded = 0;
  std::vector<uint8_t> buffer;
  int32_t width = 0, height = 0;
  std::string failure;

  Site() {
    signal(SIGPIPE, SIG_IGN);
    std::string error;
    if (!ChromiumView_Start({}, &process, &error)) {
      std::fprintf(stderr, "cannot start Chromium: %s\n", error.c_str());
      return;
    }
    if (process.profile_temporary) g_profile = process.profile;
    client = Cdp_Create(process.fd);
    process.fd = -1; // the client owns it
    if (client != nullptr) host = BrowserHostCdp_Create(client, "about:blank", kSetupMs);
    if (host == nullptr) {
      std::fprintf(stderr, "cannot open the Chromium page\n");
      return;
    }
    BrowserHostEvents events{};
    events.OnEvent = OnEvent;
    BrowserHost_SetEvents(host, &events, this);
    ready = true;
  }
  ~Site() {
    BrowserHost_Release(&host);
    Cdp_Release(&client);
    if (process.pid > 0) kill(process.pid, SIGKILL);
    Chromium_Stop(&process, 0);
  }

  static void OnEvent(void *context, BrowserHost *host, const char *method, Dictionary *params) {
    auto *site = static_cast<Site *>(context);
    if (strcmp(method, "Page.screencastFrame") != 0 || params == nullptr) return;
    int32_t session = 0;
    Dictionary_GetInt32(params, "sessionId", &session);
    std::string ack = "{\"sessionId\":" + std::to_string(session) + "}";
    host->ops->Call(host, "Page.screencastFrameAck", ack.c_str(), nullptr, nullptr);
    const char *data = nullptr;
    if (!Dictionary_GetString(params, "data", &data) || data == nullptr) return;
    int32_t length = static_cast<int32_t>(strlen(data));
    std::vector<uint8_t> bytes(static_cast<size_t>(length) / 4 * 3 + 4);
    int32_t size = 0;
    if (!Base64_Decode(data, length, bytes.data(), static_cast<int32_t>(bytes.size()), &size)) {
      site->failure = "a frame was not base64";
      return;
    }
    bytes.resize(static_cast<size_t>(size));
    bool ok = site->jpeg ? DecodeJpeg(bytes, &site->buffer, &site->width, &site->height)
                         : ClientHandler_DecodeFrame(bytes.data(), size, &site->buffer,
                                                     &site->width, &site->height);
    if (!ok) {
      site->failure = "a frame did not decode";
      return;
    }
    site->decoded++;
  }

  bool Evaluate(const std::string &expression) {
    Evaluation e;
    if (!BrowserHost_Evaluate(host, expression.c_str(), OnEvaluated, &e)) return false;
    return BoundedRun_LoopUntil([&e] { return e.done; }, kWaitSeconds) && e.ok;
  }

  // The page at width x height, painted by screencast in that format.
  bool Prepare(int32_t w, int32_t h, bool use_jpeg) {
    host->ops->Call(host, "Page.stopScreencast", nullptr, nullptr, nullptr);
    BoundedRun_LoopUntil([] { return false; }, 0.2); // frames in flight land
    jpeg = use_jpeg;
    failure.clear();
    if (!host->ops->SetSize(host, w, h, 1.0) || !Evaluate(kSetup)) {
      failure = "the page could not be set up";
      return false;
    }
    std::string params = std::string("{\"format\":\"") + (use_jpeg ? "jpeg" : "png") +
                         "\",\"quality\":80,\"maxWidth\":" + std::to_string(w) +
                         ",\"maxHeight\":" + std::to_string(h) + ",\"everyNthFrame\":1}";
    decoded = 0;
    host->ops->Call(host, "Page.startScreencast", params.c_str(), nullptr, nullptr);
    return BoundedRun_LoopUntil([this] { return decoded > 0; }, kWaitSeconds) &&
           width == w && height == h;
  }

  // Decoded frames per second while the page animates.
  double FramesPerSecond() {
    if (!Evaluate("go(true)")) return -1;
    BoundedRun_LoopUntil([] { return false; }, 0.3); // the animation runs
    int64_t first = decoded;
    double start = Time_GetMonotonicSeconds();
    BoundedRun_LoopUntil([] { return false; }, kCountSeconds);
    double seconds = Time_GetMonotonicSeconds() - start;
    int64_t frames = decoded - first;
    if (!Evaluate("go(false)")) return -1;
    return static_cast<double>(frames) / seconds;
  }

  bool CentreIs(int r, int g, int b) const {
    if (buffer.empty() || width <= 0 || height <= 0) return false;
    const uint8_t *p = buffer.data() + (static_cast<size_t>(height / 2) * width + width / 2) * 4;
    // JPEG is lossy: a few levels off count as the colour.
    return std::abs(p[2] - r) <= 8 && std::abs(p[1] - g) <= 8 && std::abs(p[0] - b) <= 8;
  }

  // The median milliseconds from a colour change's script to the buffer.
  double Latency() {
    std::vector<double> samples;
    for (int i = 0; i < kLatencySamples; i++) {
      int r = 40 + i * 20, g = 200 - i * 10, b = 90;
      double start = Time_GetMonotonicSeconds();
      Evaluation e;
      std::string script =
          "set(" + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b) + ")";
      if (!BrowserHost_Evaluate(host, script.c_str(), OnEvaluated, &e)) return -1;
      if (!BoundedRun_LoopUntil([&] { return CentreIs(r, g, b); }, kWaitSeconds)) return -1;
      samples.push_back((Time_GetMonotonicSeconds() - start) * 1000);
      BoundedRun_LoopUntil([&e] { return e.done; }, kWaitSeconds);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
  }
};

Site *g_site = nullptr;

void BM_Frames(benchmark::State &state) {
  if (g_site == nullptr || !g_site->ready) return state.SkipWithError("Chromium did not start");
  const int32_t w = static_cast<int32_t>(state.range(0));
  const int32_t h = static_cast<int32_t>(state.range(1));
  const bool jpeg = state.range(2) != 0;
  for (auto _ : state) {
    if (!g_site->Prepare(w, h, jpeg)) {
      std::string why = "no first frame of the page's size: " + std::to_string(g_site->decoded) +
                        " decoded, last " + std::to_string(g_site->width) + "x" +
                        std::to_string(g_site->height) + " " + g_site->failure;
      return state.SkipWithError(why.c_str());
    }
    double fps = g_site->FramesPerSecond();
    double latency = g_site->Latency();
    if (fps < 0 || latency < 0)
      return state.SkipWithError(("the page did not answer " + g_site->failure).c_str());
    // The iteration's time is the latency; the rate goes as a counter.
    state.SetIterationTime(latency / 1000);
    state.counters["fps"] = fps;
    state.counters["latency_ms"] = latency;
  }
  state.SetLabel(jpeg ? "jpeg" : "png");
}

BENCHMARK(BM_Frames)
    ->Args({800, 600, 0})
    ->Args({800, 600, 1})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Prints the medians of both figures and the target.
class Reporter : public SideBySideReporter {
public:
  void PrintSummary() override {
    std::printf("\nmedians of 3 (load average %s):\n", LoadAverage().c_str());
    const char *names[] = {"BM_Frames/800/600/0", "BM_Frames/800/600/1", "BM_Frames/1920/1080/0",
                           "BM_Frames/1920/1080/1"};
    const char *labels[] = {"800x600 PNG", "800x600 JPEG", "1920x1080 PNG", "1920x1080 JPEG"};
    for (int i = 0; i < 4; i++) {
      auto found = figures_.find(names[i]);
      if (found == figures_.end()) {
        std::printf("  %-16s no figure\n", labels[i]);
        continue;
      }
      std::printf("  %-16s %7.1f frames/s   %7.1f ms DOM change to buffer\n", labels[i],
                  found->second.first, found->second.second);
    }
    auto png = figures_.find(names[0]);
    if (png != figures_.end())
      std::printf("  target at least 30 frames/s at 800x600 (PNG): %s\n",
                  png->second.first >= 30 ? "met" : "MISSED");
  }

protected:
  void Keep(const Run &run) override {
    auto fps = run.counters.find("fps");
    auto latency = run.counters.find("latency_ms");
    if (fps != run.counters.end() && latency != run.counters.end())
      figures_[Name(run)] = {fps->second.value, latency->second.value};
  }

private:
  std::map<std::string, std::pair<double, double>> figures_;
};

} // namespace

int main(int argc, char **argv) {
  BoundedRun_StartWatchdog("cef_frames_bench", 300, RemoveLeftovers);
  Reporter reporter;
  int status = SideBySide_Main(argc, argv, 3, &g_site, &reporter);
  std::fflush(stdout);
  BoundedRun_KillDescendants();
  return status;
}
