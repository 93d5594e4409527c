// The buffered stream: a read buffer and a write buffer in front of another
// stream, so that byte-at-a-time readers and piecewise writers cost one call
// on the inner stream per buffer.
//
// The stream is used for reading or for writing; a write after reads moves
// the inner stream back to the logical position first, but gathered write
// bytes are not seen by reads until they are flushed. Releasing the stream
// neither flushes nor closes the inner stream, which stays the caller's.
#pragma once

#include <cstdint>

#include "core/stream.h"

// NullStream objects carry the same class id.
enum : uint32_t { BUFFEREDSTREAM_CLASS_ID = 0xfe7794fa };

struct BufferedStream;

BufferedStream *BufferedStream_Create();
// Drops one reference and clears *stream; true when the object was destroyed.
bool BufferedStream_Release(BufferedStream **stream);
Stream *BufferedStream_GetStream(BufferedStream *stream);

bool BufferedStream_SetInnerStream(BufferedStream *stream, Stream *inner);
// Each frees the old buffer and allocates one of the new size (none for 0).
// Set before use: without a read buffer the stream cannot read, without a
// write buffer it cannot write.
bool BufferedStream_SetReadBufferSize(BufferedStream *stream, int32_t bytes);
bool BufferedStream_SetWriteBufferSize(BufferedStream *stream, int32_t bytes);

// The stream slots; self is the BufferedStream.
bool BufferedStream_Peek(void *self, void *buffer, int32_t length, int32_t *got);
bool BufferedStream_Read(void *self, void *buffer, int32_t length, int32_t *got);
bool BufferedStream_Write(void *self, const void *data, int32_t length, int32_t *written);
bool BufferedStream_Seek(void *self, int64_t offset, int32_t origin);
// Writes the gathered bytes to the inner stream; false when nothing was
// gathered or the inner stream took nothing.
bool BufferedStream_Flush(void *self);
bool BufferedStream_Tell(void *self, int64_t *position);
bool BufferedStream_GetSize(void *self, int64_t *size);
bool BufferedStream_IsOpen(void *self);
// Flushes, then closes the inner stream.
bool BufferedStream_Close(void *self);

// A line through the class logger when "BufferedStream" is verbose at level.
void BufferedStream_Log(BufferedStream *stream, int level, const char *format, ...);
