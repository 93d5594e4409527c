// The request object: construction, the factory, set-up operations, the
// preparation of the easy handle, the start on a multi handle, the memory
// body writer and the result accessors. Response handling (header and
// progress callbacks, redirects, file:// answers) lives in the response
// module; downloads into files in the downloads module.
#include "core/webrequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/curlshare.h"
#include "core/date.h"
#include "core/httpauth.h"
#include "core/linux/platform-proxy.h"
#include "core/linux/clock.h"
#include "core/memstream.h"
#include "core/meter.h"
#include "core/networklog.h"
#include "core/redact.h"
#include "core/str.h"
#include "core/url.h"
#include "core/tls1.h"
#include "core/webget.h"
#include "core/webpool.h"
#include "core/webrequest-response.h"

static const char kModule[] = "core/webrequest";

namespace {

const char kAcceptLanguage[] = "Accept-Language: en-us, en;q=0.9";

// The class check every public operation makes first.
WebRequest *WebRequest_Check(WebRequest *request, int line) {
  if (request == nullptr) Debug_Abort(kModule, line, "Pointer is NULL");
  if (request->class_id != WEBREQUEST_CLASS_ID)
    Debug_Abort(kModule, line, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)",
                static_cast<void *>(request), WEBREQUEST_CLASS_ID, request->class_id);
  return request;
}

#define WEBREQUEST_CHECK(request) WebRequest_Check((request), __LINE__)

} // namespace

// ---- Virtual operations ----------------------------------------------------------

WebRequest::~WebRequest() {
  // This class's own Cancel: a derived request has already been torn down.
  if (class_id == WEBREQUEST_CLASS_ID) {
    WebRequest_Cancel(this);
    WebRequest_Destruct(this);
  }
}

bool WebRequest::Submit() { return WebRequest_Submit(this); }

void WebRequest::Cancel() { WebRequest_Cancel(this); }

void *WebRequest::operator new(size_t size) { return Class_OperatorNew(size); }

void WebRequest::operator delete(void *pointer) { Class_OperatorDelete(pointer); }

// ---- Factory and life --------------------------------------------------------------

WebRequestFactory g_web_request_factory = WebRequest_New;

WebRequestFactory *WebRequest_GetFactory() { return &g_web_request_factory; }

void WebRequest_New(std::unique_ptr<WebRequest> *out, const char *name, ClassLogHeader *parent) {
  KVT_CHECK_POINTER(out);
  auto *request = new WebRequest();
  WebRequest_Construct(request, name, parent);
  out->reset(request);
}

void WebRequest_Construct(WebRequest *request, const char *name, ClassLogHeader *parent) {
  KVT_CHECK_POINTER(request);
  Class_InitLogHeader(&request->log, "WebRequest", parent);
  request->class_id = WEBREQUEST_CLASS_ID;
  request->name = name;
  request->response_headers = std::make_shared<std::string>();
  request->request_headers = std::make_shared<std::string>();
  request->proxy_index = -1;
  request->content_length = -1;
  request->method = WEBREQUEST_METHOD_GET;
  request->max_pending_writes = WEBREQUEST_MAX_PENDING_WRITES;
  request->allow_proxy = true;
  request->allow_encoding = true;
  request->report_errors = true;
  // The handle comes with the preparation: a request waits, or is kept
  // finished, without one.
  request->headers = curl_slist_append(nullptr, kAcceptLanguage);
  request->body = MemStream_Create();
  MemStream_SetAutoGrow(request->body, true);
  request->network_meter = MeterRW_Create();
  request->body_meter = MeterRW_Create();
}

void WebRequest_Destruct(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  if (request->headers != nullptr) curl_slist_free_all(request->headers);
  request->headers = nullptr;
  if (request->handle != nullptr) curl_easy_cleanup(request->handle);
  request->handle = nullptr;
  MeterRW_Release(&request->network_meter);
  MeterRW_Release(&request->body_meter);
  MemStream_Release(&request->body);
  WebRequest_ReleaseOutputFile(request);
  request->cache_state_filled = false;
  NetworkLog_FreeCacheInfo(&request->cache_state);
  NetworkLog_FreeCacheInfo(&request->cache_after);
  request->cache_lookup.reset();
  WebRequest_AbandonCache(request);
  request->cookies.clear();
  request->upload_data.reset();
  request->response_headers.reset();
  request->request_headers.reset();
  WebRequest_ReleaseAuth(request);
  PlatformProxy_DeleteJob(static_cast<PlatformProxyJob *>(request->proxy_job));
  request->proxy_job = nullptr;
  request->class_id = 0;
}


void WebRequest_Reset(WebRequest *request, bool full) {
  WEBREQUEST_CHECK(request);
  if (full) {
    request->finished = false;
    request->from_cache = false;
    request->prepared = false;
    request->error = 0;
    request->error_ex = 0;
    request->response_headers = std::make_shared<std::string>();
    request->request_headers = std::make_shared<std::string>();
    std::string().swap(request->header_line);
    MemStream_Allocate(request->body, 0, false, false, kModule, __LINE__);
    WebRequest_ResetProxy(request);
  }
  WebRequest_ClearAuthPasswords(request);
  WebRequest_ResetOutputFile(request);
  WebRequest_AbandonCache(request);
}

bool WebRequest_ResetForRetry(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  WebRequest_Reset(request, true);
  return true;
}

// ---- Body writers ----------------------------------------------------------------

int64_t WebRequest_ClampToSizeLimit(WebRequest *request, int64_t length) {
  if (request->size_limit <= 0) return length;
  int64_t used = request->output_file != nullptr ? request->size_counted
                                                 : MemStream_GetLength(request->body);
  int64_t left = std::max<int64_t>(0, request->size_limit - used);
  if (length > left) {
    request->error = WEBREQUEST_ERROR_SIZE_LIMIT;
    length = left;
  }
  if (request->output_file != nullptr) request->size_counted += length;
  return length;
}

size_t WebRequest_MemoryWriter(char *data, size_t size, size_t count, void *user) {
  WebRequest *request = WEBREQUEST_CHECK(static_cast<WebRequest *>(user));
  int64_t given = static_cast<int64_t>(size) * static_cast<int64_t>(count);
  int64_t length = WebRequest_ClampToSizeLimit(request, given);
  request->body_received += length;
  int32_t status = WebRequest_GetStatus(request);
  // A file:// transfer has no status of its own: the bytes of a file read
  // are its answer.
  bool answer = (status >= 200 && status <= 299) || (status == 0 && request->is_file_url);
  void *callback_user = nullptr;
  void *function = nullptr;
  if (answer && Callback_Get(&request->data_callback, &callback_user, &function)) {
    int32_t consumed = 0;
    auto callback = reinterpret_cast<WebRequestDataCallback>(function);
    if (!callback(request, callback_user, data, static_cast<uint32_t>(length), &consumed))
      return 0; // stops the transfer
    return static_cast<size_t>(std::clamp<int64_t>(consumed, 0, length));
  }
  int64_t written_total = 0;
  // The stream takes at most 2 GiB at a time; the library hands far less.
  while (written_total < length) {
    int32_t chunk = static_cast<int32_t>(std::min<int64_t>(length - written_total, INT32_MAX));
    int32_t written = 0;
    if (!MemStream_Append(request->body, data + written_total, chunk, &written) || written <= 0)
      break;
    written_total += written;
  }
  MeterRW_ReportWrite(request->body_meter, written_total);
  return static_cast<size_t>(written_total);
}

// ---- Running -----------------------------------------------------------------------

namespace {

const char kCdnPragma[] = "akamai-x-cache-on, akamai-x-cache-remote-on, akamai-x-get-request-id";

// HTTP/1.1 only when the command line asks for it; read once per process.
long WebRequest_HttpVersion() {
  static const long version = [] {
    const char *command_line = CommandLine_Get();
    return command_line != nullptr && CommandLine_HasOption(command_line, "http1")
               ? long{CURL_HTTP_VERSION_1_1}
               : long{CURL_HTTP_VERSION_NONE};
  }();
  return version;
}

int WebRequest_DebugAdapter(CURL *handle, curl_infotype kind, char *data, size_t size,
                            void *user) {
  return WebRequest_CurlDebugCallback(handle, static_cast<int>(kind), data, size, user);
}

void WebRequest_SetMethodOptions(WebRequest *request) {
  CURL *handle = request->handle;
  const std::shared_ptr<std::vector<uint8_t>> &upload = request->upload_data;
  bool has_upload = upload != nullptr;
  switch (request->method) {
  case WEBREQUEST_METHOD_POST:
    if (!has_upload) break;
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload->size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, upload->data());
    return;
  case WEBREQUEST_METHOD_UPLOAD:
    if (!has_upload) break;
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload->size()));
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, WebRequest_UploadReader);
    curl_easy_setopt(handle, CURLOPT_READDATA, request);
    request->upload_position = 0;
    return;
  case WEBREQUEST_METHOD_DELETE:
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
    return;
  case WEBREQUEST_METHOD_HEAD:
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    return;
  case WEBREQUEST_METHOD_OPTIONS:
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "OPTIONS");
    return;
  default:
    break;
  }
  // Any other method, and a POST or upload without data, is a plain GET.
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
}

// The minimum TLS version (the library's value), the highest left to the
// library.
long WebRequest_SslVersion() {
  int32_t minimum = CURL_SSLVERSION_TLSv1_0;
  TlsVersion_GetMinimum(&minimum);
  return static_cast<long>(minimum) | CURL_SSLVERSION_MAX_DEFAULT;
}

} // namespace

int32_t WebRequest_Prepare(WebRequest *request, const char *if_modified_since) {
  WEBREQUEST_CHECK(request);
  if (request->prepared) return 0;
  request->is_local = Url_IsLocalhost(request->url.c_str());
  request->content_length = -1;
  if (!request->is_local) {
    // The CDN's diagnostic headers; a creator's own lines are kept.
    WebRequest_SetHeader(request, "Pragma", kCdnPragma, false);
    WebRequest_SetHeader(request, "X-LDebug", "1", false);
  }
  request->error = 0;
  // Back to the library's defaults with a fresh handle rather than a reset:
  // a reset handle loses track of the cookie-file list the previous
  // preparation gave it (the library then never frees it). Connections,
  // sessions and cookies live in the shared state, so nothing else is lost.
  // The handle is on no multi handle while the request is being prepared.
  CURL *fresh = curl_easy_init();
  if (fresh == nullptr) KVT_ABORT("Unable to create transfer handle");
  curl_easy_cleanup(request->handle);
  request->handle = fresh;
  request->outcome = WebRequestOutcome();
  CURL *handle = fresh;
  curl_easy_setopt(handle, CURLOPT_PRIVATE, request);
  request->status_line.clear();

  // A fresh handle has the library's own proxy handling until one is set.
  request->proxy_applied.clear();
  if (!request->allow_proxy || WebRequest_IsNeverProxied(request))
    WebRequest_SetProxy(request, "");
  else if (request->proxy_index != -1)
    WebRequest_SetProxy(request, request->proxy.c_str());
  CURLcode code = curl_easy_setopt(handle, CURLOPT_URL, request->url.c_str());
  if (code != CURLE_OK) {
    Class_Print(&request->log, "Unable to construct URL [%s]", request->url.c_str());
    request->error = WEBREQUEST_ERROR_NETWORK;
    request->error_ex = static_cast<int32_t>(code);
    return static_cast<int32_t>(code);
  }
  bool has_range = WebRequest_HasRange(request);
  if (has_range) {
    if (request->range_end < 1 && !request->range_closed) {
      curl_easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE,
                       static_cast<curl_off_t>(request->range_start));
    } else {
      char range[64];
      std::snprintf(range, sizeof(range), "%lli-%lli",
                    static_cast<long long>(request->range_start),
                    static_cast<long long>(request->range_end));
      curl_easy_setopt(handle, CURLOPT_RANGE, range);
    }
  }
  if (!has_range && request->allow_encoding) curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  WebRequest_SetMethodOptions(request);
  if (request->timeout > 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(request->timeout));
  if (request->low_speed_seconds > 0) {
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request->low_speed_seconds));
  }
  curl_easy_setopt(handle, CURLOPT_FILETIME, 1L);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, WebRequest_OnHeaderData);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, request);
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, WebRequest_DebugAdapter);
  curl_easy_setopt(handle, CURLOPT_DEBUGDATA, request);
  curl_easy_setopt(handle, CURLOPT_RESOLVER_START_FUNCTION, WebRequest_OnResolverStart);
  curl_easy_setopt(handle, CURLOPT_RESOLVER_START_DATA, request);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, WebRequest_OnProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, request);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request->headers);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, request);
  curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(handle, CURLOPT_SHARE, CurlShare_Get()->share);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, WebGet_GetConnectionReuse() ? 0L : 1L);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, WebRequest_HttpVersion());
  // Our own check replaces the library's chain and name checks: it runs in
  // every handshake through the context hook, and a connection whose context
  // cannot take it fails, so the library's checks are off only where ours run.
  // The hook returns CURLcode; the header keeps the library's types out.
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION,
                   reinterpret_cast<curl_ssl_ctx_callback>(&WebRequest_OnSslContext));
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, request);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_FALSESTART, 1L); // not every TLS back end has it
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION,
                   request->output_file != nullptr ? WebRequest_FileWriter
                                                   : WebRequest_MemoryWriter);
  // The library would otherwise swap the process's SIGPIPE handler around
  // every transfer step (two system calls each, and racy with other
  // threads); its sends never raise SIGPIPE here, and names are resolved on
  // the library's own threads, so no alarm is needed either.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // Downloads to files and large bodies receive in large blocks: a
  // sixteenth of the steps (reads, callbacks, copies) per byte. A speed
  // limit keeps the library's small blocks, which it paces more evenly.
  int32_t read_limit = 0, write_limit = 0;
  MeterRW_GetLimit(request->network_meter, &read_limit, &write_limit);
  if ((request->output_file != nullptr || request->bulk_body) && read_limit <= 0)
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, long{WEBREQUEST_FILE_RECEIVE_SIZE});
  double since = 0;
  bool conditional_method =
      request->method == WEBREQUEST_METHOD_GET || request->method == WEBREQUEST_METHOD_HEAD;
  if (conditional_method && if_modified_since != nullptr && if_modified_since[0] != '\0')
    since = Core_ParseDate(if_modified_since);
  if (since >= 1) {
    curl_easy_setopt(handle, CURLOPT_TIMEVALUE_LARGE, static_cast<curl_off_t>(since));
    curl_easy_setopt(handle, CURLOPT_TIMECONDITION, long{CURL_TIMECOND_IFMODSINCE});
  } else {
    curl_easy_setopt(handle, CURLOPT_TIMECONDITION, long{CURL_TIMECOND_NONE});
  }
  const char *agent = WebGet_GetUserAgent();
  if (agent != nullptr && agent[0] != '\0') curl_easy_setopt(handle, CURLOPT_USERAGENT, agent);
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, WebRequest_SslVersion());
  char cookies[WEBREQUEST_COOKIE_HEADER_SIZE];
  WebRequest_CookieGetOutput(request, cookies, sizeof(cookies));
  if (cookies[0] != '\0') curl_easy_setopt(handle, CURLOPT_COOKIE, cookies);

  MemStream_Clear(request->body);
  MemStream_SetMaxSize(request->body, 0);
  request->status_line.clear();
  request->status_override = 0;
  request->body_received = 0;
  request->redirect_count = 0;
  request->prepared = true;
  return 0;
}

bool WebRequest_Start(WebRequest *request, CURLM *multi) {
  WEBREQUEST_CHECK(request);
  KVT_CHECK_POINTER(multi);
  if (!request->prepared && WebRequest_Prepare(request, nullptr) != 0) return false;
  request->response_headers = std::make_shared<std::string>();
  request->request_headers = std::make_shared<std::string>();
  request->header_line.clear();
  MemStream_Clear(request->body);
  request->start_time = Time_GetUnixSeconds();
  request->blocked_time = 0;
  request->body_received = 0;
  request->connection_key = -1;
  return curl_multi_add_handle(multi, request->handle) == CURLM_OK;
}

bool WebRequest_MayMultiplex(const WebRequest *request) {
  KVT_CHECK_POINTER(request);
  return WebRequest_HttpVersion() != CURL_HTTP_VERSION_1_1 &&
         Url_HasScheme(request->url.c_str(), "https");
}

bool WebRequest_Submit(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  WebRequest_Reset(request, true);
  return WebPool_Add(WebPool_Get(), request);
}

void WebRequest_Cancel(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  WebPool_Remove(WebPool_Get(), request);
}

size_t WebRequest_UploadReader(char *buffer, size_t size, size_t count, void *user) {
  WebRequest *request = WEBREQUEST_CHECK(static_cast<WebRequest *>(user));
  if (request->upload_data == nullptr) return 0;
  const std::vector<uint8_t> &data = *request->upload_data;
  size_t position = static_cast<size_t>(std::max(request->upload_position, 0));
  if (position >= data.size()) return 0;
  size_t n = std::min(size * count, data.size() - position);
  std::memcpy(buffer, data.data() + position, n);
  request->upload_position += static_cast<int32_t>(n);
  return n;
}

int WebRequest_OnResolverStart(void *, void *, void *user) {
  WebRequest *request = WEBREQUEST_CHECK(static_cast<WebRequest *>(user));
  request->blocked_time = Time_GetUnixSeconds() - request->start_time;
  MeterRW_ResetCounters(request->network_meter);
  MeterRW_ResetCounters(request->body_meter);
  return 0;
}

bool WebRequest_RemoveFromMulti(WebRequest *request, CURLM *multi) {
  WEBREQUEST_CHECK(request);
  KVT_CHECK_POINTER(multi);
  // The library names a finished transfer's connection only until the handle
  // leaves the multi handle.
  WebRequest_GetConnectionKey(request);
  return curl_multi_remove_handle(multi, request->handle) == CURLM_OK;
}

void WebRequest_Finish(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  int64_t in_memory = MemStream_GetLength(request->body);
  request->body_received = std::max(request->body_received, in_memory);
  bool was_finished = request->finished;
  request->finished = true;
  if (was_finished) return;
  WebRequest_FinishCache(request);
  void *user = nullptr;
  void *function = nullptr;
  if (Callback_Get(&request->completion_callback, &user, &function))
    reinterpret_cast<WebRequestCompletionCallback>(function)(request, user);
}

// ---- Setting up ------------------------------------------------------------------

bool WebRequest_AssignUrl(WebRequest *request, const char *url) {
  WEBREQUEST_CHECK(request);
  KVT_CHECK_POINTER(url);
  if (String_EqualsIgnoreCase(request->url.c_str(), url)) return true;
  request->url = url;
  request->is_file_url = String_StartsWithIgnoreCase(url, "file://");
  WebRequest_ResetProxy(request);
  WebRequest_ResetAuth(request);
  curl_easy_setopt(request->handle, CURLOPT_USERNAME, nullptr);
  curl_easy_setopt(request->handle, CURLOPT_PASSWORD, nullptr);
  return true;
}

// Splits "name,value" at its first comma; false without one.
static bool WebRequest_SplitMacroArgument(const char *arguments, std::string *name,
                                          std::string *value) {
  if (arguments == nullptr) return false;
  const char *comma = std::strchr(arguments, ',');
  if (comma == nullptr) return false;
  name->assign(arguments, comma);
  value->assign(comma + 1);
  return true;
}

bool WebRequest_ResolveMacro(void *context, const char *name, const char *arguments, char *out,
                             int32_t size) {
  WebRequest *request = WEBREQUEST_CHECK(static_cast<WebRequest *>(context));
  bool is_cookie = String_EqualsIgnoreCase(name, "Cookie");
  bool is_header = String_EqualsIgnoreCase(name, "Header");
  if (!is_cookie && !is_header) return false;
  std::string key, value;
  if (WebRequest_SplitMacroArgument(arguments, &key, &value)) {
    if (is_cookie) WebRequest_SetCookie(request, key.c_str(), value.c_str(), "");
    else WebRequest_SetHeader(request, key.c_str(), value.c_str(), true);
  }
  if (size > 0) out[0] = '\0';
  return true;
}

bool WebRequest_SetUrl(WebRequest *request, const char *url) {
  WEBREQUEST_CHECK(request);
  KVT_CHECK_POINTER(url);
  std::vector<char> buffer(WEBREQUEST_URL_SIZE);
  if (!Url_Fix(url, false, buffer.data(), WEBREQUEST_URL_SIZE)) {
    Class_Log(&request->log, 0, "Unable to fix URL [%s]", url);
    return false;
  }
  // A URL cut by an expansion would address something else: refuse it.
  if (String_ExpandMacros(buffer.data(), WEBREQUEST_URL_SIZE, request, WebRequest_ResolveMacro,
                          32) != STRING_EXPAND_OK)
    return false;
  WebGet_ApplyRedirects(WEBGET_REDIRECT_EXPAND, buffer.data(), WEBREQUEST_URL_SIZE);
  if (String_ExpandMacros(buffer.data(), WEBREQUEST_URL_SIZE, request, WebRequest_ResolveMacro,
                          32) != STRING_EXPAND_OK)
    return false;
  return WebRequest_AssignUrl(request, buffer.data());
}

// True when the header line starts with name followed directly by ':'.
static bool WebRequest_LineHasName(const char *line, const char *name, size_t name_length) {
  return String_EqualsNIgnoreCase(line, name, static_cast<int32_t>(name_length)) &&
         std::strlen(line) >= name_length && line[name_length] == ':';
}

bool WebRequest_SetHeader(WebRequest *request, const char *name, const char *value, bool replace) {
  WEBREQUEST_CHECK(request);
  KVT_CHECK_POINTER(name);
  char line[WEBREQUEST_HEADER_SIZE];
  if (value != nullptr) {
    int written = std::snprintf(line, sizeof(line), "%s: %s", name, value);
    // A cut header would send another value than the caller's.
    if (written < 0 || written >= static_cast<int>(sizeof(line))) return false;
  }
  size_t name_length = std::strlen(name);
  curl_slist *previous = nullptr;
  for (curl_slist *entry = request->headers; entry != nullptr;) {
    curl_slist *next = entry->next;
    if (WebRequest_LineHasName(entry->data, name, name_length)) {
      if (value != nullptr && !replace) return false; // an existing header wins
      if (previous != nullptr) previous->next = next;
      else request->headers = next;
      entry->next = nullptr;
      curl_slist_free_all(entry);
    } else {
      previous = entry;
    }
    entry = next;
  }
  if (value == nullptr) return true;
  curl_slist *appended = curl_slist_append(request->headers, line);
  if (appended == nullptr) return false;
  request->headers = appended;
  return true;
}

bool WebRequest_SetCookie(WebRequest *request, const char *name, const char *value,
                          const char *domain) {
  WEBREQUEST_CHECK(request);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(domain);
  std::string redacted = Redact_Text(REDACT_COOKIE_VALUE, value != nullptr ? value : "");
  const char *shown = redacted.c_str();
  for (auto it = request->cookies.begin(); it != request->cookies.end(); ++it) {
    if (!String_EqualsIgnoreCase(it->name.c_str(), name) ||
        it->domain.size() != std::strlen(domain) ||
        !String_EqualsIgnoreCase(it->domain.c_str(), domain))
      continue;
    if (value == nullptr || value[0] == '\0') {
      Class_Log(&request->log, 0, "Cookie delete [%s][%s](%s)", name, shown, domain);
      request->cookies.erase(it);
    } else {
      Class_Log(&request->log, 0, "Cookie reset [%s][%s](%s)", name, shown, domain);
      it->value = value;
    }
    return true;
  }
  Class_Log(&request->log, 0, "Cookie set [%s][%s](%s)", name, shown, domain);
  request->cookies.push_back(WebRequestCookie{name, domain, value != nullptr ? value : ""});
  return true;
}

bool WebRequest_CookieGetOutput(WebRequest *request, char *buffer, int32_t max) {
  WEBREQUEST_CHECK(request);
  KVT_CHECK_POINTER(buffer);
  if (!(max > 0))
    KVT_ABORT("Assertion failed (%s) %s: MaxOutput must be greater than zero", "max_output > 0",
              "CookieGetOutput");
  buffer[0] = '\0';
  char host[256] = {};
  Url_GetHostWithoutPort(request->url.c_str(), host, sizeof(host));
  size_t host_length = std::strlen(host);
  std::string output;
  bool any = false;
  for (const WebRequestCookie &cookie : request->cookies) {
    if (!cookie.domain.empty() && (cookie.domain.size() != host_length ||
                                   !String_EqualsIgnoreCase(cookie.domain.c_str(), host)))
      continue;
    output += cookie.name;
    output += '=';
    output += cookie.value;
    output += "; ";
    any = true;
  }
  String_Copy(buffer, output.c_str(), max);
  if (any) String_Trim(buffer);
  return true;
}

bool WebRequest_SetPostData(WebRequest *request, const void *data, int64_t length) {
  WEBREQUEST_CHECK(request);
  request->upload_data.reset();
  if (length <= 0) return true;
  KVT_CHECK_POINTER(data);
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  request->upload_data = std::make_shared<std::vector<uint8_t>>(bytes, bytes + length);
  return true;
}

bool WebRequest_SetUploadData(WebRequest *request, const void *data, int64_t length) {
  WEBREQUEST_CHECK(request);
  if (length <= 0) return true;
  KVT_CHECK_POINTER(data);
  if (request->upload_data == nullptr)
    request->upload_data = std::make_shared<std::vector<uint8_t>>();
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  request->upload_data->insert(request->upload_data->end(), bytes, bytes + length);
  return true;
}

bool WebRequest_SetRange(WebRequest *request, int64_t start, int64_t end) {
  WEBREQUEST_CHECK(request);
  if (start < 0 || end < 0 || (end > 0 && end < start)) return false;
  request->range_start = start;
  request->range_end = end;
  request->range_closed = false;
  return true;
}

bool WebRequest_SetByteRange(WebRequest *request, int64_t first, int64_t last) {
  WEBREQUEST_CHECK(request);
  if (first < 0 || last < first) return false;
  request->range_start = first;
  request->range_end = last;
  request->range_closed = true;
  return true;
}

bool WebRequest_HasRange(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  return request->range_closed || request->range_start > 0 || request->range_end > 0;
}

bool WebRequest_SetLowSpeedTime(WebRequest *request, int32_t seconds) {
  WEBREQUEST_CHECK(request);
  request->low_speed_seconds = seconds > 0 ? seconds : 0;
  return true;
}

bool WebRequest_SetResume(WebRequest *request, bool resume) {
  WEBREQUEST_CHECK(request);
  if (request->output_file != nullptr) return WebRequest_SetOutputResume(request, resume);
  request->resume = resume;
  return true;
}

bool WebRequest_GetResume(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  if (request->output_file != nullptr) return WebRequest_GetOutputResume(request);
  return request->resume;
}

static bool WebRequest_SetSlot(CallbackSlot *slot, void *user, void *function) {
  return Callback_Set(slot, false, user, function);
}

bool WebRequest_SetResponseCallback(WebRequest *request, void *user,
                                    WebRequestResponseCallback function) {
  WEBREQUEST_CHECK(request);
  return WebRequest_SetSlot(&request->response_callback, user, reinterpret_cast<void *>(function));
}

bool WebRequest_SetDataCallback(WebRequest *request, void *user, WebRequestDataCallback function) {
  WEBREQUEST_CHECK(request);
  return WebRequest_SetSlot(&request->data_callback, user, reinterpret_cast<void *>(function));
}

bool WebRequest_SetCompletionCallback(WebRequest *request, void *user,
                                      WebRequestCompletionCallback function) {
  WEBREQUEST_CHECK(request);
  return WebRequest_SetSlot(&request->completion_callback, user,
                            reinterpret_cast<void *>(function));
}

bool WebRequest_SetStatusCode(WebRequest *request, int32_t code) {
  WEBREQUEST_CHECK(request);
  request->status_override = code;
  return true;
}

bool WebRequest_SetError(WebRequest *request, int32_t code, int32_t extended) {
  request->error = code;
  request->error_ex = extended;
  if (request->is_file_url && code == WEBREQUEST_ERROR_NETWORK && extended == CURLE_FILE_COULDNT_READ_FILE)
    request->status_override = 404;
  return code != 0;
}

bool WebRequest_SetErrorChecked(WebRequest *request, int32_t code, int32_t extended) {
  WEBREQUEST_CHECK(request);
  return WebRequest_SetError(request, code, extended);
}

bool WebRequest_AppendResponseHeader(WebRequest *request, const char *name, const char *value) {
  WEBREQUEST_CHECK(request);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(value);
  std::string &headers = *request->response_headers;
  headers += name;
  headers += ": ";
  headers += value;
  headers += "\r\n";
  return true;
}

bool WebRequest_FeedBody(WebRequest *request, const void *data, int64_t length) {
  WEBREQUEST_CHECK(request);
  if (length <= 0) return true;
  char *bytes = static_cast<char *>(const_cast<void *>(data));
  size_t taken = request->output_file != nullptr
                     ? WebRequest_FileWriter(bytes, 1, static_cast<size_t>(length), request)
                     : WebRequest_MemoryWriter(bytes, 1, static_cast<size_t>(length), request);
  return static_cast<int64_t>(taken) == length;
}

bool WebRequest_FireResponse(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  if (request->output_file != nullptr)
    WebRequest_SetOutputPartial(request, request->status_override == 206);
  void *user = nullptr;
  void *function = nullptr;
  if (Callback_Get(&request->response_callback, &user, &function))
    reinterpret_cast<WebRequestResponseCallback>(function)(request, user,
                                                           request->status_override);
  return true;
}

// ---- Results ---------------------------------------------------------------------

bool WebRequest_GetErrorCodes(WebRequest *request, int32_t *code, int32_t *extended) {
  if (code != nullptr) *code = request->error;
  if (extended != nullptr) *extended = request->error_ex;
  return true;
}

bool WebRequest_GetError(WebRequest *request, int32_t *code, int32_t *extended) {
  WEBREQUEST_CHECK(request);
  return WebRequest_GetErrorCodes(request, code, extended);
}

void WebRequest_ReleaseHandle(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  if (request->handle == nullptr) return;
  WebRequestOutcome outcome;
  long value = 0;
  if (curl_easy_getinfo(request->handle, CURLINFO_RESPONSE_CODE, &value) == CURLE_OK)
    outcome.status = static_cast<int32_t>(value);
  outcome.connect_status = WebRequest_GetConnectStatus(request);
  outcome.http_version = WebRequest_GetHttpVersion(request);
  outcome.primary_port = WebRequest_GetPrimaryPort(request);
  outcome.method = WebRequest_GetMethod(request);
  outcome.file_time = WebRequest_GetFileTime(request);
  const char *effective = WebRequest_GetUrl(request);
  if (request->url != effective) outcome.effective_url = effective;
  outcome.redirect_url = WebRequest_GetRedirectUrl(request);
  outcome.content_type = WebRequest_GetContentType(request);
  outcome.primary_ip = WebRequest_GetPrimaryIp(request);
  outcome.timings = WebRequest_GetTimings(request);
  WebRequest_GetConnectionKey(request); // kept in connection_key, which answers once the handle is gone
  curl_easy_cleanup(request->handle);
  request->handle = nullptr;
  request->outcome = std::move(outcome);
  request->prepared = false;
}

int32_t WebRequest_GetStatus(WebRequest *request) {
  if (request->status_override != 0) return request->status_override;
  if (request->handle == nullptr) return request->outcome.status;
  long code = 0;
  if (curl_easy_getinfo(request->handle, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
  return static_cast<int32_t>(code);
}

int32_t WebRequest_GetResponseCode(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  return WebRequest_GetStatus(request);
}

int32_t WebRequest_GetConnectStatus(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  if (request->handle == nullptr) return request->outcome.connect_status;
  long code = 0;
  if (curl_easy_getinfo(request->handle, CURLINFO_HTTP_CONNECTCODE, &code) != CURLE_OK) return 0;
  return static_cast<int32_t>(code);
}

bool WebRequest_IsSuccess(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  if (!request->finished || request->error != 0) return false;
  int32_t status = WebRequest_GetStatus(request);
  return status >= 200 && status <= 299;
}

const char *WebRequest_GetUrl(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  if (request->handle == nullptr)
    return request->outcome.effective_url.empty() ? request->url.c_str()
                                                  : request->outcome.effective_url.c_str();
  char *effective = nullptr;
  if (curl_easy_getinfo(request->handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr && effective[0] != '\0')
    return effective;
  return request->url.c_str();
}

const char *WebRequest_GetRedirectUrl(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  if (request->handle == nullptr) return request->outcome.redirect_url.c_str();
  char *location = nullptr;
  if (curl_easy_getinfo(request->handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr)
    return location;
  return "";
}

int32_t WebRequest_GetHttpVersion(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  if (request->handle == nullptr) return request->outcome.http_version;
  long version = 0;
  if (curl_easy_getinfo(request->handle, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) return 0;
  return static_cast<int32_t>(version);
}

const char *WebRequest_GetContentType(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  if (request->handle == nullptr) return request->outcome.content_type.c_str();
  char *type = nullptr;
  if (curl_easy_getinfo(request->handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK &&
      type != nullptr)
    return type;
  return "";
}

const char *WebRequest_GetPrimaryIp(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  if (request->handle == nullptr) return request->outcome.primary_ip.c_str();
  char *ip = nullptr;
  if (curl_easy_getinfo(request->handle, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr)
    return ip;
  return "";
}

int32_t WebRequest_GetPrimaryPort(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  if (request->handle == nullptr) return request->outcome.primary_port;
  long port = 0;
  if (curl_easy_getinfo(request->handle, CURLINFO_PRIMARY_PORT, &port) != CURLE_OK) return 0;
  return static_cast<int32_t>(port);
}

int64_t WebRequest_GetFileTime(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  if (request->handle == nullptr) return request->outcome.file_time;
  curl_off_t time = -1;
  if (curl_easy_getinfo(request->handle, CURLINFO_FILETIME_T, &time) != CURLE_OK) return -1;
  return static_cast<int64_t>(time);
}

std::optional<int64_t> WebRequest_GetConnectionKey(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  if (request->is_file_url) return std::nullopt;
  if (request->handle == nullptr) {
    if (request->connection_key < 0) return std::nullopt;
    return request->connection_key;
  }
  curl_off_t id = -1;
  long local_port = 0;
#if CURL_AT_LEAST_VERSION(8, 2, 0)
  if (curl_easy_getinfo(request->handle, CURLINFO_CONN_ID, &id) != CURLE_OK || id < 0)
    return std::nullopt;
#else
  // Older libraries have no connection id; the connection's socket stands in
  // for it. The library names it only between the end of the transfer and
  // the removal from its multi handle, so the key seen then is kept.
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(request->handle, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
      socket == CURL_SOCKET_BAD) {
    if (request->connection_key < 0) return std::nullopt;
    return request->connection_key;
  }
  id = static_cast<curl_off_t>(socket);
#endif
  curl_easy_getinfo(request->handle, CURLINFO_LOCAL_PORT, &local_port);
  request->connection_key = static_cast<int64_t>(id) * 65536 + local_port;
  return request->connection_key;
}

int32_t WebRequest_GetMethod(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  if (request->handle == nullptr && request->outcome.method >= 0) return request->outcome.method;
  char *effective = nullptr;
  if (request->prepared &&
      curl_easy_getinfo(request->handle, CURLINFO_EFFECTIVE_METHOD, &effective) == CURLE_OK &&
      effective != nullptr)
    return WebGet_GetMethodId(effective);
  return request->method;
}

std::optional<std::string_view> WebRequest_FindResponseHeader(WebRequest *request,
                                                              const char *name) {
  WEBREQUEST_CHECK(request);
  KVT_CHECK_POINTER(name);
  if (request->response_headers == nullptr) return std::nullopt;
  std::string_view block(*request->response_headers);
  std::string_view value;
  if (!WebGet_FindHeader(&block, name, &value)) return std::nullopt;
  return value;
}

bool WebRequest_HasResponseHeader(WebRequest *request, const char *name) {
  return WebRequest_FindResponseHeader(request, name).has_value();
}

std::string WebRequest_GetSentHeader(WebRequest *request, const char *name) {
  WEBREQUEST_CHECK(request);
  KVT_CHECK_POINTER(name);
  if (request->request_headers == nullptr) return std::string();
  std::string_view block(*request->request_headers);
  std::string_view value;
  if (!WebGet_FindHeader(&block, name, &value)) return std::string();
  return std::string(value);
}

bool WebRequest_GetRequestHeader(WebRequest *request, const char *name, char *buffer,
                                 int32_t size) {
  WEBREQUEST_CHECK(request);
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(buffer);
  size_t name_length = std::strlen(name);
  for (curl_slist *entry = request->headers; entry != nullptr; entry = entry->next) {
    if (!WebRequest_LineHasName(entry->data, name, name_length)) continue;
    const char *value = entry->data + name_length + 1;
    while (*value == ' ' || *value == '\t') value++;
    return String_Copy(buffer, value, size) < size;
  }
  if (size > 0) buffer[0] = '\0';
  return false;
}

bool WebRequest_GetBody(WebRequest *request, const uint8_t **data, int64_t *length) {
  WEBREQUEST_CHECK(request);
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(length);
  static const uint8_t kEmpty[1] = {0};
  *data = kEmpty;
  *length = 0;
  uint8_t *buffer = nullptr;
  int32_t held = MemStream_GetLength(request->body);
  if (held > 0 && MemStream_GetBuffer(request->body, &buffer)) {
    *data = buffer;
    *length = held;
    // The pointer stays valid until the body is next written or reset; the
    // lend count is given back at once so that a reset is never refused.
    MemStream_ReleaseBuffer(request->body, &buffer);
  }
  return true;
}

Stream *WebRequest_GetBodyStream(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  if (request->output_file != nullptr) return nullptr;
  return MemStream_GetStream(request->body);
}

std::string WebRequest_GetBodyPreview(WebRequest *request, int32_t max) {
  WEBREQUEST_CHECK(request);
  if (max <= 0) return std::string();
  const uint8_t *data = nullptr;
  int64_t length = 0;
  WebRequest_GetBody(request, &data, &length);
  int64_t shown = std::min<int64_t>(length, max);
  for (int64_t i = 0; i < shown; i++) {
    uint8_t c = data[i];
    if (!(c >= 0x20 && c < 0x7f) && c != '\t' && c != '\r' && c != '\n' && c != '\v' &&
        c != '\f')
      return std::string("<Binary data>").substr(0, static_cast<size_t>(max));
  }
  return std::string(reinterpret_cast<const char *>(data), static_cast<size_t>(shown));
}

bool WebRequest_GetRange(WebRequest *request, int64_t *start, int64_t *end) {
  WEBREQUEST_CHECK(request);
  bool has = WebRequest_HasRange(request);
  if (start != nullptr) *start = has ? request->range_start : 0;
  if (end != nullptr) *end = has ? request->range_end : 0;
  return has;
}

std::pair<HttpAuth *, HttpAuth *> WebRequest_GetAuthChallenges(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  return {request->proxy_auth, request->server_auth};
}

WebRequest *WebRequest_FromEasyHandle(CURL *handle) {
  if (handle == nullptr) return nullptr;
  char *pointer = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_PRIVATE, &pointer) != CURLE_OK) return nullptr;
  return reinterpret_cast<WebRequest *>(pointer);
}

void WebRequest_ResetProxy(WebRequest *request) {
  WEBREQUEST_CHECK(request);
  request->proxy.clear();
  request->proxy_list.clear();
  request->proxy_applied.clear();
  request->proxy_index = -1;
}
