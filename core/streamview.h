// Stream views: a stream over a block of caller memory that the view neither
// allocates nor frees. Used to parse from and print into plain buffers.
#pragma once

#include <cstdint>

#include "core/stream.h"

enum : uint32_t { STREAMVIEW_CLASS_ID = 0x48929fc0 };

struct StreamView;

StreamView *StreamView_Create();
// Drops one reference and clears *view; true when the object was destroyed.
bool StreamView_Release(StreamView **view);
Stream *StreamView_GetStream(StreamView *view);

// Forgets the previous block; with data not NULL takes length readable and
// capacity writable bytes and moves to position 0. A view for reading has
// length = capacity = the block's size; a view for writing length 0.
bool StreamView_SetBuffer(StreamView *view, void *data, int64_t length, int64_t capacity);
// Runs a document writer into a caller's buffer of capacity bytes (a
// negative capacity counts as 0); *written is what landed there, and the
// result is the writer's (false when the buffer was too small).
bool StreamView_WriteInto(bool (*write)(void *object, Stream *stream), void *object, void *buffer,
                          int32_t capacity, int32_t *written);

// The stream slots; self is the StreamView.
bool StreamView_Peek(void *self, void *buffer, int32_t length, int32_t *got);
bool StreamView_Read(void *self, void *buffer, int32_t length, int32_t *got);
bool StreamView_Write(void *self, const void *data, int32_t length, int32_t *written);
bool StreamView_Seek(void *self, int64_t offset, int32_t origin);
bool StreamView_Tell(void *self, int64_t *position);
bool StreamView_GetSize(void *self, int64_t *size);
// True while the view has a writable capacity.
bool StreamView_IsOpen(void *self);
bool StreamView_Close(void *self);
