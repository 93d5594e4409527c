// The elevated hand-off of a workflow run: a run that needs elevation while
// this process has none is run by a worker process, this executable started
// through the elevation command with the worker options. The two processes
// are joined by the application's notification end point; once it is
// connected, ("WorkflowRun", "Start") travels to the worker and the worker's
// ("WorkflowRun", "Complete") comes back to the run's task.
//
// The elevation prompt answers after the start: a worker that ends before
// the end point connects was refused (or failed), and the run fails with
// "Launch_Error_RunElevated". Main thread only.
#include "workflow/workflowrun-internal.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/analytics.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/process.h"
#include "core/redact.h"
#include "core/str.h"
#include "core/webget.h"
#include "workflow/notificationep.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

// Takes a run from the hand-off to a connected worker and sends it there, or fails its task. A run
// starts remotely at once when the link is up; otherwise it enters a shared waiting list, and the
// first one to reach the launch step becomes the launcher whose process is polled. The link coming
// up takes a run out of the list and sends its payload, while a worker that ends earlier fails the
// launcher and the runs waiting with it. A run's one-time URL marks the time between making the
// worker's address and the link or the failure, so the handlers test it to tell an early end from
// a normal one. The release step undoes whatever stage was reached and has to come before the run
// object goes away.
static const char kModule[] = "workflow/workflowrun";

namespace {

// How often a starting worker is looked at until it connects or ends.
constexpr double kWorkerPollSeconds = 0.1;

// Shared by all runs of this process. The pointers hold no reference, so a run has to pass through
// StopWaiting and EndLaunch before it is freed; WorkflowRunTask_ReleaseWorker calls both.
struct WorkflowWorkerState {
  std::vector<WorkflowRunTask *> waiting; // runs waiting for the end point to connect
  WorkflowRunTask *launcher = nullptr;    // the run whose worker is starting
};

WorkflowWorkerState g_workflow_worker;

// Options the run places on the worker's command line itself; the command
// line store takes the first of each, so one in "arguments" would cut the
// worker's link.
const char *const kWorkerOptions[] = {"wfworker", "wfendpoint", "debugfileid"};

// Declared ahead because StopWaiting and LaunchWorker name these handlers before their
// definitions. An observer is removed with the same function and user pointer it was added with.
bool OnConnected(void *, const char *, const char *, const char *, Dictionary *);
bool OnRunning(void *, const char *, const char *, const char *, Dictionary *);
bool OnWorkerComplete(void *, const char *, const char *, const char *, Dictionary *);

// Observers of the end point are added and removed under this id, so callers first make sure that
// the end point exists.
const char *EndPointId() { return Class_ConvertToInstanceId(WorkflowRun_GetEndPoint()); }

// ---- Command line ---------------------------------------------------------------------------

// One argument as the launch layer's splitter reads it back whole: in double
// quotes when it is empty or holds blanks or quotes (forced: always), a quote
// written as \" and the backslashes before a quote or the closing quote
// doubled.
std::string QuoteArgument(const std::string &text, bool forced) {
  // Backslashes alone need no quoting: C:\tools\x goes through unchanged unless forced.
  if (!forced && !text.empty() && text.find_first_of(" \t\"") == std::string::npos) return text;
  std::string out = "\"";
  // Counts the backslashes not written yet, because how many to write depends on the character
  // after them.
  size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    if (c == '"') {
      // For one backslash followed by a quote this writes three backslashes and then the quote:
      // two stand for the backslash, the third escapes the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

// The "arguments" argument: a list gives its elements expanded, each one
// argument; a text is taken as a command line. False when an element or the
// text does not expand into its buffer.
bool ArgumentsText(Task *task, std::string *line) {
  Dictionary *list = nullptr;
  // An empty list does not count as a list here and falls through to the text form below.
  if (Dictionary_GetList(Task_GetArgs(task), "arguments", &list) && Dictionary_GetCount(list) > 0) {
    DictionaryItem *item = nullptr;
    for (Dictionary_GetFirstItem(list, &item); item != nullptr;
         Dictionary_ItemGetNext(list, item, &item)) {
      const char *text = nullptr;
      // An element without text still holds its place: it becomes "" on the line, so the arguments
      // after it keep their positions.
      if (!Dictionary_ItemGetText(list, item, &text, nullptr) || text == nullptr) text = "";
      char element[TASK_TEXT_SIZE];
      // The copy answers the full length of the source, so a result as large as the buffer means
      // the text was cut. Earlier elements are already in the line by then, and the caller drops
      // it on false.
      if (String_Copy(element, text, sizeof(element)) >= static_cast<int32_t>(sizeof(element)) ||
          !Task_ExpandMacros(task, element, sizeof(element)))
        return false;
      *line += QuoteArgument(element, false) + " ";
    }
    return true;
  }
  // Having no arguments is not an error; the line stays empty and only the worker options follow.
  if (!Task_HasArg(task, "arguments")) return true;
  char text[WORKFLOWRUN_COMMAND_SIZE];
  if (!Task_GetArgString(task, "arguments", text, sizeof(text))) return false;
  *line = text;
  return true;
}

// The worker option that an argument of the line names, or NULL.
const char *NamedWorkerOption(const std::string &line) {
  // Checks the tokens after splitting rather than the raw text, so an option written inside quotes
  // is found as well.
  for (const std::string &token : Platform_SplitArguments(line.c_str(), false)) {
    if (token.compare(0, 2, "--") != 0) continue;
    char name[64];
    if (!CommandLine_GetOptionName(token.c_str(), name, sizeof(name))) continue;
    // Case is ignored, so --WfEndpoint is caught too. The answer is the spelling from the table,
    // which the caller logs.
    for (const char *option : kWorkerOptions)
      if (String_EqualsIgnoreCase(name, option)) return option;
  }
  return nullptr;
}

// A path option's value of this process, absolute: the worker starts in
// another folder.
bool AbsoluteSwitchValue(const char *name, std::string *value) {
  // False stands for "leave the option out": the switch is missing or empty, or its absolute form
  // can't be built or doesn't fit.
  char text[WORKFLOWRUN_COMMAND_SIZE];
  if (!WorkflowApp_GetSwitchValue(name, text, sizeof(text)) || text[0] == '\0') return false;
  if (Path_IsAbsolute(text)) {
    *value = text;
    return true;
  }
  char path[WORKFLOWRUN_COMMAND_SIZE];
  if (!Platform_GetCurrentDirectory(path, sizeof(path))) return false;
  std::string joined = std::string(path) + text;
  // A length equal to the buffer size is refused too, since the terminator needs the last byte.
  if (joined.size() >= sizeof(path)) return false;
  String_Copy(path, joined.c_str(), sizeof(path));
  if (!Path_Normalize(path, sizeof(path), false)) return false;
  *value = path;
  return true;
}

// An option given without a value counts as not given, so the caller still adds this process's
// value.
bool HasValue(const std::string &line, const char *name) {
  char value[WORKFLOWRUN_COMMAND_SIZE];
  return CommandLine_GetOption(line.c_str(), name, value, sizeof(value)) && value[0] != '\0';
}

// ---- Redacted dumps -------------------------------------------------------------------------

bool IsCredentialName(const char *key) {
  // Matches anywhere in the key and in any case, so "clientSecretId" counts as well. An item
  // without a key is not a credential.
  return key != nullptr && (String_ContainsIgnoreCase(key, "credential") ||
                            String_ContainsIgnoreCase(key, "secret"));
}

// Values under credential names, whole containers included.
void RedactCredentials(Dictionary *level, int depth) {
  if (depth > 64) return;
  // Keys are collected first and replaced after the walk, so that the level isn't changed while
  // its items are being stepped through.
  std::vector<std::string> secret;
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(level, &item); item != nullptr;
       Dictionary_ItemGetNext(level, item, &item)) {
    const char *key = nullptr;
    Dictionary_ItemGetKey(level, item, &key);
    if (IsCredentialName(key)) {
      secret.emplace_back(key);
      // The whole value is going to be replaced, so there is no need to descend into it.
      continue;
    }
    Dictionary *child = nullptr;
    if (Dictionary_ItemIsContainer(level, item) && Dictionary_ItemGetChild(level, item, &child) &&
        child != nullptr)
      RedactCredentials(child, depth + 1);
  }
  for (const std::string &key : secret) Dictionary_SetString(level, key.c_str(), kRedacted);
}

// ---- Starting the remote run ----------------------------------------------------------------

// Expands like the task, leaving {ContentUrl} for the worker to fill.
bool ResolveKeepingContentUrl(void *context, const char *name, const char *arguments, char *out,
                              int32_t size) {
  // Only the plain form is kept; {ContentUrl} with arguments goes to the task's resolver like any
  // other macro. The braces are put back around the name as it was spelled.
  if (arguments == nullptr && String_EqualsIgnoreCase(name, "ContentUrl")) {
    String_Format(out, size, "{%s}", name);
    String_AnswerIsData();
    return true;
  }
  return Task_ResolveMacro(context, name, arguments, out, size);
}

// Fills "_remote" with the run's arguments as the worker shall see them. The URL is expanded here,
// where the task's macros are known.
void AddRemoteArguments(Task *task, Dictionary *payload) {
  Dictionary *remote = nullptr;
  Dictionary_SetDictionary(payload, "_remote", nullptr, &remote);
  Dictionary_Merge(remote, Task_GetArgs(task), DICTIONARY_MERGE_OVERWRITE);
  // Taken out of the payload only; the task's own arguments keep them.
  for (const char *key : {"complete", "failure", "success"}) Dictionary_Remove(remote, key);
  const char *url = nullptr;
  if (!Dictionary_GetText(remote, "url", &url, nullptr) || url == nullptr) return;
  std::vector<char> expanded(WORKFLOWRUN_URL_SIZE);
  // When the URL is too long or doesn't expand, the unexpanded one from the merge stays in the
  // payload.
  if (String_Copy(expanded.data(), url, WORKFLOWRUN_URL_SIZE) < WORKFLOWRUN_URL_SIZE &&
      String_Expand(expanded.data(), WORKFLOWRUN_URL_SIZE, task, ResolveKeepingContentUrl))
    Dictionary_SetString(remote, "url", expanded.data());
}

// Builds "_macros" in layers, each overwriting the one before: the parent workflow's macros, then
// those of the event's task, then the run's own "macros" argument. A name set in all three reaches
// the worker with the value from the argument.
void AddRemoteMacros(Task *task, Dictionary *payload) {
  Dictionary *macros = nullptr;
  Dictionary_SetDictionary(payload, "_macros", nullptr, &macros);
  Workflow *parent = Task_GetWorkflow(task);
  if (parent != nullptr) {
    Dictionary_Merge(macros, Workflow_GetMacros(parent), DICTIONARY_MERGE_OVERWRITE);
    Task *root = Workflow_GetEventTask(parent, task);
    if (root != nullptr) Dictionary_Merge(macros, Task_GetMacros(root), DICTIONARY_MERGE_OVERWRITE);
  }
  Dictionary *given = nullptr;
  if (Dictionary_GetDictionary(Task_GetArgs(task), "macros", &given)) {
    // Expanded in a copy, so that the task's arguments keep their macros unexpanded.
    Dictionary *expanded = Dictionary_Create();
    Dictionary_Merge(expanded, given, DICTIONARY_MERGE_OVERWRITE);
    Task_ExpandDictionary(task, expanded);
    Dictionary_Merge(macros, expanded, DICTIONARY_MERGE_OVERWRITE);
    Dictionary_Release(&expanded);
  }
  // Removed last, so that none of the layers above, the "macros" argument included, can pass them
  // on.
  for (const char *key : {"workflowUrl", "workflowPath", "workflowDirectory"})
    Dictionary_Remove(macros, key);
}

// The parent's progress attribution of the definitions that report progress.
void AddRemoteProgress(Task *task, Dictionary *payload) {
  Dictionary *progress = nullptr;
  // Set before the parent is looked at, so a run without a parent workflow still sends an empty
  // "_progress".
  Dictionary_SetDictionary(payload, "_progress", nullptr, &progress);
  Workflow *parent = Task_GetWorkflow(task);
  if (parent == nullptr) return;
  Dictionary *definitions = Workflow_GetDefinitions(parent);
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(definitions, &item); item != nullptr;
       Dictionary_ItemGetNext(definitions, item, &item)) {
    const char *name = nullptr;
    Dictionary *definition = nullptr;
    const char *id = nullptr;
    if (!Dictionary_ItemGetKey(definitions, item, &name) || name == nullptr ||
        !Dictionary_ItemGetChild(definitions, item, &definition) || definition == nullptr ||
        !Dictionary_GetText(definition, "progressId", &id, nullptr) || id == nullptr)
      continue;
    double weight = 1;
    // A definition without a weight counts as 1 and is kept; only an explicit 0 leaves it out.
    if (Dictionary_GetFloat64(definition, "progressWeight", &weight) && weight == 0) continue;
    const char *type = nullptr;
    if (Dictionary_GetString(definition, "type", &type) && type != nullptr &&
        std::strcmp(type, "progress") == 0)
      continue;
    Dictionary *entry = nullptr;
    DictionaryItem *made = nullptr;
    Dictionary_SetDictionary(progress, name, &made, &entry);
    // The entry is keyed by the definition's name and takes over its hash flag, so the key is
    // marked here as it is in the definitions.
    Dictionary_ItemSetHashFlag(progress, made, Dictionary_ItemGetHashFlag(definitions, item));
    Dictionary_SetString(entry, "progressId", id);
    const char *task_name = nullptr;
    if (Dictionary_GetText(definition, "progressTaskName", &task_name, nullptr) && task_name != nullptr)
      Dictionary_SetString(entry, "progressTaskName", task_name);
  }
}

// Sends one run over the link. as_observer is true when the call comes from the "Connected"
// handler and false when the link was already up at the hand-off.
void StartRemote(WorkflowRunTask *run, bool as_observer) {
  Task *task = run->task;
  // Redirects set here must be in place in the worker before its run fetches.
  if (as_observer) WebGet_PublishRedirectsNow();
  Dictionary *payload = Dictionary_Create();
  Dictionary_SetBoolean(payload, "canLocal", false);
  AddRemoteArguments(task, payload);
  AddRemoteMacros(task, payload);
  // Sent even when there are no extra fields; the worker then gets an empty dictionary.
  Dictionary *analytics = nullptr;
  Dictionary_SetDictionary(payload, "_analytics", nullptr, &analytics);
  if (Analytics_GetExtraFields() != nullptr)
    Dictionary_Merge(analytics, Analytics_GetExtraFields(), DICTIONARY_MERGE_OVERWRITE);
  AddRemoteProgress(task, payload);
  if (WorkflowApp_IsWorkflowLogVerbose()) WorkflowRun_DumpRedacted(payload, task, Task_PrintHook);
  // Fired under the task's instance id, which is what ties the notification to this run.
  NotificationCenter_Fire("WorkflowRun", "Start", task->header.InstanceId, payload);
  Dictionary_Release(&payload);
}

// ---- Waiting for the worker -----------------------------------------------------------------

void StopWaiting(WorkflowRunTask *run) {
  // Lets the failure, connection and release paths all call this without knowing whether an
  // earlier one did.
  if (!run->waiting) return;
  run->waiting = false;
  // The observers are keyed by the end point's id, so they can't be named once there is no end
  // point.
  if (WorkflowRun_GetEndPoint() != nullptr) {
    NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Connected", EndPointId(),
                                              run, OnConnected);
    NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Running", EndPointId(), run,
                                              OnRunning);
  }
  std::vector<WorkflowRunTask *> &waiting = g_workflow_worker.waiting;
  for (size_t i = 0; i < waiting.size(); i++)
    if (waiting[i] == run) {
      waiting.erase(waiting.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
}

// StopWaiting comes first because completing the task may release the run. For the same reason
// callers must not touch the run afterwards unless they hold a reference.
void FailLaunch(WorkflowRunTask *run) {
  StopWaiting(run);
  Task_AddError(run->task, "Launch_Error_RunElevated");
  Task_Complete(run->task, nullptr);
}

// The worker this run launched is no longer starting: its one-time URL is
// withdrawn (refused) or was used (connected), and watching stops.
void EndLaunch(WorkflowRunTask *run, bool withdraw) {
  // A run that only waited for another run's worker must not clear the launcher.
  if (g_workflow_worker.launcher == run) g_workflow_worker.launcher = nullptr;
  EventQueue_Cancel(nullptr, run);
  // A null URL means that no launch is under way, which makes a second call harmless to the URL.
  if (run->worker_url == nullptr) return;
  if (withdraw && WorkflowRun_GetEndPoint() != nullptr)
    NotificationEndPoint_RemovePendingUrl(WorkflowRun_GetEndPoint(), run->worker_url);
  KVT_FREE(run->worker_url);
  run->worker_url = nullptr;
}

// One look at the starting worker. Process_Poll may report the worker's end from inside the call,
// which leads to OnWorkerComplete and the end of the task.
void PollWorker(void *context, void *) {
  WorkflowRunTask *run = static_cast<WorkflowRunTask *>(context);
  if (run->process == nullptr || run->worker_url == nullptr) return;
  // Its end may complete the task, which may release the run.
  Class_AddRef(run);
  Process_Poll(run->process);
  // The URL is tested again because the poll may have ended the launch. The next look is posted
  // only while the worker runs and hasn't connected, so polling stops by itself.
  if (run->worker_url != nullptr && Process_GetState(run->process) == PROCESS_STATE_RUNNING)
    EventQueue_PostAfterDelay(nullptr, run, kWorkerPollSeconds, nullptr, 0, PollWorker);
  Class_Release(&run);
}

// Makes the one-time URL, builds the command line and starts the elevated process. Needs an end
// point that is already listening, since the URL is made from it.
void LaunchWorker(WorkflowRunTask *run) {
  // One worker starts at a time; the other runs wait for its link.
  if (g_workflow_worker.launcher != nullptr || run->process != nullptr) return;
  Task *task = run->task;
  NotificationEndPoint *end_point = WorkflowRun_GetEndPoint();
  // The run owns this buffer and EndLaunch frees it. From here on the URL is pending at the end
  // point, so each early exit below has to go through EndLaunch to withdraw it.
  run->worker_url = static_cast<char *>(KVT_ALLOC(WORKFLOWRUN_URL_SIZE, MEMORY_ZERO));
  NotificationEndPoint_MakeUrl(end_point, run->worker_url, WORKFLOWRUN_URL_SIZE);
  char application[PROCESS_PATH_SIZE];
  char directory[PROCESS_PATH_SIZE];
  char command[WORKFLOWRUN_COMMAND_SIZE];
  if (!Platform_GetModuleFileName(nullptr, application, sizeof(application)) ||
      !Platform_GetCurrentDirectory(directory, sizeof(directory))) {
    Task_Log(task, "Unable to find this program or its folder [LE: %d]",
             static_cast<int>(Platform_GetLastError()));
    // EndLaunch goes before FailLaunch, which completes the task and may release the run.
    EndLaunch(run, true);
    FailLaunch(run);
    return;
  }
  Task_Log(task, "Launching as elevated [%s]", application);
  if (!WorkflowRun_BuildWorkerCommandLine(task, run->worker_url, command, sizeof(command))) {
    // The builder has already added its own error to the task, so the task is completed directly
    // instead of through FailLaunch, which would add the elevation error on top.
    EndLaunch(run, true);
    StopWaiting(run);
    Task_Complete(task, nullptr);
    return;
  }
  run->process = Process_Create();
  Process_SetPrintSink(run->process, task, Task_PrintHook);
  Process_SetApplicationName(run->process, application);
  Process_SetWorkingDirectory(run->process, directory);
  Process_SetArguments(run->process, command);
  Process_SetElevationRights(run->process, PROCESS_ELEVATION_ELEVATED);
  Process_SetShowWindow(run->process, false);
  Task_ReportStatusString(task, "path", application);
  Task_ReportStatusString(task, "arguments", command);
  // Registered with the run as user pointer, so WorkflowRunTask_ReleaseWorker has to clear it
  // before the run goes.
  Task_SetPropertyCallback(task, run, WorkflowRunTask_GetProperty);
  Task_Log(task, "Launching process");
  Process_LogSettings(run->process);
  // The launcher and the observer are set before the launch, because a failure can be reported
  // from inside Process_Launch and OnWorkerComplete must then find both in place.
  g_workflow_worker.launcher = run;
  NotificationCenter_AddInstanceObserver("Process", "Complete",
                                         Class_ConvertToInstanceId(run->process), run,
                                         OnWorkerComplete);
  // A launch that fails at once has reported its end already.
  if (!Process_Launch(run->process)) return;
  // The process id exists only after the launch, so the end point can't be told earlier.
  NotificationEndPoint_AllowProcess(end_point, Process_GetProcessId(run->process));
  EventQueue_PostAfterDelay(nullptr, run, kWorkerPollSeconds, nullptr, 0, PollWorker);
}

bool OnRunning(void *user, const char *, const char *, const char *, Dictionary *) {
  WorkflowRunTask *run = static_cast<WorkflowRunTask *>(user);
  // One-time: the run needs this only to learn that the end point listens. Each waiting run gets
  // the notification; the first one launches and the others return from LaunchWorker at once.
  NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Running", EndPointId(), run,
                                            OnRunning);
  if (run->waiting) LaunchWorker(run);
  return true;
}

// Each waiting run has its own observer and so sends its own "Start" when the link comes up. Only
// the launcher has a URL to free here; it isn't withdrawn, since the connection used it.
bool OnConnected(void *user, const char *, const char *, const char *, Dictionary *) {
  WorkflowRunTask *run = static_cast<WorkflowRunTask *>(user);
  StopWaiting(run);
  EndLaunch(run, false);
  StartRemote(run, true);
  return true;
}

// The worker ended. Before the link came up that is a refused prompt or a
// failed start: the run and every run waiting for that worker fail.
bool OnWorkerComplete(void *user, const char *, const char *, const char *, Dictionary *info) {
  WorkflowRunTask *run = static_cast<WorkflowRunTask *>(user);
  // The link came up earlier, so this is the normal end of the worker. Its exit code is read in
  // WorkflowRunTask_ReleaseWorker.
  if (run->worker_url == nullptr) return true;
  int64_t exit_code = 0;
  if (info != nullptr) Dictionary_GetInt64(info, "exitCode", &exit_code);
  Task_Log(run->task, "Workflow worker ended before it connected (exit code %d)",
           static_cast<int>(exit_code));
  EndLaunch(run, true);
  // A copy, because each FailLaunch takes its run out of the shared list.
  std::vector<WorkflowRunTask *> others = g_workflow_worker.waiting;
  // Completing the task may release the run, which is still needed in the loop below.
  Class_AddRef(run);
  FailLaunch(run);
  for (WorkflowRunTask *other : others)
    if (other != run && other->process == nullptr && other->waiting) FailLaunch(other);
  Class_Release(&run);
  return true;
}

} // namespace

// ---- The hand-off ---------------------------------------------------------------------------

void WorkflowRunTask_HandToWorker(WorkflowRunTask *run) {
  // Three ways on from here: the link is up and the run starts, the end point listens and the
  // worker is launched, or the end point is started first and OnRunning launches the worker.
  NotificationEndPoint *end_point = WorkflowRun_GetEndPoint();
  if (end_point == nullptr) {
    Task_Log(run->task, "No notification end point to reach a workflow worker");
    FailLaunch(run);
    return;
  }
  if (NotificationEndPoint_IsConnected(end_point)) {
    StartRemote(run, false);
    return;
  }
  // The flag and the list entry are set together and StopWaiting clears both.
  run->waiting = true;
  g_workflow_worker.waiting.push_back(run);
  NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Connected", EndPointId(), run,
                                         OnConnected);
  if (NotificationEndPoint_IsListening(end_point)) {
    LaunchWorker(run);
    return;
  }
  // Added before the start, so that a "Running" fired during the call isn't missed.
  NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Running", EndPointId(), run,
                                         OnRunning);
  if (!NotificationEndPoint_Start(end_point)) {
    Task_Log(run->task, "Unable to start the notification end point");
    FailLaunch(run);
  }
}

// Works at any stage: a run that never waited or launched passes the first two calls unchanged and
// returns at the process test.
void WorkflowRunTask_ReleaseWorker(WorkflowRunTask *run) {
  StopWaiting(run);
  EndLaunch(run, true);
  if (run->process == nullptr) return;
  // Has to come before Process_Delete, as the observer's id is derived from the process object.
  NotificationCenter_RemoveInstanceObserver("Process", "Complete",
                                            Class_ConvertToInstanceId(run->process), run,
                                            OnWorkerComplete);
  Task_SetPropertyCallback(run->task, nullptr, nullptr);
  uint32_t code = 0;
  if (Process_GetExitCode(run->process, &code)) {
    // The worker's code becomes this application's exit code. The cast keeps negative codes:
    // 0xFFFFFFFF is stored as -1.
    WorkflowApp_SetExitCode(static_cast<int32_t>(code));
    Task_Log(run->task, "Workflow worker exit code - %d", static_cast<int>(code));
  } else {
    Task_Log(run->task, "Workflow worker is running, not waiting for exit");
  }
  Process_Delete(&run->process);
}

// Puts the task's own arguments first, then the worker options, then this process's settings where
// the arguments don't already give them. On failure the buffer is an empty string, and the
// argument errors are also added to the task.
bool WorkflowRun_BuildWorkerCommandLine(Task *task, const char *url, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(task);
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(buffer);
  if (size <= 0) return false;
  buffer[0] = '\0';
  std::string line;
  if (!ArgumentsText(task, &line)) {
    Task_Log(task, "Worker arguments are too long or can't be expanded");
    Task_AddError(task, "Task_Error_InvalidArg");
    return false;
  }
  // Checked before the worker options are appended; afterwards the check would find this
  // function's own.
  if (const char *option = NamedWorkerOption(line)) {
    Task_Log(task, "Worker arguments must not give the option %s", option);
    Task_AddError(task, "Task_Error_InvalidArg");
    return false;
  }
  // The URL is quoted even when it holds no blank, so the option has the same form each time.
  line += " --debugfileid=elevated --wfworker --wfendpoint=" + QuoteArgument(url, true);
  std::string value;
  if (!HasValue(line, "skin") && AbsoluteSwitchValue("skin", &value))
    line += " --skin=" + QuoteArgument(value, true);
  if (!HasValue(line, "debugdir") && AbsoluteSwitchValue("debugdir", &value))
    line += " --debugdir=" + QuoteArgument(value, true);
  if (!CommandLine_HasOption(line.c_str(), "debug") && WorkflowApp_HasSwitch("debug"))
    line += " --debug";
  if (!CommandLine_HasOption(line.c_str(), "debugfile") && WorkflowApp_HasSwitch("debugfile"))
    line += " --debugfile";
  // A level is passed on when there is one, else the bare switch. An option in the arguments wins
  // in either form.
  if (!CommandLine_HasOption(line.c_str(), "verbose")) {
    char verbose[WORKFLOWRUN_COMMAND_SIZE];
    if (WorkflowApp_GetSwitchValue("verbose", verbose, sizeof(verbose)) && verbose[0] != '\0')
      line += " --verbose=" + QuoteArgument(verbose, true);
    else if (WorkflowApp_HasSwitch("verbose"))
      line += " --verbose";
  }
  // Leaves room for the terminator: with a size of 10, nine characters fit and ten are refused.
  if (line.size() >= static_cast<size_t>(size)) {
    Task_Log(task, "Worker command line is too long");
    Task_AddError(task, "Task_Error_InvalidArg");
    return false;
  }
  String_Copy(buffer, line.c_str(), size);
  return true;
}

// Answers a path such as "download.path" from the run's inner workflow: "download" names the task,
// and "path" is handed to that task as the macro {path}.
bool WorkflowRunTask_GetProperty(Task *task, void *user, const char *path, char *out,
                                 int32_t out_size) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(out);
  WorkflowRunTask *run = static_cast<WorkflowRunTask *>(user);
  if (out_size > 0) out[0] = '\0';
  const char *dot = std::strchr(path, '.');
  char name[WORKFLOWRUN_PROPERTY_TASK_SIZE];
  size_t length = dot != nullptr ? static_cast<size_t>(dot - path) : std::strlen(path);
  Task *found = nullptr;
  if (run != nullptr && run->workflow != nullptr && length < sizeof(name)) {
    std::memcpy(name, path, length);
    name[length] = '\0';
    // The task has to be running as well as known by name; otherwise the path counts as not found.
    if (!Workflow_IsTaskRunning(run->workflow, name) ||
        !Workflow_FindTaskByName(run->workflow, name, &found))
      found = nullptr;
  }
  if (found == nullptr) {
    Task_Log(task, "Cannot find task %s for path evaluation", path);
    return false;
  }
  const char *rest = dot != nullptr ? dot + 1 : "";
  // The 3 stands for two braces and the terminator: "path" needs 7 bytes. This is only the room
  // for the macro text; the expansion is limited by out_size again.
  if (out_size <= 0 || std::strlen(rest) + 3 > static_cast<size_t>(out_size)) return false;
  String_Format(out, out_size, "{%s}", rest);
  return Task_ExpandMacros(found, out, out_size);
}

void WorkflowRun_DumpRedacted(Dictionary *dict, void *print_user, Dictionary_PrintFn print) {
  if (dict == nullptr) return;
  Dictionary *copy = Dictionary_Create();
  // Redacts a copy, because StartRemote dumps the payload before it sends it and the worker needs
  // the real values.
  Dictionary_Merge(copy, dict, DICTIONARY_MERGE_OVERWRITE);
  Redact_Dictionary(copy);
  RedactCredentials(copy, 0);
  Dictionary_SetPrintCallback(copy, print_user, print);
  Dictionary_Dump(copy);
  Dictionary_Release(&copy);
}

void WorkflowRun_LimitRemoteAuthenticate(Dictionary *args) {
  const char *text = nullptr;
  if (!Dictionary_GetText(args, "authenticate", &text, nullptr)) return;
  bool on = false;
  // Missing text, text that isn't a boolean and a plain "false" all remove the argument, so the
  // setting of this process stands. Only a true value is kept.
  if (text == nullptr || !String_ToBoolean(text, &on, false) || !on) {
    KVT_LOG(LOG_DEBUG, 0, "Ignoring \"authenticate\" from the peer process: checking stays as it is");
    Dictionary_Remove(args, "authenticate");
  }
}
