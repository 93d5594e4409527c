// Chromium's authentication questions answered through the challenge broker:
// a python3 http.server that asks for Basic credentials, and tinyproxy with
// BasicAuth in front of a name that never resolves. The view navigates
// straight to the server; a stand-in prompt answers.
#include "browser/cef/authcredentials.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "browser/cef/browserhost.h"
#include "browser/cef/resourceloader.h"
#include "browser/linux/browserhost-cdp.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "tests/support/challenge_ui.h"
#include "tests/support/chromium_peer.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/python_tool.h"
#include "tests/support/script_window.h"
#include "tests/support/chromium_view.h"

extern "C" const char *__lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libsecret-1.so\n";
}

namespace {

constexpr int32_t kSetupMs = 60000; // a hang guard

// Basic "alice:wonder" opens "/secret"; every other answer is 401.
const char kBasicServer[] = R"(
import base64, http.server, sys
expected = "Basic " + base64.b64encode(b"alice:wonder").decode()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.headers.get("Authorization") == expected:
            body, status = b"<html><body>secret ok</body></html>", 200
        else:
            body, status = b"<html><body>denied</body></html>", 401
        self.send_response(status)
        if status == 401:
            self.send_header("WWW-Authenticate", 'Basic realm="files"')
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

using Evaluation = ChromiumEvaluation;

void OnLoadFinished(void *context, BrowserHost *) { *static_cast<int *>(context) += 1; }

class ChromiumAuthTest : public ::testing::Test {
protected:
  explicit ChromiumAuthTest(const std::vector<std::string> &switches = {}) : chromium_(switches) {}
  void SetUp() override {
    // No Secret Service: the stored-login look-up answers at once with nothing.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kvt-bus", 1);
    ASSERT_TRUE(ScriptRuntime_Start());
    ui_ = new ChallengeUi();
    ASSERT_TRUE(chromium_.started());
    host_ = BrowserHostCdp_Create(chromium_.client(), "about:blank", kSetupMs);
    ASSERT_NE(host_, nullptr);
    BrowserHostEvents events{};
    events.OnRequestPaused = ResourceLoader_OnRequestPaused;
    events.OnAuthRequired = AuthCredentials_OnAuthRequired;
    events.OnLoadFinished = OnLoadFinished;
    BrowserHost_SetEvents(host_, &events, &loads_);
    ASSERT_TRUE(ResourceLoader_Attach(host_));
  }
  void TearDown() override {
    // The owner's clean-up: questions first, then the host they name.
    AuthCredentials_Clear();
    BrowserHost_Release(&host_);
    delete ui_;
    ScriptRuntime_Stop();
  }
  // Turns of the main loop and of the program's queues until done holds or
  // a minute went by (a hang guard, not a measurement); done's answer.
  bool PumpUntil(const std::function<bool()> &done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < end) {
      bool busy = g_main_context_iteration(nullptr, false);
      EventQueue_Flush(nullptr);
      NotificationCenter_Process();
      if (!busy) usleep(1000);
    }
    return done();
  }
  std::string Body() {
    Evaluation e;
    EXPECT_TRUE(BrowserHost_Evaluate(host_, "document.body ? document.body.textContent : ''",
                                     ChromiumView_OnEvaluated, &e));
    EXPECT_TRUE(PumpUntil([&] { return e.done; }));
    return e.value;
  }

  ChallengeUi *ui_ = nullptr;
  ChromiumPeer chromium_;
  BrowserHost *host_ = nullptr;
  int loads_ = 0;
};

TEST_F(ChromiumAuthTest, AServerPromptsAgainAfterAWrongAnswer) {
  PythonServer server;
  ASSERT_TRUE(server.Start({"-c", kBasicServer}));
  ASSERT_TRUE(BrowserHost_Load(host_, server.Url("/secret").c_str()));
  ASSERT_TRUE(PumpUntil([&] { return ui_->prompts.size() == 1; }));
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(ui_->prompts[0].texts.at("filter"), "webgetserver");
  EXPECT_EQ(ui_->prompts[0].numbers.at("type"), 0);
  EXPECT_EQ(ui_->prompts[0].texts.at("host"), host);
  EXPECT_EQ(ui_->prompts[0].texts.at("realm"), "files");
  ui_->Answer(0, "alice", "wrong");
  ASSERT_TRUE(PumpUntil([&] { return ui_->prompts.size() == 2; }));
  EXPECT_EQ(ui_->prompts[1].texts.at("host"), host);
  ui_->Answer(1, "alice", "wonder");
  ASSERT_TRUE(PumpUntil([&] { return loads_ > 0; }));
  EXPECT_EQ(Body(), "\"secret ok\"");
  EXPECT_EQ(AuthCredentials_GetPendingCount(), 0);
}

TEST_F(ChromiumAuthTest, CancellingFailsTheLoad) {
  PythonServer server;
  ASSERT_TRUE(server.Start({"-c", kBasicServer}));
  ASSERT_TRUE(BrowserHost_Load(host_, server.Url("/secret").c_str()));
  ASSERT_TRUE(PumpUntil([&] { return ui_->prompts.size() == 1; }));
  ui_->Cancel(0);
  ASSERT_TRUE(PumpUntil([&] { return loads_ > 0; }));
  // What shows is the server's refusal, and nobody is asked again.
  EXPECT_EQ(Body(), "\"denied\"");
  EXPECT_EQ(ui_->prompts.size(), 1u);
  EXPECT_EQ(AuthCredentials_GetPendingCount(), 0);
}

class ChromiumProxyAuthTest : public ChromiumAuthTest {
protected:
  ChromiumProxyAuthTest()
      : ChromiumAuthTest({"--proxy-server=" + ProxyPeers::Proxy(ProxyPeers::Get().tinyproxy_basic)}) {}
};

TEST_F(ChromiumProxyAuthTest, AProxyAsksWithItsHostAndPort) {
  ASSERT_TRUE(ProxyPeers::Get().ready) << ProxyPeers::Get().failure;
  ASSERT_TRUE(BrowserHost_Load(host_, "http://kvt-origin.invalid/"));
  ASSERT_TRUE(PumpUntil([&] { return ui_->prompts.size() == 1; }));
  EXPECT_EQ(ui_->prompts[0].texts.at("filter"), "webgetproxy");
  EXPECT_EQ(ui_->prompts[0].numbers.at("type"), 1);
  EXPECT_EQ(ui_->prompts[0].texts.at("host"),
            "127.0.0.1:" + std::to_string(ProxyPeers::Get().tinyproxy_basic));
  ui_->Answer(0, kPeerUser, kPeerPassword);
  // Past the proxy the name does not resolve: tinyproxy's own error page,
  // never a second question.
  ASSERT_TRUE(PumpUntil([&] { return loads_ > 0; }));
  EXPECT_EQ(ui_->prompts.size(), 1u);
  EXPECT_EQ(AuthCredentials_GetPendingCount(), 0);
}

} // namespace
