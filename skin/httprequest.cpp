// HttpRequest: a page's transfer, driven once per tick on its own multi handle.
#include "skin/httprequest.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/apigen.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/coreinterop-internal.h"
#include "core/date.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/httpauth.h"
#include "core/meter.h"
#include "core/networklog.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/webget.h"
#include "core/webrequest-file.h"
#include "core/webrequest-response.h"
#include "core/webrequest.h"
#include "core/webserver.h"
#include "skin/scriptobject.h"
#include "skin/skinapp.h"
#include "skin/skinwebrequest.h"

static const char kModule[] = "skin/httprequest";

namespace {

constexpr int32_t kEraseAttempts = 4;
constexpr int32_t kStatusTextSize = 120;
constexpr int32_t kDateTextSize = 320;
// libcurl's "failure receiving network data": a proxy that refused CONNECT.
constexpr int32_t kCurlReceiveError = 56;

enum : int32_t { kStateIdle = 0, kStateRunning = 1 };

} // namespace

struct HttpRequest {
  ClassObject header;
  ClassInfo info;
  WebRequest *request;
  CURLM *transfers;
  int32_t state;
  char file_name[HTTPREQUEST_PATH_SIZE];
  bool use_cache;
  bool allow_authentication;
  bool cleanup;
  bool headers_as_base64;
  // A challenge went to the broker and its answer is awaited.
  bool challenged;
  // The finished download's file is being made complete on a worker.
  bool completing_file;
  // The HttpAuth states of the request whose answers this object observes.
  HttpAuth *observed[2];
};

static bool HttpRequest_OnChallengeResponse(void *user, const char *, const char *,
                                            const char *sender, Dictionary *info);

// ---- Notifications -----------------------------------------------------------------

static void HttpRequest_FireComplete(HttpRequest *self, int64_t code, const char *status,
                                     int64_t error, int64_t error_ex) {
  Dictionary *info = Dictionary_Create();
  Dictionary_SetInt64(info, "httpCode", code);
  Dictionary_SetString(info, "httpStatus", status);
  Dictionary_SetInt64(info, "errorCode", error);
  Dictionary_SetInt64(info, "errorCodeEx", error_ex);
  NotificationCenter_FireAfterDelay("HttpRequest", "Complete", self->header.InstanceId, 0, info);
  Dictionary_Release(&info);
}

// The reason phrase of the status line, else the standard text of the code.
static void HttpRequest_GetStatusText(HttpRequest *self, char *out, int32_t size) {
  std::string_view reason = WebGet_GetStatusReason(self->request->status_line.c_str());
  if (!reason.empty()) {
    String_CopyN(out, size, reason.data(), static_cast<int32_t>(reason.size()));
    return;
  }
  const char *text = WebServer_GetStatusText(WebRequest_GetResponseCode(self->request));
  String_Copy(out, text != nullptr ? text : "", size);
}

// ---- Life ----------------------------------------------------------------------------

static void HttpRequest_DropTransfers(HttpRequest *self) {
  if (self->transfers == nullptr) return;
  WebRequest_RemoveFromMulti(self->request, self->transfers);
  curl_multi_cleanup(self->transfers);
  self->transfers = nullptr;
}

static void HttpRequest_StopObserving(HttpRequest *self) {
  for (HttpAuth *&auth : self->observed) {
    if (auth == nullptr) continue;
    NotificationCenter_RemoveInstanceObserver("Challenge", "Response", auth->instance_id, self,
                                              HttpRequest_OnChallengeResponse);
    auth = nullptr;
  }
}

// The target is kept short enough for its partial path (see the setter).
static void HttpRequest_PartialPath(HttpRequest *self, char *out) {
  String_Copy(out, self->file_name, HTTPREQUEST_PARTIAL_PATH_SIZE);
  String_Append(out, ".partial", HTTPREQUEST_PARTIAL_PATH_SIZE);
}

static void HttpRequest_Destroy(void *object_address) {
  HttpRequest **address = static_cast<HttpRequest **>(object_address);
  HttpRequest *self = *address;
  KVT_CHECK_CLASS(self, HTTPREQUEST_CLASS_ID);
  if (self->cleanup && self->file_name[0] != '\0') {
    char partial[HTTPREQUEST_PARTIAL_PATH_SIZE];
    HttpRequest_PartialPath(self, partial);
    WebRequest_Reset(self->request, false); // closes the partial file first
    File_EraseFile(partial, kEraseAttempts, nullptr);
    File_EraseFile(self->file_name, kEraseAttempts, nullptr);
  }
  HttpRequest_DropTransfers(self);
  self->request->Cancel();
  HttpRequest_StopObserving(self);
  delete self->request;
  Class_UntrackInstance(self);
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

HttpRequest *HttpRequest_Create() {
  HttpRequest *self = KVT_CLASS_CREATE(HttpRequest, HTTPREQUEST_CLASS_ID, HttpRequest_Destroy);
  ScriptObject_InitLog(&self->info, self, "HttpRequest");
  Class_GenerateInstanceId(self->header.InstanceId);
  Class_TrackInstance(self);
  std::unique_ptr<WebRequest> made;
  (*WebRequest_GetFactory())(&made, "httpRequest", nullptr);
  KVT_CHECK_POINTER(made.get());
  self->request = made.release();
  self->use_cache = true;
  self->allow_authentication = true;
  return self;
}

bool HttpRequest_Release(HttpRequest **object) {
  return KVT_RELEASE_CLASS(object, HTTPREQUEST_CLASS_ID);
}

bool HttpRequest_SetUrl(HttpRequest *object, const char *url) {
  KVT_CHECK_CLASS(object, HTTPREQUEST_CLASS_ID);
  KVT_CHECK_POINTER(url);
  return WebRequest_SetUrl(object->request, url);
}

int32_t HttpRequest_GetState(HttpRequest *object) {
  KVT_CHECK_CLASS(object, HTTPREQUEST_CLASS_ID);
  return object->state;
}

bool HttpRequest_OpenPartialFile(HttpRequest *object, const char *name) {
  KVT_CHECK_CLASS(object, HTTPREQUEST_CLASS_ID);
  KVT_CHECK_POINTER(name);
  char expanded[HTTPREQUEST_PATH_SIZE];
  if (!SkinApp_ExpandString(name, expanded, sizeof(expanded))) return false;
  Path_Normalize(expanded, sizeof(expanded), false);
  if (name[0] == '\0' || expanded[0] == '\0') {
    object->file_name[0] = '\0';
    WebRequest_SetOutputFile(object->request, nullptr);
    return true;
  }
  // The partial file is the target plus ".partial" in a fixed buffer: a
  // target whose partial path would not fit is refused, never cut.
  if (strlen(expanded) + strlen(".partial") >= HTTPREQUEST_PARTIAL_PATH_SIZE) {
    ScriptObject_Print(&object->info, "Target path too long (%s)", expanded);
    return false;
  }
  memcpy(object->file_name, expanded, strlen(expanded) + 1);
  char partial[HTTPREQUEST_PARTIAL_PATH_SIZE];
  HttpRequest_PartialPath(object, partial);
  return WebRequest_SetOutputFile(object->request, partial);
}

// ---- Running -------------------------------------------------------------------------

static bool HttpRequest_OnHeaderDone(WebRequest *request, void *user, int32_t status) {
  HttpRequest *self = static_cast<HttpRequest *>(user);
  Dictionary *info = Dictionary_Create();
  Dictionary_SetInt64(info, "httpCode", status);
  NotificationCenter_FireAfterDelay("HttpRequest", "HeaderDone", self->header.InstanceId, 0, info);
  Dictionary_Release(&info);
  if (request->error.load() == WEBREQUEST_ERROR_BAD_BYTE_RANGE)
    ScriptObject_Print(&self->info, "Request (%s) byte range mismatch", WebRequest_GetUrl(request));
  return true;
}

// The file time the answer gives: the transfer's, else "Last-Modified".
static double HttpRequest_AnswerTime(HttpRequest *self) {
  if (self->transfers != nullptr) {
    int64_t time = WebRequest_GetFileTime(self->request);
    return time > 0 ? static_cast<double>(time) : 0;
  }
  std::optional<std::string_view> header = WebRequest_FindResponseHeader(self->request, "Last-Modified");
  if (!header.has_value()) return 0;
  std::string text(*header);
  return Core_ParseDate(text.c_str());
}

// Moves a finished download onto its target; false when the move or the
// time stamp failed (the system error of that step in *move_error).
static bool HttpRequest_PlaceDownload(HttpRequest *self, const char *partial, uint32_t *move_error) {
  *move_error = 0;
  if (!File_EraseFile(self->file_name, kEraseAttempts, move_error)) return false;
  if (!File_MoveFile(partial, self->file_name, true, kEraseAttempts, move_error, nullptr, nullptr))
    return false;
  double time = HttpRequest_AnswerTime(self);
  if (time <= 0) {
    ScriptObject_Print(&self->info, "Header does not contain Last-Modified or has invalid value");
    return true;
  }
  if (File_SetModifiedTime(self->file_name, time, move_error)) return true;
  ScriptObject_Print(&self->info, "Unable to set modified date for file (%s)", self->file_name);
  return false;
}

static bool HttpRequest_OnComplete(WebRequest *request, void *user) {
  HttpRequest *self = static_cast<HttpRequest *>(user);
  self->state = kStateIdle;
  int32_t code = 0, code_ex = 0;
  WebRequest_GetErrorCodes(request, &code, &code_ex);
  char status_text[kStatusTextSize] = "";
  HttpRequest_GetStatusText(self, status_text, sizeof(status_text));
  int32_t status = WebRequest_GetResponseCode(request);
  if (self->file_name[0] != '\0' && status != 304) {
    char partial[HTTPREQUEST_PARTIAL_PATH_SIZE];
    HttpRequest_PartialPath(self, partial);
    // The partial file is closed before it moves.
    WebRequest_ResetOutputFile(request);
    uint32_t move_error = 0;
    bool placed = (code == 0 || code == WEBREQUEST_ERROR_SIZE_LIMIT) &&
                  HttpRequest_PlaceDownload(self, partial, &move_error);
    int32_t move_code = 0;
    if (!placed) {
      move_code = WEBREQUEST_ERROR_NETWORK;
      File_EraseFile(self->file_name, kEraseAttempts, nullptr);
      File_EraseFile(partial, kEraseAttempts, nullptr);
    }
    if (code == 0) {
      code = move_code;
      code_ex = move_code != 0 ? static_cast<int32_t>(move_error) : 0;
    }
  }
  HttpRequest_FireComplete(self, status, status_text, code, code_ex);
  return true;
}

// Asks the broker for credentials; false (error in *error) when the
// challenge cannot be asked.
static bool HttpRequest_OnChallenge(HttpRequest *self, int32_t status, int32_t *error) {
  WebRequest *request = self->request;
  bool proxy = status == 407;
  // Authentication switched off (or a proxy not to be used) refuses the
  // challenge outright rather than asking the user.
  if ((!proxy && !self->allow_authentication) || (proxy && !request->allow_proxy)) {
    *error = WEBREQUEST_ERROR_AUTH_REQUEST_CANCEL;
    return false;
  }
  WebRequest_PrepareAuthChallenge(request, status);
  HttpAuth *auth = proxy ? request->proxy_auth : request->server_auth;
  HttpAuth *&slot = self->observed[proxy ? 1 : 0];
  if (slot != auth) {
    if (slot != nullptr)
      NotificationCenter_RemoveInstanceObserver("Challenge", "Response", slot->instance_id, self,
                                                HttpRequest_OnChallengeResponse);
    slot = auth;
    NotificationCenter_AddInstanceObserver("Challenge", "Response", auth->instance_id, self,
                                           HttpRequest_OnChallengeResponse);
  }
  // Asked again after credentials were applied: they were refused.
  if (!auth->password.empty()) HttpAuth_MarkInvalid(auth);
  std::string_view block;
  if (request->response_headers != nullptr) block = *request->response_headers;
  size_t line_end = block.find("\r\n");
  if (line_end != std::string_view::npos) block.remove_prefix(line_end + 2);
  *error = HttpAuth_Parse(auth, block);
  self->challenged = *error == 0;
  return self->challenged;
}

static void HttpRequest_Finish(HttpRequest *self, int32_t error, int32_t error_ex) {
  WebRequest *request = self->request;
  WebRequest_Reset(request, false);
  WebRequest_SetError(request, error, error_ex);
  if (!request->finished) NetworkLog_AddRequest(NetworkLog_GetHandle(), request);
  WebRequest_Finish(request);
}

static void HttpRequest_Restart(HttpRequest *self) {
  WebRequest *request = self->request;
  request->error = 0;
  request->error_ex = 0;
  if (!WebRequest_Start(request, self->transfers)) {
    int32_t code = request->error.load();
    HttpRequest_Finish(self, code != 0 ? code : WEBREQUEST_ERROR_NETWORK, request->error_ex.load());
    return;
  }
  self->state = kStateRunning;
}

// One pass over the transfer; false while it is still running.
static bool HttpRequest_Transfer(HttpRequest *self) {
  WebRequest *request = self->request;
  // A transfer paused while its file writes queued up goes on once they drained.
  WebRequest_TryResume(request);
  if (request->error.load() == 0) {
    if (WebRequest_TryNextProxy(request)) return false;
    int running = 0;
    curl_multi_perform(self->transfers, &running);
    if (running > 0) return false;
  }
  int left = 0;
  while (CURLMsg *message = curl_multi_info_read(self->transfers, &left)) {
    if (message->msg != CURLMSG_DONE || message->data.result == CURLE_OK) continue;
    if (request->error.load() == 0)
      WebRequest_SetError(request, WEBREQUEST_ERROR_NETWORK, static_cast<int32_t>(message->data.result));
  }
  WebRequest_RemoveFromMulti(request, self->transfers);
  return true;
}

static void HttpRequest_Perform(HttpRequest *self) {
  WebRequest *request = self->request;
  if (!self->completing_file) {
    if (!HttpRequest_Transfer(self)) return;
    // A download is on the disk (its queued writes done) before it is reported.
    if (WebRequest_CompleteOutputFile(request)) {
      self->completing_file = true;
      return;
    }
  } else {
    if (!WebRequest_IsOutputFileComplete(request)) return;
    self->completing_file = false;
  }
  if (WebRequest_FollowRedirect(request)) {
    MeterRW_ResetCounters(request->network_meter);
    MeterRW_ResetCounters(request->body_meter);
    HttpRequest_Restart(self);
    return;
  }
  int32_t error = 0, error_ex = 0;
  WebRequest_GetErrorCodes(request, &error, &error_ex);
  int32_t status = WebRequest_GetResponseCode(request);
  if (status == 0 && error == WEBREQUEST_ERROR_NETWORK && error_ex == kCurlReceiveError) {
    status = WebRequest_GetConnectStatus(request);
    if (status != 0) {
      error = 0;
      error_ex = 0;
      request->error = 0;
      request->error_ex = 0;
    }
  }
  if (error == WEBREQUEST_ERROR_NETWORK && WebRequest_UseNextProxy(request)) {
    HttpRequest_Restart(self);
    return;
  }
  self->state = kStateIdle;
  if (error == 0) {
    if (status == 401 || status == 407) {
      if (HttpRequest_OnChallenge(self, status, &error)) return;
      error_ex = 0;
    } else if (status == 403) {
      for (HttpAuth *auth : {request->server_auth, request->proxy_auth})
        if (auth != nullptr) HttpAuth_MarkInvalid(auth);
    }
  }
  HttpRequest_Finish(self, error, error_ex);
}

static bool HttpRequest_OnChallengeResponse(void *user, const char *, const char *,
                                            const char *sender, Dictionary *info) {
  HttpRequest *self = static_cast<HttpRequest *>(user);
  KVT_CHECK_CLASS(self, HTTPREQUEST_CLASS_ID);
  const char *filter = nullptr;
  if (info == nullptr || !Dictionary_GetString(info, "filter", &filter) || filter == nullptr ||
      (!String_EqualsIgnoreCase(filter, "webgetserver") &&
       !String_EqualsIgnoreCase(filter, "webgetproxy")))
    return true;
  HttpAuth *auth = sender != nullptr ? static_cast<HttpAuth *>(Class_ConvertFromInstanceId(sender)) : nullptr;
  if (auth == nullptr || (auth != self->observed[0] && auth != self->observed[1])) return true;
  // An answer that arrives after the request moved on (cancel, reset,
  // another start) belongs to nothing.
  if (!self->challenged || self->transfers == nullptr) return true;
  self->challenged = false;
  bool cancel = false;
  Dictionary_GetBoolean(info, "cancel", &cancel);
  const char *username = nullptr;
  const char *password = nullptr;
  if (!cancel && Dictionary_GetString(info, "username", &username) && username != nullptr &&
      Dictionary_GetString(info, "password", &password) && password != nullptr) {
    HttpAuth_SetCredentials(auth, username, password);
    WebRequest_SetCredentials(self->request, username, password);
    HttpRequest_Restart(self);
    return true;
  }
  HttpRequest_Finish(self, WEBREQUEST_ERROR_AUTH_REQUEST_CANCEL, 0);
  return true;
}

static bool HttpRequest_Start(HttpRequest *self, const char *url, const char *if_modified_since) {
  WebRequest *request = self->request;
  bool from_skin = SkinApp_IsContentUrl(url);
  self->challenged = false;
  self->completing_file = false;
  // A new run: nothing of the last answer or preparation is kept.
  if (self->transfers != nullptr) WebRequest_RemoveFromMulti(request, self->transfers);
  WebRequest_Reset(request, true);
  int32_t prepared = WebRequest_Prepare(request, if_modified_since);
  WebRequest_SetResponseCallback(request, self, HttpRequest_OnHeaderDone);
  WebRequest_SetCompletionCallback(request, self, HttpRequest_OnComplete);
  if (prepared != 0) return false;
  if (!request->output_path.empty()) File_EraseFile(request->output_path.c_str(), kEraseAttempts, nullptr);
  if (from_skin) {
    HttpRequest_DropTransfers(self);
    request->Submit();
  } else {
    if (self->transfers == nullptr) self->transfers = curl_multi_init();
    if (!WebRequest_Start(request, self->transfers)) return false;
  }
  self->state = kStateRunning;
  return true;
}

bool HttpRequest_StartDownload(HttpRequest *object) {
  KVT_CHECK_CLASS(object, HTTPREQUEST_CLASS_ID);
  HttpRequest *self = object;
  if (self->state != kStateIdle) {
    ScriptObject_Print(&self->info, "Download already in progress");
    HttpRequest_FireComplete(self, 400, "", 0, 0);
    return true;
  }
  std::string url = WebRequest_GetUrl(self->request);
  if (url.empty()) {
    ScriptObject_Print(&self->info, "Download url is empty");
    HttpRequest_FireComplete(self, 400, "", 0, 0);
    return true;
  }
  NotificationCenter_FireAfterDelay("HttpRequest", "Start", self->header.InstanceId, 0, nullptr);
  char since[kDateTextSize] = "";
  double modified = 0;
  if (self->file_name[0] != '\0' && self->use_cache && File_Exists(self->file_name) &&
      File_GetModifiedTime(self->file_name, &modified, nullptr))
    Core_FormatDate(modified, CORE_DATE_RFC1123, since, sizeof(since));
  return HttpRequest_Start(self, url.c_str(), since);
}

bool HttpRequest_Step(HttpRequest *object) {
  KVT_CHECK_CLASS(object, HTTPREQUEST_CLASS_ID);
  if (object->state == kStateRunning) {
    if (object->transfers != nullptr) HttpRequest_Perform(object);
  } else if (object->state != kStateIdle) {
    ScriptObject_Print(&object->info, "Unknown state (%d)", object->state);
  }
  return true;
}

bool HttpRequest_Reset(HttpRequest *object) {
  KVT_CHECK_CLASS(object, HTTPREQUEST_CLASS_ID);
  object->state = kStateIdle;
  object->challenged = false;
  object->completing_file = false;
  WebRequest_Reset(object->request, true);
  return true;
}

bool HttpRequest_Cancel(HttpRequest *object) {
  KVT_CHECK_CLASS(object, HTTPREQUEST_CLASS_ID);
  if (object->state == kStateIdle) return true;
  if (object->transfers != nullptr)
    WebRequest_RemoveFromMulti(object->request, object->transfers);
  else
    object->request->Cancel();
  HttpRequest_Reset(object);
  HttpRequest_FireComplete(object, 0, "", WEBREQUEST_ERROR_USER_ABORT, 0);
  return true;
}

bool HttpRequest_Wait(HttpRequest *object) {
  KVT_CHECK_CLASS(object, HTTPREQUEST_CLASS_ID);
  // The skin's own requests are answered by its request pool, which
  // otherwise runs from the event queue that this loop keeps from running.
  while (object->state != kStateIdle) {
    if (object->transfers == nullptr) {
      if (!SkinRequestPool_Service(SkinRequestPool_Get()) && object->state != kStateIdle) {
        // Not parked and not on a transfer of ours: nothing can end it here.
        object->state = kStateIdle;
      }
      continue;
    }
    HttpRequest_Step(object);
    if (object->state != kStateIdle) {
      int ready = 0;
      curl_multi_poll(object->transfers, nullptr, 0, 10, &ready);
    }
  }
  return true;
}

// ---- Answers ----------------------------------------------------------------------------

// The response header block without its status line (and its CR LF).
static std::string HeaderBlock(WebRequest *request) {
  std::string text = request->response_headers != nullptr ? *request->response_headers : "";
  size_t line_end = text.find("\r\n");
  if (line_end != std::string::npos) text.erase(0, line_end + 2);
  return text;
}

bool HttpRequest_GetResponseHeaders(HttpRequest *object, char *out, int32_t size) {
  KVT_CHECK_CLASS(object, HTTPREQUEST_CLASS_ID);
  KVT_CHECK_POINTER(out);
  std::string text = HeaderBlock(object->request);
  if (size <= 0) return false;
  if (text.size() >= static_cast<size_t>(size)) {
    out[0] = '\0';
    return false;
  }
  memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

bool HttpRequest_GetBodySlice(HttpRequest *object, int64_t offset, int32_t length,
                              const uint8_t **data, int32_t *count) {
  KVT_CHECK_CLASS(object, HTTPREQUEST_CLASS_ID);
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(count);
  *data = nullptr;
  *count = 0;
  const uint8_t *body = nullptr;
  int64_t size = 0;
  if (!WebRequest_GetBody(object->request, &body, &size) || offset < 0 || offset >= size ||
      length < 0)
    return false;
  *count = static_cast<int32_t>(length < size - offset ? length : size - offset);
  *data = body + offset;
  return true;
}

// ---- Script class --------------------------------------------------------------------

namespace {

// Texts are handed out whole or not at all: one that does not fit the
// result buffer answers null.
bool ReturnText(const ScriptCall &c, const std::string &text) {
  if (text.size() >= HTTPREQUEST_TEXT_SIZE) return c.ReturnNull();
  return c.ReturnString(text.c_str());
}

std::string RequestHeader(WebRequest *request, const char *name) {
  std::string sent = WebRequest_GetSentHeader(request, name);
  if (!sent.empty()) return sent;
  if (String_EqualsIgnoreCase(name, "Range")) {
    int64_t start = 0, end = 0;
    if (!WebRequest_GetRange(request, &start, &end)) return "";
    char range[64] = "";
    if (end > 0)
      snprintf(range, sizeof(range), "bytes=%lli-%lli", static_cast<long long>(start),
               static_cast<long long>(end));
    else if (start > 0)
      snprintf(range, sizeof(range), "bytes=%lli-", static_cast<long long>(start));
    return range;
  }
  char value[HTTPREQUEST_TEXT_SIZE] = "";
  if (!WebRequest_GetRequestHeader(request, name, value, sizeof(value))) return "";
  return value;
}

bool ReturnBodySlice(const ScriptCall &c, HttpRequest *object, int64_t offset, int32_t length) {
  const uint8_t *data = nullptr;
  int32_t count = 0;
  if (!HttpRequest_GetBodySlice(object, offset, length, &data, &count)) return c.ReturnNull();
  if (count <= 0) return false;
  return c.ReturnBase64(data, count);
}

bool ReturnResponseHeaders(const ScriptCall &c, HttpRequest *object) {
  if (!object->headers_as_base64) {
    char block[HTTPREQUEST_TEXT_SIZE];
    if (!HttpRequest_GetResponseHeaders(object, block, sizeof(block))) return c.ReturnNull();
    return c.ReturnString(block);
  }
  std::string text = HeaderBlock(object->request);
  if (text.empty()) return c.ReturnString("");
  ApiGenBuffer encoded = {};
  if (!ApiGen_EncodeBase64(text.data(), static_cast<int32_t>(text.size()), &encoded)) return false;
  bool answered = ReturnText(c, reinterpret_cast<const char *>(encoded.data));
  ApiGen_FreeBuffer(&encoded);
  return answered;
}

} // namespace

bool HttpRequest_Invoke(void *user_context, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  HttpRequest *object = static_cast<HttpRequest *>(user_context);
  KVT_CHECK_CLASS(object, HTTPREQUEST_CLASS_ID);
  WebRequest *request = object->request;
  ScriptCall c{call, answer, "HttpRequest"};
  const char *text = nullptr;
  const char *value = nullptr;
  bool flag = false;
  int32_t number = 0;
  int64_t first = 0, second = 0;
  switch (ApiGen_GetMethod(call, c.class_name, &c.method)) {
  case ApiGen_MethodHash("setUrl"):
    if (!c.Str("url", &text)) return false;
    HttpRequest_SetUrl(object, text);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("getUrl"):
    return ReturnText(c, WebRequest_GetUrl(request));
  case ApiGen_MethodHash("setType"):
    if (!c.Int("type", &number)) return false;
    request->method = number >= WEBREQUEST_METHOD_GET && number <= WEBREQUEST_METHOD_OPTIONS
                          ? number
                          : WEBREQUEST_METHOD_GET;
    return c.ReturnBool(true);
  case ApiGen_MethodHash("getType"):
    return c.ReturnInt(request->method);
  case ApiGen_MethodHash("setTimeout"):
    if (!c.Int("timeout", &number)) return false;
    if (number > 0) request->timeout = number;
    return c.ReturnBool(true);
  case ApiGen_MethodHash("getTimeout"):
    return c.ReturnInt(request->timeout);
  case ApiGen_MethodHash("setLimitBodySize"):
    if (!c.Int64("limitBodySize", &first)) return false;
    if (first > 0) request->size_limit = first;
    return c.ReturnBool(true);
  case ApiGen_MethodHash("getLimitBodySize"):
    return c.ReturnInt(request->size_limit);
  case ApiGen_MethodHash("setByteRange"):
    if (!c.Int64("start", &first) || !c.Int64("end", &second)) return false;
    return c.ReturnBool(WebRequest_SetRange(request, first, second));
  case ApiGen_MethodHash("setHeaderValue"):
    if (!c.Str("name", &text) || !c.Str("value", &value)) return false;
    return c.ReturnBool(WebRequest_SetHeader(request, text, value, true));
  case ApiGen_MethodHash("getHeaderValue"):
    if (!c.Str("name", &text)) return false;
    return ReturnText(c, RequestHeader(request, text));
  case ApiGen_MethodHash("getHeader"):
    return ReturnText(c, request->request_headers != nullptr ? *request->request_headers : "");
  case ApiGen_MethodHash("appendPostData"): {
    if (!c.Str("postData", &text)) return false;
    ApiGenBuffer data = {};
    if (!ApiGen_DecodeBase64(text, &data)) return false;
    WebRequest_SetUploadData(request, data.data, data.size);
    ApiGen_FreeBuffer(&data);
    return c.ReturnBool(true);
  }
  case ApiGen_MethodHash("clearPostData"):
    WebRequest_SetPostData(request, nullptr, 0);
    return c.ReturnBool(true);
  case ApiGen_MethodHash("setAllowProxy"):
    if (!c.Bool("allowProxy", &flag)) return false;
    request->allow_proxy = flag;
    return c.ReturnBool(true);
  case ApiGen_MethodHash("getAllowProxy"):
    return c.ReturnBool(request->allow_proxy);
  case ApiGen_MethodHash("setLogging"):
    if (!c.Bool("logging", &flag)) return false;
    request->log_request_headers = flag;
    return c.ReturnBool(true);
  case ApiGen_MethodHash("setAllowAuthentication"):
    if (!c.Bool("allowAuthentication", &flag)) return false;
    object->allow_authentication = flag;
    return c.ReturnBool(true);
  case ApiGen_MethodHash("getAllowAuthentication"):
    return c.ReturnBool(object->allow_authentication);
  case ApiGen_MethodHash("setUseCache"):
    if (!c.Bool("useCache", &flag)) return false;
    object->use_cache = flag;
    return c.ReturnBool(true);
  case ApiGen_MethodHash("getUseCache"):
    return c.ReturnBool(object->use_cache);
  case ApiGen_MethodHash("setCleanup"):
    if (!c.Bool("cleanup", &flag)) return false;
    object->cleanup = flag;
    return c.ReturnBool(true);
  case ApiGen_MethodHash("getCleanup"):
    return c.ReturnBool(object->cleanup);
  case ApiGen_MethodHash("setFileName"):
    if (!c.Str("fileName", &text)) return false;
    return c.ReturnBool(HttpRequest_OpenPartialFile(object, text));
  case ApiGen_MethodHash("getFileName"):
    return ReturnText(c, object->file_name);
  case ApiGen_MethodHash("getPartialFileName"):
    return ReturnText(c, request->output_path);
  case ApiGen_MethodHash("start"):
    return c.ReturnBool(HttpRequest_StartDownload(object));
  case ApiGen_MethodHash("abort"):
    return c.ReturnBool(HttpRequest_Cancel(object));
  case ApiGen_MethodHash("reset"):
    return c.ReturnBool(HttpRequest_Reset(object));
  case ApiGen_MethodHash("waitForRequest"):
    return c.ReturnBool(HttpRequest_Wait(object));
  case ApiGen_MethodHash("getHttpCode"):
    return c.ReturnInt(WebRequest_GetResponseCode(request));
  case ApiGen_MethodHash("getHttpStatus"): {
    char status[kStatusTextSize] = "";
    HttpRequest_GetStatusText(object, status, sizeof(status));
    return c.ReturnString(status);
  }
  case ApiGen_MethodHash("getResponseHeaderValue"): {
    if (!c.Str("name", &text)) return false;
    std::optional<std::string_view> header = WebRequest_FindResponseHeader(request, text);
    return ReturnText(c, header.has_value() ? std::string(*header) : std::string());
  }
  case ApiGen_MethodHash("hasResponseHeader"):
    if (!c.Str("name", &text)) return false;
    return c.ReturnBool(WebRequest_HasResponseHeader(request, text));
  case ApiGen_MethodHash("getResponseHeader"):
    return ReturnResponseHeaders(c, object);
  case ApiGen_MethodHash("getResponseHeaderSize"):
    object->headers_as_base64 = true;
    return c.ReturnInt(static_cast<int64_t>(HeaderBlock(request).size()));
  case ApiGen_MethodHash("getContentLength"):
    return c.ReturnInt(request->content_length);
  case ApiGen_MethodHash("getBodySize"):
    return c.ReturnInt(request->body_received);
  case ApiGen_MethodHash("getFilePosition"):
    return c.ReturnInt(WebRequest_GetFileOffset(request).value_or(0));
  case ApiGen_MethodHash("getBody"):
    if (!c.Int64("offset", &first) || !c.Int("length", &number)) return false;
    return ReturnBodySlice(c, object, first, number);
  default:
    return false;
  }
}

void HttpRequest_ReleaseScript(void **user_context) {
  KVT_CHECK_POINTER(user_context);
  HttpRequest *object = static_cast<HttpRequest *>(*user_context);
  HttpRequest_Release(&object);
  *user_context = nullptr;
}

void HttpRequest_Process(void *user_context, void *, void *) {
  HttpRequest_Step(static_cast<HttpRequest *>(user_context));
}
