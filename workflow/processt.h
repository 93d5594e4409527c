// The process task types: "ProcessOpen" (aliases "ProgramOpen", "Open")
// hands a file, folder or URL to the shell-open command; "ProcessIsOpen"
// ("ProgramIsOpen") tests whether a process runs, by image path or name
// (wildcards) or by id; "ProcessClose" ("ProgramClose") asks a process to
// close its windows and waits, or ends it; "ProcessList" runs an action once
// for each process that matches a filter.
//
// Processes come from the platform's process list; image names and patterns
// are compared as normalised paths, so "\" and "/" separators match alike.
// Everything runs on the main thread; ProcessClose waits through a
// main-loop observer, never a blocking wait.
#pragma once

#include <cstdint>

#include "core/linux/platform.h"
#include "workflow/tasklib.h"

enum : uint32_t {
  PROCESSOPENTASK_CLASS_ID = 0x33e61d52,
  PROCESSISOPENTASK_CLASS_ID = 0x383c1dc4,
  PROCESSCLOSETASK_CLASS_ID = 0xb3b657ff,
  PROCESSLISTTASK_CLASS_ID = 0x58be7858,
};

enum : int32_t {
  PROCESSTASK_PATH_SIZE = 1024,
  PROCESSTASK_ARGUMENTS_SIZE = 4096,
};

struct ProcessOpenTask {
  ClassObject header;
  Task *task;
};

struct ProcessIsOpenTask {
  ClassObject header;
  Task *task;
  Dictionary *status;
};

struct ProcessCloseTask {
  ClassObject header;
  Task *task;
  PlatformHandle process; // held while the close is awaited
  double deadline;        // monotonic seconds
  int32_t exit_code;
};

// The current process of a ProcessList walk.
struct ProcessListEntry {
  uint32_t process_id;
  uint32_t parent_id;
  char name[PROCESSTASK_PATH_SIZE]; // the image's file name
  char path[PROCESSTASK_PATH_SIZE]; // the full image path
};

struct ProcessListTask {
  ClassObject header;
  Task *task;
  void *snapshot; // the process list, or NULL
  ProcessListEntry entry;
  Dictionary *status;
  int32_t parent_filter; // 0: none
  char path_filter[PROCESSTASK_PATH_SIZE];
  bool match_directory;
  bool at_entry; // the snapshot stands on an entry not looked at yet
  void *state;   // the walk's own state (the last action's result)
};

void *ProcessOpenTask_Create(Task *task);
void ProcessOpenTask_Delete(void *handler_address);
bool ProcessOpenTask_OnTaskStart(void *user, const char *type, const char *notification,
                                 const char *sender, Dictionary *info);

void *ProcessIsOpenTask_Create(Task *task);
void ProcessIsOpenTask_Delete(void *handler_address);
bool ProcessIsOpenTask_OnTaskStart(void *user, const char *type, const char *notification,
                                   const char *sender, Dictionary *info);

void *ProcessCloseTask_Create(Task *task);
void ProcessCloseTask_Delete(void *handler_address);
bool ProcessCloseTask_OnTaskStart(void *user, const char *type, const char *notification,
                                  const char *sender, Dictionary *info);
bool ProcessCloseTask_OnProcess(void *user, const char *type, const char *notification,
                                const char *sender, Dictionary *info);

void *ProcessListTask_Create(Task *task);
void ProcessListTask_Delete(void *handler_address);
bool ProcessListTask_OnTaskStart(void *user, const char *type, const char *notification,
                                 const char *sender, Dictionary *info);
