/*
 * Implements two tasks that work on one property list through a Dictionary created for the run.
 * The reader fills the dictionary from the file, publishes one status for each key it finds and
 * picks its branch from the overall outcome. The writer loads the file when it exists, sets its
 * pairs in memory and then saves the document, using the task's error count to decide after each
 * stage whether to go on. In both, the Plist is attached to the dictionary before any reading or
 * setting, and both are released before the task is finished.
 */
#include "workflow/plistt.h"

#include <cstring>

#include "core/core.h"
#include "core/file.h"
#include "core/plist.h"
#include "core/str.h"
#include "workflow/doctask.h"

static const char kModule[] = "workflow/plistt";

// The result feeds DocTask_ForEachKey, which calls this once for a key through ReadPlistKey. A
// failed lookup returns before the status dictionary exists, so that path has nothing to release.
bool PlistReadTask_ReadKey(Task *task, Dictionary *root, const char *key) {
  Dictionary *level = nullptr;
  DictionaryItem *item = nullptr;
  // The lookup yields a pair: the item and the dictionary level that holds it. The item getters
  // below need both, so an item must not be used with root in place of level.
  if (!Dictionary_FindPath(root, key, &level, &item)) {
    Task_Log(task, "Key not found - %s", key);
    return false;
  }
  // The whole key text names the status value: a path stays one name.
  Dictionary *status = Dictionary_Create();
  // Stays true for the four scalar kinds; only the default case clears it, which suppresses the
  // report but still reaches the release below.
  bool found = true;
  switch (Dictionary_ItemGetKind(level, item)) {
  case DICTIONARY_KIND_BOOLEAN: {
    bool flag = false;
    Dictionary_ItemGetBoolean(level, item, &flag);
    Task_Log(task, "Key found - %s (%s)", key, flag ? "true" : "false");
    Dictionary_SetBoolean(status, key, flag);
    break;
  }
  case DICTIONARY_KIND_INT64: {
    int64_t number = 0;
    Dictionary_ItemGetInt64(level, item, &number);
    Task_Log(task, "Key found - %s=%lli", key, static_cast<long long>(number));
    Dictionary_SetInt64(status, key, number);
    break;
  }
  case DICTIONARY_KIND_FLOAT64: {
    double number = 0;
    Dictionary_ItemGetFloat64(level, item, &number);
    Task_Log(task, "Key found - %s=%f", key, number);
    Dictionary_SetFloat64(status, key, number);
    break;
  }
  case DICTIONARY_KIND_STRING: {
    const char *text = nullptr;
    Dictionary_ItemGetString(level, item, &text);
    // A null text is published as an empty string, because passing null to %s is undefined.
    Task_Log(task, "Key found - %s=%s", key, text != nullptr ? text : "");
    Dictionary_SetString(status, key, text != nullptr ? text : "");
    break;
  }
  default:
    found = false;
    break;
  }
  if (found) Task_ReportStatus(task, status);
  Dictionary_Release(&status);
  return found;
}

// ---- PlistRead -------------------------------------------------------------------------

namespace {

bool ReadPlistKey(void *user, Task *task, const char *key) {
  return PlistReadTask_ReadKey(task, static_cast<Dictionary *>(user), key);
}

// Adds the error but leaves completing the task to the caller. The directory test comes first, so
// a folder path ends in the same open error as an unreadable file.
bool ReadPlist(Task *task, Plist *plist, const char *path) {
  if (!File_IsDirectory(path) && Plist_ReadFile(plist, path)) return true;
  Task_Log(task, "Unable to read file (%s)", path);
  Task_AddError(task, "Plist_Error_Open");
  return false;
}

} // namespace

void *PlistReadTask_Create(Task *task) {
  return TASKLIB_CREATE(PlistReadTask, PLISTREADTASK_CLASS_ID, PlistReadTask_Delete, task,
                        PlistReadTask_OnTaskStart);
}

void PlistReadTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, PLISTREADTASK_CLASS_ID, PlistReadTask_OnTaskStart);
}

bool PlistReadTask_OnTaskStart(void *user, const char *, const char *, const char *,
                               Dictionary *) {
  Task *task = TaskLib_As<PlistReadTask>(user, PLISTREADTASK_CLASS_ID)->task;
  char path[DOCTASK_PATH_SIZE];
  // Nothing has been created yet, so this exit needs no cleanup.
  if (!DocTask_GetPath(task, path)) return true;
  Dictionary *document = Dictionary_Create();
  Plist *plist = Plist_Create();
  Plist_SetDictionary(plist, document);
  bool ok = ReadPlist(task, plist, path);
  bool all = false;
  bool given = true;
  if (ok) {
    // root gets no release of its own here, so it is used only while document is still held.
    Dictionary *root = Dictionary_Unwrap(document);
    if (Task_IsVerbose(task)) Dictionary_Dump(root);
    // given turns false when there was no key argument to walk, while all carries the combined
    // outcome of the keys to DocTask_Finish.
    given = DocTask_ForEachKey(task, false, root, ReadPlistKey, &all);
  }
  // Released ahead of the three exits below, so none of them has to clean up.
  Plist_Release(&plist);
  Dictionary_Release(&document);
  // ReadPlist has already added the error, so the task completes without taking a branch.
  if (!ok) return Task_Complete(task, nullptr);
  if (!given) {
    Task_Log(task, "key/keys argument not defined");
    return TaskLib_Fail(task, "Task_Error_MissingArg");
  }
  return DocTask_Finish(task, user, all);
}

// ---- PlistWrite ------------------------------------------------------------------------

namespace {

// The kind of the value chooses the setter, so a number stays a number in the file. Any other kind
// returns false, which WritePlistPair turns into an error.
bool SetPlistValue(PlistWriteTask *write, const char *key, Dictionary *container,
                   DictionaryItem *value) {
  switch (Dictionary_ItemGetKind(container, value)) {
  case DICTIONARY_KIND_BOOLEAN: {
    bool flag = false;
    Dictionary_ItemGetBoolean(container, value, &flag);
    return Plist_SetBool(write->plist, key, flag);
  }
  case DICTIONARY_KIND_INT64: {
    int64_t number = 0;
    Dictionary_ItemGetInt64(container, value, &number);
    return Plist_SetInteger(write->plist, key, number);
  }
  case DICTIONARY_KIND_FLOAT64: {
    double number = 0;
    Dictionary_ItemGetFloat64(container, value, &number);
    return Plist_SetReal(write->plist, key, number);
  }
  case DICTIONARY_KIND_STRING: {
    const char *raw = nullptr;
    Dictionary_ItemGetString(container, value, &raw);
    char *text = static_cast<char *>(KVT_ALLOC(PLISTTASK_STRING_SIZE, 0));
    // Only strings are expanded, into a heap buffer of PLISTTASK_STRING_SIZE bytes; a null string
    // is expanded as empty text.
    DocTask_ExpandValue(write->task, raw != nullptr ? raw : "", text, PLISTTASK_STRING_SIZE);
    bool ok = Plist_SetString(write->plist, key, text);
    KVT_FREE(text);
    return ok;
  }
  default:
    return false;
  }
}

bool WritePlistPair(void *user, const char *key, Dictionary *container, DictionaryItem *value) {
  PlistWriteTask *write = static_cast<PlistWriteTask *>(user);
  if (SetPlistValue(write, key, container, value)) return true;
  Task_Log(write->task, "Unable to set key plist [%s]", key);
  // Each failing pair is logged, but an error is added only when the task has none, so an earlier
  // and more specific one stays the one reported.
  if (Task_GetErrorCount(write->task) == 0) Task_AddError(write->task, "Plist_Error_Write");
  return false;
}

} // namespace

void *PlistWriteTask_Create(Task *task) {
  return TASKLIB_CREATE(PlistWriteTask, PLISTWRITETASK_CLASS_ID, PlistWriteTask_Delete, task,
                        PlistWriteTask_OnTaskStart);
}

void PlistWriteTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  PlistWriteTask *write =
      TaskLib_As<PlistWriteTask>(*static_cast<void **>(handler_address), PLISTWRITETASK_CLASS_ID);
  // Set only if the handler goes away during a run, as the start observer releases it at its end.
  // It must go before the handler that holds it.
  if (write->plist != nullptr) Plist_Release(&write->plist);
  TaskLib_DeleteHandler(handler_address, PLISTWRITETASK_CLASS_ID, PlistWriteTask_OnTaskStart);
}

bool PlistWriteTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                Dictionary *) {
  PlistWriteTask *write = TaskLib_As<PlistWriteTask>(user, PLISTWRITETASK_CLASS_ID);
  Task *task = write->task;
  char path[DOCTASK_PATH_SIZE];
  if (!DocTask_GetPath(task, path)) return true;
  Dictionary *document = Dictionary_Create();
  write->plist = Plist_Create();
  Plist_SetDictionary(write->plist, document);
  // A missing file is no error: the run starts from an empty dictionary. An existing file that
  // cannot be read adds an error, which skips both the pairs and the save, so its content is not
  // overwritten.
  if (File_Exists(path)) ReadPlist(task, write->plist, path);
  // The missing-argument error needs both tests to fail: no pair was applied and no pairs argument
  // is present.
  if (Task_GetErrorCount(task) == 0 && !Task_ForEachKeyValue(task, write, WritePlistPair) &&
      !Task_HasKeyValuePairs(task)) {
    Task_Log(task, "key/keyValuePairs argument not defined");
    Task_AddError(task, "Task_Error_MissingArg");
  }
  // Tested again because the pair callbacks may have added errors. One failed pair therefore keeps
  // the whole file from being saved, even if other pairs were set in memory.
  if (Task_GetErrorCount(task) == 0) {
    if (Task_IsVerbose(task)) Dictionary_Dump(document);
    if (!Plist_WriteFile(write->plist, path)) {
      Task_Log(task, "Unable to save file (%s)", path);
      Task_AddError(task, "Plist_Error_Save");
    }
  }
  Plist_Release(&write->plist);
  Dictionary_Release(&document);
  // Success and failure complete alike; the errors on the task tell them apart.
  return Task_Complete(task, nullptr);
}
