// The skinned window's notification-area icon, balloons, sprite-sheet icons,
// taskbar progress and the page's menu (see skin/skinwindow.h).
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/linux/image.h"
#include "core/linux/nativeui.h"
#include "core/notification.h"
#include "skin/skinwindow.h"

// Cuts icons out of a window's sprite sheet and hands them, with balloons, progress and a
// JSON-described menu, to the native UI layer. The four public icon setters pass through
// SetSpriteIcon, which has SkinWindow_AddSpriteIcon copy out the rectangle and then replaces the
// icon in the chosen slot. The tray code shares the window's hwnd, use_notification_area flag,
// icons and context_menu, so an icon or menu set at one time is picked up when the tray item is
// added later. A menu choice travels back through OnMenuChosen to SkinWindow_OnContextMenuSelect,
// which fires a notification carrying the window's instance id.
static const char kModule[] = "skin/skinwindow-icons";

namespace {

void CheckWindow(SkinWindow *window) { KVT_CHECK_CLASS(window, SKINWINDOW_CLASS_ID); }

// The tray item's icon: the sprite's, else the small window icon, else the
// application's.
NativeUIIcon TrayIcon(SkinWindow *window, NativeUIIcon *loaded) {
  if (window->icon_tray != nullptr) return window->icon_tray;
  if (window->icon_small != nullptr) return window->icon_small;
  // Only this branch fills loaded, which the caller must release after the tray call. The two
  // icons returned above stay the window's property.
  SkinWindow_LoadAppIcon(window, loaded);
  return *loaded;
}

// The user pointer is the window registered in SkinWindow_SetContextMenu, so the window must stay
// valid as long as its menu can report a choice.
void OnMenuChosen(void *user, int64_t id) {
  SkinWindow_OnContextMenuSelect(static_cast<SkinWindow *>(user), id);
}

enum IconSlot { ICON_BIG, ICON_SMALL, ICON_TRAY, ICON_OVERLAY };

// A zero width or height clears the slot: icon stays null and replaces the old one. Negative
// values are refused before anything changes.
bool SetSpriteIcon(SkinWindow *window, IconSlot slot, int32_t x, int32_t y, int32_t width,
                   int32_t height) {
  CheckWindow(window);
  if (x < 0 || y < 0 || width < 0 || height < 0) return false;
  NativeUIIcon icon = nullptr;
  if (width > 0 && height > 0) {
    icon = SkinWindow_AddSpriteIcon(window, x, y, width, height);
    // The new icon is cut before the old one is released, so a rectangle that fails leaves the
    // present icon in place.
    if (icon == nullptr) return false;
  }
  switch (slot) {
  case ICON_BIG:
    NativeUI_ReleaseIcon(&window->icon_big);
    window->icon_big = icon;
    if (window->hwnd != nullptr) NativeUI_SetIcon(window->hwnd, icon);
    break;
  case ICON_SMALL:
    NativeUI_ReleaseIcon(&window->icon_small);
    window->icon_small = icon;
    if (window->hwnd != nullptr) NativeUI_SetSmallIcon(window->hwnd, icon);
    break;
  case ICON_TRAY:
    NativeUI_ReleaseIcon(&window->icon_tray);
    window->icon_tray = icon;
    // The tray item exists only while the flag is on and there is a native window. After a clear,
    // TrayIcon falls back to the small or application icon, so the item is not left blank.
    if (window->use_notification_area && window->hwnd != nullptr) {
      NativeUIIcon loaded = nullptr;
      NativeUI_TrayUpdate(window->hwnd, SKINWINDOW_TRAY_ICON_ID, TrayIcon(window, &loaded),
                          SKINWINDOW_WM_TRAY, NATIVEUI_TRAY_MODIFY);
      NativeUI_ReleaseIcon(&loaded);
    }
    break;
  case ICON_OVERLAY:
    // The overlay keeps no icon of ours; the desktop may not have one at all.
    NativeUI_SetTaskbarOverlay(window->hwnd, icon);
    NativeUI_ReleaseIcon(&icon);
    break;
  }
  return true;
}

} // namespace

bool SkinWindow_SetUseNotificationArea(SkinWindow *window, bool on) {
  CheckWindow(window);
  if (on == window->use_notification_area) return true;
  window->use_notification_area = on;
  // Without a native window only the flag is recorded, and that counts as success.
  if (window->hwnd == nullptr) return true;
  if (!on) {
    NativeUI_TrayRemove(window->hwnd, SKINWINDOW_TRAY_ICON_ID);
    return true;
  }
  NativeUIIcon loaded = nullptr;
  NativeUI_TrayAdd(window->hwnd, SKINWINDOW_TRAY_ICON_ID, TrayIcon(window, &loaded),
                   SKINWINDOW_WM_TRAY);
  NativeUI_ReleaseIcon(&loaded);
  // The menu may have been set before this tray item was added, so it is attached again here.
  if (window->context_menu != nullptr) NativeUI_TraySetMenu(window->hwnd, window->context_menu);
  // The shell's answer does not matter to the page.
  return true;
}

bool SkinWindow_GetUseNotificationArea(SkinWindow *window) {
  CheckWindow(window);
  return window->use_notification_area;
}

void SkinWindow_SetMinimizeToNotificationArea(SkinWindow *window, bool on) {
  CheckWindow(window);
  window->minimize_to_notification_area = on;
}

bool SkinWindow_GetMinimizeToNotificationArea(SkinWindow *window) {
  CheckWindow(window);
  return window->minimize_to_notification_area;
}

bool SkinWindow_ShowNotification(SkinWindow *window, int32_t type, const char *caption,
                                 const char *message) {
  CheckWindow(window);
  // A disabled notification area is reported as success with a warning in the log, while a missing
  // native window below returns false.
  if (!window->use_notification_area) {
    KVT_LOG(LOG_WARNING, 0, "Notification not sent due to notification area being disabled");
    return true;
  }
  if (window->hwnd == nullptr) return false;
  // Only an error is urgent; warnings and information are ordinary.
  const int32_t urgency = type == 2 ? 2 : 0;
  return NativeUI_TrayNotify(window->hwnd, SKINWINDOW_TRAY_ICON_ID, nullptr, urgency,
                             caption != nullptr ? caption : "", message != nullptr ? message : "");
}

// Returns a new icon that the caller owns, or null when there is no sheet, the rectangle is empty
// or leaves the sheet, or the pixels cannot be read.
NativeUIIcon SkinWindow_AddSpriteIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width,
                                      int32_t height) {
  CheckWindow(window);
  int64_t sheet_width = 0, sheet_height = 0;
  if (window->sprite_sheet == nullptr ||
      !Image_GetSize(window->sprite_sheet, &sheet_width, &sheet_height))
    return nullptr;
  if (x < 0 || y < 0 || width <= 0 || height <= 0 ||
      static_cast<int64_t>(x) + width > sheet_width ||
      static_cast<int64_t>(y) + height > sheet_height)
    return nullptr;
  uint8_t *rows = nullptr;
  int64_t length = 0;
  if (!Image_GetBitmapData(window->sprite_sheet, &rows, &length)) return nullptr;
  // Four bytes per pixel. On a sheet 64 pixels wide the stride is 256, so a 16x16 icon at (16, 16)
  // starts at byte 16 * 256 + 4 * 16 = 4160 and needs (16 + 16) * 256 = 8192 bytes. The 64-bit
  // sums keep large coordinates from overflowing.
  const int64_t stride = 4 * sheet_width;
  NativeUIIcon icon = nullptr;
  // Only rows the read-back holds in full are cut from.
  if ((static_cast<int64_t>(y) + height) * stride <= length)
    icon = NativeUI_CreateIconFromPixels(rows + y * stride + 4 * static_cast<int64_t>(x), width,
                                         height, stride);
  // Reached whether or not an icon was made; rows must not be used afterwards.
  Image_ReleaseBitmapData(window->sprite_sheet, &rows, &length);
  return icon;
}

bool SkinWindow_SetIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width, int32_t height) {
  return SetSpriteIcon(window, ICON_BIG, x, y, width, height);
}

// The icon remains the window's: the next call that sets the same slot releases it, so callers
// must neither release nor keep it.
NativeUIIcon SkinWindow_GetIcon(SkinWindow *window, bool small) {
  CheckWindow(window);
  return small ? window->icon_small : window->icon_big;
}

bool SkinWindow_SetSmallIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width,
                             int32_t height) {
  return SetSpriteIcon(window, ICON_SMALL, x, y, width, height);
}

bool SkinWindow_SetNotificationAreaIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width,
                                        int32_t height) {
  return SetSpriteIcon(window, ICON_TRAY, x, y, width, height);
}

bool SkinWindow_SetTaskbarOverlay(SkinWindow *window, int32_t x, int32_t y, int32_t width,
                                  int32_t height) {
  return SetSpriteIcon(window, ICON_OVERLAY, x, y, width, height);
}

bool SkinWindow_SetTaskbarProgress(SkinWindow *window, int32_t value) {
  CheckWindow(window);
  return NativeUI_SetTaskbarProgress(window->hwnd, value);
}

bool SkinWindow_SetContextMenu(SkinWindow *window, const char *menu_json) {
  CheckWindow(window);
  KVT_CHECK_POINTER(menu_json);
  // The tray lets go of the old menu before it is destroyed.
  if (window->hwnd != nullptr && window->context_menu != nullptr)
    NativeUI_TraySetMenu(window->hwnd, nullptr);
  // The old menu goes before the new text is parsed, so a call that fails does not bring it back.
  NativeUI_DestroyMenu(&window->context_menu);
  Dictionary *description = Dictionary_Create();
  JSON *reader = Json_Create();
  Json_SetDictionary(reader, description);
  const bool parsed = Json_ReadString(reader, menu_json);
  Json_Release(&reader);
  bool built = false;
  if (!parsed) {
    KVT_LOG(LOG_DEBUG, 0, "Unable to parse json %s", "context_menu");
  } else {
    built = NativeUI_CreatePopupMenu(description, &window->context_menu);
    // The pointer decides here, not built: whatever menu was created gets its callback and is
    // attached to the tray.
    if (window->context_menu != nullptr) {
      NativeUI_SetMenuCallback(window->context_menu, window, OnMenuChosen);
      if (window->hwnd != nullptr) NativeUI_TraySetMenu(window->hwnd, window->context_menu);
    }
  }
  Dictionary_Release(&description);
  return built;
}

bool SkinWindow_CheckMenuItem(SkinWindow *window, int64_t id, bool select) {
  CheckWindow(window);
  return window->context_menu != nullptr &&
         NativeUI_SetMenuItemChecked(window->context_menu, id, select);
}

void SkinWindow_OnContextMenuSelect(SkinWindow *window, int64_t id) {
  CheckWindow(window);
  // Choices made while the window is in any other state are dropped, without an event.
  if (window->state != SKINWINDOW_STATE_NAVIGATED) return;
  NotificationCenter_FireWithJSON(SKINWINDOW_SENDER_TYPE, "ContextMenuSelect",
                                  window->header.InstanceId, "{\"id\":%d}",
                                  static_cast<int>(id & 0xFFFF));
}

// On success the icon belongs to the caller, as with loaded in TrayIcon.
bool SkinWindow_LoadAppIcon(SkinWindow *window, NativeUIIcon *icon) {
  CheckWindow(window);
  KVT_CHECK_POINTER(icon);
  return NativeUI_LoadAppIcon(nullptr, icon);
}
