// The catalog (see the header).
#include "base/catalog.h"

#include <cstring>
#include <string>

#include "base/metafile.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "core/url.h"
#include "core/webcachestore.h"
#include "core/webget.h"

// Builds the URL of a catalog, loads the JSON document through an embedded AsyncHTTP and gives out
// its members. The delta flag must match the URL being loaded: Catalog_BuildUrl reports it,
// Catalog_SetDeltaCatalog stores it, and OnResult reads it when the load fails. OnValidate lets
// the owner's catalog callback work on the document before the required members are tested.
// OnResult stands between the AsyncHTTP and the owner's result callback and holds back only the
// missing delta catalog. As in the alias, the skip flag overrides the state of the load.
static const char kModule[] = "base/catalog";

namespace {

#define CHECK_CATALOG(catalog) KVT_CHECK_CLASS((catalog), CATALOG_CLASS_ID)

// The libcurl result CURLE_FILE_COULDNT_READ_FILE, the counterpart of a 404 for file URLs.
constexpr int32_t kCurlFileUnreadable = 37;

// Unwraps the document anew on each call and keeps no pointer, so the caller sees what the
// document holds now. Null when there is no document.
Dictionary *Document(Catalog *catalog) {
  Dictionary *document = AsyncHTTP_GetDictionary(&catalog->http);
  return document != nullptr ? Dictionary_Unwrap(document) : nullptr;
}

void OnValidate(AsyncHTTP *http, void *user, int32_t *error_code, int32_t *error_code_ex) {
  Catalog *catalog = static_cast<Catalog *>(user);
  Dictionary *document = AsyncHTTP_GetDictionary(http);
  void *owner = nullptr;
  void *function = nullptr;
  int32_t code_ex = 0;
  // The owner's callback gets the document as the AsyncHTTP holds it, still wrapped, while the
  // tests below use the unwrapped root.
  if (document != nullptr && Callback_Get(&catalog->catalog_callback, &owner, &function))
    reinterpret_cast<CatalogCallback>(function)(catalog, owner, document, &code_ex);
  // Fetched only after the callback, so that an id or metafile the callback added or replaced is
  // the one tested.
  Dictionary *root = Document(catalog);
  const char *id = nullptr;
  const char *metafile = nullptr;
  bool usable = root != nullptr && Dictionary_GetString(root, "id", &id) && id != nullptr &&
                Dictionary_GetString(root, "metafile", &metafile) && metafile != nullptr;
  // The id becomes one segment of storage URLs and paths.
  if (usable) {
    int32_t length = static_cast<int32_t>(std::strlen(id));
    // The longest id accepted has 133 characters, which with its terminator fills a buffer of
    // CATALOG_ID_SIZE. A longer one is refused here rather than cut later.
    usable = length > 0 && length < CATALOG_ID_SIZE && MetaFile_IsSafeId(id, length);
  }
  if (usable) return;
  AsyncHTTP_Log(http, LOG_ERROR, "Catalog lacks a usable id or metafile");
  *error_code = WEBGET_ERROR_INVALID_CONTENT;
  *error_code_ex = 0;
}

// A missing delta catalog is expected: the load ends unsuccessful and the
// next attempt asks for the plain catalog. Everything else is the owner's.
int32_t OnResult(AsyncHTTP *http, void *user, int32_t error_count, int32_t phase, int32_t code, int32_t code_ex,
                 double *resume_time) {
  Catalog *catalog = static_cast<Catalog *>(user);
  // With the flag off, a missing catalog goes to the owner like any other error. Clearing the flag
  // therefore also makes sure that a miss on the plain catalog, asked for next, is reported.
  if (catalog->delta_catalog && Catalog_IsMissingError(code, code_ex)) {
    AsyncHTTP_Log(http, LOG_DEBUG, "Delta catalog not found (%d) (%d)", code, code_ex);
    catalog->delta_catalog = false;
    return ASYNCHTTP_RESULT_DONE;
  }
  void *owner = nullptr;
  void *function = nullptr;
  if (!Callback_Get(&catalog->result_callback, &owner, &function)) return 0;
  // The owner's function gets the AsyncHTTP as its first argument, not the catalog, so its own
  // user pointer has to lead it back to its object.
  return reinterpret_cast<AsyncHTTPResultCallback>(function)(http, owner, error_count, phase, code, code_ex,
                                                             resume_time);
}

// Encoding can turn one byte into three characters, as "/" into "%2F", so even an id shorter than
// the buffer may not fit. On failure nothing has been appended to *out.
bool AppendId(std::string *out, const char *id) {
  char encoded[CATALOG_URL_SIZE];
  if (!Url_QueryEncode(id, encoded, sizeof(encoded))) return false;
  out->append(encoded);
  return true;
}

// The AsyncHTTP goes first: OnValidate and OnResult read the two callback slots, so the slots have
// to outlast it.
void Delete(void *address) {
  Catalog **pointer = static_cast<Catalog **>(address);
  Catalog *catalog = *pointer;
  AsyncHTTP_Destruct(&catalog->http);
  Callback_Clear(&catalog->catalog_callback);
  Callback_Clear(&catalog->result_callback);
  KVT_FREE(catalog);
  *pointer = nullptr;
}

} // namespace

Catalog *Catalog_Create() {
  Catalog *catalog = KVT_CLASS_CREATE(Catalog, CATALOG_CLASS_ID, Delete);
  catalog->info.object = catalog;
  catalog->info.class_name = "Catalog";
  catalog->info.log_level = -1;
  // The flag starts on, as after Catalog_Reset. It has to be switched off before a plain catalog
  // is loaded, or OnResult would take a missing one for a missing delta catalog and keep it from
  // the owner.
  catalog->delta_catalog = true;
  AsyncHTTP_Construct(&catalog->http);
  // The load's lines are the catalog's: they log, and are switched on, under its class name.
  catalog->http.info.class_name = "Catalog";
  AsyncHTTP_SetType(&catalog->http, ASYNCHTTP_TYPE_JSON);
  catalog->http.cache_store = WebCacheStore_Find("catalog");
  AsyncHTTP_SetValidateCallback(&catalog->http, catalog, OnValidate);
  AsyncHTTP_SetResultCallback(&catalog->http, catalog, OnResult);
  return catalog;
}

bool Catalog_Release(Catalog **catalog) { return KVT_RELEASE_CLASS(catalog, CATALOG_CLASS_ID); }

bool Catalog_Load(Catalog *catalog, const char *url, bool authenticate) {
  CHECK_CATALOG(catalog);
  KVT_CHECK_POINTER(url);
  if (AsyncHTTP_IsBusy(&catalog->http)) return false;
  catalog->skipped = false;
  return AsyncHTTP_Load(&catalog->http, url, authenticate);
}

bool Catalog_Skip(Catalog *catalog) {
  CHECK_CATALOG(catalog);
  catalog->skipped = true;
  return true;
}

// OnResult may have cleared the delta flag after a miss. Setting it again lets the next round try
// the delta catalog first.
bool Catalog_Reset(Catalog *catalog) {
  CHECK_CATALOG(catalog);
  catalog->delta_catalog = true;
  catalog->skipped = false;
  AsyncHTTP_Cancel(&catalog->http);
  return true;
}

bool Catalog_SetDeltaCatalog(Catalog *catalog, bool on) {
  CHECK_CATALOG(catalog);
  catalog->delta_catalog = on;
  return true;
}

bool Catalog_IsDeltaCatalog(Catalog *catalog) {
  CHECK_CATALOG(catalog);
  return catalog->delta_catalog;
}

bool Catalog_SetReportError(Catalog *catalog, bool on) {
  CHECK_CATALOG(catalog);
  return AsyncHTTP_SetReportError(&catalog->http, on);
}

// While a load runs no document is handed out, not even one from an earlier load.
// Catalog_GetConfig, Catalog_GetId and Catalog_GetMetafile go through here and so fail during a
// load too.
bool Catalog_GetDocument(Catalog *catalog, Dictionary **document) {
  CHECK_CATALOG(catalog);
  KVT_CHECK_POINTER(document);
  *document = nullptr;
  if (AsyncHTTP_IsBusy(&catalog->http)) return false;
  *document = Document(catalog);
  return *document != nullptr;
}

Dictionary *Catalog_GetConfig(Catalog *catalog) {
  CHECK_CATALOG(catalog);
  Dictionary *document = nullptr;
  Dictionary *config = nullptr;
  if (!Catalog_GetDocument(catalog, &document) || !Dictionary_GetDictionary(document, "config", &config)) return nullptr;
  return config;
}

// A buffer of CATALOG_ID_SIZE holds any id that passed OnValidate. With a smaller one the result
// is false, but the buffer may then hold the cut text, so the return value has to be tested.
bool Catalog_GetId(Catalog *catalog, char *buffer, int32_t size) {
  CHECK_CATALOG(catalog);
  KVT_CHECK_POINTER(buffer);
  Dictionary *document = nullptr;
  const char *id = nullptr;
  if (size > 0) buffer[0] = '\0';
  if (!Catalog_GetDocument(catalog, &document) || !Dictionary_GetString(document, "id", &id) || id == nullptr)
    return false;
  // A cut id would name another content set.
  return String_Copy(buffer, id, size) < size;
}

const char *Catalog_GetMetafile(Catalog *catalog) {
  CHECK_CATALOG(catalog);
  Dictionary *document = nullptr;
  const char *metafile = nullptr;
  if (!Catalog_GetDocument(catalog, &document) || !Dictionary_GetString(document, "metafile", &metafile)) return nullptr;
  return metafile;
}

bool Catalog_IsBusy(Catalog *catalog) {
  CHECK_CATALOG(catalog);
  return AsyncHTTP_IsBusy(&catalog->http);
}

bool Catalog_IsLoaded(Catalog *catalog) {
  CHECK_CATALOG(catalog);
  return catalog->skipped || (!AsyncHTTP_IsBusy(&catalog->http) && catalog->http.done);
}

bool Catalog_IsSuccess(Catalog *catalog) {
  CHECK_CATALOG(catalog);
  return catalog->skipped || (catalog->http.done && AsyncHTTP_IsSuccess(&catalog->http));
}

bool Catalog_IsSkipped(Catalog *catalog) {
  CHECK_CATALOG(catalog);
  return catalog->skipped;
}

double Catalog_GetResumeTime(Catalog *catalog) {
  CHECK_CATALOG(catalog);
  return catalog->http.resume_time;
}

bool Catalog_SetCatalogCallback(Catalog *catalog, void *user, CatalogCallback function) {
  CHECK_CATALOG(catalog);
  return Callback_Set(&catalog->catalog_callback, false, user, reinterpret_cast<void *>(function));
}

// Stored in the catalog's own slot because the slot of the AsyncHTTP is taken by OnResult. Setting
// the function on the AsyncHTTP directly would bypass the handling of a missing delta catalog.
bool Catalog_SetResultCallback(Catalog *catalog, void *user, AsyncHTTPResultCallback function) {
  CHECK_CATALOG(catalog);
  return Callback_Set(&catalog->result_callback, false, user, reinterpret_cast<void *>(function));
}

bool Catalog_SetCertStore(Catalog *catalog, CertStore *store) {
  CHECK_CATALOG(catalog);
  return AsyncHTTP_SetCertStore(&catalog->http, store);
}

bool Catalog_SetEventQueue(Catalog *catalog, EventQueue *queue) {
  CHECK_CATALOG(catalog);
  catalog->http.event_queue = queue;
  return true;
}

bool Catalog_SetSizeLimit(Catalog *catalog, int32_t bytes) {
  CHECK_CATALOG(catalog);
  return AsyncHTTP_SetSizeLimit(&catalog->http, bytes);
}

bool Catalog_SetLogCallback(Catalog *catalog, void *user, AsyncHTTPLogSinkFunction function) {
  CHECK_CATALOG(catalog);
  return AsyncHTTP_SetLogSink(&catalog->http, user, function);
}

MeterRW *Catalog_GetMeterRW(Catalog *catalog) {
  CHECK_CATALOG(catalog);
  return AsyncHTTP_GetMeterRW(&catalog->http);
}

bool Catalog_GetStatus(Catalog *catalog, Dictionary *dict) {
  CHECK_CATALOG(catalog);
  KVT_CHECK_POINTER(dict);
  return AsyncHTTP_WriteState(&catalog->http, dict);
}

// With url "base", remote id "A b", local id "c" and delta on, the result is
// "base/A%20b/c/catalog.json" and *delta_catalog is true. With local id "a B", equal but for case,
// it is "base/A%20b/catalog.json" and false. On every failure the buffer is left empty, provided
// size is above 0.
int32_t Catalog_BuildUrl(const char *url, const char *remote_id, const char *local_id, bool delta, char *buffer,
                         int32_t size, bool *delta_catalog) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(delta_catalog);
  if (size > 0) buffer[0] = '\0';
  *delta_catalog = false;
  std::string out(url);
  if (!String_EndsWithIgnoreCase(url, ".json")) {
    if (remote_id == nullptr || remote_id[0] == '\0') return CATALOG_URL_NO_REMOTE_ID;
    // The test for empty comes first because back() on an empty string is undefined.
    if (out.empty() || out.back() != '/') out += '/';
    if (!AppendId(&out, remote_id)) return CATALOG_URL_TOO_LONG;
    out += '/';
    bool other_local = local_id != nullptr && local_id[0] != '\0' && String_CompareIgnoreCase(local_id, remote_id) != 0;
    if (delta && other_local) {
      // The flag is set only after the local id was appended, so this early return leaves it
      // false.
      if (!AppendId(&out, local_id)) return CATALOG_URL_TOO_LONG;
      out += '/';
      *delta_catalog = true;
    }
    out += "catalog.json";
  }
  // The terminator needs a place too: 8191 characters fit in a buffer of 8192, 8192 do not. A size
  // of 0 or less also ends here, before the copy.
  if (static_cast<int32_t>(out.size()) >= size) {
    *delta_catalog = false;
    return CATALOG_URL_TOO_LONG;
  }
  String_Copy(buffer, out.c_str(), size);
  return CATALOG_URL_OK;
}

// The extended code counts only for the two WEBGET codes, and each reads it differently: as a
// platform error or as a libcurl result. For a 404 it is ignored.
bool Catalog_IsMissingError(int32_t code, int32_t code_ex) {
  if (code == 404) return true;
  if (code == WEBGET_ERROR_OS) return Platform_IsErrorMissing(static_cast<uint32_t>(code_ex));
  return code == WEBGET_ERROR_NETWORK && code_ex == kCurlFileUnreadable;
}
