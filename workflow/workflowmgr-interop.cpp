// The "KVT.WorkflowManager" script class: page scripts add and unload
// workflows, queue and run their tasks, set availability, dependencies and the
// manager's settings. The class has no object of its own.
#include <array>
#include <string_view>

#include "core/apigen.h"
#include "core/core.h"
#include "core/coreinterop-internal.h"
#include "core/dictionary.h"
#include "workflow/workflow.h"
#include "workflow/workflowmgr.h"

namespace {

const char kModule[] = "workflow/workflowmgr-interop";

// The method names, one table: the case labels are their hashes, computed by
// the compiler, so that a name and its hash cannot drift apart.
enum Method : size_t {
  // The values index kMethodNames, so both lists must keep the same order: kRunTask is 4 and
  // kMethodNames[4] is "runTask". Insert a new method at the same position in both.
  kAddWorkflow,
  kUnloadAll,
  kQueueTask,
  kQueueTaskWithArgs,
  kRunTask,
  kRunTaskWithArgs,
  kQueueAvailableTask,
  kQueueAvailableTaskAll,
  kSetTaskAvailable,
  kClearAvailable,
  kAddDependency,
  kSetMaximumActiveTasks,
  kGetMaximumActiveTasks,
  kSetMaximumActiveStateTasks,
  kGetMaximumActiveStateTasks,
  kSetStateInterval,
  kGetStateInterval,
  kSetQueueTaskNames,
  kSetProgressTaskNames,
  kSetDependencyTaskNames,
  kSetHardDependency,
  kGetHardDependency,
  kSetFlowControl,
  kGetFlowControl,
  kSetAutoPreventSystemSleep,
  kGetAutoPreventSystemSleep,
  // Must stay last: it is the number of methods, 26 now, and sets the array's length. A name list
  // that is one entry short still compiles, leaving an empty name at the end.
  kMethodCount,
};

constexpr std::array<std::string_view, kMethodCount> kMethodNames = {
    "addWorkflow",
    "unloadAll",
    "queueTask",
    "queueTaskWithArgs",
    "runTask",
    "runTaskWithArgs",
    "queueAvailableTask",
    "queueAvailableTaskAll",
    "setTaskAvailable",
    "clearAvailable",
    "addDependency",
    "setMaximumActiveTasks",
    "getMaximumActiveTasks",
    "setMaximumActiveStateTasks",
    "getMaximumActiveStateTasks",
    "setStateInterval",
    "getStateInterval",
    "setQueueTaskNames",
    "setProgressTaskNames",
    "setDependencyTaskNames",
    "setHardDependency",
    "getHardDependency",
    "setFlowControl",
    "getFlowControl",
    "setAutoPreventSystemSleep",
    "getAutoPreventSystemSleep",
};

// Being consteval, it accepts only constant arguments and its result can serve as a case label.
consteval uint32_t Hash(Method method) { return ApiGen_MethodHash(kMethodNames[method]); }

// Compares each pair once, 26 * 25 / 2 = 325 comparisons during compilation. The compiler rejects
// equal labels within one switch, but these methods are spread over two switches and a chain of
// ifs, where a shared hash would silently send one method to the other's code.
consteval bool HashesDiffer() {
  for (size_t i = 0; i < kMethodCount; i++)
    for (size_t j = i + 1; j < kMethodCount; j++)
      if (ApiGen_MethodHash(kMethodNames[i]) == ApiGen_MethodHash(kMethodNames[j])) return false;
  return true;
}
static_assert(HashesDiffer(), "two method names share a hash");

// The "workflow" parameter: the instance id of a live Workflow.
bool GetWorkflow(const ScriptCall &c, Workflow **workflow) {
  void *object = nullptr;
  // Finding an object is not enough: the id of a Task, for example, also names an object, and only
  // the class check turns it away. On failure *workflow is left unchanged, so callers must stop
  // there.
  if (!ApiGen_GetInstanceParameter(c.call, c.class_name, c.method, "workflow", false, &object) ||
      !Workflow_IsInstance(object))
    return false;
  *workflow = static_cast<Workflow *>(object);
  return true;
}

// Methods that take a Workflow and a task name (and macros).
bool InvokeTaskCall(const ScriptCall &c, uint32_t hash) {
  Workflow *workflow = nullptr;
  const char *name = nullptr;
  Dictionary *macros = nullptr;
  if (!GetWorkflow(c, &workflow) || !c.Str("name", &name)) return false;
  // The macros are read only for the two variants that use them, and are then mandatory; the plain
  // variants ignore any the page sent.
  bool with_args = hash == Hash(kQueueTaskWithArgs) || hash == Hash(kRunTaskWithArgs);
  if (with_args && !c.Dict("macros", &macros)) return false;
  if (hash == Hash(kQueueTask)) return c.ReturnBool(WorkflowManager_QueueTask(workflow, name));
  if (hash == Hash(kQueueTaskWithArgs))
    return c.ReturnBool(WorkflowManager_QueueTaskWithArgs(workflow, name, macros));
  if (hash == Hash(kRunTask)) return c.ReturnBool(WorkflowManager_RunTask(workflow, name));
  // No test is needed for the last case: WorkflowManager_Invoke passes in just four hashes, and
  // the other three have returned above. A fifth method routed here would end up running as
  // runTaskWithArgs unless it gets its own test.
  return c.ReturnBool(WorkflowManager_RunTaskWithArgs(workflow, name, macros));
}

// Handles the methods that concern the manager as a whole, and is also where unknown names end,
// since the main switch sends everything it does not recognise here.
bool InvokeSetting(const ScriptCall &c, uint32_t hash) {
  int32_t number = 0;
  bool flag = false;
  const char *text = nullptr;
  switch (hash) {
  case Hash(kSetMaximumActiveTasks):
    // The && chain keeps the setter from running when the parameter cannot be read, so a malformed
    // call leaves the setting as it was and returns false.
    return c.Int("maximumActiveTasks", &number) &&
           c.ReturnBool(WorkflowManager_SetMaximumActiveTasks(number));
  case Hash(kSetMaximumActiveStateTasks):
    return c.Int("maximumActiveStateTasks", &number) &&
           c.ReturnBool(WorkflowManager_SetMaximumActiveStateTasks(number));
  case Hash(kSetStateInterval):
    return c.Int("stateInterval", &number) &&
           c.ReturnBool(WorkflowManager_SetStateInterval(number));
  case Hash(kSetQueueTaskNames):
    return c.Str("queueTaskNames", &text) && c.ReturnBool(WorkflowManager_SetQueueTaskNames(text));
  case Hash(kSetProgressTaskNames):
    return c.Str("progressTaskNames", &text) &&
           c.ReturnBool(WorkflowManager_SetProgressTaskNames(text));
  case Hash(kSetDependencyTaskNames):
    return c.Str("dependencyTaskNames", &text) &&
           c.ReturnBool(WorkflowManager_SetDependencyTaskNames(text));
  case Hash(kSetHardDependency):
    return c.Bool("hardDependency", &flag) && c.ReturnBool(WorkflowManager_SetHardDependency(flag));
  case Hash(kSetFlowControl):
    return c.Bool("flowControl", &flag) && c.ReturnBool(WorkflowManager_SetFlowControl(flag));
  case Hash(kSetAutoPreventSystemSleep):
    return c.Bool("autoPreventSystemSleep", &flag) &&
           c.ReturnBool(WorkflowManager_SetAutoPreventSystemSleep(flag));
  // The getters read no parameters and write the current value straight into the answer.
  case Hash(kGetMaximumActiveTasks):
    return c.ReturnInt(WorkflowManager_GetMaximumActiveTasks());
  case Hash(kGetMaximumActiveStateTasks):
    return c.ReturnInt(WorkflowManager_GetMaximumActiveStateTasks());
  case Hash(kGetStateInterval):
    return c.ReturnInt(WorkflowManager_GetStateInterval());
  case Hash(kGetHardDependency):
    return c.ReturnBool(WorkflowManager_GetHardDependency());
  case Hash(kGetFlowControl):
    return c.ReturnBool(WorkflowManager_GetFlowControl());
  case Hash(kGetAutoPreventSystemSleep):
    return c.ReturnBool(WorkflowManager_GetAutoPreventSystemSleep());
  default:
    return false;
  }
}

} // namespace

bool WorkflowManager_Invoke(void *, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  ScriptCall c{call, answer, "WorkflowManager"};
  const char *text = nullptr;
  const char *text2 = nullptr;
  bool flag = false;
  Dictionary *dict = nullptr;
  Workflow *workflow = nullptr;
  // Kept in a variable because the helpers compare the same hash again; c.method is filled by this
  // call and must be set before GetWorkflow uses it.
  uint32_t hash = ApiGen_GetMethod(call, c.class_name, &c.method);
  switch (hash) {
  case Hash(kAddWorkflow):
    // Both parameters are required, so a page cannot add a workflow without a callback id.
    return c.Dict("json", &dict) && c.Str("callbackId", &text) &&
           c.ReturnBool(WorkflowManager_AddWorkflowWithCallbackId(dict, text));
  case Hash(kUnloadAll):
    return c.Str("callbackId", &text) &&
           c.ReturnBool(WorkflowManager_UnloadAllWithCallbackId(text));
  case Hash(kQueueTask):
  case Hash(kQueueTaskWithArgs):
  case Hash(kRunTask):
  case Hash(kRunTaskWithArgs):
    return InvokeTaskCall(c, hash);
  case Hash(kQueueAvailableTask):
    // Here "workflow" is plain text passed on as the second argument. It is not resolved to a live
    // object, unlike the parameter of the same name that GetWorkflow reads.
    return c.Str("name", &text) && c.Str("workflow", &text2) &&
           c.ReturnBool(WorkflowManager_QueueAvailableTask(text, text2));
  case Hash(kQueueAvailableTaskAll):
    return c.Str("name", &text) && c.ReturnBool(WorkflowManager_QueueAvailableTaskAll(text));
  case Hash(kSetTaskAvailable):
    // The workflow is resolved first, so an id that names none ends the call before the other
    // parameters are read.
    return GetWorkflow(c, &workflow) && c.Str("name", &text) && c.Bool("available", &flag) &&
           c.ReturnBool(WorkflowManager_SetTaskAvailable(workflow, text, flag));
  case Hash(kClearAvailable):
    return GetWorkflow(c, &workflow) &&
           c.ReturnBool(WorkflowManager_ClearAvailable(workflow->header.InstanceId));
  case Hash(kAddDependency):
    // The order matters: the dependent id comes first and the id it depends on second. Both go on
    // as text, with no lookup here.
    return c.Str("id", &text) && c.Str("dependencyId", &text2) &&
           c.ReturnBool(WorkflowManager_AddDependency(text, text2));
  default:
    // Not yet an error: the settings have their own switch, and only its default rejects the
    // method.
    return InvokeSetting(c, hash);
  }
}
