// The adapter's front ends and the fake that the engine parts' tests drive.
#include "browser/cef/browserhost.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_browserhost.h"

namespace {

// Checks header lookup, the front ends given a null host, and the fake host's handling of requests
// and evaluations. In the last test one Seen record is the context of both callbacks: PauseRequest
// leads to OnPaused, which copies the request and answers it through the host's ops, while the
// pending evaluation reaches OnEvaluated on release. The events must be set before PauseRequest,
// because the test reads what OnPaused recorded right after it.
TEST(BrowserHost, FindHeaderIgnoresCaseAndKeepsFirst) {
  const BrowserHostHeader headers[] = {
      {"Content-Type", "text/html"}, {"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Empty", nullptr}};
  EXPECT_STREQ(BrowserHost_FindHeader(headers, 4, "content-type"), "text/html");
  EXPECT_STREQ(BrowserHost_FindHeader(headers, 4, "SET-COOKIE"), "a=1");
  // A header present with a null value reads as "", which keeps nullptr for a header that is
  // absent.
  EXPECT_STREQ(BrowserHost_FindHeader(headers, 4, "x-empty"), "");
  EXPECT_EQ(BrowserHost_FindHeader(headers, 4, "Content-Length"), nullptr);
  EXPECT_EQ(BrowserHost_FindHeader(headers, 1, "set-cookie"), nullptr); // count is honoured
  EXPECT_EQ(BrowserHost_FindHeader(nullptr, 4, "a"), nullptr);
}

TEST(BrowserHost, FrontEndsRefuseNullHost) {
  EXPECT_FALSE(BrowserHost_Load(nullptr, "about:blank"));
  EXPECT_FALSE(BrowserHost_Evaluate(nullptr, "1", nullptr, nullptr));
  // SetEvents and Release give no result to compare here; the test only needs them to return
  // normally.
  BrowserHost_SetEvents(nullptr, nullptr, nullptr);
  BrowserHost *none = nullptr;
  BrowserHost_Release(&none);
}

struct Seen {
  std::string request_id, body, header;
  int evaluations = 0;
  // Starts true so that the later false can only come from OnEvaluated.
  bool ok = true;
  std::string exception;
};

void OnPaused(void *context, BrowserHost *host, const BrowserHostRequest *request) {
  auto *seen = static_cast<Seen *>(context);
  seen->request_id = request->request_id;
  // The explicit length keeps bytes after a NUL.
  seen->body.assign(reinterpret_cast<const char *>(request->body), request->body_length);
  const char *type = BrowserHost_FindHeader(request->headers, request->header_count, "x-type");
  seen->header = type != nullptr ? type : "";
  const BrowserHostHeader answer[] = {{"Content-Type", "text/plain"}};
  host->ops->Fulfill(host, request->request_id, 200, nullptr, answer, 1, "ok", 2);
}

void OnEvaluated(void *context, bool ok, const char *, const char *, const char *exception) {
  auto *seen = static_cast<Seen *>(context);
  seen->evaluations++;
  seen->ok = ok;
  seen->exception = exception;
}

// The fake hands a body with NUL bytes through unchanged, records the
// answer, and a release ends waiting evaluations once with an error.
TEST(FakeBrowserHost, PlaysRequestsAndEndsPendingOnRelease) {
  FakeBrowserHost fake;
  Seen seen;
  BrowserHostEvents events{};
  events.OnRequestPaused = OnPaused;
  BrowserHost *host = fake.host();
  BrowserHost_SetEvents(host, &events, &seen);

  FakeHostRequest request;
  request.request_id = "r7";
  request.method = "POST";
  request.url = "https://interop/x";
  request.headers = {{"X-Type", "a"}};
  // Without the length 3 the string would end at the NUL and hold just "a".
  request.body = std::string("a\0b", 3);
  fake.PauseRequest(request);
  EXPECT_EQ(seen.request_id, "r7");
  EXPECT_EQ(seen.body, std::string("a\0b", 3));
  EXPECT_EQ(seen.header, "a");
  FakeHostAnswer answer = fake.AnswerFor("r7");
  EXPECT_EQ(answer.kind, "fulfill");
  EXPECT_EQ(answer.body, "ok");
  EXPECT_EQ(answer.Header("content-type"), "text/plain");

  EXPECT_TRUE(BrowserHost_Evaluate(host, "1+1", OnEvaluated, &seen));
  EXPECT_EQ(seen.evaluations, 0);
  BrowserHost_Release(&host);
  EXPECT_EQ(host, nullptr);
  EXPECT_EQ(seen.evaluations, 1);
  EXPECT_FALSE(seen.ok);
  EXPECT_EQ(seen.exception, "closed");
  // Release nulled the local handle, so the host is fetched from the fake again.
  EXPECT_FALSE(fake.host()->ops->Load(fake.host(), "about:blank"));
  // Clears the earlier "r7", which would otherwise hide whether OnPaused ran again.
  seen.request_id.clear();
  fake.PauseRequest(request); // no event after release
  EXPECT_TRUE(seen.request_id.empty());
}

} // namespace
