/*
 * Runs a workflow document as a task. A "Start" notification of "WorkflowRun" creates a top-level
 * task named "global"; when that task completes, "Stop" is fired, which in turn fires "Complete".
 * The object behind each run task reacts to its task's notifications: it takes a url or inline
 * content, loads the document, prepares it and loads it into a sub-workflow of its own. The run
 * then lives until that workflow's "unload" event completes, or until a "Complete" notification
 * for its task arrives from a run elsewhere. Open top-level runs, their count and the end point
 * are shared in one module state, so WorkflowRun_Init comes before the first start and
 * WorkflowRun_Uninit after the last.
 */
#include "workflow/workflowrun.h"

#include "workflow/workflowrun-internal.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/analytics.h"
#include "core/core.h"
#include "core/file.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/webget.h"
#include "workflow/task.h"
#include "workflow/taskwebrequest.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "workflow/workflowrun";

#define CHECK_RUN(run) KVT_CHECK_CLASS((run), WORKFLOWRUN_CLASS_ID)

namespace {

// One top-level run: its task, until the task completes.
struct GlobalRun {
  Task *task; // one reference
};

// State of the module, shared by the notification handlers. The end point is stored without taking
// a reference. The counter goes up for an accepted start and down in WorkflowRun_OnStop, so it can
// still include a run that has already left globals.
struct WorkflowRunState {
  bool initialized = false;
  NotificationEndPoint *end_point = nullptr;
  std::atomic<int32_t> active_runs{0};
  std::vector<GlobalRun *> globals; // top-level runs whose task has not completed
};

WorkflowRunState g_workflow_run;

void ForgetGlobal(GlobalRun *global);

void RunAddRef(void *handler) { Class_AddRef(handler); }
void RunRelease(void *handler_address) { Class_Release(handler_address); }

const TaskInterface kWorkflowRunType = {"WorkflowRun", WorkflowRunTask_Create, RunAddRef,
                                        RunRelease};

// The observers of one run object, keyed by its task.
struct RunObserver {
  const char *type;
  const char *notification;
  bool own_task; // instance: the run's task; otherwise every sender
  NotificationObserverCallback fn;
};

bool OnTaskStart(void *, const char *, const char *, const char *, Dictionary *);
bool OnTaskCancel(void *, const char *, const char *, const char *, Dictionary *);
bool OnRemoteComplete(void *, const char *, const char *, const char *, Dictionary *);
bool OnEventComplete(void *, const char *, const char *, const char *, Dictionary *);

// WorkflowRunTask_Init and WorkflowRunTask_Uninit both walk this table, so an entry added here is
// registered and removed alike. "Retry" shares the handler of "Start"; StartRun tells the two
// apart by whether the sub-workflow exists. "WorkflowEvent" is observed from every sender, which
// is why OnEventComplete has to compare workflow ids itself.
const RunObserver kRunObservers[] = {
    {"Task", "Start", true, OnTaskStart},
    {"Task", "Retry", true, OnTaskStart},
    {"Task", "Cancel", true, OnTaskCancel},
    {"WorkflowRun", "Complete", true, OnRemoteComplete},
    {"WorkflowEvent", "Complete", false, OnEventComplete},
};

// Elevation is asked for and this process does not have it.
bool NeedsElevation(Task *task) {
  bool elevated = false;
  Task_GetArgBool(task, "elevated", &elevated);
  return elevated && !WorkflowApp_IsElevated();
}

// The run stays in this process with its elevation as asked.
bool StaysInProcess(Task *task) {
  bool elevated = false;
  Task_GetArgBool(task, "elevated", &elevated);
  // Not the opposite of NeedsElevation. In an elevated process, a task that doesn't ask for
  // elevation needs none, yet the two values differ and this returns false, so the parent's
  // progress and live macros aren't taken over.
  return elevated == WorkflowApp_IsElevated();
}

// Needs run->workflow, so it can't be called before CreateSubWorkflow. StartRun reports loading
// without retry; OnDocumentLoaded ends the loading state and offers a retry when there was an
// error.
void ReportLoading(WorkflowRunTask *run, bool loading, bool can_retry) {
  Dictionary *status = Dictionary_Create();
  Dictionary_SetBoolean(status, "isLoading", loading);
  Dictionary_SetBoolean(status, "canRetry", can_retry);
  Workflow_ReportStatus(run->workflow, status);
  Dictionary_Release(&status);
}

// {"task", "workflow", "arguments"} of the run's notifications.
Dictionary *RunPayload(WorkflowRunTask *run) {
  // Both the task and the sub-workflow must exist, as their instance ids go into the payload. The
  // caller releases the result.
  Dictionary *payload = Dictionary_Create();
  Dictionary_SetString(payload, "task", run->task->header.InstanceId);
  Dictionary_SetString(payload, "workflow", run->workflow->header.InstanceId);
  Dictionary *arguments = nullptr;
  // Passing no value makes an empty dictionary under the key and hands it back to be filled. The
  // same pattern is used for the other nested dictionaries.
  Dictionary_SetDictionary(payload, "arguments", nullptr, &arguments);
  Dictionary_Merge(arguments, Task_GetArgs(run->task), DICTIONARY_MERGE_OVERWRITE);
  return payload;
}

// The document of a "content" argument: a Dictionary, or an object path that
// names a workflow, whose definitions are the document. NULL otherwise.
Dictionary *ContentDocument(Task *task) {
  // The result is borrowed from the arguments or from the named workflow, so callers don't release
  // it, and StartRun makes a copy before loading. A dictionary wins; the argument is tried as a
  // path when it isn't one.
  Dictionary *content = nullptr;
  if (Dictionary_GetDictionary(Task_GetArgs(task), "content", &content)) return content;
  const char *path = nullptr;
  if (!Dictionary_GetString(Task_GetArgs(task), "content", &path) || path == nullptr) return nullptr;
  int32_t kind = TASK_PATH_NONE;
  void *object = nullptr;
  if (!Task_ResolveObjectPath(task, path, &kind, &object) || kind != TASK_PATH_WORKFLOW ||
      object == nullptr)
    return nullptr;
  return Workflow_GetDefinitions(static_cast<Workflow *>(object));
}

void OnDocumentLoaded(WorkflowRunTask *run, Dictionary *document, int32_t error, int32_t status);

// Adapts the fetch callback to OnDocumentLoaded, which inline content reaches directly. The user
// pointer is the run, and WorkflowRunTask_Uninit clears the callback before the run is freed.
void OnFetched(Task *, void *user, Dictionary *document, int32_t code, int32_t extended_code) {
  OnDocumentLoaded(static_cast<WorkflowRunTask *>(user), document, code, extended_code);
}

// "<url>, line 6, column 1: <the reader's message> (WebGet_Error_993 YAML)":
// the document, where its reader stopped and the error.
std::string DescribeFailure(const TaskFetchFailure *failure) {
  std::string text = failure->url;
  const AsyncHTTPReaderError *reader = failure->reader;
  if (reader != nullptr) {
    // The reader names a different url than the one requested when it stopped inside an included
    // document, so both are given.
    if (reader->url != failure->url) text += ", in its include " + reader->url;
    // A line of 0 means that no position is known, and the text goes straight on to the reason.
    if (reader->line > 0)
      text += ", line " + std::to_string(reader->line) + ", column " + std::to_string(reader->column);
    text += ": " + reader->reason;
  }
  const char *name = WebGet_GetErrorName(failure->code);
  // A code without an error name of its own is looked up as a status instead, so 404 gives
  // "WebGet_Error_404" followed by its status text.
  if (std::strcmp(name, "Unknown") == 0) name = WebGet_GetStatusText(failure->code);
  return text + " (WebGet_Error_" + std::to_string(failure->code) + " " + name + ")";
}

// Every failed attempt is an error the user should see at once, not after
// the retries: the page keeps showing while they run. The description also
// goes to the run task's status ("loadError"), which the manager passes on
// to pages with the error that follows.
void OnAttemptFailed(Task *task, void *user, const TaskFetchFailure *failure) {
  WorkflowRunTask *run = static_cast<WorkflowRunTask *>(user);
  std::string description = DescribeFailure(failure);
  // A delay above zero means that another attempt follows; otherwise this was the last one.
  if (failure->retry_delay > 0)
    KVT_LOG(LOG_ERROR, 0, "Failed to load the workflow document %s; retry %d of %d in %.0f s",
            description.c_str(), failure->attempt, failure->max_retries, failure->retry_delay);
  else
    KVT_LOG(LOG_ERROR, 0, "Failed to load the workflow document %s; no retry follows",
            description.c_str());
  // Remembered so that OnDocumentLoaded can empty "loadError" if a later attempt succeeds.
  run->load_failed = true;
  Task_ReportStatusString(task, "loadError", description.c_str());
}

// A workflow document is one dictionary: not a list, a scalar or nothing.
bool IsDictionaryDocument(Dictionary *document) {
  if (document == nullptr) return false;
  // When unwrapping leads to an inner dictionary, the document is accepted at once. Otherwise its
  // root items are checked below.
  if (Dictionary_Unwrap(document) != document) return true;
  DictionaryItem *item = nullptr;
  // An empty root is refused as well: there is nothing that shows it to be a dictionary.
  if (!Dictionary_GetFirstItem(document, &item) || item == nullptr) return false;
  // A reader that keeps the top level's members at the root.
  for (; item != nullptr; Dictionary_ItemGetNext(document, item, &item)) {
    const char *key = nullptr;
    // One item without a key is enough to refuse the document. A root with the keys "start" and
    // "load" passes, while a list of two plain names fails at its first item.
    if (!Dictionary_ItemGetKey(document, item, &key) || key == nullptr) return false;
  }
  return true;
}

// ---- First start: the document source and the sub-workflow ---------------------------

// False when the task was completed for a missing or unusable source.
bool TakeSource(WorkflowRunTask *run) {
  Task *task = run->task;
  const char *text = nullptr;
  // A url wins over content: once the argument is there, content isn't looked at, even if the url
  // then fails to expand.
  if (Task_GetArgText(task, "url", &text) && text != nullptr) {
    // A text with a brace may grow when its macros are expanded, so it gets the full size. Any
    // other text gets its exact length plus the terminator: "a.yml" has 5 characters and takes 6
    // bytes.
    run->url_size = std::strchr(text, '{') != nullptr ? WORKFLOWRUN_URL_SIZE
                                                      : static_cast<int32_t>(std::strlen(text)) + 1;
    // Zeroed so that the log line below has a terminated string to print even if nothing was
    // written. WorkflowRunTask_Uninit frees it.
    run->url = static_cast<char *>(KVT_ALLOC(run->url_size, MEMORY_ZERO));
    if (!Task_GetArgString(task, "url", run->url, run->url_size)) {
      Task_Log(task, "Url is too long or can't be expanded %s", run->url);
      Task_AddError(task, "Task_Error_InvalidArg");
      return false;
    }
    return true;
  }
  // Inline content counts as a source just when the application allows unsecure workflows. If it
  // doesn't, the run ends with the same missing argument error as a task that has neither.
  if (WorkflowApp_GetAllowUnsecureWorkflows() && ContentDocument(task) != nullptr) return true;
  Task_Log(task, "url/content argument not defined");
  Task_AddError(task, "Task_Error_MissingArg");
  return false;
}

// Happens once per run, as StartRun calls it while run->workflow is still null; a retry keeps the
// same workflow and instance id. The workflow is tied to its task and its handlers are registered
// before "RunStart" tells observers about it.
void CreateSubWorkflow(WorkflowRunTask *run) {
  Task *task = run->task;
  run->workflow = Workflow_Create();
  Workflow_SetRunTask(run->workflow, task);
  Workflow_PostRegisterTaskHandlers(run->workflow);
  // WorkflowRun_OnStart gives its tasks this name, and that is how the workflow of a top-level run
  // becomes global.
  if (String_EqualsIgnoreCase(Task_GetName(task), "global")) Workflow_SetGlobal(run->workflow, true);
  Task_Log(task, "Created workflow - %s", run->workflow->header.InstanceId);
  Dictionary *payload = RunPayload(run);
  NotificationCenter_Fire("WorkflowRun", "RunStart", task->header.InstanceId, payload);
  Dictionary_Release(&payload);
}

// ---- Start and retry ----------------------------------------------------------------------

void StartRun(WorkflowRunTask *run) {
  Task *task = run->task;
  // "Start" and "Retry" both end up here. While a load is under way busy is set, so a second
  // request is ignored rather than starting another fetch into the same document. Each path that
  // finishes loading must clear it, or later retries would do nothing.
  if (run->busy || Task_IsComplete(task)) return;
  run->busy = true;
  if (run->workflow == nullptr) {
    // TakeSource has already logged the reason and added the error. There is no sub-workflow yet,
    // so no loading status is reported and the task is simply completed.
    if (!TakeSource(run)) {
      run->busy = false;
      Task_Complete(task, nullptr);
      return;
    }
    CreateSubWorkflow(run);
  }
  ReportLoading(run, true, false);
  // Drops the errors that AddStatusErrorsTo put on the workflow after an earlier failed attempt.
  Workflow_ClearErrors(run->workflow);
  // A default: a "cache" argument given with the task is left as it is.
  if (!Task_HasArg(task, "cache")) Dictionary_SetString(Task_GetArgs(task), "#cache", "workflow");
  if (NeedsElevation(task))
    Task_Log(task, "Elevation %s to run workflow", "required");
  else if (Debug_IsVerbose("Task", 1))
    Task_Log(task, "Elevation %s to run workflow", "not required");
  if (run->url != nullptr) {
    // Control returns to the caller here and continues in OnFetched. The failure callback is
    // attached to task->web_request, so it is set after the call that starts the fetch.
    Task_FetchDocument(task, run->url, run, OnFetched);
    TaskWebRequest_SetFailureCallback(task->web_request, run, OnAttemptFailed);
    return;
  }
  // A retry of inline content reads the argument again.
  Dictionary *content = ContentDocument(task);
  // Possible on a retry, since the content or the workflow its path names may have gone since
  // TakeSource looked. The flow still goes through OnDocumentLoaded with an error, so that the
  // loading status and busy are reset in one place.
  if (content == nullptr) {
    Task_Log(task, "url/content argument not defined");
    Task_AddError(task, "Task_Error_MissingArg");
  }
  // Loading reads into the run's own copy: the source may be a live workflow.
  Dictionary *copy = Dictionary_Create();
  if (content != nullptr) {
    Dictionary *wrapped = nullptr;
    // Added without a key, which gives the copy the wrapped shape that Dictionary_Unwrap takes
    // apart in OnDocumentLoaded.
    Dictionary_AddDictionary(copy, nullptr, &wrapped, nullptr);
    Dictionary_Merge(wrapped, content, DICTIONARY_MERGE_OVERWRITE);
  }
  // Runs to its end before the copy is released; what the run needs has been merged into
  // run->document by then.
  OnDocumentLoaded(run, copy, content != nullptr ? 0 : WEBGET_ERROR_VALIDATION, 0);
  Dictionary_Release(&copy);
}

bool OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
  StartRun(static_cast<WorkflowRunTask *>(user));
  return true;
}

// ---- Loaded --------------------------------------------------------------------------------

void FireRun(WorkflowRunTask *run) {
  Dictionary *payload = RunPayload(run);
  Dictionary *status = Task_GetStatus(run->task);
  // Merged without the overwrite flag, so that the members RunPayload has set are the ones that
  // stand.
  Dictionary_Merge(payload, status, 0);
  Dictionary *errors = nullptr;
  // With errors in the list no "successful" member is written here, not even false, so receivers
  // should test for its presence.
  if (!Dictionary_GetList(status, "errors", &errors) || Dictionary_GetCount(errors) == 0)
    Dictionary_SetBoolean(payload, "successful", true);
  NotificationCenter_Fire("WorkflowRun", "Run", run->task->header.InstanceId, payload);
  Dictionary_Release(&payload);
}

// Carries the error ids in the task's status over to the sub-workflow, so that both show why the
// load failed. Items that aren't strings are skipped.
void AddStatusErrorsTo(Workflow *workflow, Task *task) {
  Dictionary *errors = nullptr;
  if (!Dictionary_GetList(Task_GetStatus(task), "errors", &errors)) return;
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(errors, &item); item != nullptr;
       Dictionary_ItemGetNext(errors, item, &item)) {
    const char *id = nullptr;
    if (Dictionary_ItemGetString(errors, item, &id) && id != nullptr) Workflow_AddError(workflow, id);
  }
}

void OnDocumentLoaded(WorkflowRunTask *run, Dictionary *document, int32_t error, int32_t status) {
  Task *task = run->task;
  // Checked just for loads that report no error, because a failed one may come with no document. A
  // wrong kind of document is turned into a load error and takes the same path as a failed
  // request.
  if (error == 0 && !IsDictionaryDocument(document)) {
    Task_Log(task, "Workflow document is not a dictionary");
    error = WEBGET_ERROR_JSON;
    status = JSON_ERROR_TYPE;
  }
  if (error != 0) {
    Task_Log(task, "Failed to load workflow (Err: %d/%d)", error, status);
    Task_AddError(task, "WorkflowRun_Error_Request");
  } else {
    if (run->load_failed) Task_ReportStatusString(task, "loadError", ""); // loaded after all
    run->load_failed = false;
    // The run keeps its own document; the one passed in belongs to the caller.
    Dictionary_Merge(run->document, Dictionary_Unwrap(document), DICTIONARY_MERGE_OVERWRITE);
    WorkflowRunTask_PrepareDocument(run, run->document);
    if (NeedsElevation(task)) {
      // An elevated run in a process without elevation leaves here: the document isn't loaded into
      // the local sub-workflow and "Run" isn't fired. The prepared document is ready before the
      // hand-over, and busy is cleared first. OnRemoteComplete can then end the run.
      run->busy = false;
      WorkflowRunTask_HandToWorker(run);
      return;
    }
    if (WorkflowApp_IsWorkflowLogVerbose())
      WorkflowRun_DumpRedacted(run->document, run->task, Task_PrintHook);
  }
  // "Run" is fired for failures too, and before the document is loaded into the workflow, so
  // observers can't count on its definitions being there.
  FireRun(run);
  ReportLoading(run, false, error != 0);
  run->busy = false;
  if (error != 0) {
    AddStatusErrorsTo(run->workflow, task);
    // A top-level run stays open so that it can be retried or cancelled.
    if (Task_GetWorkflow(task) != nullptr) {
      // A run inside another workflow can't wait for a retry, as its parent would be held up, so
      // "unload" is queued and the task completed at once.
      Workflow_QueueEvent(run->workflow, "unload", task, run, nullptr);
      Task_Complete(task, nullptr);
    }
    return;
  }
  // The definitions have to be in place before the "load" event is queued. The task stays open
  // afterwards; OnEventComplete completes it when "unload" is done.
  Workflow_LoadDictionary(run->workflow, run->document, true);
  Workflow_QueueEvent(run->workflow, "load", task, run, nullptr);
}

// ---- Remote completion, event completion and cancel ------------------------------------------

bool OnRemoteComplete(void *user, const char *, const char *, const char *, Dictionary *info) {
  WorkflowRunTask *run = static_cast<WorkflowRunTask *>(user);
  // Without a payload the task still completes, with no errors or warnings added.
  if (info != nullptr) {
    Task_AddErrors(run->task, info);
    Task_AddWarnings(run->task, info);
    // Zero is ignored, so a successful run doesn't wipe out an exit code set earlier. Values
    // outside 32 bits are ignored as well, since the cast would change them: 4294967297 would turn
    // into 1.
    int64_t exit_code = 0;
    if (Dictionary_GetInt64(info, "exitCode", &exit_code) && exit_code != 0 &&
        exit_code >= INT32_MIN && exit_code <= INT32_MAX)
      WorkflowApp_SetExitCode(static_cast<int32_t>(exit_code));
  }
  Task_Complete(run->task, nullptr);
  return true;
}

bool OnEventComplete(void *user, const char *, const char *, const char *, Dictionary *info) {
  WorkflowRunTask *run = static_cast<WorkflowRunTask *>(user);
  const char *workflow_id = nullptr;
  // Events of other workflows arrive here too and are dropped by comparing ids. Before the first
  // start there is no sub-workflow, so nothing can match.
  if (info == nullptr || run->workflow == nullptr ||
      !Dictionary_GetString(info, "workflow", &workflow_id) || workflow_id == nullptr ||
      std::strcmp(workflow_id, run->workflow->header.InstanceId) != 0)
    return true;
  WorkflowRun_DumpRedacted(info, run->workflow, Workflow_DefaultLogOutput);
  const char *name = nullptr;
  Dictionary_GetString(info, "name", &name);
  // The end of "start" hands over its errors and warnings but leaves the run open. The end of
  // "unload" is what completes the task.
  if (name != nullptr && std::strcmp(name, "start") == 0) {
    Task_AddErrors(run->task, info);
    Task_AddWarnings(run->task, info);
  } else if (name != nullptr && std::strcmp(name, "unload") == 0) {
    Task_Log(run->task, "Completed from unload event");
    Task_Complete(run->task, nullptr);
  }
  return true;
}

bool OnTaskCancel(void *user, const char *, const char *, const char *, Dictionary *) {
  WorkflowRunTask *run = static_cast<WorkflowRunTask *>(user);
  Task *task = run->task;
  Task_AddError(task, "Task_Error_Cancelled");
  // With a sub-workflow the task isn't completed here: "unload" runs first and OnEventComplete
  // finishes the task. A second cancel finds "unload" scheduled and queues nothing more.
  if (run->workflow != nullptr) {
    if (!Workflow_IsEventScheduled(run->workflow, "unload"))
      Workflow_QueueEvent(run->workflow, "unload", task, run, nullptr);
    return true;
  }
  // No sub-workflow means that this run hasn't got past its start. The owner is the parent
  // workflow or, for a top-level run, the "workflow" argument that WorkflowRun_OnStart stored.
  const char *owner = nullptr;
  if (Task_GetWorkflow(task) != nullptr)
    owner = Task_GetWorkflow(task)->header.InstanceId;
  else
    Dictionary_GetString(Task_GetArgs(task), "workflow", &owner);
  char last[CLASS_INSTANCE_ID_SIZE + 1] = "";
  if (owner != nullptr && WorkflowApp_FindLastRunWorkflow(owner, last, sizeof(last)) &&
      last[0] != '\0') {
    // The cancel is passed on to the workflow last run for that owner, and this task is left open.
    // If none is found, the task is completed below.
    NotificationCenter_Fire("Workflow", "Cancel", last, nullptr);
    return true;
  }
  Task_Complete(task, nullptr);
  return true;
}

// ---- Preparing the document ----------------------------------------------------------------

// Renames a document item, keeping its hash flag.
void RenameItem(Dictionary *document, DictionaryItem *item, const char *key) {
  bool hashed = Dictionary_ItemGetHashFlag(document, item);
  Dictionary_ItemSetKey(document, item, key);
  Dictionary_ItemSetHashFlag(document, item, hashed);
}

// Takes just two members of each "_progress" entry, so an argument can't bring other settings into
// the document this way. An entry "build" with a "progressId" and a "color" adds the "progressId"
// to "build" and drops the "color". Entries that aren't dictionaries are skipped.
void MergeProgressArgument(Task *task, Dictionary *document) {
  Dictionary *progress = nullptr;
  if (!Dictionary_GetDictionary(Task_GetArgs(task), "_progress", &progress)) return;
  Dictionary *reduced = Dictionary_Create();
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(progress, &item); item != nullptr;
       Dictionary_ItemGetNext(progress, item, &item)) {
    const char *name = nullptr;
    Dictionary *entry = nullptr;
    if (!Dictionary_ItemGetKey(progress, item, &name) || name == nullptr ||
        !Dictionary_ItemGetChild(progress, item, &entry) || entry == nullptr)
      continue;
    Dictionary *target = nullptr;
    Dictionary_SetDictionary(reduced, name, nullptr, &target);
    for (const char *key : {"progressId", "progressTaskName"}) {
      const char *text = nullptr;
      if (Dictionary_GetText(entry, key, &text, nullptr) && text != nullptr)
        Dictionary_SetString(target, key, text);
    }
  }
  Dictionary_Merge(document, reduced, DICTIONARY_MERGE_OVERWRITE);
  Dictionary_Release(&reduced);
}

// Works on names that parent and document share and adds no new entries. It runs after
// MergeProgressArgument, so where both give a value the parent's stands.
void CopyParentProgress(Workflow *parent, Dictionary *document) {
  Dictionary *definitions = Workflow_GetDefinitions(parent);
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(definitions, &item); item != nullptr;
       Dictionary_ItemGetNext(definitions, item, &item)) {
    const char *name = nullptr;
    Dictionary *source = nullptr;
    Dictionary *target = nullptr;
    if (!Dictionary_ItemGetKey(definitions, item, &name) || name == nullptr ||
        !Dictionary_ItemGetChild(definitions, item, &source) || source == nullptr ||
        !Dictionary_GetDictionary(document, name, &target))
      continue;
    for (const char *key : {"progressId", "progressTaskName"}) {
      const char *text = nullptr;
      if (Dictionary_GetText(source, key, &text, nullptr) && text != nullptr)
        Dictionary_SetString(target, key, text);
    }
  }
}

// The "load" entry: a macro task whose key-value pairs take the run's macros.
Dictionary *PrepareLoadEntry(Dictionary *document, const char *id) {
  DictionaryItem *load = nullptr;
  Dictionary *definition = nullptr;
  Dictionary *pairs = nullptr;
  if (Dictionary_FindItem(document, "load", nullptr, &load) && load != nullptr &&
      Dictionary_ItemGetChild(document, load, &definition) && definition != nullptr) {
    const char *type = nullptr;
    if (Dictionary_GetString(definition, "type", &type) && type != nullptr &&
        String_EqualsIgnoreCase(type, "macro")) {
      // An existing macro task is extended in place; its pairs are created if it has none. The
      // returned dictionary belongs to the document, and MergeMacros writes into it.
      if (!Dictionary_GetDictionary(definition, "keyValuePairs", &pairs))
        Dictionary_SetDictionary(definition, "keyValuePairs", nullptr, &pairs);
      const char *key = nullptr;
      // The short form with one key is turned into a pair, so "key" a and "value" 1 become the
      // pair a: 1. A missing value counts as empty. The pair is stored before the two members are
      // removed, because key and value may point into them.
      if (Dictionary_GetString(definition, "key", &key) && key != nullptr) {
        const char *value = nullptr;
        if (!Dictionary_GetText(definition, "value", &value, nullptr) || value == nullptr) value = "";
        Dictionary_SetString(pairs, key, value);
        Dictionary_Remove(definition, "key");
        Dictionary_Remove(definition, "value");
      }
      return pairs;
    }
  }
  // From here on "load" is missing or is some other kind of entry. A new macro task takes its
  // place, with the hash flag of the old entry, or with the flag set if there was none.
  bool hashed = true;
  char renamed[TASK_NAME_SIZE] = "";
  if (load != nullptr) {
    hashed = Dictionary_ItemGetHashFlag(document, load);
    // With the id "ab12" the old entry becomes "load.ab12", which frees "load" for the new one.
    // The generated id keeps the name from meeting one in the document.
    String_Format(renamed, sizeof(renamed), "load.%s", id);
    RenameItem(document, load, renamed);
  }
  DictionaryItem *made = nullptr;
  Dictionary *entry = nullptr;
  Dictionary_AddDictionary(document, "load", &entry, &made);
  Dictionary_ItemSetHashFlag(document, made, hashed);
  Dictionary_SetString(entry, "type", "macro");
  // Links the displaced entry as the follower of the macro task, so that the document's own load
  // work comes after the macros. Without an old entry there is nothing to link.
  if (renamed[0] != '\0') Dictionary_SetString(entry, "complete", renamed);
  Dictionary_SetDictionary(entry, "keyValuePairs", nullptr, &pairs);
  return pairs;
}

// Later merges win over earlier ones and over the pairs the document brought. Suppose the parent
// has env=dev and the arguments give env=test: a run that stays in the process ends with dev,
// because the parent is merged again, while one that changes elevation keeps test. Macros of the
// event's root task come after the parent's.
void MergeMacros(WorkflowRunTask *run, Dictionary *macros) {
  Task *task = run->task;
  Workflow *parent = Task_GetWorkflow(task);
  if (parent != nullptr) Dictionary_Merge(macros, Workflow_GetMacros(parent), DICTIONARY_MERGE_OVERWRITE);
  Dictionary *given = nullptr;
  // "macros" is read just when there is no "_macros" dictionary; the two aren't combined.
  if (Dictionary_GetDictionary(Task_GetArgs(task), "_macros", &given) ||
      Dictionary_GetDictionary(Task_GetArgs(task), "macros", &given))
    Dictionary_Merge(macros, given, DICTIONARY_MERGE_OVERWRITE);
  if (parent != nullptr && StaysInProcess(task)) {
    Dictionary_Merge(macros, Workflow_GetMacros(parent), DICTIONARY_MERGE_OVERWRITE);
    Task *root = Workflow_GetEventTask(parent, task);
    if (root != nullptr) Dictionary_Merge(macros, Task_GetMacros(root), DICTIONARY_MERGE_OVERWRITE);
  }
  Dictionary *analytics = nullptr;
  if (Dictionary_GetDictionary(Task_GetArgs(task), "_analytics", &analytics))
    Analytics_MergeFields(analytics);
  // Inline content has no address, so the macros for url, path and directory aren't set for it. A
  // url that isn't a file url sets "workflowUrl" alone.
  if (run->url == nullptr) return;
  Dictionary_SetString(macros, "workflowUrl", run->url);
  char path[WORKFLOWRUN_URL_SIZE];
  if (String_StartsWithIgnoreCase(run->url, "file:") &&
      Path_FromFileUrl(run->url, path, sizeof(path))) {
    Dictionary_SetString(macros, "workflowPath", path);
    char directory[WORKFLOWRUN_URL_SIZE];
    if (Path_GetDirectory(path, directory, sizeof(directory)))
      Dictionary_SetString(macros, "workflowDirectory", directory);
  }
}

// "start", "load" and "unload" served by the document tasks the arguments name.
void RekeyEntryEvents(Task *task, Dictionary *document, const char *id) {
  char text[TASK_TEXT_SIZE];
  char key[TASK_NAME_SIZE];
  for (const char *event : {"start", "load", "unload"}) {
    // An argument that names the event itself asks for no change, and going on would rename the
    // entry away from its own key.
    if (!Task_GetArgString(task, event, text, sizeof(text)) || std::strcmp(text, event) == 0)
      continue;
    DictionaryItem *item = nullptr;
    if (Dictionary_FindItem(document, event, nullptr, &item) && item != nullptr) {
      // With start=nightly and the id "ab12", the document's own "start" becomes "start.ab12" and
      // then "nightly" becomes "start". The old entry has to move first, so that two items don't
      // share the key.
      String_Format(key, sizeof(key), "%s.%s", event, id);
      RenameItem(document, item, key);
    }
    if (!Task_ExpandMacros(task, text, sizeof(text))) continue;
    DictionaryItem *named = nullptr;
    if (!Dictionary_FindItem(document, text, nullptr, &named) || named == nullptr) continue;
    RenameItem(document, named, event);
    Dictionary *definition = nullptr;
    // Keeps the name the task had in the document, which the new key no longer shows. Entries of
    // another kind can't hold a member and are skipped.
    if (Dictionary_ItemGetChild(document, named, &definition) && definition != nullptr &&
        Dictionary_ItemIsKind(document, named, DICTIONARY_KIND_DICTIONARY))
      Dictionary_SetString(definition, "_name", text);
  }
}

} // namespace

// ---- Module ---------------------------------------------------------------------------------

bool WorkflowRun_Init() {
  KVT_ASSERT(!g_workflow_run.initialized, "WorkflowRun already initialized");
  // No sender is given, so starts and stops from all senders are handled.
  NotificationCenter_AddObserver("WorkflowRun", "Start", nullptr, WorkflowRun_OnStart);
  NotificationCenter_AddObserver("WorkflowRun", "Stop", nullptr, WorkflowRun_OnStop);
  g_workflow_run.initialized = true;
  return true;
}

bool WorkflowRun_Uninit() {
  if (!g_workflow_run.initialized) return true;
  // The observers go first, so that no new run can join the list while it is being emptied.
  NotificationCenter_RemoveObserver("WorkflowRun", "Start", nullptr, WorkflowRun_OnStart);
  NotificationCenter_RemoveObserver("WorkflowRun", "Stop", nullptr, WorkflowRun_OnStop);
  // Runs still open at shut-down end here, so that nothing they hold is left.
  while (!g_workflow_run.globals.empty()) {
    GlobalRun *global = g_workflow_run.globals.back();
    // Takes the run off the list, which is what lets the loop end, and removes its observers while
    // the task's id can still be read. Releasing the task afterwards can't call back into the
    // deleted entry.
    ForgetGlobal(global);
    Task_Release(&global->task);
    delete global;
  }
  // Cleared after the loop, because ForgetGlobal needs the end point to remove the "Disconnected"
  // observers.
  g_workflow_run.end_point = nullptr;
  g_workflow_run.active_runs.store(0);
  g_workflow_run.initialized = false;
  return true;
}

NotificationEndPoint *WorkflowRun_GetEndPoint() { return g_workflow_run.end_point; }

// WorkflowRun_OnStart and ForgetGlobal look up the observed end point here, so it should be the
// same at a run's start and at its end.
bool WorkflowRun_SetEndPoint(NotificationEndPoint *end_point) {
  g_workflow_run.end_point = end_point;
  return true;
}

bool WorkflowRun_GetActiveCount(int32_t *count) {
  KVT_CHECK_POINTER(count);
  *count = g_workflow_run.active_runs.load();
  return true;
}

const TaskInterface *WorkflowRun_GetTaskInterface() { return &kWorkflowRunType; }

// ---- The entry point -------------------------------------------------------------------------

namespace {

bool OnGlobalDisconnected(void *user, const char *, const char *, const char *, Dictionary *) {
  // Goes through the normal cancel, so a sub-workflow that is already there still gets its
  // "unload" event.
  Task_Cancel(static_cast<GlobalRun *>(user)->task);
  return true;
}

void CopyList(Dictionary *target, Dictionary *source, const char *key) {
  Dictionary *list = nullptr;
  if (!Dictionary_GetList(source, key, &list)) return;
  Dictionary *copy = nullptr;
  Dictionary_SetList(target, key, nullptr, &copy);
  // The payload may have brought a list of its own under this key; it is emptied so that the
  // result holds just the source's entries. If the source has no such list, the target is left
  // alone.
  Dictionary_Clear(copy);
  Dictionary_Merge(copy, list, DICTIONARY_MERGE_OVERWRITE);
}

bool OnGlobalComplete(void *user, const char *, const char *, const char *, Dictionary *info) {
  GlobalRun *global = static_cast<GlobalRun *>(user);
  Task *task = global->task;
  // The observers are removed first, while global->task is still held. The entry itself lives
  // until the end of this function.
  ForgetGlobal(global);
  Dictionary *payload = Dictionary_Create();
  Dictionary_SetBoolean(payload, "canRemote", false);
  if (info != nullptr) Dictionary_Merge(payload, info, 0);
  CopyList(payload, Task_GetStatus(task), "errors");
  CopyList(payload, Task_GetStatus(task), "warnings");
  const char *sender = nullptr;
  // The text belongs to the task's arguments, so the task may be released only after "Stop" has
  // been fired with it.
  Dictionary_GetString(Task_GetArgs(task), "workflow", &sender);
  NotificationCenter_FireAfterDelay("WorkflowRun", "Stop", sender, 0, payload);
  Dictionary_Release(&payload);
  Task_Release(&global->task);
  delete global;
  return true;
}

// Stops observing for a top-level run and takes it off the list.
void ForgetGlobal(GlobalRun *global) {
  // The observer is found by the task's instance id, so the task reference must still be held when
  // this is called.
  NotificationCenter_RemoveInstanceObserver("Task", "Complete", global->task->header.InstanceId,
                                            global, OnGlobalComplete);
  if (g_workflow_run.end_point != nullptr)
    NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Disconnected",
                                              Class_ConvertToInstanceId(g_workflow_run.end_point),
                                              global, OnGlobalDisconnected);
  std::vector<GlobalRun *> &globals = g_workflow_run.globals;
  for (size_t i = 0; i < globals.size(); i++)
    if (globals[i] == global) {
      globals.erase(globals.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
}

// Copies the payload item at key (any kind) to args under new_key.
void CopyItem(Dictionary *args, const char *new_key, Dictionary *info, const char *key) {
  DictionaryItem *item = nullptr;
  if (!Dictionary_FindItem(info, key, nullptr, &item) || item == nullptr) return;
  // The item goes through a dictionary of its own, where it can get its new key without changing
  // the payload.
  Dictionary *single = Dictionary_Create();
  DictionaryItem *last = nullptr;
  Dictionary_MergeItem(single, &last, info, item, DICTIONARY_MERGE_OVERWRITE);
  DictionaryItem *copied = nullptr;
  if (Dictionary_GetFirstItem(single, &copied) && copied != nullptr) {
    Dictionary_ItemSetKey(single, copied, new_key);
    // Removed first so that the new value replaces an old one whole, instead of two dictionaries
    // being merged. When the payload lacks the key, args keeps what it had.
    Dictionary_Remove(args, new_key);
    Dictionary_Merge(args, single, DICTIONARY_MERGE_OVERWRITE);
  }
  Dictionary_Release(&single);
}

} // namespace

bool WorkflowRun_OnStart(void *, const char *, const char *, const char *sender, Dictionary *info) {
  Dictionary *payload = info;
  Dictionary *empty = nullptr;
  if (payload == nullptr) payload = empty = Dictionary_Create();
  bool remote = false;
  bool can_local = true;
  Dictionary *remote_args = nullptr;
  Dictionary_GetBoolean(payload, "isRemote", &remote);
  // A remote start needs its "_remote" dictionary. A local one is accepted unless "canLocal" is
  // there and false. A refused start is neither counted nor given a task.
  bool accepted = remote ? Dictionary_GetDictionary(payload, "_remote", &remote_args)
                         : !Dictionary_GetBoolean(payload, "canLocal", &can_local) || can_local;
  if (!accepted) {
    if (empty != nullptr) Dictionary_Release(&empty);
    return true;
  }
  g_workflow_run.active_runs.fetch_add(1);
  Task *task = Task_Create();
  Task_SetName(task, "global");
  Task_SetPrivate(task, true);
  Task_SetLogName(task, "global");
  Dictionary *args = Task_GetArgs(task);
  if (remote) {
    // The payload overwrites the remote arguments where both have a key. It also brings "_remote"
    // itself along, which is removed again.
    Dictionary_Merge(args, remote_args, DICTIONARY_MERGE_OVERWRITE);
    Dictionary_Merge(args, payload, DICTIONARY_MERGE_OVERWRITE);
    Dictionary_Remove(args, "_remote");
  }
  // Records who asked for the run: OnGlobalComplete uses it as the sender of "Stop", and
  // OnTaskCancel as the owner. Set before the last merge, which doesn't overwrite, so a "workflow"
  // member of the payload doesn't replace it.
  Dictionary_SetString(args, "workflow", sender != nullptr ? sender : "Global");
  const char *url = nullptr;
  if (Dictionary_GetString(payload, "url", &url) && url != nullptr) Dictionary_SetString(args, "url", url);
  CopyItem(args, "#callbackId", payload, "callbackId");
  CopyItem(args, "#id", payload, "id");
  Dictionary_Merge(args, payload, 0);
  // Comes after the last merge, so that it works on the final arguments.
  if (remote && WorkflowApp_IsWorker()) WorkflowRun_LimitRemoteAuthenticate(args);
  Task_SetInterface(task, &kWorkflowRunType);
  Task_Log(task, "Trigger workflow with parameters");
  WorkflowRun_DumpRedacted(args, task, Task_PrintHook);
  // Takes over the reference from Task_Create. OnGlobalComplete or WorkflowRun_Uninit gives it
  // back.
  GlobalRun *global = new GlobalRun{task};
  g_workflow_run.globals.push_back(global);
  if (g_workflow_run.end_point != nullptr)
    NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Disconnected",
                                           Class_ConvertToInstanceId(g_workflow_run.end_point),
                                           global, OnGlobalDisconnected);
  NotificationCenter_AddInstanceObserver("Task", "Complete", task->header.InstanceId, global,
                                         OnGlobalComplete);
  // The observers must be in place by now, because a run without a usable source can complete
  // during its start. OnGlobalComplete may then have released the task and deleted the entry, so
  // neither is touched after this call.
  Task_Start(task);
  if (empty != nullptr) Dictionary_Release(&empty);
  return true;
}

bool WorkflowRun_OnStop(void *, const char *, const char *, const char *sender, Dictionary *info) {
  Dictionary *payload = Dictionary_Create();
  if (info != nullptr) Dictionary_Merge(payload, info, DICTIONARY_MERGE_OVERWRITE);
  // Concerns the "Stop" step, where OnGlobalComplete sets it, and isn't passed on with "Complete".
  Dictionary_Remove(payload, "canRemote");
  int32_t exit_code = WorkflowApp_GetExitCode();
  // Added when it isn't zero; OnRemoteComplete reads it on the receiving side.
  if (exit_code != 0) Dictionary_SetInt64(payload, "exitCode", exit_code);
  char target[WORKFLOWRUN_SENDER_SIZE];
  const char *workflow = nullptr;
  // The workflow named in the payload is the target if it fits with its terminator. A longer name
  // isn't cut, as a shortened id would match nobody; the sender is used instead.
  if (info != nullptr && Dictionary_GetString(info, "workflow", &workflow) && workflow != nullptr &&
      std::strlen(workflow) < sizeof(target))
    String_Copy(target, workflow, sizeof(target));
  else
    String_Copy(target, sender != nullptr ? sender : "Global", sizeof(target));
  // Fired before the counter goes down, so a handler that asks for the active count still sees
  // this run in it.
  NotificationCenter_Fire("WorkflowRun", "Complete", target, payload);
  Dictionary_Release(&payload);
  // Only runs counted at their start are counted down.
  int32_t active = g_workflow_run.active_runs.load();
  // Stops at zero, so a "Stop" without a counted start changes nothing. A failed exchange reloads
  // active: if two threads both read 1, one stores 0 and the other then sees 0 and leaves the
  // loop.
  while (active > 0 && !g_workflow_run.active_runs.compare_exchange_weak(active, active - 1)) {
  }
  return true;
}

// ---- The task type ------------------------------------------------------------------------------

void *WorkflowRunTask_Create(Task *task) {
  KVT_CHECK_POINTER(task);
  WorkflowRunTask *run = KVT_CLASS_CREATE(WorkflowRunTask, WORKFLOWRUN_CLASS_ID, WorkflowRunTask_Delete);
  Class_AssignInstanceId(run);
  Class_TrackInstance(run);
  // Stored without taking a reference, and set before WorkflowRunTask_Init, which registers
  // observers under the task's id.
  run->task = task;
  WorkflowRunTask_Init(run);
  return run;
}

bool WorkflowRunTask_Init(WorkflowRunTask *run) {
  CHECK_RUN(run);
  // Leaves the end of a cancelled task to OnTaskCancel, which lets "unload" run first.
  Task_SetCancelDelayed(run->task, true);
  run->document = Dictionary_Create();
  Dictionary_SetPrintCallback(run->document, run->task, Task_PrintHook);
  for (const RunObserver &observer : kRunObservers)
    NotificationCenter_AddInstanceObserver(observer.type, observer.notification,
                                           observer.own_task ? run->task->header.InstanceId : nullptr,
                                           run, observer.fn);
  return true;
}

// The task must still be valid here, as its id is the key for removing the observers and its
// request is shut down below. The observers go first, so that no notification reaches a run that
// is half taken apart.
bool WorkflowRunTask_Uninit(WorkflowRunTask *run) {
  CHECK_RUN(run);
  for (const RunObserver &observer : kRunObservers)
    NotificationCenter_RemoveInstanceObserver(
        observer.type, observer.notification,
        observer.own_task ? run->task->header.InstanceId : nullptr, run, observer.fn);
  // The task's fetch calls back into this object: it must not outlive it.
  WorkflowRunTask_ReleaseWorker(run);
  if (run->task->web_request != nullptr) {
    // Cleared before the request is deleted, so that ending it can't call OnFetched for this run.
    Callback_Clear(&run->task->web_request->document_callback);
    TaskWebRequest_Delete(&run->task->web_request);
  }
  if (run->workflow != nullptr) {
    Workflow_PostUnregisterTaskHandlers(run->workflow);
    Workflow_RemoveBuiltinTaskTypes(run->workflow);
    // Others may still hold the workflow after the release below, so its pointer to the task is
    // cleared first.
    Workflow_SetRunTask(run->workflow, nullptr);
    Workflow_Release(&run->workflow);
  }
  if (run->url != nullptr) KVT_FREE(run->url);
  run->url = nullptr;
  Dictionary_Release(&run->document);
  return true;
}

// Receives the address of the caller's pointer and sets that pointer to null once the object is
// freed.
void WorkflowRunTask_Delete(void *run_address) {
  KVT_CHECK_POINTER(run_address);
  WorkflowRunTask **address = static_cast<WorkflowRunTask **>(run_address);
  WorkflowRunTask *run = *address;
  CHECK_RUN(run);
  WorkflowRunTask_Uninit(run);
  Class_UntrackInstance(run);
  KVT_FREE(run);
  *address = nullptr;
}

bool WorkflowRunTask_PrepareDocument(WorkflowRunTask *run, Dictionary *document) {
  CHECK_RUN(run);
  KVT_CHECK_POINTER(document);
  Task *task = run->task;
  // One id serves all renames in this document, so entries displaced by the same run share a
  // suffix. The buffer has room for 32 characters and the terminator.
  char id[33];
  String_GenerateId(id, sizeof(id), false);
  MergeProgressArgument(task, document);
  Workflow *parent = Task_GetWorkflow(task);
  if (parent != nullptr && StaysInProcess(task)) CopyParentProgress(parent, document);
  // Points into the document's "load" entry, so MergeMacros changes the document directly.
  // RekeyEntryEvents comes last because it works on the entries as the steps before have left
  // them.
  Dictionary *macros = PrepareLoadEntry(document, id);
  MergeMacros(run, macros);
  RekeyEntryEvents(task, document, id);
  return true;
}
