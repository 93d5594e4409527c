// The workflow engine under load, pumped the way the main loop pumps but
// without its pacing: chains of tasks linked by "success" (time per hop, and
// memory back to its baseline once the workflow is gone), and one event that
// runs many subtasks one after another and is then cancelled.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench/workflow_runtime.h"
#include "core/core.h"
#include "core/analytics.h"
#include "core/eventqueue.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

const bool g_guarded = Memory_InitMode(MEMORY_MODE_GUARDED);

// "Step": completes when it starts, or waits ("wait": true). "Spawner": runs
// the subtask "kid" "count" times one after another, then "hold".
struct Handler {
  Task *task;
  int remaining;
};

bool g_holding = false; // the waiting subtask has started

bool SpawnNext(Task *task, void *user, Dictionary *result) {
  Handler *handler = static_cast<Handler *>(user);
  bool cancelled = false;
  if (result != nullptr && Dictionary_GetBoolean(result, "cancelled", &cancelled) && cancelled)
    return Task_Complete(task, result);
  if (handler->remaining < 0) return Task_Complete(task, result);
  const char *next = handler->remaining-- > 0 ? "kid" : "hold";
  return Task_RunSubTask(task, next, nullptr, handler, SpawnNext);
}

bool OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
  Handler *handler = static_cast<Handler *>(user);
  Task *task = handler->task;
  if (Task_IsType(task, "Spawner")) {
    double count = 0;
    Task_GetArgNumber(task, "count", &count);
    handler->remaining = static_cast<int>(count);
    SpawnNext(task, handler, nullptr);
    return true;
  }
  bool wait = false;
  if (Task_GetArgBool(task, "wait", &wait) && wait) {
    g_holding = true;
    return true;
  }
  Task_Complete(task, nullptr);
  return true;
}

void *Create(Task *task) {
  Handler *handler = static_cast<Handler *>(Memory_Alloc(sizeof(Handler), 0, "bench", __LINE__, nullptr));
  handler->task = task;
  handler->remaining = 0;
  NotificationCenter_AddInstanceObserver("Task", "Start", task->header.InstanceId, handler, OnStart);
  return handler;
}

void Release(void *address) {
  Handler **handler = static_cast<Handler **>(address);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", (*handler)->task->header.InstanceId,
                                            *handler, OnStart);
  Memory_Free(*handler, "bench", __LINE__);
  *handler = nullptr;
}

void AddRef(void *) {}

const TaskInterface kStep = {"Step", Create, AddRef, Release};
const TaskInterface kSpawner = {"Spawner", Create, AddRef, Release};

// The engine with the workflow application attached, as the host runs it:
// its observers record every task start and completion.
struct Runtime : WorkflowRuntime {
  Runtime() : WorkflowRuntime({&kStep, &kSpawner}) {}
};

void Pass() { WorkflowRuntime_Pass(); }

void OnDone(Workflow *, void *user, Dictionary *) { *static_cast<bool *>(user) = true; }

std::string ChainDocument(int links) {
  std::string doc = "{";
  for (int i = 0; i < links; i++) {
    doc += "\"t" + std::to_string(i) + "\":{\"type\":\"Step\"";
    if (i + 1 < links) doc += ",\"success\":\"t" + std::to_string(i + 1) + "\"";
    doc += i + 1 < links ? "}," : "}}";
  }
  return doc;
}

void BM_ChainHop(benchmark::State &state) {
  Runtime runtime;
  const int links = static_cast<int>(state.range(0));
  std::string doc = ChainDocument(links);
  for (int i = 0; i < 3; i++) Pass();
  int64_t baseline = Memory_GetByteCount();
  int64_t left = 0;
  for (auto _ : state) {
    Workflow *workflow = Workflow_Create();
    Workflow_LoadJson(workflow, doc.c_str(), static_cast<int32_t>(doc.size()), false);
    bool done = false;
    Workflow_QueueEvent(workflow, "t0", nullptr, &done, OnDone);
    while (!done) Pass();
    Workflow_Release(&workflow);
    for (int i = 0; i < 3; i++) Pass(); // delayed notifications and removed observers
    left = Memory_GetByteCount() - baseline;
  }
  state.counters["hops"] = links;
  state.counters["per_hop"] =
      benchmark::Counter(links, benchmark::Counter::kIsIterationInvariantRate |
                                    benchmark::Counter::kInvert);
  state.counters["bytes_left_after_unload"] = static_cast<double>(left);
}
BENCHMARK(BM_ChainHop)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The middle of the iterations' figures: one slow pass of a loaded machine
// does not set the result.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_SpawnThenCancel(benchmark::State &state) {
  Runtime runtime;
  const int count = static_cast<int>(state.range(0));
  std::string doc = "{\"run\":{\"type\":\"Spawner\",\"count\":" + std::to_string(count) +
                    "},\"kid\":{\"type\":\"Step\"},\"hold\":{\"type\":\"Step\",\"wait\":true}}";
  std::vector<double> cancel_ms;      // cancel until the event finished and its tasks left
  std::vector<double> cancel_call_ms; // the cancel call alone (the leaves cancelled)
  std::vector<double> release_ms;     // the workflow's release and the passes after it
  std::vector<double> spawn_s;
  for (auto _ : state) {
    Workflow *workflow = Workflow_Create();
    Workflow_LoadJson(workflow, doc.c_str(), static_cast<int32_t>(doc.size()), false);
    bool done = false;
    auto start = std::chrono::steady_clock::now();
    Workflow_QueueEvent(workflow, "run", nullptr, &done, OnDone);
    g_holding = false;
    while (!g_holding) Pass();
    auto spawned = std::chrono::steady_clock::now();
    Workflow_Cancel(workflow);
    auto cancel_call = std::chrono::steady_clock::now();
    while (!done) Pass();
    auto cancelled = std::chrono::steady_clock::now();
    Workflow_Release(&workflow);
    for (int i = 0; i < 3; i++) Pass();
    auto released = std::chrono::steady_clock::now();
    spawn_s.push_back(std::chrono::duration<double>(spawned - start).count());
    cancel_ms.push_back(std::chrono::duration<double, std::milli>(cancelled - spawned).count());
    cancel_call_ms.push_back(std::chrono::duration<double, std::milli>(cancel_call - spawned).count());
    release_ms.push_back(std::chrono::duration<double, std::milli>(released - cancelled).count());
  }
  state.counters["subtasks"] = count;
  state.counters["us_per_subtask"] = Median(spawn_s) * 1e6 / count;
  state.counters["cancel_ms"] = Median(cancel_ms);
  state.counters["cancel_call_ms"] = Median(cancel_call_ms);
  state.counters["release_ms"] = Median(release_ms);
  state.counters["cancel_us_per_subtask"] = Median(cancel_ms) * 1e3 / count;
}
// Time per subtask should hold flat from the smallest count to the largest.
BENCHMARK(BM_SpawnThenCancel)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace
