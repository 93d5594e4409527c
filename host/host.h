// The host's life cycle: start-up of every service in its fixed order, the
// role the process plays, the hand-over to the main loop, and the orderly
// shut-down with the exit code, the restart and the self-removal hand-off.
//
// Roles, chosen by the command line in this order: crash reporter
// ("crashreport"), workflow worker ("wfworker", see host/hostworker),
// self-updater ("wfselfupdate"), else the user-interface process. Only the
// user-interface process checks for a running instance, makes the host
// window and starts the web engine.
//
// Main thread only.
#pragma once

#include <cstdint>

enum : int32_t {
  HOST_OPTION_VALUE_SIZE = 1024,
  HOST_FORWARD_TEXT_SIZE = 4096, // the hand-over document, terminator included
  HOST_RESTART_ARGUMENTS_SIZE = 4096,
};

// Which child a forwarding decision is for.
enum HostForwardKind : int32_t {
  HOST_FORWARD_ENGINE_CHILD = 0,    // engine child started without its sandbox
  HOST_FORWARD_SANDBOXED_CHILD = 1, // sandboxed engine child
  HOST_FORWARD_CRASH_REPORTER = 2,
  HOST_FORWARD_RESTART = 3,         // the workflow application's restart arguments
};

extern const char kHostVersion[];

// Start-up; skin_path NULL means the executable itself. False ends the run
// without the main loop (a failed start when host/hostexit says so; a start
// handed to the running instance, a restart or the crash reporter is none).
bool Host_Init(const char *skin_path, uint32_t debug_flags);
// The second stage: workflow application, skin, checks; on failure it ends
// the run (Host_Finish) and answers false.
bool Host_InitEnvironment(const char *command_line, uint32_t debug_flags, const char *skin_path);
// Always true; every step finds nothing to stop when start-up ended early.
bool Host_Shutdown();
// The end of a run: exit-code log, restart; runs once.
bool Host_Finish();
// The exit code (host/hostexit): a workflow's own, else 1 after a failed
// start, 130 after a cancelled run, else 0.
int32_t Host_GetExitCode();
bool Host_Restart(const char *executable, const char *arguments, int32_t elevation_rights);
bool Host_LoadEngine(const struct WebBrowserInterface *native_table);
bool Host_ShutdownEngine();
bool Host_StartContentServer(bool engine_serves_skin, bool has_external_paths);

// The host's own options, never forwarded to another instance.
bool Host_IsHostOption(const char *name);
bool Host_ShouldForwardOption(const char *name, int32_t kind);
// The hand-over document {"args": [...]} of a second start: the options of
// command_line (from its second token) that no module of the program reads.
// False when there is none, or when the document would not fit (logged).
bool Host_BuildForwardDocument(const char *command_line, char *out, int32_t size);
// The single-instance callback: sends the document to the running instance.
bool Host_ForwardToOtherInstance();
// Logs (INFO) each option of command_line, from its second token, that no
// module of the program reads and that the skin's configuration does not
// name, neither as a value at that path nor in its list
// "commandLineOptions": options stay accepted (skins read their own), and
// the log shows a typo.
void Host_LogUnknownOptions(const char *command_line, struct Dictionary *config);
// Appends the arguments of command_line (from its second token) that a
// restart passes on to the restart arguments.
void Host_ForwardWorkflowOptions(const char *command_line);

// Hooks installed in other modules: the skin's application configuration
// merges into the workflow application's; the web server's start publishes
// the content URL; a console interrupt asks every window to close.
void Host_OnAppConfigLoaded(void *context, struct Dictionary *app_config);
void Host_PublishContentUrl(void *context);
bool Host_OnConsoleCtrl(uint32_t event);
// The workflow manager's add hook: a workflow URL under the content URL is
// answered from the skin into the web cache store "workflow" (never stale),
// so that its fetch needs no web server. False when the skin has no answer.
bool Host_ServeWorkflowFile(const char *url, void *user);
// Asks the skin application to open the start window (a delayed
// ("SkinApp", "OpenWindow")); false for an empty id.
bool Host_OpenStartupWindow(const char *window_id);
// Logs (INFO) the proxy settings this run goes by: automatic discovery,
// the proxy for http URLs, the bypass list and the auto-configuration URL,
// each when a source names it.
void Host_LogProxySettings();
// The self-updater's progress dialog: follows the runs' overall progress
// until a run completes. Without a display there is no dialog (false).
bool Host_ShowProgressWindow(const char *title_key, const char *text_key);
void Host_CloseProgressWindow();

// The running kernel is 5.10 or later (pidfd, openat2); an unreadable
// version is accepted.
bool Host_IsOsVersionSupported();
// The check on a kernel release text ("5.10.0-26-amd64").
bool Host_IsKernelReleaseSupported(const char *release);
