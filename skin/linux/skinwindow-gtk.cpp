// The skinned window's toolkit side (see skin/linux/skinwindow-gtk.h).
#include "skin/linux/skinwindow-gtk.h"

#include <gtk/gtk.h>

#include <string>

#include "core/core.h"
#include "core/linux/platform-webkit.h"
#include "skin/skinwindow.h"

// Connects a GTK window to its SkinWindow object. Signal handlers turn GDK events into window
// messages, input records or direct SkinWindow calls, while the SkinWindowGtk_ functions act on
// the toolkit window in the other direction. The link is a pointer kept as object data on the
// widget; handlers look it up at each event, so a detached window gets nothing more. Timers, the
// power subscription and a pending show are object data of the same widget, and clearing an entry
// cancels it. A show may wait for a picture of the page, with a timeout to bound the wait.
static const char kModule[] = "skin/linux/skinwindow-gtk";

namespace {

const char kWindowKey[] = "SkinWindowHandle";
const char kSignalsKey[] = "kvt-skinwindow-signals";

// Null and objects other than a GtkWindow give nullptr. The check reads the object's type, so the
// handle must still point to a live object.
GtkWidget *WidgetOf(NativeUIWindow handle) {
  return (handle != nullptr && GTK_IS_WINDOW(handle)) ? GTK_WIDGET(handle) : nullptr;
}

// One entry per id on each widget: id 3 is kept under "kvt-skinwindow-timer-3".
std::string TimerKey(uint32_t id) { return "kvt-skinwindow-timer-" + std::to_string(id); }

// Without an attached object the message is dropped and the answer is 0, which lets late timers
// and posted messages run out quietly.
intptr_t Send(GtkWidget *widget, uint32_t message, uintptr_t wparam) {
  if (SkinWindowGtk_Find(widget) == nullptr) return 0;
  return SkinWindow_WindowProc(widget, message, wparam, 0);
}

void OnDestroy(GtkWidget *widget, gpointer) {
  SkinWindow *window = SkinWindowGtk_Find(widget);
  // After a first "destroy" the link is gone, so a repeated one ends here.
  if (window == nullptr) return;
  // Sent while the link still stands, so the procedure can find its object. The object is used
  // again below and must outlive this call.
  SkinWindow_WindowProc(widget, SKINWINDOW_WM_DESTROY, 0, 0);
  // The toolkit frees the window now; the object keeps no handle to it.
  SkinWindowGtk_Detach(widget);
  // The two handles may name different windows; only one that names this widget is cleared.
  if (window->hwnd == widget) window->hwnd = nullptr;
  if (window->input_window == widget) window->input_window = nullptr;
}

gboolean OnConfigure(GtkWidget *widget, GdkEventConfigure *event, gpointer) {
  SkinWindow *window = SkinWindowGtk_Find(widget);
  if (window != nullptr)
    SkinWindow_OnConfigure(window, event->x, event->y, event->width, event->height);
  // FALSE lets the toolkit's own handling go on. The position and size above are passed in the
  // event's units, without the scale that Forward applies.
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
  // The new state is complete, not a difference, so both flags are given each time.
  if (window != nullptr)
    SkinWindow_OnWindowState(window, (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0,
                             (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  return FALSE;
}

// A widget that is not realised has no GDK window and counts as not iconified.
bool IsIconified(GtkWidget *widget) {
  GdkWindow *gdk_window = gtk_widget_get_window(widget);
  return gdk_window != nullptr &&
         (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

void ForwardFocus(GtkWidget *widget, bool gained);

gboolean OnFocusIn(GtkWidget *widget, GdkEvent *, gpointer) {
  // The low word 1 means activated and bit 16 tells that the window is iconified, so focus on an
  // iconified window gives 0x10001.
  Send(widget, SKINWINDOW_WM_ACTIVATE, 1 | (IsIconified(widget) ? 0x10000u : 0u));
  // ForwardFocus looks the object up again, since handling the activation may have detached it.
  ForwardFocus(widget, true);
  return FALSE;
}

gboolean OnFocusOut(GtkWidget *widget, GdkEvent *, gpointer) {
  Send(widget, SKINWINDOW_WM_ACTIVATE, 0);
  ForwardFocus(widget, false);
  return FALSE;
}

// An engine with a view of its own takes its input there; only an offscreen
// engine (no child in the window) gets the events forwarded.
bool ForwardsInput(GtkWidget *widget) { return gtk_bin_get_child(GTK_BIN(widget)) == nullptr; }

// At most one button is reported, left before middle before right, while keys add up: left, right
// and Shift together give LBUTTON | SHIFT.
int32_t ModifiersOf(guint state) {
  int32_t modifiers = 0;
  if (state & GDK_BUTTON1_MASK) modifiers = SKINWINDOW_MOD_LBUTTON;
  else if (state & GDK_BUTTON2_MASK) modifiers = SKINWINDOW_MOD_MBUTTON;
  else if (state & GDK_BUTTON3_MASK) modifiers = SKINWINDOW_MOD_RBUTTON;
  if (state & GDK_SHIFT_MASK) modifiers |= SKINWINDOW_MOD_SHIFT;
  if (state & GDK_MOD1_MASK) modifiers |= SKINWINDOW_MOD_ALT;
  if (state & GDK_CONTROL_MASK) modifiers |= SKINWINDOW_MOD_CTRL;
  return modifiers;
}

// A press's state is from before it; the pressed button counts as held.
guint WithButton(guint state, guint button) {
  switch (button) {
  case 1: return state | GDK_BUTTON1_MASK;
  case 2: return state | GDK_BUTTON2_MASK;
  case 3: return state | GDK_BUTTON3_MASK;
  default: return state;
  }
}

// Fills in the position and delivers the input; false means that nobody took it, and handlers
// return that to GTK so the event travels on.
bool Forward(GtkWidget *widget, SkinWindowInput *input, double x, double y) {
  SkinWindow *window = SkinWindowGtk_Find(widget);
  if (window == nullptr || !ForwardsInput(widget)) return false;
  const int32_t scale = SkinWindowGtk_GetScale(widget);
  // Event positions are in logical pixels, the input's in device pixels. Scaling before the cast
  // keeps fractions: 10.5 at scale 2 becomes 21.
  input->x = static_cast<int32_t>(x * scale);
  input->y = static_cast<int32_t>(y * scale);
  SkinWindow_OnInput(window, input);
  return true;
}

// Gives 0 for buttons beyond the third, which callers take as nothing to send.
uint32_t ButtonMessage(guint button, bool down) {
  switch (button) {
  case 1: return down ? SKINWINDOW_WM_LBUTTONDOWN : SKINWINDOW_WM_LBUTTONUP;
  case 2: return down ? SKINWINDOW_WM_MBUTTONDOWN : SKINWINDOW_WM_MBUTTONUP;
  case 3: return down ? SKINWINDOW_WM_RBUTTONDOWN : SKINWINDOW_WM_RBUTTONUP;
  default: return 0;
  }
}

gboolean OnKey(GtkWidget *widget, GdkEventKey *event, gpointer) {
  SkinWindow *window = SkinWindowGtk_Find(widget);
  // With a view in the window, FALSE leaves the key to GTK, which passes it to the focused child.
  if (window == nullptr || !ForwardsInput(widget)) return FALSE;
  const bool down = event->type == GDK_KEY_PRESS;
  SkinWindowInput input{};
  input.message = down ? SKINWINDOW_WM_KEYDOWN : SKINWINDOW_WM_KEYUP;
  input.virtual_key = SkinWindowGtk_VirtualKey(event->keyval, &input.extended);
  input.modifiers = ModifiersOf(event->state);
  // A key without a virtual key sends no key message, but it may still yield a character below.
  if (input.virtual_key != 0) SkinWindow_OnInput(window, &input);
  // TRUE keeps GTK's own key handling, such as moving the focus, from running as well.
  if (!down) return TRUE;
  // The character message that follows a key-down.
  input.character = SkinWindowGtk_KeyCharacter(event->keyval, (event->state & GDK_CONTROL_MASK) != 0,
                                               (event->state & GDK_MOD1_MASK) != 0);
  // Handling the key-down may have detached or destroyed the window, so the object is looked up
  // again before it is used.
  if (input.character == 0 || SkinWindowGtk_Find(widget) != window) return TRUE;
  // The record is reused, so the character message carries the same virtual key and modifiers as
  // the key-down.
  input.message = SKINWINDOW_WM_CHAR;
  SkinWindow_OnInput(window, &input);
  return TRUE;
}

gboolean OnScroll(GtkWidget *widget, GdkEventScroll *event, gpointer) {
  SkinWindowInput input{};
  input.message = SKINWINDOW_WM_MOUSEWHEEL;
  double dx = 0, dy = 0;
  // One wheel step is 120, positive for up. Smooth scrolling has the opposite sign and fractions:
  // a dy of 0.5 gives -60. Sideways steps are left to GTK.
  switch (event->direction) {
  case GDK_SCROLL_UP: input.button_or_delta = 120; break;
  case GDK_SCROLL_DOWN: input.button_or_delta = -120; break;
  case GDK_SCROLL_SMOOTH:
    gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent *>(event), &dx, &dy);
    input.button_or_delta = static_cast<int32_t>(-dy * 120);
    break;
  default: return FALSE;
  }
  input.modifiers = ModifiersOf(event->state);
  return Forward(widget, &input, event->x, event->y);
}

gboolean OnLeave(GtkWidget *widget, GdkEventCrossing *event, gpointer) {
  // Crossings into our own child windows or grabs are not leaves.
  if (event->mode != GDK_CROSSING_NORMAL || event->detail == GDK_NOTIFY_INFERIOR) return FALSE;
  SkinWindowInput input{};
  input.message = SKINWINDOW_WM_MOUSELEAVE;
  input.modifiers = ModifiersOf(event->state);
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  // Compared in logical pixels, before Forward scales: in a window 800 wide, x = 799 is inside and
  // 800 is outside.
  input.outside = event->x < 0 || event->y < 0 || event->x >= width || event->y >= height;
  return Forward(widget, &input, event->x, event->y);
}

gboolean OnDraw(GtkWidget *widget, cairo_t *cr, gpointer) {
  SkinWindow *window = SkinWindowGtk_Find(widget);
  // Without a frame to paint, or with a child view, GTK's default drawing has to run.
  if (window == nullptr || window->back_buffer == nullptr || !ForwardsInput(widget)) return FALSE;
  SkinWindow_PaintLayered(window, cr);
  return TRUE;
}

void ForwardFocus(GtkWidget *widget, bool gained) {
  SkinWindow *window = SkinWindowGtk_Find(widget);
  if (window == nullptr || !ForwardsInput(widget)) return;
  SkinWindowInput input{};
  input.message = gained ? SKINWINDOW_WM_SETFOCUS : SKINWINDOW_WM_KILLFOCUS;
  SkinWindow_OnInput(window, &input);
}

// logind tells before the system sleeps (true) and after it woke (false).
void OnPrepareForSleep(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                       const gchar *, GVariant *parameters, gpointer widget) {
  gboolean sleeping = FALSE;
  // g_variant_get needs a value of the matching type, so a signal of another shape is dropped
  // first.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  g_variant_get(parameters, "(b)", &sleeping);
  SkinWindow *window = SkinWindowGtk_Find(widget);
  if (window != nullptr)
    SkinWindow_WindowProc(widget, SKINWINDOW_WM_POWERBROADCAST,
                          sleeping ? SKINWINDOW_PBT_SUSPEND : SKINWINDOW_PBT_RESUME, 0);
}

// Owns one reference to the bus. The subscription number means something on that connection alone,
// so the two are kept together.
struct PowerWatch {
  GDBusConnection *bus;
  guint subscription;
};

const char kPowerKey[] = "kvt-skinwindow-power";

void FreePowerWatch(gpointer data) {
  auto *watch = static_cast<PowerWatch *>(data);
  // Unsubscribing needs the connection, so it comes before the reference is given up.
  g_dbus_connection_signal_unsubscribe(watch->bus, watch->subscription);
  g_object_unref(watch->bus);
  delete watch;
}

// Without a system bus the window only misses the power events.
void WatchPower(GtkWidget *widget) {
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    KVT_LOG(LOG_DEBUG, 0, "No system bus: sleep and wake are not reported (%s)",
            error != nullptr ? error->message : "");
    g_clear_error(&error);
    return;
  }
  // A shared bus connection ends the process by default when the bus goes away; losing sleep
  // messages must not do that.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  auto *watch = new PowerWatch{bus, 0};
  watch->subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
      "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnPrepareForSleep, widget,
      nullptr);
  // The subscription holds the widget uncounted. As data of the widget, the watch is freed at the
  // latest together with it, and earlier when SkinWindowGtk_Detach clears the key.
  g_object_set_data_full(G_OBJECT(widget), kPowerKey, watch, FreePowerWatch);
}

// The frame of a borderless window is ours: a press on its border starts
// the window manager's resize from that side (the toolkit emulates it when
// no manager runs).
bool BeginEdgeResize(GtkWidget *widget, GdkEventButton *event) {
  SkinWindow *window = SkinWindowGtk_Find(widget);
  // GDK reports double and triple clicks as events of their own type; only a plain left press
  // starts a resize.
  if (window == nullptr || !window->borderless || event->button != 1 ||
      event->type != GDK_BUTTON_PRESS || !gtk_window_get_resizable(GTK_WINDOW(widget)))
    return false;
  // The hit test works in device pixels, so size, border and pointer are all scaled: 800 wide at
  // scale 2 is tested as 1600 with a border twice as thick.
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
  // Any other hit is no side of the frame, and the press goes on as ordinary input.
  default: return false;
  }
  // GTK takes the root position in its own logical pixels, so these stay unscaled.
  gtk_window_begin_resize_drag(GTK_WINDOW(widget), edge, static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                               event->time);
  return true;
}

gboolean OnButtonPress(GtkWidget *widget, GdkEventButton *event, gpointer) {
  // The frame comes first: a press that starts a resize is not seen by the page.
  if (BeginEdgeResize(widget, event)) return TRUE;
  SkinWindowInput input{};
  // Double and triple click events give 0 here. GDK sends a plain press for each click besides
  // them, so no press is lost.
  input.message = event->type == GDK_BUTTON_PRESS ? ButtonMessage(event->button, true) : 0;
  if (input.message == 0) return FALSE;
  // A left press with nothing held before arrives with an empty state; WithButton makes it report
  // LBUTTON.
  input.modifiers = ModifiersOf(WithButton(event->state, event->button));
  return Forward(widget, &input, event->x, event->y);
}

// While a script moves or sizes the window, the pointer drives it; the
// left button's release ends the mode.
gboolean OnMotion(GtkWidget *widget, GdkEventMotion *event, gpointer) {
  SkinWindow *window = SkinWindowGtk_Find(widget);
  if (window == nullptr) return FALSE;
  SkinWindowInput input{};
  input.message = SKINWINDOW_WM_MOUSEMOVE;
  input.modifiers = ModifiersOf(event->state);
  // The forwarded move drives the move and size modes itself.
  if (Forward(widget, &input, event->x, event->y)) return TRUE;
  // Reached when the window has a child view, whose events are not forwarded.
  if (window->is_moving) SkinWindow_Moving(window);
  else if (window->is_sizing) SkinWindow_Sizing(window);
  // Read again after the step, which may have ended the mode.
  return window->is_moving || window->is_sizing;
}

gboolean OnButtonRelease(GtkWidget *widget, GdkEventButton *event, gpointer) {
  SkinWindowInput input{};
  input.message = ButtonMessage(event->button, false);
  input.modifiers = ModifiersOf(event->state);
  if (input.message != 0 && Forward(widget, &input, event->x, event->y)) return TRUE;
  SkinWindow *window = SkinWindowGtk_Find(widget);
  // Here a view has the input, so a release matters only if it is the left button ending a move or
  // size.
  if (window == nullptr || event->button != 1 || !(window->is_moving || window->is_sizing))
    return FALSE;
  SkinWindow_CaptureLost(window);
  return TRUE;
}

gboolean OnGrabBroken(GtkWidget *widget, GdkEvent *, gpointer) {
  SkinWindow *window = SkinWindowGtk_Find(widget);
  // The release will no longer arrive here once the grab is lost, so the mode ends now; otherwise
  // the window would go on following the pointer.
  if (window != nullptr && (window->is_moving || window->is_sizing)) SkinWindow_CaptureLost(window);
  return FALSE;
}

// A new scale (GDK_SCALE, or the desktop's setting changing) is a new DPI.
void OnScaleFactor(GObject *object, GParamSpec *, gpointer) {
  SkinWindow *window = SkinWindowGtk_Find(object);
  NativeUIDisplay display;
  // No change is reported if the display cannot be read, since dpi_x would then hold nothing
  // usable.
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
  // Send looks the object up now, not at posting time, so a message for a window detached
  // meanwhile is dropped.
  Send(posted->widget, posted->message, posted->wparam);
  // Gives back the reference taken in SkinWindowGtk_PostMessage; the widget may be freed here.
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
  // The handler may kill or replace this very timer, which frees the record, so nothing after this
  // call may read it.
  Send(timer->widget, SKINWINDOW_WM_TIMER, timer->id);
  // GLib ignores this answer for a source that was removed during its own callback.
  return G_SOURCE_CONTINUE;
}

void FreeTimer(gpointer data) {
  auto *timer = static_cast<Timer *>(data);
  // RunTimer does not end its source by itself, so the number is still valid here.
  g_source_remove(timer->source);
  delete timer;
}

} // namespace

void SkinWindowGtk_Attach(NativeUIWindow handle, SkinWindow *window) {
  GtkWidget *widget = WidgetOf(handle);
  if (widget == nullptr) return;
  // The widget does not own the object; the pointer has to be cleared through SkinWindowGtk_Detach
  // before the object goes.
  g_object_set_data(G_OBJECT(widget), kWindowKey, window);
  // The mark outlives a detach. A widget attached again takes the new object, and the handlers
  // already connected find it through the key instead of being connected twice.
  if (g_object_get_data(G_OBJECT(widget), kSignalsKey) != nullptr) return;
  g_object_set_data(G_OBJECT(widget), kSignalsKey, GINT_TO_POINTER(1));
  // GDK delivers only the events a window has asked for, so a handler added below may need its
  // mask here.
  gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                    GDK_POINTER_MOTION_MASK | GDK_STRUCTURE_MASK |
                                    GDK_FOCUS_CHANGE_MASK | GDK_KEY_PRESS_MASK |
                                    GDK_KEY_RELEASE_MASK | GDK_SCROLL_MASK |
                                    GDK_LEAVE_NOTIFY_MASK);
  // The handlers get no user data: they find the object through the widget, so none of them can
  // hold a stale pointer to it.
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
  // One handler serves both signals and tells them apart by the event's type.
  g_signal_connect(widget, "key-press-event", G_CALLBACK(OnKey), nullptr);
  g_signal_connect(widget, "key-release-event", G_CALLBACK(OnKey), nullptr);
  g_signal_connect(widget, "scroll-event", G_CALLBACK(OnScroll), nullptr);
  g_signal_connect(widget, "leave-notify-event", G_CALLBACK(OnLeave), nullptr);
  g_signal_connect(widget, "draw", G_CALLBACK(OnDraw), nullptr);
  WatchPower(widget);
}

void SkinWindowGtk_Detach(NativeUIWindow handle) {
  GtkWidget *widget = WidgetOf(handle);
  if (widget == nullptr) return;
  // The link goes first, so nothing that runs from here on reaches the object. Timers with other
  // ids keep running until killed or freed with the widget, but Send drops their messages.
  g_object_set_data(G_OBJECT(widget), kWindowKey, nullptr);
  SkinWindowGtk_KillTimer(handle, SKINWINDOW_TIMER_CLOSE_RETRY);
  // Clearing the entry runs FreePowerWatch, which ends the subscription.
  g_object_set_data(G_OBJECT(widget), kPowerKey, nullptr);
}

SkinWindow *SkinWindowGtk_Find(NativeUIWindow handle) {
  GtkWidget *widget = WidgetOf(handle);
  return widget != nullptr ? static_cast<SkinWindow *>(g_object_get_data(G_OBJECT(widget), kWindowKey))
                           : nullptr;
}

bool SkinWindowGtk_PostMessage(NativeUIWindow handle, uint32_t message, uintptr_t wparam) {
  GtkWidget *widget = WidgetOf(handle);
  if (widget == nullptr) return false;
  // Keeps the widget alive until RunPosted has run, even if the window is destroyed in between.
  g_object_ref(widget);
  // Runs from the main loop, so a handler may post without re-entering the window procedure. Idle
  // priority is below that of events and redraws, which go first.
  g_idle_add(RunPosted, new PostedMessage{widget, message, wparam});
  // True means queued: the message may still be dropped when its turn comes.
  return true;
}

void SkinWindowGtk_SetTimer(NativeUIWindow handle, uint32_t id, uint32_t period_ms) {
  GtkWidget *widget = WidgetOf(handle);
  if (widget == nullptr) return;
  auto *timer = new Timer{widget, id, 0};
  // The source number arrives only after the record was handed over. That is in time as long as
  // this runs on the main loop's thread, where the timer cannot fire before the function returns.
  timer->source = g_timeout_add(period_ms, RunTimer, timer);
  // Replacing the data frees the timer set before.
  g_object_set_data_full(G_OBJECT(widget), TimerKey(id).c_str(), timer, FreeTimer);
}

void SkinWindowGtk_KillTimer(NativeUIWindow handle, uint32_t id) {
  GtkWidget *widget = WidgetOf(handle);
  // Clearing the entry runs FreeTimer, which removes the source. An id that was not set does
  // nothing.
  if (widget != nullptr) g_object_set_data(G_OBJECT(widget), TimerKey(id).c_str(), nullptr);
}

bool SkinWindowGtk_HasTimer(NativeUIWindow handle, uint32_t id) {
  GtkWidget *widget = WidgetOf(handle);
  return widget != nullptr && g_object_get_data(G_OBJECT(widget), TimerKey(id).c_str()) != nullptr;
}

uint32_t SkinWindowGtk_GetTimerSource(NativeUIWindow handle, uint32_t id) {
  GtkWidget *widget = WidgetOf(handle);
  if (widget == nullptr) return 0;
  auto *timer = static_cast<Timer *>(g_object_get_data(G_OBJECT(widget), TimerKey(id).c_str()));
  // GLib numbers its sources from 1, so 0 stands for no timer.
  return timer != nullptr ? timer->source : 0;
}

void SkinWindowGtk_DestroyWindow(NativeUIWindow handle) {
  GtkWidget *widget = WidgetOf(handle);
  // "destroy" is emitted before this returns, so OnDestroy has already detached the object and
  // cleared its handles to this widget.
  if (widget != nullptr) gtk_widget_destroy(widget);
}

void SkinWindowGtk_SetFunctions(NativeUIWindow handle, bool can_move, bool can_minimize,
                                bool can_maximize) {
  GtkWidget *widget = WidgetOf(handle);
  GdkWindow *gdk_window = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  // The functions belong to the GDK window, so there is nothing to set before the widget is
  // realised. SkinWindowGtk_UseAlphaVisual calls again after making that window anew.
  if (gdk_window == nullptr) return;
  // Listed one by one: GDK_FUNC_ALL would turn the list into exclusions.
  // A window of fixed size offers neither resizing nor maximising: its size
  // hints forbid both, and a manager would otherwise draw a maximise button
  // that does nothing.
  bool resizable = GTK_IS_WINDOW(widget) && gtk_window_get_resizable(GTK_WINDOW(widget));
  // Closing is offered in every case. A movable window of fixed size ends up with CLOSE | MOVE
  // even if can_maximize is true.
  int functions = GDK_FUNC_CLOSE;
  if (resizable) functions |= GDK_FUNC_RESIZE;
  if (can_move) functions |= GDK_FUNC_MOVE;
  if (can_minimize) functions |= GDK_FUNC_MINIMIZE;
  if (can_maximize && resizable) functions |= GDK_FUNC_MAXIMIZE;
  gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(functions));
}

int32_t SkinWindowGtk_GetScale(NativeUIWindow handle) {
  GtkWidget *widget = WidgetOf(handle);
  int32_t scale = widget != nullptr ? gtk_widget_get_scale_factor(widget) : 1;
  // At least 1, so callers can multiply by it without a check.
  return scale > 0 ? scale : 1;
}

bool SkinWindowGtk_GetPointer(NativeUIWindow handle, int32_t *screen_x, int32_t *screen_y,
                              int32_t *client_x, int32_t *client_y) {
  GtkWidget *widget = WidgetOf(handle);
  GdkWindow *gdk_window = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  GdkDisplay *display = gdk_display_get_default();
  GdkSeat *seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice *pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  // On failure the four outputs are left untouched.
  if (gdk_window == nullptr || pointer == nullptr) return false;
  gint x = 0, y = 0, origin_x = 0, origin_y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The client position is the pointer minus the window's origin, in logical pixels: pointer (500,
  // 300) and origin (420, 260) give (80, 40).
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
  // A window that is not on screen cannot hold a grab.
  if (gdk_window == nullptr || seat == nullptr || !gtk_widget_get_visible(widget)) return false;
  // With owner events FALSE, pointer events are reported to this window even when the pointer is
  // over a child view or outside the window.
  return gdk_seat_grab(seat, gdk_window, GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr,
                       nullptr, nullptr, nullptr) == GDK_GRAB_SUCCESS;
}

void SkinWindowGtk_UngrabPointer(NativeUIWindow handle) {
  GdkDisplay *display = gdk_display_get_default();
  GdkSeat *seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  // Ends the seat's grab; the handle is checked to be a window but not compared with the one that
  // grabbed.
  if (WidgetOf(handle) != nullptr && seat != nullptr) gdk_seat_ungrab(seat);
}

void SkinWindowGtk_SetMinSize(NativeUIWindow handle, int32_t width, int32_t height) {
  GtkWidget *widget = WidgetOf(handle);
  if (widget == nullptr) return;
  GdkGeometry geometry{};
  geometry.min_width = width;
  geometry.min_height = height;
  // The flag names the minimum alone, so the zeroed fields of the geometry have no effect.
  gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

bool SkinWindowGtk_UseAlphaVisual(NativeUIWindow handle) {
  GtkWidget *widget = WidgetOf(handle);
  if (widget == nullptr) return false;
  GdkVisual *visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget));
  // The screen offers no visual with an alpha channel, so the window stays opaque.
  if (visual == nullptr) return false;
  if (gtk_widget_get_visual(widget) == visual) return true;
  // The X window is made again with the new visual, which a window on
  // screen would show as a flash and a hide: it stays opaque instead.
  if (gtk_widget_get_mapped(widget)) return false;
  // A GDK window's visual is fixed when it is made, so the order counts: drop the old window, set
  // the visual, then realise a new one.
  gtk_widget_unrealize(widget);
  gtk_widget_set_visual(widget, visual);
  gtk_widget_realize(widget);
  SkinWindow *window = SkinWindowGtk_Find(widget);
  // The functions set before went with the old GDK window and have to be set on the new one.
  if (window != nullptr)
    SkinWindowGtk_SetFunctions(widget, window->can_move, window->can_minimize,
                               window->can_maximize);
  return true;
}

void SkinWindowGtk_QueueDraw(NativeUIWindow handle) {
  GtkWidget *widget = WidgetOf(handle);
  if (widget != nullptr) gtk_widget_queue_draw(widget);
}

// ---- Showing with the first picture -------------------------------------------------------

namespace {

// The picture becomes the X window's own background, which the server paints
// the moment the window maps, before the toolkit or the engine has drawn.
void SetBackdrop(GtkWidget *widget, cairo_surface_t *picture) {
  GdkWindow *gdk_window = gtk_widget_get_window(widget);
  // Without a GDK window or a picture the window simply opens with its usual background.
  if (gdk_window == nullptr || picture == nullptr) return;
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  if (width <= 0 || height <= 0) return;
  cairo_surface_t *backdrop =
      gdk_window_create_similar_surface(gdk_window, CAIRO_CONTENT_COLOR, width, height);
  cairo_t *cr = cairo_create(backdrop);
  // White first: the backdrop has no alpha, and this shows through transparent pixels and where
  // the picture is smaller than the window.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_surface(cr, picture, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_pattern_t *pattern = cairo_pattern_create_for_surface(backdrop);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_pattern(gdk_window, pattern);
  G_GNUC_END_IGNORE_DEPRECATIONS
  cairo_pattern_destroy(pattern);
  // The pattern holds its own reference to the surface, and the GDK window its own to the pattern,
  // so both local ones can go.
  cairo_surface_destroy(backdrop);
}

// A show waiting for the engine's picture of the page: a web view's
// snapshot, or an offscreen engine's first frame. A picture that does not
// come in time leaves the window to open without it.
struct PendingShow {
  // A counted reference, released by whichever callback deletes the record.
  GtkWidget *widget;
  // 0 once the timeout has fired; OnSnapshot reads this to see whether the window was already
  // dealt with.
  guint timeout;
  bool offscreen;
};

const guint kPictureWaitMs = 2000;
const char kPendingShowKey[] = "kvt-skinwindow-pending-show";

// Only the latest show opens the window, and none after a hide.
void FinishShow(PendingShow *pending, cairo_surface_t *picture) {
  GtkWidget *widget = pending->widget;
  // The record's address is its identity: a newer show has put another one here, and a hide has
  // cleared the entry. The record itself is freed by the caller.
  if (g_object_get_data(G_OBJECT(widget), kPendingShowKey) != pending) return;
  // Cleared before the window is shown, so handlers that run during the show find nothing pending.
  g_object_set_data(G_OBJECT(widget), kPendingShowKey, nullptr);
  if (SkinWindowGtk_Find(widget) != nullptr && !gtk_widget_get_visible(widget)) {
    // Has to come before the show, since the server paints the background as the window maps.
    SetBackdrop(pending->widget, picture);
    gtk_widget_show(pending->widget);
  }
}

// The snapshot's end frees a web view's pending show; an offscreen
// engine's is freed here unless its frame came first.
gboolean OnPictureLate(gpointer data) {
  auto *pending = static_cast<PendingShow *>(data);
  // The source ends with this call, so OnSnapshot must neither remove it nor finish the show
  // again.
  pending->timeout = 0;
  KVT_LOG(LOG_DEBUG, 0, "The page's picture did not come in time: the window opens without it");
  SkinWindow *window = SkinWindowGtk_Find(pending->widget);
  FinishShow(pending, pending->offscreen && window != nullptr
                          ? static_cast<cairo_surface_t *>(window->back_buffer)
                          : nullptr);
  // FinishShow cleared the entry or found another record there, so SkinWindowGtk_OnFrame can no
  // longer reach this one. A web view's record must stay, because OnSnapshot still gets it.
  if (pending->offscreen) {
    g_object_unref(pending->widget);
    delete pending;
  }
  return G_SOURCE_REMOVE;
}

void OnSnapshot(GObject *source, GAsyncResult *result, gpointer data) {
  auto *pending = static_cast<PendingShow *>(data);
  GError *error = nullptr;
  // A snapshot was asked of a web view, so the engine is loaded.
  const PlatformWebKit &webkit = *PlatformWebKit_Get();
  cairo_surface_t *picture = webkit.webkit_web_view_get_snapshot_finish(
      PlatformWebKit_AsWebView(webkit, source), result, &error);
  if (picture == nullptr) {
    KVT_LOG(LOG_DEBUG, 0, "No picture of the page to open the window with (%s)",
            error != nullptr ? error->message : "");
    g_clear_error(&error);
  }
  if (pending->timeout != 0) {
    // The timeout would otherwise fire later on a freed record.
    g_source_remove(pending->timeout);
    // A failed snapshot passes null and still opens the window, without waiting for the timeout.
    FinishShow(pending, picture);
  }
  // SetBackdrop drew the picture into a surface of its own, so this one is no longer needed.
  if (picture != nullptr) cairo_surface_destroy(picture);
  g_object_unref(pending->widget);
  delete pending;
}

} // namespace

// True asks the caller for a new frame, which then has to reach SkinWindowGtk_OnFrame. False means
// there is nothing to do: the window is shown, or will be when the snapshot ends, or the handle
// was no window.
bool SkinWindowGtk_Show(NativeUIWindow handle, bool with_picture) {
  GtkWidget *widget = WidgetOf(handle);
  if (widget == nullptr) return false;
  if (!with_picture || gtk_widget_get_visible(widget)) {
    gtk_widget_show(widget);
    return false;
  }
  GtkWidget *child = gtk_bin_get_child(GTK_BIN(widget));
  // A hidden web view draws nothing until its window maps, and then only
  // after its web process has painted: its snapshot fills that gap. Without
  // the engine loaded no child can be a web view, and asking never loads it.
  const PlatformWebKit *webkit = PlatformWebKit_Get();
  if (webkit != nullptr && PlatformWebKit_IsWebView(*webkit, child)) {
    auto *pending = new PendingShow{GTK_WIDGET(g_object_ref(widget)), 0, false};
    // An earlier pending show loses its place but not its memory: its own timeout or snapshot
    // still ends it, and FinishShow then ignores it.
    g_object_set_data(G_OBJECT(widget), kPendingShowKey, pending);
    pending->timeout = g_timeout_add(kPictureWaitMs, OnPictureLate, pending);
    webkit->webkit_web_view_get_snapshot(PlatformWebKit_AsWebView(*webkit, child),
                                         WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                         WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, OnSnapshot, pending);
    return false;
  }
  // Some other child view: there is no way here to get its picture, so the window opens at once.
  if (child != nullptr) {
    gtk_widget_show(widget);
    return false;
  }
  // An offscreen engine's frames lag behind the page (the first one may be
  // the empty page): the window opens with the next one, which the caller
  // asks for.
  auto *pending = new PendingShow{GTK_WIDGET(g_object_ref(widget)), 0, true};
  g_object_set_data(G_OBJECT(widget), kPendingShowKey, pending);
  pending->timeout = g_timeout_add(kPictureWaitMs, OnPictureLate, pending);
  return true;
}

void SkinWindowGtk_OnFrame(NativeUIWindow handle, void *back_buffer) {
  GtkWidget *widget = WidgetOf(handle);
  if (widget == nullptr || back_buffer == nullptr) return;
  auto *pending = static_cast<PendingShow *>(g_object_get_data(G_OBJECT(widget), kPendingShowKey));
  // A web view's record is left alone, since its snapshot call still refers to it.
  if (pending == nullptr || !pending->offscreen) return;
  // The record was still in place, so OnPictureLate has not run and the source exists.
  g_source_remove(pending->timeout);
  // The buffer is borrowed: it is copied into the backdrop during the call and not kept.
  FinishShow(pending, static_cast<cairo_surface_t *>(back_buffer));
  g_object_unref(pending->widget);
  delete pending;
}

void SkinWindowGtk_DropPendingShow(NativeUIWindow handle) {
  GtkWidget *widget = WidgetOf(handle);
  // Only forgets the show. The record is freed later by its timeout or snapshot, which finds it is
  // no longer the current one and leaves the window hidden.
  if (widget != nullptr) g_object_set_data(G_OBJECT(widget), kPendingShowKey, nullptr);
}
