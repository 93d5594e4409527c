// Notification end points (see workflow/notificationep.h): the end point, its
// connection states and the serving side. The connecting side (peers) is in
// workflow/notificationep-peer.cpp.
#include "workflow/notificationep.h"

#include <algorithm>
#include <cstring>

#include "core/asyncsocket.h"
#include "core/linux/clock.h"
#include "core/linux/platform-pipe.h"
#include "core/linux/platform-socket.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/str.h"
#include "workflow/endpointfilter.h"
#include "workflow/notificationep-internal.h"
#include "workflow/workflowapp.h"

namespace {

// A nominal address for pipe clients, which have none of their own; what tells them apart is the
// port number assigned by the filter.
const uint8_t kLoopback[4] = {127, 0, 0, 1};

// keepalive_ms is the pause between two signs of life we send, silence_ms how long a peer may be
// quiet. The second has to be the longer one, or healthy links would time out between two
// keep-alives.
struct Timing {
  int32_t keepalive_ms = NOTIFICATIONEP_KEEPALIVE_MS;
  int32_t silence_ms = NOTIFICATIONEP_SILENCE_MS;
};
// Shared by the end points of the process, not kept per end point.
Timing g_timing;

// ---- Channels (one per accepted request) -------------------------------------------

EndPointChannel *Channel_Create(NotificationEndPoint *ep, WebServerConnection *connection) {
  // The cipher has no key yet: that is the one-time id, known once OnResponse has accepted the
  // request. The JSON writer is bound to the channel's message dictionary, which
  // EndPoint_OnForward refills for each event.
  EndPointChannel *channel = new EndPointChannel();
  channel->class_id = ENDPOINTCHANNEL_CLASS_ID;
  channel->server = &ep->server;
  channel->connection = connection;
  channel->cipher = CryptSymmetric_Create();
  CryptSymmetric_SetInterface(channel->cipher, &Rc4_Interface);
  channel->message = Dictionary_Create();
  channel->json = Json_Create();
  Json_SetCompact(channel->json, true);
  Json_SetDictionary(channel->json, channel->message);
  channel->owner = ep;
  return channel;
}

// May be called repeatedly; the observing flag makes later calls do nothing. The arguments must be
// the same as at registration in OnResponse, so that the right observer is found.
void Channel_StopForwarding(EndPointChannel *channel) {
  if (!channel->observing) return;
  NotificationCenter_RemoveInstanceObserver(nullptr, nullptr, nullptr, channel,
                                            EndPoint_OnForward);
  channel->observing = false;
}

// A link lost in one direction is lost: the peer's channels stop at once, so
// that nothing counts as connected through them while their sockets wind
// down, and the connections end when the server next serves them.
void Channel_DropPeer(NotificationEndPoint *ep, const char *peer_id) {
  // Collected first and handled afterwards, because erasing from the set while walking it would
  // invalidate the loop's iterator.
  std::vector<EndPointChannel *> dropped;
  for (EndPointChannel *channel : ep->channels)
    if (strcmp(channel->peer_id, peer_id) == 0) dropped.push_back(channel);
  for (EndPointChannel *channel : dropped) {
    ep->channels.erase(channel);
    Channel_StopForwarding(channel);
    // With the flag down, OnClose will not report the same loss a second time. The channel object
    // stays allocated until then, as the connection still points to it.
    channel->outgoing_up = false;
    channel->overflowed = true; // nothing more is written
    WebServer_FinishResponse(channel->server, channel->connection);
  }
}

// The observer goes first, since it holds a bare pointer to the channel. Taking the channel out of
// the end point's set is up to the caller.
void Channel_Release(EndPointChannel *channel) {
  Channel_StopForwarding(channel);
  Json_Release(&channel->json);
  Dictionary_Release(&channel->message);
  CryptSymmetric_Release(&channel->cipher);
  delete channel;
}

// The unsent bytes of a channel; the front moves forward as bytes leave and
// the kept bytes move down only once the sent part outweighs them, so that a
// long backlog is not copied for every message sent.
void Channel_Consume(EndPointChannel *channel, size_t count) {
  // The count must not exceed the pending bytes; head stays at or below the buffer's size, on
  // which Channel_Pending relies.
  channel->head += count;
  if (channel->head >= channel->buffer.size()) {
    channel->buffer.clear();
    channel->head = 0;
  } else if (channel->head >= 65536 && channel->head * 2 >= channel->buffer.size()) {
    // With 100000 bytes stored and head at 70000, the sent part is at least 65536 and at least
    // half, so the remaining 30000 move down. With 200000 stored and the same head, nothing moves
    // yet.
    channel->buffer.erase(channel->buffer.begin(),
                          channel->buffer.begin() + static_cast<ptrdiff_t>(channel->head));
    channel->head = 0;
  }
}

size_t Channel_Pending(const EndPointChannel *channel) {
  return channel->buffer.size() - channel->head;
}

// ---- Server handlers -------------------------------------------------------------

bool OnOpen(WebServer *, void *user, WebServerConnection *connection) {
  // The channel belongs to its connection, as the connection's user data, until OnClose releases
  // it. It joins the end point's set later, once the request is accepted.
  NotificationEndPoint *ep = static_cast<NotificationEndPoint *>(user);
  WebServer_SetUserData(&ep->server, connection, Channel_Create(ep, connection));
  return true;
}

EndPointChannel *ChannelOf(NotificationEndPoint *ep, WebServerConnection *connection) {
  return static_cast<EndPointChannel *>(WebServer_GetUserData(&ep->server, connection));
}

void OnRequestHeader(WebServer *, void *user, WebServerConnection *connection) {
  NotificationEndPoint *ep = static_cast<NotificationEndPoint *>(user);
  EndPointChannel *channel = ChannelOf(ep, connection);
  if (channel == nullptr) return;
  const char *id = nullptr;
  // The id is what the client calls itself. Without the header it stays empty, and
  // NotificationEndPoint_SetConnectionState ignores an empty id.
  if (WebServer_FindRequestHeader(&ep->server, connection, "EndPoint-ID", &id))
    String_Copy(channel->peer_id, id, sizeof(channel->peer_id));
}

// A header line of ours longer than the wire allows is refused whole rather
// than cut.
bool HeaderFits(NotificationEndPoint *ep, WebServerConnection *connection, const char *name) {
  // A missing header is no obstacle here.
  const char *value = nullptr;
  if (!WebServer_FindRequestHeader(&ep->server, connection, name, &value)) return true;
  // The 2 stands for the colon and blank: "EndPoint-ID" with a value of 32 characters makes a line
  // of 11 + 2 + 32 = 45.
  if (strlen(name) + 2 + strlen(value) <= static_cast<size_t>(NOTIFICATIONEP_HEADER_LIMIT))
    return true;
  Class_Print(&ep->log, "Refused request - header line too long (%s)", name);
  return false;
}

// The request path names a pending one-time id; anything else is refused.
bool TakePendingId(NotificationEndPoint *ep, WebServerConnection *connection, char *id,
                   int32_t size) {
  if (!String_EqualsIgnoreCase(WebServer_GetRequestMethod(&ep->server, connection), "GET"))
    return false;
  const char *path = WebServer_GetRequestPath(&ep->server, connection);
  if (path[0] == '/') path++;
  // String_Copy's result is compared with the buffer size to detect a path that does not fit; a
  // cut id is refused instead of being looked up.
  if (String_Copy(id, path, size) >= size || id[0] == '\0') return false;
  if (!Dictionary_HasKey(ep->pending, id)) return false;
  // Spent on first use: a second request with the same id finds nothing pending and gets 403.
  Dictionary_Remove(ep->pending, id);
  return true;
}

// Accepts or refuses a request, and on acceptance turns its connection into an endless chunked
// response that EndPoint_OnForward fills.
bool OnResponse(WebServer *, void *user, WebServerConnection *connection) {
  NotificationEndPoint *ep = static_cast<NotificationEndPoint *>(user);
  EndPointChannel *channel = ChannelOf(ep, connection);
  char id[NOTIFICATIONEP_ID_SIZE];
  // The order matters: the header checks run before the id is taken, so a request refused for a
  // long header leaves its one-time id unspent.
  if (channel == nullptr || !HeaderFits(ep, connection, "EndPoint-ID") ||
      !HeaderFits(ep, connection, "EndPoint-URL") ||
      !TakePendingId(ep, connection, id, sizeof(id))) {
    WebServer_SetResponse(&ep->server, connection, 403, 0);
    return false;
  }
  // Set once per channel and before the observer is added, as the first forwarded event already
  // needs the key. The peer derives the same key from the last segment of the URL.
  CryptSymmetric_SetEncryptKey(channel->cipher, reinterpret_cast<const uint8_t *>(id),
                               static_cast<int32_t>(strlen(id)), nullptr, 0);
  // A length of -1 goes with the chunked encoding below: the body has no known end, and
  // EndPoint_OnForward writes the chunk framing into the buffer itself.
  WebServer_SetResponse(&ep->server, connection, 200, -1);
  WebServer_SetResponseHeader(&ep->server, connection, "Content-Type", "%s",
                              "application/octet-stream");
  WebServer_SetResponseHeader(&ep->server, connection, "Transfer-Encoding", "%s", "chunked");
  // Set ahead of EndPoint-ID, since the peer uses the process id as soon as the id line reaches
  // it; in the reverse order the process would not be allowed.
  if (!ep->is_worker)
    WebServer_SetResponseHeader(&ep->server, connection, "EndPoint-PID", "%u",
                                static_cast<unsigned>(Platform_GetProcessId()));
  WebServer_SetResponseHeader(&ep->server, connection, "EndPoint-ID", "%s", ep->log.instance_id);
  NotificationCenter_AddInstanceObserver(nullptr, nullptr, nullptr, channel, EndPoint_OnForward);
  channel->observing = true;
  ep->channels.insert(channel);
  channel->outgoing_up = true;
  NotificationEndPoint_SetConnectionState(ep, channel->peer_id, NOTIFICATIONEP_OUTGOING, true);
  // Only a peer that named a live one-time id is connected back to.
  const char *url = nullptr;
  // Connecting back is a consequence, not a condition: if the URL is refused, the response already
  // set up still stands.
  if (WebServer_FindRequestHeader(&ep->server, connection, "EndPoint-URL", &url))
    NotificationEndPoint_AddPeer(ep, url);
  return true;
}

// Called when the connection can take more. Returning false gives the connection up; true with
// nothing written just means that no event is waiting.
bool OnResponseBody(WebServer *, void *user, WebServerConnection *connection, int32_t free_bytes) {
  NotificationEndPoint *ep = static_cast<NotificationEndPoint *>(user);
  EndPointChannel *channel = ChannelOf(ep, connection);
  if (channel == nullptr || channel->overflowed) return false;
  // A negative amount of free space is treated as none, because converting it to size_t would give
  // an enormous number.
  size_t count = std::min(Channel_Pending(channel), static_cast<size_t>(std::max(free_bytes, 0)));
  if (count == 0) return true;
  int32_t written = 0;
  if (!WebServer_WriteResponse(&ep->server, connection, channel->buffer.data() + channel->head,
                               static_cast<int32_t>(count), &written))
    return false;
  // The server may take less than offered, so just the bytes written are dropped. A cut in the
  // middle of a chunk does no harm, as the rest follows in order.
  Channel_Consume(channel, static_cast<size_t>(written));
  return true;
}

void OnClose(WebServer *, void *user, WebServerConnection *connection) {
  NotificationEndPoint *ep = static_cast<NotificationEndPoint *>(user);
  // The filter's entry goes first, even for a connection without a channel, since the entry was
  // made when the pipe client was accepted.
  ConnectionFilter *filter = WebServer_GetFilter(&ep->server);
  if (filter != nullptr)
    EndPointFilter_RemovePipePeer(static_cast<EndPointFilter *>(filter),
                                  WebServer_GetRemotePort(&ep->server, connection));
  EndPointChannel *channel = ChannelOf(ep, connection);
  if (channel == nullptr) return;
  WebServer_SetUserData(&ep->server, connection, nullptr);
  ep->channels.erase(channel);
  bool was_up = channel->outgoing_up;
  char peer_id[NOTIFICATIONEP_ID_SIZE];
  // The id is needed after the channel that holds it has been freed.
  String_Copy(peer_id, channel->peer_id, sizeof(peer_id));
  Channel_Release(channel);
  // Reported last, when the channel is out of the set and gone, because this call may walk the
  // channels to drop others of the same peer. A channel that was dropped or overflowed has its
  // flag down and stays silent.
  if (was_up) NotificationEndPoint_SetConnectionState(ep, peer_id, NOTIFICATIONEP_OUTGOING, false);
}

// ---- The pipe ----------------------------------------------------------------------

// Hands every waiting client of the pipe to the web server as a connection.
// The filter learns the client's credentials and names the port number the
// connection carries, by which its admission call finds them.
void AcceptClients(NotificationEndPoint *ep) {
  EndPointFilter *filter = static_cast<EndPointFilter *>(WebServer_GetFilter(&ep->server));
  for (;;) {
    PlatformPipe *client = nullptr;
    if (ep->pipe == nullptr || filter == nullptr || !PlatformPipe_Accept(ep->pipe, &client)) return;
    // Deleting the pipe client gives up its own handle; the duplicate keeps the connection open
    // for the socket made below.
    int32_t fd = PlatformSocket_Duplicate(PlatformPipe_GetHandle(client));
    PlatformPipe_Delete(&client);
    int32_t port = 0;
    AsyncSocket *socket = nullptr;
    // The entry has to exist before the connection is added, as admission looks it up by this
    // port.
    if (fd >= 0 && EndPointFilter_AddPipePeer(filter, fd, &port)) {
      socket = AsyncSocket_CreateConnected(fd, kLoopback, port);
      // Takes the entry back, since without a connection there will be no OnClose to remove it.
      if (socket == nullptr) EndPointFilter_RemovePipePeer(filter, port);
    }
    if (socket == nullptr) {
      // No socket took the descriptor over, so it is closed here. The loop then goes on, as one
      // failing client should not keep the others waiting.
      if (fd >= 0) PlatformSocket_Close(fd);
      Class_Print(&ep->log, "Unable to serve pipe client [%u]",
                  static_cast<unsigned>(Platform_GetLastError()));
      continue;
    }
    WebServer_AddConnection(&ep->server, socket);
    AsyncSocket_Release(&socket);
  }
}

// Runs on our own KeepAlive and fires the next one, so the notification acts as a timer. The
// channels observe the same event and forward it, which is how a peer learns that we are alive and
// extends its deadline in DeliverMessage.
bool OnKeepAlive(void *user, const char *, const char *, const char *, Dictionary *) {
  NotificationEndPoint *ep = static_cast<NotificationEndPoint *>(user);
  // Returning before the next one is fired lets the chain end once the end point has stopped.
  if (!NotificationEndPoint_IsListening(ep)) return true;
  NotificationCenter_FireAfterDelay("NotificationEndPoint", "KeepAlive", ep->log.instance_id,
                                    g_timing.keepalive_ms, nullptr);
  double now = Time_GetMonotonicSeconds();
  for (EndPointPeer *peer : ep->peers) {
    // Just links that are up can time out; one already down was reported before.
    if (peer->deadline >= now || !peer->incoming_up) continue;
    Class_Print(&ep->log, "Connection Changed - %s - %s - %s", peer->peer_id, "Incoming",
                "Timeout");
    // Cleared before the report so that the next round does not announce the same timeout again.
    peer->incoming_up = false;
    NotificationEndPoint_SetConnectionState(ep, peer->peer_id, NOTIFICATIONEP_INCOMING, false);
  }
  return true;
}

// A new filter (the server runs on this thread: no locking) that already
// knows the processes allowed before the server started.
void InstallFilter(NotificationEndPoint *ep) {
  // A filter does not outlive its start, while allowed_pids does; replaying the set carries
  // earlier permissions over to a new filter.
  EndPointFilter *filter = EndPointFilter_Init(false);
  for (uint32_t pid : ep->allowed_pids) EndPointFilter_AllowProcess(filter, pid);
  ConnectionFilter *base = filter;
  WebServer_SetFilter(&ep->server, &base);
}

} // namespace

// ---- Shared with the peer side -----------------------------------------------------------

double EndPoint_SilenceSeconds() { return g_timing.silence_ms / 1000.0; }

// ---- Interface -------------------------------------------------------------------------

NotificationEndPoint *NotificationEndPoint_Create() {
  NotificationEndPoint *ep = new NotificationEndPoint();
  Class_InitLogHeader(&ep->log, "NotificationEndPoint", nullptr);
  // Generated early because the pipe name, the URLs and the sender of our notifications are built
  // from it.
  String_GenerateId(ep->log.instance_id, sizeof(ep->log.instance_id), false);
  WebServer_Construct(&ep->server, &ep->log);
  ep->is_worker = WorkflowApp_IsWorker();
  ep->pending = Dictionary_Create();
  // One-time ids differ by case, so "aB" must not be accepted for "ab"; host names, by contrast,
  // are compared without case.
  Dictionary_SetCaseSensitive(ep->pending, true);
  // An elevated end point fires just the listed requests of its peers; see DeliverMessage.
  ep->restricted = Platform_IsElevated();
  // Connections come from AcceptClients, which takes them from the pipe and adds them to the
  // server.
  WebServer_SetExternalListener(&ep->server, true);
  WebServer_SetKeepAlive(&ep->server, true);
  WebServer_SetOpenHandler(&ep->server, ep, OnOpen);
  WebServer_SetRequestHeaderHandler(&ep->server, ep, OnRequestHeader);
  WebServer_SetResponseHandler(&ep->server, ep, OnResponse);
  WebServer_SetResponseBodyHandler(&ep->server, ep, OnResponseBody);
  WebServer_SetCloseHandler(&ep->server, ep, OnClose);
  char prefix[PLATFORM_PIPE_NAME_SIZE];
  // A name that does not fit stays empty: Start then fails rather than serve another name.
  if (Platform_GetPipePrefix(prefix, sizeof(prefix))) {
    // Must be built just as NotificationEndPoint_AddPeer builds it, from the pipe prefix and the
    // URL's host, or the URLs we hand out would lead nowhere.
    std::string name = std::string(prefix) + NOTIFICATIONEP_HOST_PREFIX + ep->log.instance_id;
    if (name.size() < sizeof(ep->pipe_name)) String_Copy(ep->pipe_name, name.c_str(), sizeof(ep->pipe_name));
  }
  return ep;
}

bool NotificationEndPoint_Destroy(NotificationEndPoint **end_point) {
  if (end_point == nullptr || *end_point == nullptr) return true;
  NotificationEndPoint *ep = *end_point;
  NotificationEndPoint_Stop(ep);
  NotificationEndPoint_RemoveAll(ep);
  // The handlers carry the end point as their user data. They are cleared before the server is
  // taken apart, so that it cannot call back into an end point whose members are already released.
  for (int32_t slot = 0; slot < WEBSERVER_HANDLER_COUNT; slot++)
    Callback_Set(&ep->server.handlers[slot], false, nullptr, nullptr);
  Dictionary_Release(&ep->pending);
  WebServer_Destruct(&ep->server);
  delete ep;
  *end_point = nullptr;
  return true;
}

// Opens the pipe, then serves it. A second call while the pipe is open succeeds without doing
// anything.
bool NotificationEndPoint_Start(NotificationEndPoint *ep) {
  if (ep == nullptr) return false;
  if (ep->pipe != nullptr) return true;
  if (ep->pipe_name[0] == '\0' || !PlatformPipe_Open(&ep->pipe, ep->pipe_name, 0, 0)) {
    Class_Print(&ep->log, "Unable to open pipe (%s) [%u]", ep->pipe_name,
                static_cast<unsigned>(Platform_GetLastError()));
    return false;
  }
  // Installed before the server starts, since AcceptClients returns at once without a filter and
  // needs it to register clients.
  InstallFilter(ep);
  WebServer_Start(&ep->server);
  Class_Print(&ep->log, "Listening on pipe (%s)", ep->pipe_name);
  NotificationCenter_FireAfterDelay("NotificationEndPoint", "Running", ep->log.instance_id, 0,
                                    nullptr);
  return true;
}

bool NotificationEndPoint_Stop(NotificationEndPoint *ep) {
  if (ep == nullptr) return true;
  // The pipe goes before the server so that no further client is accepted during the shutdown.
  // Peers and states are left alone; NotificationEndPoint_RemoveAll deals with them.
  PlatformPipe_Delete(&ep->pipe);
  WebServer_Shutdown(&ep->server);
  return true;
}

bool NotificationEndPoint_IsListening(NotificationEndPoint *ep) {
  return ep != nullptr && ep->pipe != nullptr && ep->server.running;
}

// Counts accepted channels, that is, the direction in which we send. A peer we merely read from
// does not make the end point connected.
bool NotificationEndPoint_IsConnected(NotificationEndPoint *ep) {
  return NotificationEndPoint_IsListening(ep) && !ep->channels.empty();
}

// Each URL carries a fresh one-time id and is good for a single request. The host part is the tail
// of our pipe name, by which the receiver finds the pipe.
bool NotificationEndPoint_MakeUrl(NotificationEndPoint *ep, char *buffer, int32_t size) {
  if (ep == nullptr || buffer == nullptr || size <= 0) return false;
  char id[NOTIFICATIONEP_ID_SIZE];
  String_GenerateId(id, sizeof(id), false);
  int written = snprintf(buffer, static_cast<size_t>(size), "http://%s%s/%s",
                         NOTIFICATIONEP_HOST_PREFIX, ep->log.instance_id, id);
  if (written < 0 || written >= size) {
    buffer[0] = '\0';
    return false;
  }
  // Registered after the URL is known to be whole; a buffer that is too small gives an empty
  // string and leaves no id pending.
  Dictionary_AddNull(ep->pending, id, nullptr);
  return true;
}

// True says that the URL had a slash and its id is no longer pending, not that it had been pending
// before.
bool NotificationEndPoint_RemovePendingUrl(NotificationEndPoint *ep, const char *url) {
  if (ep == nullptr || url == nullptr) return false;
  const char *slash = strrchr(url, '/');
  if (slash == nullptr) return false;
  Dictionary_Remove(ep->pending, slash + 1);
  return true;
}

bool NotificationEndPoint_AllowProcess(NotificationEndPoint *ep, uint32_t process_id) {
  if (ep == nullptr) return true;
  // Remembered for a filter installed later and passed on to the present one, so the call works
  // both before and after the start.
  ep->allowed_pids.insert(process_id);
  ConnectionFilter *filter = WebServer_GetFilter(&ep->server);
  if (filter != nullptr) EndPointFilter_AllowProcess(static_cast<EndPointFilter *>(filter), process_id);
  return true;
}

bool NotificationEndPoint_RemoveAll(NotificationEndPoint *ep) {
  if (ep == nullptr) return true;
  while (!ep->peers.empty()) EndPoint_DestroyPeer(ep, ep->peers.back());
  // The channels are detached, not freed: they still belong to their connections.
  std::vector<EndPointChannel *> channels(ep->channels.begin(), ep->channels.end());
  ep->channels.clear();
  for (EndPointChannel *channel : channels) Channel_StopForwarding(channel);
  ep->states.clear();
  if (ep->keepalive_observed) {
    NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "KeepAlive",
                                              ep->log.instance_id, ep, OnKeepAlive);
    ep->keepalive_observed = false;
  }
  return true;
}

// One round of work, to be called repeatedly: accept clients, serve connections, then advance the
// peers' transfers. The result is false for a null end point or for a listening one without peers.
bool NotificationEndPoint_Process(NotificationEndPoint *ep) {
  if (ep == nullptr) return false;
  AcceptClients(ep);
  WebServer_Process(&ep->server);
  if (!NotificationEndPoint_IsListening(ep)) return true;
  EndPoint_ProcessPeers(ep);
  return !ep->peers.empty();
}

// Records one direction of a peer's link and fires the consequences. When "a" gains both
// directions, "Connected" is fired; when it then loses either, "Disconnected" is fired, its state
// is erased and its channels are dropped. A link that had just one direction goes down without a
// notification.
void NotificationEndPoint_SetConnectionState(NotificationEndPoint *ep, const char *peer_id,
                                             int32_t direction, bool up) {
  if (ep == nullptr || peer_id == nullptr || peer_id[0] == '\0') return;
  // Determined before the change below, as it is the former situation that shows whether this is
  // the first link.
  bool any_before = false;
  for (const auto &entry : ep->states)
    any_before = any_before || entry.second.incoming_up || entry.second.outgoing_up;
  EndPointState &state = ep->states[peer_id];
  (direction == NOTIFICATIONEP_INCOMING ? state.incoming_up : state.outgoing_up) = up;
  // Remembers that the link was once complete, so that a later loss can be told from a link still
  // being set up.
  if (up && state.incoming_up && state.outgoing_up) state.was_connected = true;
  if (!any_before && up && !ep->keepalive_observed) {
    NotificationCenter_AddInstanceObserver("NotificationEndPoint", "KeepAlive", ep->log.instance_id,
                                           ep, OnKeepAlive);
    ep->keepalive_observed = true;
    NotificationCenter_FireAfterDelay("NotificationEndPoint", "KeepAlive", ep->log.instance_id,
                                      g_timing.keepalive_ms, nullptr);
  } else if (any_before && !up && ep->keepalive_observed) {
    NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "KeepAlive",
                                              ep->log.instance_id, ep, OnKeepAlive);
    ep->keepalive_observed = false;
  }
  Class_Print(&ep->log, "Connection Changed - %s - %s - %s", peer_id,
              direction == NOTIFICATIONEP_INCOMING ? "Incoming" : "Outgoing",
              up ? "Connected" : "Disconnected");
  if (state.incoming_up && state.outgoing_up) {
    NotificationCenter_FireAfterDelay("NotificationEndPoint", "Connected", ep->log.instance_id, 0,
                                      nullptr);
  } else if (state.was_connected) {
    NotificationCenter_FireAfterDelay("NotificationEndPoint", "Disconnected", ep->log.instance_id,
                                      0, nullptr);
    // The reference "state" is invalid from here on. Erasing it makes a peer that comes back start
    // again with neither direction up.
    ep->states.erase(peer_id);
    Channel_DropPeer(ep, peer_id);
  }
}

const char *NotificationEndPoint_GetId(NotificationEndPoint *ep) {
  return ep == nullptr ? "" : ep->log.instance_id;
}

const char *NotificationEndPoint_GetPipeName(NotificationEndPoint *ep) {
  return ep == nullptr ? "" : ep->pipe_name;
}

// Unsent bytes including the chunk framing; channels already dropped are out of the set and do not
// count.
int64_t NotificationEndPoint_GetBufferedBytes(NotificationEndPoint *ep) {
  int64_t total = 0;
  if (ep == nullptr) return 0;
  for (EndPointChannel *channel : ep->channels) total += static_cast<int64_t>(Channel_Pending(channel));
  return total;
}

// Zero or a negative value restores the default. Deadlines already set keep their time until they
// are next renewed.
void NotificationEndPoint_SetTimingForTest(int32_t keepalive_ms, int32_t silence_ms) {
  g_timing.keepalive_ms = keepalive_ms > 0 ? keepalive_ms : NOTIFICATIONEP_KEEPALIVE_MS;
  g_timing.silence_ms = silence_ms > 0 ? silence_ms : NOTIFICATIONEP_SILENCE_MS;
}

// ---- Forwarding (a channel's observer of every notification) ------------------------------

namespace {

// What a dump may show of a message: a challenge's answer not at all, other
// payloads with their secret members replaced.
std::string RedactedDump(const char *type, const char *notification, const std::string &json) {
  // These are the same two pairs that carry answers in the restricted list of the peer side; for
  // them the message text is not used at all, and a fixed line is built from the two names.
  bool challenge = (String_EqualsIgnoreCase(type, "Challenge") &&
                    String_EqualsIgnoreCase(notification, "Response")) ||
                   (String_EqualsIgnoreCase(type, "Repository") &&
                    String_EqualsIgnoreCase(notification, "ChallengeResponse"));
  if (challenge) return std::string("{\"type\":\"") + type + "\",\"notification\":\"" +
                        notification + "\",\"arguments\":\"" + kRedacted + "\"}";
  return Redact_Text(REDACT_JSON, json);
}

bool PayloadSaysLocal(Dictionary *info) {
  if (info == nullptr) return false;
  bool flag = false;
  // An event that came in from a peer carries this mark; forwarding it would return it to where it
  // came from.
  if (Dictionary_GetBoolean(info, "isRemote", &flag) && flag) return true;
  // The getter's result is tested first because flag may hold an older value. A missing canRemote
  // lets the event out; just an explicit false keeps it here.
  return Dictionary_GetBoolean(info, "canRemote", &flag) && !flag;
}

// A channel that a stalled reader let fill up is given up: its observer and
// bytes go now, the connection ends when the server next serves it.
void Channel_Overflow(EndPointChannel *channel) {
  NotificationEndPoint *ep = channel->owner;
  Class_Print(&ep->log, "Channel output over %d bytes, closing - %s", NOTIFICATIONEP_OUTPUT_LIMIT,
              channel->peer_id);
  // Raised first, so that neither EndPoint_OnForward nor OnResponseBody uses the channel from here
  // on.
  channel->overflowed = true;
  Channel_StopForwarding(channel);
  channel->buffer.clear();
  // Clearing alone would keep the capacity, and the memory would stay taken until the connection
  // closes.
  channel->buffer.shrink_to_fit();
  channel->head = 0;
  WebServer_FinishResponse(channel->server, channel->connection);
  if (channel->outgoing_up) {
    // Lowered before the report, which may drop this peer's channels, and so that OnClose does not
    // report the loss again. The channel itself remains valid, as OnClose is what frees it.
    channel->outgoing_up = false;
    NotificationEndPoint_SetConnectionState(ep, channel->peer_id, NOTIFICATIONEP_OUTGOING, false);
  }
}

} // namespace

// Turns one local notification into one enciphered chunk at the end of the channel's buffer;
// OnResponseBody sends it later. An event that is not forwarded is passed over quietly.
bool EndPoint_OnForward(void *user, const char *type, const char *notification, const char *sender,
                        Dictionary *info) {
  EndPointChannel *channel = static_cast<EndPointChannel *>(user);
  if (channel->overflowed || PayloadSaysLocal(info)) return true;
  NotificationEndPoint *ep = channel->owner;
  Dictionary_Clear(channel->message);
  Dictionary *object = nullptr;
  // The nameless entry makes the event the outermost object of the JSON text; the receiver unwraps
  // it again in DeliverMessage.
  Dictionary_AddDictionary(channel->message, nullptr, &object, nullptr);
  Dictionary_AddString(object, "id", std::to_string(channel->next_id++).c_str(), nullptr);
  Dictionary_AddString(object, "type", type, nullptr);
  Dictionary_AddString(object, "notification", notification, nullptr);
  // The receiving side rejects a message without a sender, so a missing one is replaced by a name.
  Dictionary_AddString(object, "sender", sender != nullptr ? sender : "Global", nullptr);
  if (info != nullptr) {
    Dictionary *arguments = nullptr;
    Dictionary_AddDictionary(object, "arguments", &arguments, nullptr);
    Dictionary_Merge(arguments, info, DICTIONARY_MERGE_OVERWRITE | DICTIONARY_MERGE_IN_ORDER);
    // Removed from the merged arguments, not from the dictionary of the notification, which
    // belongs to the caller.
    Dictionary_Remove(arguments, "canLocal");
  }
  int32_t length = 0;
  // The text is measured first so that the scratch buffer has the needed size before writing; it
  // is kept between events to save allocations.
  if (!Json_GetWriteLength(channel->json, &length) || length <= 0) return true;
  std::string &scratch = channel->scratch;
  scratch.resize(static_cast<size_t>(length));
  int32_t written = 0;
  if (!Json_WriteBuffer(channel->json, scratch.data(), length, &written)) return true;
  scratch.resize(static_cast<size_t>(written));
  if (Class_GetLogLevel(&ep->log) > 0)
    Class_Print(&ep->log, "Outgoing event - %s.%s %s", type, notification,
                RedactedDump(type, notification, scratch).c_str());
  // The 32 covers the chunk framing: at most 8 hexadecimal digits for a 32-bit length and two line
  // ends, 12 bytes together. Testing before enciphering means the key stream does not advance for
  // a message that is not stored.
  if (Channel_Pending(channel) + scratch.size() + 32 > static_cast<size_t>(NOTIFICATIONEP_OUTPUT_LIMIT)) {
    Channel_Overflow(channel);
    return true;
  }
  char size_line[32];
  // A message of 300 bytes gets the line "12c" and a line end, 5 bytes, then its 300 bytes and a
  // closing line end of 2: 307 in the buffer.
  int size_length = snprintf(size_line, sizeof(size_line), "%llx\r\n",
                             static_cast<unsigned long long>(written));
  std::vector<uint8_t> &buffer = channel->buffer;
  buffer.insert(buffer.end(), size_line, size_line + size_length);
  // An index and not a pointer, because the insertion below may move the buffer.
  size_t start = buffer.size();
  buffer.insert(buffer.end(), scratch.begin(), scratch.end());
  // Just the message is enciphered, in place. The framing around it stays plain, since libcurl
  // removes it on the other side before OnBody deciphers the rest; enciphering it too would break
  // both the chunks and the key stream.
  CryptSymmetric_Encrypt(channel->cipher, nullptr, 0, buffer.data() + start, written);
  buffer.push_back('\r');
  buffer.push_back('\n');
  return true;
}
