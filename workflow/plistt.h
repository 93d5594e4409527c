// The property-list task types: "PlistRead" publishes the scalar values at
// key paths of an XML property list (a status value named by the whole key
// text) and branches "read" or "notRead"; "PlistWrite" sets Booleans,
// integers, reals and strings at key paths and saves the file whole.
//
// Everything runs on the main thread, inside the start observer.
#pragma once

#include <cstdint>

#include "workflow/tasklib.h"

enum : uint32_t {
  PLISTREADTASK_CLASS_ID = 0x5d2047e2,
  PLISTWRITETASK_CLASS_ID = 0x99187c6d,
};

enum : int32_t {
  PLISTTASK_STRING_SIZE = 2048,
};

struct Plist;

struct PlistReadTask {
  ClassObject header;
  Task *task;
};

struct PlistWriteTask {
  ClassObject header;
  Task *task;
  Plist *plist; // during the run
};

// Publishes a Boolean, integer, real or string found at the key path;
// false for a missing key and for any other kind (without a log line).
bool PlistReadTask_ReadKey(Task *task, Dictionary *root, const char *key);

void *PlistReadTask_Create(Task *task);
void PlistReadTask_Delete(void *handler_address);
bool PlistReadTask_OnTaskStart(void *user, const char *type, const char *notification,
                               const char *sender, Dictionary *info);

void *PlistWriteTask_Create(Task *task);
void PlistWriteTask_Delete(void *handler_address);
bool PlistWriteTask_OnTaskStart(void *user, const char *type, const char *notification,
                                const char *sender, Dictionary *info);
