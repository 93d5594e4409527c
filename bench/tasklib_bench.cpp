// The task library under load, pumped the way the main loop pumps: the cost
// of one ("Task","Status") notification through the center while a Progress
// task tracks 50 tasks, against the same without it, in one run (the
// Progress task watches every notification of the program, so its filters
// must stay cheap); and a Queue of 10k and 100k instant actions, whose time
// per action must stay flat.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/instant_task.h"
#include "bench/workflow_runtime.h"
#include "core/analytics.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

constexpr int kTracked = 50;
constexpr int kNotifications = 1000000;

// "Hold": a task that starts and waits, so that the tracked chain stays up.
bool HoldStart(void *, const char *, const char *, const char *, Dictionary *) { return true; }
void *HoldCreate(Task *task) {
  NotificationCenter_AddInstanceObserver("Task", "Start", task->header.InstanceId, task, HoldStart);
  return task;
}
void HoldRelease(void *address) {
  Task **task = static_cast<Task **>(address);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", (*task)->header.InstanceId, *task,
                                            HoldStart);
  *task = nullptr;
}
void HoldAddRef(void *) {}

const TaskInterface kHold = {"Hold", HoldCreate, HoldAddRef, HoldRelease};
const TaskInterface kInstant = InstantTaskType("Instant");

struct Runtime : WorkflowRuntime {
  Runtime() : WorkflowRuntime({&kHold, &kInstant}) {}
};

void Pass() { WorkflowRuntime_Pass(); }

using Clock = std::chrono::steady_clock;

// A workflow whose "run" event starts the given type over 50 held tasks.
std::string TrackingDocument(const char *type) {
  std::string doc = std::string("{\"run\":{\"type\":\"") + type + "\",\"actions\":[";
  for (int i = 0; i < kTracked; i++) doc += (i > 0 ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  doc += "]}";
  for (int i = 0; i < kTracked; i++) doc += ",\"t" + std::to_string(i) + "\":{\"type\":\"Hold\"}";
  return doc + "}";
}

// Seconds per status notification fired from a task that is not tracked,
// with a Progress (or, as the yardstick, a Queue) task running.
double StatusCost(const char *type) {
  Workflow *workflow = Workflow_Create();
  std::string doc = TrackingDocument(type);
  Workflow_LoadJson(workflow, doc.c_str(), static_cast<int32_t>(doc.size()), false);
  Workflow_QueueEvent(workflow, "run", nullptr, nullptr, nullptr);
  for (int i = 0; i < 20; i++) Pass();
  Dictionary *info = Dictionary_Create();
  Dictionary_SetFloat64(info, "progress", 0.5);
  const char sender[] = "0123456789abcdef0123456789abcdef";
  auto start = Clock::now();
  for (int i = 0; i < kNotifications; i++) NotificationCenter_Fire("Task", "Status", sender, info);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Dictionary_Release(&info);
  Workflow_RemoveAllTasks(workflow);
  Workflow_Release(&workflow);
  for (int i = 0; i < 5; i++) Pass();
  return seconds / kNotifications;
}

void BM_StatusNotification(benchmark::State &state) {
  Runtime runtime;
  double with = 0;
  double without = 0;
  for (auto _ : state) {
    without = StatusCost("Queue");
    with = StatusCost("Progress");
  }
  state.counters["ns_without_progress"] = without * 1e9;
  state.counters["ns_with_progress"] = with * 1e9;
  state.counters["ratio"] = without > 0 ? with / without : 0;
}
BENCHMARK(BM_StatusNotification)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_QueueActions(benchmark::State &state) {
  Runtime runtime;
  const int actions = static_cast<int>(state.range(0));
  std::string doc = "{\"run\":{\"type\":\"Queue\",\"actions\":[";
  for (int i = 0; i < actions; i++) doc += i > 0 ? ",\"step\"" : "\"step\"";
  doc += "]},\"step\":{\"type\":\"Instant\"}}";
  for (auto _ : state) {
    Workflow *workflow = Workflow_Create();
    Workflow_LoadJson(workflow, doc.c_str(), static_cast<int32_t>(doc.size()), false);
    bool done = false;
    Workflow_QueueEvent(workflow, "run", nullptr, &done,
                        [](Workflow *, void *user, Dictionary *) { *static_cast<bool *>(user) = true; });
    while (!done) Pass();
    Workflow_Release(&workflow);
    for (int i = 0; i < 3; i++) Pass();
  }
  state.counters["actions"] = actions;
  state.counters["per_action"] = benchmark::Counter(
      actions, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueueActions)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
