// The workflow engine end to end: real YAML and JSON documents on disk,
// events queued and run by pumping the event queue and the notification
// center as the main loop does, with the tests' own task types.
#include "workflow/workflow.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/linux/platform-launch.h"
#include "core/notification.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/workflow_harness.h"
#include "workflow/scripttaskhandler.h"
#include "workflow/workflowapp.h"

namespace {

// Three linked tasks: install leads to step2, which leads to step3. step2 reads its parent's url
// argument, and step3 reaches past step2 to the ancestor called install. No task is named "after",
// so the trailing question mark is what lets install finish without an error. {unknownMacro} has
// no value and must come out unchanged.
const char kMainYaml[] = R"(install:
  type: Probe
  title: "Installing {appName}"
  status: ["Starting", "Done", "Failed"]
  url: "http://example.test/{appName}"
  success: step2
  complete: "after?"
step2:
  type: Probe
  report: "{this.parent.args.url}"
  success: step3
step3:
  type: Probe
  report: "{this.parent:install.args.title}|{workflow.status.phase}|{this.name}|{unknownMacro}"
)";

// Shares step3 with the YAML document so that loading both shows which one wins. "#secret" lists
// two templates that disagree on tag and retries and sets its own timeout, so the merged arguments
// show the precedence: extra over base, and the definition's own values over both.
const char kOverlayJson[] = R"({
  "base": {"type": "Probe", "timeout": 1, "retries": 1, "tag": "base"},
  "extra": {"tag": "extra", "retries": 2},
  "#secret": {"template": ["base", "extra"], "timeout": 9},
  "step3": {"type": "Probe", "report": "overlay", "list": [3]}
})";

// The names of the tasks whose start was announced, in order.
std::vector<std::string> StartedNames(const WorkflowHarness &harness) {
  // The names are picked out of the payload's text form. The leading comma in the pattern makes
  // the key exactly "name", so a longer key that merely ends in those letters does not match. Just
  // the first match in a payload counts.
  std::vector<std::string> names;
  std::regex name_key(",name:\"([^\"]*)\"");
  for (const NoteRecord &note : harness.Notes("Task", "Start")) {
    std::smatch match;
    if (std::regex_search(note.info, match, name_key)) names.push_back(match[1]);
  }
  return names;
}

// The "probe" values the tasks reported, in order.
std::vector<std::string> Probes(const WorkflowHarness &harness) {
  // Status notifications without a probe value, such as the completion text {status:"Done"}, are
  // skipped, so the list holds reports alone. The pattern stops at the first double quote, so a
  // reported value must not contain one.
  std::vector<std::string> values;
  std::regex probe("probe:\"([^\"]*)\"");
  for (const NoteRecord &note : harness.Notes("Task", "Status")) {
    std::smatch match;
    if (std::regex_search(note.info, match, probe)) values.push_back(match[1]);
  }
  return values;
}

// The harness is a member and so is built before SetUp creates the workflow, which is why even the
// Workflow "Create" notification is on record. It is also destroyed after TearDown, so it can
// still be pumped once the workflow is gone.
struct WorkflowFixture : ::testing::Test {
  WorkflowHarness harness;
  Workflow *workflow = nullptr;
  void SetUp() override { workflow = Workflow_Create(); }
  void TearDown() override {
    // Tests may leave tasks behind in the workflow. Releasing it and pumping once more must bring
    // the count of live probe handlers back to zero, so a task that keeps its handler fails the
    // test that created it.
    if (workflow != nullptr) Workflow_Release(&workflow);
    harness.Pass();
    EXPECT_EQ(ProbeHandlerCount(), 0);
  }
  // Notifications are addressed by this id: tests pass it as the sender to reach this workflow and
  // no other. It needs a live workflow.
  std::string Id() const { return workflow->header.InstanceId; }
};

// ---- Documents ---------------------------------------------------------------------------------

TEST_F(WorkflowFixture, YamlThenJsonFilesMergeAndReaderFollowsTheExtension) {
  std::string yaml = harness.WriteFile("main", kMainYaml); // no extension: YAML
  // The upper-case extension is deliberate: the file must load just as one ending in lower-case
  // .json would.
  std::string json = harness.WriteFile("overlay.JSON", kOverlayJson);
  ASSERT_TRUE(Workflow_LoadFile(workflow, yaml.c_str()));
  ASSERT_TRUE(Workflow_LoadFile(workflow, json.c_str()));
  EXPECT_TRUE(Workflow_HasTask(workflow, "install"));
  // The definition is written as "#secret" but is found without the hash, which marks it private
  // and is not part of the name.
  EXPECT_TRUE(Workflow_HasTask(workflow, "secret"));
  // The later file's values win; its lists replace.
  EXPECT_EQ(TestDict_Describe(TestDict_Child(Workflow_GetDefinitions(workflow), "step3")),
            "{type:\"Probe\",report:\"overlay\",list:[3]}");
  char text[256];
  // Both macros follow the file loaded last, so the path is that of the JSON file and not the YAML
  // one. The directory ends in a slash, and the upper-case spelling shows that these names ignore
  // case.
  ASSERT_TRUE(Workflow_Expand(workflow, "{workflowPath}|{WORKFLOWDIRECTORY}", text, sizeof(text)));
  EXPECT_EQ(std::string(text), json + "|" + harness.home.path() + "/");

  // A file that does not parse, or is no mapping, changes nothing.
  std::string bad = harness.WriteFile("bad.json", "{\"a\": ");
  std::string list = harness.WriteFile("list.yaml", "- a\n- b\n");
  EXPECT_FALSE(Workflow_LoadFile(workflow, bad.c_str()));
  EXPECT_FALSE(Workflow_LoadFile(workflow, list.c_str()));
  EXPECT_FALSE(Workflow_LoadFile(workflow, harness.home.Join("missing.yaml").c_str()));
  // Six is install, step2 and step3 from the YAML file plus base, extra and secret from the JSON
  // file, whose step3 merged into the existing one. A failed load that left anything behind would
  // raise the count.
  EXPECT_EQ(Dictionary_GetCount(Workflow_GetDefinitions(workflow)), 6);

  // JSON text from memory, replacing.
  const char replacement[] = "{\"only\": {\"type\": \"Probe\"}}";
  // The length leaves out the terminating null. The final false drops the existing definitions, so
  // the six become one; passing true, as the template test does, adds to them instead.
  ASSERT_TRUE(Workflow_LoadJson(workflow, replacement, sizeof(replacement) - 1, false));
  EXPECT_EQ(Dictionary_GetCount(Workflow_GetDefinitions(workflow)), 1);
}

TEST_F(WorkflowFixture, TemplatesMergeInOrderAndHashDefinitionsArePrivate) {
  std::string json = harness.WriteFile("overlay.json", kOverlayJson);
  ASSERT_TRUE(Workflow_LoadFile(workflow, json.c_str()));
  Task *task = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow, "secret", nullptr, nullptr, &task));
  EXPECT_STREQ(Task_GetName(task), "secret");
  EXPECT_TRUE(Task_IsPrivate(task));
  // Keys keep the position where they first appeared, so base's four come first and template,
  // which only the definition itself has, comes last. timeout goes from 1 to 9 in place, while
  // retries and tag take extra's values.
  EXPECT_EQ(TestDict_Describe(Task_GetArgs(task)),
            "{type:\"Probe\",timeout:9,retries:2,tag:\"extra\",template:[\"base\",\"extra\"]}");
  // Templates are read one level deep: a template that names itself or the
  // definition that uses it cannot make loading go round.
  const char cyclic[] = R"({"a": {"template": ["b", "a"], "type": "Probe", "x": 1},
                             "b": {"template": "a", "y": 2}})";
  // "template" may be a list or a single name, as "b" shows. Creating "a" takes b's values first,
  // template and y, then a's own, which replace b's template "a" with the list. That is why
  // template stands first in the expected text.
  ASSERT_TRUE(Workflow_LoadJson(workflow, cyclic, sizeof(cyclic) - 1, true));
  ASSERT_TRUE(Workflow_CreateTask(workflow, "a", nullptr, nullptr, &task));
  EXPECT_EQ(TestDict_Describe(Task_GetArgs(task)),
            "{template:[\"b\",\"a\"],y:2,type:\"Probe\",x:1}");
}

TEST_F(WorkflowFixture, MacrosOfWorkflowsIgnoreCaseAndTaskMacrosAreInherited) {
  const char doc[] = R"({"top": {"type": "Probe"}, "sub": {"type": "Probe"}})";
  Workflow_LoadJson(workflow, doc, sizeof(doc) - 1, false);
  Workflow_AddMacro(workflow, "AppName", "App");
  // The call succeeds although n is a number. Only the string becomes a macro, so {n} is still
  // unexpanded at the end.
  ASSERT_TRUE(Workflow_AddMacrosFromJson(workflow, "{\"channel\": \"beta\", \"n\": 1}"));
  Task *top = nullptr;
  Task *sub = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow, "top", nullptr, nullptr, &top));
  ASSERT_TRUE(Workflow_CreateTask(workflow, "sub", nullptr, top, &sub));
  // The macro is set on the parent and read through the child. Unlike workflow macros, a task's
  // macros are matched by exact case, so {Mine} is replaced and {mine} stays.
  Dictionary_SetString(Task_GetMacros(top), "Mine", "inherited");
  char text[256] = "{appname}-{CHANNEL}-{Mine}-{mine}-{n}";
  // Expansion works in place: the buffer holds the template going in and the result coming out, so
  // it must have room for the longer of the two.
  ASSERT_TRUE(Task_ExpandMacros(sub, text, sizeof(text)));
  EXPECT_STREQ(text, "App-beta-inherited-{mine}-{n}");
  char first[64];
  // The order of the list decides, not the order of the definitions: "missing" is passed over and
  // sub is returned before top. Blanks around the names and commas are ignored.
  EXPECT_TRUE(Workflow_FindFirstTask(workflow, "missing ,  sub , top", first, sizeof(first)));
  EXPECT_STREQ(first, "sub");
  EXPECT_FALSE(Workflow_FindFirstTask(workflow, "a,b", first, sizeof(first)));
}

// ---- Running events ------------------------------------------------------------------------

TEST_F(WorkflowFixture, ChainRunsWithObjectPathMacrosAndLifeCycleNotifications) {
  ASSERT_TRUE(Workflow_LoadFile(workflow, harness.WriteFile("main.yaml", kMainYaml).c_str()));
  Workflow_AddMacro(workflow, "appName", "App");
  // Stored in the workflow's status before the event runs, so that step3 can read it as
  // {workflow.status.phase}.
  Workflow_ReportStatusString(workflow, "phase", "copying");
  std::string result = RunEventToEnd(harness, workflow, "install");
  EXPECT_NE(result.find("successful:true"), std::string::npos) << result;
  EXPECT_NE(result.find("exists:true"), std::string::npos) << result;
  EXPECT_NE(result.find("name:\"install\""), std::string::npos) << result;
  EXPECT_EQ(StartedNames(harness), std::vector<std::string>({"install", "step2", "step3"}));
  // Two values from three tasks, because install has no report argument. The url is written with
  // {appName} and arrives expanded, so step2 sees its parent's finished argument. The title is
  // read by step3 from install, two levels up.
  EXPECT_EQ(Probes(harness), std::vector<std::string>(
                                 {"http://example.test/App",
                                  "Installing App|copying|step3|{unknownMacro}"}));

  // The event task's own notifications, in order and with their payloads.
  std::string install_id;
  // The sender of a task notification is the task's instance id. It is taken from the Start note
  // because the task itself has left the workflow by now.
  for (const NoteRecord &note : harness.Notes("Task", "Start"))
    if (note.info.find(",name:\"install\"") != std::string::npos) install_id = note.sender;
  ASSERT_FALSE(install_id.empty());
  std::vector<std::string> order;
  // A null notification name selects every notification of the type, here narrowed to a single
  // sender.
  for (const NoteRecord &note : harness.Notes("Task", nullptr, install_id))
    order.push_back(note.notification);
  // There is one Status and not two because the start text "Starting" travels inside the Start
  // payload. Only the completion text is announced separately.
  EXPECT_EQ(order, std::vector<std::string>({"Create", "Start", "Status", "End", "Complete"}));
  NoteRecord start = harness.Notes("Task", "Start", install_id)[0];
  // The payload opens with the task's definition under its own name, with macros still unexpanded.
  // The expanded title appears further on, in the part checked next.
  EXPECT_NE(start.info.find("{install:{type:\"Probe\",title:\"Installing {appName}\""),
            std::string::npos)
      << start.info;
  EXPECT_NE(start.info.find(",type:\"Probe\",name:\"install\",workflow:\"" + Id() +
                            "\",title:\"Installing App\",status:\"Starting\"}"),
            std::string::npos)
      << start.info;
  EXPECT_EQ(harness.Notes("Task", "Status", install_id)[0].info, "{status:\"Done\"}");
  EXPECT_EQ(harness.Notes("Task", "End", install_id)[0].info,
            "{successful:true,cancelled:false}");

  // Workflow-level notifications around the event.
  std::vector<std::string> flow;
  // Workflow Status notes are left out, since status reports such as the phase above would mix
  // with the activation and event notes whose order matters here.
  for (const NoteRecord &note : harness.notes_)
    if ((note.type == "Workflow" && note.notification != "Status") || note.type == "WorkflowEvent")
      flow.push_back(note.type + "." + note.notification);
  EXPECT_EQ(flow, std::vector<std::string>({"Workflow.Create", "Workflow.Activate", "WorkflowEvent.Start",
                                            "Workflow.Deactivate", "WorkflowEvent.Complete"}));
  // Finished events leave the list of tasks.
  Task *gone = nullptr;
  EXPECT_FALSE(Workflow_FindTaskByName(workflow, "step2", &gone));
  EXPECT_EQ(Workflow_GetTaskCount(workflow), 0);
}

// One row of the outcome table. The started list is empty for events whose task cannot be created
// at all.
struct OutcomeCase {
  const char *event;
  const char *successful;
  std::vector<std::string> started;
  const char *errors; // the result's errors list, "" when it has none
};

TEST_F(WorkflowFixture, OutcomesErrorsAndTheirFilters) {
  // Each definition isolates one rule, and the unused "never" and the "nothing" names have no
  // definition on purpose. Starting "never" on a success would show up as a missing subtask error.
  const char doc[] = R"({
    "ok": {"type": "Probe", "success": "okNext", "failure": "never"},
    "okNext": {"type": "Probe"},
    "fails": {"type": "Probe", "addError": "E1", "failure": "onFail", "complete": "onComplete"},
    "onFail": {"type": "Probe"}, "onComplete": {"type": "Probe"},
    "named": {"type": "Probe", "mode": "outcome", "outcomeName": "found", "found": "foundTask"},
    "foundTask": {"type": "Probe", "resultSuccessful": false},
    "viaDict": {"type": "Probe", "success": {"action": "withExtra", "extra": "v{appName}"}},
    "withExtra": {"type": "Probe", "report": "{this.args.extra}"},
    "dictNoAction": {"type": "Probe", "success": {"extra": "v"}},
    "optional": {"type": "Probe", "success": "nothing?"},
    "missing": {"type": "Probe", "success": "nothing"},
    "ignoreAll": {"type": "Probe", "addError": "E", "ignoreError": true},
    "ignoreNone": {"type": "Probe", "addError": "E", "ignoreError": false},
    "ignoreList": {"type": "Probe", "addError": "E_{appName}", "ignoreError": ["E_App"]},
    "ignoreOther": {"type": "Probe", "addError": "E", "ignoreError": ["X"]},
    "mapped": {"type": "Probe", "errorCode": 404, "errorMap": {"404": "Http_NotFound"}},
    "unmapped": {"type": "Probe", "errorCode": 500, "errorMap": {"404": "Http_NotFound"}},
    "noMap": {"type": "Probe", "errorCode": 500},
    "notSuccessful": {"type": "Probe", "resultSuccessful": false},
    "noType": {"kind": "Probe"},
    "badType": {"type": "Nope"}
  })";
  ASSERT_TRUE(Workflow_LoadFile(workflow, harness.WriteFile("outcomes.json", doc).c_str()));
  Workflow_AddMacro(workflow, "appName", "App");
  // Follow-up tasks shape the result. "fails" ends successful because onFail and onComplete do,
  // though E1 stays in its errors, while "named" fails because foundTask does. A success
  // dictionary without an action starts nothing and is no error. The error "E_{appName}" matches
  // the ignore entry "E_App" because it is expanded first. Code 404 is in the map and gives
  // Http_NotFound; 500 is not and falls back to the default error.
  const OutcomeCase cases[] = {
      {"ok", "true", {"ok", "okNext"}, ""},
      {"fails", "true", {"fails", "onFail", "onComplete"}, "[\"E1\"]"},
      {"named", "false", {"named", "foundTask"}, ""},
      {"viaDict", "true", {"viaDict", "withExtra"}, ""},
      {"dictNoAction", "true", {"dictNoAction"}, ""},
      {"optional", "true", {"optional"}, ""},
      {"missing", "false", {"missing"}, "[\"Task_Error_MissingSubTask\"]"},
      {"ignoreAll", "true", {"ignoreAll"}, ""},
      {"ignoreNone", "false", {"ignoreNone"}, "[\"E\"]"},
      {"ignoreList", "true", {"ignoreList"}, ""},
      {"ignoreOther", "false", {"ignoreOther"}, "[\"E\"]"},
      {"mapped", "false", {"mapped"}, "[\"Http_NotFound\"]"},
      {"unmapped", "false", {"unmapped"}, "[\"Test_Error_Default\"]"},
      {"noMap", "false", {"noMap"}, "[\"Test_Error_Default\"]"},
      {"notSuccessful", "false", {"notSuccessful"}, ""},
      {"noType", "false", {}, ""},
      {"badType", "false", {}, ""},
      {"undefined", "false", {}, ""},
  };
  for (const OutcomeCase &c : cases) {
    // The harness keeps notes across events, so without clearing them StartedNames would also
    // return the tasks of earlier rows.
    harness.ClearNotes();
    std::string result = RunEventToEnd(harness, workflow, c.event);
    EXPECT_NE(result.find(std::string("successful:") + c.successful), std::string::npos)
        << c.event << ": " << result;
    EXPECT_EQ(StartedNames(harness), c.started) << c.event;
    // An empty column means that no error text may appear. The check looks for the opening of a
    // list with a string in it, so an absent or empty errors list passes.
    if (c.errors[0] != '\0')
      EXPECT_NE(result.find(std::string("errors:") + c.errors), std::string::npos)
          << c.event << ": " << result;
    else
      EXPECT_EQ(result.find("errors:[\""), std::string::npos) << c.event << ": " << result;
    // "exists" tells whether the event has a definition, not whether it could run. "noType" and
    // "badType" therefore report true although nothing started, and "undefined" alone reports
    // false.
    bool defined = std::string(c.event) != "undefined";
    EXPECT_NE(result.find(std::string("exists:") + (defined ? "true" : "false")),
              std::string::npos)
        << c.event << ": " << result;
  }
  // Runs viaDict by itself, because the loop cleared its notes. The probe shows that the extra key
  // beside the action became an argument of withExtra and was expanded from "v{appName}" to
  // "vApp".
  harness.ClearNotes();
  RunEventToEnd(harness, workflow, "viaDict");
  EXPECT_EQ(Probes(harness), std::vector<std::string>({"vApp"}));
}

TEST_F(WorkflowFixture, QueuedEventsRunOneAtATimeAndImmediateOnesBesideThem) {
  const char doc[] = R"({"first": {"type": "Probe", "mode": "wait"},
                         "second": {"type": "Probe", "report": "{eventArg}"},
                         "now": {"type": "Probe"}})";
  Workflow_LoadJson(workflow, doc, sizeof(doc) - 1, false);
  Dictionary *args = TestDict_Parse("{eventArg: \"from event\"}");
  Workflow_QueueEvent(workflow, "first", nullptr, nullptr, nullptr);
  Workflow_QueueEventWithArgs(workflow, "second", args, nullptr, nullptr, nullptr);
  // The test drops its own reference while "second" is still waiting in the queue. The later
  // report "from event" shows that the queued event keeps what it needs.
  Dictionary_Release(&args);
  ASSERT_TRUE(harness.PumpUntil([&] { return Workflow_IsTaskRunning(workflow, "first"); }));
  // Extra turns of the loop give the scheduler ample chance to start "second" too early. "first"
  // never finishes by itself, so a second start here would mean the one-at-a-time limit is broken.
  for (int i = 0; i < 20; i++) harness.Pass();
  EXPECT_EQ(StartedNames(harness), std::vector<std::string>({"first"}));
  EXPECT_TRUE(Workflow_IsEventScheduled(workflow, "second"));
  // RunEvent does not wait its turn behind the queue. "first" is still holding the queue's single
  // place, so the one completion awaited next can only be that of "now".
  Workflow_RunEvent(workflow, "now", nullptr, nullptr, nullptr);
  ASSERT_TRUE(harness.PumpUntil([&] { return harness.Notes("WorkflowEvent", "Complete").size() == 1; }));
  EXPECT_EQ(StartedNames(harness), std::vector<std::string>({"first", "now"}));
  // Cancelling through the notification ends "first"; "second" follows and
  // sees the event's arguments as macros, not as arguments.
  NotificationCenter_Fire("Workflow", "Cancel", Id().c_str(), nullptr);
  ASSERT_TRUE(harness.PumpIdle(workflow));
  EXPECT_EQ(StartedNames(harness), std::vector<std::string>({"first", "now", "second"}));
  EXPECT_EQ(Probes(harness), std::vector<std::string>({"from event"}));
  auto completes = harness.Notes("WorkflowEvent", "Complete");
  // The completions come in the order now, first, second, so index 1 is the cancelled event.
  ASSERT_EQ(completes.size(), 3u);
  EXPECT_NE(completes[1].info.find("cancelled:true"), std::string::npos) << completes[1].info;
  // The workflow stays active from the first event to the last. One deactivation for three events
  // shows that it does not drop to idle between "first" and "second".
  EXPECT_EQ(harness.Notes("Workflow", "Deactivate").size(), 1u);
}

// ---- Cancel, retry and reset ------------------------------------------------------------------

TEST_F(WorkflowFixture, DelayedCancelIsAnnouncedOnceAndTheHandlerFinishes) {
  // The status dictionary has texts for both success and completion, so there is something to
  // announce if a cancelled task wrongly reported that it was done.
  const char doc[] = R"({"job": {"type": "Probe", "mode": "wait", "delayCancel": true,
                                 "status": {"start": "s", "success": "ok", "complete": "done"}}})";
  Workflow_LoadJson(workflow, doc, sizeof(doc) - 1, false);
  Workflow_QueueEvent(workflow, "job", nullptr, nullptr, nullptr);
  ASSERT_TRUE(harness.PumpUntil([&] { return harness.Notes("Task", "Start").size() == 1; }));
  // The pointer is used only until the loop is pumped again, because a finished event's tasks are
  // removed from the workflow and the pointer would then dangle.
  Task *job = nullptr;
  ASSERT_TRUE(Workflow_FindTaskByName(workflow, "job", &job));
  EXPECT_TRUE(Workflow_Cancel(workflow));
  // The handler heard the cancel and finished the task: a later cancel finds
  // nothing to do and announces nothing.
  EXPECT_TRUE(Task_IsCancelled(job));
  EXPECT_FALSE(Task_Cancel(job));
  ASSERT_TRUE(harness.PumpIdle(workflow));
  EXPECT_EQ(harness.Notes("Task", "Cancel").size(), 1u);
  auto end = harness.Notes("Task", "End");
  ASSERT_EQ(end.size(), 1u);
  // Cancelling also counts as a failure and leaves its own error in the list, so success is false
  // even though the probe added no error.
  EXPECT_EQ(end[0].info, "{successful:false,cancelled:true,errors:[\"Task_Error_Cancelled\"]}");
  // A cancelled task reports no completion text.
  for (const NoteRecord &note : harness.Notes("Task", "Status"))
    EXPECT_EQ(note.info.find("status:"), std::string::npos) << note.info;
}

TEST_F(WorkflowFixture, CancelReachesTasksWhoseChildrenAllFinished) {
  const char doc[] = R"({"holder": {"type": "Probe", "mode": "wait"}, "kid": {"type": "Probe"},
                         "done": {"type": "Probe"}})";
  Workflow_LoadJson(workflow, doc, sizeof(doc) - 1, false);
  // Nothing to cancel: the workflow is not marked.
  Task *done = nullptr;
  // A task created directly, without an event, stays in the workflow's list after it finishes.
  // That lets this test and the next build lists of finished tasks.
  ASSERT_TRUE(Workflow_CreateTask(workflow, "done", nullptr, nullptr, &done));
  Task_Start(done);
  ASSERT_TRUE(harness.PumpUntil([&] { return Task_IsComplete(done); }));
  // True means that nothing stood in the way, not that something was cancelled. The workflow's
  // flag is the place that tells the two apart.
  EXPECT_TRUE(Workflow_Cancel(workflow));
  EXPECT_FALSE(workflow->cancelled);

  Task *holder = nullptr;
  Task *kid = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow, "holder", nullptr, nullptr, &holder));
  ASSERT_TRUE(Workflow_CreateTask(workflow, "kid", nullptr, holder, &kid));
  Task_Start(holder);
  Task_Start(kid);
  ASSERT_TRUE(harness.PumpUntil([&] { return Task_IsComplete(kid); }));
  // The finished child is still counted. Cancelling must therefore ask whether a task has running
  // children, not whether it has any, or the holder would be passed over as a parent.
  EXPECT_EQ(Workflow_CountChildTasks(workflow, holder), 1);
  EXPECT_EQ(Workflow_GetParentTask(workflow, kid), holder);
  // The event task is the topmost task in the parent chain, which for a child one level down is
  // also its parent.
  EXPECT_EQ(Workflow_GetEventTask(workflow, kid), holder);
  EXPECT_TRUE(Workflow_Cancel(workflow));
  EXPECT_TRUE(Task_IsCancelled(holder));
  EXPECT_TRUE(workflow->cancelled);
  EXPECT_FALSE(Task_Cancel(holder)); // already cancelled
}

TEST_F(WorkflowFixture, CancelFindsRunningTasksAmongManyFinishedOnes) {
  const char doc[] = R"({"holder": {"type": "Probe", "mode": "wait"},
                         "kid": {"type": "Probe", "mode": "wait"}, "done": {"type": "Probe"}})";
  Workflow_LoadJson(workflow, doc, sizeof(doc) - 1, false);
  Task *holder = nullptr;
  Task *early = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow, "holder", nullptr, nullptr, &holder));
  ASSERT_TRUE(Workflow_CreateTask(workflow, "kid", nullptr, holder, &early));
  Task_Start(holder);
  Task_Start(early);
  // Finished tasks after a running one, finished children of the holder, and
  // a running task last.
  std::vector<Task *> finished;
  // Even numbers go under the holder and odd ones to the top level, 20 of each, so the search has
  // to get past finished tasks in both places.
  for (int i = 0; i < 40; i++) {
    Task *done = nullptr;
    ASSERT_TRUE(Workflow_CreateTask(workflow, "done", nullptr, i % 2 == 0 ? holder : nullptr, &done));
    Task_Start(done);
    finished.push_back(done);
  }
  Task *late = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow, "kid", nullptr, holder, &late));
  Task_Start(late);
  ASSERT_TRUE(harness.PumpUntil([&] { return Task_IsComplete(finished.back()); }));

  // A running task renamed "load" holds the cancel back; renamed again, it
  // no longer does.
  Task_SetName(late, "Load");
  // The name is compared without regard to case, since "Load" holds the cancel back just as "load"
  // would. The name is read at the time of the cancel, which is why renaming the running task is
  // enough.
  EXPECT_FALSE(Workflow_Cancel(workflow));
  EXPECT_FALSE(Task_IsCancelled(late));
  Task_SetName(late, "kid");
  // The cancel goes to leaves, meaning running tasks without running children. early and late
  // qualify, whereas the holder still had both below it.
  EXPECT_TRUE(Workflow_Cancel(workflow));
  EXPECT_TRUE(Task_IsCancelled(early));
  EXPECT_TRUE(Task_IsCancelled(late));
  EXPECT_FALSE(Task_IsCancelled(holder)); // it waited for its children when the cancel came
  for (Task *done : finished) EXPECT_FALSE(Task_IsCancelled(done));
  // Now a leaf: the next cancel reaches it.
  workflow->cancelled = false;
  EXPECT_TRUE(Workflow_Cancel(workflow));
  EXPECT_TRUE(Task_IsCancelled(holder));
  // The holder, early, late and the 40 finished tasks make 43. Finishing or being cancelled takes
  // none of them off the list.
  EXPECT_EQ(Workflow_GetTaskCount(workflow), 43);
  Workflow_RemoveTask(workflow, holder);
  // Removing a task takes its descendants along: the holder, its two waiting children and 20
  // finished ones are 23, which leaves 20 from 43. Pointers to the removed tasks must not be used
  // afterwards.
  EXPECT_EQ(Workflow_GetTaskCount(workflow), 20);
  Workflow_RemoveAllTasks(workflow);
}

TEST_F(WorkflowFixture, LoadAndUnloadCancelOnlyTheirScriptLeaves) {
  // Two chains below a load, alike except for the last task: one ends in a script task and the
  // other in a native one. "step" stands between load and leaf, so the script leaf is found at
  // depth and not merely as a direct child.
  const char doc[] = R"({"load": {"type": "Probe", "mode": "outcome", "outcomeName": "next",
                                  "next": "step"},
                         "step": {"type": "Probe", "mode": "spawn", "count": 1, "child": "leaf"},
                         "leaf": {"type": "ScriptProbe", "mode": "wait"},
                         "nativeLoad": {"type": "Probe", "mode": "outcome", "outcomeName": "next",
                                        "next": "nativeLeaf"},
                         "nativeLeaf": {"type": "Probe", "mode": "wait"}})";
  Workflow_LoadJson(workflow, doc, sizeof(doc) - 1, false);
  std::string result;
  // The lambda captures nothing and reaches the string through the user pointer. The string must
  // therefore live until the event has completed, which PumpIdle below ensures.
  Workflow_QueueEvent(workflow, "load", nullptr, &result, [](Workflow *, void *user, Dictionary *r) {
    *static_cast<std::string *>(user) = TestDict_Describe(r);
  });
  ASSERT_TRUE(harness.PumpUntil([&] { return Workflow_IsTaskRunning(workflow, "leaf"); }));
  // The refusal is partial. False is returned and the workflow is not marked, yet the script leaf
  // under load is cancelled, and that ends the whole event as cancelled.
  EXPECT_FALSE(Workflow_Cancel(workflow));
  EXPECT_FALSE(workflow->cancelled);
  ASSERT_TRUE(harness.PumpIdle(workflow));
  EXPECT_NE(result.find("cancelled:true"), std::string::npos) << result;

  // A native leaf below a running load is left alone.
  Task *load = nullptr;
  Task *leaf = nullptr;
  Dictionary *defs = Workflow_GetDefinitions(workflow);
  // The rule goes by the task's name, so nativeLoad has to be defined under the name "load". A
  // null value creates an empty dictionary and hands it back in renamed, which is then filled from
  // nativeLoad.
  Dictionary_Remove(defs, "load");
  Dictionary *renamed = nullptr;
  Dictionary_SetDictionary(defs, "load", nullptr, &renamed);
  Dictionary_Merge(renamed, TestDict_Child(defs, "nativeLoad"), 0);
  ASSERT_TRUE(Workflow_CreateTask(workflow, "load", nullptr, nullptr, &load));
  ASSERT_TRUE(Workflow_CreateTask(workflow, "nativeLeaf", nullptr, load, &leaf));
  // The leaf is started by hand, with no event around it. It waits for ever if nobody cancels it,
  // so the test removes the tasks at the end.
  Task_Start(leaf);
  harness.Pass();
  EXPECT_FALSE(Workflow_Cancel(workflow));
  EXPECT_FALSE(Task_IsCancelled(leaf));
  Workflow_RemoveAllTasks(workflow);
}

TEST_F(WorkflowFixture, UnloadQueuedBehindInstallCancelsItAndRetryAsksTheRunTask) {
  const char doc[] = R"({"install": {"type": "Probe", "mode": "spawn", "count": 3,
                                     "child": "part"},
                         "part": {"type": "Probe", "mode": "wait"},
                         "unload": {"type": "Probe"}})";
  Workflow_LoadJson(workflow, doc, sizeof(doc) - 1, false);
  Workflow_QueueEvent(workflow, "install", nullptr, nullptr, nullptr);
  ASSERT_TRUE(harness.PumpUntil([&] { return Workflow_IsTaskRunning(workflow, "part"); }));
  // Queued events normally wait, as "second" does behind "first" in the queue test. An unload
  // instead cancels the install that is running and then takes its turn.
  Workflow_QueueEvent(workflow, "unload", nullptr, nullptr, nullptr);
  ASSERT_TRUE(harness.PumpIdle(workflow));
  auto completes = harness.Notes("WorkflowEvent", "Complete");
  ASSERT_EQ(completes.size(), 2u);
  EXPECT_NE(completes[0].info.find("name:\"install\""), std::string::npos);
  EXPECT_NE(completes[0].info.find("cancelled:true"), std::string::npos) << completes[0].info;
  EXPECT_NE(completes[1].info.find("name:\"unload\""), std::string::npos);
  // The install has three parts to spawn, but "part" appears once: the cancel came while the first
  // was waiting, and the other two were never started.
  EXPECT_EQ(StartedNames(harness), std::vector<std::string>({"install", "part", "unload"}));

  // Retry: cancel and ask the run task to start over.
  Workflow *other = Workflow_Create();
  Workflow_LoadJson(other, doc, sizeof(doc) - 1, false);
  Task *run = nullptr;
  // The run task belongs to the fixture's workflow and not to the one being retried. It stands for
  // the task in another workflow that launched this one, and it is never started here.
  ASSERT_TRUE(Workflow_CreateTask(workflow, "unload", nullptr, nullptr, &run));
  Workflow_SetRunTask(other, run);
  Workflow_QueueEvent(other, "install", nullptr, nullptr, nullptr);
  ASSERT_TRUE(harness.PumpUntil([&] { return Workflow_IsTaskRunning(other, "part"); }));
  NotificationCenter_Fire("Workflow", "Retry", other->header.InstanceId, nullptr);
  ASSERT_TRUE(harness.PumpIdle(other));
  // The retry itself is not carried out by the cancelled workflow. It is announced with the run
  // task as sender, once.
  EXPECT_EQ(harness.Notes("Task", "Retry", run->header.InstanceId).size(), 1u);
  // Released here, while the run task it was given still exists; the fixture releases the workflow
  // that owns that task later.
  Workflow_Release(&other);
}

TEST_F(WorkflowFixture, ResetCompletesRunningEventsAsCancelledAndLaterEventsStart) {
  const char doc[] = R"({"busy": {"type": "Probe", "mode": "wait"}, "later": {"type": "Probe"}})";
  Workflow_LoadJson(workflow, doc, sizeof(doc) - 1, false);
  std::vector<std::string> results;
  auto record = [](Workflow *, void *user, Dictionary *r) {
    static_cast<std::vector<std::string> *>(user)->push_back(TestDict_Describe(r));
  };
  Workflow_QueueEvent(workflow, "busy", nullptr, &results, record);
  Workflow_QueueEvent(workflow, "later", nullptr, &results, record);
  ASSERT_TRUE(harness.PumpUntil([&] { return Workflow_IsTaskRunning(workflow, "busy"); }));
  Workflow_Reset(workflow);
  // Nothing is pumped between the reset and this check, so both callbacks ran inside
  // Workflow_Reset. "later" had not started, yet it still gets a result marked cancelled, so a
  // caller waiting for a queued event is always answered.
  ASSERT_EQ(results.size(), 2u);
  for (const std::string &r : results) EXPECT_NE(r.find("cancelled:true"), std::string::npos) << r;
  EXPECT_FALSE(Workflow_IsBusy(workflow));
  EXPECT_EQ(Workflow_GetTaskCount(workflow), 0);
  EXPECT_EQ(harness.Notes("Workflow", "Deactivate").size(), 1u);
  // The scheduler starts over: a new event runs under the limit of 1.
  Workflow_LoadJson(workflow, doc, sizeof(doc) - 1, false);
  EXPECT_NE(RunEventToEnd(harness, workflow, "later").find("successful:true"), std::string::npos);
}

// ---- Tasks ---------------------------------------------------------------------------------

TEST_F(WorkflowFixture, ErrorsAddedBeforeStartCount) {
  const char doc[] = R"({"t": {"type": "Probe"}})";
  Workflow_LoadJson(workflow, doc, sizeof(doc) - 1, false);
  Task *task = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow, "t", nullptr, nullptr, &task));
  Task_AddError(task, "Early");
  Task_AddError(task, "Early"); // kept once, announced twice
  EXPECT_EQ(harness.Notes("Task", "Error").size(), 2u);
  EXPECT_EQ(Task_GetErrorCount(task), 1);
  EXPECT_STREQ(Task_GetError(task, 0), "Early");
  // An index past the last error gives null. The duplicate did not take a second place, so index 1
  // is already out of range.
  EXPECT_EQ(Task_GetError(task, 1), nullptr);
  Task_Start(task);
  ASSERT_TRUE(harness.PumpUntil([&] { return Task_IsComplete(task); }));
  // Starts as true so that the check fails if the result has no such key, as well as when the key
  // is true.
  bool successful = true;
  Dictionary_GetBoolean(Task_GetResult(task), "successful", &successful);
  EXPECT_FALSE(successful);
  Task_ClearErrors(task);
  Task_AddWarning(task, "W");
  EXPECT_EQ(Task_GetWarningCount(task), 0); // after the finish the status no longer changes
}

TEST_F(WorkflowFixture, ArgumentGetters) {
  const char doc[] = R"({"t": {"type": "Probe", "yes": "Yes", "maybe": "maybe", "list": ["a b", "c"],
                               "map": {"k": "v"}, "num": "12.5", "word": "abc", "empty": "",
                               "text": "x{appName}", "json": "{\"j\": 1}"}})";
  Workflow_LoadJson(workflow, doc, sizeof(doc) - 1, false);
  Workflow_AddMacro(workflow, "appName", "App");
  Task *task = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow, "t", nullptr, nullptr, &task));
  struct BoolCase {
    const char *key;
    bool found;
    bool value;
  };
  // Text that is not a recognised yes counts as found but false, as "maybe" shows. An absent key,
  // a list or a dictionary counts as not found.
  for (const BoolCase &c : {BoolCase{"yes", true, true}, BoolCase{"maybe", true, false},
                            BoolCase{"absent", false, false}, BoolCase{"list", false, false},
                            BoolCase{"map", false, false}}) {
    // Preset to the opposite of the expected value, which proves that the getter writes its output
    // even when it returns false.
    bool value = !c.value;
    EXPECT_EQ(Task_GetArgBool(task, c.key, &value), c.found) << c.key;
    EXPECT_EQ(value, c.value) << c.key;
  }
  char buffer[64];
  ASSERT_TRUE(Task_GetArgStringList(task, "list", buffer, sizeof(buffer)));
  // Every list element is quoted and followed by a blank, the last one included. A plain string,
  // checked next, is returned without quotes.
  EXPECT_STREQ(buffer, "\"a b\" \"c\" ");
  ASSERT_TRUE(Task_GetArgStringList(task, "text", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "xApp");
  // "xApp" needs five bytes with its terminator and gets three, so the call reports failure
  // instead of a shortened value.
  EXPECT_FALSE(Task_GetArgString(task, "text", buffer, 3)); // does not fit
  double number = -1;
  EXPECT_TRUE(Task_GetArgNumber(task, "num", &number));
  EXPECT_EQ(number, 12.5);
  EXPECT_FALSE(Task_GetArgNumber(task, "word", &number));
  // Empty text converts to 0 and counts as success, whereas text without a number fails.
  EXPECT_TRUE(Task_GetArgNumber(task, "empty", &number));
  EXPECT_EQ(number, 0);
  TestRoot into;
  // A string holding JSON is parsed and a dictionary is taken as it is. Both calls add to the same
  // target, so j from the first is still there after the second.
  EXPECT_TRUE(Task_GetArgDictionary(task, "json", into));
  EXPECT_TRUE(Task_GetArgDictionary(task, "map", into));
  EXPECT_EQ(TestDict_Describe(into), "{j:1,k:\"v\"}");
  EXPECT_FALSE(Task_GetArgDictionary(task, "word", into));
}

// A List argument becomes a command line that the launcher's splitter turns
// back into exactly the listed elements; one that does not fit is refused
// whole, never handed out cut.
TEST_F(WorkflowFixture, ListArgumentsQuoteByTheWindowsRulesAndNeverCut) {
  const char doc[] = R"({"t": {"type": "Probe",
      "plain": ["a", "b x"],
      "tricky": ["say \"hi\"", "C:\\dir\\", "a\\\\\"b", "", "tab\there", "{appName} \\x"],
      "long": ["0123456789", "0123456789"]}})";
  Workflow_LoadJson(workflow, doc, sizeof(doc) - 1, false);
  Workflow_AddMacro(workflow, "appName", "My App");
  Task *task = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow, "t", nullptr, nullptr, &task));
  char buffer[512];
  ASSERT_TRUE(Task_GetArgStringList(task, "plain", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "\"a\" \"b x\" ");
  ASSERT_TRUE(Task_GetArgStringList(task, "tricky", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, R"("say \"hi\"" "C:\dir\\" "a\\\\\"b" "" "tab	here" "My App \x" )");
  std::vector<std::string> expected = {"say \"hi\"", "C:\\dir\\", "a\\\\\"b", "", "tab\there",
                                       "My App \\x"};
  // Splitting the text must give back the six elements, including the empty one, with the macro's
  // value as part of its element.
  EXPECT_EQ(Platform_SplitArguments(buffer, false), expected);

  // "0123456789" quoted is 13 bytes: two need 26 and the terminator.
  char exact[27];
  ASSERT_TRUE(Task_GetArgStringList(task, "long", exact, sizeof(exact)));
  EXPECT_EQ(std::string(exact), "\"0123456789\" \"0123456789\" ");
  char short_by_one[26];
  EXPECT_FALSE(Task_GetArgStringList(task, "long", short_by_one, sizeof(short_by_one)));
  // On failure the buffer is emptied, so a caller that ignores the return value sees no arguments
  // instead of a partial list.
  EXPECT_STREQ(short_by_one, "");
  // The first element takes four bytes and would fit in eight, but the whole list needs ten and a
  // terminator. Nothing is written for the part that fits.
  char tiny[8];
  EXPECT_FALSE(Task_GetArgStringList(task, "plain", tiny, sizeof(tiny)));
  EXPECT_STREQ(tiny, "");
  EXPECT_FALSE(Task_GetArgStringList(task, "absent", buffer, sizeof(buffer)));
}

TEST_F(WorkflowFixture, MacrosThatReferToThemselvesFailInsteadOfRecursing) {
  // Three shapes of cycle: an argument that names itself, two arguments that name each other, and
  // a self-reference in a parent that is reached from its child. "up" has no report, so each event
  // yields one probe value, and "!failed" is what the probe reports when its text cannot be
  // expanded.
  const char doc[] = R"({"loop": {"type": "Probe", "x": "{this.args.x}", "report": "{this.args.x}"},
                         "pair": {"type": "Probe", "a": "<{this.args.b}>", "b": "[{this.args.a}]",
                                  "report": "{this.args.a}"},
                         "up": {"type": "Probe", "success": "down", "v": "{this.args.v}"},
                         "down": {"type": "Probe", "report": "{this.parent.args.v}"}})";
  Workflow_LoadJson(workflow, doc, sizeof(doc) - 1, false);
  for (const char *event : {"loop", "pair", "up"}) RunEventToEnd(harness, workflow, event);
  EXPECT_EQ(Probes(harness), std::vector<std::string>({"!failed", "!failed", "!failed"}));
}

// A status holds what tasks read from outside: found through an object path
// it is copied as text, never expanded again, however it is reached. An
// argument is the author's text and is expanded in its own task's context.
TEST_F(WorkflowFixture, StatusValuesAreDataAndArgumentsExpand) {
  setenv("KVT_WF_HOST", "example.test", 1);
  const char doc[] = R"({"source": {"type": "Probe", "url": "http://{Env:KVT_WF_HOST}/{this.name}",
                                    "viaStatus": "<{this.status.file}>", "nested": "{this.args.url}"},
                         "reader": {"type": "Probe"}})";
  ASSERT_TRUE(Workflow_LoadJson(workflow, doc, sizeof(doc) - 1, false));
  Task *source = nullptr;
  Task *reader = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow, "source", nullptr, nullptr, &source));
  ASSERT_TRUE(Workflow_CreateTask(workflow, "reader", nullptr, source, &reader));
  const char registry[] = "{Registry:default,user,Software\\Kavrel\\Macro\\Name}";
  // As a task type stores what it read (a file's text, a server's answer).
  Dictionary_SetString(Task_GetStatus(source), "file", "{Env:HOME}");
  Dictionary_SetString(Task_GetStatus(source), "key", registry);
  // The value has no braces of its own. The case with double braces puts it between braces that
  // are already in the text, so the result looks like a macro and must still be left alone.
  Dictionary_SetString(Task_GetStatus(source), "name", "Env:HOME");
  Dictionary_SetString(Workflow_GetStatus(workflow), "file", "{Env:HOME}");

  // The expected value is a std::string so that a case can reuse the registry text, which must
  // come back exactly as stored.
  struct {
    const char *text;
    std::string expected;
  } cases[] = {
      {"{this.parent.status.file}", "{Env:HOME}"},
      {"{this.parent.status.key}", registry},
      {"{{this.parent.status.name}}", "{Env:HOME}"},
      {"{workflow.status.file}", "{Env:HOME}"},
      {"{this.parent:source.status.file}/x", "{Env:HOME}/x"},
      // Arguments expand, in their own task's context, and arguments that
      // refer to arguments too; a status they reach stays text.
      {"{this.parent.args.url}", "http://example.test/source"},
      {"{this.parent.args.nested}", "http://example.test/source"},
      {"{this.parent.args.viaStatus}", "<{Env:HOME}>"},
  };
  for (const auto &c : cases) {
    Dictionary *extra = Dictionary_Create();
    Dictionary_SetString(extra, "value", c.text);
    Task *probe = nullptr;
    // Each text becomes the "value" argument of a new reader below source, so "this.parent" is
    // source. Arguments of source then expand as source's own: the url ends in "source" although a
    // reader asks for it.
    ASSERT_TRUE(Workflow_CreateTask(workflow, "reader", extra, source, &probe));
    Dictionary_Release(&extra);
    char value[512] = "";
    EXPECT_TRUE(Task_GetArgString(probe, "value", value, sizeof(value))) << c.text;
    EXPECT_EQ(std::string(value), c.expected) << c.text;
  }
  Workflow_RemoveAllTasks(workflow);
  // The variable belongs to the whole process, so it is removed to keep it from reaching other
  // tests.
  unsetenv("KVT_WF_HOST");
}

TEST_F(WorkflowFixture, TasksKeepTheirTypeWhenItsEntryGoes) {
  // The document names the type "Skin" before any such type is registered. Loading accepts that,
  // because the type is looked up when a task is created.
  const char doc[] = R"({"s": {"type": "ScriptProbe", "mode": "wait"},
                         "skin": {"type": "Skin", "mode": "wait"}})";
  Workflow_LoadJson(workflow, doc, sizeof(doc) - 1, false);
  Task *task = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow, "s", nullptr, nullptr, &task));
  EXPECT_EQ(ProbeHandlerCount(), 1);
  ASSERT_TRUE(ScriptTask_UnregisterHandler("ScriptProbe"));
  // The global entry is gone; the task's type and its release still work.
  EXPECT_STREQ(Task_GetType(task), "ScriptProbe");
  Task *again = nullptr;
  // Creation needs the registered entry, so it fails now, while the task made earlier keeps
  // working.
  EXPECT_FALSE(Workflow_CreateTask(workflow, "s", nullptr, nullptr, &again));
  // A workflow's own type takes its tasks along when it goes.
  TaskInterface skin = kProbeTaskType;
  skin.name = "Skin";
  ASSERT_TRUE(Workflow_AddTaskType(workflow, &skin));
  ASSERT_TRUE(Workflow_CreateTask(workflow, "skin", nullptr, nullptr, &again));
  // This also removes the skin task, so "again" points to nothing usable from here on. The lookup
  // by name below is the way to check it.
  EXPECT_TRUE(Workflow_RemoveTaskType(workflow, &skin));
  Task *found = nullptr;
  EXPECT_FALSE(Workflow_FindTaskByName(workflow, "skin", &found));
  EXPECT_TRUE(Workflow_FindTaskByName(workflow, "s", &found));
  Workflow_RemoveAllTasks(workflow);
  // The script task was released after its type had been unregistered, and its handler is still
  // freed.
  EXPECT_EQ(ProbeHandlerCount(), 0);
}

TEST_F(WorkflowFixture, ShutdownRefusesSubtasksOutsideUnload) {
  const char doc[] = R"({"work": {"type": "Probe", "success": "next"}, "next": {"type": "Probe"},
                         "unload": {"type": "Probe", "success": "cleanup"},
                         "cleanup": {"type": "Probe", "success": "more"}, "more": {"type": "Probe"}})";
  Workflow_LoadJson(workflow, doc, sizeof(doc) - 1, false);
  WorkflowApp_SetShuttingDown(true);
  // "work" itself may run during shutdown, but its follow-up "next" is refused and the result says
  // so with shutdown:true.
  std::string work = RunEventToEnd(harness, workflow, "work");
  std::string unload = RunEventToEnd(harness, workflow, "unload");
  EXPECT_NE(work.find("shutdown:true"), std::string::npos) << work;
  // The exemption covers everything below unload. "more" is started by cleanup, not by unload
  // directly, and still runs.
  EXPECT_EQ(StartedNames(harness), std::vector<std::string>({"work", "unload", "cleanup", "more"}));
  EXPECT_NE(unload.find("successful:true"), std::string::npos) << unload;
}

} // namespace

namespace {

TEST_F(WorkflowFixture, LongChainsFinishWithoutDeepNesting) {
  // Each link completes inside its successor's finish; a chain longer than
  // the nesting bound exercises the deferred finishes.
  const int kLinks = 300;
  std::string doc = "{";
  for (int i = 0; i < kLinks; i++) {
    // Link i names link i + 1 as its success task. The last one, t299, has no successor and closes
    // the outer object instead of adding a comma.
    doc += "\"t" + std::to_string(i) + "\": {\"type\": \"Probe\"";
    if (i + 1 < kLinks) doc += ", \"success\": \"t" + std::to_string(i + 1) + "\"";
    doc += i + 1 < kLinks ? "}," : "}}";
  }
  ASSERT_TRUE(Workflow_LoadFile(workflow, harness.WriteFile("chain.json", doc).c_str()));
  std::string result = RunEventToEnd(harness, workflow, "t0");
  EXPECT_NE(result.find("successful:true"), std::string::npos) << result;
  // One completion for each of the 300 links shows that a deferred finish is neither lost nor run
  // twice.
  EXPECT_EQ(harness.Notes("Task", "Complete").size(), static_cast<size_t>(kLinks));
  EXPECT_EQ(Workflow_GetTaskCount(workflow), 0);
}

TEST_F(WorkflowFixture, CompletionTextsAndSecondCompletion) {
  // The list form gives the start, success and failure texts by position. The dictionary form has
  // no failure text, so "complete" serves when "d" fails, while a success prefers its own text:
  // "yes" and not "done".
  const char doc[] = R"({"t": {"type": "Probe", "mode": "wait", "status": ["s", "ok", "bad"]},
                         "d": {"type": "Probe", "mode": "wait",
                               "status": {"start": "s", "success": "yes", "complete": "done"}}})";
  Workflow_LoadJson(workflow, doc, sizeof(doc) - 1, false);
  struct Case {
    const char *task;
    bool fail;
    const char *text;
  };
  for (const Case &c : {Case{"t", false, "ok"}, Case{"t", true, "bad"}, Case{"d", false, "yes"},
                        Case{"d", true, "done"}}) {
    harness.ClearNotes();
    Task *task = nullptr;
    // Created without an event, so the finished task stays in the list and can still be examined
    // through its pointer after completion.
    ASSERT_TRUE(Workflow_CreateTask(workflow, c.task, nullptr, nullptr, &task));
    Task_Start(task);
    harness.Pass();
    double running = Task_GetElapsedTime(task);
    EXPECT_GE(running, 0);
    if (c.fail) Task_AddError(task, "E");
    Dictionary *success = TestDict_Parse("{successful: true}");
    // The result passed in claims success in all four cases. With an error on the task it still
    // ends as a failure, so errors outweigh what the caller hands over.
    Task_Complete(task, success); // cannot turn a failure into a success
    Task_Complete(task, nullptr); // a second completion changes nothing
    Dictionary_Release(&success);
    harness.Pass();
    EXPECT_TRUE(Task_IsComplete(task));
    auto texts = harness.Notes("Task", "Status", task->header.InstanceId);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back().info, std::string("{status:\"") + c.text + "\"}");
    // One End and one Complete after two calls to Task_Complete show that the second call
    // announces nothing.
    EXPECT_EQ(harness.Notes("Task", "End", task->header.InstanceId).size(), 1u);
    auto complete = harness.Notes("Task", "Complete", task->header.InstanceId);
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_NE(complete[0].info.find(c.fail ? "successful:false" : "successful:true"),
              std::string::npos);
    EXPECT_FALSE(Task_Start(task)); // a finished task never starts again
  }
  Workflow_RemoveAllTasks(workflow);
}

} // namespace
