// The receiving half of WebRequest: responses, file:// answers, redirects and
// the collection of the server's certificate chain.
#include "core/webrequest-response.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include <curl/curl.h>

#include "core/certstorei.h"
#include "core/certstorethumbprint.h"
#include "core/curlshare.h"
#include "core/linux/clock.h"
#include "core/linux/platform-tls.h"
#include "core/core-class.h"
#include "core/callback.h"
#include "core/core.h"
#include "core/file.h"
#include "core/memstream.h"
#include "core/mime.h"
#include "core/redact.h"
#include "core/str.h"
#include "core/stringview.h"
#include "core/url.h"
#include "core/webcachestore.h"
#include "core/webget.h"
#include "core/webpool.h"
#include "core/webrequest-file.h"
#include "core/webrequestasyncfile.h"
#include "core/webrequest.h"
#include "core/x509.h"
#include "core/x509chain.h"

static const char kModule[] = "core/webrequest";

namespace {

constexpr std::string_view kLineEnd = "\r\n";

std::atomic<WebRequestXCacheRecorder> g_xcache_recorder{nullptr};

constexpr auto StartsWithNoCase = StringView_StartsWithNoCase;

// A decimal integer with an optional minus sign; false when there are no
// digits or it does not fit.
bool ParseDecimal(std::string_view text, int64_t *value) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
  bool negative = i < text.size() && text[i] == '-';
  if (negative) i++;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  int64_t result = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
    int digit = text[i] - '0';
    if (result > (INT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = negative ? -result : result;
  return true;
}

std::string_view FindHeaderValue(std::string_view block, const char *name) {
  std::string_view value;
  std::string_view cursor = block;
  if (!WebGet_FindHeader(&cursor, name, &value)) return {};
  return value;
}

bool BodyHasBytes(WebRequest *request) { return MemStream_GetLength(request->body) > 0; }

// Empties the body and lifts its bound.
void ClearBody(WebRequest *request) {
  MemStream_Clear(request->body);
  MemStream_SetMaxSize(request->body, 0);
}

const std::string &ResponseHeaders(WebRequest *request) { return *request->response_headers; }

// The owner's response callback; true when there is none.
bool CallResponseCallback(WebRequest *request, int32_t status) {
  void *user = nullptr;
  void *function = nullptr;
  if (!Callback_Get(&request->response_callback, &user, &function)) return true;
  return reinterpret_cast<WebRequestResponseCallback>(function)(request, user, status);
}

// The text of HTTP version numbers as the library reports them.
const char *VersionStatusLine(long version) {
  switch (version) {
  case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
  case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
  case CURL_HTTP_VERSION_2_0: return "HTTP/2";
  case CURL_HTTP_VERSION_3: return "HTTP/3";
  default: return nullptr;
  }
}

// The status line up to its first CR or LF, cut to the field.
void SetStatusLine(WebRequest *request, std::string_view line) {
  size_t end = line.find_first_of("\r\n");
  if (end != std::string_view::npos) line = line.substr(0, end);
  request->status_line.assign(line.substr(0, WEBREQUEST_STATUS_LINE_SIZE - 1));
}

} // namespace

namespace {

// What the network log reports of the item a request looked up.
void FillCacheState(WebRequest *request, const std::shared_ptr<WebCacheItem> &item) {
  WebRequest_InitHarCacheInfo(&request->cache_state, item);
  request->cache_state_filled = true;
}

bool LoadFromItem(WebRequest *request, WebCacheItem *item) {
  const std::vector<uint8_t> &bytes = WebCacheItem_GetData(item, true);
  return WebRequest_LoadFromCache(request, bytes.data(), bytes.size());
}

} // namespace

// ---- Header lines ---------------------------------------------------------------------

size_t WebRequest_OnHeaderData(char *line, size_t size, size_t count, void *user) {
  WebRequest *request = static_cast<WebRequest *>(user);
  size_t length = size * count;
  std::string_view text(line, length);
  std::string &block = request->header_line;
  if (!block.empty()) {
    // Lines after the body started are trailers.
    if (BodyHasBytes(request)) return length;
  } else {
    long version = 0;
    curl_easy_getinfo(request->handle, CURLINFO_HTTP_VERSION, &version);
    if (version == 0) {
      if (request->output_file != nullptr && !WebRequest_ResolveOutputPath(request)) return 0;
      // Not HTTP: the library describes a local file with a few header lines,
      // the first of them its length.
      if (length > 15 && StartsWithNoCase(text, "Content-Length:"))
        return WebRequest_PerformFileRequest(request, text) ? length : 0;
    } else if (StartsWithNoCase(text, "HTTP/")) {
      SetStatusLine(request, text);
    } else if (const char *status = VersionStatusLine(version)) {
      SetStatusLine(request, status);
    }
    // The body of an intermediate answer (informational, an authentication
    // round, a proxy's CONNECT answer) is not the body of the final one.
    ClearBody(request);
  }
  block.append(text);
  // The library hands a local file's last header line and the empty line
  // that ends the block over in one piece.
  bool complete = text == kLineEnd ||
                  (block.size() >= 4 && std::string_view(block).substr(block.size() - 4) == "\r\n\r\n");
  if (!complete) return length;
  request->response_headers = std::make_shared<std::string>(block);
  block.clear();
  return WebRequest_HandleResponseHeaders(request) ? length : 0;
}

bool WebRequest_HandleResponseHeaders(WebRequest *request) {
  // Held here: replaying a cached answer replaces the request's block.
  std::shared_ptr<std::string> block = request->response_headers;
  const std::string &headers = *block;
  if (Class_GetLogLevel(&request->log) >= 3)
    Class_Log(&request->log, 3, "Response headers [%s]:\n%s",
              Redact_Text(REDACT_URL, WebRequest_GetUrl(request)).c_str(),
              Redact_Text(REDACT_HEADERS, headers).c_str());
  WebRequest_LogHeaders(request, false);
  int32_t status = WebRequest_GetResponseCode(request);
  if (status == 0 && !request->proxy_applied.empty())
    status = WebRequest_GetConnectStatus(request);

  bool replayed = false;
  if (status != 0 && request->cache_pending) {
    if (status == 304) {
      std::shared_ptr<WebCacheItem> item = std::move(request->cache_pending);
      request->cache_pending.reset();
      request->from_cache = LoadFromItem(request, item.get());
      if (!request->from_cache) return true;
      replayed = true;
    } else if (status == 407) {
      WebCacheItem_Invalidate(request->cache_pending.get());
    } else {
      if (request->cache_pending->committed.load()) {
        // A revalidated document changed: the stored one is shared with
        // other requests, so the new answer fills a fresh item instead.
        WebCacheItem_Invalidate(request->cache_pending.get());
        WebCacheLookup lookup = WebCacheStore_Lookup(request->cache_store, request->url.c_str());
        request->cache_pending.reset();
        if (!lookup.wait) request->cache_pending = std::move(lookup.item);
      }
      if (request->cache_pending) {
        WebCacheItem_ClearData(request->cache_pending.get());
        WebCacheItem_SetResponseHeaders(request->cache_pending.get(), headers);
      }
    }
  }

  curl_off_t announced = -1;
  if (request->is_file_url ||
      curl_easy_getinfo(request->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK)
    announced = -1;
  if (announced == -1) {
    int64_t parsed = -1;
    std::string_view value = FindHeaderValue(headers, "Content-Length");
    if (!value.empty() && ParseDecimal(value, &parsed)) announced = parsed;
  }
  // After a replay the length is the stored answer's, not the 304's.
  if (!replayed) request->content_length = announced;

  if (!request->from_cache && !request->is_file_url && !request->is_local)
    WebRequest_RecordXCache(request);

  if (!CallResponseCallback(request, status)) return false;

  if (!WebRequest_CheckRange(request, status, headers)) {
    WebRequest_SetError(request, status == 200 ? WEBGET_ERROR_RANGE_NOT_SUPPORTED
                                               : WEBGET_ERROR_BAD_BYTE_RANGE,
                        0);
    return false;
  }
  if (request->output_file != nullptr && (status == 200 || status == 206)) {
    if (!WebRequest_ApplyOutputHeaders(request, status)) return false;
    // An empty answer never reaches the writer; its file is made here.
    if (request->content_length == 0) {
      int64_t written = 0;
      WebRequestAsyncFile_Write(request->output_file, nullptr, 0, &written);
    }
  }
  return true;
}

bool WebRequest_CheckRange(WebRequest *request, int32_t status, std::string_view block) {
  if (status == 416) return false;
  if (status != 200 && status != 206) return true;
  if (!WebRequest_HasRange(request)) return true;
  if (status == 206) {
    if (request->output_file != nullptr) WebRequest_SetOutputPartial(request, true);
    std::string_view value = FindHeaderValue(block, "Content-Range");
    int64_t start = 0, end = 0;
    if (!WebGet_ParseContentRangeHeader(value.data(), static_cast<int32_t>(value.size()), &start,
                                        &end))
      return false;
    return start == request->range_start &&
           ((request->range_end == 0 && !request->range_closed) || end == request->range_end);
  }
  // A whole answer to a range request passes only when it is exactly the
  // range; an open range never is.
  if (request->range_end <= 0 && !request->range_closed) return false;
  return request->range_end - request->range_start + 1 == request->content_length;
}

// ---- file:// answers -------------------------------------------------------------------

bool WebRequest_PerformFileRequest(WebRequest *request, std::string_view line) {
  int32_t status = 200;
  WebRequest_SetStatusCode(request, status);
  const std::string &url = request->url;
  const char *path_start = nullptr;
  if (!Url_FindPath(url.c_str(), &path_start) || strlen(path_start) < 2) {
    Class_Print(&request->log, "Invalid file URL (%s)", url.c_str());
    return false;
  }
  char path[1024];
  if (!Url_Decode(path_start, path, sizeof(path)) ||
      !Path_NormalizeEx(path, sizeof(path), PATH_REMOVE_TRAILING)) {
    Class_Print(&request->log, "Invalid file URL (%s)", url.c_str());
    return false;
  }
  int64_t size = 0;
  std::string_view name, value;
  if (WebGet_SplitHeaderLine(line, &name, &value)) ParseDecimal(value, &size);
  bool ranged = WebRequest_HasRange(request);
  if (ranged) status = size < request->range_start ? 416 : 206;
  WebRequest_SetStatusCode(request, status);

  char status_line[320];
  snprintf(status_line, sizeof(status_line), "HTTP/1.1 %d %s", status,
           WebGet_GetStatusText(status));
  SetStatusLine(request, status_line);
  const MimeType &mime = Mime_GetTypeForPath(path);
  std::string &block = request->header_line;
  block = status_line;
  block += "\r\nServer: FileSystem\r\nConnection: Close\r\nContent-Type: ";
  block += mime.type;
  block += "/";
  block += mime.subtype;
  block += kLineEnd;
  if (status != 206) {
    block.append(line);
  } else {
    int64_t last = size - 1;
    if (request->range_end > 0) last = std::min(request->range_end, size - 1);
    int64_t part = request->range_end > 0 ? last - request->range_start + 1
                                          : size - request->range_start;
    char range[160];
    snprintf(range, sizeof(range), "Content-Range: bytes %lld-%lld/%lld\r\nContent-Length: %lld\r\n",
             static_cast<long long>(request->range_start), static_cast<long long>(last),
             static_cast<long long>(size), static_cast<long long>(part));
    block += range;
  }
  return true;
}

// ---- The response cache -------------------------------------------------------------------


WebRequestCacheCheck WebRequest_CheckCache(WebRequest *request) {
  request->from_cache = false;
  request->cache_state = WebRequestCacheState();
  request->cache_state_filled = false;
  request->cache_after = WebRequestCacheState();
  // Answers to file targets and to byte ranges are not whole documents of
  // the URL: they are neither kept nor answered from the cache.
  if (request->is_file_url || request->cache_store == nullptr || request->output_file != nullptr ||
      request->range_start != 0 || request->range_end != 0 || request->cache_pending)
    return {false, false};
  if (!request->cache_lookup || !request->cache_lookup->valid.load()) {
    WebCacheLookup lookup = WebCacheStore_Lookup(request->cache_store, request->url.c_str());
    request->cache_lookup = lookup.item;
    if (lookup.wait) return {true, true};
  } else if (!request->cache_lookup->committed.load()) {
    return {true, true}; // another request still fills it
  }
  std::shared_ptr<WebCacheItem> item = std::move(request->cache_lookup);
  request->cache_lookup.reset();
  bool get_or_head =
      request->method == WEBREQUEST_METHOD_GET || request->method == WEBREQUEST_METHOD_HEAD;
  if (item->mode == WEBCACHE_MODE_NO_STORE) {
    request->cache_pending = std::move(item);
    return {false, false};
  }
  if (get_or_head) {
    FillCacheState(request, item);
    if (item->committed.load()) {
      if (item->mode == WEBCACHE_MODE_NO_CACHE) {
        // The transfer is set up after this check; prepare first so the
        // condition is not cleared by it.
        if (request->prepared || WebRequest_Prepare(request, nullptr) == 0) {
          if (item->commit_time >= 0) {
            curl_easy_setopt(request->handle, CURLOPT_TIMEVALUE_LARGE,
                             static_cast<curl_off_t>(item->commit_time));
            curl_easy_setopt(request->handle, CURLOPT_TIMECONDITION, long{CURL_TIMECOND_IFMODSINCE});
          }
        }
      } else {
        request->from_cache = LoadFromItem(request, item.get());
      }
    }
  }
  if (!request->from_cache) {
    // Only a GET answer is the document of the URL; for other methods the
    // fresh item is given up so that no request waits for it.
    if (request->method == WEBREQUEST_METHOD_GET || item->committed.load())
      request->cache_pending = std::move(item);
    else
      WebCacheItem_Invalidate(item.get());
  }
  return {request->from_cache, false};
}

bool WebRequest_LoadFromCache(WebRequest *request, const uint8_t *data, size_t length) {
  std::string_view raw(reinterpret_cast<const char *>(data), length);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    Class_Print(&request->log, "Wrong data cached [%s]", request->url.c_str());
    return false;
  }
  int32_t status = 0;
  WebGet_ParseStatusCode(raw.data(), static_cast<int32_t>(end), &status);
  WebRequest_SetStatusCode(request, status);
  std::string head(raw.substr(0, end + 2));
  // The header function cannot take the status line from the transfer's
  // HTTP version here: no transfer ran.
  request->header_line.clear();
  SetStatusLine(request, head);
  if (WebRequest_OnHeaderData(head.data(), 1, head.size(), request) != head.size()) return true;
  char empty[] = "\r\n";
  if (WebRequest_OnHeaderData(empty, 1, 2, request) != 2) return true;
  std::string_view body = raw.substr(end + 4);
  if (!body.empty()) WebRequest_FeedBody(request, body.data(), static_cast<int64_t>(body.size()));
  return true;
}

void WebRequest_FinishCache(WebRequest *request) {
  std::shared_ptr<WebCacheItem> item = std::move(request->cache_pending);
  request->cache_pending.reset();
  if (!item) return;
  void *user = nullptr;
  void *function = nullptr;
  // A body handed to a data callback never reaches memory: the item would
  // hold the header block alone.
  if (request->error.load() != 0 || !item->valid.load() ||
      Callback_Get(&request->data_callback, &user, &function)) {
    WebCacheItem_Invalidate(item.get());
    return;
  }
  if (!item->committed.load()) {
    const uint8_t *data = nullptr;
    int64_t length = 0;
    if (WebRequest_GetBody(request, &data, &length) && length > 0)
      WebCacheItem_AppendData(item.get(), data, static_cast<size_t>(length));
    // Under the key it was looked up with; the library's effective URL may
    // be spelled differently.
    WebCacheItem_Commit(item, request->url.c_str());
  }
  // The network log reports the item as this request left it.
  if (item->valid.load() && item->committed.load() && item->mode != WEBCACHE_MODE_NO_STORE)
    WebRequest_InitHarCacheInfo(&request->cache_after, item);
}

void WebRequest_InitHarCacheInfo(WebRequestCacheState *record,
                                 const std::shared_ptr<WebCacheItem> &item) {
  WebRequestCacheState state;
  bool committed = item->committed.load();
  state.hit_count = committed ? static_cast<int32_t>(item->hit_count.load()) : -1;
  state.commit_time = committed ? item->commit_time : 0;
  state.expires = committed && item->commit_time > 0
                      ? item->commit_time + static_cast<double>(item->max_age)
                      : 0;
  double last_hit = item->last_hit.load();
  state.last_hit = last_hit > 0 ? last_hit : -1.0;
  state.etag = std::string(WebCacheItem_GetETag(item.get()));
  state.item = item;
  *record = std::move(state);
}

void WebRequest_AbandonCache(WebRequest *request) {
  // An item this request was filling is given up, so that requests waiting
  // for it look the URL up again.
  if (request->cache_pending && !request->cache_pending->committed.load())
    WebCacheItem_Invalidate(request->cache_pending.get());
  request->cache_pending.reset();
}

// ---- Redirects ---------------------------------------------------------------------------

bool WebRequest_IsRedirectStatus(WebRequest *request) {
  switch (WebRequest_GetStatus(request)) {
  case 301:
  case 302:
  case 303:
  case 307: return true;
  default: return false;
  }
}

namespace {

// A server may move a request to another web address, never onto another
// kind of resource (a file:// target would read a local file on its behalf).
// Relative targets keep the request's own scheme.
bool IsWebRedirectTarget(std::string_view target) {
  size_t colon = target.find(':');
  if (colon == std::string_view::npos || target.substr(0, colon).find_first_of("/?#") !=
                                             std::string_view::npos)
    return true;
  std::string_view scheme = target.substr(0, colon);
  return scheme.size() == 4 ? StartsWithNoCase(scheme, "http")
                            : scheme.size() == 5 && StartsWithNoCase(scheme, "https");
}

} // namespace

bool WebRequest_FollowRedirect(WebRequest *request) {
  if (!WebRequest_IsRedirectStatus(request)) return false;
  std::string target = WebRequest_GetRedirectUrl(request);
  if (target.empty()) target = std::string(FindHeaderValue(ResponseHeaders(request), "Location"));
  if (target.empty()) return false;
  if (!IsWebRedirectTarget(target)) {
    Class_Print(&request->log, "Redirect refused [%s]", target.c_str());
    WebRequest_SetError(request, WEBGET_ERROR_NETWORK, CURLE_UNSUPPORTED_PROTOCOL);
    return false;
  }
  if (request->redirect_count >= WEBREQUEST_REDIRECT_LIMIT) {
    Class_Print(&request->log, "Redirect limit reached [%d > %d]", request->redirect_count + 1,
                WEBREQUEST_REDIRECT_LIMIT);
    WebRequest_SetError(request, WEBGET_ERROR_REDIRECT_LIMIT, 0);
    return false;
  }
  request->redirect_count++;
  WebRequest_FinishCache(request);
  int32_t status = WebRequest_GetStatus(request);
  if (status != 307) curl_easy_setopt(request->handle, CURLOPT_HTTPGET, 1L);

  std::string old_url = WebRequest_GetUrl(request);
  curl_easy_setopt(request->handle, CURLOPT_URL, target.c_str());
  if (!Url_IsSameDomain(old_url.c_str(), target.c_str())) {
    // Credentials meant for one site are not handed to another.
    WebRequest_SetHeader(request, "Authorization", nullptr, true);
    WebRequest_SetHeader(request, "X-API-Key", nullptr, true);
  }
  WebRequest_AssignUrl(request, target.c_str());
  char cookies[WEBREQUEST_COOKIE_HEADER_SIZE];
  WebRequest_CookieGetOutput(request, cookies, sizeof(cookies));
  curl_easy_setopt(request->handle, CURLOPT_COOKIE, cookies[0] != '\0' ? cookies : nullptr);
  request->request_headers = std::make_shared<std::string>();
  request->response_headers = std::make_shared<std::string>();
  request->header_line.clear();
  ClearBody(request);
  request->status_line.clear();
  request->status_override = 0;
  request->body_received = 0;
  request->cache_pending.reset();
  return true;
}

// ---- Progress and certificates -------------------------------------------------------------

int WebRequest_OnProgress(void *user, int64_t /*download_total*/, int64_t /*downloaded*/,
                          int64_t /*upload_total*/, int64_t /*uploaded*/) {
  WebRequest *request = static_cast<WebRequest *>(user);
  WebPool_NoteTransferActive(request);
  if (request->is_file_url) return 0;
  if (!request->is_local) WebRequest_ApplySpeedLimits(request);
  int32_t active = 0;
  if (request->output_file != nullptr && WebPool_GetActiveTransfersFor(request, &active))
    WebRequest_CheckFileQueue(request, active);
  // The server was checked in the handshake (WebRequest_OnSslContext).
  return 0;
}

namespace {

// The chain check itself must not be switched off with file and library
// authentication: the scope makes the stores answer on this thread.
struct MandatoryCheck {
  MandatoryCheck() { CertStore_BeginMandatoryCheck(); }
  ~MandatoryCheck() { CertStore_EndMandatoryCheck(); }
  MandatoryCheck(const MandatoryCheck &) = delete;
  MandatoryCheck &operator=(const MandatoryCheck &) = delete;
};

bool RefuseChain(WebRequest *request, const char *text) {
  Class_Print(&request->log, "%s", text);
  WebRequest_SetError(request, WEBGET_ERROR_CONNECT, 1);
  return false;
}

bool OnPeerChain(void *user, const uint8_t *const *ders, const int32_t *lengths, int32_t count) {
  return WebRequest_GetCertificates(static_cast<WebRequest *>(user), ders, lengths, count);
}

// Every certificate the server sent must be valid now: an expired
// intermediate is as unusable as an expired leaf.
bool DatesValid(WebRequest *request, X509Chain *chain) {
  double now = Time_GetUnixSeconds();
  for (X509ChainEntry *entry = chain->first; entry != nullptr; entry = entry->next) {
    X509 *cert = entry->cert;
    if (!X509_ParseFields(cert, X509_FIELD_VALIDITY) || now < cert->not_before ||
        now > cert->not_after) {
      Class_Log(&request->log, 3, "Certificate not valid now [%.0f..%.0f]", cert->not_before,
                cert->not_after);
      return false;
    }
  }
  return true;
}

} // namespace

int WebRequest_OnSslContext(CURL *, void *ssl_context, void *user) {
  WebRequest *request = static_cast<WebRequest *>(user);
  if (PlatformTls_SetPeerVerifier(ssl_context, &OnPeerChain, request)) return CURLE_OK;
  // Without our check the connection must not go on at all.
  RefuseChain(request, "Unable to install the server certificate check");
  return CURLE_ABORTED_BY_CALLBACK;
}

bool WebRequest_GetCertificates(WebRequest *request, const uint8_t *const *ders,
                                const int32_t *lengths, int32_t count) {
  KVT_CHECK_POINTER(request);
  // Each connection is checked in its own handshake; a verified request that
  // opens a new connection (another host after a redirect) is checked again.
  request->certificate_verified = false;
  if (count <= 0 || ders == nullptr || lengths == nullptr)
    return RefuseChain(request, "Certificate data is missing");
  if (count > WEBREQUEST_CHAIN_MAX) {
    Class_Log(&request->log, 3, "Server sent %d certificates", count);
    return RefuseChain(request, "Failed to verify certificate chain");
  }
  X509Chain *chain = X509Chain_Create();
  bool passed = true;
  for (int32_t i = 0; i < count && passed; i++)
    passed = WebRequest_VerifyCertificate(request, chain, i == count - 1, ders[i], lengths[i]);
  X509Chain_Release(&chain);
  request->certificate_verified = passed;
  if (!passed) WebRequest_SetError(request, WEBGET_ERROR_CONNECT, 1);
  return passed;
}

bool WebRequest_VerifyCertificate(WebRequest *request, X509Chain *chain, bool last,
                                  const uint8_t *der, int32_t length) {
  X509 *cert = X509_Create();
  bool built = der != nullptr && length > 0 && length <= WEBREQUEST_CERTIFICATE_MAX &&
               X509_SetDer(cert, der, length);
  for (int32_t field = 0; built && field < X509_FIELD_COUNT; field++)
    built = X509_ParseFields(cert, field);
  if (!built) {
    X509_Release(&cert);
    Class_Print(&request->log, "Failed to build certificate");
    return false;
  }
  X509Chain_PushBack(chain, &cert);
  if (!last) return true;

  // The host is matched on the leaf only: its key is the one the handshake
  // proved. A later certificate naming the host proves nothing.
  char host[256];
  X509 *leaf = chain->first->cert;
  if (!Url_GetHostWithoutPort(WebRequest_GetUrl(request), host, sizeof(host)) ||
      !X509_MatchHost(leaf, host)) {
    Class_Print(&request->log, "Failed to validate host [%s]", host);
    return false;
  }
  if (!DatesValid(request, chain)) {
    Class_Print(&request->log, "Failed to verify certificate chain");
    return false;
  }
  CurlShare *share = CurlShare_Get();
  bool rejected = false;
  if (share->verified != nullptr &&
      CertStoreThumbprint_IsTrusted(share->verified, leaf, false, &rejected)) {
    share->cache_hits++;
    Class_Log(&request->log, 3, "Server certificate verified before");
    return true;
  }
  CertStore *store = nullptr;
  bool trusted = false;
  if (WebGet_GetServerCertStore(&store) && store != nullptr) {
    MandatoryCheck mandatory;
    share->chain_walks++;
    trusted = X509Chain_Verify(chain, leaf, store);
  }
  if (trusted) {
    if (share->verified != nullptr) CertStoreThumbprint_AddVerified(share->verified, leaf);
  } else {
    Class_Print(&request->log, "Failed to verify certificate chain");
    X509Chain_LogCertificates(chain);
  }
  WebGet_ReleaseServerCertStore(&store);
  return trusted;
}

// ---- CDN statistics ---------------------------------------------------------------------------

void WebRequest_SetXCacheRecorder(WebRequestXCacheRecorder recorder) {
  g_xcache_recorder.store(recorder);
}

void WebRequest_RecordXCache(WebRequest *request) {
  WebRequestXCacheRecorder recorder = g_xcache_recorder.load();
  if (recorder == nullptr) return;
  char host[256];
  // Host and port (the scheme's default when none is written): two servers
  // of one name on different ports are two caches.
  if (!Url_GetHostWithPort(WebRequest_GetUrl(request), host, sizeof(host))) return;
  recorder(host, request->response_headers->c_str());
}

// ---- Content-Range ---------------------------------------------------------------------------

bool WebGet_ParseContentRangeHeader(const char *text, int32_t length, int64_t *start,
                                    int64_t *end) {
  KVT_CHECK_POINTER(start);
  KVT_CHECK_POINTER(end);
  *start = 0;
  *end = 0;
  if (text == nullptr || length <= 0) return false;
  int64_t total = -1;
  int64_t first = 0, last = 0;
  if (!WebGet_ParseContentRange(std::string_view(text, static_cast<size_t>(length)), &first, &last,
                                &total))
    return false;
  *start = first;
  *end = last;
  return last >= first;
}
