#include "tests/support/skinwindow_fixture.h"

#include <glib.h>

#include <chrono>

#include "core/dictionary.h"
#include "core/linux/nativeui.h"
#include "core/thread.h"
#include "skin/webbrowser.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/recording_engine.h"
#include "tests/support/xvfb_display.h"

void SkinWindowFixture::StartWindows(bool window_manager, const char *class_name) {
  ASSERT_NE(XvfbDisplay_Shared(window_manager), nullptr);
  ASSERT_TRUE(NativeUI_HasDisplay());
  RecordingEngine_Reset();
  ASSERT_TRUE(WebBrowser_Init(RecordingEngine_Table(), ""));
  ASSERT_TRUE(SkinWindow_RegisterClass(class_name));
}

void SkinWindowFixture::TearDown() {
  for (SkinWindow *&window : windows_) SkinWindow_Release(&window);
  NativeUI_Pump();
  SkinWindow_UnregisterClass();
  WebBrowser_Shutdown();
}

SkinWindow *SkinWindowFixture::Make(const char *config_literal) {
  SkinWindow *window = SkinWindow_Create();
  windows_.push_back(window);
  Dictionary *config = TestDict_Parse(config_literal);
  EXPECT_TRUE(SkinWindow_Configure(window, config));
  Dictionary_Release(&config);
  return window;
}

namespace {

// Work posted to the main thread ends the toolkit's wait, as the host's own
// window does.
bool WakeToolkit(uint32_t, bool) {
  g_main_context_wakeup(nullptr);
  return true;
}

// Until the toolkit's next event (the page's messages, X events), a wake for
// the main thread's queue, or the application's 15 ms tick, which the host
// too keeps by a timer.
void WaitForNextEvent() {
  GSource *tick = g_timeout_source_new(15);
  g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(tick, nullptr);
  g_main_context_iteration(nullptr, TRUE);
  g_source_destroy(tick);
  g_source_unref(tick);
}

} // namespace

bool SkinWindowFixture::PumpUntil(const std::function<bool()> &done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  Thread_SetMainWakeCallback(WakeToolkit);
  bool ok = false;
  while (!ok && std::chrono::steady_clock::now() < limit) {
    runtime_.Pass();
    NativeUI_Pump();
    ok = done();
    if (!ok) WaitForNextEvent();
  }
  Thread_SetMainWakeCallback(nullptr);
  return ok;
}

std::string SkinWindowFixture::Xid(SkinWindow *window) {
  return std::to_string(NativeUI_GetXid(SkinWindow_GetHandle(window)));
}
