// The skin application's single instance: one process per application name
// holds "<name>-EXCLUSIVE"; a second start hands its arguments to it.
#include "skin/skinapp-internal.h"
#include "skin/skinapp-state.h"
#include "skin/skinapp.h"

#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/executable.h"
#include "core/linux/apptrack.h"
#include "core/linux/clock.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform.h"
#include "core/networklog.h"
#include "core/notification.h"
#include "core/str.h"
#include "skin/skinwindow.h"

static const char kModule[] = "skin/skinapp-instance";

// What another start sends arrives here on the main thread; it becomes
// ("SkinApp", "NewCommandLine") with the text as its JSON info.
class SkinAppInstanceHandler final : public AppTrackHandler {
public:
  void OnData(const AppTrackData &data) override {
    if (data.size > static_cast<size_t>(INT32_MAX)) return;
    if (!NotificationCenter_FireAfterDelayWithJSON(SKINAPP_SENDER_TYPE, "NewCommandLine",
                                                   SkinApp_GetInstanceId(), 0, "%.*s",
                                                   static_cast<int>(data.size),
                                                   static_cast<const char *>(data.data)))
      KVT_LOG(LOG_ERROR, 0, "Unable to read command line of another instance");
  }
  // A second start looks for this instance's windows: only a caller of the
  // same application (its name's hash) gets them restored and presented.
  bool OnFind(const AppTrackData &data) override {
    uint32_t hash = 0;
    if (data.size != sizeof(hash)) return false;
    memcpy(&hash, data.data, sizeof(hash));
    if (hash != SkinWindow_GetAppHash()) return false;
    bool found = false;
    SkinApp_ForEachWindow(&found, [](void *context, SkinWindow *window) {
      if (SkinWindow_RestoreForOtherInstance(window)) *static_cast<bool *>(context) = true;
      return true;
    });
    return found;
  }
  ~SkinAppInstanceHandler() override = default;
};

namespace {

// A killed process lets go of the instance lock only once it has ended, which
// on a busy machine takes a while after the signal: the lock is tried again
// only after that, or after a bound for a process that never ends.
constexpr double kKilledEndSeconds = 30;

void AwaitEnds(std::vector<PlatformHandle> *killed) {
  const double limit = Time_GetMonotonicSeconds() + kKilledEndSeconds;
  for (PlatformHandle &handle : *killed) {
    while (Platform_IsProcessRunning(handle) && Time_GetMonotonicSeconds() < limit)
      Platform_Sleep(5);
    Platform_CloseHandle(&handle);
  }
  killed->clear();
}

int32_t TimeoutMs(Dictionary *config) {
  int64_t seconds = 1;
  if (config != nullptr && Dictionary_GetInt64(config, "singleInstanceTimeout", &seconds)) {
    if (seconds < 0) seconds = 0;
    if (seconds > INT32_MAX / 1000) seconds = INT32_MAX / 1000;
  } else {
    seconds = 1;
  }
  return static_cast<int32_t>(seconds * 1000);
}

bool ReadBool(Dictionary *config, const char *key) {
  bool value = false;
  return config != nullptr && Dictionary_GetBoolean(config, key, &value) && value;
}

bool CreateTracker(const char *name) {
  char tracked[SKINAPP_NAME_SIZE + 16];
  String_Format(tracked, sizeof(tracked), "%s-EXCLUSIVE", name);
  g_skinapp.tracker = AppTrack_Create(tracked);
  if (g_skinapp.tracker == nullptr) return false;
  g_skinapp.instance_handler = new SkinAppInstanceHandler();
  g_skinapp.tracker->handler = g_skinapp.instance_handler;
  // Until the application runs it has no windows to present: another start
  // waits for it rather than being told there are none.
  AppTrack_SetReceiving(g_skinapp.tracker, g_skinapp.state == SKINAPP_STATE_RUNNING);
  return true;
}

// How long a second start keeps asking a holder that cannot answer yet.
constexpr double kHandOverSeconds = 60;

enum class FindOutcome { Found, NotFound, NameFree };

// Asks the holder to present its windows. A holder that is still starting
// answers once it runs (the question waits there); one that has taken the
// name but is not listening yet, or that ended before answering, is asked
// again, and when the name comes free this start takes it.
FindOutcome FindOtherInstance() {
  const double limit = Time_GetMonotonicSeconds() + kHandOverSeconds;
  for (;;) {
    if (SkinWindow_FindOtherInstance()) return FindOutcome::Found;
    // Answered: the holder runs and has no window to show.
    if (Platform_GetLastError() == 0) return FindOutcome::NotFound;
    if (AppTrack_Lock(g_skinapp.tracker, 0)) return FindOutcome::NameFree;
    if (Time_GetMonotonicSeconds() >= limit) return FindOutcome::NotFound;
    Platform_Sleep(50);
  }
}

// Only this user's processes of exactly this executable: a name that merely
// contains our path, or another user's copy, is never touched.
bool IsOtherInstance(uint32_t process_id, const char *own_path) {
  char image[1024];
  return Platform_GetProcessImagePath(process_id, image, sizeof(image)) &&
         strcmp(image, own_path) == 0 && Platform_IsProcessOfCurrentUser(process_id);
}

} // namespace

bool SkinApp_CheckSingleInstance(SkinAppSendArgsFunc send_args) {
  Dictionary *config = g_skinapp.config;
  char name[SKINAPP_NAME_SIZE] = "Kavrel Works Host";
  const char *configured = nullptr;
  if (config != nullptr && Dictionary_GetString(config, "name", &configured))
    String_Copy(name, configured, sizeof(name));
  SkinWindow_RegisterClass(name);
  NetworkLog_SetCreatorName(NetworkLog_GetHandle(), name);

  if (!g_skinapp.single_instance_check || ReadBool(config, "allowMultipleInstances")) return true;
  int32_t timeout_ms = TimeoutMs(config);
  if (g_skinapp.tracker == nullptr && !CreateTracker(name)) return false;
  if (AppTrack_Lock(g_skinapp.tracker, timeout_ms)) return true;
  KVT_LOG(LOG_INFO, 0, "Another instance of this application is open (%s)", name);

  if (ReadBool(config, "killOtherInstances")) {
    SkinApp_KillOtherInstances();
    if (AppTrack_Lock(g_skinapp.tracker, timeout_ms)) return true;
    KVT_LOG(LOG_INFO, 0, "Please close all instances of this application and rerun");
    NativeUI_MessageBox(nullptr, "Host_SingleInstance", "Host", NATIVEUI_MB_OK);
    return false;
  }
  KVT_LOG(LOG_DEBUG, 0, "Locating window of opened instance of this application");
  FindOutcome found = FindOtherInstance();
  if (found == FindOutcome::NameFree) {
    KVT_LOG(LOG_INFO, 0, "The other instance of this application has ended (%s)", name);
    return true;
  }
  if (found == FindOutcome::Found) {
    KVT_LOG(LOG_INFO, 0, "Focus sent to window of opened instance");
  } else {
    KVT_LOG(LOG_INFO, 0, "Please close all instances of this application and rerun");
    NativeUI_MessageBox(nullptr, "Host_SingleInstance", "Host", NATIVEUI_MB_OK);
  }
  if (send_args != nullptr && !send_args())
    KVT_LOG(LOG_ERROR, 0, "Unable to inform another open instance");
  return false;
}

bool SkinApp_SendFindToOtherInstance(uint32_t app_hash) {
  if (g_skinapp.tracker == nullptr) return false;
  return AppTrack_SendFind(g_skinapp.tracker, &app_hash, sizeof(app_hash));
}

void SkinApp_SetSingleInstanceCheck(bool on) { g_skinapp.single_instance_check = on; }

bool SkinApp_SendToOtherInstance(const char *text, int32_t length) {
  KVT_CHECK_POINTER(text);
  if (g_skinapp.tracker == nullptr || length < 0) return false;
  return AppTrack_Send(g_skinapp.tracker, text, static_cast<size_t>(length));
}

bool SkinApp_KillOtherInstances() {
  KVT_LOG(LOG_INFO, 0, "Killing other open instances of this application");
  const char *own_path = Executable_GetPath();
  if (own_path == nullptr || own_path[0] == '\0') return false;
  const uint32_t own_id = Platform_GetProcessId();
  PlatformEntry entry;
  PlatformProcessList list = nullptr;
  std::vector<PlatformHandle> killed;
  for (bool more = Platform_ProcessListFirst(&entry, &list); more;
       more = Platform_ProcessListNext(list, &entry)) {
    const uint32_t id = entry.ProcessId;
    if (id == own_id || id == 0) continue;
    // The handle pins the process, so the checks and the kill see the same one.
    PlatformHandle handle = nullptr;
    if (!Platform_OpenProcess(id, &handle)) continue;
    if (IsOtherInstance(id, own_path)) {
      KVT_LOG(LOG_DEBUG, 0, "Killing process (%d)", static_cast<int>(id));
      if (Platform_TerminateProcess(handle, 0)) {
        killed.push_back(handle);
        continue;
      }
    }
    Platform_CloseHandle(&handle);
  }
  Platform_ProcessListClose(&list);
  AwaitEnds(&killed);
  return true;
}

void SkinApp_ReleaseInstanceTracker() {
  if (g_skinapp.tracker != nullptr) {
    AppTrack_Release(g_skinapp.tracker);
    delete g_skinapp.tracker;
    g_skinapp.tracker = nullptr;
  }
  delete g_skinapp.instance_handler;
  g_skinapp.instance_handler = nullptr;
}
