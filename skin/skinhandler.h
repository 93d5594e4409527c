// The skin content handler: the one place that decides how a skin URL is
// answered (status, headers, body) for every transport that serves the skin:
// the skin web server, the engines' resource interception, the program's own
// HTTP requests and the host when it primes the workflow cache. A transport
// talks to it only through a route, a table of four operations.
//
// Its rules: the application configuration is never served; the OAuth
// redirect page and the data store have names of their own; skin files
// honour Range, gzip and If-Modified-Since and are never cached by the
// client. Refusals are answers (403, 404, 416, 400), not errors.
//
// The module state (access mask, web server configuration) is written during
// start-up on the main thread; SkinHandler_HandleRequest keeps no state of
// its own, so the engines may call it from their threads.
#pragma once

#include <cstdint>

struct Dictionary;
struct SkinFile;
struct SkinHandler;

enum : int32_t {
  SKINHANDLER_PATH_SIZE = 1024,        // the path of a requested URL
  SKINHANDLER_HEADER_SIZE = 8192,      // a request header value read by the handler
  SKINHANDLER_URL_SIZE = 8192,         // an expanded redirect or location URL
  SKINHANDLER_HOST_HEADER_SIZE = 320,  // the header text the host route collects
};

// Access bits. A mask of 0 allows everything.
enum SkinHandlerAccess : uint8_t {
  SKINHANDLER_ACCESS_INSTANCES = 0x1, // script instances (the "instances/" routes)
  SKINHANDLER_ACCESS_DATASTORE = 0x2, // the data store
  SKINHANDLER_ACCESS_FILES = 0x4,     // skin files and the OAuth redirect page
};

// The route interface a transport supplies, in this order.
struct SkinHandlerRoute {
  // Copies the request's header value; false when absent (or it does not fit).
  bool (*GetRequestHeader)(SkinHandler *handler, const char *name, char *buffer, int32_t size);
  // Starts the response: status and body length (and the first byte for a
  // range). True when the caller should go on (for file answers: take the
  // file).
  bool (*SendStatus)(SkinHandler *handler, const char *name, int32_t status, int64_t start,
                     int64_t length);
  // Adds a response header.
  void (*SetHeader)(SkinHandler *handler, const char *name, const char *value);
  // Sends the buffer as the whole body (its length went to SendStatus); the
  // route takes the buffer and frees it with SkinApp_FreeBuffer.
  void (*SendBuffer)(SkinHandler *handler, char **buffer);
};

// A transport's request object starts with this.
struct SkinHandler {
  const SkinHandlerRoute *route;
};

// Answers url through the handler's route. query (or NULL) takes the place of
// the URL's own query for the OAuth page. When the body is a skin file, the
// open SkinFile, positioned at the first byte to send, goes to *file: the
// caller streams and releases it. The answer is the route's SendStatus
// answer.
bool SkinHandler_HandleRequest(SkinHandler *handler, const char *url, const char *query,
                               bool allow_gzip, SkinFile **file);

// ---- Module settings -------------------------------------------------------------

// The access mask (SkinHandlerAccess bits; 0 allows everything).
void SkinHandler_SetAccessMask(uint8_t mask);
uint8_t SkinHandler_GetAccessMask();
bool SkinHandler_IsAllowed(uint8_t bit);

// Keeps the "webServer" dictionary of the application configuration (a
// reference; NULL drops it). Its "oauth.redirectUrl", expanded with the skin
// macros, names the OAuth redirect page, whose path is also added to the
// dictionary's "externalPaths" so that outside clients may reach it.
bool SkinHandler_SetWebServerConfig(Dictionary *config);
// The OAuth redirect path (without its leading "/"), "" when none.
const char *SkinHandler_GetOAuthRedirectPath();

// The OAuth redirect page: fires ("SkinApp", "NewAuthCode") with the query's
// parameters and answers 200 with a "code" parameter, else 400; 302 when the
// configured success or error URL gives a location (written to location).
int32_t SkinHandler_HandleOAuthRedirect(const char *query, char *location, int32_t size);

// ---- The host's header-collecting route ------------------------------------------

// Collects the status line and the headers of an answer as HTTP text
// ("HTTP/1.1 200 OK\r\nContent-Length: ...\r\n..."), for the host to store a
// skin file in its web cache. It reads no request headers (no Range, gzip or
// conditions), leaves out the no-cache headers and drops buffers.
struct SkinHostRoute {
  SkinHandler handler;
  char headers[SKINHANDLER_HOST_HEADER_SIZE];
  bool overflow; // the text did not fit: the answer is refused
};

void SkinHostRoute_Init(SkinHostRoute *route);
