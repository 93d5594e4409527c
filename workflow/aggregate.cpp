/*
 * Turns one JSON-like document, fetched from a url or given inline as content, into a queue of
 * subtask actions. The start callback picks the input; a fetch continues in OnDocument, which may
 * narrow the document to a source path, and both routes end in AggregateTask_Build. Build reads
 * task names from the document's keys or, failing that, from the target argument, and
 * AggregateTask_AddAction merges each set of values over the workflow's definition of that task.
 * The actions must be queued before Build starts the queue, which lives as long as the handler and
 * reports progress back through it.
 */
#include "workflow/aggregate.h"

#include <cstring>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "workflow/taskwebrequest.h"
#include "workflow/workflow.h"

static const char kModule[] = "workflow/aggregate";

#define CHECK_AGGREGATE(aggregate) KVT_CHECK_CLASS((aggregate), AGGREGATETASK_CLASS_ID)

namespace {

// Registered at creation, before the arguments are read, so the flag is tested on each call. With
// 3 of 10 actions done the report gains aggregateProgress holding completeActions 3 and
// totalActions 10.
void OnQueueProgress(void *user, QueueTask *, Dictionary *report, int32_t complete, int32_t total) {
  AggregateTask *aggregate = TaskLib_As<AggregateTask>(user, AGGREGATETASK_CLASS_ID);
  if (!aggregate->aggregate_progress) return;
  Dictionary *counts = nullptr;
  Dictionary_SetDictionary(report, "aggregateProgress", nullptr, &counts);
  Dictionary_SetInt64(counts, "completeActions", complete);
  Dictionary_SetInt64(counts, "totalActions", total);
}

bool IsContainer(int32_t kind) {
  return kind == DICTIONARY_KIND_LIST || kind == DICTIONARY_KIND_DICTIONARY;
}

// A List item adds one action per container element, a Dictionary item one.
void AddItemActions(AggregateTask *aggregate, Dictionary *document, DictionaryItem *item,
                    const char *name) {
  Dictionary *child = nullptr;
  if (!Dictionary_ItemGetChild(document, item, &child) || child == nullptr) return;
  if (Dictionary_ItemGetKind(document, item) == DICTIONARY_KIND_DICTIONARY) {
    AggregateTask_AddAction(aggregate, name, child);
    return;
  }
  // Plain values in the list are skipped: [{a:1}, 5, {a:2}] adds two actions, and an empty list
  // adds none.
  DictionaryItem *element = nullptr;
  for (bool more = Dictionary_GetFirstItem(child, &element); more && element != nullptr;
       more = Dictionary_ItemGetNext(child, element, &element)) {
    Dictionary *values = nullptr;
    if (IsContainer(Dictionary_ItemGetKind(child, element)) &&
        Dictionary_ItemGetChild(child, element, &values) && values != nullptr)
      AggregateTask_AddAction(aggregate, name, values);
  }
}

// An item names a task when it has a non-empty key and holds a list or dictionary.
bool Qualifies(Dictionary *document, DictionaryItem *item) {
  const char *key = nullptr;
  return Dictionary_ItemGetKey(document, item, &key) && key != nullptr && key[0] != '\0' &&
         IsContainer(Dictionary_ItemGetKind(document, item));
}

// Used when the first item names no task, so the name must come from the target argument; without
// one nothing is queued.
void BuildFromTarget(AggregateTask *aggregate, Dictionary *document) {
  char name[AGGREGATETASK_NAME_SIZE];
  if (!Task_GetArgString(aggregate->task, "target", name, sizeof(name))) return;
  // Only the part before the first point is the task name: "sub.options" gives "sub".
  // AggregateTask_AddAction reads the argument again for the rest.
  char *point = std::strchr(name, '.');
  if (point != nullptr) *point = '\0';
  DictionaryItem *item = nullptr;
  for (bool more = Dictionary_GetFirstItem(document, &item); more && item != nullptr;
       more = Dictionary_ItemGetNext(document, item, &item)) {
    // A plain value means the document is itself one set of arguments: with target "sub", {a:1,
    // b:2} becomes a single "sub" action, so the walk ends here.
    if (!IsContainer(Dictionary_ItemGetKind(document, item))) {
      AggregateTask_AddAction(aggregate, name, document);
      return;
    }
    AddItemActions(aggregate, document, item, name);
  }
}

void OnDocument(Task *task, void *user, Dictionary *document, int32_t code, int32_t) {
  AggregateTask *aggregate = TaskLib_As<AggregateTask>(user, AGGREGATETASK_CLASS_ID);
  if (code != 0 || document == nullptr) {
    Task_Complete(task, nullptr); // the fetch added its errors
    return;
  }
  Dictionary *root = Dictionary_Unwrap(document);
  char source[AGGREGATETASK_SOURCE_SIZE];
  if (Task_HasArg(task, "source")) {
    Dictionary *level = nullptr;
    DictionaryItem *item = nullptr;
    Dictionary *child = nullptr;
    // The path must lead to a list or dictionary; a plain value there counts as not found.
    bool found = Task_GetArgString(task, "source", source, sizeof(source)) &&
                 Dictionary_FindPath(root, source, &level, &item) && item != nullptr &&
                 IsContainer(Dictionary_ItemGetKind(level, item)) &&
                 Dictionary_ItemGetChild(level, item, &child) && child != nullptr;
    if (found) {
      AggregateTask_Build(aggregate, Dictionary_Unwrap(child));
    } else {
      Task_Log(task, "Failed to find source path - %s", source);
      Task_AddError(task, "Aggregate_Error_Merge");
    }
  } else {
    AggregateTask_Build(aggregate, root);
  }
  // On success the task stays open for the queued actions; completing it here is for the error
  // case.
  if (Task_GetErrorCount(task) > 0) Task_Complete(task, nullptr);
}

} // namespace

void *AggregateTask_Create(Task *task) {
  AggregateTask *aggregate = TASKLIB_CREATE(AggregateTask, AGGREGATETASK_CLASS_ID,
                                            AggregateTask_Delete, task, AggregateTask_OnTaskStart);
  aggregate->queue = QueueTask_CreateForTask(task);
  QueueTask_SetProgressCallback(aggregate->queue, aggregate, OnQueueProgress);
  return aggregate;
}

// Takes the address of the handler pointer. The fetch and the queue both hold the aggregate as
// their callback argument, so they are let go before it is deleted.
void AggregateTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  AggregateTask *aggregate = *static_cast<AggregateTask **>(handler_address);
  CHECK_AGGREGATE(aggregate);
  TaskLib_DropFetch(aggregate->task);
  QueueTask_Release(&aggregate->queue);
  TaskLib_DeleteHandler(handler_address, AGGREGATETASK_CLASS_ID, AggregateTask_OnTaskStart);
}

bool AggregateTask_OnTaskStart(void *user, const char *, const char *, const char *,
                               Dictionary *) {
  AggregateTask *aggregate = TaskLib_As<AggregateTask>(user, AGGREGATETASK_CLASS_ID);
  Task *task = aggregate->task;
  bool progress = false;
  // The progress argument wins over progressAggregate when both are given; with neither, reporting
  // stays off.
  if (Task_HasArg(task, "progress"))
    Task_GetArgBool(task, "progress", &progress);
  else
    Task_GetArgBool(task, "progressAggregate", &progress);
  aggregate->aggregate_progress = progress;
  // A url takes precedence over content, which is then not looked at.
  if (Task_HasArg(task, "url")) {
    char *url = static_cast<char *>(KVT_ALLOC(AGGREGATETASK_URL_SIZE, 0));
    bool fits = Task_GetArgString(task, "url", url, AGGREGATETASK_URL_SIZE);
    if (fits) {
      Task_FetchDocument(task, url, aggregate, OnDocument);
    } else {
      Task_Log(task, "Url is too long - truncated %s", url);
      TaskLib_Fail(task, "Task_Error_InvalidArg");
    }
    KVT_FREE(url);
    return true;
  }
  Dictionary *content = Dictionary_Create();
  if (Task_HasArg(task, "content") && Task_GetArgDictionary(task, "content", content)) {
    AggregateTask_Build(aggregate, Dictionary_Unwrap(content));
  } else {
    Task_Log(task, "url/content argument not defined");
    TaskLib_Fail(task, "Task_Error_MissingArg");
  }
  Dictionary_Release(&content);
  return true;
}

bool AggregateTask_Build(AggregateTask *aggregate, Dictionary *document) {
  CHECK_AGGREGATE(aggregate);
  KVT_CHECK_POINTER(document);
  // Actions from an earlier build are dropped, so the queue holds this document's alone.
  QueueTask_ClearActions(aggregate->queue);
  if (Task_IsVerbose(aggregate->task)) {
    Dictionary_SetPrintCallback(document, aggregate->task, Task_PrintHook);
    Dictionary_Dump(document);
  }
  DictionaryItem *item = nullptr;
  bool first = Dictionary_GetFirstItem(document, &item) && item != nullptr;
  if (first && Qualifies(document, item)) {
    // The run of named items ends at the first that does not qualify: {x:[{a:1},{a:2}], n:5,
    // y:{b:1}} queues two "x" actions and never reaches y.
    for (; item != nullptr && Qualifies(document, item);
         Dictionary_ItemGetNext(document, item, &item)) {
      const char *key = nullptr;
      Dictionary_ItemGetKey(document, item, &key);
      AddItemActions(aggregate, document, item, key);
    }
  } else if (Task_HasArg(aggregate->task, "target")) {
    BuildFromTarget(aggregate, document);
  }
  // The queue is started even when no action was added.
  return QueueTask_Start(aggregate->queue);
}

bool AggregateTask_AddAction(AggregateTask *aggregate, const char *name, Dictionary *values) {
  CHECK_AGGREGATE(aggregate);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(values);
  Task *task = aggregate->task;
  char task_name[AGGREGATETASK_NAME_SIZE];
  String_Copy(task_name, name, sizeof(task_name));
  char target[AGGREGATETASK_TARGET_SIZE];
  const char *key = nullptr;
  // A target with a point overrides the name passed in: "sub.options" runs task "sub" and puts the
  // values under its "options" entry. Without a point the passed name stands and the values go to
  // the top level.
  if (Task_GetArgString(task, "target", target, sizeof(target))) {
    char *point = std::strchr(target, '.');
    if (point != nullptr) {
      *point = '\0';
      String_Copy(task_name, target, sizeof(task_name));
      key = point + 1;
    }
  }
  Dictionary *args = Dictionary_Create();
  Dictionary_SetPrintCallback(args, task, Task_PrintHook);
  Dictionary *definition = nullptr;
  Workflow *workflow = Task_GetWorkflow(task);
  // The definition is merged into a fresh dictionary first, so that the values can override it. An
  // unknown task is logged but still queued, with the values alone.
  if (workflow != nullptr &&
      Dictionary_GetDictionary(Workflow_GetDefinitions(workflow), task_name, &definition))
    Dictionary_Merge(args, definition, DICTIONARY_MERGE_OVERWRITE);
  else
    Task_Log(task, "Cannot find task in workflow - %s", task_name);
  Dictionary *into = args;
  // A dictionary the definition already has under the key is reused, which keeps its other
  // entries; otherwise an empty one is made.
  if (key != nullptr && (!Dictionary_GetDictionary(args, key, &into) || into == nullptr))
    Dictionary_SetDictionary(args, key, nullptr, &into);
  // Values win over defaults: definition {a:1, b:2} with values {b:3} gives {a:1, b:3}.
  Dictionary_Merge(into, values, DICTIONARY_MERGE_OVERWRITE);
  if (Task_IsVerbose(task)) Dictionary_Dump(args);
  QueueTask_AddAction(aggregate->queue, task_name, args);
  Dictionary_Release(&args);
  return true;
}
