// The shortcut task types: "ShortcutCreate" writes a desktop launcher
// (<name>.desktop) for a program into a folder, by default the user's
// desktop; "ShortcutDelete" removes one. The launcher work is the
// platform's (Platform_CreateShortcut, Platform_RemoveShortcut).
//
// Everything runs on the main thread, inside the start observer.
#pragma once

#include <cstdint>

#include "workflow/tasklib.h"

enum : uint32_t {
  SHORTCUTCREATETASK_CLASS_ID = 0x9acb280d,
  SHORTCUTDELETETASK_CLASS_ID = 0xc8676a0c,
};

enum : int32_t {
  SHORTCUTTASK_PATH_SIZE = 1024,
  SHORTCUTTASK_NAME_SIZE = 120,
  SHORTCUTTASK_ARGUMENTS_SIZE = 4096,
};

struct ShortcutCreateTask {
  ClassObject header;
  Task *task;
};

struct ShortcutDeleteTask {
  ClassObject header;
  Task *task;
};

void *ShortcutCreateTask_Create(Task *task);
void ShortcutCreateTask_Delete(void *handler_address);
bool ShortcutCreateTask_OnTaskStart(void *user, const char *type, const char *notification,
                                    const char *sender, Dictionary *info);

void *ShortcutDeleteTask_Create(Task *task);
void ShortcutDeleteTask_Delete(void *handler_address);
bool ShortcutDeleteTask_OnTaskStart(void *user, const char *type, const char *notification,
                                    const char *sender, Dictionary *info);
