// The helpers every fuzz target shares (see fuzz.h).
#include "fuzz/fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

// Gives the fuzz targets a text form of a Dictionary tree, byte escaping, temporary files, a
// strict DER check and the call that reports a fault and aborts. DescribeLevel and DescribeItem
// call each other, one walking the items of a level and the other stepping into an item's child,
// which is why this declaration comes first. Keys and values go through Fuzz_Escape, so targets
// can compare two trees as plain strings.
void DescribeLevel(Dictionary *level, std::string &out);

void DescribeItem(Dictionary *level, DictionaryItem *item, std::string &out) {
  if (item->key != nullptr) {
    if (item->flags & DICTIONARY_FLAG_HASH) out += '#';
    out += Fuzz_Escape(item->key, std::char_traits<char>::length(item->key));
    out += ':';
  }
  int32_t kind = Dictionary_ItemGetKind(level, item);
  // The mask keeps the index within the eight letters, whatever kind comes back.
  out += "UNBIFSLD"[kind & 7];
  if (item->child != nullptr) {
    out += kind == DICTIONARY_KIND_LIST ? '[' : '{';
    DescribeLevel(item->child, out);
    out += kind == DICTIONARY_KIND_LIST ? ']' : '}';
    return;
  }
  const char *text = nullptr;
  int32_t length = 0;
  Dictionary_ItemGetText(level, item, &text, &length);
  out += '(';
  if (text != nullptr) out += Fuzz_Escape(text, static_cast<size_t>(length));
  out += ')';
}

void DescribeLevel(Dictionary *level, std::string &out) {
  for (DictionaryItem *item = level->first; item != nullptr; item = item->next) {
    if (item != level->first) out += ',';
    DescribeItem(level, item, out);
  }
}

// The random name keeps runs side by side from sharing files. The error_code overload keeps a file
// system error from throwing out of the destructor.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device random;
    path = std::filesystem::temp_directory_path() /
           ("kvtfuzz-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

} // namespace

[[noreturn]] void Fuzz_Fail(const char *target, const char *what, const std::string &detail) {
  fprintf(stderr, "FUZZ FAULT [%s]: %s\n  %s\n", target, what, detail.c_str());
  fflush(stderr);
  abort();
}

// Read once per process. The variable turns the checks off by being set at all, even to 0.
bool Fuzz_RoundTripOn() {
  static const bool on = getenv("KVT_FUZZ_NO_ROUNDTRIP") == nullptr;
  return on;
}

std::string Fuzz_DescribeTree(Dictionary *dict) {
  std::string out;
  if (dict != nullptr) DescribeLevel(dict, out);
  return out;
}

std::string Fuzz_DescribeItem(Dictionary *level, DictionaryItem *item) {
  std::string out;
  DescribeItem(level, item, out);
  return out;
}

std::string Fuzz_TempPath(const char *name) {
  // Made at the first call and shared by later ones, so a name gives the same path for the whole
  // run.
  static TempDir dir;
  return (dir.path / name).string();
}

bool Fuzz_WriteFile(const std::string &path, const void *data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

// The backslash is escaped too, so different bytes give different text: the byte 0x0A becomes
// \x0A, while those four characters typed out become \x5Cx0A.
std::string Fuzz_Escape(const void *data, size_t size) {
  std::string out;
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < size; i++) {
    unsigned char c = bytes[i];
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

namespace {

// The elements of [at, end) in DER form, each inside it; *count gets how
// many there are. Nesting is bounded by the callers, which ask only about
// bytes their reader already took.
bool DerArea(const uint8_t *data, size_t at, size_t end, int *count) {
  *count = 0;
  while (at < end) {
    const uint8_t identifier = data[at++];
    if (identifier == 0) return false;
    if ((identifier & 0x1F) == 0x1F) {
      // A high tag number: at least 31, at most 31 bits, no leading zero group.
      if (at >= end || data[at] == 0x80) return false;
      uint64_t number = 0;
      bool more = true;
      while (more) {
        if (at >= end) return false;
        more = (data[at] & 0x80) != 0;
        number = (number << 7) | (data[at++] & 0x7F);
        // Tested after each group, so the shift cannot overflow 64 bits; the groups 0x81 0x00 give
        // 1 << 7 = 128.
        if (number > 0x7FFFFFFF) return false;
      }
      if (number < 31) return false;
    }
    if (at >= end) return false;
    const uint8_t first = data[at++];
    size_t length = first;
    if (first == 0x80) return false;
    if (first > 0x80) {
      const size_t bytes = first & 0x7F;
      if (bytes > 4 || end - at < bytes || data[at] == 0) return false;
      length = 0;
      for (size_t n = 0; n < bytes; n++) length = (length << 8) | data[at++];
      // Lengths under 0x80 must use the one-byte form: 0x81 0x7F is refused, while 0x82 0x01 0x00
      // gives 256.
      if (length < 0x80) return false;
    }
    if (length > end - at) return false;
    const bool constructed = (identifier & 0x20) != 0;
    if ((identifier & 0xC0) == 0) {
      const uint8_t number = identifier & 0x1F;
      if (constructed != (number == 16 || number == 17)) return false;
      // INTEGER and ENUMERATED must be as short as possible: 00 7F is refused, but 00 80 needs its
      // zero, without which 128 would read as -128.
      if ((number == 2 || number == 10) &&
          (length == 0 || (length > 1 && ((data[at] == 0 && data[at + 1] < 0x80) ||
                                           (data[at] == 0xFF && data[at + 1] >= 0x80)))))
        return false;
      if (number == 1 && (length != 1 || (data[at] != 0 && data[at] != 0xFF))) return false;
    }
    int inner = 0;
    if (constructed && !DerArea(data, at, at + length, &inner)) return false;
    at += length;
    (*count)++;
  }
  return true;
}

} // namespace

// Exactly one element must fill the input: empty input counts 0, two elements in a row count 2,
// and both give false.
bool Fuzz_IsDer(const uint8_t *data, size_t size) {
  int count = 0;
  return data != nullptr && DerArea(data, 0, size, &count) && count == 1;
}
