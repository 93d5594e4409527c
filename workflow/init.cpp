/*
 * Reads and changes INI files through an in-memory tree in which a section is a level under the
 * root. Both start observers get the path, have ReadIni parse the file into the tree and pick a
 * level with IniSection. Reading then publishes a status value per requested key; writing changes
 * the level and saves from the same tree, so pairs it did not touch are kept. The tree and the Ini
 * object live for one start call, so pointers into them must not outlast it.
 */
#include "workflow/init.h"

#include <cstring>

#include "core/core.h"
#include "core/file.h"
#include "core/ini.h"
#include "core/str.h"
#include "core/stream.h"

static const char kModule[] = "workflow/init";

// ---- IniRead ---------------------------------------------------------------------------

namespace {

// Carries the chosen level through the untyped user pointer of DocTask_ForEachKey. It can sit on
// the start observer's stack because the walk is over before that function returns.
struct IniLookup {
  Dictionary *level; // NULL when the section does not exist
};

// Publishes the key either way: a missing key, or a key of a missing section, goes out as an empty
// string. Only the return value tells a missing key from one that is present but empty.
bool ReadIniValue(void *user, Task *task, const char *key) {
  IniLookup *lookup = static_cast<IniLookup *>(user);
  const char *value = nullptr;
  bool found = lookup->level != nullptr && Dictionary_GetString(lookup->level, key, &value);
  if (!found) value = "";
  Task_ReportStatusString(task, key, value);
  Task_Log(task, "Read value %s = %s", key, value);
  return found;
}

// The section's level, or the pairs before the first section; NULL when the
// named section does not exist.
Dictionary *IniSection(Task *task, Dictionary *root, bool create) {
  if (!Task_HasArg(task, "section")) return root;
  char section[DOCTASK_KEY_SIZE];
  const char *text = nullptr;
  Task_GetArgText(task, "section", &text);
  DocTask_ExpandValue(task, text != nullptr ? text : "", section, sizeof(section));
  Dictionary *level = nullptr;
  if (Dictionary_GetDictionary(root, section, &level)) return level;
  // The reader leaves here, so looking up a section does not add one to the tree.
  if (!create) return nullptr;
  // A pair of that name before the first section is not the section.
  if (Dictionary_HasKey(root, section)) Dictionary_Remove(root, section);
  Dictionary_AddDictionary(root, section, &level, nullptr);
  return level;
}

// Leaves a created Ini in *ini on failure as well, so the caller releases it on both paths. A
// failure is recorded as a task error, but completing the task is left to the caller.
bool ReadIni(Task *task, const char *path, Dictionary *root, Ini **ini) {
  *ini = Ini_Create();
  Ini_SetDictionary(*ini, root);
  if (!File_IsDirectory(path) && Ini_ReadFile(*ini, path)) {
    if (Task_IsVerbose(task)) Dictionary_Dump(root);
    return true;
  }
  Task_Log(task, "Unable to read file (%s)", path);
  Task_AddError(task, "Ini_Error_Open");
  return false;
}

} // namespace

void *IniReadTask_Create(Task *task) {
  return TASKLIB_CREATE(IniReadTask, INIREADTASK_CLASS_ID, IniReadTask_Delete, task,
                        IniReadTask_OnTaskStart);
}

void IniReadTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, INIREADTASK_CLASS_ID, IniReadTask_OnTaskStart);
}

bool IniReadTask_OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
  Task *task = TaskLib_As<IniReadTask>(user, INIREADTASK_CLASS_ID)->task;
  char path[DOCTASK_PATH_SIZE];
  if (!DocTask_GetPath(task, path)) return true;
  Task_ReportProgress(task, 0);
  Dictionary *root = Dictionary_Create();
  Ini *ini = nullptr;
  if (!ReadIni(task, path, root, &ini)) {
    Ini_Release(&ini);
    Dictionary_Release(&root);
    return Task_Complete(task, nullptr);
  }
  // A missing section is no error: the level is NULL and ReadIniValue reports each key as not
  // found.
  IniLookup lookup{IniSection(task, root, false)};
  bool all = false;
  bool given = DocTask_ForEachKey(task, true, &lookup, ReadIniValue, &all);
  // The lookup's level points into the tree, so the tree can go only after the key walk.
  Ini_Release(&ini);
  Dictionary_Release(&root);
  if (!given) {
    Task_Log(task, "keys/key argument not defined");
    return TaskLib_Fail(task, "Task_Error_MissingArg");
  }
  return DocTask_Finish(task, user, all);
}

// ---- IniWrite --------------------------------------------------------------------------

namespace {

// Stores one pair in the level that the start observer put in write->target. An item with no text
// form is stored as an empty string.
bool WriteIniValue(void *user, const char *key, Dictionary *container, DictionaryItem *item) {
  IniWriteTask *write = static_cast<IniWriteTask *>(user);
  const char *raw = nullptr;
  if (!Dictionary_ItemGetText(container, item, &raw, nullptr) || raw == nullptr) raw = "";
  char *value = static_cast<char *>(KVT_ALLOC(INITASK_VALUE_SIZE, 0));
  DocTask_ExpandValue(write->task, raw, value, INITASK_VALUE_SIZE);
  Dictionary_SetString(write->target, key, value);
  // Logs the text before expansion, which can differ from what was stored.
  Task_Log(write->task, "Write value %s = %s", key, raw);
  KVT_FREE(value);
  return true;
}

} // namespace

void *IniWriteTask_Create(Task *task) {
  return TASKLIB_CREATE(IniWriteTask, INIWRITETASK_CLASS_ID, IniWriteTask_Delete, task,
                        IniWriteTask_OnTaskStart);
}

void IniWriteTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, INIWRITETASK_CLASS_ID, IniWriteTask_OnTaskStart);
}

bool IniWriteTask_OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
  IniWriteTask *write = TaskLib_As<IniWriteTask>(user, INIWRITETASK_CLASS_ID);
  Task *task = write->task;
  char path[DOCTASK_PATH_SIZE];
  if (!DocTask_GetPath(task, path)) return true;
  Task_ReportProgress(task, 0);
  Dictionary *root = Dictionary_Create();
  Ini *ini = nullptr;
  bool ok = true;
  // An existing file must be read first, because the save replaces it whole. "unicode" is looked
  // at only for a file that does not exist yet.
  if (File_Exists(path)) {
    ok = ReadIni(task, path, root, &ini);
  } else {
    ini = Ini_Create();
    Ini_SetDictionary(ini, root);
    bool unicode = false;
    if (Task_GetArgBool(task, "unicode", &unicode) && unicode)
      Ini_SetEncoding(ini, STREAM_ENCODING_UTF16LE);
  }
  if (ok) {
    write->target = IniSection(task, root, true);
    if (!Task_ForEachKeyValue(task, write, WriteIniValue) && !Task_HasKeyValuePairs(task)) {
      Task_Log(task, "keyValuePairs/key argument not defined");
      Task_AddError(task, "Task_Error_MissingArg");
    }
    // The level belongs to the tree released below, so the handler must not keep it.
    write->target = nullptr;
  }
  // An error from the read or from missing arguments skips the save and leaves the file on disk as
  // it was.
  if (Task_GetErrorCount(task) == 0) {
    if (Task_IsVerbose(task)) Dictionary_Dump(root);
    if (!Ini_WriteFile(ini, path)) {
      Task_Log(task, "Unable to save file (%s)", path);
      Task_AddError(task, "Ini_Error_Save");
    }
  }
  Ini_Release(&ini);
  Dictionary_Release(&root);
  return Task_Complete(task, nullptr);
}
