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

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "browser/edge/edgepopup.h"
#include "core/core-class.h"
#include "core/linux/nativeui.h"
#include "core/webget.h"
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
#include "tests/support/python_tool.h"
#include "tests/support/script_window.h"
#include "tests/support/skin_fixtures.h"
#include "tests/support/skin_store.h"
#include "tests/support/webkit_display.h"
#include "tests/support/xvfb_display.h"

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
  WebView *OnCreate(WebView *view, const char *url) override { return host->OnCreate(view, url); }
  bool OnContextMenu(WebView *view) override {
    menus_asked++;
    return host->OnContextMenu(view);
  }
  int menus_asked = 0;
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

// Runs the main loop while waiting() holds; false when it still holds
// after a minute (a hang guard, not a measurement). A tick wakes the loop
// to look again and at the clock.
bool PumpWhile(const std::function<bool()> &waiting) {
  const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (waiting() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return !waiting();
}

// The host makes its view from the main loop, into the parent window it was
// given.
bool WaitForView(EdgeWebBrowserAx *host) {
  return PumpWhile([host] { return host->view == nullptr; });
}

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
    widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(widget_), 400, 300);
    setup_.parent_window = widget_;
    ASSERT_TRUE(EdgeWebBrowserAx_Create(setup_, &host_));
    ASSERT_TRUE(WaitForView(host_));
    EXPECT_EQ(gtk_bin_get_child(GTK_BIN(widget_)), host_->view->GetWidget());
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
  GtkWidget *other_widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  other_setup.parent_window = other_widget;
  ASSERT_TRUE(EdgeWebBrowserAx_Create(other_setup, &other));
  ASSERT_TRUE(WaitForView(other));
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
  widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  setup_.parent_window = widget_;
  ASSERT_TRUE(EdgeWebBrowserAx_Create(setup_, &host_));
  ASSERT_TRUE(WaitForView(host_));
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

// A server that asks for Basic credentials; with the right ones its page
// reports to the content URL what it received.
const char kBasicAuthServer[] = R"(
import base64, http.server, sys
content = sys.argv[1]
wanted = 'Basic ' + base64.b64encode(b'kvt-user:s3cret pass').decode()
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def answer(self, status, body, headers):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Type', 'text/html; charset=utf-8')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.headers.get('Authorization') != wanted:
            return self.answer(401, b'<html><body>denied</body></html>',
                               [('WWW-Authenticate', 'Basic realm="Kvt test realm"')])
        page = ("<html><body><script>var r = new XMLHttpRequest();"
                "r.open('POST', '" + content + "report', false);"
                "r.send('signed in ' + typeof NativeInterop);</script></body></html>")
        self.answer(200, page.encode(), [])
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1])
server.serve_forever()
)";

// WebKit's own prompt, a widget inside the view; NULL while none shows.
GtkWidget *AuthenticationDialogOf(GtkWidget *view) {
  GtkWidget *found = nullptr;
  gtk_container_forall(
      GTK_CONTAINER(view),
      [](GtkWidget *child, gpointer data) {
        if (g_str_equal(G_OBJECT_TYPE_NAME(child), "WebKitAuthenticationDialog") &&
            gtk_widget_get_mapped(child))
          *static_cast<GtkWidget **>(data) = child;
      },
      &found);
  return found;
}

// The text entries under widget, in the order they are laid out.
void CollectEntries(GtkWidget *widget, std::vector<GtkWidget *> *entries) {
  if (GTK_IS_ENTRY(widget)) entries->push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  std::vector<GtkWidget *> children;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget *child, gpointer data) {
        static_cast<std::vector<GtkWidget *> *>(data)->push_back(child);
      },
      &children);
  for (GtkWidget *child : children) CollectEntries(child, entries);
}

// Takes the window into shot and reads it as painted: the engine greys the
// page behind a light panel holding dark text (the corner's grey, the
// middle's mean, its dark pixels, written to *painted).
bool ShowsPrompt(const std::string &xid, const std::string &shot, std::string *painted) {
  gdk_display_sync(gdk_display_get_default());
  painted->clear();
  if (!X_Run({"import", "-window", xid, shot}) || !Python_Run(R"(
import sys
from PIL import Image, ImageStat
image = Image.open(sys.argv[1]).convert('L')
w, h = image.size
middle = image.crop((w // 4, h // 4, 3 * w // 4, 3 * h // 4))
print(image.getpixel((3, 3)), round(ImageStat.Stat(middle).mean[0]),
      sum(1 for p in middle.getdata() if p < 100))
)", {shot}, "", painted))
    return false;
  int corner = 0, middle_mean = 0, dark = 0;
  return sscanf(painted->c_str(), "%d %d %d", &corner, &middle_mean, &dark) == 3 &&
         corner > 80 && corner < 180 && middle_mean > 200 && dark > 100;
}

// Clicks into the entry as a user would and types the text there; true
// once the entry holds it.
bool TypeInto(const std::string &xid, GtkWidget *entry, const std::string &text) {
  int x = 0, y = 0;
  // Where the toolkit has laid the entry out in the window.
  auto placed = [&] {
    int width = gtk_widget_get_allocated_width(entry), height = gtk_widget_get_allocated_height(entry);
    return width > 1 && gtk_widget_translate_coordinates(entry, gtk_widget_get_toplevel(entry),
                                                          width / 2, height / 2, &x, &y) &&
           x > 0 && y > 0;
  };
  if (!PumpWhile([&] { return !placed(); })) return false;
  if (!X_Run({"xdotool", "mousemove", "--window", xid, std::to_string(x), std::to_string(y),
              "click", "1"}))
    return false;
  if (!PumpWhile([&] { return !gtk_widget_has_focus(entry); })) return false;
  if (!X_Run({"xdotool", "type", "--delay", "20", text})) return false;
  return PumpWhile([&] { return text != gtk_entry_get_text(GTK_ENTRY(entry)); });
}

// Types the credentials into the shown dialog's user name field and its
// password field (the one that hides its text), and sends them with Return.
bool SignIn(const std::string &xid, GtkWidget *view, const std::string &user,
            const std::string &password) {
  std::vector<GtkWidget *> entries;
  CollectEntries(AuthenticationDialogOf(view), &entries);
  if (entries.size() != 2) return false;
  if (!gtk_entry_get_visibility(GTK_ENTRY(entries[0]))) std::swap(entries[0], entries[1]);
  if (!gtk_entry_get_visibility(GTK_ENTRY(entries[0])) ||
      gtk_entry_get_visibility(GTK_ENTRY(entries[1])))
    return false;
  return TypeInto(xid, entries[0], user) && TypeInto(xid, entries[1], password) &&
         X_Run({"xdotool", "key", "Return"});
}

// The engine keeps prompts to itself: a Basic-auth page shows its dialog in
// the view, wrong credentials typed into it bring it back, and the right
// ones load the page.
TEST_F(EdgeHostWebKit, BasicAuthenticationPromptsInTheViewAndTypedCredentialsLoadThePage) {
  PythonServer server;
  ASSERT_TRUE(server.Start({"-c", kBasicAuthServer, content_}));
  std::string xid = std::to_string(NativeUI_GetXid(widget_));
  ASSERT_TRUE(X_Run({"xdotool", "windowmove", "--sync", xid, "0", "0"}));
  GtkWidget *view = GTK_WIDGET(host_->view->GetWidget());
  int draws = 0;
  gulong counting = g_signal_connect_after(
      widget_, "draw",
      G_CALLBACK(+[](GtkWidget *, cairo_t *, gpointer count) -> gboolean {
        ++*static_cast<int *>(count);
        return FALSE;
      }),
      &draws);
  events_.reported = false;
  ASSERT_TRUE(EdgeWebBrowserAx_Navigate(host_, server.Url("/private.html").c_str()));
  ASSERT_TRUE(PumpWhile([&] { return AuthenticationDialogOf(view) == nullptr; }));
  EXPECT_FALSE(events_.reported);
  // The dialog is mapped before it is drawn: the window is taken again
  // after each draw until it shows the prompt.
  std::string shot = skin_.Path("prompt.png"), painted;
  int shot_at = -1;
  bool shown = false;
  EXPECT_TRUE(PumpWhile([&] {
    if (draws == shot_at) return !shown;
    shot_at = draws;
    shown = ShowsPrompt(xid, shot, &painted);
    return !shown;
  })) << painted;
  g_signal_handler_disconnect(widget_, counting);
  ASSERT_TRUE(X_Run({"xdotool", "windowfocus", "--sync", xid}));

  // A wrong password: the engine asks again, and the page stays unloaded.
  ASSERT_TRUE(SignIn(xid, view, "kvt-user", "s3cret"));
  ASSERT_TRUE(PumpWhile([&] { return AuthenticationDialogOf(view) != nullptr; }));
  ASSERT_TRUE(PumpWhile([&] { return AuthenticationDialogOf(view) == nullptr; }));
  EXPECT_FALSE(events_.reported);

  ASSERT_TRUE(SignIn(xid, view, "kvt-user", "s3cret pass"));
  PumpUntil(events_.reported);
  // A page of another origin: signed in, and still without the shim.
  EXPECT_EQ(events_.report, "signed in undefined");
  EXPECT_EQ(AuthenticationDialogOf(view), nullptr);
}

} // namespace

namespace {

// Opens the page named by "page" with the features of "features".
const char kOpenerPage[] = R"(<!doctype html><html><body><script>
var q = new URLSearchParams(location.search);
window.open(q.get('page'), '_blank', q.get('features') || '');
</script></body></html>)";

const char kPopupPage[] = R"(<!doctype html><html><body style="margin:0;background:#3060c0">
popup</body></html>)";

const char kClosingPage[] = R"(<!doctype html><html><body><script>
window.addEventListener('load', function () { window.close(); });
</script></body></html>)";

// Fills the view, and reports its user agent at load.
const char kMenuPage[] = R"(<!doctype html><html><body style="margin:0;height:100vh">
<script>
var r = new XMLHttpRequest();
r.open('POST', '/report', false);
r.send(navigator.userAgent);
</script></body></html>)";

std::string XidOf(void *window) { return std::to_string(NativeUI_GetXid(window)); }

bool XWindowExists(const std::string &xid) {
  gdk_display_flush(gdk_display_get_default());
  return X_Run({"xwininfo", "-id", xid});
}

// A visible menu of the toolkit in this process: the page's context menu.
bool MenuShown() {
  GList *windows = gtk_window_list_toplevels();
  bool shown = false;
  for (GList *item = windows; item != nullptr; item = item->next) {
    GtkWidget *child = gtk_bin_get_child(GTK_BIN(item->data));
    if (gtk_widget_get_visible(GTK_WIDGET(item->data)) && child != nullptr && GTK_IS_MENU(child))
      shown = true;
  }
  g_list_free(windows);
  return shown;
}

class EdgePopupWebKit : public EdgeHostWebKit {
 protected:
  void SetUp() override {
    EdgeHostWebKit::SetUp();
    skin_.Write("opener.html", kOpenerPage);
    skin_.Write("popup.html", kPopupPage);
    skin_.Write("closing.html", kClosingPage);
    skin_.Write("menu.html", kMenuPage);
  }

  // Opens page from the opener; the popup once its window shows.
  EdgePopup *OpenPopup(const std::string &page, const std::string &features) {
    std::string url = content_ + "opener.html?page=" + page + "&features=" + features;
    EXPECT_TRUE(EdgeWebBrowserAx_Navigate(host_, url.c_str()));
    EXPECT_TRUE(PumpWhile([&] {
      return host_->popups.empty() || !NativeUI_IsWindowVisible(host_->popups[0]->window) ||
             NativeUI_GetXid(host_->popups[0]->window) == 0;
    }));
    return host_->popups.empty() ? nullptr : host_->popups[0];
  }
};

TEST_F(EdgePopupWebKit, APopupsWindowFollowsItsFeatures) {
  struct Case {
    const char *features;
    int x, y, width, height; // x -1: not moved, size -1: any
  };
  const Case cases[] = {
      {"left=150,top=120,width=320,height=240", 150, 120, 320, 240},
      {"width=300,height=200", -1, -1, 300, 200},
      {"left=0,top=90,width=310,height=210", -1, -1, 310, 210},
      {"", -1, -1, -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.features);
    EdgePopup *popup = OpenPopup("popup.html", c.features);
    ASSERT_NE(popup, nullptr);
    ASSERT_EQ(host_->popups.size(), 1u);
    char title[512] = "";
    ASSERT_TRUE(NativeUI_GetWindowText(popup->window, title, sizeof(title)));
    EXPECT_EQ(std::string(title), content_ + "popup.html");
    std::string xid = XidOf(popup->window);
    std::string wm_class;
    ASSERT_TRUE(X_Run({"xprop", "-id", xid, "WM_CLASS"}, &wm_class));
    EXPECT_NE(wm_class.find(std::string("\"") + EdgePopup_RegisterClass() + "\""),
              std::string::npos) << wm_class;
    EXPECT_EQ(std::string(EdgePopup_RegisterClass()).size(), 32 + strlen("_KVTEdgeWindow"));
    int x = 0, y = 0, width = 0, height = 0;
    // The server reports the geometry once the window has settled.
    PumpWhile([&] {
      if (!X_Geometry(xid, &x, &y, &width, &height)) return true;
      bool placed = c.x < 0 || (x == c.x && y == c.y);
      bool sized = c.width < 0 || (width == c.width && height == c.height);
      return !(placed && sized);
    });
    // Without a window manager an unplaced window stays at the origin.
    EXPECT_EQ(x, c.x < 0 ? 0 : c.x);
    EXPECT_EQ(y, c.y < 0 ? 0 : c.y);
    if (c.width >= 0) {
      EXPECT_EQ(width, c.width);
      EXPECT_EQ(height, c.height);
    }
    EdgeWebBrowserAx_RemovePopup(host_, popup);
    EXPECT_TRUE(host_->popups.empty());
    EXPECT_FALSE(XWindowExists(xid));
  }
}

TEST_F(EdgePopupWebKit, WindowCloseClosesThePopupAndCloseDestroysTheRest) {
  std::string url = content_ + "opener.html?page=closing.html";
  ASSERT_TRUE(EdgeWebBrowserAx_Navigate(host_, url.c_str()));
  ASSERT_TRUE(PumpWhile([&] { return host_->popups.empty(); }));
  std::string closing = XidOf(host_->popups[0]->window);
  ASSERT_TRUE(PumpWhile([&] { return !host_->popups.empty(); }));
  EXPECT_FALSE(XWindowExists(closing));

  EdgePopup *popup = OpenPopup("popup.html", "width=200,height=150");
  ASSERT_NE(popup, nullptr);
  std::string left_open = XidOf(popup->window);
  ASSERT_TRUE(XWindowExists(left_open));
  EXPECT_TRUE(EdgeWebBrowserAx_Close(&host_));
  EXPECT_FALSE(XWindowExists(left_open));
}

// The popup lives exactly as long as its window: a window destroyed by
// another hand than the host's takes the popup out of the host's list, and
// the host's Close then has only the others to destroy.
TEST_F(EdgePopupWebKit, APopupsWindowDestroyedElsewhereLeavesTheHost) {
  EdgePopup *popup = OpenPopup("popup.html", "width=220,height=160");
  ASSERT_NE(popup, nullptr);
  std::string gone = XidOf(popup->window);
  gtk_widget_destroy(GTK_WIDGET(popup->window));
  EXPECT_TRUE(host_->popups.empty());
  EXPECT_FALSE(XWindowExists(gone));

  // The host still opens popups, and its own removal frees them alike.
  popup = OpenPopup("popup.html", "width=220,height=160");
  ASSERT_NE(popup, nullptr);
  std::string removed = XidOf(popup->window);
  EdgeWebBrowserAx_RemovePopup(host_, popup);
  EXPECT_TRUE(host_->popups.empty());
  EXPECT_FALSE(XWindowExists(removed));
  popup = OpenPopup("popup.html", "");
  ASSERT_NE(popup, nullptr);
  std::string left_open = XidOf(popup->window);
  EXPECT_TRUE(EdgeWebBrowserAx_Close(&host_));
  EXPECT_FALSE(XWindowExists(left_open));
}

TEST_F(EdgePopupWebKit, WithoutDeveloperToolsARightClickOpensNoMenu) {
  std::string xid = XidOf(widget_);
  ASSERT_TRUE(X_Run({"xdotool", "windowmove", "--sync", xid, "0", "0"}));
  EXPECT_FALSE(LoadAndWait(host_, &events_, content_ + "menu.html").empty());
  events_.reported = false;
  ASSERT_TRUE(X_Run({"xdotool", "mousemove", "--window", xid, "60", "60", "click", "3"}));
  // The engine asks the host for its menu, which refuses it.
  ASSERT_TRUE(PumpWhile([&] { return events_.menus_asked == 0; }));
  WebView_DispatchPending(0.5);
  EXPECT_FALSE(MenuShown());

  // The same click with developer tools on does open the engine's menu.
  host_->show_developer_tools = true;
  host_->view->SetDeveloperToolsEnabled(true);
  ASSERT_TRUE(X_Run({"xdotool", "mousemove", "--window", xid, "60", "60", "click", "3"}));
  ASSERT_TRUE(PumpWhile([&] { return events_.menus_asked == 1; }));
  EXPECT_TRUE(PumpWhile([] { return !MenuShown(); }));
  X_Run({"xdotool", "key", "Escape"});
  PumpWhile([] { return MenuShown(); });
}

TEST_F(EdgePopupWebKit, TheEnginesUserAgentBecomesTheProgramsWhenNoneIsSet) {
  EXPECT_TRUE(EdgeWebBrowserAx_Close(&host_));
  ASSERT_TRUE(WebGet_Init());
  ASSERT_STREQ(WebGet_GetUserAgent(), "");
  ASSERT_TRUE(EdgeWebBrowserAx_Create(setup_, &host_));
  ASSERT_TRUE(WaitForView(host_));
  std::string agent = LoadAndWait(host_, &events_, content_ + "menu.html");
  EXPECT_NE(agent.find("AppleWebKit"), std::string::npos) << agent;
  EXPECT_EQ(std::string(WebGet_GetUserAgent()), agent);
  WebGet_Uninit();
}

} // namespace
