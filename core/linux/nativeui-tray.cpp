// The tray item (a status notifier through libayatana-appindicator),
// desktop notifications (libnotify) and the taskbar button's progress (the
// launcher-entry signal on the session bus). See core/linux/nativeui.h.
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "core/core.h"
#include "core/linux/nativeui-internal.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform.h"

static const char kModule[] = "core/linux/nativeui-tray";

namespace {

int g_overlay_logged = 0;
int g_progress_logged = 0;
int g_notify_logged = 0;

// One tray item of a window.
struct TrayItem {
  AppIndicator *indicator = nullptr;
  GtkWindow *window = nullptr;   // owns the item through its tray
  GtkWidget *own_menu = nullptr; // the title entry, when the page gave none
  std::string name;              // the indicator's id
  std::string icon_file;
  std::string icon_folder;
  std::string icon_name;
  int32_t serial = 0;
  // The library starts its watch of the tray host's name before it asks for
  // the bus; when the name's answer comes first (a busy machine) the item is
  // never offered to the host. The item watches the host too and makes its
  // indicator again when the host is there and the item is not.
  guint host_watch = 0;
  bool host_present = false;
  bool registered = false;
  guint retry_source = 0;
  int32_t retries = 0;

  ~TrayItem() {
    if (retry_source != 0) g_source_remove(retry_source);
    if (host_watch != 0) g_bus_unwatch_name(host_watch);
    ReleaseIndicator();
    if (own_menu != nullptr) {
      gtk_widget_destroy(own_menu);
      g_object_unref(own_menu);
    }
    if (!icon_file.empty()) unlink(icon_file.c_str());
  }
  // stuck: an indicator that was never taken. The library keeps a reference
  // of its own for the proxy it failed to make, so dropping ours would leave
  // the item's objects on the bus, where they take the path of the next item
  // of that id: it is disposed first.
  void ReleaseIndicator(bool stuck = false) {
    if (indicator == nullptr) return;
    g_signal_handlers_disconnect_by_data(indicator, this);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    if (stuck) g_object_run_dispose(G_OBJECT(indicator));
    g_object_unref(indicator);
    indicator = nullptr;
  }
};

// The tray items of a window by id, and the page's menu they show (not
// owned), kept on the window.
struct TrayWindow {
  std::map<int32_t, std::unique_ptr<TrayItem>> items;
  GtkWidget *page_menu = nullptr; // a reference of ours, so it outlives a release

  ~TrayWindow() {
    items.clear();
    if (page_menu != nullptr) g_object_unref(page_menu);
  }
};

const char kTrayKey[] = "kvt-tray";

TrayWindow *TrayOf(GtkWindow *window, bool create) {
  auto *tray = static_cast<TrayWindow *>(g_object_get_data(G_OBJECT(window), kTrayKey));
  if (tray == nullptr && create) {
    tray = new TrayWindow;
    g_object_set_data_full(G_OBJECT(window), kTrayKey, tray,
                           [](gpointer data) { delete static_cast<TrayWindow *>(data); });
  }
  return tray;
}

// Icons reach the tray host as files; they live in a folder only this user
// can enter.
std::string IconFolder() {
  char runtime[1024];
  if (!Platform_GetRuntimeDirectory(runtime, sizeof runtime)) return std::string();
  std::string folder = std::string(runtime) + "kvthost-tray-" + std::to_string(getpid());
  return Platform_EnsurePrivateDirectory(folder.c_str()) ? folder : std::string();
}

bool StoreIcon(TrayItem *item, int32_t id, GdkPixbuf *icon) {
  std::string folder = IconFolder();
  if (folder.empty()) return false;
  // A fresh name for every change: hosts cache icons by name.
  std::string name = "icon-" + std::to_string(id) + "-" + std::to_string(++item->serial);
  std::string file = folder + "/" + name + ".png";
  if (!gdk_pixbuf_save(icon, file.c_str(), "png", nullptr, nullptr)) return false;
  if (!item->icon_file.empty()) unlink(item->icon_file.c_str());
  item->icon_file = file;
  item->icon_folder = folder;
  item->icon_name = name;
  app_indicator_set_icon_theme_path(item->indicator, folder.c_str());
  app_indicator_set_icon_full(item->indicator, name.c_str(), "");
  return true;
}

void OnRestore(GtkMenuItem *, gpointer window) {
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
}

void RebuildOwnMenu(TrayItem *item, GtkWindow *window, const std::string &title) {
  if (item->own_menu != nullptr) {
    gtk_widget_destroy(item->own_menu);
    g_object_unref(item->own_menu);
  }
  item->own_menu = gtk_menu_new();
  g_object_ref_sink(item->own_menu);
  GtkWidget *entry = gtk_menu_item_new_with_label(title.c_str());
  g_signal_connect(entry, "activate", G_CALLBACK(OnRestore), window);
  gtk_menu_shell_append(GTK_MENU_SHELL(item->own_menu), entry);
  gtk_widget_show(entry);
}

void ApplyMenu(TrayItem *item, GtkWidget *page_menu, GtkWindow *window, const std::string &title) {
  if (page_menu == nullptr) RebuildOwnMenu(item, window, title);
  GtkWidget *menu = page_menu != nullptr ? page_menu : item->own_menu;
  app_indicator_set_menu(item->indicator, GTK_MENU(menu));
}

void OnConnectionChanged(AppIndicator *, gboolean connected, gpointer data) {
  static_cast<TrayItem *>(data)->registered = connected != FALSE;
}

// Waits for the host before each check; at most a few new indicators.
constexpr guint kRetryDelaysMs[] = {2000, 4000, 8000};

void ScheduleCheck(TrayItem *item);

void MakeIndicator(TrayItem *item) {
  std::string id = item->name;
  if (item->retries > 0) id += "-r" + std::to_string(item->retries);
  item->registered = false;
  item->indicator = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  g_signal_connect(item->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(OnConnectionChanged), item);
}

// The indicator again, with what the old one showed.
gboolean CheckRegistered(gpointer data) {
  TrayItem *item = static_cast<TrayItem *>(data);
  item->retry_source = 0;
  if (item->registered || !item->host_present || item->indicator == nullptr) return G_SOURCE_REMOVE;
  item->retries++;
  KVT_LOG(LOG_DEBUG, 0, "Tray item %s was not taken by the tray host; offering it again",
          item->name.c_str());
  std::string title = app_indicator_get_title(item->indicator) != nullptr
                          ? app_indicator_get_title(item->indicator)
                          : "";
  item->ReleaseIndicator(true);
  MakeIndicator(item);
  app_indicator_set_title(item->indicator, title.c_str());
  if (!item->icon_name.empty()) {
    app_indicator_set_icon_theme_path(item->indicator, item->icon_folder.c_str());
    app_indicator_set_icon_full(item->indicator, item->icon_name.c_str(), "");
  }
  TrayWindow *tray = TrayOf(item->window, false);
  ApplyMenu(item, tray != nullptr ? tray->page_menu : nullptr, item->window, title);
  app_indicator_set_status(item->indicator, APP_INDICATOR_STATUS_ACTIVE);
  ScheduleCheck(item);
  return G_SOURCE_REMOVE;
}

void ScheduleCheck(TrayItem *item) {
  if (item->retry_source != 0 || item->registered || !item->host_present) return;
  if (item->retries >= static_cast<int32_t>(std::size(kRetryDelaysMs))) return;
  item->retry_source = g_timeout_add(kRetryDelaysMs[item->retries], CheckRegistered, item);
}

void OnHostAppeared(GDBusConnection *, const gchar *, const gchar *, gpointer data) {
  TrayItem *item = static_cast<TrayItem *>(data);
  item->host_present = true;
  ScheduleCheck(item);
}

void OnHostVanished(GDBusConnection *, const gchar *, gpointer data) {
  TrayItem *item = static_cast<TrayItem *>(data);
  item->host_present = false;
  // The library offers the item again itself when a host comes back.
  if (item->retry_source != 0) g_source_remove(item->retry_source);
  item->retry_source = 0;
}

void WatchHost(TrayItem *item) {
  item->host_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                                      G_BUS_NAME_WATCHER_FLAGS_NONE, OnHostAppeared, OnHostVanished,
                                      item, nullptr);
}

std::string LauncherUri() {
  const char *desktop = getenv("GIO_LAUNCHED_DESKTOP_FILE");
  std::string name = "kvthost.desktop";
  if (desktop != nullptr && desktop[0] != '\0') {
    gchar *base = g_path_get_basename(desktop);
    name = base;
    g_free(base);
  }
  return "application://" + name;
}

} // namespace

bool NativeUI_TrayUpdate(NativeUIWindow handle, int32_t id, NativeUIIcon icon,
                         uint32_t callback_message, int32_t operation) {
  (void)callback_message; // clicks reach the window through its menu
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  TrayWindow *tray = TrayOf(window, operation == NATIVEUI_TRAY_ADD);
  if (tray == nullptr) return false;
  auto found = tray->items.find(id);
  if (operation == NATIVEUI_TRAY_DELETE) {
    if (found == tray->items.end()) return false;
    tray->items.erase(found);
    return true;
  }
  TrayItem *item = found != tray->items.end() ? found->second.get() : nullptr;
  if (operation == NATIVEUI_TRAY_ADD && item == nullptr) {
    auto created = std::make_unique<TrayItem>();
    created->window = window;
    created->name = "kvthost-" + std::to_string(getpid()) + "-" + std::to_string(id);
    MakeIndicator(created.get());
    WatchHost(created.get());
    item = created.get();
    tray->items[id] = std::move(created);
  }
  if (item == nullptr) return false;
  std::string title = NativeUI_CutText(gtk_window_get_title(window), 128);
  app_indicator_set_title(item->indicator, title.c_str());
  bool ok = true;
  if (icon != nullptr && GDK_IS_PIXBUF(icon)) ok = StoreIcon(item, id, GDK_PIXBUF(icon));
  ApplyMenu(item, tray->page_menu, window, title);
  app_indicator_set_status(item->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return ok;
}

bool NativeUI_TrayAdd(NativeUIWindow window, int32_t id, NativeUIIcon icon,
                      uint32_t callback_message) {
  return NativeUI_TrayUpdate(window, id, icon, callback_message, NATIVEUI_TRAY_ADD);
}

bool NativeUI_TrayRemove(NativeUIWindow window, int32_t id) {
  return NativeUI_TrayUpdate(window, id, nullptr, 0, NATIVEUI_TRAY_DELETE);
}

bool NativeUI_TraySetMenu(NativeUIWindow handle, NativeUIMenu menu) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr || (menu != nullptr && !GTK_IS_MENU(menu))) return false;
  TrayWindow *tray = TrayOf(window, true);
  if (menu != nullptr) g_object_ref(menu);
  if (tray->page_menu != nullptr) g_object_unref(tray->page_menu);
  tray->page_menu = static_cast<GtkWidget *>(menu);
  std::string title = NativeUI_CutText(gtk_window_get_title(window), 128);
  for (auto &[id, item] : tray->items) ApplyMenu(item.get(), tray->page_menu, window, title);
  return true;
}

bool NativeUI_TrayNotify(NativeUIWindow handle, int32_t id, NativeUIIcon icon, int32_t type,
                         const char *title, const char *text) {
  GtkWindow *window = NativeUI_Gtk(handle);
  if (window == nullptr) return false;
  if (icon != nullptr) NativeUI_TrayUpdate(handle, id, icon, 0, NATIVEUI_TRAY_MODIFY);
  if (title == nullptr || text == nullptr) return true;
  if (!notify_is_initted() && !notify_init("kvthost")) {
    NativeUI_LogOnce(&g_notify_logged, "Desktop notifications are not available");
    return false;
  }
  // The balloon's fields hold 63 and 255 characters.
  std::string summary = NativeUI_UserText(title, 63);
  std::string body = NativeUI_UserText(text, 255);
  NotifyNotification *note = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
  notify_notification_set_urgency(note, type == 2 ? NOTIFY_URGENCY_CRITICAL : NOTIFY_URGENCY_NORMAL);
  if (icon != nullptr && GDK_IS_PIXBUF(icon))
    notify_notification_set_image_from_pixbuf(note, GDK_PIXBUF(icon));
  GError *error = nullptr;
  bool shown = notify_notification_show(note, &error);
  if (!shown) {
    KVT_LOG(LOG_DEBUG, 0, "Notification not shown: %s", error != nullptr ? error->message : "");
    g_clear_error(&error);
  }
  g_object_unref(note);
  return shown;
}

bool NativeUI_SetTaskbarOverlay(NativeUIWindow window, NativeUIIcon icon) {
  (void)window, (void)icon;
  NativeUI_LogOnce(&g_overlay_logged, "Taskbar overlay icons are not available on this desktop");
  return false;
}

bool NativeUI_SetTaskbarProgress(NativeUIWindow window, int32_t percent) {
  (void)window; // the launcher entry belongs to the application
  if (percent < -2 || percent > 100) return false;
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    NativeUI_LogOnce(&g_progress_logged, "No session bus: taskbar progress is not shown");
    g_clear_error(&error);
    return false;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "progress-visible",
                        g_variant_new_boolean(percent != -2));
  if (percent >= 0)
    g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(percent / 100.0));
  std::string uri = LauncherUri();
  std::string path = "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(uri.c_str()));
  bool sent = g_dbus_connection_emit_signal(bus, nullptr, path.c_str(),
                                            "com.canonical.Unity.LauncherEntry", "Update",
                                            g_variant_new("(sa{sv})", uri.c_str(), &properties),
                                            &error) &&
              g_dbus_connection_flush_sync(bus, nullptr, &error);
  if (!sent) {
    KVT_LOG(LOG_DEBUG, 0, "Taskbar progress not sent: %s", error != nullptr ? error->message : "");
    g_clear_error(&error);
  }
  g_object_unref(bus);
  return sent;
}
