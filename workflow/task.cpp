/*
 * Carries one workflow step from creation through start, completion or cancellation to the finish
 * that informs its parent. Task_Start begins observing status and posts Start; Task_Complete
 * settles the outcome, runs the "success" or "failure" action and then the "complete" action, and
 * Task_Finish folds the last action's result into the task's own before the completion callback
 * runs. The completing and completed flags keep this path from being taken twice. Arguments are
 * read as text from the args dictionary and mostly macro-expanded on the way out. Reports go the
 * other way: they are fired as Status notifications, which a started task observes itself and
 * merges into its status dictionary.
 */
#include "workflow/task.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/certstorelist.h"
#include "core/core.h"
#include "core/json.h"
#include "core/linux/clock.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "workflow/taskwebrequest.h"
#include "workflow/workflow.h"

static const char kModule[] = "workflow/task";

#define CHECK_TASK(task) KVT_CHECK_CLASS((task), TASK_CLASS_ID)
#define ASSERT_MAIN_THREAD()                                     \
  KVT_ASSERT(Thread_GetMainId() == Thread_GetCurrentId(), "Function not on main thread")

namespace {

bool Nothing(Task *) { return true; }

// A text of at most size - 1 bytes, cut, then expanded through the task.
bool Task_ExpandCut(Task *task, const char *text, char *buffer, int32_t size) {
  // Expansion works in place, so size bounds both the raw text and the expanded one. The cut comes
  // first: a macro lying across the limit reaches Task_ExpandMacros incomplete.
  String_Copy(buffer, text, size);
  return Task_ExpandMacros(task, buffer, size);
}

// Finishing tasks call their parents' action callbacks, which may finish the
// parents in turn: a long chain would nest one call per level. Past this
// depth the rest of a finish is deferred to the outermost finish, which runs
// the deferred ones in a loop.
constexpr int kMaxFinishNesting = 16;

// One instance serves all tasks and has no lock, so finishes have to stay on one thread. depth
// counts the Task_FinishTail calls started by Task_Finish that are still on the stack.
struct FinishState {
  int depth = 0;
  std::deque<Task *> deferred; // each holds the reference its Task_Finish took
};

FinishState g_finish;

// Second half of Task_Finish, run either at once or later from the deferred queue. It consumes the
// reference that Task_Finish took, so the caller must not touch the task afterwards.
void Task_FinishTail(Task *task) {
  void *user = nullptr;
  void *function = nullptr;
  if (Callback_Get(&task->complete_callback, &user, &function))
    reinterpret_cast<TaskActionFunc>(function)(task->parent, user, task->result);
  // The flags change only after the callback. While it runs, completing is still set, so a
  // Task_Start or Task_Complete from inside it returns early, and Task_IsComplete still answers
  // false.
  task->completing = false;
  task->completed = true;
  if (task->node != nullptr && task->workflow != nullptr)
    Workflow_OnTaskFinished(task->workflow, task);
  // Observed until here so that status reported from the callback is still merged. Resetting the
  // flag keeps Task_Uninit from removing the observer a second time.
  if (task->observing_status) {
    NotificationCenter_RemoveInstanceObserver("Task", "Status", task->header.InstanceId, task,
                                              Task_OnStatus);
    task->observing_status = false;
  }
  // Has to be the last step, since this may be the last reference and free the task.
  Task_Release(&task);
}

// Filled by position, so the order must match the members of TaskApi. Swapping two entries with
// the same signature, such as Task_IsComplete and Task_IsCancelled, would still compile and call
// the wrong function.
const TaskApi kTaskApi = {
    Nothing,
    Task_CompleteCallback,
    Task_IsComplete,
    Task_IsCancelled,
    Task_GetType,
    Task_GetElapsedTime,
    Task_GetName,
    Task_HasArg,
    Task_GetArgText,
    Task_GetArgType,
    Task_GetArgString,
    Task_GetArgStringList,
    Task_GetArgBool,
    Task_GetArgNumber,
    Task_ReportStatusText,
    Task_ReportStatusString,
    Task_ReportStatusNumber,
    Task_ReportStatus,
    Task_ReportProgress,
    Task_RunAction,
    Task_RunSubTask,
    Task_Start,
    Task_Complete,
    Task_Cancel,
    Task_LogArgs,
    Task_Log,
    Task_LogLevel,
    Task_ExpandMacros,
    Task_LoadDefinition,
    Task_HasError,
    Task_HasWarning,
    Task_GetErrorCount,
    Task_GetWarningCount,
    Task_AddError,
    Task_AddErrorFromMap,
    Task_GetError,
    Task_AddWarning,
    Task_GetWarning,
    Task_ClearErrors,
    Task_ClearWarnings,
    Task_SetCancelDelayed,
    Task_GetCancelDelayed,
    Task_GetWorkflow,
    Task_GetArgs,
    Task_GetStatus,
    Task_SetPropertyCallback,
    Task_GetPropertyCallback,
};

// Creates a dictionary whose printed output goes to the task's log through Task_PrintHook. The
// task is the hook's context, so it must be alive whenever the dictionary is dumped. The caller
// owns the result.
Dictionary *NewLoggedDictionary(Task *task) {
  Dictionary *dict = Dictionary_Create();
  Dictionary_SetPrintCallback(dict, task, Task_PrintHook);
  return dict;
}

} // namespace

const TaskApi *Task_GetApi() { return &kTaskApi; }

// ---- Creation, identity and ownership ---------------------------------------------

Task *Task_Create() {
  Task *task = KVT_CLASS_CREATE(Task, TASK_CLASS_ID, Task_Delete);
  Task_Init(task);
  return task;
}

// The order matters: the instance id comes first because the retain observer and the Create
// notification are keyed by it, and Create is fired last so that its observers find the log
// settings, the default store and args in place.
bool Task_Init(Task *task) {
  CHECK_TASK(task);
  Class_AssignInstanceId(task);
  Class_TrackInstance(task);
  task->api = &kTaskApi;
  task->log.object = task;
  task->log.class_name = "Task";
  task->log.sub_name = nullptr;
  // -1 is the non-verbose level, the same value that Task_SetVerbose restores when switched off.
  task->log.log_level = -1;
  String_Copy(task->default_store, "app", sizeof(task->default_store));
  Callback_Set(&task->authenticate_callback, false, task,
               reinterpret_cast<void *>(Task_DefaultAuthenticate));
  // Status and macros are made when first written: most tasks never have any.
  task->args = NewLoggedDictionary(task);
  // Lets other code add or drop a reference by posting to the instance id. The key received here
  // is what Task_Uninit needs to remove the observer.
  NotificationCenter_AddRetainObserverKeyed(task->header.InstanceId, task, Task_OnRefNotify,
                                            &task->retain_key);
  Task_PostCreate(task);
  return true;
}

// Registered as the class's delete function in Task_Create, hence the untyped address of a
// pointer. The pointer is cleared after the free.
void Task_Delete(void *task_address) {
  KVT_CHECK_POINTER(task_address);
  Task **address = static_cast<Task **>(task_address);
  Task *task = *address;
  CHECK_TASK(task);
  Task_Uninit(task);
  KVT_FREE(task);
  *address = nullptr;
}

// Takes the task apart while args, status and macros still exist for the handler's release
// function; the result dictionary is already gone by then. The memory itself is freed by
// Task_Delete.
bool Task_Uninit(Task *task) {
  CHECK_TASK(task);
  if (task->web_request != nullptr) {
    // Nobody is left to hear about a fetch that outlived its task.
    Callback_Clear(&task->web_request->document_callback);
    TaskWebRequest_Delete(&task->web_request);
  }
  if (task->cert_stores != nullptr) CertStoreList_Release(&task->cert_stores);
  if (task->result != nullptr) Dictionary_Release(&task->result);
  // A null interface releases the current handler and creates no new one.
  Task_SetInterface(task, nullptr);
  NotificationCenter_RemoveRetainObserverKeyed(task->retain_key, task, Task_OnRefNotify);
  task->retain_key = nullptr;
  if (task->observing_status) {
    NotificationCenter_RemoveInstanceObserver("Task", "Status", task->header.InstanceId, task,
                                              Task_OnStatus);
    task->observing_status = false;
  }
  if (task->status != nullptr) Dictionary_Release(&task->status);
  if (task->macros != nullptr) Dictionary_Release(&task->macros);
  // Needs no null test, unlike status, macros and result, because Task_Init creates args for each
  // task.
  Dictionary_Release(&task->args);
  Class_UntrackInstance(task);
  return true;
}

Task *Task_AddRef(Task *task) {
  CHECK_TASK(task);
  return static_cast<Task *>(Class_AddRef(task));
}

int32_t Task_Release(Task **task) {
  KVT_CHECK_POINTER(task);
  CHECK_TASK(*task);
  return Class_Release(task);
}

// Only a payload with "addRef" set to true takes a reference. A null payload, a missing key or
// false drops one, so an incomplete notification counts as a release.
bool Task_OnRefNotify(void *user, const char *, const char *, const char *, Dictionary *info) {
  Task *task = static_cast<Task *>(user);
  CHECK_TASK(task);
  bool add = false;
  if (info != nullptr && Dictionary_GetBoolean(info, "addRef", &add) && add) {
    Task_AddRef(task);
  } else {
    // Works on the local pointer; the task may be gone after this line.
    Task_Release(&task);
  }
  return true;
}

// Warms the cache for a coming release in steps that build on each other: step 0 fetches the
// task's own fields, step 1 follows the pointers in them, and later steps follow the dictionaries
// to their first and last items. Spacing the steps out gives each load time to arrive. Nothing is
// changed, but the task must still be alive, as its fields are really read.
void Task_PrefetchRelease(const Task *task, int step) {
  if (task == nullptr) return;
  switch (step) {
  case 0:
    __builtin_prefetch(&task->header);
    __builtin_prefetch(&task->handler);
    __builtin_prefetch(&task->args);
    __builtin_prefetch(&task->iface_copy);
    __builtin_prefetch(&task->retain_key);
    break;
  case 1:
    Class_PrefetchTracked(task);
    __builtin_prefetch(task->handler);
    __builtin_prefetch(task->retain_key);
    // result may be null here; a prefetch is only a hint and does not fault on such an address.
    for (const Dictionary *dict : {task->args, task->result}) __builtin_prefetch(dict);
    break;
  default:
    for (const Dictionary *dict : {task->args, task->result}) {
      // This test is needed although step 1 does without it: dict->first is an actual read, not a
      // hint.
      if (dict == nullptr) continue;
      __builtin_prefetch(dict->first);
      __builtin_prefetch(dict->last);
    }
    break;
  }
}

// Reads the class id through the pointer, so anything other than null must point to an object that
// begins with a ClassObject.
bool Task_IsInstance(const void *pointer) {
  return pointer != nullptr && static_cast<const ClassObject *>(pointer)->ClassId == TASK_CLASS_ID;
}

// ---- Set-up ------------------------------------------------------------------------

bool Task_SetWorkflow(Task *task, Workflow *workflow) {
  CHECK_TASK(task);
  // A plain pointer with no reference taken: the workflow must outlive the task's use of it.
  task->workflow = workflow;
  return true;
}

bool Task_SetParent(Task *task, Task *parent) {
  CHECK_TASK(task);
  // No reference is taken here either. Task_FinishTail passes this pointer as the first argument
  // of the completion callback.
  task->parent = parent;
  return true;
}

bool Task_SetName(Task *task, const char *name) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(name);
  String_Copy(task->name, name, sizeof(task->name));
  // The new name is already stored, cut to the field's size if need be, so the workflow reads the
  // new one.
  if (task->node != nullptr && task->workflow != nullptr)
    Workflow_OnTaskRenamed(task->workflow, task);
  return true;
}

bool Task_SetLogName(Task *task, const char *text) {
  CHECK_TASK(task);
  // Only the pointer is kept. The text must stay valid for as long as the task can log.
  task->log.sub_name = text;
  return true;
}

bool Task_SetPrivate(Task *task, bool on) {
  CHECK_TASK(task);
  task->is_private = on;
  return true;
}

bool Task_SetVerbose(Task *task, bool on) {
  CHECK_TASK(task);
  // Task_IsVerbose tests for exactly INT32_MAX, so any other level, however high, reads as not
  // verbose.
  task->log.log_level = on ? INT32_MAX : -1;
  return true;
}

bool Task_SetLogCallback(Task *task, void *user, TaskLogFunc fn) {
  CHECK_TASK(task);
  // A null fn brings back the default: the next Task_LogV finds no output and installs
  // Task_DefaultLogOutput, replacing this context with the task.
  task->log.output_context = user;
  task->log.output = fn;
  return true;
}

bool Task_SetCompleteCallback(Task *task, void *user, TaskActionFunc fn) {
  CHECK_TASK(task);
  return Callback_Set(&task->complete_callback, false, user, reinterpret_cast<void *>(fn));
}

bool Task_SetInterface(Task *task, const TaskInterface *iface) {
  CHECK_TASK(task);
  // The task keeps a copy: the record it was given may live in a list entry
  // that goes away while the task still runs.
  TaskInterface old = task->iface != nullptr ? task->iface_copy : TaskInterface{};
  bool had_type = task->iface != nullptr;
  void *handler = task->handler;
  // Both fields are cleared before the old release function runs, so code called from it sees a
  // task without a handler and cannot release the same one twice.
  task->handler = nullptr;
  task->iface = nullptr;
  if (had_type && old.release != nullptr && handler != nullptr) old.release(&handler);
  if (iface == nullptr) return true;
  String_Copy(task->iface_name, iface->name != nullptr ? iface->name : "",
              sizeof(task->iface_name));
  task->iface_copy = *iface;
  // Points the copy at the task's own name buffer, so Task_GetType does not depend on the lifetime
  // of the caller's string.
  task->iface_copy.name = task->iface_name;
  task->iface = &task->iface_copy;
  // Runs last so that create can already ask the task for its type. An interface without create
  // leaves the handler null.
  if (iface->create != nullptr) task->handler = iface->create(task);
  return true;
}

bool Task_SetPropertyCallback(Task *task, void *user, TaskPropertyFunc fn) {
  CHECK_TASK(task);
  return Callback_Set(&task->property_callback, false, user, reinterpret_cast<void *>(fn));
}

bool Task_GetPropertyCallback(Task *task, void **user, TaskPropertyFunc *fn) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(user);
  KVT_CHECK_POINTER(fn);
  void *function = nullptr;
  // function starts as null, so the caller gets a null fn when no callback is set. The return
  // value says which case applies.
  bool set = Callback_Get(&task->property_callback, user, &function);
  *fn = reinterpret_cast<TaskPropertyFunc>(function);
  return set;
}

bool Task_SetCancelDelayed(Task *task, bool on) {
  CHECK_TASK(task);
  // When on, Task_Cancel only posts a notification and leaves it to others to end the task.
  task->cancel_delayed = on;
  return true;
}

bool Task_GetCancelDelayed(Task *task) {
  CHECK_TASK(task);
  return task->cancel_delayed;
}

// ---- Accessors ---------------------------------------------------------------------

const char *Task_GetName(Task *task) {
  CHECK_TASK(task);
  return task->name;
}

const char *Task_GetType(Task *task) {
  CHECK_TASK(task);
  const TaskInterface *iface = task->iface;
  // An interface is a precondition here, whereas Task_IsType accepts a task without one and
  // answers false.
  KVT_ASSERT(iface, "Task interface is not set");
  return iface->name;
}

bool Task_IsType(Task *task, const char *name) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(name);
  return task->iface != nullptr && String_EqualsIgnoreCase(task->iface->name, name);
}

const TaskInterface *Task_GetInterface(Task *task) {
  CHECK_TASK(task);
  return task->iface;
}

void *Task_GetHandler(Task *task) {
  CHECK_TASK(task);
  return task->handler;
}

Workflow *Task_GetWorkflow(Task *task) {
  CHECK_TASK(task);
  return task->workflow;
}

Task *Task_GetParent(Task *task) {
  CHECK_TASK(task);
  return task->parent;
}

Dictionary *Task_GetArgs(Task *task) {
  CHECK_TASK(task);
  return task->args;
}

Dictionary *Task_GetStatus(Task *task) {
  CHECK_TASK(task);
  // Asking creates the dictionary. Code that only wants to look, such as Task_IsCancelled, tests
  // the field directly to avoid that.
  if (task->status == nullptr) task->status = NewLoggedDictionary(task);
  return task->status;
}

Dictionary *Task_GetMacros(Task *task) {
  CHECK_TASK(task);
  if (task->macros == nullptr) task->macros = NewLoggedDictionary(task);
  return task->macros;
}

Dictionary *Task_GetResult(Task *task) {
  CHECK_TASK(task);
  // Null until Task_Complete or Task_Finish creates it. No reference is added for the caller.
  return task->result;
}

bool Task_IsPrivate(Task *task) {
  CHECK_TASK(task);
  return task->is_private;
}

bool Task_IsVerbose(Task *task) {
  CHECK_TASK(task);
  return task->log.log_level == INT32_MAX;
}

bool Task_IsComplete(Task *task) {
  CHECK_TASK(task);
  return task->completed;
}

bool Task_IsCancelled(Task *task) {
  CHECK_TASK(task);
  // Cancellation has no flag of its own: it is the presence of this error in the status
  // dictionary. A "cancelled" value in the result is not considered here.
  Dictionary *errors = nullptr;
  if (task->status == nullptr || !Dictionary_GetList(task->status, "errors", &errors)) return false;
  return Dictionary_HasValue(errors, "Task_Error_Cancelled");
}

double Task_GetElapsedTime(Task *task) {
  CHECK_TASK(task);
  // An end_time of 0 means not finished yet, so the clock runs on. Started at 100 and asked at
  // 103.5, this gives 3.5; once finished at 110, it stays at 10. The time includes the closing
  // actions, because Task_Finish sets the end after them.
  double end = task->end_time != 0 ? task->end_time : Time_GetMonotonicSeconds();
  return end - task->start_time;
}

// ---- Arguments ---------------------------------------------------------------------

bool Task_HasArg(Task *task, const char *key) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(key);
  return Dictionary_HasKey(task->args, key);
}

bool Task_GetArgText(Task *task, const char *key, const char **text) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(key);
  KVT_CHECK_POINTER(text);
  // Hands out the stored text as it is, without the macro expansion that Task_GetArgString
  // applies.
  return Dictionary_GetText(task->args, key, text, nullptr);
}

bool Task_GetArgType(Task *task, const char *key, int32_t *kind) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(key);
  KVT_CHECK_POINTER(kind);
  return Dictionary_GetKind(task->args, key, kind);
}

bool Task_GetArgString(Task *task, const char *key, char *buffer, int32_t size) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(key);
  KVT_CHECK_POINTER(buffer);
  if (size <= 0) return false;
  buffer[0] = '\0';
  const char *text = nullptr;
  int32_t length = 0;
  if (!Dictionary_GetText(task->args, key, &text, &length)) return false;
  String_Copy(buffer, text, size);
  // A cut text counts as failure, though the raw beginning stays in the buffer, so callers must
  // check the result. With size 8, seven bytes fit beside the terminator and eight do not.
  if (length >= size) return false;
  return Task_ExpandMacros(task, buffer, size);
}

// Appends one argument in the quoting that Windows command line parsing undoes, followed by a
// space. Backslashes are held back and counted, since their meaning depends on what follows them.
// An empty element becomes a pair of quotes and so remains an argument.
void Task_AppendQuotedArgument(std::string &line, const char *element) {
  line += '"';
  size_t backslashes = 0;
  for (const char *p = element; *p != '\0'; p++) {
    if (*p == '\\') {
      backslashes++;
      continue;
    }
    if (*p == '"') {
      // Before a quote the backslashes are doubled and one more escapes the quote itself: one
      // backslash and a quote become three backslashes and a quote.
      line.append(backslashes * 2 + 1, '\\');
    } else {
      // Before any other character backslashes are literal and go out unchanged, as in C:\dir.
      line.append(backslashes, '\\');
    }
    line += *p;
    backslashes = 0;
  }
  line.append(backslashes * 2, '\\');
  line += "\" ";
}

// Joins a list argument into one command line, each element expanded first and quoted afterwards,
// so that spaces or quotes brought in by a macro stay inside their argument. The line is built
// aside and copied only when complete, so a failure leaves the buffer empty.
bool Task_GetArgStringList(Task *task, const char *key, char *buffer, int32_t size) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(key);
  KVT_CHECK_POINTER(buffer);
  if (size <= 0) return false;
  buffer[0] = '\0';
  Dictionary *list = nullptr;
  // A missing, non-list or empty argument is read as a plain string instead. That text is expanded
  // but not quoted, so it has to be a ready command line.
  if (!Dictionary_GetList(task->args, key, &list) || Dictionary_GetCount(list) == 0) {
    if (Task_GetArgString(task, key, buffer, size)) return true;
    buffer[0] = '\0'; // never hand out a cut command line
    return false;
  }
  // An element can never be longer than the whole line.
  std::vector<char> element(static_cast<size_t>(size));
  std::string line;
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(list, &item); item != nullptr;
       Dictionary_ItemGetNext(list, item, &item)) {
    const char *text = nullptr;
    int32_t length = 0;
    // An item without text is kept as an empty argument, so the ones after it do not move up.
    if (!Dictionary_ItemGetText(list, item, &text, &length)) text = "";
    String_Copy(element.data(), text, size);
    if (length >= size || !Task_ExpandMacros(task, element.data(), size)) return false;
    Task_AppendQuotedArgument(line, element.data());
    // Equality fails too, because the terminator needs a byte. The elements "a b" and "c" give 6 +
    // 4 = 10 bytes with quotes and trailing spaces, so size must be at least 11.
    if (line.size() >= static_cast<size_t>(size)) return false;
  }
  String_Copy(buffer, line.c_str(), size);
  return true;
}

// The return value says whether a non-container argument exists, and *value holds what it says. A
// caller can thus tell an absent argument from one that is false.
bool Task_GetArgBool(Task *task, const char *key, bool *value) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(key);
  KVT_CHECK_POINTER(value);
  *value = false;
  DictionaryItem *item = nullptr;
  if (!Dictionary_FindItem(task->args, key, nullptr, &item)) return false;
  // A container is no boolean: callers such as "ignoreError" read it as a list.
  if (Dictionary_ItemIsContainer(task->args, item)) return false;
  const char *text = nullptr;
  if (!Dictionary_ItemGetText(task->args, item, &text, nullptr)) text = "";
  char buffer[TASK_VALUE_SIZE];
  Task_ExpandCut(task, text, buffer, sizeof(buffer));
  String_ToBoolean(buffer, value, false);
  return true;
}

bool Task_GetArgNumber(Task *task, const char *key, double *value) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(key);
  KVT_CHECK_POINTER(value);
  const char *text = nullptr;
  if (!Dictionary_GetText(task->args, key, &text, nullptr)) return false;
  char buffer[TASK_VALUE_SIZE];
  Task_ExpandCut(task, text, buffer, sizeof(buffer));
  // *value is written only after this test, so a default set by the caller survives a missing or
  // non-numeric argument. The test sees the expanded text, which lets a macro supply the number.
  if (!String_IsNumber(buffer)) return false;
  *value = buffer[0] != '\0' ? strtod(buffer, nullptr) : 0;
  return true;
}

// Parses into a scratch document and merges into dict only on success, so a bad text leaves dict
// as it was.
static bool Task_DecodeJsonObject(const char *text, Dictionary *dict) {
  JSON *json = Json_Create();
  Dictionary *document = Dictionary_Create();
  Json_SetDictionary(json, document);
  bool ok = Json_ReadString(json, text);
  if (ok) {
    Dictionary *top = Dictionary_Unwrap(document);
    // If unwrapping gives back the document itself, there was no inner container to take, and the
    // text is refused.
    ok = top != document;
    // Must come before the releases below, since top is part of the document.
    if (ok) Dictionary_Merge(dict, top, DICTIONARY_MERGE_OVERWRITE);
  }
  Json_Release(&json);
  Dictionary_Release(&document);
  return ok;
}

// Accepts three forms, tried in this order: a dictionary, a list, or text holding JSON. A
// dictionary or JSON object is merged into dict and overwrites equal keys; a list is added as one
// child without a key.
bool Task_GetArgDictionary(Task *task, const char *key, Dictionary *dict) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(key);
  KVT_CHECK_POINTER(dict);
  Dictionary *child = nullptr;
  if (Dictionary_GetDictionary(task->args, key, &child))
    return Dictionary_Merge(dict, child, DICTIONARY_MERGE_OVERWRITE);
  if (Dictionary_GetList(task->args, key, &child)) {
    Dictionary *list = nullptr;
    Dictionary_AddList(dict, nullptr, &list, nullptr);
    Dictionary_Merge(list, child, DICTIONARY_MERGE_OVERWRITE);
    Dictionary_Dump(dict);
    return true;
  }
  enum { kJsonArgSize = 16320 };
  // Kept on the heap because of its size. Task_GetArgString refuses cut text, so JSON of up to
  // 16319 bytes is accepted and a longer one fails instead of being parsed in part.
  char *buffer = static_cast<char *>(KVT_ALLOC(kJsonArgSize, 0));
  bool ok = Task_GetArgString(task, key, buffer, kJsonArgSize) && Task_DecodeJsonObject(buffer, dict);
  KVT_FREE(buffer);
  return ok;
}

bool Task_HasKeyValuePairs(Task *task) {
  CHECK_TASK(task);
  // Tests only that the keys exist. An empty "keyValuePairs" gives true here, yet
  // Task_ForEachKeyValue may then find nothing to call fn for.
  return Dictionary_HasKey(task->args, "keyValuePairs") ||
         (Dictionary_HasKey(task->args, "key") && Dictionary_HasKey(task->args, "value"));
}

// Calls fn for each entry of "keyValuePairs" or, if that is missing or empty, once for the "key"
// and "value" arguments. Keys are expanded and cut to 126 bytes; the value is passed as an
// unexpanded item along with the dictionary that holds it.
bool Task_ForEachKeyValue(Task *task, void *user, TaskKeyValueFunc fn) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(fn);
  Dictionary *pairs = nullptr;
  if (Dictionary_GetDictionary(task->args, "keyValuePairs", &pairs) &&
      Dictionary_GetCount(pairs) > 0) {
    bool accepted = false;
    DictionaryItem *item = nullptr;
    for (Dictionary_GetFirstItem(pairs, &item); item != nullptr;
         Dictionary_ItemGetNext(pairs, item, &item)) {
      const char *key = nullptr;
      if (!Dictionary_ItemGetKey(pairs, item, &key)) break;
      char expanded[127];
      Task_ExpandCut(task, key, expanded, sizeof(expanded));
      // A false from fn ends the walk but does not undo earlier successes: if the second of three
      // pairs is refused, the third is not visited and the result is still true. If the first is
      // refused, the result is false.
      if (!fn(user, expanded, pairs, item)) break;
      accepted = true;
    }
    return accepted;
  }
  const char *key = nullptr;
  DictionaryItem *value = nullptr;
  if (!Dictionary_GetString(task->args, "key", &key) ||
      !Dictionary_FindItem(task->args, "value", nullptr, &value))
    return false;
  char expanded[127];
  Task_ExpandCut(task, key, expanded, sizeof(expanded));
  return fn(user, expanded, task->args, value);
}

// ---- Status reports ----------------------------------------------------------------

bool Task_ReportStatus(Task *task, Dictionary *dict) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(dict);
  // The status dictionary is not written here. Task_OnStatus merges the payload while the task is
  // observing, that is from Task_Start until its finish; outside that time a report reaches only
  // other observers.
  Task_PostStatus(task, dict);
  return true;
}

bool Task_ReportStatusString(Task *task, const char *key, const char *text) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(key);
  KVT_CHECK_POINTER(text);
  Dictionary *dict = Dictionary_Create();
  Dictionary_SetString(dict, key, text);
  Task_PostStatus(task, dict);
  Dictionary_Release(&dict);
  return true;
}

bool Task_ReportStatusNumber(Task *task, const char *key, double number) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(key);
  Dictionary *dict = Dictionary_Create();
  Dictionary_SetFloat64(dict, key, number);
  Task_PostStatus(task, dict);
  Dictionary_Release(&dict);
  return true;
}

bool Task_ReportStatusText(Task *task, const char *text) {
  return Task_ReportStatusString(task, "status", text);
}

bool Task_ReportProgress(Task *task, double fraction) {
  return Task_ReportStatusNumber(task, "progress", fraction);
}

bool Task_OnStatus(void *user, const char *, const char *, const char *, Dictionary *info) {
  Task *task = static_cast<Task *>(user);
  CHECK_TASK(task);
  // A later report replaces equal keys and leaves the rest: progress 0.2 followed by 0.5 leaves
  // 0.5 and does not touch the "status" text.
  if (info != nullptr) Dictionary_Merge(Task_GetStatus(task), info, DICTIONARY_MERGE_OVERWRITE);
  return true;
}

// ---- Life cycle --------------------------------------------------------------------

bool Task_Start(Task *task) {
  CHECK_TASK(task);
  // A task that is finishing or has finished cannot be started again.
  if (task->completing || task->completed) return false;
  task->start_time = Time_GetMonotonicSeconds();
  task->end_time = 0;
  ASSERT_MAIN_THREAD();
  // Set up before Start is posted, so that reports made in answer to it are merged. The flag
  // prevents a second observer if a running task is started again.
  if (!task->observing_status) {
    NotificationCenter_AddInstanceObserver("Task", "Status", task->header.InstanceId, task,
                                           Task_OnStatus);
    task->observing_status = true;
  }
  Dictionary *payload = Dictionary_Create();
  Dictionary *copy = nullptr;
  // The arguments go into a child named after the task, which keeps them apart from the payload's
  // own keys such as "type" and "name".
  Dictionary_AddDictionary(payload, task->name, &copy, nullptr);
  Dictionary_Merge(copy, task->args, DICTIONARY_MERGE_OVERWRITE);
  if (task->iface != nullptr) Dictionary_SetString(payload, "type", task->iface->name);
  Dictionary_SetString(payload, "name", task->name);
  const char *workflow_id = nullptr;
  // An explicit "workflow" argument takes precedence over the id of the workflow the task belongs
  // to.
  if (Dictionary_GetString(task->args, "workflow", &workflow_id))
    Dictionary_SetString(payload, "workflow", workflow_id);
  else if (task->workflow != nullptr)
    Dictionary_SetString(payload, "workflow", Class_ConvertToInstanceId(task->workflow));
  char text[TASK_TEXT_SIZE];
  const char *title = nullptr;
  if (Dictionary_GetString(task->args, "title", &title)) {
    Task_ExpandCut(task, title, text, sizeof(text));
    Dictionary_SetString(payload, "title", text);
  }
  const char *start_text = nullptr;
  Dictionary *status = nullptr;
  // The "status" argument has three forms: a list of start, success and failure texts, a
  // dictionary with a "start" key, or a plain text. A plain text is used only here;
  // Task_CompletionText finds nothing in it.
  if (Dictionary_GetList(task->args, "status", &status)) {
    DictionaryItem *first = nullptr;
    if (Dictionary_GetFirstItem(status, &first))
      Dictionary_ItemGetText(status, first, &start_text, nullptr);
  } else if (Dictionary_GetDictionary(task->args, "status", &status)) {
    Dictionary_GetString(status, "start", &start_text);
  } else {
    Dictionary_GetString(task->args, "status", &start_text);
  }
  if (start_text != nullptr) {
    Task_ExpandCut(task, start_text, text, sizeof(text));
    Dictionary_SetString(payload, "status", text);
  }
  Task_PostStart(task, payload);
  Dictionary_Release(&payload);
  return true;
}

// The completion status text of the "status" argument for the outcome.
static const char *Task_CompletionText(Task *task, bool successful, const char *outcome) {
  const char *text = nullptr;
  Dictionary *status = nullptr;
  if (Dictionary_GetList(task->args, "status", &status)) {
    DictionaryItem *item = nullptr;
    // Index 0 is the start text. From "Copying", "Copied", "Copy failed", success takes "Copied"
    // at 1 and failure "Copy failed" at 2.
    if (Dictionary_GetItemAtIndex(status, successful ? 1 : 2, nullptr, &item))
      Dictionary_ItemGetText(status, item, &text, nullptr);
  } else if (Dictionary_GetDictionary(task->args, "status", &status)) {
    // The key for the outcome comes first and "complete" serves both outcomes as a fallback. With
    // neither present the text stays null and no status is reported.
    if (!Dictionary_GetString(status, outcome, &text)) Dictionary_GetString(status, "complete", &text);
  }
  return text;
}

// Settles the outcome and starts the closing actions; the task counts as complete only once
// Task_FinishTail has run. The optional result may add detail, turn success into failure or mark
// the task cancelled, but it cannot hide errors already recorded.
bool Task_Complete(Task *task, Dictionary *result) {
  CHECK_TASK(task);
  ASSERT_MAIN_THREAD();
  // A repeated call is accepted and ignored, so the first outcome stands.
  if (task->completing || task->completed) return true;
  task->end_time = 0;
  // Set before anything that can run foreign code, since observers and actions may call back into
  // this function.
  task->completing = true;
  // A pending fetch stops without calling back.
  if (task->web_request != nullptr) TaskWebRequest_Delete(&task->web_request);
  bool cancelled = Task_IsCancelled(task);
  bool successful = Task_GetErrorCount(task) == 0;
  if (result != nullptr) {
    bool value = false;
    // Read only when there are no errors. Zero errors and a "successful" of false give failure,
    // while one error and a "successful" of true stay a failure.
    if (successful && Dictionary_GetBoolean(result, "successful", &value)) successful = value;
    if (!cancelled && Dictionary_GetBoolean(result, "cancelled", &value)) cancelled = value;
  }
  const char *outcome = successful && !cancelled ? "success" : "failure";
  // A cancelled task reports no completion text, and further down it goes straight to Task_Finish
  // without running any action.
  if (!cancelled) {
    const char *text = Task_CompletionText(task, successful, outcome);
    if (text != nullptr) {
      char expanded[TASK_TEXT_SIZE];
      Task_ExpandCut(task, text, expanded, sizeof(expanded));
      Task_ReportStatusText(task, expanded);
    }
  }
  if (task->result == nullptr) {
    task->result = NewLoggedDictionary(task);
  } else {
    // Emptied rather than replaced, so a pointer obtained from Task_GetResult keeps referring to
    // the current result.
    Dictionary_Clear(task->result);
  }
  Dictionary_SetBoolean(task->result, "successful", successful);
  Dictionary_SetBoolean(task->result, "cancelled", cancelled);
  Task_CopyErrors(task, nullptr, task->result);
  Task_CopyWarnings(task, nullptr, task->result);
  if (result != nullptr) {
    Dictionary_Merge(task->result, result, DICTIONARY_MERGE_OVERWRITE);
    // The merged keys must not contradict the outcome: a task with errors
    // never reports success.
    Dictionary_SetBoolean(task->result, "successful", successful);
    Dictionary_SetBoolean(task->result, "cancelled", cancelled);
  }
  Task_PostEnd(task, task->result);
  if (cancelled) {
    Task_LogLevel(task, 0, "Cancelled");
    // With no action result to fold in, the result stays as built above.
    Task_Finish(task->workflow, task, nullptr);
    return true;
  }
  Task_LogLevel(task, 0, "Completed");
  // The rest runs as a chain of callbacks: this action, Task_RunCompleteAction, the "complete"
  // action, Task_FinishAction, Task_Finish. If a link were never called, completing would stay set
  // and the task would never finish.
  Task_RunAction(task, outcome, task, Task_RunCompleteAction);
  return true;
}

// Adapts the action callback's argument order to that of Task_Finish, which ignores its first
// parameter.
static bool Task_FinishAction(Task *task, void *user, Dictionary *result) {
  return Task_Finish(user, task, result);
}

bool Task_RunCompleteAction(Task *task, void *user, Dictionary *result) {
  CHECK_TASK(task);
  return Task_RunActionEx(task, "complete", result, user, Task_FinishAction);
}

// Takes over the outcome of the last action, fixes the end time, posts Complete and then runs or
// defers Task_FinishTail. The reference taken at the start keeps the task alive through the
// callbacks, or while it waits in the queue.
bool Task_Finish(void *, Task *task, Dictionary *action_result) {
  CHECK_TASK(task);
  Task_AddRef(task);
  if (task->result == nullptr) task->result = NewLoggedDictionary(task);
  // The task's own result must not be folded into itself: clearing the target list below would
  // empty the very list about to be copied.
  if (action_result != nullptr && action_result != task->result) {
    bool value = false;
    // The action's verdict replaces the one from Task_Complete, so a failed "complete" action can
    // turn a successful task into a failed one.
    if (Dictionary_GetBoolean(action_result, "successful", &value))
      Dictionary_SetBoolean(task->result, "successful", value);
    if (Dictionary_GetBoolean(action_result, "cancelled", &value))
      Dictionary_SetBoolean(task->result, "cancelled", value);
    const char *lists[] = {"errors", "warnings"};
    for (const char *key : lists) {
      Dictionary *list = nullptr;
      // An empty list is passed over, which keeps the errors and warnings the task gathered
      // itself.
      if (Dictionary_GetList(action_result, key, &list) && Dictionary_GetCount(list) > 0) {
        Dictionary *target = nullptr;
        Dictionary_SetList(task->result, key, nullptr, &target);
        // Cleared first so that the action's entries replace the old ones instead of joining them.
        Dictionary_Clear(target);
        Dictionary_Merge(target, list, DICTIONARY_MERGE_OVERWRITE);
      }
    }
  }
  // Fixed before Complete is posted, so observers asking for the elapsed time get the final value.
  task->end_time = Time_GetMonotonicSeconds();
  Task_PostComplete(task, task->result);
  // Sixteen tails may nest; the seventeenth is queued. True is then returned although the
  // completion callback has not run yet and Task_IsComplete is still false.
  if (g_finish.depth >= kMaxFinishNesting) {
    g_finish.deferred.push_back(task);
    return true;
  }
  g_finish.depth++;
  Task_FinishTail(task);
  // Only the outermost finish drains the queue. depth stays at 1 meanwhile, so finishes nested in
  // a deferred tail do not start a loop of their own; what they defer is appended and picked up by
  // this one.
  if (g_finish.depth == 1) {
    while (!g_finish.deferred.empty()) {
      Task *next = g_finish.deferred.front();
      // Removed before it runs, because the tail may append to the queue and gives up the
      // reference this entry stood for.
      g_finish.deferred.pop_front();
      Task_FinishTail(next);
    }
  }
  g_finish.depth--;
  return true;
}

bool Task_Cancel(Task *task) {
  CHECK_TASK(task);
  ASSERT_MAIN_THREAD();
  if (task->completed || Task_IsCancelled(task)) return false;
  if (!task->cancel_delayed) {
    Task_Log(task, "Cancel");
    // Has to precede Task_Complete, which learns of the cancellation from the error list.
    Task_AddError(task, "Task_Error_Cancelled");
    Task_Complete(task, nullptr);
    return true;
  }
  // Posted once; later calls return true and do nothing. The task is neither completed nor marked
  // as cancelled here, so Task_IsCancelled stays false.
  if (!task->cancel_posted) {
    task->cancel_posted = true;
    Task_Log(task, "Cancel delayed");
    Task_PostCancel(task);
  }
  return true;
}

// ---- Logging -----------------------------------------------------------------------

void Task_DefaultLogOutput(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Debug_LogV(3, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

void Task_LogV(Task *task, const char *format, va_list args) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(format);
  // The default output is installed at the first message, together with its context, so a task can
  // log without any set-up.
  if (task->log.output == nullptr) {
    task->log.output_context = task;
    task->log.output = Task_DefaultLogOutput;
  }
  Class_InfoPrintV(&task->log, 0, format, args);
}

void Task_Log(Task *task, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Task_LogV(task, format, args);
  va_end(args);
}

bool Task_IsLogLevelEnabled(Task *task, int level) {
  CHECK_TASK(task);
  return Class_InfoIsLogEnabled(&task->log, level);
}

void Task_LogLevelV(Task *task, int level, const char *format, va_list args) {
  // The level is tested here only. Task_Log goes straight to Task_LogV and skips this test.
  if (Task_IsLogLevelEnabled(task, level)) Task_LogV(task, format, args);
}

void Task_LogLevel(Task *task, int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Task_LogLevelV(task, level, format, args);
  va_end(args);
}

// Passed through "%s" so that percent signs in the text are printed and not taken as format codes.
void Task_LogText(Task *task, const char *text) { Task_Log(task, "%s", text); }

// Print callback for the dictionaries made by NewLoggedDictionary, which supplies the task as the
// first argument.
void Task_PrintHook(void *task, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Task_LogV(static_cast<Task *>(task), format, args);
  va_end(args);
}

bool Task_LogArgs(Task *task) {
  CHECK_TASK(task);
  // Needs no output argument: the dump is written through the print hook attached to args.
  return Dictionary_Dump(task->args);
}

// ---- Notifications -----------------------------------------------------------------

bool Task_PostCreate(Task *task) {
  CHECK_TASK(task);
  return NotificationCenter_Fire("Task", "Create", task->header.InstanceId, nullptr);
}

// Start, End and Complete go through the delayed call with a delay of 0, while Create, Status,
// Error, Warning and Cancel use the direct one.
bool Task_PostStart(Task *task, Dictionary *payload) {
  CHECK_TASK(task);
  return NotificationCenter_FireAfterDelay("Task", "Start", task->header.InstanceId, 0, payload);
}

bool Task_PostStatus(Task *task, Dictionary *payload) {
  CHECK_TASK(task);
  return NotificationCenter_Fire("Task", "Status", task->header.InstanceId, payload);
}

bool Task_PostError(Task *task, Dictionary *payload) {
  CHECK_TASK(task);
  return NotificationCenter_Fire("Task", "Error", task->header.InstanceId, payload);
}

bool Task_PostWarning(Task *task, Dictionary *payload) {
  CHECK_TASK(task);
  return NotificationCenter_Fire("Task", "Warning", task->header.InstanceId, payload);
}

bool Task_PostCancel(Task *task) {
  CHECK_TASK(task);
  return NotificationCenter_Fire("Task", "Cancel", task->header.InstanceId, nullptr);
}

// Posted by Task_Complete before the closing actions run, so its "successful" value can still be
// changed by them.
bool Task_PostEnd(Task *task, Dictionary *payload) {
  CHECK_TASK(task);
  return NotificationCenter_FireAfterDelay("Task", "End", task->header.InstanceId, 0, payload);
}

// Posted by Task_Finish once the action's outcome is folded in, and before the completion
// callback, even when the tail is deferred.
bool Task_PostComplete(Task *task, Dictionary *payload) {
  CHECK_TASK(task);
  return NotificationCenter_FireAfterDelay("Task", "Complete", task->header.InstanceId, 0,
                                           payload);
}
