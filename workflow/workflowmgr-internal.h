// Shared by the workflow manager's source files: the module state and the
// tables that hold queue entries.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/callback.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "workflow/dependencychain.h"
#include "workflow/workflowmgr.h"

struct InteropCallback;
struct Workflow;

// One held task (queue, dependency queue) or one running or failed queue task
// (active table, failed table; no arguments there).
struct WorkflowManagerEntry {
  std::string workflow;
  std::string name;
  Dictionary *args; // one reference; NULL in the active and failed tables
  uint64_t order;   // holding order across the whole table
  bool state;       // the name is "state"
};

// A table with duplicate workflow ids in holding order, indexed by workflow
// id so that a workflow's oldest entry is found and removed without a walk,
// and split into "state" and other entries so that each tick's pass starts
// at its first candidate.
class WorkflowManagerTable {
public:
  using List = std::list<WorkflowManagerEntry>;
  using Iterator = List::iterator;

  ~WorkflowManagerTable() { Clear(); }
  void Append(const char *workflow, const char *name, Dictionary *args);
  // The oldest entry of the workflow, or NULL.
  const WorkflowManagerEntry *Oldest(const std::string &workflow) const;
  bool RemoveOldest(const std::string &workflow);
  void Erase(Iterator entry);
  // Every entry of the workflow; how many there were.
  int32_t RemoveWorkflow(const std::string &workflow);
  bool Has(const std::string &workflow) const { return by_workflow_.count(workflow) != 0; }
  int32_t Count() const { return static_cast<int32_t>(state_.size() + other_.size()); }
  int32_t CountState() const { return static_cast<int32_t>(state_.size()); }
  int32_t CountOther() const { return static_cast<int32_t>(other_.size()); }
  List &StateEntries() { return state_; }
  List &OtherEntries() { return other_; }
  // The workflow's entries, oldest first.
  const std::deque<Iterator> *Entries(const std::string &workflow) const;
  // Every entry in holding order.
  template <typename Fn> void ForEach(Fn fn) const {
    auto s = state_.begin();
    auto o = other_.begin();
    while (s != state_.end() || o != other_.end()) {
      bool take_state = o == other_.end() || (s != state_.end() && s->order < o->order);
      fn(take_state ? *s++ : *o++);
    }
  }
  void Clear();

private:
  List state_;
  List other_;
  std::unordered_map<std::string, std::deque<Iterator>> by_workflow_;
  uint64_t next_order_ = 0;
};

struct WorkflowManagerTables {
  // Workflow ids with entries in any table, with their entry counts: the
  // tick checks a few of them per pass, round the ring, for ids that no
  // longer resolve. Declared first: the tables below count into it until
  // they are gone.
  std::map<std::string, int32_t> known;
  WorkflowManagerTable queue;
  WorkflowManagerTable dependency_queue;
  WorkflowManagerTable active;
  WorkflowManagerTable failed;
  std::string sweep_after;
  // Callbacks of added workflows whose run has not started yet, and the
  // callback of a pending unload of everything: one reference each.
  std::vector<InteropCallback *> add_callbacks;
  InteropCallback *unload_callback = nullptr;
  std::string queue_task_names;
  std::string progress_task_names;
  std::string dependency_task_names;
};

struct WorkflowManagerState {
  ClassObject header;
  Dictionary *task_records;
  char unload_callback_id[WORKFLOWMANAGER_ID_SIZE];
  int32_t maximum_active_tasks;
  int32_t maximum_active_state_tasks;
  Dictionary *workflows; // unnamed Strings: the tracked runs, one reference each
  WorkflowManagerTables *tables;
  Dictionary *progress;
  int32_t state_interval;
  double last_state_time;
  Dictionary *available;
  Dictionary *previous_available;
  double last_tick_time;
  int32_t overall_progress;
  Dictionary *workflow_names;
  DependencyChain *chain;
  CallbackSlot add_callback;
  double tick_interval;
  double status_interval;
  double last_status_time;
  bool verbose;
  bool status_changed;
  bool hard_dependency;
  bool flow_control;
  bool auto_prevent_system_sleep;
  bool sleep_prevented; // the manager holds the platform's prevent-sleep
  bool unloading;
  bool active;
  bool state_ready; // InitState ran (not in a worker)
  bool initialized;
};

WorkflowManagerState &WorkflowManager_State();

// ---- Shared steps ------------------------------------------------------------------------

// The Workflow of that id, or NULL.
Workflow *WorkflowManager_Resolve(const char *workflow_id);
// ASCII case ignored.
bool WorkflowManager_NameIs(const char *name, const char *expected);
bool WorkflowManager_IsQueueTask(const char *name);
bool WorkflowManager_IsProgressTask(const char *name);
// The name plain or with "!" in the dependency task names.
bool WorkflowManager_IsDependencyTask(const char *name, bool reversed);
// The workflow's name from its run arguments, or NULL.
const char *WorkflowManager_GetWorkflowName(const char *workflow_id);
// The id of the first workflow given that name, or NULL.
const char *WorkflowManager_FindWorkflowId(const char *name);
// Fires "Deactivate" and lets the system sleep when the last non-state task
// ended (before >= 1 and none now) and nothing is held.
void WorkflowManager_CheckDeactivate(int32_t before);
// Takes every entry of the workflow out of the queues and tables, with its
// progress item, and deactivates when that ended the last running task.
void WorkflowManager_ForgetWorkflow(const char *workflow_id);
// Drops the records of the workflow's tasks.
void WorkflowManager_DropTaskRecords(const char *workflow_id);
// Overall progress (tick step 4).
void WorkflowManager_UpdateOverallProgress();
// The observers registered by InitState and the flow control.
bool WorkflowManager_OnEventComplete(void *, const char *, const char *, const char *,
                                     Dictionary *info);
bool WorkflowManager_OnEventStart(void *, const char *, const char *, const char *,
                                  Dictionary *info);
bool WorkflowManager_OnTaskNotification(void *, const char *, const char *notification,
                                        const char *sender, Dictionary *info);
bool WorkflowManager_OnRunStart(void *, const char *, const char *, const char *,
                                Dictionary *info);
bool WorkflowManager_OnRun(void *, const char *, const char *, const char *, Dictionary *info);
bool WorkflowManager_OnFlowControl(void *, const char *, const char *, const char *,
                                   Dictionary *info);
// Adds the name to, or removes it from, the workflow's availability List.
bool WorkflowManager_SetAvailableById(const char *workflow_id, const char *name, bool available);
// Empties the workflow's availability List (made a List when it is not one).
void WorkflowManager_EmptyAvailable(const char *workflow_id);
// Removes the name from the workflow's List when it has one.
void WorkflowManager_WithdrawAvailable(const char *workflow_id, const char *name);
// Releases the callbacks of adds and an unload still waiting (shut-down).
void WorkflowManager_DropPendingCallbacks();
