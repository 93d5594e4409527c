#include "core/asynchttp.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/asyncfile.h"
#include "core/certstorei.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/jws.h"
#include "core/linux/clock.h"
#include "core/linux/platform.h"
#include "core/meter.h"
#include "core/str.h"
#include "core/streamview.h"
#include "core/thread.h"
#include "core/url.h"
#include "core/webget.h"
#include "core/webrequest.h"
#include "core/xml.h"
#include "core/yaml.h"

static const char kModule[] = "core/asynchttp";

// What the object owns beyond its plain fields: kept apart so that owners can
// embed the object in zeroed memory and construct it explicitly.
struct AsyncHTTPIncludes {
  std::recursive_mutex lock;        // guards the two include lists
  std::vector<AsyncHTTP *> pending; // children still loading, in include order
  std::vector<AsyncHTTP *> finished;
  std::vector<uint8_t> body;        // the bytes a save writes
  std::string url;
  int32_t include_total = 0;        // at the top of a tree: documents it included so far
  char content_type[ASYNCHTTP_CONTENT_TYPE_SIZE] = {};
  // A JSON body read as it arrives (FeedsAsItArrives): the transfer's thread
  // feeds the reader under feed_lock, the document step ends the read, and a
  // stop turns feeding off so that a transfer left running touches nothing.
  std::mutex feed_lock;
  bool feeding = false;
  bool mark_read = false;           // the byte order mark at the start was judged
  int64_t fed = 0;                  // body bytes that arrived
  std::string head;                 // the first bytes, held until the mark can be judged
  Hash *digest = nullptr;           // running digest of the bytes as they arrive
  StreamView *view = nullptr;       // the reader's window on one piece of the body
  // With the keep-request flag a fed body goes to a spool file instead of
  // memory, so that a save still writes the bytes as received.
  File *spool = nullptr;
  std::string spool_path;
  bool spool_failed = false;
  // The first reader failure of the load (under lock: includes report theirs
  // to the parent).
  AsyncHTTPReaderError reader_error;
  bool has_reader_error = false;
};

namespace {

#define ASYNCHTTP_CHECK(http) CheckClass((http), __LINE__)

AsyncHTTP *CheckClass(AsyncHTTP *http, int line) {
  if (http == nullptr)
    Debug_Abort(kModule, line, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)",
                static_cast<void *>(http), ASYNCHTTP_CLASS_ID, 0u);
  if (http->class_id != ASYNCHTTP_CLASS_ID)
    Debug_Abort(kModule, line, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)",
                static_cast<void *>(http), ASYNCHTTP_CLASS_ID, http->class_id);
  return http;
}

// ---- Codes -------------------------------------------------------------------------

int32_t LoadCode(AsyncHTTP *http) { return __atomic_load_n(&http->error_code, __ATOMIC_ACQUIRE); }

void StoreCodes(AsyncHTTP *http, int32_t code, int32_t code_ex) {
  __atomic_store_n(&http->error_code_ex, code_ex, __ATOMIC_RELEASE);
  __atomic_store_n(&http->error_code, code, __ATOMIC_RELEASE);
}

// The first error of a load wins; true when this call recorded it.
bool RecordError(AsyncHTTP *http, int32_t code, int32_t code_ex) {
  if (code == 0) return false;
  int32_t expected = 0;
  if (!__atomic_compare_exchange_n(&http->error_code, &expected, code, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    return false;
  __atomic_store_n(&http->error_code_ex, code_ex, __ATOMIC_RELEASE);
  return true;
}

void ClearBusy(AsyncHTTP *http) { __atomic_store_n(&http->busy, 0, __ATOMIC_RELEASE); }

bool TakeBusy(AsyncHTTP *http) {
  int32_t expected = 0;
  return __atomic_compare_exchange_n(&http->busy, &expected, 1, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

// ---- Threads and events -------------------------------------------------------------

bool OnMainThread() { return Thread_GetCurrentId() == Thread_GetMainId(); }

bool OnQueueThread(AsyncHTTP *http) {
  if (http->event_queue == nullptr) return OnMainThread();
  return EventQueue_GetThreadId(http->event_queue) == Thread_GetCurrentId();
}

void PostToOwner(AsyncHTTP *http, EventFunction function) {
  EventQueue_Post(http->event_queue, http, nullptr, 0, function, kModule, __LINE__);
}

// Posts a step of the transfer that the load numbered `number` submitted.
void PostTransferStep(AsyncHTTP *http, int32_t number, EventFunction function) {
  EventQueue_Post(http->event_queue, http, &number, sizeof(number), function, kModule, __LINE__);
}

// False for a transfer of an earlier load whose outcome arrived after a new
// load began: the new load must not end on it.
bool IsCurrentTransfer(AsyncHTTP *http, int32_t number) {
  return number == __atomic_load_n(&http->load_number, __ATOMIC_ACQUIRE);
}

int32_t TransferNumber(const void *data) {
  int32_t number = 0;
  std::memcpy(&number, data, sizeof(number));
  return number;
}

// ---- Readers ------------------------------------------------------------------------

void ReleaseReaders(AsyncHTTP *http) {
  if (http->json != nullptr) Json_Release(&http->json);
  if (http->xml != nullptr) Xml_Release(&http->xml);
  if (http->yaml != nullptr) Yaml_Release(&http->yaml);
}

// Empties the document through the reader in use (or directly without one).
void ResetReader(AsyncHTTP *http) {
  if (http->json != nullptr) Json_Reset(http->json);
  if (http->xml != nullptr) Xml_Reset(http->xml);
  if (http->yaml != nullptr) Yaml_Reset(http->yaml);
  Dictionary_Clear(http->document);
}

int32_t TypeFromExtension(const char *url) {
  char name[1024] = {};
  if (!Url_GetFilename(url, name, sizeof(name))) return 0;
  const char *dot = std::strrchr(name, '.');
  if (dot == nullptr) return 0;
  const char *extension = dot + 1;
  if (String_EqualsIgnoreCase(extension, "json")) return ASYNCHTTP_TYPE_JSON;
  if (String_EqualsIgnoreCase(extension, "xml")) return ASYNCHTTP_TYPE_XML;
  if (String_EqualsIgnoreCase(extension, "yaml") || String_EqualsIgnoreCase(extension, "yml"))
    return ASYNCHTTP_TYPE_YAML;
  return 0;
}

int32_t TypeFromContentType(const char *content_type) {
  if (String_StartsWithIgnoreCase(content_type, "text/x-yaml") ||
      String_StartsWithIgnoreCase(content_type, "text/vnd.yaml"))
    return ASYNCHTTP_TYPE_YAML;
  if (String_StartsWithIgnoreCase(content_type, "application/json")) return ASYNCHTTP_TYPE_JSON;
  if (String_StartsWithIgnoreCase(content_type, "application/xml")) return ASYNCHTTP_TYPE_XML;
  return 0;
}

// ---- Reporting ------------------------------------------------------------------------

void Report(AsyncHTTP *http, int32_t phase, int32_t code, int32_t code_ex) {
  void *user = nullptr;
  void *function = nullptr;
  if (code != 0 && Callback_Get(&http->result_slot, &user, &function)) {
    double resume_time = http->resume_time;
    int32_t answer = reinterpret_cast<AsyncHTTPResultCallback>(function)(
        http, user, http->error_count, phase, code, code_ex, &resume_time);
    if (answer == ASYNCHTTP_RESULT_DONE) {
      http->done = true;
    } else {
      http->error_count++;
      http->resume_time = resume_time;
    }
    return;
  }
  if (http->error_count > 0) {
    http->error_count = 0;
    http->resume_time = Time_GetMonotonicSeconds();
  }
  http->done = true;
}

// Step 4 of ending a load: an error empties the document; busy is cleared
// and the recorded codes reported.
void LoadDone(AsyncHTTP *http) {
  int32_t code = LoadCode(http);
  int32_t code_ex = __atomic_load_n(&http->error_code_ex, __ATOMIC_ACQUIRE);
  if (code != 0) ResetReader(http);
  if (code != 0)
    AsyncHTTP_Log(http, LOG_DEBUG, "Load failed: %d (%s) [%d]", code, WebGet_GetErrorName(code),
                  code_ex);
  ClearBusy(http);
  Report(http, ASYNCHTTP_PHASE_LOAD, code, code_ex);
}

void LoadDoneEvent(void *context, void *data) {
  AsyncHTTP *http = static_cast<AsyncHTTP *>(context);
  if (IsCurrentTransfer(http, TransferNumber(data))) LoadDone(http);
}

// Ends a load with codes: the validate slot may turn a success into a failure.
void FinishLoad(AsyncHTTP *http, int32_t code, int32_t code_ex) {
  void *user = nullptr;
  void *function = nullptr;
  if (code == 0 && Callback_Get(&http->validate_slot, &user, &function))
    reinterpret_cast<AsyncHTTPValidateCallback>(function)(http, user, &code, &code_ex);
  if (!http->keep_request && http->request != nullptr) WebRequest_ResetForRetry(http->request);
  RecordError(http, code, code_ex);
  LoadDone(http);
}

// ---- Includes -------------------------------------------------------------------------

// Documents one tree of includes may fetch in all. Depth alone does not bound
// a tree: a document that includes itself under several query strings would
// branch at every level (cycles are caught only along one chain).
constexpr int32_t kMaxIncludeDocuments = 256;

void DestructChild(AsyncHTTP *child) {
  AsyncHTTP_Destruct(child);
  KVT_FREE(child);
}

// The scheme of a URL in lower case; "" when it has none.
std::string SchemeOf(const char *url) {
  char scheme[32] = {};
  if (!Url_GetProtocol(url, scheme, sizeof(scheme))) return "";
  for (char *c = scheme; *c != '\0'; c++)
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c + 32);
  return scheme;
}

// An include keeps its parent's scheme: a document from the network may not
// reach into local files, and one that came over TLS may not pull in text
// that did not; a plain HTTP document may move up to HTTPS.
bool IncludeSchemeAllowed(const std::string &parent, const std::string &child) {
  if (child.empty()) return false;
  if (parent == child) return true;
  return parent == "http" && child == "https";
}

// A URL already on the chain of fetches above (this one included) would
// include itself for ever.
bool OnIncludeChain(AsyncHTTP *http, const char *url) {
  for (AsyncHTTP *at = http; at != nullptr; at = at->include_parent)
    if (at->includes->url == url) return true;
  return false;
}

void IncludeChildOnValidate(AsyncHTTP *child, void *user, int32_t *code, int32_t *code_ex);
void TakeChildReaderError(AsyncHTTP *http, AsyncHTTP *child);
int32_t IncludeChildOnResult(AsyncHTTP *child, void *user, int32_t error_count, int32_t phase,
                             int32_t code, int32_t code_ex, double *resume_time);

// After the last child moved: the children's documents are merged in include
// order, so that later includes override earlier ones whatever order they
// arrived in, and the parent ends with its recorded codes.
void IncludesDone(void *context, void *) {
  AsyncHTTP *http = static_cast<AsyncHTTP *>(context);
  std::vector<AsyncHTTP *> children;
  {
    std::lock_guard<std::recursive_mutex> guard(http->includes->lock);
    if (!http->includes->pending.empty()) return;
    children = http->includes->finished;
  }
  if (LoadCode(http) == 0) {
    Dictionary *target = Dictionary_Unwrap(http->document);
    for (AsyncHTTP *child : children)
      Dictionary_Merge(target, Dictionary_Unwrap(child->document), DICTIONARY_MERGE_OVERWRITE);
  }
  FinishLoad(http, LoadCode(http), __atomic_load_n(&http->error_code_ex, __ATOMIC_ACQUIRE));
}

// Moves a child from the pending to the finished list (keeping include
// order there) and schedules the parent's end after the last one.
void MoveChild(AsyncHTTP *http, AsyncHTTP *child) {
  std::lock_guard<std::recursive_mutex> guard(http->includes->lock);
  auto &pending = http->includes->pending;
  auto it = std::find(pending.begin(), pending.end(), child);
  if (it == pending.end()) return; // stopped meanwhile
  pending.erase(it);
  http->includes->finished.push_back(child);
  std::sort(http->includes->finished.begin(), http->includes->finished.end(),
            [](AsyncHTTP *a, AsyncHTTP *b) { return a->include_index < b->include_index; });
  // Posted rather than called: the child is still inside its own end.
  if (pending.empty()) PostToOwner(http, IncludesDone);
}

void IncludeChildOnValidate(AsyncHTTP *child, void *user, int32_t *code, int32_t *code_ex) {
  AsyncHTTP *http = ASYNCHTTP_CHECK(static_cast<AsyncHTTP *>(user));
  if (*code != 0) {
    RecordError(http, *code, *code_ex);
    TakeChildReaderError(http, child);
  }
  MoveChild(http, child);
}

int32_t IncludeChildOnResult(AsyncHTTP *child, void *user, int32_t, int32_t, int32_t code,
                             int32_t code_ex, double *) {
  AsyncHTTP *http = ASYNCHTTP_CHECK(static_cast<AsyncHTTP *>(user));
  RecordError(http, code, code_ex);
  TakeChildReaderError(http, child);
  MoveChild(http, child);
  return 3;
}

// The "include" entry of a YAML document: a string or a list of strings,
// each loaded as a child fetch and merged in. A refused include ends the
// load with 963 before anything is fetched.
void HandleIncludes(AsyncHTTP *http) {
  Dictionary *root = Dictionary_Unwrap(http->document);
  std::vector<std::string> names;
  DictionaryItem *item = nullptr;
  if (Dictionary_FindItem(root, "include", nullptr, &item)) {
    const char *text = nullptr;
    Dictionary *list = nullptr;
    if (Dictionary_ItemIsKind(root, item, DICTIONARY_KIND_STRING) &&
        Dictionary_ItemGetString(root, item, &text) && text != nullptr) {
      names.emplace_back(text);
    } else if (Dictionary_ItemIsKind(root, item, DICTIONARY_KIND_LIST) &&
               Dictionary_ItemGetChild(root, item, &list) && list != nullptr) {
      // Walked item by item; past the tree's limit the rest is not read.
      DictionaryItem *element = nullptr;
      Dictionary_GetFirstItem(list, &element);
      while (element != nullptr && names.size() <= kMaxIncludeDocuments) {
        if (Dictionary_ItemIsKind(list, element, DICTIONARY_KIND_STRING) &&
            Dictionary_ItemGetString(list, element, &text) && text != nullptr)
          names.emplace_back(text);
        DictionaryItem *next = nullptr;
        if (!Dictionary_ItemGetNext(list, element, &next)) next = nullptr;
        element = next;
      }
    }
    Dictionary_RemoveItem(root, &item);
  }
  {
    // Children of an earlier load of this object are over.
    std::vector<AsyncHTTP *> old;
    {
      std::lock_guard<std::recursive_mutex> guard(http->includes->lock);
      old.swap(http->includes->finished);
    }
    for (AsyncHTTP *child : old) DestructChild(child);
  }
  if (names.empty()) {
    FinishLoad(http, LoadCode(http), __atomic_load_n(&http->error_code_ex, __ATOMIC_ACQUIRE));
    return;
  }
  AsyncHTTP *top = http;
  while (top->include_parent != nullptr) top = top->include_parent;
  top->includes->include_total += static_cast<int32_t>(names.size());
  if (top->includes->include_total > kMaxIncludeDocuments) {
    AsyncHTTP_Log(http, LOG_ERROR, "More than %d included documents", kMaxIncludeDocuments);
    FinishLoad(http, WEBGET_ERROR_VALIDATION, 0);
    return;
  }
  // Every include is checked before any is fetched.
  std::vector<std::string> urls;
  std::string scheme = SchemeOf(http->includes->url.c_str());
  for (const std::string &name : names) {
    std::vector<char> joined(ASYNCHTTP_URL_SIZE);
    const char *why = nullptr;
    if (!Url_Join(http->includes->url.c_str(), name.c_str(), joined.data(), ASYNCHTTP_URL_SIZE))
      why = "cannot be resolved";
    else if (!IncludeSchemeAllowed(scheme, SchemeOf(joined.data())))
      why = "changes the scheme";
    else if (http->include_depth >= ASYNCHTTP_MAX_INCLUDE_DEPTH)
      why = "is nested too deep";
    else if (OnIncludeChain(http, joined.data()))
      why = "includes itself";
    if (why != nullptr) {
      AsyncHTTP_Log(http, LOG_ERROR, "Include \"%s\" %s", name.c_str(), why);
      FinishLoad(http, WEBGET_ERROR_VALIDATION, 0);
      return;
    }
    urls.emplace_back(joined.data());
  }
  std::vector<AsyncHTTP *> children;
  {
    std::lock_guard<std::recursive_mutex> guard(http->includes->lock);
    for (size_t i = 0; i < urls.size(); i++) {
      AsyncHTTP *child = static_cast<AsyncHTTP *>(KVT_ALLOC(sizeof(AsyncHTTP), 0));
      AsyncHTTP_Construct(child);
      AsyncHTTP_SetType(child, http->type);
      child->cache_store = http->cache_store;
      child->event_queue = http->event_queue;
      child->include_parent = http;
      child->include_depth = http->include_depth + 1;
      child->include_index = static_cast<int32_t>(i); // merge order
      MeterRW_SetParent(child->meter, http->meter);
      child->sink = http->sink;
      child->info.output = http->info.output;
      child->info.output_context = http->info.output_context;
      Callback_Set(&child->validate_slot, false, http,
                   reinterpret_cast<void *>(IncludeChildOnValidate));
      Callback_Set(&child->result_slot, false, http,
                   reinterpret_cast<void *>(IncludeChildOnResult));
      http->includes->pending.push_back(child);
      children.push_back(child);
    }
  }
  for (size_t i = 0; i < children.size(); i++) {
    AsyncHTTP *child = children[i];
    AsyncHTTP_Log(http, LOG_DEBUG, "Include %s", urls[i].c_str());
    if (!AsyncHTTP_Load(child, urls[i].c_str(), http->signature_required)) {
      RecordError(http, WEBGET_ERROR_VALIDATION, 0);
      MoveChild(http, child);
    }
  }
}

// ---- The document step ---------------------------------------------------------------

bool BodyOf(AsyncHTTP *http, const uint8_t **data, int64_t *length) {
  *data = nullptr;
  *length = 0;
  if (http->request == nullptr) return false;
  if (!WebRequest_GetBody(http->request, data, length)) return false;
  if (*data == nullptr) *length = 0;
  return true;
}

// Ends the hash and compares its digest with the expected text, case ignored.
bool FinalDigestMatches(AsyncHTTP *http, Hash *hash) {
  char hex[2 * HASH_MAXSIZE + 1] = {};
  return Hash_FinalHex(hash, hex, sizeof(hex)) && String_EqualsIgnoreCase(hex, http->digest);
}

// The digest of the body compared with the expected text.
bool DigestMatches(AsyncHTTP *http, const uint8_t *data, int64_t length) {
  Hash *hash = Hash_Create();
  Hash_SetInterface(hash, http->hash);
  for (int64_t at = 0; at < length;) {
    int32_t step = static_cast<int32_t>(std::min<int64_t>(length - at, 1 << 30));
    Hash_Update(hash, data + at, step, nullptr);
    at += step;
  }
  bool matches = FinalDigestMatches(http, hash);
  Hash_Release(&hash);
  return matches;
}

bool SignatureMandatory(AsyncHTTP *http) {
  return http->signature_required && (http->hash == nullptr || http->digest[0] == '\0');
}

// Keeps the first reader failure of the load.
void KeepReaderError(AsyncHTTP *http, const AsyncHTTPReaderError &error) {
  std::lock_guard<std::recursive_mutex> guard(http->includes->lock);
  if (http->includes->has_reader_error) return;
  http->includes->reader_error = error;
  http->includes->has_reader_error = true;
}

// Where the reader in use stopped, from the reader itself: YAML keeps its
// message and position, JSON its position, XML only its error.
void NoteReaderError(AsyncHTTP *http) {
  AsyncHTTPReaderError error;
  error.url = http->includes->url;
  if (http->type == ASYNCHTTP_TYPE_JSON && http->json != nullptr) {
    int32_t code = Json_GetError(http->json);
    error.reason = Json_GetErrorName(code);
    int32_t line = 0, column = 0;
    int64_t consumed = 0;
    // A signature refused is no place in the text.
    if (code != JSON_ERROR_DECODE_SIGNATURE && code != JSON_ERROR_AUTHENTICATE &&
        Json_GetPosition(http->json, &line, &column, &consumed)) {
      error.line = line + 1;
      error.column = column + 1;
    }
  } else if (http->type == ASYNCHTTP_TYPE_YAML && http->yaml != nullptr) {
    const char *text = Yaml_GetErrorText(http->yaml, &error.line, &error.column);
    error.reason = text[0] != '\0' ? text : "YAML error " + std::to_string(Yaml_GetError(http->yaml));
  } else if (http->type == ASYNCHTTP_TYPE_XML && http->xml != nullptr) {
    error.reason = Xml_GetErrorName(Xml_GetError(http->xml));
  } else {
    return;
  }
  KeepReaderError(http, error);
}

// A child's reader failure is the parent's.
void TakeChildReaderError(AsyncHTTP *http, AsyncHTTP *child) {
  AsyncHTTPReaderError error;
  if (AsyncHTTP_GetReaderError(child, &error)) KeepReaderError(http, error);
}

// Reads the body as a compact JWS against the store; false with the JSON
// object's error set when it is not one or its signature is refused.
bool ReadSignedJson(AsyncHTTP *http, const uint8_t *data, int32_t length, bool verify) {
  return Jws_ReadJson(http->json, nullptr, http->cert_store, reinterpret_cast<const char *>(data),
                      length, verify);
}

void ReadJson(AsyncHTTP *http, const uint8_t *data, int32_t length) {
  bool mandatory = SignatureMandatory(http);
  if (http->cert_store != nullptr && ReadSignedJson(http, data, length, mandatory)) {
    FinishLoad(http, 0, 0);
    return;
  }
  int32_t json_error = http->cert_store != nullptr ? Json_GetError(http->json) : 0;
  if (mandatory || json_error == JSON_ERROR_AUTHENTICATE) {
    if (json_error == 0) json_error = JSON_ERROR_DECODE_SIGNATURE;
    AsyncHTTP_Log(http, LOG_ERROR, "Signature required: %s", Json_GetErrorName(json_error));
    FinishLoad(http, WEBGET_ERROR_JSON, json_error);
    return;
  }
  if (!Json_ReadBuffer(http->json, data, length)) {
    NoteReaderError(http);
    FinishLoad(http, WEBGET_ERROR_JSON, Json_GetError(http->json));
    return;
  }
  FinishLoad(http, 0, 0);
}

// ---- Reading a JSON body as it arrives ---------------------------------------------------

// A JSON body whose nodes go to a node callback is read as its bytes arrive,
// so that a large document is never held whole. Not when the bytes must be
// seen whole first: a signed document is checked before any node is
// trusted, and a cache stores the whole answer anyway.
bool FeedsAsItArrives(AsyncHTTP *http) {
  return http->type == ASYNCHTTP_TYPE_JSON && http->json != nullptr &&
         http->json->callback_fn != nullptr && http->cert_store == nullptr &&
         !SignatureMandatory(http) && http->cache_store == nullptr;
}

// The process's spool folder: private to this user (0700, no link), on disk
// in the temp folder rather than in the runtime folder, which is often
// memory-backed.
std::string SpoolFolder() {
  char temp[1024] = {};
  if (!Platform_GetTempPath(temp, sizeof(temp))) return "";
  std::string folder = temp;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  // The system's id, not the core's copy: a process that never started the
  // core would otherwise share folder 0 with every other such process.
  folder += "kvthost-spool-" + std::to_string(Platform_GetProcessId()) + "/";
  if (!Platform_EnsurePrivateDirectory(folder.c_str())) return "";
  // A folder of our process id left before our first spool is a dead
  // process's (ids come round again): its spools go once it proved ours.
  static std::once_flag swept;
  bool fresh = true;
  std::call_once(swept, [&] {
    File_ErasePath(folder.c_str(), 1, nullptr);
    fresh = Platform_EnsurePrivateDirectory(folder.c_str());
  });
  return fresh ? folder : "";
}

void CloseSpool(AsyncHTTPIncludes *state) {
  if (state->spool != nullptr) File_Delete(&state->spool);
  if (!state->spool_path.empty()) {
    File_EraseFile(state->spool_path.c_str(), 1, nullptr);
    // The folder goes with its last spool.
    char folder[1024] = {};
    if (Path_GetDirectory(state->spool_path.c_str(), folder, sizeof(folder)))
      File_RemoveEmptyDirectory(folder, nullptr);
  }
  state->spool_path.clear();
  state->spool_failed = false;
}

// A fresh spool file; a failure only spoils a later save.
void OpenSpool(AsyncHTTP *http) {
  static std::atomic<uint32_t> sequence{0};
  AsyncHTTPIncludes *state = http->includes;
  state->spool_failed = true;
  std::string folder = SpoolFolder();
  if (folder.empty()) {
    AsyncHTTP_Log(http, LOG_ERROR, "No private folder for the body spool");
    return;
  }
  std::string path = folder + "body-" + std::to_string(sequence.fetch_add(1));
  state->spool = File_Create();
  File_SetRetries(state->spool, 1);
  state->spool_path = path;
  if (!File_Open(state->spool, path.c_str(),
                 FILE_MODE_READ | FILE_MODE_WRITE | FILE_MODE_TRUNCATE | FILE_MODE_NO_FOLLOW)) {
    AsyncHTTP_Log(http, LOG_ERROR, "Unable to open the body spool %s", path.c_str());
    return;
  }
  state->spool_failed = false;
}

// Starts (or, for a new response of the same transfer, restarts) the read.
// Called with the feed lock held.
void BeginFeed(AsyncHTTP *http) {
  AsyncHTTPIncludes *state = http->includes;
  Json_Reset(http->json);
  state->feeding = true;
  state->mark_read = false;
  state->fed = 0;
  state->head.clear();
  if (state->digest != nullptr) Hash_Release(&state->digest);
  if (http->hash != nullptr && http->digest[0] != '\0') {
    state->digest = Hash_Create();
    Hash_SetInterface(state->digest, http->hash);
  }
  if (state->view == nullptr) state->view = StreamView_Create();
  CloseSpool(state);
  if (http->keep_request) OpenSpool(http);
}

void FeedReader(AsyncHTTP *http, const uint8_t *data, int64_t length) {
  JSON *json = http->json;
  Stream *stream = StreamView_GetStream(http->includes->view);
  while (length > 0 && Json_GetError(json) == 0 && !json->complete) {
    int32_t step = static_cast<int32_t>(std::min<int64_t>(length, 1 << 30));
    StreamView_SetBuffer(http->includes->view, const_cast<uint8_t *>(data), step, step);
    int32_t consumed = 0;
    Json_ReadStreamPart(json, stream, &consumed);
    data += step;
    length -= step;
  }
  StreamView_SetBuffer(http->includes->view, nullptr, 0, 0);
}

// The first bytes wait until the byte order mark can be judged; at_end
// judges what there is.
void FeedHead(AsyncHTTP *http, bool at_end) {
  AsyncHTTPIncludes *state = http->includes;
  if (state->mark_read || (state->head.size() < 3 && !at_end)) return;
  state->mark_read = true;
  const uint8_t *head = reinterpret_cast<const uint8_t *>(state->head.data());
  int32_t length = static_cast<int32_t>(state->head.size());
  int32_t skip = 0;
  if (Json_ReadMark(http->json, head, length, &skip)) FeedReader(http, head + skip, length - skip);
  state->head.clear();
}

// Called with the feed lock held. The whole body is always taken (and
// digested), also after the reader stopped, so that the load ends as a
// whole-body read would: digest first, then the document.
void FeedBody(AsyncHTTP *http, const uint8_t *data, int64_t length) {
  AsyncHTTPIncludes *state = http->includes;
  state->fed += length;
  if (state->digest != nullptr) Hash_Update(state->digest, data, static_cast<int32_t>(length), nullptr);
  if (state->spool != nullptr && !state->spool_failed) {
    int32_t written = 0;
    if (!File_Write(state->spool, data, static_cast<int32_t>(length), &written))
      state->spool_failed = true;
  }
  if (!state->mark_read) {
    size_t take = std::min<size_t>(static_cast<size_t>(length), 3 - state->head.size());
    state->head.append(reinterpret_cast<const char *>(data), take);
    data += take;
    length -= static_cast<int64_t>(take);
    FeedHead(http, false);
  }
  if (state->mark_read) FeedReader(http, data, length);
}

bool OnBodyData(WebRequest *, void *user, const void *data, uint32_t length, int32_t *consumed) {
  AsyncHTTP *http = ASYNCHTTP_CHECK(static_cast<AsyncHTTP *>(user));
  *consumed = static_cast<int32_t>(length);
  std::lock_guard<std::mutex> guard(http->includes->feed_lock);
  // A stopped load's transfer may run on: its bytes are dropped unread.
  if (http->includes->feeding) FeedBody(http, static_cast<const uint8_t *>(data), length);
  return true;
}

// The document step of a fed body: the digest of what arrived, then the end
// of the document, in the order a whole-body read checks them.
void EndFeed(AsyncHTTP *http) {
  AsyncHTTPIncludes *state = http->includes;
  bool digest_ok = true;
  int32_t json_error = 0;
  {
    std::lock_guard<std::mutex> guard(state->feed_lock);
    state->feeding = false;
    FeedHead(http, true);
    if (state->digest != nullptr) {
      digest_ok = FinalDigestMatches(http, state->digest);
      Hash_Release(&state->digest);
    }
    if (state->spool != nullptr && !File_Flush(state->spool)) state->spool_failed = true;
    if (state->fed == 0)
      Json_ReadBuffer(http->json, "", 0); // an empty body fails as it always did
    else if (Json_GetError(http->json) == 0)
      Json_ReadStreamEnd(http->json);
    json_error = Json_GetError(http->json);
  }
  if (!digest_ok) {
    AsyncHTTP_Log(http, LOG_ERROR, "Digest verification failed");
    FinishLoad(http, WEBGET_ERROR_HASH_FAILURE, 0);
    return;
  }
  if (http->hash != nullptr && http->digest[0] != '\0')
    AsyncHTTP_Log(http, LOG_DEBUG, "Digest verification successful");
  if (json_error != 0) {
    NoteReaderError(http);
    FinishLoad(http, WEBGET_ERROR_JSON, json_error);
  } else
    FinishLoad(http, 0, 0);
}

bool IsFeeding(AsyncHTTP *http) {
  std::lock_guard<std::mutex> guard(http->includes->feed_lock);
  return http->includes->feeding;
}

void StopFeeding(AsyncHTTP *http) {
  std::lock_guard<std::mutex> guard(http->includes->feed_lock);
  http->includes->feeding = false;
}

void DocumentStep(void *context, void *transfer) {
  AsyncHTTP *http = static_cast<AsyncHTTP *>(context);
  if (!IsCurrentTransfer(http, TransferNumber(transfer))) return;
  if (IsFeeding(http)) {
    EndFeed(http);
    return;
  }
  const uint8_t *data = nullptr;
  int64_t length = 0;
  BodyOf(http, &data, &length);
  if (http->hash != nullptr && http->digest[0] != '\0') {
    if (!DigestMatches(http, data, length)) {
      AsyncHTTP_Log(http, LOG_ERROR, "Digest verification failed");
      FinishLoad(http, WEBGET_ERROR_HASH_FAILURE, 0);
      return;
    }
    AsyncHTTP_Log(http, LOG_DEBUG, "Digest verification successful");
  }
  if (http->type == ASYNCHTTP_TYPE_AUTO) {
    int32_t type = TypeFromContentType(http->includes->content_type);
    if (type == 0) {
      FinishLoad(http, 0, 0); // not a document: the body alone is the result
      return;
    }
    AsyncHTTP_SetType(http, type);
  }
  if (length > INT32_MAX) {
    FinishLoad(http, WEBGET_ERROR_SIZE_LIMIT, 0);
    return;
  }
  int32_t size = static_cast<int32_t>(length);
  if (http->type == ASYNCHTTP_TYPE_JSON) {
    ReadJson(http, data, size);
    return;
  }
  // XML and YAML carry no signature: when one is required only a digest
  // stands in for it.
  if (SignatureMandatory(http)) {
    AsyncHTTP_Log(http, LOG_ERROR, "Signature required for a document that cannot carry one");
    FinishLoad(http, WEBGET_ERROR_JSON, JSON_ERROR_DECODE_SIGNATURE);
    return;
  }
  if (http->type == ASYNCHTTP_TYPE_XML) {
    if (!Xml_ReadBuffer(http->xml, data, size)) {
      NoteReaderError(http);
      FinishLoad(http, WEBGET_ERROR_XML, Xml_GetError(http->xml));
    } else
      FinishLoad(http, 0, 0);
    return;
  }
  if (!Yaml_ReadBuffer(http->yaml, data, size)) {
    NoteReaderError(http);
    FinishLoad(http, WEBGET_ERROR_YAML, Yaml_GetError(http->yaml));
    return;
  }
  HandleIncludes(http);
}

// ---- The request's callbacks ------------------------------------------------------------

bool OnResponse(WebRequest *request, void *user, int32_t status) {
  AsyncHTTP *http = ASYNCHTTP_CHECK(static_cast<AsyncHTTP *>(user));
  const char *type = WebRequest_GetContentType(request);
  std::string found = type != nullptr ? type : "";
  if (found.empty()) {
    auto header = WebRequest_FindResponseHeader(request, "Content-Type");
    if (header) found.assign(header->data(), header->size());
  }
  String_Copy(http->includes->content_type, found.c_str(), ASYNCHTTP_CONTENT_TYPE_SIZE);
  if (status >= 200 && status <= 299) {
    // A later answer of the same transfer (after a redirect or a retry)
    // starts the document again.
    std::lock_guard<std::mutex> guard(http->includes->feed_lock);
    if (http->includes->feeding && http->includes->fed > 0) BeginFeed(http);
  }
  bool goes_on = (status >= 200 && status <= 399) || status == 401 || status == 407;
  if (!goes_on) WebRequest_SetError(request, status, 0);
  return true;
}

bool OnComplete(WebRequest *request, void *user) {
  AsyncHTTP *http = ASYNCHTTP_CHECK(static_cast<AsyncHTTP *>(user));
  int32_t code = 0;
  int32_t code_ex = 0;
  WebRequest_GetErrorCodes(request, &code, &code_ex);
  if (code == 0) {
    int32_t status = WebRequest_GetStatus(request);
    // A file:// transfer has no status of its own.
    if (status == 0 && request->is_file_url) status = 200;
    if (status != 200) {
      code = status;
      code_ex = 0;
    }
  }
  if (code == 0) {
    PostTransferStep(http, http->request_number, DocumentStep);
    return true;
  }
  if (!IsCurrentTransfer(http, http->request_number)) return true;
  RecordError(http, code, code_ex);
  if (OnQueueThread(http))
    LoadDone(http);
  else
    PostTransferStep(http, http->request_number, LoadDoneEvent);
  return true;
}

// ---- Starting the request (main thread) ---------------------------------------------------

void StartRequest(AsyncHTTP *http) {
  if (http->request != nullptr) {
    http->request->Cancel();
    WebRequest_Reset(http->request, true);
  } else {
    std::unique_ptr<WebRequest> made;
    (*WebRequest_GetFactory())(&made, "asyncHttp", &http->log);
    http->request = made.release();
    WebRequest_SetResponseCallback(http->request, http, OnResponse);
    WebRequest_SetCompletionCallback(http->request, http, OnComplete);
    if (http->request->network_meter != nullptr)
      MeterRW_SetParent(http->request->network_meter, http->meter);
  }
  WebRequest *request = http->request;
  http->request_number = __atomic_load_n(&http->load_number, __ATOMIC_ACQUIRE);
  {
    std::lock_guard<std::mutex> guard(http->includes->feed_lock);
    if (FeedsAsItArrives(http)) {
      BeginFeed(http);
      WebRequest_SetDataCallback(request, http, OnBodyData);
    } else {
      http->includes->feeding = false;
      CloseSpool(http->includes);
      WebRequest_SetDataCallback(request, nullptr, nullptr);
    }
  }
  request->size_limit = http->size_limit;
  WebRequest_SetUrl(request, http->includes->url.c_str());
  request->cache_store = http->cache_store;
  request->report_errors = http->report_error;
  void *user = nullptr;
  void *function = nullptr;
  if (Callback_Get(&http->request_slot, &user, &function))
    reinterpret_cast<AsyncHTTPRequestCallback>(function)(http, user, request);
  AsyncHTTP_Log(http, LOG_DEBUG, "Load %s", request->url.c_str());
  if (!request->Submit()) FinishLoad(http, WEBGET_ERROR_VALIDATION, 0);
}

void StartRequestEvent(void *context, void *) { StartRequest(static_cast<AsyncHTTP *>(context)); }

// A request dropped by another thread is deleted on the main thread, which
// owns the pool.
void DeleteRequestEvent(void *, void *data) {
  WebRequest *request = nullptr;
  std::memcpy(&request, data, sizeof(request));
  request->Cancel();
  delete request;
}

// ---- Saving ----------------------------------------------------------------------------

void EndSave(AsyncHTTP *http) {
  AsyncFile_Close(http->file);
  std::vector<uint8_t>().swap(http->includes->body);
  int32_t code = LoadCode(http);
  int32_t code_ex = __atomic_load_n(&http->error_code_ex, __ATOMIC_ACQUIRE);
  if (code == 0) http->saved = true;
  ClearBusy(http);
  Report(http, ASYNCHTTP_PHASE_SAVE, code, code_ex);
}

void EndSaveEvent(void *context, void *) { EndSave(static_cast<AsyncHTTP *>(context)); }

void FailSave(AsyncHTTP *http, int32_t code, int32_t code_ex) {
  StoreCodes(http, code, code_ex);
  EndSave(http);
}

void OnSaveWritten(AsyncFile *, void *user, int64_t, void *, uint32_t, int32_t error) {
  AsyncHTTP *http = static_cast<AsyncHTTP *>(user);
  if (error != 0) RecordError(http, WEBGET_ERROR_OS, error);
  PostToOwner(http, EndSaveEvent);
}

// The bytes of a body that was read as it arrived, from its spool into the
// body buffer; 0 or the failure's code.
int32_t ReadSpool(AsyncHTTP *http) {
  AsyncHTTPIncludes *state = http->includes;
  int64_t length = 0;
  if (state->spool_failed || state->spool == nullptr || !File_GetLength(state->spool, &length))
    return WEBGET_ERROR_OS;
  if ((http->size_limit > 0 && length > http->size_limit) || length > INT32_MAX)
    return WEBGET_ERROR_SIZE_LIMIT;
  if (length == 0) return WEBGET_ERROR_UNDERFLOW;
  std::vector<uint8_t> &body = state->body;
  body.resize(static_cast<size_t>(length));
  int32_t got = 0;
  if (!File_Seek(state->spool, 0, 0) ||
      !File_Read(state->spool, body.data(), static_cast<int32_t>(length), &got) || got != length) {
    body.clear();
    return WEBGET_ERROR_OS;
  }
  return 0;
}

// The document as its reader prints it into the body buffer; 0, or the code
// and reader error of the failure.
int32_t PrintDocument(AsyncHTTP *http, int32_t *code_ex) {
  int32_t length = 0;
  int32_t written = 0;
  std::vector<uint8_t> &body = http->includes->body;
  bool sized = false;
  if (http->json != nullptr) sized = Json_GetWriteLength(http->json, &length);
  if (http->xml != nullptr) sized = Xml_GetWriteLength(http->xml, &length);
  if (http->yaml != nullptr) sized = Yaml_GetWriteLength(http->yaml, &length);
  if (!sized) length = 0;
  if (http->size_limit > 0 && length > http->size_limit) return WEBGET_ERROR_SIZE_LIMIT;
  if (length <= 0) return WEBGET_ERROR_UNDERFLOW;
  body.resize(static_cast<size_t>(length));
  if (http->json != nullptr && !Json_WriteBuffer(http->json, body.data(), length, &written)) {
    *code_ex = Json_GetError(http->json);
    return WEBGET_ERROR_JSON;
  }
  if (http->xml != nullptr && !Xml_WriteBuffer(http->xml, body.data(), length, &written)) {
    *code_ex = Xml_GetError(http->xml);
    return WEBGET_ERROR_XML;
  }
  if (http->yaml != nullptr && !Yaml_WriteBuffer(http->yaml, body.data(), length, &written)) {
    *code_ex = Yaml_GetError(http->yaml);
    return WEBGET_ERROR_YAML;
  }
  body.resize(static_cast<size_t>(written));
  return body.empty() ? WEBGET_ERROR_UNDERFLOW : 0;
}

} // namespace

// ---- Construction and configuration -------------------------------------------------------

bool AsyncHTTP_Construct(AsyncHTTP *http) {
  KVT_CHECK_POINTER(http);
  std::memset(static_cast<void *>(http), 0, sizeof(*http));
  Class_InitLogHeader(&http->log, "AsyncHTTP", nullptr);
  http->class_id = ASYNCHTTP_CLASS_ID;
  http->info.object = &http->log;
  http->info.class_name = "AsyncHTTP";
  http->info.log_level = -1;
  http->info.output = AsyncHTTP_LogSink;
  http->sink = {nullptr, AsyncHTTP_LogSink};
  http->document = Dictionary_Create();
  http->file = AsyncFile_Create();
  AsyncFile_SetOpenAttempts(http->file, 1);
  http->meter = MeterRW_Create();
  MeterRW_SetParent(AsyncFile_GetMeterRW(http->file), http->meter);
  http->includes = new AsyncHTTPIncludes;
  http->resume_time = Time_GetMonotonicSeconds();
  http->error_code = WEBGET_ERROR_REQUEST_INCOMPLETE;
  http->report_error = true;
  AsyncHTTP_SetType(http, ASYNCHTTP_TYPE_JSON);
  return true;
}

bool AsyncHTTP_Destruct(AsyncHTTP *http) {
  ASYNCHTTP_CHECK(http);
  AsyncHTTP_Stop(http, true);
  AsyncHTTP_SetCertStore(http, nullptr);
  std::vector<AsyncHTTP *> children;
  {
    std::lock_guard<std::recursive_mutex> guard(http->includes->lock);
    children.swap(http->includes->finished);
    children.insert(children.end(), http->includes->pending.begin(),
                    http->includes->pending.end());
    http->includes->pending.clear();
  }
  for (AsyncHTTP *child : children) DestructChild(child);
  if (http->includes->digest != nullptr) Hash_Release(&http->includes->digest);
  if (http->includes->view != nullptr) StreamView_Release(&http->includes->view);
  delete http->includes;
  http->includes = nullptr;
  MeterRW_SetParent(AsyncFile_GetMeterRW(http->file), nullptr);
  AsyncFile_Release(&http->file);
  MeterRW_Release(&http->meter);
  ReleaseReaders(http);
  Dictionary_Release(&http->document);
  http->class_id = 0;
  return true;
}

bool AsyncHTTP_Stop(AsyncHTTP *http, bool destroy) {
  ASYNCHTTP_CHECK(http);
  // A transfer left running must not feed the reader any more.
  StopFeeding(http);
  std::vector<AsyncHTTP *> children;
  {
    std::lock_guard<std::recursive_mutex> guard(http->includes->lock);
    children.swap(http->includes->finished);
    children.insert(children.end(), http->includes->pending.begin(),
                    http->includes->pending.end());
    http->includes->pending.clear();
  }
  // A write in flight reports to this object: it ends before anything goes.
  while (AsyncFile_HasPendingWrites(http->file))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EventQueue_Cancel(nullptr, http);
  if (http->event_queue != nullptr) EventQueue_Cancel(http->event_queue, http);
  for (AsyncHTTP *child : children) DestructChild(child);
  AsyncFile_Close(http->file);
  if (destroy && http->request != nullptr) {
    WebRequest *request = http->request;
    http->request = nullptr;
    Callback_Clear(&request->response_callback);
    Callback_Clear(&request->completion_callback);
    Callback_Clear(&request->data_callback);
    if (OnMainThread()) {
      request->Cancel();
      delete request;
    } else {
      EventQueue_Post(nullptr, request, &request, sizeof(request), DeleteRequestEvent, kModule,
                      __LINE__);
    }
  }
  if (destroy) {
    {
      std::lock_guard<std::mutex> guard(http->includes->feed_lock);
      CloseSpool(http->includes);
    }
    ResetReader(http);
    http->hash = nullptr;
    http->digest[0] = '\0';
  }
  ClearBusy(http);
  http->done = false;
  http->saved = false;
  StoreCodes(http, WEBGET_ERROR_REQUEST_INCOMPLETE, 0);
  std::vector<uint8_t>().swap(http->includes->body);
  return true;
}

bool AsyncHTTP_SetType(AsyncHTTP *http, int32_t type) {
  ASYNCHTTP_CHECK(http);
  if (type != http->type) ReleaseReaders(http);
  switch (type) {
  case ASYNCHTTP_TYPE_JSON:
    if (http->json == nullptr) {
      http->json = Json_Create();
      Json_SetDictionary(http->json, http->document);
    }
    Json_Reset(http->json);
    break;
  case ASYNCHTTP_TYPE_XML:
    if (http->xml == nullptr) {
      http->xml = Xml_Create();
      Xml_SetDictionary(http->xml, http->document);
    }
    Xml_Reset(http->xml);
    break;
  case ASYNCHTTP_TYPE_YAML:
    if (http->yaml == nullptr) {
      http->yaml = Yaml_Create();
      Yaml_SetDictionary(http->yaml, http->document);
    }
    Yaml_Reset(http->yaml);
    break;
  default:
    break;
  }
  http->type = type;
  return true;
}

bool AsyncHTTP_SetCertStore(AsyncHTTP *http, CertStore *store) {
  ASYNCHTTP_CHECK(http);
  if (http->cert_store != nullptr) CertStore_Release(&http->cert_store);
  http->cert_store = store != nullptr ? CertStore_AddRef(store) : nullptr;
  return true;
}

bool AsyncHTTP_SetDigest(AsyncHTTP *http, const char *hex) {
  ASYNCHTTP_CHECK(http);
  if (hex == nullptr || hex[0] == '\0') {
    http->digest[0] = '\0';
    http->hash = nullptr;
    return true;
  }
  size_t length = std::strlen(hex);
  const HashInterface *hash = length % 2 == 0 && length / 2 <= HASH_MAXSIZE
                                  ? Hash_GetInterfaceByDigestSize(static_cast<int32_t>(length / 2))
                                  : nullptr;
  http->hash = hash;
  if (hash == nullptr) {
    http->digest[0] = '\0';
    return false;
  }
  String_Copy(http->digest, hex, ASYNCHTTP_DIGEST_SIZE);
  for (char *c = http->digest; *c != '\0'; c++)
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c + 32);
  return true;
}

bool AsyncHTTP_SetHashAlgorithm(AsyncHTTP *http, const char *name) {
  ASYNCHTTP_CHECK(http);
  http->hash = name != nullptr ? Hash_GetInterfaceByName(name) : nullptr;
  return name == nullptr || http->hash != nullptr;
}

bool AsyncHTTP_SetSizeLimit(AsyncHTTP *http, int32_t bytes) {
  ASYNCHTTP_CHECK(http);
  http->size_limit = std::max(bytes, 0);
  return true;
}

bool AsyncHTTP_SetReportError(AsyncHTTP *http, bool on) {
  ASYNCHTTP_CHECK(http);
  http->report_error = on;
  return true;
}

bool AsyncHTTP_SetKeepFailedRequest(AsyncHTTP *http, bool on) {
  ASYNCHTTP_CHECK(http);
  http->keep_request = on;
  return true;
}

bool AsyncHTTP_SetLogSink(AsyncHTTP *http, void *user, AsyncHTTPLogSinkFunction function) {
  ASYNCHTTP_CHECK(http);
  if (function == nullptr) {
    user = nullptr;
    function = AsyncHTTP_LogSink;
  }
  http->sink = {user, function};
  http->info.output_context = user;
  http->info.output = function;
  return true;
}

bool AsyncHTTP_SetResultCallback(AsyncHTTP *http, void *user, AsyncHTTPResultCallback function) {
  ASYNCHTTP_CHECK(http);
  return Callback_Set(&http->result_slot, false, user, reinterpret_cast<void *>(function));
}

bool AsyncHTTP_SetValidateCallback(AsyncHTTP *http, void *user,
                                   AsyncHTTPValidateCallback function) {
  ASYNCHTTP_CHECK(http);
  return Callback_Set(&http->validate_slot, false, user, reinterpret_cast<void *>(function));
}

bool AsyncHTTP_SetRequestCallback(AsyncHTTP *http, void *user, AsyncHTTPRequestCallback function) {
  ASYNCHTTP_CHECK(http);
  return Callback_Set(&http->request_slot, false, user, reinterpret_cast<void *>(function));
}

// ---- Work -------------------------------------------------------------------------------

bool AsyncHTTP_Load(AsyncHTTP *http, const char *url, bool signature_required) {
  ASYNCHTTP_CHECK(http);
  KVT_CHECK_POINTER(url);
  if (!TakeBusy(http)) return false;
  __atomic_add_fetch(&http->load_number, 1, __ATOMIC_ACQ_REL);
  Dictionary_Clear(http->document);
  int32_t type = http->type;
  if (type == ASYNCHTTP_TYPE_AUTO) {
    int32_t found = TypeFromExtension(url);
    if (found != 0) type = found;
  }
  AsyncHTTP_SetType(http, type);
  StoreCodes(http, 0, 0);
  http->signature_required = signature_required;
  http->includes->url = url;
  http->includes->content_type[0] = '\0';
  http->includes->include_total = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(http->includes->lock);
    http->includes->reader_error = AsyncHTTPReaderError();
    http->includes->has_reader_error = false;
  }
  if (OnMainThread())
    StartRequest(http);
  else
    EventQueue_Post(nullptr, http, nullptr, 0, StartRequestEvent, kModule, __LINE__);
  return true;
}

bool AsyncHTTP_SaveFile(AsyncHTTP *http, const char *path) {
  ASYNCHTTP_CHECK(http);
  if (!TakeBusy(http)) return false;
  if (path == nullptr || path[0] == '\0') {
    FailSave(http, 0, 0);
    return true;
  }
  std::vector<uint8_t> &body = http->includes->body;
  const uint8_t *data = nullptr;
  int64_t length = 0;
  if (BodyOf(http, &data, &length) && length > 0) {
    if ((http->size_limit > 0 && length > http->size_limit) || length > INT32_MAX) {
      FailSave(http, WEBGET_ERROR_SIZE_LIMIT, 0);
      return true;
    }
    body.assign(data, data + length);
  } else if (!http->includes->spool_path.empty() || http->includes->spool_failed) {
    int32_t code = ReadSpool(http);
    if (code != 0) {
      FailSave(http, code, 0);
      return true;
    }
  } else {
    int32_t code_ex = 0;
    int32_t code = PrintDocument(http, &code_ex);
    if (code != 0) {
      FailSave(http, code, code_ex);
      return true;
    }
  }
  if (!AsyncFile_Open(http->file, path, ASYNCFILE_WRITE | ASYNCFILE_TRUNCATE)) {
    FailSave(http, WEBGET_ERROR_OS, AsyncFile_GetLastError(http->file));
    return true;
  }
  StoreCodes(http, 0, 0);
  if (http->hash != nullptr)
    Hash_ComputeHex(http->hash, body.data(), static_cast<int32_t>(body.size()), http->digest,
                    ASYNCHTTP_DIGEST_SIZE);
  if (!AsyncFile_WriteAsync(http->file, 0, body.data(), static_cast<uint32_t>(body.size()), http,
                            OnSaveWritten))
    FailSave(http, WEBGET_ERROR_OS, AsyncFile_GetLastError(http->file));
  return true;
}

bool AsyncHTTP_Cancel(AsyncHTTP *http) { return AsyncHTTP_Stop(http, false); }

// ---- Queries ----------------------------------------------------------------------------

bool AsyncHTTP_IsBusy(AsyncHTTP *http) {
  ASYNCHTTP_CHECK(http);
  return __atomic_load_n(&http->busy, __ATOMIC_ACQUIRE) != 0;
}

bool AsyncHTTP_IsSuccess(AsyncHTTP *http) {
  ASYNCHTTP_CHECK(http);
  return !AsyncHTTP_IsBusy(http) && LoadCode(http) == 0 &&
         __atomic_load_n(&http->error_code_ex, __ATOMIC_ACQUIRE) == 0;
}

bool AsyncHTTP_GetReaderError(AsyncHTTP *http, AsyncHTTPReaderError *error) {
  ASYNCHTTP_CHECK(http);
  KVT_CHECK_POINTER(error);
  std::lock_guard<std::recursive_mutex> guard(http->includes->lock);
  if (!http->includes->has_reader_error) return false;
  *error = http->includes->reader_error;
  return true;
}

bool AsyncHTTP_GetError(AsyncHTTP *http, int32_t *code, int32_t *code_ex) {
  ASYNCHTTP_CHECK(http);
  if (code != nullptr) *code = LoadCode(http);
  if (code_ex != nullptr) *code_ex = __atomic_load_n(&http->error_code_ex, __ATOMIC_ACQUIRE);
  return true;
}

Dictionary *AsyncHTTP_GetDictionary(AsyncHTTP *http) { return ASYNCHTTP_CHECK(http)->document; }

MeterRW *AsyncHTTP_GetMeterRW(AsyncHTTP *http) { return ASYNCHTTP_CHECK(http)->meter; }

void *AsyncHTTP_GetReader(AsyncHTTP *http) {
  ASYNCHTTP_CHECK(http);
  switch (http->type) {
  case ASYNCHTTP_TYPE_JSON: return http->json;
  case ASYNCHTTP_TYPE_XML: return http->xml;
  case ASYNCHTTP_TYPE_YAML: return http->yaml;
  default: return nullptr;
  }
}

bool AsyncHTTP_GetBody(AsyncHTTP *http, const uint8_t **data, int64_t *length) {
  ASYNCHTTP_CHECK(http);
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(length);
  return BodyOf(http, data, length) && *length > 0;
}

bool AsyncHTTP_WriteState(AsyncHTTP *http, Dictionary *dict) {
  ASYNCHTTP_CHECK(http);
  KVT_CHECK_POINTER(dict);
  int32_t code = 0;
  int32_t code_ex = 0;
  AsyncHTTP_GetError(http, &code, &code_ex);
  Dictionary_SetInt64(dict, "errorCount", http->error_count);
  Dictionary_SetInt64(dict, "errorCode", code);
  Dictionary_SetInt64(dict, "errorCodeEx", code_ex);
  Dictionary_SetFloat64(dict, "resumeTime", http->resume_time);
  if (http->digest[0] != '\0') Dictionary_SetString(dict, "digest", http->digest);
  return true;
}

bool AsyncHTTP_IsLogLevel(AsyncHTTP *http, int level) {
  ASYNCHTTP_CHECK(http);
  return Class_InfoIsLogEnabled(&http->info, level);
}

void AsyncHTTP_Log(AsyncHTTP *http, int level, const char *format, ...) {
  ASYNCHTTP_CHECK(http);
  if (level > LOG_WARNING && !AsyncHTTP_IsLogLevel(http, level)) return;
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&http->info, 0, format, args);
  va_end(args);
}

void AsyncHTTP_LogSink(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}
