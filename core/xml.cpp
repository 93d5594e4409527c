// The XML reader and writer (see core/xml.h).
//
// The reader is a byte-driven state machine with a table of open elements:
// each element's item, the level that holds it and its own child level. Text
// is collected with references decoded as they complete; trimming works on
// the raw blanks only, so that a blank written as a character reference (as
// the writer does at the ends of a text) survives.
#include "core/xml.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/bufstream.h"
#include "core/file.h"
#include "core/memstream.h"
#include "core/nullstream.h"
#include "core/str.h"
#include "core/streamview.h"
#include "core/strw.h"

static const char kModule[] = "core/xml";

namespace {

constexpr int32_t kChunkSize = 4096;
constexpr int32_t kMaxNameLength = DICTIONARY_MAX_KEY_LENGTH;

// Scanner states.
enum State : uint8_t {
  ST_CONTENT = 0,     // between markup: text
  ST_TAG_OPEN = 1,    // right after "<"
  ST_TAG_NAME = 2,    // the tag name
  ST_ATTRIBUTES = 3,  // between attributes
  ST_ATTR_NAME = 4,   // a bare token or attribute name
  ST_ATTR_EQUALS = 5, // after "=", before the value
  ST_ATTR_VALUE = 6,  // the value
  ST_QUOTED = 7,      // a quoted token that is no value
  ST_END_TAG = 8,     // "</name>"
  ST_COMMENT = 9,     // "<!-- ... -->"
  ST_CDATA = 10,      // "<![CDATA[ ... ]]>"
  ST_SUBSET = 11,     // "[...]" inside a document type
};

inline bool IsBlank(uint8_t b) { return b == ' ' || b == '\t' || b == '\r' || b == '\n'; }

const char *const kErrorNames[] = {"Unknown", "ZeroLength", "Limit"};

// ---- Buffer ---------------------------------------------------------------------------------

bool Buffer_Append(XML *x, const char *data, int32_t length) {
  XmlBuffer &b = x->text;
  if (length <= 0) return true;
  if (b.length > XML_MAX_TEXT - length) {
    if (x->error == 0) x->error = XML_ERROR_LIMIT;
    Xml_LogError(x, "Text exceeds %d bytes", XML_MAX_TEXT);
    return false;
  }
  int32_t need = b.length + length + 1;
  if (need > b.capacity) {
    int64_t grown = b.capacity < 256 ? 256 : static_cast<int64_t>(b.capacity) * 2;
    while (grown < need) grown *= 2;
    if (grown > XML_MAX_TEXT + 1) grown = XML_MAX_TEXT + 1;
    char *data_new = static_cast<char *>(KVT_ALLOC(grown, 0));
    if (b.length > 0) std::memcpy(data_new, b.data, static_cast<size_t>(b.length));
    KVT_FREE(b.data);
    b.data = data_new;
    b.capacity = static_cast<int32_t>(grown);
  }
  std::memcpy(b.data + b.length, data, static_cast<size_t>(length));
  b.length += length;
  b.data[b.length] = '\0';
  return true;
}

inline void Buffer_Clear(XML *x) {
  x->text.length = 0;
  if (x->text.data != nullptr) x->text.data[0] = '\0';
  x->solid_length = 0;
  x->reference_length = 0;
}

inline const char *Buffer_Text(XML *x) { return x->text.data != nullptr ? x->text.data : ""; }

// ---- Character references -------------------------------------------------------------------

// Decodes "&...;" held in x->reference (without "&" and ";"); false when it
// is no reference the reader knows.
bool DecodeReference(const char *ref, int32_t length, char *out, int32_t *out_length) {
  static const struct {
    const char *name;
    char ch;
  } kPredefined[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto &entry : kPredefined) {
    if (static_cast<int32_t>(std::strlen(entry.name)) == length &&
        std::memcmp(ref, entry.name, static_cast<size_t>(length)) == 0) {
      out[0] = entry.ch;
      *out_length = 1;
      return true;
    }
  }
  if (length < 2 || ref[0] != '#') return false;
  uint32_t value = 0;
  bool hex = ref[1] == 'x' || ref[1] == 'X';
  int32_t i = hex ? 2 : 1;
  if (i >= length) return false;
  for (; i < length; i++) {
    char c = ref[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
    else if (hex && c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
    else return false;
    value = value * (hex ? 16 : 10) + digit;
    if (value > 0x10FFFF) return false;
  }
  // No NUL, no surrogate halves: neither is a character of XML.
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return false;
  int32_t written = 0;
  if (!StringW_EncodeUtf8Char(value, out, 8, &written) || written == 0) return false;
  *out_length = written;
  return true;
}

// Appends one byte of text or value, decoding references; raw blanks do not
// count as solid text (trimming drops them at the end).
bool AppendDecoded(XML *x, uint8_t b) {
  if (x->reference_length > 0) {
    if (b == ';') {
      char out[8];
      int32_t n = 0;
      bool known = DecodeReference(x->reference + 1, x->reference_length - 1, out, &n);
      bool ok = known ? Buffer_Append(x, out, n)
                      : Buffer_Append(x, x->reference, x->reference_length) &&
                            Buffer_Append(x, ";", 1);
      x->reference_length = 0;
      x->solid_length = x->text.length;
      return ok;
    }
    bool fits = x->reference_length < static_cast<int32_t>(sizeof(x->reference)) - 1;
    if (fits && b != '&' && b != '<' && !IsBlank(b)) {
      x->reference[x->reference_length++] = static_cast<char>(b);
      return true;
    }
    // Not a reference after all: it stays as written.
    if (!Buffer_Append(x, x->reference, x->reference_length)) return false;
    x->reference_length = 0;
    x->solid_length = x->text.length;
  }
  if (b == '&') {
    x->reference[0] = '&';
    x->reference_length = 1;
    return true;
  }
  char c = static_cast<char>(b);
  if (!Buffer_Append(x, &c, 1)) return false;
  if (!IsBlank(b)) x->solid_length = x->text.length;
  return true;
}

// Ends a pending reference that met the end of its text.
bool FinishReference(XML *x) {
  if (x->reference_length == 0) return true;
  bool ok = Buffer_Append(x, x->reference, x->reference_length);
  x->reference_length = 0;
  x->solid_length = x->text.length;
  return ok;
}

// ---- Nodes ----------------------------------------------------------------------------------

inline Dictionary *CurrentLevel(XML *x) {
  return x->depth > 0 ? x->containers[x->depth] : x->dict;
}

void TraceNode(XML *x, const char *name, int32_t type, const char *text, int32_t length) {
  if (!Class_InfoIsLogEnabled(&x->info, 9)) return;
  char path[XML_PATH_SIZE];
  path[0] = '\0';
  for (int32_t i = 1; i <= x->depth; i++) {
    String_Append(path, x->level_names[i], sizeof(path));
    String_Append(path, "\\", sizeof(path));
  }
  String_Append(path, name, sizeof(path));
  Xml_Log(x, 9, "Path %s Depth %d Type %d Buf %.*s BufSize %d StreamPos %lli NodePos %d NodeSize %d",
          path, x->depth, type, length, text, length, static_cast<long long>(x->stream_position),
          x->token_start, length);
}

} // namespace

// Creates one node in the level of the innermost open element (the root at
// the top); an element node is opened as the next level.
bool Xml_AddNode(XML *x, int32_t type, const char *name, const char *text, int32_t length) {
  TraceNode(x, name, type, text, length);
  if (x->dict == nullptr && type != XML_NODE_ELEMENT) return true;
  Dictionary *level = CurrentLevel(x);
  if (type == XML_NODE_ELEMENT) {
    if (x->depth >= XML_MAX_LEVELS - 1) {
      if (x->error == 0) x->error = XML_ERROR_LIMIT;
      Xml_LogError(x, "Elements nest deeper than %d levels", XML_MAX_LEVELS - 1);
      return false;
    }
    Dictionary *child = nullptr;
    DictionaryItem *item = nullptr;
    if (level != nullptr) Dictionary_AddDictionary(level, name, &child, &item);
    x->depth++;
    x->items[x->depth] = item;
    x->parents[x->depth] = level;
    x->containers[x->depth] = child;
    x->node_types[x->depth] = XML_NODE_TEXT;
    String_Copy(x->level_names[x->depth], name, XML_NAME_SIZE);
    return true;
  }
  if (level == nullptr) return true;
  DictionaryItem *item = nullptr;
  if (type == XML_NODE_ATTRIBUTE || type == XML_NODE_DECLARATION) {
    Dictionary_AddNull(level, name, &item);
    return true;
  }
  if (Dictionary_AllowsDuplicates(level)) {
    // A new item: made with its key and text in one block.
    Dictionary_AppendItemWithKey(level, name, name != nullptr ? std::strlen(name) : 0,
                                 DICTIONARY_KIND_STRING, text, length, &item);
    return true;
  }
  Dictionary_AddItem(level, name, &item);
  Dictionary_ItemSetKind(level, item, DICTIONARY_KIND_STRING);
  Dictionary_ItemSetValue(level, item, text, length);
  return true;
}

namespace {

// Closes the innermost element: an element holding only its text becomes a
// String item with that text.
void CloseElement(XML *x) {
  if (x->depth <= 0) return;
  DictionaryItem *item = x->items[x->depth];
  Dictionary *parent = x->parents[x->depth];
  Dictionary *child = x->containers[x->depth];
  if (item != nullptr && child != nullptr && Dictionary_GetCount(child) == 1) {
    DictionaryItem *only = nullptr;
    Dictionary_GetFirstItem(child, &only);
    const char *key = nullptr;
    Dictionary_ItemGetKey(child, only, &key);
    if (Dictionary_ItemGetKind(child, only) == DICTIONARY_KIND_STRING &&
        Dictionary_ItemGetHashFlag(child, only) && key != nullptr && std::strcmp(key, "text") == 0) {
      const char *text = nullptr;
      int32_t length = 0;
      Dictionary_ItemGetText(child, only, &text, &length);
      std::string copy(text != nullptr ? text : "", static_cast<size_t>(length));
      Dictionary_ItemSetKind(parent, item, DICTIONARY_KIND_STRING);
      Dictionary_ItemSetValue(parent, item, copy.data(), static_cast<int32_t>(copy.size()));
    }
  }
  x->level_names[x->depth][0] = '\0';
  x->items[x->depth] = nullptr;
  x->containers[x->depth] = nullptr;
  x->parents[x->depth] = nullptr;
  x->depth--;
}

// Adds the collected text of an element's content as "#text".
bool FlushText(XML *x) {
  if (!FinishReference(x)) return false;
  int32_t length = x->keep_blanks ? x->text.length : x->solid_length;
  const char *text = Buffer_Text(x);
  if (!x->keep_blanks) {
    // Raw blanks at the start were never appended (see OnContent).
    if (length == 0) {
      Buffer_Clear(x);
      return true;
    }
  }
  bool ok = true;
  if (length > 0 && x->depth > 0) ok = Xml_AddNode(x, XML_NODE_TEXT, "#text", text, length);
  Buffer_Clear(x);
  return ok;
}

bool NameAppend(XML *x, uint8_t b) {
  // A NUL is no character of XML, and names become keys, which end at a
  // NUL: it is kept as U+FFFD, so that a token is never cut short (a quoted
  // one would lose its closing quote).
  static const char kReplacement[] = "\xEF\xBF\xBD";
  int32_t size = b == 0 ? 3 : 1;
  if (x->name_length + size > kMaxNameLength - 1) {
    if (x->error == 0) x->error = XML_ERROR_LIMIT;
    Xml_LogError(x, "Name longer than %d bytes", kMaxNameLength - 1);
    return false;
  }
  if (b == 0) {
    std::memcpy(x->name + x->name_length, kReplacement, 3);
  } else {
    x->name[x->name_length] = static_cast<char>(b);
  }
  x->name_length += size;
  x->name[x->name_length] = '\0';
  return true;
}

inline void NameClear(XML *x) {
  x->name_length = 0;
  x->name[0] = '\0';
}

void SetState(XML *x, State state) {
  x->state = state;
  x->sub_state = 0;
  x->token_start = x->consumed;
}

} // namespace

// Ends the token being read in the tag: a bare token becomes a Null
// attribute, a pending "name=" becomes a String attribute with the text.
bool Xml_EndToken(XML *x, bool value) {
  bool ok = true;
  if (value) {
    ok = FinishReference(x) &&
         Xml_AddNode(x, XML_NODE_TEXT, x->attribute, Buffer_Text(x), x->text.length);
    x->attribute[0] = '\0';
    Buffer_Clear(x);
  } else if (x->attribute[0] != '\0') {
    ok = Xml_AddNode(x, XML_NODE_ATTRIBUTE, x->attribute, nullptr, 0);
    x->attribute[0] = '\0';
  }
  return ok;
}

namespace {

// Takes the bare token in name as the pending attribute "-name".
void HoldAttribute(XML *x) {
  x->attribute[0] = '-';
  std::memcpy(x->attribute + 1, x->name, static_cast<size_t>(x->name_length) + 1);
  NameClear(x);
}

// The end of a tag: a declaration, comment-like or self-closed element ends
// here; any other element stays open for its content.
bool EndTag(XML *x) {
  bool ok = Xml_EndToken(x, false);
  if (x->declaration || x->self_closing) CloseElement(x);
  x->declaration = 0;
  x->self_closing = 0;
  SetState(x, ST_CONTENT);
  return ok;
}

bool OnContent(XML *x, uint8_t b) {
  if (b == '<') {
    x->self_closing = 0;
    x->declaration = 0;
    x->comment = 0;
    NameClear(x);
    SetState(x, ST_TAG_OPEN);
    return true;
  }
  // Text outside the top element means nothing here.
  if (x->depth == 0) return true;
  if (!x->keep_blanks && x->text.length == 0 && x->reference_length == 0 && IsBlank(b)) return true;
  return AppendDecoded(x, b);
}

bool OnAttributes(XML *x, uint8_t b);

bool OnTagOpen(XML *x, uint8_t b) {
  if (b == '/') {
    if (!FlushText(x)) return false;
    SetState(x, ST_END_TAG);
    return true;
  }
  // "<" with no name opens nothing: it was text. Nor does "<-": no XML
  // name begins with "-", and keys that do name attributes.
  if (IsBlank(b) || b == '>' || b == '<' || b == '-') {
    SetState(x, ST_CONTENT);
    if (x->depth > 0 && !AppendDecoded(x, '<')) return false;
    return OnContent(x, b);
  }
  SetState(x, ST_TAG_NAME);
  x->declaration = b == '?' || b == '!';
  return NameAppend(x, b);
}

// Opens the element named so far; b, the byte that ended the name, is then
// handled between the attributes.
bool OpenElement(XML *x) {
  if (!FlushText(x)) return false;
  if (x->name_length == 0) {
    SetState(x, ST_ATTRIBUTES);
    return true;
  }
  if (!Xml_AddNode(x, XML_NODE_ELEMENT, x->name, nullptr, 0)) return false;
  NameClear(x);
  SetState(x, ST_ATTRIBUTES);
  return true;
}

bool OnTagName(XML *x, uint8_t b) {
  // A "?" ends a name of "<?" at once, also right after "<?": the writer
  // puts the closing "?" of "<? ?>" (no target) against its name, "<??>".
  bool ends = IsBlank(b) || b == '>' || (b == '/' && !x->declaration) ||
              (b == '?' && x->name_length > 0 && x->name[0] == '?');
  if (!ends) {
    if (!NameAppend(x, b)) return false;
    if (x->name_length == 3 && std::memcmp(x->name, "!--", 3) == 0) {
      if (!FlushText(x)) return false;
      x->comment = 1;
      NameClear(x);
      SetState(x, ST_COMMENT);
    } else if (x->name_length == 8 && std::memcmp(x->name, "![CDATA[", 8) == 0) {
      // The section's characters join the surrounding text as they are.
      NameClear(x);
      SetState(x, ST_CDATA);
    }
    return true;
  }
  if (!OpenElement(x)) return false;
  return OnAttributes(x, b);
}

bool OnAttributeName(XML *x, uint8_t b) {
  bool ends = IsBlank(b) || b == '=' || b == '>' || (b == '/' && !x->declaration);
  if (!ends) return NameAppend(x, b);
  HoldAttribute(x);
  SetState(x, ST_ATTRIBUTES);
  return OnAttributes(x, b);
}

bool OnAttributes(XML *x, uint8_t b) {
  if (IsBlank(b)) return true;
  if (b == '=' && x->attribute[0] != '\0') {
    SetState(x, ST_ATTR_EQUALS);
    return true;
  }
  if (b == '>') return EndTag(x);
  // A bare token waiting for "=" is a Null attribute once anything else comes.
  if (!Xml_EndToken(x, false)) return false;
  if (b == '/' && !x->declaration) {
    x->self_closing = 1;
    return true;
  }
  x->self_closing = 0;
  if (b == '[' && x->declaration) {
    x->subset_depth = 1;
    SetState(x, ST_SUBSET);
    return true;
  }
  if (b == '"' || b == '\'') {
    x->quote = b;
    SetState(x, ST_QUOTED);
    return NameAppend(x, b);
  }
  SetState(x, ST_ATTR_NAME);
  return NameAppend(x, b);
}

bool OnQuoted(XML *x, uint8_t b) {
  if (!NameAppend(x, b)) return false;
  if (b != x->quote) return true;
  // A quoted token that is no value keeps its quotes (document-type ids).
  HoldAttribute(x);
  SetState(x, ST_ATTRIBUTES);
  return true;
}

bool OnAttributeEquals(XML *x, uint8_t b) {
  if (IsBlank(b)) return true;
  Buffer_Clear(x);
  if (b == '"' || b == '\'') {
    x->quote = b;
    SetState(x, ST_ATTR_VALUE);
    return true;
  }
  x->quote = 0;
  SetState(x, ST_ATTR_VALUE);
  if (b == '>') {
    if (!Xml_EndToken(x, true)) return false;
    return EndTag(x);
  }
  return AppendDecoded(x, b);
}

bool OnAttributeValue(XML *x, uint8_t b) {
  bool ends = x->quote != 0 ? b == x->quote : IsBlank(b) || b == '>';
  if (!ends) return AppendDecoded(x, b);
  if (!Xml_EndToken(x, true)) return false;
  SetState(x, ST_ATTRIBUTES);
  return b == '>' ? EndTag(x) : true;
}

bool OnEndTag(XML *x, uint8_t b) {
  if (b != '>') {
    if (IsBlank(b)) return true;
    return NameAppend(x, b);
  }
  // The innermost element of that name closes with everything inside it;
  // an end tag that names no open element closes the innermost one.
  int32_t match = x->depth;
  for (int32_t i = x->depth; i >= 1; i--) {
    if (std::strcmp(x->level_names[i], x->name) == 0) {
      match = i;
      break;
    }
  }
  while (x->depth >= match && x->depth > 0) CloseElement(x);
  NameClear(x);
  SetState(x, ST_CONTENT);
  return true;
}

bool OnComment(XML *x, uint8_t b) {
  if (b == '>' && x->text.length >= 2 && x->text.data[x->text.length - 1] == '-' &&
      x->text.data[x->text.length - 2] == '-') {
    int32_t length = x->text.length - 2;
    const char *text = Buffer_Text(x);
    // One blank after "<!--" belongs to the markup (the writer puts it there).
    if (length > 0 && text[0] == ' ') {
      text++;
      length--;
    }
    bool ok = Xml_AddNode(x, XML_NODE_COMMENT, "!--", text, length);
    Buffer_Clear(x);
    x->comment = 0;
    SetState(x, ST_CONTENT);
    return ok;
  }
  char c = static_cast<char>(b);
  return Buffer_Append(x, &c, 1);
}

bool OnCdata(XML *x, uint8_t b) {
  char c = static_cast<char>(b);
  if (!Buffer_Append(x, &c, 1)) return false;
  int32_t n = x->text.length;
  if (n >= 3 && std::memcmp(x->text.data + n - 3, "]]>", 3) == 0) {
    x->text.length = n - 3;
    x->text.data[x->text.length] = '\0';
    x->solid_length = x->text.length;
    SetState(x, ST_CONTENT);
  } else if (x->depth == 0) {
    // Outside the top element the section is dropped; keep only its end.
    if (n > 3) {
      std::memmove(x->text.data, x->text.data + n - 2, 2);
      x->text.length = 2;
    }
  }
  return true;
}

bool OnSubset(XML *x, uint8_t b) {
  if (b == '[' && x->subset_depth < 255) x->subset_depth++;
  else if (b == ']' && --x->subset_depth == 0) SetState(x, ST_ATTRIBUTES);
  return true;
}

bool Step(XML *x, uint8_t b) {
  switch (x->state) {
  case ST_CONTENT: return OnContent(x, b);
  case ST_TAG_OPEN: return OnTagOpen(x, b);
  case ST_TAG_NAME: return OnTagName(x, b);
  case ST_ATTRIBUTES: return OnAttributes(x, b);
  case ST_ATTR_NAME: return OnAttributeName(x, b);
  case ST_ATTR_EQUALS: return OnAttributeEquals(x, b);
  case ST_ATTR_VALUE: return OnAttributeValue(x, b);
  case ST_QUOTED: return OnQuoted(x, b);
  case ST_END_TAG: return OnEndTag(x, b);
  case ST_COMMENT: return OnComment(x, b);
  case ST_CDATA: return OnCdata(x, b);
  case ST_SUBSET: return OnSubset(x, b);
  default: return false;
  }
}

void Xml_Output(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

void Xml_Delete(void *object_address) {
  XML **address = static_cast<XML **>(object_address);
  XML *x = *address;
  KVT_FREE(x->text.data);
  KVT_FREE(x);
  *address = nullptr;
}

} // namespace

// ---- Object -------------------------------------------------------------------------------------

XML *Xml_Create() {
  XML *x = KVT_CLASS_CREATE(XML, XML_CLASS_ID, Xml_Delete);
  x->info.object = x;
  x->info.class_name = "XML";
  x->info.sub_name = nullptr;
  x->info.log_level = -1;
  x->info.output_context = nullptr;
  x->info.output = Xml_Output;
  x->compact = 1;
  x->depth = 0;
  return x;
}

bool Xml_Release(XML **xml) { return KVT_RELEASE_CLASS(xml, XML_CLASS_ID); }

bool Xml_SetDictionary(XML *xml, Dictionary *dict) {
  KVT_CHECK_CLASS(xml, XML_CLASS_ID);
  xml->dict = dict;
  return true;
}

Dictionary *Xml_GetDictionary(XML *xml) {
  KVT_CHECK_CLASS(xml, XML_CLASS_ID);
  return xml->dict;
}

int32_t Xml_GetError(XML *xml) {
  KVT_CHECK_CLASS(xml, XML_CLASS_ID);
  return xml->error;
}

const char *Xml_GetErrorName(int32_t code) {
  if (code < 0 || code >= static_cast<int32_t>(sizeof(kErrorNames) / sizeof(kErrorNames[0])))
    return "Unknown";
  return kErrorNames[code];
}

bool Xml_SetWriteOption(XML *xml, bool compact) {
  KVT_CHECK_CLASS(xml, XML_CLASS_ID);
  xml->compact = compact ? 1 : 0;
  return true;
}

bool Xml_SetKeepBlanks(XML *xml, bool keep) {
  KVT_CHECK_CLASS(xml, XML_CLASS_ID);
  xml->keep_blanks = keep ? 1 : 0;
  return true;
}

bool Xml_Reset(XML *xml) {
  KVT_CHECK_CLASS(xml, XML_CLASS_ID);
  XML *x = xml;
  std::memset(x->node_types, 0, sizeof(x->node_types));
  std::memset(x->level_names, 0, sizeof(x->level_names));
  std::memset(x->containers, 0, sizeof(x->containers));
  std::memset(x->items, 0, sizeof(x->items));
  std::memset(x->parents, 0, sizeof(x->parents));
  x->depth = 0;
  x->consumed = 0;
  x->token_start = 0;
  x->sub_state = 0;
  x->state = ST_CONTENT;
  x->error = XML_ERROR_NONE;
  x->stream_position = 0;
  x->comment = 0;
  x->declaration = 0;
  x->self_closing = 0;
  x->subset_depth = 0;
  x->quote = 0;
  x->attribute[0] = '\0';
  NameClear(x);
  Buffer_Clear(x);
  if (x->dict != nullptr) Dictionary_Clear(x->dict);
  return true;
}

// ---- Reading ------------------------------------------------------------------------------------

bool Xml_ReadStream(XML *xml, Stream *stream) {
  KVT_CHECK_CLASS(xml, XML_CLASS_ID);
  KVT_CHECK_POINTER(stream);
  XML *x = xml;
  Xml_Reset(x);
  uint8_t chunk[kChunkSize];
  bool any = false;
  bool ok = true;
  for (;;) {
    int32_t got = 0;
    if (!Stream_Read(stream, chunk, sizeof(chunk), &got) || got <= 0) break;
    any = true;
    for (int32_t i = 0; i < got && ok; i++) {
      ok = Step(x, chunk[i]);
      x->consumed++;
      x->stream_position++;
    }
    if (!ok) break;
  }
  // Whatever is still open at the end of input stays as read, closed as an
  // end tag would close it: an element holding only its text becomes that
  // text, as the written document reads.
  if (ok) {
    while (x->depth > 0) CloseElement(x);
  }
  if (!any && x->error == 0) x->error = XML_ERROR_ZERO_LENGTH;
  if (x->error == 0 && !Stream_HasError(stream)) return true;
  if (x->error != 0 && !Stream_HasError(stream)) Stream_SetLastError(stream, x->error);
  if (x->error == XML_ERROR_ZERO_LENGTH) Xml_Log(x, 0, "Document is empty");
  return false;
}

bool Xml_ReadBuffer(XML *xml, const void *data, int32_t length) {
  KVT_CHECK_CLASS(xml, XML_CLASS_ID);
  if (length > 0) KVT_CHECK_POINTER(data);
  if (length < 0) length = 0;
  StreamView *view = StreamView_Create();
  StreamView_SetBuffer(view, const_cast<void *>(data), length, length);
  bool ok = Xml_ReadStream(xml, StreamView_GetStream(view));
  StreamView_Release(&view);
  return ok;
}

bool Xml_ReadFile(XML *xml, const char *path) {
  KVT_CHECK_CLASS(xml, XML_CLASS_ID);
  KVT_CHECK_POINTER(path);
  Xml_Reset(xml);
  File *file = File_Create();
  // File_Mode bits read and share read.
  if (!File_Open(file, path, FILE_MODE_READ | FILE_MODE_SHARED_READ)) {
    Xml_LogError(xml, "Unable to open file (%s)", path);
    File_Delete(&file);
    return false;
  }
  bool ok = Xml_ReadStream(xml, File_GetStream(file));
  File_Close(file);
  File_Delete(&file);
  return ok;
}

// ---- Writing ------------------------------------------------------------------------------------

namespace {

struct XmlWriter {
  Stream *stream;
  bool ok;
  bool compact;
  std::string out;
};

void Writer_Flush(XmlWriter &w) {
  if (!w.ok || w.out.empty()) return;
  int32_t written = 0;
  int32_t length = static_cast<int32_t>(w.out.size());
  if (!Stream_Write(w.stream, w.out.data(), length, &written) || written != length) w.ok = false;
  w.out.clear();
}

inline void Put(XmlWriter &w, const char *text, size_t length) {
  w.out.append(text, length);
  if (w.out.size() >= XML_WRITE_BUFFER_SIZE) Writer_Flush(w);
}
inline void Put(XmlWriter &w, const char *text) { Put(w, text, std::strlen(text)); }

void Indent(XmlWriter &w, int32_t depth) {
  if (w.compact) return;
  for (int32_t i = 0; i < depth; i++) Put(w, "    ", 4);
}

void LineBreak(XmlWriter &w) {
  if (!w.compact) Put(w, "\n", 1);
}

// An XML name: a letter, "_" or ":" (or any non-ASCII byte) first, then
// also digits, "-" and ".".
bool IsXmlName(const char *name) {
  if (name == nullptr || name[0] == '\0') return false;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; p++) {
    unsigned char c = *p;
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
    bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!letter && !(other && p != reinterpret_cast<const unsigned char *>(name))) return false;
  }
  return true;
}

bool CheckName(XML *x, XmlWriter &w, const char *name) {
  if (IsXmlName(name)) return true;
  Xml_LogError(x, "Not an XML name [%s]", name != nullptr ? name : "");
  w.ok = false;
  return false;
}

// Writes a text or attribute value with the characters the reader decodes
// escaped. In text, blanks at either end are written as references so that
// the trimming reader keeps them.
bool PutEscaped(XML *x, XmlWriter &w, const char *text, int32_t length, bool attribute) {
  int32_t first = 0, last = length;
  if (!attribute) {
    while (first < length && IsBlank(static_cast<uint8_t>(text[first]))) first++;
    while (last > first && IsBlank(static_cast<uint8_t>(text[last - 1]))) last--;
  }
  for (int32_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool edge = i < first || i >= last;
    char ref[16];
    switch (c) {
    case '&': Put(w, "&amp;", 5); continue;
    case '<': Put(w, "&lt;", 4); continue;
    case '>': Put(w, "&gt;", 4); continue;
    case '"': Put(w, "&quot;", 6); continue;
    case '\r': Put(w, "&#13;", 5); continue;
    case '\t':
    case '\n':
    case ' ':
      if (attribute ? c != ' ' : edge) {
        std::snprintf(ref, sizeof(ref), "&#%d;", c);
        Put(w, ref);
      } else {
        Put(w, text + i, 1);
      }
      continue;
    default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      if (c == 0x7F) {
        Put(w, "&#127;", 6);
        continue;
      }
      Xml_LogError(x, "Character 0x%02X cannot be written in XML", c);
      w.ok = false;
      return false;
    }
    Put(w, text + i, 1);
  }
  return true;
}

// A comment may not hold "--" nor end with "-": such a text is refused, as
// changing it (a blank between the dashes) would write another comment.
bool PutComment(XML *x, XmlWriter &w, const char *text, int32_t length) {
  std::string_view body(text, static_cast<size_t>(length));
  if (body.find("--") != std::string_view::npos || (!body.empty() && body.back() == '-')) {
    Xml_LogError(x, "Comment cannot be written in XML [%.*s]", length, text);
    w.ok = false;
    return false;
  }
  Put(w, "<!-- ", 5);
  Put(w, text, static_cast<size_t>(length));
  Put(w, "-->", 3);
  return true;
}

// An attribute is keyed "-name"; a key that lost a "#" before its "-" (the
// element "<#-x>") names an element.
inline bool IsAttributeKey(Dictionary *level, DictionaryItem *item, const char *key) {
  return key != nullptr && key[0] == '-' && !Dictionary_ItemGetHashFlag(level, item);
}

inline bool IsTextItem(Dictionary *level, DictionaryItem *item, const char *key) {
  return key != nullptr && Dictionary_ItemGetHashFlag(level, item) && std::strcmp(key, "text") == 0;
}

// True when the item is the last attribute of its level.
bool IsLastAttribute(Dictionary *level, DictionaryItem *item) {
  DictionaryItem *next = item;
  while (Dictionary_ItemGetNext(level, next, &next) && next != nullptr) {
    const char *key = nullptr;
    int32_t kind = Dictionary_ItemGetKind(level, next);
    if (Dictionary_ItemGetKey(level, next, &key) && IsAttributeKey(level, next, key) &&
        (kind == DICTIONARY_KIND_STRING || kind == DICTIONARY_KIND_NULL))
      return false;
  }
  return true;
}

// Whether a token that starts with a quote is that quote's whole token.
bool QuotesReadBack(const char *token) {
  char quote = token[0];
  if (quote != '"' && quote != '\'') return true;
  const char *close = std::strchr(token + 1, quote);
  return close != nullptr && close[1] == '\0';
}

bool WriteAttributes(XML *x, XmlWriter &w, Dictionary *child, bool declaration,
                     bool processing) {
  bool after_value = true; // the last thing written ends a token by itself
  DictionaryItem *it = nullptr;
  for (Dictionary_GetFirstItem(child, &it); it != nullptr && w.ok;
       Dictionary_ItemGetNext(child, it, &it)) {
    const char *key = nullptr;
    if (!Dictionary_ItemGetKey(child, it, &key) || !IsAttributeKey(child, it, key)) continue;
    const char *name = key + 1;
    int32_t kind = Dictionary_ItemGetKind(child, it);
    if (kind != DICTIONARY_KIND_STRING && kind != DICTIONARY_KIND_NULL) continue;
    // The tokens of a declaration or document type are written as they are.
    if (!declaration && !CheckName(x, w, name)) return false;
    if (kind == DICTIONARY_KIND_STRING) {
      if (name[0] == '\0') {
        Xml_LogError(x, "Attribute without a name");
        w.ok = false;
        return false;
      }
      // In a declaration, a name that is no XML name must still read back
      // as this one name: an "=" inside it would split it, one first would
      // give the token before it this value, and a quote first would begin
      // a quoted token.
      const char *equals = std::strchr(name + 1, '=');
      if (declaration && (equals != nullptr || (name[0] == '=' && !after_value) ||
                          name[0] == '"' || name[0] == '\'')) {
        Xml_LogError(x, "Attribute name cannot be written as it stands [%s]", name);
        w.ok = false;
        return false;
      }
      const char *text = nullptr;
      int32_t length = 0;
      Dictionary_ItemGetText(child, it, &text, &length);
      Put(w, " ", 1);
      Put(w, name);
      Put(w, "=\"", 2);
      if (!PutEscaped(x, w, text != nullptr ? text : "", length, true)) return false;
      Put(w, "\"", 1);
      after_value = true;
    } else {
      // The "?" that closes "<?...?>" follows the name or a quoted value
      // directly. Every other token gets its blank: without it, it would
      // join the token before it.
      bool closing = processing && after_value && std::strcmp(name, "?") == 0 &&
                     IsLastAttribute(child, it);
      // After a token, "=" begins that token's value, and a written quote
      // begins a quoted token that runs to the next such quote: such tokens
      // cannot be written so that they read back.
      if ((name[0] == '=' && !after_value) || !QuotesReadBack(name)) {
        Xml_LogError(x, "Token cannot be written as it stands [%s]", name);
        w.ok = false;
        return false;
      }
      if (!closing) Put(w, " ", 1);
      Put(w, name);
      after_value = false;
    }
  }
  return w.ok;
}

} // namespace

// Writes the items of a level; list_name names the elements of a List.
bool Xml_WriteLevel(XML *x, XmlWriter &w, Dictionary *level, int32_t depth, const char *list_name) {
  if (depth > XML_MAX_WRITE_DEPTH) {
    Xml_LogError(x, "Dictionary nests deeper than %d levels", XML_MAX_WRITE_DEPTH);
    w.ok = false;
    return false;
  }
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(level, &item); item != nullptr && w.ok;
       Dictionary_ItemGetNext(level, item, &item)) {
    const char *key = nullptr;
    Dictionary_ItemGetKey(level, item, &key);
    if (IsAttributeKey(level, item, key)) continue;
    bool text_item = list_name == nullptr && IsTextItem(level, item, key);
    // A key stored with its hash flag was read from a name starting with
    // "#": written without it, it would name another element ("<#!x>"
    // would become a declaration).
    std::string hashed;
    if (list_name == nullptr && !text_item && key != nullptr &&
        Dictionary_ItemGetHashFlag(level, item))
      hashed = std::string("#") + key;
    const char *name = list_name != nullptr ? list_name : !hashed.empty() ? hashed.c_str() : key;
    int32_t kind = Dictionary_ItemGetKind(level, item);
    if (kind == DICTIONARY_KIND_STRING) {
      const char *text = nullptr;
      int32_t length = 0;
      Dictionary_ItemGetText(level, item, &text, &length);
      if (text == nullptr) text = "";
      Indent(w, depth);
      if (text_item || name == nullptr) {
        PutEscaped(x, w, text, length, false);
      } else if (String_EqualsIgnoreCase(name, "!--")) {
        if (!PutComment(x, w, text, length)) return false;
      } else {
        if (!CheckName(x, w, name)) return false;
        Put(w, "<", 1);
        Put(w, name);
        Put(w, ">", 1);
        PutEscaped(x, w, text, length, false);
        Put(w, "</", 2);
        Put(w, name);
        Put(w, ">", 1);
      }
      LineBreak(w);
      continue;
    }
    if (kind != DICTIONARY_KIND_LIST && kind != DICTIONARY_KIND_DICTIONARY) continue;
    if (name == nullptr) continue; // an element needs a name
    Dictionary *child = nullptr;
    Dictionary_ItemGetChild(level, item, &child);
    if (kind == DICTIONARY_KIND_LIST) {
      if (child != nullptr && !Xml_WriteLevel(x, w, child, depth, name)) return false;
      continue;
    }
    bool declaration = name[0] == '?' || name[0] == '!';
    if (!declaration && !CheckName(x, w, name)) return false;
    Indent(w, depth);
    Put(w, "<", 1);
    Put(w, name);
    if (child != nullptr && !WriteAttributes(x, w, child, declaration, name[0] == '?'))
      return false;
    Put(w, ">", 1);
    // The content items (attributes aside): a lone text follows directly.
    int32_t content = 0;
    DictionaryItem *text_only = nullptr;
    DictionaryItem *it = nullptr;
    for (Dictionary_GetFirstItem(child, &it); it != nullptr; Dictionary_ItemGetNext(child, it, &it)) {
      const char *k = nullptr;
      Dictionary_ItemGetKey(child, it, &k);
      if (IsAttributeKey(child, it, k)) continue;
      content++;
      text_only = IsTextItem(child, it, k) && Dictionary_ItemGetKind(child, it) == DICTIONARY_KIND_STRING
                      ? it
                      : nullptr;
    }
    bool single_text = content == 1 && text_only != nullptr;
    if (single_text) {
      const char *text = nullptr;
      int32_t length = 0;
      Dictionary_ItemGetText(child, text_only, &text, &length);
      if (!PutEscaped(x, w, text != nullptr ? text : "", length, false)) return false;
    } else {
      LineBreak(w);
      if (child != nullptr && !Xml_WriteLevel(x, w, child, depth + 1, nullptr)) return false;
    }
    if (!declaration) {
      if (!single_text) Indent(w, depth);
      Put(w, "</", 2);
      Put(w, name);
      Put(w, ">", 1);
      LineBreak(w);
    }
  }
  return w.ok;
}

bool Xml_WriteStream(XML *xml, Stream *stream) {
  KVT_CHECK_CLASS(xml, XML_CLASS_ID);
  KVT_CHECK_POINTER(stream);
  if (xml->dict == nullptr) return false;
  XmlWriter w{stream, true, xml->compact != 0, std::string()};
  w.out.reserve(XML_WRITE_BUFFER_SIZE + 256);
  bool ok = Xml_WriteLevel(xml, w, xml->dict, 0, nullptr);
  Writer_Flush(w);
  return ok && w.ok;
}

// The writers as the stream helpers call them.
static bool Xml_WriteObject(void *object, Stream *stream) {
  return Xml_WriteStream(static_cast<XML *>(object), stream);
}

bool Xml_WriteBuffer(XML *xml, void *buffer, int32_t capacity, int32_t *written) {
  KVT_CHECK_CLASS(xml, XML_CLASS_ID);
  return StreamView_WriteInto(Xml_WriteObject, xml, buffer, capacity, written);
}

bool Xml_GetWriteLength(XML *xml, int32_t *length) {
  KVT_CHECK_CLASS(xml, XML_CLASS_ID);
  return NullStream_MeasureWrite(Xml_WriteObject, xml, length);
}

bool Xml_WriteFile(XML *xml, const char *path) {
  KVT_CHECK_CLASS(xml, XML_CLASS_ID);
  KVT_CHECK_POINTER(path);
  if (xml->dict == nullptr) return false;
  // The text is gathered first and saved whole: a failed save never leaves
  // a cut file in place of the old one.
  MemStream *text = File_CreateSaveStream();
  bool ok = Xml_WriteStream(xml, MemStream_GetStream(text));
  if (Stream_HasError(MemStream_GetStream(text))) ok = false;
  if (ok && !File_SaveStreamCommit(text, path, nullptr)) {
    Xml_LogError(xml, "Unable to save file (%s)", path);
    ok = false;
  }
  MemStream_Release(&text);
  return ok;
}

// ---- Building documents -------------------------------------------------------------------------

bool Xml_AddElement(Dictionary *parent, const char *name, DictionaryItem **item,
                    Dictionary **child) {
  KVT_CHECK_POINTER(parent);
  KVT_CHECK_POINTER(name);
  DictionaryItem *found = nullptr;
  Dictionary_FindOrAddItem(parent, name, &found);
  if (found == nullptr) return false;
  if (Dictionary_ItemGetKind(parent, found) != DICTIONARY_KIND_DICTIONARY)
    Dictionary_ItemSetKind(parent, found, DICTIONARY_KIND_DICTIONARY);
  if (item != nullptr) *item = found;
  if (child != nullptr) Dictionary_ItemGetChild(parent, found, child);
  return true;
}

bool Xml_SetAttribute(Dictionary *element, const char *name, const char *value) {
  KVT_CHECK_POINTER(element);
  KVT_CHECK_POINTER(name);
  char key[XML_NAME_SIZE];
  if (String_Format(key, sizeof(key), "-%s", name) >= static_cast<int32_t>(sizeof(key))) return false;
  return Dictionary_SetString(element, key, value != nullptr ? value : "");
}

bool Xml_SetDeclaration(Dictionary *document, const char *version, const char *encoding,
                        DictionaryItem **item) {
  KVT_CHECK_POINTER(document);
  DictionaryItem *found = nullptr;
  if (!Dictionary_FindItem(document, "?xml", nullptr, &found)) {
    Dictionary_InsertItem(document, nullptr, "?xml", &found);
    if (found == nullptr) return false;
  }
  if (Dictionary_ItemGetKind(document, found) != DICTIONARY_KIND_DICTIONARY)
    Dictionary_ItemSetKind(document, found, DICTIONARY_KIND_DICTIONARY);
  Dictionary *level = nullptr;
  Dictionary_ItemGetChild(document, found, &level);
  if (version != nullptr) Dictionary_SetString(level, "-version", version);
  else Dictionary_Remove(level, "-version");
  if (encoding != nullptr) Dictionary_SetString(level, "-encoding", encoding);
  else Dictionary_Remove(level, "-encoding");
  // The mark must close the declaration: move it behind the values.
  DictionaryItem *mark = nullptr;
  if (Dictionary_FindItem(level, "-?", nullptr, &mark)) Dictionary_RemoveItem(level, &mark);
  Dictionary_AddNull(level, "-?", nullptr);
  if (item != nullptr) *item = found;
  return true;
}

bool Xml_SetDoctype(Dictionary *document, const char *root_name, const char *keyword,
                    const char *public_id, const char *system_id, DictionaryItem **item) {
  KVT_CHECK_POINTER(document);
  DictionaryItem *found = nullptr;
  if (!Dictionary_FindItem(document, "!DOCTYPE", nullptr, &found)) {
    DictionaryItem *declaration = nullptr;
    Dictionary_FindItem(document, "?xml", nullptr, &declaration);
    Dictionary_InsertItem(document, declaration, "!DOCTYPE", &found);
    if (found == nullptr) return false;
  }
  Dictionary_ItemSetKind(document, found, DICTIONARY_KIND_NULL);
  Dictionary_ItemSetKind(document, found, DICTIONARY_KIND_DICTIONARY);
  Dictionary *level = nullptr;
  Dictionary_ItemGetChild(document, found, &level);
  for (const char *token : {root_name, keyword, public_id, system_id}) {
    if (token == nullptr) continue;
    char key[XML_NAME_SIZE];
    if (String_Format(key, sizeof(key), "-%s", token) >= static_cast<int32_t>(sizeof(key)))
      return false;
    Dictionary_AddNull(level, key, nullptr);
  }
  if (item != nullptr) *item = found;
  return true;
}

// ---- Logging ------------------------------------------------------------------------------------

void Xml_Log(XML *xml, int level, const char *format, ...) {
  KVT_CHECK_CLASS(xml, XML_CLASS_ID);
  if (!Class_InfoIsLogEnabled(&xml->info, level)) return;
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&xml->info, 0, format, args);
  va_end(args);
}

void Xml_LogError(XML *xml, const char *format, ...) {
  KVT_CHECK_CLASS(xml, XML_CLASS_ID);
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&xml->info, 0, format, args);
  va_end(args);
}
