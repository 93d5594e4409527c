// The Edge table over the WebKit host, driven through the facade as the
// skinned window drives it: the view goes into the window at Embed and out
// at Unembed; the entries this engine has no use for answer true.
#include "browser/edge/edgewebbrowser.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "browser/webview.h"
#include "skin/skinapp.h"
#include "skin/webbrowser.h"
#include "tests/support/skinwindow_fixture.h"
#include "workflow/workflowapp.h"

namespace {

class EdgeWebBrowserTest : public SkinWindowFixture {
protected:
  EdgeWebBrowserTest() : SkinWindowFixture({"Close"}) {}
  void SetUp() override {
    StartWindows(false, "EdgeTableTest");
    SkinApp_SetContentScheme(EdgeWebBrowser_GetContentScheme());
    // The fixture's recording engine makes way for the real one.
    WebBrowser_Shutdown();
    ASSERT_TRUE(EdgeWebBrowser_IsAvailable());
    ASSERT_TRUE(WebBrowser_Init(EdgeWebBrowser_GetInterface(), ""));
  }

  static GtkWidget *ChildOf(SkinWindow *window) {
    return gtk_bin_get_child(GTK_BIN(SkinWindow_GetHandle(window)));
  }
};

} // namespace

TEST_F(EdgeWebBrowserTest, EmbedPutsAWebViewIntoTheWindowAndUnembedTakesItOut) {
  SkinWindow *window = Make(R"({"title": "Edge table"})");
  // The view comes from the main loop: until then the window is not
  // embedded and has no child.
  EXPECT_FALSE(WebBrowser_IsEmbedded(window->browser));
  EXPECT_EQ(ChildOf(window), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return WebBrowser_IsEmbedded(window->browser); }));
  GtkWidget *child = ChildOf(window);
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(WEBKIT_IS_WEB_VIEW(child));
  EXPECT_TRUE(WebBrowser_Unembed(window->browser));
  EXPECT_FALSE(WebBrowser_IsEmbedded(window->browser));
  EXPECT_TRUE(PumpUntil([&] { return ChildOf(window) == nullptr; }));
}

TEST_F(EdgeWebBrowserTest, EntriesWithoutUseAnswerTrueAndSetSizeSizesTheView) {
  SkinWindow *window = Make(R"({"title": "Edge table"})");
  WebBrowserObject *browser = window->browser;
  ASSERT_TRUE(PumpUntil([&] { return WebBrowser_IsEmbedded(browser); }));
  EXPECT_TRUE(WebBrowser_SetSize(browser, 320, 200));
  gint width = 0, height = 0;
  gtk_widget_get_size_request(ChildOf(window), &width, &height);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 200);
  EXPECT_TRUE(WebBrowser_SetSize(browser, 320, 200));
  EXPECT_TRUE(WebBrowser_SetDpi(browser, 192, 192));
  EXPECT_TRUE(WebBrowser_Invalidate(browser));
  EXPECT_TRUE(WebBrowser_NotifyMoveOrResizeStarted(browser));
  EXPECT_TRUE(WebBrowser_SimulateFocus(browser, true));
  EXPECT_TRUE(WebBrowser_SimulateKeyDown(browser, 65, 65, false, 0));
  EXPECT_TRUE(WebBrowser_SimulateMouseMove(browser, 1, 2, 0, false));
  EXPECT_TRUE(WebBrowser_SimulateMouseWheel(browser, 1, 2, 120));
  EXPECT_TRUE(WebBrowser_SimulatePaste(browser));
  EXPECT_EQ(WebBrowser_RunsDialogsOnThread(), 0);
}

TEST_F(EdgeWebBrowserTest, InitPublishesTheEngineAndItsVersion) {
  char text[256];
  ASSERT_TRUE(WorkflowApp_ExpandMacros("{host}/{hostMajorVersion}/{hostVersion}", text, sizeof(text)));
  std::string major = std::to_string(webkit_get_major_version());
  std::string version = major + "." + std::to_string(webkit_get_minor_version()) + "." +
                        std::to_string(webkit_get_micro_version());
  EXPECT_EQ(std::string(text), "Edge/" + major + "/" + version);
}

TEST_F(EdgeWebBrowserTest, CallbackScriptsEscapeTheIdAndTheJsonAlike) {
  SkinWindow *window = Make(R"({"title": "Edge table"})");
  WebBrowserObject *object = window->browser;
  ASSERT_TRUE(PumpUntil([&] { return WebBrowser_IsEmbedded(object); }));
  auto *browser = reinterpret_cast<EdgeWebBrowser *>(object);
  // An id that would end a raw literal and run as script.
  const std::string id = "a\");alert(1);//\n";
  const std::string json = "{\"k\":\"x\\\\y \xE2\x80\xA8\"}";
  ASSERT_TRUE(WebBrowser_InvokeScriptCallback(object, id.c_str(), json.c_str()));
  EXPECT_STREQ(browser->script,
               R"(DispatchInteropCallback("a\");alert(1);//\n", "{\"k\":\"x\\\\y \u2028\"}");)");
  // The buffer grows for a longer script and is kept for a shorter one.
  const std::string long_json = "\"" + std::string(5000, 'j') + "\"";
  ASSERT_TRUE(WebBrowser_InvokeScriptCallback(object, "1", long_json.c_str()));
  int32_t grown = browser->script_size;
  EXPECT_GT(grown, 5000);
  ASSERT_TRUE(WebBrowser_InvokeScriptCallback(object, "2", "{}"));
  EXPECT_EQ(browser->script_size, grown);
  EXPECT_STREQ(browser->script, R"(DispatchInteropCallback("2", "{}");)");
}

TEST_F(EdgeWebBrowserTest, ABrowserDeletedBeforeItsViewCameStopsTheSetUp) {
  SkinWindow *window = Make(R"({"title": "Edge table"})");
  ASSERT_FALSE(WebBrowser_IsEmbedded(window->browser));
  auto *browser = reinterpret_cast<EdgeWebBrowser *>(window->browser);
  EXPECT_NE(browser->web_browser_object, nullptr);
  // The host's set-up steps are still queued; they must not run on the
  // freed host (the sanitizer build would catch it).
  WebBrowser_Delete(&window->browser);
  EXPECT_EQ(window->browser, nullptr);
  WebView_DispatchPending(2.0);
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(SkinWindow_GetHandle(window))), nullptr);
}

// A close asked for before the main loop made the view (a signal right after
// the start): the window goes at once, the set-up steps still queued must not
// put a view into it, and the window's steps reach their end.
TEST_F(EdgeWebBrowserTest, AWindowClosedBeforeItsViewCameEndsWithoutOne) {
  SkinWindow *window = Make(R"({"title": "Edge table"})");
  ASSERT_FALSE(WebBrowser_IsEmbedded(window->browser));
  // Queued behind the first set-up step, as the close-all request queues it.
  SkinWindow_RequestClose(window);
  WebView_DispatchPending(2.0);
  EXPECT_EQ(SkinWindow_GetHandle(window), nullptr);
  EXPECT_FALSE(WebBrowser_IsEmbedded(window->browser));
  EXPECT_TRUE(PumpUntil([&] { return !SkinWindow_Step(window); }));
}
