#include "tests/support/chromium_view.h"

#include "browser/cef/cefscriptinvoker.h"
#include "browser/cef/resourceloader.h"

bool ChromiumView_Start(const std::vector<std::string> &extra, ChromiumProcess *process,
                        std::string *error) {
  std::vector<std::string> switches = {"--headless", "--disable-gpu", "--no-first-run"};
  if (Chromium_RunsAsRoot()) switches.push_back("--no-sandbox");
  switches.insert(switches.end(), extra.begin(), extra.end());
  switches.push_back("about:blank");
  return Chromium_Start(Chromium_ResolveExecutable(nullptr), switches, "", -1, process, error);
}

bool ChromiumView_Attach(BrowserHost *host, const ChromiumViewHandlers &handlers, void *context,
                         CefApp **app) {
  BrowserHostEvents events{};
  events.OnRequestPaused = ResourceLoader_OnRequestPaused;
  events.OnFrameNavigated = ResourceLoader_OnHostFrameNavigated;
  events.OnFrameDetached = ResourceLoader_OnHostFrameDetached;
  events.OnEvent = ResourceLoader_OnHostEvent;
  events.OnLoadFinished = handlers.OnLoadFinished;
  events.OnBindingCalled = handlers.OnBindingCalled;
  BrowserHost_SetEvents(host, &events, context);
  ResourceLoader_ClearFrames();
  if (!CefApp_Create(app)) return false;
  CefApp_SetScriptInstaller(*app, CefScriptInvoker_Install);
  if (handlers.OnReply != nullptr) CefApp_SetReplyHandler(*app, handlers.OnReply, context);
  return CefApp_OnWebKitInitialized(*app, host) && host->ops->AddBinding(host, "report") &&
         ResourceLoader_Attach(host);
}

void ChromiumView_OnEvaluated(void *context, bool ok, const char *type, const char *value,
                              const char *exception) {
  auto *e = static_cast<ChromiumEvaluation *>(context);
  e->done = true;
  e->ok = ok;
  e->type = type != nullptr ? type : "";
  e->value = value != nullptr ? value : "";
  e->exception = exception != nullptr ? exception : "";
}
