// Workflow runs: the task type "WorkflowRun", which loads a workflow document
// from a URL (or inline content), prepares it with the run's arguments
// (macros, progress attribution, re-keyed entry events) and runs it as a
// sub-workflow, and the entry point of every top-level run: each
// ("WorkflowRun", "Start") creates a run task named "global" whose end is
// announced as ("WorkflowRun", "Stop") and ("WorkflowRun", "Complete").
//
// A run that needs an elevated process while this one is not is handed to
// an elevated worker: the same executable started through the elevation
// command with "--wfworker --wfendpoint=URL", joined to this process by the
// notification end points; a worker that is connected serves every further
// elevated run.
//
// Everything runs on the main thread; the count of active runs is atomic.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "workflow/tasktypelist.h"

struct NotificationEndPoint;
struct Process;
struct Task;
struct Workflow;

enum : uint32_t {
  WORKFLOWRUN_CLASS_ID = 0x42682e29,
};

enum : int32_t {
  WORKFLOWRUN_URL_SIZE = 8192,
  WORKFLOWRUN_SENDER_SIZE = 36, // a Complete sender taken from a payload: at most 35 characters
  WORKFLOWRUN_COMMAND_SIZE = 4096, // the worker's command line
  WORKFLOWRUN_PROPERTY_TASK_SIZE = 128, // the task name of a property path
};

// The handler object of one "WorkflowRun" task.
struct WorkflowRunTask {
  ClassObject header;
  Task *task;          // not counted
  Workflow *workflow;  // the sub-workflow, made at the first start; one reference
  char *url;           // expanded once at the first start, kept for retries
  int32_t url_size;
  Dictionary *document; // the document as prepared for the sub-workflow
  Process *process;     // the elevated worker this run launched; one reference
  bool busy;            // a start or retry is loading
  bool load_failed;     // an attempt's failure was reported and no load succeeded since
  // Elevated hand-off: the one-time end-point URL given to the worker this
  // run launched, until the worker connects (then NULL), and whether the
  // run waits for the end point to connect.
  char *worker_url;
  bool waiting;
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
// The worker's command line for a launch with the end-point URL: the
// "arguments" argument (a list: each element one argument, quoted so that it
// arrives whole), the worker options, then this process's "skin" (made
// absolute), "debugdir" (absolute), "debug", "debugfile" and "verbose" where
// the arguments do not give them. False, with "Task_Error_InvalidArg" added,
// when the arguments name a worker option ("wfworker", "wfendpoint",
// "debugfileid": the first of each counts and would cut the link); false
// when the line does not fit.
bool WorkflowRun_BuildWorkerCommandLine(Task *task, const char *url, char *buffer, int32_t size);
// The property getter of a run handed to a worker: "name.rest" expands
// "{rest}" with the macros of the sub-workflow's running task "name".
bool WorkflowRunTask_GetProperty(Task *task, void *user, const char *path, char *out,
                                 int32_t out_size);
// Prepares a loaded document in place for the run's sub-workflow (entry
// events, macros, progress attribution).
bool WorkflowRunTask_PrepareDocument(WorkflowRunTask *run, Dictionary *document);
