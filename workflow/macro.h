// The "Macro" task type: defines macros for its workflow, or with "global"
// for the whole application, from "key"/"value", "keyValuePairs" or a
// document fetched from "url".
//
// Everything runs on the main thread.
#pragma once

#include <cstdint>

#include "workflow/tasklib.h"

enum : uint32_t {
  MACROTASK_CLASS_ID = 0xb2e7ee71,
};

enum : int32_t {
  MACROTASK_URL_SIZE = 8192,
  MACROTASK_TEXT_SIZE = 1024, // a macro's key or value from "key"/"value"
};

struct MacroTask {
  ClassObject header;
  Task *task;
  bool global;
};

void *MacroTask_Create(Task *task);
void MacroTask_Delete(void *handler_address);
bool MacroTask_OnTaskStart(void *user, const char *type, const char *notification,
                           const char *sender, Dictionary *info);
