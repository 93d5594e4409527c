// The counting stream: stores nothing and only counts, so that writers can
// learn how long their output will be before they allocate a buffer.
#pragma once

#include <cstdint>

#include "core/stream.h"

// The same id as the buffered stream.
enum : uint32_t { NULLSTREAM_CLASS_ID = 0xfe7794fa };

struct NullStream;

NullStream *NullStream_Create();
// Drops one reference and clears *stream; true when the object was destroyed.
bool NullStream_Release(NullStream **stream);
Stream *NullStream_GetStream(NullStream *stream);
// The end reached by writes: the number of bytes a writer produced.
int64_t NullStream_GetLength(NullStream *stream);

// A document writer: writes object as a whole into stream.
typedef bool (*NullStreamWriterFunc)(void *object, Stream *stream);
// The length write(object, ...) produces, measured without storing it; false
// when the writer failed or the length does not fit 32 bits.
bool NullStream_MeasureWrite(NullStreamWriterFunc write, void *object, int32_t *length);

// The stream slots; self is the NullStream. Reads hand out nothing but
// report the count asked for; a seek origin other than 0, 1 and 2 aborts.
bool NullStream_Read(void *self, void *buffer, int32_t length, int32_t *got);
bool NullStream_Write(void *self, const void *data, int32_t length, int32_t *written);
bool NullStream_Seek(void *self, int64_t offset, int32_t origin);
bool NullStream_Flush(void *self);
bool NullStream_Tell(void *self, int64_t *position);
bool NullStream_GetSize(void *self, int64_t *size);
bool NullStream_IsOpen(void *self);
bool NullStream_Close(void *self);
