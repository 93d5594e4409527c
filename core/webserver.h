// The program's embedded HTTP/1.1 server on AsyncSocket. It has no routing
// of its own: its owner installs handler callbacks and answers every request
// through them with the per-connection accessors below. A connection
// admission filter (core/connectionfilter.h) decides which peers and
// requests are served. All server and connection logic runs on the owner's
// thread (the one that called WebServer_Start): socket events arriving on
// I/O worker threads become call-once events on that thread's event queue,
// and the owner calls WebServer_Process from its periodic step.
//
// It listens on 127.0.0.1 unless told another loopback address (the
// listener reuses an address whose old connections are still closing, never
// a port another socket listens on). The connection layer takes any
// connected stream socket (WebServer_AddConnection), so that other
// transports carry the same HTTP exchange.
//
// A request is judged by its head before any byte of its body is read: the
// filter's request check, the request-header handler (which may refuse the
// request or set a limit on its body) and the body limit. A body nobody
// takes is refused (403 from the filter, 405 for a POST without a body
// handler, 413 past the limit, or the handler's own status): a short one is
// read and dropped so that the connection serves on, a longer one ends the
// connection after the answer. Bodies are streamed to the body handler,
// announced by Content-Length or sent in chunks (the chunks' bytes count
// against the limit as they come).
#pragma once

#include <cstdint>
#include <vector>

#include "core/callback.h"
#include "core/connectionfilter.h"
#include "core/core-class.h"

struct AsyncSocket;
struct CriticalSection;
struct ReadWriteLock;
struct WebServer;
struct WebServerConnection;

enum : int32_t {
  WEBSERVER_DOCUMENT_SIZE = 320,
  WEBSERVER_HEADER_LIMIT = 8192,  // a request header block is shorter
  WEBSERVER_URL_SIZE = 8192,
  WEBSERVER_PATH_SIZE = 1024,
  WEBSERVER_AGENT_SIZE = 512,
  WEBSERVER_WORD_SIZE = 80,       // method and version
  WEBSERVER_LISTEN_BACKLOG = 1000,
  WEBSERVER_LINGER_SECONDS = 5,
  // A refused body up to this long is read and dropped and the connection
  // kept; a closing connection drops at most this much more of its input.
  WEBSERVER_DRAIN_LIMIT = 256 * 1024,
  WEBSERVER_CHUNK_LINE_LIMIT = 1024, // a chunk's size line with its extensions
};

// Phases of a connection (names in WebServer_GetPhaseName).
enum WebServerPhase : uint8_t {
  WEBSERVER_PHASE_UNKNOWN = 0,
  WEBSERVER_PHASE_OPEN = 1,            // waiting for the admission filter
  WEBSERVER_PHASE_REQUEST_HEADER = 2,  // collecting the request line and headers
  WEBSERVER_PHASE_REQUEST_BODY = 3,    // receiving an announced body
  WEBSERVER_PHASE_RESPONSE_HEADER = 4, // about to answer
  WEBSERVER_PHASE_RESPONSE_BODY = 5,   // streaming the response body
  WEBSERVER_PHASE_RESPONSE_FINISH = 6, // keep-alive or shut-down
  WEBSERVER_PHASE_LINGER = 7,          // send side shut down, waiting for the peer
  WEBSERVER_PHASE_CLOSE = 8,           // to be closed
  WEBSERVER_PHASE_DONE = 9,            // closed; final
};

// Handlers, each called as (server, user, connection, ...) on the owner thread.
// false refuses the admitted connection.
typedef bool (*WebServerOpenFunc)(WebServer *server, void *user, WebServerConnection *connection);
typedef void (*WebServerRequestHeaderFunc)(WebServer *server, void *user,
                                           WebServerConnection *connection);
// available: body bytes waiting; read them with WebServer_ReadRequestBody.
typedef void (*WebServerRequestBodyFunc)(WebServer *server, void *user,
                                         WebServerConnection *connection, int32_t available);
// true streams a body (response-body handler or WebServer_FinishResponse);
// false finishes the response.
typedef bool (*WebServerResponseFunc)(WebServer *server, void *user,
                                      WebServerConnection *connection);
// free_bytes: room in the output queue; false finishes the response.
typedef bool (*WebServerResponseBodyFunc)(WebServer *server, void *user,
                                          WebServerConnection *connection, int32_t free_bytes);
typedef void (*WebServerCloseFunc)(WebServer *server, void *user, WebServerConnection *connection);
typedef void (*WebServerListenFunc)(WebServer *server, void *user, const uint8_t address[4],
                                    int32_t port);

enum WebServerHandlerSlot : int32_t {
  WEBSERVER_HANDLER_OPEN,
  WEBSERVER_HANDLER_REQUEST_HEADER,
  WEBSERVER_HANDLER_REQUEST_BODY,
  WEBSERVER_HANDLER_RESPONSE,
  WEBSERVER_HANDLER_RESPONSE_BODY,
  WEBSERVER_HANDLER_CLOSE,
  WEBSERVER_HANDLER_LISTEN,
  WEBSERVER_HANDLER_COUNT
};

// Embedded in its owner's object; WebServer_Construct / WebServer_Destruct.
struct WebServer {
  ClassLogHeader log;
  uint32_t owner_thread;
  char default_document[WEBSERVER_DOCUMENT_SIZE];
  double start_time;
  double stop_time;
  double now; // stamped at every service step; connection time-outs use it
  double linger_start;
  std::vector<WebServerConnection *> *connections;
  CriticalSection *connection_lock;
  uint8_t listen_address[4];
  int32_t listen_port;
  uint8_t bind_address[4];
  std::vector<int32_t> *ports;
  ReadWriteLock *port_lock;
  int32_t attempt_count;
  double last_attempt;
  int32_t retry_interval;
  AsyncSocket *listener;
  int32_t idle_timeout; // seconds; 0 or less: none
  int32_t linger_time;  // seconds a connection lingers at most
  bool running;
  bool keep_alive;
  bool external_listener; // connections come only through WebServer_AddConnection
  int64_t body_limit;     // each request's body limit to start with; -1: none
  CallbackSlot handlers[WEBSERVER_HANDLER_COUNT];
  ConnectionFilter *filter;
  // The filter's look-up, kept where the accepting thread may read it (under
  // the connection lock) so that it starts as a connection is accepted.
  ConnectionFilterLookup lookup;
};

// The reason phrase of a status code ("Object Not Found" for 404); the empty
// text for a code the table does not hold.
const char *WebServer_GetStatusText(int32_t status);
const char *WebServer_GetPhaseName(int32_t phase);

// ---- Set-up and life (owner's thread) ------------------------------------------

void WebServer_Construct(WebServer *server, ClassLogHeader *parent);
void WebServer_Destruct(WebServer *server);
// Begins running on the calling thread (installs a base filter when none is
// set); the next service step listens. True when running.
bool WebServer_Start(WebServer *server);
bool WebServer_Run(WebServer *server);
// Stops when running; always true.
bool WebServer_Shutdown(WebServer *server);
// Closes the listener and every connection (each close handler once).
void WebServer_Stop(WebServer *server);
// One service step: listen when due, keep accepting, service each connection.
bool WebServer_Process(WebServer *server);
bool WebServer_ServiceStep(WebServer *server);
bool WebServer_Listen(WebServer *server, int32_t port);

// The port list becomes {port} (0: any free port); the listener reopens.
void WebServer_SetPort(WebServer *server, int32_t port);
void WebServer_AddPort(WebServer *server, int32_t port);
void WebServer_ClearPorts(WebServer *server);
// Only loopback addresses (127.0.0.0/8) are taken; any other is logged and
// the old one kept. False then.
bool WebServer_SetBindAddress(WebServer *server, const uint8_t address[4]);
void WebServer_SetListenRetryInterval(WebServer *server, int32_t seconds);
void WebServer_SetTimeout(WebServer *server, int32_t seconds);
// How long a closing connection waits for its peer to close (5 s unless
// changed; at least 1).
void WebServer_SetLingerTime(WebServer *server, int32_t seconds);
void WebServer_SetKeepAlive(WebServer *server, bool on);
// The body limit every request starts with (-1, the default: none); the
// request-header handler may change it for its request.
void WebServer_SetBodyLimit(WebServer *server, int64_t limit);
// On: the server opens no TCP listener; its owner accepts connections on
// another transport and hands them over with WebServer_AddConnection.
void WebServer_SetExternalListener(WebServer *server, bool on);
// Takes the filter (clears *filter) and deletes the one it replaces.
void WebServer_SetFilter(WebServer *server, ConnectionFilter **filter);
ConnectionFilter *WebServer_GetFilter(WebServer *server);

void WebServer_SetOpenHandler(WebServer *server, void *user, WebServerOpenFunc function);
void WebServer_SetRequestHeaderHandler(WebServer *server, void *user,
                                       WebServerRequestHeaderFunc function);
void WebServer_SetRequestBodyHandler(WebServer *server, void *user,
                                     WebServerRequestBodyFunc function);
void WebServer_SetResponseHandler(WebServer *server, void *user, WebServerResponseFunc function);
void WebServer_SetResponseBodyHandler(WebServer *server, void *user,
                                      WebServerResponseBodyFunc function);
void WebServer_SetCloseHandler(WebServer *server, void *user, WebServerCloseFunc function);
void WebServer_SetListenHandler(WebServer *server, void *user, WebServerListenFunc function);

bool WebServer_GetListenAddress(WebServer *server, uint8_t address[4]);
int32_t WebServer_GetListenPort(WebServer *server);
bool WebServer_IsListening(WebServer *server);
// Connections not yet destroyed.
int32_t WebServer_GetConnectionCount(WebServer *server);

// The listener's accept callback (I/O worker thread); always keeps the socket.
bool WebServer_OnAccept(AsyncSocket *listener, void *user, AsyncSocket *accepted);
// Serves a connected stream socket (a reference is taken); any thread.
bool WebServer_AddConnection(WebServer *server, AsyncSocket *socket);
void WebServer_OnConnectionEvent(void *connection, void *data);

// ---- Accessors for handlers (server, connection, ...) ---------------------------

const char *WebServer_GetRequestMethod(WebServer *server, WebServerConnection *connection);
const char *WebServer_GetRequestUrl(WebServer *server, WebServerConnection *connection);
const char *WebServer_GetRequestPath(WebServer *server, WebServerConnection *connection);
// Request header names compare ignoring ASCII case. A copy of the value;
// false when absent or when it does not fit.
bool WebServer_GetRequestHeader(WebServer *server, WebServerConnection *connection,
                                const char *name, char *buffer, int32_t size);
// The stored value itself.
bool WebServer_FindRequestHeader(WebServer *server, WebServerConnection *connection,
                                 const char *name, const char **text);
int32_t WebServer_GetRemotePort(WebServer *server, WebServerConnection *connection);
bool WebServer_GetRemoteAddress(WebServer *server, WebServerConnection *connection,
                                uint8_t address[4]);
double WebServer_GetActivityTime(WebServer *server, WebServerConnection *connection);
int32_t WebServer_GetPhase(WebServer *server, WebServerConnection *connection);
void *WebServer_GetUserData(WebServer *server, WebServerConnection *connection);
void WebServer_SetUserData(WebServer *server, WebServerConnection *connection, void *data);
// Whether the request brings a body (a length above 0, or chunks).
bool WebServer_HasRequestBody(WebServer *server, WebServerConnection *connection);
// From the request-header handler: the most body bytes the request may
// bring (-1: no limit). A longer body is answered 413.
void WebServer_SetRequestBodyLimit(WebServer *server, WebServerConnection *connection,
                                   int64_t limit);
// From the request-header or request-body handler: answers status with an
// empty body and takes no (more) body bytes for this request; the response
// handler is not called.
void WebServer_RefuseRequest(WebServer *server, WebServerConnection *connection, int32_t status);
// Reads at most size body bytes, never past the announced length or the
// current chunk.
bool WebServer_ReadRequestBody(WebServer *server, WebServerConnection *connection, void *buffer,
                               int32_t size, int32_t *count);
// Status and body length (-1 unknown: the connection ends after the body).
void WebServer_SetResponse(WebServer *server, WebServerConnection *connection, int32_t code,
                           int64_t length);
void WebServer_SetResponseHeader(WebServer *server, WebServerConnection *connection,
                                 const char *name, const char *format, ...);
int32_t WebServer_GetResponseCode(WebServer *server, WebServerConnection *connection);
// Writes body bytes as far as the output queue has room and, with an
// announced length, no further than it; *written tells how many.
bool WebServer_WriteResponse(WebServer *server, WebServerConnection *connection, const void *data,
                             int32_t length, int32_t *written);
void WebServer_FinishResponse(WebServer *server, WebServerConnection *connection);
