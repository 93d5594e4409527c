#include "workflow/tasktypelist.h"

#include <cstring>

#include "core/core.h"
#include "core/str.h"
#include "workflow/workflowrun.h"

static const char kModule[] = "workflow/tasktypelist";

namespace {

// The built-in type names, in the order they are registered. The task
// library supplies their handlers; the records are the registration points.
const char *const kBuiltinNames[TASK_TYPE_BUILTIN_COUNT] = {
    "InteropLoad", "InteropUnload", "CertStoreLoad", "Queue", "Aggregate", "End", "Error",
    "Shutdown", "Implode", "Sleep", "Log", "Notification", "Status", "StringContains",
    "StringCompare", "NumberCompare", "VersionCompare", "Singleton", "Environment",
    "EnvironmentGet", "EnvironmentSet", "EnvironmentUnset", "Macro", "PlistWrite", "PlistRead",
    "FileCompare", "FileCopy", "FileMove", "FileDelete", "FileExists", "FileTruncate", "FileHash",
    "FileAuthenticate", "DirectoryCreate", "DirectoryCopy", "DirectoryMove", "DirectoryDelete",
    "DirectoryExists", "DirectoryList", "DirectoryIsEmpty", "DirectoryIsWritable",
    "DiskSpaceCheck", "Launch", "RepositoryCheck", "RepositoryFileCheck", "RepositorySync",
    "RepositoryErase", "Open", "ProgramOpen", "ProcessOpen", "ProgramIsOpen", "ProcessIsOpen",
    "ProgramClose", "ProcessClose", "ProcessList", "WMI", "MSI", "RegistryKeyWrite",
    "RegistryKeyRead", "RegistryKeyCreate", "RegistryKeyDelete", "RegistryKeyExists",
    "RestorePoint", "restorePointSet", "ShortcutCreate", "ShortcutDelete", "URLRedirect",
    "URLRedirectMacro", "Unzip", "Download", "IniRead", "IniWrite", "XMLRead", "XMLWrite",
    "JSONRead", "JSONWrite", "Analytics", "Progress", "WorkflowRun"};

struct BuiltinTable {
  TaskInterface records[TASK_TYPE_BUILTIN_COUNT];
  BuiltinTable() {
    for (int32_t i = 0; i < TASK_TYPE_BUILTIN_COUNT; i++)
      records[i] = TaskInterface{kBuiltinNames[i], nullptr, nullptr, nullptr};
    // The engine's own type; the task library fills the others.
    for (TaskInterface &record : records)
      if (std::strcmp(record.name, "WorkflowRun") == 0) record = *WorkflowRun_GetTaskInterface();
  }
};

const BuiltinTable &Builtins() {
  static const BuiltinTable table;
  return table;
}

bool SameName(const char *a, const char *b) {
  // Stored names are cut to the entry's size; a record compares by what is kept.
  if (a == nullptr || b == nullptr) return a == b;
  return strncmp(a, b, TASK_TYPE_NAME_SIZE - 1) == 0;
}

} // namespace

void Util_ListInit(void *list_header) {
  KVT_CHECK_POINTER(list_header);
  UtilList *list = static_cast<UtilList *>(list_header);
  list->first = nullptr;
  list->last = nullptr;
  list->count = 0;
}

bool TaskInterface_Equals(const TaskInterface *a, const TaskInterface *b) {
  KVT_CHECK_POINTER(a);
  KVT_CHECK_POINTER(b);
  return SameName(a->name, b->name) && a->create == b->create && a->add_ref == b->add_ref &&
         a->release == b->release;
}

const TaskInterface *TaskTypeList_GetBuiltin(int32_t index) {
  if (index < 0 || index >= TASK_TYPE_BUILTIN_COUNT) return nullptr;
  return &Builtins().records[index];
}

TaskTypeList *TaskTypeList_Create() {
  TaskTypeList *list = KVT_CLASS_CREATE(TaskTypeList, TASK_TYPE_LIST_CLASS_ID, TaskTypeList_Delete);
  Util_ListInit(&list->first);
  return list;
}

bool TaskTypeList_Release(TaskTypeList **list) {
  return KVT_RELEASE_CLASS(list, TASK_TYPE_LIST_CLASS_ID);
}

void TaskTypeList_Delete(void *list_address) {
  KVT_CHECK_POINTER(list_address);
  TaskTypeList **address = static_cast<TaskTypeList **>(list_address);
  TaskTypeList *list = *address;
  KVT_CHECK_CLASS(list, TASK_TYPE_LIST_CLASS_ID);
  TaskTypeList_Uninit(list);
  KVT_FREE(list);
  *address = nullptr;
}

bool TaskTypeList_Uninit(TaskTypeList *list) {
  KVT_CHECK_CLASS(list, TASK_TYPE_LIST_CLASS_ID);
  return TaskTypeList_Clear(list);
}

bool TaskTypeList_Add(TaskTypeList *list, bool script_type, const TaskInterface *record) {
  KVT_CHECK_CLASS(list, TASK_TYPE_LIST_CLASS_ID);
  KVT_CHECK_POINTER(record);
  for (TaskTypeEntry *entry = list->first; entry != nullptr; entry = entry->next)
    if (TaskInterface_Equals(&entry->record, record)) return true;
  TaskTypeEntry *entry = static_cast<TaskTypeEntry *>(KVT_ALLOC(sizeof(TaskTypeEntry), MEMORY_ZERO));
  String_Copy(entry->name, record->name != nullptr ? record->name : "", sizeof(entry->name));
  entry->record = *record;
  entry->record.name = entry->name;
  entry->script_type = script_type;
  entry->previous = list->last;
  if (list->last != nullptr)
    list->last->next = entry;
  else
    list->first = entry;
  list->last = entry;
  list->count++;
  return true;
}

static TaskTypeEntry *TaskTypeList_FindEntry(TaskTypeList *list, const char *name) {
  for (TaskTypeEntry *entry = list->first; entry != nullptr; entry = entry->next)
    if (String_EqualsIgnoreCase(entry->name, name)) return entry;
  return nullptr;
}

bool TaskTypeList_Find(TaskTypeList *list, const char *name, const TaskInterface **record) {
  KVT_CHECK_CLASS(list, TASK_TYPE_LIST_CLASS_ID);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(record);
  TaskTypeEntry *entry = TaskTypeList_FindEntry(list, name);
  *record = entry != nullptr ? &entry->record : nullptr;
  return entry != nullptr;
}

bool TaskTypeList_IsScriptType(TaskTypeList *list, const char *name) {
  KVT_CHECK_CLASS(list, TASK_TYPE_LIST_CLASS_ID);
  KVT_CHECK_POINTER(name);
  TaskTypeEntry *entry = TaskTypeList_FindEntry(list, name);
  return entry == nullptr || entry->script_type;
}

bool TaskTypeList_Remove(TaskTypeList *list, const TaskInterface *record) {
  KVT_CHECK_CLASS(list, TASK_TYPE_LIST_CLASS_ID);
  KVT_CHECK_POINTER(record);
  for (TaskTypeEntry *entry = list->first; entry != nullptr; entry = entry->next)
    if (TaskInterface_Equals(&entry->record, record)) return TaskTypeList_RemoveEntry(list, entry);
  return false;
}

bool TaskTypeList_RemoveByName(TaskTypeList *list, const char *name) {
  KVT_CHECK_CLASS(list, TASK_TYPE_LIST_CLASS_ID);
  KVT_CHECK_POINTER(name);
  TaskTypeEntry *entry = TaskTypeList_FindEntry(list, name);
  if (entry == nullptr) return false;
  return TaskTypeList_RemoveEntry(list, entry);
}

bool TaskTypeList_Clear(TaskTypeList *list) {
  KVT_CHECK_CLASS(list, TASK_TYPE_LIST_CLASS_ID);
  while (list->first != nullptr) TaskTypeList_RemoveEntry(list, list->first);
  return true;
}

bool TaskTypeList_SetRemoveCallback(TaskTypeList *list, void *user, TaskTypeRemoveFunc fn) {
  KVT_CHECK_CLASS(list, TASK_TYPE_LIST_CLASS_ID);
  return Callback_Set(&list->remove_callback, false, user, reinterpret_cast<void *>(fn));
}

bool TaskTypeList_RemoveEntry(TaskTypeList *list, TaskTypeEntry *entry) {
  KVT_CHECK_CLASS(list, TASK_TYPE_LIST_CLASS_ID);
  KVT_CHECK_POINTER(entry);
  void *user = nullptr;
  void *function = nullptr;
  if (Callback_Get(&list->remove_callback, &user, &function))
    reinterpret_cast<TaskTypeRemoveFunc>(function)(user, &entry->record);
  if (entry->previous != nullptr)
    entry->previous->next = entry->next;
  else
    list->first = entry->next;
  if (entry->next != nullptr)
    entry->next->previous = entry->previous;
  else
    list->last = entry->previous;
  list->count--;
  KVT_FREE(entry);
  return true;
}

int32_t TaskTypeList_GetCount(TaskTypeList *list) {
  KVT_CHECK_CLASS(list, TASK_TYPE_LIST_CLASS_ID);
  return list->count;
}

bool TaskTypeList_AddBuiltins(TaskTypeList *list) {
  KVT_CHECK_CLASS(list, TASK_TYPE_LIST_CLASS_ID);
  for (int32_t i = 0; i < TASK_TYPE_BUILTIN_COUNT; i++)
    TaskTypeList_Add(list, false, &Builtins().records[i]);
  return true;
}

bool TaskTypeList_RemoveBuiltins(TaskTypeList *list) {
  KVT_CHECK_CLASS(list, TASK_TYPE_LIST_CLASS_ID);
  for (int32_t i = 0; i < TASK_TYPE_BUILTIN_COUNT; i++)
    TaskTypeList_Remove(list, &Builtins().records[i]);
  return true;
}
