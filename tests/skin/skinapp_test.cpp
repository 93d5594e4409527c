#include "skin/skinapp.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/auth.h"
#include "core/certstorei.h"
#include "core/certstorekey.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/executable.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/eventqueue.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/str.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_tool.h"
#include "workflow/workflowapp.h"

namespace {

bool AuthenticationOff() { return false; }

// Holds a command line and the authentication switch for one test, and
// starts and ends it with a fresh skin application state.
class SkinAppTest : public ::testing::Test {
protected:
  void TearDown() override {
    SkinApp_Shutdown();
    if (line_stored_) CommandLine_Uninit();
    Interop_SetAuthenticateEnabledFunction(nullptr);
    if (app_started_) {
      WorkflowApp_Uninit();
      NotificationCenter_Uninit();
      Meter_Uninit();
      EventQueue_Flush(nullptr);
      EventQueue_UninitGlobal();
      Thread_Uninit();
    }
  }
  // The workflow application on the main thread's runtime, as the host starts it.
  void StartApp() {
    Thread_Init();
    EventQueue_InitGlobal();
    Meter_Init();
    NotificationCenter_Init();
    WorkflowApp_Init("host");
    app_started_ = true;
  }
  bool app_started_ = false;
  void StoreLine(const char *text) {
    CommandLine_Init(text);
    line_stored_ = true;
  }
  bool line_stored_ = false;
};

TEST_F(SkinAppTest, InstanceIdIsFreshHexAfterEveryShutdown) {
  std::string first = SkinApp_GetInstanceId();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
  EXPECT_EQ(first, SkinApp_GetInstanceId());
  SkinApp_Shutdown();
  std::string second = SkinApp_GetInstanceId();
  EXPECT_TRUE(std::regex_match(second, std::regex("[0-9a-f]{32}"))) << second;
  EXPECT_NE(first, second);
}

TEST_F(SkinAppTest, ContentUrlIsOnePrivateRandomOrigin) {
  std::string url = SkinApp_GetContentUrl();
  EXPECT_TRUE(std::regex_match(url, std::regex("https://[a-z2-7]{32}\\.skin/"))) << url;
  EXPECT_EQ(url, SkinApp_GetContentUrl());

  std::string host = url.substr(8, 32);
  std::string upper = "HTTPS://" + host + ".SKIN/index.html?x=1";
  for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(SkinApp_IsContentUrl((url + "pages/a.html").c_str()));
  EXPECT_TRUE(SkinApp_IsContentUrl(upper.c_str()));
  EXPECT_FALSE(SkinApp_IsContentUrl(("https://" + host + ".skin:8443/").c_str()));
  EXPECT_FALSE(SkinApp_IsContentUrl("https://example.com/"));
  EXPECT_FALSE(SkinApp_IsDevServerUrl(url.c_str()));
  EXPECT_FALSE(SkinApp_IsDevServerUrl("/relative/path"));

  SkinApp_Shutdown();
  EXPECT_NE(url, SkinApp_GetContentUrl());
}

TEST_F(SkinAppTest, DevServerOnlyWithoutAuthentication) {
  StoreLine("host --devserver=http://127.0.0.1:3000/");
  // Authentication on (the default): the option is ignored.
  EXPECT_STREQ(SkinApp_GetDevServerUrl(), "");
  EXPECT_FALSE(SkinApp_IsDevServerUrl("http://127.0.0.1:3000/x"));

  SkinApp_Shutdown();
  Interop_SetAuthenticateEnabledFunction(AuthenticationOff);
  EXPECT_STREQ(SkinApp_GetDevServerUrl(), "http://127.0.0.1:3000");
  EXPECT_TRUE(SkinApp_IsDevServerUrl("http://127.0.0.1:3000/pages/x.html"));
  EXPECT_FALSE(SkinApp_IsDevServerUrl("http://127.0.0.1:3001/"));
  // Read once: a later change of the switch does not change it.
  Interop_SetAuthenticateEnabledFunction(nullptr);
  EXPECT_STREQ(SkinApp_GetDevServerUrl(), "http://127.0.0.1:3000");
}

TEST_F(SkinAppTest, ExpandStringUsesDevServerThenWorkflowMacros) {
  StartApp();
  WorkflowApp_AddMacro("contentUrl", "https://wf.example/");
  WorkflowApp_AddMacro("who", "workflow");
  char out[256];

  // No development server: "contentUrl" is the workflow application's.
  EXPECT_TRUE(SkinApp_ExpandString("{contentUrl}index.html by {who}", out, sizeof(out)));
  EXPECT_STREQ(out, "https://wf.example/index.html by workflow");

  SkinApp_Shutdown();
  StoreLine("host --devserver=http://localhost:8080");
  Interop_SetAuthenticateEnabledFunction(AuthenticationOff);
  EXPECT_TRUE(SkinApp_ExpandString("{CONTENTURL}index.html", out, sizeof(out)));
  EXPECT_STREQ(out, "http://localhost:8080/index.html");
  // Unknown names stay as written.
  EXPECT_TRUE(SkinApp_ExpandString("{nosuchmacro}", out, sizeof(out)));
  EXPECT_STREQ(out, "{nosuchmacro}");

  // A result that does not fit is a failure, never a cut text.
  char small[20];
  EXPECT_FALSE(SkinApp_ExpandString("{contentUrl}index.html", small, sizeof(small)));
  EXPECT_FALSE(SkinApp_ExpandString("a source text far longer than the buffer", small,
                                    sizeof(small)));
  EXPECT_STREQ(small, "");
}

// The data store of the "own" executable: a copy of a small ELF object with
// a ".datastore" section, made the executable module's own path.
class SkinAppDataStoreTest : public SkinAppTest {
protected:
  void SetUp() override {
    if (!Tool_Available("objcopy")) GTEST_SKIP() << "objcopy is not installed";
  }
  void TearDown() override {
    Executable_Uninit();
    SkinAppTest::TearDown();
  }
  void UseExecutable(const std::string &section_content) {
    std::string base = Elf_MakeObject("objcopy", tree_.root(), "base", "elf64-x86-64");
    ASSERT_FALSE(base.empty());
    std::string path = base;
    if (!section_content.empty()) {
      path = tree_.Path("with-store");
      ASSERT_TRUE(Elf_AddSection("objcopy", base, path, ".datastore", section_content));
    }
    ASSERT_TRUE(Executable_SetPath(path.c_str()));
  }
  TempTree tree_;
};

TEST_F(SkinAppDataStoreTest, WithoutKeyThePageGetsTheStoredBytes) {
  const std::string json = R"({"data":{"plan":"pro"},"exp":1})";
  UseExecutable("KVTDATASTORE" + json + std::string(1, '\0'));
  char *buffer = nullptr;
  int32_t length = -1;
  ASSERT_TRUE(SkinApp_ReadDataStore(&buffer, &length));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), json);
  EXPECT_EQ(buffer[length], '\0');
  SkinApp_FreeDataStore(nullptr, &buffer, &length);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(length, 0);
}

TEST_F(SkinAppDataStoreTest, KeyedStoreIsRefusedUntilItCanBeVerified) {
  UseExecutable(std::string("KVTDATASTORE") + "eyJhbGciOi.payload.signature" + std::string(1, '\0'));
  for (const char *key : {"dataStorePublicKey", "certificateStores.datastore"}) {
    SCOPED_TRACE(key);
    Dictionary *config = Dictionary_Create();
    if (String_Equals(key, "dataStorePublicKey"))
      Dictionary_SetString(config, key, "vendor");
    else
      Dictionary_SetStringPath(config, key, "store");
    SkinApp_SetConfig(config);
    Dictionary_Release(&config);
    EXPECT_TRUE(SkinApp_HasDataStoreKey());

    TempTree logs;
    LogCapture capture(logs.Path("log.txt"));
    char *buffer = reinterpret_cast<char *>(1);
    int32_t length = -1;
    EXPECT_FALSE(SkinApp_ReadDataStore(&buffer, &length));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(capture.Count("Failed to authenticate datastore (it is either not a JWS or has expired)"), 1);
  }
  SkinApp_SetConfig(nullptr);
  EXPECT_FALSE(SkinApp_HasDataStoreKey());
}

TEST_F(SkinAppDataStoreTest, NoStoreGivesNothing) {
  UseExecutable("");
  char *buffer = reinterpret_cast<char *>(1);
  int32_t length = -1;
  EXPECT_FALSE(SkinApp_ReadDataStore(&buffer, &length));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(length, 0);
}


// Signed data stores: ES256 tokens from python3-jwt, checked against a key
// store registered in the authentication module's table.
const char kSignTokens[] = R"PY(
import json, sys, time, jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
import base64
key = ec.generate_private_key(ec.SECP256R1())
other = ec.generate_private_key(ec.SECP256R1())
spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                     serialization.PublicFormat.SubjectPublicKeyInfo)
now = int(time.time())
def sign(payload, k=key):
    return jwt.encode(payload, k, algorithm="ES256")
print(base64.b64encode(spki).decode())
print(sign({"data": {"plan": "pro", "seats": 5}, "exp": now + 3600}))
print(sign({"data": [1, "two", {"three": 3}], "nbf": now - 60}))
print(sign({"plan": "basic"}))
print(sign({"data": {"plan": "pro"}, "exp": now - 3600}))
print(sign({"data": {"plan": "pro"}, "nbf": now + 3600}))
print(sign({"data": {"plan": "pro"}}, other))
)PY";

class SkinAppSignedDataStoreTest : public SkinAppDataStoreTest {
protected:
  void SetUp() override {
    SkinAppDataStoreTest::SetUp();
    if (IsSkipped()) return;
    std::string output;
    ASSERT_TRUE(Python_Run(kSignTokens, {}, "", &output));
    size_t start = 0;
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
      lines_.push_back(output.substr(start, end - start));
    ASSERT_EQ(lines_.size(), 7u);
    CertStoreKey *key = CertStoreKey_Create();
    ASSERT_TRUE(CertStoreKey_SetKeyBase64(key, lines_[0].c_str()));
    CertStore *store = CertStoreKey_GetCertStore(key);
    CertStoreKey_Release(&key);
    ASSERT_TRUE(Auth_AddCertStore("vendor", true, store));
    CertStore_Release(&store);
  }
  void TearDown() override {
    Auth_SetEnabled(true);
    Auth_Uninitialize();
    SkinAppDataStoreTest::TearDown();
  }
  static void Configure(const char *key, const char *value) {
    Dictionary *config = Dictionary_Create();
    if (key != nullptr) Dictionary_SetStringPath(config, key, value);
    SkinApp_SetConfig(config);
    Dictionary_Release(&config);
  }
  // What the page gets: the text, or "refused".
  static std::string Read() {
    char *buffer = nullptr;
    int32_t length = 0;
    if (!SkinApp_ReadDataStore(&buffer, &length)) return "refused";
    std::string text(buffer, static_cast<size_t>(length));
    EXPECT_EQ(buffer[length], '\0');
    SkinApp_FreeDataStore(nullptr, &buffer, &length);
    return text;
  }
  std::vector<std::string> lines_; // key, then the tokens of the script in order
};

TEST_F(SkinAppSignedDataStoreTest, ThePageGetsTheDataOfAValidSignedStore) {
  Configure("dataStorePublicKey", "vendor");
  struct Case {
    int token;
    std::string page;
  };
  const Case cases[] = {
      {1, R"({"plan":"pro","seats":5})"},
      {2, R"([1,"two",{"three":3}])"},
      {3, R"({"plan":"basic"})"}, // no "data": the whole payload
      {4, "refused"},             // expired
      {5, "refused"},             // not yet valid
      {6, "refused"},             // signed by another key
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.token);
    UseExecutable("KVTDATASTORE" + lines_[c.token] + std::string(1, '\0'));
    TempTree logs;
    LogCapture capture(logs.Path("log.txt"));
    EXPECT_EQ(Read(), c.page);
    EXPECT_EQ(capture.Count("Failed to authenticate datastore"), c.page == "refused" ? 1 : 0);
    Executable_Uninit();
  }
}

TEST_F(SkinAppSignedDataStoreTest, VerifyFollowsTheKeySourceAndTheSwitch) {
  const std::string valid = lines_[1], expired = lines_[4], foreign = lines_[6];
  auto verify = [](const std::string &token) {
    return SkinApp_VerifyDataStore(nullptr, token.c_str(), static_cast<int32_t>(token.size()));
  };
  Configure(nullptr, nullptr); // no key: accepted as it is
  EXPECT_TRUE(verify("not even a token"));
  Configure("dataStorePublicKey", "vendor");
  EXPECT_TRUE(verify(valid));
  EXPECT_FALSE(verify(expired));
  EXPECT_FALSE(verify(foreign));
  EXPECT_FALSE(verify("not even a token"));
  // The reader gets the payload.
  Dictionary *document = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, document);
  EXPECT_TRUE(SkinApp_VerifyDataStore(json, valid.c_str(), static_cast<int32_t>(valid.size())));
  const char *plan = nullptr;
  EXPECT_TRUE(Dictionary_GetStringPath(Dictionary_Unwrap(document), "data.plan", &plan));
  EXPECT_STREQ(plan, "pro");
  Json_Release(&json);
  Dictionary_Release(&document);
  // A store name the table lacks fails, and so does the workflow
  // application's data-store store while it has none.
  Configure("dataStorePublicKey", "nosuch");
  EXPECT_FALSE(verify(valid));
  Configure("certificateStores.datastore", "vendor");
  EXPECT_FALSE(verify(valid));
  // Switched off, neither the signature nor the claims are tested; the text
  // must still be a JWS.
  Configure("dataStorePublicKey", "vendor");
  Auth_Initialize();
  Auth_SetEnabled(false);
  EXPECT_TRUE(verify(foreign));
  EXPECT_TRUE(verify(expired));
  EXPECT_FALSE(verify("not even a token"));
}

// The key source "certificateStores.datastore": the workflow application's
// data-store store, made from its own configuration ("keyStores" gives the
// key, "certificateStores" names it), checks the data store.
TEST_F(SkinAppSignedDataStoreTest, TheWorkflowApplicationsDataStoreStoreVerifies) {
  StartApp();
  const std::string text = R"({"keyStores": {"datastorekey": ")" + lines_[0] +
                           R"("}, "certificateStores": {"dataStore": ["datastorekey"]}})";
  JSON *json = Json_Create();
  Dictionary *applied = Dictionary_Create();
  Json_SetDictionary(json, applied);
  ASSERT_TRUE(Json_ReadString(json, text.c_str()));
  Json_Release(&json);
  ASSERT_TRUE(WorkflowApp_ApplyConfig(Dictionary_Unwrap(applied)));
  Dictionary_Release(&applied);
  // The skin reads the workflow application's configuration, whose keys
  // compare without case.
  SkinApp_SetConfig(WorkflowApp_GetConfig());
  ASSERT_TRUE(SkinApp_HasDataStoreKey());
  ASSERT_FALSE(Dictionary_HasKey(WorkflowApp_GetConfig(), "dataStorePublicKey"));

  auto verify = [](const std::string &token) {
    return SkinApp_VerifyDataStore(nullptr, token.c_str(), static_cast<int32_t>(token.size()));
  };
  EXPECT_TRUE(verify(lines_[1]));
  EXPECT_TRUE(verify(lines_[3]));
  EXPECT_FALSE(verify(lines_[4])); // expired
  EXPECT_FALSE(verify(lines_[6])); // signed by another key
  EXPECT_FALSE(verify("not even a token"));
  // A payload changed after signing fails.
  std::string changed = lines_[1];
  size_t dot = changed.find('.');
  ASSERT_NE(dot, std::string::npos);
  changed[dot + 2] = changed[dot + 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verify(changed));

  // The page gets the data through the same store.
  UseExecutable("KVTDATASTORE" + lines_[1] + std::string(1, '\0'));
  EXPECT_EQ(Read(), R"({"plan":"pro","seats":5})");
  Executable_Uninit();

  // Without a data-store store in the workflow application the key source
  // still demands one, and nothing verifies.
  ASSERT_TRUE(WorkflowApp_SetDataStoreCertStores(nullptr));
  EXPECT_FALSE(verify(lines_[1]));
  SkinApp_SetConfig(nullptr);
}

} // namespace
