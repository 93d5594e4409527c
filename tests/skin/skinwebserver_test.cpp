// The skin web server on this thread, stepped by the test between its
// clients' moves the way the host steps it: curl and /usr/bin/python3 as
// child processes (and a curl grandchild), and sockets of this process. The
// skin is a zip archive in a skin store; script instances come from a
// built-in class, made for a tracked stand-in window.
#include "skin/skinwebserver.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/asyncsocket.h"
#include "core/auth.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/memstream.h"
#include "core/thread.h"
#include "skin/skinapp-internal.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"
#include "tests/support/process_memory.h"
#include "tests/support/app_runtime.h"
#include "tests/support/file_tree.h"
#include "tests/support/filter_process.h"
#include "tests/support/free_port.h"
#include "tests/support/script_window.h"
#include "tests/support/skin_fixtures.h"
#include "tests/support/skin_store.h"
#include "tests/support/webserver_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
// Only keeps a broken build from hanging: far beyond any real wait.
constexpr auto kPatience = std::chrono::seconds(60);

struct Response {
  int status = 0; // 0: no answer (the connection ended first)
  std::string head;
  std::string body;
};

std::string HeaderValue(const std::string &head, const std::string &name) {
  std::regex pattern("\r\n" + name + ": *([^\r]*)", std::regex::icase);
  std::smatch match;
  return std::regex_search(head, match, pattern) ? match[1].str() : "";
}

// One whole response at the front of buffer (taken out of it); false while
// it has not all come.
bool TakeResponse(std::string *buffer, bool head_only, Response *out) {
  size_t end = buffer->find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = buffer->substr(0, end + 2);
  std::string length_text = HeaderValue(head, "Content-Length");
  size_t length = head_only || length_text.empty() ? 0 : std::stoul(length_text);
  if (buffer->size() < end + 4 + length) return false;
  out->head = head;
  out->status = std::stoi(head.substr(9, 3));
  out->body = buffer->substr(end + 4, length);
  buffer->erase(0, end + 4 + length);
  return true;
}

// Three times the web server's 1 MiB send queue and then some.
constexpr int64_t kHugeSize = 3 * 1024 * 1024 + 11;

std::string Request(const std::string &method, const std::string &target,
                    const std::string &body = "", const std::string &extra = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
  if (!body.empty() || method == "POST")
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// Reads fd until its writer has gone, then closes it.
void ReadToEnd(int fd, std::string *out) {
  char chunk[65536];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof(chunk))) > 0 || (got < 0 && errno == EINTR))
    if (got > 0) out->append(chunk, static_cast<size_t>(got));
  close(fd);
}

// ---- Peer processes --------------------------------------------------------------

// What a peer process tells the test.
struct PeerReport {
  int status = -1; // an HTTP status; 0 when the connection ended unanswered; -1 no report
  int64_t sent = 0; // request body bytes sent
};

// A forked process the test talks to through two pipes: reports come back,
// and closing the control pipe tells it to end. It may give up root first
// (another user) and may hang under init (its middle process ends at once),
// so that it is nobody's descendant here.
class PeerProcess {
public:
  using Body = std::function<void(PeerProcess &)>;
  ~PeerProcess() { End(); }

  bool Start(bool other_user, bool orphan, const Body &body) {
    int reports[2], control[2];
    if (pipe2(reports, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // Only its own pipes: it must not hold the server's sockets open.
      report_ = reports[1];
      control_ = control[0];
      unsigned low = static_cast<unsigned>(std::min(report_, control_));
      unsigned high = static_cast<unsigned>(std::max(report_, control_));
      close_range(3, low - 1, 0);
      close_range(low + 1, high - 1, 0);
      close_range(high + 1, ~0u, 0);
      if (orphan && fork() != 0) _exit(0);
      if (other_user && (setgroups(0, nullptr) != 0 || setgid(UnprivilegedGid()) != 0 ||
                         setuid(UnprivilegedUid()) != 0))
        _exit(120);
      body(*this);
      _exit(0);
    }
    close(reports[1]);
    close(control[0]);
    report_ = reports[0];
    control_ = control[1];
    fcntl(report_, F_SETFL, O_NONBLOCK);
    // The middle process of an orphan is done at once.
    if (orphan) {
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return true;
  }
  // In the peer: one report to the test.
  void Report(const PeerReport &report) {
    ssize_t written = write(report_, &report, sizeof(report));
    (void)written;
  }
  // In the peer: waits until the test ends it.
  void AwaitEnd() {
    char byte;
    while (read(control_, &byte, 1) > 0) {
    }
  }
  // In the test: the next report, stepping the server with pump meanwhile
  // (status -1 when the peer ended without one).
  PeerReport Next(const std::function<void()> &pump) {
    PeerReport report;
    std::string bytes;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (bytes.size() < sizeof(report) && std::chrono::steady_clock::now() < until) {
      pump();
      char chunk[sizeof(report)];
      ssize_t got = read(report_, chunk, sizeof(report) - bytes.size());
      if (got > 0) bytes.append(chunk, static_cast<size_t>(got));
      if (got == 0) break;
    }
    if (bytes.size() == sizeof(report)) memcpy(&report, bytes.data(), sizeof(report));
    return report;
  }
  void End() {
    if (control_ >= 0) close(control_);
    if (report_ >= 0) close(report_);
    control_ = report_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
  int report_ = -1;
  int control_ = -1;
};

int ConnectFrom(int server_port, int local_port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(local_port));
  if (local_port != 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  address.sin_port = htons(static_cast<uint16_t>(server_port));
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The status of the first answer in text, 0 for none.
int StatusIn(const std::string &text) {
  return text.size() >= 12 && text.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(text.c_str() + 9) : 0;
}

// A GET of /index.html from a socket bound to local_port; the socket is
// reset, not closed, so that nothing of it waits out a close on the port.
PeerReport GetFrom(int server_port, int local_port) {
  PeerReport report;
  int fd = ConnectFrom(server_port, local_port);
  if (fd < 0) return report;
  const char request[] = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string answer;
  if (send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL) == sizeof(request) - 1) {
    char chunk[4096];
    ssize_t got;
    while (answer.find("\r\n\r\n") == std::string::npos && (got = recv(fd, chunk, sizeof(chunk), 0)) > 0)
      answer.append(chunk, static_cast<size_t>(got));
  }
  report.status = StatusIn(answer);
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  close(fd);
  return report;
}

// POSTs size zero bytes to path, announced by Content-Length or in chunks,
// and reads the answer while it sends: a client that streams its body and
// stops when the server has answered.
PeerReport StreamPost(int server_port, const std::string &path, int64_t size, bool chunked) {
  PeerReport report;
  int fd = ConnectFrom(server_port, 0);
  if (fd < 0) return report;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string pending = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                 : "Content-Length: " + std::to_string(size) + "\r\n") +
                        "\r\n";
  constexpr size_t kPiece = 65536;
  static const std::string zeros(kPiece, '\0');
  int64_t left = size;
  std::string answer;
  for (;;) {
    if (pending.empty() && left > 0) {
      size_t piece = static_cast<size_t>(std::min<int64_t>(left, kPiece));
      char frame[32];
      snprintf(frame, sizeof(frame), "%zx\r\n", piece);
      pending = chunked ? frame + zeros.substr(0, piece) + "\r\n" : zeros.substr(0, piece);
      left -= static_cast<int64_t>(piece);
      report.sent += static_cast<int64_t>(piece);
      if (chunked && left == 0) pending += "0\r\n\r\n";
    }
    pollfd ready{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
    if (poll(&ready, 1, 60000) <= 0) break;
    if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char chunk[4096];
      ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
      if (got > 0) answer.append(chunk, static_cast<size_t>(got));
      if (got <= 0 || answer.find("\r\n\r\n") != std::string::npos) break;
    }
    if ((ready.revents & POLLOUT) != 0) {
      ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) pending.erase(0, static_cast<size_t>(n));
    }
  }
  report.status = StatusIn(answer);
  close(fd);
  return report;
}

class SkinWebServerTest : public ::testing::Test {
protected:
  void SetUp() override { Begin("host"); }

  // The runtime on command_line, the skin and a server not yet started.
  void Begin(const char *command_line) {
    signal(SIGPIPE, SIG_IGN);
    CommandLine_Init(command_line);
    runtime_ = std::make_unique<AppRuntime>(command_line);
    AsyncSocket_Init();
    ScriptClass_Register();
    big_ = SkinFixture_Text(100000);
    std::string archive = SkinZip_Build({{"index.html", "<html>index</html>"},
                                         {"big.txt", big_},
                                         {"huge.bin", SkinFixture_Pattern(kHugeSize)},
                                         {"app.json", "{\"cef\": {\"enabled\": true}}"}});
    ASSERT_FALSE(archive.empty());
    ASSERT_TRUE(SkinFile_SetSkinPath(store_.Write("skin.store", SkinStore_Build(archive)).c_str()));
    server_ = SkinWebServer_Create();
  }

  void TearDown() override {
    SkinWebServer_Destroy(&server_);
    window_.reset();
    SkinFile_Unload();
    SkinApp_Shutdown();
    SkinHandler_SetAccessMask(0);
    SkinHandler_SetWebServerConfig(nullptr);
    if (paths_ != nullptr) Dictionary_Release(&paths_);
    Interop_RemoveInstances(nullptr);
    AsyncSocket_Uninit();
    runtime_.reset();
    CommandLine_Uninit();
  }

  void Pump() {
    runtime_->Pass();
    SkinWebServer_Process(server_);
    Thread_WaitForWake(1);
  }

  // Starts the server and steps it until it listens; the port.
  int Start() {
    EXPECT_TRUE(SkinWebServer_Start(server_));
    auto until = Clock::now() + kPatience;
    while (!SkinWebServer_IsListening(server_) && Clock::now() < until) Pump();
    std::string base = SkinWebServer_GetBaseUrl(server_);
    EXPECT_TRUE(std::regex_match(base, std::regex("http://127\\.0\\.0\\.1:[0-9]+/"))) << base;
    port_ = std::stoi(base.substr(17));
    return port_;
  }

  // External path patterns for clients outside this process's tree.
  void SetExternalPaths(const std::vector<std::string> &patterns) {
    paths_ = Dictionary_Create();
    Dictionary *list = nullptr;
    Dictionary_AddList(paths_, "externalPaths", &list, nullptr);
    for (const std::string &pattern : patterns) Dictionary_AddString(list, nullptr, pattern.c_str(), nullptr);
    SkinWebServer_SetExternalPaths(server_, list);
  }

  std::string Url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // A connection of this process (non-blocking).
  int Connect() {
    int fd = TestConnect(port_);
    EXPECT_GE(fd, 0);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }

  // Sends bytes on fd while stepping the server, then steps it until one
  // response has come (status 0 when the connection ended first).
  Response Exchange(int fd, const std::string &bytes, bool head_only = false) {
    Response response;
    size_t sent = 0;
    auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
      if (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
      }
      Pump();
      char chunk[65536];
      ssize_t got = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
      if (got > 0) received_.append(chunk, static_cast<size_t>(got));
      if (TakeResponse(&received_, head_only, &response)) return response;
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    received_.clear();
    return response;
  }

  // Runs argv while stepping the server; its exit code and standard output.
  int RunClient(const std::vector<std::string> &argv, std::string *out) {
    int fd = -1;
    pid_t pid = TestSpawnTool(argv, &fd);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return -1;
    auto until = Clock::now() + kPatience;
    int status = 0;
    bool ended = false;
    while (!ended && Clock::now() < until) {
      Pump();
      pollfd ready{fd, POLLIN, 0};
      while (poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0) {
        char chunk[65536];
        ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got <= 0) break;
        out->append(chunk, static_cast<size_t>(got));
      }
      ended = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ReadToEnd(fd, out);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // curl's status for a GET of path ("000" when it got no answer); the body
  // goes to *body when given.
  std::vector<std::string> CurlArgs(const std::string &path, const std::string &method = "GET") {
    return {"curl", "-s", "-X", method, "-o", "-", "-w", "\n%{http_code}", Url(path)};
  }
  std::string CurlStatus(const std::vector<std::string> &argv, std::string *body = nullptr) {
    std::string out;
    RunClient(argv, &out);
    size_t cut = out.rfind('\n');
    if (body != nullptr) *body = cut == std::string::npos ? "" : out.substr(0, cut);
    return cut == std::string::npos ? out : out.substr(cut + 1);
  }

  // A 201 create of a "Test.Echo" instance for the window through fd; its id.
  std::string CreateInstance(int fd) {
    Response created = Exchange(fd, Request("POST", "/instances/", CreateBody()));
    EXPECT_EQ(created.status, 201) << created.head;
    return created.body;
  }
  std::string CreateBody(const std::string &type = "Test.Echo") {
    if (!window_) window_ = std::make_unique<ScriptWindow>();
    return "{\"typename\":\"" + type + "\",\"window\":\"" + window_->id() + "\"}";
  }

  std::unique_ptr<AppRuntime> runtime_;
  TempTree store_;
  std::string big_;
  SkinWebServer *server_ = nullptr;
  Dictionary *paths_ = nullptr;
  std::unique_ptr<ScriptWindow> window_;
  int port_ = 0;
  std::string received_;
};

TEST_F(SkinWebServerTest, InstanceRoutesCreateCallAndReleaseOverPythonHttpClient) {
  SkinWebServer_SetEngineCode(server_, SKINWEBSERVER_ENGINE_EDGE); // children are admitted
  Start();
  CreateBody();
  const std::string script = R"(
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
def ask(method, path, body=None):
    c.request(method, path, body=body)
    r = c.getresponse()
    data = r.read().decode()
    print(method, r.status, data)
    return data
ident = ask("POST", "/instances/", '{"typename":"Test.Echo","window":"%s"}' % sys.argv[2])
ask("HEAD", "/instances/" + ident)
ask("POST", "/instances/" + ident, '{"method":"echo","text":"from python"}')
ask("POST", "/instances/" + ident, '{"method":"count"}')
ask("HEAD", "/instances/0123456789abcdef0123456789abcdef")
ask("DELETE", "/instances/" + ident)
ask("HEAD", "/instances/" + ident)
ask("POST", "/instances/", '{"typename":"Test.Echo"}')
ask("POST", "/instances/" + ident, '{"method":"count"}')
)";
  std::string out;
  ASSERT_EQ(RunClient({"/usr/bin/python3", "-c", script, std::to_string(port_), window_->id()}, &out), 0)
      << out;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(out, match, std::regex("^POST 201 ([0-9a-f]{32})\n")));
  const std::string expected = "POST 201 " + match[1].str() +
                               "\n"
                               "HEAD 200 \n"
                               "POST 200 {\"returnValue\":\"from python\"}\n"
                               "POST 200 {\"returnValue\":2}\n"
                               "HEAD 404 \n"
                               "DELETE 200 \n"
                               "HEAD 404 \n"
                               "POST 400 \n"
                               "POST 404 \n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(ScriptClass_LastCreate().host_context, window_->object());
}

TEST_F(SkinWebServerTest, BadInstanceRequestsAreAnsweredAndTheServerKeepsServing) {
  Start();
  int fd = Connect();
  const std::string window = (CreateBody(), window_->id());
  const std::string id = CreateInstance(fd);
  ASSERT_EQ(id.size(), 32u);
  struct Case {
    const char *what;
    std::string target;
    std::string body;
    int status;
  };
  // Within the body limit the parser sees it and refuses; past the limit
  // the head alone is answered and the connection ends.
  const std::string garbage(3 * 1024 * 1024, '{');
  const std::string too_much(SKINWEBSERVER_INSTANCE_BODY_LIMIT + 1, '{');
  const Case cases[] = {
      {"a list", "/instances/", "[1,2]", 400},
      {"a string", "/instances/", "\"Test.Echo\"", 400},
      {"not JSON", "/instances/", "{\"typename\":", 400},
      {"no body", "/instances/", "", 400},
      {"no keys", "/instances/", "{}", 400},
      {"no type name", "/instances/", "{\"window\":\"" + window + "\"}", 400},
      {"a type name that is a number", "/instances/", "{\"typename\":5,\"window\":\"" + window + "\"}", 400},
      {"a 400-byte type name", "/instances/",
       "{\"typename\":\"" + std::string(400, 'T') + "\",\"window\":\"" + window + "\"}", 400},
      {"a 40-character instance id", "/instances/",
       "{\"typename\":\"Test.Echo\",\"window\":\"" + window + "\",\"instanceId\":\"" +
           std::string(40, 'a') + "\"}",
       400},
      {"a window nobody has", "/instances/",
       "{\"typename\":\"Test.Echo\",\"window\":\"0123456789abcdef0123456789abcdef\"}", 400},
      {"a class nobody makes", "/instances/", CreateBody("Test.Missing"), 400},
      {"3 MB of garbage to create", "/instances/", garbage, 400},
      {"3 MB of garbage to call", "/instances/" + id, garbage, 400},
      {"a call that is not JSON", "/instances/" + id, "{\"method\":", 400},
      {"a 40-character id", "/instances/" + id + "abcdefgh", "{\"method\":\"count\"}", 404},
      {"an unknown id", "/instances/" + std::string(40, 'b'), "{\"method\":\"count\"}", 404},
      {"an empty id", "/instances/%20", "{\"method\":\"count\"}", 404},
      {"a create past the body limit", "/instances/", too_much, 413},
      {"a call past the body limit", "/instances/" + id, too_much, 413},
  };
  for (const Case &c : cases) {
    Response answer = Exchange(fd, Request("POST", c.target, c.body));
    EXPECT_EQ(answer.status, c.status) << c.what << "\n" << answer.head;
    if (c.status == 413) {
      EXPECT_EQ(HeaderValue(answer.head, "connection"), "close") << c.what;
      close(fd);
      fd = Connect();
    }
    Response page = Exchange(fd, Request("GET", "/index.html"));
    EXPECT_EQ(page.status, 200) << "after " << c.what;
    EXPECT_EQ(page.body, "<html>index</html>");
  }
  // A method the routes do not know gets the core server's default answer,
  // which ends the connection (no length was set).
  EXPECT_EQ(Exchange(fd, Request("GET", "/instances/" + id)).status, 500);
  close(fd);
  fd = Connect();
  Response call = Exchange(fd, Request("POST", "/instances/" + id, "{\"method\":\"echo\",\"text\":\"still\"}"));
  EXPECT_EQ(call.status, 200);
  EXPECT_EQ(call.body, "{\"returnValue\":\"still\"}");
  EXPECT_EQ(HeaderValue(call.head, "Content-Type"), "application/json");
  close(fd);
}

TEST_F(SkinWebServerTest, InstanceRequestsFromAForeignOriginGet403AndTheServerKeepsServing) {
  int port = Start();
  int fd = Connect();
  const std::string id = CreateInstance(fd);
  ASSERT_FALSE(id.empty());
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const std::string call = "{\"method\":\"count\"}";
  struct Case {
    const char *what;
    std::string method, target, body, origin;
    int status;
  };
  const Case cases[] = {
      {"a create from another page", "POST", "/instances/", CreateBody(), "http://evil.test", 403},
      {"a call from another port", "POST", "/instances/" + id, call,
       "http://127.0.0.1:" + std::to_string(port + 1), 403},
      {"a release from a null origin", "DELETE", "/instances/" + id, "", "null", 403},
      {"a test from https", "HEAD", "/instances/" + id, "", "https://127.0.0.1:" + std::to_string(port), 403},
      {"a call from the server's own page", "POST", "/instances/" + id, call, own, 200},
      {"the own origin in capitals", "HEAD", "/instances/" + id, "", "HTTP://127.0.0.1:" + std::to_string(port), 200},
      {"a call without an origin", "POST", "/instances/" + id, call, "", 200},
      // Skin files stay open to every page.
      {"a skin file for another page", "GET", "/index.html", "", "http://evil.test", 200},
  };
  for (const Case &c : cases) {
    std::string extra = c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n";
    Response answer = Exchange(fd, Request(c.method, c.target, c.body, extra), c.method == "HEAD");
    EXPECT_EQ(answer.status, c.status) << c.what << "\n" << answer.head;
  }
  // The refused release left the instance alone.
  EXPECT_TRUE(Interop_HasInstance(id.c_str()));
  close(fd);
}

TEST_F(SkinWebServerTest, ParseInstanceRequestTakesOnlyWholeStrings) {
  struct Case {
    std::string body;
    bool ok;
    std::string type;
    const char *window, *id;
  } cases[] = {
      {R"({"typename":"A.B","window":"w1"})", true, "A.B", "w1", ""},
      {R"({"window":"w1","instanceId":"i1","typename":"A.B","extra":[1]})", true, "A.B", "w1", "i1"},
      {R"({"typename":"A.B","window":"w1","instanceId":7})", false, "", "", ""},
      {R"({"typename":"A.B","window":["w1"]})", false, "", "", ""},
      {R"({"typename":"A.B","window":")" + std::string(36, 'w') + "\"}", false, "", "", ""},
      {R"({"typename":")" + std::string(319, 't') + R"(","window":"w"})", true, std::string(319, 't'), "w", ""},
      {R"({"typename":")" + std::string(320, 't') + R"(","window":"w"})", false, "", "", ""},
      {R"([{"typename":"A.B","window":"w1"}])", false, "", "", ""},
      {"null", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case &c : cases) {
    MemStream *body = MemStream_Create();
    MemStream_SetAutoGrow(body, true);
    int32_t written = 0;
    if (!c.body.empty())
      MemStream_Append(body, c.body.data(), static_cast<int32_t>(c.body.size()), &written);
    char type[SKINWEBSERVER_TYPE_NAME_SIZE] = "x", window[SKINWEBSERVER_ID_SIZE] = "x",
         id[SKINWEBSERVER_ID_SIZE] = "x";
    EXPECT_EQ(SkinWebServer_ParseInstanceRequest(server_, body, type, window, id), c.ok) << c.body;
    EXPECT_EQ(std::string(type), c.type) << c.body;
    EXPECT_STREQ(window, c.window) << c.body;
    EXPECT_STREQ(id, c.id) << c.body;
    MemStream_Release(&body);
  }
}

TEST_F(SkinWebServerTest, InstanceRoutesAnswer404WhenTheAccessMaskLeavesThemOut) {
  Start();
  int fd = Connect();
  const std::string id = CreateInstance(fd);
  SkinHandler_SetAccessMask(SKINHANDLER_ACCESS_FILES);
  EXPECT_EQ(Exchange(fd, Request("POST", "/instances/", CreateBody())).status, 404);
  EXPECT_EQ(Exchange(fd, Request("HEAD", "/instances/" + id), true).status, 404);
  EXPECT_EQ(Exchange(fd, Request("GET", "/index.html")).status, 200);
  close(fd);
}

TEST_F(SkinWebServerTest, RequestPathsThatClimbOrHideBytesAre400) {
  Start();
  int fd = Connect();
  struct Case {
    const char *target;
    int status;
  } cases[] = {
      {"/%00", 400},
      {"/index.html%00.png", 400},
      {"/../app.json", 400},
      {"/a/../../index.html", 400},
      {"/%2e%2e/index.html", 400},
      {"/a\\b.html", 400},
      {"/%5c..%5capp.json", 400},
      {"/instances/..%2f..%2fx", 400},
      {"/", 404},
      // Dot segments that stay inside are resolved, not refused.
      {"/a/../index.html", 200},
      {"/./index.html", 200},
  };
  for (const Case &c : cases) {
    Response answer = Exchange(fd, Request("GET", c.target));
    EXPECT_EQ(answer.status, c.status) << c.target;
    if (answer.status == 0) {
      close(fd);
      fd = Connect();
    }
  }
  // Macro text in a path is expanded, never served from outside the skin.
  for (const char *target : {"/{localStorage}", "/%7BlocalStorage%7D/x", "/{nosuchmacro}",
                             "/{localStorage}/../../../etc/passwd", "/%7B%7B%7B%7B"}) {
    Response answer = Exchange(fd, Request("GET", target));
    EXPECT_TRUE(answer.status == 400 || answer.status == 404) << target << " " << answer.status;
    if (answer.status == 0) {
      close(fd);
      fd = Connect();
    }
  }
  EXPECT_EQ(Exchange(fd, Request("GET", "/index.html")).status, 200);
  close(fd);
}

TEST_F(SkinWebServerTest, NormalizedPathsKeepTheirShape) {
  struct Case {
    const char *raw;
    const char *normal; // NULL: refused
  } cases[] = {
      {"/instances/", "/instances/"},
      {"/a//b/./c", "/a/b/c"},
      {"/a/b/../c/", "/a/c/"},
      {"/my%20page.html", "/my page.html"},
      {"/..", nullptr},
      {"/%00x", nullptr},
      {"/x%5cy", nullptr},
  };
  for (const Case &c : cases) {
    char out[SKINWEBSERVER_PATH_SIZE];
    bool ok = SkinWebServer_NormalizePath(c.raw, out, sizeof(out));
    EXPECT_EQ(ok, c.normal != nullptr) << c.raw;
    if (ok && c.normal != nullptr) {
      EXPECT_STREQ(out, c.normal) << c.raw;
    }
  }
}

TEST_F(SkinWebServerTest, ARangeOfADeflatedEntryEqualsDdOfTheOriginal) {
  SkinWebServer_SetEngineCode(server_, SKINWEBSERVER_ENGINE_EDGE);
  Start();
  TempTree work;
  std::string original = work.Write("big.txt", big_);
  struct Case {
    int64_t start;
    int64_t count;
  } cases[] = {{0, 1}, {1000, 5000}, {99000, 1000}, {12345, 40000}};
  for (const Case &c : cases) {
    std::string range = std::to_string(c.start) + "-" + std::to_string(c.start + c.count - 1);
    std::string body;
    EXPECT_EQ(CurlStatus({"curl", "-s", "-r", range, "-o", "-", "-w", "\n%{http_code}", Url("/big.txt")}, &body),
              "206")
        << range;
    FilterResult dd = RunFilter({"dd", "if=" + original, "bs=1", "skip=" + std::to_string(c.start),
                                 "count=" + std::to_string(c.count), "status=none"},
                                "", true);
    ASSERT_TRUE(dd.started);
    EXPECT_TRUE(body == dd.output) << range << ": " << body.size() << " bytes";
  }
  // Whole and gzip-encoded, the entry is the original too.
  std::string whole;
  EXPECT_EQ(CurlStatus({"curl", "-s", "--compressed", "-o", "-", "-w", "\n%{http_code}", Url("/big.txt")}, &whole),
            "200");
  EXPECT_TRUE(whole == big_);
}

// A file several times the connection's send queue goes out whole, and the
// connection serves on after it.
TEST_F(SkinWebServerTest, AFileLargerThanTheSendQueueArrivesWholeOnAKeptConnection) {
  Start();
  int fd = Connect();
  Response huge = Exchange(fd, Request("GET", "/huge.bin"));
  EXPECT_EQ(huge.status, 200);
  EXPECT_EQ(huge.body.size(), static_cast<size_t>(kHugeSize));
  EXPECT_TRUE(huge.body == SkinFixture_Pattern(kHugeSize));
  Response range = Exchange(fd, Request("GET", "/huge.bin", "", "Range: bytes=1048570-2200000\r\n"));
  EXPECT_EQ(range.status, 206);
  EXPECT_TRUE(range.body == SkinFixture_Pattern(kHugeSize).substr(1048570, 2200000 - 1048570 + 1));
  EXPECT_EQ(Exchange(fd, Request("GET", "/index.html")).body, "<html>index</html>");
  close(fd);
}

TEST_F(SkinWebServerTest, AChildIsRefusedUnlessAnExternalPathMatches) {
  Start();
  EXPECT_EQ(CurlStatus(CurlArgs("/index.html")), "000");
  int fd = Connect();
  EXPECT_EQ(Exchange(fd, Request("GET", "/index.html")).status, 200);
  close(fd);
}

TEST_F(SkinWebServerTest, ExternalPathsOpenOnlyWhatTheyNameAndNeverInstancesOrTheDataStore) {
  // Patterns that try to open everything.
  SetExternalPaths({"index.html", "instances/*", "/datastore*", "big*"});
  Start();
  std::string body;
  EXPECT_EQ(CurlStatus(CurlArgs("/index.html"), &body), "200");
  EXPECT_EQ(body, "<html>index</html>");
  EXPECT_EQ(CurlStatus(CurlArgs("/big.txt")), "200");
  EXPECT_EQ(CurlStatus(CurlArgs("/app.json")), "403");
  int fd = Connect();
  const std::string id = CreateInstance(fd); // this process may
  for (const std::string &path : {std::string("/instances/"), "/instances/" + id,
                                  std::string("/Instances/") + id, std::string("/datastore"),
                                  std::string("/%64atastore"), std::string("/x/../instances/") + id}) {
    EXPECT_EQ(CurlStatus(CurlArgs(path, "POST")), "403") << path;
    EXPECT_EQ(CurlStatus(CurlArgs(path, "HEAD")), "403") << path;
  }
  EXPECT_TRUE(Interop_HasInstance(id.c_str()));
  close(fd);
}

TEST_F(SkinWebServerTest, WithTheEdgeEngineAGrandchildIsAdmitted) {
  SkinWebServer_SetEngineCode(server_, SKINWEBSERVER_ENGINE_EDGE);
  Start();
  // The shell stays as curl's parent: it has more to do after curl.
  const std::string command = "curl -s -o /dev/null -w '%{http_code}' '" + Url("/big.txt") +
                              "'; code=$?; exit $code";
  EXPECT_EQ(CurlStatus({"sh", "-c", command}), "200");
}

TEST_F(SkinWebServerTest, AGrandchildIsRefusedWithoutTheEdgeEngine) {
  Start();
  const std::string command = "curl -s -o /dev/null -w '%{http_code}' '" + Url("/big.txt") +
                              "'; code=$?; exit $code";
  EXPECT_EQ(CurlStatus({"sh", "-c", command}), "000");
}

TEST_F(SkinWebServerTest, MissingFaviconIsNoStrikeButARunOf404sBlocksThePort) {
  Start();
  int fd = Connect();
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(Exchange(fd, Request("GET", "/favicon.ico")).status, 404);
    EXPECT_EQ(Exchange(fd, Request("GET", "/scripts/app.js.map")).status, 404);
  }
  EXPECT_EQ(Exchange(fd, Request("GET", "/index.html")).status, 200);
  std::vector<int> statuses;
  for (int i = 0; i < 6; i++) statuses.push_back(Exchange(fd, Request("GET", "/missing.html")).status);
  EXPECT_EQ(statuses, (std::vector<int>{404, 404, 404, 404, 404, 403}));
  EXPECT_EQ(Exchange(fd, Request("GET", "/index.html")).status, 403);
  close(fd);
  // Another port is served.
  fd = Connect();
  EXPECT_EQ(Exchange(fd, Request("GET", "/index.html")).status, 200);
  close(fd);
}

TEST_F(SkinWebServerTest, StopClearsTheBaseUrlAndTheStartedCallbackRunsAtEachListen) {
  int started = 0;
  SkinWebServer_SetStartedCallback(server_, &started, [](void *context) { ++*static_cast<int *>(context); });
  EXPECT_STREQ(SkinWebServer_GetBaseUrl(server_), "");
  Start();
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(SkinWebServer_Stop(server_));
  EXPECT_FALSE(SkinWebServer_IsListening(server_));
  EXPECT_STREQ(SkinWebServer_GetBaseUrl(server_), "");
  Start();
  EXPECT_EQ(started, 2);
}

// ---- Bodies, admission and ports under outside clients ----------------------------

// Two gigabytes posted by streaming clients (announced, or in chunks), to a
// path outsiders may read, one they may not, and the instances: each is
// answered from its head, or once the chunks pass the instances' limit, and
// the server's memory grows by less than that limit (by the part of a
// chunked body it holds up to the limit where the route takes one).
TEST_F(SkinWebServerTest, TwoGigabytePostsAreAnsweredWithoutTheBodyBeingHeld) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to post as another user";
  SkinWebServer_SetEngineCode(server_, SKINWEBSERVER_ENGINE_EDGE); // our children are the engine's
  SetExternalPaths({"index.html"});
  Start();
  constexpr int64_t kTwoGiB = int64_t{2} << 30;
  constexpr int64_t kLimit = SKINWEBSERVER_INSTANCE_BODY_LIMIT;
  struct Case {
    const char *what;
    bool outsider; // another user's process
    const char *path;
    bool chunked;
    int status;
    int64_t growth; // the server's memory grows by less
  };
  const Case cases[] = {
      {"an outsider to an open path", true, "/index.html", false, 405, kLimit},
      {"an outsider in chunks to an open path", true, "/index.html", true, 405, kLimit},
      {"an outsider to a closed path", true, "/big.txt", false, 403, kLimit},
      {"an outsider to the instances", true, "/instances/", false, 403, kLimit},
      {"the engine to the instances", false, "/instances/", false, 413, kLimit},
      // The body it holds up to the limit, and its buffer's growth on the way.
      {"the engine in chunks to the instances", false, "/instances/", true, 413, 8 * kLimit},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ProcessMemory_ResetPeak();
    int64_t before = ProcessMemory_StatusBytes("VmRSS:");
    PeerProcess peer;
    ASSERT_TRUE(peer.Start(c.outsider, false, [&](PeerProcess &self) {
      self.Report(StreamPost(port_, c.path, kTwoGiB, c.chunked));
    }));
    PeerReport report = peer.Next([&] { Pump(); });
    EXPECT_EQ(report.status, c.status);
    EXPECT_LT(report.sent, kTwoGiB / 8) << "the body was taken";
    EXPECT_LT(ProcessMemory_StatusBytes("VmHWM:") - before, c.growth);
    int fd = Connect();
    EXPECT_EQ(Exchange(fd, Request("GET", "/index.html")).status, 200);
    close(fd);
  }
}

// The main thread's processor time since start.
double ThreadSeconds(const timespec &start) {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

// Admission asks the kernel for the peer's own socket, and another user's
// socket needs no search for its process, all off the server's thread: a
// thousand such connections held open at once leave this thread answering a
// page. What the thread spends on them is bounded far below what a look-up
// through every socket and process on the machine per connection took on it
// (tens of seconds here); the wall-clock bound only has to hold on a loaded
// machine.
TEST_F(SkinWebServerTest, AThousandRefusedConnectionsOfAnotherUserLeaveThePageAnsweredPromptly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Start();
  constexpr int kConnections = 1000;
  timespec cpu{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  PeerProcess peer;
  ASSERT_TRUE(peer.Start(true, false, [&](PeerProcess &self) {
    std::vector<int> fds;
    for (int i = 0; i < kConnections; i++) {
      int fd = ConnectFrom(port_, 0);
      if (fd >= 0) fds.push_back(fd);
    }
    self.Report({static_cast<int>(fds.size()), 0});
    self.AwaitEnd();
  }));
  PeerReport connected = peer.Next([&] { Pump(); });
  ASSERT_EQ(connected.status, kConnections);
  auto start = Clock::now();
  int fd = Connect();
  Response page = Exchange(fd, Request("GET", "/index.html"));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(page.status, 200);
  EXPECT_LT(ThreadSeconds(cpu), 5.0);
  EXPECT_LT(seconds, 30.0);
  close(fd);
  peer.End();
}

// A refusal belongs to its connection: a port another user's process was
// refused on serves this process's child that connects from it next.
TEST_F(SkinWebServerTest, APortRefusedToAnOutsiderServesTheEngineConnectingFromItNext) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  SkinWebServer_SetEngineCode(server_, SKINWEBSERVER_ENGINE_EDGE); // our children are the engine's
  Start();
  for (int round = 0; round < 3; round++) {
    int port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    SCOPED_TRACE("port " + std::to_string(port));
    PeerProcess outsider;
    ASSERT_TRUE(outsider.Start(true, true, [&](PeerProcess &self) { self.Report(GetFrom(port_, port)); }));
    EXPECT_EQ(outsider.Next([&] { Pump(); }).status, 0);
    PeerProcess child;
    ASSERT_TRUE(child.Start(false, false, [&](PeerProcess &self) { self.Report(GetFrom(port_, port)); }));
    EXPECT_EQ(child.Next([&] { Pump(); }).status, 200);
  }
}

// The skin application's server half, configured from an application
// configuration: "listenPort" as a number or a list, and the OAuth page that
// outside clients reach only when "externalPaths" was given (even empty).
class SkinAppServerTest : public SkinWebServerTest {
protected:
  void TearDown() override {
    DropConfig();
    SkinWebServerTest::TearDown();
  }
  // The server and the content handler let go of the configuration first:
  // they hold parts of it.
  void DropConfig() {
    SkinApp_DestroyWebServer();
    SkinHandler_SetWebServerConfig(nullptr);
    if (config_ != nullptr) Dictionary_Release(&config_);
  }
  void Configure(const std::string &json) {
    config_ = Dictionary_Create();
    JSON *reader = Json_Create();
    Json_SetDictionary(reader, config_);
    ASSERT_TRUE(Json_ReadString(reader, json.c_str())) << json;
    Json_Release(&reader);
    ASSERT_TRUE(SkinApp_CreateWebServer());
    ASSERT_TRUE(SkinApp_ConfigureWebServer(Dictionary_Unwrap(config_)));
  }
  // Starts the application's server and steps it until it listens.
  void StartApp() {
    ASSERT_TRUE(SkinApp_StartWebServerNow());
    auto until = Clock::now() + kPatience;
    while (!SkinApp_IsWebServerListening() && Clock::now() < until) {
      runtime_->Pass();
      SkinApp_ProcessWebServer();
      Thread_WaitForWake(1);
    }
    ASSERT_TRUE(SkinApp_IsWebServerListening());
  }
  // curl as a child, stepping the application's server.
  std::string AppCurlStatus(const std::string &path, const std::string &form = "") {
    int fd = -1;
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                     std::string(SkinApp_GetWebServerBaseUrl()) + path.substr(1)};
    if (!form.empty()) argv.insert(argv.begin() + 1, {"--data", form});
    pid_t pid = TestSpawnTool(argv, &fd);
    int status = 0;
    auto until = Clock::now() + kPatience;
    while (waitpid(pid, &status, WNOHANG) != pid && Clock::now() < until) {
      runtime_->Pass();
      SkinApp_ProcessWebServer();
      Thread_WaitForWake(1);
    }
    std::string out;
    ReadToEnd(fd, &out);
    return out;
  }
  Dictionary *config_ = nullptr;
};

TEST_F(SkinAppServerTest, ListenPortsComeFromTheConfigurationAsANumberOrAList) {
  for (const char *form : {"%d", "[%d]"}) {
    int port = FreeLoopbackPort();
    char json[128];
    snprintf(json, sizeof(json), "{\"webServer\": {\"listenPort\": %s}}", form);
    char filled[128];
    snprintf(filled, sizeof(filled), json, port);
    Configure(filled);
    StartApp();
    EXPECT_EQ(std::string(SkinApp_GetWebServerBaseUrl()),
              "http://127.0.0.1:" + std::to_string(port) + "/")
        << form;
    DropConfig();
    EXPECT_STREQ(SkinApp_GetWebServerBaseUrl(), "");
  }
}

TEST_F(SkinAppServerTest, EngineAndStartedCallbackSetBeforeTheServerExistsTakeEffect) {
  int started = 0;
  SkinApp_SetWebServerStartedCallback(&started, [](void *context) { ++*static_cast<int *>(context); });
  SkinApp_SetWebServerEngine(SKINWEBSERVER_ENGINE_EDGE);
  Configure("{}");
  StartApp();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(AppCurlStatus("/index.html"), "200"); // a child of the host is the engine's
  // A server made after shut-down starts from the defaults.
  DropConfig();
  Configure("{}");
  StartApp();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(AppCurlStatus("/index.html"), "000");
}

TEST_F(SkinAppServerTest, TheOAuthPageIsOpenToOutsideClientsOnlyWithAnExternalPathList) {
  Configure(R"({"webServer": {"externalPaths": [], "oauth": {"redirectUrl": "http://127.0.0.1/oauth/done"}}})");
  StartApp();
  EXPECT_EQ(AppCurlStatus("/oauth/done?code=abc"), "200");
  // A redirect posted as a form: the body stands for the query.
  EXPECT_EQ(AppCurlStatus("/oauth/done", "code=posted"), "200");
  EXPECT_EQ(AppCurlStatus("/oauth/done", "state=without-code"), "400");
  EXPECT_EQ(AppCurlStatus("/index.html"), "403");
  DropConfig();

  Configure(R"({"webServer": {"oauth": {"redirectUrl": "http://127.0.0.1/oauth/done"}}})");
  StartApp();
  EXPECT_EQ(AppCurlStatus("/oauth/done?code=abc"), "000");
}

class SkinWebServerDevTest : public SkinWebServerTest {
protected:
  void SetUp() override {
    Begin("host --devserver=http://127.0.0.1:3000/");
    Auth_SetEnabled(false);
  }
};

TEST_F(SkinWebServerDevTest, OptionsWithADevServerAnswers200WithBothCorsHeaders) {
  ASSERT_STREQ(SkinApp_GetDevServerUrl(), "http://127.0.0.1:3000");
  Start();
  int fd = Connect();
  for (const char *target : {"/instances/", "/index.html", "/nothing.html"}) {
    Response answer = Exchange(fd, Request("OPTIONS", target));
    EXPECT_EQ(answer.status, 200) << target;
    EXPECT_EQ(HeaderValue(answer.head, "Access-Control-Allow-Origin"), "http://127.0.0.1:3000");
    EXPECT_EQ(HeaderValue(answer.head, "Access-Control-Allow-Methods"), "HEAD, POST, DELETE, OPTIONS");
  }
  Response page = Exchange(fd, Request("GET", "/index.html"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(HeaderValue(page.head, "Access-Control-Allow-Origin"), "http://127.0.0.1:3000");
  close(fd);
}

TEST_F(SkinWebServerTest, OptionsWithoutADevServerIsASkinRequest) {
  Start();
  int fd = Connect();
  Response answer = Exchange(fd, Request("OPTIONS", "/index.html"));
  EXPECT_EQ(HeaderValue(answer.head, "Access-Control-Allow-Origin"), "");
  EXPECT_EQ(Exchange(fd, Request("OPTIONS", "/nothing.html")).status, 404);
  close(fd);
}

class SkinWebServerCefTest : public SkinWebServerTest {
protected:
  void SetUp() override { Begin("host --cef"); }
};

TEST_F(SkinWebServerCefTest, WithCefEnabledEveryInstanceRouteIs404) {
  Dictionary *config = Dictionary_Create();
  SkinApp_LoadConfig(config);
  Dictionary_Release(&config);
  ASSERT_TRUE(SkinApp_IsCefEnabled());
  Start();
  int fd = Connect();
  EXPECT_EQ(Exchange(fd, Request("POST", "/instances/", CreateBody())).status, 404);
  EXPECT_EQ(Exchange(fd, Request("HEAD", "/instances/0123456789abcdef0123456789abcdef"), true).status, 404);
  EXPECT_EQ(Exchange(fd, Request("GET", "/index.html")).status, 200);
  close(fd);
}

} // namespace
