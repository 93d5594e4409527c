// Top-level windows, their styles, sizes, titles, icons and cursors, and the
// monitor description (see core/linux/nativeui.h).
#include <gdk/gdkx.h>

#include <map>
#include <mutex>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/nativeui-internal.h"
#include "core/linux/nativeui.h"
#include "core/str.h"

// Wraps GTK top-level windows for callers that hold only a handle, which is the GtkWindow itself.
// What must be remembered per window (the caller's parameter, class name, icons, cursor, requested
// size) hangs on it as object data and goes away with it. Window procedures are kept apart in a
// locked, process-wide table and looked up by class name when a close or destroy event arrives.
// Sizes are set through ApplySize and read through ClientSizeOf, which share a pending-size record
// because X answers later. The window manager's frame counts as zero throughout, so client and
// outer sizes are the same.
static const char kModule[] = "core/linux/nativeui-window";

namespace {

// The lock covers the table only. A lookup copies the procedure out and lets go of the lock before
// anyone calls it, so a procedure may itself register or unregister classes.
struct WindowClasses {
  std::mutex lock;
  // Keyed by the class name cut to 120 characters, so names that differ only after that share one
  // entry.
  std::map<std::string, NativeUIWindowProc> procs;
};
WindowClasses g_window_classes;
int g_copydata_logged = 0;

// The caller's own pointer; the window never frees it.
const char kParamKey[] = "kvt-param";
const char kClassKey[] = "kvt-class";
const char kCursorKey[] = "kvt-cursor";
const char kBigIconKey[] = "kvt-icon-big";
const char kSmallIconKey[] = "kvt-icon-small";
// Present only while a requested size waits for its configure event.
const char kPendingKey[] = "kvt-pending-size";
// Any non-null value means the destroy handler is already connected.
const char kDestroyKey[] = "kvt-destroy-message";

// A size asked for and not yet reported back by X: the size callers mean
// until the window's next configure event.
struct PendingSize {
  // Both are above 0, as ApplySize stores nothing else.
  int32_t width, height;
};

// A close asked for by the user or NativeUI_CloseWindow goes to the
// window's class procedure as WM_CLOSE; the window is never destroyed
// behind its owner's back (its handle stays valid). Without a procedure
// it is hidden.
gboolean OnDelete(GtkWidget *widget, GdkEvent *, gpointer) {
  const char *class_name = static_cast<const char *>(g_object_get_data(G_OBJECT(widget), kClassKey));
  // Looked up at the time of the close, so a class unregistered meanwhile makes its windows hide
  // instead.
  NativeUIWindowProc proc = NativeUI_GetWindowClassProc(class_name);
  if (proc != nullptr)
    proc(widget, 0x0010, 0, 0);
  else
    gtk_widget_hide(widget);
  // TRUE ends the handling here; otherwise GTK's default would go on to destroy the window.
  return TRUE;
}

// Connected only by NativeUI_SendDestroyMessage. The parameter is still on the window while the
// procedure runs and is cleared after it, with or without a procedure.
void OnDestroyMessage(GtkWidget *widget, gpointer) {
  const char *class_name = static_cast<const char *>(g_object_get_data(G_OBJECT(widget), kClassKey));
  NativeUIWindowProc proc = NativeUI_GetWindowClassProc(class_name);
  if (proc != nullptr) proc(widget, 0x0002, 0, 0);
  // The owner's object went with the message.
  g_object_set_data(G_OBJECT(widget), kParamKey, nullptr);
}

// Drops the pending record once X reports exactly the requested size. After a request for 800x600,
// a late event for 640x480 leaves the record, and the event for 800x600 removes it, so later reads
// come from the GDK window.
gboolean OnConfigure(GtkWidget *widget, GdkEventConfigure *event, gpointer) {
  auto *pending = static_cast<PendingSize *>(g_object_get_data(G_OBJECT(widget), kPendingKey));
  if (pending != nullptr && event->width == pending->width && event->height == pending->height)
    g_object_set_data(G_OBJECT(widget), kPendingKey, nullptr);
  // FALSE lets GTK do its own work on the event.
  return FALSE;
}

// Popups are utility windows that stay off the taskbar; only Normal gets
// the window manager's decorations.
void ApplyFrame(GtkWindow *window, uint32_t style) {
  // NativeUI_GetWindowStyle reads the style back from the decoration, type hint and taskbar hint
  // set here, so a change to one needs the same change in the other.
  uint32_t frame = style & NATIVEUI_STYLE_FRAMEMASK;
  gtk_window_set_decorated(window, frame == NATIVEUI_STYLE_NORMAL);
  bool popup = frame == NATIVEUI_STYLE_POPUP;
  gtk_window_set_type_hint(window, popup ? GDK_WINDOW_TYPE_HINT_UTILITY
                                         : GDK_WINDOW_TYPE_HINT_NORMAL);
  gtk_window_set_skip_taskbar_hint(window, popup);
  gtk_window_set_skip_pager_hint(window, popup);
}

// A window that cannot be resized keeps its size through its size request;
// a resizable one only starts at it.
void ApplySize(GtkWindow *window, int32_t width, int32_t height) {
  // If either side is not positive, nothing changes: no limit, no resize and no pending record.
  if (width <= 0 || height <= 0) return;
  gtk_window_set_default_size(window, width, height);
  // The branch depends on the current resizable flag, so callers set that flag first. The -1
  // values clear a size request left from a time when the window was fixed, which would otherwise
  // stay as its minimum size.
  if (gtk_window_get_resizable(window))
    gtk_widget_set_size_request(GTK_WIDGET(window), -1, -1);
  else
    gtk_widget_set_size_request(GTK_WIDGET(window), width, height);
  gtk_window_resize(window, width, height);
  // Replaces and frees an earlier record, so the latest request is the one reported.
  g_object_set_data_full(G_OBJECT(window), kPendingKey, new PendingSize{width, height},
                         [](gpointer data) { delete static_cast<PendingSize *>(data); });
}

void ApplyIcons(GtkWindow *window) {
  GList *icons = nullptr;
  for (const char *key : {kBigIconKey, kSmallIconKey}) {
    gpointer icon = g_object_get_data(G_OBJECT(window), key);
    if (icon != nullptr) icons = g_list_append(icons, icon);
  }
  // GTK takes its own references, so only the list's nodes are freed below. With neither icon set
  // the list is empty and GTK's default icon applies.
  gtk_window_set_icon_list(window, icons);
  g_list_free(icons);
}

bool SetIconData(NativeUIWindow handle, const char *key, NativeUIIcon icon) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  // The window keeps its own reference, so the caller may release the icon straight away. A null
  // icon, or one that is not a pixbuf, empties the slot and still counts as success.
  gpointer kept = (icon != nullptr && GDK_IS_PIXBUF(icon)) ? g_object_ref(icon) : nullptr;
  g_object_set_data_full(G_OBJECT(window), key, kept, g_object_unref);
  ApplyIcons(window);
  return true;
}

// Tries the monitor the window is on, then the primary one, then the first in the list, since a
// display need not have a primary monitor. NULL means there is no display or no monitor.
GdkMonitor *MonitorOf(GtkWindow *window) {
  GdkDisplay *display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  GdkWindow *gdk_window = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  GdkMonitor *monitor = nullptr;
  if (gdk_window != nullptr) monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

// The size X last reported for a shown window; the toolkit's own record
// until then.
void ClientSizeOf(GtkWindow *window, int32_t *width, int32_t *height) {
  auto *pending = static_cast<PendingSize *>(g_object_get_data(G_OBJECT(window), kPendingKey));
  // A size just asked for wins over what X still reports, so setting a size and reading it back at
  // once agree.
  if (pending != nullptr) {
    *width = pending->width;
    *height = pending->height;
    return;
  }
  GdkWindow *gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  // Only a mapped window has a size worth asking GDK for; a hidden one falls through to GTK's
  // record.
  if (gdk_window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window))) {
    *width = gdk_window_get_width(gdk_window);
    *height = gdk_window_get_height(gdk_window);
    return;
  }
  gtk_window_get_size(window, width, height);
}

// Converts GDK's logical units to device pixels: 1920 at a factor of 2 gives 3840. Fractions are
// cut off.
int32_t Scaled(int32_t value, double factor) { return static_cast<int32_t>(value * factor); }

} // namespace

// ---- Classes and creation ------------------------------------------------------

bool NativeUI_RegisterWindowClass(const char *class_name, NativeUIWindowProc proc) {
  KVT_CHECK_POINTER(class_name);
  std::lock_guard<std::mutex> guard(g_window_classes.lock);
  // Registering a name again replaces its procedure. A null one may be stored and then acts like a
  // class that is not registered.
  g_window_classes.procs[NativeUI_CutText(class_name, 120)] = proc;
  return true;
}

// Windows of the class stay as they are. An unknown name also returns true.
bool NativeUI_UnregisterWindowClass(const char *class_name) {
  KVT_CHECK_POINTER(class_name);
  std::lock_guard<std::mutex> guard(g_window_classes.lock);
  g_window_classes.procs.erase(NativeUI_CutText(class_name, 120));
  return true;
}

// The name is cut as at registration, so a 200-character class name kept on a window still finds
// the entry stored under its first 120.
NativeUIWindowProc NativeUI_GetWindowClassProc(const char *class_name) {
  if (class_name == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(g_window_classes.lock);
  auto found = g_window_classes.procs.find(NativeUI_CutText(class_name, 120));
  return found != g_window_classes.procs.end() ? found->second : nullptr;
}

// The new window is realised but not shown; NativeUI_ShowWindow does that.
bool NativeUI_CreateWindow(NativeUIWindow *window, void *param, const char *title,
                           const char *class_name, uint32_t style, int32_t client_width,
                           int32_t client_height, bool activate) {
  KVT_CHECK_POINTER(window);
  *window = nullptr;
  if (!NativeUI_EnsureGtk()) return false;
  GtkWindow *created = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  std::string name = NativeUI_CutText(class_name, 256);
  g_object_set_data(G_OBJECT(created), kParamKey, param);
  g_object_set_data_full(G_OBJECT(created), kClassKey, g_strdup(name.c_str()), g_free);
  // The class name is the window's WM_CLASS, so tools and window managers
  // can tell the program's kinds of windows apart. It must be set before
  // the window is realised.
  if (!name.empty()) {
    // The call is deprecated in GTK 3, and these macros silence the warning for it alone.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(created, name.c_str(), name.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  std::string shown = NativeUI_CutText(title, 256);
  gtk_window_set_title(created, shown.c_str());
  ApplyFrame(created, style);
  // Must come before ApplySize, which treats fixed and resizable windows differently.
  gtk_window_set_resizable(created, (style & NATIVEUI_STYLE_RESIZABLE) != 0);
  // A 0 keeps the toolkit's default for that dimension; the frame adds 0.
  int32_t width = client_width > 0 ? client_width : -1;
  // For example 400 by 0 becomes 400 by -1: the default size below takes the width alone, and
  // ApplySize then does nothing.
  int32_t height = client_height > 0 ? client_height : -1;
  gtk_window_set_default_size(created, width, height);
  ApplySize(created, width, height);
  // Without activation the window neither takes the focus when it is mapped nor accepts it later,
  // until NativeUI_SetNoActivate changes both.
  gtk_window_set_accept_focus(created, activate);
  gtk_window_set_focus_on_map(created, activate);
  g_signal_connect(created, "configure-event", G_CALLBACK(OnConfigure), nullptr);
  g_signal_connect(created, "delete-event", G_CALLBACK(OnDelete), nullptr);
  // Creates the X window now, so NativeUI_GetXid and the window's cursor work before it is first
  // shown.
  gtk_widget_realize(GTK_WIDGET(created));
  *window = created;
  return true;
}

// NULL stands both for no window and for a window created without a parameter.
void *NativeUI_GetWindowParam(NativeUIWindow handle) {
  GtkWindow *window = NativeUI_Gtk(handle);
  return window != nullptr ? g_object_get_data(G_OBJECT(window), kParamKey) : nullptr;
}

// Clears the caller's handle even when it returns false.
bool NativeUI_DestroyWindow(NativeUIWindow *handle) {
  KVT_CHECK_POINTER(handle);
  GtkWindow *window = NativeUI_Gtk(*handle);
  *handle = nullptr;
  if (window == nullptr) return false;
  // A handler connected by NativeUI_SendDestroyMessage runs inside this call.
  gtk_widget_destroy(GTK_WIDGET(window));
  return true;
}

// Sends nothing now: it arranges for the class procedure to be called when the window is
// destroyed.
bool NativeUI_SendDestroyMessage(NativeUIWindow handle) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  // One message however often asked.
  if (g_object_get_data(G_OBJECT(window), kDestroyKey) != nullptr) return true;
  g_object_set_data(G_OBJECT(window), kDestroyKey, GINT_TO_POINTER(1));
  g_signal_connect(window, "destroy", G_CALLBACK(OnDestroyMessage), nullptr);
  return true;
}

// ---- Showing and state -------------------------------------------------------------

bool NativeUI_CloseWindow(NativeUIWindow handle) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  // Acts like the window manager's close button: OnDelete gets the event and the procedure
  // decides. True means the close was asked for, not that the window is gone.
  gtk_window_close(window);
  return true;
}

bool NativeUI_ShowWindow(NativeUIWindow handle) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  gtk_widget_show(GTK_WIDGET(window));
  return true;
}

bool NativeUI_HideWindow(NativeUIWindow handle) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  gtk_widget_hide(GTK_WIDGET(window));
  return true;
}

// A request to the window manager, which may ignore it or act later; NativeUI_IsMaximized tells
// the state reached.
bool NativeUI_Maximize(NativeUIWindow handle) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  gtk_window_maximize(window);
  return true;
}

bool NativeUI_Minimize(NativeUIWindow handle) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  gtk_window_iconify(window);
  return true;
}

// Undoes both states, so a window minimised while maximised comes back at its normal size.
bool NativeUI_Restore(NativeUIWindow handle) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  gtk_window_deiconify(window);
  gtk_window_unmaximize(window);
  return true;
}

bool NativeUI_IsMaximized(NativeUIWindow handle) {
  GtkWindow *window = NativeUI_Gtk(handle);
  return window != nullptr && gtk_window_is_maximized(window);
}

// The state is kept by the GDK window, so a window not yet realised counts as not minimised.
bool NativeUI_IsMinimized(NativeUIWindow handle) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  GdkWindow *gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk_window != nullptr &&
         (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

// Tells whether the window was shown and not hidden since; a minimised one still counts as
// visible.
bool NativeUI_IsWindowVisible(NativeUIWindow handle) {
  GtkWindow *window = NativeUI_Gtk(handle);
  return window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window));
}

// Also shows the window if it was hidden.
bool NativeUI_SetForeground(NativeUIWindow handle) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  gtk_window_present(window);
  return true;
}

// ---- Geometry ------------------------------------------------------------------

bool NativeUI_CenterWindow(NativeUIWindow handle, NativeUIWindow parent_handle) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  int32_t px = 0, py = 0, pw = 0, ph = 0;
  GtkWindow *parent = NativeUI_Gtk(parent_handle);
  if (parent != nullptr) {
    gtk_window_get_position(parent, &px, &py);
    // Uses the pending size too, so a parent or child resized a moment ago is centred by its new
    // size.
    ClientSizeOf(parent, &pw, &ph);
  } else {
    // Without a parent this is the primary monitor where there is one, not the monitor the window
    // is on.
    GdkMonitor *monitor = MonitorOf(nullptr);
    if (monitor == nullptr) return false;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    px = area.x, py = area.y, pw = area.width, ph = area.height;
  }
  int32_t width = 0, height = 0;
  ClientSizeOf(window, &width, &height);
  // With a parent at 100,50 of 800x600 and a window of 400x300, this gives 100 + 200 = 300 and 50
  // + 150 = 200. A window larger than the area starts left of it or above it.
  gtk_window_move(window, px + (pw - width) / 2, py + (ph - height) / 2);
  return true;
}

bool NativeUI_SetWindowPosition(NativeUIWindow handle, int32_t x, int32_t y) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  gtk_window_move(window, x, y);
  return true;
}

// Bad sizes are refused here because ApplySize would skip them without telling the caller.
bool NativeUI_SetWindowSize(NativeUIWindow handle, int32_t width, int32_t height) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr || width <= 0 || height <= 0) return false;
  ApplySize(window, width, height);
  return true;
}

// The same as the client size, as the frame counts as zero.
bool NativeUI_GetWindowSize(NativeUIWindow handle, int32_t *width, int32_t *height) {
  return NativeUI_GetClientSize(handle, width, height);
}

// Either output may be null when the caller needs only one side.
bool NativeUI_GetClientSize(NativeUIWindow handle, int32_t *width, int32_t *height) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  int32_t w = 0, h = 0;
  ClientSizeOf(window, &w, &h);
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h < 0 ? -h : h;
  return true;
}

bool NativeUI_GetWindowLeft(NativeUIWindow handle, int32_t *left) {
  KVT_CHECK_POINTER(left);
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  gtk_window_get_position(window, left, nullptr);
  return true;
}

bool NativeUI_GetWindowTop(NativeUIWindow handle, int32_t *top) {
  KVT_CHECK_POINTER(top);
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  gtk_window_get_position(window, nullptr, top);
  return true;
}

// Client and outer rectangle are one and the same here, so the caller's values stay untouched.
bool NativeUI_AdjustWindowRect(int32_t *left, int32_t *top, int32_t *right, int32_t *bottom,
                               uint32_t style) {
  (void)left, (void)top, (void)right, (void)bottom, (void)style;
  return true;
}

bool NativeUI_ClientToWindowRect(NativeUIWindow window, int32_t *x, int32_t *y, int32_t *width,
                                 int32_t *height) {
  (void)window, (void)x, (void)y, (void)width, (void)height;
  return true;
}

// Zero for every style, in agreement with the rectangle functions above. Either output may be
// null.
bool NativeUI_GetFrameSizeForStyle(int32_t client_width, int32_t client_height, uint32_t style,
                                   int32_t *extra_width, int32_t *extra_height) {
  (void)client_width, (void)client_height, (void)style;
  if (extra_width != nullptr) *extra_width = 0;
  if (extra_height != nullptr) *extra_height = 0;
  return true;
}

bool NativeUI_GetFrameSize(NativeUIWindow window, int32_t client_width, int32_t client_height,
                           int32_t *extra_width, int32_t *extra_height) {
  return NativeUI_GetFrameSizeForStyle(client_width, client_height,
                                       NativeUI_GetWindowStyle(window), extra_width, extra_height);
}

// ---- Style ------------------------------------------------------------------------

uint32_t NativeUI_GetWindowStyleBits(NativeUIWindow handle) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return 0;
  // A resizable, decorated window gives 3. A fixed one without decoration gives 0, the same as a
  // handle with no window.
  return (gtk_window_get_resizable(window) ? 1u : 0u) | (gtk_window_get_decorated(window) ? 2u : 0u);
}

// Works the style out from the live window, the reverse of ApplyFrame. A popup needs both its type
// hint and the taskbar hint; anything else without decoration is borderless.
uint32_t NativeUI_GetWindowStyle(NativeUIWindow handle) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return 0;
  uint32_t style = NATIVEUI_STYLE_BORDERLESS;
  if (gtk_window_get_decorated(window))
    style = NATIVEUI_STYLE_NORMAL;
  else if (gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_UTILITY &&
           gtk_window_get_skip_taskbar_hint(window))
    style = NATIVEUI_STYLE_POPUP;
  if (gtk_window_get_resizable(window)) style |= NATIVEUI_STYLE_RESIZABLE;
  return style;
}

bool NativeUI_IsResizable(NativeUIWindow handle) {
  GtkWindow *window = NativeUI_Gtk(handle);
  return window != nullptr && gtk_window_get_resizable(window);
}

// The frame adds nothing, so the client area keeps its size as it is.
bool NativeUI_SetWindowStyle(NativeUIWindow handle, uint32_t style) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  int32_t width = 0, height = 0;
  // Read before the frame changes, so that ApplySize can ask for the same size again. Only the
  // frame bits of the style are applied; the resizable flag stays as it was.
  ClientSizeOf(window, &width, &height);
  ApplyFrame(window, style);
  ApplySize(window, width, height);
  return true;
}

bool NativeUI_SetResizable(NativeUIWindow handle, bool resizable) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  // Nothing to change, so the size and its pending record are left alone.
  if (gtk_window_get_resizable(window) == static_cast<gboolean>(resizable)) return true;
  int32_t width = 0, height = 0;
  // The order matters: read the size, switch the flag, then apply the size, so that ApplySize sets
  // or clears the size request to suit the new flag.
  ClientSizeOf(window, &width, &height);
  gtk_window_set_resizable(window, resizable);
  ApplySize(window, width, height);
  return true;
}

// True lets the window take the focus, whatever the name suggests.
bool NativeUI_SetNoActivate(NativeUIWindow handle, bool activatable) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  gtk_window_set_accept_focus(window, activatable);
  gtk_window_set_focus_on_map(window, activatable);
  return true;
}

// ---- Icons and titles -------------------------------------------------------------

bool NativeUI_SetIcon(NativeUIWindow window, NativeUIIcon icon) {
  return SetIconData(window, kBigIconKey, icon);
}

bool NativeUI_SetSmallIcon(NativeUIWindow window, NativeUIIcon icon) {
  return SetIconData(window, kSmallIconKey, icon);
}

// The caller owns the icon and gives it back with NativeUI_ReleaseIcon. On failure it is left
// null.
bool NativeUI_LoadAppIcon(void *ignored, NativeUIIcon *icon) {
  (void)ignored;
  KVT_CHECK_POINTER(icon);
  *icon = nullptr;
  if (!NativeUI_EnsureGtk()) return false;
  GtkIconTheme *theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return false;
  *icon = gtk_icon_theme_load_icon(theme, "kvthost", 48, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
  return *icon != nullptr;
}

// Decodes an image in any format the pixbuf library can load. The caller owns the result; null
// means empty or unreadable data.
NativeUIIcon NativeUI_CreateIconFromMemory(const void *data, int64_t size) {
  if (data == nullptr || size <= 0) return nullptr;
  GdkPixbufLoader *loader = gdk_pixbuf_loader_new();
  GdkPixbuf *pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, static_cast<const guchar *>(data), static_cast<gsize>(size),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The pixbuf belongs to the loader, so it needs a reference of its own before the loader goes.
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    // A loader has to be closed before its last reference is dropped, also after a failed write.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

NativeUIIcon NativeUI_CreateIconFromPixels(const uint8_t *bgra, int32_t width, int32_t height,
                                           int64_t stride) {
  // A row needs 4 bytes per pixel, so a width of 10 needs a stride of at least 40. The product is
  // taken in 64 bits, so a large width cannot overflow it.
  if (bgra == nullptr || width <= 0 || height <= 0 || stride < 4 * static_cast<int64_t>(width))
    return nullptr;
  GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  if (pixbuf == nullptr) return nullptr;
  guint8 *out = gdk_pixbuf_get_pixels(pixbuf);
  // The pixbuf may pad its rows, so its stride need not equal the source's or 4 times the width.
  const int64_t out_stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t *src = bgra + y * stride;
    guint8 *dst = out + y * out_stride;
    // Swaps blue and red and keeps green and alpha: the bytes 10 20 30 255 become 30 20 10 255.
    for (int32_t x = 0; x < width; ++x, src += 4, dst += 4)
      dst[0] = src[2], dst[1] = src[1], dst[2] = src[0], dst[3] = src[3];
  }
  return pixbuf;
}

// Drops only the caller's reference; a window using the icon holds its own.
void NativeUI_ReleaseIcon(NativeUIIcon *icon) {
  KVT_CHECK_POINTER(icon);
  if (*icon != nullptr) g_object_unref(*icon);
  *icon = nullptr;
}

bool NativeUI_SetWindowText(NativeUIWindow handle, const char *text) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  std::string title = NativeUI_CutText(text, 512);
  gtk_window_set_title(window, title.c_str());
  return true;
}

bool NativeUI_GetWindowText(NativeUIWindow handle, char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  // Emptied first, so the caller gets a valid string even when there is no window.
  if (size > 0) out[0] = '\0';
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  const char *title = gtk_window_get_title(window);
  return size > 0 && String_Copy(out, title != nullptr ? title : "", size) < size;
}

// 0 means no X window: the handle is unknown, the window is not realised, or GDK runs on another
// backend.
uint64_t NativeUI_GetXid(NativeUIWindow handle) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return 0;
  GdkWindow *gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return 0;
  return gdk_x11_window_get_xid(gdk_window);
}

// ---- Cursors -------------------------------------------------------------------------

bool NativeUI_SetCursor(NativeUIWindow handle, int32_t id) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  gpointer current = g_object_get_data(G_OBJECT(window), kCursorKey);
  // Stored as id + 1, so that cursor 0 differs from no cursor set yet: id 0 is kept as 1 and read
  // back as 1 - 1 = 0.
  if (current != nullptr && GPOINTER_TO_INT(current) - 1 == id) return true;
  // The cursor belongs to the GDK window, which exists only once the widget is realised.
  gtk_widget_realize(GTK_WIDGET(window));
  GdkWindow *gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window == nullptr) return false;
  GdkDisplay *display = gdk_window_get_display(gdk_window);
  GdkCursor *cursor = gdk_cursor_new_from_name(display, NativeUI_CursorName(id));
  // A theme without the name gets the arrow rather than no change at all.
  if (cursor == nullptr) cursor = gdk_cursor_new_from_name(display, "default");
  gdk_window_set_cursor(gdk_window, cursor);
  // The GDK window keeps its own reference.
  if (cursor != nullptr) g_object_unref(cursor);
  g_object_set_data(G_OBJECT(window), kCursorKey, GINT_TO_POINTER(id + 1));
  return true;
}

bool NativeUI_SendCopyData(NativeUIWindow window, const void *data, int32_t size) {
  (void)window, (void)data, (void)size;
  NativeUI_LogOnce(&g_copydata_logged,
                   "Window messages to other processes are not available on this desktop");
  return false;
}

// ---- Displays ----------------------------------------------------------------------

bool NativeUI_GetDisplayInfo(NativeUIWindow handle, NativeUIDisplay *display) {
  KVT_CHECK_POINTER(display);
  *display = NativeUIDisplay{};
  // The values a caller sees if the function fails below: all fields at their defaults, with a
  // scale of 1.
  display->scale_factor = 1.0;
  if (!NativeUI_EnsureGtk()) return false;
  // A handle with no window behind it is answered for the primary monitor, or the first one.
  GdkMonitor *monitor = MonitorOf(NativeUI_Gtk(handle));
  if (monitor == nullptr) return false;
  display->primary = gdk_monitor_is_primary(monitor) ? 1 : 0;
  int32_t scale = gdk_monitor_get_scale_factor(monitor);
  gint xft_dpi = -1;
  g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &xft_dpi, nullptr);
  // The setting holds 1024ths of a dot per inch: 98304 / 1024 = 96. A value that is not positive
  // means it is unset and is passed on as 0.
  int32_t dpi = NativeUI_ComputeDpi(scale, xft_dpi > 0 ? xft_dpi / 1024.0 : 0);
  display->dpi_x = display->dpi_y = dpi;
  display->scale_factor = scale > 0 ? scale : 1.0;
  GdkRectangle bounds, work;
  gdk_monitor_get_geometry(monitor, &bounds);
  gdk_monitor_get_workarea(monitor, &work);
  // GDK reports monitors in logical units, so both rectangles are multiplied up to device pixels.
  // The work area leaves out panels and docks.
  double factor = display->scale_factor;
  display->x = Scaled(bounds.x, factor), display->y = Scaled(bounds.y, factor);
  display->width = Scaled(bounds.width, factor), display->height = Scaled(bounds.height, factor);
  display->work_x = Scaled(work.x, factor), display->work_y = Scaled(work.y, factor);
  display->work_width = Scaled(work.width, factor);
  display->work_height = Scaled(work.height, factor);
  return true;
}

// Converts in place from 96 dpi to the monitor's: at 144 dpi, 100 becomes 100 * 144 / 96 = 150.
// Either pointer may be null, and on failure both values stay unchanged.
bool NativeUI_ScaleToDpi(NativeUIWindow window, int32_t *x, int32_t *y) {
  NativeUIDisplay display;
  if (!NativeUI_GetDisplayInfo(window, &display)) return false;
  if (x != nullptr) *x = NativeUI_MulDiv(*x, display.dpi_x, 96);
  if (y != nullptr) *y = NativeUI_MulDiv(*y, display.dpi_y, 96);
  return true;
}

// The reverse of NativeUI_ScaleToDpi: at 144 dpi, 150 goes back to 100.
bool NativeUI_ScaleFromDpi(NativeUIWindow window, int32_t *x, int32_t *y) {
  NativeUIDisplay display;
  if (!NativeUI_GetDisplayInfo(window, &display)) return false;
  if (x != nullptr) *x = NativeUI_MulDiv(*x, 96, display.dpi_x);
  if (y != nullptr) *y = NativeUI_MulDiv(*y, 96, display.dpi_y);
  return true;
}

bool NativeUI_DisplayToDictionary(const NativeUIDisplay *display, Dictionary *dict) {
  KVT_CHECK_POINTER(display);
  KVT_CHECK_POINTER(dict);
  Dictionary *child = nullptr;
  // After the first failure nothing more is added, and child is used only once its dictionary was
  // made. Entries added before a failure stay in dict.
  bool ok = Dictionary_AddBoolean(dict, "primary", display->primary != 0, nullptr);
  ok = ok && Dictionary_AddFloat64(dict, "scaleFactor", display->scale_factor, nullptr);
  ok = ok && Dictionary_AddDictionary(dict, "dpi", &child, nullptr) &&
       Dictionary_AddInt64(child, "x", display->dpi_x, nullptr) &&
       Dictionary_AddInt64(child, "y", display->dpi_y, nullptr);
  struct Rect {
    const char *key;
    const char *size_key;
    int32_t x, y, width, height;
  } rects[] = {
      {"bounds", "size", display->x, display->y, display->width, display->height},
      {"workArea", "workAreaSize", display->work_x, display->work_y, display->work_width,
       display->work_height},
  };
  // Each rectangle is written twice: in full under its key, then its width and height alone under
  // the size key.
  for (const Rect &rect : rects) {
    ok = ok && Dictionary_AddDictionary(dict, rect.key, &child, nullptr) &&
         Dictionary_AddInt64(child, "x", rect.x, nullptr) &&
         Dictionary_AddInt64(child, "y", rect.y, nullptr) &&
         Dictionary_AddInt64(child, "width", rect.width, nullptr) &&
         Dictionary_AddInt64(child, "height", rect.height, nullptr);
    ok = ok && Dictionary_AddDictionary(dict, rect.size_key, &child, nullptr) &&
         Dictionary_AddInt64(child, "width", rect.width, nullptr) &&
         Dictionary_AddInt64(child, "height", rect.height, nullptr);
  }
  return ok;
}
