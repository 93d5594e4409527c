// The receiving half of web requests: the judging of header blocks, byte
// ranges, answers for file:// URLs, redirects and the Content-Range reader;
// then real transfers through the connection pool against a local server.
#include "core/webrequest-response.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/webget.h"
#include "core/webrequest.h"

namespace {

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
  EXPECT_EQ(end, 2);
}

// ---- Range checks --------------------------------------------------------------------

TEST(WebRequestRange, AnswersAreCheckedAgainstTheRangeAskedFor) {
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
  for (const Case &c : cases) {
    std::unique_ptr<WebRequest> request = MakeRequest();
    ASSERT_TRUE(WebRequest_SetRange(request.get(), c.range_start, c.range_end));
    request->content_length = c.content_length;
    std::string block = "HTTP/1.1 " + std::to_string(c.status) + " X\r\n";
    if (c.content_range) block += std::string("Content-Range: ") + c.content_range + "\r\n";
    block += "\r\n";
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
    ASSERT_TRUE(WebRequest_AssignUrl(request.get(), "file:///srv/files/notes%20today.txt"));
    ASSERT_TRUE(WebRequest_SetRange(request.get(), c.range_start, c.range_end));
    ASSERT_TRUE(WebRequest_PerformFileRequest(request.get(), "Content-Length: 100\r\n"));
    EXPECT_EQ(request->header_line, c.expected);
    int32_t expected_status = c.range_start > 0 ? 206 : 200;
    EXPECT_EQ(WebRequest_GetStatus(request.get()), expected_status);
    std::string status_line = request->status_line;
    EXPECT_EQ(status_line, std::string(c.expected).substr(0, status_line.size()));
    EXPECT_EQ(status_line.find('\r'), std::string::npos);
  }
  // A start past the end of the file.
  std::unique_ptr<WebRequest> request = MakeRequest();
  ASSERT_TRUE(WebRequest_AssignUrl(request.get(), "file:///srv/files/a.bin"));
  ASSERT_TRUE(WebRequest_SetRange(request.get(), 200, 0));
  ASSERT_TRUE(WebRequest_PerformFileRequest(request.get(), "Content-Length: 100\r\n"));
  EXPECT_EQ(WebRequest_GetStatus(request.get()), 416);
  EXPECT_EQ(request->header_line.rfind("HTTP/1.1 416 ", 0), 0u) << request->header_line;
  // A URL without a usable path.
  for (const char *url : {"file://", "file:///", "file://host"}) {
    std::unique_ptr<WebRequest> bad = MakeRequest();
    ASSERT_TRUE(WebRequest_AssignUrl(bad.get(), url));
    EXPECT_FALSE(WebRequest_PerformFileRequest(bad.get(), "Content-Length: 1\r\n")) << url;
  }
}

// ---- Redirects --------------------------------------------------------------------------

// A request that just received a redirect answer (without a transfer).
std::unique_ptr<WebRequest> Redirected(const char *from, int32_t status, const char *location) {
  std::unique_ptr<WebRequest> request = MakeRequest();
  WebRequest_AssignUrl(request.get(), from);
  request->status_override = status;
  std::string block = "HTTP/1.1 " + std::to_string(status) + " Moved\r\n";
  if (location) block += std::string("Location: ") + location + "\r\n";
  block += "\r\n";
  request->response_headers = std::make_shared<std::string>(block);
  return request;
}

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
      EXPECT_TRUE(request->response_headers->empty());
    }
  }
}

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
    ASSERT_TRUE(WebRequest_FollowRedirect(request.get())) << c.target;
    char value[64];
    EXPECT_EQ(WebRequest_GetRequestHeader(request.get(), "Authorization", value, sizeof(value)),
              c.kept)
        << c.target;
    EXPECT_EQ(WebRequest_GetRequestHeader(request.get(), "X-API-Key", value, sizeof(value)), c.kept)
        << c.target;
    EXPECT_TRUE(WebRequest_GetRequestHeader(request.get(), "X-Other", value, sizeof(value)));
  }
}

TEST(WebRequestRedirect, TheFifthRedirectFailsWithTheLimit) {
  std::unique_ptr<WebRequest> request = Redirected("http://a.example.com/0", 302, "/next");
  for (int i = 1; i <= 4; i++) {
    request->status_override = 302;
    request->response_headers = std::make_shared<std::string>(
        "HTTP/1.1 302 Found\r\nLocation: http://a.example.com/" + std::to_string(i) + "\r\n\r\n");
    ASSERT_TRUE(WebRequest_FollowRedirect(request.get())) << i;
  }
  request->status_override = 302;
  request->response_headers =
      std::make_shared<std::string>("HTTP/1.1 302 Found\r\nLocation: http://a.example.com/5\r\n\r\n");
  EXPECT_FALSE(WebRequest_FollowRedirect(request.get()));
  int32_t code = 0, extended = 0;
  WebRequest_GetErrorCodes(request.get(), &code, &extended);
  EXPECT_EQ(code, 985);
  EXPECT_EQ(request->url, "http://a.example.com/4");
}

} // namespace
