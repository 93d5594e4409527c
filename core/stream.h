// The stream interface and its front end. Every byte source and sink of the
// program (memory blocks, views, files, sockets, pipes, filter streams) fills
// the same table of eleven operations, and every caller reaches it through a
// Stream handle that the implementing object embeds, using only the Stream_*
// functions below.
//
// A null slot means the kind does not support the operation: the front end
// then answers false with zeroed outputs and logs nothing. Null buffers and
// null output pointers are programming errors ("Pointer is NULL").
#pragma once

#include <cstdarg>
#include <cstdint>

// Completion of an asynchronous read or write, called on an I/O worker
// thread: (owning object, user, offset, buffer, bytes transferred, error).
typedef void (*StreamAsyncCallback)(void *object, void *user, int64_t offset, void *buffer,
                                    int32_t transferred, int32_t error);

// The table of one kind of stream, shared by all its objects. The slot order
// is fixed: plug-in code and the asynchronous users index it as laid out.
struct StreamInterface {
  // Copies up to length bytes without moving the position; true when at
  // least one byte was delivered.
  bool (*Peek)(void *self, void *buffer, int32_t length, int32_t *got);
  // Writes at the position and advances it; true when a byte was written.
  bool (*Write)(void *self, const void *data, int32_t length, int32_t *written);
  // Queues a write at an absolute offset; true when queued.
  bool (*WriteAsync)(void *self, int64_t offset, void *buffer, int32_t length, void *user,
                     StreamAsyncCallback callback);
  // Reads at the position and advances it; false when no byte came.
  bool (*Read)(void *self, void *buffer, int32_t length, int32_t *got);
  bool (*ReadAsync)(void *self, int64_t offset, void *buffer, int32_t length, void *user,
                    StreamAsyncCallback callback);
  // origin: STREAM_SEEK_SET, STREAM_SEEK_CUR or STREAM_SEEK_END.
  bool (*Seek)(void *self, int64_t offset, int32_t origin);
  bool (*Flush)(void *self);
  bool (*Tell)(void *self, int64_t *position);
  bool (*GetSize)(void *self, int64_t *size);
  bool (*IsOpen)(void *self);
  // Releases the stream's resource; the owning object stays alive.
  bool (*Close)(void *self);
};

// The handle every stream-capable object embeds. The object fills self and
// ops when it is created; last_error starts at 0 and is only touched
// atomically; inner is the wrapped stream of a filter stream.
struct Stream {
  void *self;
  const StreamInterface *ops;
  volatile int32_t last_error;
  Stream *inner;
};

enum StreamSeekOrigin : int32_t {
  STREAM_SEEK_SET = 0,
  STREAM_SEEK_CUR = 1,
  STREAM_SEEK_END = 2,
};

// Encoding ids exchanged by the byte-order-mark functions and the text
// readers and writers: a mark's id is its bytes read as a little-endian number.
enum StreamEncoding : int32_t {
  STREAM_ENCODING_NONE = 0,
  STREAM_ENCODING_ZERO_SECOND = 1, // no mark, second byte zero (UTF-16LE-like)
  STREAM_ENCODING_ZERO_FIRST = 2,  // no mark, first byte zero (UTF-16BE-like)
  STREAM_ENCODING_UTF16LE = 0xFEFF,
  STREAM_ENCODING_UTF16BE = 0xFFFE,
  STREAM_ENCODING_UTF8 = 0xBFBBEF,
};

// Buffer sizes of the copy functions.
enum : int32_t {
  STREAM_COPY_CHUNK = 4096,
  STREAM_COPY_LENGTH_CHUNK = 16384,
};

// ---- Dispatch ---------------------------------------------------------------

// Each sets its count to 0 first, then calls the slot when present.
bool Stream_Peek(Stream *stream, void *buffer, int32_t length, int32_t *got);
bool Stream_Read(Stream *stream, void *buffer, int32_t length, int32_t *got);
bool Stream_Write(Stream *stream, const void *data, int32_t length, int32_t *written);
bool Stream_Seek(Stream *stream, int64_t offset, int32_t origin);
// The seek rule of the in-memory streams: SET and CUR move within 0..length,
// END goes to the end (the offset is not used). False, *position unchanged,
// for another origin or a target outside the data.
bool Stream_SeekWithin(int64_t *position, int64_t length, int64_t offset, int32_t origin);
bool Stream_Flush(Stream *stream);
bool Stream_IsOpen(Stream *stream);
bool Stream_Close(Stream *stream);
// Each sets its output to 0 first, then calls the slot when present.
bool Stream_Tell(Stream *stream, int64_t *position);
bool Stream_GetSize(Stream *stream, int64_t *size);

bool Stream_SupportsPeek(Stream *stream);
bool Stream_SupportsWrite(Stream *stream);
bool Stream_SupportsRead(Stream *stream);
bool Stream_SupportsSeek(Stream *stream);
bool Stream_SupportsFlush(Stream *stream);
bool Stream_SupportsTell(Stream *stream);
bool Stream_SupportsGetSize(Stream *stream);
bool Stream_SupportsIsOpen(Stream *stream);
bool Stream_SupportsClose(Stream *stream);

// ---- The error word ---------------------------------------------------------

int32_t Stream_GetLastError(Stream *stream);
// True when the word holds an error (> 0).
bool Stream_HasError(Stream *stream);
// A non-zero code is stored only while the word is 0 (the first error wins);
// true when it was stored. Code 0 clears the word; true when cleared.
bool Stream_SetLastError(Stream *stream, int32_t code);

bool Stream_SetInnerStream(Stream *stream, Stream *inner);

// ---- Typed reads and writes -------------------------------------------------

bool Stream_ReadByte(Stream *stream, uint8_t *byte, int32_t *got);
// Little-endian; true only when exactly 2 or 4 bytes were read.
bool Stream_ReadUInt16(Stream *stream, uint16_t *value, int32_t *got);
bool Stream_ReadUInt32(Stream *stream, uint32_t *value, int32_t *got);
bool Stream_ReadInt32(Stream *stream, int32_t *value, int32_t *got);
bool Stream_WriteByte(Stream *stream, uint8_t byte, int32_t *written);
// The characters of a NUL-terminated text, without the terminator.
bool Stream_WriteString(Stream *stream, const char *text, int32_t *written);

// Formats with the program's formatter (core/str.h) and writes every piece;
// returns the formatter's result.
bool Stream_Printf(Stream *stream, const char *format, ...);
bool Stream_PrintfV(Stream *stream, const char *format, va_list args);
// The formatter's sink: user is the Stream.
bool Stream_PrintfCallback(void *user, const char *text, int32_t length, int32_t *written);

// ---- Copies -----------------------------------------------------------------

// Copies the rest of source; true when the source ran out and every byte read
// was written.
bool Stream_Copy(Stream *target, Stream *source);
// Copies exactly length bytes; false when the source runs short or a write
// falls short.
bool Stream_CopyLength(Stream *target, Stream *source, int64_t length);

// ---- Byte-order marks -------------------------------------------------------

// Detects a mark (StreamEncoding) and consumes it; false when there is none.
bool Stream_ReadByteOrderMark(Stream *stream, int32_t *encoding, int32_t *consumed);
// Writes the mark of an encoding id; ids 1 and 2 write nothing and answer
// true, any other unknown id (0 too) false.
bool Stream_WriteByteOrderMark(Stream *stream, int32_t encoding, int32_t *written);
