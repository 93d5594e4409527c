// The skin content handler served by the embedded web server through a small
// route over the server's accessors, against hostile targets and ranges from
// a raw socket on 127.0.0.1: each gets the answer the handler gives when
// asked directly, and nothing outside the skin is served.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

#include "core/webserver.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"
#include "tests/support/file_tree.h"
#include "tests/support/skin_fixtures.h"
#include "tests/support/webserver_harness.h"

namespace {

// ---- The route over the web server -----------------------------------------------------------

struct ServerRoute {
  // The handler has to stay the first member: the callbacks receive only a SkinHandler pointer and
  // cast it back to the ServerRoute around it. With another member in front, server and connection
  // would be read from the wrong place.
  SkinHandler handler;
  WebServer *server;
  WebServerConnection *connection;
};

// What is left to send on one connection, kept as its user data between callbacks. Either body
// holds the reply, with sent as its position, or file does, with streamed as its position.
struct Answer {
  std::string body;
  size_t sent = 0;
  // Owned by the Answer and released in DropAnswer; null when the reply comes from body.
  SkinFile *file = nullptr;
  int64_t length = 0;
  int64_t streamed = 0;
};

WebServerConnection *ConnectionOf(SkinHandler *handler) {
  return reinterpret_cast<ServerRoute *>(handler)->connection;
}
WebServer *ServerOf(SkinHandler *handler) { return reinterpret_cast<ServerRoute *>(handler)->server; }

bool Server_GetRequestHeader(SkinHandler *handler, const char *name, char *buffer, int32_t size) {
  return WebServer_GetRequestHeader(ServerOf(handler), ConnectionOf(handler), name, buffer, size);
}

// Besides passing the status on, this stores the length in the Answer. Server_SendBuffer and
// OnResponseBody rely on it, so the status has to be sent before any content.
bool Server_SendStatus(SkinHandler *handler, const char *, int32_t status, int64_t,
                       int64_t length) {
  WebServer_SetResponse(ServerOf(handler), ConnectionOf(handler), status, length);
  static_cast<Answer *>(WebServer_GetUserData(ServerOf(handler), ConnectionOf(handler)))->length =
      length;
  return status < 400;
}

void Server_SetHeader(SkinHandler *handler, const char *name, const char *value) {
  // The setter takes a format string, so the value goes through "%s"; passed directly, a percent
  // sign in it would be read as a conversion.
  WebServer_SetResponseHeader(ServerOf(handler), ConnectionOf(handler), name, "%s", value);
}

// The buffer becomes this function's to free. It is copied first, because the body is written in
// later callbacks, after the handler has returned.
void Server_SendBuffer(SkinHandler *handler, char **buffer) {
  Answer *answer =
      static_cast<Answer *>(WebServer_GetUserData(ServerOf(handler), ConnectionOf(handler)));
  answer->body.assign(*buffer, static_cast<size_t>(answer->length));
  SkinApp_FreeBuffer(buffer);
}

const SkinHandlerRoute kServerRoute = {Server_GetRequestHeader, Server_SendStatus,
                                       Server_SetHeader, Server_SendBuffer};

// Runs both before a new answer and on close. Clearing the user data at the end turns a second
// call for the same connection into a no-op instead of a double delete.
void DropAnswer(WebServer *server, WebServerConnection *c) {
  Answer *answer = static_cast<Answer *>(WebServer_GetUserData(server, c));
  if (answer == nullptr) return;
  if (answer->file != nullptr) SkinFile_Release(&answer->file);
  delete answer;
  WebServer_SetUserData(server, c, nullptr);
}

bool OnResponse(WebServer *server, void *, WebServerConnection *c) {
  // With keep-alive one connection can carry several requests, so the answer to the previous one
  // is dropped before its pointer is overwritten.
  DropAnswer(server, c);
  Answer *answer = new Answer();
  // Must come before the handler runs, since Server_SendStatus and Server_SendBuffer fetch the
  // Answer through the user data. The route itself can live on the stack because only the Answer
  // is needed after this call.
  WebServer_SetUserData(server, c, answer);
  ServerRoute route{{&kServerRoute}, server, c};
  SkinHandler_HandleRequest(&route.handler, WebServer_GetRequestUrl(server, c), nullptr, false,
                            &answer->file);
  return true;
}

// Sends the next piece of the reply, at most free_bytes long, and returns true only while more
// remains to be sent.
bool OnResponseBody(WebServer *server, void *, WebServerConnection *c, int32_t free_bytes) {
  Answer *answer = static_cast<Answer *>(WebServer_GetUserData(server, c));
  int32_t written = 0;
  if (answer->file != nullptr) {
    char buffer[65536];
    int64_t left = answer->length - answer->streamed;
    // The smallest of three limits: what is left of the announced length, the room in the response
    // and the local buffer. For "bytes=990-" on the 1000-byte file 10 bytes are left, so at most
    // 10 are read even with more room free.
    int32_t want = static_cast<int32_t>(std::min<int64_t>({left, free_bytes, sizeof(buffer)}));
    int32_t got = 0;
    if (want > 0) SkinFile_Read(answer->file, buffer, want, &got);
    if (got > 0 && !WebServer_WriteResponse(server, c, buffer, got, &written)) return false;
    answer->streamed += written;
    return got > 0 && answer->streamed < answer->length;
  }
  // An empty body gives a count of 0, so nothing is written and the function returns false on its
  // first call. Otherwise sent moves on by what was really written, and the next call resumes
  // there.
  size_t count = std::min<size_t>(static_cast<size_t>(free_bytes), answer->body.size() - answer->sent);
  if (count > 0 &&
      !WebServer_WriteResponse(server, c, answer->body.data() + answer->sent,
                               static_cast<int32_t>(count), &written))
    return false;
  answer->sent += static_cast<size_t>(written);
  return answer->sent < answer->body.size() && written > 0;
}

// Covers a connection that closes in the middle of a reply, whose Answer may still hold an open
// file.
void OnClose(WebServer *server, void *, WebServerConnection *c) { DropAnswer(server, c); }

// ---- The same handler asked directly -----------------------------------------------------------

struct DirectRoute {
  // First member for the same reason as in ServerRoute: the callbacks cast the handler pointer
  // back to the DirectRoute. A status still at -1 means the handler never sent one, and it cannot
  // equal a real HTTP status.
  SkinHandler handler;
  std::map<std::string, std::string> request;
  int32_t status = -1;
  int64_t length = -1;
};

bool Direct_GetRequestHeader(SkinHandler *handler, const char *name, char *buffer, int32_t size) {
  DirectRoute *route = reinterpret_cast<DirectRoute *>(handler);
  auto found = route->request.find(name);
  // A value that does not fit together with its terminating zero counts as absent and is not cut:
  // a buffer of 4 takes at most 3 characters. The lookup is case-sensitive, unlike HTTP header
  // names, so the handler has to ask for "Range" exactly as DirectStatus stores it.
  if (found == route->request.end() || static_cast<int32_t>(found->second.size()) >= size) return false;
  memcpy(buffer, found->second.c_str(), found->second.size() + 1);
  return true;
}
bool Direct_SendStatus(SkinHandler *handler, const char *, int32_t status, int64_t, int64_t length) {
  reinterpret_cast<DirectRoute *>(handler)->status = status;
  reinterpret_cast<DirectRoute *>(handler)->length = length;
  return status < 400;
}
void Direct_SetHeader(SkinHandler *, const char *, const char *) {}
// The content is of no interest here, but the buffer still has to be freed, as in the server's
// route.
void Direct_SendBuffer(SkinHandler *, char **buffer) { SkinApp_FreeBuffer(buffer); }

const SkinHandlerRoute kDirectRoute = {Direct_GetRequestHeader, Direct_SendStatus,
                                       Direct_SetHeader, Direct_SendBuffer};

// ---- Tests -----------------------------------------------------------------------------------

class SkinHandlerHttpTest : public ::testing::Test {
protected:
  void SetUp() override {
    skin_.Write("index.html", "<html>index</html>");
    skin_.Write("data.bin", SkinFixture_Pattern(1000));
    // The word "secret" is a marker: the test looks for it in every reply to show that app.json is
    // not served, although it lies inside the skin. The text of outside.txt serves the same
    // purpose for files beyond the root.
    skin_.Write("app.json", "{\"secret\":1}");
    outside_.Write("outside.txt", "not part of the skin");
    ASSERT_TRUE(SkinFile_SetSkinPath(skin_.root().c_str()));
    harness_ = std::make_unique<WebServerHarness>();
    WebServer *server = harness_->server();
    // Port 0 lets the system choose a free port, so parallel runs do not collide; Start returns
    // the one in use, and 0 from it means failure.
    WebServer_SetPort(server, 0);
    WebServer_SetKeepAlive(server, true);
    WebServer_SetResponseHandler(server, nullptr, OnResponse);
    WebServer_SetResponseBodyHandler(server, nullptr, OnResponseBody);
    WebServer_SetCloseHandler(server, nullptr, OnClose);
    port_ = harness_->Start();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    // The server goes first, because its callbacks use skin files for as long as it runs; only
    // then is the skin unloaded.
    harness_.reset();
    SkinFile_Unload();
    SkinApp_Shutdown();
  }
  // The handler's own status for target, asked directly.
  int32_t DirectStatus(const std::string &target, const std::string &range) {
    DirectRoute route;
    route.handler.route = &kDirectRoute;
    if (!range.empty()) route.request["Range"] = range;
    SkinFile *file = nullptr;
    SkinHandler_HandleRequest(&route.handler, target.c_str(), nullptr, false, &file);
    if (file != nullptr) SkinFile_Release(&file);
    return route.status;
  }
  // The status and the whole response through the server.
  std::string Fetch(const std::string &target, const std::string &range) {
    int fd = TestConnect(port_);
    // The target goes into the request line as it stands, where an HTTP client library might
    // resolve the dots first. "Connection: close" lets the end of the reply be found by reading
    // until the socket closes.
    std::string request = "GET " + target + " HTTP/1.1\r\nConnection: close\r\n";
    if (!range.empty()) request += "Range: " + range + "\r\n";
    TestSendAll(fd, request + "\r\n");
    std::string out;
    EXPECT_TRUE(TestReadToClose(fd, &out));
    close(fd);
    return out;
  }

  WebServerModules modules_;
  TempTree skin_;
  TempTree outside_;
  std::unique_ptr<WebServerHarness> harness_;
  int port_ = 0;
};

TEST_F(SkinHandlerHttpTest, HostileTargetsAndRangesGetTheHandlersAnswerAndNothingOutside) {
  const std::string outside_dir = outside_.root().substr(outside_.root().rfind('/') + 1);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string target;
    std::string range;
  };
  // The targets climb with plain and with percent-encoded dots, start with a double slash, or
  // carry a full URL. The ranges include a reversed one, an empty suffix, a number too large for
  // 64 bits, two ranges in one header and a start past the 1000 bytes.
  const Case cases[] = {
      {"/../app.json", ""},
      {"/%2e%2e/", ""},
      {"/%2e%2e/" + outside_dir + "/outside.txt", ""},
      {"/../" + outside_dir + "/outside.txt", ""},
      {"//etc/passwd", ""},
      {"/../../../../etc/passwd", ""},
      {origin + "/app.json", ""},
      {origin + "/../" + outside_dir + "/outside.txt", ""},
      {"http://other.example/../../etc/passwd", ""},
      {"/index.html", ""},
      {origin + "/index.html", ""},
      {"/data.bin", "bytes=5-2"},
      {"/data.bin", "bytes=-0"},
      {"/data.bin", "bytes=99999999999999999999-"},
      {"/data.bin", "bytes=0-1,5-6"},
      {"/data.bin", "bytes=990-"},
      {"/data.bin", "bytes=-10"},
      {"/data.bin", "bytes=2000-"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target + " " + c.range);
    // The expected status comes from the handler itself, so the loop proves that the server
    // changes nothing on the way, not that a given status is the right one for a case.
    int32_t expected = DirectStatus(c.target, c.range);
    std::string out = Fetch(c.target, c.range);
    ASSERT_EQ(out.rfind("HTTP/1.1 ", 0), 0u) << out;
    // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at offset 9.
    EXPECT_EQ(std::stoi(out.substr(9, 3)), expected) << out;
    EXPECT_EQ(out.find("not part of the skin"), std::string::npos);
    // "root:" is how /etc/passwd normally begins, so finding it would mean that file had been
    // served.
    EXPECT_EQ(out.find("root:"), std::string::npos);
    EXPECT_EQ(out.find("secret"), std::string::npos);
    size_t head_end = out.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    std::string body = out.substr(head_end + 4);
    size_t at = out.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos);
    // "Content-Length: " is 16 characters long, and stoul stops at the line end after the digits.
    // A body shorter or longer than announced fails here.
    EXPECT_EQ(body.size(), std::stoul(out.substr(at + 16)));
  }
  // The ranges that are served carry exactly the bytes asked for.
  std::string pattern = SkinFixture_Pattern(1000);
  // The range runs to the end of the 1000 bytes and both ends count, so 990-999 is ten bytes, the
  // same as pattern.substr(990).
  std::string tail = Fetch("/data.bin", "bytes=990-");
  EXPECT_EQ(tail.substr(tail.find("\r\n\r\n") + 4), pattern.substr(990));
  EXPECT_NE(tail.find("Content-Range: bytes 990-999/1000\r\n"), std::string::npos) << tail;
}

} // namespace
