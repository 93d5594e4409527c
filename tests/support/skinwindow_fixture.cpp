#include "tests/support/skinwindow_fixture.h"

#include <unistd.h>

#include <chrono>

#include "core/dictionary.h"
#include "core/linux/nativeui.h"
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

bool SkinWindowFixture::PumpUntil(const std::function<bool()> &done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < limit) {
    runtime_.Pass();
    NativeUI_Pump();
    if (done()) return true;
    // Short: a page that waits on many turns (a flood of dialogs, each
    // answered in its own turn) must not wait this long for each.
    usleep(5000);
  }
  return false;
}

std::string SkinWindowFixture::Xid(SkinWindow *window) {
  return std::to_string(NativeUI_GetXid(SkinWindow_GetHandle(window)));
}
