// The platform side of the CEF application object: the system's proxies for
// its switch rules, and starting the one Chromium browser process with the
// switch list those rules made.
#pragma once

#include <string>
#include <vector>

#include "browser/linux/chromium-launch.h"

struct CefApp;
struct CdpClient;
struct CefCommandLine;

// The proxy the system's configuration gives for scheme ("http", "https"),
// as Chromium's --proxy-server takes it: "host:port" for an HTTP proxy,
// "scheme://host:port" for another kind. False when it gives none (direct).
bool CefAppPlatform_GetSchemeProxy(const char *scheme, std::string *proxy);
// The configured hosts that go direct, as written (',' or ';' between
// entries): the environment's no_proxy (NO_PROXY when that is not set).
bool CefAppPlatform_GetBypassList(std::string *list);

// The browser process we run.
struct CefBrowserProcess {
  ChromiumProcess process;
  CdpClient *client = nullptr;
};

// The whole command line of the browser process: the program from
// "cef.executable", our base switches (headless, no first-run UI, no sandbox
// as root), extra, then the application's rules and the child's naming;
// with "showDeveloperTools" also a loopback debugging port the system picks
// (the developer tools' front end is served there).
void CefApp_BuildCommandLine(CefApp *app, const std::vector<std::string> &extra,
                             CefCommandLine *line);
// Starts it with the profile of "cef.cachePath" (kept) or a fresh temporary
// one (removed at stop) and connects the client. false with error set.
bool CefApp_StartBrowser(CefApp *app, const std::vector<std::string> &extra,
                         CefBrowserProcess *browser, std::string *error);
// Ends the process (SIGTERM, then SIGKILL after wait_ms) and the client.
void CefApp_StopBrowser(CefBrowserProcess *browser, int32_t wait_ms);
