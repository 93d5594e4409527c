/*
 * Carries out the small steps of a workflow: a handler object is made for the task, does its work
 * when the start notification arrives, and is torn down by its delete function. Sleep and
 * Singleton outlast a successful start: Sleep completes from a delayed notification, and Singleton
 * when the action it ran has ended. The others complete the task before a successful start
 * returns. End, Implode, Notification, Singleton and Environment read their texts through
 * ReadOptional, which keeps an absent argument apart from an unusable one, because the two lead to
 * different results.
 */
#include "workflow/basic.h"

#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "core/date.h"
#include "core/dictionary.h"
#include "core/linux/apptrack.h"
#include "core/linux/clock.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "workflow/basic";

namespace {

// A number read from a document becomes an int32 without overflowing.
int32_t ClampToInt32(double value) {
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined in C++. So 3e9 gives 2147483647, -1.9 gives -1, and NaN, which is unequal to
  // itself, gives 0.
  if (!(value == value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// A debugging aid: stops only when a debugger can catch the trap.
void BreakIntoDebugger(Task *task) {
  if (!Platform_BreakIntoDebugger())
    Task_Log(task, "Break requested but no debugger is attached");
}

// An optional string argument: absent is fine; present but cut or not
// expandable is refused so that a cut value is never acted on.
enum ArgRead { ARG_ABSENT, ARG_READ, ARG_UNUSABLE };
ArgRead ReadOptional(Task *task, const char *key, char *buffer, int32_t size) {
  // Presence is tested first, since a failed read alone would not tell a missing argument from an
  // unusable one.
  if (!Task_HasArg(task, key)) return ARG_ABSENT;
  if (Task_GetArgString(task, key, buffer, size)) return ARG_READ;
  Task_Log(task, "\"%s\" argument is not usable", key);
  return ARG_UNUSABLE;
}

void FormatNow(double seconds, char *out, int32_t size) {
  if (!Core_FormatDate(seconds, CORE_DATE_RFC1123, out, size)) snprintf(out, size, "-");
}

} // namespace

// ---- End, Error, Shutdown ------------------------------------------------------------------

namespace {

void LogErrorChain(Task *task) {
  char chain[BASICTASK_CHAIN_SIZE] = "";
  // The walk starts at the parent, so the Error task itself is left out and the nearest ancestor
  // comes first: a parent "Install" inside "Setup" gives "Install -> Setup". The buffer bounds the
  // text, so a deep chain can lose its outermost names.
  for (Task *ancestor = Task_GetParent(task); ancestor != nullptr;
       ancestor = Task_GetParent(ancestor)) {
    if (chain[0] != '\0') String_Append(chain, " -> ", sizeof(chain));
    String_Append(chain, Task_GetName(ancestor), sizeof(chain));
  }
  Task_Log(task, "Error Chain - %s", chain);
}

void PostShutdown(Task *task) {
  // The arguments travel with the notification as its content. They are copied because the
  // expansion and the canRemote change below would otherwise alter the task's own arguments.
  Dictionary *copy = Dictionary_Create();
  Dictionary_Merge(copy, Task_GetArgs(task), DICTIONARY_MERGE_OVERWRITE);
  Task_ExpandDictionary(task, copy);
  bool self_update = false;
  // A self-update forces canRemote to false whatever the arguments said; other shutdowns pass it
  // on as given.
  if (Dictionary_GetBoolean(copy, "selfUpdate", &self_update) && self_update)
    Dictionary_SetBoolean(copy, "canRemote", false);
  Task_Log(task, "Initiating %sshutdown", self_update ? "self-update " : "");
  NotificationCenter_FireAfterDelay("WorkflowApp", "Shutdown", task->header.InstanceId, 0, copy);
  Dictionary_Release(&copy);
}

// Adds the text of an error-id argument; a cut text is refused, not added cut.
void AddErrorArgument(Task *task, const char *key) {
  char id[BASICTASK_ID_SIZE];
  // An absent argument adds nothing, so a plain End finishes without an error of its own.
  ArgRead read = ReadOptional(task, key, id, sizeof(id));
  if (read == ARG_READ) Task_AddError(task, id);
  if (read == ARG_UNUSABLE) Task_AddError(task, "Task_Error_InvalidArg");
}

} // namespace

void *EndTask_Create(Task *task) {
  return TASKLIB_CREATE(EndTask, ENDTASK_CLASS_ID, EndTask_Delete, task, EndTask_OnTaskStart);
}

void EndTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, ENDTASK_CLASS_ID, EndTask_OnTaskStart);
}

bool EndTask_OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
  Task *task = TaskLib_As<TaskHandler>(user, ENDTASK_CLASS_ID)->task;
  double exit_code = 0;
  // The exit code is set only when the argument reads as a number, so a task without one leaves
  // the earlier code alone. This and the break come before the type is looked at and apply
  // whichever type the task has.
  if (Task_GetArgNumber(task, "exitCode", &exit_code)) Core_SetExitCode(ClampToInt32(exit_code));
  bool stop = false;
  if (Task_GetArgBool(task, "break", &stop) && stop) BreakIntoDebugger(task);
  if (Task_IsType(task, "End")) {
    AddErrorArgument(task, "error");
  } else if (Task_IsType(task, "Shutdown")) {
    PostShutdown(task);
  } else if (Task_IsType(task, "Error")) {
    LogErrorChain(task);
    AddErrorArgument(task, "message");
  }
  Task_Complete(task, nullptr);
  return true;
}

// ---- Implode ---------------------------------------------------------------------------------

void *ImplodeTask_Create(Task *task) {
  return TASKLIB_CREATE(ImplodeTask, IMPLODETASK_CLASS_ID, ImplodeTask_Delete, task,
                        ImplodeTask_OnTaskStart);
}

void ImplodeTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, IMPLODETASK_CLASS_ID, ImplodeTask_OnTaskStart);
}

bool ImplodeTask_OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
  Task *task = TaskLib_As<TaskHandler>(user, IMPLODETASK_CLASS_ID)->task;
  Task_Log(task, "Imploding");
  char path[BASICTASK_PATH_SIZE];
  switch (ReadOptional(task, "path", path, sizeof(path))) {
  case ARG_READ:
    WorkflowApp_SetImplodePath(path);
    break;
  case ARG_ABSENT:
    WorkflowApp_ImplodeSelf();
    break;
  case ARG_UNUSABLE: // never remove a cut path, nor ourselves in its place
    Task_AddError(task, "Task_Error_InvalidArg");
    break;
  }
  Task_Complete(task, nullptr);
  return true;
}

// ---- Sleep -----------------------------------------------------------------------------------

void *SleepTask_Create(Task *task) {
  // The handler observes its task's completion from creation on, so Delete has to remove that
  // observer whether or not a wait began. A completion that arrives before the start finds waiting
  // false and is ignored.
  SleepTask *sleep = TASKLIB_CREATE(SleepTask, SLEEPTASK_CLASS_ID, SleepTask_Delete, task,
                                    SleepTask_OnTaskStart);
  // A cancel completes the task without telling the handler; its completion
  // ends the wait.
  NotificationCenter_AddInstanceObserver("Task", "Complete", task->header.InstanceId, sleep,
                                         SleepTask_OnWaitEnd);
  return sleep;
}

void SleepTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  SleepTask *sleep = *static_cast<SleepTask **>(handler_address);
  KVT_CHECK_CLASS(sleep, SLEEPTASK_CLASS_ID);
  // The observers are registered with the sleep pointer and this instance id, so they are removed
  // before DeleteHandler ends the handler. The Sleep observer exists only during a wait.
  const char *id = sleep->task->header.InstanceId;
  NotificationCenter_RemoveInstanceObserver("Task", "Complete", id, sleep, SleepTask_OnWaitEnd);
  if (sleep->waiting)
    NotificationCenter_RemoveInstanceObserver("Sleep", "Complete", id, sleep, SleepTask_OnWaitEnd);
  TaskLib_DeleteHandler(handler_address, SLEEPTASK_CLASS_ID, SleepTask_OnTaskStart);
}

bool SleepTask_OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
  SleepTask *sleep = TaskLib_As<SleepTask>(user, SLEEPTASK_CLASS_ID);
  Task *task = sleep->task;
  if (!Task_HasArg(task, "seconds")) return TaskLib_FailMissing(task, "seconds");
  double seconds = 0; // a text that is no number waits nothing
  Task_GetArgNumber(task, "seconds", &seconds);
  // The negated test also turns NaN into 0, along with negative values, because NaN fails the
  // comparison.
  if (!(seconds > 0)) seconds = 0;
  // The limit keeps the millisecond count further down within an int32: 2147483 whole seconds make
  // 2147483000, still under 2147483647.
  if (seconds > SLEEPTASK_MAX_SECONDS) {
    Task_Log(task, "Sleep timeout %.02f seconds is too long", seconds);
    return TaskLib_Fail(task, "Task_Error_InvalidArg");
  }
  sleep->seconds = seconds;
  sleep->start_time = Time_GetUnixSeconds();
  char date[64];
  FormatNow(sleep->start_time, date, sizeof(date));
  Task_Log(task, "Waiting %.02f seconds - %s", seconds, date);
  const char *id = task->header.InstanceId;
  // The observer and the waiting flag are set before the notification is scheduled, so even a
  // delay of 0 finds them ready. The instance id ties the notification to this task, so sleeping
  // tasks do not wake one another.
  NotificationCenter_AddInstanceObserver("Sleep", "Complete", id, sleep, SleepTask_OnWaitEnd);
  sleep->waiting = true;
  // Whole seconds only: the fraction is dropped, as workflows expect.
  int32_t delay_ms = static_cast<int32_t>(seconds) * 1000;
  NotificationCenter_FireAfterDelay("Sleep", "Complete", id, delay_ms, nullptr);
  return true;
}

bool SleepTask_OnWaitEnd(void *user, const char *, const char *, const char *, Dictionary *) {
  SleepTask *sleep = TaskLib_As<SleepTask>(user, SLEEPTASK_CLASS_ID);
  Task *task = sleep->task;
  // Our own completion comes back as ("Task","Complete"): only the first end counts.
  if (!sleep->waiting || sleep->done) return true;
  // Both flags change before Task_Complete below, which leads back into this function through the
  // Task observer; otherwise the same wait would be ended again.
  sleep->done = true;
  sleep->waiting = false;
  // After a cancel the delayed notification may still be pending; with the observer gone it no
  // longer reaches this handler.
  NotificationCenter_RemoveInstanceObserver("Sleep", "Complete", task->header.InstanceId, sleep,
                                            SleepTask_OnWaitEnd);
  sleep->end_time = Time_GetUnixSeconds();
  char date[64];
  FormatNow(sleep->end_time, date, sizeof(date));
  Task_Log(task, "Wait %s - %s",
           Task_HasError(task, "Task_Error_Cancelled") ? "cancelled" : "completed", date);
  Task_Complete(task, nullptr);
  return true;
}

// ---- Log -------------------------------------------------------------------------------------

namespace {

struct LogWalk {
  Task *task;
  int32_t lines;
};

bool LogOneLine(void *user, const char *text) {
  LogWalk *walk = static_cast<LogWalk *>(user);
  char line[BASICTASK_LINE_SIZE];
  String_Copy(line, text, sizeof(line));
  // A line that does not fit is written cut and unexpanded.
  if (std::strlen(text) < sizeof(line)) Task_ExpandMacros(walk->task, line, sizeof(line));
  Task_ReportStatusString(walk->task, "message", line);
  // The text is passed as an argument and not as the format, because it may hold percent signs.
  Task_Log(walk->task, "%s", line);
  walk->lines++;
  return true;
}

} // namespace

void *LogTask_Create(Task *task) {
  return TASKLIB_CREATE(LogTask, LOGTASK_CLASS_ID, LogTask_Delete, task, LogTask_OnTaskStart);
}

void LogTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, LOGTASK_CLASS_ID, LogTask_OnTaskStart);
}

bool LogTask_OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
  Task *task = TaskLib_As<TaskHandler>(user, LOGTASK_CLASS_ID)->task;
  LogWalk walk{task, 0};
  int32_t kind = DICTIONARY_KIND_UNKNOWN;
  Task_GetArgType(task, "message", &kind);
  if (kind == DICTIONARY_KIND_STRING || kind == DICTIONARY_KIND_LIST)
    Dictionary_ForEachString(Task_GetArgs(task), "message", &walk, LogOneLine);
  // A message that is present but yields no line, such as an empty list, still counts as success;
  // only a missing one fails.
  if (walk.lines == 0 && !Task_HasArg(task, "message")) return TaskLib_FailMissing(task, "message");
  Task_Complete(task, nullptr);
  return true;
}

// ---- Notification ----------------------------------------------------------------------------

void *NotificationTask_Create(Task *task) {
  return TASKLIB_CREATE(NotificationTask, NOTIFICATIONTASK_CLASS_ID, NotificationTask_Delete, task,
                        NotificationTask_OnTaskStart);
}

void NotificationTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, NOTIFICATIONTASK_CLASS_ID, NotificationTask_OnTaskStart);
}

bool NotificationTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                  Dictionary *) {
  Task *task = TaskLib_As<TaskHandler>(user, NOTIFICATIONTASK_CLASS_ID)->task;
  char event[BASICTASK_ID_SIZE];
  switch (ReadOptional(task, "event", event, sizeof(event))) {
  case ARG_ABSENT:
    return TaskLib_FailMissing(task, "event");
  case ARG_UNUSABLE:
    return TaskLib_Fail(task, "Task_Error_InvalidArg");
  case ARG_READ:
    break;
  }
  // "Type.Name"; without a point the text is both.
  char type[BASICTASK_ID_SIZE];
  // The copy in type is cut at the first point, while event stays whole so that name can point
  // into it at the same offset. "App.Window.Close" gives type "App" and name "Window.Close";
  // "Ready" gives "Ready" for both.
  String_Copy(type, event, sizeof(type));
  const char *name = event;
  char *point = std::strchr(type, '.');
  if (point != nullptr) {
    *point = '\0';
    name = event + (point - type) + 1;
  }
  double delay = 0;
  // The delay is in milliseconds. A missing or negative one becomes 0 and a fraction is dropped,
  // so 250.9 gives 250.
  Task_GetArgNumber(task, "delay", &delay);
  int32_t delay_ms = ClampToInt32(delay);
  if (delay_ms < 0) delay_ms = 0;
  Task_Log(task, "Firing event %s.%s after %.02fms", type, name, static_cast<double>(delay_ms));
  Dictionary *content = Dictionary_Create();
  if (Task_HasArg(task, "content")) {
    // The content is read into a dictionary of its own so that a wrapper around it can be taken
    // off. That dictionary is released only after the merge, because the unwrapped part may lie
    // inside it.
    Dictionary *read = Dictionary_Create();
    Task_GetArgDictionary(task, "content", read);
    Dictionary_Merge(content, Dictionary_Unwrap(read), DICTIONARY_MERGE_OVERWRITE);
    Dictionary_Release(&read);
    Task_ExpandDictionary(task, content);
  }
  NotificationCenter_FireAfterDelay(type, name, task->header.InstanceId, delay_ms, content);
  Dictionary_Release(&content);
  Task_Complete(task, nullptr);
  return true;
}

// ---- Status ----------------------------------------------------------------------------------

void *StatusTask_Create(Task *task) {
  return TASKLIB_CREATE(StatusTask, STATUSTASK_CLASS_ID, StatusTask_Delete, task,
                        StatusTask_OnTaskStart);
}

void StatusTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, STATUSTASK_CLASS_ID, StatusTask_OnTaskStart);
}

bool StatusTask_OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
  Task *task = TaskLib_As<TaskHandler>(user, STATUSTASK_CLASS_ID)->task;
  Dictionary *values = Dictionary_Create();
  // The arguments themselves are the values to publish, so type and target, which only steer the
  // task, are taken out of a copy.
  Dictionary_Merge(values, Task_GetArgs(task), DICTIONARY_MERGE_OVERWRITE);
  Dictionary_Remove(values, "type");
  Dictionary_Remove(values, "target");
  const char *target = nullptr;
  if (!Task_GetArgText(task, "target", &target)) {
    Task_ReportStatus(task, values);
  } else {
    int32_t kind = TASK_PATH_NONE;
    void *object = nullptr;
    // The object comes back as an untyped pointer, so the kind has to be checked before the cast.
    // Another kind, or no object, is an error and publishes nothing.
    Task_ResolveObjectPath(task, target, &kind, &object);
    if (kind == TASK_PATH_WORKFLOW && object != nullptr) {
      Workflow_ReportStatus(static_cast<Workflow *>(object), values);
    } else if (kind == TASK_PATH_TASK && object != nullptr) {
      Task_ReportStatus(static_cast<Task *>(object), values);
    } else {
      Task_Log(task, "Cannot locate target");
      Task_AddError(task, "Task_Error_InvalidArg");
    }
  }
  Dictionary_Release(&values);
  Task_Complete(task, nullptr);
  return true;
}

// ---- Singleton -------------------------------------------------------------------------------

namespace {

// Clearing the pointer makes a second call do nothing, which matters because the end of the
// action, a new start and Delete all come through here.
void DropLock(SingletonTask *singleton) {
  if (singleton->lock == nullptr) return;
  AppTrack_Release(singleton->lock);
  delete singleton->lock;
  singleton->lock = nullptr;
}

bool SingletonActionEnded(Task *task, void *user, Dictionary *result) {
  SingletonTask *singleton = TaskLib_As<SingletonTask>(user, SINGLETONTASK_CLASS_ID);
  // The lock is given up before the task completes, so whatever the completion sets off can take
  // it again.
  DropLock(singleton);
  return Task_CompleteCallback(task, user, result);
}

} // namespace

void *SingletonTask_Create(Task *task) {
  return TASKLIB_CREATE(SingletonTask, SINGLETONTASK_CLASS_ID, SingletonTask_Delete, task,
                        SingletonTask_OnTaskStart);
}

void SingletonTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  SingletonTask *singleton = *static_cast<SingletonTask **>(handler_address);
  KVT_CHECK_CLASS(singleton, SINGLETONTASK_CLASS_ID);
  // A task deleted while its action is running has not been through SingletonActionEnded, so its
  // lock is dropped here.
  DropLock(singleton);
  TaskLib_DeleteHandler(handler_address, SINGLETONTASK_CLASS_ID, SingletonTask_OnTaskStart);
}

bool SingletonTask_OnTaskStart(void *user, const char *, const char *, const char *,
                               Dictionary *) {
  SingletonTask *singleton = TaskLib_As<SingletonTask>(user, SINGLETONTASK_CLASS_ID);
  Task *task = singleton->task;
  char name[BASICTASK_ID_SIZE];
  switch (ReadOptional(task, "name", name, sizeof(name))) {
  case ARG_ABSENT:
    return TaskLib_FailMissing(task, "name");
  case ARG_UNUSABLE:
    return TaskLib_Fail(task, "Task_Error_InvalidArg");
  case ARG_READ:
    break;
  }
  DropLock(singleton);
  singleton->lock = AppTrack_Create(name);
  const char *outcome = "missing";
  // Getting the lock means nobody else held it: the outcome is "missing", and the lock is kept
  // until that action ends. Otherwise the object is dropped at once and the "exists" action runs
  // without a lock.
  if (AppTrack_Lock(singleton->lock, 0)) {
    Task_Log(task, "Lock does not exist (%s)", name);
  } else {
    DropLock(singleton);
    Task_Log(task, "Lock already exists (%s)", name);
    outcome = "exists";
  }
  Task_RunAction(task, outcome, singleton, SingletonActionEnded);
  return true;
}

// ---- Environment -----------------------------------------------------------------------------

namespace {

// A name the environment cannot hold is left alone rather than half-applied.
bool UsableName(Task *task, const char *key) {
  // An environment entry has the form name=value, so a name cannot contain the equals sign: "A=B"
  // is refused, as is an empty name, with a log line but no error on the task.
  if (key[0] != '\0' && std::strchr(key, '=') == nullptr) return true;
  Task_Log(task, "Invalid environment variable name (%s)", key);
  return false;
}

void SetVariable(Task *task, const char *key, const char *value) {
  if (!UsableName(task, key)) return;
  Task_Log(task, "Set environment variable %s = %s", key, value);
  Platform_SetEnvironmentVariable(key, value);
}

bool SetPair(void *user, const char *raw_key, const char *raw_value, void *) {
  Task *task = static_cast<Task *>(user);
  char key[BASICTASK_KEY_SIZE];
  char *value = static_cast<char *>(KVT_ALLOC(BASICTASK_VALUE_SIZE, 0));
  String_Copy(key, raw_key, sizeof(key));
  // The raw lengths are checked because String_Copy would cut a longer text, and a cut macro could
  // no longer expand as written. Expansion can outgrow the buffers too, so its result counts as
  // well. A raw key of 127 characters passes, one of 128 does not. A pair that fails is logged and
  // skipped without an error on the task.
  bool fits = std::strlen(raw_key) < sizeof(key) && std::strlen(raw_value) < BASICTASK_VALUE_SIZE;
  if (fits) {
    String_Copy(value, raw_value, BASICTASK_VALUE_SIZE);
    fits = Task_ExpandMacros(task, key, sizeof(key)) &&
           Task_ExpandMacros(task, value, BASICTASK_VALUE_SIZE);
  }
  if (fits)
    SetVariable(task, key, value);
  else
    Task_Log(task, "Environment variable %s does not fit", key);
  KVT_FREE(value);
  return true;
}

void ApplyKey(Task *task, const char *key) {
  char *value = static_cast<char *>(KVT_ALLOC(BASICTASK_VALUE_SIZE, 0));
  // The value decides first: one that reads is set, one that is unusable is an error, and only
  // without a value does the task type choose between unset and get.
  switch (ReadOptional(task, "value", value, BASICTASK_VALUE_SIZE)) {
  case ARG_READ:
    SetVariable(task, key, value);
    break;
  case ARG_UNUSABLE:
    Task_AddError(task, "Task_Error_InvalidArg");
    break;
  case ARG_ABSENT:
    if (Task_IsType(task, "EnvironmentUnset")) {
      Task_Log(task, "Unset environment variable %s", key);
      if (UsableName(task, key)) Platform_UnsetEnvironmentVariable(key);
    } else {
      // A variable that cannot be read is reported as empty text, so the status gets an entry for
      // the key either way.
      if (!Platform_GetEnvironmentVariable(key, value, BASICTASK_VALUE_SIZE)) value[0] = '\0';
      Task_Log(task, "Get environment variable %s", key);
      Task_ReportStatusString(task, key, value);
    }
    break;
  }
  KVT_FREE(value);
}

} // namespace

void *EnvironmentTask_Create(Task *task) {
  return TASKLIB_CREATE(EnvironmentTask, ENVIRONMENTTASK_CLASS_ID, EnvironmentTask_Delete, task,
                        EnvironmentTask_OnTaskStart);
}

void EnvironmentTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, ENVIRONMENTTASK_CLASS_ID, EnvironmentTask_OnTaskStart);
}

bool EnvironmentTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                 Dictionary *) {
  Task *task = TaskLib_As<TaskHandler>(user, ENVIRONMENTTASK_CLASS_ID)->task;
  char key[BASICTASK_KEY_SIZE];
  Dictionary *pairs = nullptr;
  // A key takes precedence: keyValuePairs is looked at only when there is no key at all, not when
  // the key is unusable.
  switch (ReadOptional(task, "key", key, sizeof(key))) {
  case ARG_READ:
    ApplyKey(task, key);
    break;
  case ARG_UNUSABLE:
    Task_AddError(task, "Task_Error_InvalidArg");
    break;
  case ARG_ABSENT:
    if (Dictionary_GetDictionary(Task_GetArgs(task), "keyValuePairs", &pairs)) {
      Dictionary_ForEachKeyString(pairs, task, SetPair);
    } else {
      Task_Log(task, "key/keyValuePairs argument not defined");
      Task_AddError(task, "Task_Error_MissingArg");
    }
    break;
  }
  Task_Complete(task, nullptr);
  return true;
}
