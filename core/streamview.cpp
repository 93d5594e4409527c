// Stream views over caller memory: reads up to the readable length, writes
// up to the writable capacity and extends the readable length as it goes.
#include "core/streamview.h"

#include <cstring>

#include "core/core-class.h"
#include "core/core.h"

static const char kModule[] = "core/streamview";

struct StreamView {
  ClassObject header;
  Stream stream;
  uint8_t *data;    // caller memory, not owned
  int64_t capacity; // bytes that may be written
  int64_t position;
  int64_t length;   // bytes that may be read
};

namespace {

const StreamInterface kStreamViewInterface = {
    .Peek = StreamView_Peek,
    .Write = StreamView_Write,
    .WriteAsync = nullptr,
    .Read = StreamView_Read,
    .ReadAsync = nullptr,
    .Seek = StreamView_Seek,
    .Flush = nullptr,
    .Tell = StreamView_Tell,
    .GetSize = StreamView_GetSize,
    .IsOpen = StreamView_IsOpen,
    .Close = StreamView_Close,
};

StreamView *StreamView_Self(void *self) {
  KVT_CHECK_CLASS(self, STREAMVIEW_CLASS_ID);
  return static_cast<StreamView *>(self);
}

void StreamView_Forget(StreamView *self) {
  self->data = nullptr;
  self->capacity = 0;
  self->position = 0;
  self->length = 0;
}

void StreamView_Delete(void *object_address) {
  StreamView **address = static_cast<StreamView **>(object_address);
  StreamView_Forget(*address);
  KVT_FREE(*address);
  *address = nullptr;
}

} // namespace

StreamView *StreamView_Create() {
  StreamView *self = KVT_CLASS_CREATE(StreamView, STREAMVIEW_CLASS_ID, StreamView_Delete);
  self->stream.self = self;
  self->stream.ops = &kStreamViewInterface;
  return self;
}

bool StreamView_Release(StreamView **view) {
  return KVT_RELEASE_CLASS(view, STREAMVIEW_CLASS_ID);
}

Stream *StreamView_GetStream(StreamView *view) {
  KVT_CHECK_CLASS(view, STREAMVIEW_CLASS_ID);
  return &view->stream;
}

bool StreamView_SetBuffer(StreamView *view, void *data, int64_t length, int64_t capacity) {
  StreamView *self = StreamView_Self(view);
  StreamView_Forget(self);
  if (data != nullptr) {
    self->data = static_cast<uint8_t *>(data);
    self->length = length > 0 ? length : 0;
    self->capacity = capacity > 0 ? capacity : 0;
  }
  return true;
}

bool StreamView_Peek(void *view, void *buffer, int32_t length, int32_t *got) {
  StreamView *self = StreamView_Self(view);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(got);
  int64_t n = self->length - self->position;
  if (n > length) n = length;
  if (n <= 0 || self->data == nullptr) {
    *got = 0;
    return false;
  }
  memcpy(buffer, self->data + self->position, static_cast<size_t>(n));
  *got = static_cast<int32_t>(n);
  return true;
}

bool StreamView_Read(void *view, void *buffer, int32_t length, int32_t *got) {
  StreamView *self = StreamView_Self(view);
  bool ok = StreamView_Peek(self, buffer, length, got);
  self->position += *got;
  return ok;
}

bool StreamView_Write(void *view, const void *data, int32_t length, int32_t *written) {
  StreamView *self = StreamView_Self(view);
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(written);
  *written = 0;
  int64_t n = self->capacity - self->position;
  if (n > length) n = length;
  if (n <= 0 || self->data == nullptr) return false;
  memcpy(self->data + self->position, data, static_cast<size_t>(n));
  self->position += n;
  if (self->position > self->length) self->length = self->position;
  *written = static_cast<int32_t>(n);
  return true;
}

bool StreamView_Seek(void *view, int64_t offset, int32_t origin) {
  StreamView *self = StreamView_Self(view);
  return Stream_SeekWithin(&self->position, self->length, offset, origin);
}

bool StreamView_Tell(void *view, int64_t *position) {
  StreamView *self = StreamView_Self(view);
  KVT_CHECK_POINTER(position);
  *position = self->position;
  return true;
}

bool StreamView_GetSize(void *view, int64_t *size) {
  StreamView *self = StreamView_Self(view);
  KVT_CHECK_POINTER(size);
  *size = self->length;
  return true;
}

bool StreamView_IsOpen(void *view) { return StreamView_Self(view)->capacity != 0; }

bool StreamView_Close(void *view) {
  StreamView_Forget(StreamView_Self(view));
  return true;
}

bool StreamView_WriteInto(bool (*write)(void *object, Stream *stream), void *object, void *buffer,
                          int32_t capacity, int32_t *written) {
  KVT_CHECK_POINTER(write);
  KVT_CHECK_POINTER(written);
  *written = 0;
  if (capacity > 0) KVT_CHECK_POINTER(buffer);
  if (capacity < 0) capacity = 0;
  StreamView *view = StreamView_Create();
  StreamView_SetBuffer(view, buffer, 0, capacity);
  Stream *stream = StreamView_GetStream(view);
  bool ok = write(object, stream);
  int64_t position = 0;
  Stream_Tell(stream, &position);
  *written = static_cast<int32_t>(position);
  StreamView_Release(&view);
  return ok;
}
