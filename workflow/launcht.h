// The "Launch" task type: starts a program through a Process with its
// arguments, working directory, elevation choice and window mode, and either
// completes once the child runs or waits for its exit and judges the exit
// code through the workflow's success codes and its warning and error maps.
//
// Output capture does not exist here: asking for it is logged and the task
// runs without it. Everything runs on the main thread; the Process is polled
// from the main loop and reports through notifications.
#pragma once

#include <cstdint>

#include "core/process.h"
#include "workflow/tasklib.h"

enum : uint32_t {
  LAUNCHTASK_CLASS_ID = 0xb1e6b76d,
};

enum : int32_t {
  LAUNCHTASK_PATH_SIZE = 1024,
  LAUNCHTASK_ARGUMENTS_SIZE = 4096,
  LAUNCHTASK_CODE_SIZE = 120,
};

struct LaunchTask {
  ClassObject header;
  Task *task;
  Process *process;    // the child of the current start, or NULL
  void *output_pipe;   // a captured output's read end: never created here
  void *output;        // captured output text: never created here
  bool capture_output; // always cleared: capture is not supported here
  bool wait_for_exit;
  bool exit_ok;
  bool polling;        // the per-pass observer is installed
  bool launch_posted;  // ("Launch","Complete") is on its way: later process news is ignored
};

void *LaunchTask_Create(Task *task);
void LaunchTask_Delete(void *handler_address);
bool LaunchTask_OnTaskStart(void *user, const char *type, const char *notification,
                            const char *sender, Dictionary *info);
bool LaunchTask_OnProcessReady(void *user, const char *type, const char *notification,
                               const char *sender, Dictionary *info);
bool LaunchTask_OnProcessComplete(void *user, const char *type, const char *notification,
                                  const char *sender, Dictionary *info);
bool LaunchTask_OnLaunchComplete(void *user, const char *type, const char *notification,
                                 const char *sender, Dictionary *info);
bool LaunchTask_OnProcess(void *user, const char *type, const char *notification,
                          const char *sender, Dictionary *info);
// Unhooks and releases the Process of an earlier start.
void LaunchTask_Reset(LaunchTask *launch);
