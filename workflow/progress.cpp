/*
 * Turns the definitions reachable from a Progress task into a table of weighted shares and
 * converts each tracked task's own fraction into one overall figure. A start walks the chain,
 * fills the bounds table and only then loads and starts the queue, because a running task is
 * recognised by an id in its start arguments. From there notifications drive the work: a start
 * ties an instance to its entry, status reports, ramp steps and successful ends go through
 * ProgressTask_Report, and a completion removes the ids from the definition. The observers share
 * the bounds table, the map of tracked instances and the pacing fields of ProgressTask.
 */
#include "workflow/progress.h"

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/clock.h"
#include "core/str.h"
#include "workflow/workflow.h"

static const char kModule[] = "workflow/progress";

#define CHECK_PROGRESS(progress) KVT_CHECK_CLASS((progress), PROGRESSTASK_CLASS_ID)

// Looked up by the sender text as it comes, without a copy per notification.
struct ProgressIdHash {
  using is_transparent = void;
  // A stored std::string key converts to a view here as well, so key and probe go through the same
  // hash. The lookup by view also needs the transparent std::equal_to<> in the map type.
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
// Being a named struct, it can be forward declared in the header, which then needs no map include.
// ProgressTask_Create allocates it and ProgressTask_Delete frees it.
struct ProgressTrackedMap {
  std::unordered_map<std::string, std::string, ProgressIdHash, std::equal_to<>> ids;
};

namespace {

struct ProgressState {
  // Null selects the system clock. The setting is shared by all Progress tasks.
  double (*now)() = nullptr;
};
ProgressState g_progress;

double Now() { return g_progress.now != nullptr ? g_progress.now() : Time_GetMonotonicSeconds(); }

// Declared ahead because OnAnyTaskStart registers OnRampStep before its definition. Each of these
// observers returns true on every path, also when the notification is not about a tracked task.
bool OnAnyTaskStart(void *, const char *, const char *, const char *, Dictionary *);
bool OnAnyTaskEnd(void *, const char *, const char *, const char *, Dictionary *);
bool OnAnyTaskComplete(void *, const char *, const char *, const char *, Dictionary *);
bool OnAnyNotification(void *, const char *, const char *, const char *, Dictionary *);
bool OnTogglePause(void *, const char *, const char *, const char *, Dictionary *);
bool OnRampStep(void *, const char *, const char *, const char *, Dictionary *);

double EntryNumber(Dictionary *entry, const char *key, double fallback) {
  double value = fallback;
  // A failed read puts the fallback back, so the result does not depend on what the getter left in
  // value.
  if (!Dictionary_GetFloat64(entry, key, &value)) value = fallback;
  return value;
}

// A task of our workflow (or of a workflow run from it), other than ourselves.
bool IsOurs(ProgressTask *progress, const char *sender) {
  // Our own instance is turned away even if the workflow contains it. Without a workflow no sender
  // counts as ours.
  if (sender == nullptr || String_Equals(sender, progress->task->header.InstanceId)) return false;
  Workflow *workflow = Task_GetWorkflow(progress->task);
  return workflow != nullptr && Workflow_ContainsTask(workflow, sender);
}

// The entry whose running task is sender, with its progress id.
Dictionary *EntryOfTask(ProgressTask *progress, const char *sender, const char **id) {
  // Two lookups: instance id to progress id in the tracked map, then progress id to entry in
  // bounds. A sender that OnAnyTaskStart did not record drops out at the first. The id handed back
  // points into the map's own string: it survives the adding of other tasks, but not a clear of
  // the map or a new value for this sender. It is not set when the result is null.
  if (sender == nullptr) return nullptr;
  auto found = progress->tracked->ids.find(std::string_view(sender));
  if (found == progress->tracked->ids.end()) return nullptr;
  Dictionary *entry = nullptr;
  if (!Dictionary_GetDictionary(progress->bounds, found->second.c_str(), &entry)) return nullptr;
  *id = found->second.c_str();
  return entry;
}

// ---- The chain walk ---------------------------------------------------------------------------

enum WalkResult { WALK_FAILED = 0, WALK_ON = 1, WALK_END = 2 };

// Shared by all levels of one walk. BuildBounds creates chain and walked and releases both
// afterwards; the other members are borrowed.
struct ChainWalk {
  ProgressTask *progress;
  Dictionary *definitions;
  Dictionary *chain;  // names in first-visit order
  Dictionary *walked; // names already walked: each definition is walked once
  const char *own_name;
};

// WALK_FAILED and WALK_END both unwind the whole recursion, as each caller passes on anything but
// WALK_ON. They differ in BuildBounds, which gives up on the first and uses the chain collected so
// far on the second.
WalkResult Walk(ChainWalk *walk, const char *raw_name, int32_t depth);

// A definition without this list, or an item without text, is passed over and is no error.
WalkResult WalkList(ChainWalk *walk, Dictionary *definition, const char *key, int32_t depth) {
  Dictionary *list = nullptr;
  if (!Dictionary_GetList(definition, key, &list)) return WALK_ON;
  DictionaryItem *item = nullptr;
  for (bool more = Dictionary_GetFirstItem(list, &item); more && item != nullptr;
       more = Dictionary_ItemGetNext(list, item, &item)) {
    const char *text = nullptr;
    if (!Dictionary_ItemGetText(list, item, &text, nullptr) || text == nullptr) continue;
    WalkResult result = Walk(walk, text, depth + 1);
    if (result != WALK_ON) return result;
  }
  return WALK_ON;
}

// Follows extra references whose keys are listed in the Progress task's own taskChainParameter
// argument. With "onSuccess" in that list, the onSuccess string of each walked definition is taken
// as a further task name.
WalkResult WalkParameters(ChainWalk *walk, Dictionary *definition, int32_t depth) {
  Dictionary *names = nullptr;
  if (!Dictionary_GetList(Task_GetArgs(walk->progress->task), "taskChainParameter", &names))
    return WALK_ON;
  DictionaryItem *item = nullptr;
  for (bool more = Dictionary_GetFirstItem(names, &item); more && item != nullptr;
       more = Dictionary_ItemGetNext(names, item, &item)) {
    const char *parameter = nullptr;
    const char *target = nullptr;
    if (!Dictionary_ItemGetString(names, item, &parameter) || parameter == nullptr) continue;
    // WalkList has already followed the actions of this definition.
    if (String_EqualsIgnoreCase(parameter, "actions")) continue;
    if (!Dictionary_GetString(definition, parameter, &target) || target == nullptr) continue;
    WalkResult result = Walk(walk, target, depth + 1);
    if (result != WALK_ON) return result;
  }
  return WALK_ON;
}

// Goes depth first and enters a definition in the chain before anything it leads to: first its
// actions, then the extra parameters, last its complete target. This order decides which shares
// lie below which. If the Progress task has actions B and C, both without references, and
// completes with D, the chain is B, C, D.
WalkResult Walk(ChainWalk *walk, const char *raw_name, int32_t depth) {
  Task *task = walk->progress->task;
  // The root has depth 0, so depth 1000 is still walked and 1001 fails. Cycles are ended by the
  // walked check further down; this limit bounds the recursion for long chains, where each level
  // keeps a name buffer on the stack.
  if (depth > PROGRESSTASK_MAX_DEPTH) {
    Task_Log(task, "Task chain length exceeds maximum (%d)", PROGRESSTASK_MAX_DEPTH);
    Task_AddError(task, "Task_Error_InvalidArg");
    return WALK_FAILED;
  }
  char name[PROGRESSTASK_NAME_SIZE];
  Workflow *workflow = Task_GetWorkflow(task);
  if (workflow == nullptr || !Workflow_Expand(workflow, raw_name, name, sizeof(name)))
    String_Copy(name, raw_name, sizeof(name));
  size_t length = std::strlen(name);
  // A trailing question mark makes a reference optional: "Cleanup?" is looked up as "Cleanup" and
  // skipped if undefined, while a plain "Cleanup" would fail the walk. The test follows the
  // expansion, so an expanded value can bring the mark along. The length check covers the empty
  // name.
  bool optional = length > 0 && name[length - 1] == '?';
  if (optional) name[length - 1] = '\0';
  Dictionary *definition = nullptr;
  if (!Dictionary_GetDictionary(walk->definitions, name, &definition)) {
    if (optional) return WALK_ON;
    Task_Log(task, "Cannot find task %s", name);
    Task_AddError(task, "Task_Error_MissingArg");
    return WALK_FAILED;
  }
  // Walked before: its place in the chain is taken and what it reaches is known.
  if (Dictionary_HasKey(walk->walked, name)) return WALK_ON;
  // Marked before descending, so that a definition leading back to itself meets its own mark and
  // the recursion ends.
  Dictionary_SetBoolean(walk->walked, name, true);
  char id[33];
  String_GenerateId(id, sizeof(id), false);
  Dictionary_SetString(definition, "#progressId", id);
  Dictionary_SetString(definition, "#progressTaskName", name);
  double weight = 1;
  bool weighted = Dictionary_GetFloat64(definition, "progressWeight", &weight);
  // The Progress task itself and definitions with an explicit weight of zero or less get no share,
  // but the walk still goes through them to what they reference.
  if (!String_Equals(name, walk->own_name) && (!weighted || weight > 0))
    Dictionary_SetString(walk->chain, name, name);
  bool chain_end = false;
  // Comes after the entry in the chain, so the ending definition can keep its share. What it
  // references, and whatever callers further up had still to visit, is left out.
  if (Dictionary_GetBoolean(definition, "taskChainEnd", &chain_end) && chain_end) return WALK_END;
  WalkResult result = WalkList(walk, definition, "actions", depth);
  if (result != WALK_ON) return result;
  result = WalkParameters(walk, definition, depth);
  if (result != WALK_ON) return result;
  const char *complete = nullptr;
  if (Dictionary_GetString(definition, "complete", &complete) && complete != nullptr)
    return Walk(walk, complete, depth + 1);
  return WALK_ON;
}

// ---- Bounds ------------------------------------------------------------------------------------

// One bounds entry from a chain name's definition; false when it has no id.
bool AddEntry(ProgressTask *progress, Dictionary *definitions, const char *name,
              double *remaining, Dictionary *unweighted) {
  // The ramp settings are copied only when the definition has a progressWaitTime. Otherwise the
  // entry stores a wait time of 0, which the observers read as "no ramp".
  Dictionary *definition = nullptr;
  const char *id = nullptr;
  if (!Dictionary_GetDictionary(definitions, name, &definition) ||
      !Dictionary_GetString(definition, "progressId", &id) || id == nullptr)
    return false;
  Dictionary *entry = nullptr;
  Dictionary_SetDictionary(progress->bounds, id, nullptr, &entry);
  Dictionary_SetString(entry, "progressTaskName", name);
  double weight = -1;
  if (!Dictionary_GetFloat64(definition, "progressWeight", &weight)) weight = -1;
  Dictionary_SetFloat64(entry, "progressWeight", weight);
  double wait_time = 0;
  bool ramp = Dictionary_GetFloat64(definition, "progressWaitTime", &wait_time);
  Dictionary_SetFloat64(entry, "progressWaitTime", ramp ? wait_time : 0);
  if (ramp) {
    Dictionary_SetFloat64(entry, "progressWaitInterval",
                          EntryNumber(definition, "progressWaitInterval", 0));
    Dictionary_SetFloat64(entry, "progressWaitLimit", EntryNumber(definition, "progressWaitLimit", 1));
    bool paused = false;
    Dictionary_GetBoolean(definition, "progressWaitPaused", &paused);
    Dictionary_SetBoolean(entry, "progressWaitPaused", paused);
  }
  // A weight from 0 to 1 is taken off the whole. A missing one (-1 here) or one out of range, such
  // as 5, is listed as unweighted, and DistributeRemainder later overwrites it.
  if (weight >= 0 && weight <= 1)
    *remaining -= weight;
  else
    Dictionary_SetString(unweighted, id, name);
  Dictionary_SetString(progress->incomplete, name, id);
  return true;
}

// The remainder is shared equally among the entries without a usable weight.
void DistributeRemainder(ProgressTask *progress, Dictionary *unweighted, double remaining) {
  // With weights 0.4, none and none, 0.6 remains and the two others get 0.3 each. If the explicit
  // weights already reach 1 or more, the share is 0: the entries stay in the table, but
  // ProgressTask_Report publishes nothing for them.
  int32_t count = Dictionary_GetCount(unweighted);
  if (count == 0) return;
  double share = remaining > 0 ? remaining / count : 0;
  DictionaryItem *item = nullptr;
  for (bool more = Dictionary_GetFirstItem(unweighted, &item); more && item != nullptr;
       more = Dictionary_ItemGetNext(unweighted, item, &item)) {
    const char *id = nullptr;
    Dictionary *entry = nullptr;
    Dictionary_ItemGetKey(unweighted, item, &id);
    if (id != nullptr && Dictionary_GetDictionary(progress->bounds, id, &entry))
      Dictionary_SetFloat64(entry, "progressWeight", share);
  }
}

// False means no workflow or a failed walk. A chain name that cannot be added records an error on
// the task, yet the remaining names are still processed and the result stays true.
bool BuildBounds(ProgressTask *progress) {
  Task *task = progress->task;
  Workflow *workflow = Task_GetWorkflow(task);
  if (workflow == nullptr) return false;
  Dictionary *definitions = Workflow_GetDefinitions(workflow);
  ChainWalk walk{progress, definitions, Dictionary_Create(), Dictionary_Create(),
                 Task_GetName(task)};
  Dictionary_SetAllowDuplicates(walk.chain, false);
  Dictionary_SetAllowDuplicates(walk.walked, false);
  bool ok = Walk(&walk, Task_GetName(task), 0) != WALK_FAILED;
  if (ok) {
    if (Task_IsVerbose(task)) {
      Task_Log(task, "Task name chain:");
      Dictionary_SetPrintCallback(walk.chain, task, Task_PrintHook);
      Dictionary_Dump(walk.chain);
    }
    double remaining = 1;
    Dictionary *unweighted = Dictionary_Create();
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(walk.chain, &item); more && item != nullptr;
         more = Dictionary_ItemGetNext(walk.chain, item, &item)) {
      const char *name = nullptr;
      Dictionary_ItemGetKey(walk.chain, item, &name);
      if (name == nullptr || !AddEntry(progress, definitions, name, &remaining, unweighted)) {
        Task_Log(task, "Unknown task in chain: %s", name != nullptr ? name : "");
        Task_AddError(task, "Task_Error_InvalidArg");
      }
    }
    // Has to wait until the whole chain is entered, as the remainder is not known before.
    DistributeRemainder(progress, unweighted, remaining);
    if (Task_IsVerbose(task)) {
      Task_Log(task, "Bounds:");
      Dictionary_Dump(progress->bounds);
    }
    Dictionary_Release(&unweighted);
  }
  Dictionary_Release(&walk.chain);
  Dictionary_Release(&walk.walked);
  return ok;
}

// ---- Observers ---------------------------------------------------------------------------------

const char *ProgressIdOfStart(Dictionary *info) {
  // The arguments of the started task are read from the first item of info. The result is null
  // when info, that child or the id is absent.
  DictionaryItem *item = nullptr;
  Dictionary *args = nullptr;
  const char *id = nullptr;
  if (info == nullptr || !Dictionary_GetFirstItem(info, &item) || item == nullptr) return nullptr;
  if (!Dictionary_ItemGetChild(info, item, &args) || args == nullptr) return nullptr;
  if (!Dictionary_GetString(args, "progressId", &id)) return nullptr;
  return id;
}

// Ties a running instance to its bounds entry. The id is tested before IsOurs, so starts without a
// known id cost no workflow lookup. If the same definition runs again under another instance id,
// progressTask names the newer instance and both ids lead to the same entry.
bool OnAnyTaskStart(void *user, const char *, const char *, const char *sender, Dictionary *info) {
  ProgressTask *progress = TaskLib_As<ProgressTask>(user, PROGRESSTASK_CLASS_ID);
  const char *id = ProgressIdOfStart(info);
  Dictionary *entry = nullptr;
  if (id == nullptr || id[0] == '\0' || !Dictionary_GetDictionary(progress->bounds, id, &entry))
    return true;
  if (!IsOurs(progress, sender)) return true;
  Dictionary_SetString(entry, "progressTask", sender);
  progress->tracked->ids[sender] = id;
  // An entry without a share is tracked all the same, so that its end and completion are handled,
  // but it has no range to report in.
  if (EntryNumber(entry, "progressWeight", -1) <= 0) return true;
  if (EntryNumber(entry, "progressWaitTime", 0) > 0) {
    // Counting from now puts the first step a full interval after the start. A missing or
    // non-positive interval becomes one second, which also keeps the division in OnRampStep valid.
    // These pacing fields exist once per Progress task, so a ramp that starts sets them for any
    // other ramp too.
    progress->last_tick = Now();
    double interval = EntryNumber(entry, "progressWaitInterval", 0);
    progress->wait_interval = interval > 0 ? interval : 1;
    bool paused = false;
    Dictionary_GetBoolean(entry, "progressWaitPaused", &paused);
    progress->paused = paused;
    NotificationCenter_AddProcessObserver(sender, progress, OnRampStep);
    return true;
  }
  DictionaryItem *first = nullptr;
  const char *first_id = nullptr;
  // The first entry of the chain alone announces itself with 0, which opens the overall figure;
  // later ones wait for a status report, or for their end.
  if (Dictionary_GetFirstItem(progress->bounds, &first) && first != nullptr &&
      Dictionary_ItemGetKey(progress->bounds, first, &first_id) && String_Equals(first_id, id))
    ProgressTask_Report(progress, id, 0, nullptr);
  return true;
}

// Moves a simulated ramp on by one fixed step per interval. With a limit of 0.9, a wait time of 30
// and an interval of 2 there are 15 steps of 0.06. A late call makes one step and does not catch
// up, so delays stretch the ramp.
bool OnRampStep(void *user, const char *, const char *, const char *sender, Dictionary *) {
  ProgressTask *progress = TaskLib_As<ProgressTask>(user, PROGRESSTASK_CLASS_ID);
  double now = Now();
  // A pause leaves last_tick alone, so the first call after it may step at once, though by a
  // single step.
  if (progress->paused || now - progress->last_tick < progress->wait_interval) return true;
  progress->last_tick = now;
  const char *id = nullptr;
  Dictionary *entry = EntryOfTask(progress, sender, &id);
  if (entry == nullptr || !IsOurs(progress, sender)) return true;
  double wait_time = EntryNumber(entry, "progressWaitTime", 0);
  double limit = EntryNumber(entry, "progressWaitLimit", 1);
  double percent = EntryNumber(entry, "percent", 0);
  if (percent < 0) percent = 0;
  // The position is the percent that ProgressTask_Report stored at the previous step. At the limit
  // the ramp stops observing, and the figure rests there until the task ends.
  if (percent >= limit || wait_time <= 0) {
    NotificationCenter_RemoveProcessObserver(sender, progress, OnRampStep);
    return true;
  }
  percent += limit / (wait_time / progress->wait_interval);
  ProgressTask_Report(progress, id, percent < 1 ? percent : 1, nullptr);
  return true;
}

// Runs before every other observer, so that a tracked task's status report
// carries the overall figure when the others receive it.
bool OnAnyNotification(void *user, const char *type, const char *notification, const char *sender,
                       Dictionary *info) {
  // These tests precede any lookup because the observer is registered without a type or name and
  // so sees unrelated notifications too.
  if (info == nullptr || !String_Equals(type, "Task") || !String_Equals(notification, "Status"))
    return true;
  ProgressTask *progress = TaskLib_As<ProgressTask>(user, PROGRESSTASK_CLASS_ID);
  const char *id = nullptr;
  Dictionary *entry = EntryOfTask(progress, sender, &id);
  double fraction = 0;
  // A report that already has an overall figure is left alone. This also stops the reports that
  // ProgressTask_Report fires under a tracked task's id from being processed again here.
  if (entry == nullptr || Dictionary_HasKey(info, "overallProgress") ||
      !Dictionary_GetFloat64(info, "progress", &fraction) || !IsOurs(progress, sender))
    return true;
  // The ramp supplies the figure for such an entry, and the task's own fraction would make it
  // jump.
  if (EntryNumber(entry, "progressWaitTime", 0) > 0) return true;
  ProgressTask_Report(progress, id, fraction, info);
  return true;
}

// The tracked mapping stays in place, because OnAnyTaskComplete finds the entry through the same
// sender. A successful end fills the share; after any other end the figure stays where the last
// report put it.
bool OnAnyTaskEnd(void *user, const char *, const char *, const char *sender, Dictionary *info) {
  ProgressTask *progress = TaskLib_As<ProgressTask>(user, PROGRESSTASK_CLASS_ID);
  const char *id = nullptr;
  Dictionary *entry = EntryOfTask(progress, sender, &id);
  if (entry == nullptr || !IsOurs(progress, sender)) return true;
  if (EntryNumber(entry, "progressWaitTime", 0) > 0)
    NotificationCenter_RemoveProcessObserver(sender, progress, OnRampStep);
  const char *name = nullptr;
  if (Dictionary_GetString(entry, "progressTaskName", &name) && name != nullptr)
    Dictionary_Remove(progress->incomplete, name);
  bool successful = false;
  if (info != nullptr && Dictionary_GetBoolean(info, "successful", &successful) && successful)
    ProgressTask_Report(progress, id, 1, nullptr);
  return true;
}

// A later run of the workflow starts with fresh ids.
bool OnAnyTaskComplete(void *user, const char *, const char *, const char *sender, Dictionary *) {
  ProgressTask *progress = TaskLib_As<ProgressTask>(user, PROGRESSTASK_CLASS_ID);
  const char *id = nullptr;
  Dictionary *entry = EntryOfTask(progress, sender, &id);
  if (entry == nullptr || !IsOurs(progress, sender)) return true;
  const char *name = nullptr;
  Dictionary *definition = nullptr;
  // Not null here, as IsOurs has just required a workflow.
  Workflow *workflow = Task_GetWorkflow(progress->task);
  if (Dictionary_GetString(entry, "progressTaskName", &name) && name != nullptr &&
      Dictionary_GetDictionary(Workflow_GetDefinitions(workflow), name, &definition)) {
    Dictionary_Remove(definition, "progressId");
    Dictionary_Remove(definition, "progressTaskName");
  }
  return true;
}

// Affects ramps only; status reports still pass while paused. The next ramp to start sets the flag
// anew from its progressWaitPaused.
bool OnTogglePause(void *user, const char *, const char *, const char *, Dictionary *) {
  ProgressTask *progress = TaskLib_As<ProgressTask>(user, PROGRESSTASK_CLASS_ID);
  progress->paused = !progress->paused;
  return true;
}

struct ProgressObserver {
  const char *type;
  const char *notification;
  NotificationObserverCallback fn;
};
// Creation and deletion both loop over this table, so a row added here is registered and removed
// alike.
const ProgressObserver kEveryTask[] = {
    {"Task", "Start", OnAnyTaskStart},
    {"Task", "End", OnAnyTaskEnd},
    {"Task", "Complete", OnAnyTaskComplete},
};

} // namespace

void ProgressTask_SetClock(double (*now)()) { g_progress.now = now; }

// The observers are attached at creation, before any start, and find an empty bounds table until
// then. ProgressTask_Delete has to undo each registration made here.
void *ProgressTask_Create(Task *task) {
  ProgressTask *progress = TASKLIB_CREATE(ProgressTask, PROGRESSTASK_CLASS_ID, ProgressTask_Delete,
                                          task, ProgressTask_OnTaskStart);
  progress->bounds = Dictionary_Create();
  Dictionary_SetAllowDuplicates(progress->bounds, false);
  Dictionary_SetPrintCallback(progress->bounds, task, Task_PrintHook);
  progress->incomplete = Dictionary_Create();
  Dictionary_SetAllowDuplicates(progress->incomplete, false);
  progress->tracked = new ProgressTrackedMap();
  progress->max_percentage = 100.0;
  Task_GetArgNumber(task, "maxPercentage", &progress->max_percentage);
  progress->wait_interval = 1;
  for (const ProgressObserver &observer : kEveryTask)
    NotificationCenter_AddObserver(observer.type, observer.notification, progress, observer.fn);
  NotificationCenter_AddObserverFirst(nullptr, nullptr, progress, OnAnyNotification);
  NotificationCenter_AddInstanceObserver("Progress", "TogglePause", progress->header.InstanceId,
                                         progress, OnTogglePause);
  progress->queue = QueueTask_CreateForTask(task);
  return progress;
}

// handler_address is the address of the pointer to the task structure. Observers are removed
// first, since they receive that structure as their user pointer. The tracked map must outlive the
// loop over the ramps, and the handler itself goes last.
void ProgressTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  ProgressTask *progress = *static_cast<ProgressTask **>(handler_address);
  CHECK_PROGRESS(progress);
  for (const ProgressObserver &observer : kEveryTask)
    NotificationCenter_RemoveObserver(observer.type, observer.notification, progress, observer.fn);
  NotificationCenter_RemoveObserver(nullptr, nullptr, progress, OnAnyNotification);
  NotificationCenter_RemoveInstanceObserver("Progress", "TogglePause", progress->header.InstanceId,
                                            progress, OnTogglePause);
  // Ramps still running stop with us.
  for (const auto &tracked : progress->tracked->ids)
    NotificationCenter_RemoveProcessObserver(tracked.first.c_str(), progress, OnRampStep);
  delete progress->tracked;
  QueueTask_Release(&progress->queue);
  Dictionary_Release(&progress->bounds);
  Dictionary_Release(&progress->incomplete);
  TaskLib_DeleteHandler(handler_address, PROGRESSTASK_CLASS_ID, ProgressTask_OnTaskStart);
}

// The tables are emptied so that a repeated start does not mix with the previous run. Bounds are
// built before the actions are loaded, because a started task is matched by an id that has to be
// in the table. If the build fails, the task completes without running an action.
bool ProgressTask_OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
  ProgressTask *progress = TaskLib_As<ProgressTask>(user, PROGRESSTASK_CLASS_ID);
  Dictionary_Clear(progress->incomplete);
  Dictionary_Clear(progress->bounds);
  progress->tracked->ids.clear();
  if (!BuildBounds(progress)) return Task_Complete(progress->task, nullptr);
  QueueTask_LoadActions(progress->queue);
  return QueueTask_Start(progress->queue);
}

// One pass in chain order: weights add to lower until id is met, and to total throughout. With
// 0.2, 0.5 and 0.3, the second entry yields lower 0.2, upper 0.7 and total 1. For an unknown id
// the result is false and both limits are 0, while total still holds the sum.
bool ProgressTask_GetRange(ProgressTask *progress, const char *id, double *lower, double *upper,
                           double *total) {
  CHECK_PROGRESS(progress);
  KVT_CHECK_POINTER(id);
  *lower = 0;
  *upper = 0;
  *total = 0;
  bool found = false;
  DictionaryItem *item = nullptr;
  for (bool more = Dictionary_GetFirstItem(progress->bounds, &item); more && item != nullptr;
       more = Dictionary_ItemGetNext(progress->bounds, item, &item)) {
    Dictionary *entry = nullptr;
    const char *key = nullptr;
    if (!Dictionary_ItemGetChild(progress->bounds, item, &entry)) continue;
    Dictionary_ItemGetKey(progress->bounds, item, &key);
    double weight = EntryNumber(entry, "progressWeight", -1);
    if (weight < 0) continue;
    if (key != nullptr && String_Equals(key, id)) {
      found = true;
      *upper = *lower + weight;
    } else if (!found) {
      *lower += weight;
    }
    *total += weight;
  }
  if (!found) *lower = 0;
  // ProgressTask_Report divides by the total.
  if (*total == 0) *total = 1;
  return found;
}

bool ProgressTask_Report(ProgressTask *progress, const char *id, double fraction,
                         Dictionary *info) {
  CHECK_PROGRESS(progress);
  KVT_CHECK_POINTER(id);
  Task *task = progress->task;
  Dictionary *entry = nullptr;
  if (!Dictionary_GetDictionary(progress->bounds, id, &entry)) return false;
  if (fraction > 1) fraction = 1; // tasks report at most 1; more counts as done
  const char *target = task->header.InstanceId;
  Dictionary_GetString(entry, "progressTask", &target);
  double percent = 0;
  // Repeating the stored fraction publishes nothing and leaves info as it came. A successful end
  // after a report of 1 is therefore silent.
  if (Dictionary_GetFloat64(entry, "percent", &percent) && percent == fraction) return true;
  // Stored before the table is merged for publishing, so that the published table includes it, and
  // before the return for an empty share, so that a ramp can still advance.
  Dictionary_SetFloat64(entry, "percent", fraction);
  double lower = 0;
  double upper = 0;
  double total = 1;
  ProgressTask_GetRange(progress, id, &lower, &upper, &total);
  if (Task_IsVerbose(task))
    Task_Log(task, "%s - Range (%.2f - %.2f / %.02f)", id, lower, upper, total);
  if (upper - lower <= 0) return true;
  double scale = progress->max_percentage / 100.0;
  // Indeterminate progress goes out as a plain -1, neither placed in the range nor scaled.
  double overall = fraction < 0 ? -1 : ((upper - lower) * fraction + lower) / total * scale;
  Task_Log(task, "Overall progress - %.2f", overall);
  // The scaling is done in a separate table, because the repeat check above and OnRampStep read
  // the unscaled fractions back from bounds. Negative values stay as they are.
  Dictionary *scaled = Dictionary_Create();
  Dictionary_Merge(scaled, progress->bounds, DICTIONARY_MERGE_OVERWRITE);
  DictionaryItem *item = nullptr;
  for (bool more = Dictionary_GetFirstItem(scaled, &item); more && item != nullptr;
       more = Dictionary_ItemGetNext(scaled, item, &item)) {
    Dictionary *copy = nullptr;
    double value = 0;
    if (Dictionary_ItemGetChild(scaled, item, &copy) &&
        Dictionary_GetFloat64(copy, "percent", &value) && value >= 0)
      Dictionary_SetFloat64(copy, "percent", value * scale);
  }
  // A given info belongs to the caller and is only added to; the notification it came with carries
  // the result onward. Without one, the dictionary made here is fired as a new status report and
  // released.
  Dictionary *out = info != nullptr ? info : Dictionary_Create();
  Dictionary_SetFloat64(out, "overallProgress", overall);
  Dictionary *bounds = nullptr;
  Dictionary_SetDictionary(out, "#progressBounds", nullptr, &bounds);
  Dictionary_Merge(bounds, scaled, DICTIONARY_MERGE_OVERWRITE);
  Dictionary_Release(&scaled);
  if (info == nullptr) {
    Workflow *workflow = Task_GetWorkflow(task);
    if (workflow != nullptr && Workflow_ContainsTask(workflow, target))
      Dictionary_SetBoolean(out, "isRemote", true);
    NotificationCenter_Fire("Task", "Status", target, out);
    Dictionary_Release(&out);
  }
  return true;
}
