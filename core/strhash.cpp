// The case-insensitive string hash and its key comparison.
#include "core/strhash.h"

#include <cstring>

[[maybe_unused]] static const char kModule[] = "core/strhash";

uint64_t String_HashNoCase(const char *text, size_t length) {
  uint64_t hash = 2166136261u;
  // ASCII folding, as the key comparison folds: no locale call per byte.
  for (size_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    hash ^= static_cast<uint64_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

bool StringEqualNoCase::operator()(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  // Keys are mostly looked up as they were written: one compare settles it.
  if (std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}
