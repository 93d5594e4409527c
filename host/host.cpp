#include "host/host.h"
#include "base/baseinterop.h"
#include "host/crashreport.h"
#include "host/hostexit.h"
#include "host/implode.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "browser/cef/cefwebbrowser.h"
#include "browser/cef/resourceloader.h"
#include "browser/ie/iewindow.h"
#include "browser/webview.h"
#include "core/analytics.h"
#include "core/asyncsocket.h"
#include "core/auth.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/coreinterop.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/executable.h"
#include "core/file.h"
#include "core/interop.h"
#include "core/ioworker.h"
#include "core/json.h"
#include "core/log.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform-proxy.h"
#include "core/linux/platform.h"
#include "core/linux/progressdialog.h"
#include "core/linux/registry.h"
#include "core/meter.h"
#include "core/networklog.h"
#include "core/notification.h"
#include "core/process.h"
#include "core/redact.h"
#include "core/socket.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/webcachestore.h"
#include "core/webget.h"
#include "host/linux/hostwindow.h"
#include "skin/l10n.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinwebserver.h"
#include "skin/skinhandler.h"
#include "skin/skininterop.h"
#include "skin/webbrowser.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowinterop.h"
#include "workflow/workflowmgr.h"

static const char kModule[] = "host/host";

const char kHostVersion[] = "7.2.76";

namespace {

const char kLogName[] = "host.developer.log";

// Sorted tables of option names: a shorter name sorts before a longer one
// with the same prefix, which is plain byte order.
constexpr std::string_view kHostOptions[] = {
    "crashautosend", "crashid",  "crashreport", "crashsession", "devtools", "disablesecurity",
    "elevated",      "help",     "ie",          "skin",         "skinserver", "version",
};
// Read by the host or a module in a role of their own, never meant for a skin.
constexpr std::string_view kRoleOptions[] = {"memorycrt", "no-sandbox", "type", "wfendpoint"};
constexpr std::string_view kEngineChildForward[] = {
    "append",   "cmdline",     "commit",     "debug",     "debugdir",      "debugfile",
    "debugfileid", "debugthread", "memoryreport", "memorytest", "memorytracking", "perday",
    "perprocess", "verbose",
};
constexpr std::string_view kSandboxedChildForward[] = {
    "append",     "cmdline",        "commit", "debug",      "debugfileid", "debugthread",
    "memoryreport", "memorytest", "memorytracking", "perday", "perprocess", "verbose",
};
constexpr std::string_view kCrashReporterForward[] = {
    "append",     "cmdline",    "commit",         "debug",  "debugdir",   "debugfile",
    "debugthread", "memoryreport", "memorytest", "memorytracking", "perday", "perprocess",
    "skin",       "skinserver", "verbose",
};
constexpr std::string_view kRestartNotForwarded[] = {"debugfileid", "wfendpoint", "wfselfupdate",
                                                     "wfworker"};

template <size_t N> bool InTable(const std::string_view (&table)[N], const char *name) {
  if (name == nullptr) return false;
  std::string_view key(name);
  const std::string_view *found = std::lower_bound(table, table + N, key);
  return found != table + N && *found == key;
}

struct HostState {
  bool cef_child = false;
  bool ui_process = false;
  bool started_window = false;
  bool finished = false;
  bool devtools = false;
  bool cef_skin_server = false; // Chromium reads large skin files from the skin web server
  bool restarting = false;      // the end of the run started the program again
};

HostState g_host;

// An argument is an option when it starts with two dashes or has a dash in
// one of its first two characters.
bool IsOptionToken(const char *token) {
  return token[0] == '-' || (token[0] != '\0' && token[1] == '-');
}

// The option's name: the text after its leading dashes, up to '=' or a blank.
std::string OptionName(const char *token) {
  const char *p = token;
  while (*p == '-') p++;
  size_t length = strcspn(p, "= \t");
  return std::string(p, length);
}

// Whether the configuration's list at key holds name (ASCII case ignored).
bool ListNames(Dictionary *config, const char *key, const char *name) {
  Dictionary *list = nullptr;
  if (!Dictionary_GetList(config, key, &list) || list == nullptr) return false;
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(list, &item); item != nullptr;
       Dictionary_ItemGetNext(list, item, &item)) {
    const char *text = nullptr;
    if (Dictionary_ItemGetString(list, item, &text) && text != nullptr &&
        String_EqualsIgnoreCase(text, name))
      return true;
  }
  return false;
}

bool IsKnownOption(const char *name) {
  return CommandLine_IsCoreOption(name) || Host_IsHostOption(name) || SkinApp_IsSkinOption(name) ||
         WorkflowApp_IsWorkflowOption(name);
}

// The token as a command line split by the Windows argument rules (the
// launcher's) gives it back: quoted when it holds a blank or a quote, with
// backslashes doubled only where they come before a quote.
std::string QuoteToken(const char *token) {
  if (token[0] != '\0' && strpbrk(token, " \t\"") == nullptr) return token;
  std::string out = "\"";
  size_t backslashes = 0;
  for (const char *p = token; *p != '\0'; p++) {
    if (*p == '\\') {
      backslashes++;
      continue;
    }
    if (*p == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out += *p;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// A failed start: logged (the log's text), said in one line on standard
// error, and shown in a box only where a display opened (the box's text is
// a localisation key, or plain text without a skin).
void FailStart(const char *logged, const char *box_text, const char *said) {
  KVT_LOG(LOG_ERROR, 0, "%s", logged);
  HostExit_FailStartup("%s", said);
  if (box_text != nullptr && NativeUI_HasDisplay())
    NativeUI_MessageBox(nullptr, box_text, "Host", NATIVEUI_MB_ICONERROR);
}


// The environment the build was made for, from the version block.
void AddBuildEnvironment() {
  char environment[120] = "";
  Executable_GetVersionString(nullptr, "Environment", environment, sizeof(environment));
  if (environment[0] == '\0') return;
  WorkflowApp_AddMacro("BuildEnv", environment);
  bool live = String_EqualsIgnoreCase(environment, "production") ||
              String_EqualsIgnoreCase(environment, "prod") ||
              String_EqualsIgnoreCase(environment, "live");
  WorkflowApp_AddMacro("StageEnv", live ? "" : environment);
}

// The skin: the executable's own store, else the "skin" option (a folder or
// another executable that carries a store). *tried is the path tried last.
bool SelectSkin(const char *skin_path, std::string *tried) {
  if (skin_path != nullptr && SkinFile_SetSkinPath(skin_path)) return true;
  char value[HOST_OPTION_VALUE_SIZE];
  if (!CommandLine_GetOption(CommandLine_Get(), "skin", value, sizeof(value)) || value[0] == '\0')
    return false;
  *tried = value;
  char path[HOST_OPTION_VALUE_SIZE];
  if (!Path_Expand(value, path, sizeof(path))) return false;
  Path_Normalize(path, sizeof(path), false);
  // Only an existing file is asked about its format: opening a path that
  // loops through links would be retried for a long while.
  PlatformStat target;
  if (!File_Stat(path, true, &target)) {
    KVT_LOG(LOG_ERROR, 0, "Skin path does not exist (%s)", path);
    return false;
  }
  if (!File_IsDirectory(path) && Executable_IsExecutable(path)) Executable_SetPath(path);
  return SkinFile_SetSkinPath(path);
}

bool FailEnvironment() {
  Host_Finish();
  return false;
}

void RegisterScriptModules() {
  char exe[EXECUTABLE_PATH_SIZE];
  String_Copy(exe, Executable_GetPath(), sizeof(exe));
  Interop_RegisterBuiltin(exe, nullptr, nullptr, CoreInterop_CreateInstance, nullptr, nullptr);
  BaseInterop_Register(exe);
  Interop_RegisterBuiltin(exe, nullptr, nullptr, WorkflowInterop_ResolveClass, nullptr, nullptr);
  SkinInterop_Register(exe);
}

} // namespace

// ---- Callbacks ---------------------------------------------------------------------------

void Host_OnAppConfigLoaded(void *, Dictionary *app_config) { WorkflowApp_ApplyConfig(app_config); }

void Host_PublishContentUrl(void *) {
  WorkflowApp_AddMacro("#contentUrl", SkinApp_GetContentUrl());
  if (g_host.cef_skin_server) ResourceLoader_SetSkinServer(SkinApp_GetWebServerBaseUrl());
}

// The close-all request, and on Linux the run's cancel (host/hostexit).
bool Host_OnConsoleCtrl(uint32_t event) { return HostExit_OnConsoleEvent(event); }

namespace {

// The whole of an open skin file; false when a read fails or comes up short.
bool ReadWholeSkinFile(SkinFile *file, int64_t size, std::string *body) {
  body->resize(static_cast<size_t>(size));
  int64_t done = 0;
  while (done < size) {
    int64_t left = size - done;
    int32_t chunk = left > (1 << 20) ? (1 << 20) : static_cast<int32_t>(left);
    int32_t got = 0;
    if (!SkinFile_Read(file, body->data() + done, chunk, &got) || got <= 0) return false;
    done += got;
  }
  return true;
}

// Puts the answer into the store's item for url, unless another requester
// holds or has filled it already (that copy is the same skin file).
void StoreWorkflowAnswer(const char *url, const char *headers, const std::string &body) {
  WebCacheStore *store = WebCacheStore_Find("workflow");
  if (store == nullptr) {
    KVT_LOG(LOG_ERROR, 0, "No workflow cache for %s", url);
    return;
  }
  WebCacheLookup lookup = WebCacheStore_Lookup(store, url);
  if (lookup.wait || !lookup.item || lookup.item->committed.load()) return;
  WebCacheItem_SetResponseHeaders(lookup.item.get(), std::string(headers) + "\r\n");
  // Never stale: the skin does not change while the process runs.
  lookup.item->max_age = INT64_MAX;
  WebCacheItem_AppendData(lookup.item.get(), body.data(), body.size());
  WebCacheItem_Commit(lookup.item, url);
}

} // namespace

bool Host_ServeWorkflowFile(const char *url, void *) {
  if (url == nullptr) return false;
  const char *content_url = SkinApp_GetContentUrl();
  if (content_url == nullptr || content_url[0] == '\0' ||
      !String_StartsWithIgnoreCase(url, content_url))
    return false;
  SkinHostRoute route;
  SkinHostRoute_Init(&route);
  SkinFile *file = nullptr;
  if (!SkinHandler_HandleRequest(&route.handler, url, nullptr, true, &file)) {
    if (file != nullptr) SkinFile_Release(&file);
    return false;
  }
  // A body-less answer (an empty file) has nothing to read.
  std::string body;
  bool ok = true;
  if (file != nullptr) {
    int64_t size = SkinFile_GetSize(file);
    if (size < 0 || size > INT32_MAX) {
      SkinFile_Close(file);
      SkinFile_Release(&file);
      return true;
    }
    ok = ReadWholeSkinFile(file, size, &body);
    SkinFile_Close(file);
    SkinFile_Release(&file);
  }
  if (!ok) {
    KVT_LOG(LOG_ERROR, 0, "Failed to read the workflow file %s from the skin", url);
    return false;
  }
  StoreWorkflowAnswer(url, route.headers, body);
  return true;
}

// ---- Options ---------------------------------------------------------------------------

bool Host_IsHostOption(const char *name) { return InTable(kHostOptions, name); }

bool Host_ShouldForwardOption(const char *name, int32_t kind) {
  KVT_CHECK_POINTER(name);
  // An option the executable carries itself reaches the child from its own copy.
  char embedded[HOST_FORWARD_TEXT_SIZE];
  if (Executable_GetCommandLine(nullptr, embedded, sizeof(embedded)) && embedded[0] != '\0' &&
      CommandLine_HasOption(embedded, name))
    return false;
  switch (kind) {
  case HOST_FORWARD_ENGINE_CHILD:
    return InTable(kEngineChildForward, name);
  case HOST_FORWARD_SANDBOXED_CHILD:
    return InTable(kSandboxedChildForward, name);
  case HOST_FORWARD_CRASH_REPORTER:
    return InTable(kCrashReporterForward, name);
  case HOST_FORWARD_RESTART:
    return !InTable(kRestartNotForwarded, name);
  default:
    return true;
  }
}

bool Host_BuildForwardDocument(const char *command_line, char *out, int32_t size) {
  KVT_CHECK_POINTER(command_line);
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  int32_t count = 0;
  char **argv = nullptr;
  CommandLine_BuildArgv(command_line, &count, &argv);
  std::string document = "{\"args\":[";
  int32_t added = 0;
  for (int32_t i = 1; i < count; i++) {
    if (!IsOptionToken(argv[i])) continue;
    std::string name = OptionName(argv[i]);
    if (IsKnownOption(name.c_str())) continue;
    if (added++ > 0) document += ',';
    document += '"';
    Json_AppendEscaped(&document, argv[i], static_cast<int32_t>(strlen(argv[i])));
    document += '"';
  }
  CommandLine_FreeArgv(&count, &argv);
  document += "]}";
  if (added == 0) return false;
  if (static_cast<int32_t>(document.size()) >= std::min<int32_t>(size, HOST_FORWARD_TEXT_SIZE)) {
    KVT_LOG(LOG_ERROR, 0, "Arguments for the running instance are too long (%d bytes)",
            static_cast<int32_t>(document.size()));
    return false;
  }
  String_Copy(out, document.c_str(), size);
  return true;
}

bool Host_ForwardToOtherInstance() {
  char document[HOST_FORWARD_TEXT_SIZE];
  if (Host_BuildForwardDocument(CommandLine_Get(), document, sizeof(document)))
    SkinApp_SendToOtherInstance(document, static_cast<int32_t>(strlen(document)));
  return true;
}

void Host_LogUnknownOptions(const char *command_line, Dictionary *config) {
  KVT_CHECK_POINTER(command_line);
  int32_t count = 0;
  char **argv = nullptr;
  CommandLine_BuildArgv(command_line, &count, &argv);
  for (int32_t i = 1; i < count; i++) {
    if (!IsOptionToken(argv[i])) continue;
    std::string name = OptionName(argv[i]);
    if (name.empty() || IsKnownOption(name.c_str()) || InTable(kRoleOptions, name.c_str()) ||
        (config != nullptr && (Dictionary_HasPath(config, name.c_str()) ||
                               ListNames(config, "commandLineOptions", name.c_str()))))
      continue;
    KVT_LOG(LOG_INFO, 0, "Option --%s is read by neither the program nor the skin's configuration",
            name.c_str());
  }
  CommandLine_FreeArgv(&count, &argv);
}

void Host_ForwardWorkflowOptions(const char *command_line) {
  KVT_CHECK_POINTER(command_line);
  int32_t count = 0;
  char **argv = nullptr;
  CommandLine_BuildArgv(command_line, &count, &argv);
  // A token that is not an option keeps the verdict of the option before it.
  bool forward = true;
  for (int32_t i = 1; i < count; i++) {
    if (IsOptionToken(argv[i]))
      forward = Host_ShouldForwardOption(OptionName(argv[i]).c_str(), HOST_FORWARD_RESTART);
    if (forward) WorkflowApp_AppendRestartArgument(QuoteToken(argv[i]).c_str());
  }
  CommandLine_FreeArgv(&count, &argv);
}

// ---- Operating system -------------------------------------------------------------------

bool Host_IsKernelReleaseSupported(const char *release) {
  if (release == nullptr) return true;
  char *end = nullptr;
  long major = strtol(release, &end, 10);
  if (end == release || *end != '.') return true;
  const char *minor_text = end + 1;
  long minor = strtol(minor_text, &end, 10);
  if (end == minor_text) return true;
  return major > 5 || (major == 5 && minor >= 10);
}

bool Host_IsOsVersionSupported() {
  char version[64];
  if (!Platform_GetOSVersion(version, sizeof(version))) return true;
  return Host_IsKernelReleaseSupported(version);
}

// ---- Start-up --------------------------------------------------------------------------

bool Host_InitEnvironment(const char *command_line, uint32_t, const char *skin_path) {
  Debug_SetConsoleHandler(Host_OnConsoleCtrl);
  Platform_InstallConsoleCtrlHandler();
  WorkflowApp_Init(command_line != nullptr ? command_line : CommandLine_Get());
  AddBuildEnvironment();
  WorkflowManager_Init();
  WorkflowManager_SetAddCallback(nullptr, Host_ServeWorkflowFile);
  SkinApp_Init();
  SkinApp_SetConfigLoadedCallback(nullptr, Host_OnAppConfigLoaded);
  SkinApp_SetWebServerStartedCallback(nullptr, Host_PublishContentUrl);
  if (WorkflowApp_IsWorker()) SkinApp_SetSingleInstanceCheck(false);
  Host_ForwardWorkflowOptions(CommandLine_Get());
  std::string tried;
  if (!SelectSkin(skin_path, &tried) || !SkinFile_IsSkinLoaded()) {
    std::string said = tried.empty()
                           ? "Unable to load skin (the program carries none and --skin names none)"
                           : "Unable to load skin (" + tried + ")";
    FailStart("Failed to load the embedded skin resources", "Unable to load skin", said.c_str());
    return FailEnvironment();
  }
  if (!Host_IsOsVersionSupported()) {
    const char *text = "This system does not meet the minimum OS version requirements";
    FailStart(text, "Host_UnsupportedOsVersion", text);
    return FailEnvironment();
  }
  if (!SkinApp_LoadConfig(WorkflowApp_GetConfig())) {
    // A restart (elevated, when the skin requires it) carries the run on.
    bool restart = WorkflowApp_GetRestart();
    if (!restart)
      HostExit_FailStartup("Unable to use the skin's configuration (app.json or app.yaml)");
    FailEnvironment();
    if (restart && !g_host.restarting)
      HostExit_FailStartup("Unable to start the program again elevated");
    return false;
  }
  if (CommandLine_HasOption(CommandLine_Get(), "elevated") && !Platform_IsElevated()) {
    const char *text = "Failed to restart this application with elevated privileges";
    FailStart(text, "Host_ElevationFail", text);
    return FailEnvironment();
  }
  Host_LogUnknownOptions(CommandLine_Get(), WorkflowApp_GetConfig());
  // The network log names the application that made it.
  const char *name = nullptr;
  if (Dictionary_GetString(WorkflowApp_GetConfig(), "name", &name) && name != nullptr)
    NetworkLog_SetCreatorName(NetworkLog_GetHandle(), name);
  NetworkLog_SetCreatorVersion(NetworkLog_GetHandle(), kHostVersion);
  RegisterScriptModules();
  return true;
}

bool Host_LoadEngine(const WebBrowserInterface *native_table) {
  // The engine choice (Host_ChooseEngine) took the CEF table when CEF is
  // wanted; without a Chromium to run it the start-up fails here.
  if (native_table == CefWebBrowser_Interface() && !CefWebBrowser_IsAvailable()) {
    FailStart("Chromium was not found for the CEF engine", nullptr,
              "Chromium was not found for the CEF engine");
    return false;
  }
  if (native_table == nullptr) {
    // A missing engine library is the one cause the user can act on: say it.
    std::string said = "Native webview failed to load";
    const char *why = WebView_GetEngineError();
    if (why[0] != '\0') said = said + " (" + why + ")";
    FailStart(said.c_str(), nullptr, said.c_str());
    return false;
  }
  if (WebBrowser_Init(native_table, "")) return true;
  HostExit_FailStartup("The web engine failed to start");
  return false;
}

bool Host_ShutdownEngine() {
  Interop_RemoveInstances(nullptr);
  return WebBrowser_Shutdown();
}

bool Host_StartContentServer(bool engine_serves_skin, bool has_external_paths) {
  if (engine_serves_skin && !has_external_paths) {
    WorkflowApp_AddMacro("#contentUrl", SkinApp_GetContentUrl());
    return true;
  }
  SkinHandler_SetAccessMask(engine_serves_skin ? 4 : 0);
  SkinApp_StartWebServer(true);
  return true;
}

namespace {

bool HasExternalPaths() {
  char text[16] = "";
  return WorkflowApp_GetOptionString("webServer.externalPaths", "", text, sizeof(text)) &&
         text[0] != '\0';
}

// Through the protocol a skin file's body travels base64-encoded in one
// message: Chromium reads the large ones from the skin web server instead,
// told to the loader once the server listens (Host_PublishContentUrl). The
// content URL was fixed before, so it stays the private origin. Without the
// server every file still arrives, the slow way.
void PrepareCefSkinServer() {
  g_host.cef_skin_server = true;
  // Chromium's network process is a grandchild of ours.
  SkinApp_SetWebServerEngine(SKINWEBSERVER_ENGINE_EDGE);
}

bool InitUserInterface() {
  // A start that hands its options to the running instance ends here and
  // never opens the log file, which is that instance's.
  bool first = SkinApp_CheckSingleInstance(Host_ForwardToOtherInstance);
  Log_ReleaseFile(Log_Get(), first);
  if (!first) return false;
  std::string reason;
  if (!Host_OpenDisplay(&reason)) {
    KVT_LOG(LOG_ERROR, 0, "Cannot open a display: %s", reason.c_str());
    HostExit_FailStartup("cannot open a display: %s", reason.c_str());
    return false;
  }
  const WebBrowserInterface *table = nullptr;
  if (!Host_CreateWindow(&table)) {
    // No table: the skin allows no engine that can show it (logged there).
    if (table == nullptr)
      HostExit_FailStartup("Edge WebView2 must be installed and enabled to use this application");
    else
      HostExit_FailStartup("Unable to create the host window");
    return false;
  }
  g_host.started_window = true;
  // The IE table shows the skin in server mode: the skin web server serves it.
  bool engine_serves_skin = table != nullptr && table != IEWindow_GetInterface();
  bool external_paths = HasExternalPaths();
  bool cef = table == CefWebBrowser_Interface();
  if (cef) PrepareCefSkinServer();
  Host_StartContentServer(engine_serves_skin, external_paths);
  // With outside paths the server already started above.
  if (cef && !external_paths) SkinApp_StartWebServer(false);
  if (g_host.devtools) Dictionary_SetBoolean(WorkflowApp_GetConfig(), "showDeveloperTools", true);
  return Host_LoadEngine(table);
}

bool InitHeadless() {
  Host_StartContentServer(true, false);
  if (!WorkflowApp_IsSelfUpdate()) return true;
  if (WorkflowApp_IsWorker()) {
    FailStart("Misconfigured self-update process", nullptr, "Misconfigured self-update process");
    return false;
  }
  Host_ShowProgressWindow("Host", "Host_SelfUpdating");
  KVT_LOG(LOG_INFO, 0, "Applying self-update");
  char name[120];
  WorkflowApp_GetOptionString("selfUpdateWorkflow", "selfupdate.yaml", name, sizeof(name));
  std::string url = std::string("{contentUrl}") + name;
  char expanded[4096];
  if (WorkflowApp_ExpandMacros(url.c_str(), expanded, sizeof(expanded)))
    WorkflowManager_AddWorkflowUrl(expanded, nullptr, nullptr);
  return true;
}

bool InitProcess(const char *skin_path, uint32_t debug_flags) {
  const char *line = CommandLine_Get();
  uint32_t flags = debug_flags | Debug_ParseFlags(nullptr);
  Core_Init(kLogName, kHostVersion, flags);
  NativeUI_Init();
  Platform_Init();
  Auth_Initialize();
  Thread_Init();
  Meter_Init();
  NotificationCenter_Init();
  Registry_Init();
  Socket_LogMachineInfo();
  WebGet_Init();
  EventQueue_InitGlobal();
  Interop_Init();
  // The headless roles wait on the thread layer's own signal.
  if (!CommandLine_HasOption(line, "wfworker") && !CommandLine_HasOption(line, "wfselfupdate")) {
    Host_InitWindow();
    Thread_SetMainWakeCallback(Host_WakeMainThread);
  }

  char exe[EXECUTABLE_PATH_SIZE] = "";
  Platform_GetModuleFileName(nullptr, exe, sizeof(exe));
  if (File_Exists(exe) && !Executable_HasSignature(exe)) {
    if (CommandLine_HasOption(line, "disablesecurity")) WorkflowApp_SetAuthenticationEnabled(false);
    g_host.devtools = CommandLine_HasOption(line, "devtools");
  }
  if (CommandLine_HasOption(line, "type")) {
    g_host.cef_child = true;
    FailStart("Native webview failed to load", nullptr, "Native webview failed to load");
    return false;
  }
  IOWorker_Init();
  AsyncSocket_Init();
  // The overrides come before the log, so that it names the proxy this run
  // goes through.
  char proxy[8192];
  if (CommandLine_GetOption(line, "proxy", proxy, sizeof(proxy))) PlatformProxy_SetOverride(proxy);
  if (CommandLine_GetOption(line, "proxy-wpad", proxy, sizeof(proxy)))
    PlatformProxy_SetAutoConfigUrl(proxy);
  Host_LogProxySettings();
  Host_ApplyStagedUpdate();
  if (!Host_InitEnvironment(nullptr, flags, skin_path != nullptr ? skin_path : exe)) return false;

  if (CrashReport_IsReporterProcess()) {
    // No main loop: the report is sent or deleted, then the run ends.
    Core_SetExitCode(CrashReport_RunReporter());
    return false;
  }
  g_host.ui_process = !WorkflowApp_IsWorker() && !WorkflowApp_IsSelfUpdate();
  if (g_host.ui_process ? !InitUserInterface() : !InitHeadless()) return false;
  CrashReport_SetOptionFilter(Host_ShouldForwardOption);
  CrashReport_Enable(false);

  char window_config[1024] = "";
  char expanded[1024] = "";
  WorkflowApp_GetOptionString("startupWindowConfig", "", window_config, sizeof(window_config));
  char window_id[SKINAPP_INSTANCE_ID_SIZE] = "";
  if (window_config[0] != '\0' && WorkflowApp_ExpandMacros(window_config, expanded, sizeof(expanded)))
    SkinApp_OpenWindow(expanded, window_id, sizeof(window_id));
  if (g_host.ui_process) {
    SkinApp_CreateLocalStorage();
    Host_OpenStartupWindow(window_id);
  }
  return SkinApp_Start(kHostVersion);
}

} // namespace

bool Host_Init(const char *skin_path, uint32_t debug_flags) {
  // The log file waits until this start knows whether it runs on its own
  // (InitUserInterface decides); every other role owns its file.
  Log_HoldFile(Log_Get());
  bool ok = InitProcess(skin_path, debug_flags);
  Log_ReleaseFile(Log_Get(), true);
  return ok;
}

bool Host_OpenStartupWindow(const char *window_id) {
  KVT_CHECK_POINTER(window_id);
  if (window_id[0] == '\0') return false;
  Dictionary *payload = Dictionary_Create();
  Dictionary_SetString(payload, "skinWindow", window_id);
  bool ok = NotificationCenter_FireAfterDelay(SKINAPP_SENDER_TYPE, "OpenWindow",
                                              SkinApp_GetInstanceId(), 0, payload);
  Dictionary_Release(&payload);
  return ok;
}

void Host_LogProxySettings() {
  PlatformProxySettings settings;
  PlatformProxy_GetSettings(&settings);
  if (settings.auto_discover) KVT_LOG(LOG_INFO, 0, "Proxy Auto Discover: true");
  if (!settings.proxy.empty())
    KVT_LOG(LOG_INFO, 0, "Proxy: %s", Redact_Text(REDACT_TEXT, settings.proxy).c_str());
  if (!settings.bypass.empty()) KVT_LOG(LOG_INFO, 0, "Proxy Bypass List: %s", settings.bypass.c_str());
  if (!settings.auto_config_url.empty())
    KVT_LOG(LOG_INFO, 0, "Proxy Auto-Config url: %s",
            Redact_Text(REDACT_URL, settings.auto_config_url).c_str());
}

// ---- Self-update progress --------------------------------------------------------------

namespace {

ProgressDialog *g_progress = nullptr;

bool OnProgressStatus(void *, const char *, const char *, const char *, Dictionary *info) {
  double progress = -1;
  if (g_progress != nullptr && info != nullptr &&
      Dictionary_GetFloat64(info, "overallProgress", &progress) && progress >= 0)
    ProgressDialog_SetProgress(g_progress, progress);
  return true;
}

bool OnProgressRunComplete(void *, const char *, const char *, const char *, Dictionary *) {
  Host_CloseProgressWindow();
  return true;
}

} // namespace

bool Host_ShowProgressWindow(const char *title_key, const char *text_key) {
  char title[320];
  char text[1024];
  SkinApp_Localize(title_key, title, sizeof(title));
  SkinApp_Localize(text_key, text, sizeof(text));
  if (g_progress == nullptr) {
    NotificationCenter_AddObserver("Task", "Status", nullptr, OnProgressStatus);
    NotificationCenter_AddObserver("WorkflowRun", "Complete", nullptr, OnProgressRunComplete);
  }
  // Without a display there is no dialog; the observers stay until the run ends.
  ProgressDialog_Open(&g_progress, title, text);
  return g_progress != nullptr;
}

void Host_CloseProgressWindow() {
  NotificationCenter_RemoveObserver("Task", "Status", nullptr, OnProgressStatus);
  NotificationCenter_RemoveObserver("WorkflowRun", "Complete", nullptr, OnProgressRunComplete);
  delete g_progress;
  g_progress = nullptr;
}

// ---- The end of a run ------------------------------------------------------------------

int32_t Host_GetExitCode() { return HostExit_GetCode(); }

bool Host_Restart(const char *executable, const char *arguments, int32_t elevation_rights) {
  KVT_CHECK_POINTER(executable);
  KVT_CHECK_POINTER(arguments);
  std::string directory = executable;
  size_t slash = directory.rfind('/');
  directory.resize(slash == std::string::npos ? 0 : slash + 1);
  std::string application = executable;
  std::string line = arguments;
  if (elevation_rights == 1) {
    // The elevation command clears the environment: the display goes along
    // by name, through env.
    std::string prefix;
    for (const char *name : {"DISPLAY", "XAUTHORITY"}) {
      const char *value = getenv(name);
      if (value != nullptr && value[0] != '\0')
        prefix += QuoteToken((std::string(name) + "=" + value).c_str()) + " ";
    }
    line = prefix + QuoteToken(executable) + (line.empty() ? "" : " ") + line;
    application = "/usr/bin/env";
  }
  Process *process = Process_Create();
  bool ok = Process_SetApplicationName(process, application.c_str()) &&
            Process_SetArguments(process, line.c_str()) &&
            Process_SetWorkingDirectory(process, directory.c_str()) &&
            Process_SetShowWindow(process, true) &&
            Process_SetElevationRights(process, elevation_rights) && Process_Launch(process);
  Process_Delete(&process);
  return ok;
}

bool Host_Finish() {
  if (g_host.finished || !SkinApp_IsInitialized()) return true;
  g_host.finished = true;
  SkinApp_RemoveLocalStorage();
  SkinApp_Shutdown();
  bool restart = WorkflowApp_GetRestart();
  bool elevated = WorkflowApp_GetRestartElevated();
  if (!restart && !elevated) WorkflowApp_RemoveExpiredLogs();
  WorkflowManager_Uninit();
  std::string implode = WorkflowApp_GetImplodePath();
  char arguments[HOST_RESTART_ARGUMENTS_SIZE];
  String_Copy(arguments, WorkflowApp_GetRestartArguments(), sizeof(arguments));
  std::string restart_path = WorkflowApp_GetRestartPath();
  WorkflowApp_Uninit();
  // The code the process ends with (host/hostexit).
  int32_t code = HostExit_GetCode();
  KVT_LOG(code == 0 ? LOG_INFO : LOG_ERROR, 0, "Exit Code - %d", code);
  if (!implode.empty()) {
    KVT_LOG(LOG_INFO, 0, "Imploding %s", implode.c_str());
    Host_Implode(implode.c_str());
  }
  if (restart) {
    std::string args = arguments;
    if (elevated && !CommandLine_HasOption(arguments, "elevated")) {
      if (!args.empty()) args += ' ';
      args += "--elevated";
    }
    KVT_LOG(LOG_INFO, 0, "Restart as %s", elevated ? "elevated" : "invoker");
    KVT_LOG(LOG_DEBUG, 0, "Restart executable - %s", restart_path.c_str());
    // The restart passes a proxy's password on; the log never shows it.
    KVT_LOG(LOG_DEBUG, 0, "Restart arguments - %s", Redact_Text(REDACT_TEXT, args).c_str());
    g_host.restarting = Host_Restart(restart_path.c_str(), args.c_str(), elevated ? 1 : 2);
  }
  return true;
}

bool Host_Shutdown() {
  while (!EventQueue_Flush(nullptr)) {
  }
  if (g_host.cef_child) {
    Host_ShutdownEngine();
  } else {
    if (g_host.ui_process) {
      Host_ShutdownEngine();
      if (g_host.started_window) Host_DestroyWindow();
    }
    Host_Finish();
    Host_CloseProgressWindow();
    // The analytics instance lives as long as the process does.
    Analytics_Uninit();
    SkinFile_Unload();
    L10n_Reset();
    AsyncSocket_Uninit();
    // Transfers of the last seconds are still queued for the network log's
    // next batch; they are written while the workers that write them run.
    NetworkLog_Flush(true);
    IOWorker_Uninit();
  }
  Thread_SetMainWakeCallback(nullptr);
  Host_UninitWindow();
  Registry_Uninit();
  Interop_Uninit();
  WebGet_Uninit();
  NotificationCenter_Uninit();
  Meter_Uninit();
  Thread_Uninit();
  Auth_Uninitialize();
  EventQueue_UninitGlobal();
  Platform_Uninit();
  CrashReport_Disable();
  NativeUI_Uninit();
  Core_Uninit();
  return true;
}
