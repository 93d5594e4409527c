/*
 * Reads the arguments that the document tasks share and chooses how a reader ends. A reader takes
 * its path, gives a lookup callback to DocTask_ForEachKey and passes the resulting flag to
 * DocTask_Finish. Nothing is kept between calls: results go into the caller's buffers, and
 * failures are recorded on the task.
 */
#include "workflow/doctask.h"

#include <cstring>

#include "core/core.h"
#include "core/str.h"
#include "workflow/tasklib.h"

static const char kModule[] = "workflow/doctask";

bool DocTask_GetPath(Task *task, char *path) {
  if (!Task_HasArg(task, "path")) {
    TaskLib_FailMissing(task, "path");
    return false;
  }
  // A cut path names another file: never read or write it.
  if (!Task_GetArgString(task, "path", path, DOCTASK_PATH_SIZE) || path[0] == '\0') {
    Task_Log(task, "\"path\" argument is not usable");
    TaskLib_Fail(task, "Task_Error_InvalidArg");
    return false;
  }
  return true;
}

namespace {

bool EachListedKey(Task *task, Dictionary *list, void *user,
                   bool (*fn)(void *, Task *, const char *), bool *all) {
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(list, &item); item != nullptr;
       Dictionary_ItemGetNext(list, item, &item)) {
    const char *text = nullptr;
    // Elements that are not strings are skipped and leave *all as it is, so an empty list ends
    // with *all true. A failed lookup does not stop the loop; the later keys still reach fn.
    if (!Dictionary_ItemGetString(list, item, &text)) continue;
    char key[DOCTASK_KEY_SIZE];
    DocTask_ExpandValue(task, text, key, sizeof(key));
    if (!fn(user, task, key)) *all = false;
  }
  return true;
}

bool OneKey(Task *task, void *user, bool (*fn)(void *, Task *, const char *), bool *all) {
  char key[DOCTASK_KEY_SIZE];
  const char *text = nullptr;
  if (!Task_GetArgText(task, "key", &text)) text = "";
  DocTask_ExpandValue(task, text, key, sizeof(key));
  *all = fn(user, task, key);
  return true;
}

} // namespace

bool DocTask_ForEachKey(Task *task, bool keys_first, void *user,
                        bool (*fn)(void *user, Task *task, const char *key), bool *all) {
  *all = true;
  Dictionary *args = Task_GetArgs(task);
  Dictionary *list = nullptr;
  bool has_list = Dictionary_GetList(args, "keys", &list);
  bool has_key = Task_HasArg(task, "key");
  // With both arguments given, keys_first picks the list; otherwise "key" wins and the list is
  // ignored.
  if (has_list && (keys_first || !has_key)) return EachListedKey(task, list, user, fn, all);
  if (has_key) return OneKey(task, user, fn, all);
  *all = false;
  return false;
}

bool DocTask_Finish(Task *task, void *handler, bool all) {
  if (Task_GetErrorCount(task) > 0) return Task_Complete(task, nullptr);
  return Task_RunAction(task, all ? "read" : "notRead", handler, Task_CompleteCallback);
}

void DocTask_ExpandValue(Task *task, const char *text, char *buffer, int32_t size) {
  String_Copy(buffer, text, size);
  Task_ExpandMacros(task, buffer, size);
}

bool DocTask_GetUrl(Task *task, char *url) {
  if (Task_GetArgString(task, "url", url, DOCTASK_URL_SIZE)) return true;
  Task_Log(task, "Url is too long - truncated %s", url);
  // Unlike DocTask_GetPath, this only adds the error. The task is not completed here, so that is
  // left to the caller.
  Task_AddError(task, "Task_Error_InvalidArg");
  return false;
}
