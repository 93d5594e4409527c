// The per-level key index of the Dictionary. Levels are ordered lists, so a
// keyed look-up walks them; for a large level (configuration trees, merged
// documents, task tables) that turns whole-level operations quadratic. The
// index keeps keyed look-ups constant-time without changing the list order or
// the rule that the first item with a key wins.
//
// It is an open-addressed table of small slots: a key's hash, its length and
// the item that carries it. A look-up reads one slot and then the item it
// needs anyway, whose key is compared in place; the index keeps no key of its
// own except for keys that several items carry. Entries lie in order of
// distance from their home slot, which keeps runs short in a dense table (a
// large level's index stays small beside its items) and ends a miss early.
#include "core/dictionary-internal.h"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A key carried by several items, or by one item the index does not know
// (one of several was removed): look-ups of it walk the list.
struct SharedKey {
  int32_t count; // items of the level that carry the key
  char key[1];   // the key as one of them stores it, NUL-terminated
};

} // namespace

struct DictionaryKeyIndex {
  struct Slot {
    uint32_t hash;   // low bits of the key's hash
    uint32_t length; // bytes of the key
    // The item carrying the key (bit 0 clear), a SharedKey (bit 0 set), or 0
    // for an empty slot.
    uintptr_t ref;
  };
  bool case_sensitive;
  int32_t dotted; // items whose key holds a '.': a path may name them across segments
  uint64_t seed;  // per index, so that no fixed set of keys piles up in one run
  size_t mask;    // slots - 1; the number of slots is a power of two
  size_t used;
  Slot *slots;
};

namespace dictionary_internal {
namespace {

using Slot = DictionaryKeyIndex::Slot;

constexpr size_t kMinSlots = 64;
constexpr size_t kSparseSlots = 32768; // 512 KiB of slots
constexpr uintptr_t kSharedBit = 1;
// The slots from a key's home that a look-up compares at once.
constexpr size_t kNearSlots = 4;

inline bool IsShared(uintptr_t ref) { return (ref & kSharedBit) != 0; }
inline SharedKey *SharedOf(uintptr_t ref) {
  return reinterpret_cast<SharedKey *>(ref & ~kSharedBit);
}
inline DictionaryItem *ItemOf(uintptr_t ref) { return reinterpret_cast<DictionaryItem *>(ref); }
inline const char *KeyOf(uintptr_t ref) {
  return IsShared(ref) ? SharedOf(ref)->key : ItemOf(ref)->key;
}

inline unsigned char Fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

inline uint64_t Load64(const char *p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof(w));
  return w;
}

inline uint64_t Load32(const char *p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof(w));
  return w;
}

// The high and low halves of a full product folded together: every bit of
// both factors reaches the low bits the table uses.
inline uint64_t Mum(uint64_t a, uint64_t b) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// Eight bytes at a time; the seed differs per index, so that no fixed set of
// keys meets in one slot run after run.
inline uint64_t HashBytes(const char *p, size_t n, uint64_t seed) {
  constexpr uint64_t kChunk = 0xa0761d6478bd642fULL;
  constexpr uint64_t kLast = 0xe7037ed1a0b428dbULL;
  uint64_t h = seed ^ (n * 0x8ebc6af09c88c6e3ULL);
  size_t left = n;
  while (left > 8) {
    h = Mum(h ^ Load64(p), kChunk);
    p += 8;
    left -= 8;
  }
  uint64_t tail;
  if (n >= 8) tail = Load64(p + left - 8); // overlaps the last step: the length is mixed in
  else if (n >= 4) tail = Load32(p) | Load32(p + n - 4) << 32;
  else if (n > 0)
    tail = static_cast<uint64_t>(static_cast<unsigned char>(p[0])) |
           static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
           static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
  else tail = 0;
  return Mum(h ^ tail, kLast);
}

// The hash of a key as the index compares it: without case, of its folded
// bytes, a buffer at a time (a stored key fits one).
inline uint32_t HashKey(const DictionaryKeyIndex *index, const char *key, size_t length) {
  if (index->case_sensitive) return static_cast<uint32_t>(HashBytes(key, length, index->seed));
  char folded[DICTIONARY_MAX_KEY_LENGTH + 1];
  uint64_t h = index->seed;
  do {
    size_t part = length < sizeof(folded) ? length : sizeof(folded);
    for (size_t i = 0; i < part; i++)
      folded[i] = static_cast<char>(Fold(static_cast<unsigned char>(key[i])));
    h = HashBytes(folded, part, h);
    key += part;
    length -= part;
  } while (length > 0);
  return static_cast<uint32_t>(h);
}

// Reads only the length bytes of each: a stored key may end right there.
inline bool SameBytes(const DictionaryKeyIndex *index, const char *a, const char *b,
                      size_t length) {
  if (!index->case_sensitive) {
    for (size_t i = 0; i < length; i++)
      if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
  if (length >= 8) {
    for (size_t i = 0; i + 8 < length; i += 8)
      if (Load64(a + i) != Load64(b + i)) return false;
    return Load64(a + length - 8) == Load64(b + length - 8);
  }
  if (length >= 4)
    return Load32(a) == Load32(b) && Load32(a + length - 4) == Load32(b + length - 4);
  for (size_t i = 0; i < length; i++)
    if (a[i] != b[i]) return false;
  return true;
}

// How far the entry in slot at lies from its home slot.
inline size_t Distance(const DictionaryKeyIndex *index, const Slot *slot, size_t at) {
  return (at - slot->hash) & index->mask;
}

// The slot holding key, or NULL. Entries lie in order of distance from home
// (an entry never passed one that lay nearer to its own home), so the search
// ends at the first entry nearer to its home than key would be.
[[gnu::noinline]] Slot *Search(DictionaryKeyIndex *index, const char *key, size_t length,
                               uint32_t hash) {
  size_t distance = 0;
  for (size_t at = hash & index->mask;; at = (at + 1) & index->mask, distance++) {
    Slot *slot = &index->slots[at];
    if (slot->ref == 0 || Distance(index, slot, at) < distance) return nullptr;
    if (slot->hash != hash || slot->length != length) continue;
    if (SameBytes(index, KeyOf(slot->ref), key, length)) return slot;
  }
}

// A slot's hash and length as one word.
inline uint64_t TagOf(const Slot *slot) {
  static_assert(offsetof(Slot, length) == offsetof(Slot, hash) + sizeof(uint32_t));
  uint64_t tag;
  std::memcpy(&tag, &slot->hash, sizeof(tag));
  return tag;
}

inline uint64_t TagOf(uint32_t hash, size_t length) {
  Slot slot{hash, static_cast<uint32_t>(length), 0};
  return TagOf(&slot);
}

// The slot holding key, or NULL, as Search finds it. Most keys lie within a
// few slots of home. Those slots are compared all at once, without a branch
// per slot: a branch on a slot's hash goes either way from one look-up to the
// next, and each wrong guess waits for the slot's load and throws away the
// work begun on the look-ups after it. Keys are unique in the table, so a
// match there is the answer wherever the ordered search would have stopped;
// without one, that search decides.
[[gnu::always_inline]] inline Slot *Locate(DictionaryKeyIndex *index, const char *key,
                                           size_t length, uint32_t hash) {
  const uint64_t wanted = TagOf(hash, length);
  Slot *near = &index->slots[hash & index->mask]; // the slots after the last one are empty
  unsigned hits = 0;
  for (size_t i = 0; i < kNearSlots; i++)
    hits |= static_cast<unsigned>(TagOf(&near[i]) == wanted) << i;
  for (; hits != 0; hits &= hits - 1) {
    Slot *slot = &near[__builtin_ctz(hits)];
    if (slot->ref == 0) continue; // an empty slot looks like an empty key with hash 0
    // A short key is stored right after its item's record, on the next
    // cache line more often than not: both lines are asked for at once.
    if (!IsShared(slot->ref)) __builtin_prefetch(ItemOf(slot->ref) + 1);
    if (SameBytes(index, KeyOf(slot->ref), key, length)) return slot;
  }
  return Search(index, key, length, hash);
}

// Puts an entry whose key the table does not hold: it takes the place of the
// first entry nearer to its home than it is, and that one moves on the same
// way. Runs stay short even in a table filled to 7/8.
void Place(DictionaryKeyIndex *index, Slot entry) {
  size_t distance = 0;
  for (size_t at = entry.hash & index->mask;; at = (at + 1) & index->mask, distance++) {
    Slot *slot = &index->slots[at];
    if (slot->ref == 0) {
      *slot = entry;
      return;
    }
    size_t theirs = Distance(index, slot, at);
    if (theirs < distance) {
      Slot displaced = *slot;
      *slot = entry;
      entry = displaced;
      distance = theirs;
    }
  }
}

// The entries a table of that many slots takes before it grows. A table that
// stays in the cache is kept at most half full, for the shortest runs; a
// larger one fills to 7/8, so that look-ups go through half the memory.
inline size_t Capacity(size_t slots) {
  return slots <= kSparseSlots ? slots / 2 : slots / 8 * 7;
}

inline bool Full(const DictionaryKeyIndex *index) {
  return index->used > Capacity(index->mask + 1);
}

// Past the last slot lie kNearSlots - 1 more, always empty: the near slots of
// any home are read in a row (those after the wrap are left to Search).
Slot *AllocateSlots(size_t count) {
  auto *slots = static_cast<Slot *>(std::calloc(count + kNearSlots - 1, sizeof(Slot)));
  if (slots == nullptr) throw std::bad_alloc();
  return slots;
}

// Twice the slots; entries move by their kept hash, without touching items.
void Grow(DictionaryKeyIndex *index) {
  size_t old_count = index->mask + 1;
  Slot *old = index->slots;
  size_t count = old_count * 2;
  index->slots = AllocateSlots(count);
  index->mask = count - 1;
  for (size_t i = 0; i < old_count; i++)
    if (old[i].ref != 0) Place(index, old[i]);
  std::free(old);
}

// Empties a slot; the entries after it that lie away from home move back one
// slot each, which keeps them in order of distance.
void EraseSlot(DictionaryKeyIndex *index, Slot *slot) {
  size_t hole = static_cast<size_t>(slot - index->slots);
  for (;;) {
    size_t at = (hole + 1) & index->mask;
    Slot *next = &index->slots[at];
    if (next->ref == 0 || Distance(index, next, at) == 0) break;
    index->slots[hole] = *next;
    hole = at;
  }
  index->slots[hole] = Slot{};
  index->used--;
}

SharedKey *MakeShared(const char *key, size_t length, int32_t count) {
  auto *shared = static_cast<SharedKey *>(std::malloc(offsetof(SharedKey, key) + length + 1));
  if (shared == nullptr) throw std::bad_alloc();
  shared->count = count;
  std::memcpy(shared->key, key, length);
  shared->key[length] = '\0';
  return shared;
}

bool HasDot(const char *key) { return std::strchr(key, '.') != nullptr; }

void Insert(DictionaryKeyIndex *index, DictionaryItem *item, const char *key) {
  if (HasDot(key)) index->dotted++;
  size_t length = std::strlen(key);
  uint32_t hash = HashKey(index, key, length);
  Slot *slot = Locate(index, key, length, hash);
  if (slot == nullptr) {
    Place(index, Slot{hash, static_cast<uint32_t>(length), reinterpret_cast<uintptr_t>(item)});
    index->used++;
    if (Full(index)) Grow(index);
    return;
  }
  // A second item with the key: which one comes first is decided by a walk.
  if (IsShared(slot->ref)) {
    SharedOf(slot->ref)->count++;
    return;
  }
  slot->ref = reinterpret_cast<uintptr_t>(MakeShared(key, length, 2)) | kSharedBit;
}

size_t SlotsFor(int32_t count) {
  size_t slots = kMinSlots;
  while (Capacity(slots) <= static_cast<size_t>(count)) slots *= 2;
  return slots;
}

uint64_t ProcessSeed() {
  static const uint64_t seed = [] {
    static const char anchor = 0;
    auto ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return HashBytes(reinterpret_cast<const char *>(&ticks), sizeof(ticks),
                     reinterpret_cast<uintptr_t>(&anchor));
  }();
  return seed;
}

void Build(Dictionary *dict) {
  // The root's index goes when the root is cleared; one below it is freed
  // with its level, which clearing must then visit.
  if (dict != dict->root) dict->root->outside_blocks = true;
  auto *index = new DictionaryKeyIndex{};
  index->case_sensitive = dict->case_sensitive != 0;
  index->seed = ProcessSeed() ^ reinterpret_cast<uintptr_t>(index);
  size_t slots = SlotsFor(dict->count);
  index->slots = AllocateSlots(slots);
  index->mask = slots - 1;
  dict->key_index = index;
  for (DictionaryItem *it = dict->first; it != nullptr; it = it->next)
    if (it->key != nullptr) Insert(index, it, it->key);
}

// The slot of key, or NULL.
inline Slot *FindSlot(DictionaryKeyIndex *index, const char *key, size_t length) {
  if (length > DICTIONARY_MAX_KEY_LENGTH) return nullptr; // no stored key is that long
  return Locate(index, key, length, HashKey(index, key, length));
}

Slot *FindSlot(DictionaryKeyIndex *index, const char *key) {
  return FindSlot(index, key, std::strlen(key));
}

} // namespace

namespace {

bool FindIndexed(Dictionary *dict, const char *key, size_t length, DictionaryItem **item) {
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
  Slot *slot = FindSlot(index, key, length);
  if (slot == nullptr) {
    *item = nullptr;
    return true;
  }
  if (IsShared(slot->ref)) return false;
  *item = ItemOf(slot->ref);
  return true;
}

[[gnu::noinline]] bool FindLongWay(Dictionary *dict, const char *key, size_t length,
                                   DictionaryItem **item) {
  return FindIndexed(dict, key, length, item);
}

} // namespace

bool KeyIndex_Find(Dictionary *dict, const char *key, DictionaryItem **item) {
  return FindIndexed(dict, key, std::strlen(key), item);
}

bool KeyIndex_FindN(Dictionary *dict, const char *key, size_t length, DictionaryItem **item) {
  return FindIndexed(dict, key, length, item);
}

bool KeyIndex_FindStored(Dictionary *dict, const char *key, size_t length, DictionaryItem **item) {
  DictionaryKeyIndex *index = dict->key_index;
  // Only a level that has its index: a small one is walked as before.
  if (index == nullptr) return false;
  // The common level, exact keys, in one straight path; the rest the long way.
  if (!index->case_sensitive || dict->case_sensitive == 0 || length > DICTIONARY_MAX_KEY_LENGTH)
    return FindLongWay(dict, key, length, item);
  Slot *slot = Locate(index, key, length, static_cast<uint32_t>(HashBytes(key, length, index->seed)));
  if (slot == nullptr) {
    *item = nullptr;
    return true;
  }
  if (IsShared(slot->ref)) return false;
  *item = ItemOf(slot->ref);
  return true;
}

bool KeyIndex_FindKey(Dictionary *dict, const char *key, DictionaryItem **item) {
  if (dict->key_index == nullptr) return false;
  if (dict->hash_prefix && IsHashPrefix(key[0])) key++;
  // A bracketed key may name a position: Dictionary_FindItem decides.
  if (key[0] == '[') return false;
  return KeyIndex_FindStored(dict, key, std::strlen(key), item);
}

void KeyIndex_Add(Dictionary *dict, DictionaryItem *item, const char *key) {
  DictionaryKeyIndex *index = dict->key_index;
  if (index == nullptr) return;
  Insert(index, item, key);
}

void KeyIndex_Remove(Dictionary *dict, const char *key) {
  DictionaryKeyIndex *index = dict->key_index;
  if (index == nullptr) return;
  Slot *slot = FindSlot(index, key);
  if (slot == nullptr) return;
  if (HasDot(key)) index->dotted--;
  if (IsShared(slot->ref)) {
    SharedKey *shared = SharedOf(slot->ref);
    // One of several left: which one comes first is decided by a walk.
    if (--shared->count > 0) return;
    std::free(shared);
  }
  EraseSlot(index, slot);
}

void KeyIndex_Remember(Dictionary *dict, DictionaryItem *item, const char *key) {
  DictionaryKeyIndex *index = dict->key_index;
  if (index == nullptr) return;
  Slot *slot = FindSlot(index, key);
  if (slot == nullptr || !IsShared(slot->ref) || SharedOf(slot->ref)->count != 1) return;
  std::free(SharedOf(slot->ref));
  slot->ref = reinterpret_cast<uintptr_t>(item);
}

int32_t KeyIndex_DottedKeys(const Dictionary *dict) {
  return dict->key_index != nullptr ? dict->key_index->dotted : -1;
}

uint32_t KeyIndex_HashOf(const Dictionary *dict, const char *key) {
  const DictionaryKeyIndex *index = dict->key_index;
  return index != nullptr ? HashKey(index, key, std::strlen(key)) : 0;
}

void KeyIndex_Drop(Dictionary *dict) {
  DictionaryKeyIndex *index = dict->key_index;
  if (index == nullptr) return;
  dict->key_index = nullptr;
  for (size_t i = 0; i <= index->mask; i++)
    if (IsShared(index->slots[i].ref)) std::free(SharedOf(index->slots[i].ref));
  std::free(index->slots);
  delete index;
}

} // namespace dictionary_internal
