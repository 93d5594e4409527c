// The page side of the script bridge for Chromium views: the NativeInterop
// object of skin pages (createInstance, hasInstance, releaseInstance,
// invoke), added to every new document of a view once per session
// (Page.addScriptToEvaluateOnNewDocument). Chromium over its debugging
// protocol offers no native functions, so each call blocks the page on a
// prompt dialog carrying the call, which the resource loader answers from
// the interop registry (browser/cef/resourceloader.h); where the page may
// not open dialogs it is a synchronous XMLHttpRequest to the content URL's
// "instances/" forms, which the loader answers the same way. From skin pages
// these requests are same-origin: no preflight.
//
// The script carries the content URL it calls; each part below is one of its
// functions, kept apart so that the checks read as they run.
#pragma once

#include <string>

struct BrowserHost;

// The whole document script.
std::string CefScriptInvoker_Create();

// The parts: the dispatcher over the four functions, each function with its
// argument checks and exception texts, and the request they share.
std::string CefScriptInvoker_Execute();
std::string CefScriptInvoker_CreateInstance();
std::string CefScriptInvoker_HasInstance();
std::string CefScriptInvoker_ReleaseInstance();
std::string CefScriptInvoker_Invoke();
std::string CefScriptInvoker_RunRequest();

// Adds the script to every new document of host's page.
bool CefScriptInvoker_Install(BrowserHost *host);
