// The connection record of the embedded web server and the operations that
// the server's two files share (core/webserver.cpp: listener and service
// step; core/webserver-connection.cpp: the phase machine).
#pragma once

#include <atomic>
#include <string>

#include "core/webserver.h"

struct Dictionary;
struct DupStream;

struct WebServerConnection {
  ClassLogHeader log;
  AsyncSocket *socket;
  DupStream *dup; // input: received, not parsed; output: waiting to be sent
  Dictionary *request_headers;
  Dictionary *response_headers;
  char method[WEBSERVER_WORD_SIZE];
  char version[WEBSERVER_WORD_SIZE];
  int32_t response_code;
  uint8_t remote_address[4];
  int32_t remote_port;
  char url[WEBSERVER_URL_SIZE];
  char referer[WEBSERVER_URL_SIZE];
  char user_agent[WEBSERVER_AGENT_SIZE];
  char path[WEBSERVER_PATH_SIZE];
  int64_t request_length;  // -1 unknown
  int64_t response_length; // -1 unknown
  int64_t body_read;
  int64_t body_written;
  uint8_t phase;
  std::atomic<int32_t> close_requested;
  void *user_data;
  double activity_time;
  double linger_start; // lingering is timed per connection
  bool headers_sent;
  bool closing;
  bool persistent;
  bool processing;
  bool overrun; // the handler offered body bytes past the announced length
  WebServer *server;
  uint8_t admission;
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
bool WebServer_WriteData(WebServer *server, WebServerConnection *connection, bool header,
                         const void *data, int32_t length, int32_t *written);
