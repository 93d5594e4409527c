// The loader, the page bridge and the header rules in a real Chromium page:
// a skin page served by interception calls NativeInterop against the real
// interop registry (a tracked window, the built-in script class), other
// sites are refused, and a 127.0.0.1 page that forbids framing is framed
// once a rule removes the header.
#include "browser/cef/resourceloader.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "browser/cef/browserhost.h"
#include "browser/cef/cefapp.h"
#include "browser/cef/cefscriptinvoker.h"
#include "browser/linux/browserhost-cdp.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/asyncsocket.h"
#include "core/ioworker.h"
#include "core/thread.h"
#include "host/linux/hostwindow.h"
#include "skin/skinwebserver.h"
#include "skin/scriptinvoker.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "tests/support/chromium_peer.h"
#include "tests/support/chromium_view.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/file_tree.h"
#include "tests/support/http_server.h"
#include "tests/support/script_window.h"
#include "tests/support/skin_fixtures.h"
#include "tests/support/webkit_display.h"

namespace {

constexpr int32_t kSetupMs = 60000; // a hang guard

bool WindowCallback() { return true; }

using Evaluation = ChromiumEvaluation;

// The text of a JSON string value (any other value as written).
std::string TextOf(const std::string &value_json) {
  if (value_json.empty() || value_json[0] != '"') return value_json;
  Dictionary *root = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, root);
  std::string text = "(unreadable)";
  // The document holds the value as its one item.
  const char *got = nullptr;
  DictionaryItem *item = nullptr;
  if (Json_ReadString(json, value_json.c_str()) && Dictionary_GetCount(root) == 1 &&
      Dictionary_GetItemAtIndex(root, 0, nullptr, &item) &&
      Dictionary_ItemGetString(root, item, &got) && got != nullptr)
    text = got;
  Json_Release(&json);
  Dictionary_Release(&root);
  return text;
}

struct Seen {
  std::vector<CefProcessMessage> replies;
  bool reply_seen = false;
  bool loaded = false;
  std::vector<std::string> reports;
  bool report_seen = false;
};

void OnReply(void *context, BrowserHost *, const CefProcessMessage *reply) {
  static_cast<Seen *>(context)->replies.push_back(*reply);
  static_cast<Seen *>(context)->reply_seen = true;
}

void OnLoadFinished(void *context, BrowserHost *) { static_cast<Seen *>(context)->loaded = true; }

void OnBinding(void *context, BrowserHost *, const char *, const char *payload) {
  auto *seen = static_cast<Seen *>(context);
  seen->reports.push_back(payload);
  seen->report_seen = true;
}

// The page sets its window instance id from its URL, as skin pages do.
const char kIndex[] = R"(<!doctype html><html><head><meta charset="utf-8"><script>
window.instanceId = new URLSearchParams(location.search).get('window');
</script></head><body>skin</body></html>)";

class ChromiumLoaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(ScriptRuntime_Start());
    ScriptInvoker_SetHostCallback(reinterpret_cast<void *>(&WindowCallback));
    skin_.Write("index.html", kIndex);
    skin_.Write("big.bin", SkinFixture_Pattern(3 * 1024 * 1024 + 5));
    skin_.Write("frame.html", kIndex);
    ASSERT_TRUE(SkinFile_SetSkinPath(skin_.root().c_str()));
    window_ = new ScriptWindow();
    ASSERT_TRUE(chromium_.started());
    host_ = BrowserHostCdp_Create(chromium_.client(), "about:blank", kSetupMs);
    ASSERT_NE(host_, nullptr);
    // The bridge goes in as the application object installs it.
    ChromiumViewHandlers handlers;
    handlers.OnLoadFinished = OnLoadFinished;
    handlers.OnBindingCalled = OnBinding;
    handlers.OnReply = OnReply;
    ASSERT_TRUE(ChromiumView_Attach(host_, handlers, &seen_, &app_));
  }
  void TearDown() override {
    BrowserHost_Release(&host_);
    if (app_ != nullptr) CefApp_Release(&app_);
    RegexHeaderFilter_Load(nullptr);
    ResourceLoader_ClearFrames();
    delete window_;
    SkinFile_Unload();
    SkinApp_Shutdown();
    ScriptInvoker_SetHostCallback(nullptr);
    ScriptRuntime_Stop();
  }
  void Load(const std::string &url) {
    seen_.loaded = false;
    ASSERT_TRUE(BrowserHost_Load(host_, url.c_str()));
    PumpUntil(seen_.loaded);
  }
  void LoadSkin() {
    Load(std::string(SkinApp_GetContentUrl()) + "index.html?window=" + window_->id());
  }
  Evaluation Evaluate(const std::string &expression) {
    Evaluation e;
    EXPECT_TRUE(BrowserHost_Evaluate(host_, expression.c_str(), ChromiumView_OnEvaluated, &e));
    PumpUntil(e.done);
    return e;
  }
  // The exception text a statement throws, "(none)" when it returns.
  std::string Thrown(const std::string &statement) {
    Evaluation e = Evaluate("(() => { try { " + statement +
                            "; return '(none)'; } catch (e) { return String(e.message); } })()");
    EXPECT_TRUE(e.ok) << e.exception;
    return TextOf(e.value);
  }

  TempTree skin_;
  ScriptWindow *window_ = nullptr;
  ChromiumPeer chromium_;
  BrowserHost *host_ = nullptr;
  CefApp *app_ = nullptr;
  Seen seen_;
};

TEST_F(ChromiumLoaderTest, ASkinPageCreatesInvokesAsksAndReleases) {
  LoadSkin();
  Evaluation e = Evaluate(R"JS(JSON.stringify((() => {
    var id = NativeInterop.createInstance('Test.Echo');
    var answer = JSON.parse(NativeInterop.invoke(id, '{"method":"echo","text":"grüße ✓ 東京"}'));
    return [typeof id, id.length, answer.returnValue, NativeInterop.hasInstance(id),
            NativeInterop.releaseInstance(id), NativeInterop.releaseInstance(id),
            NativeInterop.hasInstance(id)];
  })()))JS");
  ASSERT_TRUE(e.ok) << e.exception;
  EXPECT_EQ(TextOf(e.value), R"(["string",32,"grüße ✓ 東京",true,true,false,false])");
}

// Native-to-page callbacks carry ids the page may have chosen: each arrives
// as it was and comes back in the reply, never as script.
TEST_F(ChromiumLoaderTest, CallbacksWithHostileIdsArriveIntact) {
  LoadSkin();
  ASSERT_TRUE(Evaluate("window.DispatchInteropCallback = function (id, json) {"
                       " window.calls = (window.calls || 0) + 1; return id + '|' + json; }, true")
                  .ok);
  const std::vector<std::string> ids = {
      "'", "\"", "\\", "');window.calls=-100;('", "\");window.calls=-100;(\"",
      "</script><script>window.calls=-100</script>", "\u2028\u2029", "${window.calls}",
      "\n\r\t", "grüße 東京", std::string(1, '\x01'), std::string(5000, 'i')};
  for (const std::string &id : ids) {
    SCOPED_TRACE(id.substr(0, 40));
    CefProcessMessage task;
    task.name = "CEFScriptTask::Run";
    task.arguments = {{false, 0, id}, {false, 0, R"({"event":"done","text":"a'b\"c"})"}};
    seen_.reply_seen = false;
    ASSERT_TRUE(CefApp_RunScriptTask(app_, host_, &task));
    PumpUntil(seen_.reply_seen);
    ASSERT_TRUE(seen_.reply_seen);
    const CefProcessMessage &reply = seen_.replies.back();
    ASSERT_EQ(reply.arguments.size(), 2u);
    EXPECT_EQ(reply.arguments[0].text, id);
    EXPECT_EQ(reply.arguments[1].text, id + "|" + task.arguments[1].text);
  }
  EXPECT_EQ(Evaluate("window.calls").value, std::to_string(ids.size()));
}

TEST_F(ChromiumLoaderTest, TheBridgeChecksItsArguments) {
  LoadSkin();
  ASSERT_TRUE(Evaluate("window.echo = NativeInterop.createInstance('Test.Echo'), true").ok);
  struct Case {
    const char *statement;
    const char *thrown;
  };
  const Case cases[] = {
      {"NativeInterop.invoke(1, '{}')", "Invoke - Invalid argument type (instanceId)"},
      {"NativeInterop.invoke(echo, {method: 'echo'})", "Invoke - Invalid argument type (method)"},
      {"NativeInterop.hasInstance(null)", "HasInstance - Invalid argument type (instance id)"},
      {"NativeInterop.releaseInstance(7)", "ReleaseInstance - Invalid argument type (instance id)"},
      {"NativeInterop.createInstance(5)", "CreateInstance - Invalid argument type (type name)"},
      {"var saved = window.instanceId; window.instanceId = undefined; "
       "try { NativeInterop.createInstance('T') } finally { window.instanceId = saved }",
       "CreateInstance - Invalid argument type (window instance id)"},
      // A method that fails on the native side throws the request's error.
      {"NativeInterop.invoke(echo, '{\"method\":\"nothing\"}')",
       "Failed to execute 'send' on 'XMLHttpRequest'"},
      {"NativeInterop.createInstance('No.Such.Type')", "Failed to execute 'send' on 'XMLHttpRequest'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(Thrown(c.statement).rfind(c.thrown, 0), 0u) << Thrown(c.statement);
  }
  // Ids with a quote are refused without a request: undefined.
  Evaluation quoted = Evaluate(R"JS(JSON.stringify([
    NativeInterop.hasInstance("a'b") === undefined,
    NativeInterop.releaseInstance("'") === undefined,
    NativeInterop.invoke("x'", '{"method":"echo"}') === undefined,
    NativeInterop.createInstance("Test'Echo") === undefined,
    NativeInterop.hasInstance('') === undefined]))JS");
  EXPECT_EQ(quoted.value, R"("[true,true,true,true,true]")");
  // A binding of 40000 characters, and one written as a script object.
  Evaluation big = Evaluate(R"JS((() => {
    var text = 'x'.repeat(40000 - 27);
    var binding = '{"method":"echo","text":"' + text + '"}';
    var got = JSON.parse(NativeInterop.invoke(echo, binding)).returnValue;
    var loose = JSON.parse(NativeInterop.invoke(echo, "{method: 'echo', text: 'loose'}"));
    return [binding.length, got === text, loose.returnValue].join(' ');
  })())JS");
  EXPECT_EQ(big.value, "\"40000 true loose\"");
}

TEST_F(ChromiumLoaderTest, GeneratedAndLargeAnswersArriveWhole) {
  LoadSkin();
  Evaluation e = Evaluate(R"JS((async () => {
    var bytes = new Uint8Array(await (await fetch('big.bin')).arrayBuffer());
    var bad = -1;
    for (var i = 0; i < bytes.length && bad < 0; i++) if (bytes[i] !== i % 251) bad = i;
    return bytes.length + ' ' + bad;
  })())JS");
  ASSERT_TRUE(e.ok) << e.exception;
  EXPECT_EQ(e.value, "\"" + std::to_string(3 * 1024 * 1024 + 5) + " -1\"");
}

TEST_F(ChromiumLoaderTest, OtherSitesGetNoBridgeAndNoAnswers) {
  LoadSkin();
  Evaluation id = Evaluate("NativeInterop.createInstance('Test.Echo')");
  ASSERT_TRUE(id.ok) << id.exception;
  const std::string instance = id.value.substr(1, id.value.size() - 2);
  HttpTestServer server;
  HttpTestResponse page;
  page.headers = {{"Content-Type", "text/html"}};
  page.body = "<html><body>elsewhere</body></html>";
  server.SetResponse("/page", page);
  Load(server.Url("/page"));
  EXPECT_EQ(Evaluate("typeof window.NativeInterop").value, "\"undefined\"");
  const std::string content = SkinApp_GetContentUrl();
  for (const std::string &url : {"https://interop/?a=" + instance, content + "instances/" + instance}) {
    SCOPED_TRACE(url);
    std::string thrown = Thrown("var r = new XMLHttpRequest(); r.open('HEAD', '" + url +
                                "', false); r.send()");
    EXPECT_EQ(thrown.rfind("Failed to execute 'send'", 0), 0u) << thrown;
  }
  // Nor does the bridge's prompt do anything for them: it is dismissed.
  std::string marker;
  Json_AppendEscaped(&marker, ResourceLoader_GetBridgeMarker(),
                     static_cast<int32_t>(strlen(ResourceLoader_GetBridgeMarker())));
  EXPECT_EQ(Evaluate("String(prompt(\"" + marker + "\", 'DELETE\\n" + instance + "'))").value,
            "\"null\"");
  // The instance is still there for its own page.
  LoadSkin();
  EXPECT_EQ(Evaluate("NativeInterop.hasInstance('" + instance + "')").value, "true");
}

// The bridge's calls go by a prompt; a frame that may not open dialogs gets
// null from it at once and makes the synchronous request instead, and a
// page that replaces window.prompt keeps its bridge.
TEST_F(ChromiumLoaderTest, PagesThatMayNotOpenDialogsKeepTheirBridge) {
  LoadSkin();
  Evaluation id = Evaluate("window.echo = NativeInterop.createInstance('Test.Echo')");
  ASSERT_TRUE(id.ok) << id.exception;
  Evaluation framed = Evaluate(R"JS(new Promise(done => {
    var frame = document.createElement('iframe');
    frame.sandbox = 'allow-scripts allow-same-origin';
    frame.src = 'frame.html' + location.search;
    frame.onload = () => {
      var bridge = frame.contentWindow.NativeInterop;
      done([frame.contentWindow.prompt('asked') === null, bridge.hasInstance(echo),
            JSON.parse(bridge.invoke(echo, '{"method":"echo","text":"framed"}')).returnValue]
               .join(' '));
    };
    document.body.appendChild(frame);
  }))JS");
  ASSERT_TRUE(framed.ok) << framed.exception;
  EXPECT_EQ(TextOf(framed.value), "true true framed");
  Evaluation replaced = Evaluate(R"JS(window.prompt = () => '200 forged',
    [NativeInterop.hasInstance(echo), NativeInterop.releaseInstance(echo),
     NativeInterop.hasInstance(echo)].join(' '))JS");
  EXPECT_EQ(TextOf(replaced.value), "true true false");
}

// Chromium counts the private content origin as public and asks the user
// before such a page reaches a loopback or LAN address; a view has nobody to
// ask. The loader grants the skin's origins that permission, so a skin page
// reads a 127.0.0.1 server and navigates there.
TEST_F(ChromiumLoaderTest, TheSkinReachesLoopbackServers) {
  HttpTestServer server;
  HttpTestResponse open;
  open.headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "*"}};
  open.body = "local answer";
  server.SetResponse("/data", open);
  LoadSkin();
  Evaluation read = Evaluate("(() => { var r = new XMLHttpRequest(); r.open('GET', '" +
                             server.Url("/data") + "', false); r.send(); return r.responseText; })()");
  ASSERT_TRUE(read.ok) << read.exception;
  EXPECT_EQ(TextOf(read.value), "local answer");
  Load(server.Url("/data"));
  EXPECT_EQ(TextOf(Evaluate("location.href").value), server.Url("/data"));
}

TEST_F(ChromiumLoaderTest, ARuleLetsTheSkinFrameAPageThatForbidsIt) {
  HttpTestServer server;
  HttpTestResponse framed;
  framed.headers = {{"Content-Type", "text/html"}, {"X-Frame-Options", "DENY"}};
  framed.body = "<html><body><script>parent.postMessage('framed-ok', '*')</script></body></html>";
  server.SetResponse("/framed", framed);
  skin_.Write("frame.html",
              "<html><body><script>window.got = 'none';"
              "addEventListener('message', e => { window.got = e.data; report(e.data); });"
              "</script><iframe src='" + server.Url("/framed") +
                  "' onload=\"report('loaded')\"></iframe></body></html>");
  const std::string page = std::string(SkinApp_GetContentUrl()) + "frame.html";
  // Without a rule the frame is refused: its script never runs.
  seen_.report_seen = false;
  Load(page);
  PumpUntil(seen_.report_seen);
  EXPECT_EQ(Evaluate("window.got").value, "\"none\"");
  // With the rule the header is gone and the framed page speaks.
  const std::string config = "{responseHeaders:[{url:\"" + server.Url("/*") +
                             "\",rules:[{header:\"x-frame-options\",pattern:\".*\","
                             "replacement:\"\"}]}]}";
  TestRoot cef(config.c_str());
  ResourceLoader_RegisterSchemes(cef);
  ASSERT_TRUE(ResourceLoader_Attach(host_));
  seen_.reports.clear();
  Load(page);
  while (std::find(seen_.reports.begin(), seen_.reports.end(), "framed-ok") == seen_.reports.end()) {
    seen_.report_seen = false;
    PumpUntil(seen_.report_seen);
  }
  EXPECT_EQ(Evaluate("window.got").value, "\"framed-ok\"");
  // The whitelist: the skin may read the listed host although it sends no
  // CORS headers.
  Evaluation read = Evaluate("fetch('" + server.Url("/framed") +
                             "').then(r => r.text()).then(t => t.length)");
  EXPECT_TRUE(read.ok) << read.exception;
  EXPECT_EQ(read.value, std::to_string(framed.body.size()));
}

} // namespace

namespace {

SkinWebServer *g_server = nullptr;

// The host's tick, as far as the server needs it.
bool StepServer() {
  if (g_server != nullptr) SkinWebServer_Process(g_server);
  return true;
}

// The view with the skin web server running as the engine runs it: stepped
// by the host's tick, its socket events flushed at the host's wake.
class ChromiumServerTest : public ChromiumLoaderTest {
protected:
  void SetUp() override {
    ChromiumLoaderTest::SetUp();
    if (HasFatalFailure()) return;
    IOWorker_Init();
    AsyncSocket_Init();
    Thread_SetMainWakeCallback(Host_WakeMainThread);
    Host_SetTickFunction(StepServer);
    ASSERT_TRUE(Host_AttachWindow());
    g_server = server_ = SkinWebServer_Create();
    // Chromium's network process is a grandchild of ours.
    SkinWebServer_SetEngineCode(server_, SKINWEBSERVER_ENGINE_EDGE);
    ASSERT_TRUE(SkinWebServer_Start(server_));
    bool listening = false;
    guint check = g_timeout_add(5, [](gpointer data) -> gboolean {
      *static_cast<bool *>(data) = SkinWebServer_IsListening(g_server);
      return G_SOURCE_CONTINUE;
    }, &listening);
    PumpUntil(listening);
    g_source_remove(check);
    ResourceLoader_SetSkinServer(SkinWebServer_GetBaseUrl(server_));
  }
  void TearDown() override {
    ResourceLoader_SetSkinServer(nullptr);
    g_server = nullptr;
    if (server_ != nullptr) SkinWebServer_Destroy(&server_);
    Host_DestroyWindow();
    Host_SetTickFunction(nullptr);
    Thread_SetMainWakeCallback(nullptr);
    AsyncSocket_Uninit();
    IOWorker_Uninit();
    ChromiumLoaderTest::TearDown();
  }

  SkinWebServer *server_ = nullptr;
};

} // namespace

// A large skin file comes from the skin web server, whole, under the URL the
// page asked for; without the server the same request fails, while small
// files are still the loader's own answers.
TEST_F(ChromiumServerTest, LargeSkinFilesComeFromTheSkinWebServerUnseen) {
  LoadSkin();
  const std::string read = R"JS((async () => {
    var response = await fetch('big.bin', {cache: 'no-store'});
    var bytes = new Uint8Array(await response.arrayBuffer());
    var bad = -1;
    for (var i = 0; i < bytes.length && bad < 0; i++) if (bytes[i] !== i % 251) bad = i;
    return [bytes.length, bad, response.url === location.origin + '/big.bin', response.type].join(' ');
  })())JS";
  Evaluation e = Evaluate(read);
  ASSERT_TRUE(e.ok) << e.exception;
  EXPECT_EQ(TextOf(e.value), std::to_string(3 * 1024 * 1024 + 5) + " -1 true basic");
  SkinWebServer_Stop(server_);
  Evaluation gone = Evaluate(R"JS(Promise.all([
    fetch('big.bin', {cache: 'no-store'}).then(() => 'read', () => 'failed'),
    fetch('index.html', {cache: 'no-store'}).then(r => r.status)]).then(a => a.join(' ')))JS");
  EXPECT_EQ(TextOf(gone.value), "failed 200");
}
