// What the document task types share (workflow/init, jsont, xmlt,
// plistt): their path, URL and key arguments, the expansion of values and
// the closing outcome of the readers.
//
// Everything runs on the main thread.
#pragma once

#include <cstdint>

#include "workflow/task.h"

enum : int32_t {
  DOCTASK_PATH_SIZE = 1024,
  DOCTASK_URL_SIZE = 8192,
  DOCTASK_KEY_SIZE = 127,
  DOCTASK_NAME_SIZE = 320,
};

// The "path" argument every document task needs, expanded into path
// (DOCTASK_PATH_SIZE bytes). False, with the task completed, when it is
// absent ("Task_Error_MissingArg") or does not fit ("Task_Error_InvalidArg").
bool DocTask_GetPath(Task *task, char *path);
// Calls fn once per key to look up: the "keys" List (String elements) or
// "key", in the order asked; each key expanded (DOCTASK_KEY_SIZE bytes).
// *all is true when every call answered true. False when neither argument
// is given.
bool DocTask_ForEachKey(Task *task, bool keys_first, void *user,
                        bool (*fn)(void *user, Task *task, const char *key), bool *all);
// Runs "read" or "notRead" when the task holds no errors, else completes.
bool DocTask_Finish(Task *task, void *handler, bool all);
// A String value expanded into buffer (cut to size, left as it stands then).
void DocTask_ExpandValue(Task *task, const char *text, char *buffer, int32_t size);

// The "url" argument expanded into url (DOCTASK_URL_SIZE bytes). A cut one
// logs "Url is too long - truncated %s", adds "Task_Error_InvalidArg" and
// gives false.
bool DocTask_GetUrl(Task *task, char *url);
