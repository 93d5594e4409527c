// The HAR network log: transfers through the pool to nginx (gzip, form and
// JSON posts, a 304 answered from the cache, a redirect, a 404, cookies, h2
// over TLS) are written as one document that python3-jsonschema validates
// against the HAR 1.2 schema of har-schema 2.0.0; batches and append mode
// keep it one document; hostile header text stays JSON; no secret is written.
#include "core/networklog.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/ioworker.h"
#include "core/json.h"
#include "core/log.h"
#include "core/webcachestore.h"
#include "core/webrequest.h"
#include "tests/support/http_server.h"
#include "tests/support/server_trust.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/temp_home.h"
#include "tests/support/webpool_harness.h"

namespace {

// The source folder of this file, resolved from the build folder the test
// executables are made in.
std::string SourceFolder() {
  std::string here = __FILE__;
  if (!here.empty() && here[0] != '/') {
    char exe[4096] = {};
    ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string folder = length > 0 ? std::string(exe, static_cast<size_t>(length)) : ".";
    here = folder.substr(0, folder.rfind('/')) + "/" + here;
  }
  return here.substr(0, here.rfind('/'));
}

std::string RunCommand(const std::string &command) {
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

// A HAR file read back with our JSON reader, for looking at entries.
class HarDocument {
public:
  explicit HarDocument(const std::string &text) {
    root_ = Dictionary_Create();
    JSON *reader = Json_Create();
    Json_SetDictionary(reader, root_);
    parsed_ = Json_ReadString(reader, text.c_str());
    Json_Release(&reader);
    Dictionary_GetListPath(Dictionary_Unwrap(root_), "log.entries", &entries_);
  }
  ~HarDocument() { Dictionary_Release(&root_); }
  int Count() const { return entries_ != nullptr ? Dictionary_GetCount(entries_) : -1; }
  // The first entry whose request URL ends with suffix.
  Dictionary *Find(const std::string &suffix) const {
    for (int i = 0; i < Count(); i++) {
      Dictionary *entry = nullptr;
      const char *url = nullptr;
      if (Dictionary_GetDictionaryAtIndex(entries_, i, &entry) &&
          Dictionary_GetStringPath(entry, "request.url", &url) && url != nullptr &&
          std::string(url).size() >= suffix.size() &&
          std::string(url).compare(std::string(url).size() - suffix.size(), suffix.size(), suffix) == 0)
        return entry;
    }
    return nullptr;
  }
  bool parsed() const { return parsed_; }

private:
  Dictionary *root_ = nullptr;
  Dictionary *entries_ = nullptr;
  bool parsed_ = false;
};

std::string Text(Dictionary *dict, const char *path) {
  const char *text = nullptr;
  return dict != nullptr && Dictionary_GetStringPath(dict, path, &text) && text != nullptr ? text : "<none>";
}

int64_t Number(Dictionary *dict, const char *path) {
  int64_t value = -999;
  if (dict == nullptr || !Dictionary_GetInt64Path(dict, path, &value)) return -999;
  return value;
}

class NetworkLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(IOWorker_Init());
    log_path_ = harness_.home.Join("run.log");
    if (CommandLine_GetArgv(nullptr) != nullptr) CommandLine_Uninit();
  }
  void TearDown() override {
    NetworkLog_Flush(true);
    Reopen("prog", 0);
    CommandLine_Uninit();
    Debug_SetFlags(0);
    Log_Open(Log_Get(), "", nullptr, LOG_DEBUG);
    EXPECT_TRUE(IOWorker_Uninit());
  }
  // The command line, the log's flags and the network log read afresh.
  void Reopen(const std::string &command_line, uint32_t extra_flags) {
    if (CommandLine_GetArgv(nullptr) != nullptr) CommandLine_Uninit();
    CommandLine_Init(command_line.c_str());
    Debug_SetFlags(DEBUG_FLAG_FILE | DEBUG_FLAG_COMMIT | extra_flags);
    Log_Open(Log_Get(), command_line.c_str(), log_path_.c_str(), LOG_DEBUG);
    NetworkLog_Construct(NetworkLog_Get());
  }
  std::string HarPath() const { return harness_.home.Join("run.har"); }
  std::string Validate() {
    return RunCommand("/usr/bin/python3 '" + SourceFolder() + "/../support/har_validate.py' '" +
                      SourceFolder() + "/../fixtures/har-schema' '" + HarPath() + "'");
  }
  std::unique_ptr<WebRequest> Fetch(const std::string &url,
                                    const std::function<void(WebRequest *)> &before = nullptr,
                                    const std::function<void(WebRequest *)> &after_submit = nullptr) {
    auto request = harness_.Make(url);
    if (before) before(request.get());
    EXPECT_TRUE(request->Submit());
    if (after_submit) {
      // A queued request has no transfer handle yet: made here, it is the
      // one the pool starts.
      EXPECT_EQ(WebRequest_Prepare(request.get(), nullptr), 0);
      after_submit(request.get());
    }
    EXPECT_TRUE(harness_.RunToCompletion({request.get()}));
    return request;
  }
  bool StartNginx(bool tls = false) {
    if (!NginxPeer::Available()) return false;
    nginx_ = std::make_unique<NginxPeer>(harness_.home.Join(tls ? "nginx-tls" : "nginx"));
    WriteTextFile(nginx_->content() + "/a.txt", std::string(2000, 'a'));
    WriteTextFile(nginx_->content() + "/cached.txt", "cached body");
    return nginx_->Start(
        "gzip on; gzip_types text/plain; gzip_min_length 1;\n"
        "location = /post { return 200 \"posted\"; }\n"
        "location = /old { return 302 /a.txt; }\n"
        "location = /cached.txt { add_header Cache-Control \"no-cache\"; if_modified_since before; }\n"
        "location = /cookie { add_header Set-Cookie \"sid=CookieValue1; Path=/; Domain=127.0.0.1; "
        "Expires=Wed, 21 Oct 2037 07:28:00 GMT; Secure; HttpOnly; Max-Age=50; SameSite=Lax\"; "
        "add_header Set-Cookie \"other=CookieValue2; expires=no date at all\"; return 200 \"c\"; }\n",
        tls);
  }
  void Post(const std::string &url, const std::string &type, const std::string &body) {
    Fetch(url, [&](WebRequest *request) {
      request->method = WEBREQUEST_METHOD_POST;
      WebRequest_SetPostData(request, body.data(), static_cast<int64_t>(body.size()));
      WebRequest_SetHeader(request, "Content-Type", type.c_str(), true);
    });
  }

  WebPoolHarness harness_;
  std::unique_ptr<NginxPeer> nginx_;
  std::string log_path_;
};

TEST_F(NetworkLogTest, EveryKindOfTransferIndentedIsValidToo) {
  Reopen("prog --har=2", 0);
  if (!StartNginx()) GTEST_SKIP() << "no nginx";
  WebCacheStore store;
  Fetch(nginx_->Url("/a.txt"));
  Post(nginx_->Url("/post"), "application/x-www-form-urlencoded", "a=1&b");
  Post(nginx_->Url("/post?kind=json"), "application/json", R"({"name":"x"})");
  auto use_store = [&store](WebRequest *r) { r->cache_store = &store; };
  Fetch(nginx_->Url("/cached.txt"), use_store);
  EXPECT_TRUE(Fetch(nginx_->Url("/cached.txt"), use_store)->from_cache);
  Fetch(nginx_->Url("/old"));
  Fetch(nginx_->Url("/missing"));
  Fetch(nginx_->Url("/cookie"));
  EXPECT_TRUE(NetworkLog_Flush(true));
  EXPECT_EQ(Validate(), "ok 8\n");
  std::string text = ReadTextFile(HarPath());
  EXPECT_NE(text.find("\n            \"params\":[\n              {\n                \"name\":\"a\""),
            std::string::npos)
      << text;
}

TEST_F(NetworkLogTest, EveryKindOfTransferMakesAValidDocument) {
  Reopen("prog --har", 0);
  NetworkLog_SetCreatorName(NetworkLog_GetHandle(), "Test \"Host\"");
  NetworkLog_SetCreatorVersion(NetworkLog_GetHandle(), "1.0");
  if (!StartNginx()) GTEST_SKIP() << "no nginx";
  WebCacheStore store;
  Fetch(nginx_->Url("/a.txt"), [](WebRequest *r) { WebRequest_SetHeader(r, "Accept-Encoding", "gzip", true); });
  Post(nginx_->Url("/post"), "application/x-www-form-urlencoded", "a=1&b");
  Post(nginx_->Url("/post?kind=json"), "application/json", R"({"name":"x","n":[1,2]})");
  auto use_store = [&store](WebRequest *r) { r->cache_store = &store; };
  Fetch(nginx_->Url("/cached.txt"), use_store);
  auto again = Fetch(nginx_->Url("/cached.txt"), use_store);
  EXPECT_TRUE(again->from_cache);
  Fetch(nginx_->Url("/old"));
  Fetch(nginx_->Url("/missing"));
  Fetch(nginx_->Url("/cookie?x=%41b&y"));
  EXPECT_TRUE(NetworkLog_Flush(true));

  EXPECT_EQ(Validate(), "ok 8\n");
  std::string text = ReadTextFile(HarPath());
  HarDocument har(text);
  ASSERT_TRUE(har.parsed()) << text;
  EXPECT_NE(text.find("\"name\":\"Test \\\"Host\\\"\""), std::string::npos);

  Dictionary *gz = har.Find("/a.txt");
  EXPECT_EQ(Text(gz, "_initiator.type"), "test");
  EXPECT_EQ(Number(gz, "response.status"), 200);
  EXPECT_EQ(Number(gz, "response.content.size"), 2000);
  EXPECT_EQ(Number(gz, "response.bodySize"), -1); // gzip answers go chunked
  EXPECT_EQ(Number(gz, "response.content.compression"), 0);
  EXPECT_EQ(Text(gz, "response.httpVersion"), "HTTP/1.1");
  EXPECT_EQ(Text(gz, "serverIPAddress"), "127.0.0.1");

  Dictionary *form = har.Find("/post");
  EXPECT_EQ(Text(form, "request.method"), "POST");
  EXPECT_EQ(Number(form, "request.bodySize"), 5);
  EXPECT_EQ(Text(form, "request.postData.text"), "a=1&b");
  EXPECT_EQ(Text(form, "request.postData.params[0].name"), "a");
  EXPECT_EQ(Text(form, "request.postData.params[0].value"), "1");
  EXPECT_EQ(Text(form, "request.postData.params[1].name"), "b");
  EXPECT_EQ(Text(form, "request.postData.params[1].value"), "");
  Dictionary *json = har.Find("/post?kind=json");
  EXPECT_EQ(Text(json, "request.postData.mimeType"), "application/json");
  EXPECT_EQ(Text(json, "request.postData.text"), R"({"name":"x","n":[1,2]})");
  EXPECT_EQ(Text(json, "request.queryString[0].value"), "json");

  // The second fetch of the cached document found the stored item; the
  // first filled it.
  Dictionary *filled = har.Find("/cached.txt");
  EXPECT_EQ(Text(filled, "cache.beforeRequest.eTag"), "<none>");
  EXPECT_EQ(Number(filled, "cache.afterRequest.hitCount"), 0);
  EXPECT_NE(Text(filled, "cache.afterRequest.eTag"), "<none>");
  int found = 0;
  for (size_t at = 0; (at = text.find("\"beforeRequest\":{", at)) != std::string::npos; at++) found++;
  EXPECT_EQ(found, 1) << "one request found a stored item";
  EXPECT_NE(text.find("\"lastAccess\":\""), std::string::npos);
  EXPECT_EQ(text.find("\"lastAccess\":\"\""), std::string::npos);

  EXPECT_EQ(Number(har.Find("/missing"), "response.status"), 404);
  EXPECT_EQ(Text(har.Find("/missing"), "response.statusText"), "Not Found");

  Dictionary *cookie = har.Find("/cookie?x=%41b&y");
  EXPECT_EQ(Text(cookie, "request.queryString[0].name"), "x");
  EXPECT_EQ(Text(cookie, "request.queryString[0].value"), "Ab");
  EXPECT_EQ(Text(cookie, "response.cookies[0].name"), "sid");
  EXPECT_EQ(Text(cookie, "response.cookies[0].value"), "[redacted]");
  EXPECT_EQ(Text(cookie, "response.cookies[0].path"), "/");
  EXPECT_EQ(Text(cookie, "response.cookies[0].domain"), "127.0.0.1");
  EXPECT_EQ(Text(cookie, "response.cookies[0].expires"), "2037-10-21T07:28:00.000Z");
  bool flag = false;
  EXPECT_TRUE(Dictionary_GetBooleanPath(cookie, "response.cookies[0].secure", &flag) && flag);
  EXPECT_TRUE(Dictionary_GetBooleanPath(cookie, "response.cookies[0].httpOnly", &flag) && flag);
  Dictionary *first_cookie = nullptr;
  ASSERT_TRUE(Dictionary_GetChildPath(cookie, "response.cookies[0]", &first_cookie));
  EXPECT_EQ(Dictionary_GetCount(first_cookie), 7); // nothing repeated, Max-Age and SameSite dropped
  EXPECT_EQ(Text(cookie, "response.cookies[1].name"), "other");
  EXPECT_FALSE(Dictionary_HasPath(cookie, "response.cookies[1].expires"));
  EXPECT_EQ(text.find("CookieValue"), std::string::npos);
}

TEST_F(NetworkLogTest, IndentValueAndOneLineEntries) {
  HttpTestServer server;
  server.SetResponse("/x", HttpTestResponse{});
  Reopen("prog --har=2", 0);
  EXPECT_TRUE(NetworkLog_Get()->enabled);
  EXPECT_EQ(NetworkLog_Get()->indent, 2);
  Fetch(server.Url("/x"));
  EXPECT_EQ(NetworkLog_Get()->pending.size(), 1u);
  NetworkLog_Flush(true);
  std::string indented = ReadTextFile(HarPath());
  EXPECT_NE(indented.find("\n      {\n        \"_initiator\":{\n          \"type\":\"test\""), std::string::npos)
      << indented;
  EXPECT_EQ(Validate(), "ok 1\n");

  Reopen("prog --har", 0);
  Fetch(server.Url("/x"));
  NetworkLog_Flush(true);
  std::string flat = ReadTextFile(HarPath());
  EXPECT_NE(flat.find("\"entries\":[{\"_initiator\":{\"type\":\"test\"}"), std::string::npos) << flat;
  EXPECT_EQ(Validate(), "ok 1\n");
}

TEST_F(NetworkLogTest, BatchesAndAppendModeKeepOneDocument) {
  HttpTestServer server;
  server.SetResponse("/x", HttpTestResponse{});
  Reopen("prog --har", 0);
  Fetch(server.Url("/x?batch=1"));
  NetworkLog_Flush(true);
  Fetch(server.Url("/x?batch=2"));
  Fetch(server.Url("/x?batch=2b"));
  NetworkLog_Flush(true);
  EXPECT_EQ(Validate(), "ok 3\n");

  // A new run in append mode continues the file.
  Reopen("prog --har", DEBUG_FLAG_APPEND);
  Fetch(server.Url("/x?run=2"));
  NetworkLog_Flush(true);
  EXPECT_EQ(Validate(), "ok 4\n");

  // A file whose end is not the closing text is written anew.
  WriteTextFile(HarPath(), "x");
  Reopen("prog --har", DEBUG_FLAG_APPEND);
  Fetch(server.Url("/x?run=3"));
  NetworkLog_Flush(true);
  EXPECT_EQ(Validate(), "ok 1\n");

  // Without append mode a new run starts over; the timer writes the batch
  // without being asked.
  Reopen("prog --har", 0);
  Fetch(server.Url("/x?run=4"));
  EXPECT_TRUE(harness_.PumpUntil([this] {
    return ReadTextFile(HarPath()).find("run=4") != std::string::npos &&
           !NetworkLog_Get()->write_running.load();
  }));
  EXPECT_EQ(Validate(), "ok 1\n");
}

TEST_F(NetworkLogTest, WithoutTheSwitchNothingIsWritten) {
  HttpTestServer server;
  server.SetResponse("/x", HttpTestResponse{});
  Reopen("prog --harness", 0);
  Fetch(server.Url("/x"));
  NetworkLog_Flush(true);
  EXPECT_EQ(ReadTextFile(HarPath()), "");
}

TEST_F(NetworkLogTest, Http2OverTls) {
  Reopen("prog --har", 0);
  if (!StartNginx(true)) GTEST_SKIP() << "no nginx or openssl";
  ServerTrust trust(nginx_->ca_path());
  ASSERT_TRUE(trust.ok());
  auto request = Fetch(nginx_->Url("/a.txt"));
  EXPECT_EQ(WebRequest_GetStatus(request.get()), 200);
  NetworkLog_Flush(true);
  EXPECT_EQ(Validate(), "ok 1\n");
  HarDocument har(ReadTextFile(HarPath()));
  Dictionary *entry = har.Find("/a.txt");
  EXPECT_EQ(Text(entry, "request.httpVersion"), "http/2");
  EXPECT_EQ(Text(entry, "response.httpVersion"), "http/2");
  EXPECT_EQ(Number(entry, "request.headersSize"), -1);
  EXPECT_EQ(Number(entry, "response.headersSize"), -1);
  EXPECT_EQ(Number(entry, "response.content.size"), 2000);
  // The headers as sent on the stream, pseudo-headers first.
  std::string text = ReadTextFile(HarPath());
  EXPECT_NE(text.find("\"headers\":[{\"name\":\":method\",\"value\":\"GET\"},"
                      "{\"name\":\":path\",\"value\":\"/a.txt\"}"),
            std::string::npos)
      << text;
}

TEST_F(NetworkLogTest, HostileHeaderTextStaysValidJson) {
  HttpTestServer server;
  HttpTestResponse odd;
  odd.raw = std::string("HTTP/1.1 200 Odd \"phrase\"\r\n") +
            "X-Quote: say \"hi\" \\ back\\slash\r\n" +
            "X-Control: a\x01" "b\x1f" "c\tend\r\n" +
            "X-Bytes: \xff\xfe-\xe2\x82-\xc3\xa9\r\n" +
            "Set-Cookie: \"q\"=\xff; Path=/\"x\r\n" +
            "Content-Type: text/plain; charset=\"\xc0\"\r\n" +
            "Content-Length: 2\r\nConnection: close\r\n\r\nok";
  server.SetResponse("/odd", odd);
  Reopen("prog --har", 0);
  Fetch(server.Url("/odd"));
  NetworkLog_Flush(true);
  EXPECT_EQ(Validate(), "ok 1\n");
  std::string text = ReadTextFile(HarPath());
  EXPECT_NE(text.find("say \\\"hi\\\" \\\\ back\\\\slash"), std::string::npos) << text;
  EXPECT_NE(text.find("a\\u0001b\\u001Fc\\tend"), std::string::npos) << text;
  EXPECT_NE(text.find("\\uFFFD\\uFFFD-\\uFFFD-\\u00E9"), std::string::npos) << text;
  EXPECT_NE(text.find("\"statusText\":\"Odd \\\"phrase\\\"\""), std::string::npos) << text;
}

TEST_F(NetworkLogTest, SecretsStayOutOfTheLogAndTheHarFile) {
  if (!StartNginx()) GTEST_SKIP() << "no nginx";
  Reopen("prog --har --debug --verbose=3WebRequest", 0);
  // nginx answers requests in proxy form too: it stands in for a proxy that
  // asks for credentials.
  std::string port = std::to_string(nginx_->port());
  std::string url = "http://user:UrlSecret1@127.0.0.1:" + port + "/post?password=QuerySecret2&x=1";
  std::string form = "user=u&password=FormSecret3";
  Fetch(
      url,
      [&](WebRequest *r) {
        r->method = WEBREQUEST_METHOD_POST;
        WebRequest_SetPostData(r, form.data(), static_cast<int64_t>(form.size()));
        WebRequest_SetHeader(r, "Content-Type", "application/x-www-form-urlencoded", true);
        WebRequest_SetHeader(r, "Authorization", "Bearer AuthSecret4", true);
        WebRequest_SetHeader(r, "X-Api-Key", "KeySecret5", true);
        WebRequest_SetHeader(r, "Cookie", "session=CookieSecret6", true);
      },
      [&](WebRequest *r) {
        curl_easy_setopt(r->handle, CURLOPT_PROXY, ("http://127.0.0.1:" + port).c_str());
        curl_easy_setopt(r->handle, CURLOPT_PROXYUSERPWD, "proxyuser:ProxySecret7");
        curl_easy_setopt(r->handle, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
      });
  Fetch(nginx_->Url("/cookie"));
  NetworkLog_Flush(true);
  EXPECT_EQ(Validate(), "ok 2\n");
  std::string har = ReadTextFile(HarPath());
  std::string log = ReadTextFile(log_path_);
  // The request really carried them (the proxy header in its HAR entry, redacted).
  EXPECT_NE(har.find("\"name\":\"Proxy-Authorization\",\"value\":\"[redacted]\""), std::string::npos) << har;
  EXPECT_NE(har.find("\"name\":\"password\",\"value\":\"[redacted]\""), std::string::npos) << har;
  EXPECT_NE(log.find("[redacted]"), std::string::npos);
  for (const char *secret : {"UrlSecret1", "QuerySecret2", "FormSecret3", "AuthSecret4", "KeySecret5",
                             "CookieSecret6", "ProxySecret7", "cHJveHl1c2VyOlByb3h5U2VjcmV0Nw",
                             "CookieValue1", "CookieValue2"}) {
    EXPECT_EQ(har.find(secret), std::string::npos) << secret << "\n" << har;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
}

} // namespace
