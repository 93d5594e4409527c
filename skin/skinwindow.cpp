// The skinned window's model, life cycle, close protocol and geometry (see
// skin/skinwindow.h). The toolkit side lives in skin/linux/skinwindow-gtk.cpp.
#include "skin/skinwindow.h"
#include "skin/skinwindowdlg.h"
#include "skin/skinwindowinterop.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/crc.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/linux/clock.h"
#include "core/linux/image.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/strw.h"
#include "skin/linux/skinwindow-gtk.h"
#include "skin/scriptinvoker.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/webbrowser.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmgr.h"

// Carries a skinned window from its configuration to its end. SkinWindow_Configure merges the
// settings and creates the native window with its embedded browser; repeated SkinWindow_Step calls
// then navigate, watch the load timeout and finish a close. Script requests change the native
// window and note the result they expect. The toolkit's reports are compared with the last known
// values and become notifications, whose frameNotification flag tells the frame's changes from the
// script's. Configured minimum sizes are 96-DPI units, while the expected and known sizes are
// device pixels.
static const char kModule[] = "skin/skinwindow";

namespace {

// Values shared by the windows of the process. SkinWindow_RegisterClass fills in the name and the
// hash. The clock is a pointer so that SkinWindow_SetClock can replace it, and the waits in this
// code read the time through Now.
struct SkinWindowModule {
  char class_name[SKINWINDOW_CLASS_NAME_SIZE];
  uint32_t app_hash;
  bool registered;
  double (*now)();
};
// The clock is set from the start, so Now works before a class is registered.
SkinWindowModule g_skinwindow = {"", 0, false, Time_GetMonotonicSeconds};

double Now() { return g_skinwindow.now(); }

const char *Bool(bool value) { return value ? "true" : "false"; }

const char *SenderOf(SkinWindow *window) { return window->header.InstanceId; }

// The page is gone (its engine's process ended, or the window goes): the
// batches stop, and the observers it added and the retains it held, which it
// can no longer let go of, are released for it.
void ReleasePage(SkinWindow *window) {
  Interop_DetachListeners(window);
  NotificationCenter_ReleasePage(window);
}

void Fire(SkinWindow *window, const char *name) {
  NotificationCenter_Fire(SKINWINDOW_SENDER_TYPE, name, SenderOf(window), nullptr);
}

void FireFrame(SkinWindow *window, const char *name, bool frame) {
  NotificationCenter_FireWithJSON(SKINWINDOW_SENDER_TYPE, name, SenderOf(window),
                                  "{\"frameNotification\":%s}", Bool(frame));
}

// "Move" and "Size" reach observers at the next pass, as the frame reports
// them while the toolkit is still busy with the change.
void FireMove(SkinWindow *window, bool frame, int32_t x, int32_t y) {
  NotificationCenter_FireAfterDelayWithJSON(SKINWINDOW_SENDER_TYPE, "Move", SenderOf(window), 0,
                                            "{\"frameNotification\":%s,\"x\":%d,\"y\":%d}",
                                            Bool(frame), x, y);
}

void FireSize(SkinWindow *window, bool frame, int32_t width, int32_t height) {
  NotificationCenter_FireAfterDelayWithJSON(
      SKINWINDOW_SENDER_TYPE, "Size", SenderOf(window), 0,
      "{\"frameNotification\":%s,\"width\":%d,\"height\":%d}", Bool(frame), width, height);
}

void CheckWindow(SkinWindow *window) { KVT_CHECK_CLASS(window, SKINWINDOW_CLASS_ID); }

// SkinWindow_Configure merges the caller's values over these. The readers still name 600, 400 and
// 30 as fallbacks, because a merged value of another kind, such as a string, replaces the default.
void SetDefaults(Dictionary *config) {
  Dictionary_SetString(config, "title", "Host");
  Dictionary_SetString(config, "url", "");
  Dictionary_SetString(config, "spriteSheet", "");
  Dictionary_SetInt64(config, "minWidth", 600);
  Dictionary_SetInt64(config, "minHeight", 400);
  Dictionary_SetInt64(config, "loadTimeout", 30);
  Dictionary_SetStringPath(config, "windowFrame.style", "Normal");
  Dictionary_SetBooleanPath(config, "windowFrame.resizable", false);
  Dictionary_SetBooleanPath(config, "cef.webSecurity", true);
}

// The plain key wins; the path is looked up only when the key gives no boolean. The result tells
// whether either of them did.
bool ReadFlag(Dictionary *config, const char *key, const char *fallback_path, bool *value) {
  if (Dictionary_GetBoolean(config, key, value)) return true;
  return Dictionary_GetBooleanPath(config, fallback_path, value);
}

// Accepts both number kinds, so 16 and 16.0 give the same result; anything else gives the
// fallback.
double ReadNumber(Dictionary *config, const char *key, double fallback) {
  double value = 0;
  if (Dictionary_GetFloat64(config, key, &value)) return value;
  int64_t whole = 0;
  if (Dictionary_GetInt64(config, key, &whole)) return static_cast<double>(whole);
  return fallback;
}

// A whole number setting; a value of another kind counts as absent.
int64_t ReadInt(Dictionary *config, const char *key, int64_t fallback) {
  int32_t kind = DICTIONARY_KIND_UNKNOWN;
  if (!Dictionary_GetKind(config, key, &kind)) return fallback;
  if (kind == DICTIONARY_KIND_FLOAT64) {
    double value = 0;
    Dictionary_GetFloat64(config, key, &value);
    // The bounds keep the cast within the 64-bit range, and NaN fails both comparisons and so
    // gives the fallback. The fraction is dropped: 30.9 becomes 30.
    return value >= -1e15 && value <= 1e15 ? static_cast<int64_t>(value) : fallback;
  }
  int64_t value = fallback;
  if (kind != DICTIONARY_KIND_INT64 || !Dictionary_GetInt64(config, key, &value)) return fallback;
  return value;
}

// The setting is a dictionary with width and height or a plain number. A result of 0 means no
// fixed ratio, the value for which SkinWindow_ApplySizing leaves the rectangle alone.
double ReadAspectRatio(Dictionary *config) {
  Dictionary *child = nullptr;
  if (Dictionary_GetDictionary(config, "aspectRatio", &child)) {
    double width = ReadNumber(child, "width", 0);
    double height = ReadNumber(child, "height", 0);
    // A width of 16 and a height of 9 give about 1.78. The divisor is at least 1, so a missing or
    // zero height gives the width itself instead of a division by zero.
    return width / std::max(1.0, height);
  }
  double ratio = ReadNumber(config, "aspectRatio", 0);
  return ratio > 0 ? ratio : 0;
}

// The style value of "windowFrame": a dictionary {"style", "resizable"} or
// a plain style name (then not resizable).
uint32_t ReadFrameStyle(Dictionary *config) {
  Dictionary *frame = nullptr;
  if (Dictionary_GetDictionary(config, "windowFrame", &frame)) {
    const char *name = "Normal";
    Dictionary_GetString(frame, "style", &name);
    bool resizable = false;
    Dictionary_GetBoolean(frame, "resizable", &resizable);
    // Only the frame bits of the named style are kept, so the resizable entry alone decides
    // whether the window can be resized.
    uint32_t style = NativeUI_WindowStyleFromName(name) & NATIVEUI_STYLE_FRAMEMASK;
    return style | (resizable ? static_cast<uint32_t>(NATIVEUI_STYLE_RESIZABLE) : 0u);
  }
  const char *name = "Normal";
  Dictionary_GetString(config, "windowFrame", &name);
  return NativeUI_WindowStyleFromName(name) & NATIVEUI_STYLE_FRAMEMASK;
}

// A configuration that only wraps one unnamed dictionary means that one.
Dictionary *Unwrap(Dictionary *config) {
  // Only a single item can be a wrapper. An item with a key is a real setting even when its value
  // is a dictionary, so a configuration holding nothing but "windowFrame" is used as it stands.
  if (Dictionary_GetCount(config) != 1) return config;
  DictionaryItem *item = nullptr;
  const char *key = nullptr;
  Dictionary *child = nullptr;
  if (!Dictionary_GetFirstItem(config, &item) || Dictionary_ItemGetKey(config, item, &key))
    return config;
  if (Dictionary_GetDictionaryAtIndex(config, 0, &child)) return child;
  return config;
}

// The sprite sheet is optional: a window without one only lacks icons.
void LoadSpriteSheet(SkinWindow *window) {
  char name[1024] = "";
  char path[1024] = "";
  Dictionary_GetStringCopy(window->config, "spriteSheet", name, sizeof(name));
  // A name that cannot be expanded is used as written, and an empty one means that no sheet is
  // wanted, which is not logged.
  if (!SkinApp_ExpandString(name, path, sizeof(path))) String_Copy(path, name, sizeof(path));
  if (path[0] == '\0') return;
  SkinFile *file = SkinFile_Create();
  // Holds the verb for the log message; null means that nothing failed.
  const char *failed = "open";
  if (SkinFile_Open(file, path)) {
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    int32_t got = 0;
    failed = nullptr;
    for (;;) {
      got = 0;
      const bool more = SkinFile_Read(file, chunk, sizeof(chunk), &got);
      // The bytes are taken before the result is looked at, so a last chunk that comes together
      // with the end of the file is kept.
      if (got > 0) bytes.insert(bytes.end(), chunk, chunk + got);
      // A read that brings nothing ends the loop as well, or a reader that kept promising more
      // would hold it forever.
      if (!more || got <= 0) break;
    }
    // An empty file counts as a failure here, so the image loader is not given an empty buffer.
    if (bytes.empty())
      failed = "copy";
    else if (!Image_LoadFromMemory(window->sprite_sheet, bytes.data(),
                                   static_cast<int64_t>(bytes.size())))
      failed = "read";
  }
  SkinFile_Release(&file);
  if (failed != nullptr) KVT_LOG(LOG_DEBUG, 0, "Unable to %s sprite sheet (%s)", failed, path);
}

// Passes the current permissions to the toolkit. Without a native window the flags simply wait,
// and SkinWindow_ApplyConfig passes them on once the window exists.
void UpdateFunctions(SkinWindow *window) {
  if (window->hwnd != nullptr)
    SkinWindowGtk_SetFunctions(window->hwnd, window->can_move, window->can_minimize,
                               window->can_maximize);
}

// A closing window ends once its browser has let go of the view. A view
// that came after the close was asked is asked to go now; one the engine
// never lets go of is left to the browser's deletion after the close wait,
// so that the window's end, and the application's, never waits forever.
void StepClosing(SkinWindow *window) {
  if (!WebBrowser_IsEmbedded(window->browser)) {
    window->state = SKINWINDOW_STATE_CLOSED;
    return;
  }
  // SkinWindow_Close sets this flag when there was a view to ask. This branch therefore serves a
  // view that was embedded only later, and it runs once.
  if (!window->unembed_asked) {
    window->unembed_asked = true;
    WebBrowser_Unembed(window->browser);
    return;
  }
  // The wait counts from the close itself, so a view that was asked late gets only what is left of
  // it.
  if (Now() - window->closing_since <= static_cast<double>(SKINWINDOW_CLOSE_WAIT_SECONDS)) return;
  KVT_LOG(LOG_ERROR, 0, "The page did not let go of its closed window in %d s; closing regardless",
          static_cast<int>(SKINWINDOW_CLOSE_WAIT_SECONDS));
  window->state = SKINWINDOW_STATE_CLOSED;
}

// True while the page has time left to load (or needs none).
bool CheckLoadTimeout(SkinWindow *window) {
  const int64_t timeout = ReadInt(window->config, "loadTimeout", 30);
  // A timeout of zero or less turns the limit off.
  if (timeout < 1) return true;
  // A window on screen counts as loaded, however long it took.
  if (window->hwnd != nullptr && NativeUI_IsWindowVisible(window->hwnd)) return true;
  // With a timeout of 30, a page is still in time at 30.0 seconds and late at 30.1.
  if (Now() - window->created_at <= static_cast<double>(timeout)) return true;
  KVT_LOG(LOG_ERROR, 0, "Timeout waiting for window to load");
  // The callers close the window on false. That leaves the states in which the timeout is checked,
  // so the box comes up once per window.
  NativeUI_MessageBox(nullptr, "Host_WindowLoadTimeout", "Host", NATIVEUI_MB_ICONERROR);
  return false;
}

void SkinWindow_Navigate(SkinWindow *window) {
  // Until the browser holds its view the state stays as it is, and the next SkinWindow_Step tries
  // again.
  if (!WebBrowser_IsEmbedded(window->browser)) return;
  window->input_window = window->hwnd;
  // The view gets its size and DPI before the page is loaded, so the page starts out with the real
  // dimensions.
  SkinWindow_ResizeBrowser(window, nullptr);
  char url[8192];
  if (SkinApp_BuildWindowUrl(SenderOf(window), window->config, url, sizeof(url)))
    WebBrowser_Navigate(window->browser, url);
  // Set even if no URL could be built, so the navigation is tried only once.
  window->state = SKINWINDOW_STATE_NAVIGATED;
}

bool SkinWindow_ApplyConfig(SkinWindow *window) {
  char title[SKINWINDOW_TITLE_SIZE] = "Host";
  char localized[SKINWINDOW_TITLE_SIZE];
  char expanded[SKINWINDOW_TITLE_SIZE];
  Dictionary_GetStringCopy(window->config, "title", title, sizeof(title));
  // Localised first and expanded second, so that the expansion works on the localised text. If it
  // fails, the localised text is the title.
  SkinApp_Localize(title, localized, sizeof(localized));
  if (!SkinApp_ExpandString(localized, expanded, sizeof(expanded)))
    String_Copy(expanded, localized, sizeof(expanded));

  uint32_t style = ReadFrameStyle(window->config);
  window->borderless = (style & NATIVEUI_STYLE_FRAMEMASK) == NATIVEUI_STYLE_BORDERLESS;
  const int64_t min_width = ReadInt(window->config, "minWidth", 600);
  const int64_t min_height = ReadInt(window->config, "minHeight", 400);
  // Clamped as 64-bit values before the cast: 5000000000 becomes 32767 and not a wrapped 32-bit
  // number.
  SkinWindow_SetMinSize(window, static_cast<int32_t>(std::clamp<int64_t>(min_width, 0, 32767)),
                        static_cast<int32_t>(std::clamp<int64_t>(min_height, 0, 32767)));
  window->aspect_ratio = ReadAspectRatio(window->config);

  // The window starts at its minimum size, scaled to device pixels: 600 x 400 becomes 900 x 600 at
  // 150 %.
  int32_t width = window->min_width, height = window->min_height;
  NativeUI_ScaleToDpi(nullptr, &width, &height);
  if (!NativeUI_CreateWindow(&window->hwnd, window, expanded, g_skinwindow.class_name, style,
                             width, height, window->can_activate))
    return false;
  // Noted so that a first report of this same size is no news. The browser does not depend on that
  // report, as SkinWindow_Navigate gives it its size.
  window->known_width = width;
  window->known_height = height;
  // SkinWindow_FromHandle finds the window through the toolkit side, and the window procedure
  // ignores a handle it cannot find, so the two are tied together right after the creation.
  SkinWindowGtk_Attach(window->hwnd, window);
  SkinWindowGtk_SetMinSize(window->hwnd, window->min_width, window->min_height);
  UpdateFunctions(window);

  bool use_tray = false;
  ReadFlag(window->config, "useNotificationArea", "windows.useNotificationArea", &use_tray);
  ReadFlag(window->config, "minimizeToNotificationArea", "windows.minimizeToNotificationArea",
           &window->minimize_to_notification_area);
  window->use_notification_area = false;
  SkinWindow_SetUseNotificationArea(window, use_tray);
  WebBrowser_Embed(window->browser, window, window->config);
  // Centred before it may be shown, so that it does not appear in one place and then jump to
  // another.
  SkinWindow_CenterOnMonitor(window);
  bool visible = false;
  if (Dictionary_GetBoolean(window->config, "visible", &visible) && visible)
    SkinWindow_ShowWindow(window);
  // Set last, because in this state SkinWindow_Step begins to navigate and needs the window and
  // the embedded browser.
  window->state = SKINWINDOW_STATE_CREATED;
  return true;
}

// The destructor given to KVT_CLASS_CREATE. It receives the address of the pointer and clears that
// before the teardown. The order matters: whatever refers to the native window or the browser is
// let go while they still exist.
void SkinWindow_Destroy(void *object_address) {
  SkinWindow **address = static_cast<SkinWindow **>(object_address);
  SkinWindow *window = *address;
  *address = nullptr;
  // First: a dialog still on screen is owned by the native window.
  SkinWindowDlg_Release(&window->dialogs);
  SkinWindow_DropScriptCallbacks(window);
  // A page whose process died never let go of what it held.
  ReleasePage(window);
  if (window->shutdown_blocked && window->hwnd != nullptr)
    Platform_SetShutdownBlockReason(window->hwnd, nullptr, true);
  if (window->hwnd != nullptr) {
    // Detached before the destruction, so that messages raised by it no longer lead to a window
    // that is being taken apart.
    SkinWindowGtk_Detach(window->hwnd);
    NativeUI_DestroyWindow(&window->hwnd);
  }
  NativeUI_ReleaseIcon(&window->icon_big);
  NativeUI_ReleaseIcon(&window->icon_small);
  NativeUI_DestroyMenu(&window->context_menu);
  NativeUI_ReleaseIcon(&window->icon_tray);
  SkinWindow_ReleaseBitmaps(window);
  Image_Delete(&window->sprite_sheet);
  Dictionary_Release(&window->config);
  WebBrowser_Delete(&window->browser);
  // Untracked right before the memory is freed, so that the list of instances does not keep a
  // dangling pointer.
  Class_UntrackInstance(window);
  KVT_FREE(window);
}

// The close request: the page decides while it cannot be closed outright;
// live script instances are waited for in steps, up to the close wait.
intptr_t OnClose(SkinWindow *window) {
  // A ready page that has not allowed the close is only notified; the window goes with a later
  // request that finds can_close set. close_asked is kept for
  // SkinWindow_RecoverFromRendererFailure, in case the page dies before it answers.
  if (!window->can_close && window->ready) {
    window->close_asked = true;
    FireFrame(window, "Close", window->frame_notification);
    return 0;
  }
  int32_t live = Interop_CountContextInstances(window);
  if (live > 0) {
    double now = Now();
    // Zero means that no wait is running. The first attempt sets the start and the retries leave
    // it alone, so together they share one wait.
    if (window->close_wait_started == 0) window->close_wait_started = now;
    if (now - window->close_wait_started <= static_cast<double>(SKINWINDOW_CLOSE_WAIT_SECONDS)) {
      // When the timer fires, the window procedure posts another close, which comes back here and
      // counts the instances again.
      SkinWindowGtk_SetTimer(window->hwnd, SKINWINDOW_TIMER_CLOSE_RETRY,
                             SKINWINDOW_CLOSE_RETRY_MS);
      return 0;
    }
    window->close_wait_started = now;
    KVT_LOG(LOG_WARNING, 0, "%d native instance(s) leaked", live);
  }
  // Stops a retry that is still due from posting a close to a window that is going away.
  SkinWindowGtk_KillTimer(window->hwnd, SKINWINDOW_TIMER_CLOSE_RETRY);
  SkinWindowGtk_DestroyWindow(window->hwnd);
  return 0;
}

intptr_t OnDestroy(SkinWindow *window) {
  // Runs once. The flag also lets SkinWindow_OnVisibility accept the hiding of a window that
  // otherwise may not be hidden.
  if (window->destroyed) return 0;
  window->destroyed = true;
  window->hidden_in_notification_area = false;
  if (window->use_notification_area) NativeUI_TrayRemove(window->hwnd, SKINWINDOW_TRAY_ICON_ID);
  // The block belongs to the native window, which goes now.
  if (window->shutdown_blocked) {
    Platform_SetShutdownBlockReason(window->hwnd, nullptr, true);
    window->shutdown_blocked = false;
  }
  // Only the native window ends here. The model goes on until the browser has let go of its view
  // and SkinWindow_Step returns false.
  SkinWindow_Close(window);
  return 0;
}

// Announces changes only: a second activation in a row fires nothing. A minimized window counts as
// inactive even when it is reported as active.
void OnActivate(SkinWindow *window, bool active, bool minimized) {
  if (!active || minimized) {
    if (window->active) Fire(window, "Deactivate");
    window->active = false;
    return;
  }
  if (!window->active) Fire(window, "Activate");
  window->active = true;
}

// The frame flag of a report: the script's when it shows the result the
// script asked for.
bool TakeExpected(SkinWindow *window, bool *pending, bool matches) {
  // A report that does not match leaves the request pending. After a move to 100,100 was asked
  // for, a report of 90,100 gets the window's current flag, and the later one of 100,100 gets
  // false and settles the request.
  if (*pending && matches) {
    *pending = false;
    return false;
  }
  return window->frame_notification;
}

// The system sends no query before it shuts down, so each tick asks what
// the query would answer: while workflow tasks run and shutting down is to
// be prevented, the window holds a block with the localised reason; it lets
// go once no task is active. No shutdown was seen either way, and the log
// says only what was done.
void CheckShutdownBlock(SkinWindow *window) {
  const int32_t tasks = WorkflowManager_CountActiveTasks();
  // A block that is held looks at the task count alone, so a change of the settings does not lift
  // it while tasks run.
  if (window->shutdown_blocked) {
    if (tasks > 0) return;
    KVT_LOG(LOG_INFO, 0, "No active tasks running, system shutdown no longer blocked");
    if (window->hwnd != nullptr)
      Platform_SetShutdownBlockReason(window->hwnd, nullptr, true);
    window->shutdown_blocked = false;
    return;
  }
  // Not a close-application request: with the CEF engine it is not prevented.
  bool prevent = WorkflowApp_GetPreventSystemShutdown() || WorkflowManager_IsActive();
  if (SkinApp_IsCefEnabled()) prevent = false;
  // The block has to belong to a native window; without one nothing is recorded, and the next tick
  // looks again.
  if (!prevent || tasks <= 0 || window->hwnd == nullptr) return;
  KVT_LOG(LOG_INFO, 0, "Blocking system shutdown with reason");
  char reason[SKINWINDOW_TITLE_SIZE];
  SkinApp_Localize("Host_ShutdownReason", reason, sizeof(reason));
  Platform_SetShutdownBlockReason(window->hwnd, reason, false);
  window->shutdown_blocked = true;
}

} // namespace

// ---- Class and process-wide values --------------------------------------------

bool SkinWindow_RegisterClass(const char *app_name) {
  KVT_CHECK_POINTER(app_name);
  g_skinwindow.app_hash = Crc_Compute(0, app_name, static_cast<int64_t>(strlen(app_name)));
  char id[40];
  String_GenerateId(id, sizeof(id), false);
  String_Format(g_skinwindow.class_name, sizeof(g_skinwindow.class_name), "%s%s", id,
                SKINWINDOW_CLASS_SUFFIX);
  g_skinwindow.registered = NativeUI_RegisterWindowClass(g_skinwindow.class_name,
                                                         SkinWindow_WindowProc);
  // The cast removes the function's type, so the compiler cannot notice a mismatch. The signature
  // of SkinWindow_InvokeScriptCallback must be kept in step with the invoker by hand.
  ScriptInvoker_SetHostCallback(reinterpret_cast<void *>(SkinWindow_InvokeScriptCallback));
  return g_skinwindow.registered;
}

// Succeeds without doing anything when no class is registered, so a second call is no failure.
bool SkinWindow_UnregisterClass() {
  if (!g_skinwindow.registered) return true;
  g_skinwindow.registered = false;
  ScriptInvoker_SetHostCallback(nullptr);
  return NativeUI_UnregisterWindowClass(g_skinwindow.class_name);
}

const char *SkinWindow_GetClassName() { return g_skinwindow.class_name; }
uint32_t SkinWindow_GetAppHash() { return g_skinwindow.app_hash; }

// Null brings back the monotonic clock. Start times already stored are not converted, so a clock
// with another origin alters the waits that are running.
void SkinWindow_SetClock(double (*now)()) {
  g_skinwindow.now = now != nullptr ? now : Time_GetMonotonicSeconds;
}

// ---- Life cycle ------------------------------------------------------------------

SkinWindow *SkinWindow_Create() {
  SkinWindow *window = KVT_CLASS_CREATE(SkinWindow, SKINWINDOW_CLASS_ID, SkinWindow_Destroy);
  Class_AssignInstanceId(window);
  Class_TrackInstance(window);
  // Changes count as the frame's own until a script request says otherwise.
  window->frame_notification = true;
  window->can_activate = window->can_move = window->can_show = window->can_hide = true;
  window->can_maximize = window->can_minimize = window->can_restore = true;
  // Until the page allows it, a close request is put to the page first.
  window->can_close = false;
  // The toolkit's window manager draws the frame outside our size.
  window->frame_cx = window->frame_cy = 0;
  window->config = Dictionary_Create();
  // Set before the defaults go in, so that a script's "MinWidth" replaces "minWidth" instead of
  // standing beside it.
  Dictionary_SetCaseSensitive(window->config, false);
  SetDefaults(window->config);
  window->sprite_sheet = Image_Create();
  window->browser = WebBrowser_New();
  if (window->browser != nullptr)
    WebBrowser_SetPaintCallback(window->browser, window, SkinWindow_OnPaint);
  window->dialogs = SkinWindowDlg_Create();
  SkinWindowDlg_SetWindow(window->dialogs, window);
  // Without an engine (no browser) dialogs run on the calling thread.
  SkinWindowDlg_SetUseThread(window->dialogs,
                             window->browser != nullptr && WebBrowser_RunsDialogsOnThread() != 0);
  return window;
}

bool SkinWindow_Configure(SkinWindow *window, Dictionary *config) {
  CheckWindow(window);
  // The load timeout counts from here, so the time spent on the sprite sheet and on creating the
  // window is part of it.
  window->created_at = Now();
  if (config != nullptr)
    Dictionary_Merge(window->config, Unwrap(config), DICTIONARY_MERGE_OVERWRITE);
  LoadSpriteSheet(window);
  // Without an engine there is no page to show. No native window is made and hwnd stays null,
  // which the service methods check for.
  if (window->browser == nullptr) return true;
  return SkinWindow_ApplyConfig(window);
}

// One tick of the window, to be repeated as long as it returns true. Only the closed state ends
// it; an unknown state is logged and the window is kept.
bool SkinWindow_Step(SkinWindow *window) {
  CheckWindow(window);
  CheckShutdownBlock(window);
  switch (window->state) {
  case SKINWINDOW_STATE_CREATED:
    SkinWindow_Navigate(window);
    // While a window still waits for its view the timeout applies to it whether or not it is the
    // main window.
    if (!CheckLoadTimeout(window)) SkinWindow_Close(window);
    return true;
  case SKINWINDOW_STATE_NAVIGATED:
    // After the navigation only the main window is held to the timeout, and only until
    // SkinWindow_SetReady is called.
    if (!window->ready && SkinApp_IsMainWindow(SenderOf(window)) && !CheckLoadTimeout(window))
      SkinWindow_Close(window);
    return true;
  case SKINWINDOW_STATE_CLOSING:
    StepClosing(window);
    return true;
  case SKINWINDOW_STATE_CLOSED:
    return false;
  default:
    KVT_LOG(LOG_ERROR, 0, "Unknown state in SkinWindow (%d)", static_cast<int>(window->state));
    return true;
  }
}

// May be called repeatedly, by the script's side as well as by the end of the native window.
// Without a browser the window is closed at once; otherwise it passes through the closing state,
// which SkinWindow_Step brings to its end.
void SkinWindow_Close(SkinWindow *window) {
  CheckWindow(window);
  if (window->state == SKINWINDOW_STATE_CLOSED) return;
  if (window->browser != nullptr) {
    // Only the first call starts the wait, so closing again does not prolong it.
    if (window->state != SKINWINDOW_STATE_CLOSING) window->closing_since = Now();
    window->state = SKINWINDOW_STATE_CLOSING;
    // Read before the view is asked to go, as the request may change the answer. False makes
    // StepClosing ask a view that turns up later.
    window->unembed_asked = WebBrowser_IsEmbedded(window->browser);
    // True leaves the window in the closing state, to be finished by SkinWindow_Step; false means
    // there is nothing to wait for.
    if (WebBrowser_Unembed(window->browser)) return;
  }
  window->state = SKINWINDOW_STATE_CLOSED;
}

void SkinWindow_RequestClose(SkinWindow *window) {
  CheckWindow(window);
  if (window->hwnd == nullptr) return;
  window->frame_notification = false;
  // The order of the two messages matters: the close is handled while the flag is still false and
  // is reported as the script's, and the second message then sets the flag to true again.
  SkinWindowGtk_PostMessage(window->hwnd, SKINWINDOW_WM_CLOSE, 0);
  SkinWindowGtk_PostMessage(window->hwnd, SKINWINDOW_WM_FRAME_NOTIFICATION, 0);
}

// A pointer that is already null is accepted, a null address is not.
void SkinWindow_Release(SkinWindow **window) {
  KVT_CHECK_POINTER(window);
  if (*window == nullptr) return;
  KVT_RELEASE_CLASS(window, SKINWINDOW_CLASS_ID);
}

SkinWindow *SkinWindow_AddRef(SkinWindow *window) {
  CheckWindow(window);
  return static_cast<SkinWindow *>(Class_AddRef(window));
}

void SkinWindow_ReleaseScriptInstance(SkinWindow **window) { SkinWindow_Release(window); }

// ---- Services ----------------------------------------------------------------------

NativeUIWindow SkinWindow_GetHandle(SkinWindow *window) {
  CheckWindow(window);
  return window->hwnd;
}

NativeUIWindow SkinWindow_GetNativeWindow(SkinWindow *window) { return SkinWindow_GetHandle(window); }

Dictionary *SkinWindow_GetConfig(SkinWindow *window) {
  CheckWindow(window);
  return window->config;
}

bool SkinWindow_GetTitle(SkinWindow *window, char *out, int32_t size) {
  CheckWindow(window);
  KVT_CHECK_POINTER(out);
  // Emptied first, so that a missing window leaves an empty text and not the buffer's old content.
  if (size > 0) out[0] = '\0';
  return window->hwnd != nullptr && NativeUI_GetWindowText(window->hwnd, out, size);
}

bool SkinWindow_SetTitle(SkinWindow *window, const char *title) {
  CheckWindow(window);
  KVT_CHECK_POINTER(title);
  if (window->hwnd == nullptr) return false;
  // Decoding never lengthens a text; the title keeps its first 319 bytes.
  std::string decoded(strlen(title) + 1, '\0');
  StringW_DecodeEntities(title, decoded.data(), static_cast<int32_t>(decoded.size()));
  // Cut only after the decoding, so that the limit counts decoded bytes and cannot fall inside an
  // entity.
  char cut[SKINWINDOW_TITLE_SIZE];
  String_Copy(cut, decoded.c_str(), sizeof(cut));
  return NativeUI_SetWindowText(window->hwnd, cut);
}

// Writes the value found under the path as text, or else the default, or an empty text when that
// is null. True means only that the configuration held the value, so false still comes with a
// filled buffer. Dictionaries and lists count as absent.
bool SkinWindow_GetConfigString(SkinWindow *window, const char *key, const char *default_value,
                                char *out, int32_t size) {
  CheckWindow(window);
  KVT_CHECK_POINTER(out);
  Dictionary *level = nullptr;
  DictionaryItem *item = nullptr;
  const char *text = nullptr;
  int32_t length = 0;
  if (Dictionary_FindPath(window->config, key, &level, &item) && item != nullptr &&
      Dictionary_ItemGetKind(level, item) != DICTIONARY_KIND_DICTIONARY &&
      Dictionary_ItemGetKind(level, item) != DICTIONARY_KIND_LIST &&
      Dictionary_ItemGetText(level, item, &text, &length) && text != nullptr) {
    String_Copy(out, text, size);
    return true;
  }
  String_Copy(out, default_value != nullptr ? default_value : "", size);
  return false;
}

// Only the text "resizable", in upper or lower case, gives "Resizable"; a missing or different
// value gives "Normal", and the result is true either way.
bool SkinWindow_GetPopupFrameStyle(SkinWindow *window, char *out, int32_t size) {
  CheckWindow(window);
  const char *value = nullptr;
  bool resizable = Dictionary_GetString(window->config, "popupFrame", &value) &&
                   String_EqualsIgnoreCase(value, "resizable");
  String_Copy(out, resizable ? "Resizable" : "Normal", size);
  return true;
}

bool SkinWindow_ReleaseInstances(SkinWindow *window) {
  CheckWindow(window);
  // A new page: what the old one observed and retained goes with it; the
  // listener stays, the new page hears its batches through it.
  NotificationCenter_ReleasePage(window);
  return Interop_RemoveInstances(window);
}

bool SkinWindow_RecoverFromRendererFailure(SkinWindow *window) {
  CheckWindow(window);
  // No page is left to allow a close, so it is allowed from now on. This must precede the request
  // at the end, which OnClose would otherwise put to the dead page again.
  window->can_close = true;
  // A borderless window may have relied on its page for the controls, so it gets the normal frame
  // back.
  SkinWindow_SetFrameStyle(window, "Normal");
  ReleasePage(window);
  bool removed = Interop_RemoveInstances(window);
  // A close the page was asked about has nobody left to answer it.
  if (window->close_asked) SkinWindow_RequestClose(window);
  return removed;
}

bool SkinWindow_InvokeScriptCallback(void *object, const char *callback_id, const char *json) {
  SkinWindow *window = static_cast<SkinWindow *>(object);
  CheckWindow(window);
  char id[INTEROP_CALLBACK_ID_SIZE] = "";
  String_Copy(id, callback_id != nullptr ? callback_id : "", sizeof(id));
  // Page callbacks run on the thread of the engine and every workflow: a
  // slow one is worth finding.
  const double started = Now();
  bool answered = WebBrowser_InvokeScriptCallback(window->browser, id, json);
  // The time is compared after the call, so a callback is logged when it returns late, and one
  // that never returns leaves no entry.
  if (Now() - started >= 1.0)
    KVT_LOG(LOG_DEBUG, 0, "One of the javascript callbacks is stalling the ui thread (%s) (%s)", id,
            json != nullptr ? json : "");
  return answered;
}

// From here on the main window is free of the load timeout, and OnClose asks the page before it
// closes the window.
void SkinWindow_SetReady(SkinWindow *window) {
  CheckWindow(window);
  window->ready = true;
}

void SkinWindow_SetCanClose(SkinWindow *window, bool can_close) {
  CheckWindow(window);
  window->can_close = can_close;
}

// ---- Window procedure ------------------------------------------------------------

SkinWindow *SkinWindow_FromHandle(NativeUIWindow handle) {
  return handle != nullptr ? SkinWindowGtk_Find(handle) : nullptr;
}

// Handles the messages posted by the methods here along with the toolkit's. A handle that no
// longer has a window is answered with 0, since posted messages may arrive after the detach.
intptr_t SkinWindow_WindowProc(NativeUIWindow handle, uint32_t message, uintptr_t wparam,
                               intptr_t lparam) {
  SkinWindow *window = SkinWindow_FromHandle(handle);
  if (window == nullptr) return 0;
  switch (message) {
  case SKINWINDOW_WM_CLOSE:
    return OnClose(window);
  case SKINWINDOW_WM_DESTROY:
    return OnDestroy(window);
  case SKINWINDOW_WM_ACTIVATE:
    // The low 16 bits hold the active state and the rest the minimized state. 0x00010001 is both,
    // which OnActivate treats as inactive.
    OnActivate(window, (wparam & 0xFFFF) != 0, (wparam >> 16) != 0);
    return 0;
  case SKINWINDOW_WM_SIZE:
    // 1 stands for a minimized window. Its browser is hidden and keeps its size, as lparam is not
    // read then.
    if (wparam == 1) {
      WebBrowser_Hide(window->browser);
    } else {
      WebBrowser_Show(window->browser);
      // The width is in the low 16 bits and the height in the next 16: 800 x 600 arrives as
      // 0x02580320.
      WebBrowser_SetSize(window->browser, static_cast<int32_t>(lparam & 0xFFFF),
                         static_cast<int32_t>((lparam >> 16) & 0xFFFF));
    }
    return 0;
  case SKINWINDOW_WM_TIMER:
    // The close is posted and not handled here, so the timer's handler has returned before the
    // window may be destroyed.
    if (wparam == SKINWINDOW_TIMER_CLOSE_RETRY)
      SkinWindowGtk_PostMessage(handle, SKINWINDOW_WM_CLOSE, 0);
    return 0;
  case SKINWINDOW_WM_QUERY_HIDDEN:
    return window->hidden_in_notification_area ? 1 : 0;
  case SKINWINDOW_WM_QUERY_APP_HASH:
    return static_cast<intptr_t>(g_skinwindow.app_hash);
  case SKINWINDOW_WM_FRAME_NOTIFICATION:
    // Ends the span which a script request opened when it set the flag to false and posted this
    // message.
    window->frame_notification = true;
    return 0;
  case SKINWINDOW_WM_REPAINT:
    SkinWindow_PaintLayered(window, nullptr);
    return 0;
  case SKINWINDOW_WM_POWERBROADCAST:
    if (wparam == SKINWINDOW_PBT_SUSPEND || wparam == SKINWINDOW_PBT_RESUME)
      SkinWindow_OnPowerChange(window, wparam == SKINWINDOW_PBT_SUSPEND);
    return 1;
  default:
    return 0;
  }
}

// ---- Toolkit reports ---------------------------------------------------------------

void SkinWindow_OnConfigure(SkinWindow *window, int32_t x, int32_t y, int32_t width,
                            int32_t height) {
  CheckWindow(window);
  if (x != window->known_x || y != window->known_y) {
    window->known_x = x;
    window->known_y = y;
    // In the move mode SkinWindow_Moving sends the notification. A window that may not move has
    // its position noted without one.
    if (!window->is_moving && window->can_move) {
      bool matches = window->expected.x == x && window->expected.y == y;
      FireMove(window, TakeExpected(window, &window->expected.move, matches), x, y);
      WebBrowser_NotifyMoveOrResizeStarted(window->browser);
    }
  }
  if (width != window->known_width || height != window->known_height) {
    window->known_width = width;
    window->known_height = height;
    // Both sides are device pixels, since SkinWindow_ResizeWindow stores the expected size after
    // scaling it.
    bool matches = window->expected.width == width && window->expected.height == height;
    bool frame = TakeExpected(window, &window->expected.size, matches);
    // Observers get 96-DPI units: 1200 x 900 device pixels are announced as 800 x 600 at 150 %.
    int32_t logical_width = width, logical_height = height;
    NativeUI_ScaleFromDpi(window->hwnd, &logical_width, &logical_height);
    if (!window->is_sizing) FireSize(window, frame, logical_width, logical_height);
    // The browser works in device pixels, so the unscaled size is packed for the window procedure,
    // the height above the width.
    SkinWindow_WindowProc(window->hwnd, SKINWINDOW_WM_SIZE, 0,
                          (static_cast<intptr_t>(height & 0xFFFF) << 16) | (width & 0xFFFF));
  }
}

void SkinWindow_OnVisibility(SkinWindow *window, bool visible) {
  CheckWindow(window);
  if (visible == window->known_visible) return;
  window->known_visible = visible;
  if (visible) {
    // A window that may not be shown is hidden again, and no "Show" goes out for this report.
    if (!window->can_show) {
      NativeUI_HideWindow(window->hwnd);
      return;
    }
    // Shown again from the notification area's own menu.
    window->hidden_in_notification_area = false;
    FireFrame(window, "Show", TakeExpected(window, &window->expected.show, true));
  } else {
    // Brought back in the same way, unless the native window is being destroyed, when its hiding
    // has to be accepted.
    if (!window->can_hide && !window->destroyed) {
      NativeUI_ShowWindow(window->hwnd);
      return;
    }
    FireFrame(window, "Hide", TakeExpected(window, &window->expected.hide, true));
  }
}

void SkinWindow_OnWindowState(SkinWindow *window, bool maximized, bool minimized) {
  CheckWindow(window);
  // The old state is saved before it is overwritten, because the notifications depend on the
  // change and not on the state.
  bool was_maximized = window->known_maximized, was_minimized = window->known_minimized;
  window->known_maximized = maximized;
  window->known_minimized = minimized;
  // Minimizing is tested first. A maximized window that is minimized announces "Minimize"; when it
  // comes back still maximized, the second test fails because was_maximized is set, and the last
  // one announces "Restore".
  if (minimized && !was_minimized) {
    FireFrame(window, "Minimize", TakeExpected(window, &window->expected.minimize, true));
    WebBrowser_Hide(window->browser);
    if (window->use_notification_area && window->minimize_to_notification_area) {
      // Set before the window is hidden, so that a report or query arriving during that call
      // already finds it.
      window->hidden_in_notification_area = true;
      NativeUI_HideWindow(window->hwnd);
    }
  } else if (maximized && !was_maximized) {
    FireFrame(window, "Maximize", TakeExpected(window, &window->expected.maximize, true));
  } else if ((was_maximized && !maximized) || (was_minimized && !minimized)) {
    FireFrame(window, "Restore", TakeExpected(window, &window->expected.restore, true));
    if (was_minimized) WebBrowser_Show(window->browser);
  }
}

void SkinWindow_OnDpiChanged(SkinWindow *window, int32_t dpi) {
  CheckWindow(window);
  const double now = Now();
  // A repeated value is no change, and a report within 0.1 s of the last accepted one is dropped:
  // after 144 at 5.00 s, 192 at 5.05 s is ignored.
  if (dpi <= 0 || static_cast<uint32_t>(dpi) == window->last_dpi ||
      now - window->last_dpi_time <= 0.1)
    return;
  window->last_dpi = static_cast<uint32_t>(dpi);
  window->last_dpi_time = now;
  const int32_t pair[2] = {dpi, dpi};
  // The reported value is handed over directly, so the display is not asked for its DPI.
  SkinWindow_ResizeBrowser(window, pair);
}

// ---- Frame and geometry -------------------------------------------------------------

int32_t SkinWindow_HitTest(int32_t width, int32_t height, int32_t border, int32_t x, int32_t y) {
  const int32_t left = border, top = border;
  const int32_t right = width - border, bottom = height - border;
  if (x < left) return SKINWINDOW_HT_LEFT;
  if (x >= right) return SKINWINDOW_HT_RIGHT;
  if (y < top) return SKINWINDOW_HT_TOP;
  if (y >= bottom) return SKINWINDOW_HT_BOTTOM;
  return SKINWINDOW_HT_CLIENT;
}

// Fits a rectangle to the ratio by moving the dragged edge while the opposite one stays. False
// means that there is no ratio and the rectangle was not touched.
bool SkinWindow_ApplySizing(int32_t edge, SkinWindowRect *rect, double aspect_ratio,
                            int32_t min_width, int32_t min_height, int32_t extra_width,
                            int32_t extra_height) {
  KVT_CHECK_POINTER(rect);
  if (aspect_ratio == 0) return false;
  const int32_t width = rect->right - rect->left;
  const int32_t height = rect->bottom - rect->top;
  const double ratio = static_cast<double>(width) / std::max(1, height);
  if (ratio > aspect_ratio) {
    // Too wide: at a ratio of 1.5, 800 x 400 is narrowed to 600. The minimum plus the extra width
    // is the floor, even where the ratio is then missed.
    int32_t new_width = std::max(min_width + extra_width, static_cast<int32_t>(height * aspect_ratio));
    if (edge == SKINWINDOW_EDGE_LEFT || edge == SKINWINDOW_EDGE_TOPLEFT ||
        edge == SKINWINDOW_EDGE_BOTTOMLEFT)
      rect->left = rect->right - new_width;
    else if (edge == SKINWINDOW_EDGE_RIGHT || edge == SKINWINDOW_EDGE_TOPRIGHT ||
             edge == SKINWINDOW_EDGE_BOTTOMRIGHT)
      rect->right = rect->left + new_width;
  } else if (ratio < aspect_ratio) {
    // Too tall: at a ratio of 1.5, 600 x 600 is lowered to 400, again not below the minimum plus
    // the extra height.
    int32_t new_height =
        std::max(min_height + extra_height, static_cast<int32_t>(width / aspect_ratio));
    if (edge == SKINWINDOW_EDGE_TOP || edge == SKINWINDOW_EDGE_TOPLEFT ||
        edge == SKINWINDOW_EDGE_TOPRIGHT)
      rect->top = rect->bottom - new_height;
    else if (edge == SKINWINDOW_EDGE_BOTTOM || edge == SKINWINDOW_EDGE_BOTTOMLEFT ||
             edge == SKINWINDOW_EDGE_BOTTOMRIGHT)
      rect->bottom = rect->top + new_height;
  }
  return true;
}

// Takes both the frame and the resizability from the named style. Without a native window only the
// borderless flag is kept, and that counts as success.
bool SkinWindow_SetFrameStyle(SkinWindow *window, const char *style_name) {
  CheckWindow(window);
  KVT_CHECK_POINTER(style_name);
  uint32_t style = NativeUI_WindowStyleFromName(style_name);
  window->borderless = (style & NATIVEUI_STYLE_FRAMEMASK) == NATIVEUI_STYLE_BORDERLESS;
  if (window->hwnd == nullptr) return true;
  bool resizable = NativeUI_IsResizable(window->hwnd);
  // The present resizability is carried through the change of frame; the call after it then sets
  // what the name asks for.
  NativeUI_SetWindowStyle(window->hwnd,
                          (style & NATIVEUI_STYLE_FRAMEMASK) |
                              (resizable ? static_cast<uint32_t>(NATIVEUI_STYLE_RESIZABLE) : 0u));
  NativeUI_SetResizable(window->hwnd, (style & NATIVEUI_STYLE_RESIZABLE) != 0);
  UpdateFunctions(window);
  return true;
}

// Nothing is stored for later, so false without a native window means that the request had no
// effect.
bool SkinWindow_SetResizable(SkinWindow *window, bool resizable) {
  CheckWindow(window);
  if (window->hwnd == nullptr || !NativeUI_SetResizable(window->hwnd, resizable)) return false;
  UpdateFunctions(window);
  return true;
}

void SkinWindow_SetMinSize(SkinWindow *window, int32_t width, int32_t height) {
  CheckWindow(window);
  // A size below 1 is stored as 0, which puts no lower limit on SkinWindow_ResizeWindow.
  window->min_width = width < 1 ? 0 : width;
  window->min_height = height < 1 ? 0 : height;
  // The toolkit's logical pixels are 96-DPI units already.
  if (window->hwnd != nullptr)
    SkinWindowGtk_SetMinSize(window->hwnd, window->min_width, window->min_height);
}

bool SkinWindow_CenterOnMonitor(SkinWindow *window) {
  CheckWindow(window);
  NativeUIDisplay display;
  if (!NativeUI_GetDisplayInfo(window->hwnd, &display)) return false;
  int32_t width = 0, height = 0;
  if (!SkinWindow_GetClientSize(window, &width, &height)) return false;
  // SkinWindow_GetClientSize returned 96-DPI units, while the position is worked out in device
  // pixels.
  NativeUI_ScaleToDpi(window->hwnd, &width, &height);
  // On a 1920 x 1080 display an 800 x 600 window goes to 560,240. One wider or higher than the
  // display would get a negative position and starts at 0 instead.
  int32_t x = std::max(0, (display.width - width) / 2);
  int32_t y = std::max(0, (display.height - height) / 2);
  // A window that may not move stays where it is, which is not a failure.
  if (!window->can_move || window->hwnd == nullptr) return true;
  NativeUI_SetWindowPosition(window->hwnd, x, y);
  // Reported here, so the toolkit's later report of it is no news.
  window->known_x = x;
  window->known_y = y;
  FireMove(window, window->frame_notification, x, y);
  return true;
}

// Sizes the window to width x height (96-DPI units, at least the minimum)
// without moving it; the toolkit's report of that size is expected.
static void SkinWindow_ResizeWindow(SkinWindow *window, int32_t width, int32_t height) {
  // The minimum is applied before the scaling, as both are 96-DPI units: a width of 500 with a
  // minimum of 600 becomes 900 device pixels at 150 %.
  int32_t outer_width = std::max(width, window->min_width);
  int32_t outer_height = std::max(height, window->min_height);
  NativeUI_ScaleToDpi(window->hwnd, &outer_width, &outer_height);
  // Stored before the call, in case the toolkit reports the new size while the call is still
  // running.
  window->expected.width = outer_width;
  window->expected.height = outer_height;
  NativeUI_SetWindowSize(window->hwnd, outer_width, outer_height);
}

void SkinWindow_MoveTo(SkinWindow *window, int32_t x, int32_t y) {
  CheckWindow(window);
  if (window->hwnd == nullptr) return;
  // The pattern of the script's requests: the flag is false until the posted message is handled,
  // which covers reports that come soon. The expected values cover a report that comes after the
  // flag is true again. Both are set before the toolkit is called.
  window->frame_notification = false;
  window->expected.move = true;
  window->expected.x = x;
  window->expected.y = y;
  NativeUI_SetWindowPosition(window->hwnd, x, y);
  SkinWindowGtk_PostMessage(window->hwnd, SKINWINDOW_WM_FRAME_NOTIFICATION, 0);
}

bool SkinWindow_SetSize(SkinWindow *window, int32_t width, int32_t height) {
  CheckWindow(window);
  // Negative sizes are refused, while small ones are raised to the minimum by
  // SkinWindow_ResizeWindow.
  if (width < 0 || height < 0) return false;
  if (window->hwnd == nullptr) return false;
  window->frame_notification = false;
  window->expected.size = true;
  SkinWindow_ResizeWindow(window, width, height);
  SkinWindowGtk_PostMessage(window->hwnd, SKINWINDOW_WM_FRAME_NOTIFICATION, 0);
  return true;
}

static void ShowWindow(SkinWindow *window, bool with_picture) {
  CheckWindow(window);
  if (window->hwnd == nullptr) return;
  window->frame_notification = false;
  window->expected.show = true;
  // The browser paints again only when the toolkit side asks for it through its result.
  if (SkinWindowGtk_Show(window->hwnd, with_picture) && window->browser != nullptr)
    WebBrowser_Invalidate(window->browser);
  SkinWindowGtk_PostMessage(window->hwnd, SKINWINDOW_WM_FRAME_NOTIFICATION, 0);
}

void SkinWindow_ShowWindow(SkinWindow *window) { ShowWindow(window, false); }

void SkinWindow_ShowPage(SkinWindow *window) { ShowWindow(window, true); }

void SkinWindow_HideWindow(SkinWindow *window) {
  CheckWindow(window);
  if (window->hwnd == nullptr) return;
  window->frame_notification = false;
  window->expected.hide = true;
  // A show that is still pending goes first, or it could bring the window back after it was
  // hidden.
  SkinWindowGtk_DropPendingShow(window->hwnd);
  NativeUI_HideWindow(window->hwnd);
  SkinWindowGtk_PostMessage(window->hwnd, SKINWINDOW_WM_FRAME_NOTIFICATION, 0);
}

void SkinWindow_Minimize(SkinWindow *window) {
  CheckWindow(window);
  // A request that is not permitted is ignored before the flag and the expectation are touched, so
  // it cannot colour a later report.
  if (window->hwnd == nullptr || !window->can_minimize) return;
  window->frame_notification = false;
  window->expected.minimize = true;
  NativeUI_Minimize(window->hwnd);
  SkinWindowGtk_PostMessage(window->hwnd, SKINWINDOW_WM_FRAME_NOTIFICATION, 0);
}

void SkinWindow_Maximize(SkinWindow *window) {
  CheckWindow(window);
  if (window->hwnd == nullptr || !window->can_maximize) return;
  window->frame_notification = false;
  window->expected.maximize = true;
  NativeUI_Maximize(window->hwnd);
  SkinWindowGtk_PostMessage(window->hwnd, SKINWINDOW_WM_FRAME_NOTIFICATION, 0);
}

void SkinWindow_Restore(SkinWindow *window) {
  CheckWindow(window);
  if (window->hwnd == nullptr || !window->can_restore) return;
  window->frame_notification = false;
  window->expected.restore = true;
  NativeUI_Restore(window->hwnd);
  SkinWindowGtk_PostMessage(window->hwnd, SKINWINDOW_WM_FRAME_NOTIFICATION, 0);
}

// The toolkit gets the permission for the user's side. The flag itself is also read here, by
// centring, SkinWindow_Moving and SkinWindow_OnConfigure.
void SkinWindow_SetCanMove(SkinWindow *window, bool on) {
  CheckWindow(window);
  window->can_move = on;
  UpdateFunctions(window);
}

void SkinWindow_SetCanMinimize(SkinWindow *window, bool on) {
  CheckWindow(window);
  window->can_minimize = on;
  UpdateFunctions(window);
}

void SkinWindow_SetCanMaximize(SkinWindow *window, bool on) {
  CheckWindow(window);
  window->can_maximize = on;
  UpdateFunctions(window);
}

// Gives 96-DPI units. Code that needs device pixels calls NativeUI_GetClientSize directly, as
// SkinWindow_ResizeBrowser does.
bool SkinWindow_GetClientSize(SkinWindow *window, int32_t *width, int32_t *height) {
  CheckWindow(window);
  KVT_CHECK_POINTER(width);
  KVT_CHECK_POINTER(height);
  if (window->hwnd == nullptr || !NativeUI_GetClientSize(window->hwnd, width, height)) return false;
  return NativeUI_ScaleFromDpi(window->hwnd, width, height);
}

// Brings the browser's size and DPI in line with the native window. The DPI is the given pair of x
// and y values, or the display's when the pointer is null; false means that the display could not
// be read and nothing was changed.
bool SkinWindow_ResizeBrowser(SkinWindow *window, const int32_t *dpi) {
  CheckWindow(window);
  int32_t dpi_x = 0, dpi_y = 0;
  if (dpi != nullptr) {
    dpi_x = dpi[0];
    dpi_y = dpi[1];
  } else {
    NativeUIDisplay display;
    if (!NativeUI_GetDisplayInfo(window->hwnd, &display)) return false;
    dpi_x = display.dpi_x;
    dpi_y = display.dpi_y;
  }
  int32_t width = 0, height = 0;
  if (window->hwnd != nullptr) NativeUI_GetClientSize(window->hwnd, &width, &height);
  WebBrowser_SetSize(window->browser, width, height);
  WebBrowser_SetDpi(window->browser, dpi_x, dpi_y);
  WebBrowser_Invalidate(window->browser);
  return true;
}

// ---- Script move and size modes ------------------------------------------------------

void SkinWindow_BeginMove(SkinWindow *window) {
  CheckWindow(window);
  int32_t screen_x = 0, screen_y = 0, client_x = 0, client_y = 0;
  if (window->hwnd == nullptr ||
      !SkinWindowGtk_GetPointer(window->hwnd, &screen_x, &screen_y, &client_x, &client_y))
    return;
  if (NativeUI_IsMaximized(window->hwnd)) {
    FireFrame(window, "Restore", window->frame_notification);
    NativeUI_Restore(window->hwnd);
  }
  window->is_moving = true;
  NotificationCenter_FireWithJSON(SKINWINDOW_SENDER_TYPE, "BeginMove", SenderOf(window),
                                  "{\"x\":%d,\"y\":%d}", screen_x, screen_y);
  // The origin is the point of the window under the pointer, in client coordinates;
  // SkinWindow_Moving keeps that point under it.
  window->drag_origin_x = client_x;
  window->drag_origin_y = client_y;
  // The grab keeps the pointer's reports coming when it leaves the window. SkinWindow_CaptureLost
  // gives it back.
  SkinWindowGtk_GrabPointer(window->hwnd);
}

void SkinWindow_Moving(SkinWindow *window) {
  CheckWindow(window);
  if (!window->is_moving) KVT_ABORT("Moving called when window was not in move state");
  int32_t screen_x = 0, screen_y = 0, client_x = 0, client_y = 0, left = 0, top = 0;
  if (window->hwnd == nullptr ||
      !SkinWindowGtk_GetPointer(window->hwnd, &screen_x, &screen_y, &client_x, &client_y) ||
      !NativeUI_GetWindowLeft(window->hwnd, &left) || !NativeUI_GetWindowTop(window->hwnd, &top))
    return;
  // With the window at 100 and the origin at 10, a pointer now at client position 25 moves the
  // window to 115. The pointer is then at 10 again, so the next call finds no difference until it
  // moves on.
  const int32_t x = left + client_x - window->drag_origin_x;
  const int32_t y = top + client_y - window->drag_origin_y;
  if ((x == left && y == top) || !window->can_move) return;
  WebBrowser_NotifyMoveOrResizeStarted(window->browser);
  NativeUI_SetWindowPosition(window->hwnd, x, y);
  // Reported here: the toolkit's later report of this move is no news.
  window->known_x = x;
  window->known_y = y;
  FireMove(window, window->frame_notification, x, y);
}

void SkinWindow_EndMove(SkinWindow *window) {
  CheckWindow(window);
  if (!window->is_moving) KVT_ABORT("EndMove called when window was not in move state");
  // The last step is taken while the mode is still on, because SkinWindow_Moving aborts outside
  // it.
  SkinWindow_Moving(window);
  int32_t screen_x = 0, screen_y = 0, client_x = 0, client_y = 0;
  if (window->hwnd != nullptr)
    SkinWindowGtk_GetPointer(window->hwnd, &screen_x, &screen_y, &client_x, &client_y);
  NotificationCenter_FireWithJSON(
      SKINWINDOW_SENDER_TYPE, "EndMove", SenderOf(window),
      "{\"x\":%d,\"y\":%d,\"deltaX\":%d,\"deltaY\":%d}", screen_x, screen_y,
      screen_x - window->drag_origin_x, screen_y - window->drag_origin_y);
  window->is_moving = false;
}

void SkinWindow_BeginSize(SkinWindow *window) {
  CheckWindow(window);
  int32_t screen_x = 0, screen_y = 0, client_x = 0, client_y = 0;
  if (window->hwnd == nullptr ||
      !SkinWindowGtk_GetPointer(window->hwnd, &screen_x, &screen_y, &client_x, &client_y))
    return;
  window->is_sizing = true;
  // Unlike a move, sizing keeps the top left corner in place, so client positions stay comparable
  // during the drag. The origin and the start size are therefore stored once and each step is
  // measured from them.
  window->drag_origin_x = client_x;
  window->drag_origin_y = client_y;
  NativeUI_GetClientSize(window->hwnd, &window->drag_start_width, &window->drag_start_height);
  SkinWindowGtk_GrabPointer(window->hwnd);
}

void SkinWindow_Sizing(SkinWindow *window) {
  CheckWindow(window);
  if (!window->is_sizing) KVT_ABORT("Sizing called when window was not in size state");
  int32_t screen_x = 0, screen_y = 0, client_x = 0, client_y = 0;
  if (window->hwnd == nullptr ||
      !SkinWindowGtk_GetPointer(window->hwnd, &screen_x, &screen_y, &client_x, &client_y))
    return;
  if (client_x == window->drag_origin_x && client_y == window->drag_origin_y) return;
  // With a start width of 800 and an origin of 790, a pointer at 840 gives 850. The minimum is
  // applied here too, so the notification below carries the limited size.
  const int32_t width =
      std::max(window->min_width, client_x + window->drag_start_width - window->drag_origin_x);
  const int32_t height =
      std::max(window->min_height, client_y + window->drag_start_height - window->drag_origin_y);
  int32_t current_width = 0, current_height = 0;
  NativeUI_GetWindowSize(window->hwnd, &current_width, &current_height);
  if (current_width == width && current_height == height) return;
  SkinWindow_ResizeWindow(window, width, height);
  // Reported here: the toolkit's later report of this size is no news.
  window->known_width = window->expected.width;
  window->known_height = window->expected.height;
  // The browser is sized here because the known size was just updated: SkinWindow_OnConfigure will
  // see no change and will not pass the size on.
  WebBrowser_SetSize(window->browser, window->known_width, window->known_height);
  FireSize(window, window->frame_notification, width, height);
}

void SkinWindow_EndSize(SkinWindow *window) {
  CheckWindow(window);
  if (!window->is_sizing) KVT_ABORT("EndSize called when window was not in size state");
  // As with a move, the last step needs the mode to be on, so the flag is cleared after it.
  SkinWindow_Sizing(window);
  window->is_sizing = false;
}

// Ends a running mode when the pointer's grab is lost or the left button is released. The browser
// is told first, and the grab is given up last, when no mode depends on it.
void SkinWindow_CaptureLost(SkinWindow *window) {
  CheckWindow(window);
  WebBrowser_SimulateCaptureLost(window->browser);
  if (window->is_moving)
    SkinWindow_EndMove(window);
  else if (window->is_sizing)
    SkinWindow_EndSize(window);
  if (window->hwnd != nullptr) SkinWindowGtk_UngrabPointer(window->hwnd);
}

bool SkinWindow_FindOtherInstance() {
  return SkinApp_SendFindToOtherInstance(g_skinwindow.app_hash);
}

bool SkinWindow_RestoreForOtherInstance(SkinWindow *window) {
  CheckWindow(window);
  if (window->hwnd == nullptr) return false;
  if (window->hidden_in_notification_area) {
    // Cleared before the window is shown, so that it no longer counts as hidden when the toolkit
    // reports it visible.
    window->hidden_in_notification_area = false;
    FireFrame(window, "Restore", window->frame_notification);
    NativeUI_ShowWindow(window->hwnd);
    NativeUI_Restore(window->hwnd);
  } else if (NativeUI_IsMinimized(window->hwnd)) {
    NativeUI_Restore(window->hwnd);
  }
  // Done in each case, so a window that was merely covered by others comes to the front too.
  NativeUI_SetForeground(window->hwnd);
  return true;
}
