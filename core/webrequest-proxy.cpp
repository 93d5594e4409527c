// Which proxy a request goes through (the resolver's list, walked by
// fail-over) and how the bandwidth limits of its network meter become the
// transfer library's speed limits, shared among the active transfers.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "core/core.h"
#include "core/linux/platform-proxy.h"
#include "core/meter.h"
#include "core/str.h"
#include "core/url.h"
#include "core/webpool.h"
#include "core/webrequest.h"

static const char kModule[] = "core/webrequest-proxy";

namespace {

// Written whole by the pool's pump, read by every progress callback.
std::atomic<int32_t> g_transfer_divisor{1};
double g_divisor_time = 0; // monotonic seconds before which it may not fall

// The library's HTTPS-proxy support, looked up once.
bool WebRequest_HasHttpsProxy() {
  static const bool supported = [] {
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && (info->features & CURL_VERSION_HTTPS_PROXY) != 0;
  }();
  return supported;
}

// The resolver's job wakes the pool's poll thread when it is done, so that
// the waiting request starts without waiting for the next idle pump.
void WebRequest_OnProxyJobDone() { WebPool_WakeFromAnyThread(); }

// Takes entry proxy_index of the list; false past its end.
bool WebRequest_TakeProxyEntry(WebRequest *request) {
  char field[WEBREQUEST_PROXY_APPLIED_SIZE];
  if (!String_GetField(request->proxy_list.c_str(), ',', true, request->proxy_index, field,
                       sizeof(field))) {
    request->proxy_index = -1;
    request->proxy_list.clear();
    return false;
  }
  request->proxy = field;
  if (String_EqualsIgnoreCase(field, "direct://")) {
    request->proxy.clear();
  } else if (String_StartsWithIgnoreCase(field, "https://") && !WebRequest_HasHttpsProxy()) {
    request->proxy = std::string("http://") + (field + 8);
  }
  return true;
}

} // namespace

bool WebRequest_IsNeverProxied(WebRequest *request) {
  // Exactly these local names: the library would send even 127.0.0.1
  // through http_proxy.
  if (Url_IsLocalhost(request->url.c_str())) return true;
  char host[WEBREQUEST_PROXY_APPLIED_SIZE] = {};
  Url_GetHostWithoutPort(request->url.c_str(), host, sizeof(host));
  return std::strcmp(host, "[::1]") == 0 || std::strcmp(host, "::1") == 0;
}

bool WebRequest_NextProxy(WebRequest *request, const char **proxy, bool advance, bool *pending) {
  KVT_CHECK_POINTER(request);
  *proxy = nullptr;
  *pending = false;
  if (!advance && request->proxy_index != -1) {
    if (!request->proxy.empty()) *proxy = request->proxy.c_str();
    return true;
  }
  if (request->proxy_list.empty()) {
    auto *job = static_cast<PlatformProxyJob *>(request->proxy_job);
    if (job == nullptr) {
      job = PlatformProxy_CreateJob();
      if (job == nullptr) return false;
      // A job that cannot start is dropped, or it would look pending for
      // ever at the next reading of the list.
      if (!PlatformProxy_StartJob(job, request->url.c_str(), WebRequest_OnProxyJobDone)) {
        PlatformProxy_DeleteJob(job);
        return false;
      }
      request->proxy_job = job;
    }
    if (!PlatformProxy_WaitJob(job, 0)) {
      *pending = true;
      return true;
    }
    const char *list = PlatformProxy_GetList(job);
    if (list != nullptr) request->proxy_list.assign(list, strnlen(list, WEBREQUEST_PROXY_LIST_SIZE - 1));
    PlatformProxy_DeleteJob(job);
    request->proxy_job = nullptr;
    request->proxy_index = 0;
    request->proxy.clear();
    if (request->proxy_list.empty()) {
      Class_Log(&request->log, 0, "Next proxy is DIRECT");
      return false;
    }
    Class_Log(&request->log, 0, "Proxy list retrieved: %s", request->proxy_list.c_str());
  } else if (advance) {
    request->proxy_index += 1;
  }
  if (!WebRequest_TakeProxyEntry(request)) return false;
  if (request->proxy.empty()) {
    Class_Log(&request->log, 0, "Next proxy is DIRECT");
  } else {
    Class_Log(&request->log, 0, "Next proxy %s", request->proxy.c_str());
    *proxy = request->proxy.c_str();
  }
  return true;
}

bool WebRequest_TryNextProxy(WebRequest *request) {
  KVT_CHECK_POINTER(request);
  if (!request->allow_proxy || request->is_file_url || WebRequest_IsNeverProxied(request))
    return false;
  bool had_list = request->proxy_index != -1;
  const char *proxy = nullptr;
  bool pending = false;
  if (!WebRequest_NextProxy(request, &proxy, false, &pending)) return false;
  if (pending) return true;
  if (!had_list && request->proxy_index != -1) {
    if (!request->prepared && WebRequest_Prepare(request, nullptr) != 0) return false;
    // A direct entry overrides what the library would read from the
    // environment, so the list is followed as resolved.
    WebRequest_SetProxy(request, proxy != nullptr ? proxy : "");
  }
  return false;
}

bool WebRequest_UseNextProxy(WebRequest *request) {
  KVT_CHECK_POINTER(request);
  // A request that may not use proxies (or a local one) never fails over
  // into one.
  if (!request->allow_proxy || request->is_file_url || WebRequest_IsNeverProxied(request))
    return false;
  const char *proxy = nullptr;
  bool pending = false;
  if (!WebRequest_NextProxy(request, &proxy, true, &pending)) return false;
  WebRequest_SetProxy(request, pending ? nullptr : proxy != nullptr ? proxy : "");
  return true;
}

void WebRequest_SetProxy(WebRequest *request, const char *proxy) {
  KVT_CHECK_POINTER(request);
  // NULL leaves the choice to the library (which reads the environment); ""
  // is direct and is remembered as "direct://" so that the two stay apart.
  const char *applied = proxy == nullptr ? "" : proxy[0] == '\0' ? "direct://" : proxy;
  if (String_EqualsIgnoreCase(applied, request->proxy_applied.c_str())) return;
  curl_easy_setopt(request->handle, CURLOPT_PROXY, proxy);
  curl_easy_setopt(request->handle, CURLOPT_PROXYUSERNAME, nullptr);
  curl_easy_setopt(request->handle, CURLOPT_PROXYPASSWORD, nullptr);
  request->proxy_applied.assign(applied, strnlen(applied, WEBREQUEST_PROXY_APPLIED_SIZE - 1));
}

bool WebRequest_ApplySpeedLimits(WebRequest *request) {
  KVT_CHECK_POINTER(request);
  int32_t read = 0, write = 0;
  MeterRW_GetLimit(request->network_meter, &read, &write);
  int32_t divisor = std::max<int32_t>(g_transfer_divisor.load(std::memory_order_relaxed), 1);
  curl_off_t receive = std::max(read, 0) / divisor;
  curl_off_t send = std::max(write, 0) / divisor;
  curl_easy_setopt(request->handle, CURLOPT_MAX_RECV_SPEED_LARGE, receive);
  curl_easy_setopt(request->handle, CURLOPT_MAX_SEND_SPEED_LARGE, send);
  return true;
}

bool WebRequest_SetTransferDivisor(int32_t count, double now) {
  int32_t n = std::max(count, 1);
  int32_t divisor = g_transfer_divisor.load(std::memory_order_relaxed);
  if (n < divisor) {
    if (now < g_divisor_time) return false;
    n = divisor - 1;
  }
  g_transfer_divisor.store(n, std::memory_order_relaxed);
  g_divisor_time = now + 1.0;
  return true;
}

int32_t WebRequest_GetTransferDivisor() { return g_transfer_divisor.load(); }

void WebRequest_ResetTransferDivisor() {
  g_transfer_divisor.store(1);
  g_divisor_time = 0;
}
