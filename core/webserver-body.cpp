// Request bodies of the embedded web server: announced by Content-Length or
// sent in chunks, streamed to the body handler or dropped, counted against
// the request's limit as they come; and the refusals that take no body.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "core/core.h"
#include "core/date.h"
#include "core/dictionary.h"
#include "core/dupstream.h"
#include "core/linux/clock.h"
#include "core/mime.h"
#include "core/str.h"
#include "core/webserver-internal.h"

static const char kModule[] = "core/webserver";

namespace {

bool IsPost(WebServerConnection *c) { return String_EqualsIgnoreCase(c->method, "POST"); }

bool GetBodyHandler(WebServer *server, void **user, WebServerRequestBodyFunc *function) {
  void *pointer = nullptr;
  if (!Callback_Get(&server->handlers[WEBSERVER_HANDLER_REQUEST_BODY], user, &pointer))
    return false;
  *function = reinterpret_cast<WebServerRequestBodyFunc>(pointer);
  return true;
}

bool BodyComplete(WebServerConnection *c) {
  if (c->chunked) return c->chunk_state == WEBSERVER_CHUNK_DONE;
  return c->request_length <= 0 || c->body_read >= c->request_length;
}

// Takes one line (up to limit bytes with its CR LF) out of the input into
// line, without its CR LF: 1 taken, 0 not all come yet, -1 too long or not
// a line (a NUL, or a line end without its CR).
int32_t TakeLine(WebServerConnection *c, int32_t limit, char *line) {
  DupStream_InputBeginTransaction(c->dup);
  uint8_t *data = nullptr;
  int32_t length = 0;
  int32_t end = 0;
  if (DupStream_InputGetBuffer(c->dup, &data, &length) && data != nullptr) {
    int32_t look = std::min(length, limit);
    for (int32_t i = 0; i < look && end == 0; i++) {
      if (data[i] == '\0') end = -1;
      if (data[i] == '\n') end = i > 0 && data[i - 1] == '\r' ? i + 1 : -1;
    }
    DupStream_InputReleaseBuffer(c->dup, &data);
  }
  if (end == 0 && length < limit) {
    DupStream_InputEndTransaction(c->dup);
    return 0;
  }
  int32_t got = 0;
  if (end > 0) DupStream_InputRead(c->dup, line, end, &got);
  DupStream_InputEndTransaction(c->dup);
  if (end <= 0 || got != end) return -1;
  line[end - 2] = '\0';
  return 1;
}

// A chunk's size: hexadecimal digits (no overflow), then nothing or its
// extensions after a ';'.
bool ParseChunkSize(const char *line, int64_t *size) {
  int64_t value = 0;
  const char *at = line;
  for (; isxdigit(static_cast<unsigned char>(*at)); at++) {
    if (value > (INT64_MAX >> 4)) return false;
    int digit = *at <= '9' ? *at - '0' : (*at | 0x20) - 'a' + 10;
    value = value * 16 + digit;
  }
  if (at == line) return false;
  while (*at == ' ' || *at == '\t') at++;
  if (*at != '\0' && *at != ';') return false;
  *size = value;
  return true;
}

// One step of the chunk framing around the chunks' bytes: 1 done, 0 waiting
// for more input, -1 a broken body.
int32_t StepFraming(WebServer *server, WebServerConnection *c) {
  char line[WEBSERVER_HEADER_LIMIT];
  switch (c->chunk_state) {
  case WEBSERVER_CHUNK_SIZE: {
    int32_t taken = TakeLine(c, WEBSERVER_CHUNK_LINE_LIMIT, line);
    if (taken <= 0) return taken;
    int64_t size = 0;
    if (!ParseChunkSize(line, &size)) return -1;
    if (size == 0) {
      c->chunk_state = WEBSERVER_CHUNK_TRAILER;
      return 1;
    }
    // Counted before a byte of the chunk is taken.
    if (!c->dropping && c->body_limit >= 0 && size > c->body_limit - c->body_read) {
      Class_Print(&c->log, "Request body too large [over %lli]",
                  static_cast<long long>(c->body_limit));
      WebServer_Refuse(server, c, 413);
      if (c->phase != WEBSERVER_PHASE_REQUEST_BODY) return 1;
    }
    c->chunk_left = size;
    c->chunk_state = WEBSERVER_CHUNK_DATA;
    return 1;
  }
  case WEBSERVER_CHUNK_DATA_END: {
    int32_t taken = TakeLine(c, 2, line);
    if (taken <= 0) return taken;
    if (line[0] != '\0') return -1;
    c->chunk_state = WEBSERVER_CHUNK_SIZE;
    return 1;
  }
  case WEBSERVER_CHUNK_TRAILER: {
    int32_t room = WEBSERVER_HEADER_LIMIT - c->trailer_length;
    int32_t taken = TakeLine(c, room, line);
    if (taken <= 0) return taken;
    int32_t length = static_cast<int32_t>(strlen(line));
    c->trailer_length += length + 2;
    if (length == 0) c->chunk_state = WEBSERVER_CHUNK_DONE;
    return 1;
  }
  default: return -1;
  }
}

// Body bytes that may be taken now out of queued input bytes.
int64_t Readable(WebServerConnection *c, int32_t queued) {
  int64_t left = c->chunked ? c->chunk_left : c->request_length - c->body_read;
  return std::min<int64_t>(queued, left < 0 ? 0 : left);
}

void CountRead(WebServerConnection *c, int64_t count) {
  c->body_read += count;
  if (c->chunked) c->chunk_left -= count;
}

// Hands available bytes to the body handler or drops them; true when some
// were taken.
bool Deliver(WebServer *server, WebServerConnection *c, int64_t available) {
  void *user = nullptr;
  WebServerRequestBodyFunc handler = nullptr;
  if (c->dropping || !IsPost(c) || !GetBodyHandler(server, &user, &handler)) {
    DupStream_InputDiscard(c->dup, static_cast<int32_t>(available));
    CountRead(c, available);
    c->activity_time = server->now;
    return true;
  }
  int64_t before = c->body_read;
  handler(server, user, c, static_cast<int32_t>(available));
  return c->body_read != before;
}

} // namespace

bool WebServer_HasBody(WebServerConnection *c) { return c->chunked || c->request_length > 0; }

void WebServer_SetStandardHeaders(WebServerConnection *c) {
  Dictionary_SetString(c->response_headers, "Server", "Brisquel");
  char date[64];
  if (Core_FormatDate(Time_GetUnixSeconds(), CORE_DATE_RFC1123, date, sizeof(date)))
    Dictionary_SetString(c->response_headers, "Date", date);
  const MimeType &mime = Mime_GetTypeForPath(c->path);
  Dictionary_SetStringFormat(c->response_headers, "Content-Type", "%s/%s", mime.type,
                             mime.subtype);
}

void WebServer_Refuse(WebServer *server, WebServerConnection *c, int32_t status) {
  c->refusal = status;
  c->dropping = true;
  WebServer_SetStandardHeaders(c);
  WebServer_SetResponse(server, c, status, 0);
  if (!BodyComplete(c)) {
    int64_t left = c->request_length - c->body_read;
    if (!c->chunked && left <= WEBSERVER_DRAIN_LIMIT) {
      // Dropped, then answered: the connection serves on.
      WebServer_SetPhase(server, c, WEBSERVER_PHASE_REQUEST_BODY);
      return;
    }
    // Not read at all: the peer learns from the answer and the close.
    c->persistent = false;
  }
  WebServer_SetPhase(server, c, WEBSERVER_PHASE_RESPONSE_FINISH);
}

bool WebServer_ReceiveBody(WebServer *server, WebServerConnection *c) {
  while (c->phase == WEBSERVER_PHASE_REQUEST_BODY && !BodyComplete(c)) {
    if (c->chunked && c->chunk_state != WEBSERVER_CHUNK_DATA) {
      int32_t step = StepFraming(server, c);
      if (step < 0) {
        Class_Print(&c->log, "Malformed request body");
        return false;
      }
      if (step == 0) return true;
      continue;
    }
    if (c->chunked && c->chunk_left == 0) {
      c->chunk_state = WEBSERVER_CHUNK_DATA_END;
      continue;
    }
    int32_t queued = 0;
    DupStream_InputGetLength(c->dup, &queued);
    int64_t available = Readable(c, queued);
    if (available <= 0) return true;
    bool took = Deliver(server, c, available);
    // The handler may refuse what it has seen of the body.
    if (c->refusal != 0 && !c->dropping) WebServer_Refuse(server, c, c->refusal);
    if (!took) return true;
  }
  if (c->phase != WEBSERVER_PHASE_REQUEST_BODY) return true;
  WebServer_SetPhase(server, c,
                     c->refusal != 0 ? WEBSERVER_PHASE_RESPONSE_FINISH
                                     : WEBSERVER_PHASE_RESPONSE_HEADER);
  return true;
}

bool WebServer_HasRequestBody(WebServer *, WebServerConnection *c) { return WebServer_HasBody(c); }

void WebServer_SetRequestBodyLimit(WebServer *, WebServerConnection *c, int64_t limit) {
  c->body_limit = limit < 0 ? -1 : limit;
}

void WebServer_RefuseRequest(WebServer *, WebServerConnection *c, int32_t status) {
  c->refusal = status;
}

bool WebServer_ReadRequestBody(WebServer *server, WebServerConnection *c, void *buffer,
                               int32_t size, int32_t *count) {
  KVT_CHECK_POINTER(count);
  *count = 0;
  c->activity_time = server->now;
  int64_t left = c->chunked ? c->chunk_left : c->request_length - c->body_read;
  int32_t want = static_cast<int32_t>(std::min<int64_t>(size < 0 ? 0 : size, left < 0 ? 0 : left));
  if (want > 0 && !DupStream_InputRead(c->dup, buffer, want, count)) {
    Class_Print(&c->log, "Failed reading from stream");
    return false;
  }
  CountRead(c, *count);
  WebServer_ScheduleConnection(server, c);
  return true;
}
