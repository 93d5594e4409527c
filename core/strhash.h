// The hash of every map whose string keys compare without regard to ASCII
// case (notification keys, interop classes and instances, macro namespaces,
// the MIME table, hash-algorithm names), with the matching functors for
// std::unordered_map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// FNV-1a over the lower-cased bytes, carried in 64 bits without reduction:
// texts that differ only in ASCII case hash alike.
uint64_t String_HashNoCase(const char *text, size_t length);

struct StringHashNoCase {
  using is_transparent = void;
  size_t operator()(std::string_view text) const {
    return static_cast<size_t>(String_HashNoCase(text.data(), text.size()));
  }
};

struct StringEqualNoCase {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
