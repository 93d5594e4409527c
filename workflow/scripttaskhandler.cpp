#include "workflow/scripttaskhandler.h"

#include "core/core.h"
#include "core/str.h"
#include "workflow/task.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "workflow/scripttaskhandler";

namespace {

void ScriptTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  ScriptTask **address = static_cast<ScriptTask **>(handler_address);
  ScriptTask *self = *address;
  KVT_CHECK_CLASS(self, SCRIPT_TASK_CLASS_ID);
  Class_UntrackInstance(self);
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

// The record's release: the class release of the handler.
void ScriptTask_Release(void *handler_address) { Class_Release(handler_address); }

} // namespace

void *ScriptTask_Create(Task *task) {
  KVT_CHECK_POINTER(task);
  ScriptTask *self = KVT_CLASS_CREATE(ScriptTask, SCRIPT_TASK_CLASS_ID, ScriptTask_Delete);
  Class_AssignInstanceId(self);
  Class_TrackInstance(self);
  self->task = task;
  return self;
}

bool ScriptTask_RegisterHandler(const char *name) {
  KVT_CHECK_POINTER(name);
  // A type name is a look-up key: a cut one would name another type.
  char kept[TASK_TYPE_NAME_SIZE];
  if (String_Copy(kept, name, sizeof(kept)) >= TASK_TYPE_NAME_SIZE) {
    KVT_LOG(1, 0, "Script task type name too long (%s...)", kept);
    return false;
  }
  TaskTypeList *types = WorkflowApp_GetTaskTypeList();
  if (types == nullptr) return false;
  // Every registration builds the same three functions, so repeating a name
  // meets the list's rule for repeated records.
  TaskInterface record = {name, ScriptTask_Create, nullptr, ScriptTask_Release};
  TaskTypeList_Add(types, true, &record);
  return true;
}

bool ScriptTask_UnregisterHandler(const char *name) {
  KVT_CHECK_POINTER(name);
  TaskTypeList *types = WorkflowApp_GetTaskTypeList();
  if (types == nullptr) return false;
  return TaskTypeList_RemoveByName(types, name);
}
