#include "tests/support/dictionary_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Reader {
  const char *p;
};

[[noreturn]] void Fail(const Reader &r, const char *what) {
  std::fprintf(stderr, "bad dictionary literal (%s) at: %s\n", what, r.p);
  std::abort();
}

void SkipBlanks(Reader &r) {
  while (*r.p == ' ' || *r.p == '\n' || *r.p == '\t' || *r.p == ',') r.p++;
}

bool IsWordChar(char c) {
  return c != '\0' && std::strchr(" \t\n,:{}[]\"", c) == nullptr;
}

std::string ReadQuoted(Reader &r) {
  std::string text;
  r.p++; // opening quote
  while (*r.p != '"') {
    if (*r.p == '\0') Fail(r, "unterminated text");
    if (*r.p == '\\' && r.p[1] != '\0') r.p++;
    text += *r.p++;
  }
  r.p++;
  return text;
}

std::string ReadWord(Reader &r) {
  std::string word;
  while (IsWordChar(*r.p)) word += *r.p++;
  return word;
}

int32_t ScalarKind(const std::string &word) {
  if (word == "null") return DICTIONARY_KIND_NULL;
  if (word == "true" || word == "false") return DICTIONARY_KIND_BOOLEAN;
  if (word.empty()) return DICTIONARY_KIND_STRING;
  char *end = nullptr;
  std::strtoll(word.c_str(), &end, 10);
  if (*end == '\0') return DICTIONARY_KIND_INT64;
  std::strtod(word.c_str(), &end);
  if (*end == '\0') return DICTIONARY_KIND_FLOAT64;
  return DICTIONARY_KIND_STRING;
}

void ReadItems(Reader &r, Dictionary *level, char close);

// One value into the (already added) item.
void ReadValue(Reader &r, Dictionary *level, DictionaryItem *item) {
  SkipBlanks(r);
  if (*r.p == '{' || *r.p == '[') {
    char open = *r.p++;
    Dictionary_ItemSetKind(level, item,
                           open == '{' ? DICTIONARY_KIND_DICTIONARY : DICTIONARY_KIND_LIST);
    Dictionary *child = nullptr;
    Dictionary_ItemGetChild(level, item, &child);
    ReadItems(r, child, open == '{' ? '}' : ']');
    return;
  }
  if (*r.p == '"') {
    std::string text = ReadQuoted(r);
    Dictionary_ItemSetKind(level, item, DICTIONARY_KIND_STRING);
    Dictionary_ItemSetValue(level, item, text.data(), static_cast<int32_t>(text.size()));
    return;
  }
  std::string word = ReadWord(r);
  if (word.empty()) Fail(r, "value expected");
  int32_t kind = ScalarKind(word);
  Dictionary_ItemSetKind(level, item, kind);
  if (kind == DICTIONARY_KIND_BOOLEAN) Dictionary_ItemSetBoolean(level, item, word == "true");
  else if (kind != DICTIONARY_KIND_NULL)
    Dictionary_ItemSetValue(level, item, word.data(), static_cast<int32_t>(word.size()));
}

void ReadItems(Reader &r, Dictionary *level, char close) {
  for (;;) {
    SkipBlanks(r);
    if (*r.p == close) {
      r.p++;
      return;
    }
    if (*r.p == '\0') Fail(r, "unterminated level");
    // A key is a word or quoted text followed by ':'; otherwise an unnamed value.
    Reader look = r;
    std::string key;
    bool keyed = false;
    if (close == '}') {
      key = *look.p == '"' ? ReadQuoted(look) : ReadWord(look);
      while (*look.p == ' ') look.p++;
      if (*look.p == ':') {
        keyed = true;
        r.p = look.p + 1;
      }
    }
    DictionaryItem *item = nullptr;
    Dictionary_AddItem(level, keyed ? key.c_str() : nullptr, &item);
    ReadValue(r, level, item);
  }
}

void Describe(Dictionary *level, std::string &out, bool list) {
  out += list ? '[' : '{';
  DictionaryItem *item = nullptr;
  bool first = true;
  for (bool more = Dictionary_GetFirstItem(level, &item); more;
       more = Dictionary_ItemGetNext(level, item, &item)) {
    if (!first) out += ',';
    first = false;
    const char *key = nullptr;
    if (Dictionary_ItemGetKey(level, item, &key)) {
      if (Dictionary_ItemGetHashFlag(level, item)) out += '#';
      out += key;
      out += ':';
    }
    int32_t kind = Dictionary_ItemGetKind(level, item);
    Dictionary *child = nullptr;
    if (Dictionary_ItemGetChild(level, item, &child)) {
      Describe(child, out, kind == DICTIONARY_KIND_LIST);
      continue;
    }
    const char *text = nullptr;
    int32_t length = 0;
    if (!Dictionary_ItemGetText(level, item, &text, &length)) {
      out += '?';
    } else if (kind == DICTIONARY_KIND_STRING) {
      out += '"';
      out.append(text, static_cast<size_t>(length));
      out += '"';
    } else {
      out.append(text, static_cast<size_t>(length));
    }
  }
  out += list ? ']' : '}';
}

} // namespace

void TestDict_Fill(Dictionary *level, const char *literal) {
  Reader r{literal};
  SkipBlanks(r);
  if (*r.p != '{' && *r.p != '[') Fail(r, "{ or [ expected");
  char close = *r.p == '{' ? '}' : ']';
  r.p++;
  ReadItems(r, level, close);
  SkipBlanks(r);
  if (*r.p != '\0') Fail(r, "text after the literal");
}

Dictionary *TestDict_Parse(const char *literal) {
  Dictionary *root = Dictionary_Create();
  TestDict_Fill(root, literal);
  return root;
}

std::string TestDict_Describe(Dictionary *level) {
  std::string out;
  Dictionary *parent = nullptr;
  DictionaryItem *parent_item = nullptr;
  bool list = Dictionary_GetParent(level, &parent, &parent_item) &&
              Dictionary_ItemGetKind(parent, parent_item) == DICTIONARY_KIND_LIST;
  Describe(level, out, list);
  return out;
}

DictionaryItem *TestDict_Item(Dictionary *dict, const char *key) {
  DictionaryItem *item = nullptr;
  Dictionary_FindItem(dict, key, nullptr, &item);
  return item;
}

Dictionary *TestDict_Child(Dictionary *dict, const char *key) {
  Dictionary *child = nullptr;
  Dictionary_ItemGetChild(dict, TestDict_Item(dict, key), &child);
  return child;
}

std::string TestDict_KeyOf(Dictionary *dict, DictionaryItem *item) {
  const char *key = nullptr;
  return Dictionary_ItemGetKey(dict, item, &key) ? key : "(none)";
}
