// Base64 and its URL-safe form. One encoder serves both alphabets; the
// URL-safe decoder translates a copy of the text and decodes it as standard
// Base64.
#include "core/base64.h"

#include <cstring>

#include "core/core.h"
#include "core/str.h"

static const char kModule[] = "core/base64";

namespace {

const char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr int8_t kInvalid = -1;
constexpr int8_t kPad = 64;

// The decoder's table: the 64 standard characters and "=", nothing else.
struct DecodeTable {
  int8_t value[256];
  DecodeTable() {
    for (int8_t &v : value) v = kInvalid;
    for (int i = 0; i < 64; i++)
      value[static_cast<unsigned char>(kStandardAlphabet[i])] = static_cast<int8_t>(i);
    value[static_cast<unsigned char>('=')] = kPad;
  }
};

const DecodeTable kDecode;

// The fast paths' tables. Encoding: the two characters of each 12-bit value,
// per alphabet. Decoding: each character's 6 bits already shifted to its
// place in a group, with the top byte set for "=" and anything outside the
// alphabet, so that one test after four look-ups finds a group that needs
// the careful path.
struct FastTables {
  uint16_t standard_pairs[4096];
  uint16_t url_pairs[4096];
  uint32_t shifted[4][256];
  FastTables() {
    for (int i = 0; i < 4096; i++) {
      standard_pairs[i] = Pair(kStandardAlphabet, i);
      url_pairs[i] = Pair(kUrlAlphabet, i);
    }
    for (int c = 0; c < 256; c++) {
      int8_t v = kDecode.value[c];
      for (int k = 0; k < 4; k++)
        shifted[k][c] = (v == kInvalid || v == kPad)
                            ? 0xff000000u
                            : static_cast<uint32_t>(v) << (18 - 6 * k);
    }
  }
  // First character in the lower byte: stored as is, the pair is in text order.
  static uint16_t Pair(const char *alphabet, int value) {
    auto first = static_cast<unsigned char>(alphabet[value >> 6]);
    auto second = static_cast<unsigned char>(alphabet[value & 0x3f]);
    return static_cast<uint16_t>(first | (second << 8));
  }
};

const FastTables kFast;

// Whole 3-byte groups into 4 characters each, two look-ups per group. The
// caller made sure that the output has room.
int32_t EncodeGroups(const uint8_t *data, int32_t groups, const uint16_t *pairs, char *out) {
  for (int32_t g = 0; g < groups; g++, data += 3, out += 4) {
    uint32_t bits = (static_cast<uint32_t>(data[0]) << 16) | (static_cast<uint32_t>(data[1]) << 8) |
                    data[2];
    uint16_t high = pairs[bits >> 12];
    uint16_t low = pairs[bits & 0xfff];
    std::memcpy(out, &high, 2);
    std::memcpy(out + 2, &low, 2);
  }
  return groups * 4;
}

// Writes at most out_size - 1 characters and always terminates (out_size >= 1):
// a text result that does not fit is never handed back unterminated. True
// when the whole text, padding included, fit.
bool Encode(const uint8_t *data, int32_t count, const char *alphabet, bool pad, char *out,
            int32_t out_size, int32_t *out_length) {
  *out_length = 0;
  if (out_size < 1) return false;
  if (count < 0) {
    out[0] = '\0';
    return false;
  }
  int32_t capacity = out_size - 1;
  int32_t n = 0;
  int32_t i = 0;
  // The whole groups at once when the text fits; a buffer too small takes
  // the careful path below, which fills it with the prefix that fits.
  int64_t needed = pad ? (static_cast<int64_t>(count) + 2) / 3 * 4
                       : (static_cast<int64_t>(count) * 4 + 2) / 3;
  if (needed <= capacity) {
    const uint16_t *pairs = alphabet == kUrlAlphabet ? kFast.url_pairs : kFast.standard_pairs;
    int32_t groups = count / 3;
    n = EncodeGroups(data, groups, pairs, out);
    i = groups * 3;
  }
  bool complete = true;
  for (; i < count && complete; i += 3) {
    int32_t left = count - i;
    uint32_t b0 = data[i];
    uint32_t b1 = left > 1 ? data[i + 1] : 0;
    uint32_t b2 = left > 2 ? data[i + 2] : 0;
    char group[4] = {alphabet[b0 >> 2], alphabet[((b0 & 0x03) << 4) | (b1 >> 4)],
                     left > 1 ? alphabet[((b1 & 0x0f) << 2) | (b2 >> 6)] : '=',
                     left > 2 ? alphabet[b2 & 0x3f] : '='};
    int32_t chars = 4;
    if (!pad) chars = left == 1 ? 2 : (left == 2 ? 3 : 4);
    for (int32_t k = 0; k < chars; k++) {
      if (n >= capacity) {
        complete = false;
        break;
      }
      out[n++] = group[k];
    }
  }
  out[n] = '\0';
  *out_length = n;
  return complete;
}

} // namespace

int32_t Base64_GetEncodedSize(int32_t count) {
  if (count < 0) count = 0;
  int64_t size = (static_cast<int64_t>(count) + 2) / 3 * 4 + 1;
  // Callers pass int32 buffer sizes: a result that large is unusable anyway.
  return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}

int32_t Base64_GetDecodedSize(const char *text, int32_t length) {
  KVT_CHECK_POINTER(text);
  if (length < 2) return 0;
  if (length % 4 != 0) return length - (length + 2) / 4;
  int32_t size = length / 4 * 3;
  if (text[length - 1] == '=') size--;
  if (text[length - 2] == '=') size--;
  return size;
}

bool Base64_Encode(const void *data, int32_t count, char *out, int32_t out_size,
                   int32_t *out_length) {
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(out);
  KVT_CHECK_POINTER(out_length);
  return Encode(static_cast<const uint8_t *>(data), count, kStandardAlphabet, true, out, out_size,
                out_length);
}

bool Base64_Decode(const char *text, int32_t length, void *out, int32_t out_size,
                   int32_t *out_length) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(out);
  KVT_CHECK_POINTER(out_length);
  *out_length = 0;
  if (length < 0 || out_size < 0) return false;
  uint8_t *bytes = static_cast<uint8_t *>(out);
  int32_t n = 0;
  int32_t pos = 0;
  // Groups of four alphabet characters with room for their three bytes; the
  // first group that holds anything else ("=", a stray character) or would
  // not fit is left to the careful loop below, which decides it.
  const auto *chars = reinterpret_cast<const unsigned char *>(text);
  while (length - pos >= 4 && out_size - n >= 3) {
    uint32_t bits = kFast.shifted[0][chars[pos]] | kFast.shifted[1][chars[pos + 1]] |
                    kFast.shifted[2][chars[pos + 2]] | kFast.shifted[3][chars[pos + 3]];
    if ((bits >> 24) != 0) break;
    bytes[n] = static_cast<uint8_t>(bits >> 16);
    bytes[n + 1] = static_cast<uint8_t>(bits >> 8);
    bytes[n + 2] = static_cast<uint8_t>(bits);
    n += 3;
    pos += 4;
  }
  *out_length = n;
  while (length - pos >= 4) {
    int8_t v[4];
    for (int k = 0; k < 4; k++) {
      v[k] = kDecode.value[static_cast<unsigned char>(text[pos + k])];
      if (v[k] == kInvalid) return false;
    }
    // A pad may only end a group: "=" in the first two places, or a data
    // character after a third "=", is not Base64 from any encoder.
    if (v[0] == kPad || v[1] == kPad) return false;
    if (v[2] == kPad && v[3] != kPad) return false;
    int32_t produced = v[2] == kPad ? 1 : (v[3] == kPad ? 2 : 3);
    uint32_t bits = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                    (static_cast<uint32_t>(v[2] == kPad ? 0 : v[2]) << 6) |
                    static_cast<uint32_t>(v[3] == kPad ? 0 : v[3]);
    uint8_t group[3] = {static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
                        static_cast<uint8_t>(bits)};
    for (int32_t k = 0; k < produced; k++) {
      if (n >= out_size) {
        // The output is full with bytes still to come: a cut result.
        *out_length = n;
        return false;
      }
      bytes[n++] = group[k];
    }
    *out_length = n;
    pos += 4;
    // A padded group ends the data; what follows it is not decoded.
    if (produced < 3) return true;
  }
  // One to three characters left over cannot form a group.
  return pos == length;
}

bool Base64_EncodeUrl(const void *data, int32_t count, char *out, int32_t out_size,
                      int32_t *out_length) {
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(out);
  KVT_CHECK_POINTER(out_length);
  return Encode(static_cast<const uint8_t *>(data), count, kUrlAlphabet, false, out, out_size,
                out_length);
}

bool Base64_DecodeUrl(const char *text, int32_t length, void *out, int32_t out_size,
                      int32_t *out_length) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(out);
  KVT_CHECK_POINTER(out_length);
  *out_length = 0;
  if (length < 0) return false;
  int32_t remainder = length % 4;
  if (remainder == 1) return false;
  if (length == 0) return Base64_Decode(text, 0, out, out_size, out_length);
  int32_t padding = remainder == 0 ? 0 : 4 - remainder;
  int64_t padded = static_cast<int64_t>(length) + padding;
  if (padded > INT32_MAX) return false;
  char *copy = static_cast<char *>(KVT_ALLOC(padded, 0));
  for (int32_t i = 0; i < length; i++) {
    char c = text[i];
    copy[i] = c == '-' ? '+' : (c == '_' ? '/' : c);
  }
  for (int32_t i = 0; i < padding; i++) copy[length + i] = '=';
  bool ok = Base64_Decode(copy, static_cast<int32_t>(padded), out, out_size, out_length);
  KVT_FREE(copy);
  return ok;
}

// ---- Macro namespace ----------------------------------------------------------

namespace {

enum MacroKind {
  MACRO_DECODE,
  MACRO_ENCODE,
  MACRO_TO_HEX,
  MACRO_FROM_HEX,
  MACRO_ENCODE_URL,
  MACRO_DECODE_URL
};

struct MacroName {
  const char *name;
  MacroKind kind;
};

const MacroName kMacros[] = {
    {"FromBase64", MACRO_DECODE},        {"Base64Decode", MACRO_DECODE},
    {"ToBase64", MACRO_ENCODE},          {"Base64Encode", MACRO_ENCODE},
    {"Base64ToHex", MACRO_TO_HEX},       {"HexToBase64", MACRO_FROM_HEX},
    {"ToBase64Url", MACRO_ENCODE_URL},   {"Base64UrlEncode", MACRO_ENCODE_URL},
    {"FromBase64Url", MACRO_DECODE_URL}, {"Base64UrlDecode", MACRO_DECODE_URL},
};

constexpr int32_t kScratchSize = 4096;

int32_t LengthOf(const char *text) {
  size_t length = std::strlen(text);
  return length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
}

} // namespace

bool Base64_MacroFunction(const char *name, const char *argument, char *out, int32_t out_size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(out);
  const MacroName *macro = nullptr;
  for (const MacroName &entry : kMacros)
    if (String_EqualsIgnoreCase(name, entry.name)) macro = &entry;
  if (macro == nullptr || argument == nullptr) return false;
  if (out_size < 1) return true;

  int32_t length = LengthOf(argument);
  int32_t n = 0;
  uint8_t scratch[kScratchSize];
  // The macro's answer is text: decoded bytes are cut to leave room for the
  // NUL, and a failed decode yields what was decoded before the failure.
  switch (macro->kind) {
  case MACRO_DECODE:
    Base64_Decode(argument, length, out, out_size - 1, &n);
    out[n] = '\0';
    break;
  case MACRO_DECODE_URL:
    Base64_DecodeUrl(argument, length, out, out_size - 1, &n);
    out[n] = '\0';
    break;
  case MACRO_ENCODE:
    Base64_Encode(argument, length, out, out_size, &n);
    break;
  case MACRO_ENCODE_URL:
    Base64_EncodeUrl(argument, length, out, out_size, &n);
    break;
  case MACRO_TO_HEX:
    Base64_Decode(argument, length, scratch, kScratchSize, &n);
    String_BytesToHex(scratch, n, false, out, out_size);
    break;
  case MACRO_FROM_HEX:
    String_HexToBytes(argument, scratch, kScratchSize, &n);
    Base64_Encode(scratch, n, out, out_size, &n);
    break;
  }
  return true;
}
