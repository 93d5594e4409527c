// Response bodies of the WebKit host. Each kind is a Stream over what it
// owns: a private copy of a few bytes, a handed-over buffer, a skin file or
// a memory stream. The host hands one to WebViewSchemeRequest::RespondStream
// with EdgeResponseStream_Release as the release function; the view reads it
// (on the main thread) until a read brings nothing, and releases it once the
// engine has let go of the body, which may be after the page has gone.
#pragma once

#include <cstdint>

struct MemStream;
struct SkinFile;
struct Stream;
struct EdgeResponseStream;

// Over a copy of length bytes of data.
EdgeResponseStream *EdgeBufferStream_Create(const void *data, int64_t length);
// Takes *buffer over (clearing it) and frees it with free_buffer when
// released: the buffers a skin handler sends.
EdgeResponseStream *EdgeOwnedBufferStream_Create(char **buffer, int64_t length,
                                                 void (*free_buffer)(char **buffer));
// Takes *file over (clearing it): the file from its position, ending after
// length bytes (a range answer ends before the file does).
EdgeResponseStream *SkinFileEdgeStream_Create(SkinFile **file, int64_t length);
// Takes *stream over (clearing it) and reads it from its position.
EdgeResponseStream *StreamEdgeStream_Create(MemStream **stream);

// Reads bring bytes until the body ends; then they answer false with 0.
Stream *EdgeResponseStream_GetStream(EdgeResponseStream *response);
// Frees the stream and what it owns (the release function of RespondStream).
void EdgeResponseStream_Release(void *response);
