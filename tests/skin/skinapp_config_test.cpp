// The application configuration read from real skin folders: which file
// wins, the engine flags, elevation, refused documents and the required data
// store of a real copy of this program.
#include "skin/skinapp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/auth.h"
#include "core/certstorei.h"
#include "core/certstorekey.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/executable.h"
#include "core/linux/nativeui.h"
#include "skin/skinfile.h"
#include "tests/support/app_runtime.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/message_boxes.h"
#include "tests/support/python_tool.h"
#include "workflow/workflowapp.h"

namespace {

// The host's configuration-loaded step: the skin's document is merged into
// the workflow application's configuration.
void MergeAppConfig(void *context, Dictionary *app_config) {
  // Overwriting lets the skin's values replace the defaults, while keys the skin leaves out keep
  // theirs, as startupWindowConfig does when app.json omits it.
  Dictionary_Merge(static_cast<Dictionary *>(context), app_config, DICTIONARY_MERGE_OVERWRITE);
}

// A skin folder, the workflow application as the host runs it, and a record
// of the message boxes shown.
class SkinAppConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    runtime_ = std::make_unique<AppRuntime>("host");
  }
  // Tears down in the reverse order of use: the callback context registered by Load is the
  // workflow application's configuration, so the skin application is shut down before the runtime
  // goes.
  void TearDown() override {
    SkinApp_Shutdown();
    SkinFile_Unload();
    runtime_.reset();
  }
  // Writes the skin's files and loads the configuration from them.
  bool Load(const std::vector<std::pair<std::string, std::string>> &files) {
    for (const auto &file : files) skin_.Write("skin/" + file.first, file.second);
    // Needed when the list of files is empty, as the skin path must still name an existing folder.
    skin_.MakeDir("skin");
    SkinFile_Unload();
    EXPECT_TRUE(SkinFile_SetSkinPath(skin_.Path("skin").c_str()));
    Dictionary *config = WorkflowApp_GetConfig();
    // The same dictionary serves as the merge target and as the argument of the load, so Text and
    // the engine checks see the merged result.
    SkinApp_SetConfigLoadedCallback(config, MergeAppConfig);
    return SkinApp_LoadConfig(config);
  }
  // The placeholder keeps a key that is absent or not a string apart from one that holds an empty
  // string.
  static std::string Text(const char *key) {
    const char *text = nullptr;
    return Dictionary_GetString(WorkflowApp_GetConfig(), key, &text) ? text : "<none>";
  }
  TempTree skin_;
  MessageBoxRecorder boxes_;
  std::unique_ptr<AppRuntime> runtime_;
};

// Both files are present and disagree. The YAML turns Edge off with a real Boolean, so Edge
// staying on shows that app.yaml was not merged in underneath app.json.
TEST_F(SkinAppConfigTest, JsonWinsAndOnlyBooleansSetTheEngines) {
  ASSERT_TRUE(Load({
      {"app.json", R"({"name": "From Json", "edge": {"enabled": "false"},
                      "ie": {"enabled": false}, "cef": {"enabled": true, "nativeFallback": true}})"},
      {"app.yaml", "name: From Yaml\nedge:\n  enabled: false\n"},
  }));
  EXPECT_EQ(Text("name"), "From Json");
  EXPECT_TRUE(SkinApp_IsEdgeEnabled()); // a string "false" counts as absent
  EXPECT_FALSE(SkinApp_IsIEEnabled());
  EXPECT_TRUE(SkinApp_IsCefEnabled());
  EXPECT_TRUE(SkinApp_IsCefNativeFallback());
  EXPECT_EQ(Text("startupWindowConfig"), "main.json");
  // Starts as true, so the false expected below must have been written by the lookup.
  bool allow_multiple = true;
  EXPECT_TRUE(Dictionary_GetBoolean(WorkflowApp_GetConfig(), "allowMultiple", &allow_multiple));
  EXPECT_FALSE(allow_multiple);
  EXPECT_TRUE(boxes_.boxes().empty());
}

TEST_F(SkinAppConfigTest, YamlAloneIsReadAndDefaultsStay) {
  ASSERT_TRUE(Load({{"app.yaml", "startupWindowConfig: first.yaml\nedge:\n  enabled: false\n"}}));
  EXPECT_EQ(Text("name"), "Kavrel Works Host");
  EXPECT_EQ(Text("startupWindowConfig"), "first.yaml");
  EXPECT_FALSE(SkinApp_IsEdgeEnabled());
  // The file names neither IE nor CEF, so these are the defaults: IE on, CEF and its native
  // fallback off.
  EXPECT_TRUE(SkinApp_IsIEEnabled());
  EXPECT_FALSE(SkinApp_IsCefEnabled());
  EXPECT_FALSE(SkinApp_IsCefNativeFallback());
}

TEST_F(SkinAppConfigTest, CefOptionStandsInForAnAbsentSetting) {
  // The option is set before the load, and the document is an empty object so that no cef setting
  // competes with it. The checks are non-fatal so that the command line, which is shared state, is
  // reset even when one fails.
  CommandLine_Init("host --cef");
  EXPECT_TRUE(Load({{"app.json", "{}"}}));
  EXPECT_TRUE(SkinApp_IsCefEnabled());
  CommandLine_Uninit();
}

// Documents that are no configuration fail with a log line and leave the
// configuration without their content.
TEST_F(SkinAppConfigTest, BrokenDocumentsFailWithALogLine) {
  // Unclosed brackets, 100000 deep: the parser has to give up with an error instead of exhausting
  // the stack.
  std::string nested(100000, '[');
  // Builds ten levels in which each list names the one before it ten times. Level a holds 10
  // items, b stands for 100, and j for 10 to the power of 10 if the aliases were expanded, from a
  // text of well under a kilobyte.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'j'; level++) {
    std::string prev(1, static_cast<char>(level - 1));
    laughs += std::string(1, level) + ": &" + level + " [*" + prev + ", *" + prev + ", *" + prev +
              ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" +
              prev + ", *" + prev + "]\n";
  }
  struct Case {
    const char *what;
    std::string file;
    std::string text;
    // A fragment of the log line that must appear exactly once. For the oversized file it stops
    // after the file name, leaving the rest of the message open.
    std::string line;
  };
  // The long name and the oversized file are both valid JSON, so they fail on limits and not on
  // syntax. The oversized text is a 13-character object padded with spaces to 13 bytes over the
  // maximum.
  const Case cases[] = {
      {"no file", "other.json", "{}", "Unable to open app config"},
      {"garbage", "app.json", "{\"name\": \x01\xff", "Unable to parse app config (app.json)"},
      {"a list", "app.json", "[1, 2]", "Unable to parse app config (app.json)"},
      {"a long name", "app.json", "{\"" + std::string(330, 'k') + "\": 1}",
       "Unable to parse app config (app.json)"},
      {"deep", "app.json", nested, "Unable to parse app config (app.json)"},
      {"alias bomb", "app.yaml", laughs, "Unable to parse app config (app.yaml)"},
      {"yaml garbage", "app.yaml", "a: [b\n c: {", "Unable to parse app config (app.yaml)"},
      {"huge", "app.json", "{\"name\": \"x\"}" + std::string(SKINAPP_MAX_CONFIG_SIZE, ' '),
       "App config too large (app.json"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh log for each case keeps the count from picking up lines of earlier cases.
    TempTree logs;
    LogCapture capture(logs.Path("log.txt"));
    TempTree skin;
    skin.Write("skin/" + c.file, c.text);
    SkinFile_Unload();
    ASSERT_TRUE(SkinFile_SetSkinPath(skin.Path("skin").c_str()));
    Dictionary *config = Dictionary_Create();
    bool called = false;
    // A lambda without captures converts to a plain function pointer, so the flag has to travel
    // through the context argument.
    SkinApp_SetConfigLoadedCallback(&called, [](void *context, Dictionary *) {
      *static_cast<bool *>(context) = true;
    });
    EXPECT_FALSE(SkinApp_LoadConfig(config));
    EXPECT_FALSE(called);
    EXPECT_EQ(capture.Count(c.line), 1);
    // Comes before the release and the end of the iteration, because the callback context points
    // at a local variable of this pass.
    SkinApp_Shutdown();
    Dictionary_Release(&config);
  }
}

// An unprivileged process asked for elevation arranges the elevated restart
// and stops; a non-Boolean setting asks for nothing.
TEST(SkinAppElevationTest, RequiresElevatedSetsTheRestartFlags) {
  TempTree skin;
  skin.Write("strict/app.json", R"({"requiresElevated": true})");
  skin.Write("lenient/app.json", R"({"requiresElevated": "true"})");
  // Opens the folder to the child, which runs without the parent's privileges and has to read the
  // skin inside it.
  chmod(skin.root().c_str(), 0755);
  for (const char *folder : {"strict", "lenient"}) {
    SCOPED_TRACE(folder);
    const std::string path = skin.Path(folder);
    const bool strict = std::string(folder) == "strict";
    // The runtime starts in the child: its threads do not survive a fork.
    int code = RunUnprivileged([&] {
      AppRuntime runtime("host");
      if (!SkinFile_SetSkinPath(path.c_str())) return 10;
      Dictionary *config = WorkflowApp_GetConfig();
      SkinApp_SetConfigLoadedCallback(config, MergeAppConfig);
      bool loaded = SkinApp_LoadConfig(config);
      // The strict skin must fail to load and the lenient one must succeed, so equal values mean
      // the wrong outcome: strict with loaded true returns 11. Both restart flags must then match
      // strict, or the code is 12.
      if (loaded == strict) return 11;
      if (WorkflowApp_GetRestart() != strict || WorkflowApp_GetRestartElevated() != strict)
        return 12;
      return 0;
    });
    EXPECT_EQ(code, 0);
  }
}

// ---- The required data store of a real copy of this program -------------------------------

const char kRoleVariable[] = "KVT_SKINAPP_DATASTORE_ROLE";
// The parent passes the public key and the skin folder to the copy through the environment. The
// role variable does double duty: its presence marks the process as the copy, and its value is the
// page text expected.
const char kKeyVariable[] = "KVT_SKINAPP_DATASTORE_KEY";
const char kSkinVariable[] = "KVT_SKINAPP_DATASTORE_SKIN";

// Signs the data stores with jwcrypto: the public key (DER, base64), then a
// valid store, an expired one and one without "exp" and "nbf".
const char kSignStores[] = R"PY(
import base64, json, time
from jwcrypto import jwk, jws
key = jwk.JWK.generate(kty="EC", crv="P-256")
pem = key.export_to_pem(private_key=False, password=None).decode()
der = "".join(l for l in pem.splitlines() if not l.startswith("-----"))
def sign(payload):
    token = jws.JWS(json.dumps(payload).encode())
    token.add_signature(key, None, json.dumps({"alg": "ES256"}))
    return token.serialize(compact=True)
now = int(time.time())
print(der)
print(sign({"data": {"plan": "pro", "seats": 3}, "exp": now + 3600, "other": "hidden"}))
print(sign({"data": {"plan": "pro"}, "exp": now - 3600}))
print(sign({"data": ["a", 1]}))
)PY";

// What the copy reports through its exit code.
enum DataStoreOutcome : int {
  // These values travel as the process exit status, so they must stay distinct from 127, which the
  // child uses when exec fails.
  kLoadedWithData = 0,
  kLoadedNoData = 1,
  kRefusedMissing = 2,
  kRefusedExpired = 3,
  kSetupFailed = 4,
  kOtherOutcome = 5,
};

// Runs in the copy: its own executable carries the store under test.
int DataStoreRole(const char *expected_page) {
  AppRuntime runtime("host");
  MessageBoxRecorder recorder;
  const std::vector<RecordedBox> &boxes = recorder.boxes();
  if (!Executable_Init()) return kSetupFailed;
  CertStoreKey *key = CertStoreKey_Create();
  bool keyed = CertStoreKey_SetKeyBase64(key, getenv(kKeyVariable));
  CertStore *store = CertStoreKey_GetCertStore(key);
  CertStoreKey_Release(&key);
  // The name must match dataStorePublicKey in the skin's app.json. A failure is kept in the flag
  // instead of returned at once, so that the key and the store are released on both paths.
  keyed = keyed && Auth_AddCertStore("vendor", true, store);
  CertStore_Release(&store);
  if (!keyed || !SkinFile_SetSkinPath(getenv(kSkinVariable))) return kSetupFailed;
  Dictionary *config = WorkflowApp_GetConfig();
  SkinApp_SetConfigLoadedCallback(config, MergeAppConfig);
  if (!SkinApp_LoadConfig(config)) {
    // A refusal must show exactly one error box. Its text is what tells a missing store from an
    // expired one.
    if (boxes.size() != 1 || boxes[0].caption != "Host" ||
        boxes[0].flags != NATIVEUI_MB_ICONERROR)
      return kOtherOutcome;
    if (boxes[0].text == "Host_DataStoreMissing") return kRefusedMissing;
    if (boxes[0].text == "Host_DataStoreExpired") return kRefusedExpired;
    return kOtherOutcome;
  }
  char *buffer = nullptr;
  int32_t length = 0;
  if (!SkinApp_ReadDataStore(&buffer, &length)) return kLoadedNoData;
  // Copied by length before the buffer is freed, so the comparison does not depend on a
  // terminator.
  std::string page(buffer, static_cast<size_t>(length));
  SkinApp_FreeDataStore(nullptr, &buffer, &length);
  SkinApp_Shutdown();
  return page == expected_page ? kLoadedWithData : kOtherOutcome;
}

// gtest sets up environments before it runs tests, so the copy does its work here and exits
// without reaching the test below, which would otherwise fork again. The check is for null and not
// for emptiness, because the refusal cases pass an empty page as the role.
class RoleEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    const char *role = getenv(kRoleVariable);
    if (role != nullptr) _exit(DataStoreRole(role));
  }
};

::testing::Environment *const g_role_environment =
    ::testing::AddGlobalTestEnvironment(new RoleEnvironment);

TEST(SkinAppDataStoreProcessTest, RequiredStoreIsCheckedInTheRunningCopy) {
  if (!Tool_Available("objcopy")) GTEST_SKIP() << "objcopy is not installed";
  std::string output;
  ASSERT_TRUE(Python_Run(kSignStores, {}, "", &output));
  std::vector<std::string> lines;
  size_t start = 0;
  // Takes only lines that end in a newline. The four expected are the public key, the valid store,
  // the expired one and the one without time claims.
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(output.substr(start, end - start));
  ASSERT_EQ(lines.size(), 4u);

  TempTree tree;
  tree.Write("skin/app.json", R"({"requiresDataStore": true, "dataStorePublicKey": "vendor"})");
  char self[1024];
  // readlink adds no terminator, so one byte is held back for the zero written below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';

  struct Case {
    const char *what;
    std::string store;
    std::string page; // what the page gets when it loads
    int outcome;
  };
  // The valid payload also has a member named other, which must not reach the page: only the
  // content of data is expected. A store that is no token at all is refused with the same message
  // as an expired one.
  const Case cases[] = {
      {"valid", lines[1], R"({"plan":"pro","seats":3})", kLoadedWithData},
      {"expired", lines[2], "", kRefusedExpired},
      {"no claims", lines[3], R"(["a",1])", kLoadedWithData},
      {"empty", "", "", kRefusedMissing},
      {"garbage", "not a token at all", "", kRefusedExpired},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string copy = tree.Path(std::string("host-") + c.what);
    // The section holds a marker, the token and a closing zero byte. With an empty store only the
    // marker and the zero remain, which must count as missing.
    ASSERT_TRUE(Elf_AddSection("objcopy", self, copy, ".datastore",
                               "KVTDATASTORE" + c.store + std::string(1, '\0')));
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    // The copy runs as its own process and answers through its exit code.
    pid_t pid = fork();
    // The variables are set in the child alone, so the parent never takes on the role itself. The
    // filter still has to match a test, since gtest skips its environments when there is nothing
    // to run.
    if (pid == 0) {
      setenv(kRoleVariable, c.page.c_str(), 1);
      setenv(kKeyVariable, lines[0].c_str(), 1);
      setenv(kSkinVariable, tree.Path("skin").c_str(), 1);
      execl(copy.c_str(), copy.c_str(), "--gtest_filter=SkinAppDataStoreProcessTest.*", static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A copy killed by a signal has no exit code to compare, so that case stops the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.outcome);
    unlink(copy.c_str());
  }
}

} // namespace
