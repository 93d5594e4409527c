// A running engine for workflow tests: the main thread's runtime (threads,
// the "Global" event queue, the notification center), the application's
// global task-type list with small task types of the tests' own, a journal of
// every notification, and a pump that runs passes the way the main loop does.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_home.h"
#include "workflow/task.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflow.h"

struct NoteRecord {
  std::string type;
  std::string notification;
  std::string sender;
  std::string info; // the payload described by TestDict_Describe, "-" without one
};

// "Probe": a native task type driven by its arguments when it starts:
//   "addError": an error id added first; "errorCode": a code added through
//   the error map with the default "Test_Error_Default"; "report": a text
//   (macros expanded) reported as the status key "probe"; "progress": a
//   number reported as the status key "aggregateProgress";
//   "mode": "complete" (default) completes; "wait" waits (for a cancel);
//   "outcome" runs the action named by "outcomeName" and completes with its
//   result; "spawn" runs the subtask "child" "count" times one after another.
//   "delayCancel": true makes the task hear cancels through ("Task", "Cancel").
//   "resultSuccessful": completes with that "successful" in its result.
extern const TaskInterface kProbeTaskType;
// "ScriptProbe": the same handler registered as a script task type.
extern const TaskInterface kScriptProbeTaskType;

// Handlers alive now.
int ProbeHandlerCount();

class WorkflowHarness {
public:
  WorkflowHarness();
  ~WorkflowHarness();
  WorkflowHarness(const WorkflowHarness &) = delete;
  WorkflowHarness &operator=(const WorkflowHarness &) = delete;

  // One pass of the main loop: due events, then the notification center.
  void Pass();
  // Passes until done() holds; false when it did not within a generous limit.
  bool PumpUntil(const std::function<bool()> &done);
  // Passes until nothing is pending and the workflow is idle.
  bool PumpIdle(Workflow *workflow);

  // Journal entries of that type and notification (NULL: any), and for a
  // sender when given.
  std::vector<NoteRecord> Notes(const char *type, const char *notification,
                                const std::string &sender = "") const;
  void ClearNotes() { notes_.clear(); }

  // Writes a file into the temporary home and returns its path.
  std::string WriteFile(const std::string &name, const std::string &text);

  TempHome home;
  std::vector<NoteRecord> notes_;
};

// Runs an event and pumps until it completed; the result's description.
std::string RunEventToEnd(WorkflowHarness &harness, Workflow *workflow, const char *name);
// The same with any main loop: pump_until runs passes until done() holds
// (false when it never did), pass runs one.
std::string RunEventToEndWith(const std::function<bool(const std::function<bool()> &)> &pump_until,
                              const std::function<void()> &pass, Workflow *workflow,
                              const char *name);
