// What a request reports of its transfer besides the response: the request
// header block as sent, the bytes on the wire charged to the network meter,
// the library's own texts on the request's log, and the timings of the
// transfer for the network log.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/meter.h"
#include "core/mime.h"
#include "core/redact.h"
#include "core/webget.h"
#include "core/webrequest.h"

// Sorts what libcurl's debug callback delivers during a transfer and turns the transfer's clock
// readings into phases. WebRequest_OnDebug charges the network meter, gathers the sent headers in
// request_headers and passes headers and bodies to log functions that check the log level
// themselves. request_headers must be filled before body data goes out, because the POST log reads
// the Content-Type from it. WebRequest_GetTimings stands apart: it reads the easy handle, or the
// saved outcome once the handle is gone.
static const char kModule[] = "core/webrequest-diag";

// libcurl requires 0 from a debug callback, so a pointer that is not a request is ignored without
// an error.
int WebRequest_CurlDebugCallback(CURL *, int kind, char *data, size_t size, void *user) {
  WebRequest *request = static_cast<WebRequest *>(user);
  if (request == nullptr || request->class_id != WEBREQUEST_CLASS_ID) return 0;
  WebRequest_OnDebug(request, kind, data, size);
  return 0;
}

namespace {

// The value of a header of a block; "" when absent.
std::string WebRequest_HeaderOf(const std::string *block, const char *name) {
  if (block == nullptr) return std::string();
  std::string_view view(*block);
  std::string_view value;
  if (!WebGet_FindHeader(&view, name, &value)) return std::string();
  return std::string(value);
}

bool WebRequest_IsTextType(const std::string &type) {
  return !type.empty() && Mime_IsText(type.c_str(), static_cast<int32_t>(type.size()));
}

// Level 9 logs the chunks of failed answers only, level 10 adds the first chunk of a successful
// one, and from level 11 on every chunk is logged. A 404 shows at 9, while the second chunk of a
// 200 needs 11. A status of 0 counts as success.
void WebRequest_LogResponseBody(WebRequest *request, const char *data, size_t size) {
  int level = Class_GetLogLevel(&request->log);
  if (level < 9) return;
  int32_t status = level > 8 ? WebRequest_GetStatus(request) : 0;
  bool success = status == 0 || (status >= 200 && status <= 299);
  // body_received must not count this chunk yet: 0 marks the first one, and the value is also the
  // offset at which the hex dump starts.
  bool first = request->body_received == 0;
  if (first && !(level < 10 && success)) {
    // The first chunk settles text or hex for the rest of the body. A Content-Encoding found by
    // either lookup forces hex, since the bytes seen here are still encoded.
    request->body_is_text = false;
    std::string type = WebRequest_HeaderOf(request->response_headers.get(), "Content-Type");
    if (WebRequest_HeaderOf(request->response_headers.get(), "Content-Encoding").empty() &&
        !WebRequest_HasResponseHeader(request, "Content-Encoding"))
      request->body_is_text = WebRequest_IsTextType(type);
    WebRequest_Log(request, "---- Response Body Chunk Size (%zu) ----", size);
  } else {
    if (level < 11 && success) return;
    WebRequest_Log(request, "---- Response Body Chunk Size (%zd) ----",
                   static_cast<ssize_t>(size));
  }
  if (request->body_is_text) {
    WebRequest_Log(request, "%.*s", static_cast<int>(size), data);
    WebRequest_Log(request, "---- Response Body Chunk End ----");
  } else {
    Core_HexDump(request, WebRequest_Log, true, static_cast<uint64_t>(request->body_received),
                 data, static_cast<int64_t>(size));
  }
}

void WebRequest_LogPostBody(WebRequest *request, const char *data, size_t size) {
  if (Class_GetLogLevel(&request->log) < 8) return;
  const std::string *sent = request->request_headers.get();
  std::string type = WebRequest_HeaderOf(sent, "Content-Type");
  if (type.empty()) type = "application/x-www-form-urlencoded";
  bool text = WebRequest_HeaderOf(sent, "Content-Encoding").empty() && WebRequest_IsTextType(type);
  size_t whole = request->upload_data != nullptr ? request->upload_data->size() : size;
  WebRequest_Log(request, "---- POST Data Size (%zu) ----", whole);
  if (text) {
    // Form and JSON passwords never reach the log.
    std::string_view body(data, size);
    // The first character that is not white space picks the redaction rules, whatever the
    // Content-Type says: {"a":1} goes by the JSON rules, a=1 and a blank body by the form rules.
    size_t first = body.find_first_not_of(" \t\r\n");
    bool json = first != std::string_view::npos && (body[first] == '{' || body[first] == '[');
    std::string shown = Redact_Text(json ? REDACT_JSON : REDACT_FORM, body);
    WebRequest_Log(request, "%.*s", static_cast<int>(shown.size()), shown.data());
    WebRequest_Log(request, "---- POST Data End ----");
  } else {
    Core_HexDump(request, WebRequest_Log, true, 0, data, static_cast<int64_t>(size));
  }
}

} // namespace

// Takes a void context so that Core_HexDump can call it for its output. Text longer than 4095
// bytes is cut, and the line is passed on through "%s" so that a percent sign in it is not read as
// a format.
bool WebRequest_Log(void *context, const char *format, ...) {
  auto *request = static_cast<WebRequest *>(context);
  KVT_CHECK_POINTER(request);
  char line[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  Class_Print(&request->log, "%s", line);
  return true;
}

bool WebRequest_LogHeaders(WebRequest *request, bool outgoing) {
  KVT_CHECK_POINTER(request);
  int level = Class_GetLogLevel(&request->log);
  if (outgoing ? !(request->log_request_headers || level >= 8) : level < 7) return true;
  const char *which = outgoing ? "Request" : "Response";
  const std::string *block =
      outgoing ? request->request_headers.get() : request->response_headers.get();
  WebRequest_Log(request, "---- Header %s Begin --", which);
  if (block != nullptr) {
    std::string shown = Redact_Text(REDACT_HEADERS, *block);
    // Bypasses WebRequest_Log, whose buffer would cut a block longer than 4095 bytes.
    Class_Log(&request->log, 0, "%s", shown.c_str());
  }
  WebRequest_Log(request, "---- Header %s End --", which);
  return true;
}

namespace {

// Length of the prefix of an HTTP/2 request header text ("h2 [" or "h2h3 ["),
// or 0 when the text is something else; the text ends in "]\n".
size_t Http2HeaderPrefix(const char *data, size_t size) {
  for (std::string_view prefix : {std::string_view("h2 ["), std::string_view("h2h3 [")}) {
    // The length test comes first: it keeps the reads inside data and the caller's subtraction
    // above zero. "h2 [a: b]" with its line feed has 10 bytes and a prefix of 4, so the caller
    // keeps 10 - 4 - 2 = 4 bytes, "a: b".
    if (size >= prefix.size() + 2 && std::string_view(data, prefix.size()) == prefix &&
        data[size - 2] == ']' && data[size - 1] == '\n')
      return prefix.size();
  }
  return 0;
}

} // namespace

void WebRequest_OnDebug(WebRequest *request, int kind, const char *data, size_t size) {
  KVT_CHECK_POINTER(request);
  bool count = !request->is_local;
  switch (kind) {
  case CURLINFO_TEXT:
    // HTTP/2 request header lines come as texts "h2 [name: value]\n"; libcurl
    // before 8.0 writes "h2h3 [" instead.
    if (size_t prefix = Http2HeaderPrefix(data, size); prefix != 0) {
      if (request->request_headers != nullptr) {
        request->request_headers->append(data + prefix, size - prefix - 2);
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
    // Stored only while empty, so that lines gathered from HTTP/2 texts, or an earlier block, are
    // not overwritten.
    if (request->request_headers != nullptr && request->request_headers->empty())
      request->request_headers->assign(data, size);
    WebRequest_LogHeaders(request, true);
    break;
  case CURLINFO_DATA_IN:
    if (count) MeterRW_ReportRead(request->network_meter, static_cast<int64_t>(size));
    WebRequest_LogResponseBody(request, data, size);
    break;
  case CURLINFO_DATA_OUT:
    if (count) MeterRW_ReportWrite(request->network_meter, static_cast<int64_t>(size));
    WebRequest_LogPostBody(request, data, size);
    break;
  default:
    break;
  }
}

namespace {

// libcurl gives microseconds; 2500 becomes 2.5 milliseconds. A failed query gives 0, the same as a
// time not reached.
double WebRequest_TimeInfo(CURL *handle, CURLINFO info) {
  curl_off_t microseconds = 0;
  if (curl_easy_getinfo(handle, info, &microseconds) != CURLE_OK) return 0;
  return static_cast<double>(microseconds) / 1000.0;
}

} // namespace

WebRequestTimings WebRequest_GetTimings(WebRequest *request) {
  KVT_CHECK_POINTER(request);
  WebRequestTimings timings = request->handle == nullptr ? request->outcome.timings
                                                         : WebRequestTimings();
  timings.start = request->start_time;
  timings.blocked = request->blocked_time * 1000.0;
  if (request->handle == nullptr) return timings;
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
  // libcurl's times run from the start of the transfer, so each phase is a difference. With dns
  // 20, connect 50, ssl 120, pre 121, first 200 and total 300, receive is 100, wait 79 and send 1.
  timings.receive = total - first;
  timings.wait = first - pre;
  timings.send = pre - (timings.ssl > 0 ? timings.ssl : timings.connect);
  // Must follow send, which needs the times still counted from the start. In the example ssl
  // becomes 100 and connect 30. The comparison keeps a phase whose time is 0 from turning
  // negative.
  if (timings.dns <= timings.ssl) timings.ssl -= timings.dns;
  if (timings.dns <= timings.connect) timings.connect -= timings.dns;
  return timings;
}
