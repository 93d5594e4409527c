// String helpers: bounded copies, comparison, searching, wildcards, in-place
// editing, fields, conversions, random text and ids; then the formatter.
#include "core/str.h"
#include "core/str-wildcard.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/strw.h"

static const char kModule[] = "core/str";

namespace {

inline unsigned char FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

inline unsigned char UpperAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

inline bool InSet(const char *set, char c) {
  return c != 0 && std::strchr(set, c) != nullptr;
}

inline bool IsBlank(unsigned char c) {
  return c != 0 && c <= 32;
}

}  // namespace

// ---- Copying and appending --------------------------------------------------

int32_t String_Copy(char *dst, const char *src, int32_t size) {
  KVT_CHECK_POINTER(dst);
  KVT_CHECK_POINTER(src);
  if (size < 1) return 0;
  if (dst == src) {
    dst[size - 1] = 0;
    return size - 1;
  }
  int32_t i = 0;
  while (i < size - 1 && src[i] != 0) {
    dst[i] = src[i];
    i++;
  }
  bool cut = src[i] != 0;
  dst[i] = 0;
  return cut ? i + 1 : i;
}

int32_t String_Append(char *dst, const char *src, int32_t size) {
  KVT_CHECK_POINTER(dst);
  KVT_CHECK_POINTER(src);
  int32_t length = static_cast<int32_t>(std::strlen(dst));
  return String_Copy(dst + length, src, size - length);
}

int32_t String_CopyN(char *dst, int32_t dst_size, const char *src, int32_t count) {
  KVT_CHECK_POINTER(dst);
  KVT_CHECK_POINTER(src);
  if (dst_size < 1) return 0;
  int32_t i = 0;
  while (i < count && i < dst_size - 1 && src[i] != 0) {
    dst[i] = src[i];
    i++;
  }
  dst[i] = 0;
  return i;
}

int32_t String_CopyUntilAny(char *dst, const char *src, const char *stop_chars, int32_t size) {
  KVT_CHECK_POINTER(dst);
  KVT_CHECK_POINTER(src);
  KVT_CHECK_POINTER(stop_chars);
  if (size < 1) return 0;
  int32_t i = 0;
  while (i < size - 1 && src[i] != 0 && !InSet(stop_chars, src[i])) {
    dst[i] = src[i];
    i++;
  }
  dst[i] = 0;
  return i;
}

int32_t String_CopyVisible(char *dst, const char *src) {
  KVT_CHECK_POINTER(dst);
  KVT_CHECK_POINTER(src);
  int32_t n = 0;
  for (const unsigned char *s = reinterpret_cast<const unsigned char *>(src); *s != 0; s++) {
    if (*s >= 33 && *s <= 126) dst[n++] = static_cast<char>(*s);
  }
  dst[n] = 0;
  return n;
}

bool String_Duplicate(const char *src, char **copy) {
  KVT_CHECK_POINTER(src);
  KVT_CHECK_POINTER(copy);
  size_t length = std::strlen(src);
  char *block = static_cast<char *>(KVT_ALLOC(static_cast<int64_t>(length) + 1, 0));
  std::memcpy(block, src, length + 1);
  *copy = block;
  return true;
}

bool String_DuplicateN(const char *src, int32_t size, char **copy) {
  KVT_CHECK_POINTER(src);
  KVT_CHECK_POINTER(copy);
  *copy = nullptr;
  if (size < 1) return false;  // the memory layer refuses empty blocks
  char *block = static_cast<char *>(KVT_ALLOC(size, 0));
  String_Copy(block, src, size);
  *copy = block;
  return true;
}

bool String_Free(char **pointer) {
  KVT_CHECK_POINTER(pointer);
  if (*pointer != nullptr) KVT_FREE(*pointer);
  *pointer = nullptr;
  return true;
}

bool String_Free(char16_t **pointer) {
  KVT_CHECK_POINTER(pointer);
  if (*pointer != nullptr) KVT_FREE(*pointer);
  *pointer = nullptr;
  return true;
}

// ---- Comparison and tests ---------------------------------------------------

bool String_Equals(const char *a, const char *b) {
  KVT_CHECK_POINTER(a);
  KVT_CHECK_POINTER(b);
  return std::strcmp(a, b) == 0;
}

bool String_EqualsIgnoreCase(const char *a, const char *b) {
  return String_CompareIgnoreCase(a, b) == 0;
}

bool String_EqualsN(const char *a, const char *b, int32_t n) {
  KVT_CHECK_POINTER(a);
  KVT_CHECK_POINTER(b);
  for (int32_t i = 0; i < n; i++) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
  return true;
}

bool String_EqualsNIgnoreCase(const char *a, const char *b, int32_t n) {
  KVT_CHECK_POINTER(a);
  KVT_CHECK_POINTER(b);
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  for (int32_t i = 0; i < n; i++) {
    if (FoldAscii(x[i]) != FoldAscii(y[i])) return false;
    if (x[i] == 0) return true;
  }
  return true;
}

int32_t String_Compare(const char *a, const char *b) {
  KVT_CHECK_POINTER(a);
  KVT_CHECK_POINTER(b);
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  while (*x != 0 && *x == *y) {
    x++;
    y++;
  }
  return static_cast<int32_t>(*x) - static_cast<int32_t>(*y);
}

int32_t String_CompareIgnoreCase(const char *a, const char *b) {
  KVT_CHECK_POINTER(a);
  KVT_CHECK_POINTER(b);
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  while (*x != 0 && FoldAscii(*x) == FoldAscii(*y)) {
    x++;
    y++;
  }
  return static_cast<int32_t>(FoldAscii(*x)) - static_cast<int32_t>(FoldAscii(*y));
}

bool String_StartsWith(const char *text, const char *prefix) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(prefix);
  while (*prefix != 0) {
    if (*text++ != *prefix++) return false;
  }
  return true;
}

bool String_StartsWithIgnoreCase(const char *text, const char *prefix) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(prefix);
  const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(prefix);
  while (*p != 0) {
    if (FoldAscii(*t++) != FoldAscii(*p++)) return false;
  }
  return true;
}

static bool EndsWith(const char *text, const char *suffix, bool ignore_case) {
  size_t text_length = std::strlen(text);
  size_t suffix_length = std::strlen(suffix);
  if (suffix_length == 0) return true;
  if (text_length < suffix_length) return false;
  const char *tail = text + text_length - suffix_length;
  return ignore_case ? String_EqualsNIgnoreCase(tail, suffix, static_cast<int32_t>(suffix_length))
                     : std::memcmp(tail, suffix, suffix_length) == 0;
}

bool String_EndsWith(const char *text, const char *suffix) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(suffix);
  return EndsWith(text, suffix, false);
}

bool String_EndsWithIgnoreCase(const char *text, const char *suffix) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(suffix);
  return EndsWith(text, suffix, true);
}

bool String_ContainsChar(const char *text, char ch) {
  const char *position = nullptr;
  return String_FindChar(text, ch, &position);
}

bool String_Contains(const char *text, const char *sub) {
  const char *position = nullptr;
  return String_Find(text, sub, &position);
}

bool String_ContainsIgnoreCase(const char *text, const char *sub) {
  const char *position = nullptr;
  return String_FindIgnoreCase(text, sub, &position);
}

bool String_IsNumber(const char *text) {
  KVT_CHECK_POINTER(text);
  if (*text == '-') text++;
  for (; *text != 0; text++) {
    if ((*text < '0' || *text > '9') && *text != '.') return false;
  }
  return true;
}

bool String_ListContains(const char *list, char separator, const char *item) {
  KVT_CHECK_POINTER(list);
  KVT_CHECK_POINTER(item);
  size_t item_length = std::strlen(item);
  const char *entry = list;
  for (;;) {
    const char *end = entry;
    while (*end != 0 && *end != separator) end++;
    const char *first = entry;
    const char *last = end;
    while (first < last && IsBlank(static_cast<unsigned char>(*first))) first++;
    while (last > first && IsBlank(static_cast<unsigned char>(last[-1]))) last--;
    if (static_cast<size_t>(last - first) == item_length &&
        std::memcmp(first, item, item_length) == 0) {
      return true;
    }
    if (*end == 0) return false;
    entry = end + 1;
  }
}

// ---- Searching --------------------------------------------------------------

bool String_FindChar(const char *text, char ch, const char **position) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(position);
  *position = (ch == 0) ? nullptr : std::strchr(text, ch);
  return *position != nullptr;
}

bool String_FindCharN(const char *text, int32_t length, char ch, const char **position) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(position);
  *position = nullptr;
  if (ch == 0) return false;
  for (int32_t i = 0; i < length && text[i] != 0; i++) {
    if (text[i] == ch) {
      *position = text + i;
      return true;
    }
  }
  return false;
}

bool String_FindLastChar(const char *text, char ch, const char **position) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(position);
  *position = std::strrchr(text, ch);
  return *position != nullptr;
}

bool String_FindAnyChar(const char *text, const char *chars, const char **position) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(chars);
  KVT_CHECK_POINTER(position);
  const char *found = std::strpbrk(text, chars);
  *position = found;
  return found != nullptr;
}

bool String_FindAnyCharN(const char *text, int32_t length, const char *chars,
                         const char **position) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(chars);
  KVT_CHECK_POINTER(position);
  *position = nullptr;
  for (int32_t i = 0; i < length && text[i] != 0; i++) {
    if (InSet(chars, text[i])) {
      *position = text + i;
      return true;
    }
  }
  return false;
}

bool String_FindLastAnyChar(const char *text, const char *chars, const char **position) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(chars);
  KVT_CHECK_POINTER(position);
  *position = nullptr;
  for (const char *p = text + std::strlen(text); p > text;) {
    p--;
    if (InSet(chars, *p)) {
      *position = p;
      return true;
    }
  }
  return false;
}

bool String_Find(const char *text, const char *sub, const char **position) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(sub);
  KVT_CHECK_POINTER(position);
  *position = (*text == 0) ? nullptr : std::strstr(text, sub);
  return *position != nullptr;
}

bool String_FindN(const char *text, int32_t length, const char *sub, const char **position) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(sub);
  KVT_CHECK_POINTER(position);
  *position = nullptr;
  int32_t sub_length = static_cast<int32_t>(std::strlen(sub));
  for (int32_t i = 0; text[i] != 0 && i + sub_length <= length; i++) {
    if (std::strncmp(text + i, sub, static_cast<size_t>(sub_length)) == 0) {
      *position = text + i;
      return true;
    }
  }
  return false;
}

bool String_FindLast(const char *text, const char *sub, const char **position) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(sub);
  KVT_CHECK_POINTER(position);
  *position = nullptr;
  size_t text_length = std::strlen(text);
  size_t sub_length = std::strlen(sub);
  if (text_length == 0 || sub_length > text_length) return false;
  for (const char *p = text + text_length - sub_length;; p--) {
    if (std::memcmp(p, sub, sub_length) == 0) {
      *position = p;
      return true;
    }
    if (p == text) return false;
  }
}

bool String_FindIgnoreCase(const char *text, const char *sub, const char **position) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(sub);
  KVT_CHECK_POINTER(position);
  *position = nullptr;
  if (*text == 0) return false;
  size_t sub_length = std::strlen(sub);
  for (const char *p = text; *p != 0; p++) {
    if (String_EqualsNIgnoreCase(p, sub, static_cast<int32_t>(sub_length))) {
      *position = p;
      return true;
    }
  }
  return false;
}

// ---- Wildcards --------------------------------------------------------------

bool String_MatchWildcardEx(const char *text, const char *pattern, char terminator,
                            bool ignore_case) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(pattern);
  return string_internal::MatchWildcard(text, pattern, terminator, [ignore_case](char a, char b) {
    if (ignore_case)
      return FoldAscii(static_cast<unsigned char>(a)) == FoldAscii(static_cast<unsigned char>(b));
    return a == b;
  });
}

bool String_MatchWildcard(const char *text, const char *pattern) {
  return String_MatchWildcardEx(text, pattern, 0, false);
}

bool String_MatchWildcardIgnoreCase(const char *text, const char *pattern) {
  return String_MatchWildcardEx(text, pattern, 0, true);
}

bool String_MatchWildcardListEx(const char *text, const char *list, bool ignore_case) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(list);
  if (list[0] == '*' && list[1] == 0) return true;
  const char *pattern = list;
  while (*pattern != 0) {
    // An empty entry (";;" or a trailing ';') is no pattern.
    if (*pattern != ';' && String_MatchWildcardEx(text, pattern, ';', ignore_case)) return true;
    const char *next = std::strchr(pattern, ';');
    if (next == nullptr) break;
    pattern = next + 1;
    while (*pattern == ' ' || *pattern == '\t') pattern++;
  }
  return false;
}

bool String_MatchWildcardListIgnoreCase(const char *text, const char *list) {
  return String_MatchWildcardListEx(text, list, true);
}

// ---- Editing in place -------------------------------------------------------

char *String_ToLower(char *text) {
  KVT_CHECK_POINTER(text);
  for (char *p = text; *p != 0; p++) {
    *p = static_cast<char>(FoldAscii(static_cast<unsigned char>(*p)));
  }
  return text;
}

char *String_ToUpper(char *text) {
  KVT_CHECK_POINTER(text);
  for (char *p = text; *p != 0; p++) {
    *p = static_cast<char>(UpperAscii(static_cast<unsigned char>(*p)));
  }
  return text;
}

int32_t String_ReplaceChar(char from, char to, char *text) {
  KVT_CHECK_POINTER(text);
  int32_t count = 0;
  if (from == 0) return 0;
  for (char *p = text; *p != 0; p++) {
    if (*p == from) {
      *p = to;
      count++;
    }
  }
  return count;
}

bool String_ReplaceEx(const char *find, const char *replacement, char escape_char, char *text,
                      int32_t size) {
  KVT_CHECK_POINTER(find);
  KVT_CHECK_POINTER(replacement);
  KVT_CHECK_POINTER(text);
  int32_t find_length = static_cast<int32_t>(std::strlen(find));
  int32_t replacement_length = static_cast<int32_t>(std::strlen(replacement));
  if (find_length == 0 || text[0] == 0) return false;
  int32_t length = static_cast<int32_t>(std::strlen(text));
  char *p = text;
  while ((p = std::strstr(p, find)) != nullptr) {
    if (escape_char != 0 && p > text && p[-1] == escape_char) {
      p += find_length;
      continue;
    }
    int32_t offset = static_cast<int32_t>(p - text);
    int32_t grow = replacement_length - find_length;
    if (grow > 0) {
      // Room is counted from p on, so the check sees the true space left.
      if (!String_InsertSpaces(p, size - offset, grow)) return false;
    } else if (grow < 0) {
      std::memmove(p + replacement_length, p + find_length,
                   static_cast<size_t>(length - offset - find_length + 1));
    }
    std::memcpy(p, replacement, static_cast<size_t>(replacement_length));
    length += grow;
    p += replacement_length;
  }
  return true;
}

bool String_Replace(const char *find, const char *replacement, char *text, int32_t size) {
  return String_ReplaceEx(find, replacement, 0, text, size);
}

bool String_RemovePrefix(char *text, int32_t count) {
  KVT_CHECK_POINTER(text);
  if (count < 1) return true;
  size_t length = std::strlen(text);
  if (length < static_cast<size_t>(count)) return false;
  std::memmove(text, text + count, length - static_cast<size_t>(count) + 1);
  return true;
}

bool String_InsertSpaces(char *text, int32_t size, int32_t count) {
  KVT_CHECK_POINTER(text);
  if (count < 0) return false;
  int64_t length = static_cast<int64_t>(std::strlen(text));
  if (length + count + 1 > size) return false;
  std::memmove(text + count, text, static_cast<size_t>(length) + 1);
  std::memset(text, ' ', static_cast<size_t>(count));
  return true;
}

int32_t String_RemoveChar(char *text, char ch) {
  KVT_CHECK_POINTER(text);
  if (ch == 0) return 0;
  char *out = text;
  int32_t removed = 0;
  for (char *p = text; *p != 0; p++) {
    if (*p == ch) {
      removed++;
    } else {
      *out++ = *p;
    }
  }
  *out = 0;
  return removed;
}

const char *String_SkipChar(const char *text, char ch) {
  KVT_CHECK_POINTER(text);
  if (ch == 0) return text;
  while (*text == ch) text++;
  return text;
}

char *String_TrimChar(char *text, char ch) {
  KVT_CHECK_POINTER(text);
  char *start = String_SkipChar(text, ch);
  if (ch == 0) return start;
  char *end = start + std::strlen(start);
  while (end > start && end[-1] == ch) *--end = 0;
  return start;
}

int32_t String_TrimLeftChars(char *text, const char *chars) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(chars);
  size_t skip = 0;
  while (InSet(chars, text[skip])) skip++;
  if (skip > 0) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
  return static_cast<int32_t>(skip);
}

int32_t String_TrimRightChar(char *text, char ch) {
  KVT_CHECK_POINTER(text);
  if (ch == 0) return 0;
  size_t length = std::strlen(text);
  int32_t removed = 0;
  while (length > 0 && text[length - 1] == ch) {
    text[--length] = 0;
    removed++;
  }
  return removed;
}

int32_t String_TrimRightChars(char *text, const char *chars) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(chars);
  int32_t new_length = 0;
  return String_TrimRightCharsN(text, chars, static_cast<int32_t>(std::strlen(text)), &new_length);
}

int32_t String_TrimRightCharsN(char *text, const char *chars, int32_t length,
                               int32_t *new_length) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(chars);
  KVT_CHECK_POINTER(new_length);
  int32_t end = length < 0 ? 0 : length;
  while (end > 0 && InSet(chars, text[end - 1])) end--;
  int32_t removed = (length < 0 ? 0 : length) - end;
  if (removed > 0) text[end] = 0;
  *new_length = end;
  return removed;
}

char *String_TrimChars(char *text, const char *chars) {
  String_TrimLeftChars(text, chars);
  String_TrimRightChars(text, chars);
  return text;
}

char *String_Trim(char *text) {
  return String_TrimChars(text, "\t\r\n ");
}

// ---- Fields -----------------------------------------------------------------

bool String_GetField(const char *text, char separator, bool trim, int32_t index, char *buffer,
                     int32_t size) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = 0;
  if (index < 0) return false;
  const char *field = text;
  for (int32_t i = 0; i < index; i++) {
    const char *next = (separator == 0) ? nullptr : std::strchr(field, separator);
    if (next == nullptr) return false;
    field = next + 1;
  }
  if (trim) {
    while (IsBlank(static_cast<unsigned char>(*field))) field++;
  }
  if (size < 1) return false;
  int32_t n = 0;
  while (n < size - 1 && field[n] != 0 && field[n] != separator) {
    buffer[n] = field[n];
    n++;
  }
  buffer[n] = 0;
  bool fitted = n < size - 1;
  if (trim) {
    while (n > 0 && IsBlank(static_cast<unsigned char>(buffer[n - 1]))) buffer[--n] = 0;
  }
  return fitted;
}

// ---- Conversions ------------------------------------------------------------

// Order matters: a word at an even place means true, at an odd place false.
static const char *const kBooleanWords[6] = {"true", "false", "yes", "no", "on", "off"};

bool String_ToBoolean(const char *text, bool *value, bool default_value) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(value);
  if (text[0] == '1' && text[1] == 0) {
    *value = true;
    return true;
  }
  if (text[0] == '0' && text[1] == 0) {
    *value = false;
    return true;
  }
  for (int i = 0; i < 6; i++) {
    if (String_EqualsIgnoreCase(text, kBooleanWords[i])) {
      *value = (i % 2) == 0;
      return true;
    }
  }
  *value = default_value;
  return text[0] == 0;
}

bool String_ParseVersion(const char *text, int32_t *major, int32_t *minor, int32_t *build,
                         int32_t *revision) {
  KVT_CHECK_POINTER(text);
  int32_t parts[4] = {0, 0, 0, 0};
  if (*text == 'v' || *text == 'V') text++;
  bool ok = *text != 0;
  int index = 0;
  for (const char *p = text; ok && *p != 0; p++) {
    if (*p >= '0' && *p <= '9') {
      int64_t next = static_cast<int64_t>(parts[index]) * 10 + (*p - '0');
      parts[index] = next > INT32_MAX ? INT32_MAX : static_cast<int32_t>(next);
    } else if (index == 3) {
      break;  // text after the fourth number is not examined
    } else if (*p == '.' || *p == ',') {
      index++;
    } else {
      ok = false;
    }
  }
  if (!ok) parts[0] = parts[1] = parts[2] = parts[3] = 0;
  if (major != nullptr) *major = parts[0];
  if (minor != nullptr) *minor = parts[1];
  if (build != nullptr) *build = parts[2];
  if (revision != nullptr) *revision = parts[3];
  return ok;
}

bool String_CompareVersions(const char *a, const char *b, int32_t *result) {
  KVT_CHECK_POINTER(a);
  KVT_CHECK_POINTER(b);
  KVT_CHECK_POINTER(result);
  int32_t x[4];
  int32_t y[4];
  *result = 0;
  if (!String_ParseVersion(a, &x[0], &x[1], &x[2], &x[3])) return false;
  if (!String_ParseVersion(b, &y[0], &y[1], &y[2], &y[3])) return false;
  for (int i = 0; i < 4; i++) {
    if (x[i] != y[i]) {
      *result = x[i] > y[i] ? 1 : -1;
      break;
    }
  }
  return true;
}

int32_t String_FormatVersion(char *buffer, int32_t size, int32_t major, int32_t minor,
                             int32_t build, int32_t revision) {
  return String_Format(buffer, size, "%d.%d.%d.%d", major, minor, build, revision);
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool String_HexToBytesN(const char *hex, int32_t length, uint8_t *buffer, int32_t size,
                        int32_t *count) {
  KVT_CHECK_POINTER(hex);
  KVT_CHECK_POINTER(buffer);
  const char *p = hex;
  const char *end = hex + (length < 0 ? 0 : length);
  if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  int32_t n = 0;
  while (end - p >= 2 && n < size) {
    int high = HexValue(p[0]);
    int low = HexValue(p[1]);
    if (high < 0 || low < 0) break;  // the 0 byte below marks where decoding ended
    buffer[n++] = static_cast<uint8_t>(high * 16 + low);
    p += 2;
  }
  if (n < size) buffer[n] = 0;
  if (count != nullptr) *count = n;
  return p == end;
}

bool String_HexToBytes(const char *hex, uint8_t *buffer, int32_t size, int32_t *count) {
  KVT_CHECK_POINTER(hex);
  return String_HexToBytesN(hex, static_cast<int32_t>(std::strlen(hex)), buffer, size, count);
}

bool String_BytesToHex(const void *data, int32_t length, bool lowercase, char *buffer,
                       int32_t size) {
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(buffer);
  const char *digits = lowercase ? "0123456789abcdef" : "0123456789ABCDEF";
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  if (size < 1) return length <= 0;
  int32_t i = 0;
  int32_t n = 0;
  for (; i < length && n + 2 <= size - 1; i++) {
    buffer[n++] = digits[bytes[i] >> 4];
    buffer[n++] = digits[bytes[i] & 0x0F];
  }
  buffer[n] = 0;
  return i >= length;
}

// Reads one number as strtol does with base 0; false when there is none or
// it is outside 0..max (an octet above 255 or a port above 65535 would
// otherwise be stored wrapped, giving a different address).
static bool ParseIPv4Number(const char *text, const char **end, long max, long *value) {
  char *stop = nullptr;
  long number = std::strtol(text, &stop, 0);
  if (stop == text || number < 0 || number > max) return false;
  *end = stop;
  *value = number;
  return true;
}

bool String_ParseIPv4(const char *text, uint8_t address[4], uint16_t *port) {
  KVT_CHECK_POINTER(text);
  KVT_CHECK_POINTER(address);
  if (port != nullptr) *port = 0;
  if (std::strcmp(text, "::1") == 0) {
    address[0] = 127;
    address[1] = 0;
    address[2] = 0;
    address[3] = 1;
    return true;
  }
  if (*text < '0' || *text > '9') return false;
  uint8_t parsed[4];
  const char *p = text;
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      if (*p != '.') return false;
      p++;
    }
    long value = 0;
    if (!ParseIPv4Number(p, &p, 255, &value)) return false;
    parsed[i] = static_cast<uint8_t>(value);
  }
  long port_value = 0;
  if (*p == ':') {
    if (!ParseIPv4Number(p + 1, &p, 65535, &port_value)) return false;
  }
  if (*p != 0) return false;
  std::memcpy(address, parsed, 4);
  if (port != nullptr) *port = static_cast<uint16_t>(port_value);
  return true;
}

bool String_JsonEscapeLetter(unsigned char byte, char *letter) {
  KVT_CHECK_POINTER(letter);
  switch (byte) {
    case '"': *letter = '"'; return true;
    case '\\': *letter = '\\'; return true;
    case '\b': *letter = 'b'; return true;
    case '\t': *letter = 't'; return true;
    case '\n': *letter = 'n'; return true;
    case '\f': *letter = 'f'; return true;
    case '\r': *letter = 'r'; return true;
    default: return false;
  }
}

// A precision may have cut the text, so nothing past length is read.
int32_t String_DecodeUtf8(const uint8_t *s, int64_t length, uint32_t *code_point) {
  uint8_t lead = s[0];
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  int32_t need;
  uint8_t low = 0x80, high = 0xBF; // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  uint32_t value = lead & (0xFFu >> (need + 1));
  for (int32_t i = 1; i < need; i++) {
    if (i >= length) return -i;
    uint8_t b = s[i];
    if (i == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) return -i;
    value = (value << 6) | (b & 0x3Fu);
  }
  *code_point = value;
  return need;
}

bool String_EscapeLetter(char *ch) {
  KVT_CHECK_POINTER(ch);
  char letter;
  switch (*ch) {
    case 0: letter = '0'; break;
    case '\a': letter = 'a'; break;
    case '\b': letter = 'b'; break;
    case '\t': letter = 't'; break;
    case '\n': letter = 'n'; break;
    case '\v': letter = 'v'; break;
    case '\f': letter = 'f'; break;
    case '\r': letter = 'r'; break;
    case 0x1B: letter = 'e'; break;
    case '\\': letter = '\\'; break;
    default: return false;
  }
  *ch = letter;
  return true;
}

// ---- Random text and identifiers -------------------------------------------

bool String_Random(char *buffer, int32_t size) {
  KVT_CHECK_POINTER(buffer);
  if (size < 1) return true;
  Core_FillRandom(buffer, size);
  for (int32_t i = 0; i < size - 1; i++) {
    int v = static_cast<uint8_t>(buffer[i]) % 35;
    if (v < 26) {
      buffer[i] = static_cast<char>((v % 2 == 0 ? 'a' : 'A') + v);
    } else {
      buffer[i] = static_cast<char>('1' + (v - 26));
    }
  }
  buffer[size - 1] = 0;
  return true;
}

bool String_MakeRandomUuid(uint8_t bytes[16]) {
  KVT_CHECK_POINTER(bytes);
  Core_FillRandom(bytes, 16);
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return true;
}

int32_t String_UuidVersion(const uint8_t bytes[16]) {
  KVT_CHECK_POINTER(bytes);
  return bytes[6] >> 4;
}

bool String_GenerateId(char *buffer, int32_t size, bool hyphenated) {
  KVT_CHECK_POINTER(buffer);
  uint8_t uuid[16];
  // A version-1 UUID carries the time and the network address: never hand
  // that out as an id.
  if (!Platform_CreateUuid(uuid) || String_UuidVersion(uuid) == 1) String_MakeRandomUuid(uuid);
  static const char kHex[] = "0123456789abcdef";
  char text[40];
  int n = 0;
  for (int i = 0; i < 16; i++) {
    if (hyphenated && (i == 4 || i == 6 || i == 8)) text[n++] = '-';
    text[n++] = kHex[uuid[i] >> 4];
    text[n++] = kHex[uuid[i] & 0x0F];
  }
  text[n] = 0;
  return String_Copy(buffer, text, size) < size;
}

// ---- Core option names ------------------------------------------------------

// Sorted in byte order for the binary search.
static const char *const kCoreOptions[19] = {
    "append",       "cmdline",    "commit",         "debug",   "debugdir",
    "debugfile",    "debugfileid", "debugthread",   "externalprint", "http1",
    "memoryreport", "memorytest", "memorytracking", "perday",  "perprocess",
    "proxy",        "proxy-wpad", "verbose",        "window"};

bool CommandLine_IsCoreOption(const char *name) {
  KVT_CHECK_POINTER(name);
  int low = 0;
  int high = 18;
  while (low <= high) {
    int middle = (low + high) / 2;
    int order = std::strcmp(name, kCoreOptions[middle]);
    if (order == 0) return true;
    if (order < 0) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return false;
}

// ---- Formatter --------------------------------------------------------------

namespace {

enum FormatKind : uint8_t {
  kUnknown = 0,
  kInteger = 1,
  kFixedFloat = 2,
  kExponentFloat = 3,
  kGeneralFloat = 4,
  kString = 5,
  kJsonString = 6,
  kPercent = 7,
  kCharacter = 8,
  kPointer = 9,
  kOrdinal = 10,
  kIPv4 = 11,
};

// One row per conversion character, searched in this order.
struct StringFormatType {
  char ch;
  uint8_t base;
  uint8_t sign_class;  // 1 signed, 0 unsigned, 2 text
  uint8_t type;
  uint8_t digit_offset;
  uint8_t prefix_offset;
};

constexpr StringFormatType kFormatTypes[20] = {
    {'d', 10, 1, kInteger, 0, 0},        {'s', 0, 2, kString, 0, 0},
    {'g', 0, 1, kGeneralFloat, 30, 0},   {'c', 0, 0, kCharacter, 0, 0},
    {'o', 8, 0, kInteger, 0, 2},         {'u', 10, 0, kInteger, 0, 0},
    {'x', 16, 0, kInteger, 16, 1},       {'X', 16, 0, kInteger, 0, 4},
    {'f', 0, 1, kFixedFloat, 0, 0},      {'e', 0, 1, kExponentFloat, 30, 0},
    {'E', 0, 1, kExponentFloat, 14, 0},  {'G', 0, 1, kGeneralFloat, 14, 0},
    {'i', 10, 1, kInteger, 0, 0},        {'%', 0, 0, kPercent, 0, 0},
    {'p', 16, 0, kPointer, 0, 1},        {'r', 10, 1, kOrdinal, 0, 0},
    {'v', 0, 2, kIPv4, 0, 0},            {'S', 0, 2, kString, 1, 0},
    {'C', 0, 0, kCharacter, 1, 0},       {'j', 0, 2, kJsonString, 0, 0},
};

constexpr char kDigitSet[] = "0123456789ABCDEF0123456789abcdef";
// Prefix offsets index these; offset 0 means no prefix.
constexpr char kPrefixBytes[7] = {'-', 'x', '0', 0, 'X', '0', 0};

// Row by conversion character, so the lookup is one load.
struct FormatIndex {
  int8_t row[256];
  constexpr FormatIndex() : row() {
    for (int i = 0; i < 256; i++) row[i] = -1;
    for (int i = 19; i >= 0; i--) {
      row[static_cast<unsigned char>(kFormatTypes[i].ch)] = static_cast<int8_t>(i);
    }
  }
};
constexpr FormatIndex kFormatIndex;

constexpr int32_t kMaxWidth = 340;
constexpr int32_t kMaxPrecision = 310;
constexpr int32_t kMaxFloatPrecision = 165;
constexpr int32_t kDefaultFloatPrecision = 12;
// Big enough for every conversion the caps allow (a fixed float of 1e308
// with 165 decimals, 310 repetitions of a 6-byte character), so building a
// conversion can never run past it.
constexpr int32_t kScratchSize = 2048;

constexpr char kBlanks[kMaxWidth + 1] =
    "                                                                                "
    "                                                                                "
    "                                                                                "
    "                                                                                "
    "                    ";

struct Conversion {
  const StringFormatType *row = nullptr;
  bool blank = false;
  bool bang = false;
  bool alt = false;
  bool plus = false;
  bool left = false;
  bool zero = false;
  bool wide = false;
  bool is64 = false;
  bool json = false;  // 'jG', 'jg', 'jf', 'jc'
  bool has_precision = false;
  int32_t width = 0;
  int32_t precision = 0;
};

struct FormatEngine {
  void *user;
  StringCallbackFunc write;
  va_list args;
  bool first = true;
  bool ok = true;
  bool last_sent = false;
  char scratch[kScratchSize];

  void Put(const char *text, int32_t length, bool last) {
    if (!ok || (length <= 0 && !last)) return;
    uint32_t flags = (first ? uint32_t{STRING_SINK_FIRST} : 0u) |
                     (last ? uint32_t{STRING_SINK_LAST} : 0u);
    first = false;
    if (last) last_sent = true;
    int32_t written = 0;
    if (!write(user, flags, text, length < 0 ? 0 : length, &written)) ok = false;
  }

  // Pads with blanks to the width; JSON numbers and characters are never
  // padded in front (a JSON value cannot start with blanks inside a string).
  void PutPadded(const char *body, int32_t length, const Conversion &c, bool last) {
    int32_t pad = c.width > length ? c.width - length : 0;
    int32_t before = (!c.left && !c.json) ? pad : 0;
    int32_t after = c.left ? pad : 0;
    bool last_after = last && after > 0;
    bool last_body = last && !last_after && length > 0;
    bool last_before = last && !last_after && !last_body;
    if (before > 0 || last_before) Put(kBlanks, before, last_before);
    Put(body, length, last_body);
    if (after > 0) Put(kBlanks, after, last_after);
  }
};

const char *OrdinalSuffix(uint64_t value) {
  if ((value / 10) % 10 == 1) return "th";
  switch (value % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
  }
}

// Builds an integer, pointer or ordinal backwards from the end of scratch.
int32_t BuildInteger(char *scratch, const Conversion &c, uint64_t magnitude, bool negative,
                     const char **start) {
  const StringFormatType &row = *c.row;
  char *end = scratch + kScratchSize;
  char *q = end;
  int32_t suffix_length = 0;
  if (row.type == kOrdinal) {
    const char *suffix = OrdinalSuffix(magnitude);
    *--q = suffix[1];
    *--q = suffix[0];
    suffix_length = 2;
  }
  const char *digits = kDigitSet + row.digit_offset;
  uint64_t v = magnitude;
  switch (row.base) {
    case 16:
      do {
        *--q = digits[v & 15];
        v >>= 4;
      } while (v != 0);
      break;
    case 8:
      do {
        *--q = static_cast<char>('0' + (v & 7));
        v >>= 3;
      } while (v != 0);
      break;
    default:
      do {
        *--q = static_cast<char>('0' + v % 10);
        v /= 10;
      } while (v != 0);
      break;
  }
  int32_t digit_count = static_cast<int32_t>(end - q) - suffix_length;
  char sign = 0;
  if (row.sign_class == 1) sign = negative ? '-' : c.plus ? '+' : c.blank ? ' ' : 0;
  const char *prefix = (c.alt && magnitude != 0 && row.prefix_offset != 0)
                           ? kPrefixBytes + row.prefix_offset
                           : "";
  int32_t prefix_length = static_cast<int32_t>(std::strlen(prefix));
  int32_t precision = c.has_precision ? c.precision : 1;
  if (row.type == kPointer && c.width == 0) precision = 16;
  if (c.zero) {
    int32_t target = c.width - (sign != 0 ? 1 : 0) - prefix_length - suffix_length;
    if (precision < target) precision = target;
  }
  while (digit_count < precision) {
    *--q = '0';
    digit_count++;
  }
  if (sign != 0) *--q = sign;
  for (const char *p = prefix; *p != 0; p++) *--q = *p;  // each byte in front in turn
  *start = q;
  return static_cast<int32_t>(end - q);
}

// Decimal digits of a double: digits[0] is the 10^exponent place.
struct FloatDigits {
  char digits[32];
  int32_t count;     // known digits; later places are 0
  int32_t real;      // places shown as they are; later ones print as 0
  int32_t exponent;

  char At(int32_t index) const {
    return (index >= 0 && index < count && index < real) ? digits[index] : '0';
  }

  // Rounds half up so that keep digits remain; never more than the real
  // ones, so a cut after 16 digits rounds there instead of truncating.
  void RoundTo(int32_t keep) {
    if (keep > real) keep = real;
    if (keep >= count) return;
    if (keep < 0) {
      count = 0;
      return;
    }
    bool up = digits[keep] >= '5';
    count = keep;
    if (!up) return;
    int32_t i = keep - 1;
    while (i >= 0 && digits[i] == '9') digits[i--] = '0';
    if (i >= 0) {
      digits[i]++;
    } else {
      digits[0] = '1';  // all nines (or nothing kept): one more integer place
      if (count == 0) count = 1;
      exponent++;
    }
  }
};

// Correctly rounded significant digits of a magnitude (known of them).
void DigitsOf(double magnitude, int32_t known, bool bang, FloatDigits *out) {
  char text[64];
  std::to_chars_result result = std::to_chars(text, text + sizeof(text), magnitude,
                                              std::chars_format::scientific, known - 1);
  *result.ptr = 0;
  const char *p = text;
  int32_t n = 0;
  for (; *p != 0 && *p != 'e'; p++) {
    if (*p >= '0' && *p <= '9') out->digits[n++] = *p;
  }
  out->count = n;
  out->real = bang ? 26 : 16;
  out->exponent = (*p == 'e') ? static_cast<int32_t>(std::strtol(p + 1, nullptr, 10)) : 0;
}

// True when the digits after the rounding place read 50...0 or 49...9: the
// conversion's own rounding may then have decided the half-up rounding, so
// more digits are needed.
bool RoundingIsClose(const FloatDigits &d, int32_t keep) {
  if (keep > d.real) keep = d.real;
  if (keep < 0 || keep >= d.count) return false;
  char first = d.digits[keep];
  if (first != '5' && first != '4') return false;
  char rest = first == '5' ? '0' : '9';
  for (int32_t i = keep + 1; i < d.count; i++) {
    if (d.digits[i] != rest) return false;
  }
  return true;
}

// Removes trailing zeros of a fraction; a point left at the end goes, or
// gets one "0" back with '!'.
int32_t TrimFraction(char *body, int32_t length, bool bang) {
  if (std::memchr(body, '.', static_cast<size_t>(length)) == nullptr) return length;
  while (length > 0 && body[length - 1] == '0') length--;
  if (length > 0 && body[length - 1] == '.') {
    if (bang) {
      body[length++] = '0';
    } else {
      length--;
    }
  }
  return length;
}

int32_t BuildFloat(char *scratch, const Conversion &c, double value) {
  const StringFormatType &row = *c.row;
  int32_t precision = c.has_precision ? c.precision : kDefaultFloatPrecision;
  if (precision > kMaxFloatPrecision) precision = kMaxFloatPrecision;
  if (row.type == kGeneralFloat && precision > 0) precision--;
  if (std::isnan(value)) {
    const char *text = c.json ? "null" : "NaN";
    std::memcpy(scratch, text, std::strlen(text));
    return static_cast<int32_t>(std::strlen(text));
  }
  bool negative = value < 0;
  char sign = negative ? '-' : c.plus ? '+' : c.blank ? ' ' : 0;
  FloatDigits d;
  if (std::isinf(value)) {
    if (!c.json) {
      int32_t n = 0;
      if (sign != 0) scratch[n++] = sign;
      std::memcpy(scratch + n, "Inf", 3);
      return n + 3;
    }
    // JSON has no infinity; 1e310 overflows every reader into one.
    d.digits[0] = '1';
    d.count = 1;
    d.real = 1;
    d.exponent = 310;
  }

  int32_t type = row.type;
  auto keep_of = [type, precision](const FloatDigits &digits) {
    return type == kFixedFloat ? digits.exponent + precision + 1 : precision + 1;
  };
  if (!std::isinf(value)) {
    // One digit past the 16 real ones is enough unless the rounding is a
    // near tie; '!' shows 26 digits and always takes 27.
    DigitsOf(std::fabs(value), c.bang ? 27 : 17, c.bang, &d);
    if (RoundingIsClose(d, keep_of(d))) DigitsOf(std::fabs(value), 27, c.bang, &d);
  }
  char exponent_letter = kDigitSet[row.digit_offset];
  int32_t decimals = precision;
  bool trim = c.bang;
  d.RoundTo(keep_of(d));
  if (type != kFixedFloat) {
    if (type == kGeneralFloat) {
      trim = !c.alt;
      if (d.exponent < -4 || d.exponent > precision) {
        type = kExponentFloat;
      } else {
        type = kFixedFloat;
        decimals = precision - d.exponent;
        KVT_ASSERT(decimals >= 0, "Precision underrun when converting double");
      }
    }
  }

  // The unsigned number goes after room for the sign and zero padding.
  char *body = scratch + kMaxWidth + 1;
  int32_t n = 0;
  bool point = decimals > 0 || c.alt || c.bang;
  if (type == kFixedFloat) {
    if (d.exponent >= 0) {
      for (int32_t i = 0; i <= d.exponent; i++) body[n++] = d.At(i);
    } else {
      body[n++] = '0';
    }
    if (point) body[n++] = '.';
    for (int32_t j = 1; j <= decimals; j++) body[n++] = d.At(d.exponent + j);
    if (trim) n = TrimFraction(body, n, c.bang);
  } else {
    body[n++] = d.At(0);
    if (point) body[n++] = '.';
    for (int32_t j = 1; j <= decimals; j++) body[n++] = d.At(j);
    if (trim) n = TrimFraction(body, n, c.bang);
    body[n++] = exponent_letter;
    int32_t e = d.exponent;
    body[n++] = e < 0 ? '-' : '+';
    if (e < 0) e = -e;
    if (e > 99) body[n++] = static_cast<char>('0' + e / 100);
    body[n++] = static_cast<char>('0' + (e / 10) % 10);
    body[n++] = static_cast<char>('0' + e % 10);
  }
  KVT_ASSERT(n < kScratchSize - kMaxWidth - 1, "Buffer underflow while converting float");

  int32_t sign_length = sign != 0 ? 1 : 0;
  int32_t zeros = 0;
  if (c.zero && !c.left && !c.json && c.width > sign_length + n) zeros = c.width - sign_length - n;
  char *start = body - zeros - sign_length;
  if (sign != 0) start[0] = sign;
  std::memset(start + sign_length, '0', static_cast<size_t>(zeros));
  int32_t length = sign_length + zeros + n;
  std::memmove(scratch, start, static_cast<size_t>(length));
  return length;
}

// Writes \uXXXX with upper-case hex digits.
char *PutUnitEscape(char *out, uint32_t unit) {
  out[0] = '\\';
  out[1] = 'u';
  out[2] = kDigitSet[(unit >> 12) & 15];
  out[3] = kDigitSet[(unit >> 8) & 15];
  out[4] = kDigitSet[(unit >> 4) & 15];
  out[5] = kDigitSet[unit & 15];
  return out + 6;
}

// Escapes text for a JSON string literal. Multi-byte characters become
// \uXXXX of their unit; characters above U+FFFF a surrogate pair of escapes;
// each ill-formed part of the UTF-8 one \uFFFD.
// With out NULL it only measures.
int32_t JsonEscape(const char *text, int32_t length, char *out) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  int32_t n = 0;
  int32_t i = 0;
  while (i < length) {
    unsigned char b = s[i];
    char letter = 0;
    if (String_JsonEscapeLetter(b, &letter)) {
      if (out != nullptr) {
        out[n] = '\\';
        out[n + 1] = letter;
      }
      n += 2;
      i++;
      continue;
    }
    if (b < 0x80) {
      if (out != nullptr) out[n] = static_cast<char>(b);
      n++;
      i++;
      continue;
    }
    // Bytes that are no character become U+FFFD, never the escape of
    // another character (an overlong "." must not come back as a dot).
    uint32_t code_point = 0xFFFD;
    int32_t sequence = String_DecodeUtf8(s + i, length - i, &code_point);
    if (sequence < 0) {
      code_point = 0xFFFD;
      sequence = -sequence;
    }
    if (code_point > 0xFFFF) {
      if (out != nullptr) {
        uint32_t v = code_point - 0x10000;
        PutUnitEscape(PutUnitEscape(out + n, 0xD800 + (v >> 10)), 0xDC00 + (v & 0x3FF));
      }
      n += 12;
    } else {
      if (out != nullptr) PutUnitEscape(out + n, code_point);
      n += 6;
    }
    i += sequence;
  }
  return n;
}

void FormatString(FormatEngine &e, const Conversion &c, bool last) {
  const StringFormatType &row = *c.row;
  const void *argument = va_arg(e.args, const void *);
  const char *text = "";
  int32_t length = 0;
  char *owned = nullptr;
  if (argument != nullptr) {
    if (c.alt) {
      const uint32_t *utf32 = static_cast<const uint32_t *>(argument);
      length = StringW_Utf32Utf8Length(utf32);
      if (length > 0) {
        owned = static_cast<char *>(KVT_ALLOC(length + 1, 0));
        length = StringW_Utf32ToUtf8(owned, length + 1, utf32, -1);
      }
    } else if (c.wide || c.bang) {
      const char16_t *utf16 = static_cast<const char16_t *>(argument);
      length = StringW_Utf8Length(utf16);
      if (length > 0) {
        owned = static_cast<char *>(KVT_ALLOC(length + 1, 0));
        length = StringW_ToUtf8(owned, length + 1, utf16, StringW_Length(utf16));
      }
    } else {
      text = static_cast<const char *>(argument);
      length = c.has_precision
                   ? static_cast<int32_t>(strnlen(text, static_cast<size_t>(c.precision)))
                   : static_cast<int32_t>(std::strlen(text));
    }
    if (owned != nullptr) text = owned;
  }
  if (row.digit_offset == 1 && length > 0) {
    if (owned == nullptr) {
      owned = static_cast<char *>(KVT_ALLOC(length + 1, 0));
      std::memcpy(owned, text, static_cast<size_t>(length));
      owned[length] = 0;
      text = owned;
    }
    for (int32_t i = 0; i < length; i++) {
      owned[i] = static_cast<char>(UpperAscii(static_cast<unsigned char>(owned[i])));
    }
  }
  if (row.type == kJsonString && length > 0) {
    int32_t escaped_length = JsonEscape(text, length, nullptr);
    char *escaped = static_cast<char *>(KVT_ALLOC(escaped_length, 0));
    JsonEscape(text, length, escaped);
    if (owned != nullptr) KVT_FREE(owned);
    owned = escaped;
    text = escaped;
    length = escaped_length;
  }
  e.PutPadded(text, length, c, last);
  if (owned != nullptr) KVT_FREE(owned);
}

int32_t BuildCharacter(FormatEngine &e, const Conversion &c) {
  const StringFormatType &row = *c.row;
  int value = va_arg(e.args, int);
  char unit[8];
  int32_t unit_length = 0;
  if (c.wide) {
    uint32_t code_point = static_cast<uint32_t>(value);
    if (row.digit_offset == 1 && code_point < 0x80) {
      code_point = UpperAscii(static_cast<unsigned char>(code_point));
    }
    if (c.json && code_point < 0x20) {
      char letter = static_cast<char>(code_point);
      if (String_EscapeLetter(&letter)) {
        unit[0] = '\\';
        unit[1] = letter;
        unit_length = 2;
      }
    }
    if (unit_length == 0 && !StringW_EncodeUtf8Char(code_point, unit, sizeof(unit), &unit_length)) {
      unit_length = 0;
    }
  } else {
    unsigned char ch = static_cast<unsigned char>(value & 0xFF);
    if (row.digit_offset == 1) ch = UpperAscii(ch);
    char letter = static_cast<char>(ch);
    if (c.json && ch < 0x20 && String_EscapeLetter(&letter)) {
      unit[0] = '\\';
      unit[1] = letter;
      unit_length = 2;
    } else {
      unit[0] = static_cast<char>(ch);
      unit_length = 1;
    }
  }
  int32_t count = c.has_precision ? c.precision : 1;
  int32_t n = 0;
  for (int32_t i = 0; i < count; i++) {
    std::memcpy(e.scratch + n, unit, static_cast<size_t>(unit_length));
    n += unit_length;
  }
  return n;
}

int32_t BuildIPv4(char *scratch, const uint8_t *address) {
  if (address == nullptr) return 0;
  int32_t n = 0;
  for (int i = 0; i < 4; i++) {
    if (i > 0) scratch[n++] = '.';
    unsigned v = address[i];
    if (v >= 100) scratch[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) scratch[n++] = static_cast<char>('0' + (v / 10) % 10);
    scratch[n++] = static_cast<char>('0' + v % 10);
  }
  return n;
}

// Parses flags, width, precision, size marks and the conversion character
// after a '%'. Returns false for a character that is in no row.
bool ParseConversion(FormatEngine &e, const char **cursor, Conversion *c) {
  const char *p = *cursor;
  for (;; p++) {
    switch (*p) {
      case ' ': c->blank = true; continue;
      case '!': c->bang = true; continue;
      case '#': c->alt = true; continue;
      case '+': c->plus = true; continue;
      case '-': c->left = true; continue;
      case '0': c->zero = true; continue;
      default: break;
    }
    break;
  }
  if (*p == '*') {
    int64_t width = va_arg(e.args, int);
    if (width < 0) {
      c->left = true;
      width = -width;
    }
    c->width = width > kMaxWidth ? kMaxWidth : static_cast<int32_t>(width);
    p++;
  } else {
    int32_t width = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
      if (width <= kMaxWidth) width = width * 10 + (*p - '0');
    }
    c->width = width > kMaxWidth ? kMaxWidth : width;
  }
  if (*p == '.') {
    p++;
    c->has_precision = true;
    int64_t precision = 0;
    if (*p == '*') {
      precision = va_arg(e.args, int);
      if (precision < 0) precision = -precision;
      p++;
    } else {
      for (; *p >= '0' && *p <= '9'; p++) {
        if (precision <= INT32_MAX / 10) precision = precision * 10 + (*p - '0');
      }
    }
    c->precision = precision > INT32_MAX ? INT32_MAX : static_cast<int32_t>(precision);
  }
  if (*p == 'l') {
    c->wide = true;
    p++;
    if (*p == 'l') {
      c->is64 = true;
      p++;
    }
  } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
    c->is64 = true;
    p += 3;
  }
  if (*p == 'w') {
    c->wide = true;
    p++;
  }
  if (*p == 'z') {
    c->is64 = true;
    p++;
  }
  int row = -1;
  if (p[0] == 'i' && p[1] == 'p' && p[2] == 'v' && p[3] == '4') {
    row = 16;
    p += 4;
  } else if (p[0] == 'j') {
    char next = p[1];
    if (next == 'G' || next == 'c' || next == 'f' || next == 'g') {
      row = kFormatIndex.row[static_cast<unsigned char>(next)];
      c->json = true;
      p += 2;
    } else {
      row = 19;
      p += (next == 's') ? 2 : 1;
    }
  } else {
    row = kFormatIndex.row[static_cast<unsigned char>(*p)];
    if (row < 0) {
      *cursor = p;
      return false;
    }
    p++;
  }
  c->row = &kFormatTypes[row];
  if (c->row->sign_class != 2 && c->precision > kMaxPrecision) c->precision = kMaxPrecision;
  *cursor = p;
  return true;
}

void FormatConversion(FormatEngine &e, const Conversion &c, bool last) {
  const StringFormatType &row = *c.row;
  const char *start = e.scratch;
  int32_t length = 0;
  switch (row.type) {
    case kInteger:
    case kOrdinal: {
      uint64_t magnitude = 0;
      bool negative = false;
      if (row.sign_class == 1) {
        int64_t v = c.is64 ? static_cast<int64_t>(va_arg(e.args, long long))
                           : static_cast<int64_t>(va_arg(e.args, int));
        negative = v < 0;
        magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      } else {
        magnitude = c.is64 ? static_cast<uint64_t>(va_arg(e.args, unsigned long long))
                           : static_cast<uint64_t>(va_arg(e.args, unsigned int));
      }
      length = BuildInteger(e.scratch, c, magnitude, negative, &start);
      break;
    }
    case kPointer: {
      uint64_t magnitude = reinterpret_cast<uintptr_t>(va_arg(e.args, void *));
      length = BuildInteger(e.scratch, c, magnitude, false, &start);
      break;
    }
    case kFixedFloat:
    case kExponentFloat:
    case kGeneralFloat:
      length = BuildFloat(e.scratch, c, va_arg(e.args, double));
      break;
    case kString:
    case kJsonString:
      FormatString(e, c, last);
      return;
    case kCharacter:
      length = BuildCharacter(e, c);
      break;
    case kIPv4:
      length = BuildIPv4(e.scratch, va_arg(e.args, const uint8_t *));
      break;
    case kPercent:
      e.scratch[0] = '%';
      length = 1;
      break;
    default:
      KVT_ASSERT(row.type != kUnknown && row.type <= kIPv4,
                 "Invalid string format type encountered [%d]", static_cast<int>(row.type));
      return;
  }
  e.PutPadded(start, length, c, last);
}

}  // namespace

bool String_BufferSink(void *user, const char *text, int32_t length, int32_t *written) {
  KVT_CHECK_POINTER(user);
  StringBufferSink *sink = static_cast<StringBufferSink *>(user);
  int32_t taken = 0;
  if (length > 0 && !sink->overflow) {
    if (sink->buffer == nullptr) {
      taken = length;
      sink->length = (sink->length > INT32_MAX - length) ? INT32_MAX : sink->length + length;
    } else if (sink->length + length < sink->size) {
      std::memcpy(sink->buffer + sink->length, text, static_cast<size_t>(length));
      sink->length += length;
      taken = length;
    } else {
      int32_t room = sink->size - 1 - sink->length;
      if (room > 0) {
        std::memcpy(sink->buffer + sink->length, text, static_cast<size_t>(room));
        sink->length += room;
        taken = room;
      }
      sink->overflow = true;
    }
  }
  if (written != nullptr) *written = taken;
  return true;
}

bool String_SinkWrite(void *user, uint32_t flags, const char *text, int32_t length,
                      int32_t *written) {
  (void)flags;
  KVT_CHECK_POINTER(user);
  StringSinkAdapter *adapter = static_cast<StringSinkAdapter *>(user);
  if (length <= 0) {
    if (written != nullptr) *written = 0;
    return true;
  }
  return adapter->write(adapter->user, text, length, written);
}

bool String_FormatCore(const char *fmt, void *user, StringCallbackFunc write, va_list args) {
  KVT_CHECK_POINTER(fmt);
  KVT_CHECK_POINTER(write);
  FormatEngine e;
  e.user = user;
  e.write = write;
  va_copy(e.args, args);
  bool complete = true;
  const char *p = fmt;
  while (*p != 0 && e.ok) {
    const char *percent = std::strchr(p, '%');
    if (percent == nullptr) {
      e.Put(p, static_cast<int32_t>(std::strlen(p)), true);
      break;
    }
    if (percent > p) {
      e.Put(p, static_cast<int32_t>(percent - p), false);
      if (!e.ok) break;
    }
    if (percent[1] == 0) {
      e.Put("%", 1, true);
      break;
    }
    p = percent + 1;
    Conversion c;
    if (!ParseConversion(e, &p, &c)) {
      complete = false;
      break;
    }
    FormatConversion(e, c, *p == 0);
  }
  if (complete && e.ok && !e.last_sent) e.Put("", 0, true);
  va_end(e.args);
  return complete && e.ok;
}

bool String_FormatToCallback(const char *fmt, void *user, StringCallbackFunc write, ...) {
  va_list args;
  va_start(args, write);
  bool result = String_FormatCore(fmt, user, write, args);
  va_end(args);
  return result;
}

bool String_FormatToSink(const char *fmt, void *user, StringWriteFunc write, va_list args) {
  KVT_CHECK_POINTER(fmt);
  KVT_CHECK_POINTER(write);
  StringSinkAdapter adapter{user, write};
  return String_FormatCore(fmt, &adapter, String_SinkWrite, args);
}

// The buffer sink in the engine's own shape, saving the adapter's extra
// call on every piece of the bounded formatters.
static bool BufferSinkPiece(void *user, uint32_t flags, const char *text, int32_t length,
                            int32_t *written) {
  (void)flags;
  return String_BufferSink(user, text, length, written);
}

static int32_t FormatBounded(char *buffer, int32_t size, const char *fmt, va_list args,
                             bool report_overrun) {
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(fmt);
  if (size <= 0) return 0;
  StringBufferSink sink{buffer, 0, size, false};
  String_FormatCore(fmt, &sink, BufferSinkPiece, args);
  buffer[sink.length] = 0;
  if (sink.overflow && report_overrun) {
    // The report is itself formatted; a report that overruns again must not
    // report itself once more.
    static thread_local bool reporting = false;
    if (!reporting) {
      reporting = true;
      Debug_Printf("\nERROR: The next string overran the print buffer!\nLINE: %s", fmt);
      reporting = false;
    }
  }
  return sink.length;
}

int32_t String_FormatV(char *buffer, int32_t size, const char *fmt, va_list args) {
  return FormatBounded(buffer, size, fmt, args, true);
}

int32_t String_Format(char *buffer, int32_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int32_t length = FormatBounded(buffer, size, fmt, args, true);
  va_end(args);
  return length;
}

static int32_t AppendBounded(char *buffer, int32_t size, const char *fmt, va_list args,
                             bool report_overrun) {
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(fmt);
  int32_t length = static_cast<int32_t>(std::strlen(buffer));
  if (length >= size) return length;
  return length + FormatBounded(buffer + length, size - length, fmt, args, report_overrun);
}

int32_t String_AppendFormat(char *buffer, int32_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int32_t length = AppendBounded(buffer, size, fmt, args, true);
  va_end(args);
  return length;
}

int32_t String_AppendFormatV(char *buffer, int32_t size, const char *fmt, va_list args) {
  return AppendBounded(buffer, size, fmt, args, false);
}

int32_t String_FormattedLengthV(const char *fmt, va_list args) {
  KVT_CHECK_POINTER(fmt);
  StringBufferSink sink{nullptr, 0, 0, false};
  String_FormatCore(fmt, &sink, BufferSinkPiece, args);
  return sink.length;
}

int32_t String_FormattedLength(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int32_t length = String_FormattedLengthV(fmt, args);
  va_end(args);
  return length;
}
