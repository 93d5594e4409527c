// The stream front end: one null test and one indirect call per operation,
// the atomic error word, typed reads, formatted output, copies and
// byte-order marks.
#include "core/stream.h"

#include <cstring>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/str.h"

static const char kModule[] = "core/stream";

// ---- Dispatch ---------------------------------------------------------------

bool Stream_Peek(Stream *stream, void *buffer, int32_t length, int32_t *got) {
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(got);
  *got = 0;
  if (stream->ops == nullptr || stream->ops->Peek == nullptr) return false;
  return stream->ops->Peek(stream->self, buffer, length, got);
}

bool Stream_Read(Stream *stream, void *buffer, int32_t length, int32_t *got) {
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(got);
  *got = 0;
  if (stream->ops == nullptr || stream->ops->Read == nullptr) return false;
  return stream->ops->Read(stream->self, buffer, length, got);
}

bool Stream_Write(Stream *stream, const void *data, int32_t length, int32_t *written) {
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(written);
  *written = 0;
  if (stream->ops == nullptr || stream->ops->Write == nullptr) return false;
  return stream->ops->Write(stream->self, data, length, written);
}

bool Stream_Seek(Stream *stream, int64_t offset, int32_t origin) {
  KVT_CHECK_POINTER(stream);
  if (stream->ops == nullptr || stream->ops->Seek == nullptr) return false;
  return stream->ops->Seek(stream->self, offset, origin);
}

bool Stream_Flush(Stream *stream) {
  KVT_CHECK_POINTER(stream);
  if (stream->ops == nullptr || stream->ops->Flush == nullptr) return false;
  return stream->ops->Flush(stream->self);
}

bool Stream_IsOpen(Stream *stream) {
  KVT_CHECK_POINTER(stream);
  if (stream->ops == nullptr || stream->ops->IsOpen == nullptr) return false;
  return stream->ops->IsOpen(stream->self);
}

bool Stream_Close(Stream *stream) {
  KVT_CHECK_POINTER(stream);
  if (stream->ops == nullptr || stream->ops->Close == nullptr) return false;
  return stream->ops->Close(stream->self);
}

bool Stream_Tell(Stream *stream, int64_t *position) {
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(position);
  *position = 0;
  if (stream->ops == nullptr || stream->ops->Tell == nullptr) return false;
  return stream->ops->Tell(stream->self, position);
}

bool Stream_GetSize(Stream *stream, int64_t *size) {
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(size);
  *size = 0;
  if (stream->ops == nullptr || stream->ops->GetSize == nullptr) return false;
  return stream->ops->GetSize(stream->self, size);
}

// ---- Slot tests -------------------------------------------------------------

#define STREAM_SUPPORTS(slot)                                          \
  bool Stream_Supports##slot(Stream *stream) {                         \
    KVT_CHECK_POINTER(stream);                                         \
    return stream->ops != nullptr && stream->ops->slot != nullptr;     \
  }

STREAM_SUPPORTS(Peek)
STREAM_SUPPORTS(Write)
STREAM_SUPPORTS(Read)
STREAM_SUPPORTS(Seek)
STREAM_SUPPORTS(Flush)
STREAM_SUPPORTS(Tell)
STREAM_SUPPORTS(GetSize)
STREAM_SUPPORTS(IsOpen)
STREAM_SUPPORTS(Close)

#undef STREAM_SUPPORTS

// ---- The error word ---------------------------------------------------------

int32_t Stream_GetLastError(Stream *stream) {
  KVT_CHECK_POINTER(stream);
  return Platform_CAS(&stream->last_error, 0, 0);
}

bool Stream_HasError(Stream *stream) { return Stream_GetLastError(stream) > 0; }

bool Stream_SetLastError(Stream *stream, int32_t code) {
  KVT_CHECK_POINTER(stream);
  if (code != 0) return Platform_CAS(&stream->last_error, code, 0) == 0;
  // Clear only the value we saw, so an error recorded meanwhile by another
  // thread is not lost.
  int32_t current = Platform_CAS(&stream->last_error, 0, 0);
  return Platform_CAS(&stream->last_error, 0, current) == current;
}

bool Stream_SetInnerStream(Stream *stream, Stream *inner) {
  KVT_CHECK_POINTER(stream);
  stream->inner = inner;
  return true;
}

// ---- Typed reads and writes -------------------------------------------------

bool Stream_ReadByte(Stream *stream, uint8_t *byte, int32_t *got) {
  return Stream_Read(stream, byte, 1, got);
}

namespace {

// Reads exactly size bytes into value (the processor's byte order is
// little-endian on every target we build for).
bool Stream_ReadExact(Stream *stream, void *value, int32_t size, int32_t *got) {
  KVT_CHECK_POINTER(got);
  KVT_CHECK_POINTER(value);
  uint8_t bytes[4] = {};
  bool ok = Stream_Read(stream, bytes, size, got);
  if (!ok || *got != size) return false;
  memcpy(value, bytes, static_cast<size_t>(size));
  return true;
}

} // namespace

bool Stream_ReadUInt16(Stream *stream, uint16_t *value, int32_t *got) {
  return Stream_ReadExact(stream, value, 2, got);
}

bool Stream_ReadUInt32(Stream *stream, uint32_t *value, int32_t *got) {
  return Stream_ReadExact(stream, value, 4, got);
}

bool Stream_ReadInt32(Stream *stream, int32_t *value, int32_t *got) {
  return Stream_ReadExact(stream, value, 4, got);
}

bool Stream_WriteByte(Stream *stream, uint8_t byte, int32_t *written) {
  return Stream_Write(stream, &byte, 1, written);
}

bool Stream_WriteString(Stream *stream, const char *text, int32_t *written) {
  KVT_CHECK_POINTER(text);
  return Stream_Write(stream, text, static_cast<int32_t>(strlen(text)), written);
}

// ---- Formatted output -------------------------------------------------------

bool Stream_PrintfCallback(void *user, const char *text, int32_t length, int32_t *written) {
  // A piece the stream took only in part is a failure: the formatter then
  // stops, and the caller learns that its output was cut.
  int32_t count = 0;
  bool ok = Stream_Write(static_cast<Stream *>(user), text, length, &count);
  if (written != nullptr) *written = count;
  return ok && count == length;
}

bool Stream_PrintfV(Stream *stream, const char *format, va_list args) {
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(format);
  return String_FormatToSink(format, stream, Stream_PrintfCallback, args);
}

bool Stream_Printf(Stream *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  bool result = Stream_PrintfV(stream, format, args);
  va_end(args);
  return result;
}

// ---- Copies -----------------------------------------------------------------

bool Stream_Copy(Stream *target, Stream *source) {
  uint8_t buffer[STREAM_COPY_CHUNK];
  for (;;) {
    int32_t got = 0;
    if (!Stream_Read(source, buffer, sizeof(buffer), &got)) return true;
    int32_t written = 0;
    if (!Stream_Write(target, buffer, got, &written) || written < got) return false;
  }
}

bool Stream_CopyLength(Stream *target, Stream *source, int64_t length) {
  uint8_t buffer[STREAM_COPY_LENGTH_CHUNK];
  int64_t remaining = length;
  while (remaining > 0) {
    int32_t chunk = remaining < STREAM_COPY_LENGTH_CHUNK ? static_cast<int32_t>(remaining)
                                                         : STREAM_COPY_LENGTH_CHUNK;
    int32_t got = 0;
    if (!Stream_Read(source, buffer, chunk, &got) || got <= 0) return false;
    int32_t written = 0;
    if (!Stream_Write(target, buffer, got, &written) || written < got) return false;
    remaining -= written;
  }
  return true;
}

// ---- Byte-order marks -------------------------------------------------------

bool Stream_ReadByteOrderMark(Stream *stream, int32_t *encoding, int32_t *consumed) {
  KVT_CHECK_POINTER(encoding);
  KVT_CHECK_POINTER(consumed);
  *encoding = STREAM_ENCODING_NONE;
  *consumed = 0;
  uint8_t mark[4] = {};
  int32_t got = 0;
  if (!Stream_Peek(stream, mark, sizeof(mark), &got) || got < 2) return false;

  int32_t length = 0;
  if (got >= 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) {
    *encoding = STREAM_ENCODING_UTF8;
    length = 3;
  } else if (mark[0] == 0xFF && mark[1] == 0xFE) {
    *encoding = STREAM_ENCODING_UTF16LE;
    length = 2;
  } else if (mark[0] == 0xFE && mark[1] == 0xFF) {
    *encoding = STREAM_ENCODING_UTF16BE;
    length = 2;
  }
  if (length != 0) {
    uint8_t skipped[3];
    return Stream_Read(stream, skipped, length, consumed);
  }
  // No mark: a zero byte hints at UTF-16 text; the first byte decides last,
  // so two zero bytes read as big-endian.
  if (mark[1] == 0) *encoding = STREAM_ENCODING_ZERO_SECOND;
  if (mark[0] == 0) *encoding = STREAM_ENCODING_ZERO_FIRST;
  return false;
}

bool Stream_WriteByteOrderMark(Stream *stream, int32_t encoding, int32_t *written) {
  KVT_CHECK_POINTER(written);
  *written = 0;
  static const uint8_t kUtf8[] = {0xEF, 0xBB, 0xBF};
  static const uint8_t kUtf16Le[] = {0xFF, 0xFE};
  static const uint8_t kUtf16Be[] = {0xFE, 0xFF};
  switch (encoding) {
  case STREAM_ENCODING_UTF8:
    return Stream_Write(stream, kUtf8, sizeof(kUtf8), written);
  case STREAM_ENCODING_UTF16LE:
    return Stream_Write(stream, kUtf16Le, sizeof(kUtf16Le), written);
  case STREAM_ENCODING_UTF16BE:
    return Stream_Write(stream, kUtf16Be, sizeof(kUtf16Be), written);
  case STREAM_ENCODING_ZERO_SECOND:
  case STREAM_ENCODING_ZERO_FIRST:
    return true;
  default:
    return false;
  }
}

bool Stream_SeekWithin(int64_t *position, int64_t length, int64_t offset, int32_t origin) {
  KVT_CHECK_POINTER(position);
  int64_t target;
  switch (origin) {
  case STREAM_SEEK_SET:
    target = offset;
    break;
  case STREAM_SEEK_CUR:
    target = *position + offset;
    break;
  case STREAM_SEEK_END:
    target = length;
    break;
  default:
    return false;
  }
  if (target < 0 || target > length) return false;
  *position = target;
  return true;
}
