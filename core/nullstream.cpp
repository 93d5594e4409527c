// The counting stream: keeps a position and the end reached by writes.
#include "core/nullstream.h"

#include "core/core-class.h"
#include "core/core.h"

static const char kModule[] = "core/nullstream";

struct NullStream {
  ClassObject header;
  Stream stream;
  int64_t position;
  int64_t length; // the end reached by writes
};

namespace {

const StreamInterface kNullStreamInterface = {
    .Peek = nullptr,
    .Write = NullStream_Write,
    .WriteAsync = nullptr,
    .Read = NullStream_Read,
    .ReadAsync = nullptr,
    .Seek = NullStream_Seek,
    .Flush = NullStream_Flush,
    .Tell = NullStream_Tell,
    .GetSize = NullStream_GetSize,
    .IsOpen = NullStream_IsOpen,
    .Close = NullStream_Close,
};

NullStream *NullStream_Self(void *self) {
  KVT_CHECK_CLASS(self, NULLSTREAM_CLASS_ID);
  return static_cast<NullStream *>(self);
}

void NullStream_Delete(void *object_address) {
  NullStream **address = static_cast<NullStream **>(object_address);
  KVT_FREE(*address);
  *address = nullptr;
}

} // namespace

NullStream *NullStream_Create() {
  NullStream *self = KVT_CLASS_CREATE(NullStream, NULLSTREAM_CLASS_ID, NullStream_Delete);
  self->stream.self = self;
  self->stream.ops = &kNullStreamInterface;
  return self;
}

bool NullStream_Release(NullStream **stream) {
  return KVT_RELEASE_CLASS(stream, NULLSTREAM_CLASS_ID);
}

Stream *NullStream_GetStream(NullStream *stream) {
  KVT_CHECK_CLASS(stream, NULLSTREAM_CLASS_ID);
  return &stream->stream;
}

int64_t NullStream_GetLength(NullStream *stream) { return NullStream_Self(stream)->length; }

bool NullStream_Read(void *stream, void *buffer, int32_t length, int32_t *got) {
  NullStream_Self(stream);
  (void)buffer;
  KVT_CHECK_POINTER(got);
  *got = length;
  return true;
}

bool NullStream_Write(void *stream, const void *data, int32_t length, int32_t *written) {
  NullStream *self = NullStream_Self(stream);
  (void)data;
  KVT_CHECK_POINTER(written);
  if (self->position == self->length)
    self->length += length;
  else if (self->position < self->length && self->position + length > self->length)
    self->length = self->position + length;
  self->position += length;
  *written = length;
  return true;
}

bool NullStream_Seek(void *stream, int64_t offset, int32_t origin) {
  NullStream *self = NullStream_Self(stream);
  switch (origin) {
  case STREAM_SEEK_SET:
    self->position = offset;
    return true;
  case STREAM_SEEK_CUR:
    self->position += offset;
    return true;
  case STREAM_SEEK_END:
    self->position = self->length;
    return true;
  default:
    KVT_ABORT("Invalid seek origin (%d)", origin);
  }
}

bool NullStream_Flush(void *stream) {
  NullStream_Self(stream);
  return true;
}

bool NullStream_Tell(void *stream, int64_t *position) {
  NullStream *self = NullStream_Self(stream);
  KVT_CHECK_POINTER(position);
  *position = self->position;
  return true;
}

bool NullStream_GetSize(void *stream, int64_t *size) {
  NullStream *self = NullStream_Self(stream);
  KVT_CHECK_POINTER(size);
  *size = self->length;
  return true;
}

bool NullStream_IsOpen(void *stream) {
  NullStream_Self(stream);
  return true;
}

bool NullStream_Close(void *stream) {
  NullStream *self = NullStream_Self(stream);
  self->position = 0;
  self->length = 0;
  return true;
}

bool NullStream_MeasureWrite(NullStreamWriterFunc write, void *object, int32_t *length) {
  KVT_CHECK_POINTER(write);
  KVT_CHECK_POINTER(length);
  *length = 0;
  NullStream *counter = NullStream_Create();
  bool ok = write(object, NullStream_GetStream(counter));
  int64_t total = NullStream_GetLength(counter);
  NullStream_Release(&counter);
  if (total > INT32_MAX) return false;
  *length = static_cast<int32_t>(total);
  return ok;
}
