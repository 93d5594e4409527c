// The per-level key index of the Dictionary. Levels are ordered lists, so a
// keyed look-up walks them; for a large level (configuration trees, merged
// documents, task tables) that turns whole-level operations quadratic. The
// index keeps keyed look-ups constant-time without changing the list order or
// the rule that the first item with a key wins.
//
// It is an open-addressed table of one-word slots: a few bits of a key's
// hash, its length and the item that carries it, eight to a cache line. A
// look-up compares the eight slots from the key's home in one step and then
// reads the item it needs anyway, whose key is compared in place; the index
// keeps no key of its own except for keys that several items carry. The
// keys' full hashes lie in an array of their own, which only the writes
// read. Entries lie in order of distance from their home slot, which keeps
// runs short in a dense table (a large level's index stays small beside its
// items) and ends a miss early.
#include "core/dictionary-internal.h"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// A key carried by several items, or by one item the index does not know
// (one of several was removed): look-ups of it walk the list.
struct SharedKey {
  int32_t count; // items of the level that carry the key
  char key[1];   // the key as one of them stores it, NUL-terminated
};

} // namespace

struct DictionaryKeyIndex {
  bool case_sensitive;
  // An address did not fit a slot: the index answers nothing and the level
  // is walked, as a small one is.
  bool disabled;
  int32_t dotted; // items whose key holds a '.': a path may name them across segments
  uint64_t seed;  // per index, so that no fixed set of keys piles up in one run
  size_t mask;    // slots - 1; the number of slots is a power of two
  size_t used;
  // One word per slot, 0 when empty: the key's check bits (kCheckShift and
  // up) and the address of the item carrying the key, or of a SharedKey with
  // bit 0 set.
  uint64_t *slots;
  uint32_t *hashes; // the low bits of each slot's key hash, for the writes
};

namespace dictionary_internal {
namespace {

constexpr size_t kMinSlots = 64;
constexpr size_t kSparseSlots = 65536; // 512 KiB of slots
// The slots from a key's home that a look-up compares at once: one cache line.
constexpr size_t kNearSlots = 8;

// A slot's word: bits 0-47 the address (the 48 bits a process's addresses
// take; bit 0, clear in an item's or a SharedKey's address, marks a
// SharedKey), bits 48-54 the key's length (a stored key has at most 127
// bytes) and bits 55-63 a tag from the hash's top bits. Length and tag, the
// word's top 16 bits, are the check a look-up compares.
constexpr unsigned kCheckShift = 48;
constexpr unsigned kTagShift = 55;
constexpr uint64_t kSharedBit = 1;
constexpr uint64_t kAddressMask = (uint64_t{1} << kCheckShift) - 2;
static_assert(DICTIONARY_MAX_KEY_LENGTH < (1 << (kTagShift - kCheckShift)),
              "a stored key's length fits its bits of the slot");

inline bool IsShared(uint64_t word) { return (word & kSharedBit) != 0; }
inline void *AddressOf(uint64_t word) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(word & kAddressMask));
}
inline SharedKey *SharedOf(uint64_t word) { return static_cast<SharedKey *>(AddressOf(word)); }
inline DictionaryItem *ItemOf(uint64_t word) {
  return static_cast<DictionaryItem *>(AddressOf(word));
}
inline const char *KeyOf(uint64_t word) {
  return IsShared(word) ? SharedOf(word)->key : ItemOf(word)->key;
}

// The bits a look-up compares, in their place: the hash's top bits and the
// length.
inline uint64_t CheckOf(uint64_t hash, size_t length) {
  return (hash >> kTagShift << kTagShift) | static_cast<uint64_t>(length) << kCheckShift;
}

// True when an address can be kept in a slot.
inline bool Fits(const void *p) {
  auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
  return (address & ~kAddressMask) == 0;
}

inline uint64_t WordOf(uint64_t check, const void *p, bool shared) {
  return check | (shared ? kSharedBit : 0) | static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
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
// bytes, a buffer at a time (a stored key fits one). Its low bits pick the
// home slot, its top bits the tag.
inline uint64_t HashKey(const DictionaryKeyIndex *index, const char *key, size_t length) {
  if (index->case_sensitive) return HashBytes(key, length, index->seed);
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
  return h;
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
inline size_t Distance(const DictionaryKeyIndex *index, size_t at) {
  return (at - index->hashes[at]) & index->mask;
}

// The slot holding key, or NULL. Entries lie in order of distance from home
// (an entry never passed one that lay nearer to its own home), so the search
// ends at the first entry nearer to its home than key would be.
[[gnu::noinline]] uint64_t *Search(DictionaryKeyIndex *index, const char *key, size_t length,
                                   uint64_t hash) {
  const uint64_t check = CheckOf(hash, length);
  size_t distance = 0;
  for (size_t at = hash & index->mask;; at = (at + 1) & index->mask, distance++) {
    uint64_t *slot = &index->slots[at];
    if (*slot == 0 || Distance(index, at) < distance) return nullptr;
    if ((*slot ^ check) >> kCheckShift != 0) continue;
    if (SameBytes(index, KeyOf(*slot), key, length)) return slot;
  }
}

// Bit 2i + 1 set when slot i after near carries the check bits of check:
// eight words, one cache line's worth, compared in a few steps.
inline unsigned NearHits(const uint64_t *near, uint64_t check) {
#if defined(__SSE2__)
  // Only the top 16 bits of each word are compared: the check's.
  const __m128i wanted = _mm_set1_epi64x(static_cast<long long>(check));
  __m128i equal[4];
  for (int i = 0; i < 4; i++)
    equal[i] = _mm_cmpeq_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(near + 2 * i)), wanted);
  // Packing with signed saturation keeps the sign of each word's top 16
  // bits: one byte per half word, then the mask of the sign bits.
  __m128i halves = _mm_packs_epi16(_mm_packs_epi32(equal[0], equal[1]),
                                   _mm_packs_epi32(equal[2], equal[3]));
  return static_cast<unsigned>(_mm_movemask_epi8(halves)) & 0xAAAAu;
#else
  unsigned hits = 0;
  for (size_t i = 0; i < kNearSlots; i++)
    hits |= static_cast<unsigned>(((near[i] ^ check) >> kCheckShift) == 0) << (2 * i + 1);
  return hits;
#endif
}

// The slot holding key, or NULL, as Search finds it. Most keys lie within a
// few slots of home. Those slots are compared all at once, without a branch
// per slot: a branch on a slot's hash goes either way from one look-up to the
// next, and each wrong guess waits for the slot's load and throws away the
// work begun on the look-ups after it. Keys are unique in the table, so a
// match there is the answer wherever the ordered search would have stopped;
// without one, that search decides.
[[gnu::always_inline]] inline uint64_t *Locate(DictionaryKeyIndex *index, const char *key,
                                               size_t length, uint64_t hash) {
  uint64_t *near = &index->slots[hash & index->mask]; // the slots after the last one are empty
  for (unsigned hits = NearHits(near, CheckOf(hash, length)); hits != 0; hits &= hits - 1) {
    uint64_t *slot = &near[static_cast<unsigned>(__builtin_ctz(hits)) / 2];
    if (*slot == 0) continue; // an empty slot looks like an empty key with tag 0
    // A short key is stored right after its item's record, on the next
    // cache line more often than not: both lines are asked for at once.
    if (!IsShared(*slot)) __builtin_prefetch(ItemOf(*slot) + 1);
    if (SameBytes(index, KeyOf(*slot), key, length)) return slot;
  }
  return Search(index, key, length, hash);
}

// Puts an entry whose key the table does not hold: it takes the place of the
// first entry nearer to its home than it is, and that one moves on the same
// way. Runs stay short even in a table filled to 7/8.
void Place(DictionaryKeyIndex *index, uint64_t word, uint32_t hash) {
  size_t distance = 0;
  for (size_t at = hash & index->mask;; at = (at + 1) & index->mask, distance++) {
    uint64_t *slot = &index->slots[at];
    if (*slot == 0) {
      *slot = word;
      index->hashes[at] = hash;
      return;
    }
    size_t theirs = Distance(index, at);
    if (theirs < distance) {
      uint64_t displaced = *slot;
      uint32_t displaced_hash = index->hashes[at];
      *slot = word;
      index->hashes[at] = hash;
      word = displaced;
      hash = displaced_hash;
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
void AllocateSlots(DictionaryKeyIndex *index, size_t count) {
  auto *slots = static_cast<uint64_t *>(std::calloc(count + kNearSlots - 1, sizeof(uint64_t)));
  auto *hashes = static_cast<uint32_t *>(std::malloc(count * sizeof(uint32_t)));
  if (slots == nullptr || hashes == nullptr) {
    std::free(slots);
    std::free(hashes);
    throw std::bad_alloc();
  }
  index->slots = slots;
  index->hashes = hashes;
  index->mask = count - 1;
}

// Twice the slots; entries move by their kept hash, without touching items.
void Grow(DictionaryKeyIndex *index) {
  size_t old_count = index->mask + 1;
  uint64_t *old = index->slots;
  uint32_t *old_hashes = index->hashes;
  AllocateSlots(index, old_count * 2);
  for (size_t i = 0; i < old_count; i++)
    if (old[i] != 0) Place(index, old[i], old_hashes[i]);
  std::free(old);
  std::free(old_hashes);
}

// Empties a slot; the entries after it that lie away from home move back one
// slot each, which keeps them in order of distance.
void EraseSlot(DictionaryKeyIndex *index, uint64_t *slot) {
  size_t hole = static_cast<size_t>(slot - index->slots);
  for (;;) {
    size_t at = (hole + 1) & index->mask;
    if (index->slots[at] == 0 || Distance(index, at) == 0) break;
    index->slots[hole] = index->slots[at];
    index->hashes[hole] = index->hashes[at];
    hole = at;
  }
  index->slots[hole] = 0;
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

void FreeShared(DictionaryKeyIndex *index) {
  for (size_t i = 0; i <= index->mask; i++)
    if (IsShared(index->slots[i])) std::free(SharedOf(index->slots[i]));
}

// An address that does not fit a slot (never on the systems the program runs
// on) turns the index off for good: the level is walked, as a small one is.
void Disable(DictionaryKeyIndex *index) {
  FreeShared(index);
  std::memset(index->slots, 0, (index->mask + kNearSlots) * sizeof(uint64_t));
  index->disabled = true;
  index->case_sensitive = false; // keeps keyed reads off their straight path
  index->used = 0;
  index->dotted = 0;
}

void Insert(DictionaryKeyIndex *index, DictionaryItem *item, const char *key) {
  if (index->disabled) return;
  if (HasDot(key)) index->dotted++;
  size_t length = std::strlen(key);
  uint64_t hash = HashKey(index, key, length);
  uint64_t *slot = Locate(index, key, length, hash);
  if (slot == nullptr) {
    if (!Fits(item)) return Disable(index);
    Place(index, WordOf(CheckOf(hash, length), item, false), static_cast<uint32_t>(hash));
    index->used++;
    if (Full(index)) Grow(index);
    return;
  }
  // A second item with the key: which one comes first is decided by a walk.
  if (IsShared(*slot)) {
    SharedOf(*slot)->count++;
    return;
  }
  SharedKey *shared = MakeShared(key, length, 2);
  if (!Fits(shared)) {
    std::free(shared);
    return Disable(index);
  }
  *slot = WordOf(CheckOf(hash, length), shared, true);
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
  try {
    AllocateSlots(index, SlotsFor(dict->count));
  } catch (...) {
    delete index;
    throw;
  }
  dict->key_index = index;
  for (DictionaryItem *it = dict->first; it != nullptr && !index->disabled; it = it->next)
    if (it->key != nullptr) Insert(index, it, it->key);
}

// The slot of key, or NULL.
inline uint64_t *FindSlot(DictionaryKeyIndex *index, const char *key, size_t length) {
  if (length > DICTIONARY_MAX_KEY_LENGTH) return nullptr; // no stored key is that long
  return Locate(index, key, length, HashKey(index, key, length));
}

uint64_t *FindSlot(DictionaryKeyIndex *index, const char *key) {
  return FindSlot(index, key, std::strlen(key));
}

// What a found slot answers: the item, or false when a walk must decide.
inline bool Answer(const uint64_t *slot, DictionaryItem **item) {
  if (slot == nullptr) {
    *item = nullptr;
    return true;
  }
  if (IsShared(*slot)) return false;
  *item = ItemOf(*slot);
  return true;
}

} // namespace

namespace {

bool FindIndexed(Dictionary *dict, const char *key, size_t length, DictionaryItem **item) {
  DictionaryKeyIndex *index = dict->key_index;
  if (index != nullptr && index->disabled) return false;
  if (index != nullptr && index->case_sensitive != (dict->case_sensitive != 0)) {
    KeyIndex_Drop(dict);
    index = nullptr;
  }
  if (index == nullptr) {
    if (dict->count < DICTIONARY_INDEX_MIN_COUNT) return false;
    Build(dict);
    index = dict->key_index;
    if (index->disabled) return false;
  }
  return Answer(FindSlot(index, key, length), item);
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
  return Answer(Locate(index, key, length, HashBytes(key, length, index->seed)), item);
}

namespace {

// strlen for a short key, reading its bytes alone: the library's reads whole
// vectors, and a vector past a key far from the cache waits for a second line
// it does not need.
inline size_t KeyLength(const char *key) {
  size_t length = 0;
  while (key[length] != '\0' && key[length + 1] != '\0') length += 2;
  return length + (key[length] != '\0');
}

} // namespace

bool KeyIndex_FindKey(Dictionary *dict, const char *key, DictionaryItem **item) {
  if (dict->key_index == nullptr) return false;
  if (dict->hash_prefix && IsHashPrefix(key[0])) key++;
  // A bracketed key may name a position: Dictionary_FindItem decides.
  if (key[0] == '[') return false;
  return KeyIndex_FindStored(dict, key, KeyLength(key), item);
}

void KeyIndex_Add(Dictionary *dict, DictionaryItem *item, const char *key) {
  DictionaryKeyIndex *index = dict->key_index;
  if (index == nullptr) return;
  Insert(index, item, key);
}

void KeyIndex_Remove(Dictionary *dict, const char *key) {
  DictionaryKeyIndex *index = dict->key_index;
  if (index == nullptr || index->disabled) return;
  uint64_t *slot = FindSlot(index, key);
  if (slot == nullptr) return;
  if (HasDot(key)) index->dotted--;
  if (IsShared(*slot)) {
    SharedKey *shared = SharedOf(*slot);
    // One of several left: which one comes first is decided by a walk.
    if (--shared->count > 0) return;
    std::free(shared);
  }
  EraseSlot(index, slot);
}

void KeyIndex_Remember(Dictionary *dict, DictionaryItem *item, const char *key) {
  DictionaryKeyIndex *index = dict->key_index;
  if (index == nullptr || index->disabled) return;
  uint64_t *slot = FindSlot(index, key);
  if (slot == nullptr || !IsShared(*slot) || SharedOf(*slot)->count != 1 || !Fits(item)) return;
  std::free(SharedOf(*slot));
  *slot = (*slot & ~(kSharedBit | kAddressMask)) | WordOf(0, item, false);
}

int32_t KeyIndex_DottedKeys(const Dictionary *dict) {
  const DictionaryKeyIndex *index = dict->key_index;
  return index != nullptr && !index->disabled ? index->dotted : -1;
}

uint32_t KeyIndex_HashOf(const Dictionary *dict, const char *key) {
  const DictionaryKeyIndex *index = dict->key_index;
  return index != nullptr ? static_cast<uint32_t>(HashKey(index, key, std::strlen(key))) : 0;
}

uint32_t KeyIndex_TagOf(const Dictionary *dict, const char *key) {
  const DictionaryKeyIndex *index = dict->key_index;
  return index != nullptr ? static_cast<uint32_t>(HashKey(index, key, std::strlen(key)) >> kTagShift)
                          : 0;
}

void KeyIndex_Drop(Dictionary *dict) {
  DictionaryKeyIndex *index = dict->key_index;
  if (index == nullptr) return;
  dict->key_index = nullptr;
  FreeShared(index);
  std::free(index->slots);
  std::free(index->hashes);
  delete index;
}

} // namespace dictionary_internal
