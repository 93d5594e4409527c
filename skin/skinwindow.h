// The skinned window: one top-level window of the skin application whose
// whole client area is the engine's browser view. It turns a window
// configuration into a native window, drives the browser through the
// web-browser facade, keeps a small state machine (created, navigated,
// closing, closed) and decides when a close request really closes.
//
// The window procedure is a message layer in the terms the rest of the
// system reasons in (close, destroy, size, activation, private messages); the
// toolkit side (skin/linux/skinwindow-gtk.cpp) feeds it from its signals.
// Main thread only.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/linux/nativeui.h"

struct Dictionary;
struct Image;
struct WebBrowserObject;
struct SkinWindowDlg;

enum : uint32_t { SKINWINDOW_CLASS_ID = 0xc65da205 };

#define SKINWINDOW_SENDER_TYPE "SkinWindow"
#define SKINWINDOW_CLASS_SUFFIX "_KVTSkinWindow"

enum SkinWindowState : uint8_t {
  SKINWINDOW_STATE_CREATED = 0,
  SKINWINDOW_STATE_NAVIGATED = 1,
  SKINWINDOW_STATE_CLOSING = 2,
  SKINWINDOW_STATE_CLOSED = 3,
};

// The messages of the window procedure, with the numbers the callers and
// the page-facing code use.
enum SkinWindowMessage : uint32_t {
  SKINWINDOW_WM_DESTROY = 0x0002,
  SKINWINDOW_WM_SIZE = 0x0005,
  SKINWINDOW_WM_ACTIVATE = 0x0006,
  SKINWINDOW_WM_CLOSE = 0x0010,
  SKINWINDOW_WM_TIMER = 0x0113,
  SKINWINDOW_WM_TRAY = 0x0402,             // notification-area icon callback
  SKINWINDOW_WM_QUERY_HIDDEN = 0x0404,     // answers hidden_in_notification_area
  SKINWINDOW_WM_QUERY_APP_HASH = 0x0405,   // answers the application hash
  SKINWINDOW_WM_FRAME_NOTIFICATION = 0x0407, // frame_notification = true
  SKINWINDOW_WM_REPAINT = 0x0408,
  SKINWINDOW_WM_SETFOCUS = 0x0007,
  SKINWINDOW_WM_KILLFOCUS = 0x0008,
  SKINWINDOW_WM_KEYDOWN = 0x0100,
  SKINWINDOW_WM_KEYUP = 0x0101,
  SKINWINDOW_WM_CHAR = 0x0102,
  SKINWINDOW_WM_MOUSEMOVE = 0x0200,
  SKINWINDOW_WM_LBUTTONDOWN = 0x0201,
  SKINWINDOW_WM_LBUTTONUP = 0x0202,
  SKINWINDOW_WM_RBUTTONDOWN = 0x0204,
  SKINWINDOW_WM_RBUTTONUP = 0x0205,
  SKINWINDOW_WM_MBUTTONDOWN = 0x0207,
  SKINWINDOW_WM_MBUTTONUP = 0x0208,
  SKINWINDOW_WM_MOUSEWHEEL = 0x020A,
  SKINWINDOW_WM_MOUSELEAVE = 0x02A3,
  SKINWINDOW_WM_POWERBROADCAST = 0x0218,
};

// The notification-area icon's id.
enum : int32_t { SKINWINDOW_TRAY_ICON_ID = 128 };

// Modifier bits of forwarded input: at most one button (left before middle
// before right), then the keys.
enum SkinWindowModifier : int32_t {
  SKINWINDOW_MOD_LBUTTON = 0x01,
  SKINWINDOW_MOD_MBUTTON = 0x02,
  SKINWINDOW_MOD_RBUTTON = 0x04,
  SKINWINDOW_MOD_SHIFT = 0x08,
  SKINWINDOW_MOD_ALT = 0x10,
  SKINWINDOW_MOD_CTRL = 0x20,
};

// The power events of WM_POWERBROADCAST.
enum : uint32_t {
  SKINWINDOW_PBT_SUSPEND = 0x4,
  SKINWINDOW_PBT_RESUME = 0x7,
};

// One input event as the toolkit side hands it over: a message above, the
// key (virtual key, character, extended flag) or the point (client device
// pixels) and button or wheel delta, and the modifier bits.
struct SkinWindowInput {
  uint32_t message;
  int32_t virtual_key, character;
  bool extended;
  int32_t x, y;
  int32_t button_or_delta;
  int32_t modifiers;
  bool outside; // a leave with the pointer outside the window
};

enum : uint32_t {
  SKINWINDOW_TIMER_CLOSE_RETRY = 1001,
  SKINWINDOW_CLOSE_RETRY_MS = 250,
  SKINWINDOW_CLOSE_WAIT_SECONDS = 30,
  SKINWINDOW_TITLE_SIZE = 320,
  SKINWINDOW_CLASS_NAME_SIZE = 256,
  // The borderless frame's grab border in pixels at scale 1.
  SKINWINDOW_BORDER = 8,
};

// Hit-test answers of a borderless window.
enum SkinWindowHit : int32_t {
  SKINWINDOW_HT_CLIENT = 1,
  SKINWINDOW_HT_LEFT = 10,
  SKINWINDOW_HT_RIGHT = 11,
  SKINWINDOW_HT_TOP = 12,
  SKINWINDOW_HT_BOTTOM = 15,
};

// The edge being dragged (the WM_SIZING wParam values).
enum SkinWindowEdge : int32_t {
  SKINWINDOW_EDGE_LEFT = 1,
  SKINWINDOW_EDGE_RIGHT = 2,
  SKINWINDOW_EDGE_TOP = 3,
  SKINWINDOW_EDGE_TOPLEFT = 4,
  SKINWINDOW_EDGE_TOPRIGHT = 5,
  SKINWINDOW_EDGE_BOTTOM = 6,
  SKINWINDOW_EDGE_BOTTOMLEFT = 7,
  SKINWINDOW_EDGE_BOTTOMRIGHT = 8,
};

struct SkinWindowRect {
  int32_t left, top, right, bottom;
};

// A change a script asked for and the toolkit has not yet reported: the
// report of that result is the script's (frameNotification false), since
// X reports late and no posted reset could follow it.
struct SkinWindowExpected {
  bool move, size, show, hide, maximize, minimize, restore;
  int32_t x, y, width, height;
};

struct SkinWindow {
  ClassObject header;
  Dictionary *config;
  WebBrowserObject *browser;
  NativeUIIcon icon_big, icon_small, icon_tray;
  // The skin's sprite sheet, the source of the icons.
  Image *sprite_sheet;
  bool can_activate, can_close, can_move, can_show, can_hide;
  bool can_maximize, can_minimize, can_restore;
  bool ready;
  bool close_asked; // the page was asked to close and has not yet
  bool shutdown_blocked;
  bool use_notification_area, minimize_to_notification_area, hidden_in_notification_area;
  bool is_moving, is_sizing;
  bool destroyed;
  bool active;
  bool frame_notification;
  bool borderless;
  uint8_t state;
  int32_t min_width, min_height;
  double aspect_ratio;
  NativeUIWindow hwnd;
  NativeUIWindow input_window;
  double created_at;
  double close_wait_started;
  // When the window began closing, and whether its browser was asked then
  // to let go of a view it had (a view may come only after the close).
  double closing_since;
  bool unembed_asked;
  int32_t drag_origin_x, drag_origin_y, drag_start_width, drag_start_height;
  int32_t frame_cx, frame_cy;
  uint32_t last_dpi;
  double last_dpi_time;
  // The geometry last reported by the toolkit (device pixels).
  int32_t known_x, known_y, known_width, known_height;
  bool known_visible, known_maximized, known_minimized;
  SkinWindowExpected expected;
  // The page's dialogs, one after another.
  SkinWindowDlg *dialogs;
  // The page's menu of the notification-area icon, or NULL.
  NativeUIMenu context_menu;
  // Offscreen frames: the last frame and the back buffer shown from it
  // (cairo ARGB32 image surfaces, device pixels); NULL until the first frame.
  void *frame_bitmap;
  void *back_buffer;
  int32_t painted_width, painted_height;
  bool layered;
  bool mouse_tracking;
  bool cursor_update;
  int32_t last_mouse_x, last_mouse_y;
};

// ---- Class and process-wide values --------------------------------------------

// The application hash (CRC-32 of the name) and a fresh class name ending in
// SKINWINDOW_CLASS_SUFFIX, registered with the window procedure.
bool SkinWindow_RegisterClass(const char *app_name);
bool SkinWindow_UnregisterClass();
const char *SkinWindow_GetClassName();
uint32_t SkinWindow_GetAppHash();
// The clock of the load time-out and the close wait (monotonic seconds);
// NULL restores the real one. For tests.
void SkinWindow_SetClock(double (*now)());

// ---- Life cycle ------------------------------------------------------------------

SkinWindow *SkinWindow_Create();
// Merges the configuration and, when a browser exists, makes the native
// window.
bool SkinWindow_Configure(SkinWindow *window, Dictionary *config);
// One tick; false once the window is closed.
bool SkinWindow_Step(SkinWindow *window);
void SkinWindow_Close(SkinWindow *window);
// A script's close: handled as a close request with frameNotification false.
void SkinWindow_RequestClose(SkinWindow *window);
void SkinWindow_Release(SkinWindow **window);
SkinWindow *SkinWindow_AddRef(SkinWindow *window);
// Drops a reference handed out as a script instance and clears the pointer.
void SkinWindow_ReleaseScriptInstance(SkinWindow **window);
// Restores and presents the windows of another running instance of this
// application; true when it had one.
bool SkinWindow_FindOtherInstance();
// The holder's side of that search for one window: a window hidden in the
// notification area or minimised is restored; each is brought to the front.
// True when the window exists.
bool SkinWindow_RestoreForOtherInstance(SkinWindow *window);

// ---- Services ----------------------------------------------------------------------

NativeUIWindow SkinWindow_GetHandle(SkinWindow *window);
NativeUIWindow SkinWindow_GetNativeWindow(SkinWindow *window);
Dictionary *SkinWindow_GetConfig(SkinWindow *window);
bool SkinWindow_GetTitle(SkinWindow *window, char *out, int32_t size);
bool SkinWindow_SetTitle(SkinWindow *window, const char *title);
// A configuration path as text (numbers and booleans as their text),
// numeric character references decoded; else default_value.
bool SkinWindow_GetConfigString(SkinWindow *window, const char *key, const char *default_value,
                                char *out, int32_t size);
// "Resizable" when the "popupFrame" says so, else "Normal".
bool SkinWindow_GetPopupFrameStyle(SkinWindow *window, char *out, int32_t size);
bool SkinWindow_ReleaseInstances(SkinWindow *window);
bool SkinWindow_RecoverFromRendererFailure(SkinWindow *window);
// The host callback of the script instances: (window object, callback id,
// JSON) -> the page's callback runs.
bool SkinWindow_InvokeScriptCallback(void *window, const char *callback_id, const char *json);
void SkinWindow_SetReady(SkinWindow *window);
void SkinWindow_SetCanClose(SkinWindow *window, bool can_close);

// ---- Window procedure ------------------------------------------------------------

intptr_t SkinWindow_WindowProc(NativeUIWindow handle, uint32_t message, uintptr_t wparam,
                               intptr_t lparam);
// The window object a native window belongs to, or NULL.
SkinWindow *SkinWindow_FromHandle(NativeUIWindow handle);

// Reports of the toolkit, which tells what happened rather than what is
// about to: the geometry (device pixels, screen position), the mapping,
// and the maximised and minimised state.
void SkinWindow_OnConfigure(SkinWindow *window, int32_t x, int32_t y, int32_t width,
                            int32_t height);
void SkinWindow_OnVisibility(SkinWindow *window, bool visible);
void SkinWindow_OnWindowState(SkinWindow *window, bool maximized, bool minimized);
// The window's DPI changed (its monitor or scale): the view is fitted again
// at the new DPI. A change within 0.1 s of the last one handled, or to the
// same DPI, is ignored.
void SkinWindow_OnDpiChanged(SkinWindow *window, int32_t dpi);

// ---- Frame and geometry -------------------------------------------------------------

// The borderless hit test of a client point in a width x height window with
// a border of that many pixels; corners are sides.
int32_t SkinWindow_HitTest(int32_t width, int32_t height, int32_t border, int32_t x, int32_t y);
// Keeps the aspect ratio while an edge is dragged: rect is changed in place;
// false (unchanged) without a ratio.
bool SkinWindow_ApplySizing(int32_t edge, SkinWindowRect *rect, double aspect_ratio,
                            int32_t min_width, int32_t min_height, int32_t extra_width,
                            int32_t extra_height);
bool SkinWindow_SetFrameStyle(SkinWindow *window, const char *style_name);
bool SkinWindow_SetResizable(SkinWindow *window, bool resizable);
void SkinWindow_SetMinSize(SkinWindow *window, int32_t width, int32_t height);
// The position is taken from the screen origin; without can_move nothing
// moves and the answer is still true.
bool SkinWindow_CenterOnMonitor(SkinWindow *window);
void SkinWindow_MoveTo(SkinWindow *window, int32_t x, int32_t y);
bool SkinWindow_SetSize(SkinWindow *window, int32_t width, int32_t height);
void SkinWindow_ShowWindow(SkinWindow *window);
// The page's own show: its window, not yet shown, opens with the page's
// picture (the engine's snapshot or first frame) instead of an empty frame.
void SkinWindow_ShowPage(SkinWindow *window);
void SkinWindow_HideWindow(SkinWindow *window);
// As the system commands: refused (nothing happens) without the permission.
void SkinWindow_Minimize(SkinWindow *window);
void SkinWindow_Maximize(SkinWindow *window);
void SkinWindow_Restore(SkinWindow *window);
// The permissions the window manager enforces.
void SkinWindow_SetCanMove(SkinWindow *window, bool on);
void SkinWindow_SetCanMinimize(SkinWindow *window, bool on);
void SkinWindow_SetCanMaximize(SkinWindow *window, bool on);
bool SkinWindow_GetClientSize(SkinWindow *window, int32_t *width, int32_t *height);

// Script move and size modes: the pointer moves or sizes the window until
// the left button goes up or the pointer grab is lost. Moving, Sizing,
// EndMove and EndSize abort outside their mode.
void SkinWindow_BeginMove(SkinWindow *window);
void SkinWindow_Moving(SkinWindow *window);
void SkinWindow_EndMove(SkinWindow *window);
void SkinWindow_BeginSize(SkinWindow *window);
void SkinWindow_Sizing(SkinWindow *window);
void SkinWindow_EndSize(SkinWindow *window);
void SkinWindow_CaptureLost(SkinWindow *window);
bool SkinWindow_ResizeBrowser(SkinWindow *window, const int32_t *dpi);

// ---- Notification area, icons and menus ------------------------------------------

bool SkinWindow_SetUseNotificationArea(SkinWindow *window, bool on);
bool SkinWindow_GetUseNotificationArea(SkinWindow *window);
void SkinWindow_SetMinimizeToNotificationArea(SkinWindow *window, bool on);
bool SkinWindow_GetMinimizeToNotificationArea(SkinWindow *window);
// A desktop notification: type 1 warning, 2 error (critical), else
// information. Without the notification area: a warning and true.
bool SkinWindow_ShowNotification(SkinWindow *window, int32_t type, const char *caption,
                                 const char *message);
// An icon from a rectangle of the sprite sheet (image pixels), or NULL when
// the sheet is missing or the rectangle leaves it. The caller releases it.
NativeUIIcon SkinWindow_AddSpriteIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width,
                                      int32_t height);
// The icon setters: a negative value or an unusable rectangle answers false
// and keeps the old icon; a width or height of 0 means no icon.
bool SkinWindow_SetIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width, int32_t height);
bool SkinWindow_SetSmallIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width,
                             int32_t height);
bool SkinWindow_SetNotificationAreaIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width,
                                        int32_t height);
bool SkinWindow_SetTaskbarOverlay(SkinWindow *window, int32_t x, int32_t y, int32_t width,
                                  int32_t height);
// -2 clears, -1 indeterminate, 0 to 100 percent; anything else false.
bool SkinWindow_SetTaskbarProgress(SkinWindow *window, int32_t value);
// The notification-area menu from the page's JSON list of {"id", "text",
// "checked", "subMenu"}; the old menu goes first. Unparseable text: false
// and no menu.
bool SkinWindow_SetContextMenu(SkinWindow *window, const char *menu_json);
bool SkinWindow_CheckMenuItem(SkinWindow *window, int64_t id, bool select);
// An entry of the notification-area menu was chosen: "ContextMenuSelect"
// with the id's low word, only while the window is navigated.
void SkinWindow_OnContextMenuSelect(SkinWindow *window, int64_t id);
bool SkinWindow_LoadAppIcon(SkinWindow *window, NativeUIIcon *icon);
// The window's own small or big icon from the sprite sheet, NULL when the
// skin set none (borrowed: the window keeps it).
NativeUIIcon SkinWindow_GetIcon(SkinWindow *window, bool small);

// ---- Painting and input ------------------------------------------------------------

// The engine's frame callback: pixels are 32-bit BGRA rows, top first.
void SkinWindow_OnPaint(WebBrowserObject *browser, void *window, const uint32_t *pixels,
                        int32_t byte_count, int32_t width, int32_t height);
// Shows the back buffer: with a cairo context (the toolkit's draw) it is
// painted there; without one a draw is queued.
void SkinWindow_PaintLayered(SkinWindow *window, void *cairo_context);
// Grows the back buffer to at least width x height, keeping its content.
void SkinWindow_ResizeBackBuffer(SkinWindow *window, int32_t width, int32_t height);
// Saves the back buffer: BMP for a ".bmp" path (any case), else PNG.
bool SkinWindow_CaptureImage(SkinWindow *window, const char *path);
// The script's cursor by CSS name; nothing while the window is hidden.
bool SkinWindow_SetCursor(SkinWindow *window, const char *cursor_name);
// Deletes the back buffer and the frame bitmap (teardown).
void SkinWindow_ReleaseBitmaps(SkinWindow *window);
// Forwards one input event to the engine as the window procedure would.
void SkinWindow_OnInput(SkinWindow *window, const SkinWindowInput *input);
// The system goes to sleep (true) or woke up (false): "Sleep" or "Wake".
void SkinWindow_OnPowerChange(SkinWindow *window, bool sleeping);
