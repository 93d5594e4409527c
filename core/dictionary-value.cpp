// Dictionary values: the text held by an item, the conversions of the typed
// getters and setters, access by key, and the delimited-text form.
//
// Numbers are parsed at every read and never cached. Parsing and printing do
// not depend on the process locale: integers are read by our own base-0
// reader, doubles by strtod_l in the "C" locale, and both are written by our
// own formatter or std::to_chars.
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <charconv>
#include <locale.h>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/dictionary-internal.h"
#include "core/str.h"

static const char kModule[] = "core/dictionary";

namespace {


inline bool IsNumberKind(int32_t kind) {
  return kind == DICTIONARY_KIND_INT64 || kind == DICTIONARY_KIND_FLOAT64;
}

int32_t TextLength(const char *text) {
  size_t length = std::strlen(text);
  KVT_ASSERT(length < static_cast<size_t>(INT32_MAX), "Text too long (%zu)", length);
  return static_cast<int32_t>(length);
}

int DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

locale_t CLocale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

const char *ItemTextOrEmpty(const DictionaryItem *item) {
  return item->value != nullptr ? item->value : "";
}

// The word reads below take a text's first byte as a word's lowest.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the digit words assume little-endian order");

// Eight digit bytes, the first the most significant, as one number: the
// bytes are paired, the pairs paired and the halves joined with three
// multiplications instead of a step per digit.
inline uint64_t EightDigits(uint64_t word) {
  constexpr uint64_t kMask = 0x000000FF000000FFULL;
  constexpr uint64_t kHundredsMillions = 100 + (1000000ULL << 32);
  constexpr uint64_t kOnesTenThousands = 1 + (10000ULL << 32);
  word -= 0x3030303030303030ULL;
  word = word * 10 + (word >> 8);
  return (((word & kMask) * kHundredsMillions) + (((word >> 16) & kMask) * kOnesTenThousands)) >>
         32;
}

// True when each of the eight bytes is a decimal digit: all lie in
// '0'..'?', and none of them passes '?' when 6 is added.
inline bool AllDigits(uint64_t word) {
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL;
  constexpr uint64_t kZeros = 0x3030303030303030ULL;
  return ((word & kHigh) == kZeros) & (((word + 0x0606060606060606ULL) & kHigh) == kZeros);
}

// The eight bytes that end at end, of which the last count (1..8) are kept
// and the ones before them read as '0'.
inline uint64_t DigitWord(const char *end, size_t count) {
  uint64_t word;
  std::memcpy(&word, end - 8, sizeof(word));
  uint64_t kept = ~uint64_t{0} << (64 - 8 * count);
  return (word & kept) | (0x3030303030303030ULL & ~kept);
}

// The digits from p to end as one number, or false when one is not a digit:
// up to 16 a word at a time when the text may be read that way (see
// PlainDecimal), the rest a byte at a time.
[[gnu::noinline]] bool LongDigits(const char *p, const char *end, bool by_words,
                                  uint64_t *result) {
  auto digits = static_cast<size_t>(end - p);
  if (by_words && digits <= 16) {
    uint64_t last = DigitWord(end, 8);
    uint64_t first = DigitWord(end - 8, digits - 8);
    if (!AllDigits(last) || !AllDigits(first)) return false;
    *result = EightDigits(first) * 100000000ULL + EightDigits(last);
    return true;
  }
  uint64_t value = 0;
  for (; p < end; p++) {
    auto digit = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
    if (digit > 9) return false;
    value = value * 10 + digit;
  }
  *result = value;
  return true;
}

// The common form of a stored whole number, read without the general reader:
// an optional '-' and up to 18 decimal digits, the first not a '0' unless it
// is the only one, and nothing after them. Reads as Dictionary_TextToInt64
// would; any other text (signs, spaces, octal or hex, longer numbers, a
// fraction) answers false and goes to that reader.
//
// The digits are read a word at a time, with loads that end where the text
// does: they stay inside the text when it is long enough, else inside the
// item's block, which holds the record and the key before a text stored
// there.
inline bool PlainDecimal(const DictionaryItem *item, int64_t *value) {
  const char *text = item->value;
  int32_t length = item->value_length;
  if (text == nullptr || length <= 0 || length > 19) return false;
  const char *end = text + length;
  bool negative = text[0] == '-';
  size_t digits = static_cast<size_t>(length) - (negative ? 1 : 0);
  if (digits == 0 || digits > 18 || *end != '\0' || (text[negative] == '0' && digits > 1))
    return false;
  bool by_words =
      ItemOwns(item, text) || static_cast<size_t>(length) >= (digits <= 8 ? 8u : 16u);
  uint64_t result;
  if (__builtin_expect(digits <= 8 && by_words, 1)) {
    uint64_t word = DigitWord(end, digits);
    if (!AllDigits(word)) return false;
    result = EightDigits(word);
  } else if (!LongDigits(end - digits, end, by_words, &result)) {
    return false;
  }
  *value = negative ? -static_cast<int64_t>(result) : static_cast<int64_t>(result);
  return true;
}

// The whole number of a checked item; false when it holds no number.
inline bool ReadInt64(const DictionaryItem *item, int64_t *value) {
  if (!IsNumberKind(KindOf(item))) return false;
  if (!PlainDecimal(item, value)) *value = Dictionary_TextToInt64(ItemTextOrEmpty(item));
  return true;
}

// The text of a whole number: the same as "%lli", without a trip through the
// formatter.
struct Int64Text {
  explicit Int64Text(int64_t value)
      : length(static_cast<int32_t>(
            std::to_chars(text, text + sizeof(text), static_cast<long long>(value)).ptr - text)) {}
  char text[24];
  int32_t length;
};

} // namespace

// ---- Number conversions ---------------------------------------------------------

int64_t Dictionary_TextToInt64(const char *text) {
  KVT_CHECK_POINTER(text);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    p++;
  }
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  uint64_t value = 0;
  // Eighteen decimal digits cannot overflow: the common case needs no check.
  if (base == 10)
    for (int n = 0; n < 18 && static_cast<unsigned>(*p - '0') < 10; n++, p++)
      value = value * 10 + static_cast<uint64_t>(*p - '0');
  bool overflow = false;
  if (DigitValue(*p) < base) {
    const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
    // The largest value that takes one more digit, and the largest digit it takes.
    const uint64_t most = limit / static_cast<uint64_t>(base);
    const uint64_t last = limit % static_cast<uint64_t>(base);
    for (;; p++) {
      int digit = DigitValue(*p);
      if (digit >= base) break;
      if (overflow) continue;
      if (value > most || (value == most && static_cast<uint64_t>(digit) > last))
        overflow = true;
      else
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
  }
  if (overflow) return negative ? INT64_MIN : INT64_MAX;
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

double Dictionary_TextToFloat64(const char *text) {
  KVT_CHECK_POINTER(text);
  locale_t c_locale = CLocale();
  char *end = nullptr;
  if (c_locale != static_cast<locale_t>(nullptr)) return strtod_l(text, &end, c_locale);
  return std::strtod(text, &end);
}

// ---- Storing and reading text ---------------------------------------------------

bool Dictionary_ItemSetValue(Dictionary *dict, DictionaryItem *item, const char *data,
                             int32_t length) {
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  if (length > 0 && data != nullptr && length == item->value_length && item->value != nullptr &&
      std::memcmp(item->value, data, static_cast<size_t>(length)) == 0)
    return true;
  char *old = item->value;
  int32_t old_length = item->value_length;
  item->value = nullptr;
  item->value_length = 0;
  int32_t kind = KindOf(item);
  if (kind == DICTIONARY_KIND_NULL) {
    // a Null holds no text
  } else if (kind == DICTIONARY_KIND_BOOLEAN) {
    if (data != nullptr && length > 0)
      Dictionary_ItemSetBoolean(dict, item, data[0] == 'T' || data[0] == 't');
  } else if (length > 0) {
    char *copy = static_cast<char *>(KVT_ALLOC(static_cast<int64_t>(length) + 1, 0));
    dict->root->outside_blocks = true;
    if (data != nullptr) std::memcpy(copy, data, static_cast<size_t>(length));
    else std::memset(copy, 0, static_cast<size_t>(length));
    copy[length] = '\0';
    item->value = copy;
    item->value_length = length;
    if (IsNumberKind(kind) || kind == DICTIONARY_KIND_STRING)
      Dictionary_TellValueObservers(dict, item, old, old_length);
  }
  if (!ItemOwns(item, old)) KVT_FREE(old);
  return true;
}

bool Dictionary_ItemSetString(Dictionary *dict, DictionaryItem *item, const char *text) {
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  KVT_CHECK_POINTER(text);
  if (KindOf(item) == DICTIONARY_KIND_NULL) return true;
  return Dictionary_ItemSetValue(dict, item, text, TextLength(text));
}

bool Dictionary_ItemSetStringFormatV(Dictionary *dict, DictionaryItem *item, const char *format,
                                     va_list args) {
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  KVT_CHECK_POINTER(format);
  if (KindOf(item) == DICTIONARY_KIND_NULL) return true;
  va_list measure;
  va_copy(measure, args);
  int32_t length = String_FormattedLengthV(format, measure);
  va_end(measure);
  if (length <= 0) return Dictionary_ItemSetValue(dict, item, "", 0);
  // Short texts are formatted on the stack; long ones would not fit it safely.
  char small[256];
  char *buffer = small;
  if (length >= static_cast<int32_t>(sizeof(small)))
    buffer = static_cast<char *>(KVT_ALLOC(static_cast<int64_t>(length) + 1, 0));
  int32_t written = String_FormatV(buffer, length + 1, format, args);
  bool result = Dictionary_ItemSetValue(dict, item, buffer, written);
  if (buffer != small) KVT_FREE(buffer);
  return result;
}

bool Dictionary_ItemSetStringFormat(Dictionary *dict, DictionaryItem *item, const char *format,
                                    ...) {
  va_list args;
  va_start(args, format);
  bool result = Dictionary_ItemSetStringFormatV(dict, item, format, args);
  va_end(args);
  return result;
}

bool Dictionary_ItemGetText(Dictionary *dict, DictionaryItem *item, const char **text,
                            int32_t *length) {
  if (text != nullptr) *text = nullptr;
  if (length != nullptr) *length = 0;
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  const char *found = nullptr;
  int32_t found_length = 0;
  switch (KindOf(item)) {
  case DICTIONARY_KIND_NULL:
    found = "null";
    found_length = 4;
    break;
  case DICTIONARY_KIND_BOOLEAN:
    if ((item->flags & DICTIONARY_FLAG_BOOLEAN) != 0) {
      found = "true";
      found_length = 4;
    } else {
      found = "false";
      found_length = 5;
    }
    break;
  case DICTIONARY_KIND_STRING:
    found = ItemTextOrEmpty(item);
    found_length = item->value_length;
    break;
  default:
    if (item->value == nullptr) return false;
    found = item->value;
    found_length = item->value_length;
    break;
  }
  if (text != nullptr) *text = found;
  if (length != nullptr) *length = found_length;
  return true;
}

bool Dictionary_ItemGetString(Dictionary *dict, DictionaryItem *item, const char **text) {
  KVT_CHECK_POINTER(text);
  *text = nullptr;
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  if (KindOf(item) != DICTIONARY_KIND_STRING) return false;
  *text = ItemTextOrEmpty(item);
  return true;
}

bool Dictionary_ItemGetStringCopy(Dictionary *dict, DictionaryItem *item, char *buffer,
                                  int32_t size) {
  KVT_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = '\0';
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  if (KindOf(item) != DICTIONARY_KIND_STRING) return false;
  String_Copy(buffer, ItemTextOrEmpty(item), size);
  return true;
}

// ---- Typed values on an item ----------------------------------------------------

bool Dictionary_ItemSetInt64(Dictionary *dict, DictionaryItem *item, int64_t value) {
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  if (KindOf(item) == DICTIONARY_KIND_NULL) return true;
  Int64Text text(value);
  return Dictionary_ItemSetValue(dict, item, text.text, text.length);
}

bool Dictionary_ItemSetFloat64(Dictionary *dict, DictionaryItem *item, double value) {
  return Dictionary_ItemSetStringFormat(dict, item, "%jg", value);
}

bool Dictionary_ItemSetBoolean(Dictionary *dict, DictionaryItem *item, bool value) {
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  bool was = (item->flags & DICTIONARY_FLAG_BOOLEAN) != 0;
  if (was == value) return true;
  // The text before the change; it stays valid because only the bit changes.
  const char *old = nullptr;
  int32_t old_length = 0;
  Dictionary_ItemGetText(dict, item, &old, &old_length);
  if (value) item->flags |= DICTIONARY_FLAG_BOOLEAN;
  else item->flags &= static_cast<uint8_t>(~DICTIONARY_FLAG_BOOLEAN);
  Dictionary_TellValueObservers(dict, item, old, old_length);
  return true;
}

bool Dictionary_ItemGetInt64(Dictionary *dict, DictionaryItem *item, int64_t *value) {
  KVT_CHECK_POINTER(value);
  *value = 0;
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  return ReadInt64(item, value);
}

bool Dictionary_ItemGetInt32(Dictionary *dict, DictionaryItem *item, int32_t *value) {
  KVT_CHECK_POINTER(value);
  *value = 0;
  int64_t wide = 0;
  if (!Dictionary_ItemGetInt64(dict, item, &wide)) return false;
  if (wide > INT32_MAX) wide = INT32_MAX;
  if (wide < INT32_MIN) wide = INT32_MIN;
  *value = static_cast<int32_t>(wide);
  return true;
}

bool Dictionary_ItemGetFloat64(Dictionary *dict, DictionaryItem *item, double *value) {
  KVT_CHECK_POINTER(value);
  *value = 0;
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  if (!IsNumberKind(KindOf(item))) return false;
  *value = Dictionary_TextToFloat64(ItemTextOrEmpty(item));
  return true;
}

bool Dictionary_ItemGetBoolean(Dictionary *dict, DictionaryItem *item, bool *value) {
  KVT_CHECK_POINTER(value);
  *value = false;
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  if (KindOf(item) != DICTIONARY_KIND_BOOLEAN) return false;
  *value = (item->flags & DICTIONARY_FLAG_BOOLEAN) != 0;
  return true;
}

// ---- Adding to a level ----------------------------------------------------------

namespace {

// Appends (or, without duplicates, reuses) the item and gives it its kind.
DictionaryItem *AddOfKind(Dictionary *dict, const char *key, int32_t kind) {
  DictionaryItem *item = nullptr;
  Dictionary_AppendItemWith(dict, key, kind, nullptr, 0, &item);
  return item;
}

// A new item is made whole, its key in its own block (as AddOfKind does).
DictionaryItem *SetOfKind(Dictionary *dict, const char *key, int32_t kind) {
  DictionaryItem *item = nullptr;
  if (!Dictionary_FindItem(dict, key, nullptr, &item)) return AddOfKind(dict, key, kind);
  Dictionary_ItemSetKind(dict, item, kind);
  return item;
}

bool GiveItem(DictionaryItem **out, DictionaryItem *item) {
  if (out != nullptr) *out = item;
  return item != nullptr;
}

} // namespace

bool Dictionary_AddNull(Dictionary *dict, const char *key, DictionaryItem **item) {
  if (item != nullptr) *item = nullptr;
  CHECK_DICT(dict);
  return GiveItem(item, AddOfKind(dict, key, DICTIONARY_KIND_NULL));
}

bool Dictionary_AddString(Dictionary *dict, const char *key, const char *text,
                          DictionaryItem **item) {
  if (item != nullptr) *item = nullptr;
  CHECK_DICT(dict);
  KVT_CHECK_POINTER(text);
  // The text goes into the item's block with its key.
  DictionaryItem *added = nullptr;
  Dictionary_AppendItemWith(dict, key, DICTIONARY_KIND_STRING, text, TextLength(text), &added);
  return GiveItem(item, added);
}

bool Dictionary_AddInt64(Dictionary *dict, const char *key, int64_t value, DictionaryItem **item) {
  if (item != nullptr) *item = nullptr;
  CHECK_DICT(dict);
  // The text goes into the item's block with its key: a read finds the
  // number on the item's own lines.
  DictionaryItem *added = nullptr;
  Int64Text text(value);
  Dictionary_AppendItemWith(dict, key, DICTIONARY_KIND_INT64, text.text, text.length, &added);
  return GiveItem(item, added);
}

bool Dictionary_AddFloat64(Dictionary *dict, const char *key, double value,
                           DictionaryItem **item) {
  if (item != nullptr) *item = nullptr;
  CHECK_DICT(dict);
  DictionaryItem *added = AddOfKind(dict, key, DICTIONARY_KIND_FLOAT64);
  Dictionary_ItemSetFloat64(dict, added, value);
  return GiveItem(item, added);
}

bool Dictionary_AddBoolean(Dictionary *dict, const char *key, bool value, DictionaryItem **item) {
  if (item != nullptr) *item = nullptr;
  CHECK_DICT(dict);
  DictionaryItem *added = AddOfKind(dict, key, DICTIONARY_KIND_BOOLEAN);
  Dictionary_ItemSetBoolean(dict, added, value);
  return GiveItem(item, added);
}

bool Dictionary_AddList(Dictionary *dict, const char *key, Dictionary **child,
                        DictionaryItem **item) {
  if (child != nullptr) *child = nullptr;
  if (item != nullptr) *item = nullptr;
  CHECK_DICT(dict);
  DictionaryItem *added = AddOfKind(dict, key, DICTIONARY_KIND_LIST);
  if (child != nullptr) *child = added->child;
  return GiveItem(item, added);
}

bool Dictionary_AddDictionary(Dictionary *dict, const char *key, Dictionary **child,
                              DictionaryItem **item) {
  if (child != nullptr) *child = nullptr;
  if (item != nullptr) *item = nullptr;
  CHECK_DICT(dict);
  DictionaryItem *added = AddOfKind(dict, key, DICTIONARY_KIND_DICTIONARY);
  if (child != nullptr) *child = added->child;
  return GiveItem(item, added);
}

// ---- Setting by key -------------------------------------------------------------

bool Dictionary_SetString(Dictionary *dict, const char *key, const char *text) {
  CHECK_DICT(dict);
  KVT_CHECK_POINTER(text);
  DictionaryItem *found = nullptr;
  if (Dictionary_FindItem(dict, key, nullptr, &found)) {
    Dictionary_ItemSetKind(dict, found, DICTIONARY_KIND_STRING);
    Dictionary_ItemSetString(dict, found, text);
  } else {
    // A new item takes its key and text in one block.
    Dictionary_AppendItemWith(dict, key, DICTIONARY_KIND_STRING, text, TextLength(text), &found);
  }
  return true;
}

bool Dictionary_SetStringFormatV(Dictionary *dict, const char *key, const char *format,
                                 va_list args) {
  CHECK_DICT(dict);
  KVT_CHECK_POINTER(format);
  Dictionary_ItemSetStringFormatV(dict, SetOfKind(dict, key, DICTIONARY_KIND_STRING), format,
                                  args);
  return true;
}

bool Dictionary_SetStringFormat(Dictionary *dict, const char *key, const char *format, ...) {
  va_list args;
  va_start(args, format);
  bool result = Dictionary_SetStringFormatV(dict, key, format, args);
  va_end(args);
  return result;
}

bool Dictionary_SetInt64(Dictionary *dict, const char *key, int64_t value) {
  CHECK_DICT(dict);
  DictionaryItem *found = nullptr;
  if (Dictionary_FindItem(dict, key, nullptr, &found)) {
    Dictionary_ItemSetKind(dict, found, DICTIONARY_KIND_INT64);
    Dictionary_ItemSetInt64(dict, found, value);
  } else {
    // A new item takes its key and text in one block.
    Int64Text text(value);
    Dictionary_AppendItemWith(dict, key, DICTIONARY_KIND_INT64, text.text, text.length, &found);
  }
  return true;
}

bool Dictionary_SetFloat64(Dictionary *dict, const char *key, double value) {
  CHECK_DICT(dict);
  Dictionary_ItemSetFloat64(dict, SetOfKind(dict, key, DICTIONARY_KIND_FLOAT64), value);
  return true;
}

bool Dictionary_SetBoolean(Dictionary *dict, const char *key, bool value) {
  CHECK_DICT(dict);
  Dictionary_ItemSetBoolean(dict, SetOfKind(dict, key, DICTIONARY_KIND_BOOLEAN), value);
  return true;
}

namespace {

bool SetContainer(Dictionary *dict, const char *key, int32_t kind, DictionaryItem **item,
                  Dictionary **child) {
  if (item != nullptr) *item = nullptr;
  if (child != nullptr) *child = nullptr;
  CHECK_DICT(dict);
  DictionaryItem *found = SetOfKind(dict, key, kind);
  if (item != nullptr) *item = found;
  if (child != nullptr) *child = found->child;
  return true;
}

bool SetContainerAtIndex(Dictionary *dict, int32_t index, int32_t kind, DictionaryItem **item,
                         Dictionary **child) {
  if (item != nullptr) *item = nullptr;
  if (child != nullptr) *child = nullptr;
  CHECK_DICT(dict);
  DictionaryItem *found = nullptr;
  if (!Dictionary_GetOrAddItemAtIndex(dict, index, &found)) return false;
  Dictionary_ItemSetKind(dict, found, kind);
  if (item != nullptr) *item = found;
  if (child != nullptr) *child = found->child;
  return true;
}

} // namespace

bool Dictionary_SetList(Dictionary *dict, const char *key, DictionaryItem **item,
                        Dictionary **child) {
  return SetContainer(dict, key, DICTIONARY_KIND_LIST, item, child);
}

bool Dictionary_SetDictionary(Dictionary *dict, const char *key, DictionaryItem **item,
                              Dictionary **child) {
  return SetContainer(dict, key, DICTIONARY_KIND_DICTIONARY, item, child);
}

bool Dictionary_SetListAtIndex(Dictionary *dict, int32_t index, DictionaryItem **item,
                               Dictionary **child) {
  return SetContainerAtIndex(dict, index, DICTIONARY_KIND_LIST, item, child);
}

bool Dictionary_SetDictionaryAtIndex(Dictionary *dict, int32_t index, DictionaryItem **item,
                                     Dictionary **child) {
  return SetContainerAtIndex(dict, index, DICTIONARY_KIND_DICTIONARY, item, child);
}

// ---- Reading by key -------------------------------------------------------------

namespace {

// A large level answers through its index without the general look-up's
// steps: a keyed read is short enough that the next one's memory loads start
// while this one's are still on their way.
DictionaryItem *Find(Dictionary *dict, const char *key) {
  DictionaryItem *item = nullptr;
  CHECK_DICT(dict);
  KVT_CHECK_POINTER(key);
  if (!KeyIndex_FindKey(dict, key, &item)) Dictionary_FindItem(dict, key, nullptr, &item);
  return item;
}

} // namespace

bool Dictionary_GetKind(Dictionary *dict, const char *key, int32_t *kind) {
  KVT_CHECK_POINTER(kind);
  *kind = DICTIONARY_KIND_UNKNOWN;
  DictionaryItem *item = Find(dict, key);
  if (item == nullptr) return false;
  *kind = KindOf(item);
  return true;
}

bool Dictionary_GetString(Dictionary *dict, const char *key, const char **text) {
  KVT_CHECK_POINTER(text);
  *text = nullptr;
  DictionaryItem *item = Find(dict, key);
  return item != nullptr && Dictionary_ItemGetString(dict, item, text);
}

bool Dictionary_GetStringCopy(Dictionary *dict, const char *key, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = '\0';
  DictionaryItem *item = Find(dict, key);
  return item != nullptr && Dictionary_ItemGetStringCopy(dict, item, buffer, size);
}

bool Dictionary_GetText(Dictionary *dict, const char *key, const char **text, int32_t *length) {
  if (text != nullptr) *text = nullptr;
  if (length != nullptr) *length = 0;
  DictionaryItem *item = Find(dict, key);
  return item != nullptr && Dictionary_ItemGetText(dict, item, text, length);
}

bool Dictionary_GetInt32(Dictionary *dict, const char *key, int32_t *value) {
  KVT_CHECK_POINTER(value);
  *value = 0;
  int64_t wide = 0;
  if (!Dictionary_GetInt64(dict, key, &wide)) return false;
  // The low 32 bits, unlike Dictionary_ItemGetInt32, which saturates.
  *value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
  return true;
}

bool Dictionary_GetInt64(Dictionary *dict, const char *key, int64_t *value) {
  KVT_CHECK_POINTER(value);
  *value = 0;
  DictionaryItem *item = Find(dict, key); // checks the level
  if (item == nullptr) return false;
  CHECK_ITEM(item);
  return ReadInt64(item, value);
}

bool Dictionary_GetFloat64(Dictionary *dict, const char *key, double *value) {
  KVT_CHECK_POINTER(value);
  *value = 0;
  DictionaryItem *item = Find(dict, key);
  return item != nullptr && Dictionary_ItemGetFloat64(dict, item, value);
}

bool Dictionary_GetBoolean(Dictionary *dict, const char *key, bool *value) {
  KVT_CHECK_POINTER(value);
  *value = false;
  DictionaryItem *item = Find(dict, key);
  return item != nullptr && Dictionary_ItemGetBoolean(dict, item, value);
}

namespace {

bool ChildOfKind(DictionaryItem *item, int32_t kind, Dictionary **child) {
  if (item == nullptr || KindOf(item) != kind) return false;
  *child = item->child;
  return *child != nullptr;
}

DictionaryItem *AtIndex(Dictionary *dict, int32_t index) {
  DictionaryItem *item = nullptr;
  Dictionary_GetItemAtIndex(dict, index, nullptr, &item);
  return item;
}

} // namespace

bool Dictionary_GetList(Dictionary *dict, const char *key, Dictionary **child) {
  KVT_CHECK_POINTER(child);
  *child = nullptr;
  return ChildOfKind(Find(dict, key), DICTIONARY_KIND_LIST, child);
}

bool Dictionary_GetDictionary(Dictionary *dict, const char *key, Dictionary **child) {
  KVT_CHECK_POINTER(child);
  *child = nullptr;
  return ChildOfKind(Find(dict, key), DICTIONARY_KIND_DICTIONARY, child);
}

bool Dictionary_GetListAtIndex(Dictionary *dict, int32_t index, Dictionary **child) {
  KVT_CHECK_POINTER(child);
  *child = nullptr;
  return ChildOfKind(AtIndex(dict, index), DICTIONARY_KIND_LIST, child);
}

bool Dictionary_GetDictionaryAtIndex(Dictionary *dict, int32_t index, Dictionary **child) {
  KVT_CHECK_POINTER(child);
  *child = nullptr;
  return ChildOfKind(AtIndex(dict, index), DICTIONARY_KIND_DICTIONARY, child);
}

bool Dictionary_HasKey(Dictionary *dict, const char *key) { return Find(dict, key) != nullptr; }

bool Dictionary_HasValue(Dictionary *dict, const char *text) {
  KVT_CHECK_POINTER(text);
  DictionaryItem *item = nullptr;
  return Dictionary_FindItemByValue(dict, text, TextLength(text), nullptr, &item);
}

bool Dictionary_Remove(Dictionary *dict, const char *key) {
  DictionaryItem *item = Find(dict, key);
  if (item == nullptr) return false;
  return Dictionary_RemoveItem(dict, &item);
}

bool Dictionary_RemoveValue(Dictionary *dict, const char *text) {
  KVT_CHECK_POINTER(text);
  DictionaryItem *item = nullptr;
  if (!Dictionary_FindItemByValue(dict, text, TextLength(text), nullptr, &item)) return false;
  return Dictionary_RemoveItem(dict, &item);
}

// ---- Delimited text -------------------------------------------------------------

bool Dictionary_ParseDelimited(Dictionary *dict, const char *text, int32_t length,
                               char key_separator, char item_separator) {
  CHECK_DICT(dict);
  KVT_CHECK_POINTER(text);
  int32_t position = 0;
  std::string key;
  while (position < length) {
    int32_t start = position;
    while (position < length && text[position] != item_separator) position++;
    int32_t end = position;
    DictionaryItem *item = nullptr;
    if (key_separator == 0) {
      Dictionary_AddItem(dict, nullptr, &item);
      Dictionary_ItemSetKind(dict, item, DICTIONARY_KIND_STRING);
      Dictionary_ItemSetValue(dict, item, text + start, end - start);
    } else {
      while (start < end && (text[start] == ' ' || text[start] == '\t')) start++;
      int32_t split = start;
      while (split < end && text[split] != key_separator) split++;
      if (split < end) {
        key.assign(text + start, static_cast<size_t>(split - start));
        int32_t value = split;
        while (value < end && text[value] == key_separator) value++;
        Dictionary_AddItem(dict, key.c_str(), &item);
        Dictionary_ItemSetKind(dict, item, DICTIONARY_KIND_STRING);
        Dictionary_ItemSetValue(dict, item, text + value, end - value);
      } else {
        key.assign(text + start, static_cast<size_t>(end - start));
        Dictionary_AddItem(dict, key.c_str(), &item);
        Dictionary_ItemSetKind(dict, item, DICTIONARY_KIND_BOOLEAN);
        Dictionary_ItemSetBoolean(dict, item, true);
      }
    }
    while (position < length && text[position] == item_separator) position++;
  }
  return true;
}

bool Dictionary_FormatDelimited(Dictionary *dict, char *buffer, int32_t size, char key_separator,
                                char item_separator) {
  CHECK_DICT(dict);
  KVT_CHECK_POINTER(buffer);
  if (size <= 0) return true;
  buffer[0] = '\0';
  for (DictionaryItem *item = dict->first; item != nullptr; item = item->next) {
    if (item != dict->first) String_AppendFormat(buffer, size, "%c", item_separator);
    int32_t kind = KindOf(item);
    if (kind == DICTIONARY_KIND_STRING) {
      if (item->key != nullptr && key_separator != 0)
        String_AppendFormat(buffer, size, "%s%c%s", item->key, key_separator,
                            ItemTextOrEmpty(item));
      else
        String_AppendFormat(buffer, size, "%s%s", item->key, ItemTextOrEmpty(item));
    } else if (kind == DICTIONARY_KIND_BOOLEAN && item->key != nullptr) {
      String_AppendFormat(buffer, size, "%s", item->key);
    }
  }
  return true;
}
