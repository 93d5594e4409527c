// The CEF engine's operation table over Chromium driven by its debugging
// protocol. InitEngine starts the one Chromium browser process (the
// application object's switch list, browser/linux/cefapp-launch) and counts
// it loaded once Browser.getVersion answered; every skinned window then gets a
// client handler (browser/cef/clienthandler) that owns the window's page and
// its popups. Pages are headless, so every view is offscreen: frames come by
// screencast and input goes in as Input.dispatch*Event.
//
// Main thread only: the DevTools client reads on the GLib default context,
// which is also the message loop the table runs.
#pragma once

#include <cstdint>
#include <string>

#include "browser/cef/browserhost.h"
#include "browser/cef/clienthandler.h"
#include "core/core-class.h"
#include "skin/webbrowser.h"

struct CdpClient;


enum : uint32_t { CEFWEBBROWSER_CLASS_ID = 0x5dcec48a };

// A per-window feature the page may be denied: the state a window
// configuration gives it.
enum CefFeatureState : int32_t {
  CEF_STATE_DEFAULT = 0,
  CEF_STATE_ENABLED = 1,
  CEF_STATE_DISABLED = 2,
};

// The settings a window's page is made with.
struct CefBrowserSettings {
  int32_t size;
  int32_t javascript_close_windows;
  int32_t javascript_dom_paste;
  int32_t text_area_resize;
  int32_t local_storage;
  int32_t databases;
  int32_t webgl;
};

// The browser object of one skinned window. The class header comes first (a
// pointer to the object is also one to its id), then the owner operations.
struct CefWebBrowser {
  ClassObject header;
  const ClientHandlerOwnerOps *owner; // what the client handler calls back
  ClientHandler *client; // from Embed until the handler reports its page closed
  CefBrowserSettings settings;
  int32_t last_width;
  int32_t last_height;
  bool hidden;
  bool offscreen; // set by Embed; always so here (headless pages are drawn offscreen)
  void *paint_context;
  WebBrowserPaintCallback paint;
};

// The table (always the same one).
bool CefWebBrowser_GetInterface(const WebBrowserInterface **table);
const WebBrowserInterface *CefWebBrowser_Interface();
// The Chromium program of "cef.executable" exists: a path names a file, a
// bare name is found in /usr/lib/chromium or along PATH.
bool CefWebBrowser_IsAvailable();

// ---- Events built from the skinned window's input (pure, for the table's tests) ----

// The skinned window's modifier bits.
enum : int32_t {
  CEF_MOD_LBUTTON = 0x1,
  CEF_MOD_MBUTTON = 0x2,
  CEF_MOD_RBUTTON = 0x4,
  CEF_MOD_SHIFT = 0x8,
  CEF_MOD_ALT = 0x10,
  CEF_MOD_CTRL = 0x20,
  CEF_MOD_COMMAND = 0x40,
  CEF_MOD_CAPSLOCK = 0x200,
};

// The protocol's modifier bits for the window's bits (Alt 1, Ctrl 2, Meta 4,
// Shift 8); buttons and caps lock have none.
int32_t CefWebBrowser_ProtocolModifiers(int32_t modifiers);
// The button a press or release names: "left" (0x1), else "right" (0x4),
// else "middle" (0x2); NULL when the bits hold none.
const char *CefWebBrowser_PressedButton(int32_t modifiers);
// The held buttons as the protocol counts them (1 left, 2 right, 4 middle),
// one button only, chosen as above.
int32_t CefWebBrowser_HeldButtons(int32_t modifiers);

enum CefKeyEventType : int32_t {
  CEF_KEYEVENT_KEYDOWN = 0,
  CEF_KEYEVENT_KEYUP = 1,
  CEF_KEYEVENT_CHAR = 2,
};

// A key event with the storage its texts point into.
struct CefKeyEvent {
  BrowserHostKey key;
  char text[8];
  char name[24];
  char code[24];
};

// The event for a key slot: the window's virtual key, the character (only
// its low 16 bits count; a character event carries its character as the
// virtual key, as the skinned window sends it), extended (location 2) and
// the modifier bits.
void CefWebBrowser_MakeKeyEvent(int32_t type, int32_t virtual_key, int32_t character,
                                bool extended, int32_t modifiers, CefKeyEvent *event);

// ---- The table's entries ----------------------------------------------------------------

bool CefWebBrowser_Embed(WebBrowserObject *browser, SkinWindow *window, Dictionary *config);
bool CefWebBrowser_IsEmbedded(WebBrowserObject *browser);
bool CefWebBrowser_Unembed(WebBrowserObject *browser);
bool CefWebBrowser_Navigate(WebBrowserObject *browser, const char *url);
void CefWebBrowser_NotifyMoveOrResizeStarted(WebBrowserObject *browser);
bool CefWebBrowser_Hide(WebBrowserObject *browser);
void CefWebBrowser_Show(WebBrowserObject *browser);
bool CefWebBrowser_SetSize(WebBrowserObject *browser, int32_t width, int32_t height);
void CefWebBrowser_SetDpi(WebBrowserObject *browser, int32_t dpi_x, int32_t dpi_y);
void CefWebBrowser_WasHidden(WebBrowserObject *browser, bool hidden);
void CefWebBrowser_Invalidate(WebBrowserObject *browser);
void CefWebBrowser_SetCursorChangeAllowed(WebBrowserObject *browser, bool allowed);
bool CefWebBrowser_IsCursorChangeAllowed(WebBrowserObject *browser, bool *allowed);
bool CefWebBrowser_SimulateFocus(WebBrowserObject *browser, bool focus);
void CefWebBrowser_SimulateCaptureLost(WebBrowserObject *browser);
bool CefWebBrowser_SimulateKeyDown(WebBrowserObject *browser, int32_t virtual_key,
                                   int32_t character, bool extended, int32_t modifiers);
bool CefWebBrowser_SimulateKeyUp(WebBrowserObject *browser, int32_t virtual_key, int32_t character,
                                 bool extended, int32_t modifiers);
bool CefWebBrowser_SimulateCharacter(WebBrowserObject *browser, int32_t virtual_key,
                                     int32_t character, bool extended, int32_t modifiers);
bool CefWebBrowser_SimulateMouseMove(WebBrowserObject *browser, int32_t x, int32_t y,
                                     int32_t modifiers, bool leave);
bool CefWebBrowser_SimulateMouseDown(WebBrowserObject *browser, int32_t x, int32_t y,
                                     int32_t modifiers);
bool CefWebBrowser_SimulateMouseUp(WebBrowserObject *browser, int32_t x, int32_t y,
                                   int32_t modifiers);
bool CefWebBrowser_SimulateMouseWheel(WebBrowserObject *browser, int32_t x, int32_t y,
                                      int32_t delta);
bool CefWebBrowser_SimulateUndo(WebBrowserObject *browser);
bool CefWebBrowser_SimulateRedo(WebBrowserObject *browser);
bool CefWebBrowser_SimulateCut(WebBrowserObject *browser);
bool CefWebBrowser_SimulateCopy(WebBrowserObject *browser);
bool CefWebBrowser_SimulatePaste(WebBrowserObject *browser);
bool CefWebBrowser_SimulateSelectAll(WebBrowserObject *browser);
bool CefWebBrowser_InvokeScriptCallback(WebBrowserObject *browser, const char *callback_id,
                                        const char *json);
bool CefWebBrowser_SetPaintCallback(WebBrowserObject *browser, void *context,
                                    WebBrowserPaintCallback callback);
WebBrowserObject *CefWebBrowser_New();
// Clears the caller's pointer and drops one reference; the references left.
int32_t CefWebBrowser_Delete(WebBrowserObject **browser);
bool CefWebBrowser_RunMessageLoop();
bool CefWebBrowser_QuitMessageLoop();
// Starts Chromium (library_path is not used: Chromium is a program here)
// with the user agent of "cef.userAgent" (macros expanded; the host macros
// are not known yet, as they come from the started Chromium), and sets the
// session cookies the last run kept when "cef.persistSessionCookies" is on.
// False with "Failed to initialize CEF" when it cannot be started or never
// answers Browser.getVersion.
bool CefWebBrowser_Init(const char *library_path);
// Keeps the session cookies for the next run ("cef.persistSessionCookies"
// with a "cef.cachePath" profile), then Browser.close, a kill when the
// process is still there after 5 s, and the temporary profile erased. True.
bool CefWebBrowser_Shutdown();

// ---- Owner operations called by the client handler -------------------------------------

// The page and its popups are gone: the client is released (IsEmbedded
// turns false). When no other window's page is open, the engine's request
// interception ends for the rest of its run (ResourceLoader_EndInterception).
void CefWebBrowser_OnClientClosed(CefWebBrowser *browser);
// Hands a composed frame to the paint callback when one is set.
void CefWebBrowser_OnPaint(CefWebBrowser *browser, ClientHandler *client, const uint8_t *pixels,
                           int32_t byte_count, int32_t width, int32_t height);

// ---- The engine's process ---------------------------------------------------------------

// The DevTools client of the running Chromium; NULL before InitEngine and
// after ShutdownEngine or the process's end.
CdpClient *CefWebBrowser_GetClient();
// Chromium's pid, -1 when none runs.
int32_t CefWebBrowser_GetProcessId();
// The loopback port of Chromium's debugging endpoint, open only when the
// developer tools were asked for; false while it has none.
bool CefWebBrowser_GetDevToolsPort(int32_t *port);
// The script added before a window's page scripts: it removes WebGL, local
// storage and databases where the settings disable them ("" when none is).
std::string CefWebBrowser_MakeFeatureScript(const CefBrowserSettings &settings);
// Reads the window configuration's overrides of the three features into
// settings (the first key present of each pair wins).
void CefWebBrowser_ReadFeatureSettings(Dictionary *window_config, CefBrowserSettings *settings);
