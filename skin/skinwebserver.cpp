// The skin web server (see skin/skinwebserver.h).
#include "skin/skinwebserver.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/memstream.h"
#include "core/str.h"
#include "core/url.h"
#include "skin/scriptinvoker.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"
#include "workflow/endpointfilter.h"

// Serves skin files to local pages and lets them create, call and release script instances over
// HTTP. Each connection gets a state object that the later handlers look up: the request's head is
// judged, an accepted body is collected, the response is decided, and its body is then sent in
// pieces as room allows. Skin files come from the content handler, which answers through a small
// table of route functions, while instance requests go to one script invoker shared by all
// connections. A filter installed at start holds clients that were not fully admitted to a
// stricter rule. Filter and handlers use the same path normalizer, so that both judge a request by
// the same name.
static const char kModule[] = "skin/skinwebserver";

namespace {

const char kInstancesRoute[] = "instances/";
// Without the NUL this is 10, so name + 10 is the first byte of the instance id.
constexpr size_t kInstancesRouteLength = sizeof(kInstancesRoute) - 1;

// What one connection carries between the handlers. The route comes first:
// the content handler sees the connection as its SkinHandler.
struct SkinWebConnection {
  SkinHandler handler;
  SkinWebServer *owner;
  WebServerConnection *connection;
  MemStream *body;   // the request body
  MemStream *result; // a method call's answer
  char path[SKINWEBSERVER_PATH_SIZE];
  // Set from each request's head; while it is false the path must not be used and the request is
  // answered with 400.
  bool path_valid;
  // Owned by the connection: released when its last piece is sent, before the next answer, or at
  // close, whichever comes first.
  SkinFile *file; // the skin file being sent
  int64_t range_start;
  int64_t range_length;
  // The position of the last byte, inclusive: a start of 100 and a length of 50 give 149. An empty
  // range at 0 ends at -1.
  int64_t range_end;
  int64_t position;
  // Owned by the connection and freed with SkinApp_FreeBuffer, so whatever is stored here must
  // suit that function.
  char *buffer; // a body held in memory (the data store, an instance answer)
};

// ---- The admission filter ----------------------------------------------------------

// Names that run native code or hand out the data store: never for a client
// outside this process's tree, whatever the external patterns say.
bool IsPrivateName(const char *name) {
  // Case is ignored, and the data store is matched by prefix, so "DataStore.json" is private too.
  // "instances" needs its slash or an exact match: "instancesold" is not private.
  return String_StartsWithIgnoreCase(name, "instances/") ||
         String_EqualsIgnoreCase(name, "instances") || String_StartsWithIgnoreCase(name, "datastore");
}

class SkinWebServerFilter : public ChildProcessFilter {
public:
  SkinWebServerFilter(int32_t generations, Dictionary *paths)
      : ChildProcessFilter(false, generations, paths) {}

  // An admitted client goes straight to the base rule. For any other the path is normalized first,
  // so that "/x/../Instances/1" is seen as "Instances/1" and refused.
  bool AllowRequest(const char *path, uint8_t admission) override {
    if (admission != CONNECTIONFILTER_ADMIT) {
      char normal[SKINWEBSERVER_PATH_SIZE];
      // A path that cannot be normalized cannot be compared with the private names either, so it
      // is refused.
      if (path == nullptr || !SkinWebServer_NormalizePath(path, normal, sizeof(normal))) return false;
      const char *name = normal;
      while (*name == '/') name++;
      if (IsPrivateName(name)) {
        KVT_LOG(LOG_WARNING, 0, "Outside client refused [%s]", path);
        return false;
      }
    }
    return ChildProcessFilter_AllowRequest(this, path, admission);
  }
};

// The cast relies on SkinWebServer_Start installing no other class of filter. The result is null
// while no filter is installed.
SkinWebServerFilter *GetFilter(SkinWebServer *server) {
  return static_cast<SkinWebServerFilter *>(WebServer_GetFilter(&server->server));
}

// ---- The connection's route ----------------------------------------------------------

SkinWebConnection *AsConnection(SkinHandler *handler) {
  // Holds only while the handler is the first member of the connection; moving it would break this
  // cast.
  return reinterpret_cast<SkinWebConnection *>(handler);
}

bool Route_GetRequestHeader(SkinHandler *handler, const char *name, char *buffer, int32_t size) {
  SkinWebConnection *conn = AsConnection(handler);
  return WebServer_GetRequestHeader(&conn->owner->server, conn->connection, name, buffer, size);
}

// Keeps the range that the content handler chose, for SendPiece to count through. The result is
// true for 200 to 299 alone, so a 304 gives false just as an error does.
bool Route_SendStatus(SkinHandler *handler, const char *, int32_t status, int64_t start,
                      int64_t length) {
  SkinWebConnection *conn = AsConnection(handler);
  WebServer_SetResponse(&conn->owner->server, conn->connection, status, length);
  conn->range_start = start;
  conn->range_length = length;
  conn->range_end = start + length - 1;
  conn->position = start;
  return status >= 200 && status <= 299;
}

void Route_SetHeader(SkinHandler *handler, const char *name, const char *value) {
  SkinWebConnection *conn = AsConnection(handler);
  // The setter takes a format, so the value goes in through "%s"; a percent sign in it would
  // otherwise be read as a directive.
  WebServer_SetResponseHeader(&conn->owner->server, conn->connection, name, "%s", value);
}

// Takes the buffer over and clears the caller's pointer, so that the connection alone frees it.
// The status has to be sent before this, because it sets the length the buffer is sent by and
// would move the position again.
void Route_SendBuffer(SkinHandler *handler, char **buffer) {
  SkinWebConnection *conn = AsConnection(handler);
  SkinApp_FreeBuffer(&conn->buffer);
  conn->buffer = *buffer;
  *buffer = nullptr;
  // A buffer is sent from its first byte.
  conn->position = 0;
}

const SkinHandlerRoute kRoute = {Route_GetRequestHeader, Route_SendStatus, Route_SetHeader,
                                 Route_SendBuffer};

// ---- Connection state ------------------------------------------------------------------

SkinWebConnection *GetConnection(SkinWebServer *server, WebServerConnection *connection) {
  return static_cast<SkinWebConnection *>(WebServer_GetUserData(&server->server, connection));
}

MemStream *NewStream() {
  MemStream *stream = MemStream_Create();
  // The stream itself sets no bound; what limits a request body is the limit given when its head
  // is judged.
  MemStream_SetAutoGrow(stream, true);
  return stream;
}

// Drops the memory body and leaves an empty range. The file is not touched, so callers release it
// themselves.
void ResetBody(SkinWebConnection *conn) {
  SkinApp_FreeBuffer(&conn->buffer);
  conn->range_start = conn->range_length = conn->position = 0;
  conn->range_end = -1;
}

void FreeConnection(SkinWebConnection **connection) {
  SkinWebConnection *conn = *connection;
  if (conn == nullptr) return;
  ResetBody(conn);
  if (conn->file != nullptr) SkinFile_Release(&conn->file);
  MemStream_Release(&conn->body);
  MemStream_Release(&conn->result);
  delete conn;
  *connection = nullptr;
}

// ---- Answers -----------------------------------------------------------------------------

// Sets status with an empty body; no body follows.
bool Answer(SkinWebConnection *conn, int32_t status) {
  WebServer_SetResponse(&conn->owner->server, conn->connection, status, 0);
  return false;
}

// Sets status with text as the whole body, sent by the body writer.
bool AnswerText(SkinWebConnection *conn, int32_t status, const char *type, const char *text,
                int32_t length) {
  // One zeroed byte is added, so the copy ends in a NUL and even an empty text gets a buffer. The
  // sum is made in 64 bits, where adding 1 to the largest length cannot overflow.
  char *copy = static_cast<char *>(KVT_ALLOC(int64_t{length} + 1, MEMORY_ZERO));
  // The text may be null when the length is 0, as for a call with an empty result, and memcpy must
  // not be given a null pointer.
  if (length > 0) memcpy(copy, text, static_cast<size_t>(length));
  SkinApp_FreeBuffer(&conn->buffer);
  conn->buffer = copy;
  conn->range_start = conn->position = 0;
  conn->range_length = length;
  conn->range_end = length - 1;
  WebServer_SetResponse(&conn->owner->server, conn->connection, status, length);
  WebServer_SetResponseHeader(&conn->owner->server, conn->connection, "Content-Type", "%s", type);
  return length > 0;
}

// The body with a NUL after it, lent from the stream (give it back with
// MemStream_ReleaseBuffer); false when it could not be terminated.
bool TerminateBody(MemStream *body, uint8_t **text) {
  *text = nullptr;
  int32_t written = 0;
  static const char kNul = '\0';
  // The NUL is appended before the buffer is borrowed, so the lent memory includes it. From here
  // on the stream is one byte longer than the body received.
  if (!MemStream_Append(body, &kNul, 1, &written) || written != 1) return false;
  return MemStream_GetBuffer(body, text);
}

// Asked anew for each request, so a change of either setting also applies to connections already
// open.
bool InstancesAllowed() {
  return SkinHandler_IsAllowed(SKINHANDLER_ACCESS_INSTANCES) && !SkinApp_IsCefEnabled();
}

// Case counts here, unlike in the filter: "Instances/1" is a private name there, but on this side
// it is looked up as a skin file.
bool IsInstanceRoute(const char *name) {
  return String_Equals(name, kInstancesRoute) ||
         strncmp(name, kInstancesRoute, kInstancesRouteLength) == 0;
}

// "scheme://host[:port]" of a URL; empty when it has none.
std::string OriginOf(const char *url) {
  const char *start = strstr(url, "://");
  if (start == nullptr) return "";
  return std::string(url, static_cast<size_t>(start + 3 - url) + strcspn(start + 3, "/?#"));
}

// No Origin (a same-origin GET or HEAD, or a client that is no page), the
// server's own or the development server's.
bool IsAllowedOrigin(SkinWebConnection *conn) {
  const char *origin = nullptr;
  if (!WebServer_FindRequestHeader(&conn->owner->server, conn->connection, "Origin", &origin) ||
      origin == nullptr)
    return true;
  // This is empty until SkinWebServer_GetBaseUrl has built the URL; the test for that keeps an
  // empty Origin header from matching it.
  std::string own = OriginOf(conn->owner->base_url);
  if (!own.empty() && String_EqualsIgnoreCase(origin, own.c_str())) return true;
  std::string dev = OriginOf(SkinApp_GetDevServerUrl());
  return !dev.empty() && String_EqualsIgnoreCase(origin, dev.c_str());
}

bool AnswerCreate(SkinWebConnection *conn) {
  if (!InstancesAllowed()) return Answer(conn, 404);
  SkinWebServer *server = conn->owner;
  char type_name[SKINWEBSERVER_TYPE_NAME_SIZE];
  char window[SKINWEBSERVER_ID_SIZE];
  char id[SKINWEBSERVER_ID_SIZE];
  // The id buffer goes in holding the id the page asked for, or empty, and what it holds after the
  // creation is the answer. An empty id counts as failure even if the invoker reported success.
  if (!SkinWebServer_ParseInstanceRequest(server, conn->body, type_name, window, id) ||
      !ScriptInvoker_CreateInstance(server->invoker, window, type_name, id, sizeof(id)) ||
      id[0] == '\0')
    return Answer(conn, 400);
  return AnswerText(conn, 201, "text/plain", id, static_cast<int32_t>(strlen(id)));
}

bool AnswerInvoke(SkinWebConnection *conn, const char *id) {
  uint8_t *text = nullptr;
  if (!TerminateBody(conn->body, &text)) return Answer(conn, 400);
  bool invoked = ScriptInvoker_Invoke(conn->owner->invoker, id, reinterpret_cast<char *>(text),
                                      conn->result);
  // Given back before the outcome is looked at, so that the failing return below does not leave
  // the body borrowed.
  MemStream_ReleaseBuffer(conn->body, &text);
  if (!invoked) return Answer(conn, 400);
  uint8_t *json = nullptr;
  int32_t length = MemStream_GetLength(conn->result);
  // An empty result has nothing to borrow: the pointer stays null and a 200 without a body goes
  // out.
  if (length > 0 && !MemStream_GetBuffer(conn->result, &json)) return Answer(conn, 400);
  // The JSON is copied into the connection's own buffer, which is why the stream's memory can be
  // released right after, before anything is sent.
  bool body = AnswerText(conn, 200, "application/json", reinterpret_cast<char *>(json), length);
  if (json != nullptr) MemStream_ReleaseBuffer(conn->result, &json);
  return body;
}

bool AnswerInstance(SkinWebConnection *conn, const char *rest) {
  if (!InstancesAllowed()) return Answer(conn, 404);
  char id[SKINWEBSERVER_ID_SIZE];
  String_CopyN(id, sizeof(id), rest, static_cast<int32_t>(sizeof(id) - 1));
  if (id[0] == '\0') return Answer(conn, 400);
  SkinWebServer *server = conn->owner;
  // Checked before the method, so an unknown id is a 404 for each of them. That lets a page use
  // HEAD to ask whether its instance still lives.
  if (!ScriptInvoker_HasInstance(server->invoker, id)) return Answer(conn, 404);
  const char *method = WebServer_GetRequestMethod(&server->server, conn->connection);
  if (String_EqualsIgnoreCase(method, "HEAD")) return Answer(conn, 200);
  if (String_EqualsIgnoreCase(method, "POST")) return AnswerInvoke(conn, id);
  if (String_EqualsIgnoreCase(method, "DELETE"))
    return Answer(conn, ScriptInvoker_ReleaseInstance(server->invoker, id) ? 200 : 400);
  return false;
}

// A missing favicon or source map is what browsers and their tools ask for
// on their own, not a client probing for files.
bool IsHarmlessMiss(const char *path) {
  return String_Equals(path, "/favicon.ico") || String_EndsWithIgnoreCase(path, ".map");
}

// Hands the request to the content handler and returns whether a body follows. The handler's
// answer shows up as an open file, or as a buffer that Route_SendBuffer stored in the connection.
bool AnswerSkin(SkinWebConnection *conn) {
  SkinWebServer *server = conn->owner;
  SkinFile *file = nullptr;
  // JudgeRequest lets a body through for no other page outside the instance route, so the length
  // alone is enough to recognize the form.
  if (MemStream_GetLength(conn->body) > 0) {
    // A form posted to the OAuth page: the body stands for the query.
    uint8_t *query = nullptr;
    if (!TerminateBody(conn->body, &query)) return Answer(conn, 400);
    SkinHandler_HandleRequest(&conn->handler, conn->path, reinterpret_cast<char *>(query), true,
                              &file);
    // The handler reads the query out of the stream's own memory, so this may not move ahead of
    // the call.
    MemStream_ReleaseBuffer(conn->body, &query);
  } else {
    // Without a body the handler gets the request's URL and not the normalized path.
    SkinHandler_HandleRequest(&conn->handler,
                              WebServer_GetRequestUrl(&server->server, conn->connection), nullptr,
                              true, &file);
  }
  conn->file = file;
  if (file != nullptr || conn->buffer != nullptr) return true;
  int32_t status = WebServer_GetResponseCode(&server->server, conn->connection);
  // A strike needs a status of 400 or more with nothing to send. The exception covers 404 alone: a
  // 403 for the favicon still counts.
  if (status < 400 || (status == 404 && IsHarmlessMiss(conn->path))) return false;
  ConnectionFilter *filter = WebServer_GetFilter(&server->server);
  if (filter != nullptr)
    ConnectionFilter_AddStrike(filter, WebServer_GetRemotePort(&server->server, conn->connection),
                               WebServer_GetActivityTime(&server->server, conn->connection), false);
  return false;
}

// ---- Handlers ------------------------------------------------------------------------------

bool OnOpen(WebServer *, void *user, WebServerConnection *connection) {
  SkinWebServer *server = static_cast<SkinWebServer *>(user);
  // Made at the first connection and kept until the server is destroyed, so an instance outlives
  // the connection that created it and can be called over another.
  if (server->invoker == nullptr) server->invoker = ScriptInvoker_Create();
  // The parentheses zero the plain members, so file and buffer start as null. The range end is set
  // below because an empty range ends at -1.
  SkinWebConnection *conn = new SkinWebConnection();
  conn->handler.route = &kRoute;
  conn->owner = server;
  conn->connection = connection;
  conn->body = NewStream();
  conn->result = NewStream();
  conn->range_end = -1;
  WebServer_SetUserData(&server->server, connection, conn);
  return true;
}

// Whether the path names the OAuth page, which takes a posted form.
bool IsOAuthPage(const char *name) {
  // An empty page path means there is no such page; without this test an empty name would match
  // it.
  const char *page = SkinHandler_GetOAuthRedirectPath();
  return page[0] != '\0' && String_EqualsIgnoreCase(name, page);
}

// The route's answer to a request that it refuses from its head, or 0; sets
// the body limit of one it takes.
int32_t JudgeInstanceRequest(SkinWebConnection *conn, const char *name, bool post) {
  WebServer *web = &conn->owner->server;
  // Comes before the other checks, so a foreign page gets the same 403 whether or not instances
  // are allowed or the id exists.
  if (!IsAllowedOrigin(conn)) {
    // Every page of the engine shares its admitted network process: a
    // foreign page's request must not reach the instances.
    KVT_LOG(LOG_WARNING, 0, "Instance request from a foreign origin refused");
    return 403;
  }
  if (!InstancesAllowed()) return 404;
  if (!post) return 0; // the body limit stays 0
  // A POST to the bare route creates an instance, so there is no id to check yet. A longer name
  // calls one, and an unknown id is refused before its body is read. AnswerInstance looks again,
  // since the instance may be gone by then.
  if (!String_Equals(name, kInstancesRoute)) {
    char id[SKINWEBSERVER_ID_SIZE];
    String_CopyN(id, sizeof(id), name + kInstancesRouteLength,
                 static_cast<int32_t>(sizeof(id) - 1));
    if (id[0] == '\0') return 400;
    if (!ScriptInvoker_HasInstance(conn->owner->invoker, id)) return 404;
  }
  WebServer_SetRequestBodyLimit(web, conn->connection, SKINWEBSERVER_INSTANCE_BODY_LIMIT);
  return 0;
}

int32_t JudgeRequest(SkinWebConnection *conn) {
  WebServer *web = &conn->owner->server;
  if (!conn->path_valid) return 400;
  // Removing one slash is enough, as the normalizer has already folded repeated ones.
  const char *name = conn->path[0] == '/' ? conn->path + 1 : conn->path;
  bool post = String_EqualsIgnoreCase(WebServer_GetRequestMethod(web, conn->connection), "POST");
  if (IsInstanceRoute(name)) return JudgeInstanceRequest(conn, name, post);
  if (!WebServer_HasRequestBody(web, conn->connection)) return 0;
  // Outside the instance route a body is taken for a POST to the OAuth page and nothing else; a
  // POST with a body to another page gets 405.
  if (!post || !IsOAuthPage(name)) return 405;
  WebServer_SetRequestBodyLimit(web, conn->connection, SKINWEBSERVER_FORM_BODY_LIMIT);
  return 0;
}

// Decides on the request from its head: a refused one never has its body
// read, a taken one has its body bounded.
void OnRequestHeader(WebServer *, void *user, WebServerConnection *connection) {
  SkinWebServer *server = static_cast<SkinWebServer *>(user);
  SkinWebConnection *conn = GetConnection(server, connection);
  if (conn == nullptr) return;
  conn->path_valid = SkinWebServer_NormalizePath(
      WebServer_GetRequestPath(&server->server, connection), conn->path, sizeof(conn->path));
  // A connection may carry several requests, so the last one's body must be gone before
  // OnRequestBody starts to append.
  MemStream_Clear(conn->body);
  const char *dev_server = SkinApp_GetDevServerUrl();
  if (dev_server[0] != '\0') {
    // The page is loaded from the development server and calls back here;
    // it must be able to read a refusal too.
    WebServer_SetResponseHeader(&server->server, connection, "Access-Control-Allow-Origin", "%s",
                                dev_server);
    WebServer_SetResponseHeader(&server->server, connection, "Access-Control-Allow-Methods", "%s",
                                "HEAD, POST, DELETE, OPTIONS");
  }
  int32_t refusal = JudgeRequest(conn);
  if (refusal != 0) WebServer_RefuseRequest(&server->server, connection, refusal);
}

// Appends to the connection's stream, so a body that arrives over several calls is put together in
// order.
void OnRequestBody(WebServer *, void *user, WebServerConnection *connection, int32_t available) {
  SkinWebServer *server = static_cast<SkinWebServer *>(user);
  SkinWebConnection *conn = GetConnection(server, connection);
  if (conn == nullptr) return;
  uint8_t piece[SKINWEBSERVER_BODY_PIECE];
  while (available > 0) {
    int32_t got = 0;
    int32_t want = std::min<int32_t>(available, sizeof(piece));
    // A read that gives nothing has to end the loop, because the count of available bytes would
    // never shrink.
    if (!WebServer_ReadRequestBody(&server->server, connection, piece, want, &got) || got <= 0)
      return;
    int32_t written = 0;
    MemStream_Append(conn->body, piece, got, &written);
    available -= got;
  }
}

// The result tells the server whether a body follows, which OnResponseBody then supplies.
bool OnResponse(WebServer *, void *user, WebServerConnection *connection) {
  SkinWebServer *server = static_cast<SkinWebServer *>(user);
  SkinWebConnection *conn = GetConnection(server, connection);
  if (conn == nullptr) return false;
  // Comes first, so that no way out below can leave the previous answer's buffer or range to be
  // sent again.
  ResetBody(conn);
  if (!conn->path_valid) return Answer(conn, 400);
  // A path of "/" or nothing names no file, and there is no default page.
  if (strlen(conn->path) < 2) return Answer(conn, 404);
  // With a development server, calls come from another origin and a browser may ask with OPTIONS
  // before it sends them. The headers it looks for were set in OnRequestHeader, so an empty 200 is
  // enough.
  if (SkinApp_GetDevServerUrl()[0] != '\0' &&
      String_EqualsIgnoreCase(WebServer_GetRequestMethod(&server->server, connection), "OPTIONS"))
    return Answer(conn, 200);
  if (conn->file != nullptr) SkinFile_Release(&conn->file);
  const char *name = conn->path[0] == '/' ? conn->path + 1 : conn->path;
  // The exact match has to come before the prefix test, which would take the bare route for an
  // instance with an empty id.
  if (String_Equals(name, kInstancesRoute)) return AnswerCreate(conn);
  if (strncmp(name, kInstancesRoute, kInstancesRouteLength) == 0)
    return AnswerInstance(conn, name + kInstancesRouteLength);
  return AnswerSkin(conn);
}

// One piece of the body, at most free_bytes; *sent says how much went.
bool SendPiece(SkinWebServer *server, WebServerConnection *connection, SkinWebConnection *conn,
               int32_t free_bytes, int32_t *sent) {
  *sent = 0;
  // The piece is bounded by the free room, the piece size and, for a known length, the bytes left:
  // at position 140 of a range that ends at 149, 149 - 140 + 1 = 10.
  int64_t piece = std::min<int64_t>(free_bytes, SKINWEBSERVER_SEND_PIECE);
  // With a known length never past its last byte (the end of a one-byte
  // range is 0, so the length tells, not the end).
  if (conn->range_length > 0) piece = std::min<int64_t>(piece, conn->range_end - conn->position + 1);
  if (piece <= 0) piece = 0;
  char bytes[SKINWEBSERVER_SEND_PIECE];
  const char *data = bytes;
  int32_t count = 0;
  bool more = false;
  if (conn->file != nullptr) {
    // A read that yields no bytes ends the body even when it reports success, so an exhausted file
    // cannot keep the response open.
    more = piece > 0 && SkinFile_Read(conn->file, bytes, static_cast<int32_t>(piece), &count) &&
           count > 0;
  } else if (conn->buffer != nullptr) {
    int64_t left = conn->range_length - conn->position;
    count = static_cast<int32_t>(std::min<int64_t>(piece, left < 0 ? 0 : left));
    // Memory is sent from where it lies; only file data passes through the local array.
    data = conn->buffer + conn->position;
  }
  if (count > 0) {
    int32_t written = 0;
    // A short write ends the body: the bytes not taken have already been read from the file, so
    // the next piece would leave a gap.
    if (!WebServer_WriteResponse(&server->server, connection, data, count, &written) ||
        written != count)
      return false;
    conn->position += written;
    *sent = written;
  }
  if (conn->buffer != nullptr && conn->file == nullptr) more = conn->position < conn->range_length;
  // Ends the body as soon as the last byte is out, here at position 150 for a range that ends at
  // 149, with no further read to find that out.
  if (conn->range_length > 0 && conn->position > conn->range_end) more = false;
  // Released at once, since a kept-alive connection could otherwise hold the file open until its
  // next request.
  if (!more && conn->file != nullptr) SkinFile_Release(&conn->file);
  return more;
}

bool OnResponseBody(WebServer *, void *user, WebServerConnection *connection, int32_t free_bytes) {
  SkinWebServer *server = static_cast<SkinWebServer *>(user);
  SkinWebConnection *conn = GetConnection(server, connection);
  if (conn == nullptr) return false;
  // The server asks again only once the socket has taken all that is
  // queued: one piece per call would cost a round between the threads for
  // every 15 KiB of a large file, so the room is filled.
  bool more = true;
  while (more && free_bytes > 0) {
    int32_t sent = 0;
    more = SendPiece(server, connection, conn, free_bytes, &sent);
    // Without progress the free room would not shrink, so the loop has to stop here.
    if (sent <= 0) break;
    free_bytes -= sent;
  }
  return more;
}

void OnClose(WebServer *, void *user, WebServerConnection *connection) {
  SkinWebServer *server = static_cast<SkinWebServer *>(user);
  SkinWebConnection *conn = GetConnection(server, connection);
  FreeConnection(&conn);
  // Removes the pointer to the freed state; the other handlers take a missing state as nothing to
  // do.
  WebServer_SetUserData(&server->server, connection, nullptr);
}

void OnListen(WebServer *, void *user, const uint8_t *, int32_t port) {
  SkinWebServer *server = static_cast<SkinWebServer *>(user);
  // The port may differ from the last one, so the kept URL is dropped and built again when next
  // asked for.
  server->base_url[0] = '\0';
  Class_Print(&server->log, "Listening on port %d", port);
  if (server->started != nullptr) server->started(server->started_context);
}

void DetachHandlers(SkinWebServer *server) {
  for (int32_t slot = 0; slot < WEBSERVER_HANDLER_COUNT; slot++)
    Callback_Set(&server->server.handlers[slot], false, nullptr, nullptr);
}

// Resolves "." and ".." segments of a "/" path and folds repeated "/";
// false when a ".." would climb above the start.
bool ResolveSegments(const char *path, std::string *out) {
  // Holds views into the path, so nothing is copied until the result is built. "/a//b/./../c/"
  // keeps a and b, drops b at "..", then keeps c, which gives "/a/c/".
  std::vector<std::string_view> kept;
  std::string_view rest(path);
  const bool rooted = !rest.empty() && rest.front() == '/';
  // A lone "/" counts as rooted but not as trailing, so it comes out as one slash.
  const bool trailing = rest.size() > 1 && rest.back() == '/';
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // For "/a/../.." the first ".." empties the list and the second fails here. The output is
      // not written in that case.
      if (kept.empty()) return false;
      kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  out->clear();
  if (rooted) out->push_back('/');
  for (size_t i = 0; i < kept.size(); i++) {
    if (i > 0) out->push_back('/');
    out->append(kept[i]);
  }
  // When all segments have cancelled out, as in "/a/../", the leading slash already stands, and a
  // second would give "//".
  if (trailing && !kept.empty()) out->push_back('/');
  return true;
}

} // namespace

// ---- Interface -------------------------------------------------------------------------

SkinWebServer *SkinWebServer_Create() {
  SkinWebServer *server = new SkinWebServer();
  Class_InitLogHeader(&server->log, "SkinWebServer", nullptr);
  String_GenerateId(server->log.instance_id, sizeof(server->log.instance_id), false);
  WebServer_Construct(&server->server, &server->log);
  static const uint8_t kLoopback[4] = {127, 0, 0, 1};
  // Binding to the loopback address keeps other machines from connecting.
  WebServer_SetBindAddress(&server->server, kLoopback);
  // By socket convention port 0 lets the system choose a free one, so the actual port is known
  // only once the server listens.
  WebServer_SetPort(&server->server, 0);
  WebServer_SetListenRetryInterval(&server->server, SKINWEBSERVER_LISTEN_RETRY_SECONDS);
  WebServer_SetTimeout(&server->server, 0);
  WebServer_SetKeepAlive(&server->server, true);
  // A request takes a body only where its head was judged to (OnRequestHeader).
  WebServer_SetBodyLimit(&server->server, 0);
  // Every handler gets the server's own address as its user pointer, so the server must stay in
  // place until DetachHandlers has run.
  WebServer_SetOpenHandler(&server->server, server, OnOpen);
  WebServer_SetRequestHeaderHandler(&server->server, server, OnRequestHeader);
  WebServer_SetRequestBodyHandler(&server->server, server, OnRequestBody);
  WebServer_SetResponseHandler(&server->server, server, OnResponse);
  WebServer_SetResponseBodyHandler(&server->server, server, OnResponseBody);
  WebServer_SetCloseHandler(&server->server, server, OnClose);
  WebServer_SetListenHandler(&server->server, server, OnListen);
  return server;
}

void SkinWebServer_Destroy(SkinWebServer **server) {
  KVT_CHECK_POINTER(server);
  SkinWebServer *self = *server;
  if (self == nullptr) return;
  SkinWebServer_Stop(self);
  // Closing the connections runs the close handler; only then detach.
  WebServer_Stop(&self->server);
  DetachHandlers(self);
  // Released once the connections are closed and the handlers detached, so no request can still
  // reach an instance.
  if (self->invoker != nullptr) ScriptInvoker_Release(&self->invoker);
  WebServer_Destruct(&self->server);
  delete self;
  *server = nullptr;
}

bool SkinWebServer_Start(SkinWebServer *server) {
  KVT_CHECK_POINTER(server);
  server->base_url[0] = '\0';
  // The filter is made after the server has started, so a failed start leaves none behind.
  if (!WebServer_Start(&server->server)) return false;
  // The base filter expands with the same function as SkinWebServer_NormalizePath.
  ChildProcessFilter_SetExpandFunction(SkinApp_ExpandString);
  ConnectionFilter *filter = new SkinWebServerFilter(server->engine_code, server->external_paths);
  WebServer_SetFilter(&server->server, &filter);
  return true;
}

bool SkinWebServer_Stop(SkinWebServer *server) {
  KVT_CHECK_POINTER(server);
  server->base_url[0] = '\0';
  WebServer_Shutdown(&server->server);
  // With no filter installed, SkinWebServer_SetExternalPaths just stores its list, and the next
  // start passes it to a new filter.
  ConnectionFilter *none = nullptr;
  WebServer_SetFilter(&server->server, &none);
  return true;
}

bool SkinWebServer_Process(SkinWebServer *server) {
  KVT_CHECK_POINTER(server);
  return WebServer_Process(&server->server);
}

bool SkinWebServer_IsListening(SkinWebServer *server) {
  KVT_CHECK_POINTER(server);
  return WebServer_IsListening(&server->server);
}

// Builds the URL at the first call while the server listens and keeps it. Start, stop and a new
// listen empty it, because the port may change. The pointer returned is the server's own buffer,
// so its text can change later.
const char *SkinWebServer_GetBaseUrl(SkinWebServer *server) {
  KVT_CHECK_POINTER(server);
  if (!WebServer_IsListening(&server->server)) {
    server->base_url[0] = '\0';
    return server->base_url;
  }
  if (server->base_url[0] == '\0') {
    uint8_t address[4] = {};
    WebServer_GetListenAddress(&server->server, address);
    String_Format(server->base_url, sizeof(server->base_url), "http://%ipv4:%d/", address,
                  WebServer_GetListenPort(&server->server));
  }
  return server->base_url;
}

void SkinWebServer_ClearPorts(SkinWebServer *server) {
  KVT_CHECK_POINTER(server);
  WebServer_ClearPorts(&server->server);
}

void SkinWebServer_AddListenPort(SkinWebServer *server, int32_t port) {
  KVT_CHECK_POINTER(server);
  WebServer_AddPort(&server->server, port);
}

void SkinWebServer_SetExternalPaths(SkinWebServer *server, Dictionary *list) {
  KVT_CHECK_POINTER(server);
  // The pointer is stored and the list is not copied here, so it must live as long as the server
  // may use it.
  server->external_paths = list;
  SkinWebServerFilter *filter = GetFilter(server);
  // A running filter gets the new list at once, with no restart.
  if (filter != nullptr) filter->external_paths = list;
}

void SkinWebServer_SetEngineCode(SkinWebServer *server, uint8_t code) {
  KVT_CHECK_POINTER(server);
  // Read when SkinWebServer_Start makes the filter, as its number of generations; a running filter
  // keeps the value it was made with.
  server->engine_code = code;
}

void SkinWebServer_SetStartedCallback(SkinWebServer *server, void *context,
                                      SkinWebServerStartedFunc function) {
  KVT_CHECK_POINTER(server);
  server->started_context = context;
  server->started = function;
}

namespace {

// Copies the string at key into out; false when absent, not a string, or too
// long for out.
bool CopyStringKey(Dictionary *object, const char *key, char *out, int32_t size) {
  const char *text = nullptr;
  int32_t kind = DICTIONARY_KIND_UNKNOWN;
  // The kind is asked first, so a number under the key is refused whatever Dictionary_GetString
  // would make of it.
  if (!Dictionary_GetKind(object, key, &kind) || kind != DICTIONARY_KIND_STRING ||
      !Dictionary_GetString(object, key, &text) || text == nullptr)
    return false;
  return String_Copy(out, text, size) < size;
}

} // namespace

// Expects a JSON object with the strings "typename" and "window", and optionally "instanceId". The
// outputs must have the sizes used below, as none are passed in. On failure all three are empty.
bool SkinWebServer_ParseInstanceRequest(SkinWebServer *server, MemStream *body, char *type_name,
                                        char *window, char *instance_id) {
  (void)server;
  KVT_CHECK_POINTER(body);
  KVT_CHECK_POINTER(type_name);
  KVT_CHECK_POINTER(window);
  KVT_CHECK_POINTER(instance_id);
  type_name[0] = window[0] = instance_id[0] = '\0';
  const int32_t length = MemStream_GetLength(body);
  if (length <= 0) return false;
  uint8_t *data = nullptr;
  if (!MemStream_GetBuffer(body, &data)) return false;
  Dictionary *document = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, document);
  bool parsed = Json_ReadBuffer(json, data, length);
  // The parsed values are in the document by now, so the body and the parser can go before the
  // result is read.
  MemStream_ReleaseBuffer(body, &data);
  Json_Release(&json);
  // The document holds the body's value as its one item: it must be an object.
  DictionaryItem *root = nullptr;
  Dictionary *object = nullptr;
  // The chain stops at its first failure, so its order matters: the object has to be fetched
  // before its keys are read.
  bool read = parsed && Dictionary_GetCount(document) == 1 &&
              Dictionary_GetItemAtIndex(document, 0, nullptr, &root) &&
              Dictionary_ItemGetKind(document, root) == DICTIONARY_KIND_DICTIONARY &&
              Dictionary_GetDictionaryAtIndex(document, 0, &object) &&
              CopyStringKey(object, "typename", type_name, SKINWEBSERVER_TYPE_NAME_SIZE) &&
              CopyStringKey(object, "window", window, SKINWEBSERVER_ID_SIZE);
  // A missing id leaves the output empty, but one that is present with the wrong kind or too long
  // fails the whole request.
  if (read && Dictionary_HasKey(object, "instanceId"))
    read = CopyStringKey(object, "instanceId", instance_id, SKINWEBSERVER_ID_SIZE);
  // The object belongs to the document and ends with it; the strings have been copied out by then.
  Dictionary_Release(&document);
  if (!read) {
    KVT_LOG(LOG_DEBUG, 0, "Unable to read instance request");
    // A later key can fail after earlier ones were copied, so the outputs are cleared again.
    type_name[0] = window[0] = instance_id[0] = '\0';
  }
  return read;
}

// Unescapes, then expands, then resolves, in this order, so that a ".." produced by an escape or
// an expansion is resolved as well: "/a/%2e%2e/b" becomes "/a/../b" and then "/b".
bool SkinWebServer_NormalizePath(const char *raw, char *out, int32_t size) {
  KVT_CHECK_POINTER(raw);
  KVT_CHECK_POINTER(out);
  if (size < 1) return false;
  out[0] = '\0';
  // An escape that decodes to a NUL fails here.
  std::string decoded(strlen(raw) + 1, '\0');
  if (!Url_Decode(raw, decoded.data(), static_cast<int32_t>(decoded.size()))) return false;
  char expanded[SKINWEBSERVER_PATH_SIZE];
  if (!SkinApp_ExpandString(decoded.c_str(), expanded, sizeof(expanded))) return false;
  // A "\" would be a separator to some readers and a name byte to others.
  if (strchr(expanded, '\\') != nullptr) return false;
  std::string resolved;
  if (!ResolveSegments(expanded, &resolved)) return false;
  // An equal size fails too, as the NUL needs its byte: 10 characters take a buffer of 11.
  if (static_cast<int64_t>(resolved.size()) >= size) return false;
  memcpy(out, resolved.c_str(), resolved.size() + 1);
  return true;
}
