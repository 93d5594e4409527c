// Checks and small helpers shared by the Dictionary's source files; not part
// of its interface.
#pragma once

#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"

namespace dictionary_internal {

inline void CheckItem(int line, const DictionaryItem *item) {
  static const char kSource[] = "core/dictionary";
  if (item == nullptr) Debug_Abort(kSource, line, "Pointer is NULL");
  if (item->magic != DICTIONARY_ITEM_MAGIC)
    Debug_Abort(kSource, line, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)",
                item, DICTIONARY_ITEM_MAGIC, item->magic);
}

inline int32_t KindOf(const DictionaryItem *item) {
  return item->flags & DICTIONARY_FLAG_KIND_MASK;
}

// The per-level key index (core/dictionary-index.cpp). It maps a stored key to
// the one item that carries it; a key carried by several items is only
// counted, and those look-ups walk the list, so the first item in order wins.
enum : int32_t { DICTIONARY_INDEX_MIN_COUNT = 24 };

// Finds the item with key (already stripped of its hash prefix) through the
// index, building the index when the level is large enough. Answers false when
// the index cannot decide (no index, or a duplicated key); then *item is unset.
bool KeyIndex_Find(Dictionary *dict, const char *key, DictionaryItem **item);
void KeyIndex_Add(Dictionary *dict, DictionaryItem *item, const char *key);
void KeyIndex_Remove(Dictionary *dict, const char *key);
// Records the item a walk found for a key the index could not decide alone.
void KeyIndex_Remember(Dictionary *dict, DictionaryItem *item, const char *key);
// Keys of the level holding a '.', as far as the index knows; -1 without an
// index. A path can name such a key across its segments.
int32_t KeyIndex_DottedKeys(const Dictionary *dict);
void KeyIndex_Drop(Dictionary *dict);

} // namespace dictionary_internal

using dictionary_internal::CheckItem;
using dictionary_internal::KindOf;
using dictionary_internal::KeyIndex_Add;
using dictionary_internal::KeyIndex_DottedKeys;
using dictionary_internal::KeyIndex_Drop;
using dictionary_internal::KeyIndex_Find;
using dictionary_internal::KeyIndex_Remember;
using dictionary_internal::KeyIndex_Remove;

#define CHECK_DICT(dict) KVT_CHECK_CLASS((dict), DICTIONARY_CLASS_ID)
#define CHECK_ITEM(item) CheckItem(__LINE__, (item))
