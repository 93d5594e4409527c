// The INI reader and writer (see core/ini.h).
//
// The reader decodes the input one character at a time into UTF-8 lines,
// keeps every line as read (text and line break) in the object's template,
// and fills the Dictionary. The writer walks the template and asks the
// Dictionary for each pair's current value; what the template does not
// hold is written in the plain layout after it.
#include "core/ini.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/bufstream.h"
#include "core/file.h"
#include "core/memstream.h"
#include "core/str.h"
#include "core/strw.h"

static const char kModule[] = "core/ini";

namespace {

enum LineKind : uint8_t {
  LINE_BLANK,    // empty or only blanks
  LINE_COMMENT,  // ";..."
  LINE_SECTION,  // "[name]"
  LINE_PAIR,     // key=value, with its continuation lines
  LINE_OTHER,    // a pair that was dropped (empty key): kept as written
};

struct IniLine {
  LineKind kind;
  std::string raw;        // the line(s) as read, line breaks included
  std::string name;       // section name or key
  std::string value;      // the value as read
  std::string prefix;     // the raw text before the value
  std::string ending;     // the line break of the last physical line
};

} // namespace

struct IniTemplate {
  std::vector<IniLine> lines;
};

namespace {

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsBlankText(const std::string &text) {
  for (char c : text)
    if (!IsBlank(c)) return false;
  return true;
}

std::string Trim(const std::string &text) {
  size_t first = 0, last = text.size();
  while (first < last && IsBlank(text[first])) first++;
  while (last > first && IsBlank(text[last - 1])) last--;
  return text.substr(first, last - first);
}

// The escapes of keys and values; a backslash that an escape produced
// starts no other escape.
std::string Unescape(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      char next = text[i + 1];
      const char *from = ":;\\nrt";
      const char *to = ":;\\\n\r\t";
      const char *hit = std::strchr(from, next);
      if (next != '\0' && hit != nullptr) {
        out += to[hit - from];
        i++;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string Escape(const char *text, int32_t length) {
  std::string out;
  for (int32_t i = 0; i < length; i++) {
    switch (text[i]) {
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\\': out += "\\\\"; break;
    default: out += text[i]; break;
    }
  }
  return out;
}

// ---- Decoding ---------------------------------------------------------------------------------

struct Decoder {
  Stream *stream;
  uint32_t encoding;
  bool has_pending;
  uint32_t pending;       // a unit read ahead
  bool has_pending_char;
  uint32_t pending_char;  // a character read ahead
  bool lone_surrogate;    // wide text held half a pair: no text at all
};

bool IsWide(uint32_t encoding) {
  return encoding == STREAM_ENCODING_ZERO_SECOND || encoding == STREAM_ENCODING_UTF16LE ||
         encoding == STREAM_ENCODING_ZERO_FIRST || encoding == STREAM_ENCODING_UTF16BE;
}

bool IsBigEndian(uint32_t encoding) {
  return encoding == STREAM_ENCODING_ZERO_FIRST || encoding == STREAM_ENCODING_UTF16BE;
}

bool ReadUnit(Decoder &d, uint32_t *unit) {
  if (d.has_pending) {
    d.has_pending = false;
    *unit = d.pending;
    return true;
  }
  uint8_t bytes[2];
  int32_t want = IsWide(d.encoding) ? 2 : 1;
  int32_t got = 0;
  if (!Stream_Read(d.stream, bytes, want, &got) || got != want) return false;
  if (want == 1) *unit = bytes[0];
  else if (IsBigEndian(d.encoding)) *unit = static_cast<uint32_t>(bytes[0] << 8 | bytes[1]);
  else *unit = static_cast<uint32_t>(bytes[1] << 8 | bytes[0]);
  return true;
}

// The next character as a code point (single bytes pass as they are); a
// surrogate pair becomes its character; a lone surrogate (no character, and
// nothing UTF-8 can hold) ends the input as malformed.
bool ReadChar(Decoder &d, uint32_t *ch) {
  if (d.lone_surrogate) return false;
  if (d.has_pending_char) {
    d.has_pending_char = false;
    *ch = d.pending_char;
    return true;
  }
  if (!ReadUnit(d, ch)) return false;
  if (!IsWide(d.encoding) || *ch < 0xD800 || *ch > 0xDFFF) return true;
  uint32_t low = 0;
  if (*ch <= 0xDBFF && ReadUnit(d, &low) && low >= 0xDC00 && low <= 0xDFFF) {
    *ch = 0x10000 + ((*ch - 0xD800) << 10) + (low - 0xDC00);
    return true;
  }
  d.lone_surrogate = true;
  return false;
}

void AppendChar(std::string &line, uint32_t ch, bool wide) {
  if (!wide) {
    line += static_cast<char>(ch);
    return;
  }
  char out[8];
  int32_t written = 0;
  StringW_EncodeUtf8Char(ch, out, sizeof(out), &written);
  line.append(out, static_cast<size_t>(written));
}

enum LineResult { LINE_END_OF_INPUT, LINE_READ, LINE_TOO_LONG, LINE_MALFORMED };

// One physical line and its line break ("" at the end of input).
LineResult ReadLine(Decoder &d, std::string &line, std::string &ending) {
  line.clear();
  ending.clear();
  bool wide = IsWide(d.encoding);
  uint32_t ch = 0;
  bool any = false;
  while (ReadChar(d, &ch)) {
    any = true;
    if (ch == '\n') {
      ending = "\n";
      return LINE_READ;
    }
    if (ch == '\r') {
      ending = "\r";
      uint32_t next = 0;
      if (ReadChar(d, &next)) {
        if (next == '\n') ending = "\r\n";
        else {
          // Not part of this line: it begins the next one.
          d.pending_char = next;
          d.has_pending_char = true;
        }
      }
      return LINE_READ;
    }
    AppendChar(line, ch, wide);
    if (line.size() > static_cast<size_t>(INI_MAX_LINE)) return LINE_TOO_LONG;
  }
  if (d.lone_surrogate) return LINE_MALFORMED;
  return any ? LINE_READ : LINE_END_OF_INPUT;
}

// True when the item is the one a line of the document named: a name that
// begins with "#" or "." was stored without it and with the hash flag.
bool NameMatches(Dictionary *level, DictionaryItem *item, const char *key, const std::string &name) {
  bool hashed = Dictionary_GetHashPrefixMode(level) && !name.empty() &&
                (name[0] == '#' || name[0] == '.');
  if (Dictionary_ItemGetHashFlag(level, item) != hashed) return false;
  return Dictionary_KeysEqual(level, key, name.c_str() + (hashed ? 1 : 0));
}

// The first item of the level that a line naming it means and that accepts
// takes. The Dictionary's keyed look-up gives the first item with the key at
// constant cost on a large level (a walk per line made reads and rewrites
// quadratic); when accept refuses that item (a pair where a section is
// wanted, one already written, the key with the other hash flag) the
// look-up goes on after it.
template <typename Accept>
DictionaryItem *FindNamed(Dictionary *level, const std::string &name, Accept accept) {
  bool hashed = Dictionary_GetHashPrefixMode(level) && !name.empty() &&
                (name[0] == '#' || name[0] == '.');
  const char *stored = name.c_str() + (hashed ? 1 : 0);
  size_t length = std::strlen(stored);
  // The look-up reads "[n]" as a position: such a name is walked for.
  bool positional = length >= 2 && stored[0] == '[' && stored[length - 1] == ']';
  DictionaryItem *item = nullptr;
  if (positional) Dictionary_GetFirstItem(level, &item);
  else Dictionary_FindItem(level, name.c_str(), nullptr, &item);
  while (item != nullptr) {
    const char *key = nullptr;
    if (Dictionary_ItemGetKey(level, item, &key) && NameMatches(level, item, key, name) &&
        accept(item))
      return item;
    DictionaryItem *next = nullptr;
    Dictionary_ItemGetNext(level, item, &next);
    item = next;
    if (item != nullptr && !positional) Dictionary_FindItem(level, name.c_str(), next, &item);
  }
  return nullptr;
}

// The first section of the root with that name.
Dictionary *FindSection(Dictionary *root, const std::string &name, DictionaryItem **found) {
  *found = FindNamed(root, name, [root](DictionaryItem *item) {
    return Dictionary_ItemIsContainer(root, item);
  });
  Dictionary *child = nullptr;
  if (*found != nullptr) Dictionary_ItemGetChild(root, *found, &child);
  return child;
}

void Ini_Output(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

void Ini_Delete(void *object_address) {
  Ini **address = static_cast<Ini **>(object_address);
  Ini *ini = *address;
  // The last release empties the attached Dictionary.
  if (ini->dict != nullptr) Dictionary_Clear(ini->dict);
  delete ini->lines;
  KVT_FREE(ini);
  *address = nullptr;
}

} // namespace

// ---- Object -------------------------------------------------------------------------------------

Ini *Ini_Create() {
  Ini *ini = KVT_CLASS_CREATE(Ini, INI_CLASS_ID, Ini_Delete);
  ini->info.object = ini;
  ini->info.class_name = "Ini";
  ini->info.sub_name = nullptr;
  ini->info.log_level = -1;
  ini->info.output_context = nullptr;
  ini->info.output = Ini_Output;
  std::memcpy(ini->line_ending, "\r\n", 3);
  ini->encoding = STREAM_ENCODING_NONE;
  ini->lines = new IniTemplate();
  return ini;
}

bool Ini_Release(Ini **ini) { return KVT_RELEASE_CLASS(ini, INI_CLASS_ID); }

bool Ini_SetDictionary(Ini *ini, Dictionary *dict) {
  KVT_CHECK_CLASS(ini, INI_CLASS_ID);
  ini->dict = dict;
  return true;
}

bool Ini_Clear(Ini *ini) {
  KVT_CHECK_CLASS(ini, INI_CLASS_ID);
  ini->lines->lines.clear();
  if (ini->dict != nullptr) Dictionary_Clear(ini->dict);
  return true;
}

bool Ini_SetEncoding(Ini *ini, uint32_t encoding) {
  KVT_CHECK_CLASS(ini, INI_CLASS_ID);
  ini->encoding = encoding;
  return true;
}

uint32_t Ini_GetEncoding(Ini *ini) {
  KVT_CHECK_CLASS(ini, INI_CLASS_ID);
  return ini->encoding;
}

// ---- Reading ------------------------------------------------------------------------------------

bool Ini_ReadStream(Ini *ini, Stream *stream) {
  KVT_CHECK_CLASS(ini, INI_CLASS_ID);
  KVT_CHECK_POINTER(stream);
  std::vector<IniLine> &lines = ini->lines->lines;
  lines.clear();
  int32_t encoding = 0, consumed = 0;
  Stream_ReadByteOrderMark(stream, &encoding, &consumed);
  ini->encoding = static_cast<uint32_t>(encoding);
  Decoder d{stream, ini->encoding, false, 0, false, 0, false};
  Dictionary *root = ini->dict;
  Dictionary *current = root;
  int32_t line_number = 0;
  int32_t open_pair = -1;          // index of the pair continuation lines may extend
  DictionaryItem *open_item = nullptr;
  Dictionary *open_level = nullptr;
  std::vector<IniLine> held_blanks; // blank lines that may still belong to a value
  std::string text, ending;
  for (;;) {
    LineResult result = ReadLine(d, text, ending);
    if (result == LINE_END_OF_INPUT) break;
    if (result == LINE_MALFORMED) {
      Ini_LogError(ini, "Lone surrogate in UTF-16 text [Line %d]", line_number + 1);
      return false;
    }
    if (result == LINE_TOO_LONG) {
      Ini_LogError(ini, "Line too long [%d @ Line %d]", static_cast<int32_t>(text.size()),
                   line_number + 1);
      return false;
    }
    bool blank = IsBlankText(text);
    if (open_pair >= 0) {
      if (blank) {
        held_blanks.push_back({LINE_BLANK, text + ending, "", "", "", ending});
        continue;
      }
      // A line the reader would take for a comment (its text after the
      // escapes starts with ";") is one here too, so that a pair written
      // before a comment never takes that comment as its value.
      if (IsBlank(text[0]) && text.find('=') == std::string::npos &&
          Trim(Unescape(text))[0] != ';') {
        // A continuation: the value goes on in a new line (blank lines too).
        IniLine &pair = lines[open_pair];
        for (const IniLine &held : held_blanks) {
          pair.raw += held.raw;
          pair.value += '\n';
        }
        held_blanks.clear();
        pair.raw += text + ending;
        pair.ending = ending;
        pair.value += '\n';
        pair.value += Unescape(Trim(text));
        line_number++;
        if (pair.value.size() > static_cast<size_t>(INI_MAX_VALUE)) {
          Ini_LogError(ini, "Line too long [%d @ Line %d]", static_cast<int32_t>(pair.value.size()),
                       line_number);
          return false;
        }
        if (open_item != nullptr)
          Dictionary_ItemSetValue(open_level, open_item, pair.value.data(),
                                  static_cast<int32_t>(pair.value.size()));
        continue;
      }
      for (IniLine &held : held_blanks) lines.push_back(std::move(held));
      held_blanks.clear();
      open_pair = -1;
      open_item = nullptr;
    }
    if (blank) {
      lines.push_back({LINE_BLANK, text + ending, "", "", "", ending});
      continue;
    }
    line_number++;
    std::string decoded = Unescape(text);
    if (decoded[0] == '[') {
      size_t close = decoded.find(']');
      if (close == std::string::npos) {
        Ini_LogError(ini, "Malformed section header [%s @ Line %d]", decoded.c_str(), line_number);
        return false;
      }
      std::string name = decoded.substr(1, close - 1);
      if (name.find('\0') != std::string::npos) {
        // A section is keyed by its name, which cannot hold a NUL.
        Ini_LogError(ini, "Malformed section header [%s @ Line %d]", decoded.c_str(), line_number);
        return false;
      }
      if (name.size() > static_cast<size_t>(DICTIONARY_MAX_KEY_LENGTH)) {
        Ini_LogError(ini, "Section name too long [%s @ Line %d]", name.c_str(), line_number);
        return false;
      }
      Ini_Log(ini, 0, "Found section [%s @ Line %d]", name.c_str(), line_number);
      if (root != nullptr) {
        // The section of that exact name (not a path: "#a" is not "a"),
        // found again when its header repeats.
        DictionaryItem *item = nullptr;
        current = FindSection(root, name, &item);
        if (current == nullptr) Dictionary_AddDictionary(root, name.c_str(), &current, &item);
      }
      lines.push_back({LINE_SECTION, text + ending, name, "", "", ending});
      continue;
    }
    // An indented comment is a comment too (other writers indent them).
    std::string first = Trim(decoded);
    if (first[0] == ';') {
      Ini_Log(ini, 0, "Found comment [%s @ Line %d]", first.c_str() + 1, line_number);
      lines.push_back({LINE_COMMENT, text + ending, "", "", "", ending});
      continue;
    }
    size_t equals = text.find('=');
    if (equals == std::string::npos) {
      Ini_LogError(ini, "Malformed key/value pair format [%s @ Line %d]", decoded.c_str(),
                   line_number);
      return false;
    }
    std::string key = Unescape(Trim(text.substr(0, equals)));
    size_t value_start = equals + 1;
    while (value_start < text.size() && IsBlank(text[value_start])) value_start++;
    std::string value = Unescape(Trim(text.substr(value_start)));
    if (!value.empty() && value[0] == ';')
      Ini_Log(ini, 0, "Found comment [%s @ Line %d]", key.c_str(), line_number);
    if (key.empty() || key.find('\0') != std::string::npos) {
      // No key the Dictionary can hold (it cannot hold a NUL): the line is
      // dropped as a pair and kept as written.
      if (!key.empty())
        Ini_Log(ini, 0, "Key holds a NUL character [%s @ Line %d]", key.c_str(), line_number);
      lines.push_back({LINE_OTHER, text + ending, "", "", "", ending});
      continue;
    }
    if (key.size() > static_cast<size_t>(DICTIONARY_MAX_KEY_LENGTH)) {
      Ini_LogError(ini, "Key too long [%s @ Line %d]", key.c_str(), line_number);
      return false;
    }
    Ini_Log(ini, 0, "Found parameter [%s=%s @ Line %d]", key.c_str(), value.c_str(), line_number);
    DictionaryItem *item = nullptr;
    if (current != nullptr) {
      // The value is stored whole, a NUL included, as its line keeps it.
      Dictionary_AddString(current, key.c_str(), "", &item);
      if (item != nullptr)
        Dictionary_ItemSetValue(current, item, value.data(), static_cast<int32_t>(value.size()));
    }
    lines.push_back({LINE_PAIR, text + ending, key, value, text.substr(0, value_start), ending});
    open_pair = static_cast<int32_t>(lines.size()) - 1;
    open_item = item;
    open_level = current;
  }
  for (IniLine &held : held_blanks) lines.push_back(std::move(held));
  return true;
}

bool Ini_ReadFile(Ini *ini, const char *path) {
  KVT_CHECK_CLASS(ini, INI_CLASS_ID);
  KVT_CHECK_POINTER(path);
  File *file = File_Create();
  // File_Mode bits read and share read.
  if (!File_Open(file, path, FILE_MODE_READ | FILE_MODE_SHARED_READ)) {
    Ini_LogError(ini, "Unable to open file (%s)", path);
    File_Delete(&file);
    return false;
  }
  BufferedStream *buffered = BufferedStream_Create();
  BufferedStream_SetInnerStream(buffered, File_GetStream(file));
  BufferedStream_SetReadBufferSize(buffered, INI_BUFFER_SIZE);
  bool ok = Ini_ReadStream(ini, BufferedStream_GetStream(buffered));
  BufferedStream_Release(&buffered);
  File_Close(file);
  File_Delete(&file);
  return ok;
}

// ---- Writing ------------------------------------------------------------------------------------

namespace {

struct Writer {
  Stream *stream;
  uint32_t encoding;
  bool ok;
  bool line_open;        // the last text written has no line break yet
  std::string ending;    // for lines the writer makes
  std::string out;       // encoded bytes waiting to be written
  bool started;          // the first bytes have gone out
};

// The encoding the reader finds for text that begins with these bytes (the
// rule of Stream_ReadByteOrderMark).
uint32_t DetectedEncoding(const std::string &bytes) {
  if (bytes.size() < 2) return STREAM_ENCODING_NONE;
  const unsigned char *b = reinterpret_cast<const unsigned char *>(bytes.data());
  if (bytes.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return STREAM_ENCODING_UTF8;
  if (b[0] == 0xFF && b[1] == 0xFE) return STREAM_ENCODING_UTF16LE;
  if (b[0] == 0xFE && b[1] == 0xFF) return STREAM_ENCODING_UTF16BE;
  if (b[0] == 0) return STREAM_ENCODING_ZERO_FIRST;
  if (b[1] == 0) return STREAM_ENCODING_ZERO_SECOND;
  return STREAM_ENCODING_NONE;
}

void PutUnit(Writer &w, uint32_t unit);

// Without a mark, the first bytes tell the reader the encoding: text that
// would read as a mark or as another encoding (a key beginning with FF FE,
// say) is preceded by a blank line, which the reader skips.
void GuardStart(Writer &w) {
  w.started = true;
  bool marked = w.encoding == STREAM_ENCODING_UTF8 || w.encoding == STREAM_ENCODING_UTF16LE ||
                w.encoding == STREAM_ENCODING_UTF16BE;
  if (marked || w.out.empty() || DetectedEncoding(w.out) == w.encoding) return;
  std::string text = std::move(w.out);
  w.out.clear();
  if (IsWide(w.encoding)) {
    for (char c : w.ending) PutUnit(w, static_cast<unsigned char>(c));
  } else {
    w.out = w.ending;
  }
  w.out += text;
}

void Flush(Writer &w) {
  if (!w.ok || w.out.empty()) return;
  if (!w.started) GuardStart(w);
  int32_t length = static_cast<int32_t>(w.out.size());
  int32_t written = 0;
  if (!Stream_Write(w.stream, w.out.data(), length, &written) || written != length) w.ok = false;
  w.out.clear();
}

void PutUnit(Writer &w, uint32_t unit) {
  if (IsBigEndian(w.encoding)) {
    w.out += static_cast<char>(unit >> 8);
    w.out += static_cast<char>(unit & 0xFF);
  } else {
    w.out += static_cast<char>(unit & 0xFF);
    w.out += static_cast<char>(unit >> 8);
  }
}

// UTF-8 text in the output encoding.
void Put(Writer &w, const std::string &text) {
  if (text.empty()) return;
  if (!IsWide(w.encoding)) {
    w.out += text;
  } else {
    for (size_t i = 0; i < text.size();) {
      uint32_t ch = 0;
      int32_t length = 0;
      StringW_DecodeUtf8Char(text.c_str() + i, &ch, &length);
      if (length <= 0) length = 1;
      if (ch > 0xFFFF && ch <= 0x10FFFF) {
        PutUnit(w, 0xD800 + ((ch - 0x10000) >> 10));
        PutUnit(w, 0xDC00 + ((ch - 0x10000) & 0x3FF));
      } else {
        PutUnit(w, ch & 0xFFFF);
      }
      i += static_cast<size_t>(length);
    }
  }
  char last = text.back();
  w.line_open = last != '\n' && last != '\r';
  if (w.out.size() >= INI_BUFFER_SIZE) Flush(w);
}

void EndOpenLine(Writer &w) {
  if (w.line_open) Put(w, w.ending);
}

// The item's text when it is written as a pair.
bool PairText(Dictionary *level, DictionaryItem *item, const char **key, const char **text,
              int32_t *length) {
  if (!Dictionary_ItemGetKey(level, item, key) || Dictionary_ItemIsContainer(level, item))
    return false;
  *text = nullptr;
  *length = 0;
  return Dictionary_ItemGetText(level, item, text, length) && *text != nullptr;
}

// A key or section name as the reader reads it back: "." for a name stored
// without its hash prefix, and the escapes the reader decodes.
std::string NameText(Dictionary *level, DictionaryItem *item, const char *key) {
  std::string out = Dictionary_ItemGetHashFlag(level, item) ? "." : "";
  return out + Escape(key, static_cast<int32_t>(std::strlen(key)));
}

// What the reader cannot give back is refused before anything is written,
// so that a failed write never leaves half a file: blanks at either end of
// a key or value (the reader trims them; a tab is written as an escape), a
// key that holds "=" (the line splits at its first one), that starts with
// "[" (a section header) or, after blanks, with ";" (a comment), an empty
// key (no pair), and a section name holding "]".
bool HasSpaceAtAnEnd(const char *text, size_t length) {
  return length > 0 && (text[0] == ' ' || text[length - 1] == ' ');
}

bool KeyIsCarried(const std::string &name) {
  if (name.empty() || name.find('=') != std::string::npos) return false;
  if (HasSpaceAtAnEnd(name.data(), name.size()) || name[0] == '[') return false;
  size_t first = name.find_first_not_of(" \t");
  return first == std::string::npos || name[first] != ';';
}

bool LevelIsCarried(Ini *ini, Dictionary *level) {
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(level, &item); item != nullptr; Dictionary_ItemGetNext(level, item, &item)) {
    const char *key = nullptr, *text = nullptr;
    int32_t length = 0;
    if (!PairText(level, item, &key, &text, &length)) continue;
    // Appended rather than "." + key: GCC 12 warns falsely (-Wrestrict) on that form.
    std::string name = Dictionary_ItemGetHashFlag(level, item) ? "." : "";
    name += key;
    if (!KeyIsCarried(name)) {
      Ini_LogError(ini, "Key cannot be written so that it reads back [%s]", name.c_str());
      return false;
    }
    if (HasSpaceAtAnEnd(text, static_cast<size_t>(length))) {
      Ini_LogError(ini, "Value cannot be written so that it reads back [%s=%.*s]", name.c_str(),
                   length, text);
      return false;
    }
  }
  return true;
}

bool TreeIsCarried(Ini *ini, Dictionary *root) {
  if (!LevelIsCarried(ini, root)) return false;
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(root, &item); item != nullptr; Dictionary_ItemGetNext(root, item, &item)) {
    const char *key = nullptr;
    Dictionary *child = nullptr;
    if (!Dictionary_ItemGetKey(root, item, &key) || !Dictionary_ItemIsContainer(root, item)) continue;
    if (std::strchr(key, ']') != nullptr) {
      Ini_LogError(ini, "Section name cannot be written so that it reads back [%s]", key);
      return false;
    }
    if (Dictionary_ItemGetChild(root, item, &child) && !LevelIsCarried(ini, child)) return false;
  }
  return true;
}

void PutPair(Writer &w, const std::string &key, const char *text, int32_t length) {
  EndOpenLine(w);
  Put(w, key + "=" + Escape(text, length) + w.ending);
}

// The pairs of a level that the template did not write.
int32_t PutRemainingPairs(Writer &w, Dictionary *level, std::unordered_set<DictionaryItem *> &used) {
  int32_t count = 0;
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(level, &item); item != nullptr; Dictionary_ItemGetNext(level, item, &item)) {
    const char *key = nullptr, *text = nullptr;
    int32_t length = 0;
    if (used.count(item) != 0 || !PairText(level, item, &key, &text, &length)) continue;
    used.insert(item);
    PutPair(w, NameText(level, item, key), text, length);
    count++;
  }
  return count;
}

// Walks the template: each line written as read, or with the Dictionary's
// new value, or left out when its item or section is gone. A header that
// repeats names the section the reader found for the first one; each header
// line is kept, and pairs new to that section follow its last block.
void PutTemplate(Writer &w, Ini *ini, std::unordered_set<DictionaryItem *> &used) {
  Dictionary *root = ini->dict;
  const std::vector<IniLine> &lines = ini->lines->lines;
  std::vector<DictionaryItem *> sections(lines.size(), nullptr);
  std::unordered_map<DictionaryItem *, size_t> last_header;
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].kind != LINE_SECTION) continue;
    FindSection(root, lines[i].name, &sections[i]);
    if (sections[i] != nullptr) last_header[sections[i]] = i;
  }
  Dictionary *level = root;   // NULL while a removed section's lines are skipped
  DictionaryItem *section = nullptr; // the item of level, NULL for the root
  size_t header = 0;          // the line that opened level
  std::vector<const IniLine *> trailer; // comments and blanks after the level's last pair
  auto end_level = [&]() {
    bool last_block = section == nullptr || last_header[section] == header;
    if (level != nullptr && last_block) PutRemainingPairs(w, level, used);
    for (const IniLine *line : trailer) Put(w, line->raw);
    trailer.clear();
  };
  for (size_t i = 0; i < lines.size(); i++) {
    const IniLine &line = lines[i];
    switch (line.kind) {
    case LINE_SECTION: {
      end_level();
      section = sections[i];
      header = i;
      level = nullptr;
      if (section != nullptr) {
        Dictionary_ItemGetChild(root, section, &level);
        used.insert(section);
        EndOpenLine(w);
        Put(w, line.raw);
      }
      break;
    }
    case LINE_BLANK:
    case LINE_COMMENT:
    case LINE_OTHER:
      if (level != nullptr) trailer.push_back(&line);
      break;
    case LINE_PAIR: {
      if (level == nullptr) break;
      const char *key = nullptr, *text = nullptr;
      int32_t length = 0;
      DictionaryItem *item = FindNamed(level, line.name, [&](DictionaryItem *it) {
        return used.count(it) == 0 && PairText(level, it, &key, &text, &length);
      });
      if (item == nullptr) break; // removed: its line goes
      for (const IniLine *held : trailer) Put(w, held->raw);
      trailer.clear();
      used.insert(item);
      EndOpenLine(w);
      if (line.value.size() == static_cast<size_t>(length) &&
          std::memcmp(line.value.data(), text, static_cast<size_t>(length)) == 0) {
        Put(w, line.raw);
      } else {
        Put(w, line.prefix + Escape(text, length) + line.ending);
      }
      break;
    }
    }
  }
  end_level();
}

} // namespace

bool Ini_WriteStream(Ini *ini, Stream *stream) {
  KVT_CHECK_CLASS(ini, INI_CLASS_ID);
  KVT_CHECK_POINTER(stream);
  if (ini->dict == nullptr || !TreeIsCarried(ini, ini->dict)) return false;
  Writer w{stream, ini->encoding, true, false, ini->line_ending, std::string(), false};
  // New lines follow the document's own line breaks.
  for (const IniLine &line : ini->lines->lines) {
    if (!line.ending.empty()) {
      w.ending = line.ending;
      break;
    }
  }
  int32_t mark = 0;
  if (ini->encoding != STREAM_ENCODING_NONE &&
      !Stream_WriteByteOrderMark(stream, static_cast<int32_t>(ini->encoding), &mark))
    return false;
  Dictionary *root = ini->dict;
  std::unordered_set<DictionaryItem *> used;
  bool had_template = !ini->lines->lines.empty();
  if (had_template) {
    PutTemplate(w, ini, used);
  } else if (PutRemainingPairs(w, root, used) > 0) {
    Put(w, w.ending);
  }
  // Sections the template does not hold, in the plain layout.
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(root, &item); item != nullptr && w.ok;
       Dictionary_ItemGetNext(root, item, &item)) {
    const char *key = nullptr;
    if (used.count(item) != 0 || !Dictionary_ItemGetKey(root, item, &key) ||
        !Dictionary_ItemIsContainer(root, item))
      continue;
    Dictionary *child = nullptr;
    Dictionary_ItemGetChild(root, item, &child);
    EndOpenLine(w);
    std::string header = "[";
    header.append(NameText(root, item, key)).append("]").append(w.ending);
    Put(w, header);
    if (child != nullptr) PutRemainingPairs(w, child, used);
    Put(w, w.ending);
  }
  Flush(w);
  return w.ok;
}

bool Ini_WriteFile(Ini *ini, const char *path) {
  KVT_CHECK_CLASS(ini, INI_CLASS_ID);
  KVT_CHECK_POINTER(path);
  // A refused tree leaves the file as it was.
  if (ini->dict == nullptr || !TreeIsCarried(ini, ini->dict)) return false;
  // The text is gathered first and saved whole: a failed save never leaves
  // a cut file in place of the old one.
  MemStream *text = File_CreateSaveStream();
  bool ok = Ini_WriteStream(ini, MemStream_GetStream(text));
  if (Stream_HasError(MemStream_GetStream(text))) ok = false;
  if (ok && !File_SaveStreamCommit(text, path, nullptr)) {
    Ini_LogError(ini, "Unable to save file (%s)", path);
    ok = false;
  }
  MemStream_Release(&text);
  return ok;
}

// ---- Logging ------------------------------------------------------------------------------------

void Ini_Log(Ini *ini, int level, const char *format, ...) {
  KVT_CHECK_CLASS(ini, INI_CLASS_ID);
  if (!Class_InfoIsLogEnabled(&ini->info, level)) return;
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&ini->info, 0, format, args);
  va_end(args);
}

void Ini_LogError(Ini *ini, const char *format, ...) {
  KVT_CHECK_CLASS(ini, INI_CLASS_ID);
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&ini->info, 0, format, args);
  va_end(args);
}
