// The duplex stream: the two byte queues of one web-server connection. Bytes
// received wait in the input queue, bytes to send in the output queue. Both
// queues lock themselves, grow on appends and hold at most
// DUPSTREAM_QUEUE_MAX bytes; users ask for the free space first and bracket
// "check, then append" with a transaction on that queue.
#pragma once

#include <cstdint>

enum : uint32_t { DUPSTREAM_CLASS_ID = 0x6d8a9d1f };
enum : int32_t { DUPSTREAM_QUEUE_MAX = 0x100000 };

struct DupStream;

DupStream *DupStream_Create();
// Drops one reference and clears *dup; true when the object was destroyed.
bool DupStream_Release(DupStream **dup);
bool DupStream_SetLocking(DupStream *dup, bool on);

bool DupStream_InputAppend(DupStream *dup, const void *data, int32_t length, int32_t *written);
bool DupStream_InputRead(DupStream *dup, void *buffer, int32_t length, int32_t *got);
bool DupStream_InputDiscard(DupStream *dup, int32_t count);
bool DupStream_InputGetLength(DupStream *dup, int32_t *length);
bool DupStream_InputGetFreeSpace(DupStream *dup, int32_t *space);
// Lends the start of the input data and its length; give the pointer back
// with DupStream_InputReleaseBuffer.
bool DupStream_InputGetBuffer(DupStream *dup, uint8_t **pointer, int32_t *length);
bool DupStream_InputReleaseBuffer(DupStream *dup, uint8_t **pointer);
bool DupStream_InputBeginTransaction(DupStream *dup);
bool DupStream_InputEndTransaction(DupStream *dup);

bool DupStream_OutputAppend(DupStream *dup, const void *data, int32_t length, int32_t *written);
bool DupStream_OutputRead(DupStream *dup, void *buffer, int32_t length, int32_t *got);
bool DupStream_OutputGetLength(DupStream *dup, int32_t *length);
bool DupStream_OutputGetFreeSpace(DupStream *dup, int32_t *space);
bool DupStream_OutputBeginTransaction(DupStream *dup);
bool DupStream_OutputEndTransaction(DupStream *dup);
