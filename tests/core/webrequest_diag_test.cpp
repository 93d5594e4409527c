// What a request writes to its log by level: header blocks (secrets
// redacted), response bodies (first chunk, every chunk of failures, hex for
// encoded or binary bodies) and POST bodies (passwords redacted).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/meter.h"
#include "core/webrequest.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/webpool_harness.h"

namespace {

class RequestDiagnostics : public ::testing::Test {
protected:
  std::unique_ptr<WebRequest> Run(const std::string &path, int level,
                                  const std::string &post = std::string(),
                                  const char *type = nullptr) {
    auto request = harness_.Make(server_.Url(path));
    request->log.log_level = level;
    request->allow_encoding = true;
    if (!post.empty()) {
      request->method = WEBREQUEST_METHOD_POST;
      WebRequest_SetPostData(request.get(), post.data(), static_cast<int64_t>(post.size()));
      if (type != nullptr) WebRequest_SetHeader(request.get(), "Content-Type", type, true);
    }
    WebRequest_SetHeader(request.get(), "Authorization", "Bearer top-secret-token", true);
    EXPECT_TRUE(request->Submit());
    EXPECT_TRUE(harness_.RunToCompletion({request.get()}));
    return request;
  }
  static HttpTestResponse Text(int status, size_t size) {
    HttpTestResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "text/plain"}, {"Set-Cookie", "session=abc123secret"}};
    response.body = std::string(size, 't');
    return response;
  }

  WebPoolHarness harness_;
  HttpTestServer server_;
};

TEST_F(RequestDiagnostics, BodiesByLevelAndStatus) {
  const size_t kBig = 200000; // arrives in several chunks
  server_.SetResponse("/ok", Text(200, kBig));
  server_.SetResponse("/missing", Text(404, kBig));
  struct Case {
    const char *path;
    int level;
    bool first_only; // else every chunk; "none" when no chunk expected
    bool none;
  } cases[] = {
      {"/ok", 8, false, true},       // below 9: no bodies
      {"/ok", 9, false, true},       // 2xx at 9: none
      {"/missing", 9, false, false}, // failures at 9: every chunk
      {"/ok", 10, true, false},      // 10: the first chunk of every answer
      {"/ok", 11, false, false},     // 11: every chunk
  };
  for (const Case &c : cases) {
    LogCapture log(harness_.home.Join("log-" + std::to_string(c.level) + (c.path + 1) + ".txt"));
    auto request = Run(c.path, c.level);
    int chunks = log.Count("---- Response Body Chunk Size (");
    int ends = log.Count("---- Response Body Chunk End ----");
    std::string label = std::string(c.path) + " at " + std::to_string(c.level);
    if (c.none) {
      EXPECT_EQ(chunks, 0) << label;
    } else if (c.first_only) {
      EXPECT_EQ(chunks, 1) << label;
      EXPECT_EQ(ends, 1) << label;
    } else {
      EXPECT_GT(chunks, 1) << label;
      EXPECT_EQ(ends, chunks) << label; // text: each chunk ends with its marker
    }
  }
}

TEST_F(RequestDiagnostics, LargeBodiesAreReadInLargeBlocksUnlessASpeedLimitPacesThem) {
  // At level 11 every read from the socket logs its size. The server sends
  // the body in one go, so the loopback hands reads of up to 64 KiB to a
  // request that asks for large blocks.
  server_.SetResponse("/big", Text(200, size_t{1} << 20));
  struct Case {
    const char *what;
    bool bulk;
    int32_t read_limit; // bytes a second; -1 none
    bool large;         // a read over the library's own 16 KiB block
  } const cases[] = {
      {"plain", false, -1, false},
      {"large", true, -1, true},
      {"large-limited", true, INT32_MAX, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(harness_.home.Join(std::string("log-") + c.what + ".txt"));
    auto request = harness_.Make(server_.Url("/big"));
    request->log.log_level = 11;
    request->bulk_body = c.bulk;
    MeterRW_SetLimit(request->network_meter, c.read_limit, 0);
    ASSERT_TRUE(request->Submit());
    ASSERT_TRUE(harness_.RunToCompletion({request.get()}));
    ASSERT_EQ(WebPoolHarness::Body(request.get()).size(), size_t{1} << 20);
    const std::string mark = "---- Response Body Chunk Size (";
    size_t largest = 0;
    for (const std::string &line : log.Matching(mark))
      largest = std::max<size_t>(largest, std::stoul(line.substr(line.find(mark) + mark.size())));
    EXPECT_GT(largest, 0u);
    EXPECT_EQ(largest > 16384, c.large) << "largest read " << largest;
  }
}

TEST_F(RequestDiagnostics, EncodedBodiesAreDumpedInHex) {
  HttpTestResponse gzip;
  gzip.headers = {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}};
  // "hi\n" compressed by gzip.
  gzip.body = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\xc8\xe4\x02\x00\x7a\x7a"
                          "\x6f\xed\x03\x00\x00\x00",
                          23);
  server_.SetResponse("/gz", gzip);
  LogCapture log(harness_.home.Join("log.txt"));
  auto request = Run("/gz", 10);
  EXPECT_EQ(WebPoolHarness::Body(request.get()), "hi\n");
  EXPECT_EQ(log.Count("---- Response Body Chunk Size (23) ----"), 1);
  EXPECT_EQ(log.Count("---- Response Body Chunk End ----"), 0);
  EXPECT_GE(log.Count("1F 8B 08"), 1) << "hex dump of the encoded bytes";
}

TEST_F(RequestDiagnostics, HeaderBlocksAndPostBodiesKeepSecretsOut) {
  server_.SetResponse("/form", Text(200, 10));
  LogCapture log(harness_.home.Join("log.txt"));
  auto form = Run("/form", 8, "user=alice&password=hunter2&x=1");
  EXPECT_EQ(log.Count("---- Header Request Begin --"), 1);
  EXPECT_EQ(log.Count("---- Header Response Begin --"), 1);
  EXPECT_EQ(log.Count("---- POST Data Size (31) ----"), 1);
  EXPECT_EQ(log.Count("user=alice&password=[redacted]&x=1"), 1);
  auto json = Run("/form", 8, R"({"user":"alice","Password" : "hunter2","n":1})", "application/json");
  EXPECT_EQ(log.Count(R"({"user":"alice","Password" : "[redacted]","n":1})"), 1);
  EXPECT_EQ(log.Count("hunter2"), 0);
  EXPECT_EQ(log.Count("top-secret-token"), 0);
  EXPECT_EQ(log.Count("abc123secret"), 0);
  EXPECT_GE(log.Count("[redacted]"), 3);

  // At level 7 only the response block; request headers need 8 or the flag.
  LogCapture quiet(harness_.home.Join("quiet.txt"));
  auto seven = Run("/form", 7);
  EXPECT_EQ(quiet.Count("---- Header Request Begin --"), 0);
  EXPECT_EQ(quiet.Count("---- Header Response Begin --"), 1);
  EXPECT_EQ(quiet.Count("---- Header Response End --"), 1);
}

} // namespace
