// The YAML reader and dumper (see core/yaml.h).
//
// Reading is a byte-driven state machine. Every byte is offered to the
// handler of the current stack entry's token type; the handler consumes it,
// or changes the type and lets the byte be offered again. Collections push
// entries; Dictionary items are made when tokens end (Yaml_AddNode), in the
// container level that the entry below the current one opened.
//
// Dumping walks the tree with a stack of its own, so that no depth of tree
// can exhaust the thread's stack, and quotes every string that would not read
// back as the same String.
#include "core/yaml.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/bufstream.h"
#include "core/file.h"
#include "core/nullstream.h"
#include "core/str.h"
#include "core/streamview.h"
#include "core/strw.h"

static const char kModule[] = "core/yaml";

// An anchor names an item; the item's level is kept for the Dictionary calls on it.
struct YamlAnchor {
  Dictionary *level;
  DictionaryItem *item;
};

struct YamlAnchorTable {
  std::unordered_map<std::string, YamlAnchor> map;
  // The names that point to each anchored item, so that replacing a subtree
  // drops its anchors at a cost in proportion to the subtree.
  std::unordered_multimap<DictionaryItem *, std::string> names;
};

namespace {

using T = YAMLType;

enum Step { STEP_STOP, STEP_CONSUME, STEP_AGAIN };

// A scalar may not grow beyond this; the Dictionary stores values with 32-bit lengths.
constexpr int32_t kMaxScalarLength = 0x40000000;
// Line feeds offered after the end of input before an unterminated flow
// collection is reported as an unexpected end.
constexpr int32_t kMaxSuppliedLineFeeds = 8;
// Offers of one byte without progress before the machine is declared stuck.
constexpr int32_t kMaxStalls = 64;
constexpr int32_t kMaxKeyLength = YAML_KEY_SIZE - 1;      // 319 bytes and more are refused
constexpr int32_t kMaxAnchorLength = YAML_ANCHOR_SIZE - 2; // 30

// ---- Small helpers --------------------------------------------------------------

inline bool IsWhite(uint8_t b) { return b == ' ' || b == '\t' || b == '\r' || b == '\n'; }
inline bool IsBlank(uint8_t b) { return b == ' ' || b == '\t'; }
inline bool IsFlowType(T t) { return t == T::kFlowSequence || t == T::kFlowMap; }
inline bool IsMapType(T t) { return t == T::kMapKey || t == T::kFlowMap; }
inline bool IsSequenceType(T t) { return t == T::kSequence || t == T::kFlowSequence; }
inline bool IsBlockCollection(T t) { return t == T::kSequence || t == T::kMapKey; }

inline YamlEntry &Cur(YAML *y) { return y->type[y->top]; }
inline T EnclosingType(YAML *y) { return y->top > 0 ? y->type[y->top - 1].type : T::kNone; }
inline bool InFlow(YAML *y) { return IsFlowType(EnclosingType(y)); }

inline bool KeyPresent(YAML *y, int32_t i) { return (y->key_present >> i) & 1u; }
inline void SetKeyPresent(YAML *y, int32_t i, bool on) {
  if (on) y->key_present |= 1u << i;
  else y->key_present &= ~(1u << i);
}
inline void ClearKey(YAML *y, int32_t i) {
  y->type[i].key[0] = '\0';
  SetKeyPresent(y, i, false);
}

// The indent a line must pass to belong to the node being read: that of the
// collection holding it (-1 at the document root).
inline int32_t OwnerIndent(YAML *y) { return y->top > 0 ? y->type[y->top - 1].indent : -1; }

// Text the reader cannot take exactly: it fails rather than invent or drop data.
bool SyntaxError(YAML *y, const char *what) {
  Yaml_LogError(y, "%s [@ %d:%d]", what, y->line, y->column);
  if (y->error == YAML_ERROR_NONE) y->error = YAML_ERROR_SYNTAX;
  return false;
}

inline void Advance(int32_t &counter) {
  if (counter < INT32_MAX) counter++;
}

// ---- Collecting buffers ------------------------------------------------------------

bool Buffer_Reserve(YAML *y, YamlBuffer &b, int64_t length) {
  if (length + 1 <= b.capacity) return true;
  if (length > kMaxScalarLength) {
    Yaml_LogError(y, "Scalar exceeded length limit [@ %d:%d]", y->line, y->column);
    y->error = YAML_ERROR_LIMIT;
    return false;
  }
  int64_t capacity = b.capacity > 0 ? b.capacity : YAML_KEY_SIZE;
  while (capacity < length + 1) capacity *= 2;
  if (capacity > int64_t{kMaxScalarLength} + 1) capacity = int64_t{kMaxScalarLength} + 1;
  char *data = static_cast<char *>(KVT_ALLOC(capacity, 0));
  if (b.length > 0) std::memcpy(data, b.data, static_cast<size_t>(b.length));
  data[b.length] = '\0';
  KVT_FREE(b.data);
  b.data = data;
  b.capacity = static_cast<int32_t>(capacity);
  return true;
}

inline bool Buffer_Append(YAML *y, YamlBuffer &b, const char *data, int32_t length) {
  if (length <= 0) return true;
  if (int64_t{b.length} + length + 1 > b.capacity &&
      !Buffer_Reserve(y, b, int64_t{b.length} + length))
    return false;
  std::memcpy(b.data + b.length, data, static_cast<size_t>(length));
  b.length += length;
  b.data[b.length] = '\0';
  return true;
}

inline bool Buffer_AppendByte(YAML *y, YamlBuffer &b, uint8_t byte) {
  if (b.length + 2 > b.capacity && !Buffer_Reserve(y, b, int64_t{b.length} + 1)) return false;
  b.data[b.length++] = static_cast<char>(byte);
  b.data[b.length] = '\0';
  return true;
}

inline void Buffer_Clear(YamlBuffer &b) {
  b.length = 0;
  if (b.data != nullptr) b.data[0] = '\0';
}

void Buffer_TrimRight(YamlBuffer &b, int32_t keep = 0) {
  while (b.length > keep) {
    char c = b.data[b.length - 1];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    b.length--;
  }
  if (b.data != nullptr) b.data[b.length] = '\0';
}

inline const char *Buffer_Text(const YamlBuffer &b) { return b.data != nullptr ? b.data : ""; }

// Moves everything from one buffer to the end of the other.
bool Buffer_MoveInto(YAML *y, YamlBuffer &from, YamlBuffer &to) {
  if (from.length == 0) return true;
  if (!Buffer_Append(y, to, from.data, from.length)) return false;
  Buffer_Clear(from);
  return true;
}

// Text first read as a key becomes the start of a value when no ": " follows.
bool MoveKeyIntoValue(YAML *y) {
  y->key_keep = 0;
  return Buffer_MoveInto(y, y->key, y->value);
}

// A \u escape of a high surrogate waits for a low one; anything else puts a
// U+FFFD out for it: a lone surrogate is no character, and its bytes would
// be no UTF-8.
bool FlushSurrogate(YAML *y, YamlBuffer &target) {
  if (y->high_surrogate == 0) return true;
  y->high_surrogate = 0;
  return Buffer_Append(y, target, "\xEF\xBF\xBD", 3);
}

// Appends bytes of the current token: to the key buffer while a map key is
// read, else to the value buffer, which first takes over what the key buffer
// holds (text first read as a key becomes the start of a value).
bool AppendBytes(YAML *y, const char *data, int32_t length) {
  YamlBuffer *target = &y->key;
  if (Cur(y).type != T::kMapKey) {
    if (!MoveKeyIntoValue(y)) return false;
    target = &y->value;
  }
  if (!FlushSurrogate(y, *target)) return false;
  return Buffer_Append(y, *target, data, length);
}

inline bool Yaml_AppendChar(YAML *y, uint8_t byte) {
  if (Cur(y).type != T::kMapKey) {
    if (y->key.length == 0 && y->high_surrogate == 0) return Buffer_AppendByte(y, y->value, byte);
  } else if (y->high_surrogate == 0) {
    return Buffer_AppendByte(y, y->key, byte);
  }
  char c = static_cast<char>(byte);
  return AppendBytes(y, &c, 1);
}

// ---- Scalar typing -------------------------------------------------------------------

bool IsDigitRun(const char *s, int32_t n, int base) {
  if (n <= 0) return false;
  for (int32_t i = 0; i < n; i++) {
    char c = s[i];
    int value;
    if (c >= '0' && c <= '9') value = c - '0';
    else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    else return false;
    if (value >= base) return false;
  }
  return true;
}

// Digits with at most one "." (which counts as a digit), then an optional
// exponent with at least one digit.
bool IsDecimal(const char *s, int32_t n) {
  int32_t i = 0;
  bool digits = false;
  bool dot = false;
  for (; i < n && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.'); i++) {
    if (s[i] == '.') {
      if (dot) return false;
      dot = true;
    }
    digits = true;
  }
  if (!digits) return false;
  if (i == n) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  i++;
  if (i < n && (s[i] == '+' || s[i] == '-')) i++;
  return IsDigitRun(s + i, n - i, 10);
}

bool IsNumber(const char *s, int32_t n, bool flow) {
  int32_t i = 0;
  if (flow) {
    if (n > 0 && s[0] == '-') i++;
    return IsDecimal(s + i, n - i);
  }
  if (n > 0 && (s[0] == '+' || s[0] == '-')) i++;
  if (n - i >= 2 && s[i] == '0' && s[i + 1] == 'o') return IsDigitRun(s + i + 2, n - i - 2, 8);
  if (n - i >= 2 && s[i] == '0' && s[i + 1] == 'x') return IsDigitRun(s + i + 2, n - i - 2, 16);
  return IsDecimal(s + i, n - i);
}

bool WordEquals(const char *s, int32_t n, const char *word, bool exact) {
  if (static_cast<size_t>(n) != std::strlen(word)) return false;
  return exact ? String_EqualsN(s, word, n) : String_EqualsNIgnoreCase(s, word, n);
}

// The kind a plain scalar reads as.
int32_t PlainKind(const char *s, int32_t n, bool flow) {
  if (n == 0 || WordEquals(s, n, "null", flow)) return DICTIONARY_KIND_NULL;
  if (WordEquals(s, n, "true", flow) || WordEquals(s, n, "false", flow))
    return DICTIONARY_KIND_BOOLEAN;
  if (IsNumber(s, n, flow)) return DICTIONARY_KIND_FLOAT64;
  return DICTIONARY_KIND_STRING;
}

int32_t NodeKind(T type, const char *s, int32_t n, bool flow) {
  switch (type) {
    case T::kSequence:
    case T::kFlowSequence: return DICTIONARY_KIND_LIST;
    case T::kMapKey:
    case T::kFlowMap: return DICTIONARY_KIND_DICTIONARY;
    case T::kDoubleQuoted:
    case T::kSingleQuoted: return DICTIONARY_KIND_STRING;
    case T::kScalar: return PlainKind(s, n, flow);
    default: return n == 0 ? DICTIONARY_KIND_NULL : DICTIONARY_KIND_UNKNOWN;
  }
}

// ---- Tree helpers ------------------------------------------------------------------------

// Levels from the root down to level (the root is 0).
int32_t LevelDepth(Dictionary *level) {
  int32_t depth = 0;
  Dictionary *parent = nullptr;
  while (Dictionary_GetParent(level, &parent, nullptr)) {
    depth++;
    level = parent;
  }
  return depth;
}

// True when item is the owner of level or of one of its ancestors.
bool IsAncestorItem(Dictionary *level, DictionaryItem *item) {
  Dictionary *parent = nullptr;
  DictionaryItem *parent_item = nullptr;
  while (Dictionary_GetParent(level, &parent, &parent_item)) {
    if (parent_item == item) return true;
    level = parent;
  }
  return false;
}

// Items in item's subtree (the item included) and the levels below it; the
// walk stops once the count passes limit.
void MeasureSubtree(Dictionary *level, DictionaryItem *item, int64_t limit, int64_t *count,
                    int32_t *height) {
  struct Frame {
    Dictionary *level;
    int32_t depth;
  };
  *count = 1;
  *height = 0;
  Dictionary *child = nullptr;
  if (!Dictionary_ItemIsContainer(level, item) || !Dictionary_ItemGetChild(level, item, &child))
    return;
  std::vector<Frame> stack;
  stack.push_back({child, 1});
  while (!stack.empty() && *count <= limit) {
    Frame frame = stack.back();
    stack.pop_back();
    if (frame.depth > *height) *height = frame.depth;
    DictionaryItem *it = nullptr;
    for (Dictionary_GetFirstItem(frame.level, &it); it != nullptr && *count <= limit;
         Dictionary_ItemGetNext(frame.level, it, &it)) {
      (*count)++;
      Dictionary *grandchild = nullptr;
      if (Dictionary_ItemIsContainer(frame.level, it) &&
          Dictionary_ItemGetChild(frame.level, it, &grandchild))
        stack.push_back({grandchild, frame.depth + 1});
    }
  }
}

// An item about to be replaced (a repeated key) takes the anchors that point
// into it along: they would name freed items.
void ForgetAnchorsIn(YAML *y, Dictionary *level, DictionaryItem *item) {
  YamlAnchorTable &table = *y->anchors;
  if (table.names.empty()) return;
  std::vector<std::pair<Dictionary *, DictionaryItem *>> stack;
  stack.emplace_back(level, item);
  while (!stack.empty()) {
    auto [at_level, at_item] = stack.back();
    stack.pop_back();
    auto range = table.names.equal_range(at_item);
    for (auto it = range.first; it != range.second; ++it) table.map.erase(it->second);
    table.names.erase(range.first, range.second);
    Dictionary *child = nullptr;
    if (!Dictionary_ItemGetChild(at_level, at_item, &child)) continue;
    DictionaryItem *it = nullptr;
    for (bool more = Dictionary_GetFirstItem(child, &it); more;
         more = Dictionary_ItemGetNext(child, it, &it))
      stack.emplace_back(child, it);
  }
}

// ---- Structure operations ---------------------------------------------------------------

bool Yaml_EndToken(YAML *y, bool pop);
bool Yaml_CloseLevels(YAML *y, T type);
bool Yaml_EmitValue(YAML *y);

void Yaml_BeginToken(YAML *y, T type) {
  y->token_parse_state = 0;
  y->escape_state = 0;
  Cur(y).type = type;
  if (type == T::kScalar) y->pending = 1;
}

// The key a new node gets: the key text of the entry below the current one
// (after its last backslash, as the naming path would give it); none inside
// sequences and at the top.
const char *NodeKey(YAML *y) {
  if (y->top == 0) return nullptr;
  YamlEntry &enclosing = y->type[y->top - 1];
  if (IsSequenceType(enclosing.type) || !KeyPresent(y, y->top - 1)) return nullptr;
  const char *key = enclosing.key;
  const char *slash = std::strrchr(key, '\\');
  return slash != nullptr ? slash + 1 : key;
}

void TraceNode(YAML *y, T type, Dictionary *target, const char *text, int32_t length) {
  char path[YAML_PATH_SIZE];
  path[0] = '\0';
  for (int32_t i = 0; i < y->top; i++) {
    if (path[0] != '\0') String_Append(path, "\\", sizeof(path));
    String_Append(path, y->type[i].key, sizeof(path));
  }
  int32_t position = target != nullptr ? Dictionary_GetCount(target) : 0;
  Yaml_Log(y, 9,
           "path %s type %d buffer %s buffer_size %d stream_position %lli node_position %d "
           "node_size %d",
           path, static_cast<int>(type), text, length,
           static_cast<long long>(y->stream_position), position, length);
}

// Redefining an anchor replaces the item it names.
void MapPendingAnchor(YAML *y, Dictionary *level, DictionaryItem *item) {
  YamlEntry &cur = Cur(y);
  if (cur.anchor[0] == '\0') return;
  YamlAnchorTable &table = *y->anchors;
  std::string name(cur.anchor);
  auto found = table.map.find(name);
  if (found != table.map.end()) {
    auto range = table.names.equal_range(found->second.item);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == name) {
        table.names.erase(it);
        break;
      }
    }
  }
  table.map[name] = YamlAnchor{level, item};
  table.names.emplace(item, name);
  cur.anchor[0] = '\0';
}

// Adds an item under key to target; a repeated key replaces the earlier
// item's value in its place.
DictionaryItem *AddItem(YAML *y, Dictionary *target, const char *key) {
  DictionaryItem *last = nullptr;
  Dictionary_GetLastItem(target, &last);
  DictionaryItem *item = nullptr;
  // False with the existing item when the level refuses duplicate keys.
  if (Dictionary_InsertItem(target, last, key, &item)) return item;
  if (item == nullptr) return nullptr;
  ForgetAnchorsIn(y, target, item);
  Dictionary_ItemSetKind(target, item, DICTIONARY_KIND_UNKNOWN);
  Dictionary_ItemSetKey(target, item, key);
  return item;
}

bool AddAlias(YAML *y, Dictionary *target, const char *key, const char *name) {
  auto found = y->anchors->map.find(std::string(name));
  if (found == y->anchors->map.end()) {
    y->error = YAML_ERROR_REFERENCE;
    return false;
  }
  YamlAnchor anchor = found->second;
  if (IsAncestorItem(target, anchor.item)) {
    Yaml_LogError(y, "Alias refers to an enclosing node [%s @ %d:%d]", name, y->line, y->column);
    y->error = YAML_ERROR_REFERENCE;
    return false;
  }
  int64_t allowed = YAML_ALIAS_NODE_FACTOR * y->own_nodes + YAML_ALIAS_NODE_FLOOR - y->alias_nodes;
  int64_t count = 0;
  int32_t height = 0;
  MeasureSubtree(anchor.level, anchor.item, allowed, &count, &height);
  if (count > allowed) {
    Yaml_LogError(y, "Alias expansion exceeded node limit [%s @ %d:%d]", name, y->line, y->column);
    y->error = YAML_ERROR_LIMIT;
    return false;
  }
  if (LevelDepth(target) + height > YAML_MAX_TREE_DEPTH) {
    Yaml_LogError(y, "Alias expansion exceeded depth limit [%s @ %d:%d]", name, y->line,
                  y->column);
    y->error = YAML_ERROR_LIMIT;
    return false;
  }
  y->alias_nodes += count;
  DictionaryItem *item = AddItem(y, target, key);
  if (item == nullptr) return false;
  int32_t kind = Dictionary_ItemGetKind(anchor.level, anchor.item);
  Dictionary_ItemSetKind(target, item, kind);
  Dictionary *source_child = nullptr;
  Dictionary *child = nullptr;
  if (Dictionary_ItemGetChild(anchor.level, anchor.item, &source_child) &&
      Dictionary_ItemGetChild(target, item, &child)) {
    Dictionary_Merge(child, source_child, DICTIONARY_MERGE_APPEND_LISTS);
  } else {
    const char *text = nullptr;
    int32_t length = 0;
    Dictionary_ItemGetText(anchor.level, anchor.item, &text, &length);
    Dictionary_ItemSetValue(target, item, text, length);
  }
  MapPendingAnchor(y, anchor.level, anchor.item);
  return true;
}

// The text with each ill-formed part of its UTF-8 as U+FFFD, as the dumper
// writes it: the tree holds only what a dump carries back. False when the
// text is well-formed (and *clean is left alone).
bool CleanUtf8(const char *text, size_t length, std::string *clean) {
  const uint8_t *s = reinterpret_cast<const uint8_t *>(text);
  bool changed = false;
  size_t copied = 0; // bytes of text already in *clean
  size_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      i++;
      continue;
    }
    uint32_t code_point = 0;
    int32_t n = String_DecodeUtf8(s + i, static_cast<int64_t>(length - i), &code_point);
    if (n > 0) {
      i += static_cast<size_t>(n);
      continue;
    }
    if (!changed) clean->clear();
    changed = true;
    clean->append(text + copied, i - copied);
    clean->append("\xEF\xBF\xBD", 3);
    i += static_cast<size_t>(-n);
    copied = i;
  }
  if (changed) clean->append(text + copied, length - copied);
  return changed;
}

// Makes the item of a token that ended (or of a collection being opened).
bool Yaml_AddNode(YAML *y, T type, const char *text, int32_t length) {
  Dictionary *target = Cur(y).container != nullptr ? Cur(y).container : y->dict;
  if (Class_InfoIsLogEnabled(&y->info, 9)) TraceNode(y, type, target, text, length);
  // Every node has its place: a key in a mapping, an entry in a sequence, or
  // the one place at the root.
  if (y->top > 0) {
    T enclosing = EnclosingType(y);
    if (IsMapType(enclosing) && !KeyPresent(y, y->top - 1))
      return SyntaxError(y, "Node without a key in a mapping");
    if (enclosing == T::kSequence) SetKeyPresent(y, y->top - 1, false);
  } else if (y->dict != nullptr && Dictionary_GetCount(y->dict) > 0) {
    return SyntaxError(y, "Second node at the document root");
  }
  if (y->dict == nullptr) return true;
  const char *key = NodeKey(y);
  std::string clean_key, clean_text;
  if (key != nullptr && CleanUtf8(key, std::strlen(key), &clean_key)) key = clean_key.c_str();
  if (type != T::kAlias && length > 0 && CleanUtf8(text, static_cast<size_t>(length), &clean_text)) {
    if (clean_text.size() > static_cast<size_t>(INT32_MAX)) return false;
    text = clean_text.c_str();
    length = static_cast<int32_t>(clean_text.size());
  }
  size_t key_bytes = key != nullptr ? std::strlen(key) : 0;
  if (key != nullptr) {
    size_t stored = key_bytes;
    if (Dictionary_GetHashPrefixMode(target) && (key[0] == '#' || key[0] == '.')) stored--;
    if (stored > static_cast<size_t>(DICTIONARY_MAX_KEY_LENGTH)) {
      Yaml_LogError(y, "Map key exceeded length limit [%s @ %d:%d]", key, y->line, y->column);
      y->error = YAML_ERROR_LIMIT;
      return false;
    }
  }
  if (type == T::kAlias) return AddAlias(y, target, key, text);
  y->own_nodes++;
  int32_t kind = NodeKind(type, text, length, InFlow(y));
  bool container = kind == DICTIONARY_KIND_LIST || kind == DICTIONARY_KIND_DICTIONARY;
  DictionaryItem *item = nullptr;
  if (key == nullptr || Dictionary_AllowsDuplicates(target)) {
    // A new item: made with its key and text in one block.
    Dictionary_AppendItemWithKey(target, key, key_bytes, kind, text, container ? 0 : length,
                                 &item);
  } else {
    item = AddItem(y, target, key);
    if (item == nullptr) return false;
    Dictionary_ItemSetKind(target, item, kind);
    if (!container && length > 0) Dictionary_ItemSetValue(target, item, text, length);
  }
  if (item == nullptr) return false;
  if (container) {
    Dictionary *child = nullptr;
    Dictionary_ItemGetChild(target, item, &child);
    if (y->top + 1 < YAML_STACK_SIZE) y->type[y->top + 1].container = child;
  }
  MapPendingAnchor(y, target, item);
  return true;
}

bool Yaml_StoreKey(YAML *y) {
  if (!FlushSurrogate(y, y->key)) return false;
  if (y->trim) {
    // Blanks inside the quotes of a quoted key are part of it.
    Buffer_TrimRight(y->key, y->key_keep < y->key.length ? y->key_keep : y->key.length);
  }
  y->key_keep = 0;
  bool ok = true;
  if (y->key.length >= kMaxKeyLength) {
    Yaml_LogError(y, "Map key exceeded length limit [%s @ %d:%d]", Buffer_Text(y->key), y->line,
                  y->column);
    y->error = YAML_ERROR_STOP;
    ok = false;
  } else if (y->top > 0) {
    int32_t map = y->top - 1;
    std::memcpy(y->type[map].key, Buffer_Text(y->key), static_cast<size_t>(y->key.length) + 1);
    SetKeyPresent(y, map, true);
  }
  Buffer_Clear(y->key);
  return ok;
}

bool Yaml_StoreAnchor(YAML *y) {
  bool ok = true;
  if (y->value.length > kMaxAnchorLength) {
    Yaml_LogError(y, "Anchor is too long %32s...", Buffer_Text(y->value));
    y->error = YAML_ERROR_STOP;
    ok = false;
  } else {
    std::memcpy(Cur(y).anchor, Buffer_Text(y->value), static_cast<size_t>(y->value.length) + 1);
  }
  Buffer_Clear(y->value);
  return ok;
}

bool Yaml_EmitValue(YAML *y) {
  if (!FlushSurrogate(y, y->value)) return false;
  if (y->trim) {
    Buffer_TrimRight(y->value);
  } else if (y->token_parse_state == 1 && y->value.length > 0 &&
             y->value.data[y->value.length - 1] == '\r') {
    y->value.data[--y->value.length] = '\0';
  }
  bool ok = Yaml_AddNode(y, Cur(y).type, Buffer_Text(y->value), y->value.length);
  Buffer_Clear(y->value);
  return ok;
}

bool Yaml_FlushPending(YAML *y, bool force) {
  if (!y->pending) return true;
  if (y->trim) Buffer_TrimRight(y->value);
  if (!force && y->value.length == 0) {
    y->pending = 0;
    return true;
  }
  Cur(y).type = T::kScalar;
  y->pending = 0;
  return Yaml_EndToken(y, false);
}

// A token ends in a mapping that has no key waiting: it is the key when ": "
// followed it; in a flow mapping a text alone is a key with a Null value;
// anything else would be a node without a key.
bool Yaml_EndKeylessToken(YAML *y) {
  T type = Cur(y).type;
  if (y->key_ending) {
    y->key_ending = 0;
    return Yaml_StoreKey(y);
  }
  if (type == T::kAnchor) return Yaml_StoreAnchor(y);
  if (EnclosingType(y) != T::kFlowMap || type == T::kAlias)
    return SyntaxError(y, "Node without a key in a mapping");
  if (type == T::kNone && y->value.length == 0 && y->key.length == 0 && !y->node_done)
    return true; // nothing between two commas
  if (!Buffer_MoveInto(y, y->value, y->key) || !Yaml_StoreKey(y)) return false;
  Cur(y).type = T::kNone;
  bool ok = Yaml_EmitValue(y);
  ClearKey(y, y->top - 1);
  return ok;
}

bool Yaml_EndToken(YAML *y, bool pop) {
  if (pop) {
    if (y->top == 0) {
      y->error = YAML_ERROR_UNKNOWN_TYPE;
      return false;
    }
    y->top--;
    ClearKey(y, y->top);
    if (y->top > 0 && IsMapType(y->type[y->top - 1].type)) ClearKey(y, y->top - 1);
    Cur(y).type = T::kNone;
    return true;
  }
  bool ok;
  if (y->top > 0 && IsMapType(EnclosingType(y))) {
    int32_t map = y->top - 1;
    if (!KeyPresent(y, map)) {
      ok = Yaml_EndKeylessToken(y);
    } else if (Cur(y).type == T::kAnchor) {
      ok = Yaml_StoreAnchor(y);
    } else {
      ok = Yaml_EmitValue(y);
      ClearKey(y, map);
    }
  } else {
    ok = Cur(y).type == T::kAnchor ? Yaml_StoreAnchor(y) : Yaml_EmitValue(y);
  }
  if (ok) Cur(y).type = T::kNone;
  return ok;
}

// Whether a block collection token continues an open collection at its indent.
bool Yaml_IsContinuation(YAML *y, T type) {
  if (type != T::kSequence && type != T::kMapKey) return false;
  int32_t indent = Cur(y).indent;
  for (int32_t i = y->top - 1; i >= 0; i--) {
    YamlEntry &e = y->type[i];
    if (e.indent > indent) continue;
    if (e.indent < indent) return false;
    if (type == T::kMapKey && e.type == T::kSequence) continue;
    return e.type == type;
  }
  return false;
}

// Closes the collections that a block token at the current indent ends, and
// returns to the one it continues.
bool Yaml_CloseLevels(YAML *y, T type) {
  if (IsFlowType(type)) return true;
  int32_t indent = Cur(y).indent;
  for (int32_t i = y->top - 1; i >= 0; i--) {
    YamlEntry &e = y->type[i];
    bool deeper = e.indent > indent;
    if (deeper || (type == T::kMapKey && e.type == T::kSequence && e.indent == indent)) {
      if (IsBlockCollection(e.type)) {
        y->top = i + 1;
        if (KeyPresent(y, i) && !y->pending) {
          // A key without a value gets a Null value.
          y->pending = 1;
          if (!Yaml_FlushPending(y, true)) return false;
        }
        if (!Yaml_EndToken(y, true)) return false;
      } else {
        e.type = T::kNone;
      }
      continue;
    }
    if (type == T::kSequence && e.type != T::kSequence && e.indent == indent) break;
    if (e.indent < indent) break;
    y->top = i + 1;
    Cur(y).type = T::kNone;
    if ((type == T::kMapKey || type == T::kSequence) && KeyPresent(y, i)) {
      // A key without a value, or a "-" without an item, gets a Null.
      if (!Yaml_EmitValue(y)) return false;
      ClearKey(y, i);
    }
  }
  Cur(y).indent = indent;
  return true;
}

// Opens a collection of the given type, or returns to the open one that the
// token continues.
bool Yaml_PushToken(YAML *y, T type) {
  Yaml_BeginToken(y, type);
  bool force = y->top > 0 && y->type[y->top - 1].indent > Cur(y).indent;
  if (!Yaml_FlushPending(y, force)) return false;
  Cur(y).type = type;
  if (Yaml_IsContinuation(y, type)) {
    if (!Yaml_CloseLevels(y, type)) return false;
    if (type == T::kSequence) SetKeyPresent(y, y->top - 1, true);
    return true;
  }
  if (!Yaml_CloseLevels(y, type)) return false;
  if (y->top + 1 >= YAML_STACK_SIZE) {
    if (!IsFlowType(type)) {
      Yaml_LogError(y, "Nesting exceeded depth limit [@ %d:%d]", y->line, y->column);
      y->error = YAML_ERROR_LIMIT;
    }
    return false;
  }
  Cur(y).type = type;
  if (!Yaml_AddNode(y, type, "", 0)) return false;
  y->top++;
  YamlEntry &fresh = Cur(y);
  fresh.type = T::kNone;
  fresh.anchor[0] = '\0';
  fresh.indent = y->type[y->top - 1].indent;
  ClearKey(y, y->top);
  if (type == T::kSequence) SetKeyPresent(y, y->top - 1, true);
  y->token_parse_state = 0;
  return true;
}

// ---- Escapes ---------------------------------------------------------------------------------

bool AppendCodePoint(YAML *y, uint32_t code_point) {
  if (code_point == 0) return true; // values are NUL-terminated text: a NUL escape adds nothing
  char out[8];
  int32_t written = 0;
  if (!StringW_EncodeUtf8Char(code_point, out, sizeof(out), &written) || written == 0) {
    Yaml_LogError(y, "Unexpected Unicode character value [\\u%0x @ %d:%d]", code_point, y->line,
                  y->column);
    y->error = YAML_ERROR_ESCAPE;
    return false;
  }
  return AppendBytes(y, out, written);
}

Step HexDigit(YAML *y, uint8_t b) {
  int32_t needed = y->escape_state == 2 ? 2 : y->escape_state == 3 ? 4 : 8;
  y->hex[y->hex_count++] = static_cast<char>(b);
  if (y->hex_count < needed) return STEP_CONSUME;
  char digits[9];
  std::memset(digits, '0', 8);
  std::memcpy(digits + 8 - needed, y->hex, static_cast<size_t>(needed));
  digits[8] = '\0';
  y->escape_state = 0;
  y->hex_count = 0;
  uint32_t code_point = 0;
  for (int32_t i = 0; i < 8; i++) {
    char c = digits[i];
    uint32_t v;
    if (c >= '0' && c <= '9') v = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v = static_cast<uint32_t>(c - 'A' + 10);
    else {
      Yaml_LogError(y, "Unexpected Unicode hex characters [%.4s @ %d:%d]", digits, y->line,
                    y->column);
      y->error = YAML_ERROR_ESCAPE;
      return STEP_STOP;
    }
    code_point = (code_point << 4) | v;
  }
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    YamlBuffer &target = Cur(y).type == T::kMapKey ? y->key : y->value;
    if (!FlushSurrogate(y, target)) return STEP_STOP;
    y->high_surrogate = code_point;
    return STEP_CONSUME;
  }
  if (code_point >= 0xDC00 && code_point <= 0xDFFF && y->high_surrogate != 0) {
    code_point = 0x10000 + ((y->high_surrogate - 0xD800) << 10) + (code_point - 0xDC00);
    y->high_surrogate = 0;
  } else if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
    code_point = 0xFFFD;
  }
  return AppendCodePoint(y, code_point) ? STEP_CONSUME : STEP_STOP;
}

// A byte after a backslash, or a digit of a hex escape.
Step Escape(YAML *y, uint8_t b) {
  if (y->escape_state >= 2) return HexDigit(y, b);
  y->escape_state = 0;
  uint32_t code_point = 0;
  switch (b) {
    case 'a': code_point = 0x07; break;
    case 'b': code_point = 0x08; break;
    case 'e': code_point = 0x1B; break;
    case 'f': code_point = 0x0C; break;
    case 'n': code_point = 0x0A; break;
    case 'r': code_point = 0x0D; break;
    case 't': code_point = 0x09; break;
    case 'v': code_point = 0x0B; break;
    case ' ':
    case '"':
    case '/':
    case '\\': code_point = b; break;
    case '0': return STEP_CONSUME;
    case 'N': code_point = 0x85; break;
    case '_': code_point = 0xA0; break;
    case 'L': code_point = 0x2028; break;
    case 'P': code_point = 0x2029; break;
    case 'x': y->escape_state = 2; y->hex_count = 0; return STEP_CONSUME;
    case 'u': y->escape_state = 3; y->hex_count = 0; return STEP_CONSUME;
    case 'U': y->escape_state = 4; y->hex_count = 0; return STEP_CONSUME;
    default:
      Yaml_LogError(y, "Unexpected escape character in string [%c @ %d:%d]", b, y->line,
                    y->column);
      y->error = YAML_ERROR_ESCAPE;
      return STEP_STOP;
  }
  return AppendCodePoint(y, code_point) ? STEP_CONSUME : STEP_STOP;
}

// ---- Handlers by token type -------------------------------------------------------------------

// States of a plain scalar (kScalar) beyond the first (0: collecting text).
enum : int32_t {
  SCALAR_COMMENT = 3,        // after " #": the rest of the line is dropped
  SCALAR_FLOW_COLON = 4,     // after ":" inside a flow collection
  SCALAR_FLOW_BREAK = 6,     // after a line break inside a flow collection
  SCALAR_FOLDED_COLON = 7,   // after ":" on a line that continues a plain scalar
  SCALAR_INDICATOR = 8,      // reading "|" or ">" and its modifiers
  SCALAR_AFTER_INDICATOR = 9, // blanks after a complete indicator
  SCALAR_RAW = 10,           // a line that belongs to block text, taken as it is
};

// States of a map key (kMapKey) beyond those of the token table.
enum : int32_t {
  KEY_ROOT_FLOW_SEQUENCE = 5, // "[" opening the document: only "]" may follow
  KEY_ROOT_FLOW_MAP = 6,      // "{" opening the document: only "}" may follow
};

// Whether text that is no key may stand where a line's token began: at the
// root, as the value of a key that waits for one, or as the item of a "-",
// indented deeper than the key or the dash; never after a plain scalar that
// an earlier line ended.
bool TextLineAllowed(YAML *y) {
  if (y->pending && y->value.length > 0) return false;
  if (y->top == 0) return true;
  int32_t i = y->top - 1;
  YamlEntry &e = y->type[i];
  if (!IsBlockCollection(e.type)) return true;
  return KeyPresent(y, i) && Cur(y).indent > e.indent;
}

// A "|" or ">" at a node start may open block text.
inline void BeginIndicator(YAML *y) {
  Yaml_BeginToken(y, T::kScalar);
  y->token_parse_state = SCALAR_INDICATOR;
}

Step OnLineStart(YAML *y, uint8_t b) {
  if (IsWhite(b)) return STEP_CONSUME;
  int32_t indent = y->column - 1;
  // In a document that is one scalar, "-" and "." in column 1 may be markers.
  bool marker = y->column == 1 && OwnerIndent(y) < 0 && (b == '-' || b == '.');
  if (y->block_text) {
    if (indent > y->block_owner && !marker) {
      Yaml_BeginToken(y, T::kScalar);
      y->token_parse_state = SCALAR_RAW;
      return STEP_AGAIN;
    }
    y->block_text = 0;
  }
  // A line indented deeper than the owner of a plain scalar continues it,
  // whatever it holds.
  if (y->pending && y->value.length > 0 && indent > OwnerIndent(y) && b != '#' && !marker) {
    Yaml_BeginToken(y, T::kScalar);
    y->line_mode = 1;
    return STEP_AGAIN;
  }
  Step step;
  if (b == '.' && y->column == 1) {
    Yaml_BeginToken(y, T::kDocumentEnd);
    step = STEP_CONSUME;
  } else if (b == '#') {
    Yaml_BeginToken(y, T::kComment);
    step = STEP_CONSUME;
  } else if (b == '-') {
    Yaml_BeginToken(y, T::kSequence);
    step = STEP_CONSUME;
  } else if (b == '&' || b == '*') {
    // Anchors and aliases name values, never keys.
    SyntaxError(y, "Anchor or alias at a line start");
    return STEP_STOP;
  } else {
    y->key_keep = 0;
    y->key_quoted = 0;
    Cur(y).indent = indent;
    if ((b == '|' || b == '>') && TextLineAllowed(y)) BeginIndicator(y);
    else Yaml_BeginToken(y, T::kMapKey);
    step = STEP_AGAIN;
  }
  Cur(y).indent = indent;
  return step;
}

// After a quoted scalar, an alias or a flow collection closed: only blanks,
// a comment, or in a flow the next separator may follow.
Step AfterNode(YAML *y, uint8_t b, bool flow, bool *proceed) {
  *proceed = false;
  if (IsWhite(b)) return STEP_CONSUME;
  if (b == '#') {
    y->node_done = 0;
    Yaml_BeginToken(y, T::kComment);
    return STEP_CONSUME;
  }
  if (y->node_done == 2 && b == ':') {
    // A quoted text in a flow mapping followed by ":" is the key.
    y->node_done = 0;
    if (!Buffer_MoveInto(y, y->value, y->key)) return STEP_STOP;
    y->key_keep = y->key.length;
    y->key_ending = 1;
    return Yaml_EndToken(y, false) ? STEP_CONSUME : STEP_STOP;
  }
  if (flow && (b == ',' || b == ']' || b == '}')) {
    // A quoted text alone in a flow mapping is a key with a Null value.
    if (y->node_done == 2 && !Yaml_EndToken(y, false)) return STEP_STOP;
    y->node_done = 0;
    if (b == ',') return STEP_CONSUME;
    *proceed = true;
    return STEP_AGAIN;
  }
  SyntaxError(y, "Unexpected text after a node");
  return STEP_STOP;
}

Step OnNone(YAML *y, uint8_t b) {
  bool flow = InFlow(y);
  if (y->column == 1 && !flow) {
    Yaml_BeginToken(y, T::kLineStart);
    return STEP_AGAIN;
  }
  if (y->node_done) {
    bool proceed = false;
    Step step = AfterNode(y, b, flow, &proceed);
    if (!proceed) return step;
  }
  T enclosing = EnclosingType(y);
  bool block_sequence = enclosing == T::kSequence;
  bool ok = true;
  Step step = STEP_CONSUME;
  switch (b) {
    case '"':
    case '\'':
      // After a "-" a quoted text may be a key: it is read as one first.
      if (block_sequence) {
        y->key_keep = 0;
        y->key_quoted = 0;
        Yaml_BeginToken(y, T::kMapKey);
        step = STEP_AGAIN;
      } else {
        Yaml_BeginToken(y, b == '"' ? T::kDoubleQuoted : T::kSingleQuoted);
      }
      break;
    case '#': Yaml_BeginToken(y, T::kComment); break;
    case '&': Yaml_BeginToken(y, T::kAnchor); break;
    case '*': Yaml_BeginToken(y, T::kAlias); break;
    case ',':
      if (!IsSequenceType(enclosing)) ok = Yaml_EndToken(y, false);
      break;
    case '@':
    case '`':
      Yaml_LogError(y, " Invalid use of Reserved Indicator [%c @ %d:%d]", b, y->line, y->column);
      break;
    case '[':
    case '{':
      Cur(y).indent = y->column - 1;
      ok = Yaml_PushToken(y, b == '[' ? T::kFlowSequence : T::kFlowMap);
      break;
    case '-':
      if (block_sequence) {
        // "- - a": a dash at a node start in a block sequence opens a nested one.
        Yaml_BeginToken(y, T::kSequence);
        y->token_parse_state = 1;
        break;
      }
      [[fallthrough]];
    default:
      if ((b == ']' && enclosing == T::kFlowSequence) || (b == '}' && enclosing == T::kFlowMap)) {
        y->pending = 0;
        ok = Yaml_EndToken(y, true);
        y->close_flag = 1;
        y->node_done = 1;
      } else if (IsWhite(b)) {
        return STEP_CONSUME;
      } else if (!flow && (b == '|' || b == '>')) {
        y->key_keep = 0;
        BeginIndicator(y);
        step = STEP_AGAIN;
      } else {
        y->key_keep = 0;
        y->key_quoted = 0;
        Yaml_BeginToken(y, flow || IsMapType(enclosing) ? T::kScalar : T::kMapKey);
        step = STEP_AGAIN;
      }
      break;
  }
  if (!ok) {
    Yaml_LogError(y, "Unknown field type [%c @ %d:%d]", b, y->line, y->column);
    if (y->error == YAML_ERROR_NONE) y->error = YAML_ERROR_SYNTAX;
    return STEP_STOP;
  }
  T now = Cur(y).type;
  if (now != T::kNone && now != T::kLineStart) Cur(y).indent = y->column - 1;
  return step;
}

Step OnSequence(YAML *y, uint8_t b) {
  Step step;
  bool nested = y->token_parse_state == 1; // the dash followed "- " on its line
  if (IsWhite(b)) {
    if (!Yaml_PushToken(y, T::kSequence)) return STEP_STOP;
    step = STEP_CONSUME;
  } else if (b == '-' && Cur(y).indent == 0 && !nested) {
    Yaml_BeginToken(y, T::kDocumentStart);
    return STEP_CONSUME;
  } else if (b == '-' || nested || (b >= '0' && b <= '9') || b == '.') {
    // "--x" in an indented block, "-1" after a dash or where a line may hold
    // text (a negative number): a plain scalar.
    bool text = nested || b != '-';
    Yaml_BeginToken(y, text ? T::kMapKey : T::kScalar);
    y->key_keep = 0;
    y->key_quoted = 0;
    if (!Yaml_AppendChar(y, '-')) return STEP_STOP;
    step = STEP_AGAIN;
  } else {
    Yaml_LogError(y, "Unexpected character parsing block sequence [%c @ %d:%d]", b, y->line,
                  y->column);
    y->error = YAML_ERROR_STOP;
    return STEP_STOP;
  }
  if (y->document_counter == 0) y->document_counter = 1;
  return step;
}

// A quoted text that began a token where a key may stand is a value: it
// spans lines, or nothing but a comment follows it on its line.
Step QuotedKeyBecomesValue(YAML *y, T type, bool closed) {
  if (!TextLineAllowed(y)) {
    SyntaxError(y, "Text without a key in a mapping");
    return STEP_STOP;
  }
  if (!FlushSurrogate(y, y->key) || !MoveKeyIntoValue(y)) return STEP_STOP;
  y->key_quoted = 0;
  if (!closed) {
    // The line break folds inside the quoted scalar.
    Yaml_BeginToken(y, type);
    return STEP_AGAIN;
  }
  Cur(y).type = type;
  y->trim = 0;
  y->token_parse_state = 0;
  if (!Yaml_EndToken(y, false)) return STEP_STOP;
  y->node_done = 1;
  return STEP_AGAIN;
}

// Whether a "[" or "{" opened the document and waits for its closer.
inline bool InRootFlow(YAML *y) {
  return Cur(y).type == T::kMapKey && (y->token_parse_state == KEY_ROOT_FLOW_SEQUENCE ||
                                       y->token_parse_state == KEY_ROOT_FLOW_MAP);
}

// "[" or "{" opening the document: an empty collection (as the dumper writes
// an empty one) is read, over lines too; one with items is not.
Step RootFlow(YAML *y, uint8_t b) {
  bool sequence = y->token_parse_state == KEY_ROOT_FLOW_SEQUENCE;
  if (IsWhite(b)) return STEP_CONSUME;
  if (b != (sequence ? ']' : '}')) {
    y->error = YAML_ERROR_REFERENCE;
    return STEP_STOP;
  }
  if (!Yaml_AddNode(y, sequence ? T::kFlowSequence : T::kFlowMap, "", 0)) return STEP_STOP;
  Yaml_BeginToken(y, T::kNone);
  y->node_done = 1;
  return STEP_CONSUME;
}

Step OnMapKey(YAML *y, uint8_t b) {
  if (y->document_counter == 0) y->document_counter = 1;
  switch (y->token_parse_state) {
    case 0:
      if (y->key_quoted) {
        // After a closed quoted key: ":" makes it a key; a line end or a
        // comment a quoted value; anything else is not read.
        if (IsBlank(b) || b == '\r') return STEP_CONSUME;
        if (b == ':') {
          y->token_parse_state = 3;
          return STEP_CONSUME;
        }
        if (b == '\n' || b == '#')
          return QuotedKeyBecomesValue(y, y->key_quoted == '"' ? T::kDoubleQuoted : T::kSingleQuoted,
                                       true);
        SyntaxError(y, "Unexpected text after a quoted scalar");
        return STEP_STOP;
      }
      if (y->key.length == 0) {
        if (b == '"') {
          y->token_parse_state = 2;
          y->escape_state = 0;
          return STEP_CONSUME;
        }
        if (b == '\'') {
          y->token_parse_state = 1;
          return STEP_CONSUME;
        }
        if (b == '[' || b == '{') {
          if (y->top == 0 && y->own_nodes == 0 && y->alias_nodes == 0) {
            y->token_parse_state = b == '[' ? KEY_ROOT_FLOW_SEQUENCE : KEY_ROOT_FLOW_MAP;
            return STEP_CONSUME;
          }
          y->error = YAML_ERROR_REFERENCE;
          return STEP_STOP;
        }
      }
      if (b == '\n' || b == '#') {
        // No ": " followed: the text is a plain value, where one may stand.
        if (!TextLineAllowed(y)) {
          SyntaxError(y, "Text without a key in a mapping");
          return STEP_STOP;
        }
        uint8_t mark = y->escape_state;
        Yaml_BeginToken(y, T::kScalar);
        if (b == '#') y->escape_state = mark;
        return STEP_AGAIN;
      }
      if (b == ':') {
        y->token_parse_state = 3;
        return STEP_CONSUME;
      }
      y->escape_state = IsBlank(b) ? 5 : 0;
      return Yaml_AppendChar(y, b) ? STEP_CONSUME : STEP_STOP;
    case 1: // single-quoted key
      if (b == '\n') return QuotedKeyBecomesValue(y, T::kSingleQuoted, false);
      if (b == '\'') {
        y->token_parse_state = 4;
        y->key_keep = y->key.length;
        return STEP_CONSUME;
      }
      return Yaml_AppendChar(y, b) ? STEP_CONSUME : STEP_STOP;
    case 4: // after a quote in a single-quoted key: a second one is a quote character
      if (b == '\'') {
        y->token_parse_state = 1;
        return Yaml_AppendChar(y, b) ? STEP_CONSUME : STEP_STOP;
      }
      y->token_parse_state = 0;
      y->key_quoted = '\'';
      return STEP_AGAIN;
    case 2: // double-quoted key
      if (y->escape_state >= 1 && y->escape_state <= 4) return Escape(y, b);
      if (b == '\n') return QuotedKeyBecomesValue(y, T::kDoubleQuoted, false);
      if (b == '"') {
        y->token_parse_state = 0;
        y->key_quoted = '"';
        if (!FlushSurrogate(y, y->key)) return STEP_STOP;
        y->key_keep = y->key.length;
        return STEP_CONSUME;
      }
      if (b == '\\') {
        y->escape_state = 1;
        return STEP_CONSUME;
      }
      return Yaml_AppendChar(y, b) ? STEP_CONSUME : STEP_STOP;
    case KEY_ROOT_FLOW_SEQUENCE:
    case KEY_ROOT_FLOW_MAP: return RootFlow(y, b);
    default: // 3: after ":"
      if (IsWhite(b)) {
        y->trim = 1;
        y->end_flag = 1;
        y->key_quoted = 0;
        if (!Yaml_PushToken(y, T::kMapKey)) return STEP_STOP;
        y->key_ending = 1;
        return STEP_CONSUME;
      }
      if (y->key_quoted) {
        SyntaxError(y, "Unexpected text after a quoted scalar");
        return STEP_STOP;
      }
      if (!Yaml_AppendChar(y, ':')) return STEP_STOP;
      y->token_parse_state = 0;
      // The ":" is the character before the next one: a "#" right after it
      // is text, not a comment.
      y->escape_state = 0;
      return STEP_AGAIN;
  }
}

// A line break inside a plain scalar: the value goes on after one space.
Step ScalarLineBreak(YAML *y, bool flow) {
  y->trim = 1;
  y->pending = 1;
  y->line_mode = 0;
  y->token_parse_state = flow ? SCALAR_FLOW_BREAK : 0;
  if (!MoveKeyIntoValue(y)) return STEP_STOP;
  Buffer_TrimRight(y->value);
  return Buffer_AppendByte(y, y->value, ' ') ? STEP_CONSUME : STEP_STOP;
}

// "|" or ">" with its modifiers, then a blank, a comment or the line end:
// the lines that follow, deeper than the owner, are text.
Step ScalarIndicator(YAML *y, uint8_t b) {
  if (y->token_parse_state == SCALAR_INDICATOR) {
    bool first = y->value.length == 0 && y->key.length == 0;
    if ((first && (b == '|' || b == '>')) ||
        (!first && ((b >= '1' && b <= '9') || b == '+' || b == '-')))
      return Yaml_AppendChar(y, b) ? STEP_CONSUME : STEP_STOP;
    if (IsWhite(b)) {
      y->block_text = 1;
      y->block_owner = OwnerIndent(y);
      y->token_parse_state = SCALAR_AFTER_INDICATOR;
      return STEP_AGAIN;
    }
  } else if (b == '\n' || IsBlank(b) || b == '\r' || b == '#') {
    if (b == '#') {
      y->token_parse_state = SCALAR_COMMENT;
      return STEP_CONSUME;
    }
    if (b == '\n') return ScalarLineBreak(y, false);
    return Yaml_AppendChar(y, b) ? STEP_CONSUME : STEP_STOP;
  }
  // Not an indicator after all: plain text.
  y->block_text = 0;
  y->token_parse_state = 0;
  return STEP_AGAIN;
}

Step OnScalar(YAML *y, uint8_t b) {
  T enclosing = EnclosingType(y);
  bool flow = IsFlowType(enclosing);
  int32_t state = y->token_parse_state;
  if (state == SCALAR_FLOW_COLON) {
    // A ":" inside a flow mapping names a key only when a blank or a flow
    // indicator follows it (so "http://host" stays one value).
    y->token_parse_state = 0;
    if (IsWhite(b) || b == ',' || b == '[' || b == ']' || b == '{' || b == '}') {
      if (enclosing != T::kFlowMap || KeyPresent(y, y->top - 1)) {
        SyntaxError(y, "Mapping value not allowed here");
        return STEP_STOP;
      }
      if (!Buffer_MoveInto(y, y->value, y->key)) return STEP_STOP;
      y->trim = 1;
      y->end_flag = 1;
      y->key_ending = 1;
      return STEP_AGAIN;
    }
    if (!Yaml_AppendChar(y, ':')) return STEP_STOP;
    return STEP_AGAIN;
  }
  if (state == SCALAR_FOLDED_COLON) {
    y->token_parse_state = 0;
    if (IsWhite(b)) {
      SyntaxError(y, "Mapping value inside a folded scalar");
      return STEP_STOP;
    }
    if (!Yaml_AppendChar(y, ':')) return STEP_STOP;
    return STEP_AGAIN;
  }
  if (state == SCALAR_INDICATOR || state == SCALAR_AFTER_INDICATOR) return ScalarIndicator(y, b);
  if (b == '\n') return ScalarLineBreak(y, flow);
  if (state == SCALAR_RAW) return Yaml_AppendChar(y, b) ? STEP_CONSUME : STEP_STOP;
  if (state == SCALAR_COMMENT) return STEP_CONSUME;
  if (state == SCALAR_FLOW_BREAK) {
    // The next line's indent is no part of the value; a "#" there is a comment.
    if (IsBlank(b) || b == '\r') return STEP_CONSUME;
    y->token_parse_state = 0;
    y->escape_state = 5;
  }
  if (b == '#' && y->escape_state == 5) {
    y->token_parse_state = SCALAR_COMMENT;
    return STEP_CONSUME;
  }
  if (b == ',' && flow) {
    y->trim = 1;
    y->end_flag = 1;
    return STEP_CONSUME;
  }
  if (b == ':' && flow) {
    y->token_parse_state = SCALAR_FLOW_COLON;
    return STEP_CONSUME;
  }
  if (b == ':' && y->line_mode == 1) {
    y->token_parse_state = SCALAR_FOLDED_COLON;
    return STEP_CONSUME;
  }
  if ((b == '}' && enclosing == T::kFlowMap) || (b == ']' && enclosing == T::kFlowSequence)) {
    y->trim = 1;
    y->end_flag = 1;
    return STEP_AGAIN;
  }
  y->escape_state = IsBlank(b) ? 5 : 0;
  return Yaml_AppendChar(y, b) ? STEP_CONSUME : STEP_STOP;
}

// A line break inside a quoted scalar folds with its surrounding blanks to one space.
bool FoldLine(YAML *y) {
  Buffer_TrimRight(y->value);
  y->token_parse_state = 0;
  return Yaml_AppendChar(y, ' ');
}

// A quoted scalar closed. In a flow mapping without a key it may still be
// the key: what follows decides (see AfterNode).
bool CloseQuoted(YAML *y) {
  y->trim = 0;
  if (EnclosingType(y) == T::kFlowMap && !KeyPresent(y, y->top - 1)) {
    if (!FlushSurrogate(y, y->value)) return false;
    Cur(y).type = T::kNone;
    y->node_done = 2;
    return true;
  }
  y->end_flag = 1;
  y->node_done = 1;
  return true;
}

Step OnDoubleQuoted(YAML *y, uint8_t b) {
  if (y->token_parse_state == 1) {
    if (IsWhite(b)) return STEP_CONSUME;
    if (!FoldLine(y)) return STEP_STOP;
  }
  if (y->escape_state >= 1 && y->escape_state <= 4) return Escape(y, b);
  switch (b) {
    case '\n': y->token_parse_state = 1; return STEP_CONSUME;
    case '"': return CloseQuoted(y) ? STEP_CONSUME : STEP_STOP;
    case '\\': y->escape_state = 1; return STEP_CONSUME;
    default: return Yaml_AppendChar(y, b) ? STEP_CONSUME : STEP_STOP;
  }
}

Step OnSingleQuoted(YAML *y, uint8_t b) {
  if (y->token_parse_state == 1) {
    if (IsWhite(b)) return STEP_CONSUME;
    if (!FoldLine(y)) return STEP_STOP;
  }
  if (y->token_parse_state == 2) {
    if (b == '\'') {
      y->token_parse_state = 0;
      return Yaml_AppendChar(y, b) ? STEP_CONSUME : STEP_STOP;
    }
    return CloseQuoted(y) ? STEP_AGAIN : STEP_STOP;
  }
  if (b == '\n') {
    y->token_parse_state = 1;
    return STEP_CONSUME;
  }
  if (b == '\'') {
    y->token_parse_state = 2;
    return STEP_CONSUME;
  }
  return Yaml_AppendChar(y, b) ? STEP_CONSUME : STEP_STOP;
}

Step OnAnchorOrAlias(YAML *y, uint8_t b) {
  bool alias = Cur(y).type == T::kAlias;
  if (b == ',' || b == '[' || b == ']' || b == '{' || b == '}') {
    // Inside a flow collection the name ends at the next indicator.
    if (InFlow(y) && (b == ',' || b == ']' || b == '}')) {
      if (!Yaml_EndToken(y, false)) return STEP_STOP;
      y->node_done = alias;
      return STEP_AGAIN;
    }
    Yaml_LogError(y, alias ? "Unexpected char in alias [%c]" : "Unexpected char in anchor [%c]", b);
    y->error = YAML_ERROR_STOP;
    return STEP_STOP;
  }
  if (IsWhite(b)) {
    if (!Yaml_EndToken(y, false)) return STEP_STOP;
    y->node_done = alias;
    return STEP_AGAIN;
  }
  return Yaml_AppendChar(y, b) ? STEP_CONSUME : STEP_STOP;
}

Step OnComment(YAML *y, uint8_t b) {
  // Inside a flow collection no line start follows, so the line feed ends the comment here.
  if (b == '\n' && InFlow(y)) Yaml_BeginToken(y, T::kNone);
  return STEP_CONSUME;
}

Step OnDocumentStart(YAML *y, uint8_t b) {
  if (y->token_parse_state == 0) {
    if (b == '-') {
      y->token_parse_state = 1;
      return STEP_CONSUME;
    }
    Yaml_LogError(y, "Unexpected character in document directive [%jc @ %d:%d]", b, y->line,
                  y->column);
    y->error = YAML_ERROR_SYNTAX;
    return STEP_STOP;
  }
  if (b == '\n') {
    y->document_counter++;
    if (y->document_counter > 1) {
      // A second document begins: this read ends with the first.
      Yaml_FlushPending(y, false);
      Yaml_CloseLevels(y, T::kDocumentStart);
      if (y->error == YAML_ERROR_NONE) y->error = YAML_ERROR_END_OF_DOCUMENT;
      return STEP_STOP;
    }
    return STEP_CONSUME;
  }
  if (IsWhite(b)) return STEP_CONSUME;
  if (b == '#') {
    Yaml_BeginToken(y, T::kComment);
    return STEP_CONSUME;
  }
  // Content on the "---" line: the read ends, with what was read before it.
  Yaml_FlushPending(y, false);
  return STEP_STOP;
}

Step OnDocumentEnd(YAML *y, uint8_t b) {
  int32_t state = y->token_parse_state;
  if (state < 2) {
    if (b == '.') {
      y->token_parse_state++;
      return STEP_CONSUME;
    }
    for (int32_t i = 0; i <= state; i++)
      if (!Buffer_AppendByte(y, y->key, '.')) return STEP_STOP;
    Yaml_BeginToken(y, T::kMapKey);
    return STEP_AGAIN;
  }
  if (b == '\n') {
    Yaml_FlushPending(y, false);
    if (y->error == YAML_ERROR_NONE) y->error = YAML_ERROR_END_OF_DOCUMENT;
    return STEP_STOP;
  }
  if (IsWhite(b)) return STEP_CONSUME;
  // Text after "...": the read ends, with the value read before it.
  Yaml_FlushPending(y, false);
  return STEP_STOP;
}

Step Dispatch(YAML *y, uint8_t b) {
  switch (Cur(y).type) {
    case T::kNone: return OnNone(y, b);
    case T::kLineStart: return OnLineStart(y, b);
    case T::kSequence: return OnSequence(y, b);
    case T::kMapKey: return OnMapKey(y, b);
    case T::kDocumentStart: return OnDocumentStart(y, b);
    case T::kDocumentEnd: return OnDocumentEnd(y, b);
    case T::kScalar: return OnScalar(y, b);
    case T::kDoubleQuoted: return OnDoubleQuoted(y, b);
    case T::kSingleQuoted: return OnSingleQuoted(y, b);
    case T::kAnchor:
    case T::kAlias: return OnAnchorOrAlias(y, b);
    case T::kComment: return OnComment(y, b);
    default:
      Yaml_LogError(y, "Unknown type [%d]", static_cast<int>(Cur(y).type));
      y->error = YAML_ERROR_UNKNOWN_TYPE;
      return STEP_STOP;
  }
}

// The end of input: STEP_STOP ends the read, STEP_AGAIN offers a line feed in
// place of the missing byte, so that a document reads the same with or
// without a final line break.
Step AtEnd(YAML *y) {
  YamlEntry &cur = Cur(y);
  bool unterminated = false;
  switch (cur.type) {
    case T::kLineStart:
      // A key without a value, or a "-" without an item, gets a Null.
      if (IsBlockCollection(EnclosingType(y)) && KeyPresent(y, y->top - 1)) y->pending = 1;
      Yaml_FlushPending(y, true);
      return STEP_STOP;
    case T::kDoubleQuoted: unterminated = true; break;
    case T::kSingleQuoted: unterminated = y->token_parse_state != 2; break;
    case T::kMapKey:
      unterminated = y->token_parse_state == 1 || y->token_parse_state == 2 ||
                     y->token_parse_state == KEY_ROOT_FLOW_SEQUENCE ||
                     y->token_parse_state == KEY_ROOT_FLOW_MAP;
      break;
    default: break;
  }
  if (y->supplied_line_feeds == 0) {
    y->end_line = y->line;
    y->end_column = y->column;
  }
  if (!unterminated && y->supplied_line_feeds++ < kMaxSuppliedLineFeeds) return STEP_AGAIN;
  // The place is where the input ended, not after the line feeds supplied.
  y->line = y->end_line;
  y->column = y->end_column;
  Yaml_LogError(y, "Unexpected end of stream [%d:%d]", y->line, y->column);
  y->error = YAML_ERROR_END_OF_STREAM;
  return STEP_STOP;
}

// ---- The driving loop -------------------------------------------------------------------------

// Where the bytes come from: a memory block read in place, or a stream read
// in chunks of the given size (1 keeps the stream exactly at the last byte used).
struct Source {
  Stream *stream;
  const uint8_t *next;
  const uint8_t *end;
  bool direct;
  int32_t chunk;
  uint8_t buffer[YAML_READ_CHUNK];
};

inline bool Source_Next(Source &s, uint8_t *b) {
  if (s.next == s.end) {
    if (s.direct) return false;
    // A short read may answer false and still deliver bytes (the buffered
    // stream does at the end of its input): the count decides.
    int32_t got = 0;
    Stream_Read(s.stream, s.buffer, s.chunk, &got);
    if (got <= 0 || got > s.chunk) return false;
    s.next = s.buffer;
    s.end = s.buffer + got;
  }
  *b = *s.next++;
  return true;
}

// Runs of ordinary bytes: inside a plain scalar, a map key, a quoted scalar
// or a comment most bytes are simply collected (or skipped). Such a run is
// taken in one step, with exactly the effect of offering its bytes one by one.
enum RunClass : uint8_t {
  RUN_PLAIN = 1,  // plain scalar, state 0
  RUN_KEY = 2,    // map key, state 0
  RUN_DOUBLE = 4, // double-quoted scalar outside escapes and folds
  RUN_SINGLE = 8, // single-quoted scalar, state 0
  RUN_COMMENT = 16,
  RUN_BLANK = 32, // blanks before a token
};

struct RunTable {
  uint8_t bits[256];
  constexpr RunTable() : bits() {
    for (int c = 1; c < 256; c++) {
      uint8_t v = RUN_PLAIN | RUN_KEY | RUN_DOUBLE | RUN_SINGLE | RUN_COMMENT;
      if (c == '\n') v = 0;
      if (c == ' ' || c == '\t' || c == '#' || c == ':') v &= ~(RUN_PLAIN | RUN_KEY);
      if (c == ',' || c == ']' || c == '}') v &= ~RUN_PLAIN;
      if (c == '"' || c == '\'' || c == '[' || c == '{') v &= ~RUN_KEY;
      if (c == '"' || c == '\\') v &= ~RUN_DOUBLE;
      if (c == '\'') v &= ~RUN_SINGLE;
      if (c == ' ' || c == '\t' || c == '\r') v |= RUN_BLANK;
      bits[c] = v;
    }
  }
};
constexpr RunTable kRunTable;

// The class of run the current token can take, or 0.
uint8_t RunClassOf(YAML *y) {
  if (y->high_surrogate != 0) return 0;
  switch (Cur(y).type) {
    case T::kScalar:
      return y->token_parse_state == 0 && y->key.length == 0 ? RUN_PLAIN : 0;
    case T::kMapKey: return y->token_parse_state == 0 && !y->key_quoted ? RUN_KEY : 0;
    case T::kDoubleQuoted:
      return y->token_parse_state == 0 && y->escape_state == 0 && y->key.length == 0 ? RUN_DOUBLE
                                                                                     : 0;
    case T::kSingleQuoted:
      return y->token_parse_state == 0 && y->key.length == 0 ? RUN_SINGLE : 0;
    case T::kComment: return RUN_COMMENT;
    case T::kLineStart: return RUN_BLANK;
    case T::kNone: return y->column > 1 || InFlow(y) ? RUN_BLANK : 0;
    default: return 0;
  }
}

// Takes a run of ordinary bytes from the source; the count taken.
int64_t TakeRun(YAML *y, Source &source, int64_t limit) {
  uint8_t run = RunClassOf(y);
  if (run == 0) return 0;
  const uint8_t *start = source.next;
  const uint8_t *end = source.end;
  if (limit >= 0 && end - start > limit) end = start + limit;
  const uint8_t *p = start;
  while (p < end && (kRunTable.bits[*p] & run) != 0) p++;
  int64_t n = p - start;
  if (n == 0) return 0;
  if (run != RUN_COMMENT && run != RUN_BLANK) {
    YamlBuffer &target = run == RUN_KEY ? y->key : y->value;
    if (!Buffer_Append(y, target, reinterpret_cast<const char *>(start), static_cast<int32_t>(n)))
      return -1;
    // The white-space mark follows the last byte, which is not a blank.
    if (run == RUN_PLAIN || run == RUN_KEY) y->escape_state = 0;
  }
  source.next = p;
  y->stream_position += n;
  y->column = n >= INT32_MAX - y->column ? INT32_MAX : y->column + static_cast<int32_t>(n);
  return n;
}

// Offers bytes until the read stops (false) or budget bytes were consumed
// (true; a negative budget has no bound).
bool Yaml_Run(YAML *y, Source &source, int64_t budget) {
  int64_t used = 0;
  int32_t stalls = 0;
  bool have = false;
  uint8_t b = 0;
  for (;;) {
    if (!have) {
      if (budget >= 0 && used >= budget) return true;
      if (source.next != source.end) {
        int64_t taken = TakeRun(y, source, budget >= 0 ? budget - used : -1);
        if (taken < 0) return false;
        if (taken > 0) {
          used += taken;
          stalls = 0;
          continue;
        }
      }
      if (!Source_Next(source, &b) || b == 0) {
        if (AtEnd(y) == STEP_STOP) return false;
        b = '\n';
      }
      have = true;
    }
    T type_at_call = Cur(y).type;
    y->end_flag = 0;
    y->close_flag = 0;
    Step step = Dispatch(y, b);
    if (step == STEP_STOP) return false;
    bool consumed = step == STEP_CONSUME;
    if (consumed) {
      have = false;
      used++;
      y->stream_position++;
      Advance(y->column);
      stalls = 0;
    } else if (++stalls > kMaxStalls) {
      Yaml_LogError(y, "Unknown type [%d]", static_cast<int>(Cur(y).type));
      y->error = YAML_ERROR_UNKNOWN_TYPE;
      return false;
    }
    // A node that ends at the root does not end the read: what follows it
    // must be blank, or the read fails rather than drop it.
    if (y->end_flag && !Yaml_EndToken(y, false)) return false;
    if (consumed && b == '\n') {
      Advance(y->line);
      y->column = 1;
      // A root "[" or "{" stays open across the break, so that its next
      // line is never read as a token of its own.
      if (type_at_call != T::kDoubleQuoted && type_at_call != T::kSingleQuoted && !InFlow(y) &&
          !InRootFlow(y)) {
        Yaml_BeginToken(y, T::kLineStart);
        y->node_done = 0;
        y->line_mode = 0;
      }
    }
    if (y->close_flag && y->top == 0) return false;
  }
}

// Reads one document through source from stream (already past any mark).
bool Yaml_ReadFrom(YAML *y, Stream *stream, Source &source) {
  int64_t size = 0;
  if (Stream_GetSize(stream, &size) && size == 0) {
    y->error = YAML_ERROR_EMPTY;
  } else {
    // A stream that cannot tell its size is read to its end; an empty one
    // shows as an end of input before any byte.
    Yaml_Run(y, source, -1);
    if (y->stream_position == 0 && y->error == YAML_ERROR_NONE && size == 0)
      y->error = YAML_ERROR_EMPTY;
  }
  bool ok = y->error == YAML_ERROR_NONE && !Stream_HasError(stream);
  if (!ok && y->error != YAML_ERROR_NONE && !Stream_HasError(stream))
    Stream_SetLastError(stream, y->error);
  return ok;
}

// The common start of every read: reset and the byte-order mark.
bool Yaml_BeginRead(YAML *y, Stream *stream) {
  Yaml_Reset(y);
  int32_t encoding = 0;
  int32_t consumed = 0;
  Stream_ReadByteOrderMark(stream, &encoding, &consumed);
  if (encoding == STREAM_ENCODING_UTF16LE || encoding == STREAM_ENCODING_UTF16BE) {
    Yaml_LogError(y, "UTF-16 byte-order mark: only UTF-8 is read [@ 1:1]");
    y->error = YAML_ERROR_SYNTAX;
    Stream_SetLastError(stream, YAML_ERROR_SYNTAX);
    return false;
  }
  return true;
}

bool Yaml_ReadChunked(YAML *y, Stream *stream, int32_t chunk) {
  if (!Yaml_BeginRead(y, stream)) return false;
  Source *source = static_cast<Source *>(KVT_ALLOC(sizeof(Source), MEMORY_ZERO));
  source->stream = stream;
  source->chunk = chunk;
  bool ok = Yaml_ReadFrom(y, stream, *source);
  KVT_FREE(source);
  return ok;
}

// ---- Logging ----------------------------------------------------------------------------------

void Yaml_Output(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

// ---- Object -----------------------------------------------------------------------------------

void Yaml_Delete(void *object_address) {
  YAML **address = static_cast<YAML **>(object_address);
  YAML *y = *address;
  KVT_FREE(y->value.data);
  KVT_FREE(y->key.data);
  delete y->anchors;
  KVT_FREE(y);
  *address = nullptr;
}

} // namespace

YAML *Yaml_Create() {
  YAML *y = KVT_CLASS_CREATE(YAML, YAML_CLASS_ID, Yaml_Delete);
  y->info.object = y;
  y->info.class_name = "YAML";
  y->info.sub_name = nullptr;
  y->info.log_level = -1;
  y->info.output_context = nullptr;
  y->info.output = Yaml_Output;
  y->dot_prefix = 1;
  y->anchors = new YamlAnchorTable();
  Buffer_Reserve(y, y->value, YAML_KEY_SIZE - 1);
  Buffer_Reserve(y, y->key, YAML_KEY_SIZE - 1);
  y->line = 1;
  y->column = 1;
  y->type[0].type = T::kLineStart;
  return y;
}

bool Yaml_Release(YAML **yaml) { return KVT_RELEASE_CLASS(yaml, YAML_CLASS_ID); }

const char *Yaml_GetErrorText(YAML *yaml, int32_t *line, int32_t *column) {
  KVT_CHECK_CLASS(yaml, YAML_CLASS_ID);
  if (line != nullptr) *line = yaml->error_line;
  if (column != nullptr) *column = yaml->error_column;
  return yaml->error_text;
}

bool Yaml_SetDictionary(YAML *yaml, Dictionary *dict) {
  KVT_CHECK_CLASS(yaml, YAML_CLASS_ID);
  yaml->dict = dict;
  return true;
}

int32_t Yaml_GetError(YAML *yaml) {
  KVT_CHECK_CLASS(yaml, YAML_CLASS_ID);
  return yaml->error;
}

bool Yaml_Reset(YAML *yaml) {
  KVT_CHECK_CLASS(yaml, YAML_CLASS_ID);
  YAML *y = yaml;
  y->error = YAML_ERROR_NONE;
  y->top = 0;
  for (YamlEntry &e : y->type) {
    e.indent = 0;
    e.type = T::kNone;
    e.container = nullptr;
    e.key[0] = '\0';
    e.anchor[0] = '\0';
  }
  y->type[0].type = T::kLineStart;
  y->key_present = 0;
  y->stream_position = 0;
  y->document_counter = 0;
  y->trim = 0;
  y->pending = 0;
  y->end_flag = 0;
  y->close_flag = 0;
  y->line = 1;
  y->column = 1;
  y->error_text[0] = '\0';
  y->error_line = 0;
  y->error_column = 0;
  y->token_parse_state = 0;
  y->escape_state = 0;
  y->hex_count = 0;
  y->high_surrogate = 0;
  y->own_nodes = 0;
  y->alias_nodes = 0;
  y->supplied_line_feeds = 0;
  y->key_keep = 0;
  y->key_quoted = 0;
  y->key_ending = 0;
  y->node_done = 0;
  y->line_mode = 0;
  y->block_text = 0;
  y->block_owner = 0;
  Buffer_Clear(y->value);
  Buffer_Clear(y->key);
  if (y->dict != nullptr) Dictionary_Clear(y->dict);
  y->anchors->map.clear();
  y->anchors->names.clear();
  return true;
}

bool Yaml_ParseChunk(YAML *yaml, Stream *stream) {
  KVT_CHECK_CLASS(yaml, YAML_CLASS_ID);
  KVT_CHECK_POINTER(stream);
  int64_t size = 0;
  bool sized = Stream_GetSize(stream, &size);
  if (sized && size == 0) {
    yaml->error = YAML_ERROR_EMPTY;
    return false;
  }
  Source source{};
  source.stream = stream;
  source.chunk = 1;
  return Yaml_Run(yaml, source, sized ? size : -1);
}

bool Yaml_ReadStream(YAML *yaml, Stream *stream) {
  KVT_CHECK_CLASS(yaml, YAML_CLASS_ID);
  KVT_CHECK_POINTER(stream);
  // Byte by byte, so that the stream stands right after the last byte used.
  return Yaml_ReadChunked(yaml, stream, 1);
}

bool Yaml_ReadStreamBuffered(YAML *yaml, Stream *stream) {
  KVT_CHECK_CLASS(yaml, YAML_CLASS_ID);
  KVT_CHECK_POINTER(stream);
  BufferedStream *buffered = BufferedStream_Create();
  BufferedStream_SetInnerStream(buffered, stream);
  BufferedStream_SetReadBufferSize(buffered, YAML_READ_CHUNK);
  Stream *outer = BufferedStream_GetStream(buffered);
  bool ok = Yaml_ReadChunked(yaml, outer, YAML_READ_CHUNK);
  // The caller's stream carries the outcome; an error it met while the
  // buffer read from it fails the read too.
  int32_t error = Stream_GetLastError(outer);
  if (Stream_HasError(stream)) ok = false;
  else if (error != 0) Stream_SetLastError(stream, error);
  BufferedStream_Release(&buffered);
  return ok;
}

bool Yaml_ReadBuffer(YAML *yaml, const void *data, int32_t length) {
  KVT_CHECK_CLASS(yaml, YAML_CLASS_ID);
  if (length > 0) KVT_CHECK_POINTER(data);
  if (length < 0) length = 0;
  StreamView *view = StreamView_Create();
  StreamView_SetBuffer(view, const_cast<void *>(data), length, length);
  Stream *stream = StreamView_GetStream(view);
  bool ok = false;
  if (Yaml_BeginRead(yaml, stream)) {
    // The block is read in place; the view serves the mark and the error word.
    int64_t position = 0;
    Stream_Tell(stream, &position);
    Source source{};
    source.stream = stream;
    source.direct = true;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    source.next = bytes != nullptr ? bytes + position : nullptr;
    source.end = bytes != nullptr ? bytes + length : nullptr;
    ok = Yaml_ReadFrom(yaml, stream, source);
  }
  StreamView_Release(&view);
  return ok;
}

bool Yaml_ReadFile(YAML *yaml, const char *path) {
  KVT_CHECK_CLASS(yaml, YAML_CLASS_ID);
  KVT_CHECK_POINTER(path);
  File *file = File_Create();
  if (!File_Open(file, path, FILE_MODE_READ | FILE_MODE_SHARED_READ)) {
    Yaml_Reset(yaml);
    Yaml_LogError(yaml, "Unable to open file (%s)", path);
    File_Delete(&file);
    return false;
  }
  bool ok = Yaml_ReadStreamBuffered(yaml, File_GetStream(file));
  File_Close(file);
  File_Delete(&file);
  return ok;
}

// ---- Dumper -----------------------------------------------------------------------------------

namespace {

// Output gathered in a 4096-byte buffer and written to the target in pieces.
struct YamlWriter {
  Stream *stream;
  bool ok;
  int32_t length;
  char buffer[YAML_READ_CHUNK];
};

void Writer_Flush(YamlWriter &w) {
  if (!w.ok || w.length == 0) return;
  int32_t written = 0;
  if (!Stream_Write(w.stream, w.buffer, w.length, &written) || written != w.length) w.ok = false;
  w.length = 0;
}

void Writer_Put(YamlWriter &w, const char *data, size_t length) {
  while (w.ok && length > 0) {
    size_t room = sizeof(w.buffer) - static_cast<size_t>(w.length);
    size_t n = length < room ? length : room;
    std::memcpy(w.buffer + w.length, data, n);
    w.length += static_cast<int32_t>(n);
    data += n;
    length -= n;
    if (w.length == static_cast<int32_t>(sizeof(w.buffer))) Writer_Flush(w);
  }
}

inline void Writer_Put(YamlWriter &w, const char *text) { Writer_Put(w, text, std::strlen(text)); }

void Writer_Indent(YamlWriter &w, int32_t depth) {
  static const char kSpaces[] = "                                                                ";
  size_t count = static_cast<size_t>(depth) * 2;
  while (count > 0) {
    size_t n = count < sizeof(kSpaces) - 1 ? count : sizeof(kSpaces) - 1;
    Writer_Put(w, kSpaces, n);
    count -= n;
  }
}

bool Escape_Sink(void *user, const char *text, int32_t length, int32_t *written) {
  static_cast<std::string *>(user)->append(text, static_cast<size_t>(length));
  *written = length;
  return true;
}

void FormatInto(std::string *out, const char *format, ...) {
  va_list args;
  va_start(args, format);
  String_FormatToSink(format, out, Escape_Sink, args);
  va_end(args);
}

// The text as a JSON string body (the formatter's %js).
void JsonEscape(const char *text, std::string &out) {
  out.clear();
  bool plain = true;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++) {
    unsigned char c = *p;
    if (c >= 0x7F || c < 0x20 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.assign(text);
    return;
  }
  FormatInto(&out, "%js", text);
  // A character above U+FFFF comes out as a pair of \u escapes of its
  // surrogates; YAML readers take such a character as one \U escape. Other
  // control characters come out raw, and YAML admits them only escaped.
  std::string merged;
  merged.reserve(out.size());
  for (size_t i = 0; i < out.size();) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\x%02X", c);
      merged += escape;
      i++;
      continue;
    }
    if (c != '\\') {
      merged += out[i++];
      continue;
    }
    unsigned high = 0, low = 0;
    if (out[i + 1] == 'u' && i + 12 <= out.size() && out[i + 6] == '\\' && out[i + 7] == 'u' &&
        std::sscanf(out.c_str() + i, "\\u%4x\\u%4x", &high, &low) == 2 && high >= 0xD800 &&
        high <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
      char escape[16];
      std::snprintf(escape, sizeof(escape), "\\U%08X",
                    0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
      merged += escape;
      i += 12;
      continue;
    }
    // Any other escape is two characters, or six for \u.
    size_t length = out[i + 1] == 'u' ? 6 : 2;
    merged.append(out, i, length);
    i += length;
  }
  out.swap(merged);
}

// Whether a YAML 1.1 reader would type the plain text as something else than
// a string (booleans of the older schema, numbers, times and dates all start
// with a digit or a signed or dotted digit), so that the output reads the
// same with other YAML readers.
bool OtherReadersType(const std::string &text) {
  static const char *const kWords[] = {"y", "n", "yes", "no", "on", "off", "~", "=", "<<"};
  for (const char *word : kWords)
    if (String_EqualsIgnoreCase(text.c_str(), word)) return true;
  unsigned char first = static_cast<unsigned char>(text[0]);
  unsigned char second = text.size() > 1 ? static_cast<unsigned char>(text[1]) : 0;
  if (first >= '0' && first <= '9') return true;
  return (first == '+' || first == '-' || first == '.') && second >= '0' && second <= '9';
}

// Whether plain text would not read back as the same String: indicators at
// its start, separators inside, or a text that reads as another kind.
bool NeedsQuotes(const std::string &text, bool is_key) {
  if (text.empty()) return true;
  char first = text[0];
  if (std::strchr(" \t{[#-?:,]}&*!|>'\"%@`", first) != nullptr) return true;
  if (text.find(": ") != std::string::npos || text.find(" #") != std::string::npos) return true;
  if (text.back() == ':') return true;
  // "..." at a line start (a key, or a scalar document) ends the document.
  if (text.compare(0, 3, "...") == 0) return true;
  // A "#" anywhere starts a comment in a key.
  if (is_key && text.find('#') != std::string::npos) return true;
  // Keys are text to us, but other readers type them as values are typed.
  return PlainKind(text.data(), static_cast<int32_t>(text.size()), false) !=
             DICTIONARY_KIND_STRING ||
         OtherReadersType(text);
}

// Writes a key or a String value so that it reads back unchanged.
void WriteString(YamlWriter &w, const char *text, bool is_key, std::string &escaped) {
  JsonEscape(text, escaped);
  if (escaped.find('\\') != std::string::npos) {
    Writer_Put(w, "\"", 1);
    Writer_Put(w, escaped.data(), escaped.size());
    Writer_Put(w, "\"", 1);
    return;
  }
  if (NeedsQuotes(escaped, is_key)) {
    Writer_Put(w, "'", 1);
    size_t start = 0;
    for (size_t i = 0; i < escaped.size(); i++) {
      if (escaped[i] != '\'') continue;
      Writer_Put(w, escaped.data() + start, i + 1 - start);
      Writer_Put(w, "'", 1);
      start = i + 1;
    }
    Writer_Put(w, escaped.data() + start, escaped.size() - start);
    Writer_Put(w, "'", 1);
    return;
  }
  char last = escaped.back();
  if (last == ' ' || last == '\t') {
    Writer_Put(w, "\"", 1);
    Writer_Put(w, escaped.data(), escaped.size());
    Writer_Put(w, "\"", 1);
    return;
  }
  Writer_Put(w, escaped.data(), escaped.size());
}

struct DumpFrame {
  Dictionary *level;
  DictionaryItem *next;
  int32_t depth;
  bool list;
  bool first;
};

// Writes one item; gives the child level to descend into, if any.
Dictionary *DumpItem(YAML *y, YamlWriter &w, DumpFrame &frame, DictionaryItem *item,
                     std::string &scratch, int32_t *child_depth) {
  Dictionary *level = frame.level;
  int32_t kind = Dictionary_ItemGetKind(level, item);
  bool container = kind == DICTIONARY_KIND_LIST || kind == DICTIONARY_KIND_DICTIONARY;
  Dictionary *child = nullptr;
  if (container) Dictionary_ItemGetChild(level, item, &child);
  bool empty = container && (child == nullptr || Dictionary_GetCount(child) == 0);
  const char *key = nullptr;
  Dictionary_ItemGetKey(level, item, &key);
  bool keyed = key != nullptr && !frame.list;
  if (keyed) {
    Writer_Indent(w, frame.depth);
    if (y->dot_prefix && Dictionary_ItemGetHashFlag(level, item)) {
      std::string dotted = ".";
      dotted += key;
      WriteString(w, dotted.c_str(), true, scratch);
    } else {
      WriteString(w, key, true, scratch);
    }
    Writer_Put(w, container && !empty ? ":\n" : ": ");
  } else if (frame.list) {
    Writer_Indent(w, frame.depth);
    if (container && !empty) Writer_Put(w, "-\n");
  }
  const char *dash = frame.list ? "- " : "";
  switch (kind) {
    case DICTIONARY_KIND_NULL:
    case DICTIONARY_KIND_BOOLEAN:
    case DICTIONARY_KIND_INT64:
    case DICTIONARY_KIND_FLOAT64: {
      const char *text = nullptr;
      Dictionary_ItemGetText(level, item, &text, nullptr);
      Writer_Put(w, dash);
      Writer_Put(w, text != nullptr ? text : "");
      break;
    }
    case DICTIONARY_KIND_STRING: {
      const char *text = nullptr;
      Dictionary_ItemGetText(level, item, &text, nullptr);
      Writer_Put(w, dash);
      if (text == nullptr || text[0] == '\0') Writer_Put(w, "\"\"");
      else WriteString(w, text, false, scratch);
      break;
    }
    case DICTIONARY_KIND_LIST:
    case DICTIONARY_KIND_DICTIONARY:
      if (empty) {
        // An empty collection stays a collection when read back.
        Writer_Put(w, dash);
        Writer_Put(w, kind == DICTIONARY_KIND_LIST ? "[]" : "{}");
        return nullptr;
      }
      *child_depth = keyed || frame.list ? frame.depth + 1 : frame.depth;
      return child;
    default: break;
  }
  return nullptr;
}

} // namespace

bool Yaml_WriteStream(YAML *yaml, Stream *stream) {
  KVT_CHECK_CLASS(yaml, YAML_CLASS_ID);
  KVT_CHECK_POINTER(stream);
  if (yaml->dict == nullptr) return false;
  YamlWriter *w = static_cast<YamlWriter *>(KVT_ALLOC(sizeof(YamlWriter), 0));
  w->stream = stream;
  w->ok = true;
  w->length = 0;
  std::string scratch;
  std::vector<DumpFrame> stack;
  DictionaryItem *first = nullptr;
  Dictionary_GetFirstItem(yaml->dict, &first);
  stack.push_back({yaml->dict, first, 0, false, true});
  while (!stack.empty() && w->ok) {
    DumpFrame &frame = stack.back();
    DictionaryItem *item = frame.next;
    if (item == nullptr) {
      stack.pop_back();
      continue;
    }
    Dictionary_ItemGetNext(frame.level, item, &frame.next);
    // A line feed separates consecutive items of a level; the first item of
    // a container follows the line that opened it.
    if (!frame.first) Writer_Put(*w, "\n", 1);
    frame.first = false;
    int32_t child_depth = 0;
    bool list = Dictionary_ItemGetKind(frame.level, item) == DICTIONARY_KIND_LIST;
    Dictionary *child = DumpItem(yaml, *w, frame, item, scratch, &child_depth);
    if (child != nullptr) {
      DictionaryItem *child_first = nullptr;
      Dictionary_GetFirstItem(child, &child_first);
      stack.push_back({child, child_first, child_depth, list, true});
    }
  }
  Writer_Put(*w, "\n", 1);
  Writer_Flush(*w);
  bool ok = w->ok;
  KVT_FREE(w);
  return ok;
}

// The writers as the stream helpers call them.
static bool Yaml_WriteObject(void *object, Stream *stream) {
  return Yaml_WriteStream(static_cast<YAML *>(object), stream);
}

bool Yaml_WriteBuffer(YAML *yaml, void *buffer, int32_t capacity, int32_t *written) {
  KVT_CHECK_CLASS(yaml, YAML_CLASS_ID);
  return StreamView_WriteInto(Yaml_WriteObject, yaml, buffer, capacity, written);
}

bool Yaml_GetWriteLength(YAML *yaml, int32_t *length) {
  KVT_CHECK_CLASS(yaml, YAML_CLASS_ID);
  return NullStream_MeasureWrite(Yaml_WriteObject, yaml, length);
}

// ---- Logging ------------------------------------------------------------------------------------

namespace {

void Yaml_PrintText(YAML *yaml, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&yaml->info, 0, format, args);
  va_end(args);
}

} // namespace

void Yaml_LogError(YAML *yaml, const char *format, ...) {
  KVT_CHECK_CLASS(yaml, YAML_CLASS_ID);
  char text[YAML_ERROR_TEXT_SIZE];
  va_list args;
  va_start(args, format);
  String_FormatV(text, sizeof(text), format, args);
  va_end(args);
  if (yaml->error_text[0] == '\0') {
    String_Copy(yaml->error_text, text, sizeof(yaml->error_text));
    yaml->error_line = yaml->line;
    yaml->error_column = yaml->column;
  }
  Yaml_PrintText(yaml, "%s", text);
}

void Yaml_Log(YAML *yaml, int level, const char *format, ...) {
  KVT_CHECK_CLASS(yaml, YAML_CLASS_ID);
  if (!Class_InfoIsLogEnabled(&yaml->info, level)) return;
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&yaml->info, 0, format, args);
  va_end(args);
}
