// The receiving half of web requests: the judging of header blocks, byte
// ranges, answers for file:// URLs, redirects and the Content-Range reader;
// then real transfers through the connection pool against a local server.
#include "core/webrequest-response.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "core/webget.h"
#include "core/webrequest.h"
#include "tests/support/http_server.h"
#include "tests/support/server_trust.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/webpool_harness.h"

namespace {

// The factory fills the pointer handed to it, so the tests hold whatever object it builds instead
// of constructing one themselves. The result is not checked here, and callers dereference it at
// once.
std::unique_ptr<WebRequest> MakeRequest(const char *name = "test") {
  std::unique_ptr<WebRequest> request;
  (*WebRequest_GetFactory())(&request, name, nullptr);
  return request;
}

// ---- Content-Range -------------------------------------------------------------------

TEST(ContentRangeHeader, ReadsStartAndEnd) {
  struct Case {
    const char *text;
    bool ok;
    int64_t start;
    int64_t end;
  };
  // Start and end are compared only in accepted rows; the zeros in refused rows are fillers. The
  // form with "*" for the total is accepted, so an unknown file size does not spoil a known range.
  const Case cases[] = {
      {"bytes 1000-1999/2000", true, 1000, 1999},
      {"bytes 0-0/1", true, 0, 0},
      {"bytes 10-19/*", true, 10, 19},
      {"bytes 20-10/100", false, 0, 0},   // end below start
      {"bytes */100", false, 0, 0},       // unsatisfied form
      {"bytes -5-10/100", false, 0, 0},   // negative start
      {"items 0-9/10", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case &c : cases) {
    // No accepted row expects -7, so a reader that returned true without writing its outputs would
    // fail the comparisons below.
    int64_t start = -7, end = -7;
    EXPECT_EQ(WebGet_ParseContentRangeHeader(c.text, static_cast<int32_t>(strlen(c.text)), &start,
                                             &end),
              c.ok)
        << c.text;
    if (c.ok) {
      EXPECT_EQ(start, c.start) << c.text;
      EXPECT_EQ(end, c.end) << c.text;
    }
  }
  int64_t start = 0, end = 0;
  EXPECT_FALSE(WebGet_ParseContentRangeHeader(nullptr, 0, &start, &end));
  // Only the given length is read.
  EXPECT_TRUE(WebGet_ParseContentRangeHeader("bytes 1-2/3XYZ", 11, &start, &end));
  // The 11 characters passed are exactly "bytes 1-2/3", which leaves XYZ outside. The end must
  // come out as 2 whatever follows the given length.
  EXPECT_EQ(end, 2);
}

// ---- Range checks --------------------------------------------------------------------

TEST(WebRequestRange, AnswersAreCheckedAgainstTheRangeAskedFor) {
  // A range_end of 0 after a positive start is an open range, and both at 0 means no range at all.
  // The last column is what the check has to return.
  struct Case {
    int64_t range_start;
    int64_t range_end;
    int32_t status;
    int64_t content_length;
    const char *content_range; // NULL: no header
    bool ok;
  };
  const Case cases[] = {
      {0, 0, 200, 5000, nullptr, true},              // no range asked
      {0, 0, 416, -1, nullptr, false},               // 416 always fails
      {1000, 0, 416, -1, nullptr, false},
      {1000, 0, 404, -1, nullptr, true},             // other statuses are not judged here
      {1000, 0, 206, 1000, "bytes 1000-1999/2000", true},
      {1000, 0, 206, 1000, "bytes 999-1999/2000", false},
      {1000, 1499, 206, 500, "bytes 1000-1499/2000", true},
      {1000, 1499, 206, 1000, "bytes 1000-1999/2000", false}, // more than asked
      {1000, 0, 206, 1000, nullptr, false},          // 206 without Content-Range
      {1000, 0, 206, 1000, "bytes */2000", false},
      {1000, 0, 200, 2000, nullptr, false},          // whole file for an open range
      {0, 99, 200, 100, nullptr, true},              // exactly the range
      {0, 99, 200, 101, nullptr, false},
      {10, 19, 200, 10, nullptr, true},
  };
  // A 200 is weighed by its length: for 10-19 the range has 19 - 10 + 1 = 10 bytes, so a content
  // length of 10 passes although the start is not 0. For 0-99 a length of 101 is one byte too
  // many.
  for (const Case &c : cases) {
    std::unique_ptr<WebRequest> request = MakeRequest();
    ASSERT_TRUE(WebRequest_SetRange(request.get(), c.range_start, c.range_end));
    // The length is set on the request because the block built below has no Content-Length line.
    // The rows with lengths 100 and 101 differ in nothing else, so this field alone decides
    // between them.
    request->content_length = c.content_length;
    std::string block = "HTTP/1.1 " + std::to_string(c.status) + " X\r\n";
    if (c.content_range) block += std::string("Content-Range: ") + c.content_range + "\r\n";
    block += "\r\n";
    // The status is passed as an argument, so no transfer and no override is needed. Each row gets
    // a request of its own, which keeps the range of one row out of the next.
    EXPECT_EQ(WebRequest_CheckRange(request.get(), c.status, block), c.ok)
        << c.range_start << "-" << c.range_end << " " << c.status << " "
        << (c.content_range ? c.content_range : "-");
  }
}

// ---- file:// header blocks --------------------------------------------------------------

TEST(WebRequestFile, HeaderBlockOfAServer) {
  struct Case {
    int64_t range_start;
    int64_t range_end;
    const char *expected;
  };
  // Every row is for a file of 100 bytes, the size given in the call below. An open range from 90
  // thus ends at 99 and has 99 - 90 + 1 = 10 bytes, and an end of 500 gives the same block.
  const Case cases[] = {
      {0, 0,
       "HTTP/1.1 200 OK\r\nServer: FileSystem\r\nConnection: Close\r\n"
       "Content-Type: text/plain\r\nContent-Length: 100\r\n"},
      {10, 19,
       "HTTP/1.1 206 Partial content\r\nServer: FileSystem\r\nConnection: Close\r\n"
       "Content-Type: text/plain\r\nContent-Range: bytes 10-19/100\r\nContent-Length: 10\r\n"},
      {90, 0,
       "HTTP/1.1 206 Partial content\r\nServer: FileSystem\r\nConnection: Close\r\n"
       "Content-Type: text/plain\r\nContent-Range: bytes 90-99/100\r\nContent-Length: 10\r\n"},
      {90, 500, // an end past the file is capped at its last byte
       "HTTP/1.1 206 Partial content\r\nServer: FileSystem\r\nConnection: Close\r\n"
       "Content-Type: text/plain\r\nContent-Range: bytes 90-99/100\r\nContent-Length: 10\r\n"},
  };
  for (const Case &c : cases) {
    std::unique_ptr<WebRequest> request = MakeRequest();
    // The file need not exist: this call works from the URL, the range and the size line it is
    // given, and only the composed text is compared.
    ASSERT_TRUE(WebRequest_AssignUrl(request.get(), "file:///srv/files/notes%20today.txt"));
    ASSERT_TRUE(WebRequest_SetRange(request.get(), c.range_start, c.range_end));
    ASSERT_TRUE(WebRequest_PerformFileRequest(request.get(), "Content-Length: 100\r\n"));
    EXPECT_EQ(request->header_line, c.expected);
    // The start alone tells the two statuses apart here, because no row combines a start of 0 with
    // an end.
    int32_t expected_status = c.range_start > 0 ? 206 : 200;
    EXPECT_EQ(WebRequest_GetStatus(request.get()), expected_status);
    std::string status_line = request->status_line;
    // The expected block is cut to the length of the status line, so one text in the table serves
    // both comparisons. The next check makes sure that the line ending was not taken along.
    EXPECT_EQ(status_line, std::string(c.expected).substr(0, status_line.size()));
    EXPECT_EQ(status_line.find('\r'), std::string::npos);
  }
  // A start past the end of the file.
  std::unique_ptr<WebRequest> request = MakeRequest();
  ASSERT_TRUE(WebRequest_AssignUrl(request.get(), "file:///srv/files/a.bin"));
  ASSERT_TRUE(WebRequest_SetRange(request.get(), 200, 0));
  // An unsatisfiable start is still an answer: the call returns true and reports the problem
  // through status 416, as a server would. It returns false only for the URLs without a path
  // below.
  ASSERT_TRUE(WebRequest_PerformFileRequest(request.get(), "Content-Length: 100\r\n"));
  EXPECT_EQ(WebRequest_GetStatus(request.get()), 416);
  // With position 0, rfind can match only at the very beginning, which makes this a test for the
  // prefix. The text after the code is left open.
  EXPECT_EQ(request->header_line.rfind("HTTP/1.1 416 ", 0), 0u) << request->header_line;
  // A URL without a usable path.
  for (const char *url : {"file://", "file:///", "file://host"}) {
    std::unique_ptr<WebRequest> bad = MakeRequest();
    // Assigning such a URL succeeds; the refusal comes only when the file request is performed.
    ASSERT_TRUE(WebRequest_AssignUrl(bad.get(), url));
    EXPECT_FALSE(WebRequest_PerformFileRequest(bad.get(), "Content-Length: 1\r\n")) << url;
  }
}

// ---- Redirects --------------------------------------------------------------------------

// A request that just received a redirect answer (without a transfer).
std::unique_ptr<WebRequest> Redirected(const char *from, int32_t status, const char *location) {
  std::unique_ptr<WebRequest> request = MakeRequest();
  WebRequest_AssignUrl(request.get(), from);
  // The override gives the request a status although no transfer ran. It has to be set together
  // with the header block, since following a redirect needs both the status and the Location.
  request->status_override = status;
  std::string block = "HTTP/1.1 " + std::to_string(status) + " Moved\r\n";
  // A null location leaves the header out, while an empty string writes a Location line without a
  // value. The tests use both, as two different ways to have no target.
  if (location) block += std::string("Location: ") + location + "\r\n";
  block += "\r\n";
  request->response_headers = std::make_shared<std::string>(block);
  return request;
}

// The status test and the decision to follow are checked apart. A 302 without a usable Location
// still counts as a redirect status, yet it is not followed.
TEST(WebRequestRedirect, OnlyTheFourRedirectStatusesWithATargetAreFollowed) {
  struct Case {
    int32_t status;
    const char *location;
    bool followed;
  };
  const Case cases[] = {{301, "http://a.example.com/x", true}, {302, "http://a.example.com/x", true},
                        {303, "http://a.example.com/x", true}, {307, "http://a.example.com/x", true},
                        {308, "http://a.example.com/x", false}, {300, "http://a.example.com/x", false},
                        {200, "http://a.example.com/x", false}, {302, nullptr, false},
                        {302, "", false}};
  for (const Case &c : cases) {
    std::unique_ptr<WebRequest> request = Redirected("http://a.example.com/", c.status, c.location);
    EXPECT_EQ(WebRequest_IsRedirectStatus(request.get()),
              c.status == 301 || c.status == 302 || c.status == 303 || c.status == 307);
    EXPECT_EQ(WebRequest_FollowRedirect(request.get()), c.followed) << c.status;
    if (c.followed) {
      EXPECT_EQ(request->url, c.location);
      EXPECT_EQ(request->redirect_count, 1);
      // The answer that was left behind is forgotten.
      EXPECT_EQ(WebRequest_GetStatus(request.get()), 0);
      // The header pointer is dereferenced without a check: after a followed redirect it must
      // still point to a string, only an empty one.
      EXPECT_TRUE(request->response_headers->empty());
    }
  }
}

// A target is judged by its scheme without regard to case, both when accepting (HTTP) and when
// refusing (FILE). A relative target has no scheme of its own, and the colon in "next?to=a:b"
// comes after the question mark, so it must not be read as the end of one.
TEST(WebRequestRedirect, OnlyWebAddressesAreFollowed) {
  struct Case {
    const char *location;
    bool followed;
  };
  const Case cases[] = {{"https://b.example.com/x", true}, {"HTTP://b.example.com/x", true},
                        {"/relative/path", true},          {"next?to=a:b", true},
                        {"file:///etc/passwd", false},     {"FILE:///etc/passwd", false},
                        {"ftp://b.example.com/x", false},  {"javascript:alert(1)", false}};
  for (const Case &c : cases) {
    std::unique_ptr<WebRequest> request = Redirected("http://a.example.com/", 302, c.location);
    EXPECT_EQ(WebRequest_FollowRedirect(request.get()), c.followed) << c.location;
    int32_t code = 0, extended = 0;
    WebRequest_GetErrorCodes(request.get(), &code, &extended);
    if (c.followed) {
      EXPECT_EQ(code, 0) << c.location;
    } else {
      EXPECT_EQ(code, 994) << c.location;
      EXPECT_EQ(extended, CURLE_UNSUPPORTED_PROTOCOL) << c.location;
      // A refused target leaves the request where it was: the old URL stays and the redirect is
      // not counted. Only the error codes tell that something was turned down.
      EXPECT_EQ(request->url, "http://a.example.com/") << c.location;
      EXPECT_EQ(request->redirect_count, 0) << c.location;
    }
  }
}

// Credentials survive a move from api.example.com to a sibling host or to the parent domain, even
// on another port. The last row has example.com inside its name but ends in another domain, so a
// search for the text anywhere in the host would wrongly keep them.
TEST(WebRequestRedirect, CredentialsStayWithinTheirDomain) {
  struct Case {
    const char *target;
    bool kept;
  };
  const Case cases[] = {{"https://cdn.example.com/file", true},
                        {"https://example.com:8443/file", true},
                        {"https://files.other.net/file", false},
                        {"https://example.com.evil.org/file", false}};
  for (const Case &c : cases) {
    std::unique_ptr<WebRequest> request = Redirected("https://api.example.com/", 302, c.target);
    ASSERT_TRUE(WebRequest_SetHeader(request.get(), "Authorization", "Bearer secret", true));
    ASSERT_TRUE(WebRequest_SetHeader(request.get(), "X-API-Key", "k", true));
    ASSERT_TRUE(WebRequest_SetHeader(request.get(), "X-Other", "o", true));
    // Each of these redirects is followed, also to a foreign domain. What changes with the domain
    // is which headers go along.
    ASSERT_TRUE(WebRequest_FollowRedirect(request.get())) << c.target;
    char value[64];
    EXPECT_EQ(WebRequest_GetRequestHeader(request.get(), "Authorization", value, sizeof(value)),
              c.kept)
        << c.target;
    EXPECT_EQ(WebRequest_GetRequestHeader(request.get(), "X-API-Key", value, sizeof(value)), c.kept)
        << c.target;
    // A header that is not a credential stays in every row, which shows that the others are
    // removed by name and the list is not simply emptied.
    EXPECT_TRUE(WebRequest_GetRequestHeader(request.get(), "X-Other", value, sizeof(value)));
  }
}

TEST(WebRequestRedirect, TheFifthRedirectFailsWithTheLimit) {
  // The target "/next" is never followed: the loop replaces the header block before its first
  // call.
  std::unique_ptr<WebRequest> request = Redirected("http://a.example.com/0", 302, "/next");
  for (int i = 1; i <= 4; i++) {
    // Status and headers are set anew in each round because following a redirect clears both.
    // Without this the second round would have nothing to follow.
    request->status_override = 302;
    request->response_headers = std::make_shared<std::string>(
        "HTTP/1.1 302 Found\r\nLocation: http://a.example.com/" + std::to_string(i) + "\r\n\r\n");
    ASSERT_TRUE(WebRequest_FollowRedirect(request.get())) << i;
  }
  request->status_override = 302;
  request->response_headers =
      std::make_shared<std::string>("HTTP/1.1 302 Found\r\nLocation: http://a.example.com/5\r\n\r\n");
  // Four redirects went through in the loop, so this is the fifth. It is refused although its
  // target is a plain web address, and the request stays at the fourth target.
  EXPECT_FALSE(WebRequest_FollowRedirect(request.get()));
  int32_t code = 0, extended = 0;
  WebRequest_GetErrorCodes(request.get(), &code, &extended);
  EXPECT_EQ(code, 985);
  EXPECT_EQ(request->url, "http://a.example.com/4");
}


// ---- Replaying a stored answer ----------------------------------------------------------------

struct Statuses {
  std::vector<int32_t> seen;
};

// The user pointer must be the Statuses object registered with the callback, and that object has
// to live as long as answers can arrive. Returning true lets the answer go on.
bool RecordStatus(WebRequest *, void *user, int32_t status) {
  static_cast<Statuses *>(user)->seen.push_back(status);
  return true;
}

// A request's texts keep their fields' limits however they are held: a
// status line is cut one byte short of its field's size, and an output path
// that reaches its size is refused, not cut (a cut path names another file).
TEST(WebRequestTexts, KeepTheirLimits) {
  // The lengths lie around the limit: well below it, the longest line that fits, one character too
  // long, and far beyond.
  const size_t lengths[] = {20, WEBREQUEST_STATUS_LINE_SIZE - 1, WEBREQUEST_STATUS_LINE_SIZE,
                            3 * WEBREQUEST_STATUS_LINE_SIZE};
  for (size_t length : lengths) {
    std::unique_ptr<WebRequest> request = MakeRequest();
    ASSERT_TRUE(WebRequest_AssignUrl(request.get(), "http://cache.example.com/doc"));
    std::string line = "HTTP/1.1 200 ";
    // The beginning has 13 characters, so each length in the table must be at least 13 or the
    // subtraction would wrap around. For 20 it appends seven letters.
    line.append(length - line.size(), 'r');
    std::string stored = line;
    stored += "\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(WebRequest_LoadFromCache(request.get(), reinterpret_cast<const uint8_t *>(stored.data()),
                                         stored.size()));
    // For lines below the limit substr returns the whole text, so the same comparison covers both
    // the kept and the cut lines.
    EXPECT_EQ(request->status_line, line.substr(0, WEBREQUEST_STATUS_LINE_SIZE - 1)) << length;
  }
  struct Case {
    size_t length;
    bool taken;
  } const cases[] = {
      {1, true},
      {WEBREQUEST_OUTPUT_PATH_SIZE - 1, true},
      {WEBREQUEST_OUTPUT_PATH_SIZE, false},
      {4 * WEBREQUEST_OUTPUT_PATH_SIZE, false},
  };
  for (const Case &c : cases) {
    std::unique_ptr<WebRequest> request = MakeRequest();
    // A valid path is set first, so that a refused one can be seen to leave the earlier path in
    // place instead of clearing it or storing a part.
    ASSERT_TRUE(WebRequest_SetOutputFile(request.get(), "/srv/kept.bin"));
    std::string path(c.length, 'p');
    // The first character becomes a slash so that the path is absolute. The shortest case is then
    // just "/", which is taken, since only the length is judged here.
    path[0] = '/';
    EXPECT_EQ(WebRequest_SetOutputFile(request.get(), path.c_str()), c.taken) << c.length;
    EXPECT_EQ(request->output_path, c.taken ? path : std::string("/srv/kept.bin")) << c.length;
    WebRequest_SetOutputFile(request.get(), nullptr);
  }
}

TEST(WebRequestCache, AStoredAnswerIsReplayedAsIfReceived) {
  std::unique_ptr<WebRequest> request = MakeRequest();
  ASSERT_TRUE(WebRequest_AssignUrl(request.get(), "http://cache.example.com/doc"));
  Statuses statuses;
  // The callback is registered before the answer is loaded, because the replay reports its status
  // through it just like a transfer does.
  WebRequest_SetResponseCallback(request.get(), &statuses, RecordStatus);
  // Without a cache store every request goes to the network.
  WebRequestCacheCheck check = WebRequest_CheckCache(request.get());
  EXPECT_FALSE(check.handled);
  EXPECT_FALSE(check.wait);

  const std::string stored = "HTTP/1.1 203 Non-Authoritative\r\nX-Stored: yes\r\nContent-Length: 4\r\n\r\nbody";
  ASSERT_TRUE(WebRequest_LoadFromCache(request.get(), reinterpret_cast<const uint8_t *>(stored.data()),
                                       stored.size()));
  EXPECT_EQ(WebRequest_GetStatus(request.get()), 203);
  // One entry means that the replay called the callback exactly once, with the stored status.
  EXPECT_EQ(statuses.seen, (std::vector<int32_t>{203}));
  EXPECT_EQ(std::string(request->status_line), "HTTP/1.1 203 Non-Authoritative");
  EXPECT_TRUE(WebRequest_HasResponseHeader(request.get(), "X-Stored"));
  EXPECT_EQ(request->content_length, 4);
  const uint8_t *data = nullptr;
  int64_t length = 0;
  ASSERT_TRUE(WebRequest_GetBody(request.get(), &data, &length));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), static_cast<size_t>(length)), "body");

  // Bytes without the end of a header block are not an answer.
  std::unique_ptr<WebRequest> other = MakeRequest();
  // The text ends after a header line, without the empty line that closes a block. The load must
  // fail and leave nothing behind, so the status is still 0 afterwards.
  const std::string broken = "HTTP/1.1 200 OK\r\nX-Cut: 1\r\n";
  EXPECT_FALSE(WebRequest_LoadFromCache(other.get(), reinterpret_cast<const uint8_t *>(broken.data()),
                                        broken.size()));
  EXPECT_EQ(WebRequest_GetStatus(other.get()), 0);
}

// ---- Real transfers through the pool -----------------------------------------------------

class WebResponseTransfer : public ::testing::Test {
protected:
  // Both members are built anew for each test, so requests, completions and prepared answers do
  // not carry over. The server is declared last and therefore destroyed first.
  WebPoolHarness harness_;
  HttpTestServer server_;

  // Runs a request to the end.
  void Run(WebRequest *request) {
    // A failed ASSERT in this helper returns only from the helper; the calling test goes on to its
    // own checks. The request must be submitted before the harness is asked to run it.
    ASSERT_TRUE(request->Submit());
    ASSERT_TRUE(harness_.RunToCompletion({request}));
    // A request has to complete exactly once, also when it went through several redirects. A test
    // that runs the same request again must first drop its earlier completion.
    EXPECT_EQ(harness_.Completions(request), 1);
  }
};

// "/hop/<code>/<n>" redirects with that code to ".../<n-1>"; ".../0" lands.
HttpTestResponse Hops(const HttpTestRequest &request) {
  HttpTestResponse response;
  int code = 0, left = 0;
  // Both numbers must be read; a target with only one of them, or with none, gets a 404 instead of
  // a redirect built from zeros.
  if (sscanf(request.target.c_str(), "/hop/%d/%d", &code, &left) != 2) {
    response.status = 404;
    return response;
  }
  if (left == 0) {
    // The body repeats the method and the body that reached the last hop, so a test can see from
    // the answer what the redirects did to the request.
    response.body = "landed by " + request.method + " with [" + request.body + "]";
    return response;
  }
  response.status = code;
  // Relative and absolute targets both work.
  std::string next = "/hop/" + std::to_string(code) + "/" + std::to_string(left - 1);
  response.headers = {{"Location", left % 2 ? next : "http://127.0.0.1:" + request.Header("Host").substr(10) + next}};
  response.body = "moved";
  return response;
}

TEST_F(WebResponseTransfer, RedirectsAreFollowedUpToTheLimit) {
  server_.SetHandler(Hops);
  for (int code : {301, 302, 303, 307}) {
    for (int hops : {1, 4, 5}) {
      SCOPED_TRACE(std::to_string(code) + " x" + std::to_string(hops));
      // The server's list of requests is emptied first, so that the counts below belong to this
      // combination alone.
      server_.ClearRequests();
      auto request = harness_.Make(server_.Url("/hop/" + std::to_string(code) + "/" +
                                               std::to_string(hops)));
      Run(request.get());
      if (hops <= 4) {
        EXPECT_TRUE(WebRequest_IsSuccess(request.get()));
        EXPECT_EQ(WebPoolHarness::Body(request.get()), "landed by GET with []");
        EXPECT_EQ(std::string(WebRequest_GetUrl(request.get())),
                  server_.Url("/hop/" + std::to_string(code) + "/0"));
        // Each hop costs one request and the landing one more, so 4 hops make 5 requests.
        EXPECT_EQ(server_.RequestCount(), static_cast<size_t>(hops + 1));
      } else {
        EXPECT_EQ(WebPoolHarness::Error(request.get()), 985);
        EXPECT_EQ(WebRequest_GetStatus(request.get()), code);
        EXPECT_FALSE(WebRequest_IsSuccess(request.get()));
        // With 5 hops the server sees /5, /4, /3, /2 and /1. The answer to /1 is the fifth
        // redirect and is refused, so /0 is never asked for, and the request keeps the redirect's
        // own status.
        EXPECT_EQ(server_.RequestCount(), 5u);
      }
    }
  }
}

TEST_F(WebResponseTransfer, AServerCannotRedirectARequestOntoALocalFile) {
  // The path must be a writable array, because mkstemp replaces the six X characters in place with
  // the name it created.
  char path[] = "/tmp/kvt-redirect-secretXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "local secret", 12), 12);
  close(fd);
  HttpTestResponse moved;
  moved.status = 302;
  moved.headers = {{"Location", std::string("file://") + path}};
  server_.SetResponse("/moved", moved);
  auto request = harness_.Make(server_.Url("/moved"));
  Run(request.get());
  // The file is removed only after the run. It could be read the whole time, so its absence from
  // the body comes from the refusal and not from a missing file.
  unlink(path);
  int32_t extended = 0;
  EXPECT_EQ(WebPoolHarness::Error(request.get(), &extended), 994);
  EXPECT_EQ(extended, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_FALSE(WebRequest_IsSuccess(request.get()));
  EXPECT_EQ(WebPoolHarness::Body(request.get()).find("local secret"), std::string::npos);
}

// After a 302 or 303 the next request is a GET without a body, while a 307 repeats the POST with
// its payload. One hop is enough, as the landing page reports what arrived.
TEST_F(WebResponseTransfer, RedirectedPostsKeepTheirMethodOnlyFor307) {
  server_.SetHandler(Hops);
  struct Case {
    int code;
    const char *landing;
  };
  const Case cases[] = {{303, "landed by GET with []"},
                        {302, "landed by GET with []"},
                        {307, "landed by POST with [payload]"}};
  for (const Case &c : cases) {
    auto request = harness_.Make(server_.Url("/hop/" + std::to_string(c.code) + "/1"));
    request->method = WEBREQUEST_METHOD_POST;
    ASSERT_TRUE(WebRequest_SetPostData(request.get(), "payload", 7));
    Run(request.get());
    EXPECT_EQ(WebPoolHarness::Body(request.get()), c.landing) << c.code;
  }
  // 308 is not followed: its answer is the request's answer.
  auto request = harness_.Make(server_.Url("/hop/308/1"));
  Run(request.get());
  EXPECT_EQ(WebRequest_GetStatus(request.get()), 308);
  EXPECT_EQ(WebPoolHarness::Error(request.get()), 0);
  // The body of the redirect answer is kept here. In the followed cases above the same text must
  // not show up in front of the landing page.
  EXPECT_EQ(WebPoolHarness::Body(request.get()), "moved");
}

std::string Content(size_t size) {
  std::string data(size, '\0');
  // The pattern is fixed, so a slice taken at a wrong offset tends to differ. The factor 7 shares
  // no divisor with 26, so each row of 26 bytes holds every letter once, and i / 26 shifts each
  // row by one: byte 0 is 'a', byte 1 is 'h' and byte 26 is 'b'. The whole repeats after 676
  // bytes.
  for (size_t i = 0; i < size; i++) data[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return data;
}

TEST_F(WebResponseTransfer, AFinishedRequestAnswersForItsTransferWithoutHoldingItsHandle) {
  // Neither a queued request nor a finished one holds the library's
  // handle (kilobytes each, for requests kept by the thousand); what the
  // transfer was stays readable, in the completion and after it.
  server_.SetHandler(Hops);
  auto request = harness_.Make(server_.Url("/hop/303/2"));
  request->method = WEBREQUEST_METHOD_POST;
  ASSERT_TRUE(WebRequest_SetPostData(request.get(), "payload", 7));
  std::string seen_url;
  // The URL is read inside the completion, because by then the request must already answer without
  // its handle. The checks after the run read it a second time.
  harness_.on_complete = [&](WebRequest *done) { seen_url = WebRequest_GetUrl(done); };
  const std::string landing = server_.Url("/hop/303/0");
  // The second round sends the same object again, so anything left over from the first transfer
  // would show up in the same checks.
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    // Completions are kept by request pointer, and the same pointer is used in both rounds. The
    // entry of the last round must go, or it could be taken for one of this round.
    harness_.completions.erase(request.get());
    // The redirect left the request at its landing: sent from the start again.
    ASSERT_TRUE(WebRequest_SetUrl(request.get(), server_.Url("/hop/303/2").c_str()));
    ASSERT_TRUE(request->Submit());
    EXPECT_EQ(request->handle, nullptr);
    ASSERT_TRUE(harness_.RunToCompletion({request.get()}));
    EXPECT_EQ(request->handle, nullptr);
    EXPECT_EQ(seen_url, landing);
    EXPECT_EQ(WebRequest_GetUrl(request.get()), landing);
    EXPECT_TRUE(WebRequest_IsSuccess(request.get()));
    EXPECT_EQ(WebRequest_GetStatus(request.get()), 200);
    EXPECT_EQ(WebRequest_GetMethod(request.get()), WEBREQUEST_METHOD_GET);
    EXPECT_EQ(WebPoolHarness::Body(request.get()), "landed by GET with []");
    // The request did pass through redirects, but its final answer is not one. The target must
    // then be an empty string; a null pointer would fail this comparison.
    EXPECT_STREQ(WebRequest_GetRedirectUrl(request.get()), "");
    EXPECT_STREQ(WebRequest_GetPrimaryIp(request.get()), "127.0.0.1");
    EXPECT_EQ(WebRequest_GetPrimaryPort(request.get()), server_.port());
    EXPECT_EQ(WebRequest_GetHttpVersion(request.get()), CURL_HTTP_VERSION_1_1);
    EXPECT_TRUE(WebRequest_GetConnectionKey(request.get()).has_value());
    WebRequestTimings timings = WebRequest_GetTimings(request.get());
    EXPECT_GT(timings.total, 0.001);
    EXPECT_GE(timings.receive, 0);
    EXPECT_EQ(timings.start, request->start_time);
  }
  // A redirect answer that is the request's own answer keeps its target.
  auto moved = harness_.Make(server_.Url("/hop/308/1"));
  Run(moved.get());
  EXPECT_EQ(moved->handle, nullptr);
  EXPECT_EQ(WebRequest_GetStatus(moved.get()), 308);
  // The server sent the relative path /hop/308/0, since the count 1 is odd. The getter gives the
  // full URL, resolved against the request's own.
  EXPECT_EQ(WebRequest_GetRedirectUrl(moved.get()), server_.Url("/hop/308/0"));
}

TEST_F(WebResponseTransfer, RangeAnswersAreChecked) {
  const std::string file = Content(2000);
  // The handler holds the file by reference, so the content must outlive every run in this test.
  // The request path selects how the server behaves.
  server_.SetHandler([&](const HttpTestRequest &request) {
    HttpTestResponse response;
    const std::string &mode = request.target;
    if (mode == "/whole") {
      response.body = file; // ignores the Range header
    } else if (mode == "/honest") {
      // An open header such as "bytes=1000-" fills only the start, and the end keeps its -1. It
      // then becomes 1999, which gives 1999 - 1000 + 1 = 1000 bytes.
      int64_t start = 0, end = -1;
      std::string range = request.Header("Range");
      sscanf(range.c_str(), "bytes=%" SCNd64 "-%" SCNd64, &start, &end);
      if (end < 0) end = static_cast<int64_t>(file.size()) - 1;
      response.status = 206;
      response.headers = {{"Content-Range", "bytes " + std::to_string(start) + "-" +
                                                std::to_string(end) + "/2000"}};
      response.body = file.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1));
    } else if (mode == "/shifted") {
      // This answer is sound in itself, with a header and a body that agree. It is wrong only for
      // the range that was asked, which starts at 1000.
      response.status = 206;
      response.headers = {{"Content-Range", "bytes 0-999/2000"}};
      response.body = file.substr(0, 1000);
    } else if (mode == "/unsatisfiable") {
      response.status = 416;
      response.headers = {{"Content-Range", "bytes */2000"}};
    }
    return response;
  });
  // Error and status are separate results: a 200 with the wrong amount of data fails the request,
  // but its status still reads 200.
  struct Case {
    const char *path;
    int64_t start;
    int64_t end;
    int32_t error;
    int32_t status;
  };
  const Case cases[] = {
      {"/whole", 1000, 0, 978, 200},     // the whole file for a resumed download
      {"/whole", 0, 1999, 0, 200},       // the whole file is exactly the range
      {"/whole", 0, 99, 978, 200},
      {"/honest", 1000, 0, 0, 206},
      {"/honest", 100, 199, 0, 206},
      {"/shifted", 1000, 0, 954, 206},
      {"/unsatisfiable", 5000, 0, 954, 416},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.start) + "-" + std::to_string(c.end));
    auto request = harness_.Make(server_.Url(c.path));
    ASSERT_TRUE(WebRequest_SetRange(request.get(), c.start, c.end));
    Run(request.get());
    EXPECT_EQ(WebPoolHarness::Error(request.get()), c.error);
    EXPECT_EQ(WebRequest_GetStatus(request.get()), c.status);
    if (c.error == 0) {
      // An end of 0 stands for the open form, whose length runs to the end of the file: 2000 -
      // 1000 = 1000 bytes. A closed range counts both ends, so 100-199 has 100 bytes.
      size_t length = c.end > 0 ? static_cast<size_t>(c.end - c.start + 1) : file.size() - c.start;
      EXPECT_EQ(WebPoolHarness::Body(request.get()), file.substr(static_cast<size_t>(c.start), length));
    }
  }
}

// A closed range names its last byte even when that is byte 0: the open
// form (end 0) cannot ask for the first byte alone.
TEST_F(WebResponseTransfer, ClosedRangesAskForExactlyTheirBytes) {
  const std::string file = Content(2000);
  server_.SetHandler([&](const HttpTestRequest &request) {
    if (request.target == "/whole") {
      HttpTestResponse response;
      response.body = file; // ignores the Range header
      return response;
    }
    return HttpTestFileAnswer(request, file);
  });
  // The header column is the exact text the server must receive, so these rows check the question
  // that is sent as well as the judging of the answer.
  struct Case {
    const char *path;
    int64_t first;
    int64_t last;
    const char *header;
    int32_t error;
    int32_t status;
  };
  // For the range 0-0 a whole file of 2000 bytes is far more than the single byte asked for and
  // fails. For 0-1999 the same answer fits exactly.
  const Case cases[] = {
      {"/honest", 0, 0, "bytes=0-0", 0, 206},
      {"/honest", 7, 7, "bytes=7-7", 0, 206},
      {"/honest", 0, 1999, "bytes=0-1999", 0, 206},
      {"/whole", 0, 0, "bytes=0-0", 978, 200},
      {"/whole", 0, 1999, "bytes=0-1999", 0, 200}, // the whole file is exactly the range
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.header);
    server_.ClearRequests();
    auto request = harness_.Make(server_.Url(c.path));
    ASSERT_TRUE(WebRequest_SetByteRange(request.get(), c.first, c.last));
    EXPECT_TRUE(WebRequest_HasRange(request.get()));
    Run(request.get());
    EXPECT_EQ(WebPoolHarness::Error(request.get()), c.error);
    EXPECT_EQ(WebRequest_GetStatus(request.get()), c.status);
    // Exactly one request must arrive: a refused answer is not followed by another attempt. The
    // ASSERT also protects the access to the first element in the next line.
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].Header("Range"), c.header);
    if (c.error == 0) {
      EXPECT_EQ(WebPoolHarness::Body(request.get()),
                file.substr(static_cast<size_t>(c.first), static_cast<size_t>(c.last - c.first + 1)));
    }
  }
  auto request = harness_.Make(server_.Url("/honest"));
  EXPECT_FALSE(WebRequest_SetByteRange(request.get(), 5, 4));
  EXPECT_FALSE(WebRequest_SetByteRange(request.get(), -1, 4));
  // The closed range is set first so that there is something to clear. The same two numbers mean
  // one byte here and no range at all in the next call.
  ASSERT_TRUE(WebRequest_SetByteRange(request.get(), 0, 0));
  ASSERT_TRUE(WebRequest_SetRange(request.get(), 0, 0)); // the open form clears it
  EXPECT_FALSE(WebRequest_HasRange(request.get()));
}

// A server that stops sending fails the transfer once the low-speed time
// passed, instead of holding it for ever.
TEST_F(WebResponseTransfer, ATransferThatReceivesNothingFailsAfterTheLowSpeedTime) {
  HttpTestResponse stalled;
  // The answer holds 4000 bytes, but the server stops after 1000 and leaves the connection open.
  // The client sees neither an end nor an error and has to give up by itself.
  stalled.body = Content(4000);
  stalled.failure = HttpTestFailure::kCutStall;
  stalled.cut_at = 1000;
  server_.SetResponse("/stall", stalled);
  auto request = harness_.Make(server_.Url("/stall"));
  // A short time is set so that the test does not have to wait long for the stalled transfer to be
  // given up.
  ASSERT_TRUE(WebRequest_SetLowSpeedTime(request.get(), 1));
  Run(request.get());
  int32_t extended = 0;
  EXPECT_EQ(WebPoolHarness::Error(request.get(), &extended), WEBGET_ERROR_NETWORK);
  EXPECT_EQ(extended, 28);
}

TEST_F(WebResponseTransfer, FileUrlsAreAnsweredLikeAServer) {
  const std::string data = Content(100);
  // The name contains a space, which the URL below writes as %20. The file is found only if the
  // path is decoded before it is opened.
  std::string path = harness_.home.Join("some file.txt");
  {
    // The file is closed before any request runs, so its buffered bytes are on disk when the
    // transfer reads them.
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(data.data(), 1, data.size(), file);
    fclose(file);
  }
  std::string url = "file://" + harness_.home.path() + "/some%20file.txt";
  struct Case {
    int64_t start;
    int64_t end;
    int32_t status;
    int32_t error;
    const char *content_range; // NULL: none expected
  };
  const Case cases[] = {{0, 0, 200, 0, nullptr},
                        {10, 19, 206, 0, "bytes 10-19/100"},
                        {90, 0, 206, 0, "bytes 90-99/100"},
                        {200, 0, 416, 954, nullptr}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
    auto request = harness_.Make(url);
    ASSERT_TRUE(WebRequest_SetRange(request.get(), c.start, c.end));
    Run(request.get());
    EXPECT_EQ(WebRequest_GetStatus(request.get()), c.status);
    EXPECT_EQ(WebPoolHarness::Error(request.get()), c.error);
    // The file's date is expected in each row, even with status 416, where none of the content is
    // delivered.
    EXPECT_TRUE(WebRequest_HasResponseHeader(request.get(), "Last-Modified"));
    auto server = WebRequest_FindResponseHeader(request.get(), "Server");
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(*server, "FileSystem");
    auto type = WebRequest_FindResponseHeader(request.get(), "Content-Type");
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(*type, "text/plain");
    auto range = WebRequest_FindResponseHeader(request.get(), "Content-Range");
    EXPECT_EQ(range.has_value(), c.content_range != nullptr);
    // EXPECT does not stop the test, so this guard keeps a missing header from being dereferenced
    // after the check above has already failed.
    if (range && c.content_range) {
      EXPECT_EQ(*range, c.content_range);
    }
    if (c.error == 0) {
      // The open range from 90 gives 100 - 90 = 10 bytes, and without a range the start is 0 and
      // the whole file is expected.
      size_t length = c.end > 0 ? static_cast<size_t>(c.end - c.start + 1) : data.size() - c.start;
      EXPECT_EQ(WebPoolHarness::Body(request.get()), data.substr(static_cast<size_t>(c.start), length));
      EXPECT_TRUE(WebRequest_IsSuccess(request.get()));
    }
  }
  // A missing file is a 404 with the library's unreadable-file code.
  auto missing = harness_.Make("file://" + harness_.home.path() + "/absent.txt");
  Run(missing.get());
  int32_t extended = 0;
  EXPECT_EQ(WebPoolHarness::Error(missing.get(), &extended), 994);
  EXPECT_EQ(extended, 37);
  EXPECT_EQ(WebRequest_GetStatus(missing.get()), 404);
}

struct SeenStatuses {
  std::vector<int32_t> statuses;
  std::vector<std::string> bodies_at_call;
  // OnResponse hands this value back to the transfer, so a test can set it to false to refuse the
  // answer.
  bool answer = true;
};

// The status is noted before the answer is given, so a refused response is recorded too. The user
// pointer must be the SeenStatuses object registered with the request.
bool OnResponse(WebRequest *request, void *user, int32_t status) {
  auto *seen = static_cast<SeenStatuses *>(user);
  seen->statuses.push_back(status);
  seen->bodies_at_call.push_back(WebPoolHarness::Body(request));
  return seen->answer;
}

TEST_F(WebResponseTransfer, EachHeaderBlockIsJudgedAndOnlyTheLastBodyKept) {
  HttpTestResponse raw;
  // The raw text carries two header blocks in one answer: an interim 103 without a body, then the
  // real one. Its Content-Length of 5 matches "final".
  raw.raw = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Final: yes\r\n\r\nfinal";
  server_.SetResponse("/twice", raw);
  SeenStatuses seen;
  auto request = harness_.Make(server_.Url("/twice"));
  WebRequest_SetResponseCallback(request.get(), &seen, OnResponse);
  Run(request.get());
  // The callback hears of both blocks in order, but the request keeps only the later one. The Link
  // header of the first must be gone, so headers are replaced and not collected.
  EXPECT_EQ(seen.statuses, (std::vector<int32_t>{103, 200}));
  EXPECT_EQ(WebPoolHarness::Body(request.get()), "final");
  EXPECT_EQ(std::string(request->status_line), "HTTP/1.1 200 OK");
  EXPECT_TRUE(WebRequest_HasResponseHeader(request.get(), "X-Final"));
  EXPECT_FALSE(WebRequest_HasResponseHeader(request.get(), "Link"));
  EXPECT_EQ(request->content_length, 5);
}

TEST_F(WebResponseTransfer, AResponseCallbackThatSaysNoStopsTheTransfer) {
  HttpTestResponse answer;
  // The body is large, so there is plenty left to receive when the callback says no. Even so, none
  // of it may end up in the request.
  answer.body = std::string(100000, 'x');
  server_.SetResponse("/refused", answer);
  SeenStatuses seen;
  seen.answer = false;
  auto request = harness_.Make(server_.Url("/refused"));
  WebRequest_SetResponseCallback(request.get(), &seen, OnResponse);
  Run(request.get());
  int32_t extended = 0;
  EXPECT_EQ(WebPoolHarness::Error(request.get(), &extended), 994);
  EXPECT_EQ(extended, 23); // the library's write error
  EXPECT_EQ(WebPoolHarness::Body(request.get()), "");
  EXPECT_FALSE(WebRequest_IsSuccess(request.get()));
}

// ---- Server certificates -------------------------------------------------------------------

// A TLS server (the openssl tool's s_server answering GET with a status page)
// whose certificate, issued for 127.0.0.1 by a test CA, comes with the CA in
// its chain.
class TlsServer {
public:
  // Only the folder's name is stored here. It has to exist by the time Start writes the
  // certificate files into it.
  explicit TlsServer(const std::string &folder) : folder_(folder) {}
  ~TlsServer() {
    // The id is -1 until a process was started, and kill with -1 would signal every process it may
    // reach. The wait collects the ended child, so no zombie is left behind.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Start() {
    OpensslServerFiles files;
    if (!Openssl_MakeServerCertificate(folder_, "IP:127.0.0.1", "Pool Test CA", &files))
      return false;
    const std::string &cert = files.cert, &key = files.key, &ca = files.ca;
    ca_path_ = ca;
    // A port that was free a moment ago.
    {
      // The probe lives only in this block, so its listening socket is closed before the tool
      // binds the same port.
      HttpTestServer probe;
      port_ = probe.port();
    }
    // The last option makes the server send the CA certificate along with its own. The client then
    // gets the full chain and only has to decide whether it trusts its root.
    std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-www", "-accept",
                                     "127.0.0.1:" + std::to_string(port_), "-cert", cert, "-key",
                                     key, "-cert_chain", ca};
    // The pointers lead into the strings of args, so args must not change until the process is
    // started. The list has to end with a null pointer.
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // All three standard streams go to /dev/null, so the tool neither reads the test's input nor
    // mixes its messages into the test's output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The function returns an error number instead of -1, hence the comparison with 0 below. Once
    // it succeeds, the destructor ends the child even if Start returns false later.
    int result = posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) return false;
    // Ready once it accepts connections.
    for (int attempt = 0; attempt < 600; attempt++) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port_));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
      close(fd);
      if (connected) return true;
      usleep(50000);
    }
    return false;
  }
  // The address in the URL is the one the certificate was issued for, so a check of the host name
  // does not fail on its own.
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string &ca_path() const { return ca_path_; }

private:
  std::string folder_;
  std::string ca_path_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(WebResponseTransfer, TheServersChainIsCheckedAgainstWebGetsStoreInTheHandshake) {
  if (!Openssl_Available()) GTEST_SKIP() << "no openssl tool";
  TlsServer tls(harness_.home.path());
  ASSERT_TRUE(tls.Start());

  // Trusted through the test CA in WebGet's server store.
  {
    // The trust lasts until the end of this block and covers the whole run of the request. The
    // second half of the test runs after it is gone.
    ServerTrust trust(tls.ca_path());
    ASSERT_TRUE(trust.ok());
    auto trusted = harness_.Make(tls.Url());
    ASSERT_TRUE(trusted->Submit());
    ASSERT_TRUE(harness_.RunToCompletion({trusted.get()}));
    EXPECT_EQ(WebPoolHarness::Error(trusted.get()), 0);
    EXPECT_EQ(WebRequest_GetStatus(trusted.get()), 200);
    EXPECT_TRUE(trusted->certificate_verified);
  }

  // Without a store the handshake fails with the check's error (a server
  // whose certificate was verified before would pass from the cache, so the
  // second server has certificates of its own).
  TlsServer other(harness_.home.Join("other"));
  // The folder is made after the object but before Start, which is early enough because the
  // constructor only keeps the path.
  mkdir(harness_.home.Join("other").c_str(), 0755);
  ASSERT_TRUE(other.Start());
  auto untrusted = harness_.Make(other.Url());
  ASSERT_TRUE(untrusted->Submit());
  // A queued request has no transfer handle yet: made here, it is the one
  // the pool starts.
  ASSERT_EQ(WebRequest_Prepare(untrusted.get(), nullptr), 0);
  // The library itself is told to accept the second server's CA, and the connection must fail all
  // the same. So a CA set on the handle does not stand in for WebGet's own store. The option has
  // to be set between Prepare, which makes the handle, and the run.
  curl_easy_setopt(untrusted->handle, CURLOPT_CAINFO, other.ca_path().c_str());
  ASSERT_TRUE(harness_.RunToCompletion({untrusted.get()}));
  int32_t extended = 0;
  EXPECT_EQ(WebPoolHarness::Error(untrusted.get(), &extended), 950);
  EXPECT_EQ(extended, 1);
  EXPECT_FALSE(untrusted->certificate_verified);
}

// The recorder is a plain function without a user pointer, so its results have to go into a
// global. A test that uses it must empty the list first.
std::vector<std::string> g_recorded;

void RecordXCache(const char *host, const char *headers) {
  std::string block = headers;
  // Only the host and the first line of the block are kept, so the expected text does not depend
  // on the other headers the server sends. If there is no line end, substr keeps the whole block.
  g_recorded.push_back(std::string(host) + " " + block.substr(0, block.find("\r\n")));
}

TEST_F(WebResponseTransfer, AnswersOfRemoteHostsGoToTheCdnStatistics) {
  server_.SetResponse("/x", HttpTestResponse{});
  WebRequest_SetXCacheRecorder(RecordXCache);
  g_recorded.clear();
  std::string port = std::to_string(server_.port());
  // A name of our own for the local server makes it a remote host.
  auto remote = harness_.Make("http://files.example.test:" + port + "/x");
  ASSERT_TRUE(remote->Submit());
  ASSERT_EQ(WebRequest_Prepare(remote.get(), nullptr), 0);
  curl_slist *resolve = curl_slist_append(nullptr, ("files.example.test:" + port + ":127.0.0.1").c_str());
  // The library does not copy this list, so it must stay valid until the transfer is over. That is
  // why it is freed only after the run.
  curl_easy_setopt(remote->handle, CURLOPT_RESOLVE, resolve);
  // This request reaches the same server under its loopback address. It runs beside the other one
  // to show that its answer is not recorded.
  auto local = harness_.Make(server_.Url("/x"));
  ASSERT_TRUE(local->Submit());
  ASSERT_TRUE(harness_.RunToCompletion({remote.get(), local.get()}));
  // The recorder is set for the whole process, so it is taken out before the results are compared
  // and later tests do not add to the list.
  WebRequest_SetXCacheRecorder(nullptr);
  curl_slist_free_all(resolve);
  EXPECT_EQ(WebPoolHarness::Error(remote.get()), 0);
  // The list must hold exactly one entry, the one for the named host. A second entry would mean
  // that the local answer was counted as well.
  EXPECT_EQ(g_recorded,
            (std::vector<std::string>{"files.example.test:" + port + " HTTP/1.1 200 OK"}));
}

} // namespace
