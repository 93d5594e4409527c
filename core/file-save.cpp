// Whole-file saves of the document writers: content gathered in memory,
// then written beside the target and renamed over it.
#include <cstring>

#include "core/core.h"
#include "core/file.h"
#include "core/linux/platform-save.h"
#include "core/linux/platform.h"
#include "core/memstream.h"

static const char kModule[] = "core/file";

bool File_SaveWhole(const char *path, const void *data, int64_t size, uint32_t *error) {
  KVT_CHECK_POINTER(path);
  if (error != nullptr) *error = 0;
  char expanded[1024];
  bool ok = Path_Expand(path, expanded, sizeof(expanded)) &&
            Path_Normalize(expanded, sizeof(expanded), false);
  if (!ok) Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
  if (ok) ok = Platform_SaveFile(expanded, size > 0 ? data : "", size, nullptr);
  if (!ok) {
    uint32_t code = Platform_GetLastError();
    KVT_LOG(LOG_DEBUG, 0, "SaveWhole(%s) failed [LE: %d]", path, static_cast<int>(code));
    if (error != nullptr) *error = code;
  }
  return ok;
}

MemStream *File_CreateSaveStream() {
  MemStream *stream = MemStream_Create();
  MemStream_SetAutoGrow(stream, true);
  return stream;
}

bool File_SaveStreamCommit(MemStream *stream, const char *path, uint32_t *error) {
  KVT_CHECK_POINTER(stream);
  int32_t length = MemStream_GetLength(stream);
  uint8_t *bytes = nullptr;
  if (length > 0 && !MemStream_GetBuffer(stream, &bytes)) return false;
  bool ok = File_SaveWhole(path, bytes, length, error);
  if (bytes != nullptr) MemStream_ReleaseBuffer(stream, &bytes);
  return ok;
}
