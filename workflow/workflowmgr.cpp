// The workflow manager's state, start-up and shut-down, settings and tick.
#include "workflow/workflowmgr.h"

#include <algorithm>

#include "core/core.h"
#include "core/linux/clock.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/str.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmgr-internal.h"

namespace {

// Keeps the one manager state and moves work forward from a regular tick: it drops entries of
// vanished workflows, activates waiting tasks within two separate limits, refreshes states and
// posts the status when something changed. Waiting and active tasks sit in tables that index their
// entries by workflow and report each change to a shared count, which is what the sweep walks.
// Start-up has two stages: all processes get the basic settings and the flow control, but workers
// get no tables or dictionaries, so much of the code here checks for them first. Shut-down
// detaches the observers before it frees what they use.
const char kModule[] = "workflow/workflowmgr";

const char kQueueTaskNames[] = "state,start,install,uninstall,update,repair";
const char kProgressTaskNames[] = "start,install,uninstall,update,repair";
// A leading "!" marks a task whose dependencies are taken in reverse.
// WorkflowManager_IsDependencyTask matches it only when asked for the reversed form.
const char kDependencyTaskNames[] = "install,!uninstall,update,repair";
// Ids checked per tick for workflows that are gone.
constexpr int32_t kSweepPerTick = 4;

// The only instance. WorkflowManager_Uninit sets it back to its initial value, so whatever must
// outlast that is kept outside it.
WorkflowManagerState g_workflow_manager = {};
// The pacing settings survive Uninit, so that a test sets them once.
double g_tick_interval = 1.0;
double g_status_interval = 1.0;

struct ObserverEntry {
  const char *type;
  const char *notification;
  NotificationObserverCallback fn;
};

// Set-up and shut-down both walk this one table, so each observer added is also removed with the
// same arguments.
const ObserverEntry kStateObservers[] = {
    {"Task", "Start", WorkflowManager_OnTaskNotification},
    {"Task", "Status", WorkflowManager_OnTaskNotification},
    {"Task", "Complete", WorkflowManager_OnTaskNotification},
    {"Task", "Error", WorkflowManager_OnTaskNotification},
    {"Task", "Warning", WorkflowManager_OnTaskNotification},
    {"WorkflowEvent", "Start", WorkflowManager_OnEventStart},
    {"WorkflowEvent", "Complete", WorkflowManager_OnEventComplete},
    {"WorkflowRun", "Run", WorkflowManager_OnRun},
    {"WorkflowRun", "RunStart", WorkflowManager_OnRunStart},
};

// Does not check the pointer: callers must know that the tables exist.
WorkflowManagerTables &Tables() { return *g_workflow_manager.tables; }

// Counts the entries of a workflow over all tables together. With one entry queued and one active
// the count is 2, and the workflow stays known until both are gone.
void Track(const std::string &workflow, int32_t delta) {
  if (g_workflow_manager.tables == nullptr) return;
  auto &known = Tables().known;
  // A new workflow starts at 0 here, so its first entry makes it 1. A count that falls to 0 or
  // below removes the key.
  int32_t &count = known[workflow];
  count += delta;
  if (count <= 0) known.erase(workflow);
}

// Forgets the entries of a few known workflows whose ids no longer resolve,
// continuing round the ring from where the last tick stopped.
void SweepGoneWorkflows() {
  auto &tables = Tables();
  if (tables.known.empty()) return;
  std::vector<std::string> gone;
  // Looks for the first id after the last one checked, which works even if that id has been erased
  // since. With a to f known and d checked last, this round takes e, f, a and b.
  auto it = tables.known.upper_bound(tables.sweep_after);
  int32_t checked = 0;
  int32_t total = static_cast<int32_t>(tables.known.size());
  // The smaller of the two numbers keeps a short ring from being checked twice in one tick.
  while (checked < std::min(kSweepPerTick, total)) {
    if (it == tables.known.end()) it = tables.known.begin();
    if (WorkflowManager_Resolve(it->first.c_str()) == nullptr) gone.push_back(it->first);
    tables.sweep_after = it->first;
    ++it;
    checked++;
  }
  // Done after the walk, because forgetting a workflow erases it from the known map that the
  // iterator runs over.
  for (const std::string &id : gone) {
    KVT_LOG(LOG_DEBUG, 0, "WorkflowManager - Released - %s", id.c_str());
    WorkflowManager_ForgetWorkflow(id.c_str());
  }
}

void RefreshStates(double now) {
  WorkflowManagerState &m = g_workflow_manager;
  // An interval of 0 or less means no refresh. The time must be strictly past: with an interval of
  // 30 and a last time of 100, nothing happens at 130 but 130.5 refreshes.
  if (m.state_interval <= 0 || now - m.last_state_time <= m.state_interval) return;
  // Over a copy: a queued task may change the list.
  Dictionary *ids = Dictionary_Create();
  Dictionary_Merge(ids, m.workflows, 0);
  for (DictionaryItem *item = ids->first; item != nullptr; item = item->next)
    if (item->value != nullptr) WorkflowManager_QueueTaskById(item->value, "state,update");
  Dictionary_Release(&ids);
  m.last_state_time = now;
}

// which: 0 queue, 1 progress, 2 dependency task names.
bool ReplaceNames(int which, const char *names) {
  KVT_CHECK_POINTER(names);
  WorkflowManagerTables *tables = g_workflow_manager.tables;
  // Without tables the call succeeds and keeps nothing; WorkflowManager_InitState starts from the
  // default lists.
  if (tables == nullptr) return true;
  // The order of this array must match the numbers that the three setters pass.
  std::string *lists[] = {&tables->queue_task_names, &tables->progress_task_names,
                          &tables->dependency_task_names};
  *lists[which] = names;
  return true;
}

} // namespace

// ---- The table -----------------------------------------------------------------------------

void WorkflowManagerTable::Append(const char *workflow, const char *name, Dictionary *args) {
  // State tasks go to one list and all others to a second. Both take their numbers from the same
  // counter, so the order of arrival can still be told across them.
  bool state = WorkflowManager_NameIs(name, "state");
  List &list = state ? state_ : other_;
  // The table holds its own reference on the arguments, which Erase gives back.
  list.push_back({workflow, name, args != nullptr ? Dictionary_AddRef(args) : nullptr,
                  next_order_++, state});
  // The index stores iterators into the lists, so the lists must be of a kind whose iterators stay
  // valid while other entries come and go.
  by_workflow_[workflow].push_back(std::prev(list.end()));
  Track(workflow, 1);
}

// Entries are appended at the back of the index, so the front is the oldest across both lists. A
// workflow in the index has at least one entry, since Erase drops empty ones. The pointer is good
// until that entry is erased.
const WorkflowManagerEntry *WorkflowManagerTable::Oldest(const std::string &workflow) const {
  auto found = by_workflow_.find(workflow);
  return found == by_workflow_.end() ? nullptr : &*found->second.front();
}

// Gives the live index, oldest first, or null when the workflow has no entries. Removing an entry
// changes the index and may delete it, so it must not be walked across a removal.
const std::deque<WorkflowManagerTable::Iterator> *
WorkflowManagerTable::Entries(const std::string &workflow) const {
  auto found = by_workflow_.find(workflow);
  return found == by_workflow_.end() ? nullptr : &found->second;
}

// False means that nothing was left, which ends the loop in RemoveWorkflow.
bool WorkflowManagerTable::RemoveOldest(const std::string &workflow) {
  auto found = by_workflow_.find(workflow);
  if (found == by_workflow_.end()) return false;
  Erase(found->second.front());
  return true;
}

// The one place where an entry leaves the table: the index, the arguments, the list and the shared
// count are all updated here.
void WorkflowManagerTable::Erase(Iterator entry) {
  // Copied: the entry's own text goes with it.
  std::string workflow = entry->workflow;
  auto found = by_workflow_.find(workflow);
  if (found != by_workflow_.end()) {
    auto &entries = found->second;
    // The entry must be in the index. Append guarantees this, and the erase relies on the search
    // finding it.
    entries.erase(std::find(entries.begin(), entries.end(), entry));
    // Dropping the empty record keeps Oldest and RemoveOldest from reading the front of an empty
    // queue.
    if (entries.empty()) by_workflow_.erase(found);
  }
  if (entry->args != nullptr) Dictionary_Release(&entry->args);
  (entry->state ? state_ : other_).erase(entry);
  Track(workflow, -1);
}

// Removes oldest first through Erase and returns how many entries went, 0 for an unknown workflow.
int32_t WorkflowManagerTable::RemoveWorkflow(const std::string &workflow) {
  int32_t removed = 0;
  std::string id = workflow; // the caller's text may be an entry's own
  while (RemoveOldest(id)) removed++;
  return removed;
}

void WorkflowManagerTable::Clear() {
  // Goes workflow by workflow instead of emptying the lists, so that arguments are released and
  // the shared counts fall.
  while (!by_workflow_.empty()) {
    std::string workflow = by_workflow_.begin()->first; // the key goes with its last entry
    RemoveWorkflow(workflow);
  }
}

// ---- Shared steps ----------------------------------------------------------------------------

WorkflowManagerState &WorkflowManager_State() { return g_workflow_manager; }

// Turns an id into the live workflow, or null if the id is empty, no longer resolves or belongs to
// an object of another class. No reference is added here, so a caller that keeps the pointer must
// take one.
Workflow *WorkflowManager_Resolve(const char *workflow_id) {
  if (workflow_id == nullptr || workflow_id[0] == '\0') return nullptr;
  void *object = Class_ConvertFromInstanceId(workflow_id);
  return object != nullptr && Workflow_IsInstance(object) ? static_cast<Workflow *>(object)
                                                          : nullptr;
}

// A null name matches nothing, and case is ignored.
bool WorkflowManager_NameIs(const char *name, const char *expected) {
  return name != nullptr && String_EqualsIgnoreCase(name, expected);
}

// No task counts as a queue task while the tables are missing.
bool WorkflowManager_IsQueueTask(const char *name) {
  return g_workflow_manager.tables != nullptr &&
         String_ListContains(Tables().queue_task_names.c_str(), ',', name);
}

bool WorkflowManager_IsProgressTask(const char *name) {
  return g_workflow_manager.tables != nullptr &&
         String_ListContains(Tables().progress_task_names.c_str(), ',', name);
}

bool WorkflowManager_IsDependencyTask(const char *name, bool reversed) {
  if (g_workflow_manager.tables == nullptr) return false;
  if (!reversed) return String_ListContains(Tables().dependency_task_names.c_str(), ',', name);
  // The extra byte is for the "!", leaving the full name size for the rest. With the default list,
  // "uninstall" becomes "!uninstall" and matches, while "install" becomes "!install" and does not.
  char flagged[WORKFLOWMANAGER_TASK_NAME_SIZE + 1] = "!";
  String_Copy(flagged + 1, name, WORKFLOWMANAGER_TASK_NAME_SIZE);
  return String_ListContains(Tables().dependency_task_names.c_str(), ',', flagged);
}

// The text belongs to the names dictionary and must not be freed. Null means that no name was
// recorded for this id.
const char *WorkflowManager_GetWorkflowName(const char *workflow_id) {
  const char *name = nullptr;
  if (g_workflow_manager.workflow_names == nullptr ||
      !Dictionary_GetString(g_workflow_manager.workflow_names, workflow_id, &name))
    return nullptr;
  return name;
}

// Walks all names, so the cost grows with their number. If two runs were added under one name, the
// first in the dictionary is returned.
const char *WorkflowManager_FindWorkflowId(const char *name) {
  Dictionary *names = g_workflow_manager.workflow_names;
  if (names == nullptr || name == nullptr) return nullptr;
  for (DictionaryItem *item = names->first; item != nullptr; item = item->next)
    if (item->value != nullptr && item->key != nullptr && String_Equals(item->value, name))
      return item->key;
  return nullptr;
}

// Takes the number of active tasks from before a change and acts only if that change ended the
// last one. With 2 before, 0 now and an empty queue it deactivates; with 0 before, or one task
// still queued, it does nothing. State tasks are not in the active count.
void WorkflowManager_CheckDeactivate(int32_t before) {
  WorkflowManagerState &m = g_workflow_manager;
  if (before < 1 || WorkflowManager_CountActiveTasks() != 0 || Tables().queue.Count() != 0) return;
  NotificationCenter_FireAfterDelay("WorkflowManager", "Deactivate", m.header.InstanceId, 0,
                                    nullptr);
  KVT_LOG(LOG_DEBUG, 0, "WorkflowManager - Deactivate - %d->%d (queued %d)", before, 0, 0);
  m.active = false;
  // Sleep is allowed again only if the flag says the manager had prevented it.
  if (m.sleep_prevented) {
    Platform_SetPreventSleep(false);
    m.sleep_prevented = false;
  }
}

void WorkflowManager_ForgetWorkflow(const char *workflow_id) {
  WorkflowManagerState &m = g_workflow_manager;
  if (m.tables == nullptr) return;
  std::string id = workflow_id;
  // Has to be counted before the removal, or the step from active to idle would not be noticed
  // below.
  int32_t before = WorkflowManager_CountActiveTasks();
  // A sum, so that all four tables are emptied whatever the others returned.
  int32_t removed = Tables().queue.RemoveWorkflow(id) + Tables().dependency_queue.RemoveWorkflow(id) +
                    Tables().active.RemoveWorkflow(id) + Tables().failed.RemoveWorkflow(id);
  if (Dictionary_Remove(m.progress, workflow_id)) m.status_changed = true;
  if (removed > 0) m.status_changed = true;
  WorkflowManager_CheckDeactivate(before);
}

// ---- Life cycle ------------------------------------------------------------------------------

bool WorkflowManager_Init() {
  WorkflowManagerState &m = g_workflow_manager;
  // A second call keeps the running state and its instance id.
  if (m.initialized) return true;
  m.header.ClassId = WORKFLOWMANAGER_CLASS_ID;
  m.header.RefCount = 1;
  Class_AssignInstanceId(&m);
  m.tick_interval = g_tick_interval;
  m.status_interval = g_status_interval;
  m.verbose = Debug_IsVerbose("WorkflowManager", 2);
  m.auto_prevent_system_sleep = true;
  m.initialized = true;
  // Works from the flow control flag, which the reset in WorkflowManager_Uninit leaves off, so
  // each new start registers the observer again.
  WorkflowManager_SetFlowControl(true);
  if (!WorkflowApp_IsWorker()) WorkflowManager_InitState();
  return true;
}

bool WorkflowManager_InitState() {
  WorkflowManagerState &m = g_workflow_manager;
  if (m.state_ready) return true;
  // Here -1 stands for no limit, as WorkflowManager_Process tests for it. The state task limit has
  // no such value.
  m.maximum_active_tasks = -1;
  m.maximum_active_state_tasks = 4;
  m.task_records = Dictionary_Create();
  m.workflows = Dictionary_Create();
  m.progress = Dictionary_Create();
  m.available = Dictionary_Create();
  m.previous_available = Dictionary_Create();
  m.workflow_names = Dictionary_Create();
  m.tables = new WorkflowManagerTables();
  m.tables->queue_task_names = kQueueTaskNames;
  m.tables->progress_task_names = kProgressTaskNames;
  m.tables->dependency_task_names = kDependencyTaskNames;
  m.chain = DependencyChain_Create();
  // Comes after the tables and dictionaries, because the handlers use them as soon as a
  // notification arrives.
  for (const ObserverEntry &entry : kStateObservers)
    NotificationCenter_AddObserver(entry.type, entry.notification, nullptr, entry.fn);
  m.state_ready = true;
  return true;
}

bool WorkflowManager_UninitState() {
  WorkflowManagerState &m = g_workflow_manager;
  if (!m.state_ready) return true;
  // Observers go first, so that no notification reaches a handler while its data is being freed.
  for (const ObserverEntry &entry : kStateObservers)
    NotificationCenter_RemoveObserver(entry.type, entry.notification, nullptr, entry.fn);
  // The references on tracked runs.
  for (DictionaryItem *item = m.workflows->first; item != nullptr; item = item->next) {
    Workflow *workflow = WorkflowManager_Resolve(item->value);
    if (workflow != nullptr) Workflow_Release(&workflow);
  }
  // Reads the pending list out of the tables and therefore comes before their deletion.
  WorkflowManager_DropPendingCallbacks();
  DependencyChain_Release(&m.chain);
  delete m.tables;
  // The counting functions test this pointer and answer 0 from here on.
  m.tables = nullptr;
  Dictionary **dicts[] = {&m.task_records, &m.workflows, &m.progress, &m.available,
                          &m.previous_available, &m.workflow_names};
  for (Dictionary **dict : dicts) Dictionary_Release(dict);
  m.state_ready = false;
  return true;
}

bool WorkflowManager_Uninit() {
  WorkflowManagerState &m = g_workflow_manager;
  if (!m.initialized) return true;
  WorkflowManager_UninitState();
  // Must come before the reset below: with the flag already cleared, the observer would look
  // unregistered and stay behind.
  WorkflowManager_SetFlowControl(false);
  // The same holds for the sleep flag, which after the reset would no longer tell that sleep has
  // to be allowed again.
  if (m.sleep_prevented) Platform_SetPreventSleep(false);
  Callback_Clear(&m.add_callback);
  m = WorkflowManagerState{};
  return true;
}

// The address is fixed and never null, even before WorkflowManager_Init.
void *WorkflowManager_Get() { return &g_workflow_manager; }

bool WorkflowManager_SetTickInterval(double seconds) {
  // Written twice: the global value serves later starts, the state value takes effect at the next
  // tick.
  g_tick_interval = seconds;
  g_workflow_manager.tick_interval = seconds;
  return true;
}

bool WorkflowManager_SetStatusInterval(double seconds) {
  g_status_interval = seconds;
  g_workflow_manager.status_interval = seconds;
  return true;
}

// ---- The tick --------------------------------------------------------------------------------

bool WorkflowManager_Process() {
  WorkflowManagerState &m = g_workflow_manager;
  if (!m.state_ready || WorkflowApp_IsWorker()) return true;
  double now = Time_GetMonotonicSeconds();
  // A change skips the wait. With an interval of 1.0 and a last tick at 10.0, a call at 10.4
  // returns here unless the status has changed.
  if (now - m.last_tick_time < m.tick_interval && !m.status_changed) return true;
  m.last_tick_time = now;
  SweepGoneWorkflows();
  // State tasks have a limit of their own, so they can start while the other tasks have used up
  // theirs. With the default of 4, four active ones block this step.
  if (WorkflowManager_CountActiveStateTasks() < m.maximum_active_state_tasks &&
      WorkflowManager_ActivateNext(false, false, true))
    m.status_changed = true;
  if (WorkflowManager_CountActiveTasks() < m.maximum_active_tasks ||
      m.maximum_active_tasks == -1) {
    // The second call is made only if the first activated nothing, so the two never both succeed
    // in one tick.
    if (WorkflowManager_ActivateNext(true, false, false) ||
        WorkflowManager_ActivateNext(false, true, false))
      m.status_changed = true;
  }
  WorkflowManager_UpdateOverallProgress();
  RefreshStates(now);
  // Posting builds the whole status: once per status interval at most.
  if (m.status_changed && now - m.last_status_time >= m.status_interval) {
    WorkflowManager_PostStatus();
    m.status_changed = false;
    m.last_status_time = now;
  }
  return true;
}

// ---- Settings ----------------------------------------------------------------------------------

int32_t WorkflowManager_GetMaximumActiveTasks() { return g_workflow_manager.maximum_active_tasks; }

// -1 lifts the limit; 0 or another negative number stops further activation. The number is stored
// as given and read at the next tick, and nothing here ends tasks that are already active.
bool WorkflowManager_SetMaximumActiveTasks(int32_t count) {
  KVT_LOG(LOG_DEBUG, 0, "WorkflowManager - Maximum Active Tasks - %d", count);
  g_workflow_manager.maximum_active_tasks = count;
  return true;
}

int32_t WorkflowManager_GetMaximumActiveStateTasks() {
  return g_workflow_manager.maximum_active_state_tasks;
}

// Unlike the limit above, -1 is not special here: 0 and below keep further state tasks from being
// activated.
bool WorkflowManager_SetMaximumActiveStateTasks(int32_t count) {
  KVT_LOG(LOG_DEBUG, 0, "WorkflowManager - Maximum Active State Tasks - %d", count);
  g_workflow_manager.maximum_active_state_tasks = count;
  return true;
}

int32_t WorkflowManager_GetStateInterval() { return g_workflow_manager.state_interval; }

bool WorkflowManager_SetStateInterval(int32_t seconds) {
  WorkflowManagerState &m = g_workflow_manager;
  // Only -1 switches the refresh off. Other values are raised to at least 30 seconds, so 0 and 10
  // become 30 while 45 stays.
  m.state_interval = seconds == -1 ? -1 : std::max(seconds, 30);
  // The new interval counts from now, so a shorter one does not cause a refresh at once.
  m.last_state_time = Time_GetMonotonicSeconds();
  KVT_LOG(LOG_DEBUG, 0, "WorkflowManager - State Interval - %d", m.state_interval);
  return true;
}

bool WorkflowManager_GetHardDependency() { return g_workflow_manager.hard_dependency; }

bool WorkflowManager_SetHardDependency(bool on) {
  g_workflow_manager.hard_dependency = on;
  return true;
}

bool WorkflowManager_GetFlowControl() { return g_workflow_manager.flow_control; }

bool WorkflowManager_SetFlowControl(bool on) {
  WorkflowManagerState &m = g_workflow_manager;
  // One observer however often it is switched on.
  if (on && !m.flow_control)
    NotificationCenter_AddObserver("WorkflowEvent", "Complete", nullptr,
                                   WorkflowManager_OnFlowControl);
  if (!on && m.flow_control)
    NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", nullptr,
                                      WorkflowManager_OnFlowControl);
  // The flag must always tell whether the observer is registered, as both conditions above depend
  // on it.
  m.flow_control = on;
  return true;
}

bool WorkflowManager_GetAutoPreventSystemSleep() {
  return g_workflow_manager.auto_prevent_system_sleep;
}

bool WorkflowManager_SetAutoPreventSystemSleep(bool on) {
  g_workflow_manager.auto_prevent_system_sleep = on;
  return true;
}

// Replaces the whole comma separated list. The change lasts until the state is taken down, after
// which the defaults apply again.
bool WorkflowManager_SetQueueTaskNames(const char *names) {
  return ReplaceNames(0, names);
}

bool WorkflowManager_SetProgressTaskNames(const char *names) {
  return ReplaceNames(1, names);
}

bool WorkflowManager_SetDependencyTaskNames(const char *names) {
  return ReplaceNames(2, names);
}

bool WorkflowManager_IsActive() { return g_workflow_manager.active; }

bool WorkflowManager_IsUnloading() { return g_workflow_manager.unloading; }

// Leaves out state tasks, which is why a running state task neither uses up the general limit nor
// delays deactivation.
int32_t WorkflowManager_CountActiveTasks() {
  return g_workflow_manager.tables != nullptr ? Tables().active.CountOther() : 0;
}

int32_t WorkflowManager_CountActiveStateTasks() {
  return g_workflow_manager.tables != nullptr ? Tables().active.CountState() : 0;
}

int32_t WorkflowManager_GetQueuedCount() {
  return g_workflow_manager.tables != nullptr ? Tables().queue.Count() : 0;
}

bool WorkflowManager_AddDependency(const char *id, const char *dependency_id) {
  KVT_CHECK_POINTER(id);
  KVT_CHECK_POINTER(dependency_id);
  WorkflowManagerState &m = g_workflow_manager;
  // False when there is no chain, as in a worker, or when the chain does not take the link. Only
  // an accepted link marks the status as changed.
  if (m.chain == nullptr || !DependencyChain_Add(m.chain, id, dependency_id)) return false;
  m.status_changed = true;
  return true;
}
