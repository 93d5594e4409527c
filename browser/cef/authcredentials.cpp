// Credentials for Chromium's authentication questions (see
// browser/cef/authcredentials.h).
#include "browser/cef/authcredentials.h"

#include <map>
#include <set>
#include <memory>
#include <string>

#include "browser/cef/browserhost.h"
#include "core/challenge.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/url.h"

static const char kModule[] = "browser/cef/authcredentials";

namespace {

struct PendingQuestion {
  AuthCallback callback;
  std::string key; // filter, host and realm
};

struct AuthCredentialsGlobals {
  // Request id -> its question; made by the first request, dropped by
  // AuthCredentials_Clear.
  std::unique_ptr<std::map<std::string, PendingQuestion>> pending;
  // Questions answered with credentials. Chromium keeps what worked for a
  // realm, so the same question again means the answer was refused: the
  // broker must not replay it but ask anew.
  std::set<std::string> provided;
  std::string next_key; // the key of the question being added
};

AuthCredentialsGlobals g_auth_credentials;

void ReleaseCallback(AuthCallback *callback) {
  if (callback->release != nullptr) callback->release(callback->context);
}

} // namespace

bool AuthCredentials_Request(bool is_proxy, const char *host, int32_t port, const char *realm,
                             const AuthCallback &callback) {
  KVT_CHECK_POINTER(host);
  KVT_CHECK_POINTER(callback.provide);
  KVT_CHECK_POINTER(callback.cancel);
  // The table has no lock: every question and answer runs on the main thread.
  KVT_ASSERT(Thread_GetMainId() == 0 || Thread_GetCurrentId() == Thread_GetMainId(),
             "Must be called on the IO thread");
  char host_port[AUTHCREDENTIALS_HOST_SIZE + 16];
  String_CopyN(host_port, AUTHCREDENTIALS_HOST_SIZE, host, AUTHCREDENTIALS_HOST_SIZE - 1);
  String_AppendFormat(host_port, sizeof(host_port), ":%d", port);
  char realm_text[AUTHCREDENTIALS_REALM_SIZE];
  String_CopyN(realm_text, sizeof(realm_text), realm != nullptr ? realm : "",
               AUTHCREDENTIALS_REALM_SIZE - 1);
  Dictionary *request = Dictionary_Create();
  Dictionary_SetString(request, "filter", is_proxy ? kChallengeFilterProxy : kChallengeFilterServer);
  Dictionary_SetInt64(request, "type", is_proxy ? 1 : 0);
  Dictionary_SetString(request, "host", host_port);
  Dictionary_SetString(request, "realm", realm_text);
  std::string key = std::string(is_proxy ? kChallengeFilterProxy : kChallengeFilterServer) + "\n" +
                    host_port + "\n" + realm_text;
  if (g_auth_credentials.provided.erase(key) > 0) Challenge_MarkInvalid(request);
  g_auth_credentials.next_key = key;
  AuthCredentials_AddPending(request, callback);
  g_auth_credentials.next_key.clear();
  Dictionary_Release(&request);
  return true;
}

bool AuthCredentials_AddPending(Dictionary *request, const AuthCallback &callback) {
  KVT_CHECK_POINTER(request);
  if (!g_auth_credentials.pending)
    g_auth_credentials.pending = std::make_unique<std::map<std::string, PendingQuestion>>();
  char id[AUTHCREDENTIALS_ID_SIZE];
  String_GenerateId(id, sizeof(id), false);
  (*g_auth_credentials.pending)[id] = PendingQuestion{callback, g_auth_credentials.next_key};
  NotificationCenter_AddInstanceObserver("Challenge", "Response", id, nullptr,
                                         &AuthCredentials_OnResponse);
  return Challenge_Request(request, id);
}

bool AuthCredentials_OnResponse(void *, const char *, const char *, const char *sender,
                                Dictionary *info) {
  if (sender == nullptr) return false;
  NotificationCenter_RemoveInstanceObserver("Challenge", "Response", sender, nullptr,
                                            &AuthCredentials_OnResponse);
  return AuthCredentials_Answer(sender, info);
}

bool AuthCredentials_Answer(const char *id, Dictionary *info) {
  KVT_CHECK_POINTER(id);
  if (!g_auth_credentials.pending) return false;
  auto found = g_auth_credentials.pending->find(id);
  if (found == g_auth_credentials.pending->end()) return false;
  AuthCallback callback = found->second.callback;
  std::string key = found->second.key;
  g_auth_credentials.pending->erase(found);
  bool cancel = false;
  const char *username = nullptr;
  const char *password = nullptr;
  if (info != nullptr) {
    Dictionary_GetBoolean(info, "cancel", &cancel);
    Dictionary_GetString(info, "username", &username);
    Dictionary_GetString(info, "password", &password);
  }
  if (username == nullptr || password == nullptr) cancel = true;
  if (cancel) {
    callback.cancel(callback.context);
  } else {
    if (!key.empty()) g_auth_credentials.provided.insert(key);
    callback.provide(callback.context, username, password);
  }
  ReleaseCallback(&callback);
  return true;
}

void AuthCredentials_Clear() {
  // Taken out first: a callback may ask again, into a fresh table.
  std::unique_ptr<std::map<std::string, PendingQuestion>> pending =
      std::move(g_auth_credentials.pending);
  if (!pending) return;
  for (auto &[id, question] : *pending) {
    AuthCallback &callback = question.callback;
    NotificationCenter_RemoveInstanceObserver("Challenge", "Response", id.c_str(), nullptr,
                                              &AuthCredentials_OnResponse);
    callback.cancel(callback.context);
    ReleaseCallback(&callback);
  }
}

int32_t AuthCredentials_GetPendingCount() {
  return g_auth_credentials.pending ? static_cast<int32_t>(g_auth_credentials.pending->size()) : 0;
}

// ---- A view's host ---------------------------------------------------------------------

namespace {

struct HostQuestion {
  BrowserHost *host;
  std::string request_id;
};

void HostProvide(void *context, const char *username, const char *password) {
  auto *question = static_cast<HostQuestion *>(context);
  question->host->ops->AnswerAuth(question->host, question->request_id.c_str(),
                                  BROWSERHOST_AUTH_PROVIDE, username, password);
}

void HostCancel(void *context) {
  auto *question = static_cast<HostQuestion *>(context);
  question->host->ops->AnswerAuth(question->host, question->request_id.c_str(),
                                  BROWSERHOST_AUTH_CANCEL, nullptr, nullptr);
}

void HostRelease(void *context) { delete static_cast<HostQuestion *>(context); }

} // namespace

void AuthCredentials_OnAuthRequired(void *, BrowserHost *host, const BrowserHostAuth *auth) {
  KVT_CHECK_POINTER(host);
  KVT_CHECK_POINTER(auth);
  const char *origin = auth->origin != nullptr ? auth->origin : "";
  char name[AUTHCREDENTIALS_HOST_SIZE];
  int32_t port = Url_GetPort(origin);
  if (!Url_GetHostWithoutPort(origin, name, sizeof(name))) name[0] = '\0';
  // An IPv6 literal keeps its brackets, as a URL writes it.
  auto *question = new HostQuestion{host, auth->request_id != nullptr ? auth->request_id : ""};
  AuthCredentials_Request(auth->proxy, name, port, auth->realm,
                          AuthCallback{question, HostProvide, HostCancel, HostRelease});
}
