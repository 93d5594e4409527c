// What becomes of the requests Chromium pauses: interop requests run against
// the real interop registry (with a tracked window and the built-in script
// class), skin requests are answered from a skin folder on disk, document
// and XHR responses pass through real header rules.
#include "browser/cef/resourceloader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/cef/browserhost.h"
#include "core/json.h"
#include "skin/scriptinvoker.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/fake_browserhost.h"
#include "tests/support/file_tree.h"
#include "tests/support/script_window.h"
#include "tests/support/skin_fixtures.h"

namespace {

// The URL ends in a slash, so a path is appended directly; where a case needs the origin it drops
// that last character.
std::string Content() { return SkinApp_GetContentUrl(); }

// Names compare without regard to case, as HTTP header names do, and the first match wins. A
// missing header gives "(none)", which keeps it apart from one that is present with an empty
// value.
std::string Header(const ResourceAnswer &answer, const char *name) {
  for (const RegexHeader &header : answer.headers)
    if (strcasecmp(header.name.c_str(), name) == 0) return header.value;
  return "(none)";
}

// Tables spell the expected kind as text, so a mismatch prints "fail" or "fulfil" instead of a
// number. The "?" is reached for a value that no case names.
const char *KindName(ResourceAnswerKind kind) {
  switch (kind) {
  case RESOURCE_ANSWER_CONTINUE: return "continue";
  case RESOURCE_ANSWER_FULFIL: return "fulfil";
  case RESOURCE_ANSWER_FAIL: return "fail";
  case RESOURCE_ANSWER_CONTINUE_RESPONSE: return "continue-response";
  }
  return "?";
}

// Registered by address as the script host's callback; it takes no arguments and reports success.
bool WindowCallback() { return true; }

// Runs the loader without a browser: SetUp starts the script runtime, writes a skin folder and
// reports four frames, and the cases pass requests straight to the handler. The rules, the frame
// list, the skin server and the interception state live outside the fixture, so TearDown has to
// clear them or they would leak into the next case.
class ResourceLoaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    // TearDown undoes these steps in reverse: frames, window, skin, host callback, then the
    // runtime. Keep the two in step when adding one.
    ASSERT_TRUE(ScriptRuntime_Start());
    ScriptInvoker_SetHostCallback(reinterpret_cast<void *>(&WindowCallback));
    skin_.Write("index.html", "<html>index</html>");
    // 3145745 bytes: the odd 17 at the end makes the last block a partial one for a reader that
    // works in even-sized blocks, so a lost or repeated tail shows up.
    skin_.Write("big.bin", SkinFixture_Pattern(3 * 1024 * 1024 + 17));
    ASSERT_TRUE(SkinFile_SetSkinPath(skin_.root().c_str()));
    window_ = new ScriptWindow();
    // An empty parent id marks a top-level frame. The four frames cover the cases access depends
    // on: a skin page, another site framed inside it, another site's own page, and a frame inside
    // that. A new frame id used by a case has to be reported like this first, or it counts as
    // unknown.
    ResourceLoader_OnFrameNavigated("main", "", (Content() + "index.html?window=w").c_str());
    ResourceLoader_OnFrameNavigated("child", "main", "https://framed.test/inner");
    ResourceLoader_OnFrameNavigated("foreign", "", "https://other.test/page");
    ResourceLoader_OnFrameNavigated("foreign-child", "foreign", "https://framed.test/x");
  }
  void TearDown() override {
    // A case that stopped before its engine's end leaves none behind.
    if (!ResourceLoader_IsIntercepting()) ResourceLoader_Reset();
    // Rules loaded by a case through ResourceLoader_RegisterSchemes would otherwise still change
    // responses in later cases.
    RegexHeaderFilter_Load(nullptr);
    ResourceLoader_SetSkinServer(nullptr);
    ResourceLoader_ClearFrames();
    // Deleted by hand because a plain member would be destroyed after TearDown, when the script
    // runtime has already stopped.
    delete window_;
    SkinFile_Unload();
    SkinApp_Shutdown();
    ScriptInvoker_SetHostCallback(nullptr);
    ScriptRuntime_Stop();
  }
  // Builds a request-stage XHR without headers. A null body means no body at all, while a pointer
  // to an empty string means a body of length zero; the two differ in has_body. Cases that need
  // headers, another resource type or the response stage fill in a ResourceRequest themselves.
  ResourceAnswer Send(const char *method, const std::string &url, const char *frame = "main",
                      const std::string *body = nullptr) {
    ResourceRequest request;
    request.method = method;
    request.url = url;
    request.frame_id = frame;
    request.resource_type = "XHR";
    if (body != nullptr) {
      request.has_body = true;
      request.body = *body;
    }
    ResourceAnswer answer;
    // The handler fills the answer before it returns, so it can be read at once. A fresh answer
    // for each call means nothing carries over from the request before.
    ResourceLoader_CreateHandler(request, &answer);
    return answer;
  }
  // The new instance's id is the body of the 201 answer. With "c" left empty the id is generated,
  // 32 characters long. A failed creation is recorded here but doesn't stop the case, which then
  // goes on with whatever body came back.
  std::string CreateEcho() {
    ResourceAnswer answer = Send("GET", "https://interop/?a=" + std::string(window_->id()) +
                                            "&b=Test.Echo&c=");
    EXPECT_EQ(answer.status, 201);
    return answer.body;
  }

  TempTree skin_;
  // Null until SetUp gets that far: googletest runs TearDown even after a fatal failure in SetUp,
  // and deleting null does nothing.
  ScriptWindow *window_ = nullptr;
};

// Both URL forms run through one table. None of the rows releases the echo instance made at the
// start, so the refusals below are due to the frame, method or id and not to a missing instance.
TEST_F(ResourceLoaderTest, InteropRequestsOfAllowedPages) {
  const std::string window = window_->id();
  const std::string id = CreateEcho();
  ASSERT_EQ(id.size(), 32u);
  const std::string post_create = R"({"typename":"Test.Echo","window":")" + window + "\"}";
  const std::string echo = R"({"method":"echo","text":"grüße ✓"})";
  const std::string failing = R"({"method":"nothing"})";
  // Eight characters longer than a generated id. It must fail outright, whereas a well-sized id
  // that names nothing gets a 404.
  const std::string long_id(40, 'a');
  struct Case {
    const char *name;
    const char *method;
    std::string url;
    const char *frame;
    const std::string *body;
    const char *kind;
    int32_t status;
    const char *type;
  };
  // On the interop host the meaning of "a" depends on the method: for GET it is the window, with
  // "b" the type and "c" a wished-for id; for POST and HEAD it is the instance. On the instances
  // path a POST with nothing after the slash creates, and one with an id invokes.
  const std::vector<Case> cases = {
      {"create from the query", "GET", "https://interop/?a=" + window + "&b=Test.Echo", "main",
       nullptr, "fulfil", 201, "text/plain"},
      {"create by POST of the instance request", "POST", Content() + "instances/", "main",
       &post_create, "fulfil", 201, "text/plain"},
      {"create with the window in the path", "GET", Content() + "instances/" + window + "?b=Test.Echo",
       "main", nullptr, "fulfil", 201, "text/plain"},
      {"create for no window fails", "GET", "https://interop/?a=nowindow&b=Test.Echo", "main",
       nullptr, "fail", 0, "(none)"},
      {"create of an unknown type fails", "GET", "https://interop/?a=" + window + "&b=No.Type",
       "main", nullptr, "fail", 0, "(none)"},
      {"invoke on the interop host", "POST", "https://interop/?a=" + id, "main", &echo, "fulfil",
       200, "application/json"},
      {"invoke on the instances path", "POST", Content() + "instances/" + id, "main", &echo,
       "fulfil", 200, "application/json"},
      {"a failing method is cancelled, never a 200", "POST", "https://interop/?a=" + id, "main",
       &failing, "fail", 0, "(none)"},
      {"invoke without a body", "POST", "https://interop/?a=" + id, "main", nullptr, "fail", 0,
       "(none)"},
      {"has", "HEAD", "https://interop/?a=" + id, "main", nullptr, "fulfil", 204, "(none)"},
      {"has of no instance", "HEAD", Content() + "instances/0123456789abcdef0123456789abcdef",
       "main", nullptr, "fulfil", 404, "(none)"},
      {"an id that does not fit is refused", "HEAD", Content() + "instances/" + long_id, "main",
       nullptr, "fail", 0, "(none)"},
      {"a query id that does not fit is refused", "HEAD", "https://interop/?a=" + long_id, "main",
       nullptr, "fail", 0, "(none)"},
      {"another host's page gets nothing", "HEAD", "https://interop/?a=" + id, "foreign", nullptr,
       "fail", 0, "(none)"},
      {"nor do its sub-frames", "POST", "https://interop/?a=" + id, "foreign-child", &echo, "fail",
       0, "(none)"},
      {"a sub-frame of another site inside the skin", "HEAD", "https://interop/?a=" + id, "child",
       nullptr, "fail", 0, "(none)"},
      {"an unknown frame", "HEAD", "https://interop/?a=" + id, "gone", nullptr, "fail", 0,
       "(none)"},
      {"no frame", "HEAD", "https://interop/?a=" + id, "", nullptr, "fail", 0, "(none)"},
      {"other methods", "PUT", "https://interop/?a=" + id, "main", &echo, "fail", 0, "(none)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Failing rows expect status 0 and no content type, since a failed request carries an error
    // reason in place of a response.
    ResourceAnswer answer = Send(c.method, c.url, c.frame, c.body);
    EXPECT_STREQ(KindName(answer.kind), c.kind);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(Header(answer, "Content-Type"), c.type);
    // The table expects no other kinds than fulfil and fail, so the else branch checks the
    // failures. "Failed" is one of the error reasons the DevTools protocol accepts for a failed
    // request.
    if (answer.kind == RESOURCE_ANSWER_FULFIL)
      EXPECT_EQ(Header(answer, "Access-Control-Allow-Origin"), "*");
    else
      EXPECT_EQ(answer.error_reason, "Failed");
  }
  ResourceAnswer invoked = Send("POST", "https://interop/?a=" + id, "main", &echo);
  EXPECT_EQ(invoked.body, R"({"returnValue":"gr\u00FC\u00DFe \u2713"})");
}

TEST_F(ResourceLoaderTest, HostileBodiesAndUrlsGetAnAnswer) {
  const std::string id = CreateEcho();
  // Joined from pieces because a std::string built from a literal stops at its first NUL. The
  // request must fail as a whole and not run on the text before the NUL.
  const std::string nul_body = std::string(R"({"method":"echo","text":"a)") + '\0' + R"(b"})";
  // The bytes ff and fe occur nowhere in valid UTF-8, and c3 opens a two-byte sequence which the
  // closing quote can't complete.
  const std::string bad_utf8 = "{\"method\":\"echo\",\"text\":\"\xff\xfe\xc3\"}";
  const std::string huge_create(400, 'x');
  EXPECT_EQ(Send("POST", "https://interop/?a=" + id, "main", &nul_body).kind,
            RESOURCE_ANSWER_FAIL);
  ResourceAnswer bad = Send("POST", "https://interop/?a=" + id, "main", &bad_utf8);
  // Either a reply or a failure will do here. What must not happen is CONTINUE, which would pass
  // an interop request on to the network.
  EXPECT_NE(bad.kind, RESOURCE_ANSWER_CONTINUE);
  // A create body beyond its 320 bytes is refused unread.
  EXPECT_EQ(Send("POST", Content() + "instances/", "main", &huge_create).kind,
            RESOURCE_ANSWER_FAIL);
  // An escaped NUL in the path names no instance.
  EXPECT_EQ(Send("HEAD", Content() + "instances/ab%00cd").status, 404);
  // A URL beyond the loader's limit is refused, not cut.
  EXPECT_EQ(Send("HEAD", "https://interop/?a=" + id + "&pad=" + std::string(9000, 'p')).kind,
            RESOURCE_ANSWER_FAIL);
  // Escaped ids, as the page bridge sends them, are decoded.
  ResourceAnswer named = Send("GET", "https://interop/?a=" + std::string(window_->id()) +
                                         "&b=Test.Echo&c=my%20id");
  EXPECT_EQ(named.body, "my id");
  // The id was created through the query and is looked up through the path, so 204 shows that both
  // forms decode %20 to the same id.
  EXPECT_EQ(Send("HEAD", Content() + "instances/my%20id").status, 204);
}

// The calls switch between the interop host and the instances path on purpose: an instance
// released through one form has to be gone in the other as well.
TEST_F(ResourceLoaderTest, ReleaseAnswers204ThenNotFound) {
  const std::string id = CreateEcho();
  EXPECT_EQ(Send("DELETE", "https://interop/?a=" + id).status, 204);
  EXPECT_EQ(Send("DELETE", Content() + "instances/" + id).status, 404);
  EXPECT_EQ(Send("HEAD", "https://interop/?a=" + id).status, 404);
  // A requested id is kept for the new instance.
  ResourceAnswer answer = Send("GET", "https://interop/?a=" + std::string(window_->id()) +
                                          "&b=Test.Echo&c=my-own-id");
  EXPECT_EQ(answer.body, "my-own-id");
  EXPECT_EQ(Send("HEAD", Content() + "instances/my-own-id").status, 204);
}

// "abc" names no instance, yet the preflight succeeds: it is answered from the frame and the
// headers, without a lookup.
TEST_F(ResourceLoaderTest, PreflightsOfAllowedPagesAreAnswered) {
  ResourceRequest request;
  request.method = "OPTIONS";
  request.url = Content() + "instances/abc";
  request.frame_id = "main";
  // The allowed headers in the answer repeat what is asked for here.
  request.headers.push_back(RegexHeader{"Access-Control-Request-Headers", "content-type"});
  ResourceAnswer answer;
  ResourceLoader_CreateHandler(request, &answer);
  EXPECT_EQ(answer.kind, RESOURCE_ANSWER_FULFIL);
  EXPECT_EQ(answer.status, 204);
  EXPECT_EQ(Header(answer, "Access-Control-Allow-Methods"), "GET, HEAD, POST, DELETE");
  EXPECT_EQ(Header(answer, "Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(Header(answer, "Access-Control-Allow-Origin"), "*");
  request.frame_id = "foreign";
  // The answer object still holds the 204 from the call before, so the handler must overwrite the
  // kind.
  ResourceLoader_CreateHandler(request, &answer);
  EXPECT_EQ(answer.kind, RESOURCE_ANSWER_FAIL);
}

TEST_F(ResourceLoaderTest, SkinFilesAreServedWhole) {
  ResourceAnswer page = Send("GET", Content() + "index.html");
  EXPECT_EQ(page.kind, RESOURCE_ANSWER_FULFIL);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>index</html>");
  EXPECT_EQ(Header(page, "Content-Type"), "text/html");
  EXPECT_EQ(Header(page, "Server"), "Brisquel (0.84)");
  std::string content = Content();
  // An origin has no trailing slash, so the last character is cut. Skin files name the skin's own
  // origin, unlike interop answers, which allow "*".
  EXPECT_EQ(Header(page, "Access-Control-Allow-Origin"), content.substr(0, content.size() - 1));
  // Far more than one read of any reader, delivered once and in order.
  ResourceAnswer big = Send("GET", Content() + "big.bin");
  EXPECT_EQ(big.status, 200);
  // Compared with == inside EXPECT_TRUE so that a mismatch prints the size and not three megabytes
  // of bytes.
  EXPECT_TRUE(big.body == SkinFixture_Pattern(3 * 1024 * 1024 + 17)) << big.body.size();
  ResourceAnswer head = Send("HEAD", Content() + "index.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  ResourceAnswer missing = Send("GET", Content() + "missing.html");
  EXPECT_EQ(missing.kind, RESOURCE_ANSWER_FULFIL);
  // A missing file is a finished answer with status 404. Failing it or letting it continue would
  // give the page a network error or send the request out.
  EXPECT_EQ(missing.status, 404);
  // Skin pages of any frame load; only other methods are refused.
  EXPECT_EQ(Send("GET", Content() + "index.html", "foreign").status, 200);
  EXPECT_EQ(Send("PUT", Content() + "index.html").kind, RESOURCE_ANSWER_FAIL);
  EXPECT_EQ(Send("GET", Content() + "index.html", "").kind, RESOURCE_ANSWER_FAIL);
  // What is not ours goes on unchanged.
  EXPECT_EQ(Send("GET", "https://other.test/").kind, RESOURCE_ANSWER_CONTINUE);
}

// Two separate effects of one rule are checked: a document's headers are rewritten when it is a
// main frame or sits directly in a skin page, and reads of a listed host are opened to the skin's
// origin. The rows pair each effect with near misses that differ in frame, host or origin.
TEST_F(ResourceLoaderTest, ResponsesPassThroughTheHeaderRules) {
  TestRoot cef("{responseHeaders:[{url:\"https://framed.test/*\","
               "  rules:[{header:\"X-Frame-Options\",pattern:\".*\",replacement:\"\"}]}],"
               " other:1}");
  ResourceLoader_RegisterSchemes(cef);
  // Registering takes the responseHeaders entry out of the configuration and leaves its other
  // members in place.
  EXPECT_EQ(TestDict_Describe(cef), "{other:1}");
  const RegexHeaderList served = {{"Content-Type", "text/html"}, {"X-Frame-Options", "DENY"}};
  struct Case {
    const char *name;
    const char *type;
    const char *frame;
    const char *url;
    // Null sends no Origin header. "(content)" is replaced in the loop by the skin's origin, which
    // is computed at run time.
    const char *origin;
    bool changed;
  };
  const Case cases[] = {
      {"a sub-frame of the skin", "Document", "child", "https://framed.test/inner", nullptr, true},
      {"a main frame", "Document", "foreign", "https://framed.test/top", nullptr, true},
      {"a sub-frame of another site", "Document", "foreign-child", "https://framed.test/x",
       nullptr, false},
      {"a document no rule names", "Document", "child", "https://plain.test/", nullptr, false},
      {"the skin reads a listed host", "XHR", "main", "https://framed.test/api",
       "(content)", true},
      {"another origin reads it", "Fetch", "foreign", "https://framed.test/api",
       "https://other.test", false},
      {"the skin reads an unlisted host", "XHR", "main", "https://plain.test/api", "(content)",
       false},
  };
  std::string content = Content();
  content.pop_back();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResourceRequest request;
    request.method = "GET";
    request.url = c.url;
    request.frame_id = c.frame;
    request.resource_type = c.type;
    request.response_stage = true;
    request.response_status = 200;
    request.response_headers = served;
    std::string origin = c.origin == nullptr ? "" : c.origin;
    if (origin == "(content)") origin = content;
    if (!origin.empty()) request.headers.push_back(RegexHeader{"Origin", origin});
    ResourceAnswer answer;
    ResourceLoader_CreateHandler(request, &answer);
    // The kind and status are the same whether or not a rule applied; the header list tells the
    // two apart.
    EXPECT_EQ(answer.kind, RESOURCE_ANSWER_CONTINUE_RESPONSE);
    EXPECT_EQ(answer.status, 200);
    // An empty list means the response keeps the headers it came with, not that they are removed.
    if (!c.changed) {
      EXPECT_TRUE(answer.headers.empty());
    } else if (std::string(c.type) == "Document") {
      EXPECT_EQ(Header(answer, "X-Frame-Options"), "(none)");
      EXPECT_EQ(Header(answer, "Content-Type"), "text/html");
    } else {
      // The answer names the asking origin, so Vary: Origin is needed to stop a cache from reusing
      // it for a different one.
      EXPECT_EQ(Header(answer, "Access-Control-Allow-Origin"), origin);
      EXPECT_EQ(Header(answer, "Vary"), "Origin");
      // The rule's pattern matches this URL too, but a read only gains the CORS headers; the
      // replacement itself is for documents.
      EXPECT_EQ(Header(answer, "X-Frame-Options"), "DENY");
    }
  }
  // The whitelist adds the XHR and fetch response patterns.
  int response_patterns = 0;
  for (const ResourcePattern &pattern : ResourceLoader_GetPatterns())
    response_patterns += pattern.response_stage ? 1 : 0;
  // With no rules loaded there are no response patterns, as the three Request entries in the next
  // case show, so these three come from the configuration.
  EXPECT_EQ(response_patterns, 3);
}

// Drives the loader as a view does, through the host's event callbacks. The fake host records what
// the loader sends back, and AnswerFor finds the answer by request id, so each request here needs
// an id of its own.
TEST_F(ResourceLoaderTest, AViewsHostIsDrivenThroughItsEvents) {
  FakeBrowserHost fake;
  // The braces set callbacks that aren't assigned below to null.
  BrowserHostEvents events{};
  events.OnRequestPaused = ResourceLoader_OnRequestPaused;
  events.OnFrameNavigated = ResourceLoader_OnHostFrameNavigated;
  events.OnFrameDetached = ResourceLoader_OnHostFrameDetached;
  BrowserHost_SetEvents(fake.host(), &events, nullptr);
  // Drops the frames SetUp reported, so that access here rests on the frames the fake host
  // reports.
  ResourceLoader_ClearFrames();
  ASSERT_TRUE(ResourceLoader_Attach(fake.host()));
  EXPECT_TRUE(fake.handle_auth);
  EXPECT_EQ(fake.patterns, (std::vector<std::string>{"Request  " + Content() + "*",
                                                     "Request  https://interop/*",
                                                     "Request  *"}));
  // The skin's origin may reach loopback and LAN servers without a prompt.
  std::string content = Content();
  content.pop_back();
  // The permission call is still waiting for its reply; attaching has succeeded without it.
  ASSERT_EQ(fake.pending.size(), 1u);
  EXPECT_EQ(fake.pending[0].text,
            "Browser.grantPermissions {\"permissions\":[\"loopbackNetwork\",\"localNetwork\"],"
            "\"origin\":\"" + content + "\"}");

  fake.NavigateFrame("top", "", Content() + "index.html");
  FakeHostRequest create;
  create.request_id = "r1";
  create.frame_id = "top";
  create.resource_type = "XHR";
  create.method = "POST";
  create.url = Content() + "instances/";
  create.body = R"({"typename":"Test.Echo","window":")" + std::string(window_->id()) + "\"}";
  fake.PauseRequest(create);
  FakeHostAnswer created = fake.AnswerFor("r1");
  EXPECT_EQ(created.kind, "fulfill");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body.size(), 32u);
  EXPECT_EQ(created.Header("Access-Control-Allow-Origin"), "*");

  FakeHostRequest page;
  page.request_id = "r2";
  page.frame_id = "top";
  page.url = Content() + "index.html";
  fake.PauseRequest(page);
  EXPECT_EQ(fake.AnswerFor("r2").body, "<html>index</html>");

  // Once the frame is gone its requests are refused.
  fake.DetachFrame("top");
  // The same request that got a 201 as r1, under a new id. Only the detached frame makes it fail
  // now.
  create.request_id = "r3";
  fake.PauseRequest(create);
  EXPECT_EQ(fake.AnswerFor("r3").kind, "fail");
  EXPECT_EQ(fake.AnswerFor("r3").error, "Failed");

  FakeHostRequest document;
  document.request_id = "r4";
  document.url = "https://elsewhere.test/";
  document.response_stage = true;
  document.response_headers = {{"X-Frame-Options", "DENY"}};
  fake.PauseRequest(document);
  EXPECT_EQ(fake.AnswerFor("r4").kind, "continueResponse");
  // No rules are loaded in this case, so X-Frame-Options passes through untouched.
  EXPECT_FALSE(fake.AnswerFor("r4").has_headers);

  FakeHostRequest foreign;
  foreign.request_id = "r5";
  foreign.url = "https://elsewhere.test/x.js";
  fake.PauseRequest(foreign);
  EXPECT_EQ(fake.AnswerFor("r5").kind, "continue");
}

// A document whose headers change takes two steps: the loader first asks the browser for the body,
// and once the reply is in it fulfils the request with that body and the new headers. Reads are
// simpler and continue with new headers straight away.
TEST_F(ResourceLoaderTest, ChangedDocumentsAreFulfilledWithTheirBody) {
  // The star after the colon covers port and path, so the rule matches both :8080/framed and
  // :8080/api below.
  TestRoot cef("{responseHeaders:[{url:\"http://127.0.0.1:*\","
               "  rules:[{header:\"X-Frame-Options\",pattern:\".*\",replacement:\"\"}]}]}");
  ResourceLoader_RegisterSchemes(cef);
  FakeBrowserHost fake;
  BrowserHostEvents events{};
  events.OnRequestPaused = ResourceLoader_OnRequestPaused;
  events.OnFrameNavigated = ResourceLoader_OnHostFrameNavigated;
  BrowserHost_SetEvents(fake.host(), &events, nullptr);
  ResourceLoader_ClearFrames();
  fake.NavigateFrame("top", "", Content() + "index.html");
  // The document frame must have the skin page as its parent, or the rule would leave its response
  // alone.
  fake.NavigateFrame("framed", "top", "about:blank");
  FakeHostRequest document;
  document.request_id = "doc";
  document.frame_id = "framed";
  document.url = "http://127.0.0.1:8080/framed";
  document.response_stage = true;
  document.status_code = 200;
  document.response_headers = {{"Content-Type", "text/html"}, {"X-Frame-Options", "DENY"}};
  fake.PauseRequest(document);
  // Just the body request is out at this point; the paused document is answered after the reply.
  ASSERT_EQ(fake.pending.size(), 1u);
  EXPECT_EQ(fake.pending[0].text, R"(Fetch.getResponseBody {"requestId":"doc"})");
  // The reply carries the body as base64, 12 characters for 9 bytes, and the loader must decode it
  // before it fulfils the request.
  ASSERT_TRUE(fake.AnswerCall(R"({"body":"PHA+aGk8L3A+","base64Encoded":true})"));
  FakeHostAnswer fulfilled = fake.AnswerFor("doc");
  EXPECT_EQ(fulfilled.kind, "fulfill");
  EXPECT_EQ(fulfilled.status, 200);
  EXPECT_EQ(fulfilled.body, "<p>hi</p>");
  EXPECT_EQ(fulfilled.HeaderCount("X-Frame-Options"), 0);
  EXPECT_EQ(fulfilled.Header("Content-Type"), "text/html");
  // Without a body to be had the response goes on as it came.
  document.request_id = "redirect";
  document.status_code = 302;
  fake.PauseRequest(document);
  // The call succeeds but its reply has no body member. The response then keeps its
  // X-Frame-Options header, since fulfilling without a body would blank the page.
  ASSERT_TRUE(fake.AnswerCall("{}"));
  EXPECT_EQ(fake.AnswerFor("redirect").kind, "continueResponse");
  EXPECT_FALSE(fake.AnswerFor("redirect").has_headers);

  // The skin's reads of the listed host: a preflight is let through, the
  // answer readable.
  std::string origin = Content();
  origin.pop_back();
  FakeHostRequest preflight;
  preflight.request_id = "preflight";
  preflight.frame_id = "top";
  preflight.resource_type = "XHR";
  preflight.method = "OPTIONS";
  preflight.url = "http://127.0.0.1:8080/api";
  preflight.headers = {{"Origin", origin},
                       {"Access-Control-Request-Method", "DELETE"},
                       {"Access-Control-Request-Headers", "x-token"}};
  preflight.response_stage = true;
  // The server itself turns the OPTIONS request down. The loader replaces the 405 with a 204,
  // because a browser requires a success status from a preflight.
  preflight.status_code = 405;
  fake.PauseRequest(preflight);
  FakeHostAnswer allowed = fake.AnswerFor("preflight");
  EXPECT_EQ(allowed.kind, "continueResponse");
  EXPECT_EQ(allowed.status, 204);
  EXPECT_EQ(allowed.Header("Access-Control-Allow-Origin"), origin);
  // The requested method and headers are repeated from the preflight, so the answer allows what
  // this request needs.
  EXPECT_EQ(allowed.Header("Access-Control-Allow-Methods"), "DELETE");
  EXPECT_EQ(allowed.Header("Access-Control-Allow-Headers"), "x-token");
  // The copy keeps the frame, type, URL and response stage; the fields that differ are set below.
  FakeHostRequest read = preflight;
  read.request_id = "read";
  read.method = "DELETE";
  read.headers = {{"Origin", origin}};
  read.status_code = 200;
  read.response_headers = {{"Access-Control-Allow-Origin", "https://somebody.else"}};
  fake.PauseRequest(read);
  FakeHostAnswer readable = fake.AnswerFor("read");
  EXPECT_EQ(readable.status, 200);
  EXPECT_TRUE(readable.has_headers);
  // The server's own value has to be replaced, not joined by a second one: browsers reject a
  // response with more than one Access-Control-Allow-Origin value.
  EXPECT_EQ(readable.HeaderCount("Access-Control-Allow-Origin"), 1);
  EXPECT_EQ(readable.Header("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(readable.Header("Vary"), "Origin");
}

} // namespace

namespace {

// The params of a bridge prompt from frame carrying text.
std::string BridgePrompt(const std::string &frame, const std::string &text,
                         const std::string &message = ResourceLoader_GetBridgeMarker()) {
  // Builds the JSON by hand: the raw pieces break off inside an open string, and the escaped
  // message or text is appended before the next piece closes it. The frame id goes in unescaped,
  // so it must not contain quotes or backslashes.
  std::string json = R"({"url":"x","frameId":")" + frame + R"(","type":"prompt","message":")";
  Json_AppendEscaped(&json, message.c_str(), static_cast<int32_t>(message.size()));
  json += R"(","hasBrowserHandler":false,"defaultPrompt":")";
  Json_AppendEscaped(&json, text.c_str(), static_cast<int32_t>(text.size()));
  return json + "\"}";
}

} // namespace

// A bridge prompt is its request form by other means: the same answers, the
// same refusals, written "<status> <text>" with 0 for a failed request.
TEST_F(ResourceLoaderTest, BridgeCallsAnswerAsTheirRequestForms) {
  const std::string window = window_->id();
  const std::string id = CreateEcho();
  const std::string create = R"({"typename":"Test.Echo","window":")" + window + "\"}";
  struct Case {
    const char *frame;
    std::string text;
    std::string answer; // "" for "201 " followed by a new id
  };
  // A call is the method, the id and an optional body, separated by newlines; an empty id on a
  // POST means create. The rows share one instance and their order matters: the refused DELETEs
  // come before the allowed one, whose 204 proves that they released nothing, and the last row
  // finds the instance gone.
  const Case cases[] = {
      {"main", "HEAD\n" + id, "204 "},
      {"main", "POST\n" + id + "\n" + R"({"method":"echo","text":"a b"})",
       R"(200 {"returnValue":"a b"})"},
      {"main", "POST\n\n" + create, ""},
      {"main", "POST\n" + id + "\n" + R"({"method":"nothing"})", "0 "},
      {"main", "HEAD\n" + std::string(40, 'a'), "0 "},
      {"main", "HEAD\nnone", "404 "},
      // Only the bridge's three methods, only well-formed calls.
      {"main", "GET\n" + id, "0 "},
      {"main", "OPTIONS\n" + id, "0 "},
      {"main", "HEAD", "0 "},
      {"main", "", "0 "},
      // An id that escapes to a NUL names nothing, as in the request form.
      {"main", "HEAD\n%00" + id, "404 "},
      // Frames of other sites, and frames not known, get nothing done.
      {"foreign", "DELETE\n" + id, "0 "},
      {"child", "DELETE\n" + id, "0 "},
      {"gone", "DELETE\n" + id, "0 "},
      {"main", "DELETE\n" + id, "204 "},
      {"main", "DELETE\n" + id, "404 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.frame) + " " + c.text);
    std::string answer = ResourceLoader_RunBridgeCall(c.frame, c.text);
    if (c.answer.empty()) {
      EXPECT_EQ(answer.substr(0, 4), "201 ");
      // The generated id can't be known beforehand, so the length is checked: 4 characters for
      // "201 " and 32 for the id.
      EXPECT_EQ(answer.size(), 4u + 32u);
    } else {
      EXPECT_EQ(answer, c.answer);
    }
  }
}

// Once interception ended nothing is answered here: the skin and the
// bridge fail (their hosts are never asked of the network), responses keep
// their headers and other requests go on; a new engine answers again.
TEST_F(ResourceLoaderTest, NothingIsAnsweredOnceInterceptionEnded) {
  TestRoot cef("{responseHeaders:[{url:\"https://framed.test/*\","
               "  rules:[{header:\"X-Frame-Options\",pattern:\".*\",replacement:\"\"}]}]}");
  ResourceLoader_RegisterSchemes(cef);
  const std::string id = CreateEcho();
  ResourceRequest document;
  document.method = "GET";
  document.url = "https://framed.test/inner";
  document.frame_id = "child";
  document.resource_type = "Document";
  document.response_stage = true;
  document.response_status = 200;
  document.response_headers = {{"Content-Type", "text/html"}, {"X-Frame-Options", "DENY"}};
  ResourceAnswer answer;
  ResourceLoader_CreateHandler(document, &answer);
  // Shows that the rule is in force before interception ends; without this, the unchanged headers
  // later on would prove nothing.
  ASSERT_EQ(Header(answer, "X-Frame-Options"), "(none)");

  ResourceLoader_EndInterception();
  EXPECT_FALSE(ResourceLoader_IsIntercepting());
  EXPECT_EQ(Send("GET", Content() + "index.html").kind, RESOURCE_ANSWER_FAIL);
  EXPECT_EQ(Send("HEAD", "https://interop/?a=" + id).kind, RESOURCE_ANSWER_FAIL);
  EXPECT_EQ(Send("GET", "https://interop/?a=" + std::string(window_->id()) + "&b=Test.Echo").kind,
            RESOURCE_ANSWER_FAIL);
  // The instance still exists, as the 204 after the reset shows, so the 0 comes from the ended
  // interception.
  EXPECT_EQ(ResourceLoader_RunBridgeCall("main", "HEAD\n" + id), "0 ");
  EXPECT_EQ(Send("GET", "https://other.test/").kind, RESOURCE_ANSWER_CONTINUE);
  ResourceLoader_CreateHandler(document, &answer);
  // A plain CONTINUE this time, where a response without changes otherwise gives
  // CONTINUE_RESPONSE. The answer is reused from the first call, so its earlier headers must have
  // been cleared as well.
  EXPECT_EQ(answer.kind, RESOURCE_ANSWER_CONTINUE);
  EXPECT_TRUE(answer.headers.empty());

  // Ending interception is a lasting state outside the fixture; without the reset, requests would
  // go on being refused.
  ResourceLoader_Reset();
  EXPECT_TRUE(ResourceLoader_IsIntercepting());
  ResourceLoader_OnFrameNavigated("main", "", (Content() + "index.html?window=w").c_str());
  EXPECT_EQ(Send("GET", Content() + "index.html").status, 200);
  EXPECT_EQ(ResourceLoader_RunBridgeCall("main", "HEAD\n" + id), "204 ");
}

// Dialog events reach the loader through OnEvent, and it replies by closing the dialog with a call
// to the host. The frames are those SetUp reported, so they must not be cleared here.
TEST_F(ResourceLoaderTest, BridgePromptsAreAnsweredOnlyForAllowedFrames) {
  FakeBrowserHost fake;
  BrowserHostEvents events{};
  events.OnEvent = ResourceLoader_OnHostEvent;
  BrowserHost_SetEvents(fake.host(), &events, nullptr);
  const std::string id = CreateEcho();

  fake.Event("Page.javascriptDialogOpening", BridgePrompt("main", "HEAD\n" + id));
  // A foreign page learns nothing and is not left waiting.
  fake.Event("Page.javascriptDialogOpening", BridgePrompt("foreign", "DELETE\n" + id));
  // The page's own dialogs are not the bridge's.
  fake.Event("Page.javascriptDialogOpening", BridgePrompt("main", "HEAD\n" + id, "Your name?"));
  std::string alert = BridgePrompt("main", "HEAD\n" + id);
  // The 8 characters are the word prompt with its quotes. The type comes before the message in the
  // JSON, so the first match is the type.
  alert.replace(alert.find("\"prompt\""), 8, "\"alert\"");
  fake.Event("Page.javascriptDialogOpening", alert);
  fake.calls.erase(fake.calls.begin()); // SetEvents
  // Four dialogs opened but two calls are expected: the skin's bridge prompt is accepted with its
  // answer, the foreign one is dismissed without text. The ordinary prompt and the alert get no
  // call from the loader.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{
                            R"(Call Page.handleJavaScriptDialog {"accept":true,"promptText":"204 "})",
                            R"(Call Page.handleJavaScriptDialog {"accept":false})"}));
  // The foreign DELETE had no effect: the instance is still found.
  EXPECT_EQ(ResourceLoader_RunBridgeCall("main", "HEAD\n" + id), "204 ");
}

// With the skin web server set, a large skin file continues there (same path
// and query, no fragment); small files, HEAD and generated answers do not.
TEST_F(ResourceLoaderTest, LargeSkinFilesContinueToTheSkinWebServer) {
  // One byte below the limit stays with the loader; a file of exactly the limit goes to the
  // server.
  skin_.Write("small.txt", std::string(RESOURCELOADER_SERVER_FILE_SIZE - 1, 's'));
  skin_.Write("edge.bin", std::string(RESOURCELOADER_SERVER_FILE_SIZE, 'e'));
  ResourceLoader_SetSkinServer("http://127.0.0.1:4711/");
  struct Case {
    const char *method;
    std::string path;
    const char *kind;
    // Set when the request continues at another address; empty when the loader answers it itself.
    std::string url;
  };
  const Case cases[] = {
      {"GET", "big.bin?v=2#top", "continue", "http://127.0.0.1:4711/big.bin?v=2"},
      {"GET", "edge.bin", "continue", "http://127.0.0.1:4711/edge.bin"},
      {"GET", "small.txt", "fulfil", ""},
      {"HEAD", "big.bin", "fulfil", ""},
      {"POST", "big.bin", "fulfil", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    std::string body;
    // The POST row sends a body that is present but empty. Wrapping "POST" in std::string makes
    // this compare the text; two char pointers would compare addresses.
    ResourceAnswer answer = Send(c.method, Content() + c.path, "main", c.method == std::string("POST") ? &body : nullptr);
    EXPECT_STREQ(KindName(answer.kind), c.kind);
    EXPECT_EQ(answer.url, c.url);
  }
  FakeBrowserHost fake;
  BrowserHostEvents events{};
  events.OnRequestPaused = ResourceLoader_OnRequestPaused;
  BrowserHost_SetEvents(fake.host(), &events, nullptr);
  FakeHostRequest big;
  big.request_id = "r1";
  big.url = Content() + "big.bin";
  fake.PauseRequest(big);
  // Continuing at a new URL waits for the browser's reply, because the browser may refuse it and
  // the request then still needs an answer.
  ASSERT_EQ(fake.pending.size(), 1u);
  EXPECT_EQ(fake.pending[0].text,
            R"(Fetch.continueRequest {"requestId":"r1","url":"http://127.0.0.1:4711/big.bin"})");
  // Refused, the request fails rather than leaving the page waiting.
  ASSERT_TRUE(fake.AnswerCall("", "Invalid URL"));
  EXPECT_EQ(fake.AnswerFor("r1").kind, "fail");
  ResourceLoader_SetSkinServer(nullptr);
  // With the server unset, the same large file is answered by the loader itself again.
  EXPECT_EQ(Send("GET", Content() + "big.bin").kind, RESOURCE_ANSWER_FULFIL);
}
