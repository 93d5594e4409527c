// Base32 against coreutils (basenc --base32) run as a real process, the
// caller's alphabet, and output buffers that are too small.
#include "core/base32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/filter_process.h"

namespace {

std::string Encode(const std::string &data, const char *alphabet = BASE32_ALPHABET_RFC4648) {
  std::vector<char> out(
      static_cast<size_t>(Base32_GetEncodedSize(static_cast<int32_t>(data.size()))));
  int32_t length = -1;
  EXPECT_TRUE(Base32_Encode(data.data(), static_cast<int32_t>(data.size()), alphabet, out.data(),
                            static_cast<int32_t>(out.size()), &length));
  EXPECT_EQ(static_cast<size_t>(length), std::strlen(out.data()));
  return std::string(out.data(), static_cast<size_t>(length));
}

TEST(Base32Test, EncodingMatchesCoreutils) {
  std::vector<std::string> inputs = {"",
                                     "f",
                                     "fo",
                                     "foo",
                                     "foob",
                                     "fooba",
                                     "foobar",
                                     std::string(1, '\0'),
                                     std::string(7, '\0'),
                                     "\xff\xff\xff\xff\xff\xff"};
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  inputs.push_back(all);
  std::mt19937 random(7);
  for (size_t size : {1u, 4u, 5u, 6u, 20u, 999u, 70001u}) {
    std::string data(size, '\0');
    for (char &c : data) c = static_cast<char>(random() & 0xff);
    inputs.push_back(data);
  }
  for (const std::string &input : inputs) {
    FilterResult reference = RunFilter({"basenc", "--base32", "-w", "0"}, input);
    ASSERT_TRUE(reference.started);
    ASSERT_EQ(reference.exit_code, 0);
    EXPECT_EQ(Encode(input), reference.output) << "input of " << input.size() << " bytes";
  }
}

TEST(Base32Test, GroupsAndPadding) {
  struct Case {
    const char *input;
    const char *text;
  };
  // One to five bytes of a last group give 2, 4, 5, 7 or 8 characters.
  const Case cases[] = {{"f", "MY======"},     {"fo", "MZXQ===="},
                        {"foo", "MZXW6==="},   {"foob", "MZXW6YQ="},
                        {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI======"}};
  for (const Case &c : cases) EXPECT_EQ(Encode(c.input), c.text) << c.input;
}

TEST(Base32Test, UsesTheCallersAlphabet) {
  const char lower[] = "abcdefghijklmnopqrstuvwxyz234567";
  EXPECT_EQ(Encode("fooba", lower), "mzxw6ytb");
  EXPECT_EQ(Encode("f", lower), "my======");
  // A shorter alphabet would be read past its end.
  char out[32];
  int32_t length = -1;
  EXPECT_FALSE(Base32_Encode("f", 1, "ABCDEFGHIJKLMNOP", out, sizeof(out), &length));
  EXPECT_EQ(length, 0);
  EXPECT_STREQ(out, "");
}

TEST(Base32Test, TooSmallOutputFailsInsteadOfCutting) {
  for (const std::string input : {"", "f", "fooba", "foobar"}) {
    std::string full = Encode(input);
    int32_t needed = static_cast<int32_t>(full.size()) + 1;
    EXPECT_EQ(needed, Base32_GetEncodedSize(static_cast<int32_t>(input.size())));
    for (int32_t size = 0; size <= needed; size++) {
      std::vector<char> out(static_cast<size_t>(needed) + 4, '#');
      int32_t length = -1;
      bool ok = Base32_Encode(input.data(), static_cast<int32_t>(input.size()),
                              BASE32_ALPHABET_RFC4648, out.data(), size, &length);
      EXPECT_EQ(ok, size == needed) << input << " size " << size;
      if (size > 0) {
        ASSERT_LT(length, size);
        EXPECT_EQ(out[static_cast<size_t>(length)], '\0');
        EXPECT_EQ(full.compare(0, static_cast<size_t>(length), out.data()), 0);
      }
      for (size_t i = static_cast<size_t>(size); i < out.size(); i++) ASSERT_EQ(out[i], '#');
    }
  }
}

TEST(Base32DeathTest, NullPointersAbort) {
  char out[16];
  int32_t length;
  EXPECT_DEATH(Base32_Encode(nullptr, 1, BASE32_ALPHABET_RFC4648, out, sizeof(out), &length),
               "Pointer is NULL");
  EXPECT_DEATH(Base32_Encode("f", 1, nullptr, out, sizeof(out), &length), "Pointer is NULL");
  EXPECT_DEATH(Base32_Encode("f", 1, BASE32_ALPHABET_RFC4648, nullptr, 16, &length),
               "Pointer is NULL");
  EXPECT_DEATH(Base32_Encode("f", 1, BASE32_ALPHABET_RFC4648, out, sizeof(out), nullptr),
               "Pointer is NULL");
}

} // namespace
