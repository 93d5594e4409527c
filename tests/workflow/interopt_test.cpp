// The interop-library task types in the workflow application as the program
// runs it: the test tree's plug-in, copied per case, signed the way kernel
// modules are or not, with authentication on and off. What the library saw
// is asked from the library itself; whether it was mapped, from
// /proc/self/maps.
#include "workflow/interopt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/auth.h"
#include "core/interop.h"
#include "core/memstream.h"
#include "core/notification.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/exe_tools.h"
#include "tests/support/module_path.h"
#include "tests/support/pki.h"
#include "tests/support/python_tool.h"
#include "tests/support/tasklib_fixture.h"
#include "tests/support/temp_home.h"
#include "workflow/workflow.h"

namespace {

// Runs InteropLoad and InteropUnload tasks from small YAML workflows and checks them by the text a
// run returns, by the log and by the notifications sent on the way. The fixture's observer turns
// those notifications into Heard entries in one vector, which the tests count or compare in order.
// Signing needs outside tools, so the tests that depend on it skip themselves when the fixture
// could not build its certificates. The authentication switch outlives a test, so the ones that
// change it do so before running a task, and TearDown turns it on again.
struct Heard {
  std::string type;
  std::string notification;
  std::string sender;
  std::string info;
};

// "user" is the fixture's vector, given at registration. The dictionary is turned into text here,
// so an entry does not depend on it afterwards; a null one becomes "-" and a null sender "". It
// returns true for ignored notifications too.
bool Record(void *user, const char *type, const char *notification, const char *sender,
            Dictionary *info) {
  std::string kind = std::string(type) + "." + notification;
  // Other notifications are dropped, so that exact checks such as heard.size() == 2 count only
  // these four kinds.
  if (kind != "Interop.Load" && kind != "Interop.Unload" &&
      kind != "Workflow.RegisterTaskHandlers" && kind != "Workflow.UnregisterTaskHandlers")
    return true;
  static_cast<std::vector<Heard> *>(user)->push_back(
      {type, notification, sender != nullptr ? sender : "", info != nullptr ? TestDict_Describe(info) : "-"});
  return true;
}

struct InteropFixture : ::testing::Test {
  TempHome home;
  TrustStore trust; // outlives the application's references to it
  AppRuntime runtime;
  // Built from runtime and home, so it must stay declared after both: members are initialised in
  // declaration order and destroyed in reverse.
  std::unique_ptr<TaskLibWorkflow> flow = std::make_unique<TaskLibWorkflow>(runtime, home.path());
  // A plain copy of flow's pointer; whoever replaces flow->workflow must set this one as well.
  Workflow *workflow = flow->workflow;
  std::vector<Heard> heard;
  std::string pki;
  bool can_sign = false;
  // A check held in the trust store on its worker, until let go.
  std::atomic<bool> held{false};
  // Atomic because the test's thread sets it while the worker polls it.
  std::atomic<bool> let_go{false};

  void SetUp() override {
    NotificationCenter_AddObserver(nullptr, nullptr, &heard, Record);
    can_sign = Python_HasCryptography() && Tool_Available("openssl");
    if (can_sign) {
      pki = home.Join("pki");
      std::filesystem::create_directories(pki);
      // False also when generation fails, which skips the signing tests instead of failing them.
      can_sign = Pki_Generate(pki, {{.name = "root", .ca = 1, .key_usage = "key_cert_sign"},
                                    {.name = "signer", .issuer = "root", .ca = 0,
                                     .key_usage = "digital_signature",
                                     .eku = "1.3.6.1.5.5.7.3.3"}});
      if (can_sign) {
        trust.Trust(ReadTextFile(pki + "/root.der"));
        // "plugins" is the name the workflows give in "store: plugins".
        Auth_AddCertStore("plugins", true, trust.get());
      }
    }
  }
  void TearDown() override {
    // Comes first: a test that stopped early may have left a worker looping until this is set, and
    // removing the flow could then wait on it.
    let_go = true;
    NotificationCenter_RemoveObserver(nullptr, nullptr, &heard, Record);
    // Reset by hand after the observer is gone, so nothing sent during its destruction reaches
    // "heard".
    flow.reset();
    // The deletion test never sets the switch itself, so it must not inherit "off" from another
    // test.
    Auth_SetEnabled(true);
  }
  // A signed plug-in takes two files: the bare copy "x.so.plain" and the signed "x.so" made from
  // it. A failed signing is recorded but the path is still returned.
  std::string Plugin(const std::string &name, bool sign) {
    std::string plain = home.Join(name + (sign ? ".plain" : ""));
    // The temporary stream closes at the end of this statement, so the whole copy is on disk
    // before it is signed.
    std::ofstream(plain, std::ios::binary) << ReadTextFile(KVT_SAMPLE_PLUGIN);
    if (!sign) return plain;
    std::string path = home.Join(name);
    EXPECT_TRUE(Pki_AppendSignature(pki, plain, path, "signer", {"root"}));
    return path;
  }
  // A failed ASSERT leaves only this helper; the calling test goes on.
  void Load(const std::string &yaml) { ASSERT_TRUE(flow->Load(yaml)); }
  std::string Run(const char *event) { return flow->Run(event); }
  // The option as the loaded library holds it.
  std::string LibraryOption(const char *key) {
    char id[INTEROP_INSTANCE_ID_SIZE + 16] = "";
    // "-" tells a class that could not be created from any JSON reply.
    if (!Interop_CreateObject("Sample.Echo", id, sizeof(id), nullptr, nullptr, nullptr)) return "-";
    MemStream *stream = MemStream_Create();
    MemStream_SetAutoGrow(stream, true);
    std::string call = std::string(R"({"method": "getOption", "key": ")") + key + "\"}";
    Interop_Invoke(id, call.c_str(), stream);
    std::string text(static_cast<size_t>(MemStream_GetLength(stream)), '\0');
    int32_t got = 0;
    if (!text.empty())
      MemStream_PeekAt(stream, 0, text.data(), static_cast<int32_t>(text.size()), &got);
    // Cuts the text to the bytes really copied; an empty reply leaves got at 0.
    text.resize(static_cast<size_t>(got));
    MemStream_Release(&stream);
    Interop_ReleaseInstance(id);
    return text;
  }
  int Count(const char *type, const char *notification) const {
    int count = 0;
    for (const Heard &note : heard) count += note.type == type && note.notification == notification;
    return count;
  }
};

TEST_F(InteropFixture, LoadChecksTheSignatureAndHandsTheLibraryItsOptions) {
  if (!can_sign) GTEST_SKIP() << "python3-cryptography or openssl is missing";
  struct Case {
    const char *name;
    bool sign;
    bool authentication;
    const char *error; // "" when loaded
  };
  const Case cases[] = {
      {"signedOn", true, true, ""},
      {"unsignedOn", false, true, "Interop_Error_Authenticate"},
      {"signedOff", true, false, ""},
      {"unsignedOff", false, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the counts of exactly 1 below hold per case.
    heard.clear();
    Auth_SetEnabled(c.authentication);
    std::string path = Plugin(std::string(c.name) + ".so", c.sign);
    Load(std::string(c.name) + ":\n  type: InteropLoad\n  name: sample\n  store: plugins\n  path: \"" +
         path + "\"\n  level: \"{appLevel}\"\n");
    // The task's level is "{appLevel}", so each case hands its library a different value, such as
    // "signedOn".
    Workflow_AddMacro(workflow, "appLevel", c.name);
    std::string result = Run(c.name);
    ASSERT_EQ(Count("Interop", "Load"), 1);
    // Expected for the refused library as well: the announcement does not depend on the load
    // succeeding.
    ASSERT_EQ(Count("Workflow", "RegisterTaskHandlers"), 1);
    for (const Heard &note : heard) {
      if (note.type == "Interop")
        EXPECT_EQ(note.info, std::string("{successful:") + (c.error[0] == '\0' ? "true" : "false") +
                                 ",name:\"sample\",path:\"" + path + "\"}");
      else
        EXPECT_EQ(note.info, "{interop:\"sample\",canRemote:false}");
    }
    EXPECT_EQ(flow->Logged("Loading interop library (" + path + ") (v"), 1);
    if (c.error[0] == '\0') {
      EXPECT_NE(result.find("successful:true"), std::string::npos) << result;
      EXPECT_TRUE(Module_IsMapped(path));
      // Holds the case's name, not "{appLevel}": the macro was resolved before the option was
      // handed over.
      EXPECT_EQ(LibraryOption("sample.level"), std::string(R"({"returnValue":")") + c.name + "\"}");
      EXPECT_EQ(LibraryOption("sample.path"), R"({"returnValue":null})") << "never handed over";
      EXPECT_EQ(LibraryOption("sample.name"), R"({"returnValue":null})");
      // Gone again, so that the next case's library answers for its class.
      Interop_RemoveInstances(nullptr);
      EXPECT_TRUE(Interop_RemoveLibrary(path.c_str()));
      for (int i = 0; i < 10; i++) runtime.Pass();
    } else {
      EXPECT_NE(result.find(c.error), std::string::npos) << result;
      EXPECT_FALSE(Module_IsMapped(path));
    }
  }
  Interop_RemoveInstances(nullptr);
}

TEST_F(InteropFixture, RelativePathsMissingArgumentsAndUnknownUnloads) {
  Auth_SetEnabled(false);
  Load(R"(relative:
  type: InteropLoad
  name: sample
  path: "relative.so"
noName:
  type: InteropLoad
  path: "/x.so"
noPath:
  type: InteropUnload
  name: sample
unknown:
  type: InteropUnload
  name: sample
  path: "/nowhere/lib.so"
)");
  // Authentication is off, so the failure comes from the load and not from a signature.
  std::string result = Run("relative");
  EXPECT_NE(result.find("Interop_Error_Load"), std::string::npos) << result;
  EXPECT_EQ(Count("Interop", "Load"), 1);
  EXPECT_EQ(Count("Workflow", "RegisterTaskHandlers"), 1);

  result = Run("noName");
  EXPECT_NE(result.find("Task_Error_MissingArg"), std::string::npos) << result;
  EXPECT_EQ(flow->Logged("\"name\" argument not defined"), 1);
  result = Run("noPath");
  EXPECT_NE(result.find("Task_Error_MissingArg"), std::string::npos) << result;
  EXPECT_EQ(flow->Logged("\"path\" argument not defined"), 1);

  // Drops the entries of the runs above, so that the positions checked below belong to this unload
  // alone.
  heard.clear();
  result = Run("unknown");
  EXPECT_NE(result.find("Interop_Error_Unload"), std::string::npos) << result;
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].notification, "UnregisterTaskHandlers") << "announced first";
  EXPECT_EQ(heard[0].info, "{interop:\"sample\",canRemote:false}");
  EXPECT_EQ(heard[1].notification, "Unload");
  EXPECT_EQ(heard[1].info, "{successful:false,name:\"sample\",path:\"/nowhere/lib.so\"}");
}

TEST_F(InteropFixture, ALoadedLibraryUnloads) {
  Auth_SetEnabled(false);
  std::string path = Plugin("unload.so", false);
  Load("load:\n  type: InteropLoad\n  name: sample\n  path: \"" + path +
       "\"\nunload:\n  type: InteropUnload\n  name: sample\n  path: \"" + path + "\"\n");
  EXPECT_NE(Run("load").find("successful:true"), std::string::npos);
  std::string result = Run("unload");
  EXPECT_NE(result.find("successful:true"), std::string::npos) << result;
  bool unloaded = false;
  // The load's entries are in the vector too and its text may also say successful:true, so the
  // name is matched along with it.
  for (const Heard &note : heard)
    unloaded = unloaded || (note.notification == "Unload" &&
                            note.info.find("successful:true") != std::string::npos);
  EXPECT_TRUE(unloaded);
}

// A handler deleted while its signature check still runs on the worker waits
// for the worker before it frees anything (the sanitizer build watches).
TEST_F(InteropFixture, AHandlerDeletedDuringItsCheckJoinsTheWorkerFirst) {
  if (!can_sign) GTEST_SKIP() << "python3-cryptography or openssl is missing";
  std::string path = Plugin("deleted.so", true);
  // Runs on the worker: it reports that the check has begun, then keeps it there.
  trust.on_ask = [this] {
    held = true;
    while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  Load("check:\n  type: InteropLoad\n  name: sample\n  store: plugins\n  path: \"" + path + "\"\n");
  // Queued and not run to its end, so the test has control while the check is held.
  Workflow_QueueEvent(workflow, "check", nullptr, nullptr, nullptr);
  // Held inside the check: a pass that came after a quick check's end would
  // load the library before the handler goes. Let go, it ends on its own
  // while the handler is deleted, with no pass in between to hear it.
  ASSERT_TRUE(runtime.PumpUntil([&] { return held.load(); }));
  EXPECT_EQ(flow->Logged("Loading interop library"), 1);
  // Must precede the removal, since deleting the handler waits for the worker and a held one would
  // never finish.
  let_go = true;
  Workflow_RemoveAllTasks(workflow);
  Workflow_Release(&flow->workflow);
  // A fresh workflow replaces the released one in both pointers, so the passes below and TearDown
  // find a valid object.
  workflow = flow->workflow = TaskLib_NewWorkflow();
  // Gives a late result of the check the chance to arrive; without these passes the count of 0
  // would prove little.
  for (int i = 0; i < 20; i++) runtime.Pass();
  EXPECT_EQ(Count("Interop", "Load"), 0) << "the check never reported into a freed handler";
  EXPECT_FALSE(Module_IsMapped(path));
}

} // namespace
