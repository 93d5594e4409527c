// The "CertStoreLoad" task type: fetches a JSON Web Key Set or a list of
// Base64 certificate thumbprints and adds it to its workflow's certificate
// store table under a name, for later tasks to name in their "store"
// arguments.
//
// Everything runs on the main thread.
#pragma once

#include <cstdint>

#include "workflow/tasklib.h"

enum : uint32_t {
  CERTSTORELOADTASK_CLASS_ID = 0x48f6212f,
};

enum : int32_t {
  CERTSTORELOADTASK_URL_SIZE = 8192,
  CERTSTORELOADTASK_NAME_SIZE = 320,
};

struct CertStoreLoadTask {
  ClassObject header;
  Task *task;
  char name[CERTSTORELOADTASK_NAME_SIZE];
};

void *CertStoreLoadTask_Create(Task *task);
void CertStoreLoadTask_Delete(void *handler_address);
bool CertStoreLoadTask_OnTaskStart(void *user, const char *type, const char *notification,
                                   const char *sender, Dictionary *info);
