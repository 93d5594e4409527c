// What a request reports of its transfer besides the response: the request
// header block as sent, the bytes on the wire charged to the network meter,
// the library's own texts on the request's log, and the timings of the
// transfer for the network log.
#include <curl/curl.h>

#include <cstring>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/meter.h"
#include "core/redact.h"
#include "core/webrequest.h"

static const char kModule[] = "core/webrequest-diag";

int WebRequest_CurlDebugCallback(CURL *, int kind, char *data, size_t size, void *user) {
  WebRequest *request = static_cast<WebRequest *>(user);
  if (request == nullptr || request->class_id != WEBREQUEST_CLASS_ID) return 0;
  WebRequest_OnDebug(request, kind, data, size);
  return 0;
}

void WebRequest_OnDebug(WebRequest *request, int kind, const char *data, size_t size) {
  KVT_CHECK_POINTER(request);
  bool count = !request->is_local;
  switch (kind) {
  case CURLINFO_TEXT:
    // HTTP/2 request header lines come as texts "h2 [name: value]\n".
    if (size >= 6 && std::strncmp(data, "h2 [", 4) == 0) {
      if (request->request_headers != nullptr) {
        request->request_headers->append(data + 4, size - 6);
        request->request_headers->append("\r\n");
      }
    } else {
      size_t length = size;
      while (length > 0 && (data[length - 1] == '\n' || data[length - 1] == '\r')) length--;
      // The library's texts name the cookies it stores, with their values.
      std::string text = Redact_Text(REDACT_LIBRARY_TEXT, std::string_view(data, length));
      Class_Log(&request->log, 0, "%s", text.c_str());
    }
    break;
  case CURLINFO_HEADER_IN:
    if (count) MeterRW_ReportRead(request->network_meter, static_cast<int64_t>(size));
    break;
  case CURLINFO_HEADER_OUT:
    if (count) MeterRW_ReportWrite(request->network_meter, static_cast<int64_t>(size));
    if (request->request_headers != nullptr && request->request_headers->empty())
      request->request_headers->assign(data, size);

    break;
  case CURLINFO_DATA_IN:
    if (count) MeterRW_ReportRead(request->network_meter, static_cast<int64_t>(size));
    break;
  case CURLINFO_DATA_OUT:
    if (count) MeterRW_ReportWrite(request->network_meter, static_cast<int64_t>(size));
    break;
  default:
    break;
  }
}

namespace {

double WebRequest_TimeInfo(CURL *handle, CURLINFO info) {
  curl_off_t microseconds = 0;
  if (curl_easy_getinfo(handle, info, &microseconds) != CURLE_OK) return 0;
  return static_cast<double>(microseconds) / 1000.0;
}

} // namespace

WebRequestTimings WebRequest_GetTimings(WebRequest *request) {
  KVT_CHECK_POINTER(request);
  WebRequestTimings timings;
  timings.start = request->start_time;
  timings.blocked = request->blocked_time * 1000.0;
  CURL *handle = request->handle;
  double total = WebRequest_TimeInfo(handle, CURLINFO_TOTAL_TIME_T);
  if (total == 0) return timings;
  timings.total = total;
  timings.dns = WebRequest_TimeInfo(handle, CURLINFO_NAMELOOKUP_TIME_T);
  double pre = WebRequest_TimeInfo(handle, CURLINFO_PRETRANSFER_TIME_T);
  double first = WebRequest_TimeInfo(handle, CURLINFO_STARTTRANSFER_TIME_T);
  if (request->is_file_url) {
    std::swap(pre, first);
    timings.connect = first;
  } else {
    timings.connect = WebRequest_TimeInfo(handle, CURLINFO_CONNECT_TIME_T);
  }
  char *scheme = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme != nullptr &&
      strncasecmp(scheme, "https", 5) == 0)
    timings.ssl = WebRequest_TimeInfo(handle, CURLINFO_APPCONNECT_TIME_T);
  timings.receive = total - first;
  timings.wait = first - pre;
  timings.send = pre - (timings.ssl > 0 ? timings.ssl : timings.connect);
  if (timings.dns <= timings.ssl) timings.ssl -= timings.dns;
  if (timings.dns <= timings.connect) timings.connect -= timings.dns;
  return timings;
}
