// Interception of a Chromium view's requests (see browser/cef/resourceloader.h).
#include "browser/cef/resourceloader.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "browser/cef/browserhost.h"
#include "core/base64.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/memstream.h"
#include "core/mime.h"
#include "core/str.h"
#include "core/url.h"
#include "skin/scriptinvoker.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"

// Decides what becomes of each request Chromium pauses for a view: answered from skin files,
// answered by the script bridge, passed on with changed response headers, or left alone.
// ResourceLoader_Attach tells the host what to pause, and ResourceLoader_OnRequestPaused copies
// each request, lets ResourceLoader_CreateHandler fill a ResourceAnswer and hands that to
// ResourceLoader_SendAnswer. Frame events keep a global table of frame URLs and parents, which
// decides who may use the bridge and which documents are rewritten. Bridge calls can also arrive
// through a prompt dialog and then take the same path. Header rules must be registered before
// attaching, because the patterns depend on them.
static const char kModule[] = "browser/cef/resourceloader";

namespace {

struct FrameRecord {
  // Empty for a main frame; ResourceLoader_Start relies on this to tell it from a child.
  std::string parent_id;
  // Empty from the moment a frame is attached until its first navigation is reported.
  std::string url;
};

struct ResourceLoaderGlobals {
  // One table for every host, keyed by frame id.
  std::map<std::string, FrameRecord> frames;
  ScriptInvoker *invoker = nullptr; // made at first use, released when the engine ends
  // Built by the first skin response and reused; ResourceLoader_Reset leaves it in place.
  std::string server_header;
  std::string skin_server; // the skin web server's base URL, "" for none
  bool ended = false;       // the engine's last page closed: nothing more is ours to answer
};

ResourceLoaderGlobals g_resourceloader;

const char kInstancesPath[] = "/instances/";
// Chromium's error for a refused request: the page sees a network error.
const char kRefused[] = "Failed";

ScriptInvoker *Invoker() {
  if (g_resourceloader.invoker == nullptr) g_resourceloader.invoker = ScriptInvoker_Create();
  return g_resourceloader.invoker;
}

std::string OriginOf(const char *url) {
  const char *path = nullptr;
  if (url == nullptr || url[0] == '\0') return "";
  if (!Url_FindPath(url, &path) || path == nullptr) return url;
  return std::string(url, static_cast<size_t>(path - url));
}

const RegexHeader *FindHeader(const RegexHeaderList &headers, const char *name) {
  // The first match wins. The pointer refers into the list and is valid only until the list
  // changes.
  for (const RegexHeader &header : headers)
    if (String_EqualsIgnoreCase(header.name.c_str(), name)) return &header;
  return nullptr;
}

void SetHeader(RegexHeaderList *headers, const char *name, const std::string &value) {
  // Removes every header of that name before appending one, so the result holds it exactly once,
  // at the end. The value must not refer to a string inside the same list, since erasing would
  // destroy it before it is copied.
  for (auto it = headers->begin(); it != headers->end();)
    it = String_EqualsIgnoreCase(it->name.c_str(), name) ? headers->erase(it) : it + 1;
  headers->push_back(RegexHeader{name, value});
}

void Fail(ResourceAnswer *answer) {
  *answer = ResourceAnswer{};
  // The answer was reset first, so headers or body from a half-built reply do not travel with the
  // failure.
  answer->kind = RESOURCE_ANSWER_FAIL;
  answer->error_reason = kRefused;
}

void Fulfil(ResourceAnswer *answer, int32_t status, const char *type, std::string body) {
  *answer = ResourceAnswer{};
  // Replaces the whole answer, so callers add further headers after this call and not before it. A
  // null type leaves Content-Type out, as replies without a body need.
  answer->kind = RESOURCE_ANSWER_FULFIL;
  answer->status = status;
  if (type != nullptr) answer->headers.push_back(RegexHeader{"Content-Type", type});
  answer->body = std::move(body);
}

// The URL's path starts with "/instances/": the text after it, cut at the
// query.
bool InstancesRest(const char *url, std::string *rest) {
  const char *path = nullptr;
  if (!Url_FindPath(url, &path) || path == nullptr || !String_StartsWith(path, kInstancesPath))
    return false;
  // For "/instances/a%20b?x=1" the text is cut to "a%20b" and decoded to "a b". The cut comes
  // before decoding, so an escaped question mark stays part of the id.
  std::string text = path + strlen(kInstancesPath);
  size_t end = text.find_first_of("?#");
  if (end != std::string::npos) text.resize(end);
  // The bridge escapes ids; an escape that decodes to a NUL names nothing.
  std::vector<char> decoded(text.size() + 1);
  // Emptied before decoding: on a bad escape the answer is still true, as the path has the
  // bridge's form, but rest is empty.
  rest->clear();
  if (!Url_Decode(text.c_str(), decoded.data(), static_cast<int32_t>(decoded.size()))) return true;
  *rest = decoded.data();
  return true;
}

// The query value name, at most size - 1 bytes; "" when absent. False when
// it is longer: an id is refused, never cut.
bool QueryValue(const char *url, const char *name, char *out, int32_t size) {
  // Set first, so an absent value reads as "" for the caller.
  out[0] = '\0';
  // ResourceLoader_CreateHandler turns away URLs of RESOURCELOADER_URL_SIZE bytes or more, so a
  // value from a request that passed it is shorter than this buffer.
  std::vector<char> value(RESOURCELOADER_URL_SIZE);
  if (!Url_GetQueryValue(url, name, value.data(), RESOURCELOADER_URL_SIZE)) return true;
  return String_Copy(out, value.data(), size) < size;
}

bool RunCreate(const char *window, const char *type_name, char *id) {
  // Checked before Invoker() runs, so an incomplete request does not create the invoker.
  if (window[0] == '\0' || type_name[0] == '\0') return false;
  // The id buffer must hold RESOURCELOADER_ID_SIZE bytes. Success also needs a non-empty id,
  // because that text is the whole answer to the page.
  return ScriptInvoker_CreateInstance(Invoker(), window, type_name, id, RESOURCELOADER_ID_SIZE) &&
         id[0] != '\0';
}

// The answer to a preflight from an allowed page: a development-server page
// asks before its DELETE and its JSON POST.
void AnswerPreflight(const ResourceRequest &request, ResourceAnswer *answer) {
  // No Allow-Origin here: CefInterop_CreateHandler adds it to every reply it completes. The
  // requested header names are echoed, so the page may send whatever it asked about.
  Fulfil(answer, 204, nullptr, "");
  answer->headers.push_back(RegexHeader{"Access-Control-Allow-Methods", "GET, HEAD, POST, DELETE"});
  if (const RegexHeader *asked = FindHeader(request.headers, "Access-Control-Request-Headers"))
    answer->headers.push_back(RegexHeader{"Access-Control-Allow-Headers", asked->value});
}

} // namespace

// ---- Configuration and patterns --------------------------------------------------------

bool ResourceLoader_RegisterSchemes(Dictionary *cef_config) {
  if (cef_config == nullptr) return true;
  Dictionary *rules = nullptr;
  // The key may hold a list or a dictionary of rule sets. Without it the filter is not called and
  // keeps the rules it has.
  if ((Dictionary_GetList(cef_config, "responseHeaders", &rules) ||
       Dictionary_GetDictionary(cef_config, "responseHeaders", &rules)) &&
      rules != nullptr) {
    // Loading comes before the removal because rules was obtained from cef_config; the filter
    // keeps its own copies of the texts.
    RegexHeaderFilter_Load(rules);
    Dictionary_Remove(cef_config, "responseHeaders");
  }
  return true;
}

void ResourceLoader_SetSkinServer(const char *base_url) {
  // Null and "" both mean no server, and large files are then read and sent by the loader itself.
  g_resourceloader.skin_server = base_url != nullptr ? base_url : "";
}

const char *ResourceLoader_GetSkinServer() { return g_resourceloader.skin_server.c_str(); }

std::vector<ResourcePattern> ResourceLoader_GetPatterns() {
  // The counts below are read now, so rules loaded after a view has attached do not change what
  // that view pauses.
  std::vector<ResourcePattern> patterns;
  patterns.push_back(ResourcePattern{std::string(SkinApp_GetContentUrl()) + "*", "", false});
  patterns.push_back(ResourcePattern{"https://interop/*", "", false});
  // Chromium asks about credentials only for requests it paused: every
  // request is shown once, and what is not ours continues at once.
  patterns.push_back(ResourcePattern{"*", "", false});
  // The rules' own wildcard test decides which documents change: Chromium's
  // patterns differ in case and escapes, so every document response is shown.
  if (RegexHeaderFilter_GetRuleSetCount() > 0)
    patterns.push_back(ResourcePattern{"*", "Document", true});
  // Cross-origin reads need their answer headers added, so their responses are paused too, but
  // only when some host is listed.
  if (RegexHeaderFilter_GetWhitelistCount() > 0) {
    patterns.push_back(ResourcePattern{"*", "XHR", true});
    patterns.push_back(ResourcePattern{"*", "Fetch", true});
  }
  return patterns;
}

// ---- Frames --------------------------------------------------------------------------

void ResourceLoader_OnFrameNavigated(const char *frame_id, const char *parent_id,
                                     const char *url) {
  KVT_CHECK_POINTER(frame_id);
  // Overwrites the earlier record, so the bridge's permission follows the document now shown: a
  // frame that leaves the skin for another site loses it.
  g_resourceloader.frames[frame_id] =
      FrameRecord{parent_id != nullptr ? parent_id : "", url != nullptr ? url : ""};
}

void ResourceLoader_OnFrameDetached(const char *frame_id) {
  KVT_CHECK_POINTER(frame_id);
  // An id that is not in the table is ignored.
  g_resourceloader.frames.erase(frame_id);
}

void ResourceLoader_ClearFrames() { g_resourceloader.frames.clear(); }

// From here on requests for private hosts fail and responses are no longer rewritten, until
// ResourceLoader_Reset.
void ResourceLoader_EndInterception() { g_resourceloader.ended = true; }

bool ResourceLoader_IsIntercepting() { return !g_resourceloader.ended; }

void ResourceLoader_Reset() {
  // Returns the loader to its state before any page. The header rules and the whitelist belong to
  // the filter and stay loaded.
  g_resourceloader.ended = false;
  ResourceLoader_ClearFrames();
  g_resourceloader.skin_server.clear();
  if (g_resourceloader.invoker != nullptr) ScriptInvoker_Release(&g_resourceloader.invoker);
}

static const FrameRecord *FindFrame(const std::string &frame_id) {
  // Map entries keep their address while others come and go, so the pointer holds until this frame
  // is erased or the table is cleared.
  auto found = g_resourceloader.frames.find(frame_id);
  return found == g_resourceloader.frames.end() ? nullptr : &found->second;
}

bool ResourceLoader_IsFrameAllowed(const char *frame_id) {
  KVT_CHECK_POINTER(frame_id);
  // Judged by the frame's last reported URL, not by headers of the request. A frame the table does
  // not know is refused.
  const FrameRecord *frame = FindFrame(frame_id);
  if (frame == nullptr) return false;
  return SkinApp_IsContentUrl(frame->url.c_str()) || SkinApp_IsDevServerUrl(frame->url.c_str());
}

// ---- Interop -------------------------------------------------------------------------

bool CefInterop_CreateHandler(const ResourceRequest &request, ResourceAnswer *answer) {
  // The method and the path choose the action. GET, and POST to bare "/instances/", create an
  // instance; with an id, HEAD asks whether it exists, DELETE releases it and POST calls it. False
  // leaves it to ResourceLoader_CreateHandler to fail the request.
  const char *url = request.url.c_str();
  const char *method = request.method.c_str();
  std::string rest;
  // True with an empty rest means the path names no instance, which is what separates a creating
  // POST from a calling one.
  bool instances_form = InstancesRest(url, &rest);
  if (String_Equals(method, "OPTIONS")) {
    AnswerPreflight(request, answer);
  } else if (String_Equals(method, "GET") ||
             (String_Equals(method, "POST") && instances_form && rest.empty())) {
    char window[RESOURCELOADER_ID_SIZE];
    char type_name[RESOURCELOADER_CREATE_BODY_SIZE];
    char id[RESOURCELOADER_ID_SIZE];
    // Both ways of reading the request end in this flag, so the stream is released before any
    // refusal returns.
    bool read = false;
    if (String_Equals(method, "POST")) {
      // An empty or oversized body is refused before the stream is made, so nothing needs
      // releasing here.
      if (!request.has_body || request.body.empty() ||
          request.body.size() > static_cast<size_t>(RESOURCELOADER_CREATE_BODY_SIZE))
        return false;
      MemStream *body = MemStream_Create();
      int32_t written = 0;
      MemStream_SetAutoGrow(body, true);
      read = MemStream_Write(body, request.body.data(), static_cast<int32_t>(request.body.size()),
                             &written) &&
             SkinApp_ParseInstanceRequest(body, type_name, window, id);
      MemStream_Release(&body);
    } else {
      // Read into a smaller buffer first, so a type name that does not fit
      // RESOURCELOADER_TYPE_NAME_SIZE is refused although type_name itself has more room.
      char b[RESOURCELOADER_TYPE_NAME_SIZE];
      read = QueryValue(url, "b", b, sizeof(b)) && QueryValue(url, "c", id, sizeof(id));
      String_Copy(type_name, b, sizeof(type_name));
      // The window comes from the path when there is one, as in "/instances/w1?b=T", and otherwise
      // from the query value "a".
      if (read && instances_form && !rest.empty())
        read = rest.size() < sizeof(window) && String_Copy(window, rest.c_str(), sizeof(window)) > 0;
      else if (read)
        read = QueryValue(url, "a", window, sizeof(window));
    }
    // The id buffer enters the call with what the request gave and the reply sends what it holds
    // afterwards.
    if (!read || !RunCreate(window, type_name, id)) return false;
    Fulfil(answer, 201, "text/plain", id);
  } else {
    // The id comes from the path or, in the plain query form, from "a". GET does not get here; it
    // was handled as a creation above.
    char id[RESOURCELOADER_ID_SIZE] = "";
    if (instances_form && !rest.empty()) {
      // Tested before the copy, since a cut id could name a different instance.
      if (rest.size() >= sizeof(id)) return false;
      String_Copy(id, rest.c_str(), sizeof(id));
    } else if (!QueryValue(url, "a", id, sizeof(id))) {
      return false;
    }
    if (String_Equals(method, "HEAD")) {
      // 404 is still a completed answer: the page can tell a missing instance from a refused call,
      // which it sees as a network error.
      Fulfil(answer, ScriptInvoker_HasInstance(Invoker(), id) ? 204 : 404, nullptr, "");
    } else if (String_Equals(method, "DELETE")) {
      Fulfil(answer, ScriptInvoker_ReleaseInstance(Invoker(), id) ? 204 : 404, nullptr, "");
    } else if (String_Equals(method, "POST")) {
      // Lengths are handed on as int32_t, so larger bodies are refused here.
      if (!request.has_body || request.body.empty() || request.body.size() > INT32_MAX - 1)
        return false;
      MemStream *result = MemStream_Create();
      MemStream_SetAutoGrow(result, true);
      bool invoked = ScriptInvoker_Invoke(Invoker(), id, request.body.c_str(), result);
      // The result is copied out before the stream is released. A call that succeeds without
      // output skips the read and answers 200 with an empty body.
      std::string json(static_cast<size_t>(MemStream_GetLength(result)), '\0');
      int32_t got = 0;
      if (invoked && !json.empty())
        invoked = MemStream_PeekAt(result, 0, json.data(), static_cast<int32_t>(json.size()), &got);
      MemStream_Release(&result);
      if (!invoked) return false;
      Fulfil(answer, 200, "application/json", std::move(json));
    } else {
      return false;
    }
  }
  // Set last, because Fulfil and AnswerPreflight start from a fresh answer and would drop it. A
  // development-server page has another origin than the bridge and could not read the reply
  // without it.
  SetHeader(&answer->headers, "Access-Control-Allow-Origin", "*");
  return true;
}

// ---- Skin files ----------------------------------------------------------------------

namespace {

// The skin content handler's route over one paused request.
struct CefSkinResponse {
  // Must stay the first member: AsSkinResponse turns a pointer to it back into the whole
  // structure.
  SkinHandler handler;
  const ResourceRequest *request;
  ResourceAnswer *answer;
  // Body length as reported through CefSkinResponse_SendStatus; it decides how much of the file or
  // buffer is sent.
  int64_t length;
  // Set once a Content-Type is present, so the type guessed from the path does not replace one the
  // handler chose.
  bool has_type;
  // Owned here from CefSkinResponse_SendBuffer until CefSkinResponse_Create frees it.
  char *buffer;
};

CefSkinResponse *AsSkinResponse(SkinHandler *handler) {
  return reinterpret_cast<CefSkinResponse *>(handler);
}

} // namespace

bool CefSkinResponse_GetRequestHeader(SkinHandler *handler, const char *name, char *out,
                                      int32_t size) {
  // A value that does not fit reports false like a missing header, so the handler does not act on
  // a cut one.
  const RegexHeader *header = FindHeader(AsSkinResponse(handler)->request->headers, name);
  if (header == nullptr) return false;
  return String_Copy(out, header->value.c_str(), size) < size;
}

bool CefSkinResponse_SendStatus(SkinHandler *handler, const char *path, int32_t status, int64_t,
                                int64_t length) {
  // Called back by the skin handler; status and length are stored for CefSkinResponse_Create,
  // which attaches the body later.
  CefSkinResponse *skin = AsSkinResponse(handler);
  skin->answer->status = status;
  skin->length = length;
  if (g_resourceloader.server_header.empty()) {
    char server[80];
    String_Format(server, sizeof(server), "%s (%s)", "Brisquel", "0.84");
    g_resourceloader.server_header = server;
  }
  SetHeader(&skin->answer->headers, "Server", g_resourceloader.server_header);
  // The type comes from the file name for successes and redirections, but not for errors, whose
  // body is not the file that path names.
  if (status >= 100 && status <= 399 && !skin->has_type && path != nullptr) {
    const MimeType &type = Mime_GetTypeForPath(path);
    SetHeader(&skin->answer->headers, "Content-Type",
              std::string(type.type) + "/" + type.subtype);
    skin->has_type = true;
  }
  // Tells the handler whether content should follow: 200 gives true, while 304 gets its headers
  // and gives false.
  return status >= 200 && status <= 299;
}

void CefSkinResponse_SetHeader(SkinHandler *handler, const char *name, const char *value) {
  CefSkinResponse *skin = AsSkinResponse(handler);
  // Handled apart so that has_type is set and the header is stored under one spelling.
  if (String_StartsWithIgnoreCase(name, "Content-Type")) {
    SetHeader(&skin->answer->headers, "Content-Type", value);
    skin->has_type = true;
    return;
  }
  SetHeader(&skin->answer->headers, name, value);
}

void CefSkinResponse_SendBuffer(SkinHandler *handler, char **buffer) {
  CefSkinResponse *skin = AsSkinResponse(handler);
  // A second buffer replaces the first, which is freed here. Ownership then passes to skin, and
  // the caller's pointer is cleared so that it cannot free the memory as well.
  SkinApp_FreeBuffer(&skin->buffer);
  skin->buffer = *buffer;
  *buffer = nullptr;
}

namespace {

const SkinHandlerRoute kCefSkinRoute = {CefSkinResponse_GetRequestHeader,
                                        CefSkinResponse_SendStatus, CefSkinResponse_SetHeader,
                                        CefSkinResponse_SendBuffer};

// The file's bytes from its current position, length of them at most.
bool ReadSkinFile(SkinFile *file, int64_t length, std::string *body) {
  // A negative length means until the end of the file and always succeeds. Otherwise exactly
  // length bytes must arrive, so a file that ends early is reported as a failure.
  body->clear();
  // One allocation for the whole file: growing by doubling copies a large
  // skin file several times over, and fresh pages are dear.
  if (length > 0) body->reserve(static_cast<size_t>(length));
  std::vector<char> chunk(1 << 16);
  while (length < 0 || static_cast<int64_t>(body->size()) < length) {
    // A file of 100000 bytes is read as 65536 and then 34464; limiting the last request keeps
    // bytes past length out of the body.
    int64_t left = length < 0 ? static_cast<int64_t>(chunk.size())
                              : length - static_cast<int64_t>(body->size());
    int32_t want = static_cast<int32_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
    int32_t got = 0;
    if (!SkinFile_Read(file, chunk.data(), want, &got) || got <= 0) break;
    body->append(chunk.data(), static_cast<size_t>(got));
  }
  return length < 0 || static_cast<int64_t>(body->size()) == length;
}

// The skin web server's URL for the same skin path and query.
bool ServerCopy(const std::string &url, std::string *copy) {
  const std::string &server = g_resourceloader.skin_server;
  const char *path = nullptr;
  if (server.empty() || !Url_FindPath(url.c_str(), &path) || path == nullptr || path[0] != '/')
    return false;
  *copy = server + (path + 1);
  // A fragment is meant for the page only and is not sent to servers.
  size_t fragment = copy->find('#');
  if (fragment != std::string::npos) copy->resize(fragment);
  return true;
}

} // namespace

bool CefSkinResponse_Create(const ResourceRequest &request, ResourceAnswer *answer) {
  // Other methods return false and the request fails.
  const char *method = request.method.c_str();
  if (!String_Equals(method, "POST") && !String_Equals(method, "GET") &&
      !String_Equals(method, "HEAD"))
    return false;
  *answer = ResourceAnswer{};
  answer->kind = RESOURCE_ANSWER_FULFIL;
  // Stands only if the handler never reports a status of its own.
  answer->status = 500;
  // An origin, never a URL with a path: that would match no page.
  const char *dev = SkinApp_GetDevServerUrl();
  // With a development server configured the pages come from there and read skin files across
  // origins; otherwise the content origin is named.
  SetHeader(&answer->headers, "Access-Control-Allow-Origin",
            OriginOf(dev[0] != '\0' ? dev : SkinApp_GetContentUrl()));
  // The route's callbacks write status, headers and length straight into answer through this
  // structure, so answer has to be prepared before the handler runs.
  CefSkinResponse skin = {{&kCefSkinRoute}, &request, answer, 0, false, nullptr};
  SkinFile *file = nullptr;
  bool served = SkinHandler_HandleRequest(&skin.handler, request.url.c_str(), nullptr, false, &file);
  std::string elsewhere;
  // Only a GET is sent elsewhere, since a HEAD needs no body. Without a skin server ServerCopy
  // fails and the file is read below, whatever its size.
  if (served && file != nullptr && String_Equals(method, "GET") &&
      skin.length >= RESOURCELOADER_SERVER_FILE_SIZE && ServerCopy(request.url, &elsewhere)) {
    // Large: Chromium reads it from the skin web server, the page none the wiser.
    KVT_LOG(LOG_DEBUG, 0, "Large skin file read from the skin web server (%s)", elsewhere.c_str());
    *answer = ResourceAnswer{};
    // The reset dropped the status and headers collected so far: the server sends its own, and
    // SendAnswer passes this URL to ContinueElsewhere.
    answer->url = std::move(elsewhere);
  } else if (served && file != nullptr) {
    if (!ReadSkinFile(file, skin.length, &answer->body)) {
      KVT_LOG(LOG_ERROR, 0, "Unable to read skin file (%s)", request.url.c_str());
      // The headers may already promise the full length, so a short body is turned into a failure
      // and not sent.
      Fail(answer);
    }
  } else if (served && skin.buffer != nullptr && skin.length > 0) {
    // Content the handler made in memory, without a file behind it. If there is neither, the
    // status and headers go out with an empty body.
    answer->body.assign(skin.buffer, static_cast<size_t>(skin.length));
  }
  // Every path after the handler call comes through here, so the file and the buffer are released
  // whichever branch answered.
  if (file != nullptr) SkinFile_Release(&file);
  SkinApp_FreeBuffer(&skin.buffer);
  // The status and headers stay those of the matching GET.
  if (String_Equals(method, "HEAD")) answer->body.clear();
  return true;
}

// ---- Documents with rewritten headers and the whitelist -------------------------------

bool ResourceLoader_Start(const ResourceRequest &request, ResourceAnswer *answer) {
  // Works only on responses; false tells that nothing is to be replaced.
  if (!request.response_stage) return false;
  *answer = ResourceAnswer{};
  answer->kind = RESOURCE_ANSWER_CONTINUE_RESPONSE;
  answer->status = request.response_status;
  const char *url = request.url.c_str();
  bool changed = false;
  if (request.resource_type == "Document") {
    // A document is rewritten in a main frame or directly inside a skin page. A frame nested in
    // another site's page is left alone, as is one the table does not know.
    const FrameRecord *frame = FindFrame(request.frame_id);
    const FrameRecord *parent = frame != nullptr ? FindFrame(frame->parent_id) : nullptr;
    bool main_frame = frame != nullptr && frame->parent_id.empty();
    bool framed_by_skin = parent != nullptr && (SkinApp_IsContentUrl(parent->url.c_str()) ||
                                                SkinApp_IsDevServerUrl(parent->url.c_str()));
    if ((main_frame || framed_by_skin) && RegexHeaderFilter_MatchUrl(url))
      changed = RegexHeaderFilter_Apply(url, request.response_headers, &answer->headers);
    // Routes a changed document through FetchBodyThenFulfil, which sends the body again together
    // with the new headers.
    answer->with_body = changed;
  } else if (const RegexHeader *origin = FindHeader(request.headers, "Origin")) {
    // Chromium has no whitelist to consult: the skin's reads of listed hosts
    // get the answer headers a willing server would send.
    if (RegexHeaderFilter_IsWhitelisted(origin->value.c_str(), url)) {
      // Starts from the server's full list, because the list sent to Chromium replaces all headers
      // and does not add to them.
      answer->headers = request.response_headers;
      SetHeader(&answer->headers, "Access-Control-Allow-Origin", origin->value);
      // The permission names one exact origin, so caches must not reuse the answer for another.
      SetHeader(&answer->headers, "Vary", "Origin");
      const RegexHeader *method = FindHeader(request.headers, "Access-Control-Request-Method");
      if (request.method == "OPTIONS" && method != nullptr) {
        // A preflight: whatever the server thinks of OPTIONS, the listed host
        // is open to the skin as a whitelist entry makes it.
        answer->status = 204;
        SetHeader(&answer->headers, "Access-Control-Allow-Methods", method->value);
        if (const RegexHeader *asked = FindHeader(request.headers, "Access-Control-Request-Headers"))
          SetHeader(&answer->headers, "Access-Control-Allow-Headers", asked->value);
      }
      changed = true;
    }
  }
  // Unchanged: continue without replacing anything.
  if (!changed) answer->headers.clear();
  return changed;
}

void ResourceLoader_CreateHandler(const ResourceRequest &request, ResourceAnswer *answer) {
  KVT_CHECK_POINTER(answer);
  *answer = ResourceAnswer{};
  // Responses are sorted out first: they are only passed on or changed, and the checks on hosts
  // below concern requests that still need an answer.
  if (request.response_stage) {
    if (!g_resourceloader.ended) ResourceLoader_Start(request, answer);
    return;
  }
  const char *url = request.url.c_str();
  bool interop_host = Url_IsSameHost(url, "https://interop/");
  bool content = SkinApp_IsContentUrl(url);
  if (!content && !interop_host) {
    // Not ours: a pattern matched more than the loader serves.
    answer->kind = RESOURCE_ANSWER_CONTINUE;
    return;
  }
  // Stays false for whatever is turned down below, and one place at the end turns that into a
  // failure.
  bool handled = false;
  // After the end the skin and the bridge are gone; their requests still
  // fail here rather than ask the network about private hosts.
  if (g_resourceloader.ended) {
    Fail(answer);
    return;
  }
  // A URL this long would overrun the limits the bridge's parsers work with, and a request without
  // a frame cannot be tied to a page.
  if (request.url.size() < static_cast<size_t>(RESOURCELOADER_URL_SIZE) &&
      !request.frame_id.empty()) {
    // "/instances/" on the content host belongs to the bridge too and is never looked up as a skin
    // file. Only bridge calls need an allowed frame; skin files are served to any frame.
    std::string rest;
    if (interop_host || InstancesRest(url, &rest))
      handled = ResourceLoader_IsFrameAllowed(request.frame_id.c_str()) &&
                CefInterop_CreateHandler(request, answer);
    else
      handled = CefSkinResponse_Create(request, answer);
  }
  // A private host must not reach the network, so an unhandled request ends as an error and is not
  // continued.
  if (!handled) Fail(answer);
}

// ---- The bridge's dialog channel -------------------------------------------------------

namespace {

// Control characters no page writes by chance.
const char kBridgeMarker[] = "\x01kvt-native-interop\x01";

const char *Field(Dictionary *params, const char *key) {
  // Gives "" for missing parameters or keys, so callers can compare the result without a null
  // test.
  const char *text = nullptr;
  if (params == nullptr || !Dictionary_GetString(params, key, &text) || text == nullptr) return "";
  return text;
}

} // namespace

const char *ResourceLoader_GetBridgeMarker() { return kBridgeMarker; }

std::string ResourceLoader_RunBridgeCall(const char *frame_id, const std::string &text) {
  KVT_CHECK_POINTER(frame_id);
  // The text is method, id and optional body, separated by line feeds: "POST\nabc\n[1]" calls
  // instance abc with the body "[1]". The reply is the status, a space and the body, or "0 " when
  // the call is refused.
  size_t first = text.find('\n');
  if (first == std::string::npos) return "0 ";
  ResourceRequest request;
  request.method = text.substr(0, first);
  // Only the first two line feeds separate; any later ones belong to the body.
  size_t second = text.find('\n', first + 1);
  // The content URL is expected to end in a slash, so the result has the "/instances/" path that
  // InstancesRest looks for.
  request.url = std::string(SkinApp_GetContentUrl()) + "instances/" +
                text.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                     : second - first - 1);
  // An absent body and an empty one are kept apart: "HEAD\nabc" has none, "POST\nabc\n" has an
  // empty one, which CefInterop_CreateHandler refuses.
  request.has_body = second != std::string::npos;
  if (request.has_body) request.body = text.substr(second + 1);
  request.frame_id = frame_id;
  request.resource_type = "XHR";
  // Only these three methods are open to the channel; GET and OPTIONS, which the request form
  // accepts, are answered "0 ".
  bool known = request.method == "POST" || request.method == "HEAD" || request.method == "DELETE";
  ResourceAnswer answer;
  // The request form's path, checks included.
  if (known) ResourceLoader_CreateHandler(request, &answer);
  if (!known || answer.kind != RESOURCE_ANSWER_FULFIL) return "0 ";
  return std::to_string(answer.status) + " " + answer.body;
}

bool ResourceLoader_IsBridgeDialog(Dictionary *params) {
  // The message must equal the marker exactly, so an ordinary prompt of a page is not taken for a
  // call.
  return String_Equals(Field(params, "type"), "prompt") &&
         String_Equals(Field(params, "message"), kBridgeMarker);
}

bool ResourceLoader_AnswerBridgeDialog(BrowserHost *host, Dictionary *params) {
  KVT_CHECK_POINTER(host);
  // False leaves the dialog unanswered for the caller to deal with. From here on a reply is always
  // sent, since the page's script stands still until its prompt is closed.
  if (!ResourceLoader_IsBridgeDialog(params)) return false;
  const char *frame_id = Field(params, "frameId");
  // Stands for frames that may not use the bridge: the prompt is dismissed and the script gets
  // null.
  std::string reply = R"({"accept":false})";
  if (frame_id[0] != '\0' && ResourceLoader_IsFrameAllowed(frame_id)) {
    std::string answer = ResourceLoader_RunBridgeCall(frame_id, Field(params, "defaultPrompt"));
    reply = R"({"accept":true,"promptText":")";
    // The answer often is JSON itself, so its quotes must be escaped to fit inside the string.
    Json_AppendEscaped(&reply, answer.c_str(), static_cast<int32_t>(answer.size()));
    reply += "\"}";
  }
  host->ops->Call(host, "Page.handleJavaScriptDialog", reply.c_str(), nullptr, nullptr);
  return true;
}

// ---- A view's host ---------------------------------------------------------------------

namespace {

RegexHeaderList CopyHeaders(const BrowserHostHeader *headers, int32_t count) {
  // Makes owned copies in which null names and values become "", so the rest of the loader never
  // meets a null text.
  RegexHeaderList list;
  for (int32_t i = 0; headers != nullptr && i < count; ++i)
    list.push_back(RegexHeader{headers[i].name != nullptr ? headers[i].name : "",
                               headers[i].value != nullptr ? headers[i].value : ""});
  return list;
}

std::vector<BrowserHostHeader> HostHeaders(const RegexHeaderList &headers) {
  // The entries point into headers, which must stay alive and unchanged until the host call that
  // uses them has returned.
  std::vector<BrowserHostHeader> list;
  for (const RegexHeader &header : headers)
    list.push_back(BrowserHostHeader{header.name.c_str(), header.value.c_str()});
  return list;
}

const char *Text(const char *text) { return text != nullptr ? text : ""; }

void GrantLocalNetwork(BrowserHost *host, const std::string &origin) {
  // Without a development server there is no origin to grant anything to.
  if (origin.empty()) return;
  std::string params = R"({"permissions":["loopbackNetwork","localNetwork"],"origin":")";
  Json_AppendEscaped(&params, origin.c_str(), static_cast<int32_t>(origin.size()));
  params += "\"}";
  // No callback is given, so a refusal by Chromium is not noticed and does not hold up attaching.
  host->ops->Call(host, "Browser.grantPermissions", params.c_str(), nullptr, nullptr);
}

// A document whose headers changed, waiting for its body.
struct BodyFetch {
  BrowserHost *host;
  std::string request_id;
  // A copy, because the caller's answer is gone by the time the body arrives.
  ResourceAnswer answer;
};

void OnResponseBody(void *context, Dictionary *result, const char *) {
  // Takes over the object that FetchBodyThenFulfil allocated, so each return below frees it.
  std::unique_ptr<BodyFetch> fetch(static_cast<BodyFetch *>(context));
  BrowserHost *host = fetch->host;
  const char *body = nullptr;
  bool base64 = false;
  if (result == nullptr || !Dictionary_GetString(result, "body", &body) || body == nullptr) {
    // No body to be had (a redirect, a closed page): the response goes on as
    // it came, rules unapplied, rather than never.
    host->ops->ContinueResponse(host, fetch->request_id.c_str(), 0, nullptr, 0);
    return;
  }
  Dictionary_GetBoolean(result, "base64Encoded", &base64);
  std::string bytes;
  if (base64) {
    size_t text_length = strlen(body);
    int32_t length = 0;
    // Keeps the conversions to int32_t and the extra byte added to the size within range.
    if (text_length > static_cast<size_t>(INT32_MAX / 2)) {
      host->ops->Fail(host, fetch->request_id.c_str(), kRefused);
      return;
    }
    int32_t size = Base64_GetDecodedSize(body, static_cast<int32_t>(text_length)) + 1;
    std::vector<uint8_t> decoded(static_cast<size_t>(size));
    // A body that cannot be decoded fails the request; sending part of it would show a damaged
    // page.
    if (!Base64_Decode(body, static_cast<int32_t>(text_length), decoded.data(), size, &length)) {
      host->ops->Fail(host, fetch->request_id.c_str(), kRefused);
      return;
    }
    bytes.assign(reinterpret_cast<const char *>(decoded.data()), static_cast<size_t>(length));
  } else {
    bytes = body;
  }
  // Points into fetch->answer, which lives until this function returns.
  std::vector<BrowserHostHeader> headers = HostHeaders(fetch->answer.headers);
  // The original status and the rewritten headers go out with the body just fetched, so the page
  // receives one complete response.
  host->ops->Fulfill(host, fetch->request_id.c_str(), fetch->answer.status, nullptr,
                     headers.data(), static_cast<int32_t>(headers.size()), bytes.data(),
                     static_cast<int64_t>(bytes.size()));
}

void FetchBodyThenFulfil(BrowserHost *host, const char *request_id, const ResourceAnswer &answer) {
  // Freed by OnResponseBody once the call is accepted.
  auto *fetch = new BodyFetch{host, request_id, answer};
  std::string params = R"({"requestId":")";
  Json_AppendEscaped(&params, request_id, static_cast<int32_t>(strlen(request_id)));
  params += "\"}";
  if (!host->ops->Call(host, "Fetch.getResponseBody", params.c_str(), &OnResponseBody, fetch)) {
    // The call was not accepted, so the callback is not counted on and the object is freed here.
    // The response then goes on unchanged, so the page does not wait for it.
    delete fetch;
    host->ops->ContinueResponse(host, request_id, 0, nullptr, 0);
  }
}

// A continue that Chromium refuses would leave the page waiting: the
// request fails instead.
struct Redirected {
  BrowserHost *host;
  std::string request_id;
};

void OnContinuedElsewhere(void *context, Dictionary *, const char *error) {
  // Frees the object on every return, success included.
  std::unique_ptr<Redirected> sent(static_cast<Redirected *>(context));
  // No error means Chromium took the new URL. "closed" is treated the same way, without a Fail to
  // the host.
  if (error == nullptr || String_Equals(error, "closed")) return;
  KVT_LOG(LOG_ERROR, 0, "Unable to continue a request to the skin web server (%s)", error);
  sent->host->ops->Fail(sent->host, sent->request_id.c_str(), kRefused);
}

void ContinueElsewhere(BrowserHost *host, const char *request_id, const std::string &url) {
  // Continuing with another URL is no redirect: the page still sees the address it asked for.
  std::string params = R"({"requestId":")";
  Json_AppendEscaped(&params, request_id, static_cast<int32_t>(strlen(request_id)));
  params += R"(","url":")";
  Json_AppendEscaped(&params, url.c_str(), static_cast<int32_t>(url.size()));
  params += "\"}";
  // Carries what OnContinuedElsewhere needs to fail the request later; that callback frees it.
  auto *sent = new Redirected{host, request_id};
  if (!host->ops->Call(host, "Fetch.continueRequest", params.c_str(), &OnContinuedElsewhere, sent)) {
    // Not accepted: the object is freed here and the request fails at once, as the callback would
    // have done.
    delete sent;
    host->ops->Fail(host, request_id, kRefused);
  }
}

} // namespace

bool ResourceLoader_Attach(BrowserHost *host) {
  KVT_CHECK_POINTER(host);
  // The host's list below borrows the strings in patterns, so this vector must outlive the
  // SetInterception call and stay unchanged.
  std::vector<ResourcePattern> patterns = ResourceLoader_GetPatterns();
  std::vector<BrowserHostPattern> list;
  for (const ResourcePattern &pattern : patterns)
    list.push_back(BrowserHostPattern{pattern.url_pattern.c_str(), pattern.resource_type.c_str(),
                                      pattern.response_stage ? "Response" : "Request"});
  // Both grants are sent before interception is switched on; an origin that is not configured is
  // skipped.
  GrantLocalNetwork(host, OriginOf(SkinApp_GetContentUrl()));
  GrantLocalNetwork(host, OriginOf(SkinApp_GetDevServerUrl()));
  return host->ops->SetInterception(host, list.data(), static_cast<int32_t>(list.size()), true);
}

void ResourceLoader_OnRequestPaused(void *, BrowserHost *host, const BrowserHostRequest *request) {
  KVT_CHECK_POINTER(host);
  KVT_CHECK_POINTER(request);
  // The host's structure is turned into owned strings first, so the code after this does not
  // depend on null fields.
  ResourceRequest paused;
  paused.url = Text(request->url);
  paused.method = Text(request->method);
  paused.frame_id = Text(request->frame_id);
  paused.resource_type = Text(request->resource_type);
  paused.headers = CopyHeaders(request->headers, request->header_count);
  // A null body means none was sent, which the bridge tells apart from an empty one.
  paused.has_body = request->body != nullptr;
  if (paused.has_body)
    paused.body.assign(reinterpret_cast<const char *>(request->body),
                       static_cast<size_t>(request->body_length));
  paused.response_stage = request->response_stage;
  paused.response_status = request->status_code;
  paused.response_headers = CopyHeaders(request->response_headers, request->response_header_count);
  ResourceAnswer answer;
  ResourceLoader_CreateHandler(paused, &answer);
  const char *id = Text(request->request_id);
  // SendAnswer returns false only when it has sent nothing, so each paused request gets one reply
  // and none is left hanging.
  if (!ResourceLoader_SendAnswer(host, id, answer, request->response_stage)) host->ops->Continue(host, id);
}

bool ResourceLoader_SendAnswer(BrowserHost *host, const char *id, const ResourceAnswer &answer,
                               bool response_stage) {
  KVT_CHECK_POINTER(host);
  KVT_CHECK_POINTER(id);
  // Borrowed from answer and used by the branches that send headers in this call;
  // FetchBodyThenFulfil copies the answer instead.
  std::vector<BrowserHostHeader> headers = HostHeaders(answer.headers);
  switch (answer.kind) {
  case RESOURCE_ANSWER_FULFIL:
    host->ops->Fulfill(host, id, answer.status, nullptr, headers.data(),
                       static_cast<int32_t>(headers.size()), answer.body.data(),
                       static_cast<int64_t>(answer.body.size()));
    break;
  case RESOURCE_ANSWER_FAIL:
    host->ops->Fail(host, id, answer.error_reason.c_str());
    break;
  case RESOURCE_ANSWER_CONTINUE_RESPONSE:
    // Tested before the header count, so a document whose rules removed every header still gets
    // its emptied list.
    if (answer.with_body) {
      FetchBodyThenFulfil(host, id, answer);
    } else if (headers.empty()) {
      // Status 0 with no headers lets the response pass as the server sent it.
      host->ops->ContinueResponse(host, id, 0, nullptr, 0);
    } else {
      // Chromium takes replaced headers only together with a status.
      host->ops->ContinueResponse(host, id, answer.status, headers.data(),
                                  static_cast<int32_t>(headers.size()));
    }
    break;
  case RESOURCE_ANSWER_CONTINUE:
    // A URL is set when a large skin file should come from the skin web server. A plain continue
    // at the request stage is left to the caller by returning false.
    if (!answer.url.empty())
      ContinueElsewhere(host, id, answer.url);
    else if (response_stage)
      host->ops->ContinueResponse(host, id, 0, nullptr, 0);
    else
      return false;
    break;
  }
  return true;
}

void ResourceLoader_OnHostFrameNavigated(void *, BrowserHost *, const BrowserHostFrame *frame) {
  KVT_CHECK_POINTER(frame);
  // A null parent becomes "", the table's mark for a main frame.
  ResourceLoader_OnFrameNavigated(Text(frame->frame_id), Text(frame->parent_id), Text(frame->url));
}

void ResourceLoader_OnHostFrameDetached(void *, BrowserHost *, const char *frame_id) {
  ResourceLoader_OnFrameDetached(Text(frame_id));
}

void ResourceLoader_OnHostEvent(void *, BrowserHost *host, const char *method,
                                Dictionary *params) {
  // Listens to two events, the bridge's prompt and newly attached frames; others are ignored.
  if (method == nullptr || params == nullptr) return;
  if (String_Equals(method, "Page.javascriptDialogOpening")) {
    ResourceLoader_AnswerBridgeDialog(host, params);
    return;
  }
  if (!String_Equals(method, "Page.frameAttached")) return;
  // The parent is recorded at attachment because the response for a frame's first document is
  // examined before its navigation is reported, and ResourceLoader_Start needs the parent then. A
  // frame already in the table keeps its record, whose URL would otherwise be lost.
  const char *frame_id = nullptr;
  const char *parent_id = nullptr;
  if (!Dictionary_GetString(params, "frameId", &frame_id) || frame_id == nullptr ||
      !Dictionary_GetString(params, "parentFrameId", &parent_id) || parent_id == nullptr)
    return;
  // Known by its parent only, until its first document commits.
  if (FindFrame(frame_id) == nullptr) ResourceLoader_OnFrameNavigated(frame_id, parent_id, "");
}
