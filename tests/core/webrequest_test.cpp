// Web requests: construction through the factory, the set-up rules, the
// prepared header list, and real transfers against a local HTTP server driven
// on a multi handle of the test's own.
#include "core/webrequest.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/eventqueue.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webget.h"
#include "tests/support/http_server.h"
#include "tests/support/webget_environment.h"

namespace {

// The initializer runs before main, so the environment is registered before googletest starts any
// test. Googletest takes ownership of the object and deletes it, so nothing here may free it. The
// constant itself is not read; it gives the call a place to run.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new WebGetEnvironment);

// Reads the factory pointer on each call instead of constructing a WebRequest directly, so a test
// that swaps the factory gets its own type from this helper.
std::unique_ptr<WebRequest> MakeRequest(const char *name = "test") {
  std::unique_ptr<WebRequest> request;
  (*WebRequest_GetFactory())(&request, name, nullptr);
  return request;
}

// Copies the lines out of the curl list in list order. The copies stay valid when a later
// SetHeader or Prepare rebuilds the list, and the tests compare whole vectors, so order counts.
std::vector<std::string> HeaderLines(WebRequest *request) {
  std::vector<std::string> lines;
  for (curl_slist *entry = request->headers; entry != nullptr; entry = entry->next)
    lines.emplace_back(entry->data);
  return lines;
}

int CountLinesNamed(WebRequest *request, const std::string &name) {
  int count = 0;
  for (const std::string &line : HeaderLines(request))
    if (strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 && line[name.size()] == ':')
      count++;
  return count;
}

// Takes the length from the request and not from a terminator, so a body with zero bytes in it
// comes back whole.
std::string Body(WebRequest *request) {
  const uint8_t *data = nullptr;
  int64_t length = 0;
  WebRequest_GetBody(request, &data, &length);
  return std::string(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
}

// A multi handle of the test's own, the way owners outside the pool run
// requests: start, pump until the library reports the transfer done, record
// a library failure as 994 and finish.
class Multi {
public:
  Multi() : multi_(curl_multi_init()) {}
  // The requests are locals of the test bodies while the Multi is a fixture member, so they are
  // destroyed before this cleanup runs.
  ~Multi() { curl_multi_cleanup(multi_); }
  // A copy would hold the same CURLM, and both destructors would clean it up.
  Multi(const Multi &) = delete;
  Multi &operator=(const Multi &) = delete;

  CURLM *get() { return multi_; }

  // Runs the request to its end without finishing it; the library's result.
  CURLcode RunUnfinished(WebRequest *request) {
    // A request that does not start has nothing to pump, so it returns at once instead of using up
    // the loop's bound.
    if (!WebRequest_Start(request, multi_)) return CURLE_FAILED_INIT;
    // A bound on the loop, not a timing check: a transfer that never ends
    // fails the test instead of hanging it.
    for (int round = 0; round < 60000; round++) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      // One perform call can end several transfers, so the queue is drained before the next wait.
      while (CURLMsg *message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        WebRequest *done = WebRequest_FromEasyHandle(message->easy_handle);
        WebRequest_RemoveFromMulti(done, multi_);
        CURLcode result = message->data.result;
        int32_t error = 0;
        // The extended code is not wanted here, and a null pointer leaves it out.
        WebRequest_GetErrorCodes(done, &error, nullptr);
        // Keeps an error the request has already recorded. With the size limit the request holds
        // 959 when curl reports its write error, and 959 stays. A refused connection has recorded
        // nothing, so it gets 994 with the curl code as the extended value.
        if (result != CURLE_OK && error == 0)
          WebRequest_SetError(done, WEBREQUEST_ERROR_NETWORK, static_cast<int32_t>(result));
        // Another request that ends first is detached and gets its error recorded, but the loop
        // goes on until the one asked for is done.
        if (done == request) return result;
      }
      // Sleeps until there is socket activity or 100 ms have passed, which keeps the loop from
      // spinning. With 60000 rounds the waiting adds up to 6000 seconds at most.
      curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
    // ADD_FAILURE marks the test as failed without leaving the function, which a fatal check could
    // not do here because the function returns a value.
    ADD_FAILURE() << "transfer did not end";
    return CURLE_OPERATION_TIMEDOUT;
  }

  // Finishes the request whatever the result was, so failed transfers go through completion as
  // well. Tests that look at the state between the end of the transfer and the finish call
  // RunUnfinished instead.
  CURLcode Run(WebRequest *request) {
    CURLcode result = RunUnfinished(request);
    WebRequest_Finish(request);
    return result;
  }

private:
  CURLM *multi_;
};

// Leaves the status at the default of HttpTestResponse, which the transfer tests read back as 200.
HttpTestResponse Ok(const std::string &body) {
  HttpTestResponse response;
  response.body = body;
  return response;
}

// ---- Life -------------------------------------------------------------------------

TEST(WebRequestLife, FactoryBuildsARequestWithItsDefaults) {
  std::unique_ptr<WebRequest> request = MakeRequest("download");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->class_id, WEBREQUEST_CLASS_ID);
  EXPECT_STREQ(request->name, "download");
  EXPECT_EQ(request->method, WEBREQUEST_METHOD_GET);
  // -1 means that no length is known yet. After a ten-byte answer the GET test below finds 10
  // here.
  EXPECT_EQ(request->content_length, -1);
  EXPECT_EQ(request->proxy_index, -1);
  EXPECT_EQ(request->max_pending_writes, 128);
  EXPECT_TRUE(request->allow_proxy);
  EXPECT_TRUE(request->allow_encoding);
  EXPECT_TRUE(request->report_errors);
  EXPECT_FALSE(request->resume);
  // This one line is the whole list of a new request. The header tests below build their expected
  // lists on it.
  EXPECT_EQ(HeaderLines(request.get()),
            std::vector<std::string>{"Accept-Language: en-us, en;q=0.9"});
  // The transfer handle comes with the preparation, which names the request
  // as the handle's owner.
  EXPECT_EQ(request->handle, nullptr);
  // Nothing is started on a multi handle in this test, so the address does not have to answer.
  ASSERT_TRUE(WebRequest_SetUrl(request.get(), "http://127.0.0.1:1/"));
  ASSERT_EQ(WebRequest_Prepare(request.get(), nullptr), 0);
  EXPECT_EQ(WebRequest_FromEasyHandle(request->handle), request.get());
  ASSERT_NE(request->network_meter, nullptr);
  ASSERT_NE(request->body_meter, nullptr);
  EXPECT_STREQ(request->log.class_name, "WebRequest");
  ASSERT_NE(request->response_headers, nullptr);
  ASSERT_NE(request->request_headers, nullptr);
}

// A derived request the way the skin makes one: its own Submit and Cancel,
// reached through the base class, and its destructor run on deletion.
struct CountingRequest : WebRequest {
  // The counters are static so that the destructor's count can still be read once the object is
  // gone.
  static int submits, cancels, destroyed;
  ~CountingRequest() override { destroyed++; }
  bool Submit() override {
    submits++;
    return true;
  }
  void Cancel() override { cancels++; }
};
int CountingRequest::submits = 0;
int CountingRequest::cancels = 0;
int CountingRequest::destroyed = 0;

// A factory has to run WebRequest_Construct on the new object before handing it over: that call
// sets up the base part, including the class id that the operations check. Ownership then passes
// to the caller's unique_ptr.
void CountingFactory(std::unique_ptr<WebRequest> *out, const char *name, ClassLogHeader *parent) {
  auto *request = new CountingRequest();
  WebRequest_Construct(request, name, parent);
  out->reset(request);
}

TEST(WebRequestLife, ReplacedFactoryMakesDerivedRequestsWithTheirOwnOperations) {
  // The factory pointer is shared by the whole process, so it must be put back before the test
  // ends or later MakeRequest calls would build CountingRequest objects. The checks in between are
  // all EXPECT, which do not leave the test early and so cannot skip the restore.
  WebRequestFactory saved = *WebRequest_GetFactory();
  *WebRequest_GetFactory() = CountingFactory;
  {
    // The request lives in an inner scope so that its destructor has run by the time the counters
    // are checked below.
    std::unique_ptr<WebRequest> request = MakeRequest("httpRequest");
    EXPECT_TRUE(request->Submit());
    // This is the one Cancel call that may reach the override. The count must still be 1 after the
    // request has been deleted.
    request->Cancel();
    EXPECT_EQ(CountingRequest::submits, 1);
    EXPECT_EQ(CountingRequest::cancels, 1);
    EXPECT_EQ(request->class_id, WEBREQUEST_CLASS_ID);
  }
  EXPECT_EQ(CountingRequest::destroyed, 1);
  // Deleting used this class's own Cancel, not the override.
  EXPECT_EQ(CountingRequest::cancels, 1);
  *WebRequest_GetFactory() = saved;
  EXPECT_EQ(*WebRequest_GetFactory(), saved);
}

TEST(WebRequestLifeDeathTest, OperationsRefuseOtherObjects) {
  // The threadsafe style starts the test program anew for each death check instead of continuing
  // in a plain fork, which holds up better when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(WebRequest_SetRange(nullptr, 0, 0), "Pointer is NULL");
  std::unique_ptr<WebRequest> request = MakeRequest();
  uint32_t saved = request->class_id;
  // A wrong id makes the object look like one of another class. The expected pattern spells out
  // the real id in hex, so it has to change together with WEBREQUEST_CLASS_ID.
  request->class_id = 0x12345678;
  EXPECT_DEATH(WebRequest_SetRange(request.get(), 0, 0),
               "Class mismatch pointer .*expected 0x130a447e but was 0x12345678");
  // The id goes back before the next checks, which would otherwise die on the class mismatch and
  // not on the null argument they are about.
  request->class_id = saved;
  EXPECT_DEATH(WebRequest_SetUrl(request.get(), nullptr), "Pointer is NULL");
  EXPECT_DEATH(WebRequest_SetCookie(request.get(), "a", "b", nullptr), "Pointer is NULL");
  char buffer[4];
  EXPECT_DEATH(WebRequest_CookieGetOutput(request.get(), buffer, 0),
               "max_output > 0.*MaxOutput must be greater than zero");
}

TEST(WebRequestLife, CompletionReachesAnOddUserPointer) {
  // The user pointer is the caller's business: a byte inside a buffer works.
  struct Seen {
    static bool OnComplete(WebRequest *, void *user) {
      *static_cast<char *>(user) = 'x';
      return true;
    }
  };
  // The callback gets marks + 1 and writes one byte. The zeros around it show that the pointer
  // arrived unchanged, without being aligned or used for anything else.
  char marks[4] = {};
  std::unique_ptr<WebRequest> request = MakeRequest();
  ASSERT_TRUE(WebRequest_SetCompletionCallback(request.get(), marks + 1, Seen::OnComplete));
  // Finishing calls the completion callback even though this request was never started.
  WebRequest_Finish(request.get());
  // Both strings are built with an explicit length because they contain zero bytes. In the
  // literal, \0 is an octal escape and the x after it is a plain letter.
  EXPECT_EQ(std::string(marks, 4), std::string("\0x\0\0", 4));
}

// ---- Headers ----------------------------------------------------------------------

TEST(WebRequestHeaders, ReplaceRulesKeepOrRemoveLinesOfThatName) {
  // One SetHeader call and the answer it must give. A null value removes the lines of that name
  // whether or not replace is set, as the fourth case shows by passing false.
  struct Step {
    const char *name;
    const char *value; // NULL removes
    bool replace;
    bool answer;
  };
  struct Case {
    const char *title;
    std::vector<Step> steps;
    std::vector<std::string> lines; // after the Accept-Language line
  };
  // In the second case the list starts as Range, X-Other. Setting "range" with replace drops the
  // old Range line despite its other spelling and appends the new one, so X-Other moves to the
  // front and the new spelling is kept.
  const Case cases[] = {
      {"an existing header wins without replace",
       {{"Range", "bytes=0-1", false, true}, {"Range", "bytes=5-9", false, false}},
       {"Range: bytes=0-1"}},
      {"replace leaves exactly one line, at the end",
       {{"Range", "bytes=0-1", false, true},
        {"X-Other", "1", false, true},
        {"range", "bytes=5-9", true, true}},
       {"X-Other: 1", "range: bytes=5-9"}},
      {"no value removes every line of that name",
       {{"Range", "bytes=0-1", false, true}, {"Range", nullptr, true, true}},
       {}},
      {"a longer name with the same start is another header",
       {{"Range-Extra", "1", false, true}, {"Range", "bytes=1-2", false, true},
        {"Range", nullptr, false, true}},
       {"Range-Extra: 1"}},
      {"the default language can be replaced",
       {{"accept-language", "de", true, true}},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.title);
    // Each case gets a new request, so lines from one case cannot leak into the next.
    std::unique_ptr<WebRequest> request = MakeRequest();
    for (const Step &step : c.steps)
      EXPECT_EQ(WebRequest_SetHeader(request.get(), step.name, step.value, step.replace),
                step.answer);
    std::vector<std::string> expected;
    // The replaced language is the one case in which the default line is gone and its successor
    // stands at the end. It is picked out by its title, so the text here and in the second check
    // must stay equal to the table entry.
    if (std::string(c.title) != "the default language can be replaced")
      expected.push_back("Accept-Language: en-us, en;q=0.9");
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    if (std::string(c.title) == "the default language can be replaced")
      expected.push_back("accept-language: de");
    EXPECT_EQ(HeaderLines(request.get()), expected);
  }
}

TEST(WebRequestHeaders, LineThatDoesNotFitIsRefusedAndNothingChanges) {
  std::unique_ptr<WebRequest> request = MakeRequest();
  ASSERT_TRUE(WebRequest_SetHeader(request.get(), "X-Big", "small", true));
  // The value alone fills the whole header size, so with the name, the separator and the
  // terminator added the line cannot fit.
  std::string huge(WEBREQUEST_HEADER_SIZE, 'v');
  // The call asks for replacement, yet the old line must survive the refusal. The fit therefore
  // has to be settled before the existing line is removed.
  EXPECT_FALSE(WebRequest_SetHeader(request.get(), "X-Big", huge.c_str(), true));
  char value[32];
  ASSERT_TRUE(WebRequest_GetRequestHeader(request.get(), "x-big", value, sizeof(value)));
  EXPECT_STREQ(value, "small");
  EXPECT_FALSE(WebRequest_GetRequestHeader(request.get(), "X-Missing", value, sizeof(value)));
  // The buffer still held "small" from the lookup above, so this shows that a failed lookup
  // empties it and leaves no stale value behind.
  EXPECT_STREQ(value, "");
}

TEST(WebRequestHeaders, CdnDiagnosticHeadersOnlyForRemoteHosts) {
  const std::string pragma =
      "Pragma: akamai-x-cache-on, akamai-x-cache-remote-on, akamai-x-get-request-id";
  struct Case {
    const char *url;
    const char *own_pragma; // set by the creator before preparing
    bool diagnostic;
  };
  const Case cases[] = {
      {"http://localhost:8080/file", nullptr, false},
      {"http://LOCALHOST/file", nullptr, false},
      {"http://127.0.0.1:9/file", nullptr, false},
      {"https://downloads.example.com/file", nullptr, true},
      {"http://localhost.example.com/file", nullptr, true},
      {"https://downloads.example.com/file", "no-cache", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    std::unique_ptr<WebRequest> request = MakeRequest();
    ASSERT_TRUE(WebRequest_SetUrl(request.get(), c.url));
    if (c.own_pragma != nullptr) WebRequest_SetHeader(request.get(), "Pragma", c.own_pragma, true);
    ASSERT_EQ(WebRequest_Prepare(request.get(), nullptr), 0);
    EXPECT_EQ(request->is_local, !c.diagnostic);
    std::vector<std::string> lines = HeaderLines(request.get());
    auto has = [&](const std::string &line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_EQ(has("X-LDebug: 1"), c.diagnostic);
    if (c.own_pragma != nullptr) {
      EXPECT_TRUE(has(std::string("Pragma: ") + c.own_pragma));
      EXPECT_EQ(CountLinesNamed(request.get(), "Pragma"), 1);
    } else {
      EXPECT_EQ(has(pragma), c.diagnostic);
    }
    // A second preparation of a prepared request changes nothing.
    EXPECT_EQ(WebRequest_Prepare(request.get(), nullptr), 0);
    EXPECT_EQ(HeaderLines(request.get()), lines);
  }
}

// ---- URLs and macros ----------------------------------------------------------------

TEST(WebRequestUrl, HeaderAndCookieMacrosSetThemAndLeaveTheUrl) {
  std::unique_ptr<WebRequest> request = MakeRequest();
  // Both macros expand to nothing, so the stored URL ends at "a=1". Their text goes into the
  // header list and the cookie list instead, split at the comma. The cookie gets an empty domain,
  // which makes it valid for any host.
  ASSERT_TRUE(WebRequest_SetUrl(request.get(),
                                "http://127.0.0.1:1/path?a=1{Header:X-Test,1}{Cookie:sid,abc}"));
  EXPECT_EQ(request->url, "http://127.0.0.1:1/path?a=1");
  char value[16];
  ASSERT_TRUE(WebRequest_GetRequestHeader(request.get(), "X-Test", value, sizeof(value)));
  EXPECT_STREQ(value, "1");
  ASSERT_EQ(request->cookies.size(), 1u);
  EXPECT_EQ(request->cookies[0].name, "sid");
  EXPECT_EQ(request->cookies[0].value, "abc");
  EXPECT_EQ(request->cookies[0].domain, "");
  // Without a comma the macro does nothing but still expands to nothing.
  std::unique_ptr<WebRequest> plain = MakeRequest();
  ASSERT_TRUE(WebRequest_SetUrl(plain.get(), "http://127.0.0.1:1/x{Header:NoComma}"));
  EXPECT_EQ(plain->url, "http://127.0.0.1:1/x");
  // The single line left is the default Accept-Language, so the macro without a comma added no
  // header.
  EXPECT_EQ(HeaderLines(plain.get()).size(), 1u);
}

TEST(WebRequestUrl, RedirectRulesAndUrlKinds) {
  ASSERT_TRUE(WebGet_SetRedirect("mirror", 0, true, "^http://origin\\.test/",
                                 "http://127.0.0.1:1/mirror/", 0, 0));
  std::unique_ptr<WebRequest> request = MakeRequest();
  ASSERT_TRUE(WebRequest_SetUrl(request.get(), "http://origin.test/a.bin"));
  EXPECT_EQ(request->url, "http://127.0.0.1:1/mirror/a.bin");
  EXPECT_FALSE(request->is_file_url);
  // The rule is not tied to a request, so it is removed by its name to keep it from rewriting the
  // URLs of other tests.
  ASSERT_TRUE(WebGet_RemoveRedirect("mirror"));

  ASSERT_TRUE(WebRequest_SetUrl(request.get(), "file:///tmp/x.json"));
  EXPECT_TRUE(request->is_file_url);
  // The same URL in other letter case is not stored again.
  ASSERT_TRUE(WebRequest_AssignUrl(request.get(), "FILE:///TMP/X.JSON"));
  // The stored text keeps the spelling of the first call, since a URL that differs just in letter
  // case counts as the same one.
  EXPECT_EQ(request->url, "file:///tmp/x.json");
  EXPECT_STREQ(WebRequest_GetUrl(request.get()), "file:///tmp/x.json");
}

// ---- Cookies ---------------------------------------------------------------------

TEST(WebRequestCookies, SetResetDeleteByNameAndDomain) {
  std::unique_ptr<WebRequest> request = MakeRequest();
  WebRequest_SetCookie(request.get(), "a", "1", "example.com");
  WebRequest_SetCookie(request.get(), "a", "2", "");
  WebRequest_SetCookie(request.get(), "A", "3", "EXAMPLE.com"); // same name and domain
  // Name and domain together identify a cookie, both without regard to case. The third call
  // therefore overwrites the first cookie in its place, and the one with the empty domain stays
  // separate.
  ASSERT_EQ(request->cookies.size(), 2u);
  EXPECT_EQ(request->cookies[0].value, "3");
  EXPECT_EQ(request->cookies[1].value, "2");
  // An empty value and a null value both delete, and the domain decides which of the two cookies
  // named "a" goes.
  WebRequest_SetCookie(request.get(), "a", "", "example.com"); // deletes
  WebRequest_SetCookie(request.get(), "a", nullptr, "");       // deletes
  EXPECT_TRUE(request->cookies.empty());
}

TEST(WebRequestCookies, SentByHostIgnoringCaseAndPortNotToSubdomains) {
  struct Case {
    const char *url;
    const char *header;
  };
  const Case cases[] = {
      {"http://Example.COM:8080/x", "host=1; any=2;"},
      {"https://example.com/x", "host=1; any=2;"},
      {"http://www.example.com/x", "any=2;"},
      {"http://example.co/x", "any=2;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    std::unique_ptr<WebRequest> request = MakeRequest();
    WebRequest_AssignUrl(request.get(), c.url);
    WebRequest_SetCookie(request.get(), "host", "1", "example.com");
    WebRequest_SetCookie(request.get(), "any", "2", "");
    char buffer[WEBREQUEST_COOKIE_HEADER_SIZE];
    WebRequest_CookieGetOutput(request.get(), buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, c.header);
  }
  std::unique_ptr<WebRequest> none = MakeRequest();
  // Starts with other text so that the check proves the function writes an empty string when there
  // is no cookie, and does not simply leave the buffer alone.
  char buffer[8] = "junk";
  WebRequest_CookieGetOutput(none.get(), buffer, sizeof(buffer));
  EXPECT_STREQ(buffer, "");
}

TEST(WebRequestCookies, CookieHeaderIsCutToItsBuffer) {
  std::unique_ptr<WebRequest> request = MakeRequest();
  WebRequest_AssignUrl(request.get(), "http://127.0.0.1/");
  // The shortest entry, "name0=value-value;", has 18 characters, so a hundred of them come to more
  // than 1800 and cannot fit into the 1023 characters expected below.
  for (int i = 0; i < 100; i++)
    WebRequest_SetCookie(request.get(), ("name" + std::to_string(i)).c_str(), "value-value", "");
  char buffer[WEBREQUEST_COOKIE_HEADER_SIZE];
  WebRequest_CookieGetOutput(request.get(), buffer, sizeof(buffer));
  EXPECT_EQ(std::strlen(buffer), 1023u);
  // rfind with position 0 can match at the start alone, so this tests a prefix. The cut takes the
  // end of the list and leaves the first cookies whole.
  EXPECT_EQ(std::string(buffer).rfind("name0=value-value; name1=", 0), 0u);
}

// ---- Set-up values ---------------------------------------------------------------

TEST(WebRequestSetup, RangeValuesAreChecked) {
  struct Case {
    int64_t start, end;
    bool accepted;
  };
  // An end of 0 means open, so 100 with 0 is accepted although the end is the smaller number,
  // while 10 with 9 is refused. Two zeros are accepted and clear the range.
  const Case cases[] = {{0, 0, true},   {100, 0, true},  {0, 99, true},  {5, 5, true},
                        {-1, 0, false}, {0, -1, false}, {10, 9, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "-" << c.end);
    std::unique_ptr<WebRequest> request = MakeRequest();
    // Gives the request a known range first, so that a refused call can be seen to leave 7 and 8
    // in place.
    ASSERT_TRUE(WebRequest_SetRange(request.get(), 7, 8));
    EXPECT_EQ(WebRequest_SetRange(request.get(), c.start, c.end), c.accepted);
    // No accepted range can hold -5, so the values checked below must have been written by
    // GetRange.
    int64_t start = -5, end = -5;
    bool has = WebRequest_GetRange(request.get(), &start, &end);
    if (c.accepted) {
      // After 0 and 0 the answer is false, yet both outputs are still set to zero.
      EXPECT_EQ(has, c.start > 0 || c.end > 0);
      EXPECT_EQ(start, c.start);
      EXPECT_EQ(end, c.end);
    } else {
      EXPECT_TRUE(has);
      EXPECT_EQ(start, 7);
      EXPECT_EQ(end, 8);
    }
  }
}

TEST(WebRequestSetup, UploadDataAppendsAndPostDataReplaces) {
  std::unique_ptr<WebRequest> request = MakeRequest();
  // Upload data grows with each call and a length of 0 adds nothing, so three calls leave "abcd".
  // Post data shares the same buffer but starts it afresh.
  WebRequest_SetUploadData(request.get(), "ab", 2);
  WebRequest_SetUploadData(request.get(), "cd", 2);
  WebRequest_SetUploadData(request.get(), "zz", 0);
  ASSERT_NE(request->upload_data, nullptr);
  EXPECT_EQ(std::string(request->upload_data->begin(), request->upload_data->end()), "abcd");
  WebRequest_SetPostData(request.get(), "xyz", 3);
  EXPECT_EQ(std::string(request->upload_data->begin(), request->upload_data->end()), "xyz");
  WebRequest_SetPostData(request.get(), nullptr, 0);
  // Setting null drops the buffer altogether instead of leaving an empty one, so a null
  // upload_data means that there is no data.
  EXPECT_EQ(request->upload_data, nullptr);
}

TEST(WebRequestSetup, ErrorsStatusAndPreview) {
  std::unique_ptr<WebRequest> request = MakeRequest();
  // Code 0 is no error, so the checked setter answers false. With a real code it answers true.
  EXPECT_FALSE(WebRequest_SetErrorChecked(request.get(), 0, 0));
  EXPECT_TRUE(WebRequest_SetErrorChecked(request.get(), WEBREQUEST_ERROR_NETWORK, 37));
  EXPECT_EQ(WebRequest_GetStatus(request.get()), 0); // not a file URL
  WebRequest_AssignUrl(request.get(), "file:///nonexistent/x");
  WebRequest_SetError(request.get(), WEBREQUEST_ERROR_NETWORK, CURLE_FILE_COULDNT_READ_FILE);
  // A file URL has no status from a server, so one is derived from the error: curl's code 37, a
  // file that could not be read, shows up as 404. The same error gave 0 above while the URL was
  // not a file URL.
  EXPECT_EQ(WebRequest_GetStatus(request.get()), 404);
  int32_t code = 0, extended = 0;
  WebRequest_GetError(request.get(), &code, &extended);
  EXPECT_EQ(code, 994);
  EXPECT_EQ(extended, 37);
  WebRequest_SetStatusCode(request.get(), 203);
  EXPECT_EQ(WebRequest_GetResponseCode(request.get()), 203);

  WebRequest_FeedBody(request.get(), "hello\r\nworld", 12);
  EXPECT_EQ(WebRequest_GetBodyPreview(request.get(), 5), "hello");
  EXPECT_EQ(WebRequest_GetBodyPreview(request.get(), 100), "hello\r\nworld");
  // The body now has 14 bytes, with control characters at positions 12 and 13. The preview judges
  // just the bytes it was asked for, so a limit of 100 meets them and gives the placeholder, while
  // a limit of 12 stops before them. Carriage return and line feed count as text.
  WebRequest_FeedBody(request.get(), "\x01\x02", 2);
  EXPECT_EQ(WebRequest_GetBodyPreview(request.get(), 100), "<Binary data>");
  EXPECT_EQ(WebRequest_GetBodyPreview(request.get(), 12), "hello\r\nworld");
  std::unique_ptr<WebRequest> binary = MakeRequest();
  WebRequest_FeedBody(binary.get(), "\x01text", 5);
  // The placeholder obeys the limit too: "<Binary data>" has 13 characters and is cut to the first
  // 7.
  EXPECT_EQ(WebRequest_GetBodyPreview(binary.get(), 7), "<Binary");

  WebRequest_AppendResponseHeader(request.get(), "Content-Type", "text/plain");
  auto type = WebRequest_FindResponseHeader(request.get(), "content-type");
  ASSERT_TRUE(type.has_value());
  EXPECT_EQ(*type, "text/plain");
  EXPECT_FALSE(WebRequest_HasResponseHeader(request.get(), "ETag"));
}

// ---- Transfers -----------------------------------------------------------------------

class WebRequestTransfer : public ::testing::Test {
protected:
  // Googletest builds a new fixture for each test, so each one has its own server and multi
  // handle. Members are destroyed in reverse order, so the multi handle is cleaned up while the
  // server still exists.
  HttpTestServer server;
  Multi multi;

  std::unique_ptr<WebRequest> Request(const std::string &path) {
    std::unique_ptr<WebRequest> request = MakeRequest();
    EXPECT_TRUE(WebRequest_SetUrl(request.get(), server.Url(path).c_str()));
    return request;
  }

  // An empty list fails the test and yields a blank request, because calling back() on an empty
  // vector is undefined.
  HttpTestRequest LastRequest() {
    std::vector<HttpTestRequest> got = server.Requests();
    EXPECT_FALSE(got.empty());
    return got.empty() ? HttpTestRequest() : got.back();
  }
};

TEST_F(WebRequestTransfer, GetStoresBodyHeadersAndCountsTheBody) {
  HttpTestResponse answer = Ok("hello body");
  answer.headers = {{"Content-Type", "text/plain"}, {"X-Answer", "42"}};
  server.SetResponse("/doc", answer);
  std::unique_ptr<WebRequest> request = Request("/doc");
  int completions = 0;
  // The lambda captures nothing, so that it can be passed as a plain function pointer. The counter
  // travels through the user pointer instead.
  WebRequest_SetCompletionCallback(request.get(), &completions, [](WebRequest *, void *user) {
    ++*static_cast<int *>(user);
    return true;
  });
  // Stops short of Finish so that the status can be seen as 200 while the request does not count
  // as a success yet.
  ASSERT_EQ(multi.RunUnfinished(request.get()), CURLE_OK);
  EXPECT_EQ(WebRequest_GetStatus(request.get()), 200);
  // Not a success until the owner has finished it.
  EXPECT_FALSE(WebRequest_IsSuccess(request.get()));
  WebRequest_Finish(request.get());
  // The second call must do nothing, which the completion count of 1 confirms.
  WebRequest_Finish(request.get());
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(WebRequest_IsSuccess(request.get()));
  EXPECT_EQ(Body(request.get()), "hello body");
  EXPECT_EQ(request->body_received, 10);
  EXPECT_EQ(request->content_length, 10);
  EXPECT_STREQ(WebRequest_GetContentType(request.get()), "text/plain");
  EXPECT_STREQ(WebRequest_GetPrimaryIp(request.get()), "127.0.0.1");
  EXPECT_EQ(WebRequest_GetPrimaryPort(request.get()), server.port());
  EXPECT_EQ(WebRequest_GetHttpVersion(request.get()), CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(WebRequest_GetMethod(request.get()), WEBREQUEST_METHOD_GET);
  EXPECT_EQ(WebRequest_FindResponseHeader(request.get(), "x-answer").value_or(""), "42");
  EXPECT_EQ(WebRequest_GetSentHeader(request.get(), "Accept-Language"), "en-us, en;q=0.9");
  EXPECT_TRUE(WebRequest_GetConnectionKey(request.get()).has_value());
  // Starting at -1 shows that the meter really filled in the values, above all the zeros expected
  // from the network meter.
  int64_t read = -1, written = -1;
  MeterRW_GetTotal(request->body_meter, &read, &written);
  EXPECT_EQ(written, 10);
  // A local transfer is not charged to the network meter.
  MeterRW_GetTotal(request->network_meter, &read, &written);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(written, 0);

  HttpTestRequest got = LastRequest();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/doc");
  EXPECT_FALSE(got.HasHeader("Pragma"));
  EXPECT_FALSE(got.HasHeader("X-LDebug"));
}

TEST_F(WebRequestTransfer, RangeAndEncodingOptions) {
  struct Case {
    int64_t start, end;
    bool allow_encoding;
    const char *range;  // "" none
    bool encoding;      // Accept-Encoding sent
  };
  // An end of 0 gives the open form "bytes=100-". In the first two rows encoding is allowed but
  // still not offered, because a range is set. The last two rows show the flag deciding when there
  // is none.
  const Case cases[] = {
      {100, 0, true, "bytes=100-", false},
      {0, 99, true, "bytes=0-99", false},
      {0, 0, true, "", true},
      {0, 0, false, "", false},
  };
  server.SetHandler([](const HttpTestRequest &) { return Ok("0123456789"); });
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "-" << c.end << " " << c.allow_encoding);
    std::unique_ptr<WebRequest> request = Request("/r");
    request->allow_encoding = c.allow_encoding;
    ASSERT_TRUE(WebRequest_SetRange(request.get(), c.start, c.end));
    // The result is not looked at, since the test is about what the server received.
    multi.Run(request.get());
    HttpTestRequest got = LastRequest();
    EXPECT_EQ(got.Header("Range"), c.range);
    EXPECT_EQ(got.HasHeader("Accept-Encoding"), c.encoding);
  }
}

TEST_F(WebRequestTransfer, MethodsAndBodies) {
  struct Case {
    int32_t method;
    const char *data; // upload data, NULL for none
    const char *sent_method;
    const char *sent_body;
  };
  // Upload goes out as PUT. Both POST and upload fall back to GET when there is no data, and so
  // does the number 7.
  const Case cases[] = {
      {WEBREQUEST_METHOD_GET, nullptr, "GET", ""},
      {WEBREQUEST_METHOD_POST, "a=1&b=2", "POST", "a=1&b=2"},
      {WEBREQUEST_METHOD_POST, nullptr, "GET", ""}, // POST without data is a GET
      {WEBREQUEST_METHOD_UPLOAD, "file contents", "PUT", "file contents"},
      {WEBREQUEST_METHOD_UPLOAD, nullptr, "GET", ""},
      {WEBREQUEST_METHOD_DELETE, nullptr, "DELETE", ""},
      {WEBREQUEST_METHOD_HEAD, nullptr, "HEAD", ""},
      {WEBREQUEST_METHOD_OPTIONS, nullptr, "OPTIONS", ""},
      {7, nullptr, "GET", ""},
  };
  server.SetHandler([](const HttpTestRequest &) { return Ok("answer"); });
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << (c.data != nullptr ? " with data" : ""));
    std::unique_ptr<WebRequest> request = Request("/m");
    request->method = c.method;
    // Upload and POST read the same buffer, so this one call serves both methods.
    if (c.data != nullptr) WebRequest_SetPostData(request.get(), c.data, std::strlen(c.data));
    ASSERT_EQ(multi.Run(request.get()), CURLE_OK);
    EXPECT_TRUE(WebRequest_IsSuccess(request.get()));
    HttpTestRequest got = LastRequest();
    EXPECT_EQ(got.method, c.sent_method);
    EXPECT_EQ(got.body, c.sent_body);
    // The handler returns the same text for every method, but an answer to HEAD carries no body.
    EXPECT_EQ(Body(request.get()), c.method == WEBREQUEST_METHOD_HEAD ? "" : "answer");
  }
}

TEST_F(WebRequestTransfer, LargeUploadIsReadInPieces) {
  server.SetHandler([](const HttpTestRequest &got) { return Ok(std::to_string(got.body.size())); });
  std::string data;
  // The pattern repeats after 26 bytes, which does not divide any power of two. A piece of such a
  // size that is lost, doubled or out of place would therefore shift the letters and fail the
  // comparison.
  for (int i = 0; i < 300000; i++) data += static_cast<char>('a' + i % 26);
  std::unique_ptr<WebRequest> request = Request("/put");
  request->method = WEBREQUEST_METHOD_UPLOAD;
  WebRequest_SetUploadData(request.get(), data.data(), static_cast<int64_t>(data.size()));
  ASSERT_EQ(multi.Run(request.get()), CURLE_OK);
  EXPECT_EQ(LastRequest().body, data);
  EXPECT_EQ(request->upload_position, 300000);
}

TEST_F(WebRequestTransfer, SizeLimitKeepsTheLimitAndFailsWith959) {
  server.SetResponse("/big", Ok(std::string(1500, 'x')));
  std::unique_ptr<WebRequest> request = Request("/big");
  request->size_limit = 1000;
  // The first 1000 bytes are kept. Going past the limit then makes the write fail, which curl
  // reports as a write error.
  EXPECT_EQ(multi.Run(request.get()), CURLE_WRITE_ERROR);
  int32_t code = 0, extended = 0;
  WebRequest_GetErrorCodes(request.get(), &code, &extended);
  EXPECT_EQ(code, 959); // the library's write error does not replace it
  EXPECT_EQ(Body(request.get()), std::string(1000, 'x'));
  EXPECT_FALSE(WebRequest_IsSuccess(request.get()));

  // Exactly at the limit is fine.
  server.SetResponse("/fits", Ok(std::string(1000, 'y')));
  std::unique_ptr<WebRequest> fits = Request("/fits");
  fits->size_limit = 1000;
  EXPECT_EQ(multi.Run(fits.get()), CURLE_OK);
  EXPECT_TRUE(WebRequest_IsSuccess(fits.get()));
}

TEST_F(WebRequestTransfer, DataCallbackTakesSuccessfulBodiesOnly) {
  HttpTestResponse chunked = Ok(std::string(5000, 'd'));
  chunked.chunked = true;
  server.SetResponse("/ok", chunked);
  server.SetResponse("/missing", [] {
    HttpTestResponse r;
    r.status = 404;
    r.body = "no such thing";
    return r;
  }());
  struct Sink {
    std::string got;
    // The default takes whatever is offered. A test lowers it to act as a receiver that stops
    // early.
    int32_t take_at_most = INT32_MAX;
  };
  // One callback serves all four transfers below; the Sink behind the user pointer holds what
  // differs between them.
  auto callback = [](WebRequest *, void *user, const void *data, uint32_t length,
                     int32_t *consumed) {
    Sink *sink = static_cast<Sink *>(user);
    // The callback returns true even when it takes less than it was given, so it is the count in
    // consumed that ends the transfer and not the return value.
    int32_t taken = std::min<int32_t>(static_cast<int32_t>(length), sink->take_at_most);
    sink->got.append(static_cast<const char *>(data), static_cast<size_t>(taken));
    *consumed = taken;
    return true;
  };
  Sink sink;
  std::unique_ptr<WebRequest> request = Request("/ok");
  WebRequest_SetDataCallback(request.get(), &sink, callback);
  ASSERT_EQ(multi.Run(request.get()), CURLE_OK);
  EXPECT_EQ(sink.got, std::string(5000, 'd'));
  // Bytes that went to the callback are not stored in the request as well.
  EXPECT_EQ(Body(request.get()), "");

  // Not a 2xx answer: the body is kept in memory, the callback not called.
  Sink missing_sink;
  std::unique_ptr<WebRequest> missing = Request("/missing");
  WebRequest_SetDataCallback(missing.get(), &missing_sink, callback);
  // For curl a 404 is a completed transfer. The status is what marks it as a failure, so the
  // result is not checked here.
  multi.Run(missing.get());
  EXPECT_EQ(WebRequest_GetStatus(missing.get()), 404);
  EXPECT_EQ(missing_sink.got, "");
  EXPECT_EQ(Body(missing.get()), "no such thing");
  EXPECT_FALSE(WebRequest_IsSuccess(missing.get()));

  // Taking fewer bytes than given stops the transfer.
  Sink short_sink;
  short_sink.take_at_most = 10;
  std::unique_ptr<WebRequest> stopped = Request("/ok");
  WebRequest_SetDataCallback(stopped.get(), &short_sink, callback);
  EXPECT_EQ(multi.Run(stopped.get()), CURLE_WRITE_ERROR);
  // Exactly 10 bytes show that the callback was not called again after the short count.
  EXPECT_EQ(short_sink.got.size(), 10u);

  // A file:// read has no status of its own: its bytes are the answer.
  std::string path = ::testing::TempDir() + "webrequest-data-callback.txt";
  {
    // The inner scope closes the file, and so flushes it, before the transfer reads it.
    std::ofstream out(path, std::ios::binary);
    out << std::string(70000, 'f');
  }
  Sink file_sink;
  std::unique_ptr<WebRequest> file = MakeRequest();
  ASSERT_TRUE(WebRequest_SetUrl(file.get(), ("file://" + path).c_str()));
  WebRequest_SetDataCallback(file.get(), &file_sink, callback);
  EXPECT_EQ(multi.Run(file.get()), CURLE_OK);
  EXPECT_EQ(file_sink.got, std::string(70000, 'f'));
  EXPECT_EQ(Body(file.get()), "");
  std::remove(path.c_str());
}

TEST_F(WebRequestTransfer, CookiesOfTheRequestAndOfTheSharedStoreAreSent) {
  HttpTestResponse login = Ok("in");
  login.headers = {{"Set-Cookie", "session=s3cr3t; Path=/"}};
  // The answer to /login sets a cookie with the path "/", so it applies to /page as well.
  server.SetResponse("/login", login);
  server.SetResponse("/page", Ok("page"));
  std::unique_ptr<WebRequest> first = Request("/login");
  ASSERT_EQ(multi.Run(first.get()), CURLE_OK);

  // Another request object to the same host: the shared store sends the
  // server's cookie, the request's own list adds its cookies.
  std::unique_ptr<WebRequest> second = Request("/page");
  WebRequest_SetCookie(second.get(), "own", "1", "127.0.0.1");
  // This cookie belongs to another host and must stay out of the header.
  WebRequest_SetCookie(second.get(), "elsewhere", "2", "example.com");
  ASSERT_EQ(multi.Run(second.get()), CURLE_OK);
  std::string cookie = LastRequest().Header("Cookie");
  // Looks for parts instead of comparing the whole header, because the shared store may add
  // cookies from other tests.
  EXPECT_NE(cookie.find("own=1"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("session=s3cr3t"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("elsewhere"), std::string::npos) << cookie;
}

TEST_F(WebRequestTransfer, RequestRunAgainKeepsTheSharedCookiesAndConnection) {
  HttpTestResponse login = Ok("in");
  login.headers = {{"Set-Cookie", "again=yes; Path=/"}};
  server.SetResponse("/login-again", login);
  server.SetResponse("/next", Ok("next"));
  std::unique_ptr<WebRequest> request = Request("/login-again");
  ASSERT_EQ(multi.Run(request.get()), CURLE_OK);
  WebRequest_ResetForRetry(request.get());
  // The reset request still points to the login page, so it gets the new URL before it runs again.
  ASSERT_TRUE(WebRequest_SetUrl(request.get(), server.Url("/next").c_str()));
  ASSERT_EQ(multi.Run(request.get()), CURLE_OK);
  EXPECT_EQ(Body(request.get()), "next");
  HttpTestRequest got = LastRequest();
  // The store is the process's: cookies of earlier tests' servers on this
  // host may come along.
  EXPECT_NE(got.Header("Cookie").find("again=yes"), std::string::npos) << got.Header("Cookie");
  // The connection number is the server's. Seeing 1 for the second request means that it came over
  // the connection opened for the login.
  EXPECT_EQ(got.connection, 1);
}

TEST_F(WebRequestTransfer, SecondRequestToTheHostReusesTheConnection) {
  server.SetHandler([](const HttpTestRequest &) { return Ok("same"); });
  for (int i = 0; i < 3; i++) {
    // A new request is made in each round, so the connection has to outlive the request that
    // opened it.
    std::unique_ptr<WebRequest> request = Request("/again");
    ASSERT_EQ(multi.Run(request.get()), CURLE_OK);
  }
  // Waits until the server has recorded all three, so the loop below does not pass on a shorter
  // list.
  ASSERT_TRUE(server.WaitForRequests(3));
  for (const HttpTestRequest &got : server.Requests()) EXPECT_EQ(got.connection, 1);
}

TEST_F(WebRequestTransfer, IfModifiedSinceOnlyForGetAndHeadWithADate) {
  struct Case {
    int32_t method;
    const char *since;
    bool sent;
  };
  // The text has to parse as a date to be sent. Words that are no date and an empty string lead to
  // no header, not to an error, as Prepare still returns 0.
  const Case cases[] = {
      {WEBREQUEST_METHOD_GET, "Sun, 06 Nov 1994 08:49:37 GMT", true},
      {WEBREQUEST_METHOD_HEAD, "Sun, 06 Nov 1994 08:49:37 GMT", true},
      {WEBREQUEST_METHOD_DELETE, "Sun, 06 Nov 1994 08:49:37 GMT", false},
      {WEBREQUEST_METHOD_GET, "not a date", false},
      {WEBREQUEST_METHOD_GET, "", false},
  };
  server.SetHandler([](const HttpTestRequest &) { return Ok("x"); });
  for (const Case &c : cases) {
    SCOPED_TRACE(c.since);
    std::unique_ptr<WebRequest> request = Request("/cond");
    request->method = c.method;
    // Prepare is called by hand because it is where the date is passed in. The method has to be
    // set before, since it decides whether the header is added. The start inside Run finds the
    // request prepared and leaves it as it is.
    ASSERT_EQ(WebRequest_Prepare(request.get(), c.since), 0);
    multi.Run(request.get());
    HttpTestRequest got = LastRequest();
    EXPECT_EQ(got.Header("If-Modified-Since"), c.sent ? "Sun, 06 Nov 1994 08:49:37 GMT" : "");
  }
}

TEST_F(WebRequestTransfer, ResetAllowsTheRequestToRunAgain) {
  int served = 0;
  // Numbers its answers, so a body left over from the first run cannot pass for the second.
  server.SetHandler([&served](const HttpTestRequest &) { return Ok("run " + std::to_string(++served)); });
  std::unique_ptr<WebRequest> request = Request("/again");
  int completions = 0;
  WebRequest_SetCompletionCallback(request.get(), &completions, [](WebRequest *, void *user) {
    ++*static_cast<int *>(user);
    return true;
  });
  ASSERT_EQ(multi.Run(request.get()), CURLE_OK);
  EXPECT_EQ(Body(request.get()), "run 1");
  // Clears the results and the two flags but keeps the URL and the callback: the second run needs
  // no new set-up, and completions reaches 2.
  ASSERT_TRUE(WebRequest_ResetForRetry(request.get()));
  EXPECT_FALSE(request->finished);
  EXPECT_FALSE(request->prepared);
  EXPECT_TRUE(request->response_headers->empty());
  EXPECT_EQ(Body(request.get()), "");
  ASSERT_EQ(multi.Run(request.get()), CURLE_OK);
  EXPECT_EQ(Body(request.get()), "run 2");
  EXPECT_EQ(completions, 2);
}

TEST_F(WebRequestTransfer, RefusedConnectionIsANetworkError) {
  // A port nobody listens on: bind one and close it again.
  int port;
  {
    HttpTestServer gone;
    // The port has to be read while the server exists. Leaving the scope closes it, and the number
    // then leads to a port without a listener.
    port = gone.port();
  }
  std::unique_ptr<WebRequest> request = MakeRequest();
  WebRequest_SetUrl(request.get(), ("http://127.0.0.1:" + std::to_string(port) + "/x").c_str());
  EXPECT_EQ(multi.Run(request.get()), CURLE_COULDNT_CONNECT);
  int32_t code = 0, extended = 0;
  WebRequest_GetErrorCodes(request.get(), &code, &extended);
  EXPECT_EQ(code, 994);
  // The extended code carries curl's own result, so the cause can still be told apart behind the
  // general 994.
  EXPECT_EQ(extended, CURLE_COULDNT_CONNECT);
  EXPECT_FALSE(WebRequest_IsSuccess(request.get()));
}

TEST_F(WebRequestTransfer, UnsupportedSchemeFailsOnTheMultiHandle) {
  std::unique_ptr<WebRequest> request = MakeRequest();
  WebRequest_AssignUrl(request.get(), "gopherx://127.0.0.1/x");
  CURLcode result = multi.Run(request.get());
  // The exact curl code is left open. What counts is that the transfer fails and that the failure
  // is recorded as 994.
  EXPECT_NE(result, CURLE_OK);
  int32_t code = 0;
  WebRequest_GetErrorCodes(request.get(), &code, nullptr);
  EXPECT_EQ(code, 994);
}

} // namespace
