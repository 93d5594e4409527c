/*
 * Resolves a script class name to the invoker, release function and object behind it, and answers
 * the script-task and WMI classes itself. The resolver searches a constant table whose find
 * functions turn the page's id into a counted engine object and whose instance_id functions supply
 * the id of a single instance. A found object becomes the user context of later invoker calls, and
 * the matching release function gives its reference back. The WMI routine is the only changeable
 * state here: it is installed separately and read at each query.
 */
#include "workflow/workflowinterop.h"

#include <cstring>

#include "core/core-class.h"
#include "core/core.h"
#include "core/coreinterop-internal.h"
#include "core/str.h"
#include "workflow/scripttaskhandler.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmgr.h"

namespace {

const char kModule[] = "workflow/workflowinterop";

struct WorkflowInteropState {
  WorkflowInteropWmiQueryFunc wmi_query = nullptr;
};
WorkflowInteropState g_workflow_interop;

// ---- Objects of the page's instance --------------------------------------------------

// The counted object behind an id with one reference added, or NULL when the
// id names nothing or an object of another class.
void *FindWorkflow(const char *id) {
  void *object = Class_ConvertFromInstanceId(id);
  // The class check has to come before the cast, because an id from the page may belong to any
  // kind of object and a static_cast from void does not verify the type.
  return Workflow_IsInstance(object) ? Workflow_AddRef(static_cast<Workflow *>(object)) : nullptr;
}

// The Task counterpart of FindWorkflow: the id of a Workflow gives NULL here, and a match carries
// one added reference.
void *FindTask(const char *id) {
  void *object = Class_ConvertFromInstanceId(id);
  return Task_IsInstance(object) ? Task_AddRef(static_cast<Task *>(object)) : nullptr;
}

// Gives back the reference FindWorkflow added. The release function wants the address of a typed
// pointer, so a local copy is passed and the caller's slot is cleared by hand.
void ReleaseWorkflow(void **user_context) {
  Workflow *workflow = static_cast<Workflow *>(*user_context);
  Workflow_Release(&workflow);
  *user_context = nullptr;
}

void ReleaseTask(void **user_context) {
  Task *task = static_cast<Task *>(*user_context);
  Task_Release(&task);
  *user_context = nullptr;
}

const char *ManagerInstanceId() {
  // Relies on the manager's object beginning with its ClassObject header. Without a manager the
  // result is NULL, which makes the resolver refuse the class.
  const ClassObject *manager = static_cast<const ClassObject *>(WorkflowManager_Get());
  return manager != nullptr ? manager->InstanceId : nullptr;
}

// ---- The class table -------------------------------------------------------------------

// One script class. A class with find has an object: the page's id must name
// one. A class with instance_id is a single instance under that id. Neither
// class has a pump function.
struct WorkflowScriptClass {
  const char *name;
  InteropInvokeFunc invoke;
  InteropReleaseFunc release;
  void *(*find)(const char *id);
  const char *(*instance_id)();
};

// Rows with neither find nor instance_id resolve by name alone: the page's id is left as it is and
// the user context stays NULL. No row sets both functions, and the resolver depends on that.
const WorkflowScriptClass kClasses[] = {
    {"KVT.Workflow", Workflow_Invoke, ReleaseWorkflow, FindWorkflow, nullptr},
    {"KVT.Task", Task_Invoke, ReleaseTask, FindTask, nullptr},
    {"KVT.ScriptTaskHandler", ScriptTaskHandler_Invoke, nullptr, nullptr, nullptr},
    {"KVT.Wmi", Wmi_Invoke, nullptr, nullptr, nullptr},
    {"KVT.WorkflowManager", WorkflowManager_Invoke, nullptr, nullptr, ManagerInstanceId},
    {"KVT.WorkflowApp", WorkflowApp_Invoke, nullptr, nullptr, WorkflowApp_GetInstanceId},
    {"KVT.App", WorkflowApp_Invoke, nullptr, nullptr, WorkflowApp_GetInstanceId},
};

} // namespace

bool WorkflowInterop_ResolveClass(const char *class_name, char *id_buffer, int32_t id_size,
                                  void *, void *, InteropInvokeFunc *invoke,
                                  InteropReleaseFunc *release, InteropProcessFunc *process,
                                  void **user_context) {
  KVT_CHECK_POINTER(invoke);
  KVT_CHECK_POINTER(release);
  KVT_CHECK_POINTER(process);
  KVT_CHECK_POINTER(user_context);
  *invoke = nullptr;
  *release = nullptr;
  *process = nullptr;
  *user_context = nullptr;
  if (class_name == nullptr) return false;

  const WorkflowScriptClass *entry = nullptr;
  // There is no early exit, so the last match would win; the names in the table are distinct, so
  // at most one matches. The comparison is exact: "kvt.task" finds nothing.
  for (const WorkflowScriptClass &candidate : kClasses)
    if (std::strcmp(candidate.name, class_name) == 0) entry = &candidate;
  if (entry == nullptr) return false;

  void *object = nullptr;
  if (entry->find != nullptr) {
    const char *id = id_buffer != nullptr ? id_buffer : "";
    // From here on object holds a reference that must reach the caller through user_context
    // together with the release function.
    object = entry->find(id);
    if (object == nullptr) {
      KVT_LOG(LOG_DEBUG, 0, "Instance %s is not a type of %s", id, class_name);
      return false;
    }
  }
  if (entry->instance_id != nullptr) {
    // The instance is registered under this id: a cut copy would name another.
    const char *id = entry->instance_id();
    // String_Copy's result is compared with the buffer size to detect a cut: with id_size 37 an id
    // of 36 characters fits beside its terminator, while one of 37 is refused. This return drops
    // no reference, which is right only because classes with instance_id have no find.
    if (id_buffer == nullptr || id == nullptr || id[0] == '\0' ||
        String_Copy(id_buffer, id, id_size) >= id_size)
      return false;
  }
  *invoke = entry->invoke;
  *release = entry->release;
  *user_context = object;
  return true;
}

InteropLibrary *WorkflowInterop_Register(const char *path) {
  KVT_CHECK_POINTER(path);
  return Interop_RegisterBuiltin(path, nullptr, nullptr, WorkflowInterop_ResolveClass, nullptr,
                                 nullptr);
}

bool WorkflowInterop_SetWmiQuery(WorkflowInteropWmiQueryFunc query) {
  // The latest call replaces the routine for all later queries.
  g_workflow_interop.wmi_query = query;
  return true;
}

// ---- ScriptTaskHandler ---------------------------------------------------------------------

bool ScriptTaskHandler_Invoke(void *, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  ScriptCall c{call, answer, "ScriptTaskHandler"};
  const char *name = nullptr;
  switch (ApiGen_GetMethod(call, c.class_name, &c.method)) {
  case ApiGen_MethodHash("register"):
    if (!c.Str("name", &name)) return false;
    // Handlers are known by name alone, so unregister must be given the same name as register.
    return c.ReturnBool(ScriptTask_RegisterHandler(name));
  case ApiGen_MethodHash("unregister"):
    if (!c.Str("name", &name)) return false;
    return c.ReturnBool(ScriptTask_UnregisterHandler(name));
  default:
    return false;
  }
}

// ---- WMI -------------------------------------------------------------------------------------

bool Wmi_Invoke(void *, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  ScriptCall c{call, answer, "WMI"};
  const char *server = nullptr;
  const char *query = nullptr;
  switch (ApiGen_GetMethod(call, c.class_name, &c.method)) {
  case ApiGen_MethodHash("query"): {
    if (!c.Str("server", &server) || !c.Str("query", &query)) return false;
    Dictionary *items = nullptr;
    // The List is placed in the answer before the query runs, so the page receives one even on
    // failure, and the routine appends to it in place.
    if (!Dictionary_SetList(answer, "returnValue", nullptr, &items) || items == nullptr)
      return false;
    // The page cannot tell an empty answer from a failed query by the List
    // alone, so a failure is marked beside it.
    WorkflowInteropWmiQueryFunc run = g_workflow_interop.wmi_query;
    // The null test comes first so that a missing routine is never called. On success "successful"
    // is not written here.
    if (run == nullptr || !run(server, query, items))
      Dictionary_SetBoolean(answer, "successful", false);
    // True even after a failed query: the call itself was handled, and the failure is reported
    // inside the answer.
    return true;
  }
  default:
    return false;
  }
}
