// HttpRequest: the script class "KVT.HttpRequest". One object owns one
// WebRequest from the process's factory (the skin's, so a request for the
// content URL is answered from the skin without network traffic) and drives
// every other transfer itself, once per tick, on a libcurl multi handle of
// its own. A download goes to the target plus ".partial" and is moved onto
// the target on success, stamped with the server's modification time; an
// existing target is revalidated with If-Modified-Since. Server (401) and
// proxy (407) challenges go to the challenge broker.
//
// Notifications, type "HttpRequest", the object's id as sender: "Start",
// "HeaderDone" {"httpCode"}, "Complete" {"httpCode", "httpStatus",
// "errorCode", "errorCodeEx"}. Main thread only.
#pragma once

#include <cstdint>

struct Dictionary;
struct HttpRequest;

enum : uint32_t { HTTPREQUEST_CLASS_ID = 0xc9baa715 };
enum : int32_t {
  HTTPREQUEST_PATH_SIZE = 1024,
  HTTPREQUEST_PARTIAL_PATH_SIZE = 330, // the target plus ".partial", at most 329 bytes
  HTTPREQUEST_TEXT_SIZE = 8192,        // script text results: at most 8191 bytes
};

HttpRequest *HttpRequest_Create();
bool HttpRequest_Release(HttpRequest **object);
// Sets the request URL (normalised, macros expanded, redirect rules applied).
bool HttpRequest_SetUrl(HttpRequest *object, const char *url);
// The per-tick step; always true.
bool HttpRequest_Step(HttpRequest *object);
// The download target (skin macros expanded, normalised); "" keeps the body
// in memory. False, the target unchanged, when the partial path would not
// fit or the name does not expand.
bool HttpRequest_OpenPartialFile(HttpRequest *object, const char *name);
bool HttpRequest_StartDownload(HttpRequest *object);
bool HttpRequest_Cancel(HttpRequest *object);
bool HttpRequest_Reset(HttpRequest *object);
// Steps until the request is idle; a request served from the skin is
// served meanwhile by the skin request pool.
bool HttpRequest_Wait(HttpRequest *object);
int32_t HttpRequest_GetState(HttpRequest *object);
// The response header block without its status line, into out (size bytes
// with the NUL); false, out empty, when it does not fit.
bool HttpRequest_GetResponseHeaders(HttpRequest *object, char *out, int32_t size);
// length bytes of the body held in memory from offset, fewer at its end.
// False when offset is negative or not below the body's length, or length
// is negative.
bool HttpRequest_GetBodySlice(HttpRequest *object, int64_t offset, int32_t length,
                              const uint8_t **data, int32_t *count);

bool HttpRequest_Invoke(void *user_context, Dictionary *call, Dictionary *answer);
void HttpRequest_ReleaseScript(void **user_context);
void HttpRequest_Process(void *user_context, void *, void *);
