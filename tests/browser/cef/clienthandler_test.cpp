// The client handler on the recording browser host: what it answers for
// paused requests, how it reports failed documents and a dead renderer, how
// the window takes its content's size, how closing waits for popups, and how
// the view buffer is composed from view and popup-widget paints.
#include "browser/cef/clienthandler.h"
#include "browser/cef/resourceloader.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "browser/cef/authcredentials.h"
#include "browser/cef/browserhost.h"
#include "core/base64.h"
#include "core/dictionary.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform-launch.h"
#include "core/webget.h"
#include "skin/skinwindow.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/fake_browserhost.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/skinwindow_fixture.h"
#include "tests/support/temp_home.h"
#include "workflow/workflowapp.h"

namespace {

struct Owner {
  int closed = 0;
  int paints = 0;
  std::vector<uint8_t> last;
  int32_t width = 0, height = 0;
};

void OnClosed(CefWebBrowser *browser) { reinterpret_cast<Owner *>(browser)->closed++; }

void OnPaint(CefWebBrowser *browser, ClientHandler *, const uint8_t *pixels, int32_t bytes,
             int32_t width, int32_t height) {
  Owner *owner = reinterpret_cast<Owner *>(browser);
  owner->paints++;
  owner->last.assign(pixels, pixels + bytes);
  owner->width = width;
  owner->height = height;
}

const ClientHandlerOwnerOps kOwnerOps = {OnClosed, OnPaint};

// An owner that lets its handler go when told the page closed, as the
// browser object does.
struct ReleasingOwner {
  ClientHandler *handler = nullptr;
  int closed = 0;
};

void ReleaseOnClosed(CefWebBrowser *browser) {
  ReleasingOwner *owner = reinterpret_cast<ReleasingOwner *>(browser);
  owner->closed++;
  ClientHandler_Release(&owner->handler);
}

const ClientHandlerOwnerOps kReleasingOwnerOps = {ReleaseOnClosed, nullptr};

class ClientHandlerTest : public SkinWindowFixture {
protected:
  ClientHandlerTest() : SkinWindowFixture({"Close"}) {}
  void SetUp() override { StartWindows(false, "ClientHandlerTest"); }
  void TearDown() override {
    for (ClientHandler *&h : handlers_) {
      if (ClientHandler_HasBrowser(h)) ClientHandler_CloseBrowser(h);
      while (ClientHandler_GetPopupCount(h) > 0)
        ClientHandler_RemovePopup(h, ClientHandler_GetPopup(h, 0));
      ClientHandler_Release(&h);
    }
    Platform_SetShellOpenCommand(nullptr);
    WebGet_ClearRedirects();
    Dictionary_Remove(WorkflowApp_GetConfig(), "cef");
    SkinWindowFixture::TearDown();
  }
  // A handler for a new window with that configuration, on the fake page.
  ClientHandler *Handler(const char *window_config = R"({"title": "Setup"})") {
    window_ = Make(window_config);
    ClientHandler *h = ClientHandler_Create(reinterpret_cast<CefWebBrowser *>(&owner_), window_,
                                            &kOwnerOps);
    // The first handler has page_; later ones a page of their own.
    FakeBrowserHost &page = handlers_.empty() ? page_ : extra_pages_.emplace_back();
    handlers_.push_back(h);
    EXPECT_TRUE(ClientHandler_SetBrowser(h, page.host()));
    return h;
  }
  void Configure(const char *literal) {
    Dictionary *extra = TestDict_Parse(literal);
    Dictionary_Merge(WorkflowApp_GetConfig(), extra, DICTIONARY_MERGE_OVERWRITE);
    Dictionary_Release(&extra);
  }
  // The desktop opener records what it was given.
  std::string RecordOpener() {
    std::string record = tree_.Path("opened");
    std::string path = tree_.Write("opener", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record + "'\n");
    chmod(path.c_str(), 0755);
    Platform_SetShellOpenCommand(path.c_str());
    return record;
  }
  // The params of the last call of that method, "" when there was none.
  std::string LastCall(FakeBrowserHost &host, const std::string &method) {
    for (auto it = host.calls.rbegin(); it != host.calls.rend(); ++it)
      if (it->rfind("Call " + method + " ", 0) == 0) return it->substr(6 + method.size());
    return "";
  }

  TempTree tree_;
  Owner owner_;
  FakeBrowserHost page_;
  // Popup pages outlive the handlers, which the fixture closes last.
  FakeBrowserHost popup_pages_[2];
  std::deque<FakeBrowserHost> extra_pages_;
  SkinWindow *window_ = nullptr;
  std::vector<ClientHandler *> handlers_;
};

TEST_F(ClientHandlerTest, ExternalUrlsGoToTheDesktopAndTheRequestIsAborted) {
  Configure(R"({cef: {externalUrls: ["www.example.com/*", "*.shop.test/*"]}})");
  std::string record = RecordOpener();
  Handler();
  struct Case {
    const char *url;
    bool external;
  };
  const Case cases[] = {
      {"https://www.example.com/offer", true},
      {"http://user:secret@WWW.EXAMPLE.COM/a", true}, // user info and case ignored
      {"https://a.shop.test/cart", true},
      {"https://example.com/offer", false},
      {"www.example.com/offer", false}, // no scheme: never external
  };
  EXPECT_FALSE(ClientHandler_IsExternalUrl("www.example.com/offer"));
  int id = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    FakeHostRequest request;
    request.request_id = "r" + std::to_string(++id);
    request.url = c.url;
    page_.PauseRequest(request);
    FakeHostAnswer answer = page_.AnswerFor(request.request_id);
    if (c.external) {
      EXPECT_EQ(answer.kind, "fail");
      EXPECT_EQ(answer.error, "Aborted");
    } else {
      EXPECT_EQ(answer.kind, "");
      EXPECT_NE(LastCall(page_, "Fetch.continueRequest").find("\"" + request.request_id + "\""),
                std::string::npos);
    }
  }
  // The opener runs in the background: wait for its lines.
  ASSERT_TRUE(PumpUntil([&] {
    std::string text = ReadTextFile(record);
    return std::count(text.begin(), text.end(), '\n') == 3;
  }));
  EXPECT_EQ(ReadTextFile(record), "https://www.example.com/offer\n"
                                  "http://user:secret@WWW.EXAMPLE.COM/a\n"
                                  "https://a.shop.test/cart\n");
}

TEST_F(ClientHandlerTest, RequestsGetTheAcceptHeadersAndResourceRedirects) {
  ASSERT_TRUE(WebGet_PutRedirect("cdn", WEBGET_REDIRECT_RESOURCE, true, "^http://old\\.test/",
                                 "http://new.test/", 0, 0));
  ASSERT_TRUE(WebGet_PutRedirect("files", 0, true, "^http://files\\.test/", "http://x.test/", 0, 0));
  Handler();
  FakeHostRequest request;
  request.url = "http://old.test/app.js";
  request.headers = {{"accept-language", "fr"}, {"Accept-Encoding", "identity"}, {"X-Keep", "1"}};
  page_.PauseRequest(request);
  std::string params = LastCall(page_, "Fetch.continueRequest");
  EXPECT_NE(params.find("\"url\":\"http://new.test/app.js\""), std::string::npos) << params;
  std::string language = ClientHandler_GetAcceptLanguage();
  EXPECT_NE(params.find("{\"name\":\"Accept-Language\",\"value\":\"" + language + "\"}"),
            std::string::npos);
  EXPECT_NE(params.find("{\"name\":\"Accept-Encoding\",\"value\":\"gzip, deflate, br\"}"),
            std::string::npos);
  EXPECT_NE(params.find("{\"name\":\"X-Keep\",\"value\":\"1\"}"), std::string::npos);
  // The page's own values are replaced, not doubled.
  EXPECT_EQ(params.find("\"fr\""), std::string::npos);
  EXPECT_EQ(params.find("identity"), std::string::npos);
  // A language, a country and the language again.
  EXPECT_NE(language.find(";q=0.9"), std::string::npos);
  EXPECT_EQ(language.find('-'), language.find(',') - 3);

  // A rule without the resource bit does not touch page requests; an
  // unchanged URL is not sent again.
  request.request_id = "plain";
  request.url = "http://files.test/a";
  page_.PauseRequest(request);
  EXPECT_EQ(LastCall(page_, "Fetch.continueRequest").find("\"url\""), std::string::npos);
}

TEST_F(ClientHandlerTest, DeveloperToolsGetTheirTitleOnceAtTheFirstRequest) {
  ClientHandler *h = Handler(R"({"title": "Setup"})");
  EXPECT_EQ(ClientHandler_ShowDevTools(h, nullptr, "https://a/"), ""); // not asked for
  ClientHandler *shown = Handler(R"({"title": "Setup"})");
  ClientHandler_SetShowDevTools(shown, true);
  EXPECT_EQ(ClientHandler_ShowDevTools(shown, nullptr, "https://a/"), "Setup - DevTools");
  EXPECT_EQ(ClientHandler_ShowDevTools(shown, nullptr, "https://a/"), "");
  ClientPopup *popup = ClientHandler_PreparePopup(shown, nullptr, "https://p/", {});
  ASSERT_NE(popup, nullptr);
  std::string long_url = "https://p/" + std::string(200, 'x');
  EXPECT_EQ(ClientHandler_ShowDevTools(shown, popup, long_url.c_str()),
            long_url.substr(0, 99) + "... - DevTools");
  EXPECT_EQ(ClientHandler_ShowDevTools(shown, popup, long_url.c_str()), "");
  ClientPopup *short_popup = ClientHandler_PreparePopup(shown, nullptr, "https://p/", {});
  EXPECT_EQ(ClientHandler_ShowDevTools(shown, short_popup, "https://p/"), "https://p/ - DevTools");
  ClientPopup_Discard(popup);
  ClientPopup_Discard(short_popup);
}

// Document failures come from the network domain; the frame is the one the
// request named, and only the top frame lets the window recover.
TEST_F(ClientHandlerTest, AFailedDocumentGetsTheErrorPageInItsFrame) {
  Handler();
  page_.NavigateFrame("main", "", "https://skin/");
  struct Case {
    const char *frame;
    const char *error;
    bool canceled;
    int32_t code; // 0: no error page
  };
  const Case cases[] = {
      {"main", "net::ERR_CONNECTION_REFUSED", false, -102},
      {"sub", "net::ERR_NAME_NOT_RESOLVED", false, -105},
      {"main", "net::ERR_ABORTED", false, 0},
      {"main", "net::ERR_CONNECTION_REFUSED", true, 0}, // canceled counts as aborted
      {"main", "net::ERR_SOMETHING_NEW", false, -2},
  };
  int id = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    std::string request_id = "d" + std::to_string(++id);
    page_.calls.clear();
    page_.Event("Network.requestWillBeSent",
                R"({"requestId":")" + request_id + R"(","type":"Document","frameId":")" + c.frame +
                    R"(","request":{"url":"http://127.0.0.1:9/<b>x</b>"}})");
    page_.Event("Network.loadingFailed", R"({"requestId":")" + request_id +
                                             R"(","type":"Document","errorText":")" + c.error +
                                             R"(","canceled":)" + (c.canceled ? "true" : "false") + "}");
    std::string params = LastCall(page_, "Page.navigate");
    if (c.code == 0) {
      EXPECT_EQ(params, "");
      continue;
    }
    EXPECT_NE(params.find(std::string("\"frameId\":\"") + c.frame + "\""), std::string::npos);
    std::string page = ClientHandler_FormatErrorPage("http://127.0.0.1:9/<b>x</b>", c.error, c.code);
    EXPECT_NE(params.find(ClientHandler_ErrorPageUrl(page)), std::string::npos);
    EXPECT_NE(page.find("Error: " + std::string(c.error) + " (" + std::to_string(c.code) + ")"),
              std::string::npos);
    // The URL stays text.
    EXPECT_NE(page.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
  }
  // A request that was never a document leaves nothing.
  page_.calls.clear();
  page_.Event("Network.loadingFailed", R"({"requestId":"zz","errorText":"net::ERR_FAILED"})");
  EXPECT_EQ(LastCall(page_, "Page.navigate"), "");
}

TEST_F(ClientHandlerTest, RendererDeathIsLoggedByItsReason) {
  struct Case {
    const char *status;
    int32_t row;
    const char *logged;
  };
  const Case cases[] = {
      {"abnormal", 0, "Render process exited with non-zero exit status"},
      {"killed", 1, "Render process was killed"},
      {"crashed", 2, "Render process crashed unexpectedly or was killed by OOM killer"},
      {"oom", 3, "Render process was killed by OOM killer"},
      {"still running", -1, nullptr},
  };
  ClientHandler *h = Handler();
  LogCapture log(tree_.Path("log"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(ClientHandler_TerminationStatus(c.status), c.row);
    ClientHandler_OnRenderProcessTerminated(h, c.row);
    if (c.logged != nullptr) {
      EXPECT_EQ(log.Count(c.logged), 1);
    }
  }
  // The window stays open and closable.
  EXPECT_TRUE(ClientHandler_HasBrowser(h));
  EXPECT_TRUE(window_->can_close);
}

TEST_F(ClientHandlerTest, ABorderlessWindowTakesItsContentSizeOnce) {
  ClientHandler *h = Handler(R"({"title": "Fit", "minWidth": 400, "minHeight": 300})");
  NativeUIDisplay display{};
  ASSERT_TRUE(NativeUI_GetDisplayInfo(SkinWindow_GetNativeWindow(window_), &display));
  page_.evaluator = [](const std::string &, bool *ok, std::string *type, std::string *value,
                       std::string *) {
    *ok = true;
    *type = "object";
    *value = "[800,600]";
  };
  page_.FinishLoad();
  int32_t width = 0, height = 0;
  ASSERT_TRUE(PumpUntil([&] {
    SkinWindow_GetClientSize(window_, &width, &height);
    return width == 800 && height == 600;
  }));
  // A page wider than the monitor gets the monitor's width, once only.
  ClientHandler *wide = Handler(R"({"title": "Wide", "minWidth": 300, "minHeight": 50})");
  ClientHandler_ResizeToContent(wide, display.width + 1080, 100);
  ASSERT_TRUE(PumpUntil([&] {
    SkinWindow_GetClientSize(window_, &width, &height);
    return width == display.width;
  }));
  EXPECT_EQ(height, 100);
  // Below the configured minimum the minimum wins.
  ClientHandler *small = Handler(R"({"title": "Min", "minWidth": 500, "minHeight": 50})");
  ClientHandler_ResizeToContent(small, 100, 100);
  ASSERT_TRUE(PumpUntil([&] {
    SkinWindow_GetClientSize(window_, &width, &height);
    return width == 500 && height == 100;
  }));
  (void)h;
  // The first load resized: a second one asks nothing.
  size_t asked = page_.evaluations.size();
  page_.FinishLoad();
  EXPECT_EQ(page_.evaluations.size(), asked);
}

TEST_F(ClientHandlerTest, ClosingWaitsForEveryPopupAndTheOwnerHearsOnce) {
  ClientHandler *h = Handler();
  FakeBrowserHost &first = popup_pages_[0], &second = popup_pages_[1];
  ClientHandler_AddPopup(h, ClientHandler_PreparePopup(h, nullptr, "https://a/", {}), first.host());
  ClientHandler_AddPopup(h, ClientHandler_PreparePopup(h, nullptr, "https://b/", {}), second.host());
  ASSERT_EQ(ClientHandler_GetPopupCount(h), 2);
  EXPECT_TRUE(ClientHandler_CloseBrowser(h));
  EXPECT_TRUE(first.closed);
  EXPECT_TRUE(second.closed);
  EXPECT_FALSE(page_.released);
  first.Gone(BROWSERHOST_GONE_CLOSED);
  EXPECT_EQ(owner_.closed, 0);
  EXPECT_TRUE(ClientHandler_HasBrowser(h));
  second.Gone(BROWSERHOST_GONE_CLOSED);
  EXPECT_EQ(owner_.closed, 1);
  EXPECT_FALSE(ClientHandler_HasBrowser(h));
  EXPECT_TRUE(page_.released);
  EXPECT_TRUE(first.released);
  EXPECT_EQ(AuthCredentials_GetPendingCount(), 0);
  EXPECT_FALSE(ClientHandler_CloseBrowser(h));
}

TEST_F(ClientHandlerTest, PopupsAnswerNoChallengeAndCancelExternalTargets) {
  Configure(R"({cef: {externalUrls: ["ext.test/*"]}})");
  RecordOpener();
  ClientHandler *h = Handler();
  EXPECT_EQ(ClientHandler_PreparePopup(h, nullptr, "https://ext.test/x", {}), nullptr);
  FakeBrowserHost &popup_page = popup_pages_[0];
  ClientPopupFeatures features;
  features.width = 100000;
  features.width_set = true;
  ClientPopup *popup = ClientHandler_PreparePopup(h, nullptr, "https://in.test/", features);
  ASSERT_TRUE(ClientHandler_AddPopup(h, popup, popup_page.host()));
  FakeHostChallenge challenge;
  popup_page.RequireAuth(challenge);
  EXPECT_EQ(popup_page.AnswerFor("auth-1").auth, BROWSERHOST_AUTH_CANCEL);
  // A feature of 100000 is bounded before a window or a view is made.
  EXPECT_LE(ClientPopup_GetFeatures(popup)->width, CLIENTHANDLER_MAX_FRAME_SIDE);
  EXPECT_GT(popup_page.width, 0);
  EXPECT_LE(popup_page.width, CLIENTHANDLER_MAX_FRAME_SIDE);
}

TEST_F(ClientHandlerTest, ScriptCallbacksNeedAPage) {
  ClientHandler *h = Handler();
  EXPECT_TRUE(ClientHandler_InvokeScriptCallback(h, "cb-1", R"({"a":1})"));
  ASSERT_FALSE(page_.evaluations.empty());
  EXPECT_NE(page_.evaluations.back().find("\"cb-1\""), std::string::npos);
  ClientHandler_CloseBrowser(h);
  EXPECT_FALSE(ClientHandler_InvokeScriptCallback(h, "cb-2", "{}"));
}

TEST_F(ClientHandlerTest, UnitsConvertByTheDeviceScaleTowardZero) {
  ClientHandler *h = Handler();
  ClientHandler_SetDeviceScale(h, 1.25);
  int32_t value = 125;
  ClientHandler_DeviceToLogical(h, &value);
  EXPECT_EQ(value, 100);
  value = 99;
  ClientHandler_LogicalToDevice(h, &value);
  EXPECT_EQ(value, 123); // 123.75
  value = -99;
  ClientHandler_LogicalToDevice(h, &value);
  EXPECT_EQ(value, -123);
  ClientHandler_SetCursorChangeSuppressed(h, true);
  EXPECT_TRUE(ClientHandler_OnCursorChange(h));
}

// ---- Paint composition ----------------------------------------------------------------

std::vector<uint8_t> Solid(int32_t width, int32_t height, uint8_t value) {
  return std::vector<uint8_t>(static_cast<size_t>(width) * height * 4, value);
}

uint8_t At(const std::vector<uint8_t> &buffer, int32_t width, int32_t x, int32_t y) {
  return buffer[(static_cast<size_t>(y) * width + x) * 4];
}

TEST_F(ClientHandlerTest, PartialPaintsCopyOnlyTheirDirtyRows) {
  ClientHandler *h = Handler();
  std::vector<uint8_t> first = Solid(800, 600, 1), second = Solid(800, 600, 2);
  ClientHandlerRect whole{0, 0, 800, 600}, dirty{10, 10, 20, 5};
  ClientHandler_OnPaint(h, CLIENTHANDLER_PAINT_VIEW, &whole, 1, first.data(), 800, 600);
  ASSERT_EQ(owner_.last.size(), 1920000u);
  ClientHandler_OnPaint(h, CLIENTHANDLER_PAINT_VIEW, &dirty, 1, second.data(), 800, 600);
  EXPECT_EQ(At(owner_.last, 800, 10, 10), 2);
  EXPECT_EQ(At(owner_.last, 800, 29, 14), 2);
  EXPECT_EQ(At(owner_.last, 800, 30, 14), 1);
  EXPECT_EQ(At(owner_.last, 800, 10, 15), 1);
  EXPECT_EQ(At(owner_.last, 800, 9, 10), 1);
  // A new size copies everything, whatever the dirty rectangle says.
  std::vector<uint8_t> third = Solid(400, 300, 3);
  ClientHandler_OnPaint(h, CLIENTHANDLER_PAINT_VIEW, &dirty, 1, third.data(), 400, 300);
  EXPECT_EQ(owner_.width, 400);
  EXPECT_EQ(At(owner_.last, 400, 0, 0), 3);
  EXPECT_EQ(At(owner_.last, 400, 399, 299), 3);
  // A dirty rectangle reaching outside the view is cut.
  ClientHandlerRect outside{390, 290, 100, 100};
  std::vector<uint8_t> fourth = Solid(400, 300, 4);
  ClientHandler_OnPaint(h, CLIENTHANDLER_PAINT_VIEW, &outside, 1, fourth.data(), 400, 300);
  EXPECT_EQ(At(owner_.last, 400, 399, 299), 4);
  EXPECT_EQ(At(owner_.last, 400, 389, 299), 3);
}

TEST_F(ClientHandlerTest, ThePopupWidgetIsDrawnOverTheViewAtItsScaledPlace) {
  ClientHandler *h = Handler();
  ClientHandler_SetDeviceScale(h, 1.25);
  std::vector<uint8_t> view = Solid(200, 100, 1);
  ClientHandlerRect whole{0, 0, 200, 100};
  ClientHandler_OnPaint(h, CLIENTHANDLER_PAINT_VIEW, &whole, 1, view.data(), 200, 100);
  ClientHandler_OnPopupSize(h, {10, 20, 100, 50}); // 12, 25, 125, 62 in device pixels
  // The widget is painted one pixel wider than its rectangle.
  std::vector<uint8_t> widget = Solid(126, 62, 9);
  ClientHandlerRect widget_rect{0, 0, 126, 62};
  ClientHandler_OnPaint(h, CLIENTHANDLER_PAINT_POPUP, &widget_rect, 1, widget.data(), 126, 62);
  ClientHandler_OnPaint(h, CLIENTHANDLER_PAINT_VIEW, &whole, 1, view.data(), 200, 100);
  EXPECT_EQ(At(owner_.last, 200, 12, 25), 9);
  EXPECT_EQ(At(owner_.last, 200, 11, 25), 1);
  EXPECT_EQ(At(owner_.last, 200, 136, 86), 9);  // 12 + 125 - 1, 25 + 62 - 1
  EXPECT_EQ(At(owner_.last, 200, 137, 86), 1);
  EXPECT_EQ(At(owner_.last, 200, 136, 87), 1);

  // Partly left of and above the view: drawn from its first visible pixel;
  // past the right and bottom edges: cut.
  ClientHandler_OnPopupSize(h, {-8, -8, 400, 400});
  std::vector<uint8_t> big = Solid(500, 500, 7);
  ClientHandler_OnPaint(h, CLIENTHANDLER_PAINT_VIEW, &whole, 1, view.data(), 200, 100);
  ClientHandler_OnPaint(h, CLIENTHANDLER_PAINT_POPUP, &widget_rect, 1, big.data(), 500, 500);
  EXPECT_EQ(At(owner_.last, 200, 0, 0), 7);
  EXPECT_EQ(At(owner_.last, 200, 199, 99), 7);

  // Hidden: the buffer goes and the view is asked for again.
  page_.calls.clear();
  ClientHandler_OnPopupShow(h, false);
  EXPECT_NE(LastCall(page_, "Page.startScreencast"), "");
  ClientHandler_OnPaint(h, CLIENTHANDLER_PAINT_VIEW, &whole, 1, view.data(), 200, 100);
  ClientHandler_OnPaint(h, CLIENTHANDLER_PAINT_VIEW, &whole, 1, view.data(), 200, 100);
  EXPECT_EQ(At(owner_.last, 200, 0, 0), 1);
}

// A PNG of one colour with alpha, as the screencast sends them.
std::string SolidPng(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, (uint32_t{r} << 24) | (uint32_t{g} << 16) | (uint32_t{b} << 8) | a);
  gchar *data = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", nullptr, nullptr));
  std::string png(data, size);
  g_free(data);
  g_object_unref(pixbuf);
  return png;
}

TEST_F(ClientHandlerTest, FramesDecodeToPremultipliedBgraAndPaintWhole) {
  ClientHandler *h = Handler();
  std::string png = SolidPng(40, 30, 0x30, 0x60, 0xc0, 255);
  ASSERT_TRUE(ClientHandler_OnFrame(h, png.data(), static_cast<int64_t>(png.size())));
  ASSERT_EQ(owner_.width, 40);
  ASSERT_EQ(owner_.height, 30);
  for (size_t i = 0; i < owner_.last.size(); i += 4) {
    ASSERT_EQ(owner_.last[i], 0xc0);
    ASSERT_EQ(owner_.last[i + 1], 0x60);
    ASSERT_EQ(owner_.last[i + 2], 0x30);
    ASSERT_EQ(owner_.last[i + 3], 255);
  }
  // Half transparent: the colour is premultiplied, as the window's bitmap reads it.
  std::vector<uint8_t> bgra;
  int32_t width = 0, height = 0;
  png = SolidPng(2, 2, 200, 100, 50, 128);
  ASSERT_TRUE(ClientHandler_DecodeFrame(png.data(), static_cast<int64_t>(png.size()), &bgra, &width,
                                        &height));
  EXPECT_EQ(bgra[0], 25);  // 50 * 128 / 255
  EXPECT_EQ(bgra[1], 50);  // 100 * 128 / 255
  EXPECT_EQ(bgra[2], 100); // 200 * 128 / 255
  EXPECT_EQ(bgra[3], 128);
  // A frame cut short decodes to nothing and leaves the view as it was.
  png = SolidPng(400, 300, 1, 2, 3, 255);
  int paints = owner_.paints;
  EXPECT_FALSE(ClientHandler_OnFrame(h, png.data(), static_cast<int64_t>(png.size() / 2)));
  EXPECT_EQ(owner_.paints, paints);
  EXPECT_EQ(owner_.width, 40);
}

TEST_F(ClientHandlerTest, FramesThatAreNotUsablePngsPaintNothing) {
  ClientHandler *h = Handler();
  const std::string png_signature = "\x89PNG\r\n\x1a\n";
  // IHDR claiming 100000 x 100000 in a tiny file.
  std::string huge = png_signature + std::string("\0\0\0\x0dIHDR\0\x01\x86\xa0\0\x01\x86\xa0\x08\x06\0\0\0", 21);
  const std::vector<std::string> bad = {"", "GIF89a", png_signature, png_signature + "garbage",
                                        huge, std::string(4096, '\0')};
  for (const std::string &bytes : bad) {
    EXPECT_FALSE(ClientHandler_OnFrame(h, bytes.data(), static_cast<int64_t>(bytes.size())));
  }
  EXPECT_EQ(owner_.paints, 0);
}

// A screencast started as a new document comes can stay on the old
// renderer's surface: it sends one frame of the old page and nothing after.
// So a first frame does not end the restarts after a new document; one
// that sends nothing is tried again too.
TEST_F(ClientHandlerTest, ANewDocumentRestartsTheScreencastAgainAfterItsFirstFrame) {
  ClientHandler *h = Handler();
  std::string png = SolidPng(4, 4, 255, 255, 255, 255);
  std::vector<char> data(static_cast<size_t>(Base64_GetEncodedSize(static_cast<int32_t>(png.size()))) + 1);
  int32_t length = 0;
  ASSERT_TRUE(Base64_Encode(png.data(), static_cast<int32_t>(png.size()), data.data(),
                            static_cast<int32_t>(data.size()), &length));
  auto starts = [&] {
    return std::count_if(page_.calls.begin(), page_.calls.end(), [](const std::string &call) {
      return call.rfind("Call Page.startScreencast ", 0) == 0;
    });
  };
  ASSERT_TRUE(ClientHandler_WasHidden(h, false));
  page_.calls.clear();
  page_.NavigateFrame("main", "", "https://skin/");
  ASSERT_EQ(starts(), 1);
  int session = 10;
  // Each restart's first frame comes, old as it may be: the restarts go on.
  for (int restart = 1; restart <= 2; restart++) {
    page_.Event("Page.screencastFrame", R"({"sessionId":)" + std::to_string(++session) +
                                            R"(,"data":")" + std::string(data.data(), length) + "\"}");
    EXPECT_EQ(owner_.paints, restart);
    ASSERT_TRUE(PumpUntil([&] { return starts() == restart + 1; })) << "restart " << restart;
  }
  // One that sends nothing is tried again as well.
  ASSERT_TRUE(PumpUntil([&] { return starts() == 4; }));
  EXPECT_TRUE(ClientHandler_HasBrowser(h));
}

// A call on a connection that just broke ends the page before it returns,
// and the page's end lets its view's handler or its popup go. A screencast
// restart caught in such a call (a new document's) touches neither after
// it: the sanitized build reports any touch of freed memory.
TEST_F(ClientHandlerTest, APageEndingInsideAScreencastRestartLeavesNothingTouched) {
  FakeBrowserHost page;
  ReleasingOwner view;
  view.handler = ClientHandler_Create(reinterpret_cast<CefWebBrowser *>(&view), Make(R"({"title": "Setup"})"),
                                      &kReleasingOwnerOps);
  ASSERT_TRUE(ClientHandler_SetBrowser(view.handler, page.host()));
  ASSERT_TRUE(ClientHandler_WasHidden(view.handler, false));
  page.gone_on_call = true;
  page.NavigateFrame("main", "", "https://skin/");
  EXPECT_EQ(view.closed, 1);
  EXPECT_EQ(view.handler, nullptr);
  EXPECT_TRUE(page.released);

  ClientHandler *h = Handler();
  FakeBrowserHost &popup_page = popup_pages_[0];
  ASSERT_TRUE(ClientHandler_AddPopup(h, ClientHandler_PreparePopup(h, nullptr, "https://in.test/", {}),
                                     popup_page.host()));
  popup_page.gone_on_call = true;
  popup_page.NavigateFrame("main", "", "https://in.test/");
  EXPECT_EQ(ClientHandler_GetPopupCount(h), 0);
  EXPECT_TRUE(ClientHandler_HasBrowser(h));
}

} // namespace

// The page's own dialogs are dismissed by the handler; the bridge's prompts
// are the loader's alone. A second answer to a bridge prompt could reach the
// bridge's next prompt and fail that call.
TEST_F(ClientHandlerTest, EachDialogGetsOneAnswerAndBridgePromptsOnlyTheLoaders) {
  Handler();
  const std::string marker = ResourceLoader_GetBridgeMarker();
  struct Case {
    const char *name;
    std::string params;
    const char *answer;
  };
  const Case cases[] = {
      {"alert", R"({"url":"x","frameId":"f","type":"alert","message":"hi","hasBrowserHandler":false,"defaultPrompt":""})",
       R"({"accept":false})"},
      {"page prompt", R"({"url":"x","frameId":"f","type":"prompt","message":"Your name?","hasBrowserHandler":false,"defaultPrompt":"HEAD\nabc"})",
       R"({"accept":false})"},
      // From a frame the loader does not know: the loader dismisses it itself.
      {"bridge prompt", R"({"url":"x","frameId":"unknown","type":"prompt","message":")" + marker +
                            R"(","hasBrowserHandler":false,"defaultPrompt":"HEAD\nabc"})",
       R"({"accept":false})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    page_.calls.clear();
    page_.Event("Page.javascriptDialogOpening", c.params);
    std::vector<std::string> answers;
    for (const std::string &call : page_.calls)
      if (call.rfind("Call Page.handleJavaScriptDialog ", 0) == 0) answers.push_back(call);
    EXPECT_EQ(answers, std::vector<std::string>{std::string("Call Page.handleJavaScriptDialog ") + c.answer});
  }
}

// The table's object can go while popups are still closing (a run that ends
// with its windows open): once dropped, the owner hears nothing more.
TEST_F(ClientHandlerTest, ADroppedOwnerHearsNothingWhenTheLastPopupCloses) {
  ClientHandler *h = Handler();
  FakeBrowserHost &popup_page = popup_pages_[0];
  ClientHandler_AddPopup(h, ClientHandler_PreparePopup(h, nullptr, "https://a/", {}), popup_page.host());
  EXPECT_TRUE(ClientHandler_CloseBrowser(h));
  ClientHandler_DropOwner(h);
  EXPECT_EQ(ClientHandler_GetOwner(h), nullptr);
  popup_page.Gone(BROWSERHOST_GONE_CLOSED);
  EXPECT_EQ(owner_.closed, 0);
  EXPECT_FALSE(ClientHandler_HasBrowser(h));
  EXPECT_TRUE(page_.released);
}
