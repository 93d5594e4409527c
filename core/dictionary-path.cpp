// Dictionary paths: resolving a path across levels, creating the levels of a
// dotted path, typed access by path and two text functions on paths.
//
// Paths often come from workflow authors and documents, so resolution never
// allocates, bounds its recursion (DICTIONARY_MAX_PATH_DEPTH nested segments)
// and refuses a segment that does not fit its buffer instead of cutting it.
#include <array>
#include <cstring>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/dictionary-internal.h"
#include "core/str.h"

static const char kModule[] = "core/dictionary";

namespace {

inline bool IsTerminator(char c) { return c == '.' || c == '[' || c == ']'; }

struct Segment {
  char text[DICTIONARY_SEGMENT_SIZE];
  // Known from the copy, so that the text just written is not read back to
  // measure it.
  int32_t length;
  bool has_dot;
  char terminator;       // '.', '[', ']' or NUL at the end of the path
  const char *remainder; // what is left to resolve below the segment
};

// Copies the segment character by character: an escaped terminator belongs
// to it, its backslash dropped. False when it does not fit its buffer.
bool EscapedSegment(const char *path, Segment *segment, const char **end) {
  const char *p = path;
  int32_t length = 0;
  bool first = true;
  bool has_dot = false;
  while (*p != '\0') {
    char c = *p;
    if (c == '\\' && IsTerminator(p[1])) {
      c = p[1]; // an escaped terminator belongs to the segment, the backslash is dropped
      p += 2;
    } else if (!first && IsTerminator(c)) {
      break;
    } else {
      p++;
    }
    first = false;
    if (length >= DICTIONARY_SEGMENT_SIZE - 1) return false;
    has_dot = has_dot || c == '.';
    segment->text[length++] = c;
  }
  segment->text[length] = '\0';
  segment->length = length;
  segment->has_dot = has_dot;
  *end = p;
  return true;
}

// Where a segment without a backslash ends (its terminator or the path's
// end); NULL when it holds a backslash.
const char *PlainEnd(const char *path) {
  if (*path == '\\') return nullptr;
  // The first character belongs to the segment even when it is a terminator.
  const char *q = *path != '\0' ? path + 1 : path;
  while (*q != '\0' && *q != '\\' && !IsTerminator(*q)) q++;
  return *q == '\\' ? nullptr : q;
}

// What is left to resolve after a segment that ended at p.
const char *Remainder(const char *p) {
  if (*p == '.' || *p == ']') {
    p++;
    while (*p == '.' || *p == ']' || *p == '\\') p++;
  }
  return p;
}

// A segment without a backslash: its end found by one scan, its text copied
// at once. False when it holds a backslash or does not fit, so that the copy
// above deals with it.
bool PlainSegment(const char *path, Segment *segment, const char **end) {
  const char *q = PlainEnd(path);
  if (q == nullptr || q - path > DICTIONARY_SEGMENT_SIZE - 1) return false;
  int32_t length = static_cast<int32_t>(q - path);
  std::memcpy(segment->text, path, static_cast<size_t>(length));
  segment->text[length] = '\0';
  segment->length = length;
  segment->has_dot = *path == '.';
  *end = q;
  return true;
}

// Cuts the first segment off path. False when it does not fit its buffer.
bool ParseSegment(const char *path, Segment *segment) {
  const char *p = path;
  if (!PlainSegment(path, segment, &p) && !EscapedSegment(path, segment, &p)) return false;
  segment->terminator = *p;
  segment->remainder = Remainder(p);
  return true;
}

// A position selector: digits and '.', an optional leading '-'; read up to
// the first non-digit, saturated to the 32-bit range.
int32_t ReadPosition(const char *text) {
  bool negative = *text == '-';
  if (negative) text++;
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    value = value * 10 + (*text - '0');
    if (value > INT32_MAX) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

bool EqualsNoCase(const char *a, const char *b) {
  for (; *a != '\0' && *b != '\0'; a++, b++) {
    char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a + 32) : *a;
    char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b + 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

// Whether the whole key equals the start of path and is followed there by
// "." or the end; gives what follows that ".".
bool KeyIsPathPrefix(const Dictionary *level, const char *key, const char *path,
                     const char **remainder) {
  int32_t length = static_cast<int32_t>(std::strlen(key));
  for (int32_t i = 0; i < length; i++)
    if (path[i] == '\0') return false;
  char temp_end = path[length];
  if (temp_end != '.' && temp_end != '\0') return false;
  if (!Dictionary_KeyEqualsN(level, key, path, length)) return false;
  *remainder = temp_end == '.' ? path + length + 1 : path + length;
  return true;
}

struct Found {
  Dictionary *level;
  DictionaryItem *item;
};

bool Resolve(Dictionary *level, const char *path, int32_t depth, Found *found);

// The item is the result when nothing remains; otherwise the rest is looked
// up in its child level, which it must have.
bool Descend(Dictionary *holder, DictionaryItem *item, const char *remainder, int32_t depth,
             Found *found) {
  if (*remainder == '\0') {
    *found = {holder, item};
    return true;
  }
  if (item->child == nullptr) return false;
  return Resolve(item->child, remainder, depth + 1, found);
}

// Whether the path could also name a key of the level that holds a '.' ("a.b"
// in "a.b.c"), so that the segment's own key alone does not decide. Asked only
// when the segment holds no '.', so the prefixes to try end at the segment's
// terminator or at a later '.'.
bool MayNameDottedKey(Dictionary *level, const char *path, const Segment &segment) {
  if (segment.terminator != '.') return false;
  int32_t dotted = KeyIndex_DottedKeys(level);
  if (dotted == 0) return false;
  if (dotted < 0) return true;
  char prefix[DICTIONARY_MAX_KEY_LENGTH + 1];
  // No stored key is longer than DICTIONARY_MAX_KEY_LENGTH.
  for (int32_t k = 0; k <= DICTIONARY_MAX_KEY_LENGTH; k++) {
    char c = path[k];
    if (c == '.' || c == '\0') {
      prefix[k] = '\0';
      if (!Dictionary_KeysEqual(level, prefix, segment.text)) {
        DictionaryItem *item = nullptr;
        if (!KeyIndex_Find(level, prefix, &item) || item != nullptr) return true;
      }
      if (c == '\0') return false;
    }
    prefix[k] = c;
  }
  return false;
}

// The level's items in order; the first whose key is the segment (or, across
// segments, a dotted key the path starts with) and under which the rest exists.
bool WalkKey(Dictionary *level, const char *path, const Segment &segment, int32_t depth,
             Found *found) {
  for (DictionaryItem *it = level->first; it != nullptr; it = it->next) {
    if (it->key == nullptr) continue;
    const char *remainder = nullptr;
    if (Dictionary_KeysEqual(level, it->key, segment.text)) {
      remainder = segment.remainder;
    } else if (segment.terminator != '.' || !KeyIsPathPrefix(level, it->key, path, &remainder)) {
      continue;
    }
    if (*remainder != '\0' && it->child == nullptr) return false;
    // Of several items with the key, the first under which the rest exists.
    if (Descend(level, it, remainder, depth, found)) return true;
  }
  return false;
}

// Through the key index when it decides alone: one item (or none) carries the
// segment's key and no dotted key could be meant instead. Otherwise the walk,
// which keeps the order rules for duplicated and dotted keys.
bool ResolveKey(Dictionary *level, const char *path, const Segment &segment, int32_t depth,
                Found *found) {
  DictionaryItem *indexed = nullptr;
  if (!segment.has_dot &&
      KeyIndex_FindN(level, segment.text, static_cast<size_t>(segment.length), &indexed) &&
      !MayNameDottedKey(level, path, segment)) {
    if (indexed == nullptr) return false;
    return Descend(level, indexed, segment.remainder, depth, found);
  }
  return WalkKey(level, path, segment, depth, found);
}

bool ValueMatches(Dictionary *level, DictionaryItem *item, const char *value,
                  int32_t value_length) {
  const char *text = nullptr;
  int32_t length = 0;
  if (!Dictionary_ItemGetText(level, item, &text, &length) || length != value_length)
    return false;
  return length == 0 || Dictionary_KeyEqualsN(level, value, text, length);
}

// The level itself is the entry a [key=value] selector picked.
bool SelectEntry(Dictionary *level, const Segment &segment, int32_t depth, Found *found) {
  if (level->parent == nullptr) return false;
  if (*segment.remainder == '\0') {
    *found = {level->parent, level->parent_item};
    return true;
  }
  // The rest is looked up among the entry's own items. When it names
  // nothing, nothing is found: answering with the entry would let a set or
  // a remove through the path reach the wrong item.
  return Resolve(level, segment.remainder, depth + 1, found);
}

bool ResolveKeyValue(Dictionary *level, const char *selector, const Segment &segment,
                     int32_t depth, Found *found) {
  const char *equals = std::strchr(selector, '=');
  int32_t key_length = static_cast<int32_t>(equals - selector);
  const char *value = equals + 1;
  int32_t value_length = static_cast<int32_t>(std::strlen(value));
  // The first item with the key and the value decides; when the index knows
  // the one item with the key, only that one is compared.
  char key[DICTIONARY_SEGMENT_SIZE];
  std::memcpy(key, selector, static_cast<size_t>(key_length));
  key[key_length] = '\0';
  DictionaryItem *indexed = nullptr;
  if (KeyIndex_Find(level, key, &indexed)) {
    if (indexed == nullptr || !ValueMatches(level, indexed, value, value_length)) return false;
    return SelectEntry(level, segment, depth, found);
  }
  for (DictionaryItem *it = level->first; it != nullptr; it = it->next) {
    if (it->key == nullptr || !Dictionary_KeyEqualsN(level, it->key, selector, key_length))
      continue;
    if (!ValueMatches(level, it, value, value_length)) continue;
    return SelectEntry(level, segment, depth, found);
  }
  return false;
}

// The common step, a plain key (no selector, escape or dot) that the level's
// index decides alone, looked up where it stands in the path: the same
// answer as ResolveKey gives, without the segment's copy. False when it is
// not such a step; otherwise *found holds the result (no item: none).
bool ResolvePlainKey(Dictionary *level, const char *path, int32_t depth, Found *found) {
  if (path[0] == '[' || path[0] == '.') return false;
  const char *end = PlainEnd(path);
  if (end == nullptr || end - path > DICTIONARY_SEGMENT_SIZE - 1) return false;
  DictionaryItem *indexed = nullptr;
  if (!KeyIndex_FindN(level, path, static_cast<size_t>(end - path), &indexed)) return false;
  // A key of the level holding a '.' could be meant across this segment's end.
  if (*end == '.' && KeyIndex_DottedKeys(level) != 0) return false;
  *found = {nullptr, nullptr};
  if (indexed == nullptr) return true;
  if (!Descend(level, indexed, Remainder(end), depth, found)) *found = {nullptr, nullptr};
  return true;
}

bool Resolve(Dictionary *level, const char *path, int32_t depth, Found *found) {
  if (depth >= DICTIONARY_MAX_PATH_DEPTH) return false;
  if (level->hash_prefix && IsHashPrefix(path[0])) path++;
  if (path[0] == '\0' || level->first == nullptr) return false;
  if (ResolvePlainKey(level, path, depth, found)) return found->item != nullptr;
  Segment segment;
  if (!ParseSegment(path, &segment)) return false;
  if (segment.text[0] != '[') return ResolveKey(level, path, segment, depth, found);
  const char *selector = segment.text + 1;
  if (String_IsNumber(selector)) {
    DictionaryItem *item = nullptr;
    if (!Dictionary_GetItemAtIndex(level, ReadPosition(selector), nullptr, &item)) return false;
    return Descend(level, item, segment.remainder, depth, found);
  }
  if (std::strchr(selector, '=') != nullptr)
    return ResolveKeyValue(level, selector, segment, depth, found);
  if (EqualsNoCase(selector, "next")) {
    if (level->parent == nullptr || level->parent_item->next == nullptr) return false;
    return Descend(level->parent, level->parent_item->next, segment.remainder, depth, found);
  }
  if (EqualsNoCase(selector, "last-child"))
    return Descend(level, level->last, segment.remainder, depth, found);
  return false;
}

} // namespace

bool Dictionary_FindPath(Dictionary *dict, const char *path, Dictionary **level,
                         DictionaryItem **item) {
  KVT_CHECK_POINTER(level);
  KVT_CHECK_POINTER(item);
  *level = nullptr;
  *item = nullptr;
  CHECK_DICT(dict);
  KVT_CHECK_POINTER(path);
  Found found = {nullptr, nullptr};
  if (!Resolve(dict, path, 0, &found)) return false;
  *level = found.level;
  *item = found.item;
  return true;
}

bool Dictionary_HasPath(Dictionary *dict, const char *path) {
  Dictionary *level = nullptr;
  DictionaryItem *item = nullptr;
  return Dictionary_FindPath(dict, path, &level, &item);
}

bool Dictionary_GetChildPath(Dictionary *dict, const char *path, Dictionary **child) {
  KVT_CHECK_POINTER(child);
  *child = nullptr;
  Dictionary *level = nullptr;
  DictionaryItem *item = nullptr;
  if (!Dictionary_FindPath(dict, path, &level, &item)) return false;
  return Dictionary_ItemGetChild(level, item, child);
}

bool Dictionary_GetListPath(Dictionary *dict, const char *path, Dictionary **child) {
  KVT_CHECK_POINTER(child);
  *child = nullptr;
  Dictionary *level = nullptr;
  DictionaryItem *item = nullptr;
  if (!Dictionary_FindPath(dict, path, &level, &item)) return false;
  if (!Dictionary_ItemIsKind(level, item, DICTIONARY_KIND_LIST)) return false;
  return Dictionary_ItemGetChild(level, item, child);
}

// ---- Creating the levels of a dotted path ---------------------------------------

namespace {

// One name of a dotted path, trimmed of blanks and control characters at both
// ends. False when it does not fit its buffer.
bool CopyName(const char *start, const char *end, char *name) {
  while (start < end && static_cast<unsigned char>(*start) <= 32) start++;
  while (end > start && static_cast<unsigned char>(end[-1]) <= 32) end--;
  if (end - start > DICTIONARY_PATH_NAME_SIZE - 1) return false;
  std::memcpy(name, start, static_cast<size_t>(end - start));
  name[end - start] = '\0';
  return true;
}

// The level below one name, created when needed; NULL when the name exists
// but holds no level.
Dictionary *StepInto(Dictionary *current, char *name) {
  size_t length = std::strlen(name);
  DictionaryItem *item = nullptr;
  if (length > 0 && name[length - 1] == '~') {
    name[length - 1] = '\0';
    Dictionary_AddItem(current, name, &item); // without duplicates: the existing one
    Dictionary_ItemSetKind(current, item, DICTIONARY_KIND_DICTIONARY);
    return item->child;
  }
  Dictionary *holder = nullptr;
  if (Dictionary_FindPath(current, name, &holder, &item)) return item->child;
  Dictionary_AddItem(current, name, &item);
  Dictionary_ItemSetKind(current, item, DICTIONARY_KIND_DICTIONARY);
  return item->child;
}

} // namespace

bool Dictionary_CreatePath(Dictionary *dict, const char *path, Dictionary **level) {
  KVT_CHECK_POINTER(level);
  *level = nullptr;
  CHECK_DICT(dict);
  KVT_CHECK_POINTER(path);
  Dictionary *current = dict;
  if (path[0] == '\0') {
    *level = dict;
    return true;
  }
  const char *start = path;
  for (;;) {
    const char *end = std::strchr(start, '.');
    if (end == nullptr) end = start + std::strlen(start);
    char name[DICTIONARY_PATH_NAME_SIZE];
    if (!CopyName(start, end, name)) return false;
    current = StepInto(current, name);
    if (current == nullptr) return false;
    if (*end == '\0') break;
    start = end + 1;
  }
  *level = current;
  return true;
}

// ---- Typed access by path -------------------------------------------------------

namespace {

// Splits a setter's path at its last "." and gives the level (created as
// needed) and the key to set there. The key points into buffer.
bool PrepareSet(Dictionary *dict, const char *path, char *buffer, Dictionary **level,
                const char **key) {
  CHECK_DICT(dict);
  KVT_CHECK_POINTER(path);
  // A cut path would set another item than the one named.
  if (String_Copy(buffer, path, DICTIONARY_PATH_SIZE) >= DICTIONARY_PATH_SIZE) return false;
  char *dot = std::strrchr(buffer, '.');
  if (dot == nullptr) {
    *level = dict;
    *key = buffer;
    return true;
  }
  *dot = '\0';
  *key = dot + 1;
  return Dictionary_CreatePath(dict, buffer, level);
}

} // namespace

bool Dictionary_SetStringPath(Dictionary *dict, const char *path, const char *text) {
  KVT_CHECK_POINTER(text);
  char buffer[DICTIONARY_PATH_SIZE];
  Dictionary *level = nullptr;
  const char *key = nullptr;
  if (!PrepareSet(dict, path, buffer, &level, &key)) return false;
  return Dictionary_SetString(level, key, text);
}

bool Dictionary_SetInt64Path(Dictionary *dict, const char *path, int64_t value) {
  char buffer[DICTIONARY_PATH_SIZE];
  Dictionary *level = nullptr;
  const char *key = nullptr;
  if (!PrepareSet(dict, path, buffer, &level, &key)) return false;
  return Dictionary_SetInt64(level, key, value);
}

bool Dictionary_SetFloat64Path(Dictionary *dict, const char *path, double value) {
  char buffer[DICTIONARY_PATH_SIZE];
  Dictionary *level = nullptr;
  const char *key = nullptr;
  if (!PrepareSet(dict, path, buffer, &level, &key)) return false;
  return Dictionary_SetFloat64(level, key, value);
}

bool Dictionary_SetBooleanPath(Dictionary *dict, const char *path, bool value) {
  char buffer[DICTIONARY_PATH_SIZE];
  Dictionary *level = nullptr;
  const char *key = nullptr;
  if (!PrepareSet(dict, path, buffer, &level, &key)) return false;
  return Dictionary_SetBoolean(level, key, value);
}

namespace {

// The length of a path that is one plain key, as Resolve's plain step takes
// it; 0 for any other path (empty, or holding a terminator or a backslash).
size_t OneKeyLength(const char *path) {
  // The bytes that end the scan, one table look-up per byte.
  static constexpr auto kStops = [] {
    std::array<bool, 256> stops{};
    for (unsigned char c : {'\0', '.', '[', ']', '\\'}) stops[c] = true;
    return stops;
  }();
  size_t length = 0;
  while (!kStops[static_cast<unsigned char>(path[length])]) length++;
  return path[length] == '\0' ? length : 0;
}

// A path of one key on an indexed level is a keyed read, answered by the
// index without the segment steps; the rest, and what the index cannot
// decide alone, is resolved.
bool FindForGet(Dictionary *dict, const char *path, Found *found) {
  found->level = nullptr;
  found->item = nullptr;
  CHECK_DICT(dict);
  KVT_CHECK_POINTER(path);
  if (dict->key_index != nullptr) {
    const char *key = dict->hash_prefix && IsHashPrefix(path[0]) ? path + 1 : path;
    size_t length = OneKeyLength(key);
    DictionaryItem *item = nullptr;
    if (length > 0 && length < DICTIONARY_SEGMENT_SIZE &&
        KeyIndex_FindStored(dict, key, length, &item)) {
      if (item == nullptr) return false;
      *found = {dict, item};
      return true;
    }
  }
  return Dictionary_FindPath(dict, path, &found->level, &found->item);
}

} // namespace

bool Dictionary_GetStringPath(Dictionary *dict, const char *path, const char **text) {
  KVT_CHECK_POINTER(text);
  *text = nullptr;
  Found found;
  return FindForGet(dict, path, &found) && Dictionary_ItemGetString(found.level, found.item, text);
}

bool Dictionary_GetStringCopyPath(Dictionary *dict, const char *path, char *buffer,
                                  int32_t size) {
  KVT_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = '\0';
  Found found;
  return FindForGet(dict, path, &found) &&
         Dictionary_ItemGetStringCopy(found.level, found.item, buffer, size);
}

bool Dictionary_GetTextPath(Dictionary *dict, const char *path, const char **text,
                            int32_t *length) {
  if (text != nullptr) *text = nullptr;
  if (length != nullptr) *length = 0;
  Found found;
  return FindForGet(dict, path, &found) &&
         Dictionary_ItemGetText(found.level, found.item, text, length);
}

bool Dictionary_GetInt32Path(Dictionary *dict, const char *path, int32_t *value) {
  KVT_CHECK_POINTER(value);
  *value = 0;
  int64_t wide = 0;
  if (!Dictionary_GetInt64Path(dict, path, &wide)) return false;
  *value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
  return true;
}

bool Dictionary_GetInt64Path(Dictionary *dict, const char *path, int64_t *value) {
  KVT_CHECK_POINTER(value);
  *value = 0;
  Found found;
  return FindForGet(dict, path, &found) &&
         Dictionary_ItemGetInt64(found.level, found.item, value);
}

bool Dictionary_GetFloat64Path(Dictionary *dict, const char *path, double *value) {
  KVT_CHECK_POINTER(value);
  *value = 0;
  Found found;
  return FindForGet(dict, path, &found) &&
         Dictionary_ItemGetFloat64(found.level, found.item, value);
}

bool Dictionary_GetBooleanPath(Dictionary *dict, const char *path, bool *value) {
  KVT_CHECK_POINTER(value);
  *value = false;
  Found found;
  return FindForGet(dict, path, &found) &&
         Dictionary_ItemGetBoolean(found.level, found.item, value);
}

// ---- Text functions on paths ----------------------------------------------------

namespace {

bool CopyWhole(char *buffer, const char *text, int32_t length, int32_t size) {
  if (size < 1 || length > size - 1) {
    if (size > 0) buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, text, static_cast<size_t>(length));
  buffer[length] = '\0';
  return true;
}

} // namespace

bool Dictionary_PathLastName(const char *path, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(buffer);
  const char *separator = nullptr;
  String_FindLastAnyChar(path, ".[\\", &separator);
  const char *start = path;
  if (separator != nullptr) start = *separator == '[' ? separator : separator + 1;
  return CopyWhole(buffer, start, static_cast<int32_t>(std::strlen(start)), size);
}

bool Dictionary_PathParent(const char *path, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = '\0';
  const char *separator = nullptr;
  if (!String_FindLastAnyChar(path, ".[\\", &separator) || separator == path) return false;
  return CopyWhole(buffer, path, static_cast<int32_t>(separator - path), size);
}
