// Whole-tree operations on dictionaries: merge, sync, removal of unlisted
// keys, unwrapping, iteration, printing and dumping, and the operation table
// handed to plug-in libraries.
//
// Trees may come from outside, so the walks over nested levels keep their own
// stack of frames on the heap instead of recursing: no depth of tree can
// exhaust the thread's stack.
#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/dictionary-internal.h"
#include "core/str.h"

// Carries whole trees of items from one dictionary to another and reads levels through callbacks.
// Merge and sync share one pattern: a stack of frames pairs a target level with a source level,
// each source item gets its target item, CopyValue carries the value over, and a pair of children
// becomes a new frame on top. Setting values can run observers that remove what is being worked
// on, so a QuietTree is held throughout and items and levels are tested for life after such steps.
// The ForEach functions resolve an optional key through WalkFor and then share VisitLevel, while
// printing goes through the output callback kept in each level's info.
static const char kModule[] = "core/dictionary";

namespace {


// The source item's kind, hash flag and text onto the target item. Equal
// values are not stored again, so observers hear only of real changes.
// False when an observer removed the target item (or its level) on the way;
// the caller holds the tree quiet, so the item's memory is still there.
bool CopyValue(Dictionary *target, DictionaryItem *target_item, Dictionary *source,
               DictionaryItem *source_item) {
  // The kind goes first and the text last, with a life check in between, because observers may act
  // on either step. The memory of a removed item can still be read here only because the caller
  // holds a QuietTree.
  Dictionary_ItemSetKind(target, target_item, KindOf(source_item));
  if (!ItemAlive(target_item) || !LevelAlive(target)) return false;
  Dictionary_ItemSetHashFlag(target, target_item,
                             Dictionary_ItemGetHashFlag(source, source_item));
  const char *text = nullptr;
  int32_t length = 0;
  Dictionary_ItemGetText(source, source_item, &text, &length);
  Dictionary_ItemSetValue(target, target_item, text, length);
  // The last store can also end in a removal, so success is reported only if both the item and its
  // level outlived it.
  return ItemAlive(target_item) && LevelAlive(target);
}

// The first item of the level whose key equals key by the level's case option.
DictionaryItem *FindKey(Dictionary *dict, const char *key) {
  // The first match wins, so a sync whose source holds a=1 and then a=2 meets the same target item
  // twice and leaves it at 2. Items without a key are passed over.
  for (DictionaryItem *it = dict->first; it != nullptr; it = it->next)
    if (it->key != nullptr && Dictionary_KeysEqual(dict, it->key, key)) return it;
  return nullptr;
}

} // namespace

// ---- Merge ----------------------------------------------------------------------

namespace {

// Merges one item without its children; gives its target item, or NULL when
// the item was skipped.
DictionaryItem *MergeOne(Dictionary *target, DictionaryItem **last, Dictionary *source,
                         DictionaryItem *source_item, uint32_t flags) {
  // Returning NULL also leaves out everything below the item, since PrepareChildren refuses a NULL
  // target item.
  if ((flags & DICTIONARY_MERGE_SKIP_HASHED) != 0 &&
      Dictionary_ItemGetHashFlag(source, source_item))
    return nullptr;
  DictionaryItem *target_item = nullptr;
  bool copy = true;
  // Only keyed items can meet an existing one. An item without a key is added as new on each
  // merge, so merging the same list twice with DICTIONARY_MERGE_APPEND_LISTS doubles its items.
  if (source_item->key != nullptr &&
      Dictionary_FindItem(target, source_item->key, nullptr, &target_item)) {
    // Without the overwrite flag the found item keeps its value but is still returned, so its
    // children are merged. Target {a:{x:1}} and source {a:{x:2,y:3}} give {a:{x:1,y:3}}.
    copy = (flags & DICTIONARY_MERGE_OVERWRITE) != 0;
  } else if ((flags & DICTIONARY_MERGE_IN_ORDER) == 0 && target->allow_duplicates &&
             Tree_Unobserved(target) &&
             (source_item->key == nullptr || !target->hash_prefix ||
              !IsHashPrefix(source_item->key[0]))) {
    // Nobody hears the steps: the copy is made whole, its key, text or level
    // in its own block. The value copy below then finds it equal.
    const char *text = nullptr;
    int32_t length = 0;
    Dictionary_ItemGetText(source, source_item, &text, &length);
    int32_t kind = KindOf(source_item);
    // A container is made without text here; its items follow later, when the caller goes down
    // into the two child levels.
    bool container = kind == DICTIONARY_KIND_LIST || kind == DICTIONARY_KIND_DICTIONARY;
    Dictionary_AppendItemWith(target, source_item->key, kind, container ? nullptr : text,
                              container ? 0 : length, &target_item);
    if (target_item == nullptr) return nullptr;
  } else {
    // With observers, an in-order merge or a key that needs its prefix stripped, the item is built
    // in steps: first an empty item, then its key, then its value through CopyValue. In-order
    // merging places it by the item merged last on this level.
    if ((flags & DICTIONARY_MERGE_IN_ORDER) != 0)
      Dictionary_InsertItem(target, *last, nullptr, &target_item);
    else
      Dictionary_AddItem(target, nullptr, &target_item);
    if (target_item == nullptr) return nullptr;
    if (source_item->key != nullptr) Dictionary_ItemSetKey(target, target_item, source_item->key);
  }
  // Observers of the target may remove what the merge just made or found.
  if (!ItemAlive(target_item) || !LevelAlive(target)) return nullptr;
  if (copy && !CopyValue(target, target_item, source, source_item)) return nullptr;
  *last = target_item;
  // The found items are recorded in *last as well as the new ones, so a later in-order insertion
  // is placed by the latest counterpart, whichever way it came about. A skipped or lost item
  // leaves *last as it was.
  return target_item;
}

// Prepares a pair of child levels for merging; false when there is nothing
// to merge below this pair.
bool PrepareChildren(DictionaryItem *target_item, DictionaryItem *source_item, uint32_t flags) {
  // The target item is tested first because MergeOne gives NULL for a skipped or removed one. Both
  // sides need a child level; a plain value on either side ends the descent.
  if (target_item == nullptr || source_item->child == nullptr || target_item->child == nullptr)
    return false;
  // A list is replaced, not extended, unless appending is asked for: target [1,2] and source [3]
  // give [3], or [1,2,3] with the append flag. This looks at the append flag alone, so the target
  // list is emptied even when the overwrite flag is off.
  if ((flags & DICTIONARY_MERGE_APPEND_LISTS) == 0 && KindOf(target_item) == DICTIONARY_KIND_LIST)
    Dictionary_Clear(target_item->child);
  // Tested again because the item or its child level may have gone while the list was being
  // cleared.
  return ItemAlive(target_item) && target_item->child != nullptr;
}

// One pair of levels under way. The frame owns neither level; next is the source item still to be
// merged, and last is the target item that MergeOne reads and updates for in-order placing.
struct MergeFrame {
  Dictionary *target;
  Dictionary *source;
  DictionaryItem *next;
  DictionaryItem *last;
};

// Merges all items of source into target, and everything below them.
void MergeLevels(Dictionary *target, Dictionary *source, uint32_t flags) {
  // Frames keep plain pointers to target levels and items, so removed ones must stay readable
  // until the stack is empty.
  QuietTree quiet(target);
  std::vector<MergeFrame> stack;
  stack.push_back({target, source, source->first, nullptr});
  while (!stack.empty()) {
    MergeFrame &frame = stack.back();
    DictionaryItem *source_item = frame.next;
    // A target level an observer removed takes nothing more.
    if (source_item == nullptr || !LevelAlive(frame.target)) {
      // Popping gives control back to the parent frame, whose next already points past the item
      // that led down here.
      stack.pop_back();
      continue;
    }
    // The frame is advanced before the merge because the push_back below may move the vector's
    // storage, after which the reference must not be used. The level is copied out for use in the
    // same round.
    frame.next = source_item->next;
    Dictionary *source_level = frame.source;
    DictionaryItem *target_item =
        MergeOne(frame.target, &frame.last, source_level, source_item, flags);
    // A child pair goes on top of the stack, so everything below an item is merged before its next
    // sibling.
    if (PrepareChildren(target_item, source_item, flags))
      stack.push_back({target_item->child, source_item->child, source_item->child->first,
                       nullptr});
  }
}

} // namespace

// Merges one item with its whole subtree. The caller keeps *last between calls on the same level,
// starting with NULL, and gets it back updated unless the item was skipped or lost. The result is
// true in those cases too, so it does not tell whether anything was copied.
bool Dictionary_MergeItem(Dictionary *target, DictionaryItem **last, Dictionary *source,
                          DictionaryItem *source_item, uint32_t flags) {
  CHECK_DICT(target);
  KVT_CHECK_POINTER(last);
  CHECK_DICT(source);
  CHECK_ITEM(source_item);
  // This guard starts before MergeOne, since PrepareChildren still reads the target item after
  // observers have run; the one inside MergeLevels would come too late for that.
  QuietTree quiet(target);
  DictionaryItem *target_item = MergeOne(target, last, source, source_item, flags);
  if (PrepareChildren(target_item, source_item, flags))
    MergeLevels(target_item->child, source_item->child, flags);
  return true;
}

// Merges the source level from start to its end, so with items a, b, c and start at b only b and c
// are taken. start has to be an item of source, as the walk simply follows its next pointers. The
// loop ends early when an observer removes the target level.
bool Dictionary_MergeFrom(Dictionary *target, Dictionary *source, DictionaryItem *start,
                          uint32_t flags) {
  CHECK_DICT(target);
  CHECK_DICT(source);
  if (start != nullptr) CHECK_ITEM(start);
  // Held across the loop because last is tested with ItemAlive after each merge, when the item may
  // already have been removed.
  QuietTree quiet(target);
  DictionaryItem *last = nullptr;
  DictionaryItem *item = start != nullptr ? start : source->first;
  while (item != nullptr && LevelAlive(target)) {
    DictionaryItem *next = item->next;
    Dictionary_MergeItem(target, &last, source, item, flags);
    // The item merged last may be gone: the next one goes after the one before.
    if (last != nullptr && !ItemAlive(last)) last = nullptr;
    item = next;
  }
  return true;
}

bool Dictionary_Merge(Dictionary *target, Dictionary *source, uint32_t flags) {
  return Dictionary_MergeFrom(target, source, nullptr, flags);
}

// ---- Sync -----------------------------------------------------------------------

namespace {

// A pair of levels being synced. Counterparts are found by key, or for items without one by their
// place, which is why the frame carries both a position and the previous counterpart.
struct SyncFrame {
  Dictionary *target;
  Dictionary *source;
  DictionaryItem *next;     // the next source item
  int32_t position;         // its position in the source level
  DictionaryItem *previous; // counterpart of the item handled before
  bool remove_pass;         // run the removal pass when the level is done
};

// The counterpart in target of a source item during the item pass.
DictionaryItem *ItemCounterpart(const SyncFrame &frame, DictionaryItem *source_item,
                                int32_t position) {
  // A keyed item is matched wherever it stands in the target, so a different order there is left
  // as it is.
  if (source_item->key != nullptr) return FindKey(frame.target, source_item->key);
  // Unkeyed items pair up by neighbourhood. For target [10,20] and source [1,2,3] the first source
  // item takes index 0, the second the item after it, and the third finds NULL, which makes
  // SyncRun add an item.
  if (frame.previous != nullptr && ItemAlive(frame.previous)) return frame.previous->next;
  DictionaryItem *item = nullptr;
  // Used for the first item of a level and after a counterpart was lost, when there is no
  // neighbour to step from.
  Dictionary_GetItemAtIndex(frame.target, position, nullptr, &item);
  return item;
}

// Runs the item pass over a level and all below it, and a removal pass at the end of each level
// whose frame asks for it. remove_pass governs the top level only; child levels are pushed with it
// on. An item the filter refuses is not copied and its children are not entered, yet the removal
// pass never asks the filter, so its counterpart still counts as present in the source.
void SyncRun(Dictionary *target, Dictionary *source, DictionaryItem *from, void *context,
             Dictionary_SyncFilterFn filter, bool remove_pass) {
  int32_t position = 0;
  // A sync starting in the middle of the source must count from that item's real index: starting
  // at the third item, position begins at 2. A NULL start keeps 0.
  if (from != nullptr) Dictionary_ItemGetIndex(source, from, &position);
  // Observers of the target may remove what the sync holds: their removals
  // stay in memory until the sync is done, and are stepped past.
  QuietTree quiet(target);
  std::vector<SyncFrame> stack;
  stack.push_back({target, source, from, position, nullptr, remove_pass});
  while (!stack.empty()) {
    SyncFrame &frame = stack.back();
    DictionaryItem *source_item = frame.next;
    // A removed target level is dropped without its removal pass, since nothing is left to remove
    // from.
    if (!LevelAlive(frame.target)) {
      stack.pop_back();
      continue;
    }
    if (source_item == nullptr) {
      // Copied out because pop_back destroys the frame that the reference names. The removal runs
      // only now, after all child frames of this level have finished.
      SyncFrame done = frame;
      stack.pop_back();
      if (done.remove_pass) Dictionary_SyncRemoveMissing(done.target, done.source);
      continue;
    }
    frame.next = source_item->next;
    // Counted before the filter is asked, so position remains the item's index in the source even
    // when earlier items are refused.
    int32_t at = frame.position++;
    if (filter != nullptr && !filter(frame.target, context, frame.source, source_item)) continue;
    DictionaryItem *counterpart = ItemCounterpart(frame, source_item, at);
    // A new item gets its key at once, or NULL for an unkeyed one; its kind and text follow
    // through CopyValue.
    if (counterpart == nullptr) Dictionary_AddItem(frame.target, source_item->key, &counterpart);
    if (counterpart == nullptr || !ItemAlive(counterpart) ||
        !CopyValue(frame.target, counterpart, frame.source, source_item)) {
      // Forgetting the lost item makes the next unkeyed one look itself up by position instead of
      // stepping from something no longer on the level.
      frame.previous = nullptr;
      continue;
    }
    frame.previous = counterpart;
    // Tested after the copy, since taking over the source's kind may have given the counterpart
    // its child level. The push comes last because it can invalidate frame.
    if (source_item->child != nullptr && counterpart->child != nullptr)
      stack.push_back({counterpart->child, source_item->child, source_item->child->first, 0,
                       nullptr, true});
  }
}

} // namespace

// Syncs from from_item to the end of the source, or the whole level when it is NULL, without
// removing surplus items from the top level. Levels below it are still brought fully in line,
// removal included.
bool Dictionary_SyncItems(Dictionary *target, Dictionary *source, DictionaryItem *from_item,
                          void *context, Dictionary_SyncFilterFn filter) {
  CHECK_DICT(target);
  CHECK_DICT(source);
  if (from_item != nullptr) CHECK_ITEM(from_item);
  SyncRun(target, source, from_item != nullptr ? from_item : source->first, context, filter,
          false);
  return true;
}

// Removes the items of this one level that have no counterpart in source, without descending.
// Unkeyed items are paired from the end backward: for three in the target and two in the source,
// the last looks for index 2, finds none and is removed, while the other two pair with indexes 1
// and 0.
bool Dictionary_SyncRemoveMissing(Dictionary *target, Dictionary *source) {
  CHECK_DICT(target);
  CHECK_DICT(source);
  int32_t position = target->count - 1;
  DictionaryItem *following = nullptr; // counterpart of the target item after this one
  // A remove observer may take other target items with it: the walk steps past them.
  Walk walk;
  Walk_Begin(&walk, target, nullptr, true);
  for (DictionaryItem *it = Walk_Next(&walk); it != nullptr; it = Walk_Next(&walk), position--) {
    DictionaryItem *counterpart = nullptr;
    // An unkeyed item just before a matched one pairs with the source item just before that match.
    // With target [unkeyed, k] and source [k], k is matched first, nothing stands before it in the
    // source, and the unkeyed item is removed.
    if (it->key != nullptr) counterpart = FindKey(source, it->key);
    else if (following != nullptr) counterpart = following->previous;
    else Dictionary_GetItemAtIndex(source, position, nullptr, &counterpart);
    // Only target items are removed, so following, which points into the source, stays usable. The
    // loop moves on through the walk's own record and never through the removed item.
    if (counterpart == nullptr) Dictionary_RemoveItem(target, &it);
    following = counterpart;
  }
  // The walk is a local variable that is chained with other walks on the same level, so it has to
  // be ended before this function returns.
  Walk_End(&walk);
  return true;
}

// Makes target match source, updating and adding first and removing afterwards. Target {a:1,b:2}
// and source {b:3,c:4} give b=3, then a new c=4, then a removed.
bool Dictionary_Sync(Dictionary *target, Dictionary *source, void *context,
                     Dictionary_SyncFilterFn filter) {
  CHECK_DICT(target);
  CHECK_DICT(source);
  // An empty source still runs the removal pass: the target ends up empty too.
  SyncRun(target, source, source->first, context, filter, true);
  return true;
}

// Removes each keyed item whose key is not among the values of names; the keys of names play no
// part. With names ["a"], a level holding a, b and an unkeyed item loses only b. Levels below dict
// are not looked at.
bool Dictionary_KeepKeysListed(Dictionary *dict, Dictionary *names) {
  CHECK_DICT(dict);
  CHECK_DICT(names);
  // A remove observer may take other items with it: the walk steps past them.
  Walk walk;
  Walk_Begin(&walk, dict, nullptr, true);
  while (DictionaryItem *it = Walk_Next(&walk)) {
    DictionaryItem *listed = nullptr;
    if (it->key != nullptr &&
        !Dictionary_FindItemByValue(names, it->key, static_cast<int32_t>(std::strlen(it->key)),
                                    nullptr, &listed))
      Dictionary_RemoveItem(dict, &it);
  }
  Walk_End(&walk);
  return true;
}

// ---- Unwrapping -----------------------------------------------------------------

namespace {

// Steps over an outer level that merely wraps one container: a root holding a single unkeyed
// dictionary {x:1} gives that inner level. Otherwise dict itself comes back, so the result can be
// used without a test. What is returned is a level inside the tree, not a copy, and it depends on
// dict staying alive.
Dictionary *UnwrapKinds(Dictionary *dict, bool lists_too) {
  CHECK_DICT(dict);
  // A count of exactly 1 also guarantees that first is not NULL for the reads below. Nested levels
  // are never unwrapped.
  if (dict->parent != nullptr || dict->count != 1) return dict;
  DictionaryItem *only = dict->first;
  int32_t kind = KindOf(only);
  bool fits = kind == DICTIONARY_KIND_DICTIONARY || (lists_too && kind == DICTIONARY_KIND_LIST);
  if (only->key != nullptr || !fits || only->child == nullptr) return dict;
  return only->child;
}

} // namespace

// A list around a single value is left alone here, so a caller can still tell [..] from its
// content.
Dictionary *Dictionary_Unwrap(Dictionary *dict) { return UnwrapKinds(dict, false); }

// Takes off one wrapping level at most, be it a list or a dictionary.
Dictionary *Dictionary_UnwrapContainer(Dictionary *dict) { return UnwrapKinds(dict, true); }

// ---- Iterating ------------------------------------------------------------------

namespace {

// The level to walk for a key (or dict itself), or a single value item.
struct Target {
  Dictionary *level;    // level to walk, NULL when there is none
  DictionaryItem *item; // the value item at the key instead of a level
};

// Gives one of three outcomes: a level to walk for a NULL key or a key with a child, a single item
// for a plain value, or both fields NULL when the key is not found. Callers test item first and
// then level.
Target WalkFor(Dictionary *dict, const char *key) {
  CHECK_DICT(dict);
  if (key == nullptr) return {dict, nullptr};
  DictionaryItem *item = nullptr;
  if (!Dictionary_FindItem(dict, key, nullptr, &item)) return {nullptr, nullptr};
  if (item->child != nullptr) return {item->child, nullptr};
  return {nullptr, item};
}

// Goes by the stored kind, so text such as "12" and booleans do not count as numbers.
inline bool IsNumber(const DictionaryItem *item) {
  return KindOf(item) == DICTIONARY_KIND_INT64 || KindOf(item) == DICTIONARY_KIND_FLOAT64;
}

// Skipped items never reached the callback, counted ones did and asked to go on, and a stop ends
// the walk without being counted.
enum Visit { VISIT_SKIPPED, VISIT_STOP, VISIT_COUNTED };

// Calls visit for each item of the level, through a walk that the callbacks
// may change the level under; counts the calls that asked to go on.
template <typename Fn> int32_t VisitLevel(Dictionary *level, Fn visit) {
  Walk walk;
  Walk_Begin(&walk, level, nullptr, false);
  int32_t calls = 0;
  while (DictionaryItem *it = Walk_Next(&walk)) {
    Visit result = visit(it);
    // The call that asks to stop is left out of the result: with three items and a callback that
    // stops at the second, the count is 1. The break still passes through Walk_End, which the walk
    // needs.
    if (result == VISIT_STOP) break;
    if (result == VISIT_COUNTED) calls++;
  }
  Walk_End(&walk);
  return calls;
}

// Turns the callback's answer into a visit result: true goes on and is counted, false ends the
// walk.
inline Visit Went(bool go_on) { return go_on ? VISIT_COUNTED : VISIT_STOP; }

} // namespace

// Hands out the stored key itself, not a copy, so a callback that removes the item must not use
// the key afterwards. Items without a key are skipped and not counted.
int32_t Dictionary_ForEachKey(Dictionary *dict, void *user, Dictionary_KeyFn fn) {
  CHECK_DICT(dict);
  KVT_CHECK_POINTER(fn);
  return VisitLevel(dict, [&](DictionaryItem *it) {
    if (it->key == nullptr) return VISIT_SKIPPED;
    return Went(fn(user, it->key));
  });
}

int32_t Dictionary_ForEachKeyText(Dictionary *dict, void *user, Dictionary_KeyTextFn fn) {
  CHECK_DICT(dict);
  KVT_CHECK_POINTER(fn);
  return VisitLevel(dict, [&](DictionaryItem *it) {
    const char *text = nullptr;
    int32_t length = 0;
    // The key test comes first, so the text of an unkeyed item is not even asked for.
    if (it->key == nullptr || !Dictionary_ItemGetText(dict, it, &text, &length))
      return VISIT_SKIPPED;
    return Went(fn(user, it->key, text, length));
  });
}

int32_t Dictionary_ForEachKeyString(Dictionary *dict, void *user, Dictionary_KeyStringFn fn) {
  CHECK_DICT(dict);
  KVT_CHECK_POINTER(fn);
  return VisitLevel(dict, [&](DictionaryItem *it) {
    const char *text = nullptr;
    if (it->key == nullptr || !Dictionary_ItemGetString(dict, it, &text)) return VISIT_SKIPPED;
    // The last argument of the callback is NULL on each call made from here.
    return Went(fn(user, it->key, text, nullptr));
  });
}

// Visits the items of dict, or of the level at key. When the key names a plain value, that one
// item is handed over as if it were a level of its own, and the result is 1 or 0 by the same
// counting rule. A missing key gives 0.
int32_t Dictionary_ForEachItem(Dictionary *dict, const char *key, void *user,
                               Dictionary_ItemFn fn) {
  KVT_CHECK_POINTER(fn);
  Target walk = WalkFor(dict, key);
  if (walk.item != nullptr) {
    // Called only for its answer: an item that yields no text is not passed on.
    if (!Dictionary_ItemGetText(dict, walk.item, nullptr, nullptr)) return 0;
    return fn(user, dict, walk.item) ? 1 : 0;
  }
  if (walk.level == nullptr) return 0;
  Dictionary *level = walk.level;
  return VisitLevel(level, [&](DictionaryItem *it) { return Went(fn(user, level, it)); });
}

int32_t Dictionary_ForEachText(Dictionary *dict, const char *key, void *user,
                               Dictionary_TextFn fn) {
  KVT_CHECK_POINTER(fn);
  Target walk = WalkFor(dict, key);
  const char *text = nullptr;
  int32_t length = 0;
  if (walk.item != nullptr) {
    if (!Dictionary_ItemGetText(dict, walk.item, &text, &length)) return 0;
    // The callback gets the length as a number and also the address of the same local variable,
    // which is valid only during the call.
    return fn(user, text, length, &length) ? 1 : 0;
  }
  if (walk.level == nullptr) return 0;
  Dictionary *level = walk.level;
  return VisitLevel(level, [&](DictionaryItem *it) {
    if (!Dictionary_ItemGetText(level, it, &text, &length)) return VISIT_SKIPPED;
    return Went(fn(user, text, length, &length));
  });
}

// With a key that holds a plain value, whatever Dictionary_ItemGetInt32 accepts is passed on; when
// walking a level, only items of a numeric kind are. The kind of the level is asked only when a
// key was given, as dict itself may be a root with no parent item.
int32_t Dictionary_ForEachInt32(Dictionary *dict, const char *key, void *user,
                                Dictionary_Int32Fn fn) {
  KVT_CHECK_POINTER(fn);
  Target walk = WalkFor(dict, key);
  int32_t value = 0;
  if (walk.item != nullptr) {
    if (!Dictionary_ItemGetInt32(dict, walk.item, &value)) return 0;
    return fn(user, value) ? 1 : 0;
  }
  if (walk.level == nullptr) return 0;
  // Below a key only a List is walked, not a Dictionary.
  if (key != nullptr && KindOf(walk.level->parent_item) != DICTIONARY_KIND_LIST) return 0;
  Dictionary *level = walk.level;
  return VisitLevel(level, [&](DictionaryItem *it) {
    if (!IsNumber(it)) return VISIT_SKIPPED;
    Dictionary_ItemGetInt32(level, it, &value);
    return Went(fn(user, value));
  });
}

// Resolves the key and leaves the walk over a level to Dictionary_ForEachStringValue, so both
// share the same skipping and counting.
int32_t Dictionary_ForEachString(Dictionary *dict, const char *key, void *user,
                                 Dictionary_StringFn fn) {
  KVT_CHECK_POINTER(fn);
  Target walk = WalkFor(dict, key);
  const char *text = nullptr;
  if (walk.item != nullptr) {
    if (!Dictionary_ItemGetString(dict, walk.item, &text)) return 0;
    return fn(user, text) ? 1 : 0;
  }
  if (walk.level == nullptr) return 0;
  return Dictionary_ForEachStringValue(walk.level, user, fn);
}

// Items that give no string are skipped and do not end the walk; their keys, if they have one, are
// ignored.
int32_t Dictionary_ForEachStringValue(Dictionary *dict, void *user, Dictionary_StringFn fn) {
  CHECK_DICT(dict);
  KVT_CHECK_POINTER(fn);
  return VisitLevel(dict, [&](DictionaryItem *it) {
    const char *text = nullptr;
    if (!Dictionary_ItemGetString(dict, it, &text)) return VISIT_SKIPPED;
    return Went(fn(user, text));
  });
}

// Puts the strings of the level at key one after another with nothing between them, so "ab" and
// "cd" become "abcd". The buffer is emptied before the look-up, so a missing key leaves an empty
// string behind whenever size is above 0.
bool Dictionary_GetStringJoined(Dictionary *dict, const char *key, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = '\0';
  KVT_CHECK_POINTER(key);
  Target walk = WalkFor(dict, key);
  if (walk.item != nullptr) return Dictionary_ItemGetStringCopy(dict, walk.item, buffer, size);
  if (walk.level == nullptr) return false;
  bool taken = false;
  for (DictionaryItem *it = walk.level->first; it != nullptr; it = it->next) {
    const char *text = nullptr;
    if (!Dictionary_ItemGetString(walk.level, it, &text)) continue;
    // size is the size of the whole buffer on each round, not the room left after the earlier
    // strings.
    String_Append(buffer, text, size);
    taken = true;
  }
  // True means that at least one string was found, not that all of them fitted into the buffer.
  return taken;
}

bool Dictionary_GetStringLength(Dictionary *dict, const char *key, int32_t *length) {
  KVT_CHECK_POINTER(length);
  *length = 0;
  KVT_CHECK_POINTER(key);
  Target walk = WalkFor(dict, key);
  if (walk.item != nullptr) {
    // Only items of the string kind have a length here; a number is not turned into text to
    // measure it.
    if (KindOf(walk.item) != DICTIONARY_KIND_STRING) return false;
    *length = walk.item->value_length;
    return true;
  }
  if (walk.level == nullptr) return false;
  bool found = false;
  // Summed in 64 bits and capped on the way out, so two strings of 1500000000 bytes report
  // 2147483647 instead of wrapping to a negative length.
  int64_t total = 0;
  for (DictionaryItem *it = walk.level->first; it != nullptr; it = it->next) {
    if (KindOf(it) != DICTIONARY_KIND_STRING) continue;
    total += it->value_length;
    found = true;
  }
  *length = total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
  // Tells a level without strings (false, length 0) from one whose strings are all empty (true,
  // length 0).
  return found;
}

// ---- Printing -------------------------------------------------------------------

void Dictionary_DefaultPrint(void *, const char *format, ...) {
  // The context argument is ignored, so any value serves when this function is the output
  // callback.
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

// The common end of all printing. It fills in the level's print info on first use, so a level
// needs no setup before it is printed.
bool Dictionary_PrintIndentV(Dictionary *dict, int32_t indent, const char *format, va_list args) {
  CHECK_DICT(dict);
  KVT_CHECK_POINTER(format);
  // Only the callback is tested: a context that was set together with a NULL callback is replaced
  // here along with it.
  if (dict->info.output == nullptr) {
    dict->info.output_context = dict;
    dict->info.output = Dictionary_DefaultPrint;
  }
  // A NULL class name marks info that was not filled in yet; once set, these three fields are left
  // as they are.
  if (dict->info.class_name == nullptr) {
    dict->info.class_name = "Dictionary";
    dict->info.object = dict;
    dict->info.log_level = -1;
  }
  Class_InfoPrintV(&dict->info, indent, format, args);
  return true;
}

bool Dictionary_PrintIndent(Dictionary *dict, int32_t indent, const char *format, ...) {
  va_list args;
  va_start(args, format);
  // The result is kept in a variable because va_end has to run before the function returns.
  bool result = Dictionary_PrintIndentV(dict, indent, format, args);
  va_end(args);
  return result;
}

bool Dictionary_Print(Dictionary *dict, const char *format, ...) {
  va_list args;
  va_start(args, format);
  bool result = Dictionary_PrintIndentV(dict, 0, format, args);
  va_end(args);
  return result;
}

// Applies to this level only; Dictionary_DumpIndent passes it on to the levels below. A NULL fn
// brings back the default output at the next print.
bool Dictionary_SetPrintCallback(Dictionary *dict, void *user, Dictionary_PrintFn fn) {
  CHECK_DICT(dict);
  dict->info.output_context = user;
  dict->info.output = fn;
  return true;
}

// Either pointer may be NULL when the caller does not want that part. After a level has printed
// once without a callback of its own, this reports Dictionary_DefaultPrint and answers true.
bool Dictionary_GetPrintCallback(Dictionary *dict, void **user, Dictionary_PrintFn *fn) {
  // Cleared before the class check so that the caller's variables are defined whatever the check
  // does.
  if (user != nullptr) *user = nullptr;
  if (fn != nullptr) *fn = nullptr;
  CHECK_DICT(dict);
  if (user != nullptr) *user = dict->info.output_context;
  if (fn != nullptr) *fn = dict->info.output;
  return dict->info.output != nullptr;
}

// Prints depth first, each level one step further in: {a:{b:1}} from indent 0 gives the line for a
// at 0 and the line for b at 1. As a lasting side effect, the printed child levels take over the
// output callback and context of the level above.
bool Dictionary_DumpIndent(Dictionary *dict, int32_t indent) {
  CHECK_DICT(dict);
  struct Frame {
    Dictionary *level;
    DictionaryItem *next;
    int32_t indent;
  };
  std::vector<Frame> stack;
  stack.push_back({dict, dict->first, indent});
  while (!stack.empty()) {
    Frame &frame = stack.back();
    DictionaryItem *item = frame.next;
    if (item == nullptr) {
      stack.pop_back();
      continue;
    }
    frame.next = item->next;
    // Level and indent are copied out because the push_back below may move the frames while they
    // are still needed.
    Dictionary *level = frame.level;
    int32_t depth = frame.indent;
    // An item with the hash flag is left out together with everything below it.
    if (Dictionary_ItemGetHashFlag(level, item)) continue;
    int32_t kind = KindOf(item);
    if (item->child != nullptr) {
      Dictionary_PrintIndent(level, depth, "%s (%s)", item->key, Dictionary_KindName(kind));
      // Copied after the container's own line was printed, because that call may just have given
      // the level its default output. Done before, the child could inherit a NULL callback.
      item->child->info.output_context = level->info.output_context;
      item->child->info.output = level->info.output;
      stack.push_back({item->child, item->child->first, depth + 1});
    } else {
      const char *text = nullptr;
      int32_t length = 0;
      Dictionary_ItemGetText(level, item, &text, &length);
      // The text is printed by its length, so it need not end at a zero byte.
      Dictionary_PrintIndent(level, depth, "%s=%.*s (%s)", item->key, length, text,
                             Dictionary_KindName(kind));
    }
  }
  return true;
}

bool Dictionary_Dump(Dictionary *dict) { return Dictionary_DumpIndent(dict, 0); }

// ---- The operation table --------------------------------------------------------

namespace {

// Designated initialisers must follow the declaration order, so the compiler
// holds this table to the slot order of DictionaryInterface.
const DictionaryInterface g_dictionary_interface = {
    .GetParent = Dictionary_GetParent,
    .AddItem = Dictionary_AddItem,
    .AddNull = Dictionary_AddNull,
    .AddString = Dictionary_AddString,
    .AddInt64 = Dictionary_AddInt64,
    .AddFloat64 = Dictionary_AddFloat64,
    .AddBoolean = Dictionary_AddBoolean,
    .AddList = Dictionary_AddList,
    .AddDictionary = Dictionary_AddDictionary,
    .InsertItem = Dictionary_InsertItem,
    .RemoveItem = Dictionary_RemoveItem,
    .ParseDelimited = Dictionary_ParseDelimited,
    .FormatDelimited = Dictionary_FormatDelimited,
    .HasKey = Dictionary_HasKey,
    .GetOrAddItemAtIndex = Dictionary_GetOrAddItemAtIndex,
    .SetListAtIndex = Dictionary_SetListAtIndex,
    .SetDictionaryAtIndex = Dictionary_SetDictionaryAtIndex,
    .FindOrAddItem = Dictionary_FindOrAddItem,
    .SetList = Dictionary_SetList,
    .SetDictionary = Dictionary_SetDictionary,
    .GetKind = Dictionary_GetKind,
    .SetString = Dictionary_SetString,
    .GetStringCopy = Dictionary_GetStringCopy,
    .SetStringFormatV = Dictionary_SetStringFormatV,
    .GetString = Dictionary_GetString,
    .GetText = Dictionary_GetText,
    .SetInt64 = Dictionary_SetInt64,
    .GetInt32 = Dictionary_GetInt32,
    .GetInt64 = Dictionary_GetInt64,
    .SetFloat64 = Dictionary_SetFloat64,
    .GetFloat64 = Dictionary_GetFloat64,
    .SetBoolean = Dictionary_SetBoolean,
    .GetBoolean = Dictionary_GetBoolean,
    .GetListAtIndex = Dictionary_GetListAtIndex,
    .GetDictionaryAtIndex = Dictionary_GetDictionaryAtIndex,
    .GetList = Dictionary_GetList,
    .GetDictionary = Dictionary_GetDictionary,
    .Remove = Dictionary_Remove,
    .GetItemPath = Dictionary_GetItemPath,
    .ItemIsContainer = Dictionary_ItemIsContainer,
    .ItemIsNull = Dictionary_ItemIsNull,
    .ItemGetIndex = Dictionary_ItemGetIndex,
    .ItemSetKind = Dictionary_ItemSetKind,
    .ItemGetKind = Dictionary_ItemGetKind,
    .ItemIsKind = Dictionary_ItemIsKind,
    .ItemSetKey = Dictionary_ItemSetKey,
    .ItemSetKeyN = Dictionary_ItemSetKeyN,
    .ItemGetKeyCopy = Dictionary_ItemGetKeyCopy,
    .ItemGetKey = Dictionary_ItemGetKey,
    .ItemSetString = Dictionary_ItemSetString,
    .ItemSetStringFormatV = Dictionary_ItemSetStringFormatV,
    .ItemGetStringCopy = Dictionary_ItemGetStringCopy,
    .ItemGetString = Dictionary_ItemGetString,
    .ItemSetValue = Dictionary_ItemSetValue,
    .ItemGetText = Dictionary_ItemGetText,
    .ItemSetFloat64 = Dictionary_ItemSetFloat64,
    .ItemGetFloat64 = Dictionary_ItemGetFloat64,
    .ItemSetInt64 = Dictionary_ItemSetInt64,
    .ItemGetInt32 = Dictionary_ItemGetInt32,
    .ItemGetInt64 = Dictionary_ItemGetInt64,
    .ItemSetBoolean = Dictionary_ItemSetBoolean,
    .ItemGetBoolean = Dictionary_ItemGetBoolean,
    .ItemSetNull = Dictionary_ItemSetNull,
    .ItemGetChild = Dictionary_ItemGetChild,
    .FindPath = Dictionary_FindPath,
    .FindItem = Dictionary_FindItem,
    .FindItemByValue = Dictionary_FindItemByValue,
    .GetItemAtIndex = Dictionary_GetItemAtIndex,
    .ItemGetNext = Dictionary_ItemGetNext,
    .ItemGetPrevious = Dictionary_ItemGetPrevious,
    .GetFirstItem = Dictionary_GetFirstItem,
    .GetLastItem = Dictionary_GetLastItem,
    .GetCount = Dictionary_GetCount,
    .Print = Dictionary_Print,
    .PrintIndent = Dictionary_PrintIndent,
    .SetPrintCallback = Dictionary_SetPrintCallback,
    .GetPrintCallback = Dictionary_GetPrintCallback,
    .Sync = Dictionary_Sync,
    .SyncItems = Dictionary_SyncItems,
    .SyncRemoveMissing = Dictionary_SyncRemoveMissing,
    .Merge = Dictionary_Merge,
    .MergeFrom = Dictionary_MergeFrom,
    .Unwrap = Dictionary_Unwrap,
    .Clear = Dictionary_Clear,
    .Dump = Dictionary_Dump,
    .SetCaseSensitive = Dictionary_SetCaseSensitive,
    .IsCaseSensitive = Dictionary_IsCaseSensitive,
    .SetAllowDuplicates = Dictionary_SetAllowDuplicates,
    .AllowsDuplicates = Dictionary_AllowsDuplicates,
    .SetRemoveObserver = Dictionary_SetRemoveObserver,
    .GetRemoveObserver = Dictionary_GetRemoveObserver,
    .SetKeyObserver = Dictionary_SetKeyObserver,
    .GetKeyObserver = Dictionary_GetKeyObserver,
    .SetValueObserver = Dictionary_SetValueObserver,
    .GetValueObserver = Dictionary_GetValueObserver,
    .MergeItem = Dictionary_MergeItem,
    .SetStringFormat = Dictionary_SetStringFormat,
    .ItemSetStringFormat = Dictionary_ItemSetStringFormat,
    .SetStringPath = Dictionary_SetStringPath,
    .GetStringCopyPath = Dictionary_GetStringCopyPath,
    .GetTextPath = Dictionary_GetTextPath,
    .SetInt64Path = Dictionary_SetInt64Path,
    .GetInt32Path = Dictionary_GetInt32Path,
    .GetInt64Path = Dictionary_GetInt64Path,
    .SetFloat64Path = Dictionary_SetFloat64Path,
    .GetFloat64Path = Dictionary_GetFloat64Path,
    .SetBooleanPath = Dictionary_SetBooleanPath,
    .GetBooleanPath = Dictionary_GetBooleanPath,
    .UnwrapContainer = Dictionary_UnwrapContainer,
    .ItemSetHashFlag = Dictionary_ItemSetHashFlag,
    .ItemGetHashFlag = Dictionary_ItemGetHashFlag,
    .SetHashPrefixMode = Dictionary_SetHashPrefixMode,
    .GetHashPrefixMode = Dictionary_GetHashPrefixMode,
    .AddRef = Dictionary_AddRef,
    .Release = Dictionary_Release,
    .CreatePath = Dictionary_CreatePath,
    .HasPath = Dictionary_HasPath,
    .GetStringPath = Dictionary_GetStringPath,
    .HasValue = Dictionary_HasValue,
    .RemoveValue = Dictionary_RemoveValue,
    .GetChildPath = Dictionary_GetChildPath,
};

// Adding a slot to the struct calls for a new count as well as an entry in the table: a slot that
// the table does not name is not caught here and would be NULL.
static_assert(sizeof(DictionaryInterface) == DICTIONARY_INTERFACE_SLOTS * sizeof(void *),
              "every slot of the operation table is one function pointer");

} // namespace

// The table is constant and has static storage, so callers share one copy and must not free it.
const DictionaryInterface *Dictionary_GetInterface() { return &g_dictionary_interface; }
