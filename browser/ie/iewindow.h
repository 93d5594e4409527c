// The IE engine's operation table in server mode: the skin comes from the
// skin web server (http://127.0.0.1:<port>/) and shows in a WebKit view per
// skinned window (IEWindowBrowser). Pages reach script instances through a
// NativeInterop shim over the server's "instances/" routes, published as a
// user script rebuilt at each Navigate around the registration address, so
// only the document the host navigated to (or the same address with another
// query) gets it. Popups are IEPopup windows kept in the window's list.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "skin/webbrowser.h"

struct IEPopup;
struct IEWindowBrowser;

// The same class id as the Edge engine's browser object: callers tell the
// engines apart by their table, not by their objects.
enum : uint32_t { IEWINDOW_CLASS_ID = 0x41e08aa7 };

// One entry of the window's popup list.
struct IEWindowPopupEntry {
  IEWindowPopupEntry *previous;
  IEWindowPopupEntry *next;
  IEPopup *popup;
};

struct IEWindow {
  ClassObject header;
  IEWindowBrowser *browser_object_; // from Embed to Unembed
  void *window;                     // the skinned window's native window
  char *registration_address;       // the last Navigate's address up to '?' or '#'; or NULL
  IEWindowPopupEntry *first_popup;
  IEWindowPopupEntry *last_popup;
  int32_t popup_count;
  void *paint_context; // kept, never called: the view paints itself
  WebBrowserPaintCallback paint;
};

// The table (always the same one).
const WebBrowserInterface *IEWindow_GetInterface();

bool IEWindow_Embed(WebBrowserObject *window, SkinWindow *skin_window, Dictionary *config);
bool IEWindow_IsEmbedded(WebBrowserObject *window);
// Closes the popups first, then the view.
bool IEWindow_Unembed(WebBrowserObject *window);
// Stores the registration address, republishes the shim around it and loads
// the address.
bool IEWindow_Navigate(WebBrowserObject *window, const char *url);
bool IEWindow_SetSize(WebBrowserObject *window, int32_t width, int32_t height);
// The zoom level dpi / 96 (144 gives 1.5).
void IEWindow_SetDpi(WebBrowserObject *window, int32_t dpi_x, int32_t dpi_y);
bool IEWindow_SimulateUndo(WebBrowserObject *window);
bool IEWindow_SimulateRedo(WebBrowserObject *window);
bool IEWindow_SimulateCut(WebBrowserObject *window);
bool IEWindow_SimulateCopy(WebBrowserObject *window);
bool IEWindow_SimulatePaste(WebBrowserObject *window);
bool IEWindow_SimulateSelectAll(WebBrowserObject *window);
// Calls the page's DispatchInteropCallback with the two texts as string
// arguments (never as script text).
bool IEWindow_InvokeScriptCallback(WebBrowserObject *window, const char *callback_id,
                                   const char *json);
bool IEWindow_SetPaintCallback(WebBrowserObject *window, void *context,
                               WebBrowserPaintCallback callback);
WebBrowserObject *IEWindow_New();
// Class check, one reference dropped, the caller's pointer cleared.
void IEWindow_Delete(WebBrowserObject **window);
void IEWindow_OnDelete(void *object_address);
bool IEWindow_RunMessageLoop();
bool IEWindow_QuitMessageLoop();
// Publishes "host" = "IE" and WebKit's version, flushes the skin's cache
// records and applies the "ie.minVersion" gate (WebKit stands for the newest
// control, 11: a minimum above that fails with a message box).
bool IEWindow_Init(const char *engine_directory);
bool IEWindow_Shutdown();

// For the container and the popups.
void IEWindow_AddRef(IEWindow *window);
void IEWindow_AddPopup(IEWindow *window, IEPopup *popup);
// Unlinks the popup's entry; nothing when it is not in the list.
void IEWindow_RemovePopup(IEWindow *window, IEPopup *popup);
// Whether a document at address may get NativeInterop: the window never
// navigated, or the address up to its first '#' or '?' equals (ignoring ASCII
// case) as many characters of the registration address. Refusals log
// "Skipping registration on (%s)".
bool IEWindow_IsRegistrationAllowed(IEWindow *window, const char *address);
// WebKit handles its own accelerators: nothing is translated here.
bool IEWindow_TranslateAccelerator(IEWindow *window, const void *message);
// Drops the skin's records (memory and disk cache) from every open view.
bool IEWindow_FlushCache();
// The engine's user agent becomes the program's when none is set.
bool IEWindow_ReadUserAgent(IEWindowBrowser *control);
// The shim's registration test as script: a function expression
// (registration, address) -> bool, the same rule as above.
const char *IEWindow_GetRegistrationScript();
