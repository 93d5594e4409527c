#include "tests/support/tasklib_fixture.h"

#include <regex>

#include "core/dictionary.h"
#include "workflow/task.h"

#include "tests/support/temp_home.h"

TaskLibWorkflow::TaskLibWorkflow(WorkflowHarness &harness)
    : TaskLibWorkflow(
          harness.home.path(),
          [&harness](const std::function<bool()> &done) { return harness.PumpUntil(done); },
          [&harness] { harness.Pass(); }) {}

TaskLibWorkflow::TaskLibWorkflow(AppRuntime &runtime, const std::string &folder)
    : TaskLibWorkflow(
          folder,
          [&runtime](const std::function<bool()> &done) { return runtime.PumpUntil(done); },
          [&runtime] { runtime.Pass(); }) {}

TaskLibWorkflow::TaskLibWorkflow(const std::string &folder,
                                 std::function<bool(const std::function<bool()> &)> pump_until,
                                 std::function<void()> pass)
    : workflow(TaskLib_NewWorkflow()), folder_(folder), pump_until_(std::move(pump_until)),
      pass_(std::move(pass)), log_(std::make_unique<LogCapture>(folder + "/tasks.log")) {}

TaskLibWorkflow::~TaskLibWorkflow() {
  if (workflow != nullptr) {
    Workflow_RemoveAllTasks(workflow);
    Workflow_Release(&workflow);
  }
  pass_();
}

bool TaskLibWorkflow::Load(const std::string &yaml) {
  std::string path = folder_ + "/flow" + std::to_string(files_++) + ".yaml";
  return WriteTextFile(path, yaml) && Workflow_LoadFile(workflow, path.c_str());
}

std::string TaskLibWorkflow::Run(const char *event) {
  return RunEventToEndWith(pump_until_, pass_, workflow, event);
}

void TaskLibWorkflow::Start(const char *event, bool *done) {
  *done = false;
  Workflow_QueueEvent(workflow, event, nullptr, done,
                      [](Workflow *, void *user, Dictionary *) { *static_cast<bool *>(user) = true; });
}

Task *TaskLibWorkflow::StartTask(const char *name) {
  Task *task = nullptr;
  if (!Workflow_CreateTask(workflow, name, nullptr, nullptr, &task) || task == nullptr) return nullptr;
  if (!Task_Start(task)) return nullptr;
  return task;
}

bool TaskLibWorkflow::FinishTask(Task *task) {
  bool done = pump_until_([task] { return Task_IsComplete(task); });
  for (int i = 0; i < 5; i++) pass_();
  return done;
}

std::string TaskLib_Errors(Task *task) {
  std::string text;
  for (int32_t i = 0; i < Task_GetErrorCount(task); i++)
    text += std::string(i > 0 ? "," : "") + Task_GetError(task, i);
  return text;
}

std::string TaskLib_StatusText(Task *task, const char *path) {
  const char *text = nullptr;
  return Dictionary_GetStringPath(Task_GetStatus(task), path, &text) ? text : "";
}

Workflow *TaskLib_NewWorkflow() {
  Workflow *workflow = Workflow_Create();
  Workflow_AddBuiltinTaskTypes(workflow);
  return workflow;
}

std::vector<std::string> ProbeReports(const WorkflowHarness &harness, size_t first) {
  std::vector<std::string> values;
  std::regex probe("probe:\"([^\"]*)\"");
  for (size_t i = first; i < harness.notes_.size(); i++) {
    const NoteRecord &note = harness.notes_[i];
    std::smatch match;
    if (note.type == "Task" && note.notification == "Status" &&
        std::regex_search(note.info, match, probe))
      values.push_back(match[1]);
  }
  return values;
}
