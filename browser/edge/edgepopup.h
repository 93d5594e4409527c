// A popup of the WebKit host: the top-level window that opens when a page
// asks for a new window (window.open, a link with a target). Its view is
// made related to the opener's (same context, same content scheme); the
// window is shown when the engine says the view is ready, with the geometry
// the page asked for, and closes when the page calls window.close() or the
// user closes it. The host owns its popups and destroys those left at Close.
//
// Main thread only.
#pragma once

#include "browser/webview.h"

struct Dictionary;
struct EdgeWebBrowserAx;

struct EdgePopup final : WebViewEvents {
  EdgeWebBrowserAx *owner = nullptr; // cleared when detached
  WebView *view = nullptr;
  void *window = nullptr;            // the native window; NULL once destroyed
  bool open_developer_tools_once = false;

  void OnLoadStarted(WebView *view, const char *url) override;
  void OnSchemeRequest(WebView *view, WebViewSchemeRequest *request) override;
  void OnReadyToShow(WebView *view, bool has_geometry, int32_t x, int32_t y, int32_t width,
                     int32_t height) override;
  void OnCloseRequested(WebView *view) override;
  WebView *OnCreate(WebView *view, const char *url) override;
  bool OnContextMenu(WebView *view) override;
};

// A hidden window of the configuration's "popupFrame" style (resizable
// without one) titled with the address, and a view related to opener; NULL
// when either cannot be made.
EdgePopup *EdgePopup_Create(EdgeWebBrowserAx *owner, WebView *opener, Dictionary *window_config,
                            const char *url);
WebView *EdgePopup_GetView(EdgePopup *popup);
// Detaches the popup from its owner and destroys its window, which frees
// the popup (EdgePopup_OnDestroy); a popup without a window is freed at
// once.
void EdgePopup_Destroy(EdgePopup *popup);
// The popup's window is being destroyed, by whatever hand: the popup leaves
// its owner's list, and its view and the popup itself are freed.
void EdgePopup_OnDestroy(EdgePopup *popup);
// "<32 hex digits>_KVTEdgeWindow", made and registered once per process.
const char *EdgePopup_RegisterClass();

// The engine's events, by their roles: the view may be shown (with the
// page's geometry: moved only when both left and top are given and not 0);
// the page asked to close its window.
void EdgePopup_OnControllerCreated(EdgePopup *popup, bool has_geometry, int32_t x, int32_t y,
                                   int32_t width, int32_t height);
void EdgePopup_OnWindowCloseRequested(EdgePopup *popup);
// With developer tools on, they open at the popup's first navigation.
void EdgePopup_OnNavigationStarting(EdgePopup *popup);
