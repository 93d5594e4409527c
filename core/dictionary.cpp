// The Dictionary tree: levels, items, keys, kinds, lookups and observers.
#include "core/dictionary.h"
#include "core/dictionary-internal.h"

#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "core/core.h"
#include "core/str.h"

static const char kModule[] = "core/dictionary";

namespace {

const char *const kKindNames[] = {"Unknown", "Null",   "Boolean", "Int64",
                                  "Float64", "String", "List",    "Dictionary"};

inline unsigned char FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// A reader may race a writer of the slot; the function word alone tells
// whether anything is installed, so the common case costs one load.
inline bool SlotIsSet(CallbackSlot *slot) {
  return std::atomic_ref<void *>(slot->Function).load(std::memory_order_acquire) != nullptr;
}

inline bool IsListLevel(const Dictionary *dict) {
  return dict->parent_item != nullptr && KindOf(dict->parent_item) == DICTIONARY_KIND_LIST;
}

inline std::atomic_ref<int32_t> ObservedSlots(Dictionary *dict) {
  return std::atomic_ref<int32_t>(dict->root->observed_slots);
}

// Walks from the changed item's level up to the root and calls every level
// whose slot is set, with that level's own item on the way down and the path
// of the changed item relative to it.
// The slot of a level, NULL while the level has none set.
inline CallbackSlot *LevelSlot(Dictionary *level, CallbackSlot DictionaryObservers::*slot) {
  DictionaryObservers *observers =
      std::atomic_ref<DictionaryObservers *>(level->observers).load(std::memory_order_acquire);
  return observers != nullptr ? &(observers->*slot) : nullptr;
}

template <typename Call>
void TellObservers(Dictionary *dict, DictionaryItem *item,
                   CallbackSlot DictionaryObservers::*slot, Call call) {
  if (ObservedSlots(dict).load(std::memory_order_acquire) == 0) return;
  if (!LevelAlive(dict) || !ItemAlive(item)) return;
  // What the observers remove stays in memory until the last of them returns.
  QuietTree quiet(dict);
  char path[DICTIONARY_PATH_SIZE];
  Dictionary *level = dict;
  DictionaryItem *own = item;
  while (level != nullptr) {
    // Read before the call: an observer may change the tree above.
    Dictionary *up = level->parent;
    DictionaryItem *up_item = level->parent_item;
    CallbackSlot *s = LevelSlot(level, slot);
    void *user = nullptr;
    void *function = nullptr;
    if (s != nullptr && SlotIsSet(s) && Callback_Get(s, &user, &function)) {
      if (!Dictionary_GetItemPath(dict, item, level, path, sizeof(path))) path[0] = '\0';
      call(level, own, user, function, path);
      // An observer that removed the item, or a level it lies in, ends the
      // telling: there is no path left to tell the levels above.
      if (!ItemAlive(item) || !LevelAlive(dict)) return;
    }
    own = up_item;
    level = up;
  }
}

void TellRemoveObservers(Dictionary *dict, DictionaryItem *item) {
  TellObservers(dict, item, &DictionaryObservers::remove_observer,
                [](Dictionary *level, DictionaryItem *own, void *user, void *fn, const char *path) {
                  reinterpret_cast<Dictionary_RemoveObserverFn>(fn)(level, own, user, path);
                });
}

void TellKeyObservers(Dictionary *dict, DictionaryItem *item, const char *old_key) {
  TellObservers(dict, item, &DictionaryObservers::key_observer,
                [old_key](Dictionary *level, DictionaryItem *own, void *user, void *fn,
                          const char *path) {
                  reinterpret_cast<Dictionary_KeyObserverFn>(fn)(level, own, user, path, old_key);
                });
}

// Elements of a List are addressed by position: everything from item on moved.
void TellMovedElements(Dictionary *dict, DictionaryItem *item) {
  if (item == nullptr || !IsListLevel(dict) || !Dictionary_HasKeyObserver(dict)) return;
  Walk walk;
  Walk_Begin(&walk, dict, item, false);
  while (DictionaryItem *it = Walk_Next(&walk)) TellKeyObservers(dict, it, nullptr);
  Walk_End(&walk);
}

// A level that goes away ends the walks under way on it.
void EndWalksOf(Dictionary *dict) {
  for (Walk *walk = dict->walks; walk != nullptr; walk = walk->outer) {
    walk->level = nullptr;
    walk->next = nullptr;
  }
  dict->walks = nullptr;
}

} // namespace

// Items that readers append to an unobserved tree are carved from blocks of
// the tree's arena: a document of a million nodes costs a few thousand
// allocations instead of a million, and no check bytes and size-class
// rounding per node. Each carved item is preceded by the address of its
// chunk; a chunk goes when its last item goes and the tree no longer carves
// from it. The chunk itself is an ordinary block of the memory layer, checked
// when it is freed. The root's chunks are chained, newest first, so that a
// tree whose items hold nothing outside them is cleared chunk by chunk,
// without visiting its items.
struct DictionaryArena {
  int32_t live;  // items carved from it and not freed yet
  int32_t used;  // bytes taken, from the chunk's start
  bool carving;  // the root's current chunk
  DictionaryArena *older; // the chunk carved from before, while it holds items
  DictionaryArena *newer;
};

namespace {

constexpr int32_t kArenaChunkSize = 64 * 1024 - 64; // with the check bytes, in a 64 KiB class
constexpr size_t kArenaLink = sizeof(DictionaryArena *);
// Items start at the chunk's alignment (a level inside one needs it): each
// carve takes a multiple of it, the first one starting a link's width before.
constexpr size_t kArenaAlign =
    alignof(Dictionary) > alignof(DictionaryItem) ? alignof(Dictionary) : alignof(DictionaryItem);
constexpr int32_t kArenaStart = static_cast<int32_t>(
    (sizeof(DictionaryArena) + kArenaLink + kArenaAlign - 1) / kArenaAlign * kArenaAlign -
    kArenaLink);
static_assert(kArenaLink % alignof(DictionaryArena *) == 0 && kArenaAlign >= kArenaLink);
// Larger items keep a block of their own: a chunk holds many items.
constexpr size_t kArenaItemMax = 2048;

// The tracked mode lists every block with its origin and checks each: there
// every item keeps its own block. A tree with a chunk made it in a mode that
// carves, and the mode does not change while blocks live: the mode is asked
// once per tree, not once per item.
inline bool Arena_Usable(const Dictionary *root) {
  return root->arena != nullptr || Memory_GetMode() != MEMORY_MODE_TRACKED;
}

// Frees a chunk and takes it out of the chain.
void Arena_Free(DictionaryArena *arena) {
  if (arena->older != nullptr) arena->older->newer = arena->newer;
  if (arena->newer != nullptr) arena->newer->older = arena->older;
  KVT_FREE(arena);
}

char *Arena_Carve(Dictionary *root, size_t size) {
  int32_t need = static_cast<int32_t>((kArenaLink + size + kArenaAlign - 1) & ~(kArenaAlign - 1));
  DictionaryArena *arena = root->arena;
  if (arena == nullptr || arena->used + need > kArenaChunkSize) {
    DictionaryArena *older = arena;
    if (arena != nullptr) {
      arena->carving = false;
      if (arena->live == 0) {
        older = arena->older;
        Arena_Free(arena);
      }
    }
    arena = static_cast<DictionaryArena *>(KVT_ALLOC(kArenaChunkSize, 0));
    arena->live = 0;
    arena->used = kArenaStart;
    arena->carving = true;
    arena->older = older;
    arena->newer = nullptr;
    if (older != nullptr) older->newer = arena;
    root->arena = arena;
  }
  char *at = reinterpret_cast<char *>(arena) + arena->used;
  std::memcpy(at, &arena, kArenaLink);
  arena->used += need;
  arena->live++;
  return at + kArenaLink;
}

// Gives an item's block back: its own block freed, or its place in a chunk.
// The chunk the tree carves from starts over once it holds no item.
void FreeItemBlock(DictionaryItem *item) {
  if ((item->flags & DICTIONARY_FLAG_ARENA) == 0) {
    KVT_FREE(item);
    return;
  }
  DictionaryArena *arena;
  std::memcpy(&arena, reinterpret_cast<char *>(item) - kArenaLink, kArenaLink);
  if (--arena->live > 0) return;
  if (arena->carving) arena->used = kArenaStart;
  else Arena_Free(arena);
}

// The root's last chunk, once the tree is gone.
void FreeArena(Dictionary *root) {
  DictionaryArena *arena = root->arena;
  root->arena = nullptr;
  if (arena == nullptr) return;
  arena->carving = false;
  if (arena->live == 0) Arena_Free(arena);
}

// Frees every chunk but the current one, which starts over: for a tree
// whose items all lie in its chunks and hold nothing outside them, once its
// items are unlinked.
void Arena_ReleaseAll(Dictionary *root) {
  DictionaryArena *arena = root->arena;
  if (arena == nullptr) return;
  DictionaryArena *older = arena->older;
  while (older != nullptr) {
    DictionaryArena *next = older->older;
    KVT_FREE(older);
    older = next;
  }
  arena->older = nullptr;
  // The items kept in memory lose their mark, as a freed item does.
  std::memset(reinterpret_cast<char *>(arena) + kArenaStart, 0,
              static_cast<size_t>(arena->used - kArenaStart));
  arena->live = 0;
  arena->used = kArenaStart;
}

void ReleaseItem(Dictionary *dict, DictionaryItem *item) {
  item->magic = 0;
  Dictionary *root = dict->root;
  if (root->busy > 0) {
    item->next = root->dead_items;
    root->dead_items = item;
  } else {
    FreeItemBlock(item);
  }
}

void FreeDead(Dictionary *root) {
  while (DictionaryItem *item = root->dead_items) {
    root->dead_items = item->next;
    FreeItemBlock(item);
  }
  while (Dictionary *level = root->dead_levels) {
    root->dead_levels = level->dead_levels;
    KVT_FREE(level);
  }
}

// The last item not pinned by a removal under way elsewhere.
DictionaryItem *LastUnpinned(Dictionary *dict) {
  DictionaryItem *it = dict->last;
  while (it != nullptr && (it->flags & DICTIONARY_FLAG_PINNED) != 0) it = it->previous;
  return it;
}

// Fills a zeroed level as the child of item.
Dictionary *InitChild(Dictionary *child, Dictionary *parent, DictionaryItem *item) {
  std::memcpy(child->header.InstanceId, parent->header.InstanceId, CLASS_INSTANCE_ID_SIZE - 1);
  child->header.ClassId = DICTIONARY_CLASS_ID;
  child->table = parent->table;
  child->case_sensitive = parent->case_sensitive;
  child->hash_prefix = parent->hash_prefix;
  child->allow_duplicates = parent->allow_duplicates;
  child->info.sub_name = parent->info.sub_name;
  child->parent = parent;
  child->parent_item = item;
  child->root = parent->root;
  return child;
}

Dictionary *CreateChild(Dictionary *parent, DictionaryItem *item) {
  parent->root->outside_blocks = true;
  void *block = KVT_ALLOC(sizeof(Dictionary), MEMORY_ZERO);
  return InitChild(static_cast<Dictionary *>(block), parent, item);
}

// A level made in its item's block goes with that block: it is never freed
// on its own, nor held on the dead-levels list (the item, when held there,
// keeps it in memory).
void FreeLevelMemory(Dictionary *child) {
  if (ItemOwns(child->parent_item, child)) return;
  Dictionary *root = child->root;
  if (root->busy > 0) {
    child->dead_levels = root->dead_levels;
    root->dead_levels = child;
  } else {
    KVT_FREE(child);
  }
}

// Frees an item's key and text unless they are stored in its block.
void FreeItemParts(DictionaryItem *item) {
  if (!ItemOwns(item, item->key)) KVT_FREE(item->key);
  item->key = nullptr;
  if (!ItemOwns(item, item->value)) KVT_FREE(item->value);
  item->value = nullptr;
  item->value_length = 0;
}

void ClearLevel(Dictionary *top);

// A level that goes away takes its set slots out of the tree's count and
// frees their record.
void DropObservers(Dictionary *level) {
  DictionaryObservers *observers = level->observers;
  if (observers == nullptr) return;
  int32_t set = (SlotIsSet(&observers->remove_observer) ? 1 : 0) +
                (SlotIsSet(&observers->key_observer) ? 1 : 0) +
                (SlotIsSet(&observers->value_observer) ? 1 : 0);
  if (set != 0) ObservedSlots(level).fetch_sub(set);
  std::atomic_ref<DictionaryObservers *>(level->observers).store(nullptr, std::memory_order_release);
  KVT_FREE(observers);
}

void FreeChild(Dictionary *child) {
  ClearLevel(child);
  KeyIndex_Drop(child);
  DropObservers(child);
  EndWalksOf(child);
  child->header.ClassId = 0;
  FreeLevelMemory(child);
}

void Unlink(Dictionary *dict, DictionaryItem *item) {
  for (Walk *walk = dict->walks; walk != nullptr; walk = walk->outer)
    if (walk->next == item) walk->next = walk->backward ? item->previous : item->next;
  if (item->previous != nullptr) item->previous->next = item->next;
  else dict->first = item->next;
  if (item->next != nullptr) item->next->previous = item->previous;
  else dict->last = item->previous;
  dict->count--;
}

// Steps 2 to 5 of a removal, for an item whose child level is already empty.
void RemoveEmptied(Dictionary *dict, DictionaryItem *item) {
  QuietTree quiet(dict);
  // Pinned, an item is not removed again by what its removal tells.
  item->flags |= DICTIONARY_FLAG_PINNED;
  TellRemoveObservers(dict, item);
  if (item->key != nullptr) KeyIndex_Remove(dict, item->key);
  FreeItemParts(item);
  if (item->child != nullptr) {
    Dictionary *child = item->child;
    item->child = nullptr;
    FreeChild(child);
  }
  item->flags &= static_cast<uint8_t>(~DICTIONARY_FLAG_KIND_MASK);
  DictionaryItem *following = item->next;
  Unlink(dict, item);
  ReleaseItem(dict, item);
  if (LevelAlive(dict)) TellMovedElements(dict, following);
}

// Empties top at once when no observer is set anywhere in the tree and no
// notification is under way (so that no item is pinned and nothing can run
// in between): each item and level below top is freed as it is met, without
// the key-index and walk bookkeeping a removal owes to code told about it.
// False when the tree is observed or busy.
bool ClearQuietly(Dictionary *top) {
  if (top->root->busy != 0 || ObservedSlots(top).load(std::memory_order_acquire) != 0)
    return false;
  for (Walk *walk = top->walks; walk != nullptr; walk = walk->outer) walk->next = nullptr;
  KeyIndex_Drop(top);
  DictionaryItem *work = top->first;
  top->first = nullptr;
  top->last = nullptr;
  top->count = 0;
  Dictionary *root = top->root;
  if (top == root) {
    // Nothing but the chunks to free: the items go with them, unvisited.
    if (!root->outside_blocks) {
      Arena_ReleaseAll(root);
      return true;
    }
    root->outside_blocks = false; // the walk below frees all there is
  }
  // A child's items join the work list in place of their level: no stack.
  while (work != nullptr) {
    DictionaryItem *item = work;
    work = item->next;
    Dictionary *child = item->child;
    if (child != nullptr && child->first != nullptr) {
      child->last->next = work;
      work = child->first;
    }
    // The next item is fetched while this one is freed: a large tree is far
    // from the cache, and the list gives no other way to find it.
    __builtin_prefetch(work);
    if (child != nullptr) {
      if (child->key_index != nullptr) KeyIndex_Drop(child);
      if (child->walks != nullptr) EndWalksOf(child);
      // No slot is set in a quiet tree, but a level may keep the record of
      // slots set once and cleared.
      if (child->observers != nullptr) DropObservers(child);
      child->header.ClassId = 0;
      if (!ItemOwns(item, child)) KVT_FREE(child);
    }
    item->magic = 0;
    FreeItemParts(item);
    FreeItemBlock(item);
  }
  return true;
}

// Removes every item below top, children before their item, each level from
// its last item to its first. Iterative, so that no tree is too deep to free.
// Items pinned by a removal under way further up the stack are left to it.
void ClearLevel(Dictionary *top) {
  if (ClearQuietly(top)) return;
  QuietTree quiet(top);
  Dictionary *level = top;
  while (LevelAlive(top)) {
    // An observer removed the item that owned this level: its whole subtree
    // went with it, so the clearing goes on from the top.
    if (!LevelAlive(level)) level = top;
    DictionaryItem *last = LastUnpinned(level);
    if (last != nullptr) {
      if (last->child != nullptr && LastUnpinned(last->child) != nullptr) level = last->child;
      else RemoveEmptied(level, last);
      continue;
    }
    if (level == top) return;
    Dictionary *up = level->parent;
    DictionaryItem *owner = level->parent_item;
    if ((owner->flags & DICTIONARY_FLAG_PINNED) == 0) RemoveEmptied(up, owner); // frees level
    level = up;
  }
}

// Frees an item that never got linked, with whatever observers gave it.
void DropUnlinked(Dictionary *dict, DictionaryItem *item) {
  if (item->child != nullptr) {
    Dictionary *child = item->child;
    item->child = nullptr;
    FreeChild(child);
  }
  FreeItemParts(item);
  ReleaseItem(dict, item);
}

bool KeyEquals(const Dictionary *dict, const char *a, const char *b) {
  if (dict->case_sensitive) return a[0] == b[0] && std::strcmp(a, b) == 0;
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  while (*x != 0 && FoldAscii(*x) == FoldAscii(*y)) {
    x++;
    y++;
  }
  return FoldAscii(*x) == FoldAscii(*y);
}

} // namespace

// ---- Walks and quiet trees --------------------------------------------------------

namespace dictionary_internal {

// A walk lives on its caller's stack and is registered with the level only
// until Walk_End unlinks it; GCC cannot see that pairing once this is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
void Walk_Begin(Walk *walk, Dictionary *level, DictionaryItem *start, bool backward) {
  // A walk on a level below the root is ended when the level goes, which
  // clearing must then visit.
  if (level != level->root) level->root->outside_blocks = true;
  walk->level = level;
  walk->next = start != nullptr ? start : backward ? level->last : level->first;
  walk->born_before = level->root->inserted;
  walk->backward = backward;
  walk->outer = level->walks;
  level->walks = walk;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

DictionaryItem *Walk_Next(Walk *walk) {
  DictionaryItem *item = walk->next;
  // Wrapping arithmetic: what counts is which of the two came later.
  while (item != nullptr && static_cast<int32_t>(item->birth - walk->born_before) > 0)
    item = walk->backward ? item->previous : item->next;
  walk->next = item == nullptr ? nullptr : walk->backward ? item->previous : item->next;
  return item;
}

void Walk_End(Walk *walk) {
  if (walk->level == nullptr) return;
  for (Walk **link = &walk->level->walks; *link != nullptr; link = &(*link)->outer) {
    if (*link == walk) {
      *link = walk->outer;
      break;
    }
  }
  walk->level = nullptr;
}

bool Tree_Unobserved(Dictionary *dict) {
  return ObservedSlots(dict).load(std::memory_order_acquire) == 0;
}

QuietTree::QuietTree(Dictionary *dict) : root_(dict->root) { root_->busy++; }

QuietTree::~QuietTree() {
  if (--root_->busy == 0) FreeDead(root_);
}

} // namespace dictionary_internal

// ---- Shared helpers -------------------------------------------------------------

bool Dictionary_KeysEqual(const Dictionary *dict, const char *a, const char *b) {
  return KeyEquals(dict, a, b);
}

bool Dictionary_KeyEqualsN(const Dictionary *dict, const char *a, const char *b, int32_t length) {
  for (int32_t i = 0; i < length; i++) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == 0) return false;
    if (dict->case_sensitive ? x != y : FoldAscii(x) != FoldAscii(y)) return false;
  }
  return a[length] == '\0';
}

void Dictionary_TellValueObservers(Dictionary *dict, DictionaryItem *item, const char *old_text,
                                   int32_t old_length) {
  TellObservers(dict, item, &DictionaryObservers::value_observer,
                [old_text, old_length](Dictionary *level, DictionaryItem *own, void *user,
                                       void *fn, const char *path) {
                  reinterpret_cast<Dictionary_ValueObserverFn>(fn)(level, own, user, path,
                                                                   old_text, old_length);
                });
}

// ---- Creation and options -------------------------------------------------------

Dictionary *Dictionary_Create() {
  Dictionary *self = KVT_CLASS_CREATE(Dictionary, DICTIONARY_CLASS_ID, Dictionary_Destroy);
  self->table = Dictionary_GetInterface();
  self->case_sensitive = 1;
  self->hash_prefix = 1;
  self->allow_duplicates = 1;
  self->root = self;
  return self;
}

Dictionary *Dictionary_AddRef(Dictionary *dict) {
  CHECK_DICT(dict);
  return static_cast<Dictionary *>(Class_AddRef(dict));
}

int32_t Dictionary_Release(Dictionary **dict) {
  KVT_CHECK_POINTER(dict);
  CHECK_DICT(*dict);
  return Class_Release(dict);
}

void Dictionary_Destroy(void *dict_address) {
  KVT_CHECK_POINTER(dict_address);
  Dictionary **address = static_cast<Dictionary **>(dict_address);
  Dictionary *self = *address;
  CHECK_DICT(self);
  ClearLevel(self);
  KeyIndex_Drop(self);
  DropObservers(self);
  EndWalksOf(self);
  FreeDead(self);
  FreeArena(self);
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

bool Dictionary_Clear(Dictionary *dict) {
  CHECK_DICT(dict);
  ClearLevel(dict);
  return true;
}

bool Dictionary_SetCaseSensitive(Dictionary *dict, bool on) {
  CHECK_DICT(dict);
  if ((dict->case_sensitive != 0) != on) KeyIndex_Drop(dict);
  dict->case_sensitive = on ? 1 : 0;
  return true;
}

bool Dictionary_IsCaseSensitive(Dictionary *dict) {
  CHECK_DICT(dict);
  return dict->case_sensitive != 0;
}

bool Dictionary_SetHashPrefixMode(Dictionary *dict, bool on) {
  CHECK_DICT(dict);
  dict->hash_prefix = on ? 1 : 0;
  return true;
}

bool Dictionary_GetHashPrefixMode(Dictionary *dict) {
  CHECK_DICT(dict);
  return dict->hash_prefix != 0;
}

bool Dictionary_SetAllowDuplicates(Dictionary *dict, bool on) {
  CHECK_DICT(dict);
  dict->allow_duplicates = on ? 1 : 0;
  return true;
}

bool Dictionary_AllowsDuplicates(Dictionary *dict) {
  CHECK_DICT(dict);
  return dict->allow_duplicates != 0;
}

bool Dictionary_SetName(Dictionary *dict, const char *name) {
  CHECK_DICT(dict);
  dict->info.sub_name = name;
  return true;
}

const char *Dictionary_KindName(int32_t kind) {
  if (kind < 0 || kind > DICTIONARY_KIND_DICTIONARY) return kKindNames[0];
  return kKindNames[kind];
}

// ---- Structure ------------------------------------------------------------------

bool Dictionary_InsertItem(Dictionary *dict, DictionaryItem *after, const char *key,
                           DictionaryItem **item) {
  KVT_CHECK_POINTER(item);
  *item = nullptr;
  CHECK_DICT(dict);
  if (after != nullptr) CHECK_ITEM(after);
  if (!dict->allow_duplicates && key != nullptr) {
    DictionaryItem *existing = nullptr;
    if (Dictionary_FindItem(dict, key, nullptr, &existing)) {
      *item = existing;
      return false;
    }
  }
  DictionaryItem *created =
      static_cast<DictionaryItem *>(KVT_ALLOC(sizeof(DictionaryItem), MEMORY_ZERO));
  dict->root->outside_blocks = true;
  created->magic = DICTIONARY_ITEM_MAGIC;
  created->birth = ++dict->root->inserted;
  // The key observers hear of a keyed item before it is linked; pinned, it
  // cannot be unlinked by them before it was linked.
  QuietTree quiet(dict);
  if (key != nullptr) {
    created->flags |= DICTIONARY_FLAG_PINNED;
    Dictionary_ItemSetKey(dict, created, key);
    created->flags &= static_cast<uint8_t>(~DICTIONARY_FLAG_PINNED);
    if (!LevelAlive(dict)) {
      // An observer removed the level itself: there is nothing to link into.
      DropUnlinked(dict, created);
      return false;
    }
    // An observer removed the item to follow: the new one goes last.
    if (after != nullptr && !ItemAlive(after)) after = dict->last;
  }
  if (after != nullptr) {
    created->previous = after;
    created->next = after->next;
    if (after->next != nullptr) after->next->previous = created;
    else dict->last = created;
    after->next = created;
  } else {
    created->next = dict->first;
    if (dict->first != nullptr) dict->first->previous = created;
    else dict->last = created;
    dict->first = created;
  }
  dict->count++;
  TellMovedElements(dict, created->next);
  *item = created;
  return true;
}

bool Dictionary_AppendItem(Dictionary *dict, const char *key, DictionaryItem **item) {
  KVT_CHECK_POINTER(item);
  *item = nullptr;
  CHECK_DICT(dict);
  Dictionary_InsertItem(dict, dict->last, key, item);
  return *item != nullptr;
}

bool Dictionary_AddItem(Dictionary *dict, const char *key, DictionaryItem **item) {
  return Dictionary_AppendItem(dict, key, item);
}

namespace {

// Texts up to this long are stored in the item's block; longer ones get a
// block of their own, as a later change of the text would.
constexpr int32_t kInlineTextMax = 4096;

// The first and last N bytes of n (N <= n <= 2N), both loaded before either
// is stored: two moves each way cover every length of the range.
template <size_t N> inline void CopyEnds(char *out, const char *in, size_t n) {
  char head[N], tail[N];
  std::memcpy(head, in, N);
  std::memcpy(tail, in + n - N, N);
  std::memcpy(out, head, N);
  std::memcpy(out + n - N, tail, N);
}

// Copies the n bytes of a key or text into an item's block: up to 64 bytes
// with two overlapping moves each way, no library call (most of a
// document's names, numbers, words and hashes are that short).
inline void CopyShort(char *out, const char *in, size_t n) {
  if (n > 64) {
    std::memcpy(out, in, n);
  } else if (n >= 32) {
    CopyEnds<32>(out, in, n);
  } else if (n >= 16) {
    CopyEnds<16>(out, in, n);
  } else if (n >= 8) {
    CopyEnds<8>(out, in, n);
  } else if (n >= 4) {
    CopyEnds<4>(out, in, n);
  } else if (n > 0) {
    out[0] = in[0];
    out[n / 2] = in[n / 2];
    out[n - 1] = in[n - 1];
  }
}

// Where a child level starts in an item's block: after the record, aligned.
constexpr size_t kChildOffset =
    (sizeof(DictionaryItem) + alignof(Dictionary) - 1) / alignof(Dictionary) * alignof(Dictionary);
// A child level made in its item's block ends before the root-only fields:
// most of a document's bytes are items and levels, each written when read.
constexpr size_t kChildLevelSize = offsetof(Dictionary, observed_slots);

// Clears a level made in its item's block with plain vector stores: a
// memset of this constant size compiles to a string instruction that starts
// slowly, and a document reader makes one level per container it reads.
inline void ZeroLevel(Dictionary *level) {
  typedef char Chunk __attribute__((vector_size(16), aligned(alignof(Dictionary))));
  static_assert(kChildLevelSize % sizeof(Chunk) == 0, "whole chunks");
  Chunk *out = reinterpret_cast<Chunk *>(level);
  const Chunk zero = {};
#pragma GCC unroll 16
  for (size_t i = 0; i < kChildLevelSize / sizeof(Chunk); ++i) out[i] = zero;
}

// AppendItem, ItemSetKind and ItemSetValue one after the other, for an
// observed tree or a key the level may already hold. The quiet tree keeps an
// item that an observer removes in memory until the checks below saw it go.
bool AppendLongWay(Dictionary *dict, const char *key, int32_t kind, const char *text,
                   int32_t length, DictionaryItem **item) {
  QuietTree quiet(dict);
  DictionaryItem *made = nullptr;
  Dictionary_AppendItem(dict, key, &made);
  if (made == nullptr || !ItemAlive(made) || !LevelAlive(dict)) return false;
  if (!Dictionary_ItemSetKind(dict, made, kind)) return false;
  if (!ItemAlive(made) || !LevelAlive(dict)) return false;
  bool container = kind == DICTIONARY_KIND_LIST || kind == DICTIONARY_KIND_DICTIONARY;
  if (!container && length > 0) {
    Dictionary_ItemSetValue(dict, made, text, length);
    if (!ItemAlive(made) || !LevelAlive(dict)) return false;
  }
  *item = made;
  return true;
}

// The appending call of both entries. Only readers carve from the arena: a
// document's items are made together and mostly go together, while single
// items added over a long life would keep many chunks alive for a few of
// them.
// Inlined into both entries: the readers' entry, called once per node, then
// passes no flag and makes no further call.
[[gnu::always_inline]] inline bool AppendWith(Dictionary *dict, const char *key, size_t key_bytes,
                                              int32_t kind, const char *text, int32_t length,
                                              bool reader, DictionaryItem **item) {
  KVT_CHECK_POINTER(item);
  *item = nullptr;
  // Readers call this once per node: the class test inline, its report and
  // abort through the common check only when it fails.
  if (dict == nullptr || dict->header.ClassId != DICTIONARY_CLASS_ID) CHECK_DICT(dict);
  if (kind < DICTIONARY_KIND_UNKNOWN || kind > DICTIONARY_KIND_DICTIONARY) return false;
  if (length < 0) length = 0;
  // Observers may change the tree between the steps, a level without
  // duplicates may hand back an item it has, and a key cut to length is
  // told to the print hook: all take the long way.
  if ((!dict->allow_duplicates && key != nullptr) || key_bytes > DICTIONARY_MAX_KEY_LENGTH ||
      ObservedSlots(dict).load(std::memory_order_acquire) != 0) {
    // The key's bytes need not end in a NUL: the long way takes a copy that does.
    std::string terminated = key != nullptr ? std::string(key, key_bytes) : std::string();
    return AppendLongWay(dict, key != nullptr ? terminated.c_str() : nullptr, kind, text, length, item);
  }
  bool container = kind == DICTIONARY_KIND_LIST || kind == DICTIONARY_KIND_DICTIONARY;
  bool has_text = !container && kind != DICTIONARY_KIND_NULL &&
                  kind != DICTIONARY_KIND_BOOLEAN && length > 0;
  uint8_t flags = static_cast<uint8_t>(kind);
  int32_t key_length = static_cast<int32_t>(key_bytes);
  if (key != nullptr && dict->hash_prefix && key_length >= 1 && IsHashPrefix(key[0])) {
    key++;
    key_length--;
    flags |= DICTIONARY_FLAG_HASH;
  }
  if (kind == DICTIONARY_KIND_BOOLEAN && text != nullptr && length > 0 &&
      (text[0] == 'T' || text[0] == 't'))
    flags |= DICTIONARY_FLAG_BOOLEAN;
  size_t child_size = container ? kChildOffset - sizeof(DictionaryItem) + kChildLevelSize : 0;
  size_t key_size = key != nullptr ? static_cast<size_t>(key_length) + 1 : 0;
  bool inline_text = has_text && length <= kInlineTextMax;
  size_t tail = child_size + key_size + (inline_text ? static_cast<size_t>(length) + 1 : 0);
  if (tail > UINT16_MAX) {
    inline_text = false;
    tail = child_size + key_size;
  }
  size_t block_size = sizeof(DictionaryItem) + tail;
  bool carved = reader && block_size <= kArenaItemMax && Arena_Usable(dict->root);
  char *block = carved ? Arena_Carve(dict->root, block_size)
                       : static_cast<char *>(KVT_ALLOC(static_cast<int64_t>(block_size), 0));
  if (carved) flags |= DICTIONARY_FLAG_ARENA;
  if (!carved || (has_text && !inline_text)) dict->root->outside_blocks = true;
  // Field by field: a memset call costs more than the record's few stores.
  DictionaryItem *created = new (block) DictionaryItem{};
  created->magic = DICTIONARY_ITEM_MAGIC;
  created->flags = flags;
  created->inline_size = static_cast<uint16_t>(tail);
  created->birth = ++dict->root->inserted;
  char *free_space = block + sizeof(DictionaryItem) + child_size;
  if (key != nullptr) {
    CopyShort(free_space, key, static_cast<size_t>(key_length));
    free_space[key_length] = '\0';
    created->key = free_space;
    free_space += key_size;
    if (dict->key_index != nullptr) KeyIndex_Add(dict, created, created->key);
  }
  if (container) {
    Dictionary *child = reinterpret_cast<Dictionary *>(block + kChildOffset);
    ZeroLevel(child);
    created->child = InitChild(child, dict, created);
  } else if (has_text) {
    char *stored = inline_text ? free_space : static_cast<char *>(KVT_ALLOC(length + 1, 0));
    if (text != nullptr) CopyShort(stored, text, static_cast<size_t>(length));
    else std::memset(stored, 0, static_cast<size_t>(length));
    stored[length] = '\0';
    created->value = stored;
    created->value_length = length;
  }
  created->previous = dict->last;
  if (dict->last != nullptr) dict->last->next = created;
  else dict->first = created;
  dict->last = created;
  dict->count++;
  *item = created;
  return true;
}

} // namespace

bool Dictionary_AppendItemWith(Dictionary *dict, const char *key, int32_t kind, const char *text,
                               int32_t length, DictionaryItem **item) {
  return AppendWith(dict, key, key != nullptr ? std::strlen(key) : 0, kind, text, length, false,
                    item);
}

bool Dictionary_AppendItemWithKey(Dictionary *dict, const char *key, size_t key_bytes,
                                  int32_t kind, const char *text, int32_t length,
                                  DictionaryItem **item) {
  return AppendWith(dict, key, key_bytes, kind, text, length, true, item);
}

bool Dictionary_RemoveItem(Dictionary *dict, DictionaryItem **item) {
  CHECK_DICT(dict);
  KVT_CHECK_POINTER(item);
  DictionaryItem *victim = *item;
  CHECK_ITEM(victim);
  *item = nullptr;
  // Asked again while its removal is under way (by an observer of that
  // removal): that removal finishes it.
  if ((victim->flags & DICTIONARY_FLAG_PINNED) != 0) return true;
  QuietTree quiet(dict);
  victim->flags |= DICTIONARY_FLAG_PINNED;
  if (victim->child != nullptr) ClearLevel(victim->child);
  RemoveEmptied(dict, victim);
  return true;
}

bool Dictionary_GetParent(Dictionary *dict, Dictionary **parent, DictionaryItem **parent_item) {
  KVT_CHECK_POINTER(parent);
  *parent = nullptr;
  if (parent_item != nullptr) *parent_item = nullptr;
  CHECK_DICT(dict);
  if (dict->parent == nullptr) return false;
  *parent = dict->parent;
  if (parent_item != nullptr) *parent_item = dict->parent_item;
  return true;
}

bool Dictionary_GetFirstItem(Dictionary *dict, DictionaryItem **item) {
  KVT_CHECK_POINTER(item);
  CHECK_DICT(dict);
  *item = dict->first;
  return *item != nullptr;
}

bool Dictionary_GetLastItem(Dictionary *dict, DictionaryItem **item) {
  KVT_CHECK_POINTER(item);
  CHECK_DICT(dict);
  *item = dict->last;
  return *item != nullptr;
}

bool Dictionary_ItemGetNext(Dictionary *dict, DictionaryItem *item, DictionaryItem **next) {
  KVT_CHECK_POINTER(next);
  *next = nullptr;
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  *next = item->next;
  return *next != nullptr;
}

bool Dictionary_ItemGetPrevious(Dictionary *dict, DictionaryItem *item,
                                DictionaryItem **previous) {
  KVT_CHECK_POINTER(previous);
  *previous = nullptr;
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  *previous = item->previous;
  return *previous != nullptr;
}

int32_t Dictionary_GetCount(Dictionary *dict) {
  CHECK_DICT(dict);
  return dict->count;
}

bool Dictionary_ItemGetIndex(Dictionary *dict, DictionaryItem *item, int32_t *index) {
  KVT_CHECK_POINTER(index);
  *index = 0;
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  int32_t n = 0;
  for (DictionaryItem *it = item->previous; it != nullptr; it = it->previous) n++;
  *index = n;
  return true;
}

bool Dictionary_GetItemAtIndex(Dictionary *dict, int32_t index, DictionaryItem *start,
                               DictionaryItem **item) {
  KVT_CHECK_POINTER(item);
  *item = nullptr;
  CHECK_DICT(dict);
  if (start != nullptr) CHECK_ITEM(start);
  DictionaryItem *it;
  if (index >= 0) {
    it = start != nullptr ? start : dict->first;
    while (it != nullptr && index > 0) {
      it = it->next;
      index--;
    }
  } else {
    it = start != nullptr ? start->previous : dict->last;
    while (it != nullptr && index < -1) {
      it = it->previous;
      index++;
    }
  }
  *item = it;
  return it != nullptr;
}

bool Dictionary_GetOrAddItemAtIndex(Dictionary *dict, int32_t index, DictionaryItem **item) {
  KVT_CHECK_POINTER(item);
  *item = nullptr;
  CHECK_DICT(dict);
  DictionaryItem *added = nullptr;
  while (index >= 0 && dict->count <= index) Dictionary_AddItem(dict, nullptr, &added);
  return Dictionary_GetItemAtIndex(dict, index, nullptr, item);
}

bool Dictionary_FindItem(Dictionary *dict, const char *key, DictionaryItem *start,
                         DictionaryItem **item) {
  KVT_CHECK_POINTER(item);
  *item = nullptr;
  CHECK_DICT(dict);
  KVT_CHECK_POINTER(key);
  if (start != nullptr) CHECK_ITEM(start);
  DictionaryItem *it = start != nullptr ? start : dict->first;
  if (it == nullptr) return false;
  if (dict->hash_prefix && IsHashPrefix(key[0])) key++;
  size_t length = std::strlen(key);
  if (length >= 2 && key[0] == '[' && key[length - 1] == ']') {
    int64_t position = Dictionary_TextToInt64(key + 1);
    if (position < 0) return false;
    for (int64_t i = 0; it != nullptr; i++, it = it->next) {
      // An item that really carries the bracketed text as its key wins.
      if (i == position || (it->key != nullptr && KeyEquals(dict, it->key, key))) {
        *item = it;
        return true;
      }
    }
    return false;
  }
  if (start == nullptr) {
    DictionaryItem *indexed = nullptr;
    if (KeyIndex_FindN(dict, key, length, &indexed)) {
      *item = indexed;
      return indexed != nullptr;
    }
  }
  for (; it != nullptr; it = it->next) {
    if (it->key != nullptr && KeyEquals(dict, it->key, key)) {
      if (start == nullptr) KeyIndex_Remember(dict, it, it->key);
      *item = it;
      return true;
    }
  }
  return false;
}

bool Dictionary_FindOrAddItem(Dictionary *dict, const char *key, DictionaryItem **item) {
  if (Dictionary_FindItem(dict, key, nullptr, item)) return true;
  Dictionary_AddItem(dict, key, item);
  return true;
}

bool Dictionary_FindItemByValue(Dictionary *dict, const char *data, int32_t length,
                                DictionaryItem *start, DictionaryItem **item) {
  KVT_CHECK_POINTER(item);
  *item = nullptr;
  CHECK_DICT(dict);
  KVT_CHECK_POINTER(data);
  if (start != nullptr) CHECK_ITEM(start);
  for (DictionaryItem *it = start != nullptr ? start : dict->first; it != nullptr; it = it->next) {
    const char *text = nullptr;
    int32_t text_length = 0;
    if (!Dictionary_ItemGetText(dict, it, &text, &text_length)) continue;
    if (text_length == length && (length <= 0 || std::memcmp(text, data, length) == 0)) {
      *item = it;
      return true;
    }
  }
  return false;
}

bool Dictionary_GetItemPath(Dictionary *dict, DictionaryItem *item, Dictionary *ancestor,
                            char *buffer, int32_t size) {
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  KVT_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = '\0';
  // Built backwards from the end of the work buffer, innermost step first.
  char work[DICTIONARY_PATH_SIZE];
  int32_t start = DICTIONARY_PATH_SIZE - 1;
  work[start] = '\0';
  Dictionary *level = dict;
  DictionaryItem *it = item;
  bool reached;
  for (;;) {
    char step[DICTIONARY_MAX_KEY_LENGTH + 16];
    int32_t length;
    if (it->key != nullptr) {
      length = static_cast<int32_t>(strnlen(it->key, DICTIONARY_MAX_KEY_LENGTH));
      std::memcpy(step, it->key, static_cast<size_t>(length));
    } else {
      int32_t index = 0;
      for (DictionaryItem *p = it->previous; p != nullptr; p = p->previous) index++;
      step[0] = '[';
      char *end = std::to_chars(step + 1, step + sizeof(step) - 1, index).ptr;
      *end++ = ']';
      length = static_cast<int32_t>(end - step);
    }
    bool built = start < DICTIONARY_PATH_SIZE - 1;
    bool dot = built && work[start] != '[';
    int32_t need = length + (dot ? 1 : 0);
    if (need > start) return false; // deeper than a path can say: never hand out a cut path
    if (dot) work[--start] = '.';
    start -= length;
    std::memcpy(work + start, step, static_cast<size_t>(length));
    if (level == ancestor) {
      reached = true;
      break;
    }
    if (level->parent == nullptr) {
      reached = ancestor == nullptr;
      break;
    }
    it = level->parent_item;
    level = level->parent;
  }
  if (String_Copy(buffer, work + start, size) >= size) {
    if (size > 0) buffer[0] = '\0';
    return false;
  }
  return reached;
}

// ---- Keys and kinds -------------------------------------------------------------

bool Dictionary_ItemSetKey(Dictionary *dict, DictionaryItem *item, const char *key) {
  int32_t length = 0;
  if (key != nullptr) {
    size_t n = std::strlen(key);
    length = n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
  }
  return Dictionary_ItemSetKeyN(dict, item, key, length);
}

bool Dictionary_ItemSetKeyN(Dictionary *dict, DictionaryItem *item, const char *key,
                            int32_t length) {
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  if (key == nullptr || length < 0) length = 0;
  if (key != nullptr && dict->hash_prefix && length >= 1 && IsHashPrefix(key[0])) {
    key++;
    length--;
    item->flags |= DICTIONARY_FLAG_HASH;
  } else {
    item->flags &= static_cast<uint8_t>(~DICTIONARY_FLAG_HASH);
  }
  char *stored = nullptr;
  if (key != nullptr) {
    if (length > DICTIONARY_MAX_KEY_LENGTH) {
      Dictionary_Print(dict, "Key exceeds maximum length %.*s (%d > %d)", length, key, length,
                       DICTIONARY_MAX_KEY_LENGTH);
      length = DICTIONARY_MAX_KEY_LENGTH;
    }
    stored = static_cast<char *>(KVT_ALLOC(length + 1, 0));
    dict->root->outside_blocks = true;
    std::memcpy(stored, key, static_cast<size_t>(length));
    stored[length] = '\0';
  }
  char *old = item->key;
  if (old != nullptr) KeyIndex_Remove(dict, old);
  if (stored != nullptr) KeyIndex_Add(dict, item, stored);
  item->key = stored;
  if (stored != nullptr) TellKeyObservers(dict, item, old);
  if (!ItemOwns(item, old)) KVT_FREE(old);
  return true;
}

bool Dictionary_ItemGetKey(Dictionary *dict, DictionaryItem *item, const char **key) {
  KVT_CHECK_POINTER(key);
  *key = nullptr;
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  *key = item->key;
  return *key != nullptr;
}

bool Dictionary_ItemGetKeyCopy(Dictionary *dict, DictionaryItem *item, char *buffer,
                               int32_t size) {
  KVT_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = '\0';
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  if (item->key == nullptr || size < 1) return false;
  if (String_Copy(buffer, item->key, size) >= size) {
    buffer[0] = '\0'; // a cut key would name another item
    return false;
  }
  return true;
}

bool Dictionary_ItemSetHashFlag(Dictionary *dict, DictionaryItem *item, bool on) {
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  if (on) item->flags |= DICTIONARY_FLAG_HASH;
  else item->flags &= static_cast<uint8_t>(~DICTIONARY_FLAG_HASH);
  return true;
}

bool Dictionary_ItemGetHashFlag(Dictionary *dict, DictionaryItem *item) {
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  return dict->hash_prefix && (item->flags & DICTIONARY_FLAG_HASH) != 0;
}

bool Dictionary_ItemSetKind(Dictionary *dict, DictionaryItem *item, int32_t kind) {
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  if (kind < DICTIONARY_KIND_UNKNOWN || kind > DICTIONARY_KIND_DICTIONARY) return false;
  if (KindOf(item) == kind) return true;
  QuietTree quiet(dict);
  if (!ItemOwns(item, item->value)) KVT_FREE(item->value);
  item->value = nullptr;
  item->value_length = 0;
  if (item->child != nullptr) {
    ClearLevel(item->child); // the remove observers hear of the children
    // ... and may have removed the item itself
    if (!ItemAlive(item) || !LevelAlive(dict)) return false;
  }
  if (item->child != nullptr) {
    Dictionary *child = item->child;
    item->child = nullptr;
    FreeChild(child);
  }
  item->flags = static_cast<uint8_t>((item->flags & ~DICTIONARY_FLAG_KIND_MASK) | kind);
  if (kind == DICTIONARY_KIND_LIST || kind == DICTIONARY_KIND_DICTIONARY)
    item->child = CreateChild(dict, item);
  return true;
}

int32_t Dictionary_ItemGetKind(Dictionary *dict, DictionaryItem *item) {
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  return KindOf(item);
}

bool Dictionary_ItemIsKind(Dictionary *dict, DictionaryItem *item, int32_t kind) {
  return Dictionary_ItemGetKind(dict, item) == kind;
}

bool Dictionary_ItemIsContainer(Dictionary *dict, DictionaryItem *item) {
  int32_t kind = Dictionary_ItemGetKind(dict, item);
  return kind == DICTIONARY_KIND_LIST || kind == DICTIONARY_KIND_DICTIONARY;
}

bool Dictionary_ItemIsNull(Dictionary *dict, DictionaryItem *item) {
  return Dictionary_ItemGetKind(dict, item) == DICTIONARY_KIND_NULL;
}

bool Dictionary_ItemGetChild(Dictionary *dict, DictionaryItem *item, Dictionary **child) {
  KVT_CHECK_POINTER(child);
  *child = nullptr;
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  *child = item->child;
  return *child != nullptr;
}

bool Dictionary_ItemSetNull(Dictionary *dict, DictionaryItem *item) {
  CHECK_DICT(dict);
  CHECK_ITEM(item);
  return true;
}

// ---- Observers ------------------------------------------------------------------

namespace {

// The level's slots, made on first use; a level that never had one set
// answers NULL when make is false.
DictionaryObservers *LevelObservers(Dictionary *dict, bool make) {
  std::atomic_ref<DictionaryObservers *> link(dict->observers);
  DictionaryObservers *observers = link.load(std::memory_order_acquire);
  if (observers != nullptr || !make) return observers;
  auto *made =
      static_cast<DictionaryObservers *>(KVT_ALLOC(sizeof(DictionaryObservers), MEMORY_ZERO));
  // A record below the root is freed with its level, which clearing must
  // then visit (the root's own outlives the clearing).
  if (dict != dict->root) dict->root->outside_blocks = true;
  if (link.compare_exchange_strong(observers, made, std::memory_order_acq_rel)) return made;
  KVT_FREE(made); // another thread made them first
  return observers;
}

bool SetSlot(Dictionary *dict, CallbackSlot DictionaryObservers::*member, void *user,
             void *function) {
  CHECK_DICT(dict);
  DictionaryObservers *observers = LevelObservers(dict, function != nullptr);
  if (observers == nullptr) return true; // clearing what was never set
  CallbackSlot *slot = &(observers->*member);
  bool was_set = SlotIsSet(slot);
  Callback_Set(slot, false, user, function);
  bool is_set = function != nullptr;
  if (is_set != was_set) ObservedSlots(dict).fetch_add(is_set ? 1 : -1);
  return true;
}

template <typename Fn>
bool GetSlot(Dictionary *dict, CallbackSlot DictionaryObservers::*member, void **user, Fn *fn) {
  if (user != nullptr) *user = nullptr;
  if (fn != nullptr) *fn = nullptr;
  CHECK_DICT(dict);
  DictionaryObservers *observers = LevelObservers(dict, false);
  if (observers == nullptr) return false;
  void *function = nullptr;
  bool set = Callback_Get(&(observers->*member), user, &function);
  if (fn != nullptr) *fn = reinterpret_cast<Fn>(function);
  return set;
}

} // namespace

bool Dictionary_SetRemoveObserver(Dictionary *dict, void *user, Dictionary_RemoveObserverFn fn) {
  CHECK_DICT(dict);
  return SetSlot(dict, &DictionaryObservers::remove_observer, user, reinterpret_cast<void *>(fn));
}

bool Dictionary_GetRemoveObserver(Dictionary *dict, void **user,
                                  Dictionary_RemoveObserverFn *fn) {
  CHECK_DICT(dict);
  return GetSlot(dict, &DictionaryObservers::remove_observer, user, fn);
}

bool Dictionary_SetKeyObserver(Dictionary *dict, void *user, Dictionary_KeyObserverFn fn) {
  CHECK_DICT(dict);
  return SetSlot(dict, &DictionaryObservers::key_observer, user, reinterpret_cast<void *>(fn));
}

bool Dictionary_GetKeyObserver(Dictionary *dict, void **user, Dictionary_KeyObserverFn *fn) {
  CHECK_DICT(dict);
  return GetSlot(dict, &DictionaryObservers::key_observer, user, fn);
}

bool Dictionary_SetValueObserver(Dictionary *dict, void *user, Dictionary_ValueObserverFn fn) {
  CHECK_DICT(dict);
  return SetSlot(dict, &DictionaryObservers::value_observer, user, reinterpret_cast<void *>(fn));
}

bool Dictionary_GetValueObserver(Dictionary *dict, void **user, Dictionary_ValueObserverFn *fn) {
  CHECK_DICT(dict);
  return GetSlot(dict, &DictionaryObservers::value_observer, user, fn);
}

bool Dictionary_HasKeyObserver(Dictionary *dict) {
  CHECK_DICT(dict);
  CallbackSlot *slot = LevelSlot(dict->root, &DictionaryObservers::key_observer);
  return slot != nullptr && SlotIsSet(slot);
}
