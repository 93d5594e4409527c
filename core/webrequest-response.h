// The receiving half of a web request: header lines the HTTP library delivers
// become the request's response; a complete header block is judged (status,
// length, byte ranges, the owner's response callback); file:// URLs are
// answered as if a server had answered; redirects are followed by the request
// itself; the server's certificate chain is checked by our own code inside
// the TLS handshake. All of it runs in the library's callbacks on the thread that
// drives the request's multi handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/webrequest.h"

struct X509Chain;

enum : int32_t {
  // Redirects one request follows before it fails with 985.
  WEBREQUEST_REDIRECT_LIMIT = 4,
};

// The library's callbacks WebRequest_OnHeaderData and WebRequest_OnProgress
// are declared with the request.

// Judges a complete header block; false stops the transfer.
bool WebRequest_HandleResponseHeaders(WebRequest *request);
// Whether the answer fits the byte range asked for (true without a range).
bool WebRequest_CheckRange(WebRequest *request, int32_t status, std::string_view block);
// Answers a file:// request from the "Content-Length:" line the library
// produces for it: builds the status line and header block of a server.
bool WebRequest_PerformFileRequest(WebRequest *request, std::string_view line);

// The response cache: handled means the request was answered (or waits for
// another request's answer) without the network.
struct WebRequestCacheCheck {
  bool handled;
  bool wait;
};
WebRequestCacheCheck WebRequest_CheckCache(WebRequest *request);
// Replays a stored raw response (header block, CR LF CR LF, body) as if it
// had been received; false ("Wrong data cached [%s]") without a header end.
bool WebRequest_LoadFromCache(WebRequest *request, const uint8_t *data, size_t length);
void WebRequest_FinishCache(WebRequest *request);
// Fills a network-log cache record from an item (its state now).
void WebRequest_InitHarCacheInfo(WebRequestCacheState *record, const std::shared_ptr<WebCacheItem> &item);
// Drops the item the request fills, invalidating it when not committed.
void WebRequest_AbandonCache(WebRequest *request);

// 301, 302, 303 and 307 (not 308).
bool WebRequest_IsRedirectStatus(WebRequest *request);
// True when the request was turned toward the redirect's target and must be
// run again; false when it is not a redirect, has no target or the limit was
// reached (error 985).
bool WebRequest_FollowRedirect(WebRequest *request);

// The server check, run inside the TLS handshake before any request byte is
// written. The chain is the list of the server's certificates in the order
// they came (leaf first); it owns them and lives for one check.
enum : int32_t {
  WEBREQUEST_CHAIN_MAX = 10,                    // certificates a server may send
  WEBREQUEST_CERTIFICATE_MAX = 64 * 1024,       // bytes of one certificate
};
// The HTTP library's TLS context hook (CURLOPT_SSL_CTX_FUNCTION): installs
// the check on the connection's context; answers a CURLcode (0 to go on).
int WebRequest_OnSslContext(CURL *handle, void *ssl_context, void *user);
// True when the chain passed. A server that sent no certificate, too many or
// too large ones fails; the failure sets error 950 with extended code 1.
bool WebRequest_GetCertificates(WebRequest *request, const uint8_t *const *ders,
                                const int32_t *lengths, int32_t count);
// Parses one certificate into the chain; for the last one, checks the host on
// the leaf, every certificate's dates, then the verified cache or the chain
// against WebGet's server store.
bool WebRequest_VerifyCertificate(WebRequest *request, X509Chain *chain, bool last,
                                  const uint8_t *der, int32_t length);

// The CDN cache statistics belong to the workflow application, which
// installs its recorder here at start-up: (host and port of the effective
// URL, the scheme's default port when none is written; the response header
// block).
typedef void (*WebRequestXCacheRecorder)(const char *host, const char *response_headers);
void WebRequest_SetXCacheRecorder(WebRequestXCacheRecorder recorder);
// Hands the response to the recorder, when one is installed.
void WebRequest_RecordXCache(WebRequest *request);

// A Content-Range value ("bytes start-end/total"); true when it parses with
// end >= start.
bool WebGet_ParseContentRangeHeader(const char *text, int32_t length, int64_t *start,
                                    int64_t *end);
