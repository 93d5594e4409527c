// The per-level key index of the Dictionary. Levels are ordered lists, so a
// keyed look-up walks them; for a large level (configuration trees, merged
// documents, task tables) that turns whole-level operations quadratic. The
// index keeps keyed look-ups constant-time without changing the list order or
// the rule that the first item with a key wins.
#include "core/dictionary-internal.h"

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

// Looks keys up as they are, without a string of their own.
struct DictionaryIndexHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
};

struct DictionaryKeyIndex {
  struct Entry {
    DictionaryItem *item; // the item with this key; NULL when not known
    int32_t count;        // items of the level that carry this key
  };
  bool case_sensitive;
  int32_t dotted; // items whose key holds a '.': a path may name them across segments
  std::unordered_map<std::string, Entry, DictionaryIndexHash, std::equal_to<>> entries;
};

namespace dictionary_internal {
namespace {

std::string IndexKey(const DictionaryKeyIndex *index, const char *key) {
  std::string folded(key);
  if (!index->case_sensitive)
    for (char &c : folded)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folded;
}

// The key as the index holds it, folded into buffer (or spill when it does
// not fit) for a case-insensitive level.
constexpr size_t kLookupBufferSize = 128;

std::string_view LookupKey(const DictionaryKeyIndex *index, const char *key,
                           char (&buffer)[kLookupBufferSize], std::string &spill) {
  size_t length = std::strlen(key);
  if (index->case_sensitive) return std::string_view(key, length);
  char *out = buffer;
  if (length >= kLookupBufferSize) {
    spill.assign(key, length);
    out = spill.data();
  }
  for (size_t i = 0; i < length; i++) {
    char c = key[i];
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::string_view(out, length);
}

bool HasDot(const char *key) { return std::strchr(key, '.') != nullptr; }

void Build(Dictionary *dict) {
  auto *index = new DictionaryKeyIndex{dict->case_sensitive != 0, 0, {}};
  index->entries.reserve(static_cast<size_t>(dict->count));
  for (DictionaryItem *it = dict->first; it != nullptr; it = it->next) {
    if (it->key == nullptr) continue;
    if (HasDot(it->key)) index->dotted++;
    auto [slot, added] = index->entries.try_emplace(IndexKey(index, it->key),
                                                    DictionaryKeyIndex::Entry{it, 0});
    slot->second.count++;
    if (!added) slot->second.item = nullptr;
  }
  dict->key_index = index;
}

} // namespace

bool KeyIndex_Find(Dictionary *dict, const char *key, DictionaryItem **item) {
  DictionaryKeyIndex *index = dict->key_index;
  if (index != nullptr && index->case_sensitive != (dict->case_sensitive != 0)) {
    KeyIndex_Drop(dict);
    index = nullptr;
  }
  if (index == nullptr) {
    if (dict->count < DICTIONARY_INDEX_MIN_COUNT) return false;
    Build(dict);
    index = dict->key_index;
  }
  char buffer[kLookupBufferSize];
  std::string spill;
  auto found = index->entries.find(LookupKey(index, key, buffer, spill));
  if (found == index->entries.end()) {
    *item = nullptr;
    return true;
  }
  if (found->second.count != 1 || found->second.item == nullptr) return false;
  *item = found->second.item;
  return true;
}

void KeyIndex_Add(Dictionary *dict, DictionaryItem *item, const char *key) {
  DictionaryKeyIndex *index = dict->key_index;
  if (index == nullptr) return;
  if (HasDot(key)) index->dotted++;
  auto [slot, added] =
      index->entries.try_emplace(IndexKey(index, key), DictionaryKeyIndex::Entry{item, 0});
  slot->second.count++;
  if (!added) slot->second.item = nullptr;
}

void KeyIndex_Remove(Dictionary *dict, const char *key) {
  DictionaryKeyIndex *index = dict->key_index;
  if (index == nullptr) return;
  char buffer[kLookupBufferSize];
  std::string spill;
  auto found = index->entries.find(LookupKey(index, key, buffer, spill));
  if (found == index->entries.end()) return;
  if (HasDot(key)) index->dotted--;
  if (--found->second.count <= 0) {
    index->entries.erase(found);
    return;
  }
  // One of several left: which one comes first is decided by a walk.
  found->second.item = nullptr;
}

void KeyIndex_Remember(Dictionary *dict, DictionaryItem *item, const char *key) {
  DictionaryKeyIndex *index = dict->key_index;
  if (index == nullptr) return;
  char buffer[kLookupBufferSize];
  std::string spill;
  auto found = index->entries.find(LookupKey(index, key, buffer, spill));
  if (found != index->entries.end() && found->second.count == 1) found->second.item = item;
}

int32_t KeyIndex_DottedKeys(const Dictionary *dict) {
  return dict->key_index != nullptr ? dict->key_index->dotted : -1;
}

void KeyIndex_Drop(Dictionary *dict) {
  delete dict->key_index;
  dict->key_index = nullptr;
}

} // namespace dictionary_internal
