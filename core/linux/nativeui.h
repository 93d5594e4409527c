// The native user interface: top-level windows, dialogs, menus, tray icons
// and message boxes, over GTK 3 on X11. Texts are UTF-8.
//
// Handles are opaque here so that no toolkit type leaves core/linux/: a
// window is a GtkWindow, a menu a GtkMenu, an icon a GdkPixbuf. Window, menu,
// dialog and tray calls belong to the main thread.
//
// Without a display every call that needs one fails (logged once). A message
// box is then written to the log and to the standard error stream and
// answers 0 (no button pressed).
#pragma once

#include <cstdint>

struct Dictionary;

typedef void *NativeUIWindow; // GtkWindow
typedef void *NativeUIMenu;   // GtkMenu
typedef void *NativeUIIcon;   // GdkPixbuf

// Message-box flags, with the values the system's callers pass.
enum NativeUIMessageBoxFlag : uint32_t {
  NATIVEUI_MB_OK = 0x0,
  NATIVEUI_MB_OKCANCEL = 0x1,
  NATIVEUI_MB_ABORTRETRYIGNORE = 0x2,
  NATIVEUI_MB_YESNOCANCEL = 0x3,
  NATIVEUI_MB_YESNO = 0x4,
  NATIVEUI_MB_RETRYCANCEL = 0x5,
  NATIVEUI_MB_TYPEMASK = 0xF,
  NATIVEUI_MB_ICONERROR = 0x10,
  NATIVEUI_MB_ICONQUESTION = 0x20,
  NATIVEUI_MB_ICONWARNING = 0x30,
  NATIVEUI_MB_ICONINFORMATION = 0x40,
  NATIVEUI_MB_ICONMASK = 0xF0,
  NATIVEUI_MB_TASKMODAL = 0x2000,
  NATIVEUI_MB_SETFOREGROUND = 0x10000,
};

// The buttons a box answers with.
enum NativeUIButton : int32_t {
  NATIVEUI_IDOK = 1,
  NATIVEUI_IDCANCEL = 2,
  NATIVEUI_IDABORT = 3,
  NATIVEUI_IDRETRY = 4,
  NATIVEUI_IDIGNORE = 5,
  NATIVEUI_IDYES = 6,
  NATIVEUI_IDNO = 7,
};

// The window style value: bits 0-1 the frame, bit 2 resizable.
enum NativeUIWindowStyle : uint32_t {
  NATIVEUI_STYLE_NORMAL = 0,
  NATIVEUI_STYLE_BORDERLESS = 1,
  NATIVEUI_STYLE_POPUP = 2,
  NATIVEUI_STYLE_FRAMEMASK = 3,
  NATIVEUI_STYLE_RESIZABLE = 4,
};

// Window-style words of NativeUI_StyleToWin32.
enum NativeUIWin32Style : uint32_t {
  NATIVEUI_WS_POPUP = 0x80000000,
  NATIVEUI_WS_CAPTION = 0x00C00000,
  NATIVEUI_WS_SYSMENU = 0x00080000,
  NATIVEUI_WS_THICKFRAME = 0x00040000,
  NATIVEUI_WS_MINIMIZEBOX = 0x00020000,
  NATIVEUI_WS_MAXIMIZEBOX = 0x00010000,
  NATIVEUI_WS_EX_TOOLWINDOW = 0x00000080,
};

// Options of NativeUI_BrowseForFile and NativeUI_BuildFilter.
enum NativeUIBrowseFlag : uint32_t {
  NATIVEUI_BROWSE_ALLFILES = 0x1,    // adds "All Files (*.*)"
  NATIVEUI_BROWSE_MULTISELECT = 0x2,
  NATIVEUI_BROWSE_NOOVERWRITE = 0x4, // no overwrite prompt
};

// Tray operations of NativeUI_TrayUpdate.
enum NativeUITrayOperation : int32_t {
  NATIVEUI_TRAY_ADD = 0,
  NATIVEUI_TRAY_MODIFY = 1,
  NATIVEUI_TRAY_DELETE = 2,
};

// The monitor a window is on. Rectangles are device pixels.
struct NativeUIDisplay {
  int32_t x, y, width, height;                     // monitor bounds
  int32_t work_x, work_y, work_width, work_height; // work area
  int32_t dpi_x, dpi_y;
  double scale_factor; // 1.0 when unknown
  uint8_t primary;
};

// ---- Module and messages ----------------------------------------------------

// Once per process (a second call aborts); installs NativeUI_AbortHook.
bool NativeUI_Init();
// Clears the module state, the message-box hook included; true.
bool NativeUI_Uninit();
bool NativeUI_IsInitialized();
// The abort callback: the message in an error box unless the debug flag
// DEBUG_FLAG_CMDLINE is set.
void NativeUI_AbortHook(const char *source, int line, const char *message);
// True when GTK runs on an X display (opened on first use; a missing display
// is logged once and asked for again on later calls).
bool NativeUI_HasDisplay();
// How many message boxes were reported on standard error for want of a
// display: a caller that would say the same in a line of its own can leave
// it to them.
int32_t NativeUI_GetHeadlessBoxCount();

// A message-box function: (owner window or NULL, text, caption, flags) ->
// the pressed button. Text and caption may be NULL.
typedef int32_t (*NativeUIMessageBoxFunc)(void *owner, const char *text, const char *caption,
                                          uint32_t flags);

// Replaces the message-box function (NULL removes it). Any thread.
void NativeUI_SetMessageBoxHook(NativeUIMessageBoxFunc hook);
// The installed message-box function, else NativeUI_ShowMessageBox. Any
// thread.
int32_t NativeUI_MessageBox(void *owner, const char *text, const char *caption, uint32_t flags);
// Shows the box as it is, in front (NATIVEUI_MB_SETFOREGROUND added to the
// flags); the pressed button. Main thread when a display is present.
int32_t NativeUI_ShowMessageBox(void *owner, const char *text, const char *caption,
                                uint32_t flags);

// ---- Dialogs ------------------------------------------------------------------

// Receives the chosen path, or "" when nothing was chosen.
typedef void (*NativeUIPathCallback)(void *user, const char *path);

// The open-file dialog; filters are count pairs of description and pattern
// ("*.txt", or several as "*.txt;*.md"). The callback always runs; true.
bool NativeUI_BrowseForFile(NativeUIWindow owner, const char *title, const char *initial_dir,
                            const char *initial_file, void *user, NativeUIPathCallback callback,
                            uint32_t flags, int32_t filter_count, ...);
// The filter list as description and pattern texts, each NUL-terminated,
// ending with an extra NUL, as far as capacity (bytes) allows; the default
// extension (the first pattern's, without the dot) into default_ext (at most
// capacity bytes too). NATIVEUI_BROWSE_ALLFILES appends "All Files (*.*)".
// False when the list was cut.
bool NativeUI_BuildFilter(char *default_ext, char *filter, int32_t capacity, uint32_t flags,
                          int32_t filter_count, ...);
// The pick-folder dialog; the callback receives the folder with a trailing
// "/" or "". True when a folder was chosen.
bool NativeUI_BrowseForFolder(NativeUIWindow owner, const char *title, const char *initial,
                              void *user, NativeUIPathCallback callback);
// Creates a missing initial folder with its parents; first_created receives
// the top folder that did not exist (with a trailing "/"). False, with it
// empty, when the folder existed or could not be made.
bool NativeUI_PrepareInitialFolder(const char *folder, char *first_created, int32_t size);
// Undoes the preparation when the chosen path does not lie in the folder:
// the first created folder goes when it is empty (rmdir only, so nothing
// that appeared in it is ever lost).
bool NativeUI_CleanupInitialFolder(const char *folder, const char *first_created,
                                   const char *chosen);

// Ends the modal dialogs on screen whose owner is that window (NULL: those
// without one) as if cancelled; each dialog's call then returns. Main thread.
void NativeUI_CancelDialogs(NativeUIWindow owner);
// Ends every modal dialog on screen as if cancelled, and every one opened
// later at once: a process asked to end is not held by a question nobody
// will answer. Any thread (console events arrive on a thread of their own).
void NativeUI_EndDialogs();

// ---- Menus --------------------------------------------------------------------

// Called with the id of a chosen entry.
typedef void (*NativeUIMenuCallback)(void *user, int64_t id);

// Creates a popup menu from a description (a List of {"id", "text",
// "checked", "subMenu"}); the outcome of the last entry.
bool NativeUI_CreatePopupMenu(Dictionary *description, NativeUIMenu *menu);
bool NativeUI_FillMenu(NativeUIMenu menu, Dictionary *description);
bool NativeUI_DestroyMenu(NativeUIMenu *menu);
bool NativeUI_SetMenuItemChecked(NativeUIMenu menu, int64_t id, bool checked);
// Where the chosen entries of the menu (and its submenus) are reported.
bool NativeUI_SetMenuCallback(NativeUIMenu menu, void *user, NativeUIMenuCallback callback);
// Chooses the entry as a click would (the callback runs); false when the
// menu holds no such entry.
bool NativeUI_ActivateMenuItem(NativeUIMenu menu, int64_t id);
// The menu as lines: "label", "[x] label" when checked, "-" for a separator,
// a submenu's entries indented by two blanks after its label.
bool NativeUI_DescribeMenu(NativeUIMenu menu, char *out, int32_t size);

// ---- Notification area and taskbar ---------------------------------------------

// Adds, changes or removes the window's tray item; its tip is the window's
// title. The icon (may be NULL) is copied.
bool NativeUI_TrayUpdate(NativeUIWindow window, int32_t id, NativeUIIcon icon,
                         uint32_t callback_message, int32_t operation);
bool NativeUI_TrayAdd(NativeUIWindow window, int32_t id, NativeUIIcon icon,
                      uint32_t callback_message);
bool NativeUI_TrayRemove(NativeUIWindow window, int32_t id);
// The page's menu for the tray item (NULL: one entry, the title, which
// restores the window). The menu stays the caller's.
bool NativeUI_TraySetMenu(NativeUIWindow window, NativeUIMenu menu);
// A desktop notification; type 2 is critical. Needs both title and text,
// which keep their first 63 and 255 characters (entities decoded).
bool NativeUI_TrayNotify(NativeUIWindow window, int32_t id, NativeUIIcon icon, int32_t type,
                         const char *title, const char *text);
// Not available on this desktop: false, logged once.
bool NativeUI_SetTaskbarOverlay(NativeUIWindow window, NativeUIIcon icon);
// -2 none, -1 indeterminate, 0 to 100 percent; anything else false.
bool NativeUI_SetTaskbarProgress(NativeUIWindow window, int32_t percent);

// ---- Windows --------------------------------------------------------------------

// A window procedure, fed by the window's owner.
typedef intptr_t (*NativeUIWindowProc)(NativeUIWindow window, uint32_t message, uintptr_t wparam,
                                       intptr_t lparam);

bool NativeUI_RegisterWindowClass(const char *class_name, NativeUIWindowProc proc);
bool NativeUI_UnregisterWindowClass(const char *class_name);
// The procedure registered under the name, or NULL.
NativeUIWindowProc NativeUI_GetWindowClassProc(const char *class_name);
bool NativeUI_CreateWindow(NativeUIWindow *window, void *param, const char *title,
                           const char *class_name, uint32_t style, int32_t client_width,
                           int32_t client_height, bool activate);
// The creation parameter and class name given to NativeUI_CreateWindow.
void *NativeUI_GetWindowParam(NativeUIWindow window);
// Destroys the window at once.
bool NativeUI_DestroyWindow(NativeUIWindow *window);
// From now on the window's end, by whatever hand (NativeUI_DestroyWindow,
// the toolkit), reaches its class procedure as WM_DESTROY (0x0002); its
// creation parameter reads NULL after that. For owners that free their
// object with the window.
bool NativeUI_SendDestroyMessage(NativeUIWindow window);
bool NativeUI_CloseWindow(NativeUIWindow window);
bool NativeUI_ShowWindow(NativeUIWindow window);
bool NativeUI_HideWindow(NativeUIWindow window);
bool NativeUI_Maximize(NativeUIWindow window);
bool NativeUI_Minimize(NativeUIWindow window);
bool NativeUI_Restore(NativeUIWindow window);
bool NativeUI_IsMaximized(NativeUIWindow window);
bool NativeUI_IsMinimized(NativeUIWindow window);
bool NativeUI_IsWindowVisible(NativeUIWindow window);
bool NativeUI_SetForeground(NativeUIWindow window);
bool NativeUI_CenterWindow(NativeUIWindow window, NativeUIWindow parent);
bool NativeUI_SetWindowPosition(NativeUIWindow window, int32_t x, int32_t y);
bool NativeUI_SetWindowSize(NativeUIWindow window, int32_t width, int32_t height);
bool NativeUI_GetWindowSize(NativeUIWindow window, int32_t *width, int32_t *height);
bool NativeUI_GetClientSize(NativeUIWindow window, int32_t *width, int32_t *height);
bool NativeUI_GetWindowLeft(NativeUIWindow window, int32_t *left);
bool NativeUI_GetWindowTop(NativeUIWindow window, int32_t *top);
// The window manager draws its frame outside our size: the frame adds 0,
// so these leave rectangles as they are.
bool NativeUI_AdjustWindowRect(int32_t *left, int32_t *top, int32_t *right, int32_t *bottom,
                               uint32_t style);
bool NativeUI_ClientToWindowRect(NativeUIWindow window, int32_t *x, int32_t *y, int32_t *width,
                                 int32_t *height);
bool NativeUI_GetFrameSizeForStyle(int32_t client_width, int32_t client_height, uint32_t style,
                                   int32_t *extra_width, int32_t *extra_height);
bool NativeUI_GetFrameSize(NativeUIWindow window, int32_t client_width, int32_t client_height,
                           int32_t *extra_width, int32_t *extra_height);
uint32_t NativeUI_GetWindowStyle(NativeUIWindow window);
bool NativeUI_IsResizable(NativeUIWindow window);
// The frame as bits: 1 a sizing border (resizable), 2 a caption (decorated).
uint32_t NativeUI_GetWindowStyleBits(NativeUIWindow window);
bool NativeUI_SetWindowStyle(NativeUIWindow window, uint32_t style);
bool NativeUI_SetResizable(NativeUIWindow window, bool resizable);
bool NativeUI_SetNoActivate(NativeUIWindow window, bool activatable);
bool NativeUI_SetIcon(NativeUIWindow window, NativeUIIcon icon);
bool NativeUI_SetSmallIcon(NativeUIWindow window, NativeUIIcon icon);
// The application's icon from the icon theme ("kvthost"); the caller
// releases it with NativeUI_ReleaseIcon. False when there is none.
bool NativeUI_LoadAppIcon(void *ignored, NativeUIIcon *icon);
// An icon from PNG (or any image) bytes; NULL when they do not decode.
NativeUIIcon NativeUI_CreateIconFromMemory(const void *data, int64_t size);
// An icon from 32-bit pixel rows (blue, green, red, alpha, not
// premultiplied), stride bytes apart; NULL for a size of 0 or less.
NativeUIIcon NativeUI_CreateIconFromPixels(const uint8_t *bgra, int32_t width, int32_t height,
                                           int64_t stride);
void NativeUI_ReleaseIcon(NativeUIIcon *icon);
// The title, at most 512 characters.
bool NativeUI_SetWindowText(NativeUIWindow window, const char *text);
bool NativeUI_GetWindowText(NativeUIWindow window, char *out, int32_t size);
// The X window id, for tools that find windows by id; 0 when not realised.
uint64_t NativeUI_GetXid(NativeUIWindow window);
// Runs pending toolkit events without blocking.
void NativeUI_Pump();

// The cursor table: ids 0 to 23 by CSS name (ASCII case ignored); 0 for an
// unknown name.
int32_t NativeUI_CursorFromName(const char *name);
// The CSS name of an id; "default" for an unknown one.
const char *NativeUI_CursorName(int32_t id);
bool NativeUI_SetCursor(NativeUIWindow window, int32_t id);
// The style value as the window-style words of the system this mirrors
// (NATIVEUI_WS_*), for code that reasons about frames in those terms.
bool NativeUI_StyleToWin32(uint32_t style, uint32_t *win_style, uint32_t *ex_style);
const char *NativeUI_WindowStyleName(uint32_t style);
uint32_t NativeUI_WindowStyleFromName(const char *name);
// Another process's windows are out of reach here: false, logged once.
bool NativeUI_SendCopyData(NativeUIWindow window, const void *data, int32_t size);

// ---- Pixels -------------------------------------------------------------------

// The monitor of the window (the primary one for NULL); true when the DPI
// was found.
bool NativeUI_GetDisplayInfo(NativeUIWindow window, NativeUIDisplay *display);
// Logical to device pixels and back, by the monitor's DPI / 96, rounded.
bool NativeUI_ScaleToDpi(NativeUIWindow window, int32_t *x, int32_t *y);
bool NativeUI_ScaleFromDpi(NativeUIWindow window, int32_t *x, int32_t *y);
// The DPI of a monitor: 96 x its scale x Xft.dpi / 96 (xft_dpi <= 0: unset).
int32_t NativeUI_ComputeDpi(int32_t monitor_scale, double xft_dpi);
// value x numerator / denominator, rounded half away from zero (0 when the
// denominator is 0).
int32_t NativeUI_MulDiv(int32_t value, int32_t numerator, int32_t denominator);
// Adds the display description ("primary", "scaleFactor", "dpi", "bounds",
// "size", "workArea", "workAreaSize") to an empty Dictionary.
bool NativeUI_DisplayToDictionary(const NativeUIDisplay *display, Dictionary *dict);
