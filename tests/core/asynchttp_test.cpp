// Document fetches against a real HTTP server on 127.0.0.1: the type chosen
// by extension and Content-Type, statuses, digests checked against the
// sha*sum tools, signatures required of plain documents, YAML includes (two
// levels, merge order, failures, cycles, depth and scheme rules), size
// limits and document bombs, saving (byte-equal to what was served),
// retries through the result slot, cancelling and destruction mid-flight.
#include "core/asynchttp.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/certstorei.h"
#include "core/certstorekey.h"
#include "core/dictionary.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/ioworker.h"
#include "core/thread.h"
#include "core/json.h"
#include "core/linux/platform.h"
#include "core/webget.h"
#include "core/webrequest.h"
#include "tests/support/http_server.h"
#include "tests/support/server_trust.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/python_tool.h"
#include "tests/support/temp_home.h"
#include "tests/support/webpool_harness.h"

namespace {

// Runs a command and gives its standard output ("" when it failed).
std::string RunTool(const std::string &command) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  if (pclose(pipe) != 0) return "";
  return out;
}

// The digest a coreutils tool prints for a file: its first word.
std::string ToolDigest(const std::string &tool, const std::string &path) {
  std::string out = RunTool(tool + " '" + path + "'");
  return out.substr(0, out.find(' '));
}

std::string ReadBinary(const std::string &path) {
  std::string out;
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) out.append(buffer, n);
  fclose(file);
  return out;
}

bool WriteBinary(const std::string &path, const std::string &data) {
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = fwrite(data.data(), 1, data.size(), file) == data.size();
  return fclose(file) == 0 && ok;
}

std::pair<int32_t, int32_t> Codes(int32_t code, int32_t code_ex) { return {code, code_ex}; }

HttpTestResponse Answer(const std::string &body, const std::string &content_type = "",
                        int status = 200) {
  HttpTestResponse response;
  response.status = status;
  response.body = body;
  if (!content_type.empty()) response.headers.push_back({"Content-Type", content_type});
  return response;
}

// A text at a path of dot-separated keys below the document's root; "<none>"
// when it is missing.
std::string Text(Dictionary *document, const char *path) {
  const char *text = nullptr;
  if (!Dictionary_GetStringPath(Dictionary_Unwrap(document), path, &text) || text == nullptr)
    return "<none>";
  return text;
}

struct ResultLog {
  std::vector<int32_t> codes;
  std::vector<int32_t> phases;
  std::vector<int32_t> counts;
  int32_t answer = 0;
  double resume = -1; // written into the slot when >= 0
};

int32_t RecordResult(AsyncHTTP *, void *user, int32_t count, int32_t phase, int32_t code,
                     int32_t, double *resume_time) {
  auto *log = static_cast<ResultLog *>(user);
  log->codes.push_back(code);
  log->phases.push_back(phase);
  log->counts.push_back(count);
  if (log->resume >= 0) *resume_time = log->resume;
  return log->answer;
}

class AsyncHTTPTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(IOWorker_Init());
    AsyncHTTP_Construct(&http_);
  }
  void TearDown() override {
    AsyncHTTP_Destruct(&http_);
    IOWorker_Uninit();
  }
  // Loads and pumps until the object is idle; the codes.
  std::pair<int32_t, int32_t> Load(const std::string &url, bool signature = false,
                                   AsyncHTTP *http = nullptr) {
    if (http == nullptr) http = &http_;
    EXPECT_TRUE(AsyncHTTP_Load(http, url.c_str(), signature));
    return Wait(http);
  }
  std::pair<int32_t, int32_t> Wait(AsyncHTTP *http = nullptr) {
    if (http == nullptr) http = &http_;
    EXPECT_TRUE(harness_.PumpUntil([&] { return !AsyncHTTP_IsBusy(http); }));
    // Events the end left behind (child teardown) run too.
    EventQueue_Flush(nullptr);
    int32_t code = -1;
    int32_t code_ex = -1;
    AsyncHTTP_GetError(http, &code, &code_ex);
    return {code, code_ex};
  }
  std::pair<int32_t, int32_t> Save(const std::string &path) {
    EXPECT_TRUE(AsyncHTTP_SaveFile(&http_, path.c_str()));
    return Wait();
  }
  Dictionary *Document() { return AsyncHTTP_GetDictionary(&http_); }
  int32_t Count() { return Dictionary_GetCount(Dictionary_Unwrap(Document())); }

  WebPoolHarness harness_;
  HttpTestServer server_;
  AsyncHTTP http_;
};

// ---- Types and statuses ------------------------------------------------------------------

TEST_F(AsyncHTTPTest, TypeComesFromTheExtensionElseTheContentType) {
  struct Case {
    const char *path;
    const char *content_type;
    const char *body;
    int32_t type;       // after the load
    const char *value;  // the text at "a", "<none>" for an empty document
  };
  const Case cases[] = {
      {"/catalog.json", "text/plain", R"({"a":"json"})", ASYNCHTTP_TYPE_JSON, "json"},
      {"/CATALOG.JSON", "text/x-yaml", R"({"a":"json"})", ASYNCHTTP_TYPE_JSON, "json"},
      {"/doc", "application/json; charset=utf-8", R"({"a":"json"})", ASYNCHTTP_TYPE_JSON, "json"},
      {"/doc.yml", "text/plain", "a: yml\n", ASYNCHTTP_TYPE_YAML, "yml"},
      {"/doc.yaml", "", "a: yaml\n", ASYNCHTTP_TYPE_YAML, "yaml"},
      {"/doc", "text/x-yaml", "a: x-yaml\n", ASYNCHTTP_TYPE_YAML, "x-yaml"},
      {"/doc", "TEXT/VND.YAML; charset=utf-8", "a: vnd\n", ASYNCHTTP_TYPE_YAML, "vnd"},
      {"/doc.Xml", "application/octet-stream", "<r><a>xml</a></r>", ASYNCHTTP_TYPE_XML,
       "<none>"},
      {"/doc", "application/xml", "<a>xml</a>", ASYNCHTTP_TYPE_XML, "xml"},
      {"/doc", "text/plain", R"({"a":"json"})", ASYNCHTTP_TYPE_AUTO, "<none>"},
      {"/doc?x=1.json", "", R"({"a":"json"})", ASYNCHTTP_TYPE_AUTO, "<none>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.content_type);
    std::string path = c.path;
    server_.SetResponse(path.substr(0, path.find('?')), Answer(c.body, c.content_type));
    AsyncHTTP_SetType(&http_, ASYNCHTTP_TYPE_AUTO);
    EXPECT_EQ(Load(server_.Url(c.path)), Codes(0, 0));
    EXPECT_TRUE(AsyncHTTP_IsSuccess(&http_));
    EXPECT_TRUE(http_.done);
    EXPECT_EQ(http_.type, c.type);
    EXPECT_EQ(Text(Document(), "a"), c.value);
    if (c.type == ASYNCHTTP_TYPE_AUTO) {
      EXPECT_EQ(Dictionary_GetCount(Document()), 0);
      EXPECT_EQ(AsyncHTTP_GetReader(&http_), nullptr);
    } else {
      EXPECT_NE(AsyncHTTP_GetReader(&http_), nullptr);
    }
  }
  // With the keep flag a body that is no document stays readable.
  server_.SetResponse("/plain", Answer("just text", "text/plain"));
  AsyncHTTP_SetKeepFailedRequest(&http_, true);
  EXPECT_EQ(Load(server_.Url("/plain")), Codes(0, 0));
  const uint8_t *data = nullptr;
  int64_t length = 0;
  ASSERT_TRUE(AsyncHTTP_GetBody(&http_, &data, &length));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), length), "just text");
  AsyncHTTP_SetKeepFailedRequest(&http_, false);
  // An XML root element holds the children.
  server_.SetResponse("/r.xml", Answer("<r><a>xml</a></r>"));
  AsyncHTTP_SetType(&http_, ASYNCHTTP_TYPE_AUTO);
  EXPECT_EQ(Load(server_.Url("/r.xml")).first, 0);
  EXPECT_EQ(Text(Document(), "r.a"), "xml");
}

TEST_F(AsyncHTTPTest, StatusOtherThan200FailsWithThatStatus) {
  HttpTestResponse partial = Answer("{}", "application/json", 206);
  partial.headers.push_back({"Content-Range", "bytes 0-1/2"});
  server_.SetResponse("/partial.json", partial);
  HttpTestResponse not_modified;
  not_modified.status = 304;
  server_.SetResponse("/old.json", not_modified);
  server_.SetResponse("/gone.json", Answer(R"({"a":"b"})", "application/json", 410));
  server_.SetResponse("/fine.json", Answer(R"({"a":"b"})"));
  const std::pair<const char *, int32_t> cases[] = {
      {"/partial.json", 206}, {"/old.json", 304}, {"/gone.json", 410}, {"/missing.json", 404}};
  for (const auto &[path, status] : cases) {
    SCOPED_TRACE(path);
    // A good document first, so that the failure is seen to empty it.
    ASSERT_EQ(Load(server_.Url("/fine.json")).first, 0);
    ASSERT_EQ(Text(Document(), "a"), "b");
    EXPECT_EQ(Load(server_.Url(path)).first, status);
    EXPECT_FALSE(AsyncHTTP_IsSuccess(&http_));
    EXPECT_EQ(Dictionary_GetCount(Document()), 0);
  }
}

TEST_F(AsyncHTTPTest, TransportFailureKeepsTheRequestError) {
  // A port that was just free: nothing listens there.
  std::string url;
  {
    HttpTestServer gone;
    url = gone.Url("/doc.json");
  }
  auto [code, code_ex] = Load(url);
  EXPECT_GE(code, 900);
  EXPECT_LT(code, 1000);
  EXPECT_FALSE(AsyncHTTP_IsSuccess(&http_));
}

// ---- Digests -------------------------------------------------------------------------------

TEST_F(AsyncHTTPTest, DigestSizeChoosesTheHash) {
  const std::pair<size_t, const char *> sizes[] = {
      {8, "CRC"}, {32, "MD5"}, {40, "SHA1"}, {64, "SHA256"}, {96, "SHA384"}, {128, "SHA512"}};
  for (const auto &[length, name] : sizes) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(AsyncHTTP_SetDigest(&http_, std::string(length, 'a').c_str()));
    EXPECT_EQ(http_.hash, Hash_GetInterfaceByName(name));
    EXPECT_EQ(std::string(http_.digest), std::string(length, 'a'));
  }
  for (size_t length : {10u, 7u, 130u, 200u}) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(AsyncHTTP_SetDigest(&http_, std::string(length, 'a').c_str()));
    EXPECT_EQ(http_.hash, nullptr);
  }
  EXPECT_TRUE(AsyncHTTP_SetDigest(&http_, std::string(64, 'A').c_str()));
  EXPECT_TRUE(AsyncHTTP_SetDigest(&http_, ""));
  EXPECT_EQ(http_.hash, nullptr);
  EXPECT_STREQ(http_.digest, "");
  // The algorithm by name leaves the text alone.
  EXPECT_TRUE(AsyncHTTP_SetDigest(&http_, std::string(40, 'b').c_str()));
  EXPECT_TRUE(AsyncHTTP_SetHashAlgorithm(&http_, "sha256"));
  EXPECT_EQ(http_.hash, Hash_GetInterfaceByName("SHA256"));
  EXPECT_EQ(std::string(http_.digest), std::string(40, 'b'));
  EXPECT_FALSE(AsyncHTTP_SetHashAlgorithm(&http_, "whirlpool"));
  EXPECT_TRUE(AsyncHTTP_SetHashAlgorithm(&http_, nullptr));
  EXPECT_EQ(http_.hash, nullptr);
}

TEST_F(AsyncHTTPTest, BodyIsCheckedAgainstTheDigestOfTheTools) {
  TempHome &home = harness_.home;
  std::string body = "{\"a\": \"digest\", \"bytes\": \"\xc3\xa9\\u0000\"}\r\n";
  std::string path = home.Join("served.json");
  ASSERT_TRUE(WriteBinary(path, body));
  server_.SetResponse("/d.json", Answer(body));
  for (const char *tool : {"md5sum", "sha1sum", "sha256sum", "sha384sum", "sha512sum"}) {
    SCOPED_TRACE(tool);
    std::string digest = ToolDigest(tool, path);
    ASSERT_FALSE(digest.empty());
    ASSERT_TRUE(AsyncHTTP_SetDigest(&http_, digest.c_str()));
    EXPECT_EQ(Load(server_.Url("/d.json")), Codes(0, 0));
    EXPECT_EQ(Text(Document(), "a"), "digest");
    // Case is ignored.
    for (char &c : digest) c = static_cast<char>(toupper(c));
    ASSERT_TRUE(AsyncHTTP_SetDigest(&http_, digest.c_str()));
    EXPECT_EQ(Load(server_.Url("/d.json")).first, 0);
    // One digit off fails, and leaves no document.
    digest[0] = digest[0] == '0' ? '1' : '0';
    ASSERT_TRUE(AsyncHTTP_SetDigest(&http_, digest.c_str()));
    EXPECT_EQ(Load(server_.Url("/d.json")), Codes(WEBGET_ERROR_HASH_FAILURE, 0));
    EXPECT_EQ(Dictionary_GetCount(Document()), 0);
  }
}

// ---- Signatures required ------------------------------------------------------------------

TEST_F(AsyncHTTPTest, RequiredSignatureRefusesPlainDocumentsWithoutDigest) {
  TempHome &home = harness_.home;
  struct Case {
    const char *path;
    const char *body;
  };
  const Case cases[] = {{"/s.json", R"({"a":"v"})"}, {"/s.yaml", "a: v\n"}, {"/s.xml", "<a>v</a>"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    server_.SetResponse(c.path, Answer(c.body));
    AsyncHTTP_SetType(&http_, ASYNCHTTP_TYPE_AUTO);
    AsyncHTTP_SetDigest(&http_, "");
    EXPECT_EQ(Load(server_.Url(c.path), true),
              Codes(WEBGET_ERROR_JSON, int32_t{JSON_ERROR_DECODE_SIGNATURE}));
    EXPECT_EQ(Dictionary_GetCount(Document()), 0);
    // Not required: read.
    EXPECT_EQ(Load(server_.Url(c.path), false).first, 0);
    EXPECT_EQ(Text(Document(), "a"), "v");
    // A digest stands in for the signature.
    std::string file = home.Join("body");
    ASSERT_TRUE(WriteBinary(file, c.body));
    ASSERT_TRUE(AsyncHTTP_SetDigest(&http_, ToolDigest("sha256sum", file).c_str()));
    EXPECT_EQ(Load(server_.Url(c.path), true), Codes(0, 0));
    EXPECT_EQ(Text(Document(), "a"), "v");
  }
}

// ---- Signed JSON -----------------------------------------------------------------------

// Prints the key store's Base64 (DER SubjectPublicKeyInfo) of a fresh key and
// compact JWS tokens made with python3-jwcrypto: one per algorithm, one with
// its signature changed, and one from another key.
const char kSignScript[] = R"(
import base64, json
from jwcrypto import jwk, jws
from cryptography.hazmat.primitives import serialization
def sign(key, alg, payload):
    signer = jws.JWS(json.dumps(payload).encode())
    signer.add_signature(key, alg=alg, protected=json.dumps({"alg": alg}))
    return signer.serialize(compact=True)
def spki(key):
    return base64.b64encode(key.get_op_key("verify").public_bytes(serialization.Encoding.DER,
        serialization.PublicFormat.SubjectPublicKeyInfo)).decode()
for kty, alg, extra in (("EC", "ES256", {"crv": "P-256"}), ("RSA", "RS256", {"size": 2048})):
    key = jwk.JWK.generate(kty=kty, **extra)
    other = jwk.JWK.generate(kty=kty, **extra)
    good = sign(key, alg, {"a": "signed", "alg": alg})
    h, p, s = good.split(".")
    sig = bytearray(base64.urlsafe_b64decode(s + "=="))
    sig[0] ^= 1
    bad = h + "." + p + "." + base64.urlsafe_b64encode(bytes(sig)).rstrip(b"=").decode()
    print(alg, spki(key), good, bad, sign(other, alg, {"a": "other"}))
)";

struct SignedCase {
  std::string alg, store_key, good, tampered, other_key;
};

std::vector<SignedCase> MakeSignedCases() {
  std::string output;
  std::vector<SignedCase> cases;
  if (!Python_Run(kSignScript, {}, "", &output)) return cases;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    std::string line = output.substr(at, end - at);
    at = end == std::string::npos ? output.size() : end + 1;
    std::vector<std::string> words;
    for (size_t from = 0; from <= line.size();) {
      size_t space = line.find(' ', from);
      if (space == std::string::npos) space = line.size();
      words.push_back(line.substr(from, space - from));
      from = space + 1;
    }
    if (words.size() == 5) cases.push_back({words[0], words[1], words[2], words[3], words[4]});
  }
  return cases;
}

// A key store holding the key of a case; the object keeps its own reference.
CertStore *KeyStore(const std::string &base64) {
  CertStoreKey *kind = CertStoreKey_Create();
  EXPECT_TRUE(CertStoreKey_SetKeyBase64(kind, base64.c_str()));
  CertStore *store = CertStoreKey_GetCertStore(kind);
  CertStoreKey_Release(&kind);
  return store;
}

TEST_F(AsyncHTTPTest, SignedJsonIsCheckedAgainstTheStore) {
  std::vector<SignedCase> cases = MakeSignedCases();
  if (cases.empty()) GTEST_SKIP() << "no python3-jwcrypto";
  server_.SetResponse("/plain.json", Answer(R"({"a":"plain"})"));
  for (const SignedCase &c : cases) {
    SCOPED_TRACE(c.alg);
    server_.SetResponse("/good.json", Answer(c.good));
    server_.SetResponse("/tampered.json", Answer(c.tampered));
    server_.SetResponse("/other.json", Answer(c.other_key));
    CertStore *store = KeyStore(c.store_key);
    AsyncHTTP_SetCertStore(&http_, store);
    CertStore_Release(&store); // the object holds its own reference
    struct Step {
      const char *path;
      bool required;
      int32_t code;
      int32_t code_ex;
      const char *value; // "a" after the load
    };
    const Step steps[] = {
        {"/good.json", true, 0, 0, "signed"},
        {"/tampered.json", true, WEBGET_ERROR_JSON, JSON_ERROR_AUTHENTICATE, "<none>"},
        {"/other.json", true, WEBGET_ERROR_JSON, JSON_ERROR_AUTHENTICATE, "<none>"},
        {"/plain.json", true, WEBGET_ERROR_JSON, JSON_ERROR_DECODE_SIGNATURE, "<none>"},
        // Not required: a token is read unchecked, plain JSON as it is.
        {"/tampered.json", false, 0, 0, "signed"},
        {"/good.json", false, 0, 0, "signed"},
        {"/plain.json", false, 0, 0, "plain"},
    };
    for (const Step &step : steps) {
      SCOPED_TRACE(std::string(step.path) + (step.required ? " required" : ""));
      EXPECT_EQ(Load(server_.Url(step.path), step.required), Codes(step.code, step.code_ex));
      EXPECT_EQ(Text(Document(), "a"), step.value);
    }
    AsyncHTTP_SetCertStore(&http_, nullptr);
    // Without a store a required signature is never satisfied.
    EXPECT_EQ(Load(server_.Url("/good.json"), true),
              Codes(WEBGET_ERROR_JSON, JSON_ERROR_DECODE_SIGNATURE));
  }
}

// ---- Includes ---------------------------------------------------------------------------

// A log sink keeping the lines in a vector of strings.
void CollectLine(void *user, const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  static_cast<std::vector<std::string> *>(user)->push_back(text);
}

class AsyncHTTPIncludeTest : public AsyncHTTPTest {
protected:
  void Serve(const std::string &path, const std::string &yaml) {
    server_.SetResponse(path, Answer(yaml, "text/x-yaml"));
  }
};

TEST_F(AsyncHTTPIncludeTest, TwoLevelsMergeInIncludeOrder) {
  // b.yaml answers first, a.yaml only once b's answer went out: the merge
  // still follows the order of the include entry.
  std::atomic<bool> b_served{false};
  server_.SetHandler([&](const HttpTestRequest &request) {
    std::string path = request.target;
    if (path == "/docs/top.yaml")
      return Answer("name: top\nshared: top\nkeep: top\nlist: [1, 2]\n"
                    "include:\n  - a.yaml\n  - /docs/b.yaml\n",
                    "text/x-yaml");
    if (path == "/docs/a.yaml") {
      for (int i = 0; i < 3000 && !b_served; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return Answer("shared: a\nfrom_a: a\ninclude: sub/c.yaml\n", "text/x-yaml");
    }
    if (path == "/docs/b.yaml") {
      b_served = true;
      return Answer("shared: b\nlist: [3]\nfrom_b: b\n", "text/x-yaml");
    }
    if (path == "/docs/sub/c.yaml")
      return Answer("from_c: c\nshared: c\nnested:\n  deep: c\n", "text/x-yaml");
    return Answer("", "", 404);
  });
  AsyncHTTP_SetType(&http_, ASYNCHTTP_TYPE_AUTO);
  ASSERT_EQ(Load(server_.Url("/docs/top.yaml")), Codes(0, 0));
  Dictionary *doc = Document();
  EXPECT_EQ(Text(doc, "name"), "top");
  EXPECT_EQ(Text(doc, "keep"), "top");
  EXPECT_EQ(Text(doc, "from_a"), "a");
  EXPECT_EQ(Text(doc, "from_b"), "b");
  EXPECT_EQ(Text(doc, "from_c"), "c");      // second level
  EXPECT_EQ(Text(doc, "nested.deep"), "c");
  EXPECT_EQ(Text(doc, "shared"), "b");      // the later include wins
  EXPECT_EQ(Text(doc, "include"), "<none>"); // the entry itself goes
  Dictionary *list = nullptr;
  ASSERT_TRUE(Dictionary_GetList(Dictionary_Unwrap(doc), "list", &list));
  EXPECT_EQ(Dictionary_GetCount(list), 1); // a list in both is replaced
  EXPECT_EQ(server_.RequestCount(), 4u);
}

TEST_F(AsyncHTTPIncludeTest, AFailingIncludeFailsTheParent) {
  Serve("/p.yaml", "a: 1\ninclude: [ok.yaml, missing.yaml]\n");
  Serve("/ok.yaml", "b: two\n");
  Serve("/bad.yaml", "a: [unclosed\n");
  Serve("/q.yaml", "a: 1\ninclude: bad.yaml\n");
  AsyncHTTP_SetType(&http_, ASYNCHTTP_TYPE_YAML);
  EXPECT_EQ(Load(server_.Url("/p.yaml")).first, 404);
  EXPECT_EQ(Dictionary_GetCount(Document()), 0);
  auto [code, code_ex] = Load(server_.Url("/q.yaml"));
  EXPECT_EQ(code, WEBGET_ERROR_YAML);
  EXPECT_NE(code_ex, 0);
  EXPECT_EQ(Dictionary_GetCount(Document()), 0);
  // The same object loads again cleanly afterwards.
  Serve("/r.yaml", "a: 1\ninclude: ok.yaml\n");
  EXPECT_EQ(Load(server_.Url("/r.yaml")), Codes(0, 0));
  EXPECT_EQ(Text(Document(), "b"), "two");
}

TEST_F(AsyncHTTPIncludeTest, AReaderFailureNamesItsDocumentAndPlaceUntilTheNextLoad) {
  Serve("/bad.yaml", "a: 1\nb: [unclosed\n");
  Serve("/q.yaml", "a: 1\ninclude: bad.yaml\n");
  Serve("/ok.yaml", "a: 1\n");
  server_.SetResponse("/cut.json", Answer("{\"a\":\n [1, 2", "application/json"));
  struct Step {
    const char *path;
    int32_t code;
    const char *document; // the reader's document, "" for no reader failure
    const char *reason;
    int32_t line, column;
  } steps[] = {
      {"/bad.yaml", WEBGET_ERROR_YAML, "/bad.yaml", "Unexpected end of stream [3:1]", 3, 1},
      {"/missing.yaml", 404, "", "", 0, 0},
      {"/q.yaml", WEBGET_ERROR_YAML, "/bad.yaml", "Unexpected end of stream [3:1]", 3, 1},
      {"/ok.yaml", 0, "", "", 0, 0},
      {"/cut.json", WEBGET_ERROR_JSON, "/cut.json", "UnknownLength", 2, 7},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.path);
    AsyncHTTP_SetType(&http_, ASYNCHTTP_TYPE_AUTO); // a load keeps the type it found
    EXPECT_EQ(Load(server_.Url(step.path)).first, step.code);
    AsyncHTTPReaderError error;
    ASSERT_EQ(AsyncHTTP_GetReaderError(&http_, &error), step.document[0] != '\0');
    if (step.document[0] == '\0') continue;
    EXPECT_EQ(error.url, server_.Url(step.document));
    EXPECT_EQ(error.reason, step.reason);
    EXPECT_EQ(error.line, step.line);
    EXPECT_EQ(error.column, step.column);
  }
}

TEST_F(AsyncHTTPIncludeTest, CyclesAreRefused) {
  Serve("/self.yaml", "a: 1\ninclude: self.yaml\n");
  Serve("/x.yaml", "a: 1\ninclude: y.yaml\n");
  Serve("/y.yaml", "b: 1\ninclude: [z.yaml, x.yaml]\n");
  Serve("/z.yaml", "c: one\n");
  // The same document twice side by side is no cycle.
  Serve("/twice.yaml", "include: [z.yaml, z.yaml]\n");
  AsyncHTTP_SetType(&http_, ASYNCHTTP_TYPE_YAML);
  // Lines go to the owner's sink, also those of the child that saw the cycle.
  std::vector<std::string> lines;
  AsyncHTTP_SetLogSink(&http_, &lines, CollectLine);
  EXPECT_EQ(Load(server_.Url("/self.yaml")), Codes(WEBGET_ERROR_VALIDATION, 0));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Include \"self.yaml\" includes itself"), std::string::npos) << lines[0];
  EXPECT_EQ(Load(server_.Url("/x.yaml")), Codes(WEBGET_ERROR_VALIDATION, 0));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("Include \"x.yaml\" includes itself"), std::string::npos) << lines[1];
  EXPECT_EQ(Dictionary_GetCount(Document()), 0);
  EXPECT_EQ(Load(server_.Url("/twice.yaml")), Codes(0, 0));
  EXPECT_EQ(Text(Document(), "c"), "one");
  AsyncHTTP_SetLogSink(&http_, nullptr, nullptr); // lines goes before the object
}

TEST_F(AsyncHTTPIncludeTest, AtMostEightLevelsDeep) {
  // d0 includes d1, ... dN includes nothing.
  auto chain = [&](int last) {
    for (int i = 0; i <= last; i++) {
      // Built in steps: GCC 12's optimiser takes "v" + to_string() for overlapping copies.
      std::string body = "v";
      body += std::to_string(i);
      body += ": x\n";
      if (i < last) body += "include: d" + std::to_string(i + 1) + ".yaml\n";
      Serve("/d" + std::to_string(i) + ".yaml", body);
    }
  };
  AsyncHTTP_SetType(&http_, ASYNCHTTP_TYPE_YAML);
  chain(8);
  EXPECT_EQ(Load(server_.Url("/d0.yaml")), Codes(0, 0));
  EXPECT_EQ(Text(Document(), "v8"), "x");
  chain(9);
  EXPECT_EQ(Load(server_.Url("/d0.yaml")), Codes(WEBGET_ERROR_VALIDATION, 0));
}

TEST_F(AsyncHTTPIncludeTest, ATreeThatKeepsBranchingIsCutOff) {
  // Every document names five new ones: no cycle, and no path would reach
  // the depth limit before the tree holds 5^4 documents; it stops at 256.
  std::atomic<int> served{0};
  server_.SetHandler([&](const HttpTestRequest &request) {
    served++;
    if (request.target == "/wide.yaml") {
      std::string wide = "include:\n";
      for (int i = 0; i < 300; i++) wide += "  - w" + std::to_string(i) + ".yaml\n";
      return Answer(wide, "text/x-yaml");
    }
    std::string name = request.target.substr(request.target.rfind('/') + 1);
    name = name.substr(0, name.find('.'));
    std::string body = "v: x\ninclude:\n";
    for (int i = 0; i < 5; i++) body += "  - " + name + std::to_string(i) + ".yaml\n";
    return Answer(body, "text/x-yaml");
  });
  AsyncHTTP_SetType(&http_, ASYNCHTTP_TYPE_YAML);
  EXPECT_EQ(Load(server_.Url("/t/n.yaml")), Codes(WEBGET_ERROR_VALIDATION, 0));
  EXPECT_EQ(Dictionary_GetCount(Document()), 0);
  EXPECT_LE(served.load(), 1 + 256);
  // One list naming more than that is refused before anything is fetched.
  served = 0;
  EXPECT_EQ(Load(server_.Url("/wide.yaml")), Codes(WEBGET_ERROR_VALIDATION, 0));
  EXPECT_EQ(served.load(), 1);
}

TEST_F(AsyncHTTPIncludeTest, IncludesKeepTheParentScheme) {
  TempHome &home = harness_.home;
  ASSERT_TRUE(WriteBinary(home.Join("local.yaml"), "secret: local\n"));
  ASSERT_TRUE(WriteBinary(home.Join("other.yaml"), "other: local\n"));
  ASSERT_TRUE(WriteBinary(home.Join("file-top.yaml"),
                          "top: 1\ninclude: [other.yaml]\n"));
  ASSERT_TRUE(WriteBinary(home.Join("file-net.yaml"),
                          "top: 1\ninclude: [" + server_.Url("/n.yaml") + "]\n"));
  Serve("/n.yaml", "net: 1\n");
  Serve("/to-file.yaml", "a: 1\ninclude: file://" + home.Join("local.yaml") + "\n");
  AsyncHTTP_SetType(&http_, ASYNCHTTP_TYPE_YAML);
  // From the network no local file is read.
  EXPECT_EQ(Load(server_.Url("/to-file.yaml")), Codes(WEBGET_ERROR_VALIDATION, 0));
  // file:// includes file://, but not the network.
  EXPECT_EQ(Load("file://" + home.Join("file-top.yaml")), Codes(0, 0));
  EXPECT_EQ(Text(Document(), "other"), "local");
  EXPECT_EQ(Load("file://" + home.Join("file-net.yaml")),
            Codes(WEBGET_ERROR_VALIDATION, 0));
  EXPECT_EQ(server_.RequestCount(), 1u); // only /to-file.yaml itself
}

TEST_F(AsyncHTTPIncludeTest, HttpsDocumentMayNotIncludePlainHttp) {
  TempHome &home = harness_.home;
  NginxPeer nginx(home.Join("nginx"));
  Serve("/plain.yaml", "plain: 1\n");
  std::string content = nginx.content();
  RunTool("mkdir -p '" + content + "'");
  ASSERT_TRUE(WriteBinary(content + "/down.yaml",
                          "a: 1\ninclude: " + server_.Url("/plain.yaml") + "\n"));
  ASSERT_TRUE(WriteBinary(content + "/same.yaml", "a: 1\ninclude: leaf.yaml\n"));
  ASSERT_TRUE(WriteBinary(content + "/leaf.yaml", "leaf: 1\n"));
  if (!nginx.Start("", true)) GTEST_SKIP() << "no nginx or openssl";
  // The test CA is WebGet's server store for the test.
  ServerTrust trust(nginx.ca_path());
  ASSERT_TRUE(trust.ok());
  auto load = [&](const std::string &url) {
    EXPECT_TRUE(AsyncHTTP_Load(&http_, url.c_str(), false));
    return Wait();
  };
  AsyncHTTP_SetType(&http_, ASYNCHTTP_TYPE_YAML);
  EXPECT_EQ(load(nginx.Url("/down.yaml")), Codes(WEBGET_ERROR_VALIDATION, 0));
  EXPECT_EQ(server_.RequestCount(), 0u);
  // https to https passes the scheme rule (the child then fetches on its own).
  auto [code, code_ex] = load(nginx.Url("/same.yaml"));
  EXPECT_NE(code, WEBGET_ERROR_VALIDATION);
}

// ---- Reading a JSON body as it arrives ------------------------------------------------------

// Nodes as a node callback saw them, and how much of the body had arrived
// when the first one came (-1: no request to ask).
struct NodeLog {
  AsyncHTTP *http = nullptr;
  std::vector<std::string> nodes; // "path|type|text"
  int64_t received_at_first = -1;
};

bool RecordNode(JSON *, void *user, const char *path, int32_t type, const char *text,
                int32_t length, int64_t, int32_t, int32_t, int32_t *) {
  auto *log = static_cast<NodeLog *>(user);
  if (log->nodes.empty() && log->http != nullptr && log->http->request != nullptr)
    log->received_at_first = log->http->request->body_received;
  log->nodes.push_back(std::string(path) + "|" + std::to_string(type) + "|" +
                       std::string(text, static_cast<size_t>(length)));
  return true;
}

// What a whole-body read of the same bytes reports: its nodes and error.
int32_t ReadWhole(const std::string &body, NodeLog *log) {
  JSON *json = Json_Create();
  Json_SetNodeCallback(json, log, RecordNode);
  Json_ReadBuffer(json, body.data(), static_cast<int32_t>(body.size()));
  int32_t error = Json_GetError(json);
  Json_Release(&json);
  return error;
}

// A document of many small objects, big enough to arrive in many pieces.
std::string ManyNodes(int count) {
  std::string out = "{\"list\":[";
  for (int i = 0; i < count; i++) {
    if (i > 0) out += ",";
    out += "{\"name\":\"entry-" + std::to_string(i) + "\",\"n\":" + std::to_string(i) + "}";
  }
  return out + "],\"end\":true}";
}

class AsyncHTTPStreamTest : public AsyncHTTPTest {
protected:
  void SetUp() override {
    AsyncHTTPTest::SetUp();
    log_.http = &http_;
    JSON *json = static_cast<JSON *>(AsyncHTTP_GetReader(&http_));
    Json_SetDictionary(json, nullptr);
    Json_SetNodeCallback(json, &log_, RecordNode);
  }
  std::pair<int32_t, int32_t> LoadNodes(const std::string &url) {
    log_.nodes.clear();
    log_.received_at_first = -1;
    return Load(url);
  }
  NodeLog log_;
};

TEST_F(AsyncHTTPStreamTest, FileBodyReachesTheNodesBeforeItEndsAndIsNeverHeld) {
  std::string body = ManyNodes(40000);
  std::string path = harness_.home.Join("many.json");
  ASSERT_TRUE(WriteBinary(path, body));
  NodeLog whole;
  ASSERT_EQ(ReadWhole(body, &whole), 0);
  AsyncHTTP_SetKeepFailedRequest(&http_, true);
  AsyncHTTP_SetHashAlgorithm(&http_, "SHA256");
  ASSERT_EQ(LoadNodes("file://" + path), Codes(0, 0));
  EXPECT_EQ(log_.nodes, whole.nodes);
  // The first node came while most of the body was still unread, and the
  // request kept none of it in memory, also with the keep flag.
  EXPECT_GE(log_.received_at_first, 1);
  EXPECT_LT(log_.received_at_first, static_cast<int64_t>(body.size()) / 2);
  const uint8_t *data = nullptr;
  int64_t length = 0;
  EXPECT_FALSE(AsyncHTTP_GetBody(&http_, &data, &length));
  // A save still writes the bytes as received.
  std::string saved = harness_.home.Join("out/saved.json");
  EXPECT_EQ(Save(saved), Codes(0, 0));
  EXPECT_EQ(ReadBinary(saved), body);
  EXPECT_EQ(std::string(http_.digest), ToolDigest("sha256sum", saved));
  // The bytes wait in a private folder of the process under the temp folder.
  char temp[1024] = {};
  ASSERT_TRUE(Platform_GetTempPath(temp, sizeof(temp)));
  std::string spool = std::string(temp) + (std::string(temp).back() == '/' ? "" : "/") +
                      "kvthost-spool-" + std::to_string(Platform_GetProcessId());
  EXPECT_EQ(RunTool("stat -c %a '" + spool + "'"), "700\n");
  // A load that does not read as it arrives drops the spool; its body is
  // held by the request as before.
  JSON *json = static_cast<JSON *>(AsyncHTTP_GetReader(&http_));
  Json_SetNodeCallback(json, nullptr, nullptr);
  ASSERT_EQ(Load("file://" + path), Codes(0, 0));
  EXPECT_TRUE(AsyncHTTP_GetBody(&http_, &data, &length));
  EXPECT_EQ(length, static_cast<int64_t>(body.size()));
  EXPECT_EQ(RunTool("ls -a '" + spool + "' 2>/dev/null"), "");
}

TEST_F(AsyncHTTPStreamTest, WithoutASpoolTheLoadStandsAndOnlyTheSaveFails) {
  std::string body = ManyNodes(100);
  std::string path = harness_.home.Join("few.json");
  ASSERT_TRUE(WriteBinary(path, body));
  // The temp folder is a plain file: no spool folder can be made there.
  std::string blocker = harness_.home.Join("not-a-folder");
  ASSERT_TRUE(WriteBinary(blocker, "x"));
  const char *old = std::getenv("TMPDIR");
  std::string saved_tmpdir = old != nullptr ? old : "";
  setenv("TMPDIR", blocker.c_str(), 1);
  AsyncHTTP_SetKeepFailedRequest(&http_, true);
  auto codes = LoadNodes("file://" + path);
  if (old != nullptr)
    setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_EQ(codes, Codes(0, 0));
  NodeLog whole;
  ASSERT_EQ(ReadWhole(body, &whole), 0);
  EXPECT_EQ(log_.nodes, whole.nodes);
  EXPECT_EQ(Save(harness_.home.Join("out/few.json")), Codes(WEBGET_ERROR_OS, 0));
  EXPECT_FALSE(http_.saved);
}

TEST_F(AsyncHTTPStreamTest, NodesArriveWhileTheServerHoldsTheRest) {
  std::string body = ManyNodes(20000);
  HttpTestResponse stalled = Answer(body, "application/json");
  stalled.failure = HttpTestFailure::kCutStall;
  stalled.cut_at = body.size() / 2;
  server_.SetResponse("/stalled.json", stalled);
  ASSERT_TRUE(AsyncHTTP_Load(&http_, server_.Url("/stalled.json").c_str(), false));
  // Only half the body is ever sent: nodes come from it while the load runs.
  EXPECT_TRUE(harness_.PumpUntil([&] { return log_.nodes.size() >= 3000; }));
  EXPECT_TRUE(AsyncHTTP_IsBusy(&http_));
  EXPECT_EQ(log_.nodes.front(), "|3|");
  // Cancelled mid-body: the next load reads its own document from the start.
  AsyncHTTP_Cancel(&http_);
  std::string small = R"({"a":[1,"x"]})";
  server_.SetResponse("/small.json", Answer(small, "application/json"));
  NodeLog whole;
  ASSERT_EQ(ReadWhole(small, &whole), 0);
  ASSERT_EQ(LoadNodes(server_.Url("/small.json")), Codes(0, 0));
  EXPECT_EQ(log_.nodes, whole.nodes);
}

TEST_F(AsyncHTTPStreamTest, HttpsBodyReachesTheNodesBeforeItEnds) {
  TempHome &home = harness_.home;
  NginxPeer nginx(home.Join("nginx"));
  std::string body = ManyNodes(40000);
  RunTool("mkdir -p '" + nginx.content() + "'");
  ASSERT_TRUE(WriteBinary(nginx.content() + "/many.json", body));
  if (!nginx.Start("", true)) GTEST_SKIP() << "no nginx or openssl";
  ServerTrust trust(nginx.ca_path());
  ASSERT_TRUE(trust.ok());
  NodeLog whole;
  ASSERT_EQ(ReadWhole(body, &whole), 0);
  ASSERT_EQ(LoadNodes(nginx.Url("/many.json")), Codes(0, 0));
  EXPECT_EQ(log_.nodes, whole.nodes);
  EXPECT_GE(log_.received_at_first, 1);
  EXPECT_LT(log_.received_at_first, static_cast<int64_t>(body.size()) / 2);
}

// A body read as it arrives ends as a whole-body read of it does: the same
// nodes, the digest checked first, then the document's error.
TEST_F(AsyncHTTPStreamTest, EndsAsAWholeBodyReadDoes) {
  struct Case {
    const char *name;
    std::string body;
    bool wrong_digest;
  };
  const Case cases[] = {
      {"plain", R"({"a":[1,"x",true,null],"b":{"c":2.5}})", false},
      {"UTF-8 mark", "\xEF\xBB\xBF{\"a\":1}", false},
      {"UTF-16 mark", std::string("\xFF\xFE{\0}\0", 6), false},
      {"white space only", " \r\n\t ", false},
      {"bytes after the document", "{\"a\":1} and more", false},
      {"cut short", "{\"a\":[1,2", false},
      {"bad literal", "{\"a\":tru}", false},
      {"empty", "", false},
      {"one byte", "7", false},
      {"two bytes", "[]", false},
      {"digest matches", R"({"d":"x"})", false},
      {"digest differs", R"({"d":"x"})", true},
  };
  int serial = 0;
  for (const Case &c : cases) {
    for (bool over_http : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (over_http ? " over http" : " from a file"));
      std::string name = "/doc" + std::to_string(serial++) + ".json";
      std::string url;
      if (over_http) {
        server_.SetResponse(name, Answer(c.body, "application/json"));
        url = server_.Url(name);
      } else {
        ASSERT_TRUE(WriteBinary(harness_.home.Join(name.substr(1)), c.body));
        url = "file://" + harness_.home.Join(name.substr(1));
      }
      char hex[2 * HASH_MAXSIZE + 1] = {};
      Hash_ComputeHex(Hash_GetInterfaceByName("SHA1"), c.body.data(),
                      static_cast<int32_t>(c.body.size()), hex, sizeof(hex));
      if (c.wrong_digest) hex[0] = hex[0] == '0' ? '1' : '0';
      AsyncHTTP_SetDigest(&http_, hex);
      NodeLog whole;
      int32_t error = ReadWhole(c.body, &whole);
      auto codes = LoadNodes(url);
      if (c.wrong_digest) {
        EXPECT_EQ(codes, Codes(WEBGET_ERROR_HASH_FAILURE, 0));
        continue;
      }
      EXPECT_EQ(codes, error == 0 ? Codes(0, 0) : Codes(WEBGET_ERROR_JSON, error));
      EXPECT_EQ(log_.nodes, whole.nodes);
    }
  }
  AsyncHTTP_SetDigest(&http_, "");
}

// ---- Limits and hostile documents ---------------------------------------------------------

TEST_F(AsyncHTTPTest, BodyPastTheSizeLimitFails) {
  std::string body = "{\"a\":\"" + std::string(5000, 'x') + "\"}";
  server_.SetResponse("/big.json", Answer(body));
  AsyncHTTP_SetSizeLimit(&http_, 4096);
  EXPECT_EQ(Load(server_.Url("/big.json")).first, WEBGET_ERROR_SIZE_LIMIT);
  EXPECT_EQ(Dictionary_GetCount(Document()), 0);
  AsyncHTTP_SetSizeLimit(&http_, static_cast<int32_t>(body.size()));
  EXPECT_EQ(Load(server_.Url("/big.json")), Codes(0, 0));
}

TEST_F(AsyncHTTPTest, DocumentBombsFailOrStayBounded) {
  std::string laughs = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char c = 'b'; c <= 'j'; c++) {
    std::string prev(1, static_cast<char>(c - 1));
    laughs += std::string(1, c) + ": &" + c + " [*" + prev + ",*" + prev + ",*" + prev + ",*" +
              prev + ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + "]\n";
  }
  std::string xml_laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
                           "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
                           "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>"
                           "<lolz>&lol3;</lolz>";
  struct Case {
    const char *path;
    std::string body;
    int32_t code;
    int32_t code_ex; // -1: any reader error
  };
  const Case cases[] = {
      {"/deep.json", std::string(100000, '[') + std::string(100000, ']'), WEBGET_ERROR_JSON,
       JSON_ERROR_FIELD_TYPE},
      {"/cut.json", "{\"a\": [1, 2", WEBGET_ERROR_JSON, JSON_ERROR_UNKNOWN_LENGTH},
      {"/laughs.yaml", laughs, WEBGET_ERROR_YAML, 9 /* YAML_ERROR_LIMIT */},
      {"/deep.yaml", std::string(5000, '[') + std::string(5000, ']'), WEBGET_ERROR_YAML, -1},
      {"/deep.xml", [] {
         std::string s;
         for (int i = 0; i < 1000; i++) s += "<a>";
         return s;
       }(),
       WEBGET_ERROR_XML, 2 /* XML_ERROR_LIMIT */},
      // Entities are never expanded: the billion laughs stay as written.
      {"/laughs.xml", xml_laughs, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    server_.SetResponse(c.path, Answer(c.body));
    AsyncHTTP_SetType(&http_, ASYNCHTTP_TYPE_AUTO);
    auto [code, code_ex] = Load(server_.Url(c.path));
    EXPECT_EQ(code, c.code);
    if (c.code_ex >= 0) {
      EXPECT_EQ(code_ex, c.code_ex);
    }
    if (c.code != 0) {
      EXPECT_NE(code_ex, 0);
      EXPECT_EQ(Dictionary_GetCount(Document()), 0);
    }
  }
  EXPECT_EQ(Text(Document(), "lolz"), "&lol3;");
}

// ---- Saving -------------------------------------------------------------------------------

TEST_F(AsyncHTTPTest, SavedBodyIsByteEqualToWhatWasServed) {
  TempHome &home = harness_.home;
  std::string body = "{\"a\": \"saved\",\r\n  \"t\": \"\xe2\x82\xac\\t\"}\n\n  ";
  server_.SetResponse("/s.json", Answer(body, "application/json"));
  AsyncHTTP_SetKeepFailedRequest(&http_, true);
  AsyncHTTP_SetHashAlgorithm(&http_, "SHA256");
  ASSERT_EQ(Load(server_.Url("/s.json")), Codes(0, 0));
  const uint8_t *data = nullptr;
  int64_t length = 0;
  ASSERT_TRUE(AsyncHTTP_GetBody(&http_, &data, &length));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), length), body);
  std::string path = home.Join("out/saved.json");
  EXPECT_EQ(Save(path), Codes(0, 0));
  EXPECT_TRUE(http_.saved);
  EXPECT_EQ(ReadBinary(path), body);
  // The digest now is that of the bytes written.
  EXPECT_EQ(std::string(http_.digest), ToolDigest("sha256sum", path));
  Dictionary *state = Dictionary_Create();
  AsyncHTTP_WriteState(&http_, state);
  const char *digest = nullptr;
  ASSERT_TRUE(Dictionary_GetString(state, "digest", &digest));
  EXPECT_EQ(std::string(digest), ToolDigest("sha256sum", path));
  Dictionary_Release(&state);
  // A shorter save truncates what was there (the digest of the last save
  // would refuse the new body: dropped first).
  AsyncHTTP_SetDigest(&http_, "");
  server_.SetResponse("/s.json", Answer("{}", "application/json"));
  ASSERT_EQ(Load(server_.Url("/s.json")).first, 0);
  EXPECT_EQ(Save(path), Codes(0, 0));
  EXPECT_EQ(ReadBinary(path), "{}");
}

TEST_F(AsyncHTTPTest, WithoutTheBodyTheDocumentIsPrinted) {
  TempHome &home = harness_.home;
  struct Case {
    const char *path;
    const char *body;
  };
  const Case cases[] = {{"/p.json", R"({"a": "v", "n": [1, 2]})"},
                        {"/p.yaml", "a: v\nn:\n  - 1\n  - 2\n"},
                        {"/p.xml", "<r><a>v</a></r>"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    server_.SetResponse(c.path, Answer(c.body));
    AsyncHTTP_SetType(&http_, ASYNCHTTP_TYPE_AUTO);
    ASSERT_EQ(Load(server_.Url(c.path)).first, 0);
    // Without the keep flag the request drops its body after the load.
    const uint8_t *data = nullptr;
    int64_t length = 0;
    EXPECT_FALSE(AsyncHTTP_GetBody(&http_, &data, &length));
    std::string path = home.Join(std::string("printed") + c.path);
    EXPECT_EQ(Save(path), Codes(0, 0));
    std::string printed = ReadBinary(path);
    EXPECT_FALSE(printed.empty());
    // The printed file loads back to the same values.
    AsyncHTTP copy;
    AsyncHTTP_Construct(&copy);
    AsyncHTTP_SetType(&copy, http_.type);
    EXPECT_EQ(Load("file://" + path, false, &copy), Codes(0, 0));
    std::string key = http_.type == ASYNCHTTP_TYPE_XML ? "r.a" : "a";
    EXPECT_EQ(Text(AsyncHTTP_GetDictionary(&copy), key.c_str()), "v");
    AsyncHTTP_Destruct(&copy);
  }
}

TEST_F(AsyncHTTPTest, SaveFailures) {
  TempHome &home = harness_.home;
  server_.SetResponse("/s.json", Answer(R"({"a": "0123456789"})"));
  ResultLog log;
  log.answer = ASYNCHTTP_RESULT_DONE;
  AsyncHTTP_SetResultCallback(&http_, &log, RecordResult);
  // Nothing loaded: nothing to print.
  EXPECT_EQ(Save(home.Join("empty.json")).first, WEBGET_ERROR_UNDERFLOW);
  ASSERT_EQ(Load(server_.Url("/s.json")).first, 0);
  // An empty path ends at once with success.
  EXPECT_EQ(Save(""), Codes(0, 0));
  // The file cannot be made: a folder is in the way.
  RunTool("mkdir -p '" + home.Join("dir.json") + "'");
  auto [code, code_ex] = Save(home.Join("dir.json"));
  EXPECT_EQ(code, WEBGET_ERROR_OS);
  EXPECT_NE(code_ex, 0);
  // Over the size limit.
  AsyncHTTP_SetSizeLimit(&http_, 5);
  EXPECT_EQ(Save(home.Join("limit.json")).first, WEBGET_ERROR_SIZE_LIMIT);
  ASSERT_EQ(log.phases.size(), 3u);
  EXPECT_EQ(log.phases[0], ASYNCHTTP_PHASE_SAVE);
  EXPECT_EQ(log.codes[1], WEBGET_ERROR_OS);
}

// ---- Busy, results, validation, requests ------------------------------------------------

TEST_F(AsyncHTTPTest, SecondLoadWhileBusyIsRefused) {
  server_.SetResponse("/a.json", Answer(R"({"a":"1"})"));
  ASSERT_TRUE(AsyncHTTP_Load(&http_, server_.Url("/a.json").c_str(), false));
  EXPECT_TRUE(AsyncHTTP_IsBusy(&http_));
  EXPECT_FALSE(AsyncHTTP_Load(&http_, server_.Url("/a.json").c_str(), false));
  EXPECT_FALSE(AsyncHTTP_SaveFile(&http_, "/tmp/never"));
  EXPECT_EQ(Wait(), Codes(0, 0));
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(AsyncHTTPTest, ResultSlotCountsErrorsAndKeepsItsResumeTime) {
  server_.SetResponse("/ok.json", Answer(R"({"a":"1"})"));
  ResultLog log;
  log.answer = 0;
  log.resume = 1e9;
  AsyncHTTP_SetResultCallback(&http_, &log, RecordResult);
  EXPECT_EQ(Load(server_.Url("/missing.json")).first, 404);
  EXPECT_EQ(Load(server_.Url("/missing.json")).first, 404);
  EXPECT_EQ(http_.error_count, 2);
  EXPECT_EQ(http_.resume_time, 1e9);
  EXPECT_FALSE(http_.done);
  EXPECT_EQ(log.counts, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(log.phases, (std::vector<int32_t>{1, 1}));
  Dictionary *state = Dictionary_Create();
  AsyncHTTP_WriteState(&http_, state);
  int64_t value = 0;
  EXPECT_TRUE(Dictionary_GetInt64(state, "errorCount", &value));
  EXPECT_EQ(value, 2);
  EXPECT_TRUE(Dictionary_GetInt64(state, "errorCode", &value));
  EXPECT_EQ(value, 404);
  const char *digest = nullptr;
  EXPECT_FALSE(Dictionary_GetString(state, "digest", &digest));
  Dictionary_Release(&state);
  // Success: not reported, the count goes back to 0 and done is set.
  EXPECT_EQ(Load(server_.Url("/ok.json")).first, 0);
  EXPECT_EQ(http_.error_count, 0);
  EXPECT_LT(http_.resume_time, 1e9);
  EXPECT_TRUE(http_.done);
  EXPECT_EQ(log.codes.size(), 2u);
}

TEST_F(AsyncHTTPTest, ResultAnswerFiveEndsTheAttempt) {
  ResultLog log;
  log.answer = ASYNCHTTP_RESULT_DONE;
  AsyncHTTP_SetResultCallback(&http_, &log, RecordResult);
  EXPECT_EQ(Load(server_.Url("/missing.json")).first, 404);
  EXPECT_EQ(http_.error_count, 0);
  EXPECT_TRUE(http_.done);
  EXPECT_EQ(log.codes, (std::vector<int32_t>{404}));
}

TEST_F(AsyncHTTPTest, ValidateAndRequestSlots) {
  server_.SetResponse("/v.json", Answer(R"({"a":"1"})"));
  AsyncHTTP_SetRequestCallback(&http_, nullptr, [](AsyncHTTP *, void *, WebRequest *request) {
    WebRequest_SetHeader(request, "X-Owner", "set", true);
  });
  AsyncHTTP_SetValidateCallback(&http_, nullptr,
                                [](AsyncHTTP *http, void *, int32_t *code, int32_t *code_ex) {
                                  // Sees the document, and refuses it.
                                  if (Text(AsyncHTTP_GetDictionary(http), "a") == "1") {
                                    *code = WEBGET_ERROR_INVALID_CONTENT;
                                    *code_ex = 7;
                                  }
                                });
  EXPECT_EQ(Load(server_.Url("/v.json")), Codes(WEBGET_ERROR_INVALID_CONTENT, 7));
  EXPECT_EQ(Dictionary_GetCount(Document()), 0);
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].Header("X-Owner"), "set");
}

TEST_F(AsyncHTTPTest, LoadFromAnotherThreadStartsOnTheMainThread) {
  server_.SetResponse("/t.json", Answer(R"({"a":"thread"})"));
  bool started = false;
  std::string url = server_.Url("/t.json");
  std::thread([&] { started = AsyncHTTP_Load(&http_, url.c_str(), false); }).join();
  EXPECT_TRUE(started);
  EXPECT_EQ(Wait(), Codes(0, 0));
  EXPECT_EQ(Text(Document(), "a"), "thread");
}

// ---- Stopping ------------------------------------------------------------------------------

TEST_F(AsyncHTTPTest, CancelledLoadReportsIncompleteWhenItsTransferEnds) {
  // The server records a request only once it is answered: the test counts
  // arrivals itself.
  Gate gate;
  std::atomic<int> arrived{0};
  server_.SetHandler([&](const HttpTestRequest &) {
    arrived++;
    gate.Wait();
    return Answer(R"({"a":"late"})");
  });
  ResultLog log;
  log.answer = ASYNCHTTP_RESULT_DONE;
  AsyncHTTP_SetResultCallback(&http_, &log, RecordResult);
  ASSERT_TRUE(AsyncHTTP_Load(&http_, server_.Url("/c.json").c_str(), false));
  ASSERT_TRUE(harness_.PumpUntil([&] { return arrived == 1; }));
  AsyncHTTP_Cancel(&http_);
  EXPECT_FALSE(AsyncHTTP_IsBusy(&http_));
  int32_t code = 0;
  AsyncHTTP_GetError(&http_, &code, nullptr);
  EXPECT_EQ(code, WEBGET_ERROR_REQUEST_INCOMPLETE);
  gate.Open();
  EXPECT_TRUE(harness_.PumpUntil([&] { return !log.codes.empty(); }));
  EXPECT_EQ(log.codes, (std::vector<int32_t>{WEBGET_ERROR_REQUEST_INCOMPLETE}));
  EXPECT_EQ(Dictionary_GetCount(Document()), 0);
  // The next load reuses the request.
  server_.SetHandler(nullptr);
  server_.SetResponse("/c.json", Answer(R"({"a":"again"})"));
  EXPECT_EQ(Load(server_.Url("/c.json")), Codes(0, 0));
  EXPECT_EQ(Text(Document(), "a"), "again");
}

TEST_F(AsyncHTTPTest, OutcomeOfACancelledTransferNeverEndsTheNextLoad) {
  // The owner's own queue, flushed by hand: the old transfer's document step
  // waits there while the next load starts.
  EventQueue *queue = EventQueue_Create();
  EventQueue_SetThreadId(queue, Thread_GetCurrentId());
  http_.event_queue = queue;
  Gate gate;
  std::atomic<int> arrived{0};
  server_.SetHandler([&](const HttpTestRequest &request) {
    if (arrived++ == 0) {
      gate.Wait();
      return Answer(R"({"a":"old"})");
    }
    return Answer(request.target == "/new.json" ? R"({"a":"new"})" : "{}");
  });
  ResultLog log;
  AsyncHTTP_SetResultCallback(&http_, &log, RecordResult);
  ASSERT_TRUE(AsyncHTTP_Load(&http_, server_.Url("/old.json").c_str(), false));
  ASSERT_TRUE(harness_.PumpUntil([&] { return arrived == 1; }));
  AsyncHTTP_Cancel(&http_);
  gate.Open();
  ASSERT_TRUE(harness_.PumpUntil([&] { return http_.request->finished; }));
  ASSERT_TRUE(AsyncHTTP_Load(&http_, server_.Url("/new.json").c_str(), false));
  EventQueue_Flush(queue); // the old step: dropped
  EXPECT_TRUE(AsyncHTTP_IsBusy(&http_));
  EXPECT_TRUE(harness_.PumpUntil([&] {
    EventQueue_Flush(queue);
    return !AsyncHTTP_IsBusy(&http_);
  }));
  int32_t code = -1;
  AsyncHTTP_GetError(&http_, &code, nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Text(Document(), "a"), "new");
  EXPECT_TRUE(log.codes.empty());
  AsyncHTTP_Cancel(&http_);
  http_.event_queue = nullptr;
  EventQueue_Release(&queue);
}

TEST_F(AsyncHTTPTest, DestructionWhileIncludesAreLoading) {
  Gate gate;
  server_.SetHandler([&](const HttpTestRequest &request) {
    if (request.target == "/top.yaml")
      return Answer("a: 1\ninclude: [x.yaml, y.yaml]\n", "text/x-yaml");
    gate.Wait();
    return Answer("b: 1\n", "text/x-yaml");
  });
  AsyncHTTP *http = static_cast<AsyncHTTP *>(malloc(sizeof(AsyncHTTP)));
  AsyncHTTP_Construct(http);
  AsyncHTTP_SetType(http, ASYNCHTTP_TYPE_YAML);
  ASSERT_TRUE(AsyncHTTP_Load(http, server_.Url("/top.yaml").c_str(), false));
  // Both includes inside the gate, not merely arrived: the gate waits at its
  // end only for threads inside it, and a thread still on its way would
  // enter it after this frame is gone and write into whatever stack frame
  // took its place.
  ASSERT_TRUE(harness_.PumpUntil([&] { return gate.Waiting() == 2; }));
  AsyncHTTP_Destruct(http);
  free(http);
  gate.Open();
  // Nothing reports to the freed object.
  harness_.PumpUntil([&] { return true; });
  EventQueue_Flush(nullptr);
}

} // namespace
