// The workflow application's run-time services: the per-loop step, limits,
// shutdown requests, the task and workflow registries, task analytics,
// plug-in loads, macros, store settings and JWS checks, exit settings and
// expired logs.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/analytics.h"
#include "core/auth.h"
#include "core/authasync.h"
#include "core/certstorei.h"
#include "core/certstorekey.h"
#include "core/certstorelist.h"
#include "core/certstoretable.h"
#include "core/certstorethumbprint.h"
#include "core/challenge.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/executable.h"
#include "core/file.h"
#include "core/interop.h"
#include "core/ioworker.h"
#include "core/json.h"
#include "core/jws.h"
#include "core/linux/clock.h"
#include "core/linux/platform.h"
#include "core/log.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/redact.h"
#include "core/str.h"
#include "core/strw.h"
#include "core/thread.h"
#include "core/webcachestore.h"
#include "core/webget.h"
#include "core/webpool.h"
#include "core/webrequest.h"
#include "core/xcache.h"
#include "workflow/notificationep.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp-internal.h"
#include "workflow/workflowrun.h"

static const char kModule[] = "workflow/workflowapp";

namespace {

// Size of an id buffer with its terminator. ReadId accepts an id of 35 characters and refuses one
// of 36, so an id is not cut to a shorter text that could match another record.
constexpr int32_t kIdSize = 36;

WorkflowAppState &App() { return g_workflow_app; }

const char *AppId() { return g_workflow_app.header.InstanceId; }

// ---- Status --------------------------------------------------------------------

void OnStatusRemove(Dictionary *, DictionaryItem *, void *, const char *) {
  // The status observers only raise a flag, however many values change. RefreshStatus clears it
  // after sending, so a sync that touches ten values still leads to one "Status" notification.
  g_workflow_app.status_changed = true;
}
void OnStatusKey(Dictionary *, DictionaryItem *, void *, const char *, const char *) {
  g_workflow_app.status_changed = true;
}
void OnStatusValue(Dictionary *, DictionaryItem *, void *, const char *, const char *, int32_t) {
  g_workflow_app.status_changed = true;
}

// Fills the scratch dictionary rather than the published one. The prefix starts each key, so
// "local" gives "localReadBytes". The variables read and write are reused for total, rate and
// peak, so each pair has to be stored before the next call overwrites it.
void WriteMeterStatus(const char *prefix, MeterRW *rw) {
  Dictionary *s = App().status_scratch;
  std::string p(prefix);
  int64_t read = 0, write = 0;
  MeterRW_GetTotal(rw, &read, &write);
  Dictionary_SetInt64(s, (p + "ReadBytes").c_str(), read);
  Dictionary_SetInt64(s, (p + "WriteBytes").c_str(), write);
  MeterRW_GetRate(rw, &read, &write);
  Dictionary_SetInt64(s, (p + "ReadSpeed").c_str(), read);
  Dictionary_SetInt64(s, (p + "WriteSpeed").c_str(), write);
  MeterRW_GetPeakRate(rw, &read, &write);
  Dictionary_SetInt64(s, (p + "MaxReadSpeed").c_str(), read);
  Dictionary_SetInt64(s, (p + "MaxWriteSpeed").c_str(), write);
  int32_t read_limit = -1, write_limit = -1;
  MeterRW_GetLimit(rw, &read_limit, &write_limit);
  Dictionary_SetInt64(s, (p + "ReadBandwidth").c_str(), read_limit);
  Dictionary_SetInt64(s, (p + "WriteBandwidth").c_str(), write_limit);
}

void RefreshStatus(double now) {
  WorkflowAppState &app = App();
  // next_status_time starts at 0, so the first step publishes and later ones do so at most once a
  // second: after a refresh at 100.5, steps before 101.5 return here. The time passed in is
  // monotonic, so setting the system clock does not disturb the rhythm.
  if (now < app.next_status_time) return;
  WriteMeterStatus("local", app.local_meter);
  WriteMeterStatus("remote", app.remote_meter);
  // The sync carries the scratch figures into the published dictionary, whose observers set
  // status_changed on the way. The notification therefore goes out only if the sync reported a
  // change.
  Dictionary_Sync(app.status, app.status_scratch, nullptr, nullptr);
  if (app.status_changed) {
    NotificationCenter_FireAfterDelay("WorkflowApp", "Status", AppId(), 0, app.status);
    app.status_changed = false;
  }
  app.next_status_time = now + 1;
}

// ---- Info values ----

// A number of the info (JSON numbers arrive as Float64), not a text.
bool GetNumber(Dictionary *info, const char *key, int32_t *value) {
  int32_t kind = 0;
  return info != nullptr && Dictionary_GetKind(info, key, &kind) &&
         (kind == DICTIONARY_KIND_INT64 || kind == DICTIONARY_KIND_FLOAT64) &&
         Dictionary_GetInt32(info, key, value);
}

bool GetFlag(Dictionary *info, const char *key, bool *value) {
  // Only a real boolean counts: the number 1 or the text "true" gives false and leaves *value
  // untouched. Callers must test the result together with the value, because the variable may
  // still hold the answer for an earlier key, as flag in OnShutdown can.
  int32_t kind = 0;
  return info != nullptr && Dictionary_GetKind(info, key, &kind) &&
         kind == DICTIONARY_KIND_BOOLEAN && Dictionary_GetBoolean(info, key, value);
}

// ---- Limits ----------------------------------------------------------------------

bool SetOneLimit(MeterRW *rw, bool read, int32_t value) {
  if (rw == nullptr) return false;
  // The meter takes both limits in one call, so the current pair is read first and one half
  // replaced. With limits 500 and 200, setting the read side to 100 writes 100 and 200; without
  // the read the other direction would lose its limit.
  int32_t read_limit = -1, write_limit = -1;
  MeterRW_GetLimit(rw, &read_limit, &write_limit);
  if (read)
    read_limit = value;
  else
    write_limit = value;
  return MeterRW_SetLimit(rw, read_limit, write_limit);
}

void ApplyLimitInfo(MeterRW *rw, Dictionary *info) {
  int32_t value = 0;
  // Each key is optional. One that is missing or not a number leaves its direction alone, so a
  // notification can change a single limit.
  if (GetNumber(info, "readBandwidth", &value)) SetOneLimit(rw, true, value);
  if (GetNumber(info, "writeBandwidth", &value)) SetOneLimit(rw, false, value);
}

bool OnLocalLimit(void *, const char *, const char *, const char *, Dictionary *info) {
  ApplyLimitInfo(App().local_meter, info);
  return true;
}

bool OnRemoteLimit(void *, const char *, const char *, const char *, Dictionary *info) {
  ApplyLimitInfo(App().remote_meter, info);
  return true;
}

// ---- Shutdown ----------------------------------------------------------------------

// Waits until no task but "global" ones runs, then repeats the request forced.
bool OnPendingShutdown(void *, const char *, const char *, const char *sender, Dictionary *) {
  WorkflowAppState &app = App();
  // Returning here leaves the observer registered and the request pending, so a later notification
  // gets another chance once the last active task has ended.
  if (app.pending_shutdown == nullptr || WorkflowApp_HasActiveTasks()) return true;
  Dictionary *info = app.pending_shutdown;
  // The request leaves the state and the observer is removed before anything is fired, so a
  // handler that runs during the repeat finds nothing pending and cannot start it a second time.
  // From here the local pointer owns the dictionary.
  app.pending_shutdown = nullptr;
  NotificationCenter_RemoveProcessObserver(sender, &g_workflow_app, OnPendingShutdown);
  Dictionary_SetBoolean(info, "force", true);
  NotificationCenter_Fire("WorkflowApp", "Shutdown", sender, info);
  Dictionary_Release(&info);
  return true;
}

bool OnShutdown(void *, const char *, const char *, const char *sender, Dictionary *info) {
  WorkflowAppState &app = App();
  // While the flag stays set, later requests end here, and so does the forced repeat from
  // OnPendingShutdown: that one is meant for the other observers of "Shutdown". An exit code in a
  // later request is therefore not taken over.
  if (app.shutting_down) return true;
  app.shutting_down = true;
  bool flag = false;
  if (app.worker) {
    if (GetFlag(info, "isRemote", &flag) && flag) {
      KVT_LOG(LOG_DEBUG, 0, "Ignoring shutdown notification from remote process");
      return true;
    }
    if (!GetFlag(info, "canRemote", &flag) || flag) {
      KVT_LOG(LOG_DEBUG, 0, "Ignoring shutdown notification locally, forwarding to remote process");
      return true;
    }
  }
  int32_t code = 0;
  if (GetNumber(info, "exitCode", &code)) Core_SetExitCode(code);
  // A forced request has nothing to wait for, so no pending copy is made. Without "force" the
  // request is kept until the active tasks are done.
  if (GetFlag(info, "force", &flag) && flag) return true;
  if (sender == nullptr || app.pending_shutdown != nullptr) return true;
  // The request has to outlive this call, so it is copied instead of keeping the info pointer. A
  // null info gives an empty dictionary, to which OnPendingShutdown later adds "force".
  app.pending_shutdown = Dictionary_Create();
  if (info != nullptr) Dictionary_Merge(app.pending_shutdown, info, DICTIONARY_MERGE_OVERWRITE);
  NotificationCenter_AddProcessObserver(sender, &g_workflow_app, OnPendingShutdown);
  return true;
}

// ---- Registries ------------------------------------------------------------------------

} // namespace

// A workflow's started tasks, in order (each start, repeats included). The
// ids are kept in blocks of the workflow's own, and the task index looks them
// up there: a start copies its id once, and an ended event drops its tasks
// with a few blocks instead of a string per task.
struct RegisteredWorkflow {
  static constexpr size_t kBlockSize = 4096;
  std::string id;
  std::vector<std::unique_ptr<char[]>> blocks;
  size_t block_size = 0; // of the last block
  size_t block_used = 0;
  std::vector<const char *> tasks;

  // Returns a terminated copy that keeps its address until the record is deleted: a block is not
  // resized, and a growing vector moves only the pointers to the blocks. With 4080 bytes used, a
  // 35-character id needs 36, so it opens a new block and the last 16 bytes stay empty. A text of
  // 4096 characters or more gets a block of exactly the size it needs.
  const char *Keep(std::string_view text) {
    size_t need = text.size() + 1;
    if (block_size - block_used < need) {
      block_size = need > kBlockSize ? need : kBlockSize;
      block_used = 0;
      blocks.emplace_back(new char[block_size]);
    }
    char *at = blocks.back().get() + block_used;
    std::memcpy(at, text.data(), text.size());
    at[text.size()] = '\0';
    block_used += need;
    return at;
  }
};

// Task id -> its workflow: open addressing over slots of the id's hash, the
// id's text (kept by a workflow) and the workflow. An ended event drops
// every task it started, so a removal should cost one slot line: no node to
// find the one before of, no block to free.
class TaskIndex {
public:
  RegisteredWorkflow *Find(std::string_view id) const {
    // An index without entries may have no slots at all, and Probe would then index an empty
    // vector with a mask of all ones. The count has to be tested first.
    if (count_ == 0) return nullptr;
    const Slot &slot = slots_[Probe(id, HashOf(id))];
    return slot.hash != 0 ? slot.workflow : nullptr;
  }
  // Maps id to workflow. An id already mapped keeps the text it was first
  // mapped with: whoever kept that text removes the id before it goes.
  void Put(const char *id, RegisteredWorkflow *workflow) {
    // Growing comes before the probe because it moves the slots and would leave the reference
    // below dangling. It also keeps a quarter of the slots free, so that Probe always meets a free
    // one and ends. The first Put creates 1024 slots; these take 768 ids, and the next Put doubles
    // them to 2048.
    if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
    std::string_view text(id);
    uint64_t hash = HashOf(text);
    Slot &slot = slots_[Probe(text, hash)];
    if (slot.hash == 0) {
      slot.hash = hash;
      slot.id = id;
      count_++;
    }
    slot.workflow = workflow;
  }
  void Erase(std::string_view id) {
    if (count_ == 0) return;
    size_t mask = slots_.size() - 1;
    size_t hole = Probe(id, HashOf(id));
    if (slots_[hole].hash == 0) return;
    // Backward shift: each later slot of the run moves into the hole unless
    // its home lies cyclically after the hole, so no probe meets a gap.
    for (size_t at = (hole + 1) & mask; slots_[at].hash != 0; at = (at + 1) & mask) {
      size_t home = slots_[at].hash & mask;
      // Compares the entry's distance from its home with its distance from the hole, both modulo
      // the table size. With the hole at 3, an entry in slot 4 with home 3 gives 1 >= 1, moves to
      // 3 and leaves 4 as the hole. An entry in slot 5 with home 5 gives 0 >= 1 and stays, as its
      // probe does not cross slot 4. The mask keeps this right for a run that wraps to slot 0.
      if (((at - home) & mask) >= ((at - hole) & mask)) {
        slots_[hole] = slots_[at];
        hole = at;
      }
    }
    // The final hole still holds an old copy of an entry. Clearing it ends the run there and drops
    // a pointer to text that may be freed soon.
    slots_[hole] = Slot{};
    count_--;
  }
  void Clear() {
    slots_.clear();
    count_ = 0;
  }
  // Starts loading the slot where id's probe begins.
  void Prefetch(std::string_view id) const {
    if (count_ != 0) __builtin_prefetch(&slots_[HashOf(id) & (slots_.size() - 1)]);
  }

private:
  struct Slot {
    uint64_t hash = 0; // 0: free
    const char *id = nullptr;
    RegisteredWorkflow *workflow = nullptr;
  };

  static uint64_t HashOf(std::string_view id) {
    // Setting the low bit keeps a stored hash from being 0, the mark of a free slot. Raw hashes 6
    // and 7 both become 7, so equal hashes do not prove equal ids and Probe compares the texts as
    // well.
    return static_cast<uint64_t>(std::hash<std::string_view>()(id)) | 1;
  }
  // The slot holding id, or the free slot that ends its probe. The text a
  // workflow removes is most often the very text the slot holds.
  size_t Probe(std::string_view id, uint64_t hash) const {
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot &slot = slots_[i];
      if (slot.hash == 0) return i;
      if (slot.hash == hash && (slot.id == id.data() || std::string_view(slot.id) == id)) return i;
    }
  }
  void Grow() {
    // The size stays a power of two, so that masking a hash gives its home slot. Homes change with
    // the mask, so each entry is placed anew: hash 1029 has home 5 among 1024 slots and home 1029
    // among 2048. No texts are compared, because the ids already in the table are distinct.
    std::vector<Slot> old(slots_.empty() ? 1024 : slots_.size() * 2);
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (const Slot &slot : old) {
      if (slot.hash == 0) continue;
      size_t i = slot.hash & mask;
      while (slots_[i].hash != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_; // a power of two of them, at most 3/4 used
  size_t count_ = 0;
};

// Task id -> its workflow (the workflow whose start recorded it last), and
// workflow id -> its record. The index's keys are the ids the workflows
// keep: an ended workflow removes every id it kept from the index before its
// blocks go, so no key outlives its text.
struct WorkflowAppTaskRegistry {
  TaskIndex tasks;
  std::unordered_map<std::string_view, std::unique_ptr<RegisteredWorkflow>> workflows;
};

namespace {

WorkflowAppTaskRegistry *Registry() { return App().task_registry; }

// The workflow id a task started in, or NULL.
const char *TaskRegistry_Find(const char *task_id) {
  WorkflowAppTaskRegistry *registry = Registry();
  if (registry == nullptr) return nullptr;
  RegisteredWorkflow *found = registry->tasks.Find(std::string_view(task_id));
  // The text belongs to the workflow's record and goes with it in TaskRegistry_DropWorkflow. A
  // caller that needs it longer has to copy it.
  return found != nullptr ? found->id.c_str() : nullptr;
}

RegisteredWorkflow *TaskRegistry_FindWorkflow(const char *workflow_id) {
  WorkflowAppTaskRegistry *registry = Registry();
  if (registry == nullptr) return nullptr;
  auto found = registry->workflows.find(std::string_view(workflow_id));
  return found != registry->workflows.end() ? found->second.get() : nullptr;
}

void TaskRegistry_Add(const char *task_id, const char *workflow_id) {
  WorkflowAppTaskRegistry *registry = Registry();
  if (registry == nullptr) return;
  RegisteredWorkflow *workflow = TaskRegistry_FindWorkflow(workflow_id);
  if (workflow == nullptr) {
    auto made = std::make_unique<RegisteredWorkflow>();
    // The map's key is a view of this very string, so the id is set before the record is entered
    // and must not change afterwards. The raw pointer is taken first because ownership then moves
    // into the map.
    made->id = workflow_id;
    workflow = made.get();
    registry->workflows.emplace(std::string_view(workflow->id), std::move(made));
  }
  const char *kept = workflow->Keep(task_id);
  workflow->tasks.push_back(kept);
  // A task started again elsewhere now maps to the new workflow, while its key may still be the
  // older text. If T starts in A and then in B, lookups give B but the key lies in A's block.
  // Dropping A therefore erases T as well, and dropping B later finds nothing left to erase.
  registry->tasks.Put(kept, workflow);
}

void TaskRegistry_DropTask(const char *task_id) {
  WorkflowAppTaskRegistry *registry = Registry();
  // Only the index entry goes. The id stays in its workflow's list of started tasks, and erasing
  // it once more when that workflow is dropped has no effect.
  if (registry != nullptr) registry->tasks.Erase(std::string_view(task_id));
}

// Forgets every task the workflow started (wherever it ran last), then the
// workflow's own record.
void TaskRegistry_DropWorkflow(const char *workflow_id) {
  WorkflowAppTaskRegistry *registry = Registry();
  if (registry == nullptr) return;
  auto found = registry->workflows.find(std::string_view(workflow_id));
  if (found == registry->workflows.end()) return;
  // The slots lie far apart: each is loaded a few ids before its removal.
  constexpr size_t kAhead = 8;
  const std::vector<const char *> &tasks = found->second->tasks;
  for (size_t i = 0; i < tasks.size(); i++) {
    // The prefetch is a hint that changes no data. With 20 tasks, i = 0 starts loading the slot of
    // task 8 and i = 11 that of task 19; from i = 12 on nothing lies far enough ahead.
    if (i + kAhead < tasks.size()) registry->tasks.Prefetch(tasks[i + kAhead]);
    registry->tasks.Erase(std::string_view(tasks[i]));
  }
  // This has to come last: the task list and the id texts used by the loop live in the record that
  // is deleted here.
  registry->workflows.erase(found);
}

// A short id text from info, or empty.
bool ReadId(Dictionary *info, const char *key, char *out, int32_t size) {
  // The output is emptied first, so a caller that ignores the result, as OnTaskStart does for
  // "workflow", sees an empty text. A text that does not fit is refused whole rather than cut.
  out[0] = '\0';
  const char *text = nullptr;
  int32_t length = 0;
  int32_t kind = 0;
  if (info == nullptr || !Dictionary_GetKind(info, key, &kind) || kind != DICTIONARY_KIND_STRING ||
      !Dictionary_GetText(info, key, &text, &length) || text == nullptr || length >= size)
    return false;
  std::memcpy(out, text, static_cast<size_t>(length) + 1);
  return true;
}

bool OnTaskStart(void *, const char *, const char *, const char *sender, Dictionary *info) {
  WorkflowAppState &app = App();
  char name[1024];
  if (sender == nullptr || !ReadId(info, "name", name, sizeof(name))) return true;
  Dictionary_AddString(app.running_tasks, sender, name, nullptr);
  char workflow[kIdSize] = {};
  ReadId(info, "workflow", workflow, sizeof(workflow));
  // The "workflow" value may itself be the id of a registered task, and the new task is then filed
  // under that task's workflow. If T1 is registered in W1 and T2 starts with "T1", T2 goes to W1
  // as well. An unknown id is used as it stands, and a missing one files the task under the empty
  // id.
  const char *mapped = workflow[0] != '\0' ? TaskRegistry_Find(workflow) : nullptr;
  if (mapped != nullptr) String_Copy(workflow, mapped, sizeof(workflow));
  TaskRegistry_Add(sender, workflow);
  return true;
}

// Removes secrets from a copy about to be sent: header and cookie values as a
// whole, and whatever the redaction rules find in any other text.
void RedactTree(Dictionary *level, bool all) {
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(level, &item); item != nullptr;
       Dictionary_ItemGetNext(level, item, &item)) {
    const char *key = nullptr;
    Dictionary_ItemGetKey(level, item, &key);
    // The mark is handed down through containers: a text named "Accept" below "headers" is
    // replaced although its own name is not listed here. Outside such a container each name is
    // judged for itself.
    bool secret = all || (key != nullptr && (String_EqualsIgnoreCase(key, "headers") ||
                                             String_EqualsIgnoreCase(key, "cookies") ||
                                             String_EqualsIgnoreCase(key, "cookie") ||
                                             Redact_IsSecretName(key)));
    Dictionary *child = nullptr;
    if (Dictionary_ItemIsContainer(level, item) && Dictionary_ItemGetChild(level, item, &child)) {
      RedactTree(child, secret);
      continue;
    }
    if (!Dictionary_ItemIsKind(level, item, DICTIONARY_KIND_STRING)) continue;
    if (secret) {
      Dictionary_ItemSetString(level, item, kRedacted);
      continue;
    }
    const char *text = nullptr;
    int32_t length = 0;
    Dictionary_ItemGetText(level, item, &text, &length);
    if (text == nullptr) continue;
    std::string clean = Redact_Text(REDACT_TEXT, std::string_view(text, length));
    // The item is rewritten only if the redaction changed its text.
    if (clean.size() != static_cast<size_t>(length) || clean.compare(0, clean.size(), text) != 0)
      Dictionary_ItemSetString(level, item, clean.c_str());
  }
}

void AddCopy(Dictionary *event, const char *key, Dictionary *source) {
  Dictionary *copy = nullptr;
  // The key is created before the source is tested, so a null source leaves an empty dictionary in
  // the event. Merging into this new dictionary matters because RedactTree rewrites values in
  // place, and the live data must keep its real ones.
  Dictionary_SetDictionary(event, key, nullptr, &copy);
  if (copy == nullptr || source == nullptr) return;
  Dictionary_Merge(copy, source, DICTIONARY_MERGE_OVERWRITE | DICTIONARY_MERGE_SKIP_HASHED);
  RedactTree(copy, false);
}

void SendTaskAnalytics(Task *task, const char *name) {
  Dictionary *event = Dictionary_Create();
  bool cancelled = Task_IsCancelled(task);
  Dictionary_SetString(event, "taskName", name);
  Dictionary_SetFloat64(event, "elapsedTime", Task_GetElapsedTime(task));
  Dictionary_SetBoolean(event, "cancelled", cancelled);
  // A cancelled task does not count as successful, even with an error count of zero.
  Dictionary_SetBoolean(event, "successful", !cancelled && Task_GetErrorCount(task) == 0);
  Dictionary *args = Dictionary_Create();
  // The arguments are expanded in a copy, so the task keeps its own unexpanded. Expansion comes
  // before AddCopy, so that the redaction sees the final texts, including what a macro put into
  // them.
  if (Task_GetArgs(task) != nullptr) {
    Dictionary_Merge(args, Task_GetArgs(task), DICTIONARY_MERGE_OVERWRITE);
    Task_ExpandDictionary(task, args);
  }
  AddCopy(event, "arguments", args);
  Dictionary_Release(&args);
  AddCopy(event, "status", task->status); // read only: a task without status keeps none
  Workflow *workflow = Task_GetWorkflow(task);
  if (workflow != nullptr) AddCopy(event, "analytics", Workflow_GetAnalytics(workflow));
  Analytics_AddEvent(Task_GetType(task), event);
  Dictionary_Release(&event);
}

bool OnTaskComplete(void *, const char *, const char *, const char *sender, Dictionary *info) {
  WorkflowAppState &app = App();
  if (sender == nullptr) return true;
  const char *name = nullptr;
  std::string task_name;
  // The name is copied before the entry is removed, because the pointer refers to text held by the
  // dictionary. The name recorded at the start wins; the task's own name is used further down only
  // if none was recorded.
  if (Dictionary_GetString(app.running_tasks, sender, &name) && name != nullptr) task_name = name;
  Dictionary_Remove(app.running_tasks, sender);
  bool remote = false;
  if (GetFlag(info, "isRemote", &remote) && remote) return true;
  auto *task = static_cast<Task *>(Class_ConvertFromInstanceId(sender));
  // The sender is only an id, which may no longer lead to an object or may lead to one of another
  // class. The class is therefore checked before any Task function is used on it. Private tasks
  // send no analytics.
  if (task == nullptr || task->header.ClassId != TASK_CLASS_ID || Task_IsPrivate(task)) return true;
  if (task_name.empty() && Task_GetName(task) != nullptr) task_name = Task_GetName(task);
  SendTaskAnalytics(task, task_name.c_str());
  return true;
}

bool OnWorkflowRun(void *, const char *, const char *, const char *, Dictionary *info) {
  char task[kIdSize], workflow[kIdSize];
  if (!ReadId(info, "task", task, sizeof(task)) || !ReadId(info, "workflow", workflow, sizeof(workflow)))
    return true;
  // Stores the workflow's id with the task that runs it. Together with the task index this forms
  // the path outwards, from a workflow to its runner and on to the runner's workflow, which the
  // traversing queries follow.
  Dictionary_SetString(App().workflow_runners, workflow, task);
  return true;
}

bool OnEventComplete(void *, const char *, const char *, const char *, Dictionary *info) {
  WorkflowAppState &app = App();
  char name[64], workflow[kIdSize];
  if (!ReadId(info, "name", name, sizeof(name)) ||
      !ReadId(info, "workflow", workflow, sizeof(workflow)))
    return true;
  // The tasks are forgotten after each completed event, but the workflow's runner entry stays
  // until the "unload" event. A workflow with several events thus keeps its place in the nesting
  // between them. For a remote event the same id is also dropped as a task id.
  TaskRegistry_DropWorkflow(workflow);
  bool remote = false;
  if (GetFlag(info, "isRemote", &remote) && remote) TaskRegistry_DropTask(workflow);
  if (String_EqualsIgnoreCase(name, "unload")) Dictionary_Remove(app.workflow_runners, workflow);
  return true;
}

bool OnConnectionError(void *, const char *, const char *, const char *, Dictionary *info) {
  bool flag = false;
  if (GetFlag(info, "isRemote", &flag) && flag) return true;
  // Reporting has to be asked for: a missing "reportError" counts as no. The event also needs an
  // IPv4 address and a numeric port, and without either it is dropped silently.
  if (!GetFlag(info, "reportError", &flag) || !flag) return true;
  char ip[64];
  int32_t port = 0;
  uint8_t address[4];
  if (!ReadId(info, "remoteIp", ip, sizeof(ip)) || !String_ParseIPv4(ip, address, nullptr) ||
      !GetNumber(info, "remotePort", &port))
    return true;
  if (WebGet_CanReportHost(address, port)) Analytics_AddEvent("WebGetError", info);
  return true;
}

// One row of the table that WorkflowApp_CreateServices registers and WorkflowApp_DestroyServices
// removes. Since both walk the same rows, a new observer needs only a new row to be undone
// properly at shut-down.
struct ObserverEntry {
  const char *type;
  const char *notification;
  NotificationObserverCallback fn;
};

const ObserverEntry kObservers[] = {
    {"WorkflowApp", "Shutdown", OnShutdown},
    {"WorkflowApp", "LocalLimit", OnLocalLimit},
    {"WorkflowApp", "RemoteLimit", OnRemoteLimit},
    {"WebGetConnection", "Error", OnConnectionError},
    {"Task", "Start", OnTaskStart},
    {"Task", "Complete", OnTaskComplete},
    {"WorkflowRun", "Run", OnWorkflowRun},
    {"WorkflowEvent", "Complete", OnEventComplete},
};

// ---- The end point --------------------------------------------------------------------

// A worker joins the process whose end point its command line names.
bool OnEndPointRunning(void *, const char *, const char *, const char *, Dictionary *) {
  WorkflowAppState &app = App();
  char url[512];
  if (app.end_point == nullptr ||
      !CommandLine_GetOption(app.command_line.c_str(), "wfendpoint", url, sizeof(url)) ||
      url[0] == '\0')
    return true;
  // A link that cannot even be started leaves the worker nothing to serve.
  if (NotificationEndPoint_AddPeer(app.end_point, url))
    app.endpoint_peer_added = true;
  else
    app.endpoint_disconnected = true;
  return true;
}

// Together with no active run, this completes a worker's shutdown.
bool OnEndPointDisconnected(void *, const char *, const char *, const char *, Dictionary *) {
  App().endpoint_disconnected = true;
  return true;
}

void CreateEndPoint(WorkflowAppState &app) {
  app.end_point = NotificationEndPoint_Create();
  if (app.end_point == nullptr) {
    KVT_LOG(LOG_ERROR, 0, "Unable to create the notification end point");
    return;
  }
  // Both observers are in place before the end point starts, so its "Running" notification cannot
  // pass unheard. Without the "wfendpoint" option the end point is created but not started here.
  const char *id = Class_ConvertToInstanceId(app.end_point);
  NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Running", id, &g_workflow_app,
                                         OnEndPointRunning);
  NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Disconnected", id,
                                         &g_workflow_app, OnEndPointDisconnected);
  if (CommandLine_HasOption(app.command_line.c_str(), "wfendpoint"))
    NotificationEndPoint_Start(app.end_point);
}

void DestroyEndPoint(WorkflowAppState &app) {
  if (app.end_point == nullptr) return;
  // The id is obtained from the end point itself, so the observers have to be removed while the
  // object still exists.
  const char *id = Class_ConvertToInstanceId(app.end_point);
  NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Running", id, &g_workflow_app,
                                            OnEndPointRunning);
  NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Disconnected", id,
                                            &g_workflow_app, OnEndPointDisconnected);
  NotificationEndPoint_Destroy(&app.end_point);
}

// ---- Plug-ins -------------------------------------------------------------------------

void FireInterop(const char *notification, bool successful, const char *name, const char *path) {
  Dictionary *info = Dictionary_Create();
  Dictionary_SetBoolean(info, "successful", successful);
  Dictionary_SetString(info, "name", name);
  Dictionary_SetString(info, "path", path);
  NotificationCenter_Fire("Interop", notification, AppId(), info);
  Dictionary_Release(&info);
}

void OnInteropChecked(AuthenticateAsync *, void *user, bool result) {
  auto *load = static_cast<WorkflowAppInteropLoad *>(user);
  bool loaded = false;
  // Only a library whose check answered "verified" (or ran with checks off)
  // is ever mapped.
  if (result) loaded = Interop_LoadLibrary(load->path) != nullptr;
  else KVT_LOG(LOG_ERROR, 0, "Interop library not verified (%s)", load->path);
  // The notification goes out for failures too, so a listener learns the outcome of an unverified
  // library or a failed mapping. The load is not freed here: its check is still making this call,
  // and releasing it would destroy it under its caller. Setting done leaves that to ProcessLoads.
  FireInterop("Load", result && loaded, load->name, load->path);
  load->done = true;
}

void FreeLoad(WorkflowAppInteropLoad *load) {
  WorkflowAppState &app = App();
  // Each side without a neighbour moves the matching end of the list instead. For the only load in
  // the list, both first_load and last_load become null.
  if (load->previous != nullptr) load->previous->next = load->next;
  else app.first_load = load->next;
  if (load->next != nullptr) load->next->previous = load->previous;
  else app.last_load = load->previous;
  app.load_count--;
  if (load->check != nullptr) AuthenticateAsync_Release(&load->check);
  delete load;
}

void ProcessLoads() {
  for (WorkflowAppInteropLoad *load = App().first_load; load != nullptr; load = load->next) {
    if (load->done) {
      // Returning at once is necessary, because the loop would otherwise read next from the
      // deleted load. One call thus frees at most one finished load, and the loads behind it wait
      // for the next step.
      FreeLoad(load);
      return;
    }
    AuthenticateAsync_Process(load->check);
  }
}

// ---- Stores -----------------------------------------------------------------------------

// A new store list of the named stores (the "null" store for an unknown name).
CertStore *MakeStoreList(Dictionary *names) {
  CertStoreList *list = CertStoreList_Create();
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(names, &item); item != nullptr;
       Dictionary_ItemGetNext(names, item, &item)) {
    const char *name = nullptr;
    if (!Dictionary_ItemIsKind(names, item, DICTIONARY_KIND_STRING) ||
        !Dictionary_ItemGetString(names, item, &name) || name == nullptr)
      continue;
    CertStore *store = nullptr;
    Auth_GetCertStore(&store, name);
    CertStoreList_Add(list, store);
    CertStore_Release(&store);
  }
  // The caller owns the returned store and has to release it, as WorkflowApp_SetWebGetCertStores
  // does. ReplaceStore instead keeps it in its slot until the next replacement or the shut-down.
  CertStore *store = CertStoreList_GetCertStore(list);
  CertStoreList_Release(&list);
  return store;
}

void ReplaceStore(CertStore **slot, Dictionary *names) {
  // Null names leave the slot without a store, whereas an empty dictionary installs a list with no
  // members. Callers that mean "none" have to pass null.
  if (*slot != nullptr) CertStore_Release(slot);
  if (names != nullptr) *slot = MakeStoreList(names);
}

bool ReadJws(const char *text, CertStore *store) {
  if (text == nullptr) return false;
  // The parsed document is only a target for the reader and is dropped again; callers get nothing
  // but the verdict.
  JSON *json = Json_Create();
  // Checks switched off: the document is read whatever its signature says.
  bool ok = Jws_ReadJson(json, nullptr, store, text, static_cast<int32_t>(std::strlen(text)),
                         Authenticate_Enabled());
  Json_Release(&json);
  return ok;
}

// ---- Expired logs -------------------------------------------------------------------------

struct LogSweep {
  std::string prefix; // the log's name without its extension
  double cutoff;      // files modified at or before this go
};

bool SweepLogEntry(DirectoryList *, void *user, int32_t depth, const char *path) {
  auto *sweep = static_cast<LogSweep *>(user);
  // Every path returns true, so that a directory, a foreign file or one that cannot be erased does
  // not end the walk early.
  if (depth != 0 || path == nullptr) return true;
  size_t length = std::strlen(path);
  if (length == 0 || path[length - 1] == '/') return true;
  const char *base = std::strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  std::string name(base);
  // The length test keeps prefix and extension from overlapping. With the prefix "app", both
  // "app.log" and "app-2.log" match. With the prefix "a.log", the name "a.log" would pass the two
  // text tests on the same characters, but its 5 characters are fewer than the 9 required.
  if (name.size() < sweep->prefix.size() + 4 || name.compare(0, sweep->prefix.size(), sweep->prefix) != 0 ||
      name.compare(name.size() - 4, 4, ".log") != 0)
    return true;
  double modified = 0;
  uint32_t error = 0;
  if (!File_GetModifiedTime(path, &modified, &error) || modified > sweep->cutoff) return true;
  KVT_LOG(LOG_INFO, 0, "Removing expired log - %s", path);
  File_EraseFile(path, 1, &error);
  return true;
}

} // namespace

// ---- Start-up and shut-down of the services ----------------------------------------------

void WorkflowApp_CreateServices() {
  WorkflowAppState &app = App();
  app.status = Dictionary_Create();
  // Only the published dictionary is observed. The scratch one is rewritten on each refresh, and
  // observing it would raise the flag without any regard to what is published.
  Dictionary_SetRemoveObserver(app.status, nullptr, OnStatusRemove);
  Dictionary_SetKeyObserver(app.status, nullptr, OnStatusKey);
  Dictionary_SetValueObserver(app.status, nullptr, OnStatusValue);
  app.status_scratch = Dictionary_Create();
  app.macros = Dictionary_Create();
  Dictionary_SetCaseSensitive(app.macros, false);
  Dictionary_SetAllowDuplicates(app.macros, false);
  app.running_tasks = Dictionary_Create();
  Dictionary_SetAllowDuplicates(app.running_tasks, true);
  app.task_registry = new WorkflowAppTaskRegistry();
  app.workflow_runners = Dictionary_Create();
  Dictionary_SetAllowDuplicates(app.workflow_runners, false);
  app.task_types = TaskTypeList_Create();
  TaskTypeList_AddBuiltins(app.task_types);
  app.local_meter = MeterRW_Create();
  app.remote_meter = MeterRW_Create();
  for (MeterRW *rw : {app.local_meter, app.remote_meter}) {
    // Each direction of each pair gets a parent meter of its own. The local references are dropped
    // as soon as the pair has been given its parents.
    Meter *read = Meter_Create();
    Meter *write = Meter_Create();
    MeterRW_SetReadParent(rw, read);
    MeterRW_SetWriteParent(rw, write);
    Meter_Release(&read);
    Meter_Release(&write);
  }
  XCache_Install(WorkflowApp_GetXCacheStats());
  Analytics_Start();
  // The analytics meter is placed under the remote one, so the meters have to be created before
  // this point. WorkflowApp_DestroyServices undoes the link before it releases the remote meter.
  if (Analytics_GetMeterRW() != nullptr) MeterRW_SetParent(Analytics_GetMeterRW(), app.remote_meter);
  Challenge_Init(app.worker);
  CreateEndPoint(app);
  for (const ObserverEntry &entry : kObservers)
    NotificationCenter_AddObserver(entry.type, entry.notification, &g_workflow_app, entry.fn);
}

void WorkflowApp_DestroyServices() {
  WorkflowAppState &app = App();
  // With the hooks cleared first, a request submitted or removed during the teardown goes straight
  // to the WebRequest functions instead of into a hook's owner.
  app.submit_hook = nullptr;
  app.remove_hook = nullptr;
  if (app.xcache != nullptr) {
    // This has to happen while analytics still runs, ahead of Analytics_Stop below. The member is
    // tested directly because WorkflowApp_GetXCacheStats would create statistics just to tear them
    // down.
    XCache_SendAnalytics(app.xcache);
    XCache_Write(app.xcache);
  }
  // Either may have been set to none by its setter.
  if (app.interop_store != nullptr) CertStore_Release(&app.interop_store);
  if (app.datastore_store != nullptr) CertStore_Release(&app.datastore_store);
  if (WebPool_Get() != nullptr) WebPool_Clear(WebPool_Get());
  WebCacheStore_RemoveAll();
  // Waiting notifications are processed while the observers are still registered and the
  // dictionaries and the task registry they write to still exist. Moving this below their release
  // would hand the handlers null pointers.
  NotificationCenter_Process();
  if (app.end_point != nullptr) NotificationEndPoint_Stop(app.end_point);
  while (app.first_load != nullptr) FreeLoad(app.first_load);
  for (const ObserverEntry &entry : kObservers)
    NotificationCenter_RemoveObserver(entry.type, entry.notification, &g_workflow_app, entry.fn);
  if (app.pending_shutdown != nullptr) {
    NotificationCenter_RemoveProcessObserver(AppId(), &g_workflow_app, OnPendingShutdown);
    Dictionary_Release(&app.pending_shutdown);
  }
  // The runs still open let go of the end point before it goes.
  WorkflowRun_Uninit();
  DestroyEndPoint(app);
  // Undoes the link made at start-up. The analytics meter must not be left with a parent that is
  // released further down.
  if (Analytics_GetMeterRW() != nullptr) MeterRW_SetParent(Analytics_GetMeterRW(), nullptr);
  Analytics_Stop();
  XCache_Install(nullptr);
  XCache_Release(&app.xcache);
  if (app.task_types != nullptr) TaskTypeList_Release(&app.task_types);
  for (Dictionary **registry : {&app.running_tasks, &app.workflow_runners})
    Dictionary_Release(registry);
  // The index first: its keys are views of the ids the workflows keep.
  app.task_registry->tasks.Clear();
  delete app.task_registry;
  app.task_registry = nullptr;
  // The observers are taken off first, so that releasing the dictionary does not call back into
  // the state being torn down.
  Dictionary_SetRemoveObserver(app.status, nullptr, nullptr);
  Dictionary_SetKeyObserver(app.status, nullptr, nullptr);
  Dictionary_SetValueObserver(app.status, nullptr, nullptr);
  Dictionary_Release(&app.status);
  Dictionary_Release(&app.status_scratch);
  Dictionary_Release(&app.macros);
  MeterRW_Release(&app.local_meter);
  MeterRW_Release(&app.remote_meter);
  Challenge_Uninit();
}

// ---- The step ------------------------------------------------------------------------------

bool WorkflowApp_Process() {
  WorkflowAppState &app = App();
  if (!app.initialized) return true;
  RefreshStatus(Time_GetMonotonicSeconds());
  ProcessLoads();
  EventQueue_Flush(nullptr);
  IOWorker_GrowIfBusy();
  Meter_Tick();
  WebCacheStore_SweepAll(false);
  NotificationCenter_Process();
  Interop_Process();
  // The end point is stepped on each pass, even before a peer was added, so its call has to stay
  // ahead of the endpoint_peer_added test. That flag is then cleared so that a dead link counts
  // once; left set, it would raise endpoint_disconnected again after that had been handled.
  if (app.end_point != nullptr && !NotificationEndPoint_Process(app.end_point) &&
      app.endpoint_peer_added) {
    // The worker's peer is gone (never reached, or dropped): as disconnected,
    // or a worker that never got through would wait for ever.
    app.endpoint_peer_added = false;
    app.endpoint_disconnected = true;
  }
  Analytics_Tick();
  // A worker whose link went down ends once its last run has.
  if (app.endpoint_disconnected && !WorkflowApp_HasActiveWorkflowRuns()) {
    app.shutdown_complete = true;
    // The event is used up here, while shutdown_complete stays set for
    // WorkflowApp_IsShutdownComplete. As long as runs are active neither flag changes, and the
    // test is repeated on the next step.
    app.endpoint_disconnected = false;
  }
  return true;
}

bool WorkflowApp_Wait(int32_t timeout_ms) { return Thread_WaitForWake(timeout_ms); }

void *WorkflowApp_Get() { return &g_workflow_app; }

const char *WorkflowApp_GetInstanceId() { return AppId(); }

TaskTypeList *WorkflowApp_GetTaskTypeList() { return App().task_types; }

bool WorkflowApp_SetTaskTypeList(TaskTypeList *list) {
  // The new list is referenced before the old one is released, which keeps the list alive when the
  // same one is set again. Null is allowed: the getter then returns null, and the shut-down skips
  // the release.
  if (list != nullptr) Class_AddRef(list);
  TaskTypeList *old = App().task_types;
  App().task_types = list;
  if (old != nullptr) TaskTypeList_Release(&old);
  return true;
}

// ---- Meters --------------------------------------------------------------------------------

MeterRW *WorkflowApp_GetLocalMeter() { return App().local_meter; }
MeterRW *WorkflowApp_GetRemoteMeter() { return App().remote_meter; }
bool WorkflowApp_SetLocalReadBandwidth(int32_t value) { return SetOneLimit(App().local_meter, true, value); }
bool WorkflowApp_SetLocalWriteBandwidth(int32_t value) { return SetOneLimit(App().local_meter, false, value); }
bool WorkflowApp_SetRemoteReadBandwidth(int32_t value) { return SetOneLimit(App().remote_meter, true, value); }
bool WorkflowApp_SetRemoteWriteBandwidth(int32_t value) { return SetOneLimit(App().remote_meter, false, value); }
Dictionary *WorkflowApp_GetStatus() { return App().status; }

// ---- Shutdown ------------------------------------------------------------------------------

bool WorkflowApp_IsShuttingDown() { return App().shutting_down; }

bool WorkflowApp_SetShuttingDown(bool on) {
  App().shutting_down = on;
  return true;
}

// An application that is not initialized counts as shut down, so a loop that waits for this answer
// ends at once instead of waiting for a step that does nothing.
bool WorkflowApp_IsShutdownComplete() { return !App().initialized || App().shutdown_complete; }

bool WorkflowApp_HasActiveTasks() {
  Dictionary *running = App().running_tasks;
  if (running == nullptr) return false;
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(running, &item); item != nullptr;
       Dictionary_ItemGetNext(running, item, &item)) {
    // The item's value is the task's name and its key the task's id. Tasks named "global", in any
    // case of letters, do not count, so a shutdown does not wait for them: with only those running
    // the answer is false.
    const char *name = nullptr;
    if (Dictionary_ItemGetString(running, item, &name) && name != nullptr &&
        !String_EqualsIgnoreCase(name, "global"))
      return true;
  }
  return false;
}

// Workflow runs join with their own module; until then none is ever active.
bool WorkflowApp_HasActiveWorkflowRuns() {
  int32_t count = 0;
  WorkflowRun_GetActiveCount(&count);
  return count != 0;
}

// ---- Registry queries ------------------------------------------------------------------------

bool WorkflowApp_GetTaskWorkflow(const char *task_id, bool traverse, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(task_id);
  WorkflowAppState &app = App();
  const char *workflow = TaskRegistry_Find(task_id);
  if (workflow == nullptr) return false;
  // Looks outwards through the task that runs the workflow. If T1 belongs to W1, and W1 is run by
  // T0 in W0, the answer for T1 is W0 with traverse and W1 without. An outer workflow that is
  // empty or named "Global" is passed over, and the inner one is returned.
  if (traverse) {
    const char *runner = nullptr;
    char outer[kIdSize];
    // Depth-bound: a registry loop must not recurse forever.
    static thread_local int depth = 0;
    if (depth < 64 && Dictionary_GetString(app.workflow_runners, workflow, &runner) &&
        runner != nullptr) {
      depth++;
      bool found = WorkflowApp_GetTaskWorkflow(runner, true, outer, sizeof(outer));
      depth--;
      if (found && outer[0] != '\0' && !String_EqualsIgnoreCase(outer, "Global"))
        return String_Copy(buffer, outer, size) < size;
    }
  }
  // The result is false as well if the id does not fit the buffer, so false does not always mean
  // that the task is unknown.
  return String_Copy(buffer, workflow, size) < size;
}

bool WorkflowApp_IsTaskInWorkflow(const char *task_id, const char *workflow_id, bool traverse) {
  KVT_CHECK_POINTER(task_id);
  KVT_CHECK_POINTER(workflow_id);
  WorkflowAppState &app = App();
  const char *current = task_id;
  // Each step goes from a task to its workflow and from there to the task that runs it. With T1 in
  // W1, and W1 run by T0 in W0, asking for W0 succeeds in the second step, but only with traverse.
  // The limit of 64 ends the walk if the entries form a circle.
  for (int step = 0; step < 64; step++) {
    const char *workflow = TaskRegistry_Find(current);
    if (workflow == nullptr) return false;
    if (String_EqualsIgnoreCase(workflow, workflow_id)) return true;
    if (!traverse) return false;
    if (!Dictionary_GetString(app.workflow_runners, workflow, &current) || current == nullptr)
      return false;
  }
  return false;
}

bool WorkflowApp_IsWorkflowInside(const char *workflow_id, const char *outer_id) {
  KVT_CHECK_POINTER(workflow_id);
  KVT_CHECK_POINTER(outer_id);
  WorkflowAppState &app = App();
  const char *current = workflow_id;
  for (int step = 0; step < 64; step++) {
    // Comparing before stepping outwards makes a workflow count as inside itself, even if it is
    // not registered. After that each round replaces current by the workflow of its runner, until
    // the ids match or the chain ends.
    if (String_EqualsIgnoreCase(current, outer_id)) return true;
    const char *runner = nullptr;
    if (app.workflow_runners == nullptr ||
        !Dictionary_GetString(app.workflow_runners, current, &runner) || runner == nullptr ||
        (current = TaskRegistry_Find(runner)) == nullptr)
      return false;
  }
  return false;
}

bool WorkflowApp_FindLastRunWorkflow(const char *workflow_id, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(workflow_id);
  WorkflowAppState &app = App();
  RegisteredWorkflow *workflow = TaskRegistry_FindWorkflow(workflow_id);
  if (workflow == nullptr || workflow->tasks.empty()) return false;
  // Only the task started last is considered: if it ran no workflow the answer is false, even when
  // an earlier task did. The dictionary is keyed by workflow, so finding the one this task runs
  // takes a scan over its values.
  const char *task = workflow->tasks.back();
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(app.workflow_runners, &item); item != nullptr;
       Dictionary_ItemGetNext(app.workflow_runners, item, &item)) {
    const char *value = nullptr;
    if (Dictionary_ItemGetString(app.workflow_runners, item, &value) && value != nullptr &&
        std::strcmp(value, task) == 0)
      return Dictionary_ItemGetKeyCopy(app.workflow_runners, item, buffer, size);
  }
  return false;
}

// ---- Plug-ins --------------------------------------------------------------------------------

bool WorkflowApp_LoadInterop(const char *name, const char *path) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(path);
  WorkflowAppState &app = App();
  // The path must be absolute, and both texts must fit with their terminators: a name of 119
  // characters passes and one of 120 does not. The copies below therefore cannot cut a path to a
  // different file. A refusal is also announced, so listeners for "Load" get an answer.
  if (path[0] != '/' || std::strlen(path) >= sizeof(WorkflowAppInteropLoad::path) ||
      std::strlen(name) >= sizeof(WorkflowAppInteropLoad::name)) {
    KVT_LOG(LOG_ERROR, 0, "Refusing interop library path (%s)", path);
    FireInterop("Load", false, name, path);
    return false;
  }
  char version[120] = "";
  Executable_GetFileVersion(path, version, sizeof(version));
  KVT_LOG(LOG_INFO, 0, "Loading interop library (%s) (v%s)", path, version);
  auto *load = new WorkflowAppInteropLoad{};
  load->class_id = WORKFLOWAPP_INTEROP_LOAD_CLASS_ID;
  String_Copy(load->name, name, sizeof(load->name));
  String_Copy(load->path, path, sizeof(load->path));
  load->check = AuthenticateAsync_Create();
  AuthenticateAsync_SetPath(load->check, path);
  AuthenticateAsync_SetCertStore(load->check, app.interop_store);
  AuthenticateAsync_SetCompleteCallback(load->check, load, OnInteropChecked);
  // The load is linked and counted before its check starts, so a check that finishes right away
  // finds it already in the list. From here the list owns it, and FreeLoad is what deletes it.
  load->previous = app.last_load;
  if (app.last_load != nullptr) app.last_load->next = load;
  else app.first_load = load;
  app.last_load = load;
  app.load_count++;
  AuthenticateAsync_Start(load->check);
  return true;
}

bool WorkflowApp_UnloadInterop(const char *name, const char *path) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(path);
  // Whether a library was really removed is told only by the notification's "successful" value;
  // the function itself returns true either way.
  FireInterop("Unload", Interop_RemoveLibrary(path), name, path);
  return true;
}

// Drops the loads still in the list together with their checks. Libraries that are already mapped
// are not touched here; WorkflowApp_UnloadInterop removes those one at a time.
bool WorkflowApp_UnloadInteropLibraries() {
  while (App().first_load != nullptr) FreeLoad(App().first_load);
  return true;
}

int32_t WorkflowApp_GetPendingInteropCount() { return App().load_count; }

// ---- Macros ----------------------------------------------------------------------------------

namespace {
std::atomic<void (*)()> g_macro_observer{nullptr};
} // namespace

bool WorkflowApp_AddMacro(const char *name, const char *value) {
  KVT_CHECK_POINTER(name);
  if (App().macros == nullptr) return false;
  // "#name" keeps the macro out of dumps.
  bool hidden = name[0] == '#';
  // The mark is not part of the name: "#token" is stored and looked up as "token". The flag is set
  // on each call, so adding "token" later without the mark makes the same macro visible again. A
  // null value is stored as an empty text.
  const char *key = hidden ? name + 1 : name;
  if (!Dictionary_SetString(App().macros, key, value != nullptr ? value : "")) return false;
  DictionaryItem *item = nullptr;
  if (Dictionary_FindItem(App().macros, key, nullptr, &item) && item != nullptr)
    Dictionary_ItemSetHashFlag(App().macros, item, hidden);
  // The pointer is loaded once, so the test and the call use the same observer even if another
  // thread replaces it in between. It runs after the macro is stored and can already read the new
  // value.
  void (*observer)() = g_macro_observer.load();
  if (observer != nullptr) observer();
  return true;
}

void WorkflowApp_SetMacroObserver(void (*observer)()) { g_macro_observer.store(observer); }

Dictionary *WorkflowApp_GetMacros() { return App().macros; }

bool WorkflowApp_ResolveMacro(void *, const char *name, const char *arguments, char *out,
                              int32_t size) {
  KVT_CHECK_POINTER(name);
  // The built-in names are tested before the dictionary, so a macro added as "AppVersion" or
  // "RestartArguments" does not replace them. False can mean an unknown macro or a value that does
  // not fit the output.
  if (String_EqualsIgnoreCase(name, "AppVersion"))
    return String_Copy(out, WORKFLOWAPP_VERSION, size) < size;
  if (String_EqualsIgnoreCase(name, "RestartArguments"))
    return String_Copy(out, App().restart_arguments, size) < size;
  Dictionary *macros = App().macros;
  if (macros == nullptr) return false;
  if (String_EqualsIgnoreCase(name, "MacroCoalesce")) {
    if (arguments == nullptr) return false;
    const char *field = arguments;
    // Returns the first listed macro that exists: "a,b,c" with only b and c defined gives b. A
    // macro with an empty value counts as existing and ends the search. Names are not trimmed, so
    // "a, b" looks for " b" with its space. A name of 1024 characters or more is skipped.
    while (true) {
      const char *comma = std::strchr(field, ',');
      size_t length = comma != nullptr ? static_cast<size_t>(comma - field) : std::strlen(field);
      if (length < 1024) {
        std::string key(field, length);
        const char *value = nullptr;
        if (Dictionary_GetString(macros, key.c_str(), &value) && value != nullptr)
          return String_Copy(out, value, size) < size;
      }
      if (comma == nullptr) return false;
      field = comma + 1;
    }
  }
  const char *value = nullptr;
  if (!Dictionary_GetString(macros, name, &value) || value == nullptr) return false;
  return String_Copy(out, value, size) < size;
}

bool WorkflowApp_ExpandMacros(const char *text, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(buffer);
  // The expansion works in place, so text and buffer may be the same pointer, and the copy is then
  // left out. A text that does not fit is refused before anything is expanded.
  if (text != buffer && String_Copy(buffer, text, size) >= size) return false;
  return String_Expand(buffer, size, nullptr, WorkflowApp_ResolveMacro);
}

// ---- Stores and JWS --------------------------------------------------------------------------

bool WorkflowApp_SetAppCertStores(Dictionary *names) {
  CertStoreList *list = Auth_GetAppList();
  if (list == nullptr) return false;
  // The list is emptied first, so the names replace the former stores instead of adding to them.
  // The list object itself stays the same, and whoever already holds it sees the new members.
  CertStoreList_Clear(list);
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(names, &item); names != nullptr && item != nullptr;
       Dictionary_ItemGetNext(names, item, &item)) {
    const char *name = nullptr;
    if (!Dictionary_ItemIsKind(names, item, DICTIONARY_KIND_STRING) ||
        !Dictionary_ItemGetString(names, item, &name) || name == nullptr)
      continue;
    CertStore *store = nullptr;
    Auth_GetCertStore(&store, name);
    CertStoreList_Add(list, store);
    CertStore_Release(&store);
  }
  return true;
}

bool WorkflowApp_SetInteropCertStores(Dictionary *names) {
  ReplaceStore(&App().interop_store, names);
  return true;
}

bool WorkflowApp_SetDataStoreCertStores(Dictionary *names) {
  // One named store is kept itself: a list never hands out a raw key, which a
  // "keyStores" key needs to verify a data store that names no certificate.
  const char *single = nullptr;
  int32_t count = 0;
  DictionaryItem *item = nullptr;
  if (names != nullptr) Dictionary_GetFirstItem(names, &item);
  for (; item != nullptr; Dictionary_ItemGetNext(names, item, &item)) {
    const char *name = nullptr;
    if (Dictionary_ItemIsKind(names, item, DICTIONARY_KIND_STRING) &&
        Dictionary_ItemGetString(names, item, &name) && name != nullptr) {
      single = name;
      count++;
    }
  }
  // No usable name, or more than one, goes through a list; entries that are not texts are not
  // counted. Two entries of which one is a number therefore take the single-store path below.
  if (count != 1) {
    ReplaceStore(&App().datastore_store, names);
    return true;
  }
  CertStore *store = nullptr;
  // The new store is fetched before the old one is released. The reference obtained here passes to
  // the state and is not released in this function.
  Auth_GetCertStore(&store, single);
  if (App().datastore_store != nullptr) CertStore_Release(&App().datastore_store);
  App().datastore_store = store;
  return true;
}

bool WorkflowApp_SetWebGetCertStores(Dictionary *names) {
  CertStore *store = nullptr;
  // Null names select the "null" store here rather than no store at all, unlike the interop and
  // data store setters, which leave their slot empty.
  if (names != nullptr) store = MakeStoreList(names);
  else Auth_GetCertStore(&store, "null");
  bool ok = WebGet_SetServerCertStore(store);
  CertStore_Release(&store);
  return ok;
}

CertStore *WorkflowApp_GetInteropCertStore() {
  // The caller gets a reference of its own and has to release it, so the store survives a later
  // change of the setting. Null means that none is set.
  return App().interop_store != nullptr ? CertStore_AddRef(App().interop_store) : nullptr;
}

CertStore *WorkflowApp_GetDataStoreCertStore() {
  return App().datastore_store != nullptr ? CertStore_AddRef(App().datastore_store) : nullptr;
}

bool WorkflowApp_AddKeyStore(const char *name, const char *key_base64) {
  KVT_CHECK_POINTER(name);
  if (key_base64 == nullptr) return false;
  CertStoreKey *kind = CertStoreKey_Create();
  // The key is tried before anything is registered, so an invalid one leaves the table of stores
  // unchanged. The log names only the store and not the key.
  if (!CertStoreKey_SetKeyBase64(kind, key_base64)) {
    KVT_LOG(LOG_ERROR, 0, "Invalid key for key store (%s)", name);
    CertStoreKey_Release(&kind);
    return false;
  }
  CertStore *store = CertStoreKey_GetCertStore(kind);
  CertStoreKey_Release(&kind);
  bool added = Auth_AddCertStore(name, false, store);
  CertStore_Release(&store);
  return added;
}

bool WorkflowApp_AddThumbprintStore(const char *name, bool replaceable, Dictionary *thumbprints) {
  KVT_CHECK_POINTER(name);
  if (thumbprints == nullptr) return false;
  // Created with the 256 entries and 1800 s a thumbprint store keeps.
  CertStoreThumbprint *object = CertStoreThumbprint_Create();
  // The store is registered only after the thumbprints were accepted. Both failures reach the
  // release below, so the object is freed on each path.
  bool ok = CertStoreThumbprint_AddThumbprints(object, thumbprints);
  if (ok) {
    CertStore *store = CertStoreThumbprint_GetCertStore(object);
    ok = Auth_AddCertStore(name, replaceable, store);
    CertStore_Release(&store);
  }
  CertStoreThumbprint_Release(&object);
  return ok;
}

bool WorkflowApp_VerifyJws(const char *text, CertStoreTable *table, const char *names) {
  if (text == nullptr || table == nullptr) return false;
  CertStoreList *list = CertStoreList_Create();
  std::string all = names != nullptr ? names : "";
  size_t start = 0;
  bool any = false;
  // The condition includes the end of the text, so an empty list still makes one pass and a
  // trailing comma yields one empty field. Fields are trimmed of spaces and tabs and empty ones
  // skipped: " app ,, build " gives "app" and "build".
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    std::string field = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t first = field.find_first_not_of(" \t");
    size_t last = field.find_last_not_of(" \t");
    field = first == std::string::npos ? "" : field.substr(first, last - first + 1);
    if (!field.empty() && field.size() < 320) {
      any = true;
      CertStore *store = CertStoreTable_Find(table, field.c_str());
      // An unknown name is logged and stands in the list as the "null" store. It still counts as a
      // name, so a misspelled one does not lead to the "app" default below.
      if (store == nullptr) {
        KVT_LOG(LOG_ERROR, 0, "Unable to find certificate store (%s)", field.c_str());
        Auth_GetCertStore(&store, "null");
      }
      CertStoreList_Add(list, store);
      CertStore_Release(&store);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // A null text, an empty one, or one of only commas and blanks gives no name, and the "app" store
  // of the given table is used.
  if (!any) {
    CertStore *store = CertStoreTable_Find(table, "app");
    if (store == nullptr) Auth_GetCertStore(&store, "null");
    CertStoreList_Add(list, store);
    CertStore_Release(&store);
  }
  // One named store is asked itself: a list never hands out a raw key, which
  // a key store needs to verify a document that names no certificate.
  CertStore *store = nullptr;
  // Both branches produce an owned reference. It has to be taken before the list is released,
  // since the list may be what keeps its only member alive.
  if (list->count == 1) store = CertStore_AddRef(list->first->store);
  else store = CertStoreList_GetCertStore(list);
  CertStoreList_Release(&list);
  bool ok = ReadJws(text, store);
  CertStore_Release(&store);
  return ok;
}

bool WorkflowApp_VerifyAppJws(const char *text, const char *names) {
  return WorkflowApp_VerifyJws(text, Auth_Get()->stores, names);
}

bool WorkflowApp_VerifyJwsWithKey(const char *text, const char *key_base64) {
  if (text == nullptr || key_base64 == nullptr) return false;
  CertStoreKey *kind = CertStoreKey_Create();
  bool ok = CertStoreKey_SetKeyBase64(kind, key_base64);
  // The store exists only for this one check and is not entered in any table. A key that cannot be
  // read gives false without the document being looked at.
  if (ok) {
    CertStore *store = CertStoreKey_GetCertStore(kind);
    ok = ReadJws(text, store);
    CertStore_Release(&store);
  }
  CertStoreKey_Release(&kind);
  return ok;
}

// ---- Exit settings -----------------------------------------------------------------------------

bool WorkflowApp_SetRestart(bool on) { App().restart = on; return true; }
bool WorkflowApp_GetRestart() { return App().restart; }
bool WorkflowApp_SetRestartElevated(bool on) { App().restart_elevated = on; return true; }
bool WorkflowApp_GetRestartElevated() { return App().restart_elevated; }

bool WorkflowApp_SetRestartPath(const char *path) {
  KVT_CHECK_POINTER(path);
  // True only if the whole path fits with its terminator: 1023 characters pass and 1024 do not.
  return String_Copy(App().restart_path, path, sizeof(App().restart_path)) <
         static_cast<int32_t>(sizeof(App().restart_path));
}
const char *WorkflowApp_GetRestartPath() { return App().restart_path; }

bool WorkflowApp_SetRestartArguments(const char *text) {
  KVT_CHECK_POINTER(text);
  return String_Copy(App().restart_arguments, text, sizeof(App().restart_arguments)) <
         static_cast<int32_t>(sizeof(App().restart_arguments));
}
const char *WorkflowApp_GetRestartArguments() { return App().restart_arguments; }

bool WorkflowApp_AppendRestartArgument(const char *text) {
  KVT_CHECK_POINTER(text);
  std::string joined = App().restart_arguments;
  if (!joined.empty()) joined += ' ';
  joined += text;
  // The combined text is built outside the fixed buffer, so an argument that would overflow it is
  // left out whole and the earlier ones stay intact. The buffer holds 4095 characters and a
  // terminator. The result is true in both cases.
  if (joined.size() >= sizeof(App().restart_arguments)) return true;
  String_Copy(App().restart_arguments, joined.c_str(), sizeof(App().restart_arguments));
  return true;
}

bool WorkflowApp_SetImplodePath(const char *path) {
  KVT_CHECK_POINTER(path);
  return String_Copy(App().implode_path, path, sizeof(App().implode_path)) <
         static_cast<int32_t>(sizeof(App().implode_path));
}
const char *WorkflowApp_GetImplodePath() { return App().implode_path; }

bool WorkflowApp_ImplodeSelf() {
  char path[1024];
  // The path is recorded only if the running program's own file can be named and still exists;
  // otherwise an earlier setting stays as it was.
  if (!Platform_GetModuleFileName(nullptr, path, sizeof(path)) || !File_Exists(path)) return false;
  return WorkflowApp_SetImplodePath(path);
}

bool WorkflowApp_SetPreventSystemShutdown(bool on) { App().prevent_system_shutdown = on; return true; }
bool WorkflowApp_GetPreventSystemShutdown() { return App().prevent_system_shutdown; }
bool WorkflowApp_SetExitCode(int32_t code) { Core_SetExitCode(code); return true; }
int32_t WorkflowApp_GetExitCode() { return Core_GetExitCode(); }
bool WorkflowApp_SetAuthenticationEnabled(bool on) { Auth_SetEnabled(on); return true; }
bool WorkflowApp_IsAuthenticationEnabled() { return Authenticate_Enabled(); }

// ---- Expired logs ------------------------------------------------------------------------------

bool WorkflowApp_RemoveExpiredLogs() {
  // Without per-day logs there are no dated files to clear, and false tells that no sweep ran. A
  // missing or empty "maxdays" switch has the same effect, so by default nothing is erased.
  if ((Debug_Flags() & DEBUG_FLAG_PERDAY) == 0) return false;
  char text[32];
  if (!WorkflowApp_GetSwitchValue("maxdays", text, sizeof(text)) || text[0] == '\0') return false;
  char *end = nullptr;
  long long days = std::strtoll(text, &end, 0);
  // Base 0 accepts decimal, octal and hexadecimal, so "0x10" means 16 days. A text with no digits
  // leaves end at the start, and "7d" leaves it at the "d"; both are refused. The upper bound
  // keeps the number of seconds, at most 8,640,000,001, far inside a long long.
  if (end == text || *end != '\0' || days < 0 || days > 100000) {
    KVT_LOG(LOG_ERROR, 0, "Invalid maxdays (%s)", text);
    return false;
  }
  // Per-day files carry a suffix after the name the log was opened with.
  const char *log_path = Log_GetBaseFileName(Log_Get());
  if (log_path == nullptr || log_path[0] == '\0') return false;
  std::string path(log_path);
  size_t slash = path.rfind('/');
  // The directory keeps its slash: "/var/log/app.log" splits into "/var/log/" and the prefix
  // "app". A bare "app.log" is looked for in "./".
  std::string directory = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  // With maxdays 7 the cutoff lies 604801 seconds before now. The sweep is a local object that the
  // callback gets by pointer, so the walk has to end before this function returns, as it does
  // here.
  LogSweep sweep;
  sweep.prefix = dot == std::string::npos ? base : base.substr(0, dot);
  // A per-day log is written on its day, so its modification time dates it.
  sweep.cutoff = Time_GetUnixSeconds() - static_cast<double>(days * 86400 + 1);
  DirectoryList *list = DirectoryList_Create();
  // Depth 0 limits the walk to the log's own directory, so files of the same name pattern in
  // folders below it are kept. SweepLogEntry tests the depth again.
  DirectoryList_SetMaxDepth(list, 0);
  DirectoryList_SetCallback(list, &sweep, SweepLogEntry);
  DirectoryList_Walk(list, directory.c_str(), "*");
  DirectoryList_Delete(&list);
  return true;
}

// ---- Crash reports -----------------------------------------------------------------------------

bool WorkflowApp_ReportCrash(const char *format, Dictionary *info) {
  KVT_CHECK_POINTER(format);
  if (info == nullptr) return false;
  if (App().macros != nullptr) {
    // The macros are expanded in a copy, so the live ones keep their unexpanded text. Macros
    // marked with "#" are left out of the copy and so do not reach the report. The merge
    // overwrites, so a macro replaces an entry of the same name in info.
    Dictionary *copy = Dictionary_Create();
    Dictionary_Merge(copy, App().macros, DICTIONARY_MERGE_OVERWRITE | DICTIONARY_MERGE_SKIP_HASHED);
    String_ExpandDictionary(copy, nullptr, nullptr);
    Dictionary_Merge(info, copy, DICTIONARY_MERGE_OVERWRITE | DICTIONARY_MERGE_SKIP_HASHED);
    Dictionary_Release(&copy);
  }
  return Analytics_CrashDump(format, WORKFLOWAPP_VERSION, info);
}

bool WorkflowApp_OnCrashDump(const char *format, Dictionary *info) {
  KVT_CHECK_POINTER(format);
  // The report comes first because it adds the macros to info, and the analytics event below then
  // carries them as well. The result is that of the report alone.
  bool ok = WorkflowApp_ReportCrash(format, info);
  Analytics_AddEvent("CrashDump", info);
  return ok;
}

// ---- Misc --------------------------------------------------------------------------------------

double WorkflowApp_GetTime() { return Time_GetMonotonicSeconds(); }
double WorkflowApp_GetStartTime() { return App().start_time; }
// Both times come from the monotonic clock, so changing the system time does not alter the run
// time. A start time set from any other clock would make the difference meaningless.
double WorkflowApp_GetRunTime() { return Time_GetMonotonicSeconds() - App().start_time; }
const char *WorkflowApp_GetLogPath() { return Log_GetFileName(Log_Get()); }
uint32_t WorkflowApp_GetDebugFlags() { return Debug_Flags(); }
bool WorkflowApp_IsElevated() {
#if defined(KVT_TEST_HOOKS)
  // Builds with the tests only: a worker that a test's elevation command
  // started as a plain child counts as elevated, so that runs can be handed
  // to it.
  char flag[8];
  if (Platform_GetEnvironmentVariable("KVT_TEST_ELEVATED", flag, sizeof(flag)) &&
      std::strcmp(flag, "1") == 0)
    return true;
#endif
  return Platform_IsElevated();
}
bool WorkflowApp_IsWorkflowLogVerbose() { return App().workflow_verbose; }
bool WorkflowApp_SetWorkflowLogVerbose(bool on) { App().workflow_verbose = on; return true; }

// ---- Web request hooks, CDN statistics, script helpers -------------------------------------------

bool WorkflowApp_SetWebRequestHooks(WorkflowAppSubmitWebRequestFunc submit,
                                    WorkflowAppRemoveWebRequestFunc remove) {
  // The hooks come as a pair or not at all: a request handed to one submit hook has to be removed
  // through its partner, not by a plain cancel. Two nulls restore the default path.
  if ((submit == nullptr) != (remove == nullptr)) return false;
  App().submit_hook = submit;
  App().remove_hook = remove;
  return true;
}

bool WorkflowApp_SubmitWebRequest(WebRequest *request) {
  KVT_CHECK_POINTER(request);
  KVT_ASSERT(Thread_GetMainId() == Thread_GetCurrentId(), "Function not on main thread");
  // An installed hook takes the request over completely, and its answer is returned unchanged;
  // WebRequest_Submit is then not called.
  if (App().submit_hook != nullptr) return App().submit_hook(request);
  return WebRequest_Submit(request);
}

bool WorkflowApp_RemoveWebRequest(WebRequest *request) {
  KVT_CHECK_POINTER(request);
  KVT_ASSERT(Thread_GetMainId() == Thread_GetCurrentId(), "Function not on main thread");
  if (App().remove_hook != nullptr) return App().remove_hook(request);
  WebRequest_Cancel(request);
  return true;
}

XCacheStats *WorkflowApp_GetXCacheStats() {
  // Created on first use and kept in the state, which owns it: callers get the pointer without a
  // reference of their own. The start-up already calls this to install the statistics.
  if (App().xcache == nullptr) App().xcache = XCache_Create();
  return App().xcache;
}

bool WorkflowApp_PrintLine(const char *text) {
  KVT_CHECK_POINTER(text);
  size_t length = std::strlen(text);
  // Removes one trailing newline, as the text is written as a line anyway: "done\n" is passed on
  // with length 4. Further newlines before it are kept.
  if (length > 0 && text[length - 1] == '\n') length--;
  Log_WriteLine(Log_Get(), text, length);
  return true;
}

bool WorkflowApp_Entitize(const char *text, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(text);
  return StringW_EncodeNumericEntities(text, buffer, size);
}

bool WorkflowApp_Unentitize(const char *text, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(text);
  return StringW_DecodeNumericEntities(text, buffer, size);
}

void WorkflowApp_Crash() {
  Debug_Abort(kModule, __LINE__, "Crashing");
}
