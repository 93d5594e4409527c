// The property-list reader and writer (see core/plist.h).
//
// Reading goes through the XML reader with blanks kept, so that strings keep
// their leading and trailing blanks; the blank text between elements is
// passed over here. Writing builds the document with the XML building
// operations and prints it with the XML writer.
#include "core/plist.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <string>

#include "core/str.h"
#include "core/xml.h"

static const char kModule[] = "core/plist";

namespace {

constexpr int32_t kMaxDepth = XML_MAX_LEVELS;

// A double as the shortest text of 17 significant digits that reads back to
// the same value, independent of the locale.
std::string RealText(double value) {
  char text[64];
  auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::general, 17);
  return std::string(text, result.ptr);
}

// Float64 items keep a real's text exactly, so that no digit is lost.
bool SetRealText(Dictionary *level, DictionaryItem *item, const std::string &text) {
  Dictionary_ItemSetKind(level, item, DICTIONARY_KIND_FLOAT64);
  return Dictionary_ItemSetValue(level, item, text.data(), static_cast<int32_t>(text.size()));
}

void Plist_Output(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

void Plist_Delete(void *object_address) {
  Plist **address = static_cast<Plist **>(object_address);
  KVT_FREE(*address);
  *address = nullptr;
}

void Plist_PrintLine(void *user, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&static_cast<Plist *>(user)->info, 0, format, args);
  va_end(args);
}

inline bool IsTextItem(Dictionary *level, DictionaryItem *item) {
  const char *key = nullptr;
  return Dictionary_ItemGetKey(level, item, &key) && Dictionary_ItemGetHashFlag(level, item) &&
         std::strcmp(key, "text") == 0;
}

bool IsBlankText(const char *text, int32_t length) {
  for (int32_t i = 0; i < length; i++)
    if (std::strchr(" \t\r\n", text[i]) == nullptr) return false;
  return true;
}

// The text of a value element: a collapsed String's text, or the "#text" of
// an element that kept its level (none for an empty element).
bool ElementText(Dictionary *level, DictionaryItem *item, std::string *text) {
  text->clear();
  const char *data = nullptr;
  int32_t length = 0;
  if (Dictionary_ItemGetKind(level, item) == DICTIONARY_KIND_STRING) {
    Dictionary_ItemGetText(level, item, &data, &length);
    text->assign(data != nullptr ? data : "", static_cast<size_t>(length));
    return true;
  }
  Dictionary *child = nullptr;
  if (!Dictionary_ItemGetChild(level, item, &child) || child == nullptr) return false;
  DictionaryItem *it = nullptr;
  for (Dictionary_GetFirstItem(child, &it); it != nullptr; Dictionary_ItemGetNext(child, it, &it)) {
    if (!IsTextItem(child, it)) continue;
    Dictionary_ItemGetText(child, it, &data, &length);
    text->append(data != nullptr ? data : "", static_cast<size_t>(length));
  }
  return !text->empty();
}

// Converts one value element into a new item of target.
bool ConvertValue(Plist *p, Dictionary *source, DictionaryItem *element, const char *name,
                  Dictionary *target, const char *key, int32_t depth);

bool ConvertLevel(Plist *p, Dictionary *source, Dictionary *target, bool keyed, int32_t depth) {
  if (depth > kMaxDepth) return false;
  std::string key;
  bool have_key = false;
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(source, &item); item != nullptr;
       Dictionary_ItemGetNext(source, item, &item)) {
    if (IsTextItem(source, item)) continue; // blanks between elements
    const char *name = nullptr;
    if (!Dictionary_ItemGetKey(source, item, &name)) continue;
    // Comments, attributes and declarations: passed over; a key before
    // them still belongs to the next value.
    if (name[0] == '!' || name[0] == '-' || name[0] == '?') continue;
    if (keyed && !have_key && String_EqualsIgnoreCase(name, "key")) {
      ElementText(source, item, &key);
      have_key = true;
      continue;
    }
    if (!ConvertValue(p, source, item, name, target, have_key ? key.c_str() : nullptr, depth))
      return false;
    have_key = false;
  }
  if (have_key) {
    Plist_LogError(p, "Missing value for key [%s]", key.c_str());
    return false;
  }
  return true;
}

bool ConvertValue(Plist *p, Dictionary *source, DictionaryItem *element, const char *name,
                  Dictionary *target, const char *key, int32_t depth) {
  std::string text;
  bool has_text = ElementText(source, element, &text);
  bool is_dict = String_EqualsIgnoreCase(name, "dict");
  if (is_dict || String_EqualsIgnoreCase(name, "array")) {
    Dictionary *child = nullptr;
    Dictionary_ItemGetChild(source, element, &child);
    bool blank = Dictionary_ItemGetKind(source, element) == DICTIONARY_KIND_STRING &&
                 IsBlankText(text.data(), static_cast<int32_t>(text.size()));
    if (child == nullptr && !blank) return false;
    Dictionary *level = nullptr;
    if (is_dict) Dictionary_AddDictionary(target, key, &level, nullptr);
    else Dictionary_AddList(target, key, &level, nullptr);
    return child == nullptr || ConvertLevel(p, child, level, is_dict, depth + 1);
  }
  if (String_EqualsIgnoreCase(name, "string")) return Dictionary_AddString(target, key, text.c_str(), nullptr);
  if (String_EqualsIgnoreCase(name, "integer")) {
    if (!has_text) return false;
    return Dictionary_AddInt64(target, key, Dictionary_TextToInt64(text.c_str()), nullptr);
  }
  if (String_EqualsIgnoreCase(name, "real")) {
    if (!has_text) return false;
    // The text as written; the value is parsed when it is read.
    DictionaryItem *item = nullptr;
    Dictionary_AddItem(target, key, &item);
    if (item == nullptr) return false;
    std::string trimmed = text;
    while (!trimmed.empty() && std::strchr(" \t\r\n", trimmed.back()) != nullptr) trimmed.pop_back();
    size_t first = trimmed.find_first_not_of(" \t\r\n");
    trimmed.erase(0, first == std::string::npos ? trimmed.size() : first);
    return SetRealText(target, item, RealText(Dictionary_TextToFloat64(trimmed.c_str())));
  }
  if (String_EqualsIgnoreCase(name, "true")) return Dictionary_AddBoolean(target, key, true, nullptr);
  if (String_EqualsIgnoreCase(name, "false")) return Dictionary_AddBoolean(target, key, false, nullptr);
  Plist_LogError(p, "Unsupported data type encountered [%s]", name);
  return false;
}

bool AddText(Dictionary *parent, const char *name, const char *text) {
  DictionaryItem *item = nullptr;
  Dictionary_AddItem(parent, name, &item);
  if (item == nullptr) return false;
  Dictionary_ItemSetKind(parent, item, DICTIONARY_KIND_STRING);
  return Dictionary_ItemSetValue(parent, item, text, static_cast<int32_t>(std::strlen(text)));
}

bool AddContainer(Dictionary *parent, const char *name, Dictionary **child) {
  return Dictionary_AddDictionary(parent, name, child, nullptr);
}

} // namespace

// ---- Object -------------------------------------------------------------------------------------

Plist *Plist_Create() {
  Plist *p = KVT_CLASS_CREATE(Plist, PLIST_CLASS_ID, Plist_Delete);
  p->info.object = p;
  p->info.class_name = "Plist";
  p->info.sub_name = nullptr;
  p->info.log_level = -1;
  p->info.output_context = nullptr;
  p->info.output = Plist_Output;
  p->write_compact = 0;
  return p;
}

bool Plist_Release(Plist **plist) { return KVT_RELEASE_CLASS(plist, PLIST_CLASS_ID); }

bool Plist_SetDictionary(Plist *plist, Dictionary *dict) {
  KVT_CHECK_CLASS(plist, PLIST_CLASS_ID);
  plist->dict = dict;
  return true;
}

Dictionary *Plist_GetDictionary(Plist *plist) {
  KVT_CHECK_CLASS(plist, PLIST_CLASS_ID);
  return plist->dict;
}

// ---- Reading ------------------------------------------------------------------------------------

// Over the items of an element's level: a "key" element names the next value
// element; comments, attributes and declarations are passed over.
bool Plist_ConvertElement(Plist *plist, Dictionary *source, Dictionary *target) {
  KVT_CHECK_CLASS(plist, PLIST_CLASS_ID);
  KVT_CHECK_POINTER(source);
  KVT_CHECK_POINTER(target);
  if (ConvertLevel(plist, source, target, false, 0)) return true;
  Plist_LogError(plist, "Error while trying to parse plist");
  return false;
}

bool Plist_ReadFile(Plist *plist, const char *path) {
  KVT_CHECK_CLASS(plist, PLIST_CLASS_ID);
  KVT_CHECK_POINTER(path);
  if (plist->dict == nullptr) return false;
  Dictionary *document = Dictionary_Create();
  XML *xml = Xml_Create();
  Xml_SetDictionary(xml, document);
  Xml_SetKeepBlanks(xml, true);
  bool ok = Xml_ReadFile(xml, path);
  Xml_Release(&xml);
  Dictionary *top = nullptr;
  if (ok && !Dictionary_GetDictionary(document, "plist", &top)) {
    Plist_LogError(plist, "Failed to find plist doctype [%s]", path);
    ok = false;
  }
  if (ok) ok = Plist_ConvertElement(plist, top, plist->dict);
  if (ok && Class_InfoIsLogEnabled(&plist->info, INT_MAX)) {
    void *saved_user = nullptr;
    Dictionary_PrintFn saved = nullptr;
    Dictionary_GetPrintCallback(plist->dict, &saved_user, &saved);
    Dictionary_SetPrintCallback(plist->dict, plist, Plist_PrintLine);
    Dictionary_Dump(plist->dict);
    Dictionary_SetPrintCallback(plist->dict, saved_user, saved);
  }
  Dictionary_Release(&document);
  return ok;
}

// ---- Writing ------------------------------------------------------------------------------------

namespace {

bool WriteLevel(Plist *p, Dictionary *source, Dictionary *target, bool in_dict, int32_t depth) {
  // The XML writer refuses deeper trees; stop before building them.
  if (depth > XML_MAX_WRITE_DEPTH / 2) {
    Plist_LogError(p, "Dictionary nests too deep to write");
    return false;
  }
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(source, &item); item != nullptr;
       Dictionary_ItemGetNext(source, item, &item)) {
    const char *key = nullptr;
    Dictionary_ItemGetKey(source, item, &key);
    if (in_dict) {
      // A dict is pairs: a value without a key cannot be written.
      if (key == nullptr) {
        Plist_LogError(p, "Item without a key in a dict");
        return false;
      }
      // A key stored without its "#" or "." prefix is written with ".", so
      // that it reads back hidden rather than as a plain key.
      std::string name = Dictionary_ItemGetHashFlag(source, item) ? "." : "";
      if (!AddText(target, "key", (name + key).c_str())) return false;
    }
    int32_t kind = Dictionary_ItemGetKind(source, item);
    char number[64];
    switch (kind) {
    case DICTIONARY_KIND_BOOLEAN: {
      bool value = false;
      Dictionary_ItemGetBoolean(source, item, &value);
      if (!AddContainer(target, value ? "true" : "false", nullptr)) return false;
      break;
    }
    case DICTIONARY_KIND_INT64: {
      int64_t value = 0;
      Dictionary_ItemGetInt64(source, item, &value);
      String_Format(number, sizeof(number), "%lli", static_cast<long long>(value));
      if (!AddText(target, "integer", number)) return false;
      break;
    }
    case DICTIONARY_KIND_FLOAT64: {
      double value = 0;
      Dictionary_ItemGetFloat64(source, item, &value);
      // 17 significant digits give back the same double.
      if (!AddText(target, "real", RealText(value).c_str())) return false;
      break;
    }
    case DICTIONARY_KIND_STRING: {
      const char *text = nullptr;
      Dictionary_ItemGetText(source, item, &text, nullptr);
      if (!AddText(target, "string", text != nullptr ? text : "")) return false;
      break;
    }
    case DICTIONARY_KIND_LIST:
    case DICTIONARY_KIND_DICTIONARY: {
      bool dict = kind == DICTIONARY_KIND_DICTIONARY;
      Dictionary *element = nullptr;
      if (!AddContainer(target, dict ? "dict" : "array", &element)) return false;
      Dictionary *child = nullptr;
      Dictionary_ItemGetChild(source, item, &child);
      if (child != nullptr && !WriteLevel(p, child, element, dict, depth + 1)) return false;
      break;
    }
    default:
      Plist_LogError(p, "Unsupported data type encountered [%d]", kind);
      return false;
    }
  }
  return true;
}

} // namespace

bool Plist_WriteValue(Plist *plist, Dictionary *source, Dictionary *target, bool in_dict) {
  KVT_CHECK_CLASS(plist, PLIST_CLASS_ID);
  KVT_CHECK_POINTER(source);
  KVT_CHECK_POINTER(target);
  return WriteLevel(plist, source, target, in_dict, 0);
}

bool Plist_WriteFile(Plist *plist, const char *path) {
  KVT_CHECK_CLASS(plist, PLIST_CLASS_ID);
  KVT_CHECK_POINTER(path);
  if (plist->dict == nullptr) return false;
  Dictionary *document = Dictionary_Create();
  Xml_SetDeclaration(document, "1.0", "UTF-8", nullptr);
  Xml_SetDoctype(document, "plist", "PUBLIC", "\"-//Apple//DTD PLIST 1.0//EN\"",
                 "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"", nullptr);
  Dictionary *top = nullptr;
  Xml_AddElement(document, "plist", nullptr, &top);
  Xml_SetAttribute(top, "version", "1.0");
  // A lone unnamed List is a top-level array; anything else a top-level dict.
  Dictionary *source = Dictionary_Unwrap(plist->dict);
  Dictionary *list = Dictionary_UnwrapContainer(plist->dict);
  bool is_array = list != source;
  Dictionary *element = nullptr;
  Xml_AddElement(top, is_array ? "array" : "dict", nullptr, &element);
  bool ok = Plist_WriteValue(plist, is_array ? list : source, element, !is_array);
  if (ok) {
    XML *xml = Xml_Create();
    Xml_SetDictionary(xml, document);
    Xml_SetWriteOption(xml, plist->write_compact != 0);
    ok = Xml_WriteFile(xml, path);
    Xml_Release(&xml);
  }
  Dictionary_Release(&document);
  return ok;
}

// ---- Setting values -----------------------------------------------------------------------------

namespace {

DictionaryItem *FindValue(Plist *p, const char *path, Dictionary **level) {
  DictionaryItem *item = nullptr;
  *level = nullptr;
  if (!Dictionary_FindPath(Dictionary_Unwrap(p->dict), path, level, &item)) return nullptr;
  return item;
}

} // namespace

bool Plist_SetString(Plist *plist, const char *path, const char *value) {
  KVT_CHECK_CLASS(plist, PLIST_CLASS_ID);
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(value);
  if (plist->dict == nullptr) return false;
  Dictionary *level = nullptr;
  DictionaryItem *item = FindValue(plist, path, &level);
  if (item == nullptr) return Dictionary_SetString(Dictionary_Unwrap(plist->dict), path, value);
  Dictionary_ItemSetKind(level, item, DICTIONARY_KIND_STRING);
  return Dictionary_ItemSetString(level, item, value);
}

bool Plist_SetBool(Plist *plist, const char *path, bool value) {
  KVT_CHECK_CLASS(plist, PLIST_CLASS_ID);
  KVT_CHECK_POINTER(path);
  if (plist->dict == nullptr) return false;
  Dictionary *level = nullptr;
  DictionaryItem *item = FindValue(plist, path, &level);
  if (item == nullptr) return Dictionary_SetBoolean(Dictionary_Unwrap(plist->dict), path, value);
  Dictionary_ItemSetKind(level, item, DICTIONARY_KIND_BOOLEAN);
  return Dictionary_ItemSetBoolean(level, item, value);
}

bool Plist_SetReal(Plist *plist, const char *path, double value) {
  KVT_CHECK_CLASS(plist, PLIST_CLASS_ID);
  KVT_CHECK_POINTER(path);
  if (plist->dict == nullptr) return false;
  Dictionary *level = nullptr;
  DictionaryItem *item = FindValue(plist, path, &level);
  if (item == nullptr) {
    if (!Dictionary_SetFloat64(Dictionary_Unwrap(plist->dict), path, value)) return false;
    item = FindValue(plist, path, &level);
    if (item == nullptr) return false;
  }
  return SetRealText(level, item, RealText(value));
}

bool Plist_SetInteger(Plist *plist, const char *path, int64_t value) {
  KVT_CHECK_CLASS(plist, PLIST_CLASS_ID);
  KVT_CHECK_POINTER(path);
  if (plist->dict == nullptr) return false;
  Dictionary *level = nullptr;
  DictionaryItem *item = FindValue(plist, path, &level);
  if (item == nullptr) return Dictionary_SetInt64(Dictionary_Unwrap(plist->dict), path, value);
  Dictionary_ItemSetKind(level, item, DICTIONARY_KIND_INT64);
  return Dictionary_ItemSetInt64(level, item, value);
}

// ---- Logging ------------------------------------------------------------------------------------

void Plist_Log(Plist *plist, int level, const char *format, ...) {
  KVT_CHECK_CLASS(plist, PLIST_CLASS_ID);
  if (!Class_InfoIsLogEnabled(&plist->info, level)) return;
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&plist->info, 0, format, args);
  va_end(args);
}

void Plist_LogError(Plist *plist, const char *format, ...) {
  KVT_CHECK_CLASS(plist, PLIST_CLASS_ID);
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&plist->info, 0, format, args);
  va_end(args);
}
