// A skin view on a real Chromium as the engine sets one up, shared by the
// tests and the benchmarks (so no test framework in here): the child started
// with the switches a headless run needs, the page's requests answered by the
// resource loader, the page bridge installed as the application object
// installs it, and a "report" binding the page may call.
#pragma once

#include <string>
#include <vector>

#include "browser/cef/browserhost.h"
#include "browser/cef/cefapp.h"
#include "browser/linux/chromium-launch.h"

// Starts the headless shell (--no-sandbox when running as root, as the
// engine does) with the extra switches; false with error set when it cannot.
bool ChromiumView_Start(const std::vector<std::string> &extra, ChromiumProcess *process,
                        std::string *error);

// What the caller hears of the page; any may be NULL.
struct ChromiumViewHandlers {
  void (*OnLoadFinished)(void *context, BrowserHost *host) = nullptr;
  void (*OnBindingCalled)(void *context, BrowserHost *host, const char *name,
                          const char *payload) = nullptr;
  CefAppReplyFn OnReply = nullptr;
};

// Routes host's events to the loader and to handlers (with context), makes
// *app with the bridge, adds the "report" binding and attaches the loader.
// False at the first step that fails (*app may then be set: release it).
bool ChromiumView_Attach(BrowserHost *host, const ChromiumViewHandlers &handlers, void *context,
                         CefApp **app);

// What a page evaluation answered; done once the answer came.
struct ChromiumEvaluation {
  bool done = false, ok = false;
  std::string type, value, exception;
};

// An evaluation callback for BrowserHost_Evaluate: context is a ChromiumEvaluation.
void ChromiumView_OnEvaluated(void *context, bool ok, const char *type, const char *value,
                              const char *exception);
