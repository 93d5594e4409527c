// The Edge table on a machine whose web engine library is missing (the test
// build's hook names one that does not exist, for this whole program): the
// engine is not available, a view cannot be made and the reason names the
// library, a window asked to show a page stays without one and still
// closes, and the developer tools' window does not open. Nothing crashes,
// and nothing maps the engine.
#include "browser/edge/edgewebbrowser.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "browser/cef/clienthandler-internal.h"
#include "browser/webview.h"
#include "core/linux/platform-webkit.h"
#include "skin/skinapp.h"
#include "skin/webbrowser.h"
#include "tests/support/log_capture.h"
#include "tests/support/skinwindow_fixture.h"

namespace {

const char kMissing[] = "libkvt-no-such-engine.so.0";
const std::string kReason = std::string(kMissing) + ": cannot open shared object file";

// Before main: the engine is loaded once per process, at the first ask.
const bool kNoEngine = setenv("KVT_TEST_WEBKIT_LIBRARY", kMissing, 1) == 0;

bool EngineMapped() {
  return ReadTextFile("/proc/self/maps").find("/libwebkit2gtk-4.1.so") != std::string::npos;
}

class EdgeNoEngineTest : public SkinWindowFixture {
protected:
  EdgeNoEngineTest() : SkinWindowFixture({"Close"}) {}
  void SetUp() override {
    ASSERT_TRUE(kNoEngine);
    StartWindows(false, "EdgeNoEngineTest");
    SkinApp_SetContentScheme(EdgeWebBrowser_GetContentScheme());
  }
};

} // namespace

TEST_F(EdgeNoEngineTest, TheEngineIsUnavailableAndEveryViewFailsWithTheLibrarysReason) {
  LogCapture log(home_.Join("log.txt"));
  // Said once in the process, by whichever ask came first.
  bool first_ask = PlatformWebKit_GetError()[0] == '\0';
  // The display is there: only the library is missing.
  EXPECT_FALSE(EdgeWebBrowser_IsAvailable());
  WebViewEvents events;
  WebViewOptions options;
  options.content_scheme = EdgeWebBrowser_GetContentScheme();
  EXPECT_EQ(WebView_CreateWebKit(options, &events), nullptr);
  EXPECT_EQ(WebView_CreateWebKit(WebViewOptions(), &events), nullptr);
  EXPECT_NE(std::string(WebView_GetEngineError()).find(kReason), std::string::npos)
      << WebView_GetEngineError();
  char version[64] = "stale";
  WebView_GetEngineVersion(version, sizeof(version));
  EXPECT_STREQ(version, "");
  void *slot = nullptr;
  EXPECT_EQ(ClientDevToolsWindow_Open("target-1", "Tools", &slot), nullptr);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(log.Count("Web engine - WebKitGTK cannot be loaded: " + kReason), first_ask ? 1 : 0);
  EXPECT_EQ(PlatformWebKit_Get(), nullptr);
  EXPECT_FALSE(EngineMapped());
}

TEST_F(EdgeNoEngineTest, AWindowAskedForAPageStaysWithoutOneAndStillCloses) {
  LogCapture log(home_.Join("log.txt"));
  // The fixture's recording engine makes way for the real table.
  WebBrowser_Shutdown();
  ASSERT_TRUE(WebBrowser_Init(EdgeWebBrowser_GetInterface(), ""));
  SkinWindow *window = Make(R"({"title": "No engine"})");
  // The view is asked for from the main loop; its failure is the end of
  // the set-up.
  ASSERT_TRUE(PumpUntil([&] { return log.Count("Failed to asynchronously create controller") > 0; }));
  EXPECT_FALSE(WebBrowser_IsEmbedded(window->browser));
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(SkinWindow_GetHandle(window))), nullptr);
  SkinWindow_RequestClose(window);
  EXPECT_TRUE(PumpUntil([&] { return !SkinWindow_Step(window); }));
  EXPECT_EQ(SkinWindow_GetHandle(window), nullptr);
  EXPECT_FALSE(EngineMapped());
}
