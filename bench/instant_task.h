// A task type for the workflow benchmarks: its tasks complete as soon as they
// start, so what is measured is the engine and its drivers, not the work.
#pragma once

#include "core/notification.h"
#include "workflow/task.h"
#include "workflow/tasktypelist.h"

namespace instant_task {

inline bool OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
  Task_Complete(static_cast<Task *>(user), nullptr);
  return true;
}

inline void *Create(Task *task) {
  NotificationCenter_AddInstanceObserver("Task", "Start", task->header.InstanceId, task, OnStart);
  return task;
}

inline void Release(void *address) {
  Task **task = static_cast<Task **>(address);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", (*task)->header.InstanceId, *task,
                                            OnStart);
  *task = nullptr;
}

inline void AddRef(void *) {}

} // namespace instant_task

// The record under a name of the benchmark's choosing.
inline TaskInterface InstantTaskType(const char *name) {
  return {name, instant_task::Create, instant_task::AddRef, instant_task::Release};
}
