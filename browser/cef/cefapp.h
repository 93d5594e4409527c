// The CEF application object over Chromium driven by its debugging protocol.
// There is one browser process, which we start ourselves (see
// browser/linux/cefapp-launch): this object decides its switch list (GPU and
// proxy switches, no remote-debugging port or address: the pipe is the only
// channel but for the developer tools' loopback port the launch adds), names it for its log, and plays the render side for each page
// through the page's browser host: the script bridge is installed once per
// session, native callbacks and the content size are evaluated in the page,
// and the user agent comes from Browser.getVersion.
//
// Everything runs on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BrowserHost;

// ---- Switch lists --------------------------------------------------------------------

// One switch as Chromium reads it: "--name" or "--name=value".
struct CefSwitch {
  std::string name;
  std::string value;
  bool has_value = false;
};

// The command line of the browser process we start: switches, then plain
// arguments (the first page to open).
struct CefCommandLine {
  std::string program;
  std::vector<CefSwitch> switches;
  std::vector<std::string> arguments;
};

// Switch names compare ignoring case.
bool CefCommandLine_HasSwitch(const CefCommandLine *line, const char *name);
// The value of a switch given with one; false otherwise.
bool CefCommandLine_GetSwitchValue(const CefCommandLine *line, const char *name,
                                   std::string *value);
void CefCommandLine_AppendSwitch(CefCommandLine *line, const char *name);
void CefCommandLine_AppendSwitchWithValue(CefCommandLine *line, const char *name,
                                          const char *value);
void CefCommandLine_AppendArgument(CefCommandLine *line, const char *argument);
// Empties switches and arguments; the program stays.
void CefCommandLine_Reset(CefCommandLine *line);
// Removes every switch of that name; the count removed.
int32_t CefCommandLine_RemoveSwitch(CefCommandLine *line, const char *name);
// argv[1..]: "--name", "--name=value", then the arguments.
std::vector<std::string> CefCommandLine_ToArgv(const CefCommandLine *line);
// Reads "--name[=value]" tokens as switches and all else as arguments.
void CefCommandLine_FromArgv(CefCommandLine *line, const std::vector<std::string> &argv);

// ---- Process messages ------------------------------------------------------------------

// A message between the engine's browser side and a page's render side.
struct CefMessageArgument {
  bool is_int = false;
  int32_t number = 0;
  std::string text;
};

struct CefProcessMessage {
  std::string name;
  std::vector<CefMessageArgument> arguments;
};

// The render side's answer to the browser side, from the main loop.
typedef void (*CefAppReplyFn)(void *context, BrowserHost *host, const CefProcessMessage *reply);

// ---- The application ---------------------------------------------------------------------

struct CefApp;

// The page-side bridge installed into a session once: the script bridge's
// installer, set by the engine (NULL: pages get no NativeInterop).
typedef bool (*CefAppScriptInstaller)(BrowserHost *host);

// Gives the process's one instance, made first when there is none; the
// caller owns one reference.
bool CefApp_Create(CefApp **app);
void CefApp_Release(CefApp **app);
void CefApp_SetScriptInstaller(CefApp *app, CefAppScriptInstaller installer);
// Where replies of the render side go (the client handler's side).
void CefApp_SetReplyHandler(CefApp *app, CefAppReplyFn fn, void *context);
// The count of processes named so far.
int32_t CefApp_GetChildCount(CefApp *app);

// Edits the switch list of the process about to start; process_type "" or
// NULL is the browser process.
void CefApp_OnBeforeCommandLineProcessing(CefApp *app, const char *process_type,
                                          CefCommandLine *line);
// The "proxy" option's proxies as Chromium's "--proxy-server" list
// ("scheme=host:port;host:port"); false when it gives none.
bool CefApp_GetProxyServer(char *out, int32_t size);
// Names the process about to start for its log ("--debugfileid=...", and
// "--enable-logging --log-file=..." beside our log when we log to a file).
void CefApp_OnBeforeChildProcessLaunch(CefApp *app, CefCommandLine *line);

// The render side of one page. OnWebKitInitialized installs the bridge in a
// new session; OnUserAgentRequest reports the engine's user agent (as the
// message "UserAgent") when this process has none yet.
bool CefApp_OnWebKitInitialized(CefApp *app, BrowserHost *host);
void CefApp_OnUserAgentRequest(CefApp *app, BrowserHost *host);
// "CEFScriptTask::Run" and "ContentSize"; false for other names.
bool CefApp_OnProcessMessageReceived(CefApp *app, BrowserHost *host,
                                     const CefProcessMessage *message);
// Calls the page's DispatchInteropCallback(id, json) when it is a function
// and replies with the returned string; false when the message is not two
// entries or the page cannot be asked.
bool CefApp_RunScriptTask(CefApp *app, BrowserHost *host, const CefProcessMessage *message);
// Asks the page for its scroll size and replies "ContentSize" (width,
// height) when it is two integers.
bool CefApp_SendContentSize(CefApp *app, BrowserHost *host);
// The evaluation behind it: done(context, width, height), (-1, -1) when the
// answer is not two integers.
bool CefApp_EvaluateContentSize(BrowserHost *host,
                                void (*done)(void *context, int32_t width, int32_t height),
                                void *context);
void CefApp_ReplyContentSize(CefApp *app, BrowserHost *host, int32_t width, int32_t height);
bool CefApp_ReplyUserAgent(CefApp *app, BrowserHost *host);

// ---- Window information ---------------------------------------------------------------------

enum CefWindowKind : int32_t {
  CEF_WINDOW_POPUP = 0,
  CEF_WINDOW_WINDOWLESS = 1,
  CEF_WINDOW_CHILD = 2,
};

enum : uint32_t {
  CEF_WS_OVERLAPPEDWINDOW = 0x00CF0000,
  CEF_WS_VISIBLE = 0x10000000,
  CEF_WS_CLIPCHILDREN = 0x02000000,
  CEF_WS_CLIPSIBLINGS = 0x04000000,
  CEF_WS_CHILD = 0x40000000,
  CEF_WS_TABSTOP = 0x00010000,
};

constexpr int32_t CEF_CW_USEDEFAULT = static_cast<int32_t>(0x80000000);

// The record a view is made from. Every view is windowless here (pages are
// headless and painted by screencast), whatever kind was asked for; the
// kind's style and bounds are kept for the window that shows it.
struct CefWindowInfo {
  int32_t kind = CEF_WINDOW_POPUP;
  uint32_t style = 0;
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool windowless = true;
  void *parent = nullptr;
  std::u16string name;
};

void CefApp_MakeWindowInfo(CefWindowInfo *info, void *parent, int32_t width, int32_t height,
                           int32_t kind, const char *name);
