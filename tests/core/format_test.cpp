// The formatter: the standard conversions against the C library, the
// program's own conversions, float forms, sinks and their piece flags, cut
// buffers and the abort on a NULL format.
#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/log.h"
#include "core/str.h"
#include "tests/support/temp_home.h"

namespace {

std::string FormatV(const char *fmt, va_list args) {
  char buffer[4096];
  int32_t length = String_FormatV(buffer, sizeof(buffer), fmt, args);
  EXPECT_EQ(length, static_cast<int32_t>(std::strlen(buffer)));
  return std::string(buffer, static_cast<size_t>(length));
}

std::string Fmt(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = FormatV(fmt, args);
  va_end(args);
  return text;
}

std::string CFmt(const char *fmt, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buffer, sizeof(buffer), fmt, args);
  va_end(args);
  return buffer;
}

// Collects the pieces the engine hands to its sink, with their flags.
struct Piece {
  std::string text;
  uint32_t flags;
};

bool CollectPiece(void *user, uint32_t flags, const char *text, int32_t length, int32_t *written) {
  static_cast<std::vector<Piece> *>(user)->push_back({std::string(text, length), flags});
  *written = length;
  return true;
}

std::string Joined(const std::vector<Piece> &pieces) {
  std::string text;
  for (const Piece &p : pieces) text += p.text;
  return text;
}

// ---- Agreement with the C library -------------------------------------------

TEST(FormatAgreesWithC, SignedIntegers) {
  const char *formats[] = {"%d",   "%i",    "%5d",   "%-5d|", "%05d",  "%+d",   "% d",
                           "%.3d", "%8.3d", "%-8.3d|", "%+.3d", "%+05d", "% 05d", "%1d",
                           "%+-6d|", "[%12d]", "%.10d", "%-+d"};
  const int values[] = {0, 1, -1, 7, 42, -42, 255, 1000, 65535, -99999, INT_MAX, INT_MIN};
  for (const char *fmt : formats) {
    for (int v : values) EXPECT_EQ(Fmt(fmt, v), CFmt(fmt, v)) << fmt << " of " << v;
  }
}

TEST(FormatAgreesWithC, UnsignedHexAndOctal) {
  const char *formats[] = {"%u",   "%x",    "%X",    "%o",    "%#x",  "%#X",  "%#o",
                           "%08x", "%#08x", "%#010X", "%-8x|", "%8o",  "%#05o", "%.4x",
                           "%10.4X", "%u%%"};
  const unsigned values[] = {0u, 1u, 7u, 8u, 255u, 4096u, 0xDEADBEEFu, UINT_MAX, 0x80000000u};
  for (const char *fmt : formats) {
    for (unsigned v : values) EXPECT_EQ(Fmt(fmt, v), CFmt(fmt, v)) << fmt << " of " << v;
  }
}

TEST(FormatAgreesWithC, SixtyFourBitIntegers) {
  const char *formats[] = {"%lld", "%20lld", "%-20lld|", "%020lld", "%+lld", "% lld", "%.25lld"};
  const long long values[] = {0, -1, 1000000000000LL, -1000000000000LL, LLONG_MAX, LLONG_MIN};
  for (const char *fmt : formats) {
    for (long long v : values) EXPECT_EQ(Fmt(fmt, v), CFmt(fmt, v)) << fmt << " of " << v;
  }
  const char *unsigned_formats[] = {"%llu", "%llx", "%llX", "%#llx", "%llo", "%024llx"};
  const unsigned long long unsigned_values[] = {0ULL, 1ULL, 0xFFFFFFFFULL + 1, ULLONG_MAX};
  for (const char *fmt : unsigned_formats) {
    for (unsigned long long v : unsigned_values) {
      EXPECT_EQ(Fmt(fmt, v), CFmt(fmt, v)) << fmt << " of " << v;
    }
  }
}

TEST(FormatAgreesWithC, StringsAndCharacters) {
  const char *formats[] = {"%s",     "%10s",  "%-10s|", "%.2s",  "%10.2s", "%-10.2s|",
                           "%.0s|",  "<%s>",  "%3s",    "%.20s", "%*s",    "%-*s|"};
  const char *values[] = {"", "a", "hello", "hello world, a longer text"};
  for (const char *fmt : formats) {
    for (const char *v : values) {
      if (std::strchr(fmt, '*') != nullptr) {
        EXPECT_EQ(Fmt(fmt, 8, v), CFmt(fmt, 8, v)) << fmt << " of " << v;
      } else {
        EXPECT_EQ(Fmt(fmt, v), CFmt(fmt, v)) << fmt << " of " << v;
      }
    }
  }
  const char *char_formats[] = {"%c", "%3c", "%-3c|", "[%c%c]"};
  for (const char *fmt : char_formats) {
    EXPECT_EQ(Fmt(fmt, 'x', 'y'), CFmt(fmt, 'x', 'y')) << fmt;
  }
}

TEST(FormatAgreesWithC, StarWidthAndPrecision) {
  const struct {
    int width;
    int precision;
  } cases[] = {{5, 2}, {-5, 2}, {0, 0}, {12, 6}, {-12, 3}};
  for (const auto &c : cases) {
    EXPECT_EQ(Fmt("%*.*d|", c.width, c.precision, 42), CFmt("%*.*d|", c.width, c.precision, 42));
    EXPECT_EQ(Fmt("%*.*s|", c.width, c.precision, "abcdef"),
              CFmt("%*.*s|", c.width, c.precision, "abcdef"));
    EXPECT_EQ(Fmt("%*.*f|", c.width, c.precision, 3.14159),
              CFmt("%*.*f|", c.width, c.precision, 3.14159));
  }
}

// Floats agree where an explicit precision asks for digits that a double
// holds and the value is no exact tie (ties round half up here).
TEST(FormatAgreesWithC, FloatsWithExplicitPrecision) {
  const char *formats[] = {"%.2f", "%.3f",  "%10.4f", "%-10.1f|", "%+.2f", "% .1f", "%010.3f",
                           "%.0f", "%.3e",  "%.2E",   "%12.4e",   "%.6e",  "%.3g",  "%.10g",
                           "%.1g", "%#.3g", "%.6G",   "%.15g"};
  const double values[] = {0.0,  3.14159, -2.71828, 1234.5678, 0.001,    -0.000123456,
                           1e10, 1.5e-10, 99.99,    123456.7,  0.3,      12345678901.2};
  for (const char *fmt : formats) {
    for (double v : values) EXPECT_EQ(Fmt(fmt, v), CFmt(fmt, v)) << fmt << " of " << v;
  }
  // Beyond 16 digits only the exponent forms agree.
  const char *exponent_formats[] = {"%.3e", "%.6E", "%.10g", "%.15e"};
  const double large[] = {6.02e23, -1.7976931348623157e308, 4.9e-324, 1e300};
  for (const char *fmt : exponent_formats) {
    for (double v : large) EXPECT_EQ(Fmt(fmt, v), CFmt(fmt, v)) << fmt << " of " << v;
  }
}

TEST(FormatAgreesWithC, MixedLine) {
  const char *fmt = "%s: %5d items, %-8s|%08.3f|%x|%c|%%|%lld";
  EXPECT_EQ(Fmt(fmt, "queue", 17, "ok", 3.25, 0xBEEFu, 'z', -5LL),
            CFmt(fmt, "queue", 17, "ok", 3.25, 0xBEEFu, 'z', -5LL));
}

// Where this formatter means to differ from the C library. Each row keeps
// both results, so a change on either side shows.
TEST(FormatDiffersFromC, ByDesign) {
  // Default float precision is 12, not 6.
  EXPECT_EQ(Fmt("%f", 1.0), "1.000000000000");
  EXPECT_EQ(CFmt("%f", 1.0), "1.000000");
  EXPECT_EQ(Fmt("%e", 1.5), "1.500000000000e+00");
  EXPECT_EQ(CFmt("%e", 1.5), "1.500000e+00");
  EXPECT_EQ(Fmt("%g", 3.14159265358979), "3.14159265359");
  EXPECT_EQ(CFmt("%g", 3.14159265358979), "3.14159");
  // Ties round half up, not to even.
  EXPECT_EQ(Fmt("%.0f", 2.5), "3");
  EXPECT_EQ(CFmt("%.0f", 2.5), "2");
  EXPECT_EQ(Fmt("%.2f", 0.125), "0.13");
  EXPECT_EQ(CFmt("%.2f", 0.125), "0.12");
  // Only 16 significant digits are real.
  EXPECT_EQ(Fmt("%.20f", 0.1), "0.10000000000000000000");
  EXPECT_EQ(CFmt("%.20f", 0.1), "0.10000000000000000555");
  EXPECT_EQ(Fmt("%.2f", 1e15 + 0.3), "1000000000000000.00");
  EXPECT_EQ(CFmt("%.2f", 1e15 + 0.3), "1000000000000000.25");
  EXPECT_EQ(Fmt("%.0f", 6.02e23), "602000000000000000000000");
  EXPECT_EQ(CFmt("%.0f", 6.02e23), "601999999999999995805696");
  // NaN and infinity spellings.
  double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Fmt("%f", std::nan("")), "NaN");
  EXPECT_EQ(CFmt("%f", std::nan("")), "nan");
  EXPECT_EQ(Fmt("%f", -inf), "-Inf");
  EXPECT_EQ(CFmt("%f", -inf), "-inf");
  // Zero value with precision 0 still prints its digit.
  EXPECT_EQ(Fmt("%.0d", 0), "0");
  EXPECT_EQ(CFmt("%.0d", 0), "");
  // '0' raises the precision even with '-' or an explicit precision.
  EXPECT_EQ(Fmt("%-05d|", 42), "00042|");
  EXPECT_EQ(CFmt("%-05d|", 42), "42   |");
  EXPECT_EQ(Fmt("%08.3d", 5), "00000005");
  EXPECT_EQ(CFmt("%08.3d", 5), "     005");
  // Pointers are 16 upper-case digits.
  void *pointer = reinterpret_cast<void *>(uintptr_t{0xDEADBEEF});
  EXPECT_EQ(Fmt("%p", pointer), "00000000DEADBEEF");
  EXPECT_EQ(CFmt("%p", pointer), "0xdeadbeef");
  // 'l' leaves integers 32-bit: the next argument is read next.
  EXPECT_EQ(Fmt("%ld|%d", 7, 8), "7|8");
  EXPECT_EQ(Fmt("%lx", 0xFFFFFFFFu), "ffffffff");
}

// ---- The program's own conversions -------------------------------------------

TEST(FormatFloat, FormsAndFlags) {
  double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char *fmt;
    double value;
    const char *expected;
  } cases[] = {
      {"%5.1f", 3.14159, "  3.1"},
      {"%.0f", 2.5, "3"},
      {"%g", 0.0001, "0.0001"},
      {"%g", 0.00001, "1e-05"},
      {"%g", 100000.0, "100000"},
      {"%g", 1e12, "1e+12"},
      {"%g", 1e100, "1e+100"},
      {"%g", 0.0, "0"},
      {"%g", -2.5, "-2.5"},
      {"%G", 1.5e-20, "1.5E-20"},
      {"%#g", 1.5, "1.50000000000"},
      {"%!f", 2.5, "2.5"},
      {"%!f", 2.0, "2.0"},
      {"%!e", 1.5, "1.5e+00"},
      {"%!g", 2.0, "2.0"},
      {"%f", 1.0, "1.000000000000"},
      {"%f", -0.0, "0.000000000000"},
      {"%.3e", 9.9996, "1.000e+01"},
      {"%.2f", 9.999, "10.00"},
      {"%.1e", 1e-300, "1.0e-300"},
      {"%08.2f", -3.14159, "-0003.14"},
      {"%+08.2f", 3.14159, "+0003.14"},
      {"%#.0f", 3.0, "3."},
      {"%.3f", 0.0004, "0.000"},
      {"%.3f", 0.0006, "0.001"},
      {"%!.20f", 0.1, "0.10000000000000000555"},
      {"%.12g", 123456789012.0, "123456789012"},
      {"%g", std::nan(""), "NaN"},
      {"%8g", std::nan(""), "     NaN"},
      {"%+f", inf, "+Inf"},
      {"%f", -inf, "-Inf"},
      {"%jg", std::nan(""), "null"},
      {"%jg", inf, "1e+310"},
      {"%jg", -inf, "-1e+310"},
      {"%jG", inf, "1E+310"},
      {"%jg", 1.5, "1.5"},
      {"%jf", 1.5, "1.500000000000"},
      {"%10jg|", 1.5, "1.5|"},      // JSON numbers are never padded in front
      {"%-10jg|", 1.5, "1.5       |"},
      {"%010jf|", 1.5, "1.500000000000|"},
  };
  for (const auto &c : cases) EXPECT_EQ(Fmt(c.fmt, c.value), c.expected) << c.fmt;
}

TEST(FormatFloat, JsonInfinityInFixedForm) {
  std::string text = Fmt("%jf", std::numeric_limits<double>::infinity());
  EXPECT_EQ(text, "1" + std::string(310, '0') + "." + std::string(12, '0'));
}

TEST(FormatFloat, LargestValuesFitWithHighestPrecision) {
  std::string text = Fmt("%.200f", -1.7976931348623157e308);  // precision capped at 165
  ASSERT_EQ(text.size(), 1u + 309u + 1u + 165u);
  EXPECT_EQ(text.substr(0, 17), "-1797693134862316");  // rounded at 16 digits
  EXPECT_EQ(text.substr(17, 293), std::string(293, '0'));
  std::string wide = Fmt("%400.2e", 1.0);  // width capped at 340
  EXPECT_EQ(wide.size(), 340u);
  EXPECT_EQ(wide.substr(332), "1.00e+00");
}

TEST(FormatInteger, PrefixesSignsAndOrdinals) {
  const struct {
    const char *fmt;
    int value;
    const char *expected;
  } cases[] = {
      {"%#x", 0, "0"},      {"%#x", 255, "0xff"},  {"%#X", 255, "0XFF"},  {"%#o", 8, "010"},
      {"%05d", -42, "-0042"}, {"%+d", 5, "+5"},    {"% d", 5, " 5"},      {"%+d", -5, "-5"},
      {"%+u", 5, "5"},      {"% x", 5, "5"},       {"%#d", 5, "5"},       {"%500d", 1, nullptr},
      {"%r", 1, "1st"},     {"%r", 2, "2nd"},      {"%r", 3, "3rd"},      {"%r", 4, "4th"},
      {"%r", 11, "11th"},   {"%r", 12, "12th"},    {"%r", 13, "13th"},    {"%r", 21, "21st"},
      {"%r", 22, "22nd"},   {"%r", 111, "111th"},  {"%r", 0, "0th"},      {"%r", 101, "101st"},
      {"%r", -1, "-1st"},   {"%6r|", 2, "   2nd|"}, {"%-6r|", 3, "3rd   |"},
  };
  for (const auto &c : cases) {
    if (c.expected == nullptr) continue;
    EXPECT_EQ(Fmt(c.fmt, c.value), c.expected) << c.fmt << " of " << c.value;
  }
  EXPECT_EQ(Fmt("%500d", 1), std::string(339, ' ') + "1");  // width capped at 340
  EXPECT_EQ(Fmt("%lldr|%llr", 5LL, 1000000000001LL), "5r|1000000000001st");
  EXPECT_EQ(Fmt("%I64d %zu %llu", -9000000000LL, size_t{1} << 40, 1ULL << 63),
            "-9000000000 1099511627776 9223372036854775808");
  EXPECT_EQ(Fmt("%d", INT_MIN), "-2147483648");
}

TEST(FormatInteger, Pointers) {
  void *pointer = reinterpret_cast<void *>(uintptr_t{0xABC});
  EXPECT_EQ(Fmt("%p", pointer), "0000000000000ABC");
  EXPECT_EQ(Fmt("%#p", pointer), "0x0000000000000ABC");
  EXPECT_EQ(Fmt("%p", nullptr), "0000000000000000");
  EXPECT_EQ(Fmt("%8p|", pointer), "     ABC|");
  EXPECT_EQ(Fmt("%08p|", pointer), "00000ABC|");
  EXPECT_EQ(Fmt("%-8p|", pointer), "ABC     |");
  std::string real = Fmt("%p", static_cast<void *>(&pointer));
  ASSERT_EQ(real.size(), 16u);
  EXPECT_EQ(real.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(FormatString, OwnStringConversions) {
  const char16_t wide[] = u"Gr\u00FC\u00DFe \u20AC";
  const char16_t pair[] = u"a\U0001F600b";
  const uint32_t utf32[] = {0x47, 0xFC, 0x20AC, 0x1F600, 0};
  EXPECT_EQ(Fmt("%S", "abc"), "ABC");
  EXPECT_EQ(Fmt("%S", "mIx\xC3\xA9"), "MIX\xC3\xA9");  // ASCII only
  EXPECT_EQ(Fmt("%5S|", "ab"), "   AB|");
  EXPECT_EQ(Fmt("%.2S", "abcdef"), "AB");
  EXPECT_EQ(Fmt("%ls", wide), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC");
  EXPECT_EQ(Fmt("%ws", wide), Fmt("%ls", wide));
  EXPECT_EQ(Fmt("%!s", wide), Fmt("%ls", wide));
  EXPECT_EQ(Fmt("%lS", u"abc"), "ABC");
  EXPECT_EQ(Fmt("%ls", pair), "a\xF0\x9F\x98\x80" "b");
  EXPECT_EQ(Fmt("%#s", utf32), "G\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(Fmt("[%s][%ls][%#s][%js]", nullptr, nullptr, nullptr, nullptr), "[][][][]");
  EXPECT_EQ(Fmt("%-8ls|", u"ab"), "ab      |");
}

TEST(FormatString, JsonStrings) {
  const struct {
    const char *fmt;
    const char *value;
    const char *expected;
  } cases[] = {
      {"%js", "a\"b\\c\td\xC3\xA9", "a\\\"b\\\\c\\td\\u00E9"},
      {"%js", "\b\f\n\r", "\\b\\f\\n\\r"},
      {"%js", "\x01 stays", "\x01 stays"},
      {"%js", "/", "/"},
      {"%js", "\xE2\x82\xAC", "\\u20AC"},
      {"%js", "\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},  // a pair of escapes above U+FFFF
      // Bytes that are no character become U+FFFD, never another character.
      {"%js", "\xC3", "\\uFFFD"},
      {"%js", "\xC3(", "\\uFFFD("},
      {"%js", "\x80x", "\\uFFFDx"},
      {"%js", "\xC0\xAE\xC0\xAE/etc", "\\uFFFD\\uFFFD\\uFFFD\\uFFFD/etc"}, // overlong dots
      {"%js", "\xE0\x80\xAF", "\\uFFFD\\uFFFD\\uFFFD"},                  // overlong slash
      {"%js", "\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD"},                  // a surrogate
      {"%js", "\xF8\x88\x80\x80\x80", "\\uFFFD\\uFFFD\\uFFFD\\uFFFD\\uFFFD"}, // 5-byte lead
      {"%js", "\xF4\x90\x80\x80", "\\uFFFD\\uFFFD\\uFFFD\\uFFFD"},      // above U+10FFFF
      {"%.1js", "\xC3\xA9", "\\uFFFD"},              // a precision cut leaves half a character
      {"%j", "q\"", "q\\\""},
      {"%jx", "q", "qx"},                             // 'j' alone; the next byte is text
      {"%8js|", "a\"", "     a\\\"|"},
      {"%jS", "a\xC3\xA9", "a\\u00E9S"},  // not the upper-casing S
  };
  for (const auto &c : cases) EXPECT_EQ(Fmt(c.fmt, c.value), c.expected) << c.fmt;
  EXPECT_EQ(Fmt("%ljs", u"\u00E9\U0001F600\""), "\\u00E9\\uD83D\\uDE00\\\"");
}

TEST(FormatCharacter, Forms) {
  EXPECT_EQ(Fmt("%.3c", 'x'), "xxx");
  EXPECT_EQ(Fmt("%.0c|", 'x'), "|");
  EXPECT_EQ(Fmt("%C", 'q'), "Q");
  EXPECT_EQ(Fmt("%c", 0x141), "A");  // the low byte
  EXPECT_EQ(Fmt("%lc", 0x20AC), "\xE2\x82\xAC");
  EXPECT_EQ(Fmt("%lc", 0x1F600), "\xF0\x9F\x98\x80");
  EXPECT_EQ(Fmt("%.2lc", 0xE9), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(Fmt("%jc", '\n'), "\\n");
  EXPECT_EQ(Fmt("%jc", '\t'), "\\t");
  EXPECT_EQ(Fmt("%jc", 0x1B), "\\e");
  EXPECT_EQ(Fmt("%jc", 'a'), "a");
  EXPECT_EQ(Fmt("%5jc|", 'a'), "a|");
  EXPECT_EQ(Fmt("%.310c", 'z'), std::string(310, 'z'));
  EXPECT_EQ(Fmt("%.400lc", 0x7FFFFFFF), Fmt("%.310lc", 0x7FFFFFFF));  // precision capped
}

TEST(FormatOther, IPv4PercentAndLiterals) {
  const uint8_t address[4] = {192, 168, 0, 10};
  const uint8_t zeros[4] = {0, 0, 0, 0};
  EXPECT_EQ(Fmt("%ipv4", address), "192.168.0.10");
  EXPECT_EQ(Fmt("%v", address), "192.168.0.10");
  EXPECT_EQ(Fmt("%ipv4:%d", zeros, 80), "0.0.0.0:80");
  EXPECT_EQ(Fmt("%16ipv4|", address), "    192.168.0.10|");
  EXPECT_EQ(Fmt("%ipv", 5), "5pv");  // only the full "ipv4" is the address conversion
  EXPECT_EQ(Fmt("100%%"), "100%");
  EXPECT_EQ(Fmt("ends with %"), "ends with %");
  EXPECT_EQ(Fmt("%"), "%");
  EXPECT_EQ(Fmt(""), "");
  EXPECT_EQ(Fmt("no conversions"), "no conversions");
}

TEST(FormatOther, UnknownConversionStopsWithFalse) {
  const char *formats[] = {"ab%ycd", "ab%hdcd", "ab%Lfcd", "ab%5", "ab%-"};
  for (const char *fmt : formats) {
    std::vector<Piece> pieces;
    EXPECT_FALSE(String_FormatToCallback(fmt, &pieces, CollectPiece, 1)) << fmt;
    EXPECT_EQ(Joined(pieces), "ab") << fmt;
  }
  EXPECT_EQ(Fmt("x%dy%hdz", 1, 2), "x1y");
  std::vector<Piece> pieces;
  EXPECT_TRUE(String_FormatToCallback("%d%lld%I64d%zu", &pieces, CollectPiece, 1, 2LL, 3LL,
                                      size_t{4}));
  EXPECT_EQ(Joined(pieces), "1234");
}

// ---- Sinks ----------------------------------------------------------------------

TEST(FormatSink, FirstAndLastFlags) {
  const struct {
    const char *fmt;
    std::vector<std::string> texts;
    std::vector<uint32_t> flags;
  } cases[] = {
      {"a%db", {"a", "7", "b"}, {STRING_SINK_FIRST, 0, STRING_SINK_LAST}},
      {"%d", {"7"}, {STRING_SINK_FIRST | STRING_SINK_LAST}},
      {"", {""}, {STRING_SINK_FIRST | STRING_SINK_LAST}},
      {"%dx%s", {"7", "x", ""}, {STRING_SINK_FIRST, 0, STRING_SINK_LAST}},
      {"%3d", {"  ", "7"}, {STRING_SINK_FIRST, STRING_SINK_LAST}},
      {"%-3d", {"7", "  "}, {STRING_SINK_FIRST, STRING_SINK_LAST}},
      {"a%", {"a", "%"}, {STRING_SINK_FIRST, STRING_SINK_LAST}},
  };
  for (const auto &c : cases) {
    std::vector<Piece> pieces;
    ASSERT_TRUE(String_FormatToCallback(c.fmt, &pieces, CollectPiece, 7, "")) << c.fmt;
    ASSERT_EQ(pieces.size(), c.texts.size()) << c.fmt;
    for (size_t i = 0; i < pieces.size(); i++) {
      EXPECT_EQ(pieces[i].text, c.texts[i]) << c.fmt << " piece " << i;
      EXPECT_EQ(pieces[i].flags, c.flags[i]) << c.fmt << " piece " << i;
    }
  }
}

bool AppendToString(void *user, const char *text, int32_t length, int32_t *written) {
  EXPECT_GT(length, 0);  // the simple sink never sees empty pieces
  static_cast<std::string *>(user)->append(text, static_cast<size_t>(length));
  *written = length;
  return true;
}

bool FormatToString(std::string *out, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  bool ok = String_FormatToSink(fmt, out, AppendToString, args);
  va_end(args);
  return ok;
}

TEST(FormatSink, SimpleSinkAndStopOnFailure) {
  std::string out;
  EXPECT_TRUE(FormatToString(&out, "%s=%d%s", "key", 5, ""));
  EXPECT_EQ(out, "key=5");

  // A sink that refuses a piece stops the engine.
  int calls = 0;
  auto refuse = [](void *user, uint32_t, const char *, int32_t, int32_t *written) {
    ++*static_cast<int *>(user);
    *written = 0;
    return false;
  };
  EXPECT_FALSE(String_FormatToCallback("a%db%dc", &calls, refuse, 1, 2));
  EXPECT_EQ(calls, 1);
}

TEST(FormatSink, BufferSinkCountsAndCuts) {
  StringBufferSink counter{nullptr, 0, 0, false};
  int32_t written = 0;
  String_BufferSink(&counter, "abcdef", 6, &written);
  String_BufferSink(&counter, "gh", 2, &written);
  EXPECT_EQ(counter.length, 8);
  EXPECT_FALSE(counter.overflow);

  char buffer[6] = "zzzzz";
  StringBufferSink sink{buffer, 0, sizeof(buffer), false};
  String_BufferSink(&sink, "abc", 3, &written);
  EXPECT_EQ(written, 3);
  String_BufferSink(&sink, "defg", 4, &written);  // only two bytes fit before the NUL
  EXPECT_EQ(written, 2);
  EXPECT_TRUE(sink.overflow);
  String_BufferSink(&sink, "h", 1, &written);  // ignored after the overflow
  EXPECT_EQ(written, 0);
  EXPECT_EQ(sink.length, 5);
  EXPECT_EQ(std::string(buffer, 5), "abcde");
}

// ---- Bounded buffers -------------------------------------------------------------

class FormatBufferTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Debug_SetFlags(0);
    Log_Open(Log_Get(), "", nullptr, LOG_DEBUG);
  }

  // Logging into a file in a fresh home, so the overrun line can be read.
  void OpenLog() {
    Debug_SetFlags(DEBUG_FLAG_FILE);
    Log_Open(Log_Get(), "", home_.Join("logs/format.log").c_str(), LOG_DEBUG);
  }

  std::string LogText() {
    Debug_SetFlags(0);
    Log_ApplyFlags(Log_Get(), nullptr);  // closes and flushes the file
    return ReadTextFile(Log_GetFileName(Log_Get()));
  }

  TempHome home_;
};

TEST_F(FormatBufferTest, CutBufferPrintsTheOverrunLine) {
  OpenLog();
  char buffer[5];
  EXPECT_EQ(String_Format(buffer, sizeof(buffer), "%s", "abcdef"), 4);
  EXPECT_STREQ(buffer, "abcd");
  std::string log = LogText();
  EXPECT_NE(log.find("ERROR: The next string overran the print buffer!\nLINE: %s"),
            std::string::npos)
      << log;
}

TEST_F(FormatBufferTest, FittingTextPrintsNothing) {
  OpenLog();
  char buffer[5];
  EXPECT_EQ(String_Format(buffer, sizeof(buffer), "%s", "abcd"), 4);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(LogText().find("overran"), std::string::npos);
}

TEST_F(FormatBufferTest, AppendFormatVIsSilent) {
  OpenLog();
  char buffer[8] = "abc";
  auto append = [](char *b, int32_t size, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int32_t length = String_AppendFormatV(b, size, fmt, args);
    va_end(args);
    return length;
  };
  EXPECT_EQ(append(buffer, sizeof(buffer), "%s", "defghij"), 7);
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(LogText().find("overran"), std::string::npos);
}

TEST(FormatBuffer, SizesAndAppending) {
  char buffer[16];
  std::memset(buffer, 'q', sizeof(buffer));
  EXPECT_EQ(String_Format(buffer, 0, "%d", 5), 0);
  EXPECT_EQ(String_Format(buffer, -3, "%d", 5), 0);
  EXPECT_EQ(buffer[0], 'q');  // nothing written
  EXPECT_EQ(String_Format(buffer, 1, "%s", ""), 0);
  EXPECT_EQ(buffer[0], 0);

  char line[32] = "count=";
  EXPECT_EQ(String_AppendFormat(line, sizeof(line), "%d, %s", 12, "ok"), 12);
  EXPECT_STREQ(line, "count=12, ok");
  EXPECT_EQ(String_AppendFormat(line, 10, "%s", "xyz"), 12);  // already past the room
  EXPECT_STREQ(line, "count=12, ok");

  EXPECT_EQ(String_FormattedLength("%s-%05d-%r", "abc", 7, 2), 13);
  EXPECT_EQ(String_FormattedLength(""), 0);
  EXPECT_EQ(String_FormattedLength("%340d", 1), 340);
}

TEST(FormatBuffer, FormatVersion) {
  char buffer[32];
  EXPECT_EQ(String_FormatVersion(buffer, sizeof(buffer), 7, 2, 76, 0), 8);
  EXPECT_STREQ(buffer, "7.2.76.0");
}

// ---- Programming errors ----------------------------------------------------------

TEST(FormatDeathTest, NullPointersAbort) {
  char buffer[8];
  EXPECT_DEATH(String_Format(buffer, sizeof(buffer), nullptr), "Pointer is NULL");
  EXPECT_DEATH(String_Format(nullptr, 8, "x"), "Pointer is NULL");
  EXPECT_DEATH(String_FormattedLength(nullptr), "Pointer is NULL");
  EXPECT_DEATH(String_FormatToCallback(nullptr, nullptr, CollectPiece), "Pointer is NULL");
}

}  // namespace
