// Memory streams. The block grows on writes by at least
// MEMSTREAM_GROW_STEP bytes of writable room and is re-allocated with half
// again as much capacity, so small appends cost a logarithmic number of
// re-allocations. Sizes are 32-bit fields; every size computation runs in 64
// bits and a result that does not fit is refused rather than wrapped.
#include "core/memstream.h"

#include <climits>
#include <cstring>

#include "core/core-class.h"
#include "core/core.h"
#include "core/linux/critsection.h"
#include "core/linux/platform.h"

static const char kModule[] = "core/memstream";

struct MemStream {
  ClassObject header;
  Stream stream;
  uint8_t *buffer;          // NULL until the first allocation
  volatile int32_t ref_count; // pointers into buffer lent out
  int32_t capacity;         // bytes allocated
  int32_t max_size;         // bound for capacity; 0 means none
  int32_t size;             // the writable size
  int64_t position;
  int32_t length;           // valid bytes from the start of buffer
  int32_t transaction_start; // -1 when no transaction is open
  CriticalSection *lock;
  bool locking;
  bool is_open;
  bool auto_grow;
};

namespace {

const StreamInterface kMemStreamInterface = {
    .Peek = MemStream_Peek,
    .Write = MemStream_Write,
    .WriteAsync = nullptr,
    .Read = MemStream_Read,
    .ReadAsync = nullptr,
    .Seek = MemStream_Seek,
    .Flush = nullptr,
    .Tell = MemStream_Tell,
    .GetSize = MemStream_GetSize,
    .IsOpen = MemStream_IsOpen,
    .Close = MemStream_Close,
};

MemStream *MemStream_Self(void *self) {
  KVT_CHECK_CLASS(self, MEMSTREAM_CLASS_ID);
  return static_cast<MemStream *>(self);
}

// Holds the stream's lock for a "locked" operation while locking is on.
class MemStreamGuard {
public:
  explicit MemStreamGuard(MemStream *stream)
      : lock_(stream->locking ? stream->lock : nullptr) {
    if (lock_ != nullptr) CriticalSection_Enter(lock_, kModule, __LINE__);
  }
  ~MemStreamGuard() {
    if (lock_ != nullptr) CriticalSection_Leave(lock_, kModule, __LINE__);
  }
  MemStreamGuard(const MemStreamGuard &) = delete;
  MemStreamGuard &operator=(const MemStreamGuard &) = delete;

private:
  CriticalSection *lock_;
};

// Frees the block; lent pointers must all have come back.
void MemStream_FreeBlock(MemStream *self) {
  KVT_ASSERT(self->ref_count == 0, "Reference to buffer not released before being reset [%d]",
             self->ref_count);
  if (self->buffer != nullptr) KVT_FREE(self->buffer);
  self->buffer = nullptr;
}

void MemStream_CloseLocked(MemStream *self) {
  MemStream_FreeBlock(self);
  self->capacity = 0;
  self->size = 0;
  self->position = 0;
  self->length = 0;
  self->is_open = false;
}

void MemStream_Delete(void *object_address) {
  MemStream **address = static_cast<MemStream **>(object_address);
  MemStream *self = *address;
  MemStream_CloseLocked(self);
  if (self->lock != nullptr) CriticalSection_Delete(&self->lock);
  KVT_FREE(self);
  *address = nullptr;
}

// The common step of the reads: copies min(length, data after offset).
bool MemStream_ReadAt(MemStream *self, int64_t offset, void *buffer, int32_t length,
                      int32_t *got) {
  int64_t available = static_cast<int64_t>(self->length) - offset;
  int64_t n = length < available ? length : available;
  if (n < 0 || offset < 0) n = 0;
  if (self->buffer != nullptr && n > 0 && buffer != nullptr)
    memcpy(buffer, self->buffer + offset, static_cast<size_t>(n));
  *got = static_cast<int32_t>(n);
  return n != 0;
}

// Writable room after offset, never negative.
int64_t MemStream_Room(const MemStream *self, int64_t offset) {
  int64_t room = static_cast<int64_t>(self->size) - offset;
  return room > 0 ? room : 0;
}

// The common step of Write and Append.
bool MemStream_WriteAt(MemStream *self, int64_t offset, const void *data, int32_t length,
                       int32_t *written) {
  *written = 0;
  if (length <= 0) return false;
  int64_t n = MemStream_Room(self, offset);
  if (n > length) n = length;
  bool at_bound = self->max_size > 0 && self->size >= self->max_size;
  if (n < length && self->auto_grow && !at_bound) {
    int64_t missing = length - n;
    int64_t step = missing > MEMSTREAM_GROW_STEP ? missing : int64_t{MEMSTREAM_GROW_STEP};
    // A size past the 32-bit fields is refused; the write is then short.
    MemStream_Allocate(self, static_cast<int64_t>(self->size) + step, true, false, kModule,
                       __LINE__);
    n = MemStream_Room(self, offset);
    if (n > length) n = length;
  }
  if (n == 0) return false;
  memcpy(self->buffer + offset, data, static_cast<size_t>(n));
  if (offset + n > self->length) self->length = static_cast<int32_t>(offset + n);
  *written = static_cast<int32_t>(n);
  return true;
}

} // namespace

// ---- Life cycle -------------------------------------------------------------

MemStream *MemStream_Create() {
  MemStream *self = KVT_CLASS_CREATE(MemStream, MEMSTREAM_CLASS_ID, MemStream_Delete);
  self->stream.self = self;
  self->stream.ops = &kMemStreamInterface;
  self->transaction_start = -1;
  return self;
}

bool MemStream_Release(MemStream **stream) {
  return KVT_RELEASE_CLASS(stream, MEMSTREAM_CLASS_ID);
}

Stream *MemStream_GetStream(MemStream *stream) {
  KVT_CHECK_CLASS(stream, MEMSTREAM_CLASS_ID);
  return &stream->stream;
}

bool MemStream_Allocate(MemStream *stream, int64_t size, bool keep_data, bool force,
                        const char *file, int line) {
  MemStream *self = MemStream_Self(stream);
  if (size < 0 || size > INT32_MAX) return false;
  MemStreamGuard guard(self);
  if (size == 0) {
    self->length = 0;
    self->position = 0;
    MemStream_CloseLocked(self);
    return true;
  }
  if (self->capacity >= size && !force) {
    self->size = static_cast<int32_t>(size);
    if (!keep_data) {
      self->length = 0;
      self->position = 0;
    }
    self->is_open = true;
    return true;
  }

  // A new block, with half again as much room once the stream has grown
  // before. The headroom is cut at the largest size the fields can hold.
  int64_t capacity = self->buffer == nullptr ? size : size + size / 2;
  if (capacity > INT32_MAX) capacity = INT32_MAX;
  if (self->max_size > 0 && capacity > self->max_size) {
    capacity = self->max_size;
    if (size > self->max_size) size = self->max_size;
  }
  KVT_ASSERT(self->ref_count == 0, "Reference to buffer not released before being reset [%d]",
             self->ref_count);
  uint8_t *block = static_cast<uint8_t *>(
      Memory_Alloc(capacity, 0, file != nullptr ? file : kModule, line,
                   __builtin_return_address(0)));
  int32_t kept = 0;
  if (keep_data && self->buffer != nullptr) {
    int64_t count = self->length;
    if (count > capacity) count = capacity;
    if (count > self->size) count = self->size;
    if (count > 0) memcpy(block, self->buffer, static_cast<size_t>(count));
    kept = static_cast<int32_t>(count);
  }
  MemStream_FreeBlock(self);
  self->buffer = block;
  self->capacity = static_cast<int32_t>(capacity);
  self->size = static_cast<int32_t>(size);
  self->length = kept;
  // Keep the position, but never past the data that survived.
  if (!keep_data || self->position > kept) self->position = keep_data ? kept : 0;
  self->is_open = true;
  return true;
}

// ---- Stream slots -----------------------------------------------------------

bool MemStream_Peek(void *stream, void *buffer, int32_t length, int32_t *got) {
  MemStream *self = MemStream_Self(stream);
  KVT_CHECK_POINTER(got);
  MemStreamGuard guard(self);
  return MemStream_ReadAt(self, self->position, buffer, length, got);
}

bool MemStream_Read(void *stream, void *buffer, int32_t length, int32_t *got) {
  MemStream *self = MemStream_Self(stream);
  KVT_CHECK_POINTER(got);
  MemStreamGuard guard(self);
  bool ok = MemStream_ReadAt(self, self->position, buffer, length, got);
  self->position += *got;
  return ok;
}

bool MemStream_Write(void *stream, const void *data, int32_t length, int32_t *written) {
  MemStream *self = MemStream_Self(stream);
  KVT_CHECK_POINTER(written);
  MemStreamGuard guard(self);
  bool ok = MemStream_WriteAt(self, self->position, data, length, written);
  self->position += *written;
  return ok;
}

bool MemStream_Seek(void *stream, int64_t offset, int32_t origin) {
  MemStream *self = MemStream_Self(stream);
  return Stream_SeekWithin(&self->position, self->length, offset, origin);
}

bool MemStream_Tell(void *stream, int64_t *position) {
  MemStream *self = MemStream_Self(stream);
  KVT_CHECK_POINTER(position);
  *position = self->position;
  return true;
}

bool MemStream_GetSize(void *stream, int64_t *size) {
  MemStream *self = MemStream_Self(stream);
  KVT_CHECK_POINTER(size);
  MemStreamGuard guard(self);
  *size = self->length;
  return true;
}

bool MemStream_IsOpen(void *stream) { return MemStream_Self(stream)->is_open; }

bool MemStream_Close(void *stream) {
  MemStream *self = MemStream_Self(stream);
  MemStreamGuard guard(self);
  MemStream_CloseLocked(self);
  return true;
}

// ---- Queue operations -------------------------------------------------------

bool MemStream_Append(MemStream *stream, const void *data, int32_t length, int32_t *written) {
  MemStream *self = MemStream_Self(stream);
  KVT_CHECK_POINTER(written);
  MemStreamGuard guard(self);
  return MemStream_WriteAt(self, self->length, data, length, written);
}

bool MemStream_PeekAt(MemStream *stream, int64_t offset, void *buffer, int32_t length,
                      int32_t *got) {
  MemStream *self = MemStream_Self(stream);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(got);
  MemStreamGuard guard(self);
  return MemStream_ReadAt(self, offset, buffer, length, got);
}

bool MemStream_ReadFront(MemStream *stream, void *buffer, int32_t length, int32_t *got) {
  MemStream *self = MemStream_Self(stream);
  KVT_CHECK_POINTER(got);
  MemStreamGuard guard(self);
  bool ok = MemStream_ReadAt(self, 0, buffer, length, got);
  MemStream_DiscardFront(self, *got);
  return buffer == nullptr || ok;
}

bool MemStream_DiscardFront(MemStream *stream, int32_t count) {
  MemStream *self = MemStream_Self(stream);
  MemStreamGuard guard(self);
  if (count > 0) {
    if (count >= self->length) {
      self->length = 0;
    } else {
      memmove(self->buffer, self->buffer + count, static_cast<size_t>(self->length - count));
      self->length -= count;
    }
    if (self->position > self->length) self->position = self->length;
  }
  return self->length > 0;
}

bool MemStream_DiscardBack(MemStream *stream, int32_t count) {
  MemStream *self = MemStream_Self(stream);
  MemStreamGuard guard(self);
  if (count > 0) self->length = count >= self->length ? 0 : self->length - count;
  if (self->position > self->length) self->position = self->length;
  return true;
}

bool MemStream_Clear(MemStream *stream) {
  MemStream *self = MemStream_Self(stream);
  MemStreamGuard guard(self);
  self->length = 0;
  self->position = 0;
  return true;
}

// ---- Sizes ------------------------------------------------------------------

int32_t MemStream_GetLength(MemStream *stream) {
  MemStream *self = MemStream_Self(stream);
  MemStreamGuard guard(self);
  return self->length;
}

int32_t MemStream_GetCapacity(MemStream *stream) { return MemStream_Self(stream)->capacity; }

int32_t MemStream_GetBufferSize(MemStream *stream) { return MemStream_Self(stream)->size; }

int32_t MemStream_GetFreeSpace(MemStream *stream) {
  MemStream *self = MemStream_Self(stream);
  if (self->max_size <= 0) return 0;
  int32_t space = self->max_size - self->length;
  return space > 0 ? space : 0;
}

// ---- Lent pointers ----------------------------------------------------------

bool MemStream_GetBufferAt(MemStream *stream, int32_t offset, uint8_t **pointer) {
  MemStream *self = MemStream_Self(stream);
  KVT_CHECK_POINTER(pointer);
  *pointer = nullptr;
  if (offset < 0 || offset >= self->size || self->buffer == nullptr) return false;
  *pointer = self->buffer + offset;
  Platform_Increment(&self->ref_count);
  return true;
}

bool MemStream_GetBuffer(MemStream *stream, uint8_t **pointer) {
  return MemStream_GetBufferAt(stream, 0, pointer);
}

bool MemStream_ReleaseBuffer(MemStream *stream, uint8_t **buffer_ptr) {
  MemStream *self = MemStream_Self(stream);
  KVT_CHECK_POINTER(buffer_ptr);
  if (*buffer_ptr == nullptr) return false;
  KVT_ASSERT((self->buffer <= (uint8_t *)*buffer_ptr) &&
                 ((uint8_t *)*buffer_ptr <= self->buffer + self->size),
             "Invalid pointer (0x%p <= 0x%p <= 0x%p)", self->buffer, *buffer_ptr,
             self->buffer + self->size);
  Platform_Decrement(&self->ref_count);
  *buffer_ptr = nullptr;
  return true;
}

// ---- Settings ---------------------------------------------------------------

bool MemStream_SetLocking(MemStream *stream, bool on) {
  MemStream *self = MemStream_Self(stream);
  self->locking = on;
  if (on && self->lock == nullptr) self->lock = CriticalSection_Create(kModule, __LINE__);
  if (!on && self->lock != nullptr) CriticalSection_Delete(&self->lock);
  return true;
}

bool MemStream_SetAutoGrow(MemStream *stream, bool on) {
  MemStream_Self(stream)->auto_grow = on;
  return true;
}

bool MemStream_SetMaxSize(MemStream *stream, int32_t bytes) {
  MemStream_Self(stream)->max_size = bytes > 0 ? bytes : 0;
  return true;
}

// ---- Transactions -----------------------------------------------------------

bool MemStream_BeginTransaction(MemStream *stream) {
  MemStream *self = MemStream_Self(stream);
  // Wait for another thread's transaction before looking at the marker.
  if (self->locking && self->lock != nullptr) CriticalSection_Enter(self->lock, kModule, __LINE__);
  KVT_ASSERT(self->transaction_start == -1, "Buffer already in transaction");
  self->transaction_start = self->length;
  return true;
}

bool MemStream_EndTransaction(MemStream *stream, bool rollback) {
  MemStream *self = MemStream_Self(stream);
  KVT_ASSERT(self->transaction_start != -1, "Buffer not in transaction");
  if (rollback && self->transaction_start < self->length) {
    self->length = self->transaction_start;
    if (self->position > self->length) self->position = self->length;
  }
  self->transaction_start = -1;
  if (self->locking && self->lock != nullptr) CriticalSection_Leave(self->lock, kModule, __LINE__);
  return true;
}
