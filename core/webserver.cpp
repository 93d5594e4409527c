// The embedded web server: listener, ports, service step and set-up (see
// core/webserver.h). The connections' phase machine is in
// core/webserver-connection.cpp.
#include "core/webserver.h"

#include <algorithm>
#include <cstring>

#include "core/asyncsocket.h"
#include "core/connectionfilter.h"
#include "core/core.h"
#include "core/date.h"
#include "core/eventqueue.h"
#include "core/linux/clock.h"
#include "core/linux/critsection.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/webserver-internal.h"

// Keeps a TCP port open and a list of live connections, and drives both from one owner thread.
// WebServer_Start records that thread and arms the accept callback; each WebServer_ServiceStep
// then opens the port when due and services the list. Accepted sockets may arrive on other
// threads, so they are put on the list under connection_lock and the work is posted to the owner
// as an event. Changes to the port or bind address just close the listener, and a later step opens
// it again with the new values. WebServer_Stop undoes the start, and WebServer_Destruct frees what
// is left.
static const char kModule[] = "core/webserver";

namespace {

struct StatusText {
  int32_t status;
  const char *text;
};

// The server's own wording of the phrases, in table order.
const StatusText kStatusTexts[] = {
    {0, ""},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Authorization Required"},
    {403, "Forbidden"},
    {404, "Object Not Found"},
    {416, "Requested Range Not Satisfiable"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {509, "Bandwidth Limit Exceeded"},
};

const uint8_t kLoopback[4] = {127, 0, 0, 1};

// Holds the connection lock for a scope, so that early returns leave it too. Copying is ruled out
// because a second destructor would leave the lock twice. It guards the connection list, the
// filter and the look-up that goes with it.
class ConnectionLock {
public:
  explicit ConnectionLock(WebServer *server) : lock_(server->connection_lock) {
    CriticalSection_Enter(lock_, kModule, __LINE__);
  }
  ~ConnectionLock() { CriticalSection_Leave(lock_, kModule, __LINE__); }
  ConnectionLock(const ConnectionLock &) = delete;
  ConnectionLock &operator=(const ConnectionLock &) = delete;

private:
  CriticalSection *lock_;
};

// The slot stores a plain pointer, so the function's type is lost here. Whoever calls a slot must
// cast back to exactly the type its setter took, as CallListenHandler does; a new setter must keep
// slot and type paired.
template <typename F> void SetHandler(WebServer *server, WebServerHandlerSlot slot, void *user,
                                      F function) {
  KVT_CHECK_POINTER(server);
  Callback_Set(&server->handlers[slot], false, user, reinterpret_cast<void *>(function));
}

void CallListenHandler(WebServer *server) {
  void *user = nullptr;
  void *function = nullptr;
  if (!Callback_Get(&server->handlers[WEBSERVER_HANDLER_LISTEN], &user, &function)) return;
  reinterpret_cast<WebServerListenFunc>(function)(server, user, server->listen_address,
                                                  server->listen_port);
}

// Zeroing the port is what makes WebServer_IsListening report false, and the closed socket is what
// makes the next service step consider listening again. The configuration setters rely on both.
void CloseListener(WebServer *server) {
  AsyncSocket_Close(server->listener);
  memset(server->listen_address, 0, 4);
  server->listen_port = 0;
}

// The server is the event's context, which is also the key WebServer_Destruct cancels by, so a
// queued step cannot reach a destroyed server.
void ServiceStepEvent(void *context, void *) {
  WebServer_ServiceStep(static_cast<WebServer *>(context));
}

// Tries the port the attempt count points at; after the whole list failed,
// the first port only once the retry interval has passed.
bool ListenWhenDue(WebServer *server) {
  int32_t port = 0;
  bool attempt = false;
  ReadWriteLock_LockShared(server->port_lock, kModule, __LINE__);
  size_t count = server->ports->size();
  // The count runs on and wraps over the list. With ports {80, 8080}, attempts 0 and 1 try 80 and
  // 8080 in successive steps; attempt 2 is back at index 0 and must wait. An empty list gives
  // index 0 and port 0, which lets the system choose a port.
  size_t index = count == 0 ? 0 : static_cast<size_t>(server->attempt_count) % count;
  if (count != 0) port = (*server->ports)[index];
  // Only index 0 waits, so a list is gone through without pauses. A single port is at index 0 on
  // every attempt, so after the first one each retry waits for the interval.
  attempt = index != 0 || server->attempt_count == 0 ||
            server->now - server->last_attempt > server->retry_interval;
  ReadWriteLock_UnlockShared(server->port_lock, kModule, __LINE__);
  if (!attempt) return false;
  bool opened = WebServer_Listen(server, port);
  // Counted whether or not the port opened, after the shared lock is released, as WebServer_Listen
  // does socket work that needs no port list.
  server->attempt_count++;
  server->last_attempt = server->now;
  return opened;
}

} // namespace

// The result is a string literal and not null, so callers may print it unchecked and must not free
// it.
const char *WebServer_GetStatusText(int32_t status) {
  for (const StatusText &entry : kStatusTexts)
    if (entry.status == status) return entry.text;
  return "";
}

// ---- Set-up and life -------------------------------------------------------------

void WebServer_Construct(WebServer *server, ClassLogHeader *parent) {
  KVT_CHECK_POINTER(server);
  // Zero is a meaningful start for most fields: no owner thread, empty handler slots, no filter,
  // not running. It also wipes pointers without freeing them, so this must not be called on a
  // server already constructed.
  memset(static_cast<void *>(server), 0, sizeof(*server));
  Class_InitLogHeader(&server->log, "WebServer", parent);
  String_Copy(server->default_document, "default.htm", sizeof(server->default_document));
  server->connections = new std::vector<WebServerConnection *>();
  server->connection_lock = CriticalSection_Create(kModule, __LINE__);
  memcpy(server->bind_address, kLoopback, 4);
  server->ports = new std::vector<int32_t>();
  server->port_lock = ReadWriteLock_Create();
  server->listener = AsyncSocket_Create();
  // Has to come after the list, the port lock and the listener are created, since it uses all
  // three.
  WebServer_SetPort(server, 80);
  server->retry_interval = 30;
  server->idle_timeout = 60;
  server->linger_time = WEBSERVER_LINGER_SECONDS;
  server->body_limit = -1;
}

void WebServer_Destruct(WebServer *server) {
  KVT_CHECK_POINTER(server);
  WebServer_Shutdown(server);
  // Removes queued service steps; the connections' own events go when each of them is destructed.
  // Thread 0 means the server was not started, so nothing was posted.
  if (server->owner_thread != 0) EventQueue_CancelOnThread(server->owner_thread, server);
  AsyncSocket_Release(&server->listener);
  {
    // WebServer_Stop empties the list only if the server was running. Connections added before a
    // start or after a stop are still here and are freed without going through
    // WebServer_CloseConnection. The inner scope ends before the lock is deleted, as the guard
    // must leave it first.
    ConnectionLock hold(server);
    for (WebServerConnection *connection : *server->connections)
      WebServerConnection_Destruct(connection);
    server->connections->clear();
  }
  CriticalSection_Delete(&server->connection_lock);
  ConnectionFilter_Delete(&server->filter);
  ReadWriteLock_Delete(&server->port_lock);
  delete server->ports;
  delete server->connections;
  server->ports = nullptr;
  server->connections = nullptr;
}

bool WebServer_Start(WebServer *server) {
  KVT_CHECK_POINTER(server);
  // A second start keeps the first owner thread, even when called from another one.
  if (server->running) return true;
  if (server->filter == nullptr) server->filter = new ConnectionFilter(false);
  server->owner_thread = Thread_GetCurrentId();
  server->start_time = Time_GetMonotonicSeconds();
  server->stop_time = 0;
  // An attempt count of 0 makes the first service step listen at once, whatever the retry
  // interval.
  server->attempt_count = 0;
  server->last_attempt = 0;
  server->running = true;
  Class_Print(&server->log, "Running [%d]", static_cast<int32_t>(server->owner_thread));
  // Set last, so that a connection accepted from now on finds the owner thread its events are
  // posted to.
  AsyncSocket_SetAcceptCallback(server->listener, server, WebServer_OnAccept);
  return true;
}

bool WebServer_Run(WebServer *server) { return WebServer_Start(server); }

bool WebServer_Shutdown(WebServer *server) {
  KVT_CHECK_POINTER(server);
  if (server->running) WebServer_Stop(server);
  return true;
}

void WebServer_Stop(WebServer *server) {
  KVT_CHECK_POINTER(server);
  // Accepting ends before the list is emptied; otherwise a connection could be added behind the
  // swap and outlive the stop.
  AsyncSocket_SetAcceptCallback(server->listener, nullptr, nullptr);
  CloseListener(server);
  {
    ConnectionLock hold(server);
    // Taken out first: a close handler must not see the list change under it.
    std::vector<WebServerConnection *> closing;
    closing.swap(*server->connections);
    for (WebServerConnection *connection : closing) {
      WebServer_CloseConnection(server, connection, true);
      WebServerConnection_Destruct(connection);
    }
  }
  server->stop_time = Time_GetMonotonicSeconds();
  // Only a server that ran since its own start has an uptime to tell.
  bool was_running = server->running;
  server->running = false;
  if (!was_running) return;
  char uptime[128];
  Core_FormatDuration(server->stop_time - server->start_time, CORE_DURATION_STATUS, uptime,
                      sizeof(uptime));
  Class_Print(&server->log, "Uptime - %s", uptime);
}

bool WebServer_Process(WebServer *server) { return WebServer_ServiceStep(server); }

bool WebServer_ServiceStep(WebServer *server) {
  KVT_CHECK_POINTER(server);
  if (!server->running) return false;
  // Stamped first, as ListenWhenDue measures the retry interval against it.
  server->now = Time_GetMonotonicSeconds();
  if (!server->external_listener) {
    bool opened = false;
    if (!AsyncSocket_IsOpen(server->listener)) opened = ListenWhenDue(server);
    AsyncSocket_StartAccept(server->listener);
    // Told once accepting has begun and before the connection lock is taken, so this handler does
    // not run under the lock.
    if (opened) CallListenHandler(server);
  }
  ConnectionLock hold(server);
  std::vector<WebServerConnection *> &list = *server->connections;
  // Indexed, because handlers may add connections and so move the vector's storage. A destroyed
  // connection is erased and the next one slides into its place: with {A, B, C} and B gone at
  // index 1, C is now at 1, so the index stays.
  for (size_t i = 0; i < list.size();) {
    if (WebServer_ServiceConnection(server, list[i])) i++;
  }
  return true;
}

// Replaces any open listener, so a failure leaves the server with none. Each failure after the
// socket is open closes it again, which lets ListenWhenDue see it as closed and go on to another
// port.
bool WebServer_Listen(WebServer *server, int32_t port) {
  KVT_CHECK_POINTER(server);
  CloseListener(server);
  uint8_t address[4] = {0, 0, 0, 0};
  if (server->bind_address[0] != 0) memcpy(address, server->bind_address, 4);
  if (port < 0) port = 0;
  if (!AsyncSocket_Open(server->listener, ASYNCSOCKET_TCP)) {
    Class_Print(&server->log, "Unable to bind for listen (%ipv4:%d) [%d]", address, port,
                AsyncSocket_GetLastError(server->listener));
    return false;
  }
  // A fixed port must be taken again at once by the next run, whose
  // predecessor's connections may still be waiting out their close.
  if (!AsyncSocket_SetReuseAddress(server->listener, true))
    Class_Print(&server->log, "Unable to reuse the listen address [%d]",
                AsyncSocket_GetLastError(server->listener));
  if (!AsyncSocket_Bind(server->listener, address, port)) {
    Class_Print(&server->log, "Unable to bind for listen (%ipv4:%d) [%d]", address, port,
                AsyncSocket_GetLastError(server->listener));
    CloseListener(server);
    return false;
  }
  if (!AsyncSocket_Listen(server->listener, WEBSERVER_LISTEN_BACKLOG)) {
    Class_Print(&server->log, "Unable to listen (%ipv4:%d) [%d]", address, port,
                AsyncSocket_GetLastError(server->listener));
    CloseListener(server);
    return false;
  }
  // Read back from the socket because a requested port of 0 only becomes a real number once bound.
  // WebServer_IsListening and the listen handler depend on the actual one.
  AsyncSocket_GetLocalAddress(server->listener, server->listen_address, &server->listen_port);
  Class_Print(&server->log, "Listening for incoming connections (%ipv4:%d)",
              server->listen_address, server->listen_port);
  return true;
}

// ---- Configuration -----------------------------------------------------------------

void WebServer_SetPort(WebServer *server, int32_t port) {
  KVT_CHECK_POINTER(server);
  ReadWriteLock_LockExclusive(server->port_lock, kModule, __LINE__);
  server->ports->assign(1, port);
  // The count restarts so that the new port is tried at the next step instead of after the retry
  // interval.
  server->attempt_count = 0;
  ReadWriteLock_UnlockExclusive(server->port_lock, kModule, __LINE__);
  CloseListener(server);
}

// Leaves an open listener alone; the port is used only when attempts reach it. A constructed
// server already lists 80, so adding 8080 gives {80, 8080}; call WebServer_ClearPorts first to be
// rid of 80.
void WebServer_AddPort(WebServer *server, int32_t port) {
  KVT_CHECK_POINTER(server);
  ReadWriteLock_LockExclusive(server->port_lock, kModule, __LINE__);
  server->ports->push_back(port);
  ReadWriteLock_UnlockExclusive(server->port_lock, kModule, __LINE__);
}

// If a service step runs before a port is added, it listens on port 0, that is, any free port.
void WebServer_ClearPorts(WebServer *server) {
  KVT_CHECK_POINTER(server);
  ReadWriteLock_LockExclusive(server->port_lock, kModule, __LINE__);
  server->ports->clear();
  server->attempt_count = 0;
  ReadWriteLock_UnlockExclusive(server->port_lock, kModule, __LINE__);
  CloseListener(server);
}

bool WebServer_SetBindAddress(WebServer *server, const uint8_t address[4]) {
  KVT_CHECK_POINTER(server);
  KVT_CHECK_POINTER(address);
  // The server is for this machine only: never bind where others reach it.
  if (address[0] != 127) {
    Class_Print(&server->log, "Refused bind address (%ipv4), keeping (%ipv4)", address,
                server->bind_address);
    return false;
  }
  memcpy(server->bind_address, address, 4);
  CloseListener(server);
  return true;
}

void WebServer_SetListenRetryInterval(WebServer *server, int32_t seconds) {
  KVT_CHECK_POINTER(server);
  server->retry_interval = seconds;
}

void WebServer_SetTimeout(WebServer *server, int32_t seconds) {
  KVT_CHECK_POINTER(server);
  server->idle_timeout = seconds;
}

void WebServer_SetLingerTime(WebServer *server, int32_t seconds) {
  KVT_CHECK_POINTER(server);
  // Values such as 0 or -3 become 1.
  server->linger_time = seconds < 1 ? 1 : seconds;
}

// While on, service steps set no listen port, so WebServer_IsListening reports false even though
// connections are served. Turning it off lets a later step open the listener again.
void WebServer_SetExternalListener(WebServer *server, bool on) {
  KVT_CHECK_POINTER(server);
  server->external_listener = on;
  if (on) CloseListener(server);
}

void WebServer_SetKeepAlive(WebServer *server, bool on) {
  KVT_CHECK_POINTER(server);
  server->keep_alive = on;
}

void WebServer_SetBodyLimit(WebServer *server, int64_t limit) {
  KVT_CHECK_POINTER(server);
  // All negative values mean no limit, but 0 is kept as a real limit.
  server->body_limit = limit < 0 ? -1 : limit;
}

// A null argument, or one pointing to null, leaves the server without a filter until the next
// start installs a base one.
void WebServer_SetFilter(WebServer *server, ConnectionFilter **filter) {
  KVT_CHECK_POINTER(server);
  ConnectionFilter *taken = nullptr;
  if (filter != nullptr) {
    taken = *filter;
    *filter = nullptr;
  }
  // The filter and its look-up change together under the lock, so an accepting thread cannot pick
  // up the look-up of a filter already deleted.
  ConnectionLock hold(server);
  ConnectionFilter_Delete(&server->filter);
  server->filter = taken;
  server->lookup = taken != nullptr ? taken->GetLookup() : ConnectionFilterLookup{nullptr, 0, nullptr};
}

// The server keeps ownership; the pointer is good only until WebServer_SetFilter replaces the
// filter or the server is destructed.
ConnectionFilter *WebServer_GetFilter(WebServer *server) {
  KVT_CHECK_POINTER(server);
  return server->filter;
}

void WebServer_SetOpenHandler(WebServer *server, void *user, WebServerOpenFunc function) {
  SetHandler(server, WEBSERVER_HANDLER_OPEN, user, function);
}
void WebServer_SetRequestHeaderHandler(WebServer *server, void *user,
                                       WebServerRequestHeaderFunc function) {
  SetHandler(server, WEBSERVER_HANDLER_REQUEST_HEADER, user, function);
}
void WebServer_SetRequestBodyHandler(WebServer *server, void *user,
                                     WebServerRequestBodyFunc function) {
  SetHandler(server, WEBSERVER_HANDLER_REQUEST_BODY, user, function);
}
void WebServer_SetResponseHandler(WebServer *server, void *user, WebServerResponseFunc function) {
  SetHandler(server, WEBSERVER_HANDLER_RESPONSE, user, function);
}
void WebServer_SetResponseBodyHandler(WebServer *server, void *user,
                                      WebServerResponseBodyFunc function) {
  SetHandler(server, WEBSERVER_HANDLER_RESPONSE_BODY, user, function);
}
void WebServer_SetCloseHandler(WebServer *server, void *user, WebServerCloseFunc function) {
  SetHandler(server, WEBSERVER_HANDLER_CLOSE, user, function);
}
void WebServer_SetListenHandler(WebServer *server, void *user, WebServerListenFunc function) {
  SetHandler(server, WEBSERVER_HANDLER_LISTEN, user, function);
}

bool WebServer_IsListening(WebServer *server) {
  KVT_CHECK_POINTER(server);
  return server->running && server->listen_port != 0;
}

// The caller's bytes are left untouched when it returns false.
bool WebServer_GetListenAddress(WebServer *server, uint8_t address[4]) {
  KVT_CHECK_POINTER(address);
  if (!WebServer_IsListening(server)) return false;
  memcpy(address, server->listen_address, 4);
  return true;
}

int32_t WebServer_GetListenPort(WebServer *server) {
  return WebServer_IsListening(server) ? server->listen_port : 0;
}

// Locked because accepting threads add to the list. Connections that are closing but not yet
// unlinked still count.
int32_t WebServer_GetConnectionCount(WebServer *server) {
  KVT_CHECK_POINTER(server);
  ConnectionLock hold(server);
  return static_cast<int32_t>(server->connections->size());
}

// ---- Connections and scheduling ------------------------------------------------------

bool WebServer_OnAccept(AsyncSocket *, void *user, AsyncSocket *accepted) {
  WebServer_AddConnection(static_cast<WebServer *>(user), accepted);
  return true;
}

// Does not ask whether the server runs: before the first start there is no owner thread to post
// to, so the connection waits in the list for the first service step.
bool WebServer_AddConnection(WebServer *server, AsyncSocket *socket) {
  KVT_CHECK_POINTER(server);
  KVT_CHECK_POINTER(socket);
  // Held throughout: an event of the new connection must not run before it
  // is in the list.
  ConnectionLock hold(server);
  WebServerConnection *connection = WebServerConnection_Construct(server, socket);
  server->connections->push_back(connection);
  // With Nagle off, small writes such as a response head are not held back until earlier data is
  // acknowledged.
  AsyncSocket_SetNagle(socket, false);
  AsyncSocket_SetLinger(socket, true, WEBSERVER_LINGER_SECONDS);
  // The look-up goes ahead while the owner's thread gets round to the
  // connection.
  if (server->lookup.function != nullptr) WebServer_StartLookup(server, connection, server->lookup);
  WebServerConnection_Attach(connection);
  // Posted even without a socket event, so that the connection's first phase does not wait for the
  // next periodic step.
  WebServer_ScheduleConnection(server, connection);
  return true;
}

void WebServer_OnConnectionEvent(void *context, void *) {
  WebServerConnection *connection = static_cast<WebServerConnection *>(context);
  WebServer *server = connection->server;
  ConnectionLock hold(server);
  // Refreshed here too, as time-outs would otherwise be judged by the time of the last periodic
  // step.
  server->now = Time_GetMonotonicSeconds();
  // The connection may be freed by this call, so nothing may use it afterwards.
  WebServer_ServiceConnection(server, connection);
}

void WebServer_ScheduleConnection(WebServer *server, WebServerConnection *connection) {
  if (server->owner_thread == 0) return;
  EventQueue_PostCallOnceToThread(server->owner_thread, connection, WebServer_OnConnectionEvent);
}

void WebServer_ScheduleStep(WebServer *server) {
  if (server->owner_thread == 0) return;
  EventQueue_PostCallOnceToThread(server->owner_thread, server, ServiceStepEvent);
}

bool WebServer_ServiceConnection(WebServer *server, WebServerConnection *connection) {
  if (!connection->closing && !WebServer_ProcessConnection(server, connection))
    WebServer_CloseConnection(server, connection, true);
  // A connection whose processing flag is set is still in use further up the call stack and must
  // not be freed under it. It stays in the list, and a later call removes it.
  if (!connection->closing || connection->processing) return true;
  std::vector<WebServerConnection *> &list = *server->connections;
  // Unlinked before it is freed, so the list holds no dangling pointer, and the order of the rest
  // is kept, which the loop in WebServer_ServiceStep counts on.
  list.erase(std::remove(list.begin(), list.end(), connection), list.end());
  WebServerConnection_Destruct(connection);
  return false;
}
