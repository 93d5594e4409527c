// The workflow: one loaded workflow document and everything needed to run it:
// its task definitions, macros, status, own task types, the list of its tasks
// and the scheduler of its events. Loading, definitions, macros, types and
// status are in workflow.cpp; tasks, events, cancellation and retry in
// workflow-event.cpp.
//
// Workflows live on the main thread.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/callback.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "workflow/task.h"
#include "workflow/taskscheduler.h"
#include "workflow/tasktypelist.h"

// Only pointers to these types are used before their definitions, so the names are enough.
// WorkflowEvent and CertStoreTable stay incomplete throughout this header: code that includes it
// can pass their pointers along, but needs the full definition to read a field or to free one.
struct Workflow;
struct WorkflowApi;
struct WorkflowEvent;
struct CertStoreTable;

// The uint32_t base fixes the width and sign of these ids wherever they are stored or compared.
// The three values must stay distinct, because a check of an id can only tell the records apart
// while no two share one.
enum : uint32_t {
  WORKFLOW_CLASS_ID = 0x4b2c3068,
  WORKFLOW_EVENT_RECORD_ID = 0x37688b5d,
  WORKFLOW_TASK_WATCH_ID = 0x173c4305,
};

// The completion callback of an event: (workflow, user, result).
typedef void (*WorkflowEventFunc)(Workflow *workflow, void *user, Dictionary *result);

// One task of the workflow's list.
struct WorkflowTaskNode {
  // Leads from a node back to the list's owner, so code that holds only the node can reach the
  // ends and counters it has to update when the node is unlinked.
  Workflow *workflow;
  Task *task;               // one reference
  // A plain pointer to another node of the same list. When a parent node is removed before its
  // children, their pointers have to be cleared first, or they would lead to freed memory.
  WorkflowTaskNode *parent; // the node of the task's parent, when it is in the list
  // The task list is linked both ways, so a node can be taken out without a search. Removing the
  // first or last node also means moving the workflow's first or last, and each insertion or
  // removal has to change count.
  WorkflowTaskNode *next;
  WorkflowTaskNode *previous;
  // Both scratch flags keep whatever the previous walk left in them. A walk has to set them on
  // every node it will look at before it reads them, and nothing may rely on them between walks.
  bool busy_parent;         // scratch of a walk: has an unfinished child
  bool marked;              // scratch of a walk: to be removed
  // The list of nodes whose task may still run (the open list): cancelling
  // walks it instead of every task the event ever ran.
  WorkflowTaskNode *open_next;
  // The open list has links of its own, so a node can be in both lists at once. A finished task's
  // node can leave the open list while it stays in the task list and can still be found there.
  WorkflowTaskNode *open_previous;
  // Tells membership apart from position. When a single node is open, both of its open links are
  // null, exactly as they are for a node outside the open list, so the links alone cannot say
  // whether it has to be unlinked.
  bool open;
  // Has to change together with the workflow's load_nodes. Renaming a task from "load" to another
  // name clears the flag and takes one off the count; renaming it from "load" to "unload" changes
  // neither.
  bool load_named; // the task is named "load" or "unload"
};

// Two lists run through the same nodes, and the counters sum up what is in them, so a change to a
// node's membership or name has to update all of these in one go. There is no lock or atomic field
// here: work that arrives on another thread has to be handed to the main thread before it touches
// a workflow.
struct Workflow {
  // As the first member, the header sits at the address of the workflow itself, so one pointer can
  // serve for both. A field placed before it would break that.
  ClassObject header;
  const WorkflowApi *api;
  ClassInfo log;
  Dictionary *definitions;
  TaskTypeList *task_types;
  WorkflowTaskNode *first;
  WorkflowTaskNode *last;
  int32_t count;
  // Finishing a task takes its node out of this list at once, and cancelling a task may finish it.
  // A walk that cancels as it goes therefore cannot count on the current node's open_next, or on a
  // neighbour saved earlier, still being in the list after the call.
  WorkflowTaskNode *open_first; // the open list, in the order of the task list
  WorkflowTaskNode *open_last;
  // Answers whether any load or unload task is listed without comparing names: zero means none. It
  // lies between 0 and count, and a missed update on a rename or removal would leave it wrong for
  // the rest of the workflow's life.
  int32_t load_nodes; // nodes whose task is named "load" or "unload"
  TaskScheduler *scheduler;
  // Each workflow keeps its own due time, while Workflow_SetTickInterval takes no workflow, so the
  // interval it sets is shared by all of them.
  double next_tick;
  CertStoreTable *cert_store_table; // built by the certificate store layer
  Dictionary *status;
  Dictionary *macros;
  Dictionary *analytics;
  Task *run_task;
  bool uses_global_types;
  bool cancelled;
  bool global;
  // The resolver and its user pointer belong together: Workflow_SetMacroCallback takes both and
  // Workflow_GetMacroCallback hands both back, so a caller can keep the old pair and put it back
  // later.
  CallbackSlot macro_callback;
  WorkflowEvent *events; // the events scheduled and not yet completed
  bool ticking;          // the periodic step is registered
};

// The operation table stored in every workflow (33 slots, fixed order).
struct WorkflowApi {
  // Callers compile the position of a slot into their code, so inserting one shifts all that
  // follow. With 8-byte pointers slot 19 lies at byte 152; one more slot before it would move it
  // to 160, and old callers would call the wrong function. Several neighbours, such as Cancel and
  // RemoveAllTasks, have the same signature, so the compiler will not notice if a positional
  // initializer swaps them.
  bool (*FindTaskById)(Workflow *, const char *, Task **);                               // 0
  bool (*FindTaskByName)(Workflow *, const char *, Task **);                             // 1
  Task *(*GetParentTask)(Workflow *, Task *);                                            // 2
  bool (*FindTaskType)(Workflow *, const char *, const TaskInterface **);                // 3
  bool (*AddTaskType)(Workflow *, const TaskInterface *);                                // 4
  bool (*RemoveTaskType)(Workflow *, const TaskInterface *);                             // 5
  bool (*HasTask)(Workflow *, const char *);                                             // 6
  bool (*CreateTask)(Workflow *, const char *, Dictionary *, Task *, Task **);           // 7
  bool (*RunEvent)(Workflow *, const char *, Task *, void *, WorkflowEventFunc);         // 8
  bool (*QueueEvent)(Workflow *, const char *, Task *, void *, WorkflowEventFunc);       // 9
  bool (*Cancel)(Workflow *);                                                            // 10
  bool (*RemoveAllTasks)(Workflow *);                                                    // 11
  bool (*IsTaskRunning)(Workflow *, const char *);                                       // 12
  bool (*IsEventScheduled)(Workflow *, const char *);                                     // 13
  bool (*IsBusy)(Workflow *);                                                            // 14
  bool (*Complete)(Workflow *, Dictionary *);                                            // 15
  bool (*Reset)(Workflow *);                                                             // 16
  bool (*AddMacro)(Workflow *, const char *, const char *);                              // 17
  bool (*ExpandMacros)(Workflow *, char *, int32_t);                                     // 18
  bool (*LoadFile)(Workflow *, const char *);                                            // 19
  bool (*LoadJson)(Workflow *, const char *, int32_t, bool);                             // 20
  bool (*LoadDictionary)(Workflow *, Dictionary *, bool);                                // 21
  bool (*AddBuiltinTaskTypes)(Workflow *);                                               // 22
  bool (*RemoveBuiltinTaskTypes)(Workflow *);                                            // 23
  // The arguments after the format are untyped, so each must match its conversion in the format
  // string; a mismatch is undefined behaviour rather than a failed call.
  void (*Log)(Workflow *, const char *, ...);                                            // 24
  bool (*SetMacroCallback)(Workflow *, void *, StringMacroResolver);                     // 25
  bool (*GetMacroCallback)(Workflow *, void **, StringMacroResolver *);                  // 26
  Dictionary *(*GetMacros)(Workflow *);                                                  // 27
  Dictionary *(*GetDefinitions)(Workflow *);                                             // 28
  bool (*IsGlobal)(Workflow *);                                                          // 29
  // The first dictionary holds the extra arguments and the second the extra macros. They have the
  // same type, so swapping them compiles without a warning.
  bool (*CreateTaskEx)(Workflow *, const char *, Dictionary *, Dictionary *, Task *, Task **); // 30
  bool (*RunEventWithArgs)(Workflow *, const char *, Dictionary *, Task *, void *,
                           WorkflowEventFunc);                                           // 31
  bool (*QueueEventWithArgs)(Workflow *, const char *, Dictionary *, Task *, void *,
                             WorkflowEventFunc);                                         // 32
};

// ---- Creation and ownership ----------------------------------------------------------
Workflow *Workflow_Create();
bool Workflow_Init(Workflow *workflow);
void Workflow_Delete(void *workflow_address);
bool Workflow_Uninit(Workflow *workflow);
Workflow *Workflow_AddRef(Workflow *workflow);
// Takes the address of the caller's pointer, whereas Workflow_AddRef takes the pointer itself and
// returns one. Each reference added needs exactly one release.
int32_t Workflow_Release(Workflow **workflow);
// The handlers with this parameter list share the shape of a notification callback, which is why
// the receiver arrives as void *. The compiler cannot check what is registered with them: this one
// needs a Workflow, while Workflow_OnEventTaskComplete needs a watch.
bool Workflow_OnRefNotify(void *workflow, const char *type, const char *notification,
                          const char *sender, Dictionary *info);
bool Workflow_IsInstance(const void *pointer);
const WorkflowApi *Workflow_GetApi();

// ---- Loading ---------------------------------------------------------------------------
bool Workflow_LoadFile(Workflow *workflow, const char *path);
// The length is a signed 32-bit number, so a caller that has a size_t must check that it is at
// most 2,147,483,647 before narrowing it.
bool Workflow_LoadJson(Workflow *workflow, const char *text, int32_t length, bool merge);
bool Workflow_LoadDictionary(Workflow *workflow, Dictionary *document, bool merge);
// Reads the file with the JSON reader (json true) or the YAML reader into dict.
bool Workflow_ReadDocumentFile(const char *path, Dictionary *dict, bool json);

// ---- Definitions -----------------------------------------------------------------------
Dictionary *Workflow_GetDefinitions(Workflow *workflow);
bool Workflow_HasTask(Workflow *workflow, const char *name);
bool Workflow_FindFirstTask(Workflow *workflow, const char *list, char *out, int32_t size);

// ---- Macros ------------------------------------------------------------------------------
bool Workflow_AddMacro(Workflow *workflow, const char *name, const char *value);
bool Workflow_AddMacrosFromJson(Workflow *workflow, const char *json_text);
Dictionary *Workflow_GetMacros(Workflow *workflow);
// The one buffer holds both the text and its expansion, so size is its capacity and not the length
// of the text. Expansion can lengthen the text: replacing a 4-character macro with a 20-character
// value needs 16 more bytes.
bool Workflow_ExpandMacros(Workflow *workflow, char *buffer, int32_t size);
bool Workflow_Expand(Workflow *workflow, const char *text, char *buffer, int32_t size);
bool Workflow_ExpandCopy(Workflow *workflow, const char *text, char *buffer, int32_t size);
bool Workflow_ResolveMacro(Workflow *workflow, const char *name, const char *arguments, char *out,
                           int32_t size);
bool Workflow_SetMacroCallback(Workflow *workflow, void *user, StringMacroResolver fn);
bool Workflow_GetMacroCallback(Workflow *workflow, void **user, StringMacroResolver *fn);

// ---- Task types --------------------------------------------------------------------------
bool Workflow_FindTaskType(Workflow *workflow, const char *name, const TaskInterface **record);
bool Workflow_AddTaskType(Workflow *workflow, const TaskInterface *record);
bool Workflow_RemoveTaskType(Workflow *workflow, const TaskInterface *record);
bool Workflow_AddBuiltinTaskTypes(Workflow *workflow);
bool Workflow_RemoveBuiltinTaskTypes(Workflow *workflow);
TaskTypeList *Workflow_GetTaskTypeList(Workflow *workflow);
bool Workflow_UsesGlobalTaskTypes(Workflow *workflow);
bool Workflow_PostRegisterTaskHandlers(Workflow *workflow);
bool Workflow_PostUnregisterTaskHandlers(Workflow *workflow);

// ---- Status, errors, analytics and flags ---------------------------------------------------
bool Workflow_ReportStatus(Workflow *workflow, Dictionary *dict);
bool Workflow_ReportStatusText(Workflow *workflow, const char *text);
bool Workflow_ReportStatusString(Workflow *workflow, const char *key, const char *text);
// Numbers travel as double, which holds whole numbers exactly up to 9,007,199,254,740,992; larger
// counters may be rounded.
bool Workflow_ReportStatusNumber(Workflow *workflow, const char *key, double number);
bool Workflow_OnStatus(void *workflow, const char *type, const char *notification,
                       const char *sender, Dictionary *info);
bool Workflow_AddError(Workflow *workflow, const char *id);
bool Workflow_ClearErrors(Workflow *workflow);
Dictionary *Workflow_GetStatus(Workflow *workflow);
Dictionary *Workflow_GetAnalytics(Workflow *workflow);
CertStoreTable *Workflow_GetCertStoreTable(Workflow *workflow);
bool Workflow_SetGlobal(Workflow *workflow, bool on);
bool Workflow_IsGlobal(Workflow *workflow);
bool Workflow_SetRunTask(Workflow *workflow, Task *task);
bool Workflow_PostCreate(Workflow *workflow);
bool Workflow_PostStatus(Workflow *workflow, Dictionary *payload);
bool Workflow_PostError(Workflow *workflow, Dictionary *payload);

// ---- Logging -------------------------------------------------------------------------------
void Workflow_Log(Workflow *workflow, const char *format, ...);
// Takes arguments that a variadic wrapper has already captured. The list cannot be read a second
// time after the call, so a caller that needs it again has to make a va_copy first.
void Workflow_LogV(Workflow *workflow, const char *format, va_list args);
void Workflow_LogLevel(Workflow *workflow, int level, const char *format, ...);
void Workflow_LogLevelV(Workflow *workflow, int level, const char *format, va_list args);
// The arguments of a log call are evaluated before the call can look at the level, so ask here
// first when building them is costly.
bool Workflow_IsLogLevelEnabled(Workflow *workflow, int level);
void Workflow_DefaultLogOutput(void *workflow, const char *format, ...);
bool Workflow_IsVerbose(Workflow *workflow);
bool Workflow_SetVerbose(Workflow *workflow, bool on);

// ---- Tasks (workflow-event.cpp) --------------------------------------------------------------
bool Workflow_CreateTask(Workflow *workflow, const char *name, Dictionary *extra_args,
                         Task *parent, Task **task);
bool Workflow_CreateTaskEx(Workflow *workflow, const char *name, Dictionary *extra_args,
                           Dictionary *extra_macros, Task *parent, Task **task);
bool Workflow_FindTaskById(Workflow *workflow, const char *instance_id, Task **task);
// Tasks created from the same definition can carry the same name, so use the instance id when one
// particular task is meant.
bool Workflow_FindTaskByName(Workflow *workflow, const char *name, Task **task);
bool Workflow_IsTaskRunning(Workflow *workflow, const char *name);
Task *Workflow_GetParentTask(Workflow *workflow, Task *task);
Task *Workflow_GetEventTask(Workflow *workflow, Task *task);
int32_t Workflow_CountChildTasks(Workflow *workflow, Task *task);
int32_t Workflow_GetTaskCount(Workflow *workflow);
// The node belongs to the workflow's list. The pointer is good only until that node is removed, so
// look it up again after a call that may remove tasks.
WorkflowTaskNode *Workflow_FindTaskNode(Workflow *workflow, Task *task);
WorkflowTaskNode *Workflow_FindTaskNodeById(Workflow *workflow, const char *instance_id);
WorkflowTaskNode *Workflow_FindTaskNodeByName(Workflow *workflow, const char *name);
bool Workflow_RemoveTask(Workflow *workflow, Task *task);
bool Workflow_RemoveAllTasks(Workflow *workflow);
void Workflow_OnTaskTypeRemoved(void *workflow, const TaskInterface *record);
// Told by the task when its name changes while it is in the workflow's list.
void Workflow_OnTaskRenamed(Workflow *workflow, Task *task);
// Told by the task once it has finished: it leaves the open list at once.
void Workflow_OnTaskFinished(Workflow *workflow, Task *task);
bool Workflow_ContainsTask(Workflow *workflow, const char *task_id);
bool Workflow_ContainsTaskDirect(Workflow *workflow, const char *task_id);
bool Workflow_ContainsWorkflow(Workflow *workflow, const char *workflow_id);

// ---- Events ----------------------------------------------------------------------------------
bool Workflow_RunEvent(Workflow *workflow, const char *name, Task *parent, void *user,
                       WorkflowEventFunc fn);
bool Workflow_RunEventWithArgs(Workflow *workflow, const char *name, Dictionary *args, Task *parent,
                               void *user, WorkflowEventFunc fn);
bool Workflow_QueueEvent(Workflow *workflow, const char *name, Task *parent, void *user,
                         WorkflowEventFunc fn);
bool Workflow_QueueEventWithArgs(Workflow *workflow, const char *name, Dictionary *args,
                                 Task *parent, void *user, WorkflowEventFunc fn);
// Takes the same parameters as the WithArgs forms plus the start mode. The user pointer is handed
// to fn as its second argument, so what it points to has to live until the event completes.
bool Workflow_ScheduleEvent(Workflow *workflow, const char *name, int32_t start_mode,
                            Dictionary *args, Task *parent, void *user, WorkflowEventFunc fn);
bool Workflow_IsEventScheduled(Workflow *workflow, const char *name);
bool Workflow_IsBusy(Workflow *workflow);
// The two scheduler-wide handlers receive the workflow as their untyped pointer, while the two
// per-event handlers below receive the event. Registering one kind with the other's pointer would
// compile and then read the wrong type.
void Workflow_OnSchedulerActive(TaskScheduler *scheduler, void *workflow);
void Workflow_OnSchedulerIdle(TaskScheduler *scheduler, void *workflow);
void Workflow_OnEventStart(TaskScheduler *scheduler, TaskSchedulerEntry *entry, void *event);
void Workflow_OnEventComplete(TaskScheduler *scheduler, TaskSchedulerEntry *entry, void *event,
                              Dictionary *result);
bool Workflow_OnTick(void *workflow, const char *type, const char *notification,
                     const char *sender, Dictionary *info);
// The untyped pointer here is a watch record and not the workflow, unlike in Workflow_OnTick, so
// the two cannot be registered with the same pointer.
bool Workflow_OnEventTaskComplete(void *watch, const char *type, const char *notification,
                                  const char *sender, Dictionary *info);
// The interval of the periodic step (0.25 s). Tests and benchmarks that pump
// by hand may shorten it; 0 makes every processing pass a step.
bool Workflow_SetTickInterval(double seconds);

// ---- Cancellation and completion ----------------------------------------------------------------
bool Workflow_Cancel(Workflow *workflow);
bool Workflow_CancelDuringLoad(Workflow *workflow);
bool Workflow_CancelLeafScriptTasks(Workflow *workflow, Task *task);
bool Workflow_OnCancel(void *workflow, const char *type, const char *notification,
                       const char *sender, Dictionary *info);
bool Workflow_OnRetry(void *workflow, const char *type, const char *notification,
                      const char *sender, Dictionary *info);
bool Workflow_Complete(Workflow *workflow, Dictionary *result);
bool Workflow_Reset(Workflow *workflow);
// The sender is given as text, the same form in which the notification handlers receive theirs.
bool Workflow_PostActivate(Workflow *workflow, const char *sender);
bool Workflow_PostDeactivate(Workflow *workflow, const char *sender);
bool Workflow_PostComplete(Workflow *workflow, Dictionary *payload);
