// The embedded web server against real clients on 127.0.0.1 (curl,
// /usr/bin/python3's http.client, raw sockets). The server runs on a thread
// of its own that flushes its event queue and calls WebServer_Process, as
// the host's tick does.
#include "core/webserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/connectionfilter.h"
#include "core/linux/clock.h"
#include "core/linux/platform-net.h"
#include "core/thread.h"
#include "core/webserver-internal.h"
#include "tests/support/free_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"
#include "tests/support/webserver_harness.h"

namespace {

TEST(WebServerStatusTest, StatusTextsOfTheTableAndEmptyOtherwise) {
  // Statuses outside the table give an empty text, not null. 405 is one of them, which is why the
  // test of a POST without a handler expects the line "HTTP/1.1 405 " with nothing after the
  // space.
  struct Case {
    int32_t status;
    const char *text;
  };
  const Case cases[] = {
      {200, "OK"},
      {206, "Partial Content"},
      {302, "Moved Temporarily"},
      {304, "Not Modified"},
      {401, "Authorization Required"},
      {404, "Object Not Found"},
      {416, "Requested Range Not Satisfiable"},
      {509, "Bandwidth Limit Exceeded"},
      {0, ""},
      {405, ""},
      {100, ""},
      {-1, ""},
      {999, ""},
  };
  for (const Case &c : cases) EXPECT_STREQ(WebServer_GetStatusText(c.status), c.text) << c.status;
  EXPECT_STREQ(WebServer_GetPhaseName(WEBSERVER_PHASE_LINGER), "Linger");
  // A number that is no phase still gives a printable name, so log lines can be formatted without
  // a check.
  EXPECT_STREQ(WebServer_GetPhaseName(42), "Unknown");
}

// ---- The test application: handlers that answer by path -------------------------------

struct Pending {
  // State of one connection between handler calls: posted gathers the request body, OnResponse
  // folds it into body, and sent marks how much of body OnResponseBody has written.
  std::string body;
  size_t sent = 0;
  std::string posted;
};

// Shared by all handlers through their user pointer. In the fixture's tests they run on the
// server's thread, so a test reads these fields through OnServer, Run or WaitFor and not directly
// while the server is running.
struct App {
  std::map<WebServerConnection *, Pending> pending;
  int64_t delivered = 0; // body bytes the body handler took, in all
  int opens = 0;
  int closes = 0;
  std::vector<int> closed_ports;
  std::vector<uint8_t> listen_address;
  // -1 means that the listen handler has not been called; a bound port is greater than 0.
  int listen_port = -1;
};

// The pointer must be the App given to InstallApp; the cast checks nothing.
App *AppOf(void *user) { return static_cast<App *>(user); }

bool OnOpen(WebServer *, void *user, WebServerConnection *) {
  AppOf(user)->opens++;
  return true;
}

// "/limit-<n>": the body may bring n bytes at most; "/refuse": refused with
// 404 from its head.
void OnRequestHeader(WebServer *server, void *, WebServerConnection *c) {
  std::string path = WebServer_GetRequestPath(server, c);
  // "/limit-" has 7 characters, so "/limit-1000" gives 1000. The limit is set from the head,
  // before the body handler sees a byte. The path must go on with digits, as std::stoll throws on
  // anything else.
  if (path.rfind("/limit-", 0) == 0) WebServer_SetRequestBodyLimit(server, c, std::stoll(path.substr(7)));
  if (path == "/refuse") WebServer_RefuseRequest(server, c, 404);
}

void OnRequestBody(WebServer *server, void *user, WebServerConnection *c, int32_t available) {
  // The entry is created on first use and stays until OnClose, so the body may arrive over several
  // calls, each adding to posted.
  Pending &pending = AppOf(user)->pending[c];
  char buffer[65536];
  // Reads in pieces of at most 65536 bytes: with full reads, 150000 available bytes come as 65536,
  // 65536 and 18928. A failed or empty read ends the loop, which could otherwise spin without
  // progress.
  while (available > 0) {
    int32_t got = 0;
    int32_t want = std::min<int32_t>(available, sizeof(buffer));
    if (!WebServer_ReadRequestBody(server, c, buffer, want, &got) || got == 0) break;
    pending.posted.append(buffer, static_cast<size_t>(got));
    AppOf(user)->delivered += got;
    available -= got;
  }
}

// "/big": 1 MiB; "/length-unknown": no length announced; "/over" and
// "/under": 10 bytes announced, 20 or 5 written; anything else: the method,
// the path and a posted body.
bool OnResponse(WebServer *server, void *user, WebServerConnection *c) {
  // Picks body and announced length by path. They agree except where a test wants them not to: -1
  // announces no length, and the fixed 10 of "/over" and "/under" contradicts the 20 or 5 bytes
  // provided.
  Pending &pending = AppOf(user)->pending[c];
  std::string path = WebServer_GetRequestPath(server, c);
  int64_t announced;
  if (path == "/big") {
    pending.body.assign(1 << 20, 'b');
    announced = static_cast<int64_t>(pending.body.size());
  } else if (path == "/length-unknown") {
    pending.body = "streamed until close";
    announced = -1;
  } else if (path == "/over" || path == "/under") {
    pending.body.assign(path == "/over" ? 20 : 5, 'x');
    announced = 10;
  } else {
    pending.body = std::string(WebServer_GetRequestMethod(server, c)) + " " + path;
    // A posted body is echoed after the path, so "POST /c" with abcd answers "POST /c abcd". Tests
    // can thus see from the answer alone that the body arrived whole.
    if (!pending.posted.empty()) pending.body += " " + pending.posted;
    announced = static_cast<int64_t>(pending.body.size());
  }
  // A kept connection uses the same entry for its next request. Without these two resets that
  // answer would repeat the old post or start in the middle of its body.
  pending.posted.clear();
  pending.sent = 0;
  WebServer_SetResponse(server, c, 200, announced);
  // The value goes through the format string, and the client sees "X-Test: yes-1".
  WebServer_SetResponseHeader(server, c, "X-Test", "%s-%d", "yes", 1);
  return true;
}

bool OnResponseBody(WebServer *server, void *user, WebServerConnection *c, int32_t free_bytes) {
  Pending &pending = AppOf(user)->pending[c];
  // Writes no more than the server has room for and no more than is left, so a body such as the 1
  // MiB of "/big" goes out over many calls.
  size_t count = std::min<size_t>(static_cast<size_t>(free_bytes), pending.body.size() - pending.sent);
  int32_t written = 0;
  if (count > 0 && !WebServer_WriteResponse(server, c, pending.body.data() + pending.sent,
                                            static_cast<int32_t>(count), &written))
    return false;
  pending.sent += static_cast<size_t>(written);
  // True means that more is to come. It needs both bytes left over and progress in this call, so
  // an empty body ends at once.
  return pending.sent < pending.body.size() && written > 0;
}

void OnClose(WebServer *server, void *user, WebServerConnection *c) {
  App *app = AppOf(user);
  app->closes++;
  // The port is noted because it identifies the connection to the client's side, which compares it
  // with its own local port. The entry is erased since a later connection may be allocated at the
  // same address.
  app->closed_ports.push_back(WebServer_GetRemotePort(server, c));
  app->pending.erase(c);
}

void OnListen(WebServer *, void *user, const uint8_t address[4], int32_t port) {
  // The four bytes are copied, so the test can compare them after the call has returned.
  AppOf(user)->listen_address.assign(address, address + 4);
  AppOf(user)->listen_port = port;
}

// The app must outlive the server, whose handlers keep its address. StartServer calls this before
// the server's thread runs and before the test's own setup, which can still replace a handler.
void InstallApp(WebServer *server, App *app) {
  WebServer_SetOpenHandler(server, app, OnOpen);
  WebServer_SetRequestHeaderHandler(server, app, OnRequestHeader);
  WebServer_SetRequestBodyHandler(server, app, OnRequestBody);
  WebServer_SetResponseHandler(server, app, OnResponse);
  WebServer_SetResponseBodyHandler(server, app, OnResponseBody);
  WebServer_SetCloseHandler(server, app, OnClose);
  WebServer_SetListenHandler(server, app, OnListen);
}

std::string BodyOf(const std::string &response) {
  // Takes what follows the first blank line, 4 bytes for CR LF CR LF. A response without a blank
  // line and one with an empty body both give "", so tests that care look at the head as well.
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

std::string UniqueLogPath(const char *name) {
  // The process id keeps test programs running side by side apart, and the name does so for tests
  // within one process.
  return ::testing::TempDir() + "/webserver-" + name + "-" + std::to_string(getpid()) + ".log";
}

// The capture's file goes with it.
class ScopedLog : public LogCapture {
public:
  // The base class is built before path_, so the path is computed twice; both calls give the same
  // text since name and process id do not change.
  explicit ScopedLog(const char *name) : LogCapture(UniqueLogPath(name)), path_(UniqueLogPath(name)) {}
  // Runs before the base class's destructor, while the capture may still have the file open. On
  // Linux an open file can be unlinked and vanishes with its last descriptor.
  ~ScopedLog() { unlink(path_.c_str()); }

private:
  std::string path_;
};

class WebServerTest : public ::testing::Test {
protected:
  // Keep-alive on and the port chosen by the system, then setup.
  void StartServer(const std::function<void(WebServer *)> &setup = {}) {
    // setup runs after the defaults, so it can override the port, keep-alive or a handler, and
    // before Start, so it can touch the server directly without the server's thread. Start gives
    // back the bound port, or 0 when there is none.
    harness_ = std::make_unique<WebServerHarness>();
    WebServer *server = harness_->server();
    InstallApp(server, &app_);
    WebServer_SetPort(server, 0);
    WebServer_SetKeepAlive(server, true);
    if (setup) setup(server);
    port_ = harness_->Start();
    ASSERT_NE(port_, 0);
  }
  std::string Url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // One raw exchange: the request, then everything up to the server's close.
  std::string RawToClose(const std::string &request) {
    // Returns only once the server closes, so the request must end the connection: by its version
    // or headers, by keep-alive being off, or by being refused. An empty result means closed
    // without an answer.
    int fd = TestConnect(port_);
    EXPECT_GE(fd, 0);
    TestSendAll(fd, request);
    std::string out;
    EXPECT_TRUE(TestReadToClose(fd, &out));
    close(fd);
    return out;
  }
  // A normal client is still served.
  void ExpectServed(const std::string &path = "/after") {
    std::string out;
    // Each call is a new curl process and thus one more connection, which the tests that count
    // closings have to include. The path must be one that OnResponse answers with method and path.
    EXPECT_EQ(TestRunTool({"curl", "-s", "-S", "--max-time", "60", Url(path)}, "", &out), 0);
    EXPECT_EQ(out, "GET " + path);
  }
  template <typename T> T OnServer(const std::function<T()> &read) {
    // Runs read on the server's thread and returns its value when it is done, which is how a test
    // gets at App or connection fields without a race. T needs a default value.
    T value{};
    harness_->Run([&] { value = read(); });
    return value;
  }
  WebServerConnection *OnlyConnection() {
    // To be called on the server's thread, where the list cannot change meanwhile. It gives the
    // oldest entry, which is the only one as long as the test has opened a single connection.
    return harness_->server()->connections->empty() ? nullptr
                                                    : harness_->server()->connections->front();
  }

  WebServerModules modules_;
  // The order matters on destruction: harness_ is declared after app_ and is destroyed first, so
  // the server is gone before the App its handlers point to.
  App app_;
  std::unique_ptr<WebServerHarness> harness_;
  int port_ = 0;
};

// ---- Ports and listening -----------------------------------------------------------------------

// A listening socket of our own that holds a port.
struct PortHolder {
  // Binding to port 0 lets the system choose, and listening on it makes another bind to the same
  // address and port fail.
  PortHolder() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    listen(fd, 1);
    port = TestLocalPort(fd);
  }
  ~PortHolder() { close(fd); }
  int fd = -1;
  int port = 0;
};

TEST_F(WebServerTest, TakenPortsAreTriedInOrderThenAgainAfterTheRetryInterval) {
  ScopedLog log("ports");
  PortHolder first;
  PortHolder second;
  // This server has no thread; the test calls WebServer_Process itself and can count what each
  // step does.
  WebServer server;
  WebServer_Construct(&server, nullptr);
  WebServer_SetPort(&server, first.port);
  WebServer_AddPort(&server, second.port);
  WebServer_SetListenRetryInterval(&server, 1);
  ASSERT_TRUE(WebServer_Start(&server));
  // Each failed bind logs a line naming the port, so counting these lines counts the attempts per
  // port.
  auto attempts = [&](int port) {
    return log.Count("Unable to bind for listen (127.0.0.1:" + std::to_string(port) + ")");
  };
  WebServer_Process(&server);
  // One step tries one port: the first call fails on the first port and leaves the second
  // untouched until the next call.
  EXPECT_EQ(attempts(first.port), 1);
  EXPECT_EQ(attempts(second.port), 0);
  WebServer_Process(&server);
  EXPECT_EQ(attempts(second.port), 1);
  // The whole list failed: nothing until the retry interval has passed.
  WebServer_Process(&server);
  WebServer_Process(&server);
  EXPECT_EQ(attempts(first.port), 1);
  EXPECT_EQ(attempts(second.port), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  WebServer_Process(&server);
  // 1100 ms exceed the interval of 1 s, so the list starts again at its head. That gives two
  // attempts on the first port, while the second still has one because a single step has run.
  EXPECT_EQ(attempts(first.port), 2);
  EXPECT_EQ(attempts(second.port), 1);
  EXPECT_FALSE(WebServer_IsListening(&server));
  WebServer_Destruct(&server);
}

TEST_F(WebServerTest, PortZeroIsChosenBySystemAndSetPortReopensAtOnce) {
  ScopedLog log("port0");
  App app;
  WebServer server;
  WebServer_Construct(&server, nullptr);
  InstallApp(&server, &app);
  WebServer_SetPort(&server, 0);
  // With an hour between retries, listening again later in this test cannot come from the interval
  // having passed.
  WebServer_SetListenRetryInterval(&server, 3600);
  ASSERT_TRUE(WebServer_Start(&server));
  EXPECT_FALSE(WebServer_IsListening(&server));
  WebServer_Process(&server);
  ASSERT_TRUE(WebServer_IsListening(&server));
  int chosen = WebServer_GetListenPort(&server);
  EXPECT_GT(chosen, 0);
  EXPECT_EQ(app.listen_port, chosen);
  // Bound to 127.0.0.1 unless told otherwise.
  EXPECT_EQ(app.listen_address, (std::vector<uint8_t>{127, 0, 0, 1}));
  uint8_t address[4];
  ASSERT_TRUE(WebServer_GetListenAddress(&server, address));
  EXPECT_EQ(address[0], 127);
  EXPECT_EQ(log.Count("Listening for incoming connections (127.0.0.1:" + std::to_string(chosen) + ")"), 1);

  int wanted = FreeLoopbackPort();
  ASSERT_GT(wanted, 0);
  // Setting a port closes the current listener at once. The new port is opened only by the next
  // WebServer_Process, as on the first start.
  WebServer_SetPort(&server, wanted);
  EXPECT_FALSE(WebServer_IsListening(&server));
  // The attempt count was reset: the next step listens despite the interval.
  WebServer_Process(&server);
  EXPECT_TRUE(WebServer_IsListening(&server));
  EXPECT_EQ(WebServer_GetListenPort(&server), wanted);
  EXPECT_EQ(app.listen_port, wanted);
  WebServer_Stop(&server);
  EXPECT_FALSE(WebServer_IsListening(&server));
  // After a stop the port reads 0, not the last one used.
  EXPECT_EQ(WebServer_GetListenPort(&server), 0);
  EXPECT_EQ(log.Count("Uptime - "), 1);
  WebServer_Destruct(&server);
}

TEST_F(WebServerTest, UptimeIsToldOnlyByAServerThatRanAndCountsFromItsOwnStart) {
  ScopedLog log("uptime");
  WebServer server;
  WebServer_Construct(&server, nullptr);
  // Stopping without a start is allowed and logs nothing; the same holds for the second stop
  // further down.
  WebServer_Stop(&server); // never started: nothing ran
  EXPECT_EQ(log.Count("Uptime - "), 0);
  ASSERT_TRUE(WebServer_Start(&server));
  WebServer_Stop(&server);
  WebServer_Stop(&server); // stopped already
  std::vector<std::string> lines = log.Matching("Uptime - ");
  ASSERT_EQ(lines.size(), 1u);
  // Seconds at most: not the time since the clock's origin.
  std::string uptime = lines[0].substr(lines[0].find("Uptime - ") + 9);
  // The text after "Uptime - " (9 characters) may have no hours, days, weeks or minutes, since the
  // server ran for an instant. Were it counted from the clock's origin, larger units would show up
  // on a machine that has been running for a while.
  EXPECT_EQ(uptime.find_first_of("hdw"), std::string::npos) << uptime;
  EXPECT_EQ(uptime.find("m "), std::string::npos) << uptime;
  WebServer_Destruct(&server);
}

TEST_F(WebServerTest, BindAddressOutsideLoopbackIsRefusedAndTheOldOneKept) {
  WebServer server;
  WebServer_Construct(&server, nullptr);
  // The defaults the owners start from.
  EXPECT_EQ(*server.ports, std::vector<int32_t>{80});
  EXPECT_EQ(server.retry_interval, 30);
  EXPECT_EQ(server.idle_timeout, 60);
  EXPECT_EQ(server.linger_time, 5);
  EXPECT_FALSE(server.keep_alive);
  EXPECT_STREQ(server.default_document, "default.htm");
  EXPECT_FALSE(WebServer_IsListening(&server));
  // Three kinds of address: one of a network, the wildcard that would listen on all interfaces,
  // and a second loopback address, which shows that loopback is not limited to 127.0.0.1.
  const uint8_t outside[4] = {10, 0, 0, 1};
  const uint8_t any[4] = {0, 0, 0, 0};
  const uint8_t other_loopback[4] = {127, 0, 0, 2};
  EXPECT_FALSE(WebServer_SetBindAddress(&server, outside));
  EXPECT_FALSE(WebServer_SetBindAddress(&server, any));
  // A refused call must leave the earlier address whole, so the first and last bytes are still
  // those of 127.0.0.1.
  EXPECT_EQ(server.bind_address[0], 127);
  EXPECT_EQ(server.bind_address[3], 1);
  EXPECT_TRUE(WebServer_SetBindAddress(&server, other_loopback));
  EXPECT_EQ(server.bind_address[3], 2);
  WebServer_Destruct(&server);
}

// ---- Exchanges with real clients --------------------------------------------------------------

TEST_F(WebServerTest, CurlGetHeadAndPostReuseOneConnection) {
  StartServer();
  std::string out;
  ASSERT_EQ(TestRunTool({"curl", "-s", "-S", "--max-time", "60", "-w", " [%{num_connects}]\n",
                         Url("/one"), Url("/two?x=1"), Url("/three")},
                        "", &out),
            0);
  // curl prints the number of new connections per transfer: 1 for the first, then 0 as the
  // connection is reused. The path answered for "/two?x=1" has no query.
  EXPECT_EQ(out, "GET /one [1]\nGET /two [0]\nGET /three [0]\n");

  out.clear();
  ASSERT_EQ(TestRunTool({"curl", "-s", "-S", "--max-time", "60", "-I", Url("/page.json")}, "", &out), 0);
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  // The length a GET would announce: "HEAD /page.json" has 15 characters, though no body follows a
  // HEAD. The content type comes from the path's ending.
  EXPECT_NE(out.find("Content-Length: 15\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Type: application/json\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Server: Brisquel\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Test: yes-1\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("connection: keep-alive\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" GMT\r\n"), std::string::npos) << out;

  out.clear();
  // 200000 bytes do not fit the 65536 byte buffer of OnRequestBody, so the echo is right only if
  // the pieces were joined in order.
  std::string posted(200000, 'p');
  ASSERT_EQ(TestRunTool({"curl", "-s", "-S", "--max-time", "60", "-w", " [%{num_connects}]\n",
                         "--data-binary", "@-", Url("/post"), "--next", "-w",
                         " [%{num_connects}]\n", Url("/after-post")},
                        posted, &out),
            0);
  // Compared inside EXPECT_TRUE so that a failure prints the size and the last 80 bytes and not
  // 200000 characters.
  EXPECT_TRUE(out == "POST /post " + posted + " [1]\nGET /after-post [0]\n")
      << out.size() << " bytes, ending " << out.substr(out.size() > 80 ? out.size() - 80 : 0);
}

TEST_F(WebServerTest, PythonSendsManyRequestsOnOneConnection) {
  StartServer();
  const char *script =
      "import http.client, sys\n"
      "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=60)\n"
      "out = []\n"
      "for i in range(60):\n"
      "    c.request('GET', '/py%d' % i)\n"
      "    r = c.getresponse()\n"
      "    out.append('%d %s' % (r.status, r.read().decode()))\n"
      "print('|'.join(out))\n";
  std::string out;
  ASSERT_EQ(TestRunTool({"/usr/bin/python3", "-c", script, std::to_string(port_)}, "", &out), 0);
  std::string expected;
  // Gives "200 GET /py0|200 GET /py1|..." up to /py59, the line the script prints.
  for (int i = 0; i < 60; i++) expected += (i ? "|" : "") + std::string("200 GET /py") + std::to_string(i);
  EXPECT_EQ(out, expected + "\n");
  // One open for 60 requests proves that the connection was kept, which the answers alone would
  // not show.
  EXPECT_EQ(OnServer<int>([&] { return app_.opens; }), 1);
}

TEST_F(WebServerTest, PersistenceFollowsVersionAndConnectionHeaderInAnyCase) {
  StartServer();
  // HTTP/1.0 without keep-alive: answered, then closed.
  std::string out = RawToClose("GET /old HTTP/1.0\r\n\r\n");
  // A 1.0 request is answered with an HTTP/1.1 status line; only the persistence follows the
  // version asked for.
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("connection: close\r\n"), std::string::npos) << out;
  EXPECT_EQ(BodyOf(out), "GET /old");
  // "Connection: close" ends persistence whatever the case of its name.
  out = RawToClose("GET /case HTTP/1.1\r\nCONNECTION: Close\r\n\r\n");
  EXPECT_NE(out.find("connection: close\r\n"), std::string::npos) << out;
  EXPECT_EQ(BodyOf(out), "GET /case");

  // HTTP/1.0 asking for keep-alive keeps the connection for a second request.
  int fd = TestConnect(port_);
  // rest holds bytes read beyond one response and is handed to the next TestReadResponse, so the
  // same variable must go along for the life of a connection.
  std::string response, rest;
  ASSERT_TRUE(TestSendAll(fd, "GET /a HTTP/1.0\r\nconnection: Keep-Alive\r\n\r\n"));
  ASSERT_TRUE(TestReadResponse(fd, &response, &rest));
  EXPECT_NE(response.find("connection: keep-alive\r\n"), std::string::npos) << response;
  ASSERT_TRUE(TestSendAll(fd, "GET /b HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(TestReadResponse(fd, &response, &rest));
  EXPECT_EQ(BodyOf(response), "GET /b");
  // The second request comes without the header and ends the connection, so persistence is decided
  // for each request and not once per connection.
  EXPECT_TRUE(TestPeerClosed(fd, 60000));
  close(fd);
}

// A request whose head is exactly size bytes, CR LF CR LF included.
std::string HeadOfSize(size_t size) {
  // The start has 24 bytes and the end 4, so a size of 8191 needs 8163 bytes of padding. A size
  // below 28 would wrap the unsigned subtraction.
  std::string start = "GET /h HTTP/1.1\r\nX-Pad: ";
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

TEST_F(WebServerTest, HeadBlockOf8191BytesIsServedAnd8192IsClosedUnanswered) {
  // With keep-alive off, even an HTTP/1.1 request ends in a close, which RawToClose needs to
  // return.
  StartServer([](WebServer *server) { WebServer_SetKeepAlive(server, false); });
  EXPECT_EQ(BodyOf(RawToClose(HeadOfSize(8191))), "GET /h");
  EXPECT_EQ(RawToClose(HeadOfSize(8192)), "");
  ExpectServed();
}

TEST_F(WebServerTest, TargetWithoutPathIsTheDefaultDocument) {
  StartServer([](WebServer *server) { WebServer_SetKeepAlive(server, false); });
  std::string out = RawToClose("OPTIONS * HTTP/1.1\r\n\r\n");
  // "*" contains no path, so the default document stands in for it, and the content type follows
  // that name. "/" is a path of its own and is passed on as it is.
  EXPECT_EQ(BodyOf(out), "OPTIONS default.htm");
  EXPECT_NE(out.find("Content-Type: text/html\r\n"), std::string::npos) << out;
  EXPECT_EQ(BodyOf(RawToClose("GET / HTTP/1.1\r\n\r\n")), "GET /");
}

TEST_F(WebServerTest, PostWithoutBodyHandlerIsDroppedAndAnswered405) {
  // setup runs after InstallApp, so this takes the body handler away again.
  StartServer([](WebServer *server) { WebServer_SetRequestBodyHandler(server, nullptr, nullptr); });
  int fd = TestConnect(port_);
  std::string response, rest;
  // The body is followed directly by the next request in one send. If its 4 bytes were left
  // unread, the parser would meet "abcdGET /next" instead of a request line.
  ASSERT_TRUE(TestSendAll(fd, "POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcdGET /next HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(TestReadResponse(fd, &response, &rest));
  EXPECT_EQ(response.rfind("HTTP/1.1 405 \r\n", 0), 0u) << response;
  EXPECT_NE(response.find("Content-Length: 0\r\n"), std::string::npos) << response;
  // The body was read and dropped, never parsed as a request.
  ASSERT_TRUE(TestReadResponse(fd, &response, &rest));
  EXPECT_EQ(BodyOf(response), "GET /next");
  close(fd);
}

TEST_F(WebServerTest, BodyOfOtherMethodsIsDroppedWithItsDecimalLength) {
  StartServer();
  int fd = TestConnect(port_);
  std::string response, rest;
  // "010" is ten bytes, not eight: the next request starts after them.
  ASSERT_TRUE(TestSendAll(fd, "GET /g HTTP/1.1\r\nContent-Length: 010\r\ncontent-length: 10\r\n\r\n"
                              "0123456789GET /h HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(TestReadResponse(fd, &response, &rest));
  // The two lengths are written differently but both mean 10, so they do not conflict; lengths of
  // 4 and 5 are closed as malformed in a later test. Read as octal, 010 would leave "89" in front
  // of the next request.
  EXPECT_EQ(BodyOf(response), "GET /g");
  ASSERT_TRUE(TestReadResponse(fd, &response, &rest));
  EXPECT_EQ(BodyOf(response), "GET /h");
  // A POST of length 0 is answered at once, without its body handler.
  ASSERT_TRUE(TestSendAll(fd, "POST /z HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(TestReadResponse(fd, &response, &rest));
  EXPECT_EQ(BodyOf(response), "POST /z");
  close(fd);
}

TEST_F(WebServerTest, ClosingConnectionLingersThenIsClosedByTheServer) {
  ScopedLog log("linger");
  // The default of 5 s is checked with the other defaults; 1 s shows the same.
  StartServer([](WebServer *server) {
    // Keep-alive off makes the server close after one answer, which is the only way into the
    // linger phase this test uses.
    WebServer_SetKeepAlive(server, false);
    WebServer_SetLingerTime(server, 1);
  });
  int fd = TestConnect(port_);
  ASSERT_TRUE(TestSendAll(fd, "GET /l HTTP/1.1\r\n\r\n"));
  std::string response, rest;
  ASSERT_TRUE(TestReadResponse(fd, &response, &rest));
  EXPECT_NE(response.find("connection: close\r\n"), std::string::npos);
  // The send side is shut down after the answer; the client keeps its end
  // open and the server gives up waiting after its linger time.
  EXPECT_TRUE(TestPeerClosed(fd, 60000));
  // The client's socket is still open here, so the close cannot be a reaction to the client going
  // away; the log line confirms that the server forced it.
  ASSERT_TRUE(harness_->WaitFor([&] { return app_.closes == 1; }));
  EXPECT_EQ(log.Count("Forcing connection close"), 1);
  close(fd);
}

TEST_F(WebServerTest, LingerIsTimedPerConnectionSoNewerOnesCannotHoldAnOldOne) {
  StartServer([](WebServer *server) {
    WebServer_SetKeepAlive(server, false);
    WebServer_SetLingerTime(server, 1);
  });
  // Leaves a connection in the linger phase: the answer is read but the client keeps its socket
  // open, and the caller has to close the returned fd.
  auto linger_one = [&] {
    int fd = TestConnect(port_);
    TestSendAll(fd, "GET /l HTTP/1.1\r\n\r\n");
    std::string response, rest;
    EXPECT_TRUE(TestReadResponse(fd, &response, &rest));
    return fd;
  };
  int first = linger_one();
  // The local port is how this client is found again in closed_ports.
  int first_port = TestLocalPort(first);
  std::vector<int> later;
  bool first_closed = false;
  // New connections keep entering Linger well within one linger time.
  for (int round = 0; round < 100 && !first_closed; round++) {
    later.push_back(linger_one());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first_closed = OnServer<bool>([&] {
      return std::count(app_.closed_ports.begin(), app_.closed_ports.end(), first_port) == 1;
    });
  }
  EXPECT_TRUE(first_closed);
  close(first);
  for (int fd : later) close(fd);
}

TEST_F(WebServerTest, UnknownLengthIsSentWithoutContentLengthAndEndsTheConnection) {
  StartServer();
  // Keep-alive is on and the request is HTTP/1.1, yet the connection must close: without a length,
  // the close is the only sign of the body's end.
  std::string out = RawToClose("GET /length-unknown HTTP/1.1\r\n\r\n");
  EXPECT_EQ(out.find("Content-Length"), std::string::npos) << out;
  EXPECT_NE(out.find("connection: close\r\n"), std::string::npos) << out;
  EXPECT_EQ(BodyOf(out), "streamed until close");
}

TEST_F(WebServerTest, SilentPeerIsClosedAfterTheIdleTimeout) {
  ScopedLog log("timeout");
  StartServer([](WebServer *server) { WebServer_SetTimeout(server, 1); });
  int fd = TestConnect(port_);
  std::string out;
  EXPECT_TRUE(TestReadToClose(fd, &out));
  // Nothing was asked, so nothing is answered; the connection just ends and the log names the
  // timeout.
  EXPECT_EQ(out, "");
  close(fd);
  EXPECT_EQ(log.Count("Timeout ["), 1);
  ExpectServed();
}

// Answers 3 until told; counts how often it was asked.
class PendingFilter : public ConnectionFilter {
public:
  PendingFilter() : ConnectionFilter(true) {}
  uint8_t Admit(const uint8_t[4], int32_t, double) override {
    asked++;
    return decided ? CONNECTIONFILTER_ADMIT : CONNECTIONFILTER_UNDECIDED;
  }
  std::atomic<bool> decided{false};
  std::atomic<int> asked{0};
};

TEST_F(WebServerTest, UndecidedFilterHoldsTheConnectionInOpenWithoutReading) {
  // The raw pointer is kept to steer the filter after the server has taken ownership.
  // WebServer_SetFilter sets the caller's pointer to null as the sign of that, so the test must
  // not delete it.
  PendingFilter *pending = new PendingFilter();
  StartServer([&](WebServer *server) {
    ConnectionFilter *filter = pending;
    WebServer_SetFilter(server, &filter);
    EXPECT_EQ(filter, nullptr);
  });
  int fd = TestConnect(port_);
  ASSERT_TRUE(TestSendAll(fd, "GET /held HTTP/1.1\r\n\r\n"));
  // The request is already sent, and five questions show that an undecided peer is asked about
  // again and again, not once.
  ASSERT_TRUE(harness_->WaitFor([&] { return pending->asked >= 5; }));
  harness_->Run([&] {
    WebServerConnection *c = OnlyConnection();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(WebServer_GetPhase(harness_->server(), c), WEBSERVER_PHASE_OPEN);
    // An empty method means that the waiting request has not been parsed, and opens at 0 that the
    // open handler has to wait for the filter too.
    EXPECT_STREQ(WebServer_GetRequestMethod(harness_->server(), c), "");
    EXPECT_EQ(app_.opens, 0);
  });
  // The held bytes stayed in the socket, so the request is served now without being sent again.
  pending->decided = true;
  std::string response, rest;
  ASSERT_TRUE(TestReadResponse(fd, &response, &rest));
  EXPECT_EQ(BodyOf(response), "GET /held");
  close(fd);
}

TEST_F(WebServerTest, BlockedRemotePortIsAnswered403) {
  StartServer();
  int fd = TestConnect(port_);
  int local = TestLocalPort(fd);
  // The block must strike a connection that has already been admitted. Waiting for the
  // RequestHeader phase makes sure that the filter let it in first.
  ASSERT_TRUE(harness_->WaitFor([&] {
    WebServerConnection *c = OnlyConnection();
    return c != nullptr && c->phase == WEBSERVER_PHASE_REQUEST_HEADER;
  }));
  harness_->Run([&] {
    // Strikes are counted by the remote port, which is the client's local one. This runs on the
    // server's thread, where the filter is used, and a single call is enough for the 403.
    ConnectionFilter_AddStrike(WebServer_GetFilter(harness_->server()), local,
                               Time_GetMonotonicSeconds(), true);
  });
  ASSERT_TRUE(TestSendAll(fd, "GET /blocked HTTP/1.1\r\n\r\n"));
  std::string response, rest;
  ASSERT_TRUE(TestReadResponse(fd, &response, &rest));
  EXPECT_EQ(response.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << response;
  EXPECT_NE(response.find("Content-Length: 0\r\n"), std::string::npos) << response;
  close(fd);
  // curl connects from a port of its own, so the block does not touch it.
  ExpectServed();
}

TEST_F(WebServerTest, StopCallsEachCloseHandlerOnceAndTheServerStartsAgain) {
  ScopedLog log("stop");
  StartServer();
  std::vector<int> fds;
  std::vector<int> ports;
  for (int i = 0; i < 3; i++) {
    fds.push_back(TestConnect(port_));
    ports.push_back(TestLocalPort(fds.back()));
  }
  // Waiting for three opens makes sure that the server has accepted all of them; one still in the
  // system's queue would have no close handler to call.
  ASSERT_TRUE(harness_->WaitFor([&] { return app_.opens == 3; }));
  harness_->Run([&] { WebServer_Stop(harness_->server()); });
  harness_->Run([&] {
    EXPECT_EQ(app_.closes, 3);
    std::vector<int> closed = app_.closed_ports;
    // The order in which Stop closes connections is not part of the test, so both lists are sorted
    // before they are compared.
    std::sort(closed.begin(), closed.end());
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(closed, ports);
    EXPECT_FALSE(WebServer_IsListening(harness_->server()));
  });
  EXPECT_EQ(log.Count("Uptime - "), 1);
  for (int fd : fds) {
    EXPECT_TRUE(TestPeerClosed(fd, 60000));
    close(fd);
  }
  harness_->Run([&] { WebServer_Start(harness_->server()); });
  ASSERT_TRUE(harness_->WaitFor([&] { return WebServer_IsListening(harness_->server()); }));
  // The configured port is 0, so the second start may get a different one, and Url and
  // ExpectServed need the new value.
  port_ = OnServer<int>([&] { return WebServer_GetListenPort(harness_->server()); });
  ExpectServed("/again");
  // curl's connection closes too; no connection was closed twice.
  ASSERT_TRUE(harness_->WaitFor([&] { return app_.closes == 4; }));
  harness_->Run([&] {
    std::vector<int> closed = app_.closed_ports;
    std::sort(closed.begin(), closed.end());
    // On a sorted list std::unique returns the end only if no two neighbours are equal, so a port
    // listed twice, meaning a second close call, would show here.
    EXPECT_EQ(std::unique(closed.begin(), closed.end()), closed.end());
  });
}

// ---- Admission by the peer's owning process ------------------------------------------------

// Admits one chosen process, found through the peer's address and port;
// optionally holds a peer undecided for a while first.
class OwnerFilter : public ConnectionFilter {
public:
  OwnerFilter() : ConnectionFilter(true) {}
  uint8_t AdmitPeer(const ConnectionFilterPeer &peer, double) override {
    // The ends are given as the client's socket has them: its own address is the local one and the
    // server's the remote one. The other way round they would describe the server's end of the
    // connection and find the server's process.
    PlatformTcpEnds ends{};
    memcpy(&ends.local_address, peer.address, 4);
    ends.local_port = static_cast<uint16_t>(peer.port);
    memcpy(&ends.remote_address, peer.local_address, 4);
    ends.remote_port = static_cast<uint16_t>(peer.local_port);
    uint32_t owner = 0;
    Platform_GetSocketOwnerProcessId(ends, &owner);
    // 0 means that no process has been chosen yet. The peer then waits, since a child's id is
    // known only after it was started, when it may have connected already. A failed look-up leaves
    // owner at 0 and ends in the refusal below.
    if (chosen == 0) return CONNECTIONFILTER_UNDECIDED;
    if (owner != chosen) return CONNECTIONFILTER_REFUSE;
    double now = Time_GetMonotonicSeconds();
    // emplace keeps an existing entry, so later calls get the time of the first one. With a hold
    // of 0.5 s, a peer first seen at 10.0 stays undecided until 10.5.
    double first = first_seen.emplace(peer.port, now).first->second;
    if (now - first < hold_seconds) {
      held++;
      return CONNECTIONFILTER_UNDECIDED;
    }
    return CONNECTIONFILTER_ADMIT;
  }
  // Atomic because the test sets it while the server's thread may be asking; hold_seconds is not
  // and must be changed through the harness.
  std::atomic<uint32_t> chosen{0};
  double hold_seconds = 0;
  std::map<int32_t, double> first_seen;
  int held = 0;
};

class WebServerOwnerTest : public WebServerTest {
protected:
  // The server is already running when a test body starts, with nobody chosen, so early peers are
  // held. The server owns the filter, and owner_ stays valid only as long as it does.
  void SetUp() override {
    owner_ = new OwnerFilter();
    StartServer([&](WebServer *server) {
      ConnectionFilter *filter = owner_;
      WebServer_SetFilter(server, &filter);
    });
  }
  OwnerFilter *owner_ = nullptr;
};

TEST_F(WebServerOwnerTest, CurlChildWhosePidWasChosenIsAdmitted) {
  int out_fd = -1;
  pid_t pid = TestSpawnTool({"curl", "-s", "-S", "--max-time", "60", Url("/owner")}, &out_fd);
  ASSERT_GT(pid, 0);
  // curl may have connected before this line. The filter keeps it undecided until its id is
  // stored, so the order of the two does not matter.
  owner_->chosen = static_cast<uint32_t>(pid);
  std::string out;
  EXPECT_EQ(TestFinishTool(pid, out_fd, &out), 0);
  EXPECT_EQ(out, "GET /owner");
}

// The refusal belongs to the connection: its port is left clean for
// whoever connects from it next.
TEST_F(WebServerOwnerTest, PythonChildIsRefusedAndItsPortLeftClean) {
  ScopedLog log("owner");
  // The test's own process is chosen, which makes the Python child a stranger although it runs
  // under the same user.
  owner_->chosen = static_cast<uint32_t>(getpid());
  const char *script =
      "import socket, sys\n"
      "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
      "print(s.getsockname()[1])\n"
      "s.sendall(b'GET /py HTTP/1.1\\r\\n\\r\\n')\n"
      "try:\n"
      "    data = s.recv(100)\n"
      "except ConnectionResetError:\n"
      "    data = b''\n"
      "print('answered' if data else 'closed')\n";
  std::string out;
  ASSERT_EQ(TestRunTool({"/usr/bin/python3", "-c", script, std::to_string(port_)}, "", &out), 0);
  // The script prints its port on the first line and std::stoi stops at the line end. "closed" on
  // the next line stands for a reset as well as an orderly end.
  int port = std::stoi(out);
  EXPECT_NE(out.find("\nclosed\n"), std::string::npos) << out;
  EXPECT_EQ(log.Count("Remote TCP connection has been blocked (127.0.0.1:" + std::to_string(port) + ")"), 1);
  harness_->Run([&] {
    ConnectionFilter *filter = WebServer_GetFilter(harness_->server());
    // The set of blocked ports starts at 1024, so port 40000 is bit 38976. Ports given out by the
    // system lie above that start.
    EXPECT_FALSE(filter->blocked.test(static_cast<size_t>(port - 1024)));
    EXPECT_TRUE(ConnectionFilter_CheckPort(filter, port, Time_GetMonotonicSeconds()));
    EXPECT_EQ(app_.opens, 0);
  });
}

TEST_F(WebServerOwnerTest, PeerLeftUndecidedForHalfASecondIsThenAdmitted) {
  // Set on the server's thread as the field is not atomic, and before chosen, because until then
  // no peer gets as far as the hold.
  harness_->Run([&] { owner_->hold_seconds = 0.5; });
  owner_->chosen = static_cast<uint32_t>(getpid());
  int fd = TestConnect(port_);
  ASSERT_TRUE(TestSendAll(fd, "GET /later HTTP/1.1\r\n\r\n"));
  std::string response, rest;
  ASSERT_TRUE(TestReadResponse(fd, &response, &rest));
  EXPECT_EQ(BodyOf(response), "GET /later");
  // At least one undecided answer must have been given, or the request would have passed without
  // any wait.
  EXPECT_GT(OnServer<int>([&] { return owner_->held; }), 0);
  close(fd);
}

TEST_F(WebServerTest, VerboseLevelEightLogsTheRequestAndResponseHeads) {
  ScopedLog log("verbose");
  StartServer([](WebServer *server) {
    // The level is written to the server directly, which is allowed here because its thread has
    // not started.
    server->log.log_level = 8;
    WebServer_SetKeepAlive(server, false);
  });
  std::string out = RawToClose("GET /v?q=1 HTTP/1.1\r\nUser-Agent: tester/1\r\nX-Custom: seen\r\n\r\n");
  EXPECT_EQ(BodyOf(out), "GET /v");
  // The line about the close is written last, so the lines are counted only after the close
  // handler has run.
  ASSERT_TRUE(harness_->WaitFor([&] { return app_.closes == 1; }));
  // In "[/v:200:6]" the last number is the announced length, the 6 characters of "GET /v". The URL
  // line shows the target with its query first and then the path alone.
  for (const char *line : {"Method [GET]", "URL [/v?q=1] [/v]", "User Agent [tester/1]",
                           "Version [1.1]", "Persistent [false]", "---- Header In Begin ----",
                           "X-Custom", "---- Header Out Begin ----", "---- Header Out End ----",
                           "Phase change - Open > RequestHeader", "Response code set [/v:200:6]",
                           "Close connection [Phase "})
    EXPECT_GE(log.Count(line), 1) << line;
}

// ---- Bad input: each case ends in a clean answer or a closed connection ----------------------

TEST_F(WebServerTest, HugeHeaderWithoutEndIsClosedAtOnce) {
  ScopedLog log("huge");
  StartServer();
  int fd = TestConnect(port_);
  // The megabyte is sent from a second thread so that this one can read at the same time; a
  // blocking send would otherwise wait on a server that has stopped reading.
  std::thread sender([fd] {
    std::string line = "X-Junk: " + std::string(1000, 'j') + "\r\n";
    std::string junk = "GET / HTTP/1.1\r\n";
    while (junk.size() < (1u << 20)) junk += line;
    TestSendAll(fd, junk); // fails once the server has closed
  });
  std::string out;
  EXPECT_TRUE(TestReadToClose(fd, &out));
  EXPECT_EQ(out, "");
  // The thread uses fd until its send fails, so it is joined before the descriptor is closed and
  // its number can be given out again.
  sender.join();
  close(fd);
  EXPECT_EQ(log.Count("Header too large"), 1);
  ExpectServed();
}

TEST_F(WebServerTest, SlowlorisConnectionsTimeOutWhileANormalClientIsServed) {
  StartServer([](WebServer *server) { WebServer_SetTimeout(server, 2); });
  // The text has no blank line, so the head stays unfinished even after all 28 bytes, which go out
  // one per second on each connection.
  const std::string drip = "GET /slow HTTP/1.1\r\nX-A: b\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 200; i++) {
    int fd = TestConnect(port_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  std::vector<bool> closed(fds.size(), false);
  size_t open_count = fds.size();
  bool served = false;
  for (size_t byte = 0; byte < drip.size() && open_count > 0; byte++) {
    for (size_t i = 0; i < fds.size(); i++) {
      if (closed[i]) continue;
      // Either sign counts as closed: the peer's end seen within 1 ms, or a send that fails.
      if (TestPeerClosed(fds[i], 1) || !TestSendAll(fds[i], drip.substr(byte, 1))) {
        closed[i] = true;
        open_count--;
      }
    }
    // Done once, in the first round, while the 200 slow connections are freshly open. Later rounds
    // would say less, since many may be gone by then.
    if (!served) {
      ExpectServed();
      served = true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (size_t i = 0; i < fds.size(); i++) {
    // The timeout may strike during the dripping or after it, so connections still open now are
    // waited for here.
    if (!closed[i]) {
      EXPECT_TRUE(TestPeerClosed(fds[i], 60000)) << i;
    }
    close(fds[i]);
  }
  EXPECT_TRUE(served);
  // 200 slow connections and the one of the curl run inside the loop.
  ASSERT_TRUE(harness_->WaitFor([&] { return app_.closes >= 201; }));
  ExpectServed();
}

TEST_F(WebServerTest, PipelinedRequestsAreAnsweredInOrder) {
  StartServer();
  // Each round sends all its requests at once and reads only afterwards, so later requests wait in
  // the server's input while earlier ones are answered.
  for (int count : {3, 100}) {
    int fd = TestConnect(port_);
    std::string requests;
    for (int i = 0; i < count; i++) requests += "GET /p" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(TestSendAll(fd, requests));
    std::string response, rest;
    for (int i = 0; i < count; i++) {
      ASSERT_TRUE(TestReadResponse(fd, &response, &rest)) << i;
      EXPECT_EQ(BodyOf(response), "GET /p" + std::to_string(i));
    }
    // Bytes left over would mean an answer nobody asked for.
    EXPECT_EQ(rest, "");
    close(fd);
  }
  ExpectServed();
}

TEST_F(WebServerTest, ClientThatNeverReadsStallsOnlyItsOwnConnection) {
  StartServer();
  int fd = TestConnect(port_);
  std::string requests;
  // 30 answers of 1 MiB each are far more than the socket buffers hold when nobody reads them.
  for (int i = 0; i < 30; i++) requests += "GET /big HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(TestSendAll(fd, requests));
  // Its answers fill the socket and the output queue and wait there.
  ASSERT_TRUE(harness_->WaitFor([&] {
    // No other client has connected yet, so this is the stalled one. Being in the ResponseBody
    // phase with bytes written means that its answer is under way.
    WebServerConnection *c = OnlyConnection();
    return c != nullptr && c->phase == WEBSERVER_PHASE_RESPONSE_BODY && c->body_written > 0;
  }));
  ExpectServed();
  ExpectServed("/again");
  close(fd);
  // The two curl runs and the stalled client, whose unsent answers must not keep its connection
  // open.
  ASSERT_TRUE(harness_->WaitFor([&] { return app_.closes == 3; }));
}

TEST_F(WebServerTest, MalformedRequestsAreClosedWithoutAnAnswer) {
  ScopedLog log("malformed");
  StartServer();
  // 1 + 1023 = 1024 bytes, one more than is served. The last check cuts it to 1023 and gets its
  // answer, which fixes the limit from both sides; a query does not count towards the path.
  const std::string long_path = "/" + std::string(1023, 'a');
  // Each request is broken in one way and must end in a close without a byte in reply. The one
  // with a NUL is built with an explicit length, as a plain literal would end at that byte.
  const std::string cases[] = {
      "GET /\r\n\r\n",                                   // no version
      "GET\r\n\r\n",                                     // the method alone
      "GET / HTTP/1.1 and more\r\n\r\n",                 // five words
      "GET / FTP/1.1\r\n\r\n",                           // not HTTP
      std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 29), // a NUL
      "GET / HTTP/1.1\nHost: x\n\n",                     // bare LF
      "GET / HTTP/1.1\r\nHost: x\n\r\n",                 // one bare LF
      "POST /p HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", // not decimal
      "POST /p HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n",
      "POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST /p HTTP/1.1\r\nContent-Length: \r\n\r\n",
      "POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", // overflow
      "POST /p HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde",
      "GET /p HTTP/1.1\r\ntransfer-encoding: identity\r\n\r\n",
      "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
      // Two ways to tell the body's end, or the one way twice.
      "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
      "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "GET " + long_path + " HTTP/1.1\r\n\r\n",           // path of 1024 bytes
      "GET " + long_path + "?q=1 HTTP/1.1\r\n\r\n",
  };
  int expected_malformed = 0;
  for (const std::string &request : cases) {
    EXPECT_EQ(RawToClose(request), "") << request;
    expected_malformed++;
    // Run after each case, so damage to the server shows next to the request that caused it.
    ExpectServed();
  }
  // One log line per case: none was closed for another reason, and none was parsed twice.
  EXPECT_EQ(log.Count("Malformed request headers"), expected_malformed);
  // A path of 1023 bytes is served whole.
  EXPECT_EQ(BodyOf(RawToClose("GET " + long_path.substr(0, 1023) + " HTTP/1.1\r\nConnection: close\r\n\r\n")),
            "GET " + long_path.substr(0, 1023));
}

TEST_F(WebServerTest, BodyOfWrongLengthIsCutAndTheConnectionClosedByForce) {
  ScopedLog log("length");
  StartServer();
  // most is the largest body the client may receive: the announced 10 when too much is written,
  // and the 5 that exist when too little is.
  struct Case {
    const char *path;
    size_t most;
  };
  for (const Case &c : {Case{"/over", 10}, Case{"/under", 5}}) {
    // Keep-alive is on, so this call returns only because the server drops the connection. It has
    // to, since the client could not find the start of a next answer.
    std::string out = RawToClose(std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n");
    // No byte past the announced 10 reaches the peer.
    EXPECT_LE(BodyOf(out).size(), c.most) << c.path;
    // Fewer bytes than most may arrive, as the forced close can cut them off, but those that do
    // must come from the body.
    EXPECT_EQ(BodyOf(out), std::string(BodyOf(out).size(), 'x'));
    ExpectServed();
  }
  EXPECT_EQ(log.Count("Response body length mismatch"), 2);
}

// ---- Request bodies ------------------------------------------------------------------------------

std::string StatusOf(const std::string &response) {
  // "HTTP/1.1 " has 9 characters, and the status is the 3 after it. Anything shorter than 12, such
  // as a connection closed without an answer, gives "".
  return response.size() >= 12 ? response.substr(9, 3) : "";
}

// Chunks of a body of n bytes (a pattern), at most piece bytes each.
std::string Chunked(const std::string &body, size_t piece) {
  // Sizes are written in hexadecimal: 10000 becomes 2710. "abcde" in pieces of 2 gives chunks of
  // 2, 2 and 1 bytes and the closing 0; an empty body gives the closing chunk alone. piece must be
  // above 0, or the loop would not advance.
  std::string out;
  char size[32];
  for (size_t at = 0; at < body.size(); at += piece) {
    std::string part = body.substr(at, piece);
    snprintf(size, sizeof(size), "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// After an answer: a kept connection serves the next request, any other
// says it closes and does.
void ExpectConnectionAfter(int fd, const std::string &answer, bool kept) {
  // A connection that will not be kept must both say so in its answer and really end; a client
  // that saw only the close could not tell it from a failure.
  if (!kept) {
    EXPECT_NE(answer.find("connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(TestPeerClosed(fd, 60000));
    return;
  }
  std::string response, rest;
  ASSERT_TRUE(TestSendAll(fd, "GET /next HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(TestReadResponse(fd, &response, &rest));
  EXPECT_EQ(BodyOf(response), "GET /next");
}

TEST_F(WebServerTest, ChunkedBodiesReachTheBodyHandlerWholeAndTheConnectionServesOn) {
  StartServer();
  std::string large;
  // Running numbers instead of one repeated letter: a lost, doubled or swapped piece changes the
  // text, not only its length.
  for (int i = 0; large.size() < 3 * 1024 * 1024; i++) large += std::to_string(i) + ",";
  struct Case {
    const char *what;
    std::string chunks;
    std::string body;
  };
  // Sizes may come with extensions, spaces or capitals, and the trailer after the last chunk is
  // read over: none of this may reach the body. An empty body leaves just the method and path in
  // the answer.
  const Case cases[] = {
      {"one chunk", "4\r\nabcd\r\n0\r\n\r\n", "abcd"},
      {"extensions and a trailer", "1;name=value\r\na\r\n3 ; x\r\nbcd\r\n0\r\nX-Sum: 4\r\n\r\n", "abcd"},
      {"hexadecimal in capitals", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"no chunk at all", "0\r\n\r\n", ""},
      {"three times the input queue", Chunked(large, 10000), large},
  };
  // All cases share one connection, so each also depends on the one before having been read to its
  // exact end.
  int fd = TestConnect(port_);
  std::string response, rest;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The next request follows the last chunk without a gap. It is answered properly only if the
    // server finds the end of the body to the byte.
    ASSERT_TRUE(TestSendAll(fd, "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks +
                                    "GET /next HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(TestReadResponse(fd, &response, &rest));
    EXPECT_TRUE(BodyOf(response) == "POST /c" + (c.body.empty() ? "" : " " + c.body))
        << BodyOf(response).size() << " bytes";
    ASSERT_TRUE(TestReadResponse(fd, &response, &rest));
    EXPECT_EQ(BodyOf(response), "GET /next");
  }
  close(fd);
}

TEST_F(WebServerTest, BrokenChunkFramingIsClosedWithoutAnAnswer) {
  ScopedLog log("chunks");
  StartServer();
  // The head is valid in all cases, so the close can only come from the chunks that follow it.
  const std::string head = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string cases[] = {
      "zz\r\nab\r\n0\r\n\r\n",                       // no size
      "-4\r\nabcd\r\n0\r\n\r\n",                     // a sign
      "4\r\nabcdXY0\r\n\r\n",                        // no line end after the bytes
      "4\nabcd\r\n0\r\n\r\n",                        // a line end without its CR
      "10000000000000000\r\n",                       // past 64 bits
      "4;" + std::string(2000, 'e') + "\r\nabcd\r\n", // a size line without end
      "0\r\nX-T: " + std::string(9000, 't') + "\r\n\r\n", // a trailer longer than a head
  };
  for (const std::string &chunks : cases) {
    EXPECT_EQ(RawToClose(head + chunks), "") << chunks.substr(0, 40);
    ExpectServed();
  }
  // Exactly one line per case ties each close to the framing and not to a timeout or a header
  // error.
  EXPECT_EQ(log.Count("Malformed request body"), static_cast<int>(std::size(cases)));
}

// The limit is checked from the head (Content-Length) or as each chunk is
// announced: the handler never sees more than the limit, and only a short
// body is read to keep the connection.
TEST_F(WebServerTest, BodiesOverTheLimitAre413AndTheHandlerNeverSeesMoreThanTheLimit) {
  StartServer();
  // delivered is the most the body handler may take, and kept tells whether the connection has to
  // serve another request after the answer.
  struct Case {
    const char *what;
    std::string request;
    std::string status;
    int64_t delivered; // at most
    bool kept;
  };
  // 2147483648 is one more than a signed 32-bit number can hold, so a length kept in one would
  // turn negative and slip under the limit. Only 65536 bytes of it are really sent.
  const std::string huge = "POST /limit-1000 HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\n" +
                           std::string(65536, 'h');
  // With chunks the total is unknown at first: two of 5 bytes fill the limit of 10 and may be
  // delivered, and the third, of 1 byte, brings the 413. With Content-Length 11 the refusal comes
  // before any delivery.
  const Case cases[] = {
      {"a body of the limit", "POST /limit-10 HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", "200", 10, true},
      {"one byte over, dropped", "POST /limit-10 HTTP/1.1\r\nContent-Length: 11\r\n\r\n0123456789A", "413", 0, true},
      {"a body of 0 allowed", "POST /limit-0 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "200", 0, true},
      {"chunks past the limit", "POST /limit-10 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "5\r\n01234\r\n5\r\n56789\r\n1\r\nX\r\n0\r\n\r\n", "413", 10, false},
      {"chunks within it", "POST /limit-10 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", "200", 10, true},
      {"2 GiB announced", huge, "413", 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The counter runs over all cases, so each one measures its own share as a difference.
    int64_t before = OnServer<int64_t>([&] { return app_.delivered; });
    int fd = TestConnect(port_);
    ASSERT_TRUE(TestSendAll(fd, c.request));
    std::string response, rest;
    ASSERT_TRUE(TestReadResponse(fd, &response, &rest));
    EXPECT_EQ(StatusOf(response), c.status) << response;
    ExpectConnectionAfter(fd, response, c.kept);
    close(fd);
    // Read after the answer and the follow-up request, when late deliveries of this body would
    // have been counted too.
    EXPECT_LE(OnServer<int64_t>([&] { return app_.delivered; }) - before, c.delivered);
  }
}

// Admits everyone; refuses requests for "/forbidden".
class PathFilter : public ConnectionFilter {
public:
  PathFilter() : ConnectionFilter(false) {}
  // Only the path is compared, so the answer is the same for all methods and can be given from the
  // head.
  bool AllowRequest(const char *path, uint8_t) override { return strcmp(path, "/forbidden") != 0; }
};

// A refusal from the head (the filter's, the request-header handler's, a
// POST nobody takes) is answered before the body is read: a short body is
// dropped and the connection kept, a long one is never read at all.
TEST_F(WebServerTest, ARequestRefusedFromItsHeadIsAnsweredWithoutItsBody) {
  StartServer([](WebServer *server) {
    // The filter is handed over to the server as in the other tests; the local pointer is not used
    // afterwards.
    ConnectionFilter *filter = new PathFilter();
    WebServer_SetFilter(server, &filter);
  });
  struct Case {
    const char *what;
    std::string head;
    // -1 stands for a chunked body, whose head already says so; no Content-Length line is added
    // then.
    int64_t length;
    std::string status;
  };
  const Case cases[] = {
      {"the filter's refusal", "POST /forbidden HTTP/1.1\r\n", 100, "403"},
      {"the filter's refusal of a long body", "POST /forbidden HTTP/1.1\r\n", int64_t{1} << 30, "403"},
      {"the handler's refusal", "POST /refuse HTTP/1.1\r\n", 100, "404"},
      {"the handler's refusal of a long body", "POST /refuse HTTP/1.1\r\n", int64_t{1} << 30, "404"},
      {"the handler's refusal of chunks", "POST /refuse HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", -1, "404"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int fd = TestConnect(port_);
    std::string request = c.head;
    if (c.length >= 0) request += "Content-Length: " + std::to_string(c.length) + "\r\n";
    request += "\r\n";
    // Decides what to send and what to expect: 100 bytes are within the drain limit, so the
    // connection is kept; 1 << 30 and the unknown length of chunks are not, so it closes.
    bool short_body = c.length >= 0 && c.length <= WEBSERVER_DRAIN_LIMIT;
    // A short body comes whole; of a long one only what is sent before the
    // answer, never its end.
    request += short_body ? std::string(static_cast<size_t>(c.length), 'b') : std::string(65536, 'b');
    ASSERT_TRUE(TestSendAll(fd, request));
    std::string response, rest;
    ASSERT_TRUE(TestReadResponse(fd, &response, &rest));
    EXPECT_EQ(StatusOf(response), c.status) << response;
    EXPECT_NE(response.find("Content-Length: 0\r\n"), std::string::npos) << response;
    ExpectConnectionAfter(fd, response, short_body);
    close(fd);
  }
  // Not one body byte of any case reached the handler, including the short ones that were read to
  // keep the connection.
  EXPECT_EQ(OnServer<int64_t>([&] { return app_.delivered; }), 0);
}

// ---- The listener's address ---------------------------------------------------------------------

// Whether a TCP socket bound to 127.0.0.1:port waits out its close.
bool HasTimeWait(int port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[16];
  snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream words(line);
    std::string slot, local, remote, state;
    words >> slot >> local >> remote >> state;
    if (local == wanted && state == "06") return true;
  }
  return false;
}

// A fixed port is taken again at once, while a connection of the run before
// still waits out its close on it.
TEST_F(WebServerTest, ASecondServerTakesTheSameFixedPortAtOnceAfterTheFirstClosed) {
  int port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  StartServer([&](WebServer *server) {
    WebServer_SetPort(server, port);
    // With keep-alive off the server closes first, and the side that closes first is the one left
    // with TIME_WAIT on its port.
    WebServer_SetKeepAlive(server, false);
  });
  ASSERT_EQ(port_, port);
  // The server closes first: its end of the connection is the one that waits.
  std::string out = RawToClose("GET /first HTTP/1.1\r\n\r\n");
  EXPECT_EQ(BodyOf(out), "GET /first");
  ASSERT_TRUE(harness_->WaitFor([&] { return app_.closes == 1; }));
  // Destroys the first server and its listener. From here on the fixture's helpers that use
  // harness_ must not be called.
  harness_.reset();
  // Checks the condition the test is about: with no connection waiting on the port, binding it
  // again would succeed anyway and prove nothing.
  ASSERT_TRUE(HasTimeWait(port));
  WebServer second;
  WebServer_Construct(&second, nullptr);
  WebServer_SetPort(&second, port);
  ASSERT_TRUE(WebServer_Start(&second));
  // A single step must be enough, as a failed bind would leave the port for a later retry.
  WebServer_Process(&second);
  EXPECT_TRUE(WebServer_IsListening(&second));
  EXPECT_EQ(WebServer_GetListenPort(&second), port);
  WebServer_Destruct(&second);
}

// ---- Admission look-ups off the server's thread --------------------------------------------------

// A look-up that holds the peer from one chosen port until released, and
// notes on which thread it ran; the filter admits what it looked up.
struct HeldLookups {
  std::mutex lock;
  std::condition_variable changed;
  int held_port = 0;
  bool released = false;
  bool holding = false;
  std::vector<uint32_t> threads;

  // The object is global, so each test that uses it resets it before starting its server; released
  // would otherwise still be true and nothing would be held.
  void Reset() {
    std::lock_guard<std::mutex> hold(lock);
    held_port = 0;
    released = holding = false;
    threads.clear();
  }
};
HeldLookups g_held;

uint8_t HoldingLookup(const ConnectionFilterPeer *peer, int32_t) {
  std::unique_lock<std::mutex> hold(g_held.lock);
  // Noted before any wait, so held look-ups are counted as well.
  g_held.threads.push_back(Thread_GetCurrentId());
  if (peer->port == g_held.held_port) {
    g_held.holding = true;
    g_held.changed.notify_all();
    // Waiting gives up the mutex, so look-ups for other ports can pass through here meanwhile. The
    // predicate covers a release that came before the wait began.
    g_held.changed.wait(hold, [] { return g_held.released; });
  }
  // The value comes back to the filter as the peer's identity, and AdmitPeer admits exactly this
  // one.
  return 1;
}

// A loopback connection to port whose look-up the filter holds; -1 when it
// could not be made.
int ConnectHeld(int port) {
  // The socket is bound before it connects, which makes its port known in advance. held_port is
  // therefore set before the server can see the connection and start the look-up.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof(any)) != 0) {
    close(fd);
    return -1;
  }
  {
    std::lock_guard<std::mutex> hold(g_held.lock);
    g_held.held_port = TestLocalPort(fd);
  }
  sockaddr_in to = any;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WaitUntilHolding() {
  std::unique_lock<std::mutex> hold(g_held.lock);
  // True also when the look-up was already holding before the call; false after 60 s, so a test
  // fails instead of hanging.
  return g_held.changed.wait_for(hold, std::chrono::seconds(60), [] { return g_held.holding; });
}

void ReleaseHeld() {
  std::lock_guard<std::mutex> hold(g_held.lock);
  // Stays set until the next Reset, so look-ups that come later are not held even from the same
  // port.
  g_held.released = true;
  g_held.changed.notify_all();
}

// Splits admission in two: GetLookup names the function that runs away from the server's thread,
// and AdmitPeer only judges the identity it brought back.
class LookupFilter : public ConnectionFilter {
public:
  LookupFilter() : ConnectionFilter(false) {}
  ConnectionFilterLookup GetLookup() override { return {HoldingLookup, 0, nullptr}; }
  uint8_t AdmitPeer(const ConnectionFilterPeer &peer, double) override {
    return peer.identity == 1 ? CONNECTIONFILTER_ADMIT : CONNECTIONFILTER_REFUSE;
  }
};

TEST_F(WebServerTest, ALookUpThatTakesLongHoldsOnlyItsOwnConnection) {
  g_held.Reset();
  StartServer([](WebServer *server) {
    ConnectionFilter *filter = new LookupFilter();
    WebServer_SetFilter(server, &filter);
  });
  // Taken from a call on the server's thread, to be compared with the threads that ran the
  // look-ups.
  uint32_t server_thread = OnServer<uint32_t>([] { return Thread_GetCurrentId(); });
  // Two held connections: one waits for its answer, one is gone by the time
  // its look-up answers.
  int held = ConnectHeld(port_);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(TestSendAll(held, "GET /held HTTP/1.1\r\n\r\n"));
  // Without this wait the other clients might be served before the look-up had begun to hold, and
  // the test would show nothing.
  ASSERT_TRUE(WaitUntilHolding());
  // Others are served meanwhile.
  for (int i = 0; i < 3; i++) ExpectServed("/meanwhile");
  harness_->Run([&] {
    // The held connection was accepted first, so it heads the list, and it must still be in Open
    // after three others were served.
    WebServerConnection *first = harness_->server()->connections->front();
    EXPECT_EQ(first->phase, WEBSERVER_PHASE_OPEN);
  });
  ReleaseHeld();
  std::string response, rest;
  ASSERT_TRUE(TestReadResponse(held, &response, &rest));
  EXPECT_EQ(BodyOf(response), "GET /held");
  close(held);
  std::lock_guard<std::mutex> hold(g_held.lock);
  // One look-up for the held connection and one for each of the three curl runs: each connection
  // is looked up once, and none on the server's thread.
  EXPECT_EQ(g_held.threads.size(), 4u);
  for (uint32_t thread : g_held.threads) EXPECT_NE(thread, server_thread);
}

TEST_F(WebServerTest, AConnectionThatGoesWhileItsLookUpRunsLeavesTheServerServing) {
  g_held.Reset();
  StartServer([](WebServer *server) {
    ConnectionFilter *filter = new LookupFilter();
    WebServer_SetFilter(server, &filter);
  });
  int gone = ConnectHeld(port_);
  ASSERT_GE(gone, 0);
  ASSERT_TRUE(WaitUntilHolding());
  close(gone);
  // The connection leaves the list while its look-up is still blocked, so closing does not wait
  // for the answer.
  ASSERT_TRUE(harness_->WaitFor([&] { return harness_->server()->connections->empty(); }));
  // Now the look-up answers for a connection that no longer exists. The request served afterwards
  // shows that the late result did no harm.
  ReleaseHeld();
  ExpectServed();
}

} // namespace
