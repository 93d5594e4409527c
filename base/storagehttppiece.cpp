#include "base/storagehttppiece.h"

#include "base/storagerequest.h"
#include "core/core.h"
#include "core/dictionary.h"

static const char kModule[] = "base/storagehttppiece";

namespace {

// Only the first segment of a piece fetches: the object holds the whole piece.
bool PieceHasWork(StorageRequest *request, StorageSegment *segment) {
  return StorageRequest_IsFirstOfPiece(request, segment);
}

bool PieceMakeJob(StorageHTTPSource *source, StorageRequest *request, StorageSegment *segment,
                  StorageHTTPJob *job) {
  StorageHTTPData &data = source->data;
  bool delta = StorageRequest_AllowsDelta(request) && !data.source_id.empty();
  const std::string &format = delta ? data.delta_format : data.piece_format;
  char name[STORAGEHTTP_NAME_SIZE];
  if (!Storage_ExpandUrlName(data.storage, format.c_str(), StorageRequest_GetMetaFile(request),
                             segment->piece_index, delta ? data.source_id.c_str() : nullptr, name,
                             sizeof(name))) {
    job->name = format;
    return false;
  }
  job->name = name;
  if (!StorageHTTP_JoinUrl(source, job->name, &job->url)) return false;
  // The object is stored compressed or not as it is; the transfer must not
  // add an encoding of its own.
  job->allow_encoding = false;
  job->ranged = false;
  job->position = 0;
  job->limit = StorageRequest_GetBufferSize(request);
  job->extra_length = 0;
  return true;
}

const StorageHTTPKind kPieceKind = {"StorageHTTPPiece", "storageHttpPiece", PieceHasWork, PieceMakeJob};

void *PieceCreate() { return StorageHTTP_CreateKind(&kPieceKind); }

// The key from the storage dictionary, else the application configuration's
// "storage." key; false when neither has it or it is longer than a template may be.
bool ReadFormat(Dictionary *app_config, Dictionary *dict, const char *key, std::string *out) {
  char text[STORAGEHTTP_FORMAT_SIZE];
  std::string path = std::string("storage.") + key;
  if ((dict != nullptr && Dictionary_GetStringCopy(dict, key, text, sizeof(text))) ||
      (app_config != nullptr && Dictionary_GetStringCopyPath(app_config, path.c_str(), text, sizeof(text)))) {
    out->assign(text);
    return true;
  }
  return false;
}

bool PieceConfigure(void *object, Storage *storage, Dictionary *app_config, Dictionary *dict, int32_t *) {
  KVT_CHECK_CLASS(object, STORAGEHTTP_CLASS_ID);
  auto *source = static_cast<StorageHTTPSource *>(object);
  StorageHTTPData &data = source->data;
  const char *missing = nullptr;
  const char *url = nullptr;
  char id[STORAGEHTTP_FORMAT_SIZE];
  if (!ReadFormat(app_config, dict, "pieceFormat", &data.piece_format)) {
    missing = "pieceFormat";
  } else if (!ReadFormat(app_config, dict, "deltaFormat", &data.delta_format)) {
    missing = "deltaFormat";
  } else if (dict != nullptr && Dictionary_GetString(dict, "url", &url) && url != nullptr) {
    // The flat layout: every piece directly under the URL, named by its digest.
    data.piece_format = "{TargetDigest}.tarnopiece";
  } else if (dict == nullptr || !Dictionary_GetString(dict, "baseUrl", &url) || url == nullptr) {
    missing = "baseUrl";
  }
  if (missing == nullptr) {
    if (!Dictionary_GetStringCopy(dict, "source", id, sizeof(id))) missing = "source";
    else data.source_id = id;
  }
  if (missing != nullptr) {
    StorageHTTP_Log(source, "Configuration dictionary missing %s", missing);
    return false;
  }
  return StorageHTTP_Attach(source, storage, url);
}

} // namespace

const StorageSource StorageHTTPPiece_Table = {
    "StorageHTTPPiece",     PieceCreate,         StorageHTTP_AddRef,        StorageHTTP_Release,
    StorageHTTP_SetLogCallback, PieceConfigure,  StorageHTTP_Stop,          StorageHTTP_SetPaused,
    StorageHTTP_GetStatus,  StorageHTTP_Process, StorageHTTP_NotOffered,    StorageHTTP_Read,
    StorageHTTP_NotOffered, StorageHTTP_NotOffered, StorageHTTP_NotOffered, StorageHTTP_NotOffered,
};
