// Credentials for Chromium's authentication questions. When a server or a
// proxy asks a view for credentials (the debugging protocol's
// Fetch.authRequired), the question becomes a ("Challenge", "Request") of
// the program's challenge broker, so whoever answers the program's own
// challenges (the skin's prompt) answers Chromium's too; the matching
// ("Challenge", "Response") is handed back through the engine's answer slot.
//
// Main thread only: it stands in for Chromium's IO thread here.
#pragma once

#include <cstdint>

struct BrowserHost;
struct BrowserHostAuth;
struct Dictionary;

// How one question is answered. The module calls exactly one of provide or
// cancel, then release; release alone when the module never answers.
struct AuthCallback {
  void *context;
  void (*provide)(void *context, const char *username, const char *password);
  void (*cancel)(void *context);
  void (*release)(void *context); // may be NULL
};

enum : int32_t {
  AUTHCREDENTIALS_ID_SIZE = 36,
  AUTHCREDENTIALS_HOST_SIZE = 256, // the host text before ":port"
  AUTHCREDENTIALS_REALM_SIZE = 120,
};

// Asks the broker: "filter" "webgetproxy" / "webgetserver", "type" 1 / 0,
// "host" "<host>:<port>", "realm" (empty when NULL). Keeps callback until the
// answer or AuthCredentials_Clear. True: the caller waits for the callback.
bool AuthCredentials_Request(bool is_proxy, const char *host, int32_t port, const char *realm,
                             const AuthCallback &callback);
// Stores callback under a new id, observes the answer and sends request.
bool AuthCredentials_AddPending(Dictionary *request, const AuthCallback &callback);
// The ("Challenge", "Response") observer registered per request id.
bool AuthCredentials_OnResponse(void *user, const char *type, const char *notification,
                                const char *sender, Dictionary *info);
// Answers one pending request from info ("cancel", "username", "password");
// an unknown id (already answered or cleared) does nothing.
bool AuthCredentials_Answer(const char *id, Dictionary *info);
// Cancels every pending request (of every view) and forgets them.
void AuthCredentials_Clear();
// Questions waiting for an answer.
int32_t AuthCredentials_GetPendingCount();

// The owner's OnAuthRequired slot (context unused): asks the broker for the
// challenging origin's "host:port" and answers the host when it replies.
// The host must outlive the question: its owner calls AuthCredentials_Clear
// before it releases the host.
void AuthCredentials_OnAuthRequired(void *context, BrowserHost *host, const BrowserHostAuth *auth);
