// The client handler's toolkit side: PNG frames decoded by gdk-pixbuf, the
// popups' plain windows (their frames drawn, their pointer input sent to the
// popup's page) and logind's shutdown flag.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>

#include "browser/cef/browserhost.h"
#include "browser/cef/clienthandler-internal.h"
#include "browser/cef/clienthandler.h"
#include "core/core.h"
#include "core/linux/nativeui.h"

// Decodes PNG frames to premultiplied pixels, shows a popup's frame in a native window, runs
// restartable one-shot timers and asks logind about a shutdown. A popup window carries its
// ClientPopup as the window parameter, and the drawing area's handlers climb to the toplevel to
// find it. ClientPopupWindow_Paint only queues a redraw; OnDraw later reads the frame straight
// from the popup. Pointer events go the other way, through SendMouse to the popup's host.
static const char kModule[] = "browser/linux/clienthandler-gtk";

namespace {

const char kPopupClass[] = "KVTClientPopup";
const char kFrameKey[] = "kvt-popup-frame";

// Width and height are big-endian at bytes 16 and 20, so 00 00 03 20 reads as 800. The size test
// comes first because the comparisons after it read up to byte 15 and the shifts up to byte 23.
bool ReadSize(const uint8_t *png, int64_t size, uint32_t *width, uint32_t *height) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The signature, then IHDR first with the size: checked before decoding
  // so that a small file cannot ask for a huge image.
  if (size < 24 || memcmp(png, kSignature, 8) != 0 || memcmp(png + 12, "IHDR", 4) != 0)
    return false;
  *width = (uint32_t{png[16]} << 24) | (uint32_t{png[17]} << 16) | (uint32_t{png[18]} << 8) | png[19];
  *height = (uint32_t{png[20]} << 24) | (uint32_t{png[21]} << 16) | (uint32_t{png[22]} << 8) | png[23];
  // The decoder fills in what a cut file lacks: a whole file ends with IEND.
  static const uint8_t kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
  // 36 bytes are the 24 read above plus the 12 of the end chunk, so the tail compared here cannot
  // overlap the header.
  return *width > 0 && *height > 0 && *width <= CLIENTHANDLER_MAX_FRAME_SIDE &&
         *height <= CLIENTHANDLER_MAX_FRAME_SIDE && size >= 36 && memcmp(png + size - 12, kEnd, 12) == 0;
}

} // namespace

// On success bgra holds height rows of width * 4 bytes with no padding between them. On false
// bgra, width and height keep what they had, since they are written only after the last check.
bool ClientHandler_DecodeFrame(const void *png, int64_t size, std::vector<uint8_t> *bgra,
                               int32_t *width, int32_t *height) {
  KVT_CHECK_POINTER(bgra);
  uint32_t declared_width = 0, declared_height = 0;
  if (png == nullptr || size <= 0 || size > INT32_MAX ||
      !ReadSize(static_cast<const uint8_t *>(png), size, &declared_width, &declared_height))
    return false;
  GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return false;
  bool ok = gdk_pixbuf_loader_write(loader, static_cast<const guchar *>(png), static_cast<gsize>(size),
                                    nullptr);
  // Close stands before the && so that it runs after a failed write too: a loader has to be closed
  // before its last reference goes, and the image is complete only once it is closed.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  // The pixbuf belongs to the loader and no reference is taken, so the loader must live until the
  // pixels are copied.
  GdkPixbuf *pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The limits were checked on the declared size, so the decoded image has to match it. The copy
  // below reads one byte per sample, hence the test for 8 bits.
  if (pixbuf == nullptr || gdk_pixbuf_get_width(pixbuf) != static_cast<int>(declared_width) ||
      gdk_pixbuf_get_height(pixbuf) != static_cast<int>(declared_height) ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    g_object_unref(loader);
    return false;
  }
  int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar *pixels = gdk_pixbuf_read_pixels(pixbuf);
  bgra->resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  uint8_t *out = bgra->data();
  for (int y = 0; y < h; y++) {
    // Rows start at multiples of the stride, which can be larger than w * channels.
    const guchar *row = pixels + static_cast<size_t>(y) * static_cast<size_t>(stride);
    for (int x = 0; x < w; x++, row += channels, out += 4) {
      // Without an alpha channel there is no row[3] to read; 255 leaves the colours unchanged. The
      // + 127 rounds to nearest: 200 at alpha 128 gives 25727 / 255 = 100.
      unsigned a = alpha ? row[3] : 255u;
      // Premultiplied, as cairo's ARGB32 (the skinned window's bitmap) reads it.
      out[0] = static_cast<uint8_t>((row[2] * a + 127) / 255);
      out[1] = static_cast<uint8_t>((row[1] * a + 127) / 255);
      out[2] = static_cast<uint8_t>((row[0] * a + 127) / 255);
      out[3] = static_cast<uint8_t>(a);
    }
  }
  g_object_unref(loader);
  *width = w;
  *height = h;
  return true;
}

// ---- Popup windows -------------------------------------------------------------------

namespace {

// Expects the toplevel, not the drawing area: the popup was given to NativeUI_CreateWindow as that
// window's parameter.
ClientPopup *PopupOf(GtkWidget *widget) {
  return static_cast<ClientPopup *>(NativeUI_GetWindowParam(widget));
}

intptr_t PopupProc(NativeUIWindow window, uint32_t message, uintptr_t, intptr_t) {
  ClientPopup *popup = static_cast<ClientPopup *>(NativeUI_GetWindowParam(window));
  // The user closed the window: its page closes, and the popup with it.
  if (message == 0x0010 && popup != nullptr) ClientPopup_Close(popup);
  return 0;
}

// Cairo borrows the frame's bytes instead of copying them, so the vector must hold frame_width *
// frame_height * 4 bytes and stay as it is while painting. FALSE before the first frame lets GTK
// go on with its own drawing.
gboolean OnDraw(GtkWidget *widget, cairo_t *cr, gpointer) {
  ClientPopup *popup = PopupOf(gtk_widget_get_toplevel(widget));
  if (popup == nullptr || popup->frame.empty()) return FALSE;
  cairo_surface_t *surface = cairo_image_surface_create_for_data(
      popup->frame.data(), CAIRO_FORMAT_ARGB32, popup->frame_width, popup->frame_height,
      popup->frame_width * 4);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_paint(cr);
  cairo_surface_destroy(surface);
  return TRUE;
}

// The DevTools protocol's modifier bits: Alt 1, Ctrl 2, Meta 4, Shift 8. Ctrl with Shift gives 10.
int32_t Modifiers(guint state) {
  return ((state & GDK_MOD1_MASK) ? 1 : 0) | ((state & GDK_CONTROL_MASK) ? 2 : 0) |
         ((state & GDK_META_MASK) ? 4 : 0) | ((state & GDK_SHIFT_MASK) ? 8 : 0);
}

// GDK counts the middle button as 2 and the right one as 3, while the protocol's mask has right as
// 2 and middle as 4, so the two change places. Left and right together give 3.
int32_t Buttons(guint state) {
  return ((state & GDK_BUTTON1_MASK) ? 1 : 0) | ((state & GDK_BUTTON3_MASK) ? 2 : 0) |
         ((state & GDK_BUTTON2_MASK) ? 4 : 0);
}

// The event is dropped unless the popup has both a host to send it to and an owner, whose device
// scale converts the position.
void SendMouse(GtkWidget *widget, const char *type, double x, double y, guint state, guint button,
               int32_t clicks, double dx, double dy) {
  ClientPopup *popup = PopupOf(gtk_widget_get_toplevel(widget));
  if (popup == nullptr || popup->host == nullptr || popup->owner == nullptr) return;
  static const char *const kButtons[] = {"none", "left", "middle", "right"};
  // Window pixels are device pixels; the page takes view units.
  double scale = ClientHandler_GetDeviceScale(popup->owner);
  // At scale 2 a click at 300, 100 reaches the page as 150, 50; the wheel deltas are not scaled.
  // GDK's buttons 1 to 3 index the names directly, and a higher one, such as 8, goes out as
  // "none".
  BrowserHostMouse mouse{type, x / scale, y / scale, Modifiers(state),
                         kButtons[button <= 3 ? button : 0], Buttons(state), clicks, dx, dy};
  popup->host->ops->SendMouse(popup->host, &mouse);
}

// GDK reports a double click with an extra event besides the ordinary presses. Dropping it keeps
// one mousePressed for each real press.
gboolean OnButton(GtkWidget *widget, GdkEventButton *event, gpointer) {
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
  SendMouse(widget, event->type == GDK_BUTTON_PRESS ? "mousePressed" : "mouseReleased", event->x,
            event->y, event->state, event->button, 1, 0, 0);
  return TRUE;
}

gboolean OnMotion(GtkWidget *widget, GdkEventMotion *event, gpointer) {
  SendMouse(widget, "mouseMoved", event->x, event->y, event->state, 0, 0, 0, 0);
  return TRUE;
}

// A positive delta scrolls the page down, so a notch down sends 120 and a notch up -120.
gboolean OnScroll(GtkWidget *widget, GdkEventScroll *event, gpointer) {
  double dy = event->direction == GDK_SCROLL_UP ? -120 : event->direction == GDK_SCROLL_DOWN ? 120 : 0;
  SendMouse(widget, "mouseWheel", event->x, event->y, event->state, 0, 0, 0, dy);
  return TRUE;
}

} // namespace

// Returns nullptr without a display or when the window cannot be made. The window is not stored in
// popup->window here, though Paint and Destroy look for it there.
void *ClientPopupWindow_Create(ClientPopup *popup, const char *title, int32_t client_width,
                               int32_t client_height) {
  KVT_CHECK_POINTER(popup);
  if (!NativeUI_HasDisplay()) return nullptr;
  // The class is registered with the first popup window and found again by the later ones.
  if (NativeUI_GetWindowClassProc(kPopupClass) == nullptr)
    NativeUI_RegisterWindowClass(kPopupClass, PopupProc);
  NativeUIWindow window = nullptr;
  if (!NativeUI_CreateWindow(&window, popup, title, kPopupClass, NATIVEUI_STYLE_NORMAL, client_width,
                             client_height, true))
    return nullptr;
  GtkWidget *area = gtk_drawing_area_new();
  // A drawing area receives no button, motion or scroll events unless they are asked for.
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                  GDK_POINTER_MOTION_MASK | GDK_SCROLL_MASK);
  g_signal_connect(area, "draw", G_CALLBACK(OnDraw), nullptr);
  g_signal_connect(area, "button-press-event", G_CALLBACK(OnButton), nullptr);
  g_signal_connect(area, "button-release-event", G_CALLBACK(OnButton), nullptr);
  g_signal_connect(area, "motion-notify-event", G_CALLBACK(OnMotion), nullptr);
  g_signal_connect(area, "scroll-event", G_CALLBACK(OnScroll), nullptr);
  gtk_container_add(GTK_CONTAINER(window), area);
  // Lets ClientPopupWindow_Paint find the area again from the window alone.
  g_object_set_data(G_OBJECT(window), kFrameKey, area);
  gtk_widget_show(area);
  return window;
}

// Several calls before GTK's next draw end in one OnDraw, which shows the frame held at that time.
void ClientPopupWindow_Paint(ClientPopup *popup) {
  KVT_CHECK_POINTER(popup);
  if (popup->window == nullptr) return;
  auto *area = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(popup->window), kFrameKey));
  if (area != nullptr) gtk_widget_queue_draw(area);
}

void ClientPopupWindow_Destroy(ClientPopup *popup) {
  KVT_CHECK_POINTER(popup);
  if (popup->window == nullptr) return;
  NativeUIWindow window = popup->window;
  // Cleared before the window goes, so a Paint or Destroy reached during the destruction finds no
  // window and returns.
  popup->window = nullptr;
  NativeUI_DestroyWindow(&window);
}

// ---- Settling ---------------------------------------------------------------------------

namespace {

// Owned by the timeout source, which frees it through FreeSettle whether it fires or is cancelled.
// The timer it points to must outlive the source.
struct Settle {
  uint32_t *timer;
  void (*run)(void *);
  void *context;
};

gboolean OnSettle(gpointer data) {
  Settle *settle = static_cast<Settle *>(data);
  *settle->timer = 0; // the source goes on return
  // With the timer already at 0, run may call ClientHandler_SettleLater on the same timer: the new
  // source is kept and the one now running is not removed twice.
  settle->run(settle->context);
  return G_SOURCE_REMOVE;
}

void FreeSettle(gpointer data) { delete static_cast<Settle *>(data); }

} // namespace

// Each call starts the wait again: with a delay of 200 ms, calls at 0, 50 and 100 ms run settle
// once, at about 300 ms.
void ClientHandler_SettleLater(uint32_t *timer, uint32_t delay_ms, void (*settle)(void *),
                               void *context) {
  ClientHandler_CancelSettle(timer);
  *timer = g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, OnSettle,
                              new Settle{timer, settle, context}, FreeSettle);
}

void ClientHandler_CancelSettle(uint32_t *timer) {
  if (*timer != 0) g_source_remove(*timer);
  *timer = 0;
}

// ---- Shutdown ----------------------------------------------------------------------------

bool ClientHandler_IsSystemShuttingDown() {
  // Every failure answers false: no system bus, no reply within the 1000 ms this call may block,
  // or a value that is not a boolean.
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // Properties.Get wraps the value in a variant, so the flag is unpacked in two steps, each with a
  // reference to drop.
  GVariant *reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.login1.Manager", "PreparingForShutdown"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  bool shutting_down = false;
  if (reply != nullptr) {
    GVariant *value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
      shutting_down = g_variant_get_boolean(value);
    if (value != nullptr) g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  // The connection is shared within the process; this drops our reference and does not close it.
  g_object_unref(bus);
  return shutting_down;
}
