/*
 * Turns a task's arguments into macros, stored either in the task's workflow or application-wide.
 * A start takes one of two routes: with a "url" the pairs come from a fetched document and the
 * task is completed later in the fetch callback, otherwise they are read from the arguments and
 * the task is completed before the start handler returns. Both routes share the code that expands
 * and adds a set of pairs. The global flag is set at the start and must stay unchanged until the
 * callback has run, because it picks the store for each macro.
 */
#include "workflow/macro.h"

#include <cstring>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "workflow/taskwebrequest.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "workflow/macro";

#define CHECK_MACRO(macro) KVT_CHECK_CLASS((macro), MACROTASK_CLASS_ID)

namespace {

// Expects key and value already expanded. A non-global macro is dropped when the task has no
// workflow.
void AddMacro(MacroTask *macro, const char *key, const char *value) {
  if (macro->global) {
    Task_Log(macro->task, "Adding macro %s=%s (global)", key, value);
    WorkflowApp_AddMacro(key, value);
    return;
  }
  Workflow *workflow = Task_GetWorkflow(macro->task);
  if (workflow != nullptr) Workflow_AddMacro(workflow, key, value);
}

// Every keyed item becomes a macro with its value as text; the expanded copy
// is published as the task's status.
void AddPairs(MacroTask *macro, Dictionary *pairs) {
  Dictionary *copy = Dictionary_Create();
  Dictionary_Merge(copy, pairs, DICTIONARY_MERGE_OVERWRITE);
  // The whole set is expanded before the first macro is added, so a pair that refers to another
  // pair's key does not see the value being defined here.
  Task_ExpandDictionary(macro->task, copy);
  DictionaryItem *item = nullptr;
  for (bool more = Dictionary_GetFirstItem(copy, &item); more && item != nullptr;
       more = Dictionary_ItemGetNext(copy, item, &item)) {
    const char *key = nullptr;
    const char *text = nullptr;
    if (!Dictionary_ItemGetKey(copy, item, &key) || key == nullptr) continue;
    // An item without a text form still defines its macro, as an empty string.
    if (!Dictionary_ItemGetText(copy, item, &text, nullptr) || text == nullptr) text = "";
    AddMacro(macro, key, text);
  }
  if (Dictionary_GetCount(copy) > 0) Task_ReportStatus(macro->task, copy);
  Dictionary_Release(&copy);
}

void OnDocument(Task *task, void *user, Dictionary *document, int32_t code, int32_t) {
  MacroTask *macro = TaskLib_As<MacroTask>(user, MACROTASK_CLASS_ID);
  if (code == 0 && document != nullptr) AddPairs(macro, Dictionary_Unwrap(document));
  Task_Complete(task, nullptr);
}

// "key" with "value": both expanded; a text that does not fit is refused.
bool AddKeyValue(MacroTask *macro) {
  Task *task = macro->task;
  const char *raw_key = nullptr;
  const char *raw_value = nullptr;
  if (!Dictionary_GetString(Task_GetArgs(task), "key", &raw_key) || raw_key == nullptr ||
      !Task_GetArgText(task, "value", &raw_value) || raw_value == nullptr)
    return false;
  char key[MACROTASK_TEXT_SIZE];
  char value[MACROTASK_TEXT_SIZE];
  String_Copy(key, raw_key, sizeof(key));
  String_Copy(value, raw_value, sizeof(value));
  // The raw lengths are tested because the buffers may hold cut copies: 1023 characters fit beside
  // the terminator, 1024 are refused.
  if (std::strlen(raw_key) >= sizeof(key) || std::strlen(raw_value) >= sizeof(value) ||
      !Task_ExpandMacros(task, key, sizeof(key)) || !Task_ExpandMacros(task, value, sizeof(value))) {
    Task_Log(task, "Macro %s does not fit", key);
    Task_AddError(task, "Task_Error_InvalidArg");
    // True means the arguments were present, not that a macro was added; it keeps the caller from
    // also reporting a missing argument.
    return true;
  }
  AddMacro(macro, key, value);
  Task_ReportStatusString(task, key, value);
  return true;
}

} // namespace

void *MacroTask_Create(Task *task) {
  return TASKLIB_CREATE(MacroTask, MACROTASK_CLASS_ID, MacroTask_Delete, task,
                        MacroTask_OnTaskStart);
}

void MacroTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  MacroTask *macro = *static_cast<MacroTask **>(handler_address);
  CHECK_MACRO(macro);
  // The fetch holds this handler as its callback's user pointer, so it is dropped before the
  // handler is deleted.
  TaskLib_DropFetch(macro->task);
  TaskLib_DeleteHandler(handler_address, MACROTASK_CLASS_ID, MacroTask_OnTaskStart);
}

bool MacroTask_OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
  MacroTask *macro = TaskLib_As<MacroTask>(user, MACROTASK_CLASS_ID);
  Task *task = macro->task;
  macro->global = false;
  Task_GetArgBool(task, "global", &macro->global);
  // A "url" takes precedence: "key" and "keyValuePairs" are then not read.
  if (Task_HasArg(task, "url")) {
    char *url = static_cast<char *>(KVT_ALLOC(MACROTASK_URL_SIZE, 0));
    if (Task_GetArgString(task, "url", url, MACROTASK_URL_SIZE)) {
      Task_FetchDocument(task, url, macro, OnDocument);
    } else {
      Task_Log(task, "Url is too long - truncated %s", url);
      TaskLib_Fail(task, "Task_Error_InvalidArg");
    }
    KVT_FREE(url);
    return true;
  }
  bool used = AddKeyValue(macro);
  Dictionary *pairs = nullptr;
  if (Dictionary_GetDictionary(Task_GetArgs(task), "keyValuePairs", &pairs) && pairs != nullptr) {
    AddPairs(macro, pairs);
    // Even an empty dictionary counts as given.
    used = true;
  }
  if (!used) {
    Task_Log(task, "key/keyValuePairs argument not defined");
    Task_AddError(task, "Task_Error_MissingArg");
  }
  Task_Complete(task, nullptr);
  return true;
}
