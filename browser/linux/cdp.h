// The DevTools protocol client: JSON-RPC with a Chromium started with
// --remote-debugging-pipe. Each message is one JSON object ended by a NUL
// byte. The channel is one end of a local stream socket pair whose other end
// Chromium has as fd 3 (it reads) and fd 4 (it writes): a socket lets our
// writes fail with EPIPE instead of raising SIGPIPE when Chromium is gone.
//
// The client reads from a GLib fd source of the thread-default main context
// it was made on; every callback runs there. Replies are matched by id;
// commands for a page carry the flat session's sessionId, and so do its
// events. A message may be far larger than a pipe buffer (response bodies
// travel in base64), up to the client's cap (CDP_MAX_MESSAGE unless set).
// When the peer ends, or sends what is not a message, nothing crashes:
// pending calls fail with "closed", broken messages are logged and skipped.
#pragma once

#include <cstdint>
#include <string>

struct CdpClient;
struct Dictionary;

enum : int64_t {
  CDP_MAX_MESSAGE = 512ll * 1024 * 1024,
};

// The answer of a call: result is the reply's "result" object (valid only
// during the call), NULL when error is set: the protocol's error message,
// "closed" when the peer ended first, "too large" or "malformed" when the
// reply could not be read.
typedef void (*CdpReplyFn)(void *context, Dictionary *result, const char *error);
// An event: session_id "" for the browser's own events; params may be NULL.
typedef void (*CdpEventFn)(void *context, const char *session_id, const char *method,
                           Dictionary *params);
// The peer ended (end of stream, a broken channel or Cdp_Close).
typedef void (*CdpClosedFn)(void *context);

// Takes the socket; the client closes it. NULL when fd is not usable.
CdpClient *Cdp_Create(int fd);
CdpClient *Cdp_AddRef(CdpClient *client);
// Drops one reference and clears *client; the last one closes the channel
// (pending calls fail, the closed handler is not called).
void Cdp_Release(CdpClient **client);

// The event every listener gets once when the channel ends (session "",
// params NULL), after pending calls failed and before the closed handler.
#define CDP_CLOSED_EVENT "Cdp.closed"

// Listeners of events; the answer (0 on failure) removes it again. A
// listener removed during a dispatch is not called afterwards.
int32_t Cdp_AddListener(CdpClient *client, CdpEventFn fn, void *context);
void Cdp_RemoveListener(CdpClient *client, int32_t listener);
// At most one closed handler; NULL clears it.
void Cdp_SetClosedHandler(CdpClient *client, CdpClosedFn fn, void *context);
// Messages above bytes are skipped (the call they answer fails "too large").
void Cdp_SetMaxMessage(CdpClient *client, int64_t bytes);

// Sends method with params_json (the "params" object as JSON text, NULL for
// none) to session_id (NULL or "" for the browser). done (may be NULL) runs
// once from the main context, also when the client closes first. false when
// the client is closed; *id (may be NULL) gets the message id.
bool Cdp_Call(CdpClient *client, const char *session_id, const char *method,
              const char *params_json, CdpReplyFn done, void *context, int64_t *id);
// The same, waiting: runs the client's main context until the reply comes,
// the peer ends or timeout_ms passes. On success *root holds the reply
// message (release it with Dictionary_Release) and *result its "result"
// object; otherwise *error says why ("timeout" for the time bound).
bool Cdp_CallSync(CdpClient *client, const char *session_id, const char *method,
                  const char *params_json, int32_t timeout_ms, Dictionary **root,
                  Dictionary **result, std::string *error);
// Writes raw bytes as they are; for tests of the peer's side.
bool Cdp_SendRaw(CdpClient *client, const void *data, int64_t length);

bool Cdp_IsOpen(CdpClient *client);
// Closes the channel now: pending calls fail with "closed", then the closed
// handler runs.
void Cdp_Close(CdpClient *client);
// The number of calls waiting for their reply.
int32_t Cdp_GetPendingCount(CdpClient *client);

// Appends text as a JSON string literal with its quotes.
void Cdp_AppendString(std::string *out, const char *text);
// A value of a reply as JSON text: strings quoted and escaped, numbers as
// written, containers printed compactly. "" when item is NULL.
std::string Cdp_ItemToJson(Dictionary *level, const char *key);
