// Secrets kept out of logs: the redaction of header blocks, cookie values and
// the transfer library's texts, and a real transfer against a local server
// logged at level 3, whose log file must not hold a single secret value.
#include "core/redact.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <memory>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webget.h"
#include "core/webrequest.h"
#include "tests/support/http_server.h"
#include "tests/support/webget_environment.h"
#include "tests/support/temp_home.h"

namespace {

TEST(Redact, SecretHeaderNames) {
  for (const char *name : {"Authorization", "proxy-authorization", "COOKIE", "Set-Cookie",
                           "x-api-key", "X-Password", "Proxy-Passwd"})
    EXPECT_TRUE(Redact_IsSecretName(name)) << name;
  for (const char *name : {"Content-Type", "Set-Cookie2x", "Cookies", "X-Api", "", "Location"})
    EXPECT_FALSE(Redact_IsSecretName(name)) << name;
}

TEST(Redact, HeaderBlocksLoseOnlySecretValues) {
  struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nset-cookie:b=2\r\nContent-Type: text/plain\r\n\r\n",
       "HTTP/1.1 200 OK\r\nSet-Cookie: [redacted]\r\nset-cookie: [redacted]\r\nContent-Type: text/plain\r\n\r\n"},
      {"GET / HTTP/1.1\nAuthorization: Basic dTpw\nX-Api-Key: k\nCookie: s=1\nHost: h\n",
       "GET / HTTP/1.1\nAuthorization: [redacted]\nX-Api-Key: [redacted]\nCookie: [redacted]\nHost: h\n"},
      // A folded value continues its header, secret or not.
      {"Authorization: Bearer\r\n  rest-of-token\r\nX-Note: a\r\n  b\r\n",
       "Authorization: [redacted]\r\n  [redacted]\r\nX-Note: a\r\n  b\r\n"},
      // A status line whose phrase holds a colon is no header; no line end at the end.
      {"HTTP/1.1 401 Cookie: expired\r\nCookie: x", "HTTP/1.1 401 Cookie: expired\r\nCookie: [redacted]"},
      {"Proxy-Authorization:", "Proxy-Authorization: [redacted]"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(Redact_Text(REDACT_HEADERS, c.in), c.out) << c.in;
}

TEST(Redact, CookieValuesAndLibraryTexts) {
  EXPECT_EQ(Redact_Text(REDACT_COOKIE_VALUE, "s3cret"), "[redacted]");
  EXPECT_EQ(Redact_Text(REDACT_COOKIE_VALUE, ""), "");
  struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"Added cookie session=\"s3cret\" for domain 127.0.0.1, path /, expire 0",
       "Added cookie session=\"[redacted]\" for domain 127.0.0.1, path /, expire 0"},
      {"Replaced cookie a=\"x y\" for domain example.test, path /, expire 9",
       "Replaced cookie a=\"[redacted]\" for domain example.test, path /, expire 9"},
      {"h2h3 [authorization: Bearer tok]", "h2h3 [authorization: [redacted]]"},
      {"h2 [cookie: a=1; b=2]", "h2 [cookie: [redacted]]"},
      {"[HTTP/2] [1] [x-api-key: k]", "[HTTP/2] [1] [x-api-key: [redacted]]"},
      // A value runs to the line's last bracket, whatever it holds.
      {"h2h3 [cookie: a=]b]", "h2h3 [cookie: [redacted]]"},
      {"h2h3 [:method: GET]", "h2h3 [:method: GET]"},
      {"Set-Cookie: a=1", "Set-Cookie: [redacted]"},
      {"cookie 'a' dropped, domain 'x' must not set cookies for 'y'",
       "cookie 'a' dropped, domain 'x' must not set cookies for 'y'"},
      {"  Trying 127.0.0.1:8080...", "  Trying 127.0.0.1:8080..."},
  };
  for (const auto &c : cases) EXPECT_EQ(Redact_Text(REDACT_LIBRARY_TEXT, c.in), c.out) << c.in;
}

// One table for the other kinds of text: what goes and what stays.
TEST(Redact, UrlsFormsJsonFieldsAndFreeText) {
  struct {
    RedactKind kind;
    const char *name;
    const char *in;
    const char *out;
  } cases[] = {
      {REDACT_URL, "", "http://user:UrlPw1@h.test:81/p?q=1#f", "http://user:[redacted]@h.test:81/p?q=1#f"},
      {REDACT_URL, "", "http://user@h.test/", "http://user@h.test/"},
      {REDACT_URL, "", "http://h.test/a?user=u&password=Pw2&x", "http://h.test/a?user=u&password=[redacted]&x"},
      {REDACT_URL, "", "http://h.test/a?pass%77ord=Pw3", "http://h.test/a?pass%77ord=[redacted]"},
      // A proxy without a scheme, and one with a user but an '@' in the password.
      {REDACT_URL, "", "u:ProxyPw4@proxy.test:3128", "u:[redacted]@proxy.test:3128"},
      {REDACT_URL, "", "http://u:a@b@proxy.test:3128", "http://u:[redacted]@proxy.test:3128"},
      {REDACT_URL, "", "not a url", "not a url"},
      {REDACT_FORM, "", "user=u&password=FormPw5&remember", "user=u&password=[redacted]&remember"},
      {REDACT_FORM, "", "new_password=&a=1", "new_password=&a=1"},
      {REDACT_FORM, "", "", ""},
      {REDACT_JSON, "", R"({"user":"u","Password" : "JsonPw6","n":{"passwd":[1,"]"],"k":2}})",
       R"({"user":"u","Password" : "[redacted]","n":{"passwd":"[redacted]","k":2}})"},
      {REDACT_JSON, "", R"({"x-api-key":"K7","url":"https://a:UrlPw8@h/"})",
       R"({"x-api-key":"[redacted]","url":"https://a:[redacted]@h/"})"},
      {REDACT_JSON, "", R"({"headers":"Host: h\r\nCookie: c=Ck9\r\n"})",
       R"({"headers":"Host: h\r\nCookie: [redacted]\r\n"})"},
      {REDACT_JSON, "", R"({"password":null,"a":"\"password\":1"})",
       R"({"password":null,"a":"\"password\":1"})"},
      {REDACT_JSON, "", R"(["unterminated)", R"(["unterminated)"},
      {REDACT_FIELD, "Authorization", "Basic dTpw", "[redacted]"},
      {REDACT_FIELD, "X-User-Password", "p", "[redacted]"},
      {REDACT_FIELD, "url", "ftp://a:FieldPw10@h/", "ftp://a:[redacted]@h/"},
      {REDACT_FIELD, "Accept", "text/html", "text/html"},
      // A challenge as Dictionary_Dump prints it.
      {REDACT_TEXT, "", "  user=u (String)\n  password=two words (String)\n",
       "  user=u (String)\n  password=[redacted] (String)\n"},
      {REDACT_TEXT, "", "GET http://u:TextPw11@h/ sent with Proxy-Authorization: Basic eDp5",
       "GET http://u:[redacted]@h/ sent with Proxy-Authorization: [redacted]"},
      {REDACT_TEXT, "", "connect to [::1]:80 via http://proxy:3128", "connect to [::1]:80 via http://proxy:3128"},
  };
  for (const auto &c : cases) EXPECT_EQ(Redact_Text(c.kind, c.in, c.name), c.out) << c.in;
}

TEST(Redact, DictionaryCopiesLoseSecretValues) {
  Dictionary *dict = Dictionary_Create();
  Dictionary_SetString(dict, "user", "u");
  Dictionary_SetString(dict, "password", "DictPw1");
  Dictionary_SetInt64(dict, "pin_password", 1234);
  Dictionary *nested = nullptr;
  Dictionary_SetDictionary(dict, "request", nullptr, &nested);
  Dictionary_SetString(nested, "url", "https://a:DictPw2@h.test/");
  Dictionary_SetString(nested, "Cookie", "s=DictPw3");
  ASSERT_TRUE(Redact_Dictionary(dict));
  const char *text = nullptr;
  EXPECT_TRUE(Dictionary_GetString(dict, "user", &text) && std::string(text) == "u");
  EXPECT_TRUE(Dictionary_GetString(dict, "password", &text) && std::string(text) == kRedacted);
  EXPECT_TRUE(Dictionary_GetString(dict, "pin_password", &text) && std::string(text) == kRedacted);
  EXPECT_TRUE(Dictionary_GetString(nested, "url", &text) && std::string(text) == "https://a:[redacted]@h.test/");
  EXPECT_TRUE(Dictionary_GetString(nested, "Cookie", &text) && std::string(text) == kRedacted);
  EXPECT_FALSE(Redact_Dictionary(nullptr));
  Dictionary_Release(&dict);
}

// ---- A real transfer, logged ------------------------------------------------------

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new WebGetEnvironment);

// Runs a request on a multi handle of the test's own until the library
// reports it done.
CURLcode RunRequest(WebRequest *request) {
  CURLM *multi = curl_multi_init();
  CURLcode result = CURLE_FAILED_INIT;
  if (WebRequest_Start(request, multi)) {
    bool done = false;
    // A bound on the loop, not a timing check.
    for (int round = 0; round < 60000 && !done; round++) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        WebRequest_RemoveFromMulti(WebRequest_FromEasyHandle(message->easy_handle), multi);
        result = message->data.result;
        done = true;
      }
      if (!done) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    WebRequest_Finish(request);
  }
  curl_multi_cleanup(multi);
  return result;
}

TEST(RedactedLog, TransferAtLevelThreeLogsNoSecret) {
  TempHome home;
  std::string log_path = home.Join("web.log");
  Debug_SetFlags(DEBUG_FLAG_FILE | DEBUG_FLAG_COMMIT);
  Log_Open(Log_Get(), "prog --debug --verbose=3WebRequest", log_path.c_str(), LOG_DEBUG);

  HttpTestServer server;
  HttpTestResponse answer;
  answer.body = "in";
  answer.headers = {{"Set-Cookie", "session=SessionSecret1; Path=/"},
                    {"X-Api-Key", "ApiKeySecret2"},
                    {"Content-Type", "text/plain"}};
  server.SetResponse("/login", answer);

  std::unique_ptr<WebRequest> request;
  (*WebRequest_GetFactory())(&request, "redact", nullptr);
  ASSERT_TRUE(WebRequest_SetUrl(request.get(), server.Url("/login").c_str()));
  ASSERT_TRUE(WebRequest_SetHeader(request.get(), "Authorization", "Bearer TokenSecret3", true));
  WebRequest_SetCookie(request.get(), "own", "OwnSecret4", "127.0.0.1");
  WebRequest_SetCookie(request.get(), "own", "OwnSecret5", "127.0.0.1");
  ASSERT_EQ(RunRequest(request.get()), CURLE_OK);
  ASSERT_EQ(WebRequest_GetStatus(request.get()), 200);
  WebRequest_SetCookie(request.get(), "own", "", "127.0.0.1");
  // The library's report of HTTP/2 request header lines: taken into the
  // request's header block, which is logged redacted, never as it comes.
  const char h2[] = "h2h3 [authorization: Bearer TokenSecret6]\n";
  WebRequest_OnDebug(request.get(), CURLINFO_TEXT, h2, sizeof(h2) - 1);
  // The request really carried its secrets.
  std::vector<HttpTestRequest> got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer TokenSecret3");
  EXPECT_NE(got[0].Header("Cookie").find("own=OwnSecret5"), std::string::npos);
  request.reset();

  Debug_SetFlags(0);
  Log_Open(Log_Get(), "", nullptr, LOG_DEBUG);
  std::string log = ReadTextFile(log_path);
  for (const char *secret : {"SessionSecret1", "ApiKeySecret2", "TokenSecret3", "OwnSecret4",
                             "OwnSecret5", "TokenSecret6"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  // Each place did log, redacted.
  for (const char *line : {"Set-Cookie: [redacted]", "X-Api-Key: [redacted]",
                           "Content-Type: text/plain", "Cookie set [own][[redacted]](127.0.0.1)",
                           "Cookie reset [own][[redacted]](127.0.0.1)",
                           "Cookie delete [own][](127.0.0.1)", "session=\"[redacted]\""})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

} // namespace
