// The skin web server: a local HTTP server on 127.0.0.1 that serves the skin
// to engines that cannot serve it themselves, to worker processes and, for
// configured external paths only, to other local clients. It answers skin
// URLs through the skin content handler and carries the page-script bridge
// over HTTP on the "instances/" routes:
//   POST "instances/" {"typename", "window", "instanceId"?} creates (201, id);
//   HEAD, POST (a method call as JSON) and DELETE on "instances/<id>".
// Admission: this process and its engine's processes get everything; any
// other local client only what an external path pattern names, and never the
// script instances or the data store. A request is judged by its head before
// its body is read: only "instances/" POSTs (up to
// SKINWEBSERVER_INSTANCE_BODY_LIMIT) and a form posted to the OAuth page (up
// to SKINWEBSERVER_FORM_BODY_LIMIT) bring a body, which is held in memory
// whole; any other body is refused (405 for a skin path, 413 past a limit).
// Everything runs on the main thread, which steps the server
// (SkinWebServer_Process); the admission look-up runs on a worker.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/webserver.h"

struct Dictionary;
struct MemStream;
struct ScriptInvoker;

enum : int32_t {
  SKINWEBSERVER_BASE_URL_SIZE = 28,     // "http://255.255.255.255:65535/"
  SKINWEBSERVER_TYPE_NAME_SIZE = 320,   // a script class name
  SKINWEBSERVER_ID_SIZE = 36,           // a window or instance id
  SKINWEBSERVER_PATH_SIZE = 1024,       // a request path once decoded and expanded
  SKINWEBSERVER_BODY_PIECE = 8192,      // request body bytes read per call
  SKINWEBSERVER_SEND_PIECE = 15360,     // response body bytes written per call
  SKINWEBSERVER_LISTEN_RETRY_SECONDS = 2,
  // The most an "instances/" body (a create or a method call as JSON) may
  // hold: far more than any call carries, far less than a block the memory
  // layer would refuse.
  SKINWEBSERVER_INSTANCE_BODY_LIMIT = 8 * 1024 * 1024,
  SKINWEBSERVER_FORM_BODY_LIMIT = 8192, // a form posted to the OAuth page
};

// Engine codes: how many parent generations of a client are searched for this
// process (the Edge engine's renderers are grandchildren).
enum : uint8_t {
  SKINWEBSERVER_ENGINE_DEFAULT = 0,
  SKINWEBSERVER_ENGINE_EDGE = 2,
};

// Called once each time the server starts listening.
typedef void (*SkinWebServerStartedFunc)(void *context);

struct SkinWebServer {
  ClassLogHeader log;
  WebServer server;
  Dictionary *external_paths; // not owned: the configuration holds it
  void *started_context;
  SkinWebServerStartedFunc started;
  ScriptInvoker *invoker; // made at the first connection
  char base_url[SKINWEBSERVER_BASE_URL_SIZE + 4];
  uint8_t engine_code;
};

SkinWebServer *SkinWebServer_Create();
// Stops the server, detaches its handlers, releases the invoker, frees it all
// and clears the pointer.
void SkinWebServer_Destroy(SkinWebServer **server);
// Runs the core server and installs the admission filter; the next steps
// listen. False when it does not run.
bool SkinWebServer_Start(SkinWebServer *server);
// Clears the base URL, shuts the server down and removes the filter; true.
bool SkinWebServer_Stop(SkinWebServer *server);
// One service step; false when not running.
bool SkinWebServer_Process(SkinWebServer *server);
bool SkinWebServer_IsListening(SkinWebServer *server);
// "http://127.0.0.1:<port>/" while listening, "" otherwise.
const char *SkinWebServer_GetBaseUrl(SkinWebServer *server);
void SkinWebServer_ClearPorts(SkinWebServer *server);
void SkinWebServer_AddListenPort(SkinWebServer *server, int32_t port);
// A list of path patterns other local clients may request (NULL: none). Not
// owned: it must outlive the server or be replaced first.
void SkinWebServer_SetExternalPaths(SkinWebServer *server, Dictionary *list);
// SKINWEBSERVER_ENGINE_EDGE or SKINWEBSERVER_ENGINE_DEFAULT; takes effect at
// the next start.
void SkinWebServer_SetEngineCode(SkinWebServer *server, uint8_t code);
void SkinWebServer_SetStartedCallback(SkinWebServer *server, void *context,
                                      SkinWebServerStartedFunc function);
// Reads an "instances/" create body: "typename" and "window" are required
// strings, "instanceId" an optional one. False, all outputs empty, for a body
// that is not a JSON object, lacks a key, or holds a text that does not fit
// its buffer (type_name 320 bytes, window and instance_id 36).
bool SkinWebServer_ParseInstanceRequest(SkinWebServer *server, MemStream *body, char *type_name,
                                        char *window, char *instance_id);
// The request path as the server acts on it: percent-decoded, expanded with
// the skin macros, "." and ".." segments resolved. False when it cannot be
// decoded or expanded whole, or when it still holds a "..", a NUL or a "\".
bool SkinWebServer_NormalizePath(const char *raw, char *out, int32_t size);
