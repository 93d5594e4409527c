// A metafile: one content set's id, files, pad regions and pieces, loaded
// through AsyncHTTP (file, http and https URLs) as a stream of JSON nodes, so
// that no document tree is built for large sets. After a successful load the
// file list, file index, piece list, pads, pad index and piece lengths stay
// in place until the next reset or load.
#pragma once

#include <cstdint>

#include "base/filelist.h"
#include "base/padding.h"
#include "base/piecelist.h"
#include "core/asynchttp.h"
#include "core/callback.h"
#include "core/core-class.h"

struct CertStore;
struct Dictionary;
struct EventQueue;
struct MeterRW;

constexpr uint32_t METAFILE_CLASS_ID = 0xb3608146;
enum : int32_t {
  METAFILE_ID_SIZE = 134,
  METAFILE_MAX_PIECE_SIZE = 256 * 1024 * 1024,
};

struct MetaFile;

// Called for failed loads as AsyncHTTP's result callback is (its answer and
// resume time have the same meaning).
typedef int32_t (*MetaFileResultCallback)(MetaFile *metafile, void *user, int32_t error_count,
                                          int32_t phase, int32_t error_code,
                                          int32_t error_code_ex, double *resume_time);

struct MetaFile {
  ClassObject header;
  ClassInfo info;               // class "MetaFile"
  AsyncHTTP http;
  FileList *files;
  FileIndex *file_index;
  PieceList *pieces;
  PadIndex *pad_index;
  Padding *pads;
  int32_t *piece_lengths;
  int32_t piece_length_array_size;
  char id[METAFILE_ID_SIZE];
  bool has_pads;
  bool report_error;
  bool bad_content;             // a "pieces" member or the id could not be used
  CallbackSlot result_slot;
};

MetaFile *MetaFile_Create();
bool MetaFile_Release(MetaFile **metafile);
// Points a holder's slot at metafile (NULL allowed): a reference taken on
// the new one, the old one released.
void MetaFile_Assign(MetaFile **slot, MetaFile *metafile);
// Starts a load (false while one runs). The lists start empty; with
// authenticate the document must be a signed document the certificate
// store accepts.
bool MetaFile_Load(MetaFile *metafile, const char *url, bool authenticate);
bool MetaFile_Reset(MetaFile *metafile);
bool MetaFile_Save(MetaFile *metafile, const char *path);
bool MetaFile_IsSaved(MetaFile *metafile);
bool MetaFile_SetDigest(MetaFile *metafile, const char *hex);
bool MetaFile_SetHashAlgorithm(MetaFile *metafile, const char *name);
bool MetaFile_SetKeepFailedRequest(MetaFile *metafile, bool on);
bool MetaFile_SetReportError(MetaFile *metafile, bool on);
bool MetaFile_SetSizeLimit(MetaFile *metafile, int32_t bytes);
bool MetaFile_SetCertStore(MetaFile *metafile, CertStore *store);
bool MetaFile_SetResultCallback(MetaFile *metafile, void *user, MetaFileResultCallback function);
bool MetaFile_SetEventQueue(MetaFile *metafile, EventQueue *queue);
bool MetaFile_SetLogCallback(MetaFile *metafile, void *user, AsyncHTTPLogSinkFunction function);
bool MetaFile_IsBusy(MetaFile *metafile);
bool MetaFile_IsLoaded(MetaFile *metafile);
bool MetaFile_GetError(MetaFile *metafile, int32_t *code, int32_t *code_ex);
double MetaFile_GetResumeTime(MetaFile *metafile);
MeterRW *MetaFile_GetMeterRW(MetaFile *metafile);
bool MetaFile_GetId(MetaFile *metafile, char *buffer, int32_t size);
FileList *MetaFile_GetFileList(MetaFile *metafile);
FileIndex *MetaFile_GetFileIndex(MetaFile *metafile);
PieceList *MetaFile_GetPieceList(MetaFile *metafile);
PadIndex *MetaFile_GetPadIndex(MetaFile *metafile);
// The pads when the last load had any, else NULL.
Padding *MetaFile_GetPadding(MetaFile *metafile);
// The data length of a piece (its size less the pad bytes inside it).
bool MetaFile_GetPieceLength(MetaFile *metafile, int32_t index, int32_t *length);
bool MetaFile_GetStatus(MetaFile *metafile, Dictionary *dict);

// The checks a load applies to names that become paths (also used by the
// storage sources): a relative name without "..", drive or NUL; a link
// target that stays below the root from its entry's folder; an id that can
// be one path segment.
bool MetaFile_IsSafeName(const char *name, int32_t length);
bool MetaFile_IsSafeLink(const char *name, const char *target, int32_t length);
bool MetaFile_IsSafeId(const char *id, int32_t length);
