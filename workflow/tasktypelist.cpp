#include "workflow/tasktypelist.h"

#include <cstring>

#include "core/core.h"
#include "core/str.h"
#include "workflow/aggregate.h"
#include "workflow/analyticst.h"
#include "workflow/basic.h"
#include "workflow/certstoret.h"
#include "workflow/comparet.h"
#include "workflow/directoryt.h"
#include "workflow/download.h"
#include "workflow/filet.h"
#include "workflow/init.h"
#include "workflow/interopt.h"
#include "workflow/jsont.h"
#include "workflow/launcht.h"
#include "workflow/linux/msinstaller.h"
#include "workflow/linux/registryt.h"
#include "workflow/linux/restorepointt.h"
#include "workflow/linux/wmi.h"
#include "workflow/macro.h"
#include "workflow/plistt.h"
#include "workflow/processt.h"
#include "workflow/progress.h"
#include "workflow/queue.h"
#include "workflow/repositoryt.h"
#include "workflow/scripttaskhandler.h"
#include "workflow/shortcut.h"
#include "workflow/tasklib.h"
#include "workflow/tasktypeslot.h"
#include "workflow/unzipt.h"
#include "workflow/urlredirect.h"
#include "workflow/workflowrun.h"
#include "workflow/xmlt.h"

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

// Every type name with its handler. Rows with a NULL creator are types whose
// handlers are not part of this build yet; "SkinFileExtract" is filled by
// the skin, which adds its own record per workflow.
const TaskTypeRecord kRecords[TASK_TYPE_RECORD_COUNT] = {
    {"WorkflowRun", true, WorkflowRunTask_Create, 0x42682e29},
    {"SkinFileExtract", false, TaskTypeSlot_CreateSkinFileExtract, 0x390c2da7},
    {"Aggregate", true, AggregateTask_Create, 0x52fa7af1},
    {"AnalyticsTask", false, AnalyticsTask_Create, 0xbad658e7},
    {"Analytics", true, AnalyticsTask_Create, 0xbad658e7},
    {"End", true, EndTask_Create, 0x5f860722},
    {"Error", true, EndTask_Create, 0x5f860722},
    {"Shutdown", true, EndTask_Create, 0x5f860722},
    {"Implode", true, ImplodeTask_Create, 0xb461f6e7},
    {"Sleep", true, SleepTask_Create, 0x2f6b2793},
    {"Log", true, LogTask_Create, 0x571f5012},
    {"Notification", true, NotificationTask_Create, 0xdc1552f5},
    {"Status", true, StatusTask_Create, 0xd86db48c},
    {"StringContains", true, StringContainsTask_Create, 0xbbcc7c7e},
    {"StringCompare", true, StringCompareTask_Create, 0xb0ac3d70},
    {"NumberCompare", true, NumberCompareTask_Create, 0xcc7a554e},
    {"VersionCompare", true, VersionCompareTask_Create, 0x0201ec17},
    {"Singleton", true, SingletonTask_Create, 0xdc9201aa},
    {"Environment", true, EnvironmentTask_Create, 0x1e728477},
    {"EnvironmentSet", true, EnvironmentTask_Create, 0x1e728477},
    {"EnvironmentUnset", true, EnvironmentTask_Create, 0x1e728477},
    {"EnvironmentGet", true, EnvironmentTask_Create, 0x1e728477},
    {"CertStoreLoad", true, CertStoreLoadTask_Create, 0x48f6212f},
    {"Download", true, DownloadTask_Create, 0xd518cae0},
    {"FileCompare", true, FileCompareTask_Create, 0x9f85ee13},
    {"FileCopy", true, FileCopyTask_Create, 0xc2768bc0},
    {"FileMove", true, FileMoveTask_Create, 0xc2768bc0},
    {"FileDelete", true, FileDeleteTask_Create, 0x224de8fd},
    {"FileExists", true, FileExistsTask_Create, 0xe1777415},
    {"FileTruncate", true, FileTruncateTask_Create, 0xf88716c8},
    {"FileHash", true, FileHashTask_Create, 0xbd723b3c},
    {"FileAuthenticate", true, FileAuthenticateTask_Create, 0x5f98e209},
    {"DirectoryCreate", true, DirectoryCreateTask_Create, 0x141cb0c4},
    {"DirectoryCopy", true, DirectoryCopyTask_Create, 0x79261c8a},
    {"DirectoryMove", true, DirectoryMoveTask_Create, 0x01fed304},
    {"DirectoryDelete", true, DirectoryDeleteTask_Create, 0x46b0f2c5},
    {"DirectoryExists", true, DirectoryExistsTask_Create, 0x858a6e2d},
    {"DirectoryList", true, DirectoryListTask_Create, 0x67eede3d},
    {"DirectoryIsEmpty", true, DirectoryIsEmptyTask_Create, 0xb70ba009},
    {"DirectoryIsWritable", true, DirectoryIsWritableTask_Create, 0x219793c4},
    {"DiskSpaceCheck", true, DiskSpaceCheckTask_Create, 0x911e8b8d},
    {"IniRead", true, IniReadTask_Create, 0x1bc7e39c},
    {"IniWrite", true, IniWriteTask_Create, 0xd12bd46f},
    {"InteropLoad", true, InteropLoadTask_Create, 0x7ed64f45},
    {"InteropUnload", true, InteropUnloadTask_Create, 0xac5976c9},
    {"JSONWrite", true, JsonWriteTask_Create, 0xcc73eed4},
    {"JSONRead", true, JsonReadTask_Create, 0xf4ed3c8c},
    {"Launch", true, LaunchTask_Create, 0xb1e6b76d},
    {"Macro", true, MacroTask_Create, 0xb2e7ee71},
    {"PlistWrite", true, PlistWriteTask_Create, 0x99187c6d},
    {"PlistRead", true, PlistReadTask_Create, 0x5d2047e2},
    {"Progress", true, ProgressTask_Create, 0x18dab567},
    {"Queue", true, QueueTask_Create, 0xe5e1b632},
    {"RepositoryTask", false, RepositoryTask_Create, 0x30e55a6a},
    {"RepositoryCheck", true, RepositoryTask_Create, 0x30e55a6a},
    {"RepositorySync", true, RepositoryTask_Create, 0x30e55a6a},
    {"RepositoryErase", true, RepositoryTask_Create, 0x30e55a6a},
    {"RepositoryFileCheck", true, RepositoryFileCheckTask_Create, 0x2a350324},
    {"ShortcutCreate", true, ShortcutCreateTask_Create, 0x9acb280d},
    {"ShortcutDelete", true, ShortcutDeleteTask_Create, 0xc8676a0c},
    {"Unzip", true, UnzipTask_Create, 0xe7fda502},
    {"URLRedirect", true, UrlRedirectTask_Create, 0xcc22f604},
    {"URLRedirectMacro", true, UrlRedirectMacroTask_Create, 0x1bbfbe38},
    {"XMLWrite", true, XmlWriteTask_Create, 0xa4b082a6},
    {"XMLRead", true, XmlReadTask_Create, 0xea32b65e},
    {"ProgramList", false, ProcessListTask_Create, 0x58be7858},
    {"ProgramOpen", true, ProcessOpenTask_Create, 0x33e61d52},
    {"ProcessOpen", true, ProcessOpenTask_Create, 0x33e61d52},
    {"Open", true, ProcessOpenTask_Create, 0x33e61d52},
    {"ProgramIsOpen", true, ProcessIsOpenTask_Create, 0x383c1dc4},
    {"ProcessIsOpen", true, ProcessIsOpenTask_Create, 0x383c1dc4},
    {"ProgramClose", true, ProcessCloseTask_Create, 0xb3b657ff},
    {"ProcessClose", true, ProcessCloseTask_Create, 0xb3b657ff},
    {"ProcessList", true, ProcessListTask_Create, 0x58be7858},
    {"MSI", true, MsiTask_Create, 0xcf1247ca},
    {"RegistryKeyCreate", true, RegistryKeyCreateTask_Create, 0xa5704bf6},
    {"RegistryKeyDelete", true, RegistryKeyDeleteTask_Create, 0xf7dc09f7},
    {"RegistryKeyExists", true, RegistryKeyExistsTask_Create, 0x34e6951f},
    {"RegistryKeyWrite", true, RegistryKeyWriteTask_Create, 0x99187c6d},
    {"RegistryKeyRead", true, RegistryKeyReadTask_Create, 0x5d2047e2},
    {"RestorePoint", true, RestorePointTask_Create, 0xc21ce234},
    {"restorePointSet", true, RestorePointTask_Create, 0xc21ce234},
    {"WMI", true, WmiTask_Create, 0xa906f7f6},
    {"ScriptTask", false, ScriptTask_Create, 0xeaca5180},
};

struct BuiltinTable {
  TaskInterface records[TASK_TYPE_BUILTIN_COUNT];
  BuiltinTable() {
    for (int32_t i = 0; i < TASK_TYPE_BUILTIN_COUNT; i++) {
      const TaskTypeRecord *row = TaskTypeList_FindRecord(kBuiltinNames[i]);
      records[i] = TaskInterface{kBuiltinNames[i], row != nullptr ? row->create : nullptr,
                                 TaskLib_AddRef, TaskLib_Release};
    }
    // The engine's own type keeps the engine's record.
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

const TaskTypeRecord *TaskTypeList_GetRecord(int32_t index) {
  if (index < 0 || index >= TASK_TYPE_RECORD_COUNT) return nullptr;
  return &kRecords[index];
}

const TaskTypeRecord *TaskTypeList_FindRecord(const char *name) {
  KVT_CHECK_POINTER(name);
  for (const TaskTypeRecord &row : kRecords)
    if (std::strcmp(row.name, name) == 0) return &row;
  return nullptr;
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
