// Wide strings and character references. One character at a time is the
// core (Decode/Encode below); everything else is loops and allocation around
// it. Characters above U+FFFF become surrogate pairs in UTF-16 and pairs
// become one 4-byte UTF-8 sequence, so no text is lost in a round trip.
#include "core/strw.h"
#include "core/str-wildcard.h"

#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "core/core.h"
#include "core/str.h"

static const char kModule[] = "core/strw";

namespace {

// Windows-1252 bytes 0x80-0x9F; the five undefined ones keep their value.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

struct NamedReference {
  std::string_view name;
  uint16_t unit;
};

// Sorted by name in byte order (upper case before lower case) for the
// binary search; the empty name is carriage return, the <br> forms line feed.
constexpr NamedReference kNamedReferences[] = {
    {"", 0x000D}, {"<br />", 0x000A}, {"<br/>", 0x000A}, {"<br>", 0x000A},
    {"AElig", 0x00C6}, {"Aacute", 0x00C1}, {"Acirc", 0x00C2}, {"Agrave", 0x00C0},
    {"Alpha", 0x0391}, {"Aring", 0x00C5}, {"Atilde", 0x00C3}, {"Auml", 0x00C4},
    {"Beta", 0x0392}, {"Ccedil", 0x00C7}, {"Chi", 0x03A7}, {"Dagger", 0x2021},
    {"Delta", 0x0394}, {"ETH", 0x00D0}, {"Eacute", 0x00C9}, {"Ecirc", 0x00CA},
    {"Egrave", 0x00C8}, {"Epsilon", 0x0395}, {"Eta", 0x0397}, {"Euml", 0x00CB},
    {"Gamma", 0x0393}, {"Iacute", 0x00CD}, {"Icirc", 0x00CE}, {"Igrave", 0x00CC},
    {"Iota", 0x0399}, {"Iuml", 0x00CF}, {"Kappa", 0x039A}, {"Lambda", 0x039B},
    {"Mu", 0x039C}, {"Ntilde", 0x00D1}, {"Nu", 0x039D}, {"OElig", 0x0152},
    {"Oacute", 0x00D3}, {"Ocirc", 0x00D4}, {"Ograve", 0x00D2}, {"Omega", 0x03A9},
    {"Omicron", 0x039F}, {"Oslash", 0x00D8}, {"Otilde", 0x00D5}, {"Ouml", 0x00D6},
    {"Phi", 0x03A6}, {"Pi", 0x03A0}, {"Prime", 0x2033}, {"Psi", 0x03A8},
    {"Rho", 0x03A1}, {"Scaron", 0x0160}, {"Sigma", 0x03A3}, {"THORN", 0x00DE},
    {"Tau", 0x03A4}, {"Theta", 0x0398}, {"Uacute", 0x00DA}, {"Ucirc", 0x00DB},
    {"Ugrave", 0x00D9}, {"Upsilon", 0x03A5}, {"Uuml", 0x00DC}, {"Xi", 0x039E},
    {"Yacute", 0x00DD}, {"Yuml", 0x0178}, {"Zeta", 0x0396}, {"aacute", 0x00E1},
    {"acirc", 0x00E2}, {"acute", 0x00B4}, {"aelig", 0x00E6}, {"agrave", 0x00E0},
    {"alpha", 0x03B1}, {"amp", 0x0026}, {"and", 0x2227}, {"ang", 0x2220},
    {"apos", 0x0027}, {"aring", 0x00E5}, {"asymp", 0x2248}, {"atilde", 0x00E3},
    {"auml", 0x00E4}, {"bdquo", 0x201E}, {"beta", 0x03B2}, {"brvbar", 0x00A6},
    {"bull", 0x2022}, {"cap", 0x2229}, {"ccedil", 0x00E7}, {"cedil", 0x00B8},
    {"cent", 0x00A2}, {"chi", 0x03C7}, {"circ", 0x02C6}, {"clubs", 0x2663},
    {"cong", 0x2245}, {"copy", 0x00A9}, {"crarr", 0x21B5}, {"cup", 0x222A},
    {"curren", 0x00A4}, {"dagger", 0x2020}, {"darr", 0x2193}, {"deg", 0x00B0},
    {"delta", 0x03B4}, {"diams", 0x2666}, {"divide", 0x00F7}, {"eacute", 0x00E9},
    {"ecirc", 0x00EA}, {"egrave", 0x00E8}, {"empty", 0x2205}, {"emsp", 0x2003},
    {"ensp", 0x2002}, {"epsilon", 0x03B5}, {"equiv", 0x2261}, {"eta", 0x03B7},
    {"eth", 0x00F0}, {"euml", 0x00EB}, {"euro", 0x20AC}, {"exist", 0x2203},
    {"fnof", 0x0192}, {"forall", 0x2200}, {"frac12", 0x00BD}, {"frac14", 0x00BC},
    {"frac34", 0x00BE}, {"gamma", 0x03B3}, {"ge", 0x2265}, {"gt", 0x003E},
    {"harr", 0x2194}, {"hearts", 0x2665}, {"hellip", 0x2026}, {"iacute", 0x00ED},
    {"icirc", 0x00EE}, {"iexcl", 0x00A1}, {"igrave", 0x00EC}, {"infin", 0x221E},
    {"int", 0x222B}, {"iota", 0x03B9}, {"iquest", 0x00BF}, {"isin", 0x2208},
    {"iuml", 0x00EF}, {"kappa", 0x03BA}, {"lambda", 0x03BB}, {"laquo", 0x00AB},
    {"larr", 0x2190}, {"lceil", 0x2308}, {"ldquo", 0x201C}, {"le", 0x2264},
    {"lfloor", 0x230A}, {"lowast", 0x2217}, {"loz", 0x25CA}, {"lrm", 0x200E},
    {"lsaquo", 0x2039}, {"lsquo", 0x2018}, {"lt", 0x003C}, {"macr", 0x00AF},
    {"mdash", 0x2014}, {"micro", 0x00B5}, {"middot", 0x00B7}, {"minus", 0x2212},
    {"mu", 0x03BC}, {"nabla", 0x2207}, {"nbsp", 0x00A0}, {"ndash", 0x2013},
    {"ne", 0x2260}, {"ni", 0x220B}, {"not", 0x00AC}, {"notin", 0x2209},
    {"nsub", 0x2284}, {"ntilde", 0x00F1}, {"nu", 0x03BD}, {"oacute", 0x00F3},
    {"ocirc", 0x00F4}, {"oelig", 0x0153}, {"ograve", 0x00F2}, {"oline", 0x203E},
    {"omega", 0x03C9}, {"omicron", 0x03BF}, {"oplus", 0x2295}, {"or", 0x2228},
    {"ordf", 0x00AA}, {"ordm", 0x00BA}, {"oslash", 0x00F8}, {"otilde", 0x00F5},
    {"otimes", 0x2297}, {"ouml", 0x00F6}, {"para", 0x00B6}, {"part", 0x2202},
    {"permil", 0x2030}, {"perp", 0x22A5}, {"phi", 0x03C6}, {"pi", 0x03C0},
    {"piv", 0x03D6}, {"plusmn", 0x00B1}, {"pound", 0x00A3}, {"prime", 0x2032},
    {"prod", 0x220F}, {"prop", 0x221D}, {"psi", 0x03C8}, {"quot", 0x0022},
    {"radic", 0x221A}, {"raquo", 0x00BB}, {"rarr", 0x2192}, {"rceil", 0x2309},
    {"rdquo", 0x201D}, {"reg", 0x00AE}, {"rfloor", 0x230B}, {"rho", 0x03C1},
    {"rlm", 0x200F}, {"rsaquo", 0x203A}, {"rsquo", 0x2019}, {"sbquo", 0x201A},
    {"scaron", 0x0161}, {"sdot", 0x22C5}, {"sect", 0x00A7}, {"shy", 0x00AD},
    {"sigma", 0x03C3}, {"sigmaf", 0x03C2}, {"sim", 0x223C}, {"spades", 0x2660},
    {"sub", 0x2282}, {"sube", 0x2286}, {"sum", 0x2211}, {"sup", 0x2283},
    {"sup1", 0x00B9}, {"sup2", 0x00B2}, {"sup3", 0x00B3}, {"supe", 0x2287},
    {"szlig", 0x00DF}, {"tau", 0x03C4}, {"there4", 0x2234}, {"theta", 0x03B8},
    {"thetasym", 0x03D1}, {"thinsp", 0x2009}, {"thorn", 0x00FE}, {"tilde", 0x02DC},
    {"times", 0x00D7}, {"trade", 0x2122}, {"uacute", 0x00FA}, {"uarr", 0x2191},
    {"ucirc", 0x00FB}, {"ugrave", 0x00F9}, {"uml", 0x00A8}, {"upsih", 0x03D2},
    {"upsilon", 0x03C5}, {"uuml", 0x00FC}, {"xi", 0x03BE}, {"yacute", 0x00FD},
    {"yen", 0x00A5}, {"yuml", 0x00FF}, {"zeta", 0x03B6}, {"zwj", 0x200D},
    {"zwnj", 0x200C},
};

constexpr int32_t kNamedReferenceCount =
    static_cast<int32_t>(sizeof(kNamedReferences) / sizeof(kNamedReferences[0]));

constexpr bool NamedReferencesSorted() {
  for (int32_t i = 1; i < kNamedReferenceCount; i++) {
    if (!(kNamedReferences[i - 1].name < kNamedReferences[i].name)) return false;
  }
  return true;
}
static_assert(kNamedReferenceCount == 245, "named reference table");
static_assert(NamedReferencesSorted(), "named references must stay sorted for the search");

bool LookupNamedReference(std::string_view name, uint16_t *unit) {
  int32_t low = 0;
  int32_t high = kNamedReferenceCount - 1;
  while (low <= high) {
    int32_t middle = (low + high) / 2;
    int order = name.compare(kNamedReferences[middle].name);
    if (order == 0) {
      *unit = kNamedReferences[middle].unit;
      return true;
    }
    if (order < 0) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return false;
}

inline int32_t LeadLength(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  if (lead < 0xFE) return 6;
  return 1;
}

// Decodes the sequence at s, reading at most available bytes. BMP values
// come back as their unit, 4-byte values up to U+10FFFF whole; anything
// larger is cut to 16 bits, as a single unit is all UTF-16 can carry.
int32_t DecodeSequence(const unsigned char *s, int64_t available, uint32_t *code_point) {
  static const unsigned char kLeadMask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
  int32_t length = LeadLength(s[0]);
  if (length > available) length = 1;
  for (int32_t i = 1; i < length; i++) {
    if ((s[i] & 0xC0) != 0x80) {
      length = 1;
      break;
    }
  }
  uint32_t value = s[0] & kLeadMask[length];
  for (int32_t i = 1; i < length; i++) value = (value << 6) | (s[i] & 0x3F);
  if (!(length == 4 && value >= 0x10000 && value <= 0x10FFFF)) value &= 0xFFFF;
  *code_point = value;
  return length;
}

inline bool IsHighSurrogate(uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

inline bool IsLowSurrogate(uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

inline uint32_t CombineSurrogates(uint32_t high, uint32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Takes a numeric reference's value as one character: a UTF-16 unit, or a
// whole code point above U+FFFF.
inline uint32_t ReferenceCodePoint(long value) {
  if (value >= 0x10000 && value <= 0x10FFFF) return static_cast<uint32_t>(value);
  return static_cast<uint32_t>(value) & 0xFFFF;
}

// Reads a numeric reference's digits: decimal, "0x" hex or leading-0 octal
// as the C library reads them, and the HTML hex form "x41" as hex too.
long ParseReferenceNumber(const char *digits) {
  if (digits[0] == 'x' || digits[0] == 'X') return std::strtol(digits + 1, nullptr, 16);
  return std::strtol(digits, nullptr, 0);
}

// UTF-16 → UTF-8 over any unit source; pairs join into one sequence, lone
// surrogates travel as 3-byte sequences of their own.
template <typename ReadUnit>
int32_t ToUtf8Units(char *dst, int32_t dst_bytes, int64_t units, ReadUnit read) {
  if (dst_bytes < 1) return 0;
  int32_t n = 0;
  for (int64_t i = 0; i < units && dst_bytes - n > 1; i++) {
    uint32_t code_point = read(i);
    if (IsHighSurrogate(code_point) && i + 1 < units && IsLowSurrogate(read(i + 1))) {
      code_point = CombineSurrogates(code_point, read(i + 1));
      i++;
    }
    int32_t written = 0;
    StringW_EncodeUtf8Char(code_point, dst + n, dst_bytes - 1 - n, &written);
    n += written;  // a character that does not fit is dropped
  }
  dst[n] = 0;
  return n;
}

template <typename ReadUnit>
int64_t Utf8LengthOfUnits(int64_t units, ReadUnit read) {
  int64_t length = 0;
  for (int64_t i = 0; i < units; i++) {
    uint32_t code_point = read(i);
    if (IsHighSurrogate(code_point) && i + 1 < units && IsLowSurrogate(read(i + 1))) {
      length += 4;
      i++;
    } else {
      length += StringW_Utf8CharLength(code_point);
    }
  }
  return length;
}

int32_t FromUtf8Bytes(char16_t *dst, int32_t dst_units, const char *src, int64_t src_bytes) {
  if (dst_units < 1) return 0;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(src);
  int32_t n = 0;
  int64_t i = 0;
  while (i < src_bytes && dst_units - n > 1) {
    uint32_t code_point = 0;
    int32_t length = DecodeSequence(s + i, src_bytes - i, &code_point);
    if (code_point > 0xFFFF) {
      if (dst_units - n < 3) break;  // the pair needs two units and the terminator
      uint32_t v = code_point - 0x10000;
      dst[n++] = static_cast<char16_t>(0xD800 + (v >> 10));
      dst[n++] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      dst[n++] = static_cast<char16_t>(code_point);
    }
    i += length;
  }
  dst[n] = 0;
  return n;
}

// Writes one character as UTF-16 if it fits before the terminator.
bool PutWide(char16_t *dst, int32_t size, int32_t *n, uint32_t code_point) {
  if (code_point > 0xFFFF) {
    if (*n + 2 > size - 1) return false;
    uint32_t v = code_point - 0x10000;
    dst[(*n)++] = static_cast<char16_t>(0xD800 + (v >> 10));
    dst[(*n)++] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    return true;
  }
  if (*n + 1 > size - 1) return false;
  dst[(*n)++] = static_cast<char16_t>(code_point);
  return true;
}

inline uint32_t LowerWide(char16_t unit) {
  return static_cast<uint32_t>(std::towlower(static_cast<wint_t>(unit)));
}

inline uint32_t Cp1252CodePoint(uint8_t byte) {
  return (byte >= 0x80 && byte <= 0x9F) ? kCp1252High[byte - 0x80] : byte;
}

}  // namespace

// ---- One character ----------------------------------------------------------

bool StringW_EncodeUtf8Char(uint32_t code_point, char *out, int32_t size, int32_t *written) {
  KVT_CHECK_POINTER(out);
  KVT_CHECK_POINTER(written);
  *written = 0;
  int32_t length = StringW_Utf8CharLength(code_point);
  if (length == 0) return false;
  if (length > size) return true;
  if (length == 1) {
    out[0] = static_cast<char>(code_point);
  } else {
    static const unsigned char kLeadBits[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    uint32_t v = code_point;
    for (int32_t i = length - 1; i > 0; i--) {
      out[i] = static_cast<char>(0x80 | (v & 0x3F));
      v >>= 6;
    }
    out[0] = static_cast<char>(kLeadBits[length] | v);
  }
  *written = length;
  return true;
}

int32_t StringW_Utf8CharLength(uint32_t code_point) {
  if (code_point < 0x80) return 1;
  if (code_point < 0x800) return 2;
  if (code_point < 0x10000) return 3;
  if (code_point < 0x200000) return 4;
  if (code_point < 0x4000000) return 5;
  if (code_point < 0x80000000u) return 6;
  return 0;
}

int32_t StringW_Utf8SequenceLength(const char *text) {
  KVT_CHECK_POINTER(text);
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  int32_t length = LeadLength(s[0]);
  for (int32_t i = 1; i < length; i++) {
    if ((s[i] & 0xC0) != 0x80) return 1;  // a NUL stops here too
  }
  return length;
}

bool StringW_DecodeUtf8Char(const char *text, uint32_t *code_point, int32_t *length) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(code_point);
  KVT_CHECK_POINTER(length);
  // Six bytes at most; a NUL ends the continuation check before the end.
  *length = DecodeSequence(reinterpret_cast<const unsigned char *>(text), 6, code_point);
  return true;
}

bool StringW_Cp1252CharToUtf8(uint8_t byte, char *out, int32_t size, int32_t *written) {
  return StringW_EncodeUtf8Char(Cp1252CodePoint(byte), out, size, written);
}

int32_t StringW_Cp1252CharUtf8Length(uint8_t byte) {
  return StringW_Utf8CharLength(Cp1252CodePoint(byte));
}

// ---- Whole texts ------------------------------------------------------------

int32_t StringW_FromUtf8(char16_t *dst, int32_t dst_units, const char *src, int32_t src_bytes) {
  KVT_CHECK_POINTER(dst);
  KVT_CHECK_POINTER(src);
  int64_t bytes = src_bytes < 0 ? static_cast<int64_t>(std::strlen(src)) : src_bytes;
  return FromUtf8Bytes(dst, dst_units, src, bytes);
}

char16_t *StringW_FromUtf8Alloc(const char *src) {
  KVT_CHECK_POINTER(src);
  return StringW_FromUtf8AllocN(src, static_cast<int32_t>(std::strlen(src)));
}

char16_t *StringW_FromUtf8AllocN(const char *src, int32_t bytes) {
  KVT_CHECK_POINTER(src);
  if (bytes < 0) bytes = static_cast<int32_t>(std::strlen(src));
  // Never more units than bytes: a pair stands for four bytes.
  char16_t *dst = static_cast<char16_t *>(
      KVT_ALLOC((static_cast<int64_t>(bytes) + 1) * static_cast<int64_t>(sizeof(char16_t)), 0));
  FromUtf8Bytes(dst, bytes + 1, src, bytes);
  return dst;
}

std::u16string StringW_FromUtf8String(std::string_view src) {
  std::u16string result(src.size() + 1, u'\0');
  int32_t units = FromUtf8Bytes(result.data(), static_cast<int32_t>(result.size()), src.data(),
                                static_cast<int64_t>(src.size()));
  result.resize(static_cast<size_t>(units));
  return result;
}

int32_t StringW_ToUtf8(char *dst, int32_t dst_bytes, const char16_t *src, int32_t units) {
  KVT_CHECK_POINTER(dst);
  KVT_CHECK_POINTER(src);
  int64_t count = units < 0 ? StringW_Length(src) : units;
  return ToUtf8Units(dst, dst_bytes, count, [src](int64_t i) -> uint32_t { return src[i]; });
}

char *StringW_ToUtf8Alloc(const char16_t *src) {
  KVT_CHECK_POINTER(src);
  int32_t size = StringW_Utf8Length(src) + 2;
  char *dst = static_cast<char *>(KVT_ALLOC(size, 0));
  StringW_ToUtf8(dst, size, src, StringW_Length(src));
  return dst;
}

// Sized by the UTF-8 the units need: one byte per unit would cut every text
// with characters beyond ASCII.
char *StringW_ToUtf8AllocN(const char16_t *src, int32_t units) {
  KVT_CHECK_POINTER(src);
  int64_t count = units < 0 ? StringW_Length(src) : units;
  auto read = [src](int64_t i) -> uint32_t { return src[i]; };
  int64_t size = Utf8LengthOfUnits(count, read) + 1;
  char *dst = static_cast<char *>(KVT_ALLOC(size, 0));
  ToUtf8Units(dst, static_cast<int32_t>(size), count, read);
  return dst;
}

char *StringW_ToUtf8AllocExact(const char16_t *src) {
  KVT_CHECK_POINTER(src);
  int32_t size = StringW_Utf8Length(src) + 1;
  char *dst = static_cast<char *>(KVT_ALLOC(size, 0));
  StringW_ToUtf8(dst, size, src, StringW_Length(src));
  return dst;
}

std::string StringW_ToUtf8String(std::u16string_view src) {
  auto read = [&src](int64_t i) -> uint32_t { return src[static_cast<size_t>(i)]; };
  int64_t count = static_cast<int64_t>(src.size());
  std::string result(static_cast<size_t>(Utf8LengthOfUnits(count, read) + 1), '\0');
  int32_t bytes = ToUtf8Units(result.data(), static_cast<int32_t>(result.size()), count, read);
  result.resize(static_cast<size_t>(bytes));
  return result;
}

int32_t StringW_Utf8Length(const char16_t *src) {
  KVT_CHECK_POINTER(src);
  return static_cast<int32_t>(
      Utf8LengthOfUnits(StringW_Length(src), [src](int64_t i) -> uint32_t { return src[i]; }));
}

int32_t StringW_Cp1252ToUtf8(char *dst, int32_t dst_bytes, const char *src, int32_t src_bytes) {
  KVT_CHECK_POINTER(dst);
  KVT_CHECK_POINTER(src);
  if (dst_bytes < 1) return 0;
  int64_t bytes = src_bytes < 0 ? static_cast<int64_t>(std::strlen(src)) : src_bytes;
  int32_t n = 0;
  for (int64_t i = 0; i < bytes && dst_bytes - n >= 2; i++) {
    int32_t written = 0;
    StringW_Cp1252CharToUtf8(static_cast<uint8_t>(src[i]), dst + n, dst_bytes - 1 - n, &written);
    n += written;
  }
  dst[n] = 0;
  return n;
}

char *StringW_Cp1252ToUtf8Alloc(const char *src) {
  KVT_CHECK_POINTER(src);
  return StringW_Cp1252ToUtf8AllocN(src, StringW_Cp1252Utf8Length(src));
}

char *StringW_Cp1252ToUtf8AllocN(const char *src, int32_t utf8_bytes) {
  KVT_CHECK_POINTER(src);
  if (utf8_bytes < 0) utf8_bytes = 0;
  char *dst = static_cast<char *>(KVT_ALLOC(static_cast<int64_t>(utf8_bytes) + 1, 0));
  StringW_Cp1252ToUtf8(dst, utf8_bytes + 1, src, -1);
  return dst;
}

int32_t StringW_Cp1252Utf8Length(const char *src) {
  KVT_CHECK_POINTER(src);
  int32_t length = 0;
  for (const unsigned char *s = reinterpret_cast<const unsigned char *>(src); *s != 0; s++) {
    length += StringW_Cp1252CharUtf8Length(*s);
  }
  return length;
}

int32_t StringW_Utf16BEToUtf8(char *dst, int32_t dst_bytes, const void *src, int32_t units) {
  KVT_CHECK_POINTER(dst);
  KVT_CHECK_POINTER(src);
  const uint8_t *bytes = static_cast<const uint8_t *>(src);
  auto read = [bytes](int64_t i) -> uint32_t {
    return (static_cast<uint32_t>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  };
  int64_t count = units;
  if (count < 0) {
    count = 0;
    while (read(count) != 0) count++;
  }
  return ToUtf8Units(dst, dst_bytes, count, read);
}

int32_t StringW_Utf32ToUtf8(char *dst, int32_t dst_bytes, const uint32_t *src, int32_t count) {
  KVT_CHECK_POINTER(dst);
  KVT_CHECK_POINTER(src);
  if (dst_bytes < 1) return 0;
  int32_t n = 0;
  for (int32_t i = 0; (count < 0 ? src[i] != 0 : i < count) && dst_bytes - n > 1; i++) {
    int32_t written = 0;
    // A value UTF-8 cannot encode ends the text here.
    if (!StringW_EncodeUtf8Char(src[i], dst + n, dst_bytes - 1 - n, &written)) break;
    n += written;
  }
  dst[n] = 0;
  return n;
}

int32_t StringW_Utf32Utf8Length(const uint32_t *src) {
  KVT_CHECK_POINTER(src);
  int32_t length = 0;
  for (const uint32_t *p = src; *p != 0; p++) {
    int32_t bytes = StringW_Utf8CharLength(*p);
    if (bytes == 0) break;  // the conversion stops there as well
    length += bytes;
  }
  return length;
}

int32_t StringW_Utf8CharCount(const char *text, int32_t bytes) {
  KVT_CHECK_POINTER(text);
  int32_t count = 0;
  for (int32_t i = 0; i < bytes; i += StringW_Utf8SequenceLength(text + i)) count++;
  return count;
}

// ---- Wide-string functions --------------------------------------------------

int32_t StringW_Length(const char16_t *text) {
  KVT_CHECK_POINTER(text);
  const char16_t *p = text;
  while (*p != 0) p++;
  return static_cast<int32_t>(p - text);
}

int32_t StringW_Copy(char16_t *dst, const char16_t *src, int32_t size) {
  KVT_CHECK_POINTER(dst);
  KVT_CHECK_POINTER(src);
  if (size < 1) return 0;
  int32_t n = 0;
  while (n < size - 1 && src[n] != 0) {
    dst[n] = src[n];
    n++;
  }
  dst[n] = 0;
  return n;
}

int32_t StringW_CopyAll(char16_t *dst, const char16_t *src) {
  return StringW_Copy(dst, src, StringW_Length(src) + 1);
}

char16_t *StringW_Alloc(int32_t count) {
  // Zeroed, so the new buffer already holds an empty text; never 0 bytes.
  int64_t units = count < 1 ? 1 : count;
  return static_cast<char16_t *>(
      KVT_ALLOC(units * static_cast<int64_t>(sizeof(char16_t)), MEMORY_ZERO));
}

bool StringW_Equals(const char16_t *a, const char16_t *b) {
  KVT_CHECK_POINTER(a);
  KVT_CHECK_POINTER(b);
  while (*a != 0 && *a == *b) {
    a++;
    b++;
  }
  return *a == *b;
}

bool StringW_EqualsN(const char16_t *a, const char16_t *b, int32_t n) {
  KVT_CHECK_POINTER(a);
  KVT_CHECK_POINTER(b);
  for (int32_t i = 0; i < n; i++) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
  return true;
}

bool StringW_EqualsIgnoreCase(const char16_t *a, const char16_t *b) {
  return StringW_CompareIgnoreCase(a, b) == 0;
}

int32_t StringW_CompareIgnoreCase(const char16_t *a, const char16_t *b) {
  KVT_CHECK_POINTER(a);
  KVT_CHECK_POINTER(b);
  for (;; a++, b++) {
    uint32_t x = LowerWide(*a);
    uint32_t y = LowerWide(*b);
    if (x != y) return static_cast<int32_t>(x) - static_cast<int32_t>(y);
    if (*a == 0) return 0;
  }
}

bool StringW_StartsWith(const char16_t *text, const char16_t *prefix) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(prefix);
  for (; *prefix != 0; text++, prefix++) {
    if (*text != *prefix) return false;
  }
  return true;
}

bool StringW_StartsWithIgnoreCase(const char16_t *text, const char16_t *prefix) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(prefix);
  for (; *prefix != 0; text++, prefix++) {
    if (LowerWide(*text) != LowerWide(*prefix)) return false;
  }
  return true;
}

bool StringW_FindChar(const char16_t *text, char16_t ch, const char16_t **position) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(position);
  for (const char16_t *p = text;; p++) {
    if (*p == ch) {
      *position = p;
      return true;
    }
    if (*p == 0) break;
  }
  *position = nullptr;
  return false;
}

bool StringW_FindLastCharN(const char16_t *text, char16_t ch, int32_t length,
                           const char16_t **position) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(position);
  *position = nullptr;
  if (text[0] == 0) return false;
  for (int32_t i = length; i >= 0; i--) {
    if (text[i] == ch) {
      *position = text + i;
      return true;
    }
  }
  return false;
}

bool StringW_FindLastChar(const char16_t *text, char16_t ch, const char16_t **position) {
  return StringW_FindLastCharN(text, ch, StringW_Length(text), position);
}

bool StringW_FindIgnoreCase(const char16_t *text, const char16_t *sub,
                            const char16_t **position) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(sub);
  KVT_CHECK_POINTER(position);
  *position = nullptr;
  for (const char16_t *p = text; *p != 0; p++) {
    if (StringW_StartsWithIgnoreCase(p, sub)) {
      *position = p;
      return true;
    }
  }
  return false;
}

bool StringW_MatchWildcardEx(const char16_t *text, const char16_t *pattern, char16_t terminator,
                             bool ignore_case) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(pattern);
  return string_internal::MatchWildcard(text, pattern, terminator,
                                        [ignore_case](char16_t a, char16_t b) {
                                          return ignore_case ? LowerWide(a) == LowerWide(b)
                                                             : a == b;
                                        });
}

bool StringW_MatchWildcardIgnoreCase(const char16_t *text, const char16_t *pattern) {
  return StringW_MatchWildcardEx(text, pattern, 0, true);
}

// ---- Character references ---------------------------------------------------

int32_t StringW_DecodeEntity(const char *text, char *out, int32_t size) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(out);
  const char *name = text;
  while (*name == '&' || *name == '#') name++;
  const char *end = std::strchr(name, ';');
  if (end == nullptr) return 0;
  uint16_t unit = 0;
  if (!LookupNamedReference(std::string_view(name, static_cast<size_t>(end - name)), &unit)) {
    return 0;
  }
  int32_t written = 0;
  StringW_EncodeUtf8Char(unit, out, size, &written);
  if (written > 0 && written < size) out[written] = 0;
  return written;
}

int32_t StringW_DecodeEntityW(const char16_t *text, char16_t *unit) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(unit);
  const char16_t *name = text;
  while (*name == u'&' || *name == u'#') name++;
  const char16_t *end = name;
  while (*end != 0 && *end != u';') end++;
  if (*end != u';') return 0;
  // Names are looked up in UTF-8; longer than 31 bytes is no name.
  int64_t units = end - name;
  auto read = [name](int64_t i) -> uint32_t { return name[i]; };
  if (Utf8LengthOfUnits(units, read) > 31) return 0;
  char utf8[32];
  int32_t length = ToUtf8Units(utf8, sizeof(utf8), units, read);
  uint16_t found = 0;
  if (!LookupNamedReference(std::string_view(utf8, static_cast<size_t>(length)), &found)) return 0;
  *unit = found;
  return 1;
}

bool StringW_DecodeEntities(const char *src, char *dst, int32_t size) {
  KVT_CHECK_POINTER(src);
  KVT_CHECK_POINTER(dst);
  if (size < 1) return *src == 0;
  int32_t room = size - 1;
  int32_t n = 0;
  const char *s = src;
  while (*s != 0) {
    if (*s == '\n' || *s == '\r') {
      s++;
      continue;
    }
    const char *end = (*s == '&') ? std::strchr(s, ';') : nullptr;
    if (end != nullptr) {
      char utf8[8];
      int32_t length = StringW_DecodeEntity(s, utf8, sizeof(utf8));
      uint32_t code_point = 0;
      bool numeric = false;
      if (length == 0 && (s[1] == '#' || s[1] == '&')) {
        code_point = ReferenceCodePoint(ParseReferenceNumber(s + 2));
        StringW_EncodeUtf8Char(code_point, utf8, sizeof(utf8), &length);
        numeric = true;
      }
      if (length > 0 || numeric) {
        if (n + length > room) {
          dst[n] = 0;
          return false;
        }
        std::memcpy(dst + n, utf8, static_cast<size_t>(length));
        n += length;
        s = end + 1;
        continue;
      }
    }
    if (n + 1 > room) {
      dst[n] = 0;
      return false;
    }
    dst[n++] = *s++;
  }
  dst[n] = 0;
  return true;
}

bool StringW_DecodeEntitiesW(const char16_t *src, char16_t *dst, int32_t size) {
  KVT_CHECK_POINTER(src);
  KVT_CHECK_POINTER(dst);
  if (size < 1) return *src == 0;
  int32_t n = 0;
  const char16_t *s = src;
  while (*s != 0) {
    if (*s == u'\n' || *s == u'\r') {
      s++;
      continue;
    }
    const char16_t *end = nullptr;
    if (*s == u'&') {
      const char16_t *p = s;
      while (*p != 0 && *p != u';') p++;
      if (*p == u';') end = p;
    }
    if (end != nullptr) {
      char16_t unit = 0;
      bool found = StringW_DecodeEntityW(s, &unit) == 1;
      uint32_t code_point = unit;
      if (!found && (s[1] == u'#' || s[1] == u'&')) {
        // The digits go through UTF-8 so the C library can read them.
        char digits[32];
        ToUtf8Units(digits, sizeof(digits), end - (s + 2),
                    [s](int64_t i) -> uint32_t { return s[2 + i]; });
        code_point = ReferenceCodePoint(ParseReferenceNumber(digits));
        found = true;
      }
      if (found) {
        if (!PutWide(dst, size, &n, code_point)) {
          dst[n] = 0;
          return false;
        }
        s = end + 1;
        continue;
      }
    }
    if (!PutWide(dst, size, &n, *s)) {
      dst[n] = 0;
      return false;
    }
    s++;
  }
  dst[n] = 0;
  return true;
}

bool StringW_DecodeNumericEntities(const char *src, char *dst, int32_t size) {
  KVT_CHECK_POINTER(src);
  KVT_CHECK_POINTER(dst);
  if (size < 1) return true;
  int32_t n = 0;
  const char *s = src;
  while (*s != 0 && size - n > 1) {
    if ((*s == '&' || *s == '#') && s[1] == '#') {
      uint32_t code_point = ReferenceCodePoint(ParseReferenceNumber(s + 2));
      const char *end = std::strchr(s + 2, ';');
      s = (end != nullptr) ? end + 1 : s + std::strlen(s);
      int32_t written = 0;
      StringW_EncodeUtf8Char(code_point, dst + n, size - 1 - n, &written);
      n += written;
      continue;
    }
    dst[n++] = *s++;
  }
  dst[n] = 0;
  return true;
}

bool StringW_EncodeNumericEntities(const char *src, char *dst, int32_t size) {
  KVT_CHECK_POINTER(src);
  KVT_CHECK_POINTER(dst);
  if (size < 1) return true;
  int32_t n = 0;
  const char *s = src;
  while (*s != 0 && n < size - 1) {
    if (static_cast<unsigned char>(*s) < 0x80) {
      dst[n++] = *s++;
      continue;
    }
    uint32_t code_point = 0;
    int32_t length = 0;
    StringW_DecodeUtf8Char(s, &code_point, &length);
    char reference[16];
    int32_t reference_length =
        String_Format(reference, sizeof(reference), "&#%d;", static_cast<int>(code_point));
    int32_t room = size - 1 - n;
    int32_t take = reference_length < room ? reference_length : room;
    std::memcpy(dst + n, reference, static_cast<size_t>(take));
    n += take;
    if (take < reference_length) break;  // a cut reference ends the output
    s += length;
  }
  dst[n] = 0;
  return true;
}
