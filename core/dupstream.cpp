// The duplex stream: two self-locking, bounded memory queues.
#include "core/dupstream.h"

#include "core/core-class.h"
#include "core/core.h"
#include "core/memstream.h"

static const char kModule[] = "core/dupstream";

struct DupStream {
  ClassObject header;
  MemStream *input;  // bytes received
  MemStream *output; // bytes to send
};

namespace {

DupStream *DupStream_Self(DupStream *dup) {
  KVT_CHECK_CLASS(dup, DUPSTREAM_CLASS_ID);
  return dup;
}

MemStream *DupStream_NewQueue() {
  MemStream *queue = MemStream_Create();
  MemStream_SetAutoGrow(queue, true);
  MemStream_SetMaxSize(queue, DUPSTREAM_QUEUE_MAX);
  MemStream_SetLocking(queue, true);
  return queue;
}

void DupStream_Delete(void *object_address) {
  DupStream **address = static_cast<DupStream **>(object_address);
  DupStream *self = *address;
  MemStream_Release(&self->input);
  MemStream_Release(&self->output);
  KVT_FREE(self);
  *address = nullptr;
}

} // namespace

DupStream *DupStream_Create() {
  DupStream *self = KVT_CLASS_CREATE(DupStream, DUPSTREAM_CLASS_ID, DupStream_Delete);
  self->input = DupStream_NewQueue();
  self->output = DupStream_NewQueue();
  return self;
}

bool DupStream_Release(DupStream **dup) { return KVT_RELEASE_CLASS(dup, DUPSTREAM_CLASS_ID); }

bool DupStream_SetLocking(DupStream *dup, bool on) {
  DupStream *self = DupStream_Self(dup);
  MemStream_SetLocking(self->input, on);
  return MemStream_SetLocking(self->output, on);
}

// ---- Input queue ------------------------------------------------------------

bool DupStream_InputAppend(DupStream *dup, const void *data, int32_t length, int32_t *written) {
  return MemStream_Append(DupStream_Self(dup)->input, data, length, written);
}

bool DupStream_InputRead(DupStream *dup, void *buffer, int32_t length, int32_t *got) {
  return MemStream_ReadFront(DupStream_Self(dup)->input, buffer, length, got);
}

bool DupStream_InputDiscard(DupStream *dup, int32_t count) {
  return MemStream_DiscardFront(DupStream_Self(dup)->input, count);
}

bool DupStream_InputGetLength(DupStream *dup, int32_t *length) {
  KVT_CHECK_POINTER(length);
  *length = MemStream_GetLength(DupStream_Self(dup)->input);
  return true;
}

bool DupStream_InputGetFreeSpace(DupStream *dup, int32_t *space) {
  KVT_CHECK_POINTER(space);
  *space = MemStream_GetFreeSpace(DupStream_Self(dup)->input);
  return true;
}

bool DupStream_InputGetBuffer(DupStream *dup, uint8_t **pointer, int32_t *length) {
  DupStream *self = DupStream_Self(dup);
  KVT_CHECK_POINTER(length);
  *length = MemStream_GetLength(self->input);
  return MemStream_GetBuffer(self->input, pointer);
}

bool DupStream_InputReleaseBuffer(DupStream *dup, uint8_t **pointer) {
  return MemStream_ReleaseBuffer(DupStream_Self(dup)->input, pointer);
}

bool DupStream_InputBeginTransaction(DupStream *dup) {
  return MemStream_BeginTransaction(DupStream_Self(dup)->input);
}

bool DupStream_InputEndTransaction(DupStream *dup) {
  return MemStream_EndTransaction(DupStream_Self(dup)->input, false);
}

// ---- Output queue -----------------------------------------------------------

bool DupStream_OutputAppend(DupStream *dup, const void *data, int32_t length, int32_t *written) {
  return MemStream_Append(DupStream_Self(dup)->output, data, length, written);
}

bool DupStream_OutputRead(DupStream *dup, void *buffer, int32_t length, int32_t *got) {
  return MemStream_ReadFront(DupStream_Self(dup)->output, buffer, length, got);
}

bool DupStream_OutputGetLength(DupStream *dup, int32_t *length) {
  KVT_CHECK_POINTER(length);
  *length = MemStream_GetLength(DupStream_Self(dup)->output);
  return true;
}

bool DupStream_OutputGetFreeSpace(DupStream *dup, int32_t *space) {
  KVT_CHECK_POINTER(space);
  *space = MemStream_GetFreeSpace(DupStream_Self(dup)->output);
  return true;
}

bool DupStream_OutputBeginTransaction(DupStream *dup) {
  return MemStream_BeginTransaction(DupStream_Self(dup)->output);
}

bool DupStream_OutputEndTransaction(DupStream *dup) {
  return MemStream_EndTransaction(DupStream_Self(dup)->output, false);
}
