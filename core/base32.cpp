// Base32 encoding over a caller's alphabet.
#include "core/base32.h"

#include <cstring>

#include "core/core.h"

static const char kModule[] = "core/base32";

int32_t Base32_GetEncodedSize(int32_t count) {
  if (count < 0) count = 0;
  int64_t size = (static_cast<int64_t>(count) + 4) / 5 * 8 + 1;
  return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}

bool Base32_Encode(const void *data, int32_t count, const char *alphabet, char *out,
                   int32_t out_size, int32_t *out_length) {
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(alphabet);
  KVT_CHECK_POINTER(out);
  KVT_CHECK_POINTER(out_length);
  *out_length = 0;
  if (out_size < 1) return false;
  out[0] = '\0';
  // A shorter alphabet would be read past its end.
  if (count < 0 || std::strlen(alphabet) < 32) return false;

  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  int32_t capacity = out_size - 1;
  int32_t n = 0;
  bool complete = true;
  for (int32_t i = 0; i < count && complete; i += 5) {
    int32_t left = count - i < 5 ? count - i : 5;
    uint8_t group[5] = {};
    std::memcpy(group, bytes + i, static_cast<size_t>(left));
    uint64_t bits = 0;
    for (uint8_t byte : group) bits = (bits << 8) | byte;
    // 1, 2, 3 or 4 bytes carry 2, 4, 5 or 7 characters; "=" fills the eight.
    static const int32_t kChars[] = {0, 2, 4, 5, 7, 8};
    int32_t chars = kChars[left];
    for (int32_t k = 0; k < 8; k++) {
      if (n >= capacity) {
        complete = false;
        break;
      }
      out[n++] = k < chars ? alphabet[(bits >> (35 - 5 * k)) & 0x1f] : '=';
    }
  }
  out[n] = '\0';
  *out_length = n;
  return complete;
}
