// Shared between the files of the workflow-run module: the in-process run
// (workflowrun.cpp) and the elevated hand-off to a worker process
// (workflowrun-worker.cpp). Main thread only.
#pragma once

#include "core/dictionary.h"
#include "workflow/workflowrun.h"

// The application's end point (NULL before WorkflowRun_SetEndPoint).
NotificationEndPoint *WorkflowRun_GetEndPoint();

// Hands a prepared run to the elevated worker: at once when the worker is
// connected, else once it is (starting the end point and launching the
// worker as needed). The task completes with "Launch_Error_RunElevated" when
// the worker cannot be started or leaves before it connects.
void WorkflowRunTask_HandToWorker(WorkflowRunTask *run);
// Teardown of the worker part of a run object: stops waiting and watching,
// takes the worker's exit code when it has ended, releases the process.
void WorkflowRunTask_ReleaseWorker(WorkflowRunTask *run);

// Dumps a copy of dict through the print callback, with credentials,
// passwords and the secret headers' values replaced by "[redacted]".
void WorkflowRun_DumpRedacted(Dictionary *dict, void *print_user, Dictionary_PrintFn print);

// A run that came from the peer process into a worker: its "authenticate"
// may turn document checking on, never off.
void WorkflowRun_LimitRemoteAuthenticate(Dictionary *args);
