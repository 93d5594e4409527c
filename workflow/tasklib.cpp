#include "workflow/tasklib.h"

#include "core/core.h"
#include "workflow/taskwebrequest.h"

static const char kModule[] = "workflow/tasklib";

void TaskLib_AddRef(void *handler) { Class_AddRef(handler); }

void TaskLib_Release(void *handler_address) { Class_Release(handler_address); }

void *TaskLib_CreateHandler(int64_t size, uint32_t class_id, ClassDeleteFunc delete_function,
                            Task *task, NotificationObserverCallback on_start, const char *source,
                            int line) {
  KVT_CHECK_POINTER(task);
  TaskHandler *handler = static_cast<TaskHandler *>(
      Class_Create(size, class_id, delete_function, source, line, __builtin_return_address(0)));
  Class_AssignInstanceId(handler);
  Class_TrackInstance(handler);
  handler->task = task;
  if (on_start != nullptr)
    NotificationCenter_AddInstanceObserver("Task", "Start", task->header.InstanceId, handler,
                                           on_start);
  return handler;
}

void TaskLib_DeleteHandler(void *handler_address, uint32_t class_id,
                           NotificationObserverCallback on_start) {
  KVT_CHECK_POINTER(handler_address);
  TaskHandler **address = static_cast<TaskHandler **>(handler_address);
  TaskHandler *handler = *address;
  KVT_CHECK_CLASS(handler, class_id);
  Class_UntrackInstance(handler);
  if (on_start != nullptr)
    NotificationCenter_RemoveInstanceObserver("Task", "Start", handler->task->header.InstanceId,
                                              handler, on_start);
  KVT_FREE(handler);
  *address = nullptr;
}

void *TaskLib_CheckHandler(void *handler, uint32_t class_id) {
  KVT_CHECK_CLASS(handler, class_id);
  return handler;
}

void TaskLib_DropFetch(Task *task) {
  KVT_CHECK_POINTER(task);
  if (task->web_request == nullptr) return;
  Callback_Clear(&task->web_request->document_callback);
  TaskWebRequest_Delete(&task->web_request);
}

bool TaskLib_FailMissing(Task *task, const char *name) {
  Task_Log(task, "\"%s\" argument not defined", name);
  return TaskLib_Fail(task, "Task_Error_MissingArg");
}

bool TaskLib_Fail(Task *task, const char *id) {
  Task_AddError(task, id);
  Task_Complete(task, nullptr);
  return true;
}
