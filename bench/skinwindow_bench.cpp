// Showing offscreen frames: SkinWindow_OnPaint of a 1920 x 1080 frame into a
// shown window on a private X server (frame bitmap, back buffer, and the
// toolkit's draw onto the window), against the floor of one memcpy of the
// frame plus one cairo paint of it onto a plain window. Each iteration waits
// for the toolkit's frame clock to paint, which paces both at the display's
// rate: the wall time is that pace, the CPU time the work per frame.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <gtk/gtk.h>

#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/linux/nativeui.h"
#include "core/notification.h"
#include "core/thread.h"
#include "skin/skinwindow.h"
#include "skin/webbrowser.h"
#include "tests/support/recording_engine.h"
#include "tests/support/xvfb_display.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

void CountPaints(GtkWidget *widget);

// One shown window the size of the frame, made once for the whole run.
struct BenchWindow {
  SkinWindow *window = nullptr;
  std::vector<uint32_t> frame;
  bool ready = false;

  BenchWindow() : frame(static_cast<size_t>(kWidth) * kHeight) {
    for (size_t i = 0; i < frame.size(); ++i)
      frame[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u >> 8);
    Thread_Init();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    if (XvfbDisplay_Shared(false) == nullptr || !NativeUI_HasDisplay()) return;
    WebBrowser_Init(RecordingEngine_Table(), "");
    SkinWindow_RegisterClass("Paint Bench");
    window = SkinWindow_Create();
    SkinWindow_Configure(window, nullptr);
    NativeUI_SetWindowSize(SkinWindow_GetHandle(window), kWidth, kHeight);
    // Frames are shown once the page is navigated.
    window->state = SKINWINDOW_STATE_NAVIGATED;
    NativeUI_ShowWindow(SkinWindow_GetHandle(window));
    GtkWidget *widget = GTK_WIDGET(SkinWindow_GetHandle(window));
    gtk_widget_realize(widget);
    CountPaints(widget);
    for (int i = 0; i < 200 && !NativeUI_IsWindowVisible(widget); ++i) NativeUI_Pump();
    ready = true;
  }
};

BenchWindow &Bench() {
  static BenchWindow bench;
  return bench;
}

// Frames the toolkit has painted, counted by the window's frame clock.
int g_painted = 0;

void OnAfterPaint(GdkFrameClock *, gpointer) { ++g_painted; }

void CountPaints(GtkWidget *widget) {
  g_signal_connect(gdk_window_get_frame_clock(gtk_widget_get_window(widget)), "after-paint",
                   G_CALLBACK(OnAfterPaint), nullptr);
}

// Runs the toolkit until the draw queued last has been painted and sent to
// the X server.
void WaitForPaint(GtkWidget *widget, int before) {
  while (g_painted == before) g_main_context_iteration(nullptr, TRUE);
  gdk_display_sync(gtk_widget_get_display(widget));
}

void BM_OnPaint(benchmark::State &state) {
  BenchWindow &bench = Bench();
  if (!bench.ready) return state.SkipWithError("no X server");
  GtkWidget *widget = GTK_WIDGET(SkinWindow_GetHandle(bench.window));
  for (auto _ : state) {
    const int before = g_painted;
    SkinWindow_OnPaint(bench.window->browser, bench.window, bench.frame.data(),
                       static_cast<int32_t>(bench.frame.size() * 4), kWidth, kHeight);
    WaitForPaint(widget, before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_OnPaint)->Unit(benchmark::kMillisecond)->UseRealTime();

gboolean PaintSurface(GtkWidget *, cairo_t *cr, gpointer surface) {
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, static_cast<cairo_surface_t *>(surface), 0, 0);
  cairo_paint(cr);
  return TRUE;
}

// The floor: one copy of the frame into a surface and one paint of it onto
// a plain window of the same size, through the same toolkit draw.
void BM_MemcpyAndCairoPaint(benchmark::State &state) {
  BenchWindow &bench = Bench();
  if (!bench.ready) return state.SkipWithError("no X server");
  cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  GtkWidget *widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(widget), kWidth, kHeight);
  g_signal_connect(widget, "draw", G_CALLBACK(PaintSurface), surface);
  gtk_widget_show(widget);
  CountPaints(widget);
  WaitForPaint(widget, g_painted);
  for (auto _ : state) {
    const int before = g_painted;
    cairo_surface_flush(surface);
    memcpy(cairo_image_surface_get_data(surface), bench.frame.data(), bench.frame.size() * 4);
    cairo_surface_mark_dirty(surface);
    gtk_widget_queue_draw(widget);
    WaitForPaint(widget, before);
  }
  gtk_widget_destroy(widget);
  cairo_surface_destroy(surface);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_MemcpyAndCairoPaint)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
