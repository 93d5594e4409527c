/*
 * Keeps the hooks, the global task-type list and two switches through which the workflow engine
 * reaches its application. Installed hooks are copied into one file-wide state, and the queries
 * look there first. Without a hook a macro stays unresolved, a task is looked for in the given
 * workflow alone, and a workflow counts as inside only itself. The two switches are atomics, so
 * several threads may set and read them without a lock.
 */
#include "workflow/workflowapp-seam.h"

#include <atomic>

#include "core/core.h"
#include "workflow/task.h"
#include "workflow/workflow.h"

static const char kModule[] = "workflow/workflowapp-seam";

namespace {

struct AppSeamState {
  WorkflowAppHooks hooks{};
  TaskTypeList *task_types = nullptr;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> log_verbose{false};
};

AppSeamState g_app_seam;

} // namespace

void WorkflowApp_SetHooks(const WorkflowAppHooks *hooks) {
  g_app_seam.hooks = hooks != nullptr ? *hooks : WorkflowAppHooks{};
}

bool WorkflowApp_SetTaskTypeList(TaskTypeList *list) {
  // Taking the new reference before dropping the old one lets the list already held be set again:
  // its count rises and falls back instead of reaching zero in between.
  if (list != nullptr) Class_AddRef(list);
  TaskTypeList *old = g_app_seam.task_types;
  g_app_seam.task_types = list;
  if (old != nullptr) TaskTypeList_Release(&old);
  return true;
}

TaskTypeList *WorkflowApp_GetTaskTypeList() { return g_app_seam.task_types; }

bool WorkflowApp_ResolveMacro(void *, const char *name, const char *arguments, char *out,
                              int32_t size) {
  KVT_CHECK_POINTER(name);
  if (g_app_seam.hooks.resolve_macro == nullptr) return false;
  return g_app_seam.hooks.resolve_macro(g_app_seam.hooks.resolve_context, name, arguments, out,
                                        size);
}

bool WorkflowApp_SetShuttingDown(bool on) {
  g_app_seam.shutting_down = on;
  return true;
}

bool WorkflowApp_IsShuttingDown() { return g_app_seam.shutting_down; }

bool WorkflowApp_SetWorkflowLogVerbose(bool on) {
  g_app_seam.log_verbose = on;
  return true;
}

bool WorkflowApp_IsWorkflowLogVerbose() { return g_app_seam.log_verbose; }

bool WorkflowApp_IsTaskInWorkflow(Workflow *workflow, const char *task_id) {
  KVT_CHECK_POINTER(task_id);
  if (g_app_seam.hooks.is_task_in_workflow != nullptr)
    return g_app_seam.hooks.is_task_in_workflow(workflow, task_id);
  return Workflow_ContainsTaskDirect(workflow, task_id);
}

bool WorkflowApp_IsWorkflowInside(Workflow *workflow, const char *workflow_id) {
  KVT_CHECK_POINTER(workflow_id);
  if (g_app_seam.hooks.is_workflow_inside != nullptr)
    return g_app_seam.hooks.is_workflow_inside(workflow, workflow_id);
  return String_EqualsIgnoreCase(Class_ConvertToInstanceId(workflow), workflow_id);
}
