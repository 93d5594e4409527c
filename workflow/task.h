// The task: one running instance of a task definition of a workflow. It holds
// the arguments, status, macros and result, its parent and its workflow, and
// the handler object its type created for it. The handler does the work and
// reports through the task; the task gives every type the same life cycle:
// start, status reports through the notification center, completion with
// outcome actions, cancellation.
//
// Life-cycle operations run on the main thread only.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "core/callback.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "workflow/tasktypelist.h"

struct Workflow;
struct Task;
struct TaskApi;
struct CertStoreList;
struct TaskWebRequest;

enum : uint32_t {
  TASK_CLASS_ID = 0xbfff2674,
};

enum : int32_t {
  TASK_NAME_SIZE = 128,
  TASK_STORE_NAME_SIZE = 64,
  TASK_TEXT_SIZE = 1024,  // start, title and status texts; error ids
  TASK_VALUE_SIZE = 320,  // booleans and numbers read from arguments
};

// Kinds of the objects an object path walks through.
enum TaskPathKind : int32_t {
  TASK_PATH_NONE = 0,
  TASK_PATH_WORKFLOW = 1,
  TASK_PATH_TASK = 2,
  TASK_PATH_DICTIONARY = 3,
};

// An action callback: called when an action's subtask finished (result: its
// result), or at once when no subtask runs.
typedef bool (*TaskActionFunc)(Task *task, void *user, Dictionary *result);
// The handler's property getter behind macro paths that name a task property.
typedef bool (*TaskPropertyFunc)(Task *task, void *user, const char *name, char *out,
                                 int32_t out_size);
// The authenticate decision: may change *authenticate (whether the document
// must be signed); false stops the fetch (the reason added as an error).
typedef bool (*TaskAuthenticateFunc)(Task *task, void *user, bool *authenticate);
// Log output: one formatted line.
typedef void (*TaskLogFunc)(void *user, const char *format, ...);
// Called by Task_ForEachKeyValue for each pair.
typedef bool (*TaskKeyValueFunc)(void *user, const char *key, Dictionary *container,
                                 DictionaryItem *item);

struct Task {
  ClassObject header;
  const TaskApi *api;
  ClassInfo log;
  // The type. Points at the task's own copy of the record (iface_copy), never
  // into a type list, so that a type that leaves its list while tasks of it
  // live leaves nothing dangling.
  const TaskInterface *iface;
  void *handler;
  char name[TASK_NAME_SIZE];
  char default_store[TASK_STORE_NAME_SIZE];
  double start_time;
  double end_time;
  Dictionary *args;
  Dictionary *status;
  Dictionary *macros;
  Dictionary *result;
  Task *parent;
  Workflow *workflow;
  CertStoreList *cert_stores;
  TaskWebRequest *web_request;
  bool is_private;
  bool completing;
  bool completed;
  bool cancel_delayed;
  bool cancel_posted;
  bool observing_status;  // the task's own "Status" observer is registered
  CallbackSlot property_callback;
  CallbackSlot authenticate_callback;
  CallbackSlot complete_callback;
  // The task's own copy of its type record and of the record's name.
  TaskInterface iface_copy;
  char iface_name[TASK_TYPE_NAME_SIZE];
  // The workflow's list node of this task (opaque; kept by the workflow).
  void *node;
  // The record of the task's retain count (kept by the notification center).
  struct NotificationRetainKey *retain_key;
};

// The operation table stored in every task (47 slots, fixed order).
struct TaskApi {
  bool (*Nothing)(Task *);                                                     // 0
  bool (*CompleteCallback)(Task *, void *, Dictionary *);                      // 1
  bool (*IsComplete)(Task *);                                                  // 2
  bool (*IsCancelled)(Task *);                                                 // 3
  const char *(*GetType)(Task *);                                              // 4
  double (*GetElapsedTime)(Task *);                                            // 5
  const char *(*GetName)(Task *);                                              // 6
  bool (*HasArg)(Task *, const char *);                                        // 7
  bool (*GetArgText)(Task *, const char *, const char **);                     // 8
  bool (*GetArgType)(Task *, const char *, int32_t *);                         // 9
  bool (*GetArgString)(Task *, const char *, char *, int32_t);                 // 10
  bool (*GetArgStringList)(Task *, const char *, char *, int32_t);             // 11
  bool (*GetArgBool)(Task *, const char *, bool *);                            // 12
  bool (*GetArgNumber)(Task *, const char *, double *);                        // 13
  bool (*ReportStatusText)(Task *, const char *);                              // 14
  bool (*ReportStatusString)(Task *, const char *, const char *);              // 15
  bool (*ReportStatusNumber)(Task *, const char *, double);                    // 16
  bool (*ReportStatus)(Task *, Dictionary *);                                  // 17
  bool (*ReportProgress)(Task *, double);                                      // 18
  bool (*RunAction)(Task *, const char *, void *, TaskActionFunc);             // 19
  bool (*RunSubTask)(Task *, const char *, Dictionary *, void *, TaskActionFunc); // 20
  bool (*Start)(Task *);                                                       // 21
  bool (*Complete)(Task *, Dictionary *);                                      // 22
  bool (*Cancel)(Task *);                                                      // 23
  bool (*LogArgs)(Task *);                                                     // 24
  void (*Log)(Task *, const char *, ...);                                      // 25
  void (*LogLevel)(Task *, int, const char *, ...);                            // 26
  bool (*ExpandMacros)(Task *, char *, int32_t);                               // 27
  bool (*LoadDefinition)(Task *, Dictionary *, const char *);                  // 28
  bool (*HasError)(Task *, const char *);                                      // 29
  bool (*HasWarning)(Task *, const char *);                                    // 30
  int32_t (*GetErrorCount)(Task *);                                            // 31
  int32_t (*GetWarningCount)(Task *);                                          // 32
  bool (*AddError)(Task *, const char *);                                      // 33
  bool (*AddErrorFromMap)(Task *, int32_t, const char *);                      // 34
  const char *(*GetError)(Task *, int32_t);                                    // 35
  bool (*AddWarning)(Task *, const char *);                                    // 36
  const char *(*GetWarning)(Task *, int32_t);                                  // 37
  bool (*ClearErrors)(Task *);                                                 // 38
  bool (*ClearWarnings)(Task *);                                               // 39
  bool (*SetCancelDelayed)(Task *, bool);                                      // 40
  bool (*GetCancelDelayed)(Task *);                                            // 41
  Workflow *(*GetWorkflow)(Task *);                                            // 42
  Dictionary *(*GetArgs)(Task *);                                              // 43
  Dictionary *(*GetStatus)(Task *);                                            // 44
  bool (*SetPropertyCallback)(Task *, void *, TaskPropertyFunc);               // 45
  bool (*GetPropertyCallback)(Task *, void **, TaskPropertyFunc *);            // 46
};

// ---- Creation, identity and ownership ---------------------------------------------
Task *Task_Create();
bool Task_Init(Task *task);
void Task_Delete(void *task_address);
bool Task_Uninit(Task *task);
Task *Task_AddRef(Task *task);
int32_t Task_Release(Task **task);
bool Task_OnRefNotify(void *task, const char *type, const char *notification, const char *sender,
                      Dictionary *info);
bool Task_IsInstance(const void *pointer);
const TaskApi *Task_GetApi();
// A hint for a caller about to release many tasks one after another: starts
// loading what the release of this task reads, in three steps taken a few
// tasks apart (0: the task's own record; 1: its dictionaries, type handler,
// retain record and slot in the instance map, read from the record; 2: the
// dictionaries' first and last items). Changes nothing.
void Task_PrefetchRelease(const Task *task, int step);

// ---- Set-up ------------------------------------------------------------------------
bool Task_SetWorkflow(Task *task, Workflow *workflow);
bool Task_SetParent(Task *task, Task *parent);
bool Task_SetName(Task *task, const char *name);
bool Task_SetLogName(Task *task, const char *text);
bool Task_SetPrivate(Task *task, bool on);
bool Task_SetVerbose(Task *task, bool on);
bool Task_SetLogCallback(Task *task, void *user, TaskLogFunc fn);
bool Task_SetCompleteCallback(Task *task, void *user, TaskActionFunc fn);
bool Task_SetInterface(Task *task, const TaskInterface *iface);
bool Task_SetPropertyCallback(Task *task, void *user, TaskPropertyFunc fn);
bool Task_GetPropertyCallback(Task *task, void **user, TaskPropertyFunc *fn);
bool Task_SetCancelDelayed(Task *task, bool on);
bool Task_GetCancelDelayed(Task *task);

// ---- Accessors ---------------------------------------------------------------------
const char *Task_GetName(Task *task);
const char *Task_GetType(Task *task);
bool Task_IsType(Task *task, const char *name);
const TaskInterface *Task_GetInterface(Task *task);
void *Task_GetHandler(Task *task);
Workflow *Task_GetWorkflow(Task *task);
Task *Task_GetParent(Task *task);
Dictionary *Task_GetArgs(Task *task);
Dictionary *Task_GetStatus(Task *task);
Dictionary *Task_GetMacros(Task *task);
Dictionary *Task_GetResult(Task *task);
bool Task_IsPrivate(Task *task);
bool Task_IsVerbose(Task *task);
bool Task_IsComplete(Task *task);
bool Task_IsCancelled(Task *task);
double Task_GetElapsedTime(Task *task);

// ---- Arguments ---------------------------------------------------------------------
bool Task_HasArg(Task *task, const char *key);
bool Task_GetArgText(Task *task, const char *key, const char **text);
bool Task_GetArgType(Task *task, const char *key, int32_t *kind);
bool Task_GetArgString(Task *task, const char *key, char *buffer, int32_t size);
// A List becomes a command line: each element (macros expanded) in double
// quotes by the Windows argument rules, followed by a blank; any other value
// is read as Task_GetArgString reads it. False, with the buffer empty, when
// the argument is absent or the line or an element does not fit: a cut
// command line is never handed out (callers add "Task_Error_InvalidArg").
bool Task_GetArgStringList(Task *task, const char *key, char *buffer, int32_t size);
// Appends one argument as the Windows argument rules read it back, then a
// blank: in double quotes, each quote escaped, and the backslashes that
// precede a quote (or the closing one) doubled, so that the splitter returns
// the argument as it was.
void Task_AppendQuotedArgument(std::string &line, const char *element);
bool Task_GetArgBool(Task *task, const char *key, bool *value);
bool Task_GetArgNumber(Task *task, const char *key, double *value);
bool Task_GetArgDictionary(Task *task, const char *key, Dictionary *dict);
bool Task_HasKeyValuePairs(Task *task);
bool Task_ForEachKeyValue(Task *task, void *user, TaskKeyValueFunc fn);
bool Task_ExpandMacros(Task *task, char *buffer, int32_t size);
bool Task_ExpandDictionary(Task *task, Dictionary *dict);

// ---- Status reports ----------------------------------------------------------------
bool Task_ReportStatus(Task *task, Dictionary *dict);
bool Task_ReportStatusString(Task *task, const char *key, const char *text);
bool Task_ReportStatusNumber(Task *task, const char *key, double number);
bool Task_ReportStatusText(Task *task, const char *text);
bool Task_ReportProgress(Task *task, double fraction);
bool Task_OnStatus(void *task, const char *type, const char *notification, const char *sender,
                   Dictionary *info);

// ---- Life cycle --------------------------------------------------------------------
bool Task_Start(Task *task);
bool Task_Complete(Task *task, Dictionary *result);
bool Task_Cancel(Task *task);
bool Task_Finish(void *user, Task *task, Dictionary *action_result);
bool Task_RunCompleteAction(Task *task, void *user, Dictionary *result);

// ---- Logging -----------------------------------------------------------------------
void Task_Log(Task *task, const char *format, ...);
void Task_LogV(Task *task, const char *format, va_list args);
void Task_LogLevel(Task *task, int level, const char *format, ...);
void Task_LogLevelV(Task *task, int level, const char *format, va_list args);
bool Task_IsLogLevelEnabled(Task *task, int level);
void Task_LogText(Task *task, const char *text);
bool Task_LogArgs(Task *task);
void Task_DefaultLogOutput(void *task, const char *format, ...);
// A printf-style sink (print hooks, log sinks) that writes to the task's log.
void Task_PrintHook(void *task, const char *format, ...);

// ---- Notifications -----------------------------------------------------------------
bool Task_PostCreate(Task *task);
bool Task_PostStart(Task *task, Dictionary *payload);
bool Task_PostStatus(Task *task, Dictionary *payload);
bool Task_PostError(Task *task, Dictionary *payload);
bool Task_PostWarning(Task *task, Dictionary *payload);
bool Task_PostCancel(Task *task);
bool Task_PostEnd(Task *task, Dictionary *payload);
bool Task_PostComplete(Task *task, Dictionary *payload);

// ---- Actions and subtasks ------------------------------------------------------------
bool Task_RunAction(Task *task, const char *argument, void *user, TaskActionFunc fn);
bool Task_RunActionEx(Task *task, const char *argument, Dictionary *result, void *user,
                      TaskActionFunc fn);
bool Task_RunSubTask(Task *task, const char *name, Dictionary *extra_args, void *user,
                     TaskActionFunc fn);
bool Task_CompleteCallback(Task *task, void *user, Dictionary *result);
bool Task_RunActionWithScriptCallback(Task *task, const char *argument, const char *callback_id);
bool Task_OnScriptActionComplete(Task *task, void *callback, Dictionary *result);

// ---- Errors and warnings -------------------------------------------------------------
bool Task_AddError(Task *task, const char *id);
bool Task_AddErrorFromMap(Task *task, int32_t code, const char *default_id);
bool Task_AddErrorCode(Task *task, const char *prefix, int32_t code,
                       const char *(*name_function)(int32_t));
bool Task_AddRequestError(Task *task, int32_t code, int32_t extended_code);
bool Task_AddErrors(Task *task, Dictionary *dict);
bool Task_AddWarnings(Task *task, Dictionary *dict);
bool Task_HasError(Task *task, const char *id);
bool Task_HasWarning(Task *task, const char *id);
int32_t Task_GetErrorCount(Task *task);
int32_t Task_GetWarningCount(Task *task);
const char *Task_GetError(Task *task, int32_t index);
const char *Task_GetWarning(Task *task, int32_t index);
bool Task_ClearErrors(Task *task);
bool Task_ClearWarnings(Task *task);
bool Task_AddWarning(Task *task, const char *id);
bool Task_CopyErrors(Task *task, Dictionary *source, Dictionary *target);
bool Task_CopyWarnings(Task *task, Dictionary *source, Dictionary *target);

// ---- Macros and object paths ---------------------------------------------------------
bool Task_ResolveMacro(void *task, const char *name, const char *arguments, char *out,
                       int32_t out_size);
bool Task_EvaluatePath(Task *task, const char **text, const char **segment_end, int32_t *kind,
                       void **object, int32_t *previous_kind, void **previous_object);
bool Task_ResolveObjectPath(Task *task, const char *path, int32_t *kind, void **object);
bool Task_FindMacro(Task *task, const char *name, const char *arguments, char *out,
                    int32_t out_size);

// Definitions (filled from the workflow document).
bool Task_LoadDefinition(Task *task, Dictionary *definitions, const char *name);
