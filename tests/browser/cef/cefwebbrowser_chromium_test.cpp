// The CEF engine on a real Chromium: InitEngine starts it and publishes the
// host macros from Browser.getVersion, ShutdownEngine ends it and erases its
// profile; a Chromium that is missing or dies at start fails the start
// cleanly. A window's page made by Embed: the features its configuration
// denies are gone, input lands at scaled points with its modifiers, edits and
// characters change a text field, callbacks reach the page with hostile ids
// intact, frames reach the paint callback, and a Chromium killed under open
// views leaves every slot answering. The engine-wide settings: the user
// agent servers and pages see, session cookies kept across a restart, the
// shared cache path warned of; a self-signed page is refused, and the
// engine's interception ends with its last page.
#include "browser/cef/cefwebbrowser.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "browser/cef/resourceloader.h"
#include "browser/linux/browserhost-cdp.h"
#include "browser/linux/cdp.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/linux/clock.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "tests/support/app_runtime.h"
#include "tests/support/chromium_view.h"
#include "tests/support/file_tree.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/temp_home.h"
#include "workflow/workflowapp.h"

namespace {

class CefEngineTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }
  void Stop() {
    if (!started_) return;
    started_ = false;
    CefWebBrowser_Shutdown();
    log_.reset();
    runtime_.reset();
    CommandLine_Uninit();
  }
  void Start(const std::string &config) {
    started_ = true;
    CommandLine_Init("host");
    runtime_ = std::make_unique<AppRuntime>("host");
    log_ = std::make_unique<LogCapture>(home_.path() + "/test.log");
    ApplyConfig(config);
  }
  void ApplyConfig(const std::string &config) {
    Dictionary *dict = Dictionary_Create();
    JSON *json = Json_Create();
    Json_SetDictionary(json, dict);
    EXPECT_TRUE(Json_ReadString(json, config.c_str())) << config;
    Json_Release(&json);
    WorkflowApp_ApplyConfig(Dictionary_Unwrap(dict));
    Dictionary_Release(&dict);
  }
  std::string Expand(const char *text) {
    char out[512] = "";
    WorkflowApp_ExpandMacros(text, out, sizeof out);
    return out;
  }

  TempHome home_;
  std::unique_ptr<AppRuntime> runtime_;
  std::unique_ptr<LogCapture> log_;
  bool started_ = false;
};

// The --user-data-dir of a running process.
std::string ProfileOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string key = "--user-data-dir=";
  size_t at = all.find(key);
  if (at == std::string::npos) return "";
  return all.substr(at + key.size(), all.find('\0', at) - at - key.size());
}

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST_F(CefEngineTest, InitStartsChromiumWithMacrosAndShutdownEndsItAndErasesTheProfile) {
  Start("{}");
  ASSERT_TRUE(CefWebBrowser_Init(""));
  const int pid = CefWebBrowser_GetProcessId();
  ASSERT_GT(pid, 0);
  ASSERT_NE(CefWebBrowser_GetClient(), nullptr);
  const std::string profile = ProfileOf(pid);
  ASSERT_FALSE(profile.empty());
  EXPECT_TRUE(Exists(profile));

  // The product Chromium reports, asked independently.
  Dictionary *root = nullptr;
  Dictionary *result = nullptr;
  std::string error;
  ASSERT_TRUE(Cdp_CallSync(CefWebBrowser_GetClient(), nullptr, "Browser.getVersion", nullptr,
                           20000, &root, &result, &error))
      << error;
  const char *product = nullptr;
  ASSERT_TRUE(Dictionary_GetString(result, "product", &product));
  std::string version = strchr(product, '/') + 1; // "120.0.6099.224"
  std::string name = product;
  Dictionary_Release(&root);
  int a = 0, b = 0, c = 0, d = 0;
  ASSERT_EQ(sscanf(version.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d), 4) << version;

  EXPECT_EQ(Expand("{host}"), "CEF");
  EXPECT_EQ(Expand("{hostVersion}"), std::to_string(a) + "." + std::to_string(b) + "." +
                                         std::to_string(c));
  EXPECT_EQ(Expand("{hostMajorVersion}"), std::to_string(a));
  EXPECT_EQ(Expand("{hostEngineVersion}"), version);
  EXPECT_EQ(log_->Count("INFO - Web engine - Chromium " + version + " (" + name + ")"), 1);
  // Chromium speaks protocol 1.3: no mismatch is reported.
  EXPECT_EQ(log_->Count("incompatible"), 0);
  // A second InitEngine keeps the one Chromium.
  EXPECT_TRUE(CefWebBrowser_Init(""));
  EXPECT_EQ(CefWebBrowser_GetProcessId(), pid);

  EXPECT_TRUE(CefWebBrowser_Shutdown());
  EXPECT_EQ(CefWebBrowser_GetClient(), nullptr);
  EXPECT_EQ(CefWebBrowser_GetProcessId(), -1);
  // Reaped and gone, its profile with it.
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_FALSE(Exists(profile));
  // A second ShutdownEngine finds nothing to stop.
  EXPECT_TRUE(CefWebBrowser_Shutdown());
}

TEST_F(CefEngineTest, ChromiumMissingOrDyingAtStartFailsTheStartCleanly) {
  std::string dies = home_.path() + "/dies.sh";
  {
    WriteTextFile(dies, "#!/bin/sh\necho 'no display here' >&2\nexit 1\n");
  }
  chmod(dies.c_str(), 0755);
  const std::string cases[] = {home_.path() + "/no-such-chromium", dies, "/bin/true"};
  for (const std::string &program : cases) {
    SCOPED_TRACE(program);
    Start(R"({"cef": {"executable": ")" + program + R"("}})");
    EXPECT_EQ(CefWebBrowser_IsAvailable(), Exists(program));
    EXPECT_FALSE(CefWebBrowser_Init(""));
    EXPECT_EQ(log_->Count("Failed to initialize CEF"), 1);
    EXPECT_EQ(CefWebBrowser_GetClient(), nullptr);
    EXPECT_EQ(CefWebBrowser_GetProcessId(), -1);
    EXPECT_TRUE(CefWebBrowser_Shutdown());
    Stop();
  }
}

// ---- A window's page --------------------------------------------------------------

// Main-loop turns until done() holds, or about a minute (a hang guard).
// A tick wakes the loop now and then to look at the clock.
template <typename Done> bool Pump(Done done, double seconds = 60) {
  double deadline = Time_GetMonotonicSeconds() + seconds;
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && Time_GetMonotonicSeconds() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

const char kPage[] =
    "data:text/html,<!doctype html><body style='margin:0'>"
    "<textarea id=t style='position:absolute;left:0;top:0;width:300px;height:100px'>abc</textarea>"
    "<script>var seen=[];var calls=[];"
    "addEventListener('mousedown',e=>seen.push(['down',e.clientX,e.clientY,e.button,e.ctrlKey,"
    "e.shiftKey,e.altKey,e.metaKey].join(' ')));"
    "addEventListener('keydown',e=>seen.push(['key',e.key,e.location,e.altKey,e.ctrlKey].join(' ')));"
    "function DispatchInteropCallback(id,json){calls.push([id,json]);return 'ok';}"
    "</script></body>";

class CefPageTest : public CefEngineTest {
 protected:
  // The engine started with app_config (unless a test started it itself)
  // and a window's page showing kPage.
  void Open(const std::string &window_config, const std::string &app_config = "{}") {
    if (!started_) Start(app_config);
    ASSERT_TRUE(CefWebBrowser_Init(""));
    CefWebBrowser_GetInterface(&table_);
    object_ = table_->NewBrowser();
    browser_ = reinterpret_cast<CefWebBrowser *>(object_);
    Dictionary *config = Dictionary_Create();
    JSON *json = Json_Create();
    Json_SetDictionary(json, config);
    EXPECT_TRUE(Json_ReadString(json, window_config.c_str()));
    Json_Release(&json);
    ASSERT_TRUE(table_->Embed(object_, nullptr, Dictionary_Unwrap(config)));
    Dictionary_Release(&config);
    std::string lines;
    for (const std::string &line : log_->Lines()) lines += line + "\n";
    ASSERT_TRUE(table_->IsEmbedded(object_)) << lines;
    table_->SetPaintCallback(object_, this, OnPaint);
    ASSERT_TRUE(table_->Navigate(object_, kPage));
    ASSERT_TRUE(Pump([this] { return Eval("document.readyState") == "\"complete\""; }));
  }
  void TearDown() override {
    if (object_ != nullptr) {
      table_->Unembed(object_);
      Pump([this] { return !table_->IsEmbedded(object_); });
      table_->DeleteBrowser(&object_);
    }
    CefEngineTest::TearDown();
  }
  static void OnPaint(WebBrowserObject *, void *context, const uint32_t *pixels, int32_t bytes,
                      int32_t width, int32_t height) {
    auto *self = static_cast<CefPageTest *>(context);
    self->frames_++;
    if (bytes != width * height * 4) return;
    self->whole_frames_++;
    if (pixels[(height / 2) * width + width / 2] == kChangedPixel) self->changed_frames_++;
  }
  // The colour FramesReachThePaintCallbackUntilHide changes the page to, as
  // a BGRA pixel.
  static constexpr uint32_t kChangedPixel = 0xFF1E140A;
  // The page's answer as JSON text; "" when it gave none. Another window's
  // page when one is named.
  std::string Eval(const std::string &expression, WebBrowserObject *object = nullptr) {
    CefWebBrowser *browser =
        object != nullptr ? reinterpret_cast<CefWebBrowser *>(object) : browser_;
    BrowserHost *host =
        browser->client != nullptr ? ClientHandler_GetBrowserHost(browser->client) : nullptr;
    ChromiumEvaluation e;
    if (host == nullptr ||
        !BrowserHost_Evaluate(host, expression.c_str(), ChromiumView_OnEvaluated, &e))
      return "";
    Pump([&e] { return e.done; });
    return e.ok ? e.value : "";
  }
  // Waits for the page to answer expected (input travels its own queue).
  bool PageShows(const std::string &expression, const std::string &expected) {
    std::string last;
    bool ok = Pump([&] { return (last = Eval(expression)) == expected; });
    EXPECT_EQ(last, expected) << expression;
    return ok;
  }

  // Another window's page on the running engine; NULL when it has none.
  WebBrowserObject *EmbedAnother() {
    WebBrowserObject *object = table_->NewBrowser();
    if (table_->Embed(object, nullptr, nullptr) && table_->IsEmbedded(object)) return object;
    table_->DeleteBrowser(&object);
    return nullptr;
  }
  // Unembeds the window's page, waits until it is gone and deletes the object.
  void Close(WebBrowserObject **object) {
    if (*object == nullptr) return;
    table_->Unembed(*object);
    EXPECT_TRUE(Pump([&] { return !table_->IsEmbedded(*object); }));
    table_->DeleteBrowser(object);
  }
  // Loads url in the window's page until expression gives expected.
  bool LoadUntil(WebBrowserObject *object, const std::string &url, const std::string &expression,
                 const std::string &expected) {
    if (object == nullptr || !table_->Navigate(object, url.c_str())) return false;
    std::string last;
    bool ok = Pump([&] { return (last = Eval(expression, object)) == expected; });
    EXPECT_EQ(last, expected) << url << ": " << expression;
    return ok;
  }

  const WebBrowserInterface *table_ = nullptr;
  WebBrowserObject *object_ = nullptr;
  CefWebBrowser *browser_ = nullptr;
  int frames_ = 0, whole_frames_ = 0, changed_frames_ = 0;
};

TEST_F(CefPageTest, FeaturesTheWindowDeniesAreGoneFromItsPage) {
  ASSERT_NO_FATAL_FAILURE(Open("{}"));
  // Local storage and databases are off unless asked for; WebGL stays.
  PageShows("typeof localStorage + ' ' + typeof openDatabase", "\"undefined undefined\"");
  PageShows("typeof WebGLRenderingContext", "\"function\"");
  table_->Unembed(object_);
  table_->DeleteBrowser(&object_);

  object_ = table_->NewBrowser();
  browser_ = reinterpret_cast<CefWebBrowser *>(object_);
  Dictionary *config = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, config);
  ASSERT_TRUE(Json_ReadString(json, R"({"cef": {"webGl": false, "enableLocalStorage": true}})"));
  Json_Release(&json);
  ASSERT_TRUE(table_->Embed(object_, nullptr, Dictionary_Unwrap(config)));
  Dictionary_Release(&config);
  ASSERT_TRUE(table_->Navigate(object_, kPage));
  // A data: page may not use the storage it has: the real API throws.
  PageShows("(() => { try { return typeof localStorage; } catch (e) { return e.name; } })() + "
            "' ' + typeof WebGLRenderingContext + ' ' + "
            "document.createElement('canvas').getContext('webgl')",
            "\"SecurityError undefined null\"");
}

TEST_F(CefPageTest, InputLandsAtScaledPointsAndThePageSeesItsModifiers) {
  ASSERT_NO_FATAL_FAILURE(Open("{}"));
  table_->SetDpi(object_, 120, 120);
  // No skinned window here: the view's size is set as the window would give it.
  BrowserHost *host = ClientHandler_GetBrowserHost(browser_->client);
  ASSERT_TRUE(host->ops->SetSize(host, 400, 300, 1.25));
  PageShows("innerWidth", "400");
  ASSERT_TRUE(table_->SimulateMouseDown(object_, 125, 126, CEF_MOD_LBUTTON | CEF_MOD_CTRL |
                                                              CEF_MOD_SHIFT));
  ASSERT_TRUE(table_->SimulateMouseUp(object_, 125, 126, CEF_MOD_LBUTTON));
  ASSERT_TRUE(table_->SimulateMouseDown(object_, 250, 62, CEF_MOD_RBUTTON | CEF_MOD_ALT));
  ASSERT_TRUE(table_->SimulateMouseUp(object_, 250, 62, CEF_MOD_RBUTTON));
  ASSERT_TRUE(table_->SimulateKeyDown(object_, 0x27, 0, true, CEF_MOD_ALT));
  ASSERT_TRUE(table_->SimulateKeyUp(object_, 0x27, 0, true, CEF_MOD_ALT));
  PageShows("seen.join('|')",
            "\"down 100 100 0 true true false false|down 200 49 2 false false true false|"
            "key ArrowRight 2 true false\"");
}

// A window dragged to a new size fits its view over and over, each time
// with a size and a repaint, and the size may change again while a repaint
// runs: the last size must be the one that stays. The drag's steps are 0 to
// 30 ms apart, as a drag spreads them; its end comes at once, with no
// repaint asked for, as a window's last size comes.
TEST_F(CefPageTest, ResizesWhileRepaintsRunEndAtTheLastSize) {
  ASSERT_NO_FATAL_FAILURE(Open("{}"));
  for (int width = 200; width < 420; width += 10) {
    ASSERT_TRUE(ClientHandler_ResizeView(browser_->client, width, 300));
    table_->Invalidate(object_);
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(width % 40);
    Pump([&] { return std::chrono::steady_clock::now() >= next; });
  }
  ASSERT_TRUE(ClientHandler_ResizeView(browser_->client, 420, 300));
  PageShows("innerWidth", "420");
  // Repaints still on their way must not put an older size back.
  EXPECT_EQ(Eval("new Promise(done => setTimeout(() => requestAnimationFrame("
                 "() => done(innerWidth)), 1000))"),
            "420");
  int32_t width = 0, height = 0;
  ASSERT_TRUE(Pump([&] {
    ClientHandler_GetViewBuffer(browser_->client, &width, &height);
    return width == 420 && height == 300;
  })) << width << "x" << height;
}

TEST_F(CefPageTest, EditsAndCharactersChangeTheFocusedField) {
  ASSERT_NO_FATAL_FAILURE(Open("{}"));
  ASSERT_EQ(Eval("document.getElementById('t').focus(), document.activeElement.id"), "\"t\"");
  ASSERT_TRUE(table_->SimulateSelectAll(object_));
  PageShows("t.selectionStart + ':' + t.selectionEnd", "\"0:3\"");
  ASSERT_TRUE(table_->SimulateCharacter(object_, 'x', 0, false, 0));
  ASSERT_TRUE(table_->SimulateCharacter(object_, 0xE9, 0, false, 0));
  PageShows("t.value === 'x\\u00e9'", "true");
  ASSERT_TRUE(table_->SimulateUndo(object_));
  PageShows("t.value", "\"abc\"");
  ASSERT_TRUE(table_->SimulateRedo(object_));
  PageShows("t.value === 'x\\u00e9'", "true");
}

TEST_F(CefPageTest, CallbacksReachThePageWithHostileIdsIntact) {
  ASSERT_NO_FATAL_FAILURE(Open("{}"));
  const char *const ids[] = {"plain-1", "\"); calls.push(['escaped']); (\"",
                             "</script><b>", "line\nbreak\\u2028"};
  for (const char *id : ids) EXPECT_TRUE(table_->InvokeScriptCallback(object_, id, "{\"a\":1}"));
  // An id that ended its string literal would have run its push.
  PageShows("calls.length", "4");
  for (size_t i = 0; i < 4; i++) {
    std::string literal;
    Cdp_AppendString(&literal, ids[i]);
    EXPECT_EQ(Eval("calls[" + std::to_string(i) + "][0] === " + literal +
                   " && calls[" + std::to_string(i) + "][1] === '{\"a\":1}'"),
              "true")
        << ids[i];
  }
}

TEST_F(CefPageTest, FramesReachThePaintCallbackUntilHide) {
  ASSERT_NO_FATAL_FAILURE(Open("{}"));
  BrowserHost *host = ClientHandler_GetBrowserHost(browser_->client);
  ASSERT_TRUE(host->ops->SetSize(host, 200, 100, 1.0));
  ASSERT_TRUE(Pump([this] { return whole_frames_ > 0; }));
  EXPECT_EQ(frames_, whole_frames_);
  EXPECT_TRUE(table_->Hide(object_));
  // Frames already on their way may still land, but none shows the page
  // as it changes while hidden, though it draws the change twice.
  EXPECT_EQ(Eval("t.remove(), document.body.style.background = 'rgb(30,20,10)',"
                 "new Promise(done => requestAnimationFrame(() => requestAnimationFrame("
                 "() => done(getComputedStyle(document.body).backgroundColor))))"),
            "\"rgb(30, 20, 10)\"");
  EXPECT_EQ(changed_frames_, 0);
  table_->Show(object_);
  ASSERT_TRUE(Pump([&] { return changed_frames_ > 0; }));
}

void OnBrowserEvent(void *context, const char *, const char *method, Dictionary *params) {
  const char *target = nullptr;
  if (strcmp(method, "Target.targetDestroyed") == 0 &&
      Dictionary_GetString(params, "targetId", &target) && target != nullptr)
    static_cast<std::vector<std::string> *>(context)->push_back(target);
}

TEST_F(CefPageTest, UnembedClosesThePopupsBeforeThePage) {
  ASSERT_NO_FATAL_FAILURE(Open("{}"));
  std::vector<std::string> destroyed;
  int32_t listener = Cdp_AddListener(CefWebBrowser_GetClient(), OnBrowserEvent, &destroyed);
  ASSERT_NE(listener, 0);
  Eval("window.open('about:blank', 'a', 'width=300,height=200'), 1");
  ASSERT_TRUE(Pump([this] { return ClientHandler_GetPopupCount(browser_->client) == 1; }));
  const std::string popup =
      BrowserHostCdp_GetTargetId(ClientPopup_GetHost(ClientHandler_GetPopup(browser_->client, 0)));
  const std::string page = BrowserHostCdp_GetTargetId(ClientHandler_GetBrowserHost(browser_->client));
  ASSERT_FALSE(popup.empty());
  ASSERT_NE(popup, page);

  EXPECT_TRUE(table_->Unembed(object_));
  EXPECT_TRUE(Pump([this] { return !table_->IsEmbedded(object_); }));
  EXPECT_EQ(browser_->client, nullptr);
  EXPECT_TRUE(Pump([&] { return destroyed.size() >= 2; }));
  Cdp_RemoveListener(CefWebBrowser_GetClient(), listener);
  auto popup_at = std::find(destroyed.begin(), destroyed.end(), popup);
  auto page_at = std::find(destroyed.begin(), destroyed.end(), page);
  ASSERT_NE(popup_at, destroyed.end());
  ASSERT_NE(page_at, destroyed.end());
  EXPECT_LT(popup_at - destroyed.begin(), page_at - destroyed.begin());
}

TEST_F(CefPageTest, ChromiumKilledUnderAnOpenViewLeavesEverySlotAnswering) {
  ASSERT_NO_FATAL_FAILURE(Open("{}"));
  const int pid = CefWebBrowser_GetProcessId();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // The page goes away with the channel; the view stops being embedded.
  Pump([this] { return CefWebBrowser_GetClient() == nullptr; });
  EXPECT_EQ(CefWebBrowser_GetClient(), nullptr);
  table_->SimulateMouseDown(object_, 10, 10, CEF_MOD_LBUTTON);
  table_->SimulateKeyDown(object_, 'A', 0, false, 0);
  table_->SimulateCopy(object_);
  table_->Navigate(object_, "about:blank");
  table_->InvokeScriptCallback(object_, "id", "{}");
  table_->SetSize(object_, 300, 300);
  table_->Hide(object_);
  table_->Show(object_);
  table_->Unembed(object_);
  EXPECT_TRUE(Pump([this] { return !table_->IsEmbedded(object_); }));
  table_->DeleteBrowser(&object_);
  // A new window's page cannot be made: Embed answers, IsEmbedded stays false.
  object_ = table_->NewBrowser();
  EXPECT_TRUE(table_->Embed(object_, nullptr, nullptr));
  EXPECT_FALSE(table_->IsEmbedded(object_));
  EXPECT_TRUE(CefWebBrowser_Shutdown());
}

// ---- Engine-wide settings ------------------------------------------------------------

TEST_F(CefEngineTest, ACachePathWithMultipleInstancesAllowedIsWarnedOf) {
  const std::string profile = home_.path() + "/cache";
  const struct {
    const char *name;
    std::string config;
    int warnings;
  } cases[] = {
      {"cache and multiple", R"({"allowMultiple": true, "cef": {"cachePath": ")" + profile + R"("}})", 1},
      {"cache only", R"({"allowMultiple": false, "cef": {"cachePath": ")" + profile + R"("}})", 0},
      {"multiple only", R"({"allowMultiple": true})", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.config);
    // The setting is still used: Chromium runs on that profile.
    ASSERT_TRUE(CefWebBrowser_Init(""));
    EXPECT_EQ(log_->Count("WARNING - Manually setting cache path is incompatible with multiple "
                          "instances"),
              c.warnings);
    if (c.config.find("cachePath") != std::string::npos) {
      EXPECT_EQ(ProfileOf(CefWebBrowser_GetProcessId()), profile);
    }
    Stop();
  }
}

TEST_F(CefPageTest, TheConfiguredUserAgentReachesServersAndThePage) {
  HttpTestServer server;
  HttpTestResponse page;
  page.headers = {{"Content-Type", "text/html"}};
  page.body = "<title>agent</title>";
  server.SetResponse("/agent", page);
  Start(R"json({"cef": {"userAgent": "KvtAgent/{agentVersion} (test)"}})json");
  WorkflowApp_AddMacro("agentVersion", "4.2");
  ASSERT_NO_FATAL_FAILURE(Open("{}"));
  EXPECT_EQ(log_->Count("DEBUG - CEF UserAgent: KvtAgent/4.2 (test)"), 1);
  ASSERT_TRUE(LoadUntil(object_, server.Url("/agent"), "document.title", "\"agent\""));
  std::vector<HttpTestRequest> requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  for (const HttpTestRequest &request : requests)
    EXPECT_EQ(request.Header("User-Agent"), "KvtAgent/4.2 (test)") << request.target;
  EXPECT_EQ(Eval("navigator.userAgent"), "\"KvtAgent/4.2 (test)\"");
}

TEST_F(CefPageTest, SessionCookiesSurviveARestartOnlyWhenKept) {
  HttpTestServer server;
  HttpTestResponse set;
  set.headers = {{"Content-Type", "text/html"},
                 {"Set-Cookie", "sid=abc; Path=/"},
                 {"Set-Cookie", "keep=1; Path=/; Max-Age=3600"}};
  set.body = "<title>set</title>";
  server.SetResponse("/set", set);
  HttpTestResponse check;
  check.headers = {{"Content-Type", "text/html"}};
  check.body = "<title>check</title>";
  server.SetResponse("/check", check);
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    const std::string config = R"({"cef": {"cachePath": ")" + home_.path() + "/profile-" +
                               (keep ? "kept" : "dropped") + R"(", "persistSessionCookies": )" +
                               (keep ? "true" : "false") + "}}";
    ASSERT_NO_FATAL_FAILURE(Open("{}", config));
    ASSERT_TRUE(LoadUntil(object_, server.Url("/set"), "document.cookie", "\"sid=abc; keep=1\""));
    Close(&object_);
    Stop();

    server.ClearRequests();
    ASSERT_NO_FATAL_FAILURE(Open("{}", config));
    ASSERT_TRUE(LoadUntil(object_, server.Url("/check"), "document.title", "\"check\""));
    std::string cookie;
    for (const HttpTestRequest &request : server.Requests())
      if (request.target == "/check") cookie = request.Header("Cookie");
    // The cookie with an expiry stays in the profile either way.
    EXPECT_NE(cookie.find("keep=1"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("sid=abc") != std::string::npos, keep) << cookie;
    Close(&object_);
    Stop();
  }
}

// A page whose certificate does not verify (self-signed here) is refused,
// whatever the error: the server never answers the page, which shows the
// error page.
TEST_F(CefPageTest, ASelfSignedHttpsPageIsRefused) {
  if (!NginxPeer::Available()) GTEST_SKIP() << "nginx is not installed";
  TempTree tree;
  NginxPeer nginx(tree.Path("nginx"));
  tree.Write("nginx/www/secret.html", "<title>secret</title>reached");
  ASSERT_TRUE(nginx.Start("", true)) << nginx.ErrorLog();
  ASSERT_NO_FATAL_FAILURE(Open("{}"));
  // Its title comes with the first part of the document, the error's text
  // later: the page must be parsed to its end.
  ASSERT_TRUE(LoadUntil(object_, nginx.Url("/secret.html"),
                        "document.title + '|' + document.readyState",
                        "\"Page failed to load|complete\""));
  std::string text = Eval("document.body.innerText");
  EXPECT_NE(text.find("ERR_CERT_AUTHORITY_INVALID (-202)"), std::string::npos) << text;
  EXPECT_EQ(text.find("reached"), std::string::npos) << text;
}

// Kept session cookies that cannot be read back (a damaged file) are told
// of; the engine starts all the same.
TEST_F(CefEngineTest, UnreadableKeptSessionCookiesAreWarnedOfAndTheEngineStarts) {
  const std::string profile = home_.path() + "/profile";
  const char *const files[] = {"{\"cookies\": [", "not json", "{\"cookies\": 7}",
                               "{\"cookies\": [{\"name\": \"a\"}]}"};
  for (const char *text : files) {
    SCOPED_TRACE(text);
    mkdir(profile.c_str(), 0700);
    WriteTextFile(profile + "/kvt-session-cookies.json", text);
    Start(R"({"cef": {"cachePath": ")" + profile + R"(", "persistSessionCookies": true}})");
    ASSERT_TRUE(CefWebBrowser_Init(""));
    EXPECT_EQ(log_->Count("WARNING - Session cookies of the last run not restored"), 1);
    Stop();
  }
}

// The engine's interception ends with its last page: a window opened after
// that gets no skin (its request fails, nothing asks the network about the
// content host), while other sites still load. Closing one of two windows
// leaves the other its skin.
TEST_F(CefPageTest, InterceptionEndsWhenTheLastPageCloses) {
  TempTree skin;
  skin.Write("index.html", "<!doctype html><title>skin</title>skin");
  ASSERT_TRUE(SkinFile_SetSkinPath(skin.root().c_str()));
  HttpTestServer server;
  HttpTestResponse plain;
  plain.headers = {{"Content-Type", "text/html"}};
  plain.body = "<title>plain</title>";
  server.SetResponse("/plain", plain);
  const std::string url = std::string(SkinApp_GetContentUrl()) + "index.html";
  ASSERT_NO_FATAL_FAILURE(Open("{}"));
  WebBrowserObject *second = EmbedAnother();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(LoadUntil(object_, url, "document.title", "\"skin\""));
  Close(&object_);
  EXPECT_TRUE(ResourceLoader_IsIntercepting());
  EXPECT_TRUE(LoadUntil(second, url + "?again", "document.title", "\"skin\""));
  Close(&second);
  EXPECT_FALSE(ResourceLoader_IsIntercepting());

  WebBrowserObject *third = EmbedAnother();
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(LoadUntil(third, url, "document.title", "\"Page failed to load\""));
  EXPECT_TRUE(LoadUntil(third, server.Url("/plain"), "document.title", "\"plain\""));
  Close(&third);
  SkinFile_Unload();
  // A new engine intercepts again.
  Stop();
  EXPECT_TRUE(ResourceLoader_IsIntercepting());
}

} // namespace
