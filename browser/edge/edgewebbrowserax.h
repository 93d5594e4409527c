// The WebKit host of one skinned window: it makes the window's web view with
// a data folder of its own, gives every skin and development-server page the
// NativeInterop shim (a top-frame document-start script whose four functions
// are synchronous requests to the content origin's "/instances/" routes),
// answers every request of the content scheme from the skin or from the
// interop registry, and on Close erases the data folder it made.
//
// Routes under the content URL:
//   "/instances/..." with the query "?nativeinterop": the shim's calls, run
//     by the window's NativeInterop object (arguments travel as JSON: the id
//     part is the JSON of the first argument, a POST body the JSON array of
//     the others; a create's body holds all of them);
//   other "/instances/..." requests: the skin web server's instance routes
//     ({"typename", "window", "instanceId"?} creates);
//   everything else: skin files through the skin content handler.
// Instance requests from an origin other than the content origin or the
// development server get no response: a foreign page would otherwise reach
// every route without a preflight.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "browser/webview.h"

struct Dictionary;
struct EdgePopup;
struct EdgeWebBrowserAx;
struct NativeInterop;
struct ScriptInvoker;

enum : int32_t {
  EDGEWEBBROWSERAX_FOLDER_SIZE = 1024,
  EDGEWEBBROWSERAX_ID_SIZE = 36, // ids of the instance routes, cut to 35 characters
  EDGEWEBBROWSERAX_ORIGIN_HEADER_SIZE = 8192,
};

// Makes the window's view: WebView_CreateWebKit in the program, a fake in
// the unit tests.
typedef WebView *(*EdgeWebViewFactory)(const WebViewOptions &options, WebViewEvents *events);

struct EdgeWebBrowserAxSetup {
  std::string window_id;        // the skinned window's instance id
  std::string cache_path;       // the configured data folder, expanded; "" for a default one
  std::string app_name;         // the application's name: the default folder's parent
  bool allow_multiple = false;  // several processes of the application may run
  bool show_developer_tools = false;
  EdgeWebViewFactory make_view = nullptr;
  void *parent_window = nullptr;      // the view goes into it (a native window); may be NULL
  Dictionary *window_config = nullptr; // the window's configuration (popups read it); borrowed
};

// Fills the setup's options from the application's configuration:
// "edge.cachePath" expanded with the workflow macros, "name",
// "allowMultiple" and "showDeveloperTools". False when the cache path does
// not expand whole (the setup then has none).
bool EdgeWebBrowserAx_ReadOptions(EdgeWebBrowserAxSetup *setup);

// The skinned window's call that releases every interop instance made for it
// (NULL until the skin windows install it).
typedef void (*EdgeReleaseInstancesFunc)(const char *window_id);
void EdgeWebBrowserAx_SetReleaseInstancesSlot(EdgeReleaseInstancesFunc release);
// The page's process ended: its window must close without asking the page.
void EdgeWebBrowserAx_SetRendererGoneSlot(EdgeReleaseInstancesFunc gone);

// The host is made at once; its view follows from the main loop (the
// environment-created and then the controller-created step, each an idle
// call), so callers wait until view is set.
struct EdgeWebBrowserAx final : WebViewEvents {
  WebView *view = nullptr; // NULL until the controller-created step
  std::string window_id;
  std::string folder_to_erase; // the default folder made here; "" for a configured one
  std::string data_folder;     // the folder the view uses
  std::string content_scheme;
  NativeInterop *interop = nullptr; // the current page's, or NULL
  ScriptInvoker *invoker = nullptr; // for the plain instance routes
  EdgeWebViewFactory make_view = nullptr;
  void *parent_window = nullptr; // NULL once destroyed
  uint64_t parent_watch = 0;     // the watch on parent_window, or 0
  Dictionary *window_config = nullptr;
  bool show_developer_tools = false;
  uint32_t pending_step = 0;        // the idle call of the next set-up step, or 0
  std::vector<EdgePopup *> popups;  // owned, in opening order

  void OnLoadStarted(WebView *view, const char *url) override;
  void OnSchemeRequest(WebView *view, WebViewSchemeRequest *request) override;
  WebView *OnCreate(WebView *view, const char *url) override;
  bool OnContextMenu(WebView *view) override;
  void OnWebProcessGone(WebView *view) override;
};

// False (nothing made) when the data folder cannot be made; the view comes
// later (see above).
bool EdgeWebBrowserAx_Create(const EdgeWebBrowserAxSetup &setup, EdgeWebBrowserAx **host);
// Destroys the popups, drops the page's interop object and the view, erases
// the folder the host made (trying for up to 2 seconds while the main loop
// runs, following no links) and clears the pointer. A host whose view never
// came answers false, but is freed all the same (its set-up is stopped).
bool EdgeWebBrowserAx_Close(EdgeWebBrowserAx **host);

// The set-up steps, run as idle calls: the first posts the second, which
// makes the view, gives it the shim, the developer-tools setting and the
// parent window, and takes the engine's user agent. A parent window
// destroyed before the view came stops them: no view is made.
void EdgeWebBrowserAx_OnEnvironmentCreated(EdgeWebBrowserAx *host);
void EdgeWebBrowserAx_OnControllerCreated(EdgeWebBrowserAx *host);
// The engine's user agent becomes the program's when none was configured.
void EdgeWebBrowserAx_OnUserAgent(const char *agent);
// A page asks for a new window: a popup whose view the engine shows; NULL
// refuses.
WebView *EdgeWebBrowserAx_OnNewWindowRequested(EdgeWebBrowserAx *host, const char *url);
// Without developer tools the page gets no context menu: true means the
// request is handled (no menu).
bool EdgeWebBrowserAx_OnContextMenuRequested(EdgeWebBrowserAx *host);
// The popup owner's one operation: the popup leaves the list and is
// destroyed.
void EdgeWebBrowserAx_RemovePopup(EdgeWebBrowserAx *host, EdgePopup *popup);
// The popup leaves the list only: its window is gone already.
void EdgeWebBrowserAx_ForgetPopup(EdgeWebBrowserAx *host, EdgePopup *popup);

bool EdgeWebBrowserAx_Navigate(EdgeWebBrowserAx *host, const char *url);
bool EdgeWebBrowserAx_ExecuteScript(EdgeWebBrowserAx *host, const char *script);
bool EdgeWebBrowserAx_GetBounds(EdgeWebBrowserAx *host, int32_t *width, int32_t *height);
void EdgeWebBrowserAx_SetBounds(EdgeWebBrowserAx *host, int32_t width, int32_t height);
bool EdgeWebBrowserAx_SetVisible(EdgeWebBrowserAx *host, bool visible);
bool EdgeWebBrowserAx_OpenDevTools(EdgeWebBrowserAx *host);
// Calls the page's DispatchInteropCallback(callback_id, json) with both texts
// as string literals: the id is escaped like the JSON, so that no id can end
// the literal and run as script.
bool EdgeWebBrowserAx_InvokeScriptCallback(EdgeWebBrowserAx *host, const char *callback_id,
                                           const char *json);

// "$XDG_RUNTIME_DIR/<name>/<uuid>/", made with mode 0700 (and its parent).
// False for a name that is not one folder name.
bool EdgeWebBrowserAx_GetDefaultUserDataFolder(const char *app_name, char *out, int32_t size);
// The shim for the current content URL and development server.
std::string EdgeWebBrowserAx_BuildShimScript();

// ---- Navigation and requests (the view's events) ------------------------------------

// A new document: the window's instances are released; skin and
// development-server pages get a new NativeInterop object, others none.
void EdgeWebBrowserAx_AddNativeInterop(EdgeWebBrowserAx *host, const char *url);
// Answers a request of the content scheme (exactly once).
void EdgeWebBrowserAx_OnWebResourceRequested(EdgeWebBrowserAx *host,
                                             WebViewSchemeRequest *request);
