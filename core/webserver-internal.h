// The connection record of the embedded web server and the operations that
// the server's files share (core/webserver.cpp: listener and service step;
// core/webserver-connection.cpp: the phase machine;
// core/webserver-body.cpp: request bodies; core/webserver-admission.cpp:
// the filter's look-up off the owner thread).
#pragma once

#include <atomic>
#include <string>

#include "core/connectionfilter.h"
#include "core/webserver.h"

struct Dictionary;
struct DupStream;
struct WebServerLookupJob;

// Where a chunked request body stands.
enum WebServerChunkState : uint8_t {
  WEBSERVER_CHUNK_SIZE,     // waiting for a chunk's size line
  WEBSERVER_CHUNK_DATA,     // within a chunk's bytes
  WEBSERVER_CHUNK_DATA_END, // waiting for the CR LF after them
  WEBSERVER_CHUNK_TRAILER,  // after the last chunk: trailer lines up to an empty one
  WEBSERVER_CHUNK_DONE,
};

// Made with the default initializers below: the text buffers (some 18 KiB
// in all) are not cleared, each only ended where the connection is reset,
// as clearing them cost every new connection its page faults.
struct WebServerConnection {
  ClassLogHeader log{};
  AsyncSocket *socket = nullptr;
  DupStream *dup = nullptr; // input: received, not parsed; output: waiting to be sent
  Dictionary *request_headers = nullptr;
  Dictionary *response_headers = nullptr;
  char method[WEBSERVER_WORD_SIZE];
  char version[WEBSERVER_WORD_SIZE];
  int32_t response_code = 0;
  uint8_t remote_address[4] = {};
  int32_t remote_port = 0;
  char url[WEBSERVER_URL_SIZE];
  char referer[WEBSERVER_URL_SIZE];
  char user_agent[WEBSERVER_AGENT_SIZE];
  char path[WEBSERVER_PATH_SIZE];
  int64_t request_length = -1;  // -1 unknown (none, or chunked)
  int64_t response_length = -1; // -1 unknown
  int64_t body_read = 0;
  int64_t body_written = 0;
  int64_t body_limit = -1;      // -1: none
  int64_t chunk_left = 0;       // bytes of the current chunk not yet read
  int64_t drained = 0;          // input dropped while lingering
  int32_t trailer_length = 0;
  int32_t refusal = 0;          // a status the request was refused with; 0: none
  bool chunked = false;
  uint8_t chunk_state = WEBSERVER_CHUNK_SIZE;
  bool dropping = false;        // the body is read and dropped, not handed on
  uint8_t phase = 0;
  std::atomic<int32_t> close_requested{0};
  void *user_data = nullptr;
  double activity_time = 0;
  double linger_start = 0; // lingering is timed per connection
  bool headers_sent = false;
  bool closing = false;
  bool persistent = false;
  bool processing = false;
  bool overrun = false; // the handler offered body bytes past the announced length
  WebServer *server = nullptr;
  uint8_t admission = 0;
  ConnectionFilterPeer peer{};
  WebServerLookupJob *lookup = nullptr; // the filter's look-up while it runs
  bool looked_up = false;
  bool opened = false; // the open phase has begun
  std::string header_text; // the response head, built once per response
};

WebServerConnection *WebServerConnection_Construct(WebServer *server, AsyncSocket *socket);
// Cancels the connection's queued events and frees it.
void WebServerConnection_Destruct(WebServerConnection *connection);
// Installs the five socket callbacks and starts the receive pump.
void WebServerConnection_Attach(WebServerConnection *connection);

// Processes one connection; a closed one is unlinked and destroyed. The
// connection lock is held. True when the connection still exists.
bool WebServer_ServiceConnection(WebServer *server, WebServerConnection *connection);
bool WebServer_ProcessConnection(WebServer *server, WebServerConnection *connection);
bool WebServer_CloseConnection(WebServer *server, WebServerConnection *connection, bool forced);
void WebServer_ScheduleConnection(WebServer *server, WebServerConnection *connection);
// Posts a service step to the owner thread.
void WebServer_ScheduleStep(WebServer *server);
void WebServer_ResetConnection(WebServer *server, WebServerConnection *connection);
void WebServer_SetPhase(WebServer *server, WebServerConnection *connection, int32_t phase);
bool WebServer_SendResponseHeaders(WebServer *server, WebServerConnection *connection);
// Starts the look-up on a worker of the pool (any thread; the connection
// lock is held).
void WebServer_StartLookup(WebServer *server, WebServerConnection *connection,
                           ConnectionFilterLookup lookup);
// True once the filter's look-up for the connection has answered (at once
// when it has none); until then the look-up runs on a worker thread, which
// schedules the connection when it is done.
bool WebServer_LookUpPeer(WebServer *server, WebServerConnection *connection);
// Lets a running look-up finish on its own (the connection is going).
void WebServer_DropLookup(WebServerConnection *connection);
// The body phase (core/webserver-body.cpp).
bool WebServer_ReceiveBody(WebServer *server, WebServerConnection *connection);
// Answers status without taking the body: a short announced one is dropped
// and the connection kept, any other ends the connection after the answer.
void WebServer_Refuse(WebServer *server, WebServerConnection *connection, int32_t status);
// Whether the request brings a body.
bool WebServer_HasBody(WebServerConnection *connection);
// The headers every answer carries (Server, Date, Content-Type).
void WebServer_SetStandardHeaders(WebServerConnection *connection);
bool WebServer_WriteData(WebServer *server, WebServerConnection *connection, bool header,
                         const void *data, int32_t length, int32_t *written);
