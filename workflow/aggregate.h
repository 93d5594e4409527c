// The "Aggregate" task type: takes a document (fetched from "url" or given
// as "content") whose entries name task definitions and hold argument
// values, and runs each named task, one after another through a queue, with
// its definition's arguments merged with those values.
//
// Everything runs on the main thread.
#pragma once

#include <cstdint>

#include "workflow/queue.h"

enum : uint32_t {
  AGGREGATETASK_CLASS_ID = 0x52fa7af1,
};

enum : int32_t {
  AGGREGATETASK_URL_SIZE = 8192,
  AGGREGATETASK_SOURCE_SIZE = 4096,
  AGGREGATETASK_TARGET_SIZE = 4096,
  AGGREGATETASK_NAME_SIZE = 128,
};

struct AggregateTask {
  ClassObject header;
  Task *task;
  QueueTask *queue; // one reference
  bool aggregate_progress;
};

void *AggregateTask_Create(Task *task);
void AggregateTask_Delete(void *handler_address);
bool AggregateTask_OnTaskStart(void *user, const char *type, const char *notification,
                               const char *sender, Dictionary *info);
// Turns a document into the queue's actions and starts the queue.
bool AggregateTask_Build(AggregateTask *aggregate, Dictionary *document);
// One action: the definition of name (or of "target"'s task) with values merged in.
bool AggregateTask_AddAction(AggregateTask *aggregate, const char *name, Dictionary *values);
