// The container of one skinned window's WebKit view in server mode: it makes
// the view in the window, answers the view's events as the engine's events
// (title, completed and failed navigations, new windows, script dialogs,
// proxy credentials, script errors) and republishes the NativeInterop shim
// whenever the registration address changes. Its popups are IEPopup
// windows, each with an IEPopupBrowser (browser/ie/iepopup.h).
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "browser/webview.h"

struct Dictionary;
struct IEWindow;
struct SkinWindow;

// Makes the view: WebView_CreateWebKit in the program; tests may wrap it.
typedef WebView *(*IEWebViewFactory)(const WebViewOptions &options, WebViewEvents *events);

struct IEWindowBrowser final : WebViewEvents {
  WebView *view = nullptr;
  void *parent = nullptr;             // the skinned window's native window
  SkinWindow *skin_window = nullptr;  // NULL when the parent is no skinned window
  std::string window_id;              // the skinned window's instance id
  Dictionary *config = nullptr;       // the window's configuration; borrowed
  IEWindow *owner = nullptr;          // the engine's window object; borrowed
  std::string document_address;      // the last completed navigation's address

  void OnLoadStarted(WebView *view, const char *url) override;
  void OnLoadFinished(WebView *view, const char *url) override;
  void OnLoadFailed(WebView *view, const char *url, int32_t code) override;
  void OnTitleChanged(WebView *view, const char *title) override;
  WebView *OnCreate(WebView *view, const char *url) override;
  bool OnScriptDialog(WebView *view, int32_t kind, const char *text, bool *accepted) override;
  void OnScriptMessage(WebView *view, const char *handler, const char *json) override;
  int32_t OnAuthenticate(WebView *view, bool for_proxy, const char *host, char *user,
                         char *password, int32_t size) override;
  bool OnContextMenu(WebView *view) override;
};

struct IEWindowBrowserSetup {
  void *parent = nullptr;
  SkinWindow *skin_window = nullptr;
  std::string window_id;
  Dictionary *config = nullptr;
  IEWindow *owner = nullptr;
};

// Replaces the view factory (NULL restores WebView_CreateWebKit).
void IEWindowBrowser_SetViewFactory(IEWebViewFactory factory);
// Makes the view into the parent window; false (nothing made) when it cannot.
bool IEWindowBrowser_Embed(const IEWindowBrowserSetup &setup, IEWindowBrowser **control);
// The container with its view, active in the parent window; NULL when the
// view cannot be made or put there.
IEWindowBrowser *IEWindowBrowser_Create(const IEWindowBrowserSetup &setup);
// Puts the view into the parent window and gives it the script-error
// handler and a shim without a registration address.
bool IEWebBrowser_Activate(IEWindowBrowser *control);
// Takes NativeInterop from the page, destroys the container and clears the
// pointer; true.
bool IEWindowBrowser_Close(IEWindowBrowser **control);
// The container's destructor: the view and the container go.
void IEWebBrowser_Release(IEWindowBrowser *control);
// Rebuilds the view's user content around the registration address (NULL:
// every document may register): the scroll-bar style sheet, the script-error
// listener and the shim.
void IEWindowBrowser_CallFunction(IEWindowBrowser *control, const char *registration_address);
// Removes the shim and the current page's NativeInterop.
void IEWindowBrowser_CallFunctionOnWindow(IEWindowBrowser *control);
// A completed navigation: the document address is kept; false (logged) when
// the document may not register.
bool IEWindowBrowser_OnNavigateEvent(IEWindowBrowser *control, const char *url);
bool IEWindowBrowser_Navigate(IEWindowBrowser *control, const char *url);
bool IEWindowBrowser_GetSize(IEWindowBrowser *control, int32_t *width, int32_t *height);
bool IEWindowBrowser_SetSize(IEWindowBrowser *control, int32_t width, int32_t height);
// Zoom level dpi / 96.
bool IEWindowBrowser_SetZoom(IEWindowBrowser *control, int32_t dpi);
// One of WebKit's editing commands ("Undo", "Copy", ...).
bool IEWindowBrowser_ExecCommand(IEWindowBrowser *control, const char *command);
// Calls the page's function at the dotted path with two string arguments.
bool IEWindowBrowser_ExecuteScript(IEWindowBrowser *control, const char *path, const char *first,
                                   const char *second);
// Kept for the window's "ie.debug": WebKit shows no script-error dialogs, so
// errors are logged either way.
bool IEWindowBrowser_SetScriptErrorsSuppressed(IEWindowBrowser *control, bool silent);
bool IEWindowBrowser_TranslateAccelerator(IEWindowBrowser *control, const void *message);

// The shim for a registration address (NULL for none), the window and the
// skin web server at content_url.
std::string IEWindowBrowser_BuildShim(const char *registration_address, const char *window_id,
                                      const char *content_url);
// Logs a script error the page's listener posted (a JSON object of the
// fields errorLine, errorCharacter, errorCode, errorMessage, errorUrl).
void IEWindowBrowser_LogScriptError(const char *json);
// The answer to a page's message box of the given type (0x24 rule: with
// both bits set, 6 without a box; otherwise the box's button).
int32_t IEWindowBrowser_ShowMessage(void *window, const char *text, const char *caption,
                                    uint32_t type);
// The live containers, for the cache flush.
void IEWindowBrowser_ForEach(void *context, void (*function)(void *context, IEWindowBrowser *c));
