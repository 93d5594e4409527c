// Notification end points, the connecting side: one libcurl transfer per
// peer over the peer's pipe, whose chunked body is deciphered and read as a
// sequence of JSON messages, each fired in this process.
#include <curl/curl.h>

#include <cctype>
#include <cstring>

#include "core/linux/clock.h"
#include "core/linux/platform-pipe.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/streamview.h"
#include "workflow/notificationep-internal.h"

namespace {

// A message longer than this is no notification: the transfer is dropped
// rather than let a peer fill memory with one endless value.
constexpr int64_t kMessageLimit = NOTIFICATIONEP_OUTPUT_LIMIT;
// The limit counts the whole host, prefix included, so a host of 65 characters is turned down.
constexpr size_t kHostLimit = 64;

// One permitted pair; the two halves belong together and are matched as a unit.
struct Allowed {
  const char *type;
  const char *notification;
};

// What an elevated end point takes from its peer: requests the user may
// make of work that runs elevated, and the answers to its challenges.
const Allowed kRestrictedAllowed[] = {
    {"Task", "Pause"},
    {"Task", "Resume"},
    {"WebGet", "RedirectChanged"},
    {"Workflow", "Cancel"},
    {"WorkflowRun", "Start"},
    {"WorkflowApp", "RemoteLimit"},
    {"WorkflowApp", "LocalLimit"},
    {"Challenge", "Response"},
    {"Repository", "ChallengeResponse"},
};

// Both names must match the same entry, ignoring case: "Task" with "Cancel" is refused although
// each word occurs somewhere in the table.
bool IsAllowedRestricted(const char *type, const char *notification) {
  for (const Allowed &entry : kRestrictedAllowed)
    if (String_EqualsIgnoreCase(entry.type, type) &&
        String_EqualsIgnoreCase(entry.notification, notification))
      return true;
  return false;
}

// The pipe name of an end-point URL's host: "kvtep-" and a plain name; the
// rest of the URL is its path. False for any other URL.
bool SplitUrl(const char *url, std::string *host, std::string *last_segment) {
  static const char kScheme[] = "http://";
  if (url == nullptr || strncasecmp(url, kScheme, sizeof(kScheme) - 1) != 0) return false;
  const char *start = url + sizeof(kScheme) - 1;
  const char *slash = strchr(start, '/');
  if (slash == nullptr) return false;
  std::string name(start, static_cast<size_t>(slash - start));
  size_t prefix = strlen(NOTIFICATIONEP_HOST_PREFIX);
  // The host becomes part of a file name, so something must follow the prefix and ".." is refused.
  // A slash cannot occur in it, because the name was cut at the first one.
  if (name.size() <= prefix || name.size() > kHostLimit ||
      strncasecmp(name.c_str(), NOTIFICATIONEP_HOST_PREFIX, prefix) != 0 ||
      name.find("..") != std::string::npos)
    return false;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  *host = name;
  *last_segment = strrchr(url, '/') + 1;
  // The last segment may still be empty here: a URL ending in "/" passes with "", and a path
  // "/a/b" yields "b". Rejecting an empty id is left to the caller.
  return true;
}

// ---- Transfer callbacks ------------------------------------------------------------

// The transfer's socket, made here so that the peer check below knows it.
curl_socket_t OpenSocket(void *user, curlsocktype, curl_sockaddr *address) {
  EndPointPeer *peer = static_cast<EndPointPeer *>(user);
  // The descriptor is kept in the peer because CheckServer receives no socket from libcurl. A
  // failed creation leaves a negative value there, which CheckServer would also refuse.
  peer->socket = PlatformPipe_CreateSocket(address->family, address->socktype, address->protocol);
  return peer->socket < 0 ? CURL_SOCKET_BAD : peer->socket;
}

// Once connected, before the request leaves: the pipe's server must be one
// the pipe layer trusts (this user, root, or an elevated process's user).
int CheckServer(void *user, char *, char *, int, int) {
  EndPointPeer *peer = static_cast<EndPointPeer *>(user);
  if (peer->socket >= 0 && PlatformPipe_IsPeerTrusted(peer->socket)) return CURL_PREREQFUNC_OK;
  // Aborting at this point ends the transfer with an error, so neither our id nor our URL has been
  // sent to the refused server. EndPoint_ProcessPeers then removes the peer.
  Class_Print(&peer->owner->log, "Refused pipe server - %s", peer->url.c_str());
  return CURL_PREREQFUNC_ABORT;
}

// Accepts a whole decimal number from 1 to 0x7fffffff; on false, *pid keeps its former value.
bool ParseProcessId(const char *text, uint32_t *pid) {
  char *end = nullptr;
  // strtoul by itself would skip leading blanks and take a sign, turning "-1" into a huge number,
  // so the first character has to be a digit.
  if (!isdigit(static_cast<unsigned char>(text[0]))) return false;
  // strtoul reports overflow through errno and does not clear it on success; a stale value would
  // make a good number look bad.
  errno = 0;
  unsigned long value = strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value == 0 || value > 0x7fffffffUL) return false;
  *pid = static_cast<uint32_t>(value);
  return true;
}

// Takes the two headers that matter to a peer. The server's EndPoint-PID line has to come before
// its EndPoint-ID line, because the process id is put to use at the moment the id arrives.
void OnPeerHeader(EndPointPeer *peer, const std::string &name, const char *value) {
  NotificationEndPoint *ep = peer->owner;
  if (String_EqualsIgnoreCase(name.c_str(), "EndPoint-PID")) {
    // The exchange of process ids runs one way: OnResponse sends the header when its end point is
    // not a worker, and a worker reads it here.
    if (!ep->is_worker) return;
    if (!ParseProcessId(value, &peer->peer_pid))
      Class_Print(&ep->log, "Ignored invalid EndPoint-PID - %s", peer->url.c_str());
  } else if (String_EqualsIgnoreCase(name.c_str(), "EndPoint-ID") && peer->status == 200) {
    // A filled peer_id is also the sign by which OnBody knows that the body may be read; an id
    // under another status, such as 403, leaves it empty.
    String_Copy(peer->peer_id, value, sizeof(peer->peer_id));
    if (peer->peer_pid != 0) NotificationEndPoint_AllowProcess(ep, peer->peer_pid);
    peer->incoming_up = true;
    peer->deadline = Time_GetMonotonicSeconds() + EndPoint_SilenceSeconds();
    NotificationEndPoint_SetConnectionState(ep, peer->peer_id, NOTIFICATIONEP_INCOMING, true);
    // The reader and its byte count start afresh together, so that the size limit measures the
    // first message alone.
    Json_Reset(peer->json);
    peer->message_bytes = 0;
  }
}

// libcurl hands over one header line per call, without a terminating zero, hence the copy into a
// string. Returning a number other than the length given makes libcurl end the transfer.
size_t OnHeader(char *data, size_t size, size_t count, void *user) {
  EndPointPeer *peer = static_cast<EndPointPeer *>(user);
  size_t length = size * count;
  std::string line(data, length);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.size() > static_cast<size_t>(NOTIFICATIONEP_HEADER_LIMIT)) {
    Class_Print(&peer->owner->log, "Header line too long, closing - %s", peer->url.c_str());
    peer->failed = true;
    return 0;
  }
  // For "HTTP/1.1 200 OK" the text after the first space is "200 OK", from which atoi takes 200.
  // Without a space, the code libcurl has parsed is used instead.
  if (line.compare(0, 5, "HTTP/") == 0) {
    long status = 0;
    curl_easy_getinfo(peer->easy, CURLINFO_RESPONSE_CODE, &status);
    const char *space = strchr(line.c_str(), ' ');
    peer->status = space != nullptr ? atoi(space + 1) : static_cast<int32_t>(status);
    return length;
  }
  size_t colon = line.find(':');
  // The blank line that closes the headers ends up here too, since it has no colon.
  if (colon == std::string::npos) return length;
  std::string name = line.substr(0, colon);
  size_t begin = line.find_first_not_of(" \t", colon + 1);
  std::string value = begin == std::string::npos ? std::string() : line.substr(begin);
  OnPeerHeader(peer, name, value.c_str());
  return length;
}

// Checks one finished message and fires it locally. A message that is refused here is dropped on
// its own; the transfer goes on with the next one.
void DeliverMessage(EndPointPeer *peer) {
  NotificationEndPoint *ep = peer->owner;
  Dictionary *object = Dictionary_Unwrap(peer->message);
  const char *type = nullptr;
  const char *notification = nullptr;
  const char *sender = nullptr;
  bool complete = object != nullptr;
  // The getter stands before "&& complete" so that it runs even after an earlier failure; the log
  // line below can then show whichever fields were present.
  complete = Dictionary_GetString(object, "type", &type) && complete;
  complete = Dictionary_GetString(object, "notification", &notification) && complete;
  complete = Dictionary_GetString(object, "sender", &sender) && complete;
  if (!complete) {
    Class_Print(&ep->log, "Invalid - %s.%s (%s)", type != nullptr ? type : "",
                notification != nullptr ? notification : "", sender != nullptr ? sender : "");
    return;
  }
  // A keep-alive just moves the silence deadline forward and is not fired here. It is tested
  // before the restricted list, which does not contain it; the other way round, an elevated end
  // point would time out its peers.
  if (String_EqualsIgnoreCase(type, "NotificationEndPoint") &&
      String_EqualsIgnoreCase(notification, "KeepAlive")) {
    peer->deadline = Time_GetMonotonicSeconds() + EndPoint_SilenceSeconds();
    return;
  }
  if (ep->restricted && !IsAllowedRestricted(type, notification)) {
    Class_Print(&ep->log, "Not allowed - %s.%s", type, notification);
    return;
  }
  // The dictionary is reused between messages, so without the clearing a message that has no
  // arguments would carry those of the one before.
  Dictionary_Clear(peer->arguments);
  Dictionary *arguments = nullptr;
  if (Dictionary_GetDictionary(object, "arguments", &arguments))
    Dictionary_Merge(peer->arguments, arguments, DICTIONARY_MERGE_OVERWRITE | DICTIONARY_MERGE_IN_ORDER);
  if (Class_GetLogLevel(&ep->log) > 0) Class_Print(&ep->log, "Incoming event - %s.%s", type, notification);
  // Set after the merge so that the peer's own value does not have the last word. PayloadSaysLocal
  // reads this mark and keeps the event from being forwarded again, which would send it back and
  // forth between the processes.
  Dictionary_SetBoolean(peer->arguments, "isRemote", true);
  NotificationCenter_FireAfterDelay(type, notification, sender, 0, peer->arguments);
}

// Deciphers the received bytes and reads as many messages from them as they
// complete; a message may end in a later call.
size_t OnBody(char *data, size_t size, size_t count, void *user) {
  EndPointPeer *peer = static_cast<EndPointPeer *>(user);
  size_t length = size * count;
  // A body that does not follow an accepted id, such as that of a 403 answer, is swallowed:
  // reporting the full length lets the transfer finish normally.
  if (peer->status != 200 || peer->peer_id[0] == '\0') return length;
  // libcurl owns the received bytes and passes them as read-only in effect, so they are deciphered
  // in a copy.
  peer->plain.assign(reinterpret_cast<uint8_t *>(data), reinterpret_cast<uint8_t *>(data) + length);
  // RC4 is a stream cipher: its position advances with the bytes processed. The body must
  // therefore pass through exactly once and in order, however it is split between calls.
  CryptSymmetric_Decrypt(peer->cipher, nullptr, 0, peer->plain.data(), static_cast<int32_t>(length));
  StreamView *view = StreamView_Create();
  size_t position = 0;
  bool ok = true;
  // With 50 bytes that hold a message of 30 and the first 20 of another, the first pass consumes
  // 30 and delivers, and the second consumes 20 and wants more. The reader keeps its state and
  // message_bytes stays at 20 for the next call.
  while (ok && position < length) {
    StreamView_SetBuffer(view, peer->plain.data() + position, static_cast<int64_t>(length - position),
                         static_cast<int64_t>(length - position));
    int32_t consumed = 0;
    bool more = Json_ReadStreamPart(peer->json, StreamView_GetStream(view), &consumed);
    // Guarantees progress: a step that reports nothing consumed would otherwise repeat on the same
    // bytes forever.
    if (consumed <= 0) consumed = 1;
    position += static_cast<size_t>(consumed);
    peer->message_bytes += consumed;
    // Checked before the "more" case, since an endless value keeps asking for more and would not
    // reach a later test.
    if (peer->message_bytes > kMessageLimit) {
      Class_Print(&peer->owner->log, "Message too large, closing - %s", peer->url.c_str());
      ok = false;
      continue;
    }
    if (more) continue;
    if (Json_GetError(peer->json) != JSON_ERROR_NONE) {
      // The stream cannot be trusted past bytes that are not a message.
      Class_Print(&peer->owner->log, "Invalid - (%s), closing - %s",
                  Json_GetErrorName(Json_GetError(peer->json)), peer->url.c_str());
      ok = false;
      continue;
    }
    DeliverMessage(peer);
    Json_Reset(peer->json);
    peer->message_bytes = 0;
  }
  StreamView_Release(&view);
  if (!ok) peer->failed = true;
  // Zero is less than the length given, so libcurl treats it as a write error and ends the
  // transfer.
  return ok ? length : 0;
}

// Prepares the request and attaches it to the peer's multi handle; the transfer itself advances
// later, in EndPoint_ProcessPeers.
bool SetUpTransfer(NotificationEndPoint *ep, EndPointPeer *peer) {
  CURL *easy = peer->easy;
  curl_easy_setopt(easy, CURLOPT_URL, peer->url.c_str());
  // The connection goes to this socket path; the host in the URL is not looked up and merely
  // appears in the request.
  curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, peer->pipe_name.c_str());
  // Proxy settings in the environment would otherwise apply, and the request would not go straight
  // to the pipe.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, peer);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, CheckServer);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, peer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, peer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, peer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (getenv("NEP_VERBOSE")) curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  char line[NOTIFICATIONEP_URL_SIZE + 32];
  snprintf(line, sizeof(line), "EndPoint-ID: %s", ep->log.instance_id);
  peer->headers = curl_slist_append(peer->headers, line);
  // Our own URL invites the other side to connect back, which gives the link its second direction.
  // Making it registers a one-time id as pending, so it is made once per peer.
  if (!peer->url_sent) {
    char own[NOTIFICATIONEP_URL_SIZE];
    if (NotificationEndPoint_MakeUrl(ep, own, sizeof(own))) {
      snprintf(line, sizeof(line), "EndPoint-URL: %s", own);
      peer->headers = curl_slist_append(peer->headers, line);
      peer->url_sent = true;
    }
  }
  // libcurl does not copy this list. It must live as long as the easy handle uses it, and is freed
  // in EndPoint_DestroyPeer.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, peer->headers);
  return curl_multi_add_handle(peer->multi, easy) == CURLM_OK;
}

// Compares the full URL, one-time id included, whereas NotificationEndPoint_AddPeer looks for
// duplicates by host.
EndPointPeer *FindPeerByUrl(NotificationEndPoint *ep, const char *url) {
  for (EndPointPeer *peer : ep->peers)
    if (String_EqualsIgnoreCase(peer->url.c_str(), url)) return peer;
  return nullptr;
}

} // namespace

// Frees the peer without touching the connection states or firing anything; callers that need this
// do it beforehand. The pointer is dead afterwards.
void EndPoint_DestroyPeer(NotificationEndPoint *ep, EndPointPeer *peer) {
  auto &peers = ep->peers;
  for (size_t i = 0; i < peers.size(); i++)
    if (peers[i] == peer) {
      peers.erase(peers.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  // The easy handle has to leave the multi handle before either is cleaned up, and the header list
  // goes after the handle that refers to it. The null tests serve a peer whose handles could not
  // be created.
  if (peer->multi != nullptr && peer->easy != nullptr) curl_multi_remove_handle(peer->multi, peer->easy);
  if (peer->easy != nullptr) curl_easy_cleanup(peer->easy);
  if (peer->multi != nullptr) curl_multi_cleanup(peer->multi);
  curl_slist_free_all(peer->headers);
  Json_Release(&peer->json);
  Dictionary_Release(&peer->message);
  Dictionary_Release(&peer->arguments);
  CryptSymmetric_Release(&peer->cipher);
  delete peer;
}

// Starts reading from the end point named by the URL. True means that the host is known, whether
// it was added now or before.
bool NotificationEndPoint_AddPeer(NotificationEndPoint *ep, const char *url) {
  if (ep == nullptr) return false;
  std::string host;
  std::string id;
  if (!SplitUrl(url, &host, &id) || id.empty() || id.size() >= NOTIFICATIONEP_ID_SIZE) {
    Class_Print(&ep->log, "Refused endpoint URL - %s", url != nullptr ? url : "");
    return false;
  }
  // A known host ends the mutual introduction: A connects to B, B connects back and offers its own
  // URL, and A finds B's host already among its peers instead of connecting once more.
  for (EndPointPeer *peer : ep->peers) {
    std::string other_host;
    std::string other_id;
    if (SplitUrl(peer->url.c_str(), &other_host, &other_id) &&
        String_EqualsIgnoreCase(other_host.c_str(), host.c_str()))
      return true;
  }
  char prefix[PLATFORM_PIPE_NAME_SIZE];
  if (!Platform_GetPipePrefix(prefix, sizeof(prefix))) return false;
  EndPointPeer *peer = new EndPointPeer();
  peer->class_id = ENDPOINTPEER_CLASS_ID;
  peer->url = url;
  peer->pipe_name = std::string(prefix) + host;
  peer->owner = ep;
  peer->message = Dictionary_Create();
  peer->arguments = Dictionary_Create();
  peer->json = Json_Create();
  Json_SetDictionary(peer->json, peer->message);
  peer->cipher = CryptSymmetric_Create();
  CryptSymmetric_SetInterface(peer->cipher, &Rc4_Interface);
  // The one-time id in the path is also the key: the server sets the same bytes as its encrypt key
  // in OnResponse.
  CryptSymmetric_SetDecryptKey(peer->cipher, reinterpret_cast<const uint8_t *>(id.data()),
                               static_cast<int32_t>(id.size()), nullptr, 0);
  peer->deadline = Time_GetMonotonicSeconds() + EndPoint_SilenceSeconds();
  // With a multi handle of its own, a peer has ended exactly when its handle reports no running
  // transfer.
  peer->multi = curl_multi_init();
  peer->easy = curl_easy_init();
  ep->peers.push_back(peer);
  Class_Print(&ep->log, "Added endpoint - %s - %s", url, id.c_str());
  if (peer->multi == nullptr || peer->easy == nullptr || !SetUpTransfer(ep, peer)) {
    Class_Print(&ep->log, "Unable to start transfer - %s", url);
    EndPoint_DestroyPeer(ep, peer);
    return false;
  }
  return true;
}

bool NotificationEndPoint_RemovePeer(NotificationEndPoint *ep, const char *url) {
  if (ep == nullptr || url == nullptr) return true;
  EndPointPeer *peer = FindPeerByUrl(ep, url);
  if (peer == nullptr) return true;
  Class_Print(&ep->log, "Removed endpoint - %s", peer->url.c_str());
  // Erased directly, so no "Disconnected" is fired from here; EndPoint_ProcessPeers reports a lost
  // link before it calls this.
  if (peer->peer_id[0] != '\0') ep->states.erase(peer->peer_id);
  EndPoint_DestroyPeer(ep, peer);
  return true;
}

void EndPoint_ProcessPeers(NotificationEndPoint *ep) {
  for (size_t i = 0; i < ep->peers.size(); i++) {
    EndPointPeer *peer = ep->peers[i];
    int running = 0;
    // Runs the callbacks above, as far as the socket allows without waiting.
    curl_multi_perform(peer->multi, &running);
    if (running != 0) continue;
    int left = 0;
    CURLMsg *message = curl_multi_info_read(peer->multi, &left);
    CURLcode result = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result
                                                                          : CURLE_OK;
    Class_Print(&ep->log, "Transfer ended - %s [%d: %s]", peer->url.c_str(), static_cast<int>(result),
                curl_easy_strerror(result));
    // The flag is cleared first and the loss reported while peer_id is still there, since the
    // removal below deletes the peer.
    if (peer->incoming_up) {
      peer->incoming_up = false;
      NotificationEndPoint_SetConnectionState(ep, peer->peer_id, NOTIFICATIONEP_INCOMING, false);
    }
    // A copy, because the peer that holds the string is deleted during the call.
    std::string url = peer->url;
    NotificationEndPoint_RemovePeer(ep, url.c_str());
    // The removal has shifted the list under the index; the remaining peers get their turn at the
    // next call.
    return;
  }
}
