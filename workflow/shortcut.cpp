/*
 * Each start observer turns its task's arguments into one platform call and then completes the
 * task. Required arguments are checked first. The texts are then copied through the Read helpers
 * into a zeroed ShortcutArgs block, which is freed on every way out. A missing or unusable
 * argument ends the task through TaskLib before the platform is reached. A platform failure only
 * adds an error id, and completion still follows.
 */
#include "workflow/shortcut.h"

#include <cmath>
#include <cstring>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/str.h"

static const char kModule[] = "workflow/shortcut";

namespace {

// The texts of one launcher, copied from the task's arguments.
struct ShortcutArgs {
  char path[SHORTCUTTASK_PATH_SIZE];
  char name[SHORTCUTTASK_NAME_SIZE];
  char location[SHORTCUTTASK_PATH_SIZE];
  char arguments[SHORTCUTTASK_ARGUMENTS_SIZE];
  char icon[SHORTCUTTASK_PATH_SIZE];
};

// A text argument that becomes part of a path or a command: a value that
// does not fit its buffer is refused, never used cut.
bool ReadText(Task *task, const char *key, char *buffer, int32_t size) {
  // Emptied first, so an absent argument reads as an empty text. Absence is no failure here: the
  // start observers check the required keys themselves.
  buffer[0] = '\0';
  if (!Task_HasArg(task, key) || Task_GetArgString(task, key, buffer, size)) return true;
  Task_Log(task, "\"%s\" argument is too long", key);
  return false;
}

// "name" and "location" (the desktop folder when absent).
bool ReadPlace(Task *task, ShortcutArgs *args) {
  if (!ReadText(task, "name", args->name, sizeof(args->name)) ||
      !ReadText(task, "location", args->location, sizeof(args->location)))
    return false;
  // A location given as an empty text stays empty; only an absent one falls back to the desktop.
  if (Task_HasArg(task, "location")) return true;
  if (Platform_GetDirectory(PLATFORM_DIRECTORY_USER_DESKTOP, args->location,
                            sizeof(args->location)))
    return true;
  // Drops whatever the failed look-up may have left in the buffer.
  args->location[0] = '\0';
  return true; // the platform refuses the empty location
}

bool ReadCreate(Task *task, ShortcutArgs *args, int32_t *icon_index, bool *admin) {
  if (!ReadText(task, "path", args->path, sizeof(args->path)) || !ReadPlace(task, args) ||
      !ReadText(task, "iconLocation", args->icon, sizeof(args->icon)))
    return false;
  args->arguments[0] = '\0';
  if (Task_HasArg(task, "arguments") &&
      !Task_GetArgStringList(task, "arguments", args->arguments, sizeof(args->arguments))) {
    Task_Log(task, "\"arguments\" argument is too long");
    return false;
  }
  double number = 0;
  *icon_index = 0;
  // The range is tested before the cast because converting a double outside int32_t is undefined.
  // 3.9 becomes 3; a NaN or 2147483648 leaves the index at 0.
  if (Task_GetArgNumber(task, "iconIndex", &number) && std::isfinite(number) &&
      number > -2147483648.0 && number < 2147483648.0)
    *icon_index = static_cast<int32_t>(number);
  *admin = false;
  // The result is not looked at: without the argument, the false set above stands.
  Task_GetArgBool(task, "runAsAdmin", admin);
  return true;
}

} // namespace

// ---- ShortcutCreate --------------------------------------------------------------------

void *ShortcutCreateTask_Create(Task *task) {
  return TASKLIB_CREATE(ShortcutCreateTask, SHORTCUTCREATETASK_CLASS_ID, ShortcutCreateTask_Delete,
                        task, ShortcutCreateTask_OnTaskStart);
}

void ShortcutCreateTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, SHORTCUTCREATETASK_CLASS_ID,
                        ShortcutCreateTask_OnTaskStart);
}

bool ShortcutCreateTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                    Dictionary *) {
  Task *task = TaskLib_As<ShortcutCreateTask>(user, SHORTCUTCREATETASK_CLASS_ID)->task;
  // Tests presence only: an empty "path" or "name" passes here and goes on to the platform.
  for (const char *key : {"path", "name"})
    if (!Task_HasArg(task, key)) return TaskLib_FailMissing(task, key);
  // The block takes 7288 bytes, so it lives on the heap rather than the stack.
  ShortcutArgs *args = static_cast<ShortcutArgs *>(KVT_ALLOC(sizeof(ShortcutArgs), MEMORY_ZERO));
  int32_t icon_index = 0;
  bool admin = false;
  if (!ReadCreate(task, args, &icon_index, &admin)) {
    KVT_FREE(args);
    return TaskLib_Fail(task, "Task_Error_InvalidArg");
  }
  Task_Log(task, "Creating shortcut - %s - %s%s", args->name, args->location,
           admin ? " (admin)" : "");
  // A failure is recorded, not returned: the error id in the task's status tells the outcome.
  if (!Platform_CreateShortcut(args->path, args->arguments, icon_index, args->location,
                               args->name, args->icon, admin ? PLATFORM_SHORTCUT_RUN_AS_ADMIN : 0))
    Task_AddError(task, "Shortcut_Error_Create");
  KVT_FREE(args);
  return Task_Complete(task, nullptr);
}

// ---- ShortcutDelete --------------------------------------------------------------------

void *ShortcutDeleteTask_Create(Task *task) {
  return TASKLIB_CREATE(ShortcutDeleteTask, SHORTCUTDELETETASK_CLASS_ID, ShortcutDeleteTask_Delete,
                        task, ShortcutDeleteTask_OnTaskStart);
}

void ShortcutDeleteTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, SHORTCUTDELETETASK_CLASS_ID,
                        ShortcutDeleteTask_OnTaskStart);
}

bool ShortcutDeleteTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                    Dictionary *) {
  Task *task = TaskLib_As<ShortcutDeleteTask>(user, SHORTCUTDELETETASK_CLASS_ID)->task;
  if (!Task_HasArg(task, "name")) return TaskLib_FailMissing(task, "name");
  ShortcutArgs *args = static_cast<ShortcutArgs *>(KVT_ALLOC(sizeof(ShortcutArgs), MEMORY_ZERO));
  // Reads name and location only; the other texts of the block stay zero and are not used for a
  // removal.
  if (!ReadPlace(task, args)) {
    KVT_FREE(args);
    return TaskLib_Fail(task, "Task_Error_InvalidArg");
  }
  Task_Log(task, "Deleting shortcut - %s - %s", args->name, args->location);
  if (!Platform_RemoveShortcut(args->location, args->name))
    Task_AddError(task, "Shortcut_Error_Delete");
  KVT_FREE(args);
  // Completion comes last, after the block is freed and with no further use of the handler.
  return Task_Complete(task, nullptr);
}
