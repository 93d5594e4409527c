/*
 * Fills the skin window's browser table with functions that forward to a host object, which owns
 * the web view. Init must run first, as it installs the process-wide hooks that the hosts call
 * when a page starts loading or its renderer dies. Embed then creates the host, but the view comes
 * later from the main loop, so most entries test IsEmbedded before touching it. Unembed and the
 * delete function both close the host, and closing clears the pointer, so either order works.
 */
#include "browser/edge/edgewebbrowser.h"

#include <cstring>

#include "browser/edge/edgewebbrowserax.h"
#include "browser/webview.h"
#include "browser/webbrowserslots.h"
#include "core/core.h"
#include "core/linux/nativeui.h"
#include "core/str.h"
#include "skin/skinapp.h"
#include "skin/skinwindow.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "browser/edge/edgewebbrowser";

namespace {

// The engine's scheme: WebKit refuses to take over "https" for a custom
// handler.
const char kContentScheme[] = "kvtskin";

WebView *MakeView(const WebViewOptions &options, WebViewEvents *events) {
  return WebView_CreateWebKit(options, events);
}

// Aborts or reports through Class_CheckObject with the caller's line, which the macro below
// supplies. The cast back relies on EdgeWebBrowser being the object that New handed out as a
// WebBrowserObject.
EdgeWebBrowser *Checked(WebBrowserObject *browser, int line) {
  Class_CheckObject(kModule, line, browser, EDGEWEBBROWSER_CLASS_ID);
  return reinterpret_cast<EdgeWebBrowser *>(browser);
}

#define EDGE_BROWSER(browser) Checked((browser), __LINE__)

// Walk callback: true moves on to the next window, false stops at the match. The context pair
// carries the wanted id in and the window out.
bool FindWindow(void *context, SkinWindow *window) {
  auto *found = static_cast<std::pair<const char *, SkinWindow *> *>(context);
  if (strcmp(window->header.InstanceId, found->first) != 0) return true;
  found->second = window;
  return false;
}

// A new page of a window: the instances the old page made go with it.
void ReleaseWindowInstances(const char *window_id) {
  // Windows are looked up by id and not by a kept pointer, so a window that has gone meanwhile is
  // simply not found and nothing happens.
  std::pair<const char *, SkinWindow *> found(window_id, nullptr);
  SkinApp_ForEachWindow(&found, FindWindow);
  if (found.second != nullptr) SkinWindow_ReleaseInstances(found.second);
}

void RecoverWindow(const char *window_id) {
  std::pair<const char *, SkinWindow *> found(window_id, nullptr);
  SkinApp_ForEachWindow(&found, FindWindow);
  if (found.second != nullptr) SkinWindow_RecoverFromRendererFailure(found.second);
}

void DeleteBrowser(WebBrowserObject **browser) { Util_ReleaseObject(browser); }

// The entries this engine has no use for.
void NoDpi(WebBrowserObject *, int32_t, int32_t) {}
bool NoEdit(WebBrowserObject *) { return true; }
bool NoShutdown() { return true; }

// The entries are positional, so their order must match WebBrowserInterface. The shared
// WebBrowserSlot functions fill the places this engine does not act on.
const WebBrowserInterface kTable = {
    EdgeWebBrowser_Embed, EdgeWebBrowser_IsEmbedded, 0, EdgeWebBrowser_Unembed,
    EdgeWebBrowser_Navigate, WebBrowserSlot_NoNotice, EdgeWebBrowser_Hide, EdgeWebBrowser_Show,
    EdgeWebBrowser_SetSize, NoDpi, WebBrowserSlot_NoHidden, WebBrowserSlot_NoNotice,
    WebBrowserSlot_NoCursor, WebBrowserSlot_NoCursorQuery, WebBrowserSlot_NoReserved,
    WebBrowserSlot_NoFocus, WebBrowserSlot_NoNotice, WebBrowserSlot_NoKey, WebBrowserSlot_NoKey,
    WebBrowserSlot_NoKey, WebBrowserSlot_NoMove, WebBrowserSlot_NoButton, WebBrowserSlot_NoButton,
    WebBrowserSlot_NoButton, NoEdit, NoEdit, NoEdit, NoEdit, NoEdit, NoEdit,
    EdgeWebBrowser_InvokeScriptCallback, EdgeWebBrowser_SetPaintCallback, EdgeWebBrowser_New,
    DeleteBrowser, EdgeWebBrowser_RunMessageLoop, EdgeWebBrowser_QuitMessageLoop,
    EdgeWebBrowser_Init, NoShutdown,
};

} // namespace

bool EdgeWebBrowser_Embed(WebBrowserObject *object, SkinWindow *window, Dictionary *config) {
  EdgeWebBrowser *browser = EDGE_BROWSER(object);
  browser->window = SkinWindow_GetHandle(window);
  // Kept here for Navigate, which opens the inspector; ReadOptions reads the same option again for
  // the host.
  WorkflowApp_GetOptionBool("showDeveloperTools", false, &browser->show_developer_tools);
  EdgeWebBrowserAxSetup setup;
  setup.window_id = window->header.InstanceId;
  EdgeWebBrowserAx_ReadOptions(&setup);
  setup.make_view = MakeView;
  setup.parent_window = browser->window;
  // The host keeps this pointer and reads it again whenever a page opens a popup, so the
  // configuration has to outlive the host.
  setup.window_config = config;
  // Success means only that the host exists and its set-up is queued; the view is still missing
  // when Embed returns.
  if (!EdgeWebBrowserAx_Create(setup, &browser->web_browser_object))
    KVT_ABORT("Assertion failed (%s) Unable to embed web browser", "self->web_browser_object");
  return true;
}

bool EdgeWebBrowser_IsEmbedded(WebBrowserObject *object) {
  EdgeWebBrowser *browser = EDGE_BROWSER(object);
  return browser->web_browser_object != nullptr && browser->web_browser_object->view != nullptr;
}

bool EdgeWebBrowser_Unembed(WebBrowserObject *object) {
  EdgeWebBrowser *browser = EDGE_BROWSER(object);
  // Close clears the pointer, so a second Unembed finds nothing to do.
  if (browser->web_browser_object != nullptr) EdgeWebBrowserAx_Close(&browser->web_browser_object);
  return true;
}

bool EdgeWebBrowser_Navigate(WebBrowserObject *object, const char *url) {
  EdgeWebBrowser *browser = EDGE_BROWSER(object);
  KVT_CHECK_POINTER(browser->web_browser_object);
  if (browser->show_developer_tools) EdgeWebBrowserAx_OpenDevTools(browser->web_browser_object);
  return EdgeWebBrowserAx_Navigate(browser->web_browser_object, url);
}

bool EdgeWebBrowser_Hide(WebBrowserObject *object) {
  EdgeWebBrowser *browser = EDGE_BROWSER(object);
  return EdgeWebBrowser_IsEmbedded(object) &&
         EdgeWebBrowserAx_SetVisible(browser->web_browser_object, false);
}

void EdgeWebBrowser_Show(WebBrowserObject *object) {
  EdgeWebBrowser *browser = EDGE_BROWSER(object);
  if (EdgeWebBrowser_IsEmbedded(object))
    EdgeWebBrowserAx_SetVisible(browser->web_browser_object, true);
}

bool EdgeWebBrowser_SetSize(WebBrowserObject *object, int32_t width, int32_t height) {
  EdgeWebBrowser *browser = EDGE_BROWSER(object);
  // Before the view exists there is nothing to resize, and that counts as success.
  if (!EdgeWebBrowser_IsEmbedded(object)) return true;
  int32_t now_width = 0, now_height = 0;
  // The current size is read first so that an unchanged size does not reach the view again.
  EdgeWebBrowserAx_GetBounds(browser->web_browser_object, &now_width, &now_height);
  if (now_width != width || now_height != height)
    EdgeWebBrowserAx_SetBounds(browser->web_browser_object, width, height);
  return true;
}

bool EdgeWebBrowser_InvokeScriptCallback(WebBrowserObject *object, const char *callback_id,
                                         const char *json) {
  EdgeWebBrowser *browser = EDGE_BROWSER(object);
  KVT_CHECK_POINTER(callback_id);
  KVT_CHECK_POINTER(json);
  if (!EdgeWebBrowser_IsEmbedded(object)) return false;
  // The id goes through the same escaping as the JSON: inserted raw, an id
  // holding a quote would end the literal and run the rest as script.
  static const char kCall[] = "DispatchInteropCallback(\"%js\", \"%js\");";
  // Measures the text after escaping, so the buffer fits however many characters the escapes add.
  // The length leaves out the terminator, hence the + 1 below.
  int32_t length = String_FormattedLength(kCall, callback_id, json);
  if (length <= 0) return false;
  // The buffer is reused from call to call. The new one is allocated before the old one is freed,
  // so a failed allocation leaves script and script_size valid for the next call.
  if (browser->script_size < length + 1) {
    char *grown = static_cast<char *>(KVT_ALLOC(length + 1, 0));
    if (grown == nullptr) return false;
    if (browser->script != nullptr) KVT_FREE(browser->script);
    browser->script = grown;
    browser->script_size = length + 1;
  }
  String_Format(browser->script, length + 1, kCall, callback_id, json);
  return EdgeWebBrowserAx_ExecuteScript(browser->web_browser_object, browser->script);
}

bool EdgeWebBrowser_SetPaintCallback(WebBrowserObject *object, void *context,
                                     WebBrowserPaintCallback callback) {
  EdgeWebBrowser *browser = EDGE_BROWSER(object);
  browser->paint_context = context;
  browser->paint = callback;
  return true;
}

WebBrowserObject *EdgeWebBrowser_New() {
  EdgeWebBrowser *browser =
      KVT_CLASS_CREATE(EdgeWebBrowser, EDGEWEBBROWSER_CLASS_ID, EdgeWebBrowser_OnDelete);
  return reinterpret_cast<WebBrowserObject *>(browser);
}

void EdgeWebBrowser_OnDelete(void *object_address) {
  auto **address = static_cast<EdgeWebBrowser **>(object_address);
  EdgeWebBrowser *browser = *address;
  KVT_CHECK_CLASS(browser, EDGEWEBBROWSER_CLASS_ID);
  // An object deleted without Unembed still closes its host here.
  if (browser->web_browser_object != nullptr) EdgeWebBrowserAx_Close(&browser->web_browser_object);
  if (browser->script != nullptr) KVT_FREE(browser->script);
  // Cleared before the memory is freed, so that the class id no longer marks this block as a live
  // browser.
  browser->header.ClassId = 0;
  KVT_FREE(browser);
  *address = nullptr;
}

void Util_ReleaseObject(void *object_address) {
  if (object_address == nullptr || *static_cast<void **>(object_address) == nullptr) return;
  Class_Release(object_address);
}

bool EdgeWebBrowser_RunMessageLoop() { return WebView_RunMainLoop(); }
bool EdgeWebBrowser_QuitMessageLoop() { return WebView_QuitMainLoop(); }

// Publishes the engine's name and version as macros and installs the two window hooks. The major
// version is the text before the first dot: for "2.44.1" the dot is at index 1, the copy size is 2
// with the terminator, and major becomes "2". Without a dot the version is copied up to the size
// of major.
bool EdgeWebBrowser_Init(const char *) {
  char version[120] = "";
  char major[64] = "";
  WebView_GetEngineVersion(version, sizeof(version));
  const char *dot = strchr(version, '.');
  String_Copy(major, version, dot == nullptr ? static_cast<int32_t>(sizeof(major))
                                             : static_cast<int32_t>(dot - version + 1));
  WorkflowApp_AddMacro("host", "Edge");
  WorkflowApp_AddMacro("hostVersion", version);
  WorkflowApp_AddMacro("hostMajorVersion", major);
  EdgeWebBrowserAx_SetReleaseInstancesSlot(ReleaseWindowInstances);
  EdgeWebBrowserAx_SetRendererGoneSlot(RecoverWindow);
  KVT_LOG(LOG_INFO, 0, "Web engine - %s %s", WebView_GetEngineName(), version);
  return true;
}

// The display is tested first, and the short circuit keeps the engine from being loaded when there
// is none.
bool EdgeWebBrowser_IsAvailable() { return NativeUI_HasDisplay() && WebView_LoadEngine(); }

const WebBrowserInterface *EdgeWebBrowser_GetInterface() { return &kTable; }

const char *EdgeWebBrowser_GetContentScheme() { return kContentScheme; }
