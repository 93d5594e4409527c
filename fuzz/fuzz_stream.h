// A read-only stream over the fuzz input, for the readers that take a Stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/streamview.h"

class FuzzStream {
public:
  FuzzStream(const uint8_t *data, size_t size) : view_(StreamView_Create()) {
    StreamView_SetBuffer(view_, const_cast<uint8_t *>(data), static_cast<int64_t>(size),
                         static_cast<int64_t>(size));
  }
  ~FuzzStream() { StreamView_Release(&view_); }
  FuzzStream(const FuzzStream &) = delete;
  FuzzStream &operator=(const FuzzStream &) = delete;
  // The stream placed back at the start of the input, as every reader expects.
  Stream *Rewound() {
    Stream *stream = StreamView_GetStream(view_);
    Stream_Seek(stream, 0, 0);
    return stream;
  }

private:
  StreamView *view_;
};
