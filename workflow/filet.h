// The file task types: "FileCompare", "FileCopy", "FileMove", "FileDelete",
// "FileExists", "FileTruncate", "FileHash" and "FileAuthenticate". Each does
// its blocking file work on a worker thread (WorkerTask), so the main thread
// never waits on the disk, and ends by completing its task or by running an
// outcome branch.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "workflow/task.h"

struct CertStore;
struct HashInterface;
struct WorkerTask;

enum : uint32_t {
  FILECOMPARETASK_CLASS_ID = 0x9f85ee13,
  FILECOPYTASK_CLASS_ID = 0xc2768bc0, // "FileMove" too
  FILEDELETETASK_CLASS_ID = 0x224de8fd,
  FILEEXISTSTASK_CLASS_ID = 0xe1777415,
  FILETRUNCATETASK_CLASS_ID = 0xf88716c8,
  FILEHASHTASK_CLASS_ID = 0xbd723b3c,
  FILEAUTHENTICATETASK_CLASS_ID = 0x5f98e209,
  FILETASKPROGRESS_CLASS_ID = 0xacd7b848,
};

enum : int32_t {
  FILETASK_PATH_SIZE = 1024,
  FILETASK_DIGEST_SIZE = 134,
  FILETASK_ALGORITHM_SIZE = 120,
};

// What a worker posts to the main thread to report progress.
struct FileTaskProgress {
  uint32_t class_id;
  double progress;
};

// One object layout serves every file type; the class id tells them apart
// and each type's functions check their own.
struct FileTask {
  ClassObject header;
  Task *task; // not counted: the task owns the handler
  WorkerTask *worker;
  char source[FILETASK_PATH_SIZE]; // "sourcePath", or "path"
  char target[FILETASK_PATH_SIZE]; // "targetPath"
  double offset;                   // "offset" of FileTruncate
  bool move;
  bool has_read_only;
  bool read_only;
  bool fail_if_not_deleted;
  bool wait_for_reboot;
  bool fail_if_missing;
  bool exists;                     // FileExists' answer
  bool valid;                      // FileAuthenticate's answer
  // Both threads: changed and read only with Platform_CAS.
  volatile int32_t cancel_flag;
  volatile int32_t equal_flag;
  char expected_digest[FILETASK_DIGEST_SIZE];
  char actual_digest[FILETASK_DIGEST_SIZE];
  char algorithm[FILETASK_ALGORITHM_SIZE];
  const HashInterface *hash;
  CertStore *store; // FileAuthenticate: the task's stores, taken at start
  double last_progress_time; // FileHash, worker thread only
};

void *FileCompareTask_Create(Task *task);
void *FileCopyTask_Create(Task *task);
void *FileMoveTask_Create(Task *task);
void *FileDeleteTask_Create(Task *task);
void *FileExistsTask_Create(Task *task);
void *FileTruncateTask_Create(Task *task);
void *FileHashTask_Create(Task *task);
void *FileAuthenticateTask_Create(Task *task);

void FileCompareTask_Delete(void *handler_address);
void FileCopyTask_Delete(void *handler_address);
void FileDeleteTask_Delete(void *handler_address);
void FileExistsTask_Delete(void *handler_address);
void FileTruncateTask_Delete(void *handler_address);
void FileHashTask_Delete(void *handler_address);
void FileAuthenticateTask_Delete(void *handler_address);
