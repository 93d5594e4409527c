// The "InteropLoad" task type checks the signature of a native interop
// library on a worker thread, loads it, hands it the task's other arguments
// as options and lets the workflow register the task types it brings;
// "InteropUnload" undoes this.
//
// Everything runs on the main thread except the signature check.
#pragma once

#include <cstdint>

#include "workflow/tasklib.h"

struct AuthenticateAsync;

enum : uint32_t {
  INTEROPLOADTASK_CLASS_ID = 0x7ed64f45,
  INTEROPUNLOADTASK_CLASS_ID = 0xac5976c9,
};

enum : int32_t {
  INTEROPTASK_NAME_SIZE = 120,
  INTEROPTASK_PATH_SIZE = 1024,
  INTEROPTASK_OPTION_KEY_SIZE = 128, // "name.key": at most 127 characters
  INTEROPTASK_OPTION_VALUE_SIZE = 8192,
};

struct InteropLoadTask {
  ClassObject header;
  Task *task;
  char name[INTEROPTASK_NAME_SIZE];
  char path[INTEROPTASK_PATH_SIZE];
  AuthenticateAsync *authenticator; // created with the handler
  bool polling;                     // the per-pass observer drives the check
};

struct InteropUnloadTask {
  ClassObject header;
  Task *task;
  char name[INTEROPTASK_NAME_SIZE];
  char path[INTEROPTASK_PATH_SIZE];
};

void *InteropLoadTask_Create(Task *task);
void InteropLoadTask_Delete(void *handler_address);
bool InteropLoadTask_OnTaskStart(void *user, const char *type, const char *notification,
                                 const char *sender, Dictionary *info);

void *InteropUnloadTask_Create(Task *task);
void InteropUnloadTask_Delete(void *handler_address);
bool InteropUnloadTask_OnTaskStart(void *user, const char *type, const char *notification,
                                   const char *sender, Dictionary *info);
