// The directory and volume task types. "DirectoryCreate", "DirectoryCopy",
// "DirectoryMove", "DirectoryDelete", "DirectoryExists", "DirectoryIsEmpty"
// and "DiskSpaceCheck" do their blocking work in the body of a WorkerTask;
// "DirectoryIsWritable" and "DirectoryList" run on the main thread.
// "DirectoryList" is the workflow's loop over the entries of one folder: it
// runs a branch per entry, one after another, and takes the next entry
// through a posted step, so the stack never grows with the entry count.
#pragma once

#include <cstdint>

#include "core/file.h"
#include "workflow/tasklib.h"

struct WorkerTask;

enum : uint32_t {
  DIRECTORYCREATETASK_CLASS_ID = 0x141cb0c4,
  DIRECTORYCOPYTASK_CLASS_ID = 0x79261c8a,
  DIRECTORYMOVETASK_CLASS_ID = 0x01fed304,
  DIRECTORYDELETETASK_CLASS_ID = 0x46b0f2c5,
  DIRECTORYEXISTSTASK_CLASS_ID = 0x858a6e2d,
  DIRECTORYLISTTASK_CLASS_ID = 0x67eede3d,
  DIRECTORYISEMPTYTASK_CLASS_ID = 0xb70ba009,
  DIRECTORYISWRITABLETASK_CLASS_ID = 0x219793c4,
  DISKSPACECHECKTASK_CLASS_ID = 0x911e8b8d,
};

enum : int32_t {
  DIRECTORYTASK_PATH_SIZE = 1024,
};

// One object layout serves the seven worker types; the class id in its
// header tells them apart.
struct DirectoryWorkerTask {
  ClassObject header;
  Task *task;
  WorkerTask *worker;
  char path[DIRECTORYTASK_PATH_SIZE];   // "path" or "sourcePath"
  char target[DIRECTORYTASK_PATH_SIZE]; // "targetPath"
  bool recurse;
  bool overwrite;
  bool fail_if_missing;
  bool only_if_empty;
  double required_bytes;
  uint64_t free_bytes; // written by the body
  bool answer;         // exists / empty, written by the body
};

struct DirectoryIsWritableTask {
  ClassObject header;
  Task *task;
  bool recurse;
};

struct DirectoryListTask {
  ClassObject header;
  Task *task;
  char path[DIRECTORYTASK_PATH_SIZE];
  char directory[DIRECTORYTASK_PATH_SIZE];
  DirectoryList *list;
  Dictionary *entry_status;
  Dictionary *last_result; // the last branch's result, counted
  bool skip_hidden;
  bool skip_read_only;
};

void *DirectoryCreateTask_Create(Task *task);
void *DirectoryCopyTask_Create(Task *task);
void *DirectoryMoveTask_Create(Task *task);
void *DirectoryDeleteTask_Create(Task *task);
void *DirectoryExistsTask_Create(Task *task);
void *DirectoryIsEmptyTask_Create(Task *task);
void *DiskSpaceCheckTask_Create(Task *task);
void DirectoryWorkerTask_Delete(void *handler_address);

void *DirectoryIsWritableTask_Create(Task *task);
void DirectoryIsWritableTask_Delete(void *handler_address);
bool DirectoryIsWritableTask_OnTaskStart(void *user, const char *type, const char *notification,
                                         const char *sender, Dictionary *info);

void *DirectoryListTask_Create(Task *task);
void DirectoryListTask_Delete(void *handler_address);
bool DirectoryListTask_OnTaskStart(void *user, const char *type, const char *notification,
                                   const char *sender, Dictionary *info);

// True for a path that no erase or move may take as its subject: an empty
// one (a macro that expanded to nothing), the root, the home folder or a
// folder that holds it. Links are resolved first.
bool DirectoryTask_IsProtectedPath(const char *path);
// True when inner is outer itself or lies below it (links resolved).
bool DirectoryTask_IsWithin(const char *inner, const char *outer);
