// The repository task types: "RepositoryCheck", "RepositorySync",
// "RepositoryErase" (and the unregistered "RepositoryTask") drive one content
// repository on a worker thread of their own; "RepositoryFileCheck" compares
// the files of a folder with a metafile document.
//
// A repository task's worker thread owns the task's event queue and its
// repository: every repository step and every completion of its sub-objects
// runs there. The main thread only posts requests to that queue (start,
// pause, resume, synchronise, shut down) and receives what the worker posts
// back (the set-up step, the step after the refresh, error ids, status).
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "workflow/task.h"

struct CertStore;
struct Dictionary;
struct EventQueue;
struct Repository;
struct WorkerTask;

enum : uint32_t {
  REPOSITORYTASK_CLASS_ID = 0x30e55a6a,
  REPOSITORYFILECHECKTASK_CLASS_ID = 0x2a350324,
};

enum : int32_t {
  REPOSITORYTASK_PHASE_COPY = 0,
  REPOSITORYTASK_PHASE_APPLY = 1,
  REPOSITORYTASK_PHASE_CLEAN = 2,
  REPOSITORYTASK_PHASE_COUNT = 3,
  REPOSITORYTASK_STATUS_SIZE = 320,
  REPOSITORYTASK_PATH_SIZE = 1024,
};

struct RepositoryTask {
  ClassObject header;
  Task *task; // not counted: the task owns the handler
  WorkerTask *worker;
  EventQueue *queue;         // owned by the worker thread while it runs
  Repository *repository;    // likewise; released at the end of the run
  char repository_id[CLASS_INSTANCE_ID_SIZE]; // the sender of its notifications
  Dictionary *app_config;    // copy of the application's configuration
  Dictionary *mirror;        // the status last reported
  Dictionary *scratch;       // the status being assembled
  double next_status_time;
  double stall_timeout;
  double stop_time;          // when the worker was first asked to stop; 0 not yet
  double weight[REPOSITORYTASK_PHASE_COUNT];
  char phase_status[REPOSITORYTASK_PHASE_COUNT][REPOSITORYTASK_STATUS_SIZE];
  uint32_t thread_id;        // the worker thread's, once it runs
  uint32_t final_flags;      // the repository's state flags when the run ended
  bool erase;
  bool check;
  bool allow_partial;
  bool out_of_date_fired;
  bool status_changed;
  bool observing;
  // Both threads: changed and read only with Platform_CAS.
  volatile int32_t setup_done;
  volatile int32_t has_error;
};

struct RepositoryFileCheckTask {
  ClassObject header;
  Task *task;
  WorkerTask *worker;
  CertStore *store;  // the task's stores, for a signed metafile
  bool authenticate; // a plain metafile is refused
  volatile int32_t cancel_flag;
  char metafile[REPOSITORYTASK_PATH_SIZE];
  char path[REPOSITORYTASK_PATH_SIZE];
  bool timestamp;
  bool valid;
};

void *RepositoryTask_Create(Task *task);
void RepositoryTask_Delete(void *address);
void *RepositoryFileCheckTask_Create(Task *task);
void RepositoryFileCheckTask_Delete(void *address);

