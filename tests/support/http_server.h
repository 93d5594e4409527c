// A small real HTTP/1.1 server on 127.0.0.1 for tests: it answers canned
// responses (by path, or from a handler) and records every request it got.
// Connections are kept alive unless a response asks to close; each runs on
// its own thread. Request bodies with Content-Length or chunked encoding are
// read; "Expect: 100-continue" is answered. An answer may also fail on
// purpose: cut short, then closed, reset or stalled, or never sent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct HttpTestRequest {
  std::string method;
  std::string target; // as sent: path and query
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers; // in order
  std::string head;   // the raw header block, request line included
  std::string body;
  int connection = 0; // which accepted connection (from 1) carried it

  // The first header of that name (case ignored); "" when absent.
  std::string Header(const std::string &name) const;
  bool HasHeader(const std::string &name) const;
  int HeaderCount(const std::string &name) const;
};

// How an answer fails, for tests of interrupted transfers.
enum class HttpTestFailure {
  kNone,
  kCloseIdle, // answer in full, keep-alive as far as the client knows, then close
  kCutClose,  // send cut_at bytes of what follows the header block, then close
  kCutReset,  // the same, then reset the connection (SO_LINGER 0: an RST, no FIN)
  kCutStall,  // the same, then send nothing more until the client gives up
};

struct HttpTestResponse {
  int status = 200;
  std::string reason; // the standard phrase when empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;        // send the body with chunked encoding
  bool close = false;          // close the connection after this answer
  bool no_content_length = false; // body ends when the connection closes
  std::string raw;             // when set, sent as it is instead of all above
  HttpTestFailure failure = HttpTestFailure::kNone;
  // For the kCut* failures: bytes sent after the header block, counted on the
  // wire (chunk framing included for chunked bodies).
  size_t cut_at = 0;
};

// How a served file's answer goes wrong (HttpTestServer::SetFile).
enum class HttpTestFault {
  kNone,
  kDrop,         // close the connection half-way through the body
  kStall,        // send half the body, then nothing until the client gives up
  kLengthAbove,  // announce more bytes than the body has, then close
  kLengthBelow,  // announce one byte less than the body has, then close
  kExtraBytes,   // send more bytes than asked (the announced range stays right)
  kChangedByte,  // one byte of the body differs
  kNotFound,     // 404
  kIgnoreRange,  // answer a range request with the whole file and 200
};

// The answer a file server gives for content: "Range: bytes=a-b" (or "a-")
// gets 206 with those bytes and a Content-Range, no Range the whole file with
// 200, a range past the end 416; then the fault is applied.
HttpTestResponse HttpTestFileAnswer(const HttpTestRequest &request, const std::string &content,
                                    HttpTestFault fault = HttpTestFault::kNone);

class HttpTestServer {
public:
  using Handler = std::function<HttpTestResponse(const HttpTestRequest &)>;

  // Binds 127.0.0.1 on a free port and starts serving.
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer &) = delete;
  HttpTestServer &operator=(const HttpTestServer &) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string Url(const std::string &path) const;

  // The answer for a path (the target without its query); unknown paths get
  // 404. A handler, when set, answers every request instead.
  void SetResponse(const std::string &path, const HttpTestResponse &response);
  // Serves content at path (the decoded target without its query) with
  // Range answers and the fault (HttpTestFileAnswer). Files win over
  // responses set for the same path.
  void SetFile(const std::string &path, const std::string &content,
               HttpTestFault fault = HttpTestFault::kNone);
  void SetHandler(Handler handler);
  // Requests for which filter answers true are dropped as soon as their
  // header block arrived: the connection closes unanswered, its body unread
  // (no "100 Continue"), as when a server gives up an idle connection just
  // as the client reuses it. They are recorded all the same.
  void SetDropFilter(std::function<bool(const HttpTestRequest &)> filter);

  std::vector<HttpTestRequest> Requests() const;
  size_t RequestCount() const;
  // Waits (up to timeout_seconds) until at least count requests came.
  bool WaitForRequests(size_t count, double timeout_seconds = 30) const;
  int ConnectionCount() const;
  void ClearRequests();

private:
  void AcceptLoop();
  void ServeConnection(int fd, int number);
  HttpTestResponse Answer(const HttpTestRequest &request);
  // Ends the connection the way the response's failure asks; out is the whole
  // answer, its first head_size bytes the header block.
  void Fail(int fd, const HttpTestResponse &response, const std::string &out, size_t head_size);

  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  int port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::thread> connections_;
  std::vector<HttpTestRequest> requests_;
  std::map<std::string, HttpTestResponse> responses_;
  std::map<std::string, std::pair<std::string, HttpTestFault>> files_;
  Handler handler_;
  std::function<bool(const HttpTestRequest &)> drop_filter_;
  int connection_count_ = 0;
  bool stopping_ = false;
};

// The standard reason phrase of a status ("Unknown" for others).
const char *HttpTestReason(int status);
