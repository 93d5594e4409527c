// The macro expander: one pass over the text with a stack of open braces,
// values from the namespace table and the caller's resolver, and the walk
// that expands every String value of a Dictionary tree.
//
// Every output byte carries a mark saying whether it came from data (a value
// read from outside). Marked bytes are inert: they are not on the brace stack,
// they may not form a macro name, and a value that is data, or was computed
// from marked arguments, is neither expanded again nor allowed to reopen a
// brace. Without the marks an environment variable holding "{Env:SECRET}" or
// a URL decoding to "{CommandLine" would become part of the macro language.

#include <cstring>

#include "core/base64.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/executable.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/hmac.h"
#include "core/linux/registry.h"
#include "core/socket.h"
#include "core/str.h"
#include "core/url.h"

static const char kModule[] = "core/str";

namespace {

// ---- The namespace table -----------------------------------------------------

bool AlwaysData(const char *) { return true; }

// Only "FromHex" of the string functions turns outside text into new bytes;
// the others are computed from their arguments, whose marks carry over.
bool StringDataName(const char *name) { return String_EqualsIgnoreCase(name, "FromHex"); }

// A file URL turned into a path has its percent-escapes decoded.
bool PathDataName(const char *name) { return String_EqualsIgnoreCase(name, "PathFromUrl"); }

struct MacroNamespace {
  StringMacroHandler handler;
  // True when the value of that name is data; NULL: computed from arguments.
  bool (*is_data)(const char *name);
};

// In the order in which they are tried.
const MacroNamespace kNamespaces[] = {
    {String_MacroSystem, AlwaysData},
    {String_MacroString, StringDataName},
    {String_MacroMath, nullptr},
    {String_MacroCommandLineTime, AlwaysData},
    {Path_MacroFunction, PathDataName},
    // Version strings and data stores are read from files; a data store
    // lies outside the bytes a code signature covers.
    {Executable_MacroValue, AlwaysData},
    {Base64_MacroFunction, AlwaysData},
    {Hash_MacroFunction, AlwaysData},
    {Url_MacroFunction, AlwaysData},
    {Socket_MacroNamespace, AlwaysData},
    {Registry_MacroFunction, AlwaysData},
    {Hmac_MacroFunction, AlwaysData},
};

// ---- Data marks --------------------------------------------------------------

struct DataMarks {
  uint64_t bits[(STRING_EXPAND_BUFFER_SIZE + 63) / 64];
  // False while no byte is marked; the bits are then stale and are only
  // cleared when the first mark is set, so plain text costs nothing.
  bool any = false;

  void Clear() { any = false; }
  bool Get(int32_t i) const { return any && ((bits[i >> 6] >> (i & 63)) & 1) != 0; }
  void Set(int32_t i, bool on) {
    uint64_t bit = uint64_t{1} << (i & 63);
    if (on) {
      if (!any) std::memset(bits, 0, sizeof(bits));
      any = true;
      bits[i >> 6] |= bit;
    } else if (any) {
      bits[i >> 6] &= ~bit;
    }
  }
  bool AnyIn(int32_t from, int32_t to) const {
    if (!any) return false;
    for (int32_t i = from; i < to; i++)
      if (Get(i)) return true;
    return false;
  }
};

struct Expansion {
  void *context;
  StringMacroResolver resolver;
};

// How the caller's resolver asks that its current answer be taken: as data,
// or as already expanded (in another context) with the marks of that
// expansion. One per running resolver call; nested calls chain through the
// thread's pointer.
struct ResolverAnswer {
  bool data = false;
  bool expanded = false;
  DataMarks *marks = nullptr; // the answer's byte marks, when expanded
  int32_t depth = 0;          // the depth of the expansion that asked
};
thread_local ResolverAnswer *t_answer = nullptr;

int32_t ExpandInto(const char *text, char *out, DataMarks *marks, const Expansion &expansion,
                   int32_t depth);

// Expands a value that contains macros in place (one level deeper), with its
// marks. Kept out of ExpandInto so that the second buffer is on the stack
// only when a value really nests.
[[gnu::noinline]] int32_t ExpandValue(char *value, DataMarks *marks, const Expansion &expansion,
                                      int32_t depth) {
  char expanded[STRING_EXPAND_BUFFER_SIZE];
  int32_t result = ExpandInto(value, expanded, marks, expansion, depth);
  if (result == STRING_EXPAND_OK) std::memcpy(value, expanded, std::strlen(expanded) + 1);
  return result;
}

// Finds the value of one macro. *data tells whether the namespace that
// answered reads it from outside; *expanded that the caller's resolver
// expanded its answer already, leaving its marks in value_marks.
bool Resolve(const char *name, const char *arguments, char *value, bool *data, bool *expanded,
             DataMarks *value_marks, const Expansion &expansion, int32_t depth) {
  *expanded = false;
  for (const MacroNamespace &space : kNamespaces) {
    value[0] = '\0';
    if (space.handler(name, arguments, value, STRING_EXPAND_BUFFER_SIZE)) {
      *data = space.is_data != nullptr && space.is_data(name);
      return true;
    }
  }
  value[0] = '\0';
  *data = false;
  if (expansion.resolver == nullptr) return false;
  ResolverAnswer answer;
  answer.marks = value_marks;
  answer.depth = depth;
  ResolverAnswer *outer = t_answer;
  t_answer = &answer;
  bool resolved =
      expansion.resolver(expansion.context, name, arguments, value, STRING_EXPAND_BUFFER_SIZE);
  t_answer = outer;
  if (!resolved) return false;
  *data = answer.data;
  *expanded = answer.expanded && !answer.data;
  if (!*expanded) value_marks->Clear();
  return true;
}

// The expansion of text into out (STRING_EXPAND_BUFFER_SIZE bytes); marks
// receives which output bytes are data. 0 or 1 (failure, logged).
int32_t ExpandInto(const char *text, char *out, DataMarks *marks, const Expansion &expansion,
                   int32_t depth) {
  if (depth <= 0) {
    KVT_LOG(LOG_DEBUG, 0, "String expansion failed, too deep macro in macro expansion [%s]",
            text);
    return STRING_EXPAND_FAILED;
  }
  marks->Clear();
  out[0] = '\0';
  if (text[0] == '\0') return STRING_EXPAND_OK;

  int32_t open[STRING_EXPAND_MAX_BRACES];
  int32_t open_count = 0;
  int32_t n = 0;
  char value[STRING_EXPAND_BUFFER_SIZE];
  DataMarks value_marks;

  for (const char *p = text; *p != '\0'; p++) {
    if (n >= STRING_EXPAND_BUFFER_SIZE - 1) {
      KVT_LOG(LOG_DEBUG, 0, "String expansion failed, string too large [%s]", text);
      return STRING_EXPAND_FAILED;
    }
    char c = *p;
    if (c == '{') {
      if (open_count == STRING_EXPAND_MAX_BRACES) {
        KVT_LOG(LOG_DEBUG, 0, "String expansion failed, too many nested braces [%s]", text);
        return STRING_EXPAND_FAILED;
      }
      open[open_count++] = n;
      marks->Set(n, false);
      out[n++] = c;
      continue;
    }
    if (c != '}' || open_count == 0) {
      marks->Set(n, false);
      out[n++] = c;
      continue;
    }

    // A closing brace: the macro text lies between the innermost open brace
    // and here.
    int32_t start = open[--open_count];
    out[n] = '\0';
    char *name = out + start + 1;
    char *colon = static_cast<char *>(std::memchr(name, ':', static_cast<size_t>(n - start - 1)));
    int32_t name_end = colon != nullptr ? static_cast<int32_t>(colon - out) + 1 : n;
    const char *arguments = nullptr;
    bool resolved = false;
    bool data = false;
    bool expanded = false;
    value_marks.Clear();
    // A name made of data is no macro: data may not choose what runs.
    if (!marks->AnyIn(start + 1, name_end)) {
      if (colon != nullptr) {
        *colon = '\0';
        arguments = colon + 1;
      }
      if (String_EqualsIgnoreCase(name, "This")) {
        // The text before the outermost open brace, this one counted as open.
        int32_t end = open_count > 0 ? open[0] : start;
        std::memcpy(value, out, static_cast<size_t>(end));
        value[end] = '\0';
        for (int32_t i = 0; i < end; i++) value_marks.Set(i, marks->Get(i));
        data = value_marks.any;
        resolved = true;
      } else {
        resolved =
            Resolve(name, arguments, value, &data, &expanded, &value_marks, expansion, depth);
      }
      // A value computed from data is data.
      if (resolved && arguments != nullptr && marks->AnyIn(name_end, n)) data = true;
    }
    if (!resolved) {
      if (colon != nullptr) *colon = ':';
      marks->Set(n, false);
      out[n++] = '}';
      continue;
    }

    int32_t length = static_cast<int32_t>(std::strlen(value));
    if (data) {
      // Marks of a "This" value are already per byte; everything else is
      // data as a whole.
      if (!value_marks.any)
        for (int32_t i = 0; i < length; i++) value_marks.Set(i, true);
    } else if (!expanded && std::memchr(value, '{', static_cast<size_t>(length)) != nullptr) {
      int32_t result = ExpandValue(value, &value_marks, expansion, depth - 1);
      if (result != STRING_EXPAND_OK) return result;
      length = static_cast<int32_t>(std::strlen(value));
    }

    int32_t room = STRING_EXPAND_BUFFER_SIZE - start;
    if (length >= room) {
      KVT_LOG(LOG_DEBUG, 0, "String expansion failed for %s:%s [%d >= %d]", name,
              arguments != nullptr ? arguments : "(null)", length, room);
      return STRING_EXPAND_FAILED;
    }
    std::memcpy(out + start, value, static_cast<size_t>(length));
    for (int32_t i = 0; i < length; i++) marks->Set(start + i, value_marks.Get(i));
    n = start + length;
    // A value may open a larger macro that the following text closes; a
    // brace that is data never does.
    if (length > 0 && value[0] == '{' && !value_marks.Get(0)) open[open_count++] = start;
  }
  out[n] = '\0';
  return STRING_EXPAND_OK;
}

} // namespace

int32_t String_ExpandMacros(char *text, int32_t size, void *context, StringMacroResolver resolver,
                            int32_t depth) {
  KVT_CHECK_POINTER(text);
  if (text[0] == '\0' && depth > 0) return STRING_EXPAND_OK;
  char out[STRING_EXPAND_BUFFER_SIZE];
  DataMarks marks;
  Expansion expansion{context, resolver};
  int32_t result = ExpandInto(text, out, &marks, expansion, depth);
  if (result != STRING_EXPAND_OK) return result;
  return String_Copy(text, out, size) >= size ? STRING_EXPAND_CUT : STRING_EXPAND_OK;
}

bool String_Expand(char *text, int32_t size, void *context, StringMacroResolver resolver) {
  return String_ExpandMacros(text, size, context, resolver, STRING_EXPAND_DEPTH) ==
         STRING_EXPAND_OK;
}

void String_AnswerIsData() {
  if (t_answer != nullptr) t_answer->data = true;
}

int32_t String_ExpandAnswer(char *text, int32_t size, void *context,
                            StringMacroResolver resolver) {
  KVT_CHECK_POINTER(text);
  ResolverAnswer *answer = t_answer;
  // Outside a resolver this is a plain expansion.
  if (answer == nullptr) return String_ExpandMacros(text, size, context, resolver, STRING_EXPAND_DEPTH);
  char out[STRING_EXPAND_BUFFER_SIZE];
  DataMarks marks;
  Expansion expansion{context, resolver};
  int32_t result = ExpandInto(text, out, &marks, expansion, answer->depth - 1);
  if (result != STRING_EXPAND_OK) return result;
  int32_t length = String_Copy(text, out, size);
  if (length >= size) return STRING_EXPAND_CUT;
  answer->marks->Clear();
  for (int32_t i = 0; i < length; i++) answer->marks->Set(i, marks.Get(i));
  answer->expanded = true;
  return STRING_EXPAND_OK;
}

// ---- Dictionary trees ------------------------------------------------------------

namespace {

void ScratchReserve(StringExpandScratch *scratch, int32_t size) {
  if (scratch->size >= size) return;
  char *grown = static_cast<char *>(KVT_ALLOC(size, 0));
  if (scratch->owned) KVT_FREE(scratch->buffer);
  scratch->buffer = grown;
  scratch->size = size;
  scratch->owned = true;
}

bool IsExcluded(Dictionary *dict, DictionaryItem *item, const char *exclude_filter) {
  if (exclude_filter == nullptr) return false;
  char path[4096];
  // An item whose path cannot be spelled out cannot be shown not to match;
  // it keeps its text.
  if (!Dictionary_GetItemPath(dict, item, nullptr, path, sizeof(path))) return true;
  return String_MatchWildcardListIgnoreCase(path, exclude_filter);
}

void ExpandItem(Dictionary *dict, DictionaryItem *item, const char *exclude_filter, void *context,
                StringMacroResolver resolver, StringExpandScratch *scratch) {
  const char *text = nullptr;
  int32_t length = 0;
  if (!Dictionary_ItemGetText(dict, item, &text, &length) || text == nullptr) return;
  // Without an opening brace there is nothing to expand.
  if (std::memchr(text, '{', static_cast<size_t>(length)) == nullptr) return;
  if (IsExcluded(dict, item, exclude_filter)) return;
  int32_t wanted = length + 1;
  for (;;) {
    ScratchReserve(scratch, wanted);
    std::memcpy(scratch->buffer, text, static_cast<size_t>(length) + 1);
    int32_t result =
        String_ExpandMacros(scratch->buffer, scratch->size, context, resolver, STRING_EXPAND_DEPTH);
    if (result != STRING_EXPAND_CUT) break;
    wanted = scratch->size * 2;
  }
  Dictionary_ItemSetValue(dict, item, scratch->buffer,
                          static_cast<int32_t>(std::strlen(scratch->buffer)));
}

} // namespace

bool String_ExpandDictionaryItems(Dictionary *dict, const char *exclude_filter, void *context,
                                  StringMacroResolver resolver, StringExpandScratch *scratch) {
  KVT_CHECK_POINTER(dict);
  KVT_CHECK_POINTER(scratch);
  DictionaryItem *item = nullptr;
  for (bool more = Dictionary_GetFirstItem(dict, &item); more && item != nullptr;
       more = Dictionary_ItemGetNext(dict, item, &item)) {
    int32_t kind = Dictionary_ItemGetKind(dict, item);
    if (kind == DICTIONARY_KIND_LIST || kind == DICTIONARY_KIND_DICTIONARY) {
      Dictionary *child = nullptr;
      if (Dictionary_ItemGetChild(dict, item, &child) && child != nullptr)
        String_ExpandDictionaryItems(child, exclude_filter, context, resolver, scratch);
    } else if (kind == DICTIONARY_KIND_STRING) {
      ExpandItem(dict, item, exclude_filter, context, resolver, scratch);
    }
  }
  return true;
}

bool String_ExpandDictionaryExcept(Dictionary *dict, const char *exclude_filter, void *context,
                                   StringMacroResolver resolver) {
  KVT_CHECK_POINTER(dict);
  char initial[128];
  StringExpandScratch scratch{initial, sizeof(initial), false};
  String_ExpandDictionaryItems(dict, exclude_filter, context, resolver, &scratch);
  if (scratch.owned) KVT_FREE(scratch.buffer);
  return true;
}

bool String_ExpandDictionary(Dictionary *dict, void *context, StringMacroResolver resolver) {
  return String_ExpandDictionaryExcept(dict, nullptr, context, resolver);
}
