// The skin application's life: initialisation, the tick and its states, the
// web server's start, the workflow application's shut-down requests, the
// local storage and the final shut-down.
#include "skin/skinapp-internal.h"
#include "skin/skinapp-state.h"
#include "skin/skinapp.h"

#include <string>

#include "core/analytics.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/interop.h"
#include "core/linux/apptrack.h"
#include "core/linux/clock.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform.h"
#include "core/log.h"
#include "core/networklog.h"
#include "core/notification.h"
#include "core/str.h"
#include "skin/l10n.h"
#include "skin/skinwindow.h"
#include "workflow/endpointfilter.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "skin/skinapp-life";

namespace {

const char kWorkflowSender[] = "WorkflowApp";
const char kShutdownName[] = "shutdown";

bool PayloadFlag(Dictionary *info, const char *key) {
  bool value = false;
  return info != nullptr && Dictionary_GetBoolean(info, key, &value) && value;
}

// "--debugfileid=<id>.selfupdate --wfselfupdate": the updater logs beside
// this run's log.
void AppendSelfUpdate() {
  char id[80] = "";
  CommandLine_GetOption(nullptr, "debugfileid", id, sizeof(id));
  char argument[160];
  // The dot is written only after an id: an empty id gives "--debugfileid=selfupdate
  // --wfselfupdate".
  String_Format(argument, sizeof(argument), "--%s=%s%sselfupdate --%s", "debugfileid", id,
                id[0] != '\0' ? "." : "", "wfselfupdate");
  WorkflowApp_AppendRestartArgument(argument);
}

bool OnWorkflowShutdown(void *user, const char *type, const char *notification,
                        const char *sender, Dictionary *info) {
  (void)user;
  (void)type;
  (void)notification;
  (void)sender;
  // Without "force" the request is ignored. Since a null info also fails this test, the reads
  // below can count on a payload.
  if (!PayloadFlag(info, "force")) return true;
  if (PayloadFlag(info, "removeLocalStorage")) SkinApp_SetRemoveLocalStorage(true);
  // Both restart flags are overwritten by each forced request, so a payload without them withdraws
  // an earlier restart; the storage flag above is only ever switched on here.
  WorkflowApp_SetRestart(PayloadFlag(info, "restart"));
  WorkflowApp_SetRestartElevated(PayloadFlag(info, "restartElevated"));
  const char *text = nullptr;
  if (Dictionary_GetString(info, "restartPath", &text)) WorkflowApp_SetRestartPath(text);
  if (Dictionary_GetString(info, "restartArguments", &text)) WorkflowApp_SetRestartArguments(text);
  // Comes after the arguments are set, so the update options add to what the payload brought.
  if (PayloadFlag(info, "selfUpdate")) AppendSelfUpdate();
  // The application ends by itself from here: with the last window gone, the next running tick
  // turns to QUITTING.
  SkinApp_PostCloseAllWindows();
  return true;
}

void StopObserving() {
  // Guards against removing an observer that was not added, or removing it twice; the removal
  // names the same sender, name, context and function as SkinApp_Init.
  if (!g_skinapp.observing_shutdown) return;
  NotificationCenter_RemoveObserver(kWorkflowSender, kShutdownName, &g_skinapp, OnWorkflowShutdown);
  g_skinapp.observing_shutdown = false;
}

void ShowWebServerTimeout() {
  KVT_LOG(LOG_ERROR, 0, "Timeout waiting for webserver to start");
  NativeUI_MessageBox(nullptr, "Host_WebServerTimeout", "Host", NATIVEUI_MB_ICONERROR);
}

// Path with exactly one trailing separator, for whole-segment prefixes.
std::string WithSlash(const char *path) {
  // The closing slash keeps "/srv/app" from matching "/srv/apps". "/data//" becomes "/data/", and
  // "/" is emptied and comes back as "/".
  std::string text = path;
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text + "/";
}

// The local storage may not be the root, the home folder or one of its
// ancestors: erasing it would take the user's files along.
bool IsSafeToErase(const char *path) {
  char normal[SKINAPP_LOCAL_STORAGE_SIZE];
  char home[SKINAPP_LOCAL_STORAGE_SIZE];
  // A copy that did not fit is refused along with a relative path, since a cut path could name a
  // different folder, perhaps a parent.
  if (String_Copy(normal, path, sizeof(normal)) >= static_cast<int32_t>(sizeof(normal)) ||
      !Path_Normalize(normal, sizeof(normal), false) || !Path_IsAbsolute(normal))
    return false;
  std::string storage = WithSlash(normal);
  if (storage == "/") return false;
  // Refused when the home path begins with the storage path: for home "/home/u/", storage "/home/"
  // or "/home/u/" is refused, while "/home/u/.app/" passes because it lies deeper.
  if (Path_Expand("~/", home, sizeof(home)) && Path_Normalize(home, sizeof(home), false))
    return !String_StartsWithIgnoreCase(WithSlash(home).c_str(), storage.c_str());
  return true;
}

// A log file kept under the local storage goes to the temporary folder
// first, and logging goes on there.
void MoveLogOutOf(const char *storage) {
  uint32_t flags = Debug_Flags();
  Logger *logger = Log_Get();
  std::string current = Log_GetFileName(logger);
  if ((flags & DEBUG_FLAG_FILE) == 0 || current.empty() ||
      !String_StartsWithIgnoreCase(current.c_str(), storage))
    return;
  char temp[SKINAPP_LOCAL_STORAGE_SIZE];
  char name[SKINAPP_LOCAL_STORAGE_SIZE];
  char base_name[SKINAPP_LOCAL_STORAGE_SIZE];
  if (!Platform_GetTempPath(temp, sizeof(temp)) ||
      !Path_GetName(current.c_str(), name, sizeof(name)) ||
      !Path_GetName(Log_GetBaseFileName(logger), base_name, sizeof(base_name)))
    return;
  std::string folder = WithSlash(temp);
  // File logging stays off while the file moves, so that no line is written to it meanwhile;
  // DEBUG_FLAG_APPEND then lets logging continue behind earlier lines instead of starting over.
  Debug_SetFlags(flags & ~static_cast<uint32_t>(DEBUG_FLAG_FILE));
  Log_ApplyFlags(logger, nullptr);
  uint32_t error = 0;
  File_MoveFile(current.c_str(), (folder + name).c_str(), true, 4, &error, nullptr, nullptr);
  Debug_SetFlags(flags | DEBUG_FLAG_FILE | DEBUG_FLAG_APPEND);
  Log_ApplyFlags(logger, (folder + base_name).c_str());
}

} // namespace

// ---- Life cycle ---------------------------------------------------------------------

bool SkinApp_Init() {
  if (g_skinapp.state != SKINAPP_STATE_NONE) return true;
  g_skinapp.state = SKINAPP_STATE_INITIALISED;
  // The server has to exist before the configuration is loaded: SkinApp_ConfigureWebServer ignores
  // the settings when there is none.
  SkinApp_CreateWebServer();
  L10n_SetLoader(SkinApp_LoadSkinJson);
  ChildProcessFilter_SetExpandFunction(SkinApp_ExpandString);
  g_skinapp.observing_shutdown = NotificationCenter_AddObserver(kWorkflowSender, kShutdownName,
                                                                &g_skinapp, OnWorkflowShutdown);
  return true;
}

bool SkinApp_IsInitialized() { return g_skinapp.state != SKINAPP_STATE_NONE; }

bool SkinApp_Start(const char *version) {
  KVT_CHECK_POINTER(version);
  if (g_skinapp.state == SKINAPP_STATE_QUITTING) return false;
  NetworkLog_SetCreatorVersion(NetworkLog_GetHandle(), version);
  g_skinapp.state = SKINAPP_STATE_RUNNING;
  // Its windows are open: another start may now hand over to this one.
  if (g_skinapp.tracker != nullptr) AppTrack_SetReceiving(g_skinapp.tracker, true);
  return true;
}

bool SkinApp_Update() {
  if (g_skinapp.state == SKINAPP_STATE_NONE) return false;
  // Served ahead of the nesting check, so other starts are attended to even while a nested loop
  // runs inside a tick.
  if (g_skinapp.tracker != nullptr) g_skinapp.tracker->Update();
  // A nested message loop ticks again from inside a tick.
  if (g_skinapp.update_in_progress) return true;
  g_skinapp.update_in_progress = true;
  SkinApp_ProcessWebServer();
  switch (g_skinapp.state) {
  case SKINAPP_STATE_SERVER_STARTING:
    if (SkinApp_IsWebServerListening()) g_skinapp.state = SKINAPP_STATE_SERVER_LISTENING;
    break;
  case SKINAPP_STATE_SERVER_LISTENING:
    break;
  case SKINAPP_STATE_RUNNING:
    // An empty window list ends the application, so at least one window must be open before the
    // first tick after SkinApp_Start.
    if (!SkinApp_StepWindows()) {
      g_skinapp.state = SKINAPP_STATE_QUITTING;
    } else if (g_skinapp.close_all_requested.exchange(false)) {
      // exchange has cleared the flag in the same step, so one request posts one close; a request
      // made in an earlier state waits until RUNNING.
      SkinApp_PostCloseAllWindows();
    }
    break;
  case SKINAPP_STATE_QUITTING:
    Analytics_SendPending(false);
    break;
  default:
    // SKINAPP_STATE_INITIALISED has no case of its own, so ticks before the server start come
    // through here and just log.
    KVT_LOG(LOG_DEBUG, 0, "Unknown state in app (%d)", static_cast<int>(g_skinapp.state));
    break;
  }
  g_skinapp.update_in_progress = false;
  return g_skinapp.state != SKINAPP_STATE_QUITTING;
}

void SkinApp_SetCloseAllWindows(bool on) { g_skinapp.close_all_requested = on; }

bool SkinApp_Shutdown() {
  // Only an initialised application installed hooks or queued events; the
  // main thread's queue may not exist otherwise.
  if (g_skinapp.state != SKINAPP_STATE_NONE) {
    L10n_SetLoader(nullptr);
    Interop_SetOptions(nullptr);
    ChildProcessFilter_SetExpandFunction(nullptr);
    // Queued events that carry the state block as their context are dropped before the block is
    // reset.
    EventQueue_Cancel(nullptr, &g_skinapp);
    StopObserving();
    SkinApp_DestroyWebServer();
  }
  SkinApp_ReleaseWindows();
  SkinWindow_UnregisterClass();
  SkinApp_ReleaseInstanceTracker();
  SkinApp_SetConfig(nullptr);
  // Last, because the steps above still read the block: the state, the observer flag, the tracker.
  SkinApp_ResetBlock();
  return true;
}

// ---- Web server ------------------------------------------------------------------

bool SkinApp_StartWebServer(bool wait) {
  g_skinapp.state = SKINAPP_STATE_SERVER_STARTING;
  if (!SkinApp_StartWebServerNow()) {
    // Nothing will listen: waiting could only time out.
    if (wait) ShowWebServerTimeout();
    return !wait;
  }
  return wait ? SkinApp_ServiceStartup() : true;
}

// How long start-up waits for the server; tests shorten it.
static int32_t g_web_server_timeout_ms = SKINAPP_WEB_SERVER_TIMEOUT_MS;

void SkinApp_SetWebServerTimeoutForTest(int32_t ms) {
  g_web_server_timeout_ms = ms > 0 ? ms : SKINAPP_WEB_SERVER_TIMEOUT_MS;
}

bool SkinApp_ServiceStartup() {
  // Dividing by 1000.0 keeps fractions, so 1500 ms gives 1.5 s, and the monotonic clock is not
  // moved by changes of the system time.
  const double limit = Time_GetMonotonicSeconds() + g_web_server_timeout_ms / 1000.0;
  for (;;) {
    if (!SkinApp_Update()) break;
    if (g_skinapp.state >= SKINAPP_STATE_SERVER_LISTENING) break;
    if (Time_GetMonotonicSeconds() >= limit) break;
    EventQueue_WaitForDue(nullptr, 1);
  }
  // States compare by number: QUITTING (5) also passes LISTENING (3), so an application that quit
  // while waiting returns false without the timeout message.
  if (g_skinapp.state >= SKINAPP_STATE_SERVER_LISTENING)
    return g_skinapp.state != SKINAPP_STATE_QUITTING;
  ShowWebServerTimeout();
  return false;
}

// ---- Local storage ------------------------------------------------------------------

bool SkinApp_CreateLocalStorage() {
  // A macro that comes back unchanged counts as a failure, or a folder literally called
  // "{localStorage}" would be made.
  if (!WorkflowApp_ExpandMacros("{localStorage}", g_skinapp.local_storage,
                                sizeof(g_skinapp.local_storage)) ||
      g_skinapp.local_storage[0] == '\0' ||
      String_Equals(g_skinapp.local_storage, "{localStorage}")) {
    g_skinapp.local_storage[0] = '\0';
    KVT_LOG(LOG_ERROR, 0, "Unable to expand localStorage");
    return false;
  }
  uint32_t error = 0;
  return File_CreateDirectoryRecursive(g_skinapp.local_storage, &error);
}

const char *SkinApp_GetLocalStoragePath() { return g_skinapp.local_storage; }
void SkinApp_SetRemoveLocalStorage(bool on) { g_skinapp.remove_local_storage = on; }
bool SkinApp_GetRemoveLocalStorage() { return g_skinapp.remove_local_storage; }

// Not being asked to remove anything counts as success. The path is expanded afresh rather than
// taken from the block, so this does not depend on SkinApp_CreateLocalStorage having run.
bool SkinApp_RemoveLocalStorage() {
  if (!g_skinapp.remove_local_storage) return true;
  char path[SKINAPP_LOCAL_STORAGE_SIZE];
  if (!WorkflowApp_ExpandMacros("{localStorage}", path, sizeof(path)) || path[0] == '\0' ||
      String_Equals(path, "{localStorage}")) {
    KVT_LOG(LOG_ERROR, 0, "Unable to expand localStorage");
    return false;
  }
  if (!IsSafeToErase(path)) {
    KVT_LOG(LOG_ERROR, 0, "Refusing to remove local storage (%s)", path);
    return false;
  }
  // Comes before the erase, which would take the live log along, and after the check, so that a
  // refusal leaves the log where it is.
  MoveLogOutOf(path);
  uint32_t error = 0;
  return File_ErasePath(path, 4, &error);
}
