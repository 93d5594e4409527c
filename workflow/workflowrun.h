// Workflow runs: the task type "WorkflowRun", which loads a workflow document
// from a URL (or inline content), prepares it with the run's arguments
// (macros, progress attribution, re-keyed entry events) and runs it as a
// sub-workflow, and the entry point of every top-level run: each
// ("WorkflowRun", "Start") creates a run task named "global" whose end is
// announced as ("WorkflowRun", "Stop") and ("WorkflowRun", "Complete").
//
// Runs that need an elevated process are not handed to a worker yet: they
// fail with "Launch_Error_RunElevated".
//
// Everything runs on the main thread; the count of active runs is atomic.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "workflow/tasktypelist.h"

struct NotificationEndPoint;
struct Task;
struct Workflow;

enum : uint32_t {
  WORKFLOWRUN_CLASS_ID = 0x42682e29,
};

enum : int32_t {
  WORKFLOWRUN_URL_SIZE = 8192,
  WORKFLOWRUN_SENDER_SIZE = 36, // a Complete sender taken from a payload: at most 35 characters
};

// The handler object of one "WorkflowRun" task.
struct WorkflowRunTask {
  ClassObject header;
  Task *task;          // not counted
  Workflow *workflow;  // the sub-workflow, made at the first start; one reference
  char *url;           // expanded once at the first start, kept for retries
  int32_t url_size;
  Dictionary *document; // the document as prepared for the sub-workflow
  void *process;        // the elevated worker (not launched by this build)
  bool busy;            // a start or retry is loading
};

// ---- Module ---------------------------------------------------------------------------

bool WorkflowRun_Init();
bool WorkflowRun_Uninit();
// The application's end point, kept for the elevated hand-off.
bool WorkflowRun_SetEndPoint(NotificationEndPoint *end_point);
// Runs started by ("WorkflowRun", "Start") whose Complete was not fired yet.
bool WorkflowRun_GetActiveCount(int32_t *count);
// The record of the task type (create, add-reference, release).
const TaskInterface *WorkflowRun_GetTaskInterface();

// The entry point and its Stop reaction (observers of any sender).
bool WorkflowRun_OnStart(void *user, const char *type, const char *notification,
                         const char *sender, Dictionary *info);
bool WorkflowRun_OnStop(void *user, const char *type, const char *notification,
                        const char *sender, Dictionary *info);

// ---- The task type -------------------------------------------------------------------

void *WorkflowRunTask_Create(Task *task);
bool WorkflowRunTask_Init(WorkflowRunTask *run);
bool WorkflowRunTask_Uninit(WorkflowRunTask *run);
void WorkflowRunTask_Delete(void *run_address);
// Prepares a loaded document in place for the run's sub-workflow (entry
// events, macros, progress attribution).
bool WorkflowRunTask_PrepareDocument(WorkflowRunTask *run, Dictionary *document);
