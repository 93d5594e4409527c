// What the workflow engine needs of the workflow application, reached through
// a narrow seam: the global task-type list, the application's macros, its
// shutdown state, its log switch and its registry of workflow runs. The
// application fills these at start-up; until then they answer as an
// application without runs, macros or shutdown would.
#pragma once

#include <cstdint>

#include "core/str.h"
#include "workflow/tasktypelist.h"

struct Workflow;

struct WorkflowAppHooks {
  // The application's macros (its own, then its global ones).
  StringMacroResolver resolve_macro;
  void *resolve_context;
  // The registry of workflow runs: whether a task id / workflow id belongs to
  // the workflow or to a run below it. NULL: only the workflow itself counts.
  bool (*is_task_in_workflow)(Workflow *workflow, const char *task_id);
  bool (*is_workflow_inside)(Workflow *workflow, const char *workflow_id);
};

// Installs the hooks (NULL: back to the defaults).
void WorkflowApp_SetHooks(const WorkflowAppHooks *hooks);

// The global type list; the seam holds one reference to the list it is given.
bool WorkflowApp_SetTaskTypeList(TaskTypeList *list);
TaskTypeList *WorkflowApp_GetTaskTypeList();

bool WorkflowApp_ResolveMacro(void *user, const char *name, const char *arguments, char *out,
                              int32_t size);
bool WorkflowApp_SetShuttingDown(bool on);
bool WorkflowApp_IsShuttingDown();
bool WorkflowApp_SetWorkflowLogVerbose(bool on);
bool WorkflowApp_IsWorkflowLogVerbose();
bool WorkflowApp_IsTaskInWorkflow(Workflow *workflow, const char *task_id);
bool WorkflowApp_IsWorkflowInside(Workflow *workflow, const char *workflow_id);
