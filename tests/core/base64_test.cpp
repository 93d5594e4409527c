// Base64 and Base64Url against coreutils (base64, basenc) run as real
// processes, decoding of invalid text, output buffers that are too small,
// and the Base64 macro namespace.
#include "core/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/filter_process.h"

namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

// Inputs of every remainder mod 3, empty, text, and binary data with NULs,
// high bytes and the bytes that map to "+" and "/".
std::vector<std::string> Inputs() {
  std::vector<std::string> inputs = {"",
                                     "f",
                                     "fo",
                                     "foo",
                                     "foob",
                                     "fooba",
                                     "foobar",
                                     "hello",
                                     std::string(1, '\0'),
                                     std::string(2, '\0'),
                                     std::string(3, '\0'),
                                     Bytes({0xfb, 0xff}),
                                     Bytes({0xfb, 0xff, 0xbf}),
                                     Bytes({0xff, 0xff, 0xff, 0xff}),
                                     Bytes({0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8b})};
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  inputs.push_back(all);
  std::mt19937 random(20240611);
  for (size_t size : {1u, 2u, 3u, 57u, 58u, 59u, 1000u, 70000u}) {
    std::string data(size, '\0');
    for (char &c : data) c = static_cast<char>(random() & 0xff);
    inputs.push_back(data);
  }
  return inputs;
}

std::string Reference(const std::vector<std::string> &argv, const std::string &input) {
  FilterResult result = RunFilter(argv, input);
  EXPECT_TRUE(result.started) << argv[0];
  EXPECT_EQ(result.exit_code, 0) << argv[0];
  return result.output;
}

std::string StripPadding(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string Encode(const std::string &data, bool url) {
  std::vector<char> out(
      static_cast<size_t>(Base64_GetEncodedSize(static_cast<int32_t>(data.size()))));
  int32_t length = -1;
  bool ok = url ? Base64_EncodeUrl(data.data(), static_cast<int32_t>(data.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &length)
                : Base64_Encode(data.data(), static_cast<int32_t>(data.size()), out.data(),
                                static_cast<int32_t>(out.size()), &length);
  EXPECT_TRUE(ok);
  EXPECT_EQ(static_cast<size_t>(length), std::strlen(out.data()));
  return std::string(out.data(), static_cast<size_t>(length));
}

struct Decoded {
  bool ok;
  std::string bytes;
};

Decoded Decode(const std::string &text, bool url, int32_t out_size = -1) {
  int32_t length = static_cast<int32_t>(text.size());
  if (out_size < 0) out_size = Base64_GetDecodedSize(text.c_str(), length) + 3;
  std::vector<char> out(static_cast<size_t>(out_size) + 1);
  int32_t written = -1;
  bool ok = url ? Base64_DecodeUrl(text.c_str(), length, out.data(), out_size, &written)
                : Base64_Decode(text.c_str(), length, out.data(), out_size, &written);
  EXPECT_GE(written, 0);
  EXPECT_LE(written, out_size);
  return {ok, std::string(out.data(), static_cast<size_t>(written))};
}

// ---- Against coreutils --------------------------------------------------------------

TEST(Base64Test, EncodingMatchesCoreutils) {
  for (const std::string &input : Inputs()) {
    SCOPED_TRACE("input of " + std::to_string(input.size()) + " bytes");
    std::string standard = Reference({"base64", "-w", "0"}, input);
    std::string url = Reference({"basenc", "--base64url", "-w", "0"}, input);
    EXPECT_EQ(Encode(input, false), standard);
    // The URL-safe form carries no padding.
    EXPECT_EQ(Encode(input, true), StripPadding(url));
  }
}

TEST(Base64Test, DecodingRestoresWhatCoreutilsEncoded) {
  for (const std::string &input : Inputs()) {
    SCOPED_TRACE("input of " + std::to_string(input.size()) + " bytes");
    std::string standard = Reference({"base64", "-w", "0"}, input);
    std::string url = Reference({"basenc", "--base64url", "-w", "0"}, input);
    Decoded plain = Decode(standard, false);
    EXPECT_TRUE(plain.ok);
    EXPECT_EQ(plain.bytes, input);
    // The URL-safe decoder takes the text with and without its padding.
    for (const std::string &text : {url, StripPadding(url)}) {
      Decoded decoded = Decode(text, true);
      EXPECT_TRUE(decoded.ok) << text.substr(0, 40);
      EXPECT_EQ(decoded.bytes, input);
    }
    EXPECT_EQ(Base64_GetDecodedSize(standard.c_str(), static_cast<int32_t>(standard.size())),
              static_cast<int32_t>(input.size()));
  }
}

TEST(Base64Test, OurDecodingOfOurEncodingAgreesWithCoreutilsDecoding) {
  for (const std::string &input : Inputs()) {
    SCOPED_TRACE("input of " + std::to_string(input.size()) + " bytes");
    EXPECT_EQ(Reference({"base64", "-d"}, Encode(input, false)), input);
    // basenc wants the padding that the URL-safe form leaves out.
    std::string url = Encode(input, true);
    url.append((4 - url.size() % 4) % 4, '=');
    EXPECT_EQ(Reference({"basenc", "--base64url", "-d"}, url), input);
  }
}

// ---- Decoding ---------------------------------------------------------------------------

TEST(Base64Test, DecodingFollowsTheGroupRules) {
  struct Case {
    const char *text;
    bool ok;
    std::string bytes; // what is in the output afterwards
  };
  const Case cases[] = {
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"", true, ""},
      // A padded group ends the data; what follows is not decoded.
      {"YQ==YWJj", true, "a"},
      // Leftovers that do not fill a group.
      {"YQ", false, ""},
      {"YWJjYQ", false, "abc"},
      {"YWJjY", false, "abc"},
      // Characters outside the alphabet, white space and line breaks included.
      {"YQ=x", false, ""},
      {"YWJj YWJj", false, "abc"},
      {"YWJj\nYWJj", false, "abc"},
      {"YW*j", false, ""},
      {"YWJ-", false, ""},
      {"YWJ_", false, ""},
      {"\xc3\xa4QQQ", false, ""},
      // A pad may only end a group.
      {"====", false, ""},
      {"=WJj", false, ""},
      {"Y=Jj", false, ""},
      {"YWJjY===", false, "abc"},
  };
  for (const Case &c : cases) {
    Decoded decoded = Decode(c.text, false);
    EXPECT_EQ(decoded.ok, c.ok) << c.text;
    EXPECT_EQ(decoded.bytes, c.bytes) << c.text;
  }
}

TEST(Base64Test, DecodedSizeFollowsTheText) {
  struct Case {
    const char *text;
    int32_t size;
  };
  const Case cases[] = {{"YWJj", 3}, {"YQ==", 1}, {"YWI=", 2}, {"YWJjYQ", 4},  {"YWJjYWI", 5},
                        {"Y", 0},    {"", 0},     {"YQ", 1},   {"YWJjYWJj", 6}};
  for (const Case &c : cases)
    EXPECT_EQ(Base64_GetDecodedSize(c.text, static_cast<int32_t>(std::strlen(c.text))), c.size)
        << c.text;
  EXPECT_EQ(Base64_GetEncodedSize(0), 1);
  EXPECT_EQ(Base64_GetEncodedSize(1), 5);
  EXPECT_EQ(Base64_GetEncodedSize(3), 5);
  EXPECT_EQ(Base64_GetEncodedSize(4), 9);
  // Sizes that no int32 buffer can hold are not wrapped into small ones.
  EXPECT_EQ(Base64_GetEncodedSize(INT32_MAX), INT32_MAX);
}

TEST(Base64Test, UrlFormTranslatesAndPads) {
  char out[16];
  int32_t length = -1;
  const std::string bytes = Bytes({0xfb, 0xff});
  ASSERT_TRUE(Base64_EncodeUrl(bytes.data(), 2, out, sizeof(out), &length));
  EXPECT_EQ(length, 3);
  EXPECT_STREQ(out, "-_8");

  Decoded decoded = Decode("-_8", true);
  EXPECT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.bytes, bytes);
  // A length of 4n + 1 cannot be Base64 with or without padding.
  EXPECT_FALSE(Decode("YWJjY", true).ok);
  EXPECT_FALSE(Decode("Y", true).ok);
  EXPECT_FALSE(Decode("YW*", true).ok);
  EXPECT_TRUE(Decode("", true).ok);
}

// ---- Output buffers ----------------------------------------------------------------------

// Every buffer smaller than the result fails; the exact size succeeds; a
// failed encode still leaves a terminated text behind.
TEST(Base64Test, TooSmallOutputFailsInsteadOfCutting) {
  for (const std::string input : {"", "f", "fo", "foo", "foobar", "foobarb"}) {
    for (bool url : {false, true}) {
      std::string full = Encode(input, url);
      int32_t needed = static_cast<int32_t>(full.size()) + 1;
      for (int32_t size = 0; size <= needed; size++) {
        SCOPED_TRACE(input + (url ? " url" : "") + " size " + std::to_string(size));
        std::vector<char> out(static_cast<size_t>(needed) + 4, '#');
        int32_t length = -1;
        bool ok = url ? Base64_EncodeUrl(input.data(), static_cast<int32_t>(input.size()),
                                         out.data(), size, &length)
                      : Base64_Encode(input.data(), static_cast<int32_t>(input.size()), out.data(),
                                      size, &length);
        EXPECT_EQ(ok, size == needed);
        if (size > 0) {
          ASSERT_LT(length, size);
          EXPECT_EQ(out[static_cast<size_t>(length)], '\0');
          EXPECT_EQ(full.compare(0, static_cast<size_t>(length), out.data()), 0);
        } else {
          EXPECT_EQ(length, 0);
        }
        // Nothing is written past the buffer.
        for (size_t i = static_cast<size_t>(size); i < out.size(); i++) ASSERT_EQ(out[i], '#');
      }
    }
  }

  for (const std::string input : {"a", "ab", "abc", "abcd", "abcdefg"}) {
    for (bool url : {false, true}) {
      std::string text = Encode(input, url);
      int32_t exact = static_cast<int32_t>(input.size());
      Decoded fits = Decode(text, url, exact);
      EXPECT_TRUE(fits.ok);
      EXPECT_EQ(fits.bytes, input);
      for (int32_t size = 0; size < exact; size++) {
        Decoded cut = Decode(text, url, size);
        EXPECT_FALSE(cut.ok) << input << " size " << size;
        EXPECT_EQ(cut.bytes, input.substr(0, static_cast<size_t>(size)));
      }
    }
  }
}

// The decoder against a group-by-group reading of the rules, on encodings
// of random data spoilt at random places and decoded into buffers of random
// size: the same answer, the same bytes, nothing written past them.
struct ReferenceResult {
  bool ok;
  std::string bytes;
};

ReferenceResult ReferenceDecode(const std::string &text, size_t out_size) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  size_t pos = 0;
  for (; pos + 4 <= text.size(); pos += 4) {
    int v[4];
    for (int k = 0; k < 4; k++) {
      char c = text[pos + k];
      size_t found = kAlphabet.find(c);
      if (c == '=') v[k] = 64;
      else if (c == '\0' || found == std::string::npos) return {false, bytes};
      else v[k] = static_cast<int>(found);
    }
    if (v[0] == 64 || v[1] == 64 || (v[2] == 64 && v[3] != 64)) return {false, bytes};
    int produced = v[2] == 64 ? 1 : (v[3] == 64 ? 2 : 3);
    uint32_t bits = (v[0] << 18) | (v[1] << 12) | ((v[2] & 63) << 6) | (v[3] & 63);
    for (int k = 0; k < produced; k++) {
      if (bytes.size() >= out_size) return {false, bytes};
      bytes.push_back(static_cast<char>(bits >> (16 - 8 * k)));
    }
    if (produced < 3) return {true, bytes};
  }
  return {pos == text.size(), bytes};
}

TEST(Base64Test, DecodingAgreesWithAGroupByGroupReading) {
  std::mt19937 random(77);
  const char kSpoilers[] = "=*-_ \n\xc3" "A";
  for (int round = 0; round < 20000; round++) {
    std::string data(random() % 40, '\0');
    for (char &c : data) c = static_cast<char>(random());
    std::string text = Encode(data, false);
    switch (random() % 4) {
    case 0: // as it is
      break;
    case 1:
      if (!text.empty()) text[random() % text.size()] = kSpoilers[random() % (sizeof(kSpoilers) - 1)];
      break;
    case 2:
      text.resize(random() % (text.size() + 1));
      break;
    default:
      text += Encode(std::string(1 + random() % 5, 'x'), false);
      break;
    }
    size_t out_size = random() % (data.size() + 8);
    SCOPED_TRACE("text " + text + " size " + std::to_string(out_size));
    ReferenceResult expect = ReferenceDecode(text, out_size);
    std::vector<char> out(out_size + 8, '#');
    int32_t length = -1;
    bool ok = Base64_Decode(text.data(), static_cast<int32_t>(text.size()), out.data(),
                            static_cast<int32_t>(out_size), &length);
    ASSERT_EQ(ok, expect.ok);
    ASSERT_EQ(std::string(out.data(), static_cast<size_t>(length)), expect.bytes);
    for (size_t i = static_cast<size_t>(length); i < out.size(); i++) ASSERT_EQ(out[i], '#');
  }
}

TEST(Base64Test, NegativeSizesFail) {
  char out[8];
  int32_t length = -1;
  EXPECT_FALSE(Base64_Encode("a", -1, out, sizeof(out), &length));
  EXPECT_EQ(length, 0);
  EXPECT_FALSE(Base64_Decode("YQ==", 4, out, -1, &length));
  EXPECT_FALSE(Base64_Decode("YQ==", -4, out, sizeof(out), &length));
  EXPECT_FALSE(Base64_DecodeUrl("YQ", -2, out, sizeof(out), &length));
}

// ---- Macros ------------------------------------------------------------------------------

TEST(Base64Test, MacroNamespace) {
  struct Case {
    const char *name;
    const char *argument;
    int32_t out_size;
    const char *result;
  };
  const Case cases[] = {
      {"ToBase64", "hello", 64, "aGVsbG8="},
      {"Base64Encode", "hello", 64, "aGVsbG8="},
      {"tobase64", "hello", 64, "aGVsbG8="},
      {"FromBase64", "aGVsbG8=", 64, "hello"},
      {"Base64Decode", "aGVsbG8=", 64, "hello"},
      {"Base64ToHex", "AQI=", 64, "0102"},
      {"BASE64TOHEX", "+/8=", 64, "FBFF"},
      {"HexToBase64", "0102", 64, "AQI="},
      {"HexToBase64", "fbff", 64, "+/8="},
      {"ToBase64Url", "\xfb\xff", 64, "-_8"},
      {"Base64UrlEncode", "hello", 64, "aGVsbG8"},
      {"FromBase64Url", "aGVsbG8", 64, "hello"},
      {"Base64UrlDecode", "aGVsbG8", 64, "hello"},
      // Decoded text is cut to the buffer and terminated.
      {"FromBase64", "aGVsbG8=", 3, "he"},
      // A failed decode answers with what was decoded before the failure.
      {"FromBase64", "aGVs*G8=", 64, "hel"},
      {"FromBase64", "", 64, ""},
      {"ToBase64", "", 64, ""},
  };
  for (const Case &c : cases) {
    std::vector<char> out(static_cast<size_t>(c.out_size), '#');
    EXPECT_TRUE(Base64_MacroFunction(c.name, c.argument, out.data(), c.out_size)) << c.name;
    EXPECT_STREQ(out.data(), c.result) << c.name << ":" << c.argument;
  }

  char out[16] = "unchanged";
  // Names of other namespaces, and a missing argument, are not handled.
  EXPECT_FALSE(Base64_MacroFunction("ToHex", "hello", out, sizeof(out)));
  EXPECT_FALSE(Base64_MacroFunction("ToBase64", nullptr, out, sizeof(out)));
  EXPECT_STREQ(out, "unchanged");
}

// ---- Programming errors -------------------------------------------------------------------

TEST(Base64DeathTest, NullPointersAbort) {
  char out[8];
  int32_t length;
  EXPECT_DEATH(Base64_Encode(nullptr, 1, out, sizeof(out), &length), "Pointer is NULL");
  EXPECT_DEATH(Base64_Encode("a", 1, nullptr, 8, &length), "Pointer is NULL");
  EXPECT_DEATH(Base64_Encode("a", 1, out, sizeof(out), nullptr), "Pointer is NULL");
  EXPECT_DEATH(Base64_Decode(nullptr, 4, out, sizeof(out), &length), "Pointer is NULL");
  EXPECT_DEATH(Base64_Decode("YQ==", 4, nullptr, 8, &length), "Pointer is NULL");
  EXPECT_DEATH(Base64_DecodeUrl("YQ", 2, out, sizeof(out), nullptr), "Pointer is NULL");
  EXPECT_DEATH(Base64_GetDecodedSize(nullptr, 4), "Pointer is NULL");
}

} // namespace
