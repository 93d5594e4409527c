// Base64 text from outside: decoded, and encoded again; and any bytes encoded
// in both forms must decode to themselves. The macro namespace too.
#include <cstring>
#include <string>
#include <vector>

#include "core/base64.h"
#include "fuzz/fuzz.h"

namespace {

// Encodes the bytes, decodes the text and demands the same bytes back. CheckText sends what it
// decoded through here too.
void CheckBytes(const uint8_t *data, size_t size, bool url) {
  int32_t count = static_cast<int32_t>(size);
  int32_t room = Base64_GetEncodedSize(count);
  std::vector<char> text(static_cast<size_t>(room));
  int32_t length = 0;
  bool encoded = url ? Base64_EncodeUrl(data, count, text.data(), room, &length)
                     : Base64_Encode(data, count, text.data(), room, &length);
  std::string detail = std::string(url ? "url " : "") + Fuzz_Escape(data, size);
  FUZZ_CHECK("base64", encoded, detail);
  FUZZ_CHECK("base64", length < room && text[static_cast<size_t>(length)] == '\0', detail);
  // One byte more than the data, so even an empty input has a real buffer to decode into.
  std::vector<uint8_t> back(size + 1);
  int32_t got = 0;
  bool decoded = url ? Base64_DecodeUrl(text.data(), length, back.data(), count + 1, &got)
                     : Base64_Decode(text.data(), length, back.data(), count + 1, &got);
  FUZZ_CHECK("base64", decoded && got == count && memcmp(back.data(), data, size) == 0,
             detail + " as " + std::string(text.data(), static_cast<size_t>(length)));
  if (!url) FUZZ_CHECK("base64", Base64_GetDecodedSize(text.data(), length) == count, detail);
  // One byte of room too few (the text without its NUL) must fail, never cut.
  int32_t exact = length + 1;
  // The bytes "abc" encode to "YWJj": length is 4, exact is 5, and the encoder is told 4, enough
  // for the characters but not the NUL.
  std::vector<char> small(static_cast<size_t>(exact));
  int32_t ignored = 0;
  FUZZ_CHECK("base64",
             !(url ? Base64_EncodeUrl(data, count, small.data(), exact - 1, &ignored)
                   : Base64_Encode(data, count, small.data(), exact - 1, &ignored)),
             detail);
}

// Takes the input as Base64 text. A refusal is a valid answer; an accepted text may not decode to
// more bytes than it has characters, and those bytes must survive the round trip. The text itself
// is not compared with the new encoding.
void CheckText(const uint8_t *data, size_t size, bool url) {
  const char *text = reinterpret_cast<const char *>(data);
  int32_t length = static_cast<int32_t>(size);
  std::vector<uint8_t> out(size + 1);
  int32_t got = 0;
  bool ok = url ? Base64_DecodeUrl(text, length, out.data(), length + 1, &got)
                : Base64_Decode(text, length, out.data(), length + 1, &got);
  if (ok) {
    FUZZ_CHECK("base64", got >= 0 && got <= length, Fuzz_Escape(data, size));
    CheckBytes(out.data(), static_cast<size_t>(got), url);
  }
}

} // namespace

KVT_FUZZ_TARGET(base64) {
  if (size > 64 * 1024) return 0;
  CheckBytes(data, size, false);
  CheckBytes(data, size, true);
  CheckText(data, size, false);
  CheckText(data, size, true);
  std::string argument(reinterpret_cast<const char *>(data), size);
  // Keeps the input up to its first zero byte: 61 00 62 leaves "a".
  argument = argument.c_str();
  char out[1024];
  // The answers go unchecked; an argument may be far longer than out, so the size limit is
  // exercised too.
  for (const char *name : {"FromBase64", "ToBase64", "Base64ToHex", "HexToBase64", "ToBase64Url",
                           "FromBase64Url"})
    Base64_MacroFunction(name, argument.c_str(), out, sizeof(out));
  return 0;
}
