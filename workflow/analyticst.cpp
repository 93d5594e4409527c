/*
 * Adds named values to a shared set of analytics fields when its task starts, and completes the
 * task in the same call. The values come from a single key and value, from a keyValuePairs
 * dictionary, or from both; the single one is applied first, so a pair of the same name replaces
 * it. Only the pairs have their macros expanded, and a start that applies neither puts a
 * missing-argument error on the task.
 */
#include "workflow/analyticst.h"

#include "core/analytics.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "workflow/workflow.h"

static const char kModule[] = "workflow/analyticst";

namespace {

// "key" with "value": the value keeps its kind and text, unexpanded.
bool AddKeyValue(Task *task, Dictionary *target) {
  Dictionary *args = Task_GetArgs(task);
  const char *key = nullptr;
  DictionaryItem *value = nullptr;
  if (!Dictionary_GetString(args, "key", &key) || key == nullptr ||
      !Dictionary_FindItem(args, "value", nullptr, &value) || value == nullptr)
    return false;
  Dictionary *copy = Dictionary_Create();
  DictionaryItem *last = nullptr;
  // The temporary dictionary gives the value an item of its own, the first and only one there, so
  // its kind and text can be carried to the target under the name held by "key" instead of under
  // "value".
  Dictionary_MergeItem(copy, &last, args, value, DICTIONARY_MERGE_OVERWRITE);
  DictionaryItem *item = nullptr;
  const char *text = nullptr;
  int32_t length = 0;
  if (Dictionary_FindOrAddItem(target, key, &item) && Dictionary_GetFirstItem(copy, &last) &&
      last != nullptr) {
    int32_t kind = Dictionary_ItemGetKind(copy, last);
    Dictionary_ItemGetText(copy, last, &text, &length);
    Dictionary_ItemSetKind(target, item, kind);
    if (text != nullptr && kind != DICTIONARY_KIND_LIST && kind != DICTIONARY_KIND_DICTIONARY)
      Dictionary_ItemSetValue(target, item, text, length);
  }
  Dictionary_Release(&copy);
  // True means both arguments were present, which is what spares the task the missing-argument
  // error.
  return true;
}

} // namespace

void *AnalyticsTask_Create(Task *task) {
  return TASKLIB_CREATE(AnalyticsTask, ANALYTICSTASK_CLASS_ID, AnalyticsTask_Delete, task,
                        AnalyticsTask_OnTaskStart);
}

void AnalyticsTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, ANALYTICSTASK_CLASS_ID, AnalyticsTask_OnTaskStart);
}

bool AnalyticsTask_OnTaskStart(void *user, const char *, const char *, const char *,
                               Dictionary *) {
  Task *task = TaskLib_As<TaskHandler>(user, ANALYTICSTASK_CLASS_ID)->task;
  bool global = false;
  Task_GetArgBool(task, "global", &global);
  Workflow *workflow = Task_GetWorkflow(task);
  Dictionary *target = global ? Analytics_GetExtraFields()
                              : (workflow != nullptr ? Workflow_GetAnalytics(workflow) : nullptr);
  bool used = false;
  if (target != nullptr) {
    used = AddKeyValue(task, target);
    Dictionary *pairs = nullptr;
    if (Dictionary_GetDictionary(Task_GetArgs(task), "keyValuePairs", &pairs) && pairs != nullptr) {
      // Expansion works on a copy, so the task's own arguments keep their macros.
      Dictionary *copy = Dictionary_Create();
      Dictionary_Merge(copy, pairs, DICTIONARY_MERGE_OVERWRITE);
      Task_ExpandDictionary(task, copy);
      Dictionary_Merge(target, copy, DICTIONARY_MERGE_OVERWRITE);
      Dictionary_Release(&copy);
      used = true;
    }
  }
  if (!used) {
    Task_Log(task, "key/keyValuePairs argument not defined");
    Task_AddError(task, "Task_Error_MissingArg");
  }
  Task_Complete(task, nullptr);
  return true;
}
