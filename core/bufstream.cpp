// The buffered stream. The read buffer holds the inner range
// [position - read_fill, position) and hands it out from read_pos; the write
// buffer gathers bytes that belong at [position, position + write_len).
// position is where the inner stream stands as far as we know: after the
// last refill or flush, or from the last Tell.
//
// Trace lines go through the class logger at verbosity 11; the level is
// cached in the object, so a byte read costs no look-up when tracing is off.
#include "core/bufstream.h"

#include <cstring>

#include "core/core-class.h"
#include "core/core.h"

static const char kModule[] = "core/bufstream";

namespace {
// Verbosity of the per-operation trace lines.
constexpr int kTraceLevel = 11;
} // namespace

struct BufferedStream {
  ClassObject header;
  Stream stream;
  ClassInfo info;
  uint8_t *read_buffer;
  int32_t read_size;
  int32_t read_fill;   // valid bytes in the read buffer
  int32_t read_pos;    // bytes already handed out
  int32_t read_copies; // copies out of the buffer
  int32_t read_fills;  // refills from the inner stream
  uint8_t *write_buffer;
  int32_t write_size;
  int32_t write_len;     // bytes gathered
  int32_t write_pos;     // write position inside the buffer (<= write_len)
  int32_t write_copies;  // copies into the buffer
  int32_t write_flushes; // writes to the inner stream
  int64_t position;      // position of the inner stream as last known
};

namespace {

const StreamInterface kBufferedStreamInterface = {
    .Peek = BufferedStream_Peek,
    .Write = BufferedStream_Write,
    .WriteAsync = nullptr,
    .Read = BufferedStream_Read,
    .ReadAsync = nullptr,
    .Seek = BufferedStream_Seek,
    .Flush = BufferedStream_Flush,
    .Tell = BufferedStream_Tell,
    .GetSize = BufferedStream_GetSize,
    .IsOpen = BufferedStream_IsOpen,
    .Close = BufferedStream_Close,
};

BufferedStream *BufferedStream_Self(void *self) {
  KVT_CHECK_CLASS(self, BUFFEREDSTREAM_CLASS_ID);
  return static_cast<BufferedStream *>(self);
}

void BufferedStream_LogSink(void *context, const char *format, ...) {
  (void)context;
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

bool BufferedStream_LogEnabled(BufferedStream *self, int level) {
  return self->info.log_level != -1 ? self->info.log_level >= level
                                    : Class_InfoIsLogEnabled(&self->info, level);
}

void BufferedStream_LogV(BufferedStream *self, int level, const char *format, va_list args) {
  if (!BufferedStream_LogEnabled(self, level)) return;
  Class_InfoPrintV(&self->info, 0, format, args);
}

// The trace helper: skips the formatting entirely when tracing is off.
#define BUFSTREAM_TRACE(self, ...)                                                      \
  do {                                                                                  \
    if (BufferedStream_LogEnabled((self), kTraceLevel))                                 \
      BufferedStream_Log((self), kTraceLevel, __VA_ARGS__);                             \
  } while (0)

void BufferedStream_Delete(void *object_address) {
  BufferedStream **address = static_cast<BufferedStream **>(object_address);
  BufferedStream *self = *address;
  if (self->read_buffer != nullptr) KVT_FREE(self->read_buffer);
  if (self->write_buffer != nullptr) KVT_FREE(self->write_buffer);
  KVT_FREE(self);
  *address = nullptr;
}

// The inner stream when it has the slot tested by supports.
Stream *BufferedStream_Inner(BufferedStream *self, bool (*supports)(Stream *)) {
  Stream *inner = self->stream.inner;
  return inner != nullptr && supports(inner) ? inner : nullptr;
}

// Unread bytes of the read buffer.
int32_t BufferedStream_Unread(const BufferedStream *self) {
  return self->read_fill - self->read_pos;
}

// The position the caller sees.
int64_t BufferedStream_Logical(const BufferedStream *self) {
  return self->position - BufferedStream_Unread(self) + self->write_pos;
}

// Writes the gathered bytes. Bytes the inner stream did not take stay
// gathered, so a failed flush loses nothing and may be retried.
bool BufferedStream_FlushGathered(BufferedStream *self, Stream *inner) {
  int32_t done = 0;
  bool ok = true;
  while (done < self->write_len) {
    int32_t written = 0;
    bool wrote = Stream_Write(inner, self->write_buffer + done, self->write_len - done, &written);
    self->write_flushes++;
    BUFSTREAM_TRACE(self, "Write flush [%d:%d Len %d]", done, written, self->write_len);
    if (!wrote || written <= 0) {
      ok = false;
      break;
    }
    done += written;
    self->position += written;
  }
  if (done == 0) return false;
  if (!ok) {
    memmove(self->write_buffer, self->write_buffer + done,
            static_cast<size_t>(self->write_len - done));
    self->write_len -= done;
    self->write_pos = self->write_pos > done ? self->write_pos - done : 0;
    return false;
  }
  // A caller that moved back inside the gathered bytes continues there.
  int32_t behind = self->write_len - self->write_pos;
  self->write_len = 0;
  self->write_pos = 0;
  if (behind > 0 && Stream_Seek(inner, self->position - behind, STREAM_SEEK_SET))
    self->position -= behind;
  return true;
}

} // namespace

// ---- Life cycle -------------------------------------------------------------

BufferedStream *BufferedStream_Create() {
  BufferedStream *self =
      KVT_CLASS_CREATE(BufferedStream, BUFFEREDSTREAM_CLASS_ID, BufferedStream_Delete);
  self->stream.self = self;
  self->stream.ops = &kBufferedStreamInterface;
  self->info.object = self;
  self->info.class_name = "BufferedStream";
  self->info.log_level = -1;
  self->info.output = BufferedStream_LogSink;
  return self;
}

bool BufferedStream_Release(BufferedStream **stream) {
  return KVT_RELEASE_CLASS(stream, BUFFEREDSTREAM_CLASS_ID);
}

Stream *BufferedStream_GetStream(BufferedStream *stream) {
  KVT_CHECK_CLASS(stream, BUFFEREDSTREAM_CLASS_ID);
  return &stream->stream;
}

bool BufferedStream_SetInnerStream(BufferedStream *stream, Stream *inner) {
  BufferedStream *self = BufferedStream_Self(stream);
  Stream_SetInnerStream(&self->stream, inner);
  // With nothing buffered, start from where the inner stream stands, so that
  // switching from reading to writing lands at the right offset of a stream
  // that was not at 0. Buffered bytes stay and go to the new inner stream.
  int64_t position = 0;
  if (self->read_fill == 0 && self->write_len == 0)
    self->position = inner != nullptr && Stream_Tell(inner, &position) ? position : 0;
  return true;
}

bool BufferedStream_SetReadBufferSize(BufferedStream *stream, int32_t bytes) {
  BufferedStream *self = BufferedStream_Self(stream);
  if (self->read_buffer != nullptr) KVT_FREE(self->read_buffer);
  self->read_buffer = nullptr;
  self->read_size = 0;
  self->read_fill = 0;
  self->read_pos = 0;
  if (bytes > 0) {
    self->read_buffer = static_cast<uint8_t *>(KVT_ALLOC(bytes, 0));
    self->read_size = bytes;
  }
  return true;
}

bool BufferedStream_SetWriteBufferSize(BufferedStream *stream, int32_t bytes) {
  BufferedStream *self = BufferedStream_Self(stream);
  if (self->write_buffer != nullptr) KVT_FREE(self->write_buffer);
  self->write_buffer = nullptr;
  self->write_size = 0;
  self->write_len = 0;
  self->write_pos = 0;
  if (bytes > 0) {
    self->write_buffer = static_cast<uint8_t *>(KVT_ALLOC(bytes, 0));
    self->write_size = bytes;
  }
  return true;
}

// ---- Reading ----------------------------------------------------------------

bool BufferedStream_Read(void *stream, void *buffer, int32_t wanted, int32_t *got) {
  BufferedStream *self = BufferedStream_Self(stream);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(got);
  *got = 0;
  Stream *inner = self->stream.inner;
  if (inner == nullptr || inner->ops == nullptr || inner->ops->Read == nullptr ||
      self->read_buffer == nullptr || wanted < 0)
    return false;
  BUFSTREAM_TRACE(self, "Read [Size %d Pos %lli]", wanted, self->position);
  if (self->write_len > 0)
    BUFSTREAM_TRACE(self, "Switch from write to read, not yet supported [%lli]", self->position);

  uint8_t *out = static_cast<uint8_t *>(buffer);
  if (wanted > 0 && wanted <= BufferedStream_Unread(self)) {
    // The common case of the byte-at-a-time readers: served from the buffer.
    if (wanted == 1)
      *out = self->read_buffer[self->read_pos];
    else
      memcpy(out, self->read_buffer + self->read_pos, static_cast<size_t>(wanted));
    self->read_pos += wanted;
    self->read_copies++;
    BUFSTREAM_TRACE(self, "Emptied [Copied %d Remaining %d Buf %d:%d Pos %lli]", wanted, 0,
                    self->read_pos, self->read_fill, self->position);
    *got = wanted;
    return true;
  }
  int32_t done = 0;
  while (done < wanted) {
    if (self->read_fill == 0 || self->read_pos == self->read_fill) {
      // Refill after the valid bytes, so that a short refill is topped up
      // next time without ever writing past the buffer.
      if (self->read_fill == self->read_size) {
        self->read_fill = 0;
        self->read_pos = 0;
      }
      int32_t room = self->read_size - self->read_fill;
      int32_t filled = 0;
      Stream_Read(inner, self->read_buffer + self->read_fill, room, &filled);
      if (filled <= 0) {
        *got = done;
        return false;
      }
      self->position += filled;
      self->read_fill += filled;
      self->read_fills++;
      BUFSTREAM_TRACE(self, "Filled [Read %d/%d Buf %d:%d Pos %lli]", filled, room,
                      self->read_pos, self->read_fill, self->position);
    }
    int32_t count = BufferedStream_Unread(self);
    if (count > wanted - done) count = wanted - done;
    memcpy(out + done, self->read_buffer + self->read_pos, static_cast<size_t>(count));
    self->read_pos += count;
    done += count;
    self->read_copies++;
    BUFSTREAM_TRACE(self, "Emptied [Copied %d Remaining %d Buf %d:%d Pos %lli]", count,
                    wanted - done, self->read_pos, self->read_fill, self->position);
  }
  *got = wanted;
  return true;
}

bool BufferedStream_Peek(void *stream, void *buffer, int32_t wanted, int32_t *got) {
  BufferedStream *self = BufferedStream_Self(stream);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(got);
  *got = 0;
  if (wanted < 0) return false;
  int32_t held = BufferedStream_Unread(self);
  if (held > wanted) held = wanted;
  if (held > 0) memcpy(buffer, self->read_buffer + self->read_pos, static_cast<size_t>(held));
  if (held == wanted) {
    *got = wanted;
    return true;
  }
  // The inner stream stands right after the buffered bytes.
  Stream *inner = BufferedStream_Inner(self, Stream_SupportsPeek);
  if (inner == nullptr) return false;
  int32_t more = 0;
  bool ok = Stream_Peek(inner, static_cast<uint8_t *>(buffer) + held, wanted - held, &more);
  *got = held + more;
  // Like every peek: true when at least one byte was delivered.
  return ok || *got > 0;
}

// ---- Writing ----------------------------------------------------------------

bool BufferedStream_Write(void *stream, const void *data, int32_t length, int32_t *written) {
  BufferedStream *self = BufferedStream_Self(stream);
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(written);
  *written = 0;
  Stream *inner = BufferedStream_Inner(self, Stream_SupportsWrite);
  if (inner == nullptr || self->write_buffer == nullptr || length < 0) return false;
  BUFSTREAM_TRACE(self, "Write [Size %d Len %d Pos %lli]", length, self->write_len,
                  self->position);

  if (self->read_fill > 0) {
    // Switch to writing: forget the read buffer and put the inner stream
    // back where the caller stands (only needed when bytes were unread).
    int32_t unread = BufferedStream_Unread(self);
    self->position -= unread;
    self->read_fill = 0;
    self->read_pos = 0;
    BUFSTREAM_TRACE(self, "Switch from read to write [%lli]", self->position);
    if (unread > 0 && !Stream_Seek(inner, self->position, STREAM_SEEK_SET)) return false;
  }

  const uint8_t *in = static_cast<const uint8_t *>(data);
  int32_t done = 0;
  while (done < length) {
    int32_t room = self->write_size - self->write_pos;
    if (room == 0) {
      if (!BufferedStream_FlushGathered(self, inner)) {
        *written = done;
        return false;
      }
      continue;
    }
    int32_t count = length - done < room ? length - done : room;
    memcpy(self->write_buffer + self->write_pos, in + done, static_cast<size_t>(count));
    self->write_pos += count;
    if (self->write_len < self->write_pos) self->write_len = self->write_pos;
    done += count;
    self->write_copies++;
    BUFSTREAM_TRACE(self, "Write copy [Remaining %d Write %d:%d Len %d]", length - done,
                    self->write_pos, count, self->write_len);
  }
  *written = length;
  return true;
}

bool BufferedStream_Flush(void *stream) {
  BufferedStream *self = BufferedStream_Self(stream);
  Stream *inner = BufferedStream_Inner(self, Stream_SupportsWrite);
  if (inner == nullptr) return false;
  return BufferedStream_FlushGathered(self, inner);
}

// ---- Positions --------------------------------------------------------------

bool BufferedStream_Tell(void *stream, int64_t *position) {
  BufferedStream *self = BufferedStream_Self(stream);
  KVT_CHECK_POINTER(position);
  *position = 0;
  Stream *inner = BufferedStream_Inner(self, Stream_SupportsTell);
  if (inner == nullptr) return false;
  int64_t at = 0;
  if (!Stream_Tell(inner, &at)) return false;
  self->position = at;
  BUFSTREAM_TRACE(self, "Tell [Pos %lli ReadPos %d WritePos %d]\n", self->position,
                  self->read_pos, self->write_pos);
  *position = BufferedStream_Logical(self);
  return true;
}

bool BufferedStream_Seek(void *stream, int64_t offset, int32_t origin) {
  BufferedStream *self = BufferedStream_Self(stream);
  BUFSTREAM_TRACE(self, "Seek [Origin %d Offset %lli Pos %lli]\n", origin, offset,
                  self->position);
  if (origin != STREAM_SEEK_SET && origin != STREAM_SEEK_CUR && origin != STREAM_SEEK_END)
    return false;

  // Targets inside the buffered bytes only move the buffer positions.
  int64_t target = origin == STREAM_SEEK_SET ? offset : BufferedStream_Logical(self) + offset;
  if (origin == STREAM_SEEK_END) {
    if (self->write_len == 0) target = -1;
    else {
      // The gathered bytes end the data unless the inner stream is longer.
      int64_t size = 0;
      Stream *sized = BufferedStream_Inner(self, Stream_SupportsGetSize);
      bool longer = sized != nullptr && Stream_GetSize(sized, &size) &&
                    size > self->position + self->write_len;
      target = longer ? -1 : self->position + self->write_len;
    }
  }
  if (target >= 0 && self->write_len > 0 && target >= self->position &&
      target <= self->position + self->write_len) {
    self->write_pos = static_cast<int32_t>(target - self->position);
    return true;
  }
  if (target >= 0 && self->read_fill > 0 && target >= self->position - self->read_fill &&
      target < self->position) {
    self->read_pos = static_cast<int32_t>(target - (self->position - self->read_fill));
    return true;
  }

  // Elsewhere: write out what is gathered, drop the read buffer and move
  // the inner stream.
  Stream *inner = BufferedStream_Inner(self, Stream_SupportsSeek);
  if (inner == nullptr) return false;
  if (self->write_len > 0) {
    Stream *sink = BufferedStream_Inner(self, Stream_SupportsWrite);
    if (sink == nullptr || !BufferedStream_FlushGathered(self, sink)) return false;
  }
  self->position -= BufferedStream_Unread(self);
  self->read_fill = 0;
  self->read_pos = 0;
  bool ok = origin == STREAM_SEEK_END ? Stream_Seek(inner, offset, STREAM_SEEK_END)
                                      : Stream_Seek(inner, target, STREAM_SEEK_SET);
  int64_t at = 0;
  if (Stream_Tell(inner, &at)) self->position = at;
  else if (ok && origin != STREAM_SEEK_END) self->position = target;
  return ok;
}

bool BufferedStream_GetSize(void *stream, int64_t *size) {
  BufferedStream *self = BufferedStream_Self(stream);
  KVT_CHECK_POINTER(size);
  *size = 0;
  Stream *inner = BufferedStream_Inner(self, Stream_SupportsGetSize);
  if (inner == nullptr || !Stream_GetSize(inner, size)) return false;
  // Gathered bytes may already reach past the inner stream's end.
  if (self->position + self->write_len > *size) *size = self->position + self->write_len;
  return true;
}

bool BufferedStream_IsOpen(void *stream) {
  BufferedStream *self = BufferedStream_Self(stream);
  Stream *inner = BufferedStream_Inner(self, Stream_SupportsIsOpen);
  return inner != nullptr && Stream_IsOpen(inner);
}

bool BufferedStream_Close(void *stream) {
  BufferedStream *self = BufferedStream_Self(stream);
  if (self->write_len > 0) BufferedStream_Flush(self);
  BufferedStream_Log(self, 0, "Close");
  int32_t reads = self->read_copies + self->read_fills;
  if (reads > 0)
    BufferedStream_Log(self, kTraceLevel, "Read efficiency %.02f%%",
                       self->read_copies * 100.0 / reads);
  int32_t writes = self->write_copies + self->write_flushes;
  if (writes > 0)
    BufferedStream_Log(self, kTraceLevel, "Write efficiency %.02f%%",
                       self->write_copies * 100.0 / writes);
  self->read_fill = 0;
  self->read_pos = 0;
  Stream *inner = BufferedStream_Inner(self, Stream_SupportsClose);
  return inner != nullptr && Stream_Close(inner);
}

void BufferedStream_Log(BufferedStream *stream, int level, const char *format, ...) {
  BufferedStream *self = BufferedStream_Self(stream);
  KVT_CHECK_POINTER(format);
  va_list args;
  va_start(args, format);
  BufferedStream_LogV(self, level, format, args);
  va_end(args);
}
