// The invokers of "KVT.Task" and "KVT.Workflow": each method reads its
// parameters and calls the engine on the instance's object.
#include "core/core.h"
#include "core/coreinterop-internal.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowinterop.h"

namespace {

const char kModule[] = "workflow/workflowinterop-task";

} // namespace

// ---- Task ------------------------------------------------------------------------------

bool Task_Invoke(void *user_context, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  // The resolver stored this pointer: FindTask looked up the object by the page's id, checked its
  // class and added the reference that ReleaseTask later gives back. The cast itself checks
  // nothing, so this invoker must be paired only with a Task.
  Task *task = static_cast<Task *>(user_context);
  KVT_CHECK_POINTER(task);
  ScriptCall c{call, answer, "Task"};
  // Scratch variables shared by the cases below. Their start values matter where a getter's result
  // is ignored: number has to begin at 0 for getNumberArgument.
  const char *name = nullptr;
  const char *text = nullptr;
  double number = 0;
  int32_t index = 0;
  Dictionary *dict = nullptr;
  // ApiGen_GetMethod records the method name in c and returns its hash, which is compared with
  // hashes computed at compile time. Two names with the same hash would be duplicate case labels
  // and would not compile.
  switch (ApiGen_GetMethod(call, c.class_name, &c.method)) {
  case ApiGen_MethodHash("isCompleted"):
    return c.ReturnBool(Task_IsComplete(task));
  case ApiGen_MethodHash("print"):
  // Two script names for one action; the body below serves both.
  case ApiGen_MethodHash("log"):
    if (!c.Str("message", &text)) return false;
    Task_LogText(task, text);
    // The result is a fixed true: the page learns that the message parameter could be read, not
    // what became of the text.
    return c.ReturnBool(true);
  case ApiGen_MethodHash("setProgress"):
    // Two kinds of failure are kept apart here. An unreadable parameter makes the invoker return
    // false before the engine is touched, while a refusal by the engine travels to the page as the
    // returnValue.
    if (!c.Double("progress", &number)) return false;
    return c.ReturnBool(Task_ReportProgress(task, number));
  case ApiGen_MethodHash("setStatusString"):
    if (!c.Str("name", &name) || !c.Str("value", &text)) return false;
    return c.ReturnBool(Task_ReportStatusString(task, name, text));
  case ApiGen_MethodHash("setStatusNumber"):
    if (!c.Str("name", &name) || !c.Double("value", &number)) return false;
    return c.ReturnBool(Task_ReportStatusNumber(task, name, number));
  case ApiGen_MethodHash("setStatus"):
    if (!c.Str("status", &text)) return false;
    return c.ReturnBool(Task_ReportStatusText(task, text));
  case ApiGen_MethodHash("getWarningCount"):
    return c.ReturnInt(Task_GetWarningCount(task));
  case ApiGen_MethodHash("getErrorCount"):
    return c.ReturnInt(Task_GetErrorCount(task));
  case ApiGen_MethodHash("complete"):
    // An object, or the text of one: the getter parses the text.
    if (!c.Dict("json", &dict)) return false;
    return c.ReturnBool(Task_Complete(task, dict));
  case ApiGen_MethodHash("getBooleanArgument"): {
    // The getter's own result is ignored, so this preset false is the answer if it leaves value
    // untouched. A page that must tell a false argument from a missing one has to ask hasArgument.
    bool value = false;
    if (!c.Str("name", &name)) return false;
    Task_GetArgBool(task, name, &value);
    return c.ReturnBool(value);
  }
  case ApiGen_MethodHash("getNumberArgument"):
    if (!c.Str("name", &name)) return false;
    // Works like getBooleanArgument: number still holds its initial 0 when the getter does not
    // write to it.
    Task_GetArgNumber(task, name, &number);
    return c.ReturnDouble(number);
  case ApiGen_MethodHash("getStringArgument"): {
    if (!c.Str("name", &name)) return false;
    char value[SCRIPT_TEXT_SIZE] = "";
    // A failed read answers the empty string instead of failing the call, and the buffer is cut at
    // its start so that nothing left in it by the attempt reaches the page.
    if (!Task_GetArgString(task, name, value, sizeof(value))) value[0] = '\0';
    return c.ReturnString(value);
  }
  case ApiGen_MethodHash("hasArgument"):
    if (!c.Str("name", &name)) return false;
    return c.ReturnBool(Task_HasArg(task, name));
  case ApiGen_MethodHash("cancel"):
    return c.ReturnBool(Task_Cancel(task));
  case ApiGen_MethodHash("start"):
    return c.ReturnBool(Task_Start(task));
  case ApiGen_MethodHash("isCancelled"):
    return c.ReturnBool(Task_IsCancelled(task));
  case ApiGen_MethodHash("getName"):
    return c.ReturnString(Task_GetName(task));
  case ApiGen_MethodHash("getType"):
    return c.ReturnString(Task_GetType(task));
  case ApiGen_MethodHash("getTimeElapsed"):
    return c.ReturnDouble(Task_GetElapsedTime(task));
  case ApiGen_MethodHash("hasWarning"):
    // In hasWarning and hasError text carries an id to look for, whereas addWarning and addError
    // put a message in the same variable.
    if (!c.Str("warningId", &text)) return false;
    return c.ReturnBool(Task_HasWarning(task, text));
  case ApiGen_MethodHash("hasError"):
    if (!c.Str("errorId", &text)) return false;
    return c.ReturnBool(Task_HasError(task, text));
  case ApiGen_MethodHash("addWarning"):
    if (!c.Str("message", &text)) return false;
    return c.ReturnBool(Task_AddWarning(task, text));
  case ApiGen_MethodHash("addError"):
    if (!c.Str("message", &text)) return false;
    return c.ReturnBool(Task_AddError(task, text));
  case ApiGen_MethodHash("getError"):
    if (!c.Int("index", &index)) return false;
    return c.ReturnString(Task_GetError(task, index));
  case ApiGen_MethodHash("getWarning"):
    if (!c.Int("index", &index)) return false;
    return c.ReturnString(Task_GetWarning(task, index));
  case ApiGen_MethodHash("runSubAction"):
    // text holds the callback id here. Both strings are required, so a page cannot start a
    // sub-action without naming a callback.
    if (!c.Str("name", &name) || !c.Str("callbackId", &text)) return false;
    return c.ReturnBool(Task_RunActionWithScriptCallback(task, name, text));
  // An unknown method returns false with no returnValue written by this function.
  default:
    return false;
  }
}

// ---- Workflow --------------------------------------------------------------------------

bool Workflow_Invoke(void *user_context, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  // Same pairing as in Task_Invoke: FindWorkflow supplied the object, and its reference lasts
  // until ReleaseWorkflow.
  Workflow *workflow = static_cast<Workflow *>(user_context);
  KVT_CHECK_POINTER(workflow);
  ScriptCall c{call, answer, "Workflow"};
  const char *name = nullptr;
  const char *text = nullptr;
  double number = 0;
  Dictionary *macros = nullptr;
  switch (ApiGen_GetMethod(call, c.class_name, &c.method)) {
  // The script names do not line up with the engine's. containsTask and hasTask both take an
  // instance id and reach Workflow_ContainsTask and Workflow_ContainsTaskDirect, while
  // Workflow_HasTask takes a task name and is reached through hasTaskDefinition.
  case ApiGen_MethodHash("containsTask"):
    if (!c.Str("instanceId", &text)) return false;
    return c.ReturnBool(Workflow_ContainsTask(workflow, text));
  case ApiGen_MethodHash("hasTask"):
    if (!c.Str("instanceId", &text)) return false;
    return c.ReturnBool(Workflow_ContainsTaskDirect(workflow, text));
  case ApiGen_MethodHash("containsWorkflow"):
    if (!c.Str("instanceId", &text)) return false;
    return c.ReturnBool(Workflow_ContainsWorkflow(workflow, text));
  case ApiGen_MethodHash("hasTaskDefinition"):
    if (!c.Str("name", &name)) return false;
    return c.ReturnBool(Workflow_HasTask(workflow, name));
  case ApiGen_MethodHash("isTaskQueued"):
    if (!c.Str("name", &name)) return false;
    // What the page calls a queued task is a scheduled event to the engine; runTask and queueTask
    // below likewise go to the event functions.
    return c.ReturnBool(Workflow_IsEventScheduled(workflow, name));
  case ApiGen_MethodHash("isTaskRunning"):
    if (!c.Str("name", &name)) return false;
    return c.ReturnBool(Workflow_IsTaskRunning(workflow, name));
  case ApiGen_MethodHash("isBusy"):
    return c.ReturnBool(Workflow_IsBusy(workflow));
  case ApiGen_MethodHash("isGlobal"):
    return c.ReturnBool(Workflow_IsGlobal(workflow));
  case ApiGen_MethodHash("setStatusString"):
    // The first parameter is "key" here but "name" in the Task method of the same name. Pages send
    // these exact keys, so making them uniform would break callers.
    if (!c.Str("key", &name) || !c.Str("value", &text)) return false;
    return c.ReturnBool(Workflow_ReportStatusString(workflow, name, text));
  case ApiGen_MethodHash("setStatusNumber"):
    if (!c.Str("key", &name) || !c.Double("value", &number)) return false;
    return c.ReturnBool(Workflow_ReportStatusNumber(workflow, name, number));
  case ApiGen_MethodHash("setStatus"):
    if (!c.Str("status", &text)) return false;
    return c.ReturnBool(Workflow_ReportStatusText(workflow, text));
  case ApiGen_MethodHash("addMacro"):
    if (!c.Str("key", &name) || !c.Str("value", &text)) return false;
    return c.ReturnBool(Workflow_AddMacro(workflow, name, text));
  case ApiGen_MethodHash("addMacroJson"):
    // Read as text and handed on unparsed, unlike the "json" parameter of Task's complete, which
    // is fetched as a Dictionary.
    if (!c.Str("json", &text)) return false;
    return c.ReturnBool(Workflow_AddMacrosFromJson(workflow, text));
  case ApiGen_MethodHash("expandString"): {
    if (!c.Str("expand", &text)) return false;
    // Starts empty so that the answer is a valid string even if the expansion writes nothing; its
    // result is not looked at.
    char expanded[SCRIPT_TEXT_SIZE] = "";
    Workflow_ExpandCopy(workflow, text, expanded, sizeof(expanded));
    return c.ReturnString(expanded);
  }
  case ApiGen_MethodHash("complete"):
    // The page cannot attach a result: the second argument is fixed to null, whereas Task's
    // complete passes on a Dictionary.
    return c.ReturnBool(Workflow_Complete(workflow, nullptr));
  case ApiGen_MethodHash("cancelTasks"):
    return c.ReturnBool(Workflow_Cancel(workflow));
  case ApiGen_MethodHash("runTask"):
    if (!c.Str("name", &name)) return false;
    return c.ReturnBool(Workflow_RunEvent(workflow, name, nullptr, nullptr, nullptr));
  case ApiGen_MethodHash("runTaskWithMacros"):
    // The macros are mandatory in this variant. If they cannot be read the task is not run at all,
    // rather than run without them.
    if (!c.Str("name", &name) || !c.Dict("macros", &macros)) return false;
    return c.ReturnBool(
        Workflow_RunEventWithArgs(workflow, name, macros, nullptr, nullptr, nullptr));
  case ApiGen_MethodHash("queueTask"):
    if (!c.Str("name", &name)) return false;
    // Goes straight to this workflow's own queue function. The queueTask of "KVT.WorkflowManager"
    // is a separate path that calls WorkflowManager_QueueTask.
    return c.ReturnBool(Workflow_QueueEvent(workflow, name, nullptr, nullptr, nullptr));
  case ApiGen_MethodHash("queueTaskWithMacros"):
    if (!c.Str("name", &name) || !c.Dict("macros", &macros)) return false;
    return c.ReturnBool(
        Workflow_QueueEventWithArgs(workflow, name, macros, nullptr, nullptr, nullptr));
  default:
    return false;
  }
}
