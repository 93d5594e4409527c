// HTTP authentication objects and the request's side of a 401 or 407.
#include "core/httpauth.h"

#include <curl/curl.h>

#include <cstring>
#include <vector>

#include "core/challenge.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "core/url.h"
#include "core/webget.h"
#include "core/webrequest.h"

static const char kModule[] = "core/httpauth";

// ---- The object ---------------------------------------------------------------------

void HttpAuth_Construct(HttpAuth *auth, bool proxy) {
  KVT_CHECK_POINTER(auth);
  Class_GenerateInstanceId(auth->instance_id);
  auth->flags = proxy ? uint32_t{HTTPAUTH_FLAG_PROXY} : 0u;
  Class_TrackInstance(auth);
}

void HttpAuth_Destruct(HttpAuth *auth) {
  KVT_CHECK_POINTER(auth);
  Class_UntrackInstance(auth);
  auth->password.assign(auth->password.size(), '\0');
}

void HttpAuth_SetProxy(HttpAuth *auth, bool proxy) {
  KVT_CHECK_POINTER(auth);
  if (proxy) auth->flags |= HTTPAUTH_FLAG_PROXY;
  else auth->flags &= ~static_cast<uint32_t>(HTTPAUTH_FLAG_PROXY);
}

void HttpAuth_Reset(HttpAuth *auth) {
  KVT_CHECK_POINTER(auth);
  auth->method = 0;
  auth->host.clear();
  auth->realm.clear();
  HttpAuth_ClearPassword(auth);
}

void HttpAuth_SetHost(HttpAuth *auth, const char *host) {
  KVT_CHECK_POINTER(auth);
  KVT_CHECK_POINTER(host);
  if (!String_EqualsIgnoreCase(auth->host.c_str(), host)) HttpAuth_Reset(auth);
  auth->host = host;
}

void HttpAuth_ClearPassword(HttpAuth *auth) {
  KVT_CHECK_POINTER(auth);
  auth->password.assign(auth->password.size(), '\0');
  auth->password.clear();
}

void HttpAuth_SetCredentials(HttpAuth *auth, const char *username, const char *password) {
  KVT_CHECK_POINTER(auth);
  auth->username = username != nullptr ? username : "";
  HttpAuth_ClearPassword(auth);
  auth->password = password != nullptr ? password : "";
}

const char *HttpAuth_GetHeaderName(uint32_t flags) {
  return (flags & HTTPAUTH_FLAG_PROXY) != 0 ? "Proxy-Authenticate" : "WWW-Authenticate";
}

namespace {

struct HttpAuthScheme {
  const char *name;
  uint32_t flag;
  size_t realm_offset; // 0: the scheme carries no realm
};

const HttpAuthScheme kSchemes[] = {
    {"Basic", HTTPAUTH_FLAG_BASIC, 6},
    {"Digest", HTTPAUTH_FLAG_DIGEST, 7},
    {"NTLM", HTTPAUTH_FLAG_NTLM, 0},
    {"Negotiate", HTTPAUTH_FLAG_NEGOTIATE, 0},
};

bool HttpAuth_IsProxy(const HttpAuth *auth) { return (auth->flags & HTTPAUTH_FLAG_PROXY) != 0; }

} // namespace

int32_t HttpAuth_Parse(HttpAuth *auth, std::string_view block) {
  KVT_CHECK_POINTER(auth);
  std::string_view value;
  if (!WebGet_FindHeader(&block, HttpAuth_GetHeaderName(auth->flags), &value))
    return WEBGET_ERROR_AUTH_HEADER_NOT_FOUND;
  const HttpAuthScheme *scheme = nullptr;
  for (const HttpAuthScheme &candidate : kSchemes) {
    size_t length = std::strlen(candidate.name);
    if (value.size() >= length &&
        String_EqualsNIgnoreCase(value.data(), candidate.name, static_cast<int32_t>(length))) {
      scheme = &candidate;
      break;
    }
  }
  if (scheme == nullptr) return WEBGET_ERROR_AUTH_NOT_SUPPORTED;
  auth->flags |= scheme->flag;
  auth->realm.clear();
  if (scheme->realm_offset != 0) {
    std::string_view rest = value.substr(std::min(value.size(), scheme->realm_offset));
    // Read into more room than a realm may take: a realm cut to fit would key
    // another stored credential, so an over-long one is refused instead.
    std::vector<char> realm(WEBREQUEST_HEADER_SIZE);
    if (WebGet_HeaderValueExtractParameter(rest, "realm", realm.data(),
                                           static_cast<int32_t>(realm.size()))) {
      size_t length = std::strlen(realm.data());
      if (length >= HTTPAUTH_REALM_SIZE || length + 1 >= realm.size())
        return WEBGET_ERROR_AUTH_NOT_SUPPORTED;
      auth->realm = realm.data();
    }
  }
  HttpAuth_Request(auth);
  return 0;
}

void HttpAuth_Request(HttpAuth *auth) {
  KVT_CHECK_POINTER(auth);
  bool proxy = HttpAuth_IsProxy(auth);
  Dictionary *request = Dictionary_Create();
  Dictionary_SetString(request, "filter", proxy ? kChallengeFilterProxy : kChallengeFilterServer);
  Dictionary_SetInt64(request, "type", proxy ? 1 : 0);
  Dictionary_SetString(request, "host", auth->host.c_str());
  Dictionary_SetString(request, "realm", auth->realm.c_str());
  Dictionary_SetString(request, "username", auth->username.c_str());
  Dictionary_SetString(request, "password", auth->password.c_str());
  Challenge_Request(request, auth->instance_id);
  Dictionary_Release(&request);
}

bool HttpAuth_MarkInvalid(HttpAuth *auth) {
  KVT_CHECK_POINTER(auth);
  bool proxy = HttpAuth_IsProxy(auth);
  Dictionary *request = Dictionary_Create();
  Dictionary_SetString(request, "filter", proxy ? kChallengeFilterProxy : kChallengeFilterServer);
  Dictionary_SetInt64(request, "type", proxy ? 1 : 0);
  Dictionary_SetString(request, "host", auth->host.c_str());
  Dictionary_SetString(request, "realm", auth->realm.c_str());
  bool found = Challenge_MarkInvalid(request);
  Dictionary_Release(&request);
  return found;
}

// ---- The request's side -------------------------------------------------------------

static HttpAuth *WebRequest_NewAuth(WebRequest *request, bool proxy) {
  auto *auth = new HttpAuth();
  HttpAuth_Construct(auth, proxy);
  auth->request = request;
  return auth;
}

bool WebRequest_PrepareAuthChallenge(WebRequest *request, int32_t status) {
  KVT_CHECK_POINTER(request);
  bool proxy = status == 407;
  HttpAuth **slot = proxy ? &request->proxy_auth : &request->server_auth;
  if (*slot == nullptr) *slot = WebRequest_NewAuth(request, proxy);
  const char *url = proxy ? request->proxy.c_str() : WebRequest_GetUrl(request);
  char host[HTTPAUTH_HOST_SIZE] = {};
  Url_GetHost(url, host, sizeof(host));
  HttpAuth_SetHost(*slot, host);
  (*slot)->method = WebRequest_GetMethod(request);
  return true;
}

// The status the last transfer answered with: the response code, or the
// proxy's answer to CONNECT when there was no response.
static int32_t WebRequest_AuthStatus(WebRequest *request) {
  int32_t status = WebRequest_GetStatus(request);
  if (status == 0) status = WebRequest_GetConnectStatus(request);
  return status;
}

HttpAuth *WebRequest_GetAuthChallenge(WebRequest *request) {
  KVT_CHECK_POINTER(request);
  int32_t error = request->error.load();
  // A proxy that refuses a CONNECT with 407 ends the transfer as a receive
  // failure.
  if (error != 0 && !(error == WEBGET_ERROR_NETWORK && request->error_ex.load() == CURLE_RECV_ERROR))
    return nullptr;
  int32_t status = WebRequest_AuthStatus(request);
  if (status == 401) {
    WebRequest_PrepareAuthChallenge(request, 401);
    return request->server_auth;
  }
  if (status != 407) return nullptr;
  if (!request->allow_proxy) {
    request->error = WEBGET_ERROR_AUTH_REQUEST_CANCEL;
    return nullptr;
  }
  WebRequest_PrepareAuthChallenge(request, 407);
  return request->proxy_auth;
}

unsigned long HttpAuth_ChooseScheme(unsigned long available) {
  // Only the schemes a typed user name and password can answer; the
  // strongest first.
  unsigned long usable = available & (CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM |
                                      CURLAUTH_NEGOTIATE);
  if (usable != CURLAUTH_NEGOTIATE) usable &= ~static_cast<unsigned long>(CURLAUTH_NEGOTIATE);
  for (unsigned long scheme : {CURLAUTH_NTLM, CURLAUTH_NEGOTIATE, CURLAUTH_DIGEST, CURLAUTH_BASIC})
    if ((usable & scheme) != 0) return scheme;
  return 0;
}

bool WebRequest_SetCredentials(WebRequest *request, const char *username, const char *password) {
  KVT_CHECK_POINTER(request);
  int32_t status = WebRequest_AuthStatus(request);
  bool proxy = status == 407;
  if (status != 401 && !proxy) return false;
  long available = 0;
  curl_easy_getinfo(request->handle, proxy ? CURLINFO_PROXYAUTH_AVAIL : CURLINFO_HTTPAUTH_AVAIL,
                    &available);
  unsigned long scheme = HttpAuth_ChooseScheme(static_cast<unsigned long>(available));
  if (scheme == 0) scheme = CURLAUTH_BASIC;
  CURL *handle = request->handle;
  curl_easy_setopt(handle, proxy ? CURLOPT_PROXYAUTH : CURLOPT_HTTPAUTH, scheme);
  curl_easy_setopt(handle, proxy ? CURLOPT_PROXYUSERNAME : CURLOPT_USERNAME,
                   username != nullptr ? username : "");
  curl_easy_setopt(handle, proxy ? CURLOPT_PROXYPASSWORD : CURLOPT_PASSWORD,
                   password != nullptr ? password : "");
  return true;
}

void WebRequest_ReleaseAuth(WebRequest *request) {
  for (HttpAuth **slot : {&request->server_auth, &request->proxy_auth}) {
    if (*slot == nullptr) continue;
    HttpAuth_Destruct(*slot);
    delete *slot;
    *slot = nullptr;
  }
}

void WebRequest_ClearAuthPasswords(WebRequest *request) {
  for (HttpAuth *auth : {request->server_auth, request->proxy_auth})
    if (auth != nullptr) HttpAuth_ClearPassword(auth);
}

void WebRequest_ResetAuth(WebRequest *request) {
  for (HttpAuth *auth : {request->server_auth, request->proxy_auth})
    if (auth != nullptr) HttpAuth_Reset(auth);
}
