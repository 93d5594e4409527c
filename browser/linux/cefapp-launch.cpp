#include "browser/linux/cefapp-launch.h"

#include <stdlib.h>

#include "browser/cef/cefapp.h"
#include "browser/linux/cdp.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/linux/platform-proxy.h"
#include "core/str.h"
#include "core/url.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "browser/linux/cefapp-launch";

bool CefAppPlatform_GetSchemeProxy(const char *scheme, std::string *proxy) {
  proxy->clear();
  // Any host of the scheme: the configuration is asked per scheme.
  std::string url = std::string(scheme) + "://kvt-proxy-probe.invalid/";
  std::string list;
  if (!PlatformProxy_Resolve(url.c_str(), &list)) return false;
  char entry[512];
  for (int32_t i = 0; String_GetField(list.c_str(), ',', true, i, entry, sizeof entry); i++) {
    if (entry[0] == '\0' || String_EqualsIgnoreCase(entry, "direct://")) continue;
    char kind[32];
    char host[300];
    if (!Url_GetProtocol(entry, kind, sizeof kind) || !Url_GetHostWithPort(entry, host, sizeof host))
      continue;
    *proxy = String_EqualsIgnoreCase(kind, "http") ? std::string(host)
                                                   : std::string(kind) + "://" + host;
    return true;
  }
  return false;
}

bool CefAppPlatform_GetBypassList(std::string *list) {
  const char *value = getenv("no_proxy");
  if (value == nullptr) value = getenv("NO_PROXY");
  *list = value != nullptr ? value : "";
  return !list->empty();
}

void CefApp_BuildCommandLine(CefApp *app, const std::vector<std::string> &extra,
                             CefCommandLine *line) {
  char executable[1024];
  WorkflowApp_GetOptionString("cef.executable", "", executable, sizeof executable);
  line->program = Chromium_ResolveExecutable(executable);
  CefCommandLine_Reset(line);
  // No X server and no first-run questions; what the page paints comes by
  // screencast.
  CefCommandLine_AppendSwitch(line, "headless");
  CefCommandLine_AppendSwitch(line, "no-first-run");
  CefCommandLine_AppendSwitch(line, "no-default-browser-check");
  // Where a session bus runs, Chromium would ask it for a keyring to keep its
  // cookie key in, and with none there its requests wait for ever.
  CefCommandLine_AppendSwitchWithValue(line, "password-store", "basic");
  if (Chromium_RunsAsRoot()) {
    KVT_LOG(LOG_WARNING, 0, "Chromium runs without its sandbox: the program runs as root");
    CefCommandLine_AppendSwitch(line, "no-sandbox");
  }
  CefCommandLine_FromArgv(line, extra);
  CefApp_OnBeforeCommandLineProcessing(app, "", line);
  CefApp_OnBeforeChildProcessLaunch(app, line);
  // The developer tools' front end comes from Chromium's debugging endpoint.
  // It is opened only for developer tools, on loopback at a port the system
  // picks; anyone on the machine could reach it there and drive the page, so
  // only the user who runs the program opens it (--devtools), never a skin's
  // configuration alone, which ships to every user.
  bool tools = false;
  WorkflowApp_GetOptionBool("showDeveloperTools", false, &tools);
  if (tools && !CommandLine_HasOption(CommandLine_Get(), "devtools")) {
    KVT_LOG(LOG_WARNING, 0,
            "Developer tools under Chromium open only with --devtools: their debugging "
            "endpoint can be reached by every user of this machine");
    tools = false;
  }
  if (tools) {
    KVT_LOG(LOG_WARNING, 0,
            "Developer tools: Chromium's debugging endpoint listens on loopback, where every "
            "user of this machine can reach it while this run lasts");
    CefCommandLine_AppendSwitchWithValue(line, "remote-debugging-address", "127.0.0.1");
    CefCommandLine_AppendSwitchWithValue(line, "remote-debugging-port", "0");
  }
  CefCommandLine_AppendArgument(line, "about:blank");
}

bool CefApp_StartBrowser(CefApp *app, const std::vector<std::string> &extra,
                         CefBrowserProcess *browser, std::string *error) {
  *browser = CefBrowserProcess{};
  CefCommandLine line;
  CefApp_BuildCommandLine(app, extra, &line);
  char cache[1024];
  WorkflowApp_GetOptionString("cef.cachePath", "", cache, sizeof cache);
  if (!Chromium_Start(line.program, CefCommandLine_ToArgv(&line), cache, -1, &browser->process,
                      error)) {
    KVT_LOG(LOG_ERROR, 0, "Failed to start Chromium: %s", error->c_str());
    return false;
  }
  browser->client = Cdp_Create(browser->process.fd);
  browser->process.fd = -1; // the client owns it now
  if (browser->client == nullptr) {
    *error = "no channel to Chromium";
    Chromium_Stop(&browser->process, 0);
    return false;
  }
  KVT_LOG(LOG_INFO, 0, "Chromium started (pid %d)", browser->process.pid);
  return true;
}

void CefApp_StopBrowser(CefBrowserProcess *browser, int32_t wait_ms) {
  // Closing the channel first lets Chromium see its end and quit by itself.
  Cdp_Release(&browser->client);
  Chromium_Stop(&browser->process, wait_ms);
}
