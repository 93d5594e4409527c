// Pipe: the class object that scripts and the process layer use for a named
// or anonymous pipe. It keeps the pipe's settings, owns at most one platform
// pipe while open, embeds a Stream, and, as the reading side, reports the
// bytes that arrive as ("Pipe", "Read") notifications from its process tick.
//
// Pipes are used on the main thread only and never block it: they open
// non-blocking, and a read asks for no more than is waiting.
#pragma once

#include <cstdint>

#include "core/linux/platform.h"
#include "core/stream.h"

struct Dictionary;
struct Pipe;

constexpr uint32_t PIPE_CLASS_ID = 0xd37c58a8;
// The name (without the folder) and the full name, NUL included.
constexpr int32_t PIPE_NAME_SIZE = 320;
// The most one process tick reads and reports.
constexpr int32_t PIPE_READ_CHUNK = 4096;

// A fresh pipe: one reference, a new instance id registered in the instance
// registry, parent reads set, closed, buffer size 0.
Pipe *Pipe_Create();
Pipe *Pipe_AddRef(Pipe *pipe);
// Drops one reference and clears the caller's pointer; the last one
// unregisters the instance, closes the pipe and frees it.
int32_t Pipe_Delete(Pipe **pipe);
bool Pipe_IsPipe(const void *object);

// The name without the folder; empty makes an anonymous pipe. A name that
// does not fit PIPE_NAME_SIZE is refused and the old one stays: a cut name
// would name another pipe.
bool Pipe_SetName(Pipe *pipe, const char *name);
const char *Pipe_GetName(Pipe *pipe);
// Sizes below 1 are refused and the old value stays.
bool Pipe_SetBufferSize(Pipe *pipe, int32_t size);
int32_t Pipe_GetBufferSize(Pipe *pipe);
bool Pipe_SetOpenExisting(Pipe *pipe, bool open_existing);
bool Pipe_GetOpenExisting(Pipe *pipe);
// The parent-reads flag: this process reads (an anonymous pipe keeps its read
// end) and the process tick reports what arrives.
bool Pipe_SetReadNotify(Pipe *pipe, bool parent_reads);
bool Pipe_GetReadNotify(Pipe *pipe);

// Closes an open platform pipe and opens a new one from the settings.
bool Pipe_Open(Pipe *pipe);
bool Pipe_Reopen(Pipe *pipe);
bool Pipe_Close(Pipe *pipe);
bool Pipe_IsOpen(Pipe *pipe);
// The owned platform pipe (NULL while closed); the launcher takes the child's
// end from it.
PlatformPipe *Pipe_GetPlatformPipe(Pipe *pipe);
Stream *Pipe_GetStream(Pipe *pipe);

// Each sets its count to 0 first; false when closed or when the platform
// operation fails. Nothing waiting is a success with 0 bytes. A result shorter
// than size is NUL-terminated in the buffer.
bool Pipe_Read(Pipe *pipe, void *buffer, int32_t size, int32_t *count);
// The waiting bytes, not consumed.
bool Pipe_Peek(Pipe *pipe, void *buffer, int32_t size, int32_t *count);
bool Pipe_Write(Pipe *pipe, const void *data, int32_t size, int32_t *count);
bool Pipe_Flush(Pipe *pipe);

// The interop tick: with parent reads set, reads up to PIPE_READ_CHUNK bytes
// and reports them (Pipe_FireRead); always true.
bool Pipe_Process(Pipe *pipe);
// Fires ("Pipe", "Read") from the pipe's id with {"buffer": Base64 of the bytes}.
bool Pipe_FireRead(Pipe *pipe, const void *data, int32_t size);

// The invoker of the script class "KVT.Pipe"; user_context is the Pipe.
bool ApiGen_InvokePipe(void *user_context, Dictionary *call, Dictionary *answer);
