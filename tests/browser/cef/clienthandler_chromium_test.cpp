// The client handler on a real Chromium (one per test, fresh profile, killed
// by pid): frames reach the view buffer with their colours, and the last
// colour shows even when Chromium dropped its frame, failed loads
// show the error page, a killed renderer is reported and the view works
// again, external URLs go to the desktop while the page stays, popups get
// windows of the size their features ask for and close before their window,
// and a second view keeps its interception when the first one closes.
#include "browser/cef/clienthandler.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "browser/cef/browserhost.h"
#include "browser/cef/cefapp.h"
#include "browser/cef/cefscriptinvoker.h"
#include "browser/linux/cdp.h"
#include "core/dictionary.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform-launch.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinwindow.h"
#include "tests/support/chromium_peer.h"
#include "tests/support/chromium_view.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/file_tree.h"
#include "tests/support/free_port.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/python_tool.h"
#include "tests/support/skinwindow_fixture.h"
#include "tests/support/temp_home.h"
#include "workflow/workflowapp.h"

namespace {

constexpr int32_t kSetupMs = 60000; // a hang guard

struct Owner {
  int closed = 0;
  int paints = 0;
  uint32_t middle = 0; // the last frame's middle pixel, BGRA
  int32_t width = 0, height = 0; // the last frame's
};

void OnClosed(CefWebBrowser *browser) { reinterpret_cast<Owner *>(browser)->closed++; }

void OnPaint(CefWebBrowser *browser, ClientHandler *, const uint8_t *pixels, int32_t, int32_t width,
             int32_t height) {
  Owner *owner = reinterpret_cast<Owner *>(browser);
  owner->paints++;
  owner->width = width;
  owner->height = height;
  memcpy(&owner->middle, pixels + (static_cast<size_t>(height / 2) * width + width / 2) * 4, 4);
}

const ClientHandlerOwnerOps kOwnerOps = {OnClosed, OnPaint};

std::string Html(const std::string &body, const std::string &head = "") {
  return "<!doctype html><html><head><meta charset=\"utf-8\">" + head +
         "<style>html,body{margin:0;overflow:hidden}</style></head><body>" + body + "</body></html>";
}

class ClientHandlerChromiumTest : public SkinWindowFixture {
protected:
  ClientHandlerChromiumTest() : SkinWindowFixture({"Close"}) {}
  void SetUp() override {
    StartWindows(false, "ClientHandlerChromium");
    // Chromium needs no display; the windows' private session bus has none
    // of the services a browser asks for, and their time-outs stall it.
    std::string display = getenv("DISPLAY") != nullptr ? getenv("DISPLAY") : "";
    std::string bus = getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr ? getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    unsetenv("DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    chromium_ = std::make_unique<ChromiumPeer>();
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    if (!bus.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    ASSERT_TRUE(chromium_->started());
    ASSERT_TRUE(CefApp_Create(&app_));
    CefApp_SetScriptInstaller(app_, CefScriptInvoker_Install);
  }
  void TearDown() override {
    // The owners are the test bodies' locals, gone by now: every handler
    // lets go of its owner before the loop turns again, since any of them
    // may still get a frame while another one closes.
    for (ClientHandler *h : handlers_) ClientHandler_DropOwner(h);
    for (ClientHandler *h : handlers_)
      if (ClientHandler_HasBrowser(h)) ClientHandler_CloseBrowser(h);
    EXPECT_TRUE(PumpUntil([&] {
      return std::none_of(handlers_.begin(), handlers_.end(), ClientHandler_HasBrowser);
    }));
    for (ClientHandler *&h : handlers_) ClientHandler_Release(&h);
    if (app_ != nullptr) CefApp_Release(&app_);
    chromium_.reset();
    Platform_SetShellOpenCommand(nullptr);
    Dictionary_Remove(WorkflowApp_GetConfig(), "cef");
    SkinWindowFixture::TearDown();
  }
  // Turns of the application and of the main context (where the DevTools
  // client reads) until done() holds, for 5 minutes of the clock at most: a
  // loaded machine's Chromium sends a background view's frames late.
  bool PumpUntil(const std::function<bool()> &done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < limit) {
      runtime_.Pass();
      NativeUI_Pump();
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (done()) return true;
      usleep(10000);
    }
    return false;
  }
  // An HTML page of the test server.
  void Page(const std::string &path, const std::string &html) {
    HttpTestResponse response;
    response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    response.body = html;
    server_.SetResponse(path, response);
  }
  // A window with that configuration and its page in Chromium.
  ClientHandler *Open(const char *config, Owner *owner) {
    SkinWindow *window = Make(config);
    ClientHandler *h = ClientHandler_Create(reinterpret_cast<CefWebBrowser *>(owner), window,
                                            &kOwnerOps);
    handlers_.push_back(h);
    EXPECT_TRUE(ClientHandler_CreateBrowser(h, chromium_->client(), app_, kSetupMs));
    return h;
  }
  std::string Evaluate(ClientHandler *h, const std::string &expression) {
    ChromiumEvaluation e;
    if (!BrowserHost_Evaluate(ClientHandler_GetBrowser(h), expression.c_str(),
                              ChromiumView_OnEvaluated, &e))
      return "(not sent)";
    PumpUntil([&] { return e.done; });
    return e.ok ? e.value : "(failed: " + e.exception + ")";
  }
  // The error page is on show and parsed to its end: its title comes with
  // the first part of the document, the error's text later.
  bool ErrorPageParsed(ClientHandler *h) {
    return Evaluate(h, "document.title + '|' + document.readyState") ==
           "\"Page failed to load|complete\"";
  }
  // Loads url and waits until the page's expression gives expected.
  bool LoadUntil(ClientHandler *h, const std::string &url, const std::string &expression,
                 const std::string &expected) {
    if (!BrowserHost_Load(ClientHandler_GetBrowser(h), url.c_str())) return false;
    return PumpUntil([&] { return Evaluate(h, expression) == expected; });
  }
  // Waits for a frame of that size whose pixel at x, y is (b, g, r).
  bool WaitForPixel(ClientHandler *h, int32_t width, int32_t height, int32_t x, int32_t y,
                    uint8_t b, uint8_t g, uint8_t r) {
    std::string seen = "no frame";
    bool ok = PumpUntil([&] {
      int32_t w = 0, hh = 0;
      const std::vector<uint8_t> &view = ClientHandler_GetViewBuffer(h, &w, &hh);
      if (w != width || hh != height) {
        seen = "a frame of " + std::to_string(w) + "x" + std::to_string(hh);
        return false;
      }
      size_t at = (static_cast<size_t>(y) * w + x) * 4;
      char text[64];
      snprintf(text, sizeof(text), "BGR %u %u %u", view[at], view[at + 1], view[at + 2]);
      seen = text;
      return view[at] == b && view[at + 1] == g && view[at + 2] == r;
    });
    // What the view held last tells a late frame from a wrong one.
    EXPECT_TRUE(ok) << "at " << x << "," << y << ": " << seen;
    return ok;
  }

  std::unique_ptr<ChromiumPeer> chromium_;
  CefApp *app_ = nullptr;
  TempTree tree_;
  HttpTestServer server_;
  std::vector<ClientHandler *> handlers_;
};

TEST_F(ClientHandlerChromiumTest, AFlatColourFrameDecodesToExactlyThatColour) {
  Owner owner;
  Page("/flat", Html("", "<style>body{background:#3060c0}</style>"));
  ClientHandler *h = Open(R"({"title": "Flat", "minWidth": 400, "minHeight": 300})", &owner);
  ASSERT_TRUE(LoadUntil(h, server_.Url("/flat"), "document.readyState", "\"complete\""));
  ASSERT_TRUE(WaitForPixel(h, 400, 300, 200, 150, 192, 96, 48));
  int32_t width = 0, height = 0;
  const std::vector<uint8_t> &view = ClientHandler_GetViewBuffer(h, &width, &height);
  size_t off = 0;
  for (size_t i = 0; i < view.size(); i += 4)
    if (view[i] != 192 || view[i + 1] != 96 || view[i + 2] != 48 || view[i + 3] != 255) off++;
  EXPECT_EQ(off, 0u);
  EXPECT_GT(owner.paints, 0);
}

// Colour blocks pass through the view buffer; PIL draws the reference and
// compares per channel by mean and RMS difference (edges may blend).
TEST_F(ClientHandlerChromiumTest, ColourBlocksMatchAReferenceImage) {
  Owner owner;
  const char *blocks =
      "<div style='position:absolute;left:0;top:0;width:200px;height:150px;background:#ff0000'></div>"
      "<div style='position:absolute;left:200px;top:0;width:200px;height:150px;background:#00ff00'></div>"
      "<div style='position:absolute;left:0;top:150px;width:200px;height:150px;background:#0000ff'></div>"
      "<div style='position:absolute;left:200px;top:150px;width:200px;height:150px;background:#f0c030'></div>";
  Page("/blocks", Html(blocks));
  ClientHandler *h = Open(R"({"title": "Blocks", "minWidth": 400, "minHeight": 300})", &owner);
  ASSERT_TRUE(LoadUntil(h, server_.Url("/blocks"), "document.readyState", "\"complete\""));
  ASSERT_TRUE(WaitForPixel(h, 400, 300, 300, 225, 0x30, 0xc0, 0xf0));
  int32_t width = 0, height = 0;
  const std::vector<uint8_t> &view = ClientHandler_GetViewBuffer(h, &width, &height);
  std::string frame = tree_.Write("frame.bgra", std::string(view.begin(), view.end()));
  const char *script = R"PY(
import sys
from PIL import Image, ImageChops, ImageDraw, ImageStat
w, h = int(sys.argv[2]), int(sys.argv[3])
got = Image.frombytes('RGBA', (w, h), open(sys.argv[1], 'rb').read(), 'raw', 'BGRA').convert('RGB')
ref = Image.new('RGB', (400, 300))
d = ImageDraw.Draw(ref)
d.rectangle([0, 0, 199, 149], fill=(255, 0, 0))
d.rectangle([200, 0, 399, 149], fill=(0, 255, 0))
d.rectangle([0, 150, 199, 299], fill=(0, 0, 255))
d.rectangle([200, 150, 399, 299], fill=(240, 192, 48))
stat = ImageStat.Stat(ImageChops.difference(got, ref))
print(' '.join('%.3f/%.3f' % (m, r) for m, r in zip(stat.mean, stat.rms)))
sys.exit(0 if all(m < 1.0 and r < 4.0 for m, r in zip(stat.mean, stat.rms)) else 1)
)PY";
  std::string output;
  EXPECT_TRUE(Python_Run(script, {frame, std::to_string(width), std::to_string(height)}, "", &output))
      << output;
}

// Chromium drops screencast frames while three wait for their
// acknowledgement, and never sends them again. The test reads nothing while
// the page changes colour thirty times, so the frames of the last colours
// are dropped, as when a loaded machine reads late; the view must still end
// on the last colour.
TEST_F(ClientHandlerChromiumTest, FramesDroppedWhileUnacknowledgedAreMadeUpOnceThePageSettles) {
  Owner owner;
  // The page says it is done by a WebSocket handshake, the one request that
  // does not wait for this process to let it through.
  Page("/steps", Html("", "<script>window.run = function () {"
                          "  var i = 0;"
                          "  function step() {"
                          "    document.body.style.background = i < 30 ? 'rgb(' + (i * 8) + ',0,0)' : '#204080';"
                          "    if (i++ < 30) return requestAnimationFrame(step);"
                          "    var n = 0;"
                          "    (function wait() {"
                          "      if (n++ < 10) return requestAnimationFrame(wait);"
                          "      new WebSocket(location.href.replace('http', 'ws').replace('steps', 'done'));"
                          "    })();"
                          "  }"
                          "  step();"
                          "};</script>"));
  ClientHandler *h = Open(R"({"title": "Steps", "minWidth": 400, "minHeight": 300})", &owner);
  ASSERT_TRUE(LoadUntil(h, server_.Url("/steps"), "document.readyState", "\"complete\""));
  ASSERT_TRUE(WaitForPixel(h, 400, 300, 200, 150, 255, 255, 255));
  server_.ClearRequests();
  EXPECT_EQ(Evaluate(h, "run(), 1"), "1");
  // No pumping here: the frames pile up unread and unacknowledged.
  auto done = [&] {
    for (const HttpTestRequest &r : server_.Requests())
      if (r.target == "/done") return true;
    return false;
  };
  for (size_t count = 1; !done(); count++) ASSERT_TRUE(server_.WaitForRequests(count, 120));
  EXPECT_TRUE(WaitForPixel(h, 400, 300, 200, 150, 0x80, 0x40, 0x20));
}

TEST_F(ClientHandlerChromiumTest, ARefusedPortShowsTheErrorPage) {
  Owner owner;
  ClientHandler *h = Open(R"({"title": "Refused"})", &owner);
  std::string url = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/gone";
  ASSERT_TRUE(BrowserHost_Load(ClientHandler_GetBrowser(h), url.c_str()));
  ASSERT_TRUE(PumpUntil([&] { return ErrorPageParsed(h); }));
  std::string text = Evaluate(h, "document.body.innerText");
  EXPECT_NE(text.find(url), std::string::npos) << text;
  EXPECT_NE(text.find("net::ERR_CONNECTION_REFUSED (-102)"), std::string::npos) << text;
}

// A request of the page that fails, a document or an image, is logged as a
// navigation error when the "WebBrowser" log is verbose; a 404 was answered,
// so it is none.
TEST_F(ClientHandlerChromiumTest, FailedRequestsAreLoggedAsNavigationErrorsWhenVerbose) {
  const std::string gone = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  HttpTestResponse missing;
  missing.status = 404;
  missing.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  missing.body = Html("<img id=i src='" + gone + "/img.png'>", "<title>missing</title>");
  server_.SetResponse("/missing", missing);
  for (bool verbose : {true, false}) {
    SCOPED_TRACE(verbose ? "verbose" : "quiet");
    LogCapture log(tree_.Path(verbose ? "verbose.log" : "quiet.log"),
                   verbose ? "prog --debug --verbose=WebBrowser" : "prog --debug");
    Owner owner;
    ClientHandler *h = Open(R"({"title": "Errors"})", &owner);
    ASSERT_TRUE(LoadUntil(h, server_.Url("/missing"),
                          "document.title + (i.complete && i.naturalWidth === 0)",
                          "\"missingtrue\""));
    ASSERT_TRUE(BrowserHost_Load(ClientHandler_GetBrowser(h), (gone + "/page").c_str()));
    ASSERT_TRUE(PumpUntil([&] { return Evaluate(h, "document.title") == "\"Page failed to load\""; }));
    const int expected = verbose ? 1 : 0;
    for (const char *path : {"/img.png", "/page"}) {
      EXPECT_TRUE(PumpUntil([&] {
        return log.Count("DEBUG - WebBrowser - Navigation Error - " + gone + path +
                         " (status 4 HTTP Code 0 Content Length 0B)") == expected;
      })) << path;
    }
    EXPECT_EQ(log.Count("Navigation Error - " + server_.Url("/missing")), 0);
  }
}

// The mend: a certificate error cancels the load; the server never gets the
// request and the error page names the error.
TEST_F(ClientHandlerChromiumTest, ACertificateErrorCancelsTheLoad) {
  if (!NginxPeer::Available()) GTEST_SKIP() << "nginx is not installed";
  NginxPeer nginx(tree_.Path("nginx"));
  tree_.Write("nginx/www/secret.html", "<title>secret</title>reached");
  ASSERT_TRUE(nginx.Start("", true)) << nginx.ErrorLog();
  Owner owner;
  ClientHandler *h = Open(R"({"title": "Tls"})", &owner);
  ASSERT_TRUE(BrowserHost_Load(ClientHandler_GetBrowser(h), nginx.Url("/secret.html").c_str()));
  ASSERT_TRUE(PumpUntil([&] { return ErrorPageParsed(h); }));
  std::string text = Evaluate(h, "document.body.innerText");
  EXPECT_NE(text.find("ERR_CERT_AUTHORITY_INVALID (-202)"), std::string::npos) << text;
  EXPECT_EQ(text.find("reached"), std::string::npos);
}

TEST_F(ClientHandlerChromiumTest, ExternalUrlsGoToTheDesktopAndThePageStays) {
  Dictionary *extra = TestDict_Parse(R"({cef: {externalUrls: ["www.example.com/*"]}})");
  Dictionary_Merge(WorkflowApp_GetConfig(), extra, DICTIONARY_MERGE_OVERWRITE);
  Dictionary_Release(&extra);
  std::string record = tree_.Path("opened");
  std::string opener = tree_.Write("opener", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record + "'\n");
  chmod(opener.c_str(), 0755);
  Platform_SetShellOpenCommand(opener.c_str());
  Page("/page", Html("<a id=l href='https://www.example.com/offer?x=1'>go</a>"));
  Owner owner;
  ClientHandler *h = Open(R"({"title": "External"})", &owner);
  ASSERT_TRUE(LoadUntil(h, server_.Url("/page"), "document.readyState", "\"complete\""));
  ASSERT_EQ(Evaluate(h, "window.marker = 7, document.getElementById('l').click(), 1"), "1");
  ASSERT_TRUE(PumpUntil([&] { return ReadTextFile(record) == "https://www.example.com/offer?x=1\n"; }));
  // The page is the same document still.
  EXPECT_EQ(Evaluate(h, "window.marker"), "7");
  EXPECT_EQ(Evaluate(h, "location.pathname"), "\"/page\"");
  // A popup to such a URL goes there too, and no popup stays.
  Evaluate(h, "window.open('https://www.example.com/popup', 'p', 'width=200,height=100'), 1");
  ASSERT_TRUE(PumpUntil([&] {
    return ReadTextFile(record) ==
           "https://www.example.com/offer?x=1\nhttps://www.example.com/popup\n";
  })) << ReadTextFile(record);
  EXPECT_EQ(ClientHandler_GetPopupCount(h), 0);
  EXPECT_EQ(Evaluate(h, "window.marker"), "7");
}

TEST_F(ClientHandlerChromiumTest, AKilledRendererIsReportedAndTheViewWorksAgain) {
  Owner owner;
  LogCapture log(tree_.Path("log"));
  Page("/one", Html("one", "<title>one</title>"));
  Page("/two", Html("two", "<title>two</title>"));
  ClientHandler *h = Open(R"({"title": "Crash"})", &owner);
  ASSERT_TRUE(LoadUntil(h, server_.Url("/one"), "document.title", "\"one\""));
  std::string processes = chromium_->CallSync("", "SystemInfo.getProcessInfo", "", "processInfo");
  Dictionary *root = TestDict_Parse(("{list: " + processes + "}").c_str());
  Dictionary *list = TestDict_Child(root, "list");
  ASSERT_NE(list, nullptr);
  int killed = 0;
  for (int32_t i = 0; i < Dictionary_GetCount(list); i++) {
    DictionaryItem *item = nullptr;
    Dictionary *entry = nullptr;
    const char *type = nullptr;
    int32_t pid = 0;
    if (Dictionary_GetItemAtIndex(list, i, nullptr, &item) &&
        Dictionary_ItemGetChild(list, item, &entry) && Dictionary_GetString(entry, "type", &type) &&
        std::string(type) == "renderer" && Dictionary_GetInt32(entry, "id", &pid) && pid > 0) {
      kill(pid, SIGKILL);
      killed++;
    }
  }
  Dictionary_Release(&root);
  ASSERT_GT(killed, 0);
  ASSERT_TRUE(PumpUntil([&] { return log.Count("Render process was killed") == 1; }));
  EXPECT_TRUE(ClientHandler_HasBrowser(h));
  EXPECT_EQ(owner.closed, 0);
  ASSERT_TRUE(LoadUntil(h, server_.Url("/two"), "document.title", "\"two\""));
  EXPECT_TRUE(ClientHandler_InvokeScriptCallback(h, "cb", "{}"));
}

TEST_F(ClientHandlerChromiumTest, ABorderlessWindowTakesItsPageSize) {
  Owner owner;
  // The root's scroll size: no overflow rule of the other pages here.
  Page("/sized", "<!doctype html><html><body style='margin:0'><div style='width:800px;"
                 "height:600px;background:#123456'></div></body></html>");
  ClientHandler *h = Open(R"({"title": "Sized", "minWidth": 200, "minHeight": 100})", &owner);
  ASSERT_TRUE(BrowserHost_Load(ClientHandler_GetBrowser(h), server_.Url("/sized").c_str()));
  SkinWindow *window = windows_.back();
  int32_t width = 0, height = 0;
  EXPECT_TRUE(PumpUntil([&] {
    SkinWindow_GetClientSize(window, &width, &height);
    return width == 800 && height == 600;
  })) << width << "x" << height;
}

TEST_F(ClientHandlerChromiumTest, PopupsTakeTheirFeaturesAndCloseBeforeTheirWindow) {
  Owner owner;
  Page("/opener", Html("opener"));
  Page("/popup", Html("popup", "<title>popup</title>"));
  ClientHandler *h = Open(R"({"title": "Popups"})", &owner);
  ASSERT_TRUE(LoadUntil(h, server_.Url("/opener"), "document.readyState", "\"complete\""));
  std::string open = "window.open('" + server_.Url("/popup") + "', 'a', 'width=300,height=200'), " +
                     "window.open('" + server_.Url("/popup") + "?2', 'b', 'width=100000,height=150'), 1";
  Evaluate(h, open);
  ASSERT_TRUE(PumpUntil([&] { return ClientHandler_GetPopupCount(h) == 2; }));
  ClientPopup *popup = ClientHandler_GetPopup(h, 0);
  ASSERT_NE(ClientPopup_GetWindow(popup), nullptr);
  int32_t width = 0, height = 0;
  EXPECT_TRUE(PumpUntil([&] {
    NativeUI_GetClientSize(ClientPopup_GetWindow(popup), &width, &height);
    return width == 300 && height == 200;
  })) << width << "x" << height;
  // xwininfo sees the same size on the X server.
  std::string xid = std::to_string(NativeUI_GetXid(ClientPopup_GetWindow(popup)));
  std::string output;
  EXPECT_TRUE(Python_Run("import subprocess, sys\n"
                         "print(subprocess.run(['xwininfo', '-id', sys.argv[1]], "
                         "capture_output=True, text=True).stdout)",
                         {xid}, "", &output));
  EXPECT_NE(output.find("Width: 300"), std::string::npos) << output;
  EXPECT_NE(output.find("Height: 200"), std::string::npos) << output;
  // The 100000-wide one is bounded.
  ClientPopup *wide = ClientHandler_GetPopup(h, 1);
  EXPECT_LE(ClientPopup_GetFeatures(wide)->width, CLIENTHANDLER_MAX_FRAME_SIDE);

  // A popup's own popup belongs to the same window, sized the same way.
  ChromiumEvaluation e;
  std::string nested = "window.open('" + server_.Url("/popup") + "?3', 'c', 'width=120,height=90'), 1";
  ASSERT_TRUE(BrowserHost_Evaluate(ClientPopup_GetHost(popup), nested.c_str(),
                                   ChromiumView_OnEvaluated, &e));
  ASSERT_TRUE(PumpUntil([&] { return ClientHandler_GetPopupCount(h) == 3; }));
  ClientPopup *third = ClientHandler_GetPopup(h, 2);
  EXPECT_EQ(ClientPopup_GetFeatures(third)->width, 120);
  EXPECT_TRUE(PumpUntil([&] {
    NativeUI_GetClientSize(ClientPopup_GetWindow(third), &width, &height);
    return width == 120 && height == 90;
  })) << width << "x" << height;

  // Closing the window closes its popups first; the owner hears once.
  ASSERT_TRUE(ClientHandler_CloseBrowser(h));
  ASSERT_TRUE(PumpUntil([&] { return owner.closed == 1; }));
  EXPECT_EQ(ClientHandler_GetPopupCount(h), 0);
  EXPECT_FALSE(ClientHandler_HasBrowser(h));
}

// The mend: closing one view ends interception for that view only; a
// second view still gets the skin, and paints on without any of its frames
// reaching the first view's owner.
TEST_F(ClientHandlerChromiumTest, ClosingOneViewKeepsTheSkinForTheOther) {
  TempTree skin;
  skin.Write("index.html", Html("skin", "<title>skin</title>"));
  ASSERT_TRUE(SkinFile_SetSkinPath(skin.root().c_str()));
  std::string url = std::string(SkinApp_GetContentUrl()) + "index.html";
  Owner first_owner, second_owner;
  ClientHandler *first = Open(R"({"title": "First"})", &first_owner);
  ClientHandler *second = Open(R"({"title": "Second"})", &second_owner);
  ASSERT_TRUE(LoadUntil(first, url, "document.title", "\"skin\""));
  ASSERT_TRUE(ClientHandler_CloseBrowser(first));
  ASSERT_TRUE(PumpUntil([&] { return first_owner.closed == 1; }));
  const int closed_at = first_owner.paints;
  EXPECT_TRUE(LoadUntil(second, url, "document.title", "\"skin\""));
  EXPECT_EQ(Evaluate(second, "document.body.style.background = '#204080', 1"), "1");
  // A failure says whether the view had no frame at all or kept an old one,
  // and whether a screenshot, which does not go through the screencast,
  // shows the new colour.
  if (!PumpUntil([&] { return second_owner.middle == 0xFF204080; })) {
    int32_t paints = second_owner.paints;
    uint32_t middle = second_owner.middle;
    ClientHandler_Invalidate(second);
    PumpUntil([&] { return second_owner.paints > paints; });
    ADD_FAILURE() << paints << " frame(s), the last of " << second_owner.width << "x"
                  << second_owner.height << " with 0x" << std::hex << middle
                  << " in the middle; a screenshot shows 0x" << second_owner.middle << "; the page: "
                  << Evaluate(second, "innerWidth + 'x' + innerHeight + ' ' + document.visibilityState + ' ' + "
                                      "document.hasFocus() + ' ' + document.body.style.background");
  }
  EXPECT_EQ(first_owner.paints, closed_at);
  SkinFile_Unload();
}

TEST_F(ClientHandlerChromiumTest, HugeTitlesAndDialogFloodsNeitherHangNorCrash) {
  Owner owner;
  Page("/flood", Html("flood", "<script>document.title = 'x'.repeat(1 << 20);"
                                          "for (var i = 0; i < 50; i++) alert(i);"
                                          "window.done = confirm('last') === false;</script>"));
  ClientHandler *h = Open(R"({"title": "Flood"})", &owner);
  ASSERT_TRUE(LoadUntil(h, server_.Url("/flood"), "window.done", "true"));
  EXPECT_EQ(Evaluate(h, "document.title.length"), std::to_string(1 << 20));
}

TEST_F(ClientHandlerChromiumTest, ChromiumKilledWithViewsOpenClosesThemCleanly) {
  Owner first_owner, second_owner;
  ClientHandler *first = Open(R"({"title": "One"})", &first_owner);
  ClientHandler *second = Open(R"({"title": "Two"})", &second_owner);
  chromium_->Kill();
  ASSERT_TRUE(PumpUntil([&] { return first_owner.closed == 1 && second_owner.closed == 1; }));
  EXPECT_FALSE(ClientHandler_HasBrowser(first));
  EXPECT_FALSE(ClientHandler_InvokeScriptCallback(second, "cb", "{}"));
  // A new page cannot be made on a dead engine: a clean false.
  EXPECT_FALSE(ClientHandler_CreateBrowser(first, chromium_->client(), app_, 2000));
}

} // namespace
