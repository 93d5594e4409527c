// HTTP authentication of a WebRequest: one HttpAuth per side (server 401,
// proxy 407) remembers the host, the schemes offered, the realm and the
// credentials last applied. The question goes to the challenge broker with
// the object's instance id as sender; the answer restarts the request with
// the strongest scheme the peer offered. The transfer library does the
// exchange itself; this module only chooses the scheme and hands it the
// user name and password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/core-class.h"

struct WebRequest;

enum : uint32_t {
  HTTPAUTH_FLAG_PROXY = 0x1000,
  HTTPAUTH_FLAG_BASIC = 0x2000,
  HTTPAUTH_FLAG_DIGEST = 0x4000,
  HTTPAUTH_FLAG_NTLM = 0x8000,
  HTTPAUTH_FLAG_NEGOTIATE = 0x10000,
};

enum : int32_t {
  HTTPAUTH_REALM_SIZE = 512,
  HTTPAUTH_HOST_SIZE = 256,
};

struct HttpAuth {
  // First, so that the instance registry finds the object by it.
  char instance_id[CLASS_INSTANCE_ID_SIZE] = {};
  WebRequest *request = nullptr; // the owner
  uint32_t flags = 0;
  int32_t method = 0;
  std::string host;
  std::string realm;
  std::string username;
  std::string password;
};

void HttpAuth_Construct(HttpAuth *auth, bool proxy);
void HttpAuth_Destruct(HttpAuth *auth);
void HttpAuth_SetProxy(HttpAuth *auth, bool proxy);
// Another host (ASCII case ignored) resets first.
void HttpAuth_SetHost(HttpAuth *auth, const char *host);
// Clears method, host, realm and password; user name and schemes stay.
void HttpAuth_Reset(HttpAuth *auth);
void HttpAuth_ClearPassword(HttpAuth *auth);
void HttpAuth_SetCredentials(HttpAuth *auth, const char *username, const char *password);
const char *HttpAuth_GetHeaderName(uint32_t flags);
// Reads the first challenge header of the block and asks the broker: 0 when
// asked, 981 without a challenge header, 982 for a scheme this side cannot
// answer or a realm that does not fit.
int32_t HttpAuth_Parse(HttpAuth *auth, std::string_view block);
// Fires the broker's request with the credentials last applied.
void HttpAuth_Request(HttpAuth *auth);
// Tells the broker that the cached answer for this host, realm and side failed.
bool HttpAuth_MarkInvalid(HttpAuth *auth);

// ---- The request's side ----------------------------------------------------------

// Selects (making it when missing) the object of the side of status and
// points it at the URL (407: the current proxy) and the request's method.
bool WebRequest_PrepareAuthChallenge(WebRequest *request, int32_t status);
// The object that must ask after a finished transfer, or NULL. A 407 while
// proxies are not allowed sets error 972 instead.
HttpAuth *WebRequest_GetAuthChallenge(WebRequest *request);
// Applies credentials for the side of the last status with the strongest
// scheme the peer offered; false for any other status.
bool WebRequest_SetCredentials(WebRequest *request, const char *username, const char *password);
// Releases both objects (on the request's deletion).
void WebRequest_ReleaseAuth(WebRequest *request);
// Clears both objects' passwords (on every reset).
void WebRequest_ClearAuthPasswords(WebRequest *request);
// Resets both objects (on a URL change).
void WebRequest_ResetAuth(WebRequest *request);

// The library's scheme bits reduced to the strongest one: Digest-IE, NTLM
// through winbind are never chosen, Negotiate only when it is all there is
// (it answers with a Kerberos ticket, not with a typed password).
unsigned long HttpAuth_ChooseScheme(unsigned long available);
