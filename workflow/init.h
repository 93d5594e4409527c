// The INI task types: "IniRead" publishes values of one section of an INI
// file as status values and branches "read" (every key found) or "notRead";
// "IniWrite" sets values in one section and saves the file whole.
//
// Everything runs on the main thread, inside the start observer.
#pragma once

#include <cstdint>

#include "workflow/doctask.h"
#include "workflow/tasklib.h"

enum : uint32_t {
  INIREADTASK_CLASS_ID = 0x1bc7e39c,
  INIWRITETASK_CLASS_ID = 0xd12bd46f,
};

enum : int32_t {
  INITASK_VALUE_SIZE = 8192,
};

struct IniReadTask {
  ClassObject header;
  Task *task;
};

struct IniWriteTask {
  ClassObject header;
  Task *task;
  Dictionary *target; // the level being written, during the run
};

void *IniReadTask_Create(Task *task);
void IniReadTask_Delete(void *handler_address);
bool IniReadTask_OnTaskStart(void *user, const char *type, const char *notification,
                             const char *sender, Dictionary *info);

void *IniWriteTask_Create(Task *task);
void IniWriteTask_Delete(void *handler_address);
bool IniWriteTask_OnTaskStart(void *user, const char *type, const char *notification,
                              const char *sender, Dictionary *info);
