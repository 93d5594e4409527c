/*
 * Runs a child program for a task and turns its end into the task's errors, warnings and status
 * entries. A start configures a new Process and launches it; a per-pass observer then polls it,
 * and its "Ready" and "Complete" notifications come back to the handlers here. Whichever handler
 * ends the wait posts ("Launch","Complete") to this handler's own instance, at most once per
 * start, and that notification completes the task and removes the Process observers. The Process
 * itself is kept until the next start or the handler's deletion, so its path and arguments can
 * still be read after completion.
 */
#include "workflow/launcht.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/str.h"

static const char kModule[] = "workflow/launcht";

namespace {

const char *ProcessId(Process *process) { return Class_ConvertToInstanceId(process); }

LaunchTask *AsLaunch(void *user) { return TaskLib_As<LaunchTask>(user, LAUNCHTASK_CLASS_ID); }

bool GetProperty(Task *, void *user, const char *name, char *out, int32_t out_size) {
  LaunchTask *launch = AsLaunch(user);
  // Before the first start there is no Process to ask, so the property counts as unknown.
  if (launch->process == nullptr) return false;
  if (String_EqualsIgnoreCase(name, "Path")) {
    String_Copy(out, Process_GetApplicationName(launch->process), out_size);
    return true;
  }
  if (String_EqualsIgnoreCase(name, "Arguments")) {
    String_Copy(out, Process_GetArguments(launch->process), out_size);
    return true;
  }
  return false;
}

// The flag makes a repeated call harmless: creation starts the polling, completion stops it, and a
// later start calls this again whichever state it finds.
void StartPolling(LaunchTask *launch) {
  if (launch->polling) return;
  NotificationCenter_AddProcessObserver(launch->task->header.InstanceId, launch,
                                        LaunchTask_OnProcess);
  launch->polling = true;
}

void StopPolling(LaunchTask *launch) {
  if (!launch->polling) return;
  NotificationCenter_RemoveProcessObserver(launch->task->header.InstanceId, launch,
                                           LaunchTask_OnProcess);
  launch->polling = false;
}

// The Process's news reaches nobody after this.
void Unhook(LaunchTask *launch) {
  // The observers are registered under the Process's instance id, so this has to run while the
  // Process still exists. It can run twice for one Process: at completion and again from the next
  // reset.
  if (launch->process == nullptr) return;
  const char *id = ProcessId(launch->process);
  NotificationCenter_RemoveInstanceObserver("Process", "Ready", id, launch,
                                            LaunchTask_OnProcessReady);
  NotificationCenter_RemoveInstanceObserver("Process", "Complete", id, launch,
                                            LaunchTask_OnProcessComplete);
}

// The flag goes up before the notification is queued, so Process news arriving in between finds
// the start already decided. The instance id as sender keeps other Launch handlers from taking
// this completion as theirs.
void PostLaunchComplete(LaunchTask *launch) {
  launch->launch_posted = true;
  NotificationCenter_FireAfterDelay("Launch", "Complete", launch->header.InstanceId, 0, nullptr);
}

// A map key as a C integer (base detected, optional sign), clamped to 32 bits.
bool ReadCode(const char *text, int32_t *code) {
  errno = 0;
  char *end = nullptr;
  // Base 0 reads "10" as 10, "0x10" as 16 and "010" as 8. Only a key with no leading number is
  // refused; text after the digits is ignored.
  long long value = strtoll(text, &end, 0);
  if (end == text) return false;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  *code = static_cast<int32_t>(value);
  return true;
}

// A decimal number as "successCode" takes it: an optional "-", digits and ".".
bool IsDecimal(const char *text) {
  // This stands in front of strtod, which by itself would also take "0x10", "1e3", "inf" and
  // leading spaces. "3010", "-1" and "0.0" pass; "", "-" and "." fail for want of a digit.
  const char *p = text;
  if (*p == '-') p++;
  bool digit = false;
  for (; *p != '\0'; p++) {
    if (*p >= '0' && *p <= '9')
      digit = true;
    else if (*p != '.')
      return false;
  }
  return digit;
}

bool MatchesSuccessCode(Task *task, const char *text, int32_t exit_code) {
  char value[LAUNCHTASK_CODE_SIZE];
  String_Copy(value, text, sizeof(value));
  // A text of 120 characters or more does not fit with its terminator and is refused, since its
  // cut copy could match a code that the workflow never named.
  if (std::strlen(text) >= sizeof(value) || !Task_ExpandMacros(task, value, sizeof(value)))
    return false;
  // The comparison is numeric, so "0.0" matches exit code 0 and "3010.5" matches none. A double
  // holds every 32-bit integer exactly.
  return IsDecimal(value) && strtod(value, nullptr) == static_cast<double>(exit_code);
}

bool IsSuccessCode(Task *task, int32_t exit_code) {
  Dictionary *args = Task_GetArgs(task);
  Dictionary *list = nullptr;
  // When "successCode" is a list, the list alone decides: one matching entry is enough, and an
  // empty list matches nothing.
  if (Dictionary_GetList(args, "successCode", &list)) {
    DictionaryItem *item = nullptr;
    for (Dictionary_GetFirstItem(list, &item); item != nullptr;
         Dictionary_ItemGetNext(list, item, &item)) {
      const char *text = nullptr;
      if (Dictionary_ItemGetText(list, item, &text, nullptr) &&
          MatchesSuccessCode(task, text, exit_code))
        return true;
    }
    return false;
  }
  const char *text = nullptr;
  return Task_GetArgText(task, "successCode", &text) && MatchesSuccessCode(task, text, exit_code);
}

enum MapRule { kFlags, kEqual };

// Adds the id of the map's first entry that the exit code matches.
void ApplyMap(Task *task, const char *name, MapRule rule, bool error, int32_t exit_code) {
  Dictionary *map = nullptr;
  if (!Dictionary_GetDictionary(Task_GetArgs(task), name, &map)) return;
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(map, &item); item != nullptr;
       Dictionary_ItemGetNext(map, item, &item)) {
    const char *key = nullptr;
    const char *id = nullptr;
    int32_t code = 0;
    // An entry with an unreadable key or an empty id is passed over, and the search goes on with
    // the next one.
    if (!Dictionary_ItemGetKey(map, item, &key) || key == nullptr || !ReadCode(key, &code)) continue;
    if (!Dictionary_ItemGetText(map, item, &id, nullptr) || id == nullptr || id[0] == '\0')
      continue;
    // By flags, one shared bit is enough: exit code 6 matches key 4 (6 & 4 = 4) but not key 1, and
    // key 0 can never match. By equality, the whole value has to agree.
    bool match = rule == kFlags ? (exit_code & code) != 0 : exit_code == code;
    if (!match) continue;
    if (error)
      Task_AddError(task, id);
    else
      Task_AddWarning(task, id);
    return;
  }
}

void JudgeExitCode(LaunchTask *launch, int32_t exit_code) {
  Task *task = launch->task;
  // A miss here is not final. With "successCode" 3010 and exit code 0, this gives false, yet the
  // zero test below still makes it a success as long as the task has no error.
  if (Task_HasArg(task, "successCode")) launch->exit_ok = IsSuccessCode(task, exit_code);
  // "successOutput" and "errorOutputMap" test captured output, which never
  // exists here: they never match.
  if (!launch->exit_ok && Task_GetErrorCount(task) == 0) launch->exit_ok = exit_code == 0;
  if (launch->exit_ok) return;
  // Each map adds at most one id, but all four are consulted: exit code 5 with key 1 in
  // "warningFlagsMap" and key 5 in "errorMap" yields both a warning and an error.
  ApplyMap(task, "warningFlagsMap", kFlags, false, exit_code);
  ApplyMap(task, "errorFlagsMap", kFlags, true, exit_code);
  ApplyMap(task, "warningMap", kEqual, false, exit_code);
  ApplyMap(task, "errorMap", kEqual, true, exit_code);
  // A mapped warning is enough to hold back the general error, so a nonzero code listed only as a
  // warning leaves the task without one.
  if (Task_GetErrorCount(task) == 0 && Task_GetWarningCount(task) == 0)
    Task_AddError(task, "Launch_Error_UnknownCode");
}

// A text argument that must be whole: a cut path or command line would start
// something else.
bool ReadWhole(Task *task, const char *name, char *buffer, int32_t size) {
  if (Task_GetArgString(task, name, buffer, size)) return true;
  Task_Log(task, "\"%s\" argument is too long", name);
  return false;
}

bool Configure(LaunchTask *launch) {
  Task *task = launch->task;
  Process *process = launch->process;
  // The working directory and the path use this buffer in turn, so the first must be handed over
  // before the second is read.
  char text[LAUNCHTASK_PATH_SIZE];
  if (Task_HasArg(task, "workingDirectory")) {
    if (!ReadWhole(task, "workingDirectory", text, sizeof(text))) return false;
    Process_SetWorkingDirectory(process, text);
  }
  if (!ReadWhole(task, "path", text, sizeof(text))) return false;
  Task_ReportStatusString(task, "path", text);
  Process_SetApplicationName(process, text);

  char *arguments = static_cast<char *>(KVT_ALLOC(LAUNCHTASK_ARGUMENTS_SIZE, 0));
  arguments[0] = '\0';
  // The outcome is kept in a flag, not returned at once, so that the heap buffer is freed on both
  // ways out.
  bool whole = true;
  if (Task_HasArg(task, "arguments")) {
    whole = Task_GetArgStringList(task, "arguments", arguments, LAUNCHTASK_ARGUMENTS_SIZE);
    if (whole)
      Process_SetArguments(process, arguments);
    else
      Task_Log(task, "\"arguments\" argument is too long");
  }
  if (whole) Task_ReportStatusString(task, "arguments", arguments);
  KVT_FREE(arguments);
  if (!whole) return false;

  const char *rights = nullptr;
  if (Task_GetArgText(task, "elevationRights", &rights) && rights != nullptr)
    Process_SetElevationRights(process, Process_ElevationRightsFromName(rights));
  // The Process is told only when the argument is given; otherwise its own window setting stands.
  bool show = true;
  if (Task_GetArgBool(task, "showWindow", &show)) Process_SetShowWindow(process, show);
  return true;
}

} // namespace

void *LaunchTask_Create(Task *task) {
  LaunchTask *launch = TASKLIB_CREATE(LaunchTask, LAUNCHTASK_CLASS_ID, LaunchTask_Delete, task,
                                      LaunchTask_OnTaskStart);
  Task_SetPropertyCallback(task, launch, GetProperty);
  // This observer belongs to the handler, not to a single start: it is added once here and removed
  // in LaunchTask_Delete.
  NotificationCenter_AddInstanceObserver("Launch", "Complete", launch->header.InstanceId, launch,
                                         LaunchTask_OnLaunchComplete);
  StartPolling(launch);
  return launch;
}

void LaunchTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  LaunchTask *launch = AsLaunch(*static_cast<void **>(handler_address));
  StopPolling(launch);
  NotificationCenter_RemoveInstanceObserver("Launch", "Complete", launch->header.InstanceId,
                                            launch, LaunchTask_OnLaunchComplete);
  void *user = nullptr;
  TaskPropertyFunc fn = nullptr;
  // The callback is cleared only while it still points at this handler, so one installed later by
  // someone else survives.
  if (Task_GetPropertyCallback(launch->task, &user, &fn) && user == launch)
    Task_SetPropertyCallback(launch->task, nullptr, nullptr);
  // The reset still needs the handler's fields, so it comes before the handler is deleted.
  LaunchTask_Reset(launch);
  TaskLib_DeleteHandler(handler_address, LAUNCHTASK_CLASS_ID, LaunchTask_OnTaskStart);
}

void LaunchTask_Reset(LaunchTask *launch) {
  launch->exit_ok = false;
  launch->launch_posted = false;
  // Unhooking comes first because it takes the observer id from the Process that is deleted next.
  Unhook(launch);
  // The child goes on; only our hold on it ends.
  if (launch->process != nullptr) Process_Delete(&launch->process);
  launch->output_pipe = nullptr;
  launch->output = nullptr;
}

bool LaunchTask_OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
  LaunchTask *launch = AsLaunch(user);
  Task *task = launch->task;
  // This check precedes the reset, so a start without a path leaves the previous Process and its
  // properties as they were.
  if (!Task_HasArg(task, "path")) return TaskLib_FailMissing(task, "path");
  LaunchTask_Reset(launch);
  launch->process = Process_Create();
  Process_SetPrintSink(launch->process, task, Task_PrintHook);
  const char *id = ProcessId(launch->process);
  NotificationCenter_AddInstanceObserver("Process", "Ready", id, launch, LaunchTask_OnProcessReady);
  if (!Configure(launch)) {
    // The refused Process loses its observers but stays in place until the next reset.
    Unhook(launch);
    return TaskLib_Fail(task, "Task_Error_InvalidArg");
  }

  Task_GetArgBool(task, "waitForExit", &launch->wait_for_exit);
  bool capture = false;
  Task_GetArgBool(task, "captureOutput", &capture);
  // Either output test implies capture and so brings the log line below. As the flag is then
  // cleared, waiting depends on "waitForExit" alone.
  if (Task_HasArg(task, "successOutput") || Task_HasArg(task, "errorOutputMap")) capture = true;
  launch->capture_output = capture;
  if (launch->capture_output) {
    Task_Log(task, "Output capturing not supported on this platform");
    launch->capture_output = false;
  }

  StartPolling(launch);
  // This has to be in place before Process_Launch, because an immediate failure reports its end
  // during that call and the task would otherwise never complete.
  NotificationCenter_AddInstanceObserver("Process", "Complete", id, launch,
                                         LaunchTask_OnProcessComplete);
  Task_Log(task, "Launching process");
  Process_LogSettings(launch->process);
  // A launch that fails at once has already reported its end.
  Process_Launch(launch->process);
  return true;
}

bool LaunchTask_OnProcess(void *user, const char *, const char *, const char *, Dictionary *) {
  LaunchTask *launch = AsLaunch(user);
  // Polling begins with the handler's creation, so passes before the first start find no Process.
  if (launch->process != nullptr) Process_Poll(launch->process);
  return true;
}

bool LaunchTask_OnProcessReady(void *user, const char *, const char *, const char *,
                               Dictionary *info) {
  LaunchTask *launch = AsLaunch(user);
  Task *task = launch->task;
  // Once completion is posted, the exit of a child that nobody waits for is neither reported nor
  // judged; LaunchTask_OnProcessComplete makes the same test.
  if (launch->launch_posted) return true;
  int64_t process_id = 0;
  if (info != nullptr) Dictionary_GetInt64(info, "id", &process_id);
  Task_ReportStatusNumber(task, "processId", static_cast<double>(process_id));
  if (launch->wait_for_exit || launch->capture_output) {
    Task_Log(task, "Waiting for process to exit%s",
             launch->capture_output ? " to capture output" : "");
    return true;
  }
  Task_Log(task, "Not waiting for process to exit");
  PostLaunchComplete(launch);
  return true;
}

bool LaunchTask_OnProcessComplete(void *user, const char *, const char *, const char *,
                                  Dictionary *info) {
  LaunchTask *launch = AsLaunch(user);
  Task *task = launch->task;
  if (launch->launch_posted) return true;
  // Without info the run counts as failed, with exit code 0.
  bool successful = false;
  int64_t code = 0;
  if (info != nullptr) {
    Dictionary_GetBoolean(info, "successful", &successful);
    Dictionary_GetInt64(info, "exitCode", &code);
  }
  // Exit codes are 32-bit words; the maps and logs read them signed.
  int32_t exit_code = static_cast<int32_t>(static_cast<uint32_t>(code));
  // A code delivered as 4294967295 is reported here as -1 and logged as 0xffffffff (-1).
  Task_ReportStatusNumber(task, "exitCode", exit_code);
  Task_Log(task, "Successful %d ExitCode 0x%04x (%d)", successful ? 1 : 0,
           static_cast<uint32_t>(exit_code), exit_code);
  if (successful) {
    JudgeExitCode(launch, exit_code);
  } else if (Task_GetErrorCount(task) == 0) {
    // This branch is for a run that did not succeed as such, so its exit code is not judged. An
    // error already on the task is kept as the more specific one.
    bool elevated = launch->process != nullptr &&
                    Process_GetElevationRights(launch->process) == PROCESS_ELEVATION_ELEVATED;
    Task_AddError(task, elevated ? "Launch_Error_RunElevated" : "Launch_Error_Run");
  }
  PostLaunchComplete(launch);
  return true;
}

bool LaunchTask_OnLaunchComplete(void *user, const char *, const char *, const char *,
                                 Dictionary *) {
  LaunchTask *launch = AsLaunch(user);
  Task_Complete(launch->task, nullptr);
  // A child that was not waited for may still be running; from here on it is no longer polled.
  StopPolling(launch);
  Unhook(launch);
  return true;
}
