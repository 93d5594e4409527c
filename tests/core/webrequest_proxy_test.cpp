// Proxies of pooled requests against real squid and tinyproxy children:
// lists from the override, PAC scripts and the environment, fail-over along
// the list, local hosts and requests that may not use proxies, CONNECT to a
// TLS origin; and the transfer divisor of speed limits.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/ioworker.h"
#include "core/linux/platform-proxy.h"
#include "core/meter.h"
#include "core/webrequest.h"
#include "tests/support/http_server.h"
#include "tests/support/server_trust.h"
#include "tests/support/log_capture.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/temp_home.h"
#include "tests/support/webpool_harness.h"

// LeakSanitizer looks this function up by name, so it needs C linkage and exactly this spelling.
// Each "leak:" line is a pattern matched against the frames of a leak's allocation stack; a leak
// with a GLib, GObject or GIO frame is then left out of the report and does not fail the run.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n";
}

namespace {

// SetUp and TearDown unset these, so neither the caller's shell nor an earlier test can choose a
// proxy. HTTP_PROXY in capitals is not listed; libcurl reads that variable in lower case only.
const char *const kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",   "no_proxy", "NO_PROXY"};

// ---- The divisor ------------------------------------------------------------------------

TEST(TransferDivisor, RisesAtOnceAndFallsOneStepASecond) {
  // The divisor is process-wide state. It is reset here so that the first step does not depend on
  // earlier tests, and again at the end so that later transfers do not inherit a divisor of 5.
  WebRequest_ResetTransferDivisor();
  // The rows form one timeline, in seconds, and each builds on the state left by the row before.
  // For example, the fall to 3 at 101.1 starts a new hold: 101.5 is too early, 102.1 gives 2.
  struct Step {
    int32_t count;
    double now;
    // Tells whether the call was accepted, not whether the value differs: at 102.2 the result is
    // true although the divisor stays 2.
    bool changed;
    int32_t divisor;
  } steps[] = {
      {0, 100.0, true, 1},   // no transfer counts as one
      {4, 100.1, true, 4},   // four transfers: at once
      {2, 100.5, false, 4},  // within a second of the last change: held
      {2, 101.1, true, 3},   // then one step down, not straight to 2
      {2, 101.5, false, 3},
      {2, 102.1, true, 2},
      {2, 102.2, true, 2},   // equal: kept, and the hold time moves on
      {1, 103.0, false, 2},
      {1, 103.3, true, 1},
      {6, 103.4, true, 6},
      {-3, 104.5, true, 5},  // a negative count is one; falls one step
  };
  for (const Step &step : steps) {
    EXPECT_EQ(WebRequest_SetTransferDivisor(step.count, step.now), step.changed)
        << step.count << " at " << step.now;
    // Read after refused calls too, since a false result must leave the divisor as it was.
    EXPECT_EQ(WebRequest_GetTransferDivisor(), step.divisor) << step.count << " at " << step.now;
  }
  WebRequest_ResetTransferDivisor();
}

TEST(NeverProxied, ExactlyTheLocalHostNames) {
  WebPoolHarness harness;
  struct Case {
    const char *url;
    bool local;
  } cases[] = {
      {"http://127.0.0.1:8080/a", true},  {"http://localhost/a", true},
      {"https://LOCALHOST:1/", true},     {"http://[::1]:8080/a", true},
      {"http://127.0.0.2/a", false},      {"http://localhost.example.test/", false},
      {"http://127.0.0.10/", false},      {"http://[::2]/", false},
  };
  for (const Case &c : cases) {
    auto request = harness.Make(c.url);
    EXPECT_EQ(WebRequest_IsNeverProxied(request.get()), c.local) << c.url;
  }
}

// ---- Proxied transfers ------------------------------------------------------------------

class ProxiedTransfer : public ::testing::Test {
protected:
  // A skip or a failed assertion leaves SetUp early, but GoogleTest still calls TearDown. workers_
  // is therefore set only once IOWorker_Init has succeeded, and TearDown stops the workers only in
  // that case.
  void SetUp() override {
    peers_ = &ProxyPeers::Get();
    if (!peers_->ready) GTEST_SKIP() << "peers did not start: " << peers_->failure;
    for (const char *name : kProxyVariables) unsetenv(name);
    ASSERT_TRUE(IOWorker_Init());
    workers_ = true;
    PlatformProxy_SetOverride(nullptr);
    PlatformProxy_SetAutoConfigUrl(nullptr);
  }
  // Runs before the fixture's members are destroyed, so the workers are stopped while harness_
  // still exists.
  void TearDown() override {
    PlatformProxy_SetOverride(nullptr);
    PlatformProxy_SetAutoConfigUrl(nullptr);
    for (const char *name : kProxyVariables) unsetenv(name);
    if (workers_) IOWorker_Uninit();
  }
  // Runs a pooled GET; the request is returned for inspection.
  std::unique_ptr<WebRequest> Get(const std::string &url, bool allow_proxy = true,
                                  bool trust_test_ca = false) {
    auto request = harness_.Make(url);
    request->log.log_level = 0; // the proxy decisions are logged at level 0
    request->allow_proxy = allow_proxy;
    // EXPECT, not ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns the request.
    EXPECT_TRUE(request->Submit());
    // The origin's test CA becomes WebGet's server store for the test.
    if (trust_test_ca && !trust_) trust_ = std::make_unique<ServerTrust>(peers_->ca_path);
    EXPECT_TRUE(harness_.RunToCompletion({request.get()}));
    return request;
  }
  // Squid names itself in the Via header of responses it forwards, so finding "squid" here shows
  // the path taken. A response without the header gives an empty string, which the direct case
  // checks for.
  static std::string Via(WebRequest *request) {
    auto via = WebRequest_FindResponseHeader(request, "Via");
    return via ? std::string(*via) : std::string();
  }
  static std::string Squid(int port) { return ProxyPeers::Proxy(port); }

  WebPoolHarness harness_;
  ProxyPeers *peers_ = nullptr;
  // Created by the first Get that asks for the test CA and kept until the fixture is destroyed, so
  // trust stays in place for later requests of the same test.
  std::unique_ptr<ServerTrust> trust_;
  bool workers_ = false;
};

TEST_F(ProxiedTransfer, TheOverrideListIsUsed) {
  // The capture has to exist before the request runs, or the proxy decisions counted below would
  // be missed.
  LogCapture log(harness_.home.Join("log.txt"));
  PlatformProxy_SetOverride(Squid(peers_->squid_open).c_str());
  auto request = Get(peers_->Origin("/hello.txt"));
  EXPECT_EQ(WebPoolHarness::Error(request.get()), 0);
  EXPECT_EQ(WebRequest_GetStatus(request.get()), 200);
  EXPECT_EQ(WebPoolHarness::Body(request.get()), "hello through the proxy\n");
  EXPECT_NE(Via(request.get()).find("squid"), std::string::npos);
  EXPECT_EQ(log.Count("Proxy list retrieved: " + Squid(peers_->squid_open)), 1);
  EXPECT_EQ(log.Count("Next proxy " + Squid(peers_->squid_open)), 1);
}

TEST_F(ProxiedTransfer, PacScriptsFromFilesAndFromAServer) {
  std::string script = "function FindProxyForURL(url, host) { return host == '127.0.0.2' ? "
                       "'PROXY 127.0.0.1:" +
                       std::to_string(peers_->squid_open) + "' : 'DIRECT'; }";
  std::string path = harness_.home.Join("proxy.pac");
  WriteTextFile(path, script);
  PlatformProxy_SetAutoConfigUrl(("file://" + path).c_str());
  auto from_file = Get(peers_->Origin("/hello.txt"));
  EXPECT_EQ(WebRequest_GetStatus(from_file.get()), 200);
  EXPECT_NE(Via(from_file.get()).find("squid"), std::string::npos);

  HttpTestServer server;
  HttpTestResponse pac;
  pac.body = script;
  server.SetResponse("/proxy.pac", pac);
  // Same script and same origin as before, so only the way the script is fetched differs.
  PlatformProxy_SetAutoConfigUrl(server.Url("/proxy.pac").c_str());
  auto from_server = Get(peers_->Origin("/hello.txt"));
  EXPECT_EQ(WebRequest_GetStatus(from_server.get()), 200);
  EXPECT_NE(Via(from_server.get()).find("squid"), std::string::npos);
}

TEST_F(ProxiedTransfer, TheEnvironmentAndLocalHostsThatAreNeverProxied) {
  // SetUp cleared the override and the PAC address, which leaves the environment as the only
  // source of a proxy.
  setenv("http_proxy", Squid(peers_->squid_open).c_str(), 1);
  auto proxied = Get(peers_->Origin("/hello.txt"));
  EXPECT_EQ(WebRequest_GetStatus(proxied.get()), 200);
  EXPECT_NE(Via(proxied.get()).find("squid"), std::string::npos);

  // 127.0.0.1 and localhost go direct even with a proxy that would fail.
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(ProxyPeers::DeadPort())).c_str(), 1);
  // Both the environment and the override now name the dead port, so going direct cannot be the
  // result of one source being empty.
  PlatformProxy_SetOverride(("127.0.0.1:" + std::to_string(ProxyPeers::DeadPort())).c_str());
  HttpTestServer local;
  HttpTestResponse answer;
  answer.body = "local";
  local.SetResponse("/x", answer);
  for (std::string url : {local.Url("/x"), "http://localhost:" + std::to_string(local.port()) + "/x"}) {
    auto request = Get(url);
    EXPECT_EQ(WebPoolHarness::Error(request.get()), 0) << url;
    EXPECT_EQ(WebPoolHarness::Body(request.get()), "local") << url;
  }
}

TEST_F(ProxiedTransfer, FailOverFromADeadPortToSquidAndFromSquidToDirect) {
  LogCapture log(harness_.home.Join("log.txt"));
  std::string dead = "http://127.0.0.1:" + std::to_string(ProxyPeers::DeadPort());
  // The separator here is a comma and a space, while the test below uses a bare comma; both forms
  // must split into two entries.
  PlatformProxy_SetOverride((dead + ", " + Squid(peers_->squid_open)).c_str());
  auto request = Get(peers_->Origin("/hello.txt"));
  EXPECT_EQ(WebPoolHarness::Error(request.get()), 0);
  EXPECT_EQ(WebRequest_GetStatus(request.get()), 200);
  EXPECT_NE(Via(request.get()).find("squid"), std::string::npos);
  // A count of one for each entry means the dead proxy is tried once and then left behind.
  EXPECT_EQ(log.Count("Next proxy " + dead), 1);
  EXPECT_EQ(log.Count("Next proxy " + Squid(peers_->squid_open)), 1);

  // This squid port refuses tunnels: the CONNECT fails, direct answers.
  PlatformProxy_SetOverride((Squid(peers_->squid_digest) + ", direct://").c_str());
  // The https origin matters: it makes the request ask squid for a tunnel, which is the step this
  // port refuses.
  auto tls = Get(peers_->OriginTls("/hello.txt"), true, true);
  EXPECT_EQ(WebPoolHarness::Error(tls.get()), 0);
  EXPECT_EQ(WebRequest_GetStatus(tls.get()), 200);
  EXPECT_EQ(WebPoolHarness::Body(tls.get()), "hello through the proxy\n");
  // The log also holds the first half of the test. That half ended at squid, so the single DIRECT
  // line belongs to this request.
  EXPECT_EQ(log.Count("Next proxy is DIRECT"), 1);
}

TEST_F(ProxiedTransfer, WhenEveryEntryFailsTheLastFailureIsReported) {
  LogCapture log(harness_.home.Join("log.txt"));
  std::string a = "http://127.0.0.1:" + std::to_string(ProxyPeers::DeadPort());
  std::string b = "http://127.0.0.1:" + std::to_string(ProxyPeers::DeadPort() + 1);
  PlatformProxy_SetOverride((a + "," + b).c_str());
  auto request = Get(peers_->Origin("/hello.txt"));
  int32_t extended = 0;
  EXPECT_EQ(WebPoolHarness::Error(request.get(), &extended), 994);
  EXPECT_EQ(extended, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(log.Count("Next proxy " + a), 1);
  EXPECT_EQ(log.Count("Next proxy " + b), 1);
  // The failure of the first entry stays internal; the owner sees one completion for the whole
  // list.
  EXPECT_EQ(harness_.Completions(request.get()), 1);
}

TEST_F(ProxiedTransfer, ARequestThatMayNotUseProxiesNeitherStartsNorFailsOverIntoOne) {
  LogCapture log(harness_.home.Join("log.txt"));
  // Both sources offer a working proxy. A request that strayed into one would still get status
  // 200, so the empty Via is the check that counts.
  PlatformProxy_SetOverride(Squid(peers_->squid_open).c_str());
  setenv("http_proxy", Squid(peers_->squid_open).c_str(), 1);
  auto direct = Get(peers_->Origin("/hello.txt"), false);
  EXPECT_EQ(WebRequest_GetStatus(direct.get()), 200);
  EXPECT_EQ(Via(direct.get()), "");
  // A dead origin fails with 994 and stays failed: no list is read.
  auto failed = Get("http://127.0.0.2:" + std::to_string(ProxyPeers::DeadPort()) + "/", false);
  EXPECT_EQ(WebPoolHarness::Error(failed.get()), 994);
  EXPECT_EQ(log.Count("Proxy list retrieved"), 0);
}

// A plain TEST, because the ProxiedTransfer fixture would start the I/O workers.
TEST(ProxiesWithoutWorkers, TheLibraryDefaultsApplyAgainAndAgain) {
  ProxyPeers &peers = ProxyPeers::Get();
  if (!peers.ready) GTEST_SKIP() << "peers did not start: " << peers.failure;
  // No I/O workers: the resolver cannot run; every submission starts anyway.
  WebPoolHarness harness;
  auto request = harness.Make(peers.Origin("/hello.txt"));
  for (int round = 1; round <= 2; round++) {
    ASSERT_TRUE(request->Submit());
    // Completions adds up over submissions of the same request, so the second round waits for a
    // count of 2.
    ASSERT_TRUE(harness.PumpUntil([&] { return harness.Completions(request.get()) == round; }));
    EXPECT_EQ(WebRequest_GetStatus(request.get()), 200);
  }
}

TEST_F(ProxiedTransfer, ConnectThroughSquidToATlsOrigin) {
  PlatformProxy_SetOverride(Squid(peers_->squid_open).c_str());
  auto request = Get(peers_->OriginTls("/hello.txt"), true, true);
  EXPECT_EQ(WebPoolHarness::Error(request.get()), 0);
  EXPECT_EQ(WebRequest_GetStatus(request.get()), 200);
  // The CONNECT reply from squid and the origin's answer have separate statuses. Squid cannot add
  // a Via header inside the TLS tunnel, so this status is what shows that the proxy was used.
  EXPECT_EQ(WebRequest_GetConnectStatus(request.get()), 200);
  EXPECT_EQ(WebPoolHarness::Body(request.get()), "hello through the proxy\n");
}

TEST_F(ProxiedTransfer, SpeedLimitsOfAParentMeterReachTheTransfer) {
  // A limit is applied on every progress call; the transfer completes whole
  // under it (its accuracy is measured by the benchmark).
  PlatformProxy_SetOverride(Squid(peers_->squid_open).c_str());
  std::string big(2 << 20, 'b');
  WriteTextFile(peers_->www + "/two-mb.bin", big);
  MeterRW *parent = MeterRW_Create();
  MeterRW_SetLimit(parent, 4 << 20, -1);
  // Made by hand instead of through Get, which submits at once: the parent meter has to be
  // attached before Submit.
  auto request = harness_.Make(peers_->Origin("/two-mb.bin"));
  MeterRW_SetParent(request->network_meter, parent);
  ASSERT_TRUE(request->Submit());
  ASSERT_TRUE(harness_.RunToCompletion({request.get()}));
  EXPECT_EQ(WebPoolHarness::Error(request.get()), 0);
  EXPECT_EQ(WebPoolHarness::Body(request.get()).size(), big.size());
  int64_t read = 0;
  MeterRW_GetTotal(parent, &read, nullptr);
  // At least the 2,097,152 bytes of the body; a lower bound leaves room for other received bytes,
  // such as headers.
  EXPECT_GE(read, static_cast<int64_t>(big.size()));
  // The request goes first, because its network meter has the parent attached.
  request.reset();
  MeterRW_Release(&parent);
}

} // namespace
