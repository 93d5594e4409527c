// What the workflow manager derives from the running tasks: a record per task
// re-announced as "WorkflowManager" notifications, the tasks each workflow
// offers after each result (its application state), one overall progress and
// the status notification.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/notification.h"
#include "core/str.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmgr-internal.h"
#include "workflow/workflowmgr.h"

namespace {

const char kModule[] = "workflow/workflowmgr-progress";

// These ids tell what condition the application is in, so they are handled apart from other
// errors: FindRow turns each into a row of offers, OnTaskNotification drops an Error whose message
// is one of them, and UpdateTaskRecord strips them from a record's "errors".
const char *const kApplicationStates[] = {"Application_NotInstalled", "Application_RepairRequired",
                                          "Application_UpdateRequired"};

bool IsApplicationState(const char *id) {
  for (const char *state : kApplicationStates)
    if (String_Equals(id, state)) return true;
  return false;
}

// The workflow's List in the availability table; made (from any other kind)
// when create is set, else NULL when it is not a List.
Dictionary *AvailableList(const char *workflow_id, bool create) {
  Dictionary *table = WorkflowManager_State().available;
  if (table == nullptr) return nullptr;
  DictionaryItem *item = nullptr;
  if (!Dictionary_FindItem(table, workflow_id, nullptr, &item)) {
    if (!create) return nullptr;
    Dictionary_AppendItem(table, workflow_id, &item);
  }
  // An existing key is no proof of a List, because ClearAvailable leaves a Null item behind.
  // Without create such an item reads as nothing offered; with create it becomes a List again.
  if (!Dictionary_ItemIsKind(table, item, DICTIONARY_KIND_LIST)) {
    if (!create) return nullptr;
    Dictionary_ItemSetKind(table, item, DICTIONARY_KIND_LIST);
  }
  Dictionary *list = nullptr;
  Dictionary_ItemGetChild(table, item, &list);
  return list;
}

// Columns of the availability table: what becomes of each task name.
enum Offer : int8_t { kNo, kHas, kBeforeUpdate };

// A value-initialised row is all kNo. kNo withdraws the name, kHas offers it if the workflow has
// such a task, and kBeforeUpdate offers it if "update" was in the List saved at the event's start.
struct AvailabilityRow {
  Offer install, uninstall, update, repair, launch;
};

// Same order as the fields of AvailabilityRow and the offers array in UpdateAvailability, which
// pairs them by index, so a new column has to go into all three at the same position.
const char *const kColumns[] = {"install", "uninstall", "update", "repair", "launch"};

// The row for a completed event; false when the availability stays as it is
// (state_again: only "state" is offered again).
bool FindRow(const char *name, bool successful, Dictionary *info, AvailabilityRow *row,
             bool *state_again) {
  *state_again = false;
  auto is = [name](const char *x) { return WorkflowManager_NameIs(name, x); };
  if (is("state")) {
    if (successful) return *row = {kNo, kHas, kNo, kHas, kHas}, true;
    Dictionary *errors = nullptr;
    // A failed "state" without an "errors" List says nothing about the application, so the offers
    // stay untouched and state_again stays false. A List holding none of the three ids does set
    // state_again below.
    if (info == nullptr || !Dictionary_GetList(info, "errors", &errors)) return false;
    // The tests run in order and the first hit decides. With both Application_RepairRequired and
    // Application_UpdateRequired in the List, the repair row is returned and "update" is not
    // offered.
    if (Dictionary_HasValue(errors, "Application_NotInstalled"))
      return *row = {kHas, kNo, kNo, kNo, kNo}, true;
    if (Dictionary_HasValue(errors, "Application_RepairRequired"))
      return *row = {kNo, kHas, kNo, kHas, kNo}, true;
    if (Dictionary_HasValue(errors, "Application_UpdateRequired"))
      return *row = {kNo, kHas, kHas, kHas, kNo}, true;
    *state_again = true;
    return false;
  }
  // A failed install is taken as still not installed, so only "install" comes back. After success
  // the row equals that of a successful "state".
  if (is("install"))
    return *row = successful ? AvailabilityRow{kNo, kHas, kNo, kHas, kHas}
                             : AvailabilityRow{kHas, kNo, kNo, kNo, kNo},
           true;
  if (is("uninstall"))
    return *row = successful ? AvailabilityRow{kHas, kNo, kNo, kNo, kNo}
                             : AvailabilityRow{kNo, kHas, kNo, kHas, kNo},
           true;
  // A failed update keeps "update" on offer for another try along with "uninstall", but neither
  // "repair" nor "launch".
  if (is("update"))
    return *row = successful ? AvailabilityRow{kNo, kHas, kNo, kHas, kHas}
                             : AvailabilityRow{kNo, kHas, kHas, kNo, kNo},
           true;
  // A repair says nothing about whether an update is due, so that column is taken from the saved
  // List. Only "launch" depends on the result.
  if (is("repair"))
    return *row = {kNo, kHas, kBeforeUpdate, kHas, successful ? kHas : kNo}, true;
  if (is("start")) return *row = {kNo, kNo, kNo, kHas, successful ? kHas : kNo}, true;
  // The result of a launch does not matter here: the row is the same for success and failure.
  if (is("launch")) return *row = {kNo, kHas, kNo, kHas, kHas}, true;
  if (is("unload")) return *row = {kNo, kNo, kNo, kNo, kNo}, true;
  return false;
}

// Reads the copy that OnEventStart makes, since the live List has been replaced by Null by the
// time the event completes. A workflow without a saved List counts as not offered.
bool OfferedBefore(const char *workflow_id, const char *name) {
  Dictionary *previous = nullptr;
  if (!Dictionary_GetList(WorkflowManager_State().previous_available, workflow_id, &previous))
    return false;
  Dictionary_Dump(previous);
  return Dictionary_HasValue(previous, name);
}

// The List of the names held for each workflow, in holding order.
void AddQueued(Dictionary *status_list, WorkflowManagerTable &table) {
  table.ForEach([&](const WorkflowManagerEntry &entry) {
    Dictionary *names = nullptr;
    // The List is looked up before it is made, so that a second call with another table adds to
    // the same List. GetStatus relies on this when it puts both queues under "queued".
    if (!Dictionary_GetList(status_list, entry.workflow.c_str(), &names))
      Dictionary_SetList(status_list, entry.workflow.c_str(), nullptr, &names);
    Dictionary_AddString(names, nullptr, entry.name.c_str(), nullptr);
  });
}

Dictionary *AddChild(Dictionary *status, const char *key) {
  Dictionary *child = nullptr;
  Dictionary_SetDictionary(status, key, nullptr, &child);
  return child;
}

// Takes out one match per call and leaves the list as it is when there is none.
void RemoveFirst(Dictionary *list, const char *value) {
  DictionaryItem *item = nullptr;
  if (Dictionary_FindItemByValue(list, value, static_cast<int32_t>(strlen(value)), nullptr, &item))
    Dictionary_RemoveItem(list, &item);
}

} // namespace

// ---- Availability ------------------------------------------------------------------------------

bool WorkflowManager_SetAvailableById(const char *workflow_id, const char *name, bool available) {
  KVT_CHECK_POINTER(workflow_id);
  KVT_CHECK_POINTER(name);
  WorkflowManagerState &m = WorkflowManager_State();
  // With create set, even a call that withdraws a name turns a Null item back into a List. This is
  // how a workflow leaves the state that ClearAvailable put it in.
  Dictionary *list = AvailableList(workflow_id, true);
  if (list == nullptr) return false;
  DictionaryItem *item = nullptr;
  bool present = Dictionary_FindItemByValue(list, name, static_cast<int32_t>(strlen(name)), nullptr,
                                            &item);
  // A name already listed is not added twice, and status_changed is set only when the List really
  // changes, so repeating a call has no effect.
  if (available && !present) {
    Dictionary_AddString(list, nullptr, name, nullptr);
    m.status_changed = true;
  } else if (!available && present) {
    Dictionary_RemoveItem(list, &item);
    m.status_changed = true;
  }
  return true;
}

// Looks without create first: calling SetAvailableById directly would make a List out of a missing
// or Null entry just to remove a name that cannot be in it.
void WorkflowManager_WithdrawAvailable(const char *workflow_id, const char *name) {
  if (AvailableList(workflow_id, false) != nullptr)
    WorkflowManager_SetAvailableById(workflow_id, name, false);
}

// Leaves an empty List where ClearAvailable leaves Null, and sets status_changed even if the List
// was empty already.
void WorkflowManager_EmptyAvailable(const char *workflow_id) {
  Dictionary *list = AvailableList(workflow_id, true);
  if (list != nullptr && Dictionary_GetCount(list) > 0) Dictionary_Clear(list);
  WorkflowManager_State().status_changed = true;
}

bool WorkflowManager_SetTaskAvailable(Workflow *workflow, const char *name, bool available) {
  KVT_CHECK_POINTER(workflow);
  return WorkflowManager_SetAvailableById(workflow->header.InstanceId, name, available);
}

// From here AvailableList finds nothing for the workflow until a call with create set makes the
// item a List again. The names are lost with it, so whoever needs them has to copy them first, as
// OnEventStart does.
bool WorkflowManager_ClearAvailable(const char *workflow_id) {
  KVT_CHECK_POINTER(workflow_id);
  WorkflowManagerState &m = WorkflowManager_State();
  if (m.available == nullptr) return false;
  DictionaryItem *item = nullptr;
  if (!Dictionary_FindItem(m.available, workflow_id, nullptr, &item))
    Dictionary_AppendItem(m.available, workflow_id, &item);
  // Null, not an empty List: the workflow offers nothing while its event runs.
  Dictionary_ItemSetKind(m.available, item, DICTIONARY_KIND_NULL);
  m.status_changed = true;
  return true;
}

// Turns the result of an event into offers: FindRow picks a row and each column is then set or
// withdrawn by name. A failed "update", for example, gives kNo, kHas, kHas, kNo, kNo, so
// "uninstall" and "update" are offered if the workflow has them and the other three are withdrawn.
// info may be NULL; only "state" reads it.
bool WorkflowManager_UpdateAvailability(Workflow *workflow, Dictionary *info, const char *name,
                                        bool successful) {
  KVT_CHECK_POINTER(workflow);
  KVT_CHECK_POINTER(name);
  const char *id = workflow->header.InstanceId;
  AvailabilityRow row{};
  bool state_again = false;
  if (!FindRow(name, successful, info, &row, &state_again)) {
    // The result told nothing usable, so "state" can be asked for again; the five columns stay as
    // they are.
    if (state_again) WorkflowManager_SetAvailableById(id, "state", true);
    return true;
  }
  const Offer offers[] = {row.install, row.uninstall, row.update, row.repair, row.launch};
  for (size_t i = 0; i < std::size(kColumns); i++) {
    bool available = offers[i] == kHas ? Workflow_HasTask(workflow, kColumns[i])
                     : offers[i] == kBeforeUpdate ? OfferedBefore(id, "update")
                                                  : false;
    WorkflowManager_SetAvailableById(id, kColumns[i], available);
  }
  // Once a row was found the condition is known, so "state" is no longer on offer.
  WorkflowManager_SetAvailableById(id, "state", false);
  return true;
}

bool WorkflowManager_QueueAvailableTask(const char *name, const char *workflow_id) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(workflow_id);
  // Over a copy: queueing changes the List.
  Dictionary *list = AvailableList(workflow_id, false);
  // False means the workflow offers nothing at all. If it offers other names but not this one,
  // nothing is queued and the result is still true.
  if (list == nullptr || Dictionary_GetCount(list) == 0) return false;
  std::vector<std::string> matches;
  for (DictionaryItem *item = list->first; item != nullptr; item = item->next)
    if (item->value != nullptr && String_EqualsIgnoreCase(item->value, name))
      matches.emplace_back(item->value);
  // The name goes out in the List's own spelling, though it was matched without regard to case.
  // Queueing reaches StartTask, which can empty the List, or HoldTask, which withdraws the name;
  // either would break a loop over the live items.
  for (const std::string &match : matches) WorkflowManager_QueueTaskById(workflow_id, match.c_str());
  return true;
}

bool WorkflowManager_QueueAvailableTaskAll(const char *name) {
  KVT_CHECK_POINTER(name);
  Dictionary *table = WorkflowManager_State().available;
  if (table == nullptr) return true;
  // The keys are copied out first for the same reason as the matches above: queueing can append
  // items to the table or change their kind.
  std::vector<std::string> ids;
  for (DictionaryItem *item = table->first; item != nullptr; item = item->next)
    if (item->key != nullptr) ids.emplace_back(item->key);
  for (const std::string &id : ids) WorkflowManager_QueueAvailableTask(name, id.c_str());
  return true;
}

// ---- Task records ------------------------------------------------------------------------------

bool WorkflowManager_UpdateTaskRecord(const char *notification, const char *task_id,
                                      Dictionary *info) {
  KVT_CHECK_POINTER(notification);
  KVT_CHECK_POINTER(task_id);
  Dictionary *records = WorkflowManager_State().task_records;
  if (records == nullptr) return false;
  Dictionary *record = nullptr;
  // The first notification of a task makes its record; later ones add to it until "Complete"
  // removes it.
  if (!Dictionary_GetDictionary(records, task_id, &record))
    Dictionary_SetDictionary(records, task_id, nullptr, &record);
  Dictionary *target = record;
  // These three describe the course of the task, so their values go into the child "status" and do
  // not overwrite keys of the same name in the record itself.
  if (String_Equals(notification, "Status") || String_Equals(notification, "Error") ||
      String_Equals(notification, "Warning")) {
    if (!Dictionary_GetDictionary(record, "status", &target))
      Dictionary_SetDictionary(record, "status", nullptr, &target);
  }
  if (info != nullptr) Dictionary_Merge(target, info, DICTIONARY_MERGE_OVERWRITE);
  Dictionary *errors = nullptr;
  // Done after the merge, as the merge may just have brought the ids in. What FireTaskEvent
  // announces afterwards then lists other errors only.
  if (Dictionary_GetList(target, "errors", &errors))
    for (const char *state : kApplicationStates) RemoveFirst(errors, state);
  const char *named = nullptr;
  if (info != nullptr && Dictionary_GetString(info, "workflow", &named)) {
    std::string given = named;
    char outer[WORKFLOWMANAGER_ID_SIZE] = "";
    // A task the application has no record of belongs to the workflow it names.
    if (!WorkflowApp_GetTaskWorkflow(task_id, true, outer, sizeof(outer)) || outer[0] == '\0')
      String_Copy(outer, given.c_str(), sizeof(outer));
    // "workflow" holds the owner that the application reports, and "remoteWorkflow" the one the
    // notification named if they differ. If info names B but the task belongs to A, the record
    // gets workflow A and remoteWorkflow B; if both are A, no "remoteWorkflow" is set.
    if (!String_EqualsIgnoreCase(given.c_str(), outer))
      Dictionary_SetString(record, "remoteWorkflow", given.c_str());
    Dictionary_SetString(record, "workflow", outer);
    Dictionary_SetString(record, "task", task_id);
  }
  // This changes the caller's dictionary, not the record: whatever was merged above keeps the
  // value.
  if (info != nullptr) Dictionary_Remove(info, "isRemote");
  return true;
}

bool WorkflowManager_FireTaskEvent(const char *notification, const char *task_id,
                                   Dictionary *record) {
  KVT_CHECK_POINTER(notification);
  WorkflowManagerState &m = WorkflowManager_State();
  if (m.verbose) {
    KVT_LOG(LOG_DEBUG, 0, "WorkflowManager - Task %s - %s", notification, task_id);
    if (record != nullptr) Dictionary_Dump(record);
  }
  // "Status" becomes "TaskStatus". The buffer leaves room for 59 characters after the prefix, and
  // snprintf cuts a longer name.
  char name[64];
  snprintf(name, sizeof(name), "Task%s", notification);
  // The sender is the manager, not the task, so an observer has to learn the task from the record.
  return NotificationCenter_Fire("WorkflowManager", name, m.header.InstanceId, record);
}

// Works in a fixed order: update the record, announce it, note the progress, and on "Complete"
// drop the record. The early returns give true as well, so a notification that is passed over is
// not reported as a failure.
bool WorkflowManager_OnTaskNotification(void *, const char *, const char *notification,
                                        const char *sender, Dictionary *info) {
  WorkflowManagerState &m = WorkflowManager_State();
  if (m.task_records == nullptr || sender == nullptr) return true;
  std::string task_id = sender;
  Dictionary *record = nullptr;
  // An error is announced only for a task whose record already has "workflow" and "name";
  // otherwise it is dropped without making a record. Other notifications make the record if
  // needed.
  if (String_Equals(notification, "Error")) {
    const char *message = nullptr;
    if (!Dictionary_GetDictionary(m.task_records, sender, &record) ||
        !Dictionary_HasKey(record, "workflow") || !Dictionary_HasKey(record, "name"))
      return true;
    if (info != nullptr && Dictionary_GetString(info, "message", &message) &&
        IsApplicationState(message))
      return true;
  }
  if (String_Equals(notification, "Error") || String_Equals(notification, "Warning")) {
    // A copy, because "message" is to stay out of the record while the info handed in must keep
    // it.
    Dictionary *copy = Dictionary_Create();
    if (info != nullptr) Dictionary_Merge(copy, info, DICTIONARY_MERGE_OVERWRITE);
    Dictionary_Remove(copy, "message");
    WorkflowManager_UpdateTaskRecord(notification, task_id.c_str(), copy);
    Dictionary_Release(&copy);
  } else {
    WorkflowManager_UpdateTaskRecord(notification, task_id.c_str(), info);
  }
  // Looked up after the update, which may have only just made the record.
  Dictionary_GetDictionary(m.task_records, task_id.c_str(), &record);
  WorkflowManager_FireTaskEvent(notification, task_id.c_str(), record);
  if (String_Equals(notification, "Status") && info != nullptr) {
    double progress = 0;
    const char *workflow = nullptr;
    // "aggregateProgress" wins and "overallProgress" is the fallback. The value is stored only if
    // m.progress already has the workflow: StartTask puts the key in and completion takes it out,
    // so a late Status cannot bring a finished workflow back into the average.
    bool has = Dictionary_GetFloat64(info, "aggregateProgress", &progress) ||
               Dictionary_GetFloat64(info, "overallProgress", &progress);
    // The record may have gone with an observer of the fire.
    if (has && Dictionary_GetDictionary(m.task_records, task_id.c_str(), &record) &&
        Dictionary_GetString(record, "workflow", &workflow) && Dictionary_HasKey(m.progress, workflow))
      Dictionary_SetFloat64(m.progress, workflow, progress);
  }
  // Last, so that the observers of "TaskComplete" still get the full record.
  if (String_Equals(notification, "Complete")) Dictionary_Remove(m.task_records, task_id.c_str());
  return true;
}

Dictionary *WorkflowManager_GetTaskRecords() { return WorkflowManager_State().task_records; }

void WorkflowManager_DropTaskRecords(const char *workflow_id) {
  Dictionary *records = WorkflowManager_State().task_records;
  if (records == nullptr) return;
  for (DictionaryItem *item = records->first; item != nullptr;) {
    // Taken before the item may be removed, as the removed item can no longer lead on.
    DictionaryItem *next = item->next;
    Dictionary *record = nullptr;
    const char *workflow = nullptr;
    // Matches the owner stored in "workflow", without regard to case. A record that has no
    // "workflow" yet, or names this one only as "remoteWorkflow", stays.
    if (Dictionary_ItemGetChild(records, item, &record) &&
        Dictionary_GetString(record, "workflow", &workflow) &&
        String_EqualsIgnoreCase(workflow, workflow_id))
      Dictionary_RemoveItem(records, &item);
    item = next;
  }
}

// ---- Event start ---------------------------------------------------------------------------------

bool WorkflowManager_OnEventStart(void *, const char *, const char *, const char *,
                                  Dictionary *info) {
  WorkflowManagerState &m = WorkflowManager_State();
  const char *name = nullptr;
  const char *workflow_text = nullptr;
  if (m.tables == nullptr || info == nullptr || !Dictionary_GetString(info, "name", &name) ||
      !Dictionary_GetString(info, "workflow", &workflow_text))
    return true;
  std::string id = workflow_text;
  const WorkflowManagerEntry *active = m.tables->active.Oldest(id);
  // Only an event that is the workflow's oldest active entry announces that it is no longer
  // queued; an event run past the queue does not.
  if (active != nullptr && WorkflowManager_NameIs(active->name.c_str(), name)) {
    Dictionary *status = Dictionary_Create();
    Dictionary_SetBoolean(status, "queued", false);
    NotificationCenter_FireAfterDelay("Workflow", "Status", id.c_str(), 0, status);
    Dictionary_Release(&status);
  }
  Dictionary *previous = nullptr;
  // The saved List is emptied and used again, so it holds just the offers from before the latest
  // event and no leftovers of an earlier one.
  if (Dictionary_GetList(m.previous_available, id.c_str(), &previous)) {
    Dictionary_Clear(previous);
  } else {
    Dictionary_SetList(m.previous_available, id.c_str(), nullptr, &previous);
  }
  Dictionary *current = AvailableList(id.c_str(), false);
  for (DictionaryItem *item = current != nullptr ? current->first : nullptr; item != nullptr;
       item = item->next)
    if (item->value != nullptr) Dictionary_AddString(previous, nullptr, item->value, nullptr);
  // Has to follow the copying above, because it replaces the List by Null.
  WorkflowManager_ClearAvailable(id.c_str());
  return true;
}

// ---- Overall progress and status -----------------------------------------------------------------

void WorkflowManager_UpdateOverallProgress() {
  WorkflowManagerState &m = WorkflowManager_State();
  int32_t n = Dictionary_GetCount(m.progress);
  // Stands for no progress at all and remains when no workflow has an entry.
  double g = -2.0;
  if (n > 0) {
    double sum = 0;
    bool negative = false;
    for (DictionaryItem *item = m.progress->first; item != nullptr; item = item->next) {
      double value = 0;
      if (!Dictionary_ItemGetFloat64(m.progress, item, &value)) continue;
      // One negative value makes the whole unknown: entries of 0.5 and -1 give -1, not an average.
      if (value < 0) {
        g = value;
        negative = true;
        break;
      }
      sum += value;
    }
    if (!negative) g = sum > 0 ? sum / n : sum;
  }
  // Shares become whole percent while negative values keep their scale: 0.25 and 0.5 average 0.375
  // and give 37, and -2.0 gives -2.
  int32_t p = static_cast<int32_t>(g < 0 ? std::trunc(g) : std::trunc(g * 100));
  // Both sides are whole numbers, so this passes over equal values. A move from 0.371 to 0.379
  // gives 37 both times and leaves status_changed alone.
  if (std::fabs(static_cast<double>(p - m.overall_progress)) <= 0.0009) return;
  if (p < 0) {
    KVT_LOG(LOG_DEBUG, 0, "WorkflowManager - Overall Progress - Unknown - %.02f (%d)", g, n);
  } else {
    KVT_LOG(LOG_DEBUG, 0, "WorkflowManager - Overall Progress - %.02f (%d)", g, n);
  }
  m.overall_progress = p;
  m.status_changed = true;
}

// In whole percent, or negative when unknown, as of the last UpdateOverallProgress; nothing is
// computed here.
int32_t WorkflowManager_GetOverallProgress() { return WorkflowManager_State().overall_progress; }

bool WorkflowManager_GetStatus(Dictionary *status) {
  KVT_CHECK_POINTER(status);
  WorkflowManagerState &m = WorkflowManager_State();
  // Whatever the caller had in the dictionary goes, even when the tables do not exist and the
  // result is false.
  Dictionary_Clear(status);
  if (m.tables == nullptr) return false;
  Dictionary_SetFloat64(status, "progress", m.overall_progress);
  Dictionary *active = AddChild(status, "active");
  // One key per workflow, so if a workflow had several active entries the last one visited would
  // show.
  m.tables->active.ForEach([&](const WorkflowManagerEntry &entry) {
    Dictionary_SetString(active, entry.workflow.c_str(), entry.name.c_str());
  });
  Dictionary_Merge(AddChild(status, "available"), m.available, DICTIONARY_MERGE_OVERWRITE);
  Dictionary_Merge(AddChild(status, "dependencies"), DependencyChain_GetLinks(m.chain),
                   DICTIONARY_MERGE_OVERWRITE);
  Dictionary *queued = AddChild(status, "queued");
  // Held dependencies appear twice: under "queued" behind the workflow's ordinary entries, and
  // alone under "queuedDependencies".
  AddQueued(queued, m.tables->queue);
  AddQueued(queued, m.tables->dependency_queue);
  AddQueued(AddChild(status, "queuedDependencies"), m.tables->dependency_queue);
  Dictionary_Merge(AddChild(status, "workflowId"), m.workflow_names, DICTIONARY_MERGE_OVERWRITE);
  return true;
}

// Posts a fresh snapshot with a delay of 0, or nothing at all if GetStatus fails. The reference
// made here is released in both cases.
bool WorkflowManager_PostStatus() {
  WorkflowManagerState &m = WorkflowManager_State();
  Dictionary *status = Dictionary_Create();
  bool built = WorkflowManager_GetStatus(status);
  if (built)
    NotificationCenter_FireAfterDelayUnique("WorkflowManager", "Status", m.header.InstanceId, 0,
                                            status);
  Dictionary_Release(&status);
  return built;
}
