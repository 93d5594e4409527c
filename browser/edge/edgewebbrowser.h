// The Edge engine's operation table over the WebKit host of one window
// (EdgeWebBrowserAx): each browser object owns at most one host, made at
// Embed for the skinned window's native window and closed at Unembed. The
// host's view arrives from the main loop, so IsEmbedded turns true a moment
// after Embed (the skinned window navigates once it does). The message loop
// is the toolkit's GLib loop on the default context.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "skin/webbrowser.h"

struct EdgeWebBrowserAx;

enum : uint32_t { EDGEWEBBROWSER_CLASS_ID = 0x41e08aa7 };

// The browser object of one skinned window.
struct EdgeWebBrowser {
  ClassObject header;
  EdgeWebBrowserAx *web_browser_object; // from Embed to Unembed
  void *window;                         // the skinned window's native window
  char *script;                         // the last callback script; grown, never shrunk
  int32_t script_size;
  bool show_developer_tools;
  void *paint_context; // kept, never called: the view paints itself
  WebBrowserPaintCallback paint;
};

// The engine can show pages: a display is open and WebKitGTK loads (the
// first ask loads it; without a display it is never loaded).
bool EdgeWebBrowser_IsAvailable();
// The table (always the same one).
const WebBrowserInterface *EdgeWebBrowser_GetInterface();
// The content scheme the engine serves the skin under.
const char *EdgeWebBrowser_GetContentScheme();

// The table's entries.
bool EdgeWebBrowser_Embed(WebBrowserObject *browser, SkinWindow *window, Dictionary *config);
bool EdgeWebBrowser_IsEmbedded(WebBrowserObject *browser);
bool EdgeWebBrowser_Unembed(WebBrowserObject *browser);
bool EdgeWebBrowser_Navigate(WebBrowserObject *browser, const char *url);
bool EdgeWebBrowser_Hide(WebBrowserObject *browser);
void EdgeWebBrowser_Show(WebBrowserObject *browser);
bool EdgeWebBrowser_SetSize(WebBrowserObject *browser, int32_t width, int32_t height);
// Runs DispatchInteropCallback("<id>", "<json>") in the page; both texts
// are escaped for a string literal, so no id can end the literal.
bool EdgeWebBrowser_InvokeScriptCallback(WebBrowserObject *browser, const char *callback_id,
                                         const char *json);
bool EdgeWebBrowser_SetPaintCallback(WebBrowserObject *browser, void *context,
                                     WebBrowserPaintCallback callback);
// A new browser object (one reference, every field empty).
WebBrowserObject *EdgeWebBrowser_New();
// The delete function of the class: closes a host still there, frees the
// script buffer and the object.
void EdgeWebBrowser_OnDelete(void *object_address);
bool EdgeWebBrowser_RunMessageLoop();
bool EdgeWebBrowser_QuitMessageLoop();
bool EdgeWebBrowser_Init(const char *engine_directory);

// Drops one reference of a counted object and clears the caller's pointer.
void Util_ReleaseObject(void *object_address);
