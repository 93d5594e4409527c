// The main road end to end, headless: a signed workflow added by URL and
// served by python's http.server on 127.0.0.1, driven by the workflow
// manager through load and state, installed on request with the system kept
// awake and its progress reported, then unloaded with everything it held.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "core/auth.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "tests/support/app_runtime.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/python_tool.h"
#include "tests/support/temp_home.h"
#include "workflow/task.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmgr.h"

namespace {

// "state" finds nothing installed; "install" reports half its progress, then
// waits for the test to finish it.
const char kDocument[] = R"({
  "load": {"type": "Probe"},
  "state": {"type": "Probe", "addError": "Application_NotInstalled"},
  "install": {"type": "Probe", "progress": 0.5, "mode": "wait"},
  "uninstall": {"type": "Probe"},
  "repair": {"type": "Probe"},
  "launch": {"type": "Probe"},
  "unload": {"type": "Probe"}
})";

// One notification as Journal saw it. It holds copies as text, so it can be read long after the
// callback's pointers have gone.
struct Note {
  std::string type;
  std::string notification;
  std::string sender;
  std::string info;
};

// Runs the workflow manager inside an AppRuntime and journals what it announces. Tests start
// something, pump until a note or a progress value appears, and then check the notes.
class MainRoadTest : public ::testing::Test {
protected:
  void SetUp() override {
    app_.emplace();
    // Ties the manager to the runtime's steps, so that pumping the application also moves the
    // workflows on.
    app_->after_app_step = [] { WorkflowManager_Process(); };
    // Holds its "lock" until standard input closes, like the real command.
    inhibit_log_ = home_.Join("inhibit.log");
    std::string inhibitor = home_.Join("inhibit.sh");
    WriteTextFile(inhibitor, "#!/bin/sh\necho start >> '" + inhibit_log_ +
                                 "'\ncat > /dev/null\necho stop >> '" + inhibit_log_ + "'\n");
    // The script is started by its path and therefore needs the execute bit.
    chmod(inhibitor.c_str(), 0755);
    const char *argv[] = {inhibitor.c_str(), nullptr};
    // Set before anything can ask for the system to stay awake, so the script runs in place of the
    // real command and its log shows when the lock was held.
    Platform_SetServiceCommand(PLATFORM_COMMAND_INHIBIT, argv);
    WorkflowManager_Init();
    WorkflowManager_SetTickInterval(0);
    WorkflowManager_SetStatusInterval(0);
    // Null for type and notification observes everything. TearDown has to pass the same arguments
    // to take the observer off again.
    NotificationCenter_AddObserver(nullptr, nullptr, this, Journal);
  }
  // The observer goes first, so nothing is journaled during shutdown. Sleep prevention ends before
  // the command is reset, and the runtime goes last because the manager runs inside it.
  void TearDown() override {
    NotificationCenter_RemoveObserver(nullptr, nullptr, this, Journal);
    WorkflowManager_Uninit();
    Platform_SetPreventSleep(false);
    Platform_SetServiceCommand(PLATFORM_COMMAND_INHIBIT, nullptr);
    app_.reset();
  }

  // Static because the centre takes a plain function; the test object comes back through user. A
  // missing sender is kept as "" and a missing info as "-".
  static bool Journal(void *user, const char *type, const char *notification, const char *sender,
                      Dictionary *info) {
    static_cast<MainRoadTest *>(user)->notes_.push_back(
        {type, notification, sender != nullptr ? sender : "",
         info != nullptr ? TestDict_Describe(info) : "-"});
    return true;
  }
  // Keeps the order of arrival, so back() on the result is the newest note.
  std::vector<Note> Notes(const char *type, const char *notification) const {
    std::vector<Note> found;
    for (const Note &note : notes_)
      if (note.type == type && note.notification == notification) found.push_back(note);
    return found;
  }
  // The latest status names this workflow's offers as given.
  bool Offers(const std::string &workflow_id, const std::string &offers) const {
    std::vector<Note> status = Notes("WorkflowManager", "Status");
    // The description is searched for the id, a colon and the list, for example abc:["install"].
    // Earlier status notes don't count, so an offer that has been withdrawn can't satisfy a wait.
    return !status.empty() &&
           status.back().info.find(workflow_id + ":" + offers) != std::string::npos;
  }
  bool PumpUntil(const std::function<bool()> &done) { return app_->PumpUntil(done); }
  std::string Dump() const {
    std::string text;
    // Leaves out the task status notes and cuts each info to 300 characters to keep a failure
    // message readable.
    for (const Note &note : notes_)
      if (note.type != "Task" || note.notification != "Status")
        text += note.type + "/" + note.notification + " " + note.info.substr(0, 300) + "\n";
    return text;
  }
  // Names of the events that started, in order.
  std::vector<std::string> Events() const {
    std::vector<std::string> names;
    for (const Note &note : Notes("WorkflowEvent", "Start")) {
      size_t at = note.info.find("name:\"");
      // The text name:" is 6 characters long. Found at 10 with the closing quote at 20, it gives
      // 20 - 10 - 6 = 4 characters from position 16, such as "load".
      if (at != std::string::npos)
        names.push_back(note.info.substr(at + 6, note.info.find('"', at + 6) - at - 6));
    }
    return names;
  }
  // Serves the document (signed when asked) and configures its key.
  std::string Serve(bool signed_document) {
    // An empty return value means that signing or the server failed to work; the callers then skip
    // the test.
    std::string body = kDocument;
    std::string key;
    if (signed_document) {
      std::string token;
      if (!Python_SignJws(kDocument, &token, &key)) return "";
      body = token;
    }
    mkdir(home_.Join("site").c_str(), 0755);
    WriteTextFile(home_.Join("site/wf.json"), body);
    // A port of zero means that the server isn't running yet. The document is written before this,
    // so it is there for the first request.
    if (!server_.port() && !Python_StartFileServer(&server_, home_.Join("site"))) return "";
    // The key is filled in by signing only, so an unsigned document leaves the stores alone.
    if (!key.empty()) {
      // The key goes into the store "vendor", and "app" names that store in its list. The
      // dictionary belongs to this function and is released once the configuration has been
      // applied.
      Dictionary *config = TestDict_Parse(
          (R"({"keyStores": {"vendor": ")" + key + R"("}, "certificateStores": {"app": ["vendor"]}})")
              .c_str());
      WorkflowApp_ApplyConfig(Dictionary_Unwrap(config));
      Dictionary_Release(&config);
    }
    return server_.Url("/wf.json");
  }

  // Members are destroyed from the last to the first, so the server is gone before the folder it
  // serves from.
  TempHome home_;
  PythonServer server_;
  std::string inhibit_log_;
  std::vector<Note> notes_;
  std::optional<AppRuntime> app_;
};

// Filled by OnAdded. The count is kept so that a test can tell one answer from several.
struct AddAnswer {
  int calls = 0;
  std::string workflow_id;
  std::string info;
};

// The sender of the answer is the id of the new workflow. Both texts are copied, since the
// dictionary is only borrowed for the call.
bool OnAdded(void *user, Dictionary *dict) {
  AddAnswer *answer = static_cast<AddAnswer *>(user);
  answer->calls++;
  const char *sender = nullptr;
  if (Dictionary_GetString(dict, "sender", &sender) && sender != nullptr) answer->workflow_id = sender;
  answer->info = TestDict_Describe(dict);
  return true;
}

bool OnUnloaded(void *user, Dictionary *) {
  (*static_cast<int *>(user))++;
  return true;
}

TEST_F(MainRoadTest, SignedWorkflowIsAddedCheckedInstalledAndUnloaded) {
  std::string url = Serve(true);
  if (url.empty()) GTEST_SKIP() << "python3 with jwcrypto is missing";
  // Taken after Serve, so the key store set up there is part of the baseline and only what the
  // workflow allocates is measured.
  int64_t baseline = Memory_GetBlockCount();

  // 1. Added by URL: the answer names the run's workflow.
  AddAnswer added;
  ASSERT_TRUE(WorkflowManager_AddWorkflowUrl(url.c_str(), &added, OnAdded));
  ASSERT_TRUE(PumpUntil([&] { return added.calls > 0; }));
  EXPECT_EQ(added.calls, 1);
  // The rest of the test looks things up by this id, so a wrong one ends the test here.
  ASSERT_EQ(added.workflow_id.size(), 32u) << added.info;
  const std::string id = added.workflow_id;

  // 2. Load, then "state" from the queue; nothing installed: install is offered.
  ASSERT_TRUE(PumpUntil([&] { return Offers(id, "[\"install\"]"); })) << Dump();
  EXPECT_EQ(Events(), (std::vector<std::string>{"load", "state"}));
  EXPECT_TRUE(Notes("WorkflowManager", "Activate").empty()); // "state" keeps nobody awake

  // 3. Install on request: awake while it runs, progress 50 then 100.
  ASSERT_TRUE(WorkflowManager_QueueAvailableTask("install", id.c_str()));
  // The document's 0.5 shows as 50, and "mode": "wait" holds the task there until the test
  // completes it.
  ASSERT_TRUE(PumpUntil([&] { return WorkflowManager_GetOverallProgress() == 50; }));
  EXPECT_EQ(Notes("WorkflowManager", "Activate").size(), 1u);
  EXPECT_TRUE(WorkflowManager_IsActive());
  // The inhibitor is a child of its own; it writes when it has started.
  EXPECT_TRUE(PumpUntil([&] { return ReadTextFile(inhibit_log_) == "start\n"; }));
  std::vector<Note> starts = Notes("Task", "Start");
  std::string install_task;
  // The sender of a task's "Start" note is the task's instance id, which leads to the object
  // itself.
  for (const Note &note : starts)
    if (note.info.find("name:\"install\"") != std::string::npos) install_task = note.sender;
  Task *task = static_cast<Task *>(Class_ConvertFromInstanceId(install_task.c_str()));
  ASSERT_NE(task, nullptr);
  // The remaining progress is reported and seen as 100 before the task completes, so the status
  // check further down can find both values.
  Task_ReportStatusNumber(task, "aggregateProgress", 1.0);
  ASSERT_TRUE(PumpUntil([&] { return WorkflowManager_GetOverallProgress() == 100; }));
  Task_Complete(task, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return !Notes("WorkflowManager", "Deactivate").empty(); }));
  ASSERT_TRUE(PumpUntil([&] { return Offers(id, R"(["uninstall","repair","launch"])"); }));
  EXPECT_FALSE(WorkflowManager_IsActive());
  // "stop" is written when the script's standard input closes, so this shows that the lock was
  // given up and not merely that the manager went idle.
  ASSERT_TRUE(PumpUntil([&] { return ReadTextFile(inhibit_log_) == "start\nstop\n"; }));
  std::vector<Note> status = Notes("WorkflowManager", "Status");
  bool saw50 = false, saw100 = false;
  for (const Note &note : status) {
    // rfind with position 0 tests for a prefix. 100 counts only once 50 has been seen, which
    // checks the order too.
    saw50 = saw50 || note.info.rfind("{progress:50", 0) == 0;
    saw100 = saw100 || (saw50 && note.info.rfind("{progress:100", 0) == 0);
  }
  EXPECT_TRUE(saw50 && saw100);

  // 4. Unloaded: the callback is answered and every reference goes.
  int unloaded = 0;
  ASSERT_TRUE(WorkflowManager_UnloadAllWithCallback(&unloaded, OnUnloaded));
  ASSERT_TRUE(PumpUntil([&] { return unloaded > 0; }));
  EXPECT_EQ(Events().back(), "unload");
  EXPECT_EQ(WorkflowManager_GetWorkflowCount(), 0);
  // The last reference may go some steps after the callback. The id stops leading to an object
  // once the workflow is destroyed.
  ASSERT_TRUE(PumpUntil([&] { return Class_ConvertFromInstanceId(id.c_str()) == nullptr; }));
  EXPECT_EQ(unloaded, 1);
  // A few more passes let work that is still queued finish and free its memory before the blocks
  // are compared.
  for (int i = 0; i < 10; i++) app_->Pass();
  EXPECT_EQ(Memory_GetBlockCount(), baseline);
}

TEST_F(MainRoadTest, UnsignedWorkflowIsRefusedUnlessAuthenticationIsOff) {
  std::string url = Serve(false);
  if (url.empty()) GTEST_SKIP() << "python3 is missing";
  // The same URL is added twice and only the setting differs, so the different outcome comes from
  // authentication alone.
  for (bool authentication : {true, false}) {
    SCOPED_TRACE(authentication ? "authentication on" : "authentication off");
    Auth_SetEnabled(authentication);
    // Without this the wait for a "Run" note would be met at once by the note of the previous
    // round.
    notes_.clear();
    AddAnswer added;
    ASSERT_TRUE(WorkflowManager_AddWorkflowUrl(url.c_str(), &added, OnAdded));
    // The answer comes for a refused workflow as well, so the caller isn't left waiting.
    ASSERT_TRUE(PumpUntil([&] { return added.calls > 0; }));
    ASSERT_TRUE(PumpUntil([&] { return !Notes("WorkflowRun", "Run").empty(); }));
    std::string run = Notes("WorkflowRun", "Run").back().info;
    if (authentication) {
      EXPECT_NE(run.find("Json_Error_DecodeSignature"), std::string::npos) << run;
      EXPECT_EQ(run.find("successful:true"), std::string::npos) << run;
      // The document's "load" must not start, since nothing in a refused document may run.
      EXPECT_TRUE(Events().empty());
    } else {
      EXPECT_NE(run.find("successful:true"), std::string::npos) << run;
      ASSERT_TRUE(PumpUntil([&] { return Offers(added.workflow_id, "[\"install\"]"); }));
    }
    // Each round ends with nothing loaded, and the callback is expected even when the workflow was
    // refused.
    int unloaded = 0;
    ASSERT_TRUE(WorkflowManager_UnloadAllWithCallback(&unloaded, OnUnloaded));
    ASSERT_TRUE(PumpUntil([&] { return unloaded > 0; }));
  }
}

} // namespace
