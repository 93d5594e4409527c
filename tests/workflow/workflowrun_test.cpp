// Workflow runs in this process, started as the manager starts them: a
// ("WorkflowRun", "Start") fired with no sender, the main loop pumped. The
// documents come from real files and a real HTTP server on 127.0.0.1; the
// signed ones are signed outside the program by python3-jwcrypto.
#include "workflow/workflowrun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/auth.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/ioworker.h"
#include "core/json.h"
#include "core/linux/platform.h"
#include "core/process.h"
#include "core/cmdline.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/webget.h"
#include "tests/support/app_runtime.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/file_tree.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_tool.h"
#include "tests/support/temp_home.h"
#include "tests/support/workflow_harness.h"
#include "workflow/task.h"
#include "workflow/taskwebrequest.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowrun-internal.h"
#include "workflow/notificationep.h"
#include "host/hostworker.h"
#include "core/linux/platform-launch.h"

namespace {

// One journal entry. The names and the payload's text are held as strings so that tests can read
// them long after the callback returned. A notification fired without a payload has a null dict
// and "-" as info; one fired without a sender has an empty sender.
struct Note {
  std::string type;
  std::string notification;
  std::string sender;
  std::string info;
  Dictionary *dict; // a copy of the payload, owned
};

// The caller owns the result and releases it, as Start and TaskWithArgs do.
Dictionary *ParseJson(const std::string &text) { return TestDict_Parse(text.c_str()); }

// The keys of a level in order, joined with ",".
std::string Keys(Dictionary *level) {
  std::string keys;
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(level, &item); item != nullptr;
       Dictionary_ItemGetNext(level, item, &item)) {
    const char *key = nullptr;
    Dictionary_ItemGetKey(level, item, &key);
    // The comma goes in front of a key except the first, so keys b and a give "b,a" and an empty
    // level gives "". An item whose key cannot be read shows as "?" and still makes the comparison
    // fail visibly.
    keys += std::string(keys.empty() ? "" : ",") + (key != nullptr ? key : "?");
  }
  return keys;
}

std::string Text(Dictionary *level, const char *path) {
  const char *text = nullptr;
  if (level == nullptr || !Dictionary_GetStringPath(level, path, &text) || text == nullptr)
    return "<none>";
  return text;
}

// Sets the body and leaves the other fields of the response at their defaults.
HttpTestResponse Body(const std::string &text) {
  HttpTestResponse response;
  response.body = text;
  return response;
}

// The application as the program runs it, with a journal of the
// notifications.
class WorkflowRunTest : public ::testing::Test {
protected:
  // The application has to exist before the observer is added. command_line_ is read here, so a
  // derived fixture must set it in its constructor. The null type and notification let one
  // observer journal everything the tests later ask for.
  void SetUp() override {
    app_.emplace(command_line_.c_str());
    NotificationCenter_AddObserver(nullptr, nullptr, this, Journal);
  }
  // The observer goes first: what the application fires while it shuts down must not add notes
  // once the copies have been released. The copies are released while the application is still up,
  // and the application goes last.
  void TearDown() override {
    NotificationCenter_RemoveObserver(nullptr, nullptr, this, Journal);
    for (Note &note : notes_)
      if (note.dict != nullptr) Dictionary_Release(&note.dict);
    app_.reset();
  }

  // Static because the notification center takes a plain function pointer; the fixture comes back
  // through user.
  static bool Journal(void *user, const char *type, const char *notification, const char *sender,
                      Dictionary *info) {
    // The payload is merged into a dictionary of the journal's own, since tests read note.dict
    // after the firing has ended. TearDown releases these copies.
    Dictionary *copy = nullptr;
    if (info != nullptr) {
      copy = Dictionary_Create();
      Dictionary_Merge(copy, info, DICTIONARY_MERGE_OVERWRITE);
    }
    static_cast<WorkflowRunTest *>(user)->notes_.push_back(
        {type, notification, sender != nullptr ? sender : "",
         info != nullptr ? TestDict_Describe(info) : "-", copy});
    return true;
  }
  // Matches in the order they were fired, so back() is the latest. The pointers lead into notes_,
  // which may move its elements whenever another note is journaled: fetch them again after pumping
  // instead of keeping them.
  std::vector<const Note *> Notes(const char *type, const char *notification) const {
    std::vector<const Note *> found;
    for (const Note &note : notes_)
      if (note.type == type && note.notification == notification) found.push_back(&note);
    return found;
  }

  // Fires the start as the manager does: after a delay of 0, no sender.
  void Start(const std::string &payload_json) {
    // Nothing has started when this returns; the start is delivered once the loop is pumped. Tests
    // that wait for one more note therefore take their count before calling Start.
    Dictionary *dict = ParseJson(payload_json);
    NotificationCenter_FireAfterDelay("WorkflowRun", "Start", nullptr, 0, Dictionary_Unwrap(dict));
    Dictionary_Release(&dict);
  }
  bool PumpUntil(const std::function<bool()> &done) { return app_->PumpUntil(done); }
  // A fixed number of passes, for when there is no note to wait for: to let work queued behind a
  // note finish, or to show that nothing happens.
  void Pump(int passes) {
    for (int i = 0; i < passes; i++) app_->Pass();
  }
  // The count is the total since the test began, not the number of new notes. With two "Run" notes
  // already journaled, waiting for the next one means passing 3; with the default of 1 the call
  // would be satisfied by an old note.
  bool PumpUntilNote(const char *type, const char *notification, size_t count = 1) {
    return PumpUntil([&] { return Notes(type, notification).size() >= count; });
  }
  // Starts at -1 so that a query which leaves the value alone cannot be taken for "no active
  // runs".
  int32_t Active() {
    int32_t count = -1;
    WorkflowRun_GetActiveCount(&count);
    return count;
  }
  // The sub-workflow of the latest run.
  Workflow *SubWorkflow() {
    // Goes from the latest RunStart note to its "workflow" id and from the id to the object. The
    // result is null before the first run and also once the sub-workflow is gone, which tests use
    // to show that nothing holds it. The pointer is borrowed and not released by callers.
    auto starts = Notes("WorkflowRun", "RunStart");
    if (starts.empty()) return nullptr;
    const char *id = nullptr;
    Dictionary_GetString(starts.back()->dict, "workflow", &id);
    return id != nullptr ? static_cast<Workflow *>(Class_ConvertFromInstanceId(id)) : nullptr;
  }
  // The id is returned rather than the task, because it can still be looked up after the task has
  // been released, when the lookup gives null. It is empty before the first RunStart.
  std::string RunTaskId() {
    auto starts = Notes("WorkflowRun", "RunStart");
    const char *id = nullptr;
    if (!starts.empty()) Dictionary_GetString(starts.back()->dict, "task", &id);
    return id != nullptr ? id : "";
  }
  // Ends a loaded run through its sub-workflow's "unload" event and waits for
  // its Complete.
  void Unload() {
    // Counted before the event is queued, so that the Complete of an earlier run does not end the
    // wait. The ASSERT macros below return from this helper alone; the calling test carries on
    // after a failure here.
    size_t before = Notes("WorkflowRun", "Complete").size();
    Workflow *sub = SubWorkflow();
    ASSERT_NE(sub, nullptr);
    Workflow_QueueEvent(sub, "unload", nullptr, nullptr, nullptr);
    ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Complete", before + 1));
    Pump(5);
  }
  std::string FileUrl(const std::string &name, const std::string &text) {
    std::string path = home_.Join(name);
    WriteTextFile(path, text);
    return "file://" + path;
  }

  std::string command_line_ = "host"; // the application's, read at SetUp
  TempHome home_;
  HttpTestServer server_;
  std::vector<Note> notes_;
  // Optional, so that it is built in SetUp, after the constructors have settled command_line_.
  // Being declared last it is also destroyed first, before the server and the home directory it
  // works with.
  std::optional<AppRuntime> app_;
};

// ---- Document preparation ------------------------------------------------------------------

TEST_F(WorkflowRunTest, PreparedDocumentRekeysEntriesAndCollectsMacrosInOrder) {
  // One row is one document and one set of start arguments. The checks look at the definitions the
  // sub-workflow ends up with, where a "load" of a macro type carries the macros and other entries
  // may have moved to new keys.
  struct Case {
    const char *name;
    const char *document;
    const char *args; // merged into the start payload
    const char *load_type;
    bool load_complete;   // the made "load" names the re-keyed one
    const char *pairs;    // keys of the macro set, in order
    const char *start_name; // "_name" of the "start" definition
  };
  // In the third row the document's own pair z comes first, then k from "key" and "value", then c.
  // The payload's a is absent: with both "macros" and "_macros" given, the latter is the one used.
  // The three workflow entries come last in each row.
  const Case cases[] = {
      {"other load type re-keyed",
       R"({"load": {"type": "Probe"}, "start": {"type": "Probe", "x": 1}, "install": {"type": "Probe"}})",
       R"("start": "install", "macros": {"b": "2", "a": "1"})", "macro", true,
       "b,a,workflowUrl,workflowPath,workflowDirectory", "install"},
      {"no load made",
       R"({"start": {"type": "Probe"}})", R"("macros": {"m": "1"})", "macro", false,
       "m,workflowUrl,workflowPath,workflowDirectory", "<none>"},
      {"macro load keeps its pairs and takes key and value",
       R"({"load": {"type": "MACRO", "key": "k", "value": "v", "keyValuePairs": {"z": "0"}}})",
       R"("macros": {"a": "1"}, "_macros": {"c": "3"})", "MACRO", false,
       "z,k,c,workflowUrl,workflowPath,workflowDirectory", "<none>"},
      {"macro load without pairs",
       R"({"load": {"type": "macro"}})", "\"n\": 1", "macro", false,
       "workflowUrl,workflowPath,workflowDirectory", "<none>"},
      {"start argument naming itself changes nothing",
       R"({"start": {"type": "Probe"}})", R"("start": "start")", "macro", false,
       "workflowUrl,workflowPath,workflowDirectory", "<none>"},
  };
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = "case" + std::to_string(index++) + ".json";
    std::string url = FileUrl(file, c.document);
    size_t runs = Notes("WorkflowRun", "Run").size();
    // The row's args are spliced in as raw JSON members after a comma, so they cannot be empty.
    // That is why the row without macros passes a plain "n": 1.
    Start(R"({"url": ")" + url + R"(", "authenticate": false, )" + c.args + "}");
    ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Run", runs + 1));
    bool successful = false;
    EXPECT_TRUE(Dictionary_GetBoolean(Notes("WorkflowRun", "Run").back()->dict, "successful",
                                      &successful) && successful)
        << Notes("WorkflowRun", "Run").back()->info;
    Workflow *sub = SubWorkflow();
    ASSERT_NE(sub, nullptr);
    Dictionary *definitions = Workflow_GetDefinitions(sub);
    Dictionary *load = TestDict_Child(definitions, "load");
    ASSERT_NE(load, nullptr) << TestDict_Describe(definitions);
    EXPECT_EQ(Text(load, "type"), c.load_type);
    // "key" and "value" must not remain beside the pairs: a macro load that had them has them
    // folded into keyValuePairs as one more pair.
    EXPECT_FALSE(Dictionary_HasKey(load, "key"));
    EXPECT_FALSE(Dictionary_HasKey(load, "value"));
    std::string complete = Text(load, "complete");
    if (c.load_complete) {
      // "load." and 32 lower-case hex digits: the original definition.
      ASSERT_EQ(complete.size(), 5u + 32u) << complete;
      EXPECT_EQ(complete.substr(0, 5), "load.");
      EXPECT_EQ(Text(TestDict_Child(definitions, complete.c_str()), "type"), "Probe");
    } else {
      EXPECT_EQ(complete, "<none>");
    }
    Dictionary *pairs = TestDict_Child(load, "keyValuePairs");
    ASSERT_NE(pairs, nullptr);
    EXPECT_EQ(Keys(pairs), c.pairs);
    std::string path = url.substr(7);
    EXPECT_EQ(Text(pairs, "workflowUrl"), url);
    EXPECT_EQ(Text(pairs, "workflowPath"), path);
    EXPECT_EQ(Text(pairs, "workflowDirectory"), home_.path() + "/");
    EXPECT_EQ(path, home_.path() + "/" + file);
    EXPECT_EQ(Text(definitions, "start._name"), c.start_name);
    // Naming "install" as the start moves that definition to the "start" key, so the "install" key
    // disappears and "_name" remembers it.
    if (std::string(c.start_name) == "install") {
      EXPECT_FALSE(Dictionary_HasKey(definitions, "install"));
      EXPECT_EQ(Text(definitions, "start.type"), "Probe");
      // The definition that "start" held before is kept under "start." plus the same 32 digits as
      // the re-keyed load. With complete being "load.<digits>", substr(5) leaves the digits. The
      // member x was in the document's "start" alone and so proves which definition this is.
      std::string former = "start." + complete.substr(5);
      Dictionary *old_start = TestDict_Child(definitions, former.c_str());
      ASSERT_NE(old_start, nullptr) << TestDict_Describe(definitions);
      EXPECT_TRUE(Dictionary_HasKey(old_start, "x"));
    }
    // Ends this row's run before the next one starts; otherwise the active count after the loop
    // could not come back to 0.
    Unload();
  }
  EXPECT_EQ(Active(), 0);
}

// A run that is a task of a parent workflow inherits from it. The test loads a parent whose "sub"
// task runs the child document, and then reads what reached the child's macros and its "step"
// definition. "step" exists in both documents, "other" in the child alone, so only the former can
// take over a progressId.
TEST_F(WorkflowRunTest, RunInsideAWorkflowTakesParentMacrosAndProgress) {
  std::string url = FileUrl("child.json", R"({"step": {"type": "Probe"}, "other": {"type": "Probe"}})");
  struct Case {
    bool elevated; // as asked by the run
    const char *pairs;
    const char *a;
    const char *progress; // progressId of "step"
  };
  // Whether the run stays in this process depends on the rights of the test process itself, so the
  // first row asks for exactly the rights it has. An unprivileged process gets that row alone and
  // so never needs a worker here.
  bool here = WorkflowApp_IsElevated();
  std::vector<Case> cases = {
      // Staying in this process: the parent's macros win over the argument's.
      {here, "p,a,n,workflowUrl,workflowPath,workflowDirectory", "parent", "parent-step"},
  };
  // A root process may ask for no elevation: that run does not "stay".
  if (here) cases.push_back({false, "p,a,n,workflowUrl,workflowPath,workflowDirectory", "arg", "<none>"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.elevated);
    Workflow *parent = Workflow_Create();
    std::string document = R"({"sub": {"type": "WorkflowRun", "url": ")" + url +
                           R"(", "authenticate": false, "elevated": )" +
                           (c.elevated ? "true" : "false") +
                           R"(, "macros": {"a": "arg", "n": "new"}},
        "step": {"type": "Probe", "progressId": "parent-step", "progressTaskName": "Step"}})";
    ASSERT_TRUE(Workflow_LoadJson(parent, document.c_str(), static_cast<int32_t>(document.size()),
                                  false));
    // Macro p is set on the parent alone, a on both sides and n in the argument alone, which
    // covers inheritance, conflict and addition in one run.
    Workflow_AddMacro(parent, "p", "parent");
    Workflow_AddMacro(parent, "a", "parent");
    size_t runs = Notes("WorkflowRun", "Run").size();
    // The event has the name of the definition, so it runs the "sub" task.
    Workflow_QueueEvent(parent, "sub", nullptr, nullptr, nullptr);
    ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Run", runs + 1));
    Workflow *sub = SubWorkflow();
    ASSERT_NE(sub, nullptr);
    Dictionary *definitions = Workflow_GetDefinitions(sub);
    Dictionary *pairs = TestDict_Child(TestDict_Child(definitions, "load"), "keyValuePairs");
    ASSERT_NE(pairs, nullptr);
    EXPECT_EQ(Keys(pairs), c.pairs);
    EXPECT_EQ(Text(pairs, "a"), c.a);
    EXPECT_EQ(Text(definitions, "step.progressId"), c.progress);
    EXPECT_EQ(Text(definitions, "other.progressId"), "<none>");
    // The parent stays busy for as long as its "sub" task runs, and that task lasts until the
    // child is unloaded. The parent is released after it has become idle and a few more passes
    // have gone by.
    Workflow_QueueEvent(sub, "unload", nullptr, nullptr, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !Workflow_IsBusy(parent); }));
    Pump(5);
    Workflow_Release(&parent);
  }
}

// ---- Fetch, retry and the end of a top-level run -----------------------------------------------

TEST_F(WorkflowRunTest, FailedTopLevelFetchStaysRetryableAndRetryFetchesAgain) {
  // The server has no response for this path yet, so the attempts fail until SetResponse is called
  // further down.
  std::string url = server_.Url("/wf.json");
  Start(R"({"url": ")" + url + R"(", "authenticate": false, "callbackId": "cb-1", "id": 7})");
  ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Run"));
  EXPECT_EQ(server_.RequestCount(), 4u); // the first attempt and three retries
  const Note *run = Notes("WorkflowRun", "Run").back();
  // A failed run leaves "successful" out of its note instead of setting it to false, so the check
  // has to be for the key.
  EXPECT_FALSE(Dictionary_HasKey(run->dict, "successful")) << run->info;
  EXPECT_NE(run->info.find("WorkflowRun_Error_Request"), std::string::npos) << run->info;
  Workflow *sub = SubWorkflow();
  ASSERT_NE(sub, nullptr);
  Pump(5);
  // Both start with the opposite of what is expected, so a status without these keys fails the
  // test.
  bool loading = true;
  bool retry = false;
  Dictionary_GetBoolean(Workflow_GetStatus(sub), "isLoading", &loading);
  Dictionary_GetBoolean(Workflow_GetStatus(sub), "canRetry", &retry);
  EXPECT_FALSE(loading);
  EXPECT_TRUE(retry);
  // A top-level run whose fetch failed is neither stopped nor completed. It stays in the active
  // count and waits for a "Retry" or a cancel.
  EXPECT_TRUE(Notes("WorkflowRun", "Stop").empty());
  EXPECT_EQ(Active(), 1);
  EXPECT_TRUE(WorkflowApp_HasActiveWorkflowRuns());

  // The global task carries the start's identities.
  Task *task = static_cast<Task *>(Class_ConvertFromInstanceId(RunTaskId().c_str()));
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(Text(Task_GetArgs(task), "workflow"), "Global");
  EXPECT_EQ(Text(Task_GetArgs(task), "callbackId"), "cb-1");
  EXPECT_EQ(Text(Task_GetArgs(task), "cache"), "workflow");
  EXPECT_STREQ(Task_GetName(task), "global");

  server_.SetResponse("/wf.json", Body(R"({"install": {"type": "Probe"}})"));
  // The retry is addressed by sender: the id of the sub-workflow tells which run is meant. The
  // document must be on the server by now. One more request makes 4 + 1 = 5, since the first
  // attempt of the retry succeeds.
  NotificationCenter_Fire("Workflow", "Retry", sub->header.InstanceId, nullptr);
  ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Run", 2));
  EXPECT_EQ(server_.RequestCount(), 5u);
  EXPECT_EQ(server_.Requests().back().target, "/wf.json");
  const Note *second = Notes("WorkflowRun", "Run").back();
  EXPECT_NE(second->info.find("successful:true"), std::string::npos) << second->info;
  EXPECT_EQ(SubWorkflow(), sub); // the sub-workflow is kept across retries
  EXPECT_TRUE(Workflow_HasTask(sub, "install"));

  Unload();
  auto stops = Notes("WorkflowRun", "Stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]->sender, "Global");
  EXPECT_NE(stops[0]->info.find("canRemote:false"), std::string::npos) << stops[0]->info;
  auto completes = Notes("WorkflowRun", "Complete");
  ASSERT_EQ(completes.size(), 1u);
  // canRemote belongs to the Stop note alone; the Complete note of the same run must not carry it.
  EXPECT_EQ(completes[0]->info.find("canRemote"), std::string::npos) << completes[0]->info;
  EXPECT_EQ(Active(), 0);
  EXPECT_FALSE(WorkflowApp_HasActiveWorkflowRuns());
  EXPECT_EQ(Class_ConvertFromInstanceId(RunTaskId().c_str()), nullptr); // nothing held
}

// The last "loadError" the latest run task reported; "<never>" without one.
std::string LoadErrorOf(const std::vector<const Note *> &statuses, const std::string &task) {
  // Later notes overwrite earlier ones, so the last report wins. "<never>" means that the task
  // sent no status with this key, while "" means that it sent one to clear the error.
  std::string reported = "<never>";
  for (const Note *note : statuses)
    if (note->sender == task && Dictionary_HasKey(note->dict, "loadError"))
      reported = Text(note->dict, "loadError");
  return reported;
}

// Each row is a document that fails in its own way, and the same description must appear in the
// log lines and in the run task's status. A failed row is left waiting for its retry, so several
// runs are open at once and the helpers answer for the latest.
TEST_F(WorkflowRunTest, EveryFailedLoadIsAnErrorNamingTheDocumentAndWhereItsReaderStopped) {
  server_.SetResponse("/open.yaml", Body("start:\n  type: Probe\n  note: \"open\n"));
  // The second line is a space, "install" in quotes, a colon, a space, a brace and three more
  // characters: 16 in all. The text stops there, so the place reported is column 17, one past the
  // last character.
  server_.SetResponse("/cut.json", Body("{\"start\": {\"type\": \"Probe\"},\n \"install\": {\"ty"));
  server_.SetResponse("/top.yaml", Body("start:\n  type: Probe\ninclude: part.yaml\n"));
  server_.SetResponse("/part.yaml", Body("a: 1\nb: [unclosed\n"));
  struct Case {
    const char *path;
    std::string described; // after the URL
  } cases[] = {
      {"/open.yaml", ", line 4, column 1: Unexpected end of stream [4:1] (WebGet_Error_993 YAML)"},
      {"/cut.json", ", line 2, column 17: UnknownLength (WebGet_Error_987 JSON)"},
      {"/top.yaml", ", in its include " + server_.Url("/part.yaml") + ", line 3, column 1: Unexpected end of stream [3:1]"},
      // Not the reader's: no place in a text.
      {"/missing.json", " (WebGet_Error_404 Object not found)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // The path without its leading slash becomes part of the file name, so each row has a log of
    // its own and the counts below do not mix.
    LogCapture log(home_.Join(std::string("failed") + (c.path + 1) + ".log"));
    size_t runs = Notes("WorkflowRun", "Run").size();
    size_t requests = server_.RequestCount();
    std::string url = server_.Url(c.path);
    Start(R"({"url": ")" + url + R"(", "authenticate": false})");
    ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Run", runs + 1));
    // The schedule stands: the first attempt and three retries, each said
    // (the retries may be answered by the workflow cache).
    EXPECT_GE(server_.RequestCount() - requests, 1u);
    std::vector<std::string> errors = log.Matching("ERROR - Failed to load the workflow document ");
    ASSERT_EQ(errors.size(), 4u);
    // What the log line announces after each attempt, in order. Three retries follow the first
    // attempt, hence four lines, and the last says that no more will come.
    const char *plans[] = {"retry 1 of 3 in 15 s", "retry 2 of 3 in 30 s", "retry 3 of 3 in 60 s",
                           "no retry follows"};
    for (size_t i = 0; i < errors.size(); i++) {
      // Skips past "document ", 9 characters, so that the line starts with the URL. Comparing just
      // the first characters lets a row leave out the end of the message, as the include row does
      // after "[3:1]".
      std::string line = errors[i].substr(errors[i].find("document ") + 9);
      EXPECT_EQ(line.substr(0, url.size() + c.described.size()), url + c.described) << line;
      EXPECT_NE(line.find("; " + std::string(plans[i])), std::string::npos) << line;
    }
    // The run task's status carries the same words for pages.
    std::string reported = LoadErrorOf(Notes("Task", "Status"), RunTaskId());
    EXPECT_EQ(reported.substr(0, url.size() + c.described.size()), url + c.described);
    EXPECT_EQ(log.Count("ERROR - Failed to load the workflow document " + url + c.described), 4)
        << "one line per attempt";
  }

  // A retry that loads clears the words.
  server_.SetResponse("/missing.json", Body(R"({"start": {"type": "Probe"}})"));
  // SubWorkflow() belongs to the latest run, which is the /missing.json row, so this is the run
  // that gets retried and unloaded. The runs of the other rows stay open until the application is
  // shut down.
  size_t runs = Notes("WorkflowRun", "Run").size();
  NotificationCenter_Fire("Workflow", "Retry", SubWorkflow()->header.InstanceId, nullptr);
  ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Run", runs + 1));
  EXPECT_NE(Notes("WorkflowRun", "Run").back()->info.find("successful:true"), std::string::npos);
  // Empty rather than "<never>": the loaded retry must send a status that clears the earlier
  // words.
  EXPECT_EQ(LoadErrorOf(Notes("Task", "Status"), RunTaskId()), "");
  Unload();
}

TEST_F(WorkflowRunTest, CancelOfAWaitingRunUnloadsAndEndsIt) {
  // An exit code set beforehand, so that the Complete note can be seen to report it as exitCode:3.
  Core_SetExitCode(3);
  Start(R"({"url": "gopher://127.0.0.1:1/wf.json", "authenticate": false})");
  ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Run"));
  Task *task = static_cast<Task *>(Class_ConvertFromInstanceId(RunTaskId().c_str()));
  ASSERT_NE(task, nullptr);
  // The fetch has already failed and the run is merely waiting for a retry. Cancelling must still
  // end it, by way of the unload, with the cancel error in its Complete note.
  EXPECT_TRUE(Task_Cancel(task));
  ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Complete"));
  Pump(5);
  const Note *complete = Notes("WorkflowRun", "Complete").back();
  EXPECT_NE(complete->info.find("Task_Error_Cancelled"), std::string::npos) << complete->info;
  EXPECT_NE(complete->info.find("exitCode:3"), std::string::npos) << complete->info;
  EXPECT_EQ(Active(), 0);
}

TEST_F(WorkflowRunTest, RemoteCompletionAndStartEventErrorsReachTheRunTask) {
  // Inline "content" is refused as a missing argument unless this is on, as the bad-input test
  // shows.
  WorkflowApp_SetAllowUnsecureWorkflows(true);
  // The "start" event's errors and warnings become the run task's.
  Start(R"({"content": {"start": {"type": "Probe", "addError": "Start_Error_Probe"}}})");
  ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Run"));
  Workflow *sub = SubWorkflow();
  ASSERT_NE(sub, nullptr);
  // The test queues "start" itself. The Probe task adds its error there, and the run task must
  // have picked it up by the time the unload completes it.
  Workflow_QueueEvent(sub, "start", nullptr, nullptr, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return !Workflow_IsBusy(sub); }));
  Pump(5);
  Unload();
  EXPECT_NE(Notes("WorkflowRun", "Complete").back()->info.find("Start_Error_Probe"),
            std::string::npos);

  // A Complete sent to the run task (as the worker's would be) ends it with
  // the peer's errors and exit code.
  Start(R"({"url": "gopher://127.0.0.1:1/wf.json", "authenticate": false})");
  ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Run", 2));
  // Kept as text, because the task is gone by the end of the test and the last check looks up this
  // same id.
  std::string task_id = RunTaskId();
  Dictionary *remote = ParseJson(R"({"errors": ["Remote_Error_X"], "warnings": ["Remote_Warning_Y"],
                                     "exitCode": 5})");
  // Fired with the run task's id as sender, which selects the run that the completion is meant
  // for. This run was waiting for a retry and would not have ended by itself.
  NotificationCenter_Fire("WorkflowRun", "Complete", task_id.c_str(), Dictionary_Unwrap(remote));
  Dictionary_Release(&remote);
  ASSERT_TRUE(PumpUntil([&] { return Active() == 0; }));
  Pump(5);
  auto stops = Notes("WorkflowRun", "Stop");
  // The first Stop came from the run with the inline document, so index 1 is the run ended by the
  // peer.
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_NE(stops[1]->info.find("Remote_Error_X"), std::string::npos) << stops[1]->info;
  EXPECT_NE(stops[1]->info.find("Remote_Warning_Y"), std::string::npos) << stops[1]->info;
  // The peer's exit code becomes the application's own and is not just repeated in the Complete
  // note.
  EXPECT_EQ(WorkflowApp_GetExitCode(), 5);
  EXPECT_NE(Notes("WorkflowRun", "Complete").back()->info.find("exitCode:5"), std::string::npos);
  EXPECT_EQ(Class_ConvertFromInstanceId(task_id.c_str()), nullptr);
}

// Inside a parent a failed fetch is final. After the same four attempts the run unloads its
// sub-workflow and completes as failed, where a top-level run would stay open for a retry.
TEST_F(WorkflowRunTest, FailedFetchInsideAWorkflowUnloadsAndCompletesTheRun) {
  Workflow *parent = Workflow_Create();
  std::string document = R"({"sub": {"type": "WorkflowRun", "url": ")" + server_.Url("/none.json") +
                         R"(", "authenticate": false}})";
  ASSERT_TRUE(Workflow_LoadJson(parent, document.c_str(), static_cast<int32_t>(document.size()), false));
  // Filled in by the completion callback. successful starts as true, so the check passes only if
  // the payload really says false.
  struct End {
    bool done = false;
    bool successful = true;
  } end;
  // The callback is a plain function pointer, so the lambda captures nothing and reaches end
  // through the user argument. end is on the stack and must therefore stay in scope until the
  // event has completed.
  Workflow_QueueEvent(parent, "sub", nullptr, &end, [](Workflow *, void *user, Dictionary *info) {
    End *e = static_cast<End *>(user);
    e->done = true;
    Dictionary_GetBoolean(info, "successful", &e->successful);
  });
  ASSERT_TRUE(PumpUntil([&] { return end.done; }));
  Pump(5);
  EXPECT_FALSE(end.successful);
  EXPECT_EQ(server_.RequestCount(), 4u);
  EXPECT_TRUE(Notes("WorkflowRun", "Stop").empty()); // not a top-level run
  // The test queued no "unload" itself, so a completed event of that name shows that the run
  // unloaded on its own.
  auto unloads = Notes("WorkflowEvent", "Complete");
  bool unloaded = false;
  for (const Note *note : unloads)
    if (note->info.find("name:\"unload\"") != std::string::npos) unloaded = true;
  EXPECT_TRUE(unloaded);
  Workflow_Release(&parent);
}

// The leak check at exit shows that a run still open at shut-down (here one
// waiting to be retried) leaves nothing behind.
TEST_F(WorkflowRunTest, RunStillOpenAtShutdownIsReleased) {
  Start(R"({"url": "gopher://127.0.0.1:1/wf.json", "authenticate": false})");
  ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Run"));
  EXPECT_EQ(Active(), 1);
  EXPECT_TRUE(Notes("WorkflowRun", "Stop").empty());
}

// ---- Signed documents -------------------------------------------------------------------------


TEST_F(WorkflowRunTest, SignedWorkflowRunsUnsignedIsRefusedUnlessAuthenticationIsOff) {
  const std::string document = R"({"install": {"type": "Probe"}})";
  std::string token, key;
  if (!Python_SignJws(document, &token, &key)) GTEST_SKIP() << "python3-jwcrypto is missing";
  // The verification key goes into the configuration under the name "docs", and the start payload
  // picks it with "store": "docs". Without that entry the signed row could not be verified.
  Dictionary *config = ParseJson(R"({"keyStores": {"docs": ")" + key + R"("}})");
  WorkflowApp_ApplyConfig(Dictionary_Unwrap(config));
  Dictionary_Release(&config);
  server_.SetResponse("/signed.json", Body(token));
  server_.SetResponse("/plain.json", Body(document));

  // Signed with checking on runs, unsigned with checking on is refused, and the same unsigned text
  // with checking off runs. The last row shows that the refusal came from the missing signature
  // and not from the document.
  struct Case {
    const char *path;
    bool authentication;
    bool runs;
  };
  const Case cases[] = {
      {"/signed.json", true, true},
      {"/plain.json", true, false},
      {"/plain.json", false, true},
  };
  LogCapture log(home_.Join("run.log"));
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.authentication ? " on" : " off"));
    Auth_SetEnabled(c.authentication);
    size_t runs = Notes("WorkflowRun", "Run").size();
    Start(R"({"url": ")" + server_.Url(c.path) + R"(", "store": "docs"})");
    ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Run", runs + 1));
    const Note *run = Notes("WorkflowRun", "Run").back();
    EXPECT_EQ(run->info.find("successful:true") != std::string::npos, c.runs) << run->info;
    EXPECT_EQ(Workflow_HasTask(SubWorkflow(), "install"), c.runs);
    // A refused document counts as a failed fetch, so the run stays open and has to be cancelled.
    // A loaded one is ended through its unload event.
    if (!c.runs) {
      EXPECT_NE(run->info.find("Json_Error_DecodeSignature"), std::string::npos) << run->info;
      Task *task = static_cast<Task *>(Class_ConvertFromInstanceId(RunTaskId().c_str()));
      ASSERT_NE(task, nullptr);
      Task_Cancel(task);
      ASSERT_TRUE(PumpUntil([&] { return Active() == 0; }));
    } else {
      Unload();
    }
  }
  EXPECT_GE(log.Count("Failed to load workflow (Err: 987/9)"), 1);
  EXPECT_EQ(Active(), 0);
}

// ---- Bad input -------------------------------------------------------------------------------

TEST_F(WorkflowRunTest, BadInputIsRefusedWithItsMessageAndNothingIsHeld) {
  // The URL with {Big}{Big} is short as written and grows to over 10,000 characters when expanded,
  // so it overflows during expansion. The rows with 9,000 letters are too long even before a macro
  // is replaced.
  WorkflowApp_AddMacro("Big", std::string(5000, 'x').c_str());
  // Both nested texts are well formed, with as many closing as opening brackets: 200 lists here,
  // 100 objects below. What they test is the depth alone.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  std::string nested;
  for (int i = 0; i < 100; i++) nested += R"({"a": )";
  nested += "1" + std::string(100, '}');
  std::string huge = R"({"a": ")" + std::string(10 << 20, 'x'); // 10 MB, never closed
  struct Case {
    const char *name;
    std::string payload;
    const char *log;
    const char *error;
    bool completes; // a top-level fetch failure stays open for a retry
  };
  // The log fragments tell two stages apart. A list is read without error and then refused for not
  // being a dictionary, while a bare text is already refused by the reader with 987/3. The URL
  // rows log the URL as given, with its macros unexpanded.
  const std::vector<Case> cases = {
      {"list document", R"({"url": ")" + FileUrl("list.json", "[1, 2]") + R"(", "authenticate": false})",
       "Workflow document is not a dictionary", "WorkflowRun_Error_Request", false},
      {"text document", R"({"url": ")" + FileUrl("text.json", R"("text")") + R"(", "authenticate": false})",
       "Failed to load workflow (Err: 987/3)", "WorkflowRun_Error_Request", false},
      {"deep lists", R"({"url": ")" + FileUrl("deep.json", deep) + R"(", "authenticate": false})",
       "Failed to load workflow (Err: 987/", "WorkflowRun_Error_Request", false},
      {"deep objects", R"({"url": ")" + FileUrl("nested.json", nested) + R"(", "authenticate": false})",
       "Failed to load workflow (Err: 987/", "WorkflowRun_Error_Request", false},
      {"10 MB cut document", R"({"url": ")" + FileUrl("huge.json", huge) + R"(", "authenticate": false})",
       "Failed to load workflow (Err: 987/", "WorkflowRun_Error_Request", false},
      {"unknown scheme", R"({"url": "gopher://127.0.0.1:1/wf.json", "authenticate": false})",
       "Failed to load workflow (Err: ", "WorkflowRun_Error_Request", false},
      {"url expanding past its buffer", R"({"url": "http://127.0.0.1/{Big}{Big}"})",
       "Url is too long or can't be expanded http://127.0.0.1/{Big}{Big}", "Task_Error_InvalidArg", true},
      {"url with a macro that does not fit", R"({"url": "http://127.0.0.1/{a}/)" + std::string(9000, 'z') + R"("})",
       "Url is too long or can't be expanded http://127.0.0.1/{a}/zzz", "Task_Error_InvalidArg", true},
      {"url that does not fit", R"({"url": "http://127.0.0.1/)" + std::string(9000, 'y') + R"("})",
       "Url is too long or can't be expanded http://127.0.0.1/yyy", "Task_Error_InvalidArg", true},
      {"neither url nor content", R"({"name": "x"})", "url/content argument not defined",
       "Task_Error_MissingArg", true},
      {"content while insecure workflows are not allowed", R"({"content": {"install": {}}})",
       "url/content argument not defined", "Task_Error_MissingArg", true},
      {"url of the wrong kind", R"({"url": {"a": 1}})", "url/content argument not defined",
       "Task_Error_MissingArg", true},
  };
  LogCapture log(home_.Join("bad.log"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t completes = Notes("WorkflowRun", "Complete").size();
    size_t runs = Notes("WorkflowRun", "Run").size();
    size_t starts = Notes("WorkflowRun", "RunStart").size();
    Start(c.payload);
    if (c.completes) {
      ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Complete", completes + 1));
      EXPECT_NE(Notes("WorkflowRun", "Complete").back()->info.find(c.error), std::string::npos)
          << Notes("WorkflowRun", "Complete").back()->info;
    } else {
      ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Run", runs + 1));
      EXPECT_NE(Notes("WorkflowRun", "Run").back()->info.find(c.error), std::string::npos)
          << Notes("WorkflowRun", "Run").back()->info;
      // A refused document must leave no definitions behind in the sub-workflow.
      EXPECT_EQ(Dictionary_GetCount(Workflow_GetDefinitions(SubWorkflow())), 0);
      // The run is still open for a retry, so it is cancelled to let the common checks below apply
      // to both kinds of row.
      Task *task = static_cast<Task *>(Class_ConvertFromInstanceId(RunTaskId().c_str()));
      ASSERT_NE(task, nullptr);
      Task_Cancel(task);
      ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Complete", completes + 1));
    }
    Pump(5);
    EXPECT_GE(log.Count(c.log), 1) << c.log;
    EXPECT_EQ(Active(), 0);
    // Checked when this row fired a RunStart of its own. Otherwise RunTaskId() and SubWorkflow()
    // would answer for an earlier row and the checks would say nothing about this one.
    if (Notes("WorkflowRun", "RunStart").size() > starts) {
      EXPECT_EQ(Class_ConvertFromInstanceId(RunTaskId().c_str()), nullptr);
      EXPECT_EQ(SubWorkflow(), nullptr);
    }
  }
}

TEST_F(WorkflowRunTest, StartsMeantForThePeerOrFromItAreSortedOut) {
  WorkflowApp_SetAllowUnsecureWorkflows(true);
  // Meant for the worker: nothing starts here.
  Start(R"({"canLocal": false, "content": {"install": {"type": "Probe"}}})");
  // A remote start without its arguments is ignored too.
  Start(R"({"isRemote": true, "content": {"install": {"type": "Probe"}}})");
  // No note is expected, so there is nothing to wait for; a fixed number of passes gives a wrongly
  // accepted start the time to show itself.
  Pump(20);
  EXPECT_TRUE(Notes("WorkflowRun", "RunStart").empty());
  EXPECT_EQ(Active(), 0);
  // A remote start runs the forwarded arguments.
  Start(R"({"isRemote": true, "_remote": {"content": {"install": {"type": "Probe"}}, "k": "remote"},
            "k": "payload"})");
  ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Run"));
  Task *task = static_cast<Task *>(Class_ConvertFromInstanceId(RunTaskId().c_str()));
  ASSERT_NE(task, nullptr);
  // k is given both in "_remote" and beside it, and the value beside it wins. "content" is in
  // "_remote" alone, so the loaded "install" task shows that the forwarded arguments were used.
  EXPECT_EQ(Text(Task_GetArgs(task), "k"), "payload");
  EXPECT_TRUE(Workflow_HasTask(SubWorkflow(), "install"));
  // Inline content is read again on a retry.
  NotificationCenter_Fire("Workflow", "Retry", SubWorkflow()->header.InstanceId, nullptr);
  ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Run", 2));
  EXPECT_NE(Notes("WorkflowRun", "Run").back()->info.find("successful:true"), std::string::npos);
  Unload();
  EXPECT_EQ(Active(), 0);
}

// ---- The elevated worker ------------------------------------------------------------------

// A child started as the worker in the role the test's environment names:
// "hold" only waits to be looked at and killed.
constexpr char kRoleVariable[] = "KVT_WFRUN_TEST_ROLE";

// Lets this test program also serve as the child process. Google Test sets up global environments
// before it runs a test, so a child with the role variable does its part and leaves from SetUp
// without running a test. With the variable unset, SetUp does nothing and the tests run as usual.
class WorkerEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    const char *role = getenv(kRoleVariable);
    if (role == nullptr) return;
    if (strcmp(role, "hold") == 0) {
      // The parent normally kills this child. The limit makes it go by itself after two minutes if
      // the parent is no longer there to do so.
      sleep(120);
      _exit(0);
    }
    // _exit ends the child at once, without the test program's exit handlers and without returning
    // into Google Test, which would go on to run the tests.
    _exit(WorkerRole(role));
  }
  static int WorkerRole(const char *role);
};

::testing::Environment *const g_worker_environment =
    ::testing::AddGlobalTestEnvironment(new WorkerEnvironment);

// Gives an empty list when the process is gone or its arguments are not set up yet. LaunchAndRead
// takes that as a reason to try again.
std::vector<std::string> ReadCmdline(pid_t pid) {
  // A /proc file tells no size: read it to its end.
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  size_t at = 0;
  // The arguments are separated by NUL bytes. The bytes a, NUL, NUL, b, NUL give "a", "" and "b":
  // an empty argument is kept, and the final NUL does not add one. A last argument without its NUL
  // is taken up to the end.
  while (at < raw.size()) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    argv.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return argv;
}

std::string CurrentDirectory() {
  char buffer[4096];
  return getcwd(buffer, sizeof(buffer)) != nullptr ? buffer : "";
}

// Launches this program as the worker's command line says, with the rights
// the run asks for, in the "hold" role; the child's argv after the program.
std::vector<std::string> LaunchAndRead(const char *command) {
  // Returns an empty list if the launch fails or if no arguments show within the time limit, which
  // then fails the caller's comparison.
  char application[1024];
  Platform_GetModuleFileName(nullptr, application, sizeof(application));
  // The child inherits the variable, so it must be set before the launch. It is removed straight
  // after, so that later children of this process do not take the role by accident.
  setenv(kRoleVariable, "hold", 1);
  Process *process = Process_Create();
  Process_SetApplicationName(process, application);
  Process_SetArguments(process, command);
  Process_SetElevationRights(process, PROCESS_ELEVATION_ELEVATED);
  Process_SetShowWindow(process, false);
  bool launched = Process_Launch(process);
  unsetenv(kRoleVariable);
  std::vector<std::string> argv;
  if (launched) {
    pid_t pid = static_cast<pid_t>(Process_GetProcessId(process));
    // The new program's arguments show once its exec has set them up.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (argv.empty() && std::chrono::steady_clock::now() < limit) {
      argv = ReadCmdline(pid);
      if (argv.empty()) usleep(1000);
    }
    // The child has served its purpose once its arguments are read. It is polled until it no
    // longer counts as running, and only then is the process object deleted.
    kill(pid, SIGKILL);
    while (Process_GetState(process) == PROCESS_STATE_RUNNING) {
      Process_Poll(process);
      usleep(1000);
    }
  }
  Process_Delete(&process);
  // Drops the program's own path, so that callers compare the arguments alone.
  if (!argv.empty()) argv.erase(argv.begin());
  return argv;
}

// A bare task with the given arguments, enough for building a command line without a run. The
// caller releases it.
Task *TaskWithArgs(const std::string &json) {
  Task *task = Task_Create();
  Dictionary *dict = ParseJson(json);
  Dictionary_Merge(Task_GetArgs(task), Dictionary_Unwrap(dict), DICTIONARY_MERGE_OVERWRITE);
  Dictionary_Release(&dict);
  return task;
}

// Nothing is ever contacted here: the command-line tests only pass the URL on, and the child that
// receives it just sleeps.
constexpr char kUrl[] = "http://kvtep-0123/abcd";

TEST(WorkflowRunWorker, CommandLineArrivesAsTheWorkersArgv) {
  std::string cwd = CurrentDirectory();
  // These three options are always expected, in this order, between the run's own arguments and
  // the options passed on from this process.
  std::vector<std::string> worker = {"--debugfileid=elevated", "--wfworker",
                                     std::string("--wfendpoint=") + kUrl};
  struct Case {
    const char *name;
    const char *line; // this process's command line
    const char *args; // the run task's arguments
    std::vector<std::string> before; // argv before the worker options
    std::vector<std::string> after;  // argv after them
  };
  // Expected rules, by row: relative paths in --skin and --debugdir become absolute;
  // --debugfile=run.log is passed on without its value; an option the arguments already give is
  // left out even if the values differ, so --verbose=2 does not follow a given --verbose.
  const Case cases[] = {
      {"list elements arrive whole; skin made absolute, verbose value passed",
       "host --skin=skins/blue --verbose=Task:2",
       R"({"arguments": ["a b", "say \"hi\"", "back\\slash\\", "", "tail\\\\\"q"]})",
       {"a b", "say \"hi\"", "back\\slash\\", "", "tail\\\\\"q"},
       {"--skin=" + cwd + "/skins/blue", "--verbose=Task:2"}},
      {"text arguments split as a command line; bare switches passed",
       "host --debug --debugfile=run.log --verbose --debugdir=logs/x",
       R"({"arguments": "--skin=given -x \"y z\""})", {"--skin=given", "-x", "y z"},
       {"--debugdir=" + cwd + "/logs/x", "--debug", "--debugfile", "--verbose"}},
      {"options the arguments give are not repeated",
       "host --skin=/abs/skin --debug --verbose=2 --debugdir=/var/log/k",
       R"({"arguments": ["--debug", "--verbose", "--debugdir=/d"]})",
       {"--debug", "--verbose", "--debugdir=/d"}, {"--skin=/abs/skin"}},
      {"nothing to pass", "host", "{}", {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, because the options to pass on are taken from the command line the
    // application was started with.
    AppRuntime app(c.line);
    Task *task = TaskWithArgs(c.args);
    char command[WORKFLOWRUN_COMMAND_SIZE];
    ASSERT_TRUE(WorkflowRun_BuildWorkerCommandLine(task, kUrl, command, sizeof(command)));
    std::vector<std::string> expected = c.before;
    expected.insert(expected.end(), worker.begin(), worker.end());
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    // A real launch instead of a look at the text: quotes, trailing backslashes and empty
    // arguments are right only if the child receives exactly the elements that went in.
    EXPECT_EQ(LaunchAndRead(command), expected) << command;
    Task_Release(&task);
  }
}

TEST(WorkflowRunWorker, ArgumentsNamingAWorkerOptionFailTheRun) {
  AppRuntime app;
  struct Case {
    const char *args;
    bool accepted;
  };
  // The option name is matched as a whole and without regard to case, with or without a value.
  // "--WFENDPOINT=..." is refused, whereas "--wfworkers" and "wfendpoint" without dashes pass.
  // Text arguments are split first, so an option in the middle of the text is found; a list
  // element is one argument and is not split.
  const Case cases[] = {
      {R"({"arguments": ["--wfworker"]})", false},
      {R"({"arguments": ["x", "--WFENDPOINT=http://kvtep-1/2"]})", false},
      {R"({"arguments": "-a --debugfileid=other"})", false},
      {R"({"arguments": "--wfworker=1"})", false},
      // One argument that merely contains the text is no option.
      {R"({"arguments": ["x --wfworker"]})", true},
      {R"({"arguments": ["--wfworkers", "wfendpoint"]})", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    Task *task = TaskWithArgs(c.args);
    char command[WORKFLOWRUN_COMMAND_SIZE];
    EXPECT_EQ(WorkflowRun_BuildWorkerCommandLine(task, kUrl, command, sizeof(command)), c.accepted);
    EXPECT_EQ(Task_HasError(task, "Task_Error_InvalidArg"), !c.accepted);
    Task_Release(&task);
  }
}

TEST(WorkflowRunWorker, CommandLineThatDoesNotFitFails) {
  AppRuntime app;
  // The two arguments come to 4,500 characters, too many for the command buffer. The build has to
  // fail with an error on the task instead of handing on a shortened line.
  Task *task = TaskWithArgs(R"({"arguments": [")" + std::string(3000, 'a') + R"(", ")" +
                            std::string(1500, 'b') + R"("]})");
  char command[WORKFLOWRUN_COMMAND_SIZE];
  EXPECT_FALSE(WorkflowRun_BuildWorkerCommandLine(task, kUrl, command, sizeof(command)));
  EXPECT_TRUE(Task_HasError(task, "Task_Error_InvalidArg"));
  Task_Release(&task);
}

// A worker takes "authenticate" from the peer only to turn checking on.
class WorkerProcessRun : public WorkflowRunTest {
protected:
  // The constructor runs before SetUp, which is when the command line is read, so the application
  // comes up as a worker.
  WorkerProcessRun() { command_line_ = "host --wfworker"; }
};

TEST_F(WorkerProcessRun, RemoteAuthenticateCanOnlyTurnCheckingOn) {
  WorkflowApp_SetAllowUnsecureWorkflows(true);
  struct Case {
    const char *payload;
    const char *kept; // the global task's "authenticate", or "<none>"
  };
  // Off is dropped whether it comes as a boolean, as "0" or from beside "_remote", and so is a
  // text that is no boolean at all. The value that turns checking on is the one that remains.
  const Case cases[] = {
      {R"("_remote": {"authenticate": false})", "<none>"},
      {R"("_remote": {"authenticate": "0"})", "<none>"},
      {R"("_remote": {"authenticate": "no way"})", "<none>"},
      {R"("_remote": {}, "authenticate": false)", "<none>"},
      {R"("_remote": {"authenticate": "true"})", "true"},
  };
  // One run per row, so the expected total of "Run" notes is simply the row's number, from 1 to 5.
  size_t runs = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.payload);
    Start(std::string(R"({"isRemote": true, )") + c.payload +
          R"(, "content": {"install": {"type": "Probe"}}})");
    ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Run", ++runs));
    Task *task = static_cast<Task *>(Class_ConvertFromInstanceId(RunTaskId().c_str()));
    ASSERT_NE(task, nullptr);
    const char *text = nullptr;
    std::string kept = Dictionary_GetText(Task_GetArgs(task), "authenticate", &text, nullptr) && text
                           ? text
                           : "<none>";
    EXPECT_EQ(kept, c.kept);
    Unload();
  }
}

// The counterpart to the worker test: the same remote payload in a process that is not a worker
// keeps its "authenticate": false.
TEST_F(WorkflowRunTest, LocalAuthenticateOffStaysOff) {
  WorkflowApp_SetAllowUnsecureWorkflows(true);
  Start(R"({"isRemote": true, "_remote": {"authenticate": false},
            "content": {"install": {"type": "Probe"}}})");
  ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Run"));
  Task *task = static_cast<Task *>(Class_ConvertFromInstanceId(RunTaskId().c_str()));
  ASSERT_NE(task, nullptr);
  bool value = true;
  EXPECT_TRUE(Task_GetArgBool(task, "authenticate", &value));
  EXPECT_FALSE(value);
  Unload();
}

// ---- Elevated runs end to end --------------------------------------------------------------
//
// The user side runs in a child dropped to an unprivileged user, so that a
// run asking for elevation needs a worker. Its elevation command is a script
// that execs its arguments with KVT_TEST_ELEVATED=1 (read by test builds
// only: the worker counts as elevated), so the worker is this test program,
// started by the run, in the "worker" role below.

constexpr int32_t kWorkerExitCode = 7;

// The worker's stand-in for what a real document's tasks would do to end a
// run: once the document is loaded its "start" event runs, then "unload".
bool WorkerDriveRun(void *, const char *, const char *notification, const char *, Dictionary *info) {
  // Notes marked isRemote came over the link from the other process, and their workflow ids do not
  // belong to this one, so they are passed over. The same goes for notes without a workflow and
  // for workflows already gone.
  bool remote = false;
  const char *workflow_id = nullptr;
  if (info == nullptr || (Dictionary_GetBoolean(info, "isRemote", &remote) && remote) ||
      !Dictionary_GetString(info, "workflow", &workflow_id) || workflow_id == nullptr)
    return true;
  auto *workflow = static_cast<Workflow *>(Class_ConvertFromInstanceId(workflow_id));
  if (workflow == nullptr) return true;
  const char *name = nullptr;
  // The function observes two notifications. "Run" queues "start"; the completion of "start"
  // queues "unload"; the completion of "unload" matches neither branch, so the chain ends there.
  if (strcmp(notification, "Run") == 0)
    Workflow_QueueEvent(workflow, "start", nullptr, nullptr, nullptr);
  else if (Dictionary_GetString(info, "name", &name) && name != nullptr && strcmp(name, "start") == 0)
    Workflow_QueueEvent(workflow, "unload", nullptr, nullptr, nullptr);
  return true;
}

// The result becomes the child's exit status: 30 for an unknown role, 31 if the application did
// not come up as an elevated worker, 0 after a normal end.
int WorkerEnvironment::WorkerRole(const char *role) {
  if (strcmp(role, "worker") != 0) return 30;
  // The command line as the host's main stores it.
  std::vector<std::string> argv = ReadCmdline(getpid());
  std::vector<char *> pointers;
  // The pointers lead into the strings of argv, which must neither change nor go away while the
  // command line is in use.
  for (std::string &argument : argv) pointers.push_back(argument.data());
  CommandLine_InitArgv(static_cast<int>(pointers.size()), pointers.data());
  const char *home = getenv("HOME");
  // Appended, so that the file lists the workers in starting order. UserSide::WorkerPids reads it
  // from the same home directory, which this process has as its HOME.
  std::ofstream(std::string(home != nullptr ? home : "/tmp") + "/workers.pid", std::ios::app)
      << getpid() << "\n";
  {
    // The inner scope ends the application before CommandLine_Uninit takes away the command line
    // it was started with.
    AppRuntime app(CommandLine_Get());
    if (!WorkflowApp_IsWorker() || !WorkflowApp_IsElevated()) return 31;
    // The permission for inline documents holds for one process and does not travel with the run,
    // so the worker has to give it as well.
    WorkflowApp_SetAllowUnsecureWorkflows(true);
    // Set in the worker alone, so that finding it in the user side's application proves it came
    // back with the Complete.
    WorkflowApp_SetExitCode(kWorkerExitCode);
    NotificationCenter_AddObserver("WorkflowRun", "Run", nullptr, WorkerDriveRun);
    NotificationCenter_AddObserver("WorkflowEvent", "Complete", nullptr, WorkerDriveRun);
    Host_RunWorkerLoop();
    NotificationCenter_RemoveObserver("WorkflowRun", "Run", nullptr, WorkerDriveRun);
    NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", nullptr, WorkerDriveRun);
  }
  CommandLine_Uninit();
  return 0;
}

// The user side: the whole application, in the unprivileged child. Checks
// end the child with a code that names the failed one.
class UserSide : public WorkflowRunTest {
public:
  using WorkflowRunTest::Active;
  using WorkflowRunTest::home_;
  using WorkflowRunTest::Notes;
  using WorkflowRunTest::Pump;
  using WorkflowRunTest::PumpUntil;
  using WorkflowRunTest::Start;

  // Google Test does not run this class as a test. Run() calls the fixture's SetUp and TearDown at
  // the right moments, inside the unprivileged child, and TestBody is there because the class
  // could not be instantiated without it.
  void SetUp() override {}
  void TearDown() override {}
  void TestBody() override {}

  // The checks in body return a code instead of ending the process, so the elevation command is
  // reset and the application taken down after a failed check too.
  int Run(const std::function<int()> &body) {
    WorkflowRunTest::SetUp();
    WorkflowApp_SetAllowUnsecureWorkflows(true);
    int code = body();
    Platform_SetElevationCommand(nullptr);
    WorkflowRunTest::TearDown();
    return code;
  }

  // The platform starts this script in place of a real elevation tool, with the program to run and
  // its arguments as the script's own. The file must be executable.
  void UseElevationScript(const std::string &body) {
    std::string path = home_.Join("elevate.sh");
    WriteTextFile(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    Platform_SetElevationCommand(path.c_str());
  }

  // The Complete notes this process fired for its own top-level runs.
  std::vector<const Note *> LocalCompletes() const {
    // Notes forwarded from the worker carry isRemote in their payload. A run in the worker
    // therefore gives two Complete notes here, and this list keeps the one the user side fired.
    std::vector<const Note *> found;
    for (const Note *note : Notes("WorkflowRun", "Complete"))
      if (note->info.find("isRemote") == std::string::npos) found.push_back(note);
    return found;
  }
  bool PumpUntilLocalCompletes(size_t count) {
    return PumpUntil([&] { return LocalCompletes().size() >= count; });
  }
  size_t RemoteNotes(const char *type, const char *notification) const {
    size_t count = 0;
    for (const Note *note : Notes(type, notification))
      if (note->info.find("isRemote:true") != std::string::npos) count++;
    return count;
  }
  // The pids of the workers started so far, in the order they started.
  std::vector<pid_t> WorkerPids() const {
    // Reads the file anew on each call; the list is empty while no worker has written its pid.
    std::vector<pid_t> pids;
    std::ifstream file(home_.Join("workers.pid"));
    for (pid_t pid = 0; file >> pid;) pids.push_back(pid);
    return pids;
  }
  static bool HasEnded(pid_t pid) {
    // The state letter stands two characters after the closing parenthesis of the process name.
    // The last parenthesis is searched for because the name may itself contain some, as in "12 (a)
    // b) Z 1". Z is a process that has exited without being waited for, and it counts as ended,
    // just as one without a /proc entry does.
    std::string stat = ReadTextFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
  }
};

// Returns from the enclosing function, so it fits only where an int is returned. The parent sees
// nothing of the child but that number, hence a different code for each check within a test; 0 is
// kept for success.
#define EXPECT_OR_EXIT(condition, code)                                                         \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      fprintf(stderr, "user side: %s failed\n", #condition);                                   \
      return (code);                                                                            \
    }                                                                                           \
  } while (0)

constexpr char kEndingDocument[] =
    R"({"elevated": true, "content": {"start": {"type": "Probe", "addError": "Test_Error_Remote"}}})";

// The order of the steps matters, since the counts run on: two runs share a worker, a third reuses
// it, a fourth loses it, and a fifth gets a new one. Indexes and totals in the later checks
// include the runs before them.
TEST(WorkflowRunElevation, ElevatedRunsGoToOneWorkerEndToEnd) {
  int code = RunUnprivileged([] {
    UserSide side;
    return side.Run([&side]() -> int {
      // Inherited by the elevation script and through it by the worker, which is this same program
      // and would otherwise begin to run the tests.
      setenv(kRoleVariable, "worker", 1);
      side.UseElevationScript("KVT_TEST_ELEVATED=1 exec \"$@\"");
      LogCapture log(side.home_.Join("user.log"));
      NotificationEndPoint *end_point = WorkflowRun_GetEndPoint();
      EXPECT_OR_EXIT(end_point != nullptr, 2);
      std::string own_id = NotificationEndPoint_GetId(end_point);

      // The first two runs, started together, start one worker; both sides
      // report the link.
      side.Start(kEndingDocument);
      // The loop is not pumped between the two starts, so the second run is waiting before a
      // worker can exist. It must join the launch under way and not begin another.
      side.Start(kEndingDocument);
      EXPECT_OR_EXIT(side.PumpUntilLocalCompletes(2), 3);
      bool own_connected = false;
      // The worker's own Connected note is forwarded here too, so the sender is compared with the
      // local end point's id to find the one from this side.
      for (const Note *note : side.Notes("NotificationEndPoint", "Connected"))
        if (note->sender == own_id) own_connected = true;
      EXPECT_OR_EXIT(own_connected, 4);
      EXPECT_OR_EXIT(side.RemoteNotes("NotificationEndPoint", "Connected") >= 1, 5);
      // Run only in the worker; its task notifications came here.
      EXPECT_OR_EXIT(side.Notes("WorkflowRun", "Run").size() == side.RemoteNotes("WorkflowRun", "Run"), 6);
      EXPECT_OR_EXIT(side.RemoteNotes("WorkflowRun", "Run") == 2, 7);
      EXPECT_OR_EXIT(side.RemoteNotes("Task", "Complete") >= 1, 8);
      // The worker's Complete brought its errors and exit code.
      EXPECT_OR_EXIT(side.LocalCompletes()[0]->info.find("Test_Error_Remote") != std::string::npos, 9);
      EXPECT_OR_EXIT(WorkflowApp_GetExitCode() == kWorkerExitCode, 10);
      EXPECT_OR_EXIT(side.Active() == 0, 11);
      EXPECT_OR_EXIT(log.Count("Launching as elevated") == 1, 12);

      // A later run goes to the same worker.
      side.Start(kEndingDocument);
      EXPECT_OR_EXIT(side.PumpUntilLocalCompletes(3), 13);
      EXPECT_OR_EXIT(side.RemoteNotes("WorkflowRun", "Run") == 3, 14);
      EXPECT_OR_EXIT(log.Count("Launching as elevated") == 1, 15);
      EXPECT_OR_EXIT(side.WorkerPids().size() == 1, 16);

      // Losing the worker cancels the run that waits on it.
      side.Start(R"({"elevated": true, "content": {"start": {"type": "Probe", "mode": "wait"}}})");
      // The fourth Run note from the worker shows that the document was loaded there. Its "start"
      // task then waits, so the run cannot end by itself.
      EXPECT_OR_EXIT(side.PumpUntil([&] { return side.RemoteNotes("WorkflowRun", "Run") == 4; }), 17);
      side.Pump(20);
      EXPECT_OR_EXIT(side.Active() == 1, 18);
      // SIGKILL leaves the worker no chance to send a Complete, so the loss of the link is all the
      // user side has to go by.
      kill(side.WorkerPids()[0], SIGKILL);
      EXPECT_OR_EXIT(side.PumpUntilLocalCompletes(4), 19);
      EXPECT_OR_EXIT(side.LocalCompletes()[3]->info.find("Task_Error_Cancelled") != std::string::npos, 20);
      EXPECT_OR_EXIT(side.Active() == 0, 21);

      // The next run starts a new worker, which ends once the link goes
      // and no run is left.
      side.Start(kEndingDocument);
      EXPECT_OR_EXIT(side.PumpUntilLocalCompletes(5), 22);
      EXPECT_OR_EXIT(log.Count("Launching as elevated") == 2, 23);
      std::vector<pid_t> pids = side.WorkerPids();
      EXPECT_OR_EXIT(pids.size() == 2, 24);
      // The worker has to be alive here, or its end after the link is stopped would prove nothing.
      EXPECT_OR_EXIT(!UserSide::HasEnded(pids[1]), 25);
      NotificationEndPoint_Stop(end_point);
      EXPECT_OR_EXIT(side.PumpUntil([&] { return UserSide::HasEnded(pids[1]); }), 26);
      return 0;
    });
  });
  EXPECT_EQ(code, 0);
}

// The host program's own worker mode: the elevation command runs kvthost in
// place of this program, with the run's worker options.
TEST(WorkflowRunElevation, HostProgramServesAsHeadlessWorker) {
  int code = RunUnprivileged([] {
    UserSide side;
    return side.Run([&side]() -> int {
      // The script notes its own pid, and exec keeps that pid for the host, so WorkerPids works
      // without help from the host. The shift drops the first argument, the path of this test
      // program, so that the host takes its place with the same options.
      side.UseElevationScript(std::string("echo $$ >> \"$HOME/workers.pid\"\nshift\n") +
                              "KVT_TEST_ELEVATED=1 exec '" + KVT_HOST_PROGRAM + "' \"$@\"");
      // The host allows no inline documents: the worker's run fails there,
      // and its errors come back.
      side.Start(kEndingDocument);
      EXPECT_OR_EXIT(side.PumpUntilLocalCompletes(1), 2);
      EXPECT_OR_EXIT(side.RemoteNotes("NotificationEndPoint", "Connected") >= 1, 3);
      EXPECT_OR_EXIT(side.LocalCompletes()[0]->info.find("Task_Error_MissingArg") != std::string::npos, 4);
      EXPECT_OR_EXIT(side.Notes("WorkflowRun", "Run").size() == side.RemoteNotes("WorkflowRun", "Run"), 5);
      // Without its link and with no run left, the host ends, and well.
      std::vector<pid_t> pids = side.WorkerPids();
      EXPECT_OR_EXIT(pids.size() == 1 && !UserSide::HasEnded(pids[0]), 6);
      NotificationEndPoint_Stop(WorkflowRun_GetEndPoint());
      EXPECT_OR_EXIT(side.PumpUntil([&] { return UserSide::HasEnded(pids[0]); }), 7);
      int status = -1;
      // The host has already ended, and HasEnded counts a process not yet waited for as ended, so
      // its exit status can still be collected here.
      EXPECT_OR_EXIT(waitpid(pids[0], &status, 0) == pids[0], 8);
      EXPECT_OR_EXIT(WIFEXITED(status) && WEXITSTATUS(status) == 0, 9);
      return 0;
    });
  });
  EXPECT_EQ(code, 0);
}

// A worker that cannot reach the process that started it has nothing to
// serve: it ends rather than wait for ever.
TEST(WorkflowRunElevation, HostWorkerWithoutItsPeerEnds) {
  TempHome home;
  // One URL has the form of a local end point's name and the other is a plain address; neither
  // leads to a process that started this worker.
  for (const char *url : {"http://kvtep-0123456789abcdef0123456789abcdef/00ff", "http://127.0.0.1:9/x"}) {
    SCOPED_TRACE(url);
    std::string option = std::string("--wfendpoint=") + url;
    pid_t pid = fork();
    if (pid == 0) {
      execl(KVT_HOST_PROGRAM, KVT_HOST_PROGRAM, "--wfworker", option.c_str(),
            static_cast<char *>(nullptr));
      // Reached only if the program could not be started. The status 127 then fails the check for
      // 0 below.
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(WorkflowRunElevation, RefusedElevationFailsTheRunAndWithdrawsTheUrl) {
  int code = RunUnprivileged([] {
    UserSide side;
    return side.Run([&side]() -> int {
      // The script ends with an error and never runs the worker, which stands for a user who
      // declines the elevation.
      side.UseElevationScript("exit 126");
      side.Start(kEndingDocument);
      EXPECT_OR_EXIT(side.PumpUntilLocalCompletes(1), 2);
      EXPECT_OR_EXIT(side.LocalCompletes()[0]->info.find("Launch_Error_RunElevated") != std::string::npos, 3);
      EXPECT_OR_EXIT(side.Notes("WorkflowRun", "Run").empty(), 4);
      EXPECT_OR_EXIT(side.Active() == 0, 5);
      // The URL the worker was given no longer opens the end point.
      const Note *status = nullptr;
      // The URL is not offered directly, so it is taken from the command line that the run task
      // reported in its status.
      for (const Note *note : side.Notes("Task", "Status"))
        if (note->info.find("wfendpoint") != std::string::npos) status = note;
      EXPECT_OR_EXIT(status != nullptr, 6);
      const char *arguments = nullptr;
      EXPECT_OR_EXIT(Dictionary_GetString(status->dict, "arguments", &arguments) && arguments, 7);
      // Copied before the loop is pumped again: status points into the journal, which may move as
      // new notes arrive.
      std::string line = arguments;
      size_t at = line.find("--wfendpoint=\"");
      EXPECT_OR_EXIT(at != std::string::npos, 8);
      // 14 is the length of --wfendpoint=" with its opening quote; the URL runs from there to the
      // next quote.
      std::string url = line.substr(at + 14, line.find('"', at + 14) - (at + 14));
      std::string pipe = NotificationEndPoint_GetPipeName(WorkflowRun_GetEndPoint());
      std::string out = side.home_.Join("curl.out");
      // The page itself is thrown away and only the three digits of the HTTP status reach the
      // file, which is how the wait below knows that curl is done. The exec makes curl take over
      // the shell's pid, so the pid admitted below is that of curl itself.
      std::string command = "exec curl -s -o /dev/null -w '%{http_code}' --max-time 20 --unix-socket '" +
                            pipe + "' '" + url + "' > '" + out + "'";
      pid_t curl = fork();
      if (curl == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
      }
      EXPECT_OR_EXIT(curl > 0, 9);
      // The end point admits only the processes it was told of.
      NotificationEndPoint_AllowProcess(WorkflowRun_GetEndPoint(), static_cast<uint32_t>(curl));
      // The end point answers from this process's loop.
      EXPECT_OR_EXIT(side.PumpUntil([&] { return ReadTextFile(out).size() == 3; }), 10);
      // curl was admitted as a process, so the 403 is about the URL: it stopped being valid when
      // the launch failed.
      EXPECT_OR_EXIT(ReadTextFile(out) == "403", 11);
      waitpid(curl, nullptr, 0);
      // Worker options in the arguments stop the run before anything starts.
      LogCapture log(side.home_.Join("options.log"));
      side.Start(R"({"elevated": true, "arguments": ["x", "--wfendpoint=http://kvtep-a/b"],
                     "content": {"start": {"type": "Probe"}}})");
      EXPECT_OR_EXIT(side.PumpUntilLocalCompletes(2), 12);
      EXPECT_OR_EXIT(side.LocalCompletes()[1]->info.find("Task_Error_InvalidArg") != std::string::npos, 13);
      EXPECT_OR_EXIT(log.Count("Launching process") == 0, 14);
      EXPECT_OR_EXIT(side.Active() == 0, 15);
      return 0;
    });
  });
  EXPECT_EQ(code, 0);
}

// A run handed to a worker reads "task.rest" paths from the running tasks of
// its sub-workflow.
TEST_F(WorkflowRunTest, PropertyPathsReadRunningTasksOfTheSubWorkflow) {
  WorkflowApp_SetAllowUnsecureWorkflows(true);
  // The waiting Probe keeps "start" running, so that there is a running task to read from.
  Start(R"({"content": {"start": {"type": "Probe", "mode": "wait"}}})");
  ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Run"));
  Workflow *sub = SubWorkflow();
  ASSERT_NE(sub, nullptr);
  Workflow_QueueEvent(sub, "start", nullptr, nullptr, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Workflow_IsTaskRunning(sub, "start"); }));
  Task *running = nullptr;
  ASSERT_TRUE(Workflow_FindTaskByName(sub, "start", &running));
  // In "start.answer" the part before the dot finds the running task, and the rest is looked up
  // there; this macro is what it must find.
  Dictionary_SetString(Task_GetMacros(running), "answer", "forty-two");
  Task *task = static_cast<Task *>(Class_ConvertFromInstanceId(RunTaskId().c_str()));
  ASSERT_NE(task, nullptr);
  void *run = Task_GetHandler(task);
  char out[256];
  EXPECT_TRUE(WorkflowRunTask_GetProperty(task, run, "start.answer", out, sizeof(out)));
  EXPECT_STREQ(out, "forty-two");
  {
    LogCapture log(home_.Join("property.log"));
    EXPECT_FALSE(WorkflowRunTask_GetProperty(task, run, "other.answer", out, sizeof(out)));
    EXPECT_EQ(log.Count("Cannot find task other.answer for path evaluation"), 1);
    // A task name of 200 characters must fail like any other name without a running task.
    std::string long_name(200, 'n');
    EXPECT_FALSE(WorkflowRunTask_GetProperty(task, run, (long_name + ".x").c_str(), out, sizeof(out)));
  }
  Unload();
}

TEST_F(WorkflowRunTest, RunDumpsKeepSecretsOut) {
  WorkflowApp_SetAllowUnsecureWorkflows(true);
  // Set before the start, so that the run's parameters are written to the log in full.
  WorkflowApp_SetWorkflowLogVerbose(true);
  {
    LogCapture log(home_.Join("secrets.log"));
    // The secrets sit at different depths and under different kinds of names: directly in the
    // payload, within "credentials", and inside the document. "plain" is an ordinary value beside
    // them.
    Start(R"({"content": {"install": {"type": "Probe", "password": "doc-pw-3141"}},
              "password": "hunter2-xyz", "Authorization": "Bearer tok-5926",
              "credentials": {"user": "u", "token": "cred-5358"}, "X-Api-Key": "key-9793",
              "plain": "visible-2384"})");
    ASSERT_TRUE(PumpUntilNote("WorkflowRun", "Run"));
    Unload();
    EXPECT_EQ(log.Count("Trigger workflow with parameters"), 1);
    // Shows that the values really were dumped. Without it the zero counts below would also pass
    // on a log that says nothing.
    EXPECT_GE(log.Count("visible-2384"), 1);
    for (const char *secret : {"hunter2-xyz", "tok-5926", "cred-5358", "key-9793", "doc-pw-3141"})
      EXPECT_EQ(log.Count(secret), 0) << secret;
  }
  WorkflowApp_SetWorkflowLogVerbose(false);
}

} // namespace
