// The skinned window's toolkit side (see skin/linux/skinwindow-gtk.h).
#include "skin/linux/skinwindow-gtk.h"

#include <gtk/gtk.h>

#include <string>

#include "core/core.h"
#include "skin/skinwindow.h"

static const char kModule[] = "skin/linux/skinwindow-gtk";

namespace {

const char kWindowKey[] = "SkinWindowHandle";
const char kSignalsKey[] = "kvt-skinwindow-signals";

GtkWidget *WidgetOf(NativeUIWindow handle) {
  return (handle != nullptr && GTK_IS_WINDOW(handle)) ? GTK_WIDGET(handle) : nullptr;
}

std::string TimerKey(uint32_t id) { return "kvt-skinwindow-timer-" + std::to_string(id); }

intptr_t Send(GtkWidget *widget, uint32_t message, uintptr_t wparam) {
  if (SkinWindowGtk_Find(widget) == nullptr) return 0;
  return SkinWindow_WindowProc(widget, message, wparam, 0);
}

void OnDestroy(GtkWidget *widget, gpointer) {
  SkinWindow *window = SkinWindowGtk_Find(widget);
  if (window == nullptr) return;
  SkinWindow_WindowProc(widget, SKINWINDOW_WM_DESTROY, 0, 0);
  // The toolkit frees the window now; the object keeps no handle to it.
  SkinWindowGtk_Detach(widget);
  if (window->hwnd == widget) window->hwnd = nullptr;
  if (window->input_window == widget) window->input_window = nullptr;
}

gboolean OnConfigure(GtkWidget *widget, GdkEventConfigure *event, gpointer) {
  SkinWindow *window = SkinWindowGtk_Find(widget);
  if (window != nullptr)
    SkinWindow_OnConfigure(window, event->x, event->y, event->width, event->height);
  return FALSE;
}

gboolean OnMap(GtkWidget *widget, GdkEvent *, gpointer) {
  SkinWindow *window = SkinWindowGtk_Find(widget);
  if (window != nullptr) SkinWindow_OnVisibility(window, true);
  return FALSE;
}

gboolean OnUnmap(GtkWidget *widget, GdkEvent *, gpointer) {
  SkinWindow *window = SkinWindowGtk_Find(widget);
  if (window != nullptr) SkinWindow_OnVisibility(window, false);
  return FALSE;
}

gboolean OnWindowState(GtkWidget *widget, GdkEventWindowState *event, gpointer) {
  SkinWindow *window = SkinWindowGtk_Find(widget);
  if (window != nullptr)
    SkinWindow_OnWindowState(window, (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0,
                             (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  return FALSE;
}

bool IsIconified(GtkWidget *widget) {
  GdkWindow *gdk_window = gtk_widget_get_window(widget);
  return gdk_window != nullptr &&
         (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

gboolean OnFocusIn(GtkWidget *widget, GdkEvent *, gpointer) {
  Send(widget, SKINWINDOW_WM_ACTIVATE, 1 | (IsIconified(widget) ? 0x10000u : 0u));
  return FALSE;
}

gboolean OnFocusOut(GtkWidget *widget, GdkEvent *, gpointer) {
  Send(widget, SKINWINDOW_WM_ACTIVATE, 0);
  return FALSE;
}

// The frame of a borderless window is ours: a press on its border starts
// the window manager's resize from that side (the toolkit emulates it when
// no manager runs).
gboolean OnButtonPress(GtkWidget *widget, GdkEventButton *event, gpointer) {
  SkinWindow *window = SkinWindowGtk_Find(widget);
  if (window == nullptr || !window->borderless || event->button != 1 ||
      event->type != GDK_BUTTON_PRESS || !gtk_window_get_resizable(GTK_WINDOW(widget)))
    return FALSE;
  const int32_t scale = SkinWindowGtk_GetScale(widget);
  const int32_t width = gtk_widget_get_allocated_width(widget) * scale;
  const int32_t height = gtk_widget_get_allocated_height(widget) * scale;
  const int32_t hit = SkinWindow_HitTest(width, height, SKINWINDOW_BORDER * scale,
                                         static_cast<int32_t>(event->x * scale),
                                         static_cast<int32_t>(event->y * scale));
  GdkWindowEdge edge;
  switch (hit) {
  case SKINWINDOW_HT_LEFT: edge = GDK_WINDOW_EDGE_WEST; break;
  case SKINWINDOW_HT_RIGHT: edge = GDK_WINDOW_EDGE_EAST; break;
  case SKINWINDOW_HT_TOP: edge = GDK_WINDOW_EDGE_NORTH; break;
  case SKINWINDOW_HT_BOTTOM: edge = GDK_WINDOW_EDGE_SOUTH; break;
  default: return FALSE;
  }
  gtk_window_begin_resize_drag(GTK_WINDOW(widget), edge, static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                               event->time);
  return TRUE;
}

// While a script moves or sizes the window, the pointer drives it; the
// left button's release ends the mode.
gboolean OnMotion(GtkWidget *widget, GdkEventMotion *, gpointer) {
  SkinWindow *window = SkinWindowGtk_Find(widget);
  if (window == nullptr) return FALSE;
  if (window->is_moving) SkinWindow_Moving(window);
  else if (window->is_sizing) SkinWindow_Sizing(window);
  return window->is_moving || window->is_sizing;
}

gboolean OnButtonRelease(GtkWidget *widget, GdkEventButton *event, gpointer) {
  SkinWindow *window = SkinWindowGtk_Find(widget);
  if (window == nullptr || event->button != 1 || !(window->is_moving || window->is_sizing))
    return FALSE;
  SkinWindow_CaptureLost(window);
  return TRUE;
}

gboolean OnGrabBroken(GtkWidget *widget, GdkEvent *, gpointer) {
  SkinWindow *window = SkinWindowGtk_Find(widget);
  if (window != nullptr && (window->is_moving || window->is_sizing)) SkinWindow_CaptureLost(window);
  return FALSE;
}

// A new scale (GDK_SCALE, or the desktop's setting changing) is a new DPI.
void OnScaleFactor(GObject *object, GParamSpec *, gpointer) {
  SkinWindow *window = SkinWindowGtk_Find(object);
  NativeUIDisplay display;
  if (window != nullptr && NativeUI_GetDisplayInfo(object, &display))
    SkinWindow_OnDpiChanged(window, display.dpi_x);
}

struct PostedMessage {
  GtkWidget *widget; // one reference, so the handle stays a valid object
  uint32_t message;
  uintptr_t wparam;
};

gboolean RunPosted(gpointer data) {
  auto *posted = static_cast<PostedMessage *>(data);
  Send(posted->widget, posted->message, posted->wparam);
  g_object_unref(posted->widget);
  delete posted;
  return G_SOURCE_REMOVE;
}

struct Timer {
  GtkWidget *widget; // not counted: the timer goes with the widget's data
  uint32_t id;
  guint source;
};

gboolean RunTimer(gpointer data) {
  auto *timer = static_cast<Timer *>(data);
  Send(timer->widget, SKINWINDOW_WM_TIMER, timer->id);
  return G_SOURCE_CONTINUE;
}

void FreeTimer(gpointer data) {
  auto *timer = static_cast<Timer *>(data);
  g_source_remove(timer->source);
  delete timer;
}

} // namespace

void SkinWindowGtk_Attach(NativeUIWindow handle, SkinWindow *window) {
  GtkWidget *widget = WidgetOf(handle);
  if (widget == nullptr) return;
  g_object_set_data(G_OBJECT(widget), kWindowKey, window);
  if (g_object_get_data(G_OBJECT(widget), kSignalsKey) != nullptr) return;
  g_object_set_data(G_OBJECT(widget), kSignalsKey, GINT_TO_POINTER(1));
  gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                    GDK_POINTER_MOTION_MASK | GDK_STRUCTURE_MASK |
                                    GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(widget, "destroy", G_CALLBACK(OnDestroy), nullptr);
  g_signal_connect(widget, "configure-event", G_CALLBACK(OnConfigure), nullptr);
  g_signal_connect(widget, "map-event", G_CALLBACK(OnMap), nullptr);
  g_signal_connect(widget, "unmap-event", G_CALLBACK(OnUnmap), nullptr);
  g_signal_connect(widget, "window-state-event", G_CALLBACK(OnWindowState), nullptr);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(OnFocusIn), nullptr);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(OnFocusOut), nullptr);
  g_signal_connect(widget, "button-press-event", G_CALLBACK(OnButtonPress), nullptr);
  g_signal_connect(widget, "motion-notify-event", G_CALLBACK(OnMotion), nullptr);
  g_signal_connect(widget, "button-release-event", G_CALLBACK(OnButtonRelease), nullptr);
  g_signal_connect(widget, "grab-broken-event", G_CALLBACK(OnGrabBroken), nullptr);
  g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(OnScaleFactor), nullptr);
}

void SkinWindowGtk_Detach(NativeUIWindow handle) {
  GtkWidget *widget = WidgetOf(handle);
  if (widget == nullptr) return;
  g_object_set_data(G_OBJECT(widget), kWindowKey, nullptr);
  SkinWindowGtk_KillTimer(handle, SKINWINDOW_TIMER_CLOSE_RETRY);
}

SkinWindow *SkinWindowGtk_Find(NativeUIWindow handle) {
  GtkWidget *widget = WidgetOf(handle);
  return widget != nullptr ? static_cast<SkinWindow *>(g_object_get_data(G_OBJECT(widget), kWindowKey))
                           : nullptr;
}

bool SkinWindowGtk_PostMessage(NativeUIWindow handle, uint32_t message, uintptr_t wparam) {
  GtkWidget *widget = WidgetOf(handle);
  if (widget == nullptr) return false;
  g_object_ref(widget);
  g_idle_add(RunPosted, new PostedMessage{widget, message, wparam});
  return true;
}

void SkinWindowGtk_SetTimer(NativeUIWindow handle, uint32_t id, uint32_t period_ms) {
  GtkWidget *widget = WidgetOf(handle);
  if (widget == nullptr) return;
  auto *timer = new Timer{widget, id, 0};
  timer->source = g_timeout_add(period_ms, RunTimer, timer);
  // Replacing the data frees the timer set before.
  g_object_set_data_full(G_OBJECT(widget), TimerKey(id).c_str(), timer, FreeTimer);
}

void SkinWindowGtk_KillTimer(NativeUIWindow handle, uint32_t id) {
  GtkWidget *widget = WidgetOf(handle);
  if (widget != nullptr) g_object_set_data(G_OBJECT(widget), TimerKey(id).c_str(), nullptr);
}

bool SkinWindowGtk_HasTimer(NativeUIWindow handle, uint32_t id) {
  GtkWidget *widget = WidgetOf(handle);
  return widget != nullptr && g_object_get_data(G_OBJECT(widget), TimerKey(id).c_str()) != nullptr;
}

void SkinWindowGtk_DestroyWindow(NativeUIWindow handle) {
  GtkWidget *widget = WidgetOf(handle);
  if (widget != nullptr) gtk_widget_destroy(widget);
}

void SkinWindowGtk_SetFunctions(NativeUIWindow handle, bool can_move, bool can_minimize,
                                bool can_maximize) {
  GtkWidget *widget = WidgetOf(handle);
  GdkWindow *gdk_window = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (gdk_window == nullptr) return;
  // Listed one by one: GDK_FUNC_ALL would turn the list into exclusions.
  int functions = GDK_FUNC_RESIZE | GDK_FUNC_CLOSE;
  if (can_move) functions |= GDK_FUNC_MOVE;
  if (can_minimize) functions |= GDK_FUNC_MINIMIZE;
  if (can_maximize) functions |= GDK_FUNC_MAXIMIZE;
  gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(functions));
}

int32_t SkinWindowGtk_GetScale(NativeUIWindow handle) {
  GtkWidget *widget = WidgetOf(handle);
  int32_t scale = widget != nullptr ? gtk_widget_get_scale_factor(widget) : 1;
  return scale > 0 ? scale : 1;
}

bool SkinWindowGtk_GetPointer(NativeUIWindow handle, int32_t *screen_x, int32_t *screen_y,
                              int32_t *client_x, int32_t *client_y) {
  GtkWidget *widget = WidgetOf(handle);
  GdkWindow *gdk_window = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  GdkDisplay *display = gdk_display_get_default();
  GdkSeat *seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice *pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (gdk_window == nullptr || pointer == nullptr) return false;
  gint x = 0, y = 0, origin_x = 0, origin_y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gdk_window_get_origin(gdk_window, &origin_x, &origin_y);
  *screen_x = x;
  *screen_y = y;
  *client_x = x - origin_x;
  *client_y = y - origin_y;
  return true;
}

bool SkinWindowGtk_GrabPointer(NativeUIWindow handle) {
  GtkWidget *widget = WidgetOf(handle);
  GdkWindow *gdk_window = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  GdkDisplay *display = gdk_display_get_default();
  GdkSeat *seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  if (gdk_window == nullptr || seat == nullptr || !gtk_widget_get_visible(widget)) return false;
  return gdk_seat_grab(seat, gdk_window, GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr,
                       nullptr, nullptr, nullptr) == GDK_GRAB_SUCCESS;
}

void SkinWindowGtk_UngrabPointer(NativeUIWindow handle) {
  GdkDisplay *display = gdk_display_get_default();
  GdkSeat *seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  if (WidgetOf(handle) != nullptr && seat != nullptr) gdk_seat_ungrab(seat);
}

void SkinWindowGtk_SetMinSize(NativeUIWindow handle, int32_t width, int32_t height) {
  GtkWidget *widget = WidgetOf(handle);
  if (widget == nullptr) return;
  GdkGeometry geometry{};
  geometry.min_width = width;
  geometry.min_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &geometry, GDK_HINT_MIN_SIZE);
}
