// The JSON task types: "JSONRead" publishes values found at key paths of a
// JSON document (fetched from "url", read from "path" or given as
// "content") and branches "read" or "notRead"; "JSONWrite" sets values at
// key paths of a JSON file, keeping the kinds they have in the workflow,
// and saves it whole.
//
// JSONRead reads a "path" document on a worker of the I/O pool (a large one
// takes long, and one past JSON_DOCUMENT_SIZE_LIMIT fails at once) and with
// "url" waits for its fetch; everything else runs on the main thread.
#pragma once

#include <cstdint>

#include "workflow/doctask.h"
#include "workflow/tasklib.h"

enum : uint32_t {
  JSONREADTASK_CLASS_ID = 0xf4ed3c8c,
  JSONWRITETASK_CLASS_ID = 0xcc73eed4,
};

enum : int32_t {
  JSONTASK_STRING_SIZE = 8192,
};

struct JsonFileRead;

struct JsonReadTask {
  ClassObject header;
  Task *task;
  Dictionary *document; // lives as long as the handler
  JsonFileRead *file_read; // a "path" read while it runs
};

struct JsonWriteTask {
  ClassObject header;
  Task *task;
  Dictionary *root; // the object being written, during the run
};

// Looks the key path up in root; when found, publishes the item (any kind,
// with its children) as the status entry named after the path's last name.
// Shared by JSONRead and XMLRead.
bool JsonReadTask_ReadKey(Task *task, Dictionary *root, const char *key);

void *JsonReadTask_Create(Task *task);
void JsonReadTask_Delete(void *handler_address);
bool JsonReadTask_OnTaskStart(void *user, const char *type, const char *notification,
                              const char *sender, Dictionary *info);

void *JsonWriteTask_Create(Task *task);
void JsonWriteTask_Delete(void *handler_address);
bool JsonWriteTask_OnTaskStart(void *user, const char *type, const char *notification,
                               const char *sender, Dictionary *info);
