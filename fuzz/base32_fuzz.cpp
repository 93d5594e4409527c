// Base32 of outside bytes: the text has the size promised, holds only the
// alphabet and padding, and decodes (by the RFC's bit layout) to the bytes.
#include <cstring>
#include <string>
#include <vector>

#include "core/base32.h"
#include "fuzz/fuzz.h"

namespace {

// The RFC 4648 decoding, written out here independently of the encoder.
bool Decode(const std::string &text, const char *alphabet, std::vector<uint8_t> *out) {
  uint64_t bits = 0;
  int held = 0;
  size_t end = text.find('=');
  if (end == std::string::npos) end = text.size();
  for (size_t i = 0; i < end; i++) {
    const char *at = strchr(alphabet, text[i]);
    if (text[i] == '\0' || at == nullptr) return false;
    bits = (bits << 5) | static_cast<uint64_t>(at - alphabet);
    held += 5;
    if (held >= 8) {
      held -= 8;
      out->push_back(static_cast<uint8_t>(bits >> held));
    }
  }
  for (size_t i = end; i < text.size(); i++)
    if (text[i] != '=') return false;
  return text.size() % 8 == 0;
}

} // namespace

KVT_FUZZ_TARGET(base32) {
  if (size > 64 * 1024) return 0;
  int32_t count = static_cast<int32_t>(size);
  int32_t room = Base32_GetEncodedSize(count);
  std::vector<char> text(static_cast<size_t>(room));
  int32_t length = -1;
  std::string detail = Fuzz_Escape(data, size);
  FUZZ_CHECK("base32", Base32_Encode(data, count, BASE32_ALPHABET_RFC4648, text.data(), room, &length),
             detail);
  FUZZ_CHECK("base32", length == room - 1 && text[static_cast<size_t>(length)] == '\0', detail);
  std::vector<uint8_t> back;
  FUZZ_CHECK("base32",
             Decode(std::string(text.data(), static_cast<size_t>(length)), BASE32_ALPHABET_RFC4648, &back),
             detail);
  FUZZ_CHECK("base32", back.size() == size && (size == 0 || memcmp(back.data(), data, size) == 0),
             detail);
  if (room > 1) {
    std::vector<char> small(static_cast<size_t>(room - 1));
    FUZZ_CHECK("base32",
               !Base32_Encode(data, count, BASE32_ALPHABET_RFC4648, small.data(), room - 1, &length),
               detail);
  }
  // A short alphabet is refused.
  FUZZ_CHECK("base32", !Base32_Encode(data, count, "ABC", text.data(), room, &length), detail);
  return 0;
}
