// The workflow manager's queue under load: N workflows each queue "install"
// (a task type that completes as it starts) with at most 8 running at once,
// and the main loop's passes and the manager's ticks are pumped without
// their pacing until every task ran. The time per queued task must not grow
// with N: no walk of the whole queue per activation and no status copy per
// change.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/instant_task.h"
#include "bench/workflow_runtime.h"
#include "core/analytics.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmgr.h"

namespace {

const bool g_guarded = Memory_InitMode(MEMORY_MODE_GUARDED);

const TaskInterface kInstant = InstantTaskType("Instant");

int g_completed = 0;

bool OnEventComplete(void *, const char *, const char *, const char *, Dictionary *) {
  g_completed++;
  return true;
}

// The runtime with the workflow manager on top, queueing at most 8 tasks.
struct Runtime : WorkflowRuntime {
  Runtime() : WorkflowRuntime({&kInstant}) {
    WorkflowManager_SetTickInterval(0); // no pacing; the status keeps its 1 s
    WorkflowManager_Init();
    WorkflowManager_SetMaximumActiveTasks(8);
    WorkflowManager_SetAutoPreventSystemSleep(false);
    NotificationCenter_AddObserver("WorkflowEvent", "Complete", nullptr, OnEventComplete);
  }
  ~Runtime() {
    NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", nullptr, OnEventComplete);
    WorkflowManager_Uninit();
    WorkflowManager_SetTickInterval(1.0);
  }
};

void Pass() {
  WorkflowRuntime_Pass();
  WorkflowManager_Process();
}

// count workflows whose "install" is one instant task.
void LoadWorkflows(std::vector<Workflow *> *workflows, int count) {
  const char doc[] = R"({"install": {"type": "Instant"}})";
  for (int i = 0; i < count; i++) {
    Workflow *workflow = Workflow_Create();
    Workflow_LoadJson(workflow, doc, sizeof(doc) - 1, false);
    workflows->push_back(workflow);
  }
}

void BM_QueueInstall(benchmark::State &state) {
  Runtime runtime;
  const int count = static_cast<int>(state.range(0));
  std::vector<Workflow *> workflows;
  int64_t ticks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    LoadWorkflows(&workflows, count);
    g_completed = 0;
    state.ResumeTiming();
    for (Workflow *workflow : workflows) WorkflowManager_QueueTask(workflow, "install");
    ticks = 0;
    while (g_completed < count || WorkflowManager_GetQueuedCount() > 0 ||
           WorkflowManager_CountActiveTasks() > 0) {
      Pass();
      ticks++;
    }
    state.PauseTiming();
    for (Workflow *&workflow : workflows) Workflow_Release(&workflow);
    workflows.clear();
    for (int i = 0; i < 3; i++) Pass();
    state.ResumeTiming();
  }
  state.counters["tasks"] = count;
  state.counters["passes"] = static_cast<double>(ticks);
  state.counters["per_task"] = benchmark::Counter(
      count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueueInstall)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same runs without the manager: the benchmark itself keeps 8 events
// running, so that the engine's own cost at each size can be told apart.
struct Feeder {
  std::vector<Workflow *> *workflows;
  size_t next = 0;
  int done = 0;
};

void OnRunDone(Workflow *, void *user, Dictionary *) {
  Feeder *feeder = static_cast<Feeder *>(user);
  feeder->done++;
  if (feeder->next < feeder->workflows->size())
    Workflow_QueueEvent((*feeder->workflows)[feeder->next++], "install", nullptr, feeder, OnRunDone);
}

void BM_RunWithoutManager(benchmark::State &state) {
  Runtime runtime;
  WorkflowManager_Uninit();
  const int count = static_cast<int>(state.range(0));
  std::vector<Workflow *> workflows;
  for (auto _ : state) {
    state.PauseTiming();
    LoadWorkflows(&workflows, count);
    state.ResumeTiming();
    Feeder feeder{&workflows};
    while (feeder.next < 8 && feeder.next < workflows.size())
      Workflow_QueueEvent(workflows[feeder.next++], "install", nullptr, &feeder, OnRunDone);
    while (feeder.done < count) Pass();
    state.PauseTiming();
    for (Workflow *&workflow : workflows) Workflow_Release(&workflow);
    workflows.clear();
    for (int i = 0; i < 3; i++) Pass();
    state.ResumeTiming();
  }
  state.counters["tasks"] = count;
  state.counters["per_task"] = benchmark::Counter(
      count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunWithoutManager)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
