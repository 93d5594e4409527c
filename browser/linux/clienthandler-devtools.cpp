// The developer tools of a page under Chromium: Chromium's own front end,
// which its loopback debugging endpoint serves, in a WebKitGTK view of a
// window of its own, connected to the page's target over that endpoint's
// WebSocket. The window lives until the user closes it or its page goes.
// WebKit is loaded with the first such window (a Chromium run otherwise
// never maps it), so every call made for a window finds it loaded.
#include <gtk/gtk.h>

#include <cctype>
#include <string>

#include "browser/cef/cefwebbrowser.h"
#include "browser/cef/clienthandler-internal.h"
#include "browser/webview.h"
#include "core/core.h"
#include "core/linux/platform-webkit.h"
#include "skin/l10n.h"

static const char kModule[] = "browser/linux/clienthandler-devtools";

namespace {

enum : int32_t {
  kPollMs = 100,
  // Chromium writes its port file as it starts; a page has its first request
  // long after, so this bound is only met when the endpoint never opened.
  kPortWaitMs = 30000,
  kWidth = 1000,
  kHeight = 700,
};

// The front end uses idle callbacks, which WebKit does not offer everywhere.
const char kIdleCallbacks[] =
    "if (!window.requestIdleCallback) {"
    "  window.requestIdleCallback = function (callback, options) {"
    "    return setTimeout(function () {"
    "      callback({didTimeout: false, timeRemaining: function () { return 50; }});"
    "    }, 1);"
    "  };"
    "  window.cancelIdleCallback = function (id) { clearTimeout(id); };"
    "}";

struct DevToolsWindow {
  GtkWidget *window = nullptr;
  WebKitWebView *view = nullptr;
  std::string target_id;
  void **slot = nullptr; // the owner's pointer to us, cleared when we go
  guint poll = 0;
  int32_t waited_ms = 0;
};

// The front end reads navigator.language, which WebKit takes from the
// preferred languages; the C locale would give it a tag Intl refuses.
std::string LanguageTag() {
  char language[32] = "", country[32] = "";
  L10n_GetLanguage(language, sizeof language);
  L10n_GetCountry(country, sizeof country);
  auto letters = [](const char *text) {
    if (*text == '\0') return false;
    for (const char *c = text; *c != '\0'; c++)
      if (!isalpha(static_cast<unsigned char>(*c))) return false;
    return true;
  };
  if (!letters(language)) return "en-US";
  return letters(country) ? std::string(language) + "-" + country : std::string(language);
}

void LoadFrontEnd(DevToolsWindow *tools, int32_t port) {
  // devtools_app has no screencast of its own: the page shows in its window.
  std::string endpoint = "127.0.0.1:" + std::to_string(port);
  std::string url = "http://" + endpoint + "/devtools/devtools_app.html?ws=" + endpoint +
                    "/devtools/page/" + tools->target_id;
  KVT_LOG(LOG_INFO, 0, "WebBrowser - developer tools of %s from %s", tools->target_id.c_str(),
          endpoint.c_str());
  PlatformWebKit_Get()->webkit_web_view_load_uri(tools->view, url.c_str());
}

gboolean OnPoll(gpointer data) {
  DevToolsWindow *tools = static_cast<DevToolsWindow *>(data);
  int32_t port = 0;
  if (CefWebBrowser_GetDevToolsPort(&port)) {
    tools->poll = 0;
    LoadFrontEnd(tools, port);
    return G_SOURCE_REMOVE;
  }
  tools->waited_ms += kPollMs;
  if (tools->waited_ms < kPortWaitMs) return G_SOURCE_CONTINUE;
  tools->poll = 0;
  KVT_LOG(LOG_ERROR, 0, "WebBrowser - developer tools: Chromium's debugging endpoint did not open");
  PlatformWebKit_Get()->webkit_web_view_load_plain_text(
      tools->view,
      "The developer tools are not available: Chromium's debugging endpoint did not open.");
  return G_SOURCE_REMOVE;
}

// The front end names the inspected page in its title once it is connected.
void OnTitle(WebKitWebView *view, GParamSpec *, gpointer) {
  const char *title = PlatformWebKit_Get()->webkit_web_view_get_title(view);
  if (title != nullptr && *title != '\0')
    KVT_LOG(LOG_DEBUG, 0, "WebBrowser - developer tools show \"%s\"", title);
}

void OnDestroy(GtkWidget *, gpointer data) {
  DevToolsWindow *tools = static_cast<DevToolsWindow *>(data);
  if (tools->poll != 0) g_source_remove(tools->poll);
  if (tools->slot != nullptr) *tools->slot = nullptr;
  delete tools;
}

} // namespace

void *ClientDevToolsWindow_Open(const char *target_id, const char *title, void **slot) {
  if (target_id == nullptr || *target_id == '\0' || slot == nullptr) return nullptr;
  if (gdk_display_get_default() == nullptr) {
    KVT_LOG(LOG_WARNING, 0, "WebBrowser - developer tools need a display");
    return nullptr;
  }
  if (!WebView_LoadEngine()) return nullptr; // the reason is logged there
  const PlatformWebKit &webkit = *PlatformWebKit_Get();
  auto *tools = new DevToolsWindow;
  tools->target_id = target_id;
  tools->slot = slot;
  // A context of its own, kept in memory: the front end's settings and cache
  // stay out of the skin's engines and off the disk.
  WebKitWebContext *context = webkit.webkit_web_context_new_ephemeral();
  // The endpoint is on loopback: a configured proxy must not carry it.
  webkit.webkit_website_data_manager_set_network_proxy_settings(
      webkit.webkit_web_context_get_website_data_manager(context),
      WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  std::string language = LanguageTag();
  const gchar *languages[] = {language.c_str(), nullptr};
  webkit.webkit_web_context_set_preferred_languages(context, languages);
  WebKitUserContentManager *content = webkit.webkit_user_content_manager_new();
  WebKitUserScript *script = webkit.webkit_user_script_new(
      kIdleCallbacks, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit.webkit_user_content_manager_add_script(content, script);
  webkit.webkit_user_script_unref(script);
  tools->view = static_cast<WebKitWebView *>(
      g_object_new(webkit.webkit_web_view_get_type(), "web-context", context,
                   "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(tools->view, "notify::title", G_CALLBACK(OnTitle), nullptr);
  tools->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(tools->window), title != nullptr ? title : "DevTools");
  gtk_window_set_default_size(GTK_WINDOW(tools->window), kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(tools->window), GTK_WIDGET(tools->view));
  g_signal_connect(tools->window, "destroy", G_CALLBACK(OnDestroy), tools);
  gtk_widget_show_all(tools->window);
  *slot = tools;
  // Polling at once keeps the order simple: the port is normally there.
  if (OnPoll(tools) == G_SOURCE_CONTINUE) tools->poll = g_timeout_add(kPollMs, OnPoll, tools);
  return tools;
}

void ClientDevToolsWindow_Close(void **slot) {
  if (slot == nullptr || *slot == nullptr) return;
  DevToolsWindow *tools = static_cast<DevToolsWindow *>(*slot);
  // The destroy handler clears the slot and frees the record.
  gtk_widget_destroy(tools->window);
}
