// One HTTP(S) or file:// transfer of the process over one libcurl easy handle.
// Every transfer of the system goes through a WebRequest: the creator fills it
// in (URL, method, headers, body, range, limits, callbacks), then submits it
// to the connection pool or starts it on a multi handle of its own.
//
// Requests are made only through the replaceable factory
// (WebRequest_GetFactory) and deleted through their virtual destructor. A
// derived request (the skin's) overrides Submit and Cancel to answer some
// requests itself; WebRequest_Submit and WebRequest_Cancel are this class's
// own forms, which the base virtuals call.
//
// A request belongs to the thread that drives its multi handle. Only `error`
// and `error_ex` (written by file-write completions on worker threads) and the
// callback slots are shared between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/callback.h"
#include "core/core-class.h"
#include "core/webget.h"

typedef void CURL;
typedef void CURLM;
struct curl_slist;

struct HttpAuth;
struct MemStream;
struct MeterRW;
struct Stream;
struct WebCacheItem;
struct WebCacheStore;
struct WebRequestAsyncFile;
struct WebRequest;

constexpr uint32_t WEBREQUEST_CLASS_ID = 0x130A447E;

enum : int32_t {
  WEBREQUEST_URL_SIZE = 8192,
  WEBREQUEST_HEADER_SIZE = 8192,   // one "name: value" line
  WEBREQUEST_STATUS_LINE_SIZE = 320,
  WEBREQUEST_OUTPUT_PATH_SIZE = 1024,
  WEBREQUEST_PROXY_APPLIED_SIZE = 256,
  WEBREQUEST_PROXY_LIST_SIZE = 512,
  WEBREQUEST_COOKIE_HEADER_SIZE = 1024,
  WEBREQUEST_MAX_PENDING_WRITES = 128,
  // The library's receive block for downloads to files and large bodies
  // without a speed limit.
  WEBREQUEST_FILE_RECEIVE_SIZE = 256 * 1024,
};

// Method ids (those of the web getter's method table).
enum WebRequestMethod : int32_t {
  WEBREQUEST_METHOD_GET = WEBGET_METHOD_GET,
  WEBREQUEST_METHOD_POST = WEBGET_METHOD_POST,
  WEBREQUEST_METHOD_UPLOAD = WEBGET_METHOD_PUT,
  WEBREQUEST_METHOD_DELETE = WEBGET_METHOD_DELETE,
  WEBREQUEST_METHOD_HEAD = WEBGET_METHOD_HEAD,
  WEBREQUEST_METHOD_OPTIONS = WEBGET_METHOD_OPTIONS,
};

// Result codes of requests (the web getter's error space, shared with HTTP
// status codes).
enum WebRequestError : int32_t {
  WEBREQUEST_ERROR_NONE = 0,
  WEBREQUEST_ERROR_BAD_BYTE_RANGE = WEBGET_ERROR_BAD_BYTE_RANGE,
  WEBREQUEST_ERROR_USER_ABORT = WEBGET_ERROR_USER_ABORT,
  WEBREQUEST_ERROR_SIZE_LIMIT = WEBGET_ERROR_SIZE_LIMIT,
  WEBREQUEST_ERROR_FILE_WRITE = WEBGET_ERROR_OS,
  WEBREQUEST_ERROR_AUTH_REQUEST_CANCEL = WEBGET_ERROR_AUTH_REQUEST_CANCEL,
  WEBREQUEST_ERROR_AUTH_HEADER_NOT_FOUND = WEBGET_ERROR_AUTH_HEADER_NOT_FOUND,
  WEBREQUEST_ERROR_AUTH_NOT_SUPPORTED = WEBGET_ERROR_AUTH_NOT_SUPPORTED,
  WEBREQUEST_ERROR_TOO_MANY_REDIRECTS = WEBGET_ERROR_REDIRECT_LIMIT,
  WEBREQUEST_ERROR_NETWORK = WEBGET_ERROR_NETWORK,
};

// Called once per response when its header block is complete; false stops
// the transfer.
typedef bool (*WebRequestResponseCallback)(WebRequest *request, void *user, int32_t status);
// Called with the body bytes of 2xx responses (and of file:// reads, which
// have no status) instead of storing them. False
// stops the transfer; otherwise *consumed is the number of bytes taken (fewer
// than length stops the transfer).
typedef bool (*WebRequestDataCallback)(WebRequest *request, void *user, const void *data,
                                       uint32_t length, int32_t *consumed);
// Called once when the request finishes; the answer is not used.
typedef bool (*WebRequestCompletionCallback)(WebRequest *request, void *user);

// The factory: fills *out with a new request named name (a text that must
// outlive the request; not copied) whose log lines appear under parent.
typedef void (*WebRequestFactory)(std::unique_ptr<WebRequest> *out, const char *name,
                                  ClassLogHeader *parent);

struct WebRequestCookie {
  std::string name;
  std::string domain; // empty: sent to every host
  std::string value;
};

// What the network log reports of a cache item: the one a request looked up
// (before) or the one it filled (after). A negative hit count means none.
struct WebRequestCacheState {
  int32_t hit_count = -1;
  double expires = 0;     // UNIX seconds: commit time + max-age; 0 unknown
  double last_hit = 0;    // UNIX seconds; -1 or 0 never
  double commit_time = 0; // UNIX seconds; 0 unknown
  std::string etag;
  std::shared_ptr<WebCacheItem> item; // kept while the request holds the record
};

// Timings of the last transfer for the network log; milliseconds unless said.
struct WebRequestTimings {
  double start = 0; // UNIX seconds
  double total = 0.001;
  double blocked = -1;
  double dns = -1;
  double connect = -1;
  double ssl = -1;
  double send = -1;
  double wait = -1;
  double receive = -1;
};

// What the library knew of a finished transfer, kept when its handle is let
// go: a finished request may be kept long, and a handle holds kilobytes.
struct WebRequestOutcome {
  int32_t status = 0;
  int32_t connect_status = 0;
  int32_t http_version = 0;
  int32_t primary_port = 0;
  int32_t method = -1; // the method the transfer used; -1 unknown
  int64_t file_time = -1;
  std::string effective_url; // empty when it is the request's URL
  std::string redirect_url;
  std::string content_type;
  std::string primary_ip;
  WebRequestTimings timings;
};

struct WebRequest {
  // Slot 1: the deleting destructor (delete through a base pointer).
  virtual ~WebRequest();
  // Slot 2: fully reset the request, then queue it in the connection pool.
  virtual bool Submit();
  // Slot 3: take the request out of the connection pool.
  virtual void Cancel();

  // Requests live in the program's object allocator.
  static void *operator new(size_t size);
  static void operator delete(void *pointer);

  WebRequest() = default;
  WebRequest(const WebRequest &) = delete;
  WebRequest &operator=(const WebRequest &) = delete;

  ClassLogHeader log{};  // class "WebRequest"; its level is the request's verbosity
  uint32_t class_id = 0; // WEBREQUEST_CLASS_ID once constructed
  const char *name = nullptr;
  // Its private pointer is this request. Made by the preparation and let go
  // when the request finishes in the pool (`outcome` then answers).
  CURL *handle = nullptr;
  WebRequestOutcome outcome;
  curl_slist *headers = nullptr;   // request header lines
  MemStream *body = nullptr;       // the response body in memory
  std::string header_line;         // the response header block being received
  std::shared_ptr<std::string> response_headers; // last complete block, CR LF lines
  std::shared_ptr<std::string> request_headers;  // the request header block as sent
  HttpAuth *server_auth = nullptr; // 401 state, made on first need
  HttpAuth *proxy_auth = nullptr;  // 407 state, made on first need
  // The texts below keep the limits of their *_SIZE constants (one less,
  // for the NUL of the fields they once were), held only as long as they
  // are: a download of many small files queues thousands of requests.
  std::string status_line;         // cut to WEBREQUEST_STATUS_LINE_SIZE - 1
  std::string url;                 // after macros and redirect rules
  std::string output_path;         // shorter than WEBREQUEST_OUTPUT_PATH_SIZE
  // Proxy state.
  std::string proxy;               // current proxy URL; empty means direct
  std::string proxy_applied;       // cut to WEBREQUEST_PROXY_APPLIED_SIZE - 1
  std::string proxy_list;          // cut to WEBREQUEST_PROXY_LIST_SIZE - 1
  void *proxy_job = nullptr;
  int32_t proxy_index = -1;        // -1 while no list has been read
  std::shared_ptr<std::vector<uint8_t>> upload_data; // POST or PUT body
  int32_t upload_position = 0;
  int32_t status_override = 0;     // replaces the library's code when non-zero
  int32_t method = WEBREQUEST_METHOD_GET;
  int32_t timeout = 0;             // seconds for the whole transfer; 0 none
  int32_t max_pending_writes = WEBREQUEST_MAX_PENDING_WRITES;
  std::atomic<int32_t> error{0};
  std::atomic<int32_t> error_ex{0};
  int32_t redirect_count = 0;
  int64_t content_length = -1;     // announced by the response; -1 unknown
  int64_t body_received = 0;       // body bytes of the current response
  int64_t size_limit = 0;          // largest body accepted; 0 or less none
  int64_t size_counted = 0;        // body bytes counted while writing to a file
  int64_t range_start = 0;
  int64_t range_end = 0;           // 0 means up to the end
  bool range_closed = false;       // range_end names the last byte even when 0
  int32_t low_speed_seconds = 0;   // fail with (994, 28) after this long without a byte; 0 never
  MeterRW *network_meter = nullptr; // header and body bytes on the wire
  MeterRW *body_meter = nullptr;    // body bytes stored in memory
  WebRequestAsyncFile *output_file = nullptr;
  WebCacheStore *cache_store = nullptr; // set by the owner; not owned
  std::vector<WebRequestCookie> cookies;
  std::shared_ptr<WebCacheItem> cache_lookup;  // held between look-up and start
  std::shared_ptr<WebCacheItem> cache_pending; // the item this request fills
  bool allow_proxy = true;
  bool allow_encoding = true;
  // The caller expects a large body (a content piece): it is received in
  // the large blocks of downloads to files.
  bool bulk_body = false;
  bool resume = false;             // kept on the output file once there is one
  bool prepared = false;
  bool report_errors = true;
  bool finished = false;
  bool from_cache = false;
  bool body_is_text = false;
  bool log_request_headers = false;
  // Set when a handshake of this request passed the server check; a reused
  // connection or resumed TLS session was checked when it was first made.
  bool certificate_verified = false;
  bool is_local = false;
  bool is_file_url = false;
  bool paused = false;
  CallbackSlot response_callback{};
  CallbackSlot data_callback{};
  CallbackSlot completion_callback{};
  double start_time = 0;           // UNIX seconds of the last start
  double blocked_time = 0;         // seconds from start to name resolution
  WebRequestCacheState cache_state;
  bool cache_state_filled = false;
  WebRequestCacheState cache_after; // the item this request filled, once committed
  // The connection key seen while the request was on its multi handle (for
  // libraries that name a connection only then); -1 unknown.
  int64_t connection_key = -1;
};

// ---- Creation and life -----------------------------------------------------------

// The address of the process-wide factory slot (the skin replaces it).
WebRequestFactory *WebRequest_GetFactory();
extern WebRequestFactory g_web_request_factory;
// The default factory: a plain WebRequest.
void WebRequest_New(std::unique_ptr<WebRequest> *out, const char *name, ClassLogHeader *parent);
// Sets up the fields of a freshly allocated request (derived classes call it
// from their constructors); WebRequest_Destruct releases what it owns.
void WebRequest_Construct(WebRequest *request, const char *name, ClassLogHeader *parent);
void WebRequest_Destruct(WebRequest *request);

// This class's Submit: full reset, then WebPool_Add.
bool WebRequest_Submit(WebRequest *request);
// This class's Cancel: WebPool_Remove.
void WebRequest_Cancel(WebRequest *request);
// Prepares when needed (false when that fails), clears the response texts and
// the body, stamps the start time and adds the easy handle to multi.
bool WebRequest_Start(WebRequest *request, CURLM *multi);
bool WebRequest_RemoveFromMulti(WebRequest *request, CURLM *multi);
// The request's transfer may share a connection with others to its host
// (HTTPS, where HTTP/2 is not turned off) on a multi handle that multiplexes.
bool WebRequest_MayMultiplex(const WebRequest *request);
// Sets every option of the easy handle from the request; 0, or the library's
// code when the URL is refused (then error 994). Nothing when prepared.
int32_t WebRequest_Prepare(WebRequest *request, const char *if_modified_since);
void WebRequest_Reset(WebRequest *request, bool full);
bool WebRequest_ResetForRetry(WebRequest *request);
// Completes the run: calls the completion callback once per run.
void WebRequest_Finish(WebRequest *request);
// Keeps what the accessors answer of the transfer in `outcome` and lets the
// easy handle go; the next preparation makes a new one. The request must be
// on no multi handle.
void WebRequest_ReleaseHandle(WebRequest *request);

// ---- Setting up ------------------------------------------------------------------

// Normalises, expands the request's and the web getter's macros, applies the
// redirect rules and stores the URL.
bool WebRequest_SetUrl(WebRequest *request, const char *url);
// Stores an already final URL.
bool WebRequest_AssignUrl(WebRequest *request, const char *url);
// The request's macro namespace: "Cookie" and "Header" with "name,value".
bool WebRequest_ResolveMacro(void *context, const char *name, const char *arguments, char *out,
                             int32_t size);
// replace true sets the header, false sets it only when absent; a NULL value
// removes every line of that name. False when a header of that name exists
// and replace is off, or the line does not fit.
bool WebRequest_SetHeader(WebRequest *request, const char *name, const char *value, bool replace);
bool WebRequest_SetCookie(WebRequest *request, const char *name, const char *value,
                          const char *domain);
// The Cookie header for the request's URL into buffer (max > 0): every cookie
// whose domain is empty or equals the URL's host ignoring case and port.
bool WebRequest_CookieGetOutput(WebRequest *request, char *buffer, int32_t max);
// Replaces the upload data by a copy (none for length <= 0).
bool WebRequest_SetPostData(WebRequest *request, const void *data, int64_t length);
// Appends to the upload data.
bool WebRequest_SetUploadData(WebRequest *request, const void *data, int64_t length);
// Refuses a negative start or end, or an end below start when end > 0.
bool WebRequest_SetRange(WebRequest *request, int64_t start, int64_t end);
// Asks for the bytes first to last, both included: unlike WebRequest_SetRange
// this can name bytes 0 to 0. Refuses a negative first or a last below it.
bool WebRequest_SetByteRange(WebRequest *request, int64_t first, int64_t last);
// True when a range is set (either form).
bool WebRequest_HasRange(WebRequest *request);
// A transfer that receives nothing for this many seconds fails with
// (994, 28); 0 (the default) waits for ever.
bool WebRequest_SetLowSpeedTime(WebRequest *request, int32_t seconds);
bool WebRequest_SetResume(WebRequest *request, bool resume);
bool WebRequest_GetResume(WebRequest *request);
bool WebRequest_SetResponseCallback(WebRequest *request, void *user,
                                    WebRequestResponseCallback function);
bool WebRequest_SetDataCallback(WebRequest *request, void *user, WebRequestDataCallback function);
bool WebRequest_SetCompletionCallback(WebRequest *request, void *user,
                                      WebRequestCompletionCallback function);
bool WebRequest_SetStatusCode(WebRequest *request, int32_t code);
// True when code != 0; for a file:// request 994/37 also sets status 404.
bool WebRequest_SetError(WebRequest *request, int32_t code, int32_t extended);
bool WebRequest_SetErrorChecked(WebRequest *request, int32_t code, int32_t extended);
bool WebRequest_AppendResponseHeader(WebRequest *request, const char *name, const char *value);
// Passes bytes through the body writers as if received; true when all taken.
bool WebRequest_FeedBody(WebRequest *request, const void *data, int64_t length);
// Tells the output file whether the override status is 206 and calls the
// response callback with it.
bool WebRequest_FireResponse(WebRequest *request);

// Forgets the proxy decision (current proxy, list, the proxy last applied);
// the next start reads the list again. A pending resolver job is kept.
void WebRequest_ResetProxy(WebRequest *request);

// ---- Proxies and speed limits (the proxy module) ----------------------------------

// The proxy to use: without advance the current one once a list was read;
// else the resolver's list is read (pending while its job runs) or walked
// one entry on. *proxy is NULL for direct. False when there is no (further)
// entry or the resolver cannot be used.
bool WebRequest_NextProxy(WebRequest *request, const char **proxy, bool advance, bool *pending);
// Before the start: true while the proxy decision is pending.
bool WebRequest_TryNextProxy(WebRequest *request);
// After a failed transfer (994): true when another entry of the list was
// applied and the request may run again.
bool WebRequest_UseNextProxy(WebRequest *request);
// NULL: the library's own choice; "": direct; else that proxy. Clears the
// proxy credentials when it changes anything.
void WebRequest_SetProxy(WebRequest *request, const char *proxy);
// Exactly localhost, 127.0.0.1 and ::1: never through a proxy.
bool WebRequest_IsNeverProxied(WebRequest *request);
// The network meter's limits divided among the active transfers become the
// library's speed limits.
bool WebRequest_ApplySpeedLimits(WebRequest *request);
// From every pump with the number of active transfers: rises at once,
// falls by one step at most once a second. now is monotonic seconds.
bool WebRequest_SetTransferDivisor(int32_t count, double now);
int32_t WebRequest_GetTransferDivisor();
// Back to 1 and no hold time (tests, and a fresh process state).
void WebRequest_ResetTransferDivisor();

// ---- Results ---------------------------------------------------------------------

bool WebRequest_GetErrorCodes(WebRequest *request, int32_t *code, int32_t *extended);
bool WebRequest_GetError(WebRequest *request, int32_t *code, int32_t *extended);
int32_t WebRequest_GetResponseCode(WebRequest *request);
int32_t WebRequest_GetStatus(WebRequest *request);
int32_t WebRequest_GetConnectStatus(WebRequest *request);
bool WebRequest_IsSuccess(WebRequest *request);
const char *WebRequest_GetUrl(WebRequest *request);
const char *WebRequest_GetRedirectUrl(WebRequest *request);
int32_t WebRequest_GetMethod(WebRequest *request);
// 1 HTTP/1.0, 2 HTTP/1.1, 3 HTTP/2, 30 HTTP/3, 0 non-HTTP.
int32_t WebRequest_GetHttpVersion(WebRequest *request);
const char *WebRequest_GetContentType(WebRequest *request); // "" when none
const char *WebRequest_GetPrimaryIp(WebRequest *request);   // "" when none
int32_t WebRequest_GetPrimaryPort(WebRequest *request);
int64_t WebRequest_GetFileTime(WebRequest *request); // -1 unknown
std::optional<int64_t> WebRequest_GetConnectionKey(WebRequest *request);
std::optional<std::string_view> WebRequest_FindResponseHeader(WebRequest *request,
                                                              const char *name);
bool WebRequest_HasResponseHeader(WebRequest *request, const char *name);
std::string WebRequest_GetSentHeader(WebRequest *request, const char *name);
bool WebRequest_GetRequestHeader(WebRequest *request, const char *name, char *buffer,
                                 int32_t size);
bool WebRequest_GetBody(WebRequest *request, const uint8_t **data, int64_t *length);
Stream *WebRequest_GetBodyStream(WebRequest *request);
std::string WebRequest_GetBodyPreview(WebRequest *request, int32_t max);
bool WebRequest_GetRange(WebRequest *request, int64_t *start, int64_t *end);
std::pair<HttpAuth *, HttpAuth *> WebRequest_GetAuthChallenges(WebRequest *request);
WebRequestTimings WebRequest_GetTimings(WebRequest *request);
WebRequest *WebRequest_FromEasyHandle(CURL *handle);

// ---- Body writers ----------------------------------------------------------------

// Cuts length to what the size limit leaves (error 959 when cut).
int64_t WebRequest_ClampToSizeLimit(WebRequest *request, int64_t length);
// The library's write function without an output file.
size_t WebRequest_MemoryWriter(char *data, size_t size, size_t count, void *user);

// The library's read function of uploads: the next bytes of upload_data.
size_t WebRequest_UploadReader(char *buffer, size_t size, size_t count, void *user);
// The library's resolver-start function: records the time blocked before
// name resolution and restarts both meters' counts.
int WebRequest_OnResolverStart(void *resolver_state, void *reserved, void *user);

// ---- Diagnostics -----------------------------------------------------------------

// The library's debug function (DEBUGFUNCTION); user is the request.
int WebRequest_CurlDebugCallback(CURL *handle, int kind, char *data, size_t size, void *user);
// Records the request header block as sent, charges the network meter with
// the bytes on the wire (not for local hosts) and logs headers and bodies as
// the request's log level asks.
void WebRequest_OnDebug(WebRequest *request, int kind, const char *data, size_t size);
// Logs the response (outgoing false) or request header block between
// marker lines, secrets redacted.
bool WebRequest_LogHeaders(WebRequest *request, bool outgoing);
// An unconditional line on the request's log (also the print function of
// hex dumps).
bool WebRequest_Log(void *request, const char *format, ...);

// ---- Response handling (the response module) -------------------------------------

// The library's header function (HEADERFUNCTION) and progress function
// (XFERINFOFUNCTION); user is the request.
size_t WebRequest_OnHeaderData(char *data, size_t size, size_t count, void *user);
int WebRequest_OnProgress(void *user, int64_t download_total, int64_t download_now,
                          int64_t upload_total, int64_t upload_now);

// ---- Output file (the downloads module) ------------------------------------------
//
// The body goes to a file through the request's WebRequestAsyncFile. These are
// defined by the downloads module; until it is linked in, a request never has
// an output file and they answer as for none.

bool WebRequest_SetOutputFile(WebRequest *request, const char *path);
bool WebRequest_SetKeepFileTime(WebRequest *request, bool keep);
std::optional<int64_t> WebRequest_GetFileOffset(WebRequest *request);
bool WebRequest_HasPendingFileWrites(WebRequest *request);
// The library's write function with an output file.
size_t WebRequest_FileWriter(char *data, size_t size, size_t count, void *user);
// On every reset: closes the output file and hands its error callback back to
// the request.
void WebRequest_ResetOutputFile(WebRequest *request);
// On deletion: closes and releases the output file.
void WebRequest_ReleaseOutputFile(WebRequest *request);
// The resume flag and the partial (206) answer, kept by the output file.
bool WebRequest_SetOutputResume(WebRequest *request, bool resume);
bool WebRequest_GetOutputResume(WebRequest *request);
void WebRequest_SetOutputPartial(WebRequest *request, bool partial);
