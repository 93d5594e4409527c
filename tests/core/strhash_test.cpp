// The case-insensitive string hash: its values (FNV-1a constants carried in
// 64 bits), case folding, and the map functors built on it.
#include "core/strhash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_map>

namespace {

uint64_t Hash(const char *text) { return String_HashNoCase(text, std::strlen(text)); }

TEST(StringHashNoCaseTest, KnownValues) {
  struct Case {
    const char *text;
    uint64_t hash;
  };
  // The products are not reduced to 32 bits.
  const Case cases[] = {{"", 0x811c9dc5ull},
                        {"a", 0x811d68e40c292cull},
                        {"foobar", 0x2998276fbf9cf968ull},
                        {"Task.Start.Global", 0xc7fc3bd1532cb30full},
                        {"NotificationCenter.Process.Global", 0xe9396b0181c401a1ull}};
  for (const Case &c : cases) EXPECT_EQ(Hash(c.text), c.hash) << c.text;
}

TEST(StringHashNoCaseTest, AsciiCaseDoesNotMatter) {
  EXPECT_EQ(Hash("A"), Hash("a"));
  EXPECT_EQ(Hash("TASK.start.GLOBAL"), Hash("Task.Start.Global"));
  EXPECT_NE(Hash("Task.Start"), Hash("Task.Stop"));
  // The length bounds the text: bytes past it, a NUL included, do not count.
  EXPECT_EQ(String_HashNoCase("abcdef", 3), Hash("abc"));
  EXPECT_NE(String_HashNoCase("a\0b", 3), Hash("a"));
}

TEST(StringHashNoCaseTest, MapsFindKeysWhateverTheirCase) {
  std::unordered_map<std::string, int, StringHashNoCase, StringEqualNoCase> map;
  map["Content-Type"] = 1;
  map["content-LENGTH"] = 2;
  EXPECT_EQ(map.count("CONTENT-TYPE"), 1u);
  EXPECT_EQ(map.at("Content-Length"), 2);
  map["content-type"] = 3;
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("Content-Type"), 3);
  EXPECT_EQ(map.count("Content-Typ"), 0u);
  // Only ASCII letters fold: other bytes compare as they are.
  StringEqualNoCase equal;
  EXPECT_TRUE(equal("ABC[", "abc["));
  EXPECT_FALSE(equal("[", "{"));
  EXPECT_FALSE(equal("\xc3\x84", "\xc3\xa4"));
}

} // namespace
