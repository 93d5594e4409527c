// The catalog: a small JSON document that describes one remote content
// set: its id, where its metafile is, and configuration for the
// synchronisation. A configured catalog URL that does not name a ".json"
// file is a base under which the catalog is found by remote id, and for a
// delta update first by remote id and local id; Catalog_BuildUrl makes
// that URL with both ids percent-encoded, so that an id cannot add path
// segments, a query or a fragment of its own.
//
// A load succeeds only when the document (after the owner's catalog
// callback had its say) has a String "id" usable as one path segment and a
// String "metafile"; otherwise it fails with (976, 0). A delta catalog that
// is missing (404, a missing file, or a file URL libcurl cannot read) ends
// its load unsuccessful without reaching the owner's result callback and
// clears the delta-catalog flag, so that the owner's next attempt asks for
// the plain catalog.
#pragma once

#include <cstdint>

#include "core/asynchttp.h"
#include "core/callback.h"
#include "core/core-class.h"

struct Catalog;
struct CertStore;
struct Dictionary;
struct EventQueue;
struct MeterRW;

constexpr uint32_t CATALOG_CLASS_ID = 0x3d6b14c8;

enum : int32_t {
  CATALOG_ID_SIZE = 134,
  CATALOG_URL_SIZE = 8192,
};

// Results of Catalog_BuildUrl.
enum : int32_t {
  CATALOG_URL_OK = 0,
  CATALOG_URL_NO_REMOTE_ID = 1, // a base URL and no remote id: a Config error for the owner
  CATALOG_URL_TOO_LONG = 2,
};

// (catalog, user, document, &extended code) before the required members are tested.
typedef void (*CatalogCallback)(Catalog *catalog, void *user, Dictionary *document, int32_t *code_ex);

struct Catalog {
  ClassObject header;
  ClassInfo info;           // class "Catalog"
  AsyncHTTP http;
  bool delta_catalog;       // the current load asks for the delta catalog of a local id
  bool skipped;
  CallbackSlot catalog_callback;
  CallbackSlot result_callback;
};

Catalog *Catalog_Create();
bool Catalog_Release(Catalog **catalog);
// Clears the skipped flag and starts the load; false while one runs.
bool Catalog_Load(Catalog *catalog, const char *url, bool authenticate);
bool Catalog_Skip(Catalog *catalog);
// Sets the delta-catalog flag, clears the skipped flag, cancels a running load.
bool Catalog_Reset(Catalog *catalog);
bool Catalog_SetDeltaCatalog(Catalog *catalog, bool on);
bool Catalog_IsDeltaCatalog(Catalog *catalog);
bool Catalog_SetReportError(Catalog *catalog, bool on);
// False while a load runs or without a document; otherwise the unwrapped document.
bool Catalog_GetDocument(Catalog *catalog, Dictionary **document);
Dictionary *Catalog_GetConfig(Catalog *catalog);
bool Catalog_GetId(Catalog *catalog, char *buffer, int32_t size);
const char *Catalog_GetMetafile(Catalog *catalog);
bool Catalog_IsBusy(Catalog *catalog);
bool Catalog_IsLoaded(Catalog *catalog);
bool Catalog_IsSuccess(Catalog *catalog);
bool Catalog_IsSkipped(Catalog *catalog);
double Catalog_GetResumeTime(Catalog *catalog);
bool Catalog_SetCatalogCallback(Catalog *catalog, void *user, CatalogCallback function);
bool Catalog_SetResultCallback(Catalog *catalog, void *user, AsyncHTTPResultCallback function);
bool Catalog_SetCertStore(Catalog *catalog, CertStore *store);
bool Catalog_SetEventQueue(Catalog *catalog, EventQueue *queue);
bool Catalog_SetSizeLimit(Catalog *catalog, int32_t bytes);
bool Catalog_SetLogCallback(Catalog *catalog, void *user, AsyncHTTPLogSinkFunction function);
MeterRW *Catalog_GetMeterRW(Catalog *catalog);
bool Catalog_GetStatus(Catalog *catalog, Dictionary *dict);

// The URL to load for a configured catalog URL. One ending in ".json" (any
// case) is used as it is and *delta_catalog becomes false. Otherwise it is a
// base: "/" is added unless present, then "<remote id>/<local id>/catalog.json"
// when delta is asked, the local id is not empty and differs from the remote
// id (ASCII case ignored), *delta_catalog then true; else
// "<remote id>/catalog.json", *delta_catalog false. Each id is percent-encoded
// (all but letters, digits and "-_.~"). A delta catalog is expected to be
// missing: the owner turns error reports off for it.
int32_t Catalog_BuildUrl(const char *url, const char *remote_id, const char *local_id, bool delta, char *buffer,
                         int32_t size, bool *delta_catalog);
// Whether a load error means the document is not there: 964 with a
// missing-file platform error, 994 with 37 (a file URL that cannot be read),
// or the HTTP status 404.
bool Catalog_IsMissingError(int32_t code, int32_t code_ex);
