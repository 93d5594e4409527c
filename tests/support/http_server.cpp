/*
 * Plays the server side of HTTP over real loopback sockets. AcceptLoop gives an accepted socket
 * its own thread in ServeConnection, which cuts requests out of a byte buffer, gets the response
 * from Answer, logs the request, then sends the bytes or lets Fail break the connection. One mutex
 * guards the configured answers, the log, the thread list and the stop flag; it is released while
 * a handler runs or socket data moves. Destruction sets the flag, wakes the accept thread and
 * joins it before the connection threads.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/url.h"

namespace {

std::string Lower(std::string text) {
  // Through unsigned char, because std::tolower is undefined for negative values other than EOF.
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "%XX" escapes decoded, so that files are found by their plain names.
std::string PercentDecoded(const std::string &text) {
  // One byte more than the text, for the terminator. When decoding fails, the text is used as it
  // came.
  std::vector<char> out(text.size() + 1);
  if (!Url_Decode(text.c_str(), out.data(), static_cast<int32_t>(out.size()))) return text;
  return out.data();
}

std::string Trim(const std::string &text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(start, end - start + 1);
}

// Loops because send may take just part of the data. MSG_NOSIGNAL turns a closed peer into a false
// result instead of a SIGPIPE that would end the test program.
bool SendAll(int fd, const std::string &data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads more bytes into buffer; false when the peer closed, on an error or
// when the server stops (checked every 100 ms).
bool ReadMore(int fd, std::string *buffer, const bool *stopping, std::mutex *mutex) {
  for (;;) {
    {
      // Held for the flag alone: keeping it during poll would block the other threads.
      std::lock_guard guard(*mutex);
      if (*stopping) return false;
    }
    pollfd p{fd, POLLIN, 0};
    // The timeout also bounds how long the destructor waits for an idle connection's thread.
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) continue;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(n));
    return true;
  }
}

} // namespace

const char *HttpTestReason(int status) {
  switch (status) {
  case 100: return "Continue";
  case 200: return "OK";
  case 201: return "Created";
  case 204: return "No Content";
  case 206: return "Partial Content";
  case 301: return "Moved Permanently";
  case 302: return "Found";
  case 303: return "See Other";
  case 304: return "Not Modified";
  case 307: return "Temporary Redirect";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 407: return "Proxy Authentication Required";
  case 416: return "Range Not Satisfiable";
  case 500: return "Internal Server Error";
  case 503: return "Service Unavailable";
  default: return "Unknown";
  }
}

std::string HttpTestRequest::Header(const std::string &name) const {
  for (const auto &[key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return std::string();
}

// Tells an absent header from one with an empty value; Header returns "" for both.
bool HttpTestRequest::HasHeader(const std::string &name) const { return HeaderCount(name) > 0; }

int HttpTestRequest::HeaderCount(const std::string &name) const {
  int count = 0;
  for (const auto &entry : headers)
    if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) count++;
  return count;
}

HttpTestServer::HttpTestServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back for port_.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t length = sizeof(address);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last, since the thread uses the listening socket and the wake pipe at once.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. The flag is set before the wake byte is written, and the accept thread is
// joined before the list is taken, so no connection thread can be added afterwards. The
// descriptors are closed when no thread uses them any more.
HttpTestServer::~HttpTestServer() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  char byte = 1;
  (void)!::write(wake_fds_[1], &byte, 1);
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    // The threads are moved out and joined without the lock: they take the same mutex to read the
    // flag, so joining under it would deadlock.
    std::lock_guard guard(mutex_);
    threads.swap(connections_);
  }
  for (std::thread &thread : threads) thread.join();
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

std::string HttpTestServer::Url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpTestServer::SetResponse(const std::string &path, const HttpTestResponse &response) {
  std::lock_guard guard(mutex_);
  responses_[path] = response;
}

void HttpTestServer::SetFile(const std::string &path, const std::string &content, HttpTestFault fault) {
  std::lock_guard guard(mutex_);
  files_[path] = {content, fault};
}

// An empty handler brings back the lookup by path.
void HttpTestServer::SetHandler(Handler handler) {
  std::lock_guard guard(mutex_);
  handler_ = std::move(handler);
}

void HttpTestServer::SetDropFilter(std::function<bool(const HttpTestRequest &)> filter) {
  std::lock_guard guard(mutex_);
  drop_filter_ = std::move(filter);
}

// Returns a copy, so a test can read it while connections go on logging.
std::vector<HttpTestRequest> HttpTestServer::Requests() const {
  std::lock_guard guard(mutex_);
  return requests_;
}

size_t HttpTestServer::RequestCount() const {
  std::lock_guard guard(mutex_);
  return requests_.size();
}

bool HttpTestServer::WaitForRequests(size_t count, double timeout_seconds) const {
  // The wait releases the mutex so that connections can log; each logged request wakes it to
  // compare the count again. ClearRequests lowers that count, so earlier requests no longer help
  // to reach it.
  std::unique_lock guard(mutex_);
  return changed_.wait_for(guard, std::chrono::duration<double>(timeout_seconds),
                           [&] { return requests_.size() >= count; });
}

int HttpTestServer::ConnectionCount() const {
  std::lock_guard guard(mutex_);
  return connection_count_;
}

void HttpTestServer::ClearRequests() {
  std::lock_guard guard(mutex_);
  requests_.clear();
}

void HttpTestServer::AcceptLoop() {
  for (;;) {
    // poll has no timeout here; a byte in the wake pipe is what ends the wait at destruction.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept drops that one connection attempt, not the server.
    if (fd < 0) continue;
    // The flag check and the new list entry share one lock, so the destructor can't miss a thread.
    // Finished threads stay in the list until it joins them.
    std::lock_guard guard(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    int number = ++connection_count_;
    connections_.emplace_back([this, fd, number] { ServeConnection(fd, number); });
  }
}

// Builds the correct answer first, then damages it. The 404 and 416 answers return early, so no
// further fault touches them.
HttpTestResponse HttpTestFileAnswer(const HttpTestRequest &request, const std::string &content,
                                    HttpTestFault fault) {
  HttpTestResponse response;
  if (fault == HttpTestFault::kNotFound) {
    response.status = 404;
    response.body = "not found";
    return response;
  }
  std::string range = request.Header("Range");
  // Both ends are inclusive. Empty content gives 0 and 0, and a range request on it then fails the
  // check below with 416, as first is not below the size.
  size_t first = 0, last = content.empty() ? 0 : content.size() - 1;
  bool ranged = range.rfind("bytes=", 0) == 0 && fault != HttpTestFault::kIgnoreRange;
  if (ranged) {
    // For 10 bytes of content, "bytes=2-5" gives first 2, last 5, a body of 4 bytes and "bytes
    // 2-5/10". "bytes=4-" keeps last at 9, and "bytes=4-50" is cut back to 9.
    std::string spec = range.substr(6);
    size_t dash = spec.find('-');
    first = std::strtoull(spec.substr(0, dash).c_str(), nullptr, 10);
    if (dash != std::string::npos && dash + 1 < spec.size())
      last = std::min<size_t>(last, std::strtoull(spec.substr(dash + 1).c_str(), nullptr, 10));
    if (first >= content.size() || last < first) {
      response.status = 416;
      response.headers.push_back({"Content-Range", "bytes */" + std::to_string(content.size())});
      return response;
    }
    response.status = 206;
    response.headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                     std::to_string(last) + "/" +
                                                     std::to_string(content.size())});
    response.body = content.substr(first, last - first + 1);
  } else {
    response.body = content;
  }
  // Needed for the two length faults alone: ServeConnection would work out the true
  // Content-Length, so they write the whole answer into raw.
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + HttpTestReason(response.status) + "\r\n";
  for (const auto &[name, value] : response.headers) head += name + ": " + value + "\r\n";
  switch (fault) {
  case HttpTestFault::kDrop:
    response.failure = HttpTestFailure::kCutClose;
    // Counted from the end of the header block: a 10-byte body is cut after 5 bytes.
    response.cut_at = response.body.size() / 2;
    break;
  case HttpTestFault::kStall:
    response.failure = HttpTestFailure::kCutStall;
    response.cut_at = response.body.size() / 2;
    break;
  case HttpTestFault::kLengthAbove:
  case HttpTestFault::kLengthBelow: {
    // A 10-byte body is announced as 20 or as 9 bytes.
    size_t announced = fault == HttpTestFault::kLengthAbove ? response.body.size() + 10
                                                            : response.body.size() - 1;
    response.raw = head + "Content-Length: " + std::to_string(announced) +
                   "\r\nConnection: close\r\n\r\n" + response.body;
    break;
  }
  case HttpTestFault::kExtraBytes:
    // Content-Range is already written and stays as it was, while the Content-Length added later
    // counts the five extra bytes.
    response.body += "extra";
    break;
  case HttpTestFault::kChangedByte:
    // Flipping one bit guarantees a different byte and keeps the length: 'a' becomes 'A'.
    if (!response.body.empty()) response.body[response.body.size() / 2] ^= 0x20;
    break;
  default:
    break;
  }
  return response;
}

HttpTestResponse HttpTestServer::Answer(const HttpTestRequest &request) {
  // Copied out and called without the lock, so a handler may itself call SetFile or Requests; the
  // mutex isn't recursive and would deadlock.
  Handler handler;
  {
    std::lock_guard guard(mutex_);
    handler = handler_;
  }
  if (handler) return handler(request);
  // "/a?x=1" is looked up as "/a"; without a '?' the whole target is the path.
  std::string path = request.target.substr(0, request.target.find('?'));
  std::lock_guard guard(mutex_);
  // Files are found by the decoded path, responses by the path as sent: a name with a space
  // matches "%20" in files_, but responses_ needs the escaped spelling.
  auto file = files_.find(PercentDecoded(path));
  if (file != files_.end()) return HttpTestFileAnswer(request, file->second.first, file->second.second);
  auto found = responses_.find(path);
  if (found != responses_.end()) return found->second;
  HttpTestResponse missing;
  missing.status = 404;
  missing.body = "not found";
  return missing;
}

// One turn of the loop serves one request. The buffer outlives the turn, because a read may bring
// the start of the body or of the next request along with a header block. This thread owns fd and
// closes it on each way out.
void HttpTestServer::ServeConnection(int fd, int number) {
  std::string buffer;
  for (;;) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!ReadMore(fd, &buffer, &stopping_, &mutex_)) {
        ::close(fd);
        return;
      }
    HttpTestRequest request;
    request.connection = number;
    request.head = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);
    size_t line_end = request.head.find("\r\n");
    std::string first = request.head.substr(0, line_end);
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives "GET", "/a" and "HTTP/1.1".
    size_t a = first.find(' ');
    size_t b = first.find(' ', a + 1);
    request.method = first.substr(0, a);
    request.target = first.substr(a + 1, b - a - 1);
    request.version = b == std::string::npos ? "" : first.substr(b + 1);
    size_t position = line_end + 2;
    // The head's last two bytes are the blank line, so the loop stops in front of them.
    while (position < request.head.size() - 2) {
      size_t next = request.head.find("\r\n", position);
      std::string line = request.head.substr(position, next - position);
      position = next + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
    // Copied for the same reason as the handler in Answer: the filter runs without the lock.
    std::function<bool(const HttpTestRequest &)> drop;
    {
      std::lock_guard guard(mutex_);
      drop = drop_filter_;
    }
    if (drop && drop(request)) {
      {
        // Logged before the close, so a client that sees the connection end finds its request in
        // the log.
        std::lock_guard guard(mutex_);
        requests_.push_back(request);
      }
      changed_.notify_all();
      ::close(fd);
      return;
    }
    // Must go out before the body is read, as the client may hold the body back until it arrives.
    if (strcasecmp(request.Header("Expect").c_str(), "100-continue") == 0)
      SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    if (Lower(request.Header("Transfer-Encoding")) == "chunked") {
      for (;;) {
        size_t size_end;
        while ((size_end = buffer.find("\r\n")) == std::string::npos)
          if (!ReadMore(fd, &buffer, &stopping_, &mutex_)) {
            ::close(fd);
            return;
          }
        size_t size = std::strtoul(buffer.substr(0, size_end).c_str(), nullptr, 16);
        // Waits for size line, data and both line ends: "5\r\nhello\r\n" has size_end 1 and size
        // 5, so 1 + 2 + 5 + 2 = 10 bytes. The closing "0\r\n\r\n" needs 5 and ends the body.
        while (buffer.size() < size_end + 2 + size + 2)
          if (!ReadMore(fd, &buffer, &stopping_, &mutex_)) {
            ::close(fd);
            return;
          }
        request.body.append(buffer, size_end + 2, size);
        buffer.erase(0, size_end + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (request.HasHeader("Content-Length")) {
      size_t length = std::strtoul(request.Header("Content-Length").c_str(), nullptr, 10);
      while (buffer.size() < length)
        if (!ReadMore(fd, &buffer, &stopping_, &mutex_)) {
          ::close(fd);
          return;
        }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
    }
    // Answered before it is logged, so a handler that reads the log doesn't find the current
    // request there. Logging still comes before sending, so a client holding its answer can rely
    // on the entry.
    HttpTestResponse response = Answer(request);
    {
      std::lock_guard guard(mutex_);
      requests_.push_back(request);
    }
    changed_.notify_all();
    std::string out;
    // Stays 0 for a raw answer, where cut_at therefore counts from the very first byte.
    size_t head_size = 0;
    if (!response.raw.empty()) {
      out = response.raw;
    } else {
      out = "HTTP/1.1 " + std::to_string(response.status) + " " +
            (response.reason.empty() ? HttpTestReason(response.status) : response.reason) +
            "\r\n";
      for (const auto &[name, value] : response.headers) out += name + ": " + value + "\r\n";
      // These answers go out without a body, though the headers still describe it: a HEAD request
      // learns the Content-Length a GET would get.
      bool bodiless = request.method == "HEAD" || response.status == 204 ||
                      response.status == 304 || response.status < 200;
      if (response.chunked) {
        out += "Transfer-Encoding: chunked\r\n";
      } else if (!response.no_content_length) {
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
      }
      if (response.close || response.no_content_length) out += "Connection: close\r\n";
      out += "\r\n";
      head_size = out.size();
      if (!bodiless) {
        if (response.chunked) {
          // Two chunks when there is enough body, to exercise the reader.
          size_t half = response.body.size() / 2;
          for (auto piece : {response.body.substr(0, half), response.body.substr(half)}) {
            // An empty piece would be written as a zero-size chunk and end the body early. A
            // one-byte body has half 0, so its first piece is empty.
            if (piece.empty()) continue;
            char size[32];
            // Chunk sizes are hexadecimal: a 40-byte body goes out as two chunks headed "14".
            std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
            out += size + piece + "\r\n";
          }
          out += "0\r\n\r\n";
        } else {
          out += response.body;
        }
      }
    }
    // Fail closes fd itself, so the thread just returns.
    if (response.failure != HttpTestFailure::kNone) {
      Fail(fd, response, out, head_size);
      return;
    }
    bool sent = SendAll(fd, out);
    // A raw answer ends the connection too, as its framing is not checked here. Otherwise the loop
    // goes on to the next request on the same socket.
    if (!sent || response.close || response.no_content_length || !response.raw.empty()) {
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
      return;
    }
  }
}

void HttpTestServer::Fail(int fd, const HttpTestResponse &response, const std::string &out,
                          size_t head_size) {
  switch (response.failure) {
  case HttpTestFailure::kNone: break;
  case HttpTestFailure::kCloseIdle:
    // Sent in full; the client learns of the close only from the socket.
    SendAll(fd, out);
    break;
  case HttpTestFailure::kCutClose:
  case HttpTestFailure::kCutReset:
  case HttpTestFailure::kCutStall:
    // With a 100-byte header block and cut_at 5, 105 bytes go out; a cut_at past the end sends the
    // whole answer.
    SendAll(fd, out.substr(0, std::min(out.size(), head_size + response.cut_at)));
    break;
  }
  if (response.failure == HttpTestFailure::kCutReset) {
    // Let the sent part leave first, so the client reads it before the reset.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
      int queued = 0;
      // SIOCOUTQ gives the bytes still in the send queue, unacknowledged ones included. Zero means
      // they have reached the client's side; the 30-second limit covers a client that stops
      // reading.
      if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Lingering for zero seconds makes the close below send a reset instead of an orderly end.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  } else if (response.failure == HttpTestFailure::kCutStall) {
    // Wait for the client to close (or the server to stop) and drop what it sends.
    std::string ignored;
    while (ReadMore(fd, &ignored, &stopping_, &mutex_)) ignored.clear();
  } else {
    ::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
}
