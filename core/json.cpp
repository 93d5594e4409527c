// The JSON reader and writer. The reader is one state machine fed with bytes:
// a state per nesting level (no recursion, so nesting is bounded by the level
// table and never by the stack), the text of the value being read in a
// scratch buffer, and the current member name of every open container. Whole
// documents, streams, files and piecewise input all go through Json_Feed.
// The writer walks a Dictionary tree with an explicit stack.
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/file.h"
#include "core/memstream.h"
#include "core/log.h"
#include "core/str.h"
#include "core/stream.h"
#include "core/strw.h"

static const char kModule[] = "core/json";

namespace {

// Longest value text the reader keeps: Dictionary texts have int32 lengths.
constexpr int32_t kMaxValueLength = INT32_MAX - 64;
// Longest member name: one name buffer less its terminator.
constexpr int32_t kMaxNameLength = JSON_NAME_SIZE - 2;
constexpr int32_t kChunkSize = 4096;

const char *const kErrorNames[] = {
    "Unknown", "ZeroLength", "UnknownLength", "Type",            "FieldType",    "String",
    "Integer", "Boolean",    "Null",          "DecodeSignature", "Authenticate", "Build",
    "TooLarge",
};

// Number states: 0 start, 1 after a leading zero, 2 in digits, 3 after an
// exponent letter, 4 after a sign, point or exponent sign that needs a digit,
// 5 after a leading minus.
enum NumberState : int32_t {
  kNumStart = 0,
  kNumZero = 1,
  kNumDigits = 2,
  kNumExponent = 3,
  kNumNeedDigit = 4,
  kNumMinus = 5,
};

enum NumberFlag : int32_t {
  kNumberPoint = 1,
  kNumberExponent = 2,
};

// String states.
enum StringState : int32_t {
  kStrPlain = 0,
  kStrEscape = 1,
  kStrUnicode = 2,
};

// What one character did.
enum Step : uint8_t {
  kStepConsumed,       // taken; go on in the same or a new state
  kStepHandBack,       // not taken; dispatch it again in the new state
  kStepScalarConsumed, // ended a scalar and was taken (closing quote)
  kStepScalarHandBack, // ended a scalar and must be dispatched again
  kStepClosed,         // closed a container
  kStepFailed,
};

enum FeedResult {
  kFeedMore,   // every byte was used; the document goes on
  kFeedDone,   // the top-level value is complete
  kFeedFailed, // error_code is set
};

// Bytes that end a run of plain string characters: the quote, the
// backslash, and the line feed (counted as a line).
constexpr struct StringStops {
  bool stop[256];
  constexpr StringStops() : stop() {
    stop[static_cast<uint8_t>('"')] = true;
    stop[static_cast<uint8_t>('\\')] = true;
    stop[static_cast<uint8_t>('\n')] = true;
  }
  constexpr bool operator[](uint8_t c) const { return stop[c]; }
} kStringStop;

// The high bit of each byte of word that equals b. Bits above the first
// match may be false positives, so only the lowest set bit is meaningful.
inline uint64_t HasByte(uint64_t word, uint8_t b) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  uint64_t v = word ^ (kOnes * b);
  return (v - kOnes) & ~v & kHighs;
}

// Space, tab, line feed, vertical tab, form feed, carriage return: one
// compare and one bit test instead of six compares per byte.
inline bool IsWhiteSpace(uint8_t c) {
  constexpr uint64_t kSpaces = (1ull << ' ') | (1ull << '\t') | (1ull << '\n') | (1ull << '\v') |
                               (1ull << '\f') | (1ull << '\r');
  return c <= ' ' && ((kSpaces >> c) & 1) != 0;
}

inline uint32_t LevelBit(int32_t level) { return 1u << level; }

// ---- UTF-8 ----------------------------------------------------------------------

const char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD

// All bytes of s or-ed together in the lanes of a word, eight at a time; the
// last part is read as an overlapping word, or as pieces of 4, 2 and 1 bytes
// for a text shorter than a word, instead of a step per byte.
inline uint64_t Bytes_Or(const uint8_t *s, int64_t length) {
  uint64_t all = 0;
  uint64_t word = 0;
  if (length >= 8) {
    int64_t i = 0;
    for (; i + 8 <= length; i += 8) {
      std::memcpy(&word, s + i, 8);
      all |= word;
    }
    std::memcpy(&word, s + length - 8, 8);
    return all | word;
  }
  uint32_t piece4 = 0;
  uint16_t piece2 = 0;
  int64_t i = 0;
  if (length & 4) {
    std::memcpy(&piece4, s, 4);
    i += 4;
  }
  if (length & 2) {
    std::memcpy(&piece2, s + i, 2);
    i += 2;
  }
  all = piece4 | piece2;
  if (length & 1) all |= s[i];
  return all;
}

// True when the text holds only well-formed UTF-8.
bool Utf8_IsValid(const uint8_t *s, int64_t length) {
  // Plain ASCII, the common case, first: the high bits of all bytes gathered
  // eight at a time, without a branch per word.
  if ((Bytes_Or(s, length) & 0x8080808080808080ull) == 0) return true;
  int64_t i = 0;
  while (i < length) {
    // Runs of ASCII eight bytes at a time.
    uint64_t word;
    if (i + 8 <= length && (std::memcpy(&word, s + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    if (s[i] < 0x80) {
      i++;
      continue;
    }
    uint32_t code_point = 0;
    int32_t n = String_DecodeUtf8(s + i, length - i, &code_point);
    if (n < 0) return false;
    i += n;
  }
  return true;
}

// True for the number grammar of RFC 8259.
bool IsJsonNumber(const char *text, int32_t length) {
  int32_t i = 0;
  if (i < length && text[i] == '-') i++;
  if (i >= length) return false;
  if (text[i] == '0') {
    i++;
  } else if (text[i] >= '1' && text[i] <= '9') {
    while (i < length && text[i] >= '0' && text[i] <= '9') i++;
  } else {
    return false;
  }
  if (i < length && text[i] == '.') {
    i++;
    int32_t start = i;
    while (i < length && text[i] >= '0' && text[i] <= '9') i++;
    if (i == start) return false;
  }
  if (i < length && (text[i] == 'e' || text[i] == 'E')) {
    i++;
    if (i < length && (text[i] == '+' || text[i] == '-')) i++;
    int32_t start = i;
    while (i < length && text[i] >= '0' && text[i] <= '9') i++;
    if (i == start) return false;
  }
  return i == length;
}

// ---- Scratch text ---------------------------------------------------------------

bool Scratch_Grow(JSON *json, int64_t needed) {
  JsonScratch &s = json->scratch;
  if (needed > kMaxValueLength) return false;
  int64_t capacity = s.capacity > 0 ? s.capacity + s.capacity / 2 : 256;
  if (capacity < needed + 1) capacity = needed + 1;
  if (capacity > kMaxValueLength + 1) capacity = kMaxValueLength + 1;
  char *block = static_cast<char *>(KVT_ALLOC(capacity, 0));
  if (s.length > 0) std::memcpy(block, s.data, static_cast<size_t>(s.length));
  block[s.length] = '\0';
  if (s.data != nullptr) KVT_FREE(s.data);
  s.data = block;
  s.capacity = static_cast<int32_t>(capacity);
  return true;
}

inline bool Scratch_Append(JSON *json, const void *data, int32_t length) {
  JsonScratch &s = json->scratch;
  int64_t needed = static_cast<int64_t>(s.length) + length;
  if (needed + 1 > s.capacity && !Scratch_Grow(json, needed)) return false;
  std::memcpy(s.data + s.length, data, static_cast<size_t>(length));
  s.length += length;
  s.data[s.length] = '\0';
  return true;
}

inline bool Scratch_Add(JSON *json, char c) {
  JsonScratch &s = json->scratch;
  if (s.length + 2 > s.capacity && !Scratch_Grow(json, static_cast<int64_t>(s.length) + 1))
    return false;
  s.data[s.length++] = c;
  s.data[s.length] = '\0';
  return true;
}

// An empty scratch text is terminated already (every append ends it): the
// values a fast path takes whole leave it untouched.
inline void Scratch_Clear(JSON *json) {
  if (json->scratch.length == 0) return;
  json->scratch.length = 0;
  json->scratch.data[0] = '\0';
}

inline const char *Scratch_Text(JSON *json) {
  return json->scratch.data != nullptr ? json->scratch.data : "";
}

// ---- Logging --------------------------------------------------------------------

void Json_Output(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

void Json_InitInfo(JSON *json) {
  json->info.object = json;
  json->info.class_name = "JSON";
  json->info.sub_name = nullptr;
  json->info.log_level = -1;
  json->info.output_context = json;
  json->info.output = Json_Output;
}

// Sets the error (the first one stays) and logs its text; always false so
// that handlers can return it.
bool Json_Fail(JSON *json, int32_t code, const char *format, ...) {
  if (json->error_code == 0) json->error_code = code;
  if (!Log_IsEnabled()) return false;
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&json->info, 0, format, args);
  va_end(args);
  return false;
}

bool Json_FailCharacter(JSON *json, uint8_t c) {
  if (c < 0x20 || c > 0x7E)
    return Json_Fail(json, JSON_ERROR_FIELD_TYPE, "Unknown field type [\\x%02x @ %d:%d]",
                     static_cast<unsigned>(c), json->line, json->column);
  return Json_Fail(json, JSON_ERROR_FIELD_TYPE, "Unknown field type [%c @ %d:%d]", c, json->line,
                   json->column);
}

// ---- Names and paths ------------------------------------------------------------

char *Json_Name(JSON *json, int32_t level) {
  if (json->names[level] == nullptr)
    json->names[level] = static_cast<char *>(KVT_ALLOC(JSON_NAME_SIZE, MEMORY_ZERO));
  return json->names[level];
}

void Json_ClearName(JSON *json, int32_t level) {
  json->key_flags &= ~LevelBit(level);
  json->names_borrowed &= ~LevelBit(level);
  json->name_lengths[level] = 0;
}

// Copies the names still in the piece being fed into their own buffers:
// the piece may be gone by the next feed.
[[gnu::noinline]] void Json_KeepBorrowedNames(JSON *json) {
  for (int32_t level = 0; level < JSON_MAX_LEVELS && json->names_borrowed != 0; level++) {
    if ((json->names_borrowed & LevelBit(level)) == 0) continue;
    char *name = Json_Name(json, level);
    std::memcpy(name, json->name_texts[level], static_cast<size_t>(json->name_lengths[level]));
    name[json->name_lengths[level]] = '\0';
    json->name_texts[level] = name;
    json->names_borrowed &= ~LevelBit(level);
  }
}

// The node path: the current names of all open containers joined with "\",
// array levels by their element index. The buffer holds any path whole.
const char *Json_BuildPath(JSON *json) {
  if (json->path == nullptr) json->path = static_cast<char *>(KVT_ALLOC(JSON_PATH_SIZE, 0));
  char *out = json->path;
  int32_t n = 0;
  for (int32_t level = 0; level < json->depth; level++) {
    if (level > 0) out[n++] = '\\';
    if (json->types[level] == JSON_NODE_ARRAY) {
      char digits[16];
      auto result = std::to_chars(digits, digits + sizeof(digits), json->indices[level]);
      int32_t length = static_cast<int32_t>(result.ptr - digits);
      std::memcpy(out + n, digits, static_cast<size_t>(length));
      n += length;
    } else if (json->name_lengths[level] > 0) {
      std::memcpy(out + n, json->name_texts[level], static_cast<size_t>(json->name_lengths[level]));
      n += json->name_lengths[level];
    }
  }
  out[n] = '\0';
  return out;
}

int32_t Json_KindOf(int32_t type) {
  switch (type) {
    case JSON_NODE_STRING: return DICTIONARY_KIND_STRING;
    case JSON_NODE_NUMBER: return DICTIONARY_KIND_FLOAT64;
    case JSON_NODE_OBJECT: return DICTIONARY_KIND_DICTIONARY;
    case JSON_NODE_ARRAY: return DICTIONARY_KIND_LIST;
    case JSON_NODE_BOOLEAN: return DICTIONARY_KIND_BOOLEAN;
    case JSON_NODE_NULL: return DICTIONARY_KIND_NULL;
    default: return DICTIONARY_KIND_UNKNOWN;
  }
}

inline Dictionary *Json_Level(JSON *json, int32_t depth) {
  return json->containers[depth] != nullptr ? json->containers[depth] : json->root;
}

// ---- Reporting a node -----------------------------------------------------------

// Logs the node, hands it to the callback and adds it to the tree. The key is
// the member name itself (never taken from the joined path), so a name that
// holds a backslash stays whole.
// The trace line and the callback, out of line: a read into a tree alone
// keeps the per-node path short.
[[gnu::noinline]] bool Json_Tell(JSON *json, int32_t type, const char *text, int32_t length,
                                 bool container) {
  JsonNodeCallback fn = json->callback_fn;
  const char *path = Json_BuildPath(json);
  int64_t position = container ? json->stream_position : json->stream_position - length;
  if (json->trace)
    Json_Log(json, 9, "Path %s Type %d Buf %s BufSize %d StreamPos %lli NodePos %d NodeSize %d",
             path, type, text, length, static_cast<long long>(position), length, length);
  if (fn != nullptr) {
    int32_t error_code = 0;
    if (!fn(json, json->callback_user, path, type, text, length, position, length, length, &error_code)) {
      KVT_ASSERT(error_code != 0, "Error code not set during json parsing");
      if (json->error_code == 0) json->error_code = error_code;
      return false;
    }
  }
  return true;
}

[[gnu::always_inline]] inline bool Json_Report(JSON *json, int32_t type, const char *text,
                                               int32_t length) {
  bool container = type == JSON_NODE_OBJECT || type == JSON_NODE_ARRAY;
  if ((json->trace || json->callback_fn != nullptr) &&
      !Json_Tell(json, type, text, length, container))
    return false;
  if (json->root == nullptr) return true;
  int32_t depth = json->depth;
  Dictionary *level = Json_Level(json, depth);
  const char *key = nullptr;
  size_t key_bytes = 0;
  if (depth > 0 && json->types[depth - 1] == JSON_NODE_OBJECT &&
      (json->key_flags & LevelBit(depth - 1)) != 0) {
    key = json->name_texts[depth - 1];
    key_bytes = static_cast<size_t>(json->name_lengths[depth - 1]);
  }
  DictionaryItem *item = nullptr;
  Dictionary_AppendItemWithKey(level, key, key_bytes, Json_KindOf(type), text,
                               container ? 0 : length, &item);
  if (item == nullptr)
    return Json_Fail(json, JSON_ERROR_BUILD, "Unable to add item [@ %d:%d]", json->line,
                     json->column);
  if (container) json->containers[depth + 1] = item->child;
  return true;
}

// ---- Values ---------------------------------------------------------------------

void Json_CommaCheckOpen(JSON *json, uint8_t c) {
  if (json->value_done && !json->comma_seen)
    Json_LogError(json, "Comma expected [%c @ %d:%d]", c, json->line, json->column);
}

void Json_CommaCheckClose(JSON *json) {
  if (json->comma_seen)
    Json_LogError(json, "Comma not expected [, @ %d:%d]", json->line, json->column);
}

void Json_BeginCommon(JSON *json, int32_t type) {
  json->value_done = false;
  json->comma_seen = false;
  json->value_state = 0;
  json->number_flags = 0;
  json->started = true;
  int32_t depth = json->depth;
  json->types[depth] = type;
  if (depth > 0 && json->types[depth - 1] == JSON_NODE_ARRAY) json->indices[depth - 1]++;
}

inline void Json_BeginScalar(JSON *json, int32_t type) {
  Scratch_Clear(json);
  Json_BeginCommon(json, type);
}

bool Json_BeginContainer(JSON *json, int32_t type, uint8_t bracket) {
  // The level table bounds nesting: the 32nd container fails before anything
  // of it is added.
  if (json->depth + 1 >= JSON_MAX_LEVELS) return Json_FailCharacter(json, bracket);
  Json_BeginCommon(json, type);
  if (!Json_Report(json, type, "", 0)) return false;
  int32_t opened = json->depth;
  json->depth++;
  json->types[json->depth] = JSON_NODE_VALUE;
  Json_ClearName(json, opened);
  json->indices[opened] = -1;
  return true;
}

// A bracket closes only its own kind of container: the reader does not
// guess where the author meant the other one to end.
bool Json_CloseContainer(JSON *json, uint8_t bracket) {
  if (json->depth == 0) return Json_FailCharacter(json, bracket);
  int32_t open = json->types[json->depth - 1];
  if ((bracket == '}') != (open == JSON_NODE_OBJECT)) return Json_FailCharacter(json, bracket);
  json->depth--;
  int32_t depth = json->depth;
  Json_ClearName(json, depth);
  if (depth > 0 && json->types[depth - 1] == JSON_NODE_OBJECT) Json_ClearName(json, depth - 1);
  json->types[depth] = JSON_NODE_VALUE;
  return true;
}

// True when one of length bytes at text is NUL: eight bytes at a time, the
// last word read overlapping. Names are short: this costs less than a call.
inline bool Text_HasNul(const char *text, int32_t length) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  uint64_t word = 0;
  if (length < 8) {
    // Pieces of 4, 2 and 1 bytes, the bytes above the text set to 0xFF.
    int32_t i = 0;
    if (length & 4) {
      uint32_t piece = 0;
      std::memcpy(&piece, text, 4);
      word = piece;
      i = 4;
    }
    if (length & 2) {
      uint16_t piece = 0;
      std::memcpy(&piece, text + i, 2);
      word |= static_cast<uint64_t>(piece) << (8 * i);
      i += 2;
    }
    if (length & 1) word |= static_cast<uint64_t>(static_cast<uint8_t>(text[i])) << (8 * i);
    word |= ~0ull << (8 * length);
    return ((word - kOnes) & ~word & kHighs) != 0;
  }
  for (int32_t i = 0; i + 8 <= length; i += 8) {
    std::memcpy(&word, text + i, 8);
    if (((word - kOnes) & ~word & kHighs) != 0) return true;
  }
  std::memcpy(&word, text + length - 8, 8);
  return ((word - kOnes) & ~word & kHighs) != 0;
}

// The text of a scalar that a fast path took whole from the input, without
// copying it to the scratch buffer: ASCII without NUL, or digits without a
// leading zero. Nothing in it needs cleaning, normalising or a NUL check.
struct PlainText {
  const char *text;
  int32_t length;
};

// Takes the gathered text (or the plain text taken whole) as the member name
// of the enclosing object. A name that does not fit its buffer, that holds a
// NUL, or that is longer than a key of the receiving Dictionary fails: it
// never becomes a cut key.
bool Json_TakeName(JSON *json, int32_t type, const PlainText *plain) {
  int32_t depth = json->depth;
  int32_t length = plain != nullptr ? plain->length : json->scratch.length;
  const char *text = plain != nullptr ? plain->text : Scratch_Text(json);
  if (length == 0 && type != JSON_NODE_STRING) return true;
  if (length > kMaxNameLength)
    return Json_Fail(json, JSON_ERROR_STRING, "Member name too long [%d bytes @ %d:%d]", length,
                     json->line, json->column);
  if (plain == nullptr && Text_HasNul(text, length))
    return Json_Fail(json, JSON_ERROR_STRING, "Member name holds a NUL character [@ %d:%d]",
                     json->line, json->column);
  if (json->root != nullptr) {
    Dictionary *level = Json_Level(json, depth);
    int32_t key_length = length;
    if (key_length > 0 && level->hash_prefix &&
        (text[0] == '#' || text[0] == '.'))
      key_length--;
    if (key_length > DICTIONARY_MAX_KEY_LENGTH)
      return Json_Fail(json, JSON_ERROR_STRING, "Member name too long for a key [%d bytes @ %d:%d]",
                       length, json->line, json->column);
  }
  // A name the fast path read whole stays where it is until the value is
  // added with it (a key is copied into its item anyway).
  if (plain != nullptr) {
    json->name_texts[depth - 1] = text;
    json->names_borrowed |= LevelBit(depth - 1);
  } else {
    char *name = Json_Name(json, depth - 1);
    std::memcpy(name, text, static_cast<size_t>(length));
    name[length] = '\0';
    json->name_texts[depth - 1] = name;
    json->names_borrowed &= ~LevelBit(depth - 1);
  }
  json->name_lengths[depth - 1] = length;
  json->key_flags |= LevelBit(depth - 1);
  return true;
}

// Replaces what is not UTF-8 in a string's raw bytes with U+FFFD, so that
// every text in the tree prints and reads back the same. Out of line, as the
// number forms below: the value's end, run per node, keeps a small frame.
[[gnu::noinline, gnu::cold]] bool Json_ReplaceInvalid(JSON *json) {
  const uint8_t *s = reinterpret_cast<const uint8_t *>(Scratch_Text(json));
  int32_t length = json->scratch.length;
  std::string clean;
  clean.reserve(static_cast<size_t>(length) + 16);
  int32_t i = 0;
  while (i < length) {
    uint32_t code_point = 0;
    int32_t n = String_DecodeUtf8(s + i, length - i, &code_point);
    if (n > 0) {
      clean.append(reinterpret_cast<const char *>(s + i), static_cast<size_t>(n));
      i += n;
    } else {
      clean.append(kReplacement, 3);
      i -= n;
    }
  }
  if (clean.size() > static_cast<size_t>(kMaxValueLength)) return false;
  Scratch_Clear(json);
  return Scratch_Append(json, clean.data(), static_cast<int32_t>(clean.size()));
}

inline bool Json_CleanText(JSON *json) {
  const uint8_t *s = reinterpret_cast<const uint8_t *>(Scratch_Text(json));
  return Utf8_IsValid(s, json->scratch.length) || Json_ReplaceInvalid(json);
}

// The reader's lenient number forms (+1, .5, -.5, 00) stored as the JSON
// number they denote (1, 0.5, -0.5, 0): the same value, in the form the
// writer prints, so that the tree reads back the same. Only signs and
// leading zeros change; the digits stay as written.
[[gnu::noinline, gnu::cold]] void Json_RewriteNumber(JSON *json) {
  const char *text = Scratch_Text(json);
  int32_t length = json->scratch.length;
  std::string out;
  int32_t i = 0;
  if (text[0] == '+') i++;
  else if (text[0] == '-') out += text[i++];
  int32_t digits = i;
  while (digits < length && text[digits] == '0') digits++;
  int32_t end = digits;
  while (end < length && text[end] >= '0' && text[end] <= '9') end++;
  if (end == digits) out += '0';
  out.append(text + digits, static_cast<size_t>(length - digits));
  Scratch_Clear(json);
  Scratch_Append(json, out.data(), static_cast<int32_t>(out.size()));
}

inline void Json_NormaliseNumber(JSON *json) {
  if (!IsJsonNumber(Scratch_Text(json), json->scratch.length)) Json_RewriteNumber(json);
}

// Ends the value at the current depth: after a scalar, and for a comma
// outside arrays. The text is the scratch buffer's, or plain when a fast
// path took it whole.
bool Json_EndValue(JSON *json, bool scalar, const PlainText *plain = nullptr) {
  int32_t depth = json->depth;
  int32_t type = json->types[depth];
  if (plain == nullptr && type == JSON_NODE_STRING && !Json_CleanText(json))
    return Json_Fail(json, JSON_ERROR_STRING, "Value too long [@ %d:%d]", json->line, json->column);
  bool in_object = depth > 0 && json->types[depth - 1] == JSON_NODE_OBJECT;
  bool reported = false;
  if (in_object && (json->key_flags & LevelBit(depth - 1)) == 0) {
    if (!Json_TakeName(json, type, plain)) return false;
  } else {
    // One call of the node's report, inlined here: the path every value of
    // a document takes.
    int32_t node_type = type;
    const char *text;
    int32_t length;
    if (type == JSON_NODE_VALUE) {
      // A member name that a comma follows without a value: a Null member,
      // as the writer prints it, so that the tree reads back the same.
      node_type = JSON_NODE_NULL;
      text = "null";
      length = 4;
    } else if (plain != nullptr) {
      text = plain->text;
      length = plain->length;
    } else {
      // A number used as a member name above stays as written: it is a key.
      if (type == JSON_NODE_NUMBER) Json_NormaliseNumber(json);
      text = Scratch_Text(json);
      length = json->scratch.length;
    }
    if (!Json_Report(json, node_type, text, length)) return false;
    if (in_object) Json_ClearName(json, depth - 1);
    reported = true;
  }
  json->types[depth] = JSON_NODE_VALUE;
  Scratch_Clear(json);
  // A member name is no value of its own: the value after it needs no comma.
  if (scalar && reported) json->value_done = true;
  return true;
}

// ---- Per-state handlers ---------------------------------------------------------

inline bool Json_ExpectsName(JSON *json) {
  int32_t depth = json->depth;
  return depth > 0 && json->types[depth - 1] == JSON_NODE_OBJECT &&
         (json->key_flags & LevelBit(depth - 1)) == 0;
}

// The structural bytes, each one step; the reader's loop calls them
// directly for the bytes its table sorts.
Step Json_Open(JSON *json, uint8_t c) {
  Json_CommaCheckOpen(json, c);
  // Where an object expects a member name, a container would be a member
  // without one.
  if (Json_ExpectsName(json)) {
    Json_FailCharacter(json, c);
    return kStepFailed;
  }
  if (!Json_BeginContainer(json, c == '{' ? JSON_NODE_OBJECT : JSON_NODE_ARRAY, c))
    return kStepFailed;
  return kStepConsumed;
}

Step Json_Close(JSON *json, uint8_t c) {
  Json_CommaCheckClose(json);
  if (!Json_CloseContainer(json, c)) return kStepFailed;
  return kStepClosed;
}

Step Json_Comma(JSON *json, uint8_t c) {
  // The root holds one value: a comma before it would add another.
  int32_t depth = json->depth;
  if (depth == 0) {
    Json_FailCharacter(json, c);
    return kStepFailed;
  }
  json->comma_seen = true;
  json->value_done = false;
  if (json->types[depth - 1] == JSON_NODE_ARRAY) return kStepConsumed;
  // After a member that was added, no name and no text wait: the value end
  // would only clear what is clear already.
  if (json->types[depth] == JSON_NODE_VALUE && json->scratch.length == 0 &&
      (json->key_flags & LevelBit(depth - 1)) == 0)
    return kStepConsumed;
  return Json_EndValue(json, false) ? kStepConsumed : kStepFailed;
}

Step Json_Dispatch(JSON *json, uint8_t c) {
  switch (c) {
    case '"':
      Json_CommaCheckOpen(json, c);
      Json_BeginScalar(json, JSON_NODE_STRING);
      return kStepConsumed;
    case '+': case '-': case '.':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      Json_CommaCheckOpen(json, c);
      Json_BeginScalar(json, JSON_NODE_NUMBER);
      return kStepHandBack;
    case 't': case 'f':
      Json_CommaCheckOpen(json, c);
      Json_BeginScalar(json, JSON_NODE_BOOLEAN);
      return kStepHandBack;
    case 'n':
      Json_CommaCheckOpen(json, c);
      Json_BeginScalar(json, JSON_NODE_NULL);
      return kStepHandBack;
    case '{': case '[': return Json_Open(json, c);
    case '}': case ']': return Json_Close(json, c);
    case ',': return Json_Comma(json, c);
    case ':': case '\0':
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return kStepConsumed;
    default:
      Json_FailCharacter(json, c);
      return kStepFailed;
  }
}

inline int32_t HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Json_AppendCodePoint(JSON *json, uint32_t code_point) {
  char encoded[8];
  int32_t written = 0;
  StringW_EncodeUtf8Char(code_point, encoded, sizeof(encoded), &written);
  return Scratch_Append(json, encoded, written);
}

// A high surrogate that no low one followed is no character: U+FFFD.
bool Json_FlushSurrogate(JSON *json) {
  if (json->pending_high == 0) return true;
  json->pending_high = 0;
  return Scratch_Append(json, kReplacement, 3);
}

// The text of a value outgrew what a Dictionary text can hold.
Step Json_StringFail(JSON *json) {
  Json_Fail(json, JSON_ERROR_STRING, "Value too long [@ %d:%d]", json->line, json->column);
  return kStepFailed;
}

Step Json_String(JSON *json, uint8_t c) {
  if (json->value_state == kStrPlain) {
    if (c == '\\') {
      json->value_state = kStrEscape;
      return kStepConsumed;
    }
    if (!Json_FlushSurrogate(json)) return Json_StringFail(json);
    if (c == '"') return kStepScalarConsumed;
    return Scratch_Add(json, static_cast<char>(c)) ? kStepConsumed : Json_StringFail(json);
  }
  if (json->value_state == kStrEscape) {
    char out = 0;
    switch (c) {
      case '"': case '/': case '\\': out = static_cast<char>(c); break;
      case 'b': out = '\b'; break;
      case 'f': out = '\f'; break;
      case 'n': out = '\n'; break;
      case 'r': out = '\r'; break;
      case 't': out = '\t'; break;
      case 'u':
        std::memset(json->unicode_hex, 0, sizeof(json->unicode_hex));
        json->unicode_count = 0;
        json->value_state = kStrUnicode;
        return kStepConsumed;
      default:
        Json_Fail(json, JSON_ERROR_STRING, "Unexpected escape character in string [%c @ %d:%d]", c,
                  json->line, json->column);
        return kStepFailed;
    }
    json->value_state = kStrPlain;
    if (!Json_FlushSurrogate(json)) return Json_StringFail(json);
    return Scratch_Add(json, out) ? kStepConsumed : Json_StringFail(json);
  }
  json->unicode_hex[json->unicode_count++] = static_cast<char>(c);
  if (json->unicode_count < 4) return kStepConsumed;
  uint32_t unit = 0;
  for (int32_t i = 0; i < 4; i++) {
    int32_t digit = HexValue(static_cast<uint8_t>(json->unicode_hex[i]));
    if (digit < 0) {
      Json_Fail(json, JSON_ERROR_STRING, "Unexpected unicode hex characters [%.4s @ %d:%d]",
                json->unicode_hex, json->line, json->column);
      return kStepFailed;
    }
    unit = (unit << 4) | static_cast<uint32_t>(digit);
  }
  json->value_state = kStrPlain;
  // A high surrogate followed by a low one is one character above U+FFFF,
  // stored as its 4-byte UTF-8. A lone surrogate is no character and would
  // be no UTF-8 either: it becomes U+FFFD.
  if (json->pending_high != 0 && unit >= 0xDC00 && unit <= 0xDFFF) {
    unit = 0x10000 + ((json->pending_high - 0xD800) << 10) + (unit - 0xDC00);
    json->pending_high = 0;
  } else {
    if (!Json_FlushSurrogate(json)) return Json_StringFail(json);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      json->pending_high = unit;
      return kStepConsumed;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) unit = 0xFFFD;
  }
  return Json_AppendCodePoint(json, unit) ? kStepConsumed : Json_StringFail(json);
}

Step Json_Number(JSON *json, uint8_t c) {
  int32_t state = json->value_state;
  int32_t next = -1;
  switch (c) {
    case '0':
      if (state == kNumStart || state == kNumMinus) next = kNumZero;
      // A zero is a digit of an exponent too, so 1e0 is a number.
      else if (state == kNumNeedDigit || state == kNumExponent) next = kNumDigits;
      else next = state; // after a leading zero or among digits
      break;
    case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      if (state != kNumZero) next = kNumDigits;
      break;
    case '.':
      // A point belongs to the digits before an exponent: 1e.5 and 1e5.5 are
      // no numbers.
      if ((json->number_flags & (kNumberPoint | kNumberExponent)) == 0 && state != kNumNeedDigit) {
        next = kNumNeedDigit;
        json->number_flags |= kNumberPoint;
      }
      break;
    case '-':
      if (state == kNumStart) next = kNumMinus;
      else if (state == kNumExponent) next = kNumNeedDigit;
      break;
    case '+':
      if (state == kNumStart || state == kNumExponent) next = kNumNeedDigit;
      break;
    case 'e': case 'E':
      if ((json->number_flags & kNumberExponent) == 0 &&
          (state == kNumZero || state == kNumDigits)) {
        next = kNumExponent;
        json->number_flags |= kNumberExponent;
      }
      break;
    default:
      // A number ends only after a digit: a lone minus is no number.
      if (state == kNumZero || state == kNumDigits) return kStepScalarHandBack;
      break;
  }
  if (next < 0) {
    Json_Fail(json, JSON_ERROR_INTEGER, "Unexpected character parsing integer [%c @ %d:%d]", c,
              json->line, json->column);
    return kStepFailed;
  }
  json->value_state = next;
  return Scratch_Add(json, static_cast<char>(c)) ? kStepConsumed : Json_StringFail(json);
}

bool Json_ScratchIs(JSON *json, const char *word, int32_t length) {
  return json->scratch.length == length && std::memcmp(json->scratch.data, word, length) == 0;
}

Step Json_Boolean(JSON *json, uint8_t c) {
  if (Json_ScratchIs(json, "true", 4)) return kStepScalarHandBack;
  if (json->scratch.length == 5) {
    if (Json_ScratchIs(json, "false", 5)) return kStepScalarHandBack;
    Json_Fail(json, JSON_ERROR_BOOLEAN, "Unexpected characters parsing boolean [%.5s @ %d:%d]",
              Scratch_Text(json), json->line, json->column);
    return kStepFailed;
  }
  Scratch_Add(json, static_cast<char>(c));
  return kStepConsumed;
}

Step Json_Null(JSON *json, uint8_t c) {
  if (json->scratch.length == 4) {
    if (Json_ScratchIs(json, "null", 4)) return kStepScalarHandBack;
    Json_Fail(json, JSON_ERROR_NULL, "Unexpected characters parsing null [%.3s @ %d:%d]",
              Scratch_Text(json), json->line, json->column);
    return kStepFailed;
  }
  Scratch_Add(json, static_cast<char>(c));
  return kStepConsumed;
}

inline void Json_Advance(JSON *json, uint8_t c) {
  json->stream_position++;
  if (c == '\n') {
    json->line++;
    json->column = 0;
  } else {
    json->column++;
  }
}

// The length of the run of plain string characters at data: up to a quote,
// a backslash or a line feed, eight bytes at a time while none of them stops
// the run. With unusual, also tells whether the run holds a byte above 0x7F
// or a NUL (non-zero then): a run without either needs no UTF-8 or NUL check.
inline int32_t Json_PlainRun(const uint8_t *data, int32_t length, uint32_t *unusual = nullptr) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  int32_t n = 0;
  uint64_t odd = 0;
#if defined(__SSE2__)
  // Sixteen bytes per step where the vector unit is there: hashes, paths and
  // other long texts are most of a document's bytes.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  __m128i odd_bytes = zero; // the high bit of each lane: a byte above 0x7F or a NUL
  while (n + 16 <= length) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + n));
    __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote),
                                              _mm_cmpeq_epi8(bytes, backslash)),
                                 _mm_cmpeq_epi8(bytes, line_feed));
    __m128i odd_here = _mm_or_si128(bytes, _mm_cmpeq_epi8(bytes, zero));
    uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(stops));
    if (mask != 0) {
      int32_t at = __builtin_ctz(mask);
      if (unusual != nullptr)
        *unusual = static_cast<uint32_t>(_mm_movemask_epi8(odd_bytes)) |
                   (static_cast<uint32_t>(_mm_movemask_epi8(odd_here)) & ((1u << at) - 1));
      return n + at;
    }
    odd_bytes = _mm_or_si128(odd_bytes, odd_here);
    n += 16;
  }
  odd = static_cast<uint64_t>(_mm_movemask_epi8(odd_bytes));
#endif
  while (n + 8 <= length) {
    uint64_t word = 0;
    std::memcpy(&word, data + n, sizeof(word));
    uint64_t stops = HasByte(word, '"') | HasByte(word, '\\') | HasByte(word, '\n');
    uint64_t odd_here = (word | ((word - kOnes) & ~word)) & kHighs;
    if (stops != 0) {
      int32_t at = __builtin_ctzll(stops) / 8;
      if (unusual != nullptr)
        *unusual = static_cast<uint32_t>(odd != 0) |
                   static_cast<uint32_t>((odd_here & ((1ull << (8 * at)) - 1)) != 0);
      return n + at;
    }
    odd |= odd_here;
    n += 8;
  }
  while (n < length && !kStringStop[data[n]]) {
    odd |= data[n] >= 0x80 || data[n] == 0;
    n++;
  }
  if (unusual != nullptr) *unusual = static_cast<uint32_t>(odd != 0);
  return n;
}

// The length of the run of ASCII digits at data: eight bytes at a time while
// all of them are digits.
inline int32_t Json_DigitRun(const uint8_t *data, int32_t length) {
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  int32_t n = 0;
  while (n + 8 <= length) {
    uint64_t word = 0;
    std::memcpy(&word, data + n, sizeof(word));
    // A byte's high bit ends up set when it is below '0' (the subtraction
    // borrows or the byte had it) or above '9' (adding 0x46 carries into it).
    uint64_t outside = ((word - 0x3030303030303030ull) | (word + 0x4646464646464646ull) | word) & kHighs;
    if (outside != 0) return n + __builtin_ctzll(outside) / 8;
    n += 8;
  }
  while (n < length && data[n] >= '0' && data[n] <= '9') n++;
  return n;
}

// The length of the run at data that the current state takes whole, without
// a step per byte: plain string characters, or digits among digits.
int32_t Json_RunLength(JSON *json, const uint8_t *data, int32_t length) {
  int32_t state = json->types[json->depth];
  int32_t n = 0;
  if (state == JSON_NODE_STRING && json->value_state == kStrPlain) {
    n = Json_PlainRun(data, length);
  } else if (state == JSON_NODE_NUMBER && json->value_state == kNumDigits) {
    n = Json_DigitRun(data, length);
  }
  return n;
}

bool Json_TakeRun(JSON *json, const uint8_t *data, int32_t length) {
  if (!Json_FlushSurrogate(json) || !Scratch_Append(json, data, length)) {
    Json_StringFail(json);
    return false;
  }
  json->stream_position += length;
  json->column += length;
  return true;
}

Step Json_Step(JSON *json, uint8_t c) {
  switch (json->types[json->depth]) {
    case JSON_NODE_VALUE: return Json_Dispatch(json, c);
    case JSON_NODE_STRING: return Json_String(json, c);
    case JSON_NODE_NUMBER: return Json_Number(json, c);
    case JSON_NODE_BOOLEAN: return Json_Boolean(json, c);
    case JSON_NODE_NULL: return Json_Null(json, c);
    default:
      Json_FailCharacter(json, c);
      return kStepFailed;
  }
}

// True when a scalar taken whole may go to the tree straight from the input:
// the trace and the node callback get NUL-terminated texts from the scratch
// buffer, and a text too long for it fails there as it always did.
inline bool Json_TakesPlain(JSON *json, int32_t length) {
  return json->callback_fn == nullptr && !json->trace && length <= kMaxValueLength;
}

// What a byte does where a value is expected: one table look-up sorts it,
// instead of a test per kind before the general step. The rest go to the
// general step.
enum : uint8_t {
  kValueOther = 0,
  kValueSkip,   // white space, or the colon after a member name
  kValueQuote,  // a string starts
  kValueScalar, // a number, true, false or null may start
  kValueComma,
  kValueClose,  // } or ]
  kValueOpen,   // { or [
};
constexpr struct ValueBytes {
  uint8_t kind[256];
  constexpr ValueBytes() : kind() {
    for (uint8_t c : {' ', '\t', '\n', '\v', '\f', '\r', ':'}) kind[c] = kValueSkip;
    kind[static_cast<uint8_t>('"')] = kValueQuote;
    for (int c = '0'; c <= '9'; c++) kind[c] = kValueScalar;
    for (uint8_t c : {'-', 't', 'f', 'n'}) kind[c] = kValueScalar;
    kind[static_cast<uint8_t>(',')] = kValueComma;
    kind[static_cast<uint8_t>('}')] = kValueClose;
    kind[static_cast<uint8_t>(']')] = kValueClose;
    kind[static_cast<uint8_t>('{')] = kValueOpen;
    kind[static_cast<uint8_t>('[')] = kValueOpen;
  }
  constexpr uint8_t operator[](uint8_t c) const { return kind[c]; }
} kValueBytes;

// True for a byte that ends a scalar where the byte-wise steps would end it
// and go on with that byte.
inline bool Json_EndsScalar(uint8_t c) {
  return c == ',' || c == '}' || c == ']' || IsWhiteSpace(c);
}

// The length of the number in the JSON grammar that starts at data, read
// in one pass with its digit runs taken eight bytes at a time; 0 where the
// grammar fails within the piece (a sign, point or exponent without a digit
// after it, or no digit at all). A byte that ends the number can be no part
// of it, so a number the grammar takes up to such a byte is the one that
// IsJsonNumber accepts between the two.
int32_t Json_NumberRun(const uint8_t *data, int32_t length) {
  int32_t i = 0;
  if (data[0] == '-') i++;
  if (i >= length) return 0;
  if (data[i] == '0') i++;
  else if (data[i] >= '1' && data[i] <= '9') i += 1 + Json_DigitRun(data + i + 1, length - i - 1);
  else return 0;
  if (i < length && data[i] == '.') {
    int32_t digits = Json_DigitRun(data + i + 1, length - i - 1);
    if (digits == 0) return 0;
    i += 1 + digits;
  }
  if (i < length && (data[i] == 'e' || data[i] == 'E')) {
    i++;
    if (i < length && (data[i] == '+' || data[i] == '-')) i++;
    int32_t digits = Json_DigitRun(data + i, length - i);
    if (digits == 0) return 0;
    i += digits;
  }
  return i;
}

// The length of the scalar at data when the byte-wise steps would take the
// same bytes to the same node: true, false or null, or a number in the JSON
// grammar (which the reader keeps as written), with a byte that ends it in
// the piece. 0 when the steps must decide; *type gets the node type.
int32_t Json_WholeScalar(const uint8_t *data, int32_t length, int32_t *type) {
  const char *text = reinterpret_cast<const char *>(data);
  auto word = [&](const char *w, int32_t n, int32_t t) {
    if (length <= n || std::memcmp(text, w, static_cast<size_t>(n)) != 0 ||
        !Json_EndsScalar(data[n]))
      return 0;
    *type = t;
    return n;
  };
  switch (data[0]) {
    case 't': return word("true", 4, JSON_NODE_BOOLEAN);
    case 'f': return word("false", 5, JSON_NODE_BOOLEAN);
    case 'n': return word("null", 4, JSON_NODE_NULL);
    default: break;
  }
  int32_t n = Json_NumberRun(data, length);
  if (n == 0 || n >= length || !Json_EndsScalar(data[n])) return 0;
  *type = JSON_NODE_NUMBER;
  return n;
}

// Feeds bytes to the state machine; *used receives the bytes taken (a byte
// that completes the document by being handed back is not taken).
FeedResult Json_Feed(JSON *json, const uint8_t *data, int32_t length, int32_t *used) {
  int32_t i = 0;
  FeedResult result = kFeedMore;
  if (json->error_code != 0) result = kFeedFailed;
  else if (json->complete) result = kFeedDone;
  while (result == kFeedMore && i < length) {
    uint8_t c = data[i];
    int32_t state = json->types[json->depth];
    uint8_t kind = state == JSON_NODE_VALUE ? kValueBytes[c] : uint8_t{kValueOther};
    // A colon moves the position only, as white space does: the name before
    // it was taken when its string ended.
    if (kind == kValueSkip) {
      Json_Advance(json, c);
      i++;
      continue;
    }
    if (kind == kValueQuote) {
      // A string that closes in this piece without an escape or a line feed
      // is taken whole: the same steps as byte by byte, in one go.
      uint32_t unusual = 0;
      int32_t run = Json_PlainRun(data + i + 1, length - i - 1, &unusual);
      if (i + 1 + run < length && data[i + 1 + run] == '"') {
        Json_CommaCheckOpen(json, c);
        Json_BeginScalar(json, JSON_NODE_STRING);
        PlainText plain{reinterpret_cast<const char *>(data + i + 1), run};
        bool direct = unusual == 0 && json->pending_high == 0 && Json_TakesPlain(json, run);
        if (!direct &&
            (!Json_FlushSurrogate(json) || (run > 0 && !Scratch_Append(json, data + i + 1, run)))) {
          Json_StringFail(json);
          result = kFeedFailed;
          break;
        }
        json->stream_position += run + 2;
        json->column += run + 2;
        i += run + 2;
        if (!Json_EndValue(json, true, direct ? &plain : nullptr)) result = kFeedFailed;
        else if (json->depth == 0) result = kFeedDone;
        continue;
      }
    } else if (kind == kValueScalar) {
      // A number, true, false or null that a byte ending it follows within
      // this piece, written as JSON writes it (no form the reader would
      // normalise): taken whole; the byte after it is dispatched as usual.
      int32_t type = JSON_NODE_NUMBER;
      int32_t run = Json_WholeScalar(data + i, length - i, &type);
      if (run > 0) {
        Json_CommaCheckOpen(json, c);
        Json_BeginScalar(json, type);
        if (type == JSON_NODE_NUMBER) json->value_state = kNumDigits;
        PlainText plain{reinterpret_cast<const char *>(data + i), run};
        bool direct = Json_TakesPlain(json, run);
        if (!direct && !Scratch_Append(json, data + i, run)) {
          Json_StringFail(json);
          result = kFeedFailed;
          break;
        }
        json->stream_position += run;
        json->column += run;
        i += run;
        if (!Json_EndValue(json, true, direct ? &plain : nullptr)) result = kFeedFailed;
        else if (json->depth == 0) result = kFeedDone;
        continue;
      }
    } else if (state == JSON_NODE_STRING || state == JSON_NODE_NUMBER) {
      int32_t run = Json_RunLength(json, data + i, length - i);
      if (run > 0) {
        if (!Json_TakeRun(json, data + i, run)) result = kFeedFailed;
        i += run;
        continue;
      }
    }
    Step step;
    if (kind == kValueComma) step = Json_Comma(json, c);
    else if (kind == kValueClose) step = Json_Close(json, c);
    else if (kind == kValueOpen) step = Json_Open(json, c);
    else step = Json_Step(json, c);
    if (step == kStepConsumed || step == kStepScalarConsumed || step == kStepClosed) {
      Json_Advance(json, c);
      i++;
    }
    if (step == kStepScalarConsumed || step == kStepScalarHandBack) {
      if (!Json_EndValue(json, true)) result = kFeedFailed;
      else if (json->depth == 0) result = kFeedDone;
    } else if (step == kStepClosed && json->depth == 0) {
      result = kFeedDone;
    } else if (step == kStepFailed) {
      result = kFeedFailed;
    }
  }
  if (json->names_borrowed != 0) Json_KeepBorrowedNames(json);
  if (result == kFeedDone) json->complete = true;
  if (result == kFeedMore && json->error_code != 0) result = kFeedFailed;
  *used = i;
  return result;
}

// The end of the input: a pending top-level scalar is finished as if a
// separator followed it; input that ends inside a string or an open container
// fails, so that a cut document never passes for a whole one.
bool Json_Finish(JSON *json) {
  if (json->error_code != 0) return false;
  if (json->complete || !json->started) return true;
  if (json->depth == 0) {
    bool ends = false;
    int32_t code = JSON_ERROR_UNKNOWN_LENGTH;
    switch (json->types[0]) {
      case JSON_NODE_NUMBER:
        ends = json->value_state == kNumZero || json->value_state == kNumDigits;
        code = JSON_ERROR_INTEGER;
        break;
      case JSON_NODE_BOOLEAN:
        ends = Json_ScratchIs(json, "true", 4) || Json_ScratchIs(json, "false", 5);
        code = JSON_ERROR_BOOLEAN;
        break;
      case JSON_NODE_NULL:
        ends = Json_ScratchIs(json, "null", 4);
        code = JSON_ERROR_NULL;
        break;
      case JSON_NODE_VALUE:
        return true;
      default:
        break;
    }
    if (ends) {
      if (!Json_EndValue(json, true)) return false;
      json->complete = true;
      return true;
    }
    return Json_Fail(json, code, "Unexpected end of input [%s @ %d:%d]", Scratch_Text(json),
                     json->line, json->column);
  }
  return Json_Fail(json, JSON_ERROR_UNKNOWN_LENGTH, "Unexpected end of input [@ %d:%d]",
                   json->line, json->column);
}

// The mark at the start of a block: 3 for UTF-8, -1 for a UTF-16 mark, else 0.
int32_t Json_MarkLength(const uint8_t *data, int32_t length) {
  if (length >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) return 3;
  if (length >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF)))
    return -1;
  return 0;
}

bool Json_FailMark(JSON *json) {
  return Json_Fail(json, JSON_ERROR_FIELD_TYPE, "Unsupported byte order mark");
}

bool Json_FailEmpty(JSON *json) {
  return Json_Fail(json, JSON_ERROR_ZERO_LENGTH, "Nothing to read");
}

// The end of a whole-document read over a stream.
bool Json_EndStreamRead(JSON *json, Stream *stream) {
  if (json->error_code == 0 && !Stream_HasError(stream) && Json_Finish(json)) return true;
  if (json->error_code != 0 && !Stream_HasError(stream))
    Stream_SetLastError(stream, json->error_code);
  return false;
}

bool Json_FailTooLarge(JSON *json, int64_t size) {
  return Json_Fail(json, JSON_ERROR_TOO_LARGE, "Document too large (%lld bytes, at most %d)",
                   static_cast<long long>(size), static_cast<int>(JSON_DOCUMENT_SIZE_LIMIT));
}

// Whole-document read in 4096-byte reads. The bytes of the last read that
// follow the document are dropped, as a read buffer in front of the stream
// would hold them. A document for a tree is held to the size limit: by its
// size up front, and by its bytes as they come.
bool Json_ReadChunked(JSON *json, Stream *stream) {
  Json_Reset(json);
  int64_t size = 0;
  Stream_GetSize(stream, &size);
  if (size == 0) {
    Json_FailEmpty(json);
    Stream_SetLastError(stream, json->error_code);
    return false;
  }
  bool bounded = json->root != nullptr;
  if (bounded && size > JSON_DOCUMENT_SIZE_LIMIT) {
    Json_FailTooLarge(json, size);
    Stream_SetLastError(stream, json->error_code);
    return false;
  }
  std::vector<uint8_t> buffer(kChunkSize);
  bool first = true;
  int64_t total = 0;
  for (;;) {
    int32_t got = 0;
    bool more = Stream_Read(stream, buffer.data(), kChunkSize, &got);
    if (first) {
      // A mark is looked for in the first three bytes, however they arrive.
      while (more && got < 3) {
        int32_t extra = 0;
        more = Stream_Read(stream, buffer.data() + got, kChunkSize - got, &extra);
        got += extra;
      }
    }
    if (got <= 0) break;
    total += got;
    if (bounded && total > JSON_DOCUMENT_SIZE_LIMIT) {
      Json_FailTooLarge(json, total);
      break;
    }
    int32_t offset = 0;
    if (first) {
      first = false;
      offset = Json_MarkLength(buffer.data(), got);
      if (offset < 0) {
        Json_FailMark(json);
        break;
      }
    }
    int32_t used = 0;
    if (Json_Feed(json, buffer.data() + offset, got - offset, &used) != kFeedMore) break;
    if (!more) break;
  }
  return Json_EndStreamRead(json, stream);
}

} // namespace

// ---- Object -----------------------------------------------------------------------

static void Json_Destroy(void *json_address) {
  KVT_CHECK_POINTER(json_address);
  JSON **address = static_cast<JSON **>(json_address);
  JSON *self = *address;
  KVT_CHECK_POINTER(self);
  for (char *&name : self->names) {
    if (name != nullptr) KVT_FREE(name);
    name = nullptr;
  }
  if (self->scratch.data != nullptr) KVT_FREE(self->scratch.data);
  if (self->path != nullptr) KVT_FREE(self->path);
  KVT_FREE(self);
  *address = nullptr;
}

JSON *Json_Create() {
  JSON *self = KVT_CLASS_CREATE(JSON, JSON_CLASS_ID, Json_Destroy);
  Json_InitInfo(self);
  self->compact = true;
  self->dot_prefix = true;
  self->indent_width = JSON_INDENT_WIDTH;
  for (int32_t &index : self->indices) index = -1;
  return self;
}

bool Json_Release(JSON **json) { return KVT_RELEASE_CLASS(json, JSON_CLASS_ID); }

bool Json_SetDictionary(JSON *json, Dictionary *dict) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  json->root = dict;
  return true;
}

Dictionary *Json_GetDictionary(JSON *json) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  return json->root;
}

bool Json_SetCompact(JSON *json, bool on) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  json->compact = on;
  return true;
}

bool Json_SetWriteDotPrefix(JSON *json, bool on) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  json->dot_prefix = on;
  return true;
}

bool Json_SetNodeCallback(JSON *json, void *user, JsonNodeCallback fn) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  json->callback_fn = fn;
  json->callback_user = user;
  return Callback_Set(&json->node_callback, false, user, reinterpret_cast<void *>(fn));
}

int32_t Json_GetError(JSON *json) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  return json->error_code;
}

bool Json_SetError(JSON *json, int32_t code) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  json->error_code = code;
  return true;
}

const char *Json_GetErrorName(int32_t code) {
  if (code < 0 || code >= static_cast<int32_t>(sizeof(kErrorNames) / sizeof(kErrorNames[0])))
    return kErrorNames[0];
  return kErrorNames[code];
}

bool Json_GetPosition(JSON *json, int32_t *line, int32_t *column, int64_t *stream_position) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  if (line != nullptr) *line = json->line;
  if (column != nullptr) *column = json->column;
  if (stream_position != nullptr) *stream_position = json->stream_position;
  return true;
}

bool Json_Reset(JSON *json) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  for (int32_t level = 0; level < JSON_MAX_LEVELS; level++) {
    json->types[level] = JSON_NODE_VALUE;
    json->containers[level] = nullptr;
    json->indices[level] = -1;
    Json_ClearName(json, level);
  }
  json->key_flags = 0;
  json->depth = 0;
  json->error_code = 0;
  json->stream_position = 0;
  json->line = 0;
  json->column = 0;
  json->value_done = false;
  json->comma_seen = false;
  json->value_state = 0;
  json->number_flags = 0;
  json->unicode_count = 0;
  json->pending_high = 0;
  json->started = false;
  json->complete = false;
  Scratch_Clear(json);
  json->trace = Class_InfoIsLogEnabled(&json->info, 9);
  if (json->root != nullptr) Dictionary_Clear(json->root);
  return true;
}

// ---- Reading ------------------------------------------------------------------------

bool Json_ReadStream(JSON *json, Stream *stream) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  KVT_CHECK_POINTER(stream);
  Json_Reset(json);
  int32_t encoding = 0;
  int32_t consumed = 0;
  Stream_ReadByteOrderMark(stream, &encoding, &consumed);
  if (encoding == STREAM_ENCODING_UTF16LE || encoding == STREAM_ENCODING_UTF16BE) {
    Json_FailMark(json);
    Stream_SetLastError(stream, json->error_code);
    return false;
  }
  while (Json_ReadStreamPart(json, stream, &consumed)) {
  }
  return Json_EndStreamRead(json, stream);
}

bool Json_ReadStreamBuffered(JSON *json, Stream *stream) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  KVT_CHECK_POINTER(stream);
  return Json_ReadChunked(json, stream);
}

bool Json_ReadFile(JSON *json, const char *path) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  KVT_CHECK_POINTER(path);
  File *file = File_Create();
  if (!File_Open(file, path, FILE_MODE_READ | FILE_MODE_SHARED_READ)) {
    Json_LogError(json, "Unable to open file (%s)", path);
    File_Delete(&file);
    return false;
  }
  bool result = Json_ReadChunked(json, File_GetStream(file));
  File_Close(file);
  File_Delete(&file);
  return result;
}

bool Json_ReadBuffer(JSON *json, const void *data, int32_t length) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  Json_Reset(json);
  if (length <= 0) return Json_FailEmpty(json);
  KVT_CHECK_POINTER(data);
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  int32_t offset = Json_MarkLength(bytes, length);
  if (offset < 0) return Json_FailMark(json);
  int32_t used = 0;
  Json_Feed(json, bytes + offset, length - offset, &used);
  return Json_Finish(json);
}

bool Json_ReadString(JSON *json, const char *text) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  KVT_CHECK_POINTER(text);
  size_t length = std::strlen(text);
  if (length >= static_cast<size_t>(INT32_MAX)) {
    Json_Reset(json);
    return Json_Fail(json, JSON_ERROR_UNKNOWN_LENGTH, "Text too long to read");
  }
  bool result = Json_ReadBuffer(json, text, static_cast<int32_t>(length) + 1);
  return result || json->error_code == 0;
}

bool Json_ReadFormat(JSON *json, const char *format, va_list args) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  KVT_CHECK_POINTER(format);
  va_list measure;
  va_copy(measure, args);
  int32_t length = String_FormattedLengthV(format, measure);
  va_end(measure);
  if (length < 0 || length >= INT32_MAX - 1) {
    Json_Reset(json);
    return Json_Fail(json, JSON_ERROR_UNKNOWN_LENGTH, "Text too long to read");
  }
  char *text = static_cast<char *>(KVT_ALLOC(static_cast<int64_t>(length) + 1, 0));
  va_list copy;
  va_copy(copy, args);
  String_FormatV(text, length + 1, format, copy);
  va_end(copy);
  bool result = Json_ReadBuffer(json, text, length + 1) || json->error_code == 0;
  KVT_FREE(text);
  return result;
}

bool Json_ReadStreamPart(JSON *json, Stream *stream, int32_t *consumed) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(consumed);
  *consumed = 0;
  if (json->error_code != 0 || json->complete) return false;
  int64_t size = 0;
  Stream_GetSize(stream, &size);
  if (size == 0) return Json_FailEmpty(json);
  bool peek = Stream_SupportsPeek(stream);
  uint8_t buffer[kChunkSize];
  while (*consumed < size) {
    int32_t used = 0;
    FeedResult result;
    if (peek) {
      // Look at a piece, then take from the stream only the bytes the
      // document used, so nothing after the document is read.
      int64_t remaining = size - *consumed;
      int32_t want = remaining < kChunkSize ? static_cast<int32_t>(remaining) : kChunkSize;
      int32_t got = 0;
      if (!Stream_Peek(stream, buffer, want, &got) || got <= 0) return false;
      result = Json_Feed(json, buffer, got, &used);
      if (used > 0) {
        int32_t taken = 0;
        Stream_Read(stream, buffer, used, &taken);
      }
    } else {
      uint8_t byte = 0;
      int32_t got = 0;
      if (!Stream_ReadByte(stream, &byte, &got) || got != 1) return false;
      result = Json_Feed(json, &byte, 1, &used);
    }
    if (static_cast<int64_t>(*consumed) + used > INT32_MAX) *consumed = INT32_MAX;
    else *consumed += used;
    if (result != kFeedMore) return false;
  }
  return true;
}

bool Json_ReadStreamEnd(JSON *json) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  return Json_Finish(json);
}

bool Json_ReadMark(JSON *json, const void *data, int32_t length, int32_t *skip) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  KVT_CHECK_POINTER(skip);
  *skip = 0;
  if (length <= 0) return true;
  KVT_CHECK_POINTER(data);
  int32_t mark = Json_MarkLength(static_cast<const uint8_t *>(data), length);
  if (mark < 0) return Json_FailMark(json);
  *skip = mark;
  return true;
}

// ---- Writing ------------------------------------------------------------------------

namespace {

// Where printed bytes go: a stream (through a 4096-byte buffer), a caller's
// block, or nowhere (counting only).
struct JsonSink {
  Stream *stream;
  char *block;
  int64_t capacity;
  int64_t total;   // bytes printed (for a block: bytes that fitted)
  bool failed;
  char buffer[JSON_WRITE_BUFFER_SIZE];
  int32_t used;
};

void Sink_Flush(JsonSink *sink) {
  if (sink->used == 0 || sink->failed) return;
  int32_t written = 0;
  if (!Stream_Write(sink->stream, sink->buffer, sink->used, &written) || written != sink->used)
    sink->failed = true;
  sink->used = 0;
}

void Sink_Put(JsonSink *sink, const char *data, int32_t length) {
  if (sink->failed || length <= 0) return;
  if (sink->stream != nullptr) {
    if (sink->used + length > JSON_WRITE_BUFFER_SIZE) Sink_Flush(sink);
    if (length >= JSON_WRITE_BUFFER_SIZE) {
      int32_t written = 0;
      if (!Stream_Write(sink->stream, data, length, &written) || written != length)
        sink->failed = true;
    } else {
      std::memcpy(sink->buffer + sink->used, data, static_cast<size_t>(length));
      sink->used += length;
    }
    sink->total += length;
    return;
  }
  if (sink->block != nullptr) {
    int64_t room = sink->capacity - sink->total;
    if (length > room) {
      if (room > 0) std::memcpy(sink->block + sink->total, data, static_cast<size_t>(room));
      sink->total += room > 0 ? room : 0;
      sink->failed = true;
      return;
    }
    std::memcpy(sink->block + sink->total, data, static_cast<size_t>(length));
  }
  sink->total += length;
}

inline void Sink_PutChar(JsonSink *sink, char c) { Sink_Put(sink, &c, 1); }

void Sink_PutSpaces(JsonSink *sink, int64_t count) {
  static const char kSpaces[] = "                                                                ";
  while (count > 0 && !sink->failed) {
    int32_t n = count > 64 ? 64 : static_cast<int32_t>(count);
    Sink_Put(sink, kSpaces, n);
    count -= n;
  }
}

const char kHexDigits[] = "0123456789ABCDEF";

void Sink_PutUnit(JsonSink *sink, uint32_t unit) {
  char out[6] = {'\\', 'u', kHexDigits[(unit >> 12) & 15], kHexDigits[(unit >> 8) & 15],
                 kHexDigits[(unit >> 4) & 15], kHexDigits[unit & 15]};
  Sink_Put(sink, out, 6);
}

// The text escaped for a JSON string literal: quote and backslash escaped,
// the five letter escapes, every other control byte as \u00XX, each
// multi-byte character as \uXXXX of its unit (a surrogate pair above
// U+FFFF), and each ill-formed part of the UTF-8 as \uFFFD: bytes that are
// no character are never written as the escape of another one. Other bytes
// as they are.
void Sink_PutEscaped(JsonSink *sink, const char *text, int32_t length) {
  const uint8_t *s = reinterpret_cast<const uint8_t *>(text);
  int32_t run = 0; // start of the run of bytes copied as they are
  int32_t i = 0;
  while (i < length) {
    uint8_t b = s[i];
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
      i++;
      continue;
    }
    Sink_Put(sink, text + run, i - run);
    if (b < 0x80) {
      char letter = 0;
      if (String_JsonEscapeLetter(b, &letter)) {
        char out[2] = {'\\', letter};
        Sink_Put(sink, out, 2);
      } else {
        Sink_PutUnit(sink, b);
      }
      i++;
    } else {
      uint32_t code_point = 0xFFFD;
      int32_t n = String_DecodeUtf8(s + i, length - i, &code_point);
      if (n < 0) {
        code_point = 0xFFFD;
        n = -n;
      }
      if (code_point > 0xFFFF) {
        uint32_t v = code_point - 0x10000;
        Sink_PutUnit(sink, 0xD800 + (v >> 10));
        Sink_PutUnit(sink, 0xDC00 + (v & 0x3FF));
      } else {
        Sink_PutUnit(sink, code_point);
      }
      i += n;
    }
    run = i;
  }
  Sink_Put(sink, text + run, i - run);
}

// A number's text as stored when it is a JSON number. Other texts (any text
// a caller put on a number item) are written as the value they denote, and as null when they denote no
// finite number, so that the output stays JSON.
void Sink_PutNumber(JsonSink *sink, const char *text, int32_t length) {
  if (text != nullptr && IsJsonNumber(text, length)) {
    Sink_Put(sink, text, length);
    return;
  }
  if (text != nullptr && length > 0) {
    const char *begin = text;
    const char *end = text + length;
    if (*begin == '+') begin++;
    double value = 0;
    auto parsed = std::from_chars(begin, end, value);
    if (parsed.ec == std::errc() && parsed.ptr == end && std::isfinite(value)) {
      char out[64];
      auto printed = std::to_chars(out, out + sizeof(out), value);
      if (printed.ec == std::errc() &&
          IsJsonNumber(out, static_cast<int32_t>(printed.ptr - out))) {
        Sink_Put(sink, out, static_cast<int32_t>(printed.ptr - out));
        return;
      }
    }
  }
  Sink_Put(sink, "null", 4);
}

enum LevelKind { kLevelRoot, kLevelList, kLevelDictionary };

struct WriteFrame {
  DictionaryItem *item; // the next item of the level to print
  int64_t depth;
  LevelKind kind;
};

LevelKind KindOfLevel(int32_t item_kind) {
  return item_kind == DICTIONARY_KIND_LIST ? kLevelList : kLevelDictionary;
}

// After an item: a comma when another follows, and the line break.
void Json_PutItemEnd(JSON *json, JsonSink *sink, DictionaryItem *item) {
  if (item->next != nullptr) Sink_PutChar(sink, ',');
  if (!json->compact) Sink_PutChar(sink, '\n');
}

void Json_PutKey(JSON *json, JsonSink *sink, DictionaryItem *item, const char *key,
                 int64_t depth) {
  if (!json->compact) Sink_PutSpaces(sink, depth * json->indent_width);
  Sink_PutChar(sink, '"');
  if (json->dot_prefix && (item->flags & DICTIONARY_FLAG_HASH) != 0) Sink_PutChar(sink, '.');
  Sink_PutEscaped(sink, key, static_cast<int32_t>(std::strlen(key)));
  Sink_Put(sink, json->compact ? "\":" : "\": ", json->compact ? 2 : 3);
}

// Prints the attached tree. Levels are walked with an explicit stack, so a
// deep tree costs memory, never stack. Inside a List no key is printed, and
// an unnamed item inside a Dictionary gets the empty name, so that every
// nested level prints as JSON.
bool Json_Print(JSON *json, JsonSink *sink) {
  Dictionary *root = json->root;
  if (root == nullptr || root->first == nullptr) return false;
  // A root of one unnamed item (a document the reader filled) prints as that
  // value. Any other root prints as one object of its items, so that the
  // output is always one JSON value that reads back.
  bool wrap = root->first->next != nullptr || root->first->key != nullptr;
  std::vector<WriteFrame> stack;
  if (wrap) {
    Sink_PutChar(sink, '{');
    if (!json->compact) Sink_PutChar(sink, '\n');
    stack.push_back({root->first, 1, kLevelDictionary});
  } else {
    stack.push_back({root->first, 0, kLevelRoot});
  }
  while (!stack.empty() && !sink->failed) {
    WriteFrame &frame = stack.back();
    DictionaryItem *item = frame.item;
    if (item == nullptr) {
      stack.pop_back();
      if (stack.empty()) break;
      WriteFrame &parent = stack.back();
      DictionaryItem *container = parent.item;
      if (!json->compact) Sink_PutSpaces(sink, parent.depth * json->indent_width);
      Sink_PutChar(sink, (container->flags & DICTIONARY_FLAG_KIND_MASK) == DICTIONARY_KIND_LIST
                             ? ']'
                             : '}');
      Json_PutItemEnd(json, sink, container);
      parent.item = container->next;
      continue;
    }
    int64_t depth = frame.depth;
    LevelKind level = frame.kind;
    if (level == kLevelList) {
      if (!json->compact) Sink_PutSpaces(sink, depth * json->indent_width);
    } else if (item->key != nullptr) {
      Json_PutKey(json, sink, item, item->key, depth);
    } else if (level == kLevelDictionary) {
      Json_PutKey(json, sink, item, "", depth);
    }
    int32_t kind = item->flags & DICTIONARY_FLAG_KIND_MASK;
    switch (kind) {
      case DICTIONARY_KIND_LIST:
      case DICTIONARY_KIND_DICTIONARY: {
        Sink_PutChar(sink, kind == DICTIONARY_KIND_LIST ? '[' : '{');
        if (!json->compact) Sink_PutChar(sink, '\n');
        DictionaryItem *first = item->child != nullptr ? item->child->first : nullptr;
        stack.push_back({first, depth + 1, KindOfLevel(kind)});
        continue; // frame.item moves on when the child level is done
      }
      case DICTIONARY_KIND_STRING:
        Sink_PutChar(sink, '"');
        if (item->value != nullptr) Sink_PutEscaped(sink, item->value, item->value_length);
        Sink_PutChar(sink, '"');
        break;
      case DICTIONARY_KIND_INT64:
      case DICTIONARY_KIND_FLOAT64:
        Sink_PutNumber(sink, item->value, item->value_length);
        break;
      case DICTIONARY_KIND_BOOLEAN:
        if ((item->flags & DICTIONARY_FLAG_BOOLEAN) != 0) Sink_Put(sink, "true", 4);
        else Sink_Put(sink, "false", 5);
        break;
      default:
        // Null, and Unknown (a member name without a value): null keeps the
        // output JSON.
        Sink_Put(sink, "null", 4);
        break;
    }
    Json_PutItemEnd(json, sink, item);
    frame.item = item->next;
  }
  if (wrap) {
    Sink_PutChar(sink, '}');
    if (!json->compact) Sink_PutChar(sink, '\n');
  }
  if (sink->stream != nullptr) Sink_Flush(sink);
  return !sink->failed;
}

} // namespace

void Json_AppendEscaped(std::string *out, const char *text, int32_t length) {
  KVT_CHECK_POINTER(out);
  if (text == nullptr || length <= 0) return;
  // Measured first, then written in place.
  JsonSink counter{};
  Sink_PutEscaped(&counter, text, length);
  size_t at = out->size();
  out->resize(at + static_cast<size_t>(counter.total));
  JsonSink sink{};
  sink.block = out->data() + at;
  sink.capacity = counter.total;
  Sink_PutEscaped(&sink, text, length);
}


bool Json_WriteStream(JSON *json, Stream *stream) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  KVT_CHECK_POINTER(stream);
  JsonSink sink{};
  sink.stream = stream;
  return Json_Print(json, &sink);
}

bool Json_WriteBuffer(JSON *json, void *buffer, int32_t capacity, int32_t *written) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(written);
  *written = 0;
  JsonSink sink{};
  sink.block = static_cast<char *>(buffer);
  sink.capacity = capacity > 0 ? capacity : 0;
  bool result = Json_Print(json, &sink);
  *written = static_cast<int32_t>(sink.total);
  return result;
}

bool Json_GetWriteLength(JSON *json, int32_t *length) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  KVT_CHECK_POINTER(length);
  *length = 0;
  JsonSink sink{};
  bool result = Json_Print(json, &sink);
  if (sink.total > INT32_MAX) return false;
  *length = static_cast<int32_t>(sink.total);
  return result;
}

bool Json_WriteFile(JSON *json, const char *path) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  KVT_CHECK_POINTER(path);
  // The text is gathered first and saved whole: a failed save never leaves
  // a cut file in place of the old one.
  MemStream *text = File_CreateSaveStream();
  bool result = Json_WriteStream(json, MemStream_GetStream(text));
  if (Stream_HasError(MemStream_GetStream(text))) result = false;
  if (result && !File_SaveStreamCommit(text, path, nullptr)) {
    Json_LogError(json, "Unable to save file (%s)", path);
    result = false;
  }
  MemStream_Release(&text);
  return result;
}

// ---- Paths and logging ----------------------------------------------------------------

bool Json_GetPathComponent(const char *path, int32_t index, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = '\0';
  if (index < 0 || size < 1) return false;
  const char *start = path;
  for (int32_t i = 0; i < index; i++) {
    const char *separator = std::strchr(start, '\\');
    if (separator == nullptr) return false;
    start = separator + 1;
  }
  const char *end = std::strchr(start, '\\');
  size_t length = end != nullptr ? static_cast<size_t>(end - start) : std::strlen(start);
  if (length > static_cast<size_t>(size - 1)) return false;
  std::memcpy(buffer, start, length);
  buffer[length] = '\0';
  return true;
}

void Json_Log(JSON *json, int level, const char *format, ...) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  KVT_CHECK_POINTER(format);
  if (!Class_InfoIsLogEnabled(&json->info, level)) return;
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&json->info, 0, format, args);
  va_end(args);
}

void Json_LogError(JSON *json, const char *format, ...) {
  KVT_CHECK_CLASS(json, JSON_CLASS_ID);
  KVT_CHECK_POINTER(format);
  // Formatting costs more than reading; hostile input may ask for many lines.
  if (!Log_IsEnabled()) return;
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&json->info, 0, format, args);
  va_end(args);
}
