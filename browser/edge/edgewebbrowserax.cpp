// The WebKit host of one skinned window (see browser/edge/edgewebbrowserax.h).
#include "browser/edge/edgewebbrowserax.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "browser/edge/edgepopup.h"
#include "browser/edge/edgestreams.h"
#include "browser/nativeinterop.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/json.h"
#include "core/linux/clock.h"
#include "core/linux/platform.h"
#include "core/memstream.h"
#include "core/mime.h"
#include "core/stream.h"
#include "core/str.h"
#include "core/url.h"
#include "core/webget.h"
#include "skin/scriptinvoker.h"
#include "workflow/workflowapp.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"

static const char kModule[] = "browser/edge/edgewebbrowserax";

namespace {

// The path prefix that separates instance calls from skin files in
// EdgeWebBrowserAx_OnWebResourceRequested.
const char kInstancesPath[] = "/instances/";
// The whole query that marks a request as coming from the injected script. The script body below
// spells it out again, so the two must change together.
const char kShimQuery[] = "nativeinterop";
// How long Close goes on trying to erase the profile folder; the next value is handed to each main
// loop turn between two tries.
constexpr double kEraseSeconds = 2.0;
constexpr double kDispatchSeconds = 1.0;

// Shared by all hosts of the process. Both function slots may be empty and are tested before each
// call.
struct EdgeGlobals {
  EdgeReleaseInstancesFunc release_instances = nullptr;
  EdgeReleaseInstancesFunc renderer_gone = nullptr;
  bool task_manager_logged = false;
};

EdgeGlobals g_edge;

// An answer being made; made false means no response at all.
struct EdgeResponse {
  // Handlers leave this false for whatever they do not answer, and Send then tells the engine that
  // there is no response. Status, headers and bodies gathered before that are dropped.
  bool made = false;
  int32_t status = 0;
  std::string reason;
  std::vector<std::string> headers; // name, value, name, value, ...
  std::string body;
  // Owned by the answer until Send wraps it in a stream, which then releases it.
  SkinFile *file = nullptr; // streamed from its position, file_length bytes
  int64_t file_length = 0;
  EdgeResponseStream *stream = nullptr; // a streamed body, stream_length bytes
  int64_t stream_length = 0;
};

void Response_SetStream(EdgeResponse *response, EdgeResponseStream *stream, int64_t length) {
  // The answer owns one stream at a time, so an earlier one is released before it is replaced.
  if (response->stream != nullptr) EdgeResponseStream_Release(response->stream);
  response->stream = stream;
  response->stream_length = length;
}

void Response_Make(EdgeResponse *response, int32_t status, const char *reason) {
  // Sets only the status line; headers and body that were added before stay as they are.
  response->made = true;
  response->status = status;
  response->reason = reason;
}

void Response_AddHeader(EdgeResponse *response, const char *name, const char *value) {
  response->headers.emplace_back(name);
  response->headers.emplace_back(value);
}

// "scheme://host[:port]" of a URL: the text before the first "/", "?" or
// "#" after its "://". Empty when it has no scheme.
std::string OriginOf(const char *url) {
  const char *start = strstr(url, "://");
  if (start == nullptr) return "";
  size_t end = strcspn(start + 3, "/?#");
  return std::string(url, static_cast<size_t>(start + 3 - url) + end);
}

// Whether a request from that Origin may reach the instance routes: none
// (a same-origin GET or HEAD sends none), the content origin or the
// development server's.
bool IsAllowedOrigin(WebViewSchemeRequest *request) {
  // The engine writes the header itself; a page cannot set or drop it.
  char origin[EDGEWEBBROWSERAX_ORIGIN_HEADER_SIZE];
  if (!request->GetHeader("Origin", origin, sizeof(origin))) return true;
  if (String_EqualsIgnoreCase(origin, OriginOf(SkinApp_GetContentUrl()).c_str())) return true;
  // The development server is compared only when one is configured. Without this test an empty
  // address would give an empty origin, which could match an empty header.
  const char *dev = SkinApp_GetDevServerUrl();
  return dev[0] != '\0' && String_EqualsIgnoreCase(origin, OriginOf(dev).c_str());
}

// ---- The shim's arguments ----------------------------------------------------------

// Appends the values of a JSON array in order; false (nothing appended) for
// a text that is not one.
bool AppendJsonArray(const char *text, int64_t length, std::vector<NativeInteropValue> *values) {
  // Leading blanks are skipped to find the "[" before any parsing. strchr also finds the
  // terminator of its set, so without the extra test a NUL byte would pass as a blank.
  int64_t skip = 0;
  while (skip < length && strchr(" \t\r\n", text[skip]) != nullptr && text[skip] != '\0') skip++;
  // The reader takes a 32-bit length, so longer texts are refused here and not cut by the cast.
  if (skip >= length || text[skip] != '[' || length > INT32_MAX) return false;
  Dictionary *root = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, root);
  bool ok = Json_ReadBuffer(json, text, static_cast<int32_t>(length));
  // The root holds the document's one value: the list.
  Dictionary *list = nullptr;
  DictionaryItem *item = nullptr;
  // Each step runs only if the one before it worked, so list is not used unless the text parsed
  // and its value really is a list.
  ok = ok && Dictionary_GetFirstItem(root, &item) &&
       Dictionary_ItemGetKind(root, item) == DICTIONARY_KIND_LIST &&
       Dictionary_ItemGetChild(root, item, &list) && list != nullptr;
  std::vector<NativeInteropValue> read;
  // The loop starts with ok, so a failed parse goes straight to the releases below. An empty list
  // is valid and adds no values.
  for (bool more = ok && Dictionary_GetFirstItem(list, &item); more;
       more = Dictionary_ItemGetNext(list, item, &item)) {
    NativeInteropValue value;
    const char *string = nullptr;
    int32_t string_length = 0;
    double number = 0;
    bool flag = false;
    switch (Dictionary_ItemGetKind(list, item)) {
    case DICTIONARY_KIND_STRING:
      Dictionary_ItemGetText(list, item, &string, &string_length);
      // Built with an explicit length, so a NUL inside the string does not cut it.
      value = NativeInteropValue_String(std::string(string ? string : "",
                                                    static_cast<size_t>(string_length)));
      break;
    case DICTIONARY_KIND_INT64:
    case DICTIONARY_KIND_FLOAT64:
      // Integers are read as doubles too, so beyond 2^53 neighbouring whole numbers can become the
      // same value.
      Dictionary_ItemGetFloat64(list, item, &number);
      value = NativeInteropValue_Number(number);
      break;
    case DICTIONARY_KIND_BOOLEAN:
      Dictionary_ItemGetBoolean(list, item, &flag);
      value = NativeInteropValue_Bool(flag);
      break;
    default:
      // Objects and lists are not texts either: they count as null.
      value = NativeInteropValue_Null();
      break;
    }
    read.push_back(std::move(value));
  }
  // The values hold their own copies of the texts, so the dictionary can go now. Both releases
  // come before the ok test so that a failed parse frees them as well.
  Json_Release(&json);
  Dictionary_Release(&root);
  if (!ok) return false;
  // The values move to the caller only after the whole list was read, so a failure never leaves
  // half of the arguments behind.
  for (auto &value : read) values->push_back(std::move(value));
  return true;
}

// The id part's argument: percent-decoded JSON of one value.
bool AppendIdArgument(const std::string &id_part, std::vector<NativeInteropValue> *values) {
  // Percent-decoding does not lengthen a text: "%22a%22" has 7 characters and decodes to 3, so the
  // input size plus a terminator is enough.
  std::string decoded(id_part.size() + 1, '\0');
  if (!Url_Decode(id_part.c_str(), decoded.data(), static_cast<int32_t>(decoded.size())))
    return false;
  // Cuts the buffer to the decoded text; the NUL bytes left behind it would otherwise end up
  // inside the JSON list.
  decoded.resize(strlen(decoded.c_str()));
  // The list reader wants an array, so the value is put in brackets: "a" in quotes becomes a list
  // of one string. The size test then refuses an empty id part, which gives no value, and a text
  // such as 1,2, which gives two.
  std::string list = "[" + decoded + "]";
  std::vector<NativeInteropValue> read;
  if (!AppendJsonArray(list.data(), static_cast<int64_t>(list.size()), &read) || read.size() != 1)
    return false;
  values->push_back(std::move(read[0]));
  return true;
}

// Runs one NativeInterop operation with the arguments in call order.
int32_t CallInterop(EdgeWebBrowserAx *host, int32_t dispid,
                    std::vector<NativeInteropValue> *in_order, NativeInteropValue *result) {
  // The dispatch call expects its arguments last first, so (id, "x") is passed as ("x", id). The
  // values are moved, which leaves the caller's list with emptied entries.
  std::vector<NativeInteropValue> last_first;
  for (auto it = in_order->rbegin(); it != in_order->rend(); ++it)
    last_first.push_back(std::move(*it));
  // params only points into last_first, which therefore has to stay alive and unchanged until the
  // call returns.
  NativeInteropParams params = {last_first.data(), static_cast<int32_t>(last_first.size())};
  return NativeInterop_DispatchInvoke(host->interop, dispid, NATIVEINTEROP_IID_NULL,
                                      NATIVEINTEROP_DISPATCH_METHOD, &params, result);
}

// The call's arguments in call order: the id part's value unless it is a
// create, then a POST body's list.
std::vector<NativeInteropValue> ShimArguments(WebViewSchemeRequest *request,
                                              const std::string &id_part, bool create,
                                              bool post) {
  std::vector<NativeInteropValue> args;
  if (!create && !AppendIdArgument(id_part, &args)) args.clear();
  const char *body = nullptr;
  int64_t length = 0;
  // The body's values follow the id's, which gives invoke its order of id first and call arguments
  // after it. A missing, empty or unreadable body adds none.
  if (post && request->GetBody(&body, &length) && length > 0) AppendJsonArray(body, length, &args);
  return args;
}

// create and invoke: their text, or 400 for null.
void AnswerShimText(EdgeWebBrowserAx *host, int32_t dispid, std::vector<NativeInteropValue> *args,
                    EdgeResponse *response) {
  NativeInteropValue result;
  // The returned code is not looked at: success shows in the result being a string, and anything
  // else becomes a 400.
  CallInterop(host, dispid, args, &result);
  if (result.type != NATIVEINTEROP_TYPE_STRING) return Response_Make(response, 400, "Bad Request");
  bool create = dispid == NATIVEINTEROP_DISPID_CREATE_INSTANCE;
  // The script in the page tests for exactly 201 after a create and 200 after an invoke, and
  // returns null for other statuses.
  Response_Make(response, create ? 201 : 200, create ? "Created" : "OK");
  Response_AddHeader(response, "Content-Type",
                     create ? "text/plain; charset=utf-8" : "application/json; charset=utf-8");
  response->body = std::move(result.text);
}

// has and release: 204 or 404, and 400 for an argument they refused.
void AnswerShimStatus(EdgeWebBrowserAx *host, int32_t dispid,
                      std::vector<NativeInteropValue> *args, EdgeResponse *response) {
  NativeInteropValue result;
  int32_t code = CallInterop(host, dispid, args, &result);
  // Tested first, because the script turns a 400 into a TypeError, while 404 is an ordinary
  // answer: false from hasInstance and undefined from releaseInstance.
  if (code == NATIVEINTEROP_E_INVALIDARG) return Response_Make(response, 400, "Bad Request");
  // For has the answer is the result's flag; for release the call's code itself tells whether
  // there was something to release.
  bool yes = dispid == NATIVEINTEROP_DISPID_HAS_INSTANCE ? result.flag : code == NATIVEINTEROP_S_OK;
  if (yes) return Response_Make(response, 204, "No Content");
  Response_Make(response, 404, "Object Not Found");
}

void EdgeWebBrowserAx_HandleShimRequest(EdgeWebBrowserAx *host, WebViewSchemeRequest *request,
                                        const std::string &id_part, EdgeResponse *response) {
  // Calls from a page that has no interop object (a new document that is
  // not the skin's) are not answered.
  if (host->interop == nullptr) return;
  const char *method = request->GetMethod();
  bool post = String_Equals(method, "POST");
  // An empty id part is what tells a create from an invoke, as both are POST. A GET is a create
  // whatever its id part holds, and it carries no arguments, because neither the id nor a body is
  // read for it.
  bool create = String_Equals(method, "GET") || (post && id_part.empty());
  bool head = String_Equals(method, "HEAD");
  bool del = String_Equals(method, "DELETE");
  // Other methods leave the answer unmade.
  if (!create && !post && !head && !del) return;
  std::vector<NativeInteropValue> args = ShimArguments(request, id_part, create, post);
  if (create) return AnswerShimText(host, NATIVEINTEROP_DISPID_CREATE_INSTANCE, &args, response);
  if (post) return AnswerShimText(host, NATIVEINTEROP_DISPID_INVOKE, &args, response);
  AnswerShimStatus(host, head ? NATIVEINTEROP_DISPID_HAS_INSTANCE
                              : NATIVEINTEROP_DISPID_RELEASE_INSTANCE,
                   &args, response);
}

// ---- The plain instance routes -----------------------------------------------------

// The id of a route: the id part cut to 35 characters, its query removed.
void RouteId(const std::string &id_part, char (&id)[EDGEWEBBROWSERAX_ID_SIZE]) {
  // The cut comes first: a query that starts beyond the 35th character is lost with it, and a
  // nearer one is removed by the next call.
  String_CopyN(id, sizeof(id), id_part.c_str(), static_cast<int32_t>(sizeof(id) - 1));
  Url_RemoveQuery(id);
}

// The body as a stream; NULL when there is none.
MemStream *BodyStream(WebViewSchemeRequest *request) {
  const char *body = nullptr;
  int64_t length = 0;
  // A missing body, an empty one and one too long for the 32-bit append all count as none.
  if (!request->GetBody(&body, &length) || length <= 0 || length > INT32_MAX) return nullptr;
  MemStream *stream = MemStream_Create();
  int32_t written = 0;
  if (stream == nullptr || !MemStream_SetAutoGrow(stream, true) ||
      !MemStream_Append(stream, body, static_cast<int32_t>(length), &written)) {
    // A stream that could not take the whole body is released, so the caller never sees a partial
    // one.
    if (stream) MemStream_Release(&stream);
    return nullptr;
  }
  return stream;
}

void EdgeWebBrowserAx_CreateInstanceResponse(EdgeWebBrowserAx *host,
                                             WebViewSchemeRequest *request,
                                             EdgeResponse *response) {
  char type_name[SKINAPP_NAME_SIZE];
  char window[SKINAPP_INSTANCE_ID_SIZE];
  char id[SKINAPP_INSTANCE_ID_SIZE];
  MemStream *body = BodyStream(request);
  bool parsed = body != nullptr && SkinApp_ParseInstanceRequest(body, type_name, window, id);
  // Parsing filled the three local arrays, so the body is not needed any more, whether it worked
  // or not.
  if (body) MemStream_Release(&body);
  // Without a usable body the answer stays unmade, so the page gets no response and not an error
  // status.
  if (!parsed) return;
  Response_Make(response, 201, "Created");
  Response_AddHeader(response, "Content-Type", "text/plain");
  // The window named in the body must be a live one; otherwise the answer is a 404. The
  // Content-Type set above is dropped here and for the 400 below, as neither has a body.
  if (Class_ConvertFromInstanceId(window) == nullptr) {
    response->status = 404;
    response->headers.clear();
    return;
  }
  // The requested id goes in through the buffer, and what the buffer holds after the call is sent
  // back as the body.
  if (!ScriptInvoker_CreateInstance(host->invoker, window, type_name, id, sizeof(id))) {
    response->status = 400;
    response->headers.clear();
    return;
  }
  // The id lives in a local array, so the stream must be the kind that makes its own copy.
  Response_SetStream(response, EdgeBufferStream_Create(id, static_cast<int64_t>(strlen(id))),
                    static_cast<int64_t>(strlen(id)));
}

void EdgeWebBrowserAx_InvokeResponse(EdgeWebBrowserAx *host, WebViewSchemeRequest *request,
                                     const std::string &id_part, EdgeResponse *response) {
  char id[EDGEWEBBROWSERAX_ID_SIZE];
  RouteId(id_part, id);
  const char *body = nullptr;
  int64_t length = 0;
  if (!request->GetBody(&body, &length) || length <= 0) return;
  // The body comes with a length, while the invoker wants a terminated text; the string provides
  // the terminator.
  std::string call(body, static_cast<size_t>(length));
  MemStream *answer = MemStream_Create();
  MemStream_SetAutoGrow(answer, true);
  // A body that is not JSON fails the invoke: no response either way.
  if (ScriptInvoker_Invoke(host->invoker, id, call.c_str(), answer)) {
    Response_Make(response, 200, "OK");
    Response_AddHeader(response, "Content-Type", "application/json");
    // The length has to be read before the stream is created, because creating it takes the memory
    // stream over and clears answer.
    int64_t length = MemStream_GetLength(answer);
    // The body is read from the stream's current position, so after the invoker has written to it,
    // it must go back to the start or the reader would miss the text.
    Stream_Seek(MemStream_GetStream(answer), 0, STREAM_SEEK_SET);
    Response_SetStream(response, StreamEdgeStream_Create(&answer), length);
  }
  // After the hand-over answer is NULL and nothing happens here; only a failed invoke still has a
  // stream to release.
  if (answer != nullptr) MemStream_Release(&answer);
}

void EdgeWebBrowserAx_HasInstanceResponse(EdgeWebBrowserAx *host, const std::string &id_part,
                                          EdgeResponse *response) {
  char id[EDGEWEBBROWSERAX_ID_SIZE];
  RouteId(id_part, id);
  if (ScriptInvoker_HasInstance(host->invoker, id))
    return Response_Make(response, 204, "No Content");
  Response_Make(response, 404, "Object Not Found");
}

void EdgeWebBrowserAx_ReleaseInstanceResponse(EdgeWebBrowserAx *host, const std::string &id_part,
                                              EdgeResponse *response) {
  char id[EDGEWEBBROWSERAX_ID_SIZE];
  RouteId(id_part, id);
  if (ScriptInvoker_ReleaseInstance(host->invoker, id))
    return Response_Make(response, 204, "No Content");
  Response_Make(response, 404, "Object Not Found");
}

void EdgeWebBrowserAx_HandleInstanceRequest(EdgeWebBrowserAx *host,
                                            WebViewSchemeRequest *request, const char *rest,
                                            EdgeResponse *response) {
  std::string id_part = rest;
  // The rest of the query must be exactly the marker: "abc?nativeinterop" goes to the shim with
  // "abc" as its id part, while "abc?nativeinterop=1" stays with the plain routes below.
  size_t query = id_part.find('?');
  if (query != std::string::npos &&
      String_Equals(id_part.c_str() + query + 1, kShimQuery)) {
    id_part.resize(query);
    return EdgeWebBrowserAx_HandleShimRequest(host, request, id_part, response);
  }
  const char *method = request->GetMethod();
  // A rest such as "?x=1" has a query but no id, so a POST to it creates an instance and does not
  // invoke one.
  bool has_id = !id_part.empty() && id_part[0] != '?';
  // This test must come before the next one, which takes every POST that is left as a create.
  if (String_Equals(method, "POST") && has_id)
    return EdgeWebBrowserAx_InvokeResponse(host, request, id_part, response);
  if (String_Equals(method, "POST") || String_Equals(method, "GET"))
    return EdgeWebBrowserAx_CreateInstanceResponse(host, request, response);
  if (String_Equals(method, "DELETE"))
    return EdgeWebBrowserAx_ReleaseInstanceResponse(host, id_part, response);
  // A method that matches none of the routes leaves the answer unmade.
  if (String_Equals(method, "HEAD"))
    return EdgeWebBrowserAx_HasInstanceResponse(host, id_part, response);
}

// ---- Skin files ------------------------------------------------------------------------

// The skin content handler's route over one request and its answer.
struct EdgeSkinRequest {
  // Must stay the first member: the route functions get a pointer to it and cast it back to the
  // whole struct.
  SkinHandler handler;
  WebViewSchemeRequest *request;
  EdgeResponse *response;
  // The last buffer the handler sent, owned here until it is passed to a stream or freed.
  char *buffer;
};

EdgeSkinRequest *AsSkinRequest(SkinHandler *handler) {
  return reinterpret_cast<EdgeSkinRequest *>(handler);
}

bool SkinRoute_GetRequestHeader(SkinHandler *handler, const char *name, char *buffer,
                                int32_t size) {
  return AsSkinRequest(handler)->request->GetHeader(name, buffer, size);
}

bool SkinRoute_SendStatus(SkinHandler *handler, const char *, int32_t status, int64_t,
                          int64_t length) {
  EdgeResponse *response = AsSkinRequest(handler)->response;
  // Overwrites the 200 that was set before the handler ran. The length is stored for files and
  // buffers alike and read only after the handler has returned, so it does not matter whether the
  // handler sends its status or its buffer first.
  response->status = status;
  response->reason = WebGet_GetStatusText(status);
  response->file_length = length;
  Response_AddHeader(response, "Content-Length", std::to_string(length).c_str());
  return true;
}

void SkinRoute_SetHeader(SkinHandler *handler, const char *name, const char *value) {
  Response_AddHeader(AsSkinRequest(handler)->response, name, value);
}

void SkinRoute_SendBuffer(SkinHandler *handler, char **buffer) {
  EdgeSkinRequest *skin = AsSkinRequest(handler);
  // Takes the new buffer over and frees one sent earlier, so that a handler sending twice does not
  // leak the first.
  SkinApp_FreeBuffer(&skin->buffer);
  skin->buffer = *buffer;
  *buffer = nullptr;
}

const SkinHandlerRoute kSkinRoute = {SkinRoute_GetRequestHeader, SkinRoute_SendStatus,
                                     SkinRoute_SetHeader, SkinRoute_SendBuffer};

void EdgeWebBrowserAx_HandleSkinRequest(WebViewSchemeRequest *request, EdgeResponse *response) {
  const char *method = request->GetMethod();
  if (!String_Equals(method, "POST") && !String_Equals(method, "GET") &&
      !String_Equals(method, "HEAD"))
    return;
  // A provisional status, kept only if the handler succeeds without sending one of its own.
  Response_Make(response, 200, "OK");
  EdgeSkinRequest skin = {{&kSkinRoute}, request, response, nullptr};
  SkinFile *file = nullptr;
  if (!SkinHandler_HandleRequest(&skin.handler, request->GetUri(), nullptr, true, &file)) {
    // A handler that fails may already have opened a file or sent a buffer; both are released
    // here, and the answer is taken back.
    if (file) SkinFile_Release(&file);
    SkinApp_FreeBuffer(&skin.buffer);
    response->made = false;
    return;
  }
  if (file != nullptr) {
    char name[1024];
    const char *type = "application/octet-stream";
    std::string mime;
    // The type comes from the file name in the address, not from the file's contents. An address
    // without a file name keeps the general binary type.
    if (Url_GetFilename(request->GetUri(), name, sizeof(name)) && name[0] != '\0') {
      const MimeType &found = Mime_GetTypeForPath(name);
      mime = std::string(found.type) + "/" + found.subtype;
      type = mime.c_str();
    }
    // type may point into mime, so it is used while mime is still in scope; the header list copies
    // it.
    Response_AddHeader(response, "Content-Type", type);
    response->file = file;
  } else if (skin.buffer != nullptr) {
    // Buffers are handler answers without a file name to judge by, and they are sent as JSON.
    Response_AddHeader(response, "Content-Type", "application/json");
    Response_SetStream(response,
                       EdgeOwnedBufferStream_Create(&skin.buffer, response->file_length,
                                                    SkinApp_FreeBuffer),
                       response->file_length);
  }
}

void Send(WebViewSchemeRequest *request, EdgeResponse *response) {
  // The file becomes a stream before the made test, so that the branch for unmade answers has just
  // one kind of body to release.
  if (response->file != nullptr) {
    Response_SetStream(response, SkinFileEdgeStream_Create(&response->file, response->file_length),
                       response->file_length);
  }
  if (!response->made) {
    // An unmade answer may still own a stream, which nobody else would free.
    if (response->stream) EdgeResponseStream_Release(std::exchange(response->stream, nullptr));
    return request->RespondNone();
  }
  // With a development server the page's origin differs from the content's, and the browser would
  // keep these answers from it without this header. It is left out when no server is configured.
  const char *dev = SkinApp_GetDevServerUrl();
  if (dev[0] != '\0') {
    std::string origin = dev;
    if (origin.size() > 271) origin.resize(271);
    if (!origin.empty() && origin.back() == '/') origin.pop_back();
    Response_AddHeader(response, "Access-Control-Allow-Origin", origin.c_str());
  }
  // The pointers refer to the strings in response->headers, so no header may be added after this
  // loop. A NULL entry ends the list.
  std::vector<const char *> headers;
  for (const std::string &text : response->headers) headers.push_back(text.c_str());
  headers.push_back(nullptr);
  if (response->stream != nullptr) {
    // Ownership of the body moves to the request, which gets the release function along with it.
    // The field is cleared so that the answer no longer refers to it.
    EdgeResponseStream *body = std::exchange(response->stream, nullptr);
    return request->RespondStream(response->status, response->reason.c_str(), headers.data(),
                                  EdgeResponseStream_GetStream(body), response->stream_length,
                                  EdgeResponseStream_Release, body);
  }
  request->Respond(response->status, response->reason.c_str(), headers.data(),
                   response->body.data(), static_cast<int64_t>(response->body.size()));
}

// ---- The shim ----------------------------------------------------------------------

void AppendJsonString(std::string *out, const std::string &text) {
  // JSON escaping makes the text usable as a JavaScript string literal, with quotes and
  // backslashes in it unable to end the literal.
  out->push_back('"');
  Json_AppendEscaped(out, text.c_str(), static_cast<int32_t>(text.size()));
  out->push_back('"');
}

// Each function is one synchronous request; its answer's status carries the
// outcome. A refused argument (400) is a TypeError for the id operations.
const char kShimBody[] = R"JS(
  if (window.top !== window || origins.indexOf(location.origin) < 0) return;
  function idPart(args) {
    var text = args.length > 0 ? JSON.stringify(args[0]) : undefined;
    return encodeURIComponent(text === undefined ? 'null' : text);
  }
  function send(method, path, body) {
    var request = new XMLHttpRequest();
    request.open(method, content + 'instances/' + path + '?nativeinterop', false);
    request.send(body);
    return request;
  }
  function refused(name, request) {
    if (request.status === 400) return new TypeError('NativeInterop.' + name + ': invalid argument');
    return new Error('NativeInterop.' + name + ': no answer (' + request.status + ')');
  }
  var api = window.NativeInterop || {};
  api.createInstance = function () {
    var request = send('POST', '', JSON.stringify(Array.prototype.slice.call(arguments)));
    return request.status === 201 ? request.responseText : null;
  };
  api.hasInstance = function () {
    var request = send('HEAD', idPart(arguments), null);
    if (request.status === 204) return true;
    if (request.status === 404) return false;
    throw refused('hasInstance', request);
  };
  api.releaseInstance = function () {
    var request = send('DELETE', idPart(arguments), null);
    if (request.status === 204) return null;
    if (request.status === 404) return undefined;
    throw refused('releaseInstance', request);
  };
  api.invoke = function () {
    var request = send('POST', idPart(arguments),
                       JSON.stringify(Array.prototype.slice.call(arguments, 1)));
    return request.status === 200 ? request.responseText : null;
  };
  window.NativeInterop = api;
})();
)JS";

bool IsFolderName(const char *name) {
  // Refuses separators and the two dot names, which would lead out of the parent folder. An empty
  // name passes, and the caller then adds no folder for it.
  return strchr(name, '/') == nullptr && strchr(name, '\\') == nullptr &&
         !String_Equals(name, ".") && !String_Equals(name, "..");
}

} // namespace

void EdgeWebBrowserAx_SetReleaseInstancesSlot(EdgeReleaseInstancesFunc release) {
  g_edge.release_instances = release;
}

void EdgeWebBrowserAx_SetRendererGoneSlot(EdgeReleaseInstancesFunc gone) {
  g_edge.renderer_gone = gone;
}

std::string EdgeWebBrowserAx_BuildShimScript() {
  // The script appends 'instances/' directly to this address, so it counts on the address ending
  // with a slash.
  std::string content = SkinApp_GetContentUrl();
  // Opens the function that the last line of kShimBody closes. The two variables must be declared
  // in between, because the body starts by comparing the page's origin with them.
  std::string script = "(function () {\n  var content = ";
  AppendJsonString(&script, content);
  script += ";\n  var origins = [";
  AppendJsonString(&script, OriginOf(content.c_str()));
  // The development server's pages get the interop functions too, though their requests still go
  // to the content address.
  const char *dev = SkinApp_GetDevServerUrl();
  if (dev[0] != '\0') {
    script += ", ";
    AppendJsonString(&script, OriginOf(dev));
  }
  script += "];";
  script += kShimBody;
  return script;
}

bool EdgeWebBrowserAx_GetDefaultUserDataFolder(const char *app_name, char *out, int32_t size) {
  // Cleared first, so that a failure leaves an empty path and not old text.
  if (size > 0) out[0] = '\0';
  if (!IsFolderName(app_name)) {
    KVT_LOG(LOG_ERROR, 0, "Application name is not a folder name (%s)", app_name);
    return false;
  }
  char runtime[EDGEWEBBROWSERAX_FOLDER_SIZE];
  char uuid[40];
  if (!Platform_GetRuntimeDirectory(runtime, sizeof(runtime)) ||
      !String_GenerateId(uuid, sizeof(uuid), true))
    return false;
  // Names are joined without adding a slash after the runtime directory, which is expected to end
  // with one: "/run/x/" and "demo" give "/run/x/demo/" as the parent, with the generated id as a
  // folder inside it.
  std::string parent = runtime;
  if (app_name[0] != '\0') parent += std::string(app_name) + "/";
  std::string folder = parent + uuid + "/";
  // Private folders: another user's process must not read or plant a profile.
  if (static_cast<int32_t>(folder.size()) >= size || !Platform_EnsurePrivateDirectory(parent.c_str()) ||
      !Platform_EnsurePrivateDirectory(folder.c_str()))
    return false;
  // The size was checked above, so the path is never cut. A fresh id for each call keeps hosts
  // from sharing a profile.
  String_Copy(out, folder.c_str(), size);
  return true;
}

bool EdgeWebBrowserAx_ReadOptions(EdgeWebBrowserAxSetup *setup) {
  KVT_CHECK_POINTER(setup);
  char text[EDGEWEBBROWSERAX_FOLDER_SIZE];
  char expanded[EDGEWEBBROWSERAX_FOLDER_SIZE];
  WorkflowApp_GetOptionString("edge.cachePath", "", text, sizeof(text));
  bool ok = WorkflowApp_ExpandMacros(text, expanded, sizeof(expanded));
  // A cut or half-expanded path would put the profile somewhere unplanned.
  setup->cache_path = ok ? expanded : "";
  char name[SKINAPP_NAME_SIZE];
  WorkflowApp_GetOptionString("name", "", name, sizeof(name));
  setup->app_name = name;
  WorkflowApp_GetOptionBool("allowMultiple", false, &setup->allow_multiple);
  WorkflowApp_GetOptionBool("showDeveloperTools", false, &setup->show_developer_tools);
  // False means that the cache path could not be expanded. The setup is filled all the same, and
  // its empty path makes Create use a generated folder.
  return ok;
}

namespace {

// The window the view was to go into is gone (closed before the main loop
// made the view): the set-up stops, as a view made now would go into freed
// memory and keep its closed window waiting for it.
void OnParentGone(void *self) {
  auto *host = static_cast<EdgeWebBrowserAx *>(self);
  host->parent_window = nullptr;
  // The watch has fired, so its number is cleared; Close would otherwise pass on a watch that is
  // spent.
  host->parent_watch = 0;
  // With no step waiting, the set-up has already run to its end, and there is nothing to stop.
  if (host->pending_step == 0) return;
  WebView_CancelIdle(std::exchange(host->pending_step, 0u));
  KVT_LOG(LOG_DEBUG, 0, "Edge - The window closed before its view came");
}

} // namespace

// Makes the host at once and its view later: two idle steps follow each other on the main loop,
// and the second one creates the view. Until then host->view is NULL. One field, pending_step,
// names the step that is waiting, so that Close and OnParentGone can cancel it.
bool EdgeWebBrowserAx_Create(const EdgeWebBrowserAxSetup &setup, EdgeWebBrowserAx **host) {
  KVT_CHECK_POINTER(host);
  *host = nullptr;
  auto *made = new EdgeWebBrowserAx();
  made->window_id = setup.window_id;
  made->make_view = setup.make_view;
  made->parent_window = setup.parent_window;
  made->window_config = setup.window_config;
  made->show_developer_tools = setup.show_developer_tools;
  char folder[EDGEWEBBROWSERAX_FOLDER_SIZE] = "";
  if (!setup.cache_path.empty()) {
    if (setup.allow_multiple)
      KVT_LOG(LOG_WARNING, 0, "Manually setting cache path is incompatible with multiple instances");
    // A configured folder is used as it is and not noted in folder_to_erase, so it survives Close;
    // only a generated one is erased.
    String_Copy(folder, setup.cache_path.c_str(), sizeof(folder));
  } else if (EdgeWebBrowserAx_GetDefaultUserDataFolder(setup.app_name.c_str(), folder,
                                                       sizeof(folder))) {
    made->folder_to_erase = folder;
  } else {
    KVT_LOG(LOG_ERROR, 0, "Edge - Failed to create environment (no data folder)");
    // The host is still a plain object here, with no invoker, watch or idle step, so deleting it
    // is enough.
    delete made;
    return false;
  }
  made->data_folder = folder;
  std::string scheme = OriginOf(SkinApp_GetContentUrl());
  scheme.resize(scheme.find("://") == std::string::npos ? 0 : scheme.find("://"));
  made->content_scheme = scheme;
  made->invoker = ScriptInvoker_Create();
  // Set before the first step is posted, so that a window closing at any point of the set-up is
  // noticed.
  made->parent_watch = WebView_WatchWindow(made->parent_window, OnParentGone, made);
  made->pending_step = WebView_PostIdle(
      [](void *self) {
        auto *waiting = static_cast<EdgeWebBrowserAx *>(self);
        // Cleared before going on, because this step is spent and the next function stores the
        // number of a new one.
        waiting->pending_step = 0;
        EdgeWebBrowserAx_OnEnvironmentCreated(waiting);
      },
      made);
  *host = made;
  return true;
}

void EdgeWebBrowserAx_OnEnvironmentCreated(EdgeWebBrowserAx *host) {
  // The view's own web context and data manager are made with the view.
  host->pending_step = WebView_PostIdle(
      [](void *self) {
        auto *waiting = static_cast<EdgeWebBrowserAx *>(self);
        waiting->pending_step = 0;
        EdgeWebBrowserAx_OnControllerCreated(waiting);
      },
      host);
}

void EdgeWebBrowserAx_OnControllerCreated(EdgeWebBrowserAx *host) {
  WebViewOptions options;
  // The options borrow the host's own strings, which stay unchanged until the host is deleted.
  options.content_scheme = host->content_scheme.empty() ? nullptr : host->content_scheme.c_str();
  options.data_folder = host->data_folder.c_str();
  // The host itself is passed as the receiver of the view's events, so it must outlive the view;
  // Close deletes them in that order.
  WebView *view = host->make_view ? host->make_view(options, host) : nullptr;
  if (view == nullptr) {
    // The window stays without a page; Close still frees the host.
    KVT_LOG(LOG_ERROR, 0, "Edge - Failed to asynchronously create controller (no view)");
    return;
  }
  // Added before host->view is set. The table's IsEmbedded turns true only with that field, so a
  // window that waits for it navigates with the script already in place.
  view->AddDocumentStartScript(EdgeWebBrowserAx_BuildShimScript().c_str());
  view->SetDeveloperToolsEnabled(host->show_developer_tools);
  char agent[1024];
  if (view->GetUserAgent(agent, sizeof(agent))) EdgeWebBrowserAx_OnUserAgent(agent);
  // A host without a parent window keeps its view unplaced, which is not an error.
  if (host->parent_window != nullptr && !WebView_PutInWindow(view, host->parent_window)) {
    KVT_LOG(LOG_ERROR, 0, "Unable to put the web view into its window");
    // host->view has not been set yet, so the host stays as it was, without a view, and Close has
    // nothing more to free.
    delete view;
    return;
  }
  // Set last, because a non-NULL view is what tells callers that the set-up is complete.
  host->view = view;
}

void EdgeWebBrowserAx_OnUserAgent(const char *agent) {
  // The program's own requests present themselves as the engine does,
  // unless a user agent was configured.
  if (agent == nullptr || agent[0] == '\0' || WebGet_GetUserAgent()[0] != '\0') return;
  std::string text = agent;
  // Strips one pair of surrounding quotes. The size test matters for a text that is a single
  // quote: it is both front and back, and size() - 2 would wrap around.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  WebGet_SetUserAgent(text.c_str());
}

WebView *EdgeWebBrowserAx_OnNewWindowRequested(EdgeWebBrowserAx *host, const char *url) {
  if (host->view == nullptr) return nullptr;
  // The opener passed on is the host's main view, even when the request came from a popup, since
  // popups forward theirs here.
  EdgePopup *popup = EdgePopup_Create(host, host->view, host->window_config, url);
  if (popup == nullptr) return nullptr;
  // From here on the host owns the popup: Close destroys those still in the list.
  host->popups.push_back(popup);
  return EdgePopup_GetView(popup);
}

bool EdgeWebBrowserAx_OnContextMenuRequested(EdgeWebBrowserAx *host) {
  // The answer holds for the popups as well, which forward their context menu requests to their
  // owner.
  return !host->show_developer_tools;
}

void EdgeWebBrowserAx_RemovePopup(EdgeWebBrowserAx *host, EdgePopup *popup) {
  auto found = std::find(host->popups.begin(), host->popups.end(), popup);
  // A popup that is not in the list is left alone, so a repeated request does not destroy it
  // twice.
  if (found == host->popups.end()) return;
  // Erased before it is destroyed: EdgePopup_Destroy clears the popup's owner, so the popup does
  // not come back to remove itself, and the list never holds a freed pointer.
  host->popups.erase(found);
  EdgePopup_Destroy(popup);
}

void EdgeWebBrowserAx_ForgetPopup(EdgeWebBrowserAx *host, EdgePopup *popup) {
  // Only the pointer is dropped. The caller is the popup's own destroy handler, which frees the
  // popup right after this.
  auto found = std::find(host->popups.begin(), host->popups.end(), popup);
  if (found != host->popups.end()) host->popups.erase(found);
}

// Takes the host apart in a fixed order: waiting callbacks first, then popups, interop objects,
// the view and the host, and its generated folder at the end. Returns whether there was a view,
// which is false if the host is closed before its set-up finished.
bool EdgeWebBrowserAx_Close(EdgeWebBrowserAx **host) {
  KVT_CHECK_POINTER(host);
  EdgeWebBrowserAx *self = *host;
  if (self == nullptr) return false;
  bool had_view = self->view != nullptr;
  // Copied because the folder is erased after the host has been deleted.
  std::string folder = self->folder_to_erase;
  // The waiting step and the window watch both hold a raw pointer to this host and would use freed
  // memory if they ran later.
  WebView_CancelIdle(std::exchange(self->pending_step, 0u));
  WebView_UnwatchWindow(self->parent_window, std::exchange(self->parent_watch, 0u));
  // Popups share the view's context: they go first.
  std::vector<EdgePopup *> popups = std::move(self->popups);
  // The list was moved out first, so nothing that happens while a window is destroyed can change
  // the vector being walked.
  for (EdgePopup *popup : popups) EdgePopup_Destroy(popup);
  if (self->interop) NativeInterop_Release(std::exchange(self->interop, nullptr));
  ScriptInvoker_Release(&self->invoker);
  // The view reports its events to the host, so it is deleted before the host is.
  delete std::exchange(self->view, nullptr);
  delete self;
  *host = nullptr;
  // Empty for a configured cache path, which is kept.
  if (!folder.empty()) {
    // The engine's own processes may still hold files of the folder for a
    // moment; the main loop runs meanwhile so that they can let go.
    double deadline = Time_GetMonotonicSeconds() + kEraseSeconds;
    // Tries at once and then again after each turn of the main loop, until the folder is gone or 2
    // seconds have passed; after that it stays on disk. Callbacks that run in these turns find the
    // caller's host pointer already NULL.
    while (!File_ErasePathOnce(folder.c_str(), nullptr) &&
           Time_GetMonotonicSeconds() < deadline)
      WebView_DispatchPending(kDispatchSeconds);
  }
  return had_view;
}

bool EdgeWebBrowserAx_Navigate(EdgeWebBrowserAx *host, const char *url) {
  // This and the other short forwards below use the view directly, so they may be called only once
  // it exists.
  return host->view->Navigate(url);
}

bool EdgeWebBrowserAx_ExecuteScript(EdgeWebBrowserAx *host, const char *script) {
  return host->view->RunScript(script);
}

bool EdgeWebBrowserAx_GetBounds(EdgeWebBrowserAx *host, int32_t *width, int32_t *height) {
  // On failure neither output is written.
  if (width == nullptr || height == nullptr) {
    KVT_LOG(LOG_ERROR, 0, "Pointer is NULL");
    return false;
  }
  host->view->GetSize(width, height);
  return true;
}

void EdgeWebBrowserAx_SetBounds(EdgeWebBrowserAx *host, int32_t width, int32_t height) {
  host->view->SetSize(width, height);
}

bool EdgeWebBrowserAx_SetVisible(EdgeWebBrowserAx *host, bool visible) {
  host->view->SetVisible(visible);
  return true;
}

bool EdgeWebBrowserAx_OpenDevTools(EdgeWebBrowserAx *host) {
  // Logged once per process, not once per host.
  if (!g_edge.task_manager_logged) {
    g_edge.task_manager_logged = true;
    KVT_LOG(LOG_INFO, 0, "No task manager window in this engine");
  }
  return host->view->ShowInspector();
}

bool EdgeWebBrowserAx_InvokeScriptCallback(EdgeWebBrowserAx *host, const char *callback_id,
                                           const char *json) {
  KVT_CHECK_POINTER(callback_id);
  KVT_CHECK_POINTER(json);
  static const char kCall[] = "DispatchInteropCallback(\"%js\", \"%js\");";
  int32_t length = String_FormattedLength(kCall, callback_id, json);
  if (length <= 0) return false;
  // One byte more than the text, because the formatter also writes a terminator; the resize below
  // removes it from the string again.
  std::string script(static_cast<size_t>(length) + 1, '\0');
  String_Format(script.data(), length + 1, kCall, callback_id, json);
  script.resize(static_cast<size_t>(length));
  return host->view->RunScript(script.c_str());
}

void EdgeWebBrowserAx_AddNativeInterop(EdgeWebBrowserAx *host, const char *url) {
  // Runs at the start of each load, whatever the new page is: the instances the old page made are
  // released first, then the interop object they were reached through.
  if (g_edge.release_instances) g_edge.release_instances(host->window_id.c_str());
  if (host->interop) NativeInterop_Release(std::exchange(host->interop, nullptr));
  // A page from elsewhere is left without an interop object, and HandleShimRequest answers nothing
  // while there is none.
  if (!SkinApp_IsContentUrl(url) && !SkinApp_IsDevServerUrl(url)) return;
  host->interop = NativeInterop_Create();
  if (host->interop == nullptr ||
      !NativeInterop_SetWindowInstanceId(host->interop, host->window_id.c_str())) {
    // An interop object that does not know its window is not kept, so the page is treated like one
    // that has none.
    if (host->interop) NativeInterop_Destroy(&host->interop);
    KVT_LOG(LOG_ERROR, 0, "Unable to add host object NativeInterop to script");
  }
}

void EdgeWebBrowserAx_OnWebResourceRequested(EdgeWebBrowserAx *host,
                                             WebViewSchemeRequest *request) {
  EdgeResponse response;
  const char *uri = request->GetUri();
  const char *path = nullptr;
  // The address must count as content and also have the same origin as the content address,
  // compared without regard to case. The path is looked up last and is set only if all three tests
  // pass.
  if (uri != nullptr && SkinApp_IsContentUrl(uri) &&
      String_EqualsIgnoreCase(OriginOf(uri).c_str(), OriginOf(SkinApp_GetContentUrl()).c_str()) &&
      Url_FindPath(uri, &path)) {
    // Paths outside the instance prefix are skin files and need no origin check; calls that reach
    // instances pass IsAllowedOrigin first.
    if (strncmp(path, kInstancesPath, sizeof(kInstancesPath) - 1) != 0) {
      EdgeWebBrowserAx_HandleSkinRequest(request, &response);
    } else if (!IsAllowedOrigin(request)) {
      KVT_LOG(LOG_WARNING, 0, "Instance request from a foreign origin refused");
    } else {
      // Passes on what follows the prefix of 11 characters, so "/instances/abc?x" arrives as
      // "abc?x".
      EdgeWebBrowserAx_HandleInstanceRequest(host, request, path + sizeof(kInstancesPath) - 1,
                                             &response);
    }
  }
  // Reached on every path, so refused and unknown requests are answered as well, with no response,
  // and the engine is not left waiting.
  Send(request, &response);
}

void EdgeWebBrowserAx::OnLoadStarted(WebView *, const char *url) {
  EdgeWebBrowserAx_AddNativeInterop(this, url ? url : "");
}

void EdgeWebBrowserAx::OnSchemeRequest(WebView *, WebViewSchemeRequest *request) {
  // Popups call the same function with their owner, so their requests use this host's interop
  // object and invoker.
  EdgeWebBrowserAx_OnWebResourceRequested(this, request);
}

WebView *EdgeWebBrowserAx::OnCreate(WebView *, const char *url) {
  return EdgeWebBrowserAx_OnNewWindowRequested(this, url ? url : "");
}

// A page that is gone cannot answer a close request: the terminal's Ctrl+C
// reaches the engine's processes too, and the program must still end.
void EdgeWebBrowserAx::OnWebProcessGone(WebView *) {
  // The slot gets the window's id and not the host, so that its receiver can look the window up
  // and finds nothing if it has gone.
  if (g_edge.renderer_gone) g_edge.renderer_gone(window_id.c_str());
}

bool EdgeWebBrowserAx::OnContextMenu(WebView *) {
  return EdgeWebBrowserAx_OnContextMenuRequested(this);
}
