/*
 * Implements four tasks on processes: open through the shell, test for a running one, close one,
 * and run an action for each one listed. Opening and testing do their own work inside the start
 * observer. Closing with a wait outlives it: the handler keeps a process handle and an observer
 * until the process exits, the deadline passes or the task is cancelled, and a non-null handle
 * marks that wait. Listing walks a snapshot one entry ahead of the action, and each action's
 * completion callback resumes the walk.
 */
#include "workflow/processt.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/linux/clock.h"
#include "core/linux/platform-launch.h"
#include "core/notification.h"
#include "core/str.h"

static const char kModule[] = "workflow/processt";

namespace {

// Reads a process id argument. Ids are positive 32-bit numbers; anything else
// (0, negative, past the range, a fraction) names no process.
enum IdRead { kIdAbsent, kIdNotNumeric, kIdNoProcess, kIdValid };

// process_id is non-zero only for kIdValid, while shown carries a value for the log even when the
// id is refused: -3 gives kIdNoProcess with shown -3, and 12.5 gives kIdNoProcess with shown 12.
IdRead ReadProcessId(Task *task, const char *name, uint32_t *process_id, int64_t *shown) {
  *process_id = 0;
  *shown = 0;
  if (!Task_HasArg(task, name)) return kIdAbsent;
  double value = 0;
  // NaN is caught here because it differs from its own floor and would otherwise pass for
  // kIdNoProcess instead of kIdNotNumeric.
  if (!Task_GetArgNumber(task, name, &value) || std::isnan(value)) return kIdNotNumeric;
  // Converting a double outside the int64_t range is undefined. 9.0e18 lies a little below 2^63,
  // about 9.22e18; beyond it shown stays 0.
  if (value >= -9.0e18 && value <= 9.0e18) *shown = static_cast<int64_t>(value);
  // The range test must precede the cast below. INT32_MAX is the upper bound because ids are also
  // kept in int32_t variables, such as found in ProcessIsOpenTask_OnTaskStart.
  if (value < 1 || value > INT32_MAX || value != std::floor(value)) return kIdNoProcess;
  *process_id = static_cast<uint32_t>(value);
  return kIdValid;
}

// A path argument that must be whole and is compared as a normalised path:
// "\" and "/" separate alike, "~" is the home folder.
bool ReadPattern(Task *task, const char *name, char *out, int32_t size) {
  char raw[PROCESSTASK_PATH_SIZE];
  // False when either the raw argument or its expanded form cannot be produced; both callers treat
  // this as a path that is too long.
  if (!Task_GetArgString(task, name, raw, sizeof(raw))) return false;
  return Path_Expand(raw, out, size);
}

} // namespace

// ---- ProcessOpen -------------------------------------------------------------------------------

void *ProcessOpenTask_Create(Task *task) {
  return TASKLIB_CREATE(ProcessOpenTask, PROCESSOPENTASK_CLASS_ID, ProcessOpenTask_Delete, task,
                        ProcessOpenTask_OnTaskStart);
}

void ProcessOpenTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, PROCESSOPENTASK_CLASS_ID, ProcessOpenTask_OnTaskStart);
}

bool ProcessOpenTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                 Dictionary *) {
  Task *task = TaskLib_As<ProcessOpenTask>(user, PROCESSOPENTASK_CLASS_ID)->task;
  if (!Task_HasArg(task, "path")) return TaskLib_FailMissing(task, "path");
  char path[PROCESSTASK_PATH_SIZE];
  if (!Task_GetArgString(task, "path", path, sizeof(path))) {
    Task_Log(task, "\"path\" argument is too long");
    return TaskLib_Fail(task, "Task_Error_InvalidArg");
  }
  char *arguments = static_cast<char *>(KVT_ALLOC(PROCESSTASK_ARGUMENTS_SIZE, 0));
  // Starts as an empty string, so an absent argument gives valid text to the status, the log and
  // the shell call.
  arguments[0] = '\0';
  if (Task_HasArg(task, "arguments") &&
      !Task_GetArgStringList(task, "arguments", arguments, PROCESSTASK_ARGUMENTS_SIZE)) {
    KVT_FREE(arguments);
    Task_Log(task, "\"arguments\" argument is too long");
    return TaskLib_Fail(task, "Task_Error_InvalidArg");
  }
  // Both values are published before the attempt, so they are available even when opening fails.
  Task_ReportStatusString(task, "path", path);
  Task_ReportStatusString(task, "arguments", arguments);
  Task_Log(task, "Opening - %s %s", path, arguments);
  bool opened = Platform_ShellOpen(path, arguments);
  // Freed only after the shell call, its last use; the too-long exit above frees it separately.
  KVT_FREE(arguments);
  // A failure only adds an error; the task completes the same way in both cases.
  if (!opened) Task_AddError(task, "ProcessOpen_Error_Shell");
  Task_Complete(task, nullptr);
  return true;
}

// ---- ProcessIsOpen -----------------------------------------------------------------------------

void *ProcessIsOpenTask_Create(Task *task) {
  ProcessIsOpenTask *open = TASKLIB_CREATE(ProcessIsOpenTask, PROCESSISOPENTASK_CLASS_ID,
                                           ProcessIsOpenTask_Delete, task,
                                           ProcessIsOpenTask_OnTaskStart);
  // Owned by the handler and released in ProcessIsOpenTask_Delete, before the handler itself goes.
  open->status = Dictionary_Create();
  return open;
}

void ProcessIsOpenTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  ProcessIsOpenTask *open = TaskLib_As<ProcessIsOpenTask>(*static_cast<void **>(handler_address),
                                                          PROCESSISOPENTASK_CLASS_ID);
  Dictionary_Release(&open->status);
  TaskLib_DeleteHandler(handler_address, PROCESSISOPENTASK_CLASS_ID, ProcessIsOpenTask_OnTaskStart);
}

namespace {

// Getting a handle is not taken as proof of life: the state is asked through it, and the handle is
// closed again before returning. An id that cannot be opened counts as not running.
bool IsRunning(uint32_t process_id) {
  PlatformHandle handle = nullptr;
  if (!Platform_OpenProcess(process_id, &handle)) return false;
  bool running = Platform_IsProcessRunning(handle);
  Platform_CloseProcess(&handle);
  return running;
}

} // namespace

bool ProcessIsOpenTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                   Dictionary *) {
  ProcessIsOpenTask *open = TaskLib_As<ProcessIsOpenTask>(user, PROCESSISOPENTASK_CLASS_ID);
  Task *task = open->task;
  // -1 stands for nothing found. Every way of not finding a process leaves it so, and the test for
  // found <= 0 below then picks "notRunning".
  int32_t found = -1;
  uint32_t process_id = 0;
  int64_t shown = 0;
  // "path" wins when both arguments are given; "id" is then not read at all. A path that is too
  // long leads to "notRunning", not to an error.
  if (Task_HasArg(task, "path")) {
    char pattern[PROCESSTASK_PATH_SIZE];
    if (!ReadPattern(task, "path", pattern, sizeof(pattern))) {
      // Longer than any image path: it names no process.
      Task_Log(task, "Checking for process - (too long)");
    } else {
      Task_Log(task, "Checking for process - %s", pattern);
      // Put back to -1 because the failed search may have written to found.
      if (!Platform_FindProcessByName(pattern, &found)) found = -1;
    }
  } else if (ReadProcessId(task, "id", &process_id, &shown) >= kIdNoProcess) {
    Task_Log(task, "Checking for process - %lld", static_cast<long long>(shown));
    if (process_id != 0 && IsRunning(process_id)) found = static_cast<int32_t>(process_id);
  } else {
    Task_Log(task, "path/id argument not defined");
    return TaskLib_Fail(task, "Task_Error_MissingArg");
  }
  // Errors raised while the arguments were read complete the task without running either branch.
  if (Task_GetErrorCount(task) > 0) return Task_Complete(task, nullptr);
  if (found <= 0) return Task_RunAction(task, "notRunning", open, Task_CompleteCallback);
  Task_Log(task, "Found process id - %d", found);
  // The same id is published under two names, so both must be kept in step.
  Dictionary_SetInt64(open->status, "processId", found);
  Dictionary_SetInt64(open->status, "id", found);
  Task_ReportStatus(task, open->status);
  return Task_RunAction(task, "running", open, Task_CompleteCallback);
}

// ---- ProcessClose ------------------------------------------------------------------------------

namespace {

// Linux ends another process only by a signal; its parent then reads
// 128 + 9 whatever code the workflow asked for.
void NoteExitCodeIgnored() {
  // exchange returns the previous value, so only the first termination in this program's lifetime
  // writes the note, even with several threads.
  static std::atomic<bool> noted{false};
  if (!noted.exchange(true))
    KVT_LOG(LOG_INFO, 0, "A terminated process cannot be given an exit code here; it ends by SIGKILL");
}

// Prefers the handle opened for the wait, since Linux may give a number to a new process once the
// old one has ended. Without a wait there is no handle and the id is used.
bool Terminate(ProcessCloseTask *close, uint32_t process_id) {
  Task_Log(close->task, "Terminating process - %u", process_id);
  NoteExitCodeIgnored();
  if (close->process != nullptr)
    return Platform_TerminateProcess(close->process, static_cast<uint32_t>(close->exit_code));
  return Platform_TerminateProcessById(process_id, static_cast<uint32_t>(close->exit_code));
}

// The one way out for a finished attempt, with or without a wait. The handle is closed before the
// action runs, so a handler deleted after that finds no wait to undo.
bool Conclude(ProcessCloseTask *close, bool closed) {
  Platform_CloseProcess(&close->process);
  Task_Log(close->task, closed ? "Closed" : "Not closed");
  return Task_RunAction(close->task, closed ? "closed" : "notClosed", close,
                        Task_CompleteCallback);
}

// Takes the same instance id, handler and function as the registration in the start observer; all
// three must stay in step or the observer would remain registered.
void StopWatching(ProcessCloseTask *close) {
  NotificationCenter_RemoveProcessObserver(close->task->header.InstanceId, close,
                                           ProcessCloseTask_OnProcess);
}

} // namespace

void *ProcessCloseTask_Create(Task *task) {
  return TASKLIB_CREATE(ProcessCloseTask, PROCESSCLOSETASK_CLASS_ID, ProcessCloseTask_Delete, task,
                        ProcessCloseTask_OnTaskStart);
}

void ProcessCloseTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  ProcessCloseTask *close = TaskLib_As<ProcessCloseTask>(*static_cast<void **>(handler_address),
                                                         PROCESSCLOSETASK_CLASS_ID);
  // A handle still held means the wait was not finished, so the observer must be removed before
  // the handler it points to is deleted.
  if (close->process != nullptr) {
    StopWatching(close);
    Platform_CloseProcess(&close->process);
  }
  TaskLib_DeleteHandler(handler_address, PROCESSCLOSETASK_CLASS_ID, ProcessCloseTask_OnTaskStart);
}

bool ProcessCloseTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                  Dictionary *) {
  ProcessCloseTask *close = TaskLib_As<ProcessCloseTask>(user, PROCESSCLOSETASK_CLASS_ID);
  Task *task = close->task;
  // "processId" wins over "id". Since "id" is read only when "processId" is absent, kIdAbsent
  // means that neither was given.
  const char *name = Task_HasArg(task, "processId") ? "processId" : "id";
  uint32_t process_id = 0;
  int64_t shown = 0;
  IdRead read = ReadProcessId(task, name, &process_id, &shown);
  if (read == kIdAbsent) return TaskLib_FailMissing(task, "processId");
  if (read == kIdNotNumeric) {
    Task_Log(task, "Unable to evaluate process id");
    return TaskLib_Fail(task, "Task_Error_InvalidArg");
  }
  double wait = 0;
  Task_GetArgNumber(task, "waitForClose", &wait);
  // A positive wait below one second is raised to one, so 0.2 waits 1 second. Zero, a negative
  // number or no argument means ending the process at once.
  if (wait > 0 && wait < 1) wait = 1;
  double code = 0;
  close->exit_code = 0;
  // The range test keeps the cast defined; a code outside it, or NaN, leaves 0. A fraction is cut
  // off, so 3.7 becomes 3.
  if (Task_GetArgNumber(task, "exitCode", &code) && code >= INT32_MIN && code <= INT32_MAX)
    close->exit_code = static_cast<int32_t>(code);
  // Drops a handle left from an earlier start. Terminate prefers the handle to the id, so a stale
  // one would direct the signal at the earlier process.
  Platform_CloseProcess(&close->process);

  // Written as a negation so that NaN, for which every ordering test is false, also takes the
  // branch without a wait.
  if (!(wait > 0)) {
    // An id that names no process is not closed; nothing is signalled.
    bool closed = read == kIdValid && Terminate(close, process_id);
    return Conclude(close, closed);
  }
  Task_Log(task, "Wait %.02f sec for closing process - %lld", wait, static_cast<long long>(shown));
  // The order matters: the handle is taken before the process is asked to close, so even a quick
  // exit can be observed. If any step fails the result is "notClosed" and no signal is sent;
  // Conclude closes a handle already opened.
  if (read != kIdValid || !Platform_OpenProcess(process_id, &close->process) ||
      !Platform_CloseProcessWindows(process_id))
    return Conclude(close, false);
  Task_Log(task, "Waiting %.02f seconds for PID closed - %u", wait, process_id);
  // Monotonic time keeps the wait unaffected by changes to the system clock. The deadline must be
  // set before the observer that reads it is added.
  close->deadline = Time_GetMonotonicSeconds() + wait;
  NotificationCenter_AddProcessObserver(task->header.InstanceId, close,
                                        ProcessCloseTask_OnProcess);
  return true;
}

// One poll of the wait. With a wait of 5 seconds, a process gone at 3 seconds gives "closed"
// without a signal, while one still running at 5 seconds is terminated.
bool ProcessCloseTask_OnProcess(void *user, const char *, const char *, const char *,
                                Dictionary *) {
  ProcessCloseTask *close = TaskLib_As<ProcessCloseTask>(user, PROCESSCLOSETASK_CLASS_ID);
  // No handle means that the wait is already over, so a late notification changes nothing.
  if (close->process == nullptr) return true;
  if (Task_IsComplete(close->task)) {
    // Cancelled while waiting: the process is left as it is.
    Task_Log(close->task, "Stopped waiting for PID - %u",
             Platform_GetProcessIdOfHandle(close->process));
    StopWatching(close);
    Platform_CloseProcess(&close->process);
    return true;
  }
  // Sampled once, so the same answer serves the deadline test and the decision below; a process
  // that has exited counts as closed even after the deadline.
  bool running = Platform_IsProcessRunning(close->process);
  if (running && Time_GetMonotonicSeconds() < close->deadline) return true;
  // Removed before Conclude runs the action, so no further poll is registered for a finished
  // attempt.
  StopWatching(close);
  // An exited process is not signalled, because the test stops at !running. The id is read from
  // the handle here, while Conclude has not yet closed it.
  bool closed = !running || Terminate(close, Platform_GetProcessIdOfHandle(close->process));
  return Conclude(close, closed);
}

// ---- ProcessList -------------------------------------------------------------------------------

namespace {

// Walk state that lives as long as the handler. last_result holds a counted reference, and the two
// flags let Step notice a callback that arrives while it is still running.
struct ListState {
  Dictionary *last_result = nullptr; // what the last "forEach" action gave
  bool stepping = false;             // inside Step: a callback made at once loops there
  bool again = false;
};

ProcessListTask *AsList(void *user) {
  return TaskLib_As<ProcessListTask>(user, PROCESSLISTTASK_CLASS_ID);
}

ListState *StateOf(ProcessListTask *list) { return static_cast<ListState *>(list->state); }

void DropResult(ListState *state) {
  if (state->last_result != nullptr) Dictionary_Release(&state->last_result);
}

// Clearing at_entry is what ends the walk, since Step's inner loop runs only while an entry is
// loaded. Used at the end of the list, on cancellation, on restart and on deletion.
void CloseSnapshot(ProcessListTask *list) {
  Platform_ProcessListClose(&list->snapshot);
  list->at_entry = false;
}

// Copies what the task needs into the handler, so callers can free the large platform entry
// straight away.
void TakeEntry(ProcessListTask *list, const PlatformEntry &entry) {
  ProcessListEntry &current = list->entry;
  current.process_id = entry.ProcessId;
  current.parent_id = entry.ParentProcessId;
  String_Copy(current.path, entry.Name, sizeof(current.path));
  // "/usr/bin/foo" gives the name "foo"; a path without a slash is its own name.
  const char *name = strrchr(entry.Name, '/');
  // Without a readable image (kernel threads, other users' processes) the
  // kernel's command name stands for the file name.
  String_Copy(current.name, entry.Name[0] != '\0' ? (name != nullptr ? name + 1 : entry.Name)
                                                  : entry.ShortName,
              sizeof(current.name));
  list->at_entry = true;
}

// Loads the next entry over the current one, so whatever needs the current entry must run first.
// The end of the list closes the snapshot here, without waiting for the handler to be deleted.
void Advance(ProcessListTask *list) {
  PlatformEntry *entry = static_cast<PlatformEntry *>(KVT_ALLOC(sizeof(PlatformEntry), 0));
  if (list->snapshot != nullptr && Platform_ProcessListNext(list->snapshot, entry))
    TakeEntry(list, *entry);
  else
    CloseSnapshot(list);
  KVT_FREE(entry);
}

bool Passes(ProcessListTask *list) {
  const ProcessListEntry &entry = list->entry;
  // 0 means no parent filter. A filter of -1 becomes 4294967295 in the cast, which no parent id
  // equals, so nothing passes.
  if (list->parent_filter != 0 &&
      entry.parent_id != static_cast<uint32_t>(list->parent_filter))
    return false;
  if (list->path_filter[0] == '\0') return true;
  // A pattern without a slash is compared with the file name alone, in any folder.
  if (!list->match_directory) return String_MatchWildcardIgnoreCase(entry.name, list->path_filter);
  if (entry.path[0] == '\0') return false;
  char directory[PROCESSTASK_PATH_SIZE];
  Path_GetDirectory(entry.path, directory, sizeof(directory));
  // The folder is tried first with its trailing slash. For "/opt/app/tool" that is "/opt/app/",
  // and the second attempt below uses "/opt/app".
  if (String_MatchWildcardIgnoreCase(directory, list->path_filter)) return true;
  // "/opt/app" names the folder "/opt/app/" too.
  size_t length = strlen(directory);
  // The length test keeps the root folder "/" from becoming an empty string.
  if (length > 1) directory[length - 1] = '\0';
  return String_MatchWildcardIgnoreCase(directory, list->path_filter);
}

// One status dictionary serves the whole walk, so every key is written for every entry; skipping
// an empty path would leave the previous process's value in place.
void Publish(ProcessListTask *list) {
  Task *task = list->task;
  const ProcessListEntry &entry = list->entry;
  if (Task_IsVerbose(task))
    Task_Log(task, "Enumerating - %s (%u)", entry.path, entry.process_id);
  char directory[PROCESSTASK_PATH_SIZE];
  Path_GetDirectory(entry.path, directory, sizeof(directory));
  Dictionary *status = list->status;
  Dictionary_SetString(status, "path", entry.path);
  Dictionary_SetString(status, "name", entry.name);
  Dictionary_SetString(status, "directory", directory);
  Dictionary_SetInt64(status, "id", entry.process_id);
  Dictionary_SetInt64(status, "parentId", entry.parent_id);
  Dictionary_SetInt64(status, "processId", entry.process_id);
  Dictionary_SetInt64(status, "processParentId", entry.parent_id);
  Task_ReportStatus(task, status);
}

bool OnEachDone(Task *task, void *user, Dictionary *result);

// Runs "forEach" for the next process that passes the filters, or ends the
// walk. An action that calls back at once loops here instead of nesting.
void Step(ProcessListTask *list) {
  ListState *state = StateOf(list);
  // A callback made from inside Task_RunAction only leaves a request and returns. The outer loop
  // then takes the next process, so stack depth does not grow with the number of processes.
  if (state->stepping) {
    state->again = true;
    return;
  }
  state->stepping = true;
  do {
    // Cleared before the action starts; a request left from the previous round would start another
    // action while this one is still pending.
    state->again = false;
    if (Task_IsComplete(list->task)) {
      CloseSnapshot(list); // cancelled: nothing more runs
      break;
    }
    bool matched = false;
    // Publish must come before Advance, which overwrites the entry. With A rejected and B
    // accepted, the loop publishes B, loads C and stops; "forEach" then runs for B while C waits
    // in list->entry.
    while (list->at_entry && !matched) {
      matched = Passes(list);
      if (matched) Publish(list);
      Advance(list);
    }
    // Tests matched and not at_entry: after the last process is accepted there is no further
    // entry, yet its action still has to run.
    if (!matched) {
      Task_Log(list->task, "End of list");
      // The result of the last action becomes the task's result, or null when no process passed.
      Task_Complete(list->task, state->last_result);
      break;
    }
    Task_RunAction(list->task, "forEach", list, OnEachDone);
  } while (state->again);
  // If the action has not called back yet, the loop ends with again false and the walk rests until
  // OnEachDone calls Step. Clearing stepping lets that call start a new loop.
  state->stepping = false;
}

bool OnEachDone(Task *, void *user, Dictionary *result) {
  ProcessListTask *list = AsList(user);
  ListState *state = StateOf(list);
  DropResult(state);
  // Takes its own reference, because the result must last until the next action replaces it or the
  // task completes.
  if (result != nullptr) state->last_result = Dictionary_AddRef(result);
  Step(list);
  return true;
}

} // namespace

void *ProcessListTask_Create(Task *task) {
  ProcessListTask *list = TASKLIB_CREATE(ProcessListTask, PROCESSLISTTASK_CLASS_ID,
                                         ProcessListTask_Delete, task, ProcessListTask_OnTaskStart);
  list->status = Dictionary_Create();
  // Allocated with new, so ProcessListTask_Delete must cast it back to ListState before deleting
  // it.
  list->state = new ListState();
  return list;
}

void ProcessListTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  ProcessListTask *list = AsList(*static_cast<void **>(handler_address));
  // The snapshot, status and state belong to the handler and have to be given up before
  // TaskLib_DeleteHandler removes it.
  CloseSnapshot(list);
  Dictionary_Release(&list->status);
  ListState *state = StateOf(list);
  DropResult(state);
  delete state;
  list->state = nullptr;
  TaskLib_DeleteHandler(handler_address, PROCESSLISTTASK_CLASS_ID, ProcessListTask_OnTaskStart);
}

bool ProcessListTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                 Dictionary *) {
  ProcessListTask *list = AsList(user);
  Task *task = list->task;
  if (!Task_HasArg(task, "forEach")) return TaskLib_FailMissing(task, "forEach");
  // A start begins afresh: the snapshot, result and filters of an earlier run would otherwise mix
  // into this one.
  CloseSnapshot(list);
  DropResult(StateOf(list));
  list->parent_filter = 0;
  list->path_filter[0] = '\0';
  list->match_directory = false;
  double parent = 0;
  // "parentId" wins over "path". 0 lists everything, 42.9 is cut to 42, and -5, 3000000000 or NaN
  // becomes -1, which Passes matches with nothing.
  if (Task_GetArgNumber(task, "parentId", &parent)) {
    // An id no process can have lists nothing rather than everything.
    if (parent == 0)
      list->parent_filter = 0;
    else
      list->parent_filter = parent >= 1 && parent <= INT32_MAX ? static_cast<int32_t>(parent) : -1;
    Task_Log(task, "Listing all child processes - %d", list->parent_filter);
  } else if (Task_HasArg(task, "path")) {
    if (!ReadPattern(task, "path", list->path_filter, sizeof(list->path_filter))) {
      Task_Log(task, "\"path\" argument is too long");
      return TaskLib_Fail(task, "Task_Error_InvalidArg");
    }
    list->match_directory = strchr(list->path_filter, '/') != nullptr;
    Task_Log(task, "Listing all processes running from directory - %s", list->path_filter);
  } else {
    Task_Log(task, "Listing all processes");
  }
  PlatformEntry *entry = static_cast<PlatformEntry *>(KVT_ALLOC(sizeof(PlatformEntry), 0));
  // Loads the first entry, as Step expects one to be waiting. If the listing fails, at_entry stays
  // false and Step completes the task at once without running an action.
  if (Platform_ProcessListFirst(entry, &list->snapshot)) TakeEntry(list, *entry);
  KVT_FREE(entry);
  // May return with an action still pending; the task is then completed by a later Step.
  Step(list);
  return true;
}
