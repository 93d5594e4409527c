// The workflow application's per-loop step while nothing happens: the host
// calls it on every turn of the main loop, so its idle cost is paid all the
// time. Fifty workflows are loaded (each with a few task definitions, one
// event having run so that the registries hold their tasks); the step must
// stay well under 50 us.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/instant_task.h"
#include "core/auth.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

const TaskInterface kStep = InstantTaskType("Step");

void OnDone(Workflow *, void *user, Dictionary *) { ++*static_cast<int *>(user); }

void BM_WorkflowAppIdleStep(benchmark::State &state) {
  Thread_Init();
  EventQueue_InitGlobal();
  Meter_Init();
  NotificationCenter_Init();
  Interop_Init();
  Auth_Initialize();
  WorkflowApp_Init("host");
  TaskTypeList_Add(WorkflowApp_GetTaskTypeList(), false, &kStep);
  Workflow_SetTickInterval(0);

  const std::string document =
      R"({"install": {"type": "Step", "success": "verify"}, "verify": {"type": "Step"},)"
      R"( "unload": {"type": "Step"}, "#private": {"type": "Step"}})";
  std::vector<Workflow *> workflows;
  int done = 0;
  for (int i = 0; i < static_cast<int>(state.range(0)); i++) {
    Workflow *workflow = Workflow_Create();
    Workflow_LoadJson(workflow, document.data(), static_cast<int32_t>(document.size()), false);
    Workflow_QueueEvent(workflow, "install", nullptr, &done, OnDone);
    workflows.push_back(workflow);
  }
  while (done < static_cast<int>(workflows.size())) WorkflowApp_Process();
  for (int i = 0; i < 200; i++) WorkflowApp_Process(); // settle: nothing pending

  for (auto _ : state) WorkflowApp_Process();

  for (Workflow *&workflow : workflows) Workflow_Release(&workflow);
  WorkflowApp_Process();
  WorkflowApp_Uninit();
  Auth_Uninitialize();
  Interop_Uninit();
  NotificationCenter_Uninit();
  Meter_Uninit();
  EventQueue_Flush(nullptr);
  EventQueue_UninitGlobal();
  Thread_Uninit();
}
BENCHMARK(BM_WorkflowAppIdleStep)->Arg(50)->Unit(benchmark::kMicrosecond);

} // namespace
