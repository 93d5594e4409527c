/*
 * Implements the workflow object: setup and teardown, loading of task definitions from JSON or
 * YAML, macro expansion, status and error reporting, and logging. Loaded documents are merged into
 * one definitions dictionary, from which Task_LoadDefinition fills a task's arguments, templates
 * first. Status changes travel as notifications: the reporting methods fire them under the
 * workflow's instance id, and Workflow_OnStatus, observing that same id, merges the payload into
 * the status dictionary. Workflow_Init has to run first, because it creates the dictionaries, task
 * type list and scheduler that the other methods use directly, and Workflow_Uninit takes them down
 * again.
 */
#include "workflow/workflow.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/certstoretable.h"
#include "core/core.h"
#include "core/file.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/streamview.h"
#include "core/yaml.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "workflow/workflow";

#define CHECK_WORKFLOW(w) KVT_CHECK_CLASS((w), WORKFLOW_CLASS_ID)

// Defined with the events.
bool Workflow_ResetContent(Workflow *workflow);

namespace {

// Takes the workflow as an untyped pointer because it is registered as a dictionary print
// callback, with the workflow as its user value. Dictionary output thereby ends up in the
// workflow's own log.
void Workflow_PrintHook(void *workflow, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Workflow_LogV(static_cast<Workflow *>(workflow), format, args);
  va_end(args);
}

void Workflow_LogAdapter(Workflow *workflow, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Workflow_LogV(workflow, format, args);
  va_end(args);
}

// The initializers are positional, so their order must match the fields of WorkflowApi.
// Workflow_AddTaskType and Workflow_RemoveTaskType have the same signature, so swapping those two
// would still compile and silently exchange their meaning.
const WorkflowApi kWorkflowApi = {
    Workflow_FindTaskById,
    Workflow_FindTaskByName,
    Workflow_GetParentTask,
    Workflow_FindTaskType,
    Workflow_AddTaskType,
    Workflow_RemoveTaskType,
    Workflow_HasTask,
    Workflow_CreateTask,
    Workflow_RunEvent,
    Workflow_QueueEvent,
    Workflow_Cancel,
    Workflow_RemoveAllTasks,
    Workflow_IsTaskRunning,
    Workflow_IsEventScheduled,
    Workflow_IsBusy,
    Workflow_Complete,
    Workflow_Reset,
    Workflow_AddMacro,
    Workflow_ExpandMacros,
    Workflow_LoadFile,
    Workflow_LoadJson,
    Workflow_LoadDictionary,
    Workflow_AddBuiltinTaskTypes,
    Workflow_RemoveBuiltinTaskTypes,
    Workflow_LogAdapter,
    Workflow_SetMacroCallback,
    Workflow_GetMacroCallback,
    Workflow_GetMacros,
    Workflow_GetDefinitions,
    Workflow_IsGlobal,
    Workflow_CreateTaskEx,
    Workflow_RunEventWithArgs,
    Workflow_QueueEventWithArgs,
};

// The print callback holds the bare workflow pointer and no reference, so a dictionary made here
// should not print after its workflow is gone.
Dictionary *NewLoggedDictionary(Workflow *workflow) {
  Dictionary *dict = Dictionary_Create();
  Dictionary_SetPrintCallback(dict, workflow, Workflow_PrintHook);
  return dict;
}

} // namespace

const WorkflowApi *Workflow_GetApi() { return &kWorkflowApi; }

// ---- Creation and ownership ----------------------------------------------------------

Workflow *Workflow_Create() {
  // The class id has to be in place before Workflow_Init, whose first step is to check it.
  Workflow *workflow = KVT_CLASS_CREATE(Workflow, WORKFLOW_CLASS_ID, Workflow_Delete);
  Workflow_Init(workflow);
  return workflow;
}

bool Workflow_Init(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  // The instance id must exist before the observers below are registered and before the "Create"
  // notification fires, since both use it as their key.
  Class_AssignInstanceId(workflow);
  Class_TrackInstance(workflow);
  workflow->uses_global_types = true;
  workflow->api = &kWorkflowApi;
  // The stores its tasks load ("CertStoreLoad") and later tasks name.
  workflow->cert_store_table = CertStoreTable_Create();
  workflow->definitions = NewLoggedDictionary(workflow);
  workflow->status = NewLoggedDictionary(workflow);
  workflow->macros = NewLoggedDictionary(workflow);
  // Macro names match without regard to case, so a lookup of "WORKFLOWPATH" finds the
  // "workflowPath" entry that Workflow_LoadFile adds.
  Dictionary_SetCaseSensitive(workflow->macros, false);
  workflow->analytics = NewLoggedDictionary(workflow);
  workflow->task_types = TaskTypeList_Create();
  TaskTypeList_SetRemoveCallback(workflow->task_types, workflow, Workflow_OnTaskTypeRemoved);
  workflow->scheduler = TaskScheduler_Create();
  // Limits the scheduler to one running task at a time.
  TaskScheduler_SetMaxRunning(workflow->scheduler, 1);
  TaskScheduler_SetActiveCallback(workflow->scheduler, workflow, Workflow_OnSchedulerActive);
  TaskScheduler_SetIdleCallback(workflow->scheduler, workflow, Workflow_OnSchedulerIdle);
  const char *id = workflow->header.InstanceId;
  // Lets code that knows only the instance id add or drop a reference through a notification;
  // Workflow_OnRefNotify does the counting.
  NotificationCenter_AddRetainObserver(id, workflow, Workflow_OnRefNotify);
  NotificationCenter_AddInstanceObserver("Workflow", "Status", id, workflow, Workflow_OnStatus);
  NotificationCenter_AddInstanceObserver("Workflow", "Cancel", id, workflow, Workflow_OnCancel);
  NotificationCenter_AddInstanceObserver("Workflow", "Retry", id, workflow, Workflow_OnRetry);
  // Fallback for names missing from the macros dictionary. It is registered with a null user
  // pointer and stays in force until Workflow_SetMacroCallback replaces it.
  Callback_Set(&workflow->macro_callback, false, nullptr,
               reinterpret_cast<void *>(WorkflowApp_ResolveMacro));
  workflow->log.object = workflow;
  workflow->log.class_name = "Workflow";
  // INT32_MAX means verbose and -1 means not verbose; Workflow_IsVerbose and Workflow_SetVerbose
  // rely on the same two values.
  workflow->log.log_level = Debug_IsVerbose("Workflow", 1) ? INT32_MAX : -1;
  // Fired last, so that observers of "Create" meet a workflow whose dictionaries, scheduler, macro
  // callback and log are already set up.
  Workflow_PostCreate(workflow);
  return true;
}

// Receives the address of the workflow pointer rather than the pointer itself, so that it can set
// the holder's pointer to null after freeing the object.
void Workflow_Delete(void *workflow_address) {
  KVT_CHECK_POINTER(workflow_address);
  Workflow **address = static_cast<Workflow **>(workflow_address);
  Workflow *workflow = *address;
  CHECK_WORKFLOW(workflow);
  Workflow_Uninit(workflow);
  KVT_FREE(workflow);
  *address = nullptr;
}

bool Workflow_Uninit(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  const char *id = workflow->header.InstanceId;
  // Observers go first, so that no notification is delivered to a workflow that is already partly
  // dismantled. Each removal repeats the id, user pointer and function given in Workflow_Init.
  NotificationCenter_RemoveInstanceObserver("Workflow", "Status", id, workflow, Workflow_OnStatus);
  NotificationCenter_RemoveInstanceObserver("Workflow", "Cancel", id, workflow, Workflow_OnCancel);
  NotificationCenter_RemoveInstanceObserver("Workflow", "Retry", id, workflow, Workflow_OnRetry);
  NotificationCenter_RemoveRetainObserver(id, workflow, Workflow_OnRefNotify);
  // Content is reset while the scheduler, type list and dictionaries still exist; they are
  // released only afterwards.
  Workflow_ResetContent(workflow);
  TaskScheduler_Release(&workflow->scheduler);
  // Without this, releasing the list could call Workflow_OnTaskTypeRemoved on a workflow whose
  // scheduler has already been released.
  TaskTypeList_SetRemoveCallback(workflow->task_types, nullptr, nullptr);
  TaskTypeList_Release(&workflow->task_types);
  Dictionary_Release(&workflow->analytics);
  if (workflow->cert_store_table != nullptr) CertStoreTable_Delete(&workflow->cert_store_table);
  Dictionary_Release(&workflow->macros);
  Dictionary_Release(&workflow->status);
  Dictionary_Release(&workflow->definitions);
  Class_UntrackInstance(workflow);
  return true;
}

Workflow *Workflow_AddRef(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  return static_cast<Workflow *>(Class_AddRef(workflow));
}

int32_t Workflow_Release(Workflow **workflow) {
  KVT_CHECK_POINTER(workflow);
  CHECK_WORKFLOW(*workflow);
  return Class_Release(workflow);
}

// Only a payload with "addRef" set to true adds a reference. A null payload, a missing key and a
// false value all release one, so a sender has to balance its two kinds of notification.
bool Workflow_OnRefNotify(void *user, const char *, const char *, const char *, Dictionary *info) {
  Workflow *workflow = static_cast<Workflow *>(user);
  CHECK_WORKFLOW(workflow);
  bool add = false;
  if (info != nullptr && Dictionary_GetBoolean(info, "addRef", &add) && add)
    Workflow_AddRef(workflow);
  else
    Workflow_Release(&workflow);
  return true;
}

// Reads the class id through the ClassObject header, so a non-null pointer must lead to readable
// memory that starts with such a header. Null is answered with false.
bool Workflow_IsInstance(const void *pointer) {
  return pointer != nullptr &&
         static_cast<const ClassObject *>(pointer)->ClassId == WORKFLOW_CLASS_ID;
}

// ---- Loading ---------------------------------------------------------------------------

bool Workflow_ReadDocumentFile(const char *path, Dictionary *dict, bool json) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(dict);
  // Either reader writes straight into the caller's dictionary, so the reader can be released
  // before returning, whether or not the read succeeded.
  if (json) {
    JSON *reader = Json_Create();
    Json_SetDictionary(reader, dict);
    bool ok = Json_ReadFile(reader, path);
    Json_Release(&reader);
    return ok;
  }
  YAML *reader = Yaml_Create();
  Yaml_SetDictionary(reader, dict);
  bool ok = Yaml_ReadFile(reader, path);
  Yaml_Release(&reader);
  return ok;
}

// The top-level object of a read document; NULL when the document holds
// something else (a workflow document is a mapping of definitions).
static Dictionary *Workflow_DocumentObject(Dictionary *document) {
  // An empty document counts as a valid one without definitions and is returned as it is.
  // Otherwise, getting the same dictionary back from Dictionary_Unwrap means there was no
  // top-level object, which becomes null. The result is borrowed: callers finish using it before
  // they release the document.
  if (Dictionary_GetCount(document) == 0) return document;
  Dictionary *top = Dictionary_Unwrap(document);
  return top != document ? top : nullptr;
}

bool Workflow_LoadFile(Workflow *workflow, const char *path) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(path);
  const char *extension = nullptr;
  bool json = false;
  if (Path_FindExtension(path, false, &extension) && extension != nullptr) {
    size_t length = strlen(extension);
    // Compares just the last four characters, ignoring case, so the test works with or without a
    // leading dot: ".JSON" has length 5 and is compared from offset 1. A shorter extension such as
    // "yml", or none at all, leaves json false and selects the YAML reader.
    json = length >= 4 && strcasecmp(extension + length - 4, "json") == 0;
  }
  Dictionary *document = Dictionary_Create();
  bool ok = Workflow_ReadDocumentFile(path, document, json);
  Dictionary *top = ok ? Workflow_DocumentObject(document) : nullptr;
  // Reached both when the file can't be read and when its top level is not an object. The
  // workflow's definitions and macros are still untouched at this point.
  if (top == nullptr) {
    Workflow_Log(workflow, "Unable to load workflow (%s)", path);
    Dictionary_Release(&document);
    return false;
  }
  // Files are always merged into the existing definitions; Workflow_LoadJson leaves that choice to
  // its caller.
  Workflow_LoadDictionary(workflow, top, true);
  Dictionary_Release(&document);
  Workflow_AddMacro(workflow, "workflowPath", path);
  char directory[1024];
  // An empty string is stored when no directory can be derived, so the macro never keeps the
  // directory of a previously loaded file.
  if (!Path_GetDirectory(path, directory, sizeof(directory))) directory[0] = '\0';
  Workflow_AddMacro(workflow, "workflowDirectory", directory);
  return true;
}

// With merge false the old definitions are replaced, but only after the text has been parsed into
// an object. Text that fails to parse returns false and leaves them as they were.
bool Workflow_LoadJson(Workflow *workflow, const char *text, int32_t length, bool merge) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(text);
  StreamView *view = StreamView_Create();
  StreamView_SetBuffer(view, const_cast<char *>(text), length, length);
  JSON *reader = Json_Create();
  Dictionary *document = Dictionary_Create();
  Json_SetDictionary(reader, document);
  bool ok = Json_ReadStream(reader, StreamView_GetStream(view));
  Dictionary *top = ok ? Workflow_DocumentObject(document) : nullptr;
  if (top != nullptr) Workflow_LoadDictionary(workflow, top, merge);
  Json_Release(&reader);
  StreamView_Release(&view);
  Dictionary_Release(&document);
  return top != nullptr;
}

bool Workflow_LoadDictionary(Workflow *workflow, Dictionary *document, bool merge) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(document);
  // The clearing comes before the merge, so document must not be the workflow's own definitions
  // dictionary, which would be emptied before it was read. Where both hold a key, the newer
  // document takes precedence.
  if (!merge) Dictionary_Clear(workflow->definitions);
  Dictionary_Merge(workflow->definitions, document, DICTIONARY_MERGE_OVERWRITE);
  return true;
}

// ---- Definitions -----------------------------------------------------------------------

Dictionary *Workflow_GetDefinitions(Workflow *workflow) {
  // This is the live dictionary, with no reference added: changes made through it affect later
  // task lookups.
  CHECK_WORKFLOW(workflow);
  return workflow->definitions;
}

bool Workflow_HasTask(Workflow *workflow, const char *name) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(name);
  return Dictionary_HasKey(workflow->definitions, name);
}

// Tries the names of a comma-separated list in order and copies out the first that is defined. For
// "setup,install" with only "install" defined, index 0 fails the lookup and index 1 is returned.
bool Workflow_FindFirstTask(Workflow *workflow, const char *list, char *out, int32_t size) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(list);
  KVT_CHECK_POINTER(out);
  // Emptied up front, so that a false result leaves an empty string in out and not old text.
  if (size > 0) out[0] = '\0';
  char field[TASK_NAME_SIZE];
  for (int32_t index = 0;; index++) {
    // Running out of fields is the only way to leave the loop without a match.
    if (!String_GetField(list, ',', true, index, field, sizeof(field))) return false;
    if (Workflow_HasTask(workflow, field)) {
      String_Copy(out, field, size);
      return true;
    }
  }
}

// Fills a task from the named definition. An unknown name, or an item that is not a dictionary,
// returns false before the task is changed. Values then reach the task's args in rising priority:
// templates in their listed order, then the definition itself.
bool Task_LoadDefinition(Task *task, Dictionary *definitions, const char *name) {
  KVT_CHECK_CLASS(task, TASK_CLASS_ID);
  KVT_CHECK_POINTER(definitions);
  KVT_CHECK_POINTER(name);
  DictionaryItem *item = nullptr;
  Dictionary *definition = nullptr;
  if (!Dictionary_FindItem(definitions, name, nullptr, &item) ||
      !Dictionary_ItemIsKind(definitions, item, DICTIONARY_KIND_DICTIONARY) ||
      !Dictionary_ItemGetChild(definitions, item, &definition))
    return false;
  const char *key = nullptr;
  Dictionary_ItemGetKey(definitions, item, &key);
  // The name comes from the key as stored in the definitions, not from the caller's spelling,
  // which serves only when the item yields no key.
  Task_SetName(task, key != nullptr ? key : name);
  Task_SetLogName(task, task->name);
  Task_SetPrivate(task, Dictionary_ItemGetHashFlag(definitions, item));
  // Templates: merged first, in order, so that the definition's own values win.
  DictionaryItem *template_item = nullptr;
  // "template" may be a list of names or a single string. An item with a child dictionary is read
  // as a list, skipping entries without text; otherwise its own text is the one name.
  if (Dictionary_FindItem(definition, "template", nullptr, &template_item)) {
    std::vector<std::string> names;
    Dictionary *list = nullptr;
    const char *text = nullptr;
    if (Dictionary_ItemGetChild(definition, template_item, &list)) {
      DictionaryItem *entry = nullptr;
      for (Dictionary_GetFirstItem(list, &entry); entry != nullptr;
           Dictionary_ItemGetNext(list, entry, &entry))
        if (Dictionary_ItemGetText(list, entry, &text, nullptr)) names.emplace_back(text);
    } else if (Dictionary_ItemGetText(definition, template_item, &text, nullptr)) {
      names.emplace_back(text);
    }
    for (const std::string &template_name : names) {
      char expanded[TASK_NAME_SIZE];
      // Template names may contain macros, so the template used can depend on the workflow's
      // state. A task without a workflow has nothing to expand them with and uses the name as
      // written.
      if (task->workflow != nullptr)
        Workflow_Expand(task->workflow, template_name.c_str(), expanded, sizeof(expanded));
      else
        String_Copy(expanded, template_name.c_str(), sizeof(expanded));
      Dictionary *level = nullptr;
      DictionaryItem *found = nullptr;
      Dictionary *container = nullptr;
      // The name is looked up as a path, so a template need not sit at the top level. One that
      // can't be found, or is not a container, is skipped without failing the load. The last test
      // keeps args from being merged into itself.
      if (Dictionary_FindPath(definitions, expanded, &level, &found) &&
          Dictionary_ItemGetChild(level, found, &container) && container != task->args)
        Dictionary_Merge(task->args, container, DICTIONARY_MERGE_OVERWRITE);
    }
  }
  // If the templates give a=1, b=1 and then b=2, and the definition holds a=3, args ends up with
  // a=3, b=2. The "template" key is copied along with the rest, but a template's own "template"
  // entry is not followed.
  Dictionary_Merge(task->args, definition, DICTIONARY_MERGE_OVERWRITE);
  bool verbose = false;
  // Read after all merges, so a template can switch it on too. If the key is absent, the task
  // keeps its current setting.
  if (Task_GetArgBool(task, "verbose", &verbose)) Task_SetVerbose(task, verbose);
  return true;
}

// ---- Macros ------------------------------------------------------------------------------

bool Workflow_AddMacro(Workflow *workflow, const char *name, const char *value) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(value);
  Dictionary_SetString(workflow->macros, name, value);
  if (WorkflowApp_IsWorkflowLogVerbose()) Workflow_Log(workflow, "Added macro %s=%s", name, value);
  return true;
}

// Returns true if at least one macro was added. Members whose value is not a string are skipped,
// so false can mean bad JSON as well as an object without string members.
bool Workflow_AddMacrosFromJson(Workflow *workflow, const char *json_text) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(json_text);
  JSON *reader = Json_Create();
  Dictionary *document = Dictionary_Create();
  Json_SetDictionary(reader, document);
  bool added = false;
  if (Json_ReadString(reader, json_text)) {
    Dictionary *top = Dictionary_Unwrap(document);
    DictionaryItem *item = nullptr;
    // Getting the document itself back means the JSON had no top-level object, so there are no
    // members to walk.
    if (top != document)
      for (Dictionary_GetFirstItem(top, &item); item != nullptr; Dictionary_ItemGetNext(top, item, &item)) {
        const char *key = nullptr;
        const char *value = nullptr;
        if (Dictionary_ItemGetKey(top, item, &key) && Dictionary_ItemGetString(top, item, &value)) {
          Workflow_AddMacro(workflow, key, value);
          added = true;
        }
      }
  }
  Json_Release(&reader);
  Dictionary_Release(&document);
  return added;
}

Dictionary *Workflow_GetMacros(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  return workflow->macros;
}

// Gives Workflow_ResolveMacro the untyped first parameter that String_Expand passes to its
// resolver.
static bool Workflow_Resolver(void *workflow, const char *name, const char *arguments, char *out,
                              int32_t size) {
  return Workflow_ResolveMacro(static_cast<Workflow *>(workflow), name, arguments, out, size);
}

// Expands in place, so size must be the buffer's full capacity and not the length of the text, as
// the expanded text can be longer.
bool Workflow_ExpandMacros(Workflow *workflow, char *buffer, int32_t size) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(buffer);
  return String_Expand(buffer, size, workflow, Workflow_Resolver);
}

// Returns true even if the expansion reports failure; Workflow_ExpandCopy does the same work but
// passes that result on.
bool Workflow_Expand(Workflow *workflow, const char *text, char *buffer, int32_t size) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(buffer);
  // text may be the buffer itself, in which case it is expanded where it stands and the copy is
  // skipped.
  if (text != buffer) String_Copy(buffer, text, size);
  Workflow_ExpandMacros(workflow, buffer, size);
  return true;
}

bool Workflow_ExpandCopy(Workflow *workflow, const char *text, char *buffer, int32_t size) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(buffer);
  if (text != buffer) String_Copy(buffer, text, size);
  return Workflow_ExpandMacros(workflow, buffer, size);
}

// The workflow's own macros come first and the callback is asked only about names they lack, so a
// macro added with Workflow_AddMacro hides a callback value of the same name. The arguments matter
// only to the callback.
bool Workflow_ResolveMacro(Workflow *workflow, const char *name, const char *arguments, char *out,
                           int32_t size) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(out);
  const char *text = nullptr;
  if (Dictionary_GetText(workflow->macros, name, &text, nullptr)) {
    String_Copy(out, text, size);
    return true;
  }
  void *user = nullptr;
  void *function = nullptr;
  if (!Callback_Get(&workflow->macro_callback, &user, &function)) return false;
  // The callback is stored as an untyped pointer, so whatever was registered must really have the
  // StringMacroResolver signature.
  return reinterpret_cast<StringMacroResolver>(function)(user, name, arguments, out, size);
}

bool Workflow_SetMacroCallback(Workflow *workflow, void *user, StringMacroResolver fn) {
  CHECK_WORKFLOW(workflow);
  return Callback_Set(&workflow->macro_callback, false, user, reinterpret_cast<void *>(fn));
}

bool Workflow_GetMacroCallback(Workflow *workflow, void **user, StringMacroResolver *fn) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(user);
  KVT_CHECK_POINTER(fn);
  // Starts as null because fn is assigned from it whether or not a callback is set.
  void *function = nullptr;
  bool set = Callback_Get(&workflow->macro_callback, user, &function);
  *fn = reinterpret_cast<StringMacroResolver>(function);
  return set;
}

// ---- Task types --------------------------------------------------------------------------

bool Workflow_FindTaskType(Workflow *workflow, const char *name, const TaskInterface **record) {
  CHECK_WORKFLOW(workflow);
  return TaskTypeList_Find(workflow->task_types, name, record);
}

bool Workflow_AddTaskType(Workflow *workflow, const TaskInterface *record) {
  CHECK_WORKFLOW(workflow);
  return TaskTypeList_Add(workflow->task_types, false, record);
}

bool Workflow_RemoveTaskType(Workflow *workflow, const TaskInterface *record) {
  CHECK_WORKFLOW(workflow);
  return TaskTypeList_Remove(workflow->task_types, record);
}

bool Workflow_AddBuiltinTaskTypes(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  return TaskTypeList_AddBuiltins(workflow->task_types);
}

bool Workflow_RemoveBuiltinTaskTypes(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  return TaskTypeList_RemoveBuiltins(workflow->task_types);
}

TaskTypeList *Workflow_GetTaskTypeList(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  return workflow->task_types;
}

bool Workflow_UsesGlobalTaskTypes(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  return workflow->uses_global_types;
}

// Shared by the two handler notifications below, which differ only in name. The payload belongs to
// this function, which drops its reference once the notification has been fired.
static bool Workflow_FireLocal(Workflow *workflow, const char *notification) {
  Dictionary *payload = Dictionary_Create();
  Dictionary_SetBoolean(payload, "canRemote", false);
  bool ok = NotificationCenter_Fire("Workflow", notification, workflow->header.InstanceId, payload);
  Dictionary_Release(&payload);
  return ok;
}

bool Workflow_PostRegisterTaskHandlers(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  return Workflow_FireLocal(workflow, "RegisterTaskHandlers");
}

bool Workflow_PostUnregisterTaskHandlers(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  return Workflow_FireLocal(workflow, "UnregisterTaskHandlers");
}

// ---- Status, errors, analytics and flags ---------------------------------------------------

bool Workflow_ReportStatus(Workflow *workflow, Dictionary *dict) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(dict);
  return Workflow_PostStatus(workflow, dict);
}

// Does not write to the status dictionary itself: the value goes out as a "Status" notification
// and comes back through Workflow_OnStatus, so other observers see the same change. The result is
// true regardless of how the firing went.
bool Workflow_ReportStatusString(Workflow *workflow, const char *key, const char *text) {
  CHECK_WORKFLOW(workflow);
  Dictionary *dict = Dictionary_Create();
  Dictionary_SetString(dict, key, text);
  Workflow_PostStatus(workflow, dict);
  Dictionary_Release(&dict);
  return true;
}

bool Workflow_ReportStatusText(Workflow *workflow, const char *text) {
  return Workflow_ReportStatusString(workflow, "status", text);
}

bool Workflow_ReportStatusNumber(Workflow *workflow, const char *key, double number) {
  CHECK_WORKFLOW(workflow);
  Dictionary *dict = Dictionary_Create();
  Dictionary_SetFloat64(dict, key, number);
  Workflow_PostStatus(workflow, dict);
  Dictionary_Release(&dict);
  return true;
}

// Merging means a payload can add or replace keys but not remove them: status a=1 with payload b=2
// gives both. This is why Workflow_ClearErrors removes its key directly.
bool Workflow_OnStatus(void *user, const char *, const char *, const char *, Dictionary *info) {
  Workflow *workflow = static_cast<Workflow *>(user);
  CHECK_WORKFLOW(workflow);
  if (info != nullptr) Dictionary_Merge(workflow->status, info, DICTIONARY_MERGE_OVERWRITE);
  return true;
}

bool Workflow_AddError(Workflow *workflow, const char *id) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(id);
  char expanded[TASK_TEXT_SIZE];
  // The id may contain macros; the expanded text is what gets logged, compared and stored.
  Workflow_Expand(workflow, id, expanded, sizeof(expanded));
  Workflow_Log(workflow, "Error - %s", expanded);
  Dictionary *dict = Dictionary_Create();
  Dictionary *list = nullptr;
  Dictionary_SetList(dict, "errors", nullptr, &list);
  Dictionary *current = nullptr;
  // The payload starts from the errors already recorded, so observers receive the full list and
  // not just the latest entry.
  if (Dictionary_GetList(workflow->status, "errors", &current)) Dictionary_Merge(list, current, 0);
  // An error that is already listed is not added again: reporting the same one twice leaves a
  // single entry, though both notifications still fire the second time.
  if (!Dictionary_HasValue(list, expanded)) Dictionary_AddString(list, nullptr, expanded, nullptr);
  Workflow_PostStatus(workflow, dict);
  // Set only after the status has been posted, because "message" is meant for the "Error"
  // notification and not for the status.
  Dictionary_SetString(dict, "message", expanded);
  Workflow_PostError(workflow, dict);
  Dictionary_Release(&dict);
  return true;
}

bool Workflow_ClearErrors(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  Dictionary_Remove(workflow->status, "errors");
  Workflow_PostStatus(workflow, workflow->status);
  // Workflow_AddError sends a dictionary with this notification; the null payload here signals
  // that no error remains.
  Workflow_PostError(workflow, nullptr);
  return true;
}

Dictionary *Workflow_GetStatus(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  return workflow->status;
}

Dictionary *Workflow_GetAnalytics(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  return workflow->analytics;
}

CertStoreTable *Workflow_GetCertStoreTable(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  // The workflow keeps ownership and deletes the table in Workflow_Uninit, so callers must not use
  // the pointer beyond the workflow's life.
  return workflow->cert_store_table;
}

bool Workflow_SetGlobal(Workflow *workflow, bool on) {
  CHECK_WORKFLOW(workflow);
  workflow->global = on;
  return true;
}

bool Workflow_IsGlobal(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  return workflow->global;
}

bool Workflow_SetRunTask(Workflow *workflow, Task *task) {
  CHECK_WORKFLOW(workflow);
  // Stores the bare pointer without taking a reference, so whoever sets it has to keep the task
  // alive or set null when it ends.
  workflow->run_task = task;
  return true;
}

bool Workflow_PostCreate(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  return NotificationCenter_Fire("Workflow", "Create", workflow->header.InstanceId, nullptr);
}

bool Workflow_PostStatus(Workflow *workflow, Dictionary *payload) {
  CHECK_WORKFLOW(workflow);
  return NotificationCenter_Fire("Workflow", "Status", workflow->header.InstanceId, payload);
}

bool Workflow_PostError(Workflow *workflow, Dictionary *payload) {
  CHECK_WORKFLOW(workflow);
  return NotificationCenter_Fire("Workflow", "Error", workflow->header.InstanceId, payload);
}

// ---- Logging -------------------------------------------------------------------------------

void Workflow_DefaultLogOutput(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  // The module and line logged are those of this call, whichever code asked for the message.
  Debug_LogV(3, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

void Workflow_LogV(Workflow *workflow, const char *format, va_list args) {
  CHECK_WORKFLOW(workflow);
  KVT_CHECK_POINTER(format);
  // The default output is installed at the first message, together with its context, so an output
  // set earlier is left in place.
  if (workflow->log.output == nullptr) {
    workflow->log.output_context = workflow;
    workflow->log.output = Workflow_DefaultLogOutput;
  }
  Class_InfoPrintV(&workflow->log, 0, format, args);
}

void Workflow_Log(Workflow *workflow, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Workflow_LogV(workflow, format, args);
  va_end(args);
}

bool Workflow_IsLogLevelEnabled(Workflow *workflow, int level) {
  CHECK_WORKFLOW(workflow);
  return Class_InfoIsLogEnabled(&workflow->log, level);
}

void Workflow_LogLevelV(Workflow *workflow, int level, const char *format, va_list args) {
  // The level is tested here, before any formatting; Workflow_LogV itself does no such test.
  if (Workflow_IsLogLevelEnabled(workflow, level)) Workflow_LogV(workflow, format, args);
}

void Workflow_LogLevel(Workflow *workflow, int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Workflow_LogLevelV(workflow, level, format, args);
  va_end(args);
}

bool Workflow_IsVerbose(Workflow *workflow) {
  CHECK_WORKFLOW(workflow);
  // Only the exact maximum counts as verbose; any other level, however high, reads as false.
  return workflow->log.log_level == INT32_MAX;
}

bool Workflow_SetVerbose(Workflow *workflow, bool on) {
  CHECK_WORKFLOW(workflow);
  // Switching off sets -1 and does not bring back a level that was set before.
  workflow->log.log_level = on ? INT32_MAX : -1;
  return true;
}
