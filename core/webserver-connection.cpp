// The embedded web server's connections: one phase machine per accepted
// socket that parses a request, hands it to the owner's handlers, writes the
// response and keeps the connection alive, lingers or closes it.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "core/asyncsocket.h"
#include "core/connectionfilter.h"
#include "core/core.h"
#include "core/date.h"
#include "core/dictionary.h"
#include "core/dupstream.h"
#include "core/eventqueue.h"
#include "core/linux/clock.h"
#include "core/mime.h"
#include "core/str.h"
#include "core/url.h"
#include "core/webget.h"
#include "core/webserver-internal.h"

// Turns socket events into phase changes, keeping the two sides apart: the socket callbacks only
// move bytes through the connection's DupStream or set close_requested, then schedule a run.
// WebServer_ProcessConnection does the rest, running the current phase's function again and again
// until the phase stays the same. A phase function that returns true without changing the phase is
// waiting, and false reports a failed connection to the caller. A connection is constructed, then
// attached, processed as often as it is scheduled, and destructed last. ResetConnection clears the
// per-request state between two requests on one socket.
static const char kModule[] = "core/webserver";

namespace {

constexpr int kVerbose = 0;       // optional lines of the connection's life
constexpr int kVerboseBlocked = 1;
constexpr int kVerboseHeaders = 8; // request and response head dumps

// Indexed by the phase number, so the order must follow the WEBSERVER_PHASE_ values. Entry 0 also
// serves for numbers outside the table.
const char *const kPhaseNames[] = {"Unknown",        "Open",           "RequestHeader",
                                   "RequestBody",    "ResponseHeader", "ResponseBody",
                                   "ResponseFinish", "Linger",         "Close",
                                   "Done"};

// kWait is no error: the built head stays in header_text and the same phase tries again on its
// next run. kFailed makes the phase functions return false.
enum class HeadState { kSent, kWait, kFailed };

// False means that nobody registered for the slot, and each caller then picks its own default. The
// pointer is stored untyped, so F must be the function type that belongs to the slot; nothing
// checks it here.
template <typename F> bool GetHandler(WebServer *server, WebServerHandlerSlot slot, void **user,
                                      F *function) {
  void *pointer = nullptr;
  if (!Callback_Get(&server->handlers[slot], user, &pointer)) return false;
  *function = reinterpret_cast<F>(pointer);
  return true;
}

// ---- Socket callbacks (I/O worker threads) ------------------------------------------

int32_t OnReadSpace(AsyncSocket *, void *user) {
  // Stays 0 when the query fails, which reports no room instead of an undefined amount.
  int32_t space = 0;
  DupStream_InputGetFreeSpace(static_cast<WebServerConnection *>(user)->dup, &space);
  return space;
}

// Runs on a worker thread, so it only queues the bytes and asks for a run; parsing waits for
// WebServer_ProcessConnection.
void OnDataRead(AsyncSocket *, void *user, const uint8_t *buffer, int32_t length) {
  WebServerConnection *connection = static_cast<WebServerConnection *>(user);
  int32_t written = 0;
  if (DupStream_InputAppend(connection->dup, buffer, length, &written))
    WebServer_ScheduleConnection(connection->server, connection);
}

// Answers with the number of bytes queued for sending, not with free room in the queue.
int32_t OnWriteSpace(AsyncSocket *, void *user) {
  WebServerConnection *connection = static_cast<WebServerConnection *>(user);
  int32_t length = 0;
  DupStream_OutputGetLength(connection->dup, &length);
  // Drained: a response waiting for room or for the send side to go quiet
  // may go on.
  if (length == 0) WebServer_ScheduleConnection(connection->server, connection);
  return length;
}

// Moves at most capacity bytes out of the output queue into the socket's buffer. The transaction
// pairs with the one in WebServer_WriteData, which appends to the same queue. An empty queue gives
// 0.
int32_t OnFillWrite(AsyncSocket *, void *user, uint8_t *buffer, int32_t capacity) {
  WebServerConnection *connection = static_cast<WebServerConnection *>(user);
  int32_t got = 0;
  DupStream_OutputBeginTransaction(connection->dup);
  DupStream_OutputRead(connection->dup, buffer, capacity, &got);
  DupStream_OutputEndTransaction(connection->dup);
  return got;
}

void OnClose(AsyncSocket *, void *user) {
  WebServerConnection *connection = static_cast<WebServerConnection *>(user);
  // Only a flag is left here, because the phase belongs to the processing side.
  // WebServer_ProcessConnection takes the flag with an exchange and moves to the close phase
  // itself.
  connection->close_requested.store(1);
  WebServer_ScheduleStep(connection->server);
}

// The header dictionaries print through the connection's log identity.
void PrintThroughConnection(void *user, const char *format, ...) {
  va_list args;
  va_start(args, format);
  // The user pointer is the connection's log header, as registered in
  // WebServerConnection_Construct; any other pointer would break this cast.
  Class_PrintV(static_cast<ClassLogHeader *>(user), 0, format, args);
  va_end(args);
}

// Takes back all five callbacks, which carry the connection as their user pointer, so that later
// socket events do not reach it. Both closing and destruction call this, and the second call just
// clears them again.
void DetachSocket(WebServerConnection *connection) {
  AsyncSocket *socket = connection->socket;
  AsyncSocket_SetReadSpaceCallback(socket, nullptr, nullptr);
  AsyncSocket_SetDataReadCallback(socket, nullptr, nullptr);
  AsyncSocket_SetWriteSpaceCallback(socket, nullptr, nullptr);
  AsyncSocket_SetFillWriteCallback(socket, nullptr, nullptr);
  AsyncSocket_SetCloseCallback(socket, nullptr, nullptr);
}

// ---- Phases ---------------------------------------------------------------------------

void SetPhase(WebServer *server, WebServerConnection *connection, uint8_t phase);
void JudgeRequest(WebServer *server, WebServerConnection *c);

// May run several times for one connection: while the peer look-up or the filter's answer is
// pending it returns true in the same phase, which means wait. Without a filter the peer counts as
// admitted.
bool PhaseOpen(WebServer *server, WebServerConnection *c) {
  uint8_t answer = CONNECTIONFILTER_ADMIT;
  if (server->filter != nullptr) {
    // What the port's record says was earned by an earlier connection.
    if (!c->opened) ConnectionFilter_ForgetPort(server->filter, c->remote_port);
    // Remembers across those repeated runs that the port's record was already forgotten.
    // Forgetting it again would wipe what this connection has earned since.
    c->opened = true;
    if (!WebServer_LookUpPeer(server, c)) return true; // it schedules the connection
    answer = server->filter->AdmitPeer(c->peer, c->activity_time);
  }
  // Kept for the connection's whole life, since a reset leaves it alone: RequestAllowed passes it
  // to the filter with every later request.
  c->admission = answer;
  if (answer == CONNECTIONFILTER_UNDECIDED) return true;
  Class_Log(&c->log, kVerbose, "Open connection [%ipv4:%d]", c->remote_address, c->remote_port);
  if (answer == CONNECTIONFILTER_REFUSE) {
    // Refused is this connection, not its port: whoever connects from the
    // port next gets a decision of its own.
    SetPhase(server, c, WEBSERVER_PHASE_CLOSE);
    Class_Print(&c->log, "Remote TCP connection has been blocked (%ipv4:%d)", c->remote_address,
                c->remote_port);
    return true;
  }
  void *user = nullptr;
  WebServerOpenFunc open = nullptr;
  // Having no open handler accepts the connection; only a handler that answers false sends it to
  // the close phase.
  if (GetHandler(server, WEBSERVER_HANDLER_OPEN, &user, &open) && !open(server, user, c))
    SetPhase(server, c, WEBSERVER_PHASE_CLOSE);
  else
    SetPhase(server, c, WEBSERVER_PHASE_REQUEST_HEADER);
  return true;
}

// Where the head ends (just past CR LF CR LF), 0 while it has not come, -1
// for bytes no request head holds: a NUL, or a line end without its CR.
int32_t FindHeadEnd(const uint8_t *data, int32_t length) {
  // Scans from the start on each call and stops at the first head end, so body bytes behind it are
  // not judged. For "GET / HTTP/1.1" CR LF CR LF the last LF is at index 17, the three bytes
  // before it match, and 18 is returned.
  for (int32_t i = 0; i < length; i++) {
    uint8_t byte = data[i];
    if (byte == '\0') return -1;
    if (byte != '\n') continue;
    // The test for index 0 comes first, because there is no byte before it to look at.
    if (i == 0 || data[i - 1] != '\r') return -1;
    if (i >= 3 && data[i - 2] == '\n' && data[i - 3] == '\r') return i + 1;
  }
  return 0;
}

// A Content-Length value: decimal digits only (a leading 0 is not octal),
// no sign, no overflow.
bool ParseContentLength(const char *text, int64_t *value) {
  // An empty value is refused rather than read as 0, which would take a body for the next request.
  if (text == nullptr || text[0] == '\0') return false;
  int64_t result = 0;
  for (const char *at = text; *at != '\0'; at++) {
    if (*at < '0' || *at > '9') return false;
    int64_t digit = *at - '0';
    // Checks before multiplying, as signed overflow is undefined. With result 922337203685477580 a
    // digit 7 passes and gives exactly INT64_MAX; for a digit 8 the bound drops to
    // 922337203685477579 and the value is refused.
    if (result > (INT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// Reads the request line's words into the connection; false when it is not
// "method target HTTP/version" or a part does not fit.
bool ReadRequestLine(WebServer *server, WebServerConnection *c, Dictionary *words) {
  const char *parts[3] = {nullptr, nullptr, nullptr};
  int32_t count = 0;
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(words, &item); item != nullptr;
       Dictionary_ItemGetNext(words, item, &item)) {
    // A fourth word makes the line invalid; the check also keeps count inside parts.
    if (count == 3) return false;
    Dictionary_ItemGetString(words, item, &parts[count++]);
  }
  if (count != 3 || parts[0] == nullptr || parts[1] == nullptr || parts[2] == nullptr)
    return false;
  // A result that reaches the buffer size means the text did not fit. The method, URL and version
  // are refused in that case, since a cut one would describe a different request.
  if (String_Copy(c->method, parts[0], sizeof(c->method)) >= static_cast<int32_t>(sizeof(c->method)))
    return false;
  if (String_Copy(c->url, parts[1], sizeof(c->url)) >= static_cast<int32_t>(sizeof(c->url)))
    return false;
  // Splits "HTTP/1.0" at the slash: the part before it must be exactly HTTP in capitals, and "1.0"
  // goes to version, where ReadRequestHeaders compares it.
  const char *slash = strchr(parts[2], '/');
  if (slash == nullptr || std::string_view(parts[2], static_cast<size_t>(slash - parts[2])) != "HTTP")
    return false;
  if (String_Copy(c->version, slash + 1, sizeof(c->version)) >=
      static_cast<int32_t>(sizeof(c->version)))
    return false;
  // The path without query and fragment, never cut: a longer one is refused.
  size_t path_length = strcspn(c->url, "?#");
  if (!Url_GetPath(c->url, c->path, sizeof(c->path))) {
    // Url_GetPath failing has two outcomes, told apart by the length up to the first ? or #: a
    // path too long for the buffer refuses the request, anything else is served as the default
    // document.
    if (path_length >= sizeof(c->path)) return false;
    String_Copy(c->path, server->default_document, sizeof(c->path));
  }
  return true;
}

// Reads the headers the server itself acts on; false for a request whose
// body length cannot be told for sure.
bool ReadRequestHeaders(WebServer *server, WebServerConnection *c) {
  bool close = false;
  bool keep_alive = false;
  bool have_length = false;
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(c->request_headers, &item); item != nullptr;
       Dictionary_ItemGetNext(c->request_headers, item, &item)) {
    const char *name = nullptr;
    const char *value = nullptr;
    // Items without a key cannot be matched to a header name and are passed over.
    if (!Dictionary_ItemGetKey(c->request_headers, item, &name) || name == nullptr) continue;
    if (!Dictionary_ItemGetString(c->request_headers, item, &value)) value = nullptr;
    if (String_EqualsIgnoreCase(name, "Content-Length")) {
      int64_t length = 0;
      if (!ParseContentLength(value, &length)) return false;
      // A repeated Content-Length is accepted only if it agrees: 5 and 5 pass, 5 and 6 refuse the
      // request. have_length is needed because request_length starts at -1.
      if (have_length && length != c->request_length) return false;
      c->request_length = length;
      have_length = true;
    } else if (String_EqualsIgnoreCase(name, "Transfer-Encoding")) {
      // Chunks are the one coding taken; any other body would be read as
      // the next request.
      if (value == nullptr || !String_EqualsIgnoreCase(value, "chunked") || c->chunked)
        return false;
      // Doubles as the marker for a repeated header: a second Transfer-Encoding finds it set and
      // is refused.
      c->chunked = true;
    } else if (String_EqualsIgnoreCase(name, "Connection") && value != nullptr) {
      // Only the start of the value is compared. Separate Connection headers can set both flags,
      // and close then wins below.
      if (String_StartsWithIgnoreCase(value, "close")) close = true;
      if (String_StartsWithIgnoreCase(value, "keep-alive")) keep_alive = true;
    } else if (String_EqualsIgnoreCase(name, "Referer") && value != nullptr) {
      // The copy's result is ignored on purpose of use: a Referer or User-Agent that does not fit
      // does not refuse the request, unlike the parts of the request line.
      String_Copy(c->referer, value, sizeof(c->referer));
    } else if (String_EqualsIgnoreCase(name, "User-Agent") && value != nullptr) {
      String_Copy(c->user_agent, value, sizeof(c->user_agent));
    }
  }
  // Both would leave the body's end to whichever the reader believes.
  if (c->chunked && have_length) return false;
  c->persistent = server->keep_alive && !close;
  // HTTP/1.0 keeps a connection only when the client asks for it.
  if (strcmp(c->version, "1.0") == 0 && !keep_alive) c->persistent = false;
  return true;
}

void LogRequestHead(WebServerConnection *c) {
  Class_Print(&c->log, "Method [%s]", c->method);
  Class_Print(&c->log, "URL [%s] [%s]", c->url, c->path);
  Class_Print(&c->log, "User Agent [%s]", c->user_agent);
  Class_Print(&c->log, "Version [%s]", c->version);
  Class_Print(&c->log, "Persistent [%s]", c->persistent ? "true" : "false");
  Class_Print(&c->log, "---- Header In Begin ----");
  Dictionary_Dump(c->request_headers);
}

// Waits for a complete head, then takes exactly those bytes from the input, so a body or a further
// request behind it stays queued. Finding the end and reading up to it share one transaction,
// which every way out has to end.
bool PhaseRequestHeader(WebServer *server, WebServerConnection *c) {
  char block[WEBSERVER_HEADER_LIMIT];
  int32_t end = 0;
  DupStream_InputBeginTransaction(c->dup);
  uint8_t *data = nullptr;
  int32_t length = 0;
  if (DupStream_InputGetBuffer(c->dup, &data, &length) && data != nullptr) {
    end = FindHeadEnd(data, length);
    // The direct view of the queue is given back before the read below changes the queue.
    DupStream_InputReleaseBuffer(c->dup, &data);
  }
  // Too few bytes to judge: the phase stays and the next received data brings another run. Once
  // WEBSERVER_HEADER_LIMIT bytes are queued without an end, waiting stops.
  if (end == 0 && length < WEBSERVER_HEADER_LIMIT) {
    DupStream_InputEndTransaction(c->dup);
    return true; // the end has not come yet
  }
  if (end < 0) {
    DupStream_InputEndTransaction(c->dup);
    Class_Print(&c->log, "Malformed request headers");
    return false;
  }
  // No head is this long: nothing is held waiting for its end.
  if (end == 0 || end >= WEBSERVER_HEADER_LIMIT) {
    // A head of exactly WEBSERVER_HEADER_LIMIT bytes is refused as well, although block could hold
    // it.
    DupStream_InputEndTransaction(c->dup);
    Class_Print(&c->log, "Header too large");
    return false;
  }
  int32_t got = 0;
  DupStream_InputRead(c->dup, block, end, &got);
  DupStream_InputEndTransaction(c->dup);
  if (got != end) {
    Class_Print(&c->log, "Bad stream reading request headers");
    return false;
  }

  bool ok = WebGet_ParseHeaders(block, end, c->request_headers, true);
  DictionaryItem *first = nullptr;
  Dictionary *words = nullptr;
  // The parser leaves the request line as the first item, a list holding its words. The kind is
  // checked before the child is taken, and each step runs only if the ones before it succeeded.
  if (ok) ok = Dictionary_GetFirstItem(c->request_headers, &first) && first != nullptr &&
               Dictionary_ItemGetKind(c->request_headers, first) == DICTIONARY_KIND_LIST &&
               Dictionary_ItemGetChild(c->request_headers, first, &words);
  if (ok) ok = ReadRequestLine(server, c, words);
  if (ok) ok = ReadRequestHeaders(server, c);
  // Comes before the check of ok, so refused heads are dumped too; their fields may then be empty
  // or only partly filled.
  if (Class_GetLogLevel(&server->log) >= kVerboseHeaders) LogRequestHead(c);
  if (!ok) {
    Class_Print(&c->log, "Malformed request headers");
    // No status is sent for a malformed head. The false travels through
    // WebServer_ProcessConnection to its caller.
    return false;
  }
  // Must come before JudgeRequest, whose handlers may already set response headers.
  Dictionary_Clear(c->response_headers);
  JudgeRequest(server, c);
  return true;
}

bool RequestAllowed(WebServer *server, WebServerConnection *c) {
  // The port is checked only after the path was allowed, because the second test is skipped when
  // the first fails.
  return server->filter == nullptr ||
         (server->filter->AllowRequest(c->path, c->admission) &&
          ConnectionFilter_CheckPort(server->filter, c->remote_port, c->activity_time));
}

// The status a request is refused with from its head, or 0: the filter's
// request check, the request-header handler's own refusal, then what its
// body may be.
int32_t RefusalFromHead(WebServer *server, WebServerConnection *c) {
  if (!RequestAllowed(server, c)) {
    Class_Log(&c->log, kVerboseBlocked, "Request blocked (%ipv4:%d)", c->remote_address,
              c->remote_port);
    return 403;
  }
  void *user = nullptr;
  WebServerRequestHeaderFunc handler = nullptr;
  if (GetHandler(server, WEBSERVER_HANDLER_REQUEST_HEADER, &user, &handler))
    handler(server, user, c);
  // ResetConnection leaves refusal at 0, so any other value here is a refusal already made. A
  // request without a body ends here too, as the statuses below concern only bodies.
  if (c->refusal != 0 || !WebServer_HasBody(c)) return c->refusal;
  WebServerRequestBodyFunc body = nullptr;
  // Only POST is refused for lack of a body handler; other methods with a body go on.
  if (String_EqualsIgnoreCase(c->method, "POST") &&
      !GetHandler(server, WEBSERVER_HANDLER_REQUEST_BODY, &user, &body))
    return 405;
  // A negative body_limit means no limit. With a limit of 1000, a length of 1000 passes and 1001
  // gives 413. A chunked body has request_length -1 and passes this test, as its size is not known
  // from the head.
  if (c->body_limit >= 0 && c->request_length > c->body_limit) {
    Class_Print(&c->log, "Request body too large [%lli over %lli]",
                static_cast<long long>(c->request_length), static_cast<long long>(c->body_limit));
    return 413;
  }
  return 0;
}

// Decides on the request from its head alone, before any body byte is read.
void JudgeRequest(WebServer *server, WebServerConnection *c) {
  int32_t refusal = RefusalFromHead(server, c);
  if (refusal != 0)
    WebServer_Refuse(server, c, refusal);
  else
    SetPhase(server, c,
             WebServer_HasBody(c) ? WEBSERVER_PHASE_REQUEST_BODY : WEBSERVER_PHASE_RESPONSE_HEADER);
}

bool PhaseResponseHeader(WebServer *server, WebServerConnection *c) {
  // The standard headers go in before the handler runs, so the handler can still replace them.
  WebServer_SetStandardHeaders(c);
  void *user = nullptr;
  WebServerResponseFunc handler = nullptr;
  bool body = true;
  // False from the handler means there is no body to produce, and the body phase is skipped.
  // Without a handler the body phase follows.
  if (GetHandler(server, WEBSERVER_HANDLER_RESPONSE, &user, &handler)) body = handler(server, user, c);
  SetPhase(server, c, body ? WEBSERVER_PHASE_RESPONSE_BODY : WEBSERVER_PHASE_RESPONSE_FINISH);
  return true;
}

HeadState SendResponseHeaders(WebServer *server, WebServerConnection *c);

bool PhaseResponseBody(WebServer *server, WebServerConnection *c) {
  HeadState head = SendResponseHeaders(server, c);
  if (head == HeadState::kFailed) return false;
  if (head == HeadState::kWait) return true;
  void *user = nullptr;
  WebServerResponseBodyFunc handler = nullptr;
  // Without a body handler the phase simply stays, until WebServer_WriteResponse calls deliver the
  // body and WebServer_FinishResponse ends it.
  if (!GetHandler(server, WEBSERVER_HANDLER_RESPONSE_BODY, &user, &handler)) return true;
  int32_t space = 0;
  DupStream_OutputGetFreeSpace(c->dup, &space);
  // The handler is asked only when there is room, and returns false once it has no more to write.
  // With a full queue nothing happens until OnWriteSpace reports it drained and schedules a run.
  if (space > 0 && !handler(server, user, c, space))
    SetPhase(server, c, WEBSERVER_PHASE_RESPONSE_FINISH);
  return true;
}

// A HEAD answer announces the length of a body that it never carries.
bool IsHead(WebServerConnection *c) { return String_EqualsIgnoreCase(c->method, "HEAD"); }

bool PhaseResponseFinish(WebServer *server, WebServerConnection *c) {
  // The count is compared only for a positive announced length. Unknown length (-1), length 0 and
  // HEAD are exempt, while an overrun fails in any case.
  bool length_known = c->response_length > 0 && !IsHead(c);
  // With 100 bytes announced and 90 written, keeping the connection would make the peer take the
  // first 10 bytes of the next answer for the rest of this one, so the connection fails instead.
  if (c->overrun || (length_known && c->body_written != c->response_length)) {
    Class_Print(&c->log, "Response body length mismatch [%lli of %lli]",
                static_cast<long long>(c->body_written), static_cast<long long>(c->response_length));
    return false;
  }
  // Responses that skipped the body phase get their head sent here; for the others this returns at
  // once.
  HeadState head = SendResponseHeaders(server, c);
  if (head == HeadState::kFailed) return false;
  if (head == HeadState::kWait) return true;
  if (c->persistent) {
    // Does not wait for the output to drain: the reset leaves queued bytes alone, and the next
    // answer is appended behind them.
    WebServer_ResetConnection(server, c);
    SetPhase(server, c, WEBSERVER_PHASE_REQUEST_HEADER);
    return true;
  }
  int32_t queued = 0;
  DupStream_OutputGetLength(c->dup, &queued);
  // A connection that ends must first send everything, since the shutdown below would otherwise
  // come before the answer's tail. OnWriteSpace schedules the next try when the queue is empty.
  if (queued > 0 || AsyncSocket_IsWriting(c->socket)) return true;
  AsyncSocket_Shutdown(c->socket, 1);
  if (!AsyncSocket_IsConnected(c->socket)) return false;
  SetPhase(server, c, WEBSERVER_PHASE_LINGER);
  return true;
}

bool PhaseLinger(WebServer *server, WebServerConnection *c) {
  // With a linger time of 2 seconds and a start at 10.0, a run at 11.5 keeps waiting and one at
  // 12.0 closes the socket.
  if (server->now - c->linger_start < server->linger_time) return true;
  Class_Print(&c->log, "Forcing connection close");
  // Its close callback asks for the close.
  AsyncSocket_Close(c->socket);
  return true;
}

// SetPhase stamps activity_time on entering this phase, so the linger time counts from there.
// Until it is over, the close waits for queued output.
bool PhaseClose(WebServer *server, WebServerConnection *c) {
  // Output that a peer does not take in a linger time is given up.
  return WebServer_CloseConnection(server, c, server->now - c->activity_time >= server->linger_time);
}

bool RunPhase(WebServer *server, WebServerConnection *c) {
  switch (c->phase) {
  case WEBSERVER_PHASE_OPEN: return PhaseOpen(server, c);
  case WEBSERVER_PHASE_REQUEST_HEADER: return PhaseRequestHeader(server, c);
  case WEBSERVER_PHASE_REQUEST_BODY: return WebServer_ReceiveBody(server, c);
  case WEBSERVER_PHASE_RESPONSE_HEADER: return PhaseResponseHeader(server, c);
  case WEBSERVER_PHASE_RESPONSE_BODY: return PhaseResponseBody(server, c);
  case WEBSERVER_PHASE_RESPONSE_FINISH: return PhaseResponseFinish(server, c);
  case WEBSERVER_PHASE_LINGER: return PhaseLinger(server, c);
  case WEBSERVER_PHASE_CLOSE: return PhaseClose(server, c);
  // Done has no work left; returning true with the phase unchanged ends the processing loop.
  default: return true;
  }
}

void SetPhase(WebServer *server, WebServerConnection *c, uint8_t phase) {
  // Done is final, so a late request for another phase cannot revive a closed connection. Setting
  // the current phase again does nothing, and so does not restart the idle time.
  if (c->phase == phase || c->phase == WEBSERVER_PHASE_DONE) return;
  Class_Log(&c->log, kVerbose, "Phase change - %s > %s", WebServer_GetPhaseName(c->phase),
            WebServer_GetPhaseName(phase));
  if (phase == WEBSERVER_PHASE_LINGER) {
    server->linger_start = server->now;
    c->linger_start = server->now;
  }
  c->phase = phase;
  // Only records the new phase and restarts the idle time; the phase's function runs in the next
  // round of WebServer_ProcessConnection.
  c->activity_time = server->now;
}

// ---- Writing ------------------------------------------------------------------------------

// Builds the response head once; writes it when the output queue has room
// for all of it.
HeadState SendResponseHeaders(WebServer *server, WebServerConnection *c) {
  if (c->headers_sent) return HeadState::kSent;
  // Text already present means an earlier try found no room. It is reused as it is, so status or
  // header changes made after the first try are not sent.
  if (c->header_text.empty()) {
    Class_Log(&c->log, kVerbose, "Response code set [%s:%d:%lli]", c->path, c->response_code,
              static_cast<long long>(c->response_length));
    int32_t code = c->response_code;
    const char *text = WebServer_GetStatusText(code);
    // Nobody set a code. The peer is told 500, while response_code itself stays 0.
    if (code == 0) {
      Class_Print(&c->log, "Bad status message (%d)", code);
      code = 500;
      text = "Response code not set";
    }
    if (c->response_length < 0) {
      // Without a Content-Length only the end of the connection can mark the end of the body, so
      // it cannot be kept. This must be settled before the connection header is written below.
      c->persistent = false;
    } else {
      Dictionary_SetStringFormat(c->response_headers, "Content-Length", "%I64d",
                                 c->response_length);
      Dictionary_SetString(c->response_headers, "Accept-Ranges", "bytes");
    }
    Dictionary_SetString(c->response_headers, "connection", c->persistent ? "keep-alive" : "close");
    if (Class_GetLogLevel(&server->log) >= kVerboseHeaders) {
      Class_Print(&c->log, "---- Header Out Begin ----");
      Dictionary_Dump(c->response_headers);
      Class_Print(&c->log, "---- Header Out End ----");
    }
    char status[128];
    // Code 200 with the text OK gives "HTTP/1.1 200 OK" and a line end; the version is fixed,
    // whatever the request named.
    String_Format(status, sizeof(status), "HTTP/1.1 %d %s\r\n", code, text);
    char headers[WEBSERVER_HEADER_LIMIT];
    if (!WebGet_HeadersToText(c->response_headers, headers, sizeof(headers))) {
      Class_Print(&c->log, "Failed writing to stream");
      return HeadState::kFailed;
    }
    c->header_text = status;
    c->header_text += headers;
  }
  int32_t space = 0;
  DupStream_OutputGetFreeSpace(c->dup, &space);
  // A peer that does not read stalls only its own connection.
  if (space < static_cast<int32_t>(c->header_text.size())) return HeadState::kWait;
  c->headers_sent = true;
  int32_t written = 0;
  // Passing true for header keeps WebServer_WriteData from calling back into this function and
  // from counting the head as body bytes.
  if (!WebServer_WriteData(server, c, true, c->header_text.data(),
                           static_cast<int32_t>(c->header_text.size()), &written) ||
      written != static_cast<int32_t>(c->header_text.size()))
    return HeadState::kFailed;
  return HeadState::kSent;
}

} // namespace

const char *WebServer_GetPhaseName(int32_t phase) {
  if (phase < 0 || phase >= static_cast<int32_t>(std::size(kPhaseNames))) return kPhaseNames[0];
  return kPhaseNames[phase];
}

void WebServer_SetPhase(WebServer *server, WebServerConnection *connection, int32_t phase) {
  SetPhase(server, connection, static_cast<uint8_t>(phase));
}

bool WebServer_SendResponseHeaders(WebServer *server, WebServerConnection *connection) {
  // False covers both a head still waiting for room and a failed one; callers here cannot tell the
  // two apart.
  return SendResponseHeaders(server, connection) == HeadState::kSent;
}

// Takes as much as fits and reports it in *written, so a caller must offer the rest again. True
// with 0 written can mean that the head is still waiting for room; false is a real failure.
bool WebServer_WriteData(WebServer *server, WebServerConnection *c, bool header, const void *data,
                         int32_t length, int32_t *written) {
  KVT_CHECK_POINTER(written);
  *written = 0;
  if (!header) {
    HeadState head = SendResponseHeaders(server, c);
    if (head == HeadState::kFailed) return false;
    if (head == HeadState::kWait) return true;
  }
  c->activity_time = server->now;
  int32_t count = length < 0 ? 0 : length;
  if (!header && c->response_length >= 0) {
    // With 10 bytes announced, 8 written and 5 offered, 2 are left: count becomes 2 and overrun is
    // set, which makes PhaseResponseFinish fail the connection.
    int64_t left = c->response_length - c->body_written;
    // Bytes past the announced length never reach the peer.
    if (count > left) {
      c->overrun = true;
      count = static_cast<int32_t>(left < 0 ? 0 : left);
    }
  }
  // The bytes count as written without being queued, so a handler that writes a body runs to its
  // end for HEAD just as for GET.
  if (!header && IsHead(c)) {
    *written = count;
    c->body_written += count;
    return true;
  }
  // Measuring the room and appending form one transaction, because the worker threads take bytes
  // from the same queue in OnFillWrite.
  DupStream_OutputBeginTransaction(c->dup);
  int32_t space = 0;
  DupStream_OutputGetFreeSpace(c->dup, &space);
  count = std::min(count, space);
  bool ok = count == 0 || DupStream_OutputAppend(c->dup, data, count, written);
  DupStream_OutputEndTransaction(c->dup);
  if (!ok) {
    Class_Print(&c->log, "Failed writing to stream");
    return false;
  }
  // Counts what the queue accepted, not what was offered, so the comparison with the announced
  // length stays exact.
  if (!header) c->body_written += *written;
  AsyncSocket_StartWrite(c->socket);
  // A write from outside the phase machine needs a run of its own. During a run this is skipped,
  // and the drain reported by OnWriteSpace brings the next one.
  if (!c->processing) WebServer_ScheduleConnection(server, c);
  return true;
}

// ---- Connection life ------------------------------------------------------------------

WebServerConnection *WebServerConnection_Construct(WebServer *server, AsyncSocket *socket) {
  // Builds the connection without touching the socket's callbacks; WebServerConnection_Attach
  // installs them once everything they use exists.
  WebServerConnection *c = new WebServerConnection;
  Class_InitLogHeader(&c->log, "Connection", &server->log);
  c->log.log_level = Class_GetLogLevel(&server->log);
  c->server = server;
  // The connection holds its own reference, given back in WebServerConnection_Destruct.
  c->socket = AsyncSocket_AddRef(socket);
  c->dup = DupStream_Create();
  c->request_headers = Dictionary_Create();
  c->response_headers = Dictionary_Create();
  Dictionary_SetPrintCallback(c->request_headers, &c->log, PrintThroughConnection);
  Dictionary_SetPrintCallback(c->response_headers, &c->log, PrintThroughConnection);
  c->phase = WEBSERVER_PHASE_OPEN;
  AsyncSocket_GetRemoteAddress(socket, c->remote_address, &c->remote_port);
  memcpy(c->peer.address, c->remote_address, 4);
  c->peer.port = c->remote_port;
  AsyncSocket_GetLocalAddress(socket, c->peer.local_address, &c->peer.local_port);
  // Needs both dictionaries, which it clears, and so comes after their creation.
  WebServer_ResetConnection(server, c);
  return c;
}

// From here on worker threads may call into the connection. Reading starts last, so that no
// received byte meets a socket without its callbacks.
void WebServerConnection_Attach(WebServerConnection *c) {
  AsyncSocket *socket = c->socket;
  AsyncSocket_SetReadSpaceCallback(socket, c, OnReadSpace);
  AsyncSocket_SetDataReadCallback(socket, c, OnDataRead);
  AsyncSocket_SetWriteSpaceCallback(socket, c, OnWriteSpace);
  AsyncSocket_SetFillWriteCallback(socket, c, OnFillWrite);
  AsyncSocket_SetCloseCallback(socket, c, OnClose);
  AsyncSocket_StartRead(socket);
}

void WebServerConnection_Destruct(WebServerConnection *c) {
  DetachSocket(c);
  // Before the queued events go: a look-up that ends now posts none.
  WebServer_DropLookup(c);
  // Events already queued for this connection must go before the delete, or they would arrive with
  // a dangling pointer. An owner_thread of 0 means there is no thread to cancel on.
  if (c->server->owner_thread != 0) EventQueue_CancelOnThread(c->server->owner_thread, c);
  AsyncSocket_Release(&c->socket);
  DupStream_Release(&c->dup);
  Dictionary_Release(&c->request_headers);
  Dictionary_Release(&c->response_headers);
  delete c;
}

// Clears what belongs to one request. Admission, peer, user data, the drained count and the bytes
// queued in both directions survive, so a request that already arrived behind the last one is not
// lost.
void WebServer_ResetConnection(WebServer *server, WebServerConnection *c) {
  c->method[0] = '\0';
  c->version[0] = '\0';
  c->url[0] = '\0';
  c->path[0] = '\0';
  c->referer[0] = '\0';
  c->user_agent[0] = '\0';
  Dictionary_Clear(c->request_headers);
  Dictionary_Clear(c->response_headers);
  c->body_read = 0;
  c->body_written = 0;
  // -1 stands for a length that nobody has told, which differs from a body of 0 bytes.
  c->request_length = -1;
  c->response_length = -1;
  // Back to the server's limit, so that a change made for one request does not carry over to the
  // next.
  c->body_limit = server->body_limit;
  c->chunk_left = 0;
  c->trailer_length = 0;
  c->refusal = 0;
  c->chunked = false;
  c->chunk_state = WEBSERVER_CHUNK_SIZE;
  c->dropping = false;
  c->response_code = 0;
  c->activity_time = server->now;
  c->persistent = false;
  c->headers_sent = false;
  c->overrun = false;
  c->header_text.clear();
}

namespace {

// Input that no request will read (a refused body of a connection that
// ends, or what comes while lingering) is dropped up to the drain bound, so
// that the peer can read the answer and close; past the bound the socket is
// read no more and the peer's sending stalls. False then.
bool DropUnreadInput(WebServerConnection *c) {
  // A persistent connection keeps its input even with a refused body, because the next request
  // follows in the same stream.
  bool unread = c->phase == WEBSERVER_PHASE_LINGER ||
                (c->dropping && !c->persistent && c->phase == WEBSERVER_PHASE_RESPONSE_FINISH);
  if (!unread) return true;
  int32_t queued = 0;
  DupStream_InputGetLength(c->dup, &queued);
  // The drained count lasts for the connection, so bytes dropped while finishing also count while
  // lingering. With 100 bytes of room and 300 queued, 100 are dropped and the result turns false.
  int64_t room = WEBSERVER_DRAIN_LIMIT - c->drained;
  if (queued > 0 && room > 0) {
    int32_t drop = static_cast<int32_t>(std::min<int64_t>(queued, room));
    DupStream_InputDiscard(c->dup, drop);
    c->drained += drop;
  }
  return c->drained < WEBSERVER_DRAIN_LIMIT;
}

} // namespace

// Runs phases until one leaves the phase unchanged, so a complete GET can go from its head to its
// response body in one call. False means that the connection failed.
bool WebServer_ProcessConnection(WebServer *server, WebServerConnection *c) {
  // A handler that calls back in here during a run returns at once; the outer loop picks up any
  // phase change it made.
  if (c->processing) return true;
  c->processing = true;
  bool ok = true;
  for (;;) {
    if (c->phase < WEBSERVER_PHASE_CLOSE) {
      int32_t queued = 0;
      int32_t space = 0;
      DupStream_OutputGetLength(c->dup, &queued);
      bool reading = DropUnreadInput(c);
      DupStream_InputGetFreeSpace(c->dup, &space);
      if (queued > 0) AsyncSocket_StartWrite(c->socket);
      // Reading stops when the input queue is full, so it is started again as soon as a phase has
      // made room. Close and Done no longer start any transfer.
      if (space > 0 && reading) AsyncSocket_StartRead(c->socket);
    }
    uint8_t before = c->phase;
    ok = RunPhase(server, c);
    if (!ok || c->phase == before) break;
  }
  if (ok && c->phase < WEBSERVER_PHASE_DONE) {
    // Looked at after the loop, so that input received before the close is still processed. The
    // exchange takes each request once.
    if (c->close_requested.exchange(0) != 0) {
      SetPhase(server, c, WEBSERVER_PHASE_CLOSE);
      ok = RunPhase(server, c);
    } else if (server->idle_timeout > 0 &&
               server->now - c->activity_time > server->idle_timeout) {
      // Printed before SetPhase, which sets activity_time to now and would make the elapsed time
      // 0.
      Class_Print(&c->log, "Timeout [%.1f]", server->now - c->activity_time);
      SetPhase(server, c, WEBSERVER_PHASE_CLOSE);
      // An idle peer gets nothing more: what it did not take is dropped.
      ok = WebServer_CloseConnection(server, c, true);
    }
  }
  c->processing = false;
  return ok;
}

// True does not mean closed: while output is pending, an unforced call on a connected socket
// leaves the phase as it is and must be repeated. Only the phase Done tells that the close took
// place.
bool WebServer_CloseConnection(WebServer *server, WebServerConnection *c, bool forced) {
  if (c->phase == WEBSERVER_PHASE_DONE) return true;
  if (!forced && AsyncSocket_IsConnected(c->socket)) {
    int32_t queued = 0;
    DupStream_OutputGetLength(c->dup, &queued);
    if (queued > 0 || AsyncSocket_IsWriting(c->socket)) return true;
  }
  Class_Log(&c->log, kVerbose, "Close connection [Phase %s Elapsed %.1fs]",
            WebServer_GetPhaseName(c->phase), server->now - c->activity_time);
  // Set before the close handler runs, so a handler that closes the connection again is turned
  // back by the first check.
  SetPhase(server, c, WEBSERVER_PHASE_DONE);
  c->closing = true;
  // Must precede AsyncSocket_Close, so that this side's own close does not come back through
  // OnClose.
  DetachSocket(c);
  void *user = nullptr;
  WebServerCloseFunc handler = nullptr;
  // The handler still finds the request fields and user data intact; they go only with
  // WebServerConnection_Destruct.
  if (GetHandler(server, WEBSERVER_HANDLER_CLOSE, &user, &handler)) handler(server, user, c);
  AsyncSocket_Close(c->socket);
  return true;
}

// ---- Accessors ------------------------------------------------------------------------------

const char *WebServer_GetRequestMethod(WebServer *, WebServerConnection *c) { return c->method; }
// Points into the connection's own buffer, as the method and path accessors do. The next reset
// empties it, so a caller that needs the text longer must copy it.
const char *WebServer_GetRequestUrl(WebServer *, WebServerConnection *c) { return c->url; }
const char *WebServer_GetRequestPath(WebServer *, WebServerConnection *c) { return c->path; }
int32_t WebServer_GetRemotePort(WebServer *, WebServerConnection *c) { return c->remote_port; }
bool WebServer_GetRemoteAddress(WebServer *, WebServerConnection *c, uint8_t address[4]) {
  KVT_CHECK_POINTER(address);
  memcpy(address, c->remote_address, 4);
  return true;
}
// The time of the last phase change, reset or write attempt that got past the head; received bytes
// alone do not move it.
double WebServer_GetActivityTime(WebServer *, WebServerConnection *c) { return c->activity_time; }
int32_t WebServer_GetPhase(WebServer *, WebServerConnection *c) { return c->phase; }
int32_t WebServer_GetResponseCode(WebServer *, WebServerConnection *c) { return c->response_code; }
void *WebServer_GetUserData(WebServer *, WebServerConnection *c) { return c->user_data; }
void WebServer_SetUserData(WebServer *, WebServerConnection *c, void *data) { c->user_data = data; }

bool WebServer_FindRequestHeader(WebServer *, WebServerConnection *c, const char *name,
                                 const char **text) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(text);
  *text = nullptr;
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(c->request_headers, &item); item != nullptr;
       Dictionary_ItemGetNext(c->request_headers, item, &item)) {
    const char *key = nullptr;
    // The first header of that name decides: if it has no text the result is false, even when a
    // later one of the same name has some.
    if (Dictionary_ItemGetKey(c->request_headers, item, &key) && key != nullptr &&
        String_EqualsIgnoreCase(key, name))
      return Dictionary_ItemGetString(c->request_headers, item, text) && *text != nullptr;
  }
  return false;
}

bool WebServer_GetRequestHeader(WebServer *server, WebServerConnection *c, const char *name,
                                char *buffer, int32_t size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = '\0';
  const char *value = nullptr;
  if (!WebServer_FindRequestHeader(server, c, name, &value)) return false;
  if (String_Copy(buffer, value, size) >= size) {
    // A value that does not fit is reported as false with an empty buffer, so no caller works with
    // a cut header.
    if (size > 0) buffer[0] = '\0';
    return false;
  }
  return true;
}

// Only stores the values, so it has to come before the head is built. A negative length means
// unknown and ends the connection after the response.
void WebServer_SetResponse(WebServer *, WebServerConnection *c, int32_t code, int64_t length) {
  c->response_code = code;
  c->response_length = length;
}

void WebServer_SetResponseHeader(WebServer *, WebServerConnection *c, const char *name,
                                 const char *format, ...) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(format);
  va_list args;
  va_start(args, format);
  // Has no effect on a head already built. Content-Length, Accept-Ranges and connection may be
  // overwritten when the head is put together.
  Dictionary_SetStringFormatV(c->response_headers, name, format, args);
  va_end(args);
}

bool WebServer_WriteResponse(WebServer *server, WebServerConnection *c, const void *data,
                             int32_t length, int32_t *written) {
  return WebServer_WriteData(server, c, false, data, length, written);
}

void WebServer_FinishResponse(WebServer *server, WebServerConnection *c) {
  // Only changes the phase; the length check and a head still unsent are dealt with when
  // PhaseResponseFinish runs. Outside a run that has to be scheduled, inside one the loop sees the
  // change.
  SetPhase(server, c, WEBSERVER_PHASE_RESPONSE_FINISH);
  if (!c->processing) WebServer_ScheduleConnection(server, c);
}
