// A web view: the narrow interface the engine tables drive. The engine logic
// (routes, instances, popups) talks only to this, so it is tested against a
// fake; the real view is WebKitGTK (browser/linux/webview-webkit).
//
// Everything runs on the main thread: calls, events and request answers.
#pragma once

#include <cstdint>

class WebView;
struct Stream;

// One request of the view's content scheme. The receiver answers it exactly
// once, at once or later from the main loop, with Respond or RespondNone;
// either call frees the request.
class WebViewSchemeRequest {
 public:
  virtual const char *GetMethod() = 0;
  virtual const char *GetUri() = 0;
  // The request header of that name (ignoring case); false when absent or
  // longer than size - 1 bytes.
  virtual bool GetHeader(const char *name, char *out, int32_t size) = 0;
  // The whole request body (length 0 when there is none). Read on first
  // ask; false when it is over the view's cap or cannot be read.
  virtual bool GetBody(const char **data, int64_t *length) = 0;
  // Answers with status, reason and headers ("Name", "Value" pairs, ended
  // by NULL; may be NULL) and a copy of length bytes of body.
  virtual void Respond(int32_t status, const char *reason, const char *const *headers,
                       const void *body, int64_t length) = 0;
  // Answers with a body read from stream until it ends (length -1 when not
  // known). release(owner) runs once the engine has let go of the body,
  // which may be after the page has gone. Reads happen on the main thread.
  virtual void RespondStream(int32_t status, const char *reason, const char *const *headers,
                             Stream *stream, int64_t length, void (*release)(void *owner),
                             void *owner) = 0;
  // No answer: the page sees a network error.
  virtual void RespondNone() = 0;

 protected:
  virtual ~WebViewSchemeRequest() = default;
};

// What the view tells its owner. Every method has a harmless default.
class WebViewEvents {
 public:
  virtual ~WebViewEvents() = default;
  // A navigation of the top frame started.
  virtual void OnLoadStarted(WebView * /*view*/, const char * /*url*/) {}
  // A request of the content scheme; the default answers none.
  virtual void OnSchemeRequest(WebView * /*view*/, WebViewSchemeRequest *request) {
    request->RespondNone();
  }
  // The page asks for a new window; the answer is a view made with
  // WebView::CreateRelated (its owner's events receive the rest), or NULL
  // to refuse.
  virtual WebView *OnCreate(WebView * /*view*/, const char * /*url*/) { return nullptr; }
  // A view made for OnCreate may be shown; the geometry is the one the page
  // asked for (has_geometry false when it asked for none).
  virtual void OnReadyToShow(WebView * /*view*/, bool /*has_geometry*/, int32_t /*x*/,
                             int32_t /*y*/, int32_t /*width*/, int32_t /*height*/) {}
  // The page asked to close its window (window.close()).
  virtual void OnCloseRequested(WebView * /*view*/) {}
  // The page asks for a context menu; true keeps it from opening. Without
  // developer tools the view opens none anyway.
  virtual bool OnContextMenu(WebView * /*view*/) { return false; }
  // The web process ended or crashed; the page is gone.
  virtual void OnWebProcessGone(WebView * /*view*/) {}
  // The top frame's title changed.
  virtual void OnTitleChanged(WebView * /*view*/, const char * /*title*/) {}
  // The top frame's document finished loading.
  virtual void OnLoadFinished(WebView * /*view*/, const char * /*url*/) {}
  // A top-frame load failed with the engine's error code.
  virtual void OnLoadFailed(WebView * /*view*/, const char * /*url*/, int32_t /*code*/) {}
  // A script dialog (WEBVIEW_DIALOG_*) is about to open; true means answered
  // here (*accepted is the page's answer), false lets the engine show it.
  virtual bool OnScriptDialog(WebView * /*view*/, int32_t /*kind*/, const char * /*text*/,
                              bool * /*accepted*/) {
    return false;
  }
  // A page posted a message to a handler added with AddMessageHandler; the
  // message as JSON text.
  virtual void OnScriptMessage(WebView * /*view*/, const char * /*handler*/,
                               const char * /*json*/) {}
  // Credentials are asked for. WEBVIEW_AUTH_ANSWER with user and password
  // filled (each at most size - 1 bytes) answers, WEBVIEW_AUTH_CANCEL
  // refuses, WEBVIEW_AUTH_DEFAULT leaves it to the engine.
  virtual int32_t OnAuthenticate(WebView * /*view*/, bool /*for_proxy*/, const char * /*host*/,
                                 char * /*user*/, char * /*password*/, int32_t /*size*/) {
    return 0;
  }
  // The page changed its window's geometry (a popup's moveTo, resizeTo).
  virtual void OnGeometryChanged(WebView * /*view*/, int32_t /*x*/, int32_t /*y*/,
                                 int32_t /*width*/, int32_t /*height*/) {}
};

enum : int32_t {
  WEBVIEW_DIALOG_ALERT = 0,
  WEBVIEW_DIALOG_CONFIRM = 1,
  WEBVIEW_DIALOG_PROMPT = 2,
  WEBVIEW_DIALOG_BEFORE_UNLOAD = 3,
};

enum : int32_t {
  WEBVIEW_AUTH_DEFAULT = 0,
  WEBVIEW_AUTH_ANSWER = 1,
  WEBVIEW_AUTH_CANCEL = 2,
};

// Settings of a new view.
struct WebViewOptions {
  // The scheme the content is served under (registered secure and CORS
  // enabled); its requests go to OnSchemeRequest. NULL for none.
  const char *content_scheme = nullptr;
  // Data and cache folder of the view's own context; NULL for a private,
  // memory-only context.
  const char *data_folder = nullptr;
  // The largest request body handed to OnSchemeRequest.
  int64_t max_body = 256ll * 1024 * 1024;
};

class WebView {
 public:
  virtual ~WebView() = default;
  // The native widget (a GtkWidget*), to be put into a window.
  virtual void *GetWidget() = 0;
  virtual bool Navigate(const char *url) = 0;
  // Runs script in the top frame; the result is not waited for.
  virtual bool RunScript(const char *script) = 0;
  virtual void SetVisible(bool visible) = 0;
  virtual void SetSize(int32_t width, int32_t height) = 0;
  virtual void GetSize(int32_t *width, int32_t *height) = 0;
  virtual bool ShowInspector() = 0;
  // A script run in the top frame at the start of every document.
  virtual void AddDocumentStartScript(const char *script) = 0;
  // Developer tools off also means no context menu.
  virtual void SetDeveloperToolsEnabled(bool enabled) = 0;
  virtual bool GetUserAgent(char *out, int32_t size) = 0;
  // Makes a view for OnCreate that shares this view's context.
  virtual WebView *CreateRelated(WebViewEvents *events) = 0;
  // Snapshots the visible part as a PNG file; done(context, ok) on the main
  // loop when it is written.
  virtual bool SavePng(const char *path, void (*done)(void *context, bool ok),
                       void *context) = 0;
  // The optional parts below answer false or nothing when a view has none.
  // Drops every document-start script and style sheet added so far.
  virtual void RemoveDocumentStartScripts() {}
  // A style sheet applied to the top frame of every document.
  virtual void AddUserStyleSheet(const char * /*css*/) {}
  // Lets pages post to window.webkit.messageHandlers.<name> (OnScriptMessage).
  virtual bool AddMessageHandler(const char * /*name*/) { return false; }
  virtual bool SetZoom(double /*level*/) { return false; }
  virtual double GetZoom() { return 1.0; }
  // One of the engine's editing commands ("Copy", "Paste", "Undo", ...).
  virtual bool ExecuteEditingCommand(const char * /*command*/) { return false; }
  // Calls the page's global function name (a dotted path of identifiers)
  // with two string arguments; the result is not waited for.
  virtual bool CallFunction(const char * /*name*/, const char * /*first*/,
                            const char * /*second*/) {
    return false;
  }
  // Removes the cached responses (memory and disk) of every site whose name
  // contains host; done(context, removed, checked) on the main loop.
  virtual bool RemoveCachedData(const char * /*host*/,
                                void (*/*done*/)(void *context, int32_t removed, int32_t checked),
                                void * /*context*/) {
    return false;
  }
  // The top frame's current address ("" before the first load).
  virtual const char *GetUri() { return ""; }
};

// Runs the main loop's waiting events, for up to max_seconds; returns as
// soon as none is waiting.
void WebView_DispatchPending(double max_seconds);
// Runs fn(context) once from the main loop when it has nothing else to do;
// the answer (0 when it could not be posted) cancels it before it ran.
uint32_t WebView_PostIdle(void (*fn)(void *context), void *context);
void WebView_CancelIdle(uint32_t id);
// Calls gone(context) once when the native window is destroyed, so that
// work waiting for it can stop; the answer (0 when the window is none)
// ends the watch with WebView_UnwatchWindow while the window still exists.
uint64_t WebView_WatchWindow(void *native_window, void (*gone)(void *context), void *context);
void WebView_UnwatchWindow(void *native_window, uint64_t watch);

// Loads the engine's library at the first call, so that a process that
// shows no page never maps it; false when the library or one of its
// functions is missing (the reason logged once, and kept for
// WebView_GetEngineError).
bool WebView_LoadEngine();
// Why the engine could not be loaded, naming its library; "" when it was,
// or before the first try.
const char *WebView_GetEngineError();
// A view over WebKitGTK, loading the engine first; NULL when no display is
// open or the engine cannot be loaded. The view's widget belongs to the
// caller's window once added; delete destroys both.
WebView *WebView_CreateWebKit(const WebViewOptions &options, WebViewEvents *events);

// Puts the view's widget into a native top-level window (a GtkWindow) as its
// only child; false when the window holds another child already.
bool WebView_PutInWindow(WebView *view, void *native_window);
// The engine's version as "major.minor.micro", loading the engine; "" when
// it cannot be loaded.
void WebView_GetEngineVersion(char *out, int32_t size);
// The engine's own name, for logs: the tables that drive it keep theirs.
const char *WebView_GetEngineName();
// Runs the default main context until WebView_QuitMainLoop; loops do not
// nest (a second run answers false at once).
bool WebView_RunMainLoop();
// Ends the running loop; a quit with no loop running ends the next one at
// once, so a quit asked for before the loop started is not lost.
bool WebView_QuitMainLoop();
