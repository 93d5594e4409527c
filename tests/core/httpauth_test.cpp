// HTTP authentication of pooled requests: squid asks for proxy credentials
// with Basic (basic_ncsa_auth), Digest (digest_file_auth), NTLM
// (ntlm_fake_auth) or all three, tinyproxy with BasicAuth; nginx's
// auth_basic and squid as an accelerator ask as a server. The challenge
// broker runs with a stand-in user interface that answers its prompts.
#include "core/httpauth.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/ioworker.h"
#include "core/linux/platform-proxy.h"
#include "core/webrequest.h"
#include "tests/support/challenge_ui.h"
#include "tests/support/server_trust.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/webpool_harness.h"

extern "C" const char *__lsan_default_suppressions() {
  // One pattern per line, each ended by a newline. A leak is dropped when a frame of its
  // allocation stack matches, so leaks with no frame in these libraries still fail the run.
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libsecret-1.so\n";
}

namespace {

// ---- Pieces without a network --------------------------------------------------------

TEST(HttpAuthScheme, TheStrongestSchemeATypedPasswordCanAnswer) {
  struct Case {
    // A mask of libcurl's CURLAUTH_ bits. The expected choice is one bit of that mask, or 0 when
    // no offered scheme can be used.
    unsigned long offered;
    unsigned long chosen;
  } cases[] = {
      {CURLAUTH_BASIC, CURLAUTH_BASIC},
      {CURLAUTH_BASIC | CURLAUTH_DIGEST, CURLAUTH_DIGEST},
      {CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM, CURLAUTH_NTLM},
      {CURLAUTH_NEGOTIATE | CURLAUTH_BASIC, CURLAUTH_BASIC}, // a ticket is not a password
      {CURLAUTH_NEGOTIATE, CURLAUTH_NEGOTIATE},
      {CURLAUTH_NTLM_WB | CURLAUTH_BASIC, CURLAUTH_BASIC},   // never through winbind
      {CURLAUTH_DIGEST_IE | CURLAUTH_DIGEST, CURLAUTH_DIGEST},
      {CURLAUTH_BEARER, 0},
      {CURLAUTH_NTLM_WB, 0},
      {0, 0},
  };
  // For example, Basic, Digest and NTLM together are 1 | 2 | 8 = 11, and the choice is NTLM, 8. A
  // failure prints the mask in hex, here as b.
  for (const Case &c : cases)
    EXPECT_EQ(HttpAuth_ChooseScheme(c.offered), c.chosen) << std::hex << c.offered;
}

// Used by the tests that need no peers. The members are destroyed in reverse order, so the harness
// outlives the user interface.
class AuthObjects : public ::testing::Test {
protected:
  WebPoolHarness harness_;
  ChallengeUi ui_;
};

TEST_F(AuthObjects, ChallengeHeadersAreReadByTheirFirstLine) {
  struct Case {
    const char *block;
    bool proxy;
    // 0 when the challenge can be answered, 981 when the block has no challenge header for this
    // side (server or proxy), 982 when the first such header names no usable scheme.
    int32_t result;
    uint32_t flag;
    // A null pointer leaves the realm unchecked, for the row where only the scheme matters.
    const char *realm;
  } cases[] = {
      {"WWW-Authenticate: Basic realm=\"files\"\r\n", false, 0, HTTPAUTH_FLAG_BASIC, "files"},
      {"www-authenticate: basic realm=files\r\n", false, 0, HTTPAUTH_FLAG_BASIC, "files"},
      {"WWW-Authenticate: Digest realm=\"d\", nonce=\"n\", qop=\"auth\"\r\n", false, 0,
       HTTPAUTH_FLAG_DIGEST, "d"},
      {"WWW-Authenticate: NTLM\r\n", false, 0, HTTPAUTH_FLAG_NTLM, ""},
      {"WWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic realm=\"b\"\r\n", false, 0,
       HTTPAUTH_FLAG_NEGOTIATE, ""},
      // Only the first header counts, even when a later one could be answered.
      {"WWW-Authenticate: Bearer realm=\"api\"\r\nWWW-Authenticate: Basic realm=\"b\"\r\n", false,
       982, 0, ""},
      {"Proxy-Authenticate: Basic realm=\"p\"\r\n", false, 981, 0, ""},
      {"Proxy-Authenticate: Basic realm=\"p\"\r\n", true, 0, HTTPAUTH_FLAG_BASIC, "p"},
      {"Content-Type: text/plain\r\n", true, 981, 0, ""},
      // Garbled values: nothing read outside the value, no realm invented.
      {"WWW-Authenticate: Basic realm=\"unterminated\r\n", false, 0, HTTPAUTH_FLAG_BASIC, nullptr},
      {"WWW-Authenticate: Basic\r\n", false, 0, HTTPAUTH_FLAG_BASIC, ""},
      {"WWW-Authenticate: Bas\r\n", false, 982, 0, ""},
      {"WWW-Authenticate: \r\n", false, 982, 0, ""},
      {"WWW-Authenticate: Basic realm=\"a\"\r\nWWW-Authenticate: Basic realm=\"a\"\r\n", false, 0,
       HTTPAUTH_FLAG_BASIC, "a"},
  };
  for (const Case &c : cases) {
    // A fresh object for each row, so no realm or scheme flag can carry over from the row before.
    HttpAuth auth;
    HttpAuth_Construct(&auth, c.proxy);
    int32_t result = HttpAuth_Parse(&auth, c.block);
    EXPECT_EQ(result, c.result) << c.block;
    // The proxy bit is masked out so that the table can list the scheme flag alone for both server
    // and proxy rows. Failed rows expect no scheme flag at all.
    EXPECT_EQ(auth.flags & ~static_cast<uint32_t>(HTTPAUTH_FLAG_PROXY), c.flag) << c.block;
    if (c.realm != nullptr) {
      EXPECT_EQ(auth.realm, c.realm) << c.block;
    }
    // The checks above are all EXPECT, which doesn't return, so a failing row still gets here and
    // releases its object.
    HttpAuth_Destruct(&auth);
  }
}

// The limit lies between 511 characters, which are kept whole, and 512, which turn the entire
// challenge into 982 instead of a shortened realm.
TEST_F(AuthObjects, ARealmTooLongToKeepIsNotSupported) {
  HttpAuth auth;
  HttpAuth_Construct(&auth, false);
  std::string fits = "WWW-Authenticate: Basic realm=\"" + std::string(511, 'r') + "\"\r\n";
  EXPECT_EQ(HttpAuth_Parse(&auth, fits), 0);
  EXPECT_EQ(auth.realm.size(), 511u);
  std::string over = "WWW-Authenticate: Basic realm=\"" + std::string(512, 'r') + "\"\r\n";
  EXPECT_EQ(HttpAuth_Parse(&auth, over), 982);
  // Far past the limit and with another scheme, to show that the length rule isn't tied to Basic
  // or to the first byte too many.
  std::string far_over = "WWW-Authenticate: Digest realm=\"" + std::string(20000, 'r') + "\"\r\n";
  EXPECT_EQ(HttpAuth_Parse(&auth, far_over), 982);
  HttpAuth_Destruct(&auth);
}

TEST_F(AuthObjects, HostsAndRequestsKeepOrForgetWhatTheyShould) {
  HttpAuth auth;
  HttpAuth_Construct(&auth, false);
  // The object can be looked up by its id while it lives; the id is 32 characters long.
  EXPECT_EQ(Class_ConvertFromInstanceId(auth.instance_id), &auth);
  EXPECT_EQ(std::string(auth.instance_id).size(), 32u);
  // The host has to be set before the realm and password, because moving to a different host
  // clears both.
  HttpAuth_SetHost(&auth, "a.test:8080");
  auth.realm = "r";
  HttpAuth_SetCredentials(&auth, "alice", "pw");
  HttpAuth_SetHost(&auth, "A.TEST:8080"); // same host
  EXPECT_EQ(auth.realm, "r");
  EXPECT_EQ(auth.password, "pw");
  // Realm and password belong to one host and must not follow the object to another. The
  // comparison ignores case, so only this call counts as a change.
  HttpAuth_SetHost(&auth, "b.test:8080");
  EXPECT_EQ(auth.realm, "");
  EXPECT_EQ(auth.password, "");
  EXPECT_EQ(auth.username, "alice"); // the user name stays
  EXPECT_STREQ(HttpAuth_GetHeaderName(auth.flags), "WWW-Authenticate");
  HttpAuth_SetProxy(&auth, true);
  EXPECT_STREQ(HttpAuth_GetHeaderName(auth.flags), "Proxy-Authenticate");
  HttpAuth_Destruct(&auth);
  EXPECT_EQ(Class_ConvertFromInstanceId(auth.instance_id), nullptr);

  // A request's server object forgets realm and password with a new host.
  auto request = harness_.Make("http://127.0.0.2:1/a");
  // Preparing for a 401 is what gives the request its server object, with the host taken from the
  // URL. ASSERT is needed because the next lines dereference that object.
  ASSERT_TRUE(WebRequest_PrepareAuthChallenge(request.get(), 401));
  request->server_auth->realm = "files";
  HttpAuth_SetCredentials(request->server_auth, "alice", "wonder");
  EXPECT_EQ(request->server_auth->host, "127.0.0.2:1");
  WebRequest_SetUrl(request.get(), "http://127.0.0.3:2/b");
  EXPECT_EQ(request->server_auth->realm, "");
  EXPECT_EQ(request->server_auth->password, "");
  EXPECT_EQ(request->server_auth->host, "");
}

// ---- Against real peers ----------------------------------------------------------------

class Authentication : public ::testing::Test {
protected:
  void SetUp() override {
    peers_ = &ProxyPeers::Get();
    if (!peers_->ready) GTEST_SKIP() << "peers did not start: " << peers_->failure;
    // libcurl takes proxies from these variables, so values inherited from the shell could send a
    // request somewhere other than the peer under test.
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) unsetenv(name);
    // No Secret Service: no stored login answers for the user.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kvt-bus", 1);
    // The flag is set only after this succeeds. TearDown also runs after a skipped or failed SetUp
    // and must not stop workers that were never started.
    ASSERT_TRUE(IOWorker_Init());
    workers_ = true;
  }
  void TearDown() override {
    // The override outlives the request that needed it, so it is cleared here to keep it out of
    // the next test.
    PlatformProxy_SetOverride(nullptr);
    // Requests are locals of the test bodies, so they are already destroyed when the workers stop.
    if (workers_) IOWorker_Uninit();
  }
  std::unique_ptr<WebRequest> Start(const std::string &url, int proxy_port = 0,
                                    bool trust_test_ca = false) {
    // Port 0 passes null, which also removes the proxy left by an earlier Start in the same test.
    PlatformProxy_SetOverride(proxy_port != 0 ? ProxyPeers::Proxy(proxy_port).c_str() : nullptr);
    auto request = harness_.Make(url);
    request->log.log_level = 0;
    // EXPECT, because a fatal assertion can't be used in a function that returns a value.
    EXPECT_TRUE(request->Submit());
    // The origin's test CA becomes WebGet's server store for the test.
    if (trust_test_ca && !trust_) trust_ = std::make_unique<ServerTrust>(peers_->ca_path);
    return request;
  }
  // n is the total number of prompts in the test, not the number of new ones. Completion also ends
  // the wait, so a request that finishes unasked fails at once instead of running into the
  // timeout; the second size check tells the two endings apart.
  bool WaitForPrompt(size_t n, WebRequest *request) {
    return harness_.PumpUntil(
        [&] { return ui_.prompts.size() >= n || harness_.Completions(request) > 0; }) &&
           ui_.prompts.size() >= n;
  }
  bool Finish(WebRequest *request) { return harness_.RunToCompletion({request}); }
  static std::string Host(int port) { return "127.0.0.1:" + std::to_string(port); }

  WebPoolHarness harness_;
  ChallengeUi ui_;
  ProxyPeers *peers_ = nullptr;
  // Stays null until a Start asks for the test CA, then lasts until the fixture is destroyed.
  std::unique_ptr<ServerTrust> trust_;
  bool workers_ = false;
};

TEST_F(Authentication, ProxySchemesOfSquidAndTinyproxy) {
  struct Case {
    const char *name;
    int port;
    const char *realm;
    unsigned long offered;
  } cases[] = {
      {"squid basic_ncsa_auth", peers_->squid_basic, "proxyrealm", CURLAUTH_BASIC},
      {"squid digest_file_auth", peers_->squid_digest, "digestrealm", CURLAUTH_DIGEST},
      {"squid ntlm_fake_auth", peers_->squid_ntlm, "", CURLAUTH_NTLM},
      {"tinyproxy BasicAuth", peers_->tinyproxy_basic, "Tinyproxy", CURLAUTH_BASIC},
  };
  for (const Case &c : cases) {
    // The list keeps the prompts of earlier rows. With one prompt per row, the third row starts
    // with before = 2, waits for a total of 3 and answers index 2.
    size_t before = ui_.prompts.size();
    auto request = Start(peers_->Origin("/hello.txt"), c.port);
    ASSERT_TRUE(WaitForPrompt(before + 1, request.get())) << c.name;
    const ChallengePrompt &prompt = ui_.prompts[before];
    EXPECT_EQ(prompt.texts.at("filter"), "webgetproxy") << c.name;
    // Type 1 marks a proxy prompt; the server prompts further down have type 0.
    EXPECT_EQ(prompt.numbers.at("type"), 1) << c.name;
    EXPECT_EQ(prompt.numbers.at("attempt"), 0) << c.name;
    EXPECT_EQ(prompt.texts.at("host"), Host(c.port)) << c.name;
    EXPECT_EQ(prompt.texts.at("realm"), c.realm) << c.name;
    EXPECT_EQ(prompt.texts.at("username"), "") << c.name;
    EXPECT_FALSE(prompt.has_password) << c.name;
    long offered = 0;
    // Read while the request is waiting on its prompt, so the mask comes from the unanswered 407.
    curl_easy_getinfo(request->handle, CURLINFO_PROXYAUTH_AVAIL, &offered);
    EXPECT_EQ(static_cast<unsigned long>(offered), c.offered) << c.name;
    ui_.Answer(before, kPeerUser, kPeerPassword);
    ASSERT_TRUE(Finish(request.get())) << c.name;
    EXPECT_EQ(WebPoolHarness::Error(request.get()), 0) << c.name;
    EXPECT_EQ(WebRequest_GetStatus(request.get()), 200) << c.name;
    EXPECT_EQ(WebPoolHarness::Body(request.get()), "hello through the proxy\n") << c.name;
  }
}

TEST_F(Authentication, WithAllThreeOfferedNtlmIsUsed) {
  auto request = Start(peers_->Origin("/hello.txt"), peers_->squid_all);
  ASSERT_TRUE(WaitForPrompt(1, request.get()));
  long offered = 0;
  curl_easy_getinfo(request->handle, CURLINFO_PROXYAUTH_AVAIL, &offered);
  EXPECT_EQ(static_cast<unsigned long>(offered), CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM);
  // The fake NTLM helper takes any password; Basic and Digest would refuse
  // this one, so the success shows which scheme ran.
  ui_.Answer(0, kPeerUser, "not-the-password");
  ASSERT_TRUE(Finish(request.get()));
  EXPECT_EQ(WebRequest_GetStatus(request.get()), 200);
  // A single prompt means the first answer was accepted, with no fallback to a scheme that would
  // have refused it.
  EXPECT_EQ(ui_.prompts.size(), 1u);
}

TEST_F(Authentication, AWrongPasswordPromptsAgainAsASecondAttempt) {
  auto request = Start(peers_->Origin("/hello.txt"), peers_->squid_basic);
  ASSERT_TRUE(WaitForPrompt(1, request.get()));
  ui_.Answer(0, kPeerUser, "wrong");
  // The first prompt still counts, so the second one is awaited as a total of 2 and found at index
  // 1.
  ASSERT_TRUE(WaitForPrompt(2, request.get()));
  EXPECT_EQ(ui_.prompts[1].numbers.at("attempt"), 1);
  EXPECT_EQ(ui_.prompts[1].texts.at("username"), kPeerUser);
  EXPECT_FALSE(ui_.prompts[1].has_password); // page scripts never see it
  ui_.Answer(1, kPeerUser, kPeerPassword);
  ASSERT_TRUE(Finish(request.get()));
  EXPECT_EQ(WebRequest_GetStatus(request.get()), 200);
  // The refused round is not a completion: the caller hears of the request once, after the retry
  // succeeds.
  EXPECT_EQ(harness_.Completions(request.get()), 1);

  // A second request of the proxy is answered from the cache, no prompt.
  auto again = Start(peers_->Origin("/hello.txt"), peers_->squid_basic);
  // No WaitForPrompt here, since nobody would answer: a prompt would leave the request unfinished
  // and fail this line.
  ASSERT_TRUE(Finish(again.get()));
  EXPECT_EQ(WebRequest_GetStatus(again.get()), 200);
  EXPECT_EQ(ui_.prompts.size(), 2u);
}

TEST_F(Authentication, CancelGives972) {
  auto request = Start(peers_->Origin("/hello.txt"), peers_->squid_basic);
  ASSERT_TRUE(WaitForPrompt(1, request.get()));
  ui_.Cancel(0);
  ASSERT_TRUE(Finish(request.get()));
  EXPECT_EQ(WebPoolHarness::Error(request.get()), 972);
  EXPECT_EQ(harness_.Completions(request.get()), 1);
}

TEST_F(Authentication, A407ToARequestThatMayNotUseProxiesGives972WithoutAsking) {
  HttpTestServer server; // answers 407 itself, as a misconfigured origin might
  HttpTestResponse answer;
  answer.status = 407;
  answer.headers = {{"Proxy-Authenticate", "Basic realm=\"x\""}};
  server.SetResponse("/x", answer);
  auto request = harness_.Make(server.Url("/x"));
  // Set between Make and Submit, which is why this test doesn't go through Start.
  request->allow_proxy = false;
  ASSERT_TRUE(request->Submit());
  ASSERT_TRUE(Finish(request.get()));
  EXPECT_EQ(WebPoolHarness::Error(request.get()), 972);
  EXPECT_TRUE(ui_.prompts.empty());
}

TEST_F(Authentication, TheConnect407PathAsksAndTunnels) {
  auto request = Start(peers_->OriginTls("/hello.txt"), peers_->squid_basic, true);
  ASSERT_TRUE(WaitForPrompt(1, request.get()));
  int32_t extended = 0;
  // For an https URL the proxy refuses the CONNECT itself, so curl reports a failed transfer, not
  // a response. While the prompt is open the request holds that error, and the 407 is found in the
  // connect status.
  EXPECT_EQ(WebPoolHarness::Error(request.get(), &extended), 994);
  EXPECT_EQ(extended, CURLE_RECV_ERROR);
  EXPECT_EQ(WebRequest_GetConnectStatus(request.get()), 407);
  EXPECT_EQ(ui_.prompts[0].texts.at("host"), Host(peers_->squid_basic));
  ui_.Answer(0, kPeerUser, kPeerPassword);
  ASSERT_TRUE(Finish(request.get()));
  // The 994 from the first round must be gone once the tunnel is up.
  EXPECT_EQ(WebPoolHarness::Error(request.get()), 0);
  EXPECT_EQ(WebRequest_GetStatus(request.get()), 200);
  EXPECT_EQ(WebPoolHarness::Body(request.get()), "hello through the proxy\n");
}

TEST_F(Authentication, ServerSchemesOfNginxAndSquidAsAnAccelerator) {
  struct Case {
    const char *name;
    std::string url;
    std::string host;
    const char *realm;
    unsigned long offered;
    const char *body;
  } cases[] = {
      {"nginx auth_basic", peers_->Origin("/basic/secret.txt"),
       "127.0.0.2:" + std::to_string(peers_->origin_port), "files", CURLAUTH_BASIC,
       "basic secret\n"},
      {"squid accel digest", "http://127.0.0.1:" + std::to_string(peers_->squid_accel_digest) +
                                 "/hello.txt",
       Host(peers_->squid_accel_digest), "digestrealm", CURLAUTH_DIGEST,
       "hello through the proxy\n"},
      {"squid accel ntlm", "http://127.0.0.1:" + std::to_string(peers_->squid_accel_ntlm) +
                               "/hello.txt",
       Host(peers_->squid_accel_ntlm), "", CURLAUTH_NTLM, "hello through the proxy\n"},
  };
  for (const Case &c : cases) {
    size_t before = ui_.prompts.size();
    // No proxy port, so the 401 comes straight from the server and the offer is read from
    // HTTPAUTH_AVAIL, not PROXYAUTH_AVAIL.
    auto request = Start(c.url);
    ASSERT_TRUE(WaitForPrompt(before + 1, request.get())) << c.name;
    const ChallengePrompt &prompt = ui_.prompts[before];
    EXPECT_EQ(prompt.texts.at("filter"), "webgetserver") << c.name;
    EXPECT_EQ(prompt.numbers.at("type"), 0) << c.name;
    EXPECT_EQ(prompt.texts.at("host"), c.host) << c.name;
    EXPECT_EQ(prompt.texts.at("realm"), c.realm) << c.name;
    long offered = 0;
    curl_easy_getinfo(request->handle, CURLINFO_HTTPAUTH_AVAIL, &offered);
    EXPECT_EQ(static_cast<unsigned long>(offered), c.offered) << c.name;
    ui_.Answer(before, kPeerUser, kPeerPassword);
    ASSERT_TRUE(Finish(request.get())) << c.name;
    EXPECT_EQ(WebPoolHarness::Error(request.get()), 0) << c.name;
    EXPECT_EQ(WebRequest_GetStatus(request.get()), 200) << c.name;
    EXPECT_EQ(WebPoolHarness::Body(request.get()), c.body) << c.name;
  }
}

TEST_F(Authentication, NegotiateBesideBasicTakesBasic) {
  auto request = Start(peers_->Origin("/negotiate/secret.txt"));
  ASSERT_TRUE(WaitForPrompt(1, request.get()));
  long offered = 0;
  curl_easy_getinfo(request->handle, CURLINFO_HTTPAUTH_AVAIL, &offered);
  // The mask is 1 | 4 = 5. Basic is chosen from it because the prompt yields a password, which
  // can't answer Negotiate.
  EXPECT_EQ(static_cast<unsigned long>(offered), CURLAUTH_BASIC | CURLAUTH_NEGOTIATE);
  ui_.Answer(0, kPeerUser, kPeerPassword);
  ASSERT_TRUE(Finish(request.get()));
  EXPECT_EQ(WebRequest_GetStatus(request.get()), 200);
  EXPECT_EQ(WebPoolHarness::Body(request.get()), "negotiated\n");
}

TEST_F(Authentication, BearerOnlyAndOverLongRealmsFinishWith401Unasked) {
  LogCapture log(harness_.home.Join("log.txt"));
  for (const char *path : {"/bearer", "/longrealm/secret.txt"}) {
    auto request = Start(peers_->Origin(path));
    ASSERT_TRUE(Finish(request.get())) << path;
    // A 401 that can't be answered is delivered as an ordinary response with error 0, unlike the
    // 407 above that ends in 972.
    EXPECT_EQ(WebPoolHarness::Error(request.get()), 0) << path;
    EXPECT_EQ(WebRequest_GetStatus(request.get()), 401) << path;
  }
  EXPECT_TRUE(ui_.prompts.empty());
  // One line for each of the two paths: an unsupported scheme and an over-long realm give the same
  // code.
  EXPECT_EQ(log.Count("Challenge not answered (982)"), 2);
}

} // namespace
