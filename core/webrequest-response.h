// The receiving half of a web request: header lines the HTTP library delivers
// become the request's response; a complete header block is judged (status,
// length, byte ranges, the owner's response callback); file:// URLs are
// answered as if a server had answered; redirects are followed by the request
// itself; the server's certificate chain is collected once the TLS handshake
// is done. All of it runs in the library's callbacks on the thread that
// drives the request's multi handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/webrequest.h"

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

// The server's certificates as the library delivered them, in its order.
struct WebRequestCertificateChain {
  std::vector<std::string> certificates; // PEM texts
};
// Collects the chain once the handshake is done; true when there is nothing
// to check yet or every certificate passed.
bool WebRequest_GetCertificates(WebRequest *request);
bool WebRequest_VerifyCertificate(WebRequest *request, WebRequestCertificateChain *chain,
                                  bool last, std::string_view text);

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
