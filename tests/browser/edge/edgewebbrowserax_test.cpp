// The WebKit host of one window on a fake view: the shim's routes, the
// instance routes, skin files, foreign origins and the data folder. The
// interop registry, the skin and the folders are real.
#include "browser/edge/edgewebbrowserax.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/meter.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/url.h"
#include "core/webget.h"
#include "skin/scriptinvoker.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "tests/support/fake_webview.h"
#include "tests/support/file_tree.h"
#include "tests/support/script_window.h"
#include "tests/support/skin_fixtures.h"
#include "tests/support/temp_home.h"
#include "workflow/workflowapp.h"

namespace {

// Installed by SetUp as the interop's authenticate switch; TearDown puts nullptr back so that the
// function does not stay in force for later tests.
bool AuthenticationOff() { return false; }

// Kept without a trailing slash, since the tests compare it with whole origins and with the
// Access-Control-Allow-Origin header; SetUp adds the slash for the command line.
const char kDevServer[] = "http://127.0.0.1:3000";

// Global because the release slot takes a plain function with no context argument. It holds one
// entry per release, in order, and SetUp empties it.
std::vector<std::string> g_released_windows;

// Records the call and also drops the window's instances, so a test can check both how often the
// host asked for a release and what became of the instances.
void RecordRelease(const char *window_id) {
  g_released_windows.push_back(window_id);
  Interop_RemoveInstances(Class_ConvertFromInstanceId(window_id));
}

// An encoded byte takes at most three characters, so the buffer is three times the text plus the
// terminator: the 4 bytes of a quoted e1 get 13. The result is then cut at its terminator, because
// the buffer is nearly always longer than the text in it.
std::string Encoded(const std::string &text) {
  std::string out(text.size() * 3 + 1, '\0');
  EXPECT_TRUE(Url_Encode(text.c_str(), out.data(), static_cast<int32_t>(out.size())));
  out.resize(strlen(out.c_str()));
  return out;
}

// The host makes its view from the main loop; runs it until the view is
// there (the fake's steps are idle calls, so a few passes do).
bool WaitForView(EdgeWebBrowserAx *host) {
  // The passes are bounded, so a host whose view cannot be made yields false here instead of
  // hanging the test.
  for (int pass = 0; pass < 100 && host->view == nullptr; ++pass) WebView_DispatchPending(0.1);
  return host->view != nullptr;
}

// The path of a shim call's id part: the JSON of the id, encoded.
std::string ShimId(const std::string &json) { return Encoded(json) + "?nativeinterop"; }

// Sets up a skin, a development server and a script window around one host on the fake view. The
// members are public because RunCases, a free function, sends its requests through Ask. A test
// adjusts setup_ first, then calls Open, then Ask.
class EdgeHostTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(ScriptRuntime_Start());
    // Has to precede Open: the shim that the host hands its view lists the development server
    // among its origins.
    CommandLine_Init((std::string("host --devserver=") + kDevServer + "/").c_str());
    Interop_SetAuthenticateEnabledFunction(AuthenticationOff);
    ASSERT_TRUE(SkinApp_SetContentScheme("kvtskin"));
    content_ = SkinApp_GetContentUrl();
    skin_.Write("index.html", "<html>index</html>");
    // Kept in data_ as well, so that the range test can compare the bytes served with the bytes
    // written.
    data_ = SkinFixture_Pattern(1000);
    skin_.Write("data.bin", data_);
    ASSERT_TRUE(SkinFile_SetSkinPath(skin_.root().c_str()));
    g_released_windows.clear();
    EdgeWebBrowserAx_SetReleaseInstancesSlot(RecordRelease);
    setup_.window_id = window_.id();
    setup_.app_name = "TestApp";
    // This is where the fake replaces the engine. EdgeWebBrowserAx_Create does not return the
    // view; it appears in the host later, from the main loop.
    setup_.make_view = FakeWebView_Create;
  }
  void TearDown() override {
    // The host goes first, while the release slot, the skin and the interop it works with are
    // still up. Close nulls the pointer, so a test that has already closed its host skips this.
    if (host_) EdgeWebBrowserAx_Close(&host_);
    EdgeWebBrowserAx_SetReleaseInstancesSlot(nullptr);
    SkinFile_Unload();
    SkinApp_Shutdown();
    Interop_SetAuthenticateEnabledFunction(nullptr);
    CommandLine_Uninit();
    ScriptRuntime_Stop();
  }
  // Clears the last view first, so the pointer returned belongs to this host and is null if no
  // view came. The host is stored in host_, so a test that opens twice has to close the first one,
  // or its pointer would be lost.
  FakeWebView *Open() {
    FakeWebView::last = nullptr;
    EXPECT_TRUE(EdgeWebBrowserAx_Create(setup_, &host_));
    EXPECT_TRUE(host_ != nullptr && WaitForView(host_));
    return FakeWebView::last;
  }
  // Sends one request through the most recently made view, so Open has to come first. The path is
  // appended to the content URL, which already ends in a slash. An empty origin means that no
  // Origin header is sent at all, not an empty one.
  FakeAnswer Ask(const std::string &method, const std::string &path, const std::string &body = "",
                 const std::string &origin = "") {
    FakeRequest request;
    request.method = method;
    request.uri = content_ + path;
    request.body = body;
    if (!origin.empty()) request.headers["Origin"] = origin;
    return FakeWebView::last->Request(request);
  }
  // Joins the texts without escaping them, so they must hold no quotes or backslashes. With type
  // T, window w and id p1 it gives {"typename":"T","window":"w","instanceId":"p1"}; with an empty
  // id the last member is left out.
  std::string CreateBody(const std::string &type, const std::string &window,
                         const std::string &id = "") {
    std::string body = R"({"typename":")" + type + R"(","window":")" + window + "\"";
    if (!id.empty()) body += R"(,"instanceId":")" + id + "\"";
    return body + "}";
  }

  // Declared first, so the temporary home exists before the other members and outlives them.
  TempHome home_;
  TempTree skin_;
  std::string content_;
  std::string data_;
  ScriptWindow window_;
  EdgeWebBrowserAxSetup setup_;
  EdgeWebBrowserAx *host_ = nullptr;
};

// One request and what must come back; status 0 is no response at all.
struct RouteCase {
  const char *what;
  const char *method;
  std::string path;
  std::string body;
  int32_t status;
  std::string answer; // the exact body; "*" any
};

// Runs the rows in order against the same host, so a row may rely on what earlier ones created or
// released; reordering a table can change its answers.
void RunCases(EdgeHostTest *test, const std::vector<RouteCase> &cases) {
  for (const RouteCase &c : cases) {
    SCOPED_TRACE(c.what);
    FakeAnswer answer = test->Ask(c.method, c.path, c.body);
    // A failed ASSERT only leaves this function: the remaining rows are skipped, but the calling
    // test carries on after RunCases.
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.none, c.status == 0);
    // Without a response there is no status or body to compare.
    if (c.status == 0) continue;
    EXPECT_EQ(answer.status, c.status);
    if (c.answer != "*") {
      EXPECT_EQ(answer.body, c.answer);
    }
  }
}

class EdgeHostRoutes : public EdgeHostTest {};

TEST_F(EdgeHostRoutes, TheShimIsAddedForTheContentAndDevServerOrigins) {
  setup_.show_developer_tools = false;
  FakeWebView *view = Open();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->content_scheme, "kvtskin");
  EXPECT_FALSE(view->developer_tools);
  ASSERT_EQ(view->start_scripts.size(), 1u);
  const std::string &shim = view->start_scripts[0];
  // An origin has no path, so the content URL loses its final slash before it is looked for in the
  // shim's list.
  std::string origin = content_.substr(0, content_.size() - 1);
  EXPECT_NE(shim.find("var content = \"" + content_ + "\""), std::string::npos) << shim;
  EXPECT_NE(shim.find("var origins = [\"" + origin + "\", \"" + kDevServer + "\"]"),
            std::string::npos)
      << shim;
  EXPECT_NE(shim.find("?nativeinterop"), std::string::npos);
}

TEST_F(EdgeHostRoutes, TheEnginesUserAgentIsTakenOnlyWhenNoneIsSet) {
  ASSERT_TRUE(WebGet_Init());
  Open();
  EXPECT_STREQ(WebGet_GetUserAgent(), "FakeWebView/1.0");
  // Needed before the second Open, which would otherwise overwrite host_. The agent taken from the
  // first view is then replaced by a configured one, which the second host must leave alone.
  EdgeWebBrowserAx_Close(&host_);
  WebGet_SetUserAgent("Configured/2.0");
  Open();
  EXPECT_STREQ(WebGet_GetUserAgent(), "Configured/2.0");
  EdgeWebBrowserAx_Close(&host_);
  WebGet_Uninit();
}

TEST_F(EdgeHostRoutes, ShimCallsRunOnTheWindowsNativeInterop) {
  Open();
  FakeWebView::last->StartLoad(content_ + "index.html");
  // 64 KiB, used both as a type name and as an id: each must be answered with 400, not cut to a
  // length that might match something.
  std::string big(65536, 'i');
  const std::string call = R"(["{\"method\":\"echo\",\"text\":\"Grüße \\\" \\\\ \\n \u2028\"}"])";
  // The rows share the instance e1: the first creates it, the second gets the same one back, the
  // calls use it, and only the first release finds it. Bad input on these routes gets 400 and an
  // unknown id 404, while methods without a route get no response.
  const std::vector<RouteCase> cases = {
      {"create with the wanted id", "POST", "instances/?nativeinterop", R"(["Test.Echo","e1"])",
       201, "e1"},
      {"create gives back the live one", "POST", "instances/?nativeinterop",
       R"(["Test.Echo","e1"])", 201, "e1"},
      {"create with a number for the id", "POST", "instances/?nativeinterop",
       R"(["Test.Echo",5])", 201, "*"},
      {"create of an unknown class", "POST", "instances/?nativeinterop", R"(["No.Such"])", 400,
       ""},
      {"create with a body not JSON", "POST", "instances/?nativeinterop", "Test.Echo", 400, ""},
      {"create without body", "POST", "instances/?nativeinterop", "", 400, ""},
      {"create with a 64 KiB type name", "POST", "instances/?nativeinterop",
       "[\"" + big + "\"]", 400, ""},
      {"GET creates too (no arguments)", "GET", "instances/?nativeinterop", "", 400, ""},
      {"has", "HEAD", "instances/" + ShimId("\"e1\""), "", 204, ""},
      {"has of an unknown id", "HEAD", "instances/" + ShimId("\"zz\""), "", 404, ""},
      {"has of a number", "HEAD", "instances/" + ShimId("42"), "", 400, ""},
      {"has of a 64 KiB id", "HEAD", "instances/" + ShimId("\"" + big + "\""), "", 400, ""},
      {"has of an id part not JSON", "HEAD", "instances/e1?nativeinterop", "", 400, ""},
      {"has of ids with quotes, slash, NUL", "HEAD",
       "instances/" + ShimId(R"("e\"/\u0000")"), "", 404, ""},
      {"invoke", "POST", "instances/" + ShimId("\"e1\""), call, 200,
       R"({"returnValue":"Gr\u00FC\u00DFe \" \\ \n \u2028"})"},
      {"invoke of an unknown method", "POST", "instances/" + ShimId("\"e1\""),
       R"(["{\"method\":\"none\"}"])", 400, ""},
      {"invoke with a body not JSON", "POST", "instances/" + ShimId("\"e1\""), "{\"method\"",
       400, ""},
      {"invoke with a binding that is no text", "POST", "instances/" + ShimId("\"e1\""), "[7]",
       400, ""},
      {"OPTIONS", "OPTIONS", "instances/" + ShimId("\"e1\""), "", 0, ""},
      {"PUT", "PUT", "instances/" + ShimId("\"e1\""), "", 0, ""},
      {"release", "DELETE", "instances/" + ShimId("\"e1\""), "", 204, ""},
      {"release again", "DELETE", "instances/" + ShimId("\"e1\""), "", 404, ""},
      {"release of null", "DELETE", "instances/" + ShimId("null"), "", 400, ""},
  };
  RunCases(this, cases);
  // Leaves out the wanted id, as only the headers of the answer matter here.
  FakeAnswer created = Ask("POST", "instances/?nativeinterop", R"(["Test.Echo"])");
  EXPECT_EQ(created.Header("Content-Type"), "text/plain; charset=utf-8");
  // Every answer names the development server for its pages.
  EXPECT_EQ(created.Header("Access-Control-Allow-Origin"), kDevServer);
}

TEST_F(EdgeHostRoutes, PlainInstanceRoutesFollowTheSkinServersBodies) {
  Open();
  // The plain routes take the window from the body, so a create may name a window other than the
  // host's own.
  ScriptWindow other;
  // 35 characters is the longest id these routes look at. With TAIL appended the path holds 39,
  // and the cut brings it back to this same instance.
  std::string id35(35, 'k');
  // Unlike the shim's routes, a missing or malformed body gets no response here instead of 400,
  // and so does an invoke of an unknown id. A missing window is still 404 and a missing class 400.
  // The order matters, since p1 is created first and released last.
  const std::vector<RouteCase> cases = {
      {"GET creates", "GET", "instances/", CreateBody("Test.Echo", window_.id(), "p1"), 201,
       "p1"},
      {"POST without id creates", "POST", "instances/",
       CreateBody("Test.Echo", other.id(), id35), 201, id35},
      {"a window that is not there", "POST", "instances/", CreateBody("Test.Echo", "nowhere"),
       404, ""},
      {"a class that is not there", "POST", "instances/",
       CreateBody("No.Such", window_.id()), 400, ""},
      {"create without body", "POST", "instances/", "", 0, ""},
      {"create with a body not JSON", "POST", "instances/", "{typename", 0, ""},
      {"invoke, the query cut off", "POST", "instances/p1?x=1",
       R"({"method":"echo","text":"hi"})", 200, R"({"returnValue":"hi"})"},
      {"invoke, the id cut to 35", "POST", "instances/" + id35 + "TAIL",
       R"({"method":"echo","text":"cut"})", 200, R"({"returnValue":"cut"})"},
      {"invoke with a body not JSON", "POST", "instances/p1", "not json", 0, ""},
      {"invoke of an unknown id", "POST", "instances/nothing", R"({"method":"count"})", 0, ""},
      {"has", "HEAD", "instances/p1", "", 204, ""},
      {"has, the query cut off", "HEAD", "instances/p1?x", "", 204, ""},
      {"has of an unknown id", "HEAD", "instances/p2", "", 404, ""},
      {"OPTIONS", "OPTIONS", "instances/p1", "", 0, ""},
      {"PUT", "PUT", "instances/p1", "", 0, ""},
      {"release", "DELETE", "instances/p1", "", 204, ""},
      {"release again", "DELETE", "instances/p1", "", 404, ""},
  };
  RunCases(this, cases);
}

TEST_F(EdgeHostRoutes, InstanceRequestsFromForeignOriginsGetNoResponse) {
  Open();
  FakeWebView::last->StartLoad(content_ + "index.html");
  std::string origin = content_.substr(0, content_.size() - 1);
  struct Case {
    std::string origin;
    bool answered;
  };
  // The empty origin stands for a request without the header. The refused ones show that the whole
  // origin has to match: another port, a longer text that begins with the development server's
  // origin, and another host under the same scheme all fail, as does the text null.
  const Case cases[] = {
      {"", true},
      {origin, true},
      {kDevServer, true},
      {"http://127.0.0.1:8000", false},
      {"http://127.0.0.1:3000.evil", false},
      {"kvtskin://other.skin", false},
      {"null", false},
  };
  // Only whether a response came is compared, not its status, so the rows do not depend on which
  // instances the earlier ones left behind.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.origin);
    FakeAnswer create = Ask("POST", "instances/?nativeinterop", R"(["Test.Echo","o1"])", c.origin);
    EXPECT_EQ(create.none, !c.answered);
    FakeAnswer release = Ask("DELETE", "instances/" + ShimId("\"o1\""), "", c.origin);
    EXPECT_EQ(release.none, !c.answered);
    FakeAnswer plain = Ask("POST", "instances/", CreateBody("Test.Echo", window_.id()), c.origin);
    EXPECT_EQ(plain.none, !c.answered);
  }
  // Skin files are not instance routes: any page may load them.
  EXPECT_EQ(Ask("GET", "index.html", "", "http://127.0.0.1:8000").status, 200);
}

TEST_F(EdgeHostRoutes, SkinFilesWithTypesRangesAndRefusals) {
  Open();
  FakeAnswer page = Ask("GET", "index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>index</html>");
  EXPECT_EQ(page.Header("Content-Type"), "text/html");
  EXPECT_TRUE(page.released);

  FakeRequest range;
  range.uri = content_ + "data.bin";
  // Both ends of a byte range are included, so 100-199 is 100 bytes, which matches the substr and
  // the Content-Length below.
  range.headers["Range"] = "bytes=100-199";
  FakeAnswer part = FakeWebView::last->Request(range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, data_.substr(100, 100));
  EXPECT_EQ(part.Header("Content-Length"), "100");

  EXPECT_EQ(Ask("GET", "missing.txt").status, 404);
  // A method that files do not support gets no response, whereas a missing file gets a proper 404.
  EXPECT_TRUE(Ask("PUT", "index.html").none);
  EXPECT_TRUE(Ask("DELETE", "index.html").none);
  // The skin never serves what lies outside it.
  FakeAnswer up = Ask("GET", "../../etc/passwd");
  // Either form of refusal is accepted; the check on the body below holds whichever one it was.
  EXPECT_TRUE(up.none || up.status >= 400);
  EXPECT_EQ(up.body.find("root:"), std::string::npos);

  FakeRequest other;
  // The scheme is right but the host is not the skin's, so the request is left without a response.
  other.uri = "kvtskin://other.skin/index.html";
  EXPECT_TRUE(FakeWebView::last->Request(other).none);
}

TEST_F(EdgeHostRoutes, ANewDocumentReleasesTheWindowsInstances) {
  FakeWebView *view = Open();
  view->StartLoad(content_ + "index.html");
  // Even the first document triggers a release, although the window has no instances yet.
  ASSERT_EQ(g_released_windows.size(), 1u);
  EXPECT_EQ(g_released_windows[0], window_.id());
  EXPECT_EQ(Ask("POST", "instances/?nativeinterop", R"(["Test.Echo","n1"])").status, 201);
  EXPECT_EQ(ScriptClass_LiveCount(), 1);

  // The next skin document starts without any.
  view->StartLoad(content_ + "other.html");
  Interop_Process();
  EXPECT_EQ(ScriptClass_LiveCount(), 0);
  EXPECT_EQ(Ask("HEAD", "instances/" + ShimId("\"n1\"")).status, 404);

  // A development-server page gets an object too; an outside page none.
  view->StartLoad(std::string(kDevServer) + "/index.html");
  EXPECT_EQ(Ask("POST", "instances/?nativeinterop", R"(["Test.Echo"])").status, 201);
  view->StartLoad("http://example.com/");
  // One release for each of the four loads: index.html, other.html, the development server's page
  // and the outside page.
  EXPECT_EQ(g_released_windows.size(), 4u);
  // Ask sends no Origin header here, so it is the loaded document that leaves these calls without
  // a response, not the origin check.
  EXPECT_TRUE(Ask("POST", "instances/?nativeinterop", R"(["Test.Echo"])").none);
  EXPECT_TRUE(Ask("HEAD", "instances/" + ShimId("\"n1\"")).none);
}

TEST_F(EdgeHostRoutes, BodiesOverTheViewsCapAreRefusedCleanly) {
  Open();
  FakeWebView::last->StartLoad(content_ + "index.html");
  // Gives the invoke rows a live target, so that their refusal cannot come from an unknown id.
  ASSERT_EQ(Ask("POST", "instances/?nativeinterop", R"(["Test.Echo","cap"])").status, 201);
  struct Case {
    const char *what;
    const char *method;
    std::string path;
    int32_t status; // 0: no response
  };
  const Case cases[] = {
      {"shim create", "POST", "instances/?nativeinterop", 400},
      {"shim invoke", "POST", "instances/" + ShimId("\"cap\""), 400},
      {"plain create", "POST", "instances/", 0},
      {"plain invoke", "POST", "instances/cap", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeRequest request;
    request.method = c.method;
    request.uri = content_ + c.path;
    // A valid create body on purpose: if the host used it in spite of the failed read, the shim
    // create would succeed and the live count at the end would exceed one.
    request.body = R"(["Test.Echo"])";
    request.body_fails = true;
    FakeAnswer answer = FakeWebView::last->Request(request);
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.none, c.status == 0);
    if (c.status != 0) {
      EXPECT_EQ(answer.status, c.status);
    }
  }
  EXPECT_EQ(ScriptClass_LiveCount(), 1);
}

TEST_F(EdgeHostRoutes, AFloodOfInvokesIsAnsweredEveryTime) {
  Open();
  FakeWebView::last->StartLoad(content_ + "index.html");
  ASSERT_EQ(Ask("POST", "instances/?nativeinterop", R"(["Test.Echo","busy"])").status, 201);
  // The instance counts its calls, so an answer equal to i shows that each invoke ran exactly once
  // and in order, with none lost or repeated.
  for (int i = 1; i <= 2000; i++) {
    FakeAnswer answer = Ask("POST", "instances/" + ShimId("\"busy\""), R"(["{\"method\":\"count\"}"])");
    ASSERT_EQ(answer.status, 200) << i;
    ASSERT_EQ(answer.body, "{\"returnValue\":" + std::to_string(i) + "}");
  }
}

TEST_F(EdgeHostRoutes, CallbacksEscapeTheIdLikeTheJson) {
  FakeWebView *view = Open();
  ASSERT_TRUE(EdgeWebBrowserAx_InvokeScriptCallback(host_, "a\");alert(1);//",
                                                    "{\"k\":\"Gr\xC3\xBC\xC3\x9F" "e\\n\xE2\x80\xA8\"}"));
  ASSERT_EQ(view->scripts_run.size(), 1u);
  EXPECT_EQ(view->scripts_run[0],
            R"(DispatchInteropCallback("a\");alert(1);//", "{\"k\":\"Gr\u00FC\u00DFe\\n\u2028\"}");)");
}

class EdgeHostFolders : public EdgeHostTest {};

TEST_F(EdgeHostFolders, DefaultFoldersArePrivateOnePerWindowAndErasedAtClose) {
  EdgeWebBrowserAx *first = nullptr;
  EdgeWebBrowserAx *second = nullptr;
  ASSERT_TRUE(EdgeWebBrowserAx_Create(setup_, &first));
  ASSERT_TRUE(WaitForView(first));
  // Copied now, because the next view made replaces FakeWebView::last.
  std::string first_folder = FakeWebView::last->data_folder;
  ASSERT_TRUE(EdgeWebBrowserAx_Create(setup_, &second));
  ASSERT_TRUE(WaitForView(second));
  std::string second_folder = FakeWebView::last->data_folder;
  EXPECT_NE(first_folder, second_folder);
  std::string parent = home_.Join("run/TestApp/");
  for (const std::string &folder : {first_folder, second_folder}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(folder.rfind(parent, 0), 0u);
    // The name of the window's own folder is 35 characters, and the closing slash makes 36; the
    // paths built below by appending to the folder rely on that slash.
    EXPECT_EQ(folder.size(), parent.size() + 36);
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: the owner has full access and
    // nobody else any.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  struct stat info {};
  ASSERT_EQ(stat(parent.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // What the engine left, a link out of the folder among it.
  TempTree outside;
  std::string kept = outside.Write("keep/file.txt", "kept");
  ASSERT_EQ(mkdir((first_folder + "Cache").c_str(), 0700), 0);
  ASSERT_TRUE(WriteTextFile(first_folder + "Cache/entry", "x"));
  // Erasing the folder must remove this link itself and not follow it; the file behind it is read
  // again after the close.
  ASSERT_EQ(symlink(outside.Path("keep").c_str(), (first_folder + "link").c_str()), 0);

  EXPECT_TRUE(EdgeWebBrowserAx_Close(&first));
  EXPECT_EQ(first, nullptr);
  EXPECT_NE(access(first_folder.c_str(), F_OK), 0);
  EXPECT_EQ(ReadTextFile(kept), "kept");
  // Closing one host must leave the folder of the other, which is still open, in place.
  EXPECT_EQ(access(second_folder.c_str(), F_OK), 0);
  EXPECT_TRUE(EdgeWebBrowserAx_Close(&second));
  EXPECT_NE(access(second_folder.c_str(), F_OK), 0);
}

TEST_F(EdgeHostFolders, AConfiguredFolderIsUsedAndKept) {
  TempTree configured;
  std::string folder = configured.MakeDir("profile");
  setup_.cache_path = folder.c_str();
  FakeWebView *view = Open();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->data_folder, folder);
  bool destroyed = false;
  // The view cannot be asked anything once Close has destroyed it, so it reports its end through a
  // flag that outlives it.
  view->destroyed = &destroyed;
  EXPECT_TRUE(EdgeWebBrowserAx_Close(&host_));
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(access(folder.c_str(), F_OK), 0);
}

TEST_F(EdgeHostFolders, NamesThatAreNotOneFolderAreRefused) {
  // The application's name becomes a single folder under run, so a name that climbs, nests or
  // stands for the folder itself is refused. With ../x the path run/../x would land directly in
  // the home, which is what the last check looks for.
  for (const char *name : {"..", "a/b", "../x", "."}) {
    SCOPED_TRACE(name);
    char out[EDGEWEBBROWSERAX_FOLDER_SIZE];
    EXPECT_FALSE(EdgeWebBrowserAx_GetDefaultUserDataFolder(name, out, sizeof(out)));
    setup_.app_name = name;
    EdgeWebBrowserAx *host = nullptr;
    // Refused at once and with no host, unlike a view that cannot be made, which shows only once
    // the main loop has run.
    EXPECT_FALSE(EdgeWebBrowserAx_Create(setup_, &host));
    EXPECT_EQ(host, nullptr);
  }
  EXPECT_NE(access(home_.Join("x").c_str(), F_OK), 0);
}

TEST_F(EdgeHostFolders, AViewThatCannotBeMadeLeavesNoFolder) {
  setup_.make_view = [](const WebViewOptions &, WebViewEvents *) -> WebView * { return nullptr; };
  EdgeWebBrowserAx *host = nullptr;
  // Create still succeeds, since the view is asked for later; the failure shows only as a view
  // that never arrives.
  ASSERT_TRUE(EdgeWebBrowserAx_Create(setup_, &host));
  EXPECT_FALSE(WaitForView(host));
  // Never embedded: Close says so, and still frees the host and its folder.
  EXPECT_FALSE(EdgeWebBrowserAx_Close(&host));
  EXPECT_EQ(host, nullptr);
  std::string parent = home_.Join("run/TestApp");
  // Either the parent was never made or it is empty: rmdir succeeds only on an empty directory, so
  // a folder left behind would fail the check.
  EXPECT_TRUE(access(parent.c_str(), F_OK) != 0 || rmdir(parent.c_str()) == 0);
}

// The options as the application's configuration gives them.
class EdgeHostOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    Thread_Init();
    EventQueue_InitGlobal();
    Meter_Init();
    NotificationCenter_Init();
    Interop_Init();
    WorkflowApp_Init("host");
  }
  // Takes the modules down in the reverse of the order SetUp started them, so each one ends while
  // those it was started after are still there. The queue is flushed just before it goes.
  void TearDown() override {
    WorkflowApp_Uninit();
    Interop_Uninit();
    NotificationCenter_Uninit();
    Meter_Uninit();
    EventQueue_Flush(nullptr);
    EventQueue_UninitGlobal();
    Thread_Uninit();
  }
  // Parses the text into a dictionary and applies it as the application's configuration. The
  // reader only fills the dictionary and can go early; the dictionary itself is kept until the
  // configuration has been applied. Text that does not parse fails the test but does not stop this
  // function.
  void Apply(const std::string &text) {
    Dictionary *dict = Dictionary_Create();
    JSON *json = Json_Create();
    Json_SetDictionary(json, dict);
    EXPECT_TRUE(Json_ReadString(json, text.c_str())) << text;
    Json_Release(&json);
    WorkflowApp_ApplyConfig(Dictionary_Unwrap(dict));
    Dictionary_Release(&dict);
  }
  TempHome home_;
};

TEST_F(EdgeHostOptions, CachePathIsExpandedAndFlagsAreRead) {
  EdgeWebBrowserAxSetup setup;
  // With nothing configured the call still succeeds and gives an empty path and both flags off.
  EXPECT_TRUE(EdgeWebBrowserAx_ReadOptions(&setup));
  EXPECT_EQ(setup.cache_path, "");
  EXPECT_FALSE(setup.allow_multiple);
  EXPECT_FALSE(setup.show_developer_tools);

  WorkflowApp_AddMacro("profiles", "/srv/profiles");
  // A macro that is defined but empty, so that the path using it below expands to an empty text.
  WorkflowApp_AddMacro("nothing", "");
  Apply(R"({"edge": {"cachePath": "{profiles}/app"}, "name": "Reader",
            "allowMultiple": true, "showDeveloperTools": true})");
  EXPECT_TRUE(EdgeWebBrowserAx_ReadOptions(&setup));
  EXPECT_EQ(setup.cache_path, "/srv/profiles/app");
  EXPECT_EQ(setup.app_name, "Reader");
  EXPECT_TRUE(setup.allow_multiple);
  EXPECT_TRUE(setup.show_developer_tools);

  // A path that expands to nothing means the default folder.
  Apply(R"({"edge": {"cachePath": "{nothing}"}})");
  // The same setup is read again and still holds /srv/profiles/app, so the empty path below shows
  // that an earlier value is overwritten and not kept.
  EXPECT_TRUE(EdgeWebBrowserAx_ReadOptions(&setup));
  EXPECT_EQ(setup.cache_path, "");
}

} // namespace
