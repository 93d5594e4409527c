// Memory streams: a growable block owned by the stream. The scratch buffer of
// the parsers, request and response bodies, the byte queues of a web-server
// connection and the staging area of the enciphering stream. A MemStream can
// lock itself for use from several threads, lend out pointers into its
// block, grow on writes up to a maximum, drop bytes from its front like a
// queue and group appends into transactions.
#pragma once

#include <cstdint>

#include "core/stream.h"

enum : uint32_t { MEMSTREAM_CLASS_ID = 0xa2214518 };

// Growth on a write adds at least this much writable room.
enum : int32_t { MEMSTREAM_GROW_STEP = 4096 };

struct MemStream;

// A new, empty and closed stream with one reference and no block.
MemStream *MemStream_Create();
// Drops one reference and clears *stream; true when the object was destroyed.
bool MemStream_Release(MemStream **stream);
Stream *MemStream_GetStream(MemStream *stream);

// Sizes the writable area (see the module's notes in the source). A size of 0
// frees the block and closes the stream. A size that does not fit the 32-bit
// fields (negative or above INT32_MAX) is refused with false and changes
// nothing. file and line name the caller for the memory layer.
bool MemStream_Allocate(MemStream *stream, int64_t size, bool keep_data, bool force,
                        const char *file, int line);

// The stream slots; self is the MemStream.
bool MemStream_Peek(void *self, void *buffer, int32_t length, int32_t *got);
bool MemStream_Read(void *self, void *buffer, int32_t length, int32_t *got);
bool MemStream_Write(void *self, const void *data, int32_t length, int32_t *written);
bool MemStream_Seek(void *self, int64_t offset, int32_t origin);
bool MemStream_Tell(void *self, int64_t *position);
bool MemStream_GetSize(void *self, int64_t *size);
bool MemStream_IsOpen(void *self);
bool MemStream_Close(void *self);

// Writes at the end of the data without moving the position.
bool MemStream_Append(MemStream *stream, const void *data, int32_t length, int32_t *written);
// Copies from an absolute offset; the position does not move.
bool MemStream_PeekAt(MemStream *stream, int64_t offset, void *buffer, int32_t length,
                      int32_t *got);
// Takes up to length bytes from the front (a NULL buffer only counts them)
// and removes them; false only when a buffer was given and nothing came.
bool MemStream_ReadFront(MemStream *stream, void *buffer, int32_t length, int32_t *got);
// Removes count bytes from the front; true while data remains.
bool MemStream_DiscardFront(MemStream *stream, int32_t count);
bool MemStream_DiscardBack(MemStream *stream, int32_t count);
// Empties the data and keeps the block.
bool MemStream_Clear(MemStream *stream);

int32_t MemStream_GetLength(MemStream *stream);
int32_t MemStream_GetCapacity(MemStream *stream);
// The writable size.
int32_t MemStream_GetBufferSize(MemStream *stream);
// The maximum minus the data held; 0 when there is no maximum.
int32_t MemStream_GetFreeSpace(MemStream *stream);

// Lends a pointer into the block (offset below the writable size); every
// lent pointer must come back through MemStream_ReleaseBuffer before the
// block is freed or replaced.
bool MemStream_GetBufferAt(MemStream *stream, int32_t offset, uint8_t **pointer);
bool MemStream_GetBuffer(MemStream *stream, uint8_t **pointer);
bool MemStream_ReleaseBuffer(MemStream *stream, uint8_t **buffer_ptr);

bool MemStream_SetLocking(MemStream *stream, bool on);
bool MemStream_SetAutoGrow(MemStream *stream, bool on);
// 0 means no bound.
bool MemStream_SetMaxSize(MemStream *stream, int32_t bytes);

// Holds the stream's lock from begin to end (when locking is on), so that a
// sequence such as "check the free space, then append" is atomic. Rolling
// back cuts the data to its length at the beginning.
bool MemStream_BeginTransaction(MemStream *stream);
bool MemStream_EndTransaction(MemStream *stream, bool rollback);
