/*
 * Runs a repository's refresh, check, sync or erase on a worker thread on behalf of a task, and
 * separately checks a folder's files against a metafile. For the repository, the main thread does
 * the set-up while the worker waits; the worker then loops in Step until the repository stops.
 * Requests to the repository go through the handler's own queue, and findings that concern the
 * task are posted back to the main thread. The completion callbacks turn the outcome into errors,
 * a follow-up action or the end of the task. Each handler joins its worker before freeing what
 * that worker uses.
 */
#include "workflow/repositoryt.h"

#include <cstring>

#include "base/metafile.h"
#include "base/repository.h"
#include "core/analytics.h"
#include "core/certstorei.h"
#include "core/certstorelist.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/json.h"
#include "core/jws.h"
#include "core/linux/clock.h"
#include "core/linux/platform.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/webget.h"
#include "workflow/tasklib.h"
#include "workflow/taskwebrequest.h"
#include "workflow/workert.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "workflow/repositoryt";

namespace {

// The storages fill these templates in themselves: macro expansion must
// leave them alone.
const char kKeepTemplates[] = "*.pieceFormat;*.deltaFormat";
// These tables share one index, the phase number. The names are the keys of the task's "phases"
// argument; the repository's own status calls the last phase "cleanup", as ReportStatus does.
const char *const kPhaseNames[REPOSITORYTASK_PHASE_COUNT] = {"copy", "apply", "clean"};
const char *const kWeightPaths[REPOSITORYTASK_PHASE_COUNT] = {
    "repository.copyWeight", "repository.applyWeight", "repository.cleanWeight"};
const double kDefaultWeights[REPOSITORYTASK_PHASE_COUNT] = {0.8, 0.12, 0.08};
// Seconds a run asked to stop (its task is being deleted) waits for the
// repository to wind down.
const double kStopGrace = 5;

RepositoryTask *As(void *user) {
  return TaskLib_As<RepositoryTask>(user, REPOSITORYTASK_CLASS_ID);
}

// A separate local receives the value, so a failed read cannot disturb the fallback.
bool ArgBool(Task *task, const char *key, bool fallback) {
  bool value = false;
  return Task_GetArgBool(task, key, &value) ? value : fallback;
}

double ArgNumber(Task *task, const char *key, double fallback) {
  double value = 0;
  return Task_GetArgNumber(task, key, &value) ? value : fallback;
}

// Reads the flag atomically by swapping 1 for 1: the value stays as it is, and the result is
// nonzero only if the flag was raised.
bool Flag(volatile int32_t *flag) { return Platform_CAS(flag, 1, 1) != 0; }
// Moves 0 to 1; raising a raised flag changes nothing.
void Raise(volatile int32_t *flag) { Platform_CAS(flag, 1, 0); }

const char *PlatformName(int32_t code) { return Platform_ErrorName(static_cast<uint32_t>(code)); }

// ---- Error ids (main thread) ------------------------------------------------------------

// The repository's last error, captured on the worker thread: the main
// thread never reads the repository while the worker owns it.
struct LastError {
  int32_t source;
  int32_t type;
  int32_t code;
  int32_t code_ex;
  bool stalled; // also send the analytics event
};

// Gathers the error into a plain struct that can be posted by address and size. The index the
// repository also returns is not kept.
LastError CaptureLastError(Repository *repository, bool stalled) {
  LastError error{};
  int32_t index = 0;
  Repository_GetLastError(repository, &error.source, &index, &error.type, &error.code,
                          &error.code_ex);
  error.stalled = stalled;
  return error;
}

void AddErrorIds(Task *task, const LastError &error) {
  Task_AddErrorCode(task, "Repository_ErrorSource", error.source, Repository_ErrorSourceName);
  Task_AddErrorCode(task, "Repository_ErrorType", error.type, WebGet_GetMethodName);
  // WebGet_Error is added only for a positive code. For code 964 code_ex is reported as well,
  // under the name the platform gives it.
  if (error.code > 0) Task_AddErrorCode(task, "WebGet_Error", error.code, WebGet_GetErrorName);
  if (error.code == 964) Task_AddErrorCode(task, "Platform_Error", error.code_ex, PlatformName);
}

void CopyWithoutHashed(Dictionary *event, const char *key, Dictionary *source) {
  Dictionary *copy = nullptr;
  // The entry is made before the source is checked, so a NULL source still leaves its key in the
  // event, with nothing merged in. Hashed entries are skipped in the merge.
  Dictionary_SetDictionary(event, key, nullptr, &copy);
  if (copy != nullptr && source != nullptr)
    Dictionary_Merge(copy, source, DICTIONARY_MERGE_OVERWRITE | DICTIONARY_MERGE_SKIP_HASHED);
}

void ExpandArgs(Task *task, Dictionary *dict) {
  String_ExpandDictionaryExcept(dict, kKeepTemplates, task, Task_ResolveMacro);
}

void SendStallEvent(Task *task) {
  // The arguments are expanded in a copy, so the task's own arguments keep their macros.
  Dictionary *args = Dictionary_Create();
  if (Task_GetArgs(task) != nullptr) {
    Dictionary_Merge(args, Task_GetArgs(task), DICTIONARY_MERGE_OVERWRITE);
    ExpandArgs(task, args);
  }
  Dictionary *event = Dictionary_Create();
  CopyWithoutHashed(event, "arguments", args);
  CopyWithoutHashed(event, "status", Task_GetStatus(task));
  Workflow *workflow = Task_GetWorkflow(task);
  CopyWithoutHashed(event, "analytics", workflow != nullptr ? Workflow_GetAnalytics(workflow) : nullptr);
  Analytics_AddEvent("RepositorySyncStalled", event);
  Dictionary_Release(&event);
  Dictionary_Release(&args);
}

void OnAddErrors(void *context, void *data) {
  RepositoryTask *self = As(context);
  const LastError *error = static_cast<const LastError *>(data);
  // The event may arrive after the task has ended; a completed task takes no more errors.
  if (Task_IsComplete(self->task)) return;
  AddErrorIds(self->task, *error);
  // Step polls this flag on the worker thread, where a check gives up as soon as it is raised.
  Raise(&self->has_error);
  if (error->stalled && !Task_IsPrivate(self->task)) SendStallEvent(self->task);
}

void OnClearErrors(void *context, void *) {
  RepositoryTask *self = As(context);
  if (Task_IsComplete(self->task)) return;
  // The stall is over, so its errors must go: OnComplete would otherwise count them and treat a
  // run that recovered as failed.
  Task_ClearErrors(self->task);
  Platform_CAS(&self->has_error, 0, 1);
}

// ---- Requests to the repository (task queue, worker thread) --------------------------------

void Post(RepositoryTask *self, const void *data, int32_t size, EventFunction function) {
  // The handler is the context of each posted request, and RepositoryTask_Delete cancels what is
  // left in the queue by that same pointer.
  EventQueue_Post(self->queue, self, data, size, function, kModule, __LINE__);
}

// The repository goes with the end of the run: later requests find none.
void DoShutdown(void *context, void *) {
  RepositoryTask *self = As(context);
  if (self->repository != nullptr) Repository_Shutdown(self->repository);
}

void DoSetActive(void *context, void *data) {
  RepositoryTask *self = As(context);
  if (self->repository != nullptr) Repository_SetActive(self->repository, *static_cast<bool *>(data));
}

void DoStart(void *context, void *) {
  RepositoryTask *self = As(context);
  Repository *repository = self->repository;
  // The order matters: the old state is reset and the switches are set before the action that
  // begins the work. A check refreshes with copying turned off, and an erase skips the refresh
  // altogether.
  Repository_Reset(repository);
  Repository_SetCopyEnabled(repository, !self->check);
  Repository_SetActive(repository, true);
  if (self->erase) Repository_SetErase(repository, true);
  else Repository_SetRefresh(repository, true);
}

void DoSync(void *context, void *data) {
  RepositoryTask *self = As(context);
  bool repair = *static_cast<bool *>(data);
  // A repair works without deltas and without the catalog mask; an ordinary sync uses both.
  Repository_SetUseDelta(self->repository, !repair);
  Repository_SetUseCatalogMask(self->repository, !repair);
  Repository_SetSync(self->repository, true);
}

// ---- Notifications (main thread) -----------------------------------------------------------

bool OnPause(void *user, const char *, const char *, const char *, Dictionary *) {
  bool on = false;
  // Only a request: the worker applies it when it next runs its queue. The same function serves
  // the task's "Pause" and the repository's.
  Post(As(user), &on, sizeof(on), DoSetActive);
  return true;
}

bool OnResume(void *user, const char *, const char *, const char *, Dictionary *) {
  bool on = true;
  Post(As(user), &on, sizeof(on), DoSetActive);
  return true;
}

bool OnRepositoryStatus(void *user, const char *, const char *, const char *, Dictionary *info) {
  RepositoryTask *self = As(user);
  // Status is queued by the worker, so one can still arrive after the task has completed; it is
  // then dropped.
  if (info != nullptr && !Task_IsComplete(self->task)) Task_ReportStatus(self->task, info);
  return true;
}

struct Hook {
  const char *type;
  const char *notification;
  bool own; // sender is the repository, else the task
  NotificationObserverCallback fn;
};
const Hook kHooks[] = {
    {"Task", "Pause", false, OnPause},         {"Task", "Resume", false, OnResume},
    {"Repository", "Pause", true, OnPause},    {"Repository", "Resume", true, OnResume},
    {"Repository", "Status", true, OnRepositoryStatus},
};

void Observe(RepositoryTask *self, bool on) {
  // The flag makes a repeated call harmless, so observers are neither added twice nor removed
  // twice.
  if (self->observing == on) return;
  self->observing = on;
  for (const Hook &hook : kHooks) {
    const char *instance = hook.own ? self->repository_id : self->task->header.InstanceId;
    if (on)
      NotificationCenter_AddInstanceObserver(hook.type, hook.notification, instance, self, hook.fn);
    else
      NotificationCenter_RemoveInstanceObserver(hook.type, hook.notification, instance, self,
                                                hook.fn);
  }
}

// Fired from the worker thread: queued, so that the worker never waits for
// the main thread (which may be waiting for the worker).
void FireRepository(RepositoryTask *self, const char *notification, Dictionary *info) {
  NotificationCenter_FireAfterDelay("Repository", notification, self->repository_id, 0, info);
}

void FireCheckFlag(RepositoryTask *self, const char *notification, bool check) {
  Dictionary *info = Dictionary_Create();
  // Listeners can tell from this whether the news comes from a check or from a run that goes on to
  // sync.
  Dictionary_SetBoolean(info, "check", check);
  FireRepository(self, notification, info);
  Dictionary_Release(&info);
}

// ---- Status (worker thread) --------------------------------------------------------------------

void MarkChanged(RepositoryTask *self) { self->status_changed = true; }
void OnMirrorRemove(Dictionary *, DictionaryItem *, void *user, const char *) {
  MarkChanged(static_cast<RepositoryTask *>(user));
}
void OnMirrorKey(Dictionary *, DictionaryItem *, void *user, const char *, const char *) {
  MarkChanged(static_cast<RepositoryTask *>(user));
}
void OnMirrorValue(Dictionary *, DictionaryItem *, void *user, const char *, const char *, int32_t) {
  MarkChanged(static_cast<RepositoryTask *>(user));
}

// While this is on, a removed, added or altered entry in the mirror sets status_changed, which is
// how ReportStatus learns whether Dictionary_Sync did anything. OnRun turns it on before the loop
// and off before the repository is released.
void WatchMirror(RepositoryTask *self, bool on) {
  Dictionary_SetRemoveObserver(self->mirror, on ? self : nullptr, on ? OnMirrorRemove : nullptr);
  Dictionary_SetKeyObserver(self->mirror, on ? self : nullptr, on ? OnMirrorKey : nullptr);
  Dictionary_SetValueObserver(self->mirror, on ? self : nullptr, on ? OnMirrorValue : nullptr);
}

// Returns the fallback when the status holds no dictionary for the phase.
double PhaseNumber(Dictionary *status, const char *phase, const char *key, double fallback) {
  Dictionary *child = nullptr;
  double value = fallback;
  if (Dictionary_GetDictionary(status, phase, &child) && child != nullptr)
    Dictionary_GetFloat64(child, key, &value);
  return value;
}

struct PhaseRead {
  double done = 0;
  const char *text = nullptr;
  const char *bytes_from = nullptr; // the status' phase dictionary of the last phase read
  const char *time_from = nullptr;
};

// Adds one phase's share: its whole weight when complete, else its progress
// while its state bit is set.
void ReadPhase(RepositoryTask *self, PhaseRead *read, int32_t phase, bool complete, bool running,
               const char *key, bool bytes) {
  // With the default weights, a complete copy adds 0.8 and an apply phase at half adds 0.5 * 0.12
  // = 0.06, so done is 0.86.
  if (complete) {
    read->done += self->weight[phase];
    return;
  }
  if (!running) return;
  read->done += PhaseNumber(self->scratch, key, "progress", 0) * self->weight[phase];
  // Phases are read in running order and the last running one wins. One without a text of its own
  // leaves the previous phase's text in place.
  if (self->phase_status[phase][0] != '\0') read->text = self->phase_status[phase];
  // A phase without byte counts resets this, so that the byte totals drop to 0 rather than repeat
  // those of an earlier phase.
  read->bytes_from = bytes ? key : nullptr;
  read->time_from = key;
}

void ReportStatus(RepositoryTask *self, bool final) {
  double now = Time_GetMonotonicSeconds();
  // At most one report a second, except for the final one, which is not held back. OnSetup sets
  // the time to now, so the first pass reports at once.
  if (!final && now < self->next_status_time) return;
  self->next_status_time = now + 1;
  Repository *repository = self->repository;
  Dictionary *scratch = self->scratch;
  Dictionary_SetString(scratch, "task", self->task->header.InstanceId);
  Repository_GetStatus(repository, scratch);
  uint32_t flags = Repository_GetStateFlags(repository);
  // Only phases that this run has are counted, so the weights need not add up to 1. Without an
  // apply phase but with a clean one the total is 0.8 + 0.08 = 0.88, and a copy at half gives 0.4
  // / 0.88, about 0.45. An erase counts the clean weight alone.
  double total = self->weight[REPOSITORYTASK_PHASE_CLEAN];
  bool clean = self->erase || Repository_HasCleanPhase(repository);
  if (!self->erase) {
    total = self->weight[REPOSITORYTASK_PHASE_COPY];
    if (Repository_HasApplyPhase(repository)) total += self->weight[REPOSITORYTASK_PHASE_APPLY];
    if (clean) total += self->weight[REPOSITORYTASK_PHASE_CLEAN];
  }
  PhaseRead read;
  if (!self->erase) {
    ReadPhase(self, &read, REPOSITORYTASK_PHASE_COPY, Repository_IsCopyComplete(repository),
              (flags & REPOSITORY_STATEFLAG_COPY) != 0, "copy", true);
    if (Repository_HasApplyPhase(repository))
      ReadPhase(self, &read, REPOSITORYTASK_PHASE_APPLY, Repository_IsApplyComplete(repository),
                (flags & REPOSITORY_STATEFLAG_APPLY) != 0, "apply", true);
  }
  if (clean)
    ReadPhase(self, &read, REPOSITORYTASK_PHASE_CLEAN, Repository_IsCleanComplete(repository),
              (flags & (REPOSITORY_STATEFLAG_LOCALCLEAN | REPOSITORY_STATEFLAG_PENDINGCLEAN)) != 0,
              "cleanup", false);
  // A text from the task's "phases" argument replaces the repository's own.
  if (read.text != nullptr) Dictionary_SetString(scratch, "status", read.text);
  double progress = 0;
  // Only the final report of a run that was not cancelled shows 1. Until then the value is held at
  // 0.99, and a cancelled run keeps its measured share to the end.
  if (final && !Task_IsCancelled(self->task)) progress = 1;
  // With every counted weight at 0 the work done cannot be weighed: 0
  // until the final report.
  else if (total > 0) progress = read.done / total < 0.99 ? read.done / total : 0.99;
  if (progress < 0) progress = 0;
  auto bytes = [&](const char *key) {
    return read.bytes_from != nullptr ? PhaseNumber(scratch, read.bytes_from, key, 0) : 0.0;
  };
  // With no phase running the remaining time is -1, which keeps it apart from a phase that reports
  // 0.
  double remaining_time =
      read.time_from != nullptr ? PhaseNumber(scratch, read.time_from, "remainingTime", -1) : -1;
  Dictionary_SetBoolean(scratch, "paused", (flags & REPOSITORY_STATEFLAG_PAUSE) != 0);
  Dictionary_SetBoolean(scratch, "active",
                        (Repository_GetActionFlags(repository) & REPOSITORY_ACTIONFLAG_ACTIVE) != 0);
  Dictionary_SetBoolean(scratch, "canPauseResume",
                        (flags & (REPOSITORY_STATEFLAG_SYNC | REPOSITORY_STATEFLAG_PAUSE)) != 0);
  Dictionary_SetFloat64(scratch, "progress", progress);
  Dictionary_SetFloat64(scratch, "totalBytes", bytes("bytesTotal"));
  Dictionary_SetFloat64(scratch, "completeBytes", bytes("bytesComplete"));
  Dictionary_SetFloat64(scratch, "remainingBytes", bytes("bytesRemaining"));
  Dictionary_SetFloat64(scratch, "remainingTime", remaining_time);
  Dictionary_SetBoolean(scratch, "supportResume", true);
  Dictionary_SetBoolean(scratch, "supportPause", true);
  // Must be cleared just before the sync, whose observers set it again. An unchanged mirror then
  // sends no notification. The mirror is also what Step reads the stall time from and OnComplete
  // the state flags.
  self->status_changed = false;
  Dictionary_Sync(self->mirror, scratch, nullptr, nullptr);
  if (self->status_changed) FireRepository(self, "Status", self->mirror);
  // The dictionary is reused by the next report, which must not inherit entries from this one.
  Dictionary_Clear(scratch);
}

// ---- The step after the refresh (main thread) ---------------------------------------------

void OnAfterRefresh(void *context, void *data) {
  RepositoryTask *self = As(context);
  // The flags are those OnState saw when the refresh ended, posted with the event because this
  // thread may not ask the repository itself. The decision is made here since it needs the task's
  // arguments.
  uint32_t flags = *static_cast<uint32_t *>(data);
  // A check is finished after the refresh; OnComplete works out its result.
  if (self->check) {
    Post(self, nullptr, 0, DoShutdown);
    return;
  }
  // A repair syncs even when the repository is neither missing nor out of date; otherwise there is
  // nothing to do and the run is shut down.
  bool repair = ArgBool(self->task, "repair", false);
  if (repair || (flags & (REPOSITORY_STATEFLAG_NOTINSTALLED | REPOSITORY_STATEFLAG_OUTOFDATE)) != 0)
    Post(self, &repair, sizeof(repair), DoSync);
  else
    Post(self, nullptr, 0, DoShutdown);
}

// ---- State callback (worker thread) --------------------------------------------------------

bool IsShutDown(Repository *repository) {
  return (Repository_GetActionFlags(repository) & REPOSITORY_ACTIONFLAG_SHUTDOWN) != 0;
}

void OnState(Repository *repository, void *user, uint32_t old_flags, uint32_t new_flags) {
  RepositoryTask *self = As(user);
  // Once a shutdown is requested, further changes are only the winding down and must not start a
  // next step.
  if (IsShutDown(repository)) return;
  // Bits that have just come on, and below, bits that have just gone off. If REFRESH was on and is
  // now off, it appears in cleared alone.
  uint32_t set = new_flags & ~old_flags;
  uint32_t cleared = old_flags & ~new_flags;
  if ((cleared & REPOSITORY_STATEFLAG_REFRESH) != 0) {
    // The refresh ended without a catalog, so there is nothing to compare or sync against.
    if ((new_flags & REPOSITORY_STATEFLAG_CATALOG) == 0) {
      Repository_Shutdown(repository);
      return;
    }
    EventQueue_Post(nullptr, self, &new_flags, sizeof(new_flags), OnAfterRefresh, kModule, __LINE__);
  }
  for (uint32_t bit : {REPOSITORY_STATEFLAG_NOTINSTALLED, REPOSITORY_STATEFLAG_OUTOFDATE}) {
    if ((set & bit) == 0) continue;
    // Remembered so that OnComplete can follow up with "UpToDate" after a sync that succeeds.
    self->out_of_date_fired = true;
    FireCheckFlag(self, "OutOfDate", self->check);
  }
  // The end of a sync or an erase is the end of the run.
  if ((cleared & (REPOSITORY_STATEFLAG_SYNC | REPOSITORY_STATEFLAG_ERASE)) != 0) {
    Repository_Shutdown(repository);
    return;
  }
  // A stall puts the repository's error on the task while it lasts, and leaving the stall takes it
  // off again. Both are posted, since the task belongs to the main thread.
  if ((set & REPOSITORY_STATEFLAG_STALL) != 0) {
    LastError error = CaptureLastError(repository, true);
    EventQueue_Post(nullptr, self, &error, sizeof(error), OnAddErrors, kModule, __LINE__);
  } else if ((cleared & REPOSITORY_STATEFLAG_STALL) != 0) {
    EventQueue_Post(nullptr, self, nullptr, 0, OnClearErrors, kModule, __LINE__);
  }
}

void OnLog(void *user, const char *format, ...) {
  RepositoryTask *self = static_cast<RepositoryTask *>(user);
  va_list args;
  va_start(args, format);
  Task_LogV(self->task, format, args);
  va_end(args);
}

void OnCatalog(Repository *, void *user, Dictionary *document, int32_t *) {
  RepositoryTask *self = static_cast<RepositoryTask *>(user);
  // Macros in the catalog are expanded in place, with the same exceptions as for the task's
  // arguments.
  if (document != nullptr) ExpandArgs(self->task, document);
}

// ---- Set-up (main thread, awaited by the worker) -------------------------------------------

void OnSetup(void *context, void *) {
  RepositoryTask *self = As(context);
  Repository *repository = self->repository;
  Dictionary *live = WorkflowApp_GetConfig();
  // The repository works from this copy, because the live configuration belongs to the main thread
  // and may change during the run.
  if (live != nullptr) Dictionary_Sync(self->app_config, live, nullptr, nullptr);
  Repository_SetAppConfig(repository, self->app_config);
  if (WorkflowApp_GetLocalMeter() != nullptr)
    MeterRW_SetParent(Repository_GetLocalMeter(repository), WorkflowApp_GetLocalMeter());
  if (WorkflowApp_GetRemoteMeter() != nullptr)
    MeterRW_SetParent(Repository_GetRemoteMeter(repository), WorkflowApp_GetRemoteMeter());
  self->next_status_time = Time_GetMonotonicSeconds();
  // Merged into a copy first, so that expansion leaves the task's arguments alone.
  Dictionary *config = Dictionary_Create();
  if (Task_GetArgs(self->task) != nullptr)
    Dictionary_Merge(config, Task_GetArgs(self->task), DICTIONARY_MERGE_OVERWRITE);
  ExpandArgs(self->task, config);
  // Either way the next step is queued for the worker. A failed configuration shuts the repository
  // down, so the loop still ends in the normal way and OnRun can report the error.
  if (Repository_Configure(repository, config)) Post(self, nullptr, 0, DoStart);
  else Post(self, nullptr, 0, DoShutdown);
  Dictionary_Release(&config);
  // Raised last, before the wake: from this moment the worker owns the repository, and this
  // function must not touch it again.
  Raise(&self->setup_done);
  Thread_Wake(self->thread_id);
}

// False when the worker was asked to stop before the set-up ran.
bool AwaitSetup(RepositoryTask *self) {
  EventQueue_Post(nullptr, self, nullptr, 0, OnSetup, kModule, __LINE__);
  // A wake can come for another reason, so the flag is tested again each time. The stop request
  // must be tested too: during deletion the main thread waits for this worker and would not get to
  // run OnSetup.
  while (!Flag(&self->setup_done)) {
    if (Thread_WaitForStop(0)) return false;
    Thread_WaitForWake(5);
  }
  return true;
}

// ---- The run (worker thread) ------------------------------------------------------------------

// One pass: true while the loop goes on.
bool Step(RepositoryTask *self) {
  Repository *repository = self->repository;
  Thread_WaitForWake(1);
  Thread_ProcessEvents();
  // Deletion asks the thread to stop: transfers in flight may still end, but
  // only for a while, since the main thread waits for this one and some of
  // their ends need it.
  if (Thread_WaitForStop(0)) {
    double now = Time_GetMonotonicSeconds();
    // A stop_time of 0 means that no stop has been noticed yet. If the first is seen at 100.0 s,
    // the loop is left on the first pass later than 105.0 s, even if the repository has not
    // stopped.
    if (self->stop_time == 0) self->stop_time = now;
    else if (now - self->stop_time > kStopGrace) return false;
    Repository_Shutdown(repository);
  }
  Repository_Process(repository);
  EventQueue_Flush(self->queue);
  // Tested before reporting, because OnRun sends the final status itself.
  if (Repository_IsStopped(repository)) return false;
  ReportStatus(self, false);
  // While winding down, the check and stall limits no longer apply.
  if (IsShutDown(repository)) return true;
  if (self->check) {
    // A check does not wait for a stall to clear: the first error posted to the task ends it.
    if (Flag(&self->has_error)) {
      Repository_Log(repository, "Maximum timeout reached for check");
      Repository_Shutdown(repository);
    }
    return true;
  }
  double stalled = 0;
  // Taken from the mirror, so it can lag behind by about a second, the interval between reports.
  Dictionary_GetFloat64(self->mirror, "stallTime", &stalled);
  // A timeout of 0 turns the limit off. With 300, a stall of 301 seconds ends the run, and
  // OnComplete moves the error to the task.
  if (self->stall_timeout > 0 && stalled > 0 && stalled > self->stall_timeout) {
    Repository_Log(repository, "Stall timeout reached (%.0f s)", self->stall_timeout);
    WorkerTask_SetError(self->worker, "RepositorySync_Error_StallTimeout");
    Repository_Shutdown(repository);
  }
  return true;
}

void FlushQueue(RepositoryTask *self) {
  // Runs events until the queue reports that it is drained. The cap on passes keeps an event that
  // does not finish from holding the thread for ever.
  for (int32_t pass = 0; pass < 1000; ++pass) {
    Thread_ProcessEvents();
    if (EventQueue_Flush(self->queue)) break;
    Thread_WaitForWake(1);
  }
}

void OnRun(WorkerTask *, void *user) {
  RepositoryTask *self = As(user);
  Repository *repository = self->repository;
  // The thread id must be known before the set-up is requested, since OnSetup uses it to wake this
  // thread. The queue and the repository are bound to the thread at the same point.
  self->thread_id = Thread_GetCurrentId();
  EventQueue_SetThreadId(self->queue, self->thread_id);
  Repository_SetThreadId(repository, self->thread_id);
  Repository_SetEventQueue(repository, self->queue);
  // The repository is left as it is here, and RepositoryTask_Delete releases it.
  if (!AwaitSetup(self)) return;
  // DoStart waits in the queue until the loop below runs it, so the callback is in place before a
  // refresh or an erase begins.
  Repository_SetStateCallback(repository, self, OnState);
  WatchMirror(self, true);
  while (Step(self)) {
  }
  // Sent while the repository and the mirror's observers are still there.
  ReportStatus(self, true);
  int32_t source = 0, index = 0, type = 0, code = 0, code_ex = 0;
  Repository_GetLastError(repository, &source, &index, &type, &code, &code_ex);
  if (source == REPOSITORY_SOURCE_CONFIG)
    WorkerTask_SetError(self->worker, "Repository_ErrorSource_Config");
  // Kept in the handler because the repository is released below.
  self->final_flags = Repository_GetStateFlags(repository);
  FireRepository(self, "Shutdown", nullptr);
  WatchMirror(self, false);
  // The callback and the configuration copy belong to the handler, so the repository lets go of
  // both before it is released.
  Repository_SetStateCallback(repository, nullptr, nullptr);
  Repository_SetAppConfig(repository, nullptr);
  FlushQueue(self);
  // Released here: its sub-objects cancel their events on this thread.
  Repository_Release(&self->repository);
  // A second time, for events that the release itself has left in the queue.
  FlushQueue(self);
}

// ---- Start, cancel, completion (main thread) ---------------------------------------------

void ReadPhases(RepositoryTask *self) {
  Dictionary *config = WorkflowApp_GetConfig();
  // The getters clear their output when the value is missing, so a weight
  // is only replaced by one that is there.
  double weight = 0;
  // Later sources win: the default, then the application's configuration, then the task's "phases"
  // argument. A copyWeight of 0.5 in the configuration replaces 0.8, and a weight of 0.7 under
  // "phases" replaces that.
  for (int32_t phase = 0; phase < REPOSITORYTASK_PHASE_COUNT; ++phase) {
    self->weight[phase] = kDefaultWeights[phase];
    if (config != nullptr && Dictionary_GetFloat64Path(config, kWeightPaths[phase], &weight))
      self->weight[phase] = weight;
    self->phase_status[phase][0] = '\0';
  }
  if (!Task_HasArg(self->task, "phases")) return;
  Dictionary *phases = Dictionary_Create();
  Task_GetArgDictionary(self->task, "phases", phases);
  for (int32_t phase = 0; phase < REPOSITORYTASK_PHASE_COUNT; ++phase) {
    Dictionary *entry = nullptr;
    // A phase that is not listed keeps the weight found above and has no text.
    if (!Dictionary_GetDictionary(phases, kPhaseNames[phase], &entry) || entry == nullptr) continue;
    const char *text = nullptr;
    int32_t length = 0;
    if (Dictionary_GetText(entry, "status", &text, &length) && text != nullptr)
      String_CopyN(self->phase_status[phase], REPOSITORYTASK_STATUS_SIZE, text, length);
    if (Dictionary_GetFloat64(entry, "weight", &weight)) self->weight[phase] = weight;
  }
  Dictionary_Release(&phases);
}

bool OnStart(WorkerTask *, void *user) {
  RepositoryTask *self = As(user);
  Task *task = self->task;
  // The mode is settled here, before the run, because the worker reads these fields without asking
  // the task.
  self->erase = Task_IsType(task, "RepositoryErase");
  self->check = Task_IsType(task, "RepositoryCheck") || ArgBool(task, "check", false);
  self->allow_partial = ArgBool(task, "allowPartial", true);
  ReadPhases(self);
  // Without the argument, a check allows 60 seconds before it counts as stalled, other runs 30.
  Repository_SetStallTime(self->repository, ArgNumber(task, "stallTime", self->check ? 60 : 30));
  self->stall_timeout = ArgNumber(task, "stallTimeout", 0);
  Repository_SetRequireAuthentication(self->repository, Task_HasArg(task, "store"));
  CertStore *store = CertStoreList_GetCertStore(Task_GetCertStores(task));
  Repository_SetCertStore(self->repository, store);
  if (store != nullptr) CertStore_Release(&store);
  return true;
}

bool OnCancel(WorkerTask *, void *user) {
  RepositoryTask *self = As(user);
  Task_AddError(self->task, "Task_Error_Cancelled");
  // With allowPartial false no shutdown is posted: the run carries on to its own end, and
  // OnComplete then finds the task cancelled.
  if (self->allow_partial) Post(self, nullptr, 0, DoShutdown);
  return true;
}

void OnComplete(WorkerTask *, void *user) {
  RepositoryTask *self = As(user);
  Task *task = self->task;
  bool cancelled = Task_IsCancelled(task);
  // The worker cannot add errors to the task itself, so its error is carried over here. After a
  // cancel it is left out.
  if (!cancelled && WorkerTask_HasError(self->worker))
    Task_AddError(task, WorkerTask_GetError(self->worker));
  // The outcome comes from the flags of the last status report. "Not installed" is tested first,
  // so with both bits set the result is "install". The task ends through Task_CompleteCallback
  // once the chosen action has run, hence the return.
  if (self->check && !cancelled && Task_GetErrorCount(task) == 0) {
    int64_t flags = 0;
    Dictionary_GetInt64(self->mirror, "stateFlags", &flags);
    const char *outcome = "upToDate";
    if ((flags & REPOSITORY_STATEFLAG_NOTINSTALLED) != 0) outcome = "install";
    else if ((flags & REPOSITORY_STATEFLAG_OUTOFDATE) != 0) outcome = "update";
    else FireCheckFlag(self, "UpToDate", true);
    Task_RunAction(task, outcome, self, Task_CompleteCallback);
    return;
  }
  // "UpToDate" is sent only after an "OutOfDate", so listeners are told of the end of a state they
  // had heard of.
  if (!self->check && !cancelled && Task_GetErrorCount(task) == 0 && self->out_of_date_fired)
    FireCheckFlag(self, "UpToDate", false);
  Task_Complete(task, nullptr);
}

} // namespace

void *RepositoryTask_Create(Task *task) {
  RepositoryTask *self = TASKLIB_CREATE(RepositoryTask, REPOSITORYTASK_CLASS_ID,
                                        RepositoryTask_Delete, task, nullptr);
  self->task = task;
  self->queue = EventQueue_Create();
  EventQueue_SetName(self->queue, "RepositoryTask");
  self->app_config = Dictionary_Create();
  self->mirror = Dictionary_Create();
  self->scratch = Dictionary_Create();
  self->repository = Repository_Create();
  // Copied because the worker releases the repository at the end of its run, while notifications
  // and the removal of observers still need the id.
  String_Copy(self->repository_id, self->repository->header.InstanceId, sizeof(self->repository_id));
  Repository_SetLogCallback(self->repository, self, OnLog);
  Repository_SetCatalogCallback(self->repository, self, OnCatalog);
  self->worker = WorkerTask_Create();
  WorkerTask_SetTask(self->worker, task);
  WorkerTask_SetStartCallback(self->worker, self, OnStart);
  WorkerTask_SetRunCallback(self->worker, self, OnRun);
  WorkerTask_SetCancelCallback(self->worker, self, OnCancel);
  WorkerTask_SetCompleteCallback(self->worker, self, OnComplete);
  Observe(self, true);
  return self;
}

void RepositoryTask_Delete(void *address) {
  KVT_CHECK_POINTER(address);
  RepositoryTask *self = As(*static_cast<void **>(address));
  // Cancelled twice on purpose: the first call drops events that are waiting now, the second those
  // the worker posted before it ended. Without the second, one could run against a freed handler.
  EventQueue_Cancel(nullptr, self);
  WorkerTask_Join(self->worker);
  EventQueue_Cancel(nullptr, self);
  WorkerTask_Release(&self->worker);
  Observe(self, false);
  // The worker has ended: what its queue still holds runs nowhere now.
  EventQueue_Cancel(self->queue, self);
  // OnRun normally releases it; it is still here if the worker never ran or was stopped before the
  // set-up.
  if (self->repository != nullptr) Repository_Release(&self->repository);
  EventQueue_Release(&self->queue);
  Dictionary_Release(&self->scratch);
  Dictionary_Release(&self->mirror);
  Dictionary_Release(&self->app_config);
  TaskLib_DeleteHandler(address, REPOSITORYTASK_CLASS_ID, nullptr);
}

// ---- RepositoryFileCheck ---------------------------------------------------------------------

namespace {

RepositoryFileCheckTask *AsFileCheck(void *user) {
  return TaskLib_As<RepositoryFileCheckTask>(user, REPOSITORYFILECHECKTASK_CLASS_ID);
}

// The buffer must hold REPOSITORYTASK_PATH_SIZE characters, as no size is passed in.
bool ReadPathArg(RepositoryFileCheckTask *self, const char *name, char *buffer) {
  if (!WorkerTask_RequireArg(self->worker, name)) return false;
  // A cut path would name another file.
  if (!Task_GetArgString(self->task, name, buffer, REPOSITORYTASK_PATH_SIZE) || buffer[0] == '\0') {
    Task_Log(self->task, "\"%s\" argument is not usable", name);
    WorkerTask_SetError(self->worker, "Task_Error_InvalidArg");
    return false;
  }
  return true;
}

bool CheckStart(WorkerTask *, void *user) {
  RepositoryFileCheckTask *self = AsFileCheck(user);
  if (!ReadPathArg(self, "metafile", self->metafile) || !ReadPathArg(self, "path", self->path))
    return false;
  self->timestamp = ArgBool(self->task, "timestamp", true);
  Task_Log(self->task, "Checking repository files - %s", self->path);
  // Decided here: the task belongs to the main thread, the decoding does not.
  if (!Task_Authenticate(self->task, &self->authenticate)) return false;
  // Drops a store held from an earlier start before the field is overwritten.
  if (self->store != nullptr) CertStore_Release(&self->store);
  self->store = CertStoreList_GetCertStore(Task_GetCertStores(self->task));
  return true;
}

// The error is left with the worker object, and CheckComplete moves it to the task on the main
// thread.
void BadFormat(RepositoryFileCheckTask *self, const char *why) {
  Task_Log(self->task, "Invalid metafile format (%s)", why);
  WorkerTask_SetError(self->worker, "RepositoryFileCheck_Error_MetaFile");
}

// The task's decoding (a signed document verified against its stores, a
// plain one only where the task does not authenticate) without touching the
// task, which the worker thread may not.
bool Decode(RepositoryFileCheckTask *self, const char *text, int32_t length, Dictionary *dict) {
  JSON *json = Json_Create();
  Json_SetDictionary(json, dict);
  bool ok = self->store != nullptr &&
            Jws_ReadJson(json, nullptr, self->store, text, length, self->authenticate);
  // Plain reading is tried only if the task does not authenticate and the first attempt did not
  // fail on authentication, so a signature that was refused is not passed over. The dictionary is
  // cleared first because the failed attempt may have left entries in it.
  if (!ok && !self->authenticate && Json_GetError(json) != JSON_ERROR_AUTHENTICATE) {
    Dictionary_Clear(dict);
    ok = Json_ReadBuffer(json, text, length);
  }
  if (!ok) Task_Log(self->task, "Metafile not decoded - %s", Json_GetErrorName(Json_GetError(json)));
  Json_Release(&json);
  return ok;
}

// Reads and decodes the metafile document into dict; false when it cannot.
bool LoadDocument(RepositoryFileCheckTask *self, Dictionary *dict) {
  File *file = File_Create();
  bool loaded = false;
  int64_t size = 0;
  // An empty file is refused, and so is one whose size does not fit the 32-bit count that
  // File_Read takes. A short read counts as a failure too.
  if (File_Open(file, self->metafile, FILE_MODE_READ) && File_GetSize(file, &size) && size > 0 &&
      size < INT32_MAX) {
    char *text = static_cast<char *>(KVT_ALLOC(size + 1, 0));
    int32_t count = 0;
    if (text != nullptr && File_Read(file, text, static_cast<int32_t>(size), &count) &&
        count == size) {
      text[size] = '\0';
      loaded = Decode(self, text, static_cast<int32_t>(size), dict);
    }
    if (text != nullptr) KVT_FREE(text);
  }
  if (File_IsOpen(file)) File_Close(file);
  File_Delete(&file);
  return loaded;
}

// One listed file: false when it is missing, differs, or its entry is malformed.
bool CheckFile(RepositoryFileCheckTask *self, Dictionary *entry, char *path, int32_t base_length) {
  const char *name = nullptr;
  int32_t length = 0;
  int32_t kind = 0;
  double expected_size = 0;
  // The name must be stored as a string: an entry of another kind is treated as malformed, not
  // converted.
  if (!Dictionary_GetKind(entry, "name", &kind) || kind != DICTIONARY_KIND_STRING ||
      !Dictionary_GetText(entry, "name", &name, &length) || name == nullptr ||
      !Dictionary_GetFloat64(entry, "size", &expected_size)) {
    BadFormat(self, "missing name or size");
    return false;
  }
  // A name from the document must stay inside the folder it is checked in.
  if (!MetaFile_IsSafeName(name, length)) {
    BadFormat(self, "unsafe name");
    return false;
  }
  // The equal case is refused too, because the terminator needs the last place.
  if (base_length + length >= REPOSITORYTASK_PATH_SIZE) {
    BadFormat(self, "name too long");
    return false;
  }
  // The folder stays in front and only the tail is rewritten for each file. With a base of 10 and
  // a name of 5 characters, the name fills 10 to 14 and the terminator goes to 15.
  memcpy(path + base_length, name, static_cast<size_t>(length));
  path[base_length + length] = '\0';
  // One look at the entry itself: a link is compared as the link, the way
  // the metafile lists it.
  PlatformStat info;
  if (!File_Stat(path, false, &info)) {
    Task_Log(self->task, "File does not exist - %s", path);
    return false;
  }
  // Compared as doubles because the document's number is read as one; this is exact for sizes up
  // to 2^53.
  if (static_cast<double>(info.Size) != expected_size) {
    Task_Log(self->task, "File size does not match - %s (%lli:%lli)", path,
             static_cast<long long>(expected_size), static_cast<long long>(info.Size));
    return false;
  }
  if (!self->timestamp) return true;
  double expected_time = 0;
  if (!Dictionary_GetFloat64(entry, "mtime", &expected_time)) {
    BadFormat(self, "missing mtime");
    return false;
  }
  // A fraction in the document is cut off, so 1700.9 matches a file time of 1700.
  if (static_cast<int64_t>(expected_time) != info.ModifyTime) {
    Task_Log(self->task, "File modified time does not match - %s (%lli:%.0f)", path,
             static_cast<long long>(expected_time), static_cast<double>(info.ModifyTime));
    return false;
  }
  return true;
}

struct CheckProgress {
  uint32_t class_id;
  double progress;
};

void OnCheckProgress(void *context, void *data) {
  RepositoryFileCheckTask *self = AsFileCheck(context);
  // A report may arrive after the task has ended and is then ignored.
  if (!Task_IsComplete(self->task))
    Task_ReportProgress(self->task, static_cast<CheckProgress *>(data)->progress);
}

void CheckRun(WorkerTask *, void *user) {
  RepositoryFileCheckTask *self = AsFileCheck(user);
  // Stays false on the early returns below, so an earlier result cannot survive a run that fails.
  self->valid = false;
  Dictionary *document = Dictionary_Create();
  Dictionary *files = nullptr;
  // A missing or empty list is an error, not a folder that trivially passes. The list lives inside
  // the document, so only the document is released.
  if (!LoadDocument(self, document) ||
      !Dictionary_GetList(Dictionary_Unwrap(document), "files", &files) || files == nullptr ||
      Dictionary_GetCount(files) == 0) {
    Task_Log(self->task, "Invalid metafile - %s", self->metafile);
    WorkerTask_SetError(self->worker, "RepositoryFileCheck_Error_MetaFile");
    Dictionary_Release(&document);
    return;
  }
  char path[REPOSITORYTASK_PATH_SIZE];
  String_Copy(path, self->path, sizeof(path));
  if (!Path_Normalize(path, sizeof(path), true)) {
    Task_Log(self->task, "\"path\" argument is not usable");
    WorkerTask_SetError(self->worker, "Task_Error_InvalidArg");
    Dictionary_Release(&document);
    return;
  }
  // CheckFile appends each name at this offset.
  int32_t base_length = static_cast<int32_t>(strlen(path));
  int32_t count = Dictionary_GetCount(files);
  double last_report = Time_GetMonotonicSeconds();
  bool valid = true;
  DictionaryItem *item = nullptr;
  Dictionary_GetFirstItem(files, &item);
  for (int32_t done = 0; item != nullptr; Dictionary_ItemGetNext(files, item, &item)) {
    Dictionary *entry = nullptr;
    // Entries that are not dictionaries are passed over and not counted as done.
    if (!Dictionary_ItemIsKind(files, item, DICTIONARY_KIND_DICTIONARY) ||
        !Dictionary_ItemGetChild(files, item, &entry))
      continue;
    // The cancel flag is looked at before each file, and the first file that fails ends the check.
    if (Flag(&self->cancel_flag) || !CheckFile(self, entry, path, base_length)) {
      valid = false;
      break;
    }
    ++done;
    double now = Time_GetMonotonicSeconds();
    // One report a second at most: a large set would flood the main thread.
    if (now - last_report >= 1.0) {
      last_report = now;
      // With 50 of 200 files done, this carries 0.25.
      CheckProgress record{REPOSITORYFILECHECKTASK_CLASS_ID,
                           static_cast<double>(done) / static_cast<double>(count)};
      EventQueue_Post(nullptr, self, &record, sizeof(record), OnCheckProgress, kModule, __LINE__);
    }
  }
  self->valid = valid;
  Dictionary_Release(&document);
}

bool CheckCancel(WorkerTask *, void *user) {
  RepositoryFileCheckTask *self = AsFileCheck(user);
  Task_AddError(self->task, "Task_Error_Cancelled");
  // The worker notices this before its next file, so a cancel takes effect after the current one
  // at the latest.
  Raise(&self->cancel_flag);
  return true;
}

void CheckComplete(WorkerTask *, void *user) {
  RepositoryFileCheckTask *self = AsFileCheck(user);
  Task *task = self->task;
  if (Task_IsCancelled(task)) {
    Task_Complete(task, nullptr);
    return;
  }
  // A bad metafile sets a worker error and ends the task with it. A missing or different file sets
  // none, so it gets past the error test below and runs the "notValid" action.
  if (WorkerTask_HasError(self->worker)) Task_AddError(task, WorkerTask_GetError(self->worker));
  else Task_ReportProgress(task, 1);
  if (Task_GetErrorCount(task) != 0) {
    Task_Complete(task, nullptr);
    return;
  }
  Task_RunAction(task, self->valid ? "valid" : "notValid", self, Task_CompleteCallback);
}

} // namespace

void *RepositoryFileCheckTask_Create(Task *task) {
  RepositoryFileCheckTask *self =
      TASKLIB_CREATE(RepositoryFileCheckTask, REPOSITORYFILECHECKTASK_CLASS_ID,
                     RepositoryFileCheckTask_Delete, task, nullptr);
  self->task = task;
  self->timestamp = true;
  self->worker = WorkerTask_Create();
  WorkerTask_SetTask(self->worker, task);
  WorkerTask_SetStartCallback(self->worker, self, CheckStart);
  WorkerTask_SetRunCallback(self->worker, self, CheckRun);
  WorkerTask_SetCancelCallback(self->worker, self, CheckCancel);
  WorkerTask_SetCompleteCallback(self->worker, self, CheckComplete);
  return self;
}

void RepositoryFileCheckTask_Delete(void *address) {
  KVT_CHECK_POINTER(address);
  RepositoryFileCheckTask *self = AsFileCheck(*static_cast<void **>(address));
  EventQueue_Cancel(nullptr, self);
  // The worker may still be decoding with the store, so it is joined before the store is released.
  // Events are cancelled on both sides of the join, as progress can be posted up to the end of the
  // run.
  WorkerTask_Join(self->worker);
  EventQueue_Cancel(nullptr, self);
  WorkerTask_Release(&self->worker);
  if (self->store != nullptr) CertStore_Release(&self->store);
  TaskLib_DeleteHandler(address, REPOSITORYFILECHECKTASK_CLASS_ID, nullptr);
}
