// Checks and small helpers shared by the Dictionary's source files; not part
// of its interface.
#pragma once

#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"

// A walk over one level that the code it calls out to may change: removing
// the item it stands on, the one after it or the level's own item, adding
// items anywhere. Each item that was on the level when the walk began and is
// still there is visited once; items added meanwhile are not visited, so a
// callback that adds an item per item still ends.
struct DictionaryWalk {
  Dictionary *level;     // NULL once the level is gone
  DictionaryItem *next;  // the item to visit next
  uint32_t born_before;  // the tree's insertion count at the start
  bool backward;
  DictionaryWalk *outer; // the next walk under way on the same level
};

namespace dictionary_internal {

inline void CheckItem(int line, const DictionaryItem *item) {
  static const char kSource[] = "core/dictionary";
  if (item == nullptr) Debug_Abort(kSource, line, "Pointer is NULL");
  if (item->magic != DICTIONARY_ITEM_MAGIC)
    Debug_Abort(kSource, line, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)",
                item, DICTIONARY_ITEM_MAGIC, item->magic);
}

// True when p lies in the item's own block: stored with it, not a block of
// its own to free.
inline bool ItemOwns(const DictionaryItem *item, const void *p) {
  const char *tail = reinterpret_cast<const char *>(item + 1);
  const char *at = static_cast<const char *>(p);
  return at >= tail && at < tail + item->inline_size;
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
// The same with strlen(key) known to the caller.
bool KeyIndex_FindN(Dictionary *dict, const char *key, size_t length, DictionaryItem **item);
// The item Dictionary_FindItem(dict, key, NULL, ...) finds, NULL for none,
// through a level's index alone, for the keyed reads: false when the level has
// no index yet or the index cannot decide, and the caller asks
// Dictionary_FindItem. The level is checked and key is not NULL.
bool KeyIndex_FindKey(Dictionary *dict, const char *key, DictionaryItem **item);
// The same for a key as the level stores it (no hash prefix to strip, not a
// position) of length bytes, which need not end there.
bool KeyIndex_FindStored(Dictionary *dict, const char *key, size_t length, DictionaryItem **item);
void KeyIndex_Add(Dictionary *dict, DictionaryItem *item, const char *key);
void KeyIndex_Remove(Dictionary *dict, const char *key);
// Records the item a walk found for a key the index could not decide alone.
void KeyIndex_Remember(Dictionary *dict, DictionaryItem *item, const char *key);
// Keys of the level holding a '.', as far as the index knows; -1 without an
// index. A path can name such a key across its segments.
int32_t KeyIndex_DottedKeys(const Dictionary *dict);
void KeyIndex_Drop(Dictionary *dict);
// The hash the level's index keeps for key (as the level compares keys); 0
// without an index. Lets a test pick keys that meet in one slot.
uint32_t KeyIndex_HashOf(const Dictionary *dict, const char *key);
// The tag a slot keeps of key's hash, beside its length: keys of one length
// and one tag are told apart only by their items. 0 without an index.
uint32_t KeyIndex_TagOf(const Dictionary *dict, const char *key);

using Walk = ::DictionaryWalk;

void Walk_Begin(Walk *walk, Dictionary *level, DictionaryItem *start, bool backward);
DictionaryItem *Walk_Next(Walk *walk);
void Walk_End(Walk *walk);

// Holds the tree's removed items and levels in memory while observers run,
// so that the code that told them can still look at what it held.
class QuietTree {
public:
  explicit QuietTree(Dictionary *dict);
  ~QuietTree();
  QuietTree(const QuietTree &) = delete;
  QuietTree &operator=(const QuietTree &) = delete;

private:
  Dictionary *root_;
};

// A key's first byte that a level in hash-prefix mode strips and keeps as the
// item's hash flag.
inline bool IsHashPrefix(char c) { return c == '#' || c == '.'; }

// True when no observer slot is set anywhere in the tree: nobody can tell in
// which steps a new item was made.
bool Tree_Unobserved(Dictionary *dict);

inline bool LevelAlive(const Dictionary *dict) {
  return dict->header.ClassId == DICTIONARY_CLASS_ID;
}
inline bool ItemAlive(const DictionaryItem *item) {
  return item->magic == DICTIONARY_ITEM_MAGIC;
}

} // namespace dictionary_internal

using dictionary_internal::CheckItem;
using dictionary_internal::IsHashPrefix;
using dictionary_internal::ItemAlive;
using dictionary_internal::ItemOwns;
using dictionary_internal::LevelAlive;
using dictionary_internal::QuietTree;
using dictionary_internal::Tree_Unobserved;
using dictionary_internal::Walk;
using dictionary_internal::Walk_Begin;
using dictionary_internal::Walk_End;
using dictionary_internal::Walk_Next;
using dictionary_internal::KindOf;
using dictionary_internal::KeyIndex_Add;
using dictionary_internal::KeyIndex_DottedKeys;
using dictionary_internal::KeyIndex_Drop;
using dictionary_internal::KeyIndex_Find;
using dictionary_internal::KeyIndex_FindKey;
using dictionary_internal::KeyIndex_FindN;
using dictionary_internal::KeyIndex_FindStored;
using dictionary_internal::KeyIndex_Remember;
using dictionary_internal::KeyIndex_Remove;

// The class test inline; its report and abort through the common check only
// when it fails.
#define CHECK_DICT(dict)                                                                     \
  do {                                                                                       \
    const Dictionary *checked_level_ = (dict);                                               \
    if (__builtin_expect(checked_level_ == nullptr ||                                        \
                             checked_level_->header.ClassId != DICTIONARY_CLASS_ID,          \
                         0))                                                                 \
      KVT_CHECK_CLASS(checked_level_, DICTIONARY_CLASS_ID);                                  \
  } while (0)
#define CHECK_ITEM(item) CheckItem(__LINE__, (item))
