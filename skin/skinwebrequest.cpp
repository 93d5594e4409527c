// The skin's web requests and the skin request pool (see skin/skinwebrequest.h).
#include "skin/skinwebrequest.h"

#include <algorithm>
#include <vector>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/mime.h"
#include "core/str.h"
#include "core/stream.h"
#include "core/thread.h"
#include "core/url.h"
#include "core/webcachestore.h"
#include "core/webrequest-response.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"

static const char kModule[] = "skin/skinwebrequest";

#define SKIN_ASSERT_MAIN_THREAD() \
  KVT_ASSERT(Thread_GetMainId() == Thread_GetCurrentId(), "Function not on main thread")

struct SkinRequestPoolEntry {
  SkinWebRequest *request; // NULL once the entry was emptied
  SkinFile *file;          // the body being sent, or NULL
  int64_t sent;            // body bytes handed to the request
  bool answered;           // the content handler has answered
};

struct SkinRequestPool {
  std::vector<SkinRequestPoolEntry> entries;
  bool compact = false; // emptied entries wait for removal
  int32_t depth = 0;    // services running (a nested loop may run another)

  ~SkinRequestPool() {
    for (SkinRequestPoolEntry &entry : entries)
      if (entry.file != nullptr) SkinFile_Release(&entry.file);
  }
};

namespace {

SkinWebRequest *AsSkinRequest(SkinHandler *handler) {
  return reinterpret_cast<SkinWebRequestRoute *>(handler)->request;
}

// ---- The request's route ---------------------------------------------------------

bool Route_GetRequestHeader(SkinHandler *handler, const char *name, char *buffer, int32_t size) {
  SkinWebRequest *request = AsSkinRequest(handler);
  if (WebRequest_GetRequestHeader(request, name, buffer, size)) return true;
  int64_t start = 0;
  int64_t end = 0;
  if (!String_EqualsIgnoreCase(name, "Range") || !WebRequest_GetRange(request, &start, &end))
    return false;
  // The request's byte range, as the header would carry it.
  int32_t needed = end == 0 ? String_FormattedLength("bytes=%lli-", static_cast<long long>(start))
                            : String_FormattedLength("bytes=%lli-%lli",
                                                     static_cast<long long>(start),
                                                     static_cast<long long>(end));
  if (needed >= size) {
    if (size > 0) buffer[0] = '\0';
    return false;
  }
  if (end == 0)
    String_Format(buffer, size, "bytes=%lli-", static_cast<long long>(start));
  else
    String_Format(buffer, size, "bytes=%lli-%lli", static_cast<long long>(start),
                  static_cast<long long>(end));
  return true;
}

bool Route_SendStatus(SkinHandler *handler, const char *name, int32_t status, int64_t,
                      int64_t length) {
  SkinWebRequest *request = AsSkinRequest(handler);
  if (status >= 100 && status <= 399 && !String_StartsWithIgnoreCase(name, "datastore")) {
    const MimeType &mime = Mime_GetTypeForPath(name);
    char type[128];
    String_Format(type, sizeof(type), "%s/%s", mime.type, mime.subtype);
    WebRequest_AppendResponseHeader(request, "Content-Type", type);
  }
  char text[32];
  String_Format(text, sizeof(text), "%lli", static_cast<long long>(length));
  WebRequest_AppendResponseHeader(request, "Content-Length", text);
  request->expected_length = length;
  request->content_length = length;
  WebRequest_SetStatusCode(request, status);
  WebRequest_FireResponse(request);
  // No body follows an error, an answer to HEAD, or a 304 (which never has
  // one, whatever the file behind it).
  if (status < 100 || status > 399 || status == 304 ||
      WebRequest_GetMethod(request) == WEBREQUEST_METHOD_HEAD)
    WebRequest_Finish(request);
  return true;
}

void Route_SetHeader(SkinHandler *handler, const char *name, const char *value) {
  WebRequest_AppendResponseHeader(AsSkinRequest(handler), name, value);
}

void Route_SendBuffer(SkinHandler *handler, char **buffer) {
  SkinWebRequest *request = AsSkinRequest(handler);
  Stream *body = WebRequest_GetBodyStream(request);
  if (body == nullptr) {
    // A request that writes to a file has no body in memory to take it.
    WebRequest_SetError(request, 501, 0);
  } else if (!request->finished && request->expected_length > 0) {
    int32_t written = 0;
    Stream_Write(body, *buffer,
                 static_cast<int32_t>(std::min<int64_t>(request->expected_length, INT32_MAX)),
                 &written);
  }
  SkinApp_FreeBuffer(buffer);
  WebRequest_Finish(request);
}

const SkinHandlerRoute kSkinRequestRoute = {Route_GetRequestHeader, Route_SendStatus,
                                            Route_SetHeader, Route_SendBuffer};

// ---- The pool's service ------------------------------------------------------------

void ServiceEvent(void *context, void *data);

void PostService(SkinRequestPool *pool) {
  EventQueue_Post(nullptr, pool, nullptr, 0, ServiceEvent, kModule, __LINE__);
}

// Releases the entry's file, empties it and finishes its request once. The
// entry is emptied first: the completion callback may delete the request or
// add new ones.
void EndEntry(SkinRequestPool *pool, size_t index) {
  SkinRequestPoolEntry &entry = pool->entries[index];
  SkinWebRequest *request = entry.request;
  if (entry.file != nullptr) SkinFile_Release(&entry.file);
  entry.request = nullptr;
  pool->compact = true;
  if (request == nullptr) return;
  request->parked = false;
  if (!request->finished) WebRequest_Finish(request);
}

// Answers the entry's request when it has not been answered yet.
void AnswerEntry(SkinRequestPool *pool, size_t index) {
  SkinWebRequest *request = pool->entries[index].request;
  pool->entries[index].answered = true;
  // A copy the host put into the request's cache (a workflow file) answers
  // first: that is the copy the host meant the fetch to find.
  if (request->cache_store != nullptr &&
      WebCacheStore_HasFresh(request->cache_store, WebRequest_GetUrl(request))) {
    WebRequestCacheCheck check = WebRequest_CheckCache(request);
    if (check.handled && !check.wait) {
      EndEntry(pool, index);
      return;
    }
  }
  SkinFile *file = nullptr;
  bool answered = SkinHandler_HandleRequest(&request->route.handler, WebRequest_GetUrl(request), nullptr,
                                            true, &file);
  // The answer may have finished the request, and its callbacks may have
  // changed the pool: the entry is looked at again.
  SkinRequestPoolEntry &entry = pool->entries[index];
  if (entry.request != request) {
    if (file != nullptr) SkinFile_Release(&file);
    return;
  }
  entry.file = file;
  if (!answered && !request->finished) WebRequest_Finish(request);
}

// Moves the next piece of the body; false when the entry ends.
bool SendPiece(SkinRequestPool *pool, size_t index) {
  SkinRequestPoolEntry &entry = pool->entries[index];
  SkinWebRequest *request = entry.request;
  if (request->finished || entry.file == nullptr) return false;
  int64_t piece = SKINREQUESTPOOL_PIECE_SIZE;
  if (request->expected_length >= 1) {
    int64_t left = request->expected_length - entry.sent;
    if (left <= 0) return false;
    piece = std::min(piece, left);
  }
  char buffer[SKINREQUESTPOOL_PIECE_SIZE];
  int32_t got = 0;
  bool more = SkinFile_Read(entry.file, buffer, static_cast<int32_t>(piece), &got);
  entry.sent += got;
  // The data callback may add requests: nothing of the entry is used after.
  return WebRequest_FeedBody(request, buffer, got) && more;
}

// One pass: true while entries remain.
bool Service(SkinRequestPool *pool) {
  SKIN_ASSERT_MAIN_THREAD();
  // A service run from a nested loop inside a callback leaves the list in
  // place: the outer one is still walking it.
  pool->depth++;
  if (pool->compact && pool->depth == 1) {
    pool->compact = false;
    std::erase_if(pool->entries,
                  [](const SkinRequestPoolEntry &entry) { return entry.request == nullptr; });
  }
  int32_t visits = 0;
  for (size_t index = 0; index < pool->entries.size() && visits < SKINREQUESTPOOL_VISITS_PER_EVENT;
       index++) {
    if (pool->entries[index].request == nullptr) continue;
    visits++;
    if (!pool->entries[index].answered) AnswerEntry(pool, index);
    if (pool->entries[index].request == nullptr) continue;
    if (!SendPiece(pool, index)) EndEntry(pool, index);
  }
  pool->depth--;
  return std::any_of(pool->entries.begin(), pool->entries.end(),
                     [](const SkinRequestPoolEntry &entry) { return entry.request != nullptr; });
}

void ServiceEvent(void *context, void *) {
  SkinRequestPool *pool = static_cast<SkinRequestPool *>(context);
  if (Service(pool)) PostService(pool);
}

} // namespace

// ---- The request ------------------------------------------------------------------

SkinWebRequest::SkinWebRequest(const char *name, ClassLogHeader *parent) {
  WebRequest_Construct(this, name, parent);
  route.handler.route = &kSkinRequestRoute;
  route.request = this;
}

SkinWebRequest::~SkinWebRequest() {
  // A parked request must not outlive its entry.
  if (parked) SkinRequestPool_Remove(SkinRequestPool_Get(), this);
}

bool SkinWebRequest::Submit() {
  if (!Url_IsSameHost(WebRequest_GetUrl(this), SkinApp_GetContentUrl()))
    return WebRequest::Submit();
  // A fresh answer each time, as a submitted request gets.
  if (parked) SkinRequestPool_Remove(SkinRequestPool_Get(), this);
  WebRequest_Reset(this, true);
  status_override = 0;
  expected_length = 0;
  SkinRequestPool_Add(SkinRequestPool_Get(), this);
  return true;
}

void SkinWebRequest::Cancel() {
  if (parked && SkinRequestPool_Remove(SkinRequestPool_Get(), this)) return;
  WebRequest::Cancel();
}

void SkinWebRequest_Create(std::unique_ptr<WebRequest> *out, const char *name,
                           ClassLogHeader *parent) {
  KVT_CHECK_POINTER(out);
  out->reset(new SkinWebRequest(name, parent));
}

bool SkinWebRequest_RegisterFactory() {
  *WebRequest_GetFactory() = SkinWebRequest_Create;
  return true;
}

// Every request made after the program has loaded is a skin request.
static const bool g_skin_factory_registered = SkinWebRequest_RegisterFactory();

// ---- The pool ---------------------------------------------------------------------

SkinRequestPool *SkinRequestPool_Get() {
  static SkinRequestPool pool;
  return &pool;
}

void SkinRequestPool_Add(SkinRequestPool *pool, SkinWebRequest *request) {
  KVT_CHECK_POINTER(pool);
  KVT_CHECK_POINTER(request);
  SKIN_ASSERT_MAIN_THREAD();
  pool->entries.push_back(SkinRequestPoolEntry{request, nullptr, 0, false});
  request->parked = true;
  EventQueue_Cancel(nullptr, pool);
  PostService(pool);
}

bool SkinRequestPool_Remove(SkinRequestPool *pool, SkinWebRequest *request) {
  KVT_CHECK_POINTER(pool);
  KVT_CHECK_POINTER(request);
  SKIN_ASSERT_MAIN_THREAD();
  for (SkinRequestPoolEntry &entry : pool->entries) {
    if (entry.request != request) continue;
    if (entry.file != nullptr) SkinFile_Release(&entry.file);
    entry.request = nullptr;
    pool->compact = true;
    request->parked = false;
    return true;
  }
  return false;
}

bool SkinRequestPool_Service(SkinRequestPool *pool) {
  KVT_CHECK_POINTER(pool);
  return Service(pool);
}

int32_t SkinRequestPool_GetCount(SkinRequestPool *pool) {
  KVT_CHECK_POINTER(pool);
  return static_cast<int32_t>(std::count_if(
      pool->entries.begin(), pool->entries.end(),
      [](const SkinRequestPoolEntry &entry) { return entry.request != nullptr; }));
}
