// AsyncHTTP: loads one structured document (JSON, XML or YAML) from an
// HTTP(S) or file:// URL into a Dictionary without blocking the main thread.
// A load can check the body against an expected digest, accept JSON signed
// as a compact JWS and checked against a certificate store, and resolve the
// "include" entries of YAML documents by loading the named documents as
// child fetches merged into the parent. The object keeps the first error of
// a load, an error count and a resume time so that its owner retries on its
// own schedule; it can also write the document (or the last body) to a file.
//
// Owners embed the object and construct and destruct it explicitly, then poll
// it on their own ticks (AsyncHTTP_IsBusy, the done flag). Loads start their
// request on the main thread; the request's callbacks only record codes and
// post to the owner's event queue, where the document is read and the
// result reported.
//
// A JSON load whose reader reports nodes to a node callback (no signature
// check, no cache store) is read as its bytes arrive instead, so that a large
// document is never held whole: the nodes reach the callback on the thread
// that runs the transfer (the main thread) while the body is still coming.
// The digest is taken as the bytes pass; the load still ends on the owner's
// queue, digest first, then the document, as a whole-body read does (nodes
// of a body whose digest then fails have been reported all the same). Such a
// body is not held by the request (AsyncHTTP_GetBody answers false); with the
// keep-request flag its bytes go to a spool file in a private folder under
// the temp folder, which AsyncHTTP_SaveFile writes, until the next load.
#pragma once

#include <cstdint>
#include <string>

#include "core/callback.h"
#include "core/core-class.h"

struct AsyncFile;
struct AsyncHTTPIncludes;
struct CertStore;
struct Dictionary;
struct EventQueue;
struct HashInterface;
struct JSON;
struct MeterRW;
struct WebCacheStore;
struct WebRequest;
struct XML;
struct YAML;

constexpr uint32_t ASYNCHTTP_CLASS_ID = 0x2ddb4bab;

enum : int32_t {
  ASYNCHTTP_DIGEST_SIZE = 134,   // expected digest text with its NUL
  ASYNCHTTP_CONTENT_TYPE_SIZE = 256,
  ASYNCHTTP_URL_SIZE = 8192,     // an include's URL after joining
  ASYNCHTTP_MAX_INCLUDE_DEPTH = 8,
};

enum AsyncHTTPType : int32_t {
  ASYNCHTTP_TYPE_AUTO = 1,
  ASYNCHTTP_TYPE_JSON = 2,
  ASYNCHTTP_TYPE_XML = 3,
  ASYNCHTTP_TYPE_YAML = 4,
};

// Phases reported to the result callback.
enum : int32_t {
  ASYNCHTTP_PHASE_LOAD = 1,
  ASYNCHTTP_PHASE_SAVE = 3,
};

// The result callback's answer that ends the attempt for good.
enum : int32_t { ASYNCHTTP_RESULT_DONE = 5 };

struct AsyncHTTP;

// Called only for failures. Answer ASYNCHTTP_RESULT_DONE to end the attempt
// (done flag set); any other answer counts the error and keeps the resume
// time the callback wrote (it arrives holding the current one).
typedef int32_t (*AsyncHTTPResultCallback)(AsyncHTTP *http, void *user, int32_t error_count,
                                           int32_t phase, int32_t error_code,
                                           int32_t error_code_ex, double *resume_time);
// Called after a successful load; setting the codes turns it into a failure.
typedef void (*AsyncHTTPValidateCallback)(AsyncHTTP *http, void *user, int32_t *error_code,
                                          int32_t *error_code_ex);
// Called before each submission so that the owner can set request options.
typedef void (*AsyncHTTPRequestCallback)(AsyncHTTP *http, void *user, WebRequest *request);
// printf-style line sink.
typedef void (*AsyncHTTPLogSinkFunction)(void *user, const char *format, ...);

struct AsyncHTTPLogSinkSlot {
  void *user;
  AsyncHTTPLogSinkFunction function;
};

struct AsyncHTTP {
  ClassLogHeader log;           // class "AsyncHTTP", no parent
  uint32_t class_id;
  ClassInfo info;               // class "AsyncHTTP", cached level, output through the sink
  AsyncHTTPLogSinkSlot sink;
  const HashInterface *hash;    // NULL: no digest check
  Dictionary *document;         // owned
  JSON *json;                   // the readers: at most one in use, attached to the document
  XML *xml;
  YAML *yaml;
  WebRequest *request;          // owned; made on the first load
  AsyncFile *file;              // for saving; its meter is linked under ours
  MeterRW *meter;
  CertStore *cert_store;        // one counted reference or NULL
  WebCacheStore *cache_store;   // public: set by the owner; NULL no cache
  double resume_time;           // public: monotonic seconds
  AsyncHTTPIncludes *includes;  // body buffer, texts, include lists and their mutex
  int32_t size_limit;           // bytes; 0 none
  int32_t error_code;           // written atomically: the first error of a load wins
  int32_t error_code_ex;
  int32_t error_count;
  int32_t type;                 // AsyncHTTPType
  int32_t busy;                 // read and written atomically
  char digest[ASYNCHTTP_DIGEST_SIZE]; // expected digest, lower-case hex
  bool report_error;
  bool keep_request;
  bool signature_required;      // set by each load
  CallbackSlot result_slot;
  CallbackSlot validate_slot;
  CallbackSlot request_slot;
  EventQueue *event_queue;      // public: the owner's queue; NULL the "Global" queue
  bool done;                    // public
  bool saved;                   // public
  // Include chain: the parent fetch that made this one, and how deep it is.
  AsyncHTTP *include_parent;
  int32_t include_depth;        // 0 for a fetch of the owner's
  int32_t include_index;        // position in the parent's include entry
  // Each load has a number; a transfer's outcome is taken only by the load
  // that submitted it (not by one started while its event waited).
  int32_t load_number;          // read and written atomically
  int32_t request_number;       // the load whose transfer the request runs
};

// ---- Construction and configuration -----------------------------------------------

bool AsyncHTTP_Construct(AsyncHTTP *http);
bool AsyncHTTP_Destruct(AsyncHTTP *http);
// Stops every activity; with destroy the request is deleted too and the
// reader, hash and digest cleared. Afterwards the code is 990.
bool AsyncHTTP_Stop(AsyncHTTP *http, bool destroy);
bool AsyncHTTP_SetType(AsyncHTTP *http, int32_t type);
// Releases the store held before; keeps a new reference on store (NULL: none).
bool AsyncHTTP_SetCertStore(AsyncHTTP *http, CertStore *store);
// An empty text clears the digest and the hash (true); otherwise the hash is
// chosen by digest size (half the text length); false for any other size.
bool AsyncHTTP_SetDigest(AsyncHTTP *http, const char *hex);
// The hash by name; NULL clears it. The digest text is not touched.
bool AsyncHTTP_SetHashAlgorithm(AsyncHTTP *http, const char *name);
bool AsyncHTTP_SetSizeLimit(AsyncHTTP *http, int32_t bytes);
bool AsyncHTTP_SetReportError(AsyncHTTP *http, bool on);
// With the flag the request keeps its last response after a load, so that
// its body can be read and saved.
bool AsyncHTTP_SetKeepFailedRequest(AsyncHTTP *http, bool on);
bool AsyncHTTP_SetLogSink(AsyncHTTP *http, void *user, AsyncHTTPLogSinkFunction function);
bool AsyncHTTP_SetResultCallback(AsyncHTTP *http, void *user, AsyncHTTPResultCallback function);
bool AsyncHTTP_SetValidateCallback(AsyncHTTP *http, void *user,
                                   AsyncHTTPValidateCallback function);
bool AsyncHTTP_SetRequestCallback(AsyncHTTP *http, void *user, AsyncHTTPRequestCallback function);

// ---- Work -----------------------------------------------------------------------

// False while busy; otherwise starts a load and answers true.
bool AsyncHTTP_Load(AsyncHTTP *http, const char *url, bool signature_required);
// Writes the body of the last response when the request still holds one,
// else the document as its reader prints it; false while busy.
bool AsyncHTTP_SaveFile(AsyncHTTP *http, const char *path);
// AsyncHTTP_Stop without destroy.
bool AsyncHTTP_Cancel(AsyncHTTP *http);

// ---- Queries --------------------------------------------------------------------

bool AsyncHTTP_IsBusy(AsyncHTTP *http);
// Not busy, error code 0 and extended code 0.
bool AsyncHTTP_IsSuccess(AsyncHTTP *http);
bool AsyncHTTP_GetError(AsyncHTTP *http, int32_t *code, int32_t *code_ex);
// Where the reader stopped when the last load failed on a document's text:
// the URL of the document it was reading (an include's own), the line and
// column there (from 1; 0 when the reader keeps none) and the reader's
// message. The first such failure of a load is kept.
struct AsyncHTTPReaderError {
  std::string url;
  std::string reason;
  int32_t line = 0;
  int32_t column = 0;
};
// False when the last load did not fail in a reader.
bool AsyncHTTP_GetReaderError(AsyncHTTP *http, AsyncHTTPReaderError *error);
Dictionary *AsyncHTTP_GetDictionary(AsyncHTTP *http);
MeterRW *AsyncHTTP_GetMeterRW(AsyncHTTP *http);
// The JSON, XML or YAML object of types 2, 3 and 4; NULL otherwise.
void *AsyncHTTP_GetReader(AsyncHTTP *http);
// The body the request of an earlier load holds in memory; true when there
// is one (never for a body read as it arrived).
bool AsyncHTTP_GetBody(AsyncHTTP *http, const uint8_t **data, int64_t *length);
// "errorCount", "errorCode", "errorCodeEx", "resumeTime" and, when set, "digest".
bool AsyncHTTP_WriteState(AsyncHTTP *http, Dictionary *dict);
bool AsyncHTTP_IsLogLevel(AsyncHTTP *http, int level);
void AsyncHTTP_Log(AsyncHTTP *http, int level, const char *format, ...);
// The default sink: the program log at DEBUG level.
void AsyncHTTP_LogSink(void *user, const char *format, ...);
