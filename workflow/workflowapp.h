// The workflow application: the process-wide host of the workflow engine. It
// owns the application configuration (built-in defaults merged with the
// skin's), the global task-type list, the local and remote meters, the
// application macros, the registries that tie tasks to workflows and
// workflows to the tasks that ran them, plug-in loads under signature check,
// and the per-loop step that drives the engine's infrastructure.
//
// Everything here runs on the main thread.
#pragma once

#include <cstdint>

#include "core/str.h"
#include "workflow/tasktypelist.h"

struct CertStore;
struct CertStoreTable;
struct Dictionary;
struct MeterRW;
struct Workflow;

constexpr uint32_t WORKFLOWAPP_CLASS_ID = 0xa824b96a;
constexpr uint32_t WORKFLOWAPP_INTEROP_LOAD_CLASS_ID = 0x7ed64f45;
constexpr const char WORKFLOWAPP_VERSION[] = "7.2.76";

// ---- Life cycle and configuration ------------------------------------------------

bool WorkflowApp_Init(const char *command_line);
bool WorkflowApp_Uninit();
bool WorkflowApp_IsInitialized();
// Merges dict into the configuration (every change announced) and applies
// the whole configuration to the other modules. True.
bool WorkflowApp_ApplyConfig(Dictionary *dict);
Dictionary *WorkflowApp_GetConfig();
bool WorkflowApp_GetOptionString(const char *path, const char *default_value, char *buffer,
                                 int32_t size);
bool WorkflowApp_GetOptionBool(const char *path, bool default_value, bool *value);
bool WorkflowApp_GetAllowUnsecureWorkflows();
bool WorkflowApp_SetAllowUnsecureWorkflows(bool on);
bool WorkflowApp_IsWorker();
bool WorkflowApp_IsSelfUpdate();
bool WorkflowApp_HasSwitch(const char *name);
bool WorkflowApp_GetSwitchValue(const char *name, char *buffer, int32_t size);
bool WorkflowApp_GetArgument(int32_t index, char *buffer, int32_t size);
int32_t WorkflowApp_GetArgumentCount();
const char *WorkflowApp_GetCommandLine();

// ---- The step ----------------------------------------------------------------------

bool WorkflowApp_Process();
bool WorkflowApp_Wait(int32_t timeout_ms);
void *WorkflowApp_Get();
const char *WorkflowApp_GetInstanceId();
TaskTypeList *WorkflowApp_GetTaskTypeList();
// Installs a type list in place of the application's (one reference held;
// NULL drops it): embedders and tests that run workflows without Init.
bool WorkflowApp_SetTaskTypeList(TaskTypeList *list);

// ---- Meters and limits ---------------------------------------------------------------

MeterRW *WorkflowApp_GetLocalMeter();
MeterRW *WorkflowApp_GetRemoteMeter();
bool WorkflowApp_SetLocalReadBandwidth(int32_t bytes_per_second);
bool WorkflowApp_SetLocalWriteBandwidth(int32_t bytes_per_second);
bool WorkflowApp_SetRemoteReadBandwidth(int32_t bytes_per_second);
bool WorkflowApp_SetRemoteWriteBandwidth(int32_t bytes_per_second);
Dictionary *WorkflowApp_GetStatus();

// ---- Shutdown ------------------------------------------------------------------------

bool WorkflowApp_IsShuttingDown();
// Sets the shutting-down flag directly (embedders and tests without Init).
bool WorkflowApp_SetShuttingDown(bool on);
bool WorkflowApp_IsShutdownComplete();
bool WorkflowApp_HasActiveTasks();
bool WorkflowApp_HasActiveWorkflowRuns();

// ---- Registries ------------------------------------------------------------------------

bool WorkflowApp_GetTaskWorkflow(const char *task_id, bool traverse, char *buffer, int32_t size);
bool WorkflowApp_IsTaskInWorkflow(const char *task_id, const char *workflow_id, bool traverse);
bool WorkflowApp_IsWorkflowInside(const char *workflow_id, const char *outer_id);
bool WorkflowApp_FindLastRunWorkflow(const char *workflow_id, char *buffer, int32_t size);

// ---- Plug-ins ----------------------------------------------------------------------------

bool WorkflowApp_LoadInterop(const char *name, const char *path);
bool WorkflowApp_UnloadInterop(const char *name, const char *path);
bool WorkflowApp_UnloadInteropLibraries();
int32_t WorkflowApp_GetPendingInteropCount();

// ---- Macros ------------------------------------------------------------------------------

bool WorkflowApp_AddMacro(const char *name, const char *value);
Dictionary *WorkflowApp_GetMacros();
// Told after WorkflowApp_AddMacro changed the macros (the crash reporter
// keeps the crash event they go into ready). NULL removes it.
void WorkflowApp_SetMacroObserver(void (*observer)());
bool WorkflowApp_ResolveMacro(void *context, const char *name, const char *arguments, char *out,
                              int32_t size);
bool WorkflowApp_ExpandMacros(const char *text, char *buffer, int32_t size);

// ---- Stores and JWS ----------------------------------------------------------------------

bool WorkflowApp_SetAppCertStores(Dictionary *names);
bool WorkflowApp_SetInteropCertStores(Dictionary *names);
bool WorkflowApp_SetDataStoreCertStores(Dictionary *names);
bool WorkflowApp_SetWebGetCertStores(Dictionary *names);
CertStore *WorkflowApp_GetInteropCertStore();
CertStore *WorkflowApp_GetDataStoreCertStore();
bool WorkflowApp_AddKeyStore(const char *name, const char *key_base64);
bool WorkflowApp_AddThumbprintStore(const char *name, bool replaceable, Dictionary *thumbprints);
bool WorkflowApp_VerifyJws(const char *text, CertStoreTable *table, const char *names);
bool WorkflowApp_VerifyAppJws(const char *text, const char *names);
bool WorkflowApp_VerifyJwsWithKey(const char *text, const char *key_base64);

// ---- Exit settings ---------------------------------------------------------------------------

bool WorkflowApp_SetRestart(bool on);
bool WorkflowApp_GetRestart();
bool WorkflowApp_SetRestartElevated(bool on);
bool WorkflowApp_GetRestartElevated();
bool WorkflowApp_SetRestartPath(const char *path);
const char *WorkflowApp_GetRestartPath();
bool WorkflowApp_SetRestartArguments(const char *text);
const char *WorkflowApp_GetRestartArguments();
bool WorkflowApp_AppendRestartArgument(const char *text);
bool WorkflowApp_SetImplodePath(const char *path);
const char *WorkflowApp_GetImplodePath();
bool WorkflowApp_ImplodeSelf();
bool WorkflowApp_SetPreventSystemShutdown(bool on);
bool WorkflowApp_GetPreventSystemShutdown();
bool WorkflowApp_SetExitCode(int32_t code);
int32_t WorkflowApp_GetExitCode();
bool WorkflowApp_SetAuthenticationEnabled(bool on);
bool WorkflowApp_IsAuthenticationEnabled();

// ---- Logs, crash reports, misc ------------------------------------------------------------

bool WorkflowApp_RemoveExpiredLogs();
bool WorkflowApp_ReportCrash(const char *format, Dictionary *info);
bool WorkflowApp_OnCrashDump(const char *format, Dictionary *info);
double WorkflowApp_GetTime();
double WorkflowApp_GetStartTime();
double WorkflowApp_GetRunTime();
const char *WorkflowApp_GetLogPath();
uint32_t WorkflowApp_GetDebugFlags();
bool WorkflowApp_IsElevated();
bool WorkflowApp_IsWorkflowLogVerbose();
bool WorkflowApp_SetWorkflowLogVerbose(bool on);

// Hooks through which task web requests are submitted and removed (the
// elevated worker routes them elsewhere): both or neither.
struct WebRequest;
struct XCacheStats;
typedef bool (*WorkflowAppSubmitWebRequestFunc)(WebRequest *request);
typedef bool (*WorkflowAppRemoveWebRequestFunc)(WebRequest *request);
bool WorkflowApp_SetWebRequestHooks(WorkflowAppSubmitWebRequestFunc submit,
                                    WorkflowAppRemoveWebRequestFunc remove);
bool WorkflowApp_SubmitWebRequest(WebRequest *request);
bool WorkflowApp_RemoveWebRequest(WebRequest *request);
// The CDN statistics holder, created on first use.
XCacheStats *WorkflowApp_GetXCacheStats();
bool WorkflowApp_PrintLine(const char *text);
bool WorkflowApp_Entitize(const char *text, char *buffer, int32_t size);
bool WorkflowApp_Unentitize(const char *text, char *buffer, int32_t size);
[[noreturn]] void WorkflowApp_Crash();


// The command-line options the workflow application reads ("debuginterop",
// "maxdays", "wfselfupdate", "wfworker").
bool WorkflowApp_IsWorkflowOption(const char *name);
