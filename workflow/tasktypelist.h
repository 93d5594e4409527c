// Task types: the record that turns a definition's "type" into a handler
// object, and the lists in which the records live (one global list owned by
// the workflow application, one per workflow).
#pragma once

#include <cstdint>

#include "core/callback.h"
#include "core/core-class.h"

struct Task;

enum : uint32_t {
  TASK_TYPE_LIST_CLASS_ID = 0x22f704cd,
};

enum : int32_t {
  TASK_TYPE_NAME_SIZE = 40, // a stored name keeps at most 39 characters
  TASK_TYPE_BUILTIN_COUNT = 79,
  TASK_TYPE_RECORD_COUNT = 84, // every type name the program knows, registered or not
};

// Copied by value into lists; the caller's record may go away after it was added.
struct TaskInterface {
  const char *name;
  void *(*create)(Task *task);
  void (*add_ref)(void *handler);
  void (*release)(void *handler_address);
};

struct TaskTypeEntry {
  char name[TASK_TYPE_NAME_SIZE];
  TaskInterface record; // record.name points at name above
  bool script_type;
  TaskTypeEntry *next;
  TaskTypeEntry *previous;
};

// The header shared by the program's doubly linked lists.
struct UtilList {
  void *first;
  void *last;
  int32_t count;
};

struct TaskTypeList {
  ClassObject header;
  TaskTypeEntry *first;
  TaskTypeEntry *last;
  int32_t count;
  CallbackSlot remove_callback; // fn(user, const TaskInterface *) before an entry goes
};

typedef void (*TaskTypeRemoveFunc)(void *user, const TaskInterface *record);

void Util_ListInit(void *list_header);

TaskTypeList *TaskTypeList_Create();
bool TaskTypeList_Release(TaskTypeList **list);
void TaskTypeList_Delete(void *list_address);
bool TaskTypeList_Uninit(TaskTypeList *list);
bool TaskTypeList_Add(TaskTypeList *list, bool script_type, const TaskInterface *record);
bool TaskTypeList_Find(TaskTypeList *list, const char *name, const TaskInterface **record);
bool TaskTypeList_IsScriptType(TaskTypeList *list, const char *name);
bool TaskTypeList_Remove(TaskTypeList *list, const TaskInterface *record);
bool TaskTypeList_RemoveByName(TaskTypeList *list, const char *name);
bool TaskTypeList_Clear(TaskTypeList *list);
bool TaskTypeList_SetRemoveCallback(TaskTypeList *list, void *user, TaskTypeRemoveFunc fn);
bool TaskTypeList_RemoveEntry(TaskTypeList *list, TaskTypeEntry *entry);
int32_t TaskTypeList_GetCount(TaskTypeList *list);
bool TaskTypeList_AddBuiltins(TaskTypeList *list);
bool TaskTypeList_RemoveBuiltins(TaskTypeList *list);

// Two records name the same type: equal name text and the same three functions.
bool TaskInterface_Equals(const TaskInterface *a, const TaskInterface *b);

// One row of the program's table of task types: the name, whether the
// built-in lists hold it, the handler's creator (NULL while the type has no
// handler in this build: a task of it cannot be created) and the class id of
// the handler objects the creator makes.
struct TaskTypeRecord {
  const char *name;
  bool registered;
  void *(*create)(Task *task);
  uint32_t class_id;
};

// The table's rows in table order (index 0 to TASK_TYPE_RECORD_COUNT - 1).
const TaskTypeRecord *TaskTypeList_GetRecord(int32_t index);
// The row of that exact name, NULL when the table has none.
const TaskTypeRecord *TaskTypeList_FindRecord(const char *name);

// The built-in records, in registration order. A record whose type has no
// handler yet keeps a NULL create function; the engine refuses to create
// tasks of it.
const TaskInterface *TaskTypeList_GetBuiltin(int32_t index);
