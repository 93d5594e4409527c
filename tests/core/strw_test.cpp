// Wide strings and character references: UTF-8 <-> UTF-16 round trips (BMP
// and beyond), the other encodings, buffer limits, wide-string helpers and
// HTML character references.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/str.h"
#include "core/strw.h"

namespace {

std::string Bytes(const char *text) { return std::string(text); }

// ---- One character ----------------------------------------------------------

TEST(StringWChar, EncodeUtf8) {
  const struct {
    uint32_t code_point;
    const char *bytes;
  } cases[] = {
      {0x41, "\x41"},
      {0x7F, "\x7F"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
      {0x200000, "\xF8\x88\x80\x80\x80"},
      {0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
      {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
      {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
  };
  for (const auto &c : cases) {
    char out[8] = {};
    int32_t written = -1;
    ASSERT_TRUE(StringW_EncodeUtf8Char(c.code_point, out, sizeof(out), &written));
    EXPECT_EQ(std::string(out, static_cast<size_t>(written)), c.bytes) << std::hex << c.code_point;
    EXPECT_EQ(StringW_Utf8CharLength(c.code_point), written);
  }
  char out[4] = {'q', 'q', 'q', 'q'};
  int32_t written = -1;
  EXPECT_TRUE(StringW_EncodeUtf8Char(0x20AC, out, 2, &written));  // does not fit: nothing
  EXPECT_EQ(written, 0);
  EXPECT_EQ(out[0], 'q');
  EXPECT_FALSE(StringW_EncodeUtf8Char(0x80000000u, out, sizeof(out), &written));
  EXPECT_EQ(written, 0);
  EXPECT_EQ(StringW_Utf8CharLength(0x80000000u), 0);
}

TEST(StringWChar, SequenceLengthAndDecode) {
  const struct {
    const char *text;
    int32_t length;
    uint32_t code_point;
  } cases[] = {
      {"A", 1, 0x41},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},    // whole code point beyond U+FFFF
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xF7\xBF\xBF\xBF", 4, 0xFFFF},      // above U+10FFFF: cut to 16 bits
      {"\xF8\x88\x80\x80\x80", 5, 0x0000},  // 0x200000 cut to 16 bits
      {"\xC0\x80", 2, 0},                   // overlong forms are accepted
      {"\xE9", 1, 0x69},                    // a cut sequence: the byte masked with 0x7F
      {"\xC3(", 1, 0x43},
      {"\xE2\x82", 1, 0x62},
      {"\x80", 1, 0x00},
      {"\xFE", 1, 0x7E},
      {"\xED\xA0\x80", 3, 0xD800},          // a lone surrogate is a unit of its own
  };
  for (const auto &c : cases) {
    EXPECT_EQ(StringW_Utf8SequenceLength(c.text), c.length) << c.text;
    uint32_t code_point = 0;
    int32_t length = 0;
    EXPECT_TRUE(StringW_DecodeUtf8Char(c.text, &code_point, &length));
    EXPECT_EQ(length, c.length) << c.text;
    EXPECT_EQ(code_point, c.code_point) << c.text;
  }
}

// ---- UTF-8 <-> UTF-16 -----------------------------------------------------------

TEST(StringWConvert, RoundTrips) {
  const struct {
    const char *utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"plain ASCII", u"plain ASCII"},
      {"Gr\xC3\xBC\xC3\x9F" "e", u"Gr\u00FC\u00DFe"},  // 7 bytes, 5 units
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", u"\u65E5\u672C\u8A9E"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"a\xF0\x9F\x98\x80" "b", u"a\U0001F600b"},    // a surrogate pair
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", u"\U00010000\U0010FFFF"},
      {"\xED\xA0\x80x", std::u16string{0xD800, u'x'}},  // lone surrogates survive
      {"\xED\xB0\x80", std::u16string{0xDC00}},
  };
  for (const auto &c : cases) {
    char16_t wide[64];
    int32_t units = StringW_FromUtf8(wide, 64, c.utf8, static_cast<int32_t>(std::strlen(c.utf8)));
    EXPECT_EQ(std::u16string(wide, static_cast<size_t>(units)), c.utf16) << c.utf8;
    EXPECT_EQ(wide[units], 0);
    EXPECT_EQ(StringW_FromUtf8(wide, 64, c.utf8, -1), units);

    char back[64];
    int32_t bytes = StringW_ToUtf8(back, sizeof(back), c.utf16.c_str(),
                                   static_cast<int32_t>(c.utf16.size()));
    EXPECT_EQ(std::string(back, static_cast<size_t>(bytes)), c.utf8);
    EXPECT_EQ(StringW_Utf8Length(c.utf16.c_str()), bytes);

    EXPECT_EQ(StringW_FromUtf8String(c.utf8), c.utf16);
    EXPECT_EQ(StringW_ToUtf8String(c.utf16), c.utf8);

    char16_t *allocated = StringW_FromUtf8Alloc(c.utf8);
    EXPECT_EQ(std::u16string(allocated), c.utf16);
    String_Free(&allocated);
    EXPECT_EQ(allocated, nullptr);
    int32_t wide_units = static_cast<int32_t>(c.utf16.size());
    for (char *text : {StringW_ToUtf8Alloc(c.utf16.c_str()),
                       StringW_ToUtf8AllocExact(c.utf16.c_str()),
                       StringW_ToUtf8AllocN(c.utf16.c_str(), wide_units)}) {
      EXPECT_EQ(Bytes(text), c.utf8);
      String_Free(&text);
    }
  }
}

TEST(StringWConvert, ViewsKeepEmbeddedNuls) {
  std::string utf8("a\0\xC3\xA9", 4);
  std::u16string wide = StringW_FromUtf8String(utf8);
  EXPECT_EQ(wide, std::u16string(u"a\0\u00E9", 3));
  EXPECT_EQ(StringW_ToUtf8String(wide), utf8);
}

TEST(StringWConvert, FromUtf8StopsAtTheBuffer) {
  char16_t wide[3] = {u'q', u'q', u'q'};
  EXPECT_EQ(StringW_FromUtf8(wide, 3, "abc", 3), 2);
  EXPECT_EQ(std::u16string(wide), u"ab");
  // A pair needs two units before the terminator, or nothing of it is written.
  EXPECT_EQ(StringW_FromUtf8(wide, 3, "a\xF0\x9F\x98\x80", -1), 1);
  EXPECT_EQ(std::u16string(wide), u"a");
  EXPECT_EQ(StringW_FromUtf8(wide, 3, "\xF0\x9F\x98\x80", -1), 2);
  EXPECT_EQ(std::u16string(wide), u"\U0001F600");
  EXPECT_EQ(StringW_FromUtf8(wide, 1, "abc", 3), 0);
  EXPECT_EQ(wide[0], 0);
  wide[0] = u'q';
  EXPECT_EQ(StringW_FromUtf8(wide, 0, "abc", 3), 0);
  EXPECT_EQ(wide[0], u'q');
  // Only the given bytes are read: half a sequence is a malformed byte.
  EXPECT_EQ(StringW_FromUtf8(wide, 3, "\xC3\xA9", 1), 1);
  EXPECT_EQ(wide[0], 0x43);
}

TEST(StringWConvert, ToUtf8DropsWhatDoesNotFitAndTriesTheNext) {
  char out[4];
  EXPECT_EQ(StringW_ToUtf8(out, 3, u"\u20ACa", 2), 1);  // the euro needs 3 bytes
  EXPECT_STREQ(out, "a");
  EXPECT_EQ(StringW_ToUtf8(out, 4, u"ab\u00E9", 3), 2);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(StringW_ToUtf8(out, 4, u"\U0001F600x", 3), 1);  // the pair needs 4 bytes
  EXPECT_STREQ(out, "x");
  // Exactly the given units, a NUL among them included.
  char many[8];
  EXPECT_EQ(StringW_ToUtf8(many, sizeof(many), u"a\0b", 3), 3);
  EXPECT_EQ(std::string(many, 3), std::string("a\0b", 3));
  EXPECT_EQ(StringW_ToUtf8(many, sizeof(many), u"abc", -1), 3);  // up to the NUL
}

TEST(StringWConvert, AllocNHoldsTheWholeText) {
  // One byte per unit would cut every character beyond ASCII.
  char *text = StringW_ToUtf8AllocN(u"\u65E5\u672C\u8A9E and more", 3);
  EXPECT_EQ(Bytes(text), "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E");
  String_Free(&text);
  char16_t *wide = StringW_FromUtf8AllocN("abcdef", 3);
  EXPECT_EQ(std::u16string(wide), u"abc");
  String_Free(&wide);
}

TEST(StringWConvert, Cp1252) {
  const struct {
    uint8_t byte;
    const char *utf8;
  } cases[] = {
      {0x41, "A"},           {0x80, "\xE2\x82\xAC"}, {0x81, "\xC2\x81"}, {0x8D, "\xC2\x8D"},
      {0x8F, "\xC2\x8F"},    {0x90, "\xC2\x90"},     {0x9D, "\xC2\x9D"}, {0x99, "\xE2\x84\xA2"},
      {0x9F, "\xC5\xB8"},    {0xA0, "\xC2\xA0"},     {0xE9, "\xC3\xA9"}, {0xFF, "\xC3\xBF"},
  };
  for (const auto &c : cases) {
    char out[8];
    int32_t written = 0;
    EXPECT_TRUE(StringW_Cp1252CharToUtf8(c.byte, out, sizeof(out), &written));
    EXPECT_EQ(std::string(out, static_cast<size_t>(written)), c.utf8) << int(c.byte);
    EXPECT_EQ(StringW_Cp1252CharUtf8Length(c.byte), written);
  }
  const char text[] = "caf\xE9 \x80" "5";
  char out[32];
  EXPECT_EQ(StringW_Cp1252ToUtf8(out, sizeof(out), text, -1), 10);
  EXPECT_STREQ(out, "caf\xC3\xA9 \xE2\x82\xAC" "5");
  EXPECT_EQ(StringW_Cp1252Utf8Length(text), 10);
  char *allocated = StringW_Cp1252ToUtf8Alloc(text);
  EXPECT_STREQ(allocated, out);
  String_Free(&allocated);
  allocated = StringW_Cp1252ToUtf8AllocN(text, 4);
  EXPECT_STREQ(allocated, "caf ");  // the e-acute does not fit; the blank after it does
  String_Free(&allocated);
  // A character that does not fit is dropped and the next one tried.
  EXPECT_EQ(StringW_Cp1252ToUtf8(out, 3, "\x80" "ab", 3), 2);
  EXPECT_STREQ(out, "ab");
}

TEST(StringWConvert, BigEndianUtf16AndUtf32) {
  const uint8_t big_endian[] = {0x00, 0x47, 0x00, 0xFC, 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00};
  char out[32];
  EXPECT_EQ(StringW_Utf16BEToUtf8(out, sizeof(out), big_endian, 5), 10);
  EXPECT_STREQ(out, "G\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80");
  const uint8_t terminated[] = {0x00, 0x41, 0x00, 0x42, 0x00, 0x00};
  EXPECT_EQ(StringW_Utf16BEToUtf8(out, sizeof(out), terminated, -1), 2);
  EXPECT_STREQ(out, "AB");

  const uint32_t utf32[] = {0x47, 0xFC, 0x20AC, 0x1F600, 0x4000000, 0};
  EXPECT_EQ(StringW_Utf32Utf8Length(utf32), 1 + 2 + 3 + 4 + 6);
  EXPECT_EQ(StringW_Utf32ToUtf8(out, sizeof(out), utf32, -1), 16);
  EXPECT_EQ(Bytes(out), "G\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\xFC\x84\x80\x80\x80\x80");
  const uint32_t bad[] = {0x41, 0x80000000u, 0x42, 0};  // a value UTF-8 cannot hold ends it
  EXPECT_EQ(StringW_Utf32ToUtf8(out, sizeof(out), bad, 3), 1);
  EXPECT_STREQ(out, "A");
  EXPECT_EQ(StringW_Utf32Utf8Length(bad), 1);
}

TEST(StringWConvert, CharCount) {
  EXPECT_EQ(StringW_Utf8CharCount("\xC3\xA9" "a", 3), 2);
  EXPECT_EQ(StringW_Utf8CharCount("\xC3\xA9" "a", 1), 1);
  EXPECT_EQ(StringW_Utf8CharCount("\xF0\x9F\x98\x80xy", 6), 3);
  EXPECT_EQ(StringW_Utf8CharCount("", 0), 0);
}

// ---- Wide-string helpers --------------------------------------------------------

TEST(StringWText, CopyAndCompare) {
  EXPECT_EQ(StringW_Length(u""), 0);
  EXPECT_EQ(StringW_Length(u"abc\U0001F600"), 5);

  char16_t buffer[4];
  EXPECT_EQ(StringW_Copy(buffer, u"abcdef", 4), 3);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(StringW_Copy(buffer, u"ab", 4), 2);
  EXPECT_EQ(std::u16string(buffer), u"ab");
  buffer[0] = u'q';
  EXPECT_EQ(StringW_Copy(buffer, u"ab", 0), 0);
  EXPECT_EQ(buffer[0], u'q');
  char16_t all[8];
  EXPECT_EQ(StringW_CopyAll(all, u"wxyz"), 4);
  EXPECT_EQ(std::u16string(all), u"wxyz");

  char16_t *allocated = StringW_Alloc(16);
  EXPECT_EQ(allocated[0], 0);  // an empty text from the start
  StringW_CopyAll(allocated, u"abc");
  String_Free(&allocated);

  EXPECT_TRUE(StringW_Equals(u"abc", u"abc"));
  EXPECT_FALSE(StringW_Equals(u"abc", u"abcd"));
  EXPECT_FALSE(StringW_Equals(u"abc", u"ABC"));
  EXPECT_TRUE(StringW_EqualsN(u"abc", u"abc", 10));
  EXPECT_TRUE(StringW_EqualsN(u"abcX", u"abcY", 3));
  EXPECT_FALSE(StringW_EqualsN(u"abcX", u"abcY", 4));
  EXPECT_FALSE(StringW_EqualsN(u"ab", u"abc", 10));
  EXPECT_TRUE(StringW_EqualsIgnoreCase(u"Setup.EXE", u"setup.exe"));
  EXPECT_FALSE(StringW_EqualsIgnoreCase(u"setup", u"setup.exe"));
  EXPECT_EQ(StringW_CompareIgnoreCase(u"ABC", u"abc"), 0);
  EXPECT_LT(StringW_CompareIgnoreCase(u"abc", u"ABD"), 0);
  EXPECT_GT(StringW_CompareIgnoreCase(u"b", u"A"), 0);
  EXPECT_EQ(StringW_CompareIgnoreCase(u"a", u"ab"), -static_cast<int32_t>(u'b'));
  EXPECT_TRUE(StringW_StartsWith(u"prefix-rest", u"prefix"));
  EXPECT_FALSE(StringW_StartsWith(u"Prefix", u"prefix"));
  EXPECT_TRUE(StringW_StartsWithIgnoreCase(u"Prefix", u"pREFIX"));
  EXPECT_TRUE(StringW_StartsWith(u"x", u""));
  EXPECT_FALSE(StringW_StartsWith(u"pre", u"prefix"));
}

TEST(StringWText, Searching) {
  const char16_t text[] = u"a/b/c";
  const char16_t *position = nullptr;
  EXPECT_TRUE(StringW_FindChar(text, u'/', &position));
  EXPECT_EQ(position, text + 1);
  EXPECT_FALSE(StringW_FindChar(text, u'x', &position));
  EXPECT_EQ(position, nullptr);
  EXPECT_TRUE(StringW_FindLastChar(text, u'/', &position));
  EXPECT_EQ(position, text + 3);
  EXPECT_TRUE(StringW_FindLastChar(text, 0, &position));  // the terminator
  EXPECT_EQ(position, text + 5);
  EXPECT_TRUE(StringW_FindLastCharN(text, u'/', 2, &position));
  EXPECT_EQ(position, text + 1);
  EXPECT_FALSE(StringW_FindLastCharN(text, u'c', 3, &position));
  EXPECT_FALSE(StringW_FindLastChar(u"", 0, &position));  // nothing in an empty text
  EXPECT_EQ(position, nullptr);
  EXPECT_TRUE(StringW_FindIgnoreCase(u"Program FILES", u"files", &position));
  EXPECT_EQ(std::u16string(position), u"FILES");
  EXPECT_FALSE(StringW_FindIgnoreCase(u"abc", u"abcd", &position));
  char16_t mutable_text[] = u"x=y";
  char16_t *found = nullptr;
  ASSERT_TRUE(StringW_FindChar(mutable_text, u'=', &found));
  *found = u':';
  EXPECT_EQ(std::u16string(mutable_text), u"x:y");
}

TEST(StringWText, Wildcards) {
  const struct {
    const char16_t *text;
    const char16_t *pattern;
    char16_t terminator;
    bool ignore_case;
    bool expected;
  } cases[] = {
      {u"SETUP.EXE", u"*.exe", 0, true, true},
      {u"setup.exe", u"*.ex", 0, true, false},
      {u"setup.exe", u"*.EXE", 0, false, false},
      {u"setup.exe", u"s*p.*", 0, false, true},
      {u"", u"*", 0, false, true},
      {u"", u"", 0, false, true},
      {u"a", u"", 0, false, false},
      {u"abc", u"a?c", 0, false, false},
      {u"abc", u"abc;x", u';', false, true},
      {u"abc", u"ab*;x", u';', false, true},
      {u"abx", u"ab;x", u';', false, false},
      {u"\u00E9t\u00E9.txt", u"*.TXT", 0, true, true},
      {u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", u"*a*a*a*a*a*a*a*a*a*a*a*a*b", 0, false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(StringW_MatchWildcardEx(c.text, c.pattern, c.terminator, c.ignore_case), c.expected)
        << StringW_ToUtf8String(c.text) << " / " << StringW_ToUtf8String(c.pattern);
  }
  EXPECT_TRUE(StringW_MatchWildcardIgnoreCase(u"SETUP.EXE", u"*.exe"));
  EXPECT_FALSE(StringW_MatchWildcardIgnoreCase(u"setup.exe", u"*.ex"));
}

// ---- Character references -------------------------------------------------------

TEST(StringWEntities, DecodeNamedAndNumeric) {
  const struct {
    const char *src;
    const char *expected;
  } cases[] = {
      {"a&lt;b&gt;&#65;", "a<b>A"},
      {"&amp;&quot;&apos;", "&\"'"},
      {"&trade; &frac12;", "\xE2\x84\xA2 \xC2\xBD"},
      {"&euro;&nbsp;&yuml;", "\xE2\x82\xAC\xC2\xA0\xC3\xBF"},
      {"&Alpha;&alpha;&ALPHA;", "\xCE\x91\xCE\xB1&ALPHA;"},  // names are case-sensitive
      {"&bogus; stays", "&bogus; stays"},
      {"&image;&lArr;", "&image;&lArr;"},                     // left out of the table
      {"line\r\nbreak\n", "linebreak"},
      {"&;", "\r"},
      {"a&<br/>;b&<br>;c&<br />;d", "a\nb\nc\nd"},
      {"&#x41;&#X42;", "AB"},                                 // HTML hex form
      {"&#0x43;&#0104;", "CD"},                               // C-library hex and octal
      {"&&65;", "A"},
      {"&#8364;", "\xE2\x82\xAC"},
      {"&#128512;", "\xF0\x9F\x98\x80"},                      // beyond U+FFFF: whole
      {"&#1114177;", "A"},                                    // past U+10FFFF: 16 bits
      {"no semicolon &amp here", "no semicolon &amp here"},
      {"&#&amp;", "&"},
      {"", ""},
  };
  for (const auto &c : cases) {
    char out[64];
    EXPECT_TRUE(StringW_DecodeEntities(c.src, out, sizeof(out))) << c.src;
    EXPECT_STREQ(out, c.expected) << c.src;

    std::u16string wide_src = StringW_FromUtf8String(c.src);
    char16_t wide_out[64];
    EXPECT_TRUE(StringW_DecodeEntitiesW(wide_src.c_str(), wide_out, 64)) << c.src;
    EXPECT_EQ(StringW_ToUtf8String(wide_out), c.expected) << c.src;
  }
}

TEST(StringWEntities, DecodeCutsAtTheBuffer) {
  char out[4];
  EXPECT_FALSE(StringW_DecodeEntities("abcdef", out, sizeof(out)));
  EXPECT_STREQ(out, "abc");
  EXPECT_FALSE(StringW_DecodeEntities("ab&euro;", out, sizeof(out)));  // 3 bytes, 1 left
  EXPECT_STREQ(out, "ab");
  char fit[5];  // exactly the four bytes and the terminator
  EXPECT_TRUE(StringW_DecodeEntities("a&euro;", fit, sizeof(fit)));
  EXPECT_STREQ(fit, "a\xE2\x82\xAC");
  char16_t wide[3];
  EXPECT_FALSE(StringW_DecodeEntitiesW(u"a&#128512;", wide, 3));  // the pair needs two units
  EXPECT_EQ(std::u16string(wide), u"a");
}

TEST(StringWEntities, SingleReferences) {
  char out[8];
  EXPECT_EQ(StringW_DecodeEntity("&euro;", out, sizeof(out)), 3);
  EXPECT_STREQ(out, "\xE2\x82\xAC");
  EXPECT_EQ(StringW_DecodeEntity("&&##lt;", out, sizeof(out)), 1);
  EXPECT_EQ(out[0], '<');
  EXPECT_EQ(StringW_DecodeEntity("&#65;", out, sizeof(out)), 0);
  EXPECT_EQ(StringW_DecodeEntity("&lt", out, sizeof(out)), 0);
  EXPECT_EQ(StringW_DecodeEntity("&euro;", out, 2), 0);  // does not fit

  char16_t unit = 0;
  EXPECT_EQ(StringW_DecodeEntityW(u"&hearts;", &unit), 1);
  EXPECT_EQ(unit, 0x2665);
  EXPECT_EQ(StringW_DecodeEntityW(u"&unknown;", &unit), 0);
  EXPECT_EQ(StringW_DecodeEntityW(u"&euro", &unit), 0);
  std::u16string long_name = u"&" + std::u16string(32, u'a') + u";";
  EXPECT_EQ(StringW_DecodeEntityW(long_name.c_str(), &unit), 0);
}

TEST(StringWEntities, NumericOnly) {
  const struct {
    const char *src;
    const char *expected;
  } cases[] = {
      {"&#8364;", "\xE2\x82\xAC"},
      {"##65;", "A"},
      {"x&#66;y&lt;z", "xBy&lt;z"},   // named references stay
      {"line\r\nbreak", "line\r\nbreak"},
      {"&#67", "C"},                  // no ';': the reference runs to the end
      {"&#128512;!", "\xF0\x9F\x98\x80!"},
      {"#5 and & alone", "#5 and & alone"},
  };
  for (const auto &c : cases) {
    char out[64];
    EXPECT_TRUE(StringW_DecodeNumericEntities(c.src, out, sizeof(out))) << c.src;
    EXPECT_STREQ(out, c.expected) << c.src;
  }
  char small[3];
  EXPECT_TRUE(StringW_DecodeNumericEntities("abcdef", small, sizeof(small)));
  EXPECT_STREQ(small, "ab");
}

TEST(StringWEntities, EncodeNumeric) {
  const struct {
    const char *src;
    const char *expected;
  } cases[] = {
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr&#252;&#223;e"},
      {"plain", "plain"},
      {"\xE2\x82\xAC" "5", "&#8364;5"},
      {"\xF0\x9F\x98\x80", "&#128512;"},
  };
  for (const auto &c : cases) {
    char out[64];
    EXPECT_TRUE(StringW_EncodeNumericEntities(c.src, out, sizeof(out)));
    EXPECT_STREQ(out, c.expected);
    char back[64];
    StringW_DecodeNumericEntities(out, back, sizeof(back));
    EXPECT_STREQ(back, c.src);  // encoding and decoding are inverse, beyond U+FFFF too
  }
  char out[8];
  EXPECT_TRUE(StringW_EncodeNumericEntities("ab\xC3\xBC" "cd", out, sizeof(out)));
  EXPECT_STREQ(out, "ab&#252");  // a cut reference ends the output
}

// ---- Programming errors ----------------------------------------------------------

TEST(StringWDeathTest, NullPointersAbort) {
  char out[8];
  char16_t wide[8];
  int32_t written = 0;
  EXPECT_DEATH(StringW_FromUtf8(wide, 8, nullptr, 1), "Pointer is NULL");
  EXPECT_DEATH(StringW_ToUtf8(nullptr, 8, u"a", 1), "Pointer is NULL");
  EXPECT_DEATH(StringW_EncodeUtf8Char(0x41, out, 8, nullptr), "Pointer is NULL");
  EXPECT_DEATH(StringW_Length(nullptr), "Pointer is NULL");
  EXPECT_DEATH(StringW_DecodeEntities(nullptr, out, 8), "Pointer is NULL");
  EXPECT_DEATH(StringW_EncodeNumericEntities("a", nullptr, 8), "Pointer is NULL");
  EXPECT_DEATH(StringW_MatchWildcardIgnoreCase(nullptr, u"*"), "Pointer is NULL");
  (void)written;
}

}  // namespace
