// A popup of the IE engine: the top-level window that opens when a page
// asks for a new window, 600 x 400 in the configuration's "popupFrame" style,
// its view related to the opener's (same context, same shim). The page's
// geometry changes move and size it; its own popups open with the same
// configuration and owner. The owner IEWindow keeps it in its list and holds
// a reference for it; closing the window frees the popup.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "browser/webview.h"

struct Dictionary;
struct IEPopup;
struct IEWindow;

enum : uint32_t { IEPOPUP_CLASS_ID = 0x6c26a0c7 };

// The popup's view container.
struct IEPopupBrowser final : WebViewEvents {
  IEPopup *popup = nullptr;
  WebView *view = nullptr;

  void OnTitleChanged(WebView *view, const char *title) override;
  void OnReadyToShow(WebView *view, bool has_geometry, int32_t x, int32_t y, int32_t width,
                     int32_t height) override;
  void OnGeometryChanged(WebView *view, int32_t x, int32_t y, int32_t width,
                         int32_t height) override;
  void OnCloseRequested(WebView *view) override;
  WebView *OnCreate(WebView *view, const char *url) override;
  bool OnScriptDialog(WebView *view, int32_t kind, const char *text, bool *accepted) override;
  void OnScriptMessage(WebView *view, const char *handler, const char *json) override;
  bool OnContextMenu(WebView *view) override;
};

struct IEPopup {
  uint32_t class_id;
  void *window;             // the native window; NULL once destroyed
  IEPopupBrowser *browser;  // NULL once released
  IEWindow *owner;          // a reference held; NULL when none
  Dictionary *config;       // the configuration its popups take; borrowed
};

IEPopup *IEPopup_New();
// Makes the window (hidden) and its view related to opener; false when
// either cannot be made.
bool IEPopup_Create(IEPopup *popup, Dictionary *window_config, WebView *opener);
void IEPopup_Show(IEPopup *popup);
// Asks the window to close (from the main loop).
void IEPopup_Close(IEPopup *popup);
WebView *IEPopup_GetBrowser(IEPopup *popup);
IEWindow *IEPopup_GetOwner(IEPopup *popup);
// Takes a reference of window and joins its popup list.
void IEPopup_SetOwner(IEPopup *popup, IEWindow *window);
// The new-window answer shared by the main view and the popups: a popup
// with config, shown, owned by owner; its view, or NULL to refuse.
WebView *IEPopup_OpenFor(IEWindow *owner, Dictionary *config, WebView *opener);
// Leaves the owner's list, drops the owner, destroys the view and window and
// frees the popup.
void IEPopup_OnDestroy(IEPopup *popup);
// The page changed the popup's geometry: moved to (x, y) when that differs,
// the outer size whose client size is width x height, the view following.
void IEPopupBrowser_OnEvent(IEPopup *popup, int32_t x, int32_t y, int32_t width, int32_t height);
// The view takes the window's client size when it differs.
void IEPopup_ResizeBrowser(IEPopup *popup);
// The window's procedure: a close frees the popup.
intptr_t IEPopup_WndProc(void *window, uint32_t message, uintptr_t wparam, intptr_t lparam);
bool IEPopupBrowser_Embed(IEPopup *popup, WebView *opener, IEPopupBrowser **control);
bool IEPopupBrowser_Close(IEPopupBrowser **control);
// "<32 hex digits>_KVTPopupWindow", made and registered once per process.
const char *IEPopup_RegisterClass();
