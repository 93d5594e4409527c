// HttpRequest against real servers: python3's http.server for files and
// revalidation, nginx's auth_basic (through the shared proxy peers) for
// challenges, the tests' HTTP server for faults and odd answers, and the
// skin itself for content URLs. Driven as a page drives it, through the
// interop registry.
#include "skin/httprequest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/apigen.h"
#include "core/interop.h"
#include "core/ioworker.h"
#include "core/linux/platform-proxy.h"
#include "core/webget.h"
#include "skin/skinapp.h"
#include "tests/support/challenge_ui.h"
#include "tests/support/file_tree.h"
#include "tests/support/http_server.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/python_tool.h"
#include "tests/support/skin_fixtures.h"
#include "tests/support/skin_objects.h"
#include "tests/support/temp_home.h"

namespace {

// The names are pinned here as well, so that a hash mismatch shows at build time and not as a
// "(failed)" answer in some test below.
static_assert(ApiGen_MethodHash("setUrl") == 0xBA81CB66u);
static_assert(ApiGen_MethodHash("getUrl") == 0x22C68BEBu);
static_assert(ApiGen_MethodHash("setType") == 0x192FEA25u);
static_assert(ApiGen_MethodHash("setLimitBodySize") == 0x1609F13Bu);
static_assert(ApiGen_MethodHash("setByteRange") == 0x6121C348u);
static_assert(ApiGen_MethodHash("setHeaderValue") == 0xB2297F02u);
static_assert(ApiGen_MethodHash("getHeaderValue") == 0xCD37CC75u);
static_assert(ApiGen_MethodHash("getHeader") == 0x863BAE70u);
static_assert(ApiGen_MethodHash("appendPostData") == 0x344C4112u);
static_assert(ApiGen_MethodHash("clearPostData") == 0xD55F1A17u);
static_assert(ApiGen_MethodHash("setAllowProxy") == 0xA563D7A9u);
static_assert(ApiGen_MethodHash("setAllowAuthentication") == 0x5AEAAD14u);
static_assert(ApiGen_MethodHash("setUseCache") == 0x481DC2F0u);
static_assert(ApiGen_MethodHash("setCleanup") == 0x5883DF57u);
static_assert(ApiGen_MethodHash("setFileName") == 0x96AB2397u);
static_assert(ApiGen_MethodHash("getPartialFileName") == 0x20CBFE6Bu);
static_assert(ApiGen_MethodHash("abort") == 0xFAB5B424u);
static_assert(ApiGen_MethodHash("reset") == 0x509DBF4Du);
static_assert(ApiGen_MethodHash("waitForRequest") == 0xE131D273u);
static_assert(ApiGen_MethodHash("getHttpCode") == 0xF5B4AD78u);
static_assert(ApiGen_MethodHash("getHttpStatus") == 0xABC0FBA8u);
static_assert(ApiGen_MethodHash("getResponseHeaderValue") == 0x06B02B5Bu);
static_assert(ApiGen_MethodHash("hasResponseHeader") == 0x335DDECAu);
static_assert(ApiGen_MethodHash("getResponseHeader") == 0xBAEFAE82u);
static_assert(ApiGen_MethodHash("getResponseHeaderSize") == 0x3116303Fu);
static_assert(ApiGen_MethodHash("getContentLength") == 0x7159D72Cu);
static_assert(ApiGen_MethodHash("getBodySize") == 0x8FBE0D9Cu);
static_assert(ApiGen_MethodHash("getFilePosition") == 0x8F4F7D3Au);
static_assert(ApiGen_MethodHash("getBody") == 0xDDC80E63u);

// The time of day is 12:26:40 UTC, which the If-Modified-Since check below spells out. A fixed
// second in the past cannot be mistaken for the moment a download was written.
constexpr int64_t kServerTime = 1600000000; // 2020-09-13

// Adds the quotes and escapes nothing, so the text must be free of quotes and backslashes.
std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// Sets up the transfer layer and the I/O worker afresh for each test. The helpers turn a page's
// JSON calls and the notes it hears into short strings, so that the tests can compare whole
// answers.
class HttpRequestTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Proxy settings from the developer's environment would send the requests for local servers
    // elsewhere, so they go before the transfer layer starts.
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
      unsetenv(name);
    // No Secret Service: no stored answers to challenges.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kvt-bus", 1);
    ASSERT_TRUE(WebGet_Init());
    ASSERT_TRUE(IOWorker_Init());
    ui_ = std::make_unique<ChallengeUi>();
  }
  void TearDown() override {
    // The instances are removed and the queue is processed while the worker and the transfer layer
    // still run, since requests may still be using them. The rest is then taken down, with the two
    // layers in the reverse order of SetUp.
    Interop_RemoveInstances(nullptr);
    Interop_Process();
    ui_.reset();
    PlatformProxy_SetOverride(nullptr);
    IOWorker_Uninit();
    WebGet_Uninit();
  }

  std::string New(const std::string &url) {
    std::string id = objects_.Create("KVT.HttpRequest");
    EXPECT_EQ(Call(id, R"("setUrl","url":)" + Quoted(url)), "true");
    return id;
  }
  // The "returnValue" text of the call, "(failed)" when it failed.
  std::string Call(const std::string &id, const std::string &rest) {
    // The rest begins with the method's name and may carry further members. For example,
    // "setType","type":2 becomes {"method":"setType","type":2}.
    std::string answer = objects_.Invoke(id, R"({"method":)" + rest + "}");
    const std::string prefix = R"({"returnValue":)";
    if (answer.rfind(prefix, 0) != 0) return answer;
    // Cuts the prefix and the closing brace: {"returnValue":true} has 20 characters, less 15 and 1
    // leaves "true". Strings keep their quotes, which is why the tests compare them with Quoted
    // text.
    return answer.substr(prefix.size(), answer.size() - prefix.size() - 1);
  }
  size_t Completions(const std::string &id) {
    size_t count = 0;
    for (const HeardNote &note : objects_.Heard("HttpRequest", id)) count += note.name == "Complete";
    return count;
  }
  // Waits for the n-th "Complete" and answers its info.
  std::string Complete(const std::string &id, size_t n = 1) {
    // Counting starts at 1 and covers what was heard since the last clear. A request that does not
    // complete in time yields "(never)", which matches no expected info.
    if (!objects_.PumpUntil([&] { return Completions(id) >= n; })) return "(never)";
    size_t seen = 0;
    for (const HeardNote &note : objects_.Heard("HttpRequest", id))
      if (note.name == "Complete" && ++seen == n) return note.info;
    return "(never)";
  }
  // Builds the whole payload, so Info(200, "OK", 0) is
  // {httpCode:200,httpStatus:"OK",errorCode:0,errorCodeEx:0}. Comparing all of it also catches an
  // unexpected extended error.
  static std::string Info(int code, const char *status, int error, int error_ex = 0) {
    return "{httpCode:" + std::to_string(code) + ",httpStatus:\"" + status +
           "\",errorCode:" + std::to_string(error) + ",errorCodeEx:" + std::to_string(error_ex) + "}";
  }

  SkinObjects objects_;
  // Held by pointer so that TearDown can end it before the layers below it go down.
  std::unique_ptr<ChallengeUi> ui_;
};

// One object is started three times against the same target: a full download, a revalidation that
// transfers nothing, and a forced download. The later steps rely on the file the earlier ones
// left.
TEST_F(HttpRequestTest, DownloadLeavesTheTargetWithTheServersTimeThenRevalidates) {
  TempTree served;
  const std::string data = SkinFixture_Pattern(200000);
  served.Write("data.bin", data);
  // The file server takes its Last-Modified header from the file's time, so this is the time the
  // download must carry over to the target.
  ASSERT_TRUE(SetModifiedSeconds(served.Path("data.bin"), kServerTime));
  PythonServer server;
  ASSERT_TRUE(Python_StartFileServer(&server, served.root()));
  std::string target = objects_.disk.Path("data.bin");
  std::string id = New(server.Url("/data.bin"));
  EXPECT_EQ(Call(id, R"("setFileName","fileName":)" + Quoted(target)), "true");
  EXPECT_EQ(Call(id, R"("getPartialFileName")"), Quoted(target + ".partial"));
  EXPECT_EQ(Call(id, R"("start")"), "true");
  EXPECT_EQ(Complete(id), Info(200, "OK", 0));
  EXPECT_EQ(objects_.Names("HttpRequest", id), "Start HeaderDone Complete");
  EXPECT_TRUE(ReadTextFile(target) == data) << ReadTextFile(target).size();
  EXPECT_FALSE(PathExists(target + ".partial"));
  EXPECT_EQ(ModifiedSecondsOf(target), kServerTime);
  EXPECT_EQ(Call(id, R"("getFilePosition")"), "200000");

  // Again: the target's time goes out as If-Modified-Since and the 304
  // leaves the file as it is.
  WriteTextFile(target, "kept");
  // Writing the text gave the file the current time, so the server's time is put back for the
  // request to send. The text differs from the served data, so an overwrite would show.
  ASSERT_TRUE(SetModifiedSeconds(target, kServerTime));
  EXPECT_EQ(Call(id, R"("start")"), "true");
  EXPECT_EQ(Complete(id, 2), Info(304, "Not Modified", 0));
  EXPECT_EQ(Call(id, R"("getHeaderValue","name":"If-Modified-Since")"),
            Quoted("Sun, 13 Sep 2020 12:26:40 GMT"));
  EXPECT_EQ(ReadTextFile(target), "kept");
  EXPECT_EQ(ModifiedSecondsOf(target), kServerTime);

  // Without the cache the file comes again.
  EXPECT_EQ(Call(id, R"("setUseCache","useCache":false)"), "true");
  EXPECT_EQ(Call(id, R"("start")"), "true");
  EXPECT_EQ(Complete(id, 3), Info(200, "OK", 0));
  EXPECT_TRUE(ReadTextFile(target) == data) << ReadTextFile(target).size();
}

TEST_F(HttpRequestTest, BodyInMemoryWithHeadersAndSlices) {
  HttpTestServer server;
  HttpTestResponse answer;
  answer.body = "0123456789";
  answer.headers = {{"X-Test", "yes"}, {"Last-Modified", "Sun, 13 Sep 2020 12:26:40 GMT"}};
  server.SetResponse("/text", answer);
  std::string id = New(server.Url("/text"));
  EXPECT_EQ(Call(id, R"("setHeaderValue","name":"X-Asked","value":"please")"), "true");
  EXPECT_EQ(Call(id, R"("start")"), "true");
  EXPECT_EQ(Complete(id), Info(200, "OK", 0));
  ASSERT_TRUE(server.WaitForRequests(1));
  // Checks what the server received, which the object's own getHeaderValue could not prove.
  EXPECT_EQ(server.Requests()[0].Header("X-Asked"), "please");
  // A slice past the end is shortened: offset 8 with length 100 gives the last two of the ten
  // bytes. An offset at the end or a negative number gives null, while a length of 0 fails the
  // call. Response header names match in either case, and an absent header reads as an empty
  // string.
  struct Case {
    const char *call;
    const char *answer;
  } cases[] = {
      {R"("getHttpCode")", "200"},
      {R"("getHttpStatus")", R"("OK")"},
      {R"("getContentLength")", "10"},
      {R"("getBodySize")", "10"},
      {R"("getBody","offset":0,"length":4)", R"("MDEyMw==")"},
      {R"("getBody","offset":8,"length":100)", R"("ODk=")"},
      {R"("getBody","offset":10,"length":1)", "null"},
      {R"("getBody","offset":-1,"length":1)", "null"},
      {R"("getBody","offset":0,"length":-1)", "null"},
      {R"("getBody","offset":2,"length":0)", "(failed)"},
      {R"("getResponseHeaderValue","name":"x-test")", R"("yes")"},
      {R"("getResponseHeaderValue","name":"X-None")", R"("")"},
      {R"("hasResponseHeader","name":"X-Test")", "true"},
      {R"("hasResponseHeader","name":"X-None")", "false"},
      {R"("getHeaderValue","name":"X-Asked")", R"("please")"},
      {R"("getHeaderValue","name":"X-None")", R"("")"},
      {R"("getFileName")", R"("")"},
  };
  for (const Case &c : cases) EXPECT_EQ(Call(id, c.call), c.answer) << c.call;
  std::string headers = Call(id, R"("getResponseHeader")");
  // The response headers come without their status line, whereas the request headers below do
  // include the request line.
  EXPECT_EQ(headers.find("HTTP/1.1"), std::string::npos) << headers;
  EXPECT_NE(headers.find("X-Test: yes"), std::string::npos) << headers;
  EXPECT_NE(Call(id, R"("getHeader")").find("GET /text HTTP/1.1"), std::string::npos);
  // The size call switches the headers to Base64.
  std::string size = Call(id, R"("getResponseHeaderSize")");
  EXPECT_GT(std::stoll(size), 20);
  // The switch stays in force for later calls, so the plain text checks have to come before the
  // size call.
  EXPECT_EQ(Call(id, R"("getResponseHeader")").find("X-Test"), std::string::npos);
}

TEST_F(HttpRequestTest, PostsTheDecodedBodyAndRefusesBadBase64) {
  HttpTestServer server;
  server.SetResponse("/post", HttpTestResponse{});
  std::string id = New(server.Url("/post"));
  // Type 2 makes the request a POST, as the server's record confirms at the end.
  EXPECT_EQ(Call(id, R"("setType","type":2)"), "true");
  EXPECT_EQ(Call(id, R"("getType")"), "2");
  // Each piece is decoded by itself and appended, so padding inside the sequence does no harm. The
  // server receives the two pieces as the single body "hello".
  EXPECT_EQ(Call(id, R"("appendPostData","postData":"aGVs")"), "true");
  EXPECT_EQ(Call(id, R"("appendPostData","postData":"bG8=")"), "true");
  // Stray characters, missing padding, nothing but padding and a lone character are refused. The
  // body the server gets shows that a refused piece adds nothing to what was gathered.
  for (const char *bad : {"not base64!", "aGVsbG8", "====", "a"})
    EXPECT_EQ(Call(id, std::string(R"("appendPostData","postData":)") + Quoted(bad)), "(failed)") << bad;
  EXPECT_EQ(Call(id, R"("start")"), "true");
  EXPECT_EQ(Complete(id), Info(200, "OK", 0));
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ(server.Requests()[0].method, "POST");
  EXPECT_EQ(server.Requests()[0].body, "hello");
}

TEST_F(HttpRequestTest, SecondStartWhileRunningAndCancel) {
  HttpTestServer server;
  HttpTestResponse stall;
  stall.body = std::string(100000, 's');
  // The answer breaks off after 1000 of its 100000 bytes and does not end, which keeps the request
  // running until the test aborts it.
  stall.failure = HttpTestFailure::kCutStall;
  stall.cut_at = 1000;
  server.SetResponse("/stall", stall);
  std::string id = New(server.Url("/stall"));
  EXPECT_EQ(Call(id, R"("abort")"), "true");
  EXPECT_EQ(Completions(id), 0u) << "cancelling an idle request does nothing";
  EXPECT_EQ(Call(id, R"("start")"), "true");
  // The second start must meet a transfer that is under way, so the test waits for the server to
  // have seen the first.
  ASSERT_TRUE(objects_.PumpUntil([&] { return server.RequestCount() >= 1; }));
  EXPECT_EQ(Call(id, R"("start")"), "true");
  // The second start answers true, yet is turned down with a completion of its own at 400. The
  // running transfer is not disturbed: its completion comes later, from the abort.
  EXPECT_EQ(Complete(id), Info(400, "", 0));
  EXPECT_EQ(Call(id, R"("abort")"), "true");
  EXPECT_EQ(Complete(id, 2), Info(0, "", 956));
  // Leaves time for a stray third completion before the final count.
  for (int i = 0; i < 20; i++) objects_.Pass();
  EXPECT_EQ(Completions(id), 2u);
}

TEST_F(HttpRequestTest, FailedDownloadLeavesNeitherFile) {
  HttpTestServer server;
  HttpTestResponse cut;
  cut.body = std::string(50000, 'c');
  cut.failure = HttpTestFailure::kCutClose;
  cut.cut_at = 20000;
  server.SetResponse("/cut", cut);
  HttpTestResponse garbage;
  garbage.raw = "this is not HTTP at all\r\n\r\n";
  garbage.close = true;
  server.SetResponse("/garbage", garbage);
  std::string target = objects_.disk.Path("out.bin");
  // The three failures are a body cut after 20000 of 50000 bytes, an answer that is not HTTP, and
  // a port where nothing listens.
  for (const std::string &url : {server.Url("/cut"), server.Url("/garbage"),
                                 "http://127.0.0.1:" + std::to_string(ProxyPeers::DeadPort()) + "/x"}) {
    objects_.heard.clear();
    // An older file stands at the target, so the test shows that a failed download removes it
    // along with the partial file.
    WriteTextFile(target, "old");
    std::string id = New(url);
    EXPECT_EQ(Call(id, R"("setFileName","fileName":)" + Quoted(target)), "true");
    // Keeps the older file's time from turning the request into a revalidation.
    EXPECT_EQ(Call(id, R"("setUseCache","useCache":false)"), "true");
    EXPECT_EQ(Call(id, R"("start")"), "true");
    std::string info = Complete(id);
    // The three failures need not agree on the HTTP code or the extended error, so the shared
    // error code is all that is looked for.
    EXPECT_NE(info.find("errorCode:994"), std::string::npos) << url << " " << info;
    EXPECT_FALSE(PathExists(target)) << url;
    EXPECT_FALSE(PathExists(target + ".partial")) << url;
    objects_.Release(id);
  }
}

TEST_F(HttpRequestTest, BodyOverTheLimitIsCutAndStillPlaced) {
  TempTree served;
  served.Write("big.bin", SkinFixture_Pattern(100000));
  PythonServer server;
  ASSERT_TRUE(Python_StartFileServer(&server, served.root()));
  std::string target = objects_.disk.Path("big.bin");
  std::string id = New(server.Url("/big.bin"));
  EXPECT_EQ(Call(id, R"("setLimitBodySize","limitBodySize":30000)"), "true");
  EXPECT_EQ(Call(id, R"("getLimitBodySize")"), "30000");
  EXPECT_EQ(Call(id, R"("setFileName","fileName":)" + Quoted(target)), "true");
  EXPECT_EQ(Call(id, R"("start")"), "true");
  // Reaching the limit is reported as error 959 beside the server's own 200. Unlike the failures
  // above, it keeps the file, with exactly the first 30000 bytes.
  EXPECT_EQ(Complete(id), Info(200, "OK", 959));
  EXPECT_TRUE(ReadTextFile(target) == SkinFixture_Pattern(30000)) << ReadTextFile(target).size();
}

TEST_F(HttpRequestTest, ContentUrlIsServedFromTheSkinWithoutTransfer) {
  objects_.skin.Write("files/page.bin", SkinFixture_Pattern(50000));
  ASSERT_TRUE(SetModifiedSeconds(objects_.skin.Path("files/page.bin"), kServerTime));
  std::string target = objects_.disk.Path("page.bin");
  // The content URL's host is not served by anything on the network.
  std::string id = New(std::string(SkinApp_GetContentUrl()) + "files/page.bin");
  EXPECT_EQ(Call(id, R"("setFileName","fileName":)" + Quoted(target)), "true");
  EXPECT_EQ(Call(id, R"("start")"), "true");
  // Waiting serves the request here, without the event queue.
  EXPECT_EQ(Call(id, R"("waitForRequest")"), "true");
  // The file is checked before the test pumps for any note, so it must have been written by the
  // time the wait returned.
  EXPECT_TRUE(ReadTextFile(target) == SkinFixture_Pattern(50000)) << ReadTextFile(target).size();
  EXPECT_EQ(ModifiedSecondsOf(target), kServerTime);
  EXPECT_EQ(Complete(id), Info(200, "OK", 0));
  EXPECT_EQ(Call(id, R"("getBodySize")"), "50000");
}

TEST_F(HttpRequestTest, WaitRunsAnOwnTransferToItsEnd) {
  HttpTestServer server;
  HttpTestResponse answer;
  answer.body = "waited";
  server.SetResponse("/w", answer);
  std::string id = New(server.Url("/w"));
  EXPECT_EQ(Call(id, R"("start")"), "true");
  EXPECT_EQ(Call(id, R"("waitForRequest")"), "true");
  // The body is read straight after the wait, with no pumping for Complete in between.
  EXPECT_EQ(Call(id, R"("getBody","offset":0,"length":6)"), R"("d2FpdGVk")");
}

TEST_F(HttpRequestTest, RedirectsToFileUrlsAreNotFollowed) {
  HttpTestServer server;
  objects_.disk.Write("secret.txt", "local secret");
  HttpTestResponse redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "file://" + objects_.disk.Path("secret.txt")}};
  server.SetResponse("/go", redirect);
  std::string id = New(server.Url("/go"));
  EXPECT_EQ(Call(id, R"("start")"), "true");
  // The redirect itself stays visible as 302 beside the error, since no later answer replaced it.
  std::string info = Complete(id);
  // The transfer library refuses the protocol (1): a clear error, nothing read.
  EXPECT_EQ(info, Info(302, "Found", 994, 1));
  // Looks for the Base64 form of the first six bytes of the local file. Six bytes fill eight
  // characters exactly, so the match would not depend on the bytes that follow.
  EXPECT_EQ(Call(id, R"("getBody","offset":0,"length":100)").find("bG9jYWwg"), std::string::npos);
}

TEST_F(HttpRequestTest, OverlongTextsAndPathsAreRefused) {
  HttpTestServer server;
  HttpTestResponse answer;
  // A value of 9000 bytes is too long for the header calls, which then answer null and do not cut
  // it. The request itself still completes normally.
  answer.headers = {{"X-Long", std::string(9000, 'h')}};
  answer.body = "x";
  server.SetResponse("/long", answer);
  std::string id = New(server.Url("/long"));
  // The partial path has room for 329 bytes.
  std::string root = objects_.disk.root() + "/";
  // The ".partial" ending takes 8 of the 329 bytes. With a root of 21 bytes the name gets 300, and
  // 21 + 300 + 8 is 329, so a single extra character is refused. The root must stay under 321
  // bytes for the subtraction to hold.
  std::string fits = root + std::string(329 - 8 - root.size(), 'f');
  EXPECT_EQ(Call(id, R"("setFileName","fileName":)" + Quoted(fits + "x")), "false");
  // A refused name is not kept in part: the file name is still empty.
  EXPECT_EQ(Call(id, R"("getFileName")"), R"("")");
  EXPECT_EQ(Call(id, R"("setFileName","fileName":)" + Quoted(fits)), "true");
  EXPECT_EQ(Call(id, R"("getFileName")"), Quoted(fits));
  // An empty name is accepted and takes the target away again, so the start below writes no file.
  EXPECT_EQ(Call(id, R"("setFileName","fileName":"")"), "true");
  EXPECT_EQ(Call(id, R"("start")"), "true");
  EXPECT_EQ(Complete(id), Info(200, "OK", 0));
  EXPECT_EQ(Call(id, R"("getResponseHeader")"), "null");
  EXPECT_EQ(Call(id, R"("getResponseHeaderValue","name":"X-Long")"), "null");
  // A negative start and an end before the start are refused, but an end of 0 leaves the range
  // open, so 10 and 0 become "bytes=10-".
  EXPECT_EQ(Call(id, R"("setByteRange","start":-5,"end":0)"), "false");
  EXPECT_EQ(Call(id, R"("setByteRange","start":10,"end":5)"), "false");
  EXPECT_EQ(Call(id, R"("setByteRange","start":10,"end":0)"), "true");
  EXPECT_EQ(Call(id, R"("getHeaderValue","name":"range")"), R"("bytes=10-")");
  // A missing argument or an unknown method fails the call, while the refused values above
  // answered false.
  EXPECT_EQ(Call(id, R"("setUrl")"), "(failed)");
  EXPECT_EQ(Call(id, R"("teleport")"), "(failed)");
}

TEST_F(HttpRequestTest, CleanupErasesTheDownloadWithTheObject) {
  HttpTestServer server;
  HttpTestResponse answer;
  answer.body = "temporary";
  server.SetResponse("/t", answer);
  std::string target = objects_.disk.Path("t.txt");
  // The run without cleanup comes first and leaves its file behind. The second run downloads over
  // it and must then erase it.
  for (bool cleanup : {false, true}) {
    std::string id = New(server.Url("/t"));
    EXPECT_EQ(Call(id, R"("setFileName","fileName":)" + Quoted(target)), "true");
    EXPECT_EQ(Call(id, std::string(R"("setCleanup","cleanup":)") + (cleanup ? "true" : "false")), "true");
    EXPECT_EQ(Call(id, R"("start")"), "true");
    EXPECT_EQ(Complete(id), Info(200, "OK", 0));
    EXPECT_EQ(ReadTextFile(target), "temporary");
    EXPECT_TRUE(objects_.Release(id));
    // The file is looked for after one more pass, so that work the release may have queued has
    // been done.
    objects_.Pass();
    EXPECT_EQ(PathExists(target), !cleanup) << cleanup;
  }
}

TEST_F(HttpRequestTest, EmptyUrlCompletesAt400) {
  std::string id = objects_.Create("KVT.HttpRequest");
  EXPECT_EQ(Call(id, R"("start")"), "true");
  EXPECT_EQ(Complete(id), Info(400, "", 0));
  // There is no Start note, because a request without a URL is turned down before any transfer
  // begins.
  EXPECT_EQ(objects_.Names("HttpRequest", id), "Complete");
}

// ---- Challenges --------------------------------------------------------------------

class HttpRequestAuthTest : public HttpRequestTest {
protected:
  void SetUp() override {
    peers_ = &ProxyPeers::Get();
    // The skip returns from SetUp at once, so a test body here can count on running peers.
    if (!peers_->ready) GTEST_SKIP() << "peers did not start: " << peers_->failure;
    HttpRequestTest::SetUp();
  }
  // Points to the shared peers, which are not owned here, and is null until SetUp has run.
  ProxyPeers *peers_ = nullptr;
};

TEST_F(HttpRequestAuthTest, ServerChallengeCancelledThenAnswered) {
  std::string id = New(peers_->Origin("/basic/secret.txt"));
  EXPECT_EQ(Call(id, R"("start")"), "true");
  // Waiting for a prompt or a completion ends the wait early when the request finishes without
  // asking. The check on the number of prompts then fails with a clear cause.
  ASSERT_TRUE(objects_.PumpUntil([&] { return !ui_->prompts.empty() || Completions(id) > 0; }));
  ASSERT_EQ(ui_->prompts.size(), 1u);
  EXPECT_EQ(ui_->prompts[0].texts.at("filter"), "webgetserver");
  EXPECT_EQ(ui_->prompts[0].texts.at("realm"), "files");
  // Cancelling lets the 401 stand as the result, with error 972.
  ui_->Cancel(0);
  EXPECT_EQ(Complete(id), Info(401, "Unauthorized", 972));

  // The same object asks again on its next start; the answer restarts it.
  EXPECT_EQ(Call(id, R"("start")"), "true");
  ASSERT_TRUE(objects_.PumpUntil([&] { return ui_->prompts.size() >= 2 || Completions(id) > 1; }));
  ASSERT_EQ(ui_->prompts.size(), 2u);
  // Prompts are kept in the order they came, so the second one has index 1.
  ui_->Answer(1, kPeerUser, kPeerPassword);
  // This is the second completion in all. The 401 that led to the prompt was not reported by a
  // completion of its own, so the page sees one result for each start.
  EXPECT_EQ(Complete(id, 2), Info(200, "OK", 0));
  EXPECT_EQ(Call(id, R"("getBody","offset":0,"length":100)"), R"("YmFzaWMgc2VjcmV0Cg==")");
}

TEST_F(HttpRequestAuthTest, AnswerAfterAResetRestartsNothing) {
  std::string id = New(peers_->Origin("/basic/secret.txt"));
  EXPECT_EQ(Call(id, R"("start")"), "true");
  ASSERT_TRUE(objects_.PumpUntil([&] { return !ui_->prompts.empty() || Completions(id) > 0; }));
  ASSERT_EQ(ui_->prompts.size(), 1u);
  // The prompt is still open when the object is reset, so the answer below arrives for a request
  // that no longer waits for it.
  EXPECT_EQ(Call(id, R"("reset")"), "true");
  ui_->Answer(0, kPeerUser, kPeerPassword);
  for (int i = 0; i < 50; i++) objects_.Pass();
  // Both notes stem from the challenged transfer. A restart would add another Start, and the reset
  // request reports no Complete.
  EXPECT_EQ(objects_.Names("HttpRequest", id), "Start HeaderDone");
}

TEST_F(HttpRequestAuthTest, AuthenticationOffEndsWithoutAsking) {
  std::string id = New(peers_->Origin("/basic/secret.txt"));
  EXPECT_EQ(Call(id, R"("setAllowAuthentication","allowAuthentication":false)"), "true");
  EXPECT_EQ(Call(id, R"("getAllowAuthentication")"), "false");
  EXPECT_EQ(Call(id, R"("start")"), "true");
  // The result is the same as for a cancelled prompt, so a page cannot tell the two apart by the
  // code.
  EXPECT_EQ(Complete(id), Info(401, "Unauthorized", 972));
  EXPECT_TRUE(ui_->prompts.empty());
}

TEST_F(HttpRequestAuthTest, ProxyChallengeWithProxiesOffEndsWithoutAsking) {
  // A 407 reaches a request that was told to use no proxy: it is refused.
  HttpTestServer server;
  HttpTestResponse answer;
  answer.status = 407;
  answer.headers = {{"Proxy-Authenticate", "Basic realm=\"p\""}};
  server.SetResponse("/p", answer);
  std::string id = New(server.Url("/p"));
  EXPECT_EQ(Call(id, R"("setAllowProxy","allowProxy":false)"), "true");
  EXPECT_EQ(Call(id, R"("getAllowProxy")"), "false");
  EXPECT_EQ(Call(id, R"("start")"), "true");
  std::string info = Complete(id);
  // Checks the error code alone and leaves the other fields of the completion open.
  EXPECT_NE(info.find("errorCode:972"), std::string::npos) << info;
  EXPECT_TRUE(ui_->prompts.empty());
}

TEST_F(HttpRequestAuthTest, ProxyChallengeIsAnswered) {
  // The override is in place before the request is created, and TearDown removes it so that later
  // tests do not go through this proxy.
  PlatformProxy_SetOverride(ProxyPeers::Proxy(peers_->squid_basic).c_str());
  std::string id = New(peers_->Origin("/hello.txt"));
  EXPECT_EQ(Call(id, R"("start")"), "true");
  ASSERT_TRUE(objects_.PumpUntil([&] { return !ui_->prompts.empty() || Completions(id) > 0; }));
  ASSERT_EQ(ui_->prompts.size(), 1u);
  // The filter name tells a proxy's challenge from a server's, which the server test sees as
  // "webgetserver".
  EXPECT_EQ(ui_->prompts[0].texts.at("filter"), "webgetproxy");
  ui_->Answer(0, kPeerUser, kPeerPassword);
  // As with a server challenge, the first completion is that of the restarted request, and the
  // refused attempt is not reported.
  EXPECT_EQ(Complete(id), Info(200, "OK", 0));
  EXPECT_EQ(Call(id, R"("getBody","offset":0,"length":100)"), R"("aGVsbG8gdGhyb3VnaCB0aGUgcHJveHkK")");
}

} // namespace
