// The native user interface's module state, message boxes, the GTK start and
// the name tables (see core/linux/nativeui.h).
#include "core/linux/nativeui.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/linux/nativeui-internal.h"
#include "core/strw.h"

static const char kModule[] = "core/linux/nativeui";

namespace {

struct NativeUIState {
  bool initialized = false;
  // Read by every thread that shows a box; set by the localisation module.
  std::atomic<NativeUIMessageBoxFunc> message_box{nullptr};
  // GTK belongs to the thread that opened it; other threads get the
  // headless answers.
  std::mutex gtk_lock;
  bool gtk_open = false;
  std::thread::id gtk_thread;
  int no_display_logged = 0;
  bool backends_set = false;
  // DISPLAY at the last failed start: asking again only helps once it
  // names another display.
  bool failed = false;
  std::string failed_display;
  GDBusConnection *session_bus = nullptr; // held for the process's life
  std::atomic<int32_t> headless_boxes{0};  // boxes written to standard error
};

NativeUIState g_native_ui;

int LevelOfIcon(uint32_t flags) {
  switch (flags & NATIVEUI_MB_ICONMASK) {
  case NATIVEUI_MB_ICONERROR:
    return LOG_ERROR;
  case NATIVEUI_MB_ICONWARNING:
    return LOG_WARNING;
  default:
    return LOG_INFO;
  }
}

// The whole line or nothing more: an interrupted write is resumed, a failed
// one dropped (stderr may be closed).
void WriteStandardError(const std::string &line) {
  Platform_WriteStandardError(line.data(), static_cast<int32_t>(line.size()));
}

int32_t ShowHeadlessBox(const char *text, const char *caption, uint32_t flags) {
  const char *shown_caption = caption != nullptr ? caption : "";
  const char *shown_text = text != nullptr ? text : "";
  KVT_LOG(LevelOfIcon(flags), 0, "Message box (flags 0x%x) %s: %s", flags, shown_caption,
          shown_text);
  WriteStandardError(std::string(shown_caption) + ": " + shown_text + "\n");
  g_native_ui.headless_boxes++;
  return 0;
}

struct ButtonSet {
  const char *labels[3];
  int32_t answers[3];
};

// The buttons of each box type, in the order they are shown.
const ButtonSet &ButtonsOf(uint32_t flags) {
  static const ButtonSet kSets[] = {
      {{"_OK", nullptr, nullptr}, {NATIVEUI_IDOK, 0, 0}},
      {{"_OK", "_Cancel", nullptr}, {NATIVEUI_IDOK, NATIVEUI_IDCANCEL, 0}},
      {{"_Abort", "_Retry", "_Ignore"}, {NATIVEUI_IDABORT, NATIVEUI_IDRETRY, NATIVEUI_IDIGNORE}},
      {{"_Yes", "_No", "_Cancel"}, {NATIVEUI_IDYES, NATIVEUI_IDNO, NATIVEUI_IDCANCEL}},
      {{"_Yes", "_No", nullptr}, {NATIVEUI_IDYES, NATIVEUI_IDNO, 0}},
      {{"_Retry", "_Cancel", nullptr}, {NATIVEUI_IDRETRY, NATIVEUI_IDCANCEL, 0}},
  };
  uint32_t type = flags & NATIVEUI_MB_TYPEMASK;
  return kSets[type < 6 ? type : 0];
}

GtkMessageType MessageTypeOf(uint32_t flags) {
  switch (flags & NATIVEUI_MB_ICONMASK) {
  case NATIVEUI_MB_ICONERROR:
    return GTK_MESSAGE_ERROR;
  case NATIVEUI_MB_ICONQUESTION:
    return GTK_MESSAGE_QUESTION;
  case NATIVEUI_MB_ICONWARNING:
    return GTK_MESSAGE_WARNING;
  case NATIVEUI_MB_ICONINFORMATION:
    return GTK_MESSAGE_INFO;
  default:
    return GTK_MESSAGE_OTHER;
  }
}

// Closing the box without a button answers Cancel where the box has one
// (as the close box does on the system this mirrors), else its only or
// first answer.
int32_t ClosedAnswer(const ButtonSet &set) {
  for (int32_t answer : set.answers)
    if (answer == NATIVEUI_IDCANCEL) return answer;
  return set.answers[1] == 0 ? set.answers[0] : 0;
}

int32_t ShowGtkBox(void *owner, const char *text, const char *caption, uint32_t flags) {
  const ButtonSet &set = ButtonsOf(flags);
  GtkWindow *parent = NativeUI_Gtk(owner);
  std::string body = NativeUI_CutText(text, 65536);
  GtkWidget *dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, MessageTypeOf(flags),
                                             GTK_BUTTONS_NONE, "%s", body.c_str());
  std::string title = NativeUI_CutText(caption, 512);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  for (int i = 0; i < 3 && set.labels[i] != nullptr; ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), set.labels[i], set.answers[i]);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), set.answers[0]);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), (flags & NATIVEUI_MB_SETFOREGROUND) != 0);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gint response = NativeUI_RunDialog(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  NativeUI_Pump();
  return response > 0 ? response : ClosedAnswer(set);
}

struct NamedValue {
  const char *name;
  uint32_t value;
};

const NamedValue kStyleNames[] = {
    {"Normal", NATIVEUI_STYLE_NORMAL},
    {"Borderless", NATIVEUI_STYLE_BORDERLESS},
    {"Popup", NATIVEUI_STYLE_POPUP},
    {"Resizable", NATIVEUI_STYLE_RESIZABLE},
};

// Index = cursor id; the names are CSS names, which GDK takes as they are.
const char *const kCursorNames[] = {
    "auto",      "default",     "crosshair", "allscroll",   "help",      "move",
    "nodrop",    "not-allowed", "pointer",   "progress",    "text",      "wait",
    "n-resize",  "ne-resize",   "nesw-resize", "ns-resize", "nw-resize", "nwse-resize",
    "e-resize",  "ew-resize",   "s-resize",  "se-resize",   "sw-resize", "w-resize",
};
// What GDK calls the names it spells differently.
const char *GdkCursorName(int32_t id) {
  switch (id) {
  case 0:
    return "default";
  case 3:
    return "all-scroll";
  case 6:
    return "no-drop";
  default:
    return kCursorNames[id];
  }
}

} // namespace

// ---- Module -------------------------------------------------------------------

bool NativeUI_Init() {
  KVT_ASSERT(!g_native_ui.initialized, "NativeUI already initialized");
  g_native_ui.initialized = true;
  Debug_SetAbortCallback(NativeUI_AbortHook);
  return true;
}

bool NativeUI_Uninit() {
  if (!g_native_ui.initialized) return true;
  g_native_ui.initialized = false;
  g_native_ui.message_box.store(nullptr);
  Debug_SetAbortCallback(nullptr);
  return true;
}

bool NativeUI_IsInitialized() { return g_native_ui.initialized; }

void NativeUI_AbortHook(const char *source, int line, const char *message) {
  (void)source;
  (void)line;
  if ((Debug_Flags() & DEBUG_FLAG_CMDLINE) != 0) return;
  NativeUI_ShowMessageBox(nullptr, message, "Internal error...",
                          NATIVEUI_MB_ICONERROR | NATIVEUI_MB_TASKMODAL);
}

void NativeUI_LogOnce(int *flag, const char *message) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  if (*flag != 0) return;
  *flag = 1;
  KVT_LOG(LOG_WARNING, 0, "%s", message);
}

bool NativeUI_EnsureGtk() {
  std::lock_guard<std::mutex> guard(g_native_ui.gtk_lock);
  if (g_native_ui.gtk_open) return std::this_thread::get_id() == g_native_ui.gtk_thread;
  const char *display = getenv("DISPLAY");
  std::string display_name = display != nullptr ? display : "";
  if (g_native_ui.failed && g_native_ui.failed_display == display_name) return false;
  // Windows are placed and captured through X; Wayland would refuse both.
  if (!g_native_ui.backends_set) gdk_set_allowed_backends("x11");
  g_native_ui.backends_set = true;
  if (!gtk_init_check(nullptr, nullptr)) {
    g_native_ui.failed = true;
    g_native_ui.failed_display = display_name;
    if (g_native_ui.no_display_logged == 0) {
      g_native_ui.no_display_logged = 1;
      KVT_LOG(LOG_WARNING, 0, "No X display: native windows and dialogs are not available");
    }
    return false;
  }
  g_native_ui.gtk_open = true;
  g_native_ui.gtk_thread = std::this_thread::get_id();
  // The toolkit, the tray and notifications share the session bus
  // connection; losing the bus must not end the program in the middle of
  // its work, which is what GLib does by default. The reference is kept for
  // the life of the process: dropped, the shared connection closes and the
  // tray's library connects again on its own, asynchronously, and it uses
  // the connection before that has finished when the machine is busy.
  const char *bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus != nullptr && bus[0] != '\0' && g_native_ui.session_bus == nullptr) {
    GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (connection != nullptr) {
      g_dbus_connection_set_exit_on_close(connection, FALSE);
      g_native_ui.session_bus = connection;
    }
  }
  return true;
}

bool NativeUI_HasDisplay() { return NativeUI_EnsureGtk(); }

int32_t NativeUI_GetHeadlessBoxCount() { return g_native_ui.headless_boxes.load(); }

GtkWindow *NativeUI_Gtk(void *window) {
  if (window == nullptr || !NativeUI_EnsureGtk()) return nullptr;
  return GTK_IS_WINDOW(window) ? GTK_WINDOW(window) : nullptr;
}

void NativeUI_Pump() {
  if (!NativeUI_EnsureGtk()) return;
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

std::string NativeUI_CutText(const char *text, int32_t max_chars) {
  if (text == nullptr) return std::string();
  gchar *valid = g_utf8_make_valid(text, -1);
  std::string out(valid);
  g_free(valid);
  if (g_utf8_strlen(out.c_str(), -1) > max_chars) {
    const char *end = g_utf8_offset_to_pointer(out.c_str(), max_chars);
    out.resize(static_cast<size_t>(end - out.c_str()));
  }
  return out;
}

std::string NativeUI_UserText(const char *text, int32_t max_chars) {
  if (text == nullptr) return std::string();
  std::string decoded(strlen(text) + 1, '\0');
  // Decoding never lengthens a text, so the buffer always fits it.
  StringW_DecodeEntities(text, decoded.data(), static_cast<int32_t>(decoded.size()));
  decoded.resize(strlen(decoded.c_str()));
  return NativeUI_CutText(decoded.c_str(), max_chars);
}

// ---- Message boxes -------------------------------------------------------------

void NativeUI_SetMessageBoxHook(NativeUIMessageBoxFunc hook) {
  g_native_ui.message_box.store(hook);
}

int32_t NativeUI_MessageBox(void *owner, const char *text, const char *caption, uint32_t flags) {
  NativeUIMessageBoxFunc hook = g_native_ui.message_box.load();
  if (hook != nullptr) return hook(owner, text, caption, flags);
  return NativeUI_ShowMessageBox(owner, text, caption, flags);
}

// Without a display (or off the GTK thread) the box is reported where a
// user or an administrator finds it, and nobody pressed a button.
int32_t NativeUI_ShowMessageBox(void *owner, const char *text, const char *caption,
                                uint32_t flags) {
  flags |= NATIVEUI_MB_SETFOREGROUND;
  if (!NativeUI_EnsureGtk()) return ShowHeadlessBox(text, caption, flags);
  return ShowGtkBox(owner, text, caption, flags);
}

// ---- Name tables ----------------------------------------------------------------

bool NativeUI_StyleToWin32(uint32_t style, uint32_t *win_style, uint32_t *ex_style) {
  KVT_CHECK_POINTER(win_style);
  KVT_CHECK_POINTER(ex_style);
  *ex_style = 0;
  switch (style & NATIVEUI_STYLE_FRAMEMASK) {
  case NATIVEUI_STYLE_BORDERLESS:
    *win_style = NATIVEUI_WS_POPUP | NATIVEUI_WS_SYSMENU | NATIVEUI_WS_MINIMIZEBOX;
    break;
  case NATIVEUI_STYLE_POPUP:
    *win_style = NATIVEUI_WS_POPUP;
    *ex_style = NATIVEUI_WS_EX_TOOLWINDOW;
    break;
  default:
    *win_style = NATIVEUI_WS_CAPTION | NATIVEUI_WS_SYSMENU | NATIVEUI_WS_MINIMIZEBOX;
    break;
  }
  if ((style & NATIVEUI_STYLE_RESIZABLE) != 0)
    *win_style |= NATIVEUI_WS_THICKFRAME | NATIVEUI_WS_MAXIMIZEBOX;
  return true;
}

const char *NativeUI_WindowStyleName(uint32_t style) {
  for (const NamedValue &entry : kStyleNames)
    if (entry.value == style) return entry.name;
  return "Normal";
}

uint32_t NativeUI_WindowStyleFromName(const char *name) {
  if (name == nullptr) return 0;
  for (const NamedValue &entry : kStyleNames)
    if (strcasecmp(entry.name, name) == 0) return entry.value;
  return 0;
}

int32_t NativeUI_CursorFromName(const char *name) {
  if (name == nullptr) return 0;
  for (int32_t id = 0; id < static_cast<int32_t>(std::size(kCursorNames)); ++id)
    if (strcasecmp(kCursorNames[id], name) == 0) return id;
  return 0;
}

const char *NativeUI_CursorName(int32_t id) {
  if (id < 0 || id >= static_cast<int32_t>(std::size(kCursorNames))) return "default";
  return GdkCursorName(id);
}

// ---- Pixel arithmetic -------------------------------------------------------------

int32_t NativeUI_MulDiv(int32_t value, int32_t numerator, int32_t denominator) {
  if (denominator == 0) return 0;
  double exact = static_cast<double>(value) * numerator / denominator;
  double rounded = std::round(exact);
  if (rounded > INT32_MAX || rounded < INT32_MIN) return 0;
  return static_cast<int32_t>(rounded);
}

int32_t NativeUI_ComputeDpi(int32_t monitor_scale, double xft_dpi) {
  if (monitor_scale < 1) monitor_scale = 1;
  double dpi = 96.0 * monitor_scale;
  if (xft_dpi > 0) dpi = dpi * xft_dpi / 96.0;
  return static_cast<int32_t>(std::lround(dpi));
}
