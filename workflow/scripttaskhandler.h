// Script tasks: task types implemented by page scripts. A script registers a
// type name; tasks of that type get a handler object that does nothing by
// itself, so that a started task waits until the page script observing it
// reports and completes it through the task. Such tasks hear cancels
// directly: a cancel completes them at once with "Task_Error_Cancelled".
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct Task;

enum : uint32_t {
  SCRIPT_TASK_CLASS_ID = 0xeaca5180,
};

struct ScriptTask {
  ClassObject header;
  Task *task; // not counted: the task owns its handler
};

// Adds the type name to the application's task-type list as a script type
// (the list's rule for repeated records applies). False without a list.
bool ScriptTask_RegisterHandler(const char *name);
// Removes the first entry of that name (any case) from the application's
// list; false when none has it. Tasks already created keep working.
bool ScriptTask_UnregisterHandler(const char *name);
// The record's create function: a registered handler object for the task.
void *ScriptTask_Create(Task *task);
