// The browser host over a real Chromium page: evaluation, interception
// (fulfil, fail, request bodies with NUL bytes), frame events, input, and
// the page going away (closed, killed mid-evaluation).
#include "browser/linux/browserhost-cdp.h"

#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "browser/cef/browserhost.h"
#include "browser/linux/cdp.h"
#include "tests/support/chromium_peer.h"
#include "tests/support/http_server.h"
#include "tests/support/webkit_display.h"
#include "tests/support/chromium_view.h"

namespace {

constexpr int32_t kSetupMs = 60000; // a hang guard

using Evaluation = ChromiumEvaluation;

// Plays the page's server: answers paused requests from a table of bodies
// by path, fails "/refused", and keeps what it saw.
struct Page {
  std::vector<std::pair<std::string, std::string>> files; // path, body
  std::vector<std::string> paused;                          // "METHOD url"
  std::string last_body;
  std::vector<std::string> frames; // "parent-empty? url"
  std::vector<std::string> reports;
  bool report_seen = false;
  int gone = -1;
  bool gone_seen = false;
};

void OnPaused(void *context, BrowserHost *host, const BrowserHostRequest *r) {
  auto *page = static_cast<Page *>(context);
  page->paused.push_back(std::string(r->method) + " " + r->url);
  std::string path = r->url;
  path = path.substr(path.find('/', strlen("https://")));
  if (r->body_length > 0) page->last_body.assign(reinterpret_cast<const char *>(r->body), r->body_length);
  if (path == "/refused") {
    host->ops->Fail(host, r->request_id, "AccessDenied");
    return;
  }
  if (path == "/bad-header") {
    // A line break in a value, which the protocol refuses.
    std::string long_value(9000, 'v');
    const BrowserHostHeader answer[] = {{"X-Long", long_value.c_str()}, {"X-Bad", "a\r\nb"}};
    host->ops->Fulfill(host, r->request_id, 200, nullptr, answer, 2, "body", 4);
    return;
  }
  if (path == "/long-header") {
    std::string long_value(9000, 'v');
    long_value += "\xff\xc3";
    const BrowserHostHeader answer[] = {{"X-Long", long_value.c_str()}};
    host->ops->Fulfill(host, r->request_id, 200, nullptr, answer, 1, "a\0b", 3);
    return;
  }
  if (path == "/echo") {
    std::string copy = std::to_string(r->body_length);
    const BrowserHostHeader answer[] = {{"Content-Type", "text/plain"}, {"X-Length", copy.c_str()}};
    host->ops->Fulfill(host, r->request_id, 201, "Made", answer, 2, r->body, r->body_length);
    return;
  }
  for (const auto &f : page->files) {
    if (f.first == path) {
      const BrowserHostHeader headers[] = {{"Content-Type", "text/html; charset=utf-8"}};
      host->ops->Fulfill(host, r->request_id, 200, nullptr, headers, 1, f.second.data(),
                         static_cast<int64_t>(f.second.size()));
      return;
    }
  }
  host->ops->Fulfill(host, r->request_id, 404, nullptr, nullptr, 0, nullptr, 0);
}

void OnFrame(void *context, BrowserHost *, const BrowserHostFrame *f) {
  auto *page = static_cast<Page *>(context);
  page->frames.push_back(std::string(*f->parent_id == '\0' ? "top " : "sub ") + f->url);
}

void OnBinding(void *context, BrowserHost *, const char *name, const char *payload) {
  auto *page = static_cast<Page *>(context);
  page->reports.push_back(std::string(name) + ":" + payload);
  page->report_seen = true;
}

void OnGone(void *context, BrowserHost *, int32_t reason) {
  auto *page = static_cast<Page *>(context);
  page->gone = reason;
  page->gone_seen = true;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(chromium_.started());
    host_ = BrowserHostCdp_Create(chromium_.client(), "about:blank", kSetupMs);
    ASSERT_NE(host_, nullptr);
    BrowserHostEvents events{};
    events.OnRequestPaused = OnPaused;
    events.OnFrameNavigated = OnFrame;
    events.OnBindingCalled = OnBinding;
    events.OnGone = OnGone;
    BrowserHost_SetEvents(host_, &events, &page_);
  }
  void TearDown() override { BrowserHost_Release(&host_); }

  Evaluation Evaluate(const std::string &expression) {
    Evaluation e;
    EXPECT_TRUE(BrowserHost_Evaluate(host_, expression.c_str(), ChromiumView_OnEvaluated, &e));
    PumpUntil(e.done);
    return e;
  }
  // Serves the files at https://kvt.test/ and loads path; waits for the
  // page's first report.
  void LoadAndWaitReport(const std::string &path) {
    const BrowserHostPattern patterns[] = {{"https://kvt.test/*", "", "Request"}};
    ASSERT_TRUE(host_->ops->SetInterception(host_, patterns, 1, false));
    ASSERT_TRUE(host_->ops->AddBinding(host_, "report"));
    page_.report_seen = false;
    ASSERT_TRUE(BrowserHost_Load(host_, ("https://kvt.test" + path).c_str()));
    PumpUntil(page_.report_seen);
  }

  ChromiumPeer chromium_;
  BrowserHost *host_ = nullptr;
  Page page_;
};

TEST_F(HostTest, EvaluateGivesValuesTypesAndExceptions) {
  struct Case {
    const char *expression;
    bool ok;
    const char *type;
    const char *value;
  } cases[] = {
      {"'a' + \"\\\"\"", true, "string", "\"a\\\"\""},
      {"6 * 7", true, "number", "42"},
      {"({a: [1, 'x'], b: null})", true, "object", "{\"a\":[1,\"x\"],\"b\":null}"},
      {"Promise.resolve(true)", true, "boolean", "true"},
      {"0 / 0", true, "number", "NaN"},
      {"undefined", true, "undefined", "undefined"},
  };
  for (const Case &c : cases) {
    Evaluation e = Evaluate(c.expression);
    EXPECT_EQ(e.ok, c.ok) << c.expression;
    EXPECT_EQ(e.type, c.type) << c.expression;
    EXPECT_EQ(e.value, c.value) << c.expression;
  }
  Evaluation thrown = Evaluate("throw new TypeError('bad thing')");
  EXPECT_FALSE(thrown.ok);
  EXPECT_NE(thrown.exception.find("TypeError: bad thing"), std::string::npos) << thrown.exception;

  char agent[512];
  ASSERT_TRUE(host_->ops->GetUserAgent(host_, agent, sizeof agent));
  EXPECT_NE(std::string(agent).find("Chrome/"), std::string::npos) << agent;
}

// A page served by interception posts bytes with NUL and non-ASCII to a
// fulfilled answer, fetches a refused URL, and frames a sub-document.
TEST_F(HostTest, InterceptionFulfilsFailsAndCarriesBodies) {
  page_.files = {
      {"/index.html",
       "<iframe src='/sub.html'></iframe><script>"
       "(async () => {"
       "  const body = new Uint8Array([0x61, 0, 0xff, 0xc3, 0xa9]);"
       "  const r = await fetch('/echo', {method: 'POST', body});"
       "  const back = new Uint8Array(await r.arrayBuffer());"
       "  const big = await fetch('/echo', {method: 'POST', body: 'x'.repeat(3 << 20)});"
       "  const bigLength = (await big.text()).length;"
       "  let refused = 'no';"
       "  try { await fetch('/refused'); } catch (e) { refused = 'yes'; }"
       "  report([r.status, r.statusText, r.headers.get('X-Length'), back.join('.'), refused,"
       "          big.headers.get('X-Length'), bigLength].join(' '));"
       "})();</script>"},
      {"/sub.html", "<p>sub</p>"},
  };
  LoadAndWaitReport("/index.html");
  ASSERT_EQ(page_.reports.size(), 1u);
  EXPECT_EQ(page_.reports[0], "report:201 Made 5 97.0.255.195.169 yes 3145728 3145728");
  EXPECT_EQ(page_.last_body, std::string(3 << 20, 'x'));
  bool top = false, sub = false;
  for (const std::string &f : page_.frames) {
    top = top || f == "top https://kvt.test/index.html";
    sub = sub || f == "sub https://kvt.test/sub.html";
  }
  EXPECT_TRUE(top);
  EXPECT_TRUE(sub);
}

// An answer the protocol refuses fails the request instead of leaving the
// page waiting; a 9000-byte header value and a body with NUL arrive.
TEST_F(HostTest, RefusedAnswerFailsTheRequest) {
  page_.files = {{"/headers.html",
                  "<script>(async () => {"
                  "  let bad = 'answered';"
                  "  try { await fetch('/bad-header'); } catch (e) { bad = 'failed'; }"
                  "  const r = await fetch('/long-header');"
                  "  const body = await r.text();"
                  "  report([bad, r.headers.get('X-Long').length, body.length].join(' '));"
                  "})();</script>"}};
  LoadAndWaitReport("/headers.html");
  ASSERT_EQ(page_.reports.size(), 1u);
  // The two bytes that are no UTF-8 travel as U+FFFD each, which the page
  // reads as its three UTF-8 bytes (header values are byte strings).
  EXPECT_EQ(page_.reports[0], "report:failed 9006 3");
}

// Pointer and key input reach the page's elements.
TEST_F(HostTest, MouseAndKeysReachThePage) {
  page_.files = {{"/input.html",
                  "<input id=i style='position:absolute;left:0;top:0;width:200px;height:40px'>"
                  "<script>const i = document.getElementById('i');"
                  "i.addEventListener('focus', () => report('focused'));"
                  "i.addEventListener('input', () => report('value ' + i.value));"
                  "report('ready');</script>"}};
  ASSERT_TRUE(host_->ops->SetSize(host_, 400, 300, 1.0));
  LoadAndWaitReport("/input.html");
  ASSERT_EQ(page_.reports.back(), "report:ready");
  page_.report_seen = false;
  for (const char *type : {"mousePressed", "mouseReleased"}) {
    BrowserHostMouse m{type, 50, 20, 0, "left", 1, 1, 0, 0};
    ASSERT_TRUE(host_->ops->SendMouse(host_, &m));
  }
  PumpUntil(page_.report_seen);
  EXPECT_EQ(page_.reports.back(), "report:focused");
  page_.report_seen = false;
  BrowserHostKey down{"keyDown", 0, 0x45, 0, "\xc3\xa9", "\xc3\xa9", "KeyE", 0, false};
  BrowserHostKey up{"keyUp", 0, 0x45, 0, "", "\xc3\xa9", "KeyE", 0, false};
  ASSERT_TRUE(host_->ops->SendKey(host_, &down));
  ASSERT_TRUE(host_->ops->SendKey(host_, &up));
  PumpUntil(page_.report_seen);
  EXPECT_EQ(page_.reports.back(), "report:value \xc3\xa9");
  EXPECT_TRUE(host_->ops->EditCommand(host_, "selectAll"));
  EXPECT_FALSE(host_->ops->EditCommand(host_, "format-disk"));
  // Input reaches the page through the browser's input queue, an evaluation
  // straight through the renderer: the selection may trail the answer.
  std::string selection;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (selection != "\"0:1\"" && std::chrono::steady_clock::now() < limit)
    selection = Evaluate("i.selectionStart + ':' + i.selectionEnd").value;
  EXPECT_EQ(selection, "\"0:1\"");
}

// Closing the page reports it gone; a killed browser ends a waiting
// evaluation with "closed" and reports the exit.
TEST_F(HostTest, GoneWhenClosedOrKilled) {
  Evaluation forever;
  ASSERT_TRUE(BrowserHost_Evaluate(host_, "new Promise(() => {})", ChromiumView_OnEvaluated, &forever));
  chromium_.Kill();
  PumpUntil(page_.gone_seen);
  EXPECT_EQ(page_.gone, BROWSERHOST_GONE_EXITED);
  EXPECT_TRUE(forever.done);
  EXPECT_EQ(forever.exception, "closed");
  EXPECT_FALSE(BrowserHost_Load(host_, "about:blank"));
}

// A send on a connection that just broke ends the page inside the call;
// the owner hears of it from the main loop after the call has returned,
// never from inside it, where its handler could free what the caller of
// that call still uses. The browser's end is a socket closed here, so that
// the send finds it closed whatever the timing.
TEST(HostOnBrokenConnectionTest, APageEndingInsideACallIsReportedAfterTheCall) {
  for (bool release_first : {false, true}) {
    SCOPED_TRACE(release_first ? "released before the report" : "reported");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    CdpClient *client = Cdp_Create(fds[0]);
    BrowserHost *host = BrowserHostCdp_Adopt(client, "target", "session");
    ASSERT_NE(host, nullptr);
    Page page;
    BrowserHostEvents events{};
    events.OnGone = OnGone;
    BrowserHost_SetEvents(host, &events, &page);
    close(fds[1]);
    EXPECT_FALSE(host->ops->Call(host, "Page.bringToFront", nullptr, nullptr, nullptr));
    EXPECT_FALSE(page.gone_seen);
    EXPECT_FALSE(BrowserHost_Load(host, "about:blank"));
    if (release_first) {
      // A released host reports nothing: the queued report goes with it.
      BrowserHost_Release(&host);
      bool drained = false;
      g_idle_add_full(G_PRIORITY_LOW, [](gpointer flag) {
        *static_cast<bool *>(flag) = true;
        return G_SOURCE_REMOVE;
      }, &drained, nullptr);
      PumpUntil(drained);
      EXPECT_FALSE(page.gone_seen);
    } else {
      PumpUntil(page.gone_seen);
      EXPECT_EQ(page.gone, BROWSERHOST_GONE_EXITED);
      BrowserHost_Release(&host);
    }
    Cdp_Release(&client);
  }
}

// A renderer that crashes ends the page with CRASHED; the browser lives on.
TEST_F(HostTest, CrashedRendererReportsCrashed) {
  ASSERT_TRUE(host_->ops->Call(host_, "Page.crash", nullptr, nullptr, nullptr));
  PumpUntil(page_.gone_seen);
  EXPECT_EQ(page_.gone, BROWSERHOST_GONE_CRASHED);
  EXPECT_FALSE(BrowserHost_Evaluate(host_, "1", ChromiumView_OnEvaluated, nullptr));
  EXPECT_TRUE(Cdp_IsOpen(chromium_.client()));
}

// Against a real server on 127.0.0.1: a response-stage pause sees the
// server's status and headers and continues with rewritten ones; Basic
// challenges arrive with their realm, a wrong answer is asked again, the
// right one loads the page.
struct ServerPage {
  std::string request_stage_url;
  int response_status = 0;
  std::string response_header;
  std::vector<std::string> realms;
  int challenges = 0;
};

void OnServerPaused(void *context, BrowserHost *host, const BrowserHostRequest *r) {
  auto *page = static_cast<ServerPage *>(context);
  if (!r->response_stage) {
    page->request_stage_url = r->url;
    host->ops->Continue(host, r->request_id);
    return;
  }
  page->response_status = r->status_code;
  const char *test = BrowserHost_FindHeader(r->response_headers, r->response_header_count, "x-test");
  page->response_header = test != nullptr ? test : "";
  const BrowserHostHeader headers[] = {{"Content-Type", "text/plain"}, {"X-Test", "rewritten"}};
  host->ops->ContinueResponse(host, r->request_id, 0, headers, 2);
}

void OnChallenge(void *context, BrowserHost *host, const BrowserHostAuth *auth) {
  auto *page = static_cast<ServerPage *>(context);
  page->realms.push_back(std::string(auth->proxy ? "proxy " : "server ") + auth->realm);
  bool first = page->challenges++ == 0;
  host->ops->AnswerAuth(host, auth->request_id, BROWSERHOST_AUTH_PROVIDE, "user",
                        first ? "wrong" : "pass");
}

TEST(HostCdp, ResponseStageRewriteAndAuthAnswers) {
  HttpTestServer server;
  server.SetHandler([](const HttpTestRequest &request) {
    HttpTestResponse r;
    if (request.target == "/data") {
      r.headers = {{"Content-Type", "text/plain"}, {"X-Test", "original"}};
      r.body = "data";
    } else if (request.Header("Authorization") == "Basic dXNlcjpwYXNz") { // user:pass
      r.headers = {{"Content-Type", "text/html"}};
      r.body = "<p>secret ok</p>";
    } else {
      r.status = 401;
      r.headers = {{"WWW-Authenticate", "Basic realm=\"kvt realm\""}, {"Content-Type", "text/plain"}};
      r.body = "no";
    }
    return r;
  });
  ChromiumPeer chromium;
  ASSERT_TRUE(chromium.started());
  BrowserHost *host = BrowserHostCdp_Create(chromium.client(), nullptr, kSetupMs);
  ASSERT_NE(host, nullptr);
  ServerPage page;
  BrowserHostEvents events{};
  events.OnRequestPaused = OnServerPaused;
  events.OnAuthRequired = OnChallenge;
  BrowserHost_SetEvents(host, &events, &page);
  std::string base = server.Url("");
  std::string data_pattern = base + "/data";
  std::string secret_pattern = base + "/secret";
  const BrowserHostPattern patterns[] = {{data_pattern.c_str(), "", "Response"},
                                         {secret_pattern.c_str(), "", "Request"}};
  ASSERT_TRUE(host->ops->SetInterception(host, patterns, 2, true));
  Evaluation loaded;
  ASSERT_TRUE(BrowserHost_Load(host, server.Url("/secret").c_str()));
  // The load is done once the page shows the secret.
  for (int i = 0; i < 600 && loaded.value != "\"secret ok\""; i++) {
    loaded = Evaluation{};
    ASSERT_TRUE(BrowserHost_Evaluate(
        host, "new Promise(r => setTimeout(() => r(document.body ? document.body.textContent : ''), 50))",
        ChromiumView_OnEvaluated, &loaded));
    PumpUntil(loaded.done);
  }
  EXPECT_EQ(loaded.value, "\"secret ok\"");
  EXPECT_EQ(page.request_stage_url, server.Url("/secret"));
  ASSERT_EQ(page.realms.size(), 2u);
  EXPECT_EQ(page.realms[0], "server kvt realm");

  Evaluation fetched;
  ASSERT_TRUE(BrowserHost_Evaluate(
      host, "fetch('/data').then(r => r.status + ' ' + r.headers.get('X-Test'))", ChromiumView_OnEvaluated,
      &fetched));
  PumpUntil(fetched.done);
  EXPECT_EQ(fetched.value, "\"200 rewritten\"");
  EXPECT_EQ(page.response_status, 200);
  EXPECT_EQ(page.response_header, "original");
  BrowserHost_Release(&host);
}

TEST(HostCdp, CloseReportsClosed) {
  ChromiumPeer chromium;
  ASSERT_TRUE(chromium.started());
  BrowserHost *host = BrowserHostCdp_Create(chromium.client(), "about:blank", kSetupMs);
  ASSERT_NE(host, nullptr);
  Page page;
  BrowserHostEvents events{};
  events.OnGone = OnGone;
  BrowserHost_SetEvents(host, &events, &page);
  ASSERT_TRUE(host->ops->Close(host));
  PumpUntil(page.gone_seen);
  EXPECT_EQ(page.gone, BROWSERHOST_GONE_CLOSED);
  BrowserHost_Release(&host);
  EXPECT_TRUE(Cdp_IsOpen(chromium.client()));
}

} // namespace
