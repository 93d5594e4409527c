// The proxy-resolution library: which proxies a URL goes through, as a job
// that runs on the I/O workers. The first source that answers wins:
//   1. the proxy override (the program option "proxy");
//   2. a PAC script at the auto-configuration URL (option "proxy-wpad"),
//      fetched without a proxy and run by JavaScriptCore in a short-lived
//      child process, stopped after 10 s;
//   3. the desktop's settings through GIO's default proxy resolver, then the
//      environment as libcurl reads it (http_proxy in lower case only,
//      https_proxy, all_proxy, no_proxy).
// A list is comma-separated "scheme://host:port" entries and "direct://".
// There is no WPAD discovery of our own (GIO's resolver may do it).
#pragma once

#include <cstdint>
#include <string>

struct PlatformProxyJob;

// Called on the worker when a job is done (it may be deleted already).
typedef void (*PlatformProxyDoneFn)();

PlatformProxyJob *PlatformProxy_CreateJob();
// Posts the resolution of url to the I/O workers; false when they do not
// run or url is empty. done, when set, is called once the job is done.
bool PlatformProxy_StartJob(PlatformProxyJob *job, const char *url, PlatformProxyDoneFn done);
// True once the job is done; waits at most timeout_ms.
bool PlatformProxy_WaitJob(PlatformProxyJob *job, int32_t timeout_ms);
// The list of a done job; NULL when it has none (direct).
const char *PlatformProxy_GetList(PlatformProxyJob *job);
// Safe while the job runs: the worker lets go of it when it ends.
void PlatformProxy_DeleteJob(PlatformProxyJob *job);

// Overrides (NULL or "" clears). The proxy override is a list of entries,
// ',' or ';' between them; an entry without a scheme is taken as http://.
bool PlatformProxy_SetOverride(const char *proxy);
bool PlatformProxy_SetAutoConfigUrl(const char *url);

// What the sources name, for the log; each field comes from the first
// source, in the order above, that names it. The desktop is read as GIO's
// resolver reads it: GNOME's proxy settings, under GNOME only.
struct PlatformProxySettings {
  bool auto_discover = false;  // the desktop asks for WPAD discovery
  std::string proxy;           // the list for http URLs
  std::string bypass;          // hosts that go direct, as the source writes them
  std::string auto_config_url; // the PAC script's URL
};
void PlatformProxy_GetSettings(PlatformProxySettings *settings);

// The steps of a job, run synchronously (a job runs exactly this).
// false: no source answered (the list is then empty, meaning direct).
bool PlatformProxy_Resolve(const char *url, std::string *list);
// Runs script's FindProxyForURL(url, host) in a child process stopped after
// timeout_ms; the PAC answer converted to a list. False when the script
// throws, loops, or answers something that is not a PAC answer, and when
// the child cannot load JavaScriptCore (the reason is logged); only the
// child loads it.
bool PlatformProxy_RunPac(const std::string &script, const char *url, std::string *list,
                          int32_t timeout_ms);
// A PAC answer ("PROXY a:1; DIRECT") as a list; false for junk.
bool PlatformProxy_ConvertPacAnswer(const char *answer, std::string *list);
// The environment's proxy for url as libcurl reads it; false when none (or
// only junk) applies.
bool PlatformProxy_FromEnvironment(const char *url, std::string *list);
