/*
 * Loads and unloads native interop libraries as workflow tasks. Loading spans several passes of
 * the main loop: the start observer reads the arguments, starts an asynchronous signature check
 * and adds a process observer, OnPass drives the check, and OnChecked loads the library, passes
 * its options, fires the notifications and completes the task. Completion, like deletion, ends in
 * StopPolling, and the polling flag lets both call it. Unloading does its work in a single call,
 * announcing the removal of the task handlers before the library itself is removed.
 */
#include "workflow/interopt.h"

#include <cstdio>
#include <cstring>

#include "core/authasync.h"
#include "core/certstorei.h"
#include "core/certstorelist.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/executable.h"
#include "core/interop.h"
#include "core/str.h"
#include "workflow/taskwebrequest.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "workflow/interopt";

namespace {

// "name" then "path", both required and expanded; a value that does not fit
// is refused rather than acted on cut.
bool ReadNameAndPath(Task *task, char *name, char *path) {
  // Checked in this order, so when both are absent the task fails on "name" and "path" is not
  // reported.
  for (const char *key : {"name", "path"})
    if (!Task_HasArg(task, key)) {
      TaskLib_FailMissing(task, key);
      return false;
    }
  // The sizes count the terminator: a name of 119 characters fits the 120 bytes, one of 120 does
  // not.
  if (!Task_GetArgString(task, "name", name, INTEROPTASK_NAME_SIZE) ||
      !Task_GetArgString(task, "path", path, INTEROPTASK_PATH_SIZE)) {
    Task_Log(task, "\"name\" or \"path\" argument is not usable");
    TaskLib_Fail(task, "Task_Error_InvalidArg");
    return false;
  }
  return true;
}

// The sender is the handler's instance id, not the task's. The dictionary is made for this one
// notification and released once the observers have been called.
void FireOutcome(const char *type, const char *notification, const char *sender, bool successful,
                 const char *name, const char *path) {
  Dictionary *info = Dictionary_Create();
  Dictionary_SetBoolean(info, "successful", successful);
  Dictionary_SetString(info, "name", name);
  Dictionary_SetString(info, "path", path);
  NotificationCenter_Fire(type, notification, sender, info);
  Dictionary_Release(&info);
}

// Addressed to the workflow that owns the task, so observers of that instance can add or drop the
// library's task types. A task without a workflow fires with a NULL sender.
void FireTaskHandlers(Task *task, const char *notification, const char *name) {
  Workflow *workflow = Task_GetWorkflow(task);
  Dictionary *info = Dictionary_Create();
  Dictionary_SetString(info, "interop", name);
  Dictionary_SetBoolean(info, "canRemote", false);
  NotificationCenter_Fire("Workflow", notification,
                          workflow != nullptr ? workflow->header.InstanceId : nullptr, info);
  Dictionary_Release(&info);
}

// Every argument but "name", "type" and "path" becomes the option "name.key".
void PassOptions(InteropLoadTask *load, InteropLibrary *library) {
  // Works on a library that is already loaded, and runs before RegisterTaskHandlers is fired, so
  // the options are set by the time the workflow hears of the new types. An argument that cannot
  // be turned into an option is skipped without failing the task.
  Task *task = load->task;
  Dictionary *args = Task_GetArgs(task);
  char *value = static_cast<char *>(KVT_ALLOC(INTEROPTASK_OPTION_VALUE_SIZE, 0));
  DictionaryItem *item = nullptr;
  for (bool more = Dictionary_GetFirstItem(args, &item); more && item != nullptr;
       more = Dictionary_ItemGetNext(args, item, &item)) {
    const char *key = nullptr;
    // The match ignores case, so "Path" is held back just like "path".
    if (!Dictionary_ItemGetKey(args, item, &key) || key == nullptr ||
        String_MatchWildcardListIgnoreCase(key, "name;type;path"))
      continue;
    char option[INTEROPTASK_OPTION_KEY_SIZE];
    int written = snprintf(option, sizeof(option), "%s.%s", load->name, key);
    // snprintf returns the full length it needed, so a result of 128 or more means the key was
    // cut. With a name of 119 characters and the dot, 7 are left for the key: 119 + 1 + 7 = 127
    // fits, while an 8-character key gives 128 and is skipped.
    if (written < 0 || written >= static_cast<int>(sizeof(option))) continue;
    if (!Task_GetArgString(task, key, value, INTEROPTASK_OPTION_VALUE_SIZE)) continue;
    Interop_SetLibraryOption(library, option, value);
  }
  KVT_FREE(value);
}

// Ends the task whatever the check answered. The library is loaded only on a positive answer, and
// a refused check and a failed load leave different errors. The "Load" notification goes out
// before Task_Complete, so its observers run while the task is still open.
void OnChecked(AuthenticateAsync *, void *user, bool trusted) {
  InteropLoadTask *load = TaskLib_As<InteropLoadTask>(user, INTEROPLOADTASK_CLASS_ID);
  Task *task = load->task;
  bool loaded = false;
  if (trusted) {
    InteropLibrary *library = Interop_LoadLibrary(load->path);
    loaded = library != nullptr;
    if (loaded)
      PassOptions(load, library);
    else
      Task_AddError(task, "Interop_Error_Load");
  } else {
    Task_AddError(task, "Interop_Error_Authenticate");
  }
  FireOutcome("Interop", "Load", load->header.InstanceId, loaded, load->name, load->path);
  FireTaskHandlers(task, "RegisterTaskHandlers", load->name);
  Task_Complete(task, nullptr);
}

// Called once per pass of the main loop while polling is set, and gives the check its turn on the
// main thread.
bool OnPass(void *user, const char *, const char *, const char *, Dictionary *) {
  AuthenticateAsync_Process(TaskLib_As<InteropLoadTask>(user, INTEROPLOADTASK_CLASS_ID)->authenticator);
  return true;
}

void StopPolling(InteropLoadTask *load) {
  // Completion and deletion both come here, so the second call must find nothing to do.
  if (!load->polling) return;
  load->polling = false;
  // Must name the same instance, user pointer and function as the add in the start observer, or
  // the observer would stay behind with a dangling handler.
  NotificationCenter_RemoveProcessObserver(load->task->header.InstanceId, load, OnPass);
}

// A completed task, cancelled or not, hears no more of its check.
bool OnOwnComplete(void *user, const char *, const char *, const char *, Dictionary *) {
  StopPolling(TaskLib_As<InteropLoadTask>(user, INTEROPLOADTASK_CLASS_ID));
  return true;
}

} // namespace

void *InteropLoadTask_Create(Task *task) {
  InteropLoadTask *load = TASKLIB_CREATE(InteropLoadTask, INTEROPLOADTASK_CLASS_ID,
                                         InteropLoadTask_Delete, task, InteropLoadTask_OnTaskStart);
  // Made here rather than at start, so deleting a task that never started has an authenticator to
  // release too.
  load->authenticator = AuthenticateAsync_Create();
  Task_SetDefaultStore(task, "null");
  NotificationCenter_AddInstanceObserver("Task", "Complete", task->header.InstanceId, load,
                                         OnOwnComplete);
  return load;
}

// Takes the address of the handler pointer. The observers go first because both carry the handler
// as their user pointer, and the handler's memory goes last. The task must still exist, since its
// instance id is needed to remove them.
void InteropLoadTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  InteropLoadTask *load =
      TaskLib_As<InteropLoadTask>(*static_cast<void **>(handler_address), INTEROPLOADTASK_CLASS_ID);
  StopPolling(load);
  NotificationCenter_RemoveInstanceObserver("Task", "Complete", load->task->header.InstanceId, load,
                                            OnOwnComplete);
  // Waits for a check still running on its thread before anything is freed.
  AuthenticateAsync_Release(&load->authenticator);
  TaskLib_DeleteHandler(handler_address, INTEROPLOADTASK_CLASS_ID, InteropLoadTask_OnTaskStart);
}

bool InteropLoadTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                 Dictionary *) {
  InteropLoadTask *load = TaskLib_As<InteropLoadTask>(user, INTEROPLOADTASK_CLASS_ID);
  Task *task = load->task;
  // ReadNameAndPath has already failed the task, so there is nothing left to do but return.
  if (!ReadNameAndPath(task, load->name, load->path)) return true;
  // A "store" argument makes the check use the task's own certificate stores; without one the
  // application's interop store is used.
  CertStore *store = Task_HasArg(task, "store")
                         ? CertStoreList_GetCertStore(Task_GetCertStores(task))
                         : WorkflowApp_GetInteropCertStore();
  char version[INTEROPTASK_NAME_SIZE] = "";
  // The version serves the log line only. When it cannot be read the text is emptied and the load
  // goes on.
  if (!Executable_GetFileVersion(load->path, version, sizeof(version))) version[0] = '\0';
  Task_Log(task, "Loading interop library (%s) (v%s)", load->path, version);
  AuthenticateAsync_SetPath(load->authenticator, load->path);
  AuthenticateAsync_SetCompleteCallback(load->authenticator, load, OnChecked);
  AuthenticateAsync_SetCertStore(load->authenticator, store);
  if (store != nullptr) CertStore_Release(&store); // both getters hand out a reference
  // The flag is set together with the observer, since StopPolling trusts it to know whether there
  // is one to remove. Path, callback and store are all in place before the check starts.
  load->polling = true;
  NotificationCenter_AddProcessObserver(task->header.InstanceId, load, OnPass);
  AuthenticateAsync_Start(load->authenticator);
  return true;
}

// ---- InteropUnload ---------------------------------------------------------------------------

void *InteropUnloadTask_Create(Task *task) {
  return TASKLIB_CREATE(InteropUnloadTask, INTEROPUNLOADTASK_CLASS_ID, InteropUnloadTask_Delete,
                        task, InteropUnloadTask_OnTaskStart);
}

void InteropUnloadTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, INTEROPUNLOADTASK_CLASS_ID, InteropUnloadTask_OnTaskStart);
}

bool InteropUnloadTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                   Dictionary *) {
  KVT_CHECK_CLASS(user, INTEROPUNLOADTASK_CLASS_ID);
  InteropUnloadTask *unload = static_cast<InteropUnloadTask *>(user);
  Task *task = unload->task;
  if (!ReadNameAndPath(task, unload->name, unload->path)) return true;
  // Fired before the library is removed, so the workflow can let go of the task types while their
  // code is still loaded.
  FireTaskHandlers(task, "UnregisterTaskHandlers", unload->name);
  // Removal goes by path; the name serves only the notifications. A failed removal adds an error,
  // yet the outcome is still fired with "successful" false and the task completes.
  bool removed = Interop_RemoveLibrary(unload->path);
  if (!removed) Task_AddError(task, "Interop_Error_Unload");
  FireOutcome("Interop", "Unload", unload->header.InstanceId, removed, unload->name, unload->path);
  Task_Complete(task, nullptr);
  return true;
}
