// Whole-tree Dictionary operations: merge, sync, removal of unlisted keys,
// unwrapping, iteration, printing, and the plug-in operation table.
#include "core/dictionary.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "core/str.h"
#include "tests/support/dictionary_text.h"

namespace {

// Shared by the three observers below. Entries are appended in call order, so comparing the whole
// log with a vector checks the order of events as well as their content.
struct Recorder {
  std::vector<std::string> log;
};

// The user pointer must be the Recorder given to ObserveAll, since the cast is unchecked. Level
// and item are ignored: the path alone identifies the event, so a log line reads like "remove c".
void OnRemove(Dictionary *, DictionaryItem *, void *user, const char *path) {
  static_cast<Recorder *>(user)->log.push_back(std::string("remove ") + path);
}

void OnKey(Dictionary *, DictionaryItem *, void *user, const char *path, const char *old_key) {
  // A null old key is written as "(null)", which keeps a newly added key distinct from one whose
  // old name was the empty string.
  static_cast<Recorder *>(user)->log.push_back(std::string("key ") + path + " old=" +
                                               (old_key ? old_key : "(null)"));
}

void OnValue(Dictionary *, DictionaryItem *, void *user, const char *path, const char *old_text,
             int32_t old_length) {
  // The null test has to come before the string is built, because a std::string cannot be made
  // from a null pointer with a length. The length decides how much is copied, so the old text need
  // not end at a terminator.
  std::string old = old_text ? std::string(old_text, static_cast<size_t>(old_length)) : "(null)";
  static_cast<Recorder *>(user)->log.push_back(std::string("value ") + path + " old=" + old);
}

// Hands the same Recorder to all three hooks, so removals, key changes and value changes end up
// interleaved in one log. The recorder has to outlive the observers, which is why callers set them
// back to null when done.
void ObserveAll(Dictionary *dict, Recorder *recorder) {
  Dictionary_SetRemoveObserver(dict, recorder, OnRemove);
  Dictionary_SetKeyObserver(dict, recorder, OnKey);
  Dictionary_SetValueObserver(dict, recorder, OnValue);
}

// ---- Merge ---------------------------------------------------------------------------

TEST(DictionaryMerge, FlagsDecideOverwriteOrderListsAndHashedItems) {
  // The rows read as target <- source. They cover an absent key, a present key, Lists, nested
  // Dictionaries and the cases where the two kinds differ.
  struct Case {
    const char *target;
    const char *source;
    // A bit mask. As the rows show, 1 lets the source replace values the target already has, 2
    // places new items in source order, and 4 appends List elements instead of replacing the List.
    // So 5 is overwrite plus append, and 3 is overwrite plus order. With {p:1,b:0,q:2} <-
    // {a:1,b:2,c:3} and 3, a goes to the front, b stays where it is and takes 2, and c follows b.
    uint32_t flags;
    const char *expect;
  } cases[] = {
      {"{}", "{a: 1, b: {c: 2}}", 0, "{a:1,b:{c:2}}"},
      {"{a: 1}", "{a: 5}", 0, "{a:1}"},
      {"{a: 1}", "{a: 5}", 1, "{a:5}"},
      {"{l: [1, 2]}", "{l: [3]}", 1, "{l:[3]}"},
      {"{l: [1, 2]}", "{l: [3]}", 0, "{l:[3]}"},
      {"{l: [1, 2]}", "{l: [3]}", 5, "{l:[1,2,3]}"},
      {"{l: [1, 2]}", "{l: [3]}", 4, "{l:[1,2,3]}"},
      {"{a: {x: 1}}", "{a: {y: 2}}", 0, "{a:{x:1,y:2}}"},
      {"{a: {x: 1}}", "{a: {x: 2}}", 0, "{a:{x:1}}"},
      {"{a: {x: 1}}", "{a: {x: 2}}", 1, "{a:{x:2}}"},
      {"{a: s}", "{a: {x: 1}}", 0, "{a:\"s\"}"},  // kind kept, nothing to merge into
      {"{a: s}", "{a: {x: 1}}", 1, "{a:{x:1}}"},
      {"{a: {x: 1}}", "{a: 5}", 1, "{a:5}"},
      {"{a: [1]}", "{a: {k: 2}}", 0, "{a:[k:2]}"}, // a List target is cleared, then filled
      {"{1}", "{2}", 1, "{1,2}"},                  // unnamed items never match
      {"{}", "{t: true, f: false, n: null, s: \"\"}", 0, "{t:true,f:false,n:null,s:\"\"}"},
      {"{a: 1, a: 2}", "{a: 9}", 1, "{a:9,a:2}"},
      {"{p: 1, q: 2}", "{a: 1, b: 2}", 3, "{a:1,b:2,p:1,q:2}"},
      {"{p: 1, b: 0, q: 2}", "{a: 1, b: 2, c: 3}", 3, "{a:1,p:1,b:2,c:3,q:2}"},
      {"{p: 1, b: 0, q: 2}", "{a: 1, b: 2, c: 3}", 2, "{a:1,p:1,b:0,c:3,q:2}"},
      {"{p: 1}", "{a: {x: 1, y: 2}}", 2, "{a:{x:1,y:2},p:1}"},
  };
  // Both trees are parsed afresh for each row, so no row sees the result of an earlier merge.
  for (const Case &c : cases) {
    TestRoot target(c.target);
    TestRoot source(c.source);
    // The result is true even when the merge leaves the target as it was, as in {a:1} <- {a:5}
    // with flags 0.
    EXPECT_TRUE(Dictionary_Merge(target, source, c.flags));
    EXPECT_EQ(TestDict_Describe(target), c.expect)
        << c.target << " <- " << c.source << " flags " << c.flags;
    // The literal is parsed a second time to get a reference for the untouched source, so a merge
    // that moved items out of the source instead of copying them would show up here.
    EXPECT_EQ(TestDict_Describe(source), TestDict_Describe(TestRoot(c.source))) << "source changed";
  }
}

TEST(DictionaryMerge, HashedSourceItemsAreSkippedWithFlag8) {
  // The leading # does not become part of the key: it is parsed into a flag on the item, which is
  // why the lookup further down asks for "x" and not "#x".
  TestRoot source("{\"#x\": 1, y: {\"#z\": 2, w: 3}}");
  TestRoot skipped;
  // The flag acts below the root too: x goes at the top level, and inside y the hashed z goes
  // while w is still copied.
  Dictionary_Merge(skipped, source, DICTIONARY_MERGE_SKIP_HASHED);
  EXPECT_EQ(TestDict_Describe(skipped), "{y:{w:3}}");
  TestRoot kept;
  // Without the skip flag a hashed item is copied together with its hash flag, so the target
  // prints #x and #z again.
  Dictionary_Merge(kept, source, 0);
  EXPECT_EQ(TestDict_Describe(kept), "{#x:1,y:{#z:2,w:3}}");
  EXPECT_TRUE(Dictionary_ItemGetHashFlag(kept, TestDict_Item(kept, "x")));
  // A source level out of hash-prefix mode reports no hash flags.
  Dictionary_SetHashPrefixMode(source, false);
  TestRoot plain;
  Dictionary_Merge(plain, source, DICTIONARY_MERGE_SKIP_HASHED);
  // The mode belongs to a level and was turned off on the root alone. So x now counts as an
  // ordinary item and is copied, while z, one level down in y, is still seen as hashed and
  // skipped.
  EXPECT_EQ(TestDict_Describe(plain), "{x:1,y:{w:3}}");
}

TEST(DictionaryMerge, MergeFromAndMergeItemStartWhereTheyAreTold) {
  TestRoot source("{a: 1, b: 2, c: 3}");
  TestRoot target;
  // The walk starts at the given source item and runs on to the end of the level, so b and c
  // arrive and a, which lies before the start, does not.
  Dictionary_MergeFrom(target, source, TestDict_Item(source, "b"), 0);
  EXPECT_EQ(TestDict_Describe(target), "{b:2,c:3}");
  TestRoot ordered("{x: 0}");
  // A cursor that MergeItem reads and updates. Null means nothing has been placed yet, so an
  // in-order item goes to the front of the level; afterwards it points at the item just placed,
  // and the next one goes behind it.
  DictionaryItem *last = nullptr;
  Dictionary_MergeItem(ordered, &last, source, TestDict_Item(source, "c"), DICTIONARY_MERGE_IN_ORDER);
  EXPECT_EQ(TestDict_KeyOf(ordered, last), "c");
  // Order follows the calls, not the source: c was placed first, ahead of x, so a lands right
  // after c and the level reads c, a, x.
  Dictionary_MergeItem(ordered, &last, source, TestDict_Item(source, "a"), DICTIONARY_MERGE_IN_ORDER);
  EXPECT_EQ(TestDict_KeyOf(ordered, last), "a");
  EXPECT_EQ(TestDict_Describe(ordered), "{c:3,a:1,x:0}");
  // A skipped item leaves last where it was.
  TestRoot hashed("{\"#h\": 1}");
  DictionaryItem *before = last;
  Dictionary_MergeItem(ordered, &last, hashed, TestDict_Item(hashed, "h"), DICTIONARY_MERGE_SKIP_HASHED);
  EXPECT_EQ(last, before);
}

TEST(DictionaryMerge, ObserversHearNewKeysAndChangedValues) {
  Recorder recorder;
  TestRoot target("{a: 1, k: 7}");
  ObserveAll(target, &recorder);
  TestRoot source("{a: 5, k: 7, b: 2}");
  Dictionary_Merge(target, source, DICTIONARY_MERGE_OVERWRITE);
  // Three situations in one merge. a changes from 1 to 5 and reports a value event. k is 7 on both
  // sides and stays silent despite the overwrite flag. b is new, so its key is reported first and
  // its value second, both with no old content.
  EXPECT_EQ(recorder.log, (std::vector<std::string>{"value a old=1", "key b old=(null)",
                                                    "value b old=(null)"}));
  // Once the hooks are cleared, the destruction of target can add nothing to the recorder.
  Dictionary_SetRemoveObserver(target, nullptr, nullptr);
  Dictionary_SetKeyObserver(target, nullptr, nullptr);
  Dictionary_SetValueObserver(target, nullptr, nullptr);
}

// ---- Sync ----------------------------------------------------------------------------

TEST(DictionarySync, TargetBecomesEqualToSource) {
  // No expected text is stored, as the outcome follows from the source. The rows cover added,
  // dropped and changed items, Lists that grow and shrink, changes of kind, unnamed items next to
  // a named one, and a hash flag that has to be cleared.
  struct Case {
    const char *target;
    const char *source;
  } cases[] = {
      {"{b: 2, c: 3}", "{a: 1, b: 2}"},
      {"{l: [1, 2, 3]}", "{l: [1, 2]}"},
      {"{l: [1, 2]}", "{l: [1, 2, 3]}"},
      {"{a: {x: 1, y: 2}}", "{a: {y: 3}}"},
      {"{a: 1}", "{}"},
      {"{a: s}", "{a: 5}"},
      {"{a: [1, {b: 2}]}", "{a: [1, {b: 3, c: 4}]}"},
      {"{k: 1, 5, 6}", "{k: 1, 5}"},
      {"{a: {x: 1}}", "{a: [1]}"},
      {"{\"#h\": 1}", "{h: 1}"},
  };
  for (const Case &c : cases) {
    TestRoot target(c.target);
    TestRoot source(c.source);
    // A null filter means that the whole source takes part; the null before it is the context the
    // filter would have received.
    EXPECT_TRUE(Dictionary_Sync(target, source, nullptr, nullptr));
    // For the first row b survives in front, c is dropped and the new a is appended behind b, so
    // the target has the source's content but reads b, a instead of a, b.
    std::string expect = TestDict_Describe(source);
    // A synced target keeps the order of its surviving items.
    if (std::strcmp(c.target, "{b: 2, c: 3}") == 0) expect = "{b:2,a:1}";
    EXPECT_EQ(TestDict_Describe(target), expect) << c.target << " <- " << c.source;
  }
}

TEST(DictionarySync, ItemsKeepTheirIdentityAndObserversHearOnlyChanges) {
  Recorder recorder;
  TestRoot target("{b: 2, c: 3, d: {x: 1}}");
  ObserveAll(target, &recorder);
  // The addresses are taken before the sync and compared after it. Items and child levels that
  // exist on both sides must be updated in place, so that pointers held by other code stay valid.
  DictionaryItem *b = TestDict_Item(target, "b");
  Dictionary *d = TestDict_Child(target, "d");
  TestRoot source("{a: 1, b: 2, d: {x: 1}}");
  Dictionary_Sync(target, source, nullptr, nullptr);
  EXPECT_EQ(TestDict_Item(target, "b"), b);
  EXPECT_EQ(TestDict_Child(target, "d"), d);
  // The additions come before the removals: a is reported first, c last. b and d match the source
  // and so produce no entry.
  EXPECT_EQ(recorder.log, (std::vector<std::string>{"key a old=(null)", "value a old=(null)",
                                                    "remove c"}));
  recorder.log.clear();
  // With target and source already equal, a second sync must find nothing to do and so report
  // nothing.
  Dictionary_Sync(target, source, nullptr, nullptr);
  EXPECT_TRUE(recorder.log.empty());
  Dictionary_SetRemoveObserver(target, nullptr, nullptr);
  Dictionary_SetKeyObserver(target, nullptr, nullptr);
  Dictionary_SetValueObserver(target, nullptr, nullptr);
}

// Passed through the context pointer of the sync. It holds the source level the filter expects to
// be given, and counts how often the filter is asked.
struct FilterContext {
  Dictionary *source;
  int calls;
};

// Returning false keeps a source item out of the copying. The check inside is an EXPECT because
// gtest's ASSERT macros return without a value and cannot be used in a function returning bool.
bool SkipKeySkip(Dictionary *, void *context, Dictionary *source, DictionaryItem *item) {
  FilterContext *filter = static_cast<FilterContext *>(context);
  filter->calls++;
  EXPECT_EQ(source, filter->source);
  return TestDict_KeyOf(source, item) != "skip";
}

TEST(DictionarySync, FilterDecidesWhichSourceItemsTakePart) {
  // One key for each outcome: skip exists on both sides but is refused, a is accepted and updated,
  // and gone has no counterpart in the source and is removed.
  TestRoot target("{skip: 1, a: 1, gone: 0}");
  TestRoot source("{skip: 2, a: 3}");
  FilterContext context{source.dict, 0};
  Dictionary_Sync(target, source, &context, SkipKeySkip);
  // The refused item is not copied, yet stays: the removal pass ignores the filter.
  EXPECT_EQ(TestDict_Describe(target), "{skip:1,a:3}");
  // One call for each of the two source items. The removal of gone does not consult the filter, or
  // the count would be higher.
  EXPECT_EQ(context.calls, 2);
  // A refused unnamed item still counts as a position.
  TestRoot list_target("{l: [9, 9]}");
  TestRoot list_source("{l: [1, 2]}");
  Dictionary_Sync(list_target, list_source, nullptr,
                  [](Dictionary *, void *, Dictionary *source, DictionaryItem *item) {
                    // Starting at 0 means that an item whose read stores no number is let through.
                    // That matters for l itself, which has to be accepted before its elements can
                    // be looked at.
                    int64_t value = 0;
                    Dictionary_ItemGetInt64(source, item, &value);
                    return value != 1;
                  });
  // The refused 1 still uses up position 0, so the 9 there remains and the 2 is written to
  // position 1. Were refused items not counted, the 2 would have landed on the first 9.
  EXPECT_EQ(TestDict_Describe(list_target), "{l:[9,2]}");
}

TEST(DictionarySync, TheTwoHalvesRunAlone) {
  TestRoot source("{a: 1, b: 2, c: 3}");
  TestRoot target("{x: 0}");
  // This half only adds and updates, starting from the given source item: b and c are appended, a
  // is before the start and is not copied, and x stays although the source lacks it.
  Dictionary_SyncItems(target, source, TestDict_Item(source, "b"), nullptr, nullptr);
  EXPECT_EQ(TestDict_Describe(target), "{x:0,b:2,c:3}");
  // This half only removes: x goes as the source has no such key, and the missing a is not added.
  Dictionary_SyncRemoveMissing(target, source);
  EXPECT_EQ(TestDict_Describe(target), "{b:2,c:3}");
  // Positions of unnamed items count from where the walk starts.
  TestRoot list_source("{l: [1, 2, 3]}");
  TestRoot list_target("{l: [7, 8, 9]}");
  DictionaryItem *second = nullptr;
  Dictionary *source_list = TestDict_Child(list_source, "l");
  // Index 1 is the element with value 2, the second in the source List.
  Dictionary_GetItemAtIndex(source_list, 1, nullptr, &second);
  Dictionary_SyncItems(TestDict_Child(list_target, "l"), source_list, second, nullptr, nullptr);
  // The 2 replaces the 8 at index 1 and the 3 replaces the 9 at index 2. The 7 at index 0 is
  // outside the walk and keeps its value.
  EXPECT_EQ(TestDict_Describe(list_target), "{l:[7,2,3]}");
}

TEST(DictionarySync, KeepKeysListed) {
  TestRoot dict("{a: 1, b: 2, c: 3, 4}");
  TestRoot names("{l: [a, c]}");
  // The names are read from the elements of a List, here the child level l of a second tree. b is
  // unlisted and is removed, while the 4 has no key to look up and stays.
  EXPECT_TRUE(Dictionary_KeepKeysListed(dict, TestDict_Child(names, "l")));
  EXPECT_EQ(TestDict_Describe(dict), "{a:1,c:3,4}");
}

// ---- Unwrapping -------------------------------------------------------------------------

TEST(DictionaryUnwrap, OnlyASingleUnnamedContainerAtARootIsOpened) {
  struct Case {
    // Unwrap opens only a Dictionary, whereas UnwrapContainer opens a List as well; the row {[1,
    // 2]} tells them apart. Two items, a named item or a plain value stop both.
    const char *tree;
    bool unwraps;
    bool unwraps_container;
  } cases[] = {
      {"{{a: 1}}", true, true},   {"{[1, 2]}", false, true}, {"{{a: 1}, {b: 2}}", false, false},
      {"{k: {a: 1}}", false, false}, {"{5}", false, false},  {"{}", false, false},
  };
  for (const Case &c : cases) {
    TestRoot root(c.tree);
    // The expected inner level is read straight from the tree, not through the functions under
    // test. An empty root has no first item, hence the null check.
    DictionaryItem *first = root.dict->first;
    Dictionary *inner = first != nullptr ? first->child : nullptr;
    // When nothing can be opened the argument itself comes back, so callers can use the result
    // without testing for null.
    EXPECT_EQ(Dictionary_Unwrap(root), c.unwraps ? inner : root.dict) << c.tree;
    EXPECT_EQ(Dictionary_UnwrapContainer(root), c.unwraps_container ? inner : root.dict)
        << c.tree;
  }
  // A child level is never unwrapped.
  TestRoot nested("{k: [{a: 1}]}");
  // The List holds exactly one unnamed Dictionary, which would be opened at a root. As this level
  // has a parent, it is returned unchanged.
  Dictionary *list = TestDict_Child(nested, "k");
  EXPECT_EQ(Dictionary_Unwrap(list), list);
}

// ---- Iterating ---------------------------------------------------------------------------

struct Collect {
  std::vector<std::string> seen;
  int stop_after = -1; // return false on this call (0-based)
  // Records before it decides, so the call that stops the walk still appears in seen. With
  // stop_after 1, the first call has index 0 and returns true, the second has index 1 and returns
  // false, leaving two entries.
  bool Next(const std::string &what) {
    seen.push_back(what);
    return stop_after < 0 || static_cast<int>(seen.size()) - 1 != stop_after;
  }
};

// This and the following collectors adapt one callback signature each to Collect::Next. They turn
// their arguments into one string and pass on its verdict, which decides whether the walk goes on.
bool CollectString(void *user, const char *text) {
  return static_cast<Collect *>(user)->Next(text);
}
bool CollectKey(void *user, const char *key) { return static_cast<Collect *>(user)->Next(key); }
bool CollectKeyText(void *user, const char *key, const char *text, int32_t length) {
  // Built from text and length, so the collector does not depend on a terminator.
  return static_cast<Collect *>(user)->Next(std::string(key) + "=" +
                                            std::string(text, static_cast<size_t>(length)));
}
bool CollectKeyString(void *user, const char *key, const char *text, void *reserved) {
  EXPECT_EQ(reserved, nullptr);
  return static_cast<Collect *>(user)->Next(std::string(key) + "=" + text);
}
bool CollectItem(void *user, Dictionary *level, DictionaryItem *item) {
  return static_cast<Collect *>(user)->Next(TestDict_KeyOf(level, item));
}
// The length arrives twice, by value and through a pointer, and both have to agree.
bool CollectText(void *user, const char *text, int32_t length, int32_t *length_pointer) {
  EXPECT_EQ(*length_pointer, length);
  return static_cast<Collect *>(user)->Next(std::string(text, static_cast<size_t>(length)));
}
bool CollectInt32(void *user, int32_t value) {
  return static_cast<Collect *>(user)->Next(std::to_string(value));
}

TEST(DictionaryIterate, LevelWalksCountTrueCallbacks) {
  // Six items of different kinds, five with a key and one, "u", without. The expected counts below
  // differ by which of these a walk visits.
  TestRoot root("{s: a, i: 1, t: b, l: [], n: null, \"u\"}");
  Collect strings;
  EXPECT_EQ(Dictionary_ForEachStringValue(root, &strings, CollectString), 3);
  EXPECT_EQ(strings.seen, (std::vector<std::string>{"a", "b", "u"}));
  // The first callback returns false, so the result is 0 although one call was made: a refused
  // call ends the walk and is not counted.
  Collect stopped;
  stopped.stop_after = 0;
  EXPECT_EQ(Dictionary_ForEachString(root, nullptr, &stopped, CollectString), 0);
  EXPECT_EQ(stopped.seen.size(), 1u);
  Collect keys;
  EXPECT_EQ(Dictionary_ForEachKey(root, &keys, CollectKey), 5);
  Collect texts;
  // The List l has no text and "u" has no key, so four items remain. A Null does have a text,
  // namely "null".
  EXPECT_EQ(Dictionary_ForEachKeyText(root, &texts, CollectKeyText), 4);
  EXPECT_EQ(texts.seen, (std::vector<std::string>{"s=a", "i=1", "t=b", "n=null"}));
  Collect key_strings;
  // Stops on the second call. Both strings are seen, but the result is 1, as the count covers just
  // the calls that returned true.
  key_strings.stop_after = 1;
  EXPECT_EQ(Dictionary_ForEachKeyString(root, &key_strings, CollectKeyString), 1);
  EXPECT_EQ(key_strings.seen, (std::vector<std::string>{"s=a", "t=b"}));
  Collect items;
  // A null key walks the level that is passed in, not something below it.
  EXPECT_EQ(Dictionary_ForEachItem(root, nullptr, &items, CollectItem), 6);
  TestRoot empty;
  EXPECT_EQ(Dictionary_ForEachItem(empty, nullptr, &items, CollectItem), 0);
}

TEST(DictionaryIterate, WalksBelowAKey) {
  TestRoot root("{l: [1, x, [], null, 2.75, 5000000000], d: {a: 1, b: y}, i: 7, s: str, "
            "u: null}");
  struct Case {
    const char *key;
    // The four counts are for walks over items, texts, int32 values and strings. For l, the six
    // items give five texts, as the nested List has none; three numbers, from 1, 2.75 and
    // 5000000000; and one string, x. For d, the integer walk makes no call even though a holds 1.
    // A key that holds a plain value counts as a single element.
    int32_t items;
    int32_t texts;
    int32_t ints;
    int32_t strings;
  } cases[] = {
      {"l", 6, 5, 3, 1}, {"d", 2, 2, 0, 1}, {"i", 1, 1, 1, 0},
      {"s", 1, 1, 0, 1}, {"u", 1, 1, 0, 0}, {"missing", 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    // Shared by the four walks. Its entries pile up, which is harmless since stop_after stays at
    // -1 and the walks are judged by their return values.
    Collect collect;
    EXPECT_EQ(Dictionary_ForEachItem(root, c.key, &collect, CollectItem), c.items) << c.key;
    EXPECT_EQ(Dictionary_ForEachText(root, c.key, &collect, CollectText), c.texts) << c.key;
    EXPECT_EQ(Dictionary_ForEachInt32(root, c.key, &collect, CollectInt32), c.ints) << c.key;
    EXPECT_EQ(Dictionary_ForEachString(root, c.key, &collect, CollectString), c.strings) << c.key;
  }
  Collect ints;
  Dictionary_ForEachInt32(root, "l", &ints, CollectInt32);
  // Conversion to 32 bits cuts 2.75 down to 2 and limits 5000000000 to the largest int32 value,
  // 2147483647. Neither element is left out.
  EXPECT_EQ(ints.seen, (std::vector<std::string>{"1", "2", "2147483647"}));
  // A value item without text gets no call.
  DictionaryItem *bare = nullptr;
  Dictionary_AddItem(root, "bare", &bare);
  Collect none;
  EXPECT_EQ(Dictionary_ForEachItem(root, "bare", &none, CollectItem), 0);
  EXPECT_TRUE(none.seen.empty());
}

TEST(DictionaryIterate, JoinedStringsAndTheirLength) {
  TestRoot root("{l: [ab, 1, cd], d: {x: \"ef\", y: 2}, i: 5, s: hello, e: [1, 2]}");
  struct Case {
    // For a container the String elements are joined without a separator and others are passed
    // over: [ab, 1, cd] gives "abcd". With no String at all, as in [1, 2] or a plain number, the
    // call fails.
    const char *key;
    bool ok;
    const char *joined;
    int32_t length;
  } cases[] = {
      {"l", true, "abcd", 4}, {"d", true, "ef", 2},   {"i", false, "", 0},
      {"s", true, "hello", 5}, {"e", false, "", 0},   {"missing", false, "", 0},
  };
  for (const Case &c : cases) {
    // The buffer starts with text in it to prove that a failing call still leaves an empty string
    // behind and not the old content.
    char buffer[16] = "junk";
    EXPECT_EQ(Dictionary_GetStringJoined(root, c.key, buffer, sizeof(buffer)), c.ok) << c.key;
    EXPECT_STREQ(buffer, c.joined) << c.key;
    // Starting from -1 shows that the length is stored on failure too, as 0.
    int32_t length = -1;
    EXPECT_EQ(Dictionary_GetStringLength(root, c.key, &length), c.ok) << c.key;
    EXPECT_EQ(length, c.length) << c.key;
  }
  // Room for three characters and the terminator. "abcd" is cut to "abc", and the call still
  // reports success.
  char small[4];
  EXPECT_TRUE(Dictionary_GetStringJoined(root, "l", small, sizeof(small)));
  EXPECT_STREQ(small, "abc");
}

// ---- Printing ------------------------------------------------------------------------------

struct PrintCapture {
  std::vector<std::string> lines;
};

// Formats at once, because the variable arguments are valid only during the call. The line is
// copied into a std::string before the local buffer goes away.
void CapturePrint(void *user, const char *format, ...) {
  char buffer[8192];
  va_list args;
  va_start(args, format);
  String_FormatV(buffer, sizeof(buffer), format, args);
  va_end(args);
  static_cast<PrintCapture *>(user)->lines.push_back(buffer);
}

// Counts lines without formatting them, which keeps the dump of a very deep tree cheap.
void CountPrint(void *user, const char *, ...) { (*static_cast<int64_t *>(user))++; }

// The text after the class prefix "Dictionary.<id> - ".
std::string Body(const std::string &line) {
  // The prefix contains an id that is not predictable, so comparisons use the part after the first
  // separator, three characters long. A line without a separator is returned whole, so a failed
  // comparison shows what was printed.
  size_t at = line.find(" - ");
  return at == std::string::npos ? line : line.substr(at + 3);
}

TEST(DictionaryPrint, DumpWritesOneLinePerItemIndentedByLevel) {
  TestRoot root("{a: true, l: [x, {k: 1}], \"#h\": hidden, n: null}");
  PrintCapture capture;
  Dictionary_SetPrintCallback(root, &capture, CapturePrint);
  EXPECT_TRUE(Dictionary_Dump(root));
  std::vector<std::string> bodies;
  for (const std::string &line : capture.lines) bodies.push_back(Body(line));
  // Each level adds four spaces. Unnamed items print an empty name, which gives "=x" for the
  // String and a bare " (Dictionary)" after the indent. The hashed h is missing because the level
  // still has its hash-prefix mode on.
  EXPECT_EQ(bodies, (std::vector<std::string>{"a=true (Boolean)", "l (List)", "    =x (String)",
                                              "     (Dictionary)", "        k=1 (Int64)",
                                              "n=null (Null)"}));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(capture.lines[0].rfind("Dictionary.", 0), 0u) << capture.lines[0];
  // The levels below took this level's hook while the dump reached them.
  Dictionary_PrintFn fn = nullptr;
  void *user = nullptr;
  EXPECT_TRUE(Dictionary_GetPrintCallback(TestDict_Child(root, "l"), &user, &fn));
  EXPECT_EQ(user, &capture);
  EXPECT_EQ(fn, CapturePrint);
  // With the hash-prefix option off, hidden items are dumped too.
  capture.lines.clear();
  Dictionary_SetHashPrefixMode(root, false);
  // The starting indent of 1 shifts the dump by four spaces. The seven lines are the six from
  // before plus h, which comes after k and before n at index 5, now with four spaces in front
  // although it belongs to the root.
  Dictionary_DumpIndent(root, 1);
  EXPECT_EQ(capture.lines.size(), 7u);
  EXPECT_EQ(Body(capture.lines[5]), "    h=hidden (String)");
}

TEST(DictionaryPrint, FirstPrintInstallsTheDefaultHookAndTheClassName) {
  TestRoot root;
  Dictionary_PrintFn fn = nullptr;
  void *user = nullptr;
  // A new tree has no print hook; the lookup fails until the first print or an explicit set.
  EXPECT_FALSE(Dictionary_GetPrintCallback(root, &user, &fn));
  EXPECT_TRUE(Dictionary_Print(root, "hello %d", 5));
  EXPECT_TRUE(Dictionary_GetPrintCallback(root, &user, &fn));
  EXPECT_EQ(fn, Dictionary_DefaultPrint);
  // The default hook receives the level itself as its user pointer, and the same print call fills
  // in the class name and object of the info block checked next.
  EXPECT_EQ(user, root.dict);
  EXPECT_STREQ(root.dict->info.class_name, "Dictionary");
  EXPECT_EQ(root.dict->info.object, root.dict);
  // The sub-name and the indent appear in each line; line breaks split lines.
  PrintCapture capture;
  Dictionary_SetPrintCallback(root, &capture, CapturePrint);
  Dictionary_SetName(root, "config");
  // Indent 2 gives eight spaces. The text is split at the line break, and the hook is called once
  // for each part, with prefix and indent repeated.
  Dictionary_PrintIndent(root, 2, "one\ntwo");
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_NE(capture.lines[0].find(".config - "), std::string::npos) << capture.lines[0];
  EXPECT_EQ(Body(capture.lines[0]), "        one");
  EXPECT_EQ(Body(capture.lines[1]), "        two");
}

// ---- The operation table ------------------------------------------------------------------

struct Slot {
  // The expected position, written out by hand in the table. It is checked against both the row's
  // place and the member's byte offset, so a slip in one of them is noticed.
  int index;
  const char *name;
  size_t offset;
  void *function;
};

// Derives the name, the member offset and the function from one token, so that they cannot
// disagree. SLOT(3, AddString) yields "AddString", the offset of the member AddString, and the
// address of Dictionary_AddString. The cast to void * lets functions with different signatures
// share one array.
#define SLOT(n, name)                                                                      \
  Slot {                                                                                   \
    n, #name, offsetof(DictionaryInterface, name), reinterpret_cast<void *>(Dictionary_##name) \
  }

TEST(DictionaryInterfaceTable, SlotOrderIsFixed) {
  // Compiled callers reach an operation by its offset in the table. Swapping two members or
  // inserting one in the middle would make them call another function, so the numbers here must
  // not be shifted to make the test pass.
  const Slot slots[] = {
      SLOT(0, GetParent),          SLOT(1, AddItem),            SLOT(2, AddNull),
      SLOT(3, AddString),          SLOT(4, AddInt64),           SLOT(5, AddFloat64),
      SLOT(6, AddBoolean),         SLOT(7, AddList),            SLOT(8, AddDictionary),
      SLOT(9, InsertItem),         SLOT(10, RemoveItem),        SLOT(11, ParseDelimited),
      SLOT(12, FormatDelimited),   SLOT(13, HasKey),            SLOT(14, GetOrAddItemAtIndex),
      SLOT(15, SetListAtIndex),    SLOT(16, SetDictionaryAtIndex), SLOT(17, FindOrAddItem),
      SLOT(18, SetList),           SLOT(19, SetDictionary),     SLOT(20, GetKind),
      SLOT(21, SetString),         SLOT(22, GetStringCopy),     SLOT(23, SetStringFormatV),
      SLOT(24, GetString),         SLOT(25, GetText),           SLOT(26, SetInt64),
      SLOT(27, GetInt32),          SLOT(28, GetInt64),          SLOT(29, SetFloat64),
      SLOT(30, GetFloat64),        SLOT(31, SetBoolean),        SLOT(32, GetBoolean),
      SLOT(33, GetListAtIndex),    SLOT(34, GetDictionaryAtIndex), SLOT(35, GetList),
      SLOT(36, GetDictionary),     SLOT(37, Remove),            SLOT(38, GetItemPath),
      SLOT(39, ItemIsContainer),   SLOT(40, ItemIsNull),        SLOT(41, ItemGetIndex),
      SLOT(42, ItemSetKind),       SLOT(43, ItemGetKind),       SLOT(44, ItemIsKind),
      SLOT(45, ItemSetKey),        SLOT(46, ItemSetKeyN),       SLOT(47, ItemGetKeyCopy),
      SLOT(48, ItemGetKey),        SLOT(49, ItemSetString),     SLOT(50, ItemSetStringFormatV),
      SLOT(51, ItemGetStringCopy), SLOT(52, ItemGetString),     SLOT(53, ItemSetValue),
      SLOT(54, ItemGetText),       SLOT(55, ItemSetFloat64),    SLOT(56, ItemGetFloat64),
      SLOT(57, ItemSetInt64),      SLOT(58, ItemGetInt32),      SLOT(59, ItemGetInt64),
      SLOT(60, ItemSetBoolean),    SLOT(61, ItemGetBoolean),    SLOT(62, ItemSetNull),
      SLOT(63, ItemGetChild),      SLOT(64, FindPath),          SLOT(65, FindItem),
      SLOT(66, FindItemByValue),   SLOT(67, GetItemAtIndex),    SLOT(68, ItemGetNext),
      SLOT(69, ItemGetPrevious),   SLOT(70, GetFirstItem),      SLOT(71, GetLastItem),
      SLOT(72, GetCount),          SLOT(73, Print),             SLOT(74, PrintIndent),
      SLOT(75, SetPrintCallback),  SLOT(76, GetPrintCallback),  SLOT(77, Sync),
      SLOT(78, SyncItems),         SLOT(79, SyncRemoveMissing), SLOT(80, Merge),
      SLOT(81, MergeFrom),         SLOT(82, Unwrap),            SLOT(83, Clear),
      SLOT(84, Dump),              SLOT(85, SetCaseSensitive),  SLOT(86, IsCaseSensitive),
      SLOT(87, SetAllowDuplicates), SLOT(88, AllowsDuplicates), SLOT(89, SetRemoveObserver),
      SLOT(90, GetRemoveObserver), SLOT(91, SetKeyObserver),    SLOT(92, GetKeyObserver),
      SLOT(93, SetValueObserver),  SLOT(94, GetValueObserver),  SLOT(95, MergeItem),
      SLOT(96, SetStringFormat),   SLOT(97, ItemSetStringFormat), SLOT(98, SetStringPath),
      SLOT(99, GetStringCopyPath), SLOT(100, GetTextPath),      SLOT(101, SetInt64Path),
      SLOT(102, GetInt32Path),     SLOT(103, GetInt64Path),     SLOT(104, SetFloat64Path),
      SLOT(105, GetFloat64Path),   SLOT(106, SetBooleanPath),   SLOT(107, GetBooleanPath),
      SLOT(108, UnwrapContainer),  SLOT(109, ItemSetHashFlag),  SLOT(110, ItemGetHashFlag),
      SLOT(111, SetHashPrefixMode), SLOT(112, GetHashPrefixMode), SLOT(113, AddRef),
      SLOT(114, Release),          SLOT(115, CreatePath),       SLOT(116, HasPath),
      SLOT(117, GetStringPath),    SLOT(118, HasValue),         SLOT(119, RemoveValue),
      SLOT(120, GetChildPath),
  };
  // The number of rows has to match the slot constant, so a member added to the table without a
  // row here fails at once. Together with the size check below, this rules out extra members and
  // padding.
  ASSERT_EQ(std::size(slots), static_cast<size_t>(DICTIONARY_INTERFACE_SLOTS));
  ASSERT_EQ(sizeof(DictionaryInterface), DICTIONARY_INTERFACE_SLOTS * sizeof(void *));
  const DictionaryInterface *table = Dictionary_GetInterface();
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(table);
  for (size_t i = 0; i < std::size(slots); i++) {
    const Slot &slot = slots[i];
    // Catches a number that is repeated or left out in the hand-written rows before it is used to
    // compute an offset.
    EXPECT_EQ(slot.index, static_cast<int>(i));
    EXPECT_EQ(slot.offset, static_cast<size_t>(slot.index) * sizeof(void *)) << slot.name;
    void *stored = nullptr;
    // Copies the raw bytes of the entry, since the loop knows only its offset and not its function
    // type.
    std::memcpy(&stored, bytes + slot.offset, sizeof(stored));
    EXPECT_EQ(stored, slot.function) << "slot " << slot.index << " " << slot.name;
  }
}

TEST(DictionaryInterfaceTable, EveryLevelCarriesTheTableAndWorksThroughIt) {
  TestRoot root("{a: {b: [1]}}");
  Dictionary *b = nullptr;
  Dictionary_GetChildPath(root, "a.b", &b);
  EXPECT_EQ(root.dict->table, Dictionary_GetInterface());
  EXPECT_EQ(b->table, Dictionary_GetInterface());
  // What a plug-in does with only the object in hand.
  const DictionaryInterface *ops = b->table;
  // A null key appends an unnamed element, so "two" becomes the second entry of the List b.
  EXPECT_TRUE(ops->AddString(b, nullptr, "two", nullptr));
  EXPECT_TRUE(ops->SetStringPath(root, "a.c", "x"));
  EXPECT_TRUE(ops->SetStringFormat(root, "f", "%d-%s", 3, "z"));
  EXPECT_EQ(ops->GetCount(b), 2);
  const char *text = nullptr;
  // Path indexes are zero-based: [1] is the "two" just added behind the 1.
  EXPECT_TRUE(ops->GetStringPath(root, "a.b[1]", &text));
  EXPECT_STREQ(text, "two");
  EXPECT_EQ(TestDict_Describe(root), "{a:{b:[1,\"two\"],c:\"x\"},f:\"3-z\"}");
  Dictionary *extra = ops->AddRef(root);
  // Release takes the address of the handle and returns the references that remain. The extra one
  // is given back here, and the 1 left is the one root holds.
  EXPECT_EQ(ops->Release(&extra), 1);
}

// ---- Trees from outside ------------------------------------------------------------------

TEST(DictionarySafety, WholeTreeWalksHandleVeryDeepTrees) {
  TestRoot source;
  Dictionary *level = source;
  // Deep enough that a walk using one nested call per level would risk running out of stack.
  const int kDepth = 100000;
  // level serves as input and output: the current level is passed by value and the new child is
  // written back, so the next round adds one level further down.
  for (int i = 0; i < kDepth; i++) Dictionary_AddDictionary(level, "a", &level, nullptr);
  Dictionary_AddInt64(level, "leaf", 1, nullptr);
  TestRoot merged;
  Dictionary_Merge(merged, source, DICTIONARY_MERGE_OVERWRITE);
  // Starts with a plain number under a, so the sync has to turn it into a Dictionary before
  // descending, and with an unlisted b that must go. The count of 1 further down confirms both.
  TestRoot synced("{a: 1, b: 2}");
  Dictionary_Sync(synced, source, nullptr, nullptr);
  int64_t depth_merged = 0;
  int64_t depth_synced = 0;
  // Follows the first child in a loop, not by recursion, so that the check itself copes with the
  // depth. It ends at the leaf, which has no child.
  for (Dictionary *d = merged; d->first != nullptr && d->first->child != nullptr;
       d = d->first->child)
    depth_merged++;
  for (Dictionary *d = synced; d->first != nullptr && d->first->child != nullptr;
       d = d->first->child)
    depth_synced++;
  EXPECT_EQ(depth_merged, kDepth);
  EXPECT_EQ(depth_synced, kDepth);
  EXPECT_EQ(Dictionary_GetCount(synced), 1);
  int64_t lines = 0;
  Dictionary_SetPrintCallback(source, &lines, CountPrint);
  Dictionary_Dump(source);
  // One line for each of the 100000 nested Dictionaries and one for the leaf.
  EXPECT_EQ(lines, kDepth + 1);
}

// ---- Iteration while the callback changes the tree --------------------------------

// What a callback does to the level it walks, at the item it is given. Every
// case is run under the sanitizer: a step onto a freed item fails the run.
enum class Change { RemoveCurrent, RemoveNext, RemovePrevious, AppendOne, InsertAfter, Rename,
                    MakeContainer, ClearAtC, RemoveEveryOther };

struct ChangeWalk {
  Change change;
  // The level being walked. MakeContainer moves this pointer down and back up again, so it must
  // point at the same level whenever ApplyChange returns.
  Dictionary *level;
  std::vector<std::string> visited;
};

void ApplyChange(ChangeWalk *walk, DictionaryItem *item) {
  const char *key_text = nullptr;
  Dictionary_ItemGetKey(walk->level, item, &key_text);
  // Copied into a string before the switch, because the text belongs to the item and some of the
  // changes below remove or rename it.
  std::string key = key_text != nullptr ? key_text : "?";
  walk->visited.push_back(key);
  DictionaryItem *other = nullptr;
  DictionaryItem *added = nullptr;
  switch (walk->change) {
  case Change::RemoveCurrent:
    Dictionary_RemoveItem(walk->level, &item);
    break;
  case Change::RemoveNext:
    // The last item has no successor, in which case nothing is removed. That is why e survives its
    // own visit.
    if (Dictionary_ItemGetNext(walk->level, item, &other)) Dictionary_RemoveItem(walk->level, &other);
    break;
  case Change::RemovePrevious:
    if (Dictionary_ItemGetPrevious(walk->level, item, &other))
      Dictionary_RemoveItem(walk->level, &other);
    break;
  case Change::AppendOne:
    Dictionary_AddInt64(walk->level, ("new-" + key).c_str(), 9, nullptr);
    break;
  case Change::InsertAfter:
    // The new item is placed directly behind the current one, exactly where a plain step to the
    // next item would arrive, yet the walk is expected not to visit it.
    Dictionary_InsertItem(walk->level, item, ("new-" + key).c_str(), &added);
    Dictionary_ItemSetInt64(walk->level, added, 9);
    break;
  case Change::Rename:
    Dictionary_ItemSetKey(walk->level, item, (key + key).c_str());
    break;
  case Change::MakeContainer:
    Dictionary_ItemSetKind(walk->level, item, DICTIONARY_KIND_DICTIONARY);
    // Steps into the new child by overwriting walk->level, adds one item there and returns through
    // GetParent. Without the way back, the next callback would work on the wrong level.
    Dictionary_ItemGetChild(walk->level, item, &walk->level);
    Dictionary_AddInt64(walk->level, "inner", 1, nullptr);
    Dictionary_GetParent(walk->level, &walk->level, nullptr);
    break;
  case Change::ClearAtC:
    if (key == "c") Dictionary_Clear(walk->level);
    break;
  case Change::RemoveEveryOther:
    // Takes the current item and the one after it, then goes on.
    if (Dictionary_ItemGetNext(walk->level, item, &other)) Dictionary_RemoveItem(walk->level, &other);
    Dictionary_RemoveItem(walk->level, &item);
    break;
  }
}

bool ChangeAtItem(void *user, Dictionary *, DictionaryItem *item) {
  ApplyChange(static_cast<ChangeWalk *>(user), item);
  // The walk is not stopped from here. If it ends early, as after the clear at c, that is due to
  // the change and not to the return value.
  return true;
}

TEST(DictionaryIterationUnderChange, EachRemainingItemIsVisitedOnce) {
  struct Case {
    Change change;
    const char *visited; // keys visited, joined by ","
    const char *after;   // the level afterwards
  };
  // Items that exist at the start and are still there when their turn comes are visited once, and
  // items added during the walk are not visited. With RemoveNext, a takes b and c takes d, so the
  // visits are a, c, e. AppendOne adds five items without lengthening the walk.
  const Case cases[] = {
      {Change::RemoveCurrent, "a,b,c,d,e", "{}"},
      {Change::RemoveNext, "a,c,e", "{a:1,c:3,e:5}"},
      {Change::RemovePrevious, "a,b,c,d,e", "{e:5}"},
      {Change::AppendOne, "a,b,c,d,e",
       "{a:1,b:2,c:3,d:4,e:5,new-a:9,new-b:9,new-c:9,new-d:9,new-e:9}"},
      {Change::InsertAfter, "a,b,c,d,e",
       "{a:1,new-a:9,b:2,new-b:9,c:3,new-c:9,d:4,new-d:9,e:5,new-e:9}"},
      {Change::Rename, "a,b,c,d,e", "{aa:1,bb:2,cc:3,dd:4,ee:5}"},
      {Change::MakeContainer, "a,b,c,d,e",
       "{a:{inner:1},b:{inner:1},c:{inner:1},d:{inner:1},e:{inner:1}}"},
      {Change::ClearAtC, "a,b,c", "{}"},
      {Change::RemoveEveryOther, "a,c,e", "{}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.visited);
    TestRoot root("{a:1,b:2,c:3,d:4,e:5}");
    ChangeWalk walk{c.change, root, {}};
    int32_t calls = Dictionary_ForEachItem(root, nullptr, &walk, ChangeAtItem);
    std::string visited;
    for (const std::string &key : walk.visited) visited += (visited.empty() ? "" : ",") + key;
    EXPECT_EQ(visited, c.visited);
    // The count includes calls that removed their own item or cleared the level, since the
    // callback returned true for them.
    EXPECT_EQ(calls, static_cast<int32_t>(walk.visited.size()));
    EXPECT_EQ(TestDict_Describe(root), c.after);
  }
}

// The walk of a child level ends when the callback removes the item that
// owns the level, or changes its kind, and no step touches the freed level.
TEST(DictionaryIterationUnderChange, LevelRemovedUnderTheWalk) {
  struct Case {
    bool remove; // else the owner becomes a String
  };
  // Runs the same walk twice: first the owner l is removed, then it is turned into a String.
  // Either way the level under the walk ceases to exist.
  for (const Case c : {Case{true}, Case{false}}) {
    TestRoot root("{x:0,l:[1,2,3,4]}");
    struct Owner {
      Dictionary *root;
      bool remove;
      int calls;
    } owner{root, c.remove, 0};
    // The callback has no captures, as it must convert to a plain function pointer; what it needs
    // travels in Owner.
    int32_t calls = Dictionary_ForEachItem(
        root, "l", &owner, [](void *user, Dictionary *, DictionaryItem *) {
          auto *o = static_cast<Owner *>(user);
          // The change happens on the second of four elements, so there are elements left that the
          // walk might wrongly step to. The owner is found from the root each time instead of
          // through the level that is about to go.
          if (++o->calls == 2) {
            DictionaryItem *l = TestDict_Item(o->root, "l");
            if (o->remove) Dictionary_RemoveItem(o->root, &l);
            else if (Dictionary_ItemSetKind(o->root, l, DICTIONARY_KIND_STRING))
              Dictionary_ItemSetString(o->root, l, "gone");
          }
          return true;
        });
    // The second call still counts, as it returned true, and elements 3 and 4 are not reached.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(TestDict_Describe(root), c.remove ? "{x:0}" : "{x:0,l:\"gone\"}");
  }
}

// Every sibling walks the same way: a callback that removes the item it is
// given and the one after it sees every other item once.
struct SiblingWalk {
  Dictionary *level;
  std::vector<std::string> seen;
  // The item a sibling's callback stands on: found by its text, the only
  // thing some of them are given.
  void Take(const std::string &text) {
    // text is the string made for this call, so it remains valid after the item it came from is
    // removed.
    seen.push_back(text);
    DictionaryItem *item = nullptr;
    if (!Dictionary_FindItemByValue(level, text.c_str(), static_cast<int32_t>(text.size()),
                                    nullptr, &item))
      return;
    DictionaryItem *next = nullptr;
    // The successor goes first, since it can be reached only while the current item is in the
    // level. On the last of five items there is none, and only the item itself is removed.
    if (Dictionary_ItemGetNext(level, item, &next)) Dictionary_RemoveItem(level, &next);
    Dictionary_RemoveItem(level, &item);
  }
};

SiblingWalk *AsSibling(void *user) { return static_cast<SiblingWalk *>(user); }

TEST(DictionaryIterationUnderChange, EverySiblingStepsPastRemovedItems) {
  using Run = int32_t (*)(Dictionary *, SiblingWalk *);
  struct Case {
    const char *name;
    const char *literal;
    Run run;
    const char *seen;
  };
  // Each literal has five items and each callback removes two, so three calls take the first,
  // third and fifth and leave the level empty. Take searches by value, which is why the ForEachKey
  // row repeats its keys as values: that callback is given nothing but the key.
  const Case cases[] = {
      {"ForEachKey", "{k1:k1,k2:k2,k3:k3,k4:k4,k5:k5}",
       [](Dictionary *d, SiblingWalk *w) {
         return Dictionary_ForEachKey(d, w, [](void *u, const char *key) {
           AsSibling(u)->Take(key);
           return true;
         });
       },
       "k1,k3,k5"},
      {"ForEachKeyText", "{k1:1,k2:2,k3:3,k4:4,k5:5}",
       [](Dictionary *d, SiblingWalk *w) {
         return Dictionary_ForEachKeyText(d, w, [](void *u, const char *, const char *text,
                                                   int32_t length) {
           AsSibling(u)->Take(std::string(text, static_cast<size_t>(length)));
           return true;
         });
       },
       "1,3,5"},
      {"ForEachKeyString", "{k1:s1,k2:s2,k3:s3,k4:s4,k5:s5}",
       [](Dictionary *d, SiblingWalk *w) {
         return Dictionary_ForEachKeyString(d, w, [](void *u, const char *, const char *text,
                                                     void *) {
           AsSibling(u)->Take(text);
           return true;
         });
       },
       "s1,s3,s5"},
      {"ForEachText", "[t1,t2,t3,t4,t5]",
       [](Dictionary *d, SiblingWalk *w) {
         return Dictionary_ForEachText(d, nullptr, w, [](void *u, const char *text,
                                                          int32_t length, int32_t *) {
           AsSibling(u)->Take(std::string(text, static_cast<size_t>(length)));
           return true;
         });
       },
       "t1,t3,t5"},
      {"ForEachInt32", "[1,2,3,4,5]",
       [](Dictionary *d, SiblingWalk *w) {
         return Dictionary_ForEachInt32(d, nullptr, w, [](void *u, int32_t value) {
           // The number is turned back into text because Take looks items up by their text; 3
           // becomes "3", which matches the element.
           AsSibling(u)->Take(std::to_string(value));
           return true;
         });
       },
       "1,3,5"},
      {"ForEachString", "[s1,s2,s3,s4,s5]",
       [](Dictionary *d, SiblingWalk *w) {
         return Dictionary_ForEachString(d, nullptr, w, [](void *u, const char *text) {
           AsSibling(u)->Take(text);
           return true;
         });
       },
       "s1,s3,s5"},
      {"ForEachStringValue", "[s1,s2,s3,s4,s5]",
       [](Dictionary *d, SiblingWalk *w) {
         return Dictionary_ForEachStringValue(d, w, [](void *u, const char *text) {
           AsSibling(u)->Take(text);
           return true;
         });
       },
       "s1,s3,s5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestRoot root(c.literal);
    // Gives the level that holds the five items for both literal forms. A root with five named
    // items is not a wrapper and comes back as it is.
    Dictionary *level = Dictionary_UnwrapContainer(root);
    SiblingWalk walk{level, {}};
    EXPECT_EQ(c.run(level, &walk), 3);
    std::string seen;
    for (const std::string &text : walk.seen) seen += (seen.empty() ? "" : ",") + text;
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(Dictionary_GetCount(level), 0);
  }
}

// A remove observer that takes the item before the one removed with it: the
// removal of unlisted keys steps past it and keeps the listed ones.
TEST(DictionaryIterationUnderChange, KeepKeysListedWithAnObserverThatRemovesMore) {
  TestRoot root("{a:1,b:2,c:3,d:4,e:5}");
  TestRoot names("[a,e]");
  struct Taker {
    // Set while the observer performs a removal of its own, so that a notification caused by that
    // removal returns immediately and does not remove yet another item.
    bool busy = false;
  } taker;
  Dictionary_SetRemoveObserver(root, &taker, [](Dictionary *level, DictionaryItem *item,
                                                 void *user, const char *) {
    auto *t = static_cast<Taker *>(user);
    DictionaryItem *previous = nullptr;
    const char *key = nullptr;
    if (t->busy || !Dictionary_ItemGetPrevious(level, item, &previous)) return;
    Dictionary_ItemGetKey(level, previous, &key);
    // a is on the list and must stay. Without this check the observer would take it along when the
    // unlisted item right after it is removed.
    if (key == nullptr || std::strcmp(key, "a") == 0) return;
    t->busy = true;
    Dictionary_RemoveItem(level, &previous);
    t->busy = false;
  });
  EXPECT_TRUE(Dictionary_KeepKeysListed(root, Dictionary_UnwrapContainer(names)));
  EXPECT_EQ(TestDict_Describe(root), "{a:1,e:5}");
  // taker is declared after root and so is destroyed before it. The observer has to be detached
  // here, or root would keep a pointer to an object that no longer exists.
  Dictionary_SetRemoveObserver(root, nullptr, nullptr);
}

// Merges and syncs tell the target's observers as they go; an observer that
// removes what it is told about (or the items around it) ends that part of
// the work, and the rest goes on.
TEST(DictionaryIterationUnderChange, MergeAndSyncWithObserversThatRemove) {
  struct Case {
    const char *name;
    const char *target;
    const char *source;
    // Selects which observer is installed: the remove observer, which takes the item before the
    // removed one, or the value observer, which takes the changed item or something in its
    // container.
    bool remove_observer; // else a value observer
    void (*run)(Dictionary *target, Dictionary *source);
    const char *after;
  };
  const Case cases[] = {
      {"sync of a List whose changed elements are removed", "{l:[0,0,0]}", "{l:[1,2,3]}", false,
       [](Dictionary *t, Dictionary *s) { Dictionary_Sync(t, s, nullptr, nullptr); }, "{l:[3]}"},
      {"sync whose removals take the item before", "{a:0,x:1,y:2,z:3}", "{a:0}", true,
       [](Dictionary *t, Dictionary *s) { Dictionary_Sync(t, s, nullptr, nullptr); }, "{a:0}"},
      {"merge whose changed item's container is removed", "{box:{a:0,b:0},c:0}",
       "{box:{a:1,b:1},c:1}", false,
       [](Dictionary *t, Dictionary *s) { Dictionary_Merge(t, s, DICTIONARY_MERGE_OVERWRITE); },
       "{}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestRoot target(c.target);
    TestRoot source(c.source);
    if (c.remove_observer) {
      Dictionary_SetRemoveObserver(target, nullptr, [](Dictionary *level, DictionaryItem *item,
                                                       void *, const char *) {
        DictionaryItem *previous = nullptr;
        const char *key = nullptr;
        if (!Dictionary_ItemGetPrevious(level, item, &previous)) return;
        Dictionary_ItemGetKey(level, previous, &key);
        // There is no busy flag here, so a removal made by the observer may bring it back in for
        // the item further left. Sparing a ends that chain and keeps the one item the source has.
        if (key != nullptr && std::strcmp(key, "a") != 0) Dictionary_RemoveItem(level, &previous);
      });
    } else {
      // Told at the root, the observer gets the root's own item on the way to
      // the change: it removes that, container and all.
      Dictionary_SetValueObserver(target, nullptr, [](Dictionary *level, DictionaryItem *item,
                                                      void *, const char *, const char *,
                                                      int32_t) {
        // Decides by what the root's item is. A plain value such as c, or a Dictionary such as
        // box, is removed as a whole, which empties the merge target. For a List such as l, its
        // first element is removed and the List itself stays, so the sync ends with one element.
        Dictionary *child = nullptr;
        if (!Dictionary_ItemGetChild(level, item, &child) ||
            Dictionary_ItemIsKind(level, item, DICTIONARY_KIND_DICTIONARY))
          Dictionary_RemoveItem(level, &item);
        else
          Dictionary_RemoveItem(child, &child->first);
      });
    }
    c.run(target, source);
    // Clears both hooks, whichever was installed, before the result is read and the trees are
    // destroyed.
    Dictionary_SetRemoveObserver(target, nullptr, nullptr);
    Dictionary_SetValueObserver(target, nullptr, nullptr);
    EXPECT_EQ(TestDict_Describe(target), c.after);
  }
}

} // namespace
