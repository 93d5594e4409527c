// The frame every built-in task handler shares: the handler header, the
// reference wrappers of the built-in records, and the creation and deletion
// steps that are the same for every type (instance id, the ("Task","Start")
// observer on the handler's own task).
//
// Everything runs on the main thread.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/notification.h"
#include "workflow/task.h"

// The fields every handler object starts with.
struct TaskHandler {
  ClassObject header;
  Task *task; // not counted: the task owns the handler
};

// The add-ref and release of every built-in record.
void TaskLib_AddRef(void *handler);
void TaskLib_Release(void *handler_address);

// Allocates a zeroed handler of size bytes with one reference, assigns and
// registers its instance id and observes ("Task","Start") of its task with
// on_start (user = the handler). Never fails.
void *TaskLib_CreateHandler(int64_t size, uint32_t class_id, ClassDeleteFunc delete_function,
                            Task *task, NotificationObserverCallback on_start, const char *source,
                            int line);
#define TASKLIB_CREATE(Type, class_id, delete_function, task, on_start)                          \
  static_cast<Type *>(TaskLib_CreateHandler(sizeof(Type), (class_id), (delete_function), (task), \
                                            (on_start), kModule, __LINE__))

// The common end of a delete function: checks the class, drops the instance
// id and the start observer. The caller has released what the type owns; this
// frees the object and clears *handler_address.
void TaskLib_DeleteHandler(void *handler_address, uint32_t class_id,
                           NotificationObserverCallback on_start);

// The handler behind an observer's or callback's user pointer, checked
// against class_id (a mismatch ends the process, as every class check does).
void *TaskLib_CheckHandler(void *handler, uint32_t class_id);
template <typename Handler> Handler *TaskLib_As(void *handler, uint32_t class_id) {
  return static_cast<Handler *>(TaskLib_CheckHandler(handler, class_id));
}

// Drops the task's document fetch, if one is pending, without calling back:
// a handler that goes must not be called by a fetch that outlived it.
void TaskLib_DropFetch(Task *task);

// Logs "\"name\" argument not defined", adds "Task_Error_MissingArg" and
// completes the task.
bool TaskLib_FailMissing(Task *task, const char *name);
// Adds the error id and completes the task.
bool TaskLib_Fail(Task *task, const char *id);
