// The basic task types: the small control and housekeeping steps of a
// workflow. "End", "Error" and "Shutdown" end a workflow (with an error id,
// with the chain of tasks that led to it, or by asking the application to
// shut down); "Implode" marks a path for removal at exit; "Sleep" waits;
// "Log" writes lines; "Notification" fires a notification; "Status"
// publishes values on a task or workflow; "Singleton" tests a named
// single-instance lock; the four "Environment" types read and change the
// process environment that started programs inherit.
//
// Everything runs on the main thread.
#pragma once

#include <cstdint>

#include "workflow/tasklib.h"

enum : uint32_t {
  ENDTASK_CLASS_ID = 0x5f860722,
  IMPLODETASK_CLASS_ID = 0xb461f6e7,
  SLEEPTASK_CLASS_ID = 0x2f6b2793,
  LOGTASK_CLASS_ID = 0x571f5012,
  NOTIFICATIONTASK_CLASS_ID = 0xdc1552f5,
  STATUSTASK_CLASS_ID = 0xd86db48c,
  SINGLETONTASK_CLASS_ID = 0xdc9201aa,
  ENVIRONMENTTASK_CLASS_ID = 0x1e728477,
};

enum : int32_t {
  BASICTASK_ID_SIZE = 320,       // error ids, messages, event and lock names
  BASICTASK_PATH_SIZE = 1024,
  BASICTASK_LINE_SIZE = 4096,    // one log line
  BASICTASK_KEY_SIZE = 128,      // an environment name: at most 127 characters
  BASICTASK_VALUE_SIZE = 8192,   // an environment value
  BASICTASK_CHAIN_SIZE = 128,    // the joined ancestor names of an Error
};

// The longest wait: the largest whole number of milliseconds a signed 32-bit
// count holds, in seconds.
#define SLEEPTASK_MAX_SECONDS 2147483.647

struct EndTask {
  ClassObject header;
  Task *task;
};

struct ImplodeTask {
  ClassObject header;
  Task *task;
};

struct SleepTask {
  ClassObject header;
  Task *task;
  double start_time; // UNIX seconds
  double end_time;
  double seconds;
  bool waiting; // the ("Sleep","Complete") observer is installed
  bool done;    // the wait ended; later notifications only complete again
};

struct LogTask {
  ClassObject header;
  Task *task;
};

struct NotificationTask {
  ClassObject header;
  Task *task;
};

struct StatusTask {
  ClassObject header;
  Task *task;
};

class AppTrack;
struct SingletonTask {
  ClassObject header;
  Task *task;
  AppTrack *lock; // held while the "missing" action runs, else NULL
};

struct EnvironmentTask {
  ClassObject header;
  Task *task;
};

void *EndTask_Create(Task *task);
void EndTask_Delete(void *handler_address);
bool EndTask_OnTaskStart(void *user, const char *type, const char *notification,
                         const char *sender, Dictionary *info);

void *ImplodeTask_Create(Task *task);
void ImplodeTask_Delete(void *handler_address);
bool ImplodeTask_OnTaskStart(void *user, const char *type, const char *notification,
                             const char *sender, Dictionary *info);

void *SleepTask_Create(Task *task);
void SleepTask_Delete(void *handler_address);
bool SleepTask_OnTaskStart(void *user, const char *type, const char *notification,
                           const char *sender, Dictionary *info);
// ("Sleep","Complete") of its task, or ("Task","Complete") when it was cancelled.
bool SleepTask_OnWaitEnd(void *user, const char *type, const char *notification,
                         const char *sender, Dictionary *info);

void *LogTask_Create(Task *task);
void LogTask_Delete(void *handler_address);
bool LogTask_OnTaskStart(void *user, const char *type, const char *notification,
                         const char *sender, Dictionary *info);

void *NotificationTask_Create(Task *task);
void NotificationTask_Delete(void *handler_address);
bool NotificationTask_OnTaskStart(void *user, const char *type, const char *notification,
                                  const char *sender, Dictionary *info);

void *StatusTask_Create(Task *task);
void StatusTask_Delete(void *handler_address);
bool StatusTask_OnTaskStart(void *user, const char *type, const char *notification,
                            const char *sender, Dictionary *info);

void *SingletonTask_Create(Task *task);
void SingletonTask_Delete(void *handler_address);
bool SingletonTask_OnTaskStart(void *user, const char *type, const char *notification,
                               const char *sender, Dictionary *info);

void *EnvironmentTask_Create(Task *task);
void EnvironmentTask_Delete(void *handler_address);
bool EnvironmentTask_OnTaskStart(void *user, const char *type, const char *notification,
                                 const char *sender, Dictionary *info);
