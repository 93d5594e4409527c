#include "workflow/workflowapp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/analytics.h"
#include "core/auth.h"
#include "core/certstorei.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/log.h"
#include "core/memstream.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/module_path.h"
#include "tests/support/pki.h"
#include "tests/support/python_tool.h"
#include "tests/support/temp_home.h"
#include "tests/support/workflow_harness.h"
#include "workflow/workflow.h"

namespace {

struct Note {
  std::string type;
  std::string notification;
  std::string sender;
  std::string json;
};

std::string ToJson(Dictionary *dict) {
  if (dict == nullptr) return "-";
  JSON *json = Json_Create();
  Json_SetDictionary(json, dict);
  char buffer[8192] = "";
  int32_t written = 0;
  Json_WriteBuffer(json, buffer, sizeof(buffer) - 1, &written);
  Json_Release(&json);
  return std::string(buffer, static_cast<size_t>(written));
}

Dictionary *FromJson(const std::string &text) {
  JSON *json = Json_Create();
  Dictionary *dict = Dictionary_Create();
  Json_SetDictionary(json, dict);
  EXPECT_TRUE(Json_ReadString(json, text.c_str())) << text;
  Json_Release(&json);
  return dict;
}

// The main thread's runtime with a fresh application, a temporary home and a
// journal of the notifications the tests look at.
class WorkflowAppTest : public ::testing::Test {
protected:
  void SetUp() override { Start("host"); }
  void TearDown() override { Stop(); }

  void Start(const char *line) {
    Thread_Init();
    EventQueue_InitGlobal();
    Meter_Init();
    NotificationCenter_Init();
    Interop_Init();
    Auth_Initialize();
    WorkflowApp_Init(line);
    NotificationCenter_AddObserver(nullptr, nullptr, this, Journal);
    started_ = true;
  }
  void Stop() {
    if (!started_) return;
    started_ = false;
    NotificationCenter_RemoveObserver(nullptr, nullptr, this, Journal);
    WorkflowApp_Uninit();
    Auth_Uninitialize();
    Interop_Uninit();
    NotificationCenter_Uninit();
    Meter_Uninit();
    EventQueue_Flush(nullptr);
    EventQueue_UninitGlobal();
    Thread_Uninit();
    Auth_SetEnabled(true);
    Core_SetExitCode(0);
  }
  void Restart(const char *line) {
    Stop();
    Start(line);
  }

  static bool Journal(void *user, const char *type, const char *notification, const char *sender,
                      Dictionary *info) {
    auto *self = static_cast<WorkflowAppTest *>(user);
    self->notes_.push_back({type, notification, sender != nullptr ? sender : "", ToJson(info)});
    return true;
  }
  std::vector<Note> Notes(const std::string &type, const std::string &notification) const {
    std::vector<Note> found;
    for (const Note &note : notes_)
      if (note.type == type && note.notification == notification) found.push_back(note);
    return found;
  }
  void Pump(int passes = 3) {
    for (int i = 0; i < passes; i++) WorkflowApp_Process();
  }
  std::string Option(const char *path) {
    char buffer[4096];
    if (!WorkflowApp_GetOptionString(path, nullptr, buffer, sizeof(buffer))) return "<absent>";
    return buffer;
  }
  std::string Macro(const char *name) {
    char buffer[4096];
    if (!WorkflowApp_ResolveMacro(nullptr, name, nullptr, buffer, sizeof(buffer))) return "<absent>";
    return buffer;
  }
  void Apply(const std::string &json) {
    Dictionary *dict = FromJson(json);
    WorkflowApp_ApplyConfig(Dictionary_Unwrap(dict));
    Dictionary_Release(&dict);
  }
  void Fire(const char *type, const char *notification, const char *sender,
            const std::string &json) {
    Dictionary *dict = json.empty() ? nullptr : FromJson(json);
    NotificationCenter_Fire(type, notification, sender,
                            dict != nullptr ? Dictionary_Unwrap(dict) : nullptr);
    if (dict != nullptr) Dictionary_Release(&dict);
  }

  TempHome home_;
  std::vector<Note> notes_;
  bool started_ = false;
};

// ---- Configuration -----------------------------------------------------------------

TEST_F(WorkflowAppTest, DefaultsReadAsTextAndWeightsAreWidenedFloats) {
  EXPECT_EQ(Option("storage.requests"), "12");
  EXPECT_EQ(Option("STORAGE.Requests"), "12"); // keys ignore ASCII case
  EXPECT_EQ(Option("storage.partialExtension"), ".tarnopartial");
  EXPECT_EQ(Option("webGetPool.maxHostConnections"), "6");
  double weight = 0;
  ASSERT_TRUE(Dictionary_GetFloat64Path(WorkflowApp_GetConfig(), "repository.copyWeight", &weight));
  EXPECT_EQ(weight, static_cast<double>(0.8f));
  EXPECT_NE(weight, 0.8);
  ASSERT_TRUE(Dictionary_GetFloat64Path(WorkflowApp_GetConfig(), "repository.applyWeight", &weight));
  EXPECT_EQ(weight, static_cast<double>(0.12f));
  ASSERT_TRUE(Dictionary_GetFloat64Path(WorkflowApp_GetConfig(), "repository.cleanWeight", &weight));
  EXPECT_EQ(weight, static_cast<double>(0.08f));

  char buffer[32];
  EXPECT_FALSE(WorkflowApp_GetOptionString("no.such", "fallback", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "fallback");
  bool flag = true;
  EXPECT_TRUE(WorkflowApp_GetOptionBool("storage.selfUpdate", true, &flag));
  EXPECT_FALSE(flag);
}

TEST_F(WorkflowAppTest, ContainersReadAsDelimitedLists) {
  Apply(R"({"skin": {"names": ["a", "b"], "pairs": {"x": "1", "on": true}}})");
  EXPECT_EQ(Option("skin.names"), "a,b");
  EXPECT_EQ(Option("skin.pairs"), "x=1,on");
}

TEST_F(WorkflowAppTest, LocalStorageDefaultsUnderUserDataWithTrailingSlash) {
  Apply("{}");
  std::string expected = home_.Join(".local/share/Kavrel Works/");
  EXPECT_EQ(Macro("localStorage"), expected);

  std::string folder = home_.Join("store");
  Apply(R"({"localStorage": ")" + folder + R"("})");
  EXPECT_EQ(Macro("localStorage"), folder + "/");
  // Hidden: left out of a copy without hash-flagged items.
  Dictionary *copy = Dictionary_Create();
  Dictionary_Merge(copy, WorkflowApp_GetMacros(),
                   DICTIONARY_MERGE_OVERWRITE | DICTIONARY_MERGE_SKIP_HASHED);
  EXPECT_FALSE(Dictionary_HasKey(copy, "localStorage"));
  Dictionary_Release(&copy);
}

TEST_F(WorkflowAppTest, AppliedChangesAreAnnouncedAtOnceButNotForwarded) {
  Apply(R"({"storage": {"requests": 20}})");
  auto changed = Notes("Config", "OptionChanged");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].json, R"({"key":"storage.requests","value":"20"})");
  EXPECT_EQ(changed[0].sender, Class_ConvertToInstanceId(WorkflowApp_GetConfig()));
  EXPECT_FALSE(changed[0].sender.empty());
  // Reapplying the same value changes nothing.
  Apply(R"({"storage": {"requests": 20}})");
  EXPECT_EQ(Notes("Config", "OptionChanged").size(), 1u);
}

TEST_F(WorkflowAppTest, MacrosTakeTheLastKeyPartAndDecodeReferences) {
  Apply(R"({"macros": {"a.b": "caf&#233;", "plain": "x"}})");
  EXPECT_EQ(Macro("b"), "caf\xC3\xA9");
  EXPECT_EQ(Macro("PLAIN"), "x");
  EXPECT_EQ(Macro("AppVersion"), "7.2.76");
  char out[64];
  EXPECT_TRUE(WorkflowApp_ResolveMacro(nullptr, "MacroCoalesce", "missing,plain", out, sizeof(out)));
  EXPECT_STREQ(out, "x");
  EXPECT_FALSE(WorkflowApp_ResolveMacro(nullptr, "MacroCoalesce", "missing,other", out, sizeof(out)));
  EXPECT_TRUE(WorkflowApp_ExpandMacros("[{plain}]", out, sizeof(out)));
  EXPECT_STREQ(out, "[x]");
}

TEST_F(WorkflowAppTest, BadValuesAreSkippedAndTheRestApplied) {
  LogCapture log(home_.Join("bad.log"));
  std::string long_path(2000, 'a');
  Apply(R"({"keyStores": {"bad": "not base64!", "number": 5},
            "thumbprintStores": {"none": ["??"]},
            "macros": {"nested": {"x": 1}, "good": "yes"},
            "localStorage": ")" + long_path + R"(",
            "certificateStores": {"interop": ["nosuchstore"]},
            "workflow": {"allowUnsecureWorkflows": true}})");
  EXPECT_EQ(Macro("good"), "yes");
  EXPECT_EQ(Macro("nested"), "<absent>");
  EXPECT_TRUE(WorkflowApp_GetAllowUnsecureWorkflows());
  EXPECT_EQ(Auth_FindCertStore("bad"), nullptr);
  EXPECT_EQ(Auth_FindCertStore("none"), nullptr);
  EXPECT_GE(log.Count("Invalid key for key store (bad)"), 1);
  EXPECT_GE(log.Count("Key store is not a text (number)"), 1);
  EXPECT_GE(log.Count("Option too long (localStorage)"), 1);
}

// ---- Lock directory ------------------------------------------------------------------

TEST_F(WorkflowAppTest, LockDirectoryIsExpandedBeforeItIsErased) {
  std::string lock = home_.Join("locks");
  ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
  ASSERT_TRUE(WriteTextFile(lock + "/held", "x"));
  WorkflowApp_AddMacro("lockRoot", home_.path().c_str());
  Apply(R"({"storage": {"lockDirectory": "{lockRoot}/locks"}})");
  struct stat st {};
  EXPECT_NE(stat(lock.c_str(), &st), 0) << "the expanded folder is erased";
  EXPECT_EQ(Macro("lockDirectory"), lock + "/");
}

TEST_F(WorkflowAppTest, LockDirectoryRefusesRelativeRootAndHome) {
  LogCapture log(home_.Join("lock.log"));
  std::string marker = home_.Join("keep");
  ASSERT_TRUE(WriteTextFile(marker, "x"));
  for (const std::string &path : {std::string("relative_lock"), std::string("/"), home_.path(),
                                  home_.path() + "/..", home_.path() + "/sub/../.."}) {
    Apply(R"({"storage": {"lockDirectory": ")" + path + R"("}})");
    EXPECT_EQ(ReadTextFile(marker), "x") << path;
  }
  EXPECT_GE(log.Count("Refusing to erase lock directory"), 4);
}

TEST(WorkflowAppSelfUpdate, SelfUpdateKeepsItsLockDirectory) {
  TempHome home;
  Thread_Init();
  EventQueue_InitGlobal();
  Meter_Init();
  NotificationCenter_Init();
  WorkflowApp_Init("host --wfselfupdate");
  EXPECT_TRUE(WorkflowApp_IsSelfUpdate());
  std::string lock = home.Join("locks");
  ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
  ASSERT_TRUE(WriteTextFile(lock + "/held", "x"));
  Dictionary *dict = FromJson(R"({"storage": {"lockDirectory": ")" + lock + R"("}})");
  WorkflowApp_ApplyConfig(Dictionary_Unwrap(dict));
  Dictionary_Release(&dict);
  EXPECT_EQ(ReadTextFile(lock + "/held"), "x");
  WorkflowApp_Uninit();
  NotificationCenter_Uninit();
  Meter_Uninit();
  EventQueue_Flush(nullptr);
  EventQueue_UninitGlobal();
  Thread_Uninit();
}

// ---- Stores and JWS -------------------------------------------------------------------

// Documents signed outside the program by python3-jwcrypto: "rs256" with an
// RSA key whose SubjectPublicKeyInfo is "rsa_key" ("other_key" another one),
// "rs256_changed" the same with another payload, and "es256" by a P-256 leaf
// whose x5c chain ends at a CA with the SHA-256 thumbprint "ca_sha256".
const std::string kJwsScript = std::string(kPythonJwsPrelude) + R"(
def b64u(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
def spki(key): return key.public_key().public_bytes(serialization.Encoding.DER,
    serialization.PublicFormat.SubjectPublicKeyInfo)

rsa_key = rsa.generate_private_key(65537, 2048)
other = rsa.generate_private_key(65537, 2048)
token = sign(rsa_key, "RS256", {})
h, p, s = token.split(".")
ca_key = ec.generate_private_key(ec.SECP256R1())
leaf_key = ec.generate_private_key(ec.SECP256R1())
ca = cert("Vendor Root", "Vendor Root", ca_key, ca_key, True)
leaf = cert("Vendor Docs", "Vendor Root", leaf_key, ca_key, False)
print(json.dumps({
    "rsa_key": b64(spki(rsa_key)), "other_key": b64(spki(other)), "rs256": token,
    "rs256_changed": h + "." + b64u(b'{"iss":"mallory"}') + "." + s,
    "es256": sign(leaf_key, "ES256", {"x5c": [b64(der(leaf)), b64(der(ca))]}),
    "ca_sha256": b64(hashlib.sha256(der(ca)).digest())}))
)";

TEST_F(WorkflowAppTest, OutsideDocumentsVerifyWithKeyAndThumbprintStores) {
  std::string text;
  ASSERT_TRUE(Python_Run(kJwsScript, {}, "", &text));
  Dictionary *root = FromJson(text);
  Dictionary *fixture = Dictionary_Unwrap(root);
  auto field = [&](const char *key) {
    const char *value = nullptr;
    EXPECT_TRUE(Dictionary_GetString(fixture, key, &value)) << key;
    return std::string(value != nullptr ? value : "");
  };
  Apply(R"({"keyStores": {"docs": [")" + field("rsa_key").substr(0, 40) + R"(", ")" +
        field("rsa_key").substr(40) + R"("], "others": ")" + field("other_key") +
        R"("}, "thumbprintStores": {"vendor": [")" + field("ca_sha256") + R"("]}})");

  CertStore *docs = Auth_FindCertStore("docs");
  ASSERT_NE(docs, nullptr);
  CertStore_Release(&docs);
  EXPECT_TRUE(WorkflowApp_VerifyAppJws(field("rs256").c_str(), "docs"));
  EXPECT_TRUE(WorkflowApp_VerifyAppJws(field("rs256").c_str(), " docs "));
  // Several stores are asked as a list, which finds keys through certificates.
  EXPECT_TRUE(WorkflowApp_VerifyAppJws(field("es256").c_str(), "docs, vendor"));
  EXPECT_FALSE(WorkflowApp_VerifyAppJws(field("rs256_changed").c_str(), "docs"));
  EXPECT_FALSE(WorkflowApp_VerifyAppJws(field("rs256").c_str(), "others"));
  EXPECT_FALSE(WorkflowApp_VerifyAppJws(field("rs256").c_str(), "nosuchstore"));
  EXPECT_TRUE(WorkflowApp_VerifyAppJws(field("es256").c_str(), "vendor"));
  EXPECT_FALSE(WorkflowApp_VerifyAppJws(field("es256").c_str(), "docs"));
  EXPECT_TRUE(WorkflowApp_VerifyJwsWithKey(field("rs256").c_str(), field("rsa_key").c_str()));
  EXPECT_FALSE(WorkflowApp_VerifyJwsWithKey(field("rs256").c_str(), field("other_key").c_str()));
  EXPECT_FALSE(WorkflowApp_VerifyJwsWithKey(field("rs256").c_str(), "not base64!"));
  EXPECT_FALSE(WorkflowApp_VerifyAppJws("not a document", "docs"));

  Auth_SetEnabled(false);
  EXPECT_TRUE(WorkflowApp_VerifyAppJws(field("rs256_changed").c_str(), "nosuchstore"));
  Auth_SetEnabled(true);
  Dictionary_Release(&root);
}

// ---- Shutdown ---------------------------------------------------------------------------

TEST_F(WorkflowAppTest, ShutdownWaitsForRunningTasksButNotGlobalOnes) {
  Fire("Task", "Start", "task-global", R"({"name": "global"})");
  Fire("Task", "Start", "task-download", R"({"name": "download"})");
  EXPECT_TRUE(WorkflowApp_HasActiveTasks());
  Fire("WorkflowApp", "Shutdown", WorkflowApp_GetInstanceId(), R"({"exitCode": 3})");
  EXPECT_TRUE(WorkflowApp_IsShuttingDown());
  EXPECT_EQ(Core_GetExitCode(), 3);
  Pump();
  EXPECT_EQ(Notes("WorkflowApp", "Shutdown").size(), 1u) << "held while the download runs";

  Fire("Task", "Complete", "task-download", "");
  Pump();
  auto shutdowns = Notes("WorkflowApp", "Shutdown");
  ASSERT_EQ(shutdowns.size(), 2u);
  EXPECT_EQ(shutdowns[1].json, R"({"exitCode":3,"force":true})");
  Pump();
  EXPECT_EQ(Notes("WorkflowApp", "Shutdown").size(), 2u) << "repeated once";
}

TEST_F(WorkflowAppTest, WorkerForwardsOrIgnoresShutdownAndLaterOnesAreIgnored) {
  struct Case {
    const char *info;
    const char *line;
  };
  const Case cases[] = {
      {R"({"exitCode": 4})", "Ignoring shutdown notification locally, forwarding to remote process"},
      {R"({"isRemote": true, "exitCode": 4})", "Ignoring shutdown notification from remote process"},
  };
  for (const Case &c : cases) {
    Restart("host --wfworker");
    LogCapture log(home_.Join("worker.log"));
    ASSERT_TRUE(WorkflowApp_IsWorker());
    Fire("WorkflowApp", "Shutdown", WorkflowApp_GetInstanceId(), c.info);
    EXPECT_EQ(log.Count(c.line), 1) << c.info;
    EXPECT_EQ(Core_GetExitCode(), 0) << "not acted on";
    Fire("WorkflowApp", "Shutdown", WorkflowApp_GetInstanceId(), R"({"canRemote": false, "exitCode": 5})");
    EXPECT_EQ(Core_GetExitCode(), 0) << "later requests are ignored";
    Pump();
  }
}

// ---- Limits and status --------------------------------------------------------------------

TEST_F(WorkflowAppTest, RemoteLimitSetsOnlyTheGivenDirection) {
  ASSERT_TRUE(WorkflowApp_SetRemoteWriteBandwidth(4096));
  Fire("WorkflowApp", "RemoteLimit", "someone", R"({"readBandwidth": 1048576})");
  int32_t read = 0, write = 0;
  MeterRW_GetLimit(WorkflowApp_GetRemoteMeter(), &read, &write);
  EXPECT_EQ(read, 1048576);
  EXPECT_EQ(write, 4096);
  MeterRW_GetLimit(WorkflowApp_GetLocalMeter(), &read, &write);
  EXPECT_EQ(read, -1);
  Fire("WorkflowApp", "LocalLimit", "someone", R"({"writeBandwidth": "fast"})");
  MeterRW_GetLimit(WorkflowApp_GetLocalMeter(), &read, &write);
  EXPECT_EQ(write, -1) << "a text is no limit";
}

TEST_F(WorkflowAppTest, StatusFiresOncePerChange) {
  Pump();
  size_t first = Notes("WorkflowApp", "Status").size();
  EXPECT_EQ(first, 1u);
  Pump(20);
  EXPECT_EQ(Notes("WorkflowApp", "Status").size(), first) << "no change, no status";
  WorkflowApp_SetLocalReadBandwidth(2048);
  // The next refresh is due a second after the last one.
  while (Notes("WorkflowApp", "Status").size() == first) {
    Thread_WaitForWake(50);
    WorkflowApp_Process();
  }
  auto status = Notes("WorkflowApp", "Status");
  ASSERT_EQ(status.size(), first + 1);
  EXPECT_NE(status.back().json.find(R"("localReadBandwidth":2048)"), std::string::npos);
}

// ---- Registries -----------------------------------------------------------------------------

TEST_F(WorkflowAppTest, RegistriesFollowRunnerTasksUpToGlobal) {
  // Global runs A through task ga; A runs B through task ta; B runs C through tb.
  Fire("Task", "Start", "ga", R"({"name": "run", "workflow": "Global"})");
  Fire("WorkflowRun", "Run", "ga", R"({"task": "ga", "workflow": "A"})");
  Fire("Task", "Start", "ta", R"({"name": "run", "workflow": "A"})");
  Fire("WorkflowRun", "Run", "ta", R"({"task": "ta", "workflow": "B"})");
  Fire("Task", "Start", "tb", R"({"name": "run", "workflow": "B"})");
  Fire("WorkflowRun", "Run", "tb", R"({"task": "tb", "workflow": "C"})");
  Fire("Task", "Start", "tc", R"({"name": "work", "workflow": "C"})");

  char out[64];
  ASSERT_TRUE(WorkflowApp_GetTaskWorkflow("tc", false, out, sizeof(out)));
  EXPECT_STREQ(out, "C");
  ASSERT_TRUE(WorkflowApp_GetTaskWorkflow("tc", true, out, sizeof(out)));
  EXPECT_STREQ(out, "A") << "the walk stops below Global";
  EXPECT_FALSE(WorkflowApp_GetTaskWorkflow("unknown", true, out, sizeof(out)));

  EXPECT_TRUE(WorkflowApp_IsTaskInWorkflow("tc", "C", false));
  EXPECT_FALSE(WorkflowApp_IsTaskInWorkflow("tc", "a", false));
  EXPECT_TRUE(WorkflowApp_IsTaskInWorkflow("tc", "a", true));
  EXPECT_FALSE(WorkflowApp_IsTaskInWorkflow("tc", "Z", true));

  EXPECT_TRUE(WorkflowApp_IsWorkflowInside("C", "A"));
  EXPECT_TRUE(WorkflowApp_IsWorkflowInside("C", "b"));
  EXPECT_FALSE(WorkflowApp_IsWorkflowInside("A", "C"));
  EXPECT_FALSE(WorkflowApp_IsWorkflowInside("C", "Unrelated"));

  ASSERT_TRUE(WorkflowApp_FindLastRunWorkflow("B", out, sizeof(out)));
  EXPECT_STREQ(out, "C");
  EXPECT_FALSE(WorkflowApp_FindLastRunWorkflow("C", out, sizeof(out)));

  // The "unload" event of C forgets its runner and its tasks.
  Fire("WorkflowEvent", "Complete", "C", R"({"name": "Unload", "workflow": "C"})");
  EXPECT_FALSE(WorkflowApp_GetTaskWorkflow("tc", false, out, sizeof(out)));
  EXPECT_FALSE(WorkflowApp_IsWorkflowInside("C", "A"));
  // Infos without their keys are ignored.
  Fire("WorkflowRun", "Run", "x", R"({"task": 5})");
  Fire("Task", "Start", "nameless", "");
  EXPECT_FALSE(WorkflowApp_GetTaskWorkflow("nameless", false, out, sizeof(out)));
}

TEST_F(WorkflowAppTest, AnEndedEventForgetsItsManyTasksAndNoOthers) {
  // Enough tasks that the task index grows several times; the two
  // workflows' starts interleave, and some ids start in P first, then in Q.
  const int kTasks = 3000;
  auto start = [&](const std::string &task, const char *workflow) {
    Fire("Task", "Start", task.c_str(),
         std::string(R"({"name": "work", "workflow": ")") + workflow + R"("})");
  };
  for (int i = 0; i < kTasks; i++) {
    start("p" + std::to_string(i), "P");
    start("q" + std::to_string(i), "Q");
    if (i % 30 == 0) start("s" + std::to_string(i), "P");
  }
  for (int i = 0; i < kTasks; i += 30) start("s" + std::to_string(i), "Q");
  char out[64];
  ASSERT_TRUE(WorkflowApp_GetTaskWorkflow("s0", false, out, sizeof(out)));
  EXPECT_STREQ(out, "Q") << "the last start names the workflow";

  Fire("WorkflowEvent", "Complete", "P", R"({"name": "run", "workflow": "P"})");
  int left_p = 0, left_q = 0, left_s = 0;
  for (int i = 0; i < kTasks; i++) {
    left_p += WorkflowApp_GetTaskWorkflow(("p" + std::to_string(i)).c_str(), false, out, sizeof(out));
    if (WorkflowApp_GetTaskWorkflow(("q" + std::to_string(i)).c_str(), false, out, sizeof(out))) {
      left_q++;
      EXPECT_STREQ(out, "Q");
    }
    if (i % 30 == 0)
      left_s += WorkflowApp_GetTaskWorkflow(("s" + std::to_string(i)).c_str(), false, out, sizeof(out));
  }
  EXPECT_EQ(left_p, 0);
  EXPECT_EQ(left_q, kTasks);
  EXPECT_EQ(left_s, 0) << "an ended workflow forgets its ids wherever they ran last";

  // Q's ids are still found after P's went, and go with Q's end; a new start
  // of an old id is mapped again.
  Fire("WorkflowEvent", "Complete", "Q", R"({"name": "run", "workflow": "Q"})");
  EXPECT_FALSE(WorkflowApp_GetTaskWorkflow("q0", false, out, sizeof(out)));
  EXPECT_FALSE(WorkflowApp_GetTaskWorkflow(("q" + std::to_string(kTasks - 1)).c_str(), false, out,
                                           sizeof(out)));
  start("p7", "Q");
  ASSERT_TRUE(WorkflowApp_GetTaskWorkflow("p7", false, out, sizeof(out)));
  EXPECT_STREQ(out, "Q");
}

// ---- Expired logs ------------------------------------------------------------------------------

TEST_F(WorkflowAppTest, ExpiredPerDayLogsGoYoungerAndOtherFilesStay) {
  std::string dir = home_.Join("logs");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  Restart("host --maxdays=0x2");
  struct File {
    std::string name;
    int days_old;
    bool gone;
  };
  const File files[] = {
      {"host-2020-01-01.log", 5, true},
      {"host-2020-01-02.log", 3, true},
      {"host-2020-01-03.log", 1, false},
      {"host.log.bak", 9, false},
      {"other-2020.log", 9, false},
  };
  for (const File &f : files) {
    std::string path = dir + "/" + f.name;
    ASSERT_TRUE(WriteTextFile(path, "x"));
    struct timespec times[2] {};
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - f.days_old * 86400;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  Debug_SetFlags(DEBUG_FLAG_FILE | DEBUG_FLAG_COMMIT | DEBUG_FLAG_PERDAY);
  Log_Open(Log_Get(), "host --perday", (dir + "/host.log").c_str(), LOG_DEBUG);
  EXPECT_TRUE(WorkflowApp_RemoveExpiredLogs());
  Debug_SetFlags(0);
  Log_Open(Log_Get(), "", nullptr, LOG_DEBUG);
  for (const File &f : files) {
    struct stat st {};
    EXPECT_EQ(stat((dir + "/" + f.name).c_str(), &st) != 0, f.gone) << f.name;
  }
}

TEST_F(WorkflowAppTest, ExpiredLogsNeedPerDayAndANumber) {
  EXPECT_FALSE(WorkflowApp_RemoveExpiredLogs()) << "no maxdays";
  Restart("host --maxdays=soon");
  Debug_SetFlags(DEBUG_FLAG_PERDAY);
  EXPECT_FALSE(WorkflowApp_RemoveExpiredLogs());
  Debug_SetFlags(0);
  Restart("host --maxdays=2");
  EXPECT_FALSE(WorkflowApp_RemoveExpiredLogs()) << "per-day logging is off";
}

// ---- Plug-ins ------------------------------------------------------------------------------------

bool IsMapped(const std::string &path) { return Module_IsMapped(path); }

class WorkflowAppPluginTest : public WorkflowAppTest {
protected:
  // A copy of the test tree's plug-in under its own name, so that each case
  // sees its own mapping.
  std::string CopyPlugin(const std::string &name) {
    std::string path = home_.Join(name);
    std::string bytes = ReadBinary(KVT_SAMPLE_PLUGIN);
    EXPECT_FALSE(bytes.empty());
    EXPECT_TRUE(WriteBinary(path, bytes));
    return path;
  }
  static std::string ReadBinary(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool WriteBinary(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out);
  }
  // Pumps as the main loop does until the load is reported.
  std::vector<Note> LoadReported() {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Notes("Interop", "Load").empty() && std::chrono::steady_clock::now() < limit) {
      WorkflowApp_Process();
      Thread_WaitForWake(1);
    }
    return Notes("Interop", "Load");
  }
  std::string Invoke(const std::string &id, const std::string &json) {
    MemStream *stream = MemStream_Create();
    MemStream_SetAutoGrow(stream, true);
    Interop_Invoke(id.c_str(), json.c_str(), stream);
    std::string text(static_cast<size_t>(MemStream_GetLength(stream)), '\0');
    int32_t got = 0;
    if (!text.empty())
      MemStream_PeekAt(stream, 0, text.data(), static_cast<int32_t>(text.size()), &got);
    text.resize(static_cast<size_t>(got));
    MemStream_Release(&stream);
    return text;
  }
};

TEST_F(WorkflowAppPluginTest, LoadedWithoutCheckWhileAuthenticationIsOff) {
  Auth_SetEnabled(false);
  std::string path = CopyPlugin("open.so");
  ASSERT_TRUE(WorkflowApp_LoadInterop("sample", path.c_str()));
  auto loads = LoadReported();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].json, R"({"successful":true,"name":"sample","path":")" + path + R"("})");
  EXPECT_EQ(loads[0].sender, WorkflowApp_GetInstanceId());
  EXPECT_TRUE(IsMapped(path));
  Pump();
  EXPECT_EQ(WorkflowApp_GetPendingInteropCount(), 0) << "the done record is freed by a later step";

  // An applied configuration is not forwarded; a later direct change is.
  char id[INTEROP_INSTANCE_ID_SIZE + 16] = "";
  ASSERT_TRUE(Interop_CreateObject("Sample.Echo", id, sizeof(id), nullptr, nullptr, nullptr));
  Apply(R"({"sample": {"level": 3}})");
  EXPECT_EQ(Invoke(id, R"({"method": "getOption", "key": "sample.level"})"),
            R"({"returnValue":null})");
  ASSERT_TRUE(Dictionary_SetInt64Path(WorkflowApp_GetConfig(), "sample.level", 7));
  EXPECT_EQ(Invoke(id, R"({"method": "getOption", "key": "sample.level"})"),
            R"({"returnValue":"7"})");
  Interop_RemoveInstances(nullptr);
}

TEST_F(WorkflowAppPluginTest, UnsignedLibraryIsRefusedAndNeverMapped) {
  ASSERT_TRUE(Authenticate_Enabled());
  std::string path = CopyPlugin("unsigned.so");
  ASSERT_TRUE(WorkflowApp_LoadInterop("sample", path.c_str()));
  auto loads = LoadReported();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].json, R"({"successful":false,"name":"sample","path":")" + path + R"("})");
  EXPECT_FALSE(IsMapped(path));
}

// Plug-ins signed the way kernel modules are (a detached CMS and its trailer
// appended to the ELF), checked against the interop store the configuration
// names: a store that trusts a throw-away root.
class WorkflowAppSignedPluginTest : public WorkflowAppPluginTest {
protected:
  void SetUp() override {
    WorkflowAppPluginTest::SetUp();
    if (!Python_HasCryptography() || !Tool_Available("openssl"))
      GTEST_SKIP() << "python3-cryptography or openssl is missing";
    pki_ = tree_.MakeDir("pki");
    ASSERT_TRUE(Pki_Generate(pki_, {
                                       {.name = "root", .ca = 1, .key_usage = "key_cert_sign"},
                                       {.name = "signer", .issuer = "root", .ca = 0,
                                        .key_usage = "digital_signature",
                                        .eku = "1.3.6.1.5.5.7.3.3"},
                                   }));
    trust_.Trust(ReadBinary(pki_ + "/root.der"));
    ASSERT_TRUE(Auth_AddCertStore("plugins", true, trust_.get()));
    Apply(R"({"certificateStores": {"interop": ["plugins"]}})");
  }
  // A signed copy of the test tree's plug-in.
  std::string SignedPlugin(const std::string &name) {
    std::string plain = CopyPlugin(name + ".plain");
    std::string path = home_.Join(name);
    EXPECT_TRUE(Pki_AppendSignature(pki_, plain, path, "signer", {"root"}));
    return path;
  }

  TempTree tree_;
  std::string pki_;
  TrustStore trust_; // outlives the application's references (freed after TearDown)
};

TEST_F(WorkflowAppSignedPluginTest, SignedLibraryIsCheckedThenLoaded) {
  ASSERT_TRUE(Authenticate_Enabled());
  std::string path = SignedPlugin("signed.so");
  ASSERT_TRUE(WorkflowApp_LoadInterop("sample", path.c_str()));
  auto loads = LoadReported();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].json, R"({"successful":true,"name":"sample","path":")" + path + R"("})");
  EXPECT_TRUE(IsMapped(path));
  EXPECT_GT(trust_.asked(), 0) << "the check asked the configured interop store";
  Pump();
  EXPECT_EQ(WorkflowApp_GetPendingInteropCount(), 0);
}

TEST_F(WorkflowAppSignedPluginTest, ChangedSignedLibraryIsRefusedAndNeverMapped) {
  std::string path = SignedPlugin("changed.so");
  std::string bytes = ReadBinary(path);
  ASSERT_FALSE(bytes.empty());
  bytes[bytes.size() / 3] ^= 0x01; // inside the signed bytes
  ASSERT_TRUE(WriteBinary(path, bytes));
  ASSERT_TRUE(WorkflowApp_LoadInterop("sample", path.c_str()));
  auto loads = LoadReported();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].json, R"({"successful":false,"name":"sample","path":")" + path + R"("})");
  EXPECT_FALSE(IsMapped(path));
}

TEST_F(WorkflowAppPluginTest, RelativePathsAreRefused) {
  Auth_SetEnabled(false);
  EXPECT_FALSE(WorkflowApp_LoadInterop("sample", "open.so"));
  auto loads = Notes("Interop", "Load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].json, R"({"successful":false,"name":"sample","path":"open.so"})");
}

// ---- Task analytics --------------------------------------------------------------------------------

// Real tasks of a real workflow, with the application attached.
class WorkflowAppTaskTest : public ::testing::Test {
protected:
  void SetUp() override {
    Meter_Init();
    WorkflowApp_Init("host");
    TaskTypeList_Add(WorkflowApp_GetTaskTypeList(), false, &kProbeTaskType);
    Analytics_SetEnabled(false); // queued, never sent
    workflow_ = Workflow_Create();
  }
  void TearDown() override {
    Workflow_Release(&workflow_);
    harness_.Pass();
    WorkflowApp_Uninit();
    Meter_Uninit();
  }
  std::string QueuedEvents() {
    Dictionary *list = Dictionary_Create();
    Analytics_MoveQueued(list);
    std::string text = ToJson(list);
    Dictionary_Release(&list);
    return text;
  }

  WorkflowHarness harness_;
  Workflow *workflow_ = nullptr;
};

TEST_F(WorkflowAppTaskTest, CompletedTasksAreReportedWithoutSecretsOrHiddenItems) {
  const char document[] = R"({
    "fetch": {"type": "Probe", "report": "done",
              "url": "https://user:hunter2@example.test/x",
              "headers": {"Authorization": "Bearer tok1", "X-Trace": "t"},
              "cookies": "sid=cookie1", "#hiddenArg": "h1", "password": "pw1"},
    "#quiet": {"type": "Probe"}
  })";
  ASSERT_TRUE(Workflow_LoadJson(workflow_, document, sizeof(document) - 1, false));
  RunEventToEnd(harness_, workflow_, "fetch");
  RunEventToEnd(harness_, workflow_, "quiet");
  std::string events = QueuedEvents();
  EXPECT_NE(events.find(R"("taskName":"fetch")"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("cancelled":false,"successful":true)"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("elapsedTime":)"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("probe":"done")"), std::string::npos) << "the status copy" << events;
  EXPECT_EQ(events.find("quiet"), std::string::npos) << "private tasks are not reported";
  for (const char *secret : {"hunter2", "tok1", "cookie1", "pw1", "h1"})
    EXPECT_EQ(events.find(secret), std::string::npos) << secret << " in " << events;
  EXPECT_NE(events.find("[redacted]"), std::string::npos);
  EXPECT_NE(events.find(R"("X-Trace":"[redacted]")"), std::string::npos)
      << "every header value goes";
}

// ---- Settings ------------------------------------------------------------------------------------

TEST_F(WorkflowAppTest, RestartArgumentsAppendWithinTheirBuffer) {
  EXPECT_TRUE(WorkflowApp_AppendRestartArgument("--one"));
  EXPECT_TRUE(WorkflowApp_AppendRestartArgument("--two"));
  EXPECT_STREQ(WorkflowApp_GetRestartArguments(), "--one --two");
  EXPECT_EQ(Macro("RestartArguments"), "--one --two");
  std::string huge(5000, 'x');
  WorkflowApp_AppendRestartArgument(huge.c_str());
  EXPECT_STREQ(WorkflowApp_GetRestartArguments(), "--one --two");
  EXPECT_FALSE(WorkflowApp_SetRestartPath(huge.c_str()));
  EXPECT_TRUE(WorkflowApp_ImplodeSelf());
  EXPECT_NE(std::string(WorkflowApp_GetImplodePath()).find("workflow_workflowapp_test"),
            std::string::npos);
}

bool SubmitHook(WebRequest *) { return true; }
bool RemoveHook(WebRequest *) { return true; }

TEST_F(WorkflowAppTest, WebRequestHooksComeInPairsAndTextsRoundTrip) {
  EXPECT_FALSE(WorkflowApp_SetWebRequestHooks(SubmitHook, nullptr));
  EXPECT_FALSE(WorkflowApp_SetWebRequestHooks(nullptr, RemoveHook));
  EXPECT_TRUE(WorkflowApp_SetWebRequestHooks(SubmitHook, RemoveHook));
  EXPECT_TRUE(WorkflowApp_SetWebRequestHooks(nullptr, nullptr));

  char out[64];
  ASSERT_TRUE(WorkflowApp_Entitize("caf\xC3\xA9", out, sizeof(out)));
  EXPECT_STREQ(out, "caf&#233;");
  char back[64];
  ASSERT_TRUE(WorkflowApp_Unentitize(out, back, sizeof(back)));
  EXPECT_STREQ(back, "caf\xC3\xA9");

  LogCapture log(home_.Join("print.log"));
  EXPECT_TRUE(WorkflowApp_PrintLine("from a page\n"));
  EXPECT_EQ(log.Count("from a page"), 1);
  EXPECT_NE(WorkflowApp_GetXCacheStats(), nullptr);
}

} // namespace
