// One workflow with the built-in task types for the task library's tests:
// its YAML documents are written into a folder and loaded, its events run
// to their end through the main loop of a WorkflowHarness or an AppRuntime,
// and the task log is captured for the lines a type writes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/app_runtime.h"
#include "tests/support/log_capture.h"
#include "tests/support/workflow_harness.h"
#include "workflow/workflow.h"

class TaskLibWorkflow {
public:
  // Documents and the log go into the harness's home.
  explicit TaskLibWorkflow(WorkflowHarness &harness);
  TaskLibWorkflow(AppRuntime &runtime, const std::string &folder);
  ~TaskLibWorkflow();
  TaskLibWorkflow(const TaskLibWorkflow &) = delete;
  TaskLibWorkflow &operator=(const TaskLibWorkflow &) = delete;

  // Writes the document to a file of its own and merges it into the workflow.
  bool Load(const std::string &yaml);
  // Runs the event to its end; the result's description.
  std::string Run(const char *event);
  // Queues the event without waiting; *done turns true when it ended.
  void Start(const char *event, bool *done);
  // Passes until done() holds; false when it never did.
  bool PumpUntil(const std::function<bool()> &done) { return pump_until_(done); }
  void Pass() { pass_(); }
  // Task log lines that contain text.
  int Logged(const std::string &text) const { return log_->Count(text); }
  std::vector<std::string> LogLines(const std::string &text) const { return log_->Matching(text); }
  // A task of the definition, created and started (its start not yet
  // heard); NULL when it could not be made. The workflow owns it.
  Task *StartTask(const char *name);
  // Passes until the task completed, then a few more for the notifications
  // it queued last; false when it never completed.
  bool FinishTask(Task *task);

  Workflow *workflow = nullptr;

private:
  TaskLibWorkflow(const std::string &folder,
                  std::function<bool(const std::function<bool()> &)> pump_until,
                  std::function<void()> pass);

  std::string folder_;
  std::function<bool(const std::function<bool()> &)> pump_until_;
  std::function<void()> pass_;
  std::unique_ptr<LogCapture> log_;
  int files_ = 0;
};

// The task's error ids joined by ","; "" when it has none.
std::string TaskLib_Errors(Task *task);
// The text at a path of the task's status; "" when there is none.
std::string TaskLib_StatusText(Task *task, const char *path);

// A new workflow with the built-in task types.
Workflow *TaskLib_NewWorkflow();

// The "probe" values that Probe tasks reported, in the journal's order from
// entry first on.
std::vector<std::string> ProbeReports(const WorkflowHarness &harness, size_t first = 0);

// A test fixture of one such workflow over a WorkflowHarness; once the
// workflow is gone no Probe handler may be left.
struct TaskLibFixture : ::testing::Test {
  WorkflowHarness harness;
  std::unique_ptr<TaskLibWorkflow> flow = std::make_unique<TaskLibWorkflow>(harness);
  Workflow *workflow = flow->workflow;

  void TearDown() override {
    flow.reset();
    EXPECT_EQ(ProbeHandlerCount(), 0);
  }
  void Load(const std::string &yaml) { ASSERT_TRUE(flow->Load(yaml)); }
  std::string Run(const char *event) { return flow->Run(event); }
  std::vector<std::string> Probes() const { return ProbeReports(harness); }
  int Logged(const std::string &text) const { return flow->Logged(text); }
};
