#include "browser/cef/cefwebbrowser.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "browser/cef/cefapp.h"
#include "browser/cef/cefscriptinvoker.h"
#include "browser/cef/clienthandler-select.h"
#include "browser/cef/resourceloader.h"
#include "browser/linux/cdp.h"
#include "browser/linux/cefapp-launch.h"
#include "browser/webbrowserslots.h"
#include "browser/webview.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/json.h"
#include "core/str.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "browser/cef/cefwebbrowser";

namespace {

// Chromium has this long to answer Browser.getVersion after its start, and
// to end by itself after Browser.close before it is killed.
constexpr int32_t kVersionTimeoutMs = 20000;
constexpr int32_t kCloseWaitMs = 5000;
// Beside Chromium's own files in the "cef.cachePath" profile.
const char kSessionCookiesFile[] = "kvt-session-cookies.json";

// The engine-wide state: the one Chromium we run.
struct CefEngine {
  CefApp *app = nullptr;
  CefBrowserProcess process;
  bool loaded = false; // Browser.getVersion answered
  bool windowed_warned = false;
  bool persist_session_cookies = false; // "cef.persistSessionCookies" as read at InitEngine
};
CefEngine g_cefengine;

CefWebBrowser *Checked(WebBrowserObject *browser, int line) {
  Class_CheckObject(kModule, line, browser, CEFWEBBROWSER_CLASS_ID);
  return reinterpret_cast<CefWebBrowser *>(browser);
}

#define CEF_BROWSER(browser) Checked((browser), __LINE__)

} // namespace

// ---- Events built from the window's input ------------------------------------------

int32_t CefWebBrowser_ProtocolModifiers(int32_t modifiers) {
  int32_t out = 0;
  if (modifiers & CEF_MOD_ALT) out |= 1;
  if (modifiers & CEF_MOD_CTRL) out |= 2;
  if (modifiers & CEF_MOD_COMMAND) out |= 4;
  if (modifiers & CEF_MOD_SHIFT) out |= 8;
  return out;
}

const char *CefWebBrowser_PressedButton(int32_t modifiers) {
  if (modifiers & CEF_MOD_LBUTTON) return "left";
  if (modifiers & CEF_MOD_RBUTTON) return "right";
  if (modifiers & CEF_MOD_MBUTTON) return "middle";
  return nullptr;
}

int32_t CefWebBrowser_HeldButtons(int32_t modifiers) {
  if (modifiers & CEF_MOD_LBUTTON) return 1;
  if (modifiers & CEF_MOD_RBUTTON) return 2;
  if (modifiers & CEF_MOD_MBUTTON) return 4;
  return 0;
}

namespace {

// DOM names of the keys whose key-down a page or an editor acts on; a
// character key's text comes with its character event.
struct KeyName {
  int32_t virtual_key;
  const char *key;
  const char *code;
};

const KeyName kKeyNames[] = {
    {0x08, "Backspace", "Backspace"}, {0x09, "Tab", "Tab"},
    {0x0D, "Enter", "Enter"},         {0x10, "Shift", "ShiftLeft"},
    {0x11, "Control", "ControlLeft"}, {0x12, "Alt", "AltLeft"},
    {0x1B, "Escape", "Escape"},       {0x21, "PageUp", "PageUp"},
    {0x22, "PageDown", "PageDown"},   {0x23, "End", "End"},
    {0x24, "Home", "Home"},           {0x25, "ArrowLeft", "ArrowLeft"},
    {0x26, "ArrowUp", "ArrowUp"},     {0x27, "ArrowRight", "ArrowRight"},
    {0x28, "ArrowDown", "ArrowDown"}, {0x2D, "Insert", "Insert"},
    {0x2E, "Delete", "Delete"},
};

// UTF-8 of one UTF-16 unit; a lone surrogate gives no text.
void Utf8OfUnit(uint32_t unit, char *out) {
  if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0;
  if (unit == 0) {
    out[0] = '\0';
  } else if (unit < 0x80) {
    out[0] = static_cast<char>(unit);
    out[1] = '\0';
  } else if (unit < 0x800) {
    out[0] = static_cast<char>(0xC0 | (unit >> 6));
    out[1] = static_cast<char>(0x80 | (unit & 0x3F));
    out[2] = '\0';
  } else {
    out[0] = static_cast<char>(0xE0 | (unit >> 12));
    out[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (unit & 0x3F));
    out[3] = '\0';
  }
}

} // namespace

void CefWebBrowser_MakeKeyEvent(int32_t type, int32_t virtual_key, int32_t character,
                                bool extended, int32_t modifiers, CefKeyEvent *event) {
  *event = CefKeyEvent{};
  BrowserHostKey &key = event->key;
  // A key-down without text: the character event that follows brings it, as
  // the window's own messages do.
  key.type = type == CEF_KEYEVENT_KEYDOWN ? "rawKeyDown"
             : type == CEF_KEYEVENT_KEYUP ? "keyUp"
                                          : "char";
  key.windows_virtual_key_code = virtual_key;
  key.native_virtual_key_code = virtual_key;
  key.modifiers = CefWebBrowser_ProtocolModifiers(modifiers);
  key.location = extended ? 2 : 0;
  if (type == CEF_KEYEVENT_CHAR) {
    // The window sends a character as the virtual key, the character
    // argument then being 0.
    uint32_t unit = static_cast<uint32_t>(character != 0 ? character : virtual_key) & 0xFFFF;
    Utf8OfUnit(unit, event->text);
  } else {
    for (const KeyName &name : kKeyNames) {
      if (name.virtual_key != virtual_key) continue;
      String_Copy(event->name, name.key, sizeof event->name);
      String_Copy(event->code, name.code, sizeof event->code);
    }
  }
  key.text = event->text;
  key.key = event->name;
  key.code = event->code;
}

int32_t CefWebBrowser_DeviceToLogical(int32_t value, double scale) {
  if (!(scale > 0)) return value;
  return static_cast<int32_t>(value / scale);
}

// ---- Per-window features ----------------------------------------------------------

namespace {

// The first key of the pair that the configuration holds decides.
void ReadFeature(Dictionary *config, const char *first, const char *second, int32_t *state) {
  bool value = false;
  if (config == nullptr) return;
  if (Dictionary_GetBooleanPath(config, first, &value) ||
      Dictionary_GetBooleanPath(config, second, &value))
    *state = value ? CEF_STATE_ENABLED : CEF_STATE_DISABLED;
}

} // namespace

void CefWebBrowser_ReadFeatureSettings(Dictionary *window_config, CefBrowserSettings *settings) {
  ReadFeature(window_config, "cef.enableWebGl", "cef.webGl", &settings->webgl);
  ReadFeature(window_config, "cef.enableLocalStorage", "cef.localStorage",
              &settings->local_storage);
  ReadFeature(window_config, "cef.enableDatabases", "cef.databases", &settings->databases);
}

std::string CefWebBrowser_MakeFeatureScript(const CefBrowserSettings &settings) {
  // Chromium's own switches act on the whole process; one window's page is
  // denied a feature by taking the API away before its scripts run.
  std::string body;
  if (settings.webgl == CEF_STATE_DISABLED) {
    body +=
        "const getContext = HTMLCanvasElement.prototype.getContext;"
        "Object.defineProperty(HTMLCanvasElement.prototype, 'getContext', {configurable: false,"
        " writable: false, value: function(kind, ...rest) {"
        " if (/^(experimental-)?webgl2?$/i.test(String(kind))) return null;"
        " return getContext.call(this, kind, ...rest); }});"
        "drop(globalThis, 'WebGLRenderingContext'); drop(globalThis, 'WebGL2RenderingContext');";
  }
  if (settings.local_storage != CEF_STATE_ENABLED) body += "drop(globalThis, 'localStorage');";
  if (settings.databases != CEF_STATE_ENABLED) body += "drop(globalThis, 'openDatabase');";
  if (body.empty()) return "";
  return "(() => { const drop = (o, n) => { try { Object.defineProperty(o, n, {configurable: "
         "false, enumerable: false, get: () => undefined}); } catch (e) {} };" +
         body + "})();";
}

// ---- Table entries ----------------------------------------------------------------------

namespace {

// A page opened by Embed has this long to be made and attached. On a busy
// machine Chromium's first page can take tens of seconds, and giving up
// fails the whole start, so the bound is generous.
constexpr int32_t kCreateTimeoutMs = 60000;

BrowserHost *HostOf(CefWebBrowser *browser) {
  return browser->client != nullptr ? ClientHandler_GetBrowserHost(browser->client) : nullptr;
}

void DeleteObject(void *object_address);

const ClientHandlerOwnerOps kOwner = {CefWebBrowser_OnClientClosed, CefWebBrowser_OnPaint};

bool SendMouse(CefWebBrowser *browser, const char *type, int32_t x, int32_t y, int32_t modifiers,
               const char *button, int32_t buttons, double delta) {
  BrowserHost *host = HostOf(browser);
  if (host == nullptr) return true;
  BrowserHostMouse mouse{};
  mouse.type = type;
  mouse.x = x;
  mouse.y = y;
  mouse.modifiers = CefWebBrowser_ProtocolModifiers(modifiers);
  mouse.button = button;
  mouse.buttons = buttons;
  mouse.click_count = strcmp(type, "mousePressed") == 0 || strcmp(type, "mouseReleased") == 0;
  mouse.delta_y = delta;
  host->ops->SendMouse(host, &mouse);
  return true;
}

// Device pixels to view units, each coordinate on its own.
void ToLogical(CefWebBrowser *browser, int32_t *x, int32_t *y) {
  ClientHandler_DeviceToLogical(browser->client, x);
  ClientHandler_DeviceToLogical(browser->client, y);
}

bool Click(WebBrowserObject *object, int32_t x, int32_t y, int32_t modifiers, bool up) {
  CefWebBrowser *browser = CEF_BROWSER(object);
  if (browser->client == nullptr) return true;
  const char *button = CefWebBrowser_PressedButton(modifiers);
  if (button == nullptr) return false;
  // A select's open list takes the pointer before the page; another
  // button's press closes it.
  if (ClientHandler_IsSelectOpen(browser->client) && strcmp(button, "left") != 0) {
    if (!up) ClientHandler_CloseSelect(browser->client, -1);
    return true;
  }
  if (ClientHandler_SelectMouse(browser->client, up ? "mouseReleased" : "mousePressed", x, y, 0))
    return true;
  ToLogical(browser, &x, &y);
  return SendMouse(browser, up ? "mouseReleased" : "mousePressed", x, y, modifiers, button,
                   up ? 0 : CefWebBrowser_HeldButtons(modifiers), 0);
}

bool Key(WebBrowserObject *object, int32_t type, int32_t virtual_key, int32_t character,
         bool extended, int32_t modifiers) {
  CefWebBrowser *browser = CEF_BROWSER(object);
  BrowserHost *host = HostOf(browser);
  if (host == nullptr) return true;
  if (ClientHandler_SelectKey(browser->client, type, virtual_key)) return true;
  CefKeyEvent event;
  CefWebBrowser_MakeKeyEvent(type, virtual_key, character, extended, modifiers, &event);
  host->ops->SendKey(host, &event.key);
  return true;
}

// Edits ride on a key event's "commands": the page cannot tell them from
// the shortcut.
bool Edit(WebBrowserObject *object, const char *command) {
  BrowserHost *host = HostOf(CEF_BROWSER(object));
  if (host != nullptr) host->ops->EditCommand(host, command);
  return true;
}

void DeleteBrowser(WebBrowserObject **browser) { CefWebBrowser_Delete(browser); }

const WebBrowserInterface kTable = {
    CefWebBrowser_Embed, CefWebBrowser_IsEmbedded, 0, CefWebBrowser_Unembed,
    CefWebBrowser_Navigate, CefWebBrowser_NotifyMoveOrResizeStarted, CefWebBrowser_Hide,
    CefWebBrowser_Show, CefWebBrowser_SetSize, CefWebBrowser_SetDpi, CefWebBrowser_WasHidden,
    CefWebBrowser_Invalidate, CefWebBrowser_SetCursorChangeAllowed,
    CefWebBrowser_IsCursorChangeAllowed, WebBrowserSlot_NoReserved, CefWebBrowser_SimulateFocus,
    CefWebBrowser_SimulateCaptureLost, CefWebBrowser_SimulateKeyDown, CefWebBrowser_SimulateKeyUp,
    CefWebBrowser_SimulateCharacter, CefWebBrowser_SimulateMouseMove,
    CefWebBrowser_SimulateMouseDown, CefWebBrowser_SimulateMouseUp,
    CefWebBrowser_SimulateMouseWheel, CefWebBrowser_SimulateUndo, CefWebBrowser_SimulateRedo,
    CefWebBrowser_SimulateCut, CefWebBrowser_SimulateCopy, CefWebBrowser_SimulatePaste,
    CefWebBrowser_SimulateSelectAll, CefWebBrowser_InvokeScriptCallback,
    CefWebBrowser_SetPaintCallback, CefWebBrowser_New, DeleteBrowser,
    CefWebBrowser_RunMessageLoop, CefWebBrowser_QuitMessageLoop, CefWebBrowser_Init,
    CefWebBrowser_Shutdown,
};

} // namespace

bool CefWebBrowser_GetInterface(const WebBrowserInterface **table) {
  KVT_CHECK_POINTER(table);
  *table = &kTable;
  return true;
}

const WebBrowserInterface *CefWebBrowser_Interface() { return &kTable; }

bool CefWebBrowser_IsAvailable() {
  char setting[1024] = "";
  WorkflowApp_GetOptionString("cef.executable", "", setting, sizeof setting);
  std::string program = Chromium_ResolveExecutable(setting);
  if (program.find('/') != std::string::npos) return File_Exists(program.c_str());
  const char *path = getenv("PATH");
  char folder[1024];
  for (int32_t i = 0; path != nullptr && String_GetField(path, ':', false, i, folder, sizeof folder);
       i++) {
    if (folder[0] == '\0') continue;
    if (File_Exists((std::string(folder) + "/" + program).c_str())) return true;
  }
  return false;
}

bool CefWebBrowser_Embed(WebBrowserObject *object, SkinWindow *window, Dictionary *config) {
  CefWebBrowser *browser = CEF_BROWSER(object);
  if (browser->client != nullptr) return true;
  CefBrowserSettings &s = browser->settings;
  s.size = sizeof(CefBrowserSettings);
  s.javascript_close_windows = CEF_STATE_ENABLED;
  s.javascript_dom_paste = CEF_STATE_DISABLED;
  s.text_area_resize = CEF_STATE_DISABLED;
  s.local_storage = CEF_STATE_DISABLED;
  s.databases = CEF_STATE_DISABLED;
  s.webgl = CEF_STATE_DEFAULT;
  CefWebBrowser_ReadFeatureSettings(config, &s);
  browser->client = ClientHandler_Create(browser, window, &kOwner);
  bool show_tools = false;
  WorkflowApp_GetOptionBool("showDeveloperTools", false, &show_tools);
  ClientHandler_SetShowDevTools(browser->client, show_tools);
  bool offscreen = false;
  WorkflowApp_GetOptionBool("cef.offscreenRender", false, &offscreen);
  // Chromium runs headless here: a windowed view does not exist, so every
  // view is drawn offscreen into the skinned window.
  if (!offscreen && !g_cefengine.windowed_warned) {
    g_cefengine.windowed_warned = true;
    KVT_LOG(LOG_WARNING, 0, "CEF windowed rendering is not available: views render offscreen");
  }
  browser->offscreen = true;
  if (!ClientHandler_CreateBrowser(browser->client, CefWebBrowser_GetClient(), g_cefengine.app,
                                   kCreateTimeoutMs)) {
    // No page: IsEmbedded stays false and the window's load timeout ends it.
    KVT_LOG(LOG_ERROR, 0, "Failed to create the CEF browser");
    return true;
  }
  std::string script = CefWebBrowser_MakeFeatureScript(s);
  BrowserHost *host = HostOf(browser);
  if (!script.empty() && host != nullptr) host->ops->AddDocumentScript(host, script.c_str());
  return true;
}

bool CefWebBrowser_IsEmbedded(WebBrowserObject *object) {
  CefWebBrowser *browser = CEF_BROWSER(object);
  return browser->client != nullptr && ClientHandler_HasBrowser(browser->client);
}

bool CefWebBrowser_Unembed(WebBrowserObject *object) {
  CefWebBrowser *browser = CEF_BROWSER(object);
  if (HostOf(browser) == nullptr) return false;
  CefWebBrowser_SetPaintCallback(object, nullptr, nullptr);
  // Popups close first; OnClientClosed follows once all are gone.
  return ClientHandler_CloseBrowser(browser->client);
}

bool CefWebBrowser_Navigate(WebBrowserObject *object, const char *url) {
  BrowserHost *host = HostOf(CEF_BROWSER(object));
  return host != nullptr && url != nullptr && BrowserHost_Load(host, url);
}

void CefWebBrowser_NotifyMoveOrResizeStarted(WebBrowserObject *object) { CEF_BROWSER(object); }

bool CefWebBrowser_Hide(WebBrowserObject *object) {
  CefWebBrowser *browser = CEF_BROWSER(object);
  if (browser->client == nullptr) return true;
  browser->last_width = 0;
  browser->last_height = 0;
  BrowserHost *host = HostOf(browser);
  if (host == nullptr) return true;
  host->ops->SetFocus(host, false);
  if (!browser->hidden) {
    browser->hidden = true;
    ClientHandler_WasHidden(browser->client, true);
  }
  return true;
}

void CefWebBrowser_Show(WebBrowserObject *object) {
  CefWebBrowser *browser = CEF_BROWSER(object);
  BrowserHost *host = HostOf(browser);
  if (host == nullptr) return;
  if (browser->hidden) {
    ClientHandler_WasHidden(browser->client, false);
    browser->hidden = false;
  }
  host->ops->SetFocus(host, true);
}

bool CefWebBrowser_SetSize(WebBrowserObject *object, int32_t width, int32_t height) {
  CefWebBrowser *browser = CEF_BROWSER(object);
  if (browser->client == nullptr) return true;
  if (width == browser->last_width && height == browser->last_height && width != 0 && height != 0)
    return true;
  browser->last_width = width;
  browser->last_height = height;
  // The handler takes the view's size from the window's client area.
  ClientHandler_WasResized(browser->client);
  return true;
}

void CefWebBrowser_SetDpi(WebBrowserObject *object, int32_t dpi_x, int32_t) {
  CefWebBrowser *browser = CEF_BROWSER(object);
  if (browser->client == nullptr) return;
  ClientHandler_SetDeviceScale(browser->client,
                               static_cast<double>(static_cast<float>(dpi_x) / 96.0f));
  ClientHandler_NotifyScreenInfoChanged(browser->client);
}

void CefWebBrowser_WasHidden(WebBrowserObject *object, bool hidden) {
  CefWebBrowser *browser = CEF_BROWSER(object);
  if (HostOf(browser) == nullptr) return;
  browser->hidden = hidden;
  ClientHandler_WasHidden(browser->client, hidden);
}

void CefWebBrowser_Invalidate(WebBrowserObject *object) {
  CefWebBrowser *browser = CEF_BROWSER(object);
  if (HostOf(browser) != nullptr) ClientHandler_Invalidate(browser->client);
}

void CefWebBrowser_SetCursorChangeAllowed(WebBrowserObject *object, bool allowed) {
  CefWebBrowser *browser = CEF_BROWSER(object);
  if (browser->client != nullptr)
    ClientHandler_SetCursorChangeSuppressed(browser->client, !allowed);
}

bool CefWebBrowser_IsCursorChangeAllowed(WebBrowserObject *object, bool *allowed) {
  CefWebBrowser *browser = CEF_BROWSER(object);
  KVT_CHECK_POINTER(allowed);
  if (browser->client != nullptr)
    *allowed = !ClientHandler_IsCursorChangeSuppressed(browser->client);
  return true;
}

bool CefWebBrowser_SimulateFocus(WebBrowserObject *object, bool focus) {
  CefWebBrowser *browser = CEF_BROWSER(object);
  BrowserHost *host = HostOf(browser);
  if (host != nullptr && !browser->hidden) host->ops->SetFocus(host, focus);
  return true;
}

void CefWebBrowser_SimulateCaptureLost(WebBrowserObject *object) {
  // A drag ends when its release comes; the protocol has no capture to lose.
  CEF_BROWSER(object);
}

bool CefWebBrowser_SimulateKeyDown(WebBrowserObject *object, int32_t virtual_key,
                                   int32_t character, bool extended, int32_t modifiers) {
  return Key(object, CEF_KEYEVENT_KEYDOWN, virtual_key, character, extended, modifiers);
}

bool CefWebBrowser_SimulateKeyUp(WebBrowserObject *object, int32_t virtual_key, int32_t character,
                                 bool extended, int32_t modifiers) {
  return Key(object, CEF_KEYEVENT_KEYUP, virtual_key, character, extended, modifiers);
}

bool CefWebBrowser_SimulateCharacter(WebBrowserObject *object, int32_t virtual_key,
                                     int32_t character, bool extended, int32_t modifiers) {
  return Key(object, CEF_KEYEVENT_CHAR, virtual_key, character, extended, modifiers);
}

bool CefWebBrowser_SimulateMouseMove(WebBrowserObject *object, int32_t x, int32_t y,
                                     int32_t modifiers, bool leave) {
  CefWebBrowser *browser = CEF_BROWSER(object);
  if (browser->client == nullptr) return true;
  // Leaving is a move outside the view: scaled, (-1, -1) would land inside.
  if (leave) {
    x = -1;
    y = -1;
  } else if (ClientHandler_SelectMouse(browser->client, "mouseMoved", x, y, 0)) {
    return true;
  } else {
    ToLogical(browser, &x, &y);
  }
  const char *button = CefWebBrowser_PressedButton(modifiers);
  return SendMouse(browser, "mouseMoved", x, y, modifiers, button != nullptr ? button : "none",
                   CefWebBrowser_HeldButtons(modifiers), 0);
}

bool CefWebBrowser_SimulateMouseDown(WebBrowserObject *object, int32_t x, int32_t y,
                                     int32_t modifiers) {
  return Click(object, x, y, modifiers, false);
}

bool CefWebBrowser_SimulateMouseUp(WebBrowserObject *object, int32_t x, int32_t y,
                                   int32_t modifiers) {
  return Click(object, x, y, modifiers, true);
}

bool CefWebBrowser_SimulateMouseWheel(WebBrowserObject *object, int32_t x, int32_t y,
                                      int32_t delta) {
  CefWebBrowser *browser = CEF_BROWSER(object);
  if (browser->client == nullptr) return true;
  if (ClientHandler_SelectMouse(browser->client, "mouseWheel", x, y, -static_cast<double>(delta)))
    return true;
  ToLogical(browser, &x, &y);
  // The window's delta is positive away from the user (up); the protocol's
  // positive deltaY scrolls down.
  return SendMouse(browser, "mouseWheel", x, y, 0, "none", 0, -static_cast<double>(delta));
}

bool CefWebBrowser_SimulateUndo(WebBrowserObject *object) { return Edit(object, "undo"); }
bool CefWebBrowser_SimulateRedo(WebBrowserObject *object) { return Edit(object, "redo"); }
bool CefWebBrowser_SimulateCut(WebBrowserObject *object) { return Edit(object, "cut"); }
bool CefWebBrowser_SimulateCopy(WebBrowserObject *object) { return Edit(object, "copy"); }
bool CefWebBrowser_SimulatePaste(WebBrowserObject *object) { return Edit(object, "paste"); }
bool CefWebBrowser_SimulateSelectAll(WebBrowserObject *object) {
  return Edit(object, "selectAll");
}

bool CefWebBrowser_InvokeScriptCallback(WebBrowserObject *object, const char *callback_id,
                                        const char *json) {
  CefWebBrowser *browser = CEF_BROWSER(object);
  KVT_CHECK_POINTER(callback_id);
  KVT_CHECK_POINTER(json);
  return browser->client != nullptr &&
         ClientHandler_InvokeScriptCallback(browser->client, callback_id, json);
}

bool CefWebBrowser_SetPaintCallback(WebBrowserObject *object, void *context,
                                    WebBrowserPaintCallback callback) {
  CefWebBrowser *browser = CEF_BROWSER(object);
  browser->paint_context = callback != nullptr ? context : nullptr;
  browser->paint = callback;
  return true;
}

WebBrowserObject *CefWebBrowser_New() {
  CefWebBrowser *browser = KVT_CLASS_CREATE(CefWebBrowser, CEFWEBBROWSER_CLASS_ID, DeleteObject);
  browser->owner = &kOwner;
  browser->settings.size = sizeof(CefBrowserSettings);
  return reinterpret_cast<WebBrowserObject *>(browser);
}

int32_t CefWebBrowser_Delete(WebBrowserObject **object) {
  KVT_CHECK_POINTER(object);
  if (*object == nullptr) return 0;
  CEF_BROWSER(*object);
  return Class_Release(object);
}

bool CefWebBrowser_RunMessageLoop() { return WebView_RunMainLoop(); }
bool CefWebBrowser_QuitMessageLoop() { return WebView_QuitMainLoop(); }

void CefWebBrowser_OnClientClosed(CefWebBrowser *browser) {
  KVT_CHECK_CLASS(browser, CEFWEBBROWSER_CLASS_ID);
  ClientHandler_Release(&browser->client);
  // The engine's interception is process-wide and ends with its pages; it
  // waits for the last one, so that closing a second window does not take
  // the skin from the first.
  if (ClientHandler_GetOpenCount() == 0) ResourceLoader_EndInterception();
}

void CefWebBrowser_OnPaint(CefWebBrowser *browser, ClientHandler *, const uint8_t *pixels,
                           int32_t byte_count, int32_t width, int32_t height) {
  KVT_CHECK_CLASS(browser, CEFWEBBROWSER_CLASS_ID);
  if (width <= 0 || height <= 0 || browser->paint == nullptr) return;
  browser->paint(reinterpret_cast<WebBrowserObject *>(browser), browser->paint_context,
                 reinterpret_cast<const uint32_t *>(pixels), byte_count, width, height);
}

namespace {

void DeleteObject(void *object_address) {
  auto **address = static_cast<CefWebBrowser **>(object_address);
  CefWebBrowser *browser = *address;
  KVT_CHECK_CLASS(browser, CEFWEBBROWSER_CLASS_ID);
  if (browser->client != nullptr) {
    // Deleted with its page open (a run that ends without closing its
    // windows): the page goes now.
    ClientHandler_CloseBrowser(browser->client);
    if (browser->client != nullptr) {
      // Popups still closing keep the handler: it must not call back here.
      ClientHandler_DropOwner(browser->client);
      ClientHandler_SetBrowser(browser->client, nullptr);
      ClientHandler_Release(&browser->client);
    }
  }
  browser->header.ClassId = 0;
  KVT_FREE(browser);
  *address = nullptr;
}

} // namespace

// ---- The engine ---------------------------------------------------------------------------

namespace {

// "Name/1.2.3.4" to its four numbers; missing parts stay 0.
void ParseProduct(const char *product, int32_t parts[4]) {
  for (int32_t i = 0; i < 4; i++) parts[i] = 0;
  const char *p = product != nullptr ? strchr(product, '/') : nullptr;
  p = p != nullptr ? p + 1 : product;
  for (int32_t i = 0; p != nullptr && i < 4; i++) {
    int32_t value = 0;
    while (*p >= '0' && *p <= '9' && value < 100000000) value = value * 10 + (*p++ - '0');
    parts[i] = value;
    if (*p != '.') break;
    p++;
  }
}

void PublishMacros(const char *product) {
  int32_t v[4];
  ParseProduct(product, v);
  char text[120];
  WorkflowApp_AddMacro("host", "CEF");
  String_Format(text, sizeof text, "%d.%d.%d", v[0], v[1], v[2]);
  WorkflowApp_AddMacro("hostVersion", text);
  String_Format(text, sizeof text, "%d", v[0]);
  WorkflowApp_AddMacro("hostMajorVersion", text);
  String_Format(text, sizeof text, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
  WorkflowApp_AddMacro("hostEngineVersion", text);
}

void StopEngine(int32_t wait_ms) {
  CefApp_StopBrowser(&g_cefengine.process, wait_ms);
  CefApp_Release(&g_cefengine.app);
  g_cefengine.loaded = false;
}

// Browser.getVersion: Chromium is up and speaks the protocol.
bool AskVersion() {
  Dictionary *root = nullptr;
  Dictionary *result = nullptr;
  std::string error;
  if (!Cdp_CallSync(g_cefengine.process.client, nullptr, "Browser.getVersion", nullptr,
                    kVersionTimeoutMs, &root, &result, &error)) {
    KVT_LOG(LOG_ERROR, 0, "Chromium did not answer Browser.getVersion: %s", error.c_str());
    return false;
  }
  const char *protocol = nullptr;
  const char *product = nullptr;
  Dictionary_GetString(result, "protocolVersion", &protocol);
  Dictionary_GetString(result, "product", &product);
  if (protocol == nullptr || strcmp(protocol, "1.3") != 0)
    KVT_LOG(LOG_ERROR, 0, "CEF library is incompatible with required one (protocol %s)",
            protocol != nullptr ? protocol : "none");
  const char *version = product != nullptr ? strchr(product, '/') : nullptr;
  KVT_LOG(LOG_INFO, 0, "Web engine - Chromium %s (%s)", version != nullptr ? version + 1 : "",
          product != nullptr ? product : "");
  PublishMacros(product);
  Dictionary_Release(&root);
  return true;
}

// The process-wide "cef.*" settings read before Chromium starts; the
// switches they add to its command line.
std::vector<std::string> ReadEngineSettings() {
  std::vector<std::string> switches;
  char text[320];
  char agent[320] = "";
  WorkflowApp_GetOptionString("cef.userAgent", "", text, sizeof text);
  WorkflowApp_ExpandMacros(text, agent, sizeof agent);
  if (agent[0] != '\0') {
    KVT_LOG(LOG_DEBUG, 0, "CEF UserAgent: %s", agent);
    // Every request and navigator.userAgent of every page, popups and workers included.
    switches.push_back(std::string("--user-agent=") + agent);
  }
  char cache[1024];
  WorkflowApp_GetOptionString("cef.cachePath", "", cache, sizeof cache);
  bool allow_multiple = false;
  WorkflowApp_GetOptionBool("allowMultiple", false, &allow_multiple);
  // Two instances cannot share one profile: the second Chromium would not start.
  if (cache[0] != '\0' && allow_multiple)
    KVT_LOG(LOG_WARNING, 0, "Manually setting cache path is incompatible with multiple instances");
  g_cefengine.persist_session_cookies = false;
  WorkflowApp_GetOptionBool("cef.persistSessionCookies", false,
                            &g_cefengine.persist_session_cookies);
  return switches;
}

// Where the session cookies of the last run wait for the next one: in the
// profile of "cef.cachePath"; a temporary profile keeps nothing.
std::string SessionCookiesPath() {
  const ChromiumProcess &process = g_cefengine.process.process;
  if (process.profile.empty() || process.profile_temporary) return "";
  return process.profile + "/" + kSessionCookiesFile;
}

void AppendField(std::string *out, const char *key) {
  if (out->size() > 1) *out += ",";
  Cdp_AppendString(out, key);
  *out += ":";
}

// A cookie of Storage.getCookies (or of our file, which holds session
// cookies only) as the CookieParam that sets it again; no "expires": it
// stays a session cookie. "" when it is not a session cookie or lacks its
// name, domain or path.
std::string CookieParam(Dictionary *cookie, bool saved) {
  const char *name = nullptr, *value = nullptr, *domain = nullptr, *path = nullptr;
  bool session = saved;
  if (!saved) Dictionary_GetBoolean(cookie, "session", &session);
  if (!session || !Dictionary_GetString(cookie, "name", &name) || name == nullptr ||
      !Dictionary_GetString(cookie, "domain", &domain) || domain == nullptr ||
      !Dictionary_GetString(cookie, "path", &path) || path == nullptr)
    return "";
  if (!Dictionary_GetString(cookie, "value", &value) || value == nullptr) value = "";
  std::string out = "{";
  const std::pair<const char *, const char *> texts[] = {
      {"name", name}, {"value", value}, {"domain", domain}, {"path", path}};
  for (const auto &text : texts) {
    AppendField(&out, text.first);
    Cdp_AppendString(&out, text.second);
  }
  for (const char *key : {"sameSite", "priority", "sourceScheme"}) {
    const char *text = nullptr;
    if (!Dictionary_GetString(cookie, key, &text) || text == nullptr) continue;
    AppendField(&out, key);
    Cdp_AppendString(&out, text);
  }
  for (const char *key : {"secure", "httpOnly"}) {
    bool flag = false;
    if (!Dictionary_GetBoolean(cookie, key, &flag)) continue;
    AppendField(&out, key);
    out += flag ? "true" : "false";
  }
  int32_t port = 0;
  if (Dictionary_GetInt32(cookie, "sourcePort", &port)) {
    AppendField(&out, "sourcePort");
    out += std::to_string(port);
  }
  return out + "}";
}

// {"cookies":[...]} of the session cookies in the list (all of a saved
// list); "" when there are none.
std::string SessionCookieParams(Dictionary *list, bool saved) {
  std::string out;
  DictionaryItem *item = nullptr;
  if (list == nullptr || !Dictionary_GetFirstItem(list, &item)) return "";
  do {
    Dictionary *cookie = nullptr;
    if (!Dictionary_ItemGetChild(list, item, &cookie) || cookie == nullptr) continue;
    std::string param = CookieParam(cookie, saved);
    if (param.empty()) continue;
    out += out.empty() ? "{\"cookies\":[" : ",";
    out += param;
  } while (Dictionary_ItemGetNext(list, item, &item));
  return out.empty() ? "" : out + "]}";
}

// Chromium keeps only cookies with an expiry in its profile: with
// "cef.persistSessionCookies" the others are written beside them at the end
// of the run and set again at the start of the next one.
void SaveSessionCookies() {
  std::string path = SessionCookiesPath();
  if (path.empty() || !g_cefengine.persist_session_cookies) return;
  Dictionary *root = nullptr, *result = nullptr, *list = nullptr;
  std::string error;
  if (!Cdp_CallSync(g_cefengine.process.client, nullptr, "Storage.getCookies", nullptr,
                    kCloseWaitMs, &root, &result, &error)) {
    KVT_LOG(LOG_WARNING, 0, "Session cookies not kept: %s", error.c_str());
    return;
  }
  Dictionary_GetList(result, "cookies", &list);
  std::string params = SessionCookieParams(list, false);
  Dictionary_Release(&root);
  uint32_t code = 0;
  if (params.empty()) {
    File_EraseFile(path.c_str(), 1, &code);
  } else if (!File_SaveWhole(path.c_str(), params.data(), static_cast<int64_t>(params.size()),
                             &code)) {
    KVT_LOG(LOG_WARNING, 0, "Session cookies not kept: cannot write %s (%u)", path.c_str(), code);
  } else {
    // The values are the user's open sessions: for the user's eyes only.
    File_SetMode(path.c_str(), 0600, &code);
  }
}

// The session cookies of the last run back in the profile; without the
// option the file of an earlier run is dropped, so that turning the option
// on later does not bring back old sessions.
void RestoreSessionCookies() {
  std::string path = SessionCookiesPath();
  if (path.empty() || !File_Exists(path.c_str())) return;
  uint32_t code = 0;
  if (!g_cefengine.persist_session_cookies) {
    File_EraseFile(path.c_str(), 1, &code);
    return;
  }
  Dictionary *saved = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, saved);
  Dictionary *list = nullptr;
  std::string params;
  // The document's object is the one value the root holds.
  if (Json_ReadFile(json, path.c_str()) &&
      Dictionary_GetList(Dictionary_Unwrap(saved), "cookies", &list))
    params = SessionCookieParams(list, true);
  Json_Release(&json);
  Dictionary_Release(&saved);
  Dictionary *root = nullptr, *result = nullptr;
  std::string error = "unreadable file";
  if (!params.empty() && Cdp_CallSync(g_cefengine.process.client, nullptr, "Storage.setCookies",
                                      params.c_str(), kVersionTimeoutMs, &root, &result, &error)) {
    Dictionary_Release(&root);
    return;
  }
  KVT_LOG(LOG_WARNING, 0, "Session cookies of the last run not restored: %s", error.c_str());
}

} // namespace

bool CefWebBrowser_Init(const char *) {
  if (g_cefengine.loaded) return true;
  CefApp_Create(&g_cefengine.app);
  // Skin pages get NativeInterop through the script bridge.
  CefApp_SetScriptInstaller(g_cefengine.app, CefScriptInvoker_Install);
  std::string error;
  if (!CefApp_StartBrowser(g_cefengine.app, ReadEngineSettings(), &g_cefengine.process, &error) ||
      !AskVersion()) {
    KVT_LOG(LOG_ERROR, 0, "Failed to initialize CEF");
    StopEngine(0);
    return false;
  }
  g_cefengine.loaded = true;
  RestoreSessionCookies();
  Dictionary *config = WorkflowApp_GetConfig();
  DictionaryItem *item = nullptr;
  Dictionary *cef = nullptr;
  if (config != nullptr && Dictionary_FindItem(config, "cef", nullptr, &item) &&
      Dictionary_ItemGetChild(config, item, &cef) && cef != nullptr)
    ResourceLoader_RegisterSchemes(cef);
  return true;
}

bool CefWebBrowser_Shutdown() {
  if (g_cefengine.process.client != nullptr && Cdp_IsOpen(g_cefengine.process.client)) {
    SaveSessionCookies();
    // Waiting lets the command leave our buffer; the reply may not come, as
    // Chromium closes the channel while it ends.
    Dictionary *root = nullptr;
    Dictionary *result = nullptr;
    std::string error;
    if (Cdp_CallSync(g_cefengine.process.client, nullptr, "Browser.close", nullptr,
                     kCloseWaitMs, &root, &result, &error))
      Dictionary_Release(&root);
  }
  StopEngine(kCloseWaitMs);
  ResourceLoader_Reset();
  return true;
}

CdpClient *CefWebBrowser_GetClient() {
  CdpClient *client = g_cefengine.process.client;
  return client != nullptr && Cdp_IsOpen(client) ? client : nullptr;
}

int32_t CefWebBrowser_GetProcessId() { return g_cefengine.process.process.pid; }

bool CefWebBrowser_GetDevToolsPort(int32_t *port) {
  KVT_CHECK_POINTER(port);
  if (g_cefengine.process.process.pid <= 0) return false;
  return Chromium_ReadDevToolsPort(&g_cefengine.process.process, port);
}
