// The skin's script-class module: which names it resolves, the application
// object's operations, and the "SkinFileExtract" task type it lends to every
// workflow while it is loaded, run inside a real workflow.
#include "skin/skininterop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/apigen.h"
#include "core/interop.h"
#include "core/notification.h"
#include "skin/l10n.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinfileextract.h"
#include "tests/support/app_runtime.h"
#include "tests/support/file_tree.h"
#include "tests/support/method_table.h"
#include "tests/support/skin_fixtures.h"
#include "tests/support/skin_objects.h"
#include "tests/support/tasklib_fixture.h"
#include "tests/support/temp_home.h"
#include "workflow/tasklib.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

// These run at compile time: if the hash function or a method name changes, the build stops here.
// The hash of isAttached is not in this list; it appears in the method table further down.
static_assert(ApiGen_MethodHash("getDataStore") == 0x453A06F7u);
static_assert(ApiGen_MethodHash("openWindow") == 0x4DCD3071u);
static_assert(ApiGen_MethodHash("localizeString") == 0x6753B48Fu);
static_assert(ApiGen_MethodHash("expandString") == 0xA0DCB2FDu);
static_assert(ApiGen_MethodHash("closeAllWindows") == 0x84319CCFu);
static_assert(ApiGen_MethodHash("isMainWindow") == 0xA0156C93u);
static_assert(ApiGen_MethodHash("setRemoveLocalStorage") == 0xB0E06F25u);
static_assert(ApiGen_MethodHash("getRemoveLocalStorage") == 0xE9FD7972u);
static_assert(ApiGen_MethodHash("getLanguage") == 0xC066A330u);
static_assert(ApiGen_MethodHash("setLanguage") == 0xDE491479u);
static_assert(ApiGen_MethodHash("getCountry") == 0xEFFD037Au);
static_assert(ApiGen_MethodHash("setCountry") == 0xC1B822E8u);
static_assert(ApiGen_MethodHash("contentExists") == 0xD4C8DBC8u);

// Creates objects by class name and calls their methods with JSON text, both through SkinObjects,
// as a page would.
class SkinInteropTest : public ::testing::Test {
protected:
  // The flag belongs to the process and not to the fixture, and two of the tests switch it on.
  void TearDown() override { SkinApp_SetRemoveLocalStorage(false); }
  SkinObjects objects_;
};

TEST_F(SkinInteropTest, ResolvesExactlyItsClasses) {
  for (const char *name : {"KVT.TextFileReader", "KVT.TextFileWriter", "KVT.SkinFileExtract",
                           "KVT.DirectorySize", "KVT.HttpRequest"}) {
    // Both ids come from separate creations; an id has 32 characters, and two equal ones would
    // mean that the object was shared.
    std::string first = objects_.Create(name);
    std::string second = objects_.Create(name);
    EXPECT_EQ(first.size(), 32u) << name;
    EXPECT_NE(first, second) << name << ": a fresh object per creation";
  }
  std::string app = objects_.Create("KVT.SkinApp");
  EXPECT_EQ(app, SkinApp_GetInstanceId());
  EXPECT_EQ(objects_.Create("KVT.SkinApp"), app) << "one application object";
  // Names must match exactly. Wrong case in either half, an unknown class or a missing "KVT."
  // gives an empty id.
  for (const char *name : {"kvt.TextFileReader", "KVT.textfilewriter", "KVT.SKINAPP", "KVT.Nothing", "SkinApp"})
    EXPECT_EQ(objects_.Create(name), "") << name;
}

// The rows run in order on one object and build on each other: a getter returns what the setter
// above it stored. Moving rows changes the expected answers.
TEST_F(SkinInteropTest, ApplicationOperations) {
  objects_.skin.Write("pages/index.html", "<html></html>");
  std::string app = objects_.Create("KVT.SkinApp");
  // A full locale sets both halves, whichever setter receives it: setLanguage with "pt-BR" also
  // makes the country BR, and setCountry with "de-AT" also makes the language de. "(failed)"
  // stands for a missing argument, an argument of the wrong type or an unknown method. A missing
  // window configuration is no such failure and answers an empty string.
  struct Case {
    const char *call;
    const char *answer;
  } cases[] = {
      {R"({"method":"getDataStore"})", R"({"returnValue":null})"},
      {R"({"method":"contentExists","path":"pages/index.html"})", R"({"returnValue":true})"},
      {R"({"method":"contentExists","path":"pages/none.html"})", R"({"returnValue":false})"},
      {R"({"method":"contentExists","path":"../outside"})", R"({"returnValue":false})"},
      {R"({"method":"isAttached"})", R"({"returnValue":true})"},
      {R"({"method":"isMainWindow","instance":"nobody"})", R"({"returnValue":false})"},
      {R"({"method":"setRemoveLocalStorage","removeLocalStorage":true})", R"({"returnValue":true})"},
      {R"({"method":"getRemoveLocalStorage"})", R"({"returnValue":true})"},
      {R"({"method":"setLanguage","language":"pt-BR"})", R"({"returnValue":true})"},
      {R"({"method":"getLanguage"})", R"({"returnValue":"pt"})"},
      {R"({"method":"getCountry"})", R"({"returnValue":"BR"})"},
      {R"({"method":"setCountry","country":"de-AT"})", R"({"returnValue":true})"},
      {R"({"method":"getLanguage"})", R"({"returnValue":"de"})"},
      {R"({"method":"getCountry"})", R"({"returnValue":"AT"})"},
      {R"({"method":"expandString","expand":"plain text"})", R"({"returnValue":"plain text"})"},
      {R"({"method":"localizeString","expand":"no such key"})", R"({"returnValue":"no such key"})"},
      {R"({"method":"openWindow","windowConfigPath":"missing.json"})", R"({"returnValue":""})"},
      {R"({"method":"closeAllWindows"})", R"({"returnValue":true})"},
      {R"({"method":"isMainWindow"})", "(failed)"},
      {R"({"method":"setRemoveLocalStorage","removeLocalStorage":"yes"})", "(failed)"},
      {R"({"method":"expandString"})", "(failed)"},
      {R"({"method":"getVersion"})", "(failed)"},
  };
  for (const Case &c : cases) EXPECT_EQ(objects_.Invoke(app, c.call), c.answer) << c.call;
  // Language and country outlive the fixture, so they are cleared by hand.
  SkinApp_SetLanguage("");
  SkinApp_SetCountry("");
}

// Every method hash of the application object reaches its operation when a
// page calls the method, with an answer or effect that only that operation
// gives.
TEST_F(SkinInteropTest, EveryApplicationHashReachesItsOperation) {
  objects_.skin.Write("pages/index.html", "<html></html>");
  // Gives localizeString an answer that differs from its key; for an unknown key it merely returns
  // the key, which would prove little.
  objects_.skin.Write("locale/en.json", R"({"HashGreeting": "Hello"})");
  // Clears the localisation state before the loader is set, so that the texts come from this
  // test's skin and not from an earlier one.
  L10n_Reset();
  L10n_SetLoader(SkinApp_LoadSkinJson);
  std::string app = objects_.Create("KVT.SkinApp");
  // expandString has to replace {AppVersion} with this value, so "v{AppVersion}" becomes "v"
  // followed by the version.
  const std::string version = WORKFLOWAPP_VERSION;
  // Order matters here too. The first isAttached row answers true and then runs its lambda, which
  // unloads the skin, so that the second one answers false. Rows that need the skin, such as
  // contentExists, therefore have to come before it.
  std::vector<MethodCase> cases = {
      {0x453A06F7, "getDataStore", "", R"({"returnValue":null})"},
      {0x4DCD3071, "openWindow", R"("windowConfigPath":"missing.json")", R"({"returnValue":""})"},
      {0xDE491479, "setLanguage", R"("language":"en")", R"({"returnValue":true})"},
      {0xC066A330, "getLanguage", "", R"({"returnValue":"en"})"},
      {0x6753B48F, "localizeString", R"("expand":"HashGreeting")", R"({"returnValue":"Hello"})"},
      {0xA0DCB2FD, "expandString", R"("expand":"v{AppVersion}")",
       R"({"returnValue":"v)" + version + R"("})"},
      {0xC1B822E8, "setCountry", R"("country":"de-AT")", R"({"returnValue":true})"},
      {0xEFFD037A, "getCountry", "", R"({"returnValue":"AT"})"},
      {0xC066A330, "getLanguage", "", R"({"returnValue":"de"})"},
      {0xA0156C93, "isMainWindow", R"("instance":"nobody")", R"({"returnValue":false})"},
      {0xB0E06F25, "setRemoveLocalStorage", R"("removeLocalStorage":true)", R"({"returnValue":true})"},
      {0xE9FD7972, "getRemoveLocalStorage", "", R"({"returnValue":true})"},
      {0xD4C8DBC8, "contentExists", R"("path":"pages/index.html")", R"({"returnValue":true})"},
      {0xF3A5676B, "isAttached", "", R"({"returnValue":true})", [] { SkinFile_Unload(); }},
      {0xF3A5676B, "isAttached", "", R"({"returnValue":false})"},
      {0x84319CCF, "closeAllWindows", "", R"({"returnValue":true})"},
  };
  MethodTable_Run([&](const std::string &json) { return objects_.Invoke(app, json); }, cases);
  // Drops the texts loaded from this skin and then the loader itself, so that later tests do not
  // see them.
  L10n_Reset();
  L10n_SetLoader(nullptr);
  SkinApp_SetLanguage("");
  SkinApp_SetCountry("");
}

// A workflow run by the application, with the skin module loaded.
struct SkinTaskFixture : ::testing::Test {
  TempHome home;
  TempTree skin;
  TempTree disk;
  AppRuntime runtime;
  // Built from runtime and home, so it is declared after them and is destroyed before them.
  std::unique_ptr<TaskLibWorkflow> flow;

  // The skin module has to be registered before the workflow announces itself, because the
  // announcement is the moment at which the module adds SkinFileExtract to that workflow.
  void SetUp() override {
    ASSERT_TRUE(SkinFile_SetSkinPath(skin.root().c_str()));
    ASSERT_NE(SkinInterop_Register("/opt/kvt/skin"), nullptr);
    flow = std::make_unique<TaskLibWorkflow>(runtime, home.path());
    ASSERT_TRUE(Workflow_PostRegisterTaskHandlers(flow->workflow));
  }
  // The workflow goes first, while the skin its tasks read from is still loaded.
  void TearDown() override {
    flow.reset();
    SkinFile_Unload();
  }
};

TEST_F(SkinTaskFixture, ExtractsIntoAFolderUnderTheFilesName) {
  // The source lies in a subdirectory, but only its last component is used in the target:
  // "a/b.txt" becomes "target/b.txt".
  skin.Write("a/b.txt", SkinFixture_Pattern(40000));
  std::string folder = disk.MakeDir("target");
  ASSERT_TRUE(flow->Load("extract:\n  type: SkinFileExtract\n  path: a/b.txt\n  outputPath: \"" +
                         folder + "\"\n"));
  std::string result = flow->Run("extract");
  // The result of a run is text that contains the error codes, so the absence of "Error" stands
  // for success.
  EXPECT_EQ(result.find("Error"), std::string::npos) << result;
  EXPECT_EQ(ReadTextFile(folder + "/b.txt"), SkinFixture_Pattern(40000));
}

TEST_F(SkinTaskFixture, FailuresAddTheirErrors) {
  skin.Write("page.html", "<html></html>");
  // One workflow with four events, each with a single defect: no path, no output path, a file that
  // is not in the skin, and a path that leaves the skin. The last two share one error code.
  ASSERT_TRUE(flow->Load("noPath:\n  type: SkinFileExtract\n  outputPath: /tmp/x\n"
                         "noOutput:\n  type: SkinFileExtract\n  path: page.html\n"
                         "missing:\n  type: SkinFileExtract\n  path: none.html\n  outputPath: \"" +
                         disk.Path("none.html") + "\"\n"
                         "escape:\n  type: SkinFileExtract\n  path: ../../etc/passwd\n  outputPath: \"" +
                         disk.Path("passwd") + "\"\n"));
  struct Case {
    const char *event;
    const char *error;
  } cases[] = {{"noPath", "Task_Error_MissingArg"},
               {"noOutput", "Task_Error_MissingArg"},
               {"missing", "Platform_Error_AccessInvalid"},
               {"escape", "Platform_Error_AccessInvalid"}};
  for (const Case &c : cases) {
    std::string result = flow->Run(c.event);
    EXPECT_NE(result.find(c.error), std::string::npos) << c.event << ": " << result;
  }
  // Each message must appear once: noPath lacks only the path and noOutput only the output path,
  // so neither event may log the other's message.
  EXPECT_EQ(flow->Logged("\"path\" argument not defined"), 1);
  EXPECT_EQ(flow->Logged("\"outputPath\" argument not defined"), 1);
  // A failed extraction must not leave a file behind, not even an empty one.
  EXPECT_FALSE(PathExists(disk.Path("passwd")));
  EXPECT_FALSE(PathExists(disk.Path("none.html")));
}

TEST_F(SkinTaskFixture, TheTypeTablesRowMakesTheSkinsHandler) {
  // Takes away the type that SetUp had the module register, so the run below can succeed only with
  // the handler made from the table's row.
  ASSERT_TRUE(Workflow_PostUnregisterTaskHandlers(flow->workflow));
  const TaskTypeRecord *row = TaskTypeList_FindRecord("SkinFileExtract");
  ASSERT_NE(row, nullptr);
  // The row offers a create function although it is not marked as registered.
  EXPECT_FALSE(row->registered);
  ASSERT_NE(row->create, nullptr);
  // Filled by position: type name, create function, and the shared functions that add and release
  // a reference.
  const TaskInterface record = {"SkinFileExtract", row->create, TaskLib_AddRef, TaskLib_Release};
  ASSERT_TRUE(Workflow_AddTaskType(flow->workflow, &record));
  skin.Write("page.html", "<html></html>");
  ASSERT_TRUE(flow->Load("extract:\n  type: SkinFileExtract\n  path: page.html\n  outputPath: \"" +
                         disk.Path("page.html") + "\"\n"));
  std::string result = flow->Run("extract");
  EXPECT_EQ(result.find("Error"), std::string::npos) << result;
  EXPECT_EQ(ReadTextFile(disk.Path("page.html")), "<html></html>");
}

TEST_F(SkinTaskFixture, UnknownSendersAreIgnored) {
  // An id that names nothing, and one of a tracked object that is no workflow.
  SkinFileExtract *other = SkinFileExtract_Create();
  // The first sender has the form of an id but belongs to no object. The second is the address of
  // a live object of another type, so the module has to examine the kind of object and not merely
  // whether it exists.
  for (const char *sender : {"0123456789abcdef0123456789abcdef", reinterpret_cast<const char *>(other)}) {
    // Fire answers true although no workflow was touched: an unknown sender is no error.
    EXPECT_TRUE(NotificationCenter_Fire("Workflow", "RegisterTaskHandlers", sender, nullptr));
    EXPECT_TRUE(NotificationCenter_Fire("Workflow", "UnregisterTaskHandlers", sender, nullptr));
  }
  // Released only after the loop, since the second sender is this object's address.
  SkinFileExtract_Release(&other);
  skin.Write("page.html", "<html></html>");
  ASSERT_TRUE(flow->Load("extract:\n  type: SkinFileExtract\n  path: page.html\n  outputPath: \"" +
                         disk.Path("page.html") + "\"\n"));
  // Works only if the unregister notifications for the other senders left this workflow's task
  // type in place.
  flow->Run("extract");
  EXPECT_EQ(ReadTextFile(disk.Path("page.html")), "<html></html>") << "the workflow keeps its type";
}

TEST_F(SkinTaskFixture, UnregisteredWorkflowsLoseTheType) {
  ASSERT_TRUE(Workflow_PostUnregisterTaskHandlers(flow->workflow));
  skin.Write("page.html", "<html></html>");
  // Loading still succeeds without the type; the loss shows only when the event runs.
  ASSERT_TRUE(flow->Load("extract:\n  type: SkinFileExtract\n  path: page.html\n  outputPath: \"" +
                         disk.Path("page.html") + "\"\n"));
  flow->Run("extract");
  // The missing output file is the proof. The text returned by Run is not examined here.
  EXPECT_FALSE(PathExists(disk.Path("page.html")));
}

} // namespace
