// The workflow manager's side of whole workflows: admitting a workflow by URL
// or inline content and answering the caller once its run started, tracking
// the top-level runs, driving each workflow through load, state or start and
// unload (the flow control), and unloading everything on request.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/core.h"
#include "core/interop.h"
#include "core/linux/clock.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/str.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmgr-internal.h"
#include "workflow/workflowmgr.h"

namespace {

// Requests enter through the add functions, which post a delayed WorkflowRun Start and leave the
// caller's callback waiting as an observer until a RunStart with the same callback id answers it.
// Separately, the run tracker takes one reference on each workflow it records in the manager's
// workflows list. Completed events then drive the flow control, which queues the next step and,
// once an unload completes, takes the workflow off the list and gives the reference back. An
// unload of everything ends when that list runs empty, so the list, its references and the
// unloading flag have to change together.
const char kModule[] = "workflow/workflowmgr-workflows";

// Answers the page script that gave the callback id.
bool AnswerPage(void *user, Dictionary *dict) { return Interop_QueueNotification(user, dict); }

// Takes the pointer off the pending list without releasing it, so the caller still owns the
// reference and must release it. Without tables there is no list and nothing happens.
void ForgetAddCallback(InteropCallback *callback) {
  WorkflowManagerTables *tables = WorkflowManager_State().tables;
  if (tables == nullptr) return;
  auto &pending = tables->add_callbacks;
  pending.erase(std::remove(pending.begin(), pending.end(), callback), pending.end());
}

// Records what the workflow with this id depends on. The value may be one string or a list: id "x"
// with the list "a", "b" gives the links x to a and x to b. List entries that are not strings are
// passed over, and a value of another kind adds nothing.
void AddLinks(const char *id, Dictionary *arguments) {
  WorkflowManagerState &m = WorkflowManager_State();
  DictionaryItem *item = nullptr;
  if (!Dictionary_FindItem(arguments, "dependencies", nullptr, &item)) return;
  if (Dictionary_ItemIsKind(arguments, item, DICTIONARY_KIND_STRING)) {
    DependencyChain_Add(m.chain, id, item->value);
    return;
  }
  Dictionary *list = nullptr;
  if (!Dictionary_ItemIsKind(arguments, item, DICTIONARY_KIND_LIST) ||
      !Dictionary_ItemGetChild(arguments, item, &list))
    return;
  for (DictionaryItem *entry = list->first; entry != nullptr; entry = entry->next)
    if (Dictionary_ItemIsKind(list, entry, DICTIONARY_KIND_STRING))
      DependencyChain_Add(m.chain, id, entry->value);
}

// Each pending add has its own observer with its callback as user, so one RunStart may be shown to
// several of them. Those whose id does not match leave the info untouched and stay registered for
// a later run.
bool OnAddRunStart(void *user, const char *, const char *, const char *, Dictionary *info) {
  InteropCallback *callback = static_cast<InteropCallback *>(user);
  WorkflowManagerState &m = WorkflowManager_State();
  const char *callback_id = nullptr;
  // The "called" key is left by the observer that answered this run, so a second callback with the
  // same id cannot answer it again.
  if (info == nullptr || Dictionary_HasKey(info, "called") ||
      !Dictionary_GetStringPath(info, "arguments.callbackId", &callback_id) ||
      !String_EqualsIgnoreCase(callback_id, Interop_GetCallbackId(callback)))
    return true;
  Dictionary_SetBoolean(info, "called", true);
  // The callback leaves the observers and the pending list before it is called. From here this
  // function alone holds it, and WorkflowManager_DropPendingCallbacks can no longer release it a
  // second time.
  NotificationCenter_RemoveObserver("WorkflowRun", "RunStart", callback, OnAddRunStart);
  ForgetAddCallback(callback);
  const char *workflow_text = "";
  Dictionary_GetString(info, "workflow", &workflow_text);
  std::string workflow_id = workflow_text != nullptr ? workflow_text : "";

  Dictionary *result = Dictionary_Create();
  Dictionary_SetString(result, "callbackId", Interop_GetCallbackId(callback));
  Dictionary_SetString(result, "type", "Workflow");
  Dictionary_SetString(result, "sender", workflow_id.c_str());
  Dictionary *inner = nullptr;
  // The inner dictionary belongs to the result and is filled in place, so only the result is
  // released at the end.
  Dictionary_SetDictionary(result, "info", nullptr, &inner);
  Dictionary_SetString(inner, "workflow", workflow_id.c_str());
  const char *task = nullptr;
  if (Dictionary_GetString(info, "task", &task)) Dictionary_SetString(inner, "task", task);
  Dictionary *arguments = nullptr;
  if (Dictionary_GetDictionary(info, "arguments", &arguments)) {
    // The arguments land beside "workflow" and "task" at the same level, without the overwrite
    // flag that WorkflowManager_AddWorkflow uses for its merge.
    Dictionary_Merge(inner, arguments, 0);
    const char *id = nullptr;
    if (Dictionary_GetString(arguments, "id", &id) && m.workflow_names != nullptr) {
      // The key is the instance id of the run and the value is the id from the request.
      // WorkflowManager_GetWorkflowName reads it in this direction, WorkflowManager_FindWorkflowId
      // in the other.
      Dictionary_SetString(m.workflow_names, workflow_id.c_str(), id);
      AddLinks(id, arguments);
      m.status_changed = true;
    }
  }
  Dictionary *errors = nullptr;
  if (Dictionary_GetList(info, "errors", &errors)) {
    Dictionary *copy = nullptr;
    Dictionary_SetList(inner, "errors", nullptr, &copy);
    // Only the text of each error is copied, without its key, and entries without a value are
    // skipped.
    for (DictionaryItem *item = errors->first; item != nullptr; item = item->next)
      if (item->value != nullptr) Dictionary_AddString(copy, nullptr, item->value, nullptr);
    m.status_changed = true;
  }
  Interop_CallCallback(callback, result);
  if (m.verbose)
    KVT_LOG(LOG_DEBUG, 0, "WorkflowManager - Trigger add callback - %s [0x%p]",
            Interop_GetCallbackId(callback), static_cast<void *>(callback));
  Dictionary_Release(&result);
  // Released last, because both the call and the log line above still use the callback.
  Interop_ReleaseCallback(&callback);
  return true;
}

// Finishes an unload of everything: answers the request if it can, then makes the manager ready
// for the next one. It is reached at once when nothing is tracked, or from the flow control when
// the last tracked workflow has gone.
void EndUnload() {
  WorkflowManagerState &m = WorkflowManager_State();
  InteropCallback *callback = nullptr;
  // The callback is looked up again by its id. An empty id means that nobody asked for an answer,
  // and a failed lookup skips the answer but not the clean-up below.
  if (m.unload_callback_id[0] != '\0' && Interop_FindCallback(m.unload_callback_id, &callback)) {
    Dictionary *answer = Dictionary_Create();
    Dictionary_SetString(answer, "callbackId", m.unload_callback_id);
    Dictionary_SetString(answer, "type", "WorkflowManager");
    Dictionary_SetString(answer, "sender", m.header.InstanceId);
    Dictionary_SetDictionary(answer, "info", nullptr, nullptr);
    Interop_CallCallback(callback, answer);
    Dictionary_Release(&answer);
  }
  // The reference stored by WorkflowManager_UnloadAll is given back whether or not an answer was
  // sent, and only after the call that may need it.
  if (m.tables != nullptr && m.tables->unload_callback != nullptr)
    Interop_ReleaseCallback(&m.tables->unload_callback);
  m.unload_callback_id[0] = '\0';
  // Cleared after the answer, so a request made from inside the callback still counts as a
  // repeated one and does not start a second round.
  m.unloading = false;
}

// Takes the workflow id out of the tracked runs; true when it was there.
bool UntrackWorkflow(const char *workflow_id) {
  // The list holds the workflow ids as values without keys, hence the search by value and length.
  Dictionary *workflows = WorkflowManager_State().workflows;
  DictionaryItem *item = nullptr;
  if (workflows == nullptr ||
      !Dictionary_FindItemByValue(workflows, workflow_id, static_cast<int32_t>(strlen(workflow_id)),
                                  nullptr, &item))
    return false;
  Dictionary_RemoveItem(workflows, &item);
  return true;
}

void QueueUnload(Workflow *workflow) {
  // Several paths may ask for the same unload, such as a failed load and an unload of everything.
  // The check keeps a second event from being queued while one is scheduled.
  if (!Workflow_IsEventScheduled(workflow, "unload"))
    Workflow_QueueEvent(workflow, "unload", nullptr, nullptr, nullptr);
}

} // namespace

// Releases the callbacks still waiting for a run or for the end of an unload, without calling
// them. WorkflowManager_UninitState runs this while the tables still exist.
void WorkflowManager_DropPendingCallbacks() {
  WorkflowManagerTables *tables = WorkflowManager_State().tables;
  if (tables == nullptr) return;
  for (InteropCallback *callback : tables->add_callbacks) {
    // The observer goes first because it carries the callback as its user pointer, which must not
    // outlive the release.
    NotificationCenter_RemoveObserver("WorkflowRun", "RunStart", callback, OnAddRunStart);
    Interop_ReleaseCallback(&callback);
  }
  // The loop releases through its own copy of each pointer, so the list still holds the old values
  // until it is cleared.
  tables->add_callbacks.clear();
  if (tables->unload_callback != nullptr) Interop_ReleaseCallback(&tables->unload_callback);
}

// ---- Adding -----------------------------------------------------------------------------------

bool WorkflowManager_AddWorkflow(Dictionary *dict, InteropCallback *callback) {
  // True means that the start was posted, not that the workflow runs. On true the callback belongs
  // to the pending observer; on false the caller still owns it and has to release it.
  KVT_CHECK_POINTER(dict);
  WorkflowManagerState &m = WorkflowManager_State();
  dict = Dictionary_UnwrapContainer(dict);
  const char *url = nullptr;
  // Inline content needs the setting that allows it. Its url is optional, so url may stay null
  // from here on, whereas without content a url is required.
  if (Dictionary_HasKey(dict, "content")) {
    if (!WorkflowApp_GetAllowUnsecureWorkflows()) {
      KVT_LOG(LOG_ERROR, 0, "WorkflowManager - Cannot add insecure workflows");
      return false;
    }
    Dictionary_GetString(dict, "url", &url);
  } else if (!Dictionary_GetString(dict, "url", &url)) {
    KVT_LOG(LOG_ERROR, 0, "WorkflowManager - Cannot add workflow without url");
    return false;
  }
  // The ids and the cache name are set on a merged dictionary, so the caller's own one does not
  // receive them.
  Dictionary *args = Dictionary_Create();
  Dictionary_Merge(args, dict, DICTIONARY_MERGE_OVERWRITE);
  Dictionary_SetString(args, "cache", "workflow");
  const char *id = nullptr;
  // An id must fit the buffer with its terminator: with a size of N, at most N - 1 characters
  // pass. A missing or longer id is replaced by a generated one.
  if (!Dictionary_GetString(args, "id", &id) || strlen(id) >= WORKFLOWMANAGER_ID_SIZE) {
    char fresh[WORKFLOWMANAGER_ID_SIZE];
    String_GenerateId(fresh, sizeof(fresh), false);
    Dictionary_SetString(args, "id", fresh);
    // Read back so that id points at the stored text and not at the buffer, which ends with this
    // block.
    Dictionary_GetString(args, "id", &id);
  }
  KVT_LOG(LOG_DEBUG, 0, "WorkflowManager - Add - %s - %s", id, url != nullptr ? url : "null");
  // A callback id of another kind could never be matched: the run would
  // keep the caller's callback for ever.
  int32_t kind = DICTIONARY_KIND_UNKNOWN;
  if (!Dictionary_GetKind(args, "callbackId", &kind) || kind != DICTIONARY_KIND_STRING) {
    Dictionary_Remove(args, "callbackId");
    char fresh[WORKFLOWMANAGER_ID_SIZE];
    // The buffer is filled only when there is no callback to supply the id, the one case in which
    // it is read.
    if (callback == nullptr) String_GenerateId(fresh, sizeof(fresh), false);
    Dictionary_SetString(args, "#callbackId",
                         callback != nullptr ? Interop_GetCallbackId(callback) : fresh);
  }
  Dictionary_Dump(args);
  void *user = nullptr;
  void *function = nullptr;
  // The add hook is told before the start is posted. It receives a null url for inline content
  // that came without one.
  if (Callback_Get(&m.add_callback, &user, &function))
    reinterpret_cast<WorkflowManagerAddFunc>(function)(url, user);
  // The observer has to be in place before the start is posted, or the RunStart it waits for could
  // pass unseen.
  if (callback != nullptr) {
    NotificationCenter_AddObserver("WorkflowRun", "RunStart", callback, OnAddRunStart);
    if (m.tables != nullptr) m.tables->add_callbacks.push_back(callback);
  }
  NotificationCenter_FireAfterDelay("WorkflowRun", "Start", nullptr, 0, args);
  Dictionary_Release(&args);
  return true;
}

bool WorkflowManager_AddWorkflowWithCallback(Dictionary *dict, void *user,
                                             WorkflowManagerCallbackFunc fn) {
  KVT_CHECK_POINTER(dict);
  InteropCallback *callback = nullptr;
  if (!Interop_CreateCallback(nullptr, user, fn, &callback)) return false;
  // After a successful add the callback is no longer ours. Releasing it here as well would take
  // away the reference that the pending observer uses.
  if (WorkflowManager_AddWorkflow(dict, callback)) return true;
  Interop_ReleaseCallback(&callback);
  return false;
}

bool WorkflowManager_AddWorkflowUrl(const char *url, void *user, WorkflowManagerCallbackFunc fn) {
  KVT_CHECK_POINTER(url);
  Dictionary *dict = Dictionary_Create();
  Dictionary_SetString(dict, "url", url);
  bool added = WorkflowManager_AddWorkflowWithCallback(dict, user, fn);
  Dictionary_Release(&dict);
  return added;
}

bool WorkflowManager_AddWorkflowWithCallbackId(Dictionary *dict, const char *callback_id) {
  KVT_CHECK_POINTER(dict);
  KVT_CHECK_POINTER(callback_id);
  InteropCallback *callback = nullptr;
  // The callback takes the id chosen by the page and needs no user of its own, as AnswerPage
  // queues the answer as a notification.
  if (!Interop_CreateCallback(callback_id, nullptr, AnswerPage, &callback)) return false;
  if (WorkflowManager_AddWorkflow(dict, callback)) return true;
  Interop_ReleaseCallback(&callback);
  return false;
}

bool WorkflowManager_SetAddCallback(void *user, WorkflowManagerAddFunc fn) {
  return Callback_Set(&WorkflowManager_State().add_callback, false, user,
                      reinterpret_cast<void *>(fn));
}

// Answers 0 while the state is not set up, which includes worker processes, since
// WorkflowManager_Init gives them no state.
int32_t WorkflowManager_GetWorkflowCount() {
  Dictionary *workflows = WorkflowManager_State().workflows;
  return workflows != nullptr ? Dictionary_GetCount(workflows) : 0;
}

// ---- Tracking runs -------------------------------------------------------------------------------

bool WorkflowManager_OnRunStart(void *, const char *, const char *, const char *,
                                Dictionary *info) {
  WorkflowManagerState &m = WorkflowManager_State();
  const char *workflow_id = nullptr;
  if (m.workflows == nullptr || info == nullptr ||
      !Dictionary_GetString(info, "workflow", &workflow_id))
    return true;
  bool elevated = false;
  // A run that asks for a particular elevation is tracked only by a process that has it:
  // "elevated" true in a process that is not elevated is ignored. Without the argument the run is
  // tracked.
  if (Dictionary_GetBooleanPath(info, "arguments.elevated", &elevated) &&
      elevated != Platform_IsElevated())
    return true;
  Workflow *workflow = WorkflowManager_Resolve(workflow_id);
  // One reference per run, however often its start is told.
  if (workflow == nullptr || Dictionary_HasValue(m.workflows, workflow_id)) return true;
  // Paired with the release in the unload branch of WorkflowManager_OnFlowControl, or with the one
  // in WorkflowManager_UninitState for runs still tracked then.
  Workflow_AddRef(workflow);
  Dictionary_AddString(m.workflows, nullptr, workflow_id, nullptr);
  DictionaryItem *item = nullptr;
  // An entry from an earlier start is reused, and an entry that is not a list is turned into one.
  if (!Dictionary_FindItem(m.available, workflow_id, nullptr, &item))
    Dictionary_AppendItem(m.available, workflow_id, &item);
  if (!Dictionary_ItemIsKind(m.available, item, DICTIONARY_KIND_LIST))
    Dictionary_ItemSetKind(m.available, item, DICTIONARY_KIND_LIST);
  m.status_changed = true;
  return true;
}

bool WorkflowManager_OnRun(void *, const char *, const char *, const char *, Dictionary *) {
  WorkflowManagerState &m = WorkflowManager_State();
  // A run puts off the periodic state refresh by a full interval. With the refresh switched off
  // the time is left alone.
  if (m.state_interval > 0) m.last_state_time = Time_GetMonotonicSeconds();
  return true;
}

// ---- Flow control --------------------------------------------------------------------------------

bool WorkflowManager_OnFlowControl(void *, const char *, const char *, const char *,
                                   Dictionary *info) {
  WorkflowManagerState &m = WorkflowManager_State();
  bool remote = false;
  bool successful = false;
  const char *name = nullptr;
  const char *workflow_id = nullptr;
  // Remote events are left out, and so is an event that lacks its name, its workflow or its
  // result.
  if (info == nullptr || (Dictionary_GetBoolean(info, "isRemote", &remote) && remote) ||
      !Dictionary_GetString(info, "name", &name) ||
      !Dictionary_GetString(info, "workflow", &workflow_id) ||
      !Dictionary_GetBoolean(info, "successful", &successful))
    return true;
  Workflow *workflow = WorkflowManager_Resolve(workflow_id);
  if (workflow == nullptr) return true;
  bool worker = WorkflowApp_IsWorker();
  bool self_update = WorkflowApp_IsSelfUpdate();
  // Such a workflow goes through load, start or apply, and unload by itself. A global one in the
  // normal process stays loaded after its tasks until something queues its unload.
  bool own_life = worker || self_update || !Workflow_IsGlobal(workflow);
  if (WorkflowManager_NameIs(name, "load")) {
    // During an unload of everything, a workflow that has just loaded goes straight to unload, so
    // it cannot keep the list from running empty.
    if (!successful || m.unloading) {
      QueueUnload(workflow);
    } else if (own_life) {
      Workflow_QueueEvent(workflow, self_update ? "apply" : "start", nullptr, nullptr, nullptr);
    } else if (Workflow_HasTask(workflow, "state")) {
      WorkflowManager_QueueTaskEx(workflow, "state", nullptr, false, true);
    } else if (Workflow_HasTask(workflow, "start")) {
      WorkflowManager_QueueTaskEx(workflow, "start", nullptr, false, true);
    }
  } else if (WorkflowManager_NameIs(name, "start") || WorkflowManager_NameIs(name, "apply")) {
    // The result is not looked at: a failed start leads to the unload just as a successful one
    // does.
    if (own_life) QueueUnload(workflow);
  } else if (WorkflowManager_NameIs(name, "unload")) {
    Workflow_Complete(workflow, nullptr);
    std::string id = workflow_id;
    // The release depends on the entry having been found, so a repeated unload event cannot give
    // back a reference twice.
    if (!worker && UntrackWorkflow(id.c_str())) {
      Workflow_Release(&workflow);
      if (WorkflowManager_GetWorkflowCount() == 0 && m.unloading) EndUnload();
    }
  }
  return true;
}

// ---- Unloading everything ------------------------------------------------------------------------

bool WorkflowManager_UnloadAll(InteropCallback *callback) {
  WorkflowManagerState &m = WorkflowManager_State();
  // The callback is taken over on every path, stored or released, so callers must not release it
  // after this call.
  if (m.unloading) {
    // Only the first request is answered.
    if (callback != nullptr) Interop_ReleaseCallback(&callback);
    return true;
  }
  m.unloading = true;
  // Kept as text because EndUnload finds the callback by id. Without a callback the text is empty
  // and no answer is sent.
  String_Copy(m.unload_callback_id, callback != nullptr ? Interop_GetCallbackId(callback) : "",
              sizeof(m.unload_callback_id));
  if (m.tables != nullptr) {
    m.tables->unload_callback = callback;
  } else if (callback != nullptr) {
    Interop_ReleaseCallback(&callback);
  }
  // With nothing tracked no unload event would ever come to finish the request, so it is finished
  // here.
  if (WorkflowManager_GetWorkflowCount() == 0) {
    EndUnload();
    return true;
  }
  for (DictionaryItem *item = m.workflows->first; item != nullptr; item = item->next) {
    Workflow *workflow = WorkflowManager_Resolve(item->value);
    // Only global workflows need the push; the others reach their unload through the flow control
    // after load, start or apply.
    if (workflow != nullptr && Workflow_IsGlobal(workflow)) QueueUnload(workflow);
  }
  return true;
}

bool WorkflowManager_UnloadAllWithCallback(void *user, WorkflowManagerCallbackFunc fn) {
  InteropCallback *callback = nullptr;
  if (!Interop_CreateCallback(nullptr, user, fn, &callback)) return false;
  // No release on any result, as the callback has been handed over.
  return WorkflowManager_UnloadAll(callback);
}

bool WorkflowManager_UnloadAllWithCallbackId(const char *callback_id) {
  KVT_CHECK_POINTER(callback_id);
  InteropCallback *callback = nullptr;
  if (!Interop_CreateCallback(callback_id, nullptr, AnswerPage, &callback)) return false;
  return WorkflowManager_UnloadAll(callback);
}
