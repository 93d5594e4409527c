// The invoker of "KVT.WorkflowApp" (and "KVT.App"): the application's
// options, macros, plug-ins, signature checks, registries, exit settings,
// command line, clocks and logs.
#include "core/core.h"
#include "core/coreinterop-internal.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowinterop.h"

namespace {

const char kModule[] = "workflow/workflowinterop-app";

// A text result built by fill in the class's text buffer; an empty text
// when fill fails.
template <typename Fill>
bool ReturnCopied(const ScriptCall &c, Fill fill) {
  char text[SCRIPT_TEXT_SIZE] = "";
  // A fill that fails may already have written part of its text, so the buffer is cut back to
  // empty. The script therefore cannot tell a failed fill from a result that really is empty.
  if (!fill(text, static_cast<int32_t>(sizeof(text)))) text[0] = '\0';
  return c.ReturnString(text);
}

} // namespace

// Maps the method hash of a script call to one branch, which reads its arguments by name, calls
// the matching application function and puts the result into the answer. A bare false means that
// the call itself failed, through an unreadable argument or an unknown method. A false result from
// the application function instead travels in the answer through ReturnBool, so the two must stay
// distinct when a branch is added. The unnamed first parameter is not used.
bool WorkflowApp_Invoke(void *, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  ScriptCall c{call, answer, "WorkflowApp"};
  // These locals are shared by the branches and declared ahead of the switch, because C++ does not
  // let a case label jump past an initialised variable in the same scope.
  const char *text = nullptr;
  const char *text2 = nullptr;
  bool flag = false;
  int32_t number = 0;
  Dictionary *dict = nullptr;
  // The case labels are hashes computed at compile time, so two method names with the same hash
  // would be rejected as duplicate cases.
  switch (ApiGen_GetMethod(call, c.class_name, &c.method)) {
  // The braces give the buffer its own scope; without them the later labels would jump over its
  // initialisation. ReturnCopied does not fit here, since it would wipe the default on a false
  // answer.
  case ApiGen_MethodHash("getConfig"): {
    if (!c.Str("key", &text) || !c.Str("defaultValue", &text2)) return false;
    // The default is copied when the key is absent, so a false answer still
    // leaves the right text.
    char value[SCRIPT_TEXT_SIZE] = "";
    WorkflowApp_GetOptionString(text, text2, value, sizeof(value));
    return c.ReturnString(value);
  }
  case ApiGen_MethodHash("addMacro"):
    if (!c.Str("key", &text) || !c.Str("value", &text2)) return false;
    return c.ReturnBool(WorkflowApp_AddMacro(text, text2));
  // If the expansion fails, the script gets an empty text, not the unexpanded input.
  case ApiGen_MethodHash("expandString"):
    if (!c.Str("expand", &text)) return false;
    return ReturnCopied(c, [&](char *out, int32_t size) {
      return WorkflowApp_ExpandMacros(text, out, size);
    });
  case ApiGen_MethodHash("loadInterop"):
    if (!c.Str("name", &text) || !c.Str("path", &text2)) return false;
    return c.ReturnBool(WorkflowApp_LoadInterop(text, text2));
  case ApiGen_MethodHash("unloadInterop"):
    if (!c.Str("name", &text) || !c.Str("path", &text2)) return false;
    return c.ReturnBool(WorkflowApp_UnloadInterop(text, text2));
  // Two script names share one check: the second argument names the stores to verify against, not
  // a key.
  case ApiGen_MethodHash("verifyAppJws"):
  case ApiGen_MethodHash("jwsVerifyKeyStore"):
    if (!c.Str("signature", &text) || !c.Str("store", &text2)) return false;
    return c.ReturnBool(WorkflowApp_VerifyAppJws(text, text2));
  // Here the caller supplies the base64 key itself, so no store name is involved.
  case ApiGen_MethodHash("jwsVerifyKey"):
    if (!c.Str("signature", &text) || !c.Str("key", &text2)) return false;
    return c.ReturnBool(WorkflowApp_VerifyJwsWithKey(text, text2));
  // The traverse flag has no default: if it cannot be read, the call fails before the registry is
  // asked.
  case ApiGen_MethodHash("getTaskWorkflow"):
    if (!c.Str("task", &text) || !c.Bool("traverse", &flag)) return false;
    return ReturnCopied(c, [&](char *out, int32_t size) {
      return WorkflowApp_GetTaskWorkflow(text, flag, out, size);
    });
  case ApiGen_MethodHash("isTaskInWorkflow"):
    if (!c.Str("task", &text) || !c.Str("workflow", &text2) || !c.Bool("traverse", &flag))
      return false;
    return c.ReturnBool(WorkflowApp_IsTaskInWorkflow(text, text2, flag));
  case ApiGen_MethodHash("setRestart"):
    if (!c.Bool("restart", &flag)) return false;
    return c.ReturnBool(WorkflowApp_SetRestart(flag));
  case ApiGen_MethodHash("getRestart"):
    return c.ReturnBool(WorkflowApp_GetRestart());
  case ApiGen_MethodHash("setRestartElevated"):
    if (!c.Bool("restartElevated", &flag)) return false;
    return c.ReturnBool(WorkflowApp_SetRestartElevated(flag));
  case ApiGen_MethodHash("getRestartElevated"):
    return c.ReturnBool(WorkflowApp_GetRestartElevated());
  case ApiGen_MethodHash("setRestartPath"):
    if (!c.Str("restartPath", &text)) return false;
    return c.ReturnBool(WorkflowApp_SetRestartPath(text));
  // The stored text goes straight to the answer, so the SCRIPT_TEXT_SIZE buffer used by
  // ReturnCopied sets no limit here.
  case ApiGen_MethodHash("getRestartPath"):
    return c.ReturnString(WorkflowApp_GetRestartPath());
  case ApiGen_MethodHash("setRestartArguments"):
    if (!c.Str("restartArguments", &text)) return false;
    return c.ReturnBool(WorkflowApp_SetRestartArguments(text));
  case ApiGen_MethodHash("getRestartArguments"):
    return c.ReturnString(WorkflowApp_GetRestartArguments());
  case ApiGen_MethodHash("setPreventSystemShutdown"):
    if (!c.Bool("preventSystemShutdown", &flag)) return false;
    return c.ReturnBool(WorkflowApp_SetPreventSystemShutdown(flag));
  case ApiGen_MethodHash("getPreventSystemShutdown"):
    return c.ReturnBool(WorkflowApp_GetPreventSystemShutdown());
  case ApiGen_MethodHash("setExitCode"):
    if (!c.Int("exitCode", &number)) return false;
    return c.ReturnBool(WorkflowApp_SetExitCode(number));
  case ApiGen_MethodHash("getExitCode"):
    return c.ReturnInt(WorkflowApp_GetExitCode());
  case ApiGen_MethodHash("implode"):
    return c.ReturnBool(WorkflowApp_ImplodeSelf());
  case ApiGen_MethodHash("isCommandFieldSet"):
    if (!c.Str("commandField", &text)) return false;
    return c.ReturnBool(WorkflowApp_HasSwitch(text));
  // An empty text can also mean that the lookup failed; isCommandFieldSet is the separate query
  // for whether the switch is there.
  case ApiGen_MethodHash("getCommandFieldValue"):
    if (!c.Str("commandField", &text)) return false;
    return ReturnCopied(c, [&](char *out, int32_t size) {
      return WorkflowApp_GetSwitchValue(text, out, size);
    });
  // The index is passed on without a range check here. One that WorkflowApp_GetArgument refuses
  // gives an empty text, not a failed call.
  case ApiGen_MethodHash("getCommandField"):
    if (!c.Int("index", &number)) return false;
    return ReturnCopied(c, [&](char *out, int32_t size) {
      return WorkflowApp_GetArgument(number, out, size);
    });
  case ApiGen_MethodHash("getCommandFieldCount"):
    return c.ReturnInt(WorkflowApp_GetArgumentCount());
  case ApiGen_MethodHash("getCommandLine"):
    return c.ReturnString(WorkflowApp_GetCommandLine());
  case ApiGen_MethodHash("getCurrentTime"):
    return c.ReturnDouble(WorkflowApp_GetTime());
  case ApiGen_MethodHash("getStartTime"):
    return c.ReturnDouble(WorkflowApp_GetStartTime());
  case ApiGen_MethodHash("getRunningTime"):
    return c.ReturnDouble(WorkflowApp_GetRunTime());
  case ApiGen_MethodHash("getLogPath"):
    return c.ReturnString(WorkflowApp_GetLogPath());
  case ApiGen_MethodHash("getDebugFlags"):
    return c.ReturnInt(WorkflowApp_GetDebugFlags());
  case ApiGen_MethodHash("isElevated"):
    return c.ReturnBool(WorkflowApp_IsElevated());
  case ApiGen_MethodHash("isAuthenticationEnabled"):
    return c.ReturnBool(WorkflowApp_IsAuthenticationEnabled());
  case ApiGen_MethodHash("debugPrint"):
    if (!c.Str("message", &text)) return false;
    return c.ReturnBool(WorkflowApp_PrintLine(text));
  case ApiGen_MethodHash("log"):
    if (!c.Str("message", &text)) return false;
    return c.ReturnBool(Debug_Print(text));
  case ApiGen_MethodHash("entitize"):
    if (!c.Str("utf8String", &text)) return false;
    return ReturnCopied(c, [&](char *out, int32_t size) {
      return WorkflowApp_Entitize(text, out, size);
    });
  case ApiGen_MethodHash("unentitize"):
    if (!c.Str("entitizedString", &text)) return false;
    return ReturnCopied(c, [&](char *out, int32_t size) {
      return WorkflowApp_Unentitize(text, out, size);
    });
  // Both arguments are read before the report starts, so a call whose info dictionary cannot be
  // read reports nothing.
  case ApiGen_MethodHash("onCrashDump"):
    if (!c.Str("format", &text) || !c.Dict("info", &dict)) return false;
    return c.ReturnBool(WorkflowApp_OnCrashDump(text, dict));
  // WorkflowApp_Crash is declared noreturn, so this branch needs no return and control cannot fall
  // into the default.
  case ApiGen_MethodHash("crash"):
    WorkflowApp_Crash();
  // An unknown method fails the call without a result being put into the answer here.
  default:
    return false;
  }
}
