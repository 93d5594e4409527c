// The workflow manager's task queue: queueing, holding and starting queue
// tasks within the limits and along the dependency chain, activating held
// entries from the tick, and the completion of events.
#include <string>
#include <vector>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/str.h"
#include "workflow/workflow.h"
#include "workflow/workflowmgr-internal.h"
#include "workflow/workflowmgr.h"

namespace {

const char kModule[] = "workflow/workflowmgr-queue";

// Usable only while the tables exist. The functions that reach it test m.tables for NULL first,
// and a new caller has to do the same.
WorkflowManagerTables &Tables() { return *WorkflowManager_State().tables; }

WorkflowManagerTable &QueueOf(bool dependency_queue) {
  return dependency_queue ? Tables().dependency_queue : Tables().queue;
}

// The id of the workflow that the workflow's first link leads to, or NULL.
const char *FirstDependencyId(const char *workflow_id) {
  // The chain is keyed by workflow names but the tables by ids, hence the way from id to name,
  // along the link, and back to an id. A missing name, link or id gives NULL.
  const char *name = WorkflowManager_GetWorkflowName(workflow_id);
  const char *dependency = nullptr;
  if (name == nullptr || !DependencyChain_Find(WorkflowManager_State().chain, name, &dependency))
    return nullptr;
  return WorkflowManager_FindWorkflowId(dependency);
}

// True while the first dependency is queued or active and has not failed. If A depends on B and B
// sits in the queue, A waits; once B is in the failed table, A is no longer held back by it. The
// dependency queue is not consulted.
bool IsDependencyPending(const std::string &workflow_id) {
  const char *id = FirstDependencyId(workflow_id.c_str());
  if (id == nullptr) return false;
  std::string dependency = id;
  return (Tables().queue.Has(dependency) || Tables().active.Has(dependency)) &&
         !Tables().failed.Has(dependency);
}

// Holds the task in the dependency queue for a linked workflow, but only if that workflow offers
// it at present. The result tells whether it was held; QueueTaskEx takes the walk's result as the
// sign that its own task has to wait.
bool QueueDependencyVisitor(const char *task_name, const char *name) {
  const char *found = WorkflowManager_FindWorkflowId(name);
  if (found == nullptr) return false;
  std::string id = found;
  bool offered = false;
  Dictionary *list = nullptr;
  if (Dictionary_GetList(WorkflowManager_State().available, id.c_str(), &list))
    offered = Dictionary_HasValue(list, task_name);
  if (!offered) return false;
  KVT_LOG(LOG_DEBUG, 0, "WorkflowManager - Dependency - Queue - %s -  %s (%s)", name, id.c_str(),
          task_name);
  WorkflowManager_HoldTask(id.c_str(), task_name, nullptr, true);
  return true;
}

// Treats a dependent workflow as if its own task had failed: its oldest queue entry goes, whatever
// its name, it is entered as failed, and its offers are set from the failure row. The tables are
// updated even if the workflow itself can no longer be resolved.
bool FailDependentVisitor(const char *task_name, const char *name) {
  const char *found = WorkflowManager_FindWorkflowId(name);
  if (found == nullptr) return false;
  std::string id = found;
  KVT_LOG(LOG_DEBUG, 0, "WorkflowManager - Failed Dependent - Queue - %s -  %s (%s)", name,
          id.c_str(), task_name);
  Tables().queue.RemoveOldest(id);
  Tables().failed.Append(id.c_str(), task_name, nullptr);
  WorkflowManager_State().status_changed = true;
  Workflow *workflow = WorkflowManager_Resolve(id.c_str());
  if (workflow != nullptr) {
    Workflow_AddError(workflow, "Task_Error_DependencyFailure");
    WorkflowManager_UpdateAvailability(workflow, nullptr, task_name, false);
  }
  return true;
}

// Compares with the oldest active entry only; a later entry of the same workflow does not count.
bool IsActiveTask(const std::string &workflow_id, const char *name) {
  const WorkflowManagerEntry *entry = Tables().active.Oldest(workflow_id);
  return entry != nullptr && WorkflowManager_NameIs(entry->name.c_str(), name);
}

// Acts only on the step from no active tasks to the first one, and neither "state" nor a task
// outside the queue causes it. before must therefore be counted before the new entry is added.
void Activate(int32_t before, bool state, bool queue_task) {
  WorkflowManagerState &m = WorkflowManager_State();
  if (m.active || before != 0 || state || !queue_task) return;
  KVT_LOG(LOG_DEBUG, 0, "WorkflowManager - Activate - %d->%d", 0, 1);
  // sleep_prevented records that the request was made, so it is not made twice.
  if (m.auto_prevent_system_sleep && !m.sleep_prevented) {
    Platform_SetPreventSleep(true);
    m.sleep_prevented = true;
  }
  // Set before the fire, so that an observer which starts another task does not cause a second
  // "Activate".
  m.active = true;
  NotificationCenter_Fire("WorkflowManager", "Activate", m.header.InstanceId, nullptr);
}

} // namespace

// ---- Queueing ------------------------------------------------------------------------------

bool WorkflowManager_QueueTaskEx(Workflow *workflow, const char *names, Dictionary *args,
                                 bool run_if_possible, bool with_dependencies) {
  KVT_CHECK_POINTER(names);
  KVT_CHECK_POINTER(workflow);
  WorkflowManagerState &m = WorkflowManager_State();
  if (m.unloading || m.tables == nullptr) return false;
  // "unload" is accepted without asking the workflow for such a task. Any other request is settled
  // to one task name by Workflow_FindFirstTask, and fails if there is none.
  char name[WORKFLOWMANAGER_TASK_NAME_SIZE] = "unload";
  if (!WorkflowManager_NameIs(names, "unload") &&
      !Workflow_FindFirstTask(workflow, names, name, sizeof(name)))
    return false;
  std::string id = workflow->header.InstanceId;
  // The same task is already running for this workflow, so nothing is queued and the caller gets
  // false.
  if (IsActiveTask(id, name)) return false;
  bool queue_task = WorkflowManager_IsQueueTask(name);
  bool gated = false;
  char own_name[WORKFLOWMANAGER_ID_SIZE + 1] = "";
  const char *workflow_name = WorkflowManager_GetWorkflowName(id.c_str());
  if (workflow_name != nullptr) String_Copy(own_name, workflow_name, sizeof(own_name));
  // This walk comes before the decision below, because a dependency held by it makes the task
  // wait. Entries coming back from ActivateNext skip it, as their dependencies were dealt with
  // when they were first queued.
  if (with_dependencies && own_name[0] != '\0' && WorkflowManager_IsDependencyTask(name, false))
    gated = DependencyChain_Walk(m.chain, own_name, DEPENDENCYCHAIN_FORWARD,
                                 DEPENDENCYCHAIN_VISIT_AFTER, name, QueueDependencyVisitor);
  bool state = WorkflowManager_NameIs(name, "state");
  int32_t count = state ? WorkflowManager_CountActiveStateTasks() : WorkflowManager_CountActiveTasks();
  int32_t limit = state ? m.maximum_active_state_tasks : m.maximum_active_tasks;
  // "state" tasks are counted against their own limit. A limit of 0 or less means none; with a
  // limit of 2, a count of 1 lets the task start and a count of 2 holds it.
  bool limited = limit > 0 && count >= limit;
  // Limits and dependencies apply to queue tasks only; other tasks start at once unless
  // run_if_possible is false.
  if (run_if_possible && ((!gated && !limited) || !queue_task)) {
    WorkflowManager_StartTask(id.c_str(), name, args);
  } else {
    WorkflowManager_HoldTask(id.c_str(), name, args, false);
    // There is room, so one of the dependencies is started now rather than at the next tick.
    if (gated && count < limit) WorkflowManager_ActivateNext(true, false, false);
  }
  // These links follow the task itself, so they are queued after it was started or held, and the
  // walk's result does not matter.
  if (with_dependencies && own_name[0] != '\0' && WorkflowManager_IsDependencyTask(name, true))
    DependencyChain_Walk(m.chain, own_name, DEPENDENCYCHAIN_FORWARD, DEPENDENCYCHAIN_VISIT_BEFORE,
                         name, QueueDependencyVisitor);
  return true;
}

bool WorkflowManager_QueueTask(Workflow *workflow, const char *names) {
  return WorkflowManager_QueueTaskEx(workflow, names, nullptr, true, true);
}

bool WorkflowManager_QueueTaskWithArgs(Workflow *workflow, const char *names, Dictionary *args) {
  return WorkflowManager_QueueTaskEx(workflow, names, args, true, true);
}

bool WorkflowManager_QueueTaskById(const char *workflow_id, const char *names) {
  KVT_CHECK_POINTER(names);
  Workflow *workflow = WorkflowManager_Resolve(workflow_id);
  return workflow != nullptr && WorkflowManager_QueueTask(workflow, names);
}

// Goes straight to the workflow: no limit, holding or dependency walk applies, and no active entry
// is made.
bool WorkflowManager_RunTask(Workflow *workflow, const char *name) {
  return Workflow_RunEvent(workflow, name, nullptr, nullptr, nullptr);
}

bool WorkflowManager_RunTaskWithArgs(Workflow *workflow, const char *name, Dictionary *args) {
  return Workflow_RunEventWithArgs(workflow, name, args, nullptr, nullptr, nullptr);
}

// ---- Holding and starting ------------------------------------------------------------------------

bool WorkflowManager_HoldTask(const char *workflow_id, const char *name, Dictionary *args,
                              bool dependency_queue) {
  KVT_CHECK_POINTER(workflow_id);
  KVT_CHECK_POINTER(name);
  WorkflowManagerState &m = WorkflowManager_State();
  if (m.tables == nullptr) return false;
  WorkflowManagerTable &queue = QueueOf(dependency_queue);
  std::string id = workflow_id;
  const WorkflowManagerEntry *oldest = queue.Oldest(id);
  // Already waiting as the workflow's oldest entry counts as success. No second entry is made, and
  // the args of this call are not used.
  if (oldest != nullptr && WorkflowManager_NameIs(oldest->name.c_str(), name)) return true;
  // A waiting task must not be offered as well, or it could be asked for again.
  WorkflowManager_WithdrawAvailable(workflow_id, name);
  KVT_LOG(LOG_DEBUG, 0, "WorkflowManager - Task Queue - %s - Wait - %s", workflow_id, name);
  const char *dependency = FirstDependencyId(workflow_id);
  Dictionary *info = Dictionary_Create();
  Dictionary_SetBoolean(info, "queued", false);
  Dictionary_SetBoolean(info, "queuedDependencies",
                        dependency != nullptr && Tables().dependency_queue.Has(dependency));
  NotificationCenter_FireAfterDelay("Workflow", "Status", workflow_id, 0, info);
  Dictionary_Release(&info);
  // The entry gets its own dictionary, so later changes to the caller's args do not reach the
  // waiting task. Without args it is empty.
  Dictionary *copy = Dictionary_Create();
  if (args != nullptr) Dictionary_Merge(copy, args, DICTIONARY_MERGE_OVERWRITE);
  queue.Append(workflow_id, name, copy);
  Dictionary_Release(&copy);
  m.status_changed = true;
  return true;
}

bool WorkflowManager_StartTask(const char *workflow_id, const char *name, Dictionary *args) {
  KVT_CHECK_POINTER(workflow_id);
  KVT_CHECK_POINTER(name);
  WorkflowManagerState &m = WorkflowManager_State();
  Workflow *workflow = WorkflowManager_Resolve(workflow_id);
  if (m.tables == nullptr || workflow == nullptr) return false;
  std::string id = workflow_id;
  // Counted before the entry is added, because Activate looks for the step up from 0.
  int32_t before = WorkflowManager_CountActiveTasks();
  // A new start wipes the workflow's earlier failure, so IsDependencyPending counts it as a live
  // dependency again.
  Tables().failed.RemoveOldest(id);
  bool queue_task = WorkflowManager_IsQueueTask(name);
  bool state = WorkflowManager_NameIs(name, "state");
  // Only queue tasks get an active entry and so take up a place under the limits. Other tasks
  // leave the offers alone, except "state", whose result will decide them anew.
  if (queue_task) {
    Tables().active.Append(workflow_id, name, nullptr);
    KVT_LOG(LOG_DEBUG, 0, "WorkflowManager - Task Queue - %s - Ready - %s (%d/%d)", workflow_id,
            name, state ? WorkflowManager_CountActiveStateTasks() : before + 1,
            state ? m.maximum_active_state_tasks : m.maximum_active_tasks);
    WorkflowManager_EmptyAvailable(workflow_id);
    m.status_changed = true;
  } else {
    if (state) WorkflowManager_EmptyAvailable(workflow_id);
    KVT_LOG(LOG_DEBUG, 0, "WorkflowManager - Task Queue - %s - Ready - %s", workflow_id, name);
  }
  Activate(before, state, queue_task);
  // Makes the key that OnTaskNotification requires before it stores progress. Without an active
  // entry the key is not made, since completion removes it only along with that entry.
  if (WorkflowManager_IsProgressTask(name) && Tables().active.Has(id))
    Dictionary_SetFloat64(m.progress, workflow_id, 0.0);
  // Comes after all the bookkeeping, so that the handlers of the event find the active entry in
  // place.
  return Workflow_QueueEventWithArgs(workflow, name, args, nullptr, nullptr, nullptr);
}

// Takes at most one entry out of the chosen queue per call, the first one that may go. The result
// tells whether one was taken.
bool WorkflowManager_ActivateNext(bool dependency_queue, bool skip_pending, bool state_only) {
  if (WorkflowManager_State().tables == nullptr) return false;
  WorkflowManagerTable &queue = QueueOf(dependency_queue);
  auto &entries = state_only ? queue.StateEntries() : queue.OtherEntries();
  // Collected here and forgotten after the loop, because removing entries while iterating would
  // upset the iterator.
  std::vector<std::string> gone;
  bool started = false;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // Skipped, not removed: the entry keeps its place and later entries get their chance.
    if (skip_pending && IsDependencyPending(it->workflow)) continue;
    Workflow *workflow = WorkflowManager_Resolve(it->workflow.c_str());
    if (workflow == nullptr) {
      gone.push_back(it->workflow);
      continue;
    }
    // Taken out first, whatever the queueing does with it.
    std::string name = it->name;
    // Erasing the entry may drop the last other reference to its args, so one is held until the
    // queueing is done.
    Dictionary *args = it->args != nullptr ? Dictionary_AddRef(it->args) : nullptr;
    queue.Erase(it);
    WorkflowManager_State().status_changed = true;
    // If a limit is in the way, the task is held again at the end of the ordinary queue, even if
    // it came from the dependency queue.
    WorkflowManager_QueueTaskEx(workflow, name.c_str(), args, true, false);
    if (args != nullptr) Dictionary_Release(&args);
    started = true;
    break;
  }
  // Entries of workflows that are gone would wait for ever.
  for (const std::string &id : gone) WorkflowManager_ForgetWorkflow(id.c_str());
  return started;
}

// ---- Completion of an event ------------------------------------------------------------------------

bool WorkflowManager_OnEventComplete(void *, const char *, const char *, const char *,
                                     Dictionary *info) {
  WorkflowManagerState &m = WorkflowManager_State();
  const char *name_text = nullptr;
  const char *workflow_text = nullptr;
  if (m.tables == nullptr || info == nullptr || !Dictionary_GetString(info, "name", &name_text) ||
      !Dictionary_GetString(info, "workflow", &workflow_text))
    return true;
  std::string name = name_text;
  std::string id = workflow_text;
  // Stays false if info has no such value, so the event then counts as failed.
  bool successful = false;
  Dictionary_GetBoolean(info, "successful", &successful);
  if (Tables().active.Has(id)) {
    int32_t before = WorkflowManager_CountActiveTasks();
    // An event run past the queue can complete while another task of the workflow is active; that
    // entry then stays.
    if (IsActiveTask(id, name.c_str())) {
      Tables().active.RemoveOldest(id);
      m.status_changed = true;
      // Takes the finished workflow out of the overall average.
      if (WorkflowManager_IsProgressTask(name.c_str())) Dictionary_Remove(m.progress, id.c_str());
      KVT_LOG(LOG_DEBUG, 0, "WorkflowManager - Task Queue - %s - Complete - %s (%d/%d)",
              id.c_str(), name.c_str(), before, m.maximum_active_tasks);
    }
    // Comes after the removal and gets the count from before it, so that the step down can be
    // seen.
    WorkflowManager_CheckDeactivate(before);
    KVT_LOG(LOG_DEBUG, 0, "WorkflowManager - Task Queue - %s - Ready - %s (%d/%d)", id.c_str(),
            name.c_str(), WorkflowManager_CountActiveTasks(), m.maximum_active_tasks);
  }
  Workflow *workflow = WorkflowManager_Resolve(id.c_str());
  if (workflow != nullptr) WorkflowManager_UpdateAvailability(workflow, info, name.c_str(), successful);
  if (WorkflowManager_IsQueueTask(name.c_str())) {
    if (successful) {
      // The failed table holds the latest result only: success clears the mark, failure sets it,
      // and IsDependencyPending reads it.
      Tables().failed.RemoveOldest(id);
    } else {
      Tables().failed.Append(id.c_str(), name.c_str(), nullptr);
      const char *own = WorkflowManager_GetWorkflowName(id.c_str());
      bool dependency_task = WorkflowManager_IsDependencyTask(name.c_str(), false) ||
                             WorkflowManager_IsDependencyTask(name.c_str(), true);
      // With hard dependencies a failure spreads to the workflows that depend on this one. If A
      // depends on B and B's task fails, the walk runs backward from B and FailDependentVisitor
      // moves A from the queue to the failed table.
      if (dependency_task && m.hard_dependency && own != nullptr) {
        std::string own_name = own;
        DependencyChain_Walk(m.chain, own_name.c_str(), DEPENDENCYCHAIN_BACKWARD,
                             DEPENDENCYCHAIN_VISIT_AFTER, name.c_str(), FailDependentVisitor);
      }
    }
  }
  // An unloaded workflow leaves every table, so that nothing waits on it.
  if (WorkflowManager_NameIs(name.c_str(), "unload")) {
    // Has to stay last, because the steps above can enter the workflow in the availability and
    // failed tables again.
    WorkflowManager_ForgetWorkflow(id.c_str());
    WorkflowManager_DropTaskRecords(id.c_str());
  }
  return true;
}
