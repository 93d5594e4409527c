// The helpers every fuzz target shares (see fuzz.h).
#include "fuzz/fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

void DescribeLevel(Dictionary *level, std::string &out);

void DescribeItem(Dictionary *level, DictionaryItem *item, std::string &out) {
  if (item->key != nullptr) {
    if (item->flags & DICTIONARY_FLAG_HASH) out += '#';
    out += Fuzz_Escape(item->key, std::char_traits<char>::length(item->key));
    out += ':';
  }
  int32_t kind = Dictionary_ItemGetKind(level, item);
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
  static TempDir dir;
  return (dir.path / name).string();
}

bool Fuzz_WriteFile(const std::string &path, const void *data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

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
