/*
 * Wraps four kinds of body source in one read-only Stream, so that the reader need not know where
 * the bytes come from. A skin file is read directly and counted down, while the other kinds
 * forward reads to an inner stream, either a view over a buffer or the memory stream's own.
 * Creators that take an object over clear the caller's pointer, and one release function frees
 * whatever the response holds, including one that was only half set up.
 */
#include "browser/edge/edgestreams.h"

#include <vector>

#include "core/core.h"
#include "core/memstream.h"
#include "core/stream.h"
#include "core/streamview.h"
#include "skin/skinfile.h"

static const char kModule[] = "browser/edge/edgestreams";

enum EdgeStreamKind : int32_t {
  EDGESTREAM_BUFFER,
  EDGESTREAM_OWNED_BUFFER,
  EDGESTREAM_SKIN_FILE,
  EDGESTREAM_MEMSTREAM,
};

// The kind decides which fields are filled: copy and view for a buffer, owned and view for a
// handed-over one, file and file_left for a skin file, memory for a memory stream. The rest stay
// empty, and the release function relies on that.
struct EdgeResponseStream {
  Stream stream;           // what the view reads
  EdgeStreamKind kind;
  Stream *inner = nullptr; // the view's, the memory stream's; NULL for a skin file
  StreamView *view = nullptr;
  std::vector<char> copy;
  char *owned = nullptr;
  void (*free_owned)(char **buffer) = nullptr;
  SkinFile *file = nullptr;
  int64_t file_left = 0;
  MemStream *memory = nullptr;
};

namespace {

bool EdgeStream_Read(void *self, void *buffer, int32_t length, int32_t *got) {
  auto *response = static_cast<EdgeResponseStream *>(self);
  *got = 0;
  if (response->kind != EDGESTREAM_SKIN_FILE)
    return Stream_IsOpen(response->inner) && Stream_Read(response->inner, buffer, length, got);
  if (response->file_left <= 0 || length <= 0) return false;
  // Asks for no more than the body has left: with 10 bytes left and a buffer of 4096, 10 are read.
  // The cast cannot overflow, as it is taken only when file_left is below a 32-bit length.
  int32_t want = response->file_left < length ? static_cast<int32_t>(response->file_left) : length;
  if (!SkinFile_Read(response->file, buffer, want, got) || *got <= 0) {
    // A file that ends early ends the body.
    response->file_left = 0;
    *got = 0;
    return false;
  }
  response->file_left -= *got;
  return true;
}

bool EdgeStream_IsOpen(void *self) {
  auto *response = static_cast<EdgeResponseStream *>(self);
  if (response->kind == EDGESTREAM_SKIN_FILE) return response->file_left > 0;
  return Stream_IsOpen(response->inner);
}

// Reading is all a body does: the engine cannot seek it.
const StreamInterface kEdgeStream = {
    nullptr, nullptr, nullptr, EdgeStream_Read, nullptr, nullptr,
    nullptr, nullptr, nullptr, EdgeStream_IsOpen, nullptr};

EdgeResponseStream *EdgeStream_New(EdgeStreamKind kind) {
  auto *response = new EdgeResponseStream();
  response->stream.self = response;
  response->stream.ops = &kEdgeStream;
  response->kind = kind;
  return response;
}

// Points a view at length readable bytes.
bool EdgeStream_SetView(EdgeResponseStream *response, void *data, int64_t length) {
  response->view = StreamView_Create();
  if (response->view == nullptr || !StreamView_SetBuffer(response->view, data, length, length))
    return false;
  response->inner = StreamView_GetStream(response->view);
  return true;
}

} // namespace

EdgeResponseStream *EdgeBufferStream_Create(const void *data, int64_t length) {
  // Null data is accepted with length 0 and gives an empty body.
  if (length < 0 || (data == nullptr && length > 0)) return nullptr;
  EdgeResponseStream *response = EdgeStream_New(EDGESTREAM_BUFFER);
  const char *bytes = static_cast<const char *>(data);
  response->copy.assign(bytes, bytes + length);
  if (!EdgeStream_SetView(response, response->copy.data(), length)) {
    EdgeResponseStream_Release(response);
    return nullptr;
  }
  return response;
}

EdgeResponseStream *EdgeOwnedBufferStream_Create(char **buffer, int64_t length,
                                                 void (*free_buffer)(char **buffer)) {
  KVT_CHECK_POINTER(buffer);
  EdgeResponseStream *response = EdgeStream_New(EDGESTREAM_OWNED_BUFFER);
  // The buffer is taken over before the length is checked, so a refused call frees it too and the
  // caller must not.
  response->owned = *buffer;
  response->free_owned = free_buffer;
  *buffer = nullptr;
  if (length < 0 || (response->owned == nullptr && length > 0) ||
      !EdgeStream_SetView(response, response->owned, length)) {
    EdgeResponseStream_Release(response);
    return nullptr;
  }
  return response;
}

EdgeResponseStream *SkinFileEdgeStream_Create(SkinFile **file, int64_t length) {
  KVT_CHECK_POINTER(file);
  KVT_CHECK_POINTER(*file);
  EdgeResponseStream *response = EdgeStream_New(EDGESTREAM_SKIN_FILE);
  response->file = *file;
  *file = nullptr;
  response->file_left = length;
  return response;
}

EdgeResponseStream *StreamEdgeStream_Create(MemStream **stream) {
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(*stream);
  EdgeResponseStream *response = EdgeStream_New(EDGESTREAM_MEMSTREAM);
  response->memory = *stream;
  *stream = nullptr;
  // The inner stream belongs to the memory stream, so only memory is released later.
  response->inner = MemStream_GetStream(response->memory);
  return response;
}

Stream *EdgeResponseStream_GetStream(EdgeResponseStream *response) {
  KVT_CHECK_POINTER(response);
  return &response->stream;
}

void EdgeResponseStream_Release(void *object) {
  auto *response = static_cast<EdgeResponseStream *>(object);
  if (response == nullptr) return;
  // The view goes first, while the bytes it points at still exist.
  if (response->view != nullptr) StreamView_Release(&response->view);
  if (response->owned != nullptr && response->free_owned != nullptr)
    response->free_owned(&response->owned);
  if (response->file != nullptr) SkinFile_Release(&response->file);
  if (response->memory != nullptr) MemStream_Release(&response->memory);
  delete response;
}
