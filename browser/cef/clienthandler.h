// The client handler: the Chromium side of one skinned window. It owns the
// window's page (a browser host over a page target) and every popup the page
// opens, and it is the only way the engine table (browser/cef/cefwebbrowser)
// reaches them. It filters navigations to external URLs, rewrites request
// URLs and headers, shows an error page when a document fails to load,
// recovers the window when the renderer dies, sizes borderless windows to
// their content once, delivers native script callbacks to the page and
// passes authentication questions on. The render side (view size, screen
// information, screencast frames composed into one BGRA view buffer) is in
// clienthandler-render.cpp.
//
// Everything runs on the main thread: Chromium's events arrive from the
// DevTools client's main-loop source, which stands in for the embedded
// framework's UI and IO threads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct BrowserHost;
struct CdpClient;
struct CefApp;
struct CefWebBrowser;
struct ClientHandler;
struct ClientPopup;
struct SkinWindow;

// What the handler tells the engine table that owns it. Either may be NULL.
struct ClientHandlerOwnerOps {
  // The page and all its popups are closed; the handler forgot the owner.
  void (*OnClientClosed)(CefWebBrowser *browser);
  // A composed frame: 32-bit BGRA rows, top row first, width * height * 4
  // bytes, valid during the call.
  void (*OnPaint)(CefWebBrowser *browser, ClientHandler *handler, const uint8_t *pixels,
                  int32_t byte_count, int32_t width, int32_t height);
};

// Paint kinds of ClientHandler_OnPaint.
enum ClientHandlerPaintType : int32_t {
  CLIENTHANDLER_PAINT_VIEW = 0,
  CLIENTHANDLER_PAINT_POPUP = 1, // a widget drawn over the view (a select's list)
};

struct ClientHandlerRect {
  int32_t x, y, width, height;
};

// The screen a view lies on, in device pixels.
struct ClientHandlerScreenInfo {
  double device_scale_factor;
  ClientHandlerRect rect;           // the monitor
  ClientHandlerRect available_rect; // its work area
};

// The features a page gave window.open; each with its "set" flag.
struct ClientPopupFeatures {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool x_set = false, y_set = false, width_set = false, height_set = false;
};

enum : int32_t {
  CLIENTHANDLER_ERROR_PAGE_SIZE = 24576,
  CLIENTHANDLER_TITLE_SIZE = 120,        // developer-tools titles
  CLIENTHANDLER_WINDOW_TITLE_SIZE = 512, // popup window titles
  CLIENTHANDLER_MAX_FRAME_SIDE = 16384,  // a decoded frame's largest side
};

// ---- Life ----------------------------------------------------------------------

// A handler for the table's browser object and the window it serves (not
// referenced); one reference. owner may be NULL (no calls back).
ClientHandler *ClientHandler_Create(CefWebBrowser *browser, SkinWindow *window,
                                    const ClientHandlerOwnerOps *owner);
ClientHandler *ClientHandler_AddRef(ClientHandler *handler);
// Drops one reference and clears *handler. The last one with a page still
// open is a programming error: close it first.
void ClientHandler_Release(ClientHandler **handler);

// Opens the window's page: a new page target (about:blank) in the browser
// behind client, attached as a flat session, its requests intercepted, the
// script bridge installed through app, popups caught before their first
// request, and the screencast started. False when any step fails (nothing
// is kept then). The table calls it from Embed.
bool ClientHandler_CreateBrowser(ClientHandler *handler, CdpClient *client, CefApp *app,
                                 int32_t timeout_ms);
// Hands over a page the caller made (the handler releases it); with NULL
// releases and clears the current one. A second page while one is set is
// ignored (false). Used by CreateBrowser and by tests with a fake host.
bool ClientHandler_SetBrowser(ClientHandler *handler, BrowserHost *host);
// The window's page, NULL before SetBrowser and after the final clean-up.
// Borrowed: valid until the handler lets it go (main thread only).
BrowserHost *ClientHandler_GetBrowser(ClientHandler *handler);
// The same host: over the debugging protocol the browser and its host are one.
BrowserHost *ClientHandler_GetBrowserHost(ClientHandler *handler);
SkinWindow *ClientHandler_GetSkinWindow(ClientHandler *handler);
CefWebBrowser *ClientHandler_GetOwner(ClientHandler *handler);
// The owner goes before the handler (popups still closing hold it): no
// call reaches the owner after this.
void ClientHandler_DropOwner(ClientHandler *handler);
// Unembed: closes every popup first, then the page; the owner hears
// OnClientClosed once all are gone. False when there is no page.
bool ClientHandler_CloseBrowser(ClientHandler *handler);
// True between SetBrowser and the final clean-up.
bool ClientHandler_HasBrowser(ClientHandler *handler);
// The handlers of the process that hold a page now.
int32_t ClientHandler_GetOpenCount();

// ---- Fields the table sets -----------------------------------------------------

void ClientHandler_SetShowDevTools(ClientHandler *handler, bool show);
bool ClientHandler_GetShowDevTools(ClientHandler *handler);
void ClientHandler_SetCursorChangeSuppressed(ClientHandler *handler, bool suppressed);
bool ClientHandler_IsCursorChangeSuppressed(ClientHandler *handler);
// Device pixels per view unit: 1.0 at creation, SetDpi's dpi / 96, or the
// monitor's scale from the screen information.
void ClientHandler_SetDeviceScale(ClientHandler *handler, double scale);
double ClientHandler_GetDeviceScale(ClientHandler *handler);
// value * scale and value / scale, truncated toward zero.
void ClientHandler_LogicalToDevice(ClientHandler *handler, int32_t *value);
void ClientHandler_DeviceToLogical(ClientHandler *handler, int32_t *value);
// The cursor the page asked for is shown unless suppressed: true when the
// change was swallowed.
bool ClientHandler_OnCursorChange(ClientHandler *handler);

// ---- Requests --------------------------------------------------------------------

// Before a URL loads in a frame or a popup: false when it is external (it was
// handed to the desktop's opener and the load is cancelled).
bool ClientHandler_OnBeforeBrowse(ClientHandler *handler, const char *url);
// "cef.externalUrls" of the application configuration names the URL
// (matched without its scheme and user information, ignoring case).
bool ClientHandler_IsExternalUrl(const char *url);
// The "Resource" web-get redirects applied to *url; true when it changed.
bool ClientHandler_ApplyRedirects(ClientHandler *handler, std::string *url);
// The two headers every request gets, replacing earlier values.
std::string ClientHandler_GetAcceptLanguage();
#define CLIENTHANDLER_ACCEPT_ENCODING "gzip, deflate, br"

// What becomes of a request paused before it is sent.
enum ClientHandlerResourceResult : int32_t {
  CLIENTHANDLER_RV_CANCEL = 0,
  CLIENTHANDLER_RV_CONTINUE = 1,
};

// A paused request as OnBeforeResourceLoad reads and changes it.
struct ClientHandlerRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  bool url_changed = false;
};

// For every request of the page (popup NULL) and of each popup: external
// URLs cancel, redirects rewrite the URL, the developer tools are due at the
// first request, and Accept-Encoding and Accept-Language are set.
int32_t ClientHandler_OnBeforeResourceLoad(ClientHandler *handler, ClientPopup *popup,
                                           ClientHandlerRequest *request);
// The developer tools cannot open over a pipe: the first request of the page
// and of each popup computes the window's title (returned, "" when none was
// due) and logs once that they are not available.
std::string ClientHandler_ShowDevTools(ClientHandler *handler, ClientPopup *popup,
                                       const char *url);

// ---- Page events -------------------------------------------------------------------

// The main frame started loading: the window's interop instances go.
void ClientHandler_OnLoadStart(ClientHandler *handler);
// A document failed: the error page goes into that frame (not for aborted
// loads, -3); a main-frame failure also recovers the window.
void ClientHandler_OnLoadError(ClientHandler *handler, const char *frame_id, bool main_frame,
                               int32_t error_code, const char *error_text, const char *url);
// The page for a failed load (CLIENTHANDLER_ERROR_PAGE_SIZE at most) and the
// data URL that carries it.
std::string ClientHandler_FormatErrorPage(const char *url, const char *error_text,
                                          int32_t error_code);
std::string ClientHandler_ErrorPageUrl(const std::string &page);
// A network error name ("net::ERR_CONNECTION_REFUSED" or without "net::")
// to its number; -2 (failed) for names not in the table.
int32_t ClientHandler_NetErrorCode(const char *name);
// The renderer's termination status text (Target.targetCrashed) to the row
// of the handler's table: 0 abnormal, 1 killed, 2 crashed, 3 out of memory,
// -1 any other.
int32_t ClientHandler_TerminationStatus(const char *status);
// The page's renderer ended with that row: logged, and the window recovers
// (a fresh page when the old one is gone) unless it crashed or ran out of
// memory. Shutting down (logind's PreparingForShutdown) unloads the workflows
// and closes the window.
void ClientHandler_OnRenderProcessTerminated(ClientHandler *handler, int32_t status);
void ClientHandler_OnWindowsShutdown(void *context);
// How a request of the page ended, as the network stack counts it.
enum ClientHandlerRequestStatus : int32_t {
  CLIENTHANDLER_UR_UNKNOWN = 0,
  CLIENTHANDLER_UR_SUCCESS = 1,
  CLIENTHANDLER_UR_IO_PENDING = 2,
  CLIENTHANDLER_UR_CANCELED = 3,
  CLIENTHANDLER_UR_FAILED = 4,
};
// A request of the page (not of a popup) ended: one that neither succeeded
// nor is pending, and is not about:blank, is logged as a navigation error
// when the "WebBrowser" log tag is verbose. An HTTP error status is a
// success here: the request was answered.
void ClientHandler_OnResourceLoadComplete(ClientHandler *handler, const char *url, int32_t status,
                                          int32_t http_status, int64_t received);
// The page finished loading: a borderless window asks for its content size once.
void ClientHandler_OnLoadingStateChange(ClientHandler *handler, bool loading);
// The page's scroll size: a borderless window takes it once (bounded by the
// monitor and the configuration's minWidth and minHeight).
void ClientHandler_ResizeToContent(ClientHandler *handler, int32_t width, int32_t height);
// Sends "CEFScriptTask::Run" (callbackId, json) to the page; false without
// a page. Main thread only.
bool ClientHandler_InvokeScriptCallback(ClientHandler *handler, const char *callback_id,
                                        const char *json);

// ---- Popups ----------------------------------------------------------------------------

// A window.open of the page (opener NULL) or of a popup: NULL when the URL
// was external (the popup is cancelled); else a popup record that takes a
// reference on the handler until the popup closes.
ClientPopup *ClientHandler_PreparePopup(ClientHandler *handler, ClientPopup *opener,
                                        const char *url, const ClientPopupFeatures &features);
// The popup's window gets the handler's parent when "cef.modelessPopups"
// (default true), else none.
void ClientHandler_SetPopupParent(ClientHandler *handler, ClientPopup *popup);
// The popup's page exists: it is listed, its window made (a plain window of
// the skin's "popupFrame" style, sized from the features in device pixels),
// titled as the skin window and given the window icon. The handler releases
// host when the popup closes.
bool ClientHandler_AddPopup(ClientHandler *handler, ClientPopup *popup, BrowserHost *host);
// The popup closed: it leaves the list; the last one while the page is
// closing runs the final clean-up.
void ClientHandler_RemovePopup(ClientHandler *handler, ClientPopup *popup);
// The window icon (the skin window's, else the application's) on window,
// which is centred on opener when one is given.
void ClientHandler_ApplyPopupIcon(ClientHandler *handler, void *window, void *opener);
int32_t ClientHandler_GetPopupCount(ClientHandler *handler);
ClientPopup *ClientHandler_GetPopup(ClientHandler *handler, int32_t index);
BrowserHost *ClientPopup_GetHost(ClientPopup *popup);
void *ClientPopup_GetWindow(ClientPopup *popup); // NativeUIWindow, NULL without a display
const ClientPopupFeatures *ClientPopup_GetFeatures(ClientPopup *popup);
// Drops a popup record that never got a page (AddPopup not called).
void ClientPopup_Discard(ClientPopup *popup);
// Closes the popup's page; RemovePopup follows when it is gone.
bool ClientPopup_Close(ClientPopup *popup);

// ---- Offscreen rendering (clienthandler-render.cpp) ------------------------------------

// The view's size in device pixels: the skin window's client size, each at least 1.
void ClientHandler_GetViewRect(ClientHandler *handler, ClientHandlerRect *rect);
// The monitor of the skin window: true (and the device scale taken) when its
// scale differs from info's and lies in [1, 5].
bool ClientHandler_GetScreenInfo(ClientHandler *handler, ClientHandlerScreenInfo *info);
// A view point in screen coordinates (the window's left and top added).
bool ClientHandler_GetScreenPoint(ClientHandler *handler, int32_t view_x, int32_t view_y,
                                  int32_t *screen_x, int32_t *screen_y);
// The view's size or the screen changed: the page's metrics go to
// Emulation.setDeviceMetricsOverride (view units = device pixels / scale).
// SetSize calls it as was_resized; SetDpi after setting the scale.
bool ClientHandler_WasResized(ClientHandler *handler);
// The same for a view of width x height device pixels. A restart of the
// screencast follows once the sizes stop coming: Chromium may skip the frame
// of the last size while earlier ones wait for their acknowledgement, and a
// still page sends no other.
bool ClientHandler_ResizeView(ClientHandler *handler, int32_t width, int32_t height);
bool ClientHandler_NotifyScreenInfoChanged(ClientHandler *handler);
// Hide, Show, WasHidden: the screencast stops or starts again.
bool ClientHandler_WasHidden(ClientHandler *handler, bool hidden);
// Invalidate: the screencast starts again, so a frame of the page as it is
// now comes and is painted.
bool ClientHandler_Invalidate(ClientHandler *handler);
// The popup widget's show and size (device scale applied to the rectangle).
void ClientHandler_OnPopupShow(ClientHandler *handler, bool show);
void ClientHandler_OnPopupSize(ClientHandler *handler, const ClientHandlerRect &rect);
// One paint: type, dirty rectangles, BGRA pixels of width * height. The
// view buffer is composed (view, then the popup widget over it) and handed
// to the owner's OnPaint.
void ClientHandler_OnPaint(ClientHandler *handler, int32_t type, const ClientHandlerRect *dirty,
                           int32_t dirty_count, const uint8_t *buffer, int32_t width,
                           int32_t height);
// A screencast frame (PNG bytes): decoded and painted as a whole view
// paint. False, logged and nothing painted for bytes that are not a PNG, do
// not decode or exceed CLIENTHANDLER_MAX_FRAME_SIDE.
bool ClientHandler_OnFrame(ClientHandler *handler, const void *png, int64_t size);
// PNG bytes to BGRA rows (alpha premultiplied as cairo and the skinned
// window expect); false with nothing changed on bad input.
bool ClientHandler_DecodeFrame(const void *png, int64_t size, std::vector<uint8_t> *bgra,
                               int32_t *width, int32_t *height);
// The composed frame as last handed to the owner.
const std::vector<uint8_t> &ClientHandler_GetViewBuffer(ClientHandler *handler, int32_t *width,
                                                       int32_t *height);
