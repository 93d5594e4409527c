// The script class "KVT.SkinWindow" (see skin/skinwindowinterop.h).
#include "skin/skinwindowinterop.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/coreinterop-internal.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/linux/nativeui.h"
#include "core/notification.h"
#include "skin/skinwindow.h"
#include "skin/skinwindowdlg.h"

// Carries script calls on a window object to the window's functions and brings dialog answers back
// to page callbacks. SkinWindow_Invoke hashes the method name and offers it to four groups in turn
// until one handles it; the group reads the parameters and writes the result. Dialog calls first
// register a callback in the global pending list and as a notification observer, then open the
// dialog. When the response fires, SkinWindow_OnScriptNotification gives it to the oldest matching
// entry and removes that entry. SkinWindow_DropScriptCallbacks clears what is left for a window.
static const char kModule[] = "skin/skinwindowinterop";

namespace {

// A page callback waiting for a dialog's answer. The answers of one window
// come in the order its dialogs were queued, but every observer of that
// window sees every answer: only the oldest waiting callback of a kind may
// take one, or two boxes in a row would both answer the first.
struct PendingAnswer {
  std::string sender;
  std::string notification;
  // Owned by the entry: whoever erases the entry also removes its observer and releases the
  // callback, on an answer, on a failed opening or when the window drops its callbacks.
  InteropCallback *callback;
};

struct SkinWindowInteropModule {
  // Kept in the order of asking: entries are appended at the end and erased in place, and
  // FirstWaiting relies on that order to find the oldest.
  std::vector<PendingAnswer> pending;
  // The info of the answer last handed to a page, held so that its address
  // names that one firing: the other observers of the same firing see it
  // too and must leave it alone.
  Dictionary *answered_info;
};
SkinWindowInteropModule g_skinwindowinterop = {{}, nullptr};

const char kClassName[] = "SkinWindow";

// The title as the toolkit keeps it: up to 512 UTF-16 units, at most 3
// bytes each.
constexpr int32_t kTitleBytes = 512 * 3 + 1;

// The script side passes an untyped object, so its class is checked here before any field of it is
// used as a window's.
SkinWindow *WindowOf(void *object) {
  SkinWindow *window = static_cast<SkinWindow *>(object);
  KVT_CHECK_CLASS(window, SKINWINDOW_CLASS_ID);
  return window;
}

// The response notification's observer with a page callback behind it;
// NULL when the callback id cannot be kept.
InteropCallback *WaitForAnswer(SkinWindow *window, const char *callback_id,
                               const char *notification) {
  InteropCallback *callback = nullptr;
  if (!Interop_CreateCallback(callback_id, nullptr, Interop_QueueNotification, &callback))
    return nullptr;
  const char *sender = window->header.InstanceId;
  // The entry copies the sender and the notification name into strings, so it can later be matched
  // and unregistered without the window. The same callback pointer is the observer's user data,
  // which is how a firing knows which entry it was called for.
  g_skinwindowinterop.pending.push_back({sender, notification, callback});
  NotificationCenter_AddInstanceObserver(SKINWINDOW_SENDER_TYPE, notification, sender, callback,
                                         SkinWindow_OnScriptNotification);
  return callback;
}

// Undoes WaitForAnswer for a dialog that failed to open, unless its answer
// came already.
void DropAnswer(InteropCallback *callback) {
  auto &pending = g_skinwindowinterop.pending;
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    // Compares addresses only. In main-thread mode the answer may have released the callback
    // already, so it must not be read before its entry is found.
    if (it->callback != callback) continue;
    // Copied before the erase, because removing the observer still needs both strings and the
    // erase destroys the entry.
    PendingAnswer dropped = *it;
    pending.erase(it);
    NotificationCenter_RemoveInstanceObserver(SKINWINDOW_SENDER_TYPE, dropped.notification.c_str(),
                                              dropped.sender.c_str(), callback,
                                              SkinWindow_OnScriptNotification);
    Interop_ReleaseCallback(&callback);
    return;
  }
}

// The three dialogs: the callback first, so that an answer given inside
// the call (main-thread mode) already finds it.
template <typename Open>
bool RunDialog(const ScriptCall &c, SkinWindow *window, const char *callback_id,
               const char *notification, Open open) {
  InteropCallback *callback = WaitForAnswer(window, callback_id, notification);
  if (callback == nullptr) {
    KVT_LOG(LOG_ERROR, 0, "Unable to keep the dialog callback (%s)", callback_id);
    return c.ReturnBool(false);
  }
  if (!open()) {
    DropAnswer(callback);
    return c.ReturnBool(false);
  }
  // True says only that the dialog was accepted. The choice made in it reaches the page through
  // the callback, which in main-thread mode can be called on before this line.
  return c.ReturnBool(true);
}

bool BrowseForFile(const ScriptCall &c, SkinWindow *window) {
  const char *text = nullptr, *desc = nullptr, *ext = nullptr, *path = nullptr, *file = nullptr;
  const char *callback_id = nullptr;
  // All parameters are read before anything is registered, so a call with one missing returns
  // false and leaves no callback waiting. The file type texts are required here too, although the
  // queue itself accepts NULL for them.
  if (!c.Str("text", &text) || !c.Str("fileTypeDesc", &desc) || !c.Str("fileTypeExt", &ext) ||
      !c.Str("startPath", &path) || !c.Str("startFile", &file) ||
      !c.Str("callbackId", &callback_id))
    return false;
  // Capturing by reference is enough, since RunDialog calls the lambda before it returns and the
  // queue copies the texts into its request.
  return RunDialog(c, window, callback_id, "BrowseForFileResponse", [&] {
    return SkinWindowDlg_BrowseForFile(window->dialogs, text, desc, ext, path, file);
  });
}

bool BrowseForFolder(const ScriptCall &c, SkinWindow *window) {
  const char *text = nullptr, *path = nullptr, *callback_id = nullptr;
  if (!c.Str("text", &text) || !c.Str("startPath", &path) || !c.Str("callbackId", &callback_id))
    return false;
  return RunDialog(c, window, callback_id, "BrowseForFolderResponse", [&] {
    return SkinWindowDlg_BrowseForFolder(window->dialogs, text, path);
  });
}

bool OpenMessageBox(const ScriptCall &c, SkinWindow *window) {
  const char *text = nullptr, *caption = nullptr, *callback_id = nullptr;
  int32_t type = 0;
  if (!c.Str("text", &text) || !c.Str("caption", &caption) || !c.Int("type", &type) ||
      !c.Str("callbackId", &callback_id))
    return false;
  return RunDialog(c, window, callback_id, "MessageBoxResponse", [&] {
    return SkinWindowDlg_MessageBox(window->dialogs, text, caption, type);
  });
}

// A flag setter: one boolean named like the flag.
template <typename Apply> bool SetFlag(const ScriptCall &c, const char *name, Apply apply) {
  bool value = false;
  if (!c.Bool(name, &value)) return false;
  // What apply returns is ignored: the script gets true as soon as the boolean could be read,
  // whether or not the window could act on it.
  apply(value);
  return c.ReturnBool(true);
}

bool ReadSize(const ScriptCall &c, int32_t *width, int32_t *height) {
  return c.Int("width", width) && c.Int("height", height);
}

bool DisplayInfo(const ScriptCall &c, SkinWindow *window) {
  // The result dictionary is created first and stays empty when there is no native window or the
  // display query fails; the call counts as handled either way.
  Dictionary *out = c.ReturnDictionary();
  NativeUIDisplay display;
  if (out != nullptr && window->hwnd != nullptr && NativeUI_GetDisplayInfo(window->hwnd, &display))
    NativeUI_DisplayToDictionary(&display, out);
  return true;
}

bool MonitorSize(const ScriptCall &c, SkinWindow *window, bool width) {
  NativeUIDisplay display;
  // Without a native window, or when the display is unknown, the page gets 0 instead of a failed
  // call.
  if (window->hwnd == nullptr || !NativeUI_GetDisplayInfo(window->hwnd, &display))
    return c.ReturnInt(0);
  return c.ReturnInt(width ? display.width : display.height);
}

bool ClientSize(const ScriptCall &c, SkinWindow *window, bool width) {
  int32_t w = 0, h = 0;
  // Both values are reset on failure, so a size that was only half filled in never reaches the
  // page.
  if (!SkinWindow_GetClientSize(window, &w, &h)) w = h = 0;
  return c.ReturnInt(width ? w : h);
}

bool WindowEdge(const ScriptCall &c, SkinWindow *window, bool left) {
  // Stays 0 without a native window, so a page cannot tell that case from a window placed at the
  // edge.
  int32_t value = 0;
  if (window->hwnd != nullptr)
    left ? NativeUI_GetWindowLeft(window->hwnd, &value) : NativeUI_GetWindowTop(window->hwnd, &value);
  return c.ReturnInt(value);
}

bool FrameStyleName(const ScriptCall &c, SkinWindow *window) {
  // Before the native window exists the style of "Normal" is reported. The mask keeps the frame
  // bits alone, because other style bits would get in the way of finding the name.
  uint32_t style = window->hwnd != nullptr ? NativeUI_GetWindowStyle(window->hwnd)
                                           : NativeUI_WindowStyleFromName("Normal");
  return c.ReturnString(NativeUI_WindowStyleName(style & NATIVEUI_STYLE_FRAMEMASK));
}

bool SetTitle(const ScriptCall &c, SkinWindow *window) {
  const char *title = nullptr;
  if (!c.Str("title", &title)) return false;
  SkinWindow_SetTitle(window, title);
  return c.ReturnBool(true);
}

bool GetTitle(const ScriptCall &c, SkinWindow *window) {
  // Room for 1537 bytes: 512 units of 3 bytes and the terminator. A character outside the basic
  // plane takes 4 bytes but uses two units, so it stays within that bound.
  std::string title(kTitleBytes, '\0');
  SkinWindow_GetTitle(window, title.data(), kTitleBytes);
  return c.ReturnString(title.c_str());
}

bool GetConfig(const ScriptCall &c, SkinWindow *window) {
  const char *key = nullptr, *default_value = nullptr;
  if (!c.Str("key", &key) || !c.Str("defaultValue", &default_value)) return false;
  // The buffer is filled with zeros and returned through c_str(), so the script gets the text up
  // to the first zero and not the whole buffer.
  std::string text(SCRIPT_TEXT_SIZE, '\0');
  SkinWindow_GetConfigString(window, key, default_value, text.data(), SCRIPT_TEXT_SIZE);
  return c.ReturnString(text.c_str());
}

bool FireMessage(const ScriptCall &c, SkinWindow *window) {
  const char *message = nullptr;
  if (!c.Str("message", &message)) return false;
  // Created and released here; the message reaches observers as the "message" entry of a "Message"
  // notification sent under this window's instance id.
  Dictionary *info = Dictionary_Create();
  Dictionary_SetString(info, "message", message);
  NotificationCenter_Fire(SKINWINDOW_SENDER_TYPE, "Message", window->header.InstanceId, info);
  Dictionary_Release(&info);
  return c.ReturnBool(true);
}

bool SetCanActivate(SkinWindow *window, bool on) {
  // The flag is stored even when no native window exists yet. The return value tells whether the
  // native window took the change.
  window->can_activate = on;
  return window->hwnd != nullptr && NativeUI_SetNoActivate(window->hwnd, on);
}

// Declared ahead because SkinWindow_Invoke needs them while their bodies follow in the second
// unnamed namespace below, which is the same namespace within one source file.
bool InvokeState(const ScriptCall &c, SkinWindow *window, uint32_t hash, bool *handled);
bool InvokeGeometry(const ScriptCall &c, SkinWindow *window, uint32_t hash, bool *handled);
bool InvokeFlags(const ScriptCall &c, SkinWindow *window, uint32_t hash, bool *handled);
bool InvokeTray(const ScriptCall &c, SkinWindow *window, uint32_t hash, bool *handled);

} // namespace

// Two booleans keep two cases apart: handled tells whether a group knows the method, answer
// whether the call succeeded. A known method with a missing parameter leaves handled set and
// returns false at once, so the later groups are not asked.
bool SkinWindow_Invoke(void *object, Dictionary *call, Dictionary *result) {
  SkinWindow *window = WindowOf(object);
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(result);
  ScriptCall c{call, result, kClassName};
  // Also fills in c.method, so this has to run before c is handed to a group.
  uint32_t hash = ApiGen_GetMethod(call, c.class_name, &c.method);
  bool handled = true;
  bool answer = InvokeState(c, window, hash, &handled);
  if (handled) return answer;
  // Set again before each group, since a group only ever clears it, in its default case.
  handled = true;
  answer = InvokeGeometry(c, window, hash, &handled);
  if (handled) return answer;
  handled = true;
  answer = InvokeFlags(c, window, hash, &handled);
  if (handled) return answer;
  handled = true;
  answer = InvokeTray(c, window, hash, &handled);
  // A method that no group knows ends here as false.
  return handled && answer;
}

namespace {

// Window state, frame, configuration and dialogs.
bool InvokeState(const ScriptCall &c, SkinWindow *window, uint32_t hash, bool *handled) {
  const char *text = nullptr;
  bool flag = false;
  // The labels are hashes computed at compile time, so two names with the same hash within one
  // switch would not compile. Across the groups nothing checks this, and the group asked first
  // would win.
  switch (hash) {
  case ApiGen_MethodHash("close"):
    SkinWindow_RequestClose(window);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("show"):
    SkinWindow_ShowPage(window);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("hide"):
    SkinWindow_HideWindow(window);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("minimize"):
    SkinWindow_Minimize(window);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("maximize"):
    SkinWindow_Maximize(window);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("restore"):
    SkinWindow_Restore(window);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("isVisible"):
    return c.ReturnBool(window->hwnd != nullptr && NativeUI_IsWindowVisible(window->hwnd));
  case ApiGen_MethodHash("isMinimized"):
    // A window hidden in the notification area counts as minimized, whatever its native state
    // says.
    return c.ReturnBool(window->hidden_in_notification_area ||
                        (window->hwnd != nullptr && NativeUI_IsMinimized(window->hwnd)));
  case ApiGen_MethodHash("isMaximized"):
    return c.ReturnBool(window->hwnd != nullptr && NativeUI_IsMaximized(window->hwnd));
  case ApiGen_MethodHash("isActivated"):
    return c.ReturnBool(window->active);
  case ApiGen_MethodHash("loaded"):
    SkinWindow_SetReady(window);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("setWindowFrame"):
    if (!c.Str("windowFrame", &text)) return false;
    SkinWindow_SetFrameStyle(window, text);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("getWindowFrame"):
    return FrameStyleName(c, window);
  case ApiGen_MethodHash("setWindowResizable"):
    if (!c.Bool("windowResizable", &flag)) return false;
    // Passes on whether the change took effect, unlike setWindowFrame above, which reports true
    // once its parameter was read.
    return c.ReturnBool(SkinWindow_SetResizable(window, flag));
  case ApiGen_MethodHash("getWindowResizable"):
    return c.ReturnBool(window->hwnd != nullptr && NativeUI_IsResizable(window->hwnd));
  case ApiGen_MethodHash("getPopupFrame"): {
    // Starts as an empty string, so the script gets "" if the call below writes nothing.
    char style[32] = "";
    SkinWindow_GetPopupFrameStyle(window, style, sizeof(style));
    return c.ReturnString(style);
  }
  case ApiGen_MethodHash("setTitle"):
    return SetTitle(c, window);
  case ApiGen_MethodHash("getTitle"):
    return GetTitle(c, window);
  case ApiGen_MethodHash("getConfig"):
    return GetConfig(c, window);
  case ApiGen_MethodHash("sendMessage"):
    return FireMessage(c, window);
  case ApiGen_MethodHash("browseForFile"):
    return BrowseForFile(c, window);
  case ApiGen_MethodHash("browseForFolder"):
    return BrowseForFolder(c, window);
  case ApiGen_MethodHash("messageBox"):
    return OpenMessageBox(c, window);
  default:
    *handled = false;
    return false;
  }
}

// Geometry, input and capture.
bool InvokeGeometry(const ScriptCall &c, SkinWindow *window, uint32_t hash, bool *handled) {
  int32_t x = 0, y = 0;
  switch (hash) {
  case ApiGen_MethodHash("setOrigin"):
    // Both coordinates are read before the window moves, so a call without "y" changes nothing.
    if (!c.Int("x", &x) || !c.Int("y", &y)) return false;
    SkinWindow_MoveTo(window, x, y);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("setSize"):
    // Here x and y hold the width and the height.
    if (!ReadSize(c, &x, &y)) return false;
    return c.ReturnBool(SkinWindow_SetSize(window, x, y));
  case ApiGen_MethodHash("setMinSize"):
    if (!ReadSize(c, &x, &y)) return false;
    SkinWindow_SetMinSize(window, x, y);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("getMinWidth"):
    // The minimum size is read from the window's own fields and needs no native window, unlike the
    // current size and position below.
    return c.ReturnInt(window->min_width);
  case ApiGen_MethodHash("getMinHeight"):
    return c.ReturnInt(window->min_height);
  case ApiGen_MethodHash("getWidth"):
    return ClientSize(c, window, true);
  case ApiGen_MethodHash("getHeight"):
    return ClientSize(c, window, false);
  case ApiGen_MethodHash("getX"):
    return WindowEdge(c, window, true);
  case ApiGen_MethodHash("getY"):
    return WindowEdge(c, window, false);
  case ApiGen_MethodHash("getScreenWidth"):
    return MonitorSize(c, window, true);
  case ApiGen_MethodHash("getScreenHeight"):
    return MonitorSize(c, window, false);
  case ApiGen_MethodHash("getScreenInfo"):
    return DisplayInfo(c, window);
  case ApiGen_MethodHash("center"):
    return c.ReturnBool(SkinWindow_CenterOnMonitor(window));
  case ApiGen_MethodHash("beginMove"):
    SkinWindow_BeginMove(window);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("beginSize"):
    SkinWindow_BeginSize(window);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("saveImage"): {
    const char *path = nullptr;
    if (!c.Str("path", &path)) return false;
    return c.ReturnBool(SkinWindow_CaptureImage(window, path));
  }
  case ApiGen_MethodHash("setCursor"): {
    const char *cursor = nullptr;
    if (!c.Str("cursor", &cursor)) return false;
    SkinWindow_SetCursor(window, cursor);
    return c.ReturnBool(true);
  }
  default:
    *handled = false;
    return false;
  }
}

// Permissions and notification-area flags: a setter with one boolean named
// like the flag, a getter without parameters.
bool InvokeFlags(const ScriptCall &c, SkinWindow *window, uint32_t hash, bool *handled) {
  // Setters that only store a flag write the field directly, as for canShow, canHide and
  // canRestore. The others go through a function of the window, so a new flag with an effect
  // beyond its field should do the same.
  switch (hash) {
  case ApiGen_MethodHash("setCanActivate"):
    return SetFlag(c, "canActivate", [window](bool on) { SetCanActivate(window, on); });
  case ApiGen_MethodHash("getCanActivate"):
    return c.ReturnBool(window->can_activate);
  case ApiGen_MethodHash("setCanClose"):
    return SetFlag(c, "canClose", [window](bool on) { SkinWindow_SetCanClose(window, on); });
  case ApiGen_MethodHash("getCanClose"):
    return c.ReturnBool(window->can_close);
  case ApiGen_MethodHash("setCanMove"):
    return SetFlag(c, "canMove", [window](bool on) { SkinWindow_SetCanMove(window, on); });
  case ApiGen_MethodHash("getCanMove"):
    return c.ReturnBool(window->can_move);
  case ApiGen_MethodHash("setCanShow"):
    return SetFlag(c, "canShow", [window](bool on) { window->can_show = on; });
  case ApiGen_MethodHash("getCanShow"):
    return c.ReturnBool(window->can_show);
  case ApiGen_MethodHash("setCanHide"):
    return SetFlag(c, "canHide", [window](bool on) { window->can_hide = on; });
  case ApiGen_MethodHash("getCanHide"):
    return c.ReturnBool(window->can_hide);
  case ApiGen_MethodHash("setCanMaximize"):
    return SetFlag(c, "canMaximize", [window](bool on) { SkinWindow_SetCanMaximize(window, on); });
  case ApiGen_MethodHash("getCanMaximize"):
    return c.ReturnBool(window->can_maximize);
  case ApiGen_MethodHash("setCanMinimize"):
    return SetFlag(c, "canMinimize", [window](bool on) { SkinWindow_SetCanMinimize(window, on); });
  case ApiGen_MethodHash("getCanMinimize"):
    return c.ReturnBool(window->can_minimize);
  case ApiGen_MethodHash("setCanRestore"):
    return SetFlag(c, "canRestore", [window](bool on) { window->can_restore = on; });
  case ApiGen_MethodHash("getCanRestore"):
    return c.ReturnBool(window->can_restore);
  case ApiGen_MethodHash("setUseNotificationArea"):
    return SetFlag(c, "useNotificationArea",
                   [window](bool on) { SkinWindow_SetUseNotificationArea(window, on); });
  case ApiGen_MethodHash("getUseNotificationArea"):
    return c.ReturnBool(SkinWindow_GetUseNotificationArea(window));
  case ApiGen_MethodHash("setMinimizeToNotificationArea"):
    return SetFlag(c, "minimizeToNotificationArea",
                   [window](bool on) { SkinWindow_SetMinimizeToNotificationArea(window, on); });
  case ApiGen_MethodHash("getMinimizeToNotificationArea"):
    return c.ReturnBool(SkinWindow_GetMinimizeToNotificationArea(window));
  default:
    *handled = false;
    return false;
  }
}

// Holds info as the answer last handed out; nothing is held once no page
// callback waits, as then no observer of ours can see that firing.
void KeepAnswered(Dictionary *info) {
  // Lets go of the previous answer first, so at most one dictionary is held at a time.
  if (g_skinwindowinterop.answered_info != nullptr)
    Dictionary_Release(&g_skinwindowinterop.answered_info);
  // The added reference keeps the dictionary alive, so a later firing cannot get a new one at the
  // same address and be mistaken for this one.
  if (info != nullptr && !g_skinwindowinterop.pending.empty())
    g_skinwindowinterop.answered_info = Dictionary_AddRef(info);
}

// A sprite-sheet rectangle: "x", "y", "width", "height".
template <typename Apply> bool WithRect(const ScriptCall &c, Apply apply) {
  int32_t x = 0, y = 0, width = 0, height = 0;
  // All four values must be present before apply runs; its own success then becomes the script's
  // result.
  if (!c.Int("x", &x) || !c.Int("y", &y) || !ReadSize(c, &width, &height)) return false;
  return c.ReturnBool(apply(x, y, width, height));
}

// Notification area, icons and menus.
bool InvokeTray(const ScriptCall &c, SkinWindow *window, uint32_t hash, bool *handled) {
  const char *text = nullptr, *caption = nullptr;
  int32_t value = 0;
  bool flag = false;
  switch (hash) {
  case ApiGen_MethodHash("notify"):
    // The parameters are read as type, caption and message, and the message text is the last
    // argument of the call below.
    if (!c.Int("type", &value) || !c.Str("caption", &caption) || !c.Str("message", &text))
      return false;
    return c.ReturnBool(SkinWindow_ShowNotification(window, value, caption, text));
  case ApiGen_MethodHash("setBigIcon"):
    // The four rectangle setters differ only in the function called, so each lambda just adds the
    // window in front of the values from WithRect.
    return WithRect(c, [window](int32_t x, int32_t y, int32_t w, int32_t h) {
      return SkinWindow_SetIcon(window, x, y, w, h);
    });
  case ApiGen_MethodHash("setSmallIcon"):
    return WithRect(c, [window](int32_t x, int32_t y, int32_t w, int32_t h) {
      return SkinWindow_SetSmallIcon(window, x, y, w, h);
    });
  case ApiGen_MethodHash("setNotificationAreaIcon"):
    return WithRect(c, [window](int32_t x, int32_t y, int32_t w, int32_t h) {
      return SkinWindow_SetNotificationAreaIcon(window, x, y, w, h);
    });
  case ApiGen_MethodHash("setTaskbarOverlay"):
    return WithRect(c, [window](int32_t x, int32_t y, int32_t w, int32_t h) {
      return SkinWindow_SetTaskbarOverlay(window, x, y, w, h);
    });
  case ApiGen_MethodHash("setTaskbarProgress"):
    if (!c.Int("value", &value)) return false;
    return c.ReturnBool(SkinWindow_SetTaskbarProgress(window, value));
  case ApiGen_MethodHash("setContextMenu"):
    if (!c.Str("menu", &text)) return false;
    return c.ReturnBool(SkinWindow_SetContextMenu(window, text));
  case ApiGen_MethodHash("setContextMenuSelect"):
    // Reads both parameters before the menu is touched, so an item is never changed on half a
    // call.
    if (!c.Int("id", &value) || !c.Bool("select", &flag)) return false;
    return c.ReturnBool(SkinWindow_CheckMenuItem(window, value, flag));
  default:
    *handled = false;
    return false;
  }
}

// The oldest waiting callback of this window for that answer.
std::vector<PendingAnswer>::iterator FirstWaiting(const char *sender, const char *notification) {
  // Compares the contents of the strings, not their addresses. The sender must not be NULL, which
  // is why the caller turns a missing one into "". The end iterator means that nobody waits.
  auto &pending = g_skinwindowinterop.pending;
  for (auto it = pending.begin(); it != pending.end(); ++it)
    if (it->sender == sender && it->notification == notification) return it;
  return pending.end();
}

} // namespace

// Called once per registered observer for the same firing. Say message boxes A and B of one window
// wait and the first answer fires. A is the oldest, takes it and leaves the list. If B is then
// called for that firing it would now be the oldest, but info equals answered_info and it is
// passed over. The next firing brings another dictionary, and B takes that one.
bool SkinWindow_OnScriptNotification(void *user, const char *type, const char *notification,
                                     const char *sender, Dictionary *info) {
  KVT_CHECK_POINTER(type);
  KVT_CHECK_POINTER(notification);
  InteropCallback *callback = static_cast<InteropCallback *>(user);
  KVT_CHECK_POINTER(callback);
  const char *from = sender != nullptr ? sender : "";
  // This firing already answered the callback asked before this one.
  if (info != nullptr && info == g_skinwindowinterop.answered_info) return true;
  auto waiting = FirstWaiting(from, notification);
  // Another dialog of this window was asked first: this answer is its own.
  if (waiting == g_skinwindowinterop.pending.end() || waiting->callback != callback) return true;
  // Ends the life of the iterator, so the lines below use the arguments of this call and not the
  // entry. From here each dialog callback is out of the list and cannot be answered twice.
  g_skinwindowinterop.pending.erase(waiting);
  // The observer goes before the callback is released at the end, so the notification center is
  // not left with a pointer to a released callback as user data.
  NotificationCenter_RemoveInstanceObserver(type, notification, from, callback,
                                            SkinWindow_OnScriptNotification);
  Dictionary *message = Dictionary_Create();
  Dictionary_SetString(message, "callbackId", Interop_GetCallbackId(callback));
  Dictionary_SetString(message, "type", type);
  Dictionary_SetString(message, "sender", from);
  // Receives the nested "info" dictionary created inside message. The answer is merged into it, so
  // the page's message has its own entries and info itself is left unchanged.
  Dictionary *copy = nullptr;
  Dictionary_SetDictionary(message, "info", nullptr, &copy);
  if (info != nullptr && copy != nullptr) Dictionary_Merge(copy, info, DICTIONARY_MERGE_OVERWRITE);
  Interop_CallCallback(callback, message);
  Dictionary_Release(&message);
  Interop_ReleaseCallback(&callback);
  // Comes after the erase above, because whether info is held depends on the callbacks that still
  // wait. With none left, the previous answer is released and nothing new is kept.
  KeepAnswered(info);
  return true;
}

// Needs a window whose instance id is still set, as the id selects the entries. The callbacks are
// released without being called, so the page hears nothing about dialogs still open.
void SkinWindow_DropScriptCallbacks(SkinWindow *window) {
  KVT_CHECK_CLASS(window, SKINWINDOW_CLASS_ID);
  auto &pending = g_skinwindowinterop.pending;
  for (size_t i = 0; i < pending.size();) {
    // Compares the text of the id. Entries of other windows are stepped over and keep their order.
    if (pending[i].sender != window->header.InstanceId) {
      i++;
      continue;
    }
    PendingAnswer dropped = pending[i];
    // The erase moves the next entry to index i, so i is not advanced here; otherwise the second
    // of two neighbouring entries would be missed.
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    NotificationCenter_RemoveInstanceObserver(SKINWINDOW_SENDER_TYPE, dropped.notification.c_str(),
                                              dropped.sender.c_str(), dropped.callback,
                                              SkinWindow_OnScriptNotification);
    Interop_ReleaseCallback(&dropped.callback);
  }
  // With no callback waiting, the held answer has no use any more and its reference is given back.
  if (pending.empty()) KeepAnswered(nullptr);
}
