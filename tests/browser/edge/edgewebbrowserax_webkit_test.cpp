// The WebKit host of one window on the real engine under a private X
// server: a skin page reaches a "Test.Echo" instance through the NativeInterop
// shim, the instance routes and skin files answer as on the fake view, and a
// page from another origin has no NativeInterop and reaches no route. Each
// page reports its findings with a last request, which the test takes before
// the host sees it.
#include "browser/edge/edgewebbrowserax.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <string>

#include "core/core-class.h"
#include "core/cmdline.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/notification.h"
#include "core/thread.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "tests/support/file_tree.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/script_window.h"
#include "tests/support/skin_fixtures.h"
#include "tests/support/skin_store.h"
#include "tests/support/webkit_display.h"

namespace {

const bool kDisplay = WebKitDisplay_Register();

// Runs the page's calls; every finding goes into the report.
const char kSkinPage[] = R"(<!doctype html><html><body><script>
function x(method, path, body, header) {
  var r = new XMLHttpRequest();
  r.open(method, path, false);
  if (header) r.setRequestHeader(header[0], header[1]);
  try { r.send(body === undefined ? null : body); } catch (e) { return {status: e.name}; }
  return r;
}
var out = {};
try {
  var window_id = new URLSearchParams(location.search).get('window');
  out.type = typeof NativeInterop;
  var id = NativeInterop.createInstance('Test.Echo');
  out.created = typeof id === 'string' && id.length > 0;
  out.wanted = NativeInterop.createInstance('Test.Echo', 'page-1');
  out.numberId = NativeInterop.createInstance('Test.Echo', 7) !== null;
  out.unknownClass = String(NativeInterop.createInstance('No.Such'));
  out.longType = String(NativeInterop.createInstance('T'.repeat(65536)));
  out.hasIt = NativeInterop.hasInstance(id);
  out.hasNone = NativeInterop.hasInstance('none');
  out.hasOdd = NativeInterop.hasInstance('a"/\u0000b');
  try { NativeInterop.hasInstance(42); out.hasNumber = 'returned'; }
  catch (e) { out.hasNumber = e.name; }
  try { NativeInterop.releaseInstance('i'.repeat(65536)); out.releaseLong = 'returned'; }
  catch (e) { out.releaseLong = e.name; }
  var text = 'Grüße "q" \\ \n \u2028 ☃ 𝄞';
  var answer = NativeInterop.invoke(id, JSON.stringify({method: 'echo', text: text}));
  out.invoke = JSON.parse(answer).returnValue === text;
  out.invokeNotJson = String(NativeInterop.invoke(id, 'not json'));
  out.invokeLongId = String(NativeInterop.invoke('x'.repeat(65536), '{}'));
  out.count = NativeInterop.invoke(id, '{"method":"count"}');
  out.release = String(NativeInterop.releaseInstance(id));
  out.releaseAgain = String(NativeInterop.releaseInstance(id));
  out.hasReleased = NativeInterop.hasInstance(id);

  // The skin server's instance routes.
  var long_id = 'c'.repeat(35);
  var made = x('POST', '/instances/',
               JSON.stringify({typename: 'Test.Echo', window: window_id, instanceId: long_id}));
  out.plainCreate = made.status + ' ' + made.responseText;
  // A GET carries no body from a page: nothing to create from.
  out.plainGet = x('GET', '/instances/').status;
  out.plainNoWindow = x('POST', '/instances/',
                        JSON.stringify({typename: 'Test.Echo', window: 'nowhere'})).status;
  out.plainNoBody = x('POST', '/instances/').status;
  out.plainInvoke = x('POST', '/instances/page-1?q=1', '{"method":"echo","text":"plain"}')
                        .responseText;
  out.plainCut = x('HEAD', '/instances/' + long_id + 'z'.repeat(65536)).status;
  out.plainNotJson = x('POST', '/instances/page-1', 'not json').status;
  out.options = x('OPTIONS', '/instances/page-1').status;
  out.put = x('PUT', '/instances/page-1', 'x').status;
  out.plainDelete = x('DELETE', '/instances/page-1').status;
  out.plainDeleteAgain = x('DELETE', '/instances/page-1').status;

  // Skin files.
  var range = x('GET', '/data.bin', undefined, ['Range', 'bytes=10-19']);
  out.range = range.status + ' ' + range.responseText.length;
  out.missing = x('GET', '/missing.txt').status;
  out.putFile = x('PUT', '/data.bin', 'x').status;
} catch (e) { out.error = String(e); }
x('POST', '/report', JSON.stringify(out));
</script></body></html>)";

// A page of another origin: no NativeInterop, and the content routes give
// it nothing.
std::string ForeignPage(const std::string &content) {
  return R"(<!doctype html><html><body><script>
var content = ')" + content + R"(';
function x(method, path, body) {
  var r = new XMLHttpRequest();
  r.open(method, content + path, false);
  try { r.send(body === undefined ? null : body); return String(r.status); }
  catch (e) { return e.name; }
}
var out = {type: typeof NativeInterop};
out.create = x('POST', 'instances/?nativeinterop', '["Test.Echo","foreign"]');
out.plainCreate = x('POST', 'instances/', '{"typename":"Test.Echo","window":"w"}');
out.has = x('HEAD', 'instances/%22kept%22?nativeinterop');
out.release = x('DELETE', 'instances/kept');
x('POST', 'report', JSON.stringify(out));
</script></body></html>)";
}

// Makes an instance with the wanted id, and hands every callback back as
// "<id>\x01<json>".
const char kCallbackPage[] = R"(<!doctype html><html><body><script>
function report(text) {
  var r = new XMLHttpRequest();
  r.open('POST', '/report', false);
  r.send(text);
}
window.DispatchInteropCallback = function (id, json) { report(id + '\x01' + json); };
report('made ' + NativeInterop.createInstance('Test.Echo',
                                              new URLSearchParams(location.search).get('want')));
</script></body></html>)";

// A development server's page: it has the shim, and its calls cross to the
// content origin.
std::string DevServerPage() {
  return R"(<!doctype html><html><body><script>
var out = {type: typeof NativeInterop};
try {
  var id = NativeInterop.createInstance('Test.Echo', 'dev-1');
  out.id = id;
  out.has = NativeInterop.hasInstance(id);
  out.invoke = NativeInterop.invoke(id, '{"method":"echo","text":"from dev"}');
  out.release = String(NativeInterop.releaseInstance(id));
  out.hasReleased = NativeInterop.hasInstance(id);
} catch (e) { out.error = String(e); }
var r = new XMLHttpRequest();
r.open('POST', NativeInterop_content + 'report', false);
r.send(JSON.stringify(out));
</script></body></html>)";
}

// Takes the page's report; everything else goes to the host.
class ReportingEvents final : public WebViewEvents {
 public:
  WebViewEvents *host = nullptr;
  std::string report;
  bool reported = false;

  void OnLoadStarted(WebView *view, const char *url) override { host->OnLoadStarted(view, url); }
  void OnSchemeRequest(WebView *view, WebViewSchemeRequest *request) override {
    std::string uri = request->GetUri();
    if (uri.size() >= 7 && uri.compare(uri.size() - 7, 7, "/report") == 0) {
      const char *body = nullptr;
      int64_t length = 0;
      request->GetBody(&body, &length);
      report.assign(body, static_cast<size_t>(length));
      reported = true;
      const char *headers[] = {"Access-Control-Allow-Origin", "*", nullptr};
      return request->Respond(204, "No Content", headers, nullptr, 0);
    }
    host->OnSchemeRequest(view, request);
  }
};

ReportingEvents *g_reporting = nullptr;

// The skin windows' part: a new document drops the window's instances.
void ReleaseWindowInstances(const char *window_id) {
  Interop_RemoveInstances(Class_ConvertFromInstanceId(window_id));
}

WebView *MakeReportingView(const WebViewOptions &options, WebViewEvents *events) {
  g_reporting->host = events;
  return WebView_CreateWebKit(options, g_reporting);
}

class EdgeHostWebKit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ScriptRuntime_Start());
    ASSERT_TRUE(SkinApp_SetContentScheme("kvtskin"));
    content_ = SkinApp_GetContentUrl();
    skin_.Write("index.html", kSkinPage);
    skin_.Write("data.bin", SkinFixture_Pattern(100));
    ASSERT_TRUE(SkinFile_SetSkinPath(skin_.root().c_str()));
    g_reporting = &events_;
    EdgeWebBrowserAx_SetReleaseInstancesSlot(ReleaseWindowInstances);
    skin_.Write("callback.html", kCallbackPage);
    setup_.window_id = window_.id();
    setup_.app_name = "EngineTest";
    setup_.make_view = MakeReportingView;
    ASSERT_TRUE(EdgeWebBrowserAx_Create(setup_, &host_));
    widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(widget_), 400, 300);
    gtk_container_add(GTK_CONTAINER(widget_), GTK_WIDGET(host_->view->GetWidget()));
    gtk_widget_show_all(widget_);
  }
  void TearDown() override {
    if (host_) {
      EXPECT_TRUE(EdgeWebBrowserAx_Close(&host_));
    }
    if (widget_) gtk_widget_destroy(widget_);
    g_reporting = nullptr;
    EdgeWebBrowserAx_SetReleaseInstancesSlot(nullptr);
    SkinFile_Unload();
    SkinApp_Shutdown();
    ScriptRuntime_Stop();
  }

  TempTree skin_;
  std::string content_;
  ScriptWindow window_;
  ReportingEvents events_;
  EdgeWebBrowserAxSetup setup_;
  EdgeWebBrowserAx *host_ = nullptr;
  GtkWidget *widget_ = nullptr;
};

// Loads url in the host's view and waits for the page's report.
std::string LoadAndWait(EdgeWebBrowserAx *host, ReportingEvents *events, const std::string &url) {
  events->reported = false;
  EXPECT_TRUE(EdgeWebBrowserAx_Navigate(host, url.c_str()));
  PumpUntil(events->reported);
  return events->report;
}

TEST_F(EdgeHostWebKit, WindowsKeepTheirInstancesAndCallbacksArriveIntact) {
  // A second window with its own host, view and folder.
  ScriptWindow other_window;
  ReportingEvents other_events;
  g_reporting = &other_events;
  EdgeWebBrowserAxSetup other_setup = setup_;
  other_setup.window_id = other_window.id();
  EdgeWebBrowserAx *other = nullptr;
  ASSERT_TRUE(EdgeWebBrowserAx_Create(other_setup, &other));
  GtkWidget *other_widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(other_widget), GTK_WIDGET(other->view->GetWidget()));
  gtk_widget_show_all(other_widget);
  std::string other_folder = other->folder_to_erase;
  EXPECT_NE(other_folder, host_->folder_to_erase);

  EXPECT_EQ(LoadAndWait(host_, &events_, content_ + "callback.html?want=a1"), "made a1");
  EXPECT_EQ(LoadAndWait(other, &other_events, content_ + "callback.html?want=b1"), "made b1");
  EXPECT_TRUE(Interop_HasInstance("a1"));
  EXPECT_TRUE(Interop_HasInstance("b1"));

  // Quotes, backslashes, line breaks and U+2028 in both texts.
  const std::string id = "cb \"1\" \\ \n \xE2\x80\xA8 </script>";
  const std::string json = "{\"text\":\"a \\\" b \\\\ c \\n Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\xA8\"}";
  events_.reported = false;
  ASSERT_TRUE(EdgeWebBrowserAx_InvokeScriptCallback(host_, id.c_str(), json.c_str()));
  PumpUntil(events_.reported);
  EXPECT_EQ(events_.report, id + "\x01" + json);

  // A new document in one window starts without its instances; the other
  // window keeps its own.
  EXPECT_EQ(LoadAndWait(host_, &events_, content_ + "callback.html?want=a2"), "made a2");
  Interop_Process();
  EXPECT_FALSE(Interop_HasInstance("a1"));
  EXPECT_TRUE(Interop_HasInstance("a2"));
  EXPECT_TRUE(Interop_HasInstance("b1"));

  // The engine wrote into the folder; Close leaves nothing of it.
  struct stat info {};
  ASSERT_EQ(stat(other_folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(EdgeWebBrowserAx_Close(&other));
  gtk_widget_destroy(other_widget);
  EXPECT_NE(stat(other_folder.c_str(), &info), 0);
}

TEST_F(EdgeHostWebKit, SkinPageCallsAScriptClassThroughTheShim) {
  ASSERT_TRUE(EdgeWebBrowserAx_Navigate(host_, (content_ + "index.html?window=" +
                                                window_.id()).c_str()));
  PumpUntil(events_.reported);
  const std::string &report = events_.report;
  SCOPED_TRACE(report);
  struct Expect {
    const char *field;
    const char *value;
  };
  const Expect expected[] = {
      {"error", "<missing>"},
      {"type", "object"},
      {"created", "true"},
      {"wanted", "page-1"},
      {"numberId", "true"},
      {"unknownClass", "null"},
      {"longType", "null"},
      {"hasIt", "true"},
      {"hasNone", "false"},
      {"hasOdd", "false"},
      {"hasNumber", "TypeError"},
      {"releaseLong", "TypeError"},
      {"invoke", "true"},
      {"invokeNotJson", "null"},
      {"invokeLongId", "null"},
      {"count", "{\\"},
      {"release", "null"},
      {"releaseAgain", "undefined"},
      {"hasReleased", "false"},
      {"plainCreate", "201 ccccccccccccccccccccccccccccccccccc"},
      {"plainGet", "NetworkError"},
      {"plainNoWindow", "404"},
      {"plainNoBody", "NetworkError"},
      {"plainInvoke", "{\\"},
      {"plainCut", "204"},
      {"plainNotJson", "NetworkError"},
      {"options", "NetworkError"},
      {"put", "NetworkError"},
      {"plainDelete", "204"},
      {"plainDeleteAgain", "404"},
      {"range", "206 10"},
      {"missing", "404"},
      {"putFile", "NetworkError"},
  };
  for (const Expect &e : expected) EXPECT_EQ(PageReport_Field(report, e.field), e.value) << e.field;
  EXPECT_NE(report.find(R"(\"returnValue\":\"plain\")"), std::string::npos);
  EXPECT_NE(report.find(R"(\"returnValue\":2)"), std::string::npos);
}

TEST_F(EdgeHostWebKit, ADevelopmentServerPageHasTheShimAndReachesTheInstances) {
  // The development server must be known before the host builds its shim.
  EXPECT_TRUE(EdgeWebBrowserAx_Close(&host_));
  gtk_widget_destroy(widget_);
  widget_ = nullptr;
  HttpTestServer server;
  SkinApp_Shutdown();
  CommandLine_Init(("host --devserver=" + server.Url("/")).c_str());
  Interop_SetAuthenticateEnabledFunction([]() { return false; });
  ASSERT_TRUE(SkinApp_SetContentScheme("kvtskin"));
  content_ = SkinApp_GetContentUrl();
  ASSERT_STREQ(SkinApp_GetDevServerUrl(), server.Url("").c_str());
  HttpTestResponse page;
  page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  page.body = "<script>var NativeInterop_content = '" + content_ + "';</script>" + DevServerPage();
  server.SetResponse("/dev.html", page);
  ASSERT_TRUE(EdgeWebBrowserAx_Create(setup_, &host_));
  widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(widget_), GTK_WIDGET(host_->view->GetWidget()));
  gtk_widget_show_all(widget_);

  std::string report = LoadAndWait(host_, &events_, server.Url("/dev.html"));
  SCOPED_TRACE(report);
  EXPECT_EQ(PageReport_Field(report, "error"), "<missing>");
  EXPECT_EQ(PageReport_Field(report, "type"), "object");
  EXPECT_EQ(PageReport_Field(report, "id"), "dev-1");
  EXPECT_EQ(PageReport_Field(report, "has"), "true");
  EXPECT_NE(report.find(R"(\"returnValue\":\"from dev\")"), std::string::npos);
  EXPECT_EQ(PageReport_Field(report, "release"), "null");
  EXPECT_EQ(PageReport_Field(report, "hasReleased"), "false");
  Interop_SetAuthenticateEnabledFunction(nullptr);
  CommandLine_Uninit();
}

// Skins ship as enciphered archives whose entries are stored compressed;
// the page and a file bigger than one read must arrive as they were written.
TEST_F(EdgeHostWebKit, APageOfAnArchivedSkinLoads) {
  std::string big = SkinFixture_Text(300000);
  const char page[] = R"(<!doctype html><html><body><script>
var r = new XMLHttpRequest();
r.open('GET', '/big.txt', false);
r.send();
var back = new XMLHttpRequest();
back.open('POST', '/report', false);
back.send(r.status + ' ' + r.getResponseHeader('Content-Encoding') + ' ' + r.responseText);
</script></body></html>)";
  std::string archive = SkinZip_Build({{"index.html", page}, {"big.txt", big}});
  ASSERT_FALSE(archive.empty());
  TempTree store;
  SkinFile_Unload();
  ASSERT_TRUE(SkinFile_SetSkinPath(store.Write("skin.store", SkinStore_Build(archive)).c_str()));
  std::string report = LoadAndWait(host_, &events_, content_ + "index.html");
  EXPECT_EQ(report.substr(0, 9), "200 null ");
  EXPECT_TRUE(report.size() == big.size() + 9 && report.compare(9, std::string::npos, big) == 0)
      << report.substr(0, 200);
}

TEST_F(EdgeHostWebKit, APageOfAnotherOriginReachesNothing) {
  // The window's own instance goes with the new document; another window's
  // the foreign page must not be able to release.
  char own[36] = "own";
  ASSERT_TRUE(Interop_CreateObject("Test.Echo", own, sizeof(own), window_.object(),
                                   window_.object(), nullptr));
  ScriptWindow other_window;
  char id[36] = "kept";
  ASSERT_TRUE(Interop_CreateObject("Test.Echo", id, sizeof(id), other_window.object(),
                                   other_window.object(), nullptr));
  LogCapture log(skin_.Path("foreign.log"));
  HttpTestServer server;
  HttpTestResponse page;
  page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  page.body = ForeignPage(content_);
  server.SetResponse("/foreign.html", page);
  ASSERT_TRUE(EdgeWebBrowserAx_Navigate(host_, server.Url("/foreign.html").c_str()));
  PumpUntil(events_.reported);
  const std::string &report = events_.report;
  SCOPED_TRACE(report);
  EXPECT_EQ(PageReport_Field(report, "type"), "undefined");
  for (const char *field : {"create", "plainCreate", "has", "release"})
    EXPECT_EQ(PageReport_Field(report, field), "NetworkError") << field;
  Interop_Process();
  EXPECT_TRUE(Interop_HasInstance("kept"));
  EXPECT_FALSE(Interop_HasInstance("own"));
  EXPECT_FALSE(Interop_HasInstance("foreign"));
  // The requests reached the host, which refused them for their origin.
  EXPECT_EQ(log.Count("Instance request from a foreign origin refused"), 4);
}

} // namespace
