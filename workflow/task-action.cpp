// Actions, subtasks, errors and warnings, and macro resolution of tasks.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "workflow/task";

#define CHECK_TASK(task) KVT_CHECK_CLASS((task), TASK_CLASS_ID)
#define ASSERT_MAIN_THREAD()                                     \
  KVT_ASSERT(Thread_GetMainId() == Thread_GetCurrentId(), "Function not on main thread")

namespace {

// Room for what is left of an object path after its keywords, such as "a.b" in "this.status.a.b".
enum { kPathRestSize = 512 };

// Object paths that name values holding further paths are expanded again in
// their owner's context. A value that refers back to itself, directly or
// through others, would do so without end: the paths being resolved are kept
// here and a path met again fails the expansion.
constexpr size_t kMaxResolveNesting = 16;

// The entries form a stack: Task_ResolveMacro pushes a path before reading its value and pops it
// afterwards. The task is part of the entry because "this.args.x" means a different value in each
// task. The cycle flag stays set until the outermost expansion clears it.
struct ResolveState {
  std::vector<std::pair<const void *, std::string>> active;
  bool cycle = false;
};

// Shared by the expansions of all tasks and not locked, so two threads must not expand at the same
// time.
ResolveState g_resolve;

// Whether a status report must be merged by the caller: the task's own
// observer only listens between start and finish, but errors and warnings
// added before the start still count.
void Task_FireStatusChange(Task *task, Dictionary *dict) {
  // The report is posted in every case. The direct merge below is for a task that is not observing
  // and has not begun to complete; later reports are posted only.
  Task_PostStatus(task, dict);
  if (!task->observing_status && !task->completed && !task->completing)
    Task_OnStatus(task, "Task", "Status", task->header.InstanceId, dict);
}

// {"<key>": [current..., id]} without a duplicate id.
Dictionary *Task_ListWith(Task *task, const char *key, const char *id) {
  // The caller releases the returned dictionary. With "A" in the status, the id "B" gives
  // {"errors": ["A", "B"]}, and "A" again gives {"errors": ["A"]}. The status itself is not
  // touched here.
  Dictionary *dict = Dictionary_Create();
  Dictionary *list = nullptr;
  Dictionary_SetList(dict, key, nullptr, &list);
  Dictionary *current = nullptr;
  if (task->status != nullptr && Dictionary_GetList(task->status, key, &current))
    Dictionary_Merge(list, current, 0);
  if (!Dictionary_HasValue(list, id)) Dictionary_AddString(list, nullptr, id, nullptr);
  return dict;
}

// For codes without a name table: "Unknown" makes Task_AddErrorCode write the number instead.
const char *Task_UnknownName(int32_t) { return "Unknown"; }
const char *Task_PlatformErrorName(int32_t code) {
  return Platform_ErrorName(static_cast<uint32_t>(code));
}
const char *Task_JsonErrorName(int32_t code) { return Json_GetErrorName(code); }

// The result a caller receives when the subtask it asked for cannot run.
Dictionary *Task_FailedResult(Task *task) {
  // Copies the errors the status holds now, so the error that explains the failure has to be added
  // before this call. The caller releases the result.
  Dictionary *result = Dictionary_Create();
  Dictionary_SetBoolean(result, "successful", false);
  Dictionary_SetBoolean(result, "cancelled", Task_IsCancelled(task));
  Task_CopyErrors(task, nullptr, result);
  return result;
}

bool SegmentIs(const char *segment, size_t length, const char *word) {
  // The segment lies inside a longer path and has no terminator of its own. Comparing the lengths
  // first keeps "args" from matching "argsFile".
  size_t n = strlen(word);
  return length == n && strncasecmp(segment, word, n) == 0;
}

bool IsObjectPath(const char *name) {
  for (const char *word : {"this", "workflow"}) {
    // The word must fill the whole first segment: "this" and "this.args.x" are object paths, while
    // "thisFile" is an ordinary macro name.
    size_t n = strlen(word);
    if (strncasecmp(name, word, n) == 0 && (name[n] == '\0' || name[n] == '.')) return true;
  }
  return false;
}

} // namespace

// ---- Actions and subtasks ------------------------------------------------------------

bool Task_RunAction(Task *task, const char *argument, void *user, TaskActionFunc fn) {
  return Task_RunActionEx(task, argument, nullptr, user, fn);
}

// The argument's kind decides what runs. A string names a subtask; a dictionary names one in
// "action" and passes its other entries as extra arguments. {"action": "Copy", "to": "x"} runs
// "Copy" with {"to": "x"}. In all other cases, an absent argument included, fn is called at once,
// and only then is the given result used.
bool Task_RunActionEx(Task *task, const char *argument, Dictionary *result, void *user,
                      TaskActionFunc fn) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(argument);
  KVT_CHECK_POINTER(fn);
  ASSERT_MAIN_THREAD();
  Task_LogLevel(task, 0, "Running subaction %s", argument);
  DictionaryItem *item = nullptr;
  if (Dictionary_FindItem(task->args, argument, nullptr, &item)) {
    int32_t kind = Dictionary_ItemGetKind(task->args, item);
    if (kind == DICTIONARY_KIND_STRING) {
      const char *name = nullptr;
      Dictionary_ItemGetString(task->args, item, &name);
      // The text belongs to the task's arguments; the copy stays valid whatever happens to them
      // while the subtask is set up and run.
      std::string copy = name != nullptr ? name : "";
      return Task_RunSubTask(task, copy.c_str(), nullptr, user, fn);
    }
    Dictionary *child = nullptr;
    if (kind == DICTIONARY_KIND_DICTIONARY && Dictionary_ItemGetChild(task->args, item, &child)) {
      // Works on a copy, because "action" is removed below and the task's own arguments must keep
      // it for the next run.
      Dictionary *extra = Dictionary_Create();
      Dictionary_Merge(extra, child, DICTIONARY_MERGE_OVERWRITE);
      const char *action = nullptr;
      if (Dictionary_GetString(extra, "action", &action)) {
        // Copied before the removal, since the pointer leads into the entry that is about to go.
        std::string name = action;
        Dictionary_Remove(extra, "action");
        Task_RunSubTask(task, name.c_str(), extra, user, fn);
        // Released as soon as the call returns, although the subtask may still be running.
        Dictionary_Release(&extra);
        return true;
      }
      Dictionary_Release(&extra);
    }
  }
  // Nothing to run counts as done, so a caller can continue its work in fn without asking whether
  // the action exists.
  fn(task, user, result);
  return true;
}

// Whether the task or one of its ancestors is named "unload".
static bool Task_IsInsideUnload(Task *task) {
  for (Task *at = task; at != nullptr; at = at->parent)
    if (String_EqualsIgnoreCase(at->name, "unload")) return true;
  return false;
}

// Each way through calls fn or hands it to the subtask as its completion callback. A skipped,
// cancelled or shut-down subtask gives fn a null result, one that cannot be created gives a failed
// result. Those calls happen before this function returns, so a caller must have its own state
// ready beforehand.
bool Task_RunSubTask(Task *task, const char *name, Dictionary *extra_args, void *user,
                     TaskActionFunc fn) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(fn);
  ASSERT_MAIN_THREAD();
  char expanded[TASK_NAME_SIZE];
  if (task->workflow != nullptr)
    Workflow_Expand(task->workflow, name, expanded, sizeof(expanded));
  else
    String_Copy(expanded, name, sizeof(expanded));
  size_t length = strlen(expanded);
  // A trailing "?" marks the subtask as optional: "Cleanup?" runs "Cleanup" if the workflow has it
  // and is otherwise skipped without an error. The test follows the expansion, so the mark may
  // also come from a macro. The length check guards the index for an empty name.
  if (length > 0 && expanded[length - 1] == '?') {
    expanded[length - 1] = '\0';
    if (task->workflow == nullptr || !Workflow_HasTask(task->workflow, expanded)) {
      Task_Log(task, "Skipping subtask %s", expanded);
      fn(task, user, nullptr);
      return true;
    }
  }
  Task_Log(task, "Running subtask %s", expanded);
  // Tested before the subtask is created. No error is added here, unlike in the shutdown case
  // below.
  if (Task_IsCancelled(task)) {
    Task_Log(task, "Cancelled subtask %s", expanded);
    fn(task, user, nullptr);
    return true;
  }
  // Tasks below one named "unload" may still start subtasks during a shutdown; without the
  // exception the unload work itself would be stopped.
  if (WorkflowApp_IsShuttingDown() && !Task_IsInsideUnload(task)) {
    Task_Log(task, "Shutdown prevented subtask from running (%s)", expanded);
    Task_AddError(task, "Task_Error_Cancelled");
    fn(task, user, nullptr);
    return true;
  }
  Task *subtask = nullptr;
  if (task->workflow == nullptr ||
      !Workflow_CreateTask(task->workflow, expanded, extra_args, task, &subtask)) {
    // The caller learns of the failure through the result as well, so that a
    // task whose outcome names a missing task never completes as a success.
    Task_AddError(task, "Task_Error_MissingSubTask");
    // Built after the error was added, so that it carries the id. If "ignoreError" dropped the id,
    // "successful" is still false.
    Dictionary *failed = Task_FailedResult(task);
    fn(task, user, failed);
    Dictionary_Release(&failed);
    return true;
  }
  // The callback has to be set before the start, because a subtask can complete inside Task_Start,
  // as the shortcut tasks do in their start observer. The subtask is not touched after the start
  // for the same reason.
  Task_SetCompleteCallback(subtask, user, fn);
  Task_Start(subtask);
  return true;
}

// Passed as fn when the subtask's outcome is to be the task's own: its result completes the task.
bool Task_CompleteCallback(Task *task, void *, Dictionary *result) {
  return Task_Complete(task, result);
}

static bool Task_ScriptActionDone(Task *task, void *user, Dictionary *result) {
  return Task_OnScriptActionComplete(task, user, result);
}

bool Task_RunActionWithScriptCallback(Task *task, const char *argument, const char *callback_id) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(argument);
  InteropCallback *callback = nullptr;
  // The callback travels as the user pointer and is released in Task_OnScriptActionComplete. If it
  // cannot be created, the action is not run at all.
  if (!Interop_CreateCallback(callback_id, task, Interop_QueueNotification, &callback))
    return false;
  return Task_RunAction(task, argument, callback, Task_ScriptActionDone);
}

bool Task_OnScriptActionComplete(Task *task, void *user, Dictionary *result) {
  CHECK_TASK(task);
  InteropCallback *callback = static_cast<InteropCallback *>(user);
  KVT_CHECK_POINTER(callback);
  Dictionary *message = Dictionary_Create();
  Dictionary_SetString(message, "callbackId", Interop_GetCallbackId(callback));
  Dictionary_SetString(message, "type", "Task");
  Dictionary_SetString(message, "sender", task->header.InstanceId);
  // The message has an "info" dictionary even when the result is null; it is then empty. It
  // belongs to the message and is not released by itself.
  Dictionary *info = nullptr;
  Dictionary_SetDictionary(message, "info", nullptr, &info);
  if (result != nullptr) Dictionary_Merge(info, result, DICTIONARY_MERGE_OVERWRITE);
  Interop_CallCallback(callback, message);
  Dictionary_Release(&message);
  // Ends the ownership taken over from Task_RunActionWithScriptCallback, so this function may run
  // only once for each callback.
  Interop_ReleaseCallback(&callback);
  return true;
}

// ---- Errors and warnings -------------------------------------------------------------

bool Task_AddError(Task *task, const char *id) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(id);
  char expanded[TASK_TEXT_SIZE];
  String_Copy(expanded, id, sizeof(expanded));
  Task_ExpandMacros(task, expanded, sizeof(expanded));
  bool ignored = false;
  Dictionary *ignore_list = nullptr;
  // "ignoreError" is either a boolean for all errors or a list of ids. The ids are compared with
  // the expanded text, so a list has to hold the id as it reads after its macros are resolved. An
  // ignored error is logged but reaches neither the status nor the error observers.
  if (!Task_GetArgBool(task, "ignoreError", &ignored) &&
      Dictionary_GetList(task->args, "ignoreError", &ignore_list))
    ignored = Dictionary_HasValue(ignore_list, expanded);
  Task_Log(task, "Error - %s%s", expanded, ignored ? " (Ignored)" : "");
  if (ignored) return true;
  Dictionary *dict = Task_ListWith(task, "errors", expanded);
  Task_FireStatusChange(task, dict);
  // Added only after the status report: the error notification carries the message along with the
  // list, while the status gets the list alone.
  Dictionary_SetString(dict, "message", expanded);
  Task_PostError(task, dict);
  Dictionary_Release(&dict);
  return true;
}

bool Task_AddErrorFromMap(Task *task, int32_t code, const char *default_id) {
  CHECK_TASK(task);
  Dictionary *map = nullptr;
  if (Dictionary_GetDictionary(task->args, "errorMap", &map)) {
    char key[16];
    // The map's keys are decimal codes, as in {"5": "Disk_Full"}: code 5 adds "Disk_Full" in place
    // of the default id. Sixteen characters hold the longest key, "-2147483648".
    String_Format(key, sizeof(key), "%d", code);
    const char *id = nullptr;
    if (Dictionary_GetString(map, key, &id)) {
      std::string copy = id;
      return Task_AddError(task, copy.c_str());
    }
  }
  // A map that does not name the code must not swallow the failure.
  if (default_id != nullptr) Task_AddError(task, default_id);
  return true;
}

bool Task_AddErrorCode(Task *task, const char *prefix, int32_t code,
                       const char *(*name_function)(int32_t)) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(prefix);
  KVT_CHECK_POINTER(name_function);
  const char *name = name_function(code);
  char id[TASK_TEXT_SIZE];
  // Codes without a usable name keep their number: prefix "WebGet_Error" with code 987 and
  // Task_UnknownName gives "WebGet_Error_987". A named code gives the prefix, an underscore and
  // the name.
  if (name == nullptr || strcmp(name, "Unknown") == 0 || strcmp(name, "None") == 0)
    String_Format(id, sizeof(id), "%s_%d", prefix, code);
  else
    String_Format(id, sizeof(id), "%s_%s", prefix, name);
  return Task_AddError(task, id);
}

bool Task_AddRequestError(Task *task, int32_t code, int32_t extended_code) {
  CHECK_TASK(task);
  // The reader and transfer error names belong to modules this engine does
  // not link; their codes stand in decimal.
  switch (code) {
  // The extended code alone is reported here; the request code itself does not appear.
  case 964:
    return Task_AddErrorCode(task, "Platform_Error", extended_code, Task_PlatformErrorName);
  case 987:
    Task_AddErrorCode(task, "Json_Error", extended_code, Task_JsonErrorName);
    return Task_AddErrorCode(task, "WebGet_Error", code, Task_UnknownName);
  // Two errors are added, the detail first: extended code 5 gives "Xml_Error_5" and then
  // "WebGet_Error_992".
  case 992:
    Task_AddErrorCode(task, "Xml_Error", extended_code, Task_UnknownName);
    return Task_AddErrorCode(task, "WebGet_Error", code, Task_UnknownName);
  default:
    return Task_AddErrorCode(task, "WebGet_Error", code, Task_UnknownName);
  }
}

static bool Task_AddEach(Task *task, Dictionary *dict, const char *key, bool errors) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(dict);
  Dictionary *list = nullptr;
  if (!Dictionary_GetList(dict, key, &list)) return true;
  // The ids are collected before the first one is added. Adding changes the task's status, and the
  // dictionary given may be that status, whose list must not change during the walk. Entries that
  // are not text are left out.
  std::vector<std::string> ids;
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(list, &item); item != nullptr; Dictionary_ItemGetNext(list, item, &item)) {
    const char *text = nullptr;
    if (Dictionary_ItemGetString(list, item, &text)) ids.emplace_back(text);
  }
  // Each id takes the full way of a new one: macros are expanded, "ignoreError" applies to errors,
  // and an id already in the status is not listed twice.
  for (const std::string &id : ids)
    errors ? Task_AddError(task, id.c_str()) : Task_AddWarning(task, id.c_str());
  return true;
}

bool Task_AddErrors(Task *task, Dictionary *dict) { return Task_AddEach(task, dict, "errors", true); }

bool Task_AddWarnings(Task *task, Dictionary *dict) {
  return Task_AddEach(task, dict, "warnings", false);
}

static bool Task_ListHas(Task *task, const char *key, const char *id) {
  CHECK_TASK(task);
  Dictionary *list = nullptr;
  if (task->status == nullptr || !Dictionary_GetList(task->status, key, &list)) return false;
  // A null id asks whether the list has any entry at all.
  if (id == nullptr) return Dictionary_GetCount(list) > 0;
  return Dictionary_HasValue(list, id);
}

bool Task_HasError(Task *task, const char *id) { return Task_ListHas(task, "errors", id); }
bool Task_HasWarning(Task *task, const char *id) { return Task_ListHas(task, "warnings", id); }

static int32_t Task_ListCount(Task *task, const char *key) {
  CHECK_TASK(task);
  Dictionary *list = nullptr;
  if (task->status == nullptr || !Dictionary_GetList(task->status, key, &list)) return 0;
  return Dictionary_GetCount(list);
}

int32_t Task_GetErrorCount(Task *task) { return Task_ListCount(task, "errors"); }
int32_t Task_GetWarningCount(Task *task) { return Task_ListCount(task, "warnings"); }

static const char *Task_ListGet(Task *task, const char *key, int32_t index) {
  CHECK_TASK(task);
  Dictionary *list = nullptr;
  if (task->status == nullptr || !Dictionary_GetList(task->status, key, &list)) return nullptr;
  char path[32];
  // The index becomes a path into the list, so 2 reads "[2]"; an index that finds no text gives
  // null.
  String_Format(path, sizeof(path), "[%d]", index);
  const char *text = nullptr;
  if (!Dictionary_GetStringPath(list, path, &text)) return nullptr;
  return text;
}

const char *Task_GetError(Task *task, int32_t index) { return Task_ListGet(task, "errors", index); }
const char *Task_GetWarning(Task *task, int32_t index) {
  return Task_ListGet(task, "warnings", index);
}

static bool Task_ClearList(Task *task, const char *key, bool errors) {
  CHECK_TASK(task);
  // The status is not emptied in place. A report with an empty list goes the same way as an added
  // error or warning, so observers hear of the clearing too. It carries no "message".
  Dictionary *dict = Dictionary_Create();
  Dictionary_SetList(dict, key, nullptr, nullptr);
  Task_FireStatusChange(task, dict);
  errors ? Task_PostError(task, dict) : Task_PostWarning(task, dict);
  Dictionary_Release(&dict);
  return true;
}

bool Task_ClearErrors(Task *task) { return Task_ClearList(task, "errors", true); }
bool Task_ClearWarnings(Task *task) { return Task_ClearList(task, "warnings", false); }

bool Task_AddWarning(Task *task, const char *id) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(id);
  char expanded[TASK_TEXT_SIZE];
  String_Copy(expanded, id, sizeof(expanded));
  Task_ExpandMacros(task, expanded, sizeof(expanded));
  Task_Log(task, "Warning - %s", expanded);
  Dictionary *dict = Task_ListWith(task, "warnings", expanded);
  Task_FireStatusChange(task, dict);
  Dictionary_Release(&dict);
  // Unlike an error notification, this one holds only the message and not the whole list, hence
  // the second dictionary.
  Dictionary *message = Dictionary_Create();
  Dictionary_SetString(message, "message", expanded);
  Task_PostWarning(task, message);
  Dictionary_Release(&message);
  return true;
}

static bool Task_CopyList(Task *task, Dictionary *source, Dictionary *target, const char *key) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(target);
  // A null source stands for the task's own status. If there is no such list, the target is left
  // as it is.
  if (source == nullptr) source = task->status;
  Dictionary *list = nullptr;
  if (source == nullptr || !Dictionary_GetList(source, key, &list)) return true;
  Dictionary *copy = nullptr;
  Dictionary_SetList(target, key, nullptr, &copy);
  if (Dictionary_GetCount(list) > 0) {
    // Cleared first, so that the source's entries replace those already in the target instead of
    // joining them.
    Dictionary_Clear(copy);
    Dictionary_Merge(copy, list, 0);
  }
  return true;
}

bool Task_CopyErrors(Task *task, Dictionary *source, Dictionary *target) {
  return Task_CopyList(task, source, target, "errors");
}

bool Task_CopyWarnings(Task *task, Dictionary *source, Dictionary *target) {
  return Task_CopyList(task, source, target, "warnings");
}

// ---- Macros and object paths ---------------------------------------------------------

static void Task_LogPathFailure(Task *task, const char *text) {
  Task_Log(task, "Path could not be evaluated to an object (%s)", text);
}

// Walks the dotted keywords from object to object and stops at the first segment that is not one,
// leaving *text and *segment_end on it. "this.parent.args.file" goes from the task to its parent
// and on to the parent's arguments, and stops at "file" with the parent as the previous object. If
// there are only keywords, *segment_end is not written, so callers set it to null beforehand.
// False means that a task or workflow on the way does not exist.
bool Task_EvaluatePath(Task *task, const char **text, const char **segment_end, int32_t *kind,
                       void **object, int32_t *previous_kind, void **previous_object) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(*text);
  KVT_CHECK_POINTER(segment_end);
  KVT_CHECK_POINTER(kind);
  KVT_CHECK_POINTER(object);
  KVT_CHECK_POINTER(previous_kind);
  KVT_CHECK_POINTER(previous_object);
  const char *whole = *text;
  const char *p = whole;
  while (*p == '{') p++;
  *kind = TASK_PATH_NONE;
  *object = nullptr;
  *previous_kind = TASK_PATH_NONE;
  *previous_object = nullptr;
  // Remembers one step back. Task_ResolvePathValue needs it to tell which task a dictionary of
  // arguments belongs to.
  auto move_to = [&](int32_t new_kind, void *new_object) {
    *previous_kind = *kind;
    *previous_object = *object;
    *kind = new_kind;
    *object = new_object;
  };
  while (*p != '\0') {
    const char *end = strchr(p, '.');
    if (end == nullptr) end = p + strlen(p);
    size_t length = static_cast<size_t>(end - p);
    // A keyword that does not apply where it stands is stepped over and leaves the object
    // unchanged: "this.this.name" reads like "this.name".
    bool keyword = true;
    if (SegmentIs(p, length, "this")) {
      if (*kind == TASK_PATH_NONE) move_to(TASK_PATH_TASK, task);
    } else if (SegmentIs(p, length, "workflow")) {
      // At the start of a path this is the workflow of the asking task; after a task, it is that
      // task's own.
      if (*kind == TASK_PATH_NONE || *kind == TASK_PATH_TASK) {
        Task *owner = *kind == TASK_PATH_TASK ? static_cast<Task *>(*object) : task;
        if (owner->workflow == nullptr) {
          Task_LogPathFailure(task, whole);
          return false;
        }
        move_to(TASK_PATH_WORKFLOW, owner->workflow);
      }
    } else if (SegmentIs(p, length, "parent")) {
      if (*kind == TASK_PATH_TASK) {
        Task *parent = static_cast<Task *>(*object)->parent;
        if (parent == nullptr) {
          Task_LogPathFailure(task, whole);
          return false;
        }
        move_to(TASK_PATH_TASK, parent);
      }
    } else if (length > 7 && strncasecmp(p, "parent:", 7) == 0) {
      // Seven is the length of "parent:", and the segment must be longer, so a name has to follow
      // the colon.
      if (*kind == TASK_PATH_TASK && static_cast<Task *>(*object)->workflow != nullptr) {
        std::string wanted(p + 7, length - 7);
        Task *found = nullptr;
        // Starts at the parent, so a task never finds itself; the nearest ancestor of that name
        // wins, whatever its case.
        for (Task *at = static_cast<Task *>(*object)->parent; at != nullptr; at = at->parent)
          if (String_EqualsIgnoreCase(at->name, wanted.c_str())) {
            found = at;
            break;
          }
        if (found == nullptr) {
          Task_LogPathFailure(task, whole);
          return false;
        }
        move_to(TASK_PATH_TASK, found);
      }
    } else if (SegmentIs(p, length, "args")) {
      // With no object before it, "args" is an ordinary name and ends the walk, as "status" does
      // below.
      if (*kind == TASK_PATH_TASK)
        move_to(TASK_PATH_DICTIONARY, static_cast<Task *>(*object)->args);
      else if (*kind == TASK_PATH_NONE)
        keyword = false;
    } else if (SegmentIs(p, length, "status")) {
      if (*kind == TASK_PATH_TASK)
        move_to(TASK_PATH_DICTIONARY, Task_GetStatus(static_cast<Task *>(*object)));
      else if (*kind == TASK_PATH_WORKFLOW)
        move_to(TASK_PATH_DICTIONARY, Workflow_GetStatus(static_cast<Workflow *>(*object)));
      else if (*kind == TASK_PATH_NONE)
        keyword = false;
    } else {
      keyword = false;
    }
    if (!keyword) {
      *text = p;
      *segment_end = end;
      return true;
    }
    // Steps over the dot, if there is one; a path that ends in a dot therefore ends the walk
    // normally.
    p = *end == '.' ? end + 1 : end;
  }
  return true;
}

bool Task_ResolveObjectPath(Task *task, const char *path, int32_t *kind, void **object) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(kind);
  KVT_CHECK_POINTER(object);
  const char *text = path;
  const char *end = nullptr;
  int32_t previous_kind = 0;
  void *previous = nullptr;
  if (!Task_EvaluatePath(task, &text, &end, kind, object, &previous_kind, &previous)) return false;
  // Any object reached is enough, and a name left after it is ignored: "this.args.file" gives the
  // dictionary of arguments, not the value of "file". A path that starts with no keyword fails.
  return *kind != TASK_PATH_NONE;
}

bool Task_FindMacro(Task *task, const char *name, const char *, char *out, int32_t out_size) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(out);
  // The nearest task is asked first, so a task's macro hides one of the same name further up.
  for (Task *at = task; at != nullptr; at = at->parent) {
    const char *text = nullptr;
    if (at->macros != nullptr && Dictionary_GetText(at->macros, name, &text, nullptr)) {
      String_Copy(out, text, out_size);
      return true;
    }
  }
  return false;
}

static bool Task_ExpandWith(Task *task, char *buffer, int32_t size, Dictionary *dict, bool answer);

// The value of an object path, told to the expansion that asked as an
// answer expanded in its own task's context or as data. 0: no object path
// value; 1: answered; -1: failed.
static int Task_ResolvePathValue(Task *task, const char *path, char *out, int32_t out_size) {
  const char *text = path;
  const char *end = nullptr;
  int32_t kind = 0;
  int32_t previous_kind = 0;
  void *object = nullptr;
  void *previous = nullptr;
  // A path that leads nowhere counts as no value, so the caller goes on to look for an ordinary
  // macro of that name.
  if (!Task_EvaluatePath(task, &text, &end, &kind, &object, &previous_kind, &previous)) return 0;
  // A path such as "this.parent" names an object, which has no text; the macro fails without a
  // further look-up.
  if (end == nullptr) return -1; // only keywords: nothing to read
  char rest[kPathRestSize];
  String_Copy(rest, text, sizeof(rest));
  bool found = false;
  if (kind == TASK_PATH_DICTIONARY) {
    Dictionary *dict = static_cast<Dictionary *>(object);
    Dictionary *level = nullptr;
    DictionaryItem *item = nullptr;
    bool hit = Dictionary_FindPath(dict, rest, &level, &item);
    if (!hit && rest[0] != '\0') {
      // The exact spelling is tried first, then the one with a small first letter: "FileName" also
      // finds "fileName".
      rest[0] = static_cast<char>(tolower(static_cast<unsigned char>(rest[0])));
      hit = Dictionary_FindPath(dict, rest, &level, &item);
    }
    const char *value = nullptr;
    if (hit && Dictionary_ItemGetText(level, item, &value, nullptr)) {
      String_Copy(out, value, out_size);
      found = true;
    }
  } else if (kind == TASK_PATH_TASK) {
    Task *target = static_cast<Task *>(object);
    if (String_EqualsIgnoreCase(rest, "name")) {
      String_Copy(out, target->name, out_size);
      return 1;
    }
    // The property is asked of the task the path led to, which need not be the one being expanded.
    // If that task has no callback, or it answers false, the result is 0.
    void *user = nullptr;
    TaskPropertyFunc fn = nullptr;
    if (Task_GetPropertyCallback(target, &user, &fn) && fn(target, user, rest, out, out_size))
      return 1;
  }
  // A name read from a workflow object also ends here, as with "workflow.name": Task_ResolveMacro
  // then passes the whole path on as a macro name.
  if (!found) return 0;
  // Arguments are the document author's text: expanded once more, in their
  // own task's context. A status holds what tasks read from outside
  // (documents, servers, files): data, copied as text.
  if (previous_kind == TASK_PATH_TASK && object == static_cast<Task *>(previous)->args)
    return Task_ExpandWith(static_cast<Task *>(previous), out, out_size, nullptr, true) ? 1 : -1;
  // Reached for values out of a task's or a workflow's status; arguments have returned above.
  String_AnswerIsData();
  return 1;
}

bool Task_ResolveMacro(void *context, const char *name, const char *arguments, char *out,
                       int32_t out_size) {
  Task *task = static_cast<Task *>(context);
  CHECK_TASK(task);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(out);
  if (IsObjectPath(name)) {
    // A colon belongs to the path ("parent:" and a name), not to arguments.
    std::string path = name;
    // Joins what was split at the colon: the name "this.parent" with the arguments "Main.args.x"
    // becomes "this.parent:Main.args.x" again.
    if (arguments != nullptr) path += std::string(":") + arguments;
    bool seen = false;
    for (const auto &entry : g_resolve.active)
      if (entry.first == task && entry.second == path) seen = true;
    // If argument a refers to "this.args.b" and b to "this.args.a", the second request for a is
    // found on the stack. The limit also ends chains that never repeat a path: with 16 paths open,
    // another one fails. Only the first failure is logged, since the outer levels fail after it.
    if (seen || g_resolve.active.size() >= kMaxResolveNesting) {
      if (!g_resolve.cycle) Task_Log(task, "Macro refers back to itself (%s)", path.c_str());
      g_resolve.cycle = true;
      return false;
    }
    // The path stays on the stack just while its value is read, which includes any nested
    // expansion. Using the same path twice side by side in one text is therefore no cycle.
    g_resolve.active.emplace_back(task, path);
    int answer = Task_ResolvePathValue(task, path.c_str(), out, out_size);
    g_resolve.active.pop_back();
    // Only 0 goes on to the look-ups below; a failed path must not be answered by a macro that
    // happens to have the same name.
    if (answer == 1) return true;
    if (answer == -1) return false;
  }
  // The macros of the task and its ancestors come before the workflow's. The application is asked
  // directly only for a task without a workflow.
  if (Task_FindMacro(task, name, arguments, out, out_size)) return true;
  if (task->workflow != nullptr)
    return Workflow_ResolveMacro(task->workflow, name, arguments, out, out_size);
  return WorkflowApp_ResolveMacro(nullptr, name, arguments, out, out_size);
}

// A cycle found anywhere below makes the whole expansion fail. An answer is
// the value a macro of another expansion resolves to; that expansion takes it
// as it stands.
static bool Task_ExpandWith(Task *task, char *buffer, int32_t size, Dictionary *dict, bool answer) {
  // An empty stack means that no path is being resolved, so this call was not made from within
  // another expansion. Only such a call resets the flag; a nested one has to leave it set so that
  // the levels above fail too.
  bool outermost = g_resolve.active.empty();
  if (outermost) g_resolve.cycle = false;
  bool ok = false;
  if (dict != nullptr)
    ok = String_ExpandDictionary(dict, task, Task_ResolveMacro);
  else if (answer)
    ok = String_ExpandAnswer(buffer, size, task, Task_ResolveMacro) == STRING_EXPAND_OK;
  else
    ok = String_Expand(buffer, size, task, Task_ResolveMacro);
  // The flag overrules the expander's own result, which may be a success although a macro inside
  // hit the cycle.
  if (g_resolve.cycle) ok = false;
  // Cleared again, so that a cycle in one text does not count against the next.
  if (outermost) g_resolve.cycle = false;
  return ok;
}

bool Task_ExpandMacros(Task *task, char *buffer, int32_t size) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(buffer);
  // The text is expanded in place, and the result has to fit the same buffer.
  return Task_ExpandWith(task, buffer, size, nullptr, false);
}

bool Task_ExpandDictionary(Task *task, Dictionary *dict) {
  CHECK_TASK(task);
  KVT_CHECK_POINTER(dict);
  // With a dictionary given, the buffer and its size are not used.
  return Task_ExpandWith(task, nullptr, 0, dict, false);
}
